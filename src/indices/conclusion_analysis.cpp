/*
 * Judges one day of sensor data against a conclusion's rules. buildPeriods walks the reference
 * series, takes the nearest value of each role, applies the rules and joins equal neighbours into
 * periods; KeepReportedPeriods drops the short ones, populatePeriodMetrics adds the figures behind
 * each period, and computeSummary reduces the list to totals, a peak and a recommendation.
 * SummarizeDerivedDay works one level up, on the finished results of other conclusions. The
 * functions share no state except a constant table of Bulgarian texts, and the series must be
 * sorted by time because they are searched by bisection.
 */
#include "indices/conclusion_analysis.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "db/time_text.h"

namespace vm::indices {
namespace {

using std::chrono::floor;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::string_view kLabelNormal = "Normal";
constexpr std::string_view kLabelInactive = "Inactive";
constexpr std::string_view kError = "error";
constexpr std::string_view kWarning = "warning";

// Periods carry their bounds as text in whole UTC seconds; populatePeriodMetrics parses them back,
// so the format must stay one that db::ParseJsonTime reads.
std::string PeriodTime(Time t) { return FormatRfc3339(floor<seconds>(t), TimeZone::Utc()); }

bool EarlierSample(const SensorRow& row, Time t) { return row.At < t; }

// A role without a value makes its condition false, so a silent sensor cannot trigger a rule. An
// operator not listed here is false too, and "==" compares the doubles exactly.
bool ConditionHolds(const CatalogConclusionCondition& c, const std::map<std::string, double>& values) {
  auto it = values.find(c.Input);
  if (it == values.end()) return false;
  const double v = it->second;
  if (c.Op == "<") return v < c.Value;
  if (c.Op == ">") return v > c.Value;
  if (c.Op == "<=") return v <= c.Value;
  if (c.Op == ">=") return v >= c.Value;
  if (c.Op == "==") return v == c.Value;
  return false;
}

// One integer of a window text, as a scan for a decimal number reads it: blanks before it, an
// optional sign, digits.
std::optional<int64_t> ScanInt(std::string_view& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t n = 0;
  // from_chars accepts neither blanks nor a plus sign, so both are passed over by hand above. Text
  // without digits or a number too large for int64 gives nullopt.
  const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data() + i) return std::nullopt;
  // Moves the caller's view past the number, so that WindowMinute finds the colon at its front. On
  // failure the view is left untouched.
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return negative ? -n : n;
}

// "HH:MM" as a minute of the day (hours × 60 + minutes, not range-checked); nullopt when the text
// does not read as two integers separated by a colon.
std::optional<int64_t> WindowMinute(std::string_view text) {
  auto hours = ScanInt(text);
  if (!hours || text.empty() || text.front() != ':') return std::nullopt;
  text.remove_prefix(1);
  auto mins = ScanInt(text);
  if (!mins) return std::nullopt;
  // Kept within a range where the arithmetic below cannot overflow; no real minute is near it.
  if (*hours > 1'000'000 || *hours < -1'000'000 || *mins > 1'000'000 || *mins < -1'000'000) return std::nullopt;
  // "08:30" gives 8 × 60 + 30 = 510. Text after the minutes is ignored, so "08:30:15" gives 510 as
  // well.
  return *hours * 60 + *mins;
}

// Minutes of the local day, with both ends included. `start` and `end` count only when `wholeDay`
// is false.
struct DailyWindow {
  bool wholeDay = true;
  int64_t start = 0;
  int64_t end = 0;
};

// If either side is empty or unreadable the window becomes the whole day: "08:00" with an empty
// end does not limit anything.
DailyWindow ReadWindow(std::string_view start, std::string_view end) {
  if (start.empty() || end.empty()) return {};
  auto s = WindowMinute(start);
  auto e = WindowMinute(end);
  if (!s || !e) return {};
  return DailyWindow{false, *s, *e};
}

// Compares wall-clock minutes in the given zone, with seconds cut off, so a window ending at 18:00
// still holds at 18:00:59.
bool InWindow(const DailyWindow& w, Time t, const TimeZone& zone) {
  if (w.wholeDay) return true;
  const LocalTime local = zone.ToLocal(t);
  const auto sinceMidnight = local - floor<std::chrono::days>(local);
  const int64_t minute = floor<minutes>(sinceMidnight).count();
  // Equal ends leave a window of one minute. An end before the start means the window crosses
  // midnight: for 22:00 to 06:00 (1320 and 360), 23:30 is minute 1410 and inside, while noon, 720,
  // passes neither test below.
  if (w.end >= w.start) return w.start <= minute && minute <= w.end;
  return minute >= w.start || minute <= w.end;
}

// Keyed by language, conclusion type and level. The table is built on the first call, which C++
// makes thread-safe for a local static, and is never changed, so pointers to its texts stay valid.
// The level keys must equal kWarning and kError, or the lookup misses.
const std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>& RecommendationTable() {
  static const std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> table = {
      {"bg",
       {
           {"climate_stress",
            {{"warning", "Въздухът е прекалено сух или твърде горещ. Увеличете влажността или охладете помещението."},
             {"error",
              "Критичен климатичен стрес. Растенията са спрели фотосинтезата. Коригирайте "
              "температурата/влажността незабавно."}}},
           {"mold_risk",
            {{"warning", "Повишен риск от мухъл. Увеличете циркулацията на въздуха и намалете влажността."},
             {"error",
              "Критичен риск от мухъл! Незабавно намалете влажността под 75% и проверете за застоял въздух."}}},
           {"dif_analysis",
            {{"warning",
              "Разликата в дневните и нощните температури е извън препоръчителните граници. Проверете "
              "ОВК настройките."},
             {"error",
              "Голяма температурна разлика ден/нощ. Може да причини издължаване на стъблото или стрес. "
              "Коригирайте температурния диапазон."}}},
           {"root_temp_stress",
            {{"warning",
              "Температурата в кореновата зона е извън оптималния диапазон (18-22°C). Това може да "
              "забави растежа."},
             {"error",
              "Критична температура на кореновата зона. Усвояването на хранителни вещества е блокирано. "
              "Охладете/затоплете напоителния разтвор."}}},
           {"substrate_moisture",
            {{"warning", "Влажността на субстрата наближава границите. Прегледайте графика на поливане."},
             {"error", "Влажността на субстрата е на критично ниво. Коригирайте напояването незабавно."}}},
           {"ec_stability",
            {{"warning", "EC варира извън оптималните граници. Проверете дозирането и нивото на разтвора."},
             {"error", "Критично отклонение на EC. Коригирайте концентрацията на хранителния разтвор незабавно."}}},
           {"ph_stability",
            {{"warning",
              "pH се отклонява от оптималния диапазон. Регулирайте нивата, за да предотвратите "
              "блокиране на хранителни вещества."},
             {"error", "Критично pH отклонение. Блокиран е приемът на хранителни вещества. Регулирайте pH спешно."}}},
           {"light_profile",
            {{"warning", "Засечена е слаба светлина. Проверете графика на осветлението или за препятствия."},
             {"error", "Критично ниска или прекомерна светлина. Коригирайте височината/мощността на лампите."}}},
           {"root_rot_risk",
            {{"warning",
              "Температурата и влагата в кореновата зона са повишени. Следете здравето на корените и "
              "осигурете правилни сухи/мокри цикли."},
             {"error",
              "Кореновата зона е критично предразположена към гниене. Намалете поливането, подобрете "
              "дренажа и аерацията."}}},
           {"peak_stress_period",
            {{"warning", "Умерен комбиниран стрес през този период. Проучете детайлите за отделните изводи."},
             {"error",
              "Няколко критични фактора се застъпват през този период. Проверете климата, хранителния "
              "разтвор и светлината."}}},
       }},
  };
  return table;
}

// An exact match: "BG" or "bg-BG" gets the other texts.
bool IsBulgarian(std::string_view lang) { return lang == "bg"; }

}  // namespace

