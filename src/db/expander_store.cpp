/*
 * Reads and writes the "expanders" table, converts its records to and from JSON, and looks after
 * the links that devices hold to an expander. Reads go through SelectExpanders, which selects a
 * fixed column list and fills a record by position; EmbedControllers then adds the controllers
 * where a caller wants them. Writes turn a record or single values into column and value pairs and
 * leave the SQL to the shared ColumnTable. Stored JSON is read leniently, while a JSON body is
 * checked strictly and refused with an error. Devices refer to an expander from inside their
 * hardware JSON, so those queries extract the id from it.
 */
#include "db/expander_store.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cmath>
#include <unordered_map>
#include <utility>

#include "db/column_table.h"
#include "db/database.h"
#include "db/prepared.h"
#include "db/record_helpers.h"
#include "db/record_json.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

// In table order; the one source of every column name that reaches SQL text.
constexpr ColumnSpec kExpanderSpecs[] = {
    {"id", ColumnKind::Text},
    {"name", ColumnKind::Text},
    {"definition_id", ColumnKind::Text},
    {"type", ColumnKind::Text},
    {"provided_pin_type", ColumnKind::Text},
    {"status", ColumnKind::Text},
    {"controller_id", ColumnKind::Text},
    {"bus_port_id", ColumnKind::Text},
    {"i2_c_address", ColumnKind::Int},
    {"channels", ColumnKind::JsonText},
    {"config", ColumnKind::JsonText},
    {"controller_order", ColumnKind::Int},
    {"created_at", ColumnKind::Time},
    {"updated_at", ColumnKind::Time},
    {"deleted_at", ColumnKind::Time},
};

// Built on first use and shared by the writes below, which take their column names from it.
const ColumnTable& ExpanderTable() {
  static const ColumnTable table("expanders", kExpanderSpecs);
  return table;
}

// ReadExpanderRow takes these by position, so a new column needs the same place here and there,
// plus an entry in kExpanderSpecs and in RowColumns.
constexpr const char* kExpanderColumns =
    "id, name, definition_id, type, provided_pin_type, status, controller_id, bus_port_id, i2_c_address, channels, "
    "config, controller_order, created_at, updated_at, deleted_at";

// The stored channel list. One unreadable cell or element must not hide the module from whoever
// initialises or drives it: text that is not a JSON list reads as no channels, an element without
// a whole-number "channelIndex" is passed over, and a member of the wrong kind reads as unset.
std::optional<std::vector<ExpanderChannel>> ReadChannels(const SQLite::Column& c) {
  // Unset differs from empty: a NULL cell or broken text gives no list, while "[]" gives a list
  // without entries.
  if (c.isNull()) return std::nullopt;
  auto v = json::TryParse(c.getString());
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<ExpanderChannel> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    const json::Value* index = item.is_object() ? FindMember(item, "channelIndex") : nullptr;
    // For example, [{"channelIndex":2,"name":5},{"name":"x"},7] yields one channel: index 2 with
    // its name left unset. The second element has no index and the third is not an object.
    const std::optional<int64_t> n = index != nullptr ? json::Int64Of(*index) : std::nullopt;
    if (!n) continue;
    ExpanderChannel ch;
    ch.ChannelIndex = *n;
    if (const json::Value* name = FindMember(item, "name"); name != nullptr && name->is_string())
      ch.Name = name->get<std::string>();
    if (const json::Value* occ = FindMember(item, "isOccupied"); occ != nullptr && occ->is_boolean())
      ch.IsOccupied = occ->get<bool>();
    if (const json::Value* by = FindMember(item, "occupiedBy"); by != nullptr && by->is_object()) ch.OccupiedBy = *by;
    out.push_back(std::move(ch));
  }
  return out;
}

// NULL, broken text, a value that is not an object and an empty object all become null, so callers
// have one form of "no config" to test for.
json::Value ReadConfig(const SQLite::Column& c) {
  if (c.isNull()) return nullptr;
  auto v = json::TryParse(c.getString());
  if (!v || !v->is_object() || v->empty()) return nullptr;
  return std::move(*v);
}

