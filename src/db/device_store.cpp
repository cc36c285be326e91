#include "db/device_store.h"

#include <SQLiteCpp/Statement.h>

#include <cctype>
#include <cmath>

#include "core/log.h"
#include "db/database.h"
#include "db/record_helpers.h"
#include "db/record_json.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

Error FieldMismatch(const json::Value& v, const std::string& record, std::string_view key, std::string_view type) {
  std::string what = JsonKindName(v);
  if (v.is_number()) what += " " + json::FormatNumber(v.get<double>());
  return Error("json: cannot unmarshal " + what + " into field " + record + "." + std::string(key) + " of type " +
               std::string(type));
}

// --- the fixed column list ---

enum class Kind { Text, Bool, Int, Time, Json };

struct Column {
  const char* name;   // column
  const char* field;  // record field
  Kind kind;
};

// In table order; every column name that reaches SQL comes from here.
constexpr Column kColumnList[] = {
    {"id", "ID", Kind::Text},
    {"name", "Name", Kind::Text},
    {"model", "Model", Kind::Text},
    {"analytics_label", "AnalyticsLabel", Kind::Text},
    {"type", "Type", Kind::Text},
    {"is_enabled", "IsEnabled", Kind::Bool},
    {"status", "Status", Kind::Text},
    {"sub_status", "SubStatus", Kind::Text},
    {"last_connection_check", "LastConnectionCheck", Kind::Time},
    {"tags", "Tags", Kind::Json},
    {"group", "Group", Kind::Text},
    {"hardware", "Hardware", Kind::Json},
    {"config", "Config", Kind::Json},
    {"metadata", "Metadata", Kind::Json},
    {"dashboard_pinned", "DashboardPinned", Kind::Bool},
    {"dashboard_order", "DashboardOrder", Kind::Int},
    {"controller_order", "ControllerOrder", Kind::Int},
    {"base_unit", "BaseUnit", Kind::Text},
    {"display_unit", "DisplayUnit", Kind::Text},
    {"display_units", "DisplayUnits", Kind::Json},
    {"calibrations", "Calibrations", Kind::Json},
    {"last_reading", "LastReading", Kind::Json},
    {"resource_role", "ResourceRole", Kind::Text},
    {"parent_device_id", "ParentDeviceID", Kind::Text},
    {"created_at", "CreatedAt", Kind::Time},
    {"updated_at", "UpdatedAt", Kind::Time},
    {"deleted_at", "DeletedAt", Kind::Time},
};

const Column* ColumnByName(std::string_view name) {
  for (const auto& c : kColumnList)
    if (name == c.name) return &c;
  return nullptr;
}

std::string Quoted(const char* name) { return std::string("`") + name + "`"; }

std::string SelectList() {
  std::string s;
  for (const auto& c : kColumnList) s += (s.empty() ? "" : ", ") + Quoted(c.name);
  return s;
}

const std::string& Columns() {
  static const std::string s = SelectList();
  return s;
}

// lowerCamel / UpperCamel to snake case, keeping runs of capitals together ("parentDeviceID" ->
// "parent_device_id", "I2CAddress" -> "i2_c_address" is not needed here).
std::string SnakeCase(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(key[i]);
    if (std::isupper(ch)) {
      const bool prevLower = i > 0 && (std::islower(static_cast<unsigned char>(key[i - 1])) ||
                                       std::isdigit(static_cast<unsigned char>(key[i - 1])));
      const bool nextLower = i + 1 < key.size() && std::islower(static_cast<unsigned char>(key[i + 1]));
      const bool prevUpper = i > 0 && std::isupper(static_cast<unsigned char>(key[i - 1]));
      if (i > 0 && (prevLower || (prevUpper && nextLower))) out += '_';
      out += static_cast<char>(std::tolower(ch));
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

// A JSON column: NULL or text that is not JSON reads as null.
json::Value ReadJson(const SQLite::Column& c) {
  if (c.isNull()) return nullptr;
  auto v = json::TryParse(c.getString());
  return v ? std::move(*v) : json::Value();
}

void Bind(SQLite::Statement& q, int index, const SqlValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          q.bind(index);
        } else {
          q.bind(index, x);
        }
      },
      v);
}

