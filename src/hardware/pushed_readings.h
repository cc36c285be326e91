#pragma once
// The hardware service's side of the deep-sleep receiver: the templates, parsing, controller
// routing and calibration pipeline that a pushed burst goes through, the same as a live read.
//
//   PushedReadings sink(db, templates, reader);
//   board::TelemetryReceiver receiver(db, bus, sink);
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "board/telemetry_receiver.h"

namespace vm::db {
class Database;
}

namespace vm::hardware {

class SensorReader;
class TemplateManager;

class PushedReadings final : public board::PushedReadingSink {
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
