/*
 * Gives a display class the Print overloads plus cursor, size and colour state, and leaves
 * drawPixel() pure, so only a subclass that supplies it, such as Adafruit_SSD1306, can be
 * instantiated.
 */
#pragma once
// Text drawing base of the display library in the Arduino API stub (see Arduino.h).
#include "Arduino.h"

class Adafruit_GFX : public Print {
 public:
  Adafruit_GFX(int16_t w, int16_t h) : width_(w), height_(h) {}
  virtual void drawPixel(int16_t x, int16_t y, uint16_t color) = 0;
  void setCursor(int16_t x, int16_t y);
  void setTextSize(uint8_t s);
  void setTextColor(uint16_t c);
  void setTextColor(uint16_t c, uint16_t bg);
  void setTextWrap(bool w);
  void setRotation(uint8_t r);
  int16_t width() const { return width_; }
  int16_t height() const { return height_; }
  // Overriding one write() hides the inherited overloads, hence the using-declaration after it.
  size_t write(uint8_t c) override;
  using Print::write;

 protected:
  int16_t width_;
  int16_t height_;
  int16_t cursorX_ = 0;
  int16_t cursorY_ = 0;
  uint8_t textSize_ = 1;
  uint16_t textColor_ = 0xFFFF;
};
