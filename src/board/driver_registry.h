#pragma once
// The drivers of the process, by id. Built once by the application and filled by InitDrivers
// during start-up; read by the hardware service for every device command and sensor read.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "board/driver.h"

namespace vm::board {

class Registry {
 public:
  // Stores `driver` under its ID(), replacing a driver of the same id.
  void Register(std::shared_ptr<const Driver> driver);
  // The driver registered under `id`, else the error "driver not found".
  Result<std::shared_ptr<const Driver>> Get(const std::string& id) const;
  // True when `id` names a registered simulated driver (one that answers without a board).
  bool IsSimulated(const std::string& id) const;
  // The registered ids in ascending order.
  std::vector<std::string> Ids() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Driver>> drivers_;
};

// The id of the demo data's simulated pH sensor: a device that names it reads simulated values.
inline constexpr const char* kDemoPhDriverId = "driver-ph-mock";

// Registers, in this order, "RELAY_STD", "SENSOR_ANALOG", "UNIVERSAL_DRIVER" and the simulated
// sensor kDemoPhDriverId.
void InitDrivers(Registry& registry);

}  // namespace vm::board
