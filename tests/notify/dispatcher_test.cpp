// The dispatcher over a database file and the Bot API's stand-in: rules of system topics, block
// reports, the rate limiter, and what each provider's configuration lets through.
#include "notify/dispatcher.h"

#include <gtest/gtest.h>

#include <map>

#include "db/device_store.h"
#include "db/notification_store.h"
#include "notify/bot_fixture.h"
#include "notify/notification_key.h"
#include "notify/notification_service.h"
#include "notify/rate_limiter.h"

namespace vm::notify {
namespace {

constexpr const char* kDispatchKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class DispatcherTest : public BotFixture {
 protected:
  void SetUp() override {
    BotFixture::SetUp();
    // Registry() creates telegram_, so this must come before the dispatcher takes telegram_.get().
    // Calling Registry() again in a test would destroy the object that both the service and the
    // dispatcher point to.
    service_ = std::make_unique<NotificationService>(*db_, *HexDecode(kDispatchKeyHex), true, &Registry());
    // The limiter reads now_ through the fixture at each look at the clock, so a test that assigns
    // now_ moves its time without sleeping.
    limiter_ =
        std::make_unique<RateLimiter>(RateLimiter::Options{.now = [this] { return now_; }, .startCleanup = false});
    dispatcher_ = std::make_shared<Dispatcher>(*service_, telegram_.get(), *limiter_);
    provider_ = AddProvider("tg", {{"token", kToken}, {"chatId", "-100123"}});
    db::NotificationChannel ch{.Name = "alerts"};
    // The channel is built without an ID; CreateChannel fills it in, which is why channel_ is
    // copied only afterwards.
    ASSERT_TRUE(service_->CreateChannel(ch, {provider_.ID}).ok());
    channel_ = ch.ID;
  }
  void TearDown() override {
    bus_.Shutdown();  // no handler runs past here
    // The dispatcher goes before the limiter and the service it was built on; telegram_, which it
    // also uses, is reset later by the base class.
    dispatcher_.reset();
    limiter_.reset();
    service_.reset();
    BotFixture::TearDown();
  }
  // The returned copy carries the ID that CreateProvider assigned, which channels and log checks
  // need.
  db::NotificationProvider AddProvider(const std::string& name, const json::Value& config, bool enabled = true,
                                       const std::string& type = "telegram") {
    db::NotificationProvider p{.Name = name, .Type = type, .IsEnabled = enabled};
    EXPECT_TRUE(service_->CreateProvider(p, config).ok());
    return p;
  }
  // A channel of nullopt stores a rule that has no channel at all, unlike an ID that matches none.
  void Rule(const std::string& event, std::optional<std::string> channel, bool enabled, const std::string& text) {
    db::NotificationRule r{.ChannelID = std::move(channel), .IsEnabled = enabled, .Template = text};
    ASSERT_TRUE(service_->UpsertRule(event, r).ok());
  }
  static bus::EventPayload Event(const std::string& type, const char* data) {
    return bus::MakeEvent(type, json::Parse(data), 0);
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& c : Sent()) out.push_back(c.Text("text"));
    return out;
  }

  RateLimiter::Clock::time_point now_ = RateLimiter::Clock::time_point{} + std::chrono::hours(1000);
  std::unique_ptr<NotificationService> service_;
  std::unique_ptr<RateLimiter> limiter_;
  std::shared_ptr<Dispatcher> dispatcher_;
  db::NotificationProvider provider_;
  std::string channel_;
};

// The six events are identical, so it does not matter which of them the limiter drops when
// handlers run side by side.
TEST_F(DispatcherTest, SubscribedTopicsSendTheirRulesTextUntilTheLimiterDropsTheSixth) {
  Rule("PROGRAM_STOP", channel_, true, "Stopped {{ programName }}: {{reason}}");
  dispatcher_->Subscribe(bus_);
  EXPECT_EQ(LogLines({"INFO", "Notification Dispatcher subscribed to EventBus"}), 1u);
  for (int i = 0; i < 6; ++i)
    bus_.Publish(
        "PROGRAM_STOP",
        Event("PROGRAM_STOP", R"({"programName":"Tomatoes","programID":"p","reason":"TELEGRAM_BOT_COMMAND"})"));
  ASSERT_TRUE(WaitFor([&] { return LogLines({"WARN", "Rate limited notification", "PROGRAM_STOP"}) == 1; }));
  ASSERT_TRUE(AwaitSent(5).has_value());
  // The warning and the fifth message may arrive in either order, and both can be there while a
  // handler still runs. Waiting for idle lets a wrongly sent sixth message show up before the
  // exact count is taken.
  bus_.Executor().WaitIdle();
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 5u);
  for (const auto& c : sent) {
    EXPECT_EQ(c.Text("text"), "Stopped Tomatoes: TELEGRAM_BOT_COMMAND");
    EXPECT_EQ(c.Param("chat_id"), "-100123");
    EXPECT_EQ(c.Param("parse_mode"), "");
  }
  EXPECT_EQ(LogLines({"INFO", "Sent notification", "tg", "telegram"}), 5u);
  // 61 s after the first, a new window.
  now_ += std::chrono::seconds(61);
  dispatcher_->HandleSystemEvent(Event("PROGRAM_STOP", R"({"programName":"B","reason":"R"})"));
  EXPECT_EQ(Texts().back(), "Stopped B: R");
  // A block end through the bus too.
  bus_.Publish("BLOCK_END", Event("BLOCK_END", (R"({"status":"success","label":"Fill","notificationMode":"ALWAYS",
      "notificationChannelId":")" + channel_ + "\"}")
                                                   .c_str()));
  // Seventh in all: five from the first window, one from the direct call after the clock moved,
  // and this one.
  ASSERT_TRUE(AwaitSent(7).has_value());
  EXPECT_EQ(Texts().back(), "✅ Block Completed: Fill");
}

