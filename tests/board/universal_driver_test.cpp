// The template-driven driver against a simulated board: what the board receives for a device
// configuration, a command and the caller's parameters, and what the driver answers.
#include "board/universal_driver.h"

#include <gtest/gtest.h>

#include <string>

#include "driver_test_support.h"

namespace vm::board {
namespace {

using json::Parse;
using testutil::Canon;

// One request built from a template: three inputs and the message they must produce.
struct BuildCase {
  const char* name;
  // Top-level "args" is the pin list: $PIN is its first entry and $PIN2 its second. With args
  // [25], the mapping ["$PIN","state"] and state 1, the request carries args [25,1]. A "ttl" of 30
  // is then appended as the last element, giving [25,1,30], but only for DIGITAL_WRITE and
  // RELAY_SET; PWM_WRITE keeps [25].
  const char* config;  // the device configuration map
  // The key under "commands". It only selects the definition: what goes out as "cmd" is that
  // definition's hwCmd.
  const char* command;
  // The caller's values replace the template's defaults: len 8 wins over 4, while timeout 100
  // stays. The device's bus keys in turn replace the caller's, so a configured sda of 21 wins over
  // a passed 4. A slaveId of 0 or an empty addr in the configuration counts as unset and replaces
  // nothing.
  const char* params;
  // Compared as a whole, so a key that is absent here must be absent from the request. That covers
  // type words such as "number" or "integer" standing in for a value, and keys the firmware does
  // not take, such as pin, duty, preDelay and wait.
  const char* sent;  // the request the board must receive, without "id"
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

// Several cases cover invertedLogic, which has to be the JSON value true; 1 does not switch it on.
// Digital and relay writes swap 0 and 1 and leave other values, such as 7, alone. PWM takes 255
// minus the value: 55 becomes 200 and 0.5 becomes 254.5. A Modbus write with funcCode 5 swaps
// 65280 and 0, and one with funcCode 6 is left as it is. A plain pin list is not inverted, so
// [4,0] stays [4,0].
class RequestBuildTest : public ::testing::TestWithParam<BuildCase> {};

// Address texts are converted only when they are a lower-case 0x followed by valid hex digits:
// "0x48" becomes 4 * 16 + 8 = 72, while "0X48", "0x" and "0x4G" are sent as text. Other top-level
// configuration keys only overwrite what the request already holds: a timeout of 900 replaces 500,
// but speed 4 is not added.
TEST_P(RequestBuildTest, BoardReceives) {
  // Text inside {{ }} is computed from the request's values: "{{ value * 10 }}" with value 2.5
  // gives 25. If it cannot be parsed, or names something unknown, the text is sent unchanged and
  // the command does not fail. $VALUE takes the caller's number, or 0 without one. A state of true
  // counts as 1, so "{{ $VALUE + 1 }}" gives 2 even beside a value of "on".
  const BuildCase& c = GetParam();
  // One rule answers whatever command arrives, so a case fails on the request it built and not for
  // want of a reply.
  testutil::UdpBoard b({testutil::Reply("*", R"({"ok":1,"data":[7]})")});
  UniversalDriver driver;
  // When argMapping is a map, it fills named keys instead of args: with pins [4,5], "$PIN2" puts 5
  // into reg and "$PIN" puts 4 into startAddr, while the text "fast" is copied as it stands.
  // Entries that are not text are skipped in both forms, so len 7 is not sent, and ["$PIN",3,null]
  // gives only [4].
  Result<json::Value> reply = driver.Execute(b.link, Parse(c.config), c.command, Parse(c.params));
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(json::GetNumber(*reply, "ok"), 1);

  ASSERT_TRUE(b.board.WaitReceived(1, testutil::kLimit));
  std::vector<json::Value> got = b.Requests();
  // Exactly one, so a command that was sent twice would fail here; the check also guards got[0]
  // below.
  ASSERT_EQ(got.size(), 1u);
  // Both sides go through Canon, so the request and the expected text are compared in the same
  // form.
  EXPECT_EQ(Canon(got[0]), Canon(c.sent));
}

// Commands of the form {"X": {"hwCmd": ..., ...}} are written inline in each configuration.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestBuildTest,
    ::testing::Values(
        BuildCase{"TypePlaceholdersAreNotSent",
                  R"({"commands":{"SET":{"hwCmd":"DIGITAL_WRITE","argMapping":["state"],
                      "params":{"state":"number","baud":9600,"len":"integer","mode":"boolean","reg":"string"}}}})",
                  "SET", R"({"state":1})", R"({"cmd":"DIGITAL_WRITE","args":[1],"baud":9600})"},
        BuildCase{"RuntimeParamsReplaceDefaults",
                  R"({"commands":{"SET":{"hwCmd":"PWM_WRITE","params":{"len":4,"timeout":100}}}})", "SET",
                  R"({"len":8})", R"({"cmd":"PWM_WRITE","len":8,"timeout":100})"},
        BuildCase{"HexAddrBecomesInteger", R"({"addr":"0x48","commands":{"READ":{"hwCmd":"I2C_SEQUENCE"}}})", "READ",
                  "{}", R"({"cmd":"I2C_SEQUENCE","addr":72})"},
        BuildCase{"CapitalXStaysText", R"({"addr":"0X48","commands":{"READ":{"hwCmd":"I2C_SEQUENCE"}}})", "READ", "{}",
                  R"({"cmd":"I2C_SEQUENCE","addr":"0X48"})"},
        BuildCase{"BarePrefixStaysText", R"({"addr":"0x","commands":{"READ":{"hwCmd":"I2C_SEQUENCE"}}})", "READ", "{}",
                  R"({"cmd":"I2C_SEQUENCE","addr":"0x"})"},
        BuildCase{"BadHexStaysText", R"({"addr":"0x4G","commands":{"READ":{"hwCmd":"I2C_SEQUENCE"}}})", "READ", "{}",
                  R"({"cmd":"I2C_SEQUENCE","addr":"0x4G"})"},
        BuildCase{"HexSlaveId", R"({"slaveId":"0x0a","commands":{"READ":{"hwCmd":"MODBUS_RTU"}}})", "READ", "{}",
                  R"({"cmd":"MODBUS_RTU","slaveId":10})"},
        BuildCase{"SlaveIdReplacesAddr",
                  R"({"slaveId":3,"commands":{"READ":{"hwCmd":"MODBUS_RTU","params":{"addr":1}}}})", "READ", "{}",
                  R"({"cmd":"MODBUS_RTU","addr":3,"slaveId":3})"},
        BuildCase{
            "ZeroSlaveIdAndEmptyAddrAreNotCopied",
            R"({"slaveId":0,"addr":"","commands":{"READ":{"hwCmd":"MODBUS_RTU","params":{"slaveId":1,"addr":9}}}})",
            "READ", "{}", R"({"cmd":"MODBUS_RTU","addr":1,"slaveId":1})"},
        BuildCase{"BusKeysReplaceCallerValues",
                  R"({"sda":21,"scl":22,"gain":2,"baudRate":115200,"commands":{"READ":{"hwCmd":"ADC_READ"}}})", "READ",
                  R"({"sda":4,"gain":1})", R"({"cmd":"ADC_READ","sda":21,"scl":22,"gain":2,"baudRate":115200})"},
        BuildCase{"OtherConfigKeysOnlyOverExistingOnes",
                  R"({"timeout":900,"speed":4,"hardware":{"pin":3},"driverId":"x","sampling":{},"validation":{},
                      "commands":{"READ":{"hwCmd":"UART_TRANSFER","params":{"timeout":500}}}})",
                  "READ", "{}", R"({"cmd":"UART_TRANSFER","timeout":900})"},
        BuildCase{"PinsAndState",
                  R"({"args":[25],"commands":{"SET":{"hwCmd":"DIGITAL_WRITE","argMapping":["$PIN","state"]}}})", "SET",
                  R"({"state":1})", R"({"cmd":"DIGITAL_WRITE","args":[25,1]})"},
        BuildCase{
            "InvertedDigitalWrite",
            R"({"args":[25],"invertedLogic":true,"commands":{"SET":{"hwCmd":"DIGITAL_WRITE","argMapping":["$PIN","state"]}}})",
            "SET", R"({"state":1})", R"({"cmd":"DIGITAL_WRITE","args":[25,0]})"},
        BuildCase{"InvertedRelaySetValue", R"({"invertedLogic":true,"commands":{"SET":{"hwCmd":"RELAY_SET"}}})", "SET",
                  R"({"value":0})", R"({"cmd":"RELAY_SET","value":1})"},
        BuildCase{"InversionLeavesOtherValues", R"({"invertedLogic":true,"commands":{"SET":{"hwCmd":"RELAY_SET"}}})",
                  "SET", R"({"value":7})", R"({"cmd":"RELAY_SET","value":7})"},
        BuildCase{"InversionNeedsTrueNotTruthy", R"({"invertedLogic":1,"commands":{"SET":{"hwCmd":"RELAY_SET"}}})",
                  "SET", R"({"value":1})", R"({"cmd":"RELAY_SET","value":1})"},
        BuildCase{"PinListIsNotInverted",
                  R"({"args":[4,0],"invertedLogic":true,"commands":{"SET":{"hwCmd":"DIGITAL_WRITE"}}})", "SET", "{}",
                  R"({"cmd":"DIGITAL_WRITE","args":[4,0]})"},
        BuildCase{"TtlIsTheLastArgument",
                  R"({"args":[25],"commands":{"SET":{"hwCmd":"DIGITAL_WRITE","argMapping":["$PIN","state"]}}})", "SET",
                  R"({"state":1,"ttl":30})", R"({"cmd":"DIGITAL_WRITE","args":[25,1,30]})"},
        BuildCase{"TtlExtendsThePinList", R"({"args":[25,26],"commands":{"SET":{"hwCmd":"RELAY_SET"}}})", "SET",
                  R"({"ttl":30})", R"({"cmd":"RELAY_SET","args":[25,26,30]})"},
        BuildCase{"TtlWithoutArgs", R"({"commands":{"SET":{"hwCmd":"RELAY_SET"}}})", "SET", R"({"ttl":5})",
                  R"({"cmd":"RELAY_SET","args":[5]})"},
        BuildCase{"TtlOnlyForDigitalWrites", R"({"args":[25],"commands":{"SET":{"hwCmd":"PWM_WRITE"}}})", "SET",
                  R"({"ttl":5})", R"({"cmd":"PWM_WRITE","args":[25]})"},
        BuildCase{"CoilWriteInvertedOn",
                  R"({"invertedLogic":true,"commands":{"SET":{"hwCmd":"MODBUS_RTU","params":{"funcCode":5}}}})", "SET",
                  R"({"value":65280})", R"({"cmd":"MODBUS_RTU","funcCode":5,"value":0})"},
        BuildCase{"CoilWriteInvertedOff",
                  R"({"invertedLogic":true,"commands":{"SET":{"hwCmd":"MODBUS_RTU","params":{"funcCode":5}}}})", "SET",
                  R"({"value":0})", R"({"cmd":"MODBUS_RTU","funcCode":5,"value":65280})"},
        BuildCase{"RegisterWriteNotCoilInverted",
                  R"({"invertedLogic":true,"commands":{"SET":{"hwCmd":"MODBUS_RTU","params":{"funcCode":6}}}})", "SET",
                  R"({"value":65280})", R"({"cmd":"MODBUS_RTU","funcCode":6,"value":65280})"},
        BuildCase{
            "InvertedPwm",
            R"({"args":[5],"invertedLogic":true,"commands":{"SET":{"hwCmd":"PWM_WRITE","argMapping":["$PIN","duty"]}}})",
            "SET", R"({"duty":55,"value":0.5})", R"({"cmd":"PWM_WRITE","args":[5,200],"value":254.5})"},
        BuildCase{"ExpressionOverRequestValues",
                  R"({"commands":{"SET":{"hwCmd":"UART_TRANSFER","params":{"len":"{{ value * 10 }}"}}}})", "SET",
                  R"({"value":2.5})", R"({"cmd":"UART_TRANSFER","len":25,"value":2.5})"},
        BuildCase{"ExpressionSeesOtherRawEntries",
                  R"({"commands":{"SET":{"hwCmd":"UART_TRANSFER","params":{"reg":4,"len":"{{ reg + 1 }}"}}}})", "SET",
                  "{}", R"({"cmd":"UART_TRANSFER","len":5,"reg":4})"},
        BuildCase{"ExpressionSyntaxErrorIsSentAsText",
                  R"({"commands":{"SET":{"hwCmd":"UART_TRANSFER","params":{"len":"{{ value * }}"}}}})", "SET",
                  R"({"value":2})", R"({"cmd":"UART_TRANSFER","len":"{{ value * }}","value":2})"},
        BuildCase{"ExpressionUnknownNameIsSentAsText",
                  R"({"commands":{"SET":{"hwCmd":"UART_TRANSFER","params":{"len":"{{ missing * 2 }}"}}}})", "SET",
                  R"({"value":2})", R"({"cmd":"UART_TRANSFER","len":"{{ missing * 2 }}","value":2})"},
        BuildCase{"ValueInPlainTextUsesExponentForm",
                  R"({"commands":{"SET":{"hwCmd":"UART_TRANSFER","params":{"write":"v=$VALUE"}}}})", "SET",
                  R"({"value":1500000})", R"({"cmd":"UART_TRANSFER","value":1500000,"write":"v=1.5e+06"})"},
        BuildCase{"ValueIsZeroWithoutRuntimeValue",
                  R"({"commands":{"SET":{"hwCmd":"UART_TRANSFER","params":{"write":"v=$VALUE"}}}})", "SET", "{}",
                  R"({"cmd":"UART_TRANSFER","write":"v=0"})"},
        BuildCase{"StateBooleanIsTheRuntimeValue",
                  R"({"commands":{"SET":{"hwCmd":"UART_TRANSFER","params":{"len":"{{ $VALUE + 1 }}"}}}})", "SET",
                  R"({"state":true,"value":"on"})", R"({"cmd":"UART_TRANSFER","len":2,"value":"on"})"},
        BuildCase{"ChannelInPlainText",
                  R"({"channel":3,"commands":{"READ":{"hwCmd":"ADC_READ","params":{"reg":"{{ $CHANNEL + 1 }}"}}}})",
                  "READ", "{}", R"({"cmd":"ADC_READ","channel":3,"reg":4})"},
        BuildCase{"ArgMappingAsMap",
                  R"({"args":[4,5],"commands":{"READ":{"hwCmd":"ULTRASONIC_TRIG_ECHO",
                      "argMapping":{"reg":"$PIN2","startAddr":"$PIN","mode":"fast","len":7}}}})",
                  "READ", "{}", R"({"cmd":"ULTRASONIC_TRIG_ECHO","mode":"fast","reg":5,"startAddr":4})"},
        BuildCase{"ArgMappingSkipsNonTextElements",
                  R"({"args":[4],"commands":{"SET":{"hwCmd":"DIGITAL_WRITE","argMapping":["$PIN",3,null]}}})", "SET",
                  "{}", R"({"cmd":"DIGITAL_WRITE","args":[4]})"},
        BuildCase{"ModbusReadOfTheCatalog",
                  R"({"slaveId":2,"rx":16,"tx":17,"args":[16,17],"commands":{"READ":{"hwCmd":"MODBUS_RTU",
                      "params":{"baud":9600,"funcCode":3,"len":1,"preDelay":0,"readLen":1,"reg":1,"slaveId":1,
                      "timeout":500,"wait":0},"valuePath":"data.0"}}})",
                  "READ", "{}",
                  R"({"cmd":"MODBUS_RTU","args":[16,17],"baud":9600,"funcCode":3,"len":1,"readLen":1,"reg":1,
                      "slaveId":2,"timeout":500,"rx":16,"tx":17})"},
        BuildCase{"OnlyFirmwareKeysAreSent",
                  R"({"commands":{"SET":{"hwCmd":"DIGITAL_WRITE","params":{"pin":3,"preDelay":1,"wait":2,
                      "terminator":"\n","duty":4,"delayMs":10,"cs":5,"speed":6,"bitOrder":"MSB","sync":true}}}})",
                  "SET", R"({"ttl":9,"state":1})",
                  R"({"cmd":"DIGITAL_WRITE","args":[9],"delayMs":10,"cs":5,"speed":6,"bitOrder":"MSB","sync":true})"}));

