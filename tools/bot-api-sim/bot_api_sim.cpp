/*
 * Answers Telegram Bot API calls and DNS lookups out of scripted in-memory state, and lets a test
 * script that state and watch the traffic. One fallback handler takes each request, turns query
 * and body into a single JSON object, records the call, waits while its method is held, and then
 * answers as DNS or as the bot the token names. The handler runs on connection threads while the
 * public methods run on the test's thread, so both sides meet in one shared state under one mutex.
 * A condition variable wakes the waiting test when calls arrive or holds change.
 */
#include "bot_api_sim.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace vm::botsim {

using nlohmann::json;

// The value comes back as JSON text, so its form depends on where it came from: `chat_id=42` in a
// query gives `"42"` with quotes, while a JSON body's number gives 42 without them.
std::string Call::Param(const std::string& key) const {
  // Parsing without exceptions turns bad text into a discarded value, which is no object. The key
  // is checked before the lookup because `[]` on a const object needs the key to exist.
  const json p = json::parse(params, nullptr, false);
  if (!p.is_object() || !p.contains(key)) return {};
  return p[key].dump();
}

std::string Call::Text(const std::string& key) const {
  const json p = json::parse(params, nullptr, false);
  if (!p.is_object() || !p.contains(key) || !p[key].is_string()) return {};
  return p[key].get<std::string>();
}

// Shared by the handler and the public methods; every field is read and written with `mu` held.
// The entries in `bots` are added but not removed here, and `calls` keeps growing as long as the
// simulator lives.
struct BotApiSim::State {
  struct Bot {
    std::string username;
    std::deque<json> queue;  // updates not yet confirmed by an offset, in id order
    int64_t nextUpdateId = 1;
    std::map<std::string, std::pair<int, std::string>> failures;  // method -> code, description
  };

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Bot> bots;     // by token
  std::set<std::string> held;          // methods held until released
  std::map<std::string, int> holding;  // method -> calls held right now
  std::map<std::string, std::vector<DnsRecord>> dns;
  std::vector<Call> calls;
  // One counter for all bots, used for both sent and queued messages.
  int64_t nextMessageId = 1;
};

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A percent sign without two hex digits after it stays as it is: "%41" gives "A", while "%4" and
// "%zz" pass through unchanged.
std::string UrlDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// "a=1&b=x" into the object, values as texts.
void AddForm(json& into, std::string_view form) {
  // Each round cuts one pair off the front, so "a=1&&b" gives a as "1" and b as an empty text, the
  // empty pair being skipped. A repeated key keeps its last value.
  while (!form.empty()) {
    const auto amp = form.find('&');
    const std::string_view pair = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    into[UrlDecode(pair.substr(0, eq), true)] =
        eq == std::string_view::npos ? std::string() : UrlDecode(pair.substr(eq + 1), true);
  }
}

// The query goes in first, so a body parameter of the same name replaces it. The body is tried as
// JSON before it is read as a form, whatever its content type: an object is merged, another valid
// JSON value is kept whole under `_body`, and the rest is split as a form.
json ParamsOf(const standin::Request& r) {
  json params = json::object();
  if (const auto q = r.target.find('?'); q != std::string::npos)
    AddForm(params, std::string_view(r.target).substr(q + 1));
  if (!r.body.empty()) {
    const json body = json::parse(r.body, nullptr, false);
    if (body.is_object()) {
      for (auto it = body.begin(); it != body.end(); ++it) params[it.key()] = it.value();
    } else if (!body.is_discarded()) {
      params["_body"] = body;
    } else {
      AddForm(params, r.body);
    }
  }
  return params;
}

// Query and form values arrive as texts, so "30" has to count as well as 30. Text that does not
// start with a number, or is too large, gives the fallback.
int64_t NumberParam(const json& params, const char* key, int64_t fallback) {
  if (!params.contains(key)) return fallback;
  const json& v = params[key];
  if (v.is_number()) return v.get<int64_t>();
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
      return fallback;
    }
  }
  return fallback;
}

