/*
 * Builds a download answer that carries the file's path instead of its bytes, and reads the
 * modification time to go with it.
 */
#include "http/file_answer.h"

#include <system_error>

#include "http/byte_ranges.h"

namespace vm::http {

Response FileAnswer(const std::filesystem::path& file, const std::string& contentType,
                    std::optional<std::chrono::system_clock::time_point> lastModified, bool temporary) {
  Response r;
  r.status = 200;
  r.SetHeader("Content-Type", contentType);
  if (lastModified && lastModified->time_since_epoch() > std::chrono::system_clock::duration::zero()) {
    r.SetHeader("Last-Modified", FormatHttpDate(*lastModified));
  }
  r.file = std::make_shared<FileBody>(file, temporary);
  return r;
}

std::optional<std::chrono::system_clock::time_point> FileModified(const std::filesystem::path& file) {
  // With an error code the call does not throw for a missing file.
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  // The file clock may count from another epoch, so it is converted first.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

}  // namespace vm::http
