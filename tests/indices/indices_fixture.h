#pragma once
// A migrated database file in a temporary folder, the device service over the built-in catalogs,
// a registry with the calculators over a trace history whose clock the test sets, and the indices
// service over them. Helpers put sensors with a last reading, trace rows stamped relative to the
// clock, and configured indices into the tables.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/bus.h"
#include "core/embedded_fs.h"
#include "core/time_service.h"
#include "db/computed_index_store.h"
#include "db/database.h"
#include "db/device_store.h"
#include "db/init_db.h"
#include "db/time_text.h"
#include "hardware/port_orchestrator.h"
#include "hardware/template_manager.h"
#include "indices/calculators.h"
#include "indices/indices_service.h"
#include "indices/trace_history.h"
#include "inventory/device_service.h"
#include "support/reading_trace.h"
#include "support/temp_files.h"

namespace vm::indices {

using namespace std::chrono_literals;

// A file tree without any file: the compiled-in catalog is missing.
class EmptyTree final : public FileTree {
 public:
  std::optional<std::string> Read(std::string_view) const override { return std::nullopt; }
  bool IsFile(std::string_view) const override { return false; }
  bool IsDir(std::string_view) const override { return false; }
  std::vector<FsEntry> List(std::string_view) const override { return {}; }
};

// 2026-05-10 12:00:00 UTC: the process clock of every test, moved by hand.
inline Time FixtureNoon() { return std::chrono::sys_days{std::chrono::year{2026} / 5 / 10} + std::chrono::hours(12); }

class IndicesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("indices");
    auto db = db::OpenAndMigrate((dir_ / "vm.db").string(), false);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
    templates_ = std::make_unique<hardware::TemplateManager>(dir_ / "custom_templates");
    templates_->InitTemplatesEmbedded(EmbeddedFS::Get());
    ports_ = std::make_unique<hardware::PortOrchestrator>(*db_, *templates_);
    devices_ = std::make_unique<inventory::DeviceService>(*db_, bus_, *templates_, *ports_);
    time_ = std::make_unique<TimeService>(nullptr, clock_);
    history_ = std::make_shared<TraceHistory>(
        TraceHistory::Options{.db = db_.get(), .time = time_.get(), .now = [this] { return clock_.Now(); }});
    RegisterCalculators(registry_, history_);
    service_ = std::make_unique<IndicesService>(IndicesService::Options{
        .db = *db_, .devices = *devices_, .files = &EmbeddedFS::Get(), .registry = &registry_, .now = [this] {
          return clock_.Now();
        }});
  }
  void TearDown() override {
    service_.reset();
    history_.reset();
    devices_.reset();
    ports_.reset();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Time Now() const { return clock_.Now(); }

  // A live sensor whose last reading is `value`, taken `age` before the clock's now (no reading
  // when `value` is absent).
  void AddSensor(const std::string& id, std::optional<double> value, std::chrono::seconds age = 0s,
                 int64_t pollInterval = 0) {
    db::Device d;
    d.ID = id;
    d.Name = "Sensor " + id;
    d.Type = "SENSOR";
    d.IsEnabled = true;
    d.Status = "online";
    d.Config.PollInterval = pollInterval;
    db::DeviceLastReading r;
    r.Value = value;
    r.Timestamp = Now() - age;
    d.LastReading = r;
    d.CreatedAt = Now();
    d.UpdatedAt = Now();
    Status st = db::InsertDevice(*db_, d);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // A configured index of `type` with these mappings and settings, created through the service.
  std::string AddIndex(const std::string& type, std::map<std::string, std::string> mappings,
                       json::Value settings = nullptr, const std::string& id = "") {
    db::ComputedIndex idx;
    idx.ID = id;
    idx.Name = type + " index";
    idx.IndexType = type;
    idx.Config.SensorMappings = std::move(mappings);
    idx.Config.Settings = std::move(settings);
    Status st = service_->CreateIndex(idx);
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return idx.ID;
  }

  // A block-end row of a sensor's reading, `ago` before the clock's now, stamped as the flow history
  // stamps its rows (the grower's zone with its offset); with `label`, the device's analytics label.
  void AddTrace(const std::string& deviceId, double value, std::chrono::seconds ago,
                const std::string& eventType = "BLOCK_END", const std::string& label = "") {
    AddTraceAt(deviceId, value, Now() - ago, eventType, label);
  }
  // The same at the instant `at`.
  void AddTraceAt(const std::string& deviceId, double value, Time at, const std::string& eventType = "BLOCK_END",
                  const std::string& label = "") {
    const Status st =
        testsupport::InsertReadingTrace(*db_, deviceId, value, at, time_->GetTimezone(), eventType, label);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // A trigger condition on an index.
  static db::TriggerCondition IndexCondition(const std::string& id, std::string op, double value,
                                             std::optional<double> max = {}, std::string strategy = "") {
    db::TriggerCondition c;
    c.SensorID = "index:" + id;
    c.Operator = std::move(op);
    c.Value = value;
    c.ValueMax = max;
    c.Strategy = std::move(strategy);
    return c;
  }

  std::filesystem::path dir_;
  std::unique_ptr<db::Database> db_;
  bus::EventBus bus_;
  std::unique_ptr<hardware::TemplateManager> templates_;
  std::unique_ptr<hardware::PortOrchestrator> ports_;
  std::unique_ptr<inventory::DeviceService> devices_;
  ManualClock clock_{FixtureNoon()};
  std::unique_ptr<TimeService> time_;
  std::shared_ptr<TraceHistory> history_;
  Registry registry_;
  std::unique_ptr<IndicesService> service_;
};

}  // namespace vm::indices
