#pragma once
// The grower's configured agronomic indices: the built-in catalog, the records in
// "computed_indices" (CRUD), the live or historical value of one index, and the check of one
// scheduler trigger condition against an index.
//
// Each index names a catalog type, maps the type's sensor roles to devices and carries settings.
// A computation gathers the last reading of each mapped device, decides whether any required one
// is too old (stale), and hands the readings, the effective settings and risk zones to the type's
// calculator from the registry.
//
//   auto service = InitIndicesService({.db = db, .devices = devices, .files = &EmbeddedFS::Get()});
//   auto v = service->ComputeIndexValue(id, "", json::Value());   // a CalculatedIndexValue
//   TriggerEvaluation t = service->EvaluateIndexTrigger(id, step, condition);
//
// One instance serves the process; any number of tasks may call it. The catalog file is read on
// every call that needs it (its parse is kept for as long as its text stays the same), rows and
// devices are loaded on every computation.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/computed_index_store.h"
#include "db/template_trigger.h"
#include "indices/calculator.h"
#include "indices/catalog.h"

namespace vm {
class FileTree;
}
namespace vm::db {
class Database;
}
namespace vm::inventory {
class DeviceService;
}

namespace vm::indices {

// Where the compiled-in catalog lives, and the file read when the compiled-in one is missing.
inline constexpr const char* kIndicesCatalogPath = "config/indices_catalog.json";
inline constexpr const char* kIndicesCatalogFallback = "./config/indices_catalog.json";

// The result of one computation.
struct CalculatedIndexValue {
  std::optional<double> Value;  // null when not computed
  std::string Unit;             // the calculator's unit when it gave one, else the catalog's
  bool IsStale = false;         // a required reading is older than the stale limit (live only)
  std::map<std::string, double> Readings;
  std::string Status;
  std::string StatusMsg;
  std::map<std::string, std::string> Timestamps;  // RFC 3339, whole seconds

  // "value", "unit", "isStale", "readings", "status", "statusMsg", "timestamps".
  json::Value ToJson() const;
};

class IndicesService {
 public:
  struct Options {
    db::Database& db;
    const inventory::DeviceService& devices;  // the mapped devices and their last readings
    const FileTree* files = nullptr;          // the compiled-in catalog; null: only the fallback file
    const Registry* registry = nullptr;       // null: GetRegistry()
    NowFunction now = {};                     // the system clock of staleness and record stamps
    std::filesystem::path fallbackCatalog = kIndicesCatalogFallback;
  };
  explicit IndicesService(Options options);

  // The compiled-in file, else the fallback file, read now. Errors "indices_catalog.json not
  // found: %w" and "failed to parse indices_catalog.json: %w".
  Result<IndicesCatalog> GetCatalog() const;

  Result<std::vector<db::ComputedIndex>> ListIndices() const;
  // Error "record not found" for an unknown id.
  Result<db::ComputedIndex> GetIndex(const std::string& id) const;
  // The catalog unit of the index's type; empty when the index, the catalog or the entry is missing.
  std::string GetIndexUnit(const std::string& id) const;
  // Fills an empty id and zero times in, then inserts; type and mappings are not checked.
  Status CreateIndex(db::ComputedIndex& idx) const;
  // Applies a patch object: "config" is deep-merged into the stored configuration (the device
  // inventory's DeepMergeRawJSON: null deletes, objects merge at any depth, lists and scalars
  // replace; a "config" that is no object changes nothing), every other key
  // names a column (by JSON key, column or field name) and is written to it. The key "id", a key
  // naming no column, and a value that does not fit its field (a time for "createdAt" and
  // "updatedAt", text for "name" and "indexType", a configuration that does not decode) are refused
  // before anything is written; the configuration and the columns are written in one transaction.
  // Answers the row as read afterwards ("record not found" for an unknown id).
  Result<db::ComputedIndex> UpdateIndex(const std::string& id, const json::Value& patch) const;
  // Removes the row; an unknown id is no error.
  Status DeleteIndex(const std::string& id) const;

  // The index's value now (`date` empty) or for a past day ("YYYY-MM-DD", passed to the calculator
  // unchecked). `overrides` (an object, or null) goes over the stored settings, one level deep.
  Result<CalculatedIndexValue> ComputeIndexValue(const std::string& id, const std::string& date,
                                                 const json::Value& overrides) const;

  // Computes the index now and, when it has a value and is not stale, lets its calculator judge the
  // condition. Errors "index not found: %s", "failed to compute index %s: %w", "calculator not found
  // for index type: %s", "index %s is unavailable or stale (status: %s)"; with any error the
  // condition does not fire and the value is 0.
  TriggerEvaluation EvaluateIndexTrigger(const std::string& id, int64_t step,
                                         const db::TriggerCondition& condition) const;

 private:
  db::Database& db_;
  const inventory::DeviceService& devices_;
  const FileTree* files_;
  const Registry& registry_;
  NowFunction now_;
  std::filesystem::path fallbackCatalog_;
  CatalogParser catalogParser_;  // the file is read on every call, parsed when its text changed
};

// Makes the process's one service; start-up calls it once, after the calculators registered.
std::unique_ptr<IndicesService> InitIndicesService(IndicesService::Options options);

}  // namespace vm::indices
