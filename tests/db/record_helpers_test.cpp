/*
 * Pins the JSON forms and small helpers of the stored records: device configuration, template
 * triggers, AI configuration, table names and record ids. Most tests run a table of cases through
 * a decoder and then an accessor or encoder. Encoded text is compared exactly, so key order,
 * left-out members and written defaults are all part of the contract. No database is opened; the
 * table names are checked against the list that RecordTables gives.
 */
#include "db/record_helpers.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "db/ai_config.h"
#include "db/dashboard.h"
#include "db/device_config.h"
#include "db/flow_context.h"
#include "db/schema.h"
#include "db/template_trigger.h"

namespace vm::db {
namespace {

// A failed decode is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value. The empty configuration returned then lets the calling test go on to its next
// case.
DeviceConfig Decode(const std::string& text) {
  auto c = DeviceConfig::FromJson(json::Parse(text));
  EXPECT_TRUE(c.ok()) << text << ": " << (c.ok() ? "" : c.error().Message());
  return c.ok() ? *c : DeviceConfig{};
}

// --- DeviceConfig ---

TEST(DeviceConfig, RoleAndStrategyFallBackToTheirOlderNames) {
  struct Case {
    const char* config;
    const char* role;
    const char* strategy;
  };
  // The newer name wins when both are set, and an empty value counts as absent: an empty
  // activeRole beside role "ph" gives "ph". With neither name set the answer is an empty string.
  const Case cases[] = {
      {R"({"role":"ph"})", "ph", ""},
      {R"({"activeRole":"ec","role":"ph"})", "ec", ""},
      {R"({"activeRole":"","role":"ph"})", "ph", ""},
      {R"({})", "", ""},
      {R"({"conversionStrategy":"linear","calibrationStrategy":"two_point"})", "", "linear"},
      {R"({"calibrationStrategy":"two_point"})", "", "two_point"},
      {R"({"conversionStrategy":"","calibrationStrategy":""})", "", ""},
  };
  for (const auto& c : cases) {
    DeviceConfig cfg = Decode(c.config);
    EXPECT_EQ(cfg.GetActiveRole(), c.role) << c.config;
    EXPECT_EQ(cfg.GetConversionStrategy(), c.strategy) << c.config;
    // The map carries the resolved value under the newer key, so its readers need not know the
    // older names.
    json::Value m = cfg.ConfigMap();
    EXPECT_EQ(m["activeRole"], c.role) << c.config;
    EXPECT_EQ(m["conversionStrategy"], c.strategy) << c.config;
  }
}

TEST(DeviceConfig, ConfigMapCarriesBusSettingsOnlyWhenSet) {
  struct Case {
    const char* config;
    const char* busKeys;  // the optional members as JSON, in key order
  };
  // The baud rate appears under two keys, baud and baudRate. Zero and empty text count as unset,
  // but a slaveId of -1 is kept, so the rule is "not zero" and not "positive".
  const Case cases[] = {
      {R"({})", "{}"},
      {R"({"baudRate":9600})", R"({"baud":9600,"baudRate":9600})"},
      {R"({"baudRate":0,"slaveId":0,"addr":"","icon":""})", "{}"},
      {R"({"addr":"0x40","slaveId":3,"icon":"drop"})", R"({"addr":"0x40","icon":"drop","slaveId":3})"},
      {R"({"slaveId":-1,"baudRate":115200})", R"({"baud":115200,"baudRate":115200,"slaveId":-1})"},
  };
  // These keys are present even for an empty configuration, where some of them hold null. A key
  // added to ConfigMap unconditionally belongs here, or it turns up among the optional ones and
  // fails each case.
  const std::set<std::string> always = {"driverId",           "variantId",     "activeRole", "pollInterval",
                                        "conversionStrategy", "calibrations",  "validation", "sampling",
                                        "compensation",       "invertedLogic", "voltage",    "relatedSensorId",
                                        "relatedActuatorId"};
  for (const auto& c : cases) {
    json::Value m = Decode(c.config).ConfigMap();
    json::Value optional = json::Map();
    for (const auto& [k, v] : m.items()) {
      if (always.count(k) == 0) json::MapSet(optional, k, v);
    }
    for (const auto& k : always) EXPECT_TRUE(m.contains(k)) << c.config << " " << k;
    EXPECT_EQ(json::Dump(optional), c.busKeys) << c.config;
  }
}

TEST(DeviceConfig, ConfigMapOfAFullConfiguration) {
  // The input leaves out retryDelayMs, staleTimeoutMs and cooldownSeconds, and they come out as 0.
  // The unset defaultValue and varianceDelta do not come out at all. The strategy is given by its
  // older name and appears as conversionStrategy.
  DeviceConfig cfg = Decode(R"({
    "driverId":"SENSOR_ANALOG","variantId":"v2","activeRole":"ph","pollInterval":30,
    "calibrationStrategy":"two_point","calibrations":{"ph:two_point":{"a":1}},
    "sampling":{"count":5,"delayMs":100},
    "validation":{"range":{"min":0,"max":14},"retryCount":2,"fallbackAction":"useLastValid",
                  "anomaly":{"enabled":true,"maxConsecutive":3,"action":"alert"}},
    "compensation":{"temperature":"d9"},"invertedLogic":true,"voltage":{"ref":3.3},
    "relatedSensorId":"s1","relatedActuatorId":"a1"})");
  // A map (sorted keys) whose records keep their own field order.
  EXPECT_EQ(json::Dump(cfg.ConfigMap()),
            R"({"activeRole":"ph","calibrations":{"ph:two_point":{"a":1}},"compensation":{"temperature":"d9"},)"
            R"("conversionStrategy":"two_point","driverId":"SENSOR_ANALOG","invertedLogic":true,"pollInterval":30,)"
            R"("relatedActuatorId":"a1","relatedSensorId":"s1","sampling":{"count":5,"delayMs":100},)"
            R"("validation":{"range":{"min":0,"max":14},"retryCount":2,"retryDelayMs":0,)"
            R"("fallbackAction":"useLastValid","staleTimeoutMs":0,)"
            R"("anomaly":{"enabled":true,"maxConsecutive":3,"cooldownSeconds":0,"action":"alert"}},)"
            R"("variantId":"v2","voltage":{"ref":3.3}})");

