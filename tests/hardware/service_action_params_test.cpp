// The packet parameters of service actions and channel tests, from tables: values as numbers,
// options, addresses, write-backs, and the built-in entries of both catalog shapes.
#include "hardware/service_action_params.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/embedded_fs.h"
#include "core/json.h"
#include "hardware/template_manager.h"
#include "json_test_util.h"

namespace vm::hardware {
namespace {

// Reads one service action from JSON text for the tests below. It returns a value, and gtest's
// ASSERT macros compile only in functions returning void, so a failed read is recorded with EXPECT
// and the test goes on with an empty entry. The error message is evaluated only when the
// expectation fails, so error() is not called on a good result.
ServiceActionEntry ActionEntry(const char* text) {
  auto e = ReadServiceActionEntry(J(text));
  EXPECT_TRUE(e.ok()) << e.error().Message();
  return e.ok() ? *e : ServiceActionEntry{};
}

// Fractions are cut toward zero, so 12.9 gives 12 and -12.9 gives -12, and a number beyond the
// 64-bit range is held at INT64_MAX. A text must be a decimal number from its first to its last
// character: a sign is accepted, but a leading space, trailing letters, a hex prefix, "inf" and
// "nan" yield nothing. Nothing is distinct from 0, which lets the callers refuse bad input instead
// of sending 0.
TEST(ServiceActionValues, DecimalInputTakesNumbersAndNumericTexts) {
  struct Case {
    json::Value v;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {json::Value(-15), -15},
      {json::Value(70000), 70000},
      {json::Value(12.9), 12},
      {json::Value(-12.9), -12},
      {json::Value("12"), 12},
      {json::Value("+12"), 12},
      {json::Value("-7"), -7},
      {json::Value("12.9"), 12},
      {json::Value(1e30), INT64_MAX},
      {json::Value(""), std::nullopt},
      {json::Value("abc"), std::nullopt},
      {json::Value("12abc"), std::nullopt},
      {json::Value(" 12"), std::nullopt},
      {json::Value("0x10"), std::nullopt},
      {json::Value("inf"), std::nullopt},
      {json::Value("nan"), std::nullopt},
      {json::Value(true), std::nullopt},
      {json::Value(), std::nullopt},
      {J("[1]"), std::nullopt},
      {J("{}"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecimalInput(c.v), c.want) << json::Dump(c.v);
}

// A text with a 0x or 0X prefix is read as hex, so "0x1A" is 1 * 16 + 10 = 26, while the same
// digits without a prefix stay decimal, so "26" is 26 too. A prefix with no valid digits after it
// is refused, not read as 0.
TEST(ServiceActionValues, ByteInputAlsoTakesHexTexts) {
  struct Case {
    json::Value v;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {json::Value("0x1A"), 26},         {json::Value("0X1a"), 26},          {json::Value("26"), 26},
      {json::Value(26.7), 26},           {json::Value("0x"), std::nullopt},  {json::Value("0xZZ"), std::nullopt},
      {json::Value("x1"), std::nullopt}, {json::Value(false), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteInput(c.v), c.want) << json::Dump(c.v);
}

// A negative number is sent as 65536 plus itself, so -15 becomes 65521 and -32768 becomes 32768.
// Values from 0 up pass unchanged even when they exceed 16 bits: 70000 stays 70000 and is not cut
// to 4464.
TEST(ServiceActionValues, NegativeWordsTravelAsTwosComplement) {
  struct Case {
    int64_t in, out;
  };
  for (const auto& c : std::vector<Case>{{-15, 65521}, {-1, 65535}, {-32768, 32768}, {0, 0}, {70000, 70000}})
    EXPECT_EQ(TwosComplement16(c.in), c.out) << c.in;
}

// Numbers and decimal texts are formatted as lower-case hex padded to at least two digits, so 5
// gives "0x05", and 300 gives "0x12c" with a third digit. A text that is already hex is only
// lower-cased and keeps its leading zeros, so "0x001F" stays four digits long.
TEST(ServiceActionValues, AddressTexts) {
  struct Case {
    json::Value v;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {json::Value(18), "0x12"},           {json::Value(5), "0x05"},
      {json::Value(300), "0x12c"},         {json::Value(18.9), "0x12"},
      {json::Value("0X1A"), "0x1a"},       {json::Value("0x001F"), "0x001f"},
      {json::Value("26"), "0x1a"},         {json::Value("0xG1"), std::nullopt},
      {json::Value("addr"), std::nullopt}, {json::Value(true), std::nullopt},
      {json::Value(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressTextInput(c.v), c.want) << json::Dump(c.v);
}

// The reverse direction, from a stored address to a number. Here unreadable input gives 0 instead
// of an empty result, so a caller cannot tell a bad address from a stored 0 and has to treat 0 as
// no address.
TEST(ServiceActionValues, StoredAddressesReadAsNumbers) {
  struct Case {
    json::Value v;
    int64_t want;
  };
  const std::vector<Case> cases = {{json::Value("0x11"), 17}, {json::Value("0X11"), 17}, {json::Value("17"), 17},
                                   {json::Value("zz"), 0},    {json::Value("0xzz"), 0},  {json::Value(17), 17},
                                   {json::Value(17.8), 17},   {json::Value(true), 0},    {json::Value(), 0}};
  for (const auto& c : cases) EXPECT_EQ(AddressNumber(c.v), c.want) << json::Dump(c.v);
}

// Two floats must be equal, but when one side is an integer the other is truncated first, which is
// why option 1.5 matches the integer 1. The rule is not symmetric for texts: option "9600" matches
// the number 9600.0, while option 1.0 does not match the text "1". Text against text is
// case-sensitive, and true or null does not match even itself.
TEST(ServiceActionOptions, MatchingAcrossIntegerFloatAndText) {
  struct Case {
    json::Value option, v;
    bool match;
  };
  const std::vector<Case> cases = {
      {json::Value(1.0), json::Value(1.0), true},         {json::Value(1.0), json::Value(1.5), false},
      {json::Value(1.5), json::Value(int64_t{1}), true},  // the option truncated
      {json::Value(1.5), json::Value(1.5), true},         {json::Value(int64_t{1}), json::Value(int64_t{1}), true},
      {json::Value(int64_t{1}), json::Value(1.7), true},  // the value truncated
      {json::Value(int64_t{2}), json::Value(1.7), false}, {json::Value("9600"), json::Value(9600.0), true},
      {json::Value("1.5"), json::Value(1.5), true},       {json::Value("fast"), json::Value("fast"), true},
      {json::Value("fast"), json::Value("Fast"), false},  {json::Value(1.0), json::Value("1"), false},
      {json::Value(true), json::Value(true), false},      {json::Value(), json::Value(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OptionMatches(c.option, c.v), c.match) << json::Dump(c.option) << " vs " << json::Dump(c.v);
}

// The bare 7 in the list is passed over because it is not an object. Two options carry the value
// 1, and the lookup has to stop at the first, whose write list is [1].
TEST(ServiceActionOptions, FirstMatchingObjectWinsAndNullChoosesNothing) {
  const json::Value options = J(R"([7, {"value": 1, "write": [1]}, {"value": 1, "write": [2]}, {"value": 2}])");
  // ASSERT rather than EXPECT, because the next line dereferences the returned pointer.
  ASSERT_NE(ChooseOption(options, json::Value(1.0)), nullptr);
  EXPECT_EQ((*ChooseOption(options, json::Value(1.0)))["write"], J("[1]"));
  EXPECT_EQ(ChooseOption(options, json::Value()), nullptr);
  EXPECT_EQ(ChooseOption(options, json::Value(3.0)), nullptr);
  // An entry may have no option list at all, so null options must give no match rather than fail.
  EXPECT_EQ(ChooseOption(J("null"), json::Value(1.0)), nullptr);
}

// Both a missing and an empty hwCmd fall back to MODBUS_RTU. Params that are not an object, such
// as 5, are replaced by an empty object, so later code can look up keys in them without checking
// the type.
TEST(ServiceActionEntries, FlatEntryWithoutHwCmdIsModbus) {
  auto e = ActionEntry(R"({"id": "x", "params": {"funcCode": 6, "reg": 3, "value": "$input"}})");
  EXPECT_EQ(e.kind, "MODBUS_RTU");
  EXPECT_FALSE(e.descriptive);
  e = ActionEntry(R"({"id": "x", "hwCmd": "", "params": 5})");
  EXPECT_EQ(e.kind, "MODBUS_RTU");
  EXPECT_EQ(e.params, J("{}"));
}

// Reading normalizes the descriptive shape so that the packet builders handle one form only. The
// placeholder named after the declared parameter becomes "$input", the command's "val" key becomes
// "value", and the option's "baud" can be read as "rawBaud", the name under which the write-back
// looks it up.
TEST(ServiceActionEntries, DescriptiveEntryBecomesFlat) {
  auto e = ActionEntry(R"({"id": "set_baud_rate", "syncConfigKey": "baudRate",
      "params": [{"key": "baud_rate_code", "type": "select", "required": true,
                  "options": [{"label": "4800", "value": 0, "baud": 4800}, {"label": "9600", "value": 1, "baud": 9600}]}],
      "command": {"hwCmd": "MODBUS_RTU", "params": {"funcCode": 6, "reg": 1, "val": "$baud_rate_code"}}})");
  EXPECT_TRUE(e.descriptive);
  EXPECT_TRUE(e.valueRequired);
  EXPECT_EQ(e.kind, "MODBUS_RTU");
  EXPECT_EQ(e.params, J(R"({"funcCode": 6, "reg": 1, "value": "$input"})"));
  EXPECT_EQ(e.options[1]["rawBaud"], 9600);
}

// For MODBUS_RTU a text starting with a dollar sign becomes "$input" whatever name follows, as
// "$other" shows. For the transfer kinds only the declared key is replaced, so "$other" stays as
// it is, and an existing "$input" is left alone.
TEST(ServiceActionEntries, DescriptivePlaceholdersFromTable) {
  struct Case {
    const char* hwCmd;
    const char* param;
    json::Value want;
  };
  const std::vector<Case> cases = {
      {"MODBUS_RTU", "$k", json::Value("$input")},
      {"MODBUS_RTU", "$other", json::Value("$input")},
      {"MODBUS_RTU", "k", json::Value("k")},
      {"I2C_TRANSFER", "$k", json::Value("$input")},
      {"I2C_TRANSFER", "$other", json::Value("$other")},
      {"UART_TRANSFER", "$input", json::Value("$input")},
  };
  for (const auto& c : cases) {
    // The skeleton declares one parameter, k. Each case then fills in the command kind and puts
    // the same text both in a plain member and inside a list, because the replacement has to reach
    // list elements as well.
    json::Value raw = J(R"({"id": "a", "params": [{"key": "k"}], "command": {"params": {}}})");
    raw["command"]["hwCmd"] = c.hwCmd;
    raw["command"]["params"]["p"] = c.param;
    raw["command"]["params"]["list"] = json::Value::array({1, c.param});
    auto e = ReadServiceActionEntry(raw);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->params["p"], c.want) << c.hwCmd << " " << c.param;
    EXPECT_EQ(e->params["list"][1], c.want) << c.hwCmd << " " << c.param;
  }
}

// Three ways to have nothing to send: no command, a command without params, and a command that is
// not an object. The last one shows that the command key alone, without a params list, already
// marks an entry as descriptive. The id is read before the refusal so that the message can name
// the action.
TEST(ServiceActionEntries, DescriptiveEntryWithoutCommandIsRefused) {
  for (const char* text : {R"({"id": "a", "params": [{"key": "k"}]})", R"({"id": "a", "command": {"hwCmd": "X"}})",
                           R"({"id": "a", "command": 3})"}) {
    auto e = ReadServiceActionEntry(J(text));
    ASSERT_FALSE(e.ok()) << text;
    EXPECT_EQ(e.error().Message(), "action 'a' has no command to send");
  }
}

// Only null counts as a missing value. The number 0 passes, which matters because 0 can be a real
// setting. A parameter without a "required" flag is optional, so null is accepted for it.
TEST(ServiceActionEntries, RequiredValue) {
  auto e = ActionEntry(R"({"id": "set_slave_id", "params": [{"key": "new_slave_id", "required": true}],
                     "command": {"params": {"funcCode": 6, "reg": 0, "value": "$new_slave_id"}}})");
  auto st = CheckRequiredValue(e, json::Value());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "value is required for action 'set_slave_id'");
  EXPECT_TRUE(CheckRequiredValue(e, json::Value(0)).ok());
  auto optional = ActionEntry(R"({"id": "o", "params": [{"key": "k"}], "command": {"params": {"value": "$k"}}})");
  EXPECT_TRUE(CheckRequiredValue(optional, json::Value()).ok());
}

// Sets only the config map. The own and parent fields keep their defaults, which count as unset,
// so the tests that use this context alone see the map's values or the built-in fallbacks.
DeviceActionContext Context(const char* configMap) {
  DeviceActionContext c;
  c.configMap = J(configMap);
  return c;
}

// The input runs through the decimal reading and then the two's complement step: "-15" is read as
// -15 and sent as 65521, 12.9 is sent as 12. Null is refused here because the entry's value is
// "$input"; an entry with a fixed value needs no input, as the next test shows.
TEST(DeviceModbusParams, ValueRulesFromTable) {
  const auto entry = ActionEntry(R"({"id": "off", "params": {"funcCode": 6, "reg": 81, "value": "$input", "len": 1}})");
  struct Case {
    json::Value v;
    std::optional<int64_t> sent;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {json::Value(-15.0), 65521},       {json::Value(70000.0), 70000}, {json::Value(12.9), 12},
      {json::Value("12"), 12},           {json::Value("-15"), 65521},   {json::Value("abc"), std::nullopt},
      {json::Value(true), std::nullopt}, {json::Value(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = DeviceModbusParams(entry, Context("{}"), c.v);
    if (!c.sent) {
      ASSERT_FALSE(p.ok()) << json::Dump(c.v);
      EXPECT_EQ(p.error().Message(), "invalid value for action 'off': a number is required");
      continue;
    }
    ASSERT_TRUE(p.ok()) << json::Dump(c.v);
    EXPECT_EQ((*p)["value"], *c.sent) << json::Dump(c.v);
  }
}

// Compares the whole packet, so a key too many fails as surely as one too few: the entry's len and
// timeout must not get through. The entry's reg 2 wins over its startAddr 9 but is sent under the
// name startAddr, 16.7 is cut to 16, and the fixed -3 goes out as 65536 - 3 = 65533.
TEST(DeviceModbusParams, ExactlyTheBusAndWordKeys) {
  const auto entry = ActionEntry(R"({"id": "x", "params": {"funcCode": 16.7, "reg": 2, "startAddr": 9, "value": -3,
                                                    "len": 1, "timeout": 100}})");
  auto p = DeviceModbusParams(entry, Context(R"({"rx": 4, "tx": 5})"), json::Value());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, J(R"({"baud": 9600, "funcCode": 16, "rx": 4, "slaveId": 1, "startAddr": 2, "tx": 5,
                      "value": 65533})"));
  // startAddr when there is no reg; texts count as no number; defaults 6 and 0.
  auto q = DeviceModbusParams(ActionEntry(R"({"id": "x", "params": {"reg": "{{ 1 }}", "startAddr": 7}})"),
                              Context("{}"), json::Value());
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(*q, J(R"({"baud": 9600, "funcCode": 6, "rx": 0, "slaveId": 1, "startAddr": 7, "tx": 0, "value": 0})"));
}

// Baud and slave id are looked up in the same order: the device's own, the parent's, the config
// map, then 9600 and 1. In the map the slave id sits at the top level, but the baud comes from the
// READ command's params. Each step is skipped when its number is not above 0 after truncation, so
// a slaveId of 0.5 becomes 0 and ends at 1.
TEST(DeviceModbusParams, BaudAndSlaveIdFallbacks) {
  const auto entry = ActionEntry(R"({"id": "x", "params": {"value": 1}})");
  const char* map = R"({"slaveId": 4, "commands": {"READ": {"params": {"baud": 19200.0}}}})";
  struct Case {
    int64_t ownBaud, ownSlave;
    bool parent;
    int64_t parentBaud, parentSlave;
    const char* map;
    int64_t baud, slave;
  };
  const std::vector<Case> cases = {
      {4800, 7, true, 2400, 3, map, 4800, 7},  // the device's own win
      {0, 0, true, 2400, 3, map, 2400, 3},     // a stored 0 is unset: the parent's
      {0, 0, false, 2400, 3, map, 19200, 4},   // no parent: the map and its READ
      {0, 0, true, 0, 0, map, 19200, 4},       //
      {0, 0, false, 0, 0, "{}", 9600, 1},      // nothing anywhere
      {0, 0, false, 0, 0, R"({"slaveId": 0.5, "commands": {"READ": {"params": {"baud": 0}}}})", 9600, 1},
  };
  for (const auto& c : cases) {
    DeviceActionContext ctx = Context(c.map);
    ctx.ownBaudRate = c.ownBaud;
    ctx.ownSlaveId = c.ownSlave;
    // The parent's numbers are filled in even for cases without a parent, which proves that they
    // are ignored unless this flag is set.
    ctx.hasParent = c.parent;
    ctx.parentBaudRate = c.parentBaud;
    ctx.parentSlaveId = c.parentSlave;
    auto p = DeviceModbusParams(entry, ctx, json::Value());
    ASSERT_TRUE(p.ok());
    EXPECT_EQ((*p)["baud"], c.baud) << c.map << " own " << c.ownBaud;
    EXPECT_EQ((*p)["slaveId"], c.slave) << c.map << " own " << c.ownSlave;
  }
}

// Function 15 takes a different path from the single-word packet: len and values must survive
// here, although len is dropped for other function codes. The entry has no placeholder, so a null
// input is fine.
TEST(DeviceModbusParams, DescriptiveMultipleCoilWriteKeepsItsWords) {
  const auto entry = ActionEntry(R"({"id": "all", "command": {"hwCmd": "MODBUS_RTU",
      "params": {"funcCode": 15, "startAddr": 0, "len": 4, "values": [15]}}})");
  auto p = DeviceModbusParams(entry, Context("{}"), json::Value());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)["funcCode"], 15);
  EXPECT_EQ((*p)["startAddr"], 0);
  EXPECT_EQ((*p)["len"], 4);
  EXPECT_EQ((*p)["values"], J("[15]"));
}

