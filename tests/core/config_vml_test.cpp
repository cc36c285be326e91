// The remote link's settings written back into config.yaml.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/config.h"
#include "core/config_secrets.h"
#include "core/config_vml.h"
#include "support/temp_files.h"

namespace vm::config {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The values are chosen to be awkward in YAML: the secret contains a colon with a space and double
// quotes, the label looks like a number but must stay text, and the viewer code is empty.
const VMLConfig kValues{.Enabled = true,
                        .HubURL = "wss://hub.example:8443",
                        .ClusterSecret = "s3cret: \"quoted\"",
                        .NodeLabel = "123",
                        .ViewerCode = ""};

TEST(VmlSection, ReplacesTheSectionAndKeepsEveryOtherKey) {
  TempDir dir("vml-write");
  // The old section has its name and one key in odd case, plus a key the program does not know.
  // The other sections mix quoting styles and layouts that must survive by value.
  WriteFile(dir / "config.yaml",
            "# the grower's notes\n"
            "server:\n  port: \"8080\"\n  mode: release\n"
            "VML:\n  enabled: false\n  Hub_Url: ws://old\n  extra: kept\n"
            "database:\n  path: 'my db.db'\n"
            "notifications: {enabled: true, encryptionKey: \"00ff\"}\n"
            "list: [1, two]\n");
  auto outcome = WriteVmlSection(dir.path(), [] { return kValues; });
  ASSERT_EQ(outcome.failed, VmlFileStep::kDone) << outcome.detail;
  const std::string text = ReadFile(dir / "config.yaml");
  struct stat st {};
  // Must succeed first, or the zeroed struct would be compared below.
  ASSERT_EQ(::stat((dir / "config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Read back as the loader reads it.
  auto loaded = Load({.workDir = dir.path(), .env = [](const std::string&) { return std::optional<std::string>(); }});
  ASSERT_EQ(loaded.exitCode, 0) << loaded.stderrText;
  EXPECT_TRUE(loaded.config.VML.Enabled);
  EXPECT_EQ(loaded.config.VML.HubURL, kValues.HubURL);
  EXPECT_EQ(loaded.config.VML.ClusterSecret, kValues.ClusterSecret);
  EXPECT_EQ(loaded.config.VML.NodeLabel, "123");
  EXPECT_EQ(loaded.config.Server.Port, "8080");
  EXPECT_EQ(loaded.config.Server.Mode, "release");
  EXPECT_EQ(loaded.config.Database.Path, "my db.db");
  EXPECT_EQ(loaded.config.Notifications.EncryptionKey, "00ff");

  auto root = detail::ParseYaml(text);
  ASSERT_TRUE(root.ok());
  // The old "VML" has to be replaced, not joined by a second section in lower case.
  ASSERT_EQ(detail::FindSections(*root, "vml").size(), 1u) << text;
  std::vector<std::string> top;
  for (const auto& [k, v] : root->Pairs()) top.push_back(k.Scalar());
  // The keys come back sorted, not in the order of the input, and the section name is now lower
  // case.
  EXPECT_EQ(top, (std::vector<std::string>{"database", "list", "notifications", "server", "vml"}));
  std::vector<std::string> vml;
  for (const auto& [k, v] : detail::FindSections(*root, "vml")[0].Pairs()) vml.push_back(k.Scalar());
  // Five keys come from the given values and "extra" is carried over; Hub_Url became hub_url
  // instead of standing beside it.
  EXPECT_EQ(vml,
            (std::vector<std::string>{"cluster_secret", "enabled", "extra", "hub_url", "node_label", "viewer_code"}));
  // The file is written anew from its parsed content, so comments are lost.
  EXPECT_EQ(text.find("the grower's notes"), std::string::npos);
}

TEST(VmlSection, FailuresNameTheirStep) {
  TempDir dir("vml-fail");
  // No file exists yet, so reading is the step that fails.
  EXPECT_EQ(WriteVmlSection(dir.path(), [] { return kValues; }).failed, VmlFileStep::kRead);
  WriteFile(dir / "config.yaml", "server: [unclosed\n");
  EXPECT_EQ(WriteVmlSection(dir.path(), [] { return kValues; }).failed, VmlFileStep::kDecode);
  WriteFile(dir / "config.yaml", "- a\n- b\n");
  // Well-formed, but a list has no place for a section, so it counts as a decoding failure too.
  EXPECT_EQ(WriteVmlSection(dir.path(), [] { return kValues; }).failed, VmlFileStep::kDecode);
  // An empty file is an empty mapping.
  WriteFile(dir / "config.yaml", "");
  ASSERT_EQ(WriteVmlSection(dir.path(), [] { return kValues; }).failed, VmlFileStep::kDone);
  EXPECT_NE(ReadFile(dir / "config.yaml").find("vml:"), std::string::npos);
  // Aliases written out in full are counted: a file built to explode is refused, not written.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Builds b to h, each a list of ten aliases to the letter before. Starting from ten scalars in
  // a, b stands for 100 and h for 100,000,000 once written out, although the text itself is short.
  for (char c = 'b'; c <= 'h'; ++c)
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) +
            ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  WriteFile(dir / "config.yaml", bomb);
  // Reading succeeds and the refusal comes when the aliases are expanded for writing.
  EXPECT_EQ(WriteVmlSection(dir.path(), [] { return kValues; }).failed, VmlFileStep::kSerialize);
  // The refusal must leave the old file untouched.
  EXPECT_EQ(ReadFile(dir / "config.yaml"), bomb);
}

}  // namespace
}  // namespace vm::config
