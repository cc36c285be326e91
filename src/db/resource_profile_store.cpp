/*
 * Stores resource profiles, stock profiles, refills and stock checkpoints, and lists the device
 * labels that profiles can pick from. The first three records have a field table that supplies
 * their JSON form and most of their SQL; checkpoints are read and written column by column.
 * Functions that take a Database run their work through its Try, while those that take an
 * SQLite::Database work on the caller's open connection, so that a caller can join several of
 * them. In the latter a failing statement throws out of the function, and the returned status
 * covers only the errors found by the code itself.
 */
#include "db/resource_profile_store.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "db/database.h"
#include "db/field_table.h"
#include "db/record_helpers.h"
#include "db/record_json.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

// The column names that UpdateProfileColumns accepts. They repeat the stored fields of the two
// Table() functions, so a new column has to be added in both places.
constexpr std::array<std::string_view, 10> kResourceProfileColumnList = {
    "id",         "name",      "icon",       "unit",      "device_filters", "stock_source_id",
    "sort_order", "is_active", "created_at", "updated_at"};
constexpr std::array<std::string_view, 8> kStockProfileColumnList = {
    "id", "name", "icon", "unit", "sort_order", "is_active", "created_at", "updated_at"};

// ReadCheckpointRow reads by position, 0 to 5, so this column order and its indexes must change
// together.
constexpr const char* kCheckpointSelect =
    "SELECT id, stock_profile_id, checkpoint_time, actual_amount, note, created_at FROM resource_stock_checkpoints";

std::string_view ProfileTableName(ProfileTable table) {
  // Any value other than Resource means the stock profiles, as in ProfileColumns, so name and
  // column list stay in step.
  return table == ProfileTable::Resource ? "resource_profiles" : "resource_stock_profiles";
}

ResourceStockCheckpoint ReadCheckpointRow(const SQLite::Statement& q) {
  ResourceStockCheckpoint cp;
  cp.ID = ReadText(q.getColumn(0));
  cp.StockProfileID = ReadText(q.getColumn(1));
  cp.CheckpointTime = ReadTime(q.getColumn(2));
  cp.ActualAmount = q.getColumn(3).getDouble();
  cp.Note = ReadText(q.getColumn(4));
  cp.CreatedAt = ReadTime(q.getColumn(5));
  return cp;
}

// The refill's price may be null: left out of the JSON form, NULL in its column.
CustomField<ResourceRefill> RefillPriceField() {
  using R = ResourceRefill;
  return {
      [](const R& r) -> json::Value { return r.Price ? json::Value(*r.Price) : json::Value(); },
      [](R& r, const json::Value& v, std::string_view record) -> Status {
        if (v.is_null()) {
          // Null clears the price here and does not just leave it alone, so decoding into a record
          // that already has a price removes it.
          r.Price.reset();
          return Status::Ok();
        }
        // Whole numbers pass as well: 12 is taken as 12.0.
        if (!v.is_number()) return json::MismatchError(v, record, "price", "float64");
        r.Price = v.get<double>();
        return Status::Ok();
      },
      [](const R& r) -> std::optional<std::string> {
        if (!r.Price) return std::nullopt;
        return json::Dump(json::Value(*r.Price));
      },
      [](R& r, const SQLite::Column& c) -> Status {
        // The check keeps no price apart from a price of 0, since reading a NULL cell as a double
        // gives 0.0.
        if (c.isNull()) {
          r.Price.reset();
        } else {
          r.Price = c.getDouble();
        }
        return Status::Ok();
      },
  };
}

// The rows of the record's table that `where` selects, with its parameters bound by `bind`.
template <class R, class BindParams>
Result<std::vector<R>> SelectRecords(SQLite::Database& c, const std::string& where, BindParams bind) {
  // `where` goes into the statement as it is, so it must be fixed text; values belong in `bind`,
  // which has to fill each mark in it.
  SQLite::Statement q(c, R::Table().SelectSql() + " " + where);
  bind(q);
  return R::Table().ReadAll(q);
}

// Inserts every stored field of `r`, times in the process's zone as the store writes them.
template <class R>
void InsertRecord(SQLite::Database& c, const R& r) {
  SQLite::Statement q(c, R::Table().InsertSql());
  // Statement and binding come from the same field table, so the parameters line up from 1 on
  // without being listed here.
  R::Table().Bind(q, r, 1, FormatDbTime);
  q.exec();
}

}  // namespace

