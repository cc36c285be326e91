/*
 * Moves devices between their table rows, the Device record and JSON. Whole rows are selected,
 * read and bound by position, so kColumnList and the column entries of Device::Table must keep the
 * same order. A partial update starts from request keys: DeviceFieldColumns resolves and converts
 * them, SetClause turns the names into SQL, and RunSet binds the values in that same order. Stored
 * JSON that cannot be used reads as empty or absent, while the same fault in a request is an
 * error. Most lookups leave out rows with deleted_at set; those that include them test no such
 * column or ask for it outright.
 */
#include "db/device_store.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "core/json_write.h"
#include "core/log.h"
#include "db/column_keys.h"
#include "db/database.h"
#include "db/field_table.h"
#include "db/prepared.h"
#include "db/record_helpers.h"
#include "db/record_json.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

// --- the fixed column list ---

enum class DeviceKind { Text, Bool, Int, Time, Json };

// `field` is a second spelling under which ResolveDeviceColumn accepts a request key, and `kind`
// picks the conversion in ColumnValue. A new column needs an entry here and one at the same place
// in Device::Table.
struct Column {
  const char* name;   // column
  const char* field;  // record field
  DeviceKind kind;
};

// In table order; every column name that reaches SQL comes from here.
constexpr Column kColumnList[] = {
    {"id", "ID", DeviceKind::Text},
    {"name", "Name", DeviceKind::Text},
    {"model", "Model", DeviceKind::Text},
    {"analytics_label", "AnalyticsLabel", DeviceKind::Text},
    {"type", "Type", DeviceKind::Text},
    {"is_enabled", "IsEnabled", DeviceKind::Bool},
    {"status", "Status", DeviceKind::Text},
    {"sub_status", "SubStatus", DeviceKind::Text},
    {"last_connection_check", "LastConnectionCheck", DeviceKind::Time},
    {"tags", "Tags", DeviceKind::Json},
    {"group", "Group", DeviceKind::Text},
    {"hardware", "Hardware", DeviceKind::Json},
    {"config", "Config", DeviceKind::Json},
    {"metadata", "Metadata", DeviceKind::Json},
    {"dashboard_pinned", "DashboardPinned", DeviceKind::Bool},
    {"dashboard_order", "DashboardOrder", DeviceKind::Int},
    {"controller_order", "ControllerOrder", DeviceKind::Int},
    {"base_unit", "BaseUnit", DeviceKind::Text},
    {"display_unit", "DisplayUnit", DeviceKind::Text},
    {"display_units", "DisplayUnits", DeviceKind::Json},
    {"calibrations", "Calibrations", DeviceKind::Json},
    {"last_reading", "LastReading", DeviceKind::Json},
    {"resource_role", "ResourceRole", DeviceKind::Text},
    {"parent_device_id", "ParentDeviceID", DeviceKind::Text},
    {"created_at", "CreatedAt", DeviceKind::Time},
    {"updated_at", "UpdatedAt", DeviceKind::Time},
    {"deleted_at", "DeletedAt", DeviceKind::Time},
};

// Compares exactly, case included. The pointer leads into the constant list, so it stays valid;
// null means the name must not reach SQL.
const Column* ColumnByName(std::string_view name) {
  for (const auto& c : kColumnList)
    if (name == c.name) return &c;
  return nullptr;
}

// Needed because the list holds `group`, an SQL keyword that would not parse as a bare column
// name.
std::string BacktickQuoted(const char* name) { return std::string("`") + name + "`"; }

// Every column in table order, each prefixed with `alias` and a dot when one is given.
std::string SelectList(std::string_view alias = {}) {
  // With alias "d" the text starts "d.`id`, d.`name`"; the alias is needed once a join brings in a
  // second table with the same column names.
  std::string s;
  for (const auto& c : kColumnList)
    s += (s.empty() ? "" : ", ") + (alias.empty() ? std::string() : std::string(alias) + ".") + BacktickQuoted(c.name);
  return s;
}

const std::string& Columns() {
  // Built on the first call and kept for the life of the process, so callers may hold the
  // reference.
  static const std::string s = SelectList();
  return s;
}

// A JSON column: NULL or text that is not JSON reads as null.
json::Value ReadDeviceJson(const SQLite::Column& c) {
  if (c.isNull()) return nullptr;
  auto v = json::TryParse(c.getString());
  return v ? std::move(*v) : json::Value();
}

// A stored wiring or configuration that does not decode is read as empty: one bad cell must not
// hide the device from every listing. The next write of that column replaces it.
template <typename R>
R ReadTyped(const SQLite::Column& c, const char* column, const std::string& id) {
  // NULL and text that is not JSON both arrive as null and give an empty record without a log
  // entry. The warning below is for text that parses but does not fit the record, such as an array
  // where an object belongs.
  json::Value v = ReadDeviceJson(c);
  if (v.is_null()) return R{};
  auto r = R::FromJson(v);
  if (!r) {
    log::Warn("Stored device column does not decode", {{"id", id}, {"column", column}, {"error", r.error()}});
    return R{};
  }
  return std::move(*r);
}

// `first` is the result position of `id`. The statement must deliver the complete column list from
// there on, in list order, since fields are matched to cells by position and not by name.
Device ReadDeviceRow(const SQLite::Statement& q, int first = 0) {
  Device d;
  (void)Device::Table().Read(q, d, first);  // every field reads; a bad JSON cell reads as empty
  return d;
}

// `where` and `order` become part of the SQL text, so they must be built from fixed text and
// placeholders; values from outside belong in `params`, which are all bound as text.
Result<std::vector<Device>> ListWhere(Database& db, const std::string& where, const std::string& order,
                                      const std::vector<std::string>& params) {
  return db.Try([&](SQLite::Database& c) {
    // No order: a list looked up by ids needs none, and sorting would copy every row once more.
    SQLite::Statement q(
        c, "SELECT " + Columns() + " FROM devices WHERE " + where + (order.empty() ? "" : " ORDER BY " + order));
    // SQLite counts parameters from 1, so params[0] goes to parameter 1.
    for (size_t i = 0; i < params.size(); ++i) q.bind(static_cast<int>(i + 1), params[i]);
    std::vector<Device> out;
    while (q.executeStep()) out.push_back(ReadDeviceRow(q));
    return out;
  });
}

