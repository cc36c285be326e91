#pragma once
// The one road by which a device-level command ("ON", "OFF", "SET", "SET_SPEED", "RUN_FOR",
// "DOSE" ...) reaches an actuator.
//
// SendCommand finds the device and its controller, picks the device's driver (a registered one, or
// the universal driver fed with the device template's commands), completes the configuration map
// from the wiring, turns timed and dosing commands that the template does not define into ON/OFF
// sequences, maps a target value back to the raw output through the device's calibration, runs the
// command over the controller's link and, on success, records the commanded state as the device's
// last reading ("TELEMETRY_UPDATE").
//
//   DeviceCommandService commands(db, bus, templates, drivers, manager, conversions);
//   auto r = commands.SendCommand("pump-1", "ON", json::Map({{"ttl", 5000}}));  // off again in 5 s
//
// A link that cannot be opened fails the command ("connection error: ..."); only a controller of
// type "MOCK" or a driver the registry marks simulated answers without a board.
//
// Owed OFFs: a state command that leaves the device above 0 with a positive "ttl" (milliseconds)
// arms a row of the `OwedOffLedger`, written to the database before the ON goes out, that later
// sends "OFF" {"state": 0} (and "RELAY_SET" {"state": 0} when that fails) and keeps trying until
// the OFF succeeds. The ON of a timed run arms one too, a little past the run's end, so an OFF
// that the run itself could not send (a crash, a lost link) is still owed. A command sent for an
// owner (a run's session id) that leaves the device on without a ttl holds a row for that owner,
// which its stop settles (`SettleOwner`) and its normal end releases (`ReleaseOwner`). Any later
// successful state command of the device ends or takes over the row first.
//
// One device's commands run one at a time: sending, recording the commanded state and arming or
// ending its auto-off form one section per device, so the stored state and the armed auto-off
// always match the last command the board executed. Commands of different devices run side by
// side. Timed sequences hold the section only for each of their single commands, so an OFF sent
// during a 60 s run gets through; they block their caller for their whole duration.
//
// A state command over a real link succeeds only when the board says it did it ("ok" 1 or
// true): a refusal fails with the board's error, a reply without "ok" with "board reply carries no
// ok: <reply>", and nothing is recorded or armed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"
#include "hardware/owed_off_ledger.h"

namespace vm::board {
class Connection;
class IHardwareTransport;
class Registry;
}  // namespace vm::board
namespace vm::bus {
class EventBus;
}
namespace vm::db {
class Database;
struct Device;
struct AutoOffRow;
}  // namespace vm::db

namespace vm::hardware {

class HardwareManager;
class TemplateManager;
struct ConversionServices;

class DeviceCommandService {
 public:
  // Waits `d` (the run time of a timed command, the pause after a board restart); answers false
  // when it was cut short because the service is shutting down. Tests pass one that records the
  // waits and returns at once.
  using Wait = std::function<bool(std::chrono::nanoseconds d)>;

  static constexpr auto kRestartWait = std::chrono::seconds(2);
  // How much longer than a timed run the board's own failsafe (and the server's stored auto-off)
  // keeps the output on: the run's own OFF normally comes first.
  static constexpr int64_t kFailsafeMarginMs = 2000;
  // The longest a settle waits for the first attempts of its OFFs.
  static constexpr auto kSettleWait = std::chrono::seconds(30);

  // Every reference must outlive the service. `now` (default: the system clock) stamps readings
  // and sessions; `wait` (default: a real wait that shutdown cuts short) times the sequences.
  DeviceCommandService(db::Database& db, bus::EventBus& bus, const TemplateManager& templates,
                       const board::Registry& drivers, HardwareManager& manager, const ConversionServices& conversions,
                       NowFunction now = {}, Wait wait = {});
  // Cuts running waits short and stops the auto-off timer, waiting for its attempts in flight.
  ~DeviceCommandService();
  DeviceCommandService(const DeviceCommandService&) = delete;
  DeviceCommandService& operator=(const DeviceCommandService&) = delete;

  // Runs `command` on the device. `params` is an object (null counts as empty); reverse
  // calibration rewrites its "value"/"state" for the driver. Answers the driver's reply, or the
  // result of an emulated timed/dosing sequence.
  // `owner` (a run's session id; empty for none): an output the command leaves on without a ttl is
  // held for it in the ledger until the owner settles or releases it.
  Result<json::Value> SendCommand(const std::string& deviceId, const std::string& command,
                                  json::Value params = json::Value::object(), const std::string& owner = {});

  // The device's pending auto-off, if any.
  std::optional<ActiveTestSession> ActiveSession(const std::string& deviceId) const;

