#pragma once
// Persisted key/value namespace of the ESP32 boards in the Arduino API stub (see Arduino.h).
// Natively kept in memory, and in a file under VM_STUB_STATE_DIR when set so that the values
// survive a restart.
#include "Arduino.h"

#if !defined(ESP32)
#error "Preferences.h is the ESP32 core's: ESP8266 and the UNO R4 use EEPROM.h"
#endif

class Preferences {
 public:
  Preferences() = default;
  ~Preferences();
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;
  bool begin(const char* name, bool readOnly = false, const char* partition_label = nullptr);
  void end();
  bool clear();
  bool remove(const char* key);
  bool isKey(const char* key);
  // Bytes stored; 0 when not open for writing.
  size_t putUChar(const char* key, uint8_t value);
  size_t putUInt(const char* key, uint32_t value);
  size_t putString(const char* key, const char* value);
  size_t putString(const char* key, const String& value) { return putString(key, value.c_str()); }
  uint8_t getUChar(const char* key, uint8_t defaultValue = 0);
  uint32_t getUInt(const char* key, uint32_t defaultValue = 0);
  // Copies the text with its terminating zero; answers that length, 0 when missing or too long.
  size_t getString(const char* key, char* value, size_t maxLen);
  String getString(const char* key, const String& defaultValue = String());

 private:
  std::string ns_;
  bool open_ = false;
  bool readOnly_ = false;
};
