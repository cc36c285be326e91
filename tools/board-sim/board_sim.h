#pragma once
// A scriptable board for the tests: it speaks the serial line protocol (over a pseudo-terminal or
// a TCP byte stream, as the USB-serial proxy exposes one), the UDP datagram protocol and MQTT on
// "hydro/<mqttId>/cmd" and "hydro/<mqttId>/res", and answers requests by their "id".
//
// A request is a JSON object (its "cmd" and "id" are read) or a pipe line ("RELAY_SET|D5_5|1",
// whose command is the first field and which carries no id). The first rule whose `cmd` matches
// decides the answer; with no matching rule the board answers {"ok":1} with the request's id.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vm::sim {

struct Rule {
  std::string cmd = "*";             // the command it answers; "*" answers every command
  std::optional<json::Value> reply;  // object to answer; the request's "id" is added unless it has one
  std::vector<json::Value> replies;  // several objects to answer, one message each, in order (ids as above)
  std::optional<std::string> error;  // answer {"ok":0,"error":<text>} with the request's id
  std::optional<std::string> raw;    // answer this text verbatim (a log line, broken JSON ...)
  bool silent = false;               // answer nothing
  int delayMs = 0;                   // answer this long after the request arrived
  int times = -1;                    // requests this rule answers before it is skipped; -1: no limit
  bool retained = false;             // MQTT: publish the answer as a retained message
};

// What the board announces when it hears the discovery probe "HYDROPONICS_DISCOVERY" on UDP:
// {"type":"ANNOUNCE","mac":..,"model":..,"firmware":..,"capabilities":[..]}.
struct Announcement {
  std::string mac;
  std::string model;
  std::string firmware;
  std::optional<std::vector<std::string>> capabilities;  // nullopt: the member is left out
};

struct Script {
  std::vector<Rule> rules;
  // Set: the probe is answered with the announcement, unless a rule names the probe itself.
  std::optional<Announcement> discovery;
  // Serial: lines printed when the port opens, then the READY line after `readyAfterMs`
  // (nullopt: the board never prints READY).
  std::vector<std::string> bootLines;
  std::optional<int> readyAfterMs = 0;
  std::string readyLine = R"({"ok":1,"msg":"READY","model":"SIM"})";
  // Unsolicited lines sent every `chatterEveryMs` on every open link (0: none).
  std::vector<std::string> chatter;
  int chatterEveryMs = 0;
};

// Reads a script from its JSON form: {"rules":[{"cmd":..,"reply":{..},"replies":[{..}],"error":..,
// "raw":..,"silent":..,"delayMs":..,"times":..,"retained":..}], "discovery":{"mac":..,"model":..,
// "firmware":..,"capabilities":[..]}, "bootLines":[..], "readyAfterMs": n|null, "readyLine":"..",
// "chatter":[..], "chatterEveryMs": n}. Unknown keys are refused.
Result<Script> ScriptFromJson(const json::Value& v);

class BoardSim {
 public:
  explicit BoardSim(Script script = {});
  ~BoardSim();  // stops every link
  BoardSim(const BoardSim&) = delete;
  BoardSim& operator=(const BoardSim&) = delete;

  // Opens a pseudo-terminal and answers the path of its slave side, which the server opens as a
  // serial port. The boot and READY lines start when the slave side is first opened.
  Result<std::string> StartPty();
  // Listens for one TCP client at a time on 127.0.0.1 (0: a free port) and speaks the serial line
  // protocol on it; the boot and READY lines start at each accepted connection. Answers the port.
  Result<int> StartTcp(int port = 0);
  // A stand-in for the USB-serial proxy's control endpoint: answers 200 to every HTTP request on
  // 127.0.0.1 (0: a free port) and records the query of "POST /api/usb/baudrate?baud=N". Answers
  // the port.
  Result<int> StartProxyControl(int port = 0);
  // Binds UDP on `bindAddress` (0: a free port); answers each datagram to its sender. Answers the
  // port. The address may be 0.0.0.0, so the board hears broadcasts; the port may be shared with
  // other simulated boards (each one hears every broadcast, as boards on one network do).
  Result<int> StartUdp(int port = 0, const std::string& bindAddress = "127.0.0.1");
  // Connects to the broker and subscribes to "hydro/<mqttId>/cmd"; answers on "hydro/<mqttId>/res".
  Status StartMqtt(const std::string& host, int port, const std::string& mqttId);

  void SetScript(Script script);
  // Sends an unsolicited text: a line on the serial links, a datagram to the last UDP sender, a
  // message on the reply topic (retained when asked).
  void Push(const std::string& text, bool retained = false);
  // Publishes on "hydro/announce".
  void Announce(const std::string& text);
  // Breaks the serial links from the board side (closes the pty master / the TCP connection), so
  // the server's reader fails.
  void BreakSerial();
  void Stop();

  // Every request received, on any link, as it arrived (serial lines without their line end).
  std::vector<std::string> Received() const;
  // Waits until at least `count` requests have arrived; false when `limit` passed first.
  bool WaitReceived(size_t count, std::chrono::milliseconds limit) const;
  // The baud rates asked of the proxy control endpoint, in order.
  std::vector<int> BaudCalls() const;
  bool WaitBaudCalls(size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vm::sim
