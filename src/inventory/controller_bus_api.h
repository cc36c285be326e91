#pragma once
// REST handlers that talk to a controller's board directly, under /api/hardware: a raw command,
// a Modbus scan of the board's UART bus and a Modbus register write. Every packet goes through the
// controller's command queue and the handler waits for the board's reply; the answer is the
// reply's "data" (or the whole reply) in the reply envelope.
//
//   ControllerBusContext ctx(db, bus, templates, manager, hardware);
//   router.Post("/api/hardware/controllers/:id/command", [&](auto& req) { return ExecuteCommand(ctx, req); });
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/http_message.h"
#include "core/json.h"
#include "core/time_service.h"

namespace vm::bus {
class EventBus;
}
namespace vm::db {
class Database;
}
namespace vm::hardware {
class HardwareManager;
class HardwareService;
class TemplateManager;
}  // namespace vm::hardware

namespace vm::inventory {

// How long the handlers wait for a board; tests shorten them.
struct BusToolTimings {
  std::chrono::milliseconds commandTimeout{5000};      // raw commands
  std::chrono::milliseconds modbusWriteTimeout{5000};  // register writes
};

// What the handlers need. Every reference must outlive the context.
class ControllerBusContext {
 public:
  // `now` (default: the system clock) gives the packet ids.
  ControllerBusContext(db::Database& db, bus::EventBus& bus, const hardware::TemplateManager& templates,
                       hardware::HardwareManager& manager, hardware::HardwareService& hardware,
                       BusToolTimings timings = {}, NowFunction now = {});
  ControllerBusContext(const ControllerBusContext&) = delete;
  ControllerBusContext& operator=(const ControllerBusContext&) = delete;

  // The Unix time in milliseconds modulo 1,000,000 as decimal text, from the manager's generator
  // (HardwareManager::NextPacketId): a packet asked for within the same millisecond as the one
  // before takes the next millisecond, so two packets in flight to one board never share an id.
  std::string NextPacketId();

  db::Database& db;
  bus::EventBus& bus;
  const hardware::TemplateManager& templates;
  hardware::HardwareManager& manager;
  hardware::HardwareService& hardware;
  const BusToolTimings timings;

 private:
  NowFunction now_;
};

// The bodies, with every integer 0 when absent.
struct ScanBusRequest {
  std::string busPort;
  int64_t baudRate = 0;
  int64_t rangeFrom = 0;
  int64_t rangeTo = 0;
  int64_t timeout = 0;  // the board's wait per probed address, ms
  int64_t probeFC = 0;
};
struct ModbusWriteRequest {
  std::string busPort;
  int64_t baudRate = 0;
  int64_t slaveId = 0;
  int64_t reg = 0;  // "register"
  int64_t value = 0;
  int64_t funcCode = 0;
};

// The wait for a scan's reply: 260 ms per address step plus 5260 ms, at most 90 s. A range whose
// end lies below its start shortens it, down to a negative wait that ends the request at once.
std::chrono::milliseconds ScanBusWait(int64_t rangeFrom, int64_t rangeTo);
inline constexpr std::chrono::milliseconds kScanBusWaitCap{90'000};

// The packet params of a scan and of a register write over the resolved bus pins.
json::Value ScanBusParams(const ScanBusRequest& req, int rxPin, int txPin);
json::Value ModbusWriteParams(const ModbusWriteRequest& req, int rxPin, int txPin);

// POST /api/hardware/controllers/:id/command, body {"command", "args", "params"}.
http::Response ExecuteCommand(ControllerBusContext& ctx, http::Request& req);
// POST /api/hardware/controllers/:id/scan-bus, body {"busPort", "baudRate", "rangeFrom",
// "rangeTo", "timeout", "probeFC"}.
http::Response ScanBus(ControllerBusContext& ctx, http::Request& req);
// POST /api/hardware/controllers/:id/modbus-write, body {"busPort", "baudRate", "slaveId",
// "register", "value", "funcCode"}.
http::Response WriteModbusRegister(ControllerBusContext& ctx, http::Request& req);

}  // namespace vm::inventory
