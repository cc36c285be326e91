/*
 * Checks the unit catalog and the service built on it, from loading through conversion to the HTTP
 * reply. One group of tests shares a service over the compiled-in catalog and compares it with
 * tables of expected values. Another parses small catalogs of its own, from text or from files in
 * a temporary folder, to reach cases such as a zero multiplier or a broken file. A
 * default-constructed service stands for a catalog that did not load: its calls must still give an
 * answer or an error result.
 */
#include "hardware/units.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include <unistd.h>

#include "core/embedded_fs.h"
#include "core/http_message.h"
#include "core/json.h"
#include "hardware/units_api.h"

namespace vm::hardware {
namespace {

using namespace std::chrono_literals;

// The service over the compiled-in catalog, as start-up builds it.
const Service& Builtin() {
  // Built on the first call and then shared by the tests in this process, which is fine as long as
  // they only reach it through the const reference.
  static const Service svc = Service::Init(&EmbeddedFS::Get());
  return svc;
}

TEST(UnitCatalog, BuiltinHasEveryCategoryAndUnit) {
  const auto& cfg = Builtin().GetConfiguration();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->size(), 24u);
  std::size_t entries = 0;
  std::set<std::string> names;
  for (const auto& [cat, c] : *cfg) {
    entries += c.Units.size();
    EXPECT_TRUE(c.Units.count(c.BaseUnit)) << cat << " lists its base unit " << c.BaseUnit;
    for (const auto& [name, u] : c.Units) {
      names.insert(name);
      EXPECT_FALSE(u.Label.empty()) << name;
      // Converting into a unit divides by its multiplier, so a zero here would make the unit
      // unusable as a target.
      EXPECT_NE(u.Multiplier, 0) << name;
    }
  }
  // The 72 listings hold 68 distinct names, so four listings repeat a name from another category.
  // GetAllUnits gives each name once, hence 68 there too. Adding a unit to the catalog means
  // changing these counts.
  EXPECT_EQ(entries, 72u);
  EXPECT_EQ(names.size(), 68u);
  EXPECT_EQ(Builtin().GetAllUnits().size(), 68u);
}

// The units the device templates name, with the category and base unit each resolves to.
TEST(UnitCatalog, TemplateUnitsResolve) {
  struct Case {
    const char* unit;
    const char* category;
    const char* base;
  };
  const Case cases[] = {
      {"uS/cm", "conductivity", "uS/cm"},
      {"mS/cm", "conductivity", "uS/cm"},
      {"ppm500", "conductivity", "uS/cm"},
      {"ppm640", "conductivity", "uS/cm"},
      {"ppm700", "conductivity", "uS/cm"},
      {"C", "temperature", "C"},
      {"F", "temperature", "C"},
      {"%", "percentage", "%"},
      {"cm", "distance", "mm"},
      {"mm", "distance", "mm"},
      {"m", "distance", "mm"},
      {"L", "volume", "ml"},
      {"L/min", "flow", "L/min"},
      {"pH", "acidity", "pH"},
      {"adc", "raw_data", "raw"},
      {"dB", "sound_level", "dBA"},
      {"m/s", "velocity", "m/s"},
      {"umol/m2/s", "par", "umol/m2/s"},
      {"kg", "weight", "g"},
      {"g", "weight", "g"},
      {"klux", "illuminance", "lux"},
      {"gal", "volume", "ml"},
      // Names listed under two categories take the first by name.
      {"mV", "potential", "mV"},
      {"V", "potential", "mV"},
      {"mg/L", "concentration", "mg/L"},
      {"ppm", "concentration", "mg/L"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Builtin().GetUnitCategory(c.unit), c.category) << c.unit;
    EXPECT_EQ(Builtin().GetBaseUnit(c.unit), c.base) << c.unit;
  }
  // An unknown name gives the word "unknown" as its category but an empty string as its base unit.
  EXPECT_EQ(Builtin().GetUnitCategory("furlong"), "unknown");
  EXPECT_EQ(Builtin().GetBaseUnit("furlong"), "");
  EXPECT_EQ(Builtin().GetUnitCategory("ph"), "unknown") << "names are compared with letter case";
}

// A value goes to the base unit and out again: (in + source offset) * source multiplier / target
// multiplier - target offset. For 100 C to F that is (100 + 0) * 1 / 0.5555555556 + 32 =
// 211.9999999856.
TEST(UnitConvert, WorkedValues) {
  struct Case {
    const char* from;
    const char* to;
    double in;
    double out;
  };
  const Case cases[] = {
      {"C", "F", 100, 211.9999999856},  // the catalog's multiplier, no rounding
      {"F", "C", 212, 100.000000008},  {"C", "K", 0, 273.15},           {"L", "ml", 1.5, 1500},
      {"ml", "gal", 3785.41, 1},       {"V", "mV", 1.2, 1200},          {"mV", "V", 1200, 1.2},
      {"mS/cm", "uS/cm", 1.413, 1413}, {"ppm500", "uS/cm", 700, 1400},  {"ppm", "mg/L", 42, 42},
      {"ORP", "V", 650, 0.65},         {"kg", "lb", 453.592 / 1000, 1}, {"min", "ms", 1.5, 90000},
      {"sec", "sec", 7.25, 7.25},      {"furlong", "furlong", 5, 5},  // the same name needs no look-up
  };
  for (const auto& c : cases) {
    auto r = Builtin().Convert(c.from, c.to, c.in);
    ASSERT_TRUE(r.ok()) << c.from << "->" << c.to << ": " << r.error().Message();
    // Compared exactly, without a tolerance, so even reordering the arithmetic in Convert can fail
    // a row through a different last bit.
    EXPECT_EQ(*r, c.out) << c.from << "->" << c.to;
  }
}

// The rows also fix the order of the checks. Infinity from C to C is refused although equal names
// need no look-up, so the finite check comes before that shortcut. The result is checked as well:
// 1e303 m3 is 1e309 ml, beyond the largest double of about 1.8e308.
TEST(UnitConvert, Errors) {
  struct Case {
    const char* from;
    const char* to;
    double in;
    const char* message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"pH", "mV", 7, "incompatible units: cannot convert pH (acidity) to mV (potential)"},
      {"furlong", "ml", 1, "unknown source unit: furlong"},
      {"ml", "furlong", 1, "unknown target unit: furlong"},
      {"adc", "pH", 512, "incompatible units: cannot convert adc (raw_data) to pH (acidity)"},
      {"C", "F", nan, "value is not a finite number: NaN"},
      {"C", "C", inf, "value is not a finite number: +Inf"},
      {"m3", "ml", 1e303, "converted value is not a finite number: +Inf (from m3 to ml)"},
  };
  for (const auto& c : cases) {
    auto r = Builtin().Convert(c.from, c.to, c.in);
    ASSERT_FALSE(r.ok()) << c.from << "->" << c.to;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// The parser accepts a zero multiplier, so it is Convert that must refuse it, and only for the
// target, where it would be the divisor.
TEST(UnitConvert, ZeroTargetMultiplierIsRefused) {
  auto catalog = ParseUnitCatalog(R"({"categories": {"x": {"baseUnit": "a", "units": {
      "a": {"multiplier": 1, "offset": 0, "label": "A"}, "z": {"multiplier": 0, "offset": 0, "label": "Z"}}}}})");
  ASSERT_TRUE(catalog.ok()) << catalog.error().Message();
  Service svc(std::move(*catalog));
  auto r = svc.Convert("a", "z", 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid multiplier (0) for unit: z");
  // As the source, the zero is merely a factor: (3 + 0) * 0 / 1 - 0 = 0.
  EXPECT_EQ(*svc.Convert("z", "a", 3), 0);
}

