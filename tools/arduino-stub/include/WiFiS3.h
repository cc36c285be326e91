#pragma once
// Wi-Fi of the UNO R4 WiFi in the Arduino API stub (see Arduino.h): radio, TCP and UDP in one.
#include "Arduino.h"

#if !defined(ARDUINO_ARCH_RENESAS)
#error "WiFiS3.h is the UNO R4 WiFi's: ESP32 uses WiFi.h, ESP8266 ESP8266WiFi.h"
#endif

#include "WiFiClient.h"
#include "WiFiUdp.h"
#include "vm_stub_wifi.h"