// Ranks statuses so they can be compared. Any text other than these two ranks 0 and therefore adds
// no stress minutes in the summaries.
int StatusSeverity(std::string_view status) {
  if (status == kError) return 2;
  if (status == kWarning) return 1;
  return 0;
}

json::Value ConclusionStatusPeriod::ToJson() const {
  json::Value v = json::Value::object();
  v["start"] = Start;
  v["end"] = End;
  v["status"] = Status;
  v["label"] = Label;
  v["durationMin"] = DurationMin;
  // "metrics" is left out when no figures were gathered for the period.
  if (!Metrics.empty()) {
    json::Value m = json::Value::object();
    for (const auto& [role, metric] : Metrics) {
      json::Value mv = json::Value::object();
      mv["min"] = metric.Min;
      mv["max"] = metric.Max;
      mv["avg"] = metric.Avg;
      mv["limit"] = metric.Limit;
      mv["op"] = metric.Op;
      m[role] = std::move(mv);
    }
    v["metrics"] = std::move(m);
  }
  return v;
}

json::Value ConclusionAnalysisResult::ToJson() const {
  json::Value periods = json::Value::array();
  for (const auto& p : Periods) periods.push_back(p.ToJson());
  json::Value inputs = json::Value::object();
  for (const auto& [role, status] : InputStatus) inputs[role] = status;
  json::Value v = json::Value::object();
  v["date"] = Date;
  v["periods"] = std::move(periods);
  // The one key that can be absent; the others are written even when empty or zero.
  if (PeakPeriod) v["peakPeriod"] = PeakPeriod->ToJson();
  v["totalStressMin"] = TotalStressMin;
  v["totalCriticalMin"] = TotalCriticalMin;
  v["dominantStatus"] = DominantStatus;
  v["recommendation"] = Recommendation;
  v["inputStatus"] = std::move(inputs);
  return v;
}

