/*
 * Looks up one relay board or one expander by id, each with a single query that passes over
 * soft-deleted rows. Columns are read by position, so the SELECT lists and the reads below them
 * must keep the same order.
 */
#include "db/wiring_records.h"

#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/sql_values.h"

namespace vm::db {

Result<RelayWiring> FindRelayWiring(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<RelayWiring> {
    SQLite::Statement q(c,
                        "SELECT id, type, controller_id, connection_strategy, channels, config FROM relays "
                        "WHERE id = ? AND deleted_at IS NULL LIMIT 1");
    q.bind(1, id);
    // A deleted board and an unknown id give the same error, so callers cannot tell them apart.
    if (!q.executeStep()) return Error("record not found");
    RelayWiring r;
    r.ID = ReadText(q.getColumn(0));
    r.Type = ReadText(q.getColumn(1));
    r.ControllerID = ReadText(q.getColumn(2));
    r.ConnectionStrategy = ReadText(q.getColumn(3));
    const std::string channels = ReadText(q.getColumn(4));
    // Text that does not parse leaves Channels null and the lookup still succeeds.
    if (auto parsed = json::TryParse(channels)) r.Channels = std::move(*parsed);
    r.ConfigText = ReadText(q.getColumn(5));
    return r;
  });
}

Result<ExpanderWiring> FindExpanderWiring(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<ExpanderWiring> {
    SQLite::Statement q(c,
                        "SELECT id, definition_id, controller_id, bus_port_id, i2_c_address, config FROM expanders "
                        "WHERE id = ? AND deleted_at IS NULL LIMIT 1");
    q.bind(1, id);
    if (!q.executeStep()) return Error("record not found");
    ExpanderWiring e;
    e.ID = ReadText(q.getColumn(0));
    e.DefinitionID = ReadText(q.getColumn(1));
    e.ControllerID = ReadText(q.getColumn(2));
    e.BusPortID = ReadText(q.getColumn(3));
    // NULL becomes 0, the same as a stored 0.
    e.I2CAddress = q.getColumn(4).isNull() ? 0 : q.getColumn(4).getInt64();
    e.ConfigText = ReadText(q.getColumn(5));
    return e;
  });
}

}  // namespace vm::db
