// The conclusions catalog as compiled in: its twelve types in order with their inputs, the rules
// in the order they are tried, and where the service reads the file from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/embedded_fs.h"
#include "indices/conclusions_catalog.h"
#include "indices/conclusions_service.h"
#include "indices_fixture.h"
#include "support/temp_files.h"

namespace vm::indices {
namespace {

// Parses the compiled-in file afresh on each call. A failed parse is recorded and gives an empty
// catalog, so the size assertions in the tests stop them before they index into it.
ConclusionsCatalog BuiltIn() {
  auto text = EmbeddedFS::Get().Read(kConclusionsCatalogPath);
  EXPECT_TRUE(text.has_value());
  auto parsed = ParseConclusionsCatalog(text.value_or(""));
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  return parsed.ok() ? *parsed : ConclusionsCatalog{};
}

// Flattens the inputs to one string, such as "dli_index:index,par:sensor", so a single comparison
// covers roles, types and their order. A type without inputs gives an empty string.
std::string Roles(const CatalogConclusion& e) {
  std::string out;
  for (const auto& in : e.RequiredInputs) out += (out.empty() ? "" : ",") + in.Role + ":" + in.Type;
  return out;
}

TEST(ConclusionsCatalog, TheTwelveTypesComeInFileOrderWithTheirInputs) {
  struct Want {
    std::string type, name, group, inputs;
    int64_t minWindow;
  };
  // The summary types at the end have no inputs of their own, as they are worked out from the
  // results of other conclusions.
  const std::vector<Want> want = {
      {"climate_stress", "Climate Stress", "climate", "vpd_index:index,air_temp:sensor", 30},
      {"mold_risk", "Mold Risk (Botrytis)", "climate", "air_humidity:sensor,vpd_index:index,air_temp:sensor", 60},
      {"dif_analysis", "DIF (Day/Night Differential)", "climate", "air_temp:sensor", 60},
      {"root_temp_stress", "Root Zone Temperature Stress", "root_zone", "substrate_temp:sensor", 30},
      {"substrate_moisture", "Substrate Moisture (Wet/Dry Cycles)", "root_zone", "soil_moisture:sensor", 30},
      {"root_rot_risk", "Root Rot Risk (Pythium)", "root_zone", "substrate_temp:sensor,soil_moisture:sensor", 120},
      {"ec_stability", "EC Stability", "nutrition", "ec:sensor", 30},
      {"ph_stability", "pH Stability", "nutrition", "ph:sensor", 30},
      {"light_profile", "Light Profile", "light", "dli_index:index,par:sensor", 30},
      {"peak_stress_period", "Peak Stress Period", "summary", "", 30},
      {"daily_recommendation", "Daily Recommendation", "summary", "", 0},
      {"limiting_factor", "Limiting Factor", "summary", "", 0},
  };
  const ConclusionsCatalog catalog = BuiltIn();
  // The loop indexes both lists by the same position, so a difference in length has to end the
  // test here.
  ASSERT_EQ(catalog.Conclusions.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const CatalogConclusion& e = catalog.Conclusions[i];
    SCOPED_TRACE(want[i].type);
    EXPECT_EQ(e.ConclusionType, want[i].type);
    EXPECT_EQ(e.Name, want[i].name);
    EXPECT_EQ(e.Group, want[i].group);
    EXPECT_EQ(Roles(e), want[i].inputs);
    EXPECT_EQ(e.MinWindowMinutes, want[i].minWindow);
    EXPECT_FALSE(e.Description.empty());
    EXPECT_FALSE(e.ReferenceGuide.Description.empty());
    // Comparing the two booleans checks both directions at once: an "index" input such as
    // vpd_index must have no category, and a "sensor" input such as air_temp must have one.
    for (const auto& in : e.RequiredInputs) EXPECT_EQ(in.Category.empty(), in.Type == "index") << in.Role;
  }
  const CatalogConclusion* lf = catalog.Find("limiting_factor");
  ASSERT_NE(lf, nullptr);
  // The limiting factor's text is composed from the day's results, so the catalog holds no fixed
  // error text for it.
  EXPECT_EQ(lf->Recommendations.Error, "");
  EXPECT_EQ(catalog.Find("light_profile")->ReferenceGuide.Targets.size(), 2u);
  EXPECT_EQ(catalog.Find("light_profile")->ReferenceGuide.Targets[1].Critical, "< 6");
}

TEST(ConclusionsCatalog, TheRulesAreTriedInTheirListedOrder) {
  struct Want {
    std::string type, status, label, conditions;
  };
  // The first matching rule decides, so the stricter limit must come first. A moisture of 95
  // satisfies both "> 90" and "> 80"; with the warning listed first, the error could not be
  // reached. The same holds for falling values, where "< 30" precedes "< 45".
  const std::vector<Want> want = {
      {"climate_stress", "error", "Critical Climate Stress", "vpd_index > 1.6 and air_temp > 28"},
      {"climate_stress", "warning", "Moderate Climate Stress", "vpd_index > 1.2 and air_temp > 26"},
      {"mold_risk", "error", "Critical Mold Risk", "air_humidity > 85 and vpd_index < 0.4 and air_temp > 18"},
      {"mold_risk", "warning", "Elevated Mold Risk", "air_humidity > 75 and vpd_index < 0.6"},
      {"dif_analysis", "error", "Extreme Day Temperature", "air_temp > 30"},
      {"dif_analysis", "warning", "High Day Temperature", "air_temp > 27"},
      {"root_temp_stress", "error", "Critical Root Heat Stress", "substrate_temp > 28"},
      {"root_temp_stress", "error", "Critical Root Cold Stress", "substrate_temp < 14"},
      {"root_temp_stress", "warning", "Elevated Root Temperature", "substrate_temp > 25"},
      {"root_temp_stress", "warning", "Low Root Temperature", "substrate_temp < 17"},
      {"substrate_moisture", "error", "Waterlogged / Over-saturated", "soil_moisture > 90"},
      {"substrate_moisture", "error", "Drought Stress", "soil_moisture < 30"},
      {"substrate_moisture", "warning", "High Moisture — Reduce Irrigation", "soil_moisture > 80"},
      {"substrate_moisture", "warning", "Low Moisture — Increase Irrigation", "soil_moisture < 45"},
      {"root_rot_risk", "error", "Critical Root Rot Risk", "substrate_temp > 24 and soil_moisture > 85"},
      {"root_rot_risk", "warning", "Elevated Root Rot Risk", "substrate_temp > 22 and soil_moisture > 75"},
      {"ec_stability", "error", "Dangerously High EC", "ec > 3500"},
      {"ec_stability", "error", "Dangerously Low EC", "ec < 400"},
      {"ec_stability", "warning", "High EC — Salt Stress Risk", "ec > 2800"},
      {"ec_stability", "warning", "Low EC — Nutrient Deficiency Risk", "ec < 800"},
      {"ph_stability", "error", "Critical pH High — Nutrient Lockout", "ph > 7.5"},
      {"ph_stability", "error", "Critical pH Low — Toxicity Risk", "ph < 4.5"},
      {"ph_stability", "warning", "pH Drifting High", "ph > 6.8"},
      {"ph_stability", "warning", "pH Drifting Low", "ph < 5.5"},
      {"light_profile", "error", "Photo-inhibition Risk", "par > 1200"},
      {"light_profile", "warning", "Low Light Period", "par < 50"},
  };
  std::vector<Want> got;
  // Binding the loop to a data member keeps the temporary catalog alive until the loop ends. An
  // accessor returning a reference would not, so a named variable would be needed then.
  for (const auto& e : BuiltIn().Conclusions) {
    for (const auto& r : e.Rules) {
      std::string conds;
      // Joins the conditions in their stored order, giving for example "ec > 3500" or
      // "substrate_temp > 24 and soil_moisture > 85". A reordered condition therefore fails the
      // test too.
      for (const auto& c : r.Conditions)
        conds += (conds.empty() ? "" : " and ") + c.Input + " " + c.Op + " " + json::FormatNumber(c.Value);
      got.push_back({e.ConclusionType, r.Status, r.Label, conds});
    }
  }
  // The count matches the rows above, which cover the nine measured types, so a rule added to a
  // summary type would also be noticed. It guards the indexing below as well.
  ASSERT_EQ(got.size(), 26u);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].status, want[i].status);
    EXPECT_EQ(got[i].label, want[i].label);
    EXPECT_EQ(got[i].conditions, want[i].conditions);
  }
}