SqlValue JsonColumn(const json::Value& v) {
  if (v.is_null()) return nullptr;
  return json::Dump(v);
}

SqlValue TimeColumn(Time t) { return FormatDbTime(t); }

// Every column of the record, in table order.
std::vector<SqlValue> RowValues(const Device& d) {
  return {
      d.ID,
      d.Name,
      d.Model,
      d.AnalyticsLabel,
      d.Type,
      static_cast<int64_t>(d.IsEnabled),
      d.Status,
      d.SubStatus,
      TimeColumn(d.LastConnectionCheck),
      JsonColumn(d.Tags),
      d.Group,
      json::Dump(d.Hardware.ToJson()),
      json::Dump(d.Config.ToJson()),
      JsonColumn(d.Metadata),
      static_cast<int64_t>(d.DashboardPinned),
      d.DashboardOrder,
      d.ControllerOrder,
      d.BaseUnit,
      d.DisplayUnit,
      JsonColumn(d.DisplayUnits),
      JsonColumn(d.Calibrations),
      d.LastReading ? SqlValue(json::Dump(d.LastReading->ToJson())) : SqlValue(nullptr),
      d.ResourceRole,
      d.ParentDeviceID ? SqlValue(*d.ParentDeviceID) : SqlValue(nullptr),
      TimeColumn(d.CreatedAt),
      TimeColumn(d.UpdatedAt),
      d.DeletedAt ? TimeColumn(*d.DeletedAt) : SqlValue(nullptr),
  };
}

// A stored wiring or configuration that does not decode is read as empty: one bad cell must not
// hide the device from every listing. The next write of that column replaces it.
template <typename R>
R ReadTyped(const SQLite::Column& c, const char* column, const std::string& id) {
  json::Value v = ReadJson(c);
  if (v.is_null()) return R{};
  auto r = R::FromJson(v);
  if (!r) {
    log::Warn("Stored device column does not decode", {{"id", id}, {"column", column}, {"error", r.error()}});
    return R{};
  }
  return std::move(*r);
}

Device ReadRow(const SQLite::Statement& q) {
  Device d;
  int i = 0;
  d.ID = ReadText(q.getColumn(i++));
  d.Name = ReadText(q.getColumn(i++));
  d.Model = ReadText(q.getColumn(i++));
  d.AnalyticsLabel = ReadText(q.getColumn(i++));
  d.Type = ReadText(q.getColumn(i++));
  d.IsEnabled = ReadBool(q.getColumn(i++));
  d.Status = ReadText(q.getColumn(i++));
  d.SubStatus = ReadText(q.getColumn(i++));
  d.LastConnectionCheck = ReadTime(q.getColumn(i++));
  d.Tags = ReadJson(q.getColumn(i++));
  d.Group = ReadText(q.getColumn(i++));
  d.Hardware = ReadTyped<DeviceHardware>(q.getColumn(i++), "hardware", d.ID);
  d.Config = ReadTyped<DeviceConfig>(q.getColumn(i++), "config", d.ID);
  d.Metadata = ReadJson(q.getColumn(i++));
  d.DashboardPinned = ReadBool(q.getColumn(i++));
  d.DashboardOrder = q.getColumn(i++).getInt64();
  d.ControllerOrder = q.getColumn(i++).getInt64();
  d.BaseUnit = ReadText(q.getColumn(i++));
  d.DisplayUnit = ReadText(q.getColumn(i++));
  d.DisplayUnits = ReadJson(q.getColumn(i++));
  d.Calibrations = ReadJson(q.getColumn(i++));
  if (json::Value lr = ReadJson(q.getColumn(i++)); lr.is_object()) {
    if (auto r = DeviceLastReading::FromJson(lr)) d.LastReading = std::move(*r);
  }
  d.ResourceRole = ReadText(q.getColumn(i++));
  if (const auto c = q.getColumn(i++); !c.isNull()) d.ParentDeviceID = c.getString();
  d.CreatedAt = ReadTime(q.getColumn(i++));
  d.UpdatedAt = ReadTime(q.getColumn(i++));
  if (const auto c = q.getColumn(i++); !c.isNull()) d.DeletedAt = ReadTime(c);
  return d;
}

