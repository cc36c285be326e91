#pragma once
// HTTP client of the ESP8266 boards in the Arduino API stub (see Arduino.h).
#include "Arduino.h"

#if !defined(ESP8266)
#error "ESP8266HTTPClient.h is the ESP8266 core's: ESP32 uses HTTPClient.h"
#endif

#include "vm_stub_http_client.h"
