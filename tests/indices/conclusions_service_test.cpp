// The conclusions service over a real database file: the records and their updates, the day's
// series of sensors and computed indices, and whole day analyses, derived ones included.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/computed_conclusion_store.h"
#include "db/device_store.h"
#include "indices/conclusions_service.h"
#include "indices/vpd.h"
#include "indices_fixture.h"

namespace vm::indices {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The date the tests pass to the service for the day their readings fall on. Local spells the same
// date out in numbers and several expectations repeat it as text, so a change here has to be made
// in all of them.
constexpr const char* kDay = "2026-05-10";

// Puts a conclusions service on top of the base fixture's database, index service, time service
// and settable clock. The helpers store readings and records, and Analyze then runs the service
// over them. Some tests also call DayBounds, fetchSensorReadings and fetchIndexReadings directly,
// to pin down the series an analysis is built on.
class ConclusionsServiceTest : public IndicesFixture {
 protected:
  // The base goes first because db_ and service_ are dereferenced here and must already exist.
  void SetUp() override {
    IndicesFixture::SetUp();
    conclusions_ = InitConclusionsService(
        {.db = *db_, .indices = *service_, .time = time_.get(), .files = &EmbeddedFS::Get(), .now = [this] {
           // Read on each call and not copied once, so a later clock_.Advance or clock_.Set moves
           // the service's idea of now as well.
           return clock_.Now();
         }});
  }
  void TearDown() override {
    // The service was handed the base fixture's objects and a callback that captures this fixture,
    // so it goes before the base tears them down.
    conclusions_.reset();
    IndicesFixture::TearDown();
  }

  // A time of the fixture's day, as a wall-clock reading in the time service's zone.
  Time Local(hours h, minutes m = minutes(0), std::chrono::nanoseconds s = seconds(0)) const {
    // A wall-clock midnight with no zone attached. The zone comes in only with FromLocal, so the
    // same arguments give another instant after SetTimezone: hours(10) is 10:00 UTC in UTC but
    // 07:00 UTC at three hours ahead. A test that changes the zone must do so before it adds
    // readings. Offsets may run past the day, and hours(24) is the next midnight.
    const LocalTime midnight{std::chrono::local_days{std::chrono::year{2026} / 5 / 10}.time_since_epoch()};
    return time_->GetTimezone().FromLocal(midnight + h + m + s);
  }

  // A BLOCK_END reading at `at`, stamped as the recorder stamps it (the grower's zone).
  void AddReading(const std::string& deviceId, double value, Time at, const std::string& label = "",
                  const std::string& eventType = "BLOCK_END") {
    // AddTraceAt takes the event type before the label, the reverse of this helper. Both are
    // strings, so a swap would still compile.
    AddTraceAt(deviceId, value, at, eventType, label);
  }

  // Stores the device row that ties an id to its label; AddReading alone writes a trace and no
  // device. The ASSERT leaves this helper only, and the calling test runs on after a failure.
  void AddLabelledDevice(const std::string& id, const std::string& label) {
    db::Device d;
    d.ID = id;
    d.Name = id;
    d.Type = "SENSOR";
    d.AnalyticsLabel = label;
    d.CreatedAt = Now();
    d.UpdatedAt = Now();
    ASSERT_TRUE(db::InsertDevice(*db_, d).ok());
  }

  std::string AddConclusion(const std::string& name, const std::string& type,
                            std::map<std::string, db::ConclusionInputRef> mappings = {},
                            json::Value settings = nullptr) {
    db::ComputedConclusion c;
    c.Name = name;
    c.ConclusionType = type;
    c.Config.InputMappings = std::move(mappings);
    c.Config.Settings = std::move(settings);
    // The service writes the generated id back into `c`, which is why c.ID is read after this
    // call. The check is an EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    Status st = conclusions_->CreateConclusion(c);
    EXPECT_TRUE(st.ok()) << st.error().Message();
    clock_.Advance(seconds(1));  // creation order is the list's order
    return c.ID;
  }

