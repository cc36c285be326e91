#pragma once
// Answers in the reply envelope whose data is written straight into the answer's buffer (records
// and lists of records through their WriteJson), byte for byte what http::Response::Json of
// http::Ok(data) gives, without building the data as a json::Value first.
#include <string>
#include <utility>

#include "core/http_message.h"
#include "core/json.h"

namespace vm::inventory {

// 200 (or `status`) with {"data": <what write appends>, "success": true}. A value that JSON cannot
// carry ends in the answer Response::Json gives for it.
template <typename Write>
http::Response WrittenOk(int status, Write&& write) {
  // The envelope as http::Ok writes it, split where its data goes.
  static const std::pair<std::string, std::string> envelope = [] {
    const std::string text = json::Dump(http::Ok(json::Value()));  // {"data":null,"success":true}
    const size_t at = text.find("null");
    return std::pair{text.substr(0, at), text.substr(at + 4)};
  }();
  std::string body;
  body.reserve(16 * 1024);  // one record with its template and controller fits
  body += envelope.first;
  try {
    write(body);
  } catch (const json::EncodeError& e) {
    return http::Response::Json(500, json::Map({{"error", std::string(e.what())}}));
  }
  body += envelope.second;
  http::Response r = http::Response::Json(status, json::Value());
  r.body = std::move(body);
  return r;
}

}  // namespace vm::inventory
