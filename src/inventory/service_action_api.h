#pragma once
// REST handlers of service actions and channel tests under /api/hardware:
//
//   POST /devices/:id/service-command               {"actionId", "value"}
//   POST /expanders/:id/service-actions/:actionId   optional {"value"}
//   POST /expanders/:id/channels/:channel/test      {"state", "pulseMs"}
//
// Each answers the action's or the test's result as the reply envelope's data, a body that does
// not decode with 400 and the decoder's text, and a failure of the action with 500 and its text.
#include "core/http_message.h"

namespace vm::hardware {
class ServiceActions;
}

namespace vm::inventory {

http::Response PostDeviceServiceCommand(hardware::ServiceActions& actions, http::Request& req);
http::Response PostExpanderServiceAction(hardware::ServiceActions& actions, http::Request& req);
http::Response PostExpanderChannelTest(hardware::ServiceActions& actions, http::Request& req);

}  // namespace vm::inventory