standin::Reply JsonReply(int status, const json& body, const char* type = "application/json") {
  return standin::Reply{.status = status, .headers = {{"Content-Type", type}}, .body = body.dump()};
}

// The code serves as both the HTTP status and `error_code`, so a code set through `Fail` also
// becomes the reply's status.
standin::Reply ApiError(int code, const std::string& description) {
  return JsonReply(code, json{{"ok", false}, {"error_code", code}, {"description", description}});
}

standin::Reply ApiOk(const json& result) { return JsonReply(200, json{{"ok", true}, {"result", result}}); }

// Takes the digits before the colon, so "123:abc" gives 123; a token without leading digits gives
// 1. Stopping once the id passes 100000000000 keeps the multiplication far from overflow.
int64_t BotIdOf(const std::string& token) {
  int64_t id = 0;
  for (char c : token) {
    if (c < '0' || c > '9' || id > 100000000000LL) break;
    id = id * 10 + (c - '0');
  }
  return id == 0 ? 1 : id;
}

}  // namespace

BotApiSim::BotApiSim(Options options) : state_(std::make_shared<State>()) {
  server_ = std::make_unique<standin::StandIn>(
      standin::Options{.tls = std::move(options.tls), .bindAddress = options.bindAddress, .port = options.port});
  // The handler runs on the connection's thread; it holds the server only through this pointer,
  // which the server's destruction outlives no call of.
  standin::StandIn* server = server_.get();
  std::shared_ptr<State> st = state_;
  server_->Fallback([st, server](const standin::Request& r) -> standin::Reply {
    std::string method, token;
    if (r.path == "/dns-query") {
      method = "dns-query";
    } else if (r.path.rfind("/bot", 0) == 0 && r.path.find('/', 4) != std::string::npos) {
      // For "/bot123:abc/getMe" the token starts at 4 and the slash is at 11, giving "123:abc" and
      // "getMe". The token is percent-decoded, as a client may send the colon as %3A, but a plus
      // sign stays a plus.
      const auto slash = r.path.find('/', 4);
      token = UrlDecode(std::string_view(r.path).substr(4, slash - 4), false);
      method = r.path.substr(slash + 1);
    } else {
      // Leaves before the recording below, so a path of neither shape does not appear in `Calls`.
      return ApiError(404, "Not Found");
    }
    const json params = ParamsOf(r);
    {
      std::lock_guard lock(st->mu);
      st->calls.push_back(
          Call{.connection = r.connection, .method = method, .token = token, .params = params.dump(), .at = r.at});
      st->cv.notify_all();
    }
    // Takes the mutex itself, so it must not be called with the mutex held.
    const auto holding = [&] {
      std::lock_guard lock(st->mu);
      return st->held.count(method) != 0;
    };
    if (holding()) {
      {
        std::lock_guard lock(st->mu);
        // Counted rather than flagged, since several calls of one method can be held at once.
        // `AwaitHeld` waits for this number to rise above zero.
        ++st->holding[method];
        st->cv.notify_all();
      }
      const auto end = server->HoldUntil(
          r, [&] { return !holding(); }, std::chrono::minutes(2));
      {
        std::lock_guard lock(st->mu);
        --st->holding[method];
        st->cv.notify_all();
      }
      // Only a release lets the call go on to its normal answer; running out the two minutes ends
      // here too.
      if (end != standin::StandIn::HoldEnd::kReady) return ApiError(500, "held call ended");
    }

    // Answered ahead of the token check, because a DNS query carries no token.
    if (method == "dns-query") {
      const std::string name = params.value("name", std::string());
      std::lock_guard lock(st->mu);
      auto it = st->dns.find(name);
      if (it == st->dns.end() || it->second.empty()) return JsonReply(200, json{{"Status", 3}}, "application/dns-json");
      json answers = json::array();
      for (const auto& rec : it->second)
        answers.push_back(json{{"name", name}, {"type", rec.type}, {"TTL", 300}, {"data", rec.data}});
      return JsonReply(200, json{{"Status", 0}, {"Answer", answers}}, "application/dns-json");
    }

    // Held to the end of the handler except during the long poll, which is why this is a lock that
    // can be released. The bot and its failures are looked up only after any hold, so a `Fail`
    // made while a call is held applies to it once released.
    std::unique_lock lock(st->mu);
    auto bot = st->bots.find(token);
    if (bot == st->bots.end()) return ApiError(401, "Unauthorized");
    if (auto f = bot->second.failures.find(method); f != bot->second.failures.end())
      return ApiError(f->second.first, f->second.second);
    if (method == "getMe")
      return ApiOk(json{{"id", BotIdOf(token)},
                        {"is_bot", true},
                        {"first_name", "VornaMarks test"},
                        {"username", bot->second.username}});
    if (method == "deleteWebhook" || method == "setMyCommands") return ApiOk(true);
    if (method == "sendMessage") {
      json chat = params.contains("chat_id") ? params["chat_id"] : json(nullptr);
      // The two refusals a notification can meet: no chat has id 0, and a text must hold something.
      if (chat.is_number() && chat.get<double>() == 0) return ApiError(400, "Bad Request: chat not found");
      if (params.value("text", std::string()).empty()) return ApiError(400, "Bad Request: message text is empty");
      return ApiOk(json{{"message_id", st->nextMessageId++},
                        {"date", static_cast<int64_t>(std::time(nullptr))},
                        {"chat", json{{"id", chat}, {"type", "private"}}},
                        {"text", params.value("text", std::string())}});
    }
    if (method == "getUpdates") {
      // The offset drops the updates below it: with 1, 2 and 3 queued, offset 3 leaves only 3. Ids
      // start at 1, so a missing offset, read as 0, drops nothing.
      const int64_t offset = NumberParam(params, "offset", 0);
      const int64_t timeout = NumberParam(params, "timeout", 0);
      auto& queue = bot->second.queue;
      while (!queue.empty() && queue.front()["update_id"].get<int64_t>() < offset) queue.pop_front();
      if (queue.empty() && timeout > 0) {
        // The mutex must be free during the wait: the condition below takes it, and `QueueUpdate`
        // needs it to add the update being waited for.
        lock.unlock();
        const auto end = server->HoldUntil(
            r,
            [&] {
              std::lock_guard l(st->mu);
              auto b = st->bots.find(token);
              return b == st->bots.end() || !b->second.queue.empty();
            },
            std::chrono::seconds(std::min<int64_t>(timeout, 600)));
        lock.lock();
        if (end == standin::StandIn::HoldEnd::kClientGone || end == standin::StandIn::HoldEnd::kStopping)
          return ApiError(500, "poll ended");
        // Looked up again because the mutex was free in the meantime.
        bot = st->bots.find(token);
        if (bot == st->bots.end()) return ApiError(401, "Unauthorized");
      }
      // The updates are copied and stay queued, so they are handed out again until a later call
      // confirms them with a higher offset. A poll that ran out of time answers an empty list.
      json result = json::array();
      for (const auto& u : bot->second.queue) result.push_back(u);
      return ApiOk(result);
    }
    return ApiError(404, "Not Found");
  });
}

