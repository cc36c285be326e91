#pragma once
// What several benchmarks share: the percentiles of a run's timings, a stop for a fixture whose
// setup failed, a migrated database in a temporary folder and the process's resident memory.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "db/database.h"
#include "db/init_db.h"

namespace vm::bench {

// A migrated database file in a folder of its own, removed with the object. `db` is null when
// the folder or the file could not be made; `error` says which.
struct TempDatabase {
  explicit TempDatabase(const std::string& prefix) {
    dir = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (mkdtemp(dir.data()) == nullptr) {
      error = "no temporary folder";
      dir.clear();
      return;
    }
    path = dir + "/vm.db";
    auto opened = db::OpenAndMigrate(path, false);
    if (!opened.ok()) {
      error = "no database";
      return;
    }
    db = std::move(*opened);
  }
  ~TempDatabase() {
    db.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  std::string dir, path, error;
  std::unique_ptr<db::Database> db;
};

// The q quantile (0..1) of `sorted` (ascending), interpolated between its two nearest samples;
// 0 for no samples.
inline double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const double rank = q * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<size_t>(std::floor(rank));
  const size_t hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - static_cast<double>(lo));
}

// Throws when a setup step failed: timing a half-built fixture would measure nothing.
inline void Must(const vm::Status& st, const std::string& what) {
  if (!st.ok()) throw std::runtime_error(what + ": " + st.error().Message());
}

// The thread's processor time of `f` in milliseconds: steadier than the wall clock on a machine
// that other work shares.
template <typename F>
double ThreadMillis(F&& f) {
  timespec t0{}, t1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  f();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  return (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
}

// The process's resident memory in MB (VmRSS), 0 when it cannot be read.
inline double ResidentMB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return Percentile(v, 0.5);
}

}  // namespace vm::bench
