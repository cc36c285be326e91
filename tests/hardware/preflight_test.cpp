// The pre-flight check over device rows in a real database file, at an injected clock.
#include "hardware/preflight.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bus.h"
#include "db/db_fixture.h"
#include "db/device_store.h"
#include "hardware/hardware_manager.h"
#include "hardware/hardware_service.h"

namespace vm::hardware {
namespace {

using namespace std::chrono_literals;

// Counts the statements other than PRAGMAs of every SQLite connection opened while it lives.
class StatementCounter {
 public:
  // SQLite runs the registered entry point for connections opened from now on, so a counter has to
  // exist before the pool it should watch. The pointer is set before registering, so that Trace
  // finds a counter from the first statement on.
  StatementCounter() {
    Active() = this;
    // SQLite takes the entry point as a function without parameters and calls it with three, which
    // is why the cast is needed.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Entry));
  }
  // Cancelling stops new connections from being traced, but those already open keep their
  // callback. Trace therefore checks for a null pointer before it counts.
  ~StatementCounter() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Entry));
    Active() = nullptr;
  }
  StatementCounter(const StatementCounter&) = delete;
  StatementCounter& operator=(const StatementCounter&) = delete;
  // Reads and resets in one step, so each call covers the statements since the call before.
  int Take() { return statements_.exchange(0); }

 private:
  // The callbacks are static functions without an object, so they reach the counter through this
  // one pointer. Only one counter can be in use at a time.
  static StatementCounter*& Active() {
    static StatementCounter* active = nullptr;
    return active;
  }
  static int Entry(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &Trace, nullptr);
    // Any other result would make the opening of the connection fail.
    return SQLITE_OK;
  }
  static int Trace(unsigned, void*, void*, void* sql) {
    if (StatementCounter* c = Active();
        c != nullptr && sql != nullptr && !std::string_view(static_cast<const char*>(sql)).starts_with("PRAGMA"))
      ++c->statements_;
    return 0;
  }
  std::atomic<int> statements_{0};
};

// A short description of one device row, filled in by naming only the fields a case cares about.
// An empty fallback means that none is configured, and a staleMs of 0 leaves the time limit to the
// service.
struct DeviceSpec {
  std::string id;
  std::string status = "offline";
  std::string fallback{};
  std::optional<double> defaultValue{};
  int64_t staleMs = 0;
  std::optional<std::chrono::milliseconds> readingAge{};  // last reading taken this long ago
  bool readingHasValue = true;
  bool unstamped = false;  // a last reading without a timestamp
  bool deleted = false;
};

class PreFlightTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    directory_ = std::make_unique<DbControllerDirectory>(*db_, bus_);
    manager_ = std::make_unique<HardwareManager>(*directory_, DefaultTransportFactory(nullptr));
  }
  // Torn down against the order of construction: the service uses the manager, the manager uses
  // the directory, and the directory uses the database that the base class closes last.
  void TearDown() override {
    service_.reset();
    manager_.reset();
    directory_.reset();
    MigratedDbTest::TearDown();
  }

  // The service over `pool` (default: the fixture's), reading the fixture's clock.
  HardwareService& Service(db::Database* pool = nullptr) {
    // Resetting first destroys the old service before the new one is built; a plain assignment
    // would have both alive for a moment.
    service_.reset();
    // The clock captures `this` and reads now_ at each call, so the service and the stored
    // readings share one fixed time.
    service_ = std::make_unique<HardwareService>(pool ? *pool : *db_, bus_, *manager_, [this] { return now_; });
    return *service_;
  }

  void Add(const DeviceSpec& s) {
    db::Device d;
    d.ID = s.id;
    d.Name = "dev-" + s.id;
    d.Type = "SENSOR";
    d.Status = s.status;
    db::ValidationConfig v;
    v.FallbackAction = s.fallback;
    v.DefaultValue = s.defaultValue;
    v.StaleTimeoutMs = s.staleMs;
    d.Config.Validation = v;
    // Without an age and without the unstamped flag, the device gets no last reading at all.
    if (s.readingAge || s.unstamped) {
      db::DeviceLastReading r;
      if (s.readingHasValue) r.Value = 6.5;
      // The age is dereferenced only when the reading has a time stamp; an unstamped reading
      // carries no age.
      r.Timestamp = s.unstamped ? db::kZeroTime : now_ - *s.readingAge;
      d.LastReading = r;
    }
    d.CreatedAt = d.UpdatedAt = now_;
    if (s.deleted) d.DeletedAt = now_;
    Status st = db::InsertDevice(*db_, d);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // Flow id and flow name stay empty in the expected issues, since blocks passed straight to the
  // check belong to no named flow.
  static PreFlightIssue Issue(const std::string& label, const std::string& id, const std::string& name,
                              const std::string& status, const std::string& reason) {
    return PreFlightIssue{"", "", label, id, name, status, reason};
  }

  // Whole seconds, so the stored reading times read back exactly.
  db::Time now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  bus::EventBus bus_;
  std::unique_ptr<DbControllerDirectory> directory_;
  std::unique_ptr<HardwareManager> manager_;
  std::unique_ptr<HardwareService> service_;
};

