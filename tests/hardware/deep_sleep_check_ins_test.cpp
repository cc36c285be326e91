// The battery boards' check-in end to end below the HTTP layer: the board link's receiver on a real
// UDP socket on loopback, the hardware layer's check-ins against a migrated SQLite file. What a
// board is answered, what reaches the read pipeline, and what is stored.
#include "hardware/deep_sleep_check_ins.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/check_in_exchange.h"
#include "board/telemetry_receiver.h"
#include "db/controller_store.h"
#include "db/db_fixture.h"
#include "db/device_store.h"
#include "support/log_file.h"
#include "support/thread_count.h"

namespace vm::hardware {
namespace {

using board::TelemetryReceiver;
using json::Value;
using namespace std::chrono_literals;

// The read pipeline, recording what it is handed. Replies are parsed by a plain member lookup at
// the value path ("value" when none); a member "nan" parses to NaN.
class FakePipeline final : public PushedReadingPipeline {
 public:
  // One hand-over to the pipeline: the samples that survived parsing and range filtering, and the
  // single value worked out from them.
  struct Call {
    std::string deviceId;
    std::vector<double> samples;
    double consensus = 0;
  };

  // An id that was not added gives a null pointer, which is how a test gets a device whose driver
  // has no template.
  std::shared_ptr<const Value> DeviceTemplate(const std::string& id) const override {
    std::lock_guard lk(mu_);
    auto it = templates_.find(id);
    return it == templates_.end() ? nullptr : it->second;
  }
  // The path is noted before the lookup, so failed parses count in Paths() too. The processing
  // rules, when present, are appended to it as JSON, for example: value {"type":"direct"}.
  Result<double> ParseSample(const Value& reply, std::string_view valuePath, const Value* processing) const override {
    std::lock_guard lk(mu_);
    paths_.push_back(std::string(valuePath) + (processing != nullptr ? " " + json::Dump(*processing) : ""));
    const std::string path = valuePath.empty() ? "value" : std::string(valuePath);
    auto it = reply.find(path);
    if (it == reply.end()) return Error("no member " + path);
    // NaN is returned as a success, so it is up to the check-ins to throw the sample out.
    if (it->is_string() && *it == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (!it->is_number()) return Error("not a number");
    return it->get<double>();
  }
  // An empty parent is an error here and not an empty id, so an unwired sensor can match no
  // controller.
  Result<std::string> ControllerOf(const db::Device& device) const override {
    if (device.Hardware.ParentID.empty()) return Error("device " + device.ID + " is not wired to a controller");
    return device.Hardware.ParentID;
  }
  // The call is recorded before the failure is decided, so a device set up with Fail still appears
  // in Calls() although its readings were refused.
  Status ApplyCalibrationPipeline(db::Device& device, std::span<const double> samples, double consensus) override {
    std::lock_guard lk(mu_);
    calls_.push_back({device.ID, std::vector<double>(samples.begin(), samples.end()), consensus});
    if (failing_.count(device.ID) != 0) return Error("FROZEN SENSOR DETECTED");
    return {};
  }

  void AddTemplate(const std::string& id, const std::string& text) {
    std::lock_guard lk(mu_);
    templates_[id] = std::make_shared<const Value>(json::Parse(text));
  }
  void Fail(const std::string& deviceId) {
    std::lock_guard lk(mu_);
    failing_.insert({deviceId, true});
  }
  // Keyed by device, so a later call for the same device replaces the earlier one; CallCount
  // counts them separately.
  std::map<std::string, Call> Calls() const {
    std::lock_guard lk(mu_);
    std::map<std::string, Call> out;
    for (const auto& c : calls_) out[c.deviceId] = c;
    return out;
  }
  size_t CallCount() const {
    std::lock_guard lk(mu_);
    return calls_.size();
  }
  std::vector<std::string> Paths() const {
    std::lock_guard lk(mu_);
    return paths_;
  }

 private:
  // The receiver's threads call the pipeline while the test's thread sets it up or reads it, so
  // both sides take this lock. It is mutable because const methods lock it too.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Value>> templates_;
  // Used as a set: being present is what counts, the bool is not looked at.
  std::map<std::string, bool> failing_;
  std::vector<Call> calls_;
  // Mutable because ParseSample is const in the interface and still has to record its path.
  mutable std::vector<std::string> paths_;
};

using Board = test::UdpBoard;

// Reads through the pushed-reading pipeline's view: "value" at the top level.
constexpr const char* kAdcTemplate = R"({
  "id": "soil_adc",
  "commands": {"READ": {"hwCmd": "ANALOG_READ", "valuePath": "value", "responseProcessing": {"type": "direct"}}}
})";
// A UART sensor whose read params hold keys that belong to the live command path.
constexpr const char* kUartTemplate = R"({
  "id": "uart_probe",
  "argMapping": {"en": "$PIN", "aux": "$PIN2", "pin": "$PIN"},
  "commands": {"READ": {
    "hwCmd": "UART_TRANSFER",
    "params": {"pin": 99, "args": [1, 2], "baud": 9600, "delay": 250, "readLen": 8},
    "argMapping": {"rx": "$PIN", "tx": "$PIN2", "aux": "$PIN"},
    "valuePath": "data"
  }},
  "roles": {"temp": {"valuePath": "t"}, "humidity": {"label": "no path of its own"}}
})";
// The READ command has parameters but no hwCmd, so a job cannot be built from it.
constexpr const char* kNoHwCmdTemplate = R"({"id": "broken", "commands": {"READ": {"params": {"x": 1}}}})";

