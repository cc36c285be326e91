#pragma once
// The waits of the services that a test may shorten through the environment, read once at
// start-up. Each variable holds whole milliseconds from 1 to 600000; an unset or empty variable
// keeps the service's own value, any other text is ignored with a warning. The end-to-end tests
// set them so that a silent board or a retried OFF is waited out in a fraction of the real time.
//
//   VM_WATCHDOG_INTERVAL_MS    the liveness watchdog's round (10 s)
//   VM_PING_RETRY_PAUSE_MS     the pause between the failed PINGs of a refresh (1 s)
//   VM_SERIAL_REPLY_WAIT_MS    a serial board's reply to one request (3 s)
//   VM_UDP_REPLY_WAIT_MS       a UDP board's reply to one request (2 s)
//   VM_MQTT_REPLY_WAIT_MS      an MQTT board's reply to one request (2.5 s)
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "board/transport.h"
#include "hardware/hardware_service.h"

namespace vm::app {

struct WaitOverrides {
  hardware::LivenessTimings liveness;
  board::LinkTimings links;
};

// `lookup` answers a variable's text, nullopt when it is not set (default: the environment).
// Every value taken is logged.
WaitOverrides ReadWaitOverrides(std::function<std::optional<std::string>(const char*)> lookup = {});

}  // namespace vm::app
