// Last readings, status changes and the compensation temperature against a migrated SQLite file,
// with the bus events caught by a handler on a bus of the test's own.
#include "hardware/device_readings.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bus.h"
#include "db/db_fixture.h"
#include "db/device_store.h"
#include "db/sql_values.h"

namespace vm::hardware {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Held by value, so a test can compare payload and time after the handler has returned.
struct Event {
  std::string topic;
  json::Value data;
  int64_t timestamp;
};

// Handlers may run on the bus's executor rather than the test thread, so events_ is shared under
// mu_ and tests reach it through Published() or Find(), which drain the executor first. Time comes
// from now_ alone, which stands still during a test, so stored and published times can be compared
// for equality instead of within a tolerance.
class DeviceReadingsTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    db::MigratedDbTest::SetUp();
    for (const char* topic : {"TELEMETRY_UPDATE", "DEVICE_ONLINE", "DEVICE_OFFLINE", "CRITICAL_ERROR"}) {
      // Each handler owns a copy of its topic name, because the payload is recorded without asking
      // it for the topic. The captured this means handlers write into the fixture, so it has to
      // outlive them.
      bus_.Subscribe(topic, [this, topic = std::string(topic)](const bus::EventPayload& e) {
        std::lock_guard lk(mu_);
        events_.push_back({topic, e.DataOrNull(), e.Timestamp});
      });
    }
    // The reader and the clock are lambdas over the fixture's fields, so a test that changes
    // readFails_ in the middle affects the next read without rebuilding readings_.
    readings_ = std::make_unique<DeviceReadings>(
        *db_, bus_,
        [this](const db::Device& d) -> Result<PipelineReading> {
          // Counted before the failure check, so a failed read still shows up in reads_.
          ++reads_;
          if (readFails_) return Error("Sensor '" + d.Name + "' failed: no answer");
          return PipelineReading{readValue_, readRaw_, "°C", "mV"};
        },
        [this] { return now_; });
  }
  void TearDown() override {
    // Drains handlers that are still queued before anything is torn down; readings_ goes next
    // because it was built on the database that the base class then takes down.
    bus_.Executor().WaitIdle();
    readings_.reset();
    db::MigratedDbTest::TearDown();
  }

  // Returns the in-memory device, which the calls under test take and update, so a test can check
  // both that copy and the stored row. The row is dated start_, one hour before now_. The insert
  // is checked with EXPECT because ASSERT cannot be used in a function that returns a value.
  db::Device Insert(const std::string& id, const std::string& status, const std::string& subStatus = "") {
    db::Device d;
    d.ID = id;
    d.Name = "Sensor " + id;
    d.Type = "SENSOR";
    d.Status = status;
    d.SubStatus = subStatus;
    d.DisplayUnit = "C";
    d.CreatedAt = d.UpdatedAt = start_;
    EXPECT_TRUE(db::InsertDevice(*db_, d).ok());
    return d;
  }
  // An external temperature sensor with an optional range and a stored reading `age` old.
  void InsertThermometer(const std::string& id, std::optional<double> value, Clock::duration age,
                         std::optional<double> min, std::optional<double> max) {
    db::Device d;
    d.ID = id;
    d.Name = "Thermo " + id;
    d.Type = "SENSOR";
    d.Status = "online";
    d.DisplayUnit = "C";
    // With neither bound given, no validation block is stored at all; with one, the other stays
    // null and the range is open on that side.
    if (min || max) {
      db::ValidationConfig v;
      v.Range = db::RangeConfig{min, max};
      d.Config.Validation = v;
    }
    db::DeviceLastReading r;
    // A null value is kept as a reading that exists but has no value, with raw 0, which differs
    // from a device that has no reading.
    r.Value = value;
    r.Raw = value.value_or(0);
    r.Timestamp = now_ - age;
    d.LastReading = r;
    ASSERT_TRUE(db::InsertDevice(*db_, d).ok());
  }
  // Reads the row afresh, so checks see what was stored and not the caller's copy. A failed lookup
  // is reported and yields an empty Device, so the comparisons after it fail instead of
  // dereferencing an error.
  db::Device Load(const std::string& id) {
    auto d = db::FindDevice(*db_, id);
    EXPECT_TRUE(d.ok()) << id;
    return d.ok() ? *d : db::Device{};
  }
  // Gives the column as text, without going through db::Device, to show what the row itself holds.
  // The column name is spliced in because SQL parameters cannot stand for identifiers; the id is
  // bound. A missing row and a failed query come back as distinct marker texts.
  std::string Column(const std::string& id, const std::string& column) {
    auto r = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT `" + column + "` FROM devices WHERE id = ?");
      q.bind(1, id);
      return q.executeStep() ? db::ReadText(q.getColumn(0)) : std::string("<no row>");
    });
    return r.ok() ? *r : "<error>";
  }
  // Waits before taking the lock: a handler needs mu_ to finish, so waiting for idle while holding
  // it could block forever. The copy returned stays valid after later events or ClearEvents().
  std::vector<Event> Published() {
    bus_.Executor().WaitIdle();
    std::lock_guard lk(mu_);
    return events_;
  }
  // Waits as well, so that a late event of the previous step is dropped here and not counted in
  // the next one.
  void ClearEvents() {
    bus_.Executor().WaitIdle();
    std::lock_guard lk(mu_);
    events_.clear();
  }
  // Returns a copy of the first match; it does not show whether the topic was published more than
  // once, so tests check the event count separately.
  std::optional<Event> Find(const std::string& topic) {
    for (auto& e : Published())
      if (e.topic == topic) return e;
    return std::nullopt;
  }
  int64_t NowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
  }

  // Cut to whole milliseconds so that NowMillis() loses nothing and times read back can equal now_
  // exactly. It must stay declared above now_, whose initializer uses it, as members are
  // initialized in declaration order.
  const Clock::time_point start_ = std::chrono::floor<std::chrono::milliseconds>(Clock::now()) - 1h;
  Clock::time_point now_ = start_ + 1h;
  bus::EventBus bus_;
  std::mutex mu_;
  std::vector<Event> events_;
  std::atomic<int> reads_{0};
  bool readFails_ = false;
  // Raw and final value differ on purpose: 512 in the value field or 21.5 in the raw field would
  // fail the checks.
  double readRaw_ = 512;
  double readValue_ = 21.5;
  std::unique_ptr<DeviceReadings> readings_;
};

