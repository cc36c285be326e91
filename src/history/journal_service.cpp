/*
 * Answers the journal's questions from SQLite, either from the frozen rows of "journal_windows" or
 * by rebuilding a window from "execution_traces". GetDaySummary takes its list of windows from
 * GetJournalForDay and then asks GetWindowDetails for each; that method looks for a snapshot and
 * otherwise turns to GetWindowDetailsLive. The live rebuild works in a fixed order, because each
 * step feeds the next: start row, day, triggers, the flows they name, the flows' run events.
 * DayRangeOf turns a date into a half-open range of Unix seconds in the local zone, and
 * DayCondition puts that range into the trace queries. The code here reads the tables and writes
 * none of them.
 */
#include "history/journal_service.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

#include "core/log.h"
#include "db/database.h"
#include "db/sql_like.h"
#include "db/sql_values.h"
#include "db/time_text.h"
#include "history/window_assembly.h"
#include "scheduling/scheduler_clock.h"

namespace vm::history {
namespace {

using namespace std::chrono;

// strftime yields text, and SQLite ranks any text above any integer, so without the cast the lower
// bound would let every row in and the upper bound none. A timestamp that SQLite cannot read gives
// NULL, which fails both comparisons and leaves the row out.
constexpr const char* kUnixTime = "CAST(strftime('%s', timestamp) as integer)";
// Stored times are compared as text first, over a span two days wider on each side than the day
// (wider than any two zones' offsets differ), so the time index narrows the rows; the exact test
// on their Unix seconds follows.
constexpr auto kTextMargin = hours(48);

// Cuts the seconds off and does not round: 09:59:58 gives "09:59". Taking the local day away with
// floor leaves a time of day that is never negative.
std::string HourMinute(Time t, const TimeZone& zone) {
  const auto local = floor<minutes>(zone.ToLocal(t));
  const hh_mm_ss<minutes> hms(local - floor<days>(local));
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
  return buf;
}

std::string DateIn(Time t, const TimeZone& zone) {
  return FormatJournalDate(year_month_day(floor<days>(zone.ToLocal(t))));
}

// Drops the fraction of a second, so a range that opens at a row's own time still contains that
// row.
int64_t UnixSeconds(Time t) { return duration_cast<seconds>(t.time_since_epoch()).count(); }

// "H:MM" or "HH:MM" with hours 0 to 23 and minutes 00 to 59.
std::optional<std::pair<int, int>> ParseClock(const std::string& text) {
  // The length test ties the colon to exactly two minute digits: "9:05" has the colon at 1 and
  // length 4, "09:05" at 2 and length 5. "9:5", "09:05:00" and "24:00" are refused.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 2 || text.size() != colon + 3) return std::nullopt;
  int h = 0;
  for (std::size_t i = 0; i < colon; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    h = h * 10 + (text[i] - '0');
  }
  if (!std::isdigit(static_cast<unsigned char>(text[colon + 1])) ||
      !std::isdigit(static_cast<unsigned char>(text[colon + 2])))
    return std::nullopt;
  const int m = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return std::make_pair(h, m);
}

// Unreadable data becomes a null value instead of an error, so one bad row cannot fail a whole
// query. The callers test is_object() or read through Text(), which gives "" for a member that is
// not there.
json::Value ParseData(const std::string& text) {
  std::optional<json::Value> v = json::TryParse(text);
  return v ? std::move(*v) : json::Value();
}

std::string Text(const json::Value& obj, const char* key) {
  const std::string* s = json::StringMember(obj, key);
  return s ? *s : std::string();
}

std::string ColumnText(SQLite::Statement& q, int i) { return db::ReadText(q.getColumn(i)); }

// The text of a column where the statement holds it, valid until the next step; NULL gives "".
std::string_view ColumnView(SQLite::Statement& q, int i) {
  const SQLite::Column c = q.getColumn(i);
  const char* text = c.getText();
  // The text is fetched before its length, because reading a column as text may convert it and so
  // change the number of bytes.
  return std::string_view(text, static_cast<std::size_t>(c.getBytes()));
}

// The SQL condition of a day range on "timestamp" and its six bound values.
struct DayCondition {
  std::string textLow, textHigh;
  int64_t start = 0, end = 0;

