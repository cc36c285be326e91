// The native board's chip: pins, serial console, text output, the ESP object and deep sleep.
#include <arpa/inet.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "Arduino.h"
#include "esp_sleep.h"
#include "runtime.h"

namespace {

constexpr int kPins = 64;
uint8_t g_level[kPins] = {};
uint8_t g_mode[kPins] = {};
int g_duty[kPins] = {};
// Zero means that no timer was armed; esp_deep_sleep_start() then never restarts the program.
uint64_t g_wakeupUs = 0;
// Seeded from the system, so runs differ until randomSeed() gets a nonzero seed.
std::mt19937 g_random{std::random_device{}()};

// A uint8_t pin can be as high as 255 while the tables have 64 entries, so each table access goes
// through this check. Writes to a pin out of range are dropped and reads give LOW.
bool ValidPin(uint8_t pin) { return pin < kPins; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pins: every pin keeps the level last written; analog inputs read VM_STUB_ANALOG_<pin>.

void pinMode(uint8_t pin, uint8_t mode) {
  if (ValidPin(pin)) g_mode[pin] = mode;
}

void digitalWrite(uint8_t pin, uint8_t val) {
  // Any nonzero value is stored as HIGH, so digitalRead() gives back one of two levels.
  if (ValidPin(pin)) g_level[pin] = val != LOW ? HIGH : LOW;
}

int digitalRead(uint8_t pin) { return ValidPin(pin) ? g_level[pin] : LOW; }

int analogRead(uint8_t pin) {
  // The variable is looked up at each call, by decimal pin number: pin 34 reads VM_STUB_ANALOG_34.
  // Unset gives 0, and so does text that atoi cannot parse.
  const auto v = vmstub::Env("VM_STUB_ANALOG_" + std::to_string(pin));
  if (!v) return 0;
  return std::atoi(v->c_str());
}

void analogWrite(uint8_t pin, int value) {
  if (ValidPin(pin)) g_duty[pin] = value;
}

void analogReadResolution(int) {}

// Nothing drives an input natively: the pulse never comes.
unsigned long pulseIn(uint8_t, uint8_t, unsigned long) { return 0; }

void attachInterrupt(uint8_t, void (*)(void), int) {}
void detachInterrupt(uint8_t) {}
void noInterrupts() {}
void interrupts() {}

long random(long howbig) {
  // The upper bound is exclusive, and an empty or negative range gives 0 because the distribution
  // needs its minimum not above its maximum.
  if (howbig <= 0) return 0;
  return std::uniform_int_distribution<long>(0, howbig - 1)(g_random);
}

long random(long howsmall, long howbig) {
  // An empty or reversed range answers its lower bound. Otherwise random(10, 20) is 10 plus a
  // value from 0 to 9, so 20 never comes.
  if (howsmall >= howbig) return howsmall;
  return howsmall + random(howbig - howsmall);
}

void randomSeed(unsigned long seed) {
  // A zero seed is ignored and the generator keeps its current sequence.
  if (seed != 0) g_random.seed(static_cast<std::mt19937::result_type>(seed));
}

// ---------------------------------------------------------------------------------------------
// Text output.

size_t Print::write(const uint8_t* buffer, size_t size) {
  // Stops at the first byte the single-byte write() refuses, so the result can be less than `size`
  // and counts what was accepted.
  size_t n = 0;
  while (size-- > 0) {
    if (write(*buffer++) == 0) break;
    ++n;
  }
  return n;
}

size_t Print::printNumber(unsigned long long n, int base) {
  // Bases without a digit set in 0-9 and A-Z fall back to decimal. Base 0 is handled by the
  // callers, before they get here.
  if (base < 2 || base > 36) base = 10;
  // Base 2 is the longest case: 64 digits for a 64-bit value, plus the terminator.
  char buf[8 * sizeof(n) + 1];
  char* p = &buf[sizeof(buf) - 1];
  *p = '\0';
  // Digits come out lowest first, so the buffer is filled backwards from its end. The test sits at
  // the bottom so that 0 still prints one digit. With 26 in base 16, the remainder 10 stores 'A',
  // then 1 goes before it: "1A".
  do {
    const int digit = static_cast<int>(n % static_cast<unsigned>(base));
    n /= static_cast<unsigned>(base);
    *--p = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
  } while (n != 0);
  return write(p);
}

size_t Print::print(const __FlashStringHelper* s) { return write(reinterpret_cast<const char*>(s)); }
// Passes the length, so a zero byte inside the String does not cut the output short as it would
// with a C string.
size_t Print::print(const String& s) { return write(s.c_str(), s.length()); }
size_t Print::print(const char* s) { return write(s); }
size_t Print::print(char c) { return write(static_cast<uint8_t>(c)); }
// An unsigned char prints as a number, unlike a char: the value 65 gives "65" in base 10, while
// the char overload gives "A".
size_t Print::print(unsigned char n, int base) { return print(static_cast<unsigned long long>(n), base); }
size_t Print::print(int n, int base) { return print(static_cast<long>(n), base); }
size_t Print::print(unsigned int n, int base) { return print(static_cast<unsigned long long>(n), base); }
// The boards' long is 32 bits wide: in another base a negative one prints as 32 bits.
size_t Print::print(long n, int base) {
  if (base != 10) return print(static_cast<unsigned long long>(static_cast<uint32_t>(n)), base);
  return print(static_cast<long long>(n), base);
}
size_t Print::print(unsigned long n, int base) { return print(static_cast<unsigned long long>(n), base); }

size_t Print::print(long long n, int base) {
  // Base 0 sends the low byte raw instead of formatting digits.
  if (base == 0) return write(static_cast<uint8_t>(n));
  if (base == 10 && n < 0) {
    const size_t t = print('-');
    // Adding 1 before the negation keeps the smallest long long from overflowing. For -5 this is
    // -(-4) = 4, then plus 1 in unsigned arithmetic = 5.
    return t + printNumber(static_cast<unsigned long long>(-(n + 1)) + 1, 10);
  }
  return printNumber(static_cast<unsigned long long>(n), base);
}

size_t Print::print(unsigned long long n, int base) {
  if (base == 0) return write(static_cast<uint8_t>(n));
  return printNumber(n, base);
}

size_t Print::print(double number, int digits) {
  if (std::isnan(number)) return print("nan");
  if (std::isinf(number)) return print("inf");
  // Beyond this magnitude the text is "ovf", which also keeps the cast to an integer below well
  // within range.
  if (number > 4294967040.0) return print("ovf");
  if (number < -4294967040.0) return print("ovf");
  size_t n = 0;
  if (number < 0.0) {
    n += print('-');
    number = -number;
  }
  if (digits < 0) digits = 0;
  // Half a unit of the last printed digit is added up front, so the digits can simply be cut off
  // afterwards and a carry reaches the whole part. For 1.999 with 2 digits, 1.999 + 0.005 = 2.004
  // prints as "2.00".
  double rounding = 0.5;
  for (int i = 0; i < digits; ++i) rounding /= 10.0;
  number += rounding;
  const unsigned long long whole = static_cast<unsigned long long>(number);
  double rest = number - static_cast<double>(whole);
  n += printNumber(whole, 10);
  if (digits > 0) n += print('.');
  // Each turn moves one decimal digit in front of the point, prints it and removes it from the
  // rest.
  while (digits-- > 0) {
    rest *= 10.0;
    const int d = static_cast<int>(rest);
    n += print(static_cast<char>('0' + d));
    rest -= d;
  }
  return n;
}

size_t Print::print(const Printable& x) { return x.printTo(*this); }

size_t Print::println() { return write("\r\n"); }
size_t Print::println(const __FlashStringHelper* s) { return print(s) + println(); }
size_t Print::println(const String& s) { return print(s) + println(); }
size_t Print::println(const char* s) { return print(s) + println(); }
size_t Print::println(char c) { return print(c) + println(); }
size_t Print::println(unsigned char n, int base) { return print(n, base) + println(); }
size_t Print::println(int n, int base) { return print(n, base) + println(); }
size_t Print::println(unsigned int n, int base) { return print(n, base) + println(); }
size_t Print::println(long n, int base) { return print(n, base) + println(); }
size_t Print::println(unsigned long n, int base) { return print(n, base) + println(); }
size_t Print::println(long long n, int base) { return print(n, base) + println(); }
size_t Print::println(unsigned long long n, int base) { return print(n, base) + println(); }
size_t Print::println(double n, int digits) { return print(n, digits) + println(); }
size_t Print::println(const Printable& x) { return print(x) + println(); }

int Stream::timedRead() {
  // Reads at least once even with a timeout of 0. The unsigned difference stays right when the
  // counter wraps, and both millis() and SleepMs() let a stop signal end the wait.
  const unsigned long start = millis();
  do {
    const int c = read();
    if (c >= 0) return c;
    vmstub::SleepMs(1);
  } while (millis() - start < timeout_);
  return -1;
}

size_t Stream::readBytes(char* buffer, size_t length) {
  size_t n = 0;
  // The timeout applies to each byte anew, not to the whole block. A short count means that one
  // byte did not come in time; no terminator is added.
  while (n < length) {
    const int c = timedRead();
    if (c < 0) break;
    buffer[n++] = static_cast<char>(c);
  }
  return n;
}

String IPAddress::toString() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  return String(buf);
}

bool IPAddress::fromString(const char* address) {
  if (address == nullptr) return false;
  // Collected apart from bytes_, so a malformed address leaves the object as it was. Resolve() in
  // net.cpp relies on a false result to go on to a name lookup.
  uint8_t parts[4];
  const char* p = address;
  for (int i = 0; i < 4; ++i) {
    if (*p < '0' || *p > '9') return false;
    unsigned v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<unsigned>(*p++ - '0');
      // Checked after each digit, so v cannot overflow: "256" and "0001" both fail here.
      if (++digits > 3 || v > 255) return false;
    }
    parts[i] = static_cast<uint8_t>(v);
    if (i < 3 && *p++ != '.') return false;
  }
  // Text after the fourth number makes the address invalid.
  if (*p != '\0') return false;
  memcpy(bytes_, parts, 4);
  return true;
}

