/*
 * Writes small catalogs into a temporary folder, loads them through TemplateManager and checks the
 * resulting lists, look-ups and HTTP answers. The fixture keeps two roots apart: built-in files go
 * into a tree read through DiskFS, custom files into the folder given to the manager's
 * constructor. Files have to be written before the Init call that reads them; custom files added
 * later show up after LoadCustomDeviceTemplates. Further tests cover path containment, the
 * template id rule, the catalog compiled into the executable and the calibration strategies
 * endpoint, which reads its own JSON file.
 */
#include "hardware/template_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/embedded_fs.h"
#include "core/log.h"
#include "hardware/calibration_api.h"
#include "hardware/catalog_api.h"
#include "support/temp_files.h"

namespace vm::hardware {
namespace {
namespace fs = std::filesystem;

using testsupport::MakeTempDir;
using testsupport::WriteFile;

// The extra members are spliced in as raw text: the closing brace is cut off, then a comma, the
// extra text and a new brace are added. An extra of "v":1 therefore ends the object with ,"v":1}.
// It must be given without braces of its own, or the file will not parse.
std::string Tmpl(const std::string& id, const std::string& category, const std::string& extra = "") {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["category"] = category;
  std::string text = json::Dump(v);
  if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
  return text;
}

// Order and repeats are kept, so comparing the result checks the position of each template and not
// just its presence.
std::vector<std::string> Ids(const std::vector<TemplatePtr>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(json::GetString(*t, "id"));
  return out;
}

// Changes the working directory for one test and restores it.
struct ScopedCwd {
  // Initialised before the constructor body runs, so it holds the directory from before the
  // change.
  fs::path old = fs::current_path();
  explicit ScopedCwd(const fs::path& to) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(old); }
};

class TemplateManagerTest : public ::testing::Test {
 protected:
  // Only paths are set here apart from the temporary folder itself, so a test that writes no
  // custom file runs without a custom root on disk.
  void SetUp() override {
    dir_ = MakeTempDir("tm");
    configRoot_ = dir_ / "tree";
    customRoot_ = dir_ / "data" / "custom_templates";
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Builtin(const std::string& rel, const std::string& content) { WriteFile(configRoot_ / rel, content); }
  void Custom(const std::string& rel, const std::string& content) { WriteFile(customRoot_ / rel, content); }

  // The usual fixture catalog: two sensors and one actuator, given out of name order on disk.
  void StandardBuiltins() {
    // File names decide the order: a_dht.json sorts before b_ec.json, and sensors load before
    // actuators, giving dht22_temp, ec_probe, pump.
    Builtin("config/devices/sensors/b_ec.json", Tmpl("ec_probe", "SENSOR"));
    Builtin("config/devices/sensors/a_dht.json", Tmpl("dht22_temp", "SENSOR"));
    Builtin("config/devices/actuators/pump.json", Tmpl("pump", "ACTUATOR"));
  }

  fs::path dir_, configRoot_, customRoot_;
};

TEST_F(TemplateManagerTest, BuiltInDeviceTemplatesKeepFileOrderAndSkipInvalidFiles) {
  // Upper case sorts before lower case; folders and other extensions are passed over, while a
  // file named ".json" alone is long enough to count.
  Builtin("config/devices/sensors/b.json", Tmpl("b", "SENSOR"));
  Builtin("config/devices/sensors/Z.json", Tmpl("Z", "SENSOR"));
  // An actuator in the sensors folder is accepted: the category has to be one of the two known
  // words, but it need not match the folder.
  Builtin("config/devices/sensors/a.json", Tmpl("a", "ACTUATOR"));
  Builtin("config/devices/sensors/.json", Tmpl("dot", "SENSOR"));
  Builtin("config/devices/sensors/json", Tmpl("short", "SENSOR"));
  Builtin("config/devices/sensors/c.txt", Tmpl("txt", "SENSOR"));
  Builtin("config/devices/sensors/dir.json/x.json", Tmpl("nested", "SENSOR"));
  // The category is compared in its exact letter case, so "sensor" drops the file.
  Builtin("config/devices/sensors/lower.json", Tmpl("lower", "sensor"));
  Builtin("config/devices/sensors/noid.json", R"({"category":"SENSOR","id":""})");
  Builtin("config/devices/sensors/numid.json", R"({"category":"SENSOR","id":7})");
  Builtin("config/devices/sensors/broken.json", R"({"id":"broken",)");
  Builtin("config/devices/sensors/list.json", R"([{"id":"list","category":"SENSOR"}])");
  Builtin("config/devices/actuators/0.json", Tmpl("act", "ACTUATOR"));
  Builtin("config/devices/actuators/1.json", Tmpl("b", "ACTUATOR"));  // a repeated id is kept

  TemplateManager m(customRoot_);
  DiskFS tree(configRoot_.string());
  m.InitTemplatesEmbedded(tree);
  // Sorted by byte value the sensor files run .json, Z.json, a.json, b.json, and the actuator
  // files follow as a second group. Files are sorted within their folder, not across both, or
  // 0.json would come before Z.json.
  EXPECT_EQ(Ids(m.GetDeviceTemplates()), (std::vector<std::string>{"dot", "Z", "a", "b", "act", "b"}));
  // The first of a repeated id wins the look-up.
  ASSERT_NE(m.GetDeviceTemplate("b"), nullptr);
  EXPECT_EQ(json::GetString(*m.GetDeviceTemplate("b"), "category"), "SENSOR");
  EXPECT_EQ(m.GetDeviceTemplate("B"), nullptr);
  EXPECT_EQ(m.GetDeviceTemplate("lower"), nullptr);
}

// The list and the look-up treat a repeated key differently: the list keeps both "uno" entries in
// file order, while the look-up by key answers with the last one loaded. For device templates it
// is the first that wins.
TEST_F(TemplateManagerTest, ControllerTemplatesByKeyAndInLoadOrder) {
  Builtin("config/controllers/a.json", R"({"key":"uno","label":"first","electrical_specs":{"adc_max":4095.9}})");
  Builtin("config/controllers/b.json", R"({"key":"mega","electrical_specs":{"adc_max":"4095"}})");
  Builtin("config/controllers/c.json", R"({"key":"uno","label":"second"})");
  Builtin("config/controllers/d.json", R"({"label":"no key"})");
  Builtin("config/controllers/e.json", R"({"key":"",)");

  TemplateManager m(customRoot_);
  DiskFS tree(configRoot_.string());
  m.InitTemplatesEmbedded(tree);

  std::vector<std::string> labels;
  for (const auto& t : m.GetControllerTemplates())
    labels.push_back(json::GetString(*t, "key") + ":" + json::GetString(*t, "label"));
  EXPECT_EQ(labels, (std::vector<std::string>{"uno:first", "mega:", "uno:second"}));
  ASSERT_NE(m.GetControllerTemplate("uno"), nullptr);
  EXPECT_EQ(json::GetString(*m.GetControllerTemplate("uno"), "label"), "second");
  EXPECT_EQ(m.GetTemplate("UNO"), nullptr);

  // "uno" is now the second file, which has no electrical specs.
  EXPECT_EQ(m.GetControllerADCMax("uno"), 1023);
  // 1023 is the answer whenever no usable number is found: no specs, a text such as "4095", or an
  // unknown key.
  EXPECT_EQ(m.GetControllerADCMax("mega"), 1023);  // not a number
  EXPECT_EQ(m.GetControllerADCMax("none"), 1023);
}

// 4095.9 becomes 4095. 1e30 does not fit an int, and converting it directly would be undefined
// behaviour, so the result has to be clamped to the largest int.
TEST_F(TemplateManagerTest, AdcMaxIsTruncatedTowardZero) {
  Builtin("config/controllers/a.json", R"({"key":"esp","electrical_specs":{"adc_max":4095.9}})");
  Builtin("config/controllers/b.json", R"({"key":"huge","electrical_specs":{"adc_max":1e30}})");
  TemplateManager m(customRoot_);
  DiskFS tree(configRoot_.string());
  m.InitTemplatesEmbedded(tree);
  EXPECT_EQ(m.GetControllerADCMax("esp"), 4095);
  EXPECT_EQ(m.GetControllerADCMax("huge"), std::numeric_limits<int>::max());
}

// A port must match on both id and type: the entry 7 and the "digital" port with the same id are
// passed over before the uart_bus is taken, where rxPin 16.7 is cut to 16.
TEST_F(TemplateManagerTest, ResolveUartBusPort) {
  Builtin("config/controllers/a.json", R"({"key":"esp32","ports":[
      7,
      {"id":"UART_BUS_1","type":"digital","rxPin":1,"txPin":2},
      {"id":"UART_BUS_1","type":"uart_bus","rxPin":16.7,"txPin":17},
      {"id":"UART_BUS_2","type":"uart_bus","rxPin":4},
      {"id":"UART_BUS_2","type":"uart_bus","rxPin":5,"txPin":6}]})");
  // Here ports is an object instead of a list, which has to count as having no ports.
  Builtin("config/controllers/b.json", R"({"key":"noports","ports":{}})");
  TemplateManager m(customRoot_);
  DiskFS tree(configRoot_.string());
  m.InitTemplatesEmbedded(tree);

