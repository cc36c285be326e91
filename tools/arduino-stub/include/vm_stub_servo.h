#pragma once
// The servo class both servo headers of the Arduino API stub declare (see Arduino.h). Natively
// it only remembers its state.
#include "Arduino.h"

class Servo {
 public:
  Servo() = default;
  // The channel used, or 0 when none is free (the ESP32 library answers the channel as int).
#if defined(ESP32)
  int attach(int pin);
  int attach(int pin, int minUs, int maxUs);
#else
  uint8_t attach(int pin);
  uint8_t attach(int pin, int minUs, int maxUs);
#endif
  void detach();
  void write(int value);
  void writeMicroseconds(int value);
  int read();
  bool attached();

 private:
  int pin_ = -1;
  int value_ = 90;
};