// Bisects for the first sample at or after `t` and compares it with the one before. With samples
// at 10:00 and 10:04, a `t` of 10:02 is two minutes from both and takes the 10:00 value. A gap of
// exactly `maxDistance` is still accepted; an empty series gives nullopt.
std::optional<double> findClosestValue(const ConclusionSeries& series, Time t, Time::duration maxDistance) {
  const auto after = std::lower_bound(series.begin(), series.end(), t, EarlierSample);
  std::optional<double> best;
  Time::duration bestGap{};
  // Several samples may share one instant. The second search goes back to the first of them, which
  // matches `after`, itself the first of its instant.
  if (after != series.begin()) {
    // The earliest sample of the instant just before `t`.
    const auto before = std::lower_bound(series.begin(), after, std::prev(after)->At, EarlierSample);
    best = before->Value;
    bestGap = t - before->At;
  }
  // A later sample wins only when it is strictly nearer: the earlier one wins a tie.
  if (after != series.end() && (!best || after->At - t < bestGap)) {
    best = after->Value;
    bestGap = after->At - t;
  }
  if (!best || bestGap > maxDistance) return std::nullopt;
  return best;
}

// The first rule that holds wins, so order matters: with "above 35 is error" listed before "above
// 30 is warning", 36 gives error; swapped, it would give warning. A rule without conditions holds
// for any values and hides the rules after it.
RuleOutcome applyRules(const std::vector<CatalogConclusionRule>& rules, const std::map<std::string, double>& values) {
  for (const auto& rule : rules) {
    const bool holds = std::all_of(rule.Conditions.begin(), rule.Conditions.end(),
                                   [&](const CatalogConclusionCondition& c) { return ConditionHolds(c, values); });
    if (holds) return RuleOutcome{rule.Status, rule.Label};
  }
  return RuleOutcome{std::string(kStatusOk), std::string(kLabelNormal)};
}

