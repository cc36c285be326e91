// Flows run by the real engine with the real blocks, through the hardware bridge and the real
// hardware services to a simulated board on UDP: what the board receives, in which order, what
// the blocks report and what a run stores. The engine keeps its real clock; the timed runs here
// last a few seconds and only the order of what the board hears is checked.
#include "automation_hardware/hardware_bridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "automation/blocks/control_blocks.h"
#include "automation/blocks/device_blocks.h"
#include "automation/engine.h"
#include "automation/engine_fakes.h"
#include "automation/values.h"
#include "db/device_store.h"
#include "hardware/board_rig.h"
#include "hardware/device_command.h"
#include "hardware/hardware_service.h"
#include "hardware/sensor_reader.h"

namespace vm::automation {
namespace {

using namespace std::chrono_literals;
using testing::CompileFlow;
using testing::RecordedEvent;
using testing::RecordingHub;

// Each test stores a device, compiles a flow with one block under test, runs it on engine_, then
// compares what board_ received with the events hub_ recorded. Tests get a fresh fixture object,
// so the events and messages looked at belong to a single run.
class HardwareBridgeTest : public hardware::SimulatedBoardTest {
 protected:
  // Builds from the bottom up, because each part is handed the ones before it: the reader needs
  // liveness_ and commands_, the bridge needs commands_ and reader_, and the engine needs the
  // bridge.
  void SetUp() override {
    SimulatedBoardTest::SetUp();
    // A fatal failure in the base set-up returns only from that function, so without this check
    // the lines below would dereference pointers that may never have been set.
    if (HasFatalFailure()) return;
    liveness_ = std::make_unique<hardware::HardwareService>(*db_, bus_, *manager_);
    commands_ =
        std::make_unique<hardware::DeviceCommandService>(*db_, bus_, *templates_, drivers_, *manager_, *conversions_);
    commands_->StartAutoOff();
    reader_ = std::make_unique<hardware::SensorReader>(*db_, bus_, *templates_, drivers_, *manager_, *conversions_,
                                                       *liveness_, commands_.get());
    bridge_ = std::make_shared<HardwareBridge>(*db_, conversions_->units, *commands_, *reader_);
    // Blocks have to be registered before OneNode compiles a flow, since the compiler finds block
    // types in this registry.
    RegisterControlBlocks(registry_);
    RegisterDeviceBlocks(registry_);
    engine_ = std::make_shared<Engine>(EngineOptions{bridge_, hub_, {}, nullptr});
  }
  // Releases in the reverse order of SetUp, so no part outlives what it was given; the database
  // and the manager of the base class go last. It also runs after a failed SetUp, where resetting
  // an empty pointer does nothing.
  void TearDown() override {
    engine_.reset();
    bridge_.reset();
    reader_.reset();
    commands_.reset();
    liveness_.reset();
    SimulatedBoardTest::TearDown();
  }

  // A pump on D7 of the board, switched through a relay module.
  static db::Device Pump(const std::string& id) {
    db::Device d;
    d.ID = id;
    d.Name = "pump-" + id;
    d.Type = "ACTUATOR";
    d.IsEnabled = true;
    d.Status = "online";
    d.Config.DriverID = "pump_generic";
    d.Config.VariantID = "relay";
    d.Hardware.ParentID = "C1";
    d.Hardware.Port = "D7";
    d.Hardware.Pin = 7;
    return d;
  }
  // The pump dosing at `mlPerSecond`.
  static db::Device DosingPump(const std::string& id, double mlPerSecond) {
    db::Device d = Pump(id);
    d.Config.ActiveRole = "dosing";
    d.Config.ConversionStrategy = "volumetric_flow";
    // The key joins the role and the strategy set above with a colon, so the three must change
    // together. The rate is in ml per second: at 5, a dose of 5 ml takes 1 s.
    d.Calibrations = json::Map({{"dosing:volumetric_flow", json::Map({{"flow_rate", mlPerSecond}})}});
    return d;
  }
  // A soil sensor on A0 read once, without validation.
  static db::Device Sensor(const std::string& id) {
    db::Device d;
    d.ID = id;
    d.Name = "sensor-" + id;
    d.Type = "SENSOR";
    d.IsEnabled = true;
    d.Status = "online";
    d.Config.DriverID = "capacitive_soil_moisture";
    d.Config.Sampling = db::SamplingConfig{1, 0};
    d.Config.Validation = db::ValidationConfig{};
    d.Hardware.ParentID = "C1";
    d.Hardware.Port = "A0";
    d.Hardware.Pin = 14;
    return d;
  }
  // A failed insert is fatal for the test's result but returns only from this helper; the test
  // body goes on.
  void Store(const db::Device& d) { ASSERT_TRUE(db::InsertDevice(*db_, d).ok()); }

