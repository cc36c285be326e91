#pragma once
// A SQLite VFS for tests ("counting") that passes everything to the default one and counts the
// syncs asked of the files opened through it: the main database files, their write-ahead logs and
// the rest. A pool opened with PoolOptions::vfs = CountingVfs::Register() shows which of its
// writes reach the disk before they return.
//
//   PoolOptions o;
//   o.vfs = CountingVfs::Register();
//   const SyncCounts before = CountingVfs::Counts();
//   ...                                             // writes through the pool
//   EXPECT_GT(CountingVfs::Counts().wal, before.wal);
//
// The counters are the process's, shared by every connection on any thread: compare two readings
// around what is measured. Header only, so that every test program that includes it has it.
#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <stdexcept>

namespace vm::db {

struct SyncCounts {
  int64_t main = 0;   // main database files
  int64_t wal = 0;    // write-ahead logs
  int64_t other = 0;  // journals, temporary files

  SyncCounts operator-(const SyncCounts& o) const { return {main - o.main, wal - o.wal, other - o.other}; }
  friend std::ostream& operator<<(std::ostream& os, const SyncCounts& c) {
    return os << "{main " << c.main << ", wal " << c.wal << ", other " << c.other << "}";
  }
};

class CountingVfs {
 public:
  static constexpr const char* kName = "counting";

