#pragma once
// The sections of the web UI's dashboard (table "ui_dashboard_sections") and the state snapshot the
// dashboard polls.
//
// A section has a stable key, a title, an order, an on/off switch and a free JSON configuration
// that only the UI interprets. Two default sections, "sensors_main" and "actuators_main", always
// exist and are always enabled after the list has been read: reading it creates them when missing
// and re-enables them when disabled.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/record_helpers.h"
#include "db/time_text.h"

namespace vm::db {

class Database;
template <class R>
class FieldTable;

struct UIDashboardSection {
  std::string ID;          // random UUID v4 text
  std::string SectionKey;  // unique; names the section in the change endpoint's path
  std::string Title;
  json::Value ConfigJSON;  // any JSON value, sent and received as a value, not as text
  int64_t SortOrder = 0;   // ascending
  bool IsEnabled = true;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  static constexpr std::string_view TableName() { return tables::kUIDashboardSections; }
  static const FieldTable<UIDashboardSection>& Table();
  json::Value ToJson() const;
};

// The default sections in their order, without id and times.
const std::vector<UIDashboardSection>& DefaultDashboardSections();

// --- ui_dashboard_sections ---
// Every section by sort order (stored order among equal orders).
Result<std::vector<UIDashboardSection>> ListDashboardSections(Database& db);
// nullopt when no section has the key.
Result<std::optional<UIDashboardSection>> FindDashboardSection(Database& db, const std::string& key);
// Fails when the id or the key exists.
Status InsertDashboardSection(Database& db, const UIDashboardSection& s);
// Writes the whole section under its id, inserting it when missing.
Status SaveDashboardSection(Database& db, const UIDashboardSection& s);

// The list as the dashboard reads it: every stored section by sort order, each disabled default
// re-enabled (its save may fail unnoticed; the answer shows it enabled), then each missing default
// created and appended at the end (one that cannot be inserted is logged and left out). Fails only
// when the stored sections cannot be read.
Result<std::vector<UIDashboardSection>> LoadDashboardSections(Database& db);

// --- the state snapshot ---
// The devices among `ids` that exist and are not deleted, as an object from device id to the device
// record's JSON form. No devices table (the inventory has not created it) reads as no devices.
Result<json::Value> ReadDeviceStates(Database& db, const std::vector<std::string>& ids);
// The status of the first active plan is exactly "running"; false when there is none or it cannot
// be read.
bool IsProgramRunning(Database& db);

}  // namespace vm::db
