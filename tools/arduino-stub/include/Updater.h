#pragma once
// Firmware updater of the ESP8266 boards in the Arduino API stub (see vm_stub_update.h);
// Arduino.h includes it.
#include "Arduino.h"

#if !defined(ESP8266)
#error "Updater.h is the ESP8266 core's: ESP32 uses Update.h"
#endif

#include "vm_stub_update.h"
