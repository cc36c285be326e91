#include "http/static_files.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace vm::http {
namespace {

const std::unordered_map<std::string, std::string>& ContentTypes() {
  static const std::unordered_map<std::string, std::string> table = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"ogv", "video/ogg"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
  };
  return table;
}

enum class RangeKind { None, Satisfiable, Unsatisfiable };
struct Range {
  RangeKind kind = RangeKind::None;
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads a Range header for content of `size` bytes. Anything this server does not honour (other
// units, several ranges, malformed text) is ignored, which the protocol allows.
Range ParseRange(std::string_view header, uint64_t size) {
  Range r;
  header = Trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return r;
  std::string_view rangeSpec = Trim(header.substr(kUnit.size()));
  if (rangeSpec.find(',') != std::string_view::npos) return r;
  auto dash = rangeSpec.find('-');
  if (dash == std::string_view::npos) return r;
  std::string_view a = Trim(rangeSpec.substr(0, dash));
  std::string_view b = Trim(rangeSpec.substr(dash + 1));
  if (a.empty()) {
    auto n = ParseDigits(b);
    if (!n) return r;
    if (*n == 0 || size == 0) return {RangeKind::Unsatisfiable};
    uint64_t len = std::min<uint64_t>(*n, size);
    return {RangeKind::Satisfiable, size - len, size - 1};
  }
  auto first = ParseDigits(a);
  if (!first) return r;
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = ParseDigits(b);
    if (!l || *l < *first) return r;
    last = std::min(last, *l);
  }
  if (*first >= size) return {RangeKind::Unsatisfiable};
  return {RangeKind::Satisfiable, *first, last};
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string ContentTypeFor(std::string_view fileName) {
  auto slash = fileName.rfind('/');
  std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(base.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto& table = ContentTypes();
    if (auto it = table.find(ext); it != table.end()) return it->second;
  }
  return "application/octet-stream";
}

Response ServeBytes(const Request& req, std::string data, const std::string& contentType) {
  const uint64_t size = data.size();
  Range range;
  if (std::string h = req.Header("Range"); !h.empty() && req.Header("If-Range").empty()) range = ParseRange(h, size);

  Response res;
  res.SetHeader("Accept-Ranges", "bytes");
  switch (range.kind) {
    case RangeKind::None:
      res.status = 200;
      res.SetHeader("Content-Type", contentType);
      res.body = std::move(data);
      break;
    case RangeKind::Unsatisfiable:
      res.status = 416;
      res.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      break;
    case RangeKind::Satisfiable:
      res.status = 206;
      res.SetHeader("Content-Type", contentType);
      res.SetHeader("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                         std::to_string(size));
      res.body = data.substr(range.first, range.last - range.first + 1);
      break;
  }
  return res;
}

Handler MakeFallback(std::shared_ptr<const FileTree> bundle, std::shared_ptr<const std::string> indexHtml) {
  return [bundle = std::move(bundle), indexHtml = std::move(indexHtml)](Request& req) -> Response {
    const std::string& path = req.path;
    for (std::string_view reserved : {"/api", "/ws", "/health"}) {
      if (path.compare(0, reserved.size(), reserved) == 0) return Response::Json(404, ErrorOnly("Route not found"));
    }

    std::string_view rel = path;
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (!rel.empty()) {
      // Only a path already in clean form names a file: no "..", "." or empty segments.
      auto clean = CleanRelativePath(rel);
      if (clean && *clean == rel && bundle->IsFile(*clean)) {
        if (*clean == "index.html" || EndsWith(*clean, "/index.html")) {
          // A folder's page is addressed by the folder itself.
          std::string location = path.substr(0, path.size() - std::string_view("index.html").size());
          if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
          Response res = Response::Empty(301);
          res.SetHeader("Location", location);
          return res;
        }
        if (auto data = bundle->Read(*clean)) return ServeBytes(req, std::move(*data), ContentTypeFor(*clean));
      }
    }

    Response res = Response::Text(200, *indexHtml, "text/html; charset=utf-8");
    res.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
    return res;
  };
}

}  // namespace vm::http