// Reads both texts on each call; buildPeriods reads its window once and uses InWindow directly for
// each step.
bool isTimeInWindow(Time t, const TimeZone& zone, std::string_view start, std::string_view end) {
  return InWindow(ReadWindow(start, end), t, zone);
}

// Each reference sample stands for the time up to the next one, so the last sample only closes a
// step and fewer than two samples give no periods. Samples at 10:00, 10:05, 10:10 and 10:15 judged
// warning, warning, ok on their first three give 10:00 to 10:10 with 10 minutes, then 10:10 to
// 10:15 with 5.
std::vector<ConclusionStatusPeriod> buildPeriods(const ConclusionSeries& reference, const SeriesByRole& series,
                                                 const std::vector<CatalogConclusionRule>& rules, const TimeZone& zone,
                                                 std::string_view windowStart, std::string_view windowEnd) {
  const DailyWindow window = ReadWindow(windowStart, windowEnd);
  std::vector<ConclusionStatusPeriod> periods;
  std::map<std::string, double> values;
  // Written as `i + 1 < size` because `size - 1` would wrap around on an empty series.
  for (size_t i = 0; i + 1 < reference.size(); ++i) {
    const Time t = reference[i].At;
    const Time u = reference[i + 1].At;
    // emplace does not overwrite, so without this a role would keep its value from the previous
    // step.
    values.clear();
    for (const auto& [role, s] : series)
      if (auto v = findClosestValue(s, t)) values.emplace(role, *v);
    RuleOutcome outcome = applyRules(rules, values);
    // Outside the window the rules' verdict is replaced, whatever it was. The window is tested at
    // the start of the step only.
    if (!InWindow(window, t, zone)) outcome = RuleOutcome{std::string(kStatusInactive), std::string(kLabelInactive)};
    // Whole minutes, but at least one: a step of 150 seconds counts 2 and one of 20 seconds counts
    // 1.
    const int64_t stepMinutes = std::max<int64_t>(1, floor<minutes>(u - t).count());
    // Only the status decides whether steps join. The period keeps the label of its first step,
    // even when a later step matched another rule of the same status.
    if (!periods.empty() && periods.back().Status == outcome.Status) {
      periods.back().End = PeriodTime(u);
      periods.back().DurationMin += stepMinutes;
      continue;
    }
    ConclusionStatusPeriod p;
    p.Start = PeriodTime(t);
    p.End = PeriodTime(u);
    p.Status = std::move(outcome.Status);
    p.Label = std::move(outcome.Label);
    p.DurationMin = stepMinutes;
    periods.push_back(std::move(p));
  }
  return periods;
}

// Filters only the periods that report stress: with a minimum of 15, one of 15 minutes stays and
// one of 14 goes. The neighbours of a removed period are not joined, so the list can have gaps,
// and computeSummary no longer counts the removed minutes.
std::vector<ConclusionStatusPeriod> KeepReportedPeriods(std::vector<ConclusionStatusPeriod> periods,
                                                        int64_t minWindowMinutes) {
  std::erase_if(periods, [&](const ConclusionStatusPeriod& p) {
    if (p.Status == kStatusOk || p.Status == kStatusInactive) return false;
    return p.DurationMin < minWindowMinutes;
  });
  return periods;
}

