#pragma once
// The installation's one AI configuration and the providers built from it.
//
// The configuration lives in the setting "ai_config" (its JSON text, keys sealed with the local
// key's SecretBox, "enc:v1:..."), is read at start-up and after each save, and is held in memory
// with the keys opened. A chat asks GetProvider for its role: the provider is built once per role
// and provider name and kept until the next reload, so a saved change takes effect at the next
// chat.
//
//   auto manager = ai::InitManager(db, secrets, ai::VendorEndpoints::FromSettings());
//   auto provider = manager->GetProvider("assistant");   // "no provider configured", ...
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "ai/drivers.h"
#include "ai/provider.h"
#include "core/error.h"
#include "core/local_key.h"
#include "db/ai_config.h"

namespace vm::db {
class Database;
}

namespace vm::ai {

// Where the vendors are reached when the configuration names no base URL.
struct VendorEndpoints {
  std::string openAi = "https://api.openai.com/v1";
  std::string anthropic = "https://api.anthropic.com";
  std::string gemini = "https://generativelanguage.googleapis.com";
  std::string ollamaCloud = "https://ollama.com/v1";
  // A local Ollama server's OpenAI-compatible endpoint.
  std::string ollamaLocal = "http://127.0.0.1:11434/v1";
  std::optional<web::Trust> trust{};  // unset: the process's (VM_CA_FILE)

  // The vendors' addresses as the process read them at start-up (VM_OPENAI_BASE_URL,
  // VM_ANTHROPIC_BASE_URL, VM_GEMINI_BASE_URL, VM_OLLAMA_CLOUD_URL).
  static VendorEndpoints FromSettings();
};

// The configuration in force before any is read: mode "basic", provider "gemini", model
// "gemini-2.0-flash", no key, no base URL, no roles (written as {}).
db::AIConfig DefaultAIConfig();

class Manager {
 public:
  Manager(db::Database& db, const crypto::SecretBox& secrets, VendorEndpoints endpoints);

  // Reads the stored configuration and makes it the one in force, emptying the provider cache.
  // No row (or a row that cannot be read) keeps what is in force; text that does not parse is an
  // error and keeps it too. Plain keys found in the row are sealed and the row written again.
  Status ReloadConfig();
  // Stores a configuration (keys sealed) and reloads it. `roles` unset: none (stored as null).
  Status SaveConfig(const std::string& mode, const std::string& provider, const std::string& model,
                    const std::string& apiKey, const std::string& baseUrl,
                    std::optional<std::map<std::string, db::AIRole>> roles);
  // A copy of the configuration in force, keys in the clear.
  db::AIConfig GetConfig() const;
  // The settings in force for a role: the top level, with the role's non-empty members over it
  // when the mode is exactly "advanced". An empty provider is the error "no provider configured".
  Result<db::AIRole> GetRunConfig(const std::string& role) const;
  // The provider for a role, built on first use for its role and provider name.
  Result<std::shared_ptr<AIProvider>> GetProvider(const std::string& role);
  // The factory: "gemini", "ollama", "openai", "anthropic", "ollama-cloud" (exact names).
  Result<std::shared_ptr<AIProvider>> CreateProvider(const std::string& name, const db::AIRole& settings) const;

 private:
  // The record with every key sealed, as stored.
  Result<std::string> SealedText(db::AIConfig config) const;

  db::Database& db_;
  const crypto::SecretBox& secrets_;
  const VendorEndpoints endpoints_;
  mutable std::shared_mutex mu_;
  db::AIConfig config_;
  std::map<std::string, std::shared_ptr<AIProvider>> cache_;
};

// Makes the manager over the defaults and loads the stored configuration; a failed load is logged
// at WARN ("Failed to load AI config on startup, using defaults") and the defaults stay.
std::unique_ptr<Manager> InitManager(db::Database& db, const crypto::SecretBox& secrets, VendorEndpoints endpoints);

}  // namespace vm::ai
