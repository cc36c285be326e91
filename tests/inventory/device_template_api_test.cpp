/*
 * Calls the device template handlers directly with hand-built requests and checks status, body and
 * the files left on disk. The fixture gives a test its own temporary directory and makes it the
 * working directory, because the custom folder is a relative path. Built-in templates are read
 * through a DiskFS over "tree", the manager merges them with saved custom ones, and the controller
 * hands both to the handlers. Two tests at the end run without the fixture: one reads the catalogs
 * compiled into the program, the other checks how ids are derived from names.
 */
#include "inventory/device_template_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/embedded_fs.h"
#include "hardware/template_manager.h"
#include "support/temp_files.h"

namespace vm::inventory {
namespace {
namespace fs = std::filesystem;

using testsupport::MakeTempDir;
using testsupport::ReadFile;
using testsupport::WriteFile;

json::Value Body(const http::Response& r) { return json::Parse(r.body); }
// Builds the expected body with http::Fail itself, so the tests using it pin the message and not
// the layout around it. The literal in UnknownTemplateAnswers404WithItsId pins that layout.
std::string FailBody(const std::string& error) { return json::Dump(http::Fail(error)); }

// Keeps the order of the response, so comparing the result also checks how the listing is sorted.
std::vector<std::string> ListedIds(const http::Response& r) {
  std::vector<std::string> ids;
  // The parsed document needs a name: looping over Body(r)["data"] directly would leave the loop
  // with a reference into a destroyed temporary.
  const json::Value body = Body(r);
  for (const auto& t : body["data"]) ids.push_back(json::GetString(t, "id"));
  return ids;
}

// Switches the working directory for the lifetime of the object. That directory belongs to the
// whole process, so two of these alive in different threads would disturb each other.
struct ScopedCwd {
  // Initialised before the constructor body runs, so it holds the directory from before the
  // switch.
  fs::path old = fs::current_path();
  explicit ScopedCwd(const fs::path& to) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(old); }
};

// A working directory of its own with a small built-in catalog, and the manager over it with the
// default custom folder "data/custom_templates" relative to that directory.
class DeviceTemplateApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("dtapi");
    // Done before the manager is created, so its relative custom folder falls inside dir_ whether
    // it is resolved at construction or at first use.
    cwd_ = std::make_unique<ScopedCwd>(dir_);
    // The file names differ from the ids inside (a_dht.json holds dht22_temp), so a lookup by file
    // name would not find these templates.
    WriteFile(dir_ / "tree/config/devices/sensors/a_dht.json",
              R"({"id":"dht22_temp","category":"SENSOR","roles":{"air_temp":{"displayUnits":["C","F"]}}})");
    WriteFile(dir_ / "tree/config/devices/sensors/b_ec.json",
              R"({"id":"ec_probe","category":"SENSOR","roles":{"ec":{"displayUnits":["uS/cm","ppm500"]}}})");
    WriteFile(dir_ / "tree/config/devices/actuators/pump.json", R"({"id":"pump","category":"ACTUATOR"})");
    // Just the sensors folder is made. Saving an ACTUATOR therefore has to create its own folder,
    // and the symlink test can put a link at that free path.
    fs::create_directories(dir_ / "data/custom_templates/devices/sensors");
    tree_ = std::make_unique<DiskFS>((dir_ / "tree").string());
    manager_ = std::make_unique<hardware::TemplateManager>();
    manager_->InitTemplatesEmbedded(*tree_);
    // The controller gets a raw pointer to the tree while tree_ keeps ownership, so the tree must
    // outlive it.
    controller_ = std::make_unique<DeviceController>(DeviceController{*manager_, tree_.get()});
  }
  void TearDown() override {
    // Leaves the directory before deleting it. Otherwise the process would stand in a removed
    // directory and the next ScopedCwd could not read its current path.
    cwd_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // Takes raw text and not a JSON value, so malformed bodies can be sent as well.
  http::Response Save(const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.body = body;
    return SaveCustomTemplate(*controller_, req);
  }
  http::Response Delete(const std::string& id) {
    http::Request req;
    req.method = "DELETE";
    // Sets the path parameter without a router, so ids with slashes or an empty id reach the
    // handler unchanged.
    req.params["id"] = id;
    return DeleteCustomTemplate(*controller_, req);
  }
  http::Response Get(const std::string& id) {
    http::Request req;
    req.params["id"] = id;
    return GetDeviceTemplate(*controller_, req);
  }
  http::Response List() {
    http::Request req;
    return ListDeviceTemplates(*controller_, req);
  }
  // Every file under the custom folder, as relative paths.
  std::vector<std::string> CustomFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "data/custom_templates"))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir_).generic_string());
    // Directory iteration has no defined order, so the paths are sorted before tests compare them
    // with fixed lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so the controller goes before the manager and the tree
  // it was built from.
  fs::path dir_;
  std::unique_ptr<ScopedCwd> cwd_;
  std::unique_ptr<DiskFS> tree_;
  std::unique_ptr<hardware::TemplateManager> manager_;
  std::unique_ptr<DeviceController> controller_;
};