  // START -> x -> END, x being one node of `type` with these params.
  std::shared_ptr<const ExecutableFlow> OneNode(const char* type, const std::string& params) {
    // The params text goes in unquoted, so it must be a complete JSON object. The id x is fixed
    // because EventOfX looks for it.
    const std::string nodes = std::string(R"([{"id": "s", "type": "START"}, {"id": "x", "type": ")") + type +
                              R"(", "params": )" + params + R"(}, {"id": "e", "type": "END"}])";
    auto flow =
        CompileFlow(registry_, nodes.c_str(),
                    R"([{"id": "1", "source": "s", "target": "x"}, {"id": "2", "source": "x", "target": "e"}])");
    EXPECT_TRUE(flow.ok()) << flow.error().Message();
    // Null after a failed compile, which is why each test asserts the flow before running it.
    return flow.ok() ? *flow : nullptr;
  }

  // The DIGITAL_WRITE states the board received, in order.
  std::vector<int> Writes() const {
    std::vector<int> out;
    for (const auto& text : board_.Received()) {
      json::Value r = json::Parse(text);
      // Messages without a "cmd" read as empty text and are skipped, as are other commands such as
      // a sensor's ANALOG.
      if (r.value("cmd", "") == "DIGITAL_WRITE") out.push_back(r["args"][1].get<int>());
    }
    return out;
  }
  // The payload of the one event of `type` from node x.
  json::Value EventOfX(const std::string& type) const {
    // Returns the first match, so it suits event types that x sends once per run.
    for (const RecordedEvent& e : hub_->Events())
      if (e.Type == type && e.NodeID == "x") return e.Payload;
    // A fatal assertion cannot be used in a function that returns a value, so this records the
    // failure and a null value goes back to the caller.
    ADD_FAILURE() << "no " << type << " event from x";
    return {};
  }

  std::unique_ptr<hardware::HardwareService> liveness_;
  std::unique_ptr<hardware::DeviceCommandService> commands_;
  std::unique_ptr<hardware::SensorReader> reader_;
  std::shared_ptr<HardwareBridge> bridge_;
  BlockRegistry registry_;
  std::shared_ptr<RecordingHub> hub_ = std::make_shared<RecordingHub>();
  std::shared_ptr<Engine> engine_;
};

// The run returns only after the pulse is over: by then the board has both the 1 and the 0, and
// the engine no longer lists the pump as active.
TEST_F(HardwareBridgeTest, APulseSwitchesThePumpOnThenOffWhenItsTimeIsUp) {
  Store(Pump("P1"));
  auto flow = OneNode("ACTUATOR_SET", R"({"deviceId": "P1", "action": "PULSE_ON", "duration": 2})");
  ASSERT_TRUE(flow);

  // The empty stop token can never be triggered, so this run ends only by itself.
  Status st = engine_->Run({}, flow);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(Writes(), (std::vector<int>{1, 0}));
  EXPECT_EQ(EventOfX("NODE_SUCCESS")["outputs"]["duration"], json::Value(2.0));
  EXPECT_TRUE(engine_->GetActiveDevices().empty());
}

// 5 ml at 5 ml per second makes 1 s. The same figure must appear twice: as the estimate in the
// event sent for the switching, and as the duration in the block's outputs.
TEST_F(HardwareBridgeTest, ADoseRunsForTheTimeItsCalibrationGives) {
  Store(DosingPump("P1", 5));
  auto flow = OneNode("ACTUATOR_SET", R"({"deviceId": "P1", "action": "DOSE", "amount": 5, "amountUnit": "ml"})");
  ASSERT_TRUE(flow);

  Status st = engine_->Run({}, flow);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(Writes(), (std::vector<int>{1, 0}));
  const json::Value inputs = EventOfX("ACTUATOR_SET")["inputs"];
  EXPECT_EQ(inputs["estimatedDuration"], json::Value(1.0)) << json::Dump(inputs);
  EXPECT_EQ(inputs["targetMl"], json::Value(5.0)) << json::Dump(inputs);
  const json::Value outputs = EventOfX("NODE_SUCCESS")["outputs"];
  EXPECT_EQ(outputs["duration"], json::Value(1.0)) << json::Dump(outputs);
  EXPECT_EQ(outputs["targetMl"], json::Value(5.0)) << json::Dump(outputs);
  EXPECT_EQ(outputs["targetUnit"], json::Value("ml")) << json::Dump(outputs);
}

