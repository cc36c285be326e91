#pragma once
// The log file: each line appended as it comes; when a line would take the file past its size
// limit the file is moved aside under its base name and the rotation time (UTC), a new one is
// started, and a background worker compresses the rotated files and prunes the old ones, so the
// writer never waits for compression.
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace vm::log {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Options {
    std::string path;  // e.g. "data/logs/system.log"; its folder is created
    std::size_t maxBytes = 10 * 1024 * 1024;
    int maxBackups = 3;   // rotated files kept; 0 keeps all
    int maxAgeDays = 28;  // rotated files older than this are deleted; 0 keeps all
  };

  explicit RotatingFileSink(Options options);
  ~RotatingFileSink() override;

  // Waits until every rotated file so far is compressed and the old ones are pruned.
  void WaitIdle();
  // Whether the file is open for writing (it is retried on the next line when not).
  bool IsOpen();

  // "<dir>/<base>-2026-12-15T08-03-14.123<ext>" for a file "<dir>/<base><ext>".
  static std::string RotatedName(const std::string& path, std::chrono::system_clock::time_point when);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool Open();
  void Rotate();
  void Work(std::stop_token stop);
  void CompressAndPrune();

  const Options options_;
  int fd_ = -1;
  std::size_t size_ = 0;
  std::chrono::system_clock::time_point lastRotation_{};
  std::chrono::steady_clock::time_point nextRotationTry_{};

  std::mutex workMu_;
  std::condition_variable_any workCv_;
  std::condition_variable idleCv_;
  bool pending_ = false;
  bool busy_ = false;
  std::jthread worker_;  // last: stops and joins before the members it uses go away
};

}  // namespace vm::log
