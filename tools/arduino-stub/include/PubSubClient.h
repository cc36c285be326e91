/*
 * Declares the MQTT client that a sketch gives a network Client, a server and a callback, then
 * connects and keeps serviced through loop(). The setters return a reference to the client so that
 * calls can be chained.
 */
#pragma once
// MQTT client library of the Arduino API stub (see Arduino.h). Natively it never connects: the
// MQTT transport is only compiled, not run.
#include "Arduino.h"
#include "WiFiClient.h"

#define MQTT_CONNECTION_TIMEOUT -4
#define MQTT_CONNECTION_LOST -3
#define MQTT_CONNECT_FAILED -2
#define MQTT_DISCONNECTED -1
// Zero is the connected state and the negative codes are failures or a lost link, so state() must
// be compared with these names and not tested as a truth value.
#define MQTT_CONNECTED 0

// Expands to a complete parameter, name included. The payload comes with its length and must not
// be treated as zero-terminated text.
#define MQTT_CALLBACK_SIGNATURE void (*callback)(char*, uint8_t*, unsigned int)

class PubSubClient : public Print {
 public:
  PubSubClient() = default;
  explicit PubSubClient(Client& client) : client_(&client) {}
  PubSubClient& setServer(IPAddress ip, uint16_t port);
  PubSubClient& setServer(const char* domain, uint16_t port);
  PubSubClient& setCallback(MQTT_CALLBACK_SIGNATURE);
  PubSubClient& setClient(Client& client);
  PubSubClient& setKeepAlive(uint16_t keepAlive);
  PubSubClient& setSocketTimeout(uint16_t timeout);
  bool setBufferSize(uint16_t size);
  uint16_t getBufferSize();
  bool connect(const char* id);
  bool connect(const char* id, const char* user, const char* pass);
  void disconnect();
  bool publish(const char* topic, const char* payload);
  bool publish(const char* topic, const char* payload, bool retained);
  bool publish(const char* topic, const uint8_t* payload, unsigned int plength);
  bool publish(const char* topic, const uint8_t* payload, unsigned int plength, bool retained);
  bool subscribe(const char* topic);
  bool subscribe(const char* topic, uint8_t qos);
  bool unsubscribe(const char* topic);
  bool loop();
  bool connected();
  int state();
  size_t write(uint8_t c) override;
  size_t write(const uint8_t* buffer, size_t size) override;
  using Print::write;

 private:
  // A plain pointer that this class does not own: the Client has to outlive it.
  Client* client_ = nullptr;
  uint16_t bufferSize_ = 256;
};
