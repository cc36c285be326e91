// Sensor reads against a migrated SQLite file, the built-in catalogs, the real hardware manager and
// a simulated board over UDP (or a scripted driver where the board's answers must be odd): what is
// answered, what is stored as the last reading, which statuses change, and what the board hears.
#include "hardware/sensor_reader.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board/driver_registry.h"
#include "board_sim.h"
#include "core/bus.h"
#include "core/embedded_fs.h"
#include "db/controller_store.h"
#include "db/device_store.h"
#include "hardware/board_rig.h"
#include "hardware/calibration.h"
#include "hardware/device_command.h"
#include "hardware/hardware_manager.h"
#include "hardware/hardware_service.h"
#include "hardware/template_manager.h"
#include "support/non_finite.h"

namespace vm::hardware {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Board type for the extra network controllers that the sleep and offline tests add. The other
// constant is the driver ID under which SetUp registers ScriptedSensor, and Sensor() uses it by
// default, so most tests run without involving the simulated board.
constexpr const char* kReaderBoardType = "Arduino_Uno_R4_WiFi";
constexpr const char* kScripted = "SCRIPTED_SENSOR";

// A sensor driver whose READ replies are scripted one per call (the last one repeats), and which
// records every call. Any other command answers {"ok":1}.
class ScriptedSensor final : public board::Driver {
 public:
  // A set value wins over the error text. V and E below build the two forms, so a script reads as
  // a list such as V(500), E("checksum"), V(500).
  struct Reply {
    std::optional<double> value;  // answers {"value": value}
    std::string error;            // else fails with this text
  };
  static Reply V(double v) { return {v, {}}; }
  static Reply E(std::string e) { return {std::nullopt, std::move(e)}; }

  std::vector<std::string> Capabilities() const override { return {"READ"}; }
  std::string ID() const override { return kScripted; }
  std::string Type() const override { return "SENSOR"; }
  // The interface makes this const, yet each call records itself and uses up a reply, hence the
  // mutable members. The lock covers the whole call, so the call log and the reply queue stay in
  // step.
  Result<json::Value> Execute(const board::Connection&, const json::Value&, const std::string& command,
                              const json::Value&) const override {
    std::lock_guard lk(mu_);
    calls_.push_back(command);
    if (command != "READ") return json::Map({{"ok", 1}});
    // With no script set, READ answers 1. The auto-off test relies on this when it expects a value
    // of 1 from a pump it never scripted.
    Reply r = replies_.empty() ? V(1) : replies_.front();
    // The last reply is kept, so a single E("busy") is enough to fail any number of attempts.
    if (replies_.size() > 1) replies_.pop_front();
    if (r.value) return json::Map({{"value", *r.value}});
    return Error(r.error);
  }
  // Also forgets the recorded calls, so Reads() counts from the latest Script(). Tests that loop
  // over cases depend on that to compare an absolute number of reads.
  void Script(std::vector<Reply> replies) {
    std::lock_guard lk(mu_);
    replies_.assign(replies.begin(), replies.end());
    calls_.clear();
  }
  size_t Reads() const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    // The comparison adds 0 or 1. Counting READ alone keeps switching commands such as ON, sent
    // through the same driver, out of the number.
    for (const auto& c : calls_) n += c == "READ";
    return n;
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<Reply> replies_;
  mutable std::vector<std::string> calls_;
};
using R = ScriptedSensor;

class SensorReaderTest : public SimulatedBoardTest {
 protected:
  void SetUp() override {
    SimulatedBoardTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function. Without this check the code
    // below would dereference a database or manager that may not have been created.
    if (HasFatalFailure()) return;
    drivers_.Register(scripted_);
    for (const char* topic : {"DEVICE_OFFLINE", "DEVICE_ONLINE", "TELEMETRY_UPDATE"}) {
      // The topic is copied into a std::string inside the lambda, so each of the three
      // subscriptions labels its events with its own topic after the loop variable is gone.
      bus_.Subscribe(topic, [this, topic = std::string(topic)](const bus::EventPayload& e) {
        std::lock_guard lk(mu_);
        events_.push_back({topic, e.DataOrNull()});
      });
    }
    // Ping timeouts run in real time, so they are cut to fractions of a second. Otherwise every
    // test with a silent board would be slow.
    LivenessTimings timings;
    timings.pingTimeout = 300ms;
    timings.pingRetryPause = 10ms;
    timings.pingOnceTimeout = 300ms;
    liveness_ = std::make_unique<HardwareService>(*db_, bus_, *manager_, Clock(), timings);
    // Stands in for sleeping: it notes the requested pause and returns at once, so tests can check
    // a two-second wait without spending it. The command service and the reader share it, so the
    // pauses of both land in waits_.
    auto wait = [this](std::chrono::nanoseconds d) {
      std::lock_guard lk(mu_);
      waits_.push_back(d);
      return true;
    };
    commands_ = std::make_unique<DeviceCommandService>(*db_, bus_, *templates_, drivers_, *manager_, *conversions_,
                                                       Clock(), wait);
    // Built last because it takes references to the liveness service and a raw pointer to the
    // command service, both of which must already exist.
    reader_ = std::make_unique<SensorReader>(*db_, bus_, *templates_, drivers_, *manager_, *conversions_, *liveness_,
                                             commands_.get(), Clock(), wait);
  }
  void TearDown() override {
    // Torn down in reverse order of construction, since the reader was given the other two. All
    // three go before the base class releases the database, manager and simulated board they refer
    // to.
    reader_.reset();
    commands_.reset();
    liveness_.reset();
    SimulatedBoardTest::TearDown();
  }

  std::function<TimePoint()> Clock() {
    // Reads now_ at every call instead of capturing a time, so one Advance() moves the clock for
    // the liveness service, the command service and the reader together.
    return [this] { return now_.load(); };
  }
  void Advance(std::chrono::milliseconds d) { now_.store(now_.load() + d); }
  TimePoint Now() const { return now_.load(); }

  // A sensor on A0 of `controller`, one sample, no retries, no validation beyond that.
  static db::Device Sensor(const std::string& id, const std::string& driver = kScripted,
                           const std::string& controller = "C1") {
    db::Device d;
    d.ID = id;
    d.Name = "sensor-" + id;
    d.Type = "SENSOR";
    d.IsEnabled = true;
    d.Status = "online";
    d.Config.DriverID = driver;
    // One sample with delay 0. Zero does not mean "no pause": with more samples the reader then
    // waits its default of 50 ms between them.
    d.Config.Sampling = db::SamplingConfig{1, 0};
    // An engaged but empty validation block, so tests can write through d.Config.Validation->
    // without creating it first.
    d.Config.Validation = db::ValidationConfig{};
    d.Hardware.ParentID = controller;
    d.Hardware.Port = "A0";
    d.Hardware.Pin = 14;
    return d;
  }
  // Leaves Unit and RawUnit empty. Value and raw are usually given different numbers by the
  // callers, so a test can tell which of the two was answered.
  static db::DeviceLastReading Stored(double value, double raw, TimePoint at) {
    db::DeviceLastReading r;
    r.Value = value;
    r.Raw = raw;
    r.Timestamp = at;
    return r;
  }
  // The ASSERT ends this helper, not the calling test. A failed insert is reported here, and the
  // test then runs on without the row.
  void Store(const db::Device& d) { ASSERT_TRUE(db::InsertDevice(*db_, d).ok()); }
  db::Device Load(const std::string& id) {
    auto d = db::FindDevice(*db_, id);
    EXPECT_TRUE(d.ok()) << id;
    // A missing row is recorded as a failure and an empty Device is returned, so the test can
    // continue. An optional LastReading in it is unset, which is why many callers assert on it
    // before reading through it.
    return d.ok() ? *d : db::Device{};
  }
  std::string ControllerStatus(const std::string& id) {
    auto c = db::FindController(*db_, id);
    return c.ok() ? c->Status : "<missing>";
  }

