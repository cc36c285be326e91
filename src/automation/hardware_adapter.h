#pragma once
// What a run needs of the hardware: sensor values, last readings, device commands and the run
// time of a command. The engine reaches the hardware only through this; arguments and answers
// pass through it unchanged.
#include <string>
#include <vector>

#include "automation/block.h"
#include "core/error.h"
#include "core/json.h"

namespace vm::automation {

class HardwareAdapter {
 public:
  virtual ~HardwareAdapter() = default;
  // How long the command would run and how much it would move.
  virtual Result<DurationEstimate> EstimateDuration(const std::string& deviceId, const std::string& action,
                                                    const json::Value& params) = 0;
  // The device's last reading as a map ("value", "unit", the device's fields...).
  virtual Result<json::Value> GetLastReading(const std::string& deviceId) = 0;
  // A fresh value of the sensor.
  virtual Result<double> ReadSensor(const std::string& deviceId) = 0;
  // Sends a command to the device; the device's reply.
  virtual Result<json::Value> SendCommand(const std::string& deviceId, const std::string& action,
                                          const json::Value& params) = 0;
  // A run's switching command: sent like SendCommand, and an output it leaves on is held for
  // `owner` (the run) until the owner settles or releases it.
  virtual Result<json::Value> SwitchOn(const std::string& owner, const std::string& deviceId, const std::string& action,
                                       const json::Value& params) {
    (void)owner;
    return SendCommand(deviceId, action, params);
  }
  // The run `owner` was stopped, paused or timed out: the OFFs of what it holds on, and of each of
  // `devices` (what it believes it left on) that nothing newer holds, are owed from now on. They
  // are sent side by side and retried with a growing pause, across restarts, until the board
  // confirms each; every failure is logged and published. Returns once each OFF had its first
  // attempt (bounded; the process's hardware waits at most 30 s), not for the board's confirmation.
  // `offParams` are the OFF's parameters (an object).
  virtual void Settle(const std::string& owner, const std::vector<std::string>& devices, const std::string& reason,
                      const json::Value& offParams) = 0;
  // A pause's settle: as Settle, but only `devices` are switched off; what else the run holds on
  // (an output it keeps running through the pause) stays as it is.
  virtual void SettleOnly(const std::string& owner, const std::vector<std::string>& devices, const std::string& reason,
                          const json::Value& offParams) {
    Settle(owner, devices, reason, offParams);
  }
  // The run `owner` ended normally: what it left on stays on, and nothing is owed for it.
  virtual void Release(const std::string& owner) { (void)owner; }
};

}  // namespace vm::automation
