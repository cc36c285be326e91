/*
 * Turns a chat request into a vendor's HTTP call, and the vendor's events back into pieces of
 * text. Each StreamChat builds and encodes the whole body first, so an encoding failure reaches
 * the caller as an error; the network call runs later in the task given to ChatStream, where a
 * failure is only logged. The task holds its own copies of key, address and body and a share of
 * the client, and never touches the driver, so it may outlive it. The event callbacks return true
 * to read on and false to end the reading. The mutex guards the model name, the one member that
 * changes after construction.
 */
#include "ai/drivers.h"

#include <utility>

#include "ai/vendor_stream.h"
#include "core/log.h"

namespace vm::ai {

DriverBase::DriverBase(std::string model, const DriverOptions& options)
    : model_(std::move(model)),
      client_(std::make_shared<web::Client>(
          web::ClientOptions{.limit = std::chrono::milliseconds(0), .trust = options.trust})) {}

Status DriverBase::Configure(const db::AIRole& role) {
  // A role without a model keeps the current one instead of wiping the name given at construction,
  // and still counts as success.
  if (role.Model.empty()) return Status::Ok();
  // Model() may be reading the string for a chat on another thread. A chat already built is
  // unaffected, since its request holds the old name.
  std::lock_guard lock(mu_);
  model_ = role.Model;
  return Status::Ok();
}

// Returns a copy made under the lock; a reference would let the caller read the string while
// Configure reassigns it.
std::string DriverBase::Model() const {
  std::lock_guard lock(mu_);
  return model_;
}

namespace {

// The paths appended to an endpoint begin with a slash, so "base/v1//" is cut to "base/v1" to keep
// the joined address free of double slashes.
std::string WithoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

Result<std::shared_ptr<AIProvider>> NewOpenAIProvider(const std::string& apiKey, const std::string& model,
                                                      const std::string& baseUrl, const DriverOptions& options) {
  // Either one is enough: a key alone goes to the vendor's own endpoint, and a base URL alone is
  // called without an Authorization header.
  if (apiKey.empty() && baseUrl.empty()) return Error("openAI API key or BaseURL is required");
  return std::shared_ptr<AIProvider>(std::make_shared<OpenAIProvider>(apiKey, model, baseUrl, options));
}

Result<std::shared_ptr<AIProvider>> NewAnthropicProvider(const std::string& apiKey, const std::string& model,
                                                         const DriverOptions& options) {
  if (apiKey.empty()) return Error("anthropic API key is empty");
  return std::shared_ptr<AIProvider>(std::make_shared<AnthropicProvider>(apiKey, model, options));
}

Result<std::shared_ptr<AIProvider>> NewGeminiProvider(const std::string& apiKey, const std::string& model,
                                                      const DriverOptions& options) {
  if (apiKey.empty()) return Error("gemini API key is empty");
  // The client's one setting that can be wrong is its endpoint.
  auto endpoint = web::ParseBaseUrl(options.vendorBase);
  if (!endpoint) return Error::Wrap("failed to create gemini client: ", endpoint.error());
  // The driver gets the parsed endpoint, not the option as given, and its constructor stores it
  // unchanged.
  return std::shared_ptr<AIProvider>(std::make_shared<GeminiProvider>(apiKey, model, *endpoint, options));
}

// endpoint_ must be built from the member baseUrl_, because the parameter has been moved from by
// then. This relies on baseUrl_ being declared before endpoint_.
OpenAIProvider::OpenAIProvider(std::string apiKey, std::string model, std::string baseUrl, const DriverOptions& options)
    : DriverBase(std::move(model), options),
      apiKey_(std::move(apiKey)),
      baseUrl_(std::move(baseUrl)),
      endpoint_(WithoutTrailingSlash(baseUrl_.empty() ? options.vendorBase : baseUrl_)) {}

// Decided by whether a base URL was given, not by where it points: naming the vendor's own address
// still yields "openai-custom".
std::string OpenAIProvider::Name() const { return baseUrl_.empty() ? "openai" : "openai-custom"; }

Result<std::unique_ptr<ChatStream>> OpenAIProvider::StreamChat(std::stop_token context, const ChatRequest& request) {
  json::Value messages = json::Value::array();
  for (const db::AIChatMessage& m : request.messages) {
    // The match is exact, so any other role, even "System", is sent as "user".
    const std::string role = m.Role == "assistant" || m.Role == "system" ? m.Role : "user";
    // A message without text goes out as a single space, which keeps its place in the conversation
    // without sending empty content.
    messages.push_back(json::Map({{"role", role}, {"content", m.Content.empty() ? " " : m.Content}}));
  }
  json::Value body = json::Value::object();
  body["model"] = Model();
  body["messages"] = std::move(messages);
  body["stream"] = true;
  web::Headers headers;
  if (!apiKey_.empty()) headers.emplace_back("Authorization", "Bearer " + apiKey_);
  auto text = json::TryDump(body);
  if (!text) return text.error();
  return std::make_unique<ChatStream>(std::move(context), [client = SharedClient(),
                                                           url = endpoint_ + "/chat/completions", key = apiKey_,
                                                           headers = std::move(headers), body = std::move(*text)](
                                                              std::stop_token stop, const ChatStream::Emit& emit) {
    // Starts true so that a stream ending without any piece is not logged as stopped; only a
    // refused emit turns it false.
    bool handedOver = true;
    const VendorOutcome r = PostForEvents(*client, url, headers, body, key, stop, [&](const SseEvent& e) {
      // The end marker is not JSON, so it has to be tested before the parse. It ends the reading
      // with handedOver still true, which keeps a normal end out of the log.
      if (e.data == "[DONE]") return false;
      auto chunk = json::TryParse(e.data);
      // An event that is not a JSON object is skipped and the reading goes on, so one odd event
      // does not cost the rest of the reply.
      if (!chunk || !chunk->is_object()) return true;
      const json::Value* choices = json::ArrayMember(*chunk, "choices");
      if (choices == nullptr || choices->empty()) return true;
      // Stays empty when the first choice has no text, as in {"delta":{"role":"assistant"}}; the
      // empty piece is still passed to emit. Further choices are ignored.
      std::string piece;
      const json::Value& first = (*choices)[0];
      if (const json::Value* delta = json::ObjectMember(first, "delta"))
        if (const std::string* content = json::StringMember(*delta, "content")) piece = *content;
      handedOver = emit(std::move(piece));
      return handedOver;
    });
    // Ending the reading from the callback can leave the status ok, so a refused piece is
    // recognised by handedOver. A failed status takes precedence.
    if (r.status.ok() && !handedOver) {
      log::Error("OpenAI stream error", {{"error", "the reply was stopped"}});
    } else if (!r.status.ok()) {
      log::Error(r.streaming ? "OpenAI stream error" : "OpenAI stream creation error", {{"error", r.status.error()}});
    }
  });
}

AnthropicProvider::AnthropicProvider(std::string apiKey, std::string model, const DriverOptions& options)
    : DriverBase(std::move(model), options),
      apiKey_(std::move(apiKey)),
      endpoint_(WithoutTrailingSlash(options.vendorBase)) {}

Result<std::unique_ptr<ChatStream>> AnthropicProvider::StreamChat(std::stop_token context, const ChatRequest& request) {
  std::string system;
  json::Value messages = json::Value::array();
  for (const db::AIChatMessage& m : request.messages) {
    // System messages are taken out wherever they stand, because the Messages API takes the system
    // prompt as a field of its own. Each adds its text and a newline: "A" and "B" give "A\nB\n".
    // The others keep their order.
    if (m.Role == "system") {
      system += m.Content + "\n";
      continue;
    }
    json::Value block = json::Map({{"type", "text"}, {"text", m.Content}});
    json::Value content = json::Value::array();
    content.push_back(std::move(block));
    messages.push_back(json::Map({{"role", m.Role == "assistant" ? "assistant" : "user"}, {"content", content}}));
  }
  json::Value body = json::Value::object();
  body["model"] = Model();
  // The Messages API requires this field in a request; a reply ends at this many tokens at the
  // latest.
  body["max_tokens"] = kMaxTokens;
  // The field is left out when there was no system message at all; one with empty text still
  // contributes its newline and so sends it.
  if (!system.empty()) body["system"] = system;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  auto text = json::TryDump(body);
  if (!text) return text.error();
  web::Headers headers{{"x-api-key", apiKey_}, {"anthropic-version", kApiVersion}};
  return std::make_unique<ChatStream>(
      std::move(context),
      [client = SharedClient(), url = endpoint_ + "/v1/messages", key = apiKey_, headers = std::move(headers),
       body = std::move(*text)](std::stop_token stop, const ChatStream::Emit& emit) {
        bool handedOver = true;
        // The vendor can report an error inside a stream whose HTTP status was fine. Its text is
        // kept here and logged once the reading has ended.
        std::string failure;
        const VendorOutcome r = PostForEvents(*client, url, headers, body, key, stop, [&](const SseEvent& e) {
          auto payload = json::TryParse(e.data);
          if (!payload || !payload->is_object()) return true;
          // The type in the payload wins; the name of the server-sent event stands in when the
          // payload has none.
          const std::string type = json::GetString(*payload, "type", e.event);
          if (type == "message_stop") return false;
          if (type == "error") {
            const json::Value* err = json::ObjectMember(*payload, "error");
            // Without an error object, or without a message in it, the raw event data serves as
            // the text, so the log still shows what arrived.
            failure = err != nullptr ? json::GetString(*err, "message", e.data) : e.data;
            return false;
          }
          if (type != "content_block_delta") return true;
          const json::Value* delta = json::ObjectMember(*payload, "delta");
          if (delta == nullptr) return true;
          const std::string* piece = json::StringMember(*delta, "text");
          // Only a delta of type "text_delta" is part of the answer; other deltas are passed over
          // without ending the stream.
          if (piece == nullptr || json::GetString(*delta, "type") != "text_delta") return true;
          handedOver = emit(*piece);
          return handedOver;
        });
        // At most one line is logged per chat: a failed call first, then an error the vendor sent,
        // then a refused piece. The vendor's own text goes through Blot with the key before it is
        // logged.
        if (!r.status.ok())
          log::Error("Anthropic stream error", {{"error", r.status.error()}});
        else if (!failure.empty())
          log::Error("Anthropic stream error", {{"error", Blot(failure, key)}});
        else if (!handedOver)
          log::Error("Anthropic stream error", {{"error", "the reply was stopped"}});
      });
}

GeminiProvider::GeminiProvider(std::string apiKey, std::string model, std::string endpoint,
                               const DriverOptions& options)
    : DriverBase(std::move(model), options), apiKey_(std::move(apiKey)), endpoint_(std::move(endpoint)) {}

namespace {

// A model name as one step of the path: whatever it holds, it names a model and nothing else.
std::string GeminiPathStep(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // The characters a URL may carry unescaped, written as ranges so that the locale has no say.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half of the byte, then low half: '/' is 0x2F, giving 2 and 15, so "a/b" becomes
      // "a%2Fb" and stays one path step. The loop variable is unsigned because a negative byte
      // would index outside kHex.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

json::Value GeminiContent(const std::string& role, const std::string& text) {
  json::Value parts = json::Value::array();
  parts.push_back(json::Map({{"text", text}}));
  return json::Map({{"role", role}, {"parts", std::move(parts)}});
}

}  // namespace

Result<std::unique_ptr<ChatStream>> GeminiProvider::StreamChat(std::stop_token context, const ChatRequest& request) {
  // A copy, because the leading system message is removed below and the request is const.
  std::vector<db::AIChatMessage> rest = request.messages;
  std::optional<json::Value> instruction;
  // Only a system message in first place becomes the instruction; a later one stays in the list
  // and is sent as "user". The emptiness test must come first, as front() needs an element.
  if (!rest.empty() && rest.front().Role == "system") {
    instruction = GeminiContent("user", rest.front().Content);
    rest.erase(rest.begin());
  }
  json::Value contents = json::Value::array();
  for (const db::AIChatMessage& m : rest)
    contents.push_back(GeminiContent(m.Role == "assistant" ? "model" : "user", m.Content.empty() ? " " : m.Content));
  // Read before contents is moved into the body. It is true for an empty request or one with just
  // a system message; the task then returns without calling the vendor.
  const bool nothing = contents.empty();
  // The history (every content but the last) and the message sent go out as one list, the
  // message last.
  json::Value body = json::Value::object();
  body["contents"] = std::move(contents);
  if (instruction) body["systemInstruction"] = std::move(*instruction);
  auto text = json::TryDump(body);
  if (!text) return text.error();
  // "alt=sse" asks for server-sent events, the form PostForEvents hands to the callback. The model
  // is read here, so a later Configure does not change this chat.
  const std::string url = endpoint_ + "/v1beta/models/" + GeminiPathStep(Model()) + ":streamGenerateContent?alt=sse";
  return std::make_unique<ChatStream>(
      std::move(context), [client = SharedClient(), key = apiKey_, nothing, url, body = std::move(*text)](
                              std::stop_token stop, const ChatStream::Emit& emit) {
        if (nothing) return;
        bool handedOver = true;
        const VendorOutcome r =
            PostForEvents(*client, url, {{"x-goog-api-key", key}}, body, key, stop, [&](const SseEvent& e) {
              auto answer = json::TryParse(e.data);
              if (!answer || !answer->is_object()) return true;
              const json::Value* candidates = json::ArrayMember(*answer, "candidates");
              if (candidates == nullptr) return true;
              // One event may carry several candidates and parts, and each text is emitted in
              // order. No event marks the end here: the callback stops the reading only when a
              // piece is refused.
              for (const json::Value& candidate : *candidates) {
                if (!candidate.is_object()) continue;
                const json::Value* content = json::ObjectMember(candidate, "content");
                if (content == nullptr) continue;
                const json::Value* parts = json::ArrayMember(*content, "parts");
                if (parts == nullptr) continue;
                for (const json::Value& part : *parts) {
                  if (!part.is_object()) continue;
                  const std::string* piece = json::StringMember(part, "text");
                  if (piece == nullptr) continue;
                  handedOver = emit(*piece);
                  if (!handedOver) return false;
                }
              }
              return true;
            });
        if (!r.status.ok())
          log::Error("Gemini stream error", {{"error", r.status.error()}});
        else if (!handedOver)
          log::Error("Gemini stream error", {{"error", "the reply was stopped"}});
      });
}

}  // namespace vm::ai
