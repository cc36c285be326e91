#pragma once
// The REST face of the sensor lab and the light integral, on /api/analytics:
//   POST /sensor-lab          the series of the chosen sensors (JSON body)
//   GET  /sensor-lab/export   the same as a CSV download
//   GET  /par/dli             today's light integral of one sensor
#include <memory>
#include <string>

#include "analytics/sensor_service.h"
#include "core/http_message.h"
#include "core/http_routes.h"

namespace vm::analytics {

// The CSV file of one sensor-lab answer: a header line of "Timestamp" and each sensor's
// "name (unit)", then one line per distinct point time, ascending, with each sensor's value at two
// decimals or an empty cell. A cell holding a comma, a double quote, a carriage return or a line
// feed is quoted, its quotes doubled, so a sensor's name cannot shift the columns.
std::string BuildSensorCsv(const SensorLabResponse& lab);

class SensorLabHandler {
 public:
  explicit SensorLabHandler(std::shared_ptr<const AnalyticsSensorService> sensors) : sensors_(std::move(sensors)) {}

  http::Response GetSensorLab(http::Request& req) const;
  http::Response ExportSensorData(http::Request& req) const;
  http::Response GetParDLI(http::Request& req) const;

 private:
  std::shared_ptr<const AnalyticsSensorService> sensors_;
};

// The handlers share one service over `db` and the grower's clock `time`; both must outlive the router.
void RegisterSensorLabRoutes(const http::Routes::Group& analytics, db::Database& db, const TimeService& time);

}  // namespace vm::analytics
