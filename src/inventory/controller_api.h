#pragma once
// REST handlers of the controller records, under /api/hardware. Every answer is in the reply
// envelope; controller records are answered with their MQTT login masked.
#include "core/http_message.h"

namespace vm::hardware {
class PortOrchestrator;
}

namespace vm::inventory {

class ControllerService;

// GET /api/hardware/serial-ports: the machine's serial ports, null when there are none.
http::Response GetSerialPorts(http::Request& req);
// GET /api/hardware/controllers (?deleted=true: the soft-deleted ones only).
http::Response GetControllers(ControllerService& svc, http::Request& req);
// GET /api/hardware/controllers/:id
http::Response GetController(ControllerService& svc, http::Request& req);
// GET /api/hardware/controllers/:id/ports
http::Response GetControllerPorts(hardware::PortOrchestrator& ports, http::Request& req);
// POST /api/hardware/controllers
http::Response CreateController(ControllerService& svc, http::Request& req);
// PUT /api/hardware/controllers/:id
http::Response UpdateController(ControllerService& svc, http::Request& req);
// DELETE /api/hardware/controllers/:id
http::Response DeleteController(ControllerService& svc, http::Request& req);
// POST /api/hardware/controllers/:id/restore, optional body {"name": new name}
http::Response RestoreController(ControllerService& svc, http::Request& req);
// DELETE /api/hardware/controllers/:id/hard
http::Response HardDeleteController(ControllerService& svc, http::Request& req);
// GET /api/hardware/controllers/:id/bus-ids?busPort=P
http::Response GetBusOccupiedIds(ControllerService& svc, http::Request& req);
// GET /api/hardware/controllers/:id/i2c-occupied?busPort=P
http::Response GetI2COccupiedAddresses(ControllerService& svc, http::Request& req);

}  // namespace vm::inventory
