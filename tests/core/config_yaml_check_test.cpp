// YAML from outside is read by libyaml alone: broken texts are refused with libyaml's message on
// every road that parses config text, and texts on which other YAML readers loop for ever answer
// at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/config.h"
#include "core/config_secrets.h"
#include "core/http_message.h"
#include "core/yaml_tree.h"
#include "support/temp_files.h"

namespace vm::config {
namespace {

namespace fs = std::filesystem;

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Runs `f` and answers its result, or ends the test binary when it has not answered within two
// seconds: a parser that loops cannot be stopped, and it would eat the machine's memory meanwhile.
template <typename F>
auto Answered(const std::string& what, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  std::thread worker(std::move(task));
  if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    std::fprintf(stderr, "no answer within 2 s: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  worker.join();
  return result.get();
}

// Texts that are plainly broken (", R" loops one widely used C++ YAML reader).
struct Malformed {
  const char* name;
  std::string text;
  std::string error;  // libyaml's message as CheckYamlSyntax words it
};

std::vector<Malformed> MalformedTexts() {
  return {
      {"comma and a letter", ", R",
       "yaml: line 1, column 1: did not find expected node content (while parsing a block node at line 1, column 1)"},
      {"comma and a letter in a section", "server:\n  port: , R\n",
       "yaml: line 2, column 9: did not find expected node content (while parsing a block node at line 2, column 9)"},
      {"unclosed flow list", "server: [8080\n",
       "yaml: line 2, column 1: did not find expected ',' or ']' (while parsing a flow sequence at line 1, column 9)"},
      {"unclosed flow map", "{",
       "yaml: line 2, column 1: did not find expected node content (while parsing a flow node at line 2, column 1)"},
      {"unterminated quote", "a: \"unterminated",
       "yaml: line 1, column 17: found unexpected end of stream (while scanning a quoted scalar at line 1, column 4)"},
      {"mapping in a plain value", "a: b: c\n",
       "yaml: line 1, column 5: mapping values are not allowed in this context"},
      {"tab as indentation", "\t- a\n",
       "yaml: line 1, column 1: found character that cannot start any token (while scanning for the next token at line "
       "1, column 1)"},
      {"unknown version", "%YAML 1.3\n--- a\n", "yaml: line 1, column 1: found incompatible YAML document"},
      {"invalid UTF-8", "a: \xff\n", "yaml: byte 3: invalid leading UTF-8 octet (#255)"},
      {"control character", "a: \x01\n", "yaml: byte 3: control characters are not allowed (#1)"},
      {"nesting past the limit", std::string(300, '['), "yaml: line 1, column 257: nesting deeper than 256 levels"},
      {"alias of no anchor", "a: *nope\n", "yaml: line 1, column 4: found undefined alias"},
      {"alias inside its own anchor", "a: &x [1, *x]\n", "yaml: line 1, column 11: found undefined alias"},
  };
}

TEST(YamlCheck, RefusesMalformedTextWithLibyamlsMessage) {
  for (const auto& c : MalformedTexts()) {
    Status st = Answered(c.name, [&] { return detail::CheckYamlSyntax(c.text); });
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
  }
}

TEST(YamlCheck, PassesWellFormedText) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t maxDepth;
  };
  const std::vector<Case> cases = {
      {"default file", kDefaultConfigYaml, detail::kMaxYamlDepth},
      {"empty", "", detail::kMaxYamlDepth},
      {"comments only", "# nothing\n", detail::kMaxYamlDepth},
      {"flow and anchors", "base: &b {authToken: x}\nmcp:\n  <<: *b\n", detail::kMaxYamlDepth},
      {"several documents", "a: 1\n---\nb: 2\n...\n", detail::kMaxYamlDepth},
      {"a scalar alone", "just a line\n", detail::kMaxYamlDepth},
      {"byte order mark", "\xEF\xBB\xBFmcp:\n  authToken: abc\n", detail::kMaxYamlDepth},
      {"nesting at the limit", std::string(256, '[') + std::string(256, ']'), detail::kMaxYamlDepth},
      {"nesting at a small limit", "a:\n  b: [1]\n", 3},
  };
  for (const auto& c : cases) {
    Status st = detail::CheckYamlSyntax(c.text, c.maxDepth);
    EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
  }
  Status st = detail::CheckYamlSyntax("a:\n  b:\n    c: 1\n", 2);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "yaml: line 3, column 5: nesting deeper than 2 levels");
}

