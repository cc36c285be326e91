// The stock of a store at the end of a period, the first activity of a set of labels, and the
// display unit of an amount: the parts of AnalyticsResourceService that the dashboard and the
// profile detail build on.
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "analytics/analysis_period.h"
#include "analytics/resource_display.h"
#include "analytics/resource_usage.h"
#include "analytics/sensor_service_times.h"
#include "db/database.h"
#include "db/resource_profile_store.h"
#include "db/sql_values.h"
#include "hardware/units.h"

namespace vm::analytics {
namespace {

using namespace std::chrono;

// Exactly `n` decimal digits at `pos`, as a number.
std::optional<int> Digits(std::string_view s, size_t pos, size_t n) {
  // A range that runs past the end gives no value instead of reading on, so ParseActivityTime may
  // ask for digits before it has checked the length of its text.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The earliest time of one statement's answer, parsed in `zone` when the text carries no zone.
std::optional<Time> EarliestOf(const SQLite::Column& c, const TimeZone& zone) {
  // MIN over no rows is NULL, which here means no activity; text that does not parse gives the
  // same absent result.
  if (c.isNull()) return std::nullopt;
  return ParseActivityTime(c.getString(), zone);
}

// The scale sets the decimals kept: with 10, 4.26 becomes 42.6, is rounded to 43 and comes back as
// 4.3.
double RoundTo(double v, double scale) { return std::round(v * scale) / scale; }

}  // namespace

// Reads a bare date, or a date and a time parted by a space or a T, with an optional fraction and
// an optional zone; text in another form gives no value. A clock time of 10:00:00+02:00 is first
// taken as 10:00 UTC and then loses the two hours, giving 08:00 UTC. Without a zone the same clock
// time is taken in `zone`.
std::optional<Time> ParseActivityTime(std::string_view text, const TimeZone& zone) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  const auto y = Digits(text, 0, 4), mo = Digits(text, 5, 2), d = Digits(text, 8, 2);
  if (!y || !mo || !d || text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // year_month_day can hold impossible dates, so it takes ok() to turn away a 30 February.
  const year_month_day date{year(*y), month(unsigned(*mo)), day(unsigned(*d))};
  if (!date.ok()) return std::nullopt;
  // A bare date stands for its midnight in `zone`.
  if (text.size() == 10) return zone.FromLocal(LocalTime(local_days(date).time_since_epoch()));

  const char sep = text[10];
  if (sep != ' ' && sep != 'T') return std::nullopt;
  const auto h = Digits(text, 11, 2), mi = Digits(text, 14, 2), s = Digits(text, 17, 2);
  if (!h || !mi || !s || text.size() < 19 || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (*h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  LocalTime local = LocalTime(local_days(date).time_since_epoch()) + hours(*h) + minutes(*mi) + seconds(*s);

  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    size_t n = 0;
    int64_t frac = 0;
    while (pos + 1 + n < text.size() && text[pos + 1 + n] >= '0' && text[pos + 1 + n] <= '9') {
      // Nanoseconds have room for nine digits; a tenth makes the whole text invalid instead of
      // being cut off.
      if (n == 9) return std::nullopt;
      frac = frac * 10 + (text[pos + 1 + n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    // Scales the digits to nanoseconds: ".25" gives 25 with n = 2, and seven more zeros make it
    // 250000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
    local += nanoseconds(frac);
    pos += 1 + n;
  }
  const std::string_view zonePart = text.substr(pos);
  // The clock digits read as if they were UTC, the base for a Z or a numeric offset. Text without
  // a zone does not use it and goes through `zone`.
  const Time wall = Time(local.time_since_epoch());
  if (zonePart.empty()) return zone.FromLocal(local);
  // "Z" only in the RFC 3339 forms; a stored form names its offset.
  if (zonePart == "Z" && sep == 'T') return wall;
  if (zonePart.size() == 6 && (zonePart[0] == '+' || zonePart[0] == '-') && zonePart[3] == ':') {
    const auto oh = Digits(zonePart, 1, 2), om = Digits(zonePart, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    const seconds offset = hours(*oh) + minutes(*om);
    // A positive offset is ahead of UTC, so it is taken off: 10:00 at +05:30 is 04:30 UTC.
    return zonePart[0] == '+' ? wall - offset : wall + offset;
  }
  return std::nullopt;
}

// Finds the earliest time of each label across the compact table and the event traces. The two
// queries run in separate Try calls, so when one fails the other's answer still counts. A label
// with no readable time in either has no entry.
std::map<std::string, Time> AnalyticsResourceService::BatchGetFirstActiveTimes(
    const std::vector<std::string>& labels) const {
  std::map<std::string, Time> out;
  if (labels.empty()) return out;
  const TimeZone zone = time_.GetTimezone();
  const std::string list = LabelListParam(labels);
  (void)db_.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT analytics_label, MIN(bucket_start) AS min_t FROM sensor_readings_compact "
                        "WHERE analytics_label IN (SELECT value FROM json_each(?)) GROUP BY analytics_label");
    q.bind(1, list);
    while (q.executeStep())
      if (auto t = EarliestOf(q.getColumn(1), zone)) out[db::ReadText(q.getColumn(0))] = *t;
  });
  (void)db_.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT analytics_label, MIN(timestamp) AS min_t FROM execution_traces "
                        "WHERE analytics_label IN (SELECT value FROM json_each(?)) AND event_type = 'BLOCK_END' "
                        "GROUP BY analytics_label");
    q.bind(1, list);
    while (q.executeStep()) {
      auto t = EarliestOf(q.getColumn(1), zone);
      if (!t) continue;
      // emplace leaves a time found in the compact table in place and reports that through
      // `added`; the trace's time then replaces it only when it is earlier.
      auto [it, added] = out.emplace(db::ReadText(q.getColumn(0)), *t);
      if (!added && *t < it->second) it->second = *t;
    }
  });
  return out;
}

// Works like the batch form, but keeps a single minimum over all the labels together, absent when
// neither table has a readable time.
std::optional<Time> AnalyticsResourceService::GetFirstActiveTime(const std::vector<std::string>& labels) const {
  if (labels.empty()) return std::nullopt;
  const TimeZone zone = time_.GetTimezone();
  const std::string list = LabelListParam(labels);
  std::optional<Time> first;
  auto earliest = [&](const char* sql) {
    (void)db_.Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      q.bind(1, list);
      if (!q.executeStep()) return;
      // An aggregate without GROUP BY answers one row even when nothing matched, so missing
      // activity arrives as NULL and not as a missing row. Both calls share `first`, which can
      // only move to an earlier time.
      if (auto t = EarliestOf(q.getColumn(0), zone); t && (!first || *t < *first)) first = t;
    });
  };
  earliest(
      "SELECT MIN(bucket_start) AS min_t FROM sensor_readings_compact "
      "WHERE analytics_label IN (SELECT value FROM json_each(?))");
  earliest(
      "SELECT MIN(timestamp) AS min_t FROM execution_traces "
      "WHERE analytics_label IN (SELECT value FROM json_each(?)) AND event_type = 'BLOCK_END'");
  return first;
}

