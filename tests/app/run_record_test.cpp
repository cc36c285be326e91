// What one run leaves behind, byte for byte: the execution trace and session rows the recorder
// writes and every message the browser receives on /ws, for a flow with a block of every kind, run
// once inside a time window (its id on every event) and once outside one. The run goes the whole
// road of a live process: the automation service's engine and telemetry hub, the store drain onto
// the bus, the history recorder over a SQLite file, the push channel's bridge and hub, and a
// WebSocket client on a real socket. The hardware and the run's clock are stand-ins whose answers
// and time never vary, so every byte is fixed; the expected text is in run_record_golden.h.
//
// VM_RUN_RECORD_OUT=<file> writes what the run left, in the same form, for a reviewed update of the
// expected text.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/run_record_golden.h"
#include "automation_service/automation_service.h"
#include "core/bus.h"
#include "core/json.h"
#include "core/time_service.h"
#include "core/unix_time.h"
#include "db/database.h"
#include "db/flow_store.h"
#include "db/init_db.h"
#include "history/historian.h"
#include "http/push_channel.h"
#include "http/server.h"
#include "support/temp_files.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;

// 2026-01-15 10:00:00 UTC, for the recorder's clock and the run's.
const auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1768471200));

// A run clock that stands still until the run waits: a wait moves it on by its length at once.
class StepClock : public automation::RunClock {
 public:
  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool WaitFor(std::stop_token stop, std::chrono::nanoseconds d) override {
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mu_);
    if (d > std::chrono::nanoseconds::zero())
      now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    return true;
  }

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point now_ = kStart;
};

// The installation: a probe, a pump witnessed by a flow meter, a valve, and a probe that never
// answers. Every answer is fixed.
class FixedHardware : public automation::HardwareAdapter {
 public:
  Result<automation::DurationEstimate> EstimateDuration(const std::string& deviceId, const std::string&,
                                                        const json::Value&) override {
    if (deviceId == "pump-1") return automation::DurationEstimate{.Seconds = 2, .TargetMl = 50};
    return automation::DurationEstimate{};
  }
  Result<json::Value> GetLastReading(const std::string& deviceId) override {
    if (deviceId == "probe-1")
      return json::Map({{"name", "Tank probe"},
                        {"type", "TEMPERATURE"},
                        {"analyticsLabel", "tank_temp"},
                        {"unit", "C"},
                        {"raw", 2150},
                        {"rawUnit", "mV"},
                        {"value", 21.5}});
    if (deviceId == "pump-1")
      return json::Map(
          {{"name", "Dosing pump"}, {"type", "PUMP"}, {"resourceRole", "nutrient_a"}, {"relatedSensorId", "meter-1"}});
    if (deviceId == "meter-1") return json::Map({{"unit", "L"}, {"value", 3}});
    if (deviceId == "valve-1") return json::Map({{"name", "Drain valve"}, {"type", "VALVE"}});
    return Error("device not found: " + deviceId);
  }
  Result<double> ReadSensor(const std::string& deviceId) override {
    if (deviceId == "probe-1") return 21.5;
    if (deviceId == "meter-1") {
      std::lock_guard lock(mu_);
      meter_ += 0.25;
      return meter_;
    }
    return Error("sensor offline: " + deviceId);
  }
  Result<json::Value> SendCommand(const std::string& deviceId, const std::string& action, const json::Value&) override {
    return json::Map({{"action", action}, {"deviceId", deviceId}, {"status", "ok"}});
  }
  void Settle(const std::string&, const std::vector<std::string>&, const std::string&, const json::Value&) override {}

 private:
  std::mutex mu_;
  double meter_ = 3;
};

std::string Node(const std::string& id, const std::string& type, json::Value params, json::Value data = nullptr) {
  json::Value n = {{"id", id}, {"type", type}, {"position", {{"x", 0}, {"y", 0}}}, {"params", std::move(params)}};
  if (!data.is_null()) n["data"] = std::move(data);
  return json::Dump(n);
}

