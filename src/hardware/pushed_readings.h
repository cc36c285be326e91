#pragma once
// The read pipeline as a pushed burst goes through it, the same as a live read: the templates,
// the parsing of reply objects, the controller routing and the calibration pipeline. The
// deep-sleep check-ins (deep_sleep_check_ins.h) use it through PushedReadingPipeline, so that their
// tests can stand in for the reader.
//
//   PushedReadings pipeline(db, templates, reader);
//   DeepSleepCheckIns checkIns(db, bus, pipeline);
//   board::TelemetryReceiver receiver(checkIns);
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "db/device_store.h"

namespace vm::db {
class Database;
}

namespace vm::hardware {

class SensorReader;
class TemplateManager;

// Check-ins are handled at the same time, so every member may be called from several tasks at once.
class PushedReadingPipeline {
 public:
  virtual ~PushedReadingPipeline() = default;
  // The device template with this id, or nullptr.
  virtual std::shared_ptr<const json::Value> DeviceTemplate(const std::string& id) const = 0;
  // One pushed reply object -> number, by the same rules as a live read (value path, responseProcessing).
  virtual Result<double> ParseSample(const json::Value& reply, std::string_view valuePath,
                                     const json::Value* processing) const = 0;
  // The controller the device's requests go to (its own hardware parentId, or through its parent device, relay
  // board or expander); an error when it has none.
  virtual Result<std::string> ControllerOf(const db::Device& device) const = 0;
  // Converts, calibrates, compensates, frozen-checks and stores the consensus value as the device's last reading.
  virtual Status ApplyCalibrationPipeline(db::Device& device, std::span<const double> samples, double consensus) = 0;
};

class PushedReadings final : public PushedReadingPipeline {
 public:
  // Every reference must outlive the object.
  PushedReadings(db::Database& db, const TemplateManager& templates, SensorReader& reader)
      : db_(db), templates_(templates), reader_(reader) {}

  std::shared_ptr<const json::Value> DeviceTemplate(const std::string& id) const override;
  Result<double> ParseSample(const json::Value& reply, std::string_view valuePath,
                             const json::Value* processing) const override;
  Result<std::string> ControllerOf(const db::Device& device) const override;
  // Only the consensus is processed; the samples were already reduced to it.
  Status ApplyCalibrationPipeline(db::Device& device, std::span<const double> samples, double consensus) override;

 private:
  db::Database& db_;
  const TemplateManager& templates_;
  SensorReader& reader_;
};

}  // namespace vm::hardware
