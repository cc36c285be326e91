#pragma once
// Servo library of the Arduino API stub for the ESP32 boards (elsewhere: Servo.h).
#include "Arduino.h"

#if !defined(ESP32)
#error "ESP32Servo.h is for the ESP32 boards: use Servo.h"
#endif

#include "vm_stub_servo.h"

// The library's PWM timers; a sketch may reserve them before attaching.
class ESP32PWM {
 public:
  static void allocateTimer(int timerNumber);
};
