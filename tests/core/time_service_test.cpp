/*
 * Tests time handling from the bottom up: duration text, time zones, the TimeService built on
 * them, and the REST handlers in front of it. The service gets a clock that is moved by hand and a
 * settings store in memory, so the expected times are exact. A zone change takes effect at once
 * while its saving is finished separately, so tests call WaitForSaves before they look at the
 * store. Simulation is an offset added to the clock, so virtual time keeps running when the clock
 * advances.
 */
#include "core/time_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/time_api.h"

namespace vm {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// An instant from a UTC civil reading.
Time Utc(year_month_day d, nanoseconds sinceMidnight = 0ns) {
  // The sum is in nanoseconds, and the cast brings it to the tick of Time, which may be coarser.
  return Time(duration_cast<Time::duration>(sys_days(d).time_since_epoch() + sinceMidnight));
}
LocalTime Wall(year_month_day d, nanoseconds sinceMidnight = 0ns) {
  // A wall reading carries no zone; it becomes an instant only through TimeZone::FromLocal.
  return LocalTime(local_days(d).time_since_epoch() + sinceMidnight);
}

// An unknown name marks the test as failed and gives UTC, so the caller never dereferences a
// failed result.
TimeZone Zone(const std::string& name) {
  auto z = TimeZone::Load(name);
  EXPECT_TRUE(z.ok()) << name << ": " << (z.ok() ? "" : z.error().Message());
  return z.ok() ? *z : TimeZone::Utc();
}

// The settings table as the service sees it, in memory; records what was saved.
class FakeStore : public SettingsStore {
 public:
  Result<std::vector<SettingRow>> ListCategory(const std::string& category) override {
    // Saves can arrive while the test thread goes on, so the rows are guarded here and tests take
    // the same lock before reading saves.
    std::lock_guard lk(mu);
    if (failList) return Error("no such table: system_settings");
    std::vector<SettingRow> out;
    for (const auto& r : rows)
      if (r.category == category) out.push_back(r);
    return out;
  }
  Status Save(const SettingRow& row) override {
    std::lock_guard lk(mu);
    // Recorded before the failure check, so saves also lists attempts that were refused.
    saves.push_back(row);
    if (failSave) return Error("database is locked");
    // Rows are matched by key alone: a known key is replaced in place and a new one is appended.
    for (auto& r : rows) {
      if (r.key == row.key) {
        r = row;
        return Status::Ok();
      }
    }
    rows.push_back(row);
    return Status::Ok();
  }

