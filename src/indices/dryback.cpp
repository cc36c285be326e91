/*
 * Measures how far substrate moisture has fallen since its peak after the last irrigation.
 * calculateCurrentDryback dates the irrigation by the newest trace of a configured flow or,
 * without one, by a steep rise in the moisture rows, and then looks for the peak that followed.
 * Compute supplies the device, flow and settling time, then words and rates the outcome. Failed
 * reads are not reported as errors: the search goes on with less, down to the current reading as
 * its own peak.
 */
#include "indices/dryback.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>

#include "db/database.h"
#include "db/time_text.h"
#include "indices/index_rules.h"

namespace vm::indices {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

constexpr int64_t kDefaultSettlingMinutes = 20;
// How long after the settling the peak may still come.
constexpr minutes kPeakMargin{15};
// Without rows in the peak window, the first row this long after the run is taken.
constexpr hours kFirstRowReach{2};
constexpr hours kRiseSearch{48};
constexpr hours kPeakSearch{24};
// In percentage points: from 40 to 46 within 10 minutes is 0.6 a minute and counts as irrigation,
// from 40 to 44 is 0.4 and does not.
constexpr double kRisePerMinute = 0.5;
// Two rows further apart than this say too little about how fast the moisture rose.
constexpr double kLongestRiseMinutes = 30;
// No upper bound: every stamp sorts before it.
constexpr const char* kOpenEnd = "9999-12-31 23:59:59";

// The timestamp of the flow's newest row; none when it has none or it does not read as a time.
std::optional<Time> LastRunOf(db::Database& db, const std::string& flowId) {
  auto at = db.Try([&](SQLite::Database& c) -> std::optional<Time> {
    // Newest means the highest row id, not the latest timestamp.
    SQLite::Statement q(c, "SELECT timestamp FROM execution_traces WHERE flow_id = ? ORDER BY id DESC LIMIT 1");
    q.bind(1, flowId);
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    auto t = db::ParseDbTime(q.getColumn(0).getString());
    if (!t) return std::nullopt;
    return *t;
  });
  // A failed query looks the same as a flow without rows, and the caller then searches for a rise
  // instead.
  return at ? *at : std::nullopt;
}

// "settlingMinutes" as whole minutes when it is a JSON number > 0 (cut to a century), else 20.
int64_t SettlingMinutes(const json::Value& settings) {
  const json::Value* v = json::Member(settings, "settlingMinutes");
  if (v == nullptr || !v->is_number()) return kDefaultSettlingMinutes;
  return WholeMinutes(v->get<double>()).value_or(kDefaultSettlingMinutes);
}

// The settings passed with the context win over the stored ones, but an empty text there counts as
// not given. IndexItem must not be null, which Compute checks before calling.
std::string FlowIdOf(const ComputeContext& ctx) {
  const json::Value* given = json::Member(ctx.ConfigSettings, "flowId");
  if (given != nullptr && given->is_string() && !given->get_ref<const std::string&>().empty()) {
    return given->get<std::string>();
  }
  const json::Value* stored = json::Member(ctx.IndexItem->Config.Settings, "flowId");
  return stored != nullptr && stored->is_string() ? stored->get<std::string>() : std::string();
}

}  // namespace

