#pragma once
// The sessions a deletion of trace rows leaves behind: after rows of "execution_traces" are
// deleted, the sessions those rows named and that no trace names any more go too. Sessions the
// deletion did not touch stay, however empty (a run that has just started, one whose traces the
// compaction has moved to the archive), and so does a session still "RUNNING", unless the caller
// removes runs stuck running on purpose.
//
// Both steps run on the caller's connection, inside its transaction, and throw SQLite::Exception:
//
//   RememberTraceSessions(c, "flow_id = ?", [&](SQLite::Statement& q) { q.bind(1, flowId); });
//   ... DELETE FROM execution_traces WHERE flow_id = ? ...
//   int64_t ghosts = DeleteGhostSessions(c, {.flowKindsOnly = true});
//
// The remembered ids live in a temporary table of the connection, emptied by both steps.
#include <cstdint>
#include <functional>
#include <string>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace vm::db {

struct GhostRule {
  // Only sessions of type "FLOW" or "TEST" or with the trigger "manual_intervention".
  bool flowKindsOnly = false;
  // "RUNNING" sessions go as well, and with them every "RUNNING" session that has no trace,
  // remembered or not: the clean-up of runs left running.
  bool zombies = false;
};

// Remembers the distinct session ids of the rows "WHERE `where`" (fixed SQL; `bind` binds its
// parameters) before they are deleted.
void RememberTraceSessions(SQLite::Database& c, const std::string& where,
                           const std::function<void(SQLite::Statement&)>& bind);
// Deletes the remembered sessions that no trace row names any more, by `rule`; answers how many
// went.
int64_t DeleteGhostSessions(SQLite::Database& c, GhostRule rule);

}  // namespace vm::db