  // Absent maps and records are null; each call builds a new map the caller may extend.
  DeviceConfig empty;
  json::Value m = empty.ConfigMap();
  for (const char* k : {"calibrations", "validation", "sampling", "compensation", "voltage"})
    EXPECT_TRUE(m[k].is_null()) << k;
  EXPECT_EQ(m["invertedLogic"], false);
  m["commands"] = json::Map({{"ON", 1}});
  EXPECT_FALSE(empty.ConfigMap().contains("commands"));
}

TEST(DeviceConfig, JsonLeavesOutEmptyMembersButTheDriver) {
  struct Case {
    const char* in;
    const char* out;
  };
  // At the top level empty members are dropped, driverId excepted. Records inside follow another
  // rule: an empty sampling object still counts as present and is written with its zeros, while an
  // empty calibrations map disappears. Within validation the plain numbers are written even when
  // 0, but defaultValue and varianceDelta only when they were given.
  const Case cases[] = {
      {R"({})", R"({"driverId":""})"},
      {R"({"driverId":"X","variantId":"","pollInterval":0,"invertedLogic":false,"calibrations":{},"voltage":null})",
       R"({"driverId":"X"})"},
      {R"({"icon":"leaf","baudRate":9600,"slaveId":2,"addr":"0x40","role":"ph","calibrationStrategy":"lin"})",
       R"({"driverId":"","role":"ph","calibrationStrategy":"lin","addr":"0x40","slaveId":2,"baudRate":9600,"icon":"leaf"})"},
      {R"({"validation":{"defaultValue":7,"anomaly":{"varianceDelta":0.5}},"sampling":{}})",
       R"({"driverId":"","sampling":{"count":0,"delayMs":0},"validation":{"retryCount":0,"retryDelayMs":0,)"
       R"("fallbackAction":"","staleTimeoutMs":0,"defaultValue":7,)"
       R"("anomaly":{"enabled":false,"maxConsecutive":0,"cooldownSeconds":0,"varianceDelta":0.5,"action":""}}})"},
      // Keys match ignoring letter case, as request bodies may send them.
      {R"({"DriverId":"X","BAUDRATE":300})", R"({"driverId":"X","baudRate":300})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Dump(Decode(c.in).ToJson()), c.out) << c.in;
    // The encoded form decodes to the same configuration.
    EXPECT_EQ(json::Dump(Decode(json::Dump(Decode(c.in).ToJson())).ToJson()), c.out) << c.in;
  }
}

TEST(DeviceConfig, MembersOfTheWrongKindAreRefused) {
  // No value is converted to fit: "30" is not a number, 1 is not a bool, and 9600.5 is not an
  // integer. The check reaches nested records, and the last body is refused as a whole for being
  // an array.
  const char* bodies[] = {
      R"({"driverId":7})",
      R"({"pollInterval":"30"})",
      R"({"baudRate":9600.5})",
      R"({"invertedLogic":"true"})",
      R"({"calibrations":[1]})",
      R"({"sampling":"fast"})",
      R"({"sampling":{"count":"5"}})",
      R"({"validation":{"range":{"min":"0"}}})",
      R"({"validation":{"anomaly":{"enabled":1}}})",
      R"({"validation":{"defaultValue":"x"}})",
      R"({"voltage":3.3})",
      R"([1])",
  };
  for (const char* body : bodies) {
    auto c = DeviceConfig::FromJson(json::Parse(body));
    ASSERT_FALSE(c.ok()) << body;
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message depends on the member and is left open here.
    EXPECT_EQ(c.error().Message().rfind("json: cannot unmarshal ", 0), 0u) << body << ": " << c.error().Message();
  }
}

// --- TemplateTrigger ---

TEST(TemplateTrigger, EffectiveConditionGroupsWhateverTheSavedForm) {
  // The members are set by position, and the fourth is ValueMax, which only the "between"
  // condition fills: 480 is its lower value and 600 its upper one.
  const TriggerCondition low{"s1", "<", 5.5, std::nullopt};
  const TriggerCondition window{"system:time", "between", 480, 600};
  const ConditionGroup g1{"g1", "OR", {low}};
  const ConditionGroup g2{"g2", "", {}};

  struct Case {
    const char* what;
    TemplateTrigger trigger;
    std::vector<std::string> ids;
    std::vector<std::string> operators;
    std::vector<size_t> sizes;
  };
  // Saved groups are returned as they are, even beside flat conditions, and g2 keeps its empty
  // operator. Flat conditions are wrapped in one group with the id "default", and only there does
  // an empty operator become "AND". Without conditions there is no group, whatever the operator
  // says.
  const Case cases[] = {
      {"groups win", {{g1, g2}, {window}, "OR"}, {"g1", "g2"}, {"OR", ""}, {1, 0}},
      {"flat without operator", {{}, {low, window}, ""}, {"default"}, {"AND"}, {2}},
      {"flat with operator", {{}, {window}, "OR"}, {"default"}, {"OR"}, {1}},
      {"nothing", {{}, {}, "OR"}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto groups = c.trigger.GetEffectiveConditionGroups();
    std::vector<std::string> ids, ops;
    std::vector<size_t> sizes;
    for (const auto& g : groups) {
      ids.push_back(g.ID);
      ops.push_back(g.LogicalOperator);
      sizes.push_back(g.Conditions.size());
    }
    EXPECT_EQ(ids, c.ids) << c.what;
    EXPECT_EQ(ops, c.operators) << c.what;
    EXPECT_EQ(sizes, c.sizes) << c.what;
  }
  // The flat conditions are carried unchanged, in order.
  TemplateTrigger flat{{}, {low, window}, ""};
  auto groups = flat.GetEffectiveConditionGroups();
  EXPECT_EQ(groups[0].Conditions[0].SensorID, "s1");
  EXPECT_EQ(groups[0].Conditions[1].SensorID, "system:time");
  EXPECT_EQ(groups[0].Conditions[1].ValueMax, 600);
}

// --- AIConfig ---

TEST(AIConfig, EncodesWithoutEmptyUrlsAndKeys) {
  struct Case {
    AIConfig config;
    const char* text;
  };
  AIConfig full{"multi", "openai", "gpt", "sk-1", "http://llm.local", {}};
  // The roles go in as vision, then chat, and the expected text has chat first: they are written
  // in key order. An empty apiKey is left out of a role but written at the top level, while an
  // empty baseUrl is left out in both places.
  full.Roles["vision"] = {"local", "llava", "", "http://gpu.local"};
  full.Roles["chat"] = {"openai", "gpt", "sk-2", ""};
  const Case cases[] = {
      {AIConfig{}, R"({"mode":"","provider":"","model":"","apiKey":"","roles":{}})"},
      {AIConfig{"single", "local", "m", "", "", {}},
       R"({"mode":"single","provider":"local","model":"m","apiKey":"","roles":{}})"},
      {full, R"({"mode":"multi","provider":"openai","model":"gpt","apiKey":"sk-1","baseUrl":"http://llm.local",)"
             R"("roles":{"chat":{"provider":"openai","model":"gpt","apiKey":"sk-2"},)"
             R"("vision":{"provider":"local","model":"llava","baseUrl":"http://gpu.local"}}})"},
  };
  for (const auto& c : cases) {
    auto text = c.config.ToJSON();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.text);
    AIConfig back;
    ASSERT_TRUE(back.FromJSON(*text).ok());
    // Encoding the decoded record again and comparing text covers all the written members without
    // comparing the structs one by one.
    EXPECT_EQ(*back.ToJSON(), c.text);
  }
}

TEST(AIConfig, DecodingKeepsWhatTheTextLeavesOut) {
  AIConfig cfg{"single", "openai", "gpt", "sk-1", "http://a", {}};
  cfg.Roles["chat"] = {"openai", "gpt", "sk-2", ""};
  cfg.Roles["vision"] = {"local", "llava", "", ""};

  ASSERT_TRUE(cfg.FromJSON(R"({"model":"gpt-2","roles":{"chat":{"model":"small"},"code":{"provider":"x"}}})").ok());
  EXPECT_EQ(cfg.Mode, "single");
  EXPECT_EQ(cfg.Model, "gpt-2");
  EXPECT_EQ(cfg.APIKey, "sk-1");
  EXPECT_EQ(cfg.BaseURL, "http://a");
  // The count is three because roles merge by name: chat is replaced, vision stays and code is
  // added. A role that is named loses what its new text omits, which is why the key of chat is
  // empty below.
  ASSERT_EQ(cfg.Roles.size(), 3u);
  // A named role is decoded afresh; the others stay.
  EXPECT_EQ(cfg.Roles["chat"].Model, "small");
  EXPECT_EQ(cfg.Roles["chat"].APIKey, "");
  EXPECT_EQ(cfg.Roles["vision"].Model, "llava");
  EXPECT_EQ(cfg.Roles["code"].Provider, "x");

  // An explicit null differs from an absent member: it empties the roles and is remembered, so
  // that encoding gives null again.
  ASSERT_TRUE(cfg.FromJSON(R"({"roles":null})").ok());
  EXPECT_TRUE(cfg.Roles.empty());
  // A stored null answers as null, while a record that never read one writes {}.
  EXPECT_EQ(*cfg.ToJSON(), R"({"mode":"single","provider":"openai","model":"gpt-2","apiKey":"sk-1",)"
                           R"("baseUrl":"http://a","roles":null})");
  ASSERT_TRUE(cfg.FromJSON(R"({"roles":{}})").ok());
  // Reading an object, even an empty one, clears the mark left by the null, and the encoder goes
  // back to {}.
  EXPECT_FALSE(cfg.NullRoles);
  EXPECT_EQ(*cfg.ToJSON(), R"({"mode":"single","provider":"openai","model":"gpt-2","apiKey":"sk-1",)"
                           R"("baseUrl":"http://a","roles":{}})");

  struct Bad {
    const char* text;
    const char* error;
  };
  // The messages are compared in full. A number is quoted with its value, other kinds only by
  // name, and a bad entry within roles is reported against the roles field without the name of the
  // role.
  const Bad bad[] = {
      {"", "EOF"},
      {R"({"mode":3})", "json: cannot unmarshal number 3 into field AIConfig.mode of type string"},
      {R"({"roles":[]})", "json: cannot unmarshal array into field AIConfig.roles of type map"},
      {R"({"roles":{"a":"b"}})", "json: cannot unmarshal string into field AIConfig.roles of type AIRole"},
      {"[]", "json: cannot unmarshal array into value of type AIConfig"},
  };
  for (const auto& b : bad) {
    Status st = cfg.FromJSON(b.text);
    ASSERT_FALSE(st.ok()) << b.text;
    EXPECT_EQ(st.error().Message(), b.error) << b.text;
  }
  // Text that does not parse changes nothing.
  ASSERT_FALSE(cfg.FromJSON(R"({"model":"other")").ok());
  EXPECT_EQ(cfg.Model, "gpt-2");
}

// --- table names and ids ---

TEST(RecordHelpers, TableNamesAreTablesOfTheMigration) {
  // The name constants and the migration's table list are separate, so a rename in one of them
  // alone must fail here. The literal names further down also catch a rename made in both.
  std::set<std::string> migrated;
  for (const auto& t : RecordTables()) migrated.insert(t.name);
  for (std::string_view name :
       {tables::kActiveFlowContexts, tables::kFlows, tables::kSensorReadingsCompact, tables::kAIChatSessions,
        tables::kAIChatMessages, tables::kUIDashboardSections, tables::kSavedQueries})
    EXPECT_EQ(migrated.count(std::string(name)), 1u) << name;
  EXPECT_EQ(ActiveFlowContext::TableName(), "active_flow_contexts");
  EXPECT_EQ(UIDashboardSection::TableName(), "ui_dashboard_sections");
  EXPECT_EQ(tables::kSensorReadingsCompact, "sensor_readings_compact");
}

TEST(RecordHelpers, NewRecordIdsAreDistinctVersion4Uuids) {
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, which are
  // the digits whose top two bits are 10. Upper-case digits do not match.
  const std::regex uuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewRecordId();
    EXPECT_TRUE(std::regex_match(id, uuidV4)) << id;
    seen.insert(id);
  }
  // A set drops repeats, so one duplicate among the hundred ids would leave 99.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vm::db
