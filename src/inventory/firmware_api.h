#pragma once
// REST handlers of the firmware sketch generator, under /api/hardware/firmware.
#include "core/error.h"
#include "core/http_message.h"
#include "inventory/firmware_service.h"

namespace vm::inventory {

// Decodes a generation request body: field names matched as the body decoder matches them, a
// member of the wrong kind refused with the decoder's text, and boardId and transportId required.
Result<FirmwareGenerateRequest> BindFirmwareGenerateRequest(const http::Request& req);

class FirmwareHandler {
 public:
  explicit FirmwareHandler(const FirmwareService& firmware) : firmware_(firmware) {}

  // GET /api/hardware/firmware/manifests
  http::Response ListManifests(http::Request& req) const;
  // POST /api/hardware/firmware/generate: a body that does not bind answers 400, a generation
  // failure 500, and a sketch 200 with the generation result itself, not wrapped in "data".
  http::Response Generate(http::Request& req) const;

 private:
  const FirmwareService& firmware_;
};

}  // namespace vm::inventory
