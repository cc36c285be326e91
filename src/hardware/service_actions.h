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
// A pulsed channel test owns a task that switches the channel off when the pulse ends. The task
// waits on a stop token, so SwitchOffPulses (and the destructor) can make every pending pulse
// switch off at once; no stop leaves a pulsed relay on. The owed switch-off is also written down
// (db/auto_off_store.h) before the channel goes on and removed once it went out, so after a crash
// RecoverPulses at the next start sends the ones that fell due and re-arms the rest. A switch-off
// that fails is tried again after 1 s, 2 s, 4 s ... (at most 60 s apart, as the auto-off of the
// command path does) until it goes out, the expander is gone or a stop is asked for; the attempt
// made at the stop is the last, and a failure then stays written down for the next start.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/json.h"

namespace vm::db {
class Database;
struct ChannelPulseRow;
}  // namespace vm::db

namespace vm::hardware {

class HardwareManager;
class TemplateManager;

struct ServiceActionTimings {
  std::chrono::milliseconds commandTimeout{5000};  // each packet's wait for the board
};

class ServiceActions {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The most pulses that may wait for their switch-off at once; a pulsed test beyond it is
  // refused before the channel is switched on.
  static constexpr size_t kMaxPendingPulses = 256;

  // Every reference must outlive the object. `deviceWrites` is the lock device creations and
  // updates hold, `expanderWrites` the one of expander writes. `now` (default: the system clock)
  // gives the packet ids and the pulse times.
  ServiceActions(db::Database& db, const TemplateManager& templates, HardwareManager& manager, std::mutex& deviceWrites,
                 std::mutex& expanderWrites, ServiceActionTimings timings = {}, Clock now = {});
  // SwitchOffPulses().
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

  // Starts a pulse task for every switch-off a previous run wrote down and did not send: due ones
  // go out at once, on their tasks, the others at their time. Answers how many were started.
  // Call once, at start-up.
  size_t RecoverPulses();
  // Makes every pending pulse send its switch-off now (a pulse waiting to try a failed one again
  // tries it once more) and waits until they have all been sent or failed; a failed one stays
  // written down for the next start. Pulses started afterwards run normally.
  void SwitchOffPulses();
  // Pulses waiting for their switch-off; for diagnostics and tests.
  size_t PendingPulses() const;

 private:
  struct Pulse {
    std::jthread task;
    std::atomic<bool> done{false};
  };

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
  Status StartPulse(const db::ChannelPulseRow& owed);
  // Sends the switch-off of `owed` once and removes its row when it went out, or when the
  // expander is gone (nothing is left to switch off through). Answers the failure that keeps the
  // row.
  Status SwitchOffOwed(const db::ChannelPulseRow& owed);
  // Logs a failed switch-off at ERROR, with the wait before the next attempt, or none: left for
  // the next start.
  static void LogFailedSwitchOff(const db::ChannelPulseRow& owed, const Error& error,
                                 std::optional<std::chrono::milliseconds> retryIn);
  int64_t NowMs() const;

  db::Database& db_;
  const TemplateManager& templates_;
  HardwareManager& manager_;
  std::mutex& deviceWrites_;
  std::mutex& expanderWrites_;
  const ServiceActionTimings timings_;
  Clock now_;

  mutable std::mutex pulsesMu_;  // guards pulses_
  std::list<std::unique_ptr<Pulse>> pulses_;
  std::mutex waitMu_;  // what the pulse tasks wait on; nothing else holds it
  std::condition_variable_any waitCv_;
};

}  // namespace vm::hardware
