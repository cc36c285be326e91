#pragma once
// The client of the Telegram Bot API that one bot talks through: one `web::Client` of its own
// (its connections kept between polls and sends), every method a POST of a JSON object to
// <base>/bot<token>/<method>, every answer {"ok": true, "result": ...} or {"ok": false,
// "error_code": ..., "description": ...}.
//
//   auto api = BotApi::Create(token, {.apiBase = web::BaseUrl(web::kTelegramApiUrl),
//                                     .dohBase = web::BaseUrl(web::kDohUrl)}, stop);  // getMe checks the token
//   if (!api) return Error::Wrap("failed to create bot: ", api.error());
//   auto updates = (*api)->GetUpdates(offset, 29, stop);  // held by the server up to 29 s
//   (void)(*api)->SendMessage({.chatId = 42, .text = "hi"}, stop);
//
// A stop request ends the exchange in flight at once. When a connection to the API's host
// cannot be made (its name does not resolve, or the address does not answer), the host is
// resolved once more through the DNS-over-HTTPS resolver and the request goes to that address,
// its certificate still checked against the host name.
//
// The token is part of every URL. No error or log line of this client carries it: it reads
// "***MASKED***" in their place.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/web_fetch.h"

namespace vm::notify {

inline constexpr const char* kMaskedToken = "***MASKED***";

struct BotApiOptions {
  std::string apiBase;                // "https://api.telegram.org" or the value of VM_TELEGRAM_API_URL
  std::string dohBase;                // the DNS-over-HTTPS resolver, VM_DOH_URL
  web::Resolver resolver{};           // the bot's connections; empty: the process's resolver
  std::optional<web::Trust> trust{};  // unset: the process's (VM_CA_FILE or the system's store)
};

struct BotUser {
  int64_t id = 0;
  std::string username;
};

struct IncomingMessage {
  int64_t chatId = 0;
  std::string text;
};

// One update of getUpdates; only messages are read, every other kind has no `message`.
struct BotUpdate {
  int64_t updateId = 0;
  std::optional<IncomingMessage> message{};
};

struct BotCommand {
  std::string command;  // without the slash
  std::string description;
};

struct SendParams {
  int64_t chatId = 0;
  std::string text;
  std::string parseMode{};  // "HTML", or empty for plain text
};

class BotApi {
 public:
  // The token check of creation: an empty or blank token is refused without a request; otherwise
  // getMe must accept it within `limit`.
  static Result<std::unique_ptr<BotApi>> Create(const std::string& token, BotApiOptions options,
                                                std::stop_token stop = {},
                                                std::chrono::milliseconds limit = std::chrono::seconds(5));

  BotApi(const std::string& token, BotApiOptions options);
  BotApi(const BotApi&) = delete;
  BotApi& operator=(const BotApi&) = delete;

  Result<BotUser> GetMe(std::stop_token stop, std::chrono::milliseconds limit);
  Status DeleteWebhook(bool dropPendingUpdates, std::stop_token stop);
  // Long polling: the server holds the request up to `timeoutSeconds` when nothing is waiting.
  Result<std::vector<BotUpdate>> GetUpdates(int64_t offset, int timeoutSeconds, std::stop_token stop);
  Status SendMessage(const SendParams& params, std::stop_token stop);
  Status SetMyCommands(const std::vector<BotCommand>& commands, std::stop_token stop);

  // One exchange of the bot's client with the fallback of a failed dial to the API's host (any
  // other host's failure is answered as it is); the token masked in its error.
  Result<web::Answer> Exchange(web::Request request, std::stop_token stop);

  // `text` with the token, as it stands and as it is written in a URL, replaced by the mask.
  std::string Mask(std::string text) const;
  Error Mask(const Error& e) const;

 private:
  // POSTs `params` to the method and answers its "result".
  Result<json::Value> Call(const std::string& method, const json::Value& params, std::stop_token stop,
                           std::optional<std::chrono::milliseconds> limit = std::nullopt);

  std::string token_;
  std::string urlToken_;  // as written in the path
  BotApiOptions options_;
  std::string apiHost_;
  web::Client client_;
};

// The DNS-over-HTTPS lookup: GET <dohBase>/dns-query?name=<host>&type=A with Accept
// "application/dns-json", on a client of its own with a 5 s limit; the body is decoded whatever
// the status. Answers the data of the first answer of type 1 (an A record), which must be an IPv4
// address, or "no A record found via DoH"; a request, transport or decoding failure as it is.
Result<std::string> ResolveTelegramDoH(const std::string& dohBase, const std::string& host, std::stop_token stop,
                                       const std::optional<web::Trust>& trust = std::nullopt);

// The host of an http(s) address, without port or brackets; empty when it has none.
std::string UrlHost(const std::string& url);

}  // namespace vm::notify