// Each read advances the index by one, so the order of these lines is the order of
// kExpanderColumns; swapping two of them would fill the wrong members without an error.
Expander ReadExpanderRow(const SQLite::Statement& q) {
  Expander e;
  int i = 0;
  e.ID = ReadText(q.getColumn(i++));
  e.Name = ReadText(q.getColumn(i++));
  e.DefinitionID = ReadText(q.getColumn(i++));
  e.Type = ReadText(q.getColumn(i++));
  e.ProvidedPinType = ReadText(q.getColumn(i++));
  e.Status = ReadText(q.getColumn(i++));
  // The optional keeps NULL apart from an empty id, and RowColumns writes the two back
  // differently.
  if (const auto c = q.getColumn(i++); !c.isNull()) e.ControllerID = c.getString();
  e.BusPortID = ReadText(q.getColumn(i++));
  e.I2CAddress = q.getColumn(i++).getInt64();
  e.Channels = ReadChannels(q.getColumn(i++));
  e.Config = ReadConfig(q.getColumn(i++));
  e.ControllerOrder = q.getColumn(i++).getInt64();
  e.CreatedAt = ReadTime(q.getColumn(i++));
  e.UpdatedAt = ReadTime(q.getColumn(i++));
  if (const auto c = q.getColumn(i++); !c.isNull()) e.DeletedAt = ReadTime(c);
  return e;
}

// `where` is fixed text of this file; its one mark, if any, takes `arg`. Insertion order.
Result<std::vector<Expander>> SelectExpanders(Database& db, const std::string& where, const std::string& arg) {
  return db.Try([&](SQLite::Database& c) {
    Prepared qKept(c, std::string("SELECT ") + kExpanderColumns + " FROM expanders WHERE " + where + " ORDER BY rowid");
    SQLite::Statement& q = *qKept;
    // SQLite refuses a bind to a mark that does not exist, so a condition without one, as in
    // ListExpanders, must skip this.
    if (where.find('?') != std::string::npos) q.bind(1, arg);
    std::vector<Expander> out;
    while (q.executeStep()) out.push_back(ReadExpanderRow(q));
    // No match is an empty list and a success here; the lookups of a single record turn it into
    // "record not found".
    return out;
  });
}

Result<Expander> SelectExpander(Database& db, const std::string& where, const std::string& arg) {
  auto rows = SelectExpanders(db, where, arg);
  if (!rows) return rows.error();
  if (rows->empty()) return Error("record not found");
  return std::move(rows->front());
}

// Fills each expander's Controller with its live controller, all read in one statement per 500
// ids; one controller record is shared by all its expanders. A failed read leaves them empty.
void EmbedControllers(Database& db, std::vector<Expander>& list) {
  // Expanders on the same controller add its id repeatedly; the map below holds one record for
  // each id whatever the lookup returns.
  std::vector<std::string> ids;
  for (const auto& e : list)
    if (!e.ControllerId().empty()) ids.push_back(e.ControllerId());
  // Without any controller id no query is made.
  if (ids.empty()) return;
  auto controllers = FindLiveControllers(db, ids);
  if (!controllers) return;
  std::unordered_map<std::string, std::shared_ptr<const ControllerRow>> byId;
  for (auto& c : *controllers) {
    // The id is copied out first because the next line moves the whole record; reading c.ID in the
    // same call could happen after the move.
    std::string id = c.ID;
    byId.emplace(std::move(id), std::make_shared<const ControllerRow>(std::move(c)));
  }
  for (auto& e : list) {
    // An expander whose controller was not found keeps an empty Controller, and ToJson then leaves
    // "controller" out.
    if (auto it = byId.find(e.ControllerId()); it != byId.end()) e.Controller = it->second;
  }
}

// JSON columns hold text, so {"a":1} is passed on as a string containing that JSON. Null stays
// null and is not turned into the text "null".
json::Value ExpanderJsonCell(const json::Value& v) { return v.is_null() ? json::Value() : json::Value(json::Dump(v)); }
json::Value ExpanderTimeCell(Time t) { return FormatJsonTime(t); }

// Used for the answer and for the stored column alike, so an unset list is null in both and an
// empty one is [].
json::Value ChannelsValue(const std::optional<std::vector<ExpanderChannel>>& channels) {
  if (!channels) return nullptr;
  json::Value list = json::Value::array();
  for (const auto& ch : *channels) list.push_back(ch.ToJson());
  return list;
}

