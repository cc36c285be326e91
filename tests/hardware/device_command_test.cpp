// Device commands against a migrated SQLite file, the built-in catalogs, the real hardware manager
// and a simulated board over UDP: what the board receives, what is stored as the device's state,
// what the bus hears, and which commands are refused before anything is sent.
#include "hardware/device_command.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/driver_registry.h"
#include "board_sim.h"
#include "core/bus.h"
#include "core/embedded_fs.h"
#include "db/auto_off_store.h"
#include "db/device_store.h"
#include "hardware/board_rig.h"
#include "hardware/calibration.h"
#include "hardware/hardware_manager.h"
#include "hardware/template_manager.h"

namespace vm::hardware {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBoardType = "Arduino_Uno_R4_WiFi";  // D7 is GPIO 7

// A driver that fails chosen commands with a chosen text a number of times, and records its calls.
class ScriptedDriver final : public board::Driver {
 public:
  std::vector<std::string> Capabilities() const override { return {}; }
  std::string ID() const override { return "SCRIPTED"; }
  std::string Type() const override { return "ACTUATOR"; }
  Result<json::Value> Execute(const board::Connection&, const json::Value&, const std::string& command,
                              const json::Value& params) const override {
    std::lock_guard lk(mu);
    calls.push_back(command + " " + json::Dump(params));
    auto it = failures.find(command);
    if (it != failures.end() && it->second.second != 0) {
      --it->second.second;
      return Error(it->second.first);
    }
    return json::Map({{"ok", 1}});
  }
  void Fail(const std::string& command, const std::string& text, int times = -1) {
    std::lock_guard lk(mu);
    failures[command] = {text, times};
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu);
    return calls;
  }

 private:
  mutable std::mutex mu;
  mutable std::vector<std::string> calls;
  mutable std::map<std::string, std::pair<std::string, int>> failures;
};

class DeviceCommandTest : public SimulatedBoardTest {
 protected:
  void SetUp() override {
    SimulatedBoardTest::SetUp();
    if (HasFatalFailure()) return;
    drivers_.Register(scripted_);
    bus_.Subscribe("TELEMETRY_UPDATE", [this](const bus::EventPayload& e) {
      std::lock_guard lk(mu_);
      telemetry_.push_back(e.DataOrNull());
      cv_.notify_all();
    });
    bus_.Subscribe("CRITICAL_ERROR", [this](const bus::EventPayload& e) {
      std::lock_guard lk(mu_);
      critical_.push_back(e.DataOrNull());
      cv_.notify_all();
    });
    Start();
  }
  void TearDown() override {
    commands_.reset();
    SimulatedBoardTest::TearDown();
  }

  // The service with a wait that records the asked durations and returns at once, or with the
  // real one.
  void Start(bool realWait = false) {
    commands_.reset();
    DeviceCommandService::Wait wait;
    if (!realWait) {
      wait = [this](std::chrono::nanoseconds d) {
        std::lock_guard lk(mu_);
        waits_.push_back(d);
        return true;
      };
    }
    commands_ = std::make_unique<DeviceCommandService>(*db_, bus_, *templates_, drivers_, *manager_, *conversions_,
                                                       nullptr, wait);
    commands_->StartAutoOff();
  }

  // A generic pump on D7 of `controller`, switched through a relay module (no PWM reset on OFF).
  db::Device Pump(const std::string& id, const std::string& controller = "C1") {
    db::Device d;
    d.ID = id;
    d.Name = "pump-" + id;
    d.Type = "ACTUATOR";
    d.IsEnabled = true;
    d.Status = "offline";
    d.Config.DriverID = "pump_generic";
    d.Config.VariantID = "relay";
    d.Hardware.ParentID = controller;
    d.Hardware.Port = "D7";
    d.Hardware.Pin = 7;
    return d;
  }
  db::Device DosingPump(const std::string& id, json::Value entry) {
    db::Device d = Pump(id);
    d.Config.ActiveRole = "dosing";
    d.Config.ConversionStrategy = "volumetric_flow";
    d.Calibrations = json::Map({{"dosing:volumetric_flow", std::move(entry)}});
    return d;
  }
  void Store(const db::Device& d) { ASSERT_TRUE(db::InsertDevice(*db_, d).ok()); }

  // The requests the board received, decoded.
  std::vector<json::Value> Received() const {
    std::vector<json::Value> out;
    for (const auto& text : board_.Received()) out.push_back(json::Parse(text));
    return out;
  }
  static json::Value Args(int pin, int state) { return json::Value::array({pin, state}); }

