/*
 * Turns one posted JSON body into one device command. The body is decoded completely before
 * SendCommand is called, so a request answered with 400 has sent nothing to a device.
 */
#include "inventory/device_command_api.h"

#include <string>

#include "db/record_json.h"
#include "hardware/device_command.h"

namespace vm::inventory {

http::Response PostHardwareCommand(hardware::DeviceCommandService& commands, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::Response::Json(400, http::Fail(err));
  if (!body->is_object())
    return http::Response::Json(
        400, http::Fail("json: cannot unmarshal " + db::JsonKindName(*body) + " into value of type CommandRequest"));

  std::string deviceId;
  std::string command;
  db::RecordReader r(*body, "CommandRequest");
  r.String("deviceId", deviceId).String("command", command);
  if (!r.status()) return http::Response::Json(400, http::Fail(r.status().error().Message()));

  // "params" is a string-keyed map; null or absent is an empty one.
  json::Value params = json::Value::object();
  // Without an exact key the last variant in iteration order is kept, and maps replace each other
  // instead of merging: {"PARAMS":{"a":1},"params":{"b":2}} sends {"b":2}. A null "params" is
  // skipped, so it does not cancel a variant that holds a map.
  for (auto it = body->begin(); it != body->end(); ++it) {
    if (!db::EqualFold(it.key(), "params") || it->is_null()) continue;
    if (!it->is_object())
      return http::Response::Json(400, http::Fail("json: cannot unmarshal " + db::JsonKindName(*it) +
                                                  " into field CommandRequest.params of type map"));
    params = *it;
    if (it.key() == "params") break;  // an exact match wins over one that differs in case
  }

  auto result = commands.SendCommand(deviceId, command, std::move(params));
  if (!result) return http::Response::Json(500, http::Fail(result.error().Message()));
  return http::Response::Json(200, http::Ok(std::move(*result)));
}

}  // namespace vm::inventory
