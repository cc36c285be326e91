#pragma once
// An instant as the tests write it: RFC 3339 text, which must parse.
#include "db/time_text.h"

namespace vm::scheduling {

inline db::Time At(const char* rfc3339) { return *db::ParseJsonTime(rfc3339); }

}  // namespace vm::scheduling