  std::optional<double> StoredValue(const std::string& id) {
    auto d = db::FindDevice(*db_, id);
    if (!d.ok() || !d->LastReading) return std::nullopt;
    return d->LastReading->Value;
  }
  // Waits for a TELEMETRY_UPDATE of the device with this value.
  bool WaitTelemetry(const std::string& id, double value, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& t : telemetry_)
        if (t.value("deviceId", "") == id && t["reading"].value("value", -1.0) == value) return true;
      return false;
    });
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }
  // The DIGITAL_WRITE states the board received, in order.
  std::vector<int> Writes() const {
    std::vector<int> out;
    for (const auto& r : Received())
      if (r.value("cmd", "") == "DIGITAL_WRITE") out.push_back(r["args"][1].get<int>());
    return out;
  }
  std::vector<db::AutoOffRow> StoredSessions() {
    auto rows = db::ListAutoOffs(*db_);
    EXPECT_TRUE(rows.ok());
    return rows ? *rows : std::vector<db::AutoOffRow>{};
  }
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  size_t CriticalCount() {
    std::lock_guard lk(mu_);
    return critical_.size();
  }

  std::shared_ptr<ScriptedDriver> scripted_ = std::make_shared<ScriptedDriver>();
  std::unique_ptr<DeviceCommandService> commands_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::Value> telemetry_;
  std::vector<json::Value> critical_;
  std::vector<std::chrono::nanoseconds> waits_;
};

TEST_F(DeviceCommandTest, StateCommandsWriteThePinAndStoreTheCommandedState) {
  struct Case {
    const char* command;
    bool inverted;
    int written;
    double stored;
  };
  const Case cases[] = {{"ON", false, 1, 1}, {"ON", true, 0, 1}, {"OFF", false, 0, 0}, {"OFF", true, 1, 0}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.inverted ? " inverted" : ""));
    db::Device d = Pump("P" + std::to_string(n++));
    d.Config.InvertedLogic = c.inverted;
    Store(d);
    const size_t before = board_.Received().size();

    auto r = commands_->SendCommand(d.ID, c.command);
    ASSERT_TRUE(r.ok()) << r.error().Message();

    auto got = Received();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().value("cmd", ""), "DIGITAL_WRITE");
    EXPECT_EQ(got.back()["args"], Args(7, c.written));
    EXPECT_TRUE(WaitTelemetry(d.ID, c.stored));
    auto stored = db::FindDevice(*db_, d.ID);
    ASSERT_TRUE(stored.ok());
    ASSERT_TRUE(stored->LastReading.has_value());
    EXPECT_EQ(stored->LastReading->Value, c.stored);
    EXPECT_EQ(stored->LastReading->Raw, c.stored);
    EXPECT_EQ(stored->Status, "online");
  }
}

TEST_F(DeviceCommandTest, ABoardThatRefusesTheCommandFailsItAndNothingIsStored) {
  struct Case {
    const char* reply;
    const char* error;
  };
  const Case cases[] = {
      {R"({"ok":0,"error":"pin 7 is reserved"})", "pin 7 is reserved"},
      {R"({"ok":false})", "unknown hardware error"},
      // Not a confirmation: the board may not have switched anything.
      {R"({"val":1})", "board reply carries no ok: "},
      {R"({"ok":"yes"})", "board reply carries no ok: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    sim::Rule refuse;
    refuse.cmd = "DIGITAL_WRITE";
    refuse.reply = json::Parse(c.reply);
    sim::Script script;
    script.rules.push_back(refuse);
    board_.SetScript(script);
    db::Device d = Pump("R" + std::to_string(n++));
    Store(d);
    auto r = commands_->SendCommand(d.ID, "ON", json::Map({{"ttl", 600000}}));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    EXPECT_FALSE(StoredValue(d.ID).has_value());
    EXPECT_FALSE(commands_->ActiveSession(d.ID).has_value());
    EXPECT_TRUE(StoredSessions().empty());  // the row written before the ON is taken back
  }
  board_.SetScript({});
}

TEST_F(DeviceCommandTest, OffOfAPwmPumpResetsItsSpeed) {
  db::Device d = Pump("P1");
  d.Config.VariantID = "pwm";
  Store(d);
  ASSERT_TRUE(commands_->SendCommand("P1", "OFF").ok());
  ASSERT_TRUE(board_.WaitReceived(2, 5s));
  auto got = Received();
  EXPECT_EQ(got[0]["args"], Args(7, 0));
  EXPECT_EQ(got[1].value("cmd", ""), "PWM_WRITE");
  EXPECT_EQ(got[1]["args"], Args(7, 0));
}

TEST_F(DeviceCommandTest, TtlTurnsTheDeviceOffByItself) {
  Start(/*realWait=*/true);
  Store(Pump("P1"));
  ASSERT_TRUE(commands_->SendCommand("P1", "ON", json::Map({{"ttl", 30}})).ok());

  ASSERT_TRUE(board_.WaitReceived(2, 5s));
  auto got = Received();
  // The board gets the ttl too, as its own failsafe.
  EXPECT_EQ(got[0]["args"], json::Value::array({7, 1, 30}));
  EXPECT_EQ(got[1]["args"], Args(7, 0));
  EXPECT_TRUE(WaitTelemetry("P1", 0));
  EXPECT_FALSE(commands_->ActiveSession("P1").has_value());
}

TEST_F(DeviceCommandTest, OffCancelsThePendingAutoOff) {
  Store(Pump("P1"));
  ASSERT_TRUE(commands_->SendCommand("P1", "ON", json::Map({{"ttl", 600000.7}})).ok());
  auto session = commands_->ActiveSession("P1");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->DurationMs, 600000);
  EXPECT_EQ(session->ExpiresAt - session->StartedAt, 600000ms);

  ASSERT_TRUE(commands_->SendCommand("P1", "OFF").ok());
  EXPECT_FALSE(commands_->ActiveSession("P1").has_value());

  // A state not above 0 arms nothing, whatever its ttl.
  ASSERT_TRUE(commands_->SendCommand("P1", "SET", json::Map({{"state", 0}, {"ttl", 5000}, {"value", 0}})).ok());
  EXPECT_FALSE(commands_->ActiveSession("P1").has_value());
}

