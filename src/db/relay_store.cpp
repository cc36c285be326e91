/*
 * Maps relay boards between their JSON form, the Relay record and the rows of "relays", and runs
 * the statements on them. Two tables do the work: the field table of Relay::Table() decodes bodies
 * and reads rows, while the column table of RelayTable() takes lists of column names and values
 * for the writes and for the count by name or id. The board reads go through SelectRelays,
 * whole-record writes through RowColumns. Request bodies are decoded strictly, stored cells
 * leniently, so a damaged row can still be listed. The device statements at the end share one SQL
 * expression for a device's board.
 */
#include "db/relay_store.h"

#include <SQLiteCpp/Statement.h>

#include <unordered_map>

#include "db/column_table.h"
#include "db/database.h"
#include "db/field_table.h"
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

// Built on the first call and kept for the life of the process, so no other static initializer can
// meet it half made.
const ColumnTable& RelayTable() {
  static const ColumnTable table("relays", kRelaySpecs);
  return table;
}

// The board id of a device row's hardware JSON; rows whose hardware is not JSON name no board
// (json_extract of such text would fail the whole statement).
constexpr const char* kDeviceRelayId = "(CASE WHEN json_valid(hardware) THEN json_extract(hardware, '$.relayId') END)";

json::Value RelayTimeCell(Time t) { return FormatJsonTime(t); }

// The table name and the column names are empty because an occupant has no columns of its own: it
// exists only inside the channels JSON.
const FieldTable<RelayOccupant>& OccupantTable() {
  using O = RelayOccupant;
  static const FieldTable<O> t("Relay.channels.occupiedBy", "",
                               {{"type", "", &O::Type}, {"id", "", &O::ID}, {"name", "", &O::Name}});
  return t;
}

CustomField<RelayChannel> OccupantField() {
  return {
      [](const RelayChannel& ch) -> json::Value {
        // An absent occupant is given as null, which Omit::kNull in ChannelTable() then leaves out
        // of the channel's JSON.
        return ch.OccupiedBy ? OccupantTable().ToJson(*ch.OccupiedBy) : json::Value();
      },
      [](RelayChannel& ch, const json::Value& v, std::string_view record) -> Status {
        if (v.is_null()) return Status::Ok();
        if (!v.is_object()) return MismatchError(v, record, "occupiedBy", "RelayOccupant");
        // Decoded into a local first, so a member of the wrong kind leaves the channel without a
        // half-filled occupant.
        RelayOccupant o;
        if (Status st = OccupantTable().Decode(v, o); !st) return st;
        ch.OccupiedBy = std::move(o);
        return Status::Ok();
      },
  };
}

// A channel of a request body is named "Relay.channels" in the decoder's texts.
const FieldTable<RelayChannel>& ChannelTable() {
  using C = RelayChannel;
  static const FieldTable<C> t("Relay.channels", "",
                               {
                                   {"channelIndex", "", &C::ChannelIndex},
                                   {"controllerPortId", "", &C::ControllerPortID},
                                   {"isOccupied", "", &C::IsOccupied},
                                   {"occupiedBy", "", OccupantField(), Omit::kNull},
                               });
  return t;
}

// The JSON form, the cell writer of ChannelsField and RowColumns share this function, so a channel
// has the same shape in a response and in the row.
json::Value ChannelsJson(const std::optional<std::vector<RelayChannel>>& channels) {
  return RecordListJson(channels, ChannelTable());
}

// Every column of the record, in table order.
RelayColumnValues RowColumns(const Relay& r) {
  // Absent optionals are turned into an explicit null here. Config is passed as it stands: an
  // empty object goes on as {}, although ConfigField shows it as null in the JSON form.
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
  (void)Relay::Table().Read(q, r);  // every field reads; a bad JSON cell reads as none
  return r;
}