  // The board answers `cmd` with these values in turn, the last one from then on.
  void BoardAnswers(const std::string& cmd, const std::vector<double>& values) {
    // Builds one rule per value and replaces whatever script the board had. Commands other than
    // `cmd` have no rule here and are left to the board's own default answers.
    sim::Script script;
    for (size_t i = 0; i < values.size(); ++i) {
      sim::Rule r;
      r.cmd = cmd;
      r.reply = json::Map({{"ok", 1}, {"value", values[i]}});
      // Each rule but the last is good for one use; -1 lifts the limit. For {10, 11, 40} the
      // counts are 1, 1 and -1, so a fourth request would get 40 again.
      r.times = i + 1 < values.size() ? 1 : -1;
      script.rules.push_back(r);
    }
    board_.SetScript(script);
  }
  // The board still receives and logs the command but sends no reply, so the caller runs into its
  // timeout. Like BoardAnswers, this replaces the previous script.
  void BoardSilentOn(const std::string& cmd) {
    sim::Rule r;
    r.cmd = cmd;
    r.silent = true;
    sim::Script script;
    script.rules.push_back(r);
    board_.SetScript(script);
  }
  // The commands the board received, in order.
  std::vector<std::string> BoardCommands() const {
    // The board's log is not reset by a new script, so the list covers the whole test. Tests that
    // loop over cases must compare sizes before and after, or look at the first entry.
    std::vector<std::string> out;
    for (const auto& text : board_.Received()) out.push_back(json::Parse(text).value("cmd", ""));
    return out;
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }
  void ClearWaits() {
    std::lock_guard lk(mu_);
    waits_.clear();
  }
  std::vector<std::string> Topics() {
    // Waits for pending event handlers before taking the lock. The handlers lock mu_ themselves,
    // so waiting while holding it would block them and never end.
    bus_.Executor().WaitIdle();
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [t, d] : events_) out.push_back(t);
    return out;
  }

  // Tests read the pipeline's details from TestDevice.
  json::Value Details(const std::string& id) {
    // TestDevice performs a real read: it uses up scripted replies and stores the result. On
    // failure the error is recorded and a null value returned, so later comparisons fail instead
    // of crashing.
    auto r = reader_->TestDevice(id);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    return r.ok() ? (*r)["details"] : json::Value();
  }

  // Shared with the driver registry, so the tests can change the script of the very object the
  // reader is calling.
  std::shared_ptr<ScriptedSensor> scripted_ = std::make_shared<ScriptedSensor>();
  std::unique_ptr<HardwareService> liveness_;
  std::unique_ptr<DeviceCommandService> commands_;
  std::unique_ptr<SensorReader> reader_;
  // A whole second, so stored timestamps come back from the database exactly.
  std::atomic<TimePoint> now_{TimePoint(std::chrono::seconds(1714564800))};

  // Guards waits_ and events_, which are filled from callbacks of the services and the bus while
  // the test thread reads them.
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

// --- Sampling, averaging, retries and range ------------------------------------------------------

TEST_F(SensorReaderTest, ThreeBoardSamplesAverageByTrimmedMeanAndTheResultIsStored) {
  // A built-in template this time, so the read goes through the hardware manager and over UDP to
  // the simulated board, where it arrives as ANALOG.
  db::Device d = Sensor("S1", "capacitive_soil_moisture");
  d.Config.Sampling = db::SamplingConfig{3, 0};
  Store(d);
  // Sorted, the samples are 10, 11, 40. One is dropped at each end, leaving 11; a plain mean would
  // be about 20.3, so the expected value tells the two apart.
  BoardAnswers("ANALOG", {10, 11, 40});

  auto v = reader_->ReadSensorValue("S1");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, 11);
  EXPECT_EQ(BoardCommands(), (std::vector<std::string>{"ANALOG", "ANALOG", "ANALOG"}));
  // Three samples have two gaps, and the configured delay of 0 becomes the default 50 ms.
  EXPECT_EQ(Waits(), (std::vector<std::chrono::nanoseconds>{50ms, 50ms}));  // between samples only

  db::Device stored = Load("S1");
  ASSERT_TRUE(stored.LastReading.has_value());
  EXPECT_EQ(stored.LastReading->Value, 11.0);
  EXPECT_EQ(stored.LastReading->Raw, 11.0);
  EXPECT_EQ(stored.LastReading->Unit, "%");       // the role's standard unit
  EXPECT_EQ(stored.LastReading->RawUnit, "adc");  // "adc" has no path to "%": the average is the base
  EXPECT_EQ(stored.LastReading->Timestamp, Now());
  EXPECT_EQ(stored.Status, "online");
}

TEST_F(SensorReaderTest, AveragesDropTheOutliersBySampleCount) {
  // One sample is used as it is and two are averaged, (10 + 40) / 2 = 25. Seven sort to 1, 2, 3,
  // 4, 5, 100, 200; without two at each end, 3, 4 and 5 remain with a mean of 4. The flag is set
  // from two samples upwards.
  struct Case {
    std::vector<double> samples;
    double average;
    bool medianApplied;
  };
  const Case cases[] = {
      {{7}, 7, false},
      {{10, 40}, 25, true},
      {{10, 11, 40}, 11, true},
      {{1, 100, 5, 4, 3, 2, 200}, 4, true},  // seven: the two lowest and two highest go
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples.size());
    // Each case gets its own device ID. Reusing one would collide in the database and carry the
    // stored reading over from the case before.
    db::Device d = Sensor("A" + std::to_string(n++));
    d.Config.Sampling = db::SamplingConfig{static_cast<int64_t>(c.samples.size()), 0};
    Store(d);
    std::vector<R::Reply> replies;
    for (double s : c.samples) replies.push_back(R::V(s));
    scripted_->Script(replies);
    json::Value details = Details(d.ID);
    EXPECT_EQ(details["hwValue"], c.average);
    EXPECT_EQ(details["medianApplied"], c.medianApplied);
    EXPECT_EQ(details["samples"], json::Value(c.samples));  // in the order taken
    // totalAttempts counts samples, not driver calls. The two are equal here because no retries
    // are configured.
    EXPECT_EQ(details["totalAttempts"], c.samples.size());
  }
}