  // Starts with AND, so it must follow another condition. Its four placeholders are filled by Bind
  // in the order written here: low text, high text, start, end.
  static std::string Sql() {
    return std::string(" AND timestamp >= ? AND timestamp < ? AND ") + kUnixTime + " >= ? AND " + kUnixTime + " < ?";
  }
  // Returns the next free index, so a caller can go on binding. Starting at 3 it fills 3 to 6 and
  // returns 7.
  int Bind(SQLite::Statement& q, int i) const {
    q.bind(i++, textLow);
    q.bind(i++, textHigh);
    q.bind(i++, start);
    q.bind(i++, end);
    return i;
  }
};

// Widens the range for the text comparison and keeps the exact seconds beside it. The first 19
// characters of a date-time text end at its seconds, so a fraction or zone offset takes no part in
// the comparison. The margin covers the error this leaves, and the test on Unix seconds removes
// the extra rows.
DayCondition ConditionOf(const DayRange& r) {
  DayCondition c;
  c.start = r.start;
  c.end = r.end;
  const Time s = Time(seconds(r.start)) - kTextMargin;
  const Time e = Time(seconds(r.end)) + kTextMargin;
  c.textLow = db::FormatDbTimeAt(s, seconds(0)).substr(0, 19);
  c.textHigh = db::FormatDbTimeAt(e, seconds(0)).substr(0, 19);
  // An unreadable date arrives here as the range 0 to 0. Two equal bounds make the half-open text
  // test fail for every row, so such a date finds nothing.
  if (r.start == 0 && r.end == 0) c.textLow = c.textHigh = "";
  return c;
}

// The program condition of the run events: "<plan>_flow_…" sessions or the plan in the data.
std::string ProgramSql() {
  // The parentheses keep the OR from undoing the conditions in front of it. Two values are bound,
  // the session pattern first and the plan id second. An underscore is a wildcard to LIKE, hence
  // the escape clause and the patterns made by LikePrefix.
  return std::string(" AND (session_id LIKE ? ") + db::kLikeEscape + " OR json_extract(data_json, '$.programId') = ?)";
}

struct StartRow {
  bool found = false;
  Time at{};
  json::Value data;
};

// The status of a derived window.
std::string DerivedStatus(const AnalyticsJournalService& s, bool anyTrigger, bool brk, const std::string& start,
                          const std::string& end, const std::string& date) {
  // The order of the tests decides. A break completes the window even before its end; otherwise
  // the clock does. A window that ends at "10:00" and fired a continue trigger is INCOMPLETE at
  // 09:30 and COMPLETED at 10:01. UNKNOWN needs both signs missing, a trigger and a start time.
  if (!anyTrigger && start.empty()) return "UNKNOWN";
  if (brk) return "COMPLETED";
  if (s.IsWindowTimeExpired(end, date)) return "COMPLETED";
  return "INCOMPLETE";
}

// Prefers the plan named in the data and otherwise cuts it from the session id: "plan-1_window_w1"
// gives "plan-1". A session id without the marker gives an empty plan.
std::string ProgramOfRow(const json::Value& data, const std::string& sessionId) {
  std::string program = Text(data, "programId");
  if (program.empty()) {
    const std::size_t at = sessionId.find("_window_");
    if (at != std::string::npos) program = sessionId.substr(0, at);
  }
  return program;
}

// Overwrites all four texts, with "" where the data lacks one, and leaves the ids, the status and
// the triggers to the caller.
void FillFromRow(WindowEntry& e, const json::Value& data) {
  e.WindowName = Text(data, "windowName");
  e.ProgramName = Text(data, "programName");
  e.WindowStart = Text(data, "windowStart");
  e.WindowEnd = Text(data, "windowEnd");
}

struct ScheduleRow {
  std::string nodeId, sessionId, eventType;
  json::Value data;
};

// The day's window-start and trigger-fire rows, oldest first.
Result<std::vector<ScheduleRow>> ScheduleRowsOf(db::Database& db, const DayRange& range) {
  // The rows are copied out in full and the statement is closed before the callers loop over them,
  // since they run a further trigger query for the windows they find.
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT node_id, session_id, event_type, data_json FROM execution_traces WHERE event_type IN "
                        "('WINDOW_START', 'TRIGGER_FIRE')" +
                            DayCondition::Sql() + " ORDER BY timestamp ASC");
    ConditionOf(range).Bind(q, 1);
    std::vector<ScheduleRow> rows;
    while (q.executeStep())
      rows.push_back(ScheduleRow{ColumnText(q, 0), ColumnText(q, 1), ColumnText(q, 2), ParseData(ColumnText(q, 3))});
    return rows;
  });
}

}  // namespace

