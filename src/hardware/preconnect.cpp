/*
 * Reads the active controllers, narrows them to those worth connecting early, and gives each a
 * thread of its own that asks the manager for a link and logs the outcome.
 */
#include "hardware/preconnect.h"

#include "core/log.h"
#include "db/controller_store.h"
#include "hardware/hardware_manager.h"

namespace vm::hardware {

// `manager` must outlive the returned threads. Destroying a jthread joins it, and the task watches
// no stop token, so dropping the vector waits for every connection attempt to end.
std::vector<std::jthread> PreconnectActiveControllers(db::Database& db, HardwareManager& manager) {
  std::vector<std::jthread> tasks;
  auto rows = db::ListActiveControllers(db);
  if (!rows.ok()) {
    log::Warn("⚠️ [Startup] Failed to load controllers for pre-connection", {{"error", rows.error()}});
    return tasks;
  }
  std::vector<const db::ControllerRow*> chosen;
  for (const auto& c : *rows)
    if (c.OperationMode == "always_on" && c.Status != "sleeping" && c.Type != db::kSimulatedControllerType)
      chosen.push_back(&c);
  if (chosen.empty()) return tasks;

  log::Info("🔌 [Startup] Pre-connecting active controllers...", {{"count", static_cast<int64_t>(chosen.size())}});
  for (const db::ControllerRow* c : chosen) {
    // The id and name are copied because `rows` dies on return, while the task may still be
    // running.
    tasks.emplace_back([&manager, id = c->ID, name = c->Name] {
      auto link = manager.GetOrConnectTransport(id);
      if (!link.ok()) {
        log::Warn("⚠️ [Startup] Failed to pre-connect controller",
                  {{"id", id}, {"name", name}, {"error", link.error()}});
      } else {
        log::Info("✅ [Startup] Pre-connected controller", {{"id", id}, {"name", name}});
      }
    });
  }
  return tasks;
}

}  // namespace vm::hardware