  static db::ConclusionInputRef Sensor(const std::string& id) { return {"sensor", id}; }
  static db::ConclusionInputRef Index(const std::string& id) { return {"index", id}; }

  // For analyses that should succeed: an error is recorded as a test failure and an empty result
  // comes back, so the caller can go on without dereferencing it. Tests that expect an error call
  // AnalyzeConclusion themselves. With no language given the texts come out in English.
  ConclusionAnalysisResult Analyze(const std::string& id, const std::string& date = kDay,
                                   const std::string& lang = "") {
    auto r = conclusions_->AnalyzeConclusion(id, date, lang);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : ConclusionAnalysisResult{};
  }

  // The worked moisture day of device `id`: ok 10 min, warning 40 min, ok 10 min.
  void AddMoistureDay(const std::string& id) {
    // A sample's status lasts until the next sample, so 82 at 10:10 and 84 at 10:20 make one
    // warning up to 10:50. The last row only closes the third period at 11:00 and adds no time of
    // its own.
    const std::vector<std::pair<minutes, double>> samples = {
        {minutes(0), 50}, {minutes(10), 82}, {minutes(20), 84}, {minutes(50), 60}, {minutes(60), 60}};
    for (const auto& [m, v] : samples) AddReading(id, v, Local(hours(10), m));
  }

  // Reads the stored text past the service, so a test can tell an untouched column from one
  // rewritten with an equal value in another form. A missing row or a failed query comes back as
  // text too, and shows up in the comparison.
  std::string ConfigColumn(const std::string& id) {
    auto text = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT config FROM computed_conclusions WHERE id = ?");
      q.bind(1, id);
      return q.executeStep() ? q.getColumn(0).getString() : std::string("<none>");
    });
    return text.ok() ? *text : text.error().Message();
  }

  std::unique_ptr<ConclusionsService> conclusions_;
};

TEST_F(ConclusionsServiceTest, CreatedConclusionsGetAnIdAndTimesAndListOldestFirst) {
  const std::string a =
      AddConclusion("Climate", "climate_stress", {{"vpd_index", Index("ix1")}, {"air_temp", Sensor("t1")}});
  EXPECT_EQ(a.size(), 36u);
  auto row = conclusions_->GetConclusion(a);
  ASSERT_TRUE(row.ok());
  // AddConclusion moves the clock only after the insert, so the first record carries the fixture's
  // unmoved noon.
  EXPECT_EQ(row->CreatedAt, FixtureNoon());
  EXPECT_EQ(row->UpdatedAt, FixtureNoon());
  EXPECT_EQ(row->Config.InputMappings.at("vpd_index").ID, "ix1");
  EXPECT_EQ(row->ToJson()["config"]["settings"], nullptr);

  // A body that brings its own id and creation time keeps both; the generated ones only fill gaps.
  auto body = db::ComputedConclusion::FromJson(
      json::Parse(R"({"id": "own", "name": "Mine", "conclusionType": "x", "createdAt": "2025-01-02T03:04:05Z"})"));
  ASSERT_TRUE(body.ok());
  ASSERT_TRUE(conclusions_->CreateConclusion(*body).ok());
  auto own = conclusions_->GetConclusion("own");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(db::FormatJsonTime(own->CreatedAt), "2025-01-02T03:04:05Z");
  EXPECT_EQ(own->ConclusionType, "x");                       // the type is not checked
  EXPECT_FALSE(conclusions_->CreateConclusion(*body).ok());  // the id is taken

  auto list = conclusions_->ListConclusions();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "own");  // created 2025
  EXPECT_EQ((*list)[1].ID, a);
  EXPECT_EQ(conclusions_->GetConclusion("nope").error().Message(), "record not found");

  ASSERT_TRUE(conclusions_->DeleteConclusion(a).ok());
  ASSERT_TRUE(conclusions_->DeleteConclusion(a).ok());  // unknown: no error
  EXPECT_FALSE(conclusions_->GetConclusion(a).ok());
}