BotApiSim::~BotApiSim() {
  // The server's threads end before the state they read goes.
  server_.reset();
}

bool BotApiSim::Ok() const { return server_->Ok(); }
std::string BotApiSim::Error() const { return server_->Error(); }
unsigned short BotApiSim::Port() const { return server_->Port(); }
std::string BotApiSim::BaseUrl(const std::string& host) const { return server_->BaseUrl(host); }
standin::StandIn& BotApiSim::Server() { return *server_; }

void BotApiSim::AddBot(const std::string& token, const std::string& username) {
  std::lock_guard lock(state_->mu);
  state_->bots[token].username = username;
}

// A token not seen before gets a bot here, with an empty user name, and is accepted from then on.
// Text that is not a JSON object becomes an update holding only its id, and an `update_id` in the
// text is overwritten.
int64_t BotApiSim::QueueUpdate(const std::string& token, const std::string& updateJson) {
  json update = json::parse(updateJson, nullptr, false);
  if (!update.is_object()) update = json::object();
  std::lock_guard lock(state_->mu);
  auto& bot = state_->bots[token];
  const int64_t id = bot.nextUpdateId++;
  update["update_id"] = id;
  bot.queue.push_back(std::move(update));
  state_->cv.notify_all();
  return id;
}

int64_t BotApiSim::QueueMessage(const std::string& token, int64_t chatId, const std::string& text) {
  int64_t messageId = 0;
  {
    // Released before `QueueUpdate`, which locks the same non-recursive mutex and would otherwise
    // deadlock.
    std::lock_guard lock(state_->mu);
    messageId = state_->nextMessageId++;
  }
  const json message = {{"message_id", messageId},
                        {"date", static_cast<int64_t>(std::time(nullptr))},
                        {"chat", json{{"id", chatId}, {"type", chatId < 0 ? "group" : "private"}}},
                        {"from", json{{"id", chatId}, {"is_bot", false}, {"first_name", "Grower"}}},
                        {"text", text}};
  return QueueUpdate(token, json{{"message", message}}.dump());
}

