#include "db/expander_store.h"

#include <SQLiteCpp/Statement.h>

#include <utility>

#include "db/database.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

// One unreadable JSON cell must not hide the module from whoever initialises or drives it.
json::Value ReadJson(const SQLite::Column& c) {
  if (c.isNull()) return nullptr;
  auto v = json::TryParse(c.getString());
  return v ? std::move(*v) : json::Value();
}

}  // namespace

Result<std::vector<ExpanderRow>> ListControllerExpanders(Database& db, const std::string& controllerId) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT id, name, definition_id, type, provided_pin_type, status, controller_id, bus_port_id, "
                        "i2_c_address, channels, config, controller_order FROM expanders "
                        "WHERE controller_id = ? AND deleted_at IS NULL ORDER BY rowid");
    q.bind(1, controllerId);
    std::vector<ExpanderRow> out;
    while (q.executeStep()) {
      ExpanderRow r;
      int i = 0;
      r.ID = ReadText(q.getColumn(i++));
      r.Name = ReadText(q.getColumn(i++));
      r.DefinitionID = ReadText(q.getColumn(i++));
      r.Type = ReadText(q.getColumn(i++));
      r.ProvidedPinType = ReadText(q.getColumn(i++));
      r.Status = ReadText(q.getColumn(i++));
      r.ControllerID = ReadText(q.getColumn(i++));
      r.BusPortID = ReadText(q.getColumn(i++));
      r.I2CAddress = q.getColumn(i++).getInt64();
      r.Channels = ReadJson(q.getColumn(i++));
      r.Config = ReadJson(q.getColumn(i++));
      r.ControllerOrder = q.getColumn(i++).getInt64();
      out.push_back(std::move(r));
    }
    return out;
  });
}

}  // namespace vm::db