// `where` must hold one placeholder, which takes `id`. A missing row is returned as the error
// "record not found", so callers get it the same way as a failed read.
Result<Device> FindWhere(Database& db, const std::string& where, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<Device> {
    Prepared qKept(c, "SELECT " + Columns() + " FROM devices WHERE " + where + " LIMIT 1");
    SQLite::Statement& q = *qKept;
    q.bind(1, id);
    if (!q.executeStep()) return Error("record not found");
    return ReadDeviceRow(q);
  });
}

// The columns the store keeps itself: the row's identity and its times.
bool IsStoreKept(const Column& c) {
  // SetClause accepts these names as well; a caller that has to refuse them in a request asks
  // CheckDeviceFieldWritable first.
  const std::string_view name = c.name;
  return name == "id" || name == "created_at" || name == "updated_at" || name == "deleted_at";
}

// "`a` = ?, `b` = ?" for the columns, with updated_at added unless it is one of them; every name
// from the fixed list, else the failure names it.
Result<std::string> SetClause(const std::vector<std::pair<std::string, SqlValue>>& columns) {
  // For the columns name and status the result is "`name` = ?, `status` = ?, `updated_at` = ?".
  // Just the names are used here; RunSet binds the values later and must be given the same list in
  // the same order.
  std::string sets;
  bool hasUpdatedAt = false;
  for (const auto& [name, value] : columns) {
    const Column* col = ColumnByName(name);
    if (col == nullptr) return Error("unknown field: " + name);
    // When a column is assigned twice, SQLite takes the rightmost assignment, so an updated_at
    // added at the end would override the value the caller passed.
    if (name == "updated_at") hasUpdatedAt = true;
    sets += (sets.empty() ? "" : ", ") + BacktickQuoted(col->name) + " = ?";
  }
  if (!hasUpdatedAt) sets += ", `updated_at` = ?";
  return sets;
}

// Runs "UPDATE devices SET <sets> WHERE id = ? AND deleted_at IS NULL" with the values of `columns`
// and, when `sets` has one more mark than they have values, `now` as updated_at.
void RunSet(SQLite::Database& c, const std::string& id, const std::string& sets,
            const std::vector<std::pair<std::string, SqlValue>>& columns, Time now) {
  SQLite::Statement q(c, "UPDATE devices SET " + sets + " WHERE id = ? AND deleted_at IS NULL");
  int index = 1;
  for (const auto& [name, value] : columns) BindSqlValue(q, index++, value);
  // The statement's parameter count tells whether the clause has an extra updated_at. With two
  // values `index` is now 3: a count of 4 means the time goes to 3 and the id to 4, while a count
  // of 3 means the id itself goes to 3.
  if (q.getBindParameterCount() == index + 1) BindTime(q, index++, now);
  q.bind(index, id);
  // An unknown or deleted id matches no row and raises nothing, so callers see success.
  q.exec();
}

// The value of a request key converted for its column, or the reason it does not fit.
Result<SqlValue> ColumnValue(const Column& col, std::string_view key, const json::Value& v) {
  // Quotes the key as the request spelled it, not the column it resolved to, so the sender can
  // find it.
  auto bad = [&](std::string_view type) {
    return Error("invalid value for field " + std::string(key) + ": " +
                 MismatchError(v, "Device", key, type).Message());
  };
  // Null is settled before the kind is looked at, so every other column gets SQL NULL whatever its
  // kind.
  if (v.is_null()) {
    // The typed JSON columns are never NULL; an empty record stands for "nothing".
    if (std::string_view(col.name) == "hardware") return SqlValue(json::Dump(DeviceHardware{}.ToJson()));
    if (std::string_view(col.name) == "config") return SqlValue(json::Dump(DeviceConfig{}.ToJson()));
    return SqlValue(nullptr);
  }
  switch (col.kind) {
    case DeviceKind::Text:
      if (!v.is_string()) return bad("string");
      return SqlValue(v.get<std::string>());
    case DeviceKind::Bool:
      if (!v.is_boolean()) return bad("bool");
      // Stored as 0 or 1, the form that the test "is_enabled = 1" in ListEnabledLabelledDevices
      // relies on.
      return SqlValue(static_cast<int64_t>(v.get<bool>()));
    case DeviceKind::Int: {
      auto n = json::Int64Of(v);
      if (!n) return bad("int64");
      return SqlValue(*n);
    }
    case DeviceKind::Time: {
      if (!v.is_string()) return bad("time");
      auto t = ParseJsonTime(v.get<std::string>());
      if (!t) return Error("invalid value for field " + std::string(key) + ": " + t.error().Message());
      // Rewritten in the database's time format, the one DeviceRowColumns uses as well, so a
      // column does not mix the sender's spelling with the store's.
      return SqlValue(FormatDbTime(*t));
    }
    case DeviceKind::Json: {
      const std::string_view name = col.name;
      // Decoding and writing out again checks the value and keeps just the members the record
      // knows. It replaces the whole cell instead of merging: {"pin": 4} stores wiring with pin 4
      // and no port, whatever port was there before. The configuration and the last reading below
      // work the same way.
      if (name == "hardware") {
        auto h = DeviceHardware::FromJson(v);
        if (!h) return Error("invalid value for field " + std::string(key) + ": " + h.error().Message());
        return SqlValue(json::Dump(h->ToJson()));
      }
      if (name == "config") {
        auto c = DeviceConfig::FromJson(v);
        if (!c) return Error("invalid value for field " + std::string(key) + ": " + c.error().Message());
        return SqlValue(json::Dump(c->ToJson()));
      }
      if (name == "last_reading") {
        auto r = DeviceLastReading::FromJson(v);
        if (!r) return Error("invalid value for field " + std::string(key) + ": " + r.error().Message());
        return SqlValue(json::Dump(r->ToJson()));
      }
      // Tags have no record type of their own, so their shape is checked here and the value is
      // then stored as sent.
      if (name == "tags") {
        if (!v.is_array()) return bad("[]string");
        for (const auto& t : v)
          if (!t.is_string()) return bad("[]string");
      }
      if ((name == "display_units" || name == "calibrations") && !v.is_object()) return bad("map");
      // The object check must come first, so that items() walks the members of a map here.
      if (name == "display_units")
        for (const auto& [k, t] : v.items())
          if (!t.is_string()) return bad("map[string]string");
      // Metadata reaches this line without a shape check, so it may be any JSON value; for
      // calibrations just the outer object has been checked.
      return SqlValue(json::Dump(v));
    }
  }
  // Each listed kind returns inside the switch; this gives the function a result for a value
  // outside the enum.
  return bad("value");
}

