#pragma once
// Wi-Fi of the ESP32 boards in the Arduino API stub (see Arduino.h).
#include "Arduino.h"

#if !defined(ESP32)
#error "WiFi.h is the ESP32 core's: ESP8266 uses ESP8266WiFi.h, the UNO R4 WiFiS3.h"
#endif

#include "WiFiClient.h"
#include "WiFiUdp.h"
#include "vm_stub_wifi.h"