std::optional<year_month_day> ParseJournalDate(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // With only digits at these places the stoi calls below cannot throw.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  const int y = std::stoi(text.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
  const year_month_day ymd{year(y), month(m), day(d)};
  // Refuses dates that have the right form but do not exist, such as 2026-02-30.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string FormatJournalDate(year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// The end is the start of the next local day and not the start plus 24 hours. A day on which the
// clocks go forward an hour thus spans 82800 seconds instead of 86400, and neighbouring days
// neither overlap nor leave a gap. An unreadable date gives 0 to 0, which matches no row.
DayRange AnalyticsJournalService::DayRangeOf(const std::string& date) const {
  const std::optional<year_month_day> ymd = ParseJournalDate(date);
  if (!ymd) return {};
  const TimeZone zone = time_.GetTimezone();
  const local_days day(*ymd);
  const Time start = zone.StartOfDay(LocalTime(day.time_since_epoch()));
  const Time end = zone.StartOfDay(LocalTime((day + days(1)).time_since_epoch()));
  return DayRange{UnixSeconds(start), UnixSeconds(end)};
}

// Returns the window's trigger firings in the order they were inserted, and whether any of them
// was a break. An empty date or plan removes that condition. A failed query is logged and looks to
// the caller like a window without triggers, so the journal still gets an entry for it.
std::pair<std::vector<TriggerInfo>, bool> AnalyticsJournalService::FetchTriggers(const std::string& windowId,
                                                                                 const std::string& date,
                                                                                 const std::string& programId) const {
  auto rows = db_.Try([&](SQLite::Database& c) {
    std::string sql =
        "SELECT timestamp, data_json FROM execution_traces WHERE event_type = 'TRIGGER_FIRE' AND "
        "json_extract(data_json, '$.windowId') = ?";
    if (!programId.empty())
      sql +=
          std::string(" AND (json_extract(data_json, '$.programId') = ? OR session_id LIKE ? ") + db::kLikeEscape + ")";
    if (!date.empty()) sql += DayCondition::Sql();
    sql += " ORDER BY id ASC";
    SQLite::Statement q(c, sql);
    // The running index must take the same branches, in the same order, as the SQL above: window,
    // then plan and session pattern, then the day. A condition added in one place needs its value
    // in the other.
    int i = 1;
    q.bind(i++, windowId);
    if (!programId.empty()) {
      q.bind(i++, programId);
      q.bind(i++, db::LikePrefix(programId + "_window_"));
    }
    if (!date.empty()) ConditionOf(DayRangeOf(date)).Bind(q, i);
    std::vector<std::pair<std::string, std::string>> out;
    while (q.executeStep()) out.emplace_back(ColumnText(q, 0), ColumnText(q, 1));
    return out;
  });
  if (!rows) {
    log::Warn("Failed to fetch TRIGGER_FIRE traces",
              {{"windowId", windowId}, {"programId", programId}, {"error", rows.error()}});
    return {{}, false};
  }
  std::vector<TriggerInfo> triggers;
  bool brk = false;
  for (const auto& [timestamp, text] : *rows) {
    const json::Value data = ParseData(text);
    if (!data.is_object()) continue;
    TriggerInfo t;
    t.Behavior = Text(data, "behavior");
    if (t.Behavior == "break") brk = true;
    // Copies the texts of a list member and passes over elements of another kind; a missing list
    // leaves the output empty.
    auto texts = [&](const char* key, std::vector<std::string>& out) {
      if (const json::Value* list = json::ArrayMember(data, key))
        for (const json::Value& item : *list)
          if (item.is_string()) out.push_back(item.get<std::string>());
    };
    texts("flowIds", t.FlowIDs);
    texts("flowNames", t.FlowNames);
    t.TriggerID = Text(data, "triggerId");
    t.TriggerName = Text(data, "triggerName");
    t.FiredAt = StoredClock(timestamp);
    t.FlowCount = static_cast<int64_t>(t.FlowIDs.size());
    triggers.push_back(std::move(t));
  }
  return {std::move(triggers), brk};
}

// Places the end on the given date in the current zone and compares strictly, so a window ending
// at "10:00" has not expired at that very instant. An empty or unreadable end or date counts as
// not expired, which keeps a window from being called complete on missing data.
bool AnalyticsJournalService::IsWindowTimeExpired(const std::string& end, const std::string& date) const {
  if (end.empty()) return false;
  const auto clock = ParseClock(end);
  if (!clock) return false;
  const auto ymd = ParseJournalDate(date);
  if (!ymd) return false;
  const ZonedTime now = time_.LocalNow();
  const Time at = scheduling::InstantOfLocalTime(now.zone, *ymd, clock->first, clock->second);
  return now.instant > at;
}

// Rebuilds a window from its traces alone. The lookups of the start row, the last row and the loop
// exits may fail without failing the call, and the details then lack what they would have added.
// An error comes back only when the run events cannot be read.
Result<WindowDetailsResponse> AnalyticsJournalService::GetWindowDetailsLive(const std::string& windowId,
                                                                            const std::string& date,
                                                                            const std::string& programId) const {
  const TimeZone zone = time_.GetTimezone();
  WindowDetailsResponse d;
  d.WindowID = windowId;

  // 1. The window-start row: the first of the day without a plan, the plan's latest with one.
  StartRow start;
  (void)db_.Try([&](SQLite::Database& c) {
    std::string sql =
        "SELECT timestamp, data_json FROM execution_traces WHERE event_type = 'WINDOW_START' AND "
        "json_extract(data_json, '$.windowId') = ?";
    if (!programId.empty()) sql += " AND json_extract(data_json, '$.programId') = ?";
    if (!date.empty()) sql += DayCondition::Sql();
    sql += programId.empty() ? " ORDER BY id ASC LIMIT 1" : " ORDER BY id DESC LIMIT 1";
    SQLite::Statement q(c, sql);
    int i = 1;
    q.bind(i++, windowId);
    if (!programId.empty()) q.bind(i++, programId);
    if (!date.empty()) ConditionOf(DayRangeOf(date)).Bind(q, i);
    if (!q.executeStep()) return;
    // A start row whose time cannot be read counts as not found, because steps 3 and 4 build on
    // that instant.
    if (std::optional<Time> at = StoredInstant(ColumnText(q, 0))) {
      start.found = true;
      start.at = *at;
      start.data = ParseData(ColumnText(q, 1));
    }
  });
  if (!start.found)
    log::Warn("No WINDOW_START found for details, falling back to trigger data", {{"windowId", windowId}});

  // 2. The header.
  const std::string configuredStart = Text(start.data, "windowStart");
  const std::string configuredEnd = Text(start.data, "windowEnd");
  d.WindowName = Text(start.data, "windowName");
  d.ProgramID = Text(start.data, "programId");
  d.ProgramName = Text(start.data, "programName");
  // The configured times stand here until step 3 replaces them with the actual ones. They also
  // stay in their own variables, because strategy B searches by the configured times.
  d.WindowStart = configuredStart;
  d.WindowEnd = configuredEnd;

  // 3. The actual times: the start row's, and the window's last row of that day.
  if (start.found) {
    // With 08:00 to 10:00 configured, a start row at 08:00:03 and a last row at 09:41, the details
    // show 08:00 to 09:41.
    d.WindowStart = HourMinute(start.at, zone);
    const local_days startDay = floor<days>(zone.ToLocal(start.at));
    // The search for the last row stops at the next local midnight. Window ids repeat from day to
    // day, and without this bound a later day's rows would give the end.
    const Time nextMidnight = zone.StartOfDay(LocalTime((startDay + days(1)).time_since_epoch()));
    (void)db_.Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, std::string("SELECT timestamp FROM execution_traces WHERE json_extract(data_json, "
                                         "'$.windowId') = ?") +
                                 DayCondition::Sql() + " ORDER BY timestamp DESC LIMIT 1");
      q.bind(1, windowId);
      ConditionOf(DayRange{UnixSeconds(start.at), UnixSeconds(nextMidnight)}).Bind(q, 2);
      if (!q.executeStep()) return;
      if (std::optional<Time> at = StoredInstant(ColumnText(q, 0))) d.WindowEnd = HourMinute(*at, zone);
    });
  }

  // 4. The day.
  std::string day = date;
  // The day is settled by the first source that has one: the caller's date, the start row, the
  // window's latest trace, and at last today. Steps 5 to 8 all search within it.
  if (day.empty() && start.found) day = DateIn(start.at, zone);
  if (day.empty()) {
    (void)db_.Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "SELECT timestamp FROM execution_traces WHERE json_extract(data_json, '$.windowId') = ? "
                          "ORDER BY timestamp DESC LIMIT 1");
      q.bind(1, windowId);
      if (!q.executeStep()) return;
      if (std::optional<Time> at = StoredInstant(ColumnText(q, 0))) {
        day = DateIn(*at, zone);
        log::Info("Derived window date from fallback trace", {{"windowId", windowId}, {"date", day}});
      }
    });
  }
  if (day.empty()) day = FormatJournalDate(time_.LocalNow().Date());

  // 5. Triggers and status.
  auto [triggers, brk] = FetchTriggers(windowId, day, programId);
  // A window without a start row has no name yet and borrows that of its first trigger.
  if (d.WindowName.empty() && !triggers.empty()) d.WindowName = triggers.front().TriggerName;
  if (brk || IsWindowTimeExpired(d.WindowEnd, day))
    d.Status = "COMPLETED";
  else if (!triggers.empty())
    d.Status = "INCOMPLETE";
  else
    d.Status = "UNKNOWN";
  d.Triggers = std::move(triggers);

  // 6. The window's flows and their names.
  std::vector<std::string> flows;
  std::map<std::string, std::string> names;
  for (const TriggerInfo& t : d.Triggers) {
    for (std::size_t i = 0; i < t.FlowIDs.size(); ++i) {
      const std::string& id = t.FlowIDs[i];
      // Lists each flow once, in the order first seen, as try_emplace succeeds only for a new id.
      // The next line gives the flow its first name that is not empty, which may come from a later
      // trigger.
      if (names.try_emplace(id).second) flows.push_back(id);
      if (names[id].empty() && i < t.FlowNames.size()) names[id] = t.FlowNames[i];
    }
  }
  // The run events are searched by flow, so without a flow there is nothing to search; the details
  // return with the header, status and triggers alone.
  if (flows.empty()) return d;
  // The ids travel as one JSON array, such as ["f1","f2"], which json_each unpacks in the query.
  // The SQL text and the number of placeholders stay the same for any number of flows.
  const std::string flowList = json::Dump(json::Value(flows));
  // Built from the settled day and not from the caller's date, which may be empty.
  const DayCondition dayCond = ConditionOf(DayRangeOf(day));
  const std::string programPattern = db::LikePrefix(programId + "_flow_");

  // 7. The run events: strategy A by window, day and plan; B by the configured times alone. Each
  // row goes to the assembly as it is read.
  WindowAssembler assembler;
  // The views last until the next step, so a row is handed to the assembler before the loop moves
  // on. The count returned tells whether strategy B is needed.
  auto feed = [&](SQLite::Statement& q) {
    int64_t rows = 0;
    while (q.executeStep()) {
      assembler.Add(ColumnView(q, 0), ColumnView(q, 1), ColumnView(q, 2), ColumnView(q, 3), ColumnView(q, 4));
      ++rows;
    }
    return rows;
  };
  constexpr const char* kSelect =
      "SELECT flow_id, timestamp, event_type, node_label, data_json FROM execution_traces WHERE flow_id IN "
      "(SELECT value FROM json_each(?)) AND event_type IN ('BLOCK_END', 'SENSOR_READ', 'CONDITION', 'ACTUATOR_SET')";
  auto a = db_.Try([&](SQLite::Database& c) {
    std::string sql = std::string(kSelect) + " AND json_extract(data_json, '$.windowId') = ?" + DayCondition::Sql();
    if (!programId.empty()) sql += ProgramSql();
    sql += " ORDER BY id ASC";
    SQLite::Statement q(c, sql);
    q.bind(1, flowList);
    q.bind(2, windowId);
    // The flow list and the window take 1 and 2 and the day takes 3 to 6, so the plan's two values
    // land on 7 and 8.
    int i = dayCond.Bind(q, 3);
    if (!programId.empty()) {
      q.bind(i++, programPattern);
      q.bind(i++, programId);
    }
    return feed(q);
  });
  if (!a) {
    log::Error("Failed to fetch window traces (strategy A)", {{"windowId", windowId}, {"error", a.error()}});
    return a.error();
  }
  // Strategy B runs only when A found no row at all and the configured end can be read. Both feed
  // the same assembler, so running B after a successful A would enter rows a second time.
  if (const auto endClock = ParseClock(configuredEnd); *a == 0 && endClock) {
    char upper[8];
    std::snprintf(upper, sizeof upper, "%02d:%02d", (endClock->first + 2) % 24, endClock->second);
    auto b = db_.Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, std::string(kSelect) + " AND timestamp >= ? AND timestamp <= ? ORDER BY id ASC");
      q.bind(1, flowList);
      q.bind(2, day + " " + configuredStart);
      q.bind(3, day + " " + upper);
      return feed(q);
    });
    if (!b) {
      log::Error("Failed to fetch window traces (strategy B)", {{"windowId", windowId}, {"error", b.error()}});
      return b.error();
    }
  }

  // 8. The flows' loop exits (failures ignored).
  std::map<std::string, FlowExit> exits;
  (void)db_.Try([&](SQLite::Database& c) {
    std::string sql = std::string(
                          "SELECT flow_id, timestamp, data_json FROM execution_traces WHERE event_type = 'LOOP_EXIT' "
                          "AND json_extract(data_json, '$.windowId') = ?") +
                      DayCondition::Sql();
    if (!programId.empty()) sql += ProgramSql();
    SQLite::Statement q(c, sql);
    q.bind(1, windowId);
    int i = dayCond.Bind(q, 2);
    if (!programId.empty()) {
      q.bind(i++, programPattern);
      q.bind(i++, programId);
    }
    while (q.executeStep()) {
      const std::string flow = ColumnText(q, 0);
      const json::Value data = ParseData(ColumnText(q, 2));
      const std::string message = Text(data, "exitMessage");
      // An exit without a flow cannot be matched to one, and an exit without a message has nothing
      // to show. Of several exits of one flow, the last one read stays.
      if (flow.empty() || message.empty()) continue;
      exits[flow] = FlowExit{message, StoredClock(ColumnText(q, 1))};
    }
  });

  // 9. The assembly.
  WindowAssembly parts = assembler.Finish(names, exits);
  d.Controlled = std::move(parts.Controlled);
  d.Telemetry = std::move(parts.Telemetry);
  d.Resources = std::move(parts.Resources);
  return d;
}

