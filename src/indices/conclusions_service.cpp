/*
 * Stores configured conclusions and analyses a day of sensor data for one of them. An analysis
 * loads the conclusion and the catalog, fixes the day's bounds in the local zone, fetches a series
 * per input role, and passes these through period building, filtering, metrics and summary. Index
 * inputs are recomputed from the readings of their mapped sensors. Types without inputs take
 * another path: they analyse the other conclusions for the same day and summarise the results. The
 * methods are const and keep nothing between calls.
 */
#include "indices/conclusions_service.h"

#include <cmath>
#include <utility>

#include "db/database.h"
#include "db/device_store.h"
#include "db/record_helpers.h"
#include "db/time_text.h"
#include "indices/catalog_reader.h"
#include "indices/indices_service.h"
#include "indices/record_patch.h"
#include "indices/vpd.h"

namespace vm::indices {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Describes the table to the shared patch code and is built once, on first use. The config decoder
// goes through the typed record and back, so a config that the record cannot decode is refused and
// the output has the record's own form.
const ConfiguredRecordShape& ConclusionShape() {
  static const ConfiguredRecordShape shape{.record = "ComputedConclusion",
                                           .table = db::ComputedConclusionsTable(),
                                           .textColumns = {"name", "conclusion_type"},
                                           .decodeConfig = [](const json::Value& v) -> Result<json::Value> {
                                             auto cfg = db::ComputedConclusionConfig::FromJson(v);
                                             if (!cfg) return cfg.error();
                                             return cfg->ToJson();
                                           }};
  return shape;
}

// "YYYY-MM-DD" exactly, naming a day of the calendar (2024-02-30 names none).
std::optional<std::chrono::year_month_day> ParseDay(std::string_view text) {
  // With the length and both dashes fixed, the three digit groups below cover the remaining eight
  // characters exactly.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto digits = [&](size_t from, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      // Digits only: a sign or a space inside a group, as in "2024-+1-05", makes the date
      // unreadable.
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4);
  auto m = digits(5, 2);
  auto d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                        std::chrono::day{static_cast<unsigned>(*d)}};
  // The calendar check comes last because the digits alone allow values such as month 13 or day
  // 00.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// The series of a computed index: one point per reading of `first` that has a reading of
// `second` within the nearest-sample limit, valued by `f`; points without a finite value are left
// out, since no answer can carry them.
template <typename F>
ConclusionSeries PairedPoints(const ConclusionSeries& first, const ConclusionSeries& second, F&& f) {
  // Each point keeps the time of the `first` reading, so the result stays in ascending time and is
  // never longer than `first`. One `second` reading may serve several points: with readings of
  // `first` at 10:00:00 and 10:01:00 and one of `second` at 10:00:30, both points use it.
  ConclusionSeries out;
  out.reserve(first.size());
  for (const SensorRow& row : first) {
    auto partner = findClosestValue(second, row.At);
    if (!partner) continue;
    const double v = f(row.Value, *partner);
    if (!std::isfinite(v)) continue;
    out.push_back(SensorRow{row.At, v});
  }
  return out;
}

}  // namespace

ConclusionsService::ConclusionsService(Options options)
    : db_(options.db),
      indices_(options.indices),
      time_(options.time),
      files_(options.files),
      now_(OrSystemNow(std::move(options.now))),
      fallbackCatalog_(std::move(options.fallbackCatalog)),
      history_(TraceHistory::Options{.db = &options.db, .time = options.time}) {}

// The text is obtained and parsed on every call and the catalog returned by value, so an entry
// pointer taken from it must not outlive the caller's copy.
Result<ConclusionsCatalog> ConclusionsService::GetCatalog() const {
  auto text = ReadCatalogText(files_, kConclusionsCatalogPath, fallbackCatalog_, "conclusions_catalog.json");
  if (!text) return text.error();
  auto catalog = ParseConclusionsCatalog(*text);
  if (!catalog) return Error::Wrap("failed to parse conclusions_catalog.json: ", catalog.error());
  return catalog;
}