TEST_F(DispatcherTest, RulesThatSendNothingAndTheirLogLines) {
  Rule("PROGRAM_START", channel_, false, "off");
  Rule("CRITICAL_ERROR", std::nullopt, true, "no channel");
  Rule("DEVICE_OFFLINE", "no-such-channel", true, "gone");
  Rule("SYSTEM_STARTUP", channel_, true, "");
  dispatcher_->HandleSystemEvent(Event("PROGRAM_START", R"({"programName":"A"})"));
  dispatcher_->HandleSystemEvent(Event("CRITICAL_ERROR", R"({"msg":"x"})"));
  dispatcher_->HandleSystemEvent(Event("DEVICE_OFFLINE", R"({"msg":"x"})"));
  dispatcher_->HandleSystemEvent(Event("program_start", R"({})"));  // topics match exactly
  EXPECT_EQ(LogLines({"WARN", "Rule has no channel assigned", "CRITICAL_ERROR"}), 1u);
  EXPECT_EQ(LogLines({"ERROR", "Failed to fetch channel", "no-such-channel", "record not found"}), 1u);
  EXPECT_TRUE(Sent().empty());
  // An empty template is sent as it is; the API refuses it and the failure is logged.
  dispatcher_->HandleSystemEvent(Event("SYSTEM_STARTUP", R"({"version":"1","mode":"x"})"));
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(LogLines({"ERROR", "Failed to send Telegram message", provider_.ID, "message text is empty"}), 1u);
  // Notifications off: nothing at all.
  NotificationService off(*db_, *HexDecode(kDispatchKeyHex), false, telegram_.get());
  // Shares the database, bots and limiter with dispatcher_, so the service's disabled flag is the
  // only difference in wiring.
  auto quiet = std::make_shared<Dispatcher>(off, telegram_.get(), *limiter_);
  // Replaces the disabled rule from the start of the test; with notifications on, this event would
  // now be sent.
  Rule("PROGRAM_START", channel_, true, "on");
  quiet->HandleSystemEvent(Event("PROGRAM_START", R"({})"));
  quiet->HandleBlockEvent(
      Event("BLOCK_END", (R"({"status":"error","notificationChannelId":")" + channel_ + "\"}").c_str()));
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(DispatcherTest, BlockEventsFollowTheirModeAndTheirChannel) {
  const std::string ch = channel_;
  auto block = [&](const std::string& fields) {
    dispatcher_->HandleBlockEvent(Event("BLOCK_END", ("{" + fields + "}").c_str()));
  };
  // Without a mode, a success stays quiet while a failure is sent, as the "Dose" block below
  // shows.
  block(R"("status":"success","label":"A","notificationChannelId":")" + ch + "\"");  // AUTO, success
  // MUTE silences even a failure.
  block(R"("status":"error","label":"B","notificationMode":"MUTE","notificationChannelId":")" + ch + "\"");
  // ALWAYS does not replace a channel: a missing or empty ID ends the matter without a message.
  block(R"("status":"error","label":"C","notificationMode":"ALWAYS")");  // no channel
  block(R"("status":"error","label":"D","notificationChannelId":"")");
  // The payload is a JSON string instead of an object, so there are no fields to read, and it is
  // passed over.
  dispatcher_->HandleBlockEvent(Event("BLOCK_END", R"("text")"));
  EXPECT_TRUE(Sent().empty());
  block(R"("status":"error","label":"E","error":"timeout","notificationChannelId":"nope")");
  EXPECT_EQ(LogLines({"ERROR", "Failed to fetch channel for block notification", "nope"}), 1u);

  // The witness's name comes from the devices table.
  db::Device probe;
  // Must equal the sensor_id in the capture below; the message then shows "EC probe" and not the
  // ID.
  probe.ID = "dev-ec";
  probe.Name = "EC probe";
  probe.Type = "sensor";
  ASSERT_TRUE(db::InsertDevice(*db_, probe).ok());
  // Numbers are formatted on the way out: duration 3 becomes "3.0s", start 1 becomes "1.00 mS" and
  // delta 0.5 becomes "+0.50 mS", with its sign.
  block(
      R"("status":"error","label":"Dose","error":"timeout","notificationChannelId":")" + ch +
      R"(","inputs":{"deviceName":"Pump","action":"ON","sensor_capture":{"sensor_id":"dev-ec","unit":"mS","start_val":1,"end_val":1.5,"delta":0.5}},"outputs":{"duration":3})");
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(
      Texts().back(),
      "❌ Block Failed: Dose\n\nError: timeout\n\nActuator: Pump\nAction: ON\nDuration: 3.0s\n\nWitness Sensor: EC "
      "probe\n  • Start: 1.00 mS\n  • End: 1.50 mS\n  • Delta: +0.50 mS");
  // Blocks of one label share a key; five, then dropped.
  for (int i = 0; i < 5; ++i)
    block(R"("status":"success","label":"Dose","notificationMode":"ALWAYS","notificationChannelId":")" + ch + "\"");
  // The failure above already used one of the five places, since status is not part of the key.
  // Four of the five successes pass, 1 + 4 = 5, and the last is dropped with the single warning.
  EXPECT_EQ(Sent().size(), 5u);
  EXPECT_EQ(LogLines({"WARN", "Rate limited block notification", "Dose"}), 1u);
}

