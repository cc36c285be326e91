/*
 * Turns HTTP requests for indices into service calls and the results into enveloped JSON answers.
 * Where a route carries an id or a body, these are checked before the service is called, so a
 * malformed request gets a 400 without reaching stored rows. Errors from the service are logged
 * with their cause and answered as failures. The handlers hold nothing but the service reference,
 * which is why copies of them can serve requests.
 */
#include "indices/indices_api.h"

#include <cmath>
#include <string>

#include "core/log.h"
#include "db/computed_index_store.h"
#include "indices/envelope.h"
#include "indices/index_rules.h"
#include "indices/indices_service.h"

namespace vm::indices {
namespace {

constexpr const char* kMissingId = kMissingIdParameter;

http::Response IndicesAnswer(int status, json::Value data) { return EnvelopeAnswer(status, std::move(data)); }
http::Response IndicesFailure(int status, const std::string& error) { return EnvelopeFailure(status, error); }

// Logs the failure with its error (and the route's id) and answers it.
http::Response LoggedFailure(int status, const char* message, const Error& error, const std::string* id = nullptr) {
  if (id != nullptr) return LoggedEnvelopeFailure(status, message, error, {{"id", *id}});
  return LoggedEnvelopeFailure(status, message, error);
}

}  // namespace

// Splits the raw query at "&", then each part at its first "=", and decodes only afterwards, so an
// encoded separator stays inside its key or value. For example "window=30&window=60&date=x&flag"
// gives window "30" and flag "".
json::Value ComputeOverrides(const http::Request& req) {
  json::Value overrides = json::Value::object();
  std::string_view q = req.rawQuery;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    // At the last part amp is npos; amp + 1 would wrap to 0 and read the same query again without
    // end, hence the explicit empty view.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    const std::string key = http::UrlDecode(part.substr(0, eq), true);
    if (key == "date" || overrides.contains(key)) continue;  // the first value counts
    overrides[key] = eq == std::string_view::npos ? std::string() : http::UrlDecode(part.substr(eq + 1), true);
  }
  // Overrides arrive as text. This one becomes a number only when usable: "15" turns into 15,
  // while "0", "-5" and "soon" stay text.
  if (auto it = overrides.find("settlingMinutes"); it != overrides.end()) {
    auto n = ParseDecimal(it->get<std::string>());
    if (n && std::isfinite(*n) && *n > 0) *it = *n;
  }
  return overrides;
}

http::Response IndicesHandler::GetCatalog(http::Request&) const {
  auto catalog = service_.GetCatalog();
  if (!catalog) return LoggedFailure(500, "Failed to fetch indices catalog", catalog.error());
  return IndicesAnswer(200, catalog->ToJson());
}

http::Response IndicesHandler::ListIndices(http::Request&) const {
  auto list = service_.ListIndices();
  if (!list) return LoggedFailure(500, "Failed to list computed indices", list.error());
  json::Value out = json::Value::array();
  for (const auto& idx : *list) out.push_back(idx.ToJson());
  return IndicesAnswer(200, std::move(out));
}

http::Response IndicesHandler::GetIndex(http::Request& req) const {
  const std::string id = req.Param("id");
  if (id.empty()) return IndicesFailure(400, kMissingId);
  auto idx = service_.GetIndex(id);
  if (!idx) return LoggedFailure(404, "Failed to get computed index", idx.error(), &id);
  return IndicesAnswer(200, idx->ToJson());
}

http::Response IndicesHandler::CreateIndex(http::Request& req) const {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return IndicesFailure(400, err);
  auto idx = db::ComputedIndex::FromJson(*body);
  if (!idx) return IndicesFailure(400, idx.error().Message());
  // The service fills a missing id and missing times into idx itself, so the answer below shows
  // the values that were inserted.
  if (Status st = service_.CreateIndex(*idx); !st)
    return LoggedFailure(500, "Failed to create computed index", st.error());
  return IndicesAnswer(201, idx->ToJson());
}

http::Response IndicesHandler::UpdateIndex(http::Request& req) const {
  const std::string id = req.Param("id");
  if (id.empty()) return IndicesFailure(400, kMissingId);
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return IndicesFailure(400, err);
  // Tested here so that a list or scalar body is answered 400; errors returned by the service are
  // answered 500.
  if (!body->is_object()) return IndicesFailure(400, NotAnObjectText(*body));
  auto idx = service_.UpdateIndex(id, *body);
  if (!idx) return LoggedFailure(500, "Failed to update computed index", idx.error(), &id);
  return IndicesAnswer(200, idx->ToJson());
}

http::Response IndicesHandler::DeleteIndex(http::Request& req) const {
  const std::string id = req.Param("id");
  if (id.empty()) return IndicesFailure(400, kMissingId);
  if (Status st = service_.DeleteIndex(id); !st)
    return LoggedFailure(500, "Failed to delete computed index", st.error(), &id);
  return IndicesAnswer(200, true);
}

http::Response IndicesHandler::ComputeIndexValue(http::Request& req) const {
  const std::string id = req.Param("id");
  if (id.empty()) return IndicesFailure(400, kMissingId);
  auto value = service_.ComputeIndexValue(id, req.QueryOr("date", ""), ComputeOverrides(req));
  // Only a failed Result becomes a 500. A missing reading or a failed calculation arrives as a
  // value with status "unknown" or "error" and is answered 200.
  if (!value) return LoggedFailure(500, "Failed to compute index value", value.error(), &id);
  return IndicesAnswer(200, value->ToJson());
}

}  // namespace vm::indices