Result<std::vector<db::ComputedConclusion>> ConclusionsService::ListConclusions() const {
  return db::ListComputedConclusions(db_);
}

Result<db::ComputedConclusion> ConclusionsService::GetConclusion(const std::string& id) const {
  return db::FindComputedConclusion(db_, id);
}

// Completes the caller's record in place. An id or time that is already set is kept, and one clock
// reading serves both times, so they are equal when neither was given.
Status ConclusionsService::CreateConclusion(db::ComputedConclusion& c) const {
  const Time now = now_();
  if (c.ID.empty()) c.ID = db::NewRecordId();
  if (db::IsZeroTime(c.CreatedAt)) c.CreatedAt = now;
  if (db::IsZeroTime(c.UpdatedAt)) c.UpdatedAt = now;
  return db::InsertComputedConclusion(db_, c);
}

Result<db::ComputedConclusion> ConclusionsService::UpdateConclusion(const std::string& id,
                                                                    const json::Value& patch) const {
  auto row = db::FindComputedConclusion(db_, id);
  if (!row) return row.error();
  // The patch is planned against the stored config, so the row has to be read first; a plan that
  // fails leaves the row untouched.
  auto update = PlanConfiguredUpdate(ConclusionShape(), row->Config.ToJson(), patch);
  if (!update) return update.error();
  // A patch that changes nothing skips the write, and with it the new update time.
  if (update->config || !update->columns.empty()) {
    if (Status st = db::UpdateConfiguredRow(db_, ConclusionShape().table, id, *update, now_()); !st) return st.error();
  }
  // Read again so that the answer shows what is stored, not what was planned.
  return db::FindComputedConclusion(db_, id);
}

Status ConclusionsService::DeleteConclusion(const std::string& id) const {
  return db::DeleteComputedConclusion(db_, id);
}

TimeZone ConclusionsService::Zone() const { return time_ != nullptr ? time_->GetTimezone() : TimeZone::Utc(); }

// Bounds run from 00:00:00 to 23:59:59 local time. An unreadable date is not an error here: both
// bounds become the zero time.
TimeRange ConclusionsService::DayBounds(const std::string& date, const TimeZone& zone) {
  auto ymd = ParseDay(date);
  if (!ymd) return TimeRange{db::FormatDbTime(db::kZeroTime), db::FormatDbTime(db::kZeroTime)};
  const LocalTime midnight{std::chrono::local_days{*ymd}.time_since_epoch()};
  const Time start = zone.FromLocal(midnight);
  // The end is converted from local time and not reached by adding hours to `start`, because a day
  // with a clock change lasts 23 or 25 hours. For the same reason each bound is written with its
  // own offset: going from +02:00 to +03:00 during the day, the start carries +02:00 and the end
  // +03:00.
  const Time end = zone.FromLocal(midnight + hours(23) + minutes(59) + seconds(59));
  return TimeRange{db::FormatDbTimeAt(start, zone.OffsetAt(start)), db::FormatDbTimeAt(end, zone.OffsetAt(end))};
}

Result<ConclusionSeries> ConclusionsService::fetchSensorReadings(const std::string& deviceId,
                                                                 const TimeRange& range) const {
  // A device that is gone reads its own rows only; a live one follows its analytics label too.
  std::string label;
  if (auto device = db::FindDevice(db_, deviceId)) label = device->AnalyticsLabel;
  auto rows = history_.ReadRows({.deviceId = deviceId, .label = label, .range = range, .blockEndOnly = true});
  if (!rows) return rows.error();
  // Not-a-number and infinite readings are dropped here, before they can reach the rules, the
  // averages or the JSON answer. The result may be empty and still be a success.
  std::erase_if(*rows, [](const SensorRow& r) { return !std::isfinite(r.Value); });
  return rows;
}