// Three layers are merged, and a later one overrides an earlier one. The bus supplies the pins and
// a baud, the entry's params replace that baud with 115200, and the option matching 19200 adds its
// write list. The result is a plain value, not one that can be refused, so the input is not
// checked for being a number.
TEST(DeviceUartParams, BusThenEntryThenOption) {
  const auto entry = ActionEntry(R"({"id": "b", "hwCmd": "UART_TRANSFER", "params": {"preDelay": 50, "timeout": 500,
      "baud": 115200, "echo": "$input"},
      "options": [{"value": 9600, "write": [1, 2]}, {"value": 19200, "write": [3, 4]}]})");
  auto p = DeviceUartParams(entry, Context(R"({"rx": 2, "tx": 3})"), json::Value(19200.0));
  EXPECT_EQ(p, J(R"({"baud": 115200, "echo": 19200, "preDelay": 50, "rx": 2, "timeout": 500, "tx": 3,
                     "write": [3, 4]})"));
  // No value: no option.
  auto q = DeviceUartParams(entry, Context("{}"), json::Value());
  EXPECT_FALSE(q.contains("write"));
  // With no input the placeholder is still replaced, by null, so the text "$input" does not reach
  // the packet.
  EXPECT_TRUE(q["echo"].is_null());
}

// The map's own address comes first, then the parent's, then the READ command's. An address that
// reads as a number above 0 is sent as that number, so "0x30" becomes 48. An empty text counts as
// absent and lets the parent's through, while a READ address of 0 is still sent as 0. With no
// source at all the key is left out.
TEST(DeviceI2cParams, AddressSourcesFromTable) {
  const auto entry = ActionEntry(R"({"id": "t", "hwCmd": "I2C_TRANSFER", "params": {"write": [8, 1]}})");
  struct Case {
    const char* map;
    const char* parentAddr;
    json::Value want;  // null: no addr key
  };
  const std::vector<Case> cases = {
      {R"({"addr": "0x11"})", "", json::Value(17)},
      {R"({"addr": 18})", "0x30", json::Value(18)},
      {R"({"addr": "bogus"})", "", json::Value("bogus")},  // kept as found when not above 0
      {R"({"addr": ""})", "0x30", json::Value(48)},
      {R"({"commands": {"READ": {"params": {"addr": "0x11"}}}})", "", json::Value(17)},
      {R"({"commands": {"READ": {"params": {"addr": 0}}}})", "", json::Value(0)},
      {R"({"commands": {"READ": {"params": {}}}})", "", json::Value()},
  };
  for (const auto& c : cases) {
    DeviceActionContext ctx = Context(c.map);
    // In this table an empty parent address stands for having no parent.
    ctx.hasParent = *c.parentAddr != '\0';
    ctx.parentAddr = c.parentAddr;
    auto p = DeviceI2cParams(entry, ctx, json::Value());
    ASSERT_TRUE(p.ok());
    if (c.want.is_null()) {
      EXPECT_FALSE(p->contains("addr")) << c.map;
    } else {
      EXPECT_EQ((*p)["addr"], c.want) << c.map;
    }
    // None of the maps names an sda pin, so the packet must not invent one.
    EXPECT_FALSE(p->contains("sda"));
  }
}

