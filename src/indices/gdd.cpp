#include "indices/gdd.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "db/database.h"
#include "db/device_group.h"
#include "db/device_store.h"
#include "indices/index_rules.h"

namespace vm::indices {
namespace {

using std::chrono::days;

constexpr double kDefaultBase = 10;
constexpr double kLowestBase = -20;
constexpr double kDefaultCutoff = 30;
constexpr double kDefaultTarget = 500;
// Below this many degree days a day on average, no completion date is worth estimating.
constexpr double kLeastDailyRate = 0.05;
constexpr std::string_view kSteadyLabel = "Steady Growth Rate";

struct dailyMinMax {
  double min = 0;
  double max = 0;
};

// One grouped row of the compact tier.
struct compactDayStat {
  std::string Day;
  double MinVal = 0;
  double MaxVal = 0;
};

// The days met so far, each with its extremes, in the order they were first met.
class DayExtremes {
 public:
  // The day's entry widened by `v`, or a new entry {v, v} appended.
  void Widen(const std::string& day, double v) { Widen(day, v, v); }
  void Widen(const std::string& day, double min, double max) {
    auto [it, added] = byDay_.try_emplace(day, dailyMinMax{min, max});
    if (added) {
      order_.push_back(day);
      return;
    }
    it->second.min = std::min(it->second.min, min);
    it->second.max = std::max(it->second.max, max);
  }
  const std::vector<std::string>& Order() const { return order_; }
  const dailyMinMax& At(const std::string& day) const { return byDay_.at(day); }

 private:
  std::map<std::string, dailyMinMax, std::less<>> byDay_;
  std::vector<std::string> order_;
};

// A setting that is a JSON number above `lowest`; a number written as text does not count.
std::optional<double> NumberAbove(const json::Value& settings, std::string_view key, double lowest) {
  const json::Value* v = json::NumberMember(settings, key);
  if (v == nullptr) return std::nullopt;
  const double d = v->get<double>();
  return d > lowest ? std::optional<double>(d) : std::nullopt;
}

struct HeatSettings {
  double base = kDefaultBase;
  double cutoff = kDefaultCutoff;
};

HeatSettings HeatSettingsOf(const json::Value& settings) {
  return HeatSettings{NumberAbove(settings, "baseTemp", kLowestBase).value_or(kDefaultBase),
                      NumberAbove(settings, "upperCutoff", 0).value_or(kDefaultCutoff)};
}

std::string MappedAirTemp(const db::ComputedIndex& idx) {
  auto it = idx.Config.SensorMappings.find("air_temp");
  return it != idx.Config.SensorMappings.end() ? it->second : std::string();
}

// The compact tier's days within the range: a bucket counts for the date its start is written with
// (the first ten characters), which is the day in the zone of the traces it was folded from. Taking
// DATE() of it instead would move the first hours of each day in a zone ahead of UTC to the day
// before. None when the read fails: the raw rows still answer.
std::vector<compactDayStat> ReadCompactDays(db::Database& db, const db::DeviceGroup& group, const TimeRange& range) {
  auto rows = db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT SUBSTR(bucket_start, 1, 10) AS day, MIN(sensor_min) AS min_val, MAX(sensor_max) AS "
                        "max_val FROM sensor_readings_compact WHERE bucket_start >= ? AND bucket_start <= ? AND "
                        "sensor_min IS NOT NULL AND sensor_max IS NOT NULL AND " +
                            group.sql + " GROUP BY SUBSTR(bucket_start, 1, 10) ORDER BY day ASC");
    q.bind(1, range.From);
    q.bind(2, range.To);
    group.Bind(q, 3);
    std::vector<compactDayStat> out;
    while (q.executeStep()) {
      const SQLite::Column day = q.getColumn(0);
      if (day.isNull()) continue;
      out.push_back(compactDayStat{day.getString(), q.getColumn(1).getDouble(), q.getColumn(2).getDouble()});
    }
    return out;
  });
  return rows ? std::move(*rows) : std::vector<compactDayStat>{};
}