// An empty unit means milliseconds, and a unit that is unknown or not a time gives zero. Fractions
// of a millisecond are cut towards zero, not rounded: 0.7 sec comes out a hair under 700 and gives
// 699, and -1.9 sec gives -1899 where rounding down would give -1900. The upper limit of 9.2e12 ms
// is 9.2e18 ns, just inside the 64-bit nanosecond range of about 9.22e18.
TEST(UnitDuration, Table) {
  struct Case {
    const char* unit;
    double value;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"", 250, 250ms},
      {"ms", 250, 250ms},
      {"min", 1.5, 90s},
      {"sec", 0.7, 699ms},
      {"hours", 2, 2h},
      {"sec", -1.9, -1899ms},
      {"furlong", 3, 0ns},
      {"pH", 3, 0ns},
      {"hours", 1e300, std::chrono::milliseconds(9'200'000'000'000)},  // clamped, not overflowed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Builtin().GetDuration(c.unit, c.value), c.want) << c.unit << " " << c.value;
  }
}

// A catalog that did not load leaves every different-unit conversion failing, durations in
// milliseconds working, and the configuration answered as null.
TEST(UnitService, EmptyWhenCatalogMissing) {
  Service svc;
  auto r = svc.Convert("C", "F", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unknown source unit: C");
  EXPECT_EQ(svc.GetUnitCategory("C"), "unknown");
  EXPECT_EQ(svc.GetDuration("", 12), 12ms);
  // Seconds need the catalog to become milliseconds, so without it they end as zero, like an
  // unknown unit.
  EXPECT_EQ(svc.GetDuration("sec", 12), 0ns);
  EXPECT_TRUE(svc.ConfigurationJson().is_null());
}

// Gives each test its own folder. The test's name and the process id in the path keep tests
// running in parallel apart, and TearDown removes the folder even when an ASSERT ended the test
// early.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vm_units_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Replaces a file that is already there. The stream is a temporary, so it is flushed and closed
  // by the end of the statement and a loader called next reads the whole text.
  void Write(const std::string& rel, const std::string& text) {
    auto p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::filesystem::path dir_;
};

using UnitCatalogLoad = TempDir;

TEST_F(UnitCatalogLoad, FromFileSetDropsExtraKeys) {
  Write("config/units.config.json", R"({"categories": {"t": {"baseUnit": "a", "units": {
      "a": {"multiplier": 1, "offset": 0, "label": "A", "family": "metric"},
      "b": {"multiplier": 2, "offset": 1, "label": "B", "family": "imperial"}}}}})");
  DiskFS fs(dir_.string());
  auto catalog = LoadUnitCatalog(&fs);
  ASSERT_TRUE(catalog.ok()) << catalog.error().Message();
  Service svc(std::move(*catalog));
  EXPECT_EQ(*svc.Convert("b", "a", 2), 6);  // (2 + 1) * 2
  // Compared as text, so this covers the order of the fields as well as the loss of "family".
  EXPECT_EQ(json::Dump(svc.ConfigurationJson()),
            R"({"t":{"baseUnit":"a","units":{"a":{"multiplier":1,"offset":0,"label":"A"},)"
            R"("b":{"multiplier":2,"offset":1,"label":"B"}}}})");
}

