#pragma once
// The irrigation advisor: finds the irrigation cycles in the moisture history of one substrate
// sensor (a quick rise after a shot, its peak, the settled level some minutes later) and proposes
// how long a shot must run from a trigger moisture to a target, how long a cycle lasts, when the
// next shot is due and which trigger level the history suggests.
//
//   AdvisorService advisor({.db = &db});                  // archives under data/archives/sensors
//   auto result = advisor.RunIrrigationCalibration(request);
//
// Stateless: every call reads its data anew (the label's traces, or its archive file, opened
// read-only and never created) and writes nothing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/sensor_average.h"

namespace vm::db {
class Database;
struct Device;
}  // namespace vm::db

namespace vm::analytics {

inline constexpr const char* kIrrigationCalibrationTemplate = "irrigation_calibration";

// One moisture sample: its instant, the offset its stored text carried, and the value in percent.
struct tracePoint {
  Time at{};
  std::chrono::seconds offset{0};
  double value = 0;
};

struct SubstratePreset {
  std::string substrateType;
  std::string irrigationMethod;
  double settlingWindowMin = 0;
  double riseThresholdPctPerMin = 0;
  std::string description;

  json::Value ToJson() const;  // "description" left out when empty
};

struct AdvisorRunRequest {
  std::string templateId{};
  std::string analyticsLabel{};
  double triggerPct = 0;
  double targetPct = 0;
  std::string substrateType{};
  std::string irrigationMethod{};
  double manualSettlingWindowMin = 0;
  double manualRiseThresholdPctPerMin = 0;
  std::string dataSource{};  // "archive": the label's archive file; anything else: the traces

  // Members of the wrong kind fail with the decoder's text.
  static Result<AdvisorRunRequest> FromJson(const json::Value& body);
};

struct ResolvedParams {
  std::string source;  // "manual" or "preset"
  double settlingWindowMin = 0;
  double riseThresholdPctPerMin = 0;
};

struct detectedCycle {
  double BaselineBefore = 0;
  double Peak = 0;
  double Settled = 0;
  double RiseDuration = 0;  // minutes, at least 0.5
  double DrainDropPct = 0;
  double FillRate = 0;  // percent per minute
  Time StartTime{};
  Time PeakTime{};
  Time SettledTime{};
};

struct IrrigationCalibrationResult {
  std::string templateId;
  double fillRatePctPerMin = 0;
  double estimatedDurationMin = 0;
  double avgDrainDropPct = 0;
  int64_t cyclesTotal = 0;
  int64_t cyclesInRange = 0;
  std::string confidence = "NONE";
  std::string dataRangeStart;
  std::string dataRangeEnd;
  double baselineCurrent = 0;
  std::string baselineTrend;
  std::string rangeMatch = "none";
  std::optional<std::string> warning;
  double usedSettlingWindowMin = 0;
  double usedRiseThresholdPctPerMin = 0;
  std::string paramsSource;
  double drybackAvgMinPerPct = 0;
  double drybackFastestMinPerPct = 0;
  double drybackSlowestMinPerPct = 0;
  double estimatedCycleIntervalMin = 0;
  double estimatedNextShotMin = 0;
  double suggestedTriggerPct = 0;
  int64_t triggerCyclesCount = 0;

  json::Value ToJson() const;
};

struct SensorAdvisorProfile {
  std::string analyticsLabel;
  int64_t cyclesTotal = 0;
  double suggestedTriggerPct = 50;
  int64_t triggerCyclesCount = 0;
  double baselineCurrent = 0;
  std::string baselineTrend = "stable";

  json::Value ToJson() const;
};

struct SuggestedTrigger {
  double triggerPct = 50;
  int64_t count = 0;
};

class AdvisorService {
 public:
  struct Options {
    db::Database* db = nullptr;  // null: the process's shared handle
    std::filesystem::path archivesRoot = std::filesystem::path(db::kSensorArchivesRoot);
  };
  AdvisorService();
  explicit AdvisorService(Options options);

  static const std::vector<SubstratePreset>& GetSubstratePresets();
  static ResolvedParams ResolveParams(const AdvisorRunRequest& request);
  // The enabled sensors with a label and a moisture or humidity role, by name (the same for every
  // template).
  Result<std::vector<db::Device>> GetCompatibleSensors(const std::string& templateId) const;
  // Each device's JSON with "has_archive" and, when its archive holds readings, their count and
  // first and last time. A label that names no archive, or an archive that cannot be read, leaves
  // the device without archive information.
  std::vector<json::Value> EnrichSensorsWithArchiveInfo(const std::vector<db::Device>& devices) const;
  Result<SensorAdvisorProfile> GetSensorProfile(const std::string& analyticsLabel) const;
  Result<IrrigationCalibrationResult> RunIrrigationCalibration(const AdvisorRunRequest& request) const;

  // The archive's series, oldest first; rows whose time or value does not read are skipped.
  Result<std::vector<tracePoint>> fetchArchivePoints(const std::string& analyticsLabel) const;
  static std::vector<detectedCycle> detectIrrigationCycles(const std::vector<tracePoint>& series, double riseThreshold,
                                                           double settlingWindowMin);
  static std::string calculateBaselineTrend(const std::vector<tracePoint>& series);
  // The level most cycles started from: the lowest multiple of 0.5 whose ±5 points hold the most
  // baselines, answered as their mean rounded to 0.5. Sorted once, so the time follows the number
  // of cycles, not how widely their baselines spread.
  static SuggestedTrigger findSuggestedTrigger(const std::vector<detectedCycle>& cycles);

 private:
  db::Database& Db() const;
  Result<std::vector<tracePoint>> TraceSeries(const std::string& label) const;

  db::Database* db_;
  std::filesystem::path archivesRoot_;
};

}  // namespace vm::analytics
