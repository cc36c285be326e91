// Sequence steps and the expander bit operations, against a simulated board: the runtime value in
// steps, read-modify-write of an output port, reading one output bit back, and their failures.
#include "board/sequence.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "board/universal_driver.h"
#include "driver_test_support.h"

namespace vm::board {
namespace {

using json::Parse;
using testutil::Canon;

// A device on an expander port: "SET" writes through "read_modify_write", "GET" reads the bit.
json::Value ExpanderConfig(const char* setStep, bool inverted = false, const char* extra = "") {
  // `setStep` lands inside a list, so it may hold several steps separated by commas. `extra` is
  // spliced in between two members and must be empty or end with a comma. GET takes its bit from
  // the config's "channel", 2 unless a test overwrites it, while a SET step names its own.
  std::string text =
      std::string(R"({"addr":32,"sda":21,"scl":22,"channel":2,)") + extra + R"("invertedLogic":)" +
      (inverted ? "true" : "false") + R"(,"commands":{"SET":{"hwCmd":"I2C_SEQUENCE","steps":[)" + setStep +
      R"(]},"GET":{"hwCmd":"I2C_SEQUENCE","steps":[{"op":"read_expander_channel","reg":2,"channel":"$CHANNEL"}]}}})";
  return Parse(text);
}

// The read transaction for register `reg` at address 32 on pins 21/22, without "id".
std::string ReadTransaction(int reg) {
  // Register 3 is paired with direction register 7, and 2 with 6. The direction byte is read
  // first, so a full reply's "data" is [direction, port]. "stop":false keeps the bus between
  // selecting a register and reading it.
  const int dir = reg == 3 ? 7 : 6;
  return Canon(json::Map({{"addr", 32},
                          {"cmd", "I2C_SEQUENCE"},
                          {"scl", 22},
                          {"sda", 21},
                          {"steps", Parse("[{\"op\":\"write\",\"data\":[" + std::to_string(dir) +
                                          "],\"stop\":false},{\"op\":\"read\",\"len\":1},{\"op\":\"write\",\"data\":[" +
                                          std::to_string(reg) + "],\"stop\":false},{\"op\":\"read\",\"len\":1}]")}}));
}

struct RmwCase {
  const char* name;
  // Goes into ExpanderConfig as `setStep`; one row passes several items.
  const char* step;
  // Sets the config's "invertedLogic".
  bool inverted;
  const char* readReply;  // the board's answer to the read transaction
  // The port register of the step, which decides the read transaction that is expected.
  int reg;
  const char* written;  // the main request's "steps"
};

void PrintTo(const RmwCase& c, std::ostream* os) { *os << c.name; }

class ReadModifyWriteTest : public ::testing::TestWithParam<RmwCase> {};

// One Execute call must cause two exchanges: the read transaction, then the main request in which
// the read_modify_write step has been replaced by a plain write of [register, new byte].
TEST_P(ReadModifyWriteTest, ReadsThePortAndWritesTheWholeByte) {
  const RmwCase& c = GetParam();
  // Both requests carry the cmd I2C_SEQUENCE, so the rules tell them apart by order: the first
  // answers the read, the catch-all after it answers the main request.
  testutil::UdpBoard b({testutil::Reply("I2C_SEQUENCE", c.readReply, 1), testutil::Reply("*", R"({"ok":1})")});
  UniversalDriver driver;
  Result<json::Value> reply =
      driver.Execute(b.link, ExpanderConfig(c.step, c.inverted), "SET", Parse(R"({"value":1})"));
  ASSERT_TRUE(reply.ok()) << reply.error().Message();

  ASSERT_TRUE(b.board.WaitReceived(2, testutil::kLimit));
  std::vector<json::Value> got = b.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Canon(got[0]), ReadTransaction(c.reg));
  // The whole request is compared. Its "channel" is the config's 2 even where the step changes
  // another bit, and the step's own "reg" and "channel" must not leak into what the board gets.
  EXPECT_EQ(Canon(got[1]), Canon(json::Map({{"addr", 32},
                                            {"cmd", "I2C_SEQUENCE"},
                                            {"scl", 22},
                                            {"sda", 21},
                                            {"channel", 2},
                                            {"value", 1},  // only the bit is inverted, not the request
                                            {"steps", Parse(c.written)}})));
}

// The new byte is the port byte with one bit set or cleared: 4 with bit 1 set is 6, 6 with bit 1
// cleared is 4, 128 with bit 0 set is 129. A direction byte of 255 makes the port byte count as 0,
// so 4 is ignored and bit 1 gives 2. Text "3" selects bit 3, so 1 becomes 9; unparsable "x" and
// "on" both read as 0, which clears bit 0 of 3 and leaves 2. Channel 64 has no bit in the byte, so
// 4 is written back.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadModifyWriteTest,
    ::testing::Values(
        RmwCase{"SetBit", R"({"op":"read_modify_write","reg":2,"channel":1,"value":1})", false,
                R"({"ok":1,"data":[0,4]})", 2, R"([{"op":"write","data":[2,6]}])"},
        RmwCase{"ClearBit", R"({"op":"read_modify_write","reg":2,"channel":1,"value":0})", false,
                R"({"ok":1,"data":[0,6]})", 2, R"([{"op":"write","data":[2,4]}])"},
        RmwCase{"PowerOnStateStartsFromZero", R"({"op":"read_modify_write","reg":2,"channel":1,"value":1})", false,
                R"({"ok":1,"data":[255,4]})", 2, R"([{"op":"write","data":[2,2]}])"},
        RmwCase{"Register3ReadsDirection7", R"({"op":"read_modify_write","reg":3,"channel":0,"value":1})", false,
                R"({"ok":1,"data":[0,128]})", 3, R"([{"op":"write","data":[3,129]}])"},
        RmwCase{"InvertedValueClears", R"({"op":"read_modify_write","reg":2,"channel":1,"value":1})", true,
                R"({"ok":1,"data":[0,6]})", 2, R"([{"op":"write","data":[2,4]}])"},
        RmwCase{"OneByteIsTheCurrentByte", R"({"op":"read_modify_write","reg":2,"channel":0,"value":1})", false,
                R"({"ok":1,"data":[6]})", 2, R"([{"op":"write","data":[2,7]}])"},
        RmwCase{"TextsAreDecimal", R"({"op":"read_modify_write","reg":2,"channel":"3","value":"1"})", false,
                R"({"ok":1,"data":[0,1]})", 2, R"([{"op":"write","data":[2,9]}])"},
        RmwCase{"UnparsableTextIsZero", R"({"op":"read_modify_write","reg":2,"channel":"x","value":"on"})", false,
                R"({"ok":1,"data":[0,3]})", 2, R"([{"op":"write","data":[2,2]}])"},
        RmwCase{"RuntimeValueDecides", R"({"op":"read_modify_write","reg":2,"channel":2,"value":"$VALUE"})", false,
                R"({"ok":1,"data":[0,0]})", 2, R"([{"op":"write","data":[2,4]}])"},
        RmwCase{"ChannelBeyondThePortChangesNothing", R"({"op":"read_modify_write","reg":2,"channel":64,"value":1})",
                false, R"({"ok":1,"data":[0,4]})", 2, R"([{"op":"write","data":[2,4]}])"},
        RmwCase{"OtherStepsStayInPlace",
                R"({"op":"write","data":[9]},{"op":"read_modify_write","reg":2,"channel":0,"value":1},7)", false,
                R"({"ok":1,"data":[0,0]})", 2, R"([{"op":"write","data":[9]},{"op":"write","data":[2,1]},7])"}));

