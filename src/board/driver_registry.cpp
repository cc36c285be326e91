/*
 * Keeps the drivers in one map behind a shared mutex: Register takes it exclusively, while the
 * lookups share it and can run side by side. InitDrivers fills the map through Register.
 */
#include "board/driver_registry.h"

#include <mutex>

#include "board/universal_driver.h"

namespace vm::board {

void Registry::Register(std::shared_ptr<const Driver> driver) {
  if (!driver) return;
  // Read while the pointer is still set: the assignment below moves it away.
  std::string id = driver->ID();
  std::unique_lock lock(mu_);
  drivers_[std::move(id)] = std::move(driver);
}

Result<std::shared_ptr<const Driver>> Registry::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = drivers_.find(id);
  if (it == drivers_.end()) return Error("driver not found");
  // The returned shared pointer keeps the driver alive after the lock is released, even if a later
  // Register replaces it.
  return it->second;
}

bool Registry::IsSimulated(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = drivers_.find(id);
  return it != drivers_.end() && it->second->Simulated();
}

std::vector<std::string> Registry::Ids() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, driver] : drivers_) ids.push_back(id);
  return ids;
}

void InitDrivers(Registry& registry) {
  registry.Register(std::make_shared<RelayDriver>());
  registry.Register(std::make_shared<GenericSensorDriver>());
  registry.Register(std::make_shared<UniversalDriver>());
  registry.Register(std::make_shared<GenericSensorDriver>(kDemoPhDriverId));
}

}  // namespace vm::board
