#pragma once
// The template-driven driver: the device template's command definition names the firmware
// command ("hwCmd") and its parameters, the device configuration supplies pins and bus settings,
// the caller the runtime parameters of this one call; the driver merges them into one JSON request,
// sends it over the controller's link and answers the board's reply.
#include <string>
#include <vector>

#include "board/driver.h"
#include "board/sequence.h"

namespace vm::board {

class UniversalDriver final : public Driver {
 public:
  std::vector<std::string> Capabilities() const override;
  std::string ID() const override { return "UNIVERSAL_DRIVER"; }
  std::string Type() const override { return "UNIVERSAL"; }

  // `config` reads "commands" (command name → definition with "hwCmd", "params", "argMapping",
  // "steps"), "args" (the resolved pins), "invertedLogic", "channel" and the bus keys. A simulated
  // connection answers without a board ("READ" {"raw":300}, "SET" {"success":true}, others null);
  // no link fails with "connection error: ...".
  Result<json::Value> Execute(const Connection& connection, const json::Value& config, const std::string& command,
                              const json::Value& params) const override;
  // The same over an open link.
  Result<json::Value> Execute(IHardwareTransport& link, const json::Value& config, const std::string& command,
                              const json::Value& params) const;

 private:
  struct Draft;
  Result<Draft> Prepare(const json::Value& config, const std::string& command, const json::Value& params) const;

  mutable ExpanderLocks expanderLocks_;
};

}  // namespace vm::board