// Like `QueueUpdate`, this makes a bot for an unknown token, even with code 0, so its other
// methods no longer answer 401.
void BotApiSim::Fail(const std::string& token, const std::string& method, int code, const std::string& description) {
  std::lock_guard lock(state_->mu);
  if (code == 0) {
    state_->bots[token].failures.erase(method);
  } else {
    state_->bots[token].failures[method] = {code, description};
  }
}

void BotApiSim::Hold(const std::string& method) {
  std::lock_guard lock(state_->mu);
  state_->held.insert(method);
}

void BotApiSim::Release(const std::string& method) {
  std::lock_guard lock(state_->mu);
  state_->held.erase(method);
  state_->cv.notify_all();
}

// Replaces the name's earlier records; an empty list answers like an unknown name.
void BotApiSim::SetDns(const std::string& name, std::vector<DnsRecord> records) {
  std::lock_guard lock(state_->mu);
  state_->dns[name] = std::move(records);
}

std::vector<Call> BotApiSim::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<Call> BotApiSim::Calls(const std::string& method) const {
  std::lock_guard lock(state_->mu);
  std::vector<Call> out;
  for (const auto& c : state_->calls)
    if (c.method == method) out.push_back(c);
  return out;
}

// Calls recorded before the wait count too, and the earliest match wins; a timeout gives an empty
// result. `pred` runs with the mutex held, so it must not call back into the simulator's locking
// methods.
std::optional<Call> BotApiSim::AwaitCall(const std::function<bool(const Call&)>& pred,
                                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  std::optional<Call> found;
  state_->cv.wait_for(lock, limit, [&] {
    for (const auto& c : state_->calls) {
      if (pred(c)) {
        found = c;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Call> BotApiSim::AwaitCalls(const std::string& method, std::size_t n,
                                        std::chrono::milliseconds limit) const {
  std::vector<Call> out;
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, limit, [&] {
    // The condition runs again on each wake, so the list is rebuilt from scratch to avoid
    // duplicates. After a timeout it holds fewer than `n` calls, so the caller has to check its
    // size.
    out.clear();
    for (const auto& c : state_->calls)
      if (c.method == method) out.push_back(c);
    return out.size() >= n;
  });
  return out;
}

bool BotApiSim::AwaitHeld(const std::string& method, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] {
    auto it = state_->holding.find(method);
    return it != state_->holding.end() && it->second > 0;
  });
}

}  // namespace vm::botsim