// A controller sent along is the client's copy of a listing: read for its kind, not stored.
CustomField<Relay> ControllerField() {
  return {
      [](const Relay& r) -> json::Value { return r.Controller ? ControllerToJson(*r.Controller) : json::Value(); },
      [](Relay&, const json::Value& v, std::string_view record) -> Status {
        if (v.is_null()) return Status::Ok();
        if (!v.is_object()) return MismatchError(v, record, "controller", "Controller");
        // Decoded only for its error: a controller with a member of the wrong kind fails the whole
        // body, while a good one is dropped and r.Controller stays empty.
        if (auto c = ControllerFromJson(v); !c) return c.error();
        return Status::Ok();
      },
  };
}

CustomField<Relay> ChannelsField() {
  // The four functions are, in this order, the JSON writer, the JSON reader, the cell writer and
  // the cell reader; ConfigField follows the same order.
  return {
      [](const Relay& r) -> json::Value { return ChannelsJson(r.Channels); },
      [](Relay& r, const json::Value& v, std::string_view record) -> Status {
        if (v.is_null()) return Status::Ok();
        return DecodeRecordList(v, record, "channels", "[]RelayChannel", "RelayChannel", ChannelTable(), r.Channels);
      },
      [](const Relay& r) -> std::optional<std::string> {
        // No value stands for NULL in the column. It is returned only for an absent list; an empty
        // one goes on to ChannelsJson.
        if (!r.Channels) return std::nullopt;
        return json::Dump(ChannelsJson(r.Channels));
      },
      [](Relay& r, const SQLite::Column& c) -> Status {
        // Cleared first, so that NULL, text that is not JSON and JSON that is not a list all end
        // as no channels. The status is still Ok, which lets ReadRelayRow ignore it.
        r.Channels.reset();
        if (!c.isNull()) {
          if (auto parsed = json::TryParse(c.getString())) r.Channels = ReadRelayChannels(*parsed);
        }
        return Status::Ok();
      },
  };
}

CustomField<Relay> ConfigField() {
  return {
      [](const Relay& r) -> json::Value {
        // An empty object and null look the same to a client: both come out as null.
        return r.Config.is_object() && !r.Config.empty() ? r.Config : json::Value();
      },
      [](Relay& r, const json::Value& v, std::string_view record) -> Status {
        if (v.is_null()) return Status::Ok();
        if (!v.is_object()) return MismatchError(v, record, "config", "map");
        r.Config = v;
        return Status::Ok();
      },
      [](const Relay& r) -> std::optional<std::string> {
        // Only null becomes NULL here; an empty object is written as the text {}, unlike in the
        // JSON form above.
        if (r.Config.is_null()) return std::nullopt;
        return json::Dump(r.Config);
      },
      [](Relay& r, const SQLite::Column& c) -> Status {
        // The text is kept before it is parsed, so a reader can tell a damaged cell from an empty
        // one. A cell holding [1,2] leaves Config null and ConfigText as "[1,2]".
        r.ConfigText = ReadText(c);
        r.Config = nullptr;
        if (auto parsed = json::TryParse(r.ConfigText); parsed && parsed->is_object()) r.Config = std::move(*parsed);
        return Status::Ok();
      },
  };
}

// `where` is fixed text of this file; its one mark, if any, takes `arg`.
Result<std::vector<Relay>> SelectRelays(Database& db, const std::string& where, const std::string& arg = {}) {
  return db.Try([&](SQLite::Database& c) {
    // The statement text depends only on `where`, since the id is bound and not written into it.
    // qKept must outlive q, which only refers to the statement it holds.
    Prepared qKept(c, Relay::Table().SelectSql() + " WHERE " + where + " ORDER BY rowid");
    SQLite::Statement& q = *qKept;
    // Binding parameter 1 of a statement without a mark is an error in SQLite, so the conditions
    // of the listings, which have none, skip it.
    if (where.find('?') != std::string::npos) q.bind(1, arg);
    return Relay::Table().ReadAll(q);
  });
}