// Inside a list "$input" stands for a byte and must read as a number, in hex or decimal: "0X1A"
// gives write [0, 26]. The plain member "tag" keeps the original text "0X1A". A value that gives
// no byte refuses the whole packet.
TEST(DeviceI2cParams, InputInListsAndOptions) {
  const auto address = ActionEntry(R"({"id": "set_i2c_address", "hwCmd": "I2C_TRANSFER", "syncConfigKey": "addr",
                                 "params": {"write": [0, "$input"], "readLen": 0, "tag": "$input"}})");
  struct Case {
    json::Value v;
    std::optional<int64_t> byte;
  };
  for (const auto& c : std::vector<Case>{{json::Value(18.0), 18},
                                         {json::Value("0X1A"), 26},
                                         {json::Value("26"), 26},
                                         {json::Value("zz"), std::nullopt},
                                         {json::Value(true), std::nullopt}}) {
    auto p = DeviceI2cParams(address, Context(R"({"addr": "0x11"})"), c.v);
    if (!c.byte) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Message(), "invalid value for action 'set_i2c_address': a number is required");
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ((*p)["write"], json::Value::array({0, *c.byte}));
    EXPECT_EQ((*p)["tag"], c.v);  // a plain member takes the value as it came
  }
  // The option's write list replaces the entry's list as a whole. Input 16 alone would give [7,
  // 16], but the matching option makes it [7, 16, 1].
  const auto ranging = ActionEntry(R"({"id": "r", "hwCmd": "I2C_TRANSFER", "params": {"write": [7, "$input"]},
      "options": [{"value": 16, "write": [7, 16, 1]}]})");
  auto p = DeviceI2cParams(ranging, Context("{}"), json::Value(16.0));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)["write"], J("[7, 16, 1]"));
}

