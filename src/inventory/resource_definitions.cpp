/*
 * Joins the stored resource definitions with what the devices and their templates say about units.
 * Reads and updates fill AvailableUnits on the way out, while a synchronisation walks the roles in
 * use and writes one row per role. Unit collection goes from a role to its devices and to the
 * templates offering it, then from each template id to the units of that template's roles. The
 * template manager may be null; stored rows and device types then still work, but no units come
 * from templates.
 */
#include "inventory/resource_definitions.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/json.h"
#include "hardware/template_manager.h"

namespace vm::inventory {
namespace {

// Base units that are amounts of a consumable: a role counted in one of them is worth tracking
// even when no actuator of its own uses it.
bool IsAmountUnit(const std::string& unit) {
  // The comparison is exact and case-sensitive: "ml" is found, "ML" is not.
  static constexpr std::array<std::string_view, 6> kUnits = {"L", "g", "gal", "kg", "ml", "oz"};
  return std::find(kUnits.begin(), kUnits.end(), unit) != kUnits.end();
}

}  // namespace

ResourceDefinitions::ResourceDefinitions(db::Database& db, const hardware::TemplateManager* templates, NowFunction now)
    : db_(db), templates_(templates), now_(OrSystemNow(std::move(now))) {}

Result<std::vector<db::ResourceDefinition>> ResourceDefinitions::GetResourceDefinitions() const {
  auto rows = db::ListResourceDefinitions(db_);
  if (!rows) return rows.error();
  // The units are worked out anew on each read, which costs one device query per definition and a
  // pass over the templates.
  for (auto& d : *rows) d.AvailableUnits = getAvailableUnitsForRole(d.Key);
  return rows;
}

ResourceDefinitions::UpdateOutcome ResourceDefinitions::UpdateResourceDefinition(
    const std::string& key, const db::ResourceDefinition& input) const {
  auto found = db::FindResourceDefinition(db_, key);
  if (!found) return {std::nullopt, found.error()};
  // The changes are laid over the stored row, so a different Key in the input has no effect.
  db::ResourceDefinition d = std::move(*found);
  d.DisplayName = input.DisplayName;
  d.Description = input.Description;
  d.IsTracked = input.IsTracked;
  if (!input.BaseUnit.empty()) d.BaseUnit = input.BaseUnit;
  d.UpdatedAt = now_();
  Status saved = db::SaveResourceDefinition(db_, d);
  // Filled even when the save failed, so a returned definition does not prove that it was stored;
  // Saved tells.
  d.AvailableUnits = getAvailableUnitsForRole(d.Key);
  return {std::move(d), std::move(saved)};
}

Result<std::map<std::string, int64_t>> ResourceDefinitions::SyncResourceDefinitions() const {
  auto roles = db::ListDeviceResourceRoles(db_);
  if (!roles) return roles.error();
  // Both counters start at 0 so that the answer has both keys even when there are no roles.
  std::map<std::string, int64_t> counts{{"added", 0}, {"updated", 0}};
  std::sort(roles->begin(), roles->end());
  for (const std::string& role : *roles) {
    if (role.empty()) continue;
    auto found = db::FindResourceDefinition(db_, role);
    // Kept in a variable because it decides twice: how the definition starts here, and whether it
    // is saved or inserted at the end of the pass.
    const bool existing = found.ok();
    db::ResourceDefinition d;
    if (existing) {
      d = std::move(*found);
    } else {
      d.Key = role;
      d.DisplayName = role;
    }

    // A failed read of the role's devices leaves the base unit and the tracking as they are.
    auto devices = db::ListDevicesWithResourceRole(db_, role);
    // A named empty list, so that `users` can be a reference in both cases and the devices are not
    // copied.
    const std::vector<db::RoleDevice> none;
    const std::vector<db::RoleDevice>& users = devices ? *devices : none;

    // A base unit that is already set wins over the template: "ml" stays although the template's
    // role says "L".
    if (d.BaseUnit.empty() && templates_ != nullptr && !users.empty()) {
      const db::RoleDevice& first = users.front();
      if (hardware::TemplatePtr tpl = templates_->GetDeviceTemplate(first.Config.DriverID)) {
        // Only the active role counts here, not the older "role" member; without one, the
        // template's default role.
        std::string name = first.Config.ActiveRole;
        if (name.empty()) name = json::GetString(*tpl, "defaultRole");
        if (const json::Value* roleDefs = json::ObjectMember(*tpl, "roles")) {
          if (const json::Value* r = json::ObjectMember(*roleDefs, name.c_str())) {
            auto unit = r->find("standardUnit");
            if (unit != r->end() && unit->is_string()) d.BaseUnit = unit->get<std::string>();
          }
        }
      }
    }

    // Must follow the base unit step, which may just have supplied the unit tested here. A new
    // role used by sensors alone, whose template gives "L", becomes tracked in the same pass.
    if (!d.IsTracked) {
      const bool driven =
          std::any_of(users.begin(), users.end(), [](const db::RoleDevice& u) { return u.Type == "ACTUATOR"; });
      if (driven || IsAmountUnit(d.BaseUnit)) d.IsTracked = true;
    }

    // Stamped whether or not anything changed, so "updated" counts the rows written again, not the
    // rows that differ.
    d.UpdatedAt = now_();
    if (existing) {
      if (db::SaveResourceDefinition(db_, d).ok()) ++counts["updated"];
    } else {
      if (db::InsertResourceDefinition(db_, d).ok()) ++counts["added"];
    }
  }
  return counts;
}

std::vector<std::string> ResourceDefinitions::getAvailableUnitsForRole(const std::string& role) const {
  if (templates_ == nullptr) return {};
  std::set<std::string> units;
  // A failed device read is passed over; the templates that offer the role can still contribute
  // units.
  if (auto devices = db::ListDevicesWithResourceRole(db_, role)) {
    for (const auto& d : *devices) extractUnitsFromTemplate(d.Config.DriverID, units);
  }
  for (const hardware::TemplatePtr& tpl : templates_->GetDeviceTemplates()) {
    if (!tpl || !tpl->is_object()) continue;
    auto offered = tpl->find("resourceRoles");
    if (offered == tpl->end() || !offered->is_array()) continue;
    // The type test has to come first, because reading a non-text entry as a string would throw.
    const bool offers = std::any_of(offered->begin(), offered->end(), [&](const json::Value& r) {
      return r.is_string() && r.get<std::string>() == role;
    });
    if (offers) extractUnitsFromTemplate(json::GetString(*tpl, "id"), units);
  }
  return {units.begin(), units.end()};
}

void ResourceDefinitions::extractUnitsFromTemplate(const std::string& templateId, std::set<std::string>& units) const {
  if (templates_ == nullptr) return;
  hardware::TemplatePtr tpl = templates_->GetDeviceTemplate(templateId);
  if (!tpl) return;
  const json::Value* roles = json::ObjectMember(*tpl, "roles");
  if (roles == nullptr) return;
  // Every role of the template counts, not just the one asked about. Roles with "ml" and "L" plus
  // a "manual" object without a unit give "L", "ml" and "sec".
  for (auto it = roles->begin(); it != roles->end(); ++it) {
    // This also skips a "manual" entry that is not an object, so such an entry adds no "sec".
    if (!it->is_object()) continue;
    auto unit = it->find("standardUnit");
    if (unit != it->end() && unit->is_string() && !unit->get<std::string>().empty())
      units.insert(unit->get<std::string>());
    if (it.key() == "manual") units.insert("sec");
  }
}

}  // namespace vm::inventory
