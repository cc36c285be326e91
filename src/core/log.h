#pragma once
// The process-wide structured logger. Each line: local ISO-8601 time with milliseconds and offset,
// the coloured level, the call site (last folder/file:line), the message and the fields as one JSON
// object, tab-separated; to standard output and data/logs/system.log.
//
//   log::Info("Database connection established", {{"path", path}});
//   log::Error("Backfill failed", {{"error", err}});
#include <chrono>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vm::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4 };

// One key/value field. Errors are written as their text, durations in seconds.
struct Field {
  std::string key;
  json::Value value;
  Field(std::string k, json::Value v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, const vm::Error& e) : key(std::move(k)), value(e.Message()) {}
  template <typename Rep, typename Period>
  Field(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)), value(std::chrono::duration<double>(d).count()) {}
};
using Fields = std::initializer_list<Field>;

struct Options {
  std::string level = "INFO";                 // "DEBUG", "INFO", "WARN", "ERROR"; anything else is INFO
  std::string file = "data/logs/system.log";  // empty: standard output only
  std::size_t maxBytes = 10 * 1024 * 1024;    // rotation size
  int maxBackups = 3;
  int maxAgeDays = 28;
  bool toStdout = true;
};

// Builds the process-wide logger. Before it is called, lines go to standard output only, at INFO.
void Init(const Options& options);
// Level name as the configuration gives it.
void InitLogger(const std::string& levelName);
Level ParseLevel(const std::string& name);
bool Enabled(Level level);

void Write(Level level, std::string_view message, std::vector<Field> fields, const std::source_location& loc);
// Flushes every output (the file sink compresses rotated files in the background).
void Flush();
// Flushes and waits until the background work of the file sink (compressing and pruning rotated
// files) is done.
void Sync();

inline void Debug(std::string_view m, Fields f = {}, std::source_location l = std::source_location::current()) {
  if (Enabled(Level::Debug)) Write(Level::Debug, m, std::vector<Field>(f), l);
}
inline void Info(std::string_view m, Fields f = {}, std::source_location l = std::source_location::current()) {
  if (Enabled(Level::Info)) Write(Level::Info, m, std::vector<Field>(f), l);
}
inline void Warn(std::string_view m, Fields f = {}, std::source_location l = std::source_location::current()) {
  if (Enabled(Level::Warn)) Write(Level::Warn, m, std::vector<Field>(f), l);
}
inline void Error(std::string_view m, Fields f = {}, std::source_location l = std::source_location::current()) {
  Write(Level::Error, m, std::vector<Field>(f), l);
}
// Writes the line and ends the process with code 1.
[[noreturn]] void Fatal(std::string_view m, Fields f = {}, std::source_location l = std::source_location::current());

// A plain line on standard error headed by the local date and time ("2006/01/02 15:04:05 text"),
// for the few messages written before or outside the logger.
void Stderr(std::string_view text);
// That line as text, with its line feed.
std::string StderrLine(std::string_view text,
                       std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// The line as it is written (without the final line feed); exposed for tests.
std::string FormatLine(Level level, std::chrono::system_clock::time_point when, std::string_view caller,
                       std::string_view message, const std::vector<Field>& fields);
// "folder/file.cpp:123" from a full path.
std::string Caller(const std::source_location& loc);

}  // namespace vm::log
