#pragma once
// Bit-banged serial port of the Arduino API stub (see Arduino.h). The ESP32 core has none (its
// spare UARTs are Serial1 / Serial2).
#include "Arduino.h"

#if defined(ESP32)
#error "SoftwareSerial is not part of the ESP32 core: use Serial1 / Serial2"
#endif

class SoftwareSerial : public Stream {
 public:
  SoftwareSerial(uint8_t rxPin, uint8_t txPin, bool inverseLogic = false);
  void begin(long speed);
  void end();
  bool listen();
  int available() override;
  int read() override;
  int peek() override;
  size_t write(uint8_t c) override;
  using Print::write;

 private:
  uint8_t rx_;
  uint8_t tx_;
};