// Check-ins travel the whole way: board_ sends a datagram, receiver_ takes it and hands it to
// checkIns_, which uses the database and passes readings to sink_. A test then looks at the
// answer, the recorded calls, the stored rows or the log. Work may still be in hand when the
// answer arrives, so stop the receiver before reading rows or the log.
class DeepSleepCheckInsTest : public db::MigratedDbTest {
 protected:
  // A fixed clock lets a test compare the stored contact time exactly instead of within a
  // tolerance.
  static db::Time FixedNow() { return db::Time(std::chrono::seconds(1900000000)); }

  void SetUp() override {
    MigratedDbTest::SetUp();
    // Redirected before the receiver starts, so that its first lines are in the file Log() reads.
    test::LogToFile(dir_ / "receiver.log");
    sink_.AddTemplate("soil_adc", kAdcTemplate);
    sink_.AddTemplate("uart_probe", kUartTemplate);
    sink_.AddTemplate("broken", kNoHwCmdTemplate);
    // The check-ins work on the fixture's database, bus and pipeline, so these must outlive them;
    // TearDown keeps to that order.
    checkIns_ = std::make_unique<DeepSleepCheckIns>(*db_, bus_, sink_, &FixedNow);
    receiver_ = std::make_unique<TelemetryReceiver>(*checkIns_);
    // Port 0 lets the system choose, which keeps parallel runs from colliding; Send asks the
    // receiver for the port it got.
    auto st = receiver_->Start(0);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ASSERT_NE(receiver_->Port(), 0);
  }
  void TearDown() override {
    // The receiver goes first because it calls into the check-ins. The bus is then drained before
    // the base class takes the database down, so that no queued work finds it gone.
    receiver_.reset();
    checkIns_.reset();
    bus_.Executor().WaitIdle();
    test::LogToStdout();
    MigratedDbTest::TearDown();
  }