// --- storing a reading ---

TEST_F(DeviceReadingsTest, ReadingAnnouncesOnlineUnlessAlreadyOnline) {
  // Any previous status but "online" has to announce, the empty one and "disabled" included. Each
  // round uses its own device id, so the rows do not collide.
  for (const std::string previous : {"online", "", "offline", "error", "sleeping", "disabled"}) {
    ClearEvents();
    db::Device d = Insert("D-" + previous, previous, "frozen");
    readings_->UpdateLastReading(d, 6.8, 2048, "pH", "raw", "online");

    const auto events = Published();
    const bool announces = previous != "online";
    // Telemetry goes out for each reading; the online event comes on top of it, so "offline" gives
    // 2 events and "online" gives 1.
    ASSERT_EQ(events.size(), announces ? 2u : 1u) << previous;
    auto telemetry = Find("TELEMETRY_UPDATE");
    ASSERT_TRUE(telemetry) << previous;
    EXPECT_EQ(telemetry->data["deviceId"], d.ID);
    // Compared with the reading that the call placed on the caller's device, so the event and the
    // in-memory copy must agree.
    EXPECT_EQ(telemetry->data["reading"], d.LastReading->ToJson());
    EXPECT_EQ(telemetry->timestamp, NowMillis());
    if (announces) {
      auto online = Find("DEVICE_ONLINE");
      ASSERT_TRUE(online) << previous;
      EXPECT_EQ(
          online->data,
          json::Map(
              {{"id", d.ID}, {"deviceName", d.Name}, {"status", "online"}, {"msg", "Сензор " + d.Name + " е онлайн"}}));
      // This payload names the device under "id", whereas the DEVICE_ONLINE sent by
      // UpdateStatusWithSub uses "deviceId". Subscribers see both shapes, so neither key can be
      // changed on its own.
      EXPECT_FALSE(online->data.contains("deviceId"));
      EXPECT_EQ(online->timestamp, NowMillis());
    }

    const db::Device stored = Load(d.ID);
    EXPECT_EQ(stored.Status, "online");
    EXPECT_EQ(stored.SubStatus, "");  // a reading clears "frozen"
    EXPECT_EQ(stored.LastConnectionCheck, now_);
    ASSERT_TRUE(stored.LastReading);
    EXPECT_EQ(stored.LastReading->Value, 6.8);
    EXPECT_EQ(stored.LastReading->Raw, 2048);
    EXPECT_EQ(stored.LastReading->Unit, "pH");
    EXPECT_EQ(stored.LastReading->RawUnit, "raw");
    EXPECT_EQ(stored.LastReading->Timestamp, now_);
    EXPECT_EQ(d.SubStatus, "");
    EXPECT_EQ(d.Status, "online");
  }
}

