#pragma once
// The registry of running Telegram bots, one per provider id: the only road by which
// notifications leave the system. Each bot has its own Bot API client, polls for updates on a
// task of its own, answers the five commands of its whitelisted chats and sends texts.
//
//   TelegramProvider telegram({.db = db, .plans = plans, .api = {.apiBase = ..., .dohBase = ...}});
//   if (Status st = telegram.StartBot(providerId, token, {"42"}); !st) ...;  // "failed to create bot: ..."
//   (void)telegram.SendMessage(providerId, -100123, "🚨 Pump offline");
//   telegram.StopBot(providerId);  // "bot not found: <id>" when none runs
//   telegram.Shutdown();           // every bot stopped, every task joined
//
// Incoming updates are handled on one bounded pool of the registry (8 at once, 256 waiting; one
// more is dropped with a WARN), each reply under its bot's stop, so a bot that is stopped ends its
// poll, its command menu call and every request in flight at once.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/executor.h"
#include "notify/bot_api.h"

namespace vm::db {
class Database;
}
namespace vm::scheduling {
class ActivePlanService;
}

namespace vm::notify {

// The command set every bot answers and publishes as its menu, in this order.
struct CommandEntry {
  const char* command;      // "/status"
  const char* description;  // of the menu
};
inline constexpr CommandEntry kBotCommands[] = {
    {"/status", "System status and active program"},
    {"/sensors", "Show dashboard sensors status"},
    {"/actuators", "Show dashboard actuators status"},
    {"/stop", "Emergency stop active program"},
    {"/help", "Show available commands"},
};

// The standard escaping of a value in an HTML reply: & < > " '.
std::string EscapeHtml(std::string_view text);

class TelegramProvider {
 public:
  struct Options {
    db::Database& db;                      // the dashboard sections and devices the commands show
    scheduling::ActivePlanService& plans;  // the plan "/status" shows and "/stop" stops
    BotApiOptions api;
    ExecutorLimits updates = {.name = "telegram updates", .maxWorkers = 8, .queueCapacity = 256};
    // The pause after a failed poll, doubled after each failure in a row up to the longest.
    std::chrono::milliseconds pollRetry{1000};
    std::chrono::milliseconds pollRetryLongest{5000};
  };

  explicit TelegramProvider(Options options);
  // Shutdown().
  ~TelegramProvider();
  TelegramProvider(const TelegramProvider&) = delete;
  TelegramProvider& operator=(const TelegramProvider&) = delete;

  // Replaces the provider's bot by a new one: the old one stops first, so a start that fails
  // leaves none. Fails "failed to create bot: <cause>" when the token is empty or the Bot API does
  // not take it within 5 s. The registry's lock is held throughout, token check included.
  Status StartBot(const std::string& providerId, const std::string& token, const std::vector<std::string>& whitelist);
  // "bot not found: <id>" when no bot runs for the provider.
  Status StopBot(const std::string& providerId);
  bool HasBot(const std::string& providerId) const;
  // A plain text to a chat through the provider's bot; "bot not found: <id>", or the Bot API's
  // error. The send runs outside the lock, so sends through different bots run side by side.
  Status SendMessage(const std::string& providerId, int64_t chatId, const std::string& text);

  // Stops every bot and waits for their tasks and the updates being handled; afterwards no bot
  // can start. Idempotent.
  void Shutdown();

  struct Bot;  // one running bot (botInstance)

 private:
  // The handlers, bound to the bot they came through.
  void Dispatch(const std::shared_ptr<Bot>& bot, BotUpdate update);
  void Handle(Bot& bot, const BotUpdate& update);
  void HandleCommand(Bot& bot, const std::string& command, const IncomingMessage& message);
  void HandleDefault(Bot& bot, const IncomingMessage& message);
  void HandleStatus(Bot& bot, const IncomingMessage& message);
  void HandleStop(Bot& bot, const IncomingMessage& message);
  void HandleSensors(Bot& bot, const IncomingMessage& message);
  void HandleActuators(Bot& bot, const IncomingMessage& message);
  void HandleHelp(Bot& bot, const IncomingMessage& message);
  // A command's reply, under the bot's stop; a failure is logged, never retried.
  void SendBotMessage(Bot& bot, const SendParams& params);
  void PollLoop(Bot& bot);
  void PublishMenu(Bot& bot);

  Options options_;
  mutable std::shared_mutex mu_;                      // over bots_ and stopped_
  std::map<std::string, std::shared_ptr<Bot>> bots_;  // by provider id
  bool stopped_ = false;
  BoundedExecutor updates_;
};

}  // namespace vm::notify
