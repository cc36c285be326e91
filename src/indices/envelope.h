#pragma once
// The reply envelope of the indices and conclusions handlers: every answer carries "success",
// "data" and "error", with null for the one not used; failures are logged at ERROR with the error
// and the route's own fields.
//
//   return EnvelopeAnswer(200, row.ToJson());
//   return LoggedEnvelopeFailure(404, "Failed to get conclusion", err, {{"id", id}});
#include <source_location>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/http_message.h"
#include "core/json.h"
#include "core/log.h"

namespace vm::indices {

inline constexpr const char* kMissingIdParameter = "Missing parameter: id";

http::Response EnvelopeAnswer(int status, json::Value data);
http::Response EnvelopeFailure(int status, const std::string& error);
// Logs `message` with "error" first, then `fields`, and answers the error's text.
http::Response LoggedEnvelopeFailure(int status, const char* message, const Error& error,
                                     std::vector<log::Field> fields = {},
                                     std::source_location caller = std::source_location::current());
// The decoder's text for a PATCH body that is no object.
std::string NotAnObjectText(const json::Value& body);

}  // namespace vm::indices
