// The driver registry and the simulated drivers.
#include "board/driver_registry.h"

#include <gtest/gtest.h>

#include "board/universal_driver.h"

namespace vm::board {
namespace {

using json::Parse;

TEST(RegistryTest, InitDriversRegistersTheDriversById) {
  Registry registry;
  EXPECT_FALSE(registry.Get("UNIVERSAL_DRIVER").ok()) << "empty before InitDrivers";
  InitDrivers(registry);
  // The expected ids are in byte order, where uppercase sorts before lowercase, so driver-ph-mock
  // comes last. The whole vector is compared, so an extra driver fails here as surely as a missing
  // one.
  EXPECT_EQ(registry.Ids(),
            (std::vector<std::string>{"RELAY_STD", "SENSOR_ANALOG", "UNIVERSAL_DRIVER", "driver-ph-mock"}));

  struct Case {
    const char* id;
    const char* type;
    std::vector<std::string> capabilities;
    bool simulated;
  };
  const Case cases[] = {
      {"RELAY_STD", "ACTUATOR", {"SET", "TurnOn", "TurnOff"}, true},
      {"SENSOR_ANALOG", "SENSOR", {"READ"}, true},
      {"UNIVERSAL_DRIVER", "UNIVERSAL", {"READ", "SET", "TOGGLE", "PING"}, false},
      {"driver-ph-mock", "SENSOR", {"READ"}, true},
  };
  for (const Case& c : cases) {
    auto driver = registry.Get(c.id);
    // A fatal check, because the lines below dereference the result.
    ASSERT_TRUE(driver.ok()) << c.id;
    EXPECT_EQ((*driver)->ID(), c.id);
    EXPECT_EQ((*driver)->Type(), c.type) << c.id;
    EXPECT_EQ((*driver)->Capabilities(), c.capabilities) << c.id;
    EXPECT_EQ((*driver)->Simulated(), c.simulated) << c.id;
    // The flag is read by two routes, from the driver and from the registry by id, and both must
    // agree.
    EXPECT_EQ(registry.IsSimulated(c.id), c.simulated) << c.id;
  }
}

TEST(RegistryTest, UnknownIdsAreNotFound) {
  Registry registry;
  InitDrivers(registry);
  // Lookup is exact: wrong case and a trailing space both miss.
  for (const char* id : {"", "universal_driver", "atlas-pH-EZO", "RELAY_STD "}) {
    auto driver = registry.Get(id);
    ASSERT_FALSE(driver.ok()) << id;
    EXPECT_EQ(driver.error().Message(), "driver not found");
    // An unknown id answers plain false, so false alone does not tell a real driver from a missing
    // one.
    EXPECT_FALSE(registry.IsSimulated(id));
  }
}

TEST(RegistryTest, RegisterReplacesTheSameId) {
  Registry registry;
  // The two ranges do not overlap, so a reading of 7 or more can come only from the second
  // registration.
  registry.Register(std::make_shared<GenericSensorDriver>("probe", 1, 2));
  registry.Register(std::make_shared<GenericSensorDriver>("probe", 7, 8));
  auto reply = (*registry.Get("probe"))->Execute(Connection(), json::Value::object(), "READ", json::Value::object());
  ASSERT_TRUE(reply.ok());
  EXPECT_GE(json::GetNumber(*reply, "raw"), 7);
  EXPECT_EQ(registry.Ids().size(), 1u);
}

struct RelayCase {
  const char* command;
  const char* params;
  std::optional<bool> state;  // nullopt: fails with `error`
  const char* error;
};

// A number switches the relay on only when it is above zero: 0.5 gives true, while 0 and -1 give
// false. Command names match exactly, so turnOn fails where TurnOn works.
TEST(RelayDriverTest, Table) {
  const RelayCase cases[] = {
      {"SET", R"({"value":true})", true, ""},
      {"SET", R"({"value":false})", false, ""},
      {"SET", R"({"value":0.5})", true, ""},
      {"SET", R"({"value":0})", false, ""},
      {"SET", R"({"value":-1})", false, ""},
      {"SET", R"({"value":"on"})", std::nullopt, "invalid value for SET command"},
      {"SET", R"({"value":null})", std::nullopt, "invalid value for SET command"},
      {"SET", R"({"state":1})", std::nullopt, "invalid value for SET command"},
      {"TurnOn", "{}", true, ""},
      {"TurnOff", "{}", false, ""},
      {"turnOn", "{}", std::nullopt, "command not supported by driver"},
      {"TURNOFF", "{}", std::nullopt, "command not supported by driver"},
      {"READ", "{}", std::nullopt, "command not supported by driver"},
  };
  // One relay serves all rows, so each reply must follow from its own command and not from the
  // state the row before left.
  RelayDriver relay;
  for (const RelayCase& c : cases) {
    // The relay is simulated: it answers with no link at all.
    auto reply = relay.Execute(Connection(), json::Value::object(), c.command, Parse(c.params));
    // This asks whether a state is expected at all, not whether it is true: SET with false holds a
    // value and goes on to the success checks.
    if (!c.state) {
      ASSERT_FALSE(reply.ok()) << c.command << " " << c.params;
      EXPECT_EQ(reply.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(reply.ok()) << c.command << " " << c.params << ": " << reply.error().Message();
    EXPECT_EQ(*reply, json::Map({{"executed", true}, {"state", *c.state}})) << c.command << " " << c.params;
  }
}

TEST(GenericSensorDriverTest, ReadsStayInTheHalfOpenRange) {
  GenericSensorDriver sensor;
  // Both start far outside the range on the wrong side, so the first reading replaces them.
  double low = 1e9, high = -1e9;
  for (int i = 0; i < 2000; ++i) {
    auto reply = sensor.Execute(Connection(), json::Value::object(), "READ", json::Value::object());
    ASSERT_TRUE(reply.ok());
    ASSERT_EQ(json::GetString(*reply, "timestamp"), "now");
    const double raw = (*reply)["raw"].get<double>();
    ASSERT_GE(raw, 500);
    ASSERT_LT(raw, 520);
    low = std::min(low, raw);
    high = std::max(high, raw);
  }
  // A sensor that repeats one value would pass the range checks but leave low equal to high.
  EXPECT_LT(low, high) << "the values vary";

  for (const char* command : {"read", "SET", ""}) {
    auto reply = sensor.Execute(Connection(), json::Value::object(), command, json::Value::object());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().Message(), "command not supported by driver");
  }
}

}  // namespace
}  // namespace vm::board
