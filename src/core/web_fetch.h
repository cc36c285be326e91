#pragma once
// Outgoing HTTP(S) to servers outside the installation (the vendor's changelog, a bot API and its
// DNS-over-HTTPS resolver, the AI vendors), the one way every such exchange of the process goes:
// certificates and host names always checked, against the CA file of VM_CA_FILE or else the
// system's store; names resolved by the process's own resolver (dns::Resolve, or a client's
// resolver seam) and handed to curl, never through a proxy from the environment; redirects
// followed hop by hop, so that every host on the way is resolved the same way, and never from
// https to http.
//
//   // A client keeps its connections between exchanges; one per service (one per bot).
//   web::Client bot({.connectLimit = 10s, .tlsHandshakeLimit = 10s, .limit = 30s});
//   auto a = bot.Exchange({.method = "POST", .url = base + "/sendMessage",
//                          .headers = {{"Content-Type", "application/json"}}, .body = text}, stop);
//   if (!a) log::Warn("send failed", {{"error", a.error()}});
//   else if (a->status == 200) Use(a->body);
//
//   // A streamed answer (server-sent events): the body piece by piece as it arrives, on the
//   // calling thread; the callback answers false to end the exchange.
//   ai.Exchange({.method = "POST", .url = ..., .body = ...,
//                .onBody = [&](const web::Answer& head, std::string_view piece) { return Feed(piece); }},
//               stop);
//
//   // One GET with one time limit, on a client of its own.
//   auto page = web::Get("https://example.org/changelog.json", {.limit = 8s}, stop);
//
// A stop request ends an exchange in flight at once, also while the server holds it, and closes
// its connection. Errors are texts of the form `METHOD "url": cause`; IsDialFailure, IsTimeout
// and IsStopped tell the kinds a caller acts on.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vm::web {

using Headers = std::vector<std::pair<std::string, std::string>>;

// --- trust ---

// The CA file that every outgoing TLS connection of the process trusts in place of the system's
// store; empty or unset: the system's store.
inline constexpr const char* kCaFileEnv = "VM_CA_FILE";

// The certificates a TLS client checks servers against: the system's store, or the certificates
// of one PEM file, read once. A file that cannot be read, or holds no certificate, trusts nothing:
// connections then fail their certificate check, never fall back to the system's store.
class Trust {
 public:
  static Trust System();
  static Trust FromFile(const std::string& path);

  bool SystemStore() const { return caFile_.empty(); }
  // The file, empty for the system's store.
  const std::string& CaFile() const { return caFile_; }
  // The certificates read from the file, as PEM text: what a TLS client outside curl (a Beast
  // client's ssl::context, add_certificate_authority) loads. Empty when none could be read.
  const std::string& Pem() const { return pem_; }
  std::size_t Certificates() const { return certificates_; }
  // Why the file gives no certificate; empty when it does (or for the system's store).
  const std::string& Problem() const { return problem_; }

  struct Store;  // the parsed certificates, for the exchange
  const std::shared_ptr<const Store>& ParsedStore() const { return store_; }

 private:
  std::string caFile_{};
  std::string pem_{};
  std::size_t certificates_ = 0;
  std::string problem_{};
  std::shared_ptr<const Store> store_{};
};

// The process's trust: VM_CA_FILE, read at its first use (InitOutgoing at start-up).
const Trust& ProcessTrust();

// --- base addresses ---

// A setting that moves an outside service to another base address (a mirror, a stand-in on
// loopback): an environment variable read once, at start-up, and its default.
struct BaseUrlSetting {
  const char* env;
  const char* fallback;
};
inline constexpr BaseUrlSetting kUpdateBaseUrl{"VM_UPDATE_BASE_URL", "https://vornamarks.com"};
inline constexpr BaseUrlSetting kTelegramApiUrl{"VM_TELEGRAM_API_URL", "https://api.telegram.org"};
// An address literal: the resolver is asked when names cannot be resolved.
inline constexpr BaseUrlSetting kDohUrl{"VM_DOH_URL", "https://1.1.1.1"};
inline constexpr BaseUrlSetting kOpenAiBaseUrl{"VM_OPENAI_BASE_URL", "https://api.openai.com/v1"};
inline constexpr BaseUrlSetting kAnthropicBaseUrl{"VM_ANTHROPIC_BASE_URL", "https://api.anthropic.com"};
inline constexpr BaseUrlSetting kGeminiBaseUrl{"VM_GEMINI_BASE_URL", "https://generativelanguage.googleapis.com"};
inline constexpr BaseUrlSetting kOllamaCloudUrl{"VM_OLLAMA_CLOUD_URL", "https://ollama.com/v1"};
inline constexpr BaseUrlSetting kBaseUrlSettings[] = {
    kUpdateBaseUrl, kTelegramApiUrl, kDohUrl, kOpenAiBaseUrl, kAnthropicBaseUrl, kGeminiBaseUrl, kOllamaCloudUrl};

