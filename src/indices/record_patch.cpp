/*
 * Plans what a patch writes and leaves the writing to the caller. PlanConfiguredUpdate goes
 * through the keys once: "config" takes a deep merge and the record's decoder, while the other
 * keys are resolved to columns and their values checked. The first refusal ends the walk, so the
 * caller gets a whole plan or an error, not part of a plan.
 */
#include "indices/record_patch.h"

#include <algorithm>
#include <string>

#include "core/json_decode.h"
#include "db/time_text.h"
#include "inventory/device_service.h"

namespace vm::indices {
namespace {

Error Refused(std::string_view key, const Error& why) {
  return Error("invalid value for field " + std::string(key) + ": " + why.Message());
}

// A value written to a column must fit the column's field; a configuration is stored decoded.
Result<json::Value> CheckedColumnValue(const ConfiguredRecordShape& shape, std::string_view key,
                                       const std::string& column, const json::Value& value) {
  // Null passes for whatever column was named, before its type is looked at.
  if (value.is_null()) return value;
  const bool text = std::find(shape.textColumns.begin(), shape.textColumns.end(), column) != shape.textColumns.end();
  if (text) {
    if (!value.is_string()) return Refused(key, json::MismatchError(value, shape.record, key, "string"));
  } else if (column == "created_at" || column == "updated_at") {
    if (!value.is_string()) return Refused(key, json::MismatchError(value, shape.record, key, "time"));
    // Parsed only as a test: the column receives the text as it was given.
    if (auto t = db::ParseJsonTime(value.get<std::string>()); !t) return Refused(key, t.error());
  } else if (column == "config") {
    // The exact key "config" is handled by the caller, so this serves another name of the same
    // column; its value replaces the configuration with no merge.
    auto cfg = shape.decodeConfig(value);
    if (!cfg) return Refused(key, cfg.error());
    return *cfg;
  }
  return value;
}

}  // namespace

Result<db::ConfiguredRowUpdate> PlanConfiguredUpdate(const ConfiguredRecordShape& shape, const json::Value& stored,
                                                     const json::Value& patch) {
  db::ConfiguredRowUpdate update;
  if (!patch.is_object()) return update;
  for (const auto& [key, value] : patch.items()) {
    if (key == "config") {
      if (!value.is_object()) continue;
      // Stored {"a":1,"b":2} patched with {"b":null,"c":3} gives {"a":1,"c":3}; the decoder then
      // judges the merged whole, not the patch alone.
      const json::Value merged = inventory::DeepMergeRawJSON(json::Dump(stored), value);
      auto decoded = shape.decodeConfig(merged);
      if (!decoded) return Refused("config", decoded.error());
      update.config = std::move(*decoded);
      continue;
    }
    auto column = db::ConfiguredColumn(shape.table, key);
    if (!column) return Error("no such column: " + key);
    // The id is the record's key: a patch that moved it would lose the row and what refers to it.
    if (*column == "id") return Error("field " + key + " cannot be updated");
    auto checked = CheckedColumnValue(shape, key, *column, value);
    if (!checked) return checked.error();
    update.columns.emplace_back(*column, std::move(*checked));
  }
  return update;
}

}  // namespace vm::indices
