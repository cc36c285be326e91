// Interim logger: standard output only. Replaced by the full logger with the rotating file sink.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/log.h"

namespace vm::log {
namespace {
std::mutex g_mu;
Level g_level = Level::Info;
}  // namespace

Level ParseLevel(const std::string& name) {
  if (name == "DEBUG") return Level::Debug;
  if (name == "WARN") return Level::Warn;
  if (name == "ERROR") return Level::Error;
  return Level::Info;
}
void Init(const Options& o) { g_level = ParseLevel(o.level); }
void InitLogger(const std::string& levelName) { Init(Options{levelName}); }
bool Enabled(Level level) { return level >= g_level; }
std::string Caller(const std::source_location& loc) { return loc.file_name() + std::string(":") + std::to_string(loc.line()); }
std::string FormatLine(Level, std::chrono::system_clock::time_point, std::string_view caller, std::string_view message,
                       const std::vector<Field>& fields) {
  std::string line = std::string(caller) + "\t" + std::string(message);
  if (!fields.empty()) {
    json::Value obj = json::Value::object();
    for (const auto& f : fields) obj[f.key] = f.value;
    line += "\t" + json::Dump(obj);
  }
  return line;
}
void Write(Level level, std::string_view message, std::vector<Field> fields, const std::source_location& loc) {
  std::string line = FormatLine(level, std::chrono::system_clock::now(), Caller(loc), message, fields);
  std::lock_guard lk(g_mu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}
void Flush() { std::fflush(stdout); }
void Fatal(std::string_view m, Fields f, std::source_location l) {
  Write(Level::Fatal, m, std::vector<Field>(f), l);
  std::_Exit(1);
}
void Stderr(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}
}  // namespace vm::log
