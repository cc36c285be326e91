/*
 * Turns short descriptions of events and buckets into rows of execution_traces and
 * sensor_readings_compact, then lets a resource service read them back. SetUp prepares the
 * database first and then calls Configure, which sets the zone and builds usage_. Timestamps are
 * written with the zone in force at that moment, so a test that needs another zone calls Configure
 * before adding rows. Each Configure replaces usage_, while rows already stored keep their old
 * offset. TierReads looks at the statements recorded since the last reset to tell which tier a
 * query touched.
 */
#pragma once
// Rows of both history tiers written straight into the test's database, and the resource
// analytics over them, with the configured zone and the operating system's zone chosen apart.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "analytics/resource_usage.h"
#include "core/json.h"
#include "db/statement_counter.h"
#include "db/time_text.h"
#include "resource_fixture.h"

namespace vm::analytics {

using namespace std::chrono;

inline TimeZone UsageZone(const std::string& name) {
  auto z = TimeZone::Load(name);
  EXPECT_TRUE(z.ok()) << name;
  return z.ok() ? *z : TimeZone::Utc();
}

// One actuator block's event as the automation stores it.
struct ActuatorEvent {
  Time at;
  std::string label = "pump-a";
  std::string device = "dev-a";
  std::string action;
  std::string eventType = "BLOCK_END";
  std::string deviceType = "ACTUATOR";
  // An unset value leaves its JSON member out of the row, which differs from storing 0.
  std::optional<double> ml, duration, startVal, endVal, delta, witnessDelay;
  bool preliminary = false;
  std::string session = "run-1";
};

class ResourceHistoryTest : public ResourceTest {
 protected:
  void SetUp() override {
    db::StatementCounter::Install();
    ResourceTest::SetUp();
    Configure("UTC", "UTC");
  }

  // The grower's zone and the operating system's zone; rows written afterwards carry the first.
  void Configure(const std::string& configured, const std::string& os) {
    ASSERT_TRUE(time_.SetTimezone(configured).ok());
    time_.WaitForSaves();
    os_ = UsageZone(os);
    // Built anew because it is given the operating system's zone at construction; a pointer taken
    // from usage_ before this call is dangling afterwards.
    usage_ = std::make_unique<AnalyticsResourceService>(*db_, time_, Units(), clock_, os_);
  }

  // A plain UPDATE, so it relies on the settings row being there already; with no such row it
  // would change nothing and report no error.
  void SetRetention(int days) {
    Exec("UPDATE system_settings SET value = '" + std::to_string(days) +
         "' WHERE key = 'analytics.hot_retention_days'");
  }

  // Uses the offset valid at t itself, so rows on either side of a clock change carry different
  // offsets.
  std::string Stored(Time t) { return db::FormatDbTimeAt(t, time_.GetTimezone().OffsetAt(t)); }

  void Add(const ActuatorEvent& e) {
    json::Value inputs = json::Value::object({{"deviceId", e.device},
                                              {"deviceName", "Name " + e.device},
                                              {"deviceType", e.deviceType},
                                              {"analyticsLabel", e.label},
                                              {"resourceRole", "water"}});
    if (!e.action.empty()) inputs["action"] = e.action;
    // One of the three values is enough to create the capture object, and the others stay absent
    // from it.
    if (e.startVal || e.endVal || e.delta) {
      json::Value capture = json::Value::object();
      if (e.startVal) capture["start_val"] = *e.startVal;
      if (e.endVal) capture["end_val"] = *e.endVal;
      if (e.delta) capture["delta"] = *e.delta;
      inputs["sensor_capture"] = capture;
    }
    json::Value outputs = json::Value::object({{"witness_status", e.preliminary ? "preliminary" : "final"}});
    if (e.ml) outputs["targetMl"] = *e.ml;
    if (e.duration) outputs["duration"] = *e.duration;
    if (e.witnessDelay) outputs["witnessDelaySeconds"] = *e.witnessDelay;
    const json::Value data = json::Value::object({{"inputs", inputs}, {"outputs", outputs}});
    db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO execution_traces (session_id, flow_id, timestamp, event_type, data_json) "
                          "VALUES (?, 'flow-1', ?, ?, ?)");
      q.bind(1, e.session);
      q.bind(2, Stored(e.at));
      q.bind(3, e.eventType);
      q.bind(4, json::Dump(data));
      q.exec();
    });
  }

  // One half-hour bucket of the compact tier, its start written in the configured zone.
  void AddBucket(Time start, const std::string& label, double ml, double dur, double flow,
                 const std::string& type = "ACTUATOR", const std::string& name = "Bucket pump") {
    db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO sensor_readings_compact (device_id, device_name, analytics_label, "
                          "resource_role, device_type, bucket_start, bucket_end, sensor_count, actuator_ml_sum, "
                          "actuator_dur_sum, captured_flow_sum) VALUES (?, ?, ?, 'water', ?, ?, ?, 0, ?, ?, ?)");
      q.bind(1, "dev-" + label);
      q.bind(2, name);
      q.bind(3, label);
      q.bind(4, type);
      q.bind(5, Stored(start));
      // Start and end are converted separately, so a bucket ending at a clock change gets the new
      // offset on its end.
      q.bind(6, Stored(start + 30min));
      q.bind(7, ml);
      q.bind(8, dur);
      q.bind(9, flow);
      q.exec();
    });
  }

  // Statements run since the last reset that read the table.
  static int TierReads(const std::string& table) {
    int n = 0;
    // Counts a statement once however often it names the table. The match is on lower-case "from"
    // directly followed by the name, so a table reached through a join does not count.
    for (const auto& s : db::StatementCounter::Statements())
      if (s.find("from " + table) != std::string::npos) ++n;
    return n;
  }

  TimeZone os_ = TimeZone::Utc();
  std::unique_ptr<AnalyticsResourceService> usage_;
};

}  // namespace vm::analytics