TEST_F(DeviceCommandTest, DoseInDosesRunsThePumpForTheCalibratedTime) {
  Store(DosingPump("P1", json::Map({{"doseSize", 2}, {"flowRate", 4}})));
  auto r = commands_->SendCommand("P1", "DOSE", json::Map({{"amount", 3.0}, {"unit", "doses"}}));
  ASSERT_TRUE(r.ok()) << r.error().Message();

  EXPECT_EQ(json::Dump(*r), R"({"duration":1.5,"polyfill":"RUN_FOR","success":true,"targetMl":6,"targetUnit":"ml"})");
  EXPECT_EQ(Waits(), std::vector<std::chrono::nanoseconds>{1500ms});
  auto got = Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["args"], json::Value::array({7, 1, 3500}));  // the board's own failsafe: the run plus 2 s
  EXPECT_EQ(got[1]["args"], Args(7, 0));
  EXPECT_EQ(StoredValue("P1"), 0.0);
}

TEST_F(DeviceCommandTest, DoseInAVolumeUnitConvertsThroughTheCatalog) {
  Store(DosingPump("P1", json::Map({{"flow_rate", 2.5}})));
  auto r = commands_->SendCommand("P1", "DOSE", json::Map({{"amount", 0.5}, {"unit", "L"}}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)["targetMl"], 500);
  EXPECT_EQ(Waits(), std::vector<std::chrono::nanoseconds>{200s});
}

TEST_F(DeviceCommandTest, UnsafeDosesAreRefusedBeforeAnythingIsSent) {
  struct Case {
    json::Value params;
    json::Value calibration;
    std::string error;
  };
  const Case cases[] = {
      {json::Map({{"amount", 10.0}}), json::Map({{"flowRate", 4}}),
       "CRITICAL: Missing 'unit' parameter for DOSE command on device P1. Cannot execute safely."},
      {json::Map({{"amount", 0.0}}), json::Map({{"flowRate", 4}}),
       "CRITICAL: Missing 'unit' parameter for DOSE command on device P1. Cannot execute safely."},
      {json::Map({{"amount", 10.0}, {"unit", "ml"}}), json::Map({{"doseSize", 2}}),
       "CRITICAL: Missing 'flow_rate' calibration for device P1. Cannot execute DOSE safely."},
      {json::Map({{"amount", 2.0}, {"unit", "dose"}}), json::Map({{"dose_size", 0}, {"flowRate", 4}}),
       "CRITICAL: Missing 'dose_size' calibration for device P1. Cannot convert doses to volume."},
      {json::Map({{"amount", 5.0}, {"unit", "l"}}), json::Map({{"flowRate", 4}}),
       "CRITICAL: Cannot convert DOSE amount for device P1: unknown volume unit 'l'. Cannot execute safely."},
      {json::Map({{"amount", 5.0}, {"unit", "pH"}}), json::Map({{"flowRate", 4}}),
       "CRITICAL: Cannot convert DOSE amount for device P1: unit 'pH' is not a volume unit (category acidity). "
       "Cannot execute safely."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::Dump(c.params) + " " + json::Dump(c.calibration));
    ASSERT_TRUE(db::DeleteDeviceRow(*db_, "P1").ok());
    Store(DosingPump("P1", c.calibration));
    auto r = commands_->SendCommand("P1", "DOSE", c.params);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_TRUE(board_.Received().empty());
  EXPECT_EQ(StoredValue("P1"), std::nullopt);
}

TEST_F(DeviceCommandTest, SleepingControllersAreRefused) {
  AddNetworkController("C2", boardPort_, kBoardType, "deep_sleep", "online");
  AddNetworkController("C3", boardPort_, kBoardType, "always_on", "sleeping");
  for (const char* controller : {"C2", "C3"}) {
    SCOPED_TRACE(controller);
    db::Device d = Pump(std::string("P-") + controller, controller);
    Store(d);
    auto r = commands_->SendCommand(d.ID, "ON");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              std::string("CONTROLLER_SLEEPING: Cannot send command ON to sleeping controller ") + controller);
    EXPECT_EQ(StoredValue(d.ID), std::nullopt);
  }
  EXPECT_TRUE(board_.Received().empty());
}