// For a kind other than the Modbus, UART and I2C transfers, the context is not merged in, so rx
// and addr from the map must be absent. The input is put in as it came and may be any text.
TEST(DeviceActionParams, OtherKindsCopyTheirParameters) {
  const auto entry = ActionEntry(R"({"id": "s", "hwCmd": "I2C_SEQUENCE", "params": {"steps": [1], "v": "$input"}})");
  auto p = BuildDeviceActionParams(entry, Context(R"({"rx": 1, "addr": 3})"), json::Value("x"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, J(R"({"steps": [1], "v": "x"})"));
}

// The number is taken from the packet's value if there is one, otherwise from the input. A baud
// rate is usually sent as a code, so it is translated through the matching option: code 1 is
// stored as 4800. Without a usable rawBaud the code itself is stored, and a negative result stores
// nothing. An address is stored as hex text, and a key that is none of the three stores nothing
// even when the packet has a value.
TEST(DeviceWriteBack, DerivationsFromTable) {
  const char* baudOptions = R"([{"value": 0, "rawBaud": 2400}, {"value": 1, "rawBaud": 4800}, {"value": 2},
                                {"value": 3, "rawBaud": 0}])";
  struct Case {
    std::string key;
    json::Value packet;
    json::Value v;
    json::Value want;  // null: nothing written; "error": refused
  };
  // No case expects this text as a stored value, so it can mark a refusal in the same column as
  // the real results.
  const json::Value refused("error");
  const std::vector<Case> cases = {
      {"slaveId", J(R"({"value": 7})"), json::Value(99), json::Value(7)},  // the packet's word wins
      {"slaveId", J(R"({"value": 7.9})"), json::Value(), json::Value(7)},
      {"slaveId", J("{}"), json::Value(5.6), json::Value(5)},
      {"slaveId", J("{}"), json::Value("5"), json::Value(5)},
      {"slaveId", J("{}"), json::Value(0), json::Value(0)},  // written as it is, 0 included
      {"slaveId", J("{}"), json::Value("five"), refused},
      {"slaveId", J("{}"), json::Value(), refused},
      {"baudRate", J(R"({"value": 1})"), json::Value(1), json::Value(4800)},
      {"baudRate", J(R"({"value": 2})"), json::Value(2), json::Value(2)},  // option without rawBaud
      {"baudRate", J(R"({"value": 3})"), json::Value(3), json::Value(3)},  // rawBaud 0
      {"baudRate", J(R"({"value": 9600})"), json::Value(9600), json::Value(9600)},
      {"baudRate", J(R"({"value": 0})"), json::Value(0), json::Value(2400)},
      {"baudRate", J("{}"), json::Value(-4), json::Value()},
      {"baudRate", J("{}"), json::Value("x"), refused},
      {"addr", J("{}"), json::Value(18), json::Value("0x12")},
      {"addr", J("{}"), json::Value("0X1A"), json::Value("0x1a")},
      {"addr", J("{}"), json::Value("26"), json::Value("0x1a")},
      {"addr", J("{}"), json::Value(true), refused},
      {"addr", J("{}"), json::Value("near"), refused},
      {"other", J(R"({"value": 1})"), json::Value(1), json::Value()},
      {"", J(R"({"value": 1})"), json::Value(1), json::Value()},
  };
  for (const auto& c : cases) {
    // The entry is filled by hand and skips the reader, so its options must already use the name
    // rawBaud; a "baud" key would not be translated here.
    ServiceActionEntry entry;
    entry.id = "a";
    entry.syncConfigKey = c.key;
    entry.options = J(baudOptions);
    auto wb = DeviceWriteBackValue(entry, c.packet, c.v);
    const std::string what = c.key + " " + json::Dump(c.packet) + " " + json::Dump(c.v);
    if (c.want == refused) {
      ASSERT_FALSE(wb.ok()) << what;
      EXPECT_EQ(wb.error().Message(), "invalid value for action 'a': a number is required");
      continue;
    }
    ASSERT_TRUE(wb.ok()) << what << ": " << wb.error().Message();
    // The result has two levels. A failed result means the input was unusable, while a good result
    // holding no value means there is nothing to store for this key.
    if (c.want.is_null()) {
      EXPECT_FALSE(wb->has_value()) << what;
      continue;
    }
    ASSERT_TRUE(wb->has_value()) << what;
    EXPECT_EQ((*wb)->key, c.key);
    EXPECT_EQ((*wb)->value, c.want) << what;
  }
}

