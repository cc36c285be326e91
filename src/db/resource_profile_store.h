#pragma once
// The resource analytics' records: resource profiles (which analytics labels make up one consumed
// resource), stock profiles (a store a resource draws from), refills of a store and measured stock
// levels (checkpoints). Rows name each other by id only; nothing cascades.
//
//   ResourceProfile p = ...;                       // id, flags and times set by the service
//   (void)InsertResourceProfile(db, p);
//   auto list = ListActiveResourceProfiles(db);    // by sort_order ascending
//
// Times are stored in the records' stored form (db/time_text.h) and answered as RFC 3339 text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/time_text.h"

namespace SQLite {
class Database;
}

namespace vm::db {

class Database;
template <class R>
class FieldTable;

struct ResourceProfile {
  std::string ID;
  std::string Name;
  std::string Icon;
  std::string Unit;
  std::string DeviceFilters;  // a JSON array of analytics labels, kept as one text
  std::optional<std::string> StockSourceID;
  int64_t SortOrder = 0;
  bool IsActive = true;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  // The fields in JSON order, with their columns in table order.
  static const FieldTable<ResourceProfile>& Table();
  // "stockSourceId" is left out while null.
  json::Value ToJson() const;
  // A request body: no member is required; one of the wrong kind fails with the decoder's text.
  static Result<ResourceProfile> FromJson(const json::Value& body);
  // The labels of DeviceFilters; text that is not a JSON list of texts reads as no labels.
  std::vector<std::string> Labels() const;
};

struct ResourceStockProfile {
  std::string ID;
  std::string Name;
  std::string Icon;
  std::string Unit;
  int64_t SortOrder = 0;
  bool IsActive = true;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  static const FieldTable<ResourceStockProfile>& Table();
  json::Value ToJson() const;
  static Result<ResourceStockProfile> FromJson(const json::Value& body);
};

struct ResourceRefill {
  int64_t ID = 0;
  std::string StockProfileID;
  double Amount = 0;
  std::optional<double> Price;  // "price" is left out while null
  std::string Currency;
  std::string Note;
  std::string RefillDate;  // year-month-day as the client gave it
  Time CreatedAt = kZeroTime;

  static const FieldTable<ResourceRefill>& Table();
  json::Value ToJson() const;
  static Result<ResourceRefill> FromJson(const json::Value& body);
};

struct ResourceStockCheckpoint {
  std::string ID;
  std::string StockProfileID;
  Time CheckpointTime = kZeroTime;
  double ActualAmount = 0;
  std::string Note;  // "note" is left out while empty
  Time CreatedAt = kZeroTime;

  json::Value ToJson() const;
};

// One actuator label a resource profile can choose: "active" while an existing actuator bears it,
// "historical" when only the compact tier knows it.
struct AvailableDevice {
  std::string AnalyticsLabel;
  std::string DeviceName;
  std::string ResourceRole;
  std::string Status;

  json::Value ToJson() const;
};

// The two profile tables share their update rules; this names one of them.
enum class ProfileTable { Resource, Stock };

// The fixed columns of the table, in table order.
std::span<const std::string_view> ProfileColumns(ProfileTable table);

// Rows whose is_active is true, by "sort_order asc".
Result<std::vector<ResourceProfile>> ListActiveResourceProfiles(Database& db);
Result<std::vector<ResourceStockProfile>> ListActiveStockProfiles(Database& db);
// The active resource profiles that draw from this stock profile, in stored order.
Result<std::vector<ResourceProfile>> ListActiveResourceProfilesOfStock(Database& db, const std::string& stockProfileId);
// The row with this id and is_active true; Error "record not found" otherwise.
Result<ResourceProfile> FindActiveResourceProfile(SQLite::Database& c, const std::string& id);
Result<ResourceStockProfile> FindActiveStockProfile(SQLite::Database& c, const std::string& id);
// The row with this id whatever its flag; Error "record not found" when there is none.
Result<ResourceProfile> FindResourceProfile(SQLite::Database& c, const std::string& id);
Result<ResourceStockProfile> FindStockProfile(SQLite::Database& c, const std::string& id);
// How many rows of the table have is_active true.
Result<int64_t> CountActiveProfiles(SQLite::Database& c, ProfileTable table);
Status InsertResourceProfile(SQLite::Database& c, const ResourceProfile& p);
Status InsertStockProfile(SQLite::Database& c, const ResourceStockProfile& p);

// One partial update of a row: each value already checked against its column by the caller, the
// columns from ProfileColumns; updated_at is set to `now` unless one of them names it. A text
// value of a time column is a JSON time.
Status UpdateProfileColumns(SQLite::Database& c, ProfileTable table, const std::string& id,
                            const std::vector<std::pair<std::string, json::Value>>& columns, Time now);

// Refills of a stock profile by "refill_date desc, created_at desc" (the newest written first
// among equal dates), whatever the stock profile's state.
Result<std::vector<ResourceRefill>> ListRefills(Database& db, const std::string& stockProfileId);
// Inserts the refill (its id assigned by the database) and answers the stored row.
Result<ResourceRefill> InsertRefill(SQLite::Database& c, ResourceRefill refill);
// Checkpoints of a stock profile by "checkpoint_time desc, created_at desc".
Result<std::vector<ResourceStockCheckpoint>> ListStockCheckpoints(Database& db, const std::string& stockProfileId);
Status InsertStockCheckpoint(SQLite::Database& c, const ResourceStockCheckpoint& cp);

// The permanent removals; an id that matches no row is no error.
Status DeleteResourceProfile(Database& db, const std::string& id);
Status DeleteStockProfile(Database& db, const std::string& id);
Status DeleteStockCheckpoint(Database& db, const std::string& id);
// `id` is the path text: one that does not read as a whole number matches no row.
Status DeleteRefill(Database& db, std::string_view id);

// In one statement: labels of existing actuators first ("active"), then the labels found only in
// the compact tier ("historical"), each part by label.
Result<std::vector<AvailableDevice>> ListAvailableDevices(Database& db);

}  // namespace vm::db