TEST_F(UnitCatalogLoad, BrokenOrMissingCatalogFails) {
  Write("config/units.config.json", R"({"categories": {"t": {"baseUnit": "a", "units": {"a": {"multiplier": "x"}}}}})");
  DiskFS fs(dir_.string());
  auto bad = LoadUnitCatalog(&fs);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "units catalog: category t unit a: multiplier is not a number");

  Write("config/units.config.json", "{not json");
  EXPECT_FALSE(LoadUnitCatalog(&fs).ok());

  // Neither in the file set nor beside the working directory.
  const auto cwd = std::filesystem::current_path();
  // Moves away from the directory the tests were started in, where a relative look-up might find a
  // real catalog and hide the failure expected here.
  std::filesystem::current_path(dir_);
  // The root of this file set is never created, so a catalog can only come from the disk look-up.
  DiskFS empty((dir_ / "nothing").string());
  auto missing = LoadUnitCatalog(&empty);
  auto missingNoFs = LoadUnitCatalog(nullptr);
  // Found on disk in a "shared" folder one level up once it exists.
  Write("shared/units.config.json", R"({"categories": {"t": {"baseUnit": "a", "units": {"a": {"multiplier": 1}}}}})");
  std::filesystem::create_directories(dir_ / "build");
  std::filesystem::current_path(dir_ / "build");
  auto onDisk = LoadUnitCatalog(&empty);
  // Restored before the checks below, because a failing ASSERT returns at once and would leave
  // later tests working in a folder that TearDown has removed.
  std::filesystem::current_path(cwd);

  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "could not find units.config.json in candidates");
  ASSERT_FALSE(missingNoFs.ok());
  // The unit in this file has only a multiplier, so a missing offset or label does not stop a
  // catalog from loading.
  ASSERT_TRUE(onDisk.ok()) << onDisk.error().Message();
  EXPECT_EQ(onDisk->at("t").BaseUnit, "a");
}

TEST(UnitsConfigApi, AnswersTheCatalog) {
  http::Request req;
  auto res = GetUnitsConfig(Builtin(), req);
  EXPECT_EQ(res.status, 200);
  auto body = json::Parse(res.body);
  EXPECT_EQ(body["success"], true);
  const auto& cats = body["data"]["categories"];
  ASSERT_EQ(cats.size(), 24u);
  EXPECT_EQ(cats["temperature"]["baseUnit"], "C");
  EXPECT_EQ(json::Dump(cats["temperature"]["units"]["F"]),
            R"({"label":"Fahrenheit","multiplier":0.5555555556,"offset":-32})");  // parsed back as a map
  EXPECT_NE(res.body.find(R"("F":{"multiplier":0.5555555556,"offset":-32,"label":"Fahrenheit"})"), std::string::npos)
      << "unit fields in record order, without the family key";

  // Without a catalog the endpoint still answers 200 with success true; a client can tell only by
  // the null categories.
  Service empty;
  auto none = GetUnitsConfig(empty, req);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"data":{"categories":null},"success":true})");
}

}  // namespace
}  // namespace vm::hardware
