#pragma once
// The payload of "RESP_SNAPSHOT": who this node is, when the snapshot was taken, every device
// with its last reading in display units, the relay boards, the controllers and the running
// program. Built anew for each request from the current records; a source that cannot be read is
// left empty and the snapshot is still sent.
//
//   remote::SnapshotProvider provider({.db = db, .indices = &matcherIndices, .time = &time});
//   json::Value snapshot = *provider.GetSnapshot();
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/settings_repo.h"
#include "db/time_text.h"
#include "remote/link_client.h"

namespace vm {
class TimeService;
}
namespace vm::db {
class Database;
}
namespace vm::scheduling {
class MatcherIndices;
}

namespace vm::remote {

// The measurement standards by their category, lower-cased.
using Standards = std::map<std::string, db::MeasurementStandard>;
Standards ReadStandards(db::Database& db);

struct DisplayValue {
  std::string unit;
  double value = 0;
};
// A reading stored in its base unit (ml, µS/cm, mm, psi, °C) in the unit the device, or else its
// measurement's standard, shows. The role's keywords choose the measurement; the first group that
// matches decides. Unit names compare without regard to letter case; nothing is rounded.
DisplayValue ConvertBaseToDisplay(std::string_view role, std::string_view displayUnit, const Standards& standards,
                                  double value);

// RFC 3339 in UTC with whole seconds: "2026-12-17T08:03:14Z"; the zero time reads
// "0001-01-01T00:00:00Z".
std::string UtcSeconds(db::Time t);

class SnapshotProvider final : public SnapshotSource {
 public:
  struct Options {
    db::Database& db;
    scheduling::MatcherIndices* indices = nullptr;  // the live index values; null: "N/A"
    const TimeService* time = nullptr;              // the averages' clock; null: the system clock
    std::function<db::Time()> now{};                // empty: the system clock
  };
  explicit SnapshotProvider(Options options) : opt_(std::move(options)) {}

  // Never fails.
  Result<json::Value> GetSnapshot() override;

 private:
  Options opt_;
};

}  // namespace vm::remote