// A provider that is disabled, misconfigured or of another type does not keep the channel's other
// providers from getting the message.
TEST_F(DispatcherTest, EachProviderOfTheChannelIsTriedAndItsFailuresLogged) {
  auto disabled = AddProvider("disabled", {{"token", kToken}, {"chatId", "1"}}, false);
  auto noChat = AddProvider("nochat", json::Value::object());
  auto badChat = AddProvider("badchat", {{"chatId", true}});
  // Any text passes the type check, even "abc", so this one fails only at sending: it has no token
  // and no bot is found for it. The boolean above is refused earlier, for its type.
  auto letters = AddProvider("letters", {{"chatId", "abc"}});
  // A second bot gives the "digits" provider a token of its own, so its call can be told from that
  // of provider_.
  sim_->AddBot("777:second");
  // Only the leading digits count: "42abc" is sent to chat 42.
  auto digits = AddProvider("digits", {{"chatId", "42abc"}, {"token", "777:second"}});
  auto hook = AddProvider("hook", json::Value::object(), true, "webhook");
  auto mail = AddProvider("mail", json::Value::object(), true, "email");
  db::NotificationChannel ch{.Name = "all"};
  ASSERT_TRUE(service_
                  ->CreateChannel(
                      ch, {disabled.ID, noChat.ID, badChat.ID, letters.ID, digits.ID, hook.ID, mail.ID, provider_.ID})
                  .ok());
  // One whose configuration was sealed under another key.
  auto foreign = AddProvider("foreign", json::Value::object());
  // Written straight to the table because the service takes a plain configuration and would
  // encrypt it under its own key.
  ASSERT_TRUE(
      db::UpdateNotificationProvider(*db_, foreign.ID, {.ConfigEncrypted = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}).ok());
  ASSERT_TRUE(service_
                  ->UpdateChannel(ch.ID, "all",
                                  {disabled.ID, noChat.ID, badChat.ID, letters.ID, digits.ID, hook.ID, mail.ID,
                                   foreign.ID, provider_.ID})
                  .ok());
  Rule("CRITICAL_ERROR", ch.ID, true, "{{message}}");
  // The payload has no "message" field; {{message}} is filled from "msg", giving "Pump stuck".
  dispatcher_->HandleSystemEvent(Event("CRITICAL_ERROR", R"({"deviceId":"d","msg":"Pump stuck"})"));
  EXPECT_EQ(LogLines({"ERROR", "Telegram provider missing chatId", noChat.ID}), 1u);
  EXPECT_EQ(LogLines({"ERROR", "Invalid chatId type", badChat.ID}), 1u);
  EXPECT_EQ(LogLines({"ERROR", "Failed to send Telegram message", letters.ID, "bot not found"}), 1u);
  EXPECT_EQ(LogLines({"ERROR", "Failed to decrypt provider config", foreign.ID}), 1u);
  std::map<std::string, botsim::Call> byToken;
  // Keyed by token so that the order of sending does not matter. emplace keeps the first call of a
  // token, so the count of two below is what rules out a repeated one.
  for (const auto& c : Sent()) byToken.emplace(c.token, c);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(byToken.at("777:second").Param("chat_id"), "42");
  EXPECT_EQ(byToken.at(kToken).Param("chat_id"), "-100123");
  EXPECT_EQ(byToken.at(kToken).Text("text"), "Pump stuck");
}

}  // namespace
}  // namespace vm::notify