// A text in mappedPins names another port, and that port's pin is used: "A4" leads to 21. The
// first element is sda and the second is scl. A pin of 0 and a name that no port has both leave
// the line unset, as do a list that is too short and an unknown port id.
TEST(ExpanderBus, PortPinsFromTheControllerTemplate) {
  const json::Value board = J(R"({"ports": [
      {"id": "UART1", "type": "uart_bus", "rxPin": 16.0, "txPin": 17},
      {"id": "I2C", "type": "i2c_bus", "mappedPins": ["A4", 22]},
      {"id": "I2C2", "mappedPins": [0, "nowhere"]},
      {"id": "SHORT", "mappedPins": [4]},
      {"id": "A4", "pin": 21}]})");
  auto uart = ReadExpanderBus(board, "UART1");
  EXPECT_EQ(uart.rx, 16);
  EXPECT_EQ(uart.tx, 17);
  EXPECT_FALSE(uart.sda);
  auto i2c = ReadExpanderBus(board, "I2C");
  EXPECT_EQ(i2c.sda, 21);
  EXPECT_EQ(i2c.scl, 22);
  EXPECT_FALSE(i2c.rx);
  auto zeros = ReadExpanderBus(board, "I2C2");
  EXPECT_FALSE(zeros.sda);
  EXPECT_FALSE(zeros.scl);
  EXPECT_FALSE(ReadExpanderBus(board, "SHORT").sda);
  EXPECT_FALSE(ReadExpanderBus(board, "MISSING").rx);
}

