/*
 * Keeps a map of running bots, each with a poll thread that fetches updates and a menu thread that
 * waits for the poll thread's first call. Fetched updates go to one pool shared by the bots. The
 * registry lock guards the map and the stopped flag, while each bot's own mutex serves the
 * handshake between its two threads. Ending a bot means requesting its stop before joining, since
 * its threads leave their loops and waits only on that stop.
 */
#include "notify/telegram_provider.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "notify/telegram_bot.h"

namespace vm::notify {

TelegramProvider::TelegramProvider(Options options) : options_(std::move(options)), updates_(options_.updates) {}

TelegramProvider::~TelegramProvider() { Shutdown(); }

Status TelegramProvider::StartBot(const std::string& providerId, const std::string& token,
                                  const std::vector<std::string>& whitelist) {
  // Declaration order matters: locals are destroyed in reverse, so the lock declared below is
  // released first, then the old bot is joined, then the last reference here goes.
  std::shared_ptr<Bot> replaced;
  // The replaced bot's tasks are waited for once the lock is let go; they never take it.
  struct JoinLater {
    std::shared_ptr<Bot>& bot;
    ~JoinLater() {
      if (bot) bot->Join();
    }
  } joinLater{replaced};

  std::unique_lock lock(mu_);
  // Checked under the same lock that Shutdown takes to set the flag, so a late start cannot
  // register a bot after the map was emptied.
  if (stopped_) return Error("failed to create bot: the Telegram bots are stopped");
  if (auto it = bots_.find(providerId); it != bots_.end()) {
    replaced = std::move(it->second);
    replaced->stop.request_stop();
    bots_.erase(it);
  }

  auto bot = std::make_shared<Bot>();
  bot->providerId = providerId;
  bot->whitelist.insert(whitelist.begin(), whitelist.end());
  auto api = BotApi::Create(token, options_.api, bot->stop.get_token());
  if (!api) {
    bot->stop.request_stop();
    return Error::Wrap("failed to create bot: ", api.error());
  }
  bot->api = std::move(*api);

  // The command menu, published once the poll task has dropped the webhook; then the poll task.
  Bot* b = bot.get();
  // The threads get a plain pointer because the bot owns them: its destructor joins both before
  // its members go, so the pointer stays valid for as long as they run.
  auto menu = StartThread([this, b] { PublishMenu(*b); });
  if (!menu) return Error::Wrap("failed to create bot: cannot start its task: ", menu.error());
  bot->menu = std::move(*menu);
  auto poll = StartThread([this, b] { PollLoop(*b); });
  if (!poll) {
    bot->stop.request_stop();  // the menu task ends; the bot's destruction joins it
    return Error::Wrap("failed to create bot: cannot start its task: ", poll.error());
  }
  bot->poll = std::move(*poll);
  bots_[providerId] = std::move(bot);
  return {};
}

Status TelegramProvider::StopBot(const std::string& providerId) {
  std::shared_ptr<Bot> bot;
  {
    std::unique_lock lock(mu_);
    auto it = bots_.find(providerId);
    if (it == bots_.end()) return Error("bot not found: " + providerId);
    bot = std::move(it->second);
    bot->stop.request_stop();
    bots_.erase(it);
    log::Info("Stopped Telegram bot", {{"providerID", providerId}});
  }
  // Joined outside the lock, so other bots can be used meanwhile. Updates already queued may still
  // hold the bot after this returns.
  bot->Join();
  return {};
}

bool TelegramProvider::HasBot(const std::string& providerId) const {
  std::shared_lock lock(mu_);
  return bots_.count(providerId) != 0;
}

Status TelegramProvider::SendMessage(const std::string& providerId, int64_t chatId, const std::string& text) {
  std::shared_ptr<Bot> bot;
  {
    std::shared_lock lock(mu_);
    auto it = bots_.find(providerId);
    // The copied pointer keeps the bot alive if it is stopped during the send; its stop token then
    // ends the request.
    if (it != bots_.end()) bot = it->second;
  }
  if (!bot) return Error("bot not found: " + providerId);
  return bot->api->SendMessage({.chatId = chatId, .text = text}, bot->stop.get_token());
}

void TelegramProvider::Shutdown() {
  std::map<std::string, std::shared_ptr<Bot>> bots;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    bots.swap(bots_);
  }
  // All stops are requested before the first join, so the bots wind down together. The pool is
  // shut down last, when no poll thread is left to submit to it.
  for (auto& [id, bot] : bots) bot->stop.request_stop();
  for (auto& [id, bot] : bots) bot->Join();
  // The updates still being handled reply under their bots' stops, which end at once.
  updates_.Shutdown();
}

