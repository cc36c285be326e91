/*
 * Runs the sensor reading block against a fake device run. Tests fill Readings with the measured
 * values and LastReadings with the descriptive record, call Execute, and then inspect Variables,
 * Events and the returned outcome. The two sources are independent: without a reading the block
 * fails, without a last reading it succeeds with a shorter report. The variable is written before
 * the event is emitted, so a failed write leaves neither behind.
 */
#include "automation/blocks/sensor_read_block.h"

#include <gtest/gtest.h>

#include "automation/device_run.h"
#include "core/time_service.h"

namespace vm::automation {
namespace {

using testing::DeviceRun;

// Serves the tests whose params must decode; those that must not decode call the factory directly
// and look at its error.
std::shared_ptr<BlockExecutor> MakeSensorRead(const char* params) {
  Node node;
  node.ID = "s1";
  node.Type = "SENSOR_READ";
  node.Params = json::Parse(params);
  Result<std::shared_ptr<BlockExecutor>> b = NewSensorReadBlock(node);
  EXPECT_TRUE(b.ok()) << b.error().Message();
  return *b;
}

// The complete record of a device. Its relatedSensorId is not carried into the report, and its
// empty analyticsLabel shows that an empty text is still reported.
json::Value PhLastReading() {
  return json::Parse(R"({"value": 6.54321, "unit": "pH", "raw": 1.87, "rawUnit": "V", "name": "Tank pH",
                         "type": "PH_SENSOR", "analyticsLabel": "", "resourceRole": "water",
                         "relatedSensorId": ""})");
}

TEST(SensorReadBlock, StoresTheReadingRoundedToFourDecimalsAndReportsTheDevice) {
  DeviceRun run;
  run.Readings["ph1"] = {6.54321};
  run.LastReadings["ph1"] = PhLastReading();
  auto block = MakeSensorRead(R"({"deviceId": "ph1", "variable": "ph", "readingType": "standard", "retryCount": 2})");

  Result<BlockOutcome> out = block->Execute({}, run);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->Handle, "");
  ASSERT_TRUE(run.Variables.count("ph"));
  // 6.54321 is rounded to four decimals, giving 6.5432; the same rounded number appears under
  // reading_standard below.
  EXPECT_EQ(std::get<json::Value>(run.Variables["ph"]), json::Value(6.5432));

  // The inputs merge the block's params with what the last reading says about the device, while
  // retryCount is not reported. The timestamp is computed from the run's own clock, so the
  // expected text is predictable; it is formatted in the local zone, as the block does.
  const json::Value want =
      json::Map({{"inputs", json::Map({{"deviceId", "ph1"},
                                       {"variable", "ph"},
                                       {"readingType", "standard"},
                                       {"deviceName", "Tank pH"},
                                       {"deviceType", "PH_SENSOR"},
                                       {"analyticsLabel", ""},
                                       {"resourceRole", "water"}})},
                 {"outputs", json::Map({{"success", true},
                                        {"timestamp", FormatRfc3339(run.Clock, TimeZone::Local())},
                                        {"reading_standard", json::Map({{"val", 6.5432}, {"unit", "pH"}})},
                                        {"reading_raw", json::Map({{"val", 1.87}, {"unit", "V"}})}})}});
  EXPECT_EQ(out->Result, want);
  ASSERT_EQ(run.Events.size(), 1u);
  EXPECT_EQ(run.Events[0].Type, "SENSOR_READ");
  EXPECT_EQ(run.Events[0].Handle, "");
  // The event carries the same document as the outcome, so the two must change together.
  EXPECT_EQ(run.Events[0].Payload, want);
  // The read is the only hardware call that switches nothing.
  EXPECT_TRUE(run.Commands.empty());
}

TEST(SensorReadBlock, WithoutAVariableWritesNoneAndReportsItEmpty) {
  DeviceRun run;
  run.Readings["ph1"] = {7.0};
  run.LastReadings["ph1"] = PhLastReading();
  Result<BlockOutcome> out = MakeSensorRead(R"({"deviceId": "ph1"})")->Execute({}, run);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(run.Variables.empty());
  // Params that were not given are still listed, as empty texts, so the keys are there for a
  // reader of the result.
  EXPECT_EQ(out->Result["inputs"]["variable"], "");
  EXPECT_EQ(out->Result["inputs"]["readingType"], "");
}

// The measured 5.0 is still stored and reported as a success. The device fields and both reading
// entries are left out altogether rather than filled with nulls.
TEST(SensorReadBlock, ALastReadingThatCannotBeFetchedLeavesOnlySuccessAndTimestamp) {
  DeviceRun run;
  run.Readings["ph1"] = {5.0};
  Result<BlockOutcome> out = MakeSensorRead(R"({"deviceId": "ph1", "variable": "ph"})")->Execute({}, run);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Result["outputs"],
            json::Map({{"success", true}, {"timestamp", FormatRfc3339(run.Clock, TimeZone::Local())}}));
  EXPECT_EQ(out->Result["inputs"], json::Map({{"deviceId", "ph1"}, {"variable", "ph"}, {"readingType", ""}}));
  EXPECT_EQ(std::get<json::Value>(run.Variables["ph"]), json::Value(5.0));
}

