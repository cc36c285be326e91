#pragma once
// What a run needs of the hardware: sensor values, last readings, device commands and the run
// time of a command. The engine reaches the hardware only through this; arguments and answers
// pass through it unchanged.
#include <string>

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
  // Sends the device's OFF; one the board does not take is owed from then on: written down and
  // retried with a growing pause, across restarts, until the board confirms it or a newer command
  // of the device takes its place. Answers the OFF's reply or its failure.
  virtual Result<json::Value> SwitchOff(const std::string& deviceId, const json::Value& params) = 0;
};

}  // namespace vm::automation