  // Tests fill this by position (id, mac, mode, sleep, retries, retryDelay), so a new field
  // belongs at the end. The default address is not loopback, which makes it visible when a
  // check-in replaces it.
  struct Ctl {
    std::string id;
    std::string mac;
    std::string mode = "deep_sleep";
    int64_t sleep = 1800;
    int64_t retries = 3;
    int64_t retryDelay = 5;
    std::string ip = "10.0.0.9";
  };
  // The row starts as offline, so a later "online" or "sleeping" can only come from a check-in.
  void AddController(const Ctl& c) {
    auto st = db_->Try([&](SQLite::Database& conn) {
      SQLite::Statement q(conn,
                          "INSERT INTO controllers (id, name, mac_address, status, is_active, conn_type, conn_ip, "
                          "operation_mode, sleep_interval, wifi_retries, wifi_retry_delay) "
                          "VALUES (?, ?, ?, 'offline', 1, 'network', ?, ?, ?, ?, ?)");
      q.bind(1, c.id);
      q.bind(2, "board " + c.id);
      q.bind(3, c.mac);
      q.bind(4, c.ip);
      q.bind(5, c.mode);
      q.bind(6, c.sleep);
      q.bind(7, c.retries);
      q.bind(8, c.retryDelay);
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // Builds the device without storing it, so a test can change its type, pins or parent before
  // calling Insert.
  db::Device Sensor(const std::string& id, const std::string& controllerId, const std::string& config) {
    db::Device d;
    d.ID = id;
    d.Name = "sensor " + id;
    d.Type = "SENSOR";
    d.IsEnabled = true;
    d.Status = "online";
    d.Hardware.ParentID = controllerId;
    auto cfg = db::DeviceConfig::FromJson(json::Parse(config));
    // A plain EXPECT, since ASSERT needs a function that returns void. On a bad config the device
    // keeps the default one and the failure is reported.
    EXPECT_TRUE(cfg.ok()) << config;
    if (cfg) d.Config = *cfg;
    // The order grows with each device built, which gives the job lists a known sequence.
    d.ControllerOrder = ++order_;
    d.CreatedAt = d.UpdatedAt = db::Now();
    return d;
  }
  void Insert(const db::Device& d) {
    auto st = db::InsertDevice(*db_, d);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  void Send(const std::string& text) { board_.Send(receiver_->Port(), text); }
  // Without an answer the failure is recorded and a null value returned, so the caller's
  // comparison fails as well instead of crashing.
  Value Answer() {
    auto a = board_.Receive();
    EXPECT_TRUE(a.has_value()) << "no answer";
    return a ? json::Parse(*a) : Value();
  }
  // Every line the receiver logged; the receiver is stopped first so that nothing is in hand.
  std::string Log() {
    // After this the fixture's receiver takes no more check-ins, so Log() belongs after the last
    // Send of a test.
    receiver_->Stop();
    return test::LoggedText(dir_ / "receiver.log");
  }
  // A lookup failure is recorded and an empty row returned, so the checks that follow can still
  // run.
  db::ControllerRow Controller(const std::string& id) {
    auto c = db::FindController(*db_, id);
    EXPECT_TRUE(c.ok()) << id;
    return c ? *c : db::ControllerRow{};
  }

  bus::EventBus bus_;
  FakePipeline sink_;
  Board board_;
  std::unique_ptr<DeepSleepCheckIns> checkIns_;
  std::unique_ptr<TelemetryReceiver> receiver_;
  int64_t order_ = 0;
};

// A plain substring search. The expected texts contain a real tab between the message and its JSON
// fields, so an editor that turns tabs into spaces breaks them.
bool LogContains(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

TEST_F(DeepSleepCheckInsTest, DeepSleepAnswerTakesDefaultsBelowTheLimitsAndPutsTheBoardToSleep) {
  // The values sit on both sides of the limits. A sleep of 119 becomes 1800 while 120 is kept;
  // retries of 0 or -2 become 3 while 1 is kept; a retry delay of 1 becomes 5 while 2 is kept.
  struct C {
    int64_t sleep, retries, retryDelay;
    const char* want;
  } cases[] = {
      {60, 0, 1, R"({"sleep":1800,"retries":3,"retryDelay":5,"jobs":null})"},
      {119, -2, 0, R"({"sleep":1800,"retries":3,"retryDelay":5,"jobs":null})"},
      {120, 1, 2, R"({"sleep":120,"retries":1,"retryDelay":2,"jobs":null})"},
      {3600, 7, 30, R"({"sleep":3600,"retries":7,"retryDelay":30,"jobs":null})"},
  };
  db::Device pump = Sensor("pump", "c1", R"({"driverId":"soil_adc"})");
  pump.Type = "ACTUATOR";  // wired to c1, but no job
  Insert(pump);
  int n = 0;
  for (const C& c : cases) {
    const std::string id = "c" + std::to_string(++n);
    AddController({id, "AA:BB:CC:00:00:0" + std::to_string(n), "deep_sleep", c.sleep, c.retries, c.retryDelay});
    // The MAC is sent in lower case with dashes but stored in upper case with colons, so the board
    // is found only if the two spellings are brought to one form.
    Send(json::Dump(json::Map({{"type", "HELLO"}, {"mac", "aa-bb-cc-00-00-0" + std::to_string(n)}})));
    auto answer = board_.Receive();
    ASSERT_TRUE(answer.has_value()) << id;
    // Compared as raw text, so the order of the members and the null for an empty job list are
    // part of what is checked.
    EXPECT_EQ(*answer, c.want) << id;
  }
  // The answer can reach the board before the rows are written; stopping the receiver finishes
  // that work first.
  receiver_->Stop();
  // The sleep goes through the status cascade: what is wired to the board sleeps with it.
  auto stored = db::FindDevice(*db_, "pump");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Status, "sleeping");
  for (int i = 1; i <= n; ++i) {
    const auto c = Controller("c" + std::to_string(i));
    EXPECT_EQ(c.Status, "sleeping");
    EXPECT_EQ(c.Connection.IP, "127.0.0.1");  // the board's new address is kept
    EXPECT_EQ(c.LastConnectionCheck, FixedNow());
    EXPECT_EQ(c.OperationMode, "deep_sleep");
  }
}

TEST_F(DeepSleepCheckInsTest, AwakeOrUnsetModeTellsTheBoardToStopSleeping) {
  // An empty mode is treated as awake, and the check-in also writes it back as "always_on", which
  // is checked at the end.
  AddController({"c1", "AA:BB:CC:DD:EE:01", ""});
  AddController({"c2", "AA:BB:CC:DD:EE:02", "always_on"});
  // A sensor that would get a job if the board slept; the bare {"sleep":0} shows that an awake
  // board is sent none.
  Insert(Sensor("s1", "c1", R"({"driverId":"soil_adc"})"));
  for (const char* mac : {"AA:BB:CC:DD:EE:01", "aa:bb:cc:dd:ee:02"}) {
    Send(json::Dump(json::Map({{"type", "HELLO"}, {"mac", mac}})));
    EXPECT_EQ(json::Dump(Answer()), R"({"sleep":0})") << mac;
  }
  receiver_->Stop();
  for (const char* id : {"c1", "c2"}) {
    const auto c = Controller(id);
    EXPECT_EQ(c.OperationMode, "always_on") << id;
    EXPECT_EQ(c.Status, "online") << id;
  }
}

TEST_F(DeepSleepCheckInsTest, BurstIsParsedFilteredByRangeAndAveraged) {
  AddController({"c1", "AA:BB:CC:DD:EE:01", "always_on"});
  // The range 0 to 50 throws out the 85.0 of this burst. The other four samples give 20.2.
  Insert(Sensor("s1", "c1", R"({"driverId":"soil_adc","validation":{"range":{"min":0,"max":50}}})"));
  // Samples as reply objects, parsed at the active role's value path, else the read command's.
  Insert(Sensor("s2", "c1", R"({"driverId":"uart_probe","activeRole":"temp"})"));
  // The role "humidity" has no value path, so the samples are read at the command's own path,
  // "data".
  Insert(Sensor("s3", "c1", R"({"driverId":"uart_probe","role":"humidity"})"));
  Insert(Sensor("s4", "c1", R"({"driverId":"soil_adc"})"));
  // Bare numbers are taken as they are, and objects go through ParseSample. Text, true and null
  // are neither and are dropped with a log line.
  Send(R"({"type":"TELEMETRY","mac":"AA:BB:CC:DD:EE:01","readings":{
    "s1":[20.1, 20.3, 85.0, 20.2, 20.2],
    "s2":[{"t":21}, {"t":"nan"}, {"bad":1}, "text", true, null, {"t":23}],
    "s3":[{"data":4}],
    "s4":[{"value":1}, {"value":2}, {"value":3}, 1000]
  }})");
  EXPECT_EQ(json::Dump(Answer()), R"({"sleep":0})");
  const auto calls = sink_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls.at("s1").samples, (std::vector<double>{20.1, 20.3, 20.2, 20.2}));
  EXPECT_DOUBLE_EQ(calls.at("s1").consensus, 20.2);
  EXPECT_EQ(calls.at("s2").samples, (std::vector<double>{21, 23}));
  // Of seven samples two are left: the NaN, the object without "t" and the three values of the
  // wrong kind are gone, and (21 + 23) / 2 is 22.
  EXPECT_DOUBLE_EQ(calls.at("s2").consensus, 22);
  EXPECT_EQ(calls.at("s3").samples, (std::vector<double>{4}));
  // The outlier does not pull the result: from 1, 2, 3 and 1000 it is (2 + 3) / 2 = 2.5, where a
  // plain mean would give 251.5.
  EXPECT_DOUBLE_EQ(calls.at("s4").consensus, 2.5);
  const auto paths = sink_.Paths();
  // Four parses for the four objects of s2, the failed and the NaN one included; its other three
  // samples never reached the parser.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "t"), 4);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "data"), 1);
  // The three objects of s4. Its bare 1000 and the numbers of s1 are not parsed and leave no path.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), R"(value {"type":"direct"})"), 3);

  const std::string log = Log();
  EXPECT_TRUE(LogContains(log, R"(Valid range filtered	{"deviceId":"s1","rejected":1,"remaining":4})")) << log;
  // The rejected sample is logged as JSON text inside a JSON string, hence the escaped quotes
  // around the word.
  EXPECT_TRUE(LogContains(log, R"(Cannot parse sample	{"deviceId":"s2","raw":"\"text\""})")) << log;
  EXPECT_TRUE(LogContains(log, R"(Cannot parse sample	{"deviceId":"s2","raw":"null"})")) << log;
  EXPECT_EQ(Controller("c1").Status, "online");
}

// Three sensors fail at three different stages: parsing, the range filter and the calibration
// pipeline. A fourth in the same datagram has to come through untouched.
TEST_F(DeepSleepCheckInsTest, FailedDevicesFallBackWithoutWritingAndDoNotStopTheOthers) {
  AddController({"c1", "AA:BB:CC:DD:EE:01", "always_on"});
  // The fallback needs two things: this action in the config and a last reading on the device,
  // which the loop below supplies.
  const std::string lastValid = R"({"driverId":"soil_adc","validation":{"fallbackAction":"useLastValid",)"
                                R"("range":{"min":0,"max":50}}})";
  for (const char* id : {"unparsed", "outOfRange", "frozen"}) {
    db::Device d = Sensor(id, "c1", lastValid);
    d.LastReading = db::DeviceLastReading{7.5, 750, "C", "adc", db::Now()};
    Insert(d);
  }
  Insert(Sensor("good", "c1", R"({"driverId":"soil_adc"})"));
  sink_.Fail("frozen");
  // The values 51 and -1 lie just outside 0 to 50. The 10 for "frozen" is in range, so that device
  // gets as far as the pipeline and is refused there.
  Send(R"({"type":"TELEMETRY","mac":"AA:BB:CC:DD:EE:01","readings":{
    "unparsed":["x", {"nothing":1}], "outOfRange":[51, -1], "frozen":[10], "good":[4, 6]}})");
  EXPECT_EQ(json::Dump(Answer()), R"({"sleep":0})");
  const std::string log = Log();
  for (const char* id : {"unparsed", "outOfRange", "frozen"}) {
    EXPECT_TRUE(LogContains(
        log, std::string(R"(Using last valid reading as fallback	{"deviceId":")") + id + R"(","value":7.5})"))
        << id << "\n"
        << log;
    auto d = db::FindDevice(*db_, id);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d->LastReading && d->LastReading->Value);
    // The fallback is a matter of the log: the stored reading is still 7.5, and none of the pushed
    // samples has replaced it.
    EXPECT_EQ(*d->LastReading->Value, 7.5);
  }
  EXPECT_TRUE(LogContains(log, R"(No parseable samples — skipping device	{"deviceId":"unparsed"})"));
  EXPECT_TRUE(LogContains(log, R"(All samples rejected by valid range — fallback	{"deviceId":"outOfRange"})"));
  EXPECT_TRUE(
      LogContains(log, R"(Calibration pipeline error	{"deviceId":"frozen","error":"FROZEN SENSOR DETECTED"})"));
  const auto calls = sink_.Calls();
  // These two must not reach the pipeline at all. "frozen" is left out of the sum because its call
  // is recorded before it fails.
  EXPECT_EQ(calls.count("unparsed") + calls.count("outOfRange"), 0u);
  ASSERT_EQ(calls.count("good"), 1u);
  EXPECT_DOUBLE_EQ(calls.at("good").consensus, 5);
}

