#pragma once
// The grow diary's rules over its records (db/diary_store.h): the last status a log takes from its
// observation blocks, the title of a log written without one, and the day bounds of a log query.
#include <optional>
#include <string>
#include <string_view>

#include "db/time_text.h"

namespace vm::db {
struct DiaryLog;
}

namespace vm::nutrient {

// Walks the log's blocks in list order; each block of type exactly "observation" sets, from its data,
// the status colour ("status" as text), the problems ("problems" as a list: its text elements
// joined, each but the list's first element preceded by ","), the note ("description" as text) and
// the growth stage ("growthStage" as text). A key absent or of another kind leaves the field as it
// was, so a later block overrides an earlier one key by key.
void FillLastStatusInfo(db::DiaryLog& log);

// `t` in the operating system's local zone as "dd.mm.yyyy hh:mm" (05.03.2025 14:07).
std::string DiaryTitle(db::Time t);

// 00:00 UTC of the day written exactly as year-month-day (2025-03-01); nullopt for any other text
// or a day that does not exist.
std::optional<db::Time> UtcDayStart(std::string_view text);

}  // namespace vm::nutrient
