#pragma once
// Wi-Fi of the ESP8266 boards in the Arduino API stub (see Arduino.h); UDP comes with WiFiUdp.h.
#include "Arduino.h"

#if !defined(ESP8266)
#error "ESP8266WiFi.h is the ESP8266 core's: ESP32 uses WiFi.h, the UNO R4 WiFiS3.h"
#endif

#include "WiFiClient.h"
#include "vm_stub_wifi.h"