// A block of every kind, with a loop, both outcomes of a condition, a block that fails and goes
// on, a disabled block, and a timed, witnessed dose.
db::Flow GoldenFlow() {
  const std::vector<std::string> nodes = {
      Node("s", "START", {{"label", "Begin"}}),
      Node("m1", "MATH_VARIABLE",
           {{"label", "Add"}, {"targetVariable", "x"}, {"operation", "ADD"}, {"operandValue", 2.5}},
           {{"notificationChannelId", "chan-1"}, {"notificationMode", "always"}}),
      Node("c1", "CONDITION", {{"label", "Big enough"}, {"variable", "{{x}}"}, {"operator", ">"}, {"value", 1}}),
      Node("c2", "IF", {{"label", "Level"}, {"variable", "{{level}}"}, {"operator", "=="}, {"value", 10.2}}),
      Node("lg1", "LOG", {{"label", "Say"}, {"level", "info"}, {"message", "tank <ok> & \"fine\""}}),
      Node("lg2", "LOG", {{"label", "Show x"}, {"level", "warn"}, {"message", "{{x}}"}}),
      Node("lp", "LOOP", {{"label", "Twice"}, {"limitMode", "COUNT"}, {"count", 2}, {"exitMessage", "done looping"}}),
      Node("m2", "MATH_VARIABLE",
           {{"label", "Double"}, {"targetVariable", "x"}, {"operation", "MULTIPLY"}, {"operandValue", 2}}),
      Node("dv", "DYNAMIC_VALUE",
           {{"label", "Band"},
            {"watchVariable", "{{x}}"},
            {"targetVariable", "band"},
            {"rules",
             {{{"operator", ">"}, {"value", 100}, {"setValue", 3}},
              {{"operator", "between"}, {"value", 5}, {"valueMax", 50}, {"setValue", 2}}}},
            {"hasDefault", true},
            {"defaultValue", 1}}),
      Node("w", "WAIT", {{"label", "Settle"}, {"duration", 1.5}, {"durationUnit", "sec"}}),
      Node("sr", "SENSOR_READ", {{"label", "Probe"}, {"deviceId", "probe-1"}, {"variable", "temp"}}),
      Node("bad", "SENSOR_READ",
           {{"label", "Dead probe"},
            {"deviceId", "probe-9"},
            {"retryCount", 1},
            {"retryDelay", -1},
            {"onFailure", "CONTINUE"}}),
      Node("off", "LOG", {{"label", "Skipped"}, {"message", "never"}, {"disabled", true}}),
      Node("dose", "ACTUATOR_SET",
           {{"label", "Dose"},
            {"deviceId", "pump-1"},
            {"action", "DOSE"},
            {"amount", 50},
            {"amountUnit", "ml"},
            {"safetyTtl", 30},
            {"safetyTtlUnit", "sec"},
            {"witnessDelay", 2},
            {"witnessDelayUnit", "sec"}}),
      Node("valve", "ACTUATOR_SET", {{"label", "Close"}, {"deviceId", "valve-1"}, {"action", "OFF"}}),
      Node("g", "FLOW_CONTROL", {{"label", "Jump"}, {"controlType", "GOTO"}, {"targetLabel", "End"}}),
      Node("e", "END", {{"label", "End"}}),
  };
  const std::vector<std::vector<std::string>> edges = {
      {"s", "m1", ""},        {"m1", "c1", ""},      {"c1", "c2", "true"}, {"c1", "e", "false"}, {"c2", "lg1", "true"},
      {"c2", "lg1", "false"}, {"lg1", "lg2", ""},    {"lg2", "lp", ""},    {"lp", "m2", "body"}, {"m2", "lp", ""},
      {"lp", "dv", "exit"},   {"dv", "w", ""},       {"w", "sr", ""},      {"sr", "bad", ""},    {"bad", "off", ""},
      {"off", "dose", ""},    {"dose", "valve", ""}, {"valve", "g", ""},   {"g", "e", ""},
  };
  std::string nodeText = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) nodeText += (i ? "," : "") + nodes[i];
  nodeText += "]";
  json::Value edgeList = json::Value::array();
  for (std::size_t i = 0; i < edges.size(); ++i) {
    json::Value e = {{"id", "e" + std::to_string(i)}, {"source", edges[i][0]}, {"target", edges[i][1]}};
    if (!edges[i][2].empty()) e["sourceHandle"] = edges[i][2];
    edgeList.push_back(std::move(e));
  }
  db::Flow f;
  f.ID = "golden";
  f.Name = "Golden flow";
  f.NodesJSON = nodeText;
  f.EdgesJSON = json::Dump(edgeList);
  f.VariablesJSON = R"([{"id":"x","name":"x","type":"number","value":1}])";
  f.ZonesJSON = "[]";
  f.IsActive = true;
  return f;
}