TEST_F(DeviceCommandTest, ALinkThatCannotOpenFailsTheCommand) {
  AddNetworkController("C2", 70000);
  Store(Pump("P1", "C2"));
  auto r = commands_->SendCommand("P1", "ON");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "connection error: invalid port 70000");
  EXPECT_EQ(StoredValue("P1"), std::nullopt);
}

TEST_F(DeviceCommandTest, AMockControllerAnswersWithoutABoard) {
  AddNetworkController("M1", 70000, "MOCK");
  Store(Pump("P1", "M1"));
  auto r = commands_->SendCommand("P1", "ON");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(StoredValue("P1"), 1.0);
  EXPECT_TRUE(board_.Received().empty());
}

TEST_F(DeviceCommandTest, ResolutionAndDriverFailures) {
  db::Device unwired = Pump("P1");
  unwired.Hardware.ParentID.clear();
  Store(unwired);
  db::Device unknown = Pump("P2");
  unknown.Config.DriverID = "no_such_template";
  Store(unknown);

  struct Case {
    const char* id;
    std::string error;
  };
  const Case cases[] = {
      {"P0", "device P0 not found: record not found"},
      {"P1", "device P1 has no parent controller or relay"},
      {"P2", "driver no_such_template not found (and no fallback)"},
  };
  for (const auto& c : cases) {
    auto r = commands_->SendCommand(c.id, "ON");
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_TRUE(board_.Received().empty());
}

TEST_F(DeviceCommandTest, TheOnOfATimedRunCarriesTheBoardsFailsafe) {
  Store(Pump("P1"));
  struct Case {
    const char* command;
    json::Value params;
    int64_t ttl;  // what the ON carries to the board
  };
  const Case cases[] = {
      {"PULSE_ON", json::Map({{"duration", "2.5"}, {"ttl", 6000.0}}), 4500},  // the run plus 2 s
      {"RUN_FOR", json::Map({{"duration", 2.5}}), 4500},
      {"PULSE", json::Map({{"duration", 2.5}, {"ttl", 1000}}), 1000},  // the caller's shorter one stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const size_t before = board_.Received().size();
    auto r = commands_->SendCommand("P1", c.command, c.params);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(json::Dump(*r), R"({"duration":2.5,"polyfill":"RUN_FOR","success":true})");
    auto got = Received();
    ASSERT_EQ(got.size(), before + 2);
    EXPECT_EQ(got[before]["args"], json::Value::array({7, 1, c.ttl}));
    EXPECT_EQ(got[before + 1]["args"], Args(7, 0));
    // The OFF of the sequence ended the auto-off that the ON armed.
    EXPECT_FALSE(commands_->ActiveSession("P1").has_value());
    EXPECT_TRUE(StoredSessions().empty());
  }
  EXPECT_EQ(Waits(), (std::vector<std::chrono::nanoseconds>{2500ms, 2500ms, 2500ms}));
}

TEST_F(DeviceCommandTest, ReverseCalibrationRewritesTheSpeed) {
  db::Device d = Pump("P1");
  d.Config.VariantID = "pwm";
  d.Config.ActiveRole = "speed";
  d.Config.ConversionStrategy = "pwm_mapping";
  d.Calibrations = json::Map({{"speed:pwm_mapping", json::Map({{"points", json::Value::array()}})}});
  Store(d);
  ASSERT_TRUE(commands_->SendCommand("P1", "SET_SPEED", json::Map({{"value", 50}})).ok());
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value("cmd", ""), "PWM_WRITE");
  EXPECT_EQ(got[0]["args"], json::Value::array({7, 127.5}));
  EXPECT_EQ(StoredValue("P1"), 127.5);
}

