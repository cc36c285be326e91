/*
 * Answers the HTTP requests about controllers, their ports and the addresses taken on their buses.
 * A handler typically reads the id, query or body, makes one service call and turns its result
 * into a status and a reply; no state is kept between requests. Input refused before the service
 * call gets 400, and most failures of the service get 500. Controllers are written straight into
 * the reply text, while the bus look-ups build a JSON list first.
 */
#include "inventory/controller_api.h"

#include "db/controller_store.h"
#include "db/record_helpers.h"
#include "db/record_json.h"
#include "hardware/port_orchestrator.h"
#include "inventory/controller_service.h"
#include "inventory/written_answer.h"
#include "platform/serial_ports.h"

namespace vm::inventory {
namespace {

http::Response ControllerAnswer(int status, const db::ControllerRow& c) {
  return WrittenOk(status, [&](std::string& out) { db::WriteControllerJson(out, c); });
}

// Fits rows of whatever type offers ToJson. The list starts as an array, so no rows give [] and
// not null.
template <typename Rows>
json::Value ListJson(const Rows& rows) {
  json::Value list = json::Value::array();
  for (const auto& r : rows) list.push_back(r.ToJson());
  return list;
}

// The bus port of a bus look-up; nullopt when it is missing or empty.
std::optional<std::string> BusPort(const http::Request& req) {
  auto port = req.Query("busPort");
  // An empty value counts as missing, so "?busPort=" gets the same 400 as no parameter.
  if (!port || port->empty()) return std::nullopt;
  return port;
}

}  // namespace

// Asks the platform anew on each request; nothing is cached here.
http::Response GetSerialPorts(http::Request&) {
  return http::Response::Json(200, http::Ok(platform::GetAvailableSerialPorts()));
}

http::Response GetControllers(ControllerService& svc, http::Request& req) {
  // Only the exact text "true" asks for deleted controllers; "1", "TRUE" or no parameter pass
  // false.
  auto rows = svc.GetControllers(req.Query("deleted") == std::optional<std::string>("true"));
  if (!rows) return http::FailReply(500, rows.error().Message());
  return WrittenOk(200, [&](std::string& out) {
    // The array is put together by hand around the row writer: a comma goes before each row except
    // the first, and no rows leave "[]".
    out += '[';
    for (size_t i = 0; i < rows->size(); ++i) {
      if (i > 0) out += ',';
      db::WriteControllerJson(out, (*rows)[i]);
    }
    out += ']';
  });
}

http::Response GetController(ControllerService& svc, http::Request& req) {
  auto c = svc.GetController(req.Param("id"));
  // A failed look-up is answered with this fixed text whatever its error; the service's own
  // message is not passed on.
  if (!c) return http::FailReply(404, "Controller not found");
  return ControllerAnswer(200, *c);
}

http::Response GetControllerPorts(hardware::PortOrchestrator& ports, http::Request& req) {
  auto status = ports.GetControllerPortsStatus(req.Param("id"));
  if (!status) return http::FailReply(500, status.error().Message());
  return http::Response::Json(200, http::Ok(std::move(*status)));
}

http::Response CreateController(ControllerService& svc, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  auto c = db::ControllerFromJson(*body);
  if (!c) return http::FailReply(400, c.error().Message());
  // A failure of the service is answered with 400 here, whereas the other writes answer 500 when
  // their service call fails.
  if (Status st = svc.CreateController(*c); !st) return http::FailReply(400, st.error().Message());
  return ControllerAnswer(201, *c);
}

http::Response UpdateController(ControllerService& svc, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  // A null body passes here like an object; an array, string, number or boolean is refused with
  // the kind it had.
  if (!body->is_object() && !body->is_null())
    return http::FailReply(
        400, "json: cannot unmarshal " + db::JsonKindName(*body) + " into value of type ControllerChanges");
  // What no update may write, and numbers their columns cannot hold, are the client's fault.
  if (Status st = ControllerService::CheckUpdateRequest(*body); !st) return http::FailReply(400, st.error().Message());
  // Request faults have been answered with 400 by now, so a failure from here on is reported as
  // 500. The body is moved into the call and must not be read afterwards.
  auto c = svc.UpdateController(req.Param("id"), std::move(*body));
  if (!c) return http::FailReply(500, c.error().Message());
  return ControllerAnswer(200, *c);
}

http::Response DeleteController(ControllerService& svc, http::Request& req) {
  if (Status st = svc.DeleteController(req.Param("id")); !st) return http::FailReply(500, st.error().Message());
  return http::MessageReply("Controller deleted");
}

http::Response RestoreController(ControllerService& svc, http::Request& req) {
  // The body is optional; one that does not read means no new name.
  std::string name;
  // TryParse is used instead of BindJson so that an absent or broken body does not end in a 400.
  if (auto body = json::TryParse(req.body); body && body->is_object()) {
    // A name that is no string is passed over too: {"name": 5} leaves `name` empty, just as no
    // body does, and the restore still goes ahead.
    if (const json::Value* n = db::FindMember(*body, "name"); n != nullptr && n->is_string())
      name = n->get<std::string>();
  }
  if (Status st = svc.RestoreController(req.Param("id"), name); !st) return http::FailReply(500, st.error().Message());
  return http::MessageReply("Controller restored");
}

http::Response HardDeleteController(ControllerService& svc, http::Request& req) {
  if (Status st = svc.HardDeleteController(req.Param("id")); !st) return http::FailReply(500, st.error().Message());
  return http::MessageReply("Controller permanently deleted");
}

http::Response GetBusOccupiedIds(ControllerService& svc, http::Request& req) {
  auto port = BusPort(req);
  // The port is required before the service is asked, so a request without it causes no look-up.
  if (!port) return http::FailReply(400, "busPort is required");
  auto rows = svc.GetBusOccupiedIds(req.Param("id"), *port);
  if (!rows) return http::FailReply(500, rows.error().Message());
  return http::Response::Json(200, http::Ok(ListJson(*rows)));
}

// Takes the same course as GetBusOccupiedIds, with the I2C look-up in its place; a bus with
// nothing on it answers 200 with an empty list.
http::Response GetI2COccupiedAddresses(ControllerService& svc, http::Request& req) {
  auto port = BusPort(req);
  if (!port) return http::FailReply(400, "busPort is required");
  auto rows = svc.GetI2COccupiedAddresses(req.Param("id"), *port);
  if (!rows) return http::FailReply(500, rows.error().Message());
  return http::Response::Json(200, http::Ok(ListJson(*rows)));
}

}  // namespace vm::inventory
