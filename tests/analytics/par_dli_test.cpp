// Today's light integral of a PAR sensor and the integrals of each day of a range.
#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

#include "analytics/sensor_service.h"
#include "analytics_fixture.h"

namespace vm::analytics {
namespace {

struct TodayCase {
  const char* name;
  std::vector<std::pair<std::chrono::seconds, double>> readings;  // time after 08:00 UTC, value
  double dli;
  int64_t count;
  double avg;
};

TEST_F(AnalyticsFixture, TodaysIntegralSumsEveryPairWhateverTheGap) {
  const Time eight = LabNoon() - 4h;
  const std::vector<TodayCase> cases = {
      {"two readings an hour apart", {{0s, 500}, {3600s, 700}}, 2.16, 2, 600},
      {"three readings half an hour apart", {{0s, 100}, {1800s, 200}, {3600s, 300}}, 0.72, 3, 200},
      // 3 h at a mean of 150 µmol/m²/s: the gap is integrated.
      {"a three-hour gap", {{0s, 100}, {10800s, 200}}, 1.62, 2, 150},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = "par-" + std::to_string(i);
    AddDevice(id, "", "par");
    for (const auto& [at, v] : cases[i].readings) AddReading(id, v, eight + at);
    auto dli = Sensors().GetParDLI(id);
    ASSERT_TRUE(dli.ok()) << dli.error().Message();
    EXPECT_NEAR(dli->dli, cases[i].dli, 1e-9);
    EXPECT_EQ(dli->readingsCount, cases[i].count);
    EXPECT_NEAR(dli->avgPar, cases[i].avg, 1e-9);
    EXPECT_EQ(dli->startTime, "2026-05-10T00:00:00Z");
    EXPECT_EQ(dli->endTime, "2026-05-10T12:00:00Z");
  }
}

TEST_F(AnalyticsFixture, TodaysIntegralOfOneOrNoReadingIsZero) {
  SetZone("Europe/Sofia");  // +03:00 in May
  AddDevice("one", "", "par");
  AddReading("one", 420, LabNoon() - 2h);
  auto one = Sensors().GetParDLI("one");
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ(one->dli, 0);
  EXPECT_EQ(one->readingsCount, 1);
  EXPECT_EQ(one->avgPar, 420);
  EXPECT_EQ(one->startTime, "2026-05-10T13:00:00+03:00");
  EXPECT_EQ(one->endTime, one->startTime);

  // Yesterday's readings are not today's; the day starts at the grower's midnight.
  AddDevice("none", "", "par");
  AddReading("none", 300, LabNoon() - 10h);  // 05:00 on the 10th in Sofia
  AddReading("none", 300, LabNoon() - 10h + 1min);
  AddReading("none", 300, LabNoon() - 9h - 1min);
  auto none = Sensors().GetParDLI("missing");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(none->dli, 0);
  EXPECT_EQ(none->readingsCount, 0);
  EXPECT_EQ(none->avgPar, 0);
  EXPECT_EQ(none->startTime, "2026-05-10T00:00:00+03:00");
  EXPECT_EQ(none->endTime, "2026-05-10T15:00:00+03:00");
  clock_.Set(LabNoon() + 10h);  // 01:00 on the 11th in Sofia: a new day without readings
  auto next = Sensors().GetParDLI("none");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->readingsCount, 0);
  EXPECT_EQ(next->startTime, "2026-05-11T00:00:00+03:00");
}

TEST_F(AnalyticsFixture, TodaysIntegralFollowsTheLabelAcrossAReplacedSensor) {
  AddDevice("par-new", "tent-light", "par");
  // The replaced probe's readings carry the same label under its own id; a stranger's do not count.
  AddReading("par-old", 500, LabNoon() - 3h, "tent-light");
  AddReading("par-new", 700, LabNoon() - 2h, "tent-light");
  AddReading("other", 9000, LabNoon() - 150min, "other-light");
  AddReading("par-new", 700, LabNoon() - 1h, "tent-light", "BLOCK_START");
  auto dli = Sensors().GetParDLI("par-new");
  ASSERT_TRUE(dli.ok()) << dli.error().Message();
  EXPECT_EQ(dli->readingsCount, 2);
  EXPECT_NEAR(dli->dli, 2.16, 1e-9);
}

TEST_F(AnalyticsFixture, DailyIntegralsSkipLongGapsAndCountAPairTowardItsLaterDate) {
  AddDevice("par", "", "par");
  const Time may9 = LabNoon() - 24h - 12h;  // 2026-05-09 00:00 UTC
  // The 9th: an hour at 600 and then a three-hour gap, which adds nothing.
  AddReading("par", 500, may9 + 8h);
  AddReading("par", 700, may9 + 9h);
  AddReading("par", 100, may9 + 12h);
  // Across midnight: 23:50 and 00:10, twenty minutes at 300, belong to the 10th alone.
  AddReading("par", 200, may9 + 23h + 50min);
  AddReading("par", 400, may9 + 24h + 10min);
  auto days = Sensors().calculateDailyDLI("par", "2026-05-09 00:00:00", "2026-05-10 23:59:59");
  ASSERT_TRUE(days.ok()) << days.error().Message();
  ASSERT_EQ(days->size(), 2u);
  EXPECT_NEAR(days->at("2026-05-09"), 2.16, 1e-9);  // the 12:00 to 23:50 pair is a gap too
  EXPECT_NEAR(days->at("2026-05-10"), 0.36, 1e-9);

  // Only the gap on a day: the date is still listed, at 0.
  AddDevice("gap", "", "par");
  AddReading("gap", 100, may9 + 1h);
  AddReading("gap", 100, may9 + 4h);
  auto gap = Sensors().calculateDailyDLI("gap", "2026-05-09 00:00:00", "2026-05-09 23:59:59");
  ASSERT_TRUE(gap.ok());
  EXPECT_EQ(*gap, (std::map<std::string, double>{{"2026-05-09", 0}}));

  // Fewer than two readings: no date at all.
  auto few = Sensors().calculateDailyDLI("gap", "2026-05-09 00:00:00", "2026-05-09 02:00:00");
  ASSERT_TRUE(few.ok());
  EXPECT_TRUE(few->empty());
}

}  // namespace
}  // namespace vm::analytics