// Prefers the frozen snapshot and rebuilds from the traces when there is none, when it cannot be
// parsed, or when the window failed. Snapshot ids contain the date, so a call without one goes
// straight to the rebuild.
Result<WindowDetailsResponse> AnalyticsJournalService::GetWindowDetails(const std::string& windowId,
                                                                        const std::string& date,
                                                                        const std::string& programId) const {
  if (!date.empty()) {
    struct Snapshot {
      std::string id, status, details;
    };
    auto find = [&](const std::string& id) -> std::optional<Snapshot> {
      auto row = db_.Try([&](SQLite::Database& c) -> std::optional<Snapshot> {
        SQLite::Statement q(c, "SELECT status, details_json FROM journal_windows WHERE id = ?");
        q.bind(1, id);
        if (!q.executeStep()) return std::nullopt;
        return Snapshot{id, ColumnText(q, 0), ColumnText(q, 1)};
      });
      // A failed query and a missing row give the same answer, so a database error here leads to
      // the next id or to the live rebuild.
      return row ? *row : std::nullopt;
    };
    std::optional<Snapshot> snap;
    // Tries the plan's own snapshot first, such as "w1_2026-03-01_plan-1", then the one stored
    // without a plan, "w1_2026-03-01".
    if (!programId.empty()) snap = find(windowId + "_" + date + "_" + programId);
    if (!snap) snap = find(windowId + "_" + date);
    if (snap) {
      // Parsed before the status is looked at, because a failed window may need the stored details
      // as its fallback.
      auto stored = ParseWindowDetails(snap->details);
      if (snap->status == "FAILED") {
        // A failed window is rebuilt from its traces first; once they have left the hot tier the
        // rebuild is empty and the frozen details are all there is.
        auto live = GetWindowDetailsLive(windowId, date, programId);
        if (live && live->Empty() && stored) return stored;
        return live;
      }
      if (stored) return stored;
      log::Warn("Journal snapshot parse error, falling back to live query",
                {{"journalWindowId", snap->id}, {"error", stored.error()}});
    }
  }
  return GetWindowDetailsLive(windowId, date, programId);
}

