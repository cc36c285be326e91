#pragma once
// Unit conversion: every measurement carries a unit name ("pH", "uS/cm", "C", "ml", "sec" ...).
// The units catalog groups units into categories; each category computes in its base unit, and a
// value x in unit u is (x + offset(u)) * multiplier(u) in that base unit.
//
// The service is built once at start-up from the compiled-in catalog and never changes
// afterwards, so every query is a const read and needs no lock.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/embedded_fs.h"
#include "core/error.h"
#include "core/json.h"

namespace vm::hardware {

using UnitCategory = std::string;

// One unit of the conversion table.
struct UnitDefinition {
  UnitCategory Category;
  double Multiplier = 0;
  double Offset = 0;
  std::string Label;
};

// The catalog as read from the file ("family" and other extra keys are dropped).
struct UnitConfig {
  double Multiplier = 0;
  double Offset = 0;
  std::string Label;
  json::Value ToJson() const;  // {"multiplier", "offset", "label"}
};

struct CategoryConfig {
  std::string BaseUnit;
  std::map<std::string, UnitConfig> Units;
  json::Value ToJson() const;  // {"baseUnit", "units"}
};

using UnitCatalog = std::map<std::string, CategoryConfig>;  // category name -> category

// Where the catalog lives among the built-in files.
inline constexpr std::string_view kUnitsCatalogPath = "config/units.config.json";

// Decodes catalog text: {"categories": {name: {"baseUnit", "units": {unit: {...}}}}}.
Result<UnitCatalog> ParseUnitCatalog(std::string_view text);

// Reads the catalog from `files` (config/units.config.json) or, without a file set or without
// that file in it, from the first of shared/units.config.json, ../shared/..., ../../shared/...,
// ../../../shared/... that exists relative to the working directory.
Result<UnitCatalog> LoadUnitCatalog(const FileTree* files);

class Service {
 public:
  // An empty table: every conversion between different units fails.
  Service() = default;
  // Builds the table from a catalog. A unit listed under several categories (mV and V under
  // "potential" and "voltage", mg/L and ppm under "concentration" and the oxygen/gas categories)
  // takes the first of them in byte order of the category names: "potential" and "concentration".
  explicit Service(UnitCatalog catalog);

  // Start-up construction: loads the catalog (see LoadUnitCatalog); a failure is logged and leaves
  // an empty table. Logs "Unit Conversion Service Initialized" with the number of unit names.
  static Service Init(const FileTree* files);

  // The value in `to`; errors: "unknown source unit: %s", "unknown target unit: %s",
  // "incompatible units: cannot convert %s (%s) to %s (%s)", "invalid multiplier (0) for unit: %s",
  // and a value or result that is not a finite number.
  Result<double> Convert(std::string_view from, std::string_view to, double value) const;

  // The unit's category, "unknown" for a unit outside the table.
  UnitCategory GetUnitCategory(std::string_view unit) const;
  // The base unit of the unit's category; empty when the unit or its category is unknown.
  std::string GetBaseUnit(std::string_view unit) const;
  // A copy of the unit table (unit name -> definition), names ascending.
  std::map<std::string, UnitDefinition> GetAllUnits() const;
  // The value in `unit` (empty means "ms") as a duration of whole milliseconds, truncated toward
  // zero; a conversion error is logged ("Failed to convert duration") and gives zero.
  std::chrono::nanoseconds GetDuration(std::string_view unit, double value) const;
  // The categories as read; nullopt when the catalog failed to load.
  const std::optional<UnitCatalog>& GetConfiguration() const { return raw_; }
  // GetConfiguration as JSON: the category map, or null when the catalog failed to load.
  json::Value ConfigurationJson() const;

 private:
  std::map<std::string, UnitDefinition, std::less<>> units_;
  std::optional<UnitCatalog> raw_;
};

}  // namespace vm::hardware
