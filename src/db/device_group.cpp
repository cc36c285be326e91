/*
 * Builds the SQL condition for a device's own rows or its whole label group, and binds its values
 * in the order the placeholders stand.
 */
#include "db/device_group.h"

#include <SQLiteCpp/Statement.h>

#include "db/device_store.h"

namespace vm::db {
namespace {

std::string GroupColumn(std::string_view alias, const char* name) {
  return alias.empty() ? std::string(name) : std::string(alias) + "." + name;
}

}  // namespace

int DeviceGroup::Bind(SQLite::Statement& q, int first) const {
  // The id comes first, as in the condition: from parameter 1 with a label, the id takes 1, the
  // label 2, and 3 is returned.
  q.bind(first++, deviceId);
  if (HasLabel()) q.bind(first++, label);
  return first;
}

std::string DeviceGroup::BranchSql(bool labelBranch) const {
  // The alias is kept in `sql` only; branches are written for a table read without one.
  if (!labelBranch) return "device_id = ?";
  return "(analytics_label = ? AND analytics_label != '')";
}

DeviceGroup DeviceOrLabelCondition(const std::string& deviceId, const std::string& label, std::string_view alias) {
  DeviceGroup g{deviceId, label, {}};
  const std::string id = GroupColumn(alias, "device_id");
  if (label.empty()) {
    g.sql = id + " = ?";
  } else {
    const std::string lab = GroupColumn(alias, "analytics_label");
    // The outer parentheses keep the OR together when a caller appends " AND timestamp >= ?".
    g.sql = "(" + id + " = ? OR (" + lab + " = ? AND " + lab + " != ''))";
  }
  return g;
}

DeviceGroup DeviceGroupOf(Database& db, const std::string& deviceId, std::string_view alias) {
  auto device = FindDevice(db, deviceId);
  return DeviceOrLabelCondition(deviceId, device ? device->AnalyticsLabel : std::string(), alias);
}

}  // namespace vm::db
