#pragma once
// Answers in the reply envelope whose data is written straight into the answer's buffer (records
// and lists of records through their WriteJson), byte for byte what http::Response::Json of
// http::Ok(data) gives, without building the data as a json::Value first.
#include <algorithm>
#include <atomic>
#include <cstddef>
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
  // Each answer of this call site reserves what the last one took, and a little more: a large list
  // is written into one buffer, not into one that grows (and faults in fresh pages) as it fills.
  static std::atomic<std::size_t> lastSize{0};
  std::string body;
  const std::size_t last = lastSize.load(std::memory_order_relaxed);
  body.reserve(std::max<std::size_t>(16 * 1024, last + last / 8));  // 16 KiB: one record with its template
  body += envelope.first;
  try {
    write(body);
  } catch (const json::EncodeError& e) {
    return http::Response::Json(500, json::Map({{"error", std::string(e.what())}}));
  }
  body += envelope.second;
  lastSize.store(body.size(), std::memory_order_relaxed);
  http::Response r = http::Response::Json(status, json::Value());
  r.body = std::move(body);
  return r;
}

}  // namespace vm::inventory