size_t IPAddress::printTo(Print& p) const { return p.print(toString()); }

// ---------------------------------------------------------------------------------------------
// Serial ports: the console (Serial) writes to standard output; nothing is ever received.

HardwareSerial Serial(0);
HardwareSerial Serial1(1);
#if !defined(CONFIG_IDF_TARGET_ESP32C6) && !defined(CONFIG_IDF_TARGET_ESP32C3)
HardwareSerial Serial2(2);
#endif

void HardwareSerial::begin(unsigned long, uint32_t, int8_t, int8_t, bool) {}
void HardwareSerial::end() {}
int HardwareSerial::available() { return 0; }
int HardwareSerial::read() { return -1; }
int HardwareSerial::peek() { return -1; }
void HardwareSerial::flush() {
  if (uart_ == 0) std::fflush(stdout);
}
size_t HardwareSerial::write(uint8_t c) { return write(&c, 1); }
size_t HardwareSerial::write(const uint8_t* buffer, size_t size) {
  // Ports other than the console drop the bytes but report them as sent, so a sketch driving a
  // device there sees no write error.
  if (uart_ != 0) return size;
  return std::fwrite(buffer, 1, size, stdout);
}

// ---------------------------------------------------------------------------------------------
// The chip.

EspClass ESP;

// Does not return: the process image is replaced, so globals start again from their initial
// values.
void EspClass::restart() { vmstub::Restart(); }
uint32_t EspClass::getFreeHeap() { return 200000; }
const char* EspClass::getChipModel() { return "ESP32-D0WD-V3"; }

extern "C" esp_err_t esp_sleep_enable_timer_wakeup(uint64_t time_in_us) {
  g_wakeupUs = time_in_us;
  return ESP_OK;
}

// Without a timer nothing wakes the chip: it sleeps until the program is stopped.
extern "C" void esp_deep_sleep_start(void) {
  // Buffered text must go out before a sleep that may last long or have no end.
  std::fflush(stdout);
  if (g_wakeupUs == 0) {
    for (;;) vmstub::SleepMs(1000);
  }
  // Rounds up to whole milliseconds so the sleep is not shorter than asked: 1500 us becomes (1500
  // + 999) / 1000 = 2 ms.
  vmstub::SleepMs((g_wakeupUs + 999) / 1000);
  vmstub::Restart();
}
