/*
 * Provides the program's clock and time zone, and converts and formats instants, local readings
 * and durations. TimeService adds an offset to an injected clock while simulating, so virtual time
 * jumps but then runs at normal speed. LoadSettings takes the zone from the settings store;
 * SetTimezone changes it at once and queues the save. One shared mutex guards the zone, its name
 * and the simulation state, and store access happens outside it so that readers don't wait for the
 * database.
 */
#include "core/time_service.h"

#include <date/tz.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>

#include "core/log.h"

namespace vm {
namespace {

using namespace std::chrono;

// Instants and offsets are nanosecond counts; sums and differences of far-apart instants clamp
// to the representable range instead of wrapping.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum can overflow only when both operands have the same sign, so the sign of `b` tells which
  // end was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // A difference overflows only with operands of opposite sign: taking away a negative `b` passes
  // the upper end, a positive one the lower.
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

Time Shift(Time t, nanoseconds offset) {
  return Time(Time::duration(SaturatingAdd(t.time_since_epoch().count(), offset.count())));
}

nanoseconds Between(Time later, Time earlier) {
  return nanoseconds(SaturatingSub(later.time_since_epoch().count(), earlier.time_since_epoch().count()));
}

seconds LocalOffset(Time t) {
  // Floor, not a cast, so an instant before 1970 with a fraction falls into the second that
  // contains it.
  std::time_t tt = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  // Fails when the year does not fit std::tm; the instant is then treated as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return seconds(0);
  return seconds(tm.tm_gmtoff);
}

// These two only relabel the count between the clock types; the caller must have added or removed
// the zone offset itself.
LocalTime AsLocal(Time t) { return LocalTime(duration_cast<nanoseconds>(t.time_since_epoch())); }
Time AsSys(LocalTime l) { return Time(duration_cast<Time::duration>(l.time_since_epoch())); }

// The date library has a local time type of its own, distinct from the std::chrono one.
date::local_time<nanoseconds> ToDate(LocalTime l) { return date::local_time<nanoseconds>(l.time_since_epoch()); }

// Appends "." and the fraction of `value / 10^prec` without trailing zeros (nothing when it is
// zero) and answers the whole part.
uint64_t AppendFraction(uint64_t value, int prec, std::string& out) {
  char digits[16];
  int n = 0;
  bool print = false;
  // Digits come lowest first, and zeros are skipped until one differs from 0, which trims the
  // trailing ones. With `prec` 3, 1500 appends ".5" and 1050 appends ".05"; both answer 1. `prec`
  // must not exceed the 16 places of `digits`.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(value % 10);
    print = print || digit != 0;
    if (print) digits[n++] = static_cast<char>('0' + digit);
    value /= 10;
  }
  if (print) {
    out += '.';
    while (n > 0) out += digits[--n];
  }
  return value;
}

}  // namespace

// --- clocks ---

namespace {
class RealClock final : public Clock {
 public:
  Time Now() const override { return system_clock::now(); }
};
}  // namespace

NowFunction OrSystemNow(NowFunction now) {
  if (now) return now;
  return [] { return std::chrono::system_clock::now(); };
}

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

// --- zones ---

Result<TimeZone> TimeZone::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return Utc();
  if (name == "Local") return Local();
  try {
    // locate_zone throws for a name it does not know. The zone it points to belongs to the
    // library's database, so TimeZone doesn't free it.
    return TimeZone(Kind::Iana, date::locate_zone(name));
  } catch (const std::exception&) {
    // Not in the database, or no database on this host.
    return Error("unknown time zone " + std::string(name));
  }
}

TimeZone TimeZone::Utc() { return TimeZone(Kind::Utc, nullptr); }
TimeZone TimeZone::Local() { return TimeZone(Kind::Local, nullptr); }

std::string TimeZone::Name() const {
  switch (kind_) {
    case Kind::Utc:
      return "UTC";
    case Kind::Local:
      return "Local";
    case Kind::Iana:
      break;
  }
  // Only the Iana kind has a zone pointer; the other two hold null and must return before this.
  return std::string(zone_->name());
}

seconds TimeZone::OffsetAt(Time t) const {
  switch (kind_) {
    case Kind::Utc:
      return seconds(0);
    case Kind::Local:
      return LocalOffset(t);
    case Kind::Iana:
      break;
  }
  return zone_->get_info(floor<seconds>(t)).offset;
}

// An instant has exactly one offset in a zone, so no choice is needed here, unlike in FromLocal.
LocalTime TimeZone::ToLocal(Time t) const { return AsLocal(Shift(t, OffsetAt(t))); }