TEST_F(SensorReaderTest, SamplingCountIsClampedAndDelaysFallBetweenSamples) {
  // The count is held between 1 and 20. Zero and -3 therefore still read once, and 25 becomes 20
  // reads with 19 pauses. A delay of 0 selects 50 ms, while 200 is used as given.
  struct Case {
    int64_t count;
    int64_t delayMs;
    size_t reads;
    std::vector<std::chrono::nanoseconds> waits;
  };
  const Case cases[] = {
      {0, 0, 1, {}},
      {-3, 0, 1, {}},
      {3, 200, 3, {200ms, 200ms}},
      {25, 0, 20, std::vector<std::chrono::nanoseconds>(19, 50ms)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    db::Device d = Sensor("N" + std::to_string(n++));
    d.Config.Sampling = db::SamplingConfig{c.count, c.delayMs};
    Store(d);
    scripted_->Script({R::V(5)});
    // waits_ keeps growing over a test, unlike the driver's call log, which Script() resets.
    // Without this the second case would also see the pauses of the first.
    ClearWaits();
    auto v = reader_->ReadSensorValue(d.ID);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(scripted_->Reads(), c.reads);
    EXPECT_EQ(Waits(), c.waits);
  }
}

TEST_F(SensorReaderTest, EachSampleGetsRetryCountPlusOneAttempts) {
  // A negative retry count is treated as 0, and a retry delay of 0 means 100 ms. Pauses fall
  // between attempts: two retries give three reads but two waits. The last case stops at its first
  // good answer, after two of four possible reads.
  struct Case {
    int64_t retryCount;
    int64_t retryDelayMs;
    std::vector<R::Reply> replies;
    size_t reads;
    std::vector<std::chrono::nanoseconds> waits;
    bool ok;
  };
  const Case cases[] = {
      {0, 0, {R::E("busy")}, 1, {}, false},
      {-2, 0, {R::E("busy")}, 1, {}, false},
      {2, 0, {R::E("busy")}, 3, {100ms, 100ms}, false},
      {1, 250, {R::E("busy")}, 2, {250ms}, false},
      {3, 0, {R::E("busy"), R::V(6)}, 2, {100ms}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    db::Device d = Sensor("T" + std::to_string(n++));
    d.Config.Validation->RetryCount = c.retryCount;
    d.Config.Validation->RetryDelayMs = c.retryDelayMs;
    Store(d);
    scripted_->Script(c.replies);
    ClearWaits();
    auto v = reader_->ReadSensorValue(d.ID);
    EXPECT_EQ(v.ok(), c.ok);
    if (!v.ok()) {
      // "Attempts: 1" is the number of samples tried, not driver calls. It stays 1 even in the
      // case that calls the driver three times.
      EXPECT_EQ(v.error().Message(),
                "Sensor '" + d.Name + "' failed: no valid samples obtained (Attempts: 1, Range Rejects: 0)");
    }
    EXPECT_EQ(scripted_->Reads(), c.reads);
    EXPECT_EQ(Waits(), c.waits);
  }
}

TEST_F(SensorReaderTest, TheLargestRetryCountStillReadsOnceWhenTheFirstAttemptAnswers) {
  // Retry count plus one does not fit in int64_t for this value. If it wrapped to a negative
  // number the loop would make no attempt at all and the read would fail.
  db::Device d = Sensor("S1");
  d.Config.Validation->RetryCount = std::numeric_limits<int64_t>::max();
  scripted_->Script({R::V(6)});
  // Runs the pipeline directly on a Device that was never stored, so the outcome rests on the
  // struct alone and not on a database row.
  ReadOutcome out = reader_->ExecuteReadPipeline(d);
  ASSERT_TRUE(out.ok()) << out.Err->Message();
  EXPECT_EQ(out.Value, 6);
  EXPECT_EQ(scripted_->Reads(), 1u);
}

TEST_F(SensorReaderTest, RangeBoundsPassAndOnlyACompleteRangeRejects) {
  // Both bounds are inclusive: 0 and 100 pass, 100.01 does not. A range with one end missing
  // rejects nothing, and neither does one whose minimum is not below its maximum, which is why 5
  // passes {100, 100} and 500 passes {100, 50}.
  struct Case {
    std::optional<double> min, max;
    double value;
    bool passes;
  };
  const Case cases[] = {
      {0, 100, 0, true},     {0, 100, 100, true},          {0, 100, 100.01, false},
      {0, 100, -0.5, false}, {50, std::nullopt, 10, true}, {std::nullopt, 5, 10, true},
      {100, 100, 5, true},   {100, 50, 500, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    db::Device d = Sensor("G" + std::to_string(n++));
    d.Config.Validation->Range = db::RangeConfig{c.min, c.max};
    Store(d);
    scripted_->Script({R::V(c.value)});
    auto r = reader_->TestDevice(d.ID);
    EXPECT_EQ(r.ok(), c.passes);
    if (r.ok()) {
      EXPECT_EQ((*r)["value"], c.value);
    } else {
      EXPECT_EQ(r.error().Message(), "OUT_OF_RANGE: all 1 samples out of configured bounds");
    }
  }
}

TEST_F(SensorReaderTest, SamplesThatFailOtherwiseAreNotCountedAsRangeRejects) {
  // OUT_OF_RANGE is reported when every sample was rejected by the range. In the first case two of
  // three were rejected and one failed in the driver, so the general message with its counts is
  // given instead. A sample is classed by how its attempts end, as the other two cases show.
  struct Case {
    int64_t samples, retries;
    std::vector<R::Reply> replies;
    std::string error;
  };
  const Case cases[] = {
      {3, 0, {R::V(500), R::E("checksum"), R::V(500)}, "no valid samples obtained (Attempts: 3, Range Rejects: 2)"},
      // A restart wait after a range rejection leaves the sample range-rejected.
      {1, 1, {R::V(500), R::E("ERR_RESTARTING pin change")}, "OUT_OF_RANGE: all 1 samples out of configured bounds"},
      // A range rejection followed by a driver error is a driver failure.
      {1, 1, {R::V(500), R::E("checksum")}, "no valid samples obtained (Attempts: 1, Range Rejects: 0)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    db::Device d = Sensor("M" + std::to_string(n++));
    d.Config.Sampling = db::SamplingConfig{c.samples, 0};
    d.Config.Validation->RetryCount = c.retries;
    d.Config.Validation->Range = db::RangeConfig{0, 100};
    Store(d);
    scripted_->Script(c.replies);
    auto r = reader_->TestDevice(d.ID);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST_F(SensorReaderTest, ARestartingBoardIsWaitedForTwoSecondsPerAttemptWithoutRetryDelay) {
  // One retry gives two attempts, and both find the board restarting.
  db::Device d = Sensor("S1");
  d.Config.Validation->RetryCount = 1;
  Store(d);
  scripted_->Script({R::E("ERR_RESTARTING: pin change")});
  auto v = reader_->ReadSensorValue("S1");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(),
            "Sensor 'sensor-S1' failed: no valid samples obtained (Attempts: 1, Range Rejects: 0)");
  EXPECT_EQ(scripted_->Reads(), 2u);
  // Two waits for two reads: the restart pause follows the final attempt as well, unlike the
  // ordinary retry delay, and it replaces the 100 ms instead of adding to it.
  EXPECT_EQ(Waits(), (std::vector<std::chrono::nanoseconds>{2s, 2s}));

  // A restart followed by an answer is a good sample.
  scripted_->Script({R::E("ERR_RESTARTING"), R::V(9)});
  // The waits of the failed read above would otherwise still be in the list.
  ClearWaits();
  v = reader_->ReadSensorValue("S1");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, 9);
  EXPECT_EQ(Waits(), std::vector<std::chrono::nanoseconds>{2s});
}

TEST_F(SensorReaderTest, NonFiniteSamplesFailTheirAttempt) {
  db::Device d = Sensor("S1");
  d.Config.Sampling = db::SamplingConfig{3, 0};
  Store(d);
  // The NaN costs the first sample its single attempt. The other two remain and average to (10 +
  // 12) / 2 = 11.
  scripted_->Script({R::V(kNaN), R::V(10), R::V(12)});
  json::Value details = Details("S1");
  EXPECT_EQ(details["samples"], json::Value::array({10, 12}));
  EXPECT_EQ(details["hwValue"], 11);

  db::Device all = Sensor("S2");
  all.Config.Sampling = db::SamplingConfig{2, 0};
  Store(all);
  // When no finite sample is left the read fails as a whole. Range Rejects stays 0 because a
  // non-finite value is a failed attempt, not a value out of bounds.
  scripted_->Script({R::V(kNaN), R::V(kInf)});
  auto v = reader_->ReadSensorValue("S2");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(),
            "Sensor 'sensor-S2' failed: no valid samples obtained (Attempts: 2, Range Rejects: 0)");
  db::Device after = Load("S2");
  EXPECT_EQ(after.Status, "error");  // the driver answered: no ping, the sensor is at fault
  EXPECT_FALSE(after.LastReading.has_value());
}

// --- Inversion, units, display -----------------------------------------------------------------

TEST_F(SensorReaderTest, ActuatorsRoundToOnOffAfterInversion) {
  // Inversion is 1 - sample and comes before rounding. An inverted actuator turns 0.2 into 0.8 and
  // then 1. Exactly 0.5 rounds down to off, inverted or not, so "on" needs more than one half.
  // Sensors are inverted but not rounded.
  struct Case {
    const char* type;
    bool inverted;
    double sample;
    double hw;
  };
  const Case cases[] = {
      {"ACTUATOR", false, 0.5, 0}, {"ACTUATOR", false, 0.7, 1}, {"ACTUATOR", true, 0.2, 1},
      {"ACTUATOR", true, 0.5, 0},  {"SENSOR", true, 0.2, 0.8},  {"SENSOR", false, 0.5, 0.5},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.inverted ? " inverted " : " ") + std::to_string(c.sample));
    db::Device d = Sensor("I" + std::to_string(n++));
    d.Type = c.type;
    d.Config.InvertedLogic = c.inverted;  // no relay board: the device's own flag decides
    Store(d);
    scripted_->Script({R::V(c.sample)});
    json::Value details = Details(d.ID);
    EXPECT_DOUBLE_EQ(details["hwValue"].get<double>(), c.hw);
    EXPECT_DOUBLE_EQ(details["calibrated"].get<double>(), c.hw);
  }
}

TEST_F(SensorReaderTest, HardwareUnitsAreNormalisedAndShownInTheDisplayUnit) {
  // The driver's unit is first brought to the role's standard unit, 12.5 cm to 125 mm, and the
  // display unit is applied to that result. The EC template delivers "adc", which has no path to
  // uS/cm, so its 1500 is taken over unchanged and shown as 1.5 in mS/cm.
  struct Case {
    const char* driver;
    const char* hwCmd;
    double reply;
    std::string displayUnit;
    double raw;
    double shown;
    const char* baseUnit;
    const char* hwUnit;
    const char* shownUnit;
  };
  const Case cases[] = {
      {"hc_sr04", "ULTRASONIC_TRIG_ECHO", 12.5, "", 125, 125, "mm", "cm", "mm"},
      {"hc_sr04", "ULTRASONIC_TRIG_ECHO", 12.5, "cm", 125, 12.5, "mm", "cm", "cm"},
      {"ec_v2_dfrobot", "ANALOG", 1500, "mS/cm", 1500, 1.5, "uS/cm", "adc", "mS/cm"},
      {"ec_v2_dfrobot", "ANALOG", 1500, "", 1500, 1500, "uS/cm", "adc", "uS/cm"},
      // No path from the standard unit: the value is shown in the standard unit.
      {"ec_v2_dfrobot", "ANALOG", 1500, "pH", 1500, 1500, "uS/cm", "adc", "uS/cm"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.driver) + " shown in '" + c.displayUnit + "'");
    db::Device d = Sensor("U" + std::to_string(n++), c.driver);
    d.DisplayUnit = c.displayUnit;
    Store(d);
    BoardAnswers(c.hwCmd, {c.reply});
    auto r = reader_->TestDevice(d.ID);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)["raw"], c.raw);
    EXPECT_DOUBLE_EQ((*r)["value"].get<double>(), c.shown);
    // The top-level unit repeats the device's setting, even when it is empty or cannot be reached.
    // The unit the value is really shown in is details["displayUnit"], checked below.
    EXPECT_EQ((*r)["unit"], c.displayUnit);
    const json::Value& details = (*r)["details"];
    EXPECT_EQ(details["hwValue"], c.reply);
    EXPECT_EQ(details["hwUnit"], c.hwUnit);
    EXPECT_EQ(details["baseValue"], c.raw);
    EXPECT_EQ(details["baseUnit"], c.baseUnit);
    EXPECT_EQ(details["displayUnit"], c.shownUnit);
    // The stored reading is in the standard unit, whatever is shown.
    db::Device stored = Load(d.ID);
    // Storing the standard unit keeps old readings usable when somebody later changes the display
    // unit.
    ASSERT_TRUE(stored.LastReading.has_value());
    EXPECT_EQ(stored.LastReading->Value, c.raw);
    EXPECT_EQ(stored.LastReading->Unit, c.baseUnit);
    EXPECT_EQ(stored.LastReading->RawUnit, c.hwUnit);
  }
  // The log spans all cases, so its first entry belongs to the first distance read.
  EXPECT_EQ(BoardCommands().front(), "ULTRASONIC_TRIG_ECHO");
}

