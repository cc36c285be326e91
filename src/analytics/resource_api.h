#pragma once
// The resource pages' REST handlers on /api/analytics/resources: the dashboard, the detail of one
// resource profile, the actuator runtime detail and
// the records of the resource analytics (resource and stock profiles, refills, checkpoints, the
// labels to choose from). Replies use the common envelope; a body that does not bind answers 400
// before the database is touched, and a record operation's failure answers 500 with its text.
#include "core/http_message.h"
#include "core/http_routes.h"
#include "core/time_service.h"

namespace vm {
namespace db {
class Database;
}
namespace hardware {
class Service;
}
}  // namespace vm

namespace vm::analytics {

class ResourceProfileService;

struct ResourceRouteServices {
  db::Database& db;
  TimeService& time;
  ResourceProfileService& profiles;
  const hardware::Service& units;  // the process-wide unit conversion
  // The operating system's clock and zone, which place the hot cutoff (tests set them); null: the
  // system clock.
  const Clock* osClock = nullptr;
  TimeZone osZone = TimeZone::Local();
};

class AnalyticsResourceService;

class AnalyticsHandler {
 public:
  explicit AnalyticsHandler(ResourceRouteServices s) : s_(s) {}

  http::Response GetDashboard(http::Request& req) const;
  http::Response GetProfileDetail(http::Request& req) const;
  http::Response GetRuntimeDetail(http::Request& req) const;
  http::Response ListProfiles(http::Request& req) const;
  http::Response CreateProfile(http::Request& req) const;
  http::Response UpdateProfile(http::Request& req) const;
  http::Response DeleteProfile(http::Request& req) const;
  http::Response ListStockProfiles(http::Request& req) const;
  http::Response CreateStockProfile(http::Request& req) const;
  http::Response UpdateStockProfile(http::Request& req) const;
  http::Response DeleteStockProfile(http::Request& req) const;
  http::Response ListRefills(http::Request& req) const;
  http::Response AddRefill(http::Request& req) const;
  http::Response ListStockCheckpoints(http::Request& req) const;
  http::Response AddStockCheckpoint(http::Request& req) const;
  http::Response GetAvailableDevices(http::Request& req) const;
  http::Response DeleteRefill(http::Request& req) const;
  http::Response DeleteStockCheckpoint(http::Request& req) const;

 private:
  AnalyticsResourceService Usage() const;

  ResourceRouteServices s_;
};

// Registers the routes below `analytics` (/api/analytics) under /resources, in the route table's
// order. The services must outlive the router.
void RegisterResourceRoutes(const http::Routes::Group& analytics, ResourceRouteServices s);

}  // namespace vm::analytics
