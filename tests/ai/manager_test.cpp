// The AI manager over a migrated database file: the stored row, its sealed keys, the settings a
// role runs with, the provider cache and the factory.
#include <gtest/gtest.h>

#include "ai/manager.h"
#include "ai_fixture.h"
#include "db/settings_repo.h"

namespace vm::ai {
namespace {

using aisim::Vendor;

// Checks how the AI manager loads, seals, resolves and serves its settings over a real database
// row. Make builds a new manager on the same database and the same box, so a second one shows what
// was really stored. SaveConfig writes the row and also changes the live settings, from which
// GetRunConfig works out what a role runs with and GetProvider builds and caches a provider.
// StoredValue and WriteRow go around the manager, to see or plant the raw row.
class ManagerTest : public AiDbTest {
 protected:
  // The base fixture goes first, because the lines after it read its sim_ and ca_.
  void SetUp() override {
    AiDbTest::SetUp();
    endpoints_.openAi = "http://127.0.0.1:9/v1";  // never reached: each test names its endpoint
    endpoints_.anthropic = sim_->BaseUrl();
    endpoints_.gemini = sim_->BaseUrl();
    endpoints_.ollamaCloud = sim_->BaseUrl() + "/v1";
    // The simulated server's certificate comes from the test's own authority, so the drivers must
    // be told to accept that file.
    endpoints_.trust = web::Trust::FromFile(ca_->CaFile());
  }

  std::unique_ptr<Manager> Make() { return InitManager(*db_, box_, endpoints_); }

  // A missing row and a failed read both give an empty string. A check that some text is absent
  // would then pass by accident, so pair it with one that expects text to be present.
  std::string StoredValue() {
    auto row = db::FindSystemSetting(*db_, db::kAiConfigKey);
    return row.ok() && row->has_value() ? (*row)->Value : std::string();
  }

  // Category and DataType are fillers. A failed ASSERT returns only from this helper; the calling
  // test runs on.
  void WriteRow(const std::string& value) {
    db::SystemSetting s{.Key = db::kAiConfigKey, .Value = value, .Category = "x", .DataType = "y", .Description = ""};
    ASSERT_TRUE(db::SaveSystemSetting(*db_, s).ok());
  }

