#pragma once
// Answering a file from disk as a download: the server sends it in pieces with Beast's file body,
// so its size goes out as Content-Length and the file is never read whole into memory.
//
//   http::Response r = http::FileAnswer(copy, "application/octet-stream", modified, /*temporary=*/true);
//   r.SetHeader("Content-Disposition", "attachment; filename=ph1_archive.db");
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/http_message.h"

namespace vm::http {

// 200 with the file as the body, of type `contentType`, with "Last-Modified" when `lastModified`
// is given (whole seconds; at or before 1970 counts as none). A `temporary` file is removed once
// the answer is done with it, sent or not. A file that cannot be opened when the answer is sent
// gives 500 (for a temporary one, it is removed all the same).
Response FileAnswer(const std::filesystem::path& file, const std::string& contentType,
                    std::optional<std::chrono::system_clock::time_point> lastModified, bool temporary);

// The file's modification time on the system clock; nullopt when it cannot be read.
std::optional<std::chrono::system_clock::time_point> FileModified(const std::filesystem::path& file);

}  // namespace vm::http