struct FailCase {
  const char* name;
  // The only rule the board has, so it answers the read and would answer a write too.
  sim::Rule readRule;
  const char* error;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class ReadModifyWriteFailTest : public ::testing::TestWithParam<FailCase> {};

// The step's value is a literal 1, so the empty request is enough and the read's reply is the only
// thing that can go wrong.
TEST_P(ReadModifyWriteFailTest, FailsWithoutWriting) {
  const FailCase& c = GetParam();
  testutil::UdpBoard b({c.readRule});
  UniversalDriver driver;
  Result<json::Value> reply =
      driver.Execute(b.link, ExpanderConfig(R"({"op":"read_modify_write","reg":2,"channel":1,"value":1})"), "SET",
                     json::Value::object());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message(), c.error);
  // Without the current byte the port's other bits are unknown, so a write here would overwrite
  // them.
  EXPECT_EQ(b.board.Received().size(), 1u) << "only the read went out";
}

// An absent "data" has a message of its own, while one that is null, text or an empty list is
// present but unusable and is quoted in the error. A missing error text and a null "data" both
// print as <nil>.
INSTANTIATE_TEST_SUITE_P(Cases, ReadModifyWriteFailTest,
                         ::testing::Values(FailCase{"FirmwareError", testutil::Fails("*", "bus busy"),
                                                    "read-modify-write read: firmware reported error: bus busy"},
                                           FailCase{"FirmwareErrorWithoutText", testutil::Reply("*", R"({"ok":0})"),
                                                    "read-modify-write read: firmware reported error: <nil>"},
                                           FailCase{"NoData", testutil::Reply("*", R"({"ok":1})"),
                                                    "read-modify-write read: missing 'data' in response"},
                                           FailCase{"EmptyData", testutil::Reply("*", R"({"ok":1,"data":[]})"),
                                                    "read-modify-write read: invalid 'data' format: []"},
                                           FailCase{"DataNotAList", testutil::Reply("*", R"({"ok":1,"data":"04"})"),
                                                    "read-modify-write read: invalid 'data' format: 04"},
                                           FailCase{"NullData", testutil::Reply("*", R"({"ok":1,"data":null})"),
                                                    "read-modify-write read: invalid 'data' format: <nil>"}));

