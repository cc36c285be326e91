/*
 * Looks up headers and query parameters in a request a handler receives, and builds the answer it
 * returns. Header names are compared through one lower-casing helper, while query text stays raw
 * until asked for and is decoded on every lookup. The reply helpers wrap a value in an envelope
 * and pass it to Response::Json, the one place that encodes it and sets its content type.
 */
#include "core/http_message.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace vm::http {
namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string UrlDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Needs two characters after the percent sign. A cut-off or non-hex escape is kept as it
    // stands: "%41" gives "A", while "%4" and "%zz" come out unchanged.
    if (c == '%' && i + 2 < s.size()) {
      int h = HexVal(s[i + 1]);
      int l = HexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    if (c == '+' && plusAsSpace) {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}

std::string Request::Header(std::string_view name) const {
  // Only the asked name is lowered, so this relies on the map's keys being stored in lower case.
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::optional<std::string> Request::Query(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    // Splitting comes before decoding, so an escaped "&" or "=" stays inside its key or value:
    // "a=1%262&b" gives "1&2" for "a" and an empty string for "b".
    std::string k = UrlDecode(part.substr(0, eq), true);
    if (k != key) continue;
    return eq == std::string_view::npos ? std::string() : UrlDecode(part.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::string Request::QueryOr(std::string_view key, std::string fallback) const {
  auto v = Query(key);
  // A parameter that is present but empty gives "", not the fallback.
  return v ? *v : fallback;
}

FileBody::~FileBody() {
  if (!temporary) return;
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which matters in a
  // destructor.
  std::filesystem::remove(path, ec);  // nothing to tell anyone: the answer is over
}

void Response::SetHeader(const std::string& name, const std::string& value) {
  std::string ln = Lower(name);
  for (auto& [k, v] : headers) {
    if (Lower(k) == ln) {
      // The entry keeps its place and the spelling it was first given; only the value changes.
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string Response::GetHeader(std::string_view name) const {
  std::string ln = Lower(name);
  for (const auto& [k, v] : headers)
    if (Lower(k) == ln) return v;
  return {};
}

Response Response::Json(int status, const json::Value& value) {
  Response r;
  r.status = status;
  try {
    r.body = json::Dump(value);
  } catch (const json::EncodeError& e) {
    // A value that JSON cannot carry is a programming fault of the handler; the client gets a 500
    // rather than a broken body.
    r.status = 500;
    r.body = json::Dump(json::Map({{"error", std::string(e.what())}}));
  }
  r.SetHeader("Content-Type", "application/json; charset=utf-8");
  return r;
}

Response Response::Text(int status, std::string text, std::string contentType) {
  Response r;
  r.status = status;
  r.body = std::move(text);
  r.SetHeader("Content-Type", contentType);
  return r;
}

Response Response::Empty(int status) {
  Response r;
  r.status = status;
  return r;
}

json::Value Ok(json::Value data) { return json::Map({{"success", true}, {"data", std::move(data)}}); }
json::Value OkMessage(const std::string& message) { return json::Map({{"success", true}, {"message", message}}); }
json::Value Fail(const std::string& error) { return json::Map({{"success", false}, {"error", error}}); }
json::Value FailDetails(const std::string& error, const std::string& details) {
  return json::Map({{"success", false}, {"error", error}, {"details", details}});
}
json::Value ErrorOnly(const std::string& error) { return json::Map({{"error", error}}); }
Response FailReply(int status, const std::string& error) { return Response::Json(status, Fail(error)); }
Response ErrorReply(int status, const std::string& error) { return Response::Json(status, ErrorOnly(error)); }
Response MessageReply(const std::string& message) { return Response::Json(200, OkMessage(message)); }
Response DataReply(const Result<json::Value>& data) {
  if (!data) return FailReply(500, data.error().Message());
  // Json may still turn this 200 into a 500 when the data cannot be encoded.
  return Response::Json(200, Ok(*data));
}

// Lists and bare numbers parse too, so a result is not proof of an object.
std::optional<json::Value> BindJson(const Request& req, std::string* error) { return json::TryParse(req.body, error); }

}  // namespace vm::http
