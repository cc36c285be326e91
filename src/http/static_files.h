#pragma once
// Serving the web UI compiled into the executable, and the answer to every unmatched request.
#include <memory>
#include <string>
#include <string_view>

#include "core/embedded_fs.h"
#include "core/http_message.h"

namespace vm::http {

// The content type for a file name, by its extension (any letter case);
// "application/octet-stream" for unknown ones.
std::string ContentTypeFor(std::string_view fileName);

// Answers `data` as a file: 200 with the whole content, or, for a single byte range
// ("bytes=a-b", "bytes=a-", "bytes=-n"), 206 with Content-Range; 416 with "bytes */size" when the
// range lies outside the content. Malformed or multiple ranges, and any If-Range (the bundle has
// no validators to compare), get the whole content. Always "Accept-Ranges: bytes".
Response ServeBytes(const Request& req, std::string data, const std::string& contentType);

// The handler for requests that match no route (any method):
// - a path beginning with "/api", "/ws" or "/health" -> 404 {"error": "Route not found"};
// - a path naming a file of `bundle` (a tree rooted at the UI's dist folder) -> that file, with
//   "<dir>/index.html" redirected (301) to "<dir>/";
// - anything else -> 200 `indexHtml`, no-cache, for the UI's own client-side routes.
// Paths that are not clean relative paths ("..", "//", trailing "/") never name a file.
Handler MakeFallback(std::shared_ptr<const FileTree> bundle, std::shared_ptr<const std::string> indexHtml);

}  // namespace vm::http
