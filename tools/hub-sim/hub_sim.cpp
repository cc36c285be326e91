/*
 * Plays a scripted WebSocket hub on top of a StandIn server, which runs Serve once for each
 * connection on that connection's thread. Serve copies the script, sends the challenge, checks the
 * reply, replays the scripted steps and then reads until the peer goes. Those threads and the
 * public methods share one State under its mutex; Record and the destructor signal its condition
 * variable, on which AwaitMessage and the pauses sleep. Set the script before the node dials,
 * since a connection keeps the copy taken at its start.
 */
#include "hub_sim.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace vm::hubsim {

struct HubSim::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Script script;
  std::vector<Received> messages;
  std::size_t accepted = 0;
  std::size_t refused = 0;
  bool stopping = false;

  void Record(std::size_t connection, const std::string& text) {
    Received r{connection, text, {}, standin::Clock::now()};
    // Exceptions are off here: text that is not JSON gives a value that is no object, so it is
    // still recorded, with an empty type.
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_object() && v.contains("type") && v["type"].is_string()) r.type = v["type"].get<std::string>();
    std::lock_guard lk(mu);
    messages.push_back(std::move(r));
    cv.notify_all();
  }
};

std::string ExpectedHmac(const std::string& secret, const std::string& nonce) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kNone = 0;
  HMAC(EVP_sha256(), secret.empty() ? &kNone : reinterpret_cast<const unsigned char*>(secret.data()),
       static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), digest,
       &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first: byte 0xaf becomes "af", and the 32 bytes of SHA-256 become 64 characters.
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0x0f];
  }
  return out;
}

namespace {

void Serve(const std::shared_ptr<HubSim::State>& st, standin::WebSocketSession& s) {
  const std::size_t id = s.Upgrade().connection;
  Script script;
  {
    // The copy keeps the lock away from the blocking sends and reads below, and shields this login
    // from a later SetScript.
    std::lock_guard lk(st->mu);
    script = st->script;
  }
  if (script.firstMessage) {
    if (!script.firstMessage->empty() && !s.Send(*script.firstMessage)) return;
  } else {
    const nlohmann::json challenge = {{"type", "AUTH_CHALLENGE"}, {"payload", {{"nonce", script.nonce}}}};
    if (!s.Send(challenge.dump())) return;
  }
  auto response = s.Read();
  if (!response) return;
  st->Record(id, *response);
  // Leaves before the verdict, so such a login counts neither as accepted nor as refused.
  if (script.silentAfterResponse) {
    while (auto m = s.Read()) st->Record(id, *m);
    return;
  }
  bool ok = false;
  auto v = nlohmann::json::parse(*response, nullptr, false);
  if (v.is_object() && v.value("type", "") == "AUTH_RESPONSE" && v.contains("payload") && v["payload"].is_object()) {
    const auto& p = v["payload"];
    // An exact string comparison: the same digest in upper-case hex is refused.
    ok = p.contains("hmac") && p["hmac"].is_string() && p["hmac"] == ExpectedHmac(script.secret, script.nonce);
  }
  {
    // Counted before the verdict goes out, so a client that has seen it finds the counters up to
    // date. A scripted verdict does not change which one is raised.
    std::lock_guard lk(st->mu);
    ++(ok ? st->accepted : st->refused);
  }
  if (script.verdict) {
    // After a scripted verdict the steps below run even if the HMAC was wrong.
    if (!s.Send(*script.verdict)) return;
  } else if (ok) {
    if (!s.Send(R"({"type":"AUTH_OK"})")) return;
  } else {
    s.Send(R"({"type":"AUTH_ERROR","payload":{"reason":"bad hmac"}})");
    return;
  }
  for (const auto& step : script.afterLogin) {
    if (step.pauseBefore.count() > 0) {
      std::unique_lock lk(st->mu);
      // The pause ends early only for a stop; a notify from Record finds the predicate false and
      // the wait goes on.
      if (st->cv.wait_for(lk, step.pauseBefore, [&] { return st->stopping; })) return;
    }
    if (!s.Send(step.text)) return;
  }
  while (auto m = s.Read()) {
    st->Record(id, *m);
    if (!script.answerPings) continue;
    auto ping = nlohmann::json::parse(*m, nullptr, false);
    if (ping.is_object() && ping.value("type", "") == "PING") {
      nlohmann::json pong = {{"type", "PONG"}, {"payload", ping.value("payload", nlohmann::json::object())}};
      if (!s.Send(pong.dump())) return;
    }
  }
}

}  // namespace

HubSim::HubSim(Options options) : state_(std::make_shared<State>()) {
  server_ = std::make_unique<standin::StandIn>(
      standin::Options{.tls = std::move(options.tls), .bindAddress = options.bindAddress, .port = options.port});
  server_->WebSocket("/v1/node", [st = state_](standin::WebSocketSession& s) { Serve(st, s); });
}

HubSim::~HubSim() {
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
  }
  // Joins the connection threads, which take the state's mutex themselves, so the lock above must
  // be released first.
  server_.reset();
}

bool HubSim::Ok() const { return server_->Ok(); }
const std::string& HubSim::Error() const { return server_->Error(); }
unsigned short HubSim::Port() const { return server_->Port(); }

std::string HubSim::HubUrl(const std::string& host) const {
  return std::string(server_->Tls() ? "wss://" : "ws://") + (host.empty() ? "127.0.0.1" : host) + ":" +
         std::to_string(Port());
}

void HubSim::SetScript(Script script) {
  std::lock_guard lk(state_->mu);
  state_->script = std::move(script);
}

std::size_t HubSim::Accepted() const {
  std::lock_guard lk(state_->mu);
  return state_->accepted;
}
std::size_t HubSim::Refused() const {
  std::lock_guard lk(state_->mu);
  return state_->refused;
}

std::vector<Received> HubSim::Messages() const {
  std::lock_guard lk(state_->mu);
  return state_->messages;
}

bool HubSim::AwaitMessage(const std::function<bool(const Received&)>& pred, std::size_t n,
                          std::chrono::milliseconds limit) const {
  // The predicate runs with the mutex held, so it must not call Messages, Accepted or Refused.
  // Messages from before the call count too.
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, limit, [&] {
    std::size_t count = 0;
    for (const auto& m : state_->messages)
      if (pred(m)) ++count;
    return count >= n;
  });
}

std::vector<standin::Connection> HubSim::Connections() const { return server_->Connections(); }

bool HubSim::AwaitConnections(std::size_t n, std::chrono::milliseconds limit) const {
  // Polls because a new connection signals nothing. Closed connections still count, and a zero
  // limit still gets one look.
  const auto deadline = standin::Clock::now() + limit;
  while (server_->Connections().size() < n) {
    if (standin::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool HubSim::AwaitClosed(std::size_t connection, std::chrono::milliseconds limit) const {
  return server_->AwaitClosed(connection, limit);
}

}  // namespace vm::hubsim