Result<std::vector<Device>> ListWhere(Database& db, const std::string& where, const std::string& order,
                                      const std::vector<std::string>& params) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT " + Columns() + " FROM devices WHERE " + where + " ORDER BY " + order);
    for (size_t i = 0; i < params.size(); ++i) q.bind(static_cast<int>(i + 1), params[i]);
    std::vector<Device> out;
    while (q.executeStep()) out.push_back(ReadRow(q));
    return out;
  });
}

Result<Device> FindWhere(Database& db, const std::string& where, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<Device> {
    SQLite::Statement q(c, "SELECT " + Columns() + " FROM devices WHERE " + where + " LIMIT 1");
    q.bind(1, id);
    if (!q.executeStep()) return Error("record not found");
    return ReadRow(q);
  });
}

Result<BindingTarget> FindBinding(Database& db, const char* table, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<BindingTarget> {
    SQLite::Statement q(c, std::string("SELECT id, status, controller_id, channels FROM ") + table +
                               " WHERE id = ? AND deleted_at IS NULL LIMIT 1");
    q.bind(1, id);
    if (!q.executeStep()) return Error("record not found");
    BindingTarget t;
    t.ID = ReadText(q.getColumn(0));
    t.Status = ReadText(q.getColumn(1));
    t.ControllerID = ReadText(q.getColumn(2));
    t.Channels = ReadJson(q.getColumn(3));
    return t;
  });
}

// The value of a request key converted for its column, or the reason it does not fit.
Result<SqlValue> ColumnValue(const Column& col, std::string_view key, const json::Value& v) {
  auto bad = [&](std::string_view type) {
    return Error("invalid value for field " + std::string(key) + ": " + FieldMismatch(v, "Device", key, type).Message());
  };
  if (v.is_null()) {
    // The typed JSON columns are never NULL; an empty record stands for "nothing".
    if (std::string_view(col.name) == "hardware") return SqlValue(json::Dump(DeviceHardware{}.ToJson()));
    if (std::string_view(col.name) == "config") return SqlValue(json::Dump(DeviceConfig{}.ToJson()));
    return SqlValue(nullptr);
  }
  switch (col.kind) {
    case Kind::Text:
      if (!v.is_string()) return bad("string");
      return SqlValue(v.get<std::string>());
    case Kind::Bool:
      if (!v.is_boolean()) return bad("bool");
      return SqlValue(static_cast<int64_t>(v.get<bool>()));
    case Kind::Int: {
      int64_t n = 0;
      RecordReader r(json::Value::object({{"v", v}}), "Device");
      r.Int("v", n);
      if (!r.status()) return bad("int64");
      return SqlValue(n);
    }
    case Kind::Time: {
      if (!v.is_string()) return bad("time");
      auto t = ParseJsonTime(v.get<std::string>());
      if (!t) return Error("invalid value for field " + std::string(key) + ": " + t.error().Message());
      return SqlValue(FormatDbTime(*t));
    }
    case Kind::Json: {
      const std::string_view name = col.name;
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
      if (name == "tags") {
        if (!v.is_array()) return bad("[]string");
        for (const auto& t : v)
          if (!t.is_string()) return bad("[]string");
      }
      if ((name == "display_units" || name == "calibrations") && !v.is_object()) return bad("map");
      if (name == "display_units")
        for (const auto& [k, t] : v.items())
          if (!t.is_string()) return bad("map[string]string");
      return SqlValue(json::Dump(v));
    }
  }
  return bad("value");
}

}  // namespace

// --- HardwarePin ---

json::Value HardwarePin::ToJson() const {
  json::Value v = json::Value::object();
  v["portId"] = PortID;
  v["gpio"] = GPIO;
  v["role"] = Role;
  return v;
}

Result<HardwarePin> HardwarePin::FromJson(const json::Value& v) {
  HardwarePin p;
  RecordReader r(v, "HardwarePin");
  r.String("portId", p.PortID).Int("gpio", p.GPIO).String("role", p.Role);
  if (!r.status()) return r.status().error();
  return p;
}

// --- DeviceHardware ---