Time TimeZone::FromLocal(LocalTime local) const {
  // The reading taken as if it were UTC; subtracting the right offset from it gives the real
  // instant.
  Time asUtc = AsSys(local);
  switch (kind_) {
    case Kind::Utc:
      return asUtc;
    case Kind::Local: {
      // The process zone only answers offsets at instants: try the offsets in force a day before
      // and a day after, keeping each candidate that reads back as `local`.
      seconds before = LocalOffset(Shift(asUtc, -hours(24)));
      seconds after = LocalOffset(Shift(asUtc, hours(24)));
      Time a = Shift(asUtc, -before);
      Time b = Shift(asUtc, -after);
      bool aFits = LocalOffset(a) == before;
      bool bFits = LocalOffset(b) == after;
      // Both fit when the clock was set back. For 02:30 on a change from +02:00 to +01:00 at
      // 03:00, `a` is 00:30 UTC and `b` 01:30 UTC, and the earlier is taken.
      if (aFits && bFits) return std::min(a, b);
      if (bFits) return b;
      // For 02:30 skipped by a change from +01:00 to +02:00 at 02:00, `a` is 01:30 UTC and `b`
      // 00:30 UTC. Neither reads back, and `a` then shows as 03:30.
      return a;  // fits, or `local` falls into a gap: read with the offset before it
    }
    case Kind::Iana:
      break;
  }
  date::local_info info = zone_->get_info(std::chrono::floor<seconds>(ToDate(local)));
  // unique and ambiguous: `first` is the (earlier) reading; nonexistent: `first` is the period
  // before the gap.
  return Shift(asUtc, -info.first.offset);
}

Time TimeZone::StartOfDay(LocalTime reading) const {
  LocalTime midnight = floor<days>(reading);
  if (kind_ != Kind::Iana) return FromLocal(midnight);
  // If the clock jumps from 23:30 to 00:30, the new day's first instant reads 00:30, but midnight
  // taken with the old offset would read 01:00. Hence the separate case for a skipped midnight.
  date::local_info info = zone_->get_info(std::chrono::floor<seconds>(ToDate(midnight)));
  // A skipped midnight: the day begins with the change itself.
  if (info.result == date::local_info::nonexistent) return Time(info.second.begin);
  return Shift(AsSys(midnight), -info.first.offset);
}

// --- zoned times ---

year_month_day ZonedTime::Date() const { return year_month_day(floor<days>(Local())); }

// This is the clock reading, not the time elapsed since StartOfDay: 03:30 gives 3.5 hours even if
// an hour was skipped that night.
nanoseconds ZonedTime::TimeOfDay() const {
  LocalTime l = Local();
  return l - floor<days>(l);
}

weekday ZonedTime::Weekday() const { return weekday(floor<days>(Local())); }

Time ZonedTime::StartOfDay() const { return zone.StartOfDay(Local()); }

std::string ZonedTime::Rfc3339() const { return FormatRfc3339(instant, zone); }

std::string FormatRfc3339(Time t, const TimeZone& zone) {
  // Looked up once and used for both the reading and the suffix, so the two agree.
  seconds offset = zone.OffsetAt(t);
  LocalTime local = AsLocal(Shift(t, offset));
  auto day = floor<days>(local);
  year_month_day ymd{day};
  nanoseconds sinceMidnight = local - day;
  // Since the day was rounded down, `sinceMidnight` is not negative even before 1970, and the
  // unsigned cast below holds.
  int64_t secs = duration_cast<seconds>(sinceMidnight).count();
  uint64_t nanos = static_cast<uint64_t>((sinceMidnight - seconds(secs)).count());
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out = buf;
  // `nanos` is below 10^9, so the whole part is 0 and can be ignored; 120 ms appends ".12".
  AppendFraction(nanos, 9, out);
  int64_t off = offset.count();
  // Any zone whose offset is zero at this instant gets "Z", not only UTC.
  if (off == 0) return out + "Z";
  int64_t a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', static_cast<int>(a / 3600),
                static_cast<int>(a / 60 % 60));
  return out + buf;
}

