#pragma once
// SPI bus of the Arduino API stub (see Arduino.h). Natively nothing is attached: reads answer 0xFF.
#include "Arduino.h"

#define SPI_MODE0 0x00
#define SPI_MODE1 0x01
#define SPI_MODE2 0x02
#define SPI_MODE3 0x03

class SPISettings {
 public:
  SPISettings() = default;
  SPISettings(uint32_t clock, uint8_t bitOrder, uint8_t dataMode)
      : clock_(clock), bitOrder_(bitOrder), dataMode_(dataMode) {}
  uint32_t clock() const { return clock_; }
  uint8_t bitOrder() const { return bitOrder_; }
  uint8_t dataMode() const { return dataMode_; }

 private:
  uint32_t clock_ = 1000000;
  uint8_t bitOrder_ = MSBFIRST;
  uint8_t dataMode_ = SPI_MODE0;
};

class SPIClass {
 public:
#if defined(ESP32)
  void begin(int8_t sck = -1, int8_t miso = -1, int8_t mosi = -1, int8_t ss = -1);
#else
  void begin();
#endif
  void end();
  void beginTransaction(SPISettings settings);
  void endTransaction();
  uint8_t transfer(uint8_t data);
  // Full duplex in place: the received bytes replace the sent ones.
  void transfer(void* buf, size_t count);
};

extern SPIClass SPI;
