#pragma once
// Drivers: the seam between the hardware service, which knows devices and controllers, and the
// command vocabulary of a board. A driver turns one device-level command ("READ", "SET" ...) with
// its parameters into what the board understands, sends it over the connection it is handed and
// answers the board's reply.
#include <optional>
#include <string>
#include <vector>

#include "board/transport.h"
#include "core/error.h"
#include "core/json.h"

namespace vm::board {

// How a driver reaches the board for one call. The caller builds it from the controller: its open
// link; the reason the link could not be opened; or, for a controller of type "MOCK" (a controller
// with no board behind it), the simulated path. There is no silent fallback: a driver that needs
// the board and has no link fails with LinkError().
class Connection {
 public:
  Connection() = default;  // no link and no reason given
  // The controller's open link. `controllerId` keys the per-controller locks of the drivers (an
  // empty id keys them by the link object).
  static Connection Link(IHardwareTransport& transport, std::string controllerId = {});
  // The controller's link could not be opened, for `cause`.
  static Connection Unavailable(Error cause, std::string controllerId = {});
  // A controller of type "MOCK": drivers answer simulated values and send nothing.
  static Connection Simulated(std::string controllerId = {});

  IHardwareTransport* Transport() const { return transport_; }
  bool IsSimulated() const { return simulated_; }
  const std::string& ControllerId() const { return controllerId_; }
  // "connection error: " + the cause (or "no link to the controller" when none was given).
  Error LinkError() const;

 private:
  IHardwareTransport* transport_ = nullptr;
  std::optional<Error> cause_;
  bool simulated_ = false;
  std::string controllerId_;
};

class Driver {
 public:
  virtual ~Driver() = default;

  // The command names the driver accepts; informational, nobody checks a command against it.
  virtual std::vector<std::string> Capabilities() const = 0;
  // Runs `command` with the device configuration map `config` (an object) and the caller's
  // `params` (an object, possibly empty). Thread-safe: several tasks execute drivers at once.
  virtual Result<json::Value> Execute(const Connection& connection, const json::Value& config,
                                      const std::string& command, const json::Value& params) const = 0;
  // The id under which the registry holds the driver.
  virtual std::string ID() const = 0;
  // A category word ("ACTUATOR", "SENSOR", "UNIVERSAL").
  virtual std::string Type() const = 0;
  // True for a driver that answers without any board: the hardware service may pick it only when
  // a device names it explicitly.
  virtual bool Simulated() const { return false; }
};

// Simulated relay ("RELAY_STD"): "SET" with a boolean or numeric "value", "TurnOn", "TurnOff".
class RelayDriver final : public Driver {
 public:
  std::vector<std::string> Capabilities() const override;
  Result<json::Value> Execute(const Connection& connection, const json::Value& config, const std::string& command,
                              const json::Value& params) const override;
  std::string ID() const override { return "RELAY_STD"; }
  std::string Type() const override { return "ACTUATOR"; }
  bool Simulated() const override { return true; }
};

// Simulated analogue sensor: "READ" answers {"raw": a uniform random number in [low, high),
// "timestamp": "now"}. Registered as "SENSOR_ANALOG" and under the ids of simulated devices.
class GenericSensorDriver final : public Driver {
 public:
  explicit GenericSensorDriver(std::string id = "SENSOR_ANALOG", double low = 500, double high = 520);
  std::vector<std::string> Capabilities() const override;
  Result<json::Value> Execute(const Connection& connection, const json::Value& config, const std::string& command,
                              const json::Value& params) const override;
  std::string ID() const override { return id_; }
  std::string Type() const override { return "SENSOR"; }
  bool Simulated() const override { return true; }

 private:
  std::string id_;
  double low_;
  double high_;
};

}  // namespace vm::board
