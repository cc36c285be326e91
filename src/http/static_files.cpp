/*
 * Answers requests that no route matched, trying three outcomes in order: a 404 for reserved
 * prefixes, a bundled file or the redirect to its folder, and last the index page. The handler
 * shares ownership of the file tree and the page and changes neither, so it can run on several
 * tasks at once. File answers take their content type from a fixed extension table.
 */
#include "http/static_files.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace vm::http {
namespace {

const std::unordered_map<std::string, std::string>& ContentTypes() {
  // Built on the first call and only read afterwards; the language runs that build once even when
  // several tasks arrive together. Keys are lower case without the dot, as the lookup expects.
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

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The length test comes first: for a shorter string the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string ContentTypeFor(std::string_view fileName) {
  auto slash = fileName.rfind('/');
  std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  // Searching only after the last slash keeps folder dots out: "v1.2/README" has no extension,
  // while "app.min.js" gives "js".
  auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(base.substr(dot + 1));
    // The unsigned char parameter matters, since tolower is undefined for most negative values.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto& table = ContentTypes();
    if (auto it = table.find(ext); it != table.end()) return it->second;
  }
  return "application/octet-stream";
}

Handler MakeFallback(std::shared_ptr<const FileTree> bundle, std::shared_ptr<const std::string> indexHtml) {
  return [bundle = std::move(bundle), indexHtml = std::move(indexHtml)](Request& req) -> Response {
    const std::string& path = req.path;
    for (std::string_view reserved : {"/api", "/ws", "/health"}) {
      // Tested before the bundle, so a bundled file under these prefixes is never served. The
      // match is by plain prefix: "/apiary" gets the 404 too.
      if (path.compare(0, reserved.size(), reserved) == 0) return Response::Json(404, ErrorOnly("Route not found"));
    }

    std::string_view rel = path;
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (!rel.empty()) {
      // Only a path already in clean form names a file: no "..", "." or empty segments.
      auto clean = CleanRelativePath(rel);
      if (clean && *clean == rel && bundle->IsFile(*clean)) {
        // "/docs/index.html" with the query "a=1" loses its last 10 characters and redirects to
        // "/docs/?a=1".
        if (*clean == "index.html" || EndsWith(*clean, "/index.html")) {
          // A folder's page is addressed by the folder itself.
          std::string location = path.substr(0, path.size() - std::string_view("index.html").size());
          if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
          Response res = Response::Empty(301);
          res.SetHeader("Location", location);
          return res;
        }
        // Compiled-in files carry no modification time: no validators, so no conditional answers.
        if (auto data = bundle->Read(*clean)) return ServeBytes(req, std::move(*data), ContentTypeFor(*clean));
      }
    }

    // The path "/" comes straight here, as does a file whose Read gives nothing.
    Response res = Response::Text(200, *indexHtml, "text/html; charset=utf-8");
    res.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
    return res;
  };
}

}  // namespace vm::http
