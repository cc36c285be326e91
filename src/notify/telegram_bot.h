#pragma once
// One running bot of the registry (notify/telegram_provider.h), as its tasks and its command
// handlers share it.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "notify/bot_api.h"
#include "notify/telegram_provider.h"

namespace vm::notify {

// One running bot. Never changed after registration, except its stop and the webhook flag.
struct TelegramProvider::Bot : std::enable_shared_from_this<Bot> {
  std::string providerId;
  std::set<std::string> whitelist;  // chat ids as decimal text
  std::unique_ptr<BotApi> api;
  std::stop_source stop;  // ends the poll, the menu call and every request of the bot

  std::mutex mu;
  std::condition_variable_any cv;
  bool webhookDone = false;  // the poll task's first call has ended: the menu goes out after it

  std::thread poll;
  std::thread menu;

  // Only after `stop` was requested: the tasks end at once.
  void Join() {
    if (poll.joinable()) poll.join();
    if (menu.joinable()) menu.join();
  }
  ~Bot() {
    stop.request_stop();
    Join();
  }
};

}  // namespace vm::notify
