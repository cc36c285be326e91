#pragma once
// A stand-in for the Telegram Bot API and a DNS-over-HTTPS resolver, over HTTPS with a certificate
// of the test CA (tests/support/test_ca.h), built on the stand-in base (tools/stand-in/).
//
//   botsim::BotApiSim api({.tls = standin::TlsIdentity{cert.certPem, cert.keyPem}});
//   api.AddBot("123:abc");                        // a token it accepts
//   api.QueueMessage("123:abc", 42, "/status");   // the next getUpdates hands it out
//   api.SetDns("bot.test", {{1, "127.0.0.1"}});   // /dns-query?name=bot.test answers an A record
//   ... the bot under test talks to api.BaseUrl() (VM_TELEGRAM_API_URL) ...
//   ASSERT_TRUE(api.AwaitCall([](const botsim::Call& c) { return c.method == "sendMessage"; }));
//
// Methods at /bot<token>/<method>: getMe, deleteWebhook, getUpdates (held open up to the asked
// "timeout" seconds while nothing is queued; "offset" confirms the updates below it), sendMessage
// and setMyCommands, each answering {"ok":true,"result":...}; an unknown token answers 401
// {"ok":false,"error_code":401,"description":"Unauthorized"} as the real API does, and a
// sendMessage to chat 0 or with an empty text answers 400 "Bad Request: chat not found" or
// "Bad Request: message text is empty". Parameters
// are read from the query and from a JSON or form body. Every call is recorded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stand_in.h"

namespace vm::botsim {

struct Options {
  std::optional<standin::TlsIdentity> tls{};
  std::string bindAddress = "127.0.0.1";
  unsigned short port = 0;
};

// One request as the stand-in read it.
struct Call {
  std::size_t connection = 0;
  std::string method;  // "getMe", "dns-query", or the unknown path's last step
  std::string token;   // empty for /dns-query
  std::string params;  // the parameters as one JSON object text, keys ascending
  standin::Clock::time_point at{};
  // A parameter's JSON text ("true", "42", "\"HTML\""); empty when absent.
  std::string Param(const std::string& key) const;
  // A text parameter's value; empty when absent or not a text.
  std::string Text(const std::string& key) const;
};

// One DNS answer record: its type (1 for A, 5 for CNAME...) and data.
struct DnsRecord {
  int type = 1;
  std::string data;
};

class BotApiSim {
 public:
  explicit BotApiSim(Options options = {});
  ~BotApiSim();
  BotApiSim(const BotApiSim&) = delete;
  BotApiSim& operator=(const BotApiSim&) = delete;

  bool Ok() const;
  std::string Error() const;
  unsigned short Port() const;
  std::string BaseUrl(const std::string& host = "") const;

  // A token the API accepts, with the bot's user name.
  void AddBot(const std::string& token, const std::string& username = "vm_test_bot");
  // Queues an update with a text message from a chat; answers its update_id.
  int64_t QueueMessage(const std::string& token, int64_t chatId, const std::string& text);
  // Queues an update of any other kind (its JSON object without "update_id"); answers its id.
  int64_t QueueUpdate(const std::string& token, const std::string& updateJson);
  // Every later call of the method through the token answers {"ok":false,...} with this code;
  // code 0 ends that.
  void Fail(const std::string& token, const std::string& method, int code, const std::string& description);
  // Calls of the method are held (after being recorded) until released; a held call whose client
  // hangs up is recorded as closed.
  void Hold(const std::string& method);
  void Release(const std::string& method);
  // The records /dns-query answers for a name, in "Answer"; a name without records answers
  // {"Status":3} (no such name).
  void SetDns(const std::string& name, std::vector<DnsRecord> records);

  std::vector<Call> Calls() const;
  // The calls of one method, in order.
  std::vector<Call> Calls(const std::string& method) const;
  // Waits up to `limit` until `pred` holds for some call; answers it.
  std::optional<Call> AwaitCall(const std::function<bool(const Call&)>& pred,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits up to `limit` until `n` calls of the method came; answers them all.
  std::vector<Call> AwaitCalls(const std::string& method, std::size_t n,
                               std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits up to `limit` until a call of the method is held right now.
  bool AwaitHeld(const std::string& method, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  standin::StandIn& Server();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<standin::StandIn> server_;
};

}  // namespace vm::botsim