// A baud of 0 or of the wrong type falls back to 9600. For the gain, defaultGain is asked first,
// then gain, then 1, and a 0 moves on to the next source, so defaultGain 0 with gain 4 gives 4.
// Fractions are cut, and a null config gives both defaults.
TEST(ExpanderSettings, BaudAndGainFallbacks) {
  struct Case {
    const char* config;
    int64_t baud, gain;
  };
  const std::vector<Case> cases = {
      {"null", 9600, 1},
      {R"({"baudRate": 19200, "defaultGain": 2, "gain": 4})", 19200, 2},
      {R"({"baudRate": 0, "defaultGain": 0, "gain": 4})", 9600, 4},
      {R"({"baudRate": "fast", "defaultGain": 0, "gain": 0})", 9600, 1},
      {R"({"baudRate": 4800.9, "gain": 3.7})", 4800, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpanderBaud(J(c.config)), c.baud) << c.config;
    EXPECT_EQ(ExpanderGain(J(c.config)), c.gain) << c.config;
  }
}

// An expander on a serial bus. The field i2cAddress also holds the Modbus slave id, so the address
// passed here comes out as slaveId in the packets.
ExpanderContext SerialExpander(int64_t address) {
  ExpanderContext c;
  c.bus.rx = 16;
  c.bus.tx = 17;
  c.i2cAddress = address;
  c.config = J(R"({"baudRate": 19200})");
  return c;
}

// Reading the entry has already turned both "$new_slave_id" and "$anything" into "$input", so both
// members get the same number. Unlike the device builder, this one leaves a negative number as it
// is, so -15.0 is sent as -15.0 and not as 65521. It also keeps the entry's reg under its own name
// instead of renaming it to startAddr.
TEST(ExpanderActionParams, ModbusTakesEveryDollarTextAsANumber) {
  const auto entry = ActionEntry(R"({"id": "set_slave_id", "params": [{"key": "new_slave_id", "required": true}],
      "command": {"hwCmd": "MODBUS_RTU", "params": {"funcCode": 6, "reg": 0, "value": "$new_slave_id",
                                                    "other": "$anything"}}})");
  struct Case {
    json::Value v;
    json::Value sent;  // null: refused
  };
  const std::vector<Case> cases = {{json::Value(5.0), json::Value(5.0)},
                                   {json::Value("5"), json::Value(5)},
                                   {json::Value(-15.0), json::Value(-15.0)},
                                   {json::Value("x"), json::Value()},
                                   {json::Value(), json::Value()}};
  for (const auto& c : cases) {
    auto p = BuildExpanderActionParams(entry, SerialExpander(3), c.v);
    if (c.sent.is_null()) {
      ASSERT_FALSE(p.ok()) << json::Dump(c.v);
      EXPECT_EQ(p.error().Message(), "invalid value for action 'set_slave_id': a number is required");
      continue;
    }
    ASSERT_TRUE(p.ok()) << json::Dump(c.v);
    EXPECT_EQ((*p)["value"], c.sent);
    EXPECT_EQ((*p)["other"], c.sent);
    EXPECT_EQ((*p)["slaveId"], 3);
    EXPECT_EQ((*p)["baud"], 19200);
    EXPECT_EQ((*p)["rx"], 16);
    EXPECT_EQ((*p)["reg"], 0);
  }
  // Slave id 0 is unset.
  auto p = BuildExpanderActionParams(entry, SerialExpander(0), json::Value(2.0));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)["slaveId"], 1);
}

// The entry holds no placeholder, so a null input is not refused. The packet is the entry's params
// plus the bus pins, baud and slave id, and no value key is added.
TEST(ExpanderActionParams, FunctionFifteenKeepsItsWords) {
  const auto entry = ActionEntry(R"({"id": "all_relays_on", "command": {"hwCmd": "MODBUS_RTU",
      "params": {"funcCode": 15, "startAddr": 0, "len": 4, "values": [15]}}})");
  auto p = BuildExpanderActionParams(entry, SerialExpander(1), json::Value());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, J(R"({"baud": 19200, "funcCode": 15, "len": 4, "rx": 16, "slaveId": 1, "startAddr": 0,
                      "tx": 17, "values": [15]})"));
}

// Only a direct member that is exactly "$input" is replaced. The same text inside the write list
// stays, unlike in the device builder, and so does "$other". Address 0x20 is sent as 32.
TEST(ExpanderActionParams, I2cKindsAndOthers) {
  ExpanderContext c;
  c.bus.sda = 21;
  c.bus.scl = 22;
  c.i2cAddress = 0x20;
  const auto i2c = ActionEntry(R"({"id": "i", "hwCmd": "I2C_TRANSFER", "params": {"write": [1, "$input"], "x": "$input",
                                                                            "y": "$other"}})");
  auto p = BuildExpanderActionParams(i2c, c, json::Value("v"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, J(R"({"addr": 32, "scl": 22, "sda": 21, "write": [1, "$input"], "x": "v", "y": "$other"})"));
  // Address 0 means unset, so the key is left out rather than sent as 0.
  c.i2cAddress = 0;
  p = BuildExpanderActionParams(i2c, c, json::Value("v"));
  EXPECT_FALSE(p->contains("addr"));
  // A kind that is neither Modbus nor I2C gets no bus pins or address, only its own params.
  const auto other = ActionEntry(R"({"id": "o", "hwCmd": "PING", "params": {"x": "$input"}})");
  p = BuildExpanderActionParams(other, c, json::Value(1));
  EXPECT_EQ(*p, J(R"({"x": 1})"));
}

