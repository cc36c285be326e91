/*
 * Checks how serial port entries become the JSON answer, with exact text for made-up entries and
 * only the general shape for the machine's real ports.
 */
#include "platform/serial_ports.h"

#include <gtest/gtest.h>

namespace vm::platform {
namespace {

// An entry without a path is dropped, and if none remain the answer is null, not []. An empty
// description is replaced by the path.
TEST(SerialPortsTest, ShapesEntriesInOrder) {
  struct Case {
    std::vector<SerialPortEntry> entries;
    std::string want;  // the JSON answer
  };
  const std::vector<Case> cases = {
      {{}, "null"},
      {{{"", "no name"}}, "null"},
      {{{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller"}},
       R"([{"path":"/dev/ttyUSB0","manufacturer":"CP2102 USB to UART Bridge Controller"}])"},
      {{{"/dev/ttyACM0", ""}}, R"([{"path":"/dev/ttyACM0","manufacturer":"/dev/ttyACM0"}])"},
      // Not sorted, duplicates kept, nameless entries dropped.
      {{{"/dev/ttyUSB1", "B"}, {"", "x"}, {"/dev/ttyUSB0", "A"}, {"/dev/ttyUSB1", "B"}},
       R"([{"path":"/dev/ttyUSB1","manufacturer":"B"},{"path":"/dev/ttyUSB0","manufacturer":"A"},)"
       R"({"path":"/dev/ttyUSB1","manufacturer":"B"}])"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(json::Dump(ShapeSerialPorts(cases[i].entries)), cases[i].want) << "case " << i;
  }
}

// The ports depend on the machine, so no particular one is expected.
TEST(SerialPortsTest, RealListingIsAListOfPortsOrNull) {
  json::Value v = GetAvailableSerialPorts();
  // No ports is a valid result; any other answer must hold at least one.
  if (v.is_null()) return;
  ASSERT_TRUE(v.is_array());
  EXPECT_FALSE(v.empty());
  for (const auto& p : v) {
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(p.size(), 2u);
    EXPECT_TRUE(p["path"].is_string() && !p["path"].get<std::string>().empty());
    EXPECT_TRUE(p["manufacturer"].is_string());
  }
}

}  // namespace
}  // namespace vm::platform
