// Frozen-sensor detection with a stepped clock: which checks count an interval, when a device is
// marked frozen, what each action does with the read, and how a change or a reset ends it.
#include "hardware/frozen_sensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bus.h"
#include "db/db_fixture.h"
#include "db/device_store.h"
#include "hardware/device_readings.h"

namespace vm::hardware {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Runs AnomalyCache against a real device row and a real event bus. A check can change three
// things, which the helpers read separately: the tracker in the cache, the status in the database
// and the topics published.
class AnomalyCacheTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    for (const char* topic : {"DEVICE_OFFLINE", "DEVICE_ONLINE"}) {
      // The topic is copied into a string owned by the handler. Handlers run on the bus's pool, so
      // the list they append to is guarded by mu_.
      bus_.Subscribe(topic, [this, topic = std::string(topic)](const bus::EventPayload&) {
        std::lock_guard lk(mu_);
        topics_.push_back(topic);
      });
    }
    // Both objects read the same stepped clock, so one change of now_ moves them together.
    readings_ = std::make_unique<DeviceReadings>(*db_, bus_, DeviceReadings::ReadPipeline(), Clock());
    cache_ = std::make_unique<AnomalyCache>(Clock());
    device_.ID = "S1";
    device_.Name = "probe";
    device_.Type = "SENSOR";
    device_.Status = "online";
    ASSERT_TRUE(db::InsertDevice(*db_, device_).ok());
  }
  // A handler still running would use mu_ and topics_ after the fixture is gone, so the bus has to
  // fall idle first.
  void TearDown() override {
    bus_.Executor().WaitIdle();
    MigratedDbTest::TearDown();
  }

  // Captures the fixture, not the time, so each call returns the current now_ and tests step time
  // by adding to it.
  std::function<TimePoint()> Clock() {
    return [this] { return now_; };
  }
  static db::AnomalyConfig Config(int64_t max, int64_t cooldown, std::optional<double> delta = std::nullopt,
                                  std::string action = "mark_error") {
    return db::AnomalyConfig{true, max, cooldown, delta, std::move(action)};
  }
  // Passes the fixture's own device, whose status a check updates in place. Successive checks
  // therefore see the mark left by earlier ones.
  Status Check(const db::AnomalyConfig& c, double v, FrozenCheckVariant variant = FrozenCheckVariant::ReadPipeline) {
    return cache_->Check(device_, c, v, variant, *readings_);
  }
  // Falls back to a default tracker when S1 has none, so this number alone does not show that a
  // tracker exists.
  int64_t Count() { return cache_->Tracker("S1").value_or(SensorStateTracker{}).ConsecutiveCount; }
  // Reads the row back from the database, so it shows what was stored and not merely what device_
  // holds in memory.
  std::pair<std::string, std::string> StoredStatus() {
    auto d = db::FindDevice(*db_, "S1");
    EXPECT_TRUE(d.ok());
    return d.ok() ? std::pair{d->Status, d->SubStatus} : std::pair<std::string, std::string>{};
  }
  // Waits for outstanding deliveries before copying the list, otherwise a topic published just
  // before could be missing.
  std::vector<std::string> Topics() {
    bus_.Executor().WaitIdle();
    std::lock_guard lk(mu_);
    return topics_;
  }

  TimePoint now_ = TimePoint(std::chrono::seconds(1714564800));
  bus::EventBus bus_;
  std::unique_ptr<DeviceReadings> readings_;
  std::unique_ptr<AnomalyCache> cache_;
  db::Device device_;
  std::mutex mu_;
  std::vector<std::string> topics_;
};

TEST_F(AnomalyCacheTest, TheToleranceDecidesWhichValuesCountAsUnchanged) {
  struct Case {
    std::optional<double> delta;
    std::vector<double> values;
    std::vector<int64_t> counts;  // after each check
  };
  // Traced with tolerance 0.5: from 5, the values 5.3 and 5.5 are within it, the limit included,
  // and count 2 and 3. 5.6 is 0.6 away, so the count drops to 0 and 5.6 becomes the base. 5.25 is
  // 0.35 from that and counts 1, and 4.9 is 0.7 away and resets again.
  const Case cases[] = {
      // No tolerance: only exactly equal values count; the first check counts at once.
      {std::nullopt, {5, 5, 5.0001, 5.0001, 5}, {1, 2, 0, 1, 0}},
      // Compared with the value at the last change, not the previous one: a slow drift resets.
      {0.5, {5, 5.3, 5.5, 5.6, 5.25, 4.9}, {1, 2, 3, 0, 1, 0}},
      // A negative tolerance: every value is a change, the equal one too.
      {-1, {5, 5, 5}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delta ? std::to_string(*c.delta) : "none");
    cache_ = std::make_unique<AnomalyCache>(Clock());
    std::vector<int64_t> counts;
    for (double v : c.values) {
      // A maximum of 0 keeps the device from freezing, so each check succeeds and only the count
      // varies.
      ASSERT_TRUE(Check(Config(0, 0, c.delta), v).ok());
      counts.push_back(Count());
      now_ += 1s;
    }
    EXPECT_EQ(counts, c.counts);
  }
  EXPECT_EQ(StoredStatus(), (std::pair<std::string, std::string>{"online", ""}));
}

