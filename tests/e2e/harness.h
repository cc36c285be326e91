#pragma once
// Starts the real server binary in a fresh temporary working folder on free ports and talks to it
// over HTTP, the way a client does.
#include <sys/types.h>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vm::e2e {

struct HttpReply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;  // transport failure, empty on success
};

// The default limit is a minute: beside the whole suite on a loaded machine a sanitizer build's
// server has taken more than 10 s to answer one of many requests sent at once. A test that
// expects no answer passes a limit of its own.
HttpReply Http(const std::string& method, const std::string& url, const std::string& body = "",
               const std::vector<std::string>& headers = {}, long timeoutMs = 60000);

// The header of a JSON request body.
inline const std::vector<std::string> kJson = {"Content-Type: application/json"};
// The reply's body as JSON (null when it is not JSON), and its "data" member (null when absent).
json::Value Body(const HttpReply& r);
json::Value Data(const HttpReply& r);
// The value with its members in key order, to compare with a json::Map whatever order it came in.
inline json::Value Sorted(json::Value v) {
  json::SortKeys(v);
  return v;
}
// Polls `done` until it holds or `limit` passes; answers whether it held.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));

int FreeTcpPort();
int FreeUdpPort();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// Whether `needle` occurs in `hay` (a log, a reply body, a file).
inline bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

class ServerProcess {
 public:
  // A new temporary working folder; nothing started yet.
  ServerProcess();
  ~ServerProcess();

  const std::string& Dir() const { return dir_; }
  const std::string& Port() const { return port_; }
  // The embedded broker's port (a free one, like the HTTP port).
  const std::string& MqttPort() const { return mqttPort_; }
  // The deep-sleep receiver's UDP port (a free one).
  const std::string& DeepSleepPort() const { return deepSleepPort_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
  // Extra environment for the next Start (NAME=value).
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  const std::string& InstanceName() const { return instance_; }

  // Starts the binary; answers its pid.
  pid_t Start(const std::vector<std::string>& args = {});
  // Waits until GET /health answers 200 from this server (a child of ours listening on Port()).
  // The sanitizer build starts in about 5 s on a busy machine (migration, the catalogs); beside
  // the whole suite on a loaded one the same start has taken over 30 s.
  bool WaitHealthy(std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Waits for the process to end; answers its exit code, nullopt on time-out. Generous for the
  // same reason as WaitHealthy: a loaded machine's sanitizer build gets as far as its exit slowly.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(120));
  void Signal(int sig);
  // Starts and waits for health; fails the test when it doesn't come up. A server that ends at
  // once because its port was taken meanwhile is started again on other ports.
  void StartHealthy(const std::vector<std::string>& args = {});
  // SIGTERM and wait; answers the exit code.
  std::optional<int> Stop();

  std::string Stdout() const;
  std::string Stderr() const;
  std::string Log() const;  // data/logs/system.log
  pid_t Pid() const { return pid_; }

 private:
  // Free ports for HTTP, the broker and the deep-sleep receiver.
  void PickPorts();

  std::string dir_;
  std::string port_;
  std::string mqttPort_;
  std::string deepSleepPort_;
  std::string instance_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  int runs_ = 0;
};

// Asks the server to refresh controller `id` until its record reads "online": a refresh asked
// while another of the same controller is still running (a watchdog round's, say) answers at once,
// before that one has brought it online. Answers whether it came online within `limit`.
bool RefreshUntilOnline(const ServerProcess& srv, const std::string& id,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

// Shortens the waits of the server's services that a test of a silent board waits out (the
// variables of src/app/wait_overrides.h): the watchdog's round to 1 s, the pause between a
// refresh's PINGs to 0.2 s, every link's reply wait to half its own, and the pause between
// emergency OFFs to 0.5 s. Takes effect at the next Start. Tests that show a built-in value leave
// them alone.
void ShortenServiceWaits(ServerProcess& srv);

}  // namespace vm::e2e
