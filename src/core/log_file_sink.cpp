/*
 * Appends formatted log lines to a file, renames it when the next line would pass the size limit,
 * and lets a worker thread gzip and prune the renamed files. sink_it_ calls Open and Rotate;
 * Rotate sets pending_ under workMu_ and wakes Work, which runs CompressAndPrune. The worker finds
 * its files by listing the folder and reading the stamps in their names, so it needs no list from
 * the writing side and also picks up leftovers of earlier runs.
 */
#include "core/log_file_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

namespace vm::log {
namespace {

using Clock = std::chrono::system_clock;

struct PathParts {
  std::string dir;   // "" for the working directory
  std::string base;  // "system"
  std::string ext;   // ".log"
};

// "data/logs/system.log" gives "data/logs", "system" and ".log". A dot at the start of the name
// begins no extension, so ".log" is all base.
PathParts Split(const std::string& path) {
  PathParts p;
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash != std::string::npos) p.dir = slash == 0 ? "/" : path.substr(0, slash);
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) {
    p.base = name;
  } else {
    p.base = name.substr(0, dot);
    p.ext = name.substr(dot);
  }
  return p;
}

std::string InDir(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Creates each prefix in turn, for "data/logs" first "data" and then the whole. Starting at 1
// skips the leading slash of an absolute path. A failure is not reported here; it shows when the
// file is opened.
void MakeDirs(const std::string& dir) {
  if (dir.empty()) return;
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string part = dir.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
  }
}

constexpr std::size_t kStampLen = 23;  // 2026-12-15T08-03-14.123

std::string Stamp(Clock::time_point when) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // Rounds down for times before 1970 too: -1 ms gives second -1 and 999 ms, so the milliseconds
  // stay within 0 to 999.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int milli = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  // UTC and fixed width, so sorting the stamps as text sorts them by time; CompressAndPrune relies
  // on this.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  return buf;
}

std::optional<Clock::time_point> ParseStamp(const std::string& s) {
  if (s.size() != kStampLen) return std::nullopt;
  std::tm tm{};
  int milli = 0;
  char tail = 0;
  // Exactly seven conversions are wanted. An eighth means that a character was left over after the
  // milliseconds, and the name is not a stamp.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &milli, &tail) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::time_t secs = ::timegm(&tm);
  return Clock::from_time_t(secs) + std::chrono::milliseconds(milli);
}