Result<Relay> SelectRelay(Database& db, const std::string& where, const std::string& id) {
  auto rows = SelectRelays(db, where, id);
  if (!rows) return rows.error();
  // An empty result is a success for SelectRelays; it becomes an error only here, where one board
  // was asked for.
  if (rows->empty()) return Error("record not found");
  return std::move(rows->front());
}

}  // namespace

std::string RelaySelectColumns() { return Relay::Table().Columns(); }

// Reads the row that q stands on, so the caller must have stepped it first, and its columns must
// come in the order of RelaySelectColumns().
Relay ReadStoredRelay(const SQLite::Statement& q) { return ReadRelayRow(q); }

RelayColumnValues RelayRowColumns(const Relay& r) { return RowColumns(r); }

json::Value RelayChannel::ToJson() const { return ChannelTable().ToJson(*this); }

// With duplicate indexes the first channel wins. The pointer leads into Channels and is good only
// until that list is changed or the board goes away.
const RelayChannel* Relay::FindChannel(int64_t index) const {
  if (!Channels) return nullptr;
  for (const auto& ch : *Channels)
    if (ch.ChannelIndex == index) return &ch;
  return nullptr;
}

const std::string& Relay::ControllerId() const {
  // Static because a reference is returned: a local empty string would be gone by the time the
  // caller reads it.
  static const std::string kNone;
  return ControllerID ? *ControllerID : kNone;
}

const FieldTable<Relay>& Relay::Table() {
  using R = Relay;
  // Each entry gives the JSON key, the column and the member. "controller" has no column, so it
  // stays out of the SQL; the other entries stand in the same order as kRelaySpecs, and a new
  // column has to be added to both and to RowColumns.
  static const FieldTable<R> t("Relay", "relays",
                               {
                                   {"id", "id", &R::ID},
                                   {"name", "name", &R::Name},
                                   {"type", "type", &R::Type},
                                   {"status", "status", &R::Status},
                                   {"controllerId", "controller_id", &R::ControllerID},
                                   {"controller", "", ControllerField(), Omit::kNull},
                                   {"channels", "channels", ChannelsField()},
                                   {"connectionStrategy", "connection_strategy", &R::ConnectionStrategy},
                                   {"config", "config", ConfigField()},
                                   {"CreatedAt", "created_at", &R::CreatedAt},
                                   {"UpdatedAt", "updated_at", &R::UpdatedAt},
                                   {"DeletedAt", "deleted_at", &R::DeletedAt},
                               });
  return t;
}

json::Value Relay::ToJson() const { return Table().ToJson(*this); }

Result<Relay> Relay::FromJson(const json::Value& body) {
  Relay r;
  // Spelled vm::Status because inside Relay the plain name means the member Status.
  if (vm::Status st = Table().Decode(body, r); !st) return st.error();
  // The zero time a client may send for a live board is no deletion.
  if (r.DeletedAt && IsZeroTime(*r.DeletedAt)) r.DeletedAt.reset();
  return r;
}

json::Value RelayListJson(const std::vector<Relay>& relays) {
  // Starts as an array, so that no boards give [] and not null.
  json::Value list = json::Value::array();
  for (const auto& r : relays) list.push_back(r.ToJson());
  return list;
}