  // Registers the VFS once, not as the default, and answers its name. Throws when SQLite has no
  // default VFS to wrap or refuses the registration.
  static const char* Register() {
    static std::once_flag once;
    std::call_once(once, [] {
      State& s = Get();
      s.base = sqlite3_vfs_find(nullptr);
      if (s.base == nullptr) throw std::runtime_error("no default SQLite VFS");
      s.vfs.iVersion = 2;
      s.vfs.szOsFile = static_cast<int>(kHeader) + s.base->szOsFile;
      s.vfs.mxPathname = s.base->mxPathname;
      s.vfs.zName = kName;
      s.vfs.xOpen = Open;
      s.vfs.xDelete = [](sqlite3_vfs*, const char* name, int syncDir) {
        return Base()->xDelete(Base(), name, syncDir);
      };
      s.vfs.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
        return Base()->xAccess(Base(), name, flags, out);
      };
      s.vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int n, char* out) {
        return Base()->xFullPathname(Base(), name, n, out);
      };
      s.vfs.xDlOpen = [](sqlite3_vfs*, const char* name) { return Base()->xDlOpen(Base(), name); };
      s.vfs.xDlError = [](sqlite3_vfs*, int n, char* out) { Base()->xDlError(Base(), n, out); };
      s.vfs.xDlSym = [](sqlite3_vfs*, void* h, const char* sym) { return Base()->xDlSym(Base(), h, sym); };
      s.vfs.xDlClose = [](sqlite3_vfs*, void* h) { Base()->xDlClose(Base(), h); };
      s.vfs.xRandomness = [](sqlite3_vfs*, int n, char* out) { return Base()->xRandomness(Base(), n, out); };
      s.vfs.xSleep = [](sqlite3_vfs*, int us) { return Base()->xSleep(Base(), us); };
      s.vfs.xCurrentTime = [](sqlite3_vfs*, double* t) { return Base()->xCurrentTime(Base(), t); };
      s.vfs.xGetLastError = [](sqlite3_vfs*, int n, char* out) { return Base()->xGetLastError(Base(), n, out); };
      s.vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* t) {
        if (Base()->iVersion >= 2 && Base()->xCurrentTimeInt64 != nullptr) return Base()->xCurrentTimeInt64(Base(), t);
        double d = 0;
        const int rc = Base()->xCurrentTime(Base(), &d);
        *t = static_cast<sqlite3_int64>(d * 86'400'000.0);
        return rc;
      };
      s.methods = Methods();
      if (sqlite3_vfs_register(&s.vfs, 0) != SQLITE_OK) throw std::runtime_error("cannot register the counting VFS");
    });
    return kName;
  }

  // The syncs counted so far.
  static SyncCounts Counts() {
    const State& s = Get();
    return {s.syncs[kMain].load(), s.syncs[kWal].load(), s.syncs[kOther].load()};
  }

 private:
  enum Kind { kMain = 0, kWal = 1, kOther = 2 };

  // The wrapping file; the default VFS's own file follows it in the same allocation.
  struct File {
    sqlite3_file base;  // first: SQLite sees this
    sqlite3_file* real;
    Kind kind;
  };
  static constexpr std::size_t kHeader =
      (sizeof(File) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

  struct State {
    sqlite3_vfs* base = nullptr;
    sqlite3_vfs vfs{};
    sqlite3_io_methods methods{};
    std::atomic<int64_t> syncs[3] = {0, 0, 0};
  };
  static State& Get() {
    static State s;
    return s;
  }
  static sqlite3_vfs* Base() { return Get().base; }
  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  static const sqlite3_io_methods* M(sqlite3_file* f) { return Real(f)->pMethods; }

  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* f = reinterpret_cast<File*>(file);
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kHeader);
    f->real->pMethods = nullptr;
    f->kind = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? kMain : (flags & SQLITE_OPEN_WAL) != 0 ? kWal : kOther;
    const int rc = Base()->xOpen(Base(), name, f->real, flags, outFlags);
    // SQLite closes a file whose methods are set, even after a failed open: only when the real
    // file is there to close.
    if (f->real->pMethods != nullptr) f->base.pMethods = &Get().methods;
    return rc;
  }

  // Every call goes to the real file; the log needs the shared-memory calls (version 2), the
  // memory-mapped reads (version 3) are answered as unavailable when the real file has none.
  static sqlite3_io_methods Methods() {
    sqlite3_io_methods m{};
    m.iVersion = 3;
    m.xClose = [](sqlite3_file* f) { return M(f)->xClose(Real(f)); };
    m.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 off) { return M(f)->xRead(Real(f), p, n, off); };
    m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
      return M(f)->xWrite(Real(f), p, n, off);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return M(f)->xTruncate(Real(f), size); };
    m.xSync = [](sqlite3_file* f, int flags) {
      Get().syncs[reinterpret_cast<File*>(f)->kind].fetch_add(1);
      return M(f)->xSync(Real(f), flags);
    };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return M(f)->xFileSize(Real(f), size); };
    m.xLock = [](sqlite3_file* f, int level) { return M(f)->xLock(Real(f), level); };
    m.xUnlock = [](sqlite3_file* f, int level) { return M(f)->xUnlock(Real(f), level); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* out) { return M(f)->xCheckReservedLock(Real(f), out); };
    m.xFileControl = [](sqlite3_file* f, int op, void* arg) { return M(f)->xFileControl(Real(f), op, arg); };
    m.xSectorSize = [](sqlite3_file* f) { return M(f)->xSectorSize(Real(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) { return M(f)->xDeviceCharacteristics(Real(f)); };
    m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      if (M(f)->iVersion < 2) return SQLITE_IOERR;
      return M(f)->xShmMap(Real(f), page, size, extend, out);
    };
    m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      if (M(f)->iVersion < 2) return SQLITE_IOERR;
      return M(f)->xShmLock(Real(f), offset, n, flags);
    };
    m.xShmBarrier = [](sqlite3_file* f) {
      if (M(f)->iVersion >= 2) M(f)->xShmBarrier(Real(f));
    };
    m.xShmUnmap = [](sqlite3_file* f, int deleteFlag) {
      if (M(f)->iVersion < 2) return SQLITE_OK;
      return M(f)->xShmUnmap(Real(f), deleteFlag);
    };
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
      if (M(f)->iVersion < 3) {
        *out = nullptr;
        return SQLITE_OK;
      }
      return M(f)->xFetch(Real(f), off, n, out);
    };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 off, void* p) {
      if (M(f)->iVersion < 3) return SQLITE_OK;
      return M(f)->xUnfetch(Real(f), off, p);
    };
    return m;
  }
};

}  // namespace vm::db