// The text of DeviceHardware::ToJson, written straight out.
void WriteHardware(std::string& out, const DeviceHardware& h) {
  // Repeats the keys and omission rules of HardwareTable by hand, sparing the JSON tree in
  // between. A member added or changed there has to be changed here too, or lists and single
  // records would differ.
  json::ObjectWriter w(out);
  if (!h.BoardType.empty()) w.Str("boardType", h.BoardType);
  if (!h.Port.empty()) w.Str("port", h.Port);
  if (h.Pin != 0) w.Int("pin", h.Pin);
  if (!h.Pins.empty()) {
    // Key writes the member's name and hands back the text to append its value to, so the array is
    // written in place and must be closed before `w` writes the next member.
    std::string& list = w.Key("pins");
    list += '[';
    for (size_t i = 0; i < h.Pins.size(); ++i) {
      // The array's commas are set by hand: two pins give [{...},{...}], with no comma before the
      // first.
      if (i > 0) list += ',';
      json::ObjectWriter p(list);
      p.Str("portId", h.Pins[i].PortID).Int("gpio", h.Pins[i].GPIO).Str("role", h.Pins[i].Role);
      p.End();
    }
    list += ']';
  }
  if (!h.ParentID.empty()) w.Str("parentId", h.ParentID);
  if (!h.RelayID.empty()) w.Str("relayId", h.RelayID);
  if (h.Channel != 0) w.Int("channel", h.Channel);
  if (!h.ExpanderID.empty()) w.Str("expanderId", h.ExpanderID);
  // Written even when 0, because 0 is a channel in its own right, one that
  // FindExpanderChannelOccupant can be asked about.
  w.Int("expanderChannel", h.ExpanderChannel);
  if (h.ExpanderGain != 0) w.Int("expanderGain", h.ExpanderGain);
  w.End();
}

// The text of DeviceLastReading::ToJson, written straight out.
void WriteLastReading(std::string& out, const DeviceLastReading& l) {
  // Follows LastReadingTable: a reading without a value still shows "value" as null, while empty
  // units are left out.
  json::ObjectWriter w(out);
  if (l.Value) {
    w.Num("value", *l.Value);
  } else {
    w.Null("value");
  }
  w.Num("raw", l.Raw);
  if (!l.Unit.empty()) w.Str("unit", l.Unit);
  if (!l.RawUnit.empty()) w.Str("rawUnit", l.RawUnit);
  w.Str("timestamp", FormatJsonTime(l.Timestamp));
  w.End();
}

}  // namespace

// --- the nested records of the JSON columns ---

namespace {

// The second text of an entry is its column name; it is empty in this table and the next two
// because these records live inside a JSON cell. No omission rule is given, so a pin is written
// with all three members.
const FieldTable<HardwarePin>& HardwarePinTable() {
  using P = HardwarePin;
  static const FieldTable<P> t("HardwarePin", "",
                               {{"portId", "", &P::PortID}, {"gpio", "", &P::GPIO}, {"role", "", &P::Role}});
  return t;
}

CustomField<DeviceHardware> PinsField() {
  // The first function encodes and the second decodes. An empty list is encoded as null, which the
  // table's Omit::kNull then leaves out of the object.
  return {
      [](const DeviceHardware& h) -> json::Value {
        if (h.Pins.empty()) return nullptr;
        json::Value list = json::Value::array();
        for (const auto& p : h.Pins) list.push_back(p.ToJson());
        return list;
      },
      [](DeviceHardware& h, const json::Value& v, std::string_view record) -> Status {
        if (v.is_null()) return Status::Ok();
        if (!v.is_array()) return MismatchError(v, record, "pins", "[]HardwarePin");
        // Collected in a local list first, so a bad item refuses the whole list and leaves h.Pins
        // as it was.
        std::vector<HardwarePin> pins;
        for (const auto& item : v) {
          auto p = HardwarePin::FromJson(item);
          if (!p) return p.error();
          pins.push_back(std::move(*p));
        }
        h.Pins = std::move(pins);
        return Status::Ok();
      },
  };
}

const FieldTable<DeviceHardware>& HardwareTable() {
  using H = DeviceHardware;
  // expanderChannel is the one entry without an omission rule. WriteHardware repeats these rules
  // and has to follow any change.
  static const FieldTable<H> t("DeviceHardware", "",
                               {
                                   {"boardType", "", &H::BoardType, Omit::kEmpty},
                                   {"port", "", &H::Port, Omit::kEmpty},
                                   {"pin", "", &H::Pin, Omit::kZero},
                                   {"pins", "", PinsField(), Omit::kNull},
                                   {"parentId", "", &H::ParentID, Omit::kEmpty},
                                   {"relayId", "", &H::RelayID, Omit::kEmpty},
                                   {"channel", "", &H::Channel, Omit::kZero},
                                   {"expanderId", "", &H::ExpanderID, Omit::kEmpty},
                                   {"expanderChannel", "", &H::ExpanderChannel},
                                   {"expanderGain", "", &H::ExpanderGain, Omit::kZero},
                               });
  return t;
}

CustomField<DeviceLastReading> ReadingValueField() {
  // Tests whether a value is present, not whether it is non-zero: a reading of 0 is written as 0,
  // a missing one as null.
  return {
      [](const DeviceLastReading& l) -> json::Value { return l.Value ? json::Value(*l.Value) : json::Value(); },
      [](DeviceLastReading& l, const json::Value& v, std::string_view record) -> Status {
        if (v.is_null()) return Status::Ok();
        if (!v.is_number()) return MismatchError(v, record, "value", "float64");
        l.Value = v.get<double>();
        return Status::Ok();
      },
  };
}

const FieldTable<DeviceLastReading>& LastReadingTable() {
  using L = DeviceLastReading;
  static const FieldTable<L> t("DeviceLastReading", "",
                               {
                                   {"value", "", ReadingValueField()},
                                   {"raw", "", &L::Raw},
                                   {"unit", "", &L::Unit, Omit::kEmpty},
                                   {"rawUnit", "", &L::RawUnit, Omit::kEmpty},
                                   {"timestamp", "", &L::Timestamp},
                               });
  return t;
}

// Decodes into a fresh record, so members missing from the input keep their defaults and nothing
// is merged with an existing one. When decoding fails, the half-filled record is dropped and the
// error alone is returned.
template <class R>
Result<R> DecodeWith(const FieldTable<R>& table, const json::Value& v) {
  R r;
  if (Status st = table.Decode(v, r); !st) return st.error();
  return r;
}

}  // namespace

