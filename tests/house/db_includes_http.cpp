// Must not compile: the stores register their routes through core's route interface and never
// see the HTTP server.
#include "db/db_routes.h"
#include "http/router.h"
