/*
 * Sorts session ids into kinds twice, in C++ and as SQL text, so a changed rule must change in
 * both.
 */
#include "history/session_kinds.h"

#include "db/sql_like.h"

namespace vm::history {

bool IsTestSessionId(std::string_view id) { return db::StartsWithFold(id, "test_"); }

bool IsProgramSessionId(std::string_view id) {
  return id.find("_flow_") != std::string_view::npos || id.find("_window_") != std::string_view::npos;
}

const char* SessionKindOf(std::string_view id) {
  // Tested first because "test_a_flow_1" also holds a program marker.
  if (IsTestSessionId(id)) return kSessionKindTest;
  if (IsProgramSessionId(id)) return kSessionKindProgram;
  return kSessionKindStandalone;
}

std::string ProgramPrefixOf(std::string_view id) {
  auto at = id.find("_flow_");
  // A later "_flow_" still wins: "a_window_b_flow_c" gives "a_window_b".
  if (at == std::string_view::npos) at = id.find("_window_");
  return std::string(at == std::string_view::npos ? id : id.substr(0, at));
}

// Unescaped, the underscore would match any character and "testing" would count as a test.
std::string IsTestSessionSql(const std::string& column) { return column + " LIKE 'test\\_%' " + db::kLikeEscape; }

std::string SessionKindSql(const std::string& column) {
  return "CASE WHEN " + IsTestSessionSql(column) + " THEN 'test' WHEN instr(" + column + ", '_flow_') > 0 OR instr(" +
         column + ", '_window_') > 0 THEN 'program' ELSE 'standalone' END";
}

}  // namespace vm::history
