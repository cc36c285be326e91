#pragma once
// The records the resource analytics answers: usage totals and daily series of a set of analytics
// labels, the single events of the detail table, the stock of a store, and the resource dashboard
// and profile detail built from them (analytics/resource_usage.h computes them all).
//
// Amounts that combine dosed and captured volume are millilitres: ml + 1000 x litres. Lists that
// were never filled are written as JSON null, as the resource pages expect.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analytics/actuator_runtime.h"
#include "core/json.h"

namespace vm::analytics {

struct UsageTotals {
  double ML = 0;    // millilitres dosed
  double Sec = 0;   // seconds of running
  double Flow = 0;  // litres of captured flow

  // Dosed and captured volume together, in millilitres.
  double Volume() const { return ML + 1000 * Flow; }
};

// The volume of the labels in `usage`, once per listing (a label listed twice counts twice);
// labels without usage add nothing.
double LabelsVolume(const std::map<std::string, UsageTotals>& usage, const std::vector<std::string>& labels);

struct DailyStat {
  std::string date;  // year-month-day of the grower's day
  double amount = 0;

  json::Value ToJson() const;
};

// One event of the detail table.
struct ResourceDetail {
  std::string date;  // the event's wall time, year-month-day hours:minutes:seconds
  std::string window_name;
  std::string device_name;
  double amount = 0;
  double duration = 0;  // seconds

  json::Value ToJson() const;
};

// One row of a daily statement: its label (batch statements), date, millilitres and litres.
struct UsageDayRow {
  std::string label;
  std::string date;
  double ml = 0;
  double flowL = 0;

  double Amount() const { return ml + 1000 * flowL; }
};

// What one store holds at the end of a period, and what its refills cost per currency.
struct StockInfo {
  std::string baseUnit = "ml";
  double totalRefilled = 0;
  double totalConsumed = 0;
  double remaining = 0;
  double daysLeft = 0;  // one decimal; negative once the use went beyond the stock
  std::map<std::string, double> totalCost;
  std::map<std::string, double> consumedCost;

  json::Value ToJson() const;
};

// A value in the unit it is shown in.
struct DisplayAmount {
  std::string unit;
  double value = 0;
};

struct SparklinePoint {
  double Val = 0;
  std::string Time;  // year-month-day

  json::Value ToJson() const;
};

// One resource profile's card on the dashboard.
struct ProfileCard {
  std::string profileId;
  std::string name;
  std::string icon;
  std::string unit;  // the display unit
  double totalValue = 0;
  double avgPerDay = 0;
  double trendPercent = 0;  // two decimals, against the previous period of equal length
  std::vector<SparklinePoint> sparkline;
  std::optional<std::string> stockSourceId;  // left out of the JSON while absent

  // "stock" is always null: the stock figures travel in the dashboard's "stockInfos".
  json::Value ToJson() const;
};

struct DashboardResponse {
  std::vector<ProfileCard> profiles;            // in the profiles' sort order
  std::map<std::string, StockInfo> stockInfos;  // by stock profile id
  RuntimeSummary runtime;

  json::Value ToJson() const;
};

struct ProfileDetailSummary {
  double total = 0;
  double avgPerDay = 0;
  std::string peakDay;  // empty when no day had an amount above 0
  double peakValue = 0;
  std::optional<StockInfo> stock;
};

struct ProfileDetailResponse {
  std::string unit;  // the display unit
  ProfileDetailSummary summary;
  std::vector<DailyStat> chartData;
  std::vector<ResourceDetail> breakdown;  // stays empty (null) when the table failed

  json::Value ToJson() const;
};

}  // namespace vm::analytics
