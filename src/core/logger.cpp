/*
 * Turns a level, a message and its fields into one tab-separated line and hands it to a
 * process-wide spdlog logger that writes to standard output, a rotating file or both. Write drops
 * lines below the threshold, formats the rest in the calling thread, then takes the current logger
 * under a mutex and logs outside it. Init swaps in a new logger and file sink together, while a
 * line written before it goes to a standard output logger made on demand.
 */
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/log_file_sink.h"

namespace vm::log {
namespace {

// Kept outside State as an atomic, so a line below the threshold is dropped without taking the
// mutex.
std::atomic<int> g_level{static_cast<int>(Level::Info)};

// `mu` guards both pointers. `file` is the same sink the logger holds, kept under its own type
// because Sync needs WaitIdle, which the spdlog sink interface lacks; it is null when no file is
// configured.
struct State {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<RotatingFileSink> file;
};

// Never destroyed: lines may still be written while the process ends.
State& TheState() {
  static State* s = new State();
  return *s;
}

std::shared_ptr<spdlog::logger> MakeLogger(std::vector<spdlog::sink_ptr> sinks) {
  auto lg = std::make_shared<spdlog::logger>("vm", sinks.begin(), sinks.end());
  // The line is complete when it reaches the sinks; they add the line feed.
  lg->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
  // An spdlog logger starts at info and would drop debug lines itself; at trace it passes
  // everything, which leaves Write as the one place that filters.
  lg->set_level(spdlog::level::trace);
  return lg;
}

// The caller gets its own shared pointer, so a logger that Init replaces meanwhile stays alive
// until the caller has finished its line.
std::shared_ptr<spdlog::logger> Current() {
  State& s = TheState();
  std::lock_guard lk(s.mu);
  if (!s.logger) s.logger = MakeLogger({std::make_shared<spdlog::sinks::stdout_sink_mt>()});
  return s.logger;
}

spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Fatal:
      return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// The colour codes are part of the line itself, so they reach the file as well as the terminal.
std::string_view LevelText(Level l) {
  switch (l) {
    case Level::Debug:
      return "\x1b[35mDEBUG\x1b[0m";
    case Level::Info:
      return "\x1b[34mINFO\x1b[0m";
    case Level::Warn:
      return "\x1b[33mWARN\x1b[0m";
    case Level::Error:
      return "\x1b[31mERROR\x1b[0m";
    case Level::Fatal:
      return "\x1b[31mFATAL\x1b[0m";
  }
  return "INFO";
}

void SplitTime(std::chrono::system_clock::time_point when, std::tm* tm, int* milli) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // Rounds down before 1970 too, which keeps the milliseconds in 0..999: -1 ms gives (-1 - 999) /
  // 1000 = -1 s and 999 ms.
  auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  *milli = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  ::localtime_r(&secs, tm);
}

// "2026-12-15T10:03:14.123+0200"
std::string IsoTime(std::chrono::system_clock::time_point when) {
  std::tm tm{};
  int milli = 0;
  SplitTime(when, &tm, &milli);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d%s", date, milli, zone);
  return out;
}

// Numbers JSON cannot carry are written as text rather than losing the line.
void MakeEncodable(json::Value& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d))
      v = "NaN";
    else if (std::isinf(d))
      v = d > 0 ? "+Inf" : "-Inf";
  } else if (v.is_structured()) {
    // Goes down into nested lists and objects, so a NaN deep inside a field is replaced too.
    for (auto& e : v) MakeEncodable(e);
  }
}

}  // namespace

// The match is exact and in capitals; any other name, "debug" included, gives Info.
Level ParseLevel(const std::string& name) {
  if (name == "DEBUG") return Level::Debug;
  if (name == "INFO") return Level::Info;
  if (name == "WARN") return Level::Warn;
  if (name == "ERROR") return Level::Error;
  return Level::Info;
}

