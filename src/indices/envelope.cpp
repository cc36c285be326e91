/*
 * Builds the JSON bodies the handlers answer with, so that success, data and error are present in
 * both shapes and only their values differ. LoggedEnvelopeFailure writes the log entry first and
 * then hands the error's text to EnvelopeFailure.
 */
#include "indices/envelope.h"

#include "core/json_decode.h"

namespace vm::indices {

http::Response EnvelopeAnswer(int status, json::Value data) {
  json::Value v = json::Value::object();
  v["success"] = true;
  v["data"] = std::move(data);
  v["error"] = nullptr;
  return http::Response::Json(status, v);
}

http::Response EnvelopeFailure(int status, const std::string& error) {
  json::Value v = json::Value::object();
  v["success"] = false;
  v["data"] = nullptr;
  v["error"] = error;
  return http::Response::Json(status, v);
}

http::Response LoggedEnvelopeFailure(int status, const char* message, const Error& error,
                                     std::vector<log::Field> fields, std::source_location caller) {
  // The field list is built only when the level is on; the answer below is the same either way.
  if (log::Enabled(log::Level::Error)) {
    std::vector<log::Field> all;
    all.reserve(fields.size() + 1);
    all.emplace_back("error", error);
    for (auto& f : fields) all.push_back(std::move(f));
    log::Write(log::Level::Error, message, std::move(all), caller);
  }
  return EnvelopeFailure(status, error.Message());
}

std::string NotAnObjectText(const json::Value& body) {
  return "json: cannot unmarshal " + json::KindName(body) + " into value of type map[string]interface {}";
}

}  // namespace vm::indices
