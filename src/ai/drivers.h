#pragma once
// The three chat drivers, each over a web::Client of its own (connections kept between chats, no
// time limit of its own: a chat lasts as long as the vendor streams or until its stop):
//
//   OpenAIProvider     POST {base}/chat/completions, the key as bearer token; every endpoint
//                      that speaks the OpenAI-compatible format (a local or cloud Ollama too).
//   AnthropicProvider  POST {base}/v1/messages with x-api-key and anthropic-version.
//   GeminiProvider     POST {base}/v1beta/models/{model}:streamGenerateContent?alt=sse with
//                      x-goog-api-key.
//
// All three read the vendor's server-sent events. Construction checks the settings and makes no
// call to the vendor.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ai/provider.h"
#include "core/web_fetch.h"

namespace vm::ai {

struct DriverOptions {
  std::string vendorBase{};         // the vendor's own endpoint, used when no base URL is given
  std::optional<web::Trust> trust;  // unset: the process's (VM_CA_FILE)
};

// What every driver shares: its client and its model, which Configure may change while chats run.
class DriverBase : public AIProvider {
 public:
  Status Configure(const db::AIRole& role) override;
  std::string Model() const;

 protected:
  DriverBase(std::string model, const DriverOptions& options);
  // Shared with the chats' tasks, which may outlive the driver (a reload empties the cache).
  const std::shared_ptr<web::Client>& SharedClient() const { return client_; }

 private:
  mutable std::mutex mu_;
  std::string model_;
  std::shared_ptr<web::Client> client_;
};

class OpenAIProvider final : public DriverBase {
 public:
  OpenAIProvider(std::string apiKey, std::string model, std::string baseUrl, const DriverOptions& options);
  std::string Name() const override;
  Result<std::unique_ptr<ChatStream>> StreamChat(std::stop_token context, const ChatRequest& request) override;
  // The address the requests go to, without "/chat/completions".
  const std::string& Endpoint() const { return endpoint_; }

 private:
  std::string apiKey_;
  std::string baseUrl_;  // as given; empty: the vendor's own endpoint
  std::string endpoint_;
};

class AnthropicProvider final : public DriverBase {
 public:
  // The version of the Messages API whose stream format the driver reads.
  static constexpr const char* kApiVersion = "2023-06-01";
  static constexpr int kMaxTokens = 4096;

  AnthropicProvider(std::string apiKey, std::string model, const DriverOptions& options);
  std::string Name() const override { return "anthropic"; }
  Result<std::unique_ptr<ChatStream>> StreamChat(std::stop_token context, const ChatRequest& request) override;

 private:
  std::string apiKey_;
  std::string endpoint_;
};

class GeminiProvider final : public DriverBase {
 public:
  GeminiProvider(std::string apiKey, std::string model, std::string endpoint, const DriverOptions& options);
  std::string Name() const override { return "gemini"; }
  Result<std::unique_ptr<ChatStream>> StreamChat(std::stop_token context, const ChatRequest& request) override;

 private:
  std::string apiKey_;
  std::string endpoint_;
};

// The constructors with their checks: "openAI API key or BaseURL is required", "anthropic API
// key is empty", "gemini API key is empty", "failed to create gemini client: ...".
Result<std::shared_ptr<AIProvider>> NewOpenAIProvider(const std::string& apiKey, const std::string& model,
                                                      const std::string& baseUrl, const DriverOptions& options);
Result<std::shared_ptr<AIProvider>> NewAnthropicProvider(const std::string& apiKey, const std::string& model,
                                                         const DriverOptions& options);
Result<std::shared_ptr<AIProvider>> NewGeminiProvider(const std::string& apiKey, const std::string& model,
                                                      const DriverOptions& options);

}  // namespace vm::ai