TEST_F(SensorReaderTest, ATemplateWithCompensationIsCompensatedAtTheResolvedTemperature) {
  // At 25 degrees, the default, the divisor is 1 and 1500 stays. At 35 it is 1 + 0.02 * 10 = 1.2,
  // giving 1250. That is below the configured minimum of 1400 in the last case, so the 1500 is
  // kept, while tempUsed still reports 35.
  struct Case {
    json::Value compensation;
    std::optional<db::RangeConfig> range;
    double tempUsed;
    double value;
    bool compensated;
  };
  const json::Value at35 = json::Map({{"temperature", json::Map({{"enabled", true}, {"fixedValue", 35}})}});
  const Case cases[] = {
      {json::Value(), std::nullopt, 25, 1500, true},
      {at35, std::nullopt, 35, 1250, true},
      // The compensated value would leave the configured range: the calibrated value stays.
      {at35, db::RangeConfig{1400, 2000}, 35, 1500, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    db::Device d = Sensor("E" + std::to_string(n++), "ec_v2_dfrobot");
    d.Config.Compensation = c.compensation;
    d.Config.Validation->Range = c.range;
    Store(d);
    BoardAnswers("ANALOG", {1500});
    json::Value details = Details(d.ID);
    EXPECT_EQ(details["compType"], "linear_ec");
    EXPECT_EQ(details["tempCompensated"], c.compensated);
    EXPECT_EQ(details["tempUsed"], c.tempUsed);
    EXPECT_EQ(details["calibrated"], c.value);  // 1500 / (1 + 0.02 * (T - 25))
    // The base value is the one before compensation, so it is the same in all cases.
    EXPECT_EQ(details["baseValue"], 1500);
  }
}

// --- Controller gate and statuses --------------------------------------------------------------

TEST_F(SensorReaderTest, AnOfflineControllerFailsTheReadAndChangesNoStatus) {
  // One controller of each power mode, both recorded as offline. The offline check must come
  // before the deep-sleep branch, or C3 would answer its ten-second-old stored value.
  AddNetworkController("C2", boardPort_, kReaderBoardType, "always_on", "offline");
  AddNetworkController("C3", boardPort_, kReaderBoardType, "deep_sleep", "offline");
  for (const char* controller : {"C2", "C3"}) {
    SCOPED_TRACE(controller);
    db::Device d = Sensor(std::string("S-") + controller, "capacitive_soil_moisture", controller);
    d.LastReading = Stored(42, 40, Now() - 10s);  // an offline deep-sleep board does not answer its cache
    Store(d);
    auto v = reader_->ReadSensorValue(d.ID);
    ASSERT_FALSE(v.ok());
    // ReadSensorValue wraps the failure with the sensor's name, whereas TestDevice answers it with
    // a code in front. Both texts are checked because they differ in wording.
    EXPECT_EQ(v.error().Message(), "Sensor '" + d.Name + "' failed: ctl-" + controller + " is offline");
    auto t = reader_->TestDevice(d.ID);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message(), std::string("CONTROLLER_OFFLINE: ctl-") + controller + " is offline");
    db::Device after = Load(d.ID);
    EXPECT_EQ(after.Status, "online");
    EXPECT_EQ(after.LastReading->Timestamp, Now() - 10s);
    EXPECT_EQ(ControllerStatus(controller), "offline");
  }
  // Not even a ping went out, as the recorded offline status settles the matter.
  EXPECT_TRUE(board_.Received().empty());
}