TEST(SensorReadBlock, DeviceFieldsThatAreNoTextsAreLeftOut) {
  DeviceRun run;
  run.Readings["t1"] = {21.0};
  // The number in name drops deviceName from the inputs, while the text in type is kept. Values
  // and units are treated differently: a null or absent one stays in the outputs as null, as the
  // missing raw and rawUnit show.
  run.LastReadings["t1"] = json::Parse(R"({"value": 21, "unit": null, "name": 5, "type": "TEMP"})");
  Result<BlockOutcome> out = MakeSensorRead(R"({"deviceId": "t1"})")->Execute({}, run);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Result["inputs"],
            json::Map({{"deviceId", "t1"}, {"variable", ""}, {"readingType", ""}, {"deviceType", "TEMP"}}));
  EXPECT_EQ(out->Result["outputs"]["reading_standard"], json::Map({{"val", 21.0}, {"unit", nullptr}}));
  EXPECT_EQ(out->Result["outputs"]["reading_raw"], json::Map({{"val", nullptr}, {"unit", nullptr}}));
}

TEST(SensorReadBlock, FailuresAndWhatTheyLeave) {
  struct Case {
    const char* name;
    const char* params;
    std::optional<Error> setVariableError;
    const char* want;
  };
  // The cases fail at successive stages: before any read, during the read, and after it while
  // storing. The read's error passes through as it is, whereas the storing error gains a prefix
  // naming the variable.
  const std::vector<Case> cases = {
      {"no device", R"({"variable": "x"})", std::nullopt, "DeviceID is missing"},
      {"the hardware's error unchanged", R"({"deviceId": "gone", "variable": "x"})", std::nullopt, "device not found"},
      {"the variable cannot be set", R"({"deviceId": "ph1", "variable": "x"})", Error("variables are frozen"),
       "failed to set variable x: variables are frozen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRun run;
    run.Readings["ph1"] = {6.0};
    run.LastReadings["ph1"] = PhLastReading();
    // An empty optional lets the fake store variables normally; an error makes it refuse.
    run.SetVariableError = c.setVariableError;
    Result<BlockOutcome> out = MakeSensorRead(c.params)->Execute({}, run);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.want);
    EXPECT_TRUE(run.Variables.empty());
    // The event must not announce a reading that could not be stored, so it has to come after the
    // write.
    EXPECT_TRUE(run.Events.empty());
  }
}

TEST(SensorReadBlock, TheSetVariableErrorStaysAttachedAsTheCause) {
  DeviceRun run;
  run.Readings["ph1"] = {6.0};
  run.SetVariableError = Error("variables are frozen");
  Result<BlockOutcome> out = MakeSensorRead(R"({"deviceId": "ph1", "variable": "x"})")->Execute({}, run);
  ASSERT_FALSE(out.ok());
  // The wrapped message already contains this text, but keeping the original error as the cause
  // lets a caller examine it without parsing the message.
  ASSERT_NE(out.error().Cause(), nullptr);
  EXPECT_EQ(out.error().Cause()->Message(), "variables are frozen");
}

// The factory accepts params without a device, so the gap shows up here and again in Execute,
// which words it differently as "DeviceID is missing".
TEST(SensorReadBlock, ValidateAsksForADevice) {
  EXPECT_EQ(MakeSensorRead("{}")->Validate().error().Message(), "deviceId is required");
  EXPECT_TRUE(MakeSensorRead(R"({"deviceId": "a"})")->Validate().ok());
}

TEST(SensorReadBlock, FactoryRejectsParamsThatDoNotDecode) {
  struct Case {
    const char* params;
    const char* want;
  };
  // The node's Type is left unset below, yet the messages name SENSOR_READ, so the prefix comes
  // from the factory and not from the node. The rest of the message is the decoder's own text.
  const std::vector<Case> cases = {
      {R"({"deviceId": 5})",
       "invalid params for SENSOR_READ: json: cannot unmarshal number 5 into field SensorReadParams.deviceId of type "
       "string"},
      {R"({"retryCount": 1.5})",
       "invalid params for SENSOR_READ: json: cannot unmarshal number 1.5 into field SensorReadParams.retryCount of "
       "type int"},
      {R"(["ph1"])",
       "invalid params for SENSOR_READ: json: cannot unmarshal array into value of type SensorReadParams"},
  };
  for (const auto& c : cases) {
    Node node;
    node.Params = json::Parse(c.params);
    Result<std::shared_ptr<BlockExecutor>> b = NewSensorReadBlock(node);
    ASSERT_FALSE(b.ok()) << c.params;
    EXPECT_EQ(b.error().Message(), c.want);
  }
  Node ok;
  // Decoding ignores the case of keys and treats null as not given.
  ok.Params = json::Parse(R"({"DEVICEID": "ph1", "readingType": null})");
  Result<std::shared_ptr<BlockExecutor>> b = NewSensorReadBlock(ok);
  ASSERT_TRUE(b.ok());
  // The factory returns the base type; the cast to the concrete executor is needed to reach the
  // decoded params.
  EXPECT_EQ(static_cast<SensorReadBlockExecutor&>(**b).Params().DeviceID, "ph1");
}

}  // namespace
}  // namespace vm::automation
