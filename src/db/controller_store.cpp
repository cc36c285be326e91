/*
 * Reads and writes the rows of the controllers table and reports which bus ids and addresses are
 * taken on a controller's port. Two lists describe a row: the field table gives the SELECT list,
 * the row reading and the JSON form, while the column specs decide which names may enter an UPDATE
 * and how each value is bound. Whole records and lists of column values are written through
 * BindAll, which seals the MQTT login; reads leave the login as stored unless the caller hands in
 * a SecretBox. ControllerTransaction runs the same helpers as the free functions, on a connection
 * that is already inside a transaction. Parsed port maps are shared between calls behind a mutex.
 */
#include "db/controller_store.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/json_write.h"
#include "core/local_key.h"
#include "core/log.h"
#include "db/column_keys.h"
#include "db/column_table.h"
#include "db/database.h"
#include "db/field_table.h"
#include "db/prepared.h"
#include "db/record_helpers.h"
#include "db/record_json.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

// Parsed port maps by their stored text. Every answer that shows a board carries its port map, the
// largest cell of the row, which changes rarely; a parse depends on the text alone, so one is kept
// and copied (several times cheaper) instead of done again. Bounded: at most kKept texts of at
// most kLargest bytes; when full, the set is emptied and fills again with what is read.
class PortMapParses {
 public:
  json::Value Get(const SQLite::Column& c) {
    if (c.isNull()) return nullptr;
    const char* text = c.getText();
    const size_t size = static_cast<size_t>(c.getBytes());
    const std::string_view view(text, size);
    if (size < kSmallest || size > kLargest) return Parse(view);
    // Holding a shared pointer keeps the parsed value alive after the lock is released, even if
    // another thread empties the map before the copy below is made.
    std::shared_ptr<const json::Value> kept;
    {
      std::lock_guard lk(mu_);
      if (auto it = kept_.find(view); it != kept_.end()) kept = it->second;
    }
    if (kept) return *kept;
    // The parse runs without the lock, so a large text does not hold up other readers. Two threads
    // may parse the same text at once; emplace then keeps the first result and each thread returns
    // its own equal one.
    auto parsed = std::make_shared<const json::Value>(Parse(view));
    {
      std::lock_guard lk(mu_);
      // With 64 texts kept, the next new one empties the map and is stored alone, so no order of
      // use has to be tracked.
      if (kept_.size() >= kKept) kept_.clear();
      kept_.emplace(std::string(view), parsed);
    }
    return *parsed;
  }

 private:
  static constexpr size_t kSmallest = 512;  // smaller ones parse about as fast as they copy
  static constexpr size_t kLargest = 64 * 1024;
  static constexpr size_t kKept = 64;

  // Text that is not JSON gives null instead of an error, and that null is kept like any other
  // result when the text is within the size limits.
  static json::Value Parse(std::string_view text) {
    auto v = json::TryParse(text);
    return v ? std::move(*v) : json::Value();
  }

  // is_transparent lets find take the string_view directly, so a hit builds no std::string key.
  // The standard gives a view and a string of the same characters the same hash, which this lookup
  // depends on.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const json::Value>, Hash, std::equal_to<>> kept_;
};

// The function-local static makes one cache for all callers and connections, which is why it
// carries its own lock.
json::Value ReadPortMap(const SQLite::Column& c) {
  static PortMapParses parses;
  return parses.Get(c);
}

// The connection's JSON form and decoding; `record` names it in the decoder's texts. The answers
// mask the login.
std::vector<Field<ControllerConnection>> ConnectionFields() {
  using C = ControllerConnection;
  // Encoding and decoding are not inverse here: the getter gives the masked form and the setter
  // takes text as it comes. A record decoded from an answer's JSON therefore holds the mask, not
  // the login. A null leaves the member as it was.
  CustomField<C> auth = {
      [](const C& c) -> json::Value { return MaskMqttAuth(c.MqttAuth); },
      [](C& c, const json::Value& v, std::string_view record) -> Status {
        if (v.is_null()) return Status::Ok();
        if (!v.is_string()) return MismatchError(v, record, "mqttAuth", "string");
        c.MqttAuth = v.get<std::string>();
        return Status::Ok();
      },
  };
  return {
      {"type", "", &C::Type},         {"serialPort", "", &C::SerialPort},
      {"baudRate", "", &C::BaudRate}, {"ip", "", &C::IP},
      {"port", "", &C::Port},         {"mqttId", "", &C::MqttID},
      {"mqttAuth", "", auth},         {"mqttUrl", "", &C::MqttUrl},
  };
}

const FieldTable<ControllerConnection>& ConnectionTable() {
  static const FieldTable<ControllerConnection> t("Connection", "", ConnectionFields());
  return t;
}

// Has the same fields as ConnectionTable; only the record name differs, so a wrong member inside a
// controller's body is reported under "Controller.connection".
const FieldTable<ControllerConnection>& NestedConnectionTable() {
  static const FieldTable<ControllerConnection> t("Controller.connection", "", ConnectionFields());
  return t;
}

// A column of the embedded connection, stored only: the JSON form carries it under "connection".
template <auto M>
CustomField<ControllerRow> ConnectionColumn() {
  // The two empty functions are the JSON getter and decoder, which these columns do not have. The
  // member's type picks the branch at compile time: an int64_t member is written as decimal text
  // (9600 becomes "9600") and reads NULL as 0, the others pass as text.
  return {
      nullptr,
      nullptr,
      [](const ControllerRow& r) -> std::optional<std::string> {
        if constexpr (std::is_same_v<decltype(M), int64_t ControllerConnection::*>) {
          return std::to_string(r.Connection.*M);
        } else {
          return r.Connection.*M;
        }
      },
      [](ControllerRow& r, const SQLite::Column& c) -> Status {
        if constexpr (std::is_same_v<decltype(M), int64_t ControllerConnection::*>) {
          r.Connection.*M = c.isNull() ? 0 : c.getInt64();
        } else {
          r.Connection.*M = ReadText(c);
        }
        return Status::Ok();
      },
  };
}

// A JSON column a body's member replaces as it is, null included.
Status TakeJson(json::Value& out, const json::Value& v) {
  out = v;
  return Status::Ok();
}

CustomField<ControllerRow> PortsField() {
  CustomField<ControllerRow> f = JsonValueField<ControllerRow, &ControllerRow::Ports>(
      [](ControllerRow& r, const json::Value& v, std::string_view) { return TakeJson(r.Ports, v); });
  // Only the reading of the column is replaced, to go through the kept parses; the JSON form and
  // the decoding stay those of JsonValueField.
  f.fromColumn = [](ControllerRow& r, const SQLite::Column& c) -> Status {
    r.Ports = ReadPortMap(c);
    return Status::Ok();
  };
  return f;
}

// A nested member that is not an object is named by its type in the decoder's text.
Error NestedMismatch(const json::Value& v, std::string_view key, std::string_view type) {
  return Error("json: cannot unmarshal " + JsonKindName(v) + " into field Controller." + std::string(key) +
               " of type " + std::string(type));
}