// A browser on /ws: every message pushed, one per line of a frame.
class Browser {
  using tcp = boost::asio::ip::tcp;

 public:
  explicit Browser(int port) : ws_(ioc_) {
    tcp::resolver resolver(ioc_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    Read();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Browser() {
    ioc_.stop();
    thread_.join();
  }
  // Waits until `n` messages have come; answers them all.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kDeadline, [&] { return messages_.size() >= n; });
    return messages_;
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  void Read() {
    ws_.async_read(buf_, [this](boost::beast::error_code ec, std::size_t) {
      if (ec) return;
      std::string frame = boost::beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
      {
        std::lock_guard lock(mu_);
        std::istringstream lines(frame);
        for (std::string line; std::getline(lines, line);) messages_.push_back(line);
      }
      cv_.notify_all();
      Read();
    });
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The lines of `want` missing from `got` and those `got` has beyond `want`, for the failure message.
std::string Difference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::string out;
  for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    const std::string w = i < want.size() ? want[i] : "<none>";
    const std::string g = i < got.size() ? got[i] : "<none>";
    if (w != g) out += "line " + std::to_string(i + 1) + "\n  want " + w + "\n  got  " + g + "\n";
  }
  return out;
}

// A reading's time is written in the machine's own zone; the run's clock only ever stands on whole
// half seconds of its first minute, so those instants are written in UTC for the comparison.
std::string InUtc(std::string line) {
  for (int half = 0; half < 120; ++half) {
    const auto at = kStart + std::chrono::milliseconds(500 * half);
    const std::string local = FormatRfc3339(at, TimeZone::Local());
    const std::string utc = FormatRfc3339(at, TimeZone::Utc());
    if (local == utc) continue;
    for (std::size_t i = line.find(local); i != std::string::npos; i = line.find(local, i + utc.size()))
      line.replace(i, local.size(), utc);
  }
  return line;
}

class RunRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto db = db::OpenAndMigrate(dir_ / "vm.db", false);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
    ASSERT_TRUE(time_.SetTimezone("Europe/Sofia").ok());
    ASSERT_TRUE(db::InsertFlow(*db_, GoldenFlow()).ok());

    history_ = std::make_unique<history::HistorianService>(*db_, time_);
    ASSERT_TRUE(history_->Subscribe(bus_).ok());
    push_ = std::make_unique<http::PushChannel>(bus_);
    push_->Start();
    server_ = std::make_unique<http::Server>([](http::Request&) { return http::Response{}; });
    push_->AttachTo(*server_);
    ASSERT_TRUE(server_->Listen("0").ok());
    serving_ = std::thread([this] { (void)server_->Serve(); });
    automation_ = std::make_unique<automation::AutomationService>(automation::AutomationService::Options{
        .db = *db_, .bus = bus_, .hardware = std::make_shared<FixedHardware>(), .clock = clock_});
    automation_->AttachToWebSocket(*push_);
    browser_ = std::make_unique<Browser>(server_->Port());
    ASSERT_EQ(browser_->WaitFor(1).size(), 1u);  // the welcome: from here on every broadcast reaches it
  }