// The presence of the key counts, not its value. A failed query reads as not completed, so the day
// is then reported as migrating.
bool AnalyticsJournalService::BackfillCompleted() const {
  auto found = db_.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT 1 FROM system_settings WHERE key = ?");
    q.bind(1, kBackfillCompletedKey);
    return q.executeStep();
  });
  return found.ok() && *found;
}

// Merges two sources into one entry per window id: the day's snapshots first, then the scheduler's
// rows for windows that have none. A source that cannot be read adds nothing and does not fail the
// call. Until the backfill has completed, the answer is an empty list with the status "migrating".
Result<JournalDayResponse> AnalyticsJournalService::GetJournalForDay(const std::string& date) const {
  JournalDayResponse out;
  out.Date = date;
  if (!BackfillCompleted()) {
    out.Windows.emplace();
    out.Status = "migrating";
    return out;
  }
  std::vector<WindowEntry> entries;
  // Maps to an index and not to a pointer, because the vector may move its entries as it grows.
  std::unordered_map<std::string, std::size_t> place;  // by window id

  // Snapshots, oldest first; a later one of the same window takes the first one's place.
  auto snaps = db_.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT window_id, window_name, program_id, program_name, window_start, window_end, status, "
                        "details_json FROM journal_windows WHERE date = ? ORDER BY created_at ASC");
    q.bind(1, date);
    std::vector<WindowEntry> rows;
    while (q.executeStep()) {
      WindowEntry e{ColumnText(q, 0), ColumnText(q, 1), ColumnText(q, 2), ColumnText(q, 3),
                    ColumnText(q, 4), ColumnText(q, 5), ColumnText(q, 6), std::vector<TriggerInfo>{}};
      // The details add the actual start and the triggers. If they cannot be parsed, the entry
      // keeps the row's columns and an empty trigger list, so the window still shows.
      if (auto details = ParseWindowDetails(ColumnText(q, 7))) {
        if (!details->WindowStart.empty()) e.WindowStart = details->WindowStart;
        e.TriggersFired = std::move(details->Triggers);
      }
      rows.push_back(std::move(e));
    }
    return rows;
  });
  if (snaps) {
    for (WindowEntry& e : *snaps) {
      // The index is taken before the push, so for a new window it is the place the entry is about
      // to get. For a known window it is the old place, which the later snapshot overwrites.
      auto [it, inserted] = place.try_emplace(e.WindowID, entries.size());
      if (inserted)
        entries.push_back(std::move(e));
      else
        entries[it->second] = std::move(e);
    }
  }

  // Windows derived from the scheduler's rows: those without a snapshot, and skipped ones again.
  auto rows = ScheduleRowsOf(db_, DayRangeOf(date));
  if (rows) {
    for (const ScheduleRow& row : *rows) {
      if (!row.data.is_object()) continue;
      std::string windowId = Text(row.data, "windowId");
      if (windowId.empty()) windowId = row.nodeId;
      if (windowId.empty()) continue;
      const std::string programId = ProgramOfRow(row.data, row.sessionId);
      auto it = place.find(windowId);
      // Any entry whose status is not SKIPPED is final. DerivedStatus never returns SKIPPED, so
      // each window is derived at most once, from its first row of the day, and its later rows end
      // here.
      if (it != place.end() && entries[it->second].Status != "SKIPPED") continue;
      WindowEntry* e = nullptr;
      if (it == place.end()) {
        place[windowId] = entries.size();
        entries.push_back(WindowEntry{});
        e = &entries.back();
        e->WindowID = windowId;
        e->ProgramID = programId;
        FillFromRow(*e, row.data);
      } else {
        e = &entries[it->second];
        // For a skipped snapshot, a trigger row renews just the status and the triggers; its
        // names, times and plan are replaced only by a start row.
        if (row.eventType == "WINDOW_START") {
          e->ProgramID = programId;
          FillFromRow(*e, row.data);
        }
      }
      // Entries are kept per window id and not per plan, so the triggers are fetched without a
      // plan too.
      auto [triggers, brk] = FetchTriggers(windowId, date, "");
      e->Status = DerivedStatus(*this, !triggers.empty(), brk, e->WindowStart, e->WindowEnd, date);
      if (triggers.empty())
        e->TriggersFired.reset();
      else
        e->TriggersFired = std::move(triggers);
    }
  }
  if (!entries.empty()) out.Windows = std::move(entries);
  return out;
}