json::Value HardwarePin::ToJson() const { return HardwarePinTable().ToJson(*this); }

Result<HardwarePin> HardwarePin::FromJson(const json::Value& v) { return DecodeWith(HardwarePinTable(), v); }

json::Value DeviceHardware::ToJson() const { return HardwareTable().ToJson(*this); }

Result<DeviceHardware> DeviceHardware::FromJson(const json::Value& v) { return DecodeWith(HardwareTable(), v); }

json::Value DeviceLastReading::ToJson() const { return LastReadingTable().ToJson(*this); }

Result<DeviceLastReading> DeviceLastReading::FromJson(const json::Value& v) {
  return DecodeWith(LastReadingTable(), v);
}

// --- the device row ---

namespace {

// Succeeds without touching the device, so a client may send back a record containing the
// output-only members without being refused.
Status KeepJson(Device&, const json::Value&, std::string_view) { return Status::Ok(); }

CustomField<Device> TagsField() {
  // Null leaves the tags as they are. An item of the wrong kind is itself passed to MismatchError,
  // so the message describes that item and not the array.
  return JsonValueField<Device, &Device::Tags>([](Device& d, const json::Value& v, std::string_view record) -> Status {
    if (v.is_null()) return Status::Ok();
    if (!v.is_array()) return MismatchError(v, record, "tags", "[]string");
    for (const auto& t : v)
      if (!t.is_string()) return MismatchError(t, record, "tags", "string");
    d.Tags = v;
    return Status::Ok();
  });
}

// The column names are arrays with static storage because a string literal cannot be a template
// argument of TypedColumnField.
constexpr char kHardwareColumn[] = "hardware";
constexpr char kConfigColumn[] = "config";

// A typed JSON column (the wiring, the configuration): its JSON form and stored text are the
// record's own; a body's member is decoded by the record's decoder (null leaves it), a stored cell
// read as ReadTyped reads it.
template <class T, T Device::*M, const char* Column>
CustomField<Device> TypedColumnField() {
  return {
      [](const Device& d) -> json::Value { return (d.*M).ToJson(); },
      [](Device& d, const json::Value& v, std::string_view) -> Status {
        // Null keeps the record's present value here, whereas ColumnValue turns a null in a
        // partial update into an empty record.
        if (v.is_null()) return Status::Ok();
        auto decoded = T::FromJson(v);
        if (!decoded) return decoded.error();
        d.*M = std::move(*decoded);
        return Status::Ok();
      },
      [](const Device& d) -> std::optional<std::string> { return json::Dump((d.*M).ToJson()); },
      [](Device& d, const SQLite::Column& c) -> Status {
        // The id is the first entry of Device::Table, so it has been read by now and a decoding
        // warning can name the device.
        d.*M = ReadTyped<T>(c, Column, d.ID);
        return Status::Ok();
      },
  };
}

CustomField<Device> MetadataField() {
  // Takes any JSON value except null, which leaves the metadata as it is.
  return JsonValueField<Device, &Device::Metadata>([](Device& d, const json::Value& v, std::string_view) -> Status {
    if (!v.is_null()) d.Metadata = v;
    return Status::Ok();
  });
}

CustomField<Device> DisplayUnitsField() {
  return JsonValueField<Device, &Device::DisplayUnits>(
      [](Device& d, const json::Value& v, std::string_view record) -> Status {
        if (v.is_null()) return Status::Ok();
        if (!v.is_object()) return MismatchError(v, record, "displayUnits", "map[string]string");
        for (const auto& [k, t] : v.items())
          if (!t.is_string()) return MismatchError(t, record, "displayUnits", "string");
        d.DisplayUnits = v;
        return Status::Ok();
      });
}

CustomField<Device> CalibrationsField() {
  // Checks the outer object alone; the entries inside are stored as they come.
  return JsonValueField<Device, &Device::Calibrations>(
      [](Device& d, const json::Value& v, std::string_view record) -> Status {
        if (v.is_null()) return Status::Ok();
        if (!v.is_object()) return MismatchError(v, record, "calibrations", "map");
        d.Calibrations = v;
        return Status::Ok();
      });
}

CustomField<Device> LastReadingField() {
  return {
      [](const Device& d) -> json::Value { return d.LastReading ? d.LastReading->ToJson() : json::Value(); },
      [](Device& d, const json::Value& v, std::string_view) -> Status {
        if (v.is_null()) return Status::Ok();
        auto l = DeviceLastReading::FromJson(v);
        if (!l) return l.error();
        d.LastReading = std::move(*l);
        return Status::Ok();
      },
      [](const Device& d) -> std::optional<std::string> {
        if (!d.LastReading) return std::nullopt;
        return json::Dump(d.LastReading->ToJson());
      },
      // A stored reading that is not an object, or does not decode, reads as none.
      [](Device& d, const SQLite::Column& c) -> Status {
        // Cleared first, so that a cell without a usable reading cannot leave an earlier one in a
        // record that is read into again. Unlike wiring and configuration, a reading that does not
        // decode is dropped without a warning.
        d.LastReading.reset();
        if (json::Value lr = ReadDeviceJson(c); lr.is_object()) {
          if (auto r = DeviceLastReading::FromJson(lr)) d.LastReading = std::move(*r);
        }
        return Status::Ok();
      },
  };
}

// Output only: the attached template and the wired controller, left out when empty; a body's are
// ignored.
CustomField<Device> TemplateField() {
  // No template and a template holding JSON null both give null, which Omit::kNull in the table
  // then leaves out.
  return {
      [](const Device& d) -> json::Value { return d.Template && !d.Template->is_null() ? *d.Template : json::Value(); },
      KeepJson};
}

CustomField<Device> ParentControllerField() {
  return {[](const Device& d) -> json::Value {
            return d.ParentController ? ControllerToJson(*d.ParentController) : json::Value();
          },
          KeepJson};
}

}  // namespace