const FieldTable<ResourceProfile>& ResourceProfile::Table() {
  using P = ResourceProfile;
  // DeviceFilters is kept as text that holds a JSON list; Labels() takes it apart. A null
  // stockSourceId is left out of the JSON form.
  static const FieldTable<P> t("ResourceProfile", "resource_profiles",
                               {
                                   {"id", "id", &P::ID},
                                   {"name", "name", &P::Name},
                                   {"icon", "icon", &P::Icon},
                                   {"unit", "unit", &P::Unit},
                                   {"deviceFilters", "device_filters", &P::DeviceFilters},
                                   {"stockSourceId", "stock_source_id", &P::StockSourceID, Omit::kNull},
                                   {"sortOrder", "sort_order", &P::SortOrder},
                                   {"isActive", "is_active", &P::IsActive},
                                   {"createdAt", "created_at", &P::CreatedAt},
                                   {"updatedAt", "updated_at", &P::UpdatedAt},
                               });
  return t;
}

json::Value ResourceProfile::ToJson() const { return Table().ToJson(*this); }

Result<ResourceProfile> ResourceProfile::FromJson(const json::Value& body) {
  ResourceProfile p;
  if (Status st = Table().Decode(body, p); !st) return st.error();
  return p;
}

std::vector<std::string> ResourceProfile::Labels() const {
  std::vector<std::string> labels;
  auto v = json::TryParse(DeviceFilters);
  // Text that is not JSON, the empty text included, and JSON that is not a list both mean no
  // labels, not an error.
  if (!v || !v->is_array()) return labels;
  for (const auto& item : *v) {
    // One element that is not a text voids the whole list: ["a", 3] gives no labels, not just "a".
    if (!item.is_string()) return {};
    labels.push_back(item.get<std::string>());
  }
  return labels;
}

const FieldTable<ResourceStockProfile>& ResourceStockProfile::Table() {
  using P = ResourceStockProfile;
  // The same fields as a resource profile without the device filters and the stock source.
  static const FieldTable<P> t("ResourceStockProfile", "resource_stock_profiles",
                               {
                                   {"id", "id", &P::ID},
                                   {"name", "name", &P::Name},
                                   {"icon", "icon", &P::Icon},
                                   {"unit", "unit", &P::Unit},
                                   {"sortOrder", "sort_order", &P::SortOrder},
                                   {"isActive", "is_active", &P::IsActive},
                                   {"createdAt", "created_at", &P::CreatedAt},
                                   {"updatedAt", "updated_at", &P::UpdatedAt},
                               });
  return t;
}

json::Value ResourceStockProfile::ToJson() const { return Table().ToJson(*this); }

Result<ResourceStockProfile> ResourceStockProfile::FromJson(const json::Value& body) {
  ResourceStockProfile p;
  if (Status st = Table().Decode(body, p); !st) return st.error();
  return p;
}

const FieldTable<ResourceRefill>& ResourceRefill::Table() {
  using R = ResourceRefill;
  // Used for decoding, listing and the JSON form; InsertRefill writes its own statement, so a new
  // column has to be added there as well.
  static const FieldTable<R> t("ResourceRefill", "resource_refills",
                               {
                                   {"id", "id", &R::ID},
                                   {"stockProfileId", "stock_profile_id", &R::StockProfileID},
                                   {"amount", "amount", &R::Amount},
                                   {"price", "price", RefillPriceField(), Omit::kNull},
                                   {"currency", "currency", &R::Currency},
                                   {"note", "note", &R::Note},
                                   {"refillDate", "refill_date", &R::RefillDate},
                                   {"createdAt", "created_at", &R::CreatedAt},
                               });
  return t;
}

json::Value ResourceRefill::ToJson() const { return Table().ToJson(*this); }

Result<ResourceRefill> ResourceRefill::FromJson(const json::Value& body) {
  ResourceRefill r;
  if (Status st = Table().Decode(body, r); !st) return st.error();
  return r;
}

json::Value ResourceStockCheckpoint::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["stockProfileId"] = StockProfileID;
  v["checkpointTime"] = FormatJsonTime(CheckpointTime);
  v["actualAmount"] = ActualAmount;
  // An empty note is left out of the JSON, though InsertStockCheckpoint stores it as an empty
  // text.
  if (!Note.empty()) v["note"] = Note;
  v["createdAt"] = FormatJsonTime(CreatedAt);
  return v;
}

