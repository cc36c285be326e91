#pragma once
// A stand-in for the remote hub, on the stand-in base (tools/stand-in/): it accepts the node's
// WebSocket at /v1/node over ws, or over wss with a certificate of the test CA
// (tests/support/test_ca.h), and plays the hub's side of each connection as the test scripts it.
//
//   hubsim::HubSim hub({.tls = standin::TlsIdentity{cert.certPem, cert.keyPem}});
//   hub.SetScript({.secret = "s3cret", .nonce = "n0nce-42",
//                  .afterLogin = {{R"({"type":"REQ_REFRESH_SNAPSHOT"})"}}});
//   ... the node dials hub.HubUrl("localhost") ...
//   ASSERT_TRUE(hub.AwaitMessage([](const hubsim::Received& r) { return r.type == "RESP_SNAPSHOT"; }));
//
// Per connection: the challenge with the scripted nonce (or a scripted first message, or
// nothing), the node's AUTH_RESPONSE checked against the HMAC of the nonce under the script's
// secret, AUTH_OK or AUTH_ERROR (or a scripted verdict), then the scripted messages, each after
// its pause; after that it reads until the node goes, answering PINGs only when told to. Every
// message is recorded with its connection and when it came; how each connection ended (and
// whether a close frame came) is in Connections().
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stand_in.h"

namespace vm::hubsim {

struct Options {
  std::optional<standin::TlsIdentity> tls{};
  std::string bindAddress = "127.0.0.1";
  unsigned short port = 0;
};

struct Step {
  std::string text;  // sent as one text message
  std::chrono::milliseconds pauseBefore{0};
};

struct Script {
  std::string secret = "s3cret";
  std::string nonce = "n0nce-42";
  // In place of the challenge: sent as the first message as it stands; an empty text sends none.
  std::optional<std::string> firstMessage{};
  // In place of AUTH_OK / AUTH_ERROR {"reason":"bad hmac"}: sent as the verdict as it stands.
  std::optional<std::string> verdict{};
  // After the AUTH_RESPONSE: send nothing more (a hub that went quiet mid-login).
  bool silentAfterResponse = false;
  std::vector<Step> afterLogin{};
  bool answerPings = false;
};

struct Received {
  std::size_t connection = 0;
  std::string text;
  std::string type;  // the envelope's "type", empty when unreadable
  standin::Clock::time_point at{};
};

class HubSim {
 public:
  explicit HubSim(Options options = {});
  ~HubSim();
  HubSim(const HubSim&) = delete;
  HubSim& operator=(const HubSim&) = delete;

  bool Ok() const;
  const std::string& Error() const;
  unsigned short Port() const;
  // "ws://127.0.0.1:<port>" or "wss://<host>:<port>": the value of vml.hub_url.
  std::string HubUrl(const std::string& host = "") const;

  // The script of the connections that come from now on.
  void SetScript(Script script);
  // Logins whose HMAC matched, and refused ones.
  std::size_t Accepted() const;
  std::size_t Refused() const;

  std::vector<Received> Messages() const;
  // Waits until `n` recorded messages match `pred`; false at the limit.
  bool AwaitMessage(const std::function<bool(const Received&)>& pred, std::size_t n = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  std::vector<standin::Connection> Connections() const;
  bool AwaitConnections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool AwaitClosed(std::size_t connection, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<standin::StandIn> server_;
};

// The lower-case hex HMAC-SHA256 that the hub expects for `nonce` under `secret`.
std::string ExpectedHmac(const std::string& secret, const std::string& nonce);

}  // namespace vm::hubsim
