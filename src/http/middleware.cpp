/*
 * Wraps a handler in the two outer layers: one turns escaping exceptions into a 500, the other
 * sorts requests by their Origin header. The origin tests are plain text comparisons without name
 * lookup, and anything they cannot read counts as foreign. Each layer owns the handler it wraps
 * and keeps no state between requests.
 */
#include "http/middleware.h"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "core/log.h"

namespace vm::http {
namespace {

std::string CurrentExceptionType() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  // The runtime gives no type when no C++ exception is being handled.
  if (!t) return "unknown";
  int status = 0;
  // The demangled name is allocated with malloc, hence the release through free.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t->name());
}

bool AllDigits(std::string_view s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsLoopbackIPv4(std::string_view host) {
  int parts = 0;
  bool first127 = false;
  while (true) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (!AllDigits(part, 3) || std::atoi(std::string(part).c_str()) > 255) return false;
    if (parts == 0) first127 = part == "127";
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first127;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool IsStateChanging(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

constexpr const char* kAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
constexpr const char* kAllowHeaders = "Origin,Content-Type,Accept,Authorization";
constexpr const char* kExposeHeaders = "Content-Length";
constexpr const char* kMaxAge = "43200";  // 12 hours

}  // namespace

void ReportRecovered(const Request& req, std::string_view stage) {
  std::string what;
  try {
    // Rethrows the current exception just to read its message; with none active this would end the
    // program. After the inner catch the outer exception is current again, so its type can still
    // be read below.
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "(no message)";
  }
  log::Stderr("[Recovery] failure in " + std::string(stage) + " of " + req.method + " " + req.target + ": " +
              CurrentExceptionType() + ": " + what);
}

Handler WithRecovery(Handler next) {
  return [next = std::move(next)](Request& req) -> Response {
    try {
      return next(req);
    } catch (...) {
      ReportRecovered(req, "handler");
    }
    return Response::Empty(500);
  };
}

bool IsLoopbackOrigin(std::string_view origin) {
  std::string_view rest;
  if (origin.substr(0, 7) == "http://") {
    rest = origin.substr(7);
  } else if (origin.substr(0, 8) == "https://") {
    rest = origin.substr(8);
  } else {
    return false;
  }
  std::string_view host = rest;
  std::string_view port;
  // An IPv6 host contains colons itself, so it is cut at the bracket before the search for a port
  // colon: "[::1]:5173" gives "[::1]" and "5173".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (!AllDigits(port, 5)) return false;
    }
    return host == "[::1]";
  }
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!AllDigits(port, 5)) return false;
  }
  return EqualsNoCase(host, "localhost") || IsLoopbackIPv4(host);
}

bool IsSameOrigin(std::string_view origin, std::string_view host) {
  if (host.empty()) return false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() == scheme.size() + host.size() && origin.substr(0, scheme.size()) == scheme &&
        origin.substr(scheme.size()) == host)
      return true;
  }
  return false;
}

// WithCrossOrigin makes the two tests separately, because only loopback origins get the extra
// headers.
bool OriginAllowed(std::string_view origin, std::string_view host) {
  return IsSameOrigin(origin, host) || IsLoopbackOrigin(origin);
}

Handler WithCrossOrigin(Handler next) {
  return [next = std::move(next)](Request& req) -> Response {
    const std::string origin = req.Header("Origin");
    if (origin.empty() || IsSameOrigin(origin, req.Header("Host"))) return next(req);

    // An OPTIONS request without the request-method header is no preflight and goes on to the
    // handler.
    const bool preflight = req.method == "OPTIONS" && !req.Header("Access-Control-Request-Method").empty();
    if (!IsLoopbackOrigin(origin)) {
      // Refused before the handler runs, since withholding the headers would hide the answer but
      // not undo the change.
      if (preflight || IsStateChanging(req.method)) return Response::Json(403, ErrorOnly("Origin not allowed"));
      return next(req);
    }

    if (preflight) {
      Response res = Response::Empty(204);
      // The origin is echoed because browsers do not accept "*" together with credentials.
      res.SetHeader("Access-Control-Allow-Origin", origin);
      res.SetHeader("Access-Control-Allow-Credentials", "true");
      res.SetHeader("Access-Control-Allow-Methods", kAllowMethods);
      res.SetHeader("Access-Control-Allow-Headers", kAllowHeaders);
      res.SetHeader("Access-Control-Max-Age", kMaxAge);
      res.SetHeader("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
      return res;
    }

    Response res = next(req);
    res.SetHeader("Access-Control-Allow-Origin", origin);
    res.SetHeader("Access-Control-Allow-Credentials", "true");
    res.SetHeader("Access-Control-Expose-Headers", kExposeHeaders);
    std::string vary = res.GetHeader("Vary");
    // Appended so that what the handler set, such as "Accept-Encoding", stays: the result is
    // "Accept-Encoding, Origin". Caches then keep answers for different origins apart.
    res.SetHeader("Vary", vary.empty() ? "Origin" : vary + ", Origin");
    return res;
  };
}

}  // namespace vm::http