void TelegramProvider::PollLoop(Bot& bot) {
  const std::stop_token stop = bot.stop.get_token();
  log::Info("Starting Telegram bot", {{"providerID", bot.providerId}});
  // Updates that queued while no bot polled are dropped with the webhook.
  if (Status st = bot.api->DeleteWebhook(true, stop); !st && !stop.stop_requested())
    log::Warn("Failed to delete webhook for Telegram bot", {{"providerID", bot.providerId}, {"error", st.error()}});
  {
    std::lock_guard lock(bot.mu);
    // Set even when the webhook call failed, or the menu thread would wait until the bot is
    // stopped. Holding the mutex keeps the change from slipping between that thread's check and
    // its sleep.
    bot.webhookDone = true;
  }
  bot.cv.notify_all();

  int64_t offset = 0;
  std::chrono::milliseconds pause = options_.pollRetry;
  while (!stop.stop_requested()) {
    auto updates = bot.api->GetUpdates(offset, 29, stop);
    if (!updates) {
      if (stop.stop_requested()) break;
      // Polling retries on its own: nothing of it reaches the grower.
      log::Debug("Telegram poll failed; retrying",
                 {{"providerID", bot.providerId}, {"error", updates.error()}, {"retryIn", pause}});
      std::unique_lock lock(bot.mu);
      bot.cv.wait_for(lock, stop, pause, [] { return false; });
      // With the defaults the pauses run 1000, 2000, 4000 and then 5000 ms, as 8000 is capped; a
      // successful poll resets them.
      pause = std::min(pause * 2, options_.pollRetryLongest);
      continue;
    }
    pause = options_.pollRetry;
    for (auto& u : *updates) {
      // After update 7 the next poll asks from 8, which tells Telegram that 7 is done. This moves
      // on before handling, so an update the pool refuses is not fetched again.
      offset = std::max(offset, u.updateId + 1);
      Dispatch(bot.shared_from_this(), std::move(u));
    }
  }
}

void TelegramProvider::Dispatch(const std::shared_ptr<Bot>& bot, BotUpdate update) {
  // The task holds a shared pointer, so the bot outlives its removal from the registry until the
  // update is handled.
  BoundedExecutor::Task task = [this, bot, update = std::move(update)] { Handle(*bot, update); };
  // A refused update is counted and logged by the pool.
  (void)updates_.Submit(std::move(task));
}

void TelegramProvider::PublishMenu(Bot& bot) {
  const std::stop_token stop = bot.stop.get_token();
  {
    std::unique_lock lock(bot.mu);
    // False only when the stop came before the webhook call ended; then no menu is published.
    if (!bot.cv.wait(lock, stop, [&bot] { return bot.webhookDone; })) return;
  }
  std::vector<BotCommand> menu;
  // Adding 1 skips the leading slash, so "/status" is published as "status".
  for (const auto& c : kBotCommands) menu.push_back({.command = c.command + 1, .description = c.description});
  if (Status st = bot.api->SetMyCommands(menu, stop); !st) {
    if (!stop.stop_requested()) log::Warn("Failed to set Telegram bot commands list", {{"error", st.error()}});
    return;
  }
  log::Info("Successfully registered Telegram bot commands menu");
}

// Uses the bot directly, without a registry lookup or its lock, so a handler can still call it
// once the bot was removed; the stopped token then ends the send, which is logged as an error.
void TelegramProvider::SendBotMessage(Bot& bot, const SendParams& params) {
  if (Status st = bot.api->SendMessage(params, bot.stop.get_token()); !st)
    log::Error("Failed to send Telegram message",
               {{"chatID", json::Value(params.chatId)}, {"text", params.text}, {"error", st.error()}});
}

}  // namespace vm::notify
