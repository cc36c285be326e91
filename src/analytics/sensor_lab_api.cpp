/*
 * Answers the sensor routes by checking the request, calling one shared service and wrapping its
 * result as JSON or CSV. The JSON body and the export's query string are read by different helpers
 * but end in the same service call, so equal parameters ask for the same series. Missing input
 * gets a 400 before the service is asked; a failed service call is logged and answered with 500,
 * as JSON even where success would be CSV.
 */
#include "analytics/sensor_lab_api.h"

#include <cstdio>
#include <map>

#include "core/json_decode.h"
#include "core/log.h"

namespace vm::analytics {
namespace {

// Text without a special character passes unchanged; otherwise tank "A", left becomes "tank ""A"",
// left".
std::string CsvCell(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

struct SensorLabRequest {
  std::string startDate;
  std::string endDate;
  std::vector<std::string> sensors;
  std::string interval;
};

// The body as the binder reads it: an object whose members, when present and not null, have the
// field's kind.
Result<SensorLabRequest> DecodeSensorLabRequest(const json::Value& body) {
  if (Status st = json::ObjectBody(body, "SensorLabRequest"); !st) return st.error();
  SensorLabRequest r;
  // A skipped member keeps its empty string: for a date the handler then answers 400, for the
  // interval the service picks one from the length of the range.
  for (auto [key, field] : {std::pair{"startDate", &r.startDate}, {"endDate", &r.endDate}, {"interval", &r.interval}}) {
    const json::Value* v = json::FindFieldMember(body, key);
    if (v == nullptr) continue;
    if (!v->is_string()) return json::MismatchError(*v, "SensorLabRequest", key, "string");
    *field = v->get<std::string>();
  }
  if (const json::Value* v = json::FindFieldMember(body, "sensors")) {
    if (!v->is_array()) return json::MismatchError(*v, "SensorLabRequest", "sensors", "[]string");
    for (const json::Value& id : *v) {
      // A null inside the list is no string either, so it fails the whole request instead of being
      // skipped.
      if (!id.is_string()) return json::MismatchError(id, "SensorLabRequest", "sensors", "string");
      r.sensors.push_back(id.get<std::string>());
    }
  }
  return r;
}

// Every value of a repeated query key, in order.
std::vector<std::string> QueryAll(const http::Request& req, std::string_view key) {
  std::vector<std::string> out;
  std::string_view q = req.rawQuery;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    // The rest moves on before the checks below, so a skipped part cannot stall the loop; without
    // a further '&' it becomes empty and ends it.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const auto eq = part.find('=');
    // The name is decoded before the comparison, so a percent-encoded key matches too. A part
    // without '=' is passed over, as is an empty value below: sensors=&sensors=a&sensors yields
    // just a.
    if (http::UrlDecode(part.substr(0, eq), true) != key || eq == std::string_view::npos) continue;
    std::string value = http::UrlDecode(part.substr(eq + 1), true);
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

}  // namespace

std::string BuildSensorCsv(const SensorLabResponse& lab) {
  static const std::vector<SensorMeta> kNone;
  const std::vector<SensorMeta>& metas = lab.sensors ? *lab.sensors : kNone;
  std::string out = "Timestamp";
  for (const SensorMeta& m : metas) out += "," + CsvCell(m.name + " (" + m.unit + ")");
  out += "\n";
  // Turns one list per sensor into one row per time. Rows follow the text order of the timestamps,
  // and of two points of a sensor with the same text the later replaces the earlier. A dataset
  // whose device has no metadata gets no column, yet its times still produce rows.
  std::map<std::string, std::map<std::string, double>> table;
  for (const SensorDataSet& set : lab.datasets) {
    if (!set.data) continue;
    for (const DataPoint& p : *set.data) table[p.timestamp][set.deviceId] = p.value;
  }
  char buf[64];
  for (const auto& [time, values] : table) {
    out += CsvCell(time);
    for (const SensorMeta& m : metas) {
      out += ",";
      // A measured zero prints as 0.00, while a sensor without a point at this time leaves its
      // cell empty, which keeps the columns aligned.
      if (auto it = values.find(m.deviceId); it != values.end()) {
        std::snprintf(buf, sizeof buf, "%.2f", it->second);
        out += buf;
      }
    }
    out += "\n";
  }
  return out;
}

http::Response SensorLabHandler::GetSensorLab(http::Request& req) const {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::Response::Json(400, http::FailDetails("Invalid request body", err));
  auto request = DecodeSensorLabRequest(*body);
  if (!request) return http::Response::Json(400, http::FailDetails("Invalid request body", request.error().Message()));
  if (request->startDate.empty() || request->endDate.empty())
    return http::FailReply(400, "Missing required fields: startDate, endDate");
  if (request->sensors.empty()) return http::FailReply(400, "At least one sensor must be selected");
  auto lab = sensors_->GetSensorLab(request->startDate, request->endDate, request->sensors, request->interval);
  if (!lab) {
    log::Error("Failed to get sensor lab data",
               {{"startDate", request->startDate}, {"endDate", request->endDate}, {"error", lab.error()}});
    return http::Response::Json(500, http::FailDetails("Failed to fetch sensor data", lab.error().Message()));
  }
  return http::Response::Json(200, http::Ok(lab->ToJson()));
}

http::Response SensorLabHandler::ExportSensorData(http::Request& req) const {
  const std::string start = req.QueryOr("startDate", "");
  const std::string end = req.QueryOr("endDate", "");
  const std::vector<std::string> ids = QueryAll(req, "sensors");
  if (start.empty() || end.empty() || ids.empty())
    return http::FailReply(400, "Missing required parameters: startDate, endDate, sensors");
  // Without an interval the service chooses: a range of 24 hours gives 5min, one of 40 days gives
  // daily.
  auto lab = sensors_->GetSensorLab(start, end, ids, req.QueryOr("interval", ""));
  if (!lab) {
    log::Error("Failed to export sensor data", {{"startDate", start}, {"endDate", end}, {"error", lab.error()}});
    return http::Response::Json(500, http::FailDetails("Failed to export sensor data", lab.error().Message()));
  }
  http::Response r = http::Response::Text(200, BuildSensorCsv(*lab), "text/csv");
  r.SetHeader("Content-Disposition", "attachment; filename=\"sensor_data.csv\"");
  return r;
}

http::Response SensorLabHandler::GetParDLI(http::Request& req) const {
  const std::string id = req.QueryOr("deviceId", "");
  if (id.empty()) return http::FailReply(400, "Missing required parameter: deviceId");
  auto dli = sensors_->GetParDLI(id);
  if (!dli) {
    log::Error("Failed to get PAR DLI", {{"deviceId", id}, {"error", dli.error()}});
    return http::Response::Json(500, http::FailDetails("Failed to calculate DLI", dli.error().Message()));
  }
  return http::Response::Json(200, http::Ok(dli->ToJson()));
}

void RegisterSensorLabRoutes(const http::Routes::Group& analytics, db::Database& db, const TimeService& time) {
  // Each route's lambda copies this local handler, and with it the shared pointer, so the service
  // lives as long as a registered route does.
  const SensorLabHandler h(
      std::make_shared<const AnalyticsSensorService>(AnalyticsSensorService::Options{.db = db, .time = &time}));
  analytics.Post("/sensor-lab", [h](http::Request& req) { return h.GetSensorLab(req); });
  analytics.Get("/sensor-lab/export", [h](http::Request& req) { return h.ExportSensorData(req); });
  analytics.Get("/par/dli", [h](http::Request& req) { return h.GetParDLI(req); });
}

}  // namespace vm::analytics