TEST_F(DeviceCommandTest, ABoardRestartIsWaitedForAndRetriedOnce) {
  db::Device d = Pump("P1");
  d.Config.DriverID = "SCRIPTED";
  Store(d);

  scripted_->Fail("ON", "ERR_RESTARTING: pin change", 1);
  ASSERT_TRUE(commands_->SendCommand("P1", "ON").ok());
  EXPECT_EQ(scripted_->Calls().size(), 2u);
  EXPECT_EQ(Waits(), std::vector<std::chrono::nanoseconds>{2s});
  EXPECT_EQ(StoredValue("P1"), 1.0);

  scripted_->Fail("OFF", "ERR_RESTARTING: pin change");
  auto r = commands_->SendCommand("P1", "OFF");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "ERR_RESTARTING: pin change");
  EXPECT_EQ(scripted_->Calls().size(), 4u);
  EXPECT_EQ(Waits(), (std::vector<std::chrono::nanoseconds>{2s, 2s, 2s}));
  EXPECT_EQ(StoredValue("P1"), 1.0);  // a failed command stores nothing

  scripted_->Fail("SET", "pin busy");
  r = commands_->SendCommand("P1", "SET", json::Map({{"value", 1}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "pin busy");
  EXPECT_EQ(scripted_->Calls().size(), 5u);  // no retry for other errors
}

TEST_F(DeviceCommandTest, AFailedCommandLeavesThePendingAutoOffAlone) {
  db::Device d = Pump("P1");
  d.Config.DriverID = "SCRIPTED";
  Store(d);
  ASSERT_TRUE(commands_->SendCommand("P1", "ON", json::Map({{"ttl", 600000}})).ok());
  scripted_->Fail("OFF", "no answer");
  ASSERT_FALSE(commands_->SendCommand("P1", "OFF").ok());
  EXPECT_TRUE(commands_->ActiveSession("P1").has_value());
}

TEST_F(DeviceCommandTest, StopForReportsAFailedOff) {
  db::Device d = Pump("P1");
  d.Config.DriverID = "SCRIPTED";
  Store(d);
  scripted_->Fail("OFF", "no answer");
  auto r = commands_->SendCommand("P1", "STOP_FOR", json::Map({{"duration", 1.0}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no answer");
  EXPECT_EQ(scripted_->Calls(), std::vector<std::string>{"OFF {}"});  // never switched on again

  scripted_->Fail("OFF", "", 0);
  r = commands_->SendCommand("P1", "PAUSE", json::Map({{"duration", "1"}}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(json::Dump(*r), R"({"duration":1,"polyfill":"STOP_FOR","success":true})");
  EXPECT_EQ(scripted_->Calls().back(), "ON {}");

  // A pump left off is a failure too, and says that the OFF went through.
  scripted_->Fail("ON", "no answer", 1);
  r = commands_->SendCommand("P1", "STOP_FOR", json::Map({{"duration", 1.0}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "STOP_FOR switched device P1 off, but switching it on again failed: no answer");
  EXPECT_EQ(StoredValue("P1"), 0.0);
}

TEST_F(DeviceCommandTest, UnreadableDurationsReachTheDriverUnchanged) {
  db::Device d = Pump("P1");
  d.Config.DriverID = "SCRIPTED";
  Store(d);
  const json::Value cases[] = {json::Map({{"duration", "abc"}}), json::Map({{"duration", 0.0}}),
                               json::Map({{"duration", 3}})};
  for (const auto& params : cases) {
    ASSERT_TRUE(commands_->SendCommand("P1", "RUN_FOR", params).ok());
    EXPECT_EQ(scripted_->Calls().back(), "RUN_FOR " + json::Dump(params));
  }
  // RELAY_SET without value or state succeeds and records nothing.
  ASSERT_TRUE(commands_->SendCommand("P1", "RELAY_SET").ok());
  EXPECT_EQ(StoredValue("P1"), std::nullopt);
  EXPECT_TRUE(Waits().empty());
}

TEST_F(DeviceCommandTest, AnAutoOffIsWrittenDownBeforeTheOnAndOwedAcrossARestart) {
  Store(Pump("P1"));
  Store(Pump("P2"));
  ASSERT_TRUE(commands_->SendCommand("P1", "ON", json::Map({{"ttl", 600000}})).ok());
  auto rows = StoredSessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].DeviceID, "P1");
  EXPECT_EQ(rows[0].ControllerID, "C1");
  EXPECT_EQ(rows[0].Command, "OFF");
  EXPECT_EQ(rows[0].DurationMs, 600000);

  // A row of a run that died while its OFF was due.
  db::AutoOffRow overdue = rows[0];
  overdue.DeviceID = "P2";
  overdue.DueAtMs = rows[0].StartedAtMs - 1000;
  ASSERT_TRUE(db::UpsertAutoOff(*db_, overdue).ok());

  // The next start: the pending one is re-armed for its time, the overdue one is sent at once.
  commands_.reset();
  const size_t before = board_.Received().size();
  Start();
  ASSERT_TRUE(board_.WaitReceived(before + 1, 5s));
  auto got = Received();
  EXPECT_EQ(got[before]["args"], Args(7, 0));
  EXPECT_TRUE(WaitFor([&] { return StoredValue("P2") == 0.0 && StoredSessions().size() == 1; }));
  auto session = commands_->ActiveSession("P1");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->DurationMs, 600000);
  EXPECT_FALSE(commands_->ActiveSession("P2").has_value());
}

TEST_F(DeviceCommandTest, AFailedAutoOffIsRetriedUntilTheBoardTakesIt) {
  Start(/*realWait=*/true);
  db::Device d = Pump("P1");
  d.Config.DriverID = "SCRIPTED";
  Store(d);
  scripted_->Fail("OFF", "link down", 2);
  scripted_->Fail("RELAY_SET", "command 'RELAY_SET' not defined in device template");
  ASSERT_TRUE(commands_->SendCommand("P1", "ON", json::Map({{"ttl", 20}})).ok());

  // Two failures (retried 1 s and then 2 s later), each announced, then the OFF goes through.
  ASSERT_TRUE(WaitFor([&] { return CriticalCount() >= 1; }));
  auto rows = StoredSessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Attempts, 1);
  EXPECT_EQ(rows[0].LastError, "link down");
  EXPECT_TRUE(commands_->ActiveSession("P1").has_value());
  ASSERT_TRUE(WaitFor([&] { return StoredValue("P1") == 0.0; }, 15s));
  EXPECT_EQ(CriticalCount(), 2u);
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(critical_[0].value("deviceId", ""), "P1");
  }
  EXPECT_FALSE(commands_->ActiveSession("P1").has_value());
  EXPECT_TRUE(StoredSessions().empty());
  size_t offs = 0;
  for (const auto& call : scripted_->Calls()) offs += call.starts_with("OFF ");
  EXPECT_EQ(offs, 3u);
}

// An OFF of a run's stop that the board does not take is owed: written down before the device's
// section is let go, sent again at once and retried until the board takes it; a newer confirmed
// command of the device takes its place. One the board takes owes nothing.
TEST_F(DeviceCommandTest, AnOwedOffIsRetriedUntilTheBoardTakesItUnlessANewerCommandComesFirst) {
  Start(/*realWait=*/true);
  db::Device d = Pump("P1");
  d.Config.DriverID = "SCRIPTED";
  Store(d);
  ASSERT_TRUE(commands_->SendCommand("P1", "ON").ok());
  ASSERT_TRUE(commands_->SwitchOffOrOwe("P1").ok());
  EXPECT_EQ(StoredValue("P1"), 0.0);
  EXPECT_TRUE(StoredSessions().empty());

  ASSERT_TRUE(commands_->SendCommand("P1", "ON").ok());
  scripted_->Fail("OFF", "link down", 3);
  scripted_->Fail("RELAY_SET", "command 'RELAY_SET' not defined in device template");
  Result<json::Value> off = commands_->SwitchOffOrOwe("P1");
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().Message(), "link down");
  ASSERT_EQ(StoredSessions().size(), 1u);  // written down before the answer
  ASSERT_TRUE(WaitFor([&] { return StoredValue("P1") == 0.0; }, 15s));
  EXPECT_EQ(CriticalCount(), 2u);  // the two retries that failed
  EXPECT_FALSE(commands_->ActiveSession("P1").has_value());
  EXPECT_TRUE(StoredSessions().empty());

  // Owed again while the board takes no OFF; then an ON of a newer run is confirmed: nothing is
  // owed any more, so no late OFF can cut that run short.
  ASSERT_TRUE(commands_->SendCommand("P1", "ON").ok());
  scripted_->Fail("OFF", "link down");
  ASSERT_FALSE(commands_->SwitchOffOrOwe("P1").ok());
  ASSERT_TRUE(WaitFor([&] { return CriticalCount() >= 3; }));
  ASSERT_TRUE(commands_->SendCommand("P1", "ON").ok());
  EXPECT_FALSE(commands_->ActiveSession("P1").has_value());
  EXPECT_TRUE(StoredSessions().empty());
  EXPECT_EQ(StoredValue("P1"), 1.0);
  EXPECT_FALSE(commands_->SwitchOffOrOwe("nope").ok());
}

// A run's plain ON is held for the run before it goes on. Its stop settles what it holds and what
// it believes it left on that nobody else holds, and returns once each OFF was tried; a device a
// newer run took over is left on. A run that ends by itself releases its rows without an OFF.
TEST_F(DeviceCommandTest, ARunsOutputsAreHeldForItSettledByItsStopAndReleasedByItsEnd) {
  Store(Pump("P1"));
  Store(Pump("P2"));
  Store(Pump("P3"));
  ASSERT_TRUE(commands_->SendCommand("P1", "ON", json::Value::object(), "run-1").ok());
  auto rows = StoredSessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Held);
  EXPECT_EQ(rows[0].Owner, "run-1");
  EXPECT_FALSE(commands_->ActiveSession("P1").has_value());  // no deadline: not a timed session

  // Released: nothing owed, nothing sent, the pump stays on.
  const size_t sent = board_.Received().size();
  commands_->ReleaseOwner("run-1");
  EXPECT_TRUE(StoredSessions().empty());
  EXPECT_EQ(board_.Received().size(), sent);
  EXPECT_EQ(StoredValue("P1"), 1.0);

  ASSERT_TRUE(commands_->SendCommand("P1", "ON", json::Value::object(), "run-1").ok());
  ASSERT_TRUE(commands_->SendCommand("P2", "ON").ok());  // a command of no owner: no row
  ASSERT_TRUE(commands_->SendCommand("P3", "ON", json::Value::object(), "run-2").ok());
  EXPECT_EQ(StoredSessions().size(), 2u);
  commands_->SettleOwner("run-1", {"P1", "P2", "P3"}, "STOP");
  EXPECT_EQ(StoredValue("P1"), 0.0);
  EXPECT_EQ(StoredValue("P2"), 0.0);
  EXPECT_EQ(StoredValue("P3"), 1.0);
  rows = StoredSessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].DeviceID, "P3");
  EXPECT_EQ(rows[0].Owner, "run-2");
}

