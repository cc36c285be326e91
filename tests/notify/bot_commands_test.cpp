// The five commands and the refusals, through a running bot against the Bot API's stand-in: who
// is admitted, the exact replies and their parse mode, the plan's status and stop, and the
// dashboard's sensors and actuators as the database holds them. Updates are handled one at a
// time here, so a message that gets no reply is known to be handled once the next one's reply came.
#include <gtest/gtest.h>

#include <map>

#include "db/active_plan_store.h"
#include "db/dashboard.h"
#include "db/device_store.h"
#include "db/record_helpers.h"
#include "notify/bot_fixture.h"

namespace vm::notify {
namespace {

constexpr const char* kNoProgram = "📊 <b>System Status</b>\n\n✅ System Online\n⚠️ No active program";

class BotCommandsTest : public BotFixture {
 protected:
  void StartBot(const std::vector<std::string>& whitelist = {"42"}) {
    ASSERT_TRUE(Registry().StartBot("provider-1", kToken, whitelist).ok());
  }
  // Sends `text` from `chat` and answers the reply it gets (the next one the stand-in sees).
  botsim::Call Ask(int64_t chat, const std::string& text) {
    const size_t before = Sent().size();
    sim_->QueueMessage(kToken, chat, text);
    auto reply = AwaitSent(before + 1);
    EXPECT_TRUE(reply) << "no reply to " << text;
    return reply.value_or(botsim::Call{});
  }
  // Sends `text` from `chat`, then a marker that is answered: `text` got no reply when the marker's
  // reply is the only new one.
  bool Silent(int64_t chat, const std::string& text) {
    const size_t before = Sent().size();
    sim_->QueueMessage(kToken, chat, text);
    Ask(42, "/help");
    return Sent().size() == before + 1 && Sent().back().Text("text").rfind("🤖", 0) == 0;
  }

  void LoadPlan(const std::string& name, const std::string& status = "running") {
    db::ActivePlan p;
    p.ID = db::NewRecordId();
    p.SourceTemplateID = "template-1";
    p.Name = name;
    p.Status = status;
    p.DefinitionSnapshot = "{}";
    p.RuntimeState = "{}";
    p.VariableValues = "{}";
    p.CreatedAt = db::Now();
    ASSERT_TRUE(db::InsertActivePlan(*db_, p).ok());
  }

  void AddDevice(const std::string& id, const std::string& name, const std::string& type, const std::string& status,
                 std::optional<double> value, const std::string& unit = "", bool enabled = true) {
    db::Device d;
    d.ID = id;
    d.Name = name;
    d.Type = type;
    d.Status = status;
    d.IsEnabled = enabled;
    if (value || !unit.empty()) {
      d.LastReading.emplace();
      d.LastReading->Value = value;
      d.LastReading->Unit = unit;
    }
    d.CreatedAt = d.UpdatedAt = db::Now();
    ASSERT_TRUE(db::InsertDevice(*db_, d).ok());
  }