// The expander stores its address and its baud rate in separate fields, so at most one of them is
// set. Both slaveId and addr lead to the address. Unlike the device version it has no refusal: an
// address of 0, a text such as "7" or a negative baud simply gives no write-back. Baud codes are
// translated through rawBaud in the same way, so code 0 gives 4800 and the unlisted 7 stays 7.
TEST(ExpanderWriteBack, DerivationsFromTable) {
  const char* options = R"([{"value": 0, "rawBaud": 4800}, {"value": 1, "rawBaud": 9600}, {"value": 2}])";
  struct Case {
    std::string key;
    json::Value packet;
    json::Value v;
    std::optional<int64_t> address, baud;
  };
  const std::vector<Case> cases = {
      {"slaveId", J(R"({"value": 5})"), json::Value(), 5, std::nullopt},
      {"addr", J(R"({"value": 5.8})"), json::Value(), 5, std::nullopt},
      {"slaveId", J("{}"), json::Value(6.2), 6, std::nullopt},
      {"slaveId", J(R"({"value": 0})"), json::Value(0), std::nullopt, std::nullopt},
      {"slaveId", J("{}"), json::Value("7"), std::nullopt, std::nullopt},
      {"baudRate", J(R"({"value": 1})"), json::Value(1), std::nullopt, 9600},
      {"baudRate", J(R"({"value": 2})"), json::Value(2), std::nullopt, 2},
      {"baudRate", J(R"({"value": 0})"), json::Value(0), std::nullopt, 4800},
      {"baudRate", J(R"({"value": 7})"), json::Value(7), std::nullopt, 7},
      {"baudRate", J(R"({"value": -1})"), json::Value(-1), std::nullopt, std::nullopt},
      {"none", J(R"({"value": 1})"), json::Value(1), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ServiceActionEntry entry;
    entry.syncConfigKey = c.key;
    entry.options = J(options);
    auto wb = ExpanderWriteBackValue(entry, c.packet, c.v);
    const std::string what = c.key + " " + json::Dump(c.packet) + " " + json::Dump(c.v);
    if (!c.address && !c.baud) {
      EXPECT_FALSE(wb.has_value()) << what;
      continue;
    }
    ASSERT_TRUE(wb.has_value()) << what;
    EXPECT_EQ(wb->address, c.address) << what;
    EXPECT_EQ(wb->baudRate, c.baud) << what;
  }
}

// States 2 and -1 ask for READ directly. The others try WRITE, then ON for state 1 or OFF for
// anything else, and finally READ. State 0 does not fall back to ON, since that would switch the
// channel the wrong way; with only ON present it is refused.
TEST(ChannelCommand, ChoiceByStateFromTable) {
  const json::Value all = J(R"({"WRITE": {"hwCmd": "W"}, "ON": {"hwCmd": "ON"}, "OFF": {"hwCmd": "OFF"},
                                "READ": {"hwCmd": "R"}})");
  const json::Value onOff = J(R"({"ON": {"hwCmd": "ON"}, "OFF": {"hwCmd": "OFF"}, "READ": {"hwCmd": "R"}})");
  const json::Value readOnly = J(R"({"READ": {"hwCmd": "R"}})");
  const json::Value onOnly = J(R"({"ON": {"hwCmd": "ON"}})");
  struct Case {
    // Points at the command sets above, which have to outlive the table.
    const json::Value* commands;
    int64_t state;
    const char* want;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {&all, 1, "W"},      {&all, 0, "W"},     {&all, 2, "R"},        {&all, -1, "R"},       {&all, 7, "W"},
      {&onOff, 1, "ON"},   {&onOff, 0, "OFF"}, {&onOff, 5, "OFF"},    {&onOff, 2, "R"},      {&readOnly, 1, "R"},
      {&readOnly, 0, "R"}, {&onOnly, 1, "ON"}, {&onOnly, 0, nullptr}, {&onOnly, 2, nullptr},
  };
  for (const auto& c : cases) {
    auto cmd = ChooseChannelCommand(*c.commands, c.state);
    if (c.want == nullptr) {
      ASSERT_FALSE(cmd.ok()) << c.state;
      EXPECT_EQ(cmd.error().Message(), "no suitable WRITE/ON/OFF/READ command found in expander template");
      continue;
    }
    ASSERT_TRUE(cmd.ok()) << json::Dump(*c.commands) << " " << c.state;
    EXPECT_EQ((*cmd)["hwCmd"], c.want) << json::Dump(*c.commands) << " " << c.state;
  }
}