// A datagram names its devices freely, so the binding to the board is checked per device. One
// foreign or unknown id must not cost the board its answer or its own readings.
TEST_F(DeepSleepCheckInsTest, ReadingsOnlyCountForDevicesOfTheReportingBoard) {
  AddController({"c1", "AA:BB:CC:DD:EE:01", "always_on"});
  AddController({"c2", "AA:BB:CC:DD:EE:02", "always_on"});
  Insert(Sensor("mine", "c1", R"({"driverId":"soil_adc"})"));
  Insert(Sensor("theirs", "c2", R"({"driverId":"soil_adc"})"));
  // Wired to no controller: ControllerOf returns an error for it, and the outcome is the same as
  // for a sensor of another board.
  Insert(Sensor("loose", "", R"({"driverId":"soil_adc"})"));
  Send(R"({"type":"TELEMETRY","mac":"AA:BB:CC:DD:EE:01",
    "readings":{"theirs":[1], "loose":[2], "ghost":[3], "mine":[4]}})");
  EXPECT_EQ(json::Dump(Answer()), R"({"sleep":0})");
  const std::string log = Log();
  const auto calls = sink_.Calls();
  ASSERT_EQ(calls.size(), 1u) << log;
  EXPECT_EQ(calls.begin()->first, "mine");
  EXPECT_TRUE(LogContains(log, R"(Device not found	{"deviceId":"ghost"})")) << log;
  // The expected text stops after the controller id without a closing brace, so further fields may
  // follow it in the log line.
  EXPECT_TRUE(
      LogContains(log, R"(not bound to this controller — ignoring	{"deviceId":"theirs","controllerId":"c1")"))
      << log;
  EXPECT_TRUE(
      LogContains(log, R"(not bound to this controller — ignoring	{"deviceId":"loose","controllerId":"c1")"))
      << log;
}