TEST_F(DeviceTemplateApiTest, SaveWritesTheFileAndListsTheTemplateAsCustom) {
  // No id is sent, so it is derived from the name: "Water Flow Meter" becomes water_flow_meter,
  // which also names the file.
  auto r = Save(R"({"name":"Water Flow Meter","category":"SENSOR","hardware":{},"commands":{}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"data":{"id":"water_flow_meter","path":"data/custom_templates/devices/sensors/water_flow_meter.json"},"success":true})");
  // The stored text has sorted keys, four-space indentation and no final newline. driverId, id and
  // schemaVersion were added by the save.
  EXPECT_EQ(ReadFile(dir_ / "data/custom_templates/devices/sensors/water_flow_meter.json"),
            "{\n"
            "    \"category\": \"SENSOR\",\n"
            "    \"commands\": {},\n"
            "    \"driverId\": \"UNIVERSAL_DRIVER\",\n"
            "    \"hardware\": {},\n"
            "    \"id\": \"water_flow_meter\",\n"
            "    \"name\": \"Water Flow Meter\",\n"
            "    \"schemaVersion\": 2\n"
            "}");

  // The template is found right after the save, with no reload in between. _isCustom appears in
  // the answer although the file does not contain it.
  r = Get("water_flow_meter");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"data":{"_isCustom":true,"category":"SENSOR","commands":{},"driverId":"UNIVERSAL_DRIVER",)"
            R"("hardware":{},"id":"water_flow_meter","name":"Water Flow Meter","schemaVersion":2},"success":true})");
  // The order is by id. Sorted by path, pump would come first, since actuators precedes sensors.
  EXPECT_EQ(ListedIds(List()), (std::vector<std::string>{"dht22_temp", "ec_probe", "pump", "water_flow_meter"}));
}

TEST_F(DeviceTemplateApiTest, SaveForcesVersionAndDriverAndKeepsTheRestAsSent) {
  auto r = Save(R"({"id":"my_probe","name":"x","category":"ACTUATOR","schemaVersion":1,"driverId":"RELAY_STD",
                   "hardware":{"pins":[{"name":"Signal","type":"DIGITAL_OUT"}],"voltage":[3.3,5]},
                   "commands":{"ON":{"hwCmd":"DIGITAL_WRITE","params":{"state":1}}},"note":"a<b","list":[]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["path"], "data/custom_templates/devices/actuators/my_probe.json");
  // schemaVersion 1 and RELAY_STD are replaced, while unknown keys such as note and list survive.
  // The number 5 stays an integer beside 3.3, and "<" is written as an escape.
  EXPECT_EQ(ReadFile(dir_ / "data/custom_templates/devices/actuators/my_probe.json"),
            "{\n"
            "    \"category\": \"ACTUATOR\",\n"
            "    \"commands\": {\n"
            "        \"ON\": {\n"
            "            \"hwCmd\": \"DIGITAL_WRITE\",\n"
            "            \"params\": {\n"
            "                \"state\": 1\n"
            "            }\n"
            "        }\n"
            "    },\n"
            "    \"driverId\": \"UNIVERSAL_DRIVER\",\n"
            "    \"hardware\": {\n"
            "        \"pins\": [\n"
            "            {\n"
            "                \"name\": \"Signal\",\n"
            "                \"type\": \"DIGITAL_OUT\"\n"
            "            }\n"
            "        ],\n"
            "        \"voltage\": [\n"
            "            3.3,\n"
            "            5\n"
            "        ]\n"
            "    },\n"
            "    \"id\": \"my_probe\",\n"
            "    \"list\": [],\n"
            "    \"name\": \"x\",\n"
            "    \"note\": \"a\\u003cb\",\n"
            "    \"schemaVersion\": 2\n"
            "}");
}