TEST(ReadModifyWriteTest, ReplyThatIsNotAnObjectFails) {
  // Only a serial line hands over a reply that is not JSON.
  testutil::SerialBoard b({testutil::Raw("*", "I2C NACK")});
  UniversalDriver driver;
  Result<json::Value> reply =
      driver.Execute(b.link, ExpanderConfig(R"({"op":"read_modify_write","reg":2,"channel":1,"value":1})"), "SET",
                     json::Value::object());
  ASSERT_FALSE(reply.ok());
  // The line that could not be parsed is quoted whole, so the board's own wording reaches the
  // caller.
  EXPECT_EQ(reply.error().Message(), "read-modify-write read: failed to parse response: I2C NACK");
  EXPECT_EQ(b.Received().size(), 1u);
}

TEST(ReadModifyWriteTest, SendFailureIsWrapped) {
  testutil::UdpBoard b;
  // Closing the link makes the read fail to go out at all. That path reports "read error:", unlike
  // a bad reply, which reports "read:".
  ASSERT_TRUE(b.link.Disconnect().ok());
  UniversalDriver driver;
  Result<json::Value> reply =
      driver.Execute(b.link, ExpanderConfig(R"({"op":"read_modify_write","reg":2,"channel":1,"value":1})"), "SET",
                     json::Value::object());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message(), "read-modify-write read error: udp socket not initialized");
  // The link's own error must stay reachable behind the added prefix.
  EXPECT_NE(reply.error().Cause(), nullptr);
}

// Both steps belong to one main request, which may go out only once each step has its byte. The
// first read succeeds and the second fails, so the board sees the reads of registers 2 and 3 and
// no write, not even the one already worked out for register 2.
TEST(ReadModifyWriteTest, LaterFailureWritesNothingForEarlierSteps) {
  testutil::UdpBoard b({testutil::Reply("*", R"({"ok":1,"data":[0,0]})", 1), testutil::Fails("*", "timeout")});
  UniversalDriver driver;
  Result<json::Value> reply =
      driver.Execute(b.link, ExpanderConfig(R"({"op":"read_modify_write","reg":2,"channel":0,"value":1},
                        {"op":"read_modify_write","reg":3,"channel":0,"value":1})"),
                     "SET", json::Value::object());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message(), "read-modify-write read: firmware reported error: timeout");
  std::vector<json::Value> got = b.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Canon(got[0]), ReadTransaction(2));
  EXPECT_EQ(Canon(got[1]), ReadTransaction(3));
}

