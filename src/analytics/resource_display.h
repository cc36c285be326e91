#pragma once
// How the resource analytics reads and shows its values: the time texts of the first activity of a
// label, and amounts turned from their category's base unit into the display unit that the
// category's measurement standard names.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/resource_records.h"
#include "core/time_service.h"
#include "db/settings_repo.h"

namespace vm::db {
class Database;
}
namespace vm::hardware {
class Service;
}

namespace vm::analytics {

// A stored time in one of the forms either tier may hold, tried in this order: "2025-03-01
// 10:00:00[.fraction]+02:00", the same without the offset, "2025-03-01T10:00:00[.fraction]Z" or
// with "+02:00", the same without a zone, and "2025-03-01" alone. Up to nine fraction digits;
// white space around the text is dropped. A form without a zone is a wall time of `zone`.
// nullopt when no form fits.
std::optional<Time> ParseActivityTime(std::string_view text, const TimeZone& zone);

// The measurement standard's name of a units catalog category: "volume" -> "Volume", "flow" ->
// "Flow", and any other with the first letter of each word in upper case.
std::string StandardCategoryName(std::string_view category);

// Shows amounts in display units, reading each category's measurement standard once: one is built
// per answer, so a long series costs one statement per category.
class DisplayUnits {
 public:
  DisplayUnits(db::Database& db, const hardware::Service& units) : db_(db), units_(units) {}

  // `amount` in the base unit of the standard of `unit`'s category, shown in its display unit;
  // `unit` and `amount` unchanged when the unit is not in the catalog, its category has no
  // standard, or the conversion fails.
  DisplayAmount Show(const std::string& unit, double amount);

 private:
  db::Database& db_;
  const hardware::Service& units_;
  std::map<std::string, std::optional<db::MeasurementStandard>> standards_;  // by category
};

}  // namespace vm::analytics
