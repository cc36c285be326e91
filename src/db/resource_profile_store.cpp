#include "db/resource_profile_store.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "db/database.h"
#include "db/record_helpers.h"
#include "db/record_json.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

constexpr std::array<std::string_view, 10> kResourceProfileColumnList = {
    "id",         "name",      "icon",       "unit",      "device_filters", "stock_source_id",
    "sort_order", "is_active", "created_at", "updated_at"};
constexpr std::array<std::string_view, 8> kStockProfileColumnList = {
    "id", "name", "icon", "unit", "sort_order", "is_active", "created_at", "updated_at"};

constexpr const char* kResourceProfileSelect =
    "SELECT id, name, icon, unit, device_filters, stock_source_id, sort_order, is_active, created_at, updated_at "
    "FROM resource_profiles";
constexpr const char* kStockProfileSelect =
    "SELECT id, name, icon, unit, sort_order, is_active, created_at, updated_at FROM resource_stock_profiles";
constexpr const char* kRefillSelect =
    "SELECT id, stock_profile_id, amount, price, currency, note, refill_date, created_at FROM resource_refills";
constexpr const char* kCheckpointSelect =
    "SELECT id, stock_profile_id, checkpoint_time, actual_amount, note, created_at FROM resource_stock_checkpoints";

std::string_view ProfileTableName(ProfileTable table) {
  return table == ProfileTable::Resource ? "resource_profiles" : "resource_stock_profiles";
}

ResourceProfile ReadResourceProfileRow(const SQLite::Statement& q) {
  ResourceProfile p;
  p.ID = ReadText(q.getColumn(0));
  p.Name = ReadText(q.getColumn(1));
  p.Icon = ReadText(q.getColumn(2));
  p.Unit = ReadText(q.getColumn(3));
  p.DeviceFilters = ReadText(q.getColumn(4));
  if (!q.getColumn(5).isNull()) p.StockSourceID = q.getColumn(5).getString();
  p.SortOrder = q.getColumn(6).getInt64();
  p.IsActive = ReadBool(q.getColumn(7));
  p.CreatedAt = ReadTime(q.getColumn(8));
  p.UpdatedAt = ReadTime(q.getColumn(9));
  return p;
}

ResourceStockProfile ReadStockProfileRow(const SQLite::Statement& q) {
  ResourceStockProfile p;
  p.ID = ReadText(q.getColumn(0));
  p.Name = ReadText(q.getColumn(1));
  p.Icon = ReadText(q.getColumn(2));
  p.Unit = ReadText(q.getColumn(3));
  p.SortOrder = q.getColumn(4).getInt64();
  p.IsActive = ReadBool(q.getColumn(5));
  p.CreatedAt = ReadTime(q.getColumn(6));
  p.UpdatedAt = ReadTime(q.getColumn(7));
  return p;
}

ResourceRefill ReadRefillRow(const SQLite::Statement& q) {
  ResourceRefill r;
  r.ID = q.getColumn(0).getInt64();
  r.StockProfileID = ReadText(q.getColumn(1));
  r.Amount = q.getColumn(2).getDouble();
  if (!q.getColumn(3).isNull()) r.Price = q.getColumn(3).getDouble();
  r.Currency = ReadText(q.getColumn(4));
  r.Note = ReadText(q.getColumn(5));
  r.RefillDate = ReadText(q.getColumn(6));
  r.CreatedAt = ReadTime(q.getColumn(7));
  return r;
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

void BindOptionalProfileText(SQLite::Statement& q, int i, const std::optional<std::string>& v) {
  if (v) {
    q.bind(i, *v);
  } else {
    q.bind(i);
  }
}

// A profile body's optional stock link: absent leaves it, null clears it, text sets it.
Status ReadStockLink(const json::Value& body, std::optional<std::string>& out) {
  const json::Value* v = json::FindMember(body, "stockSourceId");
  if (v == nullptr || v->is_null()) {
    if (v != nullptr) out.reset();
    return Status::Ok();
  }
  if (!v->is_string()) return json::MismatchError(*v, "ResourceProfile", "stockSourceId", "string");
  out = v->get<std::string>();
  return Status::Ok();
}

// The members both profile records have, written and read alike.
template <class P>
void ProfileCommonJson(const P& p, json::Value& v) {
  v["sortOrder"] = p.SortOrder;
  v["isActive"] = p.IsActive;
  v["createdAt"] = FormatJsonTime(p.CreatedAt);
  v["updatedAt"] = FormatJsonTime(p.UpdatedAt);
}

template <class P>
RecordReader& ReadProfileCommon(RecordReader& r, P& p) {
  return r.String("id", p.ID)
      .String("name", p.Name)
      .String("icon", p.Icon)
      .String("unit", p.Unit)
      .Int("sortOrder", p.SortOrder)
      .Bool("isActive", p.IsActive)
      .Timestamp("createdAt", p.CreatedAt)
      .Timestamp("updatedAt", p.UpdatedAt);
}

}  // namespace