  void Section(const std::string& key, const json::Value& config, bool enabled = true) {
    db::UIDashboardSection s;
    auto& id = sectionIds_[key];
    if (id.empty()) id = db::NewRecordId();
    s.ID = id;
    s.SectionKey = key;
    s.Title = key;
    s.ConfigJSON = config;
    s.IsEnabled = enabled;
    ASSERT_TRUE(db::SaveDashboardSection(*db_, s).ok());
  }
  std::map<std::string, std::string> sectionIds_;
  json::Value Ids(std::initializer_list<const char*> ids) {
    json::Value list = json::Value::array();
    for (const char* id : ids) list.push_back(id);
    return json::Value::object({{"deviceIds", list}});
  }
};

TEST_F(BotCommandsTest, TheWhitelistAdmitsItsChatsAndRefusesTheOthers) {
  StartBot();
  auto status = Ask(42, "/status");
  EXPECT_EQ(status.Param("chat_id"), "42");
  EXPECT_EQ(status.Text("text"), kNoProgram);
  EXPECT_EQ(status.Text("parse_mode"), "HTML");

  auto refused = Ask(7, "/status");
  EXPECT_EQ(refused.Param("chat_id"), "7");
  EXPECT_EQ(refused.Text("text"), "⛔ Access denied.");
  EXPECT_EQ(refused.Param("parse_mode"), "");
  EXPECT_EQ(LogLines({"WARN", "Unauthorized Telegram access attempt", "\"chatID\":7", "provider-1"}), 1u);

  auto plain = Ask(7, "hello there");
  EXPECT_EQ(plain.Text("text"), "⛔ Access denied. Your chat ID is not whitelisted.");
  EXPECT_EQ(plain.Param("parse_mode"), "");
  EXPECT_EQ(LogLines({"WARN", "Unauthorized Telegram access attempt", "\"chatID\":7"}), 2u);

  // A whitelisted chat's other messages, a command with the bot's name or words after it, and an
  // update that carries no message get no reply and no log line.
  EXPECT_TRUE(Silent(42, "hello there"));
  EXPECT_TRUE(Silent(42, "/status@vm_test_bot"));
  EXPECT_TRUE(Silent(42, "/status now"));
  const size_t before = Sent().size();
  sim_->QueueUpdate(kToken, R"({"edited_message":{"message_id":9,"chat":{"id":7},"text":"/status"}})");
  EXPECT_EQ(Ask(42, "/help").Text("text").rfind("🤖", 0), 0u);
  EXPECT_EQ(Sent().size(), before + 1);
  // The same from a chat not admitted: the default handler's refusal.
  EXPECT_EQ(Ask(7, "/status@vm_test_bot").Text("text"), "⛔ Access denied. Your chat ID is not whitelisted.");
  // Group chats have negative ids; the whitelist holds them as decimal text.
  EXPECT_EQ(Ask(-100123, "/help").Text("text"), "⛔ Access denied.");

  // One INFO line per command message, admitted or not, and none for the others.
  const size_t commands = 2 /* /status */ + 4 /* the markers */ + 1 /* the group's /help */;
  EXPECT_EQ(LogLines({"INFO", "Telegram message received"}), commands);
  EXPECT_EQ(LogLines({"INFO", "Telegram message received", "\"text\":\"/status\"", "\"chatID\":42",
                      "\"providerID\":\"provider-1\""}),
            1u);
  EXPECT_EQ(LogLines({"Telegram message received", "hello there"}), 0u);
}

TEST_F(BotCommandsTest, AnEmptyWhitelistRefusesEveryCommand) {
  StartBot({});
  for (const char* c : {"/status", "/stop", "/sensors", "/actuators", "/help"})
    EXPECT_EQ(Ask(42, c).Text("text"), "⛔ Access denied.") << c;
  EXPECT_EQ(Ask(42, "hi").Text("text"), "⛔ Access denied. Your chat ID is not whitelisted.");
}

TEST_F(BotCommandsTest, StatusShowsThePlanEscaped) {
  LoadPlan("Tom & Jerry <1>", "paused");
  StartBot();
  EXPECT_EQ(Ask(42, "/status").Text("text"),
            "📊 <b>System Status</b>\n\n✅ System Online\n🔄 Program: Tom &amp; Jerry &lt;1&gt;\n📍 Status: paused");
  EXPECT_EQ(EscapeHtml(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
}

TEST_F(BotCommandsTest, StopStopsAnyLoadedPlanAndAnnouncesIt) {
  StartBot();
  EXPECT_EQ(Ask(42, "/stop").Text("text"), "⚠️ No active program to stop.");
  bus_.Executor().WaitIdle();
  EXPECT_TRUE(Published().empty());

  LoadPlan("Basil", "stopped");  // whatever its status, an emergency stop goes through
  auto reply = Ask(42, "/stop");
  EXPECT_EQ(reply.Text("text"), "🛑 Program stopped successfully.");
  EXPECT_EQ(reply.Param("parse_mode"), "");
  ASSERT_TRUE(WaitFor([&] { return Published().size() == 1; }));
  EXPECT_EQ(Published()[0]["reason"], "TELEGRAM_BOT_COMMAND");
  EXPECT_EQ(Published()[0]["programName"], "Basil");
  auto plan = plans_->GetActivePlan();
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->Status, "stopped");
}

TEST_F(BotCommandsTest, HelpListsTheCommands) {
  StartBot();
  auto help = Ask(42, "/help");
  EXPECT_EQ(help.Text("text"),
            "🤖 <b>Available Commands:</b>\n\n/status - System status and active program\n/stop - Emergency stop "
            "active program\n/sensors - List all active sensors\n/actuators - List all active actuators\n/help - Show "
            "this help message");
  EXPECT_EQ(help.Text("parse_mode"), "HTML");
}

TEST_F(BotCommandsTest, SensorsShowTheDashboardsEnabledSensors) {
  AddDevice("s1", "Tank <A>", "SENSOR", "online", 6.456, "pH");
  AddDevice("s2", "Probe", "SENSOR", "offline", std::nullopt);
  AddDevice("s3", "Broken", "SENSOR", "error", 21, "");
  AddDevice("s4", "Off", "SENSOR", "online", 1, "C", false);
  AddDevice("a1", "Pump", "ACTUATOR", "online", 1);
  StartBot();
  EXPECT_EQ(Ask(42, "/sensors").Text("text"), "📡 No sensors configured on your dashboard.");  // no section yet

  Section("sensors_main", Ids({"s1", "s2", "s3", "s4", "a1", "gone"}));
  auto reply = Ask(42, "/sensors");
  EXPECT_EQ(reply.Text("parse_mode"), "HTML");
  EXPECT_EQ(reply.Text("text"),
            "📡 <b>Dashboard Sensors:</b>\n\n"
            "🟢 <b>Tank &lt;A&gt;</b>: 6.46 pH\n"
            "🔴 <b>Probe</b>: N/A (Offline)\n"
            "⚠️ <b>Broken</b>: 21.00 \n");

  const struct {
    const char* what;
    json::Value config;
    bool enabled;
  } none[] = {
      {"disabled section", Ids({"s1"}), false},
      {"empty list", Ids({}), true},
      {"only disabled devices and other types", Ids({"s4", "a1"}), true},
      {"a list that is not all texts", json::Parse(R"({"deviceIds": ["s1", 2]})"), true},
      {"no list", json::Value::object(), true},
  };
  for (const auto& c : none) {
    Section("sensors_main", c.config, c.enabled);
    auto r = Ask(42, "/sensors");
    EXPECT_EQ(r.Text("text"), "📡 No sensors configured on your dashboard.") << c.what;
    EXPECT_EQ(r.Param("parse_mode"), "") << c.what;
  }
}

TEST_F(BotCommandsTest, ActuatorsShowTheirStateAndAnOfflineOneItsLastState) {
  AddDevice("a1", "Pump & Co", "ACTUATOR", "offline", 1);
  AddDevice("a2", "Valve", "ACTUATOR", "online", 0);
  AddDevice("r1", "Light", "RELAY", "error", 1);
  AddDevice("a3", "Fan", "ACTUATOR", "offline", std::nullopt);
  AddDevice("s1", "Tank", "SENSOR", "online", 7);
  StartBot();
  Section("actuators_main", Ids({"a1", "a2", "r1", "a3", "s1"}));
  auto reply = Ask(42, "/actuators");
  EXPECT_EQ(reply.Text("parse_mode"), "HTML");
  EXPECT_EQ(reply.Text("text"),
            "⚙️ <b>Dashboard Actuators:</b>\n\n"
            "🟢 <b>Pump &amp; Co</b>: Running (Offline)\n"
            "🔴 <b>Valve</b>: Idle\n"
            "⚠️ <b>Light</b>: Running\n"
            "🔴 <b>Fan</b>: Idle (Offline)\n");
  Section("actuators_main", Ids({"s1"}));
  EXPECT_EQ(Ask(42, "/actuators").Text("text"), "⚙️ No actuators configured on your dashboard.");
}

TEST_F(BotCommandsTest, AReplyThatCannotBeSentIsLogged) {
  StartBot();
  sim_->Fail(kToken, "sendMessage", 403, "Forbidden: bot was blocked by the user");
  sim_->QueueMessage(kToken, 42, "/help");
  ASSERT_TRUE(WaitFor([&] { return LogLines({"ERROR", "Failed to send Telegram message", "blocked"}) == 1; }));
  EXPECT_EQ(LogLines({"ERROR", "Failed to send Telegram message", "\"chatID\":42", "Available Commands"}), 1u);
}

}  // namespace
}  // namespace vm::notify