TEST_F(DeepSleepCheckInsTest, JobsCarryTheReadCommandOfEachWiredSensor) {
  AddController({"c1", "AA:BB:CC:DD:EE:01"});
  AddController({"c2", "AA:BB:CC:DD:EE:02"});
  // A sample count of 0 becomes 1 in the job. The delay of 50 loses to the 250 in the template's
  // READ params.
  db::Device uart = Sensor("uart", "c1", R"({"driverId":"uart_probe","sampling":{"count":0,"delayMs":50}})");
  uart.Hardware.Pins = {{"RX", 16, "RX"}, {"TX", 17, "TX"}};
  uart.Hardware.Pin = 4;  // the pin list wins
  Insert(uart);
  db::Device adc = Sensor("adc", "c1", R"({"driverId":"soil_adc","sampling":{"count":5,"delayMs":20}})");
  // With a single pin the args are [34], and as this template has no delay of its own, the 20 from
  // the sampling config is used.
  adc.Hardware.Pin = 34;
  Insert(adc);
  // Without a pin the job has no "args" member at all, and without a sampling config it asks for
  // one sample and no delay.
  Insert(Sensor("bare", "c1", R"({"driverId":"soil_adc"})"));
  db::Device single = Sensor("single", "c1", R"({"driverId":"uart_probe"})");
  // The job therefore lacks "tx", while "rx", "en" and "aux" all become 5.
  single.Hardware.Pin = 5;  // "$PIN" only; there is no second pin for "$PIN2"
  Insert(single);
  // Left out: no driver, unknown template, no hwCmd; not a sensor, disabled, a child device, and
  // a sensor of another board.
  Insert(Sensor("nodriver", "c1", R"({})"));
  Insert(Sensor("unknown", "c1", R"({"driverId":"nope"})"));
  Insert(Sensor("nohw", "c1", R"({"driverId":"broken"})"));
  db::Device pump = Sensor("pump", "c1", R"({"driverId":"soil_adc"})");
  pump.Type = "ACTUATOR";
  Insert(pump);
  db::Device off = Sensor("off", "c1", R"({"driverId":"soil_adc"})");
  off.IsEnabled = false;
  Insert(off);
  // Inserted after "adc", the device it names as its parent.
  db::Device child = Sensor("child", "c1", R"({"driverId":"soil_adc"})");
  child.ParentDeviceID = "adc";
  Insert(child);
  Insert(Sensor("other", "c2", R"({"driverId":"soil_adc"})"));

  Send(R"({"type":"HELLO","mac":"AA:BB:CC:DD:EE:01"})");
  const Value answer = Answer();
  // In the uart job the pins 16 and 17 replace the template's args [1, 2], and its "pin": 99 is
  // dropped. "aux" is 16 because the READ command's mapping to $PIN beats the template's mapping
  // to $PIN2; "en" is mapped only at template level and still applies. Jobs come in the order the
  // sensors were created.
  EXPECT_EQ(json::Dump(answer["jobs"]), json::Dump(json::Parse(R"([
    {"args":[16,17],"aux":16,"baud":9600,"cmd":"UART_TRANSFER","delay":250,"deviceId":"uart","en":16,
     "readLen":8,"rx":16,"samples":1,"tx":17},
    {"args":[34],"cmd":"ANALOG_READ","delay":20,"deviceId":"adc","samples":5},
    {"cmd":"ANALOG_READ","delay":0,"deviceId":"bare","samples":1},
    {"args":[5],"aux":5,"baud":9600,"cmd":"UART_TRANSFER","delay":250,"deviceId":"single","en":5,
     "readLen":8,"rx":5,"samples":1}
  ])")));
  const std::string log = Log();
  // A sensor whose job cannot be built is logged with the reason and skipped; the rest of the list
  // still goes out.
  EXPECT_TRUE(
      LogContains(log, R"("deviceId":"nodriver","name":"sensor nodriver","error":"device nodriver has no driverId")"))
      << log;
  EXPECT_TRUE(LogContains(
      log, R"("deviceId":"unknown","name":"sensor unknown","error":"device template not found for driverId=nope")"))
      << log;
  EXPECT_TRUE(
      LogContains(log, R"("deviceId":"nohw","name":"sensor nohw","error":"no hwCmd found in template READ command")"))
      << log;
  EXPECT_TRUE(LogContains(log, R"(Config sent to controller	{"controllerId":"c1","jobs":4,"sleep":1800})")) << log;
}

TEST_F(DeepSleepCheckInsTest, LongJobListIsCutToWhatTheFirmwareReads) {
  AddController({"c1", "AA:BB:CC:DD:EE:01"});
  // The long params make each job large enough that thirty of them cannot fit in one answer.
  sink_.AddTemplate("wide", R"({"id":"wide","commands":{"READ":{"hwCmd":"I2C_READ",
    "params":{"register":"0x00000000000000000000","length":16,"note":"padding padding padding"}}}})");
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) {
    // Counting from 100 keeps the ids equally long, so the jobs have the same size and the fit
    // check below is exact.
    ids.push_back("sensor-" + std::to_string(100 + i));
    Insert(Sensor(ids.back(), "c1", R"({"driverId":"wide"})"));
  }
  Send(R"({"type":"HELLO","mac":"AA:BB:CC:DD:EE:01"})");
  auto raw = board_.Receive();
  ASSERT_TRUE(raw.has_value());
  EXPECT_LE(raw->size(), board::kMaxAnswerBytes);
  const Value answer = json::Parse(*raw);
  ASSERT_TRUE(answer["jobs"].is_array());
  const size_t kept = answer["jobs"].size();
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, ids.size());
  // The cut is made at the end: what is kept is the unbroken start of the list, in order.
  for (size_t i = 0; i < kept; ++i) EXPECT_EQ(answer["jobs"][i]["deviceId"], ids[i]);
  // No more was left out than needed: the next job would not have fitted.
  Value longer = answer;
  // The first job left out is rebuilt from the last one kept, since they differ in nothing but the
  // device id.
  Value next = answer["jobs"][kept - 1];
  next["deviceId"] = ids[kept];
  longer["jobs"].push_back(next);
  EXPECT_GT(json::Dump(longer).size(), board::kMaxAnswerBytes);

  const std::vector<std::string> leftOut(ids.begin() + static_cast<std::ptrdiff_t>(kept), ids.end());
  const std::string log = Log();
  EXPECT_TRUE(LogContains(log, "WARN")) << log;
  // The log names the devices left out, in list order, so that they can be found.
  EXPECT_TRUE(LogContains(log, R"("controllerId":"c1","deviceIds":)" + json::Dump(Value(leftOut)))) << log;
  EXPECT_TRUE(LogContains(log, R"(Config sent to controller	{"controllerId":"c1","jobs":)" + std::to_string(kept)))
      << log;
  // Cutting the list does not keep the board from being put to sleep.
  EXPECT_EQ(Controller("c1").Status, "sleeping");
}

