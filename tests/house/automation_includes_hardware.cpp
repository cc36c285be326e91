// Must not compile: the automation library sees the hardware only through its adapter and does
// not link the hardware library.
#include "automation/engine.h"
#include "hardware/device_command.h"