// Builds the day from the traces alone, without the snapshots and without asking whether the
// backfill is done. Unlike GetJournalForDay it returns an error when the rows cannot be read, and
// it keeps a window apart for each plan.
Result<JournalDayResponse> AnalyticsJournalService::GetLegacyJournalForDay(const std::string& date) const {
  JournalDayResponse out;
  out.Date = date;
  auto rows = ScheduleRowsOf(db_, DayRangeOf(date));
  if (!rows) return rows.error();
  std::vector<WindowEntry> entries;
  std::unordered_map<std::string, std::size_t> place;  // by window id and plan
  for (const ScheduleRow& row : *rows) {
    if (!row.data.is_object()) continue;
    std::string windowId = Text(row.data, "windowId");
    if (windowId.empty()) windowId = row.nodeId;
    if (windowId.empty()) continue;
    const std::string programId = ProgramOfRow(row.data, row.sessionId);
    // The same window run under two plans gives two entries, such as "w1_plan-1" and "w1_plan-2".
    const std::string key = windowId + "_" + programId;
    auto it = place.find(key);
    WindowEntry* e = nullptr;
    if (it == place.end()) {
      place[key] = entries.size();
      entries.push_back(WindowEntry{});
      e = &entries.back();
      e->WindowID = windowId;
      e->ProgramID = programId;
      FillFromRow(*e, row.data);
    } else if (row.eventType == "WINDOW_START") {
      // A repeated start row refreshes the entry, and the status is then derived again from the
      // new times.
      e = &entries[it->second];
      e->ProgramID = programId;
      FillFromRow(*e, row.data);
    } else {
      // A further trigger row adds nothing: the first row of this window and plan already fetched
      // all of the day's triggers.
      continue;
    }
    auto [triggers, brk] = FetchTriggers(windowId, date, programId);
    e->Status = DerivedStatus(*this, !triggers.empty(), brk, e->WindowStart, e->WindowEnd, date);
    if (triggers.empty())
      e->TriggersFired.reset();
    else
      e->TriggersFired = std::move(triggers);
  }
  if (!entries.empty()) out.Windows = std::move(entries);
  return out;
}