TEST_F(SensorReaderTest, AllSamplesOutOfRangeLeaveTheSensorOnlineMarkedOutOfRange) {
  db::Device d = Sensor("S1", "capacitive_soil_moisture");
  d.Config.Sampling = db::SamplingConfig{5, 0};
  d.Config.Validation->Range = db::RangeConfig{0, 100};
  // Starts in "error" so the test can see that the failed read itself sets the device back to
  // "online". A sensor that answers with bad values is reachable, and the sub-status carries the
  // problem.
  d.Status = "error";
  Store(d);
  BoardAnswers("ANALOG", {5000});

  auto v = reader_->ReadSensorValue("S1");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "Sensor 'sensor-S1' failed: OUT_OF_RANGE: all 5 samples out of configured bounds");
  db::Device after = Load("S1");
  EXPECT_EQ(after.Status, "online");
  EXPECT_EQ(after.SubStatus, "out_of_range");
  EXPECT_FALSE(after.LastReading.has_value());

  auto t = reader_->TestDevice("S1");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "OUT_OF_RANGE: all 5 samples out of configured bounds");
  EXPECT_EQ(BoardCommands().size(), 10u);  // no ping: the board answered

  // The next good read ends the mark.
  BoardAnswers("ANALOG", {50});
  // Still the same 0 to 100 range. 50 passes, and the successful read clears the sub-status.
  ASSERT_TRUE(reader_->ReadSensorValue("S1").ok());
  EXPECT_EQ(Load("S1").SubStatus, "");
}

TEST_F(SensorReaderTest, ThreeIdenticalReadsFreezeTheSensor) {
  db::Device d = Sensor("S1", "capacitive_soil_moisture");
  // The 3 is the number of equal readings that count as frozen. The first reading already counts
  // as one, so the third read is the one that fails.
  d.Config.Validation->Anomaly = db::AnomalyConfig{true, 3, 0, std::nullopt, "mark_error"};
  Store(d);
  BoardAnswers("ANALOG", {321});

  for (int i = 1; i <= 2; ++i) {
    auto v = reader_->ReadSensorValue("S1");
    ASSERT_TRUE(v.ok()) << i << ": " << v.error().Message();
    // Moving the clock gives each stored reading its own timestamp. The check further down needs
    // this to tell that the last stored reading is that of the second read.
    Advance(10s);
  }
  auto v = reader_->ReadSensorValue("S1");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(),
            "Sensor 'sensor-S1' failed: FROZEN SENSOR DETECTED: value hasn't changed for 3 consecutive intervals");
  db::Device after = Load("S1");
  EXPECT_EQ(after.Status, "error");
  EXPECT_EQ(after.SubStatus, "frozen");
  EXPECT_EQ(after.LastReading->Timestamp, Now() - 10s);  // the frozen read stored nothing

  // Still frozen: the status is left alone by the failure.
  v = reader_->ReadSensorValue("S1");
  // The counter runs on while the sensor is frozen, hence 4 in the message.
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(),
            "Sensor 'sensor-S1' failed: FROZEN SENSOR DETECTED: value hasn't changed for 4 consecutive intervals");
  EXPECT_EQ(Load("S1").SubStatus, "frozen");

  // A change recovers it.
  BoardAnswers("ANALOG", {400});
  v = reader_->ReadSensorValue("S1");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  after = Load("S1");
  EXPECT_EQ(after.Status, "online");
  EXPECT_EQ(after.SubStatus, "");
  // The differing value resets the counter held in memory, as well as the status in the database.
  EXPECT_EQ(reader_->Anomalies().Tracker("S1")->ConsecutiveCount, 0);
}

TEST_F(SensorReaderTest, SleepingControllersAnswerTheStoredReadingWithoutAskingTheBoard) {
  // Either sign is enough: C2 has the deep-sleep mode while online, C3 is an always-on board whose
  // status is "sleeping".
  AddNetworkController("C2", boardPort_, kReaderBoardType, "deep_sleep", "online");
  AddNetworkController("C3", boardPort_, kReaderBoardType, "always_on", "sleeping");
  for (const char* controller : {"C2", "C3"}) {
    SCOPED_TRACE(controller);
    db::Device d = Sensor(std::string("S-") + controller, "capacitive_soil_moisture", controller);
    // An hour old and still answered, with no age limit configured.
    db::DeviceLastReading pushed = Stored(42, 40, Now() - 1h);
    pushed.Unit = "%";
    pushed.RawUnit = "adc";
    d.LastReading = pushed;
    d.Status = "error";
    Store(d);
    auto v = reader_->ReadSensorValue(d.ID);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(*v, 42);
    db::Device after = Load(d.ID);
    ASSERT_TRUE(after.LastReading.has_value());
    EXPECT_EQ(after.LastReading->Value, 42.0);
    EXPECT_EQ(after.LastReading->Raw, 40.0);
    EXPECT_EQ(after.LastReading->Unit, "");  // no details to take the units from
    EXPECT_EQ(after.LastReading->RawUnit, "");
    // Answering from the stored reading writes it back with the time of this read, so the
    // timestamp no longer shows when the board pushed the value.
    EXPECT_EQ(after.LastReading->Timestamp, Now());
    EXPECT_EQ(after.Status, "online");
  }
  EXPECT_TRUE(board_.Received().empty());
  EXPECT_TRUE(scripted_->Reads() == 0);
}

TEST_F(SensorReaderTest, ASleepingBoardWithoutDataThatMissesThePingIsCascadedOffline) {
  // The device has no stored reading, so there is nothing to answer in place of the sleeping
  // board. The failure leads to a ping, and the missed ping takes the controller and then its
  // device offline.
  AddNetworkController("C2", boardPort_, kReaderBoardType, "deep_sleep", "online");
  Store(Sensor("S1", "capacitive_soil_moisture", "C2"));
  BoardSilentOn("PING");
  auto v = reader_->ReadSensorValue("S1");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(
      v.error().Message(),
      "Sensor 'sensor-S1' failed: DEEP_SLEEP_NO_DATA: Controller is sleeping and no previous data available for S1");
  // The board heard one PING and no ANALOG: a sleeping controller is not asked for a sample.
  EXPECT_EQ(BoardCommands(), std::vector<std::string>{"PING"});
  EXPECT_EQ(ControllerStatus("C2"), "offline");
  EXPECT_EQ(Load("S1").Status, "offline");  // the cascade reached the device
}

TEST_F(SensorReaderTest, ASilentBoardThatAnswersThePingMarksTheSensorInError) {
  Store(Sensor("S1", "capacitive_soil_moisture"));
  // PING has no rule, so the board still answers it. That reply shows the board to be alive and
  // puts the blame on the sensor, which goes to "error" while the controller stays online.
  BoardSilentOn("ANALOG");
  auto v = reader_->ReadSensorValue("S1");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(),
            "Sensor 'sensor-S1' failed: no valid samples obtained (Attempts: 1, Range Rejects: 0)");
  EXPECT_EQ(BoardCommands(), (std::vector<std::string>{"ANALOG", "PING"}));
  db::Device after = Load("S1");
  EXPECT_EQ(after.Status, "error");
  EXPECT_EQ(after.SubStatus, "");
  EXPECT_EQ(ControllerStatus("C1"), "online");
  // The event is published for a device going to "error", not just for one going to "offline".
  auto topics = Topics();
  EXPECT_NE(std::find(topics.begin(), topics.end(), "DEVICE_OFFLINE"), topics.end());
}

TEST_F(SensorReaderTest, ALinkThatCannotOpenFailsEachCallAndTheMissedPingCascades) {
  // UDP ports end at 65535, so a link to 70000 cannot be opened and every call on it fails. The
  // controller's record says nothing of this, so the read passes the gate and fails at the driver.
  AddNetworkController("C4", 70000);
  Store(Sensor("S1", "capacitive_soil_moisture", "C4"));
  auto t = reader_->TestDevice("S1");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "no valid samples obtained (Attempts: 1, Range Rejects: 0)");
  // TestDevice goes through the same ping and cascade as ReadSensorValue, so a device test can
  // take a controller offline.
  EXPECT_EQ(ControllerStatus("C4"), "offline");
  EXPECT_FALSE(Load("S1").LastReading.has_value());  // nothing simulated was stored
}

