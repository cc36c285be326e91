#pragma once
// The one reading of a board message's "id" as a request id, shared by every link and by the
// hardware manager. Requests carry their id as a number (the links' counters, the driver's clock
// id) or as a text (a raw packet's ID or command name); replies echo it back in either kind, and
// after a JSON decoder every number is a double. Comparing the texts makes 7, 7.0 and "7" the
// same id. A message without a usable id answers no request at all: reading it as 0 would settle
// whichever request happens to have id 0.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace vm::board {

// The text of an id value: a non-empty text as it is; a number as its whole part toward zero
// ("7" for 7.9, "-3" for -3.2). No id for NaN, infinity, a number outside the int64 range, an
// empty text, null, a bool, a list or an object.
std::optional<std::string> IdValueText(const json::Value& id);

// The id of a message: `IdValueText` of the object's "id"; no id when `message` is not an object
// or has no "id".
std::optional<std::string> ReplyIdText(const json::Value& message);

// The text of a link's numeric request id, as a reply carrying it is read.
std::string IdText(uint32_t id);

}  // namespace vm::board
