// The five commands every bot answers for the chats on its whitelist, and the refusals for the
// others. Each command reads the database afresh; values from it are escaped in HTML replies.
#include <fmt/format.h>

#include <string_view>

#include "core/log.h"
#include "db/dashboard.h"
#include "db/device_store.h"
#include "notify/telegram_bot.h"
#include "notify/telegram_provider.h"
#include "scheduling/active_plan_service.h"

namespace vm::notify {

namespace {

constexpr const char* kHtml = "HTML";

// The enabled devices of `types` that the dashboard section `key` lists, in the database's order.
// A missing, disabled or unreadable section, or one that lists none, gives none; only the read of
// the devices fails.
Result<std::vector<db::Device>> DashboardDevices(db::Database& db, const std::string& key,
                                                 std::initializer_list<std::string_view> types) {
  std::vector<db::Device> out;
  auto section = db::FindDashboardSection(db, key);
  // The tests go from the outside in, and each relies on the one before: the read succeeded, the
  // section exists, it is enabled.
  if (!section || !*section || !(*section)->IsEnabled) return out;
  const json::Value* list = json::ArrayMember((*section)->ConfigJSON, "deviceIds");
  if (list == nullptr) return out;
  std::vector<std::string> ids;
  for (const auto& id : *list) {
    if (!id.is_string()) return out;  // a list of texts or nothing: the configuration does not read
    ids.push_back(id.get<std::string>());
  }
  if (ids.empty()) return out;
  auto devices = db::FindLiveDevices(db, ids);
  if (!devices) return devices.error();
  for (auto& d : *devices) {
    // The section may still list a device that has since been disabled, so the flag is tested here
    // for each one.
    if (!d.IsEnabled) continue;
    for (std::string_view t : types) {
      if (d.Type == t) {
        out.push_back(std::move(d));
        // Leaving the loop is necessary: `d` has just been moved from and must not be compared
        // with the next type.
        break;
      }
    }
  }
  return out;
}

// Keeps "no reading" apart from a reading of 0, so that a sensor without data shows "N/A" and not
// "0.00".
std::optional<double> LastValue(const db::Device& d) {
  if (!d.LastReading) return std::nullopt;
  return d.LastReading->Value;
}

}  // namespace

// Works in a single pass over the input, so the ampersand that begins an entity is not escaped
// again. The bytes of multi-byte UTF-8 characters match no case and are copied unchanged.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void TelegramProvider::Handle(Bot& bot, const BotUpdate& update) {
  if (!update.message) return;  // an edited message, a button press and the like
  for (const auto& c : kBotCommands) {
    // The whole text must equal the command: "/status now" or a command with the bot's name
    // appended goes to HandleDefault.
    if (update.message->text == c.command) {
      HandleCommand(bot, c.command, *update.message);
      return;
    }
  }
  HandleDefault(bot, *update.message);
}

void TelegramProvider::HandleCommand(Bot& bot, const std::string& command, const IncomingMessage& message) {
  // Logged before the whitelist test, so refused commands leave a trace as well.
  log::Info("Telegram message received",
            {{"chatID", json::Value(message.chatId)}, {"text", message.text}, {"providerID", bot.providerId}});
  // The whitelist holds chat ids as text, and a group's negative id keeps its minus sign in the
  // conversion. The handlers below do not test the chat again, so nothing may be dispatched before
  // this point.
  if (bot.whitelist.count(std::to_string(message.chatId)) == 0) {
    log::Warn("Unauthorized Telegram access attempt",
              {{"chatID", json::Value(message.chatId)}, {"providerID", bot.providerId}});
    SendBotMessage(bot, {.chatId = message.chatId, .text = "⛔ Access denied."});
    return;
  }
  // At most one of these comparisons holds. A command added to kBotCommands also needs a line
  // here; without one it would be logged and then go unanswered.
  if (command == "/status") HandleStatus(bot, message);
  if (command == "/stop") HandleStop(bot, message);
  if (command == "/sensors") HandleSensors(bot, message);
  if (command == "/actuators") HandleActuators(bot, message);
  if (command == "/help") HandleHelp(bot, message);
}

void TelegramProvider::HandleDefault(Bot& bot, const IncomingMessage& message) {
  // A whitelisted chat gets no reply to text that is not a command; the refusal below is for
  // strangers.
  if (bot.whitelist.count(std::to_string(message.chatId)) != 0) return;
  log::Warn("Unauthorized Telegram access attempt",
            {{"chatID", json::Value(message.chatId)}, {"providerID", bot.providerId}});
  SendBotMessage(bot, {.chatId = message.chatId, .text = "⛔ Access denied. Your chat ID is not whitelisted."});
}

