#pragma once
// One outgoing HTTP(S) GET to a server outside the installation, the way every such fetch of the
// process must go: certificates checked, names resolved by the process's own resolver
// (dns::Resolve, handed to curl), never through a proxy from the environment, one time limit for
// the whole exchange, redirects followed hop by hop so that every host on the way is resolved the
// same way.
//
//   auto page = web::Get("https://example.org/changelog.json", {.limit = 8s}, stop);
//   if (!page) log::Warn("fetch failed", {{"error", page.error()}});
//   else if (page->status == 200) Use(page->body);
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "core/error.h"

namespace vm::web {

struct GetOptions {
  // The whole exchange: every look-up, connection, TLS handshake and answer of every hop.
  std::chrono::milliseconds limit{8000};
  // Redirects followed at most; one more fails the fetch.
  int maxRedirects = 10;
  // A longer body fails the fetch instead of filling the memory.
  std::size_t maxBodyBytes = 4 * 1024 * 1024;
};

struct Page {
  long status = 0;  // of the last hop
  std::string url;  // the address of the last hop
  std::string body;
};

// Any answer with a status is a Page, whatever the status; a failure to get one (look-up,
// connection, certificate, time limit, a stop request, a body over the limit, too many
// redirects) is an error. Only http and https addresses are fetched; a redirect never leaves
// https for http.
Result<Page> Get(const std::string& url, const GetOptions& options = {}, std::stop_token stop = {});

}  // namespace vm::web
