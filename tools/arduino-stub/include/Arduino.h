/*
 * Declares the types and functions a sketch compiles against, choosing by architecture macro where
 * the boards' signatures differ. Output is layered: Print offers the print and write overloads
 * over one pure virtual byte write(), which a serial port or display supplies. Stream adds reading
 * with a timeout, and Printable lets a value such as IPAddress write itself to a Print. Small
 * helpers are inline; the rest is only declared, which is enough for a syntax check, while a
 * native program has to link definitions.
 */
#pragma once
// The project's own Arduino API stub. Generated board sketches are checked against these headers
// (g++ -fsyntax-only with the board's architecture macros: ESP32 / ESP8266 / ARDUINO_ARCH_RENESAS),
// and one sketch is built with them as a native program (VM_STUB_NATIVE, runtime in ../native/)
// that plays a real Wi-Fi board on this machine. Only the API the board sources use is declared,
// with the signatures the boards' cores give it; what differs between the cores differs here.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#if !defined(ESP32) && !defined(ESP8266) && !defined(ARDUINO_ARCH_RENESAS)
#error "Arduino stub: define the board's architecture (ESP32, ESP8266 or ARDUINO_ARCH_RENESAS)"
#endif

#ifndef ARDUINO
// A value given on the compiler's command line wins over this default.
#define ARDUINO 10819
#endif

typedef uint8_t byte;
typedef bool boolean;
typedef unsigned int word;

#define HIGH 0x1
#define LOW 0x0

#define INPUT 0x01
#define OUTPUT 0x03
#define INPUT_PULLUP 0x05

#define RISING 0x01
#define FALLING 0x02
#define CHANGE 0x03

#define LSBFIRST 0
#define MSBFIRST 1

#define DEC 10
#define HEX 16
#define OCT 8
#define BIN 2

// Placement attributes: code and data stay where the compiler puts them.
#define IRAM_ATTR
#if defined(ESP32)
#define RTC_DATA_ATTR
#endif

// Flash strings: on these cores flash is addressed like RAM, so the _P helpers are the plain ones.
#define PROGMEM
#define PSTR(s) (s)
class __FlashStringHelper;
// The helper class is only declared here, never defined. The cast just gives the pointer its own
// type, so that overload resolution picks print(const __FlashStringHelper*) for F("...") and not
// the const char* version.
#define F(s) (reinterpret_cast<const __FlashStringHelper*>(PSTR(s)))
#define pgm_read_byte(addr) (*reinterpret_cast<const uint8_t*>(addr))
inline int strcmp_P(const char* a, const char* b) { return strcmp(a, b); }
inline int strncmp_P(const char* a, const char* b, size_t n) { return strncmp(a, b, n); }
inline size_t strlen_P(const char* s) { return strlen(s); }
inline void* memcpy_P(void* dst, const void* src, size_t n) { return memcpy(dst, src, n); }
inline char* strcpy_P(char* dst, const char* src) { return strcpy(dst, src); }

// Pins.
void pinMode(uint8_t pin, uint8_t mode);
void digitalWrite(uint8_t pin, uint8_t val);
int digitalRead(uint8_t pin);
int analogRead(uint8_t pin);
void analogWrite(uint8_t pin, int value);
#if defined(ESP32) || defined(ARDUINO_ARCH_RENESAS)
// Not declared for the ESP8266, so a sketch that calls it there fails to compile.
void analogReadResolution(int bits);
#endif
// The timeout is in microseconds, so the default is one second.
unsigned long pulseIn(uint8_t pin, uint8_t state, unsigned long timeout = 1000000UL);

// Interrupts.
#define digitalPinToInterrupt(p) (p)
void attachInterrupt(uint8_t interruptNum, void (*userFunc)(void), int mode);
void detachInterrupt(uint8_t interruptNum);
void noInterrupts();
void interrupts();

// Time.
unsigned long millis();
unsigned long micros();
void delay(unsigned long ms);
void delayMicroseconds(unsigned int us);
void yield();

long random(long howbig);
long random(long howsmall, long howbig);
void randomSeed(unsigned long seed);