void populatePeriodMetrics(std::vector<ConclusionStatusPeriod>& periods, const SeriesByRole& series,
                           const std::vector<CatalogConclusionRule>& rules) {
  for (auto& p : periods) {
    // Finds the rule behind the period by status and label, the pair buildPeriods copied from it.
    // With no such rule, as for the "Normal" outcome when no rule carries it, the figures are
    // still gathered but no limit is set.
    const CatalogConclusionRule* rule = nullptr;
    for (const auto& r : rules) {
      if (r.Status == p.Status && r.Label == p.Label) {
        rule = &r;
        break;
      }
    }
    auto start = db::ParseJsonTime(p.Start);
    auto end = db::ParseJsonTime(p.End);
    // A period whose bounds do not parse is passed over and gets no figures.
    if (!start || !end) continue;
    std::map<std::string, PeriodMetric> metrics;
    for (const auto& [role, s] : series) {
      auto it = std::lower_bound(s.begin(), s.end(), *start, EarlierSample);
      int64_t count = 0;
      double sum = 0;
      PeriodMetric m;
      // Both bounds are included, so a sample on the border of two periods counts in each.
      for (; it != s.end() && it->At <= *end; ++it) {
        if (count == 0) {
          // The first sample seeds both extremes. Starting from zero would report a minimum of 0
          // for 21, 24 and 27, where the right figures are 21, 27 and an average of 24.
          m.Min = m.Max = it->Value;
        } else {
          m.Min = std::min(m.Min, it->Value);
          m.Max = std::max(m.Max, it->Value);
        }
        sum += it->Value;
        ++count;
      }
      // A role without samples in the period is left out, which also keeps the division below from
      // a zero count.
      if (count == 0) continue;
      m.Avg = sum / static_cast<double>(count);
      if (rule != nullptr) {
        for (const auto& c : rule->Conditions) {
          if (c.Input != role) continue;
          m.Limit = c.Value;
          m.Op = c.Op;
          // Only the rule's first condition on this role is shown, even if a second one bounds it
          // from the other side.
          break;
        }
      }
      metrics.emplace(role, std::move(m));
    }
    if (!metrics.empty()) p.Metrics = std::move(metrics);
  }
}

// Null when the table lacks the type or the level. The caller does not own the text.
const std::string* BulgarianRecommendation(std::string_view conclusionType, std::string_view level) {
  const auto& table = RecommendationTable();
  auto lang = table.find("bg");
  if (lang == table.end()) return nullptr;
  auto type = lang->second.find(std::string(conclusionType));
  if (type == lang->second.end()) return nullptr;
  auto text = type->second.find(std::string(level));
  return text == type->second.end() ? nullptr : &text->second;
}

// Builds the table ahead of use, so that the first recommendation does not have to.
void InitRecommendationTexts() { (void)RecommendationTable(); }

// The catalog's own text is the default, and it stays when no Bulgarian text exists for the type.
// Levels other than warning and error give an empty string.
std::string RecommendationText(const CatalogConclusion& entry, std::string_view level, std::string_view lang) {
  std::string text = level == kError     ? entry.Recommendations.Error
                     : level == kWarning ? entry.Recommendations.Warning
                                         : std::string();
  if (IsBulgarian(lang))
    if (const std::string* bg = BulgarianRecommendation(entry.ConclusionType, level)) text = *bg;
  return text;
}

// Stress minutes include the critical ones. A warning of 30 minutes and an error of 10 give 40
// stress minutes, 10 critical, and "error" as the dominant status.
ConclusionAnalysisResult computeSummary(std::vector<ConclusionStatusPeriod> periods, const std::string& date,
                                        const CatalogConclusion& entry, std::map<std::string, std::string> inputStatus,
                                        std::string_view lang) {
  ConclusionAnalysisResult out;
  out.Date = date;
  for (const auto& p : periods) {
    const int severity = StatusSeverity(p.Status);
    if (severity > 0) out.TotalStressMin += p.DurationMin;
    if (p.Status == kError) out.TotalCriticalMin += p.DurationMin;
    if (severity > StatusSeverity(out.DominantStatus)) out.DominantStatus = p.Status;
  }
  if (out.DominantStatus != kStatusOk) {
    // A second pass, because the peak is the longest period of the dominant status, which is known
    // only after the first. In the example above it is the error of 10 minutes, not the longer
    // warning. Among equals the earliest stays.
    for (const auto& p : periods)
      if (p.Status == out.DominantStatus && (!out.PeakPeriod || p.DurationMin > out.PeakPeriod->DurationMin))
        out.PeakPeriod = p;
    out.Recommendation = RecommendationText(entry, out.DominantStatus, lang);
  }
  // Moved only now, after the loops have read the list; the peak is a copy and is not affected.
  out.Periods = std::move(periods);
  out.InputStatus = std::move(inputStatus);
  return out;
}