  // Start-up, once the links can be opened: the auto-offs owed from an earlier run are re-armed,
  // and those already due are sent at once (in the background).
  void StartAutoOff();

  // Shutdown: cuts every timed wait short so the runs in flight send their OFF, sends the armed
  // auto-offs due within `limit`, and waits for all of it at most `limit`. Every OFF and its
  // outcome is logged. Outputs simply switched on stay as they are.
  void SwitchOffForShutdown(std::chrono::milliseconds limit);

  // Sends the device's OFF. One the board does not take is owed from then on: written down as an
  // auto-off due at once before the device's section is let go, so no newer command of the device
  // comes in between, and retried like every auto-off (1 s, 2 s ... 60 s apart, each failure logged
  // and published) until the board confirms it, across restarts; a confirmed command of the device
  // that comes first takes its place. Answers the OFF's reply, or its failure (the row written, or
  // the failure to write it logged at ERROR).
  Result<json::Value> SwitchOffOrOwe(const std::string& deviceId, json::Value params = json::Value::object());

  // An OFF owed from now on, without sending it here: written down as due at once, then sent by the
  // ledger's own tasks and retried until the board confirms it (crash recovery's emergency OFF).
  // Answers the failure to write it.
  Status Owe(const std::string& deviceId, const std::string& owner,
             const json::Value& offParams = json::Value::object());

  // The OFFs of what `owner`'s run left on, owed from now on and sent side by side: the rows the
  // owner holds, and each of `devices` (what the run believes it switched on) that no row holds.
  // A device whose row a newer owner took over is left to it. `reason` goes into the log. Returns
  // once each OFF had its first attempt (at most kSettleWait); the failed ones stay owed.
  // `offParams` (an object; empty for the usual) are the OFF's parameters.
  // `onlyListed`: the owner's rows of other devices are left as they are (a pause's settle, which
  // spares the outputs a run keeps running through it).
  void SettleOwner(const std::string& owner, const std::vector<std::string>& devices, const std::string& reason,
                   const json::Value& offParams = json::Value::object(), bool onlyListed = false);
  // The owner's run ended normally: what it left on stays on, and nothing is owed for it.
  void ReleaseOwner(const std::string& owner);
  // A message came from the controller's board: OFFs of its devices waiting out a back-off go now.
  void Answered(const std::string& controllerId);
  // The ledger of owed OFFs, for the other owers of switch-offs (the channel tests' pulses).
  OwedOffLedger& Ledger() { return *ledger_; }

  // Before a device is deleted or disabled: sends its OFF when the ledger has a row of it (a timed
  // session, a run's held ON, an OFF already owed). Answers the OFF's failure; with no row there
  // is nothing to do.
  Status SwitchOffIfArmed(const std::string& deviceId);
  // The device is gone: its session cannot be served any more and is dropped.
  void ForgetAutoOff(const std::string& deviceId);

 private:
  struct Route;

  // Everything a command of the device needs that the database says, read once per call.
  Result<Route> Resolve(const std::string& deviceId, bool anyState = false);
  // The controller's link (opened when needed) and the sleeping-controller refusal.
  Result<board::Connection> LinkFor(Route& route, const std::string& command,
                                    std::shared_ptr<board::IHardwareTransport>& hold);
  // One command on the board, inside the device's section (`locked`: the caller holds it).
  Result<json::Value> Execute(Route& route, const std::string& command, json::Value params, bool locked = false,
                              const std::string& owner = {});
  Result<std::optional<json::Value>> RunEmulated(Route& route, const std::string& command, const json::Value& params,
                                                 const std::string& owner);
  void ApplyReverseCalibration(const db::Device& device, json::Value& params) const;
  OwedOffLedger::Attempt SendAutoOff(const db::AutoOffRow& row, uint64_t generation);
  std::mutex& DeviceSection(const std::string& deviceId);
  bool DefaultWait(std::chrono::nanoseconds d);

  db::Database& db_;
  bus::EventBus& bus_;
  const TemplateManager& templates_;
  const board::Registry& drivers_;
  HardwareManager& manager_;
  const ConversionServices& conversions_;
  NowFunction now_;
  Wait wait_;

  std::stop_source stopping_;
  std::mutex waitMu_;
  std::condition_variable_any waitCv_;

  std::mutex sectionsMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> sections_;  // one per device, never removed

  std::mutex runsMu_;
  std::condition_variable runsCv_;
  int timedRuns_ = 0;  // timed sequences in flight

  // Last: destroyed first, while everything its attempts use still exists.
  std::unique_ptr<OwedOffLedger> ledger_;
};

}  // namespace vm::hardware
