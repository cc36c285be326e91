#pragma once
// The conclusions catalog: the built-in description of every conclusion type
// (config/conclusions_catalog.json): the inputs a type reads, its status rules in the order they
// are tried, the shortest stress period it reports, its English recommendations and a reference
// guide for the UI. Types without inputs summarise the other conclusions of the day.
//
//   auto catalog = ParseConclusionsCatalog(text);            // the decoder's text on a bad file
//   const CatalogConclusion* e = catalog->Find("ec_stability");
//
// The records serialise in field order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vm::indices {

struct CatalogConclusionInput {
  std::string Role;      // the key of a conclusion's input mappings
  std::string Type;      // "sensor" or "index": how the analysis fetches the series
  std::string Label;     // UI text
  std::string Category;  // the measurement category the UI filters devices by; left out when empty
};

struct CatalogConclusionCondition {
  std::string Input;  // an input role
  std::string Op;     // "<", ">", "<=", ">=", "=="
  double Value = 0;
};

struct CatalogConclusionRule {
  std::vector<CatalogConclusionCondition> Conditions;  // all must hold
  std::string Status;                                  // "error", "warning" or a custom status
  std::string Label;

  json::Value ToJson() const;
};

// A rule list as a conclusion's settings may give it; a member of the wrong kind fails the list.
Result<std::vector<CatalogConclusionRule>> ConclusionRulesFromJson(const json::Value& v);

struct CatalogConclusionRecommendations {
  std::string Error;
  std::string Warning;
};

struct CatalogConclusionReferenceTarget {
  std::string Parameter;
  std::string Optimal;
  std::string Critical;
};

struct CatalogConclusionReferenceGuide {
  std::string Description;
  std::vector<CatalogConclusionReferenceTarget> Targets;
};

struct CatalogConclusion {
  std::string ConclusionType;
  std::string Name;
  std::string Description;
  std::string Group;  // "climate", "root_zone", "nutrition", "light" or "summary"
  std::vector<CatalogConclusionInput> RequiredInputs;
  std::vector<CatalogConclusionRule> Rules;
  int64_t MinWindowMinutes = 0;
  CatalogConclusionRecommendations Recommendations;
  CatalogConclusionReferenceGuide ReferenceGuide;

  json::Value ToJson() const;
};

struct ConclusionsCatalog {
  std::vector<CatalogConclusion> Conclusions;

  // The first entry of this type; null when there is none.
  const CatalogConclusion* Find(std::string_view conclusionType) const;
  // {"conclusions": [...]}.
  json::Value ToJson() const;
};

// Parses the catalog file; errors carry the decoder's text.
Result<ConclusionsCatalog> ParseConclusionsCatalog(std::string_view text);

}  // namespace vm::indices