TEST_F(ConclusionsServiceTest, AnUpdateMergesTheConfigAndWritesColumns) {
  const std::string id =
      AddConclusion("Climate", "climate_stress", {{"vpd_index", Index("ix1")}, {"air_temp", Sensor("t1")}},
                    json::Parse(R"({"start_hour": "08:00", "end_hour": "20:00"})"));
  clock_.Advance(seconds(60));
  // A null inside the config removes that one key. The other mapping and the settings, which the
  // patch does not name, have to survive.
  auto r = conclusions_->UpdateConclusion(id, json::Parse(R"({"config": {"inputMappings": {"air_temp": null}}})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Config.InputMappings.count("air_temp"), 0u);
  EXPECT_EQ(r->Config.InputMappings.count("vpd_index"), 1u);
  EXPECT_EQ(r->Config.Settings["start_hour"], "08:00");
  // One second from AddConclusion plus the sixty above.
  EXPECT_EQ(r->UpdatedAt, FixtureNoon() + seconds(61));

  // Both hours are removed and the rules added in one patch, so only the rules remain. The type is
  // given here in snake case and elsewhere as conclusionType; both spellings reach the same field.
  r = conclusions_->UpdateConclusion(id, json::Parse(R"({"config": {"settings": {"start_hour": null, "end_hour": null,
                                                         "rules": []}}, "name": "Renamed", "conclusion_type": "mold_risk"})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Name, "Renamed");
  EXPECT_EQ(r->ConclusionType, "mold_risk");
  EXPECT_EQ(json::Dump(r->Config.Settings), R"({"rules":[]})");

  // Unlike a null key within it, a null for the whole config removes nothing: the column keeps its
  // exact text.
  const std::string before = ConfigColumn(id);
  r = conclusions_->UpdateConclusion(id, json::Parse(R"({"config": null})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ConfigColumn(id), before);
  EXPECT_EQ(conclusions_->UpdateConclusion("nope", json::Parse(R"({"name": "n"})")).error().Message(),
            "record not found");
}

TEST_F(ConclusionsServiceTest, AnUpdateRefusesTheIdAndMisfitValuesBeforeWritingAnything) {
  const std::string id = AddConclusion("Moisture", "substrate_moisture", {{"soil_moisture", Sensor("m1")}});
  const std::string before = ConfigColumn(id);
  const auto stored = conclusions_->GetConclusion(id);
  // Moves now away from the stored update time, so that even a write that changed nothing else
  // would show in UpdatedAt.
  clock_.Advance(seconds(60));
  struct Case {
    const char* patch;
    std::string error;
  };
  // The first three patches pair a good config change with a bad field. A service that wrote field
  // by field could store the config before it met the error, so these cases show that the whole
  // patch is checked first.
  const std::vector<Case> cases = {
      {R"({"config": {"settings": {"a": 1}}, "id": "x"})", "field id cannot be updated"},
      {R"({"config": {"settings": {"a": 1}}, "colour": "red"})", "no such column: colour"},
      {R"({"config": {"settings": {"a": 1}}, "name": 5})",
       "invalid value for field name: json: cannot unmarshal number 5 into field ComputedConclusion.name of type "
       "string"},
      {R"({"conclusionType": ["x"]})",
       "invalid value for field conclusionType: json: cannot unmarshal array into field "
       "ComputedConclusion.conclusionType of type string"},
      {R"({"createdAt": "yesterday"})", "invalid value for field createdAt: cannot parse time \"yesterday\""},
      {R"({"updatedAt": 12})",
       "invalid value for field updatedAt: json: cannot unmarshal number 12 into field ComputedConclusion.updatedAt "
       "of type time"},
      {R"({"config": {"inputMappings": {"soil_moisture": "m2"}}})",
       "invalid value for field config: json: cannot unmarshal string into field "
       "ComputedConclusionConfig.inputMappings of type ConclusionInputRef"},
  };
  // The cases share one record, and each relies on the ones before it having left the record as it
  // was.
  for (const Case& c : cases) {
    auto r = conclusions_->UpdateConclusion(id, json::Parse(c.patch));
    ASSERT_FALSE(r.ok()) << c.patch;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(ConfigColumn(id), before) << c.patch;
    auto now = conclusions_->GetConclusion(id);
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(now->UpdatedAt, stored->UpdatedAt) << c.patch;
  }
}

TEST_F(ConclusionsServiceTest, SensorSeriesFollowTheLabelWithinTheDayInTheGrowersZone) {
  // The sign in Etc zone names is reversed, so GMT-3 lies east of UTC. It is set before any
  // reading because Local uses the zone in force.
  ASSERT_TRUE(time_->SetTimezone("Etc/GMT-3").ok());  // three hours ahead of UTC
  // Only this device gets a row in the table; "old" and "other" exist as readings alone.
  AddLabelledDevice("new", "tent");
  AddReading("old", 1, Local(hours(0)), "tent");  // a replaced probe, same label
  AddReading("new", 2, Local(hours(12)), "tent");
  AddReading("new", 3, Local(hours(23), minutes(59), seconds(59)), "tent");
  AddReading("new", 4, Local(hours(24)), "tent");                 // the next day
  AddReading("new", 5, Local(hours(0)) - seconds(1), "tent");     // the day before
  AddReading("new", 6, Local(hours(13)), "tent", "BLOCK_START");  // not a block's end
  AddReading("other", 7, Local(hours(13)), "");

  const TimeRange day = ConclusionsService::DayBounds(kDay, time_->GetTimezone());
  EXPECT_EQ(day.From, "2026-05-10 00:00:00+03:00");
  EXPECT_EQ(day.To, "2026-05-10 23:59:59+03:00");
  // The id leads to the device's label, and the label to the rows, whichever device wrote them.
  // That brings in the value 1 from "old".
  auto rows = conclusions_->fetchSensorReadings("new", day);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  std::vector<double> values;
  for (const auto& r : *rows) values.push_back(r.Value);
  // Both ends of the day belong to it: 1 was read at 00:00:00 and 3 at 23:59:59. The next
  // midnight, the second before the day, the BLOCK_START and the unlabelled row are all left out.
  EXPECT_EQ(values, (std::vector<double>{1, 2, 3}));

  // A device that is not in the table reads its own rows only.
  rows = conclusions_->fetchSensorReadings("old", day);
  ASSERT_TRUE(rows.ok());
  // Its reading carries the label "tent", but without a device row there is no label to follow, so
  // the rows of "new" stay out.
  EXPECT_EQ(rows->size(), 1u);

  // Days that are not in the calendar bound nothing, and never roll over into the next month.
  for (const char* bad : {"2024-02-30", "2024-13-01", "20240301", "2024-3-01", "", "yesterday"}) {
    const TimeRange none = ConclusionsService::DayBounds(bad, time_->GetTimezone());
    EXPECT_EQ(none.From, "0001-01-01 00:00:00+00:00") << bad;
    EXPECT_EQ(none.To, none.From) << bad;
  }
  // The counterpart to 2024-02-30 above: 2024 is a leap year, so the 29th is a real day.
  EXPECT_EQ(ConclusionsService::DayBounds("2024-02-29", TimeZone::Utc()).From, "2024-02-29 00:00:00+00:00");
}

TEST_F(ConclusionsServiceTest, IndexSeriesPairReadingsWithinTwoMinutes) {
  AddSensor("t", 25);
  AddSensor("h", 60);
  AddSensor("leaf", 22);
  const std::string vpd = AddIndex("vpd", {{"air_temp", "t"}, {"air_humidity", "h"}});
  const std::string ltd = AddIndex("ltd", {{"air_temp", "t"}, {"leaf_temp", "leaf"}});
  // The par role is mapped, so the refusal below is about the index type and not about a missing
  // sensor.
  const std::string dli = AddIndex("dli", {{"par", "t"}});
  // Humidity is left unmapped on purpose, for the missing mappings error below.
  const std::string half = AddIndex("vpd", {{"air_temp", "t"}});
  AddReading("t", 25, Local(hours(10)));
  AddReading("h", 120, Local(hours(10), minutes(2)));  // exactly 120 s later: paired, VPD below zero
  // The nearest other humidity readings, at 10:02 and 12:00, are almost an hour away, so the extra
  // millisecond alone decides that 11:00 has no partner.
  AddReading("t", 30, Local(hours(11)));
  AddReading("h", 50, Local(hours(11), minutes(2), std::chrono::milliseconds(1)));  // 120.001 s: no pair
  AddReading("t", -237.3, Local(hours(12)));  // the formula has no finite answer here: left out
  // Taken at the same instant as the temperature, so the pair is complete and only its value keeps
  // it out of the series.
  AddReading("h", 50, Local(hours(12)));
  AddReading("leaf", 22.5, Local(hours(10), minutes(1)));

  const TimeRange day = ConclusionsService::DayBounds(kDay, TimeZone::Utc());
  auto series = conclusions_->fetchIndexReadings(vpd, day);
  ASSERT_TRUE(series.ok()) << series.error().Message();
  ASSERT_EQ(series->size(), 1u);
  // The point takes the time of the temperature reading, not that of the humidity two minutes
  // later.
  EXPECT_EQ((*series)[0].At, Local(hours(10)));
  // A humidity of 120 is passed on unclamped, which gives the negative figure.
  EXPECT_DOUBLE_EQ((*series)[0].Value, computeVPDAtPoint(25, 120));
  EXPECT_LT((*series)[0].Value, 0);

  series = conclusions_->fetchIndexReadings(ltd, day);
  ASSERT_TRUE(series.ok()) << series.error().Message();
  ASSERT_EQ(series->size(), 1u);
  // Air minus leaf: 25 - 22.5. The leaf was read one minute after the air, and the temperatures at
  // 11:00 and 12:00 have no leaf reading near them.
  EXPECT_DOUBLE_EQ((*series)[0].Value, 2.5);

  EXPECT_EQ(conclusions_->fetchIndexReadings(dli, day).error().Message(),
            "unsupported index type 'dli' for historical analysis");
  EXPECT_EQ(conclusions_->fetchIndexReadings(half, day).error().Message(),
            "vpd index '" + half + "' missing sensor mappings");
  EXPECT_EQ(conclusions_->fetchIndexReadings("nope", day).error().Message(),
            "index 'nope' not found: record not found");
  // A correctly mapped index on a day without temperatures is an error here, not an empty series.
  const TimeRange empty = ConclusionsService::DayBounds("2026-05-11", TimeZone::Utc());
  EXPECT_EQ(conclusions_->fetchIndexReadings(vpd, empty).error().Message(), "no temp data for vpd index");
}

TEST_F(ConclusionsServiceTest, TheWorkedDayIsAnalysedFromTheRecordedReadings) {
  ASSERT_TRUE(time_->SetTimezone("Etc/GMT-3").ok());
  AddMoistureDay("m1");
  const std::string id = AddConclusion("Moisture", "substrate_moisture", {{"soil_moisture", Sensor("m1")}});
  ConclusionAnalysisResult day = Analyze(id);
  EXPECT_EQ(day.Date, kDay);
  ASSERT_EQ(day.Periods.size(), 3u);
  EXPECT_EQ(day.Periods[1].Start, "2026-05-10T07:10:00Z");  // 10:10 local
  EXPECT_EQ(day.Periods[1].DurationMin, 40);
  // Only the warning counts as stress; the two ok periods of ten minutes do not.
  EXPECT_EQ(day.TotalStressMin, 40);
  EXPECT_EQ(day.DominantStatus, "warning");
  EXPECT_EQ(day.InputStatus.at("soil_moisture"), "ok");
  EXPECT_EQ(Analyze(id, kDay, "bg").Recommendation,
            "Влажността на субстрата наближава границите. Прегледайте графика на поливане.");

  // An empty date is today in the time service's zone.
  clock_.Set(Local(hours(23), minutes(30)));
  EXPECT_EQ(Analyze(id, "").Date, kDay);
  // 00:30 local on the 11th is still 21:30 UTC on the 10th, so a service that took its date from
  // UTC would fail the next check.
  clock_.Set(Local(hours(24), minutes(30)));
  EXPECT_EQ(Analyze(id, "").Date, "2026-05-11");

  // A date that does not exist is a day without samples.
  day = Analyze(id, "2024-02-30");
  // The date is echoed as it was given, and the analysis succeeds with no samples instead of
  // failing.
  EXPECT_EQ(day.Date, "2024-02-30");
  EXPECT_TRUE(day.Periods.empty());
  EXPECT_EQ(day.InputStatus.at("soil_moisture"), "no_data");
  EXPECT_EQ(day.DominantStatus, "ok");
}

TEST_F(ConclusionsServiceTest, SettingsReplaceRulesAndSetTheWindowOnlyWhenTheyRead) {
  AddMoistureDay("m1");
  struct Case {
    const char* settings;
    int64_t stress;
    std::string firstStatus;
  };
  // With the catalog's rules the day gives 40 minutes of stress and starts ok. Own rules replace
  // those instead of joining them: only the 50 at 10:00 is below 55, and the 82 and 84 no longer
  // warn. With the window from 10:15, the samples at 10:00 and 10:10 are inactive, so the warning
  // starts at the 10:20 sample and lasts until 10:50, 30 minutes, just enough to be kept.
  const std::vector<Case> cases = {
      {R"({"rules": []})", 40, "ok"},      // empty: the catalog's rules
      {R"({"rules": "lots"})", 40, "ok"},  // malformed: the catalog's rules
      {R"({"rules": [{"conditions": [{"input": "soil_moisture", "op": "<", "value": "x"}]}]})", 40, "ok"},
      {R"({"rules": [{"conditions": [{"input": "soil_moisture", "op": "<", "value": 55}],
           "status": "error", "label": "Own"}]})",
       0, "ok"},  // the 10-minute error is below 30: dropped
      {R"({"start_hour": "10:15", "end_hour": "23:00"})", 30, "inactive"},
      {R"({"start_hour": 10, "end_hour": "23:00"})", 40, "ok"},  // a number: the whole day
      {R"({"start_hour": "ten", "end_hour": "23:00"})", 40, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const std::string id =
        AddConclusion("M", "substrate_moisture", {{"soil_moisture", Sensor("m1")}}, json::Parse(c.settings));
    const ConclusionAnalysisResult day = Analyze(id);
    // Stops here on an empty list, since the next check reads its first element.
    ASSERT_FALSE(day.Periods.empty());
    EXPECT_EQ(day.Periods[0].Status, c.firstStatus);
    EXPECT_EQ(day.TotalStressMin, c.stress);
  }
}