// Looks at the JSON in the column, since only there can a missing key be told from one that holds
// empty text.
TEST_F(DeviceReadingsTest, EmptyUnitsAreLeftOutOfTheStoredReading) {
  db::Device d = Insert("A", "online", "out_of_range");
  readings_->UpdateLastReading(d, 1, 1, "", "", "online");
  const json::Value stored = json::Parse(Column("A", "last_reading"));
  EXPECT_FALSE(stored.contains("unit"));
  EXPECT_FALSE(stored.contains("rawUnit"));
  EXPECT_EQ(stored["value"], 1);
  EXPECT_EQ(Column("A", "sub_status"), "");
}

// The copy is loaded before the name and wiring change, so it carries old values for both. Storing
// a reading or a status must write only its own columns; writing the whole device back would undo
// the rename and reset the parent to empty.
TEST_F(DeviceReadingsTest, EditsMadeBetweenLoadAndStoreSurvive) {
  Insert("E", "online");
  db::Device stale = Load("E");
  db::DeviceHardware wiring;
  wiring.ParentID = "C9";
  wiring.Pin = 4;
  ASSERT_TRUE(db::UpdateDeviceFields(*db_, "E", json::Map({{"name", "Renamed"}})).ok());
  ASSERT_TRUE(db::SetDeviceHardware(*db_, "E", wiring).ok());

  readings_->UpdateLastReading(stale, 7.1, 7.1, "pH", "raw", "online");
  db::Device after = Load("E");
  EXPECT_EQ(after.Name, "Renamed");
  EXPECT_EQ(after.Hardware.ParentID, "C9");
  EXPECT_EQ(after.Hardware.Pin, 4);
  ASSERT_TRUE(after.LastReading);
  EXPECT_EQ(after.LastReading->Value, 7.1);

  // The same outdated copy is used again, now for the status path, which has to leave the edits
  // alone too.
  readings_->UpdateStatusWithSub(stale, "error", "");
  after = Load("E");
  EXPECT_EQ(after.Name, "Renamed");
  EXPECT_EQ(after.Status, "error");
  EXPECT_EQ(after.Hardware.ParentID, "C9");
}

// --- status changes ---