json::Value ResourceProfile::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["name"] = Name;
  v["icon"] = Icon;
  v["unit"] = Unit;
  v["deviceFilters"] = DeviceFilters;
  if (StockSourceID) v["stockSourceId"] = *StockSourceID;
  ProfileCommonJson(*this, v);
  return v;
}

Result<ResourceProfile> ResourceProfile::FromJson(const json::Value& body) {
  if (Status st = json::ObjectBody(body, "ResourceProfile"); !st) return st.error();
  ResourceProfile p;
  RecordReader r(body, "ResourceProfile");
  ReadProfileCommon(r, p).String("deviceFilters", p.DeviceFilters);
  if (!r.status()) return r.status().error();
  if (Status st = ReadStockLink(body, p.StockSourceID); !st) return st.error();
  return p;
}

std::vector<std::string> ResourceProfile::Labels() const {
  std::vector<std::string> labels;
  auto v = json::TryParse(DeviceFilters);
  if (!v || !v->is_array()) return labels;
  for (const auto& item : *v) {
    if (!item.is_string()) return {};
    labels.push_back(item.get<std::string>());
  }
  return labels;
}

json::Value ResourceStockProfile::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["name"] = Name;
  v["icon"] = Icon;
  v["unit"] = Unit;
  ProfileCommonJson(*this, v);
  return v;
}

Result<ResourceStockProfile> ResourceStockProfile::FromJson(const json::Value& body) {
  if (Status st = json::ObjectBody(body, "ResourceStockProfile"); !st) return st.error();
  ResourceStockProfile p;
  RecordReader r(body, "ResourceStockProfile");
  ReadProfileCommon(r, p);
  if (!r.status()) return r.status().error();
  return p;
}

json::Value ResourceRefill::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["stockProfileId"] = StockProfileID;
  v["amount"] = Amount;
  if (Price) v["price"] = *Price;
  v["currency"] = Currency;
  v["note"] = Note;
  v["refillDate"] = RefillDate;
  v["createdAt"] = FormatJsonTime(CreatedAt);
  return v;
}

Result<ResourceRefill> ResourceRefill::FromJson(const json::Value& body) {
  if (Status st = json::ObjectBody(body, "ResourceRefill"); !st) return st.error();
  ResourceRefill r;
  RecordReader reader(body, "ResourceRefill");
  reader.Int("id", r.ID)
      .String("stockProfileId", r.StockProfileID)
      .Number("amount", r.Amount)
      .String("currency", r.Currency)
      .String("note", r.Note)
      .String("refillDate", r.RefillDate)
      .Timestamp("createdAt", r.CreatedAt);
  if (!reader.status()) return reader.status().error();
  if (const json::Value* price = json::FindMember(body, "price"); price != nullptr && !price->is_null()) {
    if (!price->is_number()) return json::MismatchError(*price, "ResourceRefill", "price", "float64");
    r.Price = price->get<double>();
  }
  return r;
}