void Init(const Options& o) {
  std::vector<spdlog::sink_ptr> sinks;
  if (o.toStdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  std::shared_ptr<RotatingFileSink> file;
  if (!o.file.empty()) {
    file =
        std::make_shared<RotatingFileSink>(RotatingFileSink::Options{o.file, o.maxBytes, o.maxBackups, o.maxAgeDays});
    sinks.push_back(file);
  }
  auto lg = MakeLogger(std::move(sinks));
  State& s = TheState();
  // Declared outside the locked block so the old sinks are released after the unlock: destroying a
  // file sink joins its worker thread, and writers would be stuck in Current meanwhile.
  std::shared_ptr<spdlog::logger> old;
  std::shared_ptr<RotatingFileSink> oldFile;
  {
    std::lock_guard lk(s.mu);
    old = std::exchange(s.logger, lg);
    oldFile = std::exchange(s.file, file);
    // Set under the lock, so with two Init calls at once the level and the logger left in force
    // come from the same call.
    g_level = static_cast<int>(ParseLevel(o.level));
  }
  // The replaced sinks finish their work outside the lock.
}

void InitLogger(const std::string& levelName) {
  Options o;
  o.level = levelName;
  Init(o);
}

// Relaxed order is enough because no other data is published through the level; a thread may just
// notice a change slightly late.
bool Enabled(Level level) { return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed); }

std::string Caller(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  auto last = path.find_last_of('/');
  // Keeps the last folder and the file name: "/src/core/logger.cpp" has its last slashes at 4 and
  // 9 and becomes "core/logger.cpp". The test for `last > 0` keeps `last - 1` from wrapping when
  // the only slash is the first character.
  if (last != std::string_view::npos && last > 0) {
    auto prev = path.find_last_of('/', last - 1);
    path.remove_prefix(prev == std::string_view::npos ? 0 : prev + 1);
  }
  return std::string(path) + ":" + std::to_string(loc.line());
}

std::string FormatLine(Level level, std::chrono::system_clock::time_point when, std::string_view caller,
                       std::string_view message, const std::vector<Field>& fields) {
  std::string line = IsoTime(when);
  line += '\t';
  line += LevelText(level);
  line += '\t';
  line += caller;
  line += '\t';
  line += message;
  if (!fields.empty()) {
    json::Value obj = json::Value::object();
    // When two fields share a key, the later one wins.
    for (const auto& f : fields) obj[f.key] = f.value;
    MakeEncodable(obj);
    line += '\t';
    line += json::Dump(obj);
  }
  return line;
}

void Write(Level level, std::string_view message, std::vector<Field> fields, const std::source_location& loc) {
  // Fatal ignores the threshold, since the process is about to end and this line tells why.
  if (level != Level::Fatal && !Enabled(level)) return;
  std::string line = FormatLine(level, std::chrono::system_clock::now(), Caller(loc), message, fields);
  // Passed as a finished string view, so braces in the message are not taken for format
  // placeholders.
  Current()->log(ToSpd(level), spdlog::string_view_t(line.data(), line.size()));
}

void Flush() {
  Current()->flush();
  std::fflush(stdout);
}

void Sync() {
  Flush();
  std::shared_ptr<RotatingFileSink> file;
  {
    State& s = TheState();
    std::lock_guard lk(s.mu);
    // Only the pointer is copied under the lock; waiting for compression while holding it would
    // block each writer.
    file = s.file;
  }
  if (file) file->WaitIdle();
}

void Fatal(std::string_view m, Fields f, std::source_location l) {
  Write(Level::Fatal, m, std::vector<Field>(f), l);
  Flush();
  // _Exit runs no destructors or exit handlers and need not write out stdio buffers, so the flush
  // has to come first.
  std::_Exit(1);
}

std::string StderrLine(std::string_view text, std::chrono::system_clock::time_point when) {
  std::tm tm{};
  int milli = 0;
  SplitTime(when, &tm, &milli);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += text;
  // Adds the line feed only when the text does not bring its own.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Stderr(std::string_view text) {
  std::string line = StderrLine(text);
  // The whole line goes out in one call, so output of other threads through stderr does not land
  // in the middle of it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vm::log