// Coil addresses count from 0 and channels from 1, so channel 3 is start 2, also for commands that
// give no startAddr. Channels below 1 are held at start 0; the INT64_MIN row makes sure of that
// where a plain subtraction would overflow. A coil is switched on with 65280, which is 0xFF00 in
// Modbus, and state 0 or a read sends 0. A missing funcCode becomes 5.
TEST(ChannelTestParams, ModbusCoilsFromTable) {
  const json::Value write =
      J(R"({"hwCmd": "MODBUS_RTU", "params": {"funcCode": 5, "startAddr": "{{ $CHANNEL - 1 }}"}})");
  const json::Value read = J(R"({"hwCmd": "MODBUS_RTU", "params": {"funcCode": 1, "len": 8}})");
  const json::Value bare = J(R"({"hwCmd": "MODBUS_RTU"})");
  struct Case {
    const json::Value* command;
    int64_t channel, state;
    int64_t funcCode, start, value;
  };
  const std::vector<Case> cases = {
      {&write, 3, 1, 5, 2, 65280},  {&write, 3, 0, 5, 2, 0},
      {&write, 1, 1, 5, 0, 65280},  {&write, 0, 1, 5, 0, 65280},
      {&write, -4, 1, 5, 0, 65280}, {&read, 3, 2, 1, 2, 0},
      {&bare, 2, 1, 5, 1, 65280},   {&write, INT64_MIN, 1, 5, 0, 65280},
  };
  for (const auto& c : cases) {
    auto p = ChannelTestParams(*c.command, SerialExpander(4), c.channel, c.state);
    // The whole packet is compared, so the read command's len of 8 must not appear in it.
    EXPECT_EQ(p, json::Map({{"baud", 19200},
                            {"funcCode", c.funcCode},
                            {"rx", 16},
                            {"slaveId", 4},
                            {"startAddr", c.start},
                            {"tx", 17},
                            {"value", c.value}}))
        << c.channel << " " << c.state;
  }
}

// Both gains are 0, so the gain falls back to 1, and channel 3 gives 128 | 96 | 8 | 1 = 233. The
// read_modify_write step gets its channel and value as numbers. In the data list "$ADDR" becomes
// the text "32", while "$VALUE" stays as it is. The step 9 is not an object and passes through
// untouched.
TEST(ChannelTestParams, I2cSequenceFillsTheStepsAndTheReadModifyWrite) {
  const json::Value command = J(R"({"hwCmd": "I2C_SEQUENCE", "steps": [
      {"op": "read_modify_write", "reg": 2, "channel": "$CHANNEL", "value": "$VALUE"},
      {"op": "write", "data": ["{{ 128 | ($CHANNEL * 32) | 8 | $GAIN }}", "$VALUE", "$ADDR"]},
      9]})");
  ExpanderContext c;
  c.bus.sda = 21;
  c.bus.scl = 22;
  c.i2cAddress = 0x20;
  c.config = J(R"({"defaultGain": 0, "gain": 0})");
  auto p = ChannelTestParams(command, c, 3, 1);
  EXPECT_EQ(p, J(R"({"addr": 32, "scl": 22, "sda": 21, "steps": [
      {"channel": 3, "op": "read_modify_write", "reg": 2, "value": 1},
      {"data": [233, "$VALUE", "32"], "op": "write"},
      9]})"));
  c.config = J(R"({"defaultGain": 2, "gain": 3})");
  p = ChannelTestParams(command, c, 1, 0);
  EXPECT_EQ(p["steps"][0]["value"], 0);
  // The second run has channel 1 and defaultGain 2, which wins over gain 3, so the byte is 128 +
  // 32 + 8 + 2 = 170.
  EXPECT_EQ(p["steps"][1]["data"][0], 128 | 32 | 8 | 2);
}

// The bridge packet carries the address even when it is 0, unlike the I2C transfer, which omits
// it. Other kinds give an empty object and drop their params. A missing hwCmd counts as such a
// kind here; it does not default to Modbus as it does when a service action is read.
TEST(ChannelTestParams, BridgeAndOtherKinds) {
  ExpanderContext c;
  c.i2cAddress = 0;
  c.config = J(R"({"baudRate": 4800})");
  EXPECT_EQ(ChannelTestParams(J(R"({"hwCmd": "I2C_UART_BRIDGE"})"), c, 2, 1),
            J(R"({"addr": 0, "baud": 4800, "channel": 2, "readLen": 4})"));
  EXPECT_EQ(ChannelTestParams(J(R"({"hwCmd": "GPIO", "params": {"pin": 3}})"), c, 2, 1), J("{}"));
  EXPECT_EQ(ChannelTestParams(J(R"({"params": {"pin": 3}})"), c, 2, 1), J("{}"));
}

// Every service action of the built-in catalogs reads, and every descriptive one names its own
// register and value.
TEST(ServiceActionCatalog, EveryBuiltInEntryReads) {
  // The custom template directory does not exist, so only the embedded templates are loaded and
  // the count at the end does not depend on the machine.
  TemplateManager templates("/nonexistent-custom-templates");
  templates.InitTemplatesEmbedded(EmbeddedFS::Get());
  int descriptive = 0;
  auto check = [&descriptive](const json::Value& owner) {
    auto list = owner.find("serviceActions");
    if (list == owner.end()) return;
    for (const auto& raw : *list) {
      auto e = ReadServiceActionEntry(raw);
      // ASSERT returns only from this lambda, which must therefore return void. The remaining
      // actions of this owner are skipped, but the loops below go on to the next owner.
      ASSERT_TRUE(e.ok()) << owner.value("id", "") << ": " << e.error().Message();
      if (!e->descriptive) continue;
      ++descriptive;
      EXPECT_EQ(e->kind, "MODBUS_RTU") << e->id;
      EXPECT_TRUE(e->params.contains("funcCode")) << e->id;
      // Function 15 carries its data in values. Any other descriptive entry must have "$input" as
      // its value after reading; a parameter under a key that the reader does not rename would
      // fail here.
      const bool multi = e->params.value("funcCode", 0.0) == 15;
      if (multi) {
        EXPECT_TRUE(e->params.contains("values")) << e->id;
      } else {
        EXPECT_EQ(e->params.value("value", json::Value()), "$input") << owner.value("id", "") << " " << e->id;
      }
    }
  };
  for (const auto& t : templates.GetDeviceTemplates()) check(*t);
  for (const auto& d : templates.GetExpanderDefinitions()) check(*d);
  // Guards against a pass with nothing checked, since the checks above run only for descriptive
  // entries that are found. Adding or removing a built-in descriptive action means changing this
  // number.
  EXPECT_EQ(descriptive, 10 + 15);
}

}  // namespace
}  // namespace vm::hardware