CustomField<ControllerRow> ConnectionField() {
  return {
      [](const ControllerRow& r) -> json::Value { return ConnectionTable().ToJson(r.Connection); },
      [](ControllerRow& r, const json::Value& v, std::string_view) -> Status {
        if (v.is_null()) return Status::Ok();
        if (!v.is_object()) return NestedMismatch(v, "connection", "Connection");
        // Decoding into a fresh connection and assigning it whole has two effects: a failed decode
        // leaves the record's connection untouched, and members the body does not mention do not
        // keep values from the earlier connection.
        ControllerConnection cc;
        if (Status st = NestedConnectionTable().Decode(v, cc); !st) return st;
        r.Connection = std::move(cc);
        return Status::Ok();
      },
  };
}

// Declared ahead because SpecsField calls it. The unnamed namespaces of one source file are the
// same namespace, so this is the function defined further down.
int64_t AdcMax(const json::Value& specs);

CustomField<ControllerRow> SpecsField() {
  CustomField<ControllerRow> f = JsonValueField<ControllerRow, &ControllerRow::ElectricalSpecs>(
      [](ControllerRow& r, const json::Value& v, std::string_view) -> Status {
        if (v.is_null()) return Status::Ok();
        if (!v.is_object()) return NestedMismatch(v, "electrical_specs", "ControllerSpecs");
        int64_t adcMax = 0;
        RecordReader sr(v, "Controller.electrical_specs");
        sr.Int("adc_max", adcMax);
        // Checked before the record is changed, so a member of the wrong type leaves the earlier
        // specs in place. After that the object is rebuilt with adc_max alone, and other members
        // of the body are not kept.
        if (!sr.status()) return sr.status();
        r.ElectricalSpecs = json::Value::object();
        r.ElectricalSpecs["adc_max"] = adcMax;
        return Status::Ok();
      });
  // Whatever the column holds, the answer is an object with an integer adc_max; the raw stored
  // value is not shown.
  f.toJson = [](const ControllerRow& r) -> json::Value {
    json::Value specs = json::Value::object();
    specs["adc_max"] = AdcMax(r.ElectricalSpecs);
    return specs;
  };
  return f;
}

// In table order: the row's columns are read by it, and its JSON form and decoding follow it.
const FieldTable<ControllerRow>& ControllerTable() {
  using R = ControllerRow;
  using C = ControllerConnection;
  // An entry with an empty first name is a column without a JSON member, and one with an empty
  // second name is a JSON member without a column. The entries that have a column must stand in
  // the order of RowColumns: InsertControllerIfUnique takes the names from here and the values
  // from there, and pairs them by position alone.
  static const FieldTable<R> t(
      "Controller", "controllers",
      {
          {"id", "id", &R::ID},
          {"name", "name", &R::Name},
          {"description", "description", &R::Description},
          {"macAddress", "mac_address", &R::MacAddress},
          {"type", "type", &R::Type},
          {"status", "status", &R::Status},
          {"lastConnectionCheck", "last_connection_check", &R::LastConnectionCheck},
          {"isActive", "is_active", &R::IsActive},
          {"ports", "ports", PortsField()},
          {"capabilities", "capabilities",
           JsonValueField<R, &R::Capabilities>(
               [](R& r, const json::Value& v, std::string_view) { return TakeJson(r.Capabilities, v); })},
          {"features", "features", JsonValueField<R, &R::Features>([](R& r, const json::Value& v, std::string_view) {
             return TakeJson(r.Features, v);
           })},
          {"", "conn_type", ConnectionColumn<&C::Type>()},
          {"", "conn_serial_port", ConnectionColumn<&C::SerialPort>()},
          {"", "conn_baud_rate", ConnectionColumn<&C::BaudRate>()},
          {"", "conn_ip", ConnectionColumn<&C::IP>()},
          {"", "conn_port", ConnectionColumn<&C::Port>()},
          {"", "conn_mqtt_id", ConnectionColumn<&C::MqttID>()},
          {"", "conn_mqtt_auth", ConnectionColumn<&C::MqttAuth>()},
          {"", "conn_mqtt_url", ConnectionColumn<&C::MqttUrl>()},
          {"connection", "", ConnectionField()},
          {"electrical_specs", "electrical_specs", SpecsField()},
          {"CreatedAt", "created_at", &R::CreatedAt},
          {"UpdatedAt", "updated_at", &R::UpdatedAt},
          {"DeletedAt", "deleted_at", &R::DeletedAt},
          {"operationMode", "operation_mode", &R::OperationMode},
          {"sleepInterval", "sleep_interval", &R::SleepInterval},
          {"wifiRetries", "wifi_retries", &R::WifiRetries},
          {"wifiRetryDelay", "wifi_retry_delay", &R::WifiRetryDelay},
      });
  return t;
}

// `first` is the index of the record's first column in the result, so a query that selects other
// columns before these can use the same reader.
ControllerRow ControllerFromRow(const SQLite::Statement& q, int first = 0) {
  ControllerRow r;
  (void)ControllerTable().Read(q, r, first);  // every field reads; a bad JSON cell reads as null
  return r;
}

// Opens the MQTT login of a row read for a link. The error never carries the stored text.
Status OpenSecrets(ControllerRow& r, const crypto::SecretBox* secrets) {
  // Without a box the login stays exactly as stored, so such a caller must not use it to log in.
  if (secrets == nullptr) return {};
  auto plain = secrets->Open(r.Connection.MqttAuth);
  if (!plain) return Error("cannot open the stored MQTT login of controller " + r.ID + ": " + plain.error().Message());
  r.Connection.MqttAuth = std::move(*plain);
  return {};
}

}  // namespace

Result<ControllerRow> FindController(Database& db, const std::string& id, const crypto::SecretBox* secrets) {
  auto row = db.Try([&](SQLite::Database& c) -> Result<ControllerRow> {
    Prepared qKept(c, std::string("SELECT ") + ControllerTable().Columns() +
                          " FROM controllers WHERE id = ? AND deleted_at IS NULL LIMIT 1");
    SQLite::Statement& q = *qKept;
    q.bind(1, id);
    if (!q.executeStep()) return Error("record not found");
    return ControllerFromRow(q);
  });
  // The login is opened after the database call has returned. A failure here fails the whole
  // lookup, unlike in ListActiveControllers, where the row is kept without its login.
  if (row) {
    if (Status st = OpenSecrets(*row, secrets); !st) return st.error();
  }
  return row;
}

// Splits the table's comma-separated column list and puts the alias before each name. With alias
// "c" and kRouting, "id, name, ports" would become "c.id, c.name, NULL".
std::string ControllerSelectColumns(std::string_view alias, ControllerRead columns) {
  // The JSON columns a route does not look at: the port map alone is kilobytes to copy and parse.
  static constexpr std::string_view kDetails[] = {"ports", "capabilities", "features", "electrical_specs"};
  std::string out;
  std::string_view all = ControllerTable().Columns();
  while (!all.empty()) {
    const size_t comma = all.find(',');
    std::string_view column = all.substr(0, comma);
    while (!column.empty() && column.front() == ' ') column.remove_prefix(1);
    out += out.empty() ? "" : ", ";
    // A skipped column is selected as NULL rather than left out, because ReadControllerRow finds
    // the columns by position and every later one would otherwise shift.
    const bool skipped = columns == ControllerRead::kRouting &&
                         std::find(std::begin(kDetails), std::end(kDetails), column) != std::end(kDetails);
    out += skipped ? std::string("NULL") : std::string(alias) + "." + std::string(column);
    // The last column has no comma after it. npos + 1 wraps round to 0 and would start the list
    // again, so an empty view ends the loop instead.
    all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
  }
  return out;
}