json::Value ResourceStockCheckpoint::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["stockProfileId"] = StockProfileID;
  v["checkpointTime"] = FormatJsonTime(CheckpointTime);
  v["actualAmount"] = ActualAmount;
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
  if (table == ProfileTable::Resource) return kResourceProfileColumnList;
  return kStockProfileColumnList;
}

Result<std::vector<ResourceProfile>> ListActiveResourceProfiles(Database& db) {
  return db.Try([](SQLite::Database& c) {
    SQLite::Statement q(c, std::string(kResourceProfileSelect) + " WHERE is_active = ? ORDER BY sort_order ASC");
    q.bind(1, 1);
    std::vector<ResourceProfile> out;
    while (q.executeStep()) out.push_back(ReadResourceProfileRow(q));
    return out;
  });
}

Result<std::vector<ResourceProfile>> ListActiveResourceProfilesOfStock(Database& db,
                                                                       const std::string& stockProfileId) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, std::string(kResourceProfileSelect) + " WHERE stock_source_id = ? AND is_active = ?");
    q.bind(1, stockProfileId);
    q.bind(2, 1);
    std::vector<ResourceProfile> out;
    while (q.executeStep()) out.push_back(ReadResourceProfileRow(q));
    return out;
  });
}

Result<std::vector<ResourceStockProfile>> ListActiveStockProfiles(Database& db) {
  return db.Try([](SQLite::Database& c) {
    SQLite::Statement q(c, std::string(kStockProfileSelect) + " WHERE is_active = ? ORDER BY sort_order ASC");
    q.bind(1, 1);
    std::vector<ResourceStockProfile> out;
    while (q.executeStep()) out.push_back(ReadStockProfileRow(q));
    return out;
  });
}

Result<ResourceProfile> FindActiveResourceProfile(SQLite::Database& c, const std::string& id) {
  SQLite::Statement q(c, std::string(kResourceProfileSelect) + " WHERE id = ? AND is_active = ? LIMIT 1");
  q.bind(1, id);
  q.bind(2, 1);
  if (!q.executeStep()) return Error(std::string(kRecordNotFound));
  return ReadResourceProfileRow(q);
}

Result<ResourceStockProfile> FindActiveStockProfile(SQLite::Database& c, const std::string& id) {
  SQLite::Statement q(c, std::string(kStockProfileSelect) + " WHERE id = ? AND is_active = ? LIMIT 1");
  q.bind(1, id);
  q.bind(2, 1);
  if (!q.executeStep()) return Error(std::string(kRecordNotFound));
  return ReadStockProfileRow(q);
}

Result<ResourceProfile> FindResourceProfile(SQLite::Database& c, const std::string& id) {
  SQLite::Statement q(c, std::string(kResourceProfileSelect) + " WHERE id = ? LIMIT 1");
  q.bind(1, id);
  if (!q.executeStep()) return Error(std::string(kRecordNotFound));
  return ReadResourceProfileRow(q);
}

Result<ResourceStockProfile> FindStockProfile(SQLite::Database& c, const std::string& id) {
  SQLite::Statement q(c, std::string(kStockProfileSelect) + " WHERE id = ? LIMIT 1");
  q.bind(1, id);
  if (!q.executeStep()) return Error(std::string(kRecordNotFound));
  return ReadStockProfileRow(q);
}

