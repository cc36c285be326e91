/*
 * Checks how bus events turn into rows of the system_events table. The first three tests call the
 * pure steps directly: topic and data to category, severity and source, raw number to time, and
 * data to message text. The fixture tests then run the whole path: publish on the bus, wait until
 * the recorder is idle, and read the rows back by SQL or through the store's queries. That wait
 * has to come before any read, since a row is only sure to be there once the recorder has caught
 * up.
 */
#include "history/system_event_recorder.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "db/system_event_store.h"
#include "db/time_text.h"
#include "history_fixture.h"

namespace vm::history {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SystemEventKinds, EachTopicHasItsCategorySeverityAndSource) {
  struct Case {
    std::string topic;
    json::Value data;
    std::string category, severity, source;
  };
  // DEVICE_UPDATED is the one topic whose kind depends on its data. Only the string "online" in
  // status makes it a HARDWARE event; "offline", a boolean true and missing data all stay CONFIG.
  const std::vector<Case> cases = {
      {"PROGRAM_START", json::Value(), "PLAN", "INFO", "ActivePlanService"},
      {"PROGRAM_STOP", json::Value(), "PLAN", "INFO", "ActivePlanService"},
      {"PROGRAM_PAUSE", json::Value(), "PLAN", "INFO", "ActivePlanService"},
      {"PROGRAM_RESUME", json::Value(), "PLAN", "INFO", "ActivePlanService"},
      {"PROGRAM_LOADED", json::Value(), "PLAN", "INFO", "ActivePlanService"},
      {"PROGRAM_UNLOADED", json::Value(), "PLAN", "INFO", "ActivePlanService"},
      {"CRITICAL_ERROR", json::Value(), "ERROR", "CRITICAL", "System"},
      {"DEVICE_ONLINE", json::Value(), "HARDWARE", "INFO", "HardwareService"},
      {"DEVICE_OFFLINE", json::Value(), "HARDWARE", "WARNING", "HardwareService"},
      {"DEVICE_UPDATED", json::Map({{"status", "offline"}}), "CONFIG", "INFO", "DeviceService"},
      {"DEVICE_UPDATED", json::Map({{"status", true}}), "CONFIG", "INFO", "DeviceService"},
      {"DEVICE_UPDATED", json::Value(), "CONFIG", "INFO", "DeviceService"},
      {"DEVICE_UPDATED", json::Map({{"status", "online"}}), "HARDWARE", "INFO", "HardwareService"},
      {"SYSTEM_STARTUP", json::Value(), "LIFECYCLE", "INFO", "System"},
      {"SYSTEM_SHUTDOWN", json::Value(), "LIFECYCLE", "INFO", "System"},
      {"VML_CONNECTED", json::Value(), "VML", "INFO", "VMLClient"},
      {"VML_DISCONNECTED", json::Value(), "VML", "WARNING", "VMLClient"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic + " " + json::Dump(c.data));
    const SystemEventKind k = KindOf(c.topic, c.data);
    EXPECT_EQ(k.category, c.category);
    EXPECT_EQ(k.severity, c.severity);
    EXPECT_EQ(k.source, c.source);
  }
  // The 17 cases hold 14 different topics, as DEVICE_UPDATED fills four of them. A topic added to
  // the list fails here until the table and this count follow.
  EXPECT_EQ(SystemEventTopics().size(), 14u);
}