json::Value DeviceHardware::ToJson() const {
  json::Value v = json::Value::object();
  if (!BoardType.empty()) v["boardType"] = BoardType;
  if (!Port.empty()) v["port"] = Port;
  if (Pin != 0) v["pin"] = Pin;
  if (!Pins.empty()) {
    json::Value list = json::Value::array();
    for (const auto& p : Pins) list.push_back(p.ToJson());
    v["pins"] = std::move(list);
  }
  if (!ParentID.empty()) v["parentId"] = ParentID;
  if (!RelayID.empty()) v["relayId"] = RelayID;
  if (Channel != 0) v["channel"] = Channel;
  if (!ExpanderID.empty()) v["expanderId"] = ExpanderID;
  v["expanderChannel"] = ExpanderChannel;
  if (ExpanderGain != 0) v["expanderGain"] = ExpanderGain;
  return v;
}

Result<DeviceHardware> DeviceHardware::FromJson(const json::Value& v) {
  const std::string record = "DeviceHardware";
  DeviceHardware h;
  RecordReader r(v, record);
  r.String("boardType", h.BoardType)
      .String("port", h.Port)
      .Int("pin", h.Pin)
      .String("parentId", h.ParentID)
      .String("relayId", h.RelayID)
      .Int("channel", h.Channel)
      .String("expanderId", h.ExpanderID)
      .Int("expanderChannel", h.ExpanderChannel)
      .Int("expanderGain", h.ExpanderGain);
  if (!r.status()) return r.status().error();
  if (const json::Value* pins = FindMember(v, "pins"); pins != nullptr && !pins->is_null()) {
    if (!pins->is_array()) return FieldMismatch(*pins, record, "pins", "[]HardwarePin");
    for (const auto& item : *pins) {
      auto p = HardwarePin::FromJson(item);
      if (!p) return p.error();
      h.Pins.push_back(std::move(*p));
    }
  }
  return h;
}

// --- DeviceLastReading ---

json::Value DeviceLastReading::ToJson() const {
  json::Value v = json::Value::object();
  v["value"] = Value ? json::Value(*Value) : json::Value();
  v["raw"] = Raw;
  if (!Unit.empty()) v["unit"] = Unit;
  if (!RawUnit.empty()) v["rawUnit"] = RawUnit;
  v["timestamp"] = FormatJsonTime(Timestamp);
  return v;
}

Result<DeviceLastReading> DeviceLastReading::FromJson(const json::Value& v) {
  DeviceLastReading l;
  RecordReader r(v, "DeviceLastReading");
  r.Number("raw", l.Raw).String("unit", l.Unit).String("rawUnit", l.RawUnit).Timestamp("timestamp", l.Timestamp);
  if (!r.status()) return r.status().error();
  if (const json::Value* value = FindMember(v, "value"); value != nullptr && !value->is_null()) {
    if (!value->is_number()) return FieldMismatch(*value, "DeviceLastReading", "value", "float64");
    l.Value = value->get<double>();
  }
  return l;
}

// --- Device ---

json::Value Device::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["name"] = Name;
  v["model"] = Model;
  v["analyticsLabel"] = AnalyticsLabel;
  v["type"] = Type;
  v["isEnabled"] = IsEnabled;
  v["status"] = Status;
  v["subStatus"] = SubStatus;
  v["lastConnectionCheck"] = FormatJsonTime(LastConnectionCheck);
  v["tags"] = Tags;
  v["group"] = Group;
  v["hardware"] = Hardware.ToJson();
  v["config"] = Config.ToJson();
  v["metadata"] = Metadata;
  v["dashboardPinned"] = DashboardPinned;
  v["dashboardOrder"] = DashboardOrder;
  v["controllerOrder"] = ControllerOrder;
  v["baseUnit"] = BaseUnit;
  v["displayUnit"] = DisplayUnit;
  v["displayUnits"] = DisplayUnits;
  v["calibrations"] = Calibrations;
  v["lastReading"] = LastReading ? LastReading->ToJson() : json::Value();
  v["resourceRole"] = ResourceRole;
  if (ParentDeviceID) v["parentDeviceId"] = *ParentDeviceID;
  if (Template && !Template->is_null()) v["template"] = *Template;
  if (ParentController) v["parentController"] = ControllerToJson(*ParentController);
  v["created_at"] = FormatJsonTime(CreatedAt);
  v["updated_at"] = FormatJsonTime(UpdatedAt);
  v["deleted_at"] = DeletedAt ? json::Value(FormatJsonTime(*DeletedAt)) : json::Value();
  return v;
}

