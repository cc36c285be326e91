/*
 * Serves the calibration strategy catalog as a JSON array, taken from the configured file tree or
 * else from the first readable file on disk.
 */
#include "hardware/calibration_api.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vm::hardware {
namespace {

std::optional<std::string> ReadWorkingDirFile(const char* path) {
  std::error_code ec;
  // The error_code overload reports a file system failure as "not a regular file" instead of
  // throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

http::Response GetStrategies(CalibrationController& c, http::Request&) {
  std::optional<std::string> text;
  if (c.ConfigFS) text = c.ConfigFS->Read("config/calibration_strategies.json");
  if (!text) {
    // Without the compiled-in copy, the catalog of a source checkout beside the working directory.
    for (const char* path : {"./config/calibration_strategies.json", "../backend/config/calibration_strategies.json",
                             "../backend/config/devices/Old/calibration_strategies.json"}) {
      // The first file that can be read wins; if its content is bad, the answer is a 500 and later
      // paths are not tried.
      text = ReadWorkingDirFile(path);
      if (text) break;
    }
  }
  if (!text) return http::Response::Json(404, http::Fail("Calibration strategies file not found"));
  auto parsed = json::TryParse(*text);
  // Valid JSON that is not an array is refused as well.
  if (!parsed || !parsed->is_array())
    return http::Response::Json(500, http::Fail("Failed to parse calibration strategies"));
  return http::Response::Json(200, http::Ok(std::move(*parsed)));
}

}  // namespace vm::hardware
