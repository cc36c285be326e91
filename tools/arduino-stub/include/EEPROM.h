#pragma once
// Emulated EEPROM of the ESP8266 and UNO R4 boards in the Arduino API stub (see Arduino.h). On
// ESP it is a RAM copy that begin(size) sizes and commit() writes back. Natively kept in memory,
// and in a file under VM_STUB_STATE_DIR when set.
#include <vector>

#include "Arduino.h"

class EEPROMClass {
 public:
#if defined(ESP32) || defined(ESP8266)
  void begin(size_t size);
  bool commit();
  bool end();
#endif
  uint8_t read(int address);
  void write(int address, uint8_t value);
#if defined(ARDUINO_ARCH_RENESAS)
  void update(int address, uint8_t value) { write(address, value); }
#endif
  size_t length();

  template <typename T>
  T& get(int address, T& t) {
    uint8_t* p = reinterpret_cast<uint8_t*>(&t);
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = read(address + static_cast<int>(i));
    return t;
  }
  template <typename T>
  const T& put(int address, const T& t) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&t);
    for (size_t i = 0; i < sizeof(T); ++i) write(address + static_cast<int>(i), p[i]);
    return t;
  }

 private:
  void load();
  std::vector<uint8_t> data_;
  bool loaded_ = false;
};

extern EEPROMClass EEPROM;
