/*
 * Keeps the active plan, its window states and the run history in SQLite. A whole runtime state
 * document goes in through StoreRuntimeState, which moves the window states into
 * active_plan_windows when Splittable allows it; window_rows records which form a row has, and
 * whole-record reads use it to rebuild the document. A tick's window write normally touches one
 * window row alone. Readers notice changes by the snapshot generation and the window revisions, so
 * writes must keep both growing. Writes of several statements run in one immediate transaction.
 */
#include "db/active_plan_store.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>

#include "db/database.h"
#include "db/prepared.h"
#include "db/record_helpers.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

void BindOptionalText(SQLite::Statement& q, int i, const std::optional<std::string>& v) {
  if (v) {
    q.bind(i, *v);
  } else {
    q.bind(i);
  }
}

void BindOptionalTime(SQLite::Statement& q, int i, const std::optional<Time>& t) {
  if (t) {
    BindTime(q, i, *t);
  } else {
    q.bind(i);
  }
}

// Binds every column but the id, from `first` on, source_template_id to stopped_at in the order both
// statements list them; answers the next index.
int BindPlanBody(SQLite::Statement& q, int first, const ActivePlan& p, Time createdAt) {
  // Thirteen values are bound, so the answer is first + 13: InsertActivePlan starts at 2 and gets
  // 15 for the generation, SaveActivePlan starts at 1 and gets 14 for the id. A column added here
  // needs the same place in both statements, or the values after it land in the wrong columns.
  int i = first;
  q.bind(i++, p.SourceTemplateID);
  q.bind(i++, p.Name);
  q.bind(i++, p.Status);
  BindOptionalText(q, i++, p.LastError);
  q.bind(i++, p.DefinitionSnapshot);
  q.bind(i++, p.RuntimeState);
  q.bind(i++, p.VariableValues);
  q.bind(i++, p.HasConfigurationGap ? 1 : 0);
  q.bind(i++, static_cast<int64_t>(p.MissingVariablesCount));
  BindTime(q, i++, createdAt);
  BindOptionalTime(q, i++, p.StartedAt);
  BindOptionalTime(q, i++, p.PausedAt);
  BindOptionalTime(q, i++, p.StoppedAt);
  return i;
}

std::optional<Time> ReadOptionalTime(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return ReadTime(c);
}

}  // namespace

json::Value ActivePlan::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["sourceTemplateId"] = SourceTemplateID;
  v["name"] = Name;
  v["status"] = Status;
  if (LastError) v["lastError"] = *LastError;
  v["definitionSnapshot"] = DefinitionSnapshot;
  v["runtimeState"] = RuntimeState;
  v["variableValues"] = VariableValues;
  v["hasConfigurationGap"] = HasConfigurationGap;
  v["missingVariablesCount"] = MissingVariablesCount;
  v["createdAt"] = FormatJsonTime(CreatedAt);
  if (StartedAt) v["startedAt"] = FormatJsonTime(*StartedAt);
  if (PausedAt) v["pausedAt"] = FormatJsonTime(*PausedAt);
  if (StoppedAt) v["stoppedAt"] = FormatJsonTime(*StoppedAt);
  return v;
}

Result<bool> RunningPlanExists(Database& db) {
  return db.Try([](SQLite::Database& c) {
    Prepared qKept(c, "SELECT EXISTS (SELECT 1 FROM active_plans WHERE status = ?)");
    SQLite::Statement& q = *qKept;
    q.bind(1, plan_status::kRunning);
    // SELECT EXISTS gives one row holding 0 or 1 even for an empty table, so the step's answer
    // needs no check.
    q.executeStep();
    return q.getColumn(0).getInt64() != 0;
  });
}