Result<Device> Device::FromJson(const json::Value& body) {
  const std::string record = "Device";
  Device d;
  RecordReader r(body, record);
  r.String("id", d.ID)
      .String("name", d.Name)
      .String("model", d.Model)
      .String("analyticsLabel", d.AnalyticsLabel)
      .String("type", d.Type)
      .Bool("isEnabled", d.IsEnabled)
      .String("status", d.Status)
      .String("subStatus", d.SubStatus)
      .Timestamp("lastConnectionCheck", d.LastConnectionCheck)
      .String("group", d.Group)
      .Bool("dashboardPinned", d.DashboardPinned)
      .Int("dashboardOrder", d.DashboardOrder)
      .Int("controllerOrder", d.ControllerOrder)
      .String("baseUnit", d.BaseUnit)
      .String("displayUnit", d.DisplayUnit)
      .String("resourceRole", d.ResourceRole)
      .Timestamp("created_at", d.CreatedAt)
      .Timestamp("updated_at", d.UpdatedAt);
  if (!r.status()) return r.status().error();

  auto member = [&](std::string_view key) -> const json::Value* {
    const json::Value* m = FindMember(body, key);
    return m != nullptr && !m->is_null() ? m : nullptr;
  };
  if (const json::Value* tags = member("tags")) {
    if (!tags->is_array()) return FieldMismatch(*tags, record, "tags", "[]string");
    for (const auto& t : *tags)
      if (!t.is_string()) return FieldMismatch(t, record, "tags", "string");
    d.Tags = *tags;
  }
  if (const json::Value* hw = member("hardware")) {
    auto h = DeviceHardware::FromJson(*hw);
    if (!h) return h.error();
    d.Hardware = std::move(*h);
  }
  if (const json::Value* cfg = member("config")) {
    auto c = DeviceConfig::FromJson(*cfg);
    if (!c) return c.error();
    d.Config = std::move(*c);
  }
  if (const json::Value* m = member("metadata")) d.Metadata = *m;
  if (const json::Value* du = member("displayUnits")) {
    if (!du->is_object()) return FieldMismatch(*du, record, "displayUnits", "map[string]string");
    for (const auto& [k, t] : du->items())
      if (!t.is_string()) return FieldMismatch(t, record, "displayUnits", "string");
    d.DisplayUnits = *du;
  }
  if (const json::Value* cal = member("calibrations")) {
    if (!cal->is_object()) return FieldMismatch(*cal, record, "calibrations", "map");
    d.Calibrations = *cal;
  }
  if (const json::Value* lr = member("lastReading")) {
    auto l = DeviceLastReading::FromJson(*lr);
    if (!l) return l.error();
    d.LastReading = std::move(*l);
  }
  if (const json::Value* p = member("parentDeviceId")) {
    if (!p->is_string()) return FieldMismatch(*p, record, "parentDeviceId", "string");
    d.ParentDeviceID = p->get<std::string>();
  }
  if (member("deleted_at") != nullptr) {
    Time t = kZeroTime;
    RecordReader dr(body, record);
    dr.Timestamp("deleted_at", t);
    if (!dr.status()) return dr.status().error();
    d.DeletedAt = t;
  }
  return d;
}

// --- reads ---

Result<Device> FindDevice(Database& db, const std::string& id) {
  return FindWhere(db, "id = ? AND deleted_at IS NULL", id);
}

Result<Device> FindDeviceAnyState(Database& db, const std::string& id) { return FindWhere(db, "id = ?", id); }

Result<std::optional<Device>> FindDeviceByIdOrLabel(Database& db, const std::string& idOrLabel) {
  auto list = ListWhere(db, "(id = ?1 OR analytics_label = ?1) AND deleted_at IS NULL", "id LIMIT 1", {idOrLabel});
  if (!list) return list.error();
  if (list->empty()) return std::optional<Device>();
  return std::optional<Device>(std::move(list->front()));
}

Result<std::vector<Device>> ListDevices(Database& db, bool deleted) {
  return ListWhere(db, deleted ? "deleted_at IS NOT NULL" : "deleted_at IS NULL", "controller_order ASC, created_at ASC",
                   {});
}

