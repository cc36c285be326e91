#pragma once
// The replies and the body decoding that every handler of the module shares.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http_message.h"
#include "core/json.h"
#include "db/record_helpers.h"

namespace vm::nutrient {

inline http::Response DataAnswer(json::Value data, int status = 200) {
  return http::Response::Json(status, http::Ok(std::move(data)));
}

// The body decoded onto `record` by the record's update rule, or the 400 answer with the decoder's
// text (the record is then left in an unspecified state; callers discard it).
template <class R>
std::optional<http::Response> DecodeBodyInto(const http::Request& req, R& record) {
  std::string error;
  std::optional<json::Value> body = http::BindJson(req, &error);
  if (!body) return http::FailReply(400, error);
  if (Status st = record.Decode(*body); !st) return http::FailReply(400, st.error().Message());
  return std::nullopt;
}

// A failed read or write of one row: 404 with the given text when the row is missing, else 500 with
// the database's text.
inline http::Response NotFoundOrFailed(const Error& e, const std::string& notFound) {
  if (db::IsRecordNotFound(e)) return http::FailReply(404, notFound);
  return http::FailReply(500, e.Message());
}

template <class R>
json::Value JsonList(const std::vector<R>& rows) {
  json::Value out = json::Value::array();
  for (const R& r : rows) out.push_back(r.ToJson());
  return out;
}

}  // namespace vm::nutrient
