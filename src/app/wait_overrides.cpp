/*
 * Starts from the default waits and passes each variable's text through one shared parse and range
 * check, which overwrites a single wait in place, so a rejected value leaves that wait and the
 * others as they were.
 */
#include "app/wait_overrides.h"

#include <charconv>
#include <cstdlib>

#include "core/log.h"

namespace vm::app {
namespace {

constexpr long long kMaxOverrideMs = 600000;

void Take(const std::function<std::optional<std::string>(const char*)>& lookup, const char* name,
          std::chrono::milliseconds& wait) {
  const std::optional<std::string> text = lookup(name);
  if (!text || text->empty()) return;
  long long ms = 0;
  const char* end = text->data() + text->size();
  // The number must fill the whole text: "250ms" parses as 250 but stops at the "m", so it is
  // rejected, and a number too large for the type is reported through ec.
  auto [at, ec] = std::from_chars(text->data(), end, ms);
  if (ec != std::errc() || at != end || ms < 1 || ms > kMaxOverrideMs) {
    log::Warn("Ignoring an invalid wait override", {{"variable", name}, {"value", *text}});
    return;
  }
  wait = std::chrono::milliseconds(ms);
  log::Info("Wait shortened or lengthened from the environment", {{"variable", name}, {"ms", ms}});
}

}  // namespace

WaitOverrides ReadWaitOverrides(std::function<std::optional<std::string>(const char*)> lookup) {
  if (!lookup) {
    lookup = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (v == nullptr) return std::nullopt;
      // Copied at once, because a later change to the environment may invalidate the pointer.
      return std::string(v);
    };
  }
  WaitOverrides w{.liveness = {}, .links = {}};
  Take(lookup, "VM_WATCHDOG_INTERVAL_MS", w.liveness.watchdogInterval);
  Take(lookup, "VM_PING_RETRY_PAUSE_MS", w.liveness.pingRetryPause);
  Take(lookup, "VM_SERIAL_REPLY_WAIT_MS", w.links.serialReply);
  Take(lookup, "VM_UDP_REPLY_WAIT_MS", w.links.udpReply);
  Take(lookup, "VM_MQTT_REPLY_WAIT_MS", w.links.mqttReply);
  return w;
}

}  // namespace vm::app