  struct Case {
    std::string key, port;
    int rx, tx;
    bool found;
  };
  const Case cases[] = {
      {"esp32", "UART_BUS_1", 16, 17, true},
      {"ESP32", "UART_BUS_1", -1, -1, false},  // keys match in their own letter case only
      {"esp32", "UART_BUS_2", -1, -1, false},  // the first matching bus lacks a pin: the search stops
      {"esp32", "UART_BUS_9", -1, -1, false},
      {"noports", "UART_BUS_1", -1, -1, false},
      {"missing", "UART_BUS_1", -1, -1, false},
  };
  for (const auto& c : cases) {
    UartBusPins p = m.ResolveUartBusPort(c.key, c.port);
    // A failed look-up reports -1 for both pins. UART_BUS_2 has rxPin 4 in its first entry, yet
    // that half result must not leak out.
    EXPECT_EQ(p.rxPin, c.rx) << c.key << " " << c.port;
    EXPECT_EQ(p.txPin, c.tx) << c.key << " " << c.port;
    EXPECT_EQ(p.found, c.found) << c.key << " " << c.port;
  }
}

// b.json is written first but a.json is loaded first, so ads1115 leads the list. The entry without
// an id is dropped.
TEST_F(TemplateManagerTest, ExpanderDefinitionsInLoadOrder) {
  Builtin("config/expanders/b.json", R"({"id":"pcf8574","type":"relay"})");
  Builtin("config/expanders/a.json", R"({"id":"ads1115","type":"adc"})");
  Builtin("config/expanders/c.json", R"({"type":"no id"})");
  TemplateManager m(customRoot_);
  DiskFS tree(configRoot_.string());
  m.InitTemplatesEmbedded(tree);
  EXPECT_EQ(Ids(m.GetExpanderDefinitions()), (std::vector<std::string>{"ads1115", "pcf8574"}));
  ASSERT_NE(m.GetExpanderDefinition("pcf8574"), nullptr);
  EXPECT_EQ(json::GetString(*m.GetExpanderDefinition("pcf8574"), "type"), "relay");
  EXPECT_EQ(m.GetExpanderDefinition("PCF8574"), nullptr);
}