Result<int64_t> CountActiveProfiles(SQLite::Database& c, ProfileTable table) {
  SQLite::Statement q(c, "SELECT count(*) FROM " + std::string(ProfileTableName(table)) + " WHERE is_active = ?");
  q.bind(1, 1);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

Status InsertResourceProfile(SQLite::Database& c, const ResourceProfile& p) {
  SQLite::Statement q(c,
                      "INSERT INTO resource_profiles (id, name, icon, unit, device_filters, stock_source_id, "
                      "sort_order, is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, p.ID);
  q.bind(2, p.Name);
  q.bind(3, p.Icon);
  q.bind(4, p.Unit);
  q.bind(5, p.DeviceFilters);
  BindOptionalProfileText(q, 6, p.StockSourceID);
  q.bind(7, p.SortOrder);
  q.bind(8, p.IsActive ? 1 : 0);
  BindTime(q, 9, p.CreatedAt);
  BindTime(q, 10, p.UpdatedAt);
  q.exec();
  return Status::Ok();
}

Status InsertStockProfile(SQLite::Database& c, const ResourceStockProfile& p) {
  SQLite::Statement q(c,
                      "INSERT INTO resource_stock_profiles (id, name, icon, unit, sort_order, is_active, created_at, "
                      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, p.ID);
  q.bind(2, p.Name);
  q.bind(3, p.Icon);
  q.bind(4, p.Unit);
  q.bind(5, p.SortOrder);
  q.bind(6, p.IsActive ? 1 : 0);
  BindTime(q, 7, p.CreatedAt);
  BindTime(q, 8, p.UpdatedAt);
  q.exec();
  return Status::Ok();
}

Status UpdateProfileColumns(SQLite::Database& c, ProfileTable table, const std::string& id,
                            const std::vector<std::pair<std::string, json::Value>>& columns, Time now) {
  const auto known = ProfileColumns(table);
  std::string sets;
  bool setsUpdatedAt = false;
  for (const auto& [column, _] : columns) {
    // Names reach the statement only from the fixed list.
    if (std::find(known.begin(), known.end(), column) == known.end()) return Error("no such column: " + column);
    if (column == "updated_at") setsUpdatedAt = true;
    sets += (sets.empty() ? "`" : ", `") + column + "` = ?";
  }
  if (!setsUpdatedAt) sets += std::string(sets.empty() ? "" : ", ") + "updated_at = ?";
  SQLite::Statement q(c, "UPDATE " + std::string(ProfileTableName(table)) + " SET " + sets + " WHERE id = ?");
  int n = 1;
  for (const auto& [column, value] : columns) {
    if (value.is_null()) {
      q.bind(n++);
    } else if (value.is_boolean()) {
      q.bind(n++, value.get<bool>() ? 1 : 0);
    } else if (value.is_number()) {
      if (auto whole = json::Int64Of(value)) {
        q.bind(n++, *whole);
      } else {
        q.bind(n++, value.get<double>());
      }
    } else if (value.is_string() && (column == "created_at" || column == "updated_at")) {
      auto t = ParseJsonTime(value.get<std::string>());
      if (!t) return t.error();
      BindTime(q, n++, *t);
    } else if (value.is_string()) {
      q.bind(n++, value.get<std::string>());
    } else {
      q.bind(n++, json::Dump(value));
    }
  }
  if (!setsUpdatedAt) BindTime(q, n++, now);
  q.bind(n, id);
  q.exec();
  return Status::Ok();
}

Result<std::vector<ResourceRefill>> ListRefills(Database& db, const std::string& stockProfileId) {
  return db.Try([&](SQLite::Database& c) {
    // The id breaks ties of equal times: it grows with every row written.
    SQLite::Statement q(c, std::string(kRefillSelect) +
                               " WHERE stock_profile_id = ? ORDER BY refill_date DESC, created_at DESC, id DESC");
    q.bind(1, stockProfileId);
    std::vector<ResourceRefill> out;
    while (q.executeStep()) out.push_back(ReadRefillRow(q));
    return out;
  });
}

Result<ResourceRefill> InsertRefill(SQLite::Database& c, ResourceRefill refill) {
  SQLite::Statement q(c,
                      "INSERT INTO resource_refills (stock_profile_id, amount, price, currency, note, refill_date, "
                      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, refill.StockProfileID);
  q.bind(2, refill.Amount);
  if (refill.Price) {
    q.bind(3, *refill.Price);
  } else {
    q.bind(3);
  }
  q.bind(4, refill.Currency);
  q.bind(5, refill.Note);
  q.bind(6, refill.RefillDate);
  BindTime(q, 7, refill.CreatedAt);
  q.exec();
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
      out.push_back(
          {ReadText(q.getColumn(0)), ReadText(q.getColumn(1)), ReadText(q.getColumn(2)), ReadText(q.getColumn(3))});
    }
    return out;
  });
}

}  // namespace vm::db