// In kColumnList's order: the row's columns are read and written by it.
const FieldTable<Device>& Device::Table() {
  using D = Device;
  // 27 of the 29 entries name a column and must match the 27 entries of kColumnList place by
  // place; template and parentController have an empty column name and exist in JSON alone.
  // parentDeviceId is left out when absent, whereas deleted_at has no such rule.
  static const FieldTable<D> t(
      "Device", "devices",
      {
          {"id", "id", &D::ID},
          {"name", "name", &D::Name},
          {"model", "model", &D::Model},
          {"analyticsLabel", "analytics_label", &D::AnalyticsLabel},
          {"type", "type", &D::Type},
          {"isEnabled", "is_enabled", &D::IsEnabled},
          {"status", "status", &D::Status},
          {"subStatus", "sub_status", &D::SubStatus},
          {"lastConnectionCheck", "last_connection_check", &D::LastConnectionCheck},
          {"tags", "tags", TagsField()},
          {"group", "group", &D::Group},
          {"hardware", "hardware", TypedColumnField<DeviceHardware, &D::Hardware, kHardwareColumn>()},
          {"config", "config", TypedColumnField<DeviceConfig, &D::Config, kConfigColumn>()},
          {"metadata", "metadata", MetadataField()},
          {"dashboardPinned", "dashboard_pinned", &D::DashboardPinned},
          {"dashboardOrder", "dashboard_order", &D::DashboardOrder},
          {"controllerOrder", "controller_order", &D::ControllerOrder},
          {"baseUnit", "base_unit", &D::BaseUnit},
          {"displayUnit", "display_unit", &D::DisplayUnit},
          {"displayUnits", "display_units", DisplayUnitsField()},
          {"calibrations", "calibrations", CalibrationsField()},
          {"lastReading", "last_reading", LastReadingField()},
          {"resourceRole", "resource_role", &D::ResourceRole},
          {"parentDeviceId", "parent_device_id", &D::ParentDeviceID, Omit::kNull},
          {"template", "", TemplateField(), Omit::kNull},
          {"parentController", "", ParentControllerField(), Omit::kNull},
          {"created_at", "created_at", &D::CreatedAt},
          {"updated_at", "updated_at", &D::UpdatedAt},
          {"deleted_at", "deleted_at", &D::DeletedAt},
      });
  return t;
}

// --- the whole row, for readers and writers outside this file ---

std::string DeviceSelectColumns() { return Columns(); }

// Reads from result column 0, so the caller's SELECT must begin with DeviceSelectColumns();
// further columns may follow it.
Device ReadStoredDevice(const SQLite::Statement& q) { return ReadDeviceRow(q); }

// The pairs come in table order with `id` first. InsertDevice and SaveDevice count on that order,
// since they bind by position and ignore the names.
std::vector<std::pair<std::string, SqlValue>> DeviceRowColumns(const Device& d) {
  return Device::Table().Values(d, nullptr, FormatDbTime);
}

// --- Device ---

json::Value Device::ToJson() const { return Table().ToJson(*this); }

// Writes the members of Device::Table straight into `out`, without building a JSON tree for the
// whole device; a member added to the table must be added here too. `shared` may be null, and then
// the template and the controller are written in place for this device alone.
void Device::WriteJson(std::string& out, SharedJson* shared) const {
  json::ObjectWriter w(out);
  w.Str("id", ID)
      .Str("name", Name)
      .Str("model", Model)
      .Str("analyticsLabel", AnalyticsLabel)
      .Str("type", Type)
      .Bool("isEnabled", IsEnabled)
      .Str("status", Status)
      .Str("subStatus", SubStatus)
      .Str("lastConnectionCheck", FormatJsonTime(LastConnectionCheck))
      .Json("tags", Tags)
      .Str("group", Group);
  WriteHardware(w.Key("hardware"), Hardware);
  w.Json("config", Config.ToJson())
      .Json("metadata", Metadata)
      .Bool("dashboardPinned", DashboardPinned)
      .Int("dashboardOrder", DashboardOrder)
      .Int("controllerOrder", ControllerOrder)
      .Str("baseUnit", BaseUnit)
      .Str("displayUnit", DisplayUnit)
      .Json("displayUnits", DisplayUnits)
      .Json("calibrations", Calibrations);
  if (LastReading) {
    WriteLastReading(w.Key("lastReading"), *LastReading);
  } else {
    w.Null("lastReading");
  }
  w.Str("resourceRole", ResourceRole);
  if (ParentDeviceID) w.Str("parentDeviceId", *ParentDeviceID);
  if (Template && !Template->is_null()) {
    if (shared != nullptr) {
      // The object's address is the key, so texts can be shared between devices that hold the very
      // same template object, not between equal copies.
      w.Raw("template", shared->Get(Template.get(), [&](std::string& o) { json::AppendJson(o, *Template); }));
    } else {
      w.Json("template", *Template);
    }
  }
  if (ParentController) {
    if (shared != nullptr) {
      w.Raw("parentController",
            shared->Get(ParentController.get(), [&](std::string& o) { WriteControllerJson(o, *ParentController); }));
    } else {
      WriteControllerJson(w.Key("parentController"), *ParentController);
    }
  }
  w.Str("created_at", FormatJsonTime(CreatedAt)).Str("updated_at", FormatJsonTime(UpdatedAt));
  // A live device shows deleted_at as null, while an absent parentDeviceId above is left out
  // altogether.
  if (DeletedAt) {
    w.Str("deleted_at", FormatJsonTime(*DeletedAt));
  } else {
    w.Null("deleted_at");
  }
  w.End();
}

void WriteDeviceList(std::string& out, const std::vector<Device>& devices) {
  // Lasts for this one list. Its keys are object addresses, which identify a template or
  // controller just as long as the devices holding them are alive.
  SharedJson shared;
  out += '[';
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ',';
    devices[i].WriteJson(out, &shared);
  }
  out += ']';
}

// Builds a new device from the body alone, so this is no way to apply a partial change;
// UpdateDeviceFields does that. Times given in the body are decoded like other members, while
// template and parentController are ignored.
Result<Device> Device::FromJson(const json::Value& body) { return DecodeWith(Table(), body); }

// --- reads ---

Result<Device> FindDevice(Database& db, const std::string& id) {
  return FindWhere(db, "id = ? AND deleted_at IS NULL", id);
}

Result<Device> FindDeviceAnyState(Database& db, const std::string& id) { return FindWhere(db, "id = ?", id); }