ControllerRow ReadControllerRow(const SQLite::Statement& q, int first) { return ControllerFromRow(q, first); }

// The check time is the caller's, while updated_at takes the moment of the write. A deleted or
// unknown board matches no row, and nothing is written.
Status SetLastConnectionCheck(Database& db, const std::string& id, Time t) {
  return db.Try([&](SQLite::Database& c) {
    Prepared qKept(
        c, "UPDATE controllers SET last_connection_check = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL");
    SQLite::Statement& q = *qKept;
    BindTime(q, 1, t);
    BindTime(q, 2, Now());
    q.bind(3, id);
    q.exec();
  });
}

Result<std::vector<ControllerRow>> ListActiveControllers(Database& db, const crypto::SecretBox* secrets) {
  auto rows = db.Try([](SQLite::Database& c) {
    Prepared qKept(c, std::string("SELECT ") + ControllerTable().Columns() +
                          " FROM controllers WHERE is_active AND deleted_at IS NULL ORDER BY rowid");
    SQLite::Statement& q = *qKept;
    std::vector<ControllerRow> out;
    while (q.executeStep()) out.push_back(ControllerFromRow(q));
    return out;
  });
  if (rows) {
    // One login that does not open must not keep the other boards from their links.
    for (auto& r : *rows) {
      if (Status st = OpenSecrets(r, secrets); !st) {
        log::Warn("⚠️ Stored MQTT login does not open; using none", {{"id", r.ID}, {"error", st.error()}});
        // A failed opening leaves the stored text in the field, so it is cleared to keep that text
        // from being used as the login.
        r.Connection.MqttAuth.clear();
      }
    }
  }
  return rows;
}

}  // namespace vm::db

namespace vm::db {
namespace {

// `column` is one of the fixed names of the callers below, never outside input.
Status SetTextColumn(Database& db, const char* column, const std::string& id, const std::string& value) {
  // Binds the value as it stands, without the sealing that BindValue does, so this helper must not
  // be used for conn_mqtt_auth. It also stamps updated_at and passes over deleted boards.
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, std::string("UPDATE controllers SET ") + column +
                               " = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL");
    q.bind(1, value);
    BindTime(q, 2, Now());
    q.bind(3, id);
    q.exec();
  });
}

Result<std::vector<ControllerRow>> ListWhere(Database& db, const char* condition) {
  return db.Try([&](SQLite::Database& c) {
    // The parentheses hold the condition together. Without them "a OR b" would be read as "(active
    // AND live AND a) OR b", and rows matching b would come back even when deleted or inactive.
    SQLite::Statement q(c, std::string("SELECT ") + ControllerTable().Columns() +
                               " FROM controllers WHERE is_active AND deleted_at IS NULL AND (" + condition +
                               ") ORDER BY rowid");
    std::vector<ControllerRow> out;
    while (q.executeStep()) out.push_back(ControllerFromRow(q));
    return out;
  });
}

}  // namespace

Status SetControllerCapabilities(Database& db, const std::string& id, const json::Value& capabilities) {
  // A JSON null is stored here as the text null, whereas a write through RowColumns stores SQL
  // NULL.
  return SetTextColumn(db, "capabilities", id, json::Dump(capabilities));
}

Status SetControllerFeatures(Database& db, const std::string& id, const json::Value& features) {
  return SetTextColumn(db, "features", id, json::Dump(features));
}

// The address is stored in the case it is given; FindLiveControllerByMac raises the stored side to
// upper case when it compares.
Status SetControllerMacAddress(Database& db, const std::string& id, const std::string& mac) {
  return SetTextColumn(db, "mac_address", id, mac);
}

Result<std::vector<ControllerRow>> ListReconnectCandidates(Database& db) {
  // A NULL status needs its own test, since NULL IN (...) is NULL rather than true and would drop
  // the row.
  return ListWhere(db, "status IN ('offline', 'error', '', 'updating', 'sleeping') OR status IS NULL");
}

Result<std::vector<ControllerRow>> ListCheckInControllers(Database& db) {
  // NULL <> 'offline' is not true either, so a deep_sleep board without a status is let in by the
  // IS NULL test. A board marked offline is left out, whatever its mode.
  return ListWhere(
      db, "(operation_mode = 'deep_sleep' OR status = 'sleeping') AND (status IS NULL OR status <> 'offline')");
}

Result<std::vector<ControllerRow>> ListSyncControllers(Database& db) {
  // The mode alone is enough, so an always_on board is listed even when its status is offline; an
  // updating board is listed in any mode.
  return ListWhere(db, "operation_mode = 'always_on' OR status = 'updating'");
}

}  // namespace vm::db