// The sketch.
void setup();
void loop();

// A minimal text value.
class String {
 public:
  String() = default;
  // Null becomes the empty text, because constructing a std::string from a null pointer is
  // undefined.
  String(const char* s) : s_(s != nullptr ? s : "") {}  // NOLINT: converting, as on the boards
  String(const String&) = default;
  String& operator=(const String&) = default;
  String& operator=(const char* s) {
    s_ = s != nullptr ? s : "";
    return *this;
  }
  const char* c_str() const { return s_.c_str(); }
  unsigned int length() const { return static_cast<unsigned int>(s_.size()); }
  String& operator+=(const char* s) {
    if (s != nullptr) s_ += s;
    return *this;
  }
  String& operator+=(char c) {
    s_ += c;
    return *this;
  }
  String& operator+=(const String& o) {
    s_ += o.s_;
    return *this;
  }
  bool operator==(const String& o) const { return s_ == o.s_; }
  // A null pointer equals an empty String here, in line with how the constructor converts it.
  bool operator==(const char* s) const { return s_ == (s != nullptr ? s : ""); }
  bool operator!=(const String& o) const { return !(*this == o); }
  bool operator!=(const char* s) const { return !(*this == s); }

 private:
  std::string s_;
};

// Needed ahead of its definition because Printable and Print refer to each other.
class Print;

class Printable {
 public:
  virtual ~Printable() = default;
  virtual size_t printTo(Print& p) const = 0;
};

class Print {
 public:
  virtual ~Print() = default;
  virtual size_t write(uint8_t c) = 0;
  // Not pure, so a class that implements only the byte version inherits this one. HardwareSerial
  // and PubSubClient override it as well.
  virtual size_t write(const uint8_t* buffer, size_t size);
  size_t write(const char* str) {
    // The null test comes first because strlen() must not see a null pointer. The terminating zero
    // is not counted: write("abc") passes on 3 bytes.
    return str == nullptr ? 0 : write(reinterpret_cast<const uint8_t*>(str), strlen(str));
  }
  size_t write(const char* buffer, size_t size) { return write(reinterpret_cast<const uint8_t*>(buffer), size); }
  virtual void flush() {}

  size_t print(const __FlashStringHelper* s);
  size_t print(const String& s);
  size_t print(const char* s);
  size_t print(char c);
  // A uint8_t selects this overload and not the char one, so the value 65 prints as the number 65,
  // or as 41 with HEX, while print('A') prints the letter.
  size_t print(unsigned char n, int base = DEC);
  size_t print(int n, int base = DEC);
  size_t print(unsigned int n, int base = DEC);
  size_t print(long n, int base = DEC);
  size_t print(unsigned long n, int base = DEC);
  size_t print(long long n, int base = DEC);
  size_t print(unsigned long long n, int base = DEC);
  // digits counts the places after the decimal point: 3.14159 prints as 3.14 by default.
  size_t print(double n, int digits = 2);
  size_t print(const Printable& x);

  size_t println(const __FlashStringHelper* s);
  size_t println(const String& s);
  size_t println(const char* s);
  size_t println(char c);
  size_t println(unsigned char n, int base = DEC);
  size_t println(int n, int base = DEC);
  size_t println(unsigned int n, int base = DEC);
  size_t println(long n, int base = DEC);
  size_t println(unsigned long n, int base = DEC);
  size_t println(long long n, int base = DEC);
  size_t println(unsigned long long n, int base = DEC);
  size_t println(double n, int digits = 2);
  size_t println(const Printable& x);
  size_t println();

 private:
  // Takes an unsigned magnitude, so the sign of a negative number has to be dealt with before the
  // call.
  size_t printNumber(unsigned long long n, int base);
};

class Stream : public Print {
 public:
  virtual int available() = 0;
  virtual int read() = 0;
  virtual int peek() = 0;
  void setTimeout(unsigned long timeout) { timeout_ = timeout; }
  unsigned long getTimeout() const { return timeout_; }
  // Waits up to the timeout for each byte; answers the bytes read.
  size_t readBytes(char* buffer, size_t length);
  size_t readBytes(uint8_t* buffer, size_t length) { return readBytes(reinterpret_cast<char*>(buffer), length); }