// Minutes are summed over the results, so time stressed in two of them counts twice: the same hour
// in both gives 120. `Periods` and `InputStatus` are not filled.
ConclusionAnalysisResult SummarizeDerivedDay(const CatalogConclusion& entry, const std::string& date,
                                             const std::vector<conclusionResultInfo>& results, std::string_view lang) {
  ConclusionAnalysisResult out;
  out.Date = date;
  const std::string* limitingName = nullptr;
  int64_t limitingMinutes = 0;
  for (const auto& r : results) {
    const ConclusionAnalysisResult& day = r.Result;
    if (StatusSeverity(day.DominantStatus) > StatusSeverity(out.DominantStatus))
      out.DominantStatus = day.DominantStatus;
    if (day.PeakPeriod) {
      const auto& peak = *day.PeakPeriod;
      // A more severe peak replaces a longer but milder one; length decides only between peaks of
      // the same status, and on a tie the earlier result keeps its place.
      const bool replaces = !out.PeakPeriod || StatusSeverity(peak.Status) > StatusSeverity(out.PeakPeriod->Status) ||
                            (peak.Status == out.PeakPeriod->Status && peak.DurationMin > out.PeakPeriod->DurationMin);
      if (replaces) out.PeakPeriod = peak;
    }
    // Starting from 0 with a strict comparison, a result without stress is never named, and of two
    // equal ones the first is. The name points into `results`, which outlives its use here.
    if (day.TotalStressMin > limitingMinutes) {
      limitingMinutes = day.TotalStressMin;
      limitingName = &r.Name;
    }
    out.TotalStressMin += day.TotalStressMin;
    out.TotalCriticalMin += day.TotalCriticalMin;
  }

  const bool bg = IsBulgarian(lang);
  if (entry.ConclusionType == "limiting_factor") {
    if (limitingMinutes < 1 || limitingName == nullptr) {
      out.Recommendation = bg ? "Няма регистрирани лимитиращи фактори днес. Всички източници работят нормално."
                              : "No limiting factors registered today. All sources are operating normally.";
    } else {
      const std::string minutesText = std::to_string(limitingMinutes);
      out.Recommendation = bg ? "Основният ограничаващ фактор за деня е '" + *limitingName + "' с общо " + minutesText +
                                    " минути регистриран стрес."
                              : "The main limiting factor for the day is '" + *limitingName + "' with a total of " +
                                    minutesText + " minutes of registered stress.";
    }
  } else if (entry.ConclusionType == "daily_recommendation") {
    std::string lines;
    for (const auto& r : results) {
      // Only results that are both stressed and have advice get a line. If none does, the
      // all-normal text below is used.
      if (StatusSeverity(r.Result.DominantStatus) == 0 || r.Result.Recommendation.empty()) continue;
      lines += "\u2022 " + r.Name + ": " + r.Result.Recommendation + "\n";
    }
    if (lines.empty()) {
      out.Recommendation = bg ? "Всички системи работят в нормални граници. Няма нужда от корективни действия."
                              : "All systems are operating within normal limits. No corrective actions needed.";
    } else {
      out.Recommendation =
          std::string(bg ? "Препоръчителни действия за следващия цикъл:" : "Recommended actions for the next cycle:") +
          "\n" + lines;
    }
  } else if (out.DominantStatus != kStatusOk) {
    // Reached by types without a wording of their own, such as "peak_stress_period", which use
    // their catalog or Bulgarian text for the day's worst status.
    out.Recommendation = RecommendationText(entry, out.DominantStatus, lang);
  }
  return out;
}

bool IsDerivedConclusionType(std::string_view conclusionType) {
  return conclusionType == "peak_stress_period" || conclusionType == "daily_recommendation" ||
         conclusionType == "limiting_factor";
}

}  // namespace vm::indices