struct NegativeCase {
  const char* name;
  // The config command to run, "SET" or "GET".
  const char* command;
  const char* step;
  // Handed to ExpanderConfig as its `extra`, so the comma rule there applies.
  const char* extra;
  const char* error;
};

void PrintTo(const NegativeCase& c, std::ostream* os) { *os << c.name; }

class NegativeIndexTest : public ::testing::TestWithParam<NegativeCase> {};

// The board gets no rules and must see no request: a bad index has to be caught before the read,
// not when the bit is worked out.
TEST_P(NegativeIndexTest, FailsBeforeAnyExchange) {
  const NegativeCase& c = GetParam();
  testutil::UdpBoard b;
  UniversalDriver driver;
  Result<json::Value> reply =
      driver.Execute(b.link, ExpanderConfig(c.step, false, c.extra), c.command, json::Value::object());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message(), c.error);
  EXPECT_TRUE(b.board.Received().empty());
}

// Text is turned into a number before the check, so "-3" fails just as -3 would. The last two rows
// put a read_expander_channel step under SET, because the GET step in ExpanderConfig is fixed to
// register 2 and "$CHANNEL".
INSTANTIATE_TEST_SUITE_P(
    Cases, NegativeIndexTest,
    ::testing::Values(NegativeCase{"RmwChannel", "SET", R"({"op":"read_modify_write","reg":2,"channel":-1,"value":1})",
                                   "", "read-modify-write: channel -1 is negative"},
                      NegativeCase{"RmwChannelText", "SET",
                                   R"({"op":"read_modify_write","reg":2,"channel":"-3","value":1})", "",
                                   "read-modify-write: channel -3 is negative"},
                      NegativeCase{"RmwRegister", "SET", R"({"op":"read_modify_write","reg":-2,"channel":1,"value":1})",
                                   "", "read-modify-write: register -2 is negative"},
                      NegativeCase{"ReadChannel", "SET", R"({"op":"read_expander_channel","reg":2,"channel":-1})", "",
                                   "read_expander_channel: channel -1 is negative"},
                      NegativeCase{"ReadRegister", "SET", R"({"op":"read_expander_channel","reg":-1,"channel":1})", "",
                                   "read_expander_channel: register -1 is negative"}));

TEST(NegativeIndexTest, ConfiguredChannelIsCheckedToo) {
  testutil::UdpBoard b;
  UniversalDriver driver;
  json::Value config = ExpanderConfig(R"({"op":"write","data":[1]})");
  // GET's step says "$CHANNEL", so this value reaches the step by substitution and must meet the
  // same check as a literal index.
  config["channel"] = -4;
  Result<json::Value> reply = driver.Execute(b.link, config, "GET", json::Value::object());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message(), "read_expander_channel: channel -4 is negative");
  EXPECT_TRUE(b.board.Received().empty());
}

struct BitCase {
  const char* name;
  const char* readReply;
  bool inverted;
  int channel;
  // The answer expected after any inversion, not the raw bit of the port byte.
  int bit;
};

void PrintTo(const BitCase& c, std::ostream* os) { *os << c.name; }

class ReadExpanderChannelTest : public ::testing::TestWithParam<BitCase> {};