// Datagrams that are no check-in at all (not JSON, no MAC, a member of the wrong kind) are the
// receiver's to drop, tested with it (telemetry_receiver_test.cpp). Here: the check-ins the store
// refuses, and a known board whose readings do not decode, whose records stay as they were.
TEST_F(DeepSleepCheckInsTest, CheckInsTheStoreRefusesOrThatDoNotDecodeGetNoAnswerAndChangeNothing) {
  AddController({"c1", "AA:BB:CC:DD:EE:01", "always_on"});
  // Starts offline and is named in the two malformed check-ins, so a changed status would show
  // that one of them got through.
  AddController({"c9", "AA:BB:CC:DD:EE:09", "deep_sleep"});
  Insert(Sensor("s9", "c9", R"({"driverId":"soil_adc"})"));
  const std::string ignored[] = {
      R"({"type":"HELLO","mac":"00:11:22:33:44:55"})",                          // unknown MAC
      R"({"type":"PING","mac":"AA:BB:CC:DD:EE:01"})",                           // unknown type
      R"({"type":"TELEMETRY","mac":"AA:BB:CC:DD:EE:09","readings":[1]})",       // wrong kind
      R"({"type":"TELEMETRY","mac":"AA:BB:CC:DD:EE:09","readings":{"s9":3}})",  // wrong kind
  };
  for (const auto& d : ignored) Send(d);
  // The valid HELLO goes last, so an answer to one of the four before it would turn up where
  // {"sleep":0} is expected.
  test::ExpectTheLastAnswerOnly(board_, receiver_->Port(), R"({"type":"HELLO","mac":"aa:bb:cc:dd:ee:01"})",
                                R"({"sleep":0})", [&] { receiver_->Stop(); });

  const std::string log = Log();
  EXPECT_TRUE(LogContains(log, R"(Unknown MAC — ignoring	{"mac":"00:11:22:33:44:55")")) << log;
  EXPECT_TRUE(LogContains(log, R"(Unknown packet type	{"type":"PING","mac":"AA:BB:CC:DD:EE:01"})")) << log;
  // Only the answered board was put to sleep or awake; the malformed check-ins left c9 alone.
  EXPECT_EQ(Controller("c9").Status, "offline");
  EXPECT_EQ(sink_.CallCount(), 0u);
}