TEST_F(DeviceTemplateApiTest, SaveRefusesInTheOrderOfItsChecks) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Appended to bodies that should fail on name or category alone, so a missing hardware or
  // commands field cannot be the cause.
  const std::string hwCmds = R"("hardware":{},"commands":{})";
  // Some bodies break several rules, and the expected error shows which check comes first: {}
  // lacks all four fields but reports the name. A value of the wrong type counts as missing, and
  // so does null, whereas an empty object is accepted for hardware and commands.
  const Case cases[] = {
      {"not json", "Invalid JSON body"},
      {"", "Invalid JSON body"},
      {"[1,2]", "Invalid JSON body"},
      {"{}", "Field 'name' is required"},
      {R"({"category":"sensor"})", "Field 'name' is required"},
      {R"({"name":"","category":"SENSOR",)" + hwCmds + "}", "Field 'name' is required"},
      {R"({"name":5,"category":"SENSOR",)" + hwCmds + "}", "Field 'name' is required"},
      {R"({"name":"x"})", "Field 'category' must be SENSOR or ACTUATOR"},
      {R"({"name":"x","category":"sensor",)" + hwCmds + "}", "Field 'category' must be SENSOR or ACTUATOR"},
      {R"({"name":"x","category":["SENSOR"],)" + hwCmds + "}", "Field 'category' must be SENSOR or ACTUATOR"},
      {R"({"name":"x","category":"SENSOR"})", "Field 'hardware' is required"},
      {R"({"name":"x","category":"SENSOR","hardware":null,"commands":{}})", "Field 'hardware' is required"},
      {R"({"name":"x","category":"SENSOR","hardware":{}})", "Field 'commands' is required"},
      {R"({"name":"x","category":"SENSOR","hardware":{},"commands":null})", "Field 'commands' is required"},
  };
  for (const auto& c : cases) {
    auto r = Save(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, FailBody(c.error)) << c.body;
  }
  EXPECT_TRUE(CustomFiles().empty());
}

TEST_F(DeviceTemplateApiTest, SaveRefusesIdsOutsideTheRule) {
  const std::string rest = R"("category":"SENSOR","hardware":{},"commands":{})";
  // An id that is sent is judged as it stands and not cleaned up: "a b" is refused, not turned
  // into a_b. The doubled backslash is a JSON escape, so that id holds a single one.
  const std::string bodies[] = {
      R"({"name":"Влагомер",)" + rest + "}",  // derives an empty id
      R"({"name":"x","id":"a.b",)" + rest + "}",
      R"({"name":"x","id":"a/b",)" + rest + "}",
      R"({"name":"x","id":"a\\b",)" + rest + "}",
      R"({"name":"x","id":"a b",)" + rest + "}",
      R"({"name":"x","id":"../../outside",)" + rest + "}",
  };
  for (const auto& b : bodies) {
    auto r = Save(b);
    EXPECT_EQ(r.status, 400) << b;
    EXPECT_EQ(Body(r)["success"], false) << b;
  }
  EXPECT_TRUE(CustomFiles().empty());
  // Joined to the custom root, "../../outside" would land in the working directory; joined to
  // devices, in data. Joined to sensors it would stay under custom_templates, where CustomFiles()
  // would show it.
  EXPECT_FALSE(fs::exists(dir_ / "outside.json"));
  EXPECT_FALSE(fs::exists(dir_ / "data/outside.json"));
}