TEST(ConclusionsCatalog, TheJsonFormKeepsFieldOrder) {
  const json::Value v = BuiltIn().ToJson();
  ASSERT_EQ(v["conclusions"].size(), 12u);
  std::vector<std::string> keys;
  // The keys are collected in iteration order, because comparing whole objects might not reveal a
  // changed order.
  for (const auto& [k, _] : v["conclusions"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"conclusionType", "name", "description", "group", "requiredInputs", "rules",
                                            "minWindowMinutes", "recommendations", "referenceGuide"}));
  // The first input is an index without a category, and the key is then absent instead of being
  // written as an empty string.
  EXPECT_FALSE(v["conclusions"][0]["requiredInputs"][0].contains("category"));
  EXPECT_EQ(v["conclusions"][0]["requiredInputs"][1]["category"], "Temperature");
}

// Lets a test choose which file tree and which fallback path the service reads its catalog from,
// on top of the database and clock of the base fixture.
class ConclusionsCatalogFile : public IndicesFixture {
 protected:
  // Each call builds a new service, so an expectation does not depend on a catalog that an earlier
  // one has loaded.
  ConclusionsService Service(const FileTree* files, std::filesystem::path fallback) {
    return ConclusionsService({.db = *db_,
                               .indices = *service_,
                               .time = time_.get(),
                               .files = files,
                               .fallbackCatalog = std::move(fallback)});
  }
  // The parent directories are created first, since opening an output stream does not make them.
  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the next read, and writing again replaces the old content.
  void Write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
};