TEST_F(SensorReaderTest, AnUnknownOrMissingDriverFailsUnlessTheControllerIsAMock) {
  // The same impossible port as above, yet the reads on M1 succeed, which shows that a mock
  // controller needs no link.
  AddNetworkController("M1", 70000, "MOCK");
  struct Case {
    const char* driver;
    const char* controller;
    bool ok;
  };
  const Case cases[] = {
      {"no_such_template", "C1", false},
      {"", "C1", false},
      {"no_such_template", "M1", true},
      {"", "M1", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.driver + "' on " + c.controller);
    db::Device d = Sensor("D" + std::to_string(n++), c.driver, c.controller);
    Store(d);
    auto v = reader_->ReadSensorValue(d.ID);
    ASSERT_EQ(v.ok(), c.ok) << (v.ok() ? "" : v.error().Message());
    if (c.ok) {
      EXPECT_GE(*v, 500);  // the simulated analogue sensor
      EXPECT_LT(*v, 520);
      // Simulated values are stored like measured ones when the controller is a mock.
      EXPECT_EQ(Load(d.ID).LastReading->Value, *v);
    } else {
      EXPECT_EQ(v.error().Message(), "Sensor '" + d.Name + "' failed: driver not found");
      EXPECT_FALSE(Load(d.ID).LastReading.has_value());
    }
  }
  // The failing devices on C1 may lead to a ping, but without a driver no measuring command can
  // reach the board.
  for (const auto& cmd : BoardCommands()) EXPECT_EQ(cmd, "PING");
}

TEST_F(SensorReaderTest, ADeviceWithoutControllerIsMarkedInErrorWithoutPinging) {
  db::Device d = Sensor("S1");
  d.Hardware.ParentID.clear();
  Store(d);
  // A second device without a parent. If the failure of S1 were cascaded under the empty
  // controller ID, this one would match it and go offline too.
  db::Device bystander = Sensor("S2");
  bystander.Hardware.ParentID.clear();
  Store(bystander);

  auto v = reader_->ReadSensorValue("S1");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "Sensor 'sensor-S1' failed: device S1 has no parent controller or relay");
  EXPECT_EQ(Load("S1").Status, "error");
  EXPECT_EQ(Load("S2").Status, "online");
  EXPECT_EQ(ControllerStatus("C1"), "online");
  EXPECT_TRUE(board_.Received().empty());
  EXPECT_EQ(scripted_->Reads(), 0u);
}

TEST_F(SensorReaderTest, AControllerWithoutRecordPassesTheGate) {
  // No controller named GHOST exists. The gate blocks on a known offline status and lets an
  // unknown controller through, and the scripted driver then answers without using a connection.
  Store(Sensor("S1", kScripted, "GHOST"));
  scripted_->Script({R::V(3)});
  auto v = reader_->ReadSensorValue("S1");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, 3);
  EXPECT_EQ(scripted_->Reads(), 1u);
}

TEST_F(SensorReaderTest, UnknownDevicesAreRefused) {
  auto v = reader_->ReadSensorValue("nope");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "device not found");
  auto t = reader_->TestDevice("nope");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "device not found");
  auto g = reader_->GetLastReading("nope");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().Message(), "device not found");
  auto e = reader_->EnsureFreshReading("nope", 120s);
  ASSERT_FALSE(e.ok());
  // EnsureFreshReading passes on the store's own error behind a prefix, so its text differs from
  // that of the other three calls.
  EXPECT_EQ(e.error().Message(), "sensor not found: record not found");
}

// --- Fallbacks ---------------------------------------------------------------------------------

TEST_F(SensorReaderTest, AFailedReadFallsBackAsConfigured) {
  struct Case {
    const char* action;
    std::optional<double> defaultValue;
    std::optional<std::chrono::milliseconds> storedAge;  // a stored value 33, this old
    int64_t staleMs;
    std::optional<double> read;  // ReadSensorValue's answer, else readError
    std::string readError;
    std::optional<double> tested;  // TestDevice's "raw" and "value", else testError
    std::string note;
    std::string testError;
  };
  // The failure behind every case: the driver answers 500 against a range of 0 to 100.
  const std::string outOfRange = "OUT_OF_RANGE: all 1 samples out of configured bounds";
  // A stale limit of 0 means none, so a value 30 days old still serves. Past the limit the default
  // steps in, and without one the read fails with the age, 5445500 ms being 1h30m45.5s. With no
  // stored value at all, "useLastValid" does not turn to the default, and "useDefault" without a
  // default ignores the stored value.
  const Case cases[] = {
      {"useDefault", 7, std::nullopt, 0, 7, "", 7, "Fallback to Default", ""},
      {"useDefault", std::nullopt, 10s, 0, std::nullopt, "failed: " + outOfRange, std::nullopt, "", outOfRange},
      {"useLastValid", std::nullopt, 10s, 60000, 33, "", 33, "Fallback to Last Valid", ""},
      {"useLastValid", 7, 120s, 60000, 7, "", 7, "Fallback to Default (Data Stale: 2m0s)", ""},
      {"useLastValid", std::nullopt, 5445500ms, 60000, std::nullopt, "fallback value too old (1h30m45.5s)",
       std::nullopt, "", "fallback value too old (1h30m45.5s)"},
      {"useLastValid", std::nullopt, 24h * 30, 0, 33, "", 33, "Fallback to Last Valid", ""},
      {"useLastValid", 7, std::nullopt, 60000, std::nullopt, "failed: " + outOfRange, std::nullopt, "", outOfRange},
      {"error", 7, 10s, 0, std::nullopt, "failed: " + outOfRange, std::nullopt, "", outOfRange},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(n) + " " + c.action);
    db::Device d = Sensor("F" + std::to_string(n++));
    d.Config.Validation->Range = db::RangeConfig{0, 100};
    d.Config.Validation->FallbackAction = c.action;
    d.Config.Validation->DefaultValue = c.defaultValue;
    d.Config.Validation->StaleTimeoutMs = c.staleMs;
    // Value 33 and raw 30 differ on purpose: a fallback answers 33 for both "raw" and "value".
    if (c.storedAge) d.LastReading = Stored(33, 30, Now() - *c.storedAge);
    Store(d);
    scripted_->Script({R::V(500)});

    auto v = reader_->ReadSensorValue(d.ID);
    if (c.read) {
      ASSERT_TRUE(v.ok()) << v.error().Message();
      EXPECT_EQ(*v, *c.read);
    } else {
      ASSERT_FALSE(v.ok());
      // The table marks errors that ReadSensorValue wraps with the sensor's name by a leading
      // "failed: ". The "too old" error is returned bare, so it is compared as written.
      const std::string expected =
          c.readError.rfind("failed: ", 0) == 0 ? "Sensor '" + d.Name + "' " + c.readError : c.readError;
      EXPECT_EQ(v.error().Message(), expected);
    }

    auto t = reader_->TestDevice(d.ID);
    if (c.tested) {
      ASSERT_TRUE(t.ok()) << t.error().Message();
      EXPECT_EQ((*t)["raw"], *c.tested);
      EXPECT_EQ((*t)["value"], *c.tested);
      // The whole object is compared, so a fallback must not carry sample or unit details from the
      // failed read.
      EXPECT_EQ((*t)["details"], json::Map({{"error", outOfRange}, {"note", c.note}}));
      EXPECT_FALSE(t->contains("activeTest"));
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().Message(), c.testError);
    }

    // A fallback stores nothing; the status of the failure stays.
    db::Device after = Load(d.ID);
    EXPECT_EQ(after.LastReading.has_value(), c.storedAge.has_value());
    if (c.storedAge) {
      // If the fallback were stored with a new timestamp, a stale value would look fresh at the
      // next failure and the limit could never take effect.
      EXPECT_EQ(after.LastReading->Timestamp, Now() - *c.storedAge);
    }
    EXPECT_EQ(after.Status, "online");
    EXPECT_EQ(after.SubStatus, "out_of_range");
  }
}

