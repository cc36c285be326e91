#pragma once
// The classes of session ids the history's readers tell apart:
//   test runs       "test_" and the flow id (matched as SQL's LIKE 'test\_%' does: ASCII case ignored);
//   program runs    ids holding "_flow_" (scheduled runs) or "_window_" (the scheduler's window
//                   rows), whose program prefix, the text before the first "_flow_" (or, without
//                   one, before the first "_window_"), is the plan's id;
//   standalone runs every other id (manual runs "m_...", runs started through the flows API).
#include <string>
#include <string_view>

namespace vm::history {

inline constexpr const char* kSessionKindTest = "test";
inline constexpr const char* kSessionKindProgram = "program";
inline constexpr const char* kSessionKindStandalone = "standalone";

bool IsTestSessionId(std::string_view id);
// Holds "_flow_" or "_window_" (a test id may too).
bool IsProgramSessionId(std::string_view id);
// "test", else "program", else "standalone".
const char* SessionKindOf(std::string_view id);
// The text before the first "_flow_", else before the first "_window_"; the id itself without
// either.
std::string ProgramPrefixOf(std::string_view id);

// The same classes in SQL over a column (a fixed name): the kind, and the test condition.
std::string SessionKindSql(const std::string& column);
std::string IsTestSessionSql(const std::string& column);

}  // namespace vm::history
