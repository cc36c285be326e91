#pragma once
// The condition one criterion puts on a window's sensor facts, shared by the question and by the
// hint for an empty answer: the fact's start, end or peak lies in [lo, hi]. The JSON paths and
// the bounds are bound, never written into the statement.
#include <string>

#include "analytics/insight_records.h"

namespace SQLite {
class Statement;
}

namespace vm::analytics {

inline constexpr const char* kCriterionCondition =
    "(CAST(json_extract(sensors_json, ?) AS REAL) BETWEEN ? AND ?"
    " OR CAST(json_extract(sensors_json, ?) AS REAL) BETWEEN ? AND ?"
    " OR CAST(json_extract(sensors_json, ?) AS REAL) BETWEEN ? AND ?)";

// Rows whose sensor facts are JSON at all: the journal leaves the column empty when the facts could
// not be written, and one such row must not fail every question.
inline constexpr const char* kValidSensorFacts = "json_valid(sensors_json)";

struct CriterionRange {
  double lo = 0, hi = 0;
};
// value ± |tolerance|.
CriterionRange RangeOf(const Criterion& c);
// Binds kCriterionCondition's nine values from parameter `next` on; answers the index after them.
int BindCriterion(SQLite::Statement& q, int next, const Criterion& c);

}  // namespace vm::analytics
