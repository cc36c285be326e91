/*
 * Both handlers follow one chain: check the service switch, decide whether the event is to be
 * reported, ask the limiter, read the channel, build the text and pass both to Deliver. Deliver
 * walks the channel's providers and SendToTelegram opens the sealed configuration of one of them.
 * Nothing is reported back to the bus: an event that cannot be delivered is logged and dropped,
 * without a retry. The dispatcher itself keeps no state between events beyond its references to
 * the service, the bots and the limiter.
 */
#include "notify/dispatcher.h"

#include "core/log.h"
#include "db/device_store.h"
#include "notify/notification_service.h"
#include "notify/rate_limiter.h"
#include "notify/telegram_provider.h"
#include "notify/templates.h"

namespace vm::notify {

Dispatcher::Dispatcher(NotificationService& service, TelegramProvider* telegram, RateLimiter& limiter)
    : service_(service), telegram_(telegram), limiter_(limiter) {}

void Dispatcher::Subscribe(bus::EventBus& bus) {
  // Without an owning shared_ptr, weak_from_this() yields an empty pointer, and the handlers would
  // subscribe but do nothing. A successful lock() also keeps the dispatcher alive until that one
  // call returns.
  const std::weak_ptr<Dispatcher> self = weak_from_this();
  for (const char* topic : kSystemTopics)
    bus.Subscribe(topic, [self](const bus::EventPayload& e) {
      if (auto d = self.lock()) d->HandleSystemEvent(e);
    });
  bus.Subscribe("BLOCK_END", [self](const bus::EventPayload& e) {
    if (auto d = self.lock()) d->HandleBlockEvent(e);
  });
  log::Info("Notification Dispatcher subscribed to EventBus");
}

void Dispatcher::HandleSystemEvent(const bus::EventPayload& event) {
  if (!service_.Enabled()) return;
  auto rules = service_.GetRules();
  if (!rules) {
    log::Error("Failed to fetch notification rules", {{"error", rules.error()}});
    return;
  }
  // Points into `rules`, which therefore has to stay alive and unchanged until the template has
  // been rendered.
  const db::NotificationRule* rule = nullptr;
  for (const auto& r : *rules)
    if (r.Event == event.Type && r.IsEnabled) {
      rule = &r;
      break;
    }
  if (rule == nullptr) return;
  if (!rule->ChannelID) {
    log::Warn("Rule has no channel assigned", {{"event", event.Type}});
    return;
  }
  // Asked only after a rule with a channel was found, so unwanted events never reach the limiter,
  // and before the channel is read, so a limited event costs no lookup.
  if (limiter_.IsRateLimited("system_event", event.Type)) {
    log::Warn("Rate limited notification", {{"event", event.Type}});
    return;
  }
  auto channel = service_.GetChannelByID(*rule->ChannelID);
  if (!channel) {
    log::Error("Failed to fetch channel", {{"channelID", *rule->ChannelID}, {"error", channel.error()}});
    return;
  }
  Deliver(*channel, RenderTemplate(rule->Template, event.Data.get()));
}

void Dispatcher::HandleBlockEvent(const bus::EventPayload& event) {
  if (!service_.Enabled() || event.Data == nullptr || !event.Data->is_object()) return;
  const json::Value& data = *event.Data;
  std::string mode = json::GetString(data, "notificationMode");
  if (mode.empty()) mode = "AUTO";
  if (mode == "MUTE") return;
  // An empty mode counts as AUTO, which reports errors only: mode "" with status "ok" ends here,
  // and with status "error" goes on. A mode other than AUTO and MUTE is reported whatever the
  // status.
  if (mode == "AUTO" && json::GetString(data, "status") != "error") return;
  const std::string channelId = json::GetString(data, "notificationChannelId");
  if (channelId.empty()) return;
  const std::string label = json::GetString(data, "label");
  // Blocks with the same label, or with an empty one, share a single limiter key.
  if (limiter_.IsRateLimited("block_notification", label)) {
    log::Warn("Rate limited block notification", {{"block", label}});
    return;
  }
  auto channel = service_.GetChannelByID(channelId);
  if (!channel) {
    log::Error("Failed to fetch channel for block notification",
               {{"channelID", channelId}, {"error", channel.error()}});
    return;
  }
  db::Database& db = service_.Db();
  // BlockReport resolves device ids through this callback. A failed lookup of whatever cause
  // becomes nullopt, so it does not stop the report.
  const std::string text = BlockReport(data, [&db](const std::string& id) -> std::optional<std::string> {
    auto device = db::FindDevice(db, id);
    if (!device) return std::nullopt;
    return device->Name;
  });
  Deliver(*channel, text);
}

void Dispatcher::Deliver(const db::NotificationChannel& channel, const std::string& text) {
  if (!channel.Providers) return;
  // SendToTelegram logs its own failures and returns nothing, so one failing provider does not
  // keep the later ones from being tried.
  for (const auto& p : *channel.Providers) {
    if (!p.IsEnabled) continue;
    if (p.Type == kTelegramType) {
      SendToTelegram(p, text);
    } else if (p.Type == "webhook") {
      log::Debug("Webhook provider not implemented yet");
    } else if (p.Type == "email") {
      log::Debug("Email provider not implemented yet");
    }
  }
}

void Dispatcher::SendToTelegram(const db::NotificationProvider& p, const std::string& text) {
  auto config = service_.DecryptConfig(p.ConfigEncrypted);
  if (!config) {
    log::Error("Failed to decrypt provider config", {{"providerID", p.ID}, {"error", config.error()}});
    return;
  }
  const json::Value* chat = json::Member(*config, "chatId");
  if (chat == nullptr) {
    log::Error("Telegram provider missing chatId", {{"providerID", p.ID}});
    return;
  }
  const std::optional<int64_t> chatId = ChatIdOf(*chat);
  if (!chatId) {
    log::Error("Invalid chatId type", {{"providerID", p.ID}});
    return;
  }
  // Having no Telegram provider at all is turned into an error Status, so it takes the same
  // logging path as a failed send.
  Status sent =
      telegram_ != nullptr ? telegram_->SendMessage(p.ID, *chatId, text) : Status(Error("bot not found: " + p.ID));
  if (!sent) {
    log::Error("Failed to send Telegram message",
               {{"providerID", p.ID}, {"chatID", json::Value(*chatId)}, {"error", sent.error()}});
    return;
  }
  log::Info("Sent notification", {{"provider", p.Name}, {"type", "telegram"}});
}

}  // namespace vm::notify