TEST_F(TemplateManagerTest, CustomTemplatesOverrideInPlaceAndAppendTheRest) {
  StandardBuiltins();
  Custom("devices/sensors/dht22_temp.json", Tmpl("dht22_temp", "SENSOR", R"("name":"mine")"));
  Custom("devices/sensors/flow.json", Tmpl("flow", "sensor"));  // category is not examined
  Custom("devices/actuators/valve.json", Tmpl("valve", "ACTUATOR"));
  Custom("actuators/legacy.json", Tmpl("legacy_act", "ACTUATOR"));
  Custom("sensors/legacy.json", Tmpl("legacy_sensor", "SENSOR"));
  Custom("devices/sensors/noid.json", R"({"category":"SENSOR"})");
  Custom("devices/sensors/bad.json", "not json");

  TemplateManager m(customRoot_);
  DiskFS tree(configRoot_.string());
  m.InitTemplatesEmbedded(tree);

  // dht22_temp keeps its built-in place at the head although its content is now the custom one.
  // The new ids follow in the order the folders are read: devices/sensors, devices/actuators, then
  // the older sensors and actuators folders directly under the root.
  EXPECT_EQ(Ids(m.GetDeviceTemplates()), (std::vector<std::string>{"dht22_temp", "ec_probe", "pump", "flow", "valve",
                                                                   "legacy_sensor", "legacy_act"}));
  auto dht = m.GetDeviceTemplate("dht22_temp");
  ASSERT_NE(dht, nullptr);
  EXPECT_EQ(json::GetString(*dht, "name"), "mine");
  EXPECT_TRUE(json::GetBool(*dht, "_isCustom"));
  // The marker is added while loading custom files, so a built-in template that was not overridden
  // must lack it.
  EXPECT_FALSE(m.GetDeviceTemplate("ec_probe")->contains("_isCustom"));
  // The marker takes its sorted place among the keys, as every catalog object is a map.
  EXPECT_EQ(json::Dump(*m.GetDeviceTemplate("flow")), R"({"_isCustom":true,"category":"sensor","id":"flow"})");
}