  // Sealing and opening need the same 32-byte key; a box built from other bytes plays the foreign
  // one in the test of keys at load.
  crypto::SecretBox box_{std::string(32, 'k')};
  VendorEndpoints endpoints_;
};

TEST_F(ManagerTest, WithoutARowTheDefaultsHoldAndGeminiLacksItsKey) {
  auto m = Make();
  // The whole text is compared, so the order of the fields and the empty roles object are part of
  // what is kept.
  EXPECT_EQ(*m->GetConfig().ToJSON(),
            R"({"mode":"basic","provider":"gemini","model":"gemini-2.0-flash","apiKey":"","roles":{}})");
  auto p = m->GetProvider("assistant");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "gemini API key is empty");
  // Text that is not JSON keeps the defaults.
  WriteRow("{not json");
  auto again = Make();
  EXPECT_EQ(again->GetConfig().Provider, "gemini");
  // Construction accepts the broken row silently, but an explicit reload of the same row reports
  // the error.
  EXPECT_FALSE(again->ReloadConfig().ok());
}

TEST_F(ManagerTest, ASaveSealsEveryKeyAndTheRowKeepsItsFirstDescription) {
  auto m = Make();
  // One role has a key and the other has none, so both the sealing of role keys and an absent key
  // are covered.
  std::map<std::string, db::AIRole> roles{{"zeta", {"anthropic", "c", "ak-2", ""}},
                                          {"alpha", {"openai", "", "", "http://x/v1"}}};
  ASSERT_TRUE(m->SaveConfig("", "openai", "m1", "sk-test-1", "https://h/v1", roles).ok());
  const std::string stored = StoredValue();
  // rfind with position 0 is a starts-with test; the sealed part after the enc:v1: mark is left
  // out of the comparison.
  EXPECT_EQ(stored.rfind(R"({"mode":"","provider":"openai","model":"m1","apiKey":"enc:v1:)", 0), 0u) << stored;
  EXPECT_EQ(stored.find("sk-test-1"), std::string::npos);
  EXPECT_EQ(stored.find("ak-2"), std::string::npos);
  // Roles are written in name order, so "alpha" comes before "zeta" although it was listed second.
  EXPECT_LT(stored.find(R"("alpha")"), stored.find(R"("zeta")"));
  auto row = db::FindSystemSetting(*db_, db::kAiConfigKey);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->Category, "AI");
  EXPECT_EQ((*row)->DataType, "json");
  EXPECT_EQ((*row)->Description, "AI Module Configuration (Providers, Models, Keys)");

  // In memory the keys are open; a later save changes only the value.
  const db::AIConfig cfg = m->GetConfig();
  EXPECT_EQ(cfg.APIKey, "sk-test-1");
  EXPECT_EQ(cfg.Roles.at("zeta").APIKey, "ak-2");
  // Edits the description behind the manager's back, to show that the next save leaves that column
  // alone.
  ASSERT_TRUE(db_->Exec("UPDATE system_settings SET description = 'mine' WHERE key = 'ai_config'").ok());
  // Passing nullopt is different from passing an empty map: it is stored as "roles":null, and
  // NullRoles remembers it.
  ASSERT_TRUE(m->SaveConfig("basic", "openai", "m2", "", "", std::nullopt).ok());
  row = db::FindSystemSetting(*db_, db::kAiConfigKey);
  EXPECT_EQ((*row)->Description, "mine");
  EXPECT_EQ((*row)->Value, R"({"mode":"basic","provider":"openai","model":"m2","apiKey":"","roles":null})");
  EXPECT_TRUE(m->GetConfig().NullRoles);
}

TEST_F(ManagerTest, PlainKeysAreSealedAtLoadAndForeignOnesReadAsEmpty) {
  crypto::SecretBox other(std::string(32, 'o'));
  // Sealed under the other box, so it has the right form but cannot be opened with box_.
  const std::string foreign = *other.Seal("sk-other");
  WriteRow(
      R"({"mode":"advanced","provider":"openai","model":"m","apiKey":"sk-plain","roles":{"r":{"provider":"gemini","model":"","apiKey":")" +
      foreign + R"("}}})");
  auto m = Make();
  const db::AIConfig cfg = m->GetConfig();
  EXPECT_EQ(cfg.APIKey, "sk-plain");
  // A key that does not open reads as empty and does not fail the load; the plain key beside it is
  // still taken.
  EXPECT_EQ(cfg.Roles.at("r").APIKey, "");
  const std::string stored = StoredValue();
  // No save was called, so loading alone has rewritten the row with the plain key sealed.
  EXPECT_EQ(stored.find("sk-plain"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("apiKey":"enc:v1:)"), std::string::npos) << stored;
  // The sealed row reads back the same.
  EXPECT_EQ(Make()->GetConfig().APIKey, "sk-plain");
}

TEST_F(ManagerTest, ARoleRunsWithItsOverridesOnlyInAdvancedMode) {
  auto m = Make();
  // One role overrides only the provider, one only the model, and one nothing, so each field is
  // seen to fall back by itself.
  std::map<std::string, db::AIRole> roles{
      {"assistant", {"anthropic", "", "", ""}}, {"analyzer", {"", "small", "", ""}}, {"nobody", {"", "", "", ""}}};
  struct Case {
    const char* mode;
    const char* role;
    const char* provider;
    const char* model;
  };
  // The mode is compared exactly: "Advanced" behaves like "basic". In "advanced", "assistant" gets
  // its own provider but keeps the global model "big", and "sentinel", which has no entry, runs on
  // the global settings.
  const Case cases[] = {
      {"basic", "assistant", "openai", "big"},       {"Advanced", "assistant", "openai", "big"},
      {"advanced", "assistant", "anthropic", "big"}, {"advanced", "analyzer", "openai", "small"},
      {"advanced", "sentinel", "openai", "big"},     {"advanced", "nobody", "openai", "big"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m->SaveConfig(c.mode, "openai", "big", "sk", "http://b/v1", roles).ok());
    auto run = m->GetRunConfig(c.role);
    ASSERT_TRUE(run.ok()) << c.mode << " " << c.role;
    EXPECT_EQ(run->Provider, c.provider) << c.mode << " " << c.role;
    EXPECT_EQ(run->Model, c.model) << c.mode << " " << c.role;
    EXPECT_EQ(run->APIKey, "sk");
    EXPECT_EQ(run->BaseURL, "http://b/v1");
  }
  // With the global provider empty, a role without its own has nothing to fall back on, and that
  // is an error.
  ASSERT_TRUE(m->SaveConfig("advanced", "", "m", "", "", roles).ok());
  auto none = m->GetRunConfig("nobody");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no provider configured");
}