// Checks one base address: http or https, a host, an optional path, no query, fragment, white
// space or credentials. Answers it without its trailing "/", or why it is refused.
Result<std::string> ParseBaseUrl(std::string_view value);
// The setting's value in the environment now: the parsed address, or the default when it is unset
// or empty, or invalid (logged at WARN).
std::string ReadBaseUrl(const BaseUrlSetting& setting);
// The setting's value as read once for the process (at InitOutgoing, or at the first call).
std::string BaseUrl(const BaseUrlSetting& setting);

// Start-up: reads VM_CA_FILE (an ERROR when it cannot be used) and every base-address setting (a
// WARN for each invalid one), once for the process.
void InitOutgoing();

// --- the exchange ---

// An answer: the last hop's status, address and headers, and its body unless it was streamed.
struct Answer {
  long status = 0;
  std::string url{};
  Headers headers{};  // as received; names in the server's letter case
  std::string body{};
  // The first header of that name, in any letter case; empty when absent.
  std::string Header(std::string_view name) const;
};

// Receives the body as it arrives, piece by piece, with the answer's head (status, address,
// headers; no body). Runs on the exchange's thread, which waits meanwhile: a sink that waits
// itself must watch the same stop token. Answering false ends the exchange.
using BodySink = std::function<bool(const Answer& head, std::string_view piece)>;

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};  // sent as it is; POST, PUT and PATCH send it even when empty
  BodySink onBody{};   // set: the body goes here, not into the answer, and has no length limit
  // The whole exchange, every hop: the client's limit when unset; zero: none.
  std::optional<std::chrono::milliseconds> limit{};
  // An address to connect to in place of resolving the URL's host (a DNS-over-HTTPS answer);
  // TLS is still checked against the URL's host.
  std::string connectAddress{};
};

// Resolves a host to one address text within `limit`. The default is dns::Resolve.
using Resolver = std::function<Result<std::string>(const std::string& host, std::chrono::milliseconds limit)>;
Resolver SystemResolver();

struct ClientOptions {
  std::chrono::milliseconds connectLimit{10000};       // each TCP connection
  std::chrono::milliseconds tlsHandshakeLimit{10000};  // each TLS handshake
  std::size_t maxIdleConnections = 100;                // kept for reuse; 0: none
  std::chrono::milliseconds idleLimit{90000};          // older idle ones close at the next exchange
  std::chrono::milliseconds keepAliveInterval{30000};  // TCP keep-alive probes; zero: none
  bool http2 = true;                                   // attempted over TLS; HTTP/1.1 otherwise
  std::chrono::milliseconds expectContinueWait{1000};  // for "Expect: 100-continue"
  std::chrono::milliseconds limit{0};                  // each whole exchange; zero: none
  int maxRedirects = 10;                               // one more fails the exchange
  std::size_t maxBodyBytes = 4 * 1024 * 1024;          // a longer collected body fails the exchange
  Resolver resolver{};                                 // SystemResolver() when empty
  std::optional<Trust> trust{};                        // ProcessTrust() when unset
};

// Exchanges with servers and keeps their connections: an exchange takes an idle connection of
// the client's when one is left (the last one used first) or makes a new one, and gives it back
// when it ends whole. Exchanges may run on many threads at once, each on a connection of its own.
// The client must outlive every exchange.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Closes every idle connection.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any answer with a status is an Answer, whatever the status; a failure to get one (look-up,
  // connection, certificate, time limit, stop request, a body over the limit or ended by its
  // sink, a body cut short, too many redirects) is an error. Only http and https addresses are
  // reached. A 303, and a 301 or 302 after a POST, go on as GET without the body; a redirect to
  // another scheme, host or port carries no header of the request but Accept, Accept-Language,
  // Content-Type and User-Agent.
  Result<Answer> Exchange(const Request& request, std::stop_token stop = {});

  // Connections kept idle right now.
  std::size_t IdleConnections() const;

  struct Lane;  // one connection's handles, kept between exchanges

 private:
  std::unique_ptr<Lane> TakeLane();
  void GiveBack(std::unique_ptr<Lane> lane);

  ClientOptions options_;
  Trust trust_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Lane>> idle_{};  // the most recently used last
};

// The kinds of failure a caller acts on, true anywhere in the error's chain.
bool IsDialFailure(const Error& e);  // the host could not be resolved or connected to
bool IsTimeout(const Error& e);      // the exchange's time limit passed
bool IsStopped(const Error& e);      // a stop request ended it

// --- one GET ---

struct GetOptions {
  // The whole exchange: every look-up, connection, TLS handshake and answer of every hop.
  std::chrono::milliseconds limit{8000};
  // Redirects followed at most; one more fails the fetch.
  int maxRedirects = 10;
  // A longer body fails the fetch instead of filling the memory.
  std::size_t maxBodyBytes = 4 * 1024 * 1024;
};

struct Page {
  long status = 0;    // of the last hop
  std::string url{};  // the address of the last hop
  std::string body{};
};

// One GET on a client of its own, with the process's trust and resolver; answers and fails as
// Client::Exchange does.
Result<Page> Get(const std::string& url, const GetOptions& options = {}, std::stop_token stop = {});

}  // namespace vm::web
