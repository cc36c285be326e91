/*
 * Keeps calculators in a map by type name behind a reader-writer lock, so lookups run side by side
 * while a registration excludes them.
 */
#include "indices/calculator.h"

#include <mutex>
#include <utility>

namespace vm::indices {

void Registry::Register(std::shared_ptr<const IndexCalculator> calculator) {
  if (!calculator) return;
  std::string type = calculator->Type();
  std::unique_lock lock(mu_);
  calculators_[std::move(type)] = std::move(calculator);
}

Registry::Lookup Registry::Get(std::string_view type) const {
  std::shared_lock lock(mu_);
  auto it = calculators_.find(type);
  if (it == calculators_.end()) return {};
  // The copied shared_ptr keeps this calculator alive for the caller even if Register replaces the
  // entry once the lock is released.
  return {it->second, true};
}

std::vector<std::string> Registry::ListTypes() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(calculators_.size());
  for (const auto& [name, calc] : calculators_) out.push_back(name);
  return out;
}

Registry& GetRegistry() {
  // A function-local static: C++ guarantees one initialisation even when tasks race to it.
  static Registry registry;
  return registry;
}

}  // namespace vm::indices
