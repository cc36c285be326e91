#pragma once
// Answering a whole piece of content the way a static file is answered: one byte range on request,
// and, when the content has a modification time, Last-Modified with the conditional requests that
// compare against it. The web bundle's files and the firmware images for the boards go out this
// way.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_message.h"

namespace vm::http {

// Answers `data` as a file of type `contentType`:
// - 200 with the whole content, or, for a single byte range ("bytes=a-b", "bytes=a-", "bytes=-n"),
//   206 with Content-Range; 416 with "bytes */size" when the range lies outside the content.
//   Malformed or multiple ranges get the whole content. Always "Accept-Ranges: bytes".
// - With `lastModified` (whole seconds count; a time at or before 1970 counts as none):
//   "Last-Modified"; If-Unmodified-Since earlier than it gives 412; on GET and HEAD without
//   If-None-Match, If-Modified-Since at or after it gives 304 without a body; an If-Range date
//   equal to it keeps the range.
// - Without `lastModified`, and for an If-Range that is an entity tag (there are none to compare),
//   the range is not honoured and the whole content goes out.
// Dates that do not parse are ignored, as if the header were absent.
Response ServeBytes(const Request& req, std::string data, const std::string& contentType,
                    std::optional<std::chrono::system_clock::time_point> lastModified = std::nullopt);

// The HTTP date of `t` in its preferred form, "Sun, 06 Nov 1994 08:49:37 GMT" (UTC, seconds cut).
std::string FormatHttpDate(std::chrono::system_clock::time_point t);
// Reads an HTTP date in any of its three forms: "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete
// "Sunday, 06-Nov-94 08:49:37 GMT" (two-digit years below 70 are 20xx) and the C library's
// "Sun Nov  6 08:49:37 1994". nullopt for anything else, an impossible date included.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

}  // namespace vm::http
