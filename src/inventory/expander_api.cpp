/*
 * Translates HTTP requests for expander records into calls of the expander service and its results
 * into replies. Handlers that take a record or changes parse the body first and answer 400 when it
 * does not fit, so the service is not reached. Locking, uniqueness and occupancy are the service's
 * work; the handlers keep no state and choose only the status code and the shape of the answer.
 */
#include "inventory/expander_api.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/expander_store.h"
#include "db/record_helpers.h"
#include "db/record_json.h"
#include "inventory/expander_service.h"
#include "inventory/written_answer.h"

namespace vm::inventory {
namespace {

http::Response ExpanderAnswer(int status, const db::Expander& e) {
  return http::Response::Json(status, http::Ok(e.ToJson()));
}

}  // namespace

http::Response GetExpanders(ExpanderService& svc, http::Request& req) {
  const std::optional<std::string> controllerId = req.Query("controllerId");
  // An empty controllerId counts as absent. Only the exact text "true" selects deleted rows; "1"
  // or a missing parameter lists the live ones.
  auto rows = controllerId && !controllerId->empty()
                  ? svc.GetExpandersByController(*controllerId)
                  : svc.GetExpanders(req.Query("deleted") == std::optional<std::string>("true"));
  if (!rows) return http::FailReply(500, rows.error().Message());
  return WrittenOk(200, [&](std::string& out) { db::WriteExpanderList(out, *rows); });
}

http::Response GetExpander(ExpanderService& svc, http::Request& req) {
  auto e = svc.GetExpander(req.Param("id"));
  if (!e) return http::FailReply(404, "Expander not found");
  return ExpanderAnswer(200, *e);
}

http::Response CreateExpander(ExpanderService& svc, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  auto e = db::Expander::FromJson(*body);
  if (!e) return http::FailReply(400, e.error().Message());
  // The service fills id, times and status into the same record, so the 201 answer below shows
  // them. A name or id already taken is answered 400.
  if (Status st = svc.CreateExpander(*e); !st) return http::FailReply(400, st.error().Message());
  return ExpanderAnswer(201, *e);
}

http::Response UpdateExpander(ExpanderService& svc, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  // A null body passes, and the service treats it as an empty object: nothing is changed and the
  // stored row is answered.
  if (!body->is_object() && !body->is_null())
    return http::FailReply(400, "json: cannot unmarshal " + db::JsonKindName(*body) + " into value of type map");
  auto e = svc.UpdateExpander(req.Param("id"), std::move(*body));
  if (!e) return http::FailReply(500, e.error().Message());
  return ExpanderAnswer(200, *e);
}

http::Response DeleteExpander(ExpanderService& svc, http::Request& req) {
  // The service refuses while active devices use the expander, and that refusal also arrives here
  // as a 500 with its message.
  if (Status st = svc.DeleteExpander(req.Param("id")); !st) return http::FailReply(500, st.error().Message());
  return http::MessageReply("Expander deleted");
}

http::Response DetachExpander(ExpanderService& svc, http::Request& req) {
  if (Status st = svc.DetachExpander(req.Param("id")); !st) return http::FailReply(500, st.error().Message());
  return http::MessageReply("Expander detached successfully");
}

http::Response RestoreExpander(ExpanderService& svc, http::Request& req) {
  // The body is optional; one that does not read means no new name.
  std::string name;
  // Parsed directly, since an empty body is allowed here. A name that is not a string is ignored
  // and leaves the text empty.
  if (auto body = json::TryParse(req.body); body && body->is_object()) {
    if (const json::Value* n = db::FindMember(*body, "name"); n != nullptr && n->is_string())
      name = n->get<std::string>();
  }
  if (Status st = svc.RestoreExpander(req.Param("id"), name); !st) return http::FailReply(500, st.error().Message());
  return http::MessageReply("Expander restored");
}

http::Response HardDeleteExpander(ExpanderService& svc, http::Request& req) {
  // Goes straight to the row's removal, without the count of using devices that DeleteExpander
  // makes first.
  if (Status st = svc.HardDeleteExpander(req.Param("id")); !st) return http::FailReply(500, st.error().Message());
  return http::MessageReply("Expander permanently deleted");
}

}  // namespace vm::inventory