// Fetches the device, three columns of its parent and the controller in one statement. Both are
// LEFT JOINs, so a device without parent or controller is still found, with that link left empty.
Result<DeviceWithLinks> FindDeviceWithLinks(Database& db, const std::string& id, ControllerRead controller) {
  // The controller's id as SQL reads the wiring: the device's own text parentId when not empty,
  // else its parent's. The typed wiring decides in the end (the caller compares).
  auto text = [](ControllerRead columns) {
    // Text that is not JSON names no controller (json_extract would fail the whole statement).
    auto parentIdOf = [](const char* hw) {
      // CASE tests the text before the JSON operator touches it and, having no ELSE, gives NULL
      // for text that is not JSON.
      return std::string("CASE WHEN json_valid(") + hw + ") THEN " + hw + " ->> '$.parentId' END";
    };
    // If the device's own parentId is "" and its parent's is "c1", NULLIF makes the first NULL and
    // COALESCE picks "c1". If both are missing, c.id is compared with NULL, which matches nothing.
    // The order of the selected columns fixes the positions used when reading below.
    return "SELECT " + SelectList("d") + ", p.`id`, p.`hardware`, p.`config`, " +
           ControllerSelectColumns("c", columns) +
           " FROM devices d LEFT JOIN devices p ON p.id = d.parent_device_id AND d.parent_device_id <> ''"
           " AND p.deleted_at IS NULL"
           " LEFT JOIN controllers c ON c.deleted_at IS NULL AND c.id = COALESCE(NULLIF(" +
           parentIdOf("d.hardware") + ", ''), " + parentIdOf("p.hardware") +
           ") WHERE d.id = ? AND d.deleted_at IS NULL LIMIT 1";
  };
  // Both texts are built on the first call, and later calls just choose one; the id is bound, so
  // the text does not change from call to call.
  static const std::string whole = text(ControllerRead::kWhole);
  static const std::string routing = text(ControllerRead::kRouting);
  const std::string& sql = controller == ControllerRead::kRouting ? routing : whole;
  return db.Try([&](SQLite::Database& c) -> Result<DeviceWithLinks> {
    Prepared qKept(c, sql);
    SQLite::Statement& q = *qKept;
    q.bind(1, id);
    if (!q.executeStep()) return Error("record not found");
    DeviceWithLinks out;
    out.Row = ReadDeviceRow(q);
    // The device fills result columns 0 to 26, so `i` starts at 27 with the parent's id, followed
    // by hardware at 28 and configuration at 29; the controller begins at 30. A NULL in a link's
    // first column means the join found no row.
    int i = static_cast<int>(std::size(kColumnList));
    if (!q.getColumn(i).isNull()) {
      // Just the id, wiring and configuration are filled in. This is not a complete record, and
      // passing it to SaveDevice would overwrite the parent's other columns with defaults.
      Device parent;
      parent.ID = ReadText(q.getColumn(i));
      parent.Hardware = ReadTyped<DeviceHardware>(q.getColumn(i + 1), "hardware", parent.ID);
      parent.Config = ReadTyped<DeviceConfig>(q.getColumn(i + 2), "config", parent.ID);
      out.Parent = std::move(parent);
    }
    i += 3;  // p.id, p.hardware, p.config
    if (!q.getColumn(i).isNull()) out.Controller = ReadControllerRow(q, i);
    return out;
  });
}

// ?1 stands twice in the condition but is one parameter, so a single value is passed. The limit
// travels in the order text. Several devices may share a label; the smallest id among the matches
// is returned. No match is an empty optional, not an error.
Result<std::optional<Device>> FindDeviceByIdOrLabel(Database& db, const std::string& idOrLabel) {
  auto list = ListWhere(db, "(id = ?1 OR analytics_label = ?1) AND deleted_at IS NULL", "id LIMIT 1", {idOrLabel});
  if (!list) return list.error();
  if (list->empty()) return std::optional<Device>();
  return std::optional<Device>(std::move(list->front()));
}

Result<std::vector<Device>> ListDevices(Database& db, bool deleted) {
  return ListWhere(db, deleted ? "deleted_at IS NOT NULL" : "deleted_at IS NULL",
                   "controller_order ASC, created_at ASC", {});
}

Result<std::vector<Device>> ListChildDevices(Database& db, const std::string& parentId) {
  return ListWhere(db, "parent_device_id = ? AND deleted_at IS NULL", "rowid", {parentId});
}

// Includes soft-deleted children, unlike ListChildDevices.
Result<std::vector<std::string>> ListChildIdsAnyState(Database& db, const std::string& parentId) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT id FROM devices WHERE parent_device_id = ? ORDER BY rowid");
    q.bind(1, parentId);
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(ReadText(q.getColumn(0)));
    return out;
  });
}

Result<std::vector<Device>> ListDevicesWithParent(Database& db) {
  return ListWhere(db, "parent_device_id IS NOT NULL AND parent_device_id <> '' AND deleted_at IS NULL", "rowid", {});
}

// Lists live devices with no parent and no controller in their wiring, provided their relay board
// does not lead to one either. With relayId "r1" the device is listed if the relays row r1 has an
// empty controller_id, but not if it names "c1". A relayId without a relays row also keeps the
// device off the list.
Result<std::vector<Device>> ListOrphanDevices(Database& db) {
  // Hardware text that is not JSON names neither a controller nor a relay board.
  return ListWhere(
      db,
      "deleted_at IS NULL AND parent_device_id IS NULL"
      " AND COALESCE(CASE WHEN json_valid(hardware) THEN json_extract(hardware, '$.parentId') END, '') = ''"
      " AND (COALESCE(CASE WHEN json_valid(hardware) THEN json_extract(hardware, '$.relayId') END, '') = ''"
      "  OR EXISTS (SELECT 1 FROM relays r WHERE r.id = CASE WHEN json_valid(devices.hardware)"
      "   THEN json_extract(devices.hardware, '$.relayId') END"
      "   AND COALESCE(r.controller_id, '') = ''))",
      "rowid", {});
}

