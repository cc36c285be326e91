#include "db/relay_store.h"

#include <SQLiteCpp/Statement.h>

#include <unordered_map>

#include "db/column_table.h"
#include "db/database.h"
#include "db/prepared.h"
#include "db/record_helpers.h"
#include "db/record_json.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

// RelayTable order.
constexpr ColumnSpec kRelaySpecs[] = {
    {"id", ColumnKind::Text},
    {"name", ColumnKind::Text},
    {"type", ColumnKind::Text},
    {"status", ColumnKind::Text},
    {"controller_id", ColumnKind::Text},
    {"channels", ColumnKind::Json},
    {"connection_strategy", ColumnKind::Text},
    {"config", ColumnKind::Json},
    {"created_at", ColumnKind::Time},
    {"updated_at", ColumnKind::Time},
    {"deleted_at", ColumnKind::Time},
};

const ColumnTable& RelayTable() {
  static const ColumnTable table("relays", kRelaySpecs);
  return table;
}

constexpr const char* kRelayColumns =
    "id, name, type, status, controller_id, channels, connection_strategy, config, created_at, updated_at, "
    "deleted_at";

// The board id of a device row's hardware JSON; rows whose hardware is not JSON name no board
// (json_extract of such text would fail the whole statement).
constexpr const char* kDeviceRelayId = "(CASE WHEN json_valid(hardware) THEN json_extract(hardware, '$.relayId') END)";

json::Value RelayTimeCell(Time t) { return FormatJsonTime(t); }

json::Value ChannelsJson(const std::optional<std::vector<RelayChannel>>& channels) {
  if (!channels) return nullptr;
  json::Value list = json::Value::array();
  for (const auto& ch : *channels) list.push_back(ch.ToJson());
  return list;
}

// Every column of the record, in table order.
RelayColumnValues RowColumns(const Relay& r) {
  return {
      {"id", r.ID},
      {"name", r.Name},
      {"type", r.Type},
      {"status", r.Status},
      {"controller_id", r.ControllerID ? json::Value(*r.ControllerID) : json::Value()},
      {"channels", ChannelsJson(r.Channels)},
      {"connection_strategy", r.ConnectionStrategy},
      {"config", r.Config},
      {"created_at", RelayTimeCell(r.CreatedAt)},
      {"updated_at", RelayTimeCell(r.UpdatedAt)},
      {"deleted_at", r.DeletedAt ? RelayTimeCell(*r.DeletedAt) : json::Value()},
  };
}

Relay ReadRelayRow(const SQLite::Statement& q) {
  Relay r;
  r.ID = ReadText(q.getColumn(0));
  r.Name = ReadText(q.getColumn(1));
  r.Type = ReadText(q.getColumn(2));
  r.Status = ReadText(q.getColumn(3));
  if (!q.getColumn(4).isNull()) r.ControllerID = q.getColumn(4).getString();
  if (!q.getColumn(5).isNull()) {
    if (auto parsed = json::TryParse(q.getColumn(5).getString())) r.Channels = ReadRelayChannels(*parsed);
  }
  r.ConnectionStrategy = ReadText(q.getColumn(6));
  r.ConfigText = ReadText(q.getColumn(7));
  if (auto parsed = json::TryParse(r.ConfigText); parsed && parsed->is_object()) r.Config = std::move(*parsed);
  r.CreatedAt = ReadTime(q.getColumn(8));
  r.UpdatedAt = ReadTime(q.getColumn(9));
  if (!q.getColumn(10).isNull()) r.DeletedAt = ReadTime(q.getColumn(10));
  return r;
}

// `where` is fixed text of this file; its one mark, if any, takes `arg`.
Result<std::vector<Relay>> SelectRelays(Database& db, const std::string& where, const std::string& arg = {}) {
  return db.Try([&](SQLite::Database& c) {
    Prepared qKept(c, std::string("SELECT ") + kRelayColumns + " FROM relays WHERE " + where + " ORDER BY rowid");
    SQLite::Statement& q = *qKept;
    if (where.find('?') != std::string::npos) q.bind(1, arg);
    std::vector<Relay> out;
    while (q.executeStep()) out.push_back(ReadRelayRow(q));
    return out;
  });
}

Result<Relay> SelectRelay(Database& db, const std::string& where, const std::string& id) {
  auto rows = SelectRelays(db, where, id);
  if (!rows) return rows.error();
  if (rows->empty()) return Error("record not found");
  return std::move(rows->front());
}