TEST(SystemEventTime, SecondsAndMillisecondsAreBothRead) {
  const Time now = FixedNow();
  struct Case {
    int64_t raw;
    Time want;
  };
  // The size of the number picks the unit: up to 10'000'000'000 it is seconds, above that
  // milliseconds. So 10'000'000'001 lands in April 1970, not centuries ahead. Zero and negative
  // numbers count as no time and give the passed-in now.
  const std::vector<Case> cases = {
      {1'700'000'000, Time(seconds(1'700'000'000))},                        // seconds
      {1'700'000'000'123, Time(milliseconds(1'700'000'000'123))},           // milliseconds, to the ms
      {946'684'800'000 + 86'400'000, Time(milliseconds(946'771'200'000))},  // 2000-01-02 in ms
      {1, Time(seconds(1))},
      {9'000'000'000, Time(seconds(9'000'000'000LL))},         // still read as seconds (year 2255)
      {10'000'000'001, Time(milliseconds(10'000'000'001LL))},  // 1970 in ms, kept
      {0, now},
      {-5, now},
      {std::numeric_limits<int64_t>::min(), now},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(EventTime(c.raw, now), c.want);
  }
  // Beyond what a time can hold: the latest instant, not an overflow.
  EXPECT_GT(EventTime(10'000'000'000LL, now), Time(seconds(9'000'000'000LL)));
  // Only a lower bound is checked; a conversion that wrapped around to a negative time would fail
  // it.
  EXPECT_GT(EventTime(std::numeric_limits<int64_t>::max(), now), Time(seconds(9'000'000'000LL)));
}

TEST(SystemEventMessage, MsgThenReason) {
  // A reason is prefixed with the topic, while a msg is taken as it stands and wins when both are
  // present.
  EXPECT_EQ(EventMessage("PROGRAM_STOP", json::Map({{"reason", "manual"}})), "PROGRAM_STOP: manual");
  EXPECT_EQ(EventMessage("PROGRAM_PAUSE", json::Map({{"reason", "low water"}})), "PROGRAM_PAUSE: low water");
  EXPECT_EQ(EventMessage("PROGRAM_STOP", json::Map({{"reason", "manual"}, {"msg", "stopped"}})), "stopped");
  // Values that are not strings are skipped rather than converted, and data that is not a map
  // gives an empty message.
  EXPECT_EQ(EventMessage("PROGRAM_STOP", json::Map({{"reason", 3}, {"msg", 4}})), "");
  EXPECT_EQ(EventMessage("PROGRAM_STOP", json::Value("reason")), "");
  EXPECT_EQ(EventMessage("PROGRAM_STOP", json::Value()), "");
}

class SystemEventRecorderTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    recorder_ = std::make_unique<SystemEventRecorder>(*db_, IntakeOptions{}, clock_);
    // A fatal failure in SetUp keeps the test body from running, so no test publishes to a bus
    // without its recorder.
    ASSERT_TRUE(recorder_->Subscribe(bus_).ok());
  }
  void TearDown() override { recorder_.reset(); }

  // Ordering by id gives the order of insertion, which is what lets the tests match rows[0],
  // rows[1] and so on to their publish calls.
  std::vector<std::map<std::string, std::string>> Events() {
    return Rows(
        "SELECT timestamp, category, event_type, severity, source, message, data_json FROM system_events "
        "ORDER BY id");
  }

  std::unique_ptr<SystemEventRecorder> recorder_;
};

