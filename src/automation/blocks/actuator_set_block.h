#pragma once
// The ACTUATOR_SET block: how a flow acts on the installation. It sends one command to one
// actuator, either untimed (the action as it is, the block returns at once) or as a timed run:
// with a run time, from the block's duration or estimated by the hardware from a dose, the block
// switches the device on, counts the time down in slices that a pause holds and a stop ends, and
// switches it off again. Every command that switches goes through the run's SwitchDevice, so a
// pause or a stop never meets a command half sent and nothing is switched on once the run is
// stopped. When the actuator names a witness sensor (a flow or level sensor, say) its value is
// captured before and after the action, optionally after a stabilisation delay.
//
// "PULSE_OFF", "STOP_FOR" and "PAUSE" with a run time are switch-offs: the device goes "OFF" for
// the run time and "ON" again only when the countdown completes; a stop leaves it off.
#include <memory>
#include <string>

#include "automation/block.h"
#include "automation/dynamic_value.h"

namespace vm::automation {

struct ActuatorSetParams {
  std::string DeviceID;          // "deviceId"
  std::string Action;            // "action": command name (exact case)
  DynamicValue Amount;           // "amount": sent as "value" and "amount"
  DynamicValue Duration;         // "duration": run time in seconds
  std::string AmountMode;        // "amountMode": "DOSES" makes the unit "doses"
  std::string AmountUnit;        // "amountUnit": sent as "unit"
  json::Value SafetyTTL;         // "safetyTtl": number or numeric text; not a variable reference
  std::string SafetyTTLUnit;     // "safetyTtlUnit": time unit, empty for milliseconds
  bool Atomic = false;           // "atomic": a timed run goes on through a pause
  json::Value WitnessDelay;      // "witnessDelay": number or numeric text; above 0 enables it
  std::string WitnessDelayUnit;  // "witnessDelayUnit": the delay applies only when set
  std::string DurationUnit;      // "durationUnit": editor wording only
};

Result<ActuatorSetParams> DecodeActuatorSetParams(const json::Value& params);

class ActuatorSetBlockExecutor : public BlockExecutor {
 public:
  explicit ActuatorSetBlockExecutor(ActuatorSetParams params) : params_(std::move(params)) {}
  Result<BlockOutcome> Execute(std::stop_token stop, EngineContext& ctx) override;
  // "deviceId is required" without a device.
  Status Validate() const override;

  const ActuatorSetParams& Params() const { return params_; }

 private:
  ActuatorSetParams params_;
};

// Fails with "invalid params for ACTUATOR_SET: %w" when the node's params do not decode.
Result<std::shared_ptr<BlockExecutor>> NewActuatorSetBlock(const Node& node);

}  // namespace vm::automation