// Without a flow rate the amount cannot be turned into a time, so the block fails before it
// switches anything. The event carries the bare error, while the run's status puts the node's
// label in front of it.
TEST_F(HardwareBridgeTest, ADoseWithoutCalibrationFailsAndTheBoardHearsNothing) {
  Store(Pump("P1"));
  auto flow = OneNode("ACTUATOR_SET",
                      R"({"deviceId": "P1", "label": "Dose", "action": "DOSE", "amount": 5, "amountUnit": "ml"})");
  ASSERT_TRUE(flow);

  Status st = engine_->Run({}, flow);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(EventOfX("NODE_ERROR")["error"], json::Value("actuator command failed: missing flow_rate calibration"));
  EXPECT_EQ(st.error().Message(), "Node 'Dose' failed: actuator command failed: missing flow_rate calibration");
  // Looks at every message, not only at DIGITAL_WRITE as Writes does, so a command of another kind
  // would fail the test too.
  EXPECT_TRUE(board_.Received().empty());
  EXPECT_TRUE(engine_->GetActiveDevices().empty());
}

TEST_F(HardwareBridgeTest, ASensorReadStoresTheBoardsValueRounded) {
  Store(Sensor("S1"));
  sim::Rule rule;
  rule.cmd = "ANALOG";
  rule.reply = json::Map({{"ok", 1}, {"value", 6.54321}});
  sim::Script script;
  script.rules.push_back(rule);
  // The script must be in place before the run, as the block's single read takes its answer from
  // it.
  board_.SetScript(script);
  auto flow = OneNode("SENSOR_READ", R"({"deviceId": "S1", "variable": "moisture"})");
  ASSERT_TRUE(flow);

  Status st = engine_->Run({}, flow);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  std::optional<RunValue> v = engine_->GetVariable("moisture");
  ASSERT_TRUE(v);
  EXPECT_EQ(RunValueToJson(*v), json::Value(6.5432));
  auto stored = db::FindDevice(*db_, "S1");
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->LastReading.has_value());
  EXPECT_EQ(stored->LastReading->Value, 6.54321);
}

// The mirror image of a pulse: 0 goes out first, and 1 follows after the 3 s. The pump was not
// switched on beforehand, so the closing 1 comes from the action itself.
TEST_F(HardwareBridgeTest, ATimedSwitchOffTurnsThePumpOnAgainOnlyWhenItCompletes) {
  Store(Pump("P1"));
  auto flow = OneNode("ACTUATOR_SET", R"({"deviceId": "P1", "action": "STOP_FOR", "duration": 3})");
  ASSERT_TRUE(flow);

  Status st = engine_->Run({}, flow);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(Writes(), (std::vector<int>{0, 1}));
}

TEST_F(HardwareBridgeTest, CancellingATimedSwitchOffLeavesThePumpOff) {
  Store(Pump("P1"));
  auto flow = OneNode("ACTUATOR_SET", R"({"deviceId": "P1", "action": "STOP_FOR", "duration": 3})");
  ASSERT_TRUE(flow);

  std::stop_source stop;
  // Written by the run's thread and read only after the join, so it needs no lock.
  Status st;
  std::thread run([&] { st = engine_->Run(stop.get_token(), flow); });
  // Once the OFF has reached the board the run is in its 3 s off time (or just about to be).
  bool off = false;
  // Waits for one more message each round, because the first ones need not be a DIGITAL_WRITE. A
  // wait that gives up after 10 s ends the loop with off still false.
  for (size_t n = 1; !off && board_.WaitReceived(n, 10s); ++n) off = !Writes().empty();
  stop.request_stop();
  // The join comes before the assertion below: a fatal failure would leave the test with a
  // joinable thread, and destroying that ends the whole process.
  run.join();
  ASSERT_TRUE(off);
  (void)engine_->SwitchOffActiveDevices();

  ASSERT_FALSE(st.ok());
  // A stopped run must be told apart from a failed one by the kind of its error.
  EXPECT_TRUE(IsCancelledError(st.error())) << st.error().Message();
  // A single 0 shows two things: the cancelled block did not send its closing 1, and the sweep
  // after the join found nothing left to switch off.
  EXPECT_EQ(Writes(), std::vector<int>{0});
  EXPECT_TRUE(engine_->GetActiveDevices().empty());
}

}  // namespace
}  // namespace vm::automation
