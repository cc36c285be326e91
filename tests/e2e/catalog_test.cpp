// The built-in catalogs as the web UI reads them from the running server, and a custom template
// saved through the API landing on disk.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "harness.h"

namespace vm::e2e {
namespace {

TEST(Catalogs, StrategiesTemplatesAndCustomTemplatesThroughTheServer) {
  ServerProcess srv;
  srv.StartHealthy();

  auto strategies = Http("GET", srv.Url("/api/calibration/strategies"));
  ASSERT_EQ(strategies.status, 200) << strategies.body;
  std::vector<std::string> ids;
  const auto body = nlohmann::json::parse(strategies.body);
  for (const auto& s : body["data"]) ids.push_back(s["id"].get<std::string>());
  EXPECT_EQ(ids,
            (std::vector<std::string>{"none", "linear", "multi_point", "offset", "volumetric_flow", "pwm_mapping"}));

  auto counts = [&](const std::string& path) {
    auto r = Http("GET", srv.Url(path));
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return nlohmann::json::parse(r.body)["data"].size();
  };
  EXPECT_EQ(counts("/api/hardware/device-templates"), 57u);
  EXPECT_EQ(counts("/api/hardware/templates"), 11u);
  EXPECT_EQ(counts("/api/hardware/expander-definitions"), 11u);
  EXPECT_EQ(Http("GET", srv.Url("/api/system/units-config")).status, 200);

  auto saved = Http("POST", srv.Url("/api/hardware/device-templates/custom"),
                    R"({"name":"Water Flow Meter","category":"SENSOR","hardware":{},"commands":{}})",
                    {"Content-Type: application/json"});
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(std::filesystem::exists(srv.Dir() + "/data/custom_templates/devices/sensors/water_flow_meter.json"));
  auto got = Http("GET", srv.Url("/api/hardware/device-templates/water_flow_meter"));
  ASSERT_EQ(got.status, 200) << got.body;
  auto data = nlohmann::json::parse(got.body)["data"];
  EXPECT_EQ(data["_isCustom"], true);
  EXPECT_EQ(data["driverId"], "UNIVERSAL_DRIVER");

  // An id that would leave the custom folder is refused and nothing is written outside it.
  auto bad = Http("POST", srv.Url("/api/hardware/device-templates/custom"),
                  R"({"id":"../../evil","name":"X","category":"SENSOR","hardware":{},"commands":{}})",
                  {"Content-Type: application/json"});
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_FALSE(std::filesystem::exists(srv.Dir() + "/data/evil.json"));
}

}  // namespace
}  // namespace vm::e2e