Result<std::vector<Device>> ListChildDevices(Database& db, const std::string& parentId) {
  return ListWhere(db, "parent_device_id = ? AND deleted_at IS NULL", "rowid", {parentId});
}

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

Result<std::vector<Device>> ListOrphanDevices(Database& db) {
  // Hardware text that is not JSON names neither a controller nor a relay board.
  return ListWhere(db,
                   "deleted_at IS NULL AND parent_device_id IS NULL"
                   " AND COALESCE(CASE WHEN json_valid(hardware) THEN json_extract(hardware, '$.parentId') END, '') = ''"
                   " AND (COALESCE(CASE WHEN json_valid(hardware) THEN json_extract(hardware, '$.relayId') END, '') = ''"
                   "  OR EXISTS (SELECT 1 FROM relays r WHERE r.id = CASE WHEN json_valid(devices.hardware)"
                   "   THEN json_extract(devices.hardware, '$.relayId') END"
                   "   AND COALESCE(r.controller_id, '') = ''))",
                   "rowid", {});
}

Result<int64_t> CountDevicesByNameOrId(Database& db, const std::string& name, const std::string& id) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT count(*) FROM devices WHERE (name = ? OR id = ?) AND deleted_at IS NULL");
    q.bind(1, name);
    q.bind(2, id);
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
}

Result<std::optional<std::string>> FindExpanderChannelOccupant(Database& db, const std::string& expanderId,
                                                               int64_t channel, const std::string& excludeId) {
  return db.Try([&](SQLite::Database& c) -> std::optional<std::string> {
    SQLite::Statement q(c,
                        "SELECT name FROM devices WHERE deleted_at IS NULL AND id <> ?"
                        " AND CASE WHEN json_valid(hardware) THEN json_extract(hardware, '$.expanderId') END = ?"
                        " AND CASE WHEN json_valid(hardware) THEN COALESCE(json_extract(hardware, '$.expanderChannel'), 0)"
                        " END = ? ORDER BY rowid LIMIT 1");
    q.bind(1, excludeId);
    q.bind(2, expanderId);
    q.bind(3, channel);
    if (!q.executeStep()) return std::nullopt;
    return ReadText(q.getColumn(0));
  });
}

Result<BindingTarget> FindLiveRelay(Database& db, const std::string& id) { return FindBinding(db, "relays", id); }
Result<BindingTarget> FindLiveExpander(Database& db, const std::string& id) {
  return FindBinding(db, "expanders", id);
}

// --- writes ---

Status InsertDevice(Database& db, const Device& d) {
  return db.Try([&](SQLite::Database& c) {
    std::string marks;
    for (size_t i = 0; i < std::size(kColumnList); ++i) marks += i == 0 ? "?" : ", ?";
    SQLite::Statement q(c, "INSERT INTO devices (" + Columns() + ") VALUES (" + marks + ")");
    const auto values = RowValues(d);
    for (size_t i = 0; i < values.size(); ++i) Bind(q, static_cast<int>(i + 1), values[i]);
    q.exec();
  });
}

Status SaveDevice(Database& db, Device& d) {
  d.UpdatedAt = Now();
  return db.Try([&](SQLite::Database& c) {
    std::string sets;
    for (const auto& col : kColumnList) {
      if (std::string_view(col.name) == "id") continue;
      sets += (sets.empty() ? "" : ", ") + Quoted(col.name) + " = ?";
    }
    SQLite::Statement q(c, "UPDATE devices SET " + sets + " WHERE id = ?");
    const auto values = RowValues(d);
    int index = 1;
    for (size_t i = 1; i < values.size(); ++i) Bind(q, index++, values[i]);
    q.bind(index, d.ID);
    q.exec();
  });
}

Status DeleteDeviceRow(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "DELETE FROM devices WHERE id = ?");
    q.bind(1, id);
    q.exec();
  });
}