namespace vm::db {
namespace {

// Secret and Time change how BindValue stores a value. Int, Bool and Time are the kinds that
// ControllerColumnValue checks, while Text and JsonText are handled alike in both.
enum class ControllerKind { Text, Int, Bool, Time, JsonText, Secret };

struct ControllerColumn {
  std::string_view column;
  std::string_view field;  // the record's field name; empty for the embedded connection's columns
  ControllerKind kind;
};

// In table order; the one source of every column name that reaches SQL text.
constexpr ControllerColumn kControllerSpecs[] = {
    {"id", "ID", ControllerKind::Text},
    {"name", "Name", ControllerKind::Text},
    {"description", "Description", ControllerKind::Text},
    {"mac_address", "MacAddress", ControllerKind::Text},
    {"type", "Type", ControllerKind::Text},
    {"status", "Status", ControllerKind::Text},
    {"last_connection_check", "LastConnectionCheck", ControllerKind::Time},
    {"is_active", "IsActive", ControllerKind::Bool},
    {"ports", "Ports", ControllerKind::JsonText},
    {"capabilities", "Capabilities", ControllerKind::JsonText},
    {"features", "Features", ControllerKind::JsonText},
    {"conn_type", "", ControllerKind::Text},
    {"conn_serial_port", "", ControllerKind::Text},
    {"conn_baud_rate", "", ControllerKind::Int},
    {"conn_ip", "", ControllerKind::Text},
    {"conn_port", "", ControllerKind::Int},
    {"conn_mqtt_id", "", ControllerKind::Text},
    {"conn_mqtt_auth", "", ControllerKind::Secret},
    {"conn_mqtt_url", "", ControllerKind::Text},
    {"electrical_specs", "ElectricalSpecs", ControllerKind::JsonText},
    {"created_at", "CreatedAt", ControllerKind::Time},
    {"updated_at", "UpdatedAt", ControllerKind::Time},
    {"deleted_at", "DeletedAt", ControllerKind::Time},
    {"operation_mode", "OperationMode", ControllerKind::Text},
    {"sleep_interval", "SleepInterval", ControllerKind::Int},
    {"wifi_retries", "WifiRetries", ControllerKind::Int},
    {"wifi_retry_delay", "WifiRetryDelay", ControllerKind::Int},
};

// Compares names exactly. The pointer leads into a constant array and stays valid for the whole
// run; null means the name is not a column and must not reach SQL text.
const ControllerColumn* ColumnOf(std::string_view column) {
  for (const auto& s : kControllerSpecs)
    if (s.column == column) return &s;
  return nullptr;
}

void BindControllerNumber(SQLite::Statement& q, int i, const json::Value& v) {
  if (v.is_number_integer()) return q.bind(i, v.get<int64_t>());
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return q.bind(i, static_cast<int64_t>(u));
    return q.bind(i, static_cast<double>(u));
  }
  const double d = v.get<double>();
  // A whole number written as a fraction is stored as an integer: 5.0 becomes 5, while 2.5 stays a
  // double. The upper bound is exclusive because 2^63 is one more than INT64_MAX, and casting it
  // would be undefined. NaN fails the first test and is bound as a double.
  if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
    return q.bind(i, static_cast<int64_t>(d));
  q.bind(i, d);
}

// Binds one value by the kind of its column.
Status BindValue(SQLite::Statement& q, int i, ControllerKind kind, const json::Value& v,
                 const crypto::SecretBox& secrets) {
  // Tested before the kind, so a null login is stored as NULL and never goes to the box.
  if (v.is_null()) {
    q.bind(i);
    return {};
  }
  if (kind == ControllerKind::Secret) {
    // Every other value for this column passes through the box, as JSON text when it is not a
    // string. If sealing fails, the function returns before anything is bound at this mark, and
    // the callers do not run the statement.
    auto sealed = secrets.Seal(v.is_string() ? v.get<std::string>() : json::Dump(v));
    if (!sealed) return Error("cannot seal the MQTT login: " + sealed.error().Message());
    q.bind(i, *sealed);
    return {};
  }
  if (v.is_string()) {
    const std::string text = v.get<std::string>();
    if (kind == ControllerKind::Time) {
      // Text that is no readable time falls through and is bound as it is. Callers that want it
      // refused must run ControllerColumnValue first.
      if (auto t = ParseJsonTime(text); t) {
        BindTime(q, i, *t);
        return {};
      }
    }
    q.bind(i, text);
  } else if (v.is_boolean()) {
    // SQLite has no boolean type, so true and false are stored as 1 and 0, which lets a query test
    // is_active directly.
    q.bind(i, v.get<bool>() ? 1 : 0);
  } else if (v.is_number()) {
    BindControllerNumber(q, i, v);
  } else {
    q.bind(i, json::Dump(v));  // objects and lists are kept as their JSON text
  }
  return {};
}

// Null is passed on as null so that it ends up as SQL NULL. Anything else becomes a string holding
// its JSON text: the list [1] turns into "[1]", and a JSON string keeps its quotes, so the cell
// can be parsed again.
json::Value ControllerJsonCell(const json::Value& v) {
  return v.is_null() ? json::Value() : json::Value(json::Dump(v));
}

// A time travels as JSON time text because ColumnValues holds JSON values; BindValue parses it
// back for columns of kind Time.
json::Value ControllerTimeCell(Time t) { return FormatJsonTime(t); }

// Every column of the record, in table order.
ColumnValues RowColumns(const ControllerRow& c) {
  // The id must stay first, since SaveOn drops the first entry and uses the id to select the row.
  ColumnValues v = {
      {"id", c.ID},
      {"name", c.Name},
      {"description", c.Description},
      {"mac_address", c.MacAddress},
      {"type", c.Type},
      {"status", c.Status},
      {"last_connection_check", ControllerTimeCell(c.LastConnectionCheck)},
      {"is_active", c.IsActive},
      {"ports", ControllerJsonCell(c.Ports)},
      {"capabilities", ControllerJsonCell(c.Capabilities)},
      {"features", ControllerJsonCell(c.Features)},
  };
  for (auto& cc : ConnectionColumns(c.Connection)) v.push_back(std::move(cc));
  v.emplace_back("electrical_specs", ControllerJsonCell(c.ElectricalSpecs));
  v.emplace_back("created_at", ControllerTimeCell(c.CreatedAt));
  v.emplace_back("updated_at", ControllerTimeCell(c.UpdatedAt));
  // A live board must store NULL here, not a zero time, because the queries for live rows test
  // "deleted_at IS NULL".
  v.emplace_back("deleted_at", c.DeletedAt ? ControllerTimeCell(*c.DeletedAt) : json::Value());
  v.emplace_back("operation_mode", c.OperationMode);
  v.emplace_back("sleep_interval", c.SleepInterval);
  v.emplace_back("wifi_retries", c.WifiRetries);
  v.emplace_back("wifi_retry_delay", c.WifiRetryDelay);
  return v;
}

// Binds values[k] to parameter first + k.
Status BindAll(SQLite::Statement& q, int first, const ColumnValues& values, const crypto::SecretBox& secrets) {
  for (size_t k = 0; k < values.size(); ++k) {
    // The result is used without a test, so the names must be known by now: RowColumns yields only
    // names from the list, and UpdateOn runs CheckColumns before it binds.
    const ControllerColumn* column = ColumnOf(values[k].first);
    if (Status st = BindValue(q, first + static_cast<int>(k), column->kind, values[k].second, secrets); !st) return st;
  }
  return {};
}

// Has to run before the names are joined into an UPDATE, since that text takes them as they are.
Status CheckColumns(const ColumnValues& values) {
  for (const auto& [column, _] : values)
    if (ColumnOf(column) == nullptr) return Error("no such column: " + column);
  return {};
}

// Nothing inside the name is escaped, so only a name that has passed the column list may be quoted
// this way.
std::string QuotedColumn(std::string_view column) { return "\"" + std::string(column) + "\""; }

// `where` is fixed text of this file; its marks take `args` in order. Rows come in insertion order
// unless `ordered` is false (a list looked up by ids needs no order, and sorting it would copy
// every row once more).
std::vector<ControllerRow> SelectOn(SQLite::Database& c, const std::string& where, const std::vector<std::string>& args,
                                    bool ordered = true) {
  SQLite::Statement q(c, std::string("SELECT ") + ControllerTable().Columns() + " FROM controllers WHERE " + where +
                             (ordered ? " ORDER BY rowid" : ""));
  // SQLite numbers its parameters from 1, hence k + 1.
  for (size_t k = 0; k < args.size(); ++k) q.bind(static_cast<int>(k + 1), args[k]);
  std::vector<ControllerRow> out;
  while (q.executeStep()) out.push_back(ControllerFromRow(q));
  return out;
}

Result<std::vector<ControllerRow>> SelectControllers(Database& db, const std::string& where, const std::string& arg) {
  return db.Try([&](SQLite::Database& c) {
    // The argument is bound only when the condition has a mark for it; binding to a parameter that
    // does not exist is a range error in SQLite.
    return SelectOn(c, where,
                    where.find('?') != std::string::npos ? std::vector<std::string>{arg} : std::vector<std::string>{});
  });
}

// Overwrites the whole row with the record, so a column changed by someone else since the record
// was read is lost. There is no deleted_at test: a soft-deleted row is written too, and a record
// with an empty DeletedAt brings it back. updated_at is the record's own, not the time of the
// write.
Status SaveOn(SQLite::Database& c, const ControllerRow& row, const crypto::SecretBox& secrets) {
  ColumnValues values = RowColumns(row);
  values.erase(values.begin());  // the id selects the row
  std::string sets;
  for (const auto& [column, _] : values) sets += (sets.empty() ? "" : ", ") + QuotedColumn(column) + " = ?";
  SQLite::Statement q(c, "UPDATE controllers SET " + sets + " WHERE id = ?");
  if (Status st = BindAll(q, 1, values, secrets); !st) return st;
  // The id's mark follows the SET list: 26 columns remain once the id is taken out, so it is
  // parameter 27.
  q.bind(static_cast<int>(values.size()) + 1, row.ID);
  q.exec();
  return {};
}

Status UpdateOn(SQLite::Database& c, const std::string& id, const ColumnValues& given,
                const crypto::SecretBox& secrets) {
  if (Status st = CheckColumns(given); !st) return st;
  // An empty list ends here, so updated_at does not move when nothing is changed.
  if (given.empty()) return {};
  // A column named twice takes its last value.
  const ColumnValues values = StampedChanges(given);

  std::string sets;
  for (const auto& [column, _] : values) sets += (sets.empty() ? "" : ", ") + QuotedColumn(column) + " = ?";
  // Unlike SaveOn, this leaves a deleted board alone, and the caller is not told that no row
  // matched.
  SQLite::Statement q(c, "UPDATE controllers SET " + sets + " WHERE id = ? AND deleted_at IS NULL");
  if (Status st = BindAll(q, 1, values, secrets); !st) return st;
  q.bind(static_cast<int>(values.size()) + 1, id);
  q.exec();
  return {};
}

int64_t CountRelaysOn(SQLite::Database& c, const std::string& controllerId) {
  SQLite::Statement q(c, "SELECT count(*) FROM relays WHERE controller_id = ? AND deleted_at IS NULL");
  q.bind(1, controllerId);
  // count(*) without GROUP BY gives exactly one row, even for a controller with no relays, so the
  // result of the step needs no test.
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// The answer's adc_max: the stored number cut toward zero and held within the 64-bit range.
int64_t AdcMax(const json::Value& specs) {
  const double d = json::GetNumber(specs, "adc_max", 0);
  // The NaN and range tests come before the cast, which is undefined for a double that does not
  // fit. 9223372036854775807.0 is rounded to 2^63 as a double, so >= also catches the first value
  // out of range. 4095.9 gives 4095, and 1e30 gives INT64_MAX.
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Only CheckControllerFieldWritable refuses these columns. UpdateControllerColumns accepts them,
// so a path that takes keys from a request has to run that check itself.
bool IsStoreKept(std::string_view column) {
  return column == "id" || column == "created_at" || column == "updated_at" || column == "deleted_at";
}

}  // namespace

// The login is in this list just as the record holds it, neither masked nor sealed, so the list
// should not go into an answer or a log.
ColumnValues ControllerRowColumns(const ControllerRow& c) { return RowColumns(c); }

std::string MaskMqttAuth(std::string_view auth) {
  // A sealed login is masked whole, since its user name cannot be told from the text.
  if (crypto::SecretBox::IsSealed(auth)) return std::string(kSecretMask);
  // The first colon ends the user name, so a password with colons in it is covered entirely:
  // "grower:a:b" becomes "grower:" and the mask. Text without a colon has no password part and is
  // returned unchanged.
  const size_t colon = auth.find(':');
  if (colon == std::string_view::npos) return std::string(auth);
  return std::string(auth.substr(0, colon + 1)) + std::string(kSecretMask);
}

json::Value ConnectionToJson(const ControllerConnection& c) { return ConnectionTable().ToJson(c); }

json::Value ControllerToJson(const ControllerRow& c) { return ControllerTable().ToJson(c); }

// Writes the JSON straight into the text instead of building a value as ControllerToJson does. The
// members are listed by hand in the order of ControllerTable, so a field added, renamed or moved
// there has to be changed here as well, or the two forms drift apart.
void WriteControllerJson(std::string& out, const ControllerRow& c) {
  json::ObjectWriter w(out);
  w.Str("id", c.ID)
      .Str("name", c.Name)
      .Str("description", c.Description)
      .Str("macAddress", c.MacAddress)
      .Str("type", c.Type)
      .Str("status", c.Status)
      .Str("lastConnectionCheck", FormatJsonTime(c.LastConnectionCheck))
      .Bool("isActive", c.IsActive)
      .Json("ports", c.Ports)
      .Json("capabilities", c.Capabilities)
      .Json("features", c.Features);
  {
    json::ObjectWriter conn(w.Key("connection"));
    conn.Str("type", c.Connection.Type)
        .Str("serialPort", c.Connection.SerialPort)
        .Int("baudRate", c.Connection.BaudRate)
        .Str("ip", c.Connection.IP)
        .Int("port", c.Connection.Port)
        .Str("mqttId", c.Connection.MqttID)
        .Str("mqttAuth", MaskMqttAuth(c.Connection.MqttAuth))
        .Str("mqttUrl", c.Connection.MqttUrl);
    // The nested object is closed before the outer writer goes on, so its brace comes before the
    // next member.
    conn.End();
  }
  {
    json::ObjectWriter specs(w.Key("electrical_specs"));
    specs.Int("adc_max", AdcMax(c.ElectricalSpecs));
    specs.End();
  }
  w.Str("CreatedAt", FormatJsonTime(c.CreatedAt)).Str("UpdatedAt", FormatJsonTime(c.UpdatedAt));
  // A live board still gets the member, as null, so readers can count on it being there.
  if (c.DeletedAt) {
    w.Str("DeletedAt", FormatJsonTime(*c.DeletedAt));
  } else {
    w.Null("DeletedAt");
  }
  w.Str("operationMode", c.OperationMode)
      .Int("sleepInterval", c.SleepInterval)
      .Int("wifiRetries", c.WifiRetries)
      .Int("wifiRetryDelay", c.WifiRetryDelay);
  w.End();
}

// For a connection sent on its own: mismatch texts name "Connection" rather than
// "Controller.connection".
Result<ControllerConnection> ConnectionFromJson(const json::Value& v) {
  ControllerConnection c;
  if (Status st = ConnectionTable().Decode(v, c); !st) return st.error();
  return c;
}

Result<ControllerRow> ControllerFromJson(const json::Value& body) {
  ControllerRow c;
  if (Status st = ControllerTable().Decode(body, c); !st) return st.error();
  // The zero time a client may send for a live board is no deletion.
  if (c.DeletedAt && IsZeroTime(*c.DeletedAt)) c.DeletedAt.reset();
  return c;
}

const std::vector<std::string_view>& ControllerColumns() {
  // Built once, on first use. The views point at string literals, so they outlive every caller.
  static const std::vector<std::string_view> columns = [] {
    std::vector<std::string_view> out;
    for (const auto& s : kControllerSpecs) out.push_back(s.column);
    return out;
  }();
  return columns;
}

std::optional<std::string> ResolveControllerColumn(std::string_view key) {
  if (key.empty()) return std::nullopt;
  // Exact field names come first: "MacAddress" gives "mac_address". The connection's columns have
  // an empty field name and are skipped here, so they can be reached only through
  // ResolveColumnKey.
  for (const auto& s : kControllerSpecs)
    if (!s.field.empty() && s.field == key) return std::string(s.column);
  return ResolveColumnKey(key, ControllerColumns());
}

Status CheckControllerFieldWritable(std::string_view key, const json::Value& value) {
  auto column = ResolveControllerColumn(key);
  // A key that names no column passes, so success here does not mean the key exists; the caller
  // still has to resolve it.
  if (!column) return {};
  if (IsStoreKept(*column)) return Error("field " + std::string(key) + " cannot be updated");
  // Only numbers without an int64 form are refused at this point. Other kinds of value pass and
  // are left to ControllerColumnValue.
  if (ColumnOf(*column)->kind == ControllerKind::Int && value.is_number() && !json::Int64Of(value))
    return Error("invalid value for field " + std::string(key) + ": " +
                 MismatchError(value, "Controller", key, "int64").Message());
  return {};
}

Result<json::Value> ControllerColumnValue(std::string_view key, const std::string& column, const json::Value& value) {
  const ControllerColumn* column_ = ColumnOf(column);
  if (column_ == nullptr) return Error("no such column: " + column);
  // Null is accepted for every kind of column and is later bound as SQL NULL.
  if (value.is_null()) return value;
  auto bad = [&](std::string_view type) {
    return Error("invalid value for field " + std::string(key) + ": " +
                 MismatchError(value, "Controller", key, type).Message());
  };
  switch (column_->kind) {
    case ControllerKind::Int: {
      // The converted integer is returned, not the value as given, so the binding gets an int64
      // whatever form the number came in.
      auto n = json::Int64Of(value);
      if (!n) return bad("int64");
      return json::Value(*n);
    }
    case ControllerKind::Bool:
      if (!value.is_boolean()) return bad("bool");
      return value;
    case ControllerKind::Time: {
      if (!value.is_string()) return bad("time");
      // The parse only tests the text. The text itself is returned, and BindValue parses it again
      // when it stores it.
      auto t = ParseJsonTime(value.get<std::string>());
      if (!t) return Error("invalid value for field " + std::string(key) + ": " + t.error().Message());
      return value;
    }
    // No kind of value is refused for these columns; BindValue stores lists and objects as their
    // JSON text.
    case ControllerKind::Text:
    case ControllerKind::JsonText:
    case ControllerKind::Secret:
      return value;
  }
  return value;
}

// Follows the order of the conn_ columns in the table, because RowColumns puts this list in the
// middle of its own. The login is passed on as the record holds it and is sealed only when bound.
ColumnValues ConnectionColumns(const ControllerConnection& c) {
  return {
      {"conn_type", c.Type},          {"conn_serial_port", c.SerialPort},
      {"conn_baud_rate", c.BaudRate}, {"conn_ip", c.IP},
      {"conn_port", c.Port},          {"conn_mqtt_id", c.MqttID},
      {"conn_mqtt_auth", c.MqttAuth}, {"conn_mqtt_url", c.MqttUrl},
  };
}

Result<std::vector<ControllerRow>> ListControllers(Database& db, bool deleted) {
  // The flag switches between the two sets and does not add them together: true gives the deleted
  // boards alone. Neither condition has a mark, so the empty argument is not bound.
  return SelectControllers(db, deleted ? "deleted_at IS NOT NULL" : "deleted_at IS NULL", "");
}

Result<ControllerRow> FindControllerAnyState(Database& db, const std::string& id) {
  // There is no deleted_at test, so a soft-deleted board is found as well. Its login stays as
  // stored, since no box is at hand here.
  auto rows = SelectControllers(db, "id = ?", id);
  if (!rows) return rows.error();
  if (rows->empty()) return Error("record not found");
  return std::move(rows->front());
}

Result<std::vector<ControllerRow>> FindLiveControllers(Database& db, const std::vector<std::string>& ids) {
  constexpr size_t kChunk = 500;  // well below SQLite's limit of bound values per statement
  // Duplicates must go before the list is cut up: an id standing in two chunks would bring its row
  // back twice. The set also sorts the ids, so the rows do not follow the caller's order, and ids
  // without a live row are simply absent.
  const std::set<std::string> distinct(ids.begin(), ids.end());
  const std::vector<std::string> unique(distinct.begin(), distinct.end());
  return db.Try([&](SQLite::Database& c) {
    std::vector<ControllerRow> out;
    // 1200 distinct ids are read in chunks of 500, 500 and 200. An empty list runs no query and
    // gives an empty result.
    for (size_t first = 0; first < unique.size(); first += kChunk) {
      const size_t n = std::min(kChunk, unique.size() - first);
      std::string marks;
      for (size_t k = 0; k < n; ++k) marks += k == 0 ? "?" : ", ?";
      auto rows = SelectOn(c, "id IN (" + marks + ") AND deleted_at IS NULL",
                           std::vector<std::string>(unique.begin() + static_cast<std::ptrdiff_t>(first),
                                                    unique.begin() + static_cast<std::ptrdiff_t>(first + n)),
                           false);
      for (auto& r : rows) out.push_back(std::move(r));
    }
    return out;
  });
}

Result<bool> InsertControllerIfUnique(Database& db, const ControllerRow& row, const crypto::SecretBox& secrets) {
  const ColumnValues values = RowColumns(row);
  return db.Transaction([&](SQLite::Database& c) -> Result<bool> {
    // Counting and inserting share one transaction, so the count still holds when the row goes in.
    // Only live boards count, so the name of a deleted one can be used again.
    SQLite::Statement count(c, "SELECT count(*) FROM controllers WHERE deleted_at IS NULL AND (name = ? OR id = ?)");
    count.bind(1, row.Name);
    count.bind(2, row.ID);
    count.executeStep();
    // A clash is a normal answer of false, not an error; callers must look at the value as well as
    // at the result's state.
    if (count.getColumn(0).getInt64() > 0) return false;

    std::string marks;
    for (size_t k = 0; k < values.size(); ++k) marks += k == 0 ? "?" : ", ?";
    SQLite::Statement q(
        c, std::string("INSERT INTO controllers (") + ControllerTable().Columns() + ") VALUES (" + marks + ")");
    if (Status st = BindAll(q, 1, values, secrets); !st) return st.error();
    q.exec();
    return true;
  });
}

// An id without a row is not reported, because the number of changed rows is not looked at.
Status SaveController(Database& db, const ControllerRow& row, const crypto::SecretBox& secrets) {
  return db.Try([&](SQLite::Database& c) { return SaveOn(c, row, secrets); });
}

Status UpdateControllerColumns(Database& db, const std::string& id, const ColumnValues& given,
                               const crypto::SecretBox& secrets) {
  // Checked before the database is called, so a wrong name or an empty list costs no access.
  // UpdateOn repeats both tests for callers that come through ControllerTransaction.
  if (Status st = CheckColumns(given); !st) return st;
  if (given.empty()) return {};
  return db.Try([&](SQLite::Database& c) { return UpdateOn(c, id, given, secrets); });
}

Result<ControllerRow> ControllerTransaction::Find(const std::string& id) {
  // Runs on the transaction's own connection, so it sees what Update and Save have already written
  // in it. The login in the row is the stored form.
  auto rows = SelectOn(conn_, "id = ? AND deleted_at IS NULL", {id});
  if (rows.empty()) return Error("record not found");
  return std::move(rows.front());
}

Result<ControllerRow> ControllerTransaction::FindAnyState(const std::string& id) {
  auto rows = SelectOn(conn_, "id = ?", {id});
  if (rows.empty()) return Error("record not found");
  return std::move(rows.front());
}

Result<int64_t> ControllerTransaction::CountRelays(const std::string& id) { return CountRelaysOn(conn_, id); }

Status ControllerTransaction::Update(const std::string& id, const ColumnValues& values) {
  return UpdateOn(conn_, id, values, secrets_);
}

Status ControllerTransaction::Save(const ControllerRow& c) { return SaveOn(conn_, c, secrets_); }

Status RunControllerTransaction(Database& db, const crypto::SecretBox& secrets,
                                const std::function<Status(ControllerTransaction&)>& work) {
  return db.Transaction([&](SQLite::Database& c) -> Status {
    // The object lives only for this call, so `work` must not keep a reference to it. The status
    // that `work` returns is handed to the transaction as its outcome.
    ControllerTransaction tx(c, secrets);
    return work(tx);
  });
}

Status SoftDeleteController(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) {
    // The deleted_at test keeps the time of the first deletion when the call is repeated.
    // updated_at is left as it was.
    SQLite::Statement q(c, "UPDATE controllers SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL");
    BindTime(q, 1, Now());
    q.bind(2, id);
    q.exec();
  });
}

