// Must not compile: the scheduling floor reaches the hardware only through its seams, which the
// bridges library implements; of the hardware it shares only the pre-flight's types.
#include "hardware/hardware_service.h"
#include "scheduling/scheduler.h"
