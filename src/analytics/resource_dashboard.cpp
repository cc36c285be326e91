// The resource dashboard (one card per active resource profile, the stock of every store and the
// actuator runtime) and the detail of one profile, with the JSON the resource pages read.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <utility>

#include "analytics/analysis_period.h"
#include "analytics/resource_display.h"
#include "analytics/resource_usage.h"
#include "db/database.h"
#include "db/resource_profile_store.h"
#include "hardware/units.h"

namespace vm::analytics {
namespace {

// Halves go away from zero, as std::round does: 33.3333 becomes 3333.33, then 3333, then 33.33.
// Only the trend percentage passes through here; amounts and averages leave unrounded.
double RoundHundredths(double v) { return std::round(v * 100) / 100; }

// A list that was never filled is null.
template <class T>
json::Value ListOrNull(const std::vector<T>& rows) {
  // A reader of these answers must accept null in place of an empty array for each list built
  // here.
  if (rows.empty()) return nullptr;
  json::Value list = json::Value::array();
  for (const auto& r : rows) list.push_back(r.ToJson());
  return list;
}

// Costs stay apart by currency, since sums across currencies would mean nothing. With no costs the
// result is an empty object, not null as for the lists.
json::Value CostJson(const std::map<std::string, double>& costs) {
  json::Value v = json::Value::object();
  for (const auto& [currency, total] : costs) v[currency] = total;
  return v;
}

// The change against the previous period in percent: from nothing, any use is 100.
double TrendPercent(double current, double previous) {
  // The guard also keeps the division away from zero. From 40 to 50 gives 25, from 50 to 40 gives
  // -20, and 0 against 0 gives 0.
  if (previous > 0) return (current - previous) / previous * 100;
  return current > 0 ? 100 : 0;
}

}  // namespace

// The result is the key for the standard's lookup, so its spelling matters. An underscore does not
// start a new word: "flow rate" becomes "Flow Rate", but "flow_rate" becomes "Flow_rate".
std::string StandardCategoryName(std::string_view category) {
  std::string name(category);
  bool wordStart = true;
  for (char& c : name) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes outside ASCII.
    const auto u = static_cast<unsigned char>(c);
    if (wordStart && std::islower(u) != 0) c = static_cast<char>(std::toupper(u));
    wordStart = std::isalnum(u) == 0 && c != '_';
  }
  return name;
}

// The unit only selects the category; the conversion itself starts from the standard's base unit.
// An amount that is not yet in that base unit would therefore come out wrong.
DisplayAmount DisplayUnits::Show(const std::string& unit, double amount) {
  const std::string category = units_.GetUnitCategory(unit);
  if (category.empty() || category == "unknown") return {unit, amount};
  auto it = standards_.find(category);
  if (it == standards_.end()) {
    std::optional<db::MeasurementStandard> standard;
    // A lookup that fails or finds nothing is cached as an empty optional too, so the category is
    // not asked for again during this answer and its amounts stay unconverted.
    if (auto found = db::FindMeasurementStandard(db_, StandardCategoryName(category)); found && *found)
      standard = **found;
    it = standards_.emplace(category, std::move(standard)).first;
  }
  if (it->second) {
    if (auto v = units_.Convert(it->second->BaseUnit, it->second->DisplayUnit, amount))
      return {it->second->DisplayUnit, *v};
  }
  return {unit, amount};
}

json::Value DailyStat::ToJson() const { return json::Value::object({{"date", date}, {"amount", amount}}); }

json::Value SparklinePoint::ToJson() const { return json::Value::object({{"val", Val}, {"time", Time}}); }

json::Value StockInfo::ToJson() const {
  json::Value v = json::Value::object();
  v["baseUnit"] = baseUnit;
  v["totalRefilled"] = totalRefilled;
  v["totalConsumed"] = totalConsumed;
  v["remaining"] = remaining;
  v["daysLeft"] = daysLeft;
  v["totalCost"] = CostJson(totalCost);
  v["consumedCost"] = CostJson(consumedCost);
  return v;
}