// A pause settles only the outputs it names: an output the run keeps running through the pause
// (a mixer's timed run) keeps its row and its deadline, and stays on.
TEST_F(DeviceCommandTest, APausesSettleLeavesTheRunsOtherOutputsOn) {
  Store(Pump("P1"));
  Store(Pump("M1"));
  ASSERT_TRUE(commands_->SendCommand("P1", "ON", json::Value::object(), "run-1").ok());
  ASSERT_TRUE(commands_->SendCommand("M1", "ON", json::Map({{"ttl", 600000}}), "run-1").ok());
  commands_->SettleOwner("run-1", {"P1"}, "PAUSE", json::Map({{"internal", true}}), /*onlyListed=*/true);
  EXPECT_EQ(StoredValue("P1"), 0.0);
  EXPECT_EQ(StoredValue("M1"), 1.0);
  auto rows = StoredSessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].DeviceID, "M1");
  EXPECT_EQ(rows[0].Owner, "run-1");
  EXPECT_TRUE(commands_->ActiveSession("M1").has_value());
}

// The process ends while a run holds a pump on: the next start switches it off at once, and so
// sends one OFF although crash recovery owes the same pump again before the ledger starts.
TEST_F(DeviceCommandTest, AnOutputARunHeldWhenTheProcessEndedIsSwitchedOffOnceAtTheNextStart) {
  Store(Pump("P1"));
  ASSERT_TRUE(commands_->SendCommand("P1", "ON", json::Value::object(), "run-1").ok());
  commands_.reset();
  ASSERT_EQ(StoredSessions().size(), 1u);

  commands_ = std::make_unique<DeviceCommandService>(*db_, bus_, *templates_, drivers_, *manager_, *conversions_);
  ASSERT_TRUE(commands_->Owe("P1", "crash-recovery").ok());
  const size_t before = Writes().size();
  commands_->StartAutoOff();
  ASSERT_TRUE(WaitFor([&] { return StoredValue("P1") == 0.0 && StoredSessions().empty(); }));
  EXPECT_FALSE(WaitFor([&] { return Writes().size() > before + 1; }, 2s));
  EXPECT_EQ(Writes().back(), 0);
  EXPECT_FALSE(commands_->Owe("nope", "crash-recovery").ok());
}