// `known` lets a caller hand in usage it has already summed; a null or empty map there counts as
// unknown and the figure is computed here. A refill or cost query that fails leaves its figures at
// their defaults, so the caller gets a partial answer and no error.
StockInfo AnalyticsResourceService::CalculateStockInfo(const std::string& stockProfileId, Time start, Time end,
                                                       const StockUsage& known) const {
  StockInfo info;
  // The store's unit names what its amounts are meant in: its category's base unit.
  if (auto stock = db_.Try([&](SQLite::Database& c) { return db::FindStockProfile(c, stockProfileId); })) {
    // The default "ml" stays when the store is not found or its unit has no base unit.
    if (std::string base = units_.GetBaseUnit(stock->Unit); !base.empty()) info.baseUnit = base;
  }
  // Refill dates are the grower's calendar dates, compared as text with the period's last day.
  const std::string endDate = DateIn(end, osZone_);
  // Sums the refills dated up to endDate or, with `since`, only those of them recorded after that
  // moment. The comparison is strict, so a refill recorded at the very moment of a measurement
  // counts as part of the measured level.
  auto refilledSql = [&](SQLite::Database& c, const std::string* since) {
    SQLite::Statement q(
        c, std::string("SELECT COALESCE(SUM(amount), 0) FROM resource_refills WHERE stock_profile_id = ?") +
               (since != nullptr ? " AND created_at > ?" : "") + " AND refill_date <= ?");
    int n = 1;
    q.bind(n++, stockProfileId);
    if (since != nullptr) q.bind(n++, *since);
    q.bind(n++, endDate);
    return q.executeStep() ? q.getColumn(0).getDouble() : 0.0;
  };
  if (auto v = db_.Try([&](SQLite::Database& c) { return refilledSql(c, nullptr); })) info.totalRefilled = *v;

  std::vector<std::string> labels;
  if (auto linked = db::ListActiveResourceProfilesOfStock(db_, stockProfileId))
    for (const auto& p : *linked)
      for (auto& l : p.Labels()) labels.push_back(std::move(l));

  double rate = 0;
  if (!labels.empty()) {
    const bool haveAllTime = known.allTime != nullptr && !known.allTime->empty();
    info.totalConsumed = haveAllTime ? LabelsVolume(*known.allTime, labels)
                                     : CalculateTotalUsageByLabels(labels, db::kZeroTime, end).Volume();
    // The rate is the use per day over the period, over the last week for periods under a day, and
    // only since the labels' first activity when that came later.
    Time windowStart = start;
    double days = CalculatePeriodDays(start, end);
    if (days < 1) {
      // The seven days are taken off the local clock, so the window starts at the same hour of day
      // even across a daylight saving change.
      windowStart = osZone_.FromLocal(osZone_.ToLocal(end) - std::chrono::days(7));
      days = 7;
    }
    std::optional<Time> first;
    if (known.firstActive != nullptr && !known.firstActive->empty()) {
      for (const auto& l : labels)
        if (auto it = known.firstActive->find(l); it != known.firstActive->end() && (!first || it->second < *first))
          first = it->second;
    } else {
      first = GetFirstActiveTime(labels);
    }
    const bool sinceFirst = first.has_value() && *first > windowStart;
    if (sinceFirst) {
      windowStart = *first;
      // The floor of 0.1 day keeps a very recent start from inflating the rate: 10 ml used within
      // the last hour gives 10 / 0.1 = 100 a day, not 240.
      days = std::max(0.1, SpanSeconds(*first, end) / 3600 / 24);
    }
    // The caller's period sums fit only while the window is still the requested period, neither
    // widened to a week nor cut at the first activity.
    if (!sinceFirst && windowStart == start && known.period != nullptr && !known.period->empty()) {
      rate = LabelsVolume(*known.period, labels) / days;
    } else if (sinceFirst) {
      // Nothing was used before this window began, so the all-time sum is also the window's sum
      // and needs no further query.
      rate = info.totalConsumed / days;
    } else {
      rate = CalculateTotalUsageByLabels(labels, windowStart, end).Volume() / days;
    }
  }

  // What remains: the latest measured level, plus what was refilled after it and less what was
  // used since; without a measurement, everything refilled less everything used.
  struct Checkpoint {
    // Kept as the stored text, because refilledSql binds it unchanged for its comparison with
    // created_at.
    std::string at;
    double amount = 0;
  };
  auto checkpoint = db_.Try([&](SQLite::Database& c) -> std::optional<Checkpoint> {
    // Of several measurements with the same time, the one recorded last wins.
    SQLite::Statement q(c,
                        "SELECT checkpoint_time, actual_amount FROM resource_stock_checkpoints "
                        "WHERE stock_profile_id = ? AND checkpoint_time <= ? "
                        "ORDER BY checkpoint_time DESC, created_at DESC LIMIT 1");
    q.bind(1, stockProfileId);
    db::BindTime(q, 2, end);
    if (!q.executeStep()) return std::nullopt;
    return Checkpoint{db::ReadText(q.getColumn(0)), q.getColumn(1).getDouble()};
  });
  // The outer test catches a failed query, the inner one a store with no measurement up to `end`;
  // both fall back to refills less use.
  if (checkpoint && *checkpoint) {
    const Checkpoint& cp = **checkpoint;
    double later = 0;
    if (auto v = db_.Try([&](SQLite::Database& c) { return refilledSql(c, &cp.at); })) later = *v;
    double usedSince = 0;
    if (!labels.empty()) {
      auto at = db::ParseDbTime(cp.at);
      usedSince = CalculateTotalUsageByLabels(labels, at ? *at : db::kZeroTime, end).Volume();
    }
    // A measured level of 500, with 1000 refilled and 200 used since, leaves 1300.
    info.remaining = cp.amount + later - usedSince;
  } else {
    info.remaining = info.totalRefilled - info.totalConsumed;
  }

  (void)db_.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT currency, COALESCE(SUM(price), 0) AS total FROM resource_refills "
                        "WHERE stock_profile_id = ? AND refill_date <= ? GROUP BY currency");
    q.bind(1, stockProfileId);
    q.bind(2, endDate);
    while (q.executeStep()) {
      const double total = q.getColumn(1).getDouble();
      if (total <= 0) continue;
      std::string currency = db::ReadText(q.getColumn(0));
      if (currency.empty()) currency = "$";
      // Added and not assigned, because refills without a currency and refills in "$" end up in
      // the same entry.
      info.totalCost[currency] += total;
      // The cost of the used share: 40 paid for 2000 refilled, with 500 used, gives 10. The test
      // avoids dividing by zero when nothing was refilled.
      if (info.totalRefilled > 0) info.consumedCost[currency] += total / info.totalRefilled * info.totalConsumed;
    }
  });

  // Without any use there is nothing to forecast from and the figure is 0; 900 left at 70 a day
  // gives 12.9.
  info.daysLeft = rate > 0 ? RoundTo(info.remaining / rate, 10) : 0;
  return info;
}

DisplayAmount AnalyticsResourceService::GetDisplayUnitAndValue(const std::string& unit, double amount) const {
  return DisplayUnits(db_, units_).Show(unit, amount);
}

}  // namespace vm::analytics
