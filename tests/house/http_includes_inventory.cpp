// Must not compile: the HTTP library sits below the device inventory and does not link it.
#include "http/router.h"
#include "inventory/device_service.h"