// A stop's OFF the board does not take is retried; a newer run's ON that the board confirms takes
// the row over, and the older run's retry never cuts it short.
TEST_F(DeviceCommandTest, AnOlderRunsOwedOffNeverCutsANewerRunShort) {
  Start(/*realWait=*/true);
  db::Device d = Pump("P1");
  d.Config.DriverID = "SCRIPTED";
  Store(d);
  ASSERT_TRUE(commands_->SendCommand("P1", "ON", json::Value::object(), "run-1").ok());
  scripted_->Fail("OFF", "link down");
  scripted_->Fail("RELAY_SET", "command 'RELAY_SET' not defined in device template");
  commands_->SettleOwner("run-1", {"P1"}, "STOP");
  ASSERT_TRUE(WaitFor([&] { return CriticalCount() >= 2; }));
  EXPECT_EQ(StoredSessions().at(0).Owner, "run-1");

  ASSERT_TRUE(commands_->SendCommand("P1", "ON", json::Value::object(), "run-2").ok());
  scripted_->Fail("OFF", "link down", 0);  // the board would take an OFF now
  const size_t calls = scripted_->Calls().size();
  EXPECT_FALSE(WaitFor([&] { return scripted_->Calls().size() > calls; }, 5s)) << scripted_->Calls().back();
  EXPECT_EQ(StoredValue("P1"), 1.0);
  auto rows = StoredSessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Owner, "run-2");
  EXPECT_TRUE(rows[0].Held);
}