TEST_F(PreFlightTest, EachBlockIsJudgedByStatusAndFallback) {
  // The ages sit on both sides of the limits. With staleMs 0 the limit is 60 seconds and
  // inclusive: 60s passes, 61s fails. With 300000 ms, which is 5 minutes, 4 minutes pass and 6
  // fail. A default of 0.0 counts as configured, because its presence is tested and not its value.
  const DeviceSpec devices[] = {
      {.id = "on", .status = "online", .fallback = "skip"},
      {.id = "zzz", .status = "sleeping"},
      {.id = "nofb", .status = "offline"},
      {.id = "errfb", .status = "offline", .fallback = "error"},
      {.id = "empty-status", .status = ""},
      {.id = "def0", .fallback = "useDefault", .defaultValue = 0.0},
      {.id = "nodef", .fallback = "useDefault"},
      {.id = "last59", .fallback = "useLastValid", .readingAge = 59s},
      {.id = "last60", .fallback = "useLastValid", .readingAge = 60s},
      {.id = "last61", .fallback = "useLastValid", .readingAge = 61s},
      {.id = "last61def", .fallback = "useLastValid", .defaultValue = 2.0, .readingAge = 61s},
      {.id = "last4m", .fallback = "useLastValid", .staleMs = 300000, .readingAge = 4min},
      {.id = "last6m", .fallback = "useLastValid", .staleMs = 300000, .readingAge = 6min},
      {.id = "lastNoValue", .fallback = "useLastValid", .readingAge = 1s, .readingHasValue = false},
      {.id = "lastNone", .fallback = "useLastValid"},
      {.id = "lastUnstamped", .fallback = "useLastValid", .staleMs = 300000, .unstamped = true},
      {.id = "skip", .status = "error", .fallback = "skip"},
      {.id = "caseDiffers", .fallback = "usedefault", .defaultValue = 1.0},
      {.id = "gone", .status = "online", .deleted = true},
  };
  for (const auto& d : devices) Add(d);

  struct Case {
    std::string id;
    std::string type;
    std::string reason;    // "" passes
    std::string status{};  // of the issue; default: the device's
  };
  // An online device passes before its fallback is looked at, so "on" is fine although "skip" is
  // not a known action. A sleeping device may be read but not commanded. When the last value is
  // too old, a configured default still saves the block, as last61def shows. Action names are
  // matched with their exact case.
  const Case cases[] = {
      {"on", "ACTUATOR_SET", ""},
      {"zzz", "SENSOR_READ", ""},
      {"zzz", "ACTUATOR_SET", "CONTROLLER_SLEEPING_NO_COMMAND", "sleeping"},
      {"nofb", "SENSOR_READ", "NO_FALLBACK", "offline"},
      {"nofb", "ACTUATOR_SET", "NO_FALLBACK", "offline"},
      {"errfb", "SENSOR_READ", "NO_FALLBACK", "offline"},
      {"empty-status", "SENSOR_READ", "NO_FALLBACK", ""},
      {"def0", "SENSOR_READ", ""},
      {"nodef", "SENSOR_READ", "NO_DEFAULT_CONFIGURED", "offline"},
      {"last59", "SENSOR_READ", ""},
      {"last60", "SENSOR_READ", ""},
      {"last61", "SENSOR_READ", "STALE_OR_NO_CACHE", "offline"},
      {"last61def", "SENSOR_READ", ""},
      {"last4m", "SENSOR_READ", ""},
      {"last6m", "SENSOR_READ", "STALE_OR_NO_CACHE", "offline"},
      {"lastNoValue", "SENSOR_READ", "STALE_OR_NO_CACHE", "offline"},
      {"lastNone", "SENSOR_READ", "STALE_OR_NO_CACHE", "offline"},
      {"lastUnstamped", "SENSOR_READ", "STALE_OR_NO_CACHE", "offline"},
      {"skip", "SENSOR_READ", "UNKNOWN_FALLBACK", "error"},
      {"caseDiffers", "SENSOR_READ", "UNKNOWN_FALLBACK", "offline"},
      {"gone", "SENSOR_READ", "DEVICE_NOT_FOUND", "missing"},
  };
  HardwareService& svc = Service();
  for (const auto& c : cases) {
    // One block per call, so an issue can only come from the case at hand.
    const PreFlightResult r = svc.CanDevicesExecute({{c.id, c.type, "block " + c.id}});
    if (c.reason.empty()) {
      EXPECT_TRUE(r.CanExecute) << c.id << " " << c.type;
      EXPECT_TRUE(r.Issues.empty()) << c.id << " " << c.type << ": " << (r.Issues.empty() ? "" : r.Issues[0].Reason);
      continue;
    }
    EXPECT_FALSE(r.CanExecute) << c.id << " " << c.type;
    // A deleted device is treated like one that never existed: its stored name and its "online"
    // status do not appear in the issue.
    const std::string name = c.id == "gone" ? "Unknown" : "dev-" + c.id;
    ASSERT_EQ(r.Issues.size(), 1u) << c.id << " " << c.type;
    EXPECT_EQ(r.Issues[0], Issue("block " + c.id, c.id, name, c.status, c.reason))
        << c.id << " " << c.type << ": " << r.Issues[0].Reason;
  }
}

