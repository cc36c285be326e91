#pragma once
// The process log sent to a file for a test that reads back what a component logged.
#include <filesystem>
#include <string>

#include "core/log.h"
#include "support/temp_files.h"

namespace vm::test {

// Every line at DEBUG and above goes to `file`, nothing to standard output.
inline void LogToFile(const std::filesystem::path& file) {
  log::Options o;
  o.level = "DEBUG";
  o.file = file.string();
  o.toStdout = false;
  log::Init(o);
}

// Back to standard output only, so the file can be removed.
inline void LogToStdout() {
  log::Options o;
  o.file = "";
  log::Init(o);
}

// What was logged to `file` so far.
inline std::string LoggedText(const std::filesystem::path& file) {
  log::Sync();
  return testsupport::ReadFile(file);
}

}  // namespace vm::test