 protected:
  int timedRead();
  // In milliseconds, so a read waits up to one second per byte unless setTimeout() changes it.
  unsigned long timeout_ = 1000;
};

#define SERIAL_8N1 0x800001c

class HardwareSerial : public Stream {
 public:
  explicit HardwareSerial(int uart) : uart_(uart) {}
#if defined(ESP32)
  // Only the ESP32 form accepts pins; -1 leaves the choice to the core. A sketch that passes pins
  // on another board does not compile.
  void begin(unsigned long baud, uint32_t config = SERIAL_8N1, int8_t rxPin = -1, int8_t txPin = -1,
             bool invert = false);
#else
  void begin(unsigned long baud);
  void begin(unsigned long baud, uint32_t config);
#endif
  void end();
  int available() override;
  int read() override;
  int peek() override;
  void flush() override;
  size_t write(uint8_t c) override;
  size_t write(const uint8_t* buffer, size_t size) override;
  // Without these integer overloads write(0) would be ambiguous, since a literal 0 converts
  // equally well to uint8_t and to a null const char*. Only the low 8 bits are sent: write(300)
  // sends 44.
  size_t write(int n) { return write(static_cast<uint8_t>(n)); }
  size_t write(unsigned int n) { return write(static_cast<uint8_t>(n)); }
  size_t write(long n) { return write(static_cast<uint8_t>(n)); }
  size_t write(unsigned long n) { return write(static_cast<uint8_t>(n)); }
  using Print::write;
  // Constantly true, so a sketch's "while (!Serial)" loop ends at once. Being explicit keeps the
  // port from turning into a number by accident.
  explicit operator bool() const { return true; }

 private:
  int uart_;
};

extern HardwareSerial Serial;
extern HardwareSerial Serial1;
#if defined(ESP32) && !defined(CONFIG_IDF_TARGET_ESP32C6) && !defined(CONFIG_IDF_TARGET_ESP32C3)
// Builds for the C3 and C6 get no Serial2, so a sketch that names it there fails to compile.
extern HardwareSerial Serial2;
#endif

class IPAddress : public Printable {
 public:
  IPAddress() = default;
  IPAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d) : bytes_{a, b, c, d} {}
  explicit IPAddress(uint32_t address) { memcpy(bytes_, &address, 4); }
  // The address in network order, as the cores keep it.
  operator uint32_t() const {
    uint32_t v;
    memcpy(&v, bytes_, 4);
    return v;
  }
  bool operator==(const IPAddress& o) const { return memcmp(bytes_, o.bytes_, 4) == 0; }
  bool operator!=(const IPAddress& o) const { return !(*this == o); }
  // i counts the octets from the left, 0 to 3.
  uint8_t operator[](int i) const { return bytes_[i]; }
  uint8_t& operator[](int i) { return bytes_[i]; }
  String toString() const;
  bool fromString(const char* address);
  bool fromString(const String& address) { return fromString(address.c_str()); }
  size_t printTo(Print& p) const override;

 private:
  uint8_t bytes_[4] = {0, 0, 0, 0};
};

#if defined(ESP32) || defined(ESP8266)
class EspClass {
 public:
  void restart();
  uint32_t getFreeHeap();
#if defined(ESP32)
  const char* getChipModel();
#endif
#if defined(ESP8266)
  // The time is in microseconds; 32 bits would reach only about 71 minutes, hence the 64-bit
  // parameter.
  void deepSleep(uint64_t time_us);
  uint32_t getChipId();
#endif
};
// Exists on the two ESP architectures only; for the UNO R4 this header declares NVIC_SystemReset()
// to restart the board.
extern EspClass ESP;
#endif

#if defined(ARDUINO_ARCH_RENESAS)
// The Cortex-M core's system reset (the board starts again from the beginning).
extern "C" [[noreturn]] void NVIC_SystemReset(void);
#endif

#if defined(ESP8266)
#include "Updater.h"
#endif