TEST_F(ManagerTest, ProvidersAreCachedPerRoleUntilTheNextReload) {
  auto m = Make();
  ASSERT_TRUE(m->SaveConfig("basic", "anthropic", "c", "ak", "", std::nullopt).ok());
  auto a = m->GetProvider("assistant");
  auto b = m->GetProvider("assistant");
  auto other = m->GetProvider("sentinel");
  ASSERT_TRUE(a.ok() && b.ok() && other.ok());
  EXPECT_EQ(a->get(), b->get());
  // Both roles run with equal settings, yet each has its own provider: the cache goes by role, not
  // by settings.
  EXPECT_NE(a->get(), other->get());
  ASSERT_TRUE(m->SaveConfig("basic", "anthropic", "c", "ak2", "", std::nullopt).ok());
  auto c = m->GetProvider("assistant");
  ASSERT_TRUE(c.ok());
  // The first result still owns the old provider, so its address cannot have been reused; a
  // different pointer proves a new object.
  EXPECT_NE(a->get(), c->get());
}

TEST_F(ManagerTest, TheFactoryKnowsFiveExactNames) {
  auto m = Make();
  struct Case {
    const char* name;
    db::AIRole settings;
    const char* result;  // the provider's name, or the error
    bool ok;
  };
  const Case cases[] = {
      {"gemini", {"", "g", "gk", ""}, "gemini", true},
      {"anthropic", {"", "c", "ak", ""}, "anthropic", true},
      {"openai", {"", "m", "sk", ""}, "openai", true},
      {"openai", {"", "m", "", "http://h/v1"}, "openai-custom", true},
      {"openai", {"", "m", "", ""}, "openAI API key or BaseURL is required", false},
      {"ollama", {"", "llama", "", ""}, "openai-custom", true},
      {"ollama-cloud", {"", "llama", "", ""}, "openai-custom", true},
      {"OpenAI", {"", "m", "sk", ""}, "unsupported provider: OpenAI", false},
  };
  for (const auto& c : cases) {
    auto p = m->CreateProvider(c.name, c.settings);
    ASSERT_EQ(p.ok(), c.ok) << c.name;
    // One comparison serves both outcomes: the provider's name when it was built, the error text
    // when it was not.
    EXPECT_EQ(p.ok() ? (*p)->Name() : p.error().Message(), c.result) << c.name;
  }
  // A local Ollama: its endpoint on this machine, with the key "ollama".
  auto local = m->CreateProvider("ollama", {"", "llama", "", ""});
  // Endpoint is reached through the concrete type; the cast also proves that the OpenAI driver
  // serves Ollama.
  auto* openai = dynamic_cast<OpenAIProvider*>(local->get());
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->Endpoint(), "http://127.0.0.1:11434/v1");

  // Ollama cloud at its configured address, with the key "ollama" when none is set.
  auto cloud = m->CreateProvider("ollama-cloud", {"", "llama", "", ""});
  ASSERT_TRUE(cloud.ok());
  auto stream = (*cloud)->StreamChat({}, {.messages = {Msg("user", "hi")}});
  ASSERT_TRUE(stream.ok());
  // The pieces do not matter here; draining the reply makes sure that the call has been recorded
  // before it is read.
  Collect(**stream);
  ASSERT_EQ(sim_->Calls().size(), 1u);
  EXPECT_EQ(sim_->Calls()[0].key, "ollama");
  EXPECT_EQ(sim_->Calls()[0].path, "/v1/chat/completions");
}

}  // namespace
}  // namespace vm::ai