TEST(UniversalDriverTest, SetsATimeBasedIdThatTheSerialLinkKeeps) {
  // Serial and not UDP, because the UDP link replaces the id with its own counter, and the
  // driver's value would not reach the board.
  testutil::SerialBoard b({testutil::Reply("*", R"({"ok":1})")});
  UniversalDriver driver;
  Result<json::Value> reply =
      driver.Execute(b.link, Parse(R"({"commands":{"PING":{"hwCmd":"PING"}}})"), "PING", json::Value::object());
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  // No wait is needed: the reply is already here, so the board has read the line. The check also
  // guards the index below.
  ASSERT_EQ(b.Received().size(), 1u);
  json::Value sent = Parse(b.Received()[0]);
  ASSERT_TRUE(sent["id"].is_number());
  const double id = sent["id"].get<double>();
  // The value depends on the clock, so only its form is checked: a whole number from 0 to 999999.
  EXPECT_GE(id, 0);
  EXPECT_LT(id, 1000000);
  EXPECT_EQ(id, std::trunc(id));
  // The board's answer comes back as a map with the request's id.
  EXPECT_EQ(Canon(*reply), Canon(json::Map({{"id", id}, {"ok", 1}})));
}

// One raw answer from the board and the map the driver must make of it.
struct ReplyCase {
  const char* name;
  // Decides the exact line the board sends back, whatever the command.
  sim::Rule rule;
  // The driver's reply as JSON text. It is a map in each case, so callers can look up keys without
  // testing the type first.
  const char* want;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class SerialReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// A serial line carries replies as text: an object comes back as a map, anything else wrapped.
TEST_P(SerialReplyTest, Answers) {
  testutil::SerialBoard b({GetParam().rule});
  UniversalDriver driver;
  Result<json::Value> reply =
      driver.Execute(b.link, Parse(R"({"commands":{"SET":{"hwCmd":"RELAY_SET"}}})"), "SET", json::Value::object());
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  // Compared as a whole, so an object reply must come back without an added raw_response.
  EXPECT_EQ(Canon(*reply), Canon(GetParam().want));
}

// "42" is valid JSON but not an object, so it is wrapped too, and as the text "42", not as a
// number. The object with ok 0 passes through as it is: a refusal by the board does not turn into
// an error of Execute.
INSTANTIATE_TEST_SUITE_P(Cases, SerialReplyTest,
                         ::testing::Values(ReplyCase{"Text", testutil::Raw("*", "OK"), R"({"raw_response":"OK"})"},
                                           ReplyCase{"Number", testutil::Raw("*", "42"), R"({"raw_response":"42"})"},
                                           ReplyCase{"Object", testutil::Raw("*", R"({"ok":0,"error":"bad pin"})"),
                                                     R"({"ok":0,"error":"bad pin"})"}));

// The board did answer, so Execute succeeds and hands its refusal on as data. A caller who only
// tests the Result would miss it and has to look at "ok" in the reply as well.
TEST(UniversalDriverTest, FirmwareFailureIsReturnedAsAReply) {
  testutil::UdpBoard b({testutil::Fails("*", "ERR_RESTARTING")});
  UniversalDriver driver;
  Result<json::Value> reply =
      driver.Execute(b.link, Parse(R"({"commands":{"SET":{"hwCmd":"RELAY_SET"}}})"), "SET", json::Value::object());
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(json::GetString(*reply, "error"), "ERR_RESTARTING");
  // The default of -1 keeps a reply without "ok" from passing for one with ok 0.
  EXPECT_EQ(json::GetNumber(*reply, "ok", -1), 0);
}

// One configuration or call that cannot be turned into a request, with the message it must give.
struct RequestErrorCase {
  const char* name;
  const char* config;
  const char* command;
  const char* params;
  // Compared in full, so rewording a message in the driver means changing it here.
  const char* error;
};

void PrintTo(const RequestErrorCase& c, std::ostream* os) { *os << c.name; }

class RequestErrorTest : public ::testing::TestWithParam<RequestErrorCase> {};

TEST_P(RequestErrorTest, FailsBeforeSending) {
  const RequestErrorCase& c = GetParam();
  // No rules are needed, since nothing is expected to arrive.
  testutil::UdpBoard b;
  UniversalDriver driver;
  Result<json::Value> reply = driver.Execute(b.link, Parse(c.config), c.command, Parse(c.params));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message(), c.error);
  // The request is checked completely before it is sent; a command with a missing pin or parameter
  // must not reach the hardware in part.
  EXPECT_TRUE(b.board.Received().empty());
}

