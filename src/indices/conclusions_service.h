#pragma once
// The grower's configured conclusions: the built-in catalog, the records in
// "computed_conclusions" (create, read, list, update, delete), and the day analysis that rates one
// calendar day of the mapped sensor and index series against the type's rules.
//
//   auto service = InitConclusionsService({.db = db, .indices = *indices, .time = &time,
//                                          .files = &EmbeddedFS::Get()});
//   auto day = service->AnalyzeConclusion(id, "2026-05-10", "bg");   // a ConclusionAnalysisResult
//
// A conclusion type without inputs summarises the day of every other conclusion. The analysis
// reads the hot tier ("execution_traces") only: the day's BLOCK_END rows with a sensor value,
// whose stamps are compared as text with the day's bounds written in the time service's zone.
//
// One instance serves the process; any number of tasks may call it. The catalog is read and
// parsed on every call that needs it; rows are loaded on every operation.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/computed_conclusion_store.h"
#include "indices/conclusion_analysis.h"
#include "indices/conclusions_catalog.h"
#include "indices/trace_history.h"

namespace vm {
class FileTree;
}
namespace vm::db {
class Database;
}

namespace vm::indices {

class IndicesService;

inline constexpr const char* kConclusionsCatalogPath = "config/conclusions_catalog.json";
inline constexpr const char* kConclusionsCatalogFallback = "./config/conclusions_catalog.json";

class ConclusionsService {
 public:
  struct Options {
    db::Database& db;
    const IndicesService& indices;      // the configured indices an index input names
    const TimeService* time = nullptr;  // the zone and "today"; null: UTC and the system clock
    const FileTree* files = nullptr;    // the compiled-in catalog; null: only the fallback file
    NowFunction now = {};               // the system clock of record stamps
    std::filesystem::path fallbackCatalog = kConclusionsCatalogFallback;
  };
  explicit ConclusionsService(Options options);

  // The compiled-in file, else the fallback file, read now. Errors "conclusions_catalog.json not
  // found: %w" and "failed to parse conclusions_catalog.json: %w".
  Result<ConclusionsCatalog> GetCatalog() const;

  Result<std::vector<db::ComputedConclusion>> ListConclusions() const;
  // Error "record not found" for an unknown id.
  Result<db::ComputedConclusion> GetConclusion(const std::string& id) const;
  // Fills an empty id and zero times in, then inserts; neither the type nor the mappings are
  // checked. A taken id fails with the storage error.
  Status CreateConclusion(db::ComputedConclusion& c) const;
  // Applies a patch object as the configured indices do (indices/record_patch.h): "config" is
  // deep-merged, other keys name columns; the key "id" and values that do not fit their field are
  // refused before anything is written; one transaction. Answers the row as read afterwards.
  Result<db::ComputedConclusion> UpdateConclusion(const std::string& id, const json::Value& patch) const;
  // Removes the rows with this id in one statement; an unknown id is no error.
  Status DeleteConclusion(const std::string& id) const;

  // The day `date` ("YYYY-MM-DD"; empty: today in the time service's zone) of the conclusion, its
  // texts in Bulgarian when `lang` is exactly "bg". Errors "conclusion not found: %w", "cannot load
  // catalog: %w", "conclusion type '%s' not found in catalog". A date that is no calendar day is a
  // day without samples.
  Result<ConclusionAnalysisResult> AnalyzeConclusion(const std::string& id, const std::string& date,
                                                     const std::string& lang) const;

  // The bounds of a day, "<date> 00:00:00" and "<date> 23:59:59" in `zone`, in the stored form of
  // the traces; the zero time for both when `date` is no calendar day.
  static TimeRange DayBounds(const std::string& date, const TimeZone& zone);

  // The readings of a device (and of every device sharing its analytics label) in the range:
  // BLOCK_END rows with a sensor value, oldest first. Values that are not finite are left out.
  Result<ConclusionSeries> fetchSensorReadings(const std::string& deviceId, const TimeRange& range) const;
  // A configured index's series over the range, computed point by point from its sensors' paired
  // readings (within 120 s): "vpd" (unrounded, negative values kept) and "ltd" (air minus leaf).
  // Points without a finite value are left out. Other types fail.
  Result<ConclusionSeries> fetchIndexReadings(const std::string& indexId, const TimeRange& range) const;

 private:
  Result<ConclusionAnalysisResult> analyzeDerivedConclusion(const CatalogConclusion& entry,
                                                            const ConclusionsCatalog& catalog, const std::string& date,
                                                            const std::string& lang) const;
  TimeZone Zone() const;

  db::Database& db_;
  const IndicesService& indices_;
  const TimeService* time_;
  const FileTree* files_;
  NowFunction now_;
  std::filesystem::path fallbackCatalog_;
  TraceHistory history_;
};

// Makes the process's one service and the Bulgarian texts; start-up calls it once, right after
// the indices service is made.
std::unique_ptr<ConclusionsService> InitConclusionsService(ConclusionsService::Options options);

}  // namespace vm::indices
