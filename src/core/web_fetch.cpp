#include "core/web_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/dns.h"

namespace vm::web {
namespace {

using Clock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // the scheme's default when the address names none
};

Result<UrlParts> Split(const std::string& url) {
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
  UrlParts out;
  out.scheme = part(CURLUPART_SCHEME, 0);
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  out.host = part(CURLUPART_HOST, 0);
  out.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (out.scheme != "http" && out.scheme != "https") return Error("unsupported protocol scheme \"" + out.scheme + "\"");
  if (out.host.empty() || out.port.empty()) return Error("parse \"" + url + "\": no host");
  return out;
}

struct Transfer {
  std::string body;
  std::size_t maxBody = 0;
  bool tooLong = false;
  std::stop_token stop;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > t->maxBody) {
    t->tooLong = true;
    return 0;  // curl ends the transfer with a write error
  }
  t->body.append(data, len);
  return len;
}

// Called by curl at least about once a second: a stop request ends the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

long RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<long>(left) : 0;
}

}  // namespace

Result<Page> Get(const std::string& url, const GetOptions& options, std::stop_token stop) {
  GlobalInit();
  const auto deadline = Clock::now() + options.limit;
  const auto timedOut = [&url, &options] {
    return Error("GET \"" + url + "\": timed out after " + std::to_string(options.limit.count()) + " ms");
  };
  std::string current = url;
  bool httpsOnly = false;
  for (int hop = 0;; ++hop) {
    if (hop > options.maxRedirects)
      return Error("GET \"" + url + "\": stopped after " + std::to_string(options.maxRedirects) + " redirects");
    if (stop.stop_requested()) return Error("GET \"" + url + "\": stopped");
    auto parts = Split(current);
    if (!parts) return Error::Wrap("GET \"" + current + "\": ", parts.error());
    if (hop == 0) httpsOnly = parts->scheme == "https";
    // A certificate-checked start is not carried on over plain HTTP.
    if (httpsOnly && parts->scheme != "https")
      return Error("GET \"" + url + "\": refused a redirect from https to " + current);

    long left = RemainingMs(deadline);
    if (left == 0) return timedOut();
    auto address = dns::Resolve(parts->host, static_cast<int>(std::min<long>(left, 5000)));
    if (!address) return Error::Wrap("GET \"" + current + "\": ", address.error());
    left = RemainingMs(deadline);
    if (left == 0) return timedOut();

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
    if (!c) return Error("GET \"" + current + "\": cannot start a transfer");
    curl_slist* resolve = nullptr;
    if (*address != parts->host) {
      const bool v6 = address->find(':') != std::string::npos;
      const std::string entry = parts->host + ":" + parts->port + ":" + (v6 ? "[" + *address + "]" : *address);
      resolve = curl_slist_append(nullptr, entry.c_str());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolveList(resolve, curl_slist_free_all);

    Transfer t;
    t.maxBody = options.maxBodyBytes;
    t.stop = stop;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = c.get();
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, parts->scheme.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, each hop resolved like the first
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // a proxy would resolve names itself
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      if (t.tooLong)
        return Error("GET \"" + current + "\": body longer than " + std::to_string(options.maxBodyBytes) + " bytes");
      if (rc == CURLE_ABORTED_BY_CALLBACK) return Error("GET \"" + current + "\": stopped");
      if (rc == CURLE_OPERATION_TIMEDOUT) return timedOut();
      return Error("GET \"" + current + "\": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (IsRedirect(status) && location != nullptr && *location != '\0') {
      current = location;
      continue;
    }
    return Page{status, current, std::move(t.body)};
  }
}

}  // namespace vm::web