std::optional<std::vector<RelayChannel>> ReadRelayChannels(const json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<RelayChannel> out;
  for (const auto& element : v) {
    RelayChannel ch;
    // An element that is no object still adds a channel with default values, so the list keeps its
    // length: [5, {"channelIndex": 2}] gives two channels, with indexes 0 and 2.
    if (element.is_object()) {
      // A value that is not a whole number falls back to 0, the index that devices read as no
      // channel.
      if (const json::Value* m = FindMember(element, "channelIndex")) ch.ChannelIndex = json::Int64Of(*m).value_or(0);
      if (const json::Value* m = FindMember(element, "controllerPortId"); m != nullptr && m->is_string())
        ch.ControllerPortID = m->get<std::string>();
      if (const json::Value* m = FindMember(element, "isOccupied"); m != nullptr && m->is_boolean())
        ch.IsOccupied = m->get<bool>();
      if (const json::Value* m = FindMember(element, "occupiedBy"); m != nullptr && m->is_object()) {
        RelayOccupant o;
        // The first pair is spelled out to fix the element type for the other two. Inside this
        // loop `out` is the pointer to the occupant's text and hides the list of channels.
        for (auto [key, out] : {std::pair{"type", &o.Type}, {"id", &o.ID}, {"name", &o.Name}})
          if (const json::Value* t = FindMember(*m, key); t != nullptr && t->is_string()) *out = t->get<std::string>();
        // Set even when none of the three members could be read: an empty object gives an occupant
        // with empty texts, not an absent one.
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
  // Without controller ids there is nothing to look up, so the second statement is skipped.
  if (ids.empty()) return rows;
  auto controllers = FindLiveControllers(db, ids);
  // A failed lookup fails the whole listing; boards are not returned as if their controllers were
  // missing.
  if (!controllers) return controllers.error();
  // Holds pointers into *controllers, which therefore must stay unchanged until the loop below has
  // copied from it.
  std::unordered_map<std::string, const ControllerRow*> byId;
  for (const auto& c : *controllers) byId.emplace(c.ID, &c);
  for (auto& r : *rows) {
    auto it = byId.find(r.ControllerId());
    // Copied, since several boards may share one controller. A board whose controller is not live
    // keeps its ControllerID and gets no Controller.
    if (it != byId.end()) r.Controller = *it->second;
  }
  return rows;
}

Result<std::vector<Relay>> ListOrphanRelays(Database& db) {
  // Both spellings of no controller are matched, in line with ControllerId(), which returns "" for
  // either.
  return SelectRelays(db, "deleted_at IS NULL AND (controller_id IS NULL OR controller_id = '')");
}

Result<int64_t> CountRelaysByNameOrId(Database& db, const std::string& name, const std::string& id) {
  return RelayTable().CountLiveByNameOrId(db, name, id);
}

Status InsertRelay(Database& db, const Relay& r) { return RelayTable().Insert(db, RowColumns(r)); }

Status SaveRelay(Database& db, const Relay& r) { return RelayTable().Save(db, r.ID, RowColumns(r)); }

Status RestoreRelayRow(Database& db, const std::string& id, const std::string& newName) {
  // The null becomes NULL in the column.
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
    // For hardware that is NULL or not JSON the expression gives NULL, and NULL = ? is not true,
    // so the row is not counted. The comparison does not convert types: a relayId stored as the
    // number 7 does not match the text "7".
    SQLite::Statement q(
        c, std::string("SELECT count(*) FROM devices WHERE deleted_at IS NULL AND ") + kDeviceRelayId + " = ?");
    q.bind(1, relayId);
    // The result needs no check, because count(*) without grouping gives one row even when nothing
    // matches.
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
}

Result<std::vector<std::string>> ListRelayDeviceIds(Database& db, const std::string& relayId) {
  return db.Try([&](SQLite::Database& c) {
    // The same condition as in CountRelayDevices, so list and count agree as long as the devices
    // do not change in between.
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
    // The condition also protects json_remove, which would fail on text that is not JSON: only
    // rows that passed json_valid are changed. A device without a parentId keeps its content, and
    // since relayId stays, the device still counts as one of the board's.
    Prepared qKept(c, std::string("UPDATE devices SET hardware = json_remove(hardware, '$.parentId') "
                                  "WHERE deleted_at IS NULL AND ") +
                          kDeviceRelayId + " = ?");
    SQLite::Statement& q = *qKept;
    q.bind(1, relayId);
    q.exec();
  });
}

}  // namespace vm::db
