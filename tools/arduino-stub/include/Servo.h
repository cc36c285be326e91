#pragma once
// Servo library of the Arduino API stub for the ESP8266 and UNO R4 cores (ESP32: ESP32Servo.h).
#include "Arduino.h"

#if defined(ESP32)
#error "Servo.h: the ESP32 boards use ESP32Servo.h"
#endif

#include "vm_stub_servo.h"
