// The sensor lab's series over both tiers: the interval chosen by the range, the statements by
// interval, label ownership, and the light integrals of PAR sensors beside the series.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "analytics/sensor_service.h"
#include "analytics_fixture.h"
#include "db/device_store.h"

namespace vm::analytics {
namespace {

// Data that is null gives an empty list, just like a series without points. Tests that need to
// tell the two apart look at "data" itself.
std::vector<std::string> Times(const json::Value& set) {
  std::vector<std::string> out;
  if (set["data"].is_null()) return out;
  for (const auto& p : set["data"]) out.push_back(p["timestamp"]);
  return out;
}

std::vector<double> Values(const json::Value& set) {
  std::vector<double> out;
  if (set["data"].is_null()) return out;
  for (const auto& p : set["data"]) out.push_back(p["value"]);
  return out;
}

TEST(SensorLabInterval, TheRangeChoosesTheResolutionAndBothLimitsBelongToTheFinerOne) {
  const Time t0 = LabNoon();
  const struct {
    std::chrono::seconds span;
    const char* interval;
  } cases[] = {
      {6h, "raw"},         {6h + 1s, "5min"},        {24h, "5min"}, {24h + 1s, "1hour"},
      {31 * 24h, "1hour"}, {31 * 24h + 1s, "daily"}, {-1h, "raw"},  {0s, "raw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnalyticsSensorService::determineInterval(t0, t0 + c.span), c.interval) << c.span.count();
  }
}

class SensorLabTiers : public AnalyticsFixture {
 protected:
  // Lays out rows on both sides of the cutoff: buckets on 20 and 25 April, and hot readings on 22
  // April, 5 May (two, an hour apart) and 9 May. The base SetUp has to run first, as it prepares
  // the database these calls write to.
  void SetUp() override {
    AnalyticsFixture::SetUp();
    SetSetting("analytics.hot_retention_days", "10");  // the cutoff: 2026-04-30 00:00 UTC
    AddDevice("ph", "", "ph", "Tank pH", "pH");
    const Time apr = std::chrono::sys_days{std::chrono::year{2026} / 4 / 20};
    AddBucket("ph", 6.0, apr);
    AddBucket("ph", 6.5, apr + 5 * 24h);
    AddReading("ph", 5.5, apr + 2 * 24h);  // still hot: not yet compacted
    AddReading("ph", 7.0, apr + 15 * 24h + 1h);
    AddReading("ph", 7.5, apr + 15 * 24h + 2h);
    AddReading("ph", 8.0, apr + 19 * 24h);
  }
  // The range is fixed at 25 days around the cutoff, so that only the interval decides which rows
  // come back. A failed call is recorded and gives a null value.
  json::Value Lab(const std::string& interval) {
    auto lab = Sensors().GetSensorLab("2026-04-15T00:00:00Z", "2026-05-10T00:00:00Z", {"ph"}, interval);
    EXPECT_TRUE(lab.ok()) << lab.error().Message();
    return lab ? lab->ToJson() : json::Value();
  }
};

TEST_F(SensorLabTiers, EachIntervalReadsItsTiers) {
  // An interval of no known name reads the compact part as it is and nothing of the hot tier.
  json::Value weekly = Lab("weekly");
  EXPECT_EQ(weekly["interval"], "weekly");
  EXPECT_EQ(Times(weekly["datasets"][0]), (std::vector<std::string>{"2026-04-20T00:00:00Z", "2026-04-25T00:00:00Z"}));

  // "raw" reads every hot reading over the whole range, cutoff or not, and no bucket.
  json::Value raw = Lab("raw");
  // The 5.5 of 22 April lies before the cutoff and is still returned, while the buckets of 6.0 and
  // 6.5 are not.
  EXPECT_EQ(Values(raw["datasets"][0]), (std::vector<double>{5.5, 7.0, 7.5, 8.0}));
  EXPECT_EQ(Times(raw["datasets"][0])[1], "2026-05-05T01:00:00Z");

  // "daily" (the automatic choice over 25 days is "1hour"): the buckets first, then the hot
  // part's days, averaged.
  json::Value daily = Lab("daily");
  EXPECT_EQ(Times(daily["datasets"][0]), (std::vector<std::string>{"2026-04-20T00:00:00Z", "2026-04-25T00:00:00Z",
                                                                   "2026-05-05T00:00:00Z", "2026-05-09T00:00:00Z"}));
  // The two readings of 5 May are averaged to 7.25. The 5.5 of 22 April is absent, because here
  // the hot tier is read only from the cutoff on.
  EXPECT_EQ(Values(daily["datasets"][0]), (std::vector<double>{6.0, 6.5, 7.25, 8.0}));
  EXPECT_EQ(Lab("")["interval"], "1hour");
  // "auto" and an empty interval both leave the choice to the range. The readings of 5 May fall
  // into different hours, so 7.0 and 7.5 stay separate points here.
  EXPECT_EQ(Values(Lab("auto")["datasets"][0]), (std::vector<double>{6.0, 6.5, 7.0, 7.5, 8.0}));

  const json::Value meta = daily["sensors"][0];
  // The comparison is on the dumped text, so the order of the keys is checked along with their
  // values.
  EXPECT_EQ(json::Dump(meta), R"({"device_id":"ph","name":"Tank pH","role":"ph","unit":"pH","color":"#3b82f6"})");
  EXPECT_FALSE(daily.contains("metadata"));
}

TEST_F(AnalyticsFixture, HoursAndDatesAreThoseOfTheGrowersWallClock) {
  SetZone("Europe/Sofia");  // +03:00
  AddDevice("t", "", "air_temp");
  const Time may8 = std::chrono::sys_days{std::chrono::year{2026} / 5 / 8};
  // By UTC this reading would belong to 8 May and make a second day. By the wall clock in Sofia
  // all three share the 9th, and the daily mean is (20 + 24 + 26) / 3.
  AddReading("t", 20, may8 + 22h + 30min);  // 01:30 on the 9th in Sofia
  AddReading("t", 24, may8 + 34h + 5min);   // 13:05 on the 9th
  AddReading("t", 26, may8 + 34h + 40min);  // 13:40 on the 9th
  auto lab = Sensors().GetSensorLab("2026-04-01T00:00:00Z", "2026-05-10T00:00:00Z", {"t"}, "daily");
  ASSERT_TRUE(lab.ok()) << lab.error().Message();
  json::Value v = lab->ToJson();
  EXPECT_EQ(Times(v["datasets"][0]), (std::vector<std::string>{"2026-05-09T00:00:00+03:00"}));
  EXPECT_NEAR(Values(v["datasets"][0])[0], 70.0 / 3, 1e-9);

  // The range starts after the 01:30 reading, which leaves 13:05 and 13:40. Both lie in the hour
  // from 13:00 in Sofia, so one point with the mean of 24 and 26 is expected.
  lab = Sensors().GetSensorLab("2026-05-09T09:00:00Z", "2026-05-10T12:00:00Z", {"t"}, "1hour");
  ASSERT_TRUE(lab.ok());
  v = lab->ToJson();
  EXPECT_EQ(Times(v["datasets"][0]), (std::vector<std::string>{"2026-05-09T13:00:00+03:00"}));
  EXPECT_EQ(Values(v["datasets"][0]), (std::vector<double>{25}));

  // Five-minute slots of Unix time; a raw point keeps the offset it was stored with.
  lab = Sensors().GetSensorLab("2026-05-09T10:00:00Z", "2026-05-09T11:00:00Z", {"t"}, "5min");
  ASSERT_TRUE(lab.ok());
  v = lab->ToJson();
  // These slots are written in UTC, unlike the hours and days above, which carry the offset of the
  // configured zone.
  EXPECT_EQ(Times(v["datasets"][0]), (std::vector<std::string>{"2026-05-09T10:05:00Z", "2026-05-09T10:40:00Z"}));
  lab = Sensors().GetSensorLab("2026-05-09T10:00:00Z", "2026-05-09T11:00:00Z", {"t"}, "raw");
  ASSERT_TRUE(lab.ok());
  EXPECT_EQ(Times(lab->ToJson()["datasets"][0])[0], "2026-05-09T13:05:00+03:00");
}

TEST_F(AnalyticsFixture, FiveMinuteSlotsAverageTheirReadings) {
  AddDevice("ec", "", "ec");
  const Time ten = LabNoon() - 2h;
  // 10:01 and 10:04 share the slot that starts at 10:00 and average 1.5; 10:06 falls into the
  // next. Each point carries the start of its slot, not the time of a reading.
  AddReading("ec", 1.0, ten + 1min);
  AddReading("ec", 2.0, ten + 4min);
  AddReading("ec", 4.0, ten + 6min);
  auto lab = Sensors().GetSensorLab(Utc(ten), Utc(ten + 1h), {"ec"}, "5min");
  ASSERT_TRUE(lab.ok());
  const json::Value v = lab->ToJson();
  EXPECT_EQ(Times(v["datasets"][0]), (std::vector<std::string>{"2026-05-10T10:00:00Z", "2026-05-10T10:05:00Z"}));
  EXPECT_EQ(Values(v["datasets"][0]), (std::vector<double>{1.5, 4.0}));
}

TEST_F(AnalyticsFixture, TheLaterDeviceReadOwnsASharedLabel) {
  AddDevice("a", "tank");
  AddDevice("b", "tank");
  AddDevice("c", "pump-room");
  const Time t = LabNoon() - 1h;
  AddReading("a", 1, t, "tank");                // the label's row goes to its owner
  AddReading("a", 2, t + 1min);                 // a row without label stays with its device
  AddReading("old", 3, t + 2min, "pump-room");  // a replaced probe's rows join the current one
  AddReading("c", 4, t + 3min, "pump-room");
  AddReading("x", 5, t + 4min, "elsewhere");  // neither requested nor labelled alike
  // Which of two devices with one label owns it depends on the order in which the store returns
  // them, the last one winning. The test asks the store for that order instead of assuming one,
  // and accepts either outcome below.
  auto devices = db::FindLiveDevices(*db_, {"a", "b"});
  ASSERT_TRUE(devices.ok());
  const std::string owner = devices->back().ID;

  auto lab = Sensors().GetSensorLab(Utc(t - 1h), Utc(t + 1h), {"a", "b", "c", "gone"}, "raw");
  ASSERT_TRUE(lab.ok()) << lab.error().Message();
  const json::Value v = lab->ToJson();
  // Each requested id gets a dataset, in the order of the request, even when no device is known
  // for it. That is why index 3 below is "gone", with null data, while only three sensors are
  // described.
  ASSERT_EQ(v["datasets"].size(), 4u);
  std::map<std::string, std::vector<double>> series;
  for (const auto& set : v["datasets"]) series[set["device_id"]] = Values(set);
  // The label's row joins its owner; the row of "a" without label stays with "a".
  if (owner == "a") {
    EXPECT_EQ(series["a"], (std::vector<double>{1, 2}));
    EXPECT_EQ(series["b"], std::vector<double>{});
  } else {
    EXPECT_EQ(series["b"], (std::vector<double>{1}));
    EXPECT_EQ(series["a"], (std::vector<double>{2}));
  }
  // The reading of "old" comes in through the label "pump-room", although that id was not
  // requested.
  EXPECT_EQ(series["c"], (std::vector<double>{3, 4}));
  EXPECT_TRUE(v["datasets"][3]["data"].is_null());
  EXPECT_EQ(v["sensors"].size(), 3u);

  auto none = Sensors().GetSensorLab(Utc(t - 1h), Utc(t + 1h), {"x"}, "raw");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->ToJson()["sensors"].is_null());
  // Without a live device there is no sensor entry and no label to go by, but rows stored under
  // the requested id are still found.
  EXPECT_EQ(Values(none->ToJson()["datasets"][0]), (std::vector<double>{5}));  // the id's own rows
}

TEST_F(AnalyticsFixture, PARSensorsAddTheirDailyIntegrals) {
  AddDevice("par", "", "par", "Canopy", "umol/m2/s");
  AddDevice("ph", "", "ph");
  const Time t = LabNoon() - 4h;
  AddReading("par", 500, t);
  AddReading("ph", 6, t);
  auto lab = Sensors().GetSensorLab(Utc(t - 1h), Utc(t + 2h), {"par", "ph"}, "");
  ASSERT_TRUE(lab.ok());
  EXPECT_FALSE(lab->ToJson().contains("metadata")) << "one reading is no integral";
  lab = Sensors().GetSensorLab(Utc(t - 1h), Utc(t + 2h), {"ph"}, "");
  ASSERT_TRUE(lab.ok());
  EXPECT_FALSE(lab->ToJson().contains("metadata"));

  // With a second reading there is an interval to integrate: a mean of 600 over 3,600 seconds is
  // 2,160,000 micromoles, or 2.16 moles per square metre for the day.
  AddReading("par", 700, t + 1h);
  lab = Sensors().GetSensorLab(Utc(t - 1h), Utc(t + 2h), {"par", "ph"}, "");
  ASSERT_TRUE(lab.ok());
  const json::Value v = lab->ToJson();
  EXPECT_EQ(v["interval"], "raw");
  EXPECT_EQ(v["metadata"], json::Map({{"daily_dli", json::Map({{"2026-05-10", 2.16}})}}));
  for (const auto& s : v["sensors"])
    if (s["device_id"] == "par") EXPECT_EQ(s["color"], "#8b5cf6");
}

TEST_F(AnalyticsFixture, UnreadableDatesAreTheLabsErrors) {
  AddDevice("a");
  auto bad = Sensors().GetSensorLab("yesterday", "2026-05-10T00:00:00Z", {"a"}, "");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("invalid start date: ")) << bad.error().Message();
  // The start is good here, so the error has to come from the end date, which has neither seconds
  // nor an offset.
  bad = Sensors().GetSensorLab("2026-05-10T00:00:00Z", "2026-05-10 10:00", {"a"}, "");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("invalid end date: ")) << bad.error().Message();
  // The zero time stands for the start of the history.
  AddReading("a", 1, LabNoon() - 1h);
  auto all = Sensors().GetSensorLab("0001-01-01T00:00:00Z", "2026-05-10T12:00:00Z", {"a"}, "raw");
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_TRUE(all->datasets[0].data.has_value());
  EXPECT_EQ(all->datasets[0].data->size(), 1u);
  // Subtracting the smallest Time from a date after 1970 would overflow, so the choice of interval
  // can't rest on a plain difference. The result must still be the coarsest interval.
  EXPECT_EQ(AnalyticsSensorService::determineInterval(Time::min(), LabNoon()), "daily");
  // Both dates fit a signed 64-bit count of nanoseconds, but the roughly 562 years between them do
  // not, as such a count spans about 292 years. A wrapped, negative span would end up as "raw".
  auto wide = Sensors().GetSensorLab("1700-01-01T00:00:00Z", "2262-04-10T00:00:00+14:00", {"a"}, "");
  ASSERT_TRUE(wide.ok()) << wide.error().Message();
  EXPECT_EQ(wide->interval, "daily");
  // An unknown role and an empty one share the same fallback colour.
  EXPECT_EQ(SensorColor("nothing"), "#6b7280");
  EXPECT_EQ(SensorColor(""), "#6b7280");
}

TEST_F(AnalyticsFixture, ALongListOfSensorsStaysOneStatementPerTier) {
  AddDevice("a", "tank");
  AddReading("a", 1, LabNoon() - 1h, "tank");
  std::vector<std::string> ids;
  // 40,000 ids exceed SQLite's usual limit of 32,766 bound parameters, so a statement with one
  // placeholder per id would fail here.
  for (int i = 0; i < 40000; ++i) ids.push_back("s" + std::to_string(i));
  // The only id with a device and a reading comes last, so it is lost if the list is cut short,
  // and its dataset must still be the last one.
  ids.push_back("a");
  // "raw" and "daily" take different paths through the tiers, so the long list is tried on both.
  // The single reading gives one point either way.
  for (const char* interval : {"raw", "daily"}) {
    auto lab = Sensors().GetSensorLab(Utc(LabNoon() - 48h), Utc(LabNoon()), ids, interval);
    ASSERT_TRUE(lab.ok()) << lab.error().Message();
    ASSERT_EQ(lab->datasets.size(), ids.size());
    ASSERT_TRUE(lab->datasets.back().data.has_value()) << interval;
    EXPECT_EQ(lab->datasets.back().data->size(), 1u);
  }
}

}  // namespace
}  // namespace vm::analytics
