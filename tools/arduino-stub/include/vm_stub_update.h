#pragma once
// The firmware updater of the Arduino API stub (see Arduino.h): Update.h on ESP32, Updater.h
// (with Arduino.h) on ESP8266. Natively every step is logged to the file VM_STUB_UPDATE_LOG
// ("begin <size>", "write <n>", "commit <total>" or "abort <total>") and a committed image is
// written to "<log>.bin".
#include <vector>

#include "Arduino.h"

#define UPDATE_SIZE_UNKNOWN 0xFFFFFFFF

#define U_FLASH 0
#define U_SPIFFS 100

#define UPDATE_ERROR_OK (0)
#define UPDATE_ERROR_WRITE (1)
#define UPDATE_ERROR_ERASE (2)
#define UPDATE_ERROR_READ (3)
#define UPDATE_ERROR_SPACE (4)
#define UPDATE_ERROR_SIZE (5)
#define UPDATE_ERROR_STREAM (6)
#define UPDATE_ERROR_MD5 (7)
#define UPDATE_ERROR_MAGIC_BYTE (8)
#define UPDATE_ERROR_ACTIVATE (9)
#define UPDATE_ERROR_NO_PARTITION (10)
#define UPDATE_ERROR_BAD_ARGUMENT (11)
#define UPDATE_ERROR_ABORT (12)

class UpdateClass {
 public:
  // Starts an image of `size` bytes (UPDATE_SIZE_UNKNOWN: up to the space there is; then only
  // end(true) completes it). False when one is already running or the size does not fit.
  bool begin(size_t size, int command = U_FLASH);
  // Bytes taken: `len`, or 0 when they do not fit (the update is then aborted).
  size_t write(uint8_t* data, size_t len);
  // Bytes taken from the stream until it runs dry.
  size_t writeStream(Stream& data);
  // Commits the image: with evenIfRemaining what was written so far, otherwise only a complete
  // one. A failed end aborts the update.
  bool end(bool evenIfRemaining = false);
  void abort();
  bool isRunning();
  bool isFinished();
  bool hasError();
  uint8_t getError();
  void clearError();
  size_t size();
  size_t progress();
  size_t remaining();

 private:
  void fail(uint8_t error);
  bool running_ = false;
  size_t size_ = 0;
  std::vector<uint8_t> image_;
  uint8_t error_ = UPDATE_ERROR_OK;
};

extern UpdateClass Update;
