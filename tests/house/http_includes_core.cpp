// Must compile: the HTTP library links the application core.
#include "core/json.h"
#include "http/router.h"