TEST_F(PreFlightTest, IssuesFollowTheBlocksInOrderWithOneIssuePerBlock) {
  Add({.id = "zzz", .status = "sleeping"});
  Add({.id = "on", .status = "online"});
  // Five blocks give three issues. The missing device is reported for each block that names it,
  // and the sleeping one only for its command, not for its later read.
  const PreFlightResult r = Service().CanDevicesExecute({{"ghost", "SENSOR_READ", "first"},
                                                         {"on", "ACTUATOR_SET", "pump"},
                                                         {"zzz", "ACTUATOR_SET", "valve"},
                                                         {"ghost", "ACTUATOR_SET", "second"},
                                                         {"zzz", "SENSOR_READ", "read"}});
  EXPECT_FALSE(r.CanExecute);
  const std::vector<PreFlightIssue> want = {
      Issue("first", "ghost", "Unknown", "missing", "DEVICE_NOT_FOUND"),
      Issue("valve", "zzz", "dev-zzz", "sleeping", "CONTROLLER_SLEEPING_NO_COMMAND"),
      Issue("second", "ghost", "Unknown", "missing", "DEVICE_NOT_FOUND"),
  };
  EXPECT_EQ(r.Issues, want);
}

// Compares the dumped text and not the parsed object, because a parsed comparison would not notice
// a change in key order.
TEST_F(PreFlightTest, IssueJsonCarriesEveryKeyInFieldOrder) {
  EXPECT_EQ(json::Dump(Issue("L", "d1", "pump", "offline", "NO_FALLBACK").ToJson()),
            R"({"flowId":"","flowName":"","nodeLabel":"L","deviceId":"d1","deviceName":"pump","status":"offline",)"
            R"("reason":"NO_FALLBACK"})");
}

TEST_F(PreFlightTest, OneStatementWhateverTheNumberOfEntriesAndNoneForNoEntries) {
  for (int i = 0; i < 20; ++i) Add({.id = "d" + std::to_string(i), .status = "online"});
  // Created after the rows are written and before the second pool is opened, so the inserts above
  // stay out of the count.
  StatementCounter counter;
  auto pool = db::Database::Open(db_->Path());  // every connection of this pool is counted
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  HardwareService& svc = Service(pool->get());
  (void)counter.Take();

  std::vector<DeviceEntry> entries;
  // The 50 entries name 25 devices twice each. Only d0 to d19 exist, so five ids are missing and
  // each gives two issues.
  for (int i = 0; i < 50; ++i) entries.push_back({"d" + std::to_string(i % 25), "SENSOR_READ", "b"});
  const PreFlightResult r = svc.CanDevicesExecute(entries);
  // One query has to cover the whole list; a lookup per entry would count 50 here.
  EXPECT_EQ(counter.Take(), 1);
  EXPECT_FALSE(r.CanExecute);
  EXPECT_EQ(r.Issues.size(), 10u);  // d20..d24, each named twice

  // An empty list can always run, and it is answered without a query.
  const PreFlightResult none = svc.CanDevicesExecute({});
  EXPECT_EQ(counter.Take(), 0);
  EXPECT_TRUE(none.CanExecute);
  EXPECT_TRUE(none.Issues.empty());
}

TEST_F(PreFlightTest, AFailedReadIsTheOneDatabaseIssueAndNoEntriesNeverReadIt) {
  Add({.id = "on", .status = "online"});
  // Renaming the table makes the device query fail with a real SQL error while the connection
  // itself still works.
  ASSERT_TRUE(db_->Exec("ALTER TABLE devices RENAME TO devices_elsewhere").ok());
  HardwareService& svc = Service();

  // Passing although the table is gone shows that the empty list is answered before the database
  // is touched.
  const PreFlightResult none = svc.CanDevicesExecute({});
  EXPECT_TRUE(none.CanExecute);
  EXPECT_TRUE(none.Issues.empty());

  const PreFlightResult r = svc.CanDevicesExecute({{"on", "SENSOR_READ", "a"}, {"x", "ACTUATOR_SET", "b"}});
  EXPECT_FALSE(r.CanExecute);
  // When the read fails nothing is known about any device, so one issue for the database replaces
  // the issues per block, and it carries no block label.
  const std::vector<PreFlightIssue> want = {Issue("", "system", "Database", "error", "DB_FETCH_FAILED")};
  EXPECT_EQ(r.Issues, want);
}

}  // namespace
}  // namespace vm::hardware
