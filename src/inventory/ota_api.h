#pragma once
// The over-the-air update endpoints: the upload of an image and the trigger under
// /api/hardware/firmware/ota, and the download the board fetches from /api/ota/download/:token.
//
//   OTAHandler ota{&service};
//   group.Post("/ota/upload", [ota](http::Request& req) mutable { return ota.UploadFirmware(req); });
#include "core/http_message.h"

namespace vm::inventory {

class OTAService;

struct OTAHandler {
  OTAService* service = nullptr;  // null: every endpoint answers "OTA Service not initialized"

  // POST, multipart form with the image as the file part "firmware". 200 {"success":true,
  // "data":{"token":...}}; 400 "No firmware file provided" (also for a body that is no multipart
  // form), 400 "Firmware file too large (max 4MB)", 500 "Failed to save temporary firmware".
  http::Response UploadFirmware(http::Request& req) const;
  // POST {"controllerId", "token"}, both required. 200 {"success":true,"message":"OTA update
  // triggered successfully"}; 400 the binding error; 500 the trigger's error text.
  http::Response TriggerUpdate(http::Request& req) const;
  // GET :token. The image as a download, with byte ranges and If-Modified-Since; failures are
  // plain text: 400 "Missing token", 404 "Invalid or expired token", 404 "Firmware file missing".
  http::Response DownloadFirmware(http::Request& req) const;
};

}  // namespace vm::inventory