void TelegramProvider::HandleStatus(Bot& bot, const IncomingMessage& message) {
  std::string text = "📊 <b>System Status</b>\n\n✅ System Online\n";
  if (auto plan = options_.plans.GetActivePlan(); plan) {
    // The name and status are stored text inside an HTML message. A bare '<' in them would make
    // Telegram reject the whole message, so both are escaped.
    text += "🔄 Program: " + EscapeHtml(plan->Name) + "\n📍 Status: " + EscapeHtml(plan->Status);
  } else {
    text += "⚠️ No active program";  // a failed read counts as none
  }
  SendBotMessage(bot, {.chatId = message.chatId, .text = text, .parseMode = kHtml});
}

void TelegramProvider::HandleStop(Bot& bot, const IncomingMessage& message) {
  if (!options_.plans.GetActivePlan()) {
    SendBotMessage(bot, {.chatId = message.chatId, .text = "⚠️ No active program to stop."});
    return;
  }
  // Whatever the plan's status: an emergency stop is never refused for being late.
  if (Status st = options_.plans.Stop("TELEGRAM_BOT_COMMAND"); !st) {
    // Sent without a parse mode, so the error text can go in unescaped.
    SendBotMessage(bot, {.chatId = message.chatId, .text = "❌ Failed to stop program: " + st.error().Message()});
    return;
  }
  SendBotMessage(bot, {.chatId = message.chatId, .text = "🛑 Program stopped successfully."});
}

void TelegramProvider::HandleSensors(Bot& bot, const IncomingMessage& message) {
  auto devices = DashboardDevices(options_.db, "sensors_main", {"SENSOR"});
  if (!devices) {
    SendBotMessage(bot, {.chatId = message.chatId, .text = "❌ Failed to fetch sensors."});
    return;
  }
  if (devices->empty()) {
    SendBotMessage(bot, {.chatId = message.chatId, .text = "📡 No sensors configured on your dashboard."});
    return;
  }
  std::string text = "📡 <b>Dashboard Sensors:</b>\n\n";
  for (const auto& d : *devices) {
    // Any status other than "offline" and "error" gets the green mark, including one this code
    // does not know.
    const char* icon = d.Status == "offline" ? "🔴" : d.Status == "error" ? "⚠️" : "🟢";
    const auto value = LastValue(d);
    // LastReading may be dereferenced here because LastValue returned a value. A value of 21.5
    // with unit "°C" becomes "21.50 °C".
    const std::string reading = value ? fmt::format("{:.2f} {}", *value, d.LastReading->Unit) : "N/A";
    // The reading is escaped as well, since its unit is stored text. An offline sensor still shows
    // its last value, followed by the offline mark.
    text += fmt::format("{} <b>{}</b>: {}{}\n", icon, EscapeHtml(d.Name), EscapeHtml(reading),
                        d.Status == "offline" ? " (Offline)" : "");
  }
  SendBotMessage(bot, {.chatId = message.chatId, .text = text, .parseMode = kHtml});
}

void TelegramProvider::HandleActuators(Bot& bot, const IncomingMessage& message) {
  // Relays are listed together with actuators; a device matches one of the two types and so
  // appears once.
  auto devices = DashboardDevices(options_.db, "actuators_main", {"ACTUATOR", "RELAY"});
  if (!devices) {
    SendBotMessage(bot, {.chatId = message.chatId, .text = "❌ Failed to fetch actuators."});
    return;
  }
  if (devices->empty()) {
    SendBotMessage(bot, {.chatId = message.chatId, .text = "⚙️ No actuators configured on your dashboard."});
    return;
  }
  std::string text = "⚙️ <b>Dashboard Actuators:</b>\n\n";
  for (const auto& d : *devices) {
    const auto value = LastValue(d);
    // A device without a reading counts as idle, as does one at 0 or below; 0.5 counts as running.
    const bool running = value && *value > 0;
    // An offline actuator shows its last known state, marked offline.
    const char* icon = d.Status == "error" ? "⚠️" : running ? "🟢" : "🔴";
    // The icon and the word are chosen separately: with status "error" and a last value of 1 the
    // line has the warning sign and still says "Running".
    text += fmt::format("{} <b>{}</b>: {}{}\n", icon, EscapeHtml(d.Name), running ? "Running" : "Idle",
                        d.Status == "offline" ? " (Offline)" : "");
  }
  SendBotMessage(bot, {.chatId = message.chatId, .text = text, .parseMode = kHtml});
}

void TelegramProvider::HandleHelp(Bot& bot, const IncomingMessage& message) {
  // The text is fixed and its tags are intended, so nothing is escaped. It repeats the command
  // names by hand and has to be kept in step with kBotCommands.
  SendBotMessage(bot, {.chatId = message.chatId,
                       .text = "🤖 <b>Available Commands:</b>\n\n"
                               "/status - System status and active program\n"
                               "/stop - Emergency stop active program\n"
                               "/sensors - List all active sensors\n"
                               "/actuators - List all active actuators\n"
                               "/help - Show this help message",
                       .parseMode = kHtml});
}

}  // namespace vm::notify