TEST_F(SensorReaderTest, AStoredValueWithoutTimestampIsOlderThanAnyStaleLimit) {
  struct Case {
    std::optional<double> defaultValue;
    int64_t staleMs;
    std::optional<double> read;
    std::string error;
  };
  // The gap from the zero time to now is too long for 64-bit nanoseconds, so the age is held at
  // the largest value, about 292 years, which prints as 2562047h47m16.855s. That exceeds any
  // limit, but a limit of 0 switches the check off and 33 is answered.
  const Case cases[] = {
      {std::nullopt, 60000, std::nullopt, "fallback value too old (2562047h47m16.855s)"},
      {7, 60000, 7, ""},
      {std::nullopt, 0, 33, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    db::Device d = Sensor("Z" + std::to_string(n++));
    d.Config.Validation->Range = db::RangeConfig{0, 100};
    d.Config.Validation->FallbackAction = "useLastValid";
    d.Config.Validation->DefaultValue = c.defaultValue;
    d.Config.Validation->StaleTimeoutMs = c.staleMs;
    d.LastReading = Stored(33, 30, db::kZeroTime);
    Store(d);
    scripted_->Script({R::V(500)});
    for (int pass = 0; pass < 2; ++pass) {
      // Brings both entry points to one Result<double>, so the same checks serve ReadSensorValue
      // in the first pass and TestDevice in the second.
      Result<double> v = pass == 0 ? reader_->ReadSensorValue(d.ID) : [&]() -> Result<double> {
        auto t = reader_->TestDevice(d.ID);
        if (!t.ok()) return t.error();
        return (*t)["value"].get<double>();
      }();
      if (c.read) {
        ASSERT_TRUE(v.ok()) << v.error().Message();
        EXPECT_EQ(*v, *c.read);
      } else {
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error().Message(), c.error);
      }
    }
  }
}

// --- EnsureFreshReading and GetLastReading -------------------------------------------------------

TEST_F(SensorReaderTest, EnsureFreshReadingReadsOnlyWhenTheStoredReadingIsTooOld) {
  struct Case {
    std::optional<std::chrono::seconds> storedAge;
    bool reads;
  };
  // The limit passed below is 120 s: a reading of 60 s is answered as stored, one of 180 s or none
  // at all causes a read.
  const Case cases[] = {{60s, false}, {180s, true}, {std::nullopt, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // Distance with an offset of +10 mm: the final value and the base value differ.
    db::Device d = Sensor("H" + std::to_string(n++), "hc_sr04");
    d.Config.ActiveRole = "distance";
    d.Config.ConversionStrategy = "offset";
    // Calibrations are looked up under "role:strategy". The board's 12.5 cm become 125 mm, and the
    // single point {0, 10} adds 10, giving 135 as the value with 125 kept as raw.
    d.Calibrations = json::Map(
        {{"distance:offset", json::Map({{"points", json::Value::array({json::Map({{"raw", 0}, {"value", 10}})})}})}});
    // The fresh-enough case must leave this status alone, since nothing was read that could prove
    // the sensor well. A real read sets it to "online".
    d.Status = "error";
    if (c.storedAge) d.LastReading = Stored(77, 70, Now() - *c.storedAge);
    Store(d);
    BoardAnswers("ULTRASONIC_TRIG_ECHO", {12.5});
    const size_t before = board_.Received().size();

    auto r = reader_->EnsureFreshReading(d.ID, 120s);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    db::Device after = Load(d.ID);
    ASSERT_TRUE(after.LastReading.has_value());
    if (!c.reads) {
      EXPECT_EQ(board_.Received().size(), before);
      EXPECT_EQ(r->Value, 77.0);
      EXPECT_EQ(r->Timestamp, Now() - *c.storedAge);
      EXPECT_EQ(after.Status, "error");
      continue;
    }
    EXPECT_EQ(board_.Received().size(), before + 1);
    // The answer and the database row are checked alike, so the caller gets what was stored and
    // not a value in some other unit.
    for (const db::DeviceLastReading& reading : {*r, *after.LastReading}) {
      EXPECT_EQ(reading.Value, 135.0);  // as a live read stores it
      EXPECT_EQ(reading.Raw, 125.0);
      EXPECT_EQ(reading.Unit, "mm");
      EXPECT_EQ(reading.RawUnit, "cm");
      EXPECT_EQ(reading.Timestamp, Now());
    }
    EXPECT_EQ(after.Status, "online");
  }
}

TEST_F(SensorReaderTest, EnsureFreshReadingAnswersAFailedReadUnchanged) {
  db::Device d = Sensor("S1", "no_such_template");
  // A usable default is configured and must not be applied here. The caller gets the plain
  // pipeline error, with neither the sensor's name in front nor a change of status.
  d.Config.Validation->FallbackAction = "useDefault";
  d.Config.Validation->DefaultValue = 7;
  Store(d);
  auto r = reader_->EnsureFreshReading("S1", 120s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "driver not found");
  EXPECT_EQ(Load("S1").Status, "online");
  EXPECT_TRUE(board_.Received().empty());  // no ping
}

TEST_F(SensorReaderTest, GetLastReadingAnswersTheStoredReadingWithoutReading) {
  db::Device d = Sensor("S1");
  d.AnalyticsLabel = "tank";
  d.ResourceRole = "water_level";
  d.Config.RelatedSensorID = "S9";
  Store(d);
  auto never = reader_->GetLastReading("S1");
  ASSERT_TRUE(never.ok()) << never.error().Message();
  // A device that was never read still gets a full answer. The value is null, so a reader can tell
  // it from a measured 0, and the timestamp is the zero time. The comparison covers the complete
  // text, so an added field needs a change here.
  EXPECT_EQ(json::Dump(*never),
            R"({"analyticsLabel":"tank","name":"sensor-S1","raw":0,"rawUnit":"","relatedSensorId":"S9",)"
            R"("resourceRole":"water_level","timestamp":"0001-01-01T00:00:00Z","type":"SENSOR","unit":"",)"
            R"("value":null})");

  scripted_->Script({R::V(4.5)});
  ASSERT_TRUE(reader_->ReadSensorValue("S1").ok());
  // Taken after the real read, so any further READ caused by GetLastReading would show up as a
  // difference.
  const size_t reads = scripted_->Reads();
  auto got = reader_->GetLastReading("S1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)["value"], 4.5);
  EXPECT_EQ((*got)["raw"], 4.5);
  EXPECT_EQ((*got)["unit"], "raw");
  // This is the start value of now_ written as text. Changing that constant means changing this
  // string too.
  EXPECT_EQ((*got)["timestamp"], "2024-05-01T12:00:00Z");
  EXPECT_EQ(scripted_->Reads(), reads);
}

// --- Compensation chains -------------------------------------------------------------------------

json::Value ExternalTemperature(const std::string& source) {
  return json::Map(
      {{"temperature", json::Map({{"enabled", true}, {"source", "external"}, {"externalDeviceId", source}})}});
}

TEST_F(SensorReaderTest, ACompensationSourceNamingItselfIsCutAt25Degrees) {
  db::Device d = Sensor("EC1", "ec_v2_dfrobot");
  d.Config.Compensation = ExternalTemperature("EC1");
  // Ten minutes old and far from any sensible temperature. Had the device been followed as its own
  // source, tempUsed would be 900 or the board would have been asked twice.
  d.LastReading = Stored(900, 900, Now() - 10min);
  Store(d);
  BoardAnswers("ANALOG", {1500});
  json::Value details = Details("EC1");
  EXPECT_EQ(details["tempUsed"], 25);
  EXPECT_EQ(details["calibrated"], 1500);
  EXPECT_EQ(BoardCommands(), std::vector<std::string>{"ANALOG"});
}

TEST_F(SensorReaderTest, TwoDevicesNamingEachOtherAreReadOnceEach) {
  db::Device a = Sensor("A", "ec_v2_dfrobot");
  a.Config.Compensation = ExternalTemperature("B");
  Store(a);
  db::Device b = Sensor("B", "ec_v2_dfrobot");
  b.Config.Compensation = ExternalTemperature("A");
  b.LastReading = Stored(24, 24, Now() - 10min);
  Store(b);
  // A is sampled before its temperature source is read, so the order of these two values matters.
  BoardAnswers("ANALOG", {1500, 35});  // A's sample, then B's

  json::Value details = Details("A");
  // The chain stops when it comes back to A, so B is compensated at 25 and its 35 stays 35. A then
  // uses that as its temperature: 1500 / 1.2 = 1250.
  EXPECT_EQ(details["tempUsed"], 35);  // B, read afresh for A and compensated at 25 itself
  EXPECT_EQ(details["calibrated"], 1250);
  EXPECT_EQ(BoardCommands(), (std::vector<std::string>{"ANALOG", "ANALOG"}));
  db::Device stored = Load("B");
  // Reading B for the sake of A counts as a real read of B, and replaces its ten-minute-old 24.
  EXPECT_EQ(stored.LastReading->Value, 35.0);
  EXPECT_EQ(stored.LastReading->Timestamp, Now());
}

// --- Device test --------------------------------------------------------------------------------

TEST_F(SensorReaderTest, TestDeviceReportsTheArmedAutoOff) {
  db::Device pump = Sensor("P1");
  pump.Type = "ACTUATOR";
  Store(pump);
  const TimePoint switchedOn = Now();
  // The ttl is in milliseconds and arms the automatic switch-off 60 s after this moment. The
  // scripted driver accepts ON with its {"ok":1} answer.
  ASSERT_TRUE(commands_->SendCommand("P1", "ON", json::Map({{"ttl", 60000}})).ok());
  auto ms = [](TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };

  Advance(20s);
  auto r = reader_->TestDevice("P1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)["activeTest"], json::Map({{"durationMs", 60000},
                                           {"expiresAt", ms(switchedOn + 60s)},
                                           {"remainingSec", 40},
                                           {"startedAt", ms(switchedOn)}}));
  EXPECT_EQ((*r)["value"], 1);

  // Fractions of a second are cut.
  Advance(19500ms);
  r = reader_->TestDevice("P1");
  ASSERT_TRUE(r.ok());
  // 39.5 s have passed, leaving 20.5 s, which is reported as 20.
  EXPECT_EQ((*r)["activeTest"]["remainingSec"], 20);

  // Less than a second left: not reported, and the pending switch-off stays armed.
  Advance(20000ms);
  r = reader_->TestDevice("P1");
  ASSERT_TRUE(r.ok());
  // 59.5 s have passed. The remaining half second is cut to 0 and the block is left out, although
  // the session itself still exists.
  EXPECT_FALSE(r->contains("activeTest"));
  EXPECT_TRUE(commands_->ActiveSession("P1").has_value());

  Advance(1s);
  r = reader_->TestDevice("P1");
  ASSERT_TRUE(r.ok());
  // Now 60.5 s after switching on, the time is over by the clock as well.
  EXPECT_FALSE(r->contains("activeTest"));
}