TEST_F(AnomalyCacheTest, MaxConsecutiveZeroOrLessNeverFreezes) {
  for (int64_t max : {0, -2}) {
    cache_ = std::make_unique<AnomalyCache>(Clock());
    // The clock stands still here. With a cool-down of 0 each check counts anyway, so five checks
    // give five.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Check(Config(max, 0), 7).ok());
    EXPECT_EQ(Count(), 5);
  }
  EXPECT_EQ(StoredStatus(), (std::pair<std::string, std::string>{"online", ""}));
  EXPECT_TRUE(Topics().empty());
}

TEST_F(AnomalyCacheTest, WithACooldownOnlyTheCountingReadsFail) {
  // With a cool-down the first read only starts the interval. Counts then come at 60, 120 and 180
  // s, and the third reaches the maximum of 3.
  const auto config = Config(3, 60);
  std::vector<int> failedAt;  // seconds since the first read
  for (int t = 0; t <= 250; t += 10) {
    Status st = Check(config, 20.5);
    if (!st.ok()) {
      failedAt.push_back(t);
      EXPECT_EQ(st.error().Message(), "FROZEN SENSOR DETECTED: value hasn't changed for " + std::to_string(Count()) +
                                          " consecutive intervals");
    }
    // At 170 s only two intervals have been counted, so the device must not be marked yet.
    if (t == 170) {
      EXPECT_EQ(StoredStatus().second, "");
    }
    now_ += 10s;
  }
  // Intervals counted at 60, 120, 180 (frozen) and 240 (still frozen).
  EXPECT_EQ(failedAt, (std::vector<int>{180, 240}));
  EXPECT_EQ(Count(), 4);
  EXPECT_EQ(StoredStatus(), (std::pair<std::string, std::string>{"error", "frozen"}));
  EXPECT_EQ(Topics(), std::vector<std::string>{"DEVICE_OFFLINE"});  // marked once
}

TEST_F(AnomalyCacheTest, TheActionDecidesWhetherTheFrozenReadFails) {
  struct Case {
    const char* action;
    FrozenCheckVariant variant;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"ignore", FrozenCheckVariant::ReadPipeline, std::nullopt},
      {"alert_only", FrozenCheckVariant::ReadPipeline, std::nullopt},
      {"shout", FrozenCheckVariant::ReadPipeline, std::nullopt},
      {"mark_error", FrozenCheckVariant::ReadPipeline,
       "FROZEN SENSOR DETECTED: value hasn't changed for 1 consecutive intervals"},
      {"mark_error", FrozenCheckVariant::PushedReading, "FROZEN SENSOR DETECTED"},
      {"alert_only", FrozenCheckVariant::PushedReading, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    cache_ = std::make_unique<AnomalyCache>(Clock());
    // The device and its row outlive each case, so the mark from the previous one is cleared
    // before the next check.
    readings_->UpdateStatusWithSub(device_, "online", "");
    Status st = Check(Config(1, 0, std::nullopt, c.action), 3, c.variant);
    EXPECT_EQ(st.ok(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(st.error().Message(), *c.error);
    }
    // Every action marks the device.
    EXPECT_EQ(device_.SubStatus, "frozen");
    EXPECT_EQ(StoredStatus(), (std::pair<std::string, std::string>{"error", "frozen"}));
  }
}

// With a tolerance of 0.1 and a maximum of 2, the read of 6 counts 1 and 6.05 counts 2, which
// freezes the device. The read of 7 is a change and brings it back online.
TEST_F(AnomalyCacheTest, AChangeEndsTheFrozenMarkAndRestartsFromTheNewValue) {
  const auto config = Config(2, 0, 0.1);
  ASSERT_TRUE(Check(config, 6).ok());
  ASSERT_FALSE(Check(config, 6.05).ok());
  ASSERT_EQ(device_.SubStatus, "frozen");

  ASSERT_TRUE(Check(config, 7).ok());
  EXPECT_EQ(StoredStatus(), (std::pair<std::string, std::string>{"online", ""}));
  auto t = cache_->Tracker("S1");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->LastValue, 7);
  EXPECT_EQ(t->ConsecutiveCount, 0);
  auto topics = Topics();  // the bus delivers on a pool: no order between the two
  std::sort(topics.begin(), topics.end());
  EXPECT_EQ(topics, (std::vector<std::string>{"DEVICE_OFFLINE", "DEVICE_ONLINE"}));
  ASSERT_TRUE(Check(config, 7.05).ok());  // counting again from 7
  EXPECT_EQ(Count(), 1);
}

TEST_F(AnomalyCacheTest, ResetKeepsTheLastValueAndRestartsTheCountFromNow) {
  EXPECT_FALSE(cache_->Reset("S1"));  // no tracker yet
  const auto config = Config(5, 60);
  ASSERT_TRUE(Check(config, 5).ok());
  now_ += 60s;
  ASSERT_TRUE(Check(config, 5).ok());
  ASSERT_EQ(Count(), 1);

  now_ += 40s;
  EXPECT_TRUE(cache_->Reset("S1"));
  auto t = cache_->Tracker("S1");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->ConsecutiveCount, 0);
  EXPECT_EQ(t->LastValue, 5);
  EXPECT_EQ(t->LastIncrementTime, now_);

  // The last counted interval was at 60 s and the reset at 100 s. This check at 150 s is 90 s
  // after the former but only 50 s after the latter, so it counts nothing. The check at 160 s
  // completes the 60 s and counts 1.
  now_ += 50s;  // inside the cool-down that the reset started
  ASSERT_TRUE(Check(config, 5).ok());
  EXPECT_EQ(Count(), 0);
  now_ += 10s;
  ASSERT_TRUE(Check(config, 5).ok());
  EXPECT_EQ(Count(), 1);
}

}  // namespace
}  // namespace vm::hardware
