#pragma once
// REST handler of the manual device command: POST /api/hardware/command with the body
// {"deviceId", "command", "params"} runs the command through the device command path and answers
// its result as the reply envelope's data.
//
// A body that does not decode answers 400 with the decoder's text; a failed command answers 500
// with the command's error text.
#include "core/http_message.h"

namespace vm::hardware {
class DeviceCommandService;
}

namespace vm::inventory {

// POST /api/hardware/command
http::Response PostHardwareCommand(hardware::DeviceCommandService& commands, http::Request& req);

}  // namespace vm::inventory