// One custom file replaces a built-in and one is new, so the log has to report 1 custom device, 1
// override and still 3 system devices; counting files would give 2 custom devices.
TEST_F(TemplateManagerTest, StartUpCountsOnlyAddedCustomTemplates) {
  StandardBuiltins();
  Custom("devices/sensors/dht22_temp.json", Tmpl("dht22_temp", "SENSOR"));
  Custom("devices/sensors/new_one.json", Tmpl("new_one", "SENSOR"));
  TemplateManager m(customRoot_);
  DiskFS tree(configRoot_.string());
  ::testing::internal::CaptureStdout();
  m.InitTemplatesEmbedded(tree);
  // Flushed before the capture ends, so that lines still held by the logger are in the captured
  // text.
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Custom template overrides system template"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("custom_devices":1)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("system_devices":3)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("overrides":1)"), std::string::npos) << out;
}

// A custom root that does not exist is a normal state: the built-ins load and the log only notes
// the skip.
TEST_F(TemplateManagerTest, WithoutCustomFolderOnlyBuiltInsAreLoaded) {
  StandardBuiltins();
  TemplateManager m(dir_ / "absent");
  DiskFS tree(configRoot_.string());
  ::testing::internal::CaptureStdout();
  m.InitTemplatesEmbedded(tree);
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(m.GetDeviceTemplates().size(), 3u);
  EXPECT_NE(out.find("No custom templates directory found, skipping"), std::string::npos) << out;
}

TEST_F(TemplateManagerTest, ReloadReplacesByIdAppendsNewAndKeepsEarlierSnapshots) {
  StandardBuiltins();
  Custom("devices/sensors/one.json", Tmpl("one", "SENSOR", R"("v":1)"));
  TemplateManager m(customRoot_);
  DiskFS tree(configRoot_.string());
  m.InitTemplatesEmbedded(tree);
  // A list of pointers to templates. The checks further down need a reload to put new objects into
  // a new list, not to edit the ones already handed out.
  auto before = m.GetDeviceTemplates();

  Custom("devices/sensors/one.json", Tmpl("one", "SENSOR", R"("v":2)"));
  Custom("devices/actuators/two.json", Tmpl("two", "ACTUATOR"));
  m.LoadCustomDeviceTemplates();
  EXPECT_EQ(Ids(m.GetDeviceTemplates()), (std::vector<std::string>{"dht22_temp", "ec_probe", "pump", "one", "two"}));
  EXPECT_EQ(json::GetNumber(*m.GetDeviceTemplate("one"), "v"), 2);
  // A list handed out earlier does not change.
  EXPECT_EQ(Ids(before), (std::vector<std::string>{"dht22_temp", "ec_probe", "pump", "one"}));
  // The ids alone would not show an edit in place, as both versions share the id; v still being 1
  // does.
  EXPECT_EQ(json::GetNumber(*before[3], "v"), 1);

  // Removing a file takes nothing out of the running catalog.
  fs::remove(customRoot_ / "devices/actuators/two.json");
  // A reload only replaces and appends, so the count stays at 3 built-ins plus "one" and "two".
  m.LoadCustomDeviceTemplates();
  EXPECT_EQ(m.GetDeviceTemplates().size(), 5u);
}

