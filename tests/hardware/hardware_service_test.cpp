// Controller liveness against a real database file and a simulated board on UDP.
#include "hardware/hardware_service.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "board_sim.h"
#include "core/bus.h"
#include "db/controller_store.h"
#include "db/db_fixture.h"
#include "db/sql_values.h"
#include "hardware/hardware_manager.h"

namespace vm::hardware {
namespace {

using namespace std::chrono_literals;

// Default values describe an active always_on controller that is offline and has no recorded
// contact, so a test names just the fields that matter to it. The tests fill it with designated
// initializers, which C++ accepts only in declaration order; moving a field can stop them
// compiling.
struct ControllerSpec {
  std::string id{};
  std::string status = "offline";
  bool active = true;
  std::string mode = "always_on";
  int64_t sleep = 1800;
  std::optional<std::chrono::seconds> sinceContact{};  // last_connection_check = now - this
  std::string mac{};
  int port = 0;  // 0: the fixture's board
};

// Events of the topics it listens to, in arrival order. The bus keeps its handlers for as long as
// it lives, so the recorded state is shared with them rather than owned by the recorder.
class Recorder {
 public:
  // The handler holds its own shared_ptr to the state and its own copy of the topic, so an event
  // delivered after the recorder is gone still writes to live memory. Subscribe before the action
  // under test, as earlier events are not recorded.
  void Listen(bus::EventBus& bus, const std::string& topic) {
    bus.Subscribe(topic, [state = state_, topic](const bus::EventPayload& e) {
      std::lock_guard lk(state->mu);
      state->events.push_back({topic, e.DataOrNull()});
      state->cv.notify_all();
    });
  }
  // True as soon as at least n events have arrived, counted across the recorder's topics together,
  // and false after 10 s. A true result does not show that no further event follows.
  bool WaitCount(size_t n) {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, 10s, [&] { return state_->events.size() >= n; });
  }
  // Returns a copy made under the lock, so a caller can loop over it while handlers keep
  // appending.
  std::vector<std::pair<std::string, json::Value>> Events() {
    std::lock_guard lk(state_->mu);
    return state_->events;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, json::Value>> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class HardwareServiceTest : public db::MigratedDbTest {
 protected:
  // The board starts first because Insert writes the port it reports into the rows. The directory
  // comes before the manager, which is built on a reference to it.
  void SetUp() override {
    MigratedDbTest::SetUp();
    auto port = board.StartUdp(0);
    ASSERT_TRUE(port.ok()) << port.error().Message();
    port_ = *port;
    directory_ = std::make_unique<DbControllerDirectory>(*db_, bus_);
    manager_ = std::make_unique<HardwareManager>(*directory_, DefaultTransportFactory(nullptr));
  }
  // Destroys in the reverse order of construction: the service refers to the manager, the manager
  // to the directory, and the service and directory to the database. All three must be gone before
  // the base fixture tears down.
  void TearDown() override {
    service_.reset();
    manager_.reset();
    directory_.reset();
    MigratedDbTest::TearDown();
  }

  // The clock passed in reads now_ at each call, so the service sees a time that stands still for
  // the whole test. The fixture owns the service; a second call replaces it and leaves earlier
  // references dangling.
  HardwareService& Service(LivenessTimings t = Fast()) {
    service_ = std::make_unique<HardwareService>(
        *db_, bus_, *manager_, [this] { return now_; }, t);
    return *service_;
  }
  // Short limits keep the silent-board tests quick: three unanswered pings cost about 3 × 300 ms.
  // The 20 ms interval lets a started watchdog tick soon after the start.
  static LivenessTimings Fast() {
    LivenessTimings t;
    t.pingTimeout = 300ms;
    t.pingRetryPause = 10ms;
    t.infoTimeout = 1s;
    t.setModeTimeout = 1s;
    t.pingOnceTimeout = 300ms;
    t.watchdogInterval = 20ms;
    return t;
  }

  // The ASSERT at the end leaves just this helper, so after a failed insert the test body goes on
  // without the row. The name is derived as id + " board", which the offline event test expects in
  // its payload.
  void Insert(const ControllerSpec& s) {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO controllers (id, name, status, is_active, operation_mode, sleep_interval, "
                          "last_connection_check, mac_address, conn_type, conn_ip, conn_port) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'network', '127.0.0.1', ?)");
      q.bind(1, s.id);
      q.bind(2, s.id + " board");
      q.bind(3, s.status);
      q.bind(4, s.active ? 1 : 0);
      q.bind(5, s.mode);
      q.bind(6, s.sleep);
      // Left unbound, the parameter is NULL in SQLite, so the row has no contact time at all.
      if (s.sinceContact) db::BindTime(q, 7, now_ - *s.sinceContact);
      q.bind(8, s.mac);
      q.bind(9, s.port != 0 ? s.port : port_);
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  // A failed lookup marks the test as failed and yields a default row, so the caller's comparisons
  // can still run without dereferencing an error.
  db::ControllerRow Row(const std::string& id) {
    auto r = db::FindController(*db_, id);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : db::ControllerRow{};
  }
  // The commands the board received, in order.
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const auto& line : board.Received()) {
      auto v = json::TryParse(line);
      // A line that is not a JSON object is kept as raw text, so unexpected traffic shows up in a
      // comparison instead of vanishing.
      out.push_back(v && v->is_object() ? json::GetString(*v, "cmd") : line);
    }
    return out;
  }
  void Script(std::vector<sim::Rule> rules) {
    sim::Script s;
    s.rules = std::move(rules);
    board.SetScript(std::move(s));
  }

  // Cut to whole seconds so that no fraction can make a time read back from the database differ
  // from now_ when the deep-sleep test compares the two.
  std::chrono::system_clock::time_point now_ =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  bus::EventBus bus_;
  sim::BoardSim board;
  int port_ = 0;
  std::unique_ptr<DbControllerDirectory> directory_;
  std::unique_ptr<HardwareManager> manager_;
  std::unique_ptr<HardwareService> service_;
};

// Both rows point at the same simulated board and get the same INFO reply. The 7 and the null in
// its lists check that entries other than strings are dropped.
TEST_F(HardwareServiceTest, AnsweringBoardComesOnlineAndStoresItsInfo) {
  sim::Rule info;
  info.cmd = "INFO";
  info.reply =
      json::Parse(R"({"ok":1,"data":{"capabilities":["relay",7,"pwm"],"features":["ota",null],"mac":"AA:BB"}})");
  Script({info});
  Insert({.id = "fresh"});
  Insert({.id = "known", .mac = "11:22"});
  auto& svc = Service();

  ASSERT_TRUE(svc.RefreshController("fresh").ok());
  ASSERT_TRUE(svc.RefreshController("known").ok());

  const auto fresh = Row("fresh");
  EXPECT_EQ(fresh.Status, "online");
  EXPECT_EQ(fresh.Capabilities, json::Parse(R"(["relay","pwm"])"));
  EXPECT_EQ(fresh.Features, json::Parse(R"(["ota"])"));
  EXPECT_EQ(fresh.MacAddress, "AA:BB");
  const auto known = Row("known");
  EXPECT_EQ(known.Status, "online");
  EXPECT_EQ(known.MacAddress, "11:22");  // a stored address is never replaced
  EXPECT_EQ(Commands(), (std::vector<std::string>{"PING", "INFO", "PING", "INFO"}));
}

// The rule names no command, and the PINGs go unanswered under it. Two controllers with three
// attempts each give the six PINGs expected below.
TEST_F(HardwareServiceTest, SilentBoardEndsOfflineAfterThreePingsWithTheRefreshEvent) {
  sim::Rule silent;
  silent.silent = true;
  Script({silent});
  Insert({.id = "lost", .status = "online"});
  Insert({.id = "gone", .status = "offline"});
  Recorder rec;
  rec.Listen(bus_, "DEVICE_OFFLINE");
  auto& svc = Service();

  // Already offline: no refresh event, and the cascade has nothing to change.
  ASSERT_TRUE(svc.RefreshController("gone").ok());
  ASSERT_TRUE(svc.RefreshController("lost").ok());

  EXPECT_EQ(Row("lost").Status, "offline");
  EXPECT_EQ(Commands(), std::vector<std::string>(6, "PING"));
  // Going offline publishes two events on this topic, one from the refresh and one from the status
  // cascade. Their order is not relied on: the loop tells them apart by the "reason" member, which
  // the refresh event carries.
  ASSERT_TRUE(rec.WaitCount(2));
  json::Value refreshEvent, cascadeEvent;
  for (const auto& [topic, data] : rec.Events()) {
    if (data.contains("reason"))
      refreshEvent = data;
    else
      cascadeEvent = data;
  }
  EXPECT_EQ(refreshEvent, json::Map({{"deviceId", "lost"},
                                     {"deviceName", "lost board"},
                                     {"msg", "Controller lost board is offline"},
                                     {"reason", "controller_ping_timeout"}}));
  EXPECT_EQ(json::GetString(cascadeEvent, "id"), "lost");
  EXPECT_EQ(json::GetString(cascadeEvent, "status"), "offline");
}

TEST_F(HardwareServiceTest, RetryAfterAFailedPingStillBringsTheBoardOnline) {
  sim::Rule dropFirst;
  dropFirst.cmd = "PING";
  dropFirst.silent = true;
  // The rule swallows two PINGs and is then used up, so the third and last attempt gets its answer
  // and INFO follows.
  dropFirst.times = 2;
  Script({dropFirst});
  Insert({.id = "flaky"});
  ASSERT_TRUE(Service().RefreshController("flaky").ok());
  EXPECT_EQ(Row("flaky").Status, "online");
  EXPECT_EQ(Commands(), (std::vector<std::string>{"PING", "PING", "PING", "INFO"}));
}

// The inactive flag outweighs the stored "online" status. The second refresh starts from
// "disabled" and must leave it so, and the board must see no traffic from either call.
TEST_F(HardwareServiceTest, InactiveControllerIsDisabledOnceAndNeverPinged) {
  Insert({.id = "idle", .status = "online", .active = false});
  Recorder rec;
  rec.Listen(bus_, "DEVICE_DISABLED");
  auto& svc = Service();
  ASSERT_TRUE(svc.RefreshController("idle").ok());
  EXPECT_EQ(Row("idle").Status, "disabled");
  ASSERT_TRUE(svc.RefreshController("idle").ok());
  EXPECT_EQ(Row("idle").Status, "disabled");
  ASSERT_TRUE(rec.WaitCount(1));
  EXPECT_TRUE(board.Received().empty());
}

TEST_F(HardwareServiceTest, UnknownControllerIsTheLoadError) {
  Status st = Service().RefreshController("nope");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "record not found");
}

TEST_F(HardwareServiceTest, DeepSleepBoardIsLeftAloneInsideItsCheckInWindow) {
  struct Case {
    std::string status;
    int64_t pastInterval;  // seconds after the sleep interval since the last contact
    bool refreshed;
  };
  // The window is the sleep interval plus 120 s. With an interval of 600, contact 719 s ago leaves
  // the board alone, whether its status is "sleeping" or "online"; at 720 s it is refreshed.
  const Case cases[] = {{"sleeping", 119, false}, {"online", 119, false}, {"sleeping", 120, true}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "battery" + std::to_string(n++);
    Insert({.id = id,
            .status = c.status,
            .mode = "deep_sleep",
            .sleep = 600,
            .sinceContact = std::chrono::seconds(600 + c.pastInterval)});
  }
  auto& svc = Service();
  for (int i = 0; i < n; ++i) {
    const std::string id = "battery" + std::to_string(i);
    SCOPED_TRACE(id);
    // The board's log grows over all the cases, so each case is judged by what was added after
    // this count.
    const size_t before = board.Received().size();
    const auto row = Row(id);
    ASSERT_TRUE(svc.RefreshController(id).ok());
    const auto after = Row(id);
    if (!cases[i].refreshed) {
      EXPECT_EQ(board.Received().size(), before);
      EXPECT_EQ(after.Status, row.Status);
      EXPECT_EQ(after.LastConnectionCheck, row.LastConnectionCheck);
      continue;
    }
    // Found awake: sent back to sleep, its window starts again now.
    const auto received = board.Received();
    ASSERT_EQ(received.size(), before + 2);
    EXPECT_EQ(json::GetString(json::Parse(received[before]), "cmd"), "PING");
    // For a deep-sleep board SET_MODE takes the place of INFO after the PING, and carries the
    // row's own sleep interval.
    const auto setMode = json::Parse(received[before + 1]);
    EXPECT_EQ(json::GetString(setMode, "cmd"), "SET_MODE");
    EXPECT_EQ(setMode["params"], json::Map({{"mode", "deep_sleep"}, {"sleep", 600}}));
    EXPECT_EQ(after.Status, "sleeping");
    EXPECT_EQ(after.LastConnectionCheck, now_);
  }
}

TEST_F(HardwareServiceTest, WatchdogMarksDeepSleepBoardsThatMissedTheirCheckInOffline) {
  // 2 × 600 + 300 = 1,500 s of silence is still tolerated; one more second is not.
  Insert({.id = "late", .status = "online", .mode = "deep_sleep", .sleep = 600, .sinceContact = 1501s});
  Insert({.id = "onTime", .status = "online", .mode = "deep_sleep", .sleep = 600, .sinceContact = 1500s});
  auto& svc = Service();

  // The check-in step only runs on a tick whose reconnect step found a controller.
  svc.RunWatchdogTick();
  EXPECT_EQ(Row("late").Status, "online");

  Insert({.id = "other", .status = "error"});
  svc.RunWatchdogTick();
  // The tick's refreshes may still be running when it returns, so the rows are read after this
  // wait.
  svc.WaitIdle();
  EXPECT_EQ(Row("late").Status, "offline");
  EXPECT_EQ(Row("onTime").Status, "online");
  EXPECT_EQ(Row("other").Status, "online");  // reconnected by the same tick
}

TEST_F(HardwareServiceTest, WatchdogTickRefreshesOnlyWhatMayBeReached) {
  Insert({.id = "down", .status = "offline"});
  Insert({.id = "updating", .status = "updating"});
  Insert({.id = "asleepErr", .status = "error", .mode = "deep_sleep", .sleep = 600, .sinceContact = 100s});
  // Contact 100 s ago lies well inside the 600 + 120 s window, yet the board is refreshed: the
  // window does not hold back a deep-sleep controller whose status is "offline".
  Insert({.id = "asleepOff", .status = "offline", .mode = "deep_sleep", .sleep = 600, .sinceContact = 100s});
  Insert({.id = "up", .status = "online"});
  auto& svc = Service();
  svc.RunWatchdogTick();
  svc.WaitIdle();
  EXPECT_EQ(Row("down").Status, "online");
  EXPECT_EQ(Row("updating").Status, "online");
  EXPECT_EQ(Row("asleepErr").Status, "error");  // deep sleep: only "sleeping" or "offline" is retried
  EXPECT_EQ(Row("asleepOff").Status, "sleeping");
  EXPECT_EQ(Row("up").Status, "online");
  // Each of down, updating: PING + INFO; asleepOff: PING + SET_MODE.
  EXPECT_EQ(board.Received().size(), 6u);
}

TEST_F(HardwareServiceTest, WatchdogTaskPicksUpAnOfflineController) {
  Insert({.id = "down"});
  Recorder rec;
  rec.Listen(bus_, "DEVICE_ONLINE");
  auto& svc = Service();
  svc.StartWatchdog();
  svc.StartWatchdog();  // a second start changes nothing
  // The watchdog works in the background, so the test waits for the event. Reading the row
  // straight afterwards relies on the status being stored before the event is published.
  ASSERT_TRUE(rec.WaitCount(1));
  EXPECT_EQ(json::GetString(rec.Events()[0].second, "id"), "down");
  EXPECT_EQ(Row("down").Status, "online");
}

TEST_F(HardwareServiceTest, SyncRefreshesAlwaysOnAndUpdatingControllers) {
  Insert({.id = "plain"});
  Insert({.id = "flashing", .status = "updating", .mode = "deep_sleep", .sinceContact = 10000s});
  // Its last contact is far beyond 1800 + 120 = 1920 s, so the window is not what keeps it
  // offline: the sync passes over deep-sleep controllers unless they are "updating".
  Insert({.id = "battery", .status = "offline", .mode = "deep_sleep", .sinceContact = 10000s});
  auto& svc = Service();
  ASSERT_TRUE(svc.SyncAllControllers().ok());
  svc.WaitIdle();
  EXPECT_EQ(Row("plain").Status, "online");
  EXPECT_EQ(Row("flashing").Status, "sleeping");  // found awake in deep-sleep mode
  EXPECT_EQ(Row("battery").Status, "offline");
}

// The overlap is held open by one unanswered PING with a 3 s timeout. The second call must return
// within that time, or the first refresh's retry would raise the received count to 2.
TEST_F(HardwareServiceTest, OverlappingRefreshOfOneControllerReturnsAtOnce) {
  sim::Rule holdFirst;
  holdFirst.cmd = "PING";
  holdFirst.silent = true;
  holdFirst.times = 1;
  Script({holdFirst});
  Insert({.id = "busy"});
  auto t = Fast();
  t.pingTimeout = 3s;
  auto& svc = Service(t);
  std::jthread first([&] { EXPECT_TRUE(svc.RefreshController("busy").ok()); });
  // Proves that the first refresh is under way before the second begins; without it, either call
  // could come first.
  ASSERT_TRUE(board.WaitReceived(1, 10s));
  // The first refresh now waits for its unanswered PING.
  EXPECT_TRUE(svc.RefreshController("busy").ok());
  EXPECT_EQ(board.Received().size(), 1u);
  first.join();
  // The second PING is the first refresh's own retry, so the overlapping call added nothing to the
  // traffic.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"PING", "PING", "INFO"}));
  EXPECT_EQ(Row("busy").Status, "online");
}

// The first ping meets an unscripted board, which answers; the second runs into the 300 ms limit.
// Unlike RefreshController, the failure leaves the stored "online" in place.
TEST_F(HardwareServiceTest, PingOnceAnswersWhetherTheBoardReplied) {
  Insert({.id = "c1", .status = "online"});
  auto& svc = Service();
  EXPECT_TRUE(svc.PingControllerOnce("c1"));
  sim::Rule silent;
  silent.silent = true;
  Script({silent});
  EXPECT_FALSE(svc.PingControllerOnce("c1"));
  EXPECT_EQ(Row("c1").Status, "online");  // a single ping changes no status
}

}  // namespace
}  // namespace vm::hardware