// Reads the day of each instant in `zone`, remembering the bounds of the last day found: the rows
// come in time order, so most fall into the day of the row before.
class DayOf {
 public:
  explicit DayOf(TimeZone zone) : zone_(zone) {}
  const std::string& operator()(Time t) {
    if (!(from_ <= t && t < to_)) {
      const ZonedTime at{t, zone_};
      const std::chrono::year_month_day date = at.Date();
      day_ = TraceHistory::DateText(date);
      from_ = at.StartOfDay();
      to_ = zone_.StartOfDay(LocalTime(std::chrono::local_days(date) + days(1)));
    }
    return day_;
  }

 private:
  TimeZone zone_;
  Time from_ = Time::max();
  Time to_ = Time::min();
  std::string day_;
};

// "dd.mm.yyyy" of a civil date.
std::string DottedDate(const std::chrono::year_month_day& d) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04d", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                static_cast<int>(d.year()));
  return buf;
}

// The estimated completion: the days still needed at the average daily rate so far, and the date
// that many days after now. The count is cut where the date would leave what a time point holds
// (a target far beyond the heat gathered), before it becomes an integer.
std::string CompletionText(double total, double target, size_t dayCount, const ZonedTime& now) {
  if (target <= total) return "Target Reached";
  const double rate = total / static_cast<double>(dayCount);
  if (!(rate > kLeastDailyRate)) return "Insufficient Heat Accumulation";
  // Two days short of the end, so that reading the date in any zone stays inside it too; counted
  // from the epoch at the earliest, so that a clock set before it cannot overflow the difference.
  const Time from = std::max(now.instant, Time{});
  const int64_t room = std::max<int64_t>(0, std::chrono::floor<days>(Time::max() - from).count() - 2);
  const double needed = std::ceil((target - total) / rate);
  const int64_t k = needed < static_cast<double>(room) ? static_cast<int64_t>(needed) : room;
  const ZonedTime done{now.instant + days(k), now.zone};
  return "Est. Completion: ~" + DottedDate(done.Date()) + " (" + std::to_string(k) + " days)";
}

}  // namespace

double ComputeDailyGDD(double max, double min, double base, double cutoff) {
  if (cutoff > 0 && max > cutoff) max = cutoff;
  const double gdd = (std::max(max, base) + std::max(min, base)) / 2 - base;
  return RoundHalfAway(std::max(0.0, gdd), 2);
}

