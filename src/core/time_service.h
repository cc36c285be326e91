#pragma once
// The clock of the grower's day: the operating system's clock plus a configured IANA time zone
// (setting "system.timezone", "UTC" by default) and a simulation offset that shifts "now" for
// trying out schedules. Everything that reasons about the local day (schedule windows, the day
// reset, journal and session stamps, daily sums, analytics periods) takes "now" and the zone from
// here; time-outs and waits use a steady clock instead.
//
//   ManualClock clock(start);                       // tests; SystemClock() in the process
//   TimeService time(&store, clock);
//   time.LoadSettings();
//   ZonedTime local = time.LocalNow();
//   std::chrono::year_month_day today = local.Date();
//
// Zones come from the operating system's zone database (/usr/share/zoneinfo). Besides the IANA
// names, "UTC" and "Local" (the process's own zone, as the TZ variable or /etc/localtime set it)
// resolve; the empty name is UTC.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/executor.h"
#include "core/json.h"

namespace date {
class time_zone;
}

namespace vm {

using Time = std::chrono::system_clock::time_point;
// A wall-clock reading in some zone, not bound to an instant until a zone interprets it.
using LocalTime = std::chrono::local_time<std::chrono::nanoseconds>;

// --- clocks ---

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The operating system's clock; one shared instance.
const Clock& SystemClock();

// A service's reading of the wall clock, handed in so that tests can set the time.
using NowFunction = std::function<Time()>;
// `now`, or the operating system's clock when it is empty.
NowFunction OrSystemNow(NowFunction now);

// A clock that moves only when told to (tests, replays). Safe to read from any task.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start) : now_(start.time_since_epoch().count()) {}
  Time Now() const override { return Time(Time::duration(now_.load())); }
  void Set(Time t) { now_.store(t.time_since_epoch().count()); }
  void Advance(Time::duration d) { now_.fetch_add(d.count()); }

 private:
  std::atomic<Time::rep> now_;
};

// --- zones ---

class TimeZone {
 public:
  // "", "UTC", "Local" or an IANA name (links such as "US/Eastern" included). Names are
  // case-sensitive. An unknown name fails with "unknown time zone <name>".
  static Result<TimeZone> Load(std::string_view name);
  static TimeZone Utc();
  static TimeZone Local();

  // "UTC", "Local" or the IANA name as the database spells it.
  std::string Name() const;
  // Offset from UTC in effect at `t` (daylight saving included).
  std::chrono::seconds OffsetAt(Time t) const;
  LocalTime ToLocal(Time t) const;
  // The instant a wall-clock reading stands for. A reading that occurs twice (clocks set back)
  // takes the earlier instant; one that does not occur (clocks set forward) is read with the
  // offset before the change, so it lands as far after the change as it was after its start.
  Time FromLocal(LocalTime local) const;
  // The first instant of the local day that `reading` falls on: its midnight, or the clock change
  // when midnight is skipped ("Local" reads a skipped midnight as FromLocal does).
  Time StartOfDay(LocalTime reading) const;

  bool operator==(const TimeZone& other) const { return kind_ == other.kind_ && zone_ == other.zone_; }

 private:
  enum class Kind { Utc, Local, Iana };
  TimeZone(Kind kind, const date::time_zone* zone) : kind_(kind), zone_(zone) {}
  Kind kind_ = Kind::Utc;
  const date::time_zone* zone_ = nullptr;  // owned by the zone database, lives as long as the process
};

// An instant together with the zone it is read in.
struct ZonedTime {
  Time instant;
  TimeZone zone;

  std::chrono::seconds Offset() const { return zone.OffsetAt(instant); }
  LocalTime Local() const { return zone.ToLocal(instant); }
  // The civil date in the zone ("today" for the grower).
  std::chrono::year_month_day Date() const;
  // Time of day in the zone, since local midnight.
  std::chrono::nanoseconds TimeOfDay() const;
  std::chrono::weekday Weekday() const;
  // The instant at which this local day began (TimeZone::StartOfDay).
  Time StartOfDay() const;
  // RFC 3339 with the fraction (trailing zeros dropped) and the zone's offset, "Z" at offset 0:
  // "2026-01-15T12:00:00.5+02:00".
  std::string Rfc3339() const;
};

