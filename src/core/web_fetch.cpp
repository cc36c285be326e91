/*
 * Carries out HTTP and HTTPS exchanges over libcurl and settles, once per process, which
 * certificates and base addresses they use. Client::Exchange borrows a lane from the idle pool,
 * then resolves, dials and transfers hop by hop under one deadline, following redirects itself.
 * The curl callbacks fill a Hop that lives for one hop, while the lane and its open connections
 * outlive the exchange and go back to the pool. Failures are chains of Error whose texts
 * IsDialFailure, IsTimeout and IsStopped search. InitOutgoing reads the trust and the base
 * addresses ahead of the first request, and later calls get the same cached values.
 */
#include "core/web_fetch.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core/dns.h"
#include "core/log.h"

namespace vm::web {

struct Trust::Store {
  X509_STORE* store = nullptr;
  ~Store() { X509_STORE_free(store); }
};

// A pair of curl handles that serves one exchange at a time. The multi handle owns the connection
// cache, so taking the same lane again is what makes a connection reusable.
struct Client::Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::chrono::steady_clock::time_point idleSince;
  // The sockets opened for the hop in progress and still open: a dial whose TCP connection
  // stands has one with a peer. (curl tells the connect time only once TLS is up as well.)
  std::vector<curl_socket_t> dialing;
  // Cleaning up the multi handle closes its cached connections, which calls OnCloseSocket with
  // this lane. That works because dialing is destroyed only after this body has run.
  ~Lane() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

namespace {

using FetchClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Root texts of the failures a caller acts on (IsDialFailure and the like).
constexpr std::string_view kDialFailed = "dial failed: ";
constexpr std::string_view kTimedOut = "timed out after ";
constexpr std::string_view kStopped = "stopped";

void WebGlobalInit() {
  static std::once_flag once;
  // Clients may be constructed on several threads: call_once lets one run the initialisation and
  // makes the others wait until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

struct WebUrl {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // the scheme's default when the address names none
  // Ports compare as filled in by SplitWebUrl, so an https address without a port and the same one
  // with ":443" are one origin.
  bool SameOrigin(const WebUrl& o) const { return scheme == o.scheme && SameLetters(host, o.host) && port == o.port; }
};

// Splits with curl's own parser, so the host checked here is the one curl will dial. Anything but
// http and https is refused, as is an address without a host.
Result<WebUrl> SplitWebUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return Error("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return Error("parse \"" + url + "\": invalid address");
  auto part = [&u](CURLUPart which, unsigned flags) -> std::string {
    char* p = nullptr;
    if (curl_url_get(u.get(), which, &p, flags) != CURLUE_OK || p == nullptr) return {};
    std::string s(p);
    curl_free(p);
    return s;
  };
  WebUrl out;
  out.scheme = LowerAscii(part(CURLUPART_SCHEME, 0));
  out.host = part(CURLUPART_HOST, 0);
  out.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (out.scheme != "http" && out.scheme != "https") return Error("unsupported protocol scheme \"" + out.scheme + "\"");
  if (out.host.empty() || out.port.empty()) return Error("parse \"" + url + "\": no host");
  return out;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
      return false;
  return true;
}

// A line break would end the header early and start another, and a NUL would cut the C string
// given to curl. The explicit length 3 is needed because the view would otherwise stop before the
// NUL.
bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool HasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (SameLetters(k, name)) return true;
  return false;
}

// What crosses to another origin: nothing that can carry a credential.
Headers HeadersForOtherOrigin(const Headers& headers, bool keepsBody) {
  Headers out;
  for (const auto& h : headers) {
    // This is a list of what may pass, so Authorization, Cookie and any header unknown here are
    // dropped without being named.
    const std::string name = LowerAscii(h.first);
    if (name == "accept" || name == "accept-language" || name == "user-agent" || (keepsBody && name == "content-type"))
      out.push_back(h);
  }
  return out;
}

bool IsRedirect(long status) {
  // Other 3xx codes, such as 304, are handed to the caller as ordinary answers.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Walks from the outermost error down its causes. With whole set, a link must equal the text, so a
// message that merely begins with "stopped" does not count as a stop.
bool ChainHas(const Error& e, std::string_view prefix, bool whole) {
  for (const Error* at = &e; at != nullptr; at = at->Cause())
    if (whole ? at->Message() == prefix : at->HasPrefix(prefix)) return true;
  return false;
}

std::string MsText(milliseconds d) { return std::to_string(d.count()) + " ms"; }

// One hop's transfer, as the callbacks see it.
struct Hop {
  const BodySink* sink = nullptr;
  std::string url;
  long status = 0;
  Headers headers;
  bool redirectBody = false;  // the body of a redirect that is followed: dropped
  bool headSeen = false;      // the first piece of the body came
  std::string body;
  std::size_t maxBody = 0;
  bool tooLong = false;
  bool sinkEnded = false;
  Answer head;
};

// curl calls this once for each header line, the status line and the closing blank line included.
// Returning any count other than len would abort the transfer, so lines of no use are skipped by
// returning len as well.
size_t OnHopHeader(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim answer (100 Continue) or the real one begins.
    hop->headers.clear();
    const auto sp = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the first space is at 8, and the three characters after it give
    // 404.
    hop->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  hop->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

size_t OnHopBody(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * n;
  // The headers are complete when the first piece of body arrives, so the head for the sink is
  // built once, here. An answer without a body never gets this far, and its sink is not called.
  if (!hop->headSeen) {
    hop->headSeen = true;
    hop->redirectBody = IsRedirect(hop->status) && HasHeader(hop->headers, "location");
    hop->head = Answer{hop->status, hop->url, hop->headers, {}};
  }
  // Accepting and dropping the piece keeps a redirect's page away from the sink and from the size
  // limit, and lets the transfer finish so that its connection can be reused.
  if (hop->redirectBody) return len;
  if (hop->sink != nullptr && *hop->sink) {
    if (!(*hop->sink)(hop->head, std::string_view(data, len))) {
      hop->sinkEnded = true;
      return 0;  // curl ends the transfer with a write error
    }
    return len;
  }
  // Checked before appending, so body never grows past maxBody: with a limit of 10 and 8 bytes
  // held, a piece of 3 is refused. curl then reports only a write error, and tooLong tells
  // Exchange the cause.
  if (hop->body.size() + len > hop->maxBody) {
    hop->tooLong = true;
    return 0;
  }
  hop->body.append(data, len);
  return len;
}

CURLcode OnSslContext(CURL*, void* sslctx, void* user) {
  // The trust's own store in place of whatever curl loaded: a file that gave no certificate
  // leaves it empty, and every certificate then fails its check.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), static_cast<X509_STORE*>(user));
  return CURLE_OK;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  // Close-on-exec keeps child programs from inheriting the connection. The socket is recorded
  // before curl connects it, which lets AnyConnected follow the dial.
  const curl_socket_t sock = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (sock != CURL_SOCKET_BAD) static_cast<Client::Lane*>(user)->dialing.push_back(sock);
  return sock;
}

// Called for the lane's connections whenever they close, also after the hop that opened them.
int OnCloseSocket(void* user, curl_socket_t sock) {
  auto& dialing = static_cast<Client::Lane*>(user)->dialing;
  // A closed number left in the list could be given to another descriptor, and AnyConnected would
  // then ask about that one. For a socket of an earlier hop the list has no entry and the erase
  // does nothing.
  dialing.erase(std::remove(dialing.begin(), dialing.end(), sock), dialing.end());
  return ::close(sock);
}

// getpeername fails while a connect is still under way and succeeds once there is a peer, so this
// tells a standing TCP connection without disturbing curl.
bool AnyConnected(const std::vector<curl_socket_t>& sockets) {
  for (const curl_socket_t sock : sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

// For curl options counted in whole seconds: rounds down but never below 1, so 500 ms gives 1 and
// 90000 ms gives 90.
long Seconds(milliseconds d) { return std::max<long>(1, static_cast<long>(d.count() / 1000)); }

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

std::mutex& BaseUrlMu() {
  static std::mutex mu;
  return mu;
}
// Keyed by the variable's name. Access needs BaseUrlMu.
std::map<std::string, std::string>& BaseUrlsRead() {
  static std::map<std::string, std::string> read;
  return read;
}

}  // namespace

// --- trust ---

Trust Trust::System() { return Trust(); }

// Does not fail outright: a file that cannot be read or holds no certificate is noted in problem_,
// and the store stays empty. Connections then fail their check instead of falling back to the
// system's certificates.
Trust Trust::FromFile(const std::string& path) {
  Trust t;
  t.caFile_ = path;
  auto store = std::make_shared<Store>();
  store->store = X509_STORE_new();
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (!in) {
    t.problem_ = "cannot read " + path + ": " + ErrnoText(errno);
  } else {
    text << in.rdbuf();
    const std::string pem = text.str();
    // The BIO reads straight from pem without copying it, so pem has to outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::string kept;
    while (bio != nullptr) {
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      // Reached at the end of the text or at a block that cannot be read. Certificates taken
      // before it are kept.
      if (cert == nullptr) break;
      if (store->store != nullptr && X509_STORE_add_cert(store->store, cert) == 1) {
        ++t.certificates_;
        // Each accepted certificate is written out again, so pem_ holds exactly those in the store
        // and nothing else from the file.
        BIO* out = BIO_new(BIO_s_mem());
        if (out != nullptr && PEM_write_bio_X509(out, cert) == 1) {
          char* data = nullptr;
          const long len = BIO_get_mem_data(out, &data);
          if (data != nullptr && len > 0) kept.append(data, static_cast<size_t>(len));
        }
        BIO_free(out);
      }
      // The store took a reference of its own, so this one is released whether or not the
      // certificate was added.
      X509_free(cert);
    }
    BIO_free(bio);
    if (t.certificates_ == 0) t.problem_ = path + " holds no PEM certificate";
    t.pem_ = std::move(kept);
  }
  t.store_ = std::move(store);
  return t;
}

const Trust& ProcessTrust() {
  // Read once, on first use, and kept until the process ends; later changes of the variable have
  // no effect. An empty value counts as unset.
  static const Trust trust = [] {
    const char* env = std::getenv(kCaFileEnv);
    return env == nullptr || *env == '\0' ? Trust::System() : Trust::FromFile(env);
  }();
  return trust;
}

// --- base addresses ---

Result<std::string> ParseBaseUrl(std::string_view value) {
  std::string v(value);
  // Lower case serves only the scheme test; the address is returned with the letters it came with.
  const std::string lower = LowerAscii(v);
  size_t hostAt = 0;
  if (lower.rfind("https://", 0) == 0) {
    hostAt = 8;
  } else if (lower.rfind("http://", 0) == 0) {
    hostAt = 7;
  } else {
    return Error("the address must begin with https:// or http://");
  }
  while (v.size() > hostAt && v.back() == '/') v.pop_back();
  if (v.size() == hostAt || v[hostAt] == '/') return Error("the address names no host");
  for (unsigned char c : v)
    if (c <= ' ' || c == 0x7f || c == '?' || c == '#')
      return Error("the address must not hold a query, a fragment or white space");
  const std::string authority = v.substr(hostAt, v.find('/', hostAt) - hostAt);
  if (authority.find('@') != std::string::npos) return Error("the address must not hold credentials");
  auto parts = SplitWebUrl(v);
  if (!parts) return Error("the address is not valid: " + parts.error().Message());
  return v;
}

std::string ReadBaseUrl(const BaseUrlSetting& setting) {
  const char* env = std::getenv(setting.env);
  if (env == nullptr || *env == '\0') return setting.fallback;
  auto parsed = ParseBaseUrl(env);
  if (!parsed) {
    const std::string value = env;
    // A refused address may hold a password: it is not written out then.
    log::Warn(std::string("Ignoring invalid ") + setting.env,
              {{"value", value.find('@') == std::string::npos ? value : std::string("(holds credentials)")},
               {"error", parsed.error()},
               {"default", setting.fallback}});
    return setting.fallback;
  }
  return *parsed;
}

std::string BaseUrl(const BaseUrlSetting& setting) {
  {
    std::lock_guard lock(BaseUrlMu());
    auto it = BaseUrlsRead().find(setting.env);
    if (it != BaseUrlsRead().end()) return it->second;
  }
  std::string value = ReadBaseUrl(setting);  // logs; no lock held
  std::lock_guard lock(BaseUrlMu());
  // Two threads may both have read the setting. emplace keeps the entry that is already there, so
  // both return the same value.
  return BaseUrlsRead().emplace(setting.env, std::move(value)).first->second;
}

void InitOutgoing() {
  const Trust& trust = ProcessTrust();
  if (!trust.SystemStore()) {
    if (!trust.Problem().empty()) {
      log::Error(
          "🔒 [Outgoing] The CA file of VM_CA_FILE gives no certificate: outgoing TLS connections will fail "
          "their certificate check",
          {{"path", trust.CaFile()}, {"error", trust.Problem()}});
    } else {
      log::Info("🔒 [Outgoing] Outgoing TLS connections trust the CA file of VM_CA_FILE alone",
                {{"path", trust.CaFile()}, {"certificates", static_cast<int64_t>(trust.Certificates())}});
    }
  }
  // Called for its effects: invalid settings are logged now, and the values are fixed for the rest
  // of the process.
  for (const auto& setting : kBaseUrlSettings) BaseUrl(setting);
}

// --- the exchange ---

std::string Answer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (SameLetters(k, name)) return v;
  return {};
}

Resolver SystemResolver() {
  return [](const std::string& host, milliseconds limit) {
    return dns::Resolve(host, static_cast<int>(std::clamp<int64_t>(limit.count(), 1, 60000)));
  };
}

// These three recognise failures by text alone, so Exchange must build its errors from the same
// constants, each at the start of its own link in the chain.
bool IsDialFailure(const Error& e) { return ChainHas(e, kDialFailed, false); }
bool IsTimeout(const Error& e) { return ChainHas(e, kTimedOut, false); }
bool IsStopped(const Error& e) { return ChainHas(e, kStopped, true); }

Client::Client(ClientOptions options)
    : options_(std::move(options)), trust_(options_.trust ? *options_.trust : ProcessTrust()) {
  WebGlobalInit();
  if (!options_.resolver) options_.resolver = SystemResolver();
}

Client::~Client() = default;

std::size_t Client::IdleConnections() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::unique_ptr<Client::Lane> Client::TakeLane() {
  std::vector<std::unique_ptr<Lane>> stale;  // closed outside the lock
  std::unique_ptr<Lane> lane;
  {
    std::lock_guard lock(mu_);
    const auto now = FetchClock::now();
    // GiveBack appends at the back, so the front has been idle longest and the loop can end at the
    // first lane still fresh.
    while (!idle_.empty() && now - idle_.front()->idleSince >= options_.idleLimit) {
      stale.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    if (!idle_.empty()) {
      // The most recently used lane is taken, as its connection is the likeliest to be still open.
      lane = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (lane) return lane;
  lane = std::make_unique<Lane>();
  lane->multi = curl_multi_init();
  lane->easy = curl_easy_init();
  // A lane with only one of its handles is cleaned up by its destructor.
  if (lane->multi == nullptr || lane->easy == nullptr) return nullptr;
  // A lane serves one exchange at a time; a redirect to another host may leave a second one.
  curl_multi_setopt(lane->multi, CURLMOPT_MAXCONNECTS, 2L);
  return lane;
}

void Client::GiveBack(std::unique_ptr<Lane> lane) {
  if (!lane) return;
  std::vector<std::unique_ptr<Lane>> extra;
  {
    std::lock_guard lock(mu_);
    // Stamped under the lock, which keeps idle_ sorted by time as TakeLane expects.
    lane->idleSince = FetchClock::now();
    idle_.push_back(std::move(lane));
    // With maxIdleConnections at 0 the lane just added is moved out again at once. extra is
    // destroyed after the inner block, so connections are closed without holding the lock.
    while (idle_.size() > options_.maxIdleConnections) {
      extra.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
  }
}

// Runs one request through all its redirects. An answer of any status is a success here, 404
// included; errors mean that no complete answer came. One limit covers every hop, and a limit of
// zero or less means none.
Result<Answer> Client::Exchange(const Request& request, std::stop_token stop) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  const std::string context = method + " \"" + request.url + "\": ";
  if (!IsToken(method)) return Error(context + "invalid method");
  for (const auto& [k, v] : request.headers)
    if (!IsToken(k) || !IsFieldValue(v)) return Error(context + "invalid header \"" + k + "\"");

  const milliseconds limit = request.limit.value_or(options_.limit);
  const bool bounded = limit.count() > 0;
  const auto deadline = bounded ? FetchClock::now() + limit : FetchClock::time_point::max();
  const auto left = [&] {
    if (!bounded) return milliseconds::max();
    // Rounds down, so less than a whole millisecond left counts as expired.
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - FetchClock::now()));
  };
  const auto timedOut = [&] { return Error::Wrap(context, Error(std::string(kTimedOut) + MsText(limit))); };

  auto first = SplitWebUrl(request.url);
  if (!first) return Error::Wrap(context, first.error());
  const bool httpsOnly = first->scheme == "https";

  std::unique_ptr<Lane> lane = TakeLane();
  if (!lane) return Error(context + "cannot start a transfer");
  // The lane goes back to the pool on every way out; a transfer that ended midway has already
  // closed its connection.
  struct GiveBackLane {
    Client& client;
    std::unique_ptr<Lane>& lane;
    // giveBack is declared after lane and so is destroyed first, while lane still owns the
    // handles.
    ~GiveBackLane() { client.GiveBack(std::move(lane)); }
  } giveBack{*this, lane};

  std::string current = request.url;
  std::string hopMethod = method;
  bool sendBody = true;
  Headers headers = request.headers;
  WebUrl at = *first;
  for (int hop = 0;; ++hop) {
    const std::string hopContext = method + " \"" + current + "\": ";
    // hop counts the redirects followed: with a maximum of 5, hops 0 to 5 are sent and the sixth
    // redirect ends in this error.
    if (hop > options_.maxRedirects)
      return Error(context + "stopped after " + std::to_string(options_.maxRedirects) + " redirects");
    if (stop.stop_requested()) return Error::Wrap(hopContext, Error(std::string(kStopped)));
    if (hop > 0) {
      auto parts = SplitWebUrl(current);
      if (!parts) return Error::Wrap(hopContext, parts.error());
      at = *parts;
    }
    // A certificate-checked start is not carried on over plain HTTP.
    if (httpsOnly && at.scheme != "https") return Error(context + "refused a redirect from https to " + current);

    std::string address;
    // The caller's address holds for the first host only, also when a redirect leads back to it.
    // Other hosts go through the resolver.
    if (!request.connectAddress.empty() && SameLetters(at.host, first->host)) {
      address = request.connectAddress;
    } else {
      if (left() == milliseconds(0)) return timedOut();
      auto resolved = options_.resolver(at.host, std::min(left(), milliseconds(5000)));
      if (!resolved) return Error::Wrap(hopContext, Error::Wrap(std::string(kDialFailed), resolved.error()));
      address = *resolved;
    }
    // Asked again because resolving may have used up the time.
    if (left() == milliseconds(0)) return timedOut();

    CURL* h = lane->easy;
    // Clears the options of the hop before, whose header lists, error buffer and Hop are gone by
    // now. Open connections belong to the multi handle and stay.
    curl_easy_reset(h);
    Slist resolve;
    // The entry "host:port:address" makes curl dial the resolved address while the URL keeps the
    // name, so the certificate is still checked against the host. An IPv6 address needs brackets
    // there. A host that is itself the address needs no entry.
    if (address != at.host) {
      const bool v6 = address.find(':') != std::string::npos;
      if (!Append(resolve, at.host + ":" + at.port + ":" + (v6 ? "[" + address + "]" : address)))
        return Error(hopContext + "out of memory");
    }
    Slist lines;
    for (const auto& [k, v] : headers)
      if (!Append(lines, v.empty() ? k + ";" : k + ": " + v)) return Error(hopContext + "out of memory");
    // Only what the caller set goes out: none of curl's own defaults.
    const bool withBody = hopMethod != "HEAD" && sendBody &&
                          (!request.body.empty() || hopMethod == "POST" || hopMethod == "PUT" || hopMethod == "PATCH");
    // To curl a name with a bare colon means leaving the header out, which is why an empty value
    // from the caller is written with a semicolon above.
    if (!HasHeader(headers, "accept")) Append(lines, "Accept:");
    if (withBody && !HasHeader(headers, "content-type")) Append(lines, "Content-Type:");

    Hop t;
    t.sink = &request.onBody;
    t.url = current;
    t.maxBody = options_.maxBodyBytes;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    if (hopMethod == "HEAD") {
      // Keeps curl from waiting for a body, which the answer to a HEAD may announce but does not
      // carry.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (withBody) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // curl keeps only the pointer, so request.body must stay unchanged during the transfer. The
      // size set before it lets the body hold NUL bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      if (hopMethod != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hopMethod.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      if (hopMethod != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hopMethod.c_str());
    }
    if (lines) curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines.get());
    if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, at.scheme.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, each hop resolved like the first
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trust_.SystemStore()) {
      // Without curl's default file and directory the store set by OnSslContext is the only source
      // of trusted certificates.
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust_.ParsedStore()->store);
    }
    // The empty text also switches off proxies named in the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // a proxy would resolve names itself
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The connect and handshake limits are kept below, each by itself; this only backs them up.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>((options_.connectLimit + options_.tlsHandshakeLimit).count() + 1000));
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, options_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(options_.expectContinueWait.count()));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, Seconds(options_.idleLimit));
    if (options_.keepAliveInterval.count() > 0) {
      curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, Seconds(options_.keepAliveInterval));
      curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, Seconds(options_.keepAliveInterval));
    }
    // A connection kept from an earlier hop would otherwise count as this hop's dial and start the
    // handshake limit too soon.
    lane->dialing.clear();
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, lane.get());
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    // Connections keep this pointer for as long as they are open. It stays valid because moving
    // the unique_ptr through the pool does not move the Lane.
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, lane.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHopHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnHopBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    if (curl_multi_add_handle(lane->multi, h) != CURLM_OK) return Error(hopContext + "cannot start a transfer");
    CURLcode rc = CURLE_OK;
    bool done = false, stopped = false, expired = false;
    std::optional<Error> phase;  // a connect or handshake limit passed
    const auto hopStart = FetchClock::now();
    std::optional<FetchClock::time_point> tcpAt;  // when the hop's TCP connection stood
    {
      // A stop request wakes the transfer's wait at once, whatever it waits for.
      std::stop_callback wake(stop, [multi = lane->multi] { curl_multi_wakeup(multi); });
      // Each round lets curl work, collects its result, then checks the stop request and the
      // limits, and sleeps until the nearest of them. A finished transfer is seen first, so it
      // wins over a stop or deadline that falls in the same round.
      while (true) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(lane->multi, &running);
        if (mc != CURLM_OK) {
          phase = Error(curl_multi_strerror(mc));
          break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(lane->multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
            rc = msg->data.result;
            done = true;
          }
        }
        if (done) break;
        if (stop.stop_requested()) {
          stopped = true;
          break;
        }
        const auto now = FetchClock::now();
        milliseconds wait(1000);
        curl_off_t ready = 0;
        curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &ready);
        // curl leaves this time at 0 until the connection is ready to carry the request.
        if (ready == 0) {
          // Still dialling: the TCP connection, then the TLS handshake, each within its limit.
          if (!tcpAt && AnyConnected(lane->dialing)) tcpAt = now;
          if (!tcpAt) {
            const auto since = std::chrono::duration_cast<milliseconds>(now - hopStart);
            if (since >= options_.connectLimit) {
              phase = Error::Wrap(hopContext, Error(std::string(kDialFailed) + "no connection to " + at.host + ":" +
                                                    at.port + " within " + MsText(options_.connectLimit)));
              break;
            }
            // The sleep ends no later than the limit: with 5000 ms allowed and 4200 ms gone it is
            // at most 800 ms.
            wait = std::min(wait, options_.connectLimit - since);
          } else if (at.scheme == "https") {
            // Counted from the moment the loop noticed the TCP connection, so a slow dial takes
            // nothing from the handshake's time.
            const auto inTls = std::chrono::duration_cast<milliseconds>(now - *tcpAt);
            if (inTls >= options_.tlsHandshakeLimit) {
              phase =
                  Error::Wrap(hopContext, Error("TLS handshake timeout after " + MsText(options_.tlsHandshakeLimit)));
              break;
            }
            wait = std::min(wait, options_.tlsHandshakeLimit - inTls);
          }
        }
        if (bounded) {
          if (now >= deadline) {
            expired = true;
            break;
          }
          // Rounded up, so the wait does not end just short of the deadline and spin.
          wait = std::min(wait, std::chrono::ceil<milliseconds>(deadline - now));
        }
        curl_multi_poll(lane->multi, nullptr, 0, static_cast<int>(std::max<int64_t>(1, wait.count())), nullptr);
      }
    }
    // Asked before the handle is removed, since that may close the socket and take it off the
    // list.
    const bool everConnected = tcpAt.has_value() || AnyConnected(lane->dialing);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // curl gives the target as an absolute address even when the header was relative. The text
    // belongs to the handle, so it is copied before the next reset.
    std::string location;
    if (char* loc = nullptr; curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc != nullptr)
      location = loc;
    // An unfinished transfer leaves with its connection closed; a finished one leaves it for reuse.
    curl_multi_remove_handle(lane->multi, h);

    // In these three cases no result was collected and rc is still CURLE_OK, so they must be
    // handled before rc is trusted.
    if (stopped) return Error::Wrap(hopContext, Error(std::string(kStopped)));
    if (expired) return timedOut();
    if (phase) return *phase;
    if (rc != CURLE_OK) {
      // curl knows only that a callback refused data; the flags give the real reason and so come
      // before its own text.
      if (t.tooLong) return Error(hopContext + "body longer than " + std::to_string(options_.maxBodyBytes) + " bytes");
      if (t.sinkEnded) return Error(hopContext + "ended by the body's receiver");
      const std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      // A timeout without any TCP connection is reported as a failed dial too, so callers can tell
      // it from a server that connected and then stayed silent.
      if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
          (rc == CURLE_OPERATION_TIMEDOUT && !everConnected))
        return Error::Wrap(hopContext, Error(std::string(kDialFailed) + why));
      if (rc == CURLE_OPERATION_TIMEDOUT && bounded) return timedOut();
      return Error::Wrap(hopContext, Error(why));
    }
    if (IsRedirect(status) && !location.empty()) {
      auto next = SplitWebUrl(location);
      if (next) {
        // After 303 everything but HEAD becomes a GET without a body; after 301 or 302 only POST
        // does. A PUT answered with 302, and any method after 307 or 308, is repeated with its
        // body.
        if (status == 303 ? hopMethod != "HEAD" : ((status == 301 || status == 302) && hopMethod == "POST")) {
          hopMethod = "GET";
          sendBody = false;
        }
        // Compared with the hop just finished. Dropped headers do not come back if a later
        // redirect returns to the first origin.
        if (!next->SameOrigin(at)) headers = HeadersForOtherOrigin(headers, sendBody);
      }
      // A target that could not be split is carried on as well; the next round splits it again and
      // returns the error.
      current = location;
      continue;
    }
    // The address is that of the last hop. The body is empty when a sink received it.
    return Answer{status, current, std::move(t.headers), std::move(t.body)};
  }
}

Result<Page> Get(const std::string& url, const GetOptions& options, std::stop_token stop) {
  // A client for this one call: with no idle connections allowed, its lane is closed as soon as
  // the exchange ends.
  Client client(ClientOptions{.maxIdleConnections = 0,
                              .limit = options.limit,
                              .maxRedirects = options.maxRedirects,
                              .maxBodyBytes = options.maxBodyBytes});
  auto answer = client.Exchange(Request{.url = url}, stop);
  if (!answer) return answer.error();
  return Page{answer->status, std::move(answer->url), std::move(answer->body)};
}

}  // namespace vm::web