// Decodes one channel of a request body; `record` names it in the decoder's texts.
Result<RelayChannel> ChannelFromJson(const json::Value& v, const std::string& record) {
  RelayChannel ch;
  if (!v.is_object() && !v.is_null()) return MismatchError(v, "Relay", "channels", "RelayChannel");
  RecordReader r(v, record);
  r.Int("channelIndex", ch.ChannelIndex)
      .String("controllerPortId", ch.ControllerPortID)
      .Bool("isOccupied", ch.IsOccupied);
  if (!r.status()) return r.status().error();
  if (const json::Value* by = FindMember(v, "occupiedBy"); by != nullptr && !by->is_null()) {
    if (!by->is_object()) return MismatchError(*by, record, "occupiedBy", "RelayOccupant");
    RelayOccupant o;
    RecordReader br(*by, record + ".occupiedBy");
    br.String("type", o.Type).String("id", o.ID).String("name", o.Name);
    if (!br.status()) return br.status().error();
    ch.OccupiedBy = std::move(o);
  }
  return ch;
}

}  // namespace

std::string RelaySelectColumns() { return kRelayColumns; }

Relay ReadStoredRelay(const SQLite::Statement& q) { return ReadRelayRow(q); }

RelayColumnValues RelayRowColumns(const Relay& r) { return RowColumns(r); }

json::Value RelayChannel::ToJson() const {
  json::Value v = json::Value::object();
  v["channelIndex"] = ChannelIndex;
  v["controllerPortId"] = ControllerPortID;
  v["isOccupied"] = IsOccupied;
  if (OccupiedBy) {
    json::Value by = json::Value::object();
    by["type"] = OccupiedBy->Type;
    by["id"] = OccupiedBy->ID;
    by["name"] = OccupiedBy->Name;
    v["occupiedBy"] = std::move(by);
  }
  return v;
}

const RelayChannel* Relay::FindChannel(int64_t index) const {
  if (!Channels) return nullptr;
  for (const auto& ch : *Channels)
    if (ch.ChannelIndex == index) return &ch;
  return nullptr;
}

const std::string& Relay::ControllerId() const {
  static const std::string kNone;
  return ControllerID ? *ControllerID : kNone;
}

json::Value Relay::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["name"] = Name;
  v["type"] = Type;
  v["status"] = Status;
  v["controllerId"] = ControllerID ? json::Value(*ControllerID) : json::Value();
  if (Controller) v["controller"] = ControllerToJson(*Controller);
  v["channels"] = ChannelsJson(Channels);
  v["connectionStrategy"] = ConnectionStrategy;
  v["config"] = Config.is_object() && !Config.empty() ? Config : json::Value();
  v["CreatedAt"] = FormatJsonTime(CreatedAt);
  v["UpdatedAt"] = FormatJsonTime(UpdatedAt);
  v["DeletedAt"] = DeletedAt ? json::Value(FormatJsonTime(*DeletedAt)) : json::Value();
  return v;
}