json::Value AvailableDevice::ToJson() const {
  json::Value v = json::Value::object();
  v["analyticsLabel"] = AnalyticsLabel;
  v["deviceName"] = DeviceName;
  v["resourceRole"] = ResourceRole;
  v["status"] = Status;
  return v;
}

std::span<const std::string_view> ProfileColumns(ProfileTable table) {
  // The returned view refers to arrays that live as long as the process, so callers may keep it.
  if (table == ProfileTable::Resource) return kResourceProfileColumnList;
  return kStockProfileColumnList;
}

Result<std::vector<ResourceProfile>> ListActiveResourceProfiles(Database& db) {
  return db.Try([](SQLite::Database& c) {
    // Profiles with equal sort_order come in no fixed order, as nothing breaks the tie.
    return SelectRecords<ResourceProfile>(c, "WHERE is_active = ? ORDER BY sort_order ASC",
                                          [](SQLite::Statement& q) { q.bind(1, 1); });
  });
}

Result<std::vector<ResourceProfile>> ListActiveResourceProfilesOfStock(Database& db,
                                                                       const std::string& stockProfileId) {
  return db.Try([&](SQLite::Database& c) {
    // The marks are filled from left to right: the stock profile is 1, the active flag 2. No order
    // is asked for, unlike in the full listing.
    return SelectRecords<ResourceProfile>(c, "WHERE stock_source_id = ? AND is_active = ?", [&](SQLite::Statement& q) {
      q.bind(1, stockProfileId);
      q.bind(2, 1);
    });
  });
}

Result<std::vector<ResourceStockProfile>> ListActiveStockProfiles(Database& db) {
  return db.Try([](SQLite::Database& c) {
    return SelectRecords<ResourceStockProfile>(c, "WHERE is_active = ? ORDER BY sort_order ASC",
                                               [](SQLite::Statement& q) { q.bind(1, 1); });
  });
}

namespace {
// The row with this id, and with is_active true when `activeOnly`.
template <class P>
Result<P> FindProfile(SQLite::Database& c, const std::string& id, bool activeOnly) {
  // The second mark exists only with `activeOnly`, so its binding below depends on the same flag;
  // binding it without the mark would be an error.
  SQLite::Statement q(
      c, P::Table().SelectSql() + (activeOnly ? " WHERE id = ? AND is_active = ?" : " WHERE id = ?") + " LIMIT 1");
  q.bind(1, id);
  if (activeOnly) q.bind(2, 1);
  return P::Table().ReadOne(q);
}
}  // namespace

Result<ResourceProfile> FindActiveResourceProfile(SQLite::Database& c, const std::string& id) {
  return FindProfile<ResourceProfile>(c, id, true);
}

Result<ResourceStockProfile> FindActiveStockProfile(SQLite::Database& c, const std::string& id) {
  return FindProfile<ResourceStockProfile>(c, id, true);
}

Result<ResourceProfile> FindResourceProfile(SQLite::Database& c, const std::string& id) {
  return FindProfile<ResourceProfile>(c, id, false);
}

Result<ResourceStockProfile> FindStockProfile(SQLite::Database& c, const std::string& id) {
  return FindProfile<ResourceStockProfile>(c, id, false);
}

Result<int64_t> CountActiveProfiles(SQLite::Database& c, ProfileTable table) {
  SQLite::Statement q(c, "SELECT count(*) FROM " + std::string(ProfileTableName(table)) + " WHERE is_active = ?");
  q.bind(1, 1);
  // The count always comes back as one row, so there is no need to check for it.
  q.executeStep();
  return q.getColumn(0).getInt64();
}

Status InsertResourceProfile(SQLite::Database& c, const ResourceProfile& p) {
  // A failing statement leaves by exception, so reaching the next line means that the row was
  // written.
  InsertRecord(c, p);
  return Status::Ok();
}

Status InsertStockProfile(SQLite::Database& c, const ResourceStockProfile& p) {
  InsertRecord(c, p);
  return Status::Ok();
}

