#pragma once
// Small things every record shares: the fixed table names of the record types whose names an
// object-relational naming rule would get wrong or that several subsystems spell, and new record ids.
//
// A record type answers its table through a static `TableName()` that returns one of these, so the
// name is written once:
//
//   struct Flow { static constexpr std::string_view TableName() { return tables::kFlows; } ... };
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_decode.h"

namespace vm::db {

namespace tables {
inline constexpr std::string_view kActiveFlowContexts = "active_flow_contexts";
inline constexpr std::string_view kFlows = "flows";
// Not the plain plural of its record type, SensorReadingCompact.
inline constexpr std::string_view kSensorReadingsCompact = "sensor_readings_compact";
inline constexpr std::string_view kAIChatSessions = "ai_chat_sessions";
inline constexpr std::string_view kAIChatMessages = "ai_chat_messages";
inline constexpr std::string_view kUIDashboardSections = "ui_dashboard_sections";
inline constexpr std::string_view kSavedQueries = "saved_queries";
}  // namespace tables

// The text of the error a single-record read answers when no row matches.
inline constexpr std::string_view kRecordNotFound = "record not found";
// True for that error itself (not for one that wraps it): the row is missing, the database is fine.
inline bool IsRecordNotFound(const vm::Error& e) { return e.Message() == kRecordNotFound; }

// A new random id: UUID version 4 in its 36-character lower-case text form. Safe from any task.
std::string NewRecordId();

// The member of a JSON object that a record field with this key decodes from (the rule of
// RecordReader); the rule is core's, shared with the board links.
using json::FindMember;

// A string-keyed map (members sorted by key) of the given members; a later member replaces an
// earlier one of the same key. Unlike json::MapSet the values are kept exactly as given, so records
// inside keep their field order.
json::Value MapOf(std::vector<std::pair<std::string, json::Value>> members);

}  // namespace vm::db
