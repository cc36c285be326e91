/*
 * Maps sensor reader results onto HTTP replies: an error becomes a 500 with its text, a value
 * becomes the reply's data. The frozen reset also works on the stored row: it clears the anomaly
 * count first, then loads the device, and writes the status columns only when the device is marked
 * frozen.
 */
#include "inventory/device_read_api.h"

#include <chrono>
#include <string>

#include "db/device_store.h"
#include "db/time_text.h"
#include "hardware/sensor_reader.h"

namespace vm::inventory {

http::Response RefreshDevice(DeviceReadApi& api, http::Request& req) {
  auto value = api.Reader.ReadSensorValue(req.Param("id"));
  if (!value) return http::Response::Json(500, http::Fail(value.error().Message()));
  return http::Response::Json(200, http::Ok(*value));
}

http::Response TestDevice(DeviceReadApi& api, http::Request& req) {
  auto answer = api.Reader.TestDevice(req.Param("id"));
  if (!answer) return http::Response::Json(500, http::Fail(answer.error().Message()));
  return http::Response::Json(200, http::Ok(std::move(*answer)));
}

http::Response ResetFrozen(DeviceReadApi& api, http::Request& req) {
  const std::string id = req.Param("id");
  // The count restarts even when the device turns out not to be frozen (or not to exist).
  api.Reader.Anomalies().Reset(id);

  auto device = db::FindDevice(api.DB, id);
  if (!device) return http::Response::Json(404, http::Fail("Device not found"));
  // A device that is not frozen skips the write and is answered as loaded, so a second reset in a
  // row changes no column.
  if (device->SubStatus == "frozen") {
    const auto now = std::chrono::system_clock::now();
    const std::string at = db::FormatDbTime(now);
    Status st = db::SetDeviceColumns(api.DB, id,
                                     {{"sub_status", std::string()},
                                      {"status", std::string("online")},
                                      {"last_connection_check", at},
                                      {"updated_at", at}});
    if (!st) return http::Response::Json(500, http::Fail(st.error().Message()));
    // The loaded record gets the same values as the row, both from the one `now`, so the answer
    // shows the new state without a second read.
    device->SubStatus.clear();
    device->Status = "online";
    device->LastConnectionCheck = now;
    device->UpdatedAt = now;
  }
  json::Value body = http::OkMessage("Sensor frozen status reset successfully");
  body["data"] = device->ToJson();
  return http::Response::Json(200, std::move(body));
}

}  // namespace vm::inventory
