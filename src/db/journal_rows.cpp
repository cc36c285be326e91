/*
 * Maps journal windows and insight sessions to their tables and to JSON. For each row type, a
 * field list ties a JSON key and a column to a member, and ToJson passes the row to that list, so
 * a field missing there is missing from the JSON as well.
 */
#include "db/journal_rows.h"

#include "db/field_table.h"

namespace vm::db {

// The list is a function-local static: built on the first call, with initialization that C++ makes
// thread-safe, then shared. Callers may keep the reference while the process runs.
const FieldTable<JournalWindowRow>& JournalWindowRow::Table() {
  using J = JournalWindowRow;
  static const FieldTable<J> t("JournalWindow", "journal_windows",
                               {
                                   {"id", "id", &J::ID},
                                   {"date", "date", &J::Date},
                                   {"windowId", "window_id", &J::WindowID},
                                   {"windowName", "window_name", &J::WindowName},
                                   {"programId", "program_id", &J::ProgramID},
                                   {"programName", "program_name", &J::ProgramName},
                                   {"windowStart", "window_start", &J::WindowStart},
                                   {"windowEnd", "window_end", &J::WindowEnd},
                                   {"status", "status", &J::Status},
                                   {"detailsJson", "details_json", &J::DetailsJSON},
                                   {"createdAt", "created_at", &J::CreatedAt},
                               });
  return t;
}

// SensorsJSON and ActuatorsJSON are listed as plain members, like DetailsJSON above, without the
// EmbeddedJsonField wrapper that the flow table uses for its JSON columns. Adding that wrapper
// would change what readers of the JSON receive.
const FieldTable<InsightSessionRow>& InsightSessionRow::Table() {
  using I = InsightSessionRow;
  static const FieldTable<I> t("InsightSession", "insight_sessions",
                               {
                                   {"id", "id", &I::ID},
                                   {"programId", "program_id", &I::ProgramID},
                                   {"windowId", "window_id", &I::WindowID},
                                   {"date", "date", &I::Date},
                                   {"timestamp", "timestamp", &I::Timestamp},
                                   {"templateName", "template_name", &I::TemplateName},
                                   {"windowName", "window_name", &I::WindowName},
                                   {"windowStart", "window_start", &I::WindowStart},
                                   {"windowEnd", "window_end", &I::WindowEnd},
                                   {"sensorsJson", "sensors_json", &I::SensorsJSON},
                                   {"actuatorsJson", "actuators_json", &I::ActuatorsJSON},
                               });
  return t;
}

// Both conversions only read the row; keys and their order are changed in the field lists, not
// here.
json::Value JournalWindowRow::ToJson() const { return Table().ToJson(*this); }
json::Value InsightSessionRow::ToJson() const { return Table().ToJson(*this); }

}  // namespace vm::db
