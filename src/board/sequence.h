#pragma once
// Sequence steps of firmware requests ("steps": bus operations the firmware runs one after another
// within one request) and the two expander operations the driver carries out itself on the 8-bit
// output ports of I2C port expanders: "read_modify_write" sets or clears one output bit without
// disturbing the others, "read_expander_channel" reads one output bit back. Both read the port
// with a request of their own first.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "board/transport.h"
#include "core/error.h"
#include "core/json.h"

namespace vm::board {

// The current time in Unix milliseconds modulo 1,000,000: the "id" of a driver request (the UDP and
// MQTT links put their own request number in its place).
std::int64_t NowRequestId();

// The runtime value of a request: the first of "value", "duty", "state" that holds a number or a
// boolean (true is 1); else the second element of a list "args" when it is a number. `argsArePins`
// says that "args" is still the device's pin list taken over as it was, which is not examined.
std::optional<double> GetRuntimeValue(const json::Value& request, bool argsArePins);

// The runtime substitution of all steps with `value`: a new list in which each step object is
// copied member by member, a text member holding "$VALUE" or "{{" replaced by
// SubstituteRuntimeVariable of it; under "data" only the text elements of a list are treated so.
// Everything else is copied unchanged.
json::Value EvaluateDynamicSteps(const json::Value& steps, double value);

// True when some step object of `steps` has "op" equal to `op`.
bool HasStepOp(const json::Value& steps, const std::string& op);

// The request that reads the direction and output bytes of the expander port of register `reg`
// at the main request's "addr" (integer; 0 when absent or not a number), with its "sda" and "scl".
json::Value ExpanderReadRequest(const json::Value& request, std::int64_t reg);

// Replaces each "read_modify_write" step of `steps` by {"op":"write","data":[reg, newByte]},
// reading the port over `link` once per step. `invertedLogic` inverts the bit written. The caller
// holds the controller's expander lock (ExpanderLocks) until the rewritten request has been sent.
Result<json::Value> ExpandReadModifyWrite(IHardwareTransport& link, const json::Value& request,
                                          const json::Value& steps, bool invertedLogic);

// Reads the output bit named by the "read_expander_channel" step `step` ("$CHANNEL" takes
// `config`'s "channel") and answers {"data":[bit],"ok":1,"value":bit}.
Result<json::Value> ReadExpanderChannel(IHardwareTransport& link, const json::Value& request, const json::Value& step,
                                        const json::Value& config);

// One lock per controller that keeps read-modify-write cycles on its expanders apart from read to
// write, so that two changes of the same port cannot both start from the old byte. It is separate
// from the link's own exchange gate, which serialises single exchanges only.
class ExpanderLocks {
 public:
  std::unique_lock<std::mutex> Lock(const std::string& controllerKey);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

}  // namespace vm::board
