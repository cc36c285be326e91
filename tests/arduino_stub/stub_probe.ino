// A small sketch that puts the native runtime of the Arduino stub within a test's reach: it
// answers text commands over UDP (port 4210, which the test moves with VM_STUB_PORT_4210) to
// whoever sent them.
//   ping                 -> pong
//   pin <p> <level>      -> pin <p> <level read back>
//   read <p>             -> pin <p> <level>
//   analog <p>           -> analog <p> <value>
//   get <url>            -> get <status> <size> <bytes received> <commit|abort>  (the body goes
//                           through Update as a firmware image would)
//   boots                -> boots <count>   (kept in Preferences)
//   eeprom               -> eeprom <count>  (kept in EEPROM)
//   mac                  -> mac aa:bb:cc:dd:ee:ff
//   restart              -> restarting, then the program starts again
//   sleep <ms>           -> sleeping, then deep sleep for <ms>
// It also serves TCP port 80 (moved with VM_STUB_PORT_80): a line in, "echo <line>" back.
#include <Arduino.h>
#include <EEPROM.h>
#include <HTTPClient.h>
#include <Preferences.h>
#include <Update.h>
#include <WiFi.h>
#include <WiFiUdp.h>
#include <esp_sleep.h>
#include <stdio.h>
#include <string.h>

static WiFiUDP udp;
static WiFiServer server(80);
static uint32_t boots = 0;
static uint8_t eepromBoots = 0;

static void reply(const char* text) {
  udp.beginPacket(udp.remoteIP(), udp.remotePort());
  udp.write(reinterpret_cast<const uint8_t*>(text), strlen(text));
  udp.endPacket();
}

static void download(const char* url, char* out, size_t outLen) {
  WiFiClient client;
  HTTPClient http;
  if (!http.begin(client, url)) {
    snprintf(out, outLen, "get badurl");
    return;
  }
  http.setTimeout(5000);
  const int code = http.GET();
  const int size = http.getSize();
  long received = 0;
  bool committed = false;
  if (code == HTTP_CODE_OK && Update.begin(size > 0 ? static_cast<size_t>(size) : UPDATE_SIZE_UNKNOWN)) {
    WiFiClient* stream = http.getStreamPtr();
    uint8_t buf[512];
    unsigned long last = millis();
    while (stream->connected() && (size < 0 || received < size) && millis() - last < 5000) {
      const int n = stream->read(buf, sizeof buf);
      if (n <= 0) {
        delay(1);
        continue;
      }
      last = millis();
      if (Update.write(buf, static_cast<size_t>(n)) != static_cast<size_t>(n)) break;
      received += n;
    }
    committed = Update.end(size < 0);
  }
  http.end();
  snprintf(out, outLen, "get %d %d %ld %s", code, size, received, committed ? "commit" : "abort");
}

void setup() {
  Serial.begin(115200);
  Preferences prefs;
  prefs.begin("probe", false);
  boots = prefs.getUInt("boots", 0) + 1;
  prefs.putUInt("boots", boots);
  prefs.end();
  EEPROM.begin(16);
  eepromBoots = static_cast<uint8_t>(EEPROM.read(0) == 0xFF ? 1 : EEPROM.read(0) + 1);
  EEPROM.write(0, eepromBoots);
  EEPROM.commit();
  WiFi.mode(WIFI_STA);
  WiFi.begin("probe", "secret");
  if (udp.begin(4210) != 1) {
    Serial.println("no udp");
    return;
  }
  server.begin();
  Serial.print("ready ");
  Serial.println(WiFi.localIP());
}

static void serveTcp() {
  WiFiClient client = server.available();
  if (!client) return;
  client.setTimeout(2000);
  char line[128];
  size_t n = 0;
  while (n + 1 < sizeof line) {
    char c;
    if (client.readBytes(&c, 1) != 1 || c == '\n') break;
    line[n++] = c;
  }
  line[n] = '\0';
  client.print("echo ");
  client.println(line);
  client.stop();
}

void loop() {
  serveTcp();
  const int len = udp.parsePacket();
  if (len <= 0) return;
  char cmd[512];
  const int n = udp.read(cmd, sizeof cmd - 1);
  cmd[n > 0 ? n : 0] = '\0';
  char out[512];
  int a = 0, b = 0;
  if (strcmp(cmd, "ping") == 0) {
    reply("pong");
  } else if (sscanf(cmd, "pin %d %d", &a, &b) == 2) {
    pinMode(static_cast<uint8_t>(a), OUTPUT);
    digitalWrite(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
    snprintf(out, sizeof out, "pin %d %d", a, digitalRead(static_cast<uint8_t>(a)));
    reply(out);
  } else if (sscanf(cmd, "read %d", &a) == 1) {
    snprintf(out, sizeof out, "pin %d %d", a, digitalRead(static_cast<uint8_t>(a)));
    reply(out);
  } else if (sscanf(cmd, "analog %d", &a) == 1) {
    snprintf(out, sizeof out, "analog %d %d", a, analogRead(static_cast<uint8_t>(a)));
    reply(out);
  } else if (strncmp(cmd, "get ", 4) == 0) {
    download(cmd + 4, out, sizeof out);
    reply(out);
  } else if (strcmp(cmd, "boots") == 0) {
    snprintf(out, sizeof out, "boots %lu", static_cast<unsigned long>(boots));
    reply(out);
  } else if (strcmp(cmd, "eeprom") == 0) {
    snprintf(out, sizeof out, "eeprom %u", eepromBoots);
    reply(out);
  } else if (strcmp(cmd, "mac") == 0) {
    uint8_t mac[6];
    WiFi.macAddress(mac);
    snprintf(out, sizeof out, "mac %02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    reply(out);
  } else if (strcmp(cmd, "restart") == 0) {
    reply("restarting");
    ESP.restart();
  } else if (sscanf(cmd, "sleep %d", &a) == 1) {
    reply("sleeping");
    esp_sleep_enable_timer_wakeup(static_cast<uint64_t>(a) * 1000ULL);
    esp_deep_sleep_start();
  } else {
    reply("unknown");
  }
}
