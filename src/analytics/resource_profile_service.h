#pragma once
// The resource analytics' records as the grower keeps them: resource profiles, stock profiles,
// refills and stock checkpoints, and the actuator labels a resource profile can choose from. One
// process-wide instance over the shared database; it holds nothing else.
//
//   ResourceProfileService profiles(db);
//   auto p = profiles.CreateProfile(body);            // new id, active, placed after the others
//   auto q = profiles.UpdateProfile(p->ID, {{"deviceFilters", "[\"pump-a\"]"}});
//
// Updates match members by column name or JSON key, change only active rows and refuse a value
// that would not read back into its field. Refills and checkpoints need an active stock profile.
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/resource_profile_store.h"

namespace vm::db {
class Database;
}

namespace vm::analytics {

// What a refill or checkpoint answers when its stock profile is missing or inactive.
inline constexpr const char* kStockNotFoundOrInactive = "stock profile not found or inactive";

// Members of an update: JSON key or column name to the value, in the order given.
using MemberValues = std::vector<std::pair<std::string, json::Value>>;

class ResourceProfileService {
 public:
  // `now` is the operating system's clock (records and checkpoints are stamped by it, never by
  // simulated time); empty: the system clock. `db` must outlive the service.
  explicit ResourceProfileService(db::Database& db, NowFunction now = {});

  Result<std::vector<db::ResourceProfile>> ListProfiles();
  Result<db::ResourceProfile> CreateProfile(db::ResourceProfile p);
  Result<db::ResourceProfile> UpdateProfile(const std::string& id, const MemberValues& members);

  Result<std::vector<db::ResourceStockProfile>> ListStockProfiles();
  Result<db::ResourceStockProfile> CreateStockProfile(db::ResourceStockProfile p);
  Result<db::ResourceStockProfile> UpdateStockProfile(const std::string& id, const MemberValues& members);

  Result<std::vector<db::ResourceRefill>> ListRefills(const std::string& stockProfileId);
  Result<db::ResourceRefill> AddRefill(const std::string& stockProfileId, db::ResourceRefill refill);

  Result<std::vector<db::ResourceStockCheckpoint>> ListStockCheckpoints(const std::string& stockProfileId);
  Result<db::ResourceStockCheckpoint> AddStockCheckpoint(const std::string& stockProfileId, const std::string& note,
                                                         double actualAmount);

  Result<std::vector<db::AvailableDevice>> GetAvailableDevices();

  db::Database& Db() { return db_; }

 private:
  db::Database& db_;
  NowFunction now_;
};

}  // namespace vm::analytics
