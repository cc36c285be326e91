// The template's configuration document and the reading of stored times.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/json.h"
#include "db/template_store.h"
#include "scheduling/template_service.h"

namespace vm::scheduling {
namespace {

using namespace std::chrono;

// The sum is in nanoseconds because of the last term, and time_point_cast brings it to the stored
// type's own duration. The clock fields aren't range-checked and simply add up, so an hour of 24
// would give the next day.
db::Time Utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t nanos = 0) {
  return time_point_cast<db::Time::duration>(sys_days(year_month_day{year(y), month(mo), day(d)}) + hours(h) +
                                             minutes(mi) + seconds(s) + nanoseconds(nanos));
}

TEST(ParseSQLiteTime, ReadsTheStoredLayouts) {
  struct Case {
    const char* text;
    std::optional<db::Time> want;
  };
  // An offset is subtracted to reach UTC: 05:06:07+02:00 becomes 03:06:07, and 05:06:07.5-01:30
  // becomes 06:36:07.5. Text without an offset is read as UTC. The digits after the point are a
  // decimal fraction, so .25 is 250000000 ns. The pair 1971-01-01 00:00:00 and 1970-12-31 23:59:59
  // pins the lower bound: the first reads, while the second, one second earlier, counts as no
  // time.
  const Case cases[] = {
      {"2026-03-04T05:06:07.123456789Z", Utc(2026, 3, 4, 5, 6, 7, 123456789)},
      {"2026-03-04T05:06:07+02:00", Utc(2026, 3, 4, 3, 6, 7)},
      {"2026-03-04T05:06:07.5-01:30", Utc(2026, 3, 4, 6, 36, 7, 500000000)},
      {"2026-03-04 05:06:07.25+02:00", Utc(2026, 3, 4, 3, 6, 7, 250000000)},
      {"2026-03-04 05:06:07Z", Utc(2026, 3, 4, 5, 6, 7)},
      {"2026-03-04 05:06:07.1Z", Utc(2026, 3, 4, 5, 6, 7, 100000000)},
      {"2026-03-04 05:06:07+00:00", Utc(2026, 3, 4, 5, 6, 7)},
      {"2026-03-04 05:06:07.75", Utc(2026, 3, 4, 5, 6, 7, 750000000)},
      {"2026-03-04 05:06:07", Utc(2026, 3, 4, 5, 6, 7)},
      {"2026-03-04T05:06:07", Utc(2026, 3, 4, 5, 6, 7)},
      {"1971-01-01 00:00:00", Utc(1971, 1, 1, 0, 0, 0)},
      // Nothing to read.
      {"", std::nullopt},
      {"0001-01-01 00:00:00+00:00", std::nullopt},
      {"1970-12-31 23:59:59", std::nullopt},
      {"2026-02-30 00:00:00", std::nullopt},
      {"2026-03-04 24:00:00", std::nullopt},
      {"2026-03-04 12:60:00", std::nullopt},
      {"2026-03-04", std::nullopt},
      {"2026-03-04 05:06", std::nullopt},
      {"2026-03-04 05:06:07 extra", std::nullopt},
      {"2026-03-04 05:06:07.", std::nullopt},
      {"2026-3-4 05:06:07", std::nullopt},
      {"not a time", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSQLiteTime(std::string(c.text)), c.want) << c.text;
  // The parameter is itself optional, so an absent value passes straight through as no time, the
  // same answer as for empty text.
  EXPECT_EQ(parseSQLiteTime(std::nullopt), std::nullopt);
}

// Sets just the id and the two times; the remaining members keep their defaults, which is enough
// for tests that tell windows apart by id.
db::TemplateSlot MorningWindow(const std::string& id) {
  db::TemplateSlot w;
  w.ID = id;
  w.StartTime = "06:00";
  w.EndTime = "08:00";
  return w;
}

json::Value Document(const db::Template& t) { return json::Parse(t.Configuration); }

// The second record carries the first one's document but has no windows of its own. Pack then
// merges instead of overwriting: the empty list leaves window w1 in the document, while the
// interval is taken from the record, so the stored 30 becomes 90.
TEST(TemplatePack, KeepsStoredWindowsWhenTheRecordHasNone) {
  db::Template t;
  t.MinCycleInterval = 30;
  t.TimeSlots = {MorningWindow("w1")};
  TemplateService::Pack(t);

  db::Template again;
  again.Configuration = t.Configuration;
  again.MinCycleInterval = 90;
  TemplateService::Pack(again);
  const json::Value doc = Document(again);
  // The fatal checks on kind and size come before the [0] access below, which needs an element to
  // be there.
  ASSERT_TRUE(doc["timeSlots"].is_array());
  ASSERT_EQ(doc["timeSlots"].size(), 1u);
  EXPECT_EQ(doc["timeSlots"][0]["id"], "w1");
  EXPECT_EQ(doc["settings"]["minCycleInterval"], 90);
}

TEST(TemplatePack, WritesNullWindowsAndBothSettingsForAnEmptyRecord) {
  db::Template t;
  TemplateService::Pack(t);
  const json::Value doc = Document(t);
  // Checked apart from the null test, so that a key written with null is told from a key that was
  // left out.
  EXPECT_TRUE(doc.contains("timeSlots"));
  EXPECT_TRUE(doc["timeSlots"].is_null());
  EXPECT_EQ(doc["settings"]["minCycleInterval"], 0);
  EXPECT_EQ(doc["settings"]["mode"], "");
}

// One bad member doesn't cost its neighbours. "soon" is no number and gives way to the record's
// 45, while mode stays "veg"; "often" falls back to 0, while the same window keeps its id and
// name.
TEST(TemplatePack, SkipsMembersOfTheWrongKindAndKeepsTheRest) {
  db::Template t;
  t.MinCycleInterval = 45;
  t.Configuration = R"({"settings":{"mode":"veg","minCycleInterval":"soon"},)"
                    R"("timeSlots":[{"id":"w1","checkInterval":"often","name":"Morning"}]})";
  TemplateService::Pack(t);
  const json::Value doc = Document(t);
  EXPECT_EQ(doc["settings"]["mode"], "veg");
  EXPECT_EQ(doc["settings"]["minCycleInterval"], 45);
  ASSERT_EQ(doc["timeSlots"].size(), 1u);
  EXPECT_EQ(doc["timeSlots"][0]["id"], "w1");
  EXPECT_EQ(doc["timeSlots"][0]["name"], "Morning");
  EXPECT_EQ(doc["timeSlots"][0]["checkInterval"], 0);
}

// An interval of 0 is what counts as unset: the fresh record takes 120 from the document, and the
// one that already holds 60 keeps it.
TEST(TemplateUnpack, FillsWindowsAndTheIntervalOnlyWhenUnset) {
  db::Template t;
  t.TimeSlots = {MorningWindow("w1"), MorningWindow("w2")};
  t.MinCycleInterval = 120;
  TemplateService::Pack(t);

  db::Template unset;
  unset.Configuration = t.Configuration;
  TemplateService::Unpack(unset);
  ASSERT_EQ(unset.TimeSlots.size(), 2u);
  EXPECT_EQ(unset.TimeSlots[1].ID, "w2");
  EXPECT_EQ(unset.MinCycleInterval, 120);

  db::Template set;
  set.Configuration = t.Configuration;
  set.MinCycleInterval = 60;
  TemplateService::Unpack(set);
  EXPECT_EQ(set.MinCycleInterval, 60);
}

TEST(TemplateUnpack, LeavesTheRecordAloneWhenTheDocumentDoesNotDecode) {
  // The documents fail at different depths: text that isn't JSON, an object where the window list
  // belongs, a string where a window's trigger list belongs, and an array at the top level. In
  // each case both the window list and the raw configuration text must come out unchanged.
  for (const char* config : {"{not json", R"({"timeSlots":{"a":1}})", R"({"timeSlots":[{"triggers":"x"}]})", "[1]"}) {
    db::Template t;
    t.Configuration = config;
    t.TimeSlots = {MorningWindow("kept")};
    TemplateService::Unpack(t);
    ASSERT_EQ(t.TimeSlots.size(), 1u) << config;
    EXPECT_EQ(t.TimeSlots[0].ID, "kept") << config;
    EXPECT_EQ(t.Configuration, config);
  }
}

TEST(TemplateSlots, RoundTripTheirJsonAndOmitEmptyKeys) {
  const json::Value in = json::Parse(R"([{
    "id": "w1", "name": "Morning", "description": "", "startTime": "06:00", "endTime": "09:30",
    "checkInterval": 5, "dataSource": "live", "sortOrder": 1,
    "fallbackFlowIds": ["f9"], "fallbackTriggerId": "t1", "fallbackMode": "conditions",
    "fallbackLogicalOperator": "OR",
    "fallbackConditions": [{"triggerId": "t1", "operator": "<", "targetCount": 2}],
    "triggers": [{
      "id": "t1", "name": "Dry", "description": "", "sortOrder": 0, "conditionEnabled": true,
      "conditionGroups": [{"id": "g1", "logicalOperator": "OR", "conditions": [
        {"sensorId": "s1", "operator": "between", "value": 20, "valueMax": 30.5,
         "evaluationMode": "average", "periodSeconds": 600, "periodUnit": "minutes"},
        {"sensorId": "system:time", "operator": ">=", "value": 390, "strategy": "days_of_week",
         "daysOfWeek": [1, 3, 5]}]}],
      "behavior": "break", "repeatMode": "count", "repeatCount": 3, "pacingMode": "fixed_grid",
      "pacingIntervalMinutes": 90, "gridStartTime": "06:00",
      "actions": [{"flowId": "f1", "order": 0}, {"flowId": "f2", "order": 1}]}]
  }])");
  std::vector<db::TemplateSlot> slots;
  ASSERT_TRUE(db::DecodeSlots(in, slots).ok());
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].Triggers[0].GetEffectiveConditionGroups()[0].Conditions[0].ValueMax, 30.5);

  // The two sides are compared as dumped text, where key order counts, so the encoder's output is
  // sorted first. Only the window's own description is taken out; the empty one inside the trigger
  // stays in the comparison.
  json::Value out = db::ToJson(slots[0]);
  json::Value want = in[0];
  want.erase("description");  // compared below, written even when empty
  EXPECT_EQ(out["description"], "");
  out.erase("description");
  json::SortKeys(out);
  EXPECT_EQ(json::Dump(out), json::Dump(want));

  db::TemplateSlot bare;
  const json::Value b = db::ToJson(bare);
  for (const char* omitted :
       {"fallbackStrategy", "fallbackTriggerId", "fallbackMode", "fallbackLogicalOperator", "fallbackConditions"})
    EXPECT_FALSE(b.contains(omitted)) << omitted;
  // Empty lists are still written, as null and not as [], unlike the fallback keys above, which
  // disappear.
  EXPECT_TRUE(b["triggers"].is_null());
  EXPECT_TRUE(b["fallbackFlowIds"].is_null());
}