TEST_F(ConclusionsServiceTest, InputsReadMissingOrNoDataAndTheOthersStillRun) {
  AddSensor("par", 20);
  AddSensor("t", 25);
  // A valid index whose type has no historical series. An analysis turns that error into no_data
  // for the one input and carries on with the rest.
  const std::string dli = AddIndex("dli", {{"par", "par"}});
  AddReading("par", 20, Local(hours(10)));
  AddReading("par", 20, Local(hours(10), minutes(40)));
  AddReading("par", 900, Local(hours(11)));
  const std::string light =
      AddConclusion("Light", "light_profile", {{"dli_index", Index(dli)}, {"par", Sensor("par")}});
  ConclusionAnalysisResult day = Analyze(light);
  EXPECT_EQ(day.InputStatus.at("dli_index"), "no_data");
  EXPECT_EQ(day.InputStatus.at("par"), "ok");
  EXPECT_EQ(day.DominantStatus, "warning");
  // The low light lasts from 10:00 to 11:00 over two readings; the 900 ends it and adds no
  // minutes.
  EXPECT_EQ(day.TotalStressMin, 60);

  // An input mapped to an empty id counts as missing, just like soil_moisture, which has no
  // mapping at all. The no_data above is for a mapped input that gave no series.
  const std::string unmapped = AddConclusion("Root", "root_rot_risk", {{"substrate_temp", Sensor("")}});
  day = Analyze(unmapped);
  EXPECT_EQ(day.InputStatus.at("substrate_temp"), "missing");
  EXPECT_EQ(day.InputStatus.at("soil_moisture"), "missing");
  EXPECT_TRUE(day.Periods.empty());
  EXPECT_EQ(day.Recommendation, "");

  // An unknown type can be stored and is refused only when the conclusion is analysed.
  const std::string odd = AddConclusion("Odd", "x");
  EXPECT_EQ(conclusions_->AnalyzeConclusion(odd, kDay, "").error().Message(),
            "conclusion type 'x' not found in catalog");
  EXPECT_EQ(conclusions_->AnalyzeConclusion("nope", kDay, "").error().Message(),
            "conclusion not found: record not found");
}