namespace {

// The runtime state document of the row as callers see it: the window rows put back into
// "windowStates" when the row keeps them apart.
constexpr const char* kWholeRuntimeState =
    "CASE WHEN window_rows = 1 THEN json_set(runtime_state, '$.windowStates', "
    "(SELECT json_group_object(window_id, json(state)) FROM active_plan_windows WHERE plan_id = active_plans.id)) "
    "ELSE runtime_state END";

// The first row; `forTick`: without the snapshot and with the runtime state column as stored.
Result<ActivePlan> ReadFirstActivePlan(Database& db, bool forTick) {
  return db.Try([&](SQLite::Database& c) -> Result<ActivePlan> {
    // For a tick a literal NULL takes the snapshot's place, so the text is not read and the column
    // numbers below hold for both forms.
    Prepared kept(c, std::string("SELECT id, source_template_id, name, status, last_error, ") +
                         (forTick ? "NULL" : "definition_snapshot") + ", " +
                         (forTick ? "runtime_state" : kWholeRuntimeState) +
                         ", variable_values, has_configuration_gap, missing_variables_count, "
                         "created_at, started_at, paused_at, stopped_at, snapshot_generation, window_rows "
                         "FROM active_plans ORDER BY id LIMIT 1");
    SQLite::Statement& q = *kept;
    if (!q.executeStep()) return Error(std::string(kRecordNotFound));
    ActivePlan p;
    p.ID = ReadText(q.getColumn(0));
    p.SourceTemplateID = ReadText(q.getColumn(1));
    p.Name = ReadText(q.getColumn(2));
    p.Status = ReadText(q.getColumn(3));
    if (!q.getColumn(4).isNull()) p.LastError = q.getColumn(4).getString();
    p.DefinitionSnapshot = ReadText(q.getColumn(5));
    p.RuntimeState = ReadText(q.getColumn(6));
    p.VariableValues = ReadText(q.getColumn(7));
    p.HasConfigurationGap = ReadBool(q.getColumn(8));
    p.MissingVariablesCount = q.getColumn(9).getInt64();
    p.CreatedAt = ReadTime(q.getColumn(10));
    p.StartedAt = ReadOptionalTime(q.getColumn(11));
    p.PausedAt = ReadOptionalTime(q.getColumn(12));
    p.StoppedAt = ReadOptionalTime(q.getColumn(13));
    p.SnapshotGeneration = q.getColumn(14).getInt64();
    // Stays false for an unsplit row, whose column still holds its windows.
    p.WindowStatesLeftOut = forTick && ReadBool(q.getColumn(15));
    return p;
  });
}

// A synced commit for the life of the object; the level is the connection's own and goes back to
// normal before the connection returns to the pool, whatever the statement does.
class SyncLevel {
 public:
  SyncLevel(SQLite::Database& c, bool on) : c_(c), on_(on) {
    if (on_) c_.exec("PRAGMA synchronous = FULL");
  }
  ~SyncLevel() {
    if (!on_) return;
    // Destructors are noexcept by default, so an exception leaving this one would end the process.
    try {
      c_.exec("PRAGMA synchronous = NORMAL");
    } catch (const SQLite::Exception&) {
    }
  }
  SyncLevel(const SyncLevel&) = delete;
  SyncLevel& operator=(const SyncLevel&) = delete;

