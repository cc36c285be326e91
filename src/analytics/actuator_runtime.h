#pragma once
// The records of the actuator runtime: how long every labelled actuator ran in a period, its share
// and daily average, and a series per label whose step follows the period's length. Computed by
// AnalyticsResourceService (analytics/resource_usage.h, actuator_runtime.cpp).
#include <string>
#include <vector>

#include "core/json.h"

namespace vm::analytics {

struct RuntimeDevice {
  std::string deviceName;
  std::string analyticsLabel;
  double totalSeconds = 0;
  double avgPerDay = 0;
  double percent = 0;  // of every label's seconds, one decimal
};

struct RuntimeSummary {
  double totalSeconds = 0;
  std::vector<RuntimeDevice> devices;  // most seconds first
};

// One point of a label's series; `date` is a date, an hour ("2025-03-01 14:00:00") or a minute.
struct RuntimeDailyChart {
  std::string date;
  std::string analyticsLabel;
  std::string deviceName;
  double totalSeconds = 0;
};

struct RuntimeDetailResponse {
  RuntimeSummary summary;
  std::vector<RuntimeDailyChart> chartData;  // by date, then most seconds first
};

// Seconds of one label as a tier answers them.
struct RuntimeLabelSeconds {
  std::string deviceName;
  std::string analyticsLabel;
  double seconds = 0;
};

json::Value RuntimeSummaryJson(const RuntimeSummary& s);
json::Value RuntimeDetailJson(const RuntimeDetailResponse& r);

}  // namespace vm::analytics
