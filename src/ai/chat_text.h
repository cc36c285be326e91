#pragma once
// The two text rules of a chat request: what a browser's message says, and the title a new
// session takes from its first message.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace vm::ai {

// The text of one request message: "content" when it is a non-empty string; else the text parts
// ("type" exactly "text"; their "text", or their "content" when "text" is empty) joined without
// separator; else, when that join is empty, "content" as JSON text ("" when it is absent): its
// text exactly as the body wrote it when `rawContent` holds it, else re-encoded.
std::string MessageText(const json::Value& message, std::optional<std::string_view> rawContent = std::nullopt);

// The text of each message's "content" exactly as written in a chat body (already known to be
// valid JSON), in the order of "messages"; nullopt for a message without one. Empty when the body
// has no "messages" list.
std::vector<std::optional<std::string_view>> RawMessageContents(std::string_view body);

// A session's title from its first message: the text itself up to 30 bytes; a longer one cut to
// at most 27 bytes ending where a UTF-8 character ends, then "...".
std::string SessionTitle(const std::string& firstMessage);

}  // namespace vm::ai
