// The registry of running bots against the Bot API's stand-in over TLS: what a start asks of the
// API and in which order, replacing and stopping bots, sends, the end of everything in flight when
// a bot stops, polling that retries on its own, and the token never leaving the client.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "notify/bot_fixture.h"

namespace vm::notify {
namespace {

bool Closed(botsim::BotApiSim& sim, const botsim::Call& call, std::chrono::milliseconds limit) {
  return sim.Server().AwaitClosed(call.connection, limit);
}

bool ClosedByClient(botsim::BotApiSim& sim, const botsim::Call& call) {
  for (const auto& c : sim.Server().Connections())
    if (c.id == call.connection) return c.closedByClient;
  return false;
}

TEST_F(BotFixture, AStartChecksTheTokenDropsTheWebhookPublishesTheMenuAndPolls) {
  TelegramProvider& telegram = Registry();
  sim_->Hold("deleteWebhook");  // the poll task does not get past its first call yet
  ASSERT_TRUE(telegram.StartBot("p1", kToken, {"42"}).ok());
  EXPECT_TRUE(telegram.HasBot("p1"));
  EXPECT_FALSE(telegram.HasBot("p2"));
  ASSERT_EQ(sim_->Calls("getMe").size(), 1u);  // the token check is part of the start

  // A send needs no poll to have begun.
  ASSERT_TRUE(telegram.SendMessage("p1", -100123, "🚨 <b>not HTML</b>").ok());
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Param("chat_id"), "-100123");
  EXPECT_EQ(sent[0].Text("text"), "🚨 <b>not HTML</b>");
  EXPECT_EQ(sent[0].Param("parse_mode"), "");
  EXPECT_TRUE(sim_->Calls("getUpdates").empty());
  EXPECT_TRUE(sim_->Calls("setMyCommands").empty());  // the menu waits for the webhook's call

  sim_->Release("deleteWebhook");
  ASSERT_EQ(sim_->AwaitCalls("getUpdates", 1).size(), 1u);
  ASSERT_EQ(sim_->AwaitCalls("setMyCommands", 1).size(), 1u);
  std::vector<std::string> order;
  for (const auto& c : sim_->Calls())
    if (c.method != "sendMessage" && c.method != "getUpdates") order.push_back(c.method);
  EXPECT_EQ(order, (std::vector<std::string>{"getMe", "deleteWebhook", "setMyCommands"}));
  EXPECT_EQ(sim_->Calls("deleteWebhook")[0].Param("drop_pending_updates"), "true");
  EXPECT_EQ(sim_->Calls("setMyCommands")[0].Param("commands"),
            R"([{"command":"status","description":"System status and active program"},)"
            R"({"command":"sensors","description":"Show dashboard sensors status"},)"
            R"({"command":"actuators","description":"Show dashboard actuators status"},)"
            R"({"command":"stop","description":"Emergency stop active program"},)"
            R"({"command":"help","description":"Show available commands"}])");
  const auto poll = sim_->Calls("getUpdates")[0];
  EXPECT_EQ(poll.Param("timeout"), "29");
  EXPECT_EQ(poll.Param("offset"), "0");
  EXPECT_TRUE(WaitFor([&] { return LogLines({"INFO", "Successfully registered Telegram bot commands menu"}) == 1; }));
  EXPECT_EQ(LogLines({"INFO", "Starting Telegram bot", "p1"}), 1u);

  // The offset confirms what was handed out.
  sim_->QueueMessage(kToken, 42, "hello");
  auto polls = sim_->AwaitCalls("getUpdates", 2);
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[1].Param("offset"), "2");  // the update_id handed out was 1
}

TEST_F(BotFixture, ASecondStartReplacesTheFirstBotAndAFailedOneLeavesNone) {
  const std::string second = "777:second-token";
  sim_->AddBot(second);
  TelegramProvider& telegram = Registry();
  ASSERT_TRUE(telegram.StartBot("p1", kToken, {"42"}).ok());
  auto firstPoll = sim_->AwaitCall([](const botsim::Call& c) { return c.method == "getUpdates" && c.token == kToken; });
  ASSERT_TRUE(firstPoll);
  ASSERT_TRUE(telegram.StartBot("p1", second, {"42"}).ok());
  // The first bot's held poll ends with the start, not at its 29 s.
  EXPECT_TRUE(Closed(*sim_, *firstPoll, 1s));
  EXPECT_TRUE(ClosedByClient(*sim_, *firstPoll));
  ASSERT_TRUE(sim_->AwaitCall([&](const botsim::Call& c) { return c.method == "getUpdates" && c.token == second; }));
  const size_t firstPolls = [&] {
    size_t n = 0;
    for (const auto& c : sim_->Calls("getUpdates")) n += c.token == kToken ? 1 : 0;
    return n;
  }();
  EXPECT_EQ(firstPolls, 1u);
  // Only the second bot answers.
  sim_->QueueMessage(kToken, 42, "/help");
  sim_->QueueMessage(second, 42, "/help");
  auto reply = AwaitSent(1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->token, second);

  // A start that fails leaves the provider with no bot: the one before stops all the same.
  auto secondPoll =
      sim_->AwaitCall([&](const botsim::Call& c) { return c.method == "getUpdates" && c.token == second; });
  ASSERT_TRUE(secondPoll);
  Status empty = telegram.StartBot("p1", "  ", {"42"});
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().HasPrefix("failed to create bot: ")) << empty.error().Message();
  EXPECT_FALSE(telegram.HasBot("p1"));
  EXPECT_TRUE(Closed(*sim_, *secondPoll, 1s));
  EXPECT_FALSE(telegram.StartBot("p1", "", {}).ok());
  EXPECT_FALSE(telegram.HasBot("p1"));
}