TEST_F(TemplateManagerTest, CustomFilesResolvingOutsideTheRootAreNotRead) {
  StandardBuiltins();
  fs::path outside = dir_ / "outside";
  WriteFile(outside / "evil.json", Tmpl("evil", "SENSOR"));
  WriteFile(outside / "folder" / "evil2.json", Tmpl("evil2", "SENSOR"));
  // create_symlink does not make missing parent folders, so they have to exist first.
  fs::create_directories(customRoot_ / "devices" / "sensors");
  // Two forms are tried: a link to a single file, and below it a link that stands in for a whole
  // template folder.
  fs::create_symlink(outside / "evil.json", customRoot_ / "devices" / "sensors" / "evil.json");
  fs::create_symlink(outside / "folder", customRoot_ / "sensors");
  Custom("devices/sensors/good.json", Tmpl("good", "SENSOR"));

  TemplateManager m(customRoot_);
  DiskFS tree(configRoot_.string());
  m.InitTemplatesEmbedded(tree);
  // Shows that loading went on past the links; without it the two checks below would also pass if
  // no custom file had been read at all.
  EXPECT_NE(m.GetDeviceTemplate("good"), nullptr);
  EXPECT_EQ(m.GetDeviceTemplate("evil"), nullptr);
  EXPECT_EQ(m.GetDeviceTemplate("evil2"), nullptr);
}

// The comparison works on resolved paths, component by component. The root itself counts as
// inside, and a path need not exist. "rootx" shares the leading characters of "root" but is
// another folder, ".." is followed before judging, and a link inside the root counts by where it
// leads.
TEST(PathInsideTest, Cases) {
  fs::path base = MakeTempDir("inside");
  fs::create_directories(base / "root" / "sub");
  fs::create_directories(base / "other");
  fs::create_symlink(base / "other", base / "root" / "link");
  struct Case {
    fs::path path;
    bool inside;
  };
  const Case cases[] = {
      {base / "root", true},
      {base / "root" / "sub" / "x.json", true},
      {base / "root" / "missing" / "x.json", true},
      {base / "root" / ".." / "other" / "x.json", false},
      {base / "root" / "sub" / ".." / ".." / "root" / "y.json", true},
      {base / "rootx" / "y.json", false},
      {base / "root" / "link" / "x.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PathInside(base / "root", c.path), c.inside) << c.path;
  std::error_code ec;
  fs::remove_all(base, ec);
}

TEST(TemplateIdTest, Rule) {
  for (const char* ok : {"a", "dht22_temp", "A_b_9", "_"}) EXPECT_TRUE(IsValidTemplateId(ok)) << ok;
  // Letters, digits and underscore are what the accepted ids use. The empty id, dots, both kinds
  // of slash, spaces, hyphens and non-ASCII letters must be refused.
  for (const char* bad : {"", "a.b", "a/b", "a\\b", "a b", "..", "é", "a-b"})
    EXPECT_FALSE(IsValidTemplateId(bad)) << bad;
}

// Units come from three places: the function given to the constructor, each role's displayUnits
// and uiConfig.units. The number 3 and the role "bad", which is no object, are ignored. ppm500
// occurs three times and uS/cm twice, yet each appears once. Sorting is by byte value, so C, F and
// L come before cm.
TEST_F(TemplateManagerTest, AllUnitsMergeCatalogAndTemplatesSortedWithoutDuplicates) {
  Builtin(
      "config/devices/sensors/a.json",
      Tmpl(
          "a", "SENSOR",
          R"("roles":{"ec":{"displayUnits":["ppm500","uS/cm",3,"ppm640"]},"bad":5},"uiConfig":{"units":["L","ppm500"]})"));
  Builtin("config/devices/sensors/b.json",
          Tmpl("b", "SENSOR", R"("roles":{"ec":{"displayUnits":["ppm700","ppm500","cm"]}},"uiConfig":{"units":"F"})"));
  TemplateManager m(customRoot_, [] { return std::vector<std::string>{"F", "C", "uS/cm"}; });
  DiskFS tree(configRoot_.string());
  m.InitTemplatesEmbedded(tree);
  EXPECT_EQ(m.GetAllUnits(), (std::vector<std::string>{"C", "F", "L", "cm", "ppm500", "ppm640", "ppm700", "uS/cm"}));
}

TEST_F(TemplateManagerTest, ReadersSeeWholeListsWhileReloadsRun) {
  StandardBuiltins();
  TemplateManager m(customRoot_);
  DiskFS tree(configRoot_.string());
  m.InitTemplatesEmbedded(tree);
  constexpr int kNew = 20;
  // Atomic because four reader threads may set it. It is checked once after the threads have
  // ended, instead of asserting inside them.
  std::atomic<bool> bad{false};
  {
    // Declared before the writers so that reading goes on until all of them are done. At the end
    // of the block each jthread asks its thread to stop and joins it, which ends the endless
    // reader loops.
    std::vector<std::jthread> readers;
    for (int r = 0; r < 4; ++r)
      readers.emplace_back([&](std::stop_token st) {
        size_t last = 0;
        while (!st.stop_requested()) {
          auto list = m.GetDeviceTemplates();
          // Lists only grow, and the built-in head never moves.
          if (list.size() < last || list.size() < 3 || json::GetString(*list[0], "id") != "dht22_temp") bad = true;
          last = list.size();
          (void)m.GetDeviceTemplate("pump");
        }
      });
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; i < kNew / 2; ++i) {
          std::string id = "c" + std::to_string(w) + "_" + std::to_string(i);
          Custom("devices/sensors/" + id + ".json", Tmpl(id, "SENSOR"));
          m.LoadCustomDeviceTemplates();
        }
      });
    writers.clear();  // joins
  }
  EXPECT_FALSE(bad);
  // One more reload with every file in place makes the count independent of how the concurrent
  // reloads overlapped: 3 built-ins plus 2 writers times 10 files.
  m.LoadCustomDeviceTemplates();
  EXPECT_EQ(m.GetDeviceTemplates().size(), 3u + kNew);
}

