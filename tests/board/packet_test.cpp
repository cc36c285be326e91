/*
 * Checks how a HardwarePacket turns into text and back. SerializePacket makes the one-line form,
 * which is pipe-separated for some commands and a JSON object for others, while PacketToJson and
 * PacketFromJson handle the packet's own JSON. The line and error cases are tables: one packet
 * variable is cleared, filled and copied into the table with the text expected for it, and a loop
 * then compares them. The tests share no state and can run in any order.
 */
#include "board/packet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vm::board {
namespace {

// The role defaults to "default", the one that wins when a command writes a single pin and the
// packet has several.
HardwarePin P(std::string port, int64_t gpio, std::string role = "default") {
  return HardwarePin{std::move(port), gpio, std::move(role)};
}

struct LineCase {
  const char* name;
  HardwarePacket packet;
  const char* line;
};

std::vector<LineCase> LineCases() {
  // clang-format off
  std::vector<LineCase> cases;
  // The packet is taken by value, so each case keeps its own copy. Clearing p before each case
  // matters: a field left over from the previous case would show up in the next line.
  auto add = [&](const char* name, HardwarePacket p, const char* line) { cases.push_back({name, std::move(p), line}); };
  HardwarePacket p;

  p = {}; p.Cmd = "RELAY_SET"; p.Pins = {P("D5", 5)}; p.State = 1; p.TTL = 30;
  add("relay with ttl", p, "RELAY_SET|D5_5|1|30");
  p = {}; p.Cmd = "RELAY_SET"; p.State = 1;
  add("relay without pin", p, "RELAY_SET|1");
  // State is written whenever it is present, even as 0, but a TTL only when it is above zero.
  p = {}; p.Cmd = "RELAY_SET"; p.Pins = {P("D5", 5)}; p.State = 0; p.TTL = 0;
  add("relay state zero is written, ttl zero is not", p, "RELAY_SET|D5_5|0");
  p = {}; p.Cmd = "RELAY_SET"; p.Pins = {P("D5", 5)}; p.State = 1; p.TTL = -5;
  add("negative ttl left out", p, "RELAY_SET|D5_5|1");
  // A missing field leaves no gap: 30 takes the place where the state would otherwise stand.
  p = {}; p.Cmd = "DIGITAL_WRITE"; p.Pins = {P("D5", 5)}; p.TTL = 30;
  add("ttl without state", p, "DIGITAL_WRITE|D5_5|30");
  p = {}; p.Cmd = "ANALOG"; p.Pins = {P("D4", 4)};
  add("analog", p, "ANALOG|D4_4");
  p = {}; p.Cmd = "ANALOG";
  add("analog without any pin", p, "ANALOG");
  // Pin is used here with Pins empty. A whole number loses its decimals, so 4.0 becomes 4 while
  // 2.5 stays as it is.
  p = {}; p.Cmd = "ANALOG"; p.Pin = json::Value(4.0);
  add("direct numeric pin", p, "ANALOG|4");
  p = {}; p.Cmd = "ANALOG"; p.Pin = json::Value("A0");
  add("direct text pin", p, "ANALOG|A0");
  p = {}; p.Cmd = "ANALOG"; p.Pin = json::Value(2.5);
  add("fractional pin", p, "ANALOG|2.5");
  p = {}; p.Cmd = "DHT_READ"; p.Pins = {P("D4", 4, "sensor"), P("D5", 5, "default")};
  add("default role wins", p, "DHT_READ|D5_5");
  p = {}; p.Cmd = "DHT_READ"; p.Pins = {P("D4", 4, "sensor"), P("D5", 5, "other")};
  add("first pin without default", p, "DHT_READ|D4_4");
  p = {}; p.Cmd = "PWM_WRITE"; p.Pins = {P("D2", 2)}; p.Value = 128;
  add("pwm", p, "PWM_WRITE|D2_2|128");
  p = {}; p.Cmd = "SERVO_WRITE"; p.Pins = {P("D2", 2)}; p.Angle = 90;
  add("servo", p, "SERVO_WRITE|D2_2|90");
  // The two pins are found by their roles and written with TRIG first.
  p = {}; p.Cmd = "ULTRASONIC_TRIG_ECHO"; p.Pins = {P("D12", 12, "TRIG"), P("D14", 14, "ECHO")};
  add("ultrasonic", p, "ULTRASONIC_TRIG_ECHO|D12_12|D14_14");
  p = {}; p.Cmd = "I2C_TRANSFER"; p.Addr = 72; p.Count = 2;
  add("i2c", p, R"(I2C_TRANSFER|{"address":72,"readLen":2})");
  // With nothing set, every field falls back to a default, and the pins key is left out.
  p = {}; p.Cmd = "MODBUS_RTU";
  add("modbus defaults", p, R"(MODBUS_RTU|{"funcCode":3,"len":1,"slaveId":1,"startAddr":0})");
  p = {}; p.Cmd = "MODBUS_RTU"; p.Pins = {P("D1", 1, "RX")}; p.SlaveID = 7; p.FuncCode = 4; p.Reg = 10; p.Count = 2;
  add("modbus with pins", p,
      R"(MODBUS_RTU|{"funcCode":4,"len":2,"pins":[{"portId":"D1","gpio":1,"role":"RX"}],"slaveId":7,"startAddr":10})");
  // Only the gpio numbers are written. Two pins have the role TX, and the later one replaces the
  // earlier, so tx is 3 and not 2.
  p = {}; p.Cmd = "UART_TRANSFER"; p.Pins = {P("D1", 1, "RX"), P("D2", 2, "TX"), P("D3", 3, "TX")};
  add("uart last pin of a role counts", p, R"(UART_TRANSFER|{"rx":1,"tx":3})");
  p = {}; p.Cmd = "UART_TRANSFER"; p.Pins = {P("D1", 1, "A"), P("D2", 2, "B")};
  add("uart without rx and tx", p, "UART_TRANSFER|{}");
  // Without params or args, a command that has no line form of its own is written as its bare
  // name; its pin and state are dropped.
  p = {}; p.Cmd = "SET_MODE"; p.Pins = {P("D1", 1)}; p.State = 1;
  add("other command alone", p, "SET_MODE");
  p = {}; p.Cmd = "PING"; p.ID = "1234567";
  add("ping numeric id", p, R"({"cmd":"PING","id":1234567})");
  p = {}; p.Cmd = "PING"; p.ID = "abc"; p.Params = json::Map({{"x", 1}});
  add("ping text id, params not written", p, R"({"cmd":"PING","id":"abc"})");
  p = {}; p.Cmd = "INFO";
  add("info without id", p, R"({"cmd":"INFO"})");
  // An id that reads as an integer is written as a number, so its spelling is lost: "007" becomes
  // 7.
  p = {}; p.Cmd = "PING"; p.ID = "007";
  add("leading zeros", p, R"({"cmd":"PING","id":7})");
  p = {}; p.Cmd = "PING"; p.ID = "+5";
  add("plus sign", p, R"({"cmd":"PING","id":5})");
  p = {}; p.Cmd = "PING"; p.ID = "12a";
  add("not an integer", p, R"({"cmd":"PING","id":"12a"})");
  // The largest signed 64-bit value is 9223372036854775807, which has 19 digits. This id has 20,
  // so it stays quoted instead of overflowing.
  p = {}; p.Cmd = "PING"; p.ID = "99999999999999999999";
  add("beyond 64 bits stays text", p, R"({"cmd":"PING","id":"99999999999999999999"})");
  // Params switch the command to the JSON form; the same SET_MODE without them came out as a bare
  // name above.
  p = {}; p.Cmd = "SET_MODE"; p.ID = "42"; p.Params = json::Map({{"mode", "sleep"}});
  add("params form", p, R"({"cmd":"SET_MODE","id":42,"params":{"mode":"sleep"}})");
  p = {}; p.Cmd = "FW_CMD"; p.Args = {json::Value(1), json::Value("x")}; p.Pins = {P("D1", 1)};
  add("args form without id", p, R"({"args":[1,"x"],"cmd":"FW_CMD"})");
  // Control bytes inside a JSON form are escaped, so its line stays one line.
  p = {}; p.Cmd = "FW\nCMD"; p.Args = {json::Value(1)};
  // In the raw literal, \n is a backslash and an n, which is the escaped form, not a line feed.
  add("line feed in the command of the args form is escaped", p, R"({"args":[1],"cmd":"FW\nCMD"})");
  p = {}; p.Cmd = "PING"; p.ID = "1\r\n2";
  add("control bytes in a ping id are escaped", p, R"({"cmd":"PING","id":"1\r\n2"})");
  p = {}; p.Cmd = "MODBUS_RTU"; p.Pins = {P("D1", 1, "R\nX")};
  add("line feed in a modbus pin role is escaped", p,
      R"(MODBUS_RTU|{"funcCode":3,"len":1,"pins":[{"portId":"D1","gpio":1,"role":"R\nX"}],"slaveId":1,"startAddr":0})");
  // clang-format on
  return cases;
}

TEST(SerializePacket, LineForms) {
  for (const auto& c : LineCases()) {
    auto line = SerializePacket(c.packet);
    // All cases share one test, so the name in the message is what identifies the one that failed.
    // The ASSERT also keeps a failed result from being dereferenced below.
    ASSERT_TRUE(line.ok()) << c.name << ": " << line.error().Message();
    EXPECT_EQ(*line, c.line) << c.name;
  }
}

TEST(SerializePacket, ParamsAreWrittenInKeyOrderWhateverTheirInsertionOrder) {
  HardwarePacket p;
  p.Cmd = "CFG";
  p.Params = json::Value::object();
  (*p.Params)["z"] = 1;
  (*p.Params)["a"] = json::Value::object();
  (*p.Params)["a"]["y"] = 2;
  (*p.Params)["a"]["b"] = 3;
  // The sorting reaches nested objects too: b comes before y inside a, though y was inserted
  // first.
  EXPECT_EQ(*SerializePacket(p), R"({"cmd":"CFG","params":{"a":{"b":3,"y":2},"z":1}})");
}

TEST(SerializePacket, Errors) {
  struct Case {
    const char* name;
    HardwarePacket packet;
    const char* error;
  };
  std::vector<Case> cases;
  HardwarePacket p;
  p = {};
  p.Cmd = "I2C_TRANSFER";
  p.Addr = 72;
  cases.push_back({"i2c without count", p, "I2C_TRANSFER requires addr and count"});
  p = {};
  p.Cmd = "I2C_TRANSFER";
  p.Count = 2;
  cases.push_back({"i2c without addr", p, "I2C_TRANSFER requires addr and count"});
  p = {};
  p.Cmd = "UART_TRANSFER";
  // Having no pins at all is an error, whereas pins without an RX or TX role give an empty object.
  cases.push_back({"uart without pins", p, "UART_TRANSFER requires pins"});
  p = {};
  p.Cmd = "ULTRASONIC_TRIG_ECHO";
  p.Pins = {P("D12", 12, "TRIG")};
  cases.push_back({"ultrasonic without echo", p, "ULTRASONIC_TRIG_ECHO requires TRIG and ECHO pins"});
  p = {};
  p.Cmd = "X";
  // JSON has no notation for NaN, so the encoder's error has to come through as the result.
  p.Args = {json::Value(std::nan(""))};
  cases.push_back({"unencodable arg", p, "json: unsupported value: NaN"});
  // The pipe form goes out as one line: no field may carry a control byte.
  const char* kCmd = "cmd must not contain control characters";
  const char* kPin = "pin must not contain control characters";
  p = {};
  p.Cmd = "RELAY_SET\nRELAY_SET";
  p.Pins = {P("D5", 5)};
  p.State = 1;
  cases.push_back({"line feed in cmd", p, kCmd});
  p = {};
  p.Cmd = "RELAY_SET\r";
  p.Pins = {P("D5", 5)};
  p.State = 1;
  cases.push_back({"carriage return in cmd", p, kCmd});
  p = {};
  p.Cmd = "SET\x7fMODE";
  cases.push_back({"delete byte in a command outside the table", p, kCmd});
  p = {};
  // The length is given because the text contains a nul byte; without it the string would end
  // after "AN".
  p.Cmd = std::string("AN\0ALOG", 7);
  cases.push_back({"nul byte in cmd", p, kCmd});
  p = {};
  // The command name stands outside the JSON part of this line, so no escaping protects it and it
  // has to be refused.
  p.Cmd = "I2C_TRANSFER\x01";
  p.Addr = 72;
  p.Count = 2;
  cases.push_back({"control byte in a command with a JSON field", p, kCmd});
  p = {};
  p.Cmd = "RELAY_SET";
  // Written out raw, this pin would split the line in two and the second half would read as a
  // command for D6_6.
  p.Pin = json::Value("D5_5|1\nRELAY_SET|D6_6");
  p.State = 1;
  cases.push_back({"line feed in a direct text pin", p, kPin});
  p = {};
  p.Cmd = "ANALOG";
  p.Pin = json::Value("A0\t");
  cases.push_back({"tab in a direct text pin", p, kPin});
  p = {};
  p.Cmd = "RELAY_SET";
  p.Pins = {P("D5\r", 5)};
  p.State = 1;
  cases.push_back({"carriage return in a pin's port id", p, kPin});
  p = {};
  p.Cmd = "DHT_READ";
  // The literal is split because a hex escape takes every hex digit that follows: "\x1f5" would be
  // read as one number, not as the byte 0x1f and the character 5.
  p.Pins = {P("D4", 4, "sensor"), P("D\x1f"
                                    "5",
                                    5, "default")};
  cases.push_back({"unit separator in the default pin", p, kPin});
  p = {};
  p.Cmd = "ULTRASONIC_TRIG_ECHO";
  p.Pins = {P("D12", 12, "TRIG"), P("D14\n", 14, "ECHO")};
  cases.push_back({"line feed in the echo pin", p, kPin});
  p = {};
  p.Cmd = "MODBUS_RTU";
  p.Pins = {P("D1\x7f", 1, "RX")};
  // The JSON writer does not escape 0x7f, so the pin is refused, while a line feed in a role is
  // escaped and accepted.
  cases.push_back({"delete byte in a modbus pin (JSON leaves it raw)", p, "pins must not contain control characters"});
  for (const auto& c : cases) {
    auto line = SerializePacket(c.packet);
    ASSERT_FALSE(line.ok()) << c.name;
    EXPECT_EQ(line.error().Message(), c.error) << c.name;
  }
}

TEST(PacketJson, OwnFormKeepsFieldOrderAndPresentZeros) {
  HardwarePacket p;
  p.ID = "1234567";
  p.Cmd = "PING";
  EXPECT_EQ(json::Dump(PacketToJson(p)), R"({"id":"1234567","cmd":"PING"})");

  p = {};
  p.Cmd = "RELAY_SET";
  p.Pins = {P("D5", 5)};
  p.State = 0;
  p.TTL = 30;
  // Present but empty, and still written as null, not as {}. The id is written even when it is
  // empty, while other unset fields are left out.
  p.Params = json::Value::object();
  EXPECT_EQ(
      json::Dump(PacketToJson(p)),
      R"({"id":"","cmd":"RELAY_SET","pins":[{"portId":"D5","gpio":5,"role":"default"}],"state":0,"ttl":30,"params":null})");
}

TEST(PacketJson, ReadsBackWhatItWrites) {
  HardwarePacket p;
  p.ID = "9";
  p.Cmd = "MODBUS_RTU";
  p.Pins = {P("D1", 1, "RX"), P("D2", 2, "TX")};
  p.SlaveID = 3;
  p.Reg = 0;
  p.Args = {json::Value("a")};
  auto back = PacketFromJson(json::Parse(json::Dump(PacketToJson(p))));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(json::Dump(PacketToJson(*back)), json::Dump(PacketToJson(p)));
  // Zero and absent must stay distinct on the way back: Reg was set to 0 and keeps a value, State
  // was never set and has none.
  EXPECT_EQ(back->Reg, std::optional<int64_t>(0));
  EXPECT_FALSE(back->State.has_value());
}

TEST(PacketJson, RefusesWhatIsNotAPacket) {
  // In turn: an array as the packet, a fraction as state, an object as pins, text as gpio, a
  // number as args, and a boolean as id.
  for (const char* text : {R"([1])", R"({"cmd":"X","state":1.5})", R"({"cmd":"X","pins":{}})",
                           R"({"cmd":"X","pins":[{"gpio":"a"}]})", R"({"cmd":"X","args":3})", R"({"id":true})"}) {
    EXPECT_FALSE(PacketFromJson(json::Parse(text)).ok()) << text;
  }
  auto numericId = PacketFromJson(json::Parse(R"({"id":12345,"cmd":"PING"})"));
  ASSERT_TRUE(numericId.ok());
  // A number is accepted as id, unlike the boolean above, and is stored as its text.
  EXPECT_EQ(numericId->ID, "12345");
}

}  // namespace
}  // namespace vm::board
