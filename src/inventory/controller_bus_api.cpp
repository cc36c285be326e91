#include "inventory/controller_bus_api.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "board/packet.h"
#include "core/bus.h"
#include "core/json_decode.h"
#include "core/log.h"
#include "db/controller_store.h"
#include "db/record_json.h"
#include "db/status_cascade.h"
#include "hardware/hardware_manager.h"
#include "hardware/hardware_service.h"
#include "hardware/template_manager.h"

namespace vm::inventory {
namespace {

using std::chrono::milliseconds;

Status TypeMismatch(const json::Value& v, std::string_view record, std::string_view key, std::string_view type) {
  std::string what = db::JsonKindName(v);
  if (v.is_number()) what += " " + json::FormatNumber(v.get<double>());
  return Error("json: cannot unmarshal " + what + " into field " + std::string(record) + "." + std::string(key) +
               " of type " + std::string(type));
}

struct CommandRequest {
  std::string command;
  std::vector<json::Value> args;
  std::optional<json::Value> params;  // an object; absent when the body has none
};

Result<CommandRequest> BindCommand(const json::Value& body) {
  constexpr std::string_view kRecord = "CommandRequest";
  CommandRequest out;
  db::RecordReader r(body, std::string(kRecord));
  r.String("command", out.command);
  if (!r.status()) return r.status().error();
  if (const json::Value* args = json::FindMember(body, "args"); args != nullptr && !args->is_null()) {
    if (!args->is_array()) return TypeMismatch(*args, kRecord, "args", "[]interface {}").error();
    out.args.assign(args->begin(), args->end());
  }
  if (const json::Value* params = json::FindMember(body, "params"); params != nullptr && !params->is_null()) {
    if (!params->is_object()) return TypeMismatch(*params, kRecord, "params", "map[string]interface {}").error();
    out.params = *params;
  }
  return out;
}

Result<ScanBusRequest> BindScan(const json::Value& body) {
  ScanBusRequest out;
  db::RecordReader r(body, "ScanBusRequest");
  r.String("busPort", out.busPort)
      .Int("baudRate", out.baudRate)
      .Int("rangeFrom", out.rangeFrom)
      .Int("rangeTo", out.rangeTo)
      .Int("timeout", out.timeout)
      .Int("probeFC", out.probeFC);
  if (!r.status()) return r.status().error();
  return out;
}

Result<ModbusWriteRequest> BindWrite(const json::Value& body) {
  ModbusWriteRequest out;
  db::RecordReader r(body, "ModbusWriteRequest");
  r.String("busPort", out.busPort)
      .Int("baudRate", out.baudRate)
      .Int("slaveId", out.slaveId)
      .Int("register", out.reg)
      .Int("value", out.value)
      .Int("funcCode", out.funcCode);
  if (!r.status()) return r.status().error();
  return out;
}

// The bus pins of the controller's UART bus port, or the answer that ends the request: 404 for a
// controller that cannot be loaded, 400 for a port that is not a UART bus of its template.
struct BusTarget {
  int rx = -1;
  int tx = -1;
  std::optional<http::Response> refusal;
};

BusTarget ResolveBus(ControllerBusContext& ctx, const std::string& controllerId, const std::string& busPort) {
  auto c = db::FindController(ctx.db, controllerId);
  BusTarget target;
  if (!c) {
    target.refusal = http::FailReply(404, "Controller not found");
    return target;
  }
  const hardware::UartBusPins pins = ctx.templates.ResolveUartBusPort(c->Type, busPort);
  if (!pins.found) {
    target.refusal = http::FailReply(
        400, "Cannot resolve bus port '" + busPort + "' to physical pins for controller type '" + c->Type + "'");
    return target;
  }
  target.rx = pins.rxPin;
  target.tx = pins.txPin;
  return target;
}

}  // namespace

ControllerBusContext::ControllerBusContext(db::Database& db, bus::EventBus& bus,
                                           const hardware::TemplateManager& templates,
                                           hardware::HardwareManager& manager, hardware::HardwareService& hardware,
                                           BusToolTimings timings, NowFunction now)
    : db(db),
      bus(bus),
      templates(templates),
      manager(manager),
      hardware(hardware),
      timings(timings),
      now_(OrSystemNow(std::move(now))) {}

std::string ControllerBusContext::NextPacketId() {
  return manager.NextPacketId(hardware::PacketIdFormat::kMillis, now_());
}

milliseconds ScanBusWait(int64_t rangeFrom, int64_t rangeTo) {
  // Wide arithmetic: the range comes from the request unchecked. The lower clamp only keeps the
  // wait convertible to nanoseconds; any negative wait already ends the request at once.
  const __int128 wait = (static_cast<__int128>(rangeTo) - rangeFrom) * 260 + 5260;
  const __int128 low = std::numeric_limits<int32_t>::min();
  return milliseconds(static_cast<int64_t>(std::clamp<__int128>(wait, low, kScanBusWaitCap.count())));
}

json::Value ScanBusParams(const ScanBusRequest& req, int rxPin, int txPin) {
  json::Value params = json::Map(
      {{"rx", rxPin}, {"tx", txPin}, {"baud", req.baudRate}, {"rangeFrom", req.rangeFrom}, {"rangeTo", req.rangeTo}});
  if (req.timeout > 0) json::MapSet(params, "timeout", req.timeout);
  if (req.probeFC == 1 || req.probeFC == 3 || req.probeFC == 4) json::MapSet(params, "probeFC", req.probeFC);
  return params;
}

json::Value ModbusWriteParams(const ModbusWriteRequest& req, int rxPin, int txPin) {
  return json::Map({{"rx", rxPin},
                    {"tx", txPin},
                    {"baud", req.baudRate},
                    {"slaveId", req.slaveId},
                    {"funcCode", req.funcCode == 0 ? int64_t{6} : req.funcCode},
                    {"startAddr", req.reg},
                    {"value", req.value}});
}

http::Response ExecuteCommand(ControllerBusContext& ctx, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  auto cmd = BindCommand(*body);
  if (!cmd) return http::FailReply(400, cmd.error().Message());

  const std::string id = req.Param("id");
  board::HardwarePacket packet;
  packet.ID = ctx.NextPacketId();
  packet.Cmd = cmd->command;
  packet.Args = std::move(cmd->args);
  // A body without params sends "params": null rather than leaving the member out.
  packet.Params = cmd->params ? std::move(*cmd->params) : json::Value();

  const bool reset = packet.Cmd == "RESET";
  if (reset && !ctx.hardware.PingControllerOnce(id)) {
    // A board that does not answer cannot take a reset; someone has to power-cycle it.
    if (Status st = db::CascadeControllerStatus(ctx.db, ctx.bus, id, "offline"); !st)
      log::Warn("⚠️ [ControllerController] Failed to mark unreachable controller offline",
                {{"id", id}, {"error", st.error()}});
    return http::FailReply(503, "CONTROLLER_OFFLINE_MANUAL_RESET_REQUIRED");
  }

  auto reply = ctx.manager.EnqueueCommand(id, ctx.timings.commandTimeout, packet);
  if (reply && reset) {
    // The board restarts now; the watchdog brings it back online once it answers again.
    if (Status st = db::CascadeControllerStatus(ctx.db, ctx.bus, id, "offline"); !st)
      log::Warn("⚠️ [ControllerController] Failed to mark reset controller offline",
                {{"id", id}, {"error", st.error()}});
  }
  return http::DataReply(reply);
}

http::Response ScanBus(ControllerBusContext& ctx, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  auto scan = BindScan(*body);
  if (!scan) return http::FailReply(400, scan.error().Message());

  const std::string id = req.Param("id");
  BusTarget bus = ResolveBus(ctx, id, scan->busPort);
  if (bus.refusal) return std::move(*bus.refusal);

  board::HardwarePacket packet;
  packet.ID = ctx.NextPacketId();
  packet.Cmd = "MODBUS_SCAN";
  packet.Params = ScanBusParams(*scan, bus.rx, bus.tx);
  return http::DataReply(ctx.manager.EnqueueCommand(id, ScanBusWait(scan->rangeFrom, scan->rangeTo), packet));
}

http::Response WriteModbusRegister(ControllerBusContext& ctx, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  auto write = BindWrite(*body);
  if (!write) return http::FailReply(400, write.error().Message());

  const std::string id = req.Param("id");
  BusTarget bus = ResolveBus(ctx, id, write->busPort);
  if (bus.refusal) return std::move(*bus.refusal);

  board::HardwarePacket packet;
  packet.ID = ctx.NextPacketId();
  packet.Cmd = "MODBUS_RTU";
  packet.Params = ModbusWriteParams(*write, bus.rx, bus.tx);
  return http::DataReply(ctx.manager.EnqueueCommand(id, ctx.timings.modbusWriteTimeout, packet));
}

}  // namespace vm::inventory