// Wrong types are reported like absent entries: a "commands" list, a definition that is plain
// text, and an hwCmd that is empty or a number each give the message for a missing one. Command
// names match by exact case, so "read" does not find READ. A parameter that is null counts as
// missing. $PIN2 needs two pins, and its message names how many there are: 1 for args [4], 0
// without args.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestErrorTest,
    ::testing::Values(
        RequestErrorCase{"NoCommands", "{}", "READ", "{}", "device config missing 'commands' definition"},
        RequestErrorCase{"CommandsNotAMap", R"({"commands":["READ"]})", "READ", "{}",
                         "device config missing 'commands' definition"},
        RequestErrorCase{"UnknownCommand", R"({"commands":{"READ":{"hwCmd":"ANALOG"}}})", "SET", "{}",
                         "command 'SET' not defined in device template"},
        RequestErrorCase{"CommandLetterCase", R"({"commands":{"READ":{"hwCmd":"ANALOG"}}})", "read", "{}",
                         "command 'read' not defined in device template"},
        RequestErrorCase{"DefinitionNotAMap", R"({"commands":{"READ":"ANALOG"}})", "READ", "{}",
                         "command 'READ' not defined in device template"},
        RequestErrorCase{"NoHwCmd", R"({"commands":{"READ":{"params":{}}}})", "READ", "{}",
                         "hwCmd missing for command 'READ'"},
        RequestErrorCase{"EmptyHwCmd", R"({"commands":{"READ":{"hwCmd":""}}})", "READ", "{}",
                         "hwCmd missing for command 'READ'"},
        RequestErrorCase{"HwCmdNotText", R"({"commands":{"READ":{"hwCmd":7}}})", "READ", "{}",
                         "hwCmd missing for command 'READ'"},
        RequestErrorCase{"PinWithoutPins", R"({"commands":{"READ":{"hwCmd":"ANALOG","argMapping":["$PIN"]}}})", "READ",
                         "{}", "command requires $PIN but no hardware pins resolved"},
        RequestErrorCase{"Pin2WithOnePin",
                         R"({"args":[4],"commands":{"READ":{"hwCmd":"X","argMapping":["$PIN","$PIN2"]}}})", "READ",
                         "{}", "command requires $PIN2 but device only has 1 pins"},
        RequestErrorCase{"Pin2InMapWithoutPins", R"({"commands":{"READ":{"hwCmd":"X","argMapping":{"reg":"$PIN2"}}}})",
                         "READ", "{}", "command requires $PIN2 but device only has 0 pins"},
        RequestErrorCase{"MissingParameter",
                         R"({"args":[4],"commands":{"SET":{"hwCmd":"X","argMapping":["$PIN","state"]}}})", "SET", "{}",
                         "missing required parameter 'state' for command 'SET'"},
        RequestErrorCase{"NullParameter",
                         R"({"args":[4],"commands":{"SET":{"hwCmd":"X","argMapping":["$PIN","state"]}}})", "SET",
                         R"({"state":null})", "missing required parameter 'state' for command 'SET'"}));