// Rebuilds an index's history from its two mapped sensors over the same range. Both must be mapped
// and have readings; otherwise the error names the missing part.
Result<ConclusionSeries> ConclusionsService::fetchIndexReadings(const std::string& indexId,
                                                                const TimeRange& range) const {
  auto idx = indices_.GetIndex(indexId);
  if (!idx) return Error::Wrap("index '" + indexId + "' not found: ", idx.error());
  const auto& mappings = idx->Config.SensorMappings;
  auto mapped = [&](const char* role) -> const std::string* {
    auto it = mappings.find(role);
    return it == mappings.end() ? nullptr : &it->second;
  };
  auto series = [&](const std::string& device, const char* missing) -> Result<ConclusionSeries> {
    auto rows = fetchSensorReadings(device, range);
    // A failed read and an empty one give the same message; the analysis reports either as
    // "no_data".
    if (!rows || rows->empty()) return Error(missing);
    return rows;
  };
  if (idx->IndexType == "vpd") {
    const std::string* temp = mapped("air_temp");
    const std::string* humidity = mapped("air_humidity");
    if (temp == nullptr || humidity == nullptr) return Error("vpd index '" + indexId + "' missing sensor mappings");
    auto t = series(*temp, "no temp data for vpd index");
    if (!t) return t.error();
    auto rh = series(*humidity, "no humidity data for vpd index");
    if (!rh) return rh.error();
    // Temperature goes first: its readings set the times of the points, and the function receives
    // the values in the same order.
    return PairedPoints(*t, *rh, computeVPDAtPoint);
  }
  if (idx->IndexType == "ltd") {
    const std::string* air = mapped("air_temp");
    const std::string* leaf = mapped("leaf_temp");
    if (air == nullptr || leaf == nullptr) return Error("ltd index '" + indexId + "' missing sensor mappings");
    auto a = series(*air, "no air temp data for ltd index");
    if (!a) return a.error();
    auto l = series(*leaf, "no leaf temp data for ltd index");
    if (!l) return l.error();
    // Positive when the leaf is cooler than the air: 24.0 and 22.5 give 1.5.
    return PairedPoints(*a, *l, [](double airTemp, double leafTemp) { return airTemp - leafTemp; });
  }
  return Error("unsupported index type '" + idx->IndexType + "' for historical analysis");
}

