#pragma once
// The indices catalog: the built-in description of every index type (config/indices_catalog.json):
// its name and unit, the sensor roles it needs, the trigger strategies and evaluation modes the
// UI offers, its risk zones and a crop reference guide for the UI.
//
//   auto catalog = ParseIndicesCatalog(text);         // "json: ..." on a malformed file
//   const CatalogIndex* vpd = catalog->Find("vpd");  // the first entry of that type
//
// The records serialise in field order, leaving out the optional members the file may omit.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vm::indices {

// One value band of an index with the status a value inside it gets: min ≤ value < max.
struct CatalogRiskZone {
  std::string Label;
  double Min = 0;
  double Max = 0;
  std::string Status;  // "success", "info", "warning" or "error"
  std::string Description;

  json::Value ToJson() const;
  // A zone object; members of the wrong kind fail with the decoder's text.
  static Result<CatalogRiskZone> FromJson(const json::Value& v);
};

// A list of zones as a setting may give it; any member of the wrong kind fails the whole list.
Result<std::vector<CatalogRiskZone>> RiskZonesFromJson(const json::Value& v);

struct CatalogRequiredRole {
  std::string Role;  // "air_temp", the key of the index's sensor mappings
  std::string Label;
  std::string Category;
};

struct CatalogReferenceTarget {
  std::string Crop;
  std::string Range;
  std::string Notes;
};

struct CatalogReferenceGuide {
  std::string Description;
  std::vector<CatalogReferenceTarget> Targets;
};

struct CatalogIndex {
  std::string IndexType;
  std::string Name;
  std::string Description;
  std::string Unit;
  bool TriggerEligible = false;
  std::vector<std::string> SupportedStrategies;       // default first; left out of JSON when empty
  std::string DefaultStrategy;                        // left out when empty
  std::vector<std::string> SupportedEvaluationModes;  // default first; left out when empty
  std::string DefaultEvaluationMode;                  // left out when empty
  std::vector<CatalogRequiredRole> RequiredRoles;
  std::vector<CatalogRequiredRole> OptionalRoles;  // left out when empty
  std::vector<CatalogRiskZone> RiskZones;          // always written, [] when empty
  std::optional<CatalogReferenceGuide> ReferenceGuide;

  json::Value ToJson() const;
};

struct IndicesCatalog {
  std::vector<CatalogIndex> Indices;

  // The first entry of this type; null when there is none.
  const CatalogIndex* Find(std::string_view indexType) const;
  // {"indices": [...]}.
  json::Value ToJson() const;
};

// Parses the catalog file. Errors carry the decoder's text: a syntax error, or a member of the
// wrong kind ("json: cannot unmarshal string into field CatalogIndex.triggerEligible of type bool").
Result<IndicesCatalog> ParseIndicesCatalog(std::string_view text);

// ParseIndicesCatalog with the last text that parsed kept beside its catalog: a text equal to it
// answers a copy of that catalog without parsing again; any other text is parsed (and kept when it
// parses), so an edited file is seen on the next call. Safe from any number of tasks.
class CatalogParser {
 public:
  Result<IndicesCatalog> Parse(std::string_view text) const;

 private:
  mutable std::mutex mu_;
  mutable std::string text_;
  mutable std::shared_ptr<const IndicesCatalog> parsed_;
};

}  // namespace vm::indices