// Walks the columns twice, first to build the SET list and then to bind the values, so both passes
// must keep the same order. Given name = "A" and is_active = true, the text is `name` = ?,
// `is_active` = ?, updated_at = ? and the parameters are 1 "A", 2 the number 1, 3 `now` and 4 the
// id. An id without a row changes nothing and is no error.
Status UpdateProfileColumns(SQLite::Database& c, ProfileTable table, const std::string& id,
                            const std::vector<std::pair<std::string, json::Value>>& columns, Time now) {
  const auto known = ProfileColumns(table);
  std::string sets;
  bool setsUpdatedAt = false;
  for (const auto& [column, _] : columns) {
    // Names reach the statement only from the fixed list.
    if (std::find(known.begin(), known.end(), column) == known.end()) return Error("no such column: " + column);
    // Remembered so that a time given by the caller is kept and the column is not set twice.
    if (column == "updated_at") setsUpdatedAt = true;
    sets += (sets.empty() ? "`" : ", `") + column + "` = ?";
  }
  // With no columns given this is the whole SET list, so the call still renews updated_at.
  if (!setsUpdatedAt) sets += std::string(sets.empty() ? "" : ", ") + "updated_at = ?";
  SQLite::Statement q(c, "UPDATE " + std::string(ProfileTableName(table)) + " SET " + sets + " WHERE id = ?");
  int n = 1;
  for (const auto& [column, value] : columns) {
    if (value.is_null()) {
      // Binding an index without a value sets NULL.
      q.bind(n++);
    } else if (value.is_boolean()) {
      // Stored as 1 or 0, the form that the is_active = ? conditions compare with.
      q.bind(n++, value.get<bool>() ? 1 : 0);
    } else if (value.is_number()) {
      // Whole numbers are bound as integers, and the double is used only when Int64Of gives no
      // value.
      if (auto whole = json::Int64Of(value)) {
        q.bind(n++, *whole);
      } else {
        q.bind(n++, value.get<double>());
      }
    } else if (value.is_string() && (column == "created_at" || column == "updated_at")) {
      // Parsed and bound through BindTime, so a time from a request is stored in the same form as
      // `now`. Text that is no time returns here, before the statement has run, so the row stays
      // untouched.
      auto t = ParseJsonTime(value.get<std::string>());
      if (!t) return t.error();
      BindTime(q, n++, *t);
    } else if (value.is_string()) {
      q.bind(n++, value.get<std::string>());
    } else {
      // Lists and objects are stored as their JSON text: device_filters given as the list
      // ["a","b"] becomes the text that Labels() can parse again.
      q.bind(n++, json::Dump(value));
    }
  }
  // Has to come after the loop, because its mark stands behind those of the given columns; the id
  // then takes the last number.
  if (!setsUpdatedAt) BindTime(q, n++, now);
  q.bind(n, id);
  q.exec();
  return Status::Ok();
}

Result<std::vector<ResourceRefill>> ListRefills(Database& db, const std::string& stockProfileId) {
  return db.Try([&](SQLite::Database& c) {
    // The id breaks ties of equal times: it grows with every row written.
    return SelectRecords<ResourceRefill>(
        c, "WHERE stock_profile_id = ? ORDER BY refill_date DESC, created_at DESC, id DESC",
        [&](SQLite::Statement& q) { q.bind(1, stockProfileId); });
  });
}

// Takes the refill by value, fills in the new id and returns it. The id column is not in the
// statement, so an ID already set in the record is ignored and replaced.
Result<ResourceRefill> InsertRefill(SQLite::Database& c, ResourceRefill refill) {
  SQLite::Statement q(c,
                      "INSERT INTO resource_refills (stock_profile_id, amount, price, currency, note, refill_date, "
                      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, refill.StockProfileID);
  q.bind(2, refill.Amount);
  if (refill.Price) {
    q.bind(3, *refill.Price);
  } else {
    // Sets NULL, which RefillPriceField reads back as no price.
    q.bind(3);
  }
  q.bind(4, refill.Currency);
  q.bind(5, refill.Note);
  // Bound as the record holds it, while the creation time goes through BindTime.
  q.bind(6, refill.RefillDate);
  BindTime(q, 7, refill.CreatedAt);
  q.exec();
  // The connection remembers only its latest insert, so this must be read before anything else is
  // inserted on it.
  refill.ID = c.getLastInsertRowid();
  return refill;
}