TEST_F(BotFixture, StoppingABotEndsItsPollAndASendInFlightWithinASecond) {
  TelegramProvider& telegram = Registry();
  Status unknown = telegram.StopBot("nobody");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "bot not found: nobody");
  Status noBot = telegram.SendMessage("nobody", 1, "x");
  ASSERT_FALSE(noBot.ok());
  EXPECT_EQ(noBot.error().Message(), "bot not found: nobody");

  ASSERT_TRUE(telegram.StartBot("p1", kToken, {}).ok());
  auto poll = sim_->AwaitCall([](const botsim::Call& c) { return c.method == "getUpdates"; });
  ASSERT_TRUE(poll);
  sim_->Hold("sendMessage");
  auto send = std::async(std::launch::async, [&] { return telegram.SendMessage("p1", 42, "held"); });
  ASSERT_TRUE(sim_->AwaitHeld("sendMessage"));
  const auto stopAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(telegram.StopBot("p1").ok());
  ASSERT_EQ(send.wait_for(1s), std::future_status::ready);
  const Status sendResult = send.get();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1s);
  ASSERT_FALSE(sendResult.ok());
  EXPECT_TRUE(web::IsStopped(sendResult.error())) << sendResult.error().Message();
  EXPECT_TRUE(Closed(*sim_, *poll, 1s));
  EXPECT_FALSE(telegram.HasBot("p1"));
  EXPECT_EQ(LogLines({"INFO", "Stopped Telegram bot", "p1"}), 1u);
  EXPECT_EQ(telegram.StopBot("p1").error().Message(), "bot not found: p1");
}

TEST_F(BotFixture, ShutdownStopsEveryBotAndNoneStartsAfterIt) {
  sim_->AddBot("2:b");
  TelegramProvider& telegram = Registry();
  ASSERT_TRUE(telegram.StartBot("p1", kToken, {}).ok());
  ASSERT_TRUE(telegram.StartBot("p2", "2:b", {}).ok());
  auto polls = sim_->AwaitCalls("getUpdates", 2);
  ASSERT_EQ(polls.size(), 2u);
  telegram.Shutdown();
  for (const auto& p : polls) EXPECT_TRUE(Closed(*sim_, p, 1s));
  EXPECT_FALSE(telegram.HasBot("p1"));
  EXPECT_FALSE(telegram.StartBot("p1", kToken, {}).ok());
  telegram.Shutdown();  // again: nothing left to do
}

TEST_F(BotFixture, FailedPollsAreRetriedWithoutAWord) {
  TelegramProvider& telegram = Registry();
  sim_->Fail(kToken, "getUpdates", 502, "Bad Gateway");
  sim_->Fail(kToken, "deleteWebhook", 500, "Internal Server Error");
  ASSERT_TRUE(telegram.StartBot("p1", kToken, {"42"}).ok());
  ASSERT_GE(sim_->AwaitCalls("getUpdates", 3).size(), 3u);
  sim_->Fail(kToken, "getUpdates", 0, "");
  sim_->QueueMessage(kToken, 42, "/help");
  ASSERT_TRUE(AwaitSent(1));
  // The webhook's failure is the one thing said; polling goes on regardless.
  EXPECT_EQ(LogLines({"WARN", "Failed to delete webhook for Telegram bot", "Internal Server Error"}), 1u);
  EXPECT_EQ(LogLines({"Bad Gateway", "WARN"}), 0u);
  EXPECT_EQ(LogLines({"Bad Gateway", "ERROR"}), 0u);
}

TEST_F(BotFixture, TheTokenNeverLeavesTheClient) {
  TelegramProvider& telegram = Registry();
  // Refused by the API.
  Status refused = telegram.StartBot("p1", "999:unknown-token", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "failed to create bot: getMe: Unauthorized (401)");
  // Not reachable: the error names the address, with the token masked.
  TelegramProvider& closed = Registry(
      {.apiBase = "https://127.0.0.1:9", .dohBase = sim_->BaseUrl(), .trust = web::Trust::FromFile(ca_.CaFile())});
  Status unreachable = closed.StartBot("p1", kToken, {});
  ASSERT_FALSE(unreachable.ok());
  EXPECT_NE(unreachable.error().Message().find("/bot***MASKED***/getMe"), std::string::npos)
      << unreachable.error().Message();
  for (const Error* e = &unreachable.error(); e != nullptr; e = e->Cause())
    EXPECT_EQ(e->Message().find("secret_token"), std::string::npos) << e->Message();
  // A failed send.
  TelegramProvider& live = Registry();
  ASSERT_TRUE(live.StartBot("p1", kToken, {}).ok());
  sim_->Fail(kToken, "sendMessage", 400, "Bad Request: chat not found");
  Status failed = live.SendMessage("p1", 5, "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "sendMessage: Bad Request: chat not found (400)");
  // A token holding what a URL would read as a path, query or line break stays one path step.
  sim_->AddBot("1:a/b?c#d\r\nX: y");
  ASSERT_TRUE(live.StartBot("p2", "1:a/b?c#d\r\nX: y", {}).ok());
  EXPECT_EQ(sim_->Calls("getMe").back().token, "1:a/b?c#d\r\nX: y");
  live.Shutdown();
  EXPECT_EQ(Log().find("secret_token"), std::string::npos) << Log();
}

}  // namespace
}  // namespace vm::notify