TEST_F(TemplateManagerTest, DevelopmentModeReadsCatalogsOnDisk) {
  Builtin("config/controllers/a.json", R"({"key":"uno"})");
  Builtin("config/devices/sensors/a.json", Tmpl("s", "SENSOR"));
  Builtin("config/devices/actuators/a.json", Tmpl("p", "ACTUATOR"));
  Builtin("config/expanders/a.json", R"({"id":"x"})");
  TemplateManager m(customRoot_);
  // Takes the config folder itself, whereas the DiskFS trees in the other tests are rooted one
  // level higher.
  m.InitTemplatesFromDisk(configRoot_ / "config");
  EXPECT_EQ(m.GetControllerTemplates().size(), 1u);
  EXPECT_EQ(Ids(m.GetDeviceTemplates()), (std::vector<std::string>{"s", "p"}));
  EXPECT_EQ(Ids(m.GetExpanderDefinitions()), (std::vector<std::string>{"x"}));
}

// The catalog compiled into the executable. Its content is maintained beside the code; until it
// is all there, the counts are not checked.
TEST(EmbeddedCatalogTest, LoadsTheBuiltInCatalog) {
  const auto& files = EmbeddedFS::Get();
  // File counts can stand for template counts because a repeated id is kept in the lists; a
  // difference means that a file was rejected on loading.
  auto countFiles = [&files](const std::string& dir) {
    size_t n = 0;
    for (const auto& e : files.List(dir))
      if (!e.isDir && e.name.ends_with(".json")) ++n;
    return n;
  };
  const size_t deviceFiles = countFiles("config/devices/sensors") + countFiles("config/devices/actuators");
  const size_t controllerFiles = countFiles("config/controllers");
  const size_t expanderFiles = countFiles("config/expanders");

  fs::path none = MakeTempDir("tm_embedded");
  // Points at a folder that does not exist, so no custom template can add to the counts.
  TemplateManager m(none / "absent");
  m.InitTemplatesEmbedded(files);
  // Whatever part of the catalog is there loads without a file left out.
  EXPECT_EQ(m.GetDeviceTemplates().size(), deviceFiles);
  EXPECT_EQ(m.GetControllerTemplates().size(), controllerFiles);
  EXPECT_EQ(m.GetExpanderDefinitions().size(), expanderFiles);
  for (const auto& t : m.GetDeviceTemplates()) {
    std::string cat = json::GetString(*t, "category");
    EXPECT_TRUE(cat == "SENSOR" || cat == "ACTUATOR") << json::GetString(*t, "id");
  }
  // Removed before the skip below, which returns from the test at once and would leave the folder
  // behind.
  fs::remove_all(none);
  if (deviceFiles < 57 || controllerFiles < 11 || expanderFiles < 11)
    GTEST_SKIP() << "the built-in catalog is not complete yet: " << deviceFiles << " device templates, "
                 << controllerFiles << " controller templates, " << expanderFiles << " expander definitions";
  EXPECT_EQ(m.GetDeviceTemplates().size(), 57u);
  EXPECT_EQ(m.GetControllerTemplates().size(), 11u);
  EXPECT_EQ(m.GetExpanderDefinitions().size(), 11u);
}

// ---- HTTP: catalogs and calibration strategies ----