Result<std::vector<ResourceStockCheckpoint>> ListStockCheckpoints(Database& db, const std::string& stockProfileId) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, std::string(kCheckpointSelect) +
                               " WHERE stock_profile_id = ? ORDER BY checkpoint_time DESC, created_at DESC");
    q.bind(1, stockProfileId);
    std::vector<ResourceStockCheckpoint> out;
    while (q.executeStep()) out.push_back(ReadCheckpointRow(q));
    return out;
  });
}

Status InsertStockCheckpoint(SQLite::Database& c, const ResourceStockCheckpoint& cp) {
  SQLite::Statement q(c,
                      "INSERT INTO resource_stock_checkpoints (id, stock_profile_id, checkpoint_time, actual_amount, "
                      "note, created_at) VALUES (?, ?, ?, ?, ?, ?)");
  // The caller supplies the id, unlike for refills, where the database assigns it.
  q.bind(1, cp.ID);
  q.bind(2, cp.StockProfileID);
  BindTime(q, 3, cp.CheckpointTime);
  q.bind(4, cp.ActualAmount);
  q.bind(5, cp.Note);
  BindTime(q, 6, cp.CreatedAt);
  q.exec();
  return Status::Ok();
}

namespace {
// `sql` must have exactly one mark, for the id. Deleting an id that has no row affects nothing and
// is still a success.
Status DeleteResourceRowById(Database& db, const char* sql, const std::string& id) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, sql);
    q.bind(1, id);
    q.exec();
  });
}
}  // namespace

Status DeleteResourceProfile(Database& db, const std::string& id) {
  return DeleteResourceRowById(db, "DELETE FROM resource_profiles WHERE id = ?", id);
}

Status DeleteStockProfile(Database& db, const std::string& id) {
  return DeleteResourceRowById(db, "DELETE FROM resource_stock_profiles WHERE id = ?", id);
}

Status DeleteStockCheckpoint(Database& db, const std::string& id) {
  return DeleteResourceRowById(db, "DELETE FROM resource_stock_checkpoints WHERE id = ?", id);
}

Status DeleteRefill(Database& db, std::string_view id) {
  int64_t n = 0;
  // Refill ids are numbers, so the text is converted first and must be a number to its last
  // character: "12" passes, while "12x" stops early and " 12", "+12" or a value beyond 64 bits
  // fail. Such a text is answered like an unknown id, with success and without running a
  // statement.
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || end != id.data() + id.size() || id.empty()) return Status::Ok();  // no row has it
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "DELETE FROM resource_refills WHERE id = ?");
    q.bind(1, n);
    q.exec();
  });
}

Result<std::vector<AvailableDevice>> ListAvailableDevices(Database& db) {
  return db.Try([](SQLite::Database& c) {
    // Joins the labels of live actuators with labels found only in old readings. If a live
    // actuator is labelled "Pump A" and the readings hold "Pump A" and "Pump B", the result is
    // "Pump A" as active and "Pump B" as historical. The IS NOT NULL in the inner list is needed:
    // a single NULL there would keep NOT IN from ever being true, and every historical label would
    // vanish. Sorting by status puts active before historical.
    SQLite::Statement q(
        c,
        "SELECT analytics_label, device_name, resource_role, status FROM ("
        "SELECT analytics_label, name AS device_name, resource_role, 'active' AS status "
        "FROM devices WHERE type = 'ACTUATOR' AND analytics_label IS NOT NULL AND analytics_label != '' "
        "AND deleted_at IS NULL "
        "UNION "
        "SELECT DISTINCT analytics_label, device_name, resource_role, 'historical' AS status "
        "FROM sensor_readings_compact WHERE device_type IN ('ACTUATOR', 'actuator') "
        "AND analytics_label IS NOT NULL AND analytics_label != '' "
        "AND analytics_label NOT IN (SELECT analytics_label FROM devices WHERE type = 'ACTUATOR' "
        "AND deleted_at IS NULL AND analytics_label IS NOT NULL)"
        ") ORDER BY status ASC, analytics_label ASC");
    std::vector<AvailableDevice> out;
    while (q.executeStep()) {
      // Filled by position, so the order of the selected columns must match that of the fields in
      // AvailableDevice.
      out.push_back(
          {ReadText(q.getColumn(0)), ReadText(q.getColumn(1)), ReadText(q.getColumn(2)), ReadText(q.getColumn(3))});
    }
    return out;
  });
}

}  // namespace vm::db