DrybackSearch DrybackCalculator::calculateCurrentDryback(const std::string& deviceId, const std::string& flowId,
                                                         int64_t settlingMinutes, double current) const {
  DrybackSearch out;
  // Starting from the current reading makes the peak equal to it when nothing better is found, so
  // the difference is 0.
  out.Peak = current;
  db::Database* db = history_->Db();
  if (db == nullptr || deviceId.empty()) return out;
  const ZonedTime now = history_->Now();
  // A negative setting becomes 0, and the upper limit keeps the time sums below within range.
  const minutes settling{std::clamp<int64_t>(settlingMinutes, 0, kLongestWindowMinutes)};
  auto bound = [&](Time t) { return TraceHistory::BoundText(ZonedTime{t, now.zone}); };
  auto rowsBetween = [&](const std::string& from, const std::string& to) {
    return history_->ReadRows({.deviceId = deviceId, .range = {from, to}, .blockEndOnly = false});
  };

  if (!flowId.empty()) out.Irrigation = LastRunOf(*db, flowId);
  if (out.Irrigation) {
    const Time t = *out.Irrigation;
    // With 20 minutes of settling, a run at 08:00 is searched until 08:35, or until now if that is
    // earlier.
    const Time end = std::min(t + settling + kPeakMargin, now.instant);
    auto rows = rowsBetween(bound(t), bound(end));
    if (rows && !rows->empty()) {
      auto top = std::max_element(rows->begin(), rows->end(),
                                  [](const SensorRow& a, const SensorRow& b) { return a.Value < b.Value; });
      // When even the highest reading is negative, the peak stays at the current value and has no
      // time. Among equal readings, max_element gives the earliest.
      if (top->Value >= 0) {
        out.Peak = top->Value;
        out.PeakAt = top->At;
      }
    } else {
      // Also reached when the first read failed. The wider range starts at the run again, so its
      // front is the first row after irrigation.
      auto later = rowsBetween(bound(t), bound(t + kFirstRowReach));
      if (later && !later->empty()) {
        out.Peak = later->front().Value;
        out.PeakAt = later->front().At;
      }
    }
    // Returns before Dryback is computed, although the peak so far is already filled in.
    if (now.instant < t + settling) {
      out.Peak = RoundHalfAway(out.Peak, 2);
      return out;  // still settling: no dryback yet
    }
  } else {
    auto rows = rowsBetween(bound(now.instant - kRiseSearch), kOpenEnd);
    // A rise needs a pair of rows; the check also keeps size() − 1 from wrapping around on an
    // empty list.
    if (!rows || rows->size() < 2) {
      out.Peak = RoundHalfAway(current, 2);
      return out;
    }
    std::optional<size_t> rise;
    // Walks from the newest pair backwards, so the latest rise wins. The test for m > 0 comes
    // before the division and skips rows with equal stamps.
    for (size_t i = rows->size() - 1; i >= 1 && !rise; --i) {
      const double m = std::chrono::duration<double, std::ratio<60>>((*rows)[i].At - (*rows)[i - 1].At).count();
      if (m > 0 && m <= kLongestRiseMinutes && ((*rows)[i].Value - (*rows)[i - 1].Value) / m >= kRisePerMinute)
        rise = i;
    }
    if (rise) {
      const SensorRow& r = (*rows)[*rise];
      // The irrigation is dated by the row that ends the steep step, as the actual start is not
      // known. From there the loop follows the moisture up through the settling time and margin.
      out.Irrigation = r.At;
      out.Peak = r.Value;
      out.PeakAt = r.At;
      for (size_t j = *rise; j < rows->size() && (*rows)[j].At <= r.At + settling + kPeakMargin; ++j) {
        if ((*rows)[j].Value > out.Peak) {
          out.Peak = (*rows)[j].Value;
          out.PeakAt = (*rows)[j].At;
        }
      }
    } else {
      // Without a rise the highest reading of the last 24 hours serves as the peak, or the current
      // one, stamped now, if none is higher.
      out.PeakAt = now.instant;
      for (const SensorRow& r : *rows) {
        if (r.At > now.instant - kPeakSearch && r.Value > out.Peak) {
          out.Peak = r.Value;
          out.PeakAt = r.At;
        }
      }
    }
  }
  // Computed before the peak is rounded, so that rounding does not enter the difference. A peak of
  // 62.4 and a current 55.15 give 7.25; a current reading above the peak gives 0.
  out.Dryback = RoundHalfAway(std::max(0.0, out.Peak - current), 2);
  out.Peak = RoundHalfAway(out.Peak, 2);
  return out;
}

Result<ComputeResult> DrybackCalculator::Compute(const ComputeContext& ctx) const {
  auto moisture = ctx.Readings.find("soil_moisture");
  if (moisture == ctx.Readings.end()) {
    return ComputeResult{std::nullopt, "", "unknown",
                         "Incomplete sensor data for Dryback calculation (requires soil_moisture)"};
  }
  // Without an index item both texts stay empty, and the search returns at once with the current
  // reading as peak.
  std::string device;
  std::string flow;
  if (ctx.IndexItem != nullptr) {
    if (auto it = ctx.IndexItem->Config.SensorMappings.find("soil_moisture");
        it != ctx.IndexItem->Config.SensorMappings.end()) {
      device = it->second;
    }
    flow = FlowIdOf(ctx);
  }
  const DrybackSearch s = calculateCurrentDryback(device, flow, SettlingMinutes(ctx.ConfigSettings), moisture->second);
  if (!std::isfinite(s.Dryback) || !std::isfinite(s.Peak)) return NotFiniteResult();

  const TimeZone zone = history_->Now().zone;
  auto text = [&](Time t) { return TraceHistory::BoundText(ZonedTime{t, zone}); };
  std::string msg = "Substrate Dryback: -" + FixedText(s.Dryback, 2) + "% (";
  // The cuts rely on the "YYYY-MM-DD HH:MM:SS" form: the first 16 characters are date and minute,
  // the 5 from position 11 the time of day. A run without a peak time falls through to the last,
  // shortest wording.
  if (s.Irrigation && s.PeakAt) {
    msg += "Flow Run: " + text(*s.Irrigation).substr(0, 16) + ", Peak: " + FixedText(s.Peak, 2) + "% at " +
           text(*s.PeakAt).substr(11, 5) + ")";
  } else if (s.PeakAt) {
    msg += "Peak: " + FixedText(s.Peak, 2) + "% at " + text(*s.PeakAt).substr(11, 5) + ")";
  } else {
    msg += "Peak: " + FixedText(s.Peak, 2) + "%)";
  }
  const CatalogRiskZone* zoneOf =
      ctx.CatalogInfo != nullptr ? FindRiskZone(ctx.CatalogInfo->RiskZones, s.Dryback) : nullptr;
  if (zoneOf != nullptr) return ComputeResult{s.Dryback, "", zoneOf->Status, zoneOf->Label + " - " + msg};
  return ComputeResult{s.Dryback, "", "success", std::move(msg)};
}

TriggerEvaluation DrybackCalculator::EvaluateTrigger(db::TriggerCondition condition, double value, int64_t) const {
  // Judges the value as handed in; neither the strategy nor the history is consulted.
  return Judged(CompareIndexCondition(value, condition), value);
}

}  // namespace vm::indices
