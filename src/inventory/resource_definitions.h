#pragma once
// Resource definitions: what each resource role of the devices stands for, derived from the devices that
// carry it and from the device templates.
//
// A role's units are those of the templates behind it: the template of every device with the role
// and every template that offers the role in its "resourceRoles". A synchronisation creates a
// definition for each role the devices use, takes its base unit from the first device's active
// template role, and switches tracking on for roles that pumps or valves drive or that are counted
// in a volume or a mass. Tracking is never switched off by a synchronisation: only the grower does
// that.
//
//   ResourceDefinitions defs(db, &templates);
//   auto counts = defs.SyncResourceDefinitions();   // {"added": 2, "updated": 0}
//   auto all = defs.GetResourceDefinitions();        // each with its availableUnits
//
// No state of its own besides its references: calls may run on any task at once. Two
// synchronisations at once may both try to create a definition; the second insert fails and is
// simply not counted.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time_service.h"
#include "db/resource_definition_store.h"

namespace vm::db {
class Database;
}
namespace vm::hardware {
class TemplateManager;
}

namespace vm::inventory {

class ResourceDefinitions {
 public:
  // `db` and `templates` (may be null: no units, no base units from templates) must outlive the
  // object. `now` (default: the system clock) stamps updatedAt.
  ResourceDefinitions(db::Database& db, const hardware::TemplateManager* templates, NowFunction now = {});

  // Every definition, in stored order, each with its AvailableUnits.
  Result<std::vector<db::ResourceDefinition>> GetResourceDefinitions() const;

  // The outcome of an update: the definition as it was to be stored (absent when the key could not
  // be loaded) and the error of the load or of the save.
  struct UpdateOutcome {
    std::optional<db::ResourceDefinition> Definition;
    Status Saved;
  };
  // Takes DisplayName, Description and IsTracked from `input` always, BaseUnit only when not
  // empty, and stores the definition `key`. A key without a row fails with "record not found".
  UpdateOutcome UpdateResourceDefinition(const std::string& key, const db::ResourceDefinition& input) const;

  // Creates or renews the definition of every non-empty resource role of the live devices.
  // Answers {"added": n, "updated": m}; only the read of the roles fails the call, a failed write
  // is counted nowhere. Definitions whose role no device uses any more are kept.
  Result<std::map<std::string, int64_t>> SyncResourceDefinitions() const;

  // The unit names `role` can be expressed in, each once (ascending).
  std::vector<std::string> getAvailableUnitsForRole(const std::string& role) const;
  // Adds to `units` the units of the device template `templateId`: the non-empty text
  // "standardUnit" of each role object of its "roles", and "sec" for its role "manual". An
  // unknown template adds nothing.
  void extractUnitsFromTemplate(const std::string& templateId, std::set<std::string>& units) const;

 private:
  db::Database& db_;
  const hardware::TemplateManager* templates_;
  NowFunction now_;
};

}  // namespace vm::inventory