Status HardDeleteController(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) {
    // Removes the row whether or not it was soft-deleted before. Devices and relays that name the
    // board are not touched by this statement; DetachControllerDevices and DetachControllerRelays
    // clear those links.
    SQLite::Statement q(c, "DELETE FROM controllers WHERE id = ?");
    q.bind(1, id);
    q.exec();
  });
}

// Takes only parentId out of the hardware JSON, so the rest, such as the port, stays with the
// device. Deleted devices keep their link.
Status DetachControllerDevices(Database& db, const std::string& controllerId) {
  return db.Try([&](SQLite::Database& c) {
    // json_extract of text that is not JSON would fail the whole statement; such rows are skipped.
    SQLite::Statement q(c,
                        "UPDATE devices SET hardware = json_remove(hardware, '$.parentId') "
                        "WHERE deleted_at IS NULL "
                        "AND (CASE WHEN json_valid(hardware) THEN json_extract(hardware, '$.parentId') END) = ?");
    q.bind(1, controllerId);
    q.exec();
  });
}

Status DetachControllerRelays(Database& db, const std::string& controllerId) {
  return db.Try([&](SQLite::Database& c) {
    // The link becomes an empty text rather than NULL, so a search for free relays has to look for
    // ''.
    SQLite::Statement q(c, "UPDATE relays SET controller_id = '' WHERE controller_id = ? AND deleted_at IS NULL");
    q.bind(1, controllerId);
    q.exec();
  });
}