Result<ComputeResult> GDDCalculator::Compute(const ComputeContext& ctx) const {
  if (ctx.IndexItem == nullptr) return ComputeResult{std::nullopt, "", "unknown", "Missing index configuration"};
  const std::string device = MappedAirTemp(*ctx.IndexItem);
  if (device.empty()) return ComputeResult{std::nullopt, "", "unknown", "Missing sensor mapping for role 'air_temp'"};

  const HeatSettings heat = HeatSettingsOf(ctx.ConfigSettings);
  const double target = NumberAbove(ctx.ConfigSettings, "targetGDD", 0).value_or(kDefaultTarget);
  const ZonedTime now = history_->ServiceNow();
  const std::string today = TraceHistory::DateText(now.Date());
  const std::string* startSetting = json::StringMember(ctx.ConfigSettings, "startDate");
  const std::string start = startSetting != nullptr && !startSetting->empty() ? *startSetting : today;

  db::Database* db = history_->Db();
  auto loaded = db != nullptr ? db::FindDevice(*db, device) : Result<db::Device>(Error("database not initialized"));
  if (!loaded) return ComputeResult{std::nullopt, "", "error", "Mapped device '" + device + "' not found"};
  const std::string& group = loaded->AnalyticsLabel;

  const TimeRange range{start + " 00:00:00", (ctx.DateStr.empty() ? today : ctx.DateStr) + " 23:59:59"};
  const std::vector<compactDayStat> compact = ReadCompactDays(*db, db::DeviceOrLabelCondition(device, group), range);
  auto rows = history_->ReadRows({.deviceId = device, .label = group, .range = range});
  if (!rows) {
    return ComputeResult{std::nullopt, "", "error", "Failed to query historical traces: " + rows.error().Message()};
  }

  DayExtremes seen;
  for (const compactDayStat& d : compact)
    if (!d.Day.empty()) seen.Widen(d.Day, d.MinVal, d.MaxVal);
  DayOf dayOf(now.zone);
  for (const SensorRow& r : *rows) seen.Widen(dayOf(r.At), r.Value);
  if (auto live = ctx.Readings.find("air_temp"); live != ctx.Readings.end()) seen.Widen(today, live->second);
  if (seen.Order().empty()) {
    return ComputeResult{std::nullopt, "", "unknown", "No temperature data recorded since " + start};
  }

  double sum = 0;
  double todayPart = 0;
  for (const std::string& day : seen.Order()) {
    const dailyMinMax& m = seen.At(day);
    const double g = ComputeDailyGDD(m.max, m.min, heat.base, heat.cutoff);
    sum += g;
    if (day == today) todayPart = g;
  }
  const double total = RoundHalfAway(sum, 2);
  todayPart = RoundHalfAway(todayPart, 2);
  if (!std::isfinite(total) || !std::isfinite(todayPart)) return NotFiniteResult();
  const size_t n = seen.Order().size();
  const double progress = std::min(100.0, RoundHalfAway(total / target * 100, 1));

  std::string label(kSteadyLabel);
  std::string status = "success";
  if (ctx.CatalogInfo != nullptr) {
    if (const CatalogRiskZone* zone = FindRiskZone(ctx.CatalogInfo->RiskZones, todayPart)) {
      label = zone->Label;
      status = zone->Status;
    }
  }
  const std::string* strategy = json::StringMember(ctx.ConfigSettings, "strategy");
  if (strategy != nullptr && *strategy == kDailyProgress) {
    return ComputeResult{todayPart, "GDD", status,
                         "Today: +" + FixedText(todayPart, 2) + " GDD (Total: " + FixedText(total, 2) + " GDD)"};
  }
  return ComputeResult{total, "GDD", status,
                       label + " (Today: +" + FixedText(todayPart, 2) + " GDD, First Data: " + seen.Order().front() +
                           ", Day " + std::to_string(n) + ", " + FixedText(progress, 1) + "% of " +
                           FixedText(target, 0) + " GDD, " + CompletionText(total, target, n, now) + ")"};
}

TriggerEvaluation GDDCalculator::EvaluateTrigger(db::TriggerCondition condition, double value, int64_t) const {
  const std::string_view strategy = EffectiveStrategy(condition, kAbsoluteValue);
  if (strategy == kAbsoluteValue) return Judged(CompareIndexCondition(value, condition), value);
  if (strategy == kDailyProgress) {
    auto today = calculateTodayGDD(condition.SensorID);
    const double r = today && std::isfinite(*today) ? *today : value;
    return Judged(CompareIndexCondition(r, condition), r);
  }
  TriggerEvaluation out;
  out.Value = std::isfinite(value) ? value : 0;
  out.Err = Error("unsupported GDD trigger strategy: " + std::string(strategy));
  return out;
}

Result<double> GDDCalculator::calculateTodayGDD(std::string_view indexId) const {
  auto idx = history_->LoadIndex(indexId);
  if (!idx) return idx.error();
  const std::string device = MappedAirTemp(*idx);
  if (device.empty()) return Error("missing air_temp mapping");
  const HeatSettings heat = HeatSettingsOf(idx->Config.Settings);
  const std::string today = TraceHistory::DateText(history_->ServiceNow().Date());
  auto rows = history_->ReadRows({.deviceId = device, .range = TraceHistory::Day(today)});
  if (!rows || rows->empty()) return 0.0;
  auto [low, high] = std::minmax_element(rows->begin(), rows->end(),
                                         [](const SensorRow& a, const SensorRow& b) { return a.Value < b.Value; });
  return ComputeDailyGDD(high->Value, low->Value, heat.base, heat.cutoff);
}

}  // namespace vm::indices