Result<Relay> Relay::FromJson(const json::Value& body) {
  Relay r;
  RecordReader rd(body, "Relay");
  Time deletedAt = kZeroTime;
  rd.String("id", r.ID).String("name", r.Name).String("type", r.Type).String("status", r.Status);
  if (!rd.status()) return rd.status().error();
  if (const json::Value* m = FindMember(body, "controllerId"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return MismatchError(*m, "Relay", "controllerId", "string");
    r.ControllerID = m->get<std::string>();
  }
  // A controller sent along is the client's copy of a listing: read for its kind, not stored.
  if (const json::Value* m = FindMember(body, "controller"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return MismatchError(*m, "Relay", "controller", "Controller");
    if (auto c = ControllerFromJson(*m); !c) return c.error();
  }
  if (const json::Value* m = FindMember(body, "channels"); m != nullptr && !m->is_null()) {
    if (!m->is_array()) return MismatchError(*m, "Relay", "channels", "[]RelayChannel");
    std::vector<RelayChannel> channels;
    for (const auto& element : *m) {
      auto ch = ChannelFromJson(element, "Relay.channels");
      if (!ch) return ch.error();
      channels.push_back(std::move(*ch));
    }
    r.Channels = std::move(channels);
  }
  rd.String("connectionStrategy", r.ConnectionStrategy);
  if (!rd.status()) return rd.status().error();
  if (const json::Value* m = FindMember(body, "config"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return MismatchError(*m, "Relay", "config", "map");
    r.Config = *m;
  }
  rd.Timestamp("CreatedAt", r.CreatedAt).Timestamp("UpdatedAt", r.UpdatedAt).Timestamp("DeletedAt", deletedAt);
  if (!rd.status()) return rd.status().error();
  if (!IsZeroTime(deletedAt)) r.DeletedAt = deletedAt;
  return r;
}

json::Value RelayListJson(const std::vector<Relay>& relays) {
  json::Value list = json::Value::array();
  for (const auto& r : relays) list.push_back(r.ToJson());
  return list;
}

std::optional<std::vector<RelayChannel>> ReadRelayChannels(const json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<RelayChannel> out;
  for (const auto& element : v) {
    RelayChannel ch;
    if (element.is_object()) {
      if (const json::Value* m = FindMember(element, "channelIndex")) ch.ChannelIndex = json::Int64Of(*m).value_or(0);
      if (const json::Value* m = FindMember(element, "controllerPortId"); m != nullptr && m->is_string())
        ch.ControllerPortID = m->get<std::string>();
      if (const json::Value* m = FindMember(element, "isOccupied"); m != nullptr && m->is_boolean())
        ch.IsOccupied = m->get<bool>();
      if (const json::Value* m = FindMember(element, "occupiedBy"); m != nullptr && m->is_object()) {
        RelayOccupant o;
        for (auto [key, out] : {std::pair{"type", &o.Type}, {"id", &o.ID}, {"name", &o.Name}})
          if (const json::Value* t = FindMember(*m, key); t != nullptr && t->is_string()) *out = t->get<std::string>();
        ch.OccupiedBy = std::move(o);
      }
    }
    out.push_back(std::move(ch));
  }
  return out;
}

Result<Relay> FindLiveRelay(Database& db, const std::string& id) {
  return SelectRelay(db, "id = ? AND deleted_at IS NULL", id);
}

Result<Relay> FindRelayAnyState(Database& db, const std::string& id) { return SelectRelay(db, "id = ?", id); }

Result<std::vector<Relay>> ListRelays(Database& db, bool deleted) {
  auto rows = SelectRelays(db, deleted ? "deleted_at IS NOT NULL" : "deleted_at IS NULL");
  if (!rows) return rows.error();
  std::vector<std::string> ids;
  for (const auto& r : *rows)
    if (!r.ControllerId().empty()) ids.push_back(r.ControllerId());
  if (ids.empty()) return rows;
  auto controllers = FindLiveControllers(db, ids);
  if (!controllers) return controllers.error();
  std::unordered_map<std::string, const ControllerRow*> byId;
  for (const auto& c : *controllers) byId.emplace(c.ID, &c);
  for (auto& r : *rows) {
    auto it = byId.find(r.ControllerId());
    if (it != byId.end()) r.Controller = *it->second;
  }
  return rows;
}

Result<std::vector<Relay>> ListOrphanRelays(Database& db) {
  return SelectRelays(db, "deleted_at IS NULL AND (controller_id IS NULL OR controller_id = '')");
}

Result<int64_t> CountRelaysByNameOrId(Database& db, const std::string& name, const std::string& id) {
  return RelayTable().CountLiveByNameOrId(db, name, id);
}

Status InsertRelay(Database& db, const Relay& r) { return RelayTable().Insert(db, RowColumns(r)); }

Status SaveRelay(Database& db, const Relay& r) { return RelayTable().Save(db, r.ID, RowColumns(r)); }

Status RestoreRelayRow(Database& db, const std::string& id, const std::string& newName) {
  RelayColumnValues values = {{"deleted_at", nullptr}};  // updated_at is renewed with it
  if (!newName.empty()) values.emplace_back("name", newName);
  return RelayTable().UpdateAnyState(db, id, values);
}

Status DeleteRelayRow(Database& db, const std::string& id) { return RelayTable().DeleteById(db, id); }

const std::vector<std::string_view>& RelayColumns() { return RelayTable().Columns(); }

Status UpdateRelayColumns(Database& db, const std::string& id, const RelayColumnValues& given) {
  return RelayTable().UpdateLive(db, id, given);
}

Result<int64_t> CountRelayDevices(Database& db, const std::string& relayId) {
  return db.Try([&](SQLite::Database& c) -> int64_t {
    SQLite::Statement q(
        c, std::string("SELECT count(*) FROM devices WHERE deleted_at IS NULL AND ") + kDeviceRelayId + " = ?");
    q.bind(1, relayId);
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
}

Result<std::vector<std::string>> ListRelayDeviceIds(Database& db, const std::string& relayId) {
  return db.Try([&](SQLite::Database& c) {
    Prepared qKept(c, std::string("SELECT id FROM devices WHERE deleted_at IS NULL AND ") + kDeviceRelayId +
                          " = ? ORDER BY rowid");
    SQLite::Statement& q = *qKept;
    q.bind(1, relayId);
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(ReadText(q.getColumn(0)));
    return out;
  });
}

Status DetachRelayDevices(Database& db, const std::string& relayId) {
  return db.Try([&](SQLite::Database& c) {
    Prepared qKept(c, std::string("UPDATE devices SET hardware = json_remove(hardware, '$.parentId') "
                                  "WHERE deleted_at IS NULL AND ") +
                          kDeviceRelayId + " = ?");
    SQLite::Statement& q = *qKept;
    q.bind(1, relayId);
    q.exec();
  });
}

}  // namespace vm::db