 private:
  SQLite::Database& c_;
  bool on_;
};

// Runs `f(connection)` in one write transaction at the given sync level (set outside the
// transaction, where SQLite takes it). `f` answers whether to commit.
template <typename F>
auto WriteTransaction(Database& db, bool synced, F&& f) {
  return db.Try([&](SQLite::Database& c) {
    // Declared before BEGIN so that it is destroyed after COMMIT or ROLLBACK; the level cannot be
    // put back while the transaction is open.
    SyncLevel level(c, synced);
    // IMMEDIATE takes the write lock at once, so no other connection can change what `f` reads
    // before `f` writes, and a wait for the lock happens here rather than halfway through.
    c.exec("BEGIN IMMEDIATE");
    try {
      auto r = f(c);
      c.exec(r ? "COMMIT" : "ROLLBACK");
      return r;
    } catch (...) {
      // SQLite may have rolled back by itself already, for instance on a full disk, and then
      // ROLLBACK fails; that error is dropped so that the first one reaches db.Try.
      try {
        c.exec("ROLLBACK");
      } catch (const SQLite::Exception&) {
      }
      throw;
    }
  });
}

// A number no earlier row of this id had: a plan unloaded and loaded again under the same id within
// one process must not find the old plan's decoded snapshot, nor a document written whole the old
// window rows' revision.
int64_t FreshGeneration() {
  // SaveActivePlan adds at most 1 per save, while a plan inserted one second later starts
  // 1,000,000,000 higher, so the old plan's numbers are left behind as long as the clock is not
  // set back.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether a document's window states can be kept as rows: a JSON object whose "windowStates" is
// an object, or (`absentToo`) is absent.
bool Splittable(SQLite::Database& c, const std::string& doc, bool absentToo) {
  // json_valid is asked first because json_type raises an error on malformed text. With
  // `absentToo` false, {} makes the second test NULL, which reads as 0, so the answer is false;
  // with it true, the absent type counts as 'object' and the answer is true. {"windowStates":null}
  // is refused either way, as json_type answers the text 'null' there, not NULL.
  Prepared kept(c,
                "SELECT CASE WHEN json_valid(?1) THEN json_type(?1) = 'object' AND "
                "coalesce(json_type(?1, '$.windowStates'), CASE WHEN ?2 THEN 'object' END) = 'object' "
                "ELSE 0 END");
  SQLite::Statement& q = *kept;
  q.bind(1, doc);
  q.bind(2, absentToo ? 1 : 0);
  return q.executeStep() && q.getColumn(0).getInt64() == 1;
}

// Writes the runtime state document of the row `id`, inside the caller's transaction: its window
// states as rows and the rest in the column when the document allows it (`absentToo` as
// Splittable takes it), else the whole document in the column.
void StoreRuntimeState(SQLite::Database& c, const std::string& id, const std::string& doc, bool absentToo = false) {
  // Every row of a document written whole is new: one revision past all earlier ones.
  int64_t revision = FreshGeneration();
  {
    // Must be read before the DELETE below, which removes the rows this maximum comes from.
    Prepared kept(c, "SELECT coalesce(max(revision), 0) + 1 FROM active_plan_windows WHERE plan_id = ?");
    (*kept).bind(1, id);
    // The higher number wins: with rows up to 500 and a clock value of 900 the revision is 900,
    // but with a clock set back to 300 it is 501, so a reader holding mark 500 still sees the new
    // rows.
    if ((*kept).executeStep()) revision = std::max(revision, (*kept).getColumn(0).getInt64());
  }
  {
    Prepared kept(c, "DELETE FROM active_plan_windows WHERE plan_id = ?");
    (*kept).bind(1, id);
    (*kept).exec();
  }
  // The old window rows are gone by now in both cases. A document that cannot be split is stored
  // unchanged, valid JSON or not, and window_rows = 0 tells readers to take the column as it is.
  if (!Splittable(c, doc, absentToo)) {
    Prepared kept(c, "UPDATE active_plans SET runtime_state = ?2, window_rows = 0 WHERE id = ?1");
    (*kept).bind(1, id);
    (*kept).bind(2, doc);
    (*kept).exec();
    return;
  }
  {
    // Each member as its JSON text (json_each hands scalars over as SQL values).
    Prepared kept(c,
                  "INSERT OR REPLACE INTO active_plan_windows (plan_id, window_id, state, revision) "
                  "SELECT ?1, key, CASE type WHEN 'object' THEN value WHEN 'array' THEN value "
                  "WHEN 'true' THEN 'true' WHEN 'false' THEN 'false' WHEN 'null' THEN 'null' "
                  "ELSE json_quote(value) END, ?3 FROM json_each(?2, '$.windowStates')");
    (*kept).bind(1, id);
    (*kept).bind(2, doc);
    (*kept).bind(3, revision);
    (*kept).exec();
  }
  // json('{}') makes json_set insert an empty object; a bare '{}' would go in as a string. The
  // plan's row must exist by now, since an UPDATE of an unknown id changes nothing.
  Prepared kept(c,
                "UPDATE active_plans SET runtime_state = json_set(?2, '$.windowStates', json('{}')), "
                "window_rows = 1 WHERE id = ?1");
  (*kept).bind(1, id);
  (*kept).bind(2, doc);
  (*kept).exec();
}

}  // namespace

Result<ActivePlan> FirstActivePlan(Database& db) { return ReadFirstActivePlan(db, false); }

Result<ActivePlan> FirstActivePlanForTick(Database& db) { return ReadFirstActivePlan(db, true); }

// Text and generation come from one row in one statement, so a decoded copy can be filed under
// exactly the generation it was read with.
Result<PlanSnapshot> FindActivePlanSnapshot(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<PlanSnapshot> {
    SQLite::Statement q(c, "SELECT definition_snapshot, snapshot_generation FROM active_plans WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return Error(std::string(kRecordNotFound));
    return PlanSnapshot{ReadText(q.getColumn(0)), q.getColumn(1).getInt64()};
  });
}

Result<WindowRowsMark> ActivePlanWindowsMark(Database& db, const std::string& planId) {
  return db.Try([&](SQLite::Database& c) -> Result<WindowRowsMark> {
    Prepared kept(c, "SELECT coalesce(max(revision), 0), count(*) FROM active_plan_windows WHERE plan_id = ?");
    SQLite::Statement& q = *kept;
    q.bind(1, planId);
    // An aggregate without GROUP BY gives one row even when nothing matches. Rows with revisions 7
    // and 9 give the mark 9 with count 2.
    q.executeStep();
    return WindowRowsMark{q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
  });
}

// The views passed to `each` point into SQLite's buffers and hold only until the next step, so a
// callback that keeps the text must copy it. The callback runs while the statement is open, and an
// exception from it ends the walk.
Status ForEachActivePlanWindowState(Database& db, const std::string& planId,
                                    const std::function<void(std::string_view, std::string_view)>& each,
                                    int64_t afterRevision) {
  return db.Try([&](SQLite::Database& c) {
    Prepared kept(c,
                  "SELECT window_id, state FROM active_plan_windows WHERE plan_id = ? AND revision > ? "
                  "ORDER BY window_id");
    SQLite::Statement& q = *kept;
    q.bind(1, planId);
    q.bind(2, afterRevision);
    while (q.executeStep()) {
      const SQLite::Column id = q.getColumn(0);
      const SQLite::Column state = q.getColumn(1);
      each(std::string_view(static_cast<const char*>(id.getBlob()), static_cast<std::size_t>(id.getBytes())),
           std::string_view(static_cast<const char*>(state.getBlob()), static_cast<std::size_t>(state.getBytes())));
    }
  });
}

Result<std::optional<std::string>> FindActivePlanWindowState(Database& db, const std::string& planId,
                                                             const std::string& windowId) {
  return db.Try([&](SQLite::Database& c) -> Result<std::optional<std::string>> {
    Prepared kept(c, "SELECT state FROM active_plan_windows WHERE plan_id = ? AND window_id = ?");
    SQLite::Statement& q = *kept;
    q.bind(1, planId);
    q.bind(2, windowId);
    // No row is a success holding an empty optional; it is not reported as an Error, unlike in the
    // reads of a plan.
    if (!q.executeStep()) return std::optional<std::string>();
    return std::optional<std::string>(ReadText(q.getColumn(0)));
  });
}

Status InsertActivePlan(Database& db, const ActivePlan& p) {
  return WriteTransaction(db, false, [&](SQLite::Database& c) -> Status {
    SQLite::Statement q(c,
                        "INSERT INTO active_plans (id, source_template_id, name, status, last_error, "
                        "definition_snapshot, runtime_state, variable_values, has_configuration_gap, "
                        "missing_variables_count, created_at, started_at, paused_at, stopped_at, snapshot_generation) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, p.ID);
    const int next = BindPlanBody(q, 2, p, IsZeroTime(p.CreatedAt) ? Now() : p.CreatedAt);
    q.bind(next, FreshGeneration());
    q.exec();
    // Must follow the INSERT, because it updates the row by id. A plan loaded with {} has no
    // windowStates, so it stays whole with window_rows = 0 until the first window write splits it.
    StoreRuntimeState(c, p.ID, p.RuntimeState);
    return {};
  });
}

// Expects a record from a whole read: one from FirstActivePlanForTick lacks the snapshot and, for
// a split row, the window states, and saving it would overwrite the stored ones.
// p.SnapshotGeneration is ignored.
Status SaveActivePlan(Database& db, const ActivePlan& p) {
  return WriteTransaction(db, false, [&](SQLite::Database& c) -> Status {
    // The generation moves only when the snapshot text does: SQLite compares it in place.
    SQLite::Statement q(c,
                        "UPDATE active_plans SET snapshot_generation = snapshot_generation + "
                        "(definition_snapshot IS NOT ?5), source_template_id = ?1, name = ?2, status = ?3, "
                        "last_error = ?4, definition_snapshot = ?5, runtime_state = ?6, variable_values = ?7, "
                        "has_configuration_gap = ?8, missing_variables_count = ?9, created_at = ?10, "
                        "started_at = ?11, paused_at = ?12, stopped_at = ?13 WHERE id = ?14");
    // The right-hand sides of an UPDATE see the old row, so definition_snapshot there is still the
    // stored text. IS NOT gives 0 or 1 even against NULL: from generation 70, an equal snapshot
    // leaves 70 and a different one makes it 71.
    const int next = BindPlanBody(q, 1, p, p.CreatedAt);
    q.bind(next, p.ID);
    // An unknown id changes no row; without this test StoreRuntimeState would insert window rows
    // that belong to no plan. The call still succeeds.
    if (q.exec() > 0) StoreRuntimeState(c, p.ID, p.RuntimeState);
    return {};
  });
}

Result<PlanRuntimeState> FirstActivePlanRuntimeState(Database& db) {
  return db.Try([](SQLite::Database& c) -> Result<PlanRuntimeState> {
    Prepared qKept(c, std::string("SELECT id, ") + kWholeRuntimeState + " FROM active_plans ORDER BY id LIMIT 1");
    SQLite::Statement& q = *qKept;
    if (!q.executeStep()) return Error(std::string(kRecordNotFound));
    return PlanRuntimeState{ReadText(q.getColumn(0)), ReadText(q.getColumn(1))};
  });
}

Status SaveActivePlanRuntimeState(Database& db, const std::string& id, const std::string& runtimeState, bool synced) {
  return WriteTransaction(db, synced, [&](SQLite::Database& c) -> Status {
    Prepared kept(c, "SELECT 1 FROM active_plans WHERE id = ?");
    (*kept).bind(1, id);
    // An unknown id is passed over without an error. `absentToo` stays false, so a document
    // without windowStates is kept whole, even if the row was split before.
    if ((*kept).executeStep()) StoreRuntimeState(c, id, runtimeState);
    return {};
  });
}

Result<bool> SetFirstActivePlanWindowState(Database& db, const std::string& slotId, const std::string& stateJson,
                                           bool synced) {
  return db.Try([&](SQLite::Database& c) -> Result<bool> {
    // Covers both paths below. The first is a single statement that commits by itself, so the
    // level has to be raised before it runs.
    SyncLevel level(c, synced);
    {
      // The one statement of a tick's window write, while the row keeps its windows apart.
      Prepared kept(c,
                    "INSERT OR REPLACE INTO active_plan_windows (plan_id, window_id, state, revision) "
                    "SELECT p.id, ?1, ?2, (SELECT coalesce(max(revision), 0) + 1 FROM active_plan_windows "
                    "WHERE plan_id = p.id) FROM (SELECT id, window_rows FROM active_plans ORDER BY id LIMIT 1) p "
                    "WHERE p.window_rows = 1");
      SQLite::Statement& q = *kept;
      q.bind(1, slotId);
      q.bind(2, stateJson);
      // One change means the row was split and the window is written; a row removed by OR REPLACE
      // is not counted, so replacing a window gives 1 as well. Without a plan, or with window_rows
      // = 0, the SELECT is empty and the count is 0.
      if (q.exec() == 1) return true;
    }
    // A row whose document is kept whole (from before the split, or without "windowStates" yet):
    // split it and write the window, in one transaction.
    c.exec("BEGIN IMMEDIATE");
    try {
      bool written = false;
      SQLite::Statement q(c, "SELECT id, runtime_state, window_rows FROM active_plans ORDER BY id LIMIT 1");
      if (q.executeStep()) {
        const std::string id = ReadText(q.getColumn(0));
        const std::string doc = ReadText(q.getColumn(1));
        const bool rows = ReadBool(q.getColumn(2));
        // Ends the read before the same row is updated. The column values are gone after a reset,
        // hence the copies above.
        q.reset();
        // `absentToo` is true so that a fresh plan can be split: {} becomes {"windowStates":{}}
        // without window rows, and the INSERT below adds the first one.
        const bool split = rows || Splittable(c, doc, true);
        // Another connection may have split the row since the first statement. Its column then
        // holds an empty windowStates, and storing that again would delete the window rows.
        if (!rows && split) StoreRuntimeState(c, id, doc, true);
        if (split) {
          // The window gets a revision above those of the split: if they carry 900, it gets 901; a
          // plan without window rows starts at 1.
          SQLite::Statement w(c,
                              "INSERT OR REPLACE INTO active_plan_windows (plan_id, window_id, state, revision) "
                              "VALUES (?1, ?2, ?3, (SELECT coalesce(max(revision), 0) + 1 FROM active_plan_windows "
                              "WHERE plan_id = ?1))");
          w.bind(1, id);
          w.bind(2, slotId);
          w.bind(3, stateJson);
          w.exec();
          written = true;
        }
      }
      // Without a plan or a document that can be split nothing was written, so the rollback only
      // ends the transaction and frees the lock.
      c.exec(written ? "COMMIT" : "ROLLBACK");
      return written;
    } catch (...) {
      try {
        c.exec("ROLLBACK");
      } catch (const SQLite::Exception&) {
      }
      throw;
    }
  });
}

Status DeleteActivePlan(Database& db, const std::string& id) {
  // Both deletes share one transaction, so a failure between them leaves the plan and its windows
  // in place.
  return WriteTransaction(db, false, [&](SQLite::Database& c) -> Status {
    SQLite::Statement rows(c, "DELETE FROM active_plan_windows WHERE plan_id = ?");
    rows.bind(1, id);
    rows.exec();
    SQLite::Statement q(c, "DELETE FROM active_plans WHERE id = ?");
    q.bind(1, id);
    q.exec();
    return {};
  });
}

Status InsertProgramRunHistory(Database& db, const ProgramRunHistory& h) {
  // A single INSERT commits by itself, so no WriteTransaction is needed.
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "INSERT INTO program_run_histories (id, template_id, template_name, status, started_at, "
                        "ended_at, run_duration_seconds, crash_reason_json, snapshot_json, created_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, h.ID);
    q.bind(2, h.TemplateID);
    q.bind(3, h.TemplateName);
    q.bind(4, h.Status);
    BindOptionalTime(q, 5, h.StartedAt);
    BindOptionalTime(q, 6, h.EndedAt);
    q.bind(7, static_cast<int64_t>(h.RunDurationSeconds));
    q.bind(8, h.CrashReasonJSON);
    q.bind(9, h.SnapshotJSON);
    BindTime(q, 10, IsZeroTime(h.CreatedAt) ? Now() : h.CreatedAt);
    q.exec();
  });
}

Result<ProgramRunHistory> FindProgramRunHistory(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<ProgramRunHistory> {
    SQLite::Statement q(c,
                        "SELECT id, template_id, template_name, status, started_at, ended_at, run_duration_seconds, "
                        "crash_reason_json, snapshot_json, created_at FROM program_run_histories WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return Error(std::string(kRecordNotFound));
    ProgramRunHistory h;
    // Columns count from 0 in the order of the SELECT list, while parameters count from 1; a
    // column added in the middle shifts the numbers after it.
    h.ID = ReadText(q.getColumn(0));
    h.TemplateID = ReadText(q.getColumn(1));
    h.TemplateName = ReadText(q.getColumn(2));
    h.Status = ReadText(q.getColumn(3));
    h.StartedAt = ReadOptionalTime(q.getColumn(4));
    h.EndedAt = ReadOptionalTime(q.getColumn(5));
    h.RunDurationSeconds = q.getColumn(6).getInt64();
    h.CrashReasonJSON = ReadText(q.getColumn(7));
    h.SnapshotJSON = ReadText(q.getColumn(8));
    h.CreatedAt = ReadTime(q.getColumn(9));
    return h;
  });
}

}  // namespace vm::db