// Errors are returned only for a missing conclusion, an unreadable catalog, an unknown type or,
// for a summarising type, a failed listing. Trouble with a single input is recorded in the input
// status and the analysis goes on with the rest.
Result<ConclusionAnalysisResult> ConclusionsService::AnalyzeConclusion(const std::string& id, const std::string& date,
                                                                       const std::string& lang) const {
  auto row = GetConclusion(id);
  if (!row) return Error::Wrap("conclusion not found: ", row.error());
  auto catalog = GetCatalog();
  if (!catalog) return Error::Wrap("cannot load catalog: ", catalog.error());
  const CatalogConclusion* entry = catalog->Find(row->ConclusionType);
  if (entry == nullptr) return Error("conclusion type '" + row->ConclusionType + "' not found in catalog");

  std::string day = date;
  if (day.empty()) {
    // Today is taken on the local clock, so shortly after local midnight the new day is used even
    // if UTC is still on the previous one.
    const ZonedTime today = time_ != nullptr ? time_->LocalNow() : ZonedTime{now_(), TimeZone::Utc()};
    day = TraceHistory::BoundText(today).substr(0, 10);
  }
  const TimeZone zone = Zone();
  const TimeRange bounds = DayBounds(day, zone);

  // This branch has to come before the input loop, since a type without inputs would otherwise end
  // as a day without any series.
  if (entry->RequiredInputs.empty()) return analyzeDerivedConclusion(*entry, *catalog, day, lang);

  std::map<std::string, std::string> inputStatus;
  SeriesByRole series;
  for (const CatalogConclusionInput& input : entry->RequiredInputs) {
    auto mapping = row->Config.InputMappings.find(input.Role);
    // "missing" means that nothing is configured for the role, while "no_data" below means that a
    // source is configured but gave no readings.
    if (mapping == row->Config.InputMappings.end() || mapping->second.ID.empty()) {
      inputStatus[input.Role] = std::string(kInputMissing);
      continue;
    }
    // Any input type other than "sensor" is read as an index.
    auto fetched = input.Type == "sensor" ? fetchSensorReadings(mapping->second.ID, bounds)
                                          : fetchIndexReadings(mapping->second.ID, bounds);
    if (!fetched || fetched->empty()) {
      inputStatus[input.Role] = std::string(kInputNoData);
      continue;
    }
    inputStatus[input.Role] = std::string(kInputOk);
    series[input.Role] = std::move(*fetched);
  }
  // Without a series there is nothing to rate, but the caller still gets a result whose input
  // status tells why.
  if (series.empty()) return computeSummary({}, day, *entry, std::move(inputStatus), lang);

  // The reference: the series with the most samples (of equally long ones, the first role).
  const ConclusionSeries* reference = nullptr;
  // The pointer refers into `series`, so the map must stay unchanged until the periods are built.
  // The longest series gives the finest steps: 288 samples against 96 means 287 steps instead of
  // 95.
  for (const auto& [role, s] : series)
    if (reference == nullptr || s.size() > reference->size()) reference = &s;

  const json::Value& settings = row->Config.Settings;
  std::vector<CatalogConclusionRule> rules = entry->Rules;
  // Custom rules replace the catalog's list as a whole and are not merged with it. Null, an empty
  // list or one that does not decode leaves the catalog rules in force.
  if (const json::Value* custom = json::Member(settings, "rules"); custom != nullptr && !custom->is_null()) {
    if (auto decoded = ConclusionRulesFromJson(*custom); decoded && !decoded->empty()) rules = std::move(*decoded);
  }
  const std::string* start = json::StringMember(settings, "start_hour");
  const std::string* end = json::StringMember(settings, "end_hour");
  // The window counts only when both ends are given as text; a start of "22:00" without an end
  // gives two empty strings, which mean the whole day.
  const std::string windowStart = start != nullptr && end != nullptr ? *start : std::string();
  const std::string windowEnd = start != nullptr && end != nullptr ? *end : std::string();

  // Short periods go before the metrics are computed, so no work is spent on them. With a minimum
  // of 30, a "warning" of 20 minutes is dropped while an "ok" of 20 minutes stays.
  auto periods = KeepReportedPeriods(buildPeriods(*reference, series, rules, zone, windowStart, windowEnd),
                                     entry->MinWindowMinutes);
  // Must get the same rules that rated the periods, because the limit and operator in the metrics
  // are looked up from them.
  populatePeriodMetrics(periods, series, rules);
  return computeSummary(std::move(periods), day, *entry, std::move(inputStatus), lang);
}

// Receives the day already resolved, so all conclusions are analysed for one date even if midnight
// passes during the loop. The recursion into AnalyzeConclusion is one level deep, as types without
// inputs are skipped.
Result<ConclusionAnalysisResult> ConclusionsService::analyzeDerivedConclusion(const CatalogConclusion& entry,
                                                                              const ConclusionsCatalog& catalog,
                                                                              const std::string& date,
                                                                              const std::string& lang) const {
  auto list = ListConclusions();
  if (!list) return list.error();
  std::vector<conclusionResultInfo> results;
  for (const auto& c : *list) {
    // A summarising conclusion never summarises another one (nor itself): no type without inputs
    // is analysed from here, whatever the catalog file names it.
    if (IsDerivedConclusionType(c.ConclusionType)) continue;
    // A type that the catalog does not know passes this check, fails in the analysis and is then
    // skipped there.
    if (const CatalogConclusion* other = catalog.Find(c.ConclusionType);
        other != nullptr && other->RequiredInputs.empty())
      continue;
    auto day = AnalyzeConclusion(c.ID, date, lang);
    // A conclusion that cannot be analysed is left out, so the summary still covers the others.
    if (!day) continue;
    results.push_back(conclusionResultInfo{c.Name, std::move(*day)});
  }
  return SummarizeDerivedDay(entry, date, results, lang);
}

// The texts are built before the service exists, so no analysis through the returned object can
// run ahead of them.
std::unique_ptr<ConclusionsService> InitConclusionsService(ConclusionsService::Options options) {
  InitRecommendationTexts();
  return std::make_unique<ConclusionsService>(std::move(options));
}

}  // namespace vm::indices
