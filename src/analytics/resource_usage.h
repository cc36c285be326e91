#pragma once
// What actuators consumed and how long they ran, over both tiers of the history: millilitres
// dosed, litres of flow captured by witness sensors and seconds of running, for a set of analytics
// labels and a time range, as totals, per-label totals, daily series and a per-event table; and
// the runtime of every labelled actuator (actuator_runtime.cpp); the stock of a store
// (resource_stock.cpp) and the resource dashboard and profile detail (resource_dashboard.cpp).
//
//   AnalyticsResourceService usage(db, time, units);  // the process: system clock, its local zone
//   UsageTotals t = usage.CalculateTotalUsageByLabels({"pump-a"}, start, end);
//   Result<DashboardResponse> d = usage.GetDashboardData("30d");
//
// Each operation splits its range at the hot cutoff and asks each tier with at most one
// statement, whatever the number of labels (bound as one JSON list); an event's successor comes
// from LEAD over its device's events. Bound times are written in the configured zone, like the
// stored ones, and days, hours and minutes are read from the stored wall time, so one grower's day
// carries one date in both tiers. Amounts that combine both units are millilitres: ml + 1000 x
// litres. A block end whose witness is still preliminary counts nowhere. Failing statements
// contribute nothing, except in the detail table, which answers its error.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/actuator_runtime.h"
#include "analytics/resource_records.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/time_text.h"
#include "history/tiers.h"

namespace vm::db {
class Database;
}
namespace vm::hardware {
class Service;
}

namespace vm::analytics {

// The labels as one bound parameter, a JSON list that the statements read through json_each.
std::string LabelListParam(const std::vector<std::string>& labels);

// The usage a dashboard has already read, which the stock reuses; null or empty: the stock reads
// what it needs.
struct StockUsage {
  const std::map<std::string, UsageTotals>* allTime = nullptr;  // from the beginning to the end
  const std::map<std::string, UsageTotals>* period = nullptr;   // from the start to the end
  const std::map<std::string, Time>* firstActive = nullptr;
};

class AnalyticsResourceService {
 public:
  // `units` is the process-wide unit conversion service; `osClock` and `osZone` are the operating
  // system's clock and zone, which place the hot cutoff and date the period's end. All must outlive
  // the service.
  AnalyticsResourceService(db::Database& db, const TimeService& time, const hardware::Service& units,
                           const Clock& osClock = SystemClock(), TimeZone osZone = TimeZone::Local());

  // The resource dashboard of a period text ("30d" when the caller has none): one card per active
  // resource profile, the stock of every active stock profile and the actuator runtime. Fails only
  // when the active resource profiles cannot be read.
  Result<DashboardResponse> GetDashboardData(std::string_view period) const;
  // One resource profile, active or not, in depth; an unknown id fails with "record not found".
  Result<ProfileDetailResponse> GetProfileDetail(const std::string& profileId, std::string_view period) const;

  // The stock of one store at `end`; never fails (a missing store counts in "ml").
  StockInfo CalculateStockInfo(const std::string& stockProfileId, Time start, Time end,
                               const StockUsage& known = {}) const;
  // Per label, the earliest activity of either tier; labels never active are absent.
  std::map<std::string, Time> BatchGetFirstActiveTimes(const std::vector<std::string>& labels) const;
  // The earliest activity of the whole set; nullopt when none of them was ever active.
  std::optional<Time> GetFirstActiveTime(const std::vector<std::string>& labels) const;
  // An amount in its category's base unit shown in the measurement standard's display unit;
  // unchanged under `unit` when the unit or its standard is unknown or the conversion fails.
  DisplayAmount GetDisplayUnitAndValue(const std::string& unit, double amount) const;

  UsageTotals CalculateTotalUsageByLabels(const std::vector<std::string>& labels, Time start, Time end) const;
  // Labels without any usage are absent.
  std::map<std::string, UsageTotals> CalculateBatchUsageByLabels(const std::vector<std::string>& labels, Time start,
                                                                 Time end) const;
  // All labels together, by date ascending, one entry per date.
  std::vector<DailyStat> GetDailyBreakdownByLabels(const std::vector<std::string>& labels, Time start, Time end) const;
  // Per label: the compact tier's dates, then the hot tier's; equal dates are not merged.
  std::map<std::string, std::vector<DailyStat>> GetDailyBatchBreakdownByLabels(const std::vector<std::string>& labels,
                                                                               Time start, Time end) const;
  // Hot tier only, over the whole range; newest first.
  Result<std::vector<ResourceDetail>> GetDetailTableByLabels(const std::vector<std::string>& labels, Time start,
                                                             Time end) const;

  // The hot halves; unset times leave their bound out.
  Result<UsageTotals> CalculateTotalUsageByLabelsFromHot(const std::vector<std::string>& labels, Time hotStart,
                                                         Time hotEnd) const;
  Result<std::map<std::string, UsageTotals>> CalculateBatchUsageByLabelsFromHot(const std::vector<std::string>& labels,
                                                                                Time hotStart, Time hotEnd) const;
  Result<std::vector<UsageDayRow>> GetDailyBreakdownByLabelsFromHot(const std::vector<std::string>& labels,
                                                                    Time hotStart, Time hotEnd) const;

  // The runtime of every labelled actuator; failing statements contribute nothing, so the result
  // is never an error.
  Result<RuntimeSummary> GetRuntimeSummary(Time start, Time end) const;
  Result<RuntimeDetailResponse> GetRuntimeDetail(std::string_view period) const;
  Result<std::vector<RuntimeLabelSeconds>> GetRuntimeSummaryFromHot(Time hotStart, Time hotEnd) const;
  // Rows of step date, device name, label and seconds.
  Result<std::vector<RuntimeDailyChart>> GetRuntimeDetailFromHot(Time hotStart, Time hotEnd) const;

  const history::HistoryTiers& Tiers() const { return tiers_; }

 private:
  // A bound time: the stored text form in the configured zone's offset at that instant.
  std::string Bound(Time t) const;
  // The end an open "ON" counts to: the earlier of the range's end (when set) and now.
  std::string OpenRunEnd(Time rangeEnd) const;

  db::Database& db_;
  const TimeService& time_;
  const hardware::Service& units_;
  TimeZone osZone_;
  history::HistoryTiers tiers_;
};

}  // namespace vm::analytics