// What the fault looked like in the field: a flood of datagrams naming a board that exists, each
// one costing the database its statements.
TEST_F(DeepSleepCheckInsTest, AFloodNamingAKnownMacKeepsTheThreadsUnderTheCapAndTheBoardIsAnsweredAfterIt) {
  AddController({"c1", "AA:BB:CC:DD:EE:01", "deep_sleep"});
  Insert(Sensor("s1", "c1", R"({"driverId":"soil_adc"})"));
  receiver_->Stop();  // each case runs a receiver of its own, with the server's limits
  const board::ReceiverLimits limits;
  for (const test::FloodCase& c : test::kFloodCases) {
    SCOPED_TRACE(c.name);
    // Created before the count is taken, so that its own thread is part of the baseline and does
    // not look like one of the receiver's.
    test::ThreadSampler sampler;
    // The sampler included; no worker of the receiver has started yet.
    const std::size_t before = test::ThreadCount() + 1;  // and the receiver's loop
    // A fresh receiver for each case starts with fresh counters, while the check-ins and the
    // database are shared by the cases.
    TelemetryReceiver receiver(*checkIns_, limits);
    auto started = receiver.Start(0);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    const test::FloodOutcome flood = test::FloodThenCheckIn(
        receiver.Port(), 100000,
        [&](int i) {
          // One case repeats the same datagram; otherwise the number makes each one different, for
          // example 7.5 for i = 7, so they are not repeats of each other.
          const std::string sample = c.same ? "20.5" : std::to_string(i) + ".5";
          return R"({"type":"TELEMETRY","mac":"aa:bb:cc:dd:ee:01","readings":{"s1":[)" + sample + "]}}";
        },
        board_, R"({"type":"HELLO","mac":"AA:BB:CC:DD:EE:01"})");
    // Taken before Stop, so that the counters can be printed if the board got no answer.
    const board::ReceiverStats s = receiver.Stats();
    ASSERT_TRUE(flood.answer.has_value())
        << "the board's HELLO went unanswered for " << test::kFloodAnswerLimit.count() << " s; handled "
        << s.tasks.completed << ", dropped " << s.tasks.dropped << ", repeats " << s.repeats;
    // After the flood the board gets its full answer with the job of s1, not a shortened one.
    EXPECT_EQ(
        *flood.answer,
        R"({"sleep":1800,"retries":3,"retryDelay":5,"jobs":[{"cmd":"ANALOG_READ","delay":0,"deviceId":"s1","samples":1}]})");
    test::RecordFlood(c.name, flood, before, sampler.Peak(), s);
    // The bus of the test has no subscribers: every thread above the count is the receiver's.
    EXPECT_LE(sampler.Peak(), before + limits.workers);
    EXPECT_LE(s.tasks.peakWorkers, limits.workers);
    receiver.Stop();
    EXPECT_EQ(Controller("c1").Status, "sleeping");
  }
  // The flood may be dropped in part, so no exact count is expected; some of its readings must
  // have reached the pipeline, though.
  EXPECT_GT(sink_.CallCount(), 0u);
}

}  // namespace
}  // namespace vm::hardware
