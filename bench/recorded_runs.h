#pragma once
// What the benchmarks of whole flow runs stand on: the automation service over a database with no
// board behind it, the bus, and the flow history recorder writing every run's rows into the file.
// `ended` counts the runs whose FLOW_END the bus has had; the browser's live view is taken as the
// bridge takes it, so a priority event waits for room there as it does in the server.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "automation/hardware_adapter.h"
#include "automation_service/automation_service.h"
#include "core/bus.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/database.h"
#include "history/historian.h"

namespace vm::bench {

// Every command and reading fails; the stop's sweep sends its OFFs into the same failure.
class NoBoard : public automation::HardwareAdapter {
 public:
  Result<automation::DurationEstimate> EstimateDuration(const std::string&, const std::string&,
                                                        const json::Value&) override {
    return automation::DurationEstimate{};
  }
  Result<json::Value> GetLastReading(const std::string&) override { return Error("no board"); }
  Result<double> ReadSensor(const std::string&) override { return Error("no board"); }
  void Settle(const std::string&, const std::vector<std::string>& devices, const std::string&,
              const json::Value& offParams) override {
    for (const auto& id : devices) (void)SendCommand(id, "OFF", offParams);
  }
  Result<json::Value> SendCommand(const std::string&, const std::string&, const json::Value&) override {
    return Error("no board");
  }
};

struct RecordedRuns {
  explicit RecordedRuns(db::Database& db)
      : recorder(db, time),
        automation({.db = db, .bus = bus, .hardware = std::make_shared<NoBoard>(), .clock = nullptr}) {
    if (!recorder.Subscribe(bus).ok()) throw std::runtime_error("the recorder did not subscribe");
    // The completion step's FLOW_END is a run's last event: once the bus has it, so has the
    // recorder's intake.
    bus.Subscribe("FLOW_END", [this](const bus::EventPayload& e) {
      if (e.Handle != "stopped") return;
      ended.fetch_add(1);
      ended.notify_all();
    });
    browser = std::jthread([live = automation.LiveQueue()](std::stop_token st) {
      std::vector<automation::TelemetryEvent> batch;
      while (live->PopBatch(batch, 256, st)) {
      }
    });
  }
  ~RecordedRuns() { Finish(); }
  RecordedRuns(const RecordedRuns&) = delete;
  RecordedRuns& operator=(const RecordedRuns&) = delete;

  // Waits until the bus has had the FLOW_END of `runs` runs in all.
  void WaitEnded(std::int64_t runs) {
    for (std::int64_t v = ended.load(); v < runs; v = ended.load()) ended.wait(v);
  }
  // Stops the service, then lets the recorder write what it still holds.
  void Finish() {
    automation.Shutdown();
    recorder.Stop();
  }

  TimeService time{nullptr};
  bus::EventBus bus;
  history::HistorianService recorder;
  std::atomic<std::int64_t> ended{0};
  automation::AutomationService automation;
  std::jthread browser;
};

}  // namespace vm::bench
