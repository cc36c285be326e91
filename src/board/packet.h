#pragma once
// The low-level board command and its one-line wire form, shared by every road to a board.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vm::board {

// One physical pin of a device as its hardware record stores it.
struct HardwarePin {
  std::string PortID;  // "portId": the controller template's port id, such as D5
  int64_t GPIO = 0;    // "gpio": the pin number on the board
  std::string Role;    // "role": "default" for the main pin; TRIG, ECHO, RX, TX ... otherwise
};

// One raw command for a board. A plain value: the transports work on copies.
struct HardwarePacket {
  std::string ID;  // matched against the reply's "id"; may be empty
  std::string Cmd;
  std::optional<json::Value> Pin;  // a number or a text; absent (or null) when not given
  std::vector<HardwarePin> Pins;
  std::optional<int64_t> State, Value, Angle, Addr, Count, SlaveID, FuncCode, Reg, TTL;
  std::vector<json::Value> Args;
  std::optional<json::Value> Params;
};

json::Value PinToJson(const HardwarePin& pin);
Result<HardwarePin> PinFromJson(const json::Value& v);

// The packet's own JSON form: members in field order, "id" and "cmd" always, every other member
// only when present ("params" present but empty travels as null). The MQTT link sends this form.
json::Value PacketToJson(const HardwarePacket& p);
// Reads a packet from a JSON object (a request body, a stored command); integers may come as
// doubles with no fractional part.
Result<HardwarePacket> PacketFromJson(const json::Value& v);

// The wire name of the packet's main pin: "<portId>_<gpio>" of the "default" pin (else the first
// pin), else the plain text of `Pin`, else empty.
std::string FormatPin(const HardwarePacket& p);

// The one-line form for the serial and UDP links, without a line end: a JSON object for the
// administrative commands and for firmware commands with args or params, the pipe form
// ("RELAY_SET|D5_5|1|30") for everything else.
Result<std::string> SerializePacket(const HardwarePacket& p);

}  // namespace vm::board
