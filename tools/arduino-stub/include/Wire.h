#pragma once
// I2C bus of the Arduino API stub (see Arduino.h). Natively no device answers.
#include "Arduino.h"

class TwoWire : public Stream {
 public:
#if defined(ESP32)
  bool begin();
  bool begin(int sda, int scl, uint32_t frequency = 0);
#elif defined(ESP8266)
  void begin();
  void begin(int sda, int scl);
#else
  void begin();
#endif
  void end();
  void setClock(uint32_t frequency);
  void beginTransmission(uint8_t address);
  // 0 sent, 2 no device acknowledged the address, 4 other error.
  uint8_t endTransmission(bool sendStop = true);
  // Bytes received; read them with available() / read().
  uint8_t requestFrom(int address, int quantity, int sendStop = 1);
  size_t write(uint8_t data) override;
  size_t write(const uint8_t* data, size_t quantity) override;
  size_t write(int n) { return write(static_cast<uint8_t>(n)); }
  size_t write(unsigned int n) { return write(static_cast<uint8_t>(n)); }
  size_t write(long n) { return write(static_cast<uint8_t>(n)); }
  size_t write(unsigned long n) { return write(static_cast<uint8_t>(n)); }
  using Print::write;
  int available() override;
  int read() override;
  int peek() override;
};

extern TwoWire Wire;
