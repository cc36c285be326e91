#pragma once
// The journal's two stored rows: the frozen window of a day and plan (table "journal_windows") and
// the sensor and actuator facts of one snapshot (table "insight_sessions"). The journal builds and
// reads them; they are described here, low in the house, so that the backup copies them by the
// same field tables.
#include <string>

#include "core/json.h"
#include "db/time_text.h"

namespace vm::db {

template <class R>
class FieldTable;

struct JournalWindowRow {
  std::string ID, Date, WindowID, WindowName, ProgramID, ProgramName, WindowStart, WindowEnd, Status, DetailsJSON;
  Time CreatedAt = kZeroTime;

  // "id", "date", "windowId", ..., "detailsJson" (the JSON text as a string), "createdAt".
  static const FieldTable<JournalWindowRow>& Table();
  json::Value ToJson() const;
};

struct InsightSessionRow {
  std::string ID, ProgramID, WindowID, Date;
  Time Timestamp = kZeroTime;
  std::string TemplateName, WindowName, WindowStart, WindowEnd, SensorsJSON, ActuatorsJSON;

  // "id", "programId", ..., "sensorsJson" and "actuatorsJson" (JSON texts as strings).
  static const FieldTable<InsightSessionRow>& Table();
  json::Value ToJson() const;
};

}  // namespace vm::db