Result<std::vector<Device>> FindLiveDevices(Database& db, const std::vector<std::string>& ids) {
  constexpr size_t kChunk = 500;  // well below SQLite's limit of bound values per statement
  // Removes repeats before chunking: within one IN list they do no harm, but an id present in two
  // chunks would return its device twice.
  const std::set<std::string> distinct(ids.begin(), ids.end());
  const std::vector<std::string> unique(distinct.begin(), distinct.end());
  std::vector<Device> out;
  // 1200 distinct ids make three queries, of 500, 500 and 200. An empty list makes none and gives
  // an empty result. The result does not follow the order of `ids`, and unknown or deleted ids are
  // just missing from it.
  for (size_t first = 0; first < unique.size(); first += kChunk) {
    const size_t n = std::min(kChunk, unique.size() - first);
    std::string marks;
    for (size_t k = 0; k < n; ++k) marks += k == 0 ? "?" : ", ?";
    auto rows = ListWhere(db, "id IN (" + marks + ") AND deleted_at IS NULL", "",
                          std::vector<std::string>(unique.begin() + static_cast<std::ptrdiff_t>(first),
                                                   unique.begin() + static_cast<std::ptrdiff_t>(first + n)));
    // One failed chunk fails the whole call; devices already collected are not returned.
    if (!rows) return rows.error();
    for (auto& d : *rows) out.push_back(std::move(d));
  }
  return out;
}

// The labels travel as one JSON array in a single parameter, so their number does not run into
// SQLite's limit on bound values and no chunks are needed. A repeated label does not repeat its
// devices.
Result<std::vector<Device>> FindLiveDevicesByLabels(Database& db, const std::vector<std::string>& labels) {
  if (labels.empty()) return std::vector<Device>{};
  json::Value list = json::Value::array();
  for (const std::string& l : labels) list.push_back(l);
  return ListWhere(db, "analytics_label IN (SELECT value FROM json_each(?)) AND deleted_at IS NULL", "",
                   {json::Dump(list)});
}

// With no roles the array is [], which matches nothing, so the result is empty and not a list of
// every role.
Result<std::vector<Device>> ListEnabledLabelledDevices(Database& db, const std::string& type,
                                                       const std::vector<std::string>& roles) {
  json::Value list = json::Value::array();
  for (const std::string& r : roles) list.push_back(r);
  return ListWhere(db,
                   "type = ? AND resource_role IN (SELECT value FROM json_each(?)) AND is_enabled = 1"
                   " AND analytics_label != '' AND deleted_at IS NULL",
                   "name ASC", {type, json::Dump(list)});
}

Result<int64_t> CountDevicesByNameOrId(Database& db, const std::string& name, const std::string& id) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT count(*) FROM devices WHERE (name = ? OR id = ?) AND deleted_at IS NULL");
    q.bind(1, name);
    q.bind(2, id);
    // count(*) without GROUP BY yields exactly one row, so the step's answer need not be checked.
    // A device that matches by both name and id counts once.
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
}

// `excludeId` lets a device that is being edited keep its own channel. Wiring without an
// expanderChannel counts as channel 0, so {"expanderId": "e1"} occupies channel 0 of e1. If
// several devices match, one name is returned.
Result<std::optional<std::string>> FindExpanderChannelOccupant(Database& db, const std::string& expanderId,
                                                               int64_t channel, const std::string& excludeId) {
  return db.Try([&](SQLite::Database& c) -> std::optional<std::string> {
    SQLite::Statement q(
        c,
        "SELECT name FROM devices WHERE deleted_at IS NULL AND id <> ?"
        " AND CASE WHEN json_valid(hardware) THEN json_extract(hardware, '$.expanderId') END = ?"
        " AND CASE WHEN json_valid(hardware) THEN COALESCE(json_extract(hardware, '$.expanderChannel'), 0)"
        " END = ? ORDER BY rowid LIMIT 1");
    q.bind(1, excludeId);
    q.bind(2, expanderId);
    // Bound as an integer on purpose of the comparison: json_extract gives an integer for a JSON
    // number, and SQLite would not find 3 equal to the text '3' here.
    q.bind(3, channel);
    if (!q.executeStep()) return std::nullopt;
    return ReadText(q.getColumn(0));
  });
}

// --- writes ---

Status InsertDevice(Database& db, const Device& d) {
  // The column list, the 27 marks and the values all follow table order, which is what puts each
  // value in its column. The times are stored as the record has them; nothing is stamped here.
  return db.Try([&](SQLite::Database& c) {
    std::string marks;
    for (size_t i = 0; i < std::size(kColumnList); ++i) marks += i == 0 ? "?" : ", ?";
    SQLite::Statement q(c, "INSERT INTO devices (" + Columns() + ") VALUES (" + marks + ")");
    const auto values = DeviceRowColumns(d);
    for (size_t i = 0; i < values.size(); ++i) BindSqlValue(q, static_cast<int>(i + 1), values[i].second);
    q.exec();
  });
}

Status SaveDevice(Database& db, Device& d) {
  // Changes the caller's record before the write, so the new time stays in it even if the write
  // fails.
  d.UpdatedAt = Now();
  return db.Try([&](SQLite::Database& c) {
    std::string sets;
    for (const auto& col : kColumnList) {
      if (std::string_view(col.name) == "id") continue;
      sets += (sets.empty() ? "" : ", ") + BacktickQuoted(col.name) + " = ?";
    }
    // Replaces every column but the id, including status and last reading, so newer values stored
    // since `d` was read are overwritten; the narrow writes avoid that. There is no deleted_at
    // test, so a deleted row can be saved and DeletedAt itself set or cleared.
    SQLite::Statement q(c, "UPDATE devices SET " + sets + " WHERE id = ?");
    const auto values = DeviceRowColumns(d);
    int index = 1;
    // Starts at 1 to skip the id, matching the column skipped above: 26 values take parameters 1
    // to 26 and the id takes 27.
    for (size_t i = 1; i < values.size(); ++i) BindSqlValue(q, index++, values[i].second);
    q.bind(index, d.ID);
    q.exec();
  });
}

// Removes the row for good, in whatever state it is, instead of marking it with deleted_at.
Status DeleteDeviceRow(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "DELETE FROM devices WHERE id = ?");
    q.bind(1, id);
    q.exec();
  });
}

Status SetDeviceColumns(Database& db, const std::string& id,
                        const std::vector<std::pair<std::string, SqlValue>>& columns) {
  // Without this an empty list would still change updated_at.
  if (columns.empty()) return Status::Ok();
  // Names are checked before the database is touched, so one unknown column means nothing is
  // written.
  auto sets = SetClause(columns);
  if (!sets) return sets.error();
  return db.Try([&](SQLite::Database& c) { RunSet(c, id, *sets, columns, Now()); });
}

