/*
 * Turns HTTP requests into calls on the firmware service and its results into JSON replies. A
 * generation body is decoded into a record through small readers that leave a missing or null
 * member alone and refuse one of the wrong kind. The required ids are checked only after that, and
 * only a request that passes both steps reaches the generator. No state is kept between requests
 * here.
 */
#include "inventory/firmware_api.h"

#include <string>
#include <vector>

#include "core/json_decode.h"

namespace vm::inventory {
namespace {

constexpr std::string_view kRecord = "FirmwareGenerateRequest";

// Leaves the output untouched when the member is missing or null, so the record's initial value
// stands.
Status ReadText(const json::Value& body, std::string_view key, std::string& out) {
  const json::Value* v = json::FindMember(body, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return json::MismatchError(*v, kRecord, key, "string");
  out = v->get<std::string>();
  return {};
}

// A list of texts; null (or an absent member) is an empty list, and a null entry an empty text.
Status ReadTexts(const json::Value& body, std::string_view key, std::vector<std::string>& out) {
  const json::Value* v = json::FindMember(body, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return json::MismatchError(*v, kRecord, key, "[]string");
  for (const auto& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (!e.is_string()) {
      return json::MismatchError(e, kRecord, key, "string");
    } else {
      out.push_back(e.get<std::string>());
    }
  }
  return {};
}

// The settings map: every value a text, numbers included.
Status ReadConfiguration(const json::Value& body, std::map<std::string, std::string>& out) {
  constexpr std::string_view kKey = "userConfiguration";
  const json::Value* v = json::FindMember(body, kKey);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return json::MismatchError(*v, kRecord, kKey, "map[string]string");
  for (const auto& [key, value] : v->items()) {
    // A null value still creates the key, with an empty text, so the setting counts as given.
    if (value.is_null()) {
      out[key].clear();
    } else if (!value.is_string()) {
      return json::MismatchError(value, kRecord, kKey, "string");
    } else {
      out[key] = value.get<std::string>();
    }
  }
  return {};
}

}  // namespace

Result<FirmwareGenerateRequest> BindFirmwareGenerateRequest(const http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return Error(err);
  if (!body->is_object() && !body->is_null())
    return Error("json: cannot unmarshal " + json::KindName(*body) + " into value of type " + std::string(kRecord));
  FirmwareGenerateRequest out;
  // The braced list runs all five readers, in the order written, before the loop looks at the
  // first status. The error reported therefore follows this order, not the order of the members in
  // the body.
  for (Status st : {ReadText(*body, "boardId", out.boardId), ReadText(*body, "transportId", out.transportId),
                    ReadTexts(*body, "selectedCommandIds", out.selectedCommandIds),
                    ReadTexts(*body, "selectedFeatureIds", out.selectedFeatureIds),
                    ReadConfiguration(*body, out.userConfiguration)})
    if (!st) return st.error();
  // A null body gets here with both ids empty and is refused for them; the names of both go into
  // one message.
  std::vector<std::string_view> missing;
  if (out.boardId.empty()) missing.push_back("BoardID");
  if (out.transportId.empty()) missing.push_back("TransportID");
  if (!missing.empty()) return Error(json::RequiredFieldsText(kRecord, missing));
  return out;
}

http::Response FirmwareHandler::ListManifests(http::Request&) const {
  json::Value list = json::Value::array();
  for (const auto& m : firmware_.ListManifests()) list.push_back(ToJson(m));
  return http::Response::Json(200, http::Ok(std::move(list)));
}

http::Response FirmwareHandler::Generate(http::Request& req) const {
  auto request = BindFirmwareGenerateRequest(req);
  if (!request) return http::FailReply(400, request.error().Message());
  // An unknown board is a generation failure as well, so it answers 500, not 404.
  auto result = firmware_.Generate(*request);
  if (!result) return http::FailReply(500, result.error().Message());
  return http::Response::Json(200, ToJson(*result));
}

}  // namespace vm::inventory