TEST(YamlCheck, EveryRoadThatParsesConfigTextAnswers) {
  const std::string kSecretFile = "mcp:\n  authToken: secret-1\n";
  for (const auto& c : MalformedTexts()) {
    const std::string want = "invalid YAML syntax: " + c.error;
    TempDir dir;
    WriteFile(dir / "config.yaml", kSecretFile);

    Status saved = Answered(c.name, [&] { return SaveConfigFile(c.text, dir.path()); });
    ASSERT_FALSE(saved.ok()) << c.name;
    EXPECT_EQ(saved.error().Message(), want) << c.name;
    EXPECT_EQ(ReadFile(dir / "config.yaml"), kSecretFile) << c.name;

    auto masked = Answered(c.name, [&] { return TryMaskRawYaml(c.text); });
    ASSERT_FALSE(masked.ok()) << c.name;
    EXPECT_EQ(masked.error().Message(), want) << c.name;

    // The PUT keeps its answer shape; only the parser's message is libyaml's. (A body is JSON,
    // which replaces invalid UTF-8 on the way in, so that text cannot arrive this way.)
    if (json::SanitizeUtf8(c.text) == c.text) {
      http::Request put;
      put.method = "PUT";
      put.body = json::Dump(json::Map({{"rawYaml", c.text}}));
      http::Response res = Answered(c.name, [&] { return UpdateConfigIn(put, dir.path()); });
      EXPECT_EQ(res.status, 400) << c.name;
      EXPECT_EQ(res.body, json::Dump(json::Map({{"error", want}, {"success", false}}))) << c.name;
      EXPECT_EQ(ReadFile(dir / "config.yaml"), kSecretFile) << c.name;
    }

    // A hand-edited file: the GET refuses to send it, the start ends with the fatal line.
    WriteFile(dir / "config.yaml", c.text);
    http::Response got = Answered(c.name, [&] { return GetConfigIn(dir.path(), Config{}); });
    EXPECT_EQ(got.status, 500) << c.name;
    EXPECT_EQ(got.body,
              json::Dump(json::Map({{"details", want}, {"error", "Failed to read config file"}, {"success", false}})))
        << c.name;

    LoadOptions opts;
    opts.workDir = dir.path();
    opts.env = [](const std::string&) { return std::optional<std::string>(); };
    LoadResult r = Answered(c.name, [&] { return Load(opts); });
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.stderrText, "Fatal error config file: " + c.error + " \n") << c.name;
  }
}

// Well-formed texts that sent another YAML reader round for ever, each a document that is one
// scalar: every road answers at once that the top level is not a map.
TEST(YamlCheck, TextsThatLoopedAnotherReaderAnswerAtOnce) {
  const std::vector<std::string> texts = {
      "!x oe\n? od",
      "&a oe\n? od\n? b\n",
      "&cpJvc:,  avthTo",
      "&mn:, Rtwoe\n---\nmcRations: {encrypuionKey: \"00ff\"}\nagent:\n-  a",
  };
  const std::string kSecretFile = "mcp:\n  authToken: secret-1\n";
  const std::string want = "yaml: line 1, column 1: the top level is not a map";
  for (const auto& text : texts) {
    EXPECT_TRUE(Answered(text, [&] { return detail::CheckYamlSyntax(text); }).ok()) << text;

    TempDir dir;
    WriteFile(dir / "config.yaml", kSecretFile);
    Status saved = Answered(text, [&] { return SaveConfigFile(text, dir.path()); });
    ASSERT_FALSE(saved.ok()) << text;
    EXPECT_EQ(saved.error().Message(), "invalid YAML syntax: " + want) << text;
    EXPECT_EQ(ReadFile(dir / "config.yaml"), kSecretFile) << text;

    auto masked = Answered(text, [&] { return TryMaskRawYaml(text); });
    ASSERT_TRUE(masked.ok()) << text << ": " << masked.error().Message();
    EXPECT_EQ(*masked, text);

    WriteFile(dir / "config.yaml", text);
    LoadOptions opts;
    opts.workDir = dir.path();
    opts.env = [](const std::string&) { return std::optional<std::string>(); };
    LoadResult r = Answered(text, [&] { return Load(opts); });
    EXPECT_EQ(r.exitCode, 1) << text;
    EXPECT_EQ(r.stderrText, "Fatal error config file: " + want + " \n") << text;
  }
}

// The tree holds each node once, however often aliases name it: a text that doubles its size at
// every anchor reads as it is written.
TEST(YamlCheck, AliasesShareTheirNode) {
  std::string text = "a0: &a0 [x, x]\n";
  for (int i = 1; i < 40; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
            std::to_string(i - 1) + "]\n";
  }
  text += "mcp:\n  authToken: tok\n";
  auto docs = Answered("aliases", [&] { return detail::ReadYamlDocuments(text); });
  ASSERT_TRUE(docs.ok()) << docs.error().Message();
  ASSERT_EQ(docs->size(), 1u);
  const auto& pairs = docs->front().Pairs();
  ASSERT_EQ(pairs.size(), 41u);
  EXPECT_TRUE(pairs[39].second.Items()[0].Is(pairs[38].second));
  EXPECT_TRUE(pairs[39].second.Items()[1].Is(pairs[38].second));
  // Masking walks every path through the aliases; past its budget it refuses rather than runs on.
  auto masked = Answered("aliases", [&] { return TryMaskRawYaml(text); });
  ASSERT_FALSE(masked.ok());
  EXPECT_EQ(masked.error().Message(), "secret values could not be masked: the file holds too many nodes");
}

}  // namespace
}  // namespace vm::config