// Every column of the record, in table order.
ExpanderColumnValues RowColumns(const Expander& e) {
  // The optional members give null when unset. The embedded Controller is no column and is left
  // out, so changes to it are not saved with the expander.
  return {
      {"id", e.ID},
      {"name", e.Name},
      {"definition_id", e.DefinitionID},
      {"type", e.Type},
      {"provided_pin_type", e.ProvidedPinType},
      {"status", e.Status},
      {"controller_id", e.ControllerID ? json::Value(*e.ControllerID) : json::Value()},
      {"bus_port_id", e.BusPortID},
      {"i2_c_address", e.I2CAddress},
      {"channels", ExpanderJsonCell(ChannelsValue(e.Channels))},
      {"config", ExpanderJsonCell(e.Config)},
      {"controller_order", e.ControllerOrder},
      {"created_at", ExpanderTimeCell(e.CreatedAt)},
      {"updated_at", ExpanderTimeCell(e.UpdatedAt)},
      {"deleted_at", e.DeletedAt ? ExpanderTimeCell(*e.DeletedAt) : json::Value()},
  };
}

// Goes through UpdateExpanderColumns, so it is bound to live rows like any other partial update.
Status SetColumn(Database& db, const char* column, const std::string& id, const json::Value& value) {
  return UpdateExpanderColumns(db, id, {{column, value}});
}

// The hardware JSON of a device row names the expander: text that is not JSON names none.
constexpr const char* kNamesExpander =
    "CASE WHEN json_valid(hardware) THEN json_extract(hardware, '$.expanderId') END = ?";

// `record` is the name used in errors: "ExpanderChannel" for a channel decoded alone,
// "Expander.channels" for one inside an expander. Unlike ReadChannels, a member of the wrong kind
// is an error here.
Result<ExpanderChannel> DecodeChannel(const json::Value& v, const std::string& record) {
  ExpanderChannel ch;
  RecordReader r(v, record);
  r.Int("channelIndex", ch.ChannelIndex).String("name", ch.Name).Bool("isOccupied", ch.IsOccupied);
  if (!r.status()) return r.status().error();
  // Missing and null both leave OccupiedBy null; any other value that is not an object is refused.
  if (const json::Value* by = FindMember(v, "occupiedBy"); by != nullptr && !by->is_null()) {
    if (!by->is_object()) return MismatchError(*by, record, "occupiedBy", "map");
    ch.OccupiedBy = *by;
  }
  return ch;
}

}  // namespace

// --- records ---

json::Value ExpanderChannel::ToJson() const {
  // This is the stored form too, so these keys must stay the ones ReadChannels looks for.
  // "occupiedBy" is left out when null, while the other three are written even when empty.
  json::Value v = json::Value::object();
  v["channelIndex"] = ChannelIndex;
  v["name"] = Name;
  v["isOccupied"] = IsOccupied;
  if (!OccupiedBy.is_null()) v["occupiedBy"] = OccupiedBy;
  return v;
}

Result<ExpanderChannel> ExpanderChannel::FromJson(const json::Value& v) { return DecodeChannel(v, "ExpanderChannel"); }

// Matches the channel's own number, not its place in the list, and the first one wins if a number
// is repeated. The pointer leads into Channels and is void once that list changes or the expander
// is gone.
const ExpanderChannel* Expander::FindChannel(int64_t index) const {
  if (!Channels) return nullptr;
  for (const auto& ch : *Channels)
    if (ch.ChannelIndex == index) return &ch;
  return nullptr;
}

// The three time keys begin with a capital, unlike the rest, and FromJson reads them by the same
// spelling. "controller" appears only when a controller has been embedded.
json::Value Expander::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["name"] = Name;
  v["definitionId"] = DefinitionID;
  v["type"] = Type;
  v["providedPinType"] = ProvidedPinType;
  v["status"] = Status;
  v["controllerId"] = ControllerID ? json::Value(*ControllerID) : json::Value();
  if (Controller) v["controller"] = ControllerToJson(*Controller);
  v["busPortId"] = BusPortID;
  v["i2cAddress"] = I2CAddress;
  v["channels"] = ChannelsValue(Channels);
  v["config"] = Config.is_object() && !Config.empty() ? Config : json::Value();
  v["controllerOrder"] = ControllerOrder;
  v["CreatedAt"] = FormatJsonTime(CreatedAt);
  v["UpdatedAt"] = FormatJsonTime(UpdatedAt);
  v["DeletedAt"] = DeletedAt ? json::Value(FormatJsonTime(*DeletedAt)) : json::Value();
  return v;
}