  std::mutex mu;
  std::vector<SettingRow> rows;
  std::vector<SettingRow> saves;
  bool failList = false;
  bool failSave = false;
};

// A winter instant, when Sofia is at +02:00; July instants in the tests show the change to +03:00.
const Time kWinter = Utc(2026y / January / 15, 10h);

class TimeServiceTest : public ::testing::Test {
 protected:
  // The order matters: time uses both clock and store, so they are built before it and destroyed
  // after it.
  ManualClock clock{kWinter};
  FakeStore store;
  TimeService time{&store, clock};
};

// --- duration text ---

TEST(DurationTextTest, WritesHoursMinutesSecondsAndSmallUnits) {
  struct Case {
    nanoseconds d;
    const char* text;
  };
  // Below one second a single unit is used, with a fraction where needed: 1500ns is 1.5
  // microseconds. From one second on, the text starts at the largest unit in use and keeps the
  // smaller ones even when zero, so 60s is "1m0s". Hours are the largest unit, so a day is
  // "24h0m0s". The lowest int64_t has no positive counterpart, so its magnitude, one above the
  // maximum, cannot be had by plain negation.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1ms, "1ms"},
      {1'500'000ns, "1.5ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {2h, "2h0m0s"},
      {24h, "24h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-90s, "-1m30s"},
      {-1500ns, "-1.5\xC2\xB5s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count() << "ns";
}

// --- zones ---

TEST(TimeZoneTest, ResolvesIanaNamesAndTheSpecialNames) {
  struct Case {
    const char* name;
    const char* resolved;
  };
  // An alias keeps the name it was asked for: US/Eastern is not turned into another name. The
  // empty name is the exception and reports UTC.
  const Case cases[] = {
      {"", "UTC"},
      {"UTC", "UTC"},
      {"Local", "Local"},
      {"Europe/Sofia", "Europe/Sofia"},
      {"America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
      {"US/Eastern", "US/Eastern"},
      {"Etc/GMT+5", "Etc/GMT+5"},
  };
  for (const auto& c : cases) {
    auto z = TimeZone::Load(c.name);
    ASSERT_TRUE(z.ok()) << c.name;
    EXPECT_EQ(z->Name(), c.resolved);
  }
}

TEST(TimeZoneTest, RejectsNamesOutsideTheDatabase) {
  // Besides an invented place, these are a wrong letter case, a bare folder, a path leading out of
  // the database, a database file that holds no zone, and an abbreviation.
  for (const char* name : {"Mars/Olympus_Mons", "europe/sofia", "Europe/", "../../etc/passwd", "zone.tab", "EEST"}) {
    auto z = TimeZone::Load(name);
    ASSERT_FALSE(z.ok()) << name;
    EXPECT_EQ(z.error().Message(), std::string("unknown time zone ") + name);
  }
}

TEST(TimeZoneTest, ReadsInstantsWithTheOffsetInForce) {
  struct Case {
    const char* zone;
    Time t;
    const char* text;
    year_month_day date;
  };
  // Date is the local day, not the UTC one. 22:30 UTC on 15 July is 01:30 on the 16th in Sofia,
  // while 03:00 UTC on 15 January is still 22:00 on the 14th in New York. Fractions lose their
  // trailing zeros, so 500ms is ".5", and whole seconds have no fraction.
  const Case cases[] = {
      {"UTC", kWinter, "2026-01-15T10:00:00Z", 2026y / January / 15},
      {"Europe/Sofia", Utc(2026y / January / 15, 10h + 500ms), "2026-01-15T12:00:00.5+02:00", 2026y / January / 15},
      {"Europe/Sofia", Utc(2026y / July / 15, 22h + 30min), "2026-07-16T01:30:00+03:00", 2026y / July / 16},
      // The spring change: 03:00 local becomes 04:00 at 01:00 UTC.
      {"Europe/Sofia", Utc(2026y / March / 29, 59min + 59s), "2026-03-29T02:59:59+02:00", 2026y / March / 29},
      {"Europe/Sofia", Utc(2026y / March / 29, 1h), "2026-03-29T04:00:00+03:00", 2026y / March / 29},
      {"America/New_York", Utc(2026y / January / 15, 3h + 123ms), "2026-01-14T22:00:00.123-05:00",
       2026y / January / 14},
      {"Asia/Kolkata", kWinter, "2026-01-15T15:30:00+05:30", 2026y / January / 15},
      {"Europe/Sofia", Utc(2026y / January / 15, 1ns), "2026-01-15T02:00:00.000000001+02:00", 2026y / January / 15},
  };
  for (const auto& c : cases) {
    ZonedTime z{c.t, Zone(c.zone)};
    EXPECT_EQ(z.Rfc3339(), c.text) << c.zone;
    EXPECT_EQ(z.Date(), c.date) << c.text;
  }
}

TEST(TimeZoneTest, MapsWallClockReadingsBackToInstants) {
  TimeZone sofia = Zone("Europe/Sofia");
  struct Case {
    LocalTime wall;
    Time instant;
  };
  // At the autumn change 03:30 is both 00:30 UTC at +03:00 and 01:30 UTC at +02:00, and the first
  // is chosen. The skipped 03:30 in spring, taken at +02:00, is 01:30 UTC.
  const Case cases[] = {
      {Wall(2026y / January / 15, 12h), Utc(2026y / January / 15, 10h)},
      {Wall(2026y / July / 16, 1h + 30min), Utc(2026y / July / 15, 22h + 30min)},
      // Skipped by the spring change: read with the winter offset, landing at 04:30 summer time.
      {Wall(2026y / March / 29, 3h + 30min), Utc(2026y / March / 29, 1h + 30min)},
      // Occurs twice in autumn: the earlier, still in summer time.
      {Wall(2026y / October / 25, 3h + 30min), Utc(2026y / October / 25, 30min)},
  };
  for (const auto& c : cases) EXPECT_EQ(sofia.FromLocal(c.wall), c.instant) << c.wall.time_since_epoch().count();
  EXPECT_EQ(TimeZone::Utc().FromLocal(Wall(2026y / May / 1, 8h)), Utc(2026y / May / 1, 8h));
}

TEST(TimeZoneTest, DayOfTheGrowerStartsAtLocalMidnight) {
  // The instant is 01:30 on 16 July in Sofia, so the day began at 21:00 UTC on the 15th and the
  // weekday is that of the 16th.
  ZonedTime summer{Utc(2026y / July / 15, 22h + 30min), Zone("Europe/Sofia")};
  EXPECT_EQ(summer.StartOfDay(), Utc(2026y / July / 15, 21h));
  EXPECT_EQ(summer.TimeOfDay(), 1h + 30min);
  EXPECT_EQ(summer.Weekday(), Thursday);
  // Santiago moves its clocks from 00:00 to 01:00: that day begins at the change.
  ZonedTime skipped{Utc(2026y / September / 6, 12h), Zone("America/Santiago")};
  // Midnight at the old offset of -04:00 and 01:00 at the new -03:00 are the same instant, 04:00
  // UTC.
  EXPECT_EQ(skipped.StartOfDay(), Utc(2026y / September / 6, 4h));
}

TEST(TimeZoneTest, ProcessZoneReadsBackItsOwnWallClock) {
  // Whatever zone the process runs in, mid-month noon is never near a clock change.
  TimeZone local = TimeZone::Local();
  for (Time t : {Utc(2026y / January / 15, 12h + 250ms), Utc(2026y / July / 15, 12h)}) {
    EXPECT_EQ(local.FromLocal(local.ToLocal(t)), t);
    // Rereading the UTC count as a wall reading and subtracting it leaves just the offset.
    EXPECT_EQ(local.ToLocal(t) - LocalTime(duration_cast<nanoseconds>(t.time_since_epoch())), local.OffsetAt(t));
  }
}

// --- the service ---

TEST_F(TimeServiceTest, StartsOnUtcWithoutSimulation) {
  json::Value st = time.GetStatus();
  EXPECT_EQ(st["timezone"], "UTC");
  EXPECT_EQ(st["isSimulating"], false);
  EXPECT_EQ(st["simulationOffset"], "0s");
  EXPECT_EQ(st["localNow"], "2026-01-15T10:00:00Z");
  // "now" is written in the zone of the process, "localNow" in the zone of the service, so the two
  // can differ in text for one instant.
  EXPECT_EQ(st["now"], FormatRfc3339(kWinter, TimeZone::Local()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : st.items()) keys.push_back(k);
  // Compares the names in the order the object yields them, so an added, missing or moved key
  // fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"isSimulating", "localNow", "now", "simulationOffset", "timezone"}));
  EXPECT_EQ(time.GetTimezone(), TimeZone::Utc());
  EXPECT_EQ(time.Now(), kWinter);
}

TEST_F(TimeServiceTest, ZoneChangeFollowsDaylightSavingAndIsStored) {
  ASSERT_TRUE(time.SetTimezone("Europe/Sofia").ok());
  EXPECT_EQ(time.TimezoneName(), "Europe/Sofia");
  EXPECT_EQ(time.LocalNow().Rfc3339(), "2026-01-15T12:00:00+02:00");
  EXPECT_EQ(time.LocalNow().Offset(), 2h);
  // The zone is not set again: the offset has to be worked out for each instant and not stored
  // when the zone is chosen.
  clock.Set(Utc(2026y / July / 15, 10h));
  EXPECT_EQ(time.GetStatus()["localNow"], "2026-07-15T13:00:00+03:00");
  EXPECT_EQ(time.LocalNow().Offset(), 3h);

  // SetTimezone does not wait for the store, so the row is certain to be there only after this
  // call.
  time.WaitForSaves();
  std::lock_guard lk(store.mu);
  ASSERT_EQ(store.saves.size(), 1u);
  const SettingRow& row = store.saves[0];
  EXPECT_EQ(row.key, "system.timezone");
  EXPECT_EQ(row.value, "Europe/Sofia");
  EXPECT_EQ(row.category, "Time");
  EXPECT_EQ(row.dataType, "string");
  EXPECT_EQ(row.description, "System time configuration");
}

TEST_F(TimeServiceTest, UnknownZoneChangesNothing) {
  ASSERT_TRUE(time.SetTimezone("Europe/Sofia").ok());
  Status st = time.SetTimezone("Europe/Atlantis");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "unknown time zone Europe/Atlantis");
  EXPECT_EQ(time.TimezoneName(), "Europe/Sofia");
  EXPECT_EQ(time.GetTimezone(), Zone("Europe/Sofia"));
  time.WaitForSaves();
  std::lock_guard lk(store.mu);
  // Only the valid zone was saved; the refused name must not reach the store.
  EXPECT_EQ(store.saves.size(), 1u);
}

TEST_F(TimeServiceTest, FailedSaveKeepsTheNewZoneInForce) {
  store.failSave = true;
  // Success here means that the zone is in force, not that it was stored. A failed save neither
  // changes the result nor rolls the zone back.
  ASSERT_TRUE(time.SetTimezone("Asia/Tokyo").ok());
  time.WaitForSaves();
  EXPECT_EQ(time.TimezoneName(), "Asia/Tokyo");
  EXPECT_EQ(time.LocalNow().Rfc3339(), "2026-01-15T19:00:00+09:00");
  // Called directly, SaveSetting does pass the error of the store on to its caller.
  Status direct = time.SaveSetting("system.timezone", "Asia/Tokyo", "string");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().Message(), "database is locked");
}

TEST_F(TimeServiceTest, LoadTakesTheStoredZone) {
  struct Case {
    std::vector<SettingRow> rows;
    std::string name;
    TimeZone zone;
    std::vector<std::string> logged;  // parts of the output
  };
  auto row = [](std::string key, std::string value) {
    return SettingRow{std::move(key), std::move(value), "Time", "string", "", {}};
  };
  // Each case gives the stored rows, the name and zone expected after loading, and pieces of the
  // log output. An unknown stored zone falls back to UTC and the log names the bad value.
  // Unrelated rows of the category, such as time.format, must not disturb the result.
  const Case cases[] = {
      {{}, "UTC", TimeZone::Utc(), {"TimeService initialized", "UTC"}},
      {{row("time.format", "24h"), row("system.timezone", "Asia/Tokyo")},
       "Asia/Tokyo",
       Zone("Asia/Tokyo"),
       {"TimeService initialized", "Asia/Tokyo"}},
      {{row("system.timezone", "Nowhere/Town")},
       "UTC",
       TimeZone::Utc(),
       {"Invalid timezone in DB, defaulting to UTC", "Nowhere/Town", "unknown time zone Nowhere/Town"}},
      // The empty name is UTC but stays the configured name.
      {{row("system.timezone", "")}, "", TimeZone::Utc(), {"TimeService initialized"}},
  };
  for (const auto& c : cases) {
    FakeStore s;
    s.rows = c.rows;
    TimeService svc(&s, clock);
    ::testing::internal::CaptureStdout();
    svc.LoadSettings();
    // Lines still held by the logger would miss the capture, so it is flushed before the captured
    // text is taken.
    log::Flush();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(svc.TimezoneName(), c.name);
    EXPECT_EQ(svc.GetTimezone(), c.zone) << c.name;
    for (const auto& part : c.logged) EXPECT_NE(out.find(part), std::string::npos) << part << " in " << out;
  }
}

TEST_F(TimeServiceTest, FailedLoadKeepsUtcAndWarns) {
  // An unreadable table is not fatal: the service stays on UTC and logs a warning.
  store.failList = true;
  ::testing::internal::CaptureStdout();
  time.LoadSettings();
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Failed to load time settings (might be first run)"), std::string::npos) << out;
  EXPECT_EQ(time.TimezoneName(), "UTC");
}

TEST_F(TimeServiceTest, SimulationShiftsNowUntilTurnedOff) {
  const Time real = kWinter;
  // The offset is the target less the current clock, here 24h. When the clock moves on by 1h, Now
  // gives 25h past the start while the offset stays at 24h.
  time.EnableSimulation(true, real + 24h);
  EXPECT_TRUE(time.IsSimulating());
  EXPECT_EQ(time.Now(), real + 24h);
  clock.Advance(1h);  // the virtual clock runs on with the real one
  EXPECT_EQ(time.Now(), real + 25h);
  EXPECT_EQ(time.LocalNow().instant, real + 25h);
  EXPECT_EQ(time.GetStatus()["simulationOffset"], "24h0m0s");
  EXPECT_EQ(time.GetStatus()["localNow"], "2026-01-16T11:00:00Z");

  // The clock already stands at real + 1h, so the new offset is 48h + 1.5s less 1h, which is
  // 47h0m1.5s.
  time.SetVirtualTime(real + 48h + 1500ms);
  EXPECT_EQ(time.Now(), real + 48h + 1500ms);
  EXPECT_EQ(time.GetStatus()["simulationOffset"], "47h0m1.5s");

  // Switching off ignores the time argument and returns Now to the real clock. The offset is kept
  // and still reported, so isSimulating, not the offset, tells whether it applies.
  time.EnableSimulation(false, Time::min());
  EXPECT_FALSE(time.IsSimulating());
  EXPECT_EQ(time.Now(), real + 1h);
  json::Value st = time.GetStatus();
  EXPECT_EQ(st["isSimulating"], false);
  EXPECT_EQ(st["simulationOffset"], "47h0m1.5s");
  EXPECT_EQ(st["localNow"], "2026-01-15T11:00:00Z");
}

TEST_F(TimeServiceTest, VirtualTimeJumpNeedsSimulation) {
  // Outside simulation the call is ignored: neither the time nor the stored offset changes.
  time.SetVirtualTime(kWinter + 72h);
  EXPECT_EQ(time.Now(), kWinter);
  EXPECT_EQ(time.SimulationOffset(), 0ns);
  // On with the zero time: simulating, but not shifted.
  time.EnableSimulation(true, Time::min());
  EXPECT_TRUE(time.IsSimulating());
  EXPECT_EQ(time.Now(), kWinter);
  // A target before the clock is allowed and gives a negative offset.
  time.EnableSimulation(true, kWinter - 30min);
  EXPECT_EQ(time.GetStatus()["simulationOffset"], "-30m0s");
}

TEST_F(TimeServiceTest, FarVirtualTimesClampInsteadOfWrapping) {
  time.EnableSimulation(true, Time::max());
  EXPECT_EQ(time.Now(), Time::max());
}

// --- REST ---

class TimeApiTest : public TimeServiceTest {
 protected:
  // Calls the handler directly with the fixture's service, so a test can check the response and
  // then the state of time.
  http::Response Post(const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.body = body;
    return SetTimezone(time, req);
  }
};

TEST_F(TimeApiTest, StatusOfAFreshService) {
  http::Request req;
  http::Response r = GetTimeStatus(time, req);
  EXPECT_EQ(r.status, 200);
  json::Value body = json::Parse(r.body);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["data"]["timezone"], "UTC");
  EXPECT_EQ(body["data"]["isSimulating"], false);
  EXPECT_EQ(body["data"]["simulationOffset"], "0s");

  // The cast gives the null pointer a type, which selects the form of GetTimeStatus that takes a
  // pointer. A missing service is answered with 503, not dereferenced.
  http::Response none = GetTimeStatus(static_cast<TimeService*>(nullptr), req);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, R"({"error":"Time service not initialized","success":false})");
}

TEST_F(TimeApiTest, SettingAZoneAnswersTheNewStatus) {
  http::Response r = Post(R"({"timezone":"Europe/Sofia"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value body = json::Parse(r.body);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["data"]["timezone"], "Europe/Sofia");
  // The answer already shows the new zone: 10:00 UTC read at +02:00.
  EXPECT_EQ(body["data"]["localNow"], "2026-01-15T12:00:00+02:00");
}

TEST_F(TimeApiTest, UnknownZoneIsRefused) {
  ::testing::internal::CaptureStdout();
  http::Response r = Post(R"({"timezone":"Moon/Tranquility"})");
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 400);
  // The caller gets a short fixed text, while the log gets a line about the failure.
  EXPECT_EQ(r.body, R"({"error":"Invalid timezone","success":false})");
  EXPECT_NE(out.find("Failed to set timezone"), std::string::npos) << out;
  EXPECT_EQ(time.TimezoneName(), "UTC");
}

TEST_F(TimeApiTest, BodiesThatDoNotBind) {
  const std::string required =
      "Key: 'SetTimezoneRequest.Timezone' Error:Field validation for 'Timezone' failed on the 'required' tag";
  struct Case {
    const char* body;
    std::string error;  // "" when only the status is fixed (the decoder's own words)
  };
  // A missing, empty or null timezone gives the same "required" message, while a value of another
  // type names the type found. An empty body is reported as "EOF", not as a missing field.
  const Case cases[] = {
      {"{}", required},
      {R"({"timezone":""})", required},
      {R"({"timezone":null})", required},
      {R"({"timezone":7})", "json: cannot unmarshal number into SetTimezoneRequest.timezone of type string"},
      {"[]", "json: cannot unmarshal array into SetTimezoneRequest"},
      {"", "EOF"},
      {"{timezone", ""},
  };
  for (const auto& c : cases) {
    http::Response r = Post(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    json::Value body = json::Parse(r.body);
    EXPECT_EQ(body["success"], false) << c.body;
    // For malformed JSON the wording is left open, but some message must be there.
    if (!c.error.empty()) {
      EXPECT_EQ(body["error"], c.error) << c.body;
    } else {
      EXPECT_FALSE(json::GetString(body, "error").empty()) << c.body;
    }
  }
  // Checked once after all the cases: had one of the refused bodies changed the zone, it would
  // show here.
  EXPECT_EQ(time.TimezoneName(), "UTC");
}

}  // namespace
}  // namespace vm