// The read transaction is the whole operation here: its two bytes are turned into the answer, and
// the command's own I2C_SEQUENCE request must not follow.
TEST_P(ReadExpanderChannelTest, AnswersTheBitWithoutTheMainRequest) {
  const BitCase& c = GetParam();
  testutil::UdpBoard b({testutil::Reply("*", c.readReply)});
  // The SET step only completes the config; these tests run GET.
  json::Value config = ExpanderConfig(R"({"op":"write","data":[1]})", c.inverted);
  config["channel"] = c.channel;
  UniversalDriver driver;
  Result<json::Value> reply = driver.Execute(b.link, config, "GET", json::Value::object());
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  // The board's reply held two or more raw bytes. The driver replaces it with the single bit,
  // given both as a one-item "data" list and as "value".
  EXPECT_EQ(*reply, json::Map({{"data", json::Value::array({c.bit})}, {"ok", 1}, {"value", double(c.bit)}}));
  // The kind is checked apart, as the comparison above may also accept an integer.
  EXPECT_TRUE((*reply)["value"].is_number_float());
  std::vector<json::Value> got = b.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Canon(got[0]), ReadTransaction(2));
}

// The bit is taken from the second byte: 4 has bit 2 set and bit 1 clear, and 8 has bit 3 set. A
// direction byte of 255 gives 0 although bit 2 of the port byte 4 is set. Inverted logic turns the
// clear bit 2 of 0 into 1. Channel 70 lies outside the byte and reads 0 even when the byte is 255.
INSTANTIATE_TEST_SUITE_P(Cases, ReadExpanderChannelTest,
                         ::testing::Values(BitCase{"SetBit", R"({"ok":1,"data":[0,4]})", false, 2, 1},
                                           BitCase{"ClearBit", R"({"ok":1,"data":[0,4]})", false, 1, 0},
                                           BitCase{"PowerOnStateReadsZero", R"({"ok":1,"data":[255,4]})", false, 2, 0},
                                           BitCase{"InvertedClearBitReadsOne", R"({"ok":1,"data":[0,0]})", true, 2, 1},
                                           BitCase{"ChannelBeyondThePortReadsZero", R"({"ok":1,"data":[0,255]})", false,
                                                   70, 0},
                                           BitCase{"ExtraBytesIgnored", R"({"ok":1,"data":[0,8,1]})", false, 3, 1}));

// This step needs both bytes, whereas read_modify_write accepts a single one as the port byte. A
// "data" that is absent or is text counts as 0 bytes instead of getting an error of its own.
TEST(ReadExpanderChannelTest, ShortReplyFails) {
  struct Case {
    const char* reply;
    const char* error;
  };
  const Case cases[] = {{R"({"ok":1,"data":[0]})", "read_expander_channel expected 2 bytes, got 1"},
                        {R"({"ok":1})", "read_expander_channel expected 2 bytes, got 0"},
                        {R"({"ok":1,"data":"00"})", "read_expander_channel expected 2 bytes, got 0"}};
  for (const Case& c : cases) {
    testutil::UdpBoard b({testutil::Reply("*", c.reply)});
    UniversalDriver driver;
    Result<json::Value> reply =
        driver.Execute(b.link, ExpanderConfig(R"({"op":"write","data":[1]})"), "GET", json::Value::object());
    ASSERT_FALSE(reply.ok()) << c.reply;
    EXPECT_EQ(reply.error().Message(), c.error);
  }
}

TEST(ReadExpanderChannelTest, SendFailureIsWrapped) {
  testutil::UdpBoard b;
  // With the link closed the read cannot be sent, and the link's message must follow the step's
  // own prefix.
  ASSERT_TRUE(b.link.Disconnect().ok());
  UniversalDriver driver;
  Result<json::Value> reply =
      driver.Execute(b.link, ExpanderConfig(R"({"op":"write","data":[1]})"), "GET", json::Value::object());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message(), "read_expander_channel failed to read expander: udp socket not initialized");
}

struct StepCase {
  const char* name;
  const char* steps;
  // The request as JSON text; the runtime value is taken from it.
  const char* params;
  const char* sent;  // the "steps" the board receives
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class RuntimeStepsTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(RuntimeStepsTest, BoardReceivesSubstitutedSteps) {
  const StepCase& c = GetParam();
  testutil::UdpBoard b({testutil::Reply("*", R"({"ok":1})")});
  UniversalDriver driver;
  json::Value config =
      Parse(std::string(R"({"addr":64,"commands":{"SET":{"hwCmd":"I2C_SEQUENCE","steps":)") + c.steps + "}}}");
  // A copy to compare with afterwards. If Execute filled in the config itself, the first value
  // would stay in place of "$VALUE" and later calls would send it again.
  const json::Value before = config;
  Result<json::Value> reply = driver.Execute(b.link, config, "SET", Parse(c.params));
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(config, before) << "the template is not changed";
  std::vector<json::Value> got = b.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Canon(got[0]["steps"]), Canon(c.sent));
}

