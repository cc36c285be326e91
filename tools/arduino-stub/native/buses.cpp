// The native board has nothing on its buses: I2C finds no device, SPI reads 0xFF, servos and
// the display only remember what they were told.
#include "Adafruit_SSD1306.h"
#include "ESP32Servo.h"
#include "SPI.h"
#include "Wire.h"

TwoWire Wire;

// The bus itself starts fine; the absence of devices shows later, in endTransmission() and
// requestFrom().
bool TwoWire::begin() { return true; }
bool TwoWire::begin(int, int, uint32_t) { return true; }
void TwoWire::end() {}
void TwoWire::setClock(uint32_t) {}
void TwoWire::beginTransmission(uint8_t) {}
// 2 is the code for an address nobody acknowledged, so a bus scan finds nothing at each address.
uint8_t TwoWire::endTransmission(bool) { return 2; }
uint8_t TwoWire::requestFrom(int, int, int) { return 0; }
// Bytes count as accepted, although the transmission they belong to then ends in an error.
size_t TwoWire::write(uint8_t) { return 1; }
size_t TwoWire::write(const uint8_t*, size_t quantity) { return quantity; }
int TwoWire::available() { return 0; }
int TwoWire::read() { return -1; }
int TwoWire::peek() { return -1; }

SPIClass SPI;

void SPIClass::begin(int8_t, int8_t, int8_t, int8_t) {}
void SPIClass::end() {}
void SPIClass::beginTransaction(SPISettings) {}
void SPIClass::endTransaction() {}
uint8_t SPIClass::transfer(uint8_t) { return 0xFF; }
// The transfer works in place: the bytes to send are overwritten by the 0xFF answer.
void SPIClass::transfer(void* buf, size_t count) { memset(buf, 0xFF, count); }

int Servo::attach(int pin) { return attach(pin, 544, 2400); }
// The pulse limits are ignored. A negative pin fails with 0 and keeps an earlier attachment.
int Servo::attach(int pin, int, int) {
  if (pin < 0) return 0;
  pin_ = pin;
  return 1;
}
void Servo::detach() { pin_ = -1; }
void Servo::write(int value) { value_ = value < 0 ? 0 : value > 180 ? 180 : value; }
// Maps the default pulse range to degrees: 544 us is 0, 2400 us is 180, and 1472 us gives 928 *
// 180 / 1856 = 90.
void Servo::writeMicroseconds(int value) { value_ = (value - 544) * 180 / (2400 - 544); }
int Servo::read() { return value_; }
bool Servo::attached() { return pin_ >= 0; }

void ESP32PWM::allocateTimer(int) {}

void Adafruit_GFX::setCursor(int16_t x, int16_t y) {
  cursorX_ = x;
  cursorY_ = y;
}
// Size 0 is raised to 1, otherwise write() would not move the cursor.
void Adafruit_GFX::setTextSize(uint8_t s) { textSize_ = s > 0 ? s : 1; }
void Adafruit_GFX::setTextColor(uint16_t c) { textColor_ = c; }
void Adafruit_GFX::setTextColor(uint16_t c, uint16_t) { textColor_ = c; }
void Adafruit_GFX::setTextWrap(bool) {}
void Adafruit_GFX::setRotation(uint8_t) {}
// Moves the cursor as 6x8 text would.
size_t Adafruit_GFX::write(uint8_t c) {
  // Carriage returns are skipped, so the "\r\n" of println() makes one line step. At text size 2 a
  // newline moves down 16 pixels and a character moves right 12.
  if (c == '\n') {
    cursorX_ = 0;
    cursorY_ = static_cast<int16_t>(cursorY_ + 8 * textSize_);
  } else if (c != '\r') {
    cursorX_ = static_cast<int16_t>(cursorX_ + 6 * textSize_);
  }
  return 1;
}

Adafruit_SSD1306::Adafruit_SSD1306(uint8_t w, uint8_t h, TwoWire* twi, int8_t, uint32_t, uint32_t)
    : Adafruit_GFX(w, h), wire_(twi) {}
// Reports failure, so the sketch takes its path for a missing display.
bool Adafruit_SSD1306::begin(uint8_t, uint8_t, bool, bool) { return false; }
void Adafruit_SSD1306::display() {}
void Adafruit_SSD1306::clearDisplay() {}
void Adafruit_SSD1306::dim(bool) {}
void Adafruit_SSD1306::drawPixel(int16_t, int16_t, uint16_t) {}
