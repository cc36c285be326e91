/*
 * Translates HTTP requests about relay boards into RelayService calls and the results into
 * replies. A handler reads the path id, query or body, leaves the checks and database work to the
 * service and returns at the first failure, so a body rejected with 400 has changed nothing. No
 * state is kept here; locking is the service's.
 */
#include "inventory/relay_api.h"

#include "db/record_helpers.h"
#include "db/record_json.h"
#include "db/relay_store.h"
#include "inventory/relay_service.h"

namespace vm::inventory {
namespace {

http::Response RelayAnswer(int status, const db::Relay& r) {
  return http::Response::Json(status, http::Ok(r.ToJson()));
}

http::Response ListAnswer(const Result<std::vector<db::Relay>>& rows) {
  if (!rows) return http::FailReply(500, rows.error().Message());
  return http::Response::Json(200, http::Ok(db::RelayListJson(*rows)));
}

}  // namespace

http::Response GetOrphans(RelayService& svc, http::Request&) { return ListAnswer(svc.GetOrphanRelays()); }

// Only the exact value "true" selects the deleted boards; a missing parameter, "1" or "TRUE" lists
// the live ones.
http::Response GetRelays(RelayService& svc, http::Request& req) {
  return ListAnswer(svc.GetRelays(req.Query("deleted") == std::optional<std::string>("true")));
}

http::Response GetRelay(RelayService& svc, http::Request& req) {
  auto r = svc.GetRelay(req.Param("id"));
  if (!r) return http::FailReply(404, "Relay not found");
  return RelayAnswer(200, *r);
}

http::Response CreateRelay(RelayService& svc, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  auto r = db::Relay::FromJson(*body);
  if (!r) return http::FailReply(400, r.error().Message());
  // The service takes r by reference and fills in a missing id, status and times, so the 201 reply
  // shows them.
  if (Status st = svc.CreateRelay(*r); !st) return http::FailReply(400, st.error().Message());
  return RelayAnswer(201, *r);
}

http::Response UpdateRelay(RelayService& svc, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  // Null passes, and the service treats it as no changes. An array such as [1] must stop here,
  // since the service would also take it for an empty change and the reply would be 200.
  if (!body->is_object() && !body->is_null())
    return http::FailReply(400, "json: cannot unmarshal " + db::JsonKindName(*body) + " into value of type map");
  auto r = svc.UpdateRelay(req.Param("id"), std::move(*body));
  if (!r) return http::FailReply(500, r.error().Message());
  return RelayAnswer(200, *r);
}

http::Response DeleteRelay(RelayService& svc, http::Request& req) {
  if (Status st = svc.DeleteRelay(req.Param("id")); !st) return http::FailReply(500, st.error().Message());
  return http::MessageReply("Relay deleted");
}

http::Response DetachRelay(RelayService& svc, http::Request& req) {
  if (Status st = svc.DetachRelay(req.Param("id")); !st) return http::FailReply(500, st.error().Message());
  return http::MessageReply("Relay detached successfully");
}

http::Response RestoreRelay(RelayService& svc, http::Request& req) {
  // The body is optional; one that does not read means no new name.
  std::string name;
  // TryParse instead of BindJson keeps an empty or malformed body from failing the request. A body
  // of {"name": 5} also leaves name empty, and the service then keeps the stored name.
  if (auto body = json::TryParse(req.body); body && body->is_object()) {
    if (const json::Value* n = db::FindMember(*body, "name"); n != nullptr && n->is_string())
      name = n->get<std::string>();
  }
  if (Status st = svc.RestoreRelay(req.Param("id"), name); !st) return http::FailReply(500, st.error().Message());
  return http::MessageReply("Relay restored");
}

// Unlike DeleteRelay, this succeeds even while devices still name the board.
http::Response HardDeleteRelay(RelayService& svc, http::Request& req) {
  if (Status st = svc.HardDeleteRelay(req.Param("id")); !st) return http::FailReply(500, st.error().Message());
  return http::MessageReply("Relay permanently deleted");
}

}  // namespace vm::inventory