Result<int64_t> CountControllerRelays(Database& db, const std::string& controllerId) {
  return db.Try([&](SQLite::Database& c) { return CountRelaysOn(c, controllerId); });
}

}  // namespace vm::db

namespace vm::db {
namespace {

// An id or address as the records hold it: a JSON integer or fraction (cut toward zero), or text,
// read as hexadecimal after "0x" and otherwise as its leading decimal number; anything else is 0.
int64_t CellInteger(const SQLite::Column& c) {
  if (c.isNull()) return 0;
  if (c.isInteger()) return c.getInt64();
  if (c.isFloat()) {
    const double d = c.getDouble();
    // The test is negated so that NaN lands here too, as no comparison with NaN is true. Values at
    // or below -2^63 give INT64_MIN, and the next line caps the upper end, so the cast stays in
    // range.
    if (!(d > -9223372036854775808.0)) return d < 0 ? INT64_MIN : 0;  // NaN gives 0
    if (d >= 9223372036854775808.0) return INT64_MAX;
    return static_cast<int64_t>(d);
  }
  const std::string text = c.getString();
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  int base = 10;
  bool negative = false;
  // "0x3C" reads as 3 * 16 + 12 = 60. The prefix is looked for only without a sign: "-0x10" is
  // taken as decimal and stops at the x, which gives 0.
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const char ch = text[i];
    int digit = -1;
    if (ch >= '0' && ch <= '9')
      digit = ch - '0';
    else if (base == 16 && ch >= 'a' && ch <= 'f')
      digit = ch - 'a' + 10;
    else if (base == 16 && ch >= 'A' && ch <= 'F')
      digit = ch - 'A' + 10;
    // The first character that is not a digit ends the number: "12abc" gives 12, and a text with
    // no leading digit gives 0.
    if (digit < 0) break;
    // Tested before multiplying, so v never passes INT64_MAX. With v at 922337203685477580 in base
    // 10, a digit 7 still fits exactly, while an 8 lowers the limit to 922337203685477579 and the
    // result is capped.
    if (v > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
      return negative ? INT64_MIN : INT64_MAX;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// The columns read only through json_extract, NULL where the stored text is not JSON.
constexpr const char* kLiveDevices =
    "SELECT rowid AS rid, name, status, "
    "CASE WHEN json_valid(hardware) THEN hardware END AS hw, "
    "CASE WHEN json_valid(config) THEN config END AS cfg "
    "FROM devices WHERE deleted_at IS NULL OR deleted_at = ''";

// Devices wired to controller ?1 on port ?2 that carry a bus id: name, status, slaveId, addr.
const std::string kBusDevices = std::string(
                                    "SELECT name, status, json_extract(cfg, '$.slaveId'), "
                                    "json_extract(cfg, '$.addr') FROM (") +
                                kLiveDevices +
                                ") WHERE json_extract(hw, '$.parentId') = ?1 AND json_extract(hw, '$.port') = ?2 "
                                "AND (json_extract(cfg, '$.slaveId') IS NOT NULL OR "
                                "json_extract(cfg, '$.addr') IS NOT NULL) ORDER BY rid";

// Written to stand inside FROM (...). It takes the controller as ?1, and the query around it may
// add ?2 for the port; numbered marks let one bound value serve in several places. An empty
// deleted_at counts as live, like NULL.
constexpr const char* kLiveRelays =
    "SELECT rowid AS rid, name, status, connection_strategy, "
    "CASE WHEN json_valid(config) THEN config END AS cfg, "
    "CASE WHEN json_valid(channels) THEN channels END AS ch "
    "FROM relays WHERE (deleted_at IS NULL OR deleted_at = '') AND controller_id = ?1";

// An expander holds its port in a plain column, so the port is matched here, not in the outer
// query as it is for relays.
constexpr const char* kLiveExpanders =
    "SELECT rowid AS rid, name, status, i2_c_address, "
    "CASE WHEN json_valid(config) THEN config END AS cfg "
    "FROM expanders WHERE (deleted_at IS NULL OR deleted_at = '') AND controller_id = ?1 AND bus_port_id = ?2";

// The bus id of a device row: its slaveId when present, else its addr.
int64_t DeviceBusId(const SQLite::Statement& q) {
  // Relies on the column order of kBusDevices: 2 is slaveId, 3 is addr. A slaveId of 0 is still
  // present and wins over addr.
  return q.getColumn(2).isNull() ? CellInteger(q.getColumn(3)) : CellInteger(q.getColumn(2));
}

}  // namespace

json::Value BusOccupant::ToJson() const {
  json::Value v = json::Value::object();
  v["name"] = Name;
  v["slaveId"] = SlaveID;
  v["status"] = Status;
  return v;
}

json::Value OccupiedAddr::ToJson() const {
  json::Value v = json::Value::object();
  v["name"] = Name;
  v["address"] = Address;
  v["status"] = Status;
  v["type"] = Type;
  return v;
}

Result<std::vector<BusOccupant>> ListBusOccupiedIds(Database& db, const std::string& controllerId,
                                                    const std::string& busPort) {
  // Lists devices first, then relays, then expanders, each group in row order. Nothing is merged:
  // an id used by two of them appears twice, which lets the reader see the clash.
  return db.Try([&](SQLite::Database& c) {
    std::vector<BusOccupant> out;
    {
      SQLite::Statement q(c, kBusDevices);
      q.bind(1, controllerId);
      q.bind(2, busPort);
      while (q.executeStep()) out.push_back({ReadText(q.getColumn(0)), DeviceBusId(q), ReadText(q.getColumn(1))});
    }
    {
      // A modbus relay is on the port when its config names it as uartPortId or when one of its
      // channels does as controllerPortId. The CASE keeps json_extract to elements that are
      // objects, since a bare text in the list is not JSON by itself and would fail the statement.
      // Channels that are NULL give json_each no rows.
      SQLite::Statement q(
          c, std::string("SELECT name, status, json_extract(cfg, '$.slaveId') FROM (") + kLiveRelays +
                 ") WHERE connection_strategy = 'modbus' AND json_extract(cfg, '$.slaveId') IS NOT NULL "
                 "AND (json_extract(cfg, '$.uartPortId') = ?2 OR EXISTS (SELECT 1 FROM json_each(ch) AS e "
                 "WHERE (CASE WHEN e.type = 'object' THEN json_extract(e.value, '$.controllerPortId') END) = ?2)) "
                 "ORDER BY rid");
      q.bind(1, controllerId);
      q.bind(2, busPort);
      while (q.executeStep())
        out.push_back({ReadText(q.getColumn(0)), CellInteger(q.getColumn(2)), ReadText(q.getColumn(1))});
    }
    {
      SQLite::Statement q(c, std::string("SELECT name, status, json_extract(cfg, '$.slaveId'), i2_c_address FROM (") +
                                 kLiveExpanders +
                                 ") WHERE json_extract(cfg, '$.slaveId') IS NOT NULL OR i2_c_address > 0 ORDER BY rid");
      q.bind(1, controllerId);
      q.bind(2, busPort);
      while (q.executeStep()) {
        // The slaveId comes first here too; the I2C address stands in only when there is none, and
        // the query has then already made sure that it is above 0.
        const int64_t id = q.getColumn(2).isNull() ? CellInteger(q.getColumn(3)) : CellInteger(q.getColumn(2));
        out.push_back({ReadText(q.getColumn(0)), id, ReadText(q.getColumn(1))});
      }
    }
    return out;
  });
}

Result<std::vector<OccupiedAddr>> ListI2COccupiedAddresses(Database& db, const std::string& controllerId,
                                                           const std::string& busPort) {
  return db.Try([&](SQLite::Database& c) {
    std::vector<OccupiedAddr> out;
    {
      // The same device query as for bus ids, so a device that has both values is listed here by
      // its slaveId, not its addr.
      SQLite::Statement q(c, kBusDevices);
      q.bind(1, controllerId);
      q.bind(2, busPort);
      while (q.executeStep())
        out.push_back({ReadText(q.getColumn(0)), DeviceBusId(q), ReadText(q.getColumn(1)), "device"});
    }
    {
      // Has no test for an address, so an expander on the port without one is listed with address
      // 0.
      SQLite::Statement q(c,
                          std::string("SELECT name, status, i2_c_address FROM (") + kLiveExpanders + ") ORDER BY rid");
      q.bind(1, controllerId);
      q.bind(2, busPort);
      while (q.executeStep())
        out.push_back({ReadText(q.getColumn(0)), CellInteger(q.getColumn(2)), ReadText(q.getColumn(1)), "expander"});
    }
    {
      // The first of i2cAddress, addr and slaveId that is present counts: {"addr": "0x20",
      // "slaveId": 3} gives 32. The port is not looked at, so an I2C relay is listed for whichever
      // port of its controller is asked about. That leaves the statement with one parameter, and
      // only ?1 is bound.
      SQLite::Statement q(c, std::string("SELECT name, status, coalesce(json_extract(cfg, '$.i2cAddress'), "
                                         "json_extract(cfg, '$.addr'), json_extract(cfg, '$.slaveId')) AS a FROM (") +
                                 kLiveRelays + ") WHERE connection_strategy = 'i2c' AND a IS NOT NULL ORDER BY rid");
      q.bind(1, controllerId);
      while (q.executeStep())
        out.push_back({ReadText(q.getColumn(0)), CellInteger(q.getColumn(2)), ReadText(q.getColumn(1)), "relay"});
    }
    return out;
  });
}

}  // namespace vm::db

namespace vm::db {

Result<std::optional<ControllerRow>> FindLiveControllerByMac(Database& db, const std::string& macUpper) {
  return db.Try([&](SQLite::Database& c) -> std::optional<ControllerRow> {
    // Only the stored side is raised to upper case, so the caller must pass the address in upper
    // case or nothing matches. When several live boards share it, the one with the lowest rowid is
    // taken.
    SQLite::Statement q(c, std::string("SELECT ") + ControllerTable().Columns() +
                               " FROM controllers WHERE deleted_at IS NULL AND upper(mac_address) = ? "
                               "ORDER BY rowid LIMIT 1");
    q.bind(1, macUpper);
    // No match is a successful result holding nullopt, not the "record not found" error of the
    // lookups by id.
    if (!q.executeStep()) return std::nullopt;
    return ControllerFromRow(q);
  });
}

Status SetControllerConnectionIP(Database& db, const std::string& id, const std::string& ip) {
  return SetTextColumn(db, "conn_ip", id, ip);
}

Status SetControllerStatusChecked(Database& db, const std::string& id, const std::string& status, Time checkedAt) {
  return db.Try([&](SQLite::Database& c) {
    // One statement sets the status and its check time together, so a reader never sees a new
    // status beside an old time.
    SQLite::Statement q(c,
                        "UPDATE controllers SET status = ?, last_connection_check = ?, updated_at = ? "
                        "WHERE id = ? AND deleted_at IS NULL");
    q.bind(1, status);
    BindTime(q, 2, checkedAt);
    BindTime(q, 3, Now());
    q.bind(4, id);
    q.exec();
  });
}

Status SetControllerOperationMode(Database& db, const std::string& id, const std::string& mode) {
  // The mode is not checked. ListCheckInControllers looks for 'deep_sleep' and ListSyncControllers
  // for 'always_on'; a board with another mode is found by them only through its status.
  return SetTextColumn(db, "operation_mode", id, mode);
}

}  // namespace vm::db