// --- Pushed readings -----------------------------------------------------------------------------

TEST_F(SensorReaderTest, PushedReadingsArePreNormalisedCalibratedAndStored) {
  struct Case {
    const char* driver;
    const char* role;
    const char* strategy;
    json::Value calibrations;
    double consensus;
    double value, raw;
    const char* unit;
    const char* rawUnit;
  };
  const json::Value offset = json::Map({{"points", json::Value::array({json::Map({{"raw", 0}, {"value", 10}})})}});
  // The pushed 12.5 takes the same path as a sample: unit first, then calibration. For hc_sr04
  // that is 125 mm, plus 10 with the offset. Without a template the 12.5 is not converted and the
  // offset gives 22.5. An empty role is looked up as "default".
  const Case cases[] = {
      {"hc_sr04", "", "", json::Value(), 12.5, 125, 125, "mm", "cm"},
      {"hc_sr04", "distance", "offset", json::Map({{"distance:offset", offset}}), 12.5, 135, 125, "mm", "cm"},
      // No template: raw units, calibrated under the device's own role and strategy.
      {"", "level", "offset", json::Map({{"level:offset", offset}}), 12.5, 22.5, 12.5, "raw", "raw"},
      {"", "", "offset", json::Map({{"default:offset", offset}}), 12.5, 22.5, 12.5, "raw", "raw"},
      // An unknown strategy keeps the pre-normalised value.
      {"hc_sr04", "distance", "bogus", json::Map({{"distance:bogus", offset}}), 12.5, 125, 125, "mm", "cm"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    db::Device d = Sensor("K" + std::to_string(n++), c.driver);
    d.Config.ActiveRole = c.role;
    d.Config.ConversionStrategy = c.strategy;
    d.Calibrations = c.calibrations;
    // A pushed reading proves that the device is reachable, so storing it brings an offline device
    // back to "online".
    d.Status = "offline";
    Store(d);
    db::Device loaded = Load(d.ID);
    ASSERT_TRUE(reader_->ApplyCalibrationPipeline(loaded, c.consensus).ok());
    db::Device after = Load(d.ID);
    ASSERT_TRUE(after.LastReading.has_value());
    EXPECT_EQ(after.LastReading->Value, c.value);
    EXPECT_EQ(after.LastReading->Raw, c.raw);
    EXPECT_EQ(after.LastReading->Unit, c.unit);
    EXPECT_EQ(after.LastReading->RawUnit, c.rawUnit);
    EXPECT_EQ(after.Status, "online");
  }
  EXPECT_TRUE(board_.Received().empty());
}

TEST_F(SensorReaderTest, AFrozenPushedReadingFailsOnlyWithMarkError) {
  struct Case {
    const char* action;
    bool fails;
  };
  for (const Case& c : {Case{"mark_error", true}, Case{"alert_only", false}}) {
    SCOPED_TRACE(c.action);
    db::Device d = Sensor(std::string("Z-") + c.action, "hc_sr04");
    // With a count of 1 the first value seen already counts as frozen, although it differs from
    // the stored 55. One push is therefore enough to reach the branch under test.
    d.Config.Validation->Anomaly = db::AnomalyConfig{true, 1, 0, std::nullopt, c.action};
    d.LastReading = Stored(55, 50, Now() - 1h);
    Store(d);
    db::Device loaded = Load(d.ID);
    Status st = reader_->ApplyCalibrationPipeline(loaded, 12.5);
    db::Device after = Load(d.ID);
    if (c.fails) {
      ASSERT_FALSE(st.ok());
      // Shorter than the message of a live read, which adds the number of intervals.
      EXPECT_EQ(st.error().Message(), "FROZEN SENSOR DETECTED");
      EXPECT_EQ(after.LastReading->Value, 55.0);
      EXPECT_EQ(after.LastReading->Timestamp, Now() - 1h);
      EXPECT_EQ(after.Status, "error");
      EXPECT_EQ(after.SubStatus, "frozen");
    } else {
      ASSERT_TRUE(st.ok()) << st.error().Message();
      // With "alert_only" the freeze does not hold up the reading: 12.5 cm is stored as 125 mm and
      // the mark is cleared again.
      EXPECT_EQ(after.LastReading->Value, 125.0);
      EXPECT_EQ(after.Status, "online");
      EXPECT_EQ(after.SubStatus, "");
    }
  }
  // Both were marked frozen on the way ("online" -> "error"), the stored one came back.
  auto topics = Topics();
  // One event per device. The "alert_only" device ends up online, so its final state alone would
  // not reveal that it had been marked.
  EXPECT_EQ(std::count(topics.begin(), topics.end(), "DEVICE_OFFLINE"), 2);
}

}  // namespace
}  // namespace vm::hardware
