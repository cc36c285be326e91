#pragma once
// What actuators consumed and how long they ran, over both tiers of the history: millilitres
// dosed, litres of flow captured by witness sensors and seconds of running, for a set of analytics
// labels and a time range, as totals, per-label totals, daily series and a per-event table; and
// the runtime of every labelled actuator (actuator_runtime.cpp).
//
//   AnalyticsResourceService usage(db, time);     // the process: system clock, its local zone
//   UsageTotals t = usage.CalculateTotalUsageByLabels({"pump-a"}, start, end);
//
// Each operation splits its range at the hot cutoff and asks each tier with at most one
// statement, whatever the number of labels (bound as one JSON list); an event's successor comes
// from LEAD over its device's events. Bound times are written in the configured zone, like the
// stored ones, and days, hours and minutes are read from the stored wall time, so one grower's day
// carries one date in both tiers. Amounts that combine both units are millilitres: ml + 1000 x
// litres. A block end whose witness is still preliminary counts nowhere. Failing statements
// contribute nothing, except in the detail table, which answers its error.
#include <map>
#include <string>
#include <vector>

#include "analytics/actuator_runtime.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/time_text.h"
#include "history/tiers.h"

namespace vm::db {
class Database;
}

namespace vm::analytics {

struct UsageTotals {
  double ML = 0;    // millilitres dosed
  double Sec = 0;   // seconds of running
  double Flow = 0;  // litres of captured flow
};

struct DailyStat {
  std::string date;  // year-month-day of the grower's day
  double amount = 0;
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

class AnalyticsResourceService {
 public:
  // `osClock` and `osZone` are the operating system's clock and zone, which place the hot cutoff;
  // all must outlive the service.
  AnalyticsResourceService(db::Database& db, const TimeService& time, const Clock& osClock = SystemClock(),
                           TimeZone osZone = TimeZone::Local());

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
  TimeZone osZone_;
  history::HistoryTiers tiers_;
};

}  // namespace vm::analytics
