/*
 * Sends each bot method as one JSON POST: the public methods shape the parameters, Call builds the
 * request and unwraps "result", and Exchange does the transfer. When the API host cannot be
 * dialled, Exchange looks its address up over HTTPS and tries once more within the same time
 * limit. Transport errors and the server's descriptions go through Mask, because the token is part
 * of the URL. Create is the way to a checked client; the constructor by itself sends nothing.
 */
#include "notify/bot_api.h"

#include <arpa/inet.h>

#include <utility>

#include "core/log.h"
#include "core/numbers.h"
#include "core/text.h"

namespace vm::notify {
namespace {

using namespace std::chrono_literals;

// The bot's HTTP client: its connections kept alive between polls and sends, a long poll (29 s
// asked of the server) inside the 30 s limit of every exchange.
web::ClientOptions BotClientOptions(const BotApiOptions& o) {
  return web::ClientOptions{.connectLimit = 10s,
                            .tlsHandshakeLimit = 10s,
                            .maxIdleConnections = 100,
                            .idleLimit = 90s,
                            .keepAliveInterval = 30s,
                            .http2 = true,
                            .expectContinueWait = 1s,
                            .limit = 30s,
                            .resolver = o.resolver,
                            .trust = o.trust};
}

constexpr auto kDohLimit = 5s;

// Compared by ranges and not with isalnum, so the locale has no influence and bytes above 127 fall
// through to encoding.
bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A text as one component of a URL: every byte but the unreserved ones (and `keep`) percent-encoded,
// so a token or a host name can never add a path step, a query or a header.
std::string Escape(std::string_view text, std::string_view keep = "") {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (Unreserved(c) || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // A plain char may be negative, and shifting it would then index outside kHex. As unsigned,
      // '/' is 0x2F, which splits into 2 and 15 and gives "%2F".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

void ReplaceAll(std::string& text, const std::string& what, const char* with) {
  // An empty search text matches at every position, so the loop below would insert the mask
  // without end.
  if (what.empty()) return;
  const std::size_t withSize = std::char_traits<char>::length(with);
  // The search resumes behind the inserted text, so the replacement itself is not searched again.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + withSize))
    text.replace(at, what.size(), with);
}

}  // namespace

std::string UrlHost(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  std::string_view rest(url);
  rest.remove_prefix(scheme + 3);
  // The path, query and fragment are cut off first, so an '@' or ':' in them cannot be mistaken
  // for a part of the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // Brackets come before the port cut: an IPv6 host contains colons itself, and cutting at the
  // first one would leave just its first group.
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

Result<std::unique_ptr<BotApi>> BotApi::Create(const std::string& token, BotApiOptions options, std::stop_token stop,
                                               std::chrono::milliseconds limit) {
  if (TrimSpace(token).empty()) return Error("the bot token is empty");
  auto api = std::make_unique<BotApi>(token, std::move(options));
  // Success is all that counts here; the bot's identity in the answer is dropped.
  auto me = api->GetMe(stop, limit);
  if (!me) return me.error();
  return api;
}

// apiHost_ and client_ are built from options_, so options_ must stay declared before them; the
// parameter has been moved from by then. The ':' inside a token is kept as it is in the path.
BotApi::BotApi(const std::string& token, BotApiOptions options)
    : token_(token),
      urlToken_(Escape(token, ":")),
      options_(std::move(options)),
      apiHost_(UrlHost(options_.apiBase)),
      client_(BotClientOptions(options_)) {}

std::string BotApi::Mask(std::string text) const {
  ReplaceAll(text, token_, kMaskedToken);
  // When the token needs no encoding both forms are equal and the first pass has replaced them
  // all.
  if (urlToken_ != token_) ReplaceAll(text, urlToken_, kMaskedToken);
  return text;
}

// Rebuilds the error along its chain of causes, so that a token deep inside a cause is masked too.
Error BotApi::Mask(const Error& e) const {
  if (e.Cause() != nullptr) return Error(Mask(e.Message()), Mask(*e.Cause()));
  return Error(Mask(e.Message()));
}

Result<web::Answer> BotApi::Exchange(web::Request request, std::stop_token stop) {
  // Taken before the first attempt, so the failed dial and the lookup both count against the
  // request's limit.
  const auto started = std::chrono::steady_clock::now();
  // The request is not moved, because the fallback changes it and sends it again.
  auto first = client_.Exchange(request, stop);
  if (first) return first;
  Error failed = Mask(first.error());
  // Only a failed dial is tried again: after a later failure the server may already have acted,
  // and a repeated sendMessage could arrive twice. A request that already has a connect address,
  // or goes to another host, gets no second attempt. Host names are compared without regard to
  // case.
  if (!web::IsDialFailure(first.error()) || !request.connectAddress.empty() || apiHost_.empty() ||
      AsciiLower(UrlHost(request.url)) != AsciiLower(apiHost_))
    return failed;

  log::Warn("Standard DNS failed for Telegram, attempting DoH fallback...", {{"error", failed}});
  auto ip = ResolveTelegramDoH(options_.dohBase, apiHost_, stop, options_.trust);
  if (!ip) {
    if (stop.stop_requested()) return Mask(ip.error());  // the bot stops: nothing failed
    log::Error("DoH fallback also failed", {{"error", Mask(ip.error())}});
    // The caller gets the first failure, which explains the problem; the lookup's own error is in
    // the log.
    return failed;
  }
  log::Info("Resolved Telegram API host via DoH", {{"host", apiHost_}, {"ip", *ip}});
  // The second attempt gets what is left of the request's time.
  const auto limit = request.limit.value_or(30s);
  // The default above has to match the client's limit in BotClientOptions. A limit of zero or less
  // is left as it is, with nothing deducted.
  if (limit.count() > 0) {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (spent >= limit) return failed;
    // For example, a dial that gives up after 10 s and a lookup of 5 s leave 15 s of a 30 s limit.
    request.limit = limit - spent;
  }
  request.connectAddress = *ip;
  auto second = client_.Exchange(request, stop);
  if (!second) return Mask(second.error());
  return second;
}

Result<json::Value> BotApi::Call(const std::string& method, const json::Value& params, std::stop_token stop,
                                 std::optional<std::chrono::milliseconds> limit) {
  web::Request request{.method = "POST",
                       .url = options_.apiBase + "/bot" + urlToken_ + "/" + method,
                       .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                       .body = json::Dump(params)};
  // Without a limit of its own the request runs under the client's 30 s.
  if (limit) request.limit = *limit;
  auto answer = Exchange(std::move(request), stop);
  if (!answer) return answer.error();
  std::string why;
  auto body = json::TryParse(answer->body, &why);
  // The HTTP status does not decide success, since the API describes its failures in the JSON
  // body. It appears in the text when that body cannot be read, as with a proxy's HTML page.
  if (!body || !body->is_object())
    return Error(method + ": unreadable answer, HTTP " + std::to_string(answer->status) +
                 (why.empty() ? "" : ": " + why));
  if (const json::Value* ok = json::Member(*body, "ok"); ok == nullptr || *ok != true) {
    std::string description = json::GetString(*body, "description", "no description");
    // An error code that comes out as 0 is replaced by the HTTP status, so the text still ends in
    // a number.
    const int64_t code = num::TruncateToInt64(json::GetNumber(*body, "error_code"));
    return Error(method + ": " + Mask(description) + " (" +
                 std::to_string(code != 0 ? code : static_cast<int64_t>(answer->status)) + ")");
  }
  const json::Value* result = json::Member(*body, "result");
  return result == nullptr ? json::Value(nullptr) : *result;
}

Result<BotUser> BotApi::GetMe(std::stop_token stop, std::chrono::milliseconds limit) {
  // An explicit empty object, because a default json::Value would be sent as null.
  auto r = Call("getMe", json::Value::object(), stop, limit);
  if (!r) return r.error();
  return BotUser{.id = num::TruncateToInt64(json::GetNumber(*r, "id")), .username = json::GetString(*r, "username")};
}

// Telegram refuses getUpdates while a webhook is set, so this belongs before the first poll.
Status BotApi::DeleteWebhook(bool dropPendingUpdates, std::stop_token stop) {
  json::Value params = json::Value::object();
  params["drop_pending_updates"] = dropPendingUpdates;
  auto r = Call("deleteWebhook", params, stop);
  if (!r) return r.error();
  return {};
}

Result<std::vector<BotUpdate>> BotApi::GetUpdates(int64_t offset, int timeoutSeconds, std::stop_token stop) {
  json::Value params = json::Value::object();
  // Telegram takes updates below the offset as confirmed and does not send them again, so the next
  // call needs the highest updateId seen plus 1.
  params["offset"] = offset;
  params["timeout"] = timeoutSeconds;
  // No limit is passed, so `timeoutSeconds` has to stay below the client's 30 s; 29 leaves one
  // second for the transfer.
  auto r = Call("getUpdates", params, stop);
  if (!r) return r.error();
  std::vector<BotUpdate> out;
  if (!r->is_array()) return out;
  for (const auto& u : *r) {
    // Without an id there is nothing from which to derive the next offset, so the entry is
    // skipped.
    if (json::NumberMember(u, "update_id") == nullptr) continue;
    BotUpdate update{.updateId = num::TruncateToInt64(json::GetNumber(u, "update_id"))};
    if (const json::Value* m = json::ObjectMember(u, "message")) {
      const json::Value* chat = json::ObjectMember(*m, "chat");
      update.message =
          IncomingMessage{.chatId = chat != nullptr ? num::TruncateToInt64(json::GetNumber(*chat, "id")) : 0,
                          .text = json::GetString(*m, "text")};
    }
    // Updates without a message are returned too, so that the caller can move its offset past
    // them.
    out.push_back(std::move(update));
  }
  return out;
}

Status BotApi::SendMessage(const SendParams& params, std::stop_token stop) {
  json::Value body = json::Value::object();
  body["chat_id"] = params.chatId;
  body["text"] = params.text;
  if (!params.parseMode.empty()) body["parse_mode"] = params.parseMode;
  auto r = Call("sendMessage", body, stop);
  if (!r) return r.error();
  return {};
}

Status BotApi::SetMyCommands(const std::vector<BotCommand>& commands, std::stop_token stop) {
  // An explicit array, so that an empty command list is sent as [] and not as null.
  json::Value list = json::Value::array();
  for (const auto& c : commands) {
    json::Value entry = json::Value::object();
    entry["command"] = c.command;
    entry["description"] = c.description;
    list.push_back(std::move(entry));
  }
  json::Value params = json::Value::object();
  params["commands"] = std::move(list);
  auto r = Call("setMyCommands", params, stop);
  if (!r) return r.error();
  return {};
}

Result<std::string> ResolveTelegramDoH(const std::string& dohBase, const std::string& host, std::stop_token stop,
                                       const std::optional<web::Trust>& trust) {
  web::Client client(web::ClientOptions{.limit = kDohLimit, .trust = trust});
  auto answer = client.Exchange({.method = "GET",
                                 .url = dohBase + "/dns-query?name=" + Escape(host) + "&type=A",
                                 .headers = {{"Accept", "application/dns-json"}}},
                                stop);
  if (!answer) return answer.error();
  std::string why;
  auto body = json::TryParse(answer->body, &why);
  if (!body) return Error("decode DoH answer: " + why);
  if (!body->is_object()) return Error("decode DoH answer: not an object");
  if (const json::Value* list = json::ArrayMember(*body, "Answer")) {
    for (const auto& a : *list) {
      const json::Value* type = json::NumberMember(a, "type");
      // An aliased name can list its CNAME records (type 5) before the address, so other types are
      // passed over: types 5, 1 give the data of the second entry.
      if (type == nullptr || type->get<double>() != 1) continue;
      const std::string data = json::GetString(a, "data");
      // The address goes into the connection's resolve entry: only an IPv4 address is taken.
      in_addr parsed{};
      // The first A record decides; a malformed one ends the lookup and later entries are not
      // tried.
      if (::inet_pton(AF_INET, data.c_str(), &parsed) != 1) return Error("DoH A record is not an IPv4 address");
      return data;
    }
  }
  // Reached when "Answer" is missing as well as when it holds no record of type 1.
  return Error("no A record found via DoH");
}

}  // namespace vm::notify
