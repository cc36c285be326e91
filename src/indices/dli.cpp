/*
 * Integrates stored light readings into daily sums and judges them as index values or triggers.
 * ReadLightRows fetches the rows, computeDliFromTraces adds them up, and the running and per-day
 * functions differ in the range they read and in how they split it. Compute picks between those
 * two by whether a date was given and takes nothing from the live readings. The sums rely on rows
 * arriving in time order.
 */
#include "indices/dli.h"

#include <algorithm>
#include <chrono>

#include "db/device_store.h"
#include "indices/index_rules.h"

namespace vm::indices {
namespace {

// The device's rows (its label group's, when it has a label) with a sensor value between the two
// bound texts, block ends only, oldest first.
Result<std::vector<SensorRow>> ReadLightRows(const TraceHistory& history, const std::string& deviceId,
                                             TimeRange range) {
  // Checked before the pointer is dereferenced for the device lookup, which supplies the label
  // that widens the read to the whole group.
  if (history.Db() == nullptr) return Error("database not initialized");
  auto device = db::FindDevice(*history.Db(), deviceId);
  if (!device) return device.error();
  return history.ReadRows({.deviceId = deviceId, .label = device->AnalyticsLabel, .range = std::move(range)});
}

}  // namespace

double computeDliFromTraces(const std::vector<SensorRow>& rows) {
  if (rows.size() < 2) return 0;
  double sum = 0;
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    // Readings of 500 and 700 taken 600 s apart add 360,000 µmol, which is 0.36 mol. Rows with
    // equal or backward stamps add nothing.
    const double dt = std::chrono::duration<double>(rows[i + 1].At - rows[i].At).count();
    // A longer silence is a gap in the record, not light that was measured.
    if (dt > 0 && dt <= std::chrono::duration<double>(kLongestSpan).count()) {
      sum += TrapezoidStep(rows[i].Value, rows[i + 1].Value, dt);
    }
  }
  // Rounding waits until the end, since a single step of 4,000 µmol would otherwise round to 0.
  return RoundHalfAway(sum / 1'000'000, 2);
}

Result<RunningDLI> CalculateRunningTodayDLI(const TraceHistory& history, const std::string& deviceId) {
  auto rows = ReadLightRows(history, deviceId, history.Today());
  if (!rows) return rows.error();
  // The count covers the rows read, including those whose neighbouring spans were too long to be
  // added.
  return RunningDLI{computeDliFromTraces(*rows), static_cast<int64_t>(rows->size())};
}

Result<std::map<std::string, double>> calculateDailyDLIRange(const TraceHistory& history, const std::string& deviceId,
                                                             const std::string& start, const std::string& end) {
  auto rows = ReadLightRows(history, deviceId, TimeRange{start, end});
  if (!rows) return rows.error();
  std::map<std::string, double> out;
  if (rows->size() <= 1) return out;
  const TimeZone zone = history.Now().zone;
  std::vector<SensorRow> group;
  std::string groupDay;
  for (const SensorRow& r : *rows) {
    std::string day = TraceHistory::DateText(ZonedTime{r.At, zone}.Date());
    // A change of day closes the group, so the span across midnight counts for neither day: with
    // rows at 23:50 and 00:10, those 20 minutes are left out. Out of order rows could reopen a day
    // and overwrite its sum.
    if (!group.empty() && day != groupDay) {
      out[groupDay] = computeDliFromTraces(group);
      group.clear();
    }
    groupDay = std::move(day);
    group.push_back(r);
  }
  // The last day may still be running: one row of it is no integral yet.
  if (group.size() >= 2) out[groupDay] = computeDliFromTraces(group);
  return out;
}

Result<ComputeResult> DLICalculator::Compute(const ComputeContext& ctx) const {
  if (ctx.IndexItem == nullptr) return ComputeResult{std::nullopt, "", "unknown", "Missing index configuration"};
  const auto& mappings = ctx.IndexItem->Config.SensorMappings;
  auto par = mappings.find("par");
  if (par == mappings.end() || par->second.empty()) {
    return ComputeResult{std::nullopt, "", "unknown", "Missing sensor mapping for role 'par'"};
  }
  if (!ctx.DateStr.empty()) {
    const TimeRange day = TraceHistory::Day(ctx.DateStr);
    auto byDay = calculateDailyDLIRange(*history_, par->second, day.From, day.To);
    if (!byDay) {
      return ComputeResult{std::nullopt, "", "error", "Failed to calculate daily DLI: " + byDay.error().Message()};
    }
    // The map's keys are day texts, so the date must be spelled exactly as DateText writes it. A
    // day with a single row is absent and ends as "unknown", whereas today's branch below reports
    // 0 in that case.
    if (auto it = byDay->find(ctx.DateStr); it != byDay->end()) {
      return ComputeResult{it->second, "", "success", "Daily Light Integral for " + ctx.DateStr};
    }
    return ComputeResult{std::nullopt, "", "unknown", "No DLI data available for " + ctx.DateStr};
  }
  // The qualifier is needed: the member function of the same name would otherwise hide the one in
  // the namespace.
  auto today = indices::CalculateRunningTodayDLI(*history_, par->second);
  if (!today) return ComputeResult{std::nullopt, "", "error", "Failed to calculate DLI: " + today.error().Message()};
  return ComputeResult{today->Integral, "", "success", "Daily Light Integral (Today)"};
}

TriggerEvaluation DLICalculator::EvaluateTrigger(db::TriggerCondition condition, double value, int64_t step) const {
  const std::string_view strategy = EffectiveStrategy(condition, kStepAccumulator);
  // A step size of 0 or less cannot divide the light into steps, so such a condition compares the
  // whole integral.
  if (strategy == kStepAccumulator && condition.Value > 0) {
    // The light gathered since the last firing: with ">=" every further Value fires once more.
    const double rest = RoundHalfAway(std::max(0.0, value - static_cast<double>(step) * condition.Value), 2);
    return Judged(CompareIndexCondition(rest, condition), rest);
  }
  return Judged(CompareIndexCondition(value, condition), value);
}

}  // namespace vm::indices