TEST_F(DeviceCommandTest, ConcurrentCommandsOfOneDeviceLeaveTheStoredStateOfTheLastOneTheBoardTook) {
  Store(Pump("P1"));
  for (int round = 0; round < 100; ++round) {
    std::thread on([&] { (void)commands_->SendCommand("P1", "ON", json::Map({{"ttl", 600000}})); });
    std::thread off([&] { (void)commands_->SendCommand("P1", "OFF"); });
    on.join();
    off.join();
    const std::vector<int> writes = Writes();
    ASSERT_FALSE(writes.empty());
    const int last = writes.back();
    ASSERT_EQ(StoredValue("P1"), static_cast<double>(last)) << "round " << round;
    ASSERT_EQ(commands_->ActiveSession("P1").has_value(), last == 1) << "round " << round;
    ASSERT_EQ(StoredSessions().size(), last == 1 ? 1u : 0u) << "round " << round;
  }
}

TEST_F(DeviceCommandTest, ShutdownSwitchesOffTimedRunsAndDueAutoOffs) {
  Start(/*realWait=*/true);
  Store(Pump("P1"));
  db::Device later = Pump("P2");
  later.Hardware.Port = "D8";
  later.Hardware.Pin = 8;
  Store(later);
  db::Device soon = Pump("P3");
  soon.Hardware.Port = "D4";
  soon.Hardware.Pin = 4;
  Store(soon);
  ASSERT_TRUE(commands_->SendCommand("P2", "ON", json::Map({{"ttl", 600000}})).ok());
  ASSERT_TRUE(commands_->SendCommand("P3", "ON", json::Map({{"ttl", 1500}})).ok());

  Result<json::Value> run = Error("not run");
  std::thread runner([&] { run = commands_->SendCommand("P1", "RUN_FOR", json::Map({{"duration", 60.0}})); });
  ASSERT_TRUE(WaitFor([&] { return StoredValue("P1") == 1.0; }));

  const auto started = std::chrono::steady_clock::now();
  commands_->SwitchOffForShutdown(4s);
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(run.ok()) << run.error().Message();  // cut short, switched off
  EXPECT_EQ(StoredValue("P1"), 0.0);
  EXPECT_EQ(StoredValue("P3"), 0.0);  // due within the limit
  // Due long after: left on the board's own ttl and owed at the next start.
  EXPECT_EQ(StoredValue("P2"), 1.0);
  auto rows = StoredSessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].DeviceID, "P2");
}

// A pause cut short by the shutdown does not switch the device on again on the way out, and
// says that it did not run its course.
TEST_F(DeviceCommandTest, ShutdownDuringAStopForLeavesTheDeviceOffAndAnswersTheCut) {
  Start(/*realWait=*/true);
  Store(Pump("P1"));
  ASSERT_TRUE(commands_->SendCommand("P1", "ON").ok());
  ASSERT_EQ(StoredValue("P1"), 1.0);
  Result<json::Value> paused = Error("not run");
  std::thread runner([&] { paused = commands_->SendCommand("P1", "STOP_FOR", json::Map({{"duration", 60.0}})); });
  ASSERT_TRUE(WaitFor([&] { return StoredValue("P1") == 0.0; }));

  commands_->SwitchOffForShutdown(4s);
  runner.join();
  ASSERT_FALSE(paused.ok());
  const std::string message = paused.error().Message();
  EXPECT_TRUE(message.starts_with("STOP_FOR cut short by shutdown after ") && message.ends_with("s of 60s")) << message;
  EXPECT_EQ(StoredValue("P1"), 0.0);
  EXPECT_EQ(Writes().back(), 0);
}

}  // namespace
}  // namespace vm::hardware
