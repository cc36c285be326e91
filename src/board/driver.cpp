/*
 * Builds the Connection values that callers hand to drivers and implements two simulated drivers.
 * Each factory fills only the fields of its own case, so a connection starts with at most one of a
 * link, a cause and the simulated flag. Both drivers leave the connection and the device
 * configuration unread: the relay echoes the state asked for, the sensor draws a random reading.
 * Command names must match exactly, letter case included.
 */
#include "board/driver.h"

#include <cmath>
#include <random>

namespace vm::board {

Connection Connection::Link(IHardwareTransport& transport, std::string controllerId) {
  Connection c;
  // Borrowed: only the address is stored, so the transport must outlive the connection and its
  // copies.
  c.transport_ = &transport;
  c.controllerId_ = std::move(controllerId);
  return c;
}

Connection Connection::Unavailable(Error cause, std::string controllerId) {
  Connection c;
  c.cause_ = std::move(cause);
  c.controllerId_ = std::move(controllerId);
  return c;
}

Connection Connection::Simulated(std::string controllerId) {
  Connection c;
  c.simulated_ = true;
  c.controllerId_ = std::move(controllerId);
  return c;
}

Error Connection::LinkError() const {
  if (cause_) return Error::Wrap("connection error: ", *cause_);
  return Error("connection error: no link to the controller");
}

namespace {

const char* const kNotSupported = "command not supported by driver";

json::Value Executed(bool state) { return json::Map({{"executed", true}, {"state", state}}); }

}  // namespace

std::vector<std::string> RelayDriver::Capabilities() const { return {"SET", "TurnOn", "TurnOff"}; }

Result<json::Value> RelayDriver::Execute(const Connection&, const json::Value&, const std::string& command,
                                         const json::Value& params) const {
  if (command == "SET") {
    const json::Value* value = nullptr;
    if (params.is_object()) {
      auto it = params.find("value");
      if (it != params.end()) value = &*it;
    }
    if (value != nullptr && value->is_boolean()) return Executed(value->get<bool>());
    // A number means on only above zero: 0.5 gives true, 0 and -1 give false.
    if (value != nullptr && value->is_number()) return Executed(value->get<double>() > 0);
    // Reached by a missing value, a null or a text such as "true".
    return Error("invalid value for SET command");
  }
  if (command == "TurnOn") return Executed(true);
  if (command == "TurnOff") return Executed(false);
  return Error(kNotSupported);
}

GenericSensorDriver::GenericSensorDriver(std::string id, double low, double high)
    : id_(std::move(id)), low_(low), high_(high) {}

std::vector<std::string> GenericSensorDriver::Capabilities() const { return {"READ"}; }

Result<json::Value> GenericSensorDriver::Execute(const Connection&, const json::Value&, const std::string& command,
                                                 const json::Value&) const {
  if (command != "READ") return Error(kNotSupported);
  // One generator per task: drivers run on many tasks at once.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Scales the draw to the range: with bounds 500 and 520, a draw of 0.25 gives 505.
  double raw = low_ + (high_ - low_) * unit(rng);
  // Rounding can land on the upper bound, which the range excludes.
  if (raw >= high_) raw = std::nextafter(high_, low_);
  return json::Map({{"raw", raw}, {"timestamp", "now"}});
}

}  // namespace vm::board
