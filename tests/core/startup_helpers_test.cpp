/*
 * Covers small helpers used while a program starts: choosing and ordering DNS servers, reading a
 * version out of a changelog, and reading files compiled into the program. The DNS cases use fixed
 * lists and names that need no query, so no network is involved. The version test also reads the
 * embedded changelog, which ties it to EmbeddedFS.
 */
#include <gtest/gtest.h>

#include "core/dns.h"
#include "core/version.h"

namespace vm {
namespace {

TEST(Dns, ServerListFromTheEnvironment) {
  // The blank entry between the commas is dropped, and an address without a port gets :53.
  EXPECT_EQ(dns::ParseServerList("10.0.0.2, ,10.0.0.3:5353"),
            (std::vector<std::string>{"10.0.0.2:53", "10.0.0.3:5353"}));
  EXPECT_TRUE(dns::ParseServerList("").empty());
  EXPECT_EQ(dns::ParseServerList(" a ,,b"), (std::vector<std::string>{"a:53", "b:53"}));
}

TEST(Dns, LoopbackSystemServerIsTriedLast) {
  std::vector<std::string> listed = {"10.0.0.2:53"};
  struct Case {
    std::string system;
    std::vector<std::string> want;
  };
  // A loopback system server goes to the end, behind the listed server and both public ones, which
  // makes four entries. Another system server goes first, and only one public resolver follows the
  // listed server.
  const std::vector<Case> cases = {
      {"127.0.0.1:53", {"10.0.0.2:53", dns::kPublicResolverA, dns::kPublicResolverB, "127.0.0.1:53"}},
      {"[::1]:53", {"10.0.0.2:53", dns::kPublicResolverA, dns::kPublicResolverB, "[::1]:53"}},
      {"localhost:53", {"10.0.0.2:53", dns::kPublicResolverA, dns::kPublicResolverB, "localhost:53"}},
      {"192.168.1.1:53", {"192.168.1.1:53", "10.0.0.2:53", dns::kPublicResolverA}},
  };
  for (const auto& c : cases) EXPECT_EQ(dns::ServerOrder(c.system, listed), c.want) << c.system;
}

TEST(Dns, LiteralsAndLocalhostNeedNoQuery) {
  EXPECT_EQ(*dns::Resolve("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(*dns::Resolve("::1"), "::1");
  EXPECT_EQ(*dns::Resolve("localhost"), "127.0.0.1");
}

TEST(Version, LastChangelogEntryWins) {
  EXPECT_EQ(VersionFromChangelog(R"([{"version":"1.0.0"},{"version":"1.2.3"}])"), "1.2.3");
  // Input without a usable entry gives nullopt; text that is not JSON must not throw.
  EXPECT_EQ(VersionFromChangelog("[]"), std::nullopt);
  EXPECT_EQ(VersionFromChangelog("not json"), std::nullopt);
  EXPECT_EQ(VersionFromChangelog(""), std::nullopt);
  // The compiled-in changelog names this build's version.
  EXPECT_TRUE(VersionFromChangelog(*EmbeddedFS::Get().Read("config/changelog.json")).has_value());
}

TEST(EmbeddedFS, ListsFoldersInByteOrderAndReadsFiles) {
  const auto& fs = EmbeddedFS::Get();
  EXPECT_TRUE(fs.IsDir("frontend/dist"));
  EXPECT_TRUE(fs.IsFile("frontend/dist/index.html"));
  EXPECT_FALSE(fs.IsFile("frontend/dist"));
  // A path with ".." is not followed out of the folder.
  EXPECT_FALSE(fs.Read("frontend/dist/../../CMakeLists.txt").has_value());
  auto root = fs.List("");
  ASSERT_GE(root.size(), 2u);
  // The strict comparison also rules out two entries with the same name.
  for (size_t i = 1; i < root.size(); ++i) EXPECT_LT(root[i - 1].name, root[i].name);
  SubFS web(fs, "frontend/dist");
  EXPECT_NE(web.Read("index.html")->find("<title>VornaMarks</title>"), std::string::npos);
  // The file exists in the embedded tree, so this shows that a SubFS does not reach above its own
  // folder.
  EXPECT_FALSE(web.IsFile("../../config/changelog.json"));
}

}  // namespace
}  // namespace vm
