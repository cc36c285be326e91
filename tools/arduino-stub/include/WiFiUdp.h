#pragma once
// UDP of the Arduino API stub (see Arduino.h). Natively a real socket bound to every address,
// broadcast allowed; the port a sketch asks for can be moved with VM_STUB_PORT_<port>.
#include <vector>

#include "Arduino.h"

class UDP : public Stream {
 public:
  virtual uint8_t begin(uint16_t port) = 0;
  virtual void stop() = 0;
  virtual int beginPacket(IPAddress ip, uint16_t port) = 0;
  virtual int beginPacket(const char* host, uint16_t port) = 0;
  virtual int endPacket() = 0;
  virtual int parsePacket() = 0;
  virtual int read(unsigned char* buffer, size_t len) = 0;
  virtual int read(char* buffer, size_t len) = 0;
  virtual IPAddress remoteIP() = 0;
  virtual uint16_t remotePort() = 0;
  using Stream::read;
};

class WiFiUDP : public UDP {
 public:
  WiFiUDP() = default;
  ~WiFiUDP() override;
  WiFiUDP(const WiFiUDP&) = delete;
  WiFiUDP& operator=(const WiFiUDP&) = delete;

  // 1 when bound, 0 otherwise.
  uint8_t begin(uint16_t port) override;
  void stop() override;
  int beginPacket(IPAddress ip, uint16_t port) override;
  int beginPacket(const char* host, uint16_t port) override;
  // 1 when the datagram went out.
  int endPacket() override;
  size_t write(uint8_t c) override;
  size_t write(const uint8_t* buffer, size_t size) override;
  using Print::write;
  // Size of the next datagram, now the current one; 0 when none waits (it never waits).
  int parsePacket() override;
  int available() override;
  int read() override;
  int read(unsigned char* buffer, size_t len) override;
  int read(char* buffer, size_t len) override;
  int peek() override;
  void flush() override;
  IPAddress remoteIP() override;
  uint16_t remotePort() override;

 private:
  int fd_ = -1;
  std::vector<uint8_t> rx_;
  size_t rxPos_ = 0;
  IPAddress remoteIp_;
  uint16_t remotePort_ = 0;
  std::vector<uint8_t> tx_;
  bool txOpen_ = false;
  IPAddress txIp_;
  uint16_t txPort_ = 0;
};