// Filling reaches a step's direct text fields and the items of its "data" list, and goes no
// deeper. Nested objects, other lists, a "data" that is plain text and list entries that are not
// steps go out as written. "$VALUE" becomes text, while a braced expression becomes a number: 3 *
// 2 is sent as 6. Without a runtime value nothing is evaluated, so even "{{ 1 + 1 }}" stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeStepsTest,
    ::testing::Values(StepCase{"ValueInData", R"([{"op":"write","data":[1,"$VALUE"]}])", R"({"value":1})",
                               R"([{"op":"write","data":[1,"1"]}])"},
                      StepCase{"ExpressionInData", R"([{"op":"write","data":["{{ $VALUE * 2 }}"]}])", R"({"value":3})",
                               R"([{"op":"write","data":[6]}])"},
                      StepCase{"PlainNotationInSteps", R"([{"op":"write","data":["$VALUE"],"len":"$VALUE"}])",
                               R"({"value":1500000})", R"([{"op":"write","data":["1500000"],"len":"1500000"}])"},
                      StepCase{"SecondArgumentIsTheValue", R"([{"op":"write","data":["$VALUE"]}])", R"({"args":[4,7]})",
                               R"([{"op":"write","data":["7"]}])"},
                      StepCase{"DutyIsTheValue", R"([{"op":"write","data":["$VALUE"]}])", R"({"duty":0.25})",
                               R"([{"op":"write","data":["0.25"]}])"},
                      StepCase{"NoRuntimeValueLeavesSteps", R"([{"op":"write","data":["$VALUE"],"len":"{{ 1 + 1 }}"}])",
                               "{}", R"([{"op":"write","data":["$VALUE"],"len":"{{ 1 + 1 }}"}])"},
                      StepCase{"TextDataStaysAsWritten", R"([{"op":"write","data":"$VALUE"},5,"$VALUE"])",
                               R"({"value":2})", R"([{"op":"write","data":"$VALUE"},5,"$VALUE"])"},
                      StepCase{"NestedValuesAreNotTouched",
                               R"([{"op":"write","meta":{"v":"$VALUE"},"list":["$VALUE"]}])", R"({"value":2})",
                               R"([{"op":"write","meta":{"v":"$VALUE"},"list":["$VALUE"]}])"}));

// Inversion comes before substitution: value 1 turns into 0, and 0 == 1 ? 65280 : 0 gives 0, where
// the plain value would have given 65280. For this command the request's own "value" is inverted
// as well, unlike in the read-modify-write requests above.
TEST(RuntimeStepsTest, InvertedStateFeedsTheSteps) {
  testutil::UdpBoard b({testutil::Reply("*", R"({"ok":1})")});
  UniversalDriver driver;
  json::Value config = Parse(R"({"invertedLogic":true,"commands":{"SET":{"hwCmd":"RELAY_SET",
      "steps":[{"op":"write","data":["{{ $VALUE == 1 ? 65280 : 0 }}"]}]}}})");
  Result<json::Value> reply = driver.Execute(b.link, config, "SET", Parse(R"({"value":1})"));
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  std::vector<json::Value> got = b.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Canon(got[0]), Canon(R"({"cmd":"RELAY_SET","value":0,"steps":[{"op":"write","data":[0]}]})"));
}

