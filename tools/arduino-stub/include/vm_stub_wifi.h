/*
 * Declares the radio interface with the signatures the selected board's core uses, chosen by the
 * architecture macros. ESP32 and ESP8266 sketches set a mode, then join with begin() or open an
 * access point with softAP(), and read wl_status_t back. Other boards get plain integer results
 * and a separate beginAP(), so the wl_status_t values are compared as numbers there.
 */
#pragma once
// The Wi-Fi radio of the Arduino API stub (see Arduino.h), as WiFi.h, ESP8266WiFi.h and WiFiS3.h
// give it. Natively the station is always connected.
#include "Arduino.h"

typedef enum {
  // 255 still fits the uint8_t that status() returns outside the ESP branch.
  WL_NO_SHIELD = 255,
  WL_IDLE_STATUS = 0,
  WL_NO_SSID_AVAIL = 1,
  WL_SCAN_COMPLETED = 2,
  WL_CONNECTED = 3,
  WL_CONNECT_FAILED = 4,
  WL_CONNECTION_LOST = 5,
  WL_DISCONNECTED = 6,
#if defined(ARDUINO_ARCH_RENESAS)
  WL_AP_LISTENING = 7,
  WL_AP_CONNECTED = 8,
  WL_AP_FAILED = 9,
#endif
} wl_status_t;
#if defined(ARDUINO_ARCH_RENESAS)
#define WL_NO_MODULE WL_NO_SHIELD
#endif

#if defined(ESP32) || defined(ESP8266)
typedef enum { WIFI_OFF = 0, WIFI_STA = 1, WIFI_AP = 2, WIFI_AP_STA = 3 } WiFiMode_t;
#if defined(ESP32)
typedef WiFiMode_t wifi_mode_t;
#endif
#endif

class WiFiClass {
 public:
#if defined(ESP32) || defined(ESP8266)
  bool mode(WiFiMode_t mode);
  wl_status_t begin(const char* ssid, const char* passphrase = nullptr);
  wl_status_t status();
#if defined(ESP32)
  bool disconnect(bool wifioff = false, bool eraseap = false);
#else
  bool disconnect(bool wifioff = false);
#endif
  bool setAutoReconnect(bool autoReconnect);
  bool softAP(const char* ssid, const char* passphrase = nullptr);
  bool softAPdisconnect(bool wifioff = false);
#if defined(ESP32)
  int8_t RSSI();
#else
  int32_t RSSI();
#endif
#else
  int begin(const char* ssid);
  int begin(const char* ssid, const char* passphrase);
  uint8_t status();
  int disconnect();
  uint8_t beginAP(const char* ssid);
  uint8_t beginAP(const char* ssid, const char* passphrase);
  void end();
  int32_t RSSI();
#endif
  IPAddress localIP();
  IPAddress softAPIP();
  // Fills the caller's buffer, which must hold six bytes, and returns that same pointer.
  uint8_t* macAddress(uint8_t* mac);
};

extern WiFiClass WiFi;
