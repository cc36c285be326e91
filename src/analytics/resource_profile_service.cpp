/*
 * Creates, updates and lists the records behind the resource analytics, passing the SQL work to
 * the db functions. Creation fills in id, active flag, sort order and times before the insert. An
 * update runs in one transaction: it finds the active row, checks every member against its
 * column's kind, writes, and reads the row back. Refills and checkpoints are also added in a
 * transaction, after a check that their stock profile is active. The methods share only the
 * database and the clock, and errors are returned as Result values.
 */
#include "analytics/resource_profile_service.h"

#include <SQLiteCpp/Database.h>

#include "db/column_keys.h"
#include "db/database.h"
#include "db/record_helpers.h"

namespace vm::analytics {
namespace {

// What a column of the profile tables accepts from an update.
enum class ProfileValueKind { Text, NullableText, WholeNumber, Boolean, Time, Fixed };

// A column not named here is treated as text. A new column of another type needs its own line, or
// updates would accept only strings for it.
ProfileValueKind KindOfProfileColumn(std::string_view column) {
  if (column == "id" || column == "created_at") return ProfileValueKind::Fixed;
  if (column == "stock_source_id") return ProfileValueKind::NullableText;
  if (column == "sort_order") return ProfileValueKind::WholeNumber;
  if (column == "is_active") return ProfileValueKind::Boolean;
  if (column == "updated_at") return ProfileValueKind::Time;
  return ProfileValueKind::Text;
}

// The record's JSON key of a column, for the decoder's texts: "device_filters" -> "deviceFilters".
std::string ProfileJsonKeyOfColumn(std::string_view column) {
  std::string key;
  bool upper = false;
  for (char c : column) {
    // The underscore is dropped and the next letter raised, so "stock_source_id" becomes
    // "stockSourceId".
    if (c == '_') {
      upper = true;
      continue;
    }
    // The arithmetic holds only for a lower-case ASCII letter, so column names must have one after
    // each underscore.
    key += upper ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return key;
}

// Resolves every member to its column and checks that its value reads back into the field; the
// first failure is the answer and nothing is written. A value that would not decode (a list for a
// text, a fraction for the sort order) would break every later read of the row.
Result<MemberValues> ProfileColumnsOf(db::ProfileTable table, const MemberValues& members) {
  // Used only in the error texts, to name the record whose field did not match.
  const char* record = table == db::ProfileTable::Resource ? "ResourceProfile" : "ResourceStockProfile";
  MemberValues columns;
  // The order of the members is kept. Two keys that resolve to the same column are not merged;
  // both go on to the update.
  for (const auto& [key, value] : members) {
    auto column = db::ResolveColumnKey(key, db::ProfileColumns(table));
    if (!column) return Error("no such column: " + key);
    const std::string field = ProfileJsonKeyOfColumn(*column);
    switch (KindOfProfileColumn(*column)) {
      // Refused whatever the value is, so a client that sends a whole record back must leave out
      // the id and the creation time.
      case ProfileValueKind::Fixed:
        return Error("the column " + *column + " cannot be changed");
      case ProfileValueKind::Text:
        if (!value.is_string()) return json::MismatchError(value, record, field, "string");
        break;
      // Null is accepted here alone, which lets an update remove a profile's link to its stock.
      case ProfileValueKind::NullableText:
        if (!value.is_string() && !value.is_null()) return json::MismatchError(value, record, field, "string");
        break;
      case ProfileValueKind::WholeNumber:
        if (!json::Int64Of(value)) return json::MismatchError(value, record, field, "int");
        break;
      case ProfileValueKind::Boolean:
        if (!value.is_boolean()) return json::MismatchError(value, record, field, "bool");
        break;
      case ProfileValueKind::Time:
        // The parsed time serves only as a check; the text itself is what goes on to the update.
        if (!value.is_string() || !db::ParseJsonTime(value.get<std::string>()).ok())
          return json::MismatchError(value, record, field, "time.Time");
        break;
    }
    columns.emplace_back(*column, value);
  }
  return columns;
}

}  // namespace

// An empty clock function is replaced here, so the methods can call now_ without testing it.
ResourceProfileService::ResourceProfileService(db::Database& db, NowFunction now)
    : db_(db), now_(OrSystemNow(std::move(now))) {}

Result<std::vector<db::ResourceProfile>> ResourceProfileService::ListProfiles() {
  return db::ListActiveResourceProfiles(db_);
}

// The id and active flag of the given record are overwritten, so a caller cannot choose them.
Result<db::ResourceProfile> ResourceProfileService::CreateProfile(db::ResourceProfile p) {
  return db_.Try([&](SQLite::Database& c) -> Result<db::ResourceProfile> {
    p.ID = db::NewRecordId();
    p.IsActive = true;
    // Zero stands for "not given". The count is taken before the insert, so with three active
    // profiles at 0, 1 and 2 the new one gets 3. A caller who asks for 0 while others exist is
    // likewise placed at the end.
    if (p.SortOrder == 0) {
      auto count = db::CountActiveProfiles(c, db::ProfileTable::Resource);
      if (!count) return count.error();
      p.SortOrder = *count;
    }
    // Read once so that both times are equal when neither was given; times that the caller did set
    // are kept.
    const Time now = now_();
    if (db::IsZeroTime(p.CreatedAt)) p.CreatedAt = now;
    if (db::IsZeroTime(p.UpdatedAt)) p.UpdatedAt = now;
    if (Status st = db::InsertResourceProfile(c, p); !st) return st.error();
    return p;
  });
}

Result<db::ResourceProfile> ResourceProfileService::UpdateProfile(const std::string& id, const MemberValues& members) {
  return db_.Transaction([&](SQLite::Database& c) -> Result<db::ResourceProfile> {
    // Comes before the member check, so an unknown or inactive id is reported ahead of any bad
    // value.
    auto found = db::FindActiveResourceProfile(c, id);
    if (!found) return found.error();
    auto columns = ProfileColumnsOf(db::ProfileTable::Resource, members);
    if (!columns) return columns.error();
    if (Status st = db::UpdateProfileColumns(c, db::ProfileTable::Resource, id, *columns, now_()); !st)
      return st.error();
    // Reads back without the active-only lookup used above, because the update may just have set
    // is_active to false and that lookup would then miss the row.
    return db::FindResourceProfile(c, id);
  });
}

Result<std::vector<db::ResourceStockProfile>> ResourceProfileService::ListStockProfiles() {
  return db::ListActiveStockProfiles(db_);
}

Result<db::ResourceStockProfile> ResourceProfileService::CreateStockProfile(db::ResourceStockProfile p) {
  return db_.Try([&](SQLite::Database& c) -> Result<db::ResourceStockProfile> {
    p.ID = db::NewRecordId();
    p.IsActive = true;
    if (p.SortOrder == 0) {
      // Counts stock profiles only, so the two kinds of profile are numbered independently.
      auto count = db::CountActiveProfiles(c, db::ProfileTable::Stock);
      if (!count) return count.error();
      p.SortOrder = *count;
    }
    const Time now = now_();
    if (db::IsZeroTime(p.CreatedAt)) p.CreatedAt = now;
    if (db::IsZeroTime(p.UpdatedAt)) p.UpdatedAt = now;
    if (Status st = db::InsertStockProfile(c, p); !st) return st.error();
    return p;
  });
}

Result<db::ResourceStockProfile> ResourceProfileService::UpdateStockProfile(const std::string& id,
                                                                            const MemberValues& members) {
  return db_.Transaction([&](SQLite::Database& c) -> Result<db::ResourceStockProfile> {
    auto found = db::FindActiveStockProfile(c, id);
    if (!found) return found.error();
    auto columns = ProfileColumnsOf(db::ProfileTable::Stock, members);
    if (!columns) return columns.error();
    if (Status st = db::UpdateProfileColumns(c, db::ProfileTable::Stock, id, *columns, now_()); !st) return st.error();
    // As with resource profiles, the row may have been made inactive by this very update, so the
    // active-only lookup is not used.
    return db::FindStockProfile(c, id);
  });
}

Result<std::vector<db::ResourceRefill>> ResourceProfileService::ListRefills(const std::string& stockProfileId) {
  return db::ListRefills(db_, stockProfileId);
}

namespace {
// The stock check of refills and checkpoints: a missing row and an inactive one alike.
Status RequireActiveStock(SQLite::Database& c, const std::string& stockProfileId) {
  auto stock = db::FindActiveStockProfile(c, stockProfileId);
  if (stock) return Status::Ok();
  // Only a missing record gets the fixed text; any other database error is passed on unchanged, so
  // it is not mistaken for a wrong id.
  if (db::IsRecordNotFound(stock.error())) return Error(kStockNotFoundOrInactive);
  return stock.error();
}
}  // namespace

Result<db::ResourceRefill> ResourceProfileService::AddRefill(const std::string& stockProfileId,
                                                             db::ResourceRefill refill) {
  // The stock check and the insert share one transaction, so both work on the same state of the
  // stock profile.
  return db_.Transaction([&](SQLite::Database& c) -> Result<db::ResourceRefill> {
    if (Status st = RequireActiveStock(c, stockProfileId); !st) return st.error();
    // The stock id argument replaces whatever the refill carried, so the record belongs to the
    // stock that was just checked. The creation time is likewise always set here.
    refill.StockProfileID = stockProfileId;
    refill.CreatedAt = now_();
    return db::InsertRefill(c, std::move(refill));
  });
}

Result<std::vector<db::ResourceStockCheckpoint>> ResourceProfileService::ListStockCheckpoints(
    const std::string& stockProfileId) {
  return db::ListStockCheckpoints(db_, stockProfileId);
}

Result<db::ResourceStockCheckpoint> ResourceProfileService::AddStockCheckpoint(const std::string& stockProfileId,
                                                                               const std::string& note,
                                                                               double actualAmount) {
  return db_.Transaction([&](SQLite::Database& c) -> Result<db::ResourceStockCheckpoint> {
    if (Status st = RequireActiveStock(c, stockProfileId); !st) return st.error();
    db::ResourceStockCheckpoint cp;
    cp.ID = db::NewRecordId();
    cp.StockProfileID = stockProfileId;
    // The caller cannot supply a time: a checkpoint records the amount at the moment it is added,
    // and the creation time reuses the same clock reading.
    cp.CheckpointTime = now_();
    cp.CreatedAt = cp.CheckpointTime;
    cp.ActualAmount = actualAmount;
    cp.Note = note;
    if (Status st = db::InsertStockCheckpoint(c, cp); !st) return st.error();
    return cp;
  });
}

Result<std::vector<db::AvailableDevice>> ResourceProfileService::GetAvailableDevices() {
  return db::ListAvailableDevices(db_);
}

}  // namespace vm::analytics