// Decodes in stages and stops at the first one that fails: the plain members, then channels, then
// config, then the order and times. An embedded "controller" in the body is not read.
Result<Expander> Expander::FromJson(const json::Value& body) {
  const std::string record = "Expander";
  Expander e;
  RecordReader r(body, record);
  std::string controllerId;
  Time deletedAt = kZeroTime;
  r.String("id", e.ID)
      .String("name", e.Name)
      .String("definitionId", e.DefinitionID)
      .String("type", e.Type)
      .String("providedPinType", e.ProvidedPinType)
      .String("status", e.Status)
      .String("controllerId", controllerId)
      .String("busPortId", e.BusPortID)
      .Int("i2cAddress", e.I2CAddress);
  if (!r.status()) return r.status().error();
  // The reader's plain string cannot tell a missing id from an empty one, so the body is asked
  // again: "" sets an empty id, null or a missing key leaves it unset.
  if (const json::Value* m = FindMember(body, "controllerId"); m != nullptr && m->is_string())
    e.ControllerID = controllerId;
  if (const json::Value* ch = FindMember(body, "channels"); ch != nullptr && !ch->is_null()) {
    if (!ch->is_array()) return MismatchError(*ch, record, "channels", "[]ExpanderChannel");
    std::vector<ExpanderChannel> list;
    for (const auto& item : *ch) {
      // A null element becomes a channel with default values instead of an error, so [null,
      // {"channelIndex":1}] gives two entries.
      if (item.is_null()) {
        list.emplace_back();
        continue;
      }
      if (!item.is_object()) return MismatchError(item, record, "channels", "ExpanderChannel");
      auto decoded = DecodeChannel(item, record + ".channels");
      if (!decoded) return decoded.error();
      list.push_back(std::move(*decoded));
    }
    // Reached for an empty list as well, which is thus kept apart from a missing or null one.
    e.Channels = std::move(list);
  }
  if (const json::Value* cfg = FindMember(body, "config"); cfg != nullptr && !cfg->is_null()) {
    if (!cfg->is_object()) return MismatchError(*cfg, record, "config", "map");
    // An empty object is dropped, matching how ReadConfig treats a stored one.
    if (!cfg->empty()) e.Config = *cfg;
  }
  RecordReader rest(body, record);
  rest.Int("controllerOrder", e.ControllerOrder)
      .Timestamp("CreatedAt", e.CreatedAt)
      .Timestamp("UpdatedAt", e.UpdatedAt)
      .Timestamp("DeletedAt", deletedAt);
  if (!rest.status()) return rest.status().error();
  // A missing or zero "DeletedAt" means the expander is live, so the member stays unset.
  if (!IsZeroTime(deletedAt)) e.DeletedAt = deletedAt;
  return e;
}

// Appends one JSON list to whatever `out` already holds; no expanders give [].
void WriteExpanderList(std::string& out, const std::vector<Expander>& expanders) {
  json::Value list = json::Value::array();
  for (const auto& e : expanders) list.push_back(e.ToJson());
  out += json::Dump(list);
}

// --- reads ---

Result<Expander> FindLiveExpander(Database& db, const std::string& id) {
  return SelectExpander(db, "id = ? AND deleted_at IS NULL", id);
}

Result<Expander> FindLiveExpanderWithController(Database& db, const std::string& id) {
  auto rows = SelectExpanders(db, "id = ? AND deleted_at IS NULL", id);
  if (!rows) return rows.error();
  if (rows->empty()) return Error("record not found");
  // A failed controller read does not fail the lookup; the expander is then returned without its
  // controller.
  EmbedControllers(db, *rows);
  return std::move(rows->front());
}

// Also finds rows whose deleted_at is set, which the live lookups pass over.
Result<Expander> FindExpanderAnyState(Database& db, const std::string& id) { return SelectExpander(db, "id = ?", id); }

Result<std::vector<Expander>> ListExpanders(Database& db, bool deleted) {
  auto rows = SelectExpanders(db, deleted ? "deleted_at IS NOT NULL" : "deleted_at IS NULL", "");
  if (rows) EmbedControllers(db, *rows);
  return rows;
}

Result<std::vector<Expander>> ListControllerExpanders(Database& db, const std::string& controllerId) {
  // Controllers are not embedded here, so Controller stays empty in the results.
  return SelectExpanders(db, "controller_id = ? AND deleted_at IS NULL", controllerId);
}

Result<int64_t> CountExpandersByNameOrId(Database& db, const std::string& name, const std::string& id) {
  return ExpanderTable().CountLiveByNameOrId(db, name, id);
}

// --- writes ---

Status InsertExpander(Database& db, const Expander& e) { return ExpanderTable().Insert(db, RowColumns(e)); }

// Passes on every column, unset members as null, so `e` should be a fully read record; use
// UpdateExpanderColumns to change single values.
Status SaveExpander(Database& db, const Expander& e) { return ExpanderTable().Save(db, e.ID, RowColumns(e)); }

