/*
 * Translates HTTP requests about conclusions into service calls and wraps each result in the
 * answer envelope. Handlers check the id and the body first and answer 400 themselves, so the
 * service runs only on input that passed. A service failure is logged and becomes a 500, except
 * for the single lookup, which answers 404. Handlers keep no state of their own beyond the service
 * reference.
 */
#include "indices/conclusions_api.h"

#include <string>

#include "db/computed_conclusion_store.h"
#include "indices/conclusions_service.h"
#include "indices/envelope.h"

namespace vm::indices {

http::Response ConclusionsHandler::GetCatalog(http::Request&) const {
  auto catalog = service_.GetCatalog();
  if (!catalog) return LoggedEnvelopeFailure(500, "Failed to fetch conclusions catalog", catalog.error());
  return EnvelopeAnswer(200, catalog->ToJson());
}

http::Response ConclusionsHandler::ListConclusions(http::Request&) const {
  auto list = service_.ListConclusions();
  if (!list) return LoggedEnvelopeFailure(500, "Failed to list conclusions", list.error());
  json::Value out = json::Value::array();
  for (const auto& c : *list) out.push_back(c.ToJson());
  return EnvelopeAnswer(200, std::move(out));
}

http::Response ConclusionsHandler::GetConclusion(http::Request& req) const {
  const std::string id = req.Param("id");
  if (id.empty()) return EnvelopeFailure(400, kMissingIdParameter);
  auto row = service_.GetConclusion(id);
  // Whatever makes the lookup fail is answered as 404; the cause is in the logged error.
  if (!row) return LoggedEnvelopeFailure(404, "Failed to get conclusion", row.error(), {{"id", id}});
  return EnvelopeAnswer(200, row->ToJson());
}

http::Response ConclusionsHandler::CreateConclusion(http::Request& req) const {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return EnvelopeFailure(400, err);
  auto row = db::ComputedConclusion::FromJson(*body);
  if (!row) return EnvelopeFailure(400, row.error().Message());
  // The service fills an empty id and unset timestamps in `row` itself, so the 201 body below
  // shows the record as it was handed to the store.
  if (Status st = service_.CreateConclusion(*row); !st)
    return LoggedEnvelopeFailure(500, "Failed to create conclusion", st.error());
  return EnvelopeAnswer(201, row->ToJson());
}

http::Response ConclusionsHandler::UpdateConclusion(http::Request& req) const {
  const std::string id = req.Param("id");
  if (id.empty()) return EnvelopeFailure(400, kMissingIdParameter);
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return EnvelopeFailure(400, err);
  // Any JSON kind can be bound, but a patch is a set of named fields, so an array or a scalar
  // stops here.
  if (!body->is_object()) return EnvelopeFailure(400, NotAnObjectText(*body));
  auto row = service_.UpdateConclusion(id, *body);
  if (!row) return LoggedEnvelopeFailure(500, "Failed to update conclusion", row.error(), {{"id", id}});
  return EnvelopeAnswer(200, row->ToJson());
}

http::Response ConclusionsHandler::DeleteConclusion(http::Request& req) const {
  const std::string id = req.Param("id");
  if (id.empty()) return EnvelopeFailure(400, kMissingIdParameter);
  if (Status st = service_.DeleteConclusion(id); !st)
    return LoggedEnvelopeFailure(500, "Failed to delete conclusion", st.error(), {{"id", id}});
  // No row is left to return, so the data is a plain true.
  return EnvelopeAnswer(200, true);
}

http::Response ConclusionsHandler::AnalyzeConclusion(http::Request& req) const {
  const std::string id = req.Param("id");
  if (id.empty()) return EnvelopeFailure(400, kMissingIdParameter);
  // An empty date is passed on as it is and the service takes it as the current day; only an exact
  // "bg" selects Bulgarian texts.
  const std::string date = req.QueryOr("date", "");
  const std::string lang = req.QueryOr("lang", "");
  auto day = service_.AnalyzeConclusion(id, date, lang);
  if (!day)
    return LoggedEnvelopeFailure(500, "Failed to analyze conclusion", day.error(),
                                 {{"id", id}, {"date", date}, {"lang", lang}});
  return EnvelopeAnswer(200, day->ToJson());
}

}  // namespace vm::indices
