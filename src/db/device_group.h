#pragma once
// A device's label group in "execution_traces": the rows of the device itself and, when it has an
// analytics label, every row of any device id that carries the same label (a replaced probe keeps
// its label, so its history stays one series).
//
//   auto group = DeviceGroupOf(db, deviceId);          // the label from the device record
//   SQLite::Statement q(c, "SELECT ... FROM execution_traces WHERE " + group.sql + " AND timestamp >= ?");
//   int next = group.Bind(q, 1);                        // answers the next parameter index
//   BindTime(q, next, from);
//
// With a label the condition is "(device_id = ? OR (analytics_label = ? AND analytics_label != ''))",
// else "device_id = ?". A reader that wants the newest N rows of the group ("ORDER BY timestamp DESC
// LIMIT N") asks the two branches apart, each over its own index (idx_traces_device_timestamp,
// idx_traces_label_timestamp), and merges them (see BranchSql): SQLite answers the OR form by
// sorting every row of the group first.
#include <string>
#include <string_view>

namespace SQLite {
class Statement;
}

namespace vm::db {

class Database;

struct DeviceGroup {
  std::string deviceId;
  std::string label;  // empty: the device's own rows only
  std::string sql;    // the condition, with `alias.` before each column when an alias was given

  bool HasLabel() const { return !label.empty(); }
  // Binds the condition's values from parameter `first` on; answers the index after them.
  int Bind(SQLite::Statement& q, int first) const;
  // One branch of the group on its own: "device_id = ?" (binding the id) or, with a label,
  // "(analytics_label = ? AND analytics_label != '')" (binding the label).
  std::string BranchSql(bool labelBranch) const;
};

DeviceGroup DeviceOrLabelCondition(const std::string& deviceId, const std::string& label, std::string_view alias = "");
// The group of the live device with this id, its label read from the device record; an unknown
// device (or a failed read) has no label.
DeviceGroup DeviceGroupOf(Database& db, const std::string& deviceId, std::string_view alias = "");

}  // namespace vm::db
