#pragma once
// Firmware updater of the ESP32 boards in the Arduino API stub (see vm_stub_update.h).
#include "Arduino.h"

#if !defined(ESP32)
#error "Update.h is the ESP32 core's: on ESP8266 Arduino.h brings Update (Updater.h)"
#endif

#include "vm_stub_update.h"
