/*
 * Holds the AI configuration in memory with its keys opened, stores it with them sealed, and
 * builds vendor drivers from it. A save seals a copy, writes the settings row and then goes
 * through ReloadConfig, which after construction is the one place that replaces config_ and
 * empties cache_. A request for a driver resolves its role through GetRunConfig, looks in the
 * cache, and calls CreateProvider when nothing is there. mu_ guards config_ and cache_; one thread
 * must not take it twice, so a method has to release it before calling another that locks.
 */
#include "ai/manager.h"

#include <mutex>
#include <utility>

#include "core/log.h"
#include "db/settings_repo.h"
#include "db/time_text.h"

namespace vm::ai {

VendorEndpoints VendorEndpoints::FromSettings() {
  return {.openAi = web::BaseUrl(web::kOpenAiBaseUrl),
          .anthropic = web::BaseUrl(web::kAnthropicBaseUrl),
          .gemini = web::BaseUrl(web::kGeminiBaseUrl),
          .ollamaCloud = web::BaseUrl(web::kOllamaCloudUrl)};
}

db::AIConfig DefaultAIConfig() {
  db::AIConfig c;
  c.Mode = "basic";
  c.Provider = "gemini";
  c.Model = "gemini-2.0-flash";
  return c;
}

// The database and the secret box are held by reference and must outlive the manager. Starting
// from the defaults makes it usable before the first reload.
Manager::Manager(db::Database& db, const crypto::SecretBox& secrets, VendorEndpoints endpoints)
    : db_(db), secrets_(secrets), endpoints_(std::move(endpoints)), config_(DefaultAIConfig()) {}

namespace {

constexpr const char* kAiConfigCategory = "AI";
constexpr const char* kAiConfigDataType = "json";
constexpr const char* kAiConfigDescription = "AI Module Configuration (Providers, Models, Keys)";

// Opens one stored key in place; a plain key is kept and reported, one that does not open (sealed
// under another installation's key) becomes empty, with a warning that names its place only.
void OpenStoredKey(const crypto::SecretBox& secrets, std::string& key, const std::string& place, bool& plain) {
  // An empty key means none is set, so it is neither opened nor counted as plain, and does not
  // cause the row to be written again.
  if (key.empty()) return;
  if (!crypto::SecretBox::IsSealed(key)) {
    plain = true;
    return;
  }
  auto opened = secrets.Open(key);
  if (opened) {
    key = std::move(*opened);
    return;
  }
  log::Warn("Stored AI API key cannot be opened with this installation's key, using none", {{"role", place}});
  key.clear();
}

}  // namespace

// Works on its own copy, so the caller's record keeps its keys in the clear. The first key that
// fails to seal ends the work, and no partly sealed text is returned.
Result<std::string> Manager::SealedText(db::AIConfig config) const {
  auto seal = [&](std::string& key) -> Status {
    auto sealed = secrets_.Seal(key);
    if (!sealed) return sealed.error();
    key = std::move(*sealed);
    return Status::Ok();
  };
  if (Status st = seal(config.APIKey); !st) return st.error();
  for (auto& [name, role] : config.Roles)
    if (Status st = seal(role.APIKey); !st) return st.error();
  return config.ToJSON();
}

Status Manager::ReloadConfig() {
  // Held through the database work as well, so readers wait and then see the old configuration or
  // the new one, never a mixture.
  std::unique_lock lock(mu_);
  auto row = db::FindSystemSetting(db_, db::kAiConfigKey);
  if (!row || !row->has_value()) {
    log::Info("No AI config found in DB, using defaults");
    return Status::Ok();
  }
  // Parsing goes into a separate record laid over the defaults; config_ stays untouched until the
  // text has parsed.
  db::AIConfig next = DefaultAIConfig();
  if (Status st = next.FromJSON((*row)->Value); !st) return Error::Wrap("failed to parse AI config JSON: ", st.error());
  bool plain = false;
  OpenStoredKey(secrets_, next.APIKey, "", plain);
  for (auto& [name, role] : next.Roles) OpenStoredKey(secrets_, role.APIKey, name, plain);
  if (plain) {
    // Keys written in the clear (a restored backup, the generic settings endpoint, a hand edit)
    // are sealed now rather than at the next save through the AI settings.
    auto text = SealedText(next);
    // Copying the row keeps its category, type and description; just the value and the time
    // change. A failure here is only logged, because the opened keys in next can be used whether
    // or not the row was rewritten.
    db::SystemSetting stored = **row;
    Status st = text ? Status::Ok() : Status(text.error());
    if (st) {
      stored.Value = std::move(*text);
      stored.UpdatedAt = db::Now();
      st = db::SaveSystemSetting(db_, stored);
    }
    if (st)
      log::Info("Sealed the plain API keys of the stored AI config");
    else
      log::Warn("Failed to seal the plain API keys of the stored AI config", {{"error", st.error()}});
  }
  // Both steps belong under the one lock: a driver left in the cache would go on using the
  // settings it was built with.
  config_ = std::move(next);
  cache_.clear();
  log::Info("AI Manager Config Loaded",
            {{"provider", config_.Provider}, {"roles_count", static_cast<int64_t>(config_.Roles.size())}});
  return Status::Ok();
}

Status Manager::SaveConfig(const std::string& mode, const std::string& provider, const std::string& model,
                           const std::string& apiKey, const std::string& baseUrl,
                           std::optional<std::map<std::string, db::AIRole>> roles) {
  // The last member records that no roles were given, which an empty map alone could not tell
  // apart from an empty set of roles.
  db::AIConfig next{
      mode, provider, model, apiKey, baseUrl, roles.value_or(std::map<std::string, db::AIRole>{}), !roles.has_value()};
  // Sealing comes before any database access, so a key that cannot be sealed leaves the stored row
  // as it was.
  auto text = SealedText(std::move(next));
  if (!text) return text.error();

  auto row = db::FindSystemSetting(db_, db::kAiConfigKey);
  if (!row || !row->has_value()) {
    db::SystemSetting created{.Key = db::kAiConfigKey,
                              .Value = std::move(*text),
                              .Category = kAiConfigCategory,
                              .DataType = kAiConfigDataType,
                              .Description = kAiConfigDescription,
                              .UpdatedAt = db::Now()};
    if (Status st = db::InsertSystemSetting(db_, created); !st) return st;
  } else {
    db::SystemSetting stored = **row;
    stored.Value = std::move(*text);
    stored.UpdatedAt = db::Now();
    if (Status st = db::SaveSystemSetting(db_, stored); !st) return st;
  }
  // mu_ is not held at this point, as ReloadConfig takes it exclusively. Going back through the
  // stored text makes memory follow what was written.
  return ReloadConfig();
}

db::AIConfig Manager::GetConfig() const {
  std::shared_lock lock(mu_);
  return config_;
}

Result<db::AIRole> Manager::GetRunConfig(const std::string& role) const {
  std::shared_lock lock(mu_);
  // Each member falls back by itself: in advanced mode a role that sets only its model "m1" still
  // runs with the top-level provider, key and base URL. A role that is not listed gets the top
  // level unchanged.
  db::AIRole run{config_.Provider, config_.Model, config_.APIKey, config_.BaseURL};
  if (config_.Mode == "advanced") {
    if (auto it = config_.Roles.find(role); it != config_.Roles.end()) {
      const db::AIRole& r = it->second;
      if (!r.Provider.empty()) run.Provider = r.Provider;
      if (!r.Model.empty()) run.Model = r.Model;
      if (!r.APIKey.empty()) run.APIKey = r.APIKey;
      if (!r.BaseURL.empty()) run.BaseURL = r.BaseURL;
    }
  }
  if (run.Provider.empty()) return Error("no provider configured");
  return run;
}

Result<std::shared_ptr<AIProvider>> Manager::GetProvider(const std::string& role) {
  auto run = GetRunConfig(role);
  if (!run) return run.error();
  // Role "assistant" on "gemini" is cached as "assistant:gemini". The model and key are not part
  // of the name, so a change to them reaches the driver only because a reload empties the cache.
  const std::string key = role + ":" + run->Provider;
  {
    // The inner block gives the lock up before the driver is built, so construction does not hold
    // up other callers.
    std::unique_lock lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  log::Info("Creating new AI Provider", {{"role", role}, {"provider", run->Provider}});
  auto made = CreateProvider(run->Provider, *run);
  if (!made) return made.error();
  std::unique_lock lock(mu_);
  cache_[key] = *made;
  return *made;
}

Result<std::shared_ptr<AIProvider>> Manager::CreateProvider(const std::string& name, const db::AIRole& settings) const {
  auto options = [&](const std::string& vendorBase) {
    return DriverOptions{.vendorBase = vendorBase, .trust = endpoints_.trust};
  };
  // Both Ollama kinds go through the OpenAI driver, and a missing key is replaced by the word
  // "ollama" for them alone.
  const std::string ollamaKey = settings.APIKey.empty() ? "ollama" : settings.APIKey;
  if (name == "gemini") return NewGeminiProvider(settings.APIKey, settings.Model, options(endpoints_.gemini));
  if (name == "ollama")
    return NewOpenAIProvider(ollamaKey, settings.Model,
                             settings.BaseURL.empty() ? endpoints_.ollamaLocal : settings.BaseURL,
                             options(endpoints_.openAi));
  if (name == "openai")
    return NewOpenAIProvider(settings.APIKey, settings.Model, settings.BaseURL, options(endpoints_.openAi));
  if (name == "anthropic") return NewAnthropicProvider(settings.APIKey, settings.Model, options(endpoints_.anthropic));
  if (name == "ollama-cloud") {
    const std::string url = settings.BaseURL.empty() ? endpoints_.ollamaCloud : settings.BaseURL;
    log::Info("Initializing Ollama Cloud", {{"url", url}, {"model", settings.Model}});
    return NewOpenAIProvider(ollamaKey, settings.Model, url, options(endpoints_.openAi));
  }
  return Error("unsupported provider: " + name);
}

std::unique_ptr<Manager> InitManager(db::Database& db, const crypto::SecretBox& secrets, VendorEndpoints endpoints) {
  auto manager = std::make_unique<Manager>(db, secrets, std::move(endpoints));
  // A configuration that fails to load does not stop start-up; the caller gets a working manager
  // either way.
  if (Status st = manager->ReloadConfig(); !st)
    log::Warn("Failed to load AI config on startup, using defaults", {{"error", st.error()}});
  return manager;
}

}  // namespace vm::ai