std::string FormatDuration(nanoseconds d) {
  int64_t v = d.count();
  bool negative = v < 0;
  // Unsigned, so the most negative count has a magnitude too.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  if (u == 0) return "0s";
  // Below one second a single unit with a fraction is used: 1,500,000 ns becomes "1.5ms".
  if (u < 1'000'000'000) {
    int prec;
    const char* unit;
    if (u < 1'000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    uint64_t whole = AppendFraction(u, prec, frac);
    out = std::to_string(whole) + frac + unit;
  } else {
    std::string frac;
    uint64_t secs = AppendFraction(u, 9, frac);
    // Built from the right, with larger units put in front only when they are reached: 5400 s
    // gives "0s", then "30m0s", then "1h30m0s".
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (uint64_t hrs = mins / 60; hrs > 0) out = std::to_string(hrs) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

// --- the service ---

TimeService::TimeService(SettingsStore* store, const Clock& clock) : store_(store), clock_(clock) {}

// Queued saves use `this`, so they must finish before the members go away.
TimeService::~TimeService() { saves_.WaitIdle(); }

void TimeService::LoadSettings() {
  std::vector<SettingRow> rows;
  if (store_ != nullptr) {
    auto listed = store_->ListCategory(kTimeSettingCategory);
    if (listed.ok()) {
      rows = std::move(*listed);
    } else {
      log::Warn("Failed to load time settings (might be first run)", {{"error", listed.error()}});
    }
  }
  std::string name;
  {
    std::unique_lock lk(mu_);
    for (const auto& row : rows) {
      // If several rows carry the key, the last one decides.
      if (row.key != kTimezoneSettingKey) continue;
      auto zone = TimeZone::Load(row.value);
      if (zone.ok()) {
        timezone_ = *zone;
        timezoneName_ = row.value;
      } else {
        log::Error("Invalid timezone in DB, defaulting to UTC", {{"tz", row.value}, {"error", zone.error()}});
        // Falls back in memory only; the stored row is left as it is.
        timezone_ = TimeZone::Utc();
        timezoneName_ = "UTC";
      }
    }
    name = timezoneName_;
  }
  log::Info("TimeService initialized", {{"timezone", name}});
}

// The caller must hold `mu_`. It isn't locked here because GetStatus already holds it, and locking
// a shared mutex twice in one thread is undefined.
Time TimeService::ShiftedNowLocked() const {
  Time real = clock_.Now();
  return isSimulating_ ? Shift(real, simulationOffset_) : real;
}

Time TimeService::Now() const {
  std::shared_lock lk(mu_);
  return ShiftedNowLocked();
}

ZonedTime TimeService::LocalNow() const {
  Time now = Now();
  return ZonedTime{now, GetTimezone()};
}

TimeZone TimeService::GetTimezone() const {
  std::shared_lock lk(mu_);
  return timezone_;
}

std::string TimeService::TimezoneName() const {
  std::shared_lock lk(mu_);
  return timezoneName_;
}

void TimeService::EnableSimulation(bool on, Time start) {
  std::unique_lock lk(mu_);
  isSimulating_ = on;
  if (!on) {
    lk.unlock();
    log::Info("Time Simulation DISABLED (Returning to Real Time)");
    return;
  }
  Time real = clock_.Now();
  // Time::min() as the start means "from now on", an offset of 0. Otherwise, with a real time of
  // 10:00 and a start of 12:00 the offset is +2 h, and at 10:05 Now answers 12:05.
  simulationOffset_ = start == Time::min() ? nanoseconds(0) : Between(start, real);
  Time virtualStart = Shift(real, simulationOffset_);
  // Unlocked before logging, so readers of the time don't wait for the log.
  lk.unlock();
  log::Info("Time Simulation ENABLED (Time Shifted)",
            {{"virtual_start", FormatRfc3339(virtualStart, TimeZone::Local())}});
}

void TimeService::SetVirtualTime(Time t) {
  {
    std::unique_lock lk(mu_);
    // Outside a simulation the call changes nothing and logs nothing.
    if (!isSimulating_) return;
    simulationOffset_ = Between(t, clock_.Now());
  }
  log::Info("Virtual Time Jumped (Shifted)", {{"new_base", FormatRfc3339(t, TimeZone::Local())}});
}

bool TimeService::IsSimulating() const {
  std::shared_lock lk(mu_);
  return isSimulating_;
}

// Switching the simulation off does not reset the offset, so a value other than 0 does not mean
// that one is running.
nanoseconds TimeService::SimulationOffset() const {
  std::shared_lock lk(mu_);
  return simulationOffset_;
}

Status TimeService::SetTimezone(const std::string& name) {
  // Checked before anything is touched: an unknown name leaves both the zone in force and the
  // stored setting unchanged.
  auto zone = TimeZone::Load(name);
  if (!zone.ok()) return zone.error();
  {
    std::unique_lock lk(mu_);
    // Zone and name change under one lock, so GetStatus can't pair the new name with the old zone.
    timezone_ = *zone;
    timezoneName_ = name;
  }
  // The caller does not wait for the database; a failed save is logged by SaveSetting and the
  // zone stays in force until the process ends.
  if (store_ != nullptr) saves_.Submit([this, name] { (void)SaveSetting(kTimezoneSettingKey, name, "string"); });
  return Status::Ok();
}

Status TimeService::SaveSetting(const std::string& key, const std::string& value, const std::string& dataType) {
  // The row is stamped from `clock_` directly, so it carries unshifted time even during a
  // simulation. No guarded state is read, so a slow store holds up no reader.
  Status st =
      store_ == nullptr
          ? Status(Error("no settings store"))
          : store_->Save(SettingRow{key, value, kTimeSettingCategory, dataType, kTimeSettingDescription, clock_.Now()});
  if (!st.ok()) log::Error("Failed to save time setting", {{"key", key}, {"error", st.error()}});
  return st;
}

json::Value TimeService::GetStatus() const {
  // One lock covers the whole answer, so its values belong together. "now" and "localNow" are the
  // same instant, written in the process zone and in the configured zone.
  std::shared_lock lk(mu_);
  Time now = ShiftedNowLocked();
  return json::Map({{"now", FormatRfc3339(now, TimeZone::Local())},
                    {"localNow", FormatRfc3339(now, timezone_)},
                    {"timezone", timezoneName_},
                    {"isSimulating", isSimulating_},
                    {"simulationOffset", FormatDuration(simulationOffset_)}});
}

void TimeService::WaitForSaves() { saves_.WaitIdle(); }

}  // namespace vm