// The row still has deleted_at set, so an update limited to live rows would miss it; hence
// UpdateAnyState. An empty newName keeps the stored name.
Status RestoreExpanderRow(Database& db, const std::string& id, const std::string& newName) {
  ExpanderColumnValues values = {{"deleted_at", nullptr}};  // updated_at is renewed with it
  if (!newName.empty()) values.emplace_back("name", newName);
  return ExpanderTable().UpdateAnyState(db, id, values);
}

Status DeleteExpanderRow(Database& db, const std::string& id) { return ExpanderTable().DeleteById(db, id); }

const std::vector<std::string_view>& ExpanderColumns() { return ExpanderTable().Columns(); }

Status UpdateExpanderColumns(Database& db, const std::string& id, const ExpanderColumnValues& given) {
  return ExpanderTable().UpdateLive(db, id, given);
}

Status SetExpanderI2CAddress(Database& db, const std::string& id, int64_t address) {
  return SetColumn(db, "i2_c_address", id, address);
}

// A null config clears the column. An empty object is stored as text but reads back as null
// through ReadConfig.
Status SetExpanderConfig(Database& db, const std::string& id, const json::Value& config) {
  return SetColumn(db, "config", id, ExpanderJsonCell(config));
}

// --- the devices on an expander ---

Result<int64_t> CountExpanderDevices(Database& db, const std::string& expanderId) {
  // count(*) without grouping yields exactly one row even when nothing matches, so the step's
  // result needs no test.
  return db.Try([&](SQLite::Database& c) -> int64_t {
    SQLite::Statement q(c, std::string("SELECT count(*) FROM devices WHERE deleted_at IS NULL AND ") + kNamesExpander);
    q.bind(1, expanderId);
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
}

Status DetachExpanderDevices(Database& db, const std::string& expanderId) {
  // Removes just the three link keys: {"expanderId":"x","expanderChannel":3,"pin":4} becomes
  // {"pin":4}. Absent keys are ignored by json_remove, and the condition admits valid JSON only,
  // so it does not fail on broken text.
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, std::string("UPDATE devices SET hardware = json_remove(hardware, '$.parentId', "
                                       "'$.expanderId', '$.expanderChannel') WHERE deleted_at IS NULL AND ") +
                               kNamesExpander);
    q.bind(1, expanderId);
    q.exec();
  });
}

Result<std::vector<ExpanderOccupant>> ListExpanderOccupants(Database& db) {
  return db.Try([&](SQLite::Database& c) {
    // The inner query extracts both values once under short names, and the CASE keeps json_extract
    // away from text that is not JSON. The typeof test drops ids that are numbers or missing.
    SQLite::Statement q(c,
                        "SELECT id, name, e, ch FROM (SELECT id, name, controller_order, created_at, rowid AS rid, "
                        "CASE WHEN json_valid(hardware) THEN json_extract(hardware, '$.expanderId') END AS e, "
                        "CASE WHEN json_valid(hardware) THEN json_extract(hardware, '$.expanderChannel') END AS ch "
                        "FROM devices WHERE deleted_at IS NULL) "
                        "WHERE typeof(e) = 'text' AND e <> '' ORDER BY controller_order, created_at, rid");
    std::vector<ExpanderOccupant> out;
    while (q.executeStep()) {
      ExpanderOccupant o;
      const SQLite::Column ch = q.getColumn(3);
      switch (ch.getType()) {
        // The device names an expander but no channel; it is still listed, with Channel left at
        // its default.
        case SQLITE_NULL:
          break;
        case SQLITE_INTEGER:
          o.Channel = ch.getInt64();
          break;
        case SQLITE_FLOAT: {
          const double d = ch.getDouble();
          // Accepts whole numbers written as fractions: 3.0 becomes 3, while 3.5 drops the device.
          // The upper bound is excluded because 2^63 is one more than an int64_t holds, and
          // casting a value out of range is undefined.
          if (std::floor(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) continue;
          o.Channel = static_cast<int64_t>(d);
          break;
        }
        default:
          // A channel given as text passes over the device: this continues the row loop, not just
          // the switch.
          continue;
      }
      o.DeviceID = ReadText(q.getColumn(0));
      o.DeviceName = ReadText(q.getColumn(1));
      o.ExpanderID = q.getColumn(2).getString();
      out.push_back(std::move(o));
    }
    return out;
  });
}

}  // namespace vm::db