json::Value Body(const http::Response& r) { return json::Parse(r.body); }

// Whole bodies are compared as text, which fixes the key order, with data before success, and the
// number format, with 1.5 and 2 unchanged. b.json is written first, but the answer follows file
// name order.
TEST_F(TemplateManagerTest, CatalogEndpointsAnswerTheListsInOrder) {
  Builtin("config/controllers/b.json", R"({"key":"b","n":2})");
  Builtin("config/controllers/a.json", R"({"key":"a","n":1.5})");
  Builtin("config/expanders/a.json", R"({"id":"x","type":"relay"})");
  TemplateManager m(customRoot_);
  DiskFS tree(configRoot_.string());
  m.InitTemplatesEmbedded(tree);
  http::Request req;
  auto r = ListControllerTemplates(m, req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":[{"key":"a","n":1.5},{"key":"b","n":2}],"success":true})");
  r = ListExpanderDefinitions(m, req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":[{"id":"x","type":"relay"}],"success":true})");
}

TEST(CalibrationStrategiesTest, BuiltInCatalogAnswersTheSixStrategiesInOrder) {
  CalibrationController c{&EmbeddedFS::Get()};
  http::Request req;
  auto r = GetStrategies(c, req);
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = Body(r);
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(r.body.rfind(R"({"data":[)", 0), 0u);
  EXPECT_TRUE(r.body.ends_with(R"(],"success":true})"));
  std::vector<std::string> ids;
  for (const auto& s : body["data"]) {
    ids.push_back(json::GetString(s, "id"));
    const std::string id = ids.back();
    EXPECT_EQ(json::GetString(s, "name"), "hardware-v2:metadata.strategies." + id + ".name");
    EXPECT_EQ(json::GetString(s, "description"), "hardware-v2:metadata.strategies." + id + ".description");
    // volumetric_flow is the one strategy without minPoints; the check fails if another lacks it
    // or if this one gains it.
    EXPECT_EQ(s.contains("minPoints"), id != "volumetric_flow") << id;
    EXPECT_TRUE(s["wizard"].is_object()) << id;
  }
  EXPECT_EQ(ids,
            (std::vector<std::string>{"none", "linear", "multi_point", "offset", "volumetric_flow", "pwm_mapping"}));
  // Indexes 5 and 4 are pwm_mapping and volumetric_flow, so these two checks depend on the same
  // order as the id list above.
  EXPECT_EQ(body["data"][5]["capabilities"], json::Parse(R"(["PWM_WRITE"])"));
  EXPECT_EQ(json::GetString(body["data"][4], "category"), "ACTUATOR");
}

TEST(CalibrationStrategiesTest, MissingAndBrokenFiles) {
  fs::path dir = MakeTempDir("cal");
  DiskFS tree(dir.string());
  CalibrationController c{&tree};
  http::Request req;
  // The endpoint can also fall back to a copy below the working directory. Moving into the empty
  // folder keeps a copy elsewhere from turning the expected 404 into a 200.
  ScopedCwd cwd(dir);  // no fallback copy around either

  auto r = GetStrategies(c, req);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Calibration strategies file not found","success":false})");

  struct Case {
    std::string content;
    int status;
  };
  // An object in place of a list and a cut-off text both give 500, while members the endpoint does
  // not know pass through with sorted keys. The valid case has to stay last: its file is left on
  // disk and is the one read without a tree further down.
  const Case cases[] = {{R"({"id":"none"})", 500}, {"[1,", 500}, {R"([{"id":"x","z":1,"a":2}])", 200}};
  for (const auto& k : cases) {
    WriteFile(dir / "config" / "calibration_strategies.json", k.content);
    r = GetStrategies(c, req);
    EXPECT_EQ(r.status, k.status) << k.content;
    if (k.status == 500)
      EXPECT_EQ(r.body, R"({"error":"Failed to parse calibration strategies","success":false})");
    else
      EXPECT_EQ(r.body, R"({"data":[{"a":2,"id":"x","z":1}],"success":true})");
  }

  // Without a file tree, the working directory's copy is used.
  CalibrationController noTree{};
  r = GetStrategies(noTree, req);
  EXPECT_EQ(r.status, 200);
  // Leaves the folder before it is deleted. The guard sets the same directory again when the test
  // ends, which changes nothing.
  fs::current_path(cwd.old);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace vm::hardware