TEST_F(SystemEventRecorderTest, EachSubscribedTopicBecomesOneRow) {
  bus_.Publish(
      "PROGRAM_STOP",
      bus::MakeEvent("PROGRAM_STOP", json::Map({{"programID", "plan-1"}, {"programName", "P"}, {"reason", "manual"}}),
                     1'700'000'000));
  bus_.Publish(
      "DEVICE_UPDATED",
      bus::MakeEvent("DEVICE_UPDATED", json::Map({{"deviceId", "d1"}, {"status", "online"}, {"msg", "changed"}}),
                     1'700'000'000'250));
  bus_.Publish("SYSTEM_STARTUP", bus::MakeEvent("SYSTEM_STARTUP", json::Value(), 0));
  bus_.Publish("TELEMETRY_UPDATE", bus::MakeEvent("TELEMETRY_UPDATE", json::Map({{"x", 1}}), 1));  // not taken
  ASSERT_TRUE(recorder_->WaitIdle());
  auto rows = Events();
  ASSERT_EQ(rows.size(), 3u);

  EXPECT_EQ(rows[0]["timestamp"], db::FormatDbTime(Time(seconds(1'700'000'000))));
  EXPECT_EQ(rows[0]["category"], "PLAN");
  EXPECT_EQ(rows[0]["event_type"], "PROGRAM_STOP");
  EXPECT_EQ(rows[0]["severity"], "INFO");
  EXPECT_EQ(rows[0]["source"], "ActivePlanService");
  EXPECT_EQ(rows[0]["message"], "PROGRAM_STOP: manual");
  EXPECT_EQ(rows[0]["data_json"], R"({"programID":"plan-1","programName":"P","reason":"manual"})");

  EXPECT_EQ(rows[1]["timestamp"], db::FormatDbTime(Time(milliseconds(1'700'000'000'250))));
  // The status "online" moves this row from CONFIG to HARDWARE.
  EXPECT_EQ(rows[1]["category"], "HARDWARE");
  EXPECT_EQ(rows[1]["source"], "HardwareService");
  EXPECT_EQ(rows[1]["message"], "changed");

  // No data: empty data and message; a timestamp of 0 is the time of handling.
  EXPECT_EQ(rows[2]["timestamp"], db::FormatDbTime(FixedNow()));
  EXPECT_EQ(rows[2]["category"], "LIFECYCLE");
  EXPECT_EQ(rows[2]["data_json"], "");
  EXPECT_EQ(rows[2]["message"], "");
}

TEST_F(SystemEventRecorderTest, UnwritableDataLeavesTheDataEmptyButKeepsTheRow) {
  // JSON has no form for NaN, so this data cannot be written as text. The message is read from the
  // data's msg and does not depend on that text, so it survives.
  bus_.Publish(
      "CRITICAL_ERROR",
      bus::MakeEvent("CRITICAL_ERROR",
                     json::Map({{"msg", "sensor out of range"}, {"value", std::numeric_limits<double>::quiet_NaN()}}),
                     1'700'000'000'000));
  ASSERT_TRUE(recorder_->WaitIdle());
  auto rows = Events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["severity"], "CRITICAL");
  EXPECT_EQ(rows[0]["message"], "sensor out of range");
  EXPECT_EQ(rows[0]["data_json"], "");
}

TEST_F(SystemEventRecorderTest, ThePlanReadsFindItsEventsAndTheNewestStop) {
  auto program = [&](const std::string& topic, const std::string& plan, int64_t at, const std::string& reason) {
    bus_.Publish(topic, bus::MakeEvent(topic, json::Map({{"programID", plan}, {"reason", reason}}), at));
  };
  // The newest stop is published first, so the order of rows and the order of times disagree. A
  // lookup by the last row would return "first" of plan-2 instead of "second".
  program("PROGRAM_STOP", "plan-1", 1'700'000'300, "second");
  program("PROGRAM_START", "plan-1", 1'700'000'000, "");
  program("PROGRAM_STOP", "plan-2", 1'700'000'100, "first");
  // This event carries no programID and must stay out of the list for plan-1, which takes two of
  // the four rows.
  bus_.Publish("SYSTEM_STARTUP", bus::MakeEvent("SYSTEM_STARTUP", json::Value(), 1'700'000'200));
  ASSERT_TRUE(recorder_->WaitIdle());

  auto plan1 = db::ListSystemEventsOfProgram(*db_, "plan-1");
  ASSERT_TRUE(plan1.ok()) << plan1.error().Message();
  ASSERT_EQ(plan1->size(), 2u);
  EXPECT_EQ((*plan1)[0].EventType, "PROGRAM_START");  // oldest first, whatever the row order
  EXPECT_EQ((*plan1)[1].EventType, "PROGRAM_STOP");

  auto stop = db::NewestSystemEventOfType(*db_, "PROGRAM_STOP");
  ASSERT_TRUE(stop.ok()) << stop.error().Message();
  ASSERT_TRUE(stop->has_value());
  EXPECT_EQ((*stop)->Message, "PROGRAM_STOP: second");
  EXPECT_EQ((*stop)->Timestamp, Time(seconds(1'700'000'300)));

  // A type without events is a successful result holding no value, not an error.
  auto none = db::NewestSystemEventOfType(*db_, "PROGRAM_RESUME");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace vm::history