TEST(TemplateSlots, ReportTheDecodersTextForWhatIsNotAListOfWindows) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The text depends on where decoding stops. A wrong kind at the top names the list type, a bad
  // member names its struct and field, and a bad element such as 3 is reported against
  // TemplateData.timeSlots. Numbers are quoted with their value, other kinds by kind alone. 1.5 is
  // refused for an int, not truncated.
  const Case cases[] = {
      {R"({"a":1})", "json: cannot unmarshal object into value of type []TemplateSlot"},
      {R"("x")", "json: cannot unmarshal string into value of type []TemplateSlot"},
      {R"([{"checkInterval":"x"}])", "json: cannot unmarshal string into field TemplateSlot.checkInterval of type int"},
      {R"([{"checkInterval":1.5}])",
       "json: cannot unmarshal number 1.5 into field TemplateSlot.checkInterval of type int"},
      {R"([{"triggers":[{"actions":{"flowId":"f"}}]}])",
       "json: cannot unmarshal object into field TemplateTrigger.actions of type []TemplateAction"},
      {R"([3])", "json: cannot unmarshal number 3 into field TemplateData.timeSlots of type TemplateSlot"},
  };
  for (const auto& c : cases) {
    std::vector<db::TemplateSlot> slots = {MorningWindow("kept")};
    Status st = db::DecodeSlots(json::Parse(c.json), slots);
    ASSERT_FALSE(st.ok()) << c.json;
    EXPECT_EQ(st.error().Message(), c.error);
  }
  // Null is a valid document that means no windows: decoding succeeds and clears what the list
  // held before.
  std::vector<db::TemplateSlot> slots = {MorningWindow("kept")};
  EXPECT_TRUE(db::DecodeSlots(nullptr, slots).ok());
  EXPECT_TRUE(slots.empty());
}

TEST(TemplateColumns, ResolveTheThreeKeyFormsAndNothingElse) {
  struct Case {
    const char* key;
    std::optional<std::string> column;
  };
  // Matching is exact and case-sensitive: "Name" resolves but "NAME" doesn't. A key that isn't in
  // the known set gives nullopt, so its text is never handed back as a column name. timeSlots is
  // refused too, although it is a key of the configuration document.
  const Case cases[] = {
      {"min_cycle_interval", "min_cycle_interval"},
      {"MinCycleInterval", "min_cycle_interval"},
      {"minCycleInterval", "min_cycle_interval"},
      {"name", "name"},
      {"Name", "name"},
      {"updated_at", "updated_at"},
      {"updatedAt", "updated_at"},
      {"configuration", "configuration"},
      {"ID", "id"},
      {"bogus", std::nullopt},
      {"timeSlots", std::nullopt},
      {"executionCount", std::nullopt},
      {"name; DROP TABLE templates", std::nullopt},
      {"NAME", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(db::TemplateColumnForKey(c.key), c.column) << c.key;
}

}  // namespace
}  // namespace vm::scheduling
