/*
 * Derives irrigation advice from a sensor's recorded series, read either from the trace table or
 * from the sensor's own archive file. detectIrrigationCycles splits the series into rises, each
 * with a baseline, a peak and a settled level, and the fill rate, drain loss, dry-back pace and
 * suggested trigger are all computed from those cycles. RunIrrigationCalibration judges them
 * against a requested trigger and target, while GetSensorProfile gives a shorter summary without a
 * request. The detector compares neighbouring samples, so it needs the series in ascending time,
 * which both readers ask of their queries. The service itself keeps only a database pointer and
 * the archive root.
 */
#include "analytics/irrigation_advisor.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numeric>

#include "analytics/sensor_service_times.h"
#include "core/json_decode.h"
#include "db/database.h"
#include "db/device_store.h"
#include "db/init_db.h"
#include "db/time_text.h"

namespace vm::analytics {
namespace {

using std::chrono::seconds;

// An archive busy with its writer is waited for this long before the read fails.
constexpr int kAdvisorArchiveBusyMs = 5000;
// Samples farther apart than this (minutes) are a gap in the record: a rise across it is dropped.
constexpr double kAdvisorGapMinutes = 45;
// A dip below the peak of at most this many points that is already recovering keeps a rise open.
constexpr double kAdvisorDipPoints = 0.3;
// Cycles whose baseline lies within this many points of a level count for it.
constexpr double kAdvisorLevelBand = 5;

// Halves away from zero.
double Round(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

// Signed and fractional: 90 seconds give 1.5, and the result is negative when `to` lies before
// `from`.
double Minutes(Time from, Time to) { return std::chrono::duration<double, std::ratio<60>>(to - from).count(); }

// Digits of a fixed width at `pos`, advancing it; nullopt when they are not all digits.
std::optional<int> Digits(std::string_view s, size_t& pos, size_t width) {
  // `pos` moves only on success, and signs or blanks are refused, so "+5" is not a two-digit
  // field.
  if (pos + width > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = s[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += width;
  return v;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// An archive row's time, in the first of three forms that reads it: date and time with a blank
// and a numeric offset with a colon; the same without offset (UTC); RFC 3339.
std::optional<tracePoint> ParseArchiveTime(std::string_view s) {
  size_t pos = 0;
  const auto year = Digits(s, pos, 4);
  if (!year || !Expect(s, pos, '-')) return std::nullopt;
  const auto month = Digits(s, pos, 2);
  if (!month || !Expect(s, pos, '-')) return std::nullopt;
  const auto day = Digits(s, pos, 2);
  if (!day || pos >= s.size()) return std::nullopt;
  // The character after the date decides which endings are accepted below: a blank allows a
  // numeric offset or none, a T requires "Z" or a numeric offset.
  const char sep = s[pos++];
  if (sep != ' ' && sep != 'T') return std::nullopt;
  const auto hour = Digits(s, pos, 2);
  if (!hour || !Expect(s, pos, ':')) return std::nullopt;
  const auto minute = Digits(s, pos, 2);
  if (!minute || !Expect(s, pos, ':')) return std::nullopt;
  const auto second = Digits(s, pos, 2);
  if (!second) return std::nullopt;
  double fraction = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // Each digit counts a tenth of the one before it: ".25" adds 2 × 0.1 and 5 × 0.01. Any number
    // of digits is accepted, but a dot with none after it is refused.
    double scale = 0.1;
    const size_t first = pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      fraction += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  int offset = 0;
  if (pos == s.size()) {
    if (sep == 'T') return std::nullopt;  // RFC 3339 always names its offset
  } else if (sep == 'T' && s[pos] == 'Z' && pos + 1 == s.size()) {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    // "-05:30" gives -(5 × 3600 + 30 × 60) = -19800 seconds. The offset must also be the last
    // thing in the text.
    const int sign = s[pos++] == '-' ? -1 : 1;
    const auto oh = Digits(s, pos, 2);
    if (!oh || !Expect(s, pos, ':')) return std::nullopt;
    const auto om = Digits(s, pos, 2);
    if (!om || pos != s.size() || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Digits only proves the characters, so the ranges are checked here; ok() refuses a day its
  // month does not have. Second 60 is let through for leap seconds and rolls over into the next
  // minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // Subtracting the offset turns local time into UTC: 08:00 at +02:00 is 06:00. The offset is kept
  // beside the instant so that the time can later be shown as it was recorded.
  const auto wall = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                    seconds(*second) - seconds(offset);
  tracePoint p;
  p.at = std::chrono::time_point_cast<Time::duration>(wall) +
         std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(fraction));
  p.offset = seconds(offset);
  return p;
}

// The column as a number, when it is one.
std::optional<double> NumberOf(const SQLite::Column& c) {
  // The stored type decides: text that merely looks like a number is no number here, and
  // fetchArchivePoints skips its row.
  if (c.isInteger() || c.isFloat()) return c.getDouble();
  return std::nullopt;
}

// The first sample from `from` on that lies `window` minutes or more after `peak`, or the last
// sample. Compared in minutes: a window of any size the user gives stays a plain number.
const tracePoint& SettledSample(const std::vector<tracePoint>& series, size_t from, Time peak, double window) {
  // With the peak at 08:00 and a window of 20, samples at 08:10 and 08:25 give the one at 08:25.
  // The series must not be empty, and the reference returned points into it.
  for (size_t k = from; k < series.size(); ++k)
    if (Minutes(peak, series[k].at) >= window) return series[k];
  return series.back();
}

// Minutes needed to lose one percent, so the fastest pace is the smallest number. The initial
// values are what the calibration uses when no pair of cycles yields a rate.
struct Dryback {
  double mean = 45;
  double fastest = 25;
  double slowest = 85;
};

// Minutes per percent lost between consecutive cycles: from one's settled level to the next one's
// baseline.
Dryback DrybackOf(const std::vector<detectedCycle>& cycles) {
  std::vector<double> rates;
  for (size_t k = 0; k + 1 < cycles.size(); ++k) {
    const double interval = Minutes(cycles[k].SettledTime, cycles[k + 1].StartTime);
    const double drop = cycles[k].Settled - cycles[k + 1].BaselineBefore;
    // Settling at 60 and starting the next rise from 56 three hours later gives 180 / 4 = 45.
    // Pairs closer than 5 minutes or farther apart than 18 hours are left out, and the least drop
    // of 0.3 keeps the divisor away from zero and rules out levels that rose.
    if (interval >= 5 && interval <= 1080 && drop >= 0.3) rates.push_back(interval / drop);
  }
  if (rates.empty()) return {};
  const auto [lo, hi] = std::minmax_element(rates.begin(), rates.end());
  // Averages the rates themselves, so each pair weighs the same however long it lasted.
  return {std::accumulate(rates.begin(), rates.end(), 0.0) / static_cast<double>(rates.size()), *lo, *hi};
}

Result<std::string> TextField(const json::Value& body, const char* key) {
  const json::Value* v = json::FindFieldMember(body, key);
  // A missing text is empty rather than an error; the caller decides which fields it cannot do
  // without.
  if (v == nullptr) return std::string();
  if (!v->is_string()) return json::MismatchError(*v, "AdvisorRunRequest", key, "string");
  return v->get<std::string>();
}

Result<double> NumberField(const json::Value& body, const char* key) {
  const json::Value* v = json::FindFieldMember(body, key);
  // A missing number reads as 0, which ResolveParams takes as "not set" for the manual parameters.
  if (v == nullptr) return 0.0;
  if (!v->is_number()) return json::MismatchError(*v, "AdvisorRunRequest", key, "float64");
  return v->get<double>();
}

}  // namespace

json::Value SubstratePreset::ToJson() const {
  json::Value v = json::Value::object();
  v["substrate_type"] = substrateType;
  v["irrigation_method"] = irrigationMethod;
  v["settling_window_min"] = settlingWindowMin;
  v["rise_threshold_pct_per_min"] = riseThresholdPctPerMin;
  // An empty description is left out altogether instead of being written as an empty text.
  if (!description.empty()) v["description"] = description;
  return v;
}

Result<AdvisorRunRequest> AdvisorRunRequest::FromJson(const json::Value& body) {
  if (Status st = json::ObjectBody(body, "AdvisorRunRequest"); !st) return st.error();
  AdvisorRunRequest r;
  // Pairs each JSON key with the member it fills. The first field of the wrong kind ends the
  // decoding, and since r is local, a half-filled request never reaches the caller.
  for (auto [key, field] : {std::pair{"template_id", &r.templateId},
                            {"analytics_label", &r.analyticsLabel},
                            {"substrate_type", &r.substrateType},
                            {"irrigation_method", &r.irrigationMethod},
                            {"data_source", &r.dataSource}}) {
    auto text = TextField(body, key);
    if (!text) return text.error();
    *field = std::move(*text);
  }
  for (auto [key, field] : {std::pair{"trigger_pct", &r.triggerPct},
                            {"target_pct", &r.targetPct},
                            {"manual_settling_window_min", &r.manualSettlingWindowMin},
                            {"manual_rise_threshold_pct_per_min", &r.manualRiseThresholdPctPerMin}}) {
    auto number = NumberField(body, key);
    if (!number) return number.error();
    *field = *number;
  }
  return r;
}

json::Value IrrigationCalibrationResult::ToJson() const {
  json::Value v = json::Value::object();
  v["template_id"] = templateId;
  v["fill_rate_pct_per_min"] = fillRatePctPerMin;
  v["estimated_duration_min"] = estimatedDurationMin;
  v["avg_drain_drop_pct"] = avgDrainDropPct;
  v["cycles_total"] = cyclesTotal;
  v["cycles_in_range"] = cyclesInRange;
  v["confidence"] = confidence;
  v["data_range_start"] = dataRangeStart;
  v["data_range_end"] = dataRangeEnd;
  v["baseline_current"] = baselineCurrent;
  v["baseline_trend"] = baselineTrend;
  v["range_match"] = rangeMatch;
  // The key is written in either case, as null when there is nothing to warn about.
  v["warning"] = warning ? json::Value(*warning) : json::Value(nullptr);
  v["used_settling_window_min"] = usedSettlingWindowMin;
  v["used_rise_threshold_pct_per_min"] = usedRiseThresholdPctPerMin;
  v["params_source"] = paramsSource;
  v["dryback_avg_min_per_pct"] = drybackAvgMinPerPct;
  v["dryback_fastest_min_per_pct"] = drybackFastestMinPerPct;
  v["dryback_slowest_min_per_pct"] = drybackSlowestMinPerPct;
  v["estimated_cycle_interval_min"] = estimatedCycleIntervalMin;
  v["estimated_next_shot_min"] = estimatedNextShotMin;
  v["suggested_trigger_pct"] = suggestedTriggerPct;
  v["trigger_cycles_count"] = triggerCyclesCount;
  return v;
}

json::Value SensorAdvisorProfile::ToJson() const {
  json::Value v = json::Value::object();
  v["analytics_label"] = analyticsLabel;
  v["cycles_total"] = cyclesTotal;
  v["suggested_trigger_pct"] = suggestedTriggerPct;
  v["trigger_cycles_count"] = triggerCyclesCount;
  v["baseline_current"] = baselineCurrent;
  v["baseline_trend"] = baselineTrend;
  return v;
}

AdvisorService::AdvisorService() : AdvisorService(Options{}) {}

AdvisorService::AdvisorService(Options options) : db_(options.db), archivesRoot_(std::move(options.archivesRoot)) {}

// Without a handle of its own the service asks for the shared database on each call and does not
// store it.
db::Database& AdvisorService::Db() const { return db_ != nullptr ? *db_ : db::DB(); }

const std::vector<SubstratePreset>& AdvisorService::GetSubstratePresets() {
  // Each row holds substrate, method, settling window in minutes, rise threshold in percent per
  // minute and description. The order matters: ResolveParams takes the first fitting row.
  static const std::vector<SubstratePreset> kPresets = {
      {"rockwool", "drip", 15, 2.0, "Rockwool with Drip irrigation"},
      {"rockwool", "direct", 15, 2.0, "Rockwool with Direct feed"},
      {"coco", "drip", 25, 1.0, "Pure Coco Coir with Drip irrigation"},
      {"coco_perlite", "drip", 20, 1.2, "Coco + Perlite blend with Drip irrigation"},
      {"coco_perlite", "direct", 20, 1.2, "Coco + Perlite blend with Direct feed"},
      {"soil", "drip", 50, 0.5, "Soil / Peat moss with Drip irrigation"},
      {"soil", "direct", 50, 0.5, "Soil / Peat moss with Direct feed"},
      {"perlite", "flood_drain", 15, 3.0, "Perlite / Hydroton with Ebb & Flow (Flood & Drain)"},
      {"custom", "custom", 20, 1.0, "Custom substrate and method"},
  };
  return kPresets;
}

ResolvedParams AdvisorService::ResolveParams(const AdvisorRunRequest& request) {
  // One positive manual value is enough to leave the presets aside, and the other then falls back
  // to 20 minutes or 1 percent per minute. A manual window of 30 alone gives 30 and 1, whatever
  // the substrate. Zero and negative values count as not given.
  if (request.manualSettlingWindowMin > 0 || request.manualRiseThresholdPctPerMin > 0) {
    return {"manual", request.manualSettlingWindowMin > 0 ? request.manualSettlingWindowMin : 20,
            request.manualRiseThresholdPctPerMin > 0 ? request.manualRiseThresholdPctPerMin : 1};
  }
  for (const SubstratePreset& p : GetSubstratePresets()) {
    // Without a method the first row of the substrate is used. A named method must match too:
    // "coco" with "direct" has no row and ends at the general 20 and 1, still reported as
    // "preset".
    if (p.substrateType == request.substrateType &&
        (request.irrigationMethod.empty() || p.irrigationMethod == request.irrigationMethod)) {
      return {"preset", p.settlingWindowMin, p.riseThresholdPctPerMin};
    }
  }
  return {"preset", 20, 1};
}

// The argument is not used, so the list is the same whatever is passed.
Result<std::vector<db::Device>> AdvisorService::GetCompatibleSensors(const std::string&) const {
  return db::ListEnabledLabelledDevices(Db(), "SENSOR", {"soil_moisture", "air_humidity"});
}

std::vector<json::Value> AdvisorService::EnrichSensorsWithArchiveInfo(const std::vector<db::Device>& devices) const {
  std::vector<json::Value> out;
  out.reserve(devices.size());
  for (const db::Device& d : devices) {
    json::Value v = d.ToJson();
    // Set first, so that each way of not getting at the archive (a refused label, no file, a
    // failed read, no values) leaves a valid entry for the device.
    v["has_archive"] = false;
    auto file = db::SensorArchiveFile(archivesRoot_, d.AnalyticsLabel);
    std::error_code ec;
    // The overload with an error code answers false when the file system fails, where the other
    // one would throw.
    if (file && std::filesystem::is_regular_file(*file, ec)) {
      try {
        SQLite::Database archive(file->string(), SQLite::OPEN_READONLY, kAdvisorArchiveBusyMs);
        SQLite::Statement q(archive,
                            "SELECT COUNT(*), MIN(timestamp), MAX(timestamp) FROM raw_traces WHERE sensor_val IS NOT "
                            "NULL");
        // An aggregate query returns a row even for an empty table, so the count has to tell
        // whether there is anything to report.
        if (q.executeStep() && q.getColumn(0).getInt64() > 0) {
          v["has_archive"] = true;
          v["archive_records_count"] = q.getColumn(0).getInt64();
          if (!q.getColumn(1).isNull() && !q.getColumn(1).getString().empty())
            v["archive_first_seen"] = q.getColumn(1).getString();
          if (!q.getColumn(2).isNull() && !q.getColumn(2).getString().empty())
            v["archive_last_seen"] = q.getColumn(2).getString();
        }
      } catch (const SQLite::Exception&) {
        // An archive that cannot be read lists the device without archive information.
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<tracePoint>> AdvisorService::fetchArchivePoints(const std::string& analyticsLabel) const {
  auto file = db::SensorArchiveFile(archivesRoot_, analyticsLabel);
  if (!file) return file.error();  // a refused label names no file: nothing is opened
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*file, ec))
    return Error::Wrap("failed to open archive: ", Error("no such archive file: " + file->string()));
  // Declared outside the try blocks so that opening and querying can fail with different messages
  // while the handle stays open for the statement.
  std::optional<SQLite::Database> archive;
  try {
    archive.emplace(file->string(), SQLite::OPEN_READONLY, kAdvisorArchiveBusyMs);
  } catch (const SQLite::Exception& e) {
    return Error::Wrap("failed to open archive: ", Error(e.what()));
  }
  std::vector<tracePoint> out;
  try {
    SQLite::Statement q(
        *archive, "SELECT timestamp, sensor_val FROM raw_traces WHERE sensor_val IS NOT NULL ORDER BY timestamp ASC");
    while (q.executeStep()) {
      // A row with an unreadable time or value is skipped and does not fail the read; the detector
      // then simply sees a wider step between its neighbours.
      if (!q.getColumn(0).isText()) continue;
      const auto value = NumberOf(q.getColumn(1));
      if (!value) continue;
      auto p = ParseArchiveTime(q.getColumn(0).getString());
      if (!p) continue;
      // ParseArchiveTime fills only the instant and the offset.
      p->value = *value;
      out.push_back(*p);
    }
  } catch (const SQLite::Exception& e) {
    return Error::Wrap("failed to query archive: ", Error(e.what()));
  }
  return out;
}

Result<std::vector<tracePoint>> AdvisorService::TraceSeries(const std::string& label) const {
  return Db().Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT timestamp, sensor_val FROM execution_traces WHERE analytics_label = ? AND sensor_val "
                        "IS NOT NULL ORDER BY timestamp ASC");
    q.bind(1, label);
    std::vector<tracePoint> out;
    while (q.executeStep()) {
      auto at = db::ParseDbTimeWithOffset(q.getColumn(0).getString());
      // As with the archive, a row whose time cannot be read is left out of the series.
      if (!at) continue;
      out.push_back({at->instant, at->offset, q.getColumn(1).getDouble()});
    }
    return out;
  });
}

// Walks neighbouring samples and is either waiting or inside a rise. With threshold 1 and window
// 20, the samples 40, 50, 58, 57 and 55 at minutes 0, 5, 10, 15 and 30 open a rise at 40 (rate 2),
// move the peak to 58 and close at 57. The settled level is 55, the first sample 20 minutes after
// the peak, so the fill rate is 18 / 10 = 1.8 and the drain drop 3.
std::vector<detectedCycle> AdvisorService::detectIrrigationCycles(const std::vector<tracePoint>& series,
                                                                  double riseThreshold, double settlingWindowMin) {
  std::vector<detectedCycle> cycles;
  bool rising = false;
  tracePoint start;
  tracePoint peak;
  for (size_t i = 1; i < series.size(); ++i) {
    const tracePoint& p = series[i - 1];
    const tracePoint& c = series[i];
    const double dt = Minutes(p.at, c.at);
    // Time that stands still or runs backwards gives no usable rate and would divide by zero; the
    // pair is passed over without ending an open rise.
    if (dt <= 0) continue;
    if (dt > kAdvisorGapMinutes) {
      // What happened during the gap is unknown, so the open rise is given up and not reported as
      // a cycle.
      rising = false;
      continue;
    }
    const double rate = (c.value - p.value) / dt;
    if (!rising) {
      if (rate >= riseThreshold) {
        rising = true;
        // The baseline is the sample before the first fast step, the last reading before the water
        // arrived.
        start = p;
        peak = c;
      }
      continue;
    }
    // The threshold only opens a rise; afterwards any sample that reaches the peak extends it,
    // however slowly. An equal value moves the peak later, so a plateau lengthens the rise and
    // lowers the fill rate.
    if (c.value >= peak.value) {
      peak = c;
      continue;
    }
    if (rate > 0 && c.value >= peak.value - kAdvisorDipPoints) continue;
    // The rise ends at c.
    const double riseDuration = std::max(0.5, Minutes(start.at, peak.at));
    if (peak.value > start.value) {
      const tracePoint& settled = SettledSample(series, i, peak.at, settlingWindowMin);
      detectedCycle cycle;
      cycle.BaselineBefore = start.value;
      cycle.Peak = peak.value;
      cycle.Settled = settled.value;
      cycle.RiseDuration = riseDuration;
      // The settled sample can lie above the peak when another rise begins within the window; the
      // loss then counts as 0, not as a negative number.
      cycle.DrainDropPct = std::max(0.0, peak.value - settled.value);
      cycle.FillRate = (peak.value - start.value) / riseDuration;
      cycle.StartTime = start.at;
      cycle.PeakTime = peak.at;
      cycle.SettledTime = settled.at;
      cycles.push_back(cycle);
    }
    rising = false;
  }
  // A rise still open when the series ends is not reported.
  return cycles;
}

std::string AdvisorService::calculateBaselineTrend(const std::vector<tracePoint>& series) {
  if (series.size() < 2) return "stable";
  const size_t last = series.size() - 1;
  const Time since = series[last].at - std::chrono::hours(2);
  size_t first = last;
  while (first > 0 && series[first - 1].at >= since) --first;
  // With sparse samples, two hours may hold only one or two of them, too few for a trend; the
  // comparison then reaches back to the fifth sample from the end if there are that many.
  if (last - first + 1 <= 2 && series.size() >= 5) first = series.size() - 5;
  const double delta = series[last].value - series[first].value;
  if (delta > 0.5) return "rising";
  if (delta < -0.5) return "falling";
  return "stable";
}

// Finds the level with the most baselines within 5 points and answers their mean, rounded to the
// nearest half. Baselines 40.2, 41 and 52 give candidate 40 a count of 2 and candidate 47 a count
// of 1; the mean 40.6 becomes 40.5.
SuggestedTrigger AdvisorService::findSuggestedTrigger(const std::vector<detectedCycle>& cycles) {
  if (cycles.empty()) return {};
  std::vector<double> b;
  b.reserve(cycles.size());
  for (const detectedCycle& c : cycles) b.push_back(c.BaselineBefore);
  std::sort(b.begin(), b.end());
  // prefix[i] is the sum of the i lowest baselines, so the sum over a band is one subtraction
  // instead of another loop.
  std::vector<double> prefix(b.size() + 1, 0);
  for (size_t i = 0; i < b.size(); ++i) prefix[i + 1] = prefix[i] + b[i];
  const double base = std::floor(b.front());
  const double top = std::ceil(b.back());
  // The candidates are the multiples of 0.5 from the floor of the lowest baseline up. How many
  // baselines lie within ±5 of a candidate changes only where a baseline enters that band, so the
  // lowest candidate of the best count is the first candidate or one where a baseline enters.
  // Those candidates rise with the sorted baselines, so the band's two ends only move forward.
  size_t lo = 0;
  size_t hi = 0;
  int64_t best = 0;
  double bestSum = 0;
  const auto consider = [&](double t) {
    if (t > top) return;
    while (lo < b.size() && b[lo] < t - kAdvisorLevelBand) ++lo;
    while (hi < b.size() && b[hi] <= t + kAdvisorLevelBand) ++hi;
    const auto n = static_cast<int64_t>(hi - lo);
    // Strictly greater, so that the lowest of several equally good levels is kept.
    if (n > best) {
      best = n;
      bestSum = prefix[hi] - prefix[lo];
    }
  };
  consider(base);
  for (double x : b) {
    // Counts the half-point steps to the first candidate whose band reaches up to x: with base 40
    // and x = 52 that is (47 - 40) × 2 = 14 steps, or level 47. Zero or fewer steps means that the
    // first candidate covers x already.
    const double steps = std::ceil((x - kAdvisorLevelBand - base) * 2);
    if (steps > 0) consider(base + steps * 0.5);
  }
  // best is at least 1 here, because the lowest baseline lies less than one point above the first
  // candidate.
  return {Round(bestSum / static_cast<double>(best) * 2, 0) / 2, best};
}

Result<SensorAdvisorProfile> AdvisorService::GetSensorProfile(const std::string& analyticsLabel) const {
  if (analyticsLabel.empty()) return Error("analytics_label is required");
  auto series = TraceSeries(analyticsLabel);
  if (!series) return Error::Wrap("failed to fetch sensor traces: ", series.error());
  SensorAdvisorProfile out;
  out.analyticsLabel = analyticsLabel;
  // One sample or none is no error: the profile carries the label and leaves its other fields at
  // their defaults.
  if (series->size() < 2) return out;
  out.baselineCurrent = Round(series->back().value, 2);
  out.baselineTrend = calculateBaselineTrend(*series);
  std::vector<detectedCycle> cycles = detectIrrigationCycles(*series, 1, 20);
  // The more sensitive pass runs only when the first finds nothing, so small ripples do not mix
  // with clear irrigations.
  if (cycles.empty()) cycles = detectIrrigationCycles(*series, 0.5, 20);
  out.cyclesTotal = static_cast<int64_t>(cycles.size());
  if (!cycles.empty()) {
    const SuggestedTrigger t = findSuggestedTrigger(cycles);
    out.suggestedTriggerPct = t.triggerPct;
    out.triggerCyclesCount = t.count;
  }
  return out;
}

Result<IrrigationCalibrationResult> AdvisorService::RunIrrigationCalibration(const AdvisorRunRequest& request) const {
  if (request.analyticsLabel.empty()) return Error("analytics_label is required");
  // Written as a negation so that NaN is refused along with equal and reversed levels. A request
  // that leaves out both numbers has 0 and 0 and fails here as well.
  if (!(request.triggerPct < request.targetPct)) return Error("target_pct must be greater than trigger_pct");
  Result<std::vector<tracePoint>> series = std::vector<tracePoint>{};
  // Any other source, an empty one included, reads the trace table.
  if (request.dataSource == "archive") {
    series = fetchArchivePoints(request.analyticsLabel);
    if (!series) return Error::Wrap("failed to fetch archive data: ", series.error());
  } else {
    series = TraceSeries(request.analyticsLabel);
    if (!series) return Error::Wrap("failed to fetch traces: ", series.error());
  }

  const ResolvedParams params = ResolveParams(request);
  IrrigationCalibrationResult r;
  r.templateId = request.templateId;
  r.usedSettlingWindowMin = params.settlingWindowMin;
  r.usedRiseThresholdPctPerMin = params.riseThresholdPctPerMin;
  r.paramsSource = params.source;
  // Too little data is an answer with a warning, not an error, and it still reports the parameters
  // that were chosen.
  if (series->size() < 2) {
    r.warning = "Insufficient sensor data recorded for this sensor.";
    return r;
  }
  const tracePoint& first = series->front();
  const tracePoint& last = series->back();
  // Each end of the range is shown in the offset its own sample was stored with.
  r.dataRangeStart = MinuteTextAtOffset(first.at, first.offset);
  r.dataRangeEnd = MinuteTextAtOffset(last.at, last.offset);
  r.baselineCurrent = Round(last.value, 2);
  r.baselineTrend = calculateBaselineTrend(*series);

  std::vector<detectedCycle> cycles =
      detectIrrigationCycles(*series, params.riseThresholdPctPerMin, params.settlingWindowMin);
  bool lowered = false;
  // A second try at half the threshold, for example 1.0 after 2.0. The result names the lower
  // threshold only if that pass found cycles; otherwise it keeps the one first chosen.
  if (cycles.empty() && params.riseThresholdPctPerMin > 0.1) {
    const double half = params.riseThresholdPctPerMin / 2;
    cycles = detectIrrigationCycles(*series, half, params.settlingWindowMin);
    if (!cycles.empty()) {
      lowered = true;
      r.usedRiseThresholdPctPerMin = half;
    }
  }
  r.cyclesTotal = static_cast<int64_t>(cycles.size());
  if (cycles.empty()) {
    r.warning = "No irrigation cycles detected in historical data. Verify that moisture changes are recorded.";
    return r;
  }

  std::vector<detectedCycle> inRange;
  for (const detectedCycle& c : cycles)
    if (std::abs(c.BaselineBefore - request.triggerPct) <= kAdvisorLevelBand) inRange.push_back(c);
  r.cyclesInRange = static_cast<int64_t>(inRange.size());
  // Falls back to all cycles when none starts within 5 points of the trigger, so `used` is never
  // empty and the averages below have something to divide by.
  const std::vector<detectedCycle>& used = inRange.empty() ? cycles : inRange;
  // The lowered threshold takes precedence over the range: even cycles close to the trigger are
  // then reported as "nearest_threshold" with confidence "LOW", while cyclesInRange still gives
  // their number.
  if (lowered) {
    r.rangeMatch = "nearest_threshold";
    r.warning = "Cycles detected using lowered sensitivity threshold.";
  } else if (!inRange.empty()) {
    r.rangeMatch = "exact";
  } else {
    r.rangeMatch = "nearest";
    r.warning = "No cycles found matching the exact trigger range. Calculated using nearest recorded cycles.";
  }
  if (lowered) {
    r.confidence = "LOW";
  } else {
    r.confidence = r.cyclesInRange >= 10 ? "HIGH" : r.cyclesInRange >= 3 ? "MEDIUM" : "LOW";
  }

  double fill = 0;
  double drain = 0;
  for (const detectedCycle& c : used) {
    fill += c.FillRate;
    drain += c.DrainDropPct;
  }
  fill /= static_cast<double>(used.size());
  drain /= static_cast<double>(used.size());
  // A fill rate near zero would make the duration explode, so a modest rate of 0.5 percent per
  // minute replaces it.
  if (fill <= 0.001) fill = 0.5;
  r.fillRatePctPerMin = Round(fill, 2);
  r.avgDrainDropPct = Round(drain, 2);
  // The shot has to cover the wanted rise and what drains off afterwards: from 50 to 60 with a
  // drain of 3 and a rate of 2 it takes 13 / 2 = 6.5 minutes. The unrounded averages are used, and
  // the answer is at least 0.1.
  r.estimatedDurationMin = Round(std::max(0.1, (drain + request.targetPct - request.triggerPct) / fill), 2);

  // Takes all cycles, not `used`: the pace is measured between consecutive cycles, and a filtered
  // list would pair cycles that had others between them.
  const Dryback dry = DrybackOf(cycles);
  r.drybackAvgMinPerPct = Round(dry.mean, 1);
  r.drybackFastestMinPerPct = Round(dry.fastest, 1);
  r.drybackSlowestMinPerPct = Round(dry.slowest, 1);
  // The time to dry from target back to trigger: 10 points at 45 minutes each make 450. The
  // difference counts as at least 0.5 points.
  r.estimatedCycleIntervalMin = Round(std::max(request.targetPct - request.triggerPct, 0.5) * dry.mean, 0);
  // At 54 with a trigger of 50 and 45 minutes per percent the next shot is 180 minutes away; at or
  // below the trigger it is due now, hence 0.
  r.estimatedNextShotMin =
      r.baselineCurrent > request.triggerPct ? Round((r.baselineCurrent - request.triggerPct) * dry.mean, 0) : 0;

  // Also based on all cycles, so the suggestion reflects where irrigation has started in the
  // record and does not lean towards the requested trigger.
  const SuggestedTrigger t = findSuggestedTrigger(cycles);
  r.suggestedTriggerPct = t.triggerPct;
  r.triggerCyclesCount = t.count;
  return r;
}

}  // namespace vm::analytics
