#pragma once
// What a battery board's check-in does to the records, behind the deep-sleep receiver of the board
// link (board/telemetry_receiver.h), which owns the socket and the datagram:
//
// - finds the controller by its MAC among those not deleted, and keeps the board's new IP;
// - HELLO and TELEMETRY: sets the controller "online" with its last connection check;
// - TELEMETRY: each device's burst is parsed, filtered by its valid range, reduced by the consensus
//   average and handed to the read pipeline (PushedReadingPipeline), which stores it;
// - answers {"sleep":0} to a board that is to stay awake (storing the mode "always_on"), else the
//   sleep answer with the job list of the controller's sensors;
// - once a "deep_sleep" board's answer went out: the controller (and what is wired to it) is set
//   "sleeping" through the status cascade.
//
// Nothing is kept between check-ins; each one is handled from the database alone, and several may
// be handled at the same time.
//
//   PushedReadings pipeline(db, templates, reader);
//   DeepSleepCheckIns checkIns(db, bus::GetBus(), pipeline);
//   board::TelemetryReceiver receiver(checkIns);
#include <functional>
#include <optional>
#include <string>

#include "board/telemetry_receiver.h"
#include "core/bus.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/controller_store.h"
#include "db/device_store.h"
#include "db/time_text.h"
#include "hardware/pushed_readings.h"

namespace vm::db {
class Database;
}

namespace vm::hardware {

class DeepSleepCheckIns final : public board::CheckInSink {
 public:
  // Every reference must outlive the object. `now` stamps the controllers' last connection check
  // (default: the records' clock).
  DeepSleepCheckIns(db::Database& db, bus::EventBus& bus, PushedReadingPipeline& pipeline, NowFunction now = nullptr);

  std::optional<board::CheckInAnswer> Accept(const board::CheckIn& checkIn) override;
  void Answered(const board::CheckInAnswer& answer) override;

 private:
  void ProcessTelemetry(const db::ControllerRow& controller, const board::CheckIn& checkIn);
  void ProcessDevice(const db::ControllerRow& controller, const std::string& deviceId, const json::Value& samples);
  void ApplyFallback(const db::Device& device);
  std::optional<board::CheckInAnswer> AnswerFor(const db::ControllerRow& controller);
  Result<json::Value> BuildJobList(const db::ControllerRow& controller);
  Result<json::Value> BuildJobForDevice(const db::Device& device);

  db::Database& db_;
  bus::EventBus& bus_;
  PushedReadingPipeline& pipeline_;
  NowFunction now_;
};

}  // namespace vm::hardware