// Adds up the day from the journal's entries and then from each window's details. Actuators and
// sensors are merged across windows in the order they first appear. An error of the journal is
// passed on, while a window whose details fail is left out of the totals but still counted.
Result<DaySummaryResponse> AnalyticsJournalService::GetDaySummary(const std::string& date) const {
  auto journal = GetJournalForDay(date);
  if (!journal) return journal.error();
  DaySummaryResponse s;
  s.Date = date;
  const std::vector<WindowEntry> none;
  const std::vector<WindowEntry>& windows = journal->Windows ? *journal->Windows : none;
  s.WindowCount = static_cast<int64_t>(windows.size());
  std::string first, last;
  for (const WindowEntry& w : windows) {
    if (w.Status == "COMPLETED") ++s.CompletedCount;
    // Every behaviour other than "break" counts as a continue.
    if (w.TriggersFired)
      for (const TriggerInfo& t : *w.TriggersFired) (t.Behavior == "break" ? s.TriggerBreak : s.TriggerContinue)++;
    // The times are compared as text, which is time order for two-digit hours: "08:05" comes
    // before "10:00". An empty start must be skipped because it would sort first; an empty end can
    // never be the greatest and needs no test.
    if (!w.WindowStart.empty() && (first.empty() || w.WindowStart < first)) first = w.WindowStart;
    if (w.WindowEnd > last) last = w.WindowEnd;
  }
  if (!first.empty()) s.DayStart = date + " " + first;
  if (!last.empty()) s.DayEnd = date + " " + last;

  std::unordered_map<std::string, std::size_t> resourceAt, sensorAt;
  // The label identifies a device, and the name stands in where there is none. Devices that share
  // a label are thus merged into one entry, which keeps the name and role of the first.
  auto keyOf = [](const std::string& label, const std::string& name) { return label.empty() ? name : label; };
  auto addSensor = [&](const std::string& name, const std::string& label, const std::string& role,
                       const std::string& unit, double startVal, double endVal,
                       const std::vector<SparklinePoint>& points) {
    const std::string key = keyOf(label, name);
    auto [it, inserted] = sensorAt.try_emplace(key, s.Sensors.size());
    if (inserted) {
      SummarySensor e{name, label, role, unit, std::min(startVal, endVal), std::max(startVal, endVal), 0, {}};
      s.Sensors.push_back(std::move(e));
    }
    SummarySensor& e = s.Sensors[it->second];
    // Widens the range with this window's start and end; for an entry made just above it changes
    // nothing.
    e.MinVal = std::min({e.MinVal, startVal, endVal});
    e.MaxVal = std::max({e.MaxVal, startVal, endVal});
    for (const SparklinePoint& p : points) {
      e.MinVal = std::min(e.MinVal, p.Val);
      e.MaxVal = std::max(e.MaxVal, p.Val);
      e.SparklinePoints.push_back(p);
    }
    e.ReadingCount += static_cast<int64_t>(points.size());
  };
  for (const WindowEntry& w : windows) {
    // The window's own plan, so that the scheduler's snapshots (stored under the plan) are read.
    auto details = GetWindowDetails(w.WindowID, date, w.ProgramID);
    if (!details) continue;
    for (const ResourceUsage& r : details->Resources) {
      auto [it, inserted] = resourceAt.try_emplace(keyOf(r.AnalyticsLabel, r.DeviceName), s.Resources.size());
      if (inserted) {
        s.Resources.push_back(SummaryResource{r.DeviceName, r.AnalyticsLabel, r.Role, r.TotalML, r.TotalDoses,
                                              r.TotalDuration, r.Approximate});
        // A new entry already holds this window's amounts, and going on would add them twice. With
        // 120 ml in one window and 30 ml in the next, the entry starts at 120 and ends at 150.
        continue;
      }
      SummaryResource& e = s.Resources[it->second];
      e.TotalML += r.TotalML;
      e.TotalDoses += r.TotalDoses;
      e.TotalDuration += r.TotalDuration;
      // One approximate amount makes the day's total approximate, and no later exact amount clears
      // the flag.
      if (r.Approximate) e.Approximate = true;
    }
    for (const ControlledParam& p : details->Controlled)
      addSensor(p.DeviceName, p.AnalyticsLabel, p.Role, p.Unit, p.StartVal, p.EndVal, p.SparklinePoints);
    for (const TelemetryParam& p : details->Telemetry)
      addSensor(p.DeviceName, p.AnalyticsLabel, p.Role, p.Unit, p.StartVal, p.EndVal, p.SparklinePoints);
  }
  for (SummarySensor& e : s.Sensors) {
    // Windows may overlap, so their points are put in time order here; the text "HH:MM:SS" sorts
    // as time. The stable sort leaves points of the same second in window order.
    std::stable_sort(e.SparklinePoints.begin(), e.SparklinePoints.end(),
                     [](const SparklinePoint& a, const SparklinePoint& b) { return a.Time < b.Time; });
    const std::size_t n = e.SparklinePoints.size();
    if (n <= 50) continue;
    std::vector<SparklinePoint> kept;
    kept.reserve(50);
    // Spreads 50 picks evenly over the points. With 99 points the step is 98 / 49 = 2, so indices
    // 0, 2, 4 up to 98 are kept. The minimum, maximum and count were taken from all points before
    // this thinning and do not change.
    const double step = static_cast<double>(n - 1) / 49.0;
    for (int i = 0; i < 50; ++i) kept.push_back(e.SparklinePoints[static_cast<std::size_t>(i * step)]);
    e.SparklinePoints = std::move(kept);
  }
  return s;
}

}  // namespace vm::history