TEST_F(DeviceTemplateApiTest, CustomTemplateWithABuiltInIdOverridesItInPlace) {
  // The built-in lives in b_ec.json and the custom copy is saved as ec_probe.json, so the override
  // must match on the id inside the file.
  auto r = Save(R"({"id":"ec_probe","name":"My EC","category":"SENSOR","hardware":{},"commands":{}})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = Body(List())["data"];
  // Still three entries: the custom template replaces the built-in one and is not listed beside
  // it.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(json::GetString(list[1], "id"), "ec_probe");
  EXPECT_EQ(json::GetString(list[1], "name"), "My EC");
  EXPECT_TRUE(json::GetBool(list[1], "_isCustom"));
  auto one = Body(Get("ec_probe"))["data"];
  EXPECT_EQ(json::GetString(one, "name"), "My EC");
  EXPECT_TRUE(json::GetBool(one, "_isCustom"));
}

TEST_F(DeviceTemplateApiTest, DeleteRemovesTheSensorsFileFirst) {
  const std::string rest = R"("id":"twin","name":"Twin","hardware":{},"commands":{})";
  ASSERT_EQ(Save(R"({"category":"SENSOR",)" + rest + "}").status, 200);
  // The same id is accepted once per category, because the two files lie in different folders.
  ASSERT_EQ(Save(R"({"category":"ACTUATOR",)" + rest + "}").status, 200);
  EXPECT_EQ(CustomFiles(), (std::vector<std::string>{"data/custom_templates/devices/actuators/twin.json",
                                                     "data/custom_templates/devices/sensors/twin.json"}));
  auto r = Delete("twin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true})");
  EXPECT_EQ(CustomFiles(), (std::vector<std::string>{"data/custom_templates/devices/actuators/twin.json"}));
  // One call removes one file, so the second call reaches the actuators copy and the third finds
  // nothing.
  EXPECT_EQ(Delete("twin").status, 200);
  EXPECT_TRUE(CustomFiles().empty());
  r = Delete("twin");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, FailBody("Custom template not found (system templates cannot be deleted)"));
}

TEST_F(DeviceTemplateApiTest, DeleteOfBuiltInsAndForeignIdsFindsNothing) {
  // From the sensors or actuators folder, "../victim" would point at this existing file. The 404
  // below thus comes from the id and not from a missing file.
  WriteFile(dir_ / "data/custom_templates/devices/victim.json", "{}");
  for (const char* id : {"pump", "../victim", "a.b", ""}) {
    auto r = Delete(id);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, FailBody("Custom template not found (system templates cannot be deleted)")) << id;
  }
  EXPECT_TRUE(fs::exists(dir_ / "data/custom_templates/devices/victim.json"));
}

TEST_F(DeviceTemplateApiTest, CustomFoldersResolvingOutsideTheRootAreNotTouched) {
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "data/custom_templates/devices");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "data/custom_templates/devices/actuators");
  WriteFile(dir_ / "elsewhere/keep.json", R"({"id":"keep"})");

  // The save would go through the link into "elsewhere". It ends as a 500, not as a 400 for a bad
  // request.
  auto r = Save(R"({"name":"Out","category":"ACTUATOR","hardware":{},"commands":{}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/out.json"));
  // "keep" is absent from sensors, so the search goes on to the linked actuators folder and stops
  // there with an error instead of a 404.
  r = Delete("keep");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere/keep.json"));
}

TEST_F(DeviceTemplateApiTest, UnknownTemplateAnswers404WithItsId) {
  auto r = Get("no_such_template");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Template not found: no_such_template","success":false})");
}

TEST_F(DeviceTemplateApiTest, TemplateUnitsAreSorted) {
  http::Request req;
  auto r = GetTemplateUnits(*controller_, req);
  EXPECT_EQ(r.status, 200);
  // Units of all templates are merged and sorted by byte value, capitals first. ec_probe lists
  // uS/cm before ppm500, but the answer reverses them; pump has no roles and adds nothing.
  EXPECT_EQ(r.body, R"({"data":["C","F","ppm500","uS/cm"],"success":true})");
}

