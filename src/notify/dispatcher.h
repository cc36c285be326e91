#pragma once
// Turns bus events into notifications. For a system topic, the first enabled rule of that topic
// names a channel and a template; for a finished flow block, the block's own settings name the
// channel and when to report. Each message passes the rate limiter (per topic, per block label)
// and goes to every enabled provider of the channel. Rules, channels and providers are read on
// every event, so a change through the REST API applies to the next one.
//
//   auto dispatcher = std::make_shared<Dispatcher>(service, telegram, limiter);
//   dispatcher->Subscribe(bus);  // PROGRAM_START, PROGRAM_STOP, CRITICAL_ERROR, DEVICE_OFFLINE,
//                                // SYSTEM_STARTUP, then BLOCK_END
//
// The bus has no unsubscribe, so its handlers hold the dispatcher weakly: an event that comes
// after the dispatcher was released is ignored.
#include <memory>
#include <string>

#include "core/bus.h"
#include "db/notification_store.h"

namespace vm::notify {

class NotificationService;
class TelegramProvider;
class RateLimiter;

// The topics whose rules send messages, in the order they are subscribed.
inline constexpr const char* kSystemTopics[] = {"PROGRAM_START", "PROGRAM_STOP", "CRITICAL_ERROR", "DEVICE_OFFLINE",
                                                "SYSTEM_STARTUP"};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  Dispatcher(NotificationService& service, TelegramProvider* telegram, RateLimiter& limiter);

  // Subscribes the handlers, whatever notifications.enabled says: each handler checks it. The
  // dispatcher must be owned by a shared_ptr.
  void Subscribe(bus::EventBus& bus);

  void HandleSystemEvent(const bus::EventPayload& event);
  void HandleBlockEvent(const bus::EventPayload& event);

 private:
  void Deliver(const db::NotificationChannel& channel, const std::string& text);
  void SendToTelegram(const db::NotificationProvider& provider, const std::string& text);

  NotificationService& service_;
  TelegramProvider* const telegram_;
  RateLimiter& limiter_;
};

}  // namespace vm::notify
