#pragma once
// TCP client and server of the Arduino API stub (see Arduino.h). Natively these are real sockets.
#include <memory>

#include "Arduino.h"

// A byte stream to a host: the interface network libraries take.
class Client : public Stream {
 public:
  virtual int connect(IPAddress ip, uint16_t port) = 0;
  virtual int connect(const char* host, uint16_t port) = 0;
  size_t write(uint8_t c) override = 0;
  size_t write(const uint8_t* buf, size_t size) override = 0;
  using Print::write;
  int available() override = 0;
  int read() override = 0;
  virtual int read(uint8_t* buf, size_t size) = 0;
  int peek() override = 0;
  void flush() override = 0;
  virtual void stop() = 0;
  virtual uint8_t connected() = 0;
  virtual explicit operator bool() = 0;
};

struct VmStubTcp;

class WiFiClient : public Client {
 public:
  WiFiClient();
  ~WiFiClient() override;
  WiFiClient(const WiFiClient&) = default;
  WiFiClient& operator=(const WiFiClient&) = default;

  // 1 connected; 0 the host did not answer or refused within the timeout.
  int connect(IPAddress ip, uint16_t port) override;
  int connect(const char* host, uint16_t port) override;
  size_t write(uint8_t c) override;
  size_t write(const uint8_t* buf, size_t size) override;
  using Print::write;
  // Bytes that read() answers without waiting.
  int available() override;
  // A byte, or -1 when none has come yet.
  int read() override;
  // Bytes read now (0 when none has come yet), or -1 when not connected.
  int read(uint8_t* buf, size_t size) override;
  int read(char* buf, size_t size) { return read(reinterpret_cast<uint8_t*>(buf), size); }
  int peek() override;
  void flush() override;
  void stop() override;
  // Nonzero while the peer is there or received bytes remain to be read.
  uint8_t connected() override;
  explicit operator bool() override;
  IPAddress remoteIP();
  uint16_t remotePort();

 private:
  friend class WiFiServer;
  std::shared_ptr<VmStubTcp> tcp_;
};

class WiFiServer {
 public:
  explicit WiFiServer(uint16_t port);
  ~WiFiServer();
  WiFiServer(const WiFiServer&) = delete;
  WiFiServer& operator=(const WiFiServer&) = delete;
  void begin();
  // A newly connected client; an empty one (false) when none waits.
  WiFiClient available();
#if defined(ESP32) || defined(ESP8266)
  WiFiClient accept() { return available(); }
#endif
  void stop();

 private:
  uint16_t port_;
  int fd_ = -1;
};