TEST_F(ConclusionsServiceTest, DerivedConclusionsSummariseTheOthersWithoutAnalysingThemselves) {
  AddMoistureDay("m1");
  AddReading("r1", 30, Local(hours(14)));
  // Ends the root heat that began at 14:00 after 35 minutes, long enough to stay clear of the
  // 30-minute cut.
  AddReading("r1", 20, Local(hours(14), minutes(35)));
  AddReading("r1", 20, Local(hours(15)));
  // The three derived conclusions sit in the same list as their sources, so they have to be passed
  // over when the day is summed up, or an analysis would call itself again.
  const std::string limiting = AddConclusion("Limiting", "limiting_factor");
  AddConclusion("Moisture", "substrate_moisture", {{"soil_moisture", Sensor("m1")}});
  AddConclusion("Roots", "root_temp_stress", {{"substrate_temp", Sensor("r1")}});
  AddConclusion("Broken", "x");  // fails its analysis: left out
  const std::string daily = AddConclusion("Daily", "daily_recommendation");
  const std::string peak = AddConclusion("Peak", "peak_stress_period");

  ConclusionAnalysisResult day = Analyze(limiting);
  // The factor is chosen by total minutes: Moisture's 40 beat the 35 of Roots, although only the
  // latter are critical.
  EXPECT_EQ(day.Recommendation,
            "The main limiting factor for the day is 'Moisture' with a total of 40 minutes of "
            "registered stress.");
  // 40 minutes of moisture warning plus 35 of root heat; the critical total below takes the root
  // heat alone.
  EXPECT_EQ(day.TotalStressMin, 75);
  EXPECT_EQ(day.TotalCriticalMin, 35);
  // Here severity outranks time: the error wins with 35 minutes against 40 of warning, and the
  // peak period is the root heat for the same reason.
  EXPECT_EQ(day.DominantStatus, "error");
  ASSERT_TRUE(day.PeakPeriod.has_value());
  EXPECT_EQ(day.PeakPeriod->Label, "Critical Root Heat Stress");
  // A derived conclusion has no mapped inputs of its own to report on.
  EXPECT_TRUE(day.InputStatus.empty());

  // One line for each source with something to advise, in creation order. Names stay as stored,
  // and only the advice follows the language.
  EXPECT_EQ(Analyze(daily, kDay, "bg").Recommendation,
            "Препоръчителни действия за следващия цикъл:\n"
            "\u2022 Moisture: Влажността на субстрата наближава границите. Прегледайте графика на поливане.\n"
            "\u2022 Roots: Критична температура на кореновата зона. Усвояването на хранителни вещества е блокирано. "
            "Охладете/затоплете напоителния разтвор.\n");
  EXPECT_EQ(Analyze(peak).Recommendation,
            "Multiple critical stress factors converged during this period. Review climate, nutrition, and lighting "
            "conditions.");
  // A day without readings.
  EXPECT_EQ(Analyze(limiting, "2026-05-11").Recommendation,
            "No limiting factors registered today. All sources are operating normally.");
}

}  // namespace
}  // namespace vm::indices