json::Value ProfileCard::ToJson() const {
  json::Value v = json::Value::object();
  v["profileId"] = profileId;
  v["name"] = name;
  v["icon"] = icon;
  v["unit"] = unit;
  v["totalValue"] = totalValue;
  v["avgPerDay"] = avgPerDay;
  v["trendPercent"] = trendPercent;
  v["sparkline"] = ListOrNull(sparkline);
  // The key is left out entirely when there is no source, whereas "stock" is always present and
  // null. The figures of a store are found under its id in the dashboard's "stockInfos", so cards
  // sharing a store do not repeat them.
  if (stockSourceId) v["stockSourceId"] = *stockSourceId;
  v["stock"] = nullptr;
  return v;
}

json::Value DashboardResponse::ToJson() const {
  json::Value v = json::Value::object();
  v["profiles"] = ListOrNull(profiles);
  json::Value stocks = json::Value::object();
  for (const auto& [id, info] : stockInfos) stocks[id] = info.ToJson();
  v["stockInfos"] = stocks;
  v["runtime"] = RuntimeSummaryJson(runtime);
  return v;
}

json::Value ProfileDetailResponse::ToJson() const {
  json::Value s = json::Value::object();
  s["total"] = summary.total;
  s["avgPerDay"] = summary.avgPerDay;
  s["peakDay"] = summary.peakDay;
  s["peakValue"] = summary.peakValue;
  s["stock"] = summary.stock ? summary.stock->ToJson() : json::Value(nullptr);
  json::Value v = json::Value::object();
  v["unit"] = unit;
  v["summary"] = s;
  v["chartData"] = ListOrNull(chartData);
  v["breakdown"] = ListOrNull(breakdown);
  return v;
}

// Collects the labels first, runs the batch queries over them, then builds cards and stock figures
// from the shared maps. A failure to list the profiles or to sum up the runtime fails the whole
// answer.
Result<DashboardResponse> AnalyticsResourceService::GetDashboardData(std::string_view periodText) const {
  const AnalysisPeriod period = ParsePeriod(periodText, time_, osZone_);
  auto profiles = db::ListActiveResourceProfiles(db_);
  if (!profiles) return profiles.error();

  // Every label any card or store needs, so that each usage statement runs once for all of them.
  std::vector<std::vector<std::string>> labelsOf;
  // The set drops labels that several profiles share, while labelsOf keeps each profile's own list
  // at the same index as the profile. The card loop relies on that matching order.
  std::set<std::string> all;
  for (const auto& p : *profiles) {
    labelsOf.push_back(p.Labels());
    all.insert(labelsOf.back().begin(), labelsOf.back().end());
  }
  std::vector<db::ResourceStockProfile> stocks;
  // A failed stock listing leaves the list empty, and the dashboard is still answered without
  // stock figures.
  if (auto found = db::ListActiveStockProfiles(db_)) stocks = std::move(*found);
  for (const auto& stock : stocks) {
    if (auto linked = db::ListActiveResourceProfilesOfStock(db_, stock.ID))
      for (const auto& p : *linked)
        for (auto& l : p.Labels()) all.insert(std::move(l));
  }
  const std::vector<std::string> labels(all.begin(), all.end());

  const auto usage = CalculateBatchUsageByLabels(labels, period.start, period.end);
  // Stays empty when the period has no previous one; the cards then skip the trend as well.
  std::map<std::string, UsageTotals> previous;
  if (!db::IsZeroTime(period.previousStart))
    previous = CalculateBatchUsageByLabels(labels, period.previousStart, period.previousEnd);
  const auto daily = GetDailyBatchBreakdownByLabels(labels, period.start, period.end);
  // A period from the beginning already is the all-time usage.
  const auto allTime =
      db::IsZeroTime(period.start) ? usage : CalculateBatchUsageByLabels(labels, db::kZeroTime, period.end);
  const auto firstActive = BatchGetFirstActiveTimes(labels);
  const double days = CalculatePeriodDays(period.start, period.end);

  DashboardResponse out;
  DisplayUnits display(db_, units_);
  for (size_t i = 0; i < profiles->size(); ++i) {
    const db::ResourceProfile& p = (*profiles)[i];
    const std::vector<std::string>& own = labelsOf[i];
    ProfileCard card;
    card.profileId = p.ID;
    card.name = p.Name;
    card.icon = p.Icon;
    card.unit = p.Unit;
    // A profile without labels still gets its card, with its stored unit and without usage figures
    // or a stock source.
    if (own.empty()) {
      out.profiles.push_back(std::move(card));
      continue;
    }
    const double raw = LabelsVolume(usage, own);
    const DisplayAmount shown = display.Show(p.Unit, raw);
    card.unit = shown.unit;
    card.totalValue = shown.value;
    // The trend compares unconverted amounts on both sides, so the display unit has no influence
    // on it.
    if (!db::IsZeroTime(period.previousStart))
      card.trendPercent = RoundHundredths(TrendPercent(raw, LabelsVolume(previous, own)));
    // Adds up the labels of a profile per day before converting: 2 from one label and 3 from
    // another on the same date make one point of 5. The map also puts the points in order of their
    // date text.
    std::map<std::string, double> byDate;
    for (const auto& l : own)
      if (auto it = daily.find(l); it != daily.end())
        for (const auto& d : it->second) byDate[d.date] += d.amount;
    for (const auto& [date, amount] : byDate) card.sparkline.push_back({display.Show(p.Unit, amount).value, date});
    card.avgPerDay = card.totalValue / days;
    card.stockSourceId = p.StockSourceID;
    out.profiles.push_back(std::move(card));
  }

  // Holds pointers to the maps above, which must stay alive and unchanged while the stock figures
  // are calculated. Passing them lets every store use the batch results already read.
  const StockUsage known{.allTime = &allTime, .period = &usage, .firstActive = &firstActive};
  for (const auto& stock : stocks)
    out.stockInfos[stock.ID] = CalculateStockInfo(stock.ID, period.start, period.end, known);

  auto runtime = GetRuntimeSummary(period.start, period.end);
  if (!runtime) return runtime.error();
  out.runtime = std::move(*runtime);
  return out;
}