// Two changes of the same controller's expander: the second read waits until the first write has
// gone out, so it sees the byte the first one wrote.
TEST(ExpanderLockTest, ReadModifyWritesOfOneControllerDoNotInterleave) {
  // A slow read widens the window in which an unguarded second read would slip in.
  testutil::UdpBoard b({testutil::Reply("I2C_SEQUENCE", R"({"ok":1,"data":[0,0]})", -1, 100)});
  UniversalDriver driver;
  // Counts both tasks, so that neither calls Execute before the other is ready and they really
  // compete.
  std::latch start(2);
  auto change = [&](int channel) {
    // The temporary string lives until the call returns, and ExpanderConfig copies the step into
    // its own text, so c_str() does not dangle.
    json::Value config = ExpanderConfig(
        ("{\"op\":\"read_modify_write\",\"reg\":2,\"channel\":" + std::to_string(channel) + ",\"value\":1}").c_str());
    start.arrive_and_wait();
    // Both tasks pass the same controller name, which is what makes their changes exclude each
    // other.
    return driver.Execute(Connection::Link(b.link, "ctrl-1"), config, "SET", json::Value::object());
  };
  auto first = std::async(std::launch::async, change, 0);
  auto second = std::async(std::launch::async, change, 1);
  Result<json::Value> r1 = first.get();
  Result<json::Value> r2 = second.get();
  ASSERT_TRUE(r1.ok()) << r1.error().Message();
  ASSERT_TRUE(r2.ok()) << r2.error().Message();

  std::vector<json::Value> got = b.Requests();
  ASSERT_EQ(got.size(), 4u);
  // A write is recognised by not being the read transaction, so it does not matter which task went
  // first.
  auto isRead = [](const json::Value& r) { return Canon(r) == ReadTransaction(2); };
  // Interleaving would give read, read, write, write. On real hardware starting from 0, both tasks
  // would then work from 0 and write 1 and 2, losing one bit, where 3 is right. The scripted board
  // answers [0,0] each time, so the written bytes cannot show this and the order is checked
  // instead.
  EXPECT_TRUE(isRead(got[0]));
  EXPECT_FALSE(isRead(got[1])) << "a write follows its own read";
  EXPECT_TRUE(isRead(got[2]));
  EXPECT_FALSE(isRead(got[3]));
}

TEST(ExpanderLockTest, ControllersHaveLocksOfTheirOwn) {
  ExpanderLocks locks;
  auto held = locks.Lock("a");
  // Another controller's lock is free while "a" is held (this would hang otherwise).
  std::async(std::launch::async, [&] { auto other = locks.Lock("b"); }).get();
  // The same controller's lock is not.
  auto same = std::async(std::launch::async, [&] { auto again = locks.Lock("a"); });
  // This must stay an EXPECT: an early return would destroy `same` before `held`, and the future's
  // destructor would wait for a task that still needs the lock.
  EXPECT_EQ(same.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Must come before same.get(), which could not return while "a" is held.
  held.unlock();
  same.get();
}

struct RuntimeValueCase {
  const char* request;
  // When true, "args" holds pin numbers, so its second item must not be taken for a value.
  bool argsArePins;
  std::optional<double> want;
};

// "value" wins over "duty" and "state", but only a number or a boolean counts: text, null or a
// list is passed over, so {"value":"x","duty":3} gives 3. Booleans read as 1 and 0. From "args"
// the second item is used, 9 in [4,9], and it must be a number, as "9" gives nothing.
TEST(GetRuntimeValueTest, Table) {
  const RuntimeValueCase cases[] = {
      {R"({"value":2,"duty":3,"state":4})", false, 2},
      {R"({"value":"x","duty":3})", false, 3},
      {R"({"value":null,"state":true})", false, 1},
      {R"({"state":false})", false, 0},
      {R"({"args":[4,9]})", false, 9},
      {R"({"args":[4,9]})", true, std::nullopt},
      {R"({"args":[4,"9"]})", false, std::nullopt},
      {R"({"args":[4]})", false, std::nullopt},
      {R"({"value":[1]})", false, std::nullopt},
  };
  for (const RuntimeValueCase& c : cases)
    EXPECT_EQ(GetRuntimeValue(Parse(c.request), c.argsArePins), c.want) << c.request;
}

}  // namespace
}  // namespace vm::board
