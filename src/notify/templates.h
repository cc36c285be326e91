#pragma once
// The texts of notifications: a rule's template rendered over an event's data, and the fixed
// report of a finished flow block.
//
//   RenderTemplate("Stopped {{ programName }}: {{reason}}", data);  // "Stopped Tomatoes: TELEGRAM_BOT_COMMAND"
//   RenderTemplate("{{message}}", data);   // msg, message, or reason and details; "Unknown error"
//   BlockReport(data);                     // "✅ Block Completed: Fill tank\n\nActuator: ..."
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"

namespace vm::notify {

// The template with every {{ key }} whose key the data has replaced by the value's text; keys are
// matched letter for letter, then ignoring case, "_" and "-", then through the message and device
// fallbacks. An unknown key stays as written; data that is absent or not an object leaves the
// template unchanged.
std::string RenderTemplate(const std::string& text, const json::Value* data);

// The member for `key`, or null: see RenderTemplate.
const json::Value* GetMapValueIgnoreCase(const json::Value& obj, const std::string& key);
// "msg" or "message" when a non-empty text, else "<reason>:\n<details>", one of them, or "Unknown error".
std::string ResolveMessageValue(const json::Value& obj);
// A value as a message shows it: null "", a text itself, a list of issues one "• ..." line each,
// anything else its default form (1e+06, [a b], map[k:v]).
std::string FormatValue(const json::Value* v);

// The report of a "BLOCK_END": its header, then the sensor or actuator details. `deviceName`
// answers the name of a device id, when one is known.
std::string BlockReport(const json::Value& data,
                        const std::function<std::optional<std::string>(const std::string&)>& deviceName);

// A chat id as a configuration holds it: a number truncated, a text read as a leading decimal
// integer (blanks, sign, digits; 0 when it starts with none). nullopt for any other kind.
std::optional<int64_t> ChatIdOf(const json::Value& v);

}  // namespace vm::notify
