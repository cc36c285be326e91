#pragma once
// Runtime-tunable settings (table "system_settings") and measurement standards (table
// "measurement_standards"): the records, their SQL and their default rows.
//
// Each subsystem reads its own setting keys when it needs them and applies its own default when a
// key is missing or its value does not parse; nothing here checks a value against its data type.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/time_text.h"

namespace vm::db {

class Database;
template <class R>
class FieldTable;

struct SystemSetting {
  std::string Key;          // dotted lower-case name, e.g. "system.max_pause_minutes"
  std::string Value;        // numbers and flags as text ("60", "true"), structures as JSON text
  std::string Category;     // group shown by the UI
  std::string DataType;     // "bool", "int", "string" or "json"
  std::string Description;  // one sentence for the UI
  Time UpdatedAt = kZeroTime;

  static const FieldTable<SystemSetting>& Table();
  json::Value ToJson() const;
  // Decodes a request body; missing members stay empty.
  static Result<SystemSetting> FromJson(const json::Value& body);
};

struct MeasurementStandard {
  std::string Category;  // e.g. "Volume"
  std::string BaseUnit;  // unit in which values are computed and stored
  std::string DisplayUnit;
  bool IsAuto = false;    // the UI picks the display unit by magnitude
  int64_t Precision = 0;  // decimals shown
  Time UpdatedAt = kZeroTime;

  static const FieldTable<MeasurementStandard>& Table();
  json::Value ToJson() const;
  static Result<MeasurementStandard> FromJson(const json::Value& body);
};

// The row kept out of the settings list: the AI assistant's configuration, with provider keys.
inline constexpr const char* kAiConfigKey = "ai_config";
inline constexpr const char* kHotRetentionKey = "analytics.hot_retention_days";

// --- system_settings ---
// Every row except "ai_config", in stored order.
Result<std::vector<SystemSetting>> ListSystemSettings(Database& db);
// nullopt when no row has the key.
Result<std::optional<SystemSetting>> FindSystemSetting(Database& db, const std::string& key);
// Inserts a new row; fails when the key exists.
Status InsertSystemSetting(Database& db, const SystemSetting& s);
// Writes the whole row, inserting it when missing.
Status SaveSystemSetting(Database& db, const SystemSetting& s);
// The value of one key; nullopt when the key is missing or the lookup fails.
std::optional<std::string> GetSettingValue(Database& db, const std::string& key);

// --- measurement_standards ---
Result<std::vector<MeasurementStandard>> ListMeasurementStandards(Database& db);
Result<std::optional<MeasurementStandard>> FindMeasurementStandard(Database& db, const std::string& category);
Status InsertMeasurementStandard(Database& db, const MeasurementStandard& s);
Status SaveMeasurementStandard(Database& db, const MeasurementStandard& s);

// --- defaults ---
const std::vector<MeasurementStandard>& DefaultMeasurementStandards();
const std::vector<SystemSetting>& DefaultSystemSettings();

// Inserts each missing default row (existing rows are never changed) and logs what it seeded.
void SeedStandards(Database& db);
void SeedSystemSettings(Database& db);
// Raises "analytics.hot_retention_days" to "180" when it reads as an integer below 180 (text that
// is not a number counts as 0).
void RaiseTraceRetention(Database& db);

}  // namespace vm::db
