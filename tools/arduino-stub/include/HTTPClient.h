#pragma once
// HTTP client of the ESP32 boards in the Arduino API stub (see Arduino.h).
#include "Arduino.h"

#if !defined(ESP32)
#error "HTTPClient.h is the ESP32 core's: ESP8266 uses ESP8266HTTPClient.h"
#endif

#include "vm_stub_http_client.h"