TEST_F(DeviceTemplateApiTest, BuilderCatalogFiles) {
  using HandlerFn = http::Response (*)(DeviceController&, http::Request&);
  struct Case {
    std::string file;
    HandlerFn handler;
  };
  const Case cases[] = {{"command_schema.json", GetCommandSchema}, {"roles_catalog.json", GetRolesCatalog}};
  for (const auto& c : cases) {
    http::Request req;
    auto r = c.handler(*controller_, req);
    EXPECT_EQ(r.status, 404) << c.file;
    EXPECT_EQ(r.body, FailBody(c.file + " not found"));

    // The working directory's copy stands in when the file tree has none.
    WriteFile(dir_ / "config" / c.file, R"({"b":1,"a":[2.5]})");
    r = c.handler(*controller_, req);
    EXPECT_EQ(r.status, 200) << c.file;
    // The file has "b" before "a"; the answer is parsed and written anew with sorted keys.
    EXPECT_EQ(r.body, R"({"data":{"a":[2.5],"b":1},"success":true})");

    // The good copy in the working directory is still there, so the 500 shows that the tree's copy
    // takes precedence and that a parse failure does not fall back. It also shows the file is read
    // again on each request.
    WriteFile(dir_ / "tree/config" / c.file, "{broken");
    r = c.handler(*controller_, req);
    EXPECT_EQ(r.status, 500) << c.file;
    EXPECT_EQ(r.body, FailBody("Failed to parse " + c.file));
  }
}

TEST(BuiltInBuilderCatalogsTest, CommandSchemaAndRolesCatalogAreCompiledIn) {
  fs::path none = MakeTempDir("dtapi_none");
  // The path does not exist and no templates are loaded; both catalog handlers work from the file
  // tree alone.
  hardware::TemplateManager m(none / "absent");
  DeviceController c{m, &EmbeddedFS::Get()};
  http::Request req;
  auto r = GetCommandSchema(c, req);
  ASSERT_EQ(r.status, 200);
  auto schema = Body(r)["data"];
  std::vector<std::string> commands;
  for (const auto& [name, _] : schema["commands"].items()) commands.push_back(name);
  // The full list of names, and the role count below, must be updated whenever a command or role
  // is added to the compiled-in catalogs.
  EXPECT_EQ(commands, (std::vector<std::string>{"ANALOG", "DHT_READ", "DIGITAL_READ", "DIGITAL_WRITE", "HX711_READ",
                                                "I2C_TRANSFER", "MODBUS_RTU", "ONEWIRE_READ_TEMP", "PULSE_COUNT",
                                                "UART_TRANSFER", "ULTRASONIC_TRIG_ECHO"}));
  EXPECT_EQ(json::GetString(schema["_meta"], "version"), "1.0.0");
  EXPECT_EQ(json::GetString(schema["commands"]["ANALOG"], "label"), "hardware-v2:metadata.commands.ANALOG.label");

  r = GetRolesCatalog(c, req);
  ASSERT_EQ(r.status, 200);
  auto roles = Body(r)["data"];
  EXPECT_EQ(roles["version"], 1);
  EXPECT_EQ(roles["roles"].size(), 19u);
  EXPECT_EQ(roles["roles"]["ec"]["displayUnits"], json::Parse(R"(["uS/cm","mS/cm","ppm500","ppm640","ppm700"])"));
  EXPECT_EQ(json::GetString(roles["roles"]["flow_rate"]["ui"], "wizard"), "FlowRateSmartWizard");
  fs::remove_all(none);
}

TEST(SnakeCaseTest, Derivation) {
  struct Case {
    std::string name, id;
  };
  // Text is lowercased first, then each run of characters other than ASCII letters and digits
  // becomes one underscore, with none kept at the ends. " pH--Probe!!" loses its leading space and
  // the "!!", and "--" shrinks to one, giving ph_probe. The "A\xFF" literal is split because the
  // hex escape would otherwise swallow the B.
  const Case cases[] = {
      {"My Sensor v2", "my_sensor_v2"},
      {" pH--Probe!!", "ph_probe"},
      {"Water Flow Meter", "water_flow_meter"},
      {"Влагомер", ""},
      {"__a__b__", "a_b"},
      {"Temp \xE2\x84\xAA", "temp_k"},  // the Kelvin sign lowers to an ASCII letter
      {"\xC4\xB0zmir", "izmir"},        // so does the dotted capital I
      {"Café 2", "caf_2"},
      {"A\xFF"
       "B",
       "a_b"},  // invalid UTF-8 separates too
  };
  for (const auto& c : cases) EXPECT_EQ(ToSnakeCase(c.name), c.id) << c.name;
}

}  // namespace
}  // namespace vm::inventory
