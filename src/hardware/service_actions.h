#pragma once
// Maintenance actions that device templates and expander definitions declare (a new Modbus
// address or baud rate, a calibration offset written into the sensor, a reboot ...), and the
// channel test of an expander, each sent as one raw packet through the controller's command
// queue.
//
//   ServiceActions actions(db, templates, manager, devices.WriteLock(), expanders.WriteLock());
//   auto answer = actions.ExecuteDeviceServiceAction(deviceId, "set_baud_rate", json::Value(1));
//   auto test = actions.TestExpanderChannel(expanderId, 3, 1, 500);   // on now, off 500 ms later
//   actions.SwitchOffPulses();                                         // at the stop
//
// When a successful action changed a setting the stored records must follow (the device's slave
// id, baud rate or I2C address; the expander's address or baud rate), the record is re-read under
// the lock its service writes under and only that one field is changed, so an edit made while the
// board was busy is kept. A failed exchange writes nothing.
//
// The switch-off of a pulsed channel test is owed in the hardware's ledger of owed OFFs
// (`OwedOffLedger`, given with UseLedger): a row keyed "channel:<expander>:<channel>" is written
// before the channel goes on, falls due when the pulse ends, and is sent (through this object,
// the ledger's route "CHANNEL_OFF") and retried with the ledger's back-off until it goes out or
// the expander is gone, across restarts. SwitchOffPulses (and the destructor) make every pending
// pulse switch off at once; no stop leaves a pulsed relay on. A later confirmed switch of the same
// channel takes the row over.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"

namespace vm::db {
class Database;
struct ChannelPulseRow;
}  // namespace vm::db

namespace vm::hardware {

class HardwareManager;
class OwedOffLedger;
class TemplateManager;

struct ServiceActionTimings {
  std::chrono::milliseconds commandTimeout{5000};  // each packet's wait for the board
};

class ServiceActions {
 public:
  // The most pulses that may wait for their switch-off at once; a pulsed test beyond it is
  // refused before the channel is switched on.
  static constexpr size_t kMaxPendingPulses = 256;

  // Every reference must outlive the object. `deviceWrites` is the lock device creations and
  // updates hold, `expanderWrites` the one of expander writes. `now` (default: the system clock)
  // gives the packet ids and the pulse times.
  ServiceActions(db::Database& db, const TemplateManager& templates, HardwareManager& manager, std::mutex& deviceWrites,
                 std::mutex& expanderWrites, ServiceActionTimings timings = {}, NowFunction now = {});
  // SwitchOffPulses(), then leaves the ledger.
  ~ServiceActions();
  ServiceActions(const ServiceActions&) = delete;
  ServiceActions& operator=(const ServiceActions&) = delete;

  // Runs the device template's action `actionId` with the request value `value` (null: none).
  // Answers {actionId, hwCmd, result, updatedConfig}.
  Result<json::Value> ExecuteDeviceServiceAction(const std::string& deviceId, const std::string& actionId,
                                                 const json::Value& value);
  // Runs the expander definition's action `actionId`. Answers {actionId, hwCmd, result,
  // updatedConfig}.
  Result<json::Value> ExecuteExpanderServiceAction(const std::string& expanderId, const std::string& actionId,
                                                   const json::Value& value);
  // Switches (state 1 on, other states off) or reads (state 2 or -1) one channel with the
  // definition's own command. With state 1 and `pulseMs` above 0 the channel is switched off
  // again `pulseMs` after the board confirmed; the answer does not wait for that. Answers
  // {expanderId, channelIndex, state, pulseMs, result}.
  Result<json::Value> TestExpanderChannel(const std::string& expanderId, int64_t channel, int64_t state,
                                          int64_t pulseMs);

  // The ledger that owes the pulses' switch-offs (must outlive this object, or be left with
  // nullptr first). Without one a pulsed test is refused.
  void UseLedger(OwedOffLedger* ledger);
  // Hands the ledger the switch-offs an older version wrote to its own table (channel_test_pulses):
  // due ones go out once the ledger runs, the others at their time. Answers how many. Once, at
  // start-up, after UseLedger.
  size_t RecoverPulses();
  // Makes every pending pulse send its switch-off now and waits until each was tried; a failed
  // one stays owed. Pulses started afterwards run normally.
  void SwitchOffPulses();
  // Pulses waiting for their switch-off; for diagnostics and tests.
  size_t PendingPulses() const;

 private:
  struct Route;

  // What both expander operations work on.
  struct ExpanderTarget;
  // Checks the definition: answers the refusal of a request it cannot serve.
  using DefinitionCheck = std::function<Status(const std::string& definitionId, const json::Value& definition)>;

  // Reads the expander and its definition, runs `check` on the definition, then reads the
  // controller (refusing a sleeping one with the text `sleeping`) and the bus its packets take.
  // A request the definition cannot serve is refused before the controller is looked at.
  Result<ExpanderTarget> OpenExpander(const std::string& expanderId, const char* sleeping,
                                      const DefinitionCheck& check);
  // Sends one raw packet; its id is the Unix time in milliseconds modulo 1,000,000, from the
  // manager's generator.
  Result<json::Value> Send(const std::string& controllerId, const std::string& kind, json::Value params);
  // The channel test itself, inside `channelMu_`.
  Result<json::Value> SwitchChannelLocked(const std::string& expanderId, int64_t channel, int64_t state,
                                          int64_t pulseMs);
  int64_t NowMs() const;

  db::Database& db_;
  const TemplateManager& templates_;
  HardwareManager& manager_;
  std::mutex& deviceWrites_;
  std::mutex& expanderWrites_;
  const ServiceActionTimings timings_;
  NowFunction now_;

  // One channel test or owed switch-off at a time, so the ledger's row always matches the last
  // switch the board confirmed.
  mutable std::mutex channelMu_;
  OwedOffLedger* ledger_ = nullptr;  // guarded by channelMu_
  std::shared_ptr<Route> route_;     // what the ledger's route reaches us through
};

}  // namespace vm::hardware