Result<ProfileDetailResponse> AnalyticsResourceService::GetProfileDetail(const std::string& profileId,
                                                                         std::string_view periodText) const {
  const AnalysisPeriod period = ParsePeriod(periodText, time_, osZone_);
  auto profile = db_.Try([&](SQLite::Database& c) { return db::FindResourceProfile(c, profileId); });
  if (!profile) return profile.error();
  const std::vector<std::string> labels = profile->Labels();
  ProfileDetailResponse out;
  // Without labels there is nothing to query, so the response goes out as constructed, and its
  // empty lists turn into null.
  if (labels.empty()) return out;

  DisplayUnits display(db_, units_);
  const UsageTotals totals = CalculateTotalUsageByLabels(labels, period.start, period.end);
  const DisplayAmount shown = display.Show(profile->Unit, totals.Volume());
  out.unit = shown.unit;
  out.summary.total = shown.value;
  out.summary.avgPerDay = shown.value / CalculatePeriodDays(period.start, period.end);

  out.chartData = GetDailyBreakdownByLabels(labels, period.start, period.end);
  // Each day is converted before the comparison, so the peak is in the same unit as the total.
  // With days of 3, 5 and 5 the first 5 sets the peak and the second does not exceed it.
  for (auto& d : out.chartData) {
    d.amount = display.Show(profile->Unit, d.amount).value;
    // The earliest of equal peaks.
    if (d.amount > out.summary.peakValue) {
      out.summary.peakValue = d.amount;
      out.summary.peakDay = d.date;
    }
  }
  // An empty source id counts as no stock, just like a missing one. No batch results are handed
  // over here, unlike on the dashboard.
  if (profile->StockSourceID && !profile->StockSourceID->empty())
    out.summary.stock = CalculateStockInfo(*profile->StockSourceID, period.start, period.end);
  // A failed detail table leaves the breakdown empty while the summary and chart are still
  // returned.
  if (auto table = GetDetailTableByLabels(labels, period.start, period.end)) {
    out.breakdown = std::move(*table);
    for (auto& row : out.breakdown) row.amount = display.Show(profile->Unit, row.amount).value;
  }
  return out;
}

}  // namespace vm::analytics
