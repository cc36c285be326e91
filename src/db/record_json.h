#pragma once
// Decoding of a record from a request body: the reader of core (core/record_reader.h) under the
// name the stores use.
//
//   MeasurementStandard s;
//   RecordReader r(body, "MeasurementStandard");
//   r.String("category", s.Category).Int("precision", s.Precision);
//   if (!r.status()) return r.status().error();
#include <string>

#include "core/json.h"
#include "core/json_decode.h"
#include "core/record_reader.h"
#include "db/time_text.h"

namespace vm::db {

using json::RecordReader;

// The decoder's rules live in core (core/json_decode.h), where the board links read them too.
using json::EqualFold;
using json::MismatchError;
inline std::string JsonKindName(const json::Value& v) { return json::KindName(v); }

}  // namespace vm::db