// RFC 3339 text of `t` in `zone`, as ZonedTime::Rfc3339.
std::string FormatRfc3339(Time t, const TimeZone& zone);

// Duration text: hours, minutes and seconds ("1h2m3.5s", "1m30s", "2h0m0s"), larger units left
// out while zero, fractional seconds as decimals without trailing zeros; under a second in ms,
// µs or ns ("1.5ms", "250µs", "7ns"); a minus sign in front when negative; "0s" for none.
std::string FormatDuration(std::chrono::nanoseconds d);

// --- settings seam ---

// One row of the runtime settings as the time service reads and writes it.
struct SettingRow {
  std::string key;
  std::string value;
  std::string category;
  std::string dataType;
  std::string description;
  Time updatedAt{};
};

// Where runtime settings live (the settings table, implemented in src/db).
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // Every row of the category, in stored order.
  virtual Result<std::vector<SettingRow>> ListCategory(const std::string& category) = 0;
  // Writes the whole row, inserting it or replacing the stored row with the same key.
  virtual Status Save(const SettingRow& row) = 0;
};

// --- the service ---

inline constexpr const char* kTimezoneSettingKey = "system.timezone";
inline constexpr const char* kTimeSettingCategory = "Time";
inline constexpr const char* kTimeSettingDescription = "System time configuration";

class TimeService {
 public:
  // `store` may be null: nothing is then loaded and zone changes last until the process ends.
  // Both must outlive the service. Starts on UTC, named "UTC", not simulating.
  explicit TimeService(SettingsStore* store, const Clock& clock = SystemClock());
  // Waits for zone saves still running.
  ~TimeService();
  TimeService(const TimeService&) = delete;
  TimeService& operator=(const TimeService&) = delete;

  // Takes the zone from the "system.timezone" row of category "Time". A row that does not resolve
  // falls back to UTC (logged); a failed read keeps the current zone (logged as a warning).
  void LoadSettings();

  // The real time, plus the offset while simulating.
  Time Now() const;
  // Now() in the configured zone.
  ZonedTime LocalNow() const;
  // The configured zone, UTC when none is set.
  TimeZone GetTimezone() const;
  // The configured name as it was given ("" stays "").
  std::string TimezoneName() const;

  // Turns simulation on or off. On: the offset becomes `start` minus the real time, or zero when
  // `start` is Time::min() (the zero time of the records). Off: the stored offset is kept for the
  // status but no longer applied.
  void EnableSimulation(bool on, Time start);
  // While simulating, shifts the offset so that Now() continues from `t`; otherwise does nothing.
  void SetVirtualTime(Time t);
  bool IsSimulating() const;
  std::chrono::nanoseconds SimulationOffset() const;

  // Resolves and applies the zone, then stores it on a background task without waiting for it.
  // An unknown name changes nothing and answers the error.
  Status SetTimezone(const std::string& name);
  // Writes one row of category "Time" (description "System time configuration", update time the
  // real clock's now). A failure is logged and answered.
  Status SaveSetting(const std::string& key, const std::string& value, const std::string& dataType);

  // {"isSimulating", "localNow", "now" (in the process's local zone), "simulationOffset",
  // "timezone"}, both times from the same shifted instant.
  json::Value GetStatus() const;

  // Waits until background saves started so far have finished (tests, orderly shutdown).
  void WaitForSaves();

 private:
  Time ShiftedNowLocked() const;

  SettingsStore* store_;
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  TimeZone timezone_ = TimeZone::Utc();
  std::string timezoneName_ = "UTC";
  bool isSimulating_ = false;
  std::chrono::nanoseconds simulationOffset_{0};
  // Last member: destroyed first, so saves that still run see a whole service. One worker keeps the
  // saves in the order of the changes (the last one wins); past 64 waiting a save is refused.
  BoundedExecutor saves_{ExecutorLimits{.name = "time settings", .maxWorkers = 1, .queueCapacity = 64}};
};

}  // namespace vm
