#pragma once
// The HTTP download client that HTTPClient.h (ESP32) and ESP8266HTTPClient.h declare in the
// Arduino API stub (see Arduino.h). Natively plain http:// over the given WiFiClient; the body
// stays in that client for the sketch to read.
#include <string>

#include "Arduino.h"
#include "WiFiClient.h"

#define HTTPC_ERROR_CONNECTION_REFUSED (-1)
#define HTTPC_ERROR_SEND_HEADER_FAILED (-2)
#define HTTPC_ERROR_NOT_CONNECTED (-4)
#define HTTPC_ERROR_CONNECTION_LOST (-5)
#define HTTPC_ERROR_NO_HTTP_SERVER (-7)
#define HTTPC_ERROR_READ_TIMEOUT (-11)

typedef enum {
  HTTP_CODE_OK = 200,
  HTTP_CODE_NO_CONTENT = 204,
  HTTP_CODE_MOVED_PERMANENTLY = 301,
  HTTP_CODE_FOUND = 302,
  HTTP_CODE_NOT_MODIFIED = 304,
  HTTP_CODE_BAD_REQUEST = 400,
  HTTP_CODE_UNAUTHORIZED = 401,
  HTTP_CODE_FORBIDDEN = 403,
  HTTP_CODE_NOT_FOUND = 404,
  HTTP_CODE_INTERNAL_SERVER_ERROR = 500,
} t_http_codes;

class HTTPClient {
 public:
  HTTPClient() = default;
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;
  // False when the URL is not one this client can fetch.
  bool begin(WiFiClient& client, const char* url);
  bool begin(WiFiClient& client, const String& url) { return begin(client, url.c_str()); }
  // Milliseconds to wait for the connection and for each part of the answer.
  void setTimeout(uint16_t timeout);
  // The status code, or a negative HTTPC_ERROR_* when no answer came.
  int GET();
  // The body's Content-Length; -1 when the server gave none.
  int getSize();
  WiFiClient* getStreamPtr();
  WiFiClient& getStream() { return *getStreamPtr(); }
  void end();

 private:
  WiFiClient* client_ = nullptr;
  std::string host_;
  std::string path_;
  uint16_t port_ = 80;
  uint16_t timeout_ = 5000;
  int size_ = -1;
};