TEST(UniversalDriverTest, TransportFailureIsWrapped) {
  testutil::UdpBoard b;
  // The connection object still refers to the link, but the link is closed, so the request is
  // built in full and then fails when it is sent.
  ASSERT_TRUE(b.link.Disconnect().ok());
  UniversalDriver driver;
  Result<json::Value> reply =
      driver.Execute(b.link, Parse(R"({"commands":{"SET":{"hwCmd":"RELAY_SET"}}})"), "SET", json::Value::object());
  ASSERT_FALSE(reply.ok());
  // The prefix tells a failed link from a faulty template, whose messages come without one.
  EXPECT_EQ(reply.error().Message(), "transport error: udp socket not initialized");
  // Must be an ASSERT, since the next line dereferences the cause. The cause keeps the transport's
  // own text without the prefix.
  ASSERT_NE(reply.error().Cause(), nullptr);
  EXPECT_EQ(reply.error().Cause()->Message(), "udp socket not initialized");
}

TEST(UniversalDriverTest, WithoutALinkItFailsInsteadOfSimulating) {
  // A valid template, so the lack of a link is the only thing that can make these calls fail.
  const json::Value config = Parse(R"({"commands":{"READ":{"hwCmd":"ANALOG"}}})");
  UniversalDriver driver;

  // A default-constructed connection has no link and no recorded reason, so the driver supplies a
  // general text of its own.
  Result<json::Value> none = driver.Execute(Connection(), config, "READ", json::Value::object());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "connection error: no link to the controller");

  // Here the reason why the link could not be opened travels with the connection. The driver puts
  // it behind the same "connection error: " prefix and also keeps it as the cause.
  Result<json::Value> failed = driver.Execute(Connection::Unavailable(Error("open /dev/ttyUSB7: no such file"), "c1"),
                                              config, "READ", json::Value::object());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "connection error: open /dev/ttyUSB7: no such file");
  ASSERT_NE(failed.error().Cause(), nullptr);
}

// Only a connection that was explicitly made as simulated gets invented answers; one without a
// link gets an error instead.
TEST(UniversalDriverTest, SimulatedControllerAnswersWithoutABoard) {
  struct Case {
    const char* command;
    json::Value want;
  };
  // The answer depends on the command alone: READ gives a fixed raw value, SET reports success,
  // and TOGGLE gives a null value.
  const Case cases[] = {
      {"READ", json::Map({{"raw", 300}})}, {"SET", json::Map({{"success", true}})}, {"TOGGLE", json::Value()}};
  UniversalDriver driver;
  for (const Case& c : cases) {
    // Not even the configuration is looked at: the MOCK controller has no template behind it.
    Result<json::Value> reply =
        driver.Execute(Connection::Simulated("demo"), json::Value::object(), c.command, json::Value::object());
    // Success is itself the proof that the template is skipped: with a real link, the empty
    // configuration passed here fails for its missing "commands".
    ASSERT_TRUE(reply.ok()) << c.command;
    // For TOGGLE this compares with null: the Result is ok although it holds no map, so a caller
    // cannot take ok to mean that there are keys to read.
    EXPECT_EQ(*reply, c.want) << c.command;
  }
}

}  // namespace
}  // namespace vm::board
