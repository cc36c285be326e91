/*
 * Turns three POST requests into calls on ServiceActions and wraps what they return with
 * http::DataReply. The device command and the channel test answer 400 before anything is executed
 * when their body does not decode, while the expander action goes ahead with a null value. Path
 * parameters are handed on as text, except the channel, which is converted to an integer first.
 */
#include "inventory/service_action_api.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "core/json_decode.h"
#include "db/record_json.h"
#include "hardware/service_actions.h"

namespace vm::inventory {
namespace {

// A path segment as a decimal integer; anything else is 0.
int64_t PathInteger(const std::string& text) {
  // std::from_chars takes no leading plus, so one is removed by hand and a second is refused: "+7"
  // gives 7, "-7" gives -7, "++7" gives 0.
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  // Overflow is reported in `ec`, and trailing characters leave `end` short of the text's end, so
  // "7a" gives 0 and not 7.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

}  // namespace

http::Response PostDeviceServiceCommand(hardware::ServiceActions& actions, http::Request& req) {
  constexpr const char* kRecord = "ServiceCommandRequest";
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  std::string actionId;
  db::RecordReader r(*body, kRecord);
  r.String("actionId", actionId);
  // Checked before the empty test, so that a decoding error is reported with its own text and not
  // as a missing actionId.
  if (!r.status()) return http::FailReply(400, r.status().error().Message());
  if (actionId.empty()) return http::FailReply(400, "actionId is required");
  // Handed on as whatever JSON type it has; a missing member and an explicit null both arrive as
  // null.
  const json::Value* value = json::FindMember(*body, "value");
  return http::DataReply(actions.ExecuteDeviceServiceAction(req.Param("id"), actionId, value ? *value : json::Value()));
}

http::Response PostExpanderServiceAction(hardware::ServiceActions& actions, http::Request& req) {
  // The body is optional: one that is missing or does not decode means no value.
  json::Value value;
  // Needed for the call but not reported, since a bad body is no error here.
  std::string err;
  if (auto body = http::BindJson(req, &err); body && body->is_object()) {
    if (const json::Value* v = json::FindMember(*body, "value")) value = *v;
  }
  return http::DataReply(actions.ExecuteExpanderServiceAction(req.Param("id"), req.Param("actionId"), value));
}

http::Response PostExpanderChannelTest(hardware::ServiceActions& actions, http::Request& req) {
  constexpr const char* kRecord = "ChannelTestRequest";
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  int64_t state = 0;
  int64_t pulseMs = 0;
  db::RecordReader r(*body, kRecord);
  r.Int("state", state).Int("pulseMs", pulseMs);
  if (!r.status()) return http::FailReply(400, r.status().error().Message());
  return http::DataReply(
      actions.TestExpanderChannel(req.Param("id"), PathInteger(req.Param("channel")), state, pulseMs));
}

}  // namespace vm::inventory
