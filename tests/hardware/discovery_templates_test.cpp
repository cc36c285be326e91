/*
 * Checks how a model string is turned into a template key by the lookup that
 * DiscoveryTemplateLookup makes from a TemplateManager. One test loads small JSON files from a
 * temporary tree and asks through a DiscoveryService; the other asks the lookup directly over the
 * embedded catalog. In both, the templates are loaded before the lookup is made.
 */
#include "hardware/discovery_templates.h"

#include <gtest/gtest.h>

#include "core/embedded_fs.h"
#include "hardware/template_manager.h"
#include "support/temp_files.h"

namespace vm::hardware {
namespace {

TEST(DiscoveryTemplatesTest, ModelMatchesAKeyElseTheFirstTemplateWithThatLabel) {
  auto dir = testsupport::MakeTempDir("discovery_templates");
  testsupport::WriteFile(dir / "tree/config/controllers/a.json",
                         R"({"key":"ESP32_WROOM_32","label":"ESP32-WROOM-32 DevKit"})");
  testsupport::WriteFile(dir / "tree/config/controllers/b.json", R"({"key":"clone","label":"ESP32-WROOM-32 DevKit"})");
  testsupport::WriteFile(dir / "tree/config/controllers/c.json", R"({"key":"uno","label":"Uno"})");
  testsupport::WriteFile(dir / "tree/config/controllers/d.json", R"({"key":"n","label":5})");
  TemplateManager templates(dir / "custom");
  DiskFS tree((dir / "tree").string());
  templates.InitTemplatesEmbedded(tree);

  // The interface list is empty because matching a model needs no network.
  const board::DiscoveryService discovery(DiscoveryTemplateLookup(templates),
                                          [] { return std::vector<platform::NetworkInterface>{}; });
  // Matching is case-sensitive, so "UNO" finds neither the key "uno" nor the label "Uno". The
  // numeric label 5 is not matched by the text "5".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ESP32_WROOM_32", "ESP32_WROOM_32"},
      {"ESP32-WROOM-32 DevKit", "ESP32_WROOM_32"},  // the first of two templates with that label
      {"uno", "uno"},
      {"Uno", "uno"},
      {"UNO", ""},
      {"5", ""},
      {"", ""},
  };
  for (const auto& [model, want] : cases) EXPECT_EQ(discovery.TemplateKeyFor(model), want) << model;

  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing.
  std::filesystem::remove_all(dir, ec);
}

TEST(DiscoveryTemplatesTest, TheBuiltInCatalogKnowsTheDevKitByKeyAndLabel) {
  auto dir = testsupport::MakeTempDir("discovery_templates_builtin");
  TemplateManager templates(dir / "custom");
  templates.InitTemplatesEmbedded(EmbeddedFS::Get());
  auto lookup = DiscoveryTemplateLookup(templates);
  EXPECT_TRUE(lookup.hasKey("ESP32_WROOM_32"));
  EXPECT_EQ(lookup.keyForLabel("ESP32-WROOM-32 DevKit"), "ESP32_WROOM_32");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace vm::hardware