Status SetDeviceConfig(Database& db, const std::string& id, const DeviceConfig& config) {
  return SetDeviceColumns(db, id, {{"config", json::Dump(config.ToJson())}});
}

Status SetDeviceHardware(Database& db, const std::string& id, const DeviceHardware& hardware) {
  return SetDeviceColumns(db, id, {{"hardware", json::Dump(hardware.ToJson())}});
}

// "is_enabled" and "IsEnabled" match the list directly; a key such as "isEnabled" matches neither
// spelling and is tried again after SnakeCase. Whatever is returned is a name from the fixed list,
// so it may be placed in SQL.
std::optional<std::string> ResolveDeviceColumn(std::string_view key) {
  for (const auto& c : kColumnList)
    if (key == c.name || key == c.field) return std::string(c.name);
  const std::string snake = SnakeCase(key);
  if (ColumnByName(snake) != nullptr) return snake;
  return std::nullopt;
}

void DeviceUpdate::Set(const std::string& column, SqlValue value) {
  // Keeps one entry for each column: a second value replaces the first in its place, so the update
  // never assigns a column twice. The search is linear over what is at most a short list of
  // columns.
  for (auto& [name, v] : Columns)
    if (name == column) {
      v = std::move(value);
      return;
    }
  Columns.emplace_back(column, std::move(value));
}

// Works all or nothing: the first unknown key or unfitting value ends it with an error, and no
// columns are returned. It does not refuse the id or the times.
Result<DeviceColumns> DeviceFieldColumns(const json::Value& fields) {
  if (!fields.is_object()) return Error("json: cannot unmarshal " + JsonKindName(fields) + " into value of type map");
  DeviceUpdate columns;
  for (const auto& [key, value] : fields.items()) {
    auto name = ResolveDeviceColumn(key);
    if (!name) return Error("unknown field: " + key);
    // ColumnByName cannot give null here, because ResolveDeviceColumn returns nothing but names
    // from the same list.
    auto v = ColumnValue(*ColumnByName(*name), key, value);
    if (!v) return v.error();
    // Two keys naming one column: the later one wins, as one write of a map would.
    columns.Set(*name, std::move(*v));
  }
  // The move is written out because a member of a local object is not moved implicitly on return
  // and would be copied.
  return std::move(columns.Columns);
}

Status UpdateDeviceFields(Database& db, const std::string& id, const json::Value& fields) {
  auto columns = DeviceFieldColumns(fields);
  if (!columns) return columns.error();
  return SetDeviceColumns(db, id, *columns);
}

Status CheckDeviceFieldWritable(std::string_view key, const json::Value& value) {
  auto name = ResolveDeviceColumn(key);
  // An unknown key passes this check; DeviceFieldColumns is where it is refused as an unknown
  // field.
  if (!name) return Status::Ok();
  const Column* col = ColumnByName(*name);
  if (IsStoreKept(*col)) return Error("field " + std::string(key) + " cannot be updated");
  // Refuses numbers that Int64Of cannot deliver. A value that is no number at all passes here and
  // fails later, in ColumnValue.
  if (col->kind == DeviceKind::Int && value.is_number() && !json::Int64Of(value))
    return Error("invalid value for field " + std::string(key) + ": " +
                 MismatchError(value, "Device", key, "int64").Message());
  return Status::Ok();
}

Status ApplyDeviceUpdate(Database& db, const std::string& id, const DeviceUpdate& update) {
  if (update.Empty()) return Status::Ok();
  std::string sets;
  // The clause is built before the transaction opens, so an unknown column is reported without
  // starting one. An update may also carry child configurations alone, and then `sets` stays empty
  // and is not used.
  if (!update.Columns.empty()) {
    auto clause = SetClause(update.Columns);
    if (!clause) return clause.error();
    sets = std::move(*clause);
  }
  // One time for the device and its children, so rows changed together carry the same updated_at.
  const Time now = Now();
  return db.Transaction([&](SQLite::Database& c) {
    // Runs before the children and outside the try block, so a failure of the device's own update
    // leaves the callback and no child is attempted.
    if (!update.Columns.empty()) RunSet(c, id, sets, update.Columns, now);
    for (const auto& [childId, config] : update.ChildConfigs) {
      try {
        // The fixed clause has two marks and the list one value: after that value `index` is 2 and
        // the statement has 3 parameters, so RunSet binds `now` at 2 and the child's id at 3.
        RunSet(c, childId, "`config` = ?, `updated_at` = ?", {{"config", json::Dump(config.ToJson())}}, now);
      } catch (const SQLite::Exception&) {
        // The child keeps its configuration and the device's own update stands, unless the
        // failure ended the whole transaction: then nothing of the update is stored.
        if (sqlite3_get_autocommit(c.getHandle()) != 0) throw;
      }
    }
  });
}

Status ReorderDevices(Database& db, const std::vector<DeviceOrderItem>& items) {
  return db.Transaction([&](SQLite::Database& c) {
    const Time now = Now();
    for (const auto& item : items) {
      // An item without either order would otherwise do nothing but change updated_at.
      if (!item.DashboardOrder && !item.ControllerOrder) continue;
      std::string sets;
      // Each piece ends in a comma because updated_at always follows. The binds below must keep
      // this order: with both orders the time is parameter 3 and the id 4, with one order they are
      // 2 and 3.
      if (item.DashboardOrder) sets += "dashboard_order = ?, ";
      if (item.ControllerOrder) sets += "controller_order = ?, ";
      SQLite::Statement q(c, "UPDATE devices SET " + sets + "updated_at = ? WHERE id = ? AND deleted_at IS NULL");
      int index = 1;
      if (item.DashboardOrder) q.bind(index++, *item.DashboardOrder);
      if (item.ControllerOrder) q.bind(index++, *item.ControllerOrder);
      BindTime(q, index++, now);
      q.bind(index, item.ID);
      q.exec();
      // The item's id may belong to either table, so both updates run, and the one whose table
      // lacks the id changes no row. An item with a dashboard order alone leaves the expanders
      // untouched.
      if (item.ControllerOrder) {
        // One list orders both the devices and the expanders shown under a controller.
        SQLite::Statement e(
            c, "UPDATE expanders SET controller_order = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL");
        e.bind(1, *item.ControllerOrder);
        BindTime(e, 2, now);
        e.bind(3, item.ID);
        e.exec();
      }
    }
  });
}

}  // namespace vm::db
