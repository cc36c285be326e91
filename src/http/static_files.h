#pragma once
// Serving the web UI compiled into the executable, and the answer to every unmatched request.
#include <memory>
#include <string>
#include <string_view>

#include "core/embedded_fs.h"
#include "core/http_message.h"
#include "http/byte_ranges.h"

namespace vm::http {

// The content type for a file name, by its extension (any letter case);
// "application/octet-stream" for unknown ones.
std::string ContentTypeFor(std::string_view fileName);

// The handler for requests that match no route (any method):
// - a path beginning with "/api", "/ws" or "/health" -> 404 {"error": "Route not found"};
// - a path naming a file of `bundle` (a tree rooted at the UI's dist folder) -> that file, with
//   "<dir>/index.html" redirected (301) to "<dir>/";
// - anything else -> 200 `indexHtml`, no-cache, for the UI's own client-side routes.
// Paths that are not clean relative paths ("..", "//", trailing "/") never name a file.
Handler MakeFallback(std::shared_ptr<const FileTree> bundle, std::shared_ptr<const std::string> indexHtml);

}  // namespace vm::http