  void TearDown() override {
    browser_.reset();
    if (automation_) automation_->Shutdown();
    if (server_) (void)server_->Shutdown(10s);
    if (serving_.joinable()) serving_.join();
    bus_.Shutdown();
    if (history_) history_->Stop();
  }

  // Every row of the query, one line each: its columns as a JSON object in column order.
  std::vector<std::string> Rows(const std::string& sql) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      std::vector<std::string> rows;
      while (q.executeStep()) {
        json::Value row = json::Value::object();
        for (int i = 0; i < q.getColumnCount(); ++i) {
          const SQLite::Column col = q.getColumn(i);
          if (col.isNull()) {
            row[q.getColumnName(i)] = nullptr;
          } else if (col.isInteger()) {
            row[q.getColumnName(i)] = col.getInt64();
          } else if (col.isFloat()) {
            row[q.getColumnName(i)] = col.getDouble();
          } else {
            row[q.getColumnName(i)] = col.getString();
          }
        }
        rows.push_back(json::Dump(row));
      }
      return rows;
    });
  }

  int64_t EndedSessions() {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT COUNT(*) FROM sessions WHERE status = 'COMPLETED'");
      q.executeStep();
      return q.getColumn(0).getInt64();
    });
  }

  testsupport::TempDir dir_{"run-record"};
  std::unique_ptr<db::Database> db_;
  ManualClock wall_{kStart};
  TimeService time_{nullptr, wall_};
  bus::EventBus bus_;
  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  std::unique_ptr<history::HistorianService> history_;
  std::unique_ptr<http::PushChannel> push_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::unique_ptr<automation::AutomationService> automation_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(RunRecord, RowsAndBrowserMessagesOfARunStayByteForByteTheSame) {
  // Inside a window, as the scheduler starts it, with a tolerance-carrying variable.
  automation::ScheduledRun inWindow{
      .ContextID = "run-in-window",
      .FlowID = "golden",
      .Variables = {{.VarID = "level", .Var = {.Value = 10, .Tolerance = 0.5, .TolMode = "symmetric"}}},
      .Meta = {{"type", "trigger"},
               {"windowId", "win-7"},
               {"windowName", "Morning"},
               {"triggerId", "trig-3"},
               {"triggerName", "Dry"},
               {"programId", "plan-1"},
               {"templateName", "Lettuce"}}};
  ASSERT_TRUE(automation_->StartScheduledSync(inWindow, {}).ok());
  // Outside any window, with the variable plain.
  automation::ScheduledRun outside{
      .ContextID = "run-outside",
      .FlowID = "golden",
      .Variables = {{.VarID = "level", .Var = {.Value = 10, .Tolerance = 0, .TolMode = ""}}},
      .Meta = {{"type", "manual_intervention"}}};
  ASSERT_TRUE(automation_->StartScheduledSync(outside, {}).ok());

  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (EndedSessions() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(EndedSessions(), 2);
  ASSERT_TRUE(history_->WaitIdle());

  std::vector<std::string> want = Lines(golden::kRunRecord);
  std::vector<std::string> got = Rows("SELECT * FROM sessions ORDER BY start_time, id");
  for (std::string& r : Rows("SELECT * FROM execution_traces ORDER BY id")) got.push_back(std::move(r));
  got.push_back("--- /ws");
  const auto mark = std::find(want.begin(), want.end(), "--- /ws");
  const std::size_t wantMessages = mark == want.end() ? 1 : static_cast<std::size_t>(want.end() - mark - 1);
  // The live stream and the bus reach the browser side by side: their messages are compared in
  // order of their text.
  std::vector<std::string> messages = browser_->WaitFor(wantMessages);
  std::sort(messages.begin(), messages.end());
  for (std::string& m : messages) got.push_back(std::move(m));

  for (std::string& line : got) line = InUtc(line);
  if (const char* out = std::getenv("VM_RUN_RECORD_OUT")) std::ofstream(out) << Join(got);
  EXPECT_EQ(want, got) << Difference(want, got);
}

}  // namespace
}  // namespace vm