TEST_F(ConclusionsCatalogFile, WithoutTheCompiledInFileTheWorkingDirectoryCopyIsServed) {
  const EmptyTree empty;
  const auto file = dir_ / "config" / "conclusions_catalog.json";
  // The file is not written yet, so both sources fail. Only the start of the message is compared,
  // because the rest depends on the path and the system's wording.
  EXPECT_TRUE(Service(&empty, file).GetCatalog().error().HasPrefix("conclusions_catalog.json not found: open "));

  // The entry leaves out most fields, which shows that rules, inputs and texts may be absent
  // without the parse failing.
  Write(file, R"({"conclusions": [{"conclusionType": "own", "name": "Own", "minWindowMinutes": 5}]})");
  auto fromDisk = Service(&empty, file).GetCatalog();
  ASSERT_TRUE(fromDisk.ok()) << fromDisk.error().Message();
  ASSERT_EQ(fromDisk->Conclusions.size(), 1u);
  EXPECT_EQ(fromDisk->Conclusions[0].MinWindowMinutes, 5);

  // The default fallback is "./config/conclusions_catalog.json" of the working directory.
  const auto previous = std::filesystem::current_path();
  // The working directory belongs to the whole process, so the old one is saved above and must be
  // put back for the tests that follow.
  std::filesystem::current_path(dir_);
  // The fallback path is left out so that the default applies, and the catalog is read while the
  // working directory still points at the fixture's folder.
  auto fromCwd = ConclusionsService({.db = *db_, .indices = *service_, .files = &empty}).GetCatalog();
  // Restored before the assertion, which returns from the test on failure and would otherwise
  // leave the changed directory behind.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(fromCwd.ok()) << fromCwd.error().Message();
  EXPECT_EQ(fromCwd->Conclusions[0].ConclusionType, "own");

  // The compiled-in file wins when it is there.
  EXPECT_EQ(Service(&EmbeddedFS::Get(), file).GetCatalog()->Conclusions.size(), 12u);

  // Replaces the valid file with one whose number is a string. The error names the field and the
  // expected type, so a broken file on disk can be traced to the entry at fault.
  Write(file, R"({"conclusions": [{"minWindowMinutes": "long"}]})");
  EXPECT_EQ(Service(&empty, file).GetCatalog().error().Message(),
            "failed to parse conclusions_catalog.json: json: cannot unmarshal string into field "
            "CatalogConclusion.minWindowMinutes of type int");
}

}  // namespace
}  // namespace vm::indices