TEST_F(DeviceReadingsTest, StatusStepsWriteAndAnnounceAsTheTableSays) {
  // One step from a status and sub-status pair to another, with the event and the write it should
  // cause.
  struct Case {
    std::string fromStatus, fromSub, toStatus, toSub;
    std::string topic;  // "" : no event
    bool written;
  };
  // An unchanged pair does nothing, and a new sub-status alone is written silently. DEVICE_OFFLINE
  // marks entry into "error" or "offline" from outside those two, so "error" to "offline" is
  // silent. DEVICE_ONLINE needs "offline" or "error" before it: "sleeping" to "online" is written
  // without an event here, although UpdateLastReading announces that same step.
  const std::vector<Case> cases = {
      {"online", "", "online", "", "", false},
      {"error", "frozen", "error", "frozen", "", false},
      {"online", "", "online", "out_of_range", "", true},
      {"error", "", "offline", "", "", true},
      {"offline", "", "error", "frozen", "", true},
      {"online", "", "error", "", "DEVICE_OFFLINE", true},
      {"", "", "offline", "", "DEVICE_OFFLINE", true},
      {"sleeping", "", "error", "frozen", "DEVICE_OFFLINE", true},
      {"offline", "", "online", "", "DEVICE_ONLINE", true},
      {"error", "frozen", "online", "", "DEVICE_ONLINE", true},
      {"sleeping", "", "online", "", "", true},
      {"disabled", "", "online", "out_of_range", "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    ClearEvents();
    const std::string id = "S" + std::to_string(n++);
    const std::string label = id + " " + c.fromStatus + "/" + c.fromSub + " -> " + c.toStatus + "/" + c.toSub;
    db::Device d = Insert(id, c.fromStatus, c.fromSub);
    // Taken as column text before the call, so that even a small change to either time is noticed.
    const std::string updatedBefore = Column(id, "updated_at");
    const std::string checkBefore = Column(id, "last_connection_check");

    readings_->UpdateStatusWithSub(d, c.toStatus, c.toSub);

    const auto events = Published();
    if (c.topic.empty()) {
      EXPECT_TRUE(events.empty()) << label;
    } else {
      ASSERT_EQ(events.size(), 1u) << label;
      EXPECT_EQ(events[0].topic, c.topic) << label;
      EXPECT_EQ(events[0].timestamp, NowMillis()) << label;
      // The offline message carries the target status, "error" or "offline", while the reason is
      // "sensor_timeout" for both. The online message says the sensor is online again, unlike the
      // wording used when a reading arrives.
      const json::Value expected = c.topic == "DEVICE_OFFLINE"
                                       ? json::Map({{"deviceId", id},
                                                    {"deviceName", d.Name},
                                                    {"reason", "sensor_timeout"},
                                                    {"msg", "Сензор " + d.Name + " е " + c.toStatus}})
                                       : json::Map({{"deviceId", id},
                                                    {"deviceName", d.Name},
                                                    {"status", "online"},
                                                    {"msg", "Сензор " + d.Name + " е отново онлайн"}});
      EXPECT_EQ(events[0].data, expected) << label;
    }
    const db::Device stored = Load(id);
    EXPECT_EQ(stored.Status, c.written ? c.toStatus : c.fromStatus) << label;
    EXPECT_EQ(stored.SubStatus, c.written ? c.toSub : c.fromSub) << label;
    if (c.written) {
      EXPECT_EQ(stored.LastConnectionCheck, now_) << label;
      EXPECT_EQ(d.LastConnectionCheck, now_) << label;
    } else {
      // In the unwritten cases the old and new pairs are equal, so the status checks above would
      // pass either way; the untouched check time is what shows that no write happened.
      EXPECT_EQ(Column(id, "last_connection_check"), checkBefore) << label;
    }
    // Exactly status, sub_status and last_connection_check: updated_at stays.
    EXPECT_EQ(Column(id, "updated_at"), updatedBefore) << label;
    EXPECT_EQ(d.Status, c.toStatus) << label;
  }
}

// --- compensation temperature ---

TEST_F(DeviceReadingsTest, LocalTemperatureSettings) {
  struct Case {
    const char* compensation;
    double expected;
  };
  // A fixed value counts only if enabled is the boolean true, the value is a number above 0, and
  // the source is "default", empty, missing or not text. Anything else gives 25: the text "20", 0
  // and -4 are all refused, and so is a usable fixedValue of 20 beside the unknown source "probe".
  const std::vector<Case> cases = {
      {"null", 25},
      {"{}", 25},
      {R"({"temperature":{"enabled":"true","fixedValue":20}})", 25},
      {R"({"temperature":{"enabled":false,"fixedValue":20}})", 25},
      {R"({"temperature":{"enabled":true,"source":"default","fixedValue":20}})", 20},
      {R"({"temperature":{"enabled":true,"fixedValue":18.5}})", 18.5},
      {R"({"temperature":{"enabled":true,"source":"","fixedValue":19}})", 19},
      {R"({"temperature":{"enabled":true,"source":7,"fixedValue":19}})", 19},
      {R"({"temperature":{"enabled":true,"source":"default","fixedValue":0}})", 25},
      {R"({"temperature":{"enabled":true,"source":"default","fixedValue":-4}})", 25},
      {R"({"temperature":{"enabled":true,"source":"default","fixedValue":"20"}})", 25},
      {R"({"temperature":{"enabled":true,"source":"default"}})", 25},
      {R"({"temperature":{"enabled":true,"source":"probe","fixedValue":20}})", 25},
      {R"({"temperature":{"enabled":true,"source":"external"}})", 25},
      {R"({"temperature":{"enabled":true,"source":"external","externalDeviceId":""}})", 25},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(readings_->ResolveTemperature(json::Parse(c.compensation)), c.expected) << c.compensation;
  }
  // The integer form of a fixed value counts as well.
  json::Value integer = json::Value::object();
  // Built by assignment instead of parsing, so that the 20 is held as an integer.
  integer["temperature"] = json::Value::object();
  integer["temperature"]["enabled"] = true;
  integer["temperature"]["fixedValue"] = 20;
  EXPECT_DOUBLE_EQ(readings_->ResolveTemperature(integer), 20.0);
  // None of these settings names a sensor, so no pipeline read and no event may result, even where
  // the source is "external".
  EXPECT_EQ(reads_.load(), 0);
  EXPECT_TRUE(Published().empty());
}

// The id is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
json::Value External(const std::string& id) {
  return json::Parse(R"({"temperature":{"enabled":true,"source":"external","externalDeviceId":")" + id + R"("}})");
}

TEST_F(DeviceReadingsTest, ExternalTemperatureIsCheckedAgainstItsSensorsRange) {
  struct Case {
    std::optional<double> value;
    std::optional<double> min, max;
    double expected;
    std::string critical;  // "" : none
  };
  // Both bounds are inclusive: 0.0 and 40.0 pass for a range of 0 to 40, while -0.01 falls back to
  // 25 with a critical event. Only bounds that are set are checked, so 99 passes without a range.
  // A reading without a value also gives 25, but silently.
  const std::vector<Case> cases = {
      {0.0, 0.0, 40.0, 0.0, ""},
      {40.0, 0.0, 40.0, 40.0, ""},
      {22.25, 0.0, 40.0, 22.25, ""},
      {-0.01, 0.0, 40.0, 25,
       "Temperature reading -0.01°C is below the configured range minimum (0.00°C). Falling back to 25.0°C for "
       "compensation."},
      {40.5, std::nullopt, 40.0, 25,
       "Temperature reading 40.50°C is above the configured range maximum (40.00°C). Falling back to 25.0°C for "
       "compensation."},
      {99.0, std::nullopt, std::nullopt, 99.0, ""},
      {std::nullopt, 0.0, 40.0, 25, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    ClearEvents();
    const std::string id = "T" + std::to_string(n++);
    InsertThermometer(id, c.value, 10s, c.min, c.max);
    EXPECT_DOUBLE_EQ(readings_->ResolveTemperature(External(id)), c.expected) << id;
    const auto events = Published();
    if (c.critical.empty()) {
      EXPECT_TRUE(events.empty()) << id;
    } else {
      ASSERT_EQ(events.size(), 1u) << id;
      EXPECT_EQ(events[0].topic, "CRITICAL_ERROR");
      EXPECT_EQ(events[0].data, json::Map({{"deviceId", id}, {"msg", c.critical}}));
    }
  }
  EXPECT_EQ(reads_.load(), 0);  // every stored reading was fresh
}

TEST_F(DeviceReadingsTest, StaleExternalReadingIsReadAgainAndStored) {
  // The old 12.0 lies inside the range, so a result of 21.5 can come only from a new read, not
  // from the stored value or the fallback of 25.
  InsertThermometer("OLD", 12.0, 5min, 0.0, 40.0);
  EXPECT_DOUBLE_EQ(readings_->ResolveTemperature(External("OLD")), 21.5);
  EXPECT_EQ(reads_.load(), 1);
  const db::Device stored = Load("OLD");
  ASSERT_TRUE(stored.LastReading);
  EXPECT_EQ(stored.LastReading->Value, 21.5);
  EXPECT_EQ(stored.LastReading->Raw, 512);
  // Stored as a live read stores it: the read's own units, not the display unit.
  EXPECT_EQ(stored.LastReading->Unit, "°C");
  EXPECT_EQ(stored.LastReading->RawUnit, "mV");
  EXPECT_EQ(stored.LastReading->Timestamp, now_);
  EXPECT_TRUE(Find("TELEMETRY_UPDATE"));

  // A read that fails, or a sensor that does not exist, falls back to 25.
  InsertThermometer("BROKEN", 12.0, 5min, std::nullopt, std::nullopt);
  readFails_ = true;
  EXPECT_DOUBLE_EQ(readings_->ResolveTemperature(External("BROKEN")), 25);
  EXPECT_DOUBLE_EQ(readings_->ResolveTemperature(External("NOPE")), 25);
  // One read for "OLD" and one failed read for "BROKEN"; the unknown "NOPE" never reaches the
  // reader.
  EXPECT_EQ(reads_.load(), 2);
}

TEST_F(DeviceReadingsTest, EnsureFreshReadingAnswersTheStoredOneWhileYoung) {
  // The clock does not move, so only the age limit decides: 119 s is within 120 s and answers the
  // stored 18.0, but exceeds the 100 s asked for next and triggers a read.
  InsertThermometer("F", 18.0, 119s, std::nullopt, std::nullopt);
  auto fresh = readings_->EnsureFreshReading("F", 120s);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->Value, 18.0);
  EXPECT_EQ(reads_.load(), 0);

  auto renewed = readings_->EnsureFreshReading("F", 100s);
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(renewed->Value, 21.5);
  EXPECT_EQ(reads_.load(), 1);
  // Stored as a live read stores it: final value, base value as raw, the read's own units.
  auto stored = db::FindDevice(*db_, "F");
  ASSERT_TRUE(stored.ok() && stored->LastReading.has_value());
  EXPECT_EQ(stored->LastReading->Value, 21.5);
  EXPECT_EQ(stored->LastReading->Raw, readRaw_);
  EXPECT_EQ(stored->LastReading->Unit, "°C");
  EXPECT_EQ(stored->LastReading->RawUnit, "mV");

  // Here the caller gets the lookup error with a prefix, whereas ResolveTemperature turns the same
  // failure into 25.
  auto missing = readings_->EnsureFreshReading("NOPE", 120s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "sensor not found: record not found");
}

}  // namespace
}  // namespace vm::hardware