// Writes to a temporary name and renames it when complete. The source is removed last, so a run
// cut short leaves the plain file for the next pass.
bool Compress(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const std::string tmp = dst + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  // From here on gz owns the descriptor, and gzclose closes it; only when gzdopen fails must it be
  // closed by hand.
  gzFile gz = ::gzdopen(out, "wb");
  if (!gz) {
    ::close(out);
    ::close(in);
    ::unlink(tmp.c_str());
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // gzclose writes out the data still held by zlib, so its failure counts like a failed write.
  if (::gzclose(gz) != Z_OK) ok = false;
  if (ok && ::rename(tmp.c_str(), dst.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  ::unlink(src.c_str());
  return true;
}

}  // namespace

RotatingFileSink::RotatingFileSink(Options options)
    : options_(std::move(options)), worker_([this](std::stop_token st) { Work(st); }) {
  // Needs no mutex_: the worker reads the options and the state under workMu_, but not fd_ or
  // size_.
  Open();
  // Files rotated by an earlier run that never got compressed are taken up now.
  std::lock_guard lk(workMu_);
  pending_ = true;
  workCv_.notify_all();
}

RotatingFileSink::~RotatingFileSink() {
  // A pass still pending at this point is carried out before the join returns.
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFileSink::RotatedName(const std::string& path, Clock::time_point when) {
  PathParts p = Split(path);
  return InDir(p.dir, p.base + "-" + Stamp(when) + p.ext);
}

bool RotatingFileSink::IsOpen() {
  std::lock_guard lk(mutex_);
  return fd_ >= 0;
}

bool RotatingFileSink::Open() {
  if (fd_ >= 0) return true;
  MakeDirs(Split(options_.path).dir);
  fd_ = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  struct stat st {};
  // Counting goes on from the size found, so a file kept from an earlier run rotates at the same
  // limit.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return true;
}

void RotatingFileSink::Rotate() {
  // The steady clock keeps the retry pause right when the wall clock is changed.
  auto now = std::chrono::steady_clock::now();
  if (now < nextRotationTry_) return;
  // Rotation names must stay unique and ordered even when rotations come within a millisecond.
  Clock::time_point when = std::chrono::floor<std::chrono::milliseconds>(Clock::now());
  // Two rotations at .123 get the stamps .123 and .124; a clock set back also continues from the
  // last stamp.
  if (when <= lastRotation_) when = lastRotation_ + std::chrono::milliseconds(1);
  const std::string rotated = RotatedName(options_.path, when);
  ::close(fd_);
  fd_ = -1;
  if (::rename(options_.path.c_str(), rotated.c_str()) != 0) {
    // Go on in the same file; try again a little later rather than on every line.
    nextRotationTry_ = now + std::chrono::seconds(1);
    // size_ is still near the limit, so following lines come back to Rotate and leave at the check
    // on top until the second has passed.
    Open();
    return;
  }
  lastRotation_ = when;
  Open();
  std::lock_guard lk(workMu_);
  pending_ = true;
  workCv_.notify_all();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  if (!Open()) return;
  // With a limit of 100 and 90 bytes written, a line of 10 still fits and one of 20 rotates first.
  // An empty file is not rotated, so a line longer than the limit is written whole. A limit of 0
  // turns rotation off.
  if (options_.maxBytes > 0 && size_ > 0 && size_ + buf.size() > options_.maxBytes) Rotate();
  // Rotate may have failed to reopen the file; this line is then dropped, and the next one tries
  // again.
  if (fd_ < 0) return;
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file is gone bad (removed folder, full disk): reopen on the next line.
      ::close(fd_);
      fd_ = -1;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += done;
}

void RotatingFileSink::flush_() {
  // Lines are written straight to the file; nothing is buffered here.
}

void RotatingFileSink::WaitIdle() {
  std::unique_lock lk(workMu_);
  // Both flags are needed: pending_ is cleared when a pass starts, and busy_ covers the time until
  // it ends.
  idleCv_.wait(lk, [&] { return !pending_ && !busy_; });
}

void RotatingFileSink::Work(std::stop_token stop) {
  std::unique_lock lk(workMu_);
  for (;;) {
    workCv_.wait(lk, stop, [&] { return pending_; });
    if (!pending_) break;
    pending_ = false;
    busy_ = true;
    // Unlocked during the slow work, so a logging thread in Rotate does not wait for compression.
    // A rotation meanwhile sets pending_ again and brings another pass.
    lk.unlock();
    CompressAndPrune();
    lk.lock();
    busy_ = false;
    idleCv_.notify_all();
  }
  busy_ = false;
  idleCv_.notify_all();
}

void RotatingFileSink::CompressAndPrune() {
  const PathParts p = Split(options_.path);
  const std::string prefix = p.base + "-";
  const std::string gzExt = p.ext + ".gz";
  // Rotated files by their stamp: compressed or not (both when compression was cut short).
  struct Backup {
    Clock::time_point when;
    std::vector<std::string> files;
    std::string plain;
  };
  std::map<std::string, Backup> backups;
  std::vector<std::string> staleTemps;

  DIR* d = ::opendir(p.dir.empty() ? "." : p.dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    std::string rest = name.substr(prefix.size());
    bool compressed = false;
    // The 4 is the length of ".tmp". A temporary is listed for removal only when a valid stamp
    // stands before its ending, so other files are left alone.
    if (rest.size() > gzExt.size() + 4 &&
        rest.compare(rest.size() - gzExt.size() - 4, std::string::npos, gzExt + ".tmp") == 0) {
      if (ParseStamp(rest.substr(0, rest.size() - gzExt.size() - 4))) staleTemps.push_back(InDir(p.dir, name));
      continue;
    }
    // Tested before the plain ending, because with an empty extension the plain test would match
    // every name.
    if (rest.size() > gzExt.size() && rest.compare(rest.size() - gzExt.size(), std::string::npos, gzExt) == 0) {
      compressed = true;
      rest.resize(rest.size() - gzExt.size());
    } else if (rest.size() >= p.ext.size() && rest.compare(rest.size() - p.ext.size(), std::string::npos, p.ext) == 0) {
      rest.resize(rest.size() - p.ext.size());
    } else {
      continue;
    }
    // Files that merely share the prefix, such as "system-old.log", drop out here.
    auto when = ParseStamp(rest);
    if (!when) continue;
    auto& b = backups[rest];
    b.when = *when;
    b.files.push_back(InDir(p.dir, name));
    if (!compressed) b.plain = InDir(p.dir, name);
  }
  ::closedir(d);
  // Only this worker writes compressed temporaries, so any found now were left by a cut-short run.
  for (const auto& t : staleTemps) ::unlink(t.c_str());

  for (auto& [stamp, b] : backups) {
    if (b.plain.empty()) continue;
    const std::string gz = b.plain + ".gz";
    // When both forms exist, the archive is made anew from the plain file and replaces the old
    // one. On failure the list stays as it was, so pruning still covers those files and a later
    // pass tries again.
    if (Compress(b.plain, gz)) b.files = {gz};
  }

  const auto now = Clock::now();
  int kept = 0;
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {  // newest first
    const Backup& b = it->second;
    bool tooOld = options_.maxAgeDays > 0 && b.when < now - std::chrono::hours(24) * options_.maxAgeDays;
    // With maxBackups 3 the three newest stamps are kept and the fourth is deleted. A limit of 0
    // turns its check off, here and for the age.
    bool tooMany = options_.maxBackups > 0 && kept >= options_.maxBackups;
    if (tooOld || tooMany) {
      for (const auto& f : b.files) ::unlink(f.c_str());
    } else {
      ++kept;
    }
  }
}

}  // namespace vm::log