Status SetDeviceColumns(Database& db, const std::string& id,
                        const std::vector<std::pair<std::string, SqlValue>>& columns) {
  if (columns.empty()) return Status::Ok();
  std::string sets;
  bool hasUpdatedAt = false;
  for (const auto& [name, value] : columns) {
    const Column* col = ColumnByName(name);
    if (col == nullptr) return Error("unknown field: " + name);
    if (name == "updated_at") hasUpdatedAt = true;
    sets += (sets.empty() ? "" : ", ") + Quoted(col->name) + " = ?";
  }
  if (!hasUpdatedAt) sets += ", `updated_at` = ?";
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "UPDATE devices SET " + sets + " WHERE id = ? AND deleted_at IS NULL");
    int index = 1;
    for (const auto& [name, value] : columns) Bind(q, index++, value);
    if (!hasUpdatedAt) BindTime(q, index++, Now());
    q.bind(index, id);
    q.exec();
  });
}

Status SetDeviceConfig(Database& db, const std::string& id, const DeviceConfig& config) {
  return SetDeviceColumns(db, id, {{"config", json::Dump(config.ToJson())}});
}

Status SetDeviceHardware(Database& db, const std::string& id, const DeviceHardware& hardware) {
  return SetDeviceColumns(db, id, {{"hardware", json::Dump(hardware.ToJson())}});
}

std::optional<std::string> ResolveDeviceColumn(std::string_view key) {
  for (const auto& c : kColumnList)
    if (key == c.name || key == c.field) return std::string(c.name);
  const std::string snake = SnakeCase(key);
  if (ColumnByName(snake) != nullptr) return snake;
  return std::nullopt;
}

Status UpdateDeviceFields(Database& db, const std::string& id, const json::Value& fields) {
  if (!fields.is_object()) return Error("json: cannot unmarshal " + JsonKindName(fields) + " into value of type map");
  std::vector<std::pair<std::string, SqlValue>> columns;
  for (const auto& [key, value] : fields.items()) {
    auto name = ResolveDeviceColumn(key);
    if (!name) return Error("unknown field: " + key);
    auto v = ColumnValue(*ColumnByName(*name), key, value);
    if (!v) return v.error();
    // Two keys naming one column: the later one wins, as one write of a map would.
    bool replaced = false;
    for (auto& c : columns)
      if (c.first == *name) {
        c.second = *v;
        replaced = true;
      }
    if (!replaced) columns.emplace_back(*name, std::move(*v));
  }
  return SetDeviceColumns(db, id, columns);
}

Status ReorderDevices(Database& db, const std::vector<DeviceOrderItem>& items) {
  return db.Transaction([&](SQLite::Database& c) {
    const Time now = Now();
    for (const auto& item : items) {
      if (!item.DashboardOrder && !item.ControllerOrder) continue;
      std::string sets;
      if (item.DashboardOrder) sets += "dashboard_order = ?, ";
      if (item.ControllerOrder) sets += "controller_order = ?, ";
      SQLite::Statement q(c, "UPDATE devices SET " + sets + "updated_at = ? WHERE id = ? AND deleted_at IS NULL");
      int index = 1;
      if (item.DashboardOrder) q.bind(index++, *item.DashboardOrder);
      if (item.ControllerOrder) q.bind(index++, *item.ControllerOrder);
      BindTime(q, index++, now);
      q.bind(index, item.ID);
      q.exec();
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

// --- sensor history ---

Result<SensorAverage> CalculateSensorAverage(Database& db, const std::string& idOrLabel, int64_t periodSeconds) {
  if (periodSeconds < 1) return Error("invalid period " + std::to_string(periodSeconds) + " seconds");
  // Stored times may carry any offset (or none, for UTC): compare instants, not texts.
  const Time since = Now() - std::chrono::seconds(periodSeconds);
  auto r = db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT avg(sensor_val), count(sensor_val) FROM execution_traces"
                        " WHERE event_type = 'BLOCK_END' AND (device_id = ?1 OR analytics_label = ?1)"
                        " AND sensor_val IS NOT NULL AND julianday(timestamp) >= julianday(?2)");
    q.bind(1, idOrLabel);
    BindTime(q, 2, since);
    q.executeStep();
    SensorAverage a;
    a.Count = q.getColumn(1).getInt64();
    if (a.Count > 0) a.Value = q.getColumn(0).getDouble();
    return a;
  });
  if (!r) return Error::Wrap("failed to query sensor history: ", r.error());
  if (r->Count == 0) return Error("no historical readings in window");
  return r;
}

}  // namespace vm::db
