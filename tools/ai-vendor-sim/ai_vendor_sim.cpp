#include "ai_vendor_sim.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace vm::aisim {

using nlohmann::json;

// Shared by the simulator and its request handler. The mutex guards the three containers, and the
// condition variable tells AwaitCalls that the list of calls has grown.
struct VendorSim::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<Vendor, std::string> keys;
  std::map<Vendor, Script> scripts;
  std::vector<Call> calls;

  void Record(Call call) {
    {
      // The inner block drops the lock before the notify, so a woken waiter can take the mutex at
      // once.
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
    }
    changed.notify_all();
  }
};

namespace {

constexpr const char* kGeminiPrefix = "/v1beta/models/";
constexpr const char* kGeminiSuffix = ":streamGenerateContent";

standin::Reply JsonReply(int status, const json& body) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

std::string Bearer(const standin::Request& req) {
  const std::string auth = req.Header("Authorization");
  // Searching backwards from position 0 tests only the start of the header; 7 is the length of the
  // prefix with its space. A header without the prefix is returned whole.
  return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : auth;
}

// The text of a message's content: a string, or the first text block of a list.
std::string ContentText(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array())
    for (const json& block : content)
      if (block.is_object() && block.value("type", "") == "text" && block.contains("text") && block["text"].is_string())
        return block["text"].get<std::string>();
  return "";
}

std::string PartsText(const json& content) {
  // A missing or oddly shaped value gives an empty text rather than an error; only the first part
  // that holds text counts.
  if (!content.is_object() || !content.contains("parts") || !content["parts"].is_array()) return "";
  for (const json& p : content["parts"])
    if (p.is_object() && p.contains("text") && p["text"].is_string()) return p["text"].get<std::string>();
  return "";
}

// Reads the body into the call; answers why it is not what the vendor takes, empty when it is.
std::string ReadBody(Vendor vendor, Call& call) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // line turns into a 400. The call is filled as the checks pass, so a refused one keeps the
  // messages read before the failing check.
  json body = json::parse(call.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return "the body is not a JSON object";
  if (vendor == Vendor::kGemini) {
    if (!body.contains("contents") || !body["contents"].is_array()) return "contents is required";
    for (const json& c : body["contents"]) {
      if (!c.is_object()) return "a content is not an object";
      // A missing role reads as empty and is refused by the next check.
      const std::string role = c.value("role", "");
      if (role != "user" && role != "model") return "a content's role must be user or model, not " + role;
      call.messages.push_back({role, PartsText(c)});
    }
    if (body.contains("systemInstruction")) call.system = PartsText(body["systemInstruction"]);
    return "";
  }
  if (!body.contains("model") || !body["model"].is_string() || body["model"].get<std::string>().empty())
    return "model is required";
  call.model = body["model"].get<std::string>();
  // Only recorded for the test to look at: the reply is an event stream whatever this says.
  call.stream = body.value("stream", false);
  if (!body.contains("messages") || !body["messages"].is_array()) return "messages is required";
  for (const json& m : body["messages"]) {
    if (!m.is_object() || !m.contains("role") || !m["role"].is_string()) return "a message has no role";
    const std::string role = m["role"].get<std::string>();
    // The system role is accepted inside the list for OpenAI only; Anthropic's system text is read
    // from a top-level field below.
    const bool known = vendor == Vendor::kOpenAI ? role == "system" || role == "user" || role == "assistant"
                                                 : role == "user" || role == "assistant";
    if (!known) return "unknown role " + role;
    if (!m.contains("content")) return "a message has no content";
    if (vendor == Vendor::kAnthropic && !m["content"].is_array()) return "a message's content must be a list";
    call.messages.push_back({role, ContentText(m["content"])});
  }
  if (vendor == Vendor::kAnthropic) {
    if (!body.contains("max_tokens") || !body["max_tokens"].is_number_integer()) return "max_tokens is required";
    call.maxTokens = body["max_tokens"].get<std::int64_t>();
    if (body.contains("system")) {
      if (!body["system"].is_string()) return "system must be a text";
      call.system = body["system"].get<std::string>();
    }
    // The version comes from a request header, so the caller must have put it into the call before
    // this function runs.
    if (call.version.empty()) return "anthropic-version header is required";
  }
  return "";
}

json Unauthorized(Vendor vendor) {
  switch (vendor) {
    case Vendor::kOpenAI:
      return {{"error",
               {{"message", "Incorrect API key provided."},
                {"type", "invalid_request_error"},
                {"param", nullptr},
                {"code", "invalid_api_key"}}}};
    case Vendor::kAnthropic:
      return {{"type", "error"}, {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}};
    case Vendor::kGemini:
      return {{"error", {{"code", 401}, {"message", "API key not valid."}, {"status", "UNAUTHENTICATED"}}}};
  }
  // Reached only by a value outside the three cases.
  return json::object();
}

json BadRequest(Vendor vendor, const std::string& why) {
  // Anthropic wraps its error in an outer object with a type; the other two share the plain form
  // below.
  if (vendor == Vendor::kAnthropic)
    return {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", why}}}};
  return {{"error", {{"message", why}, {"type", "invalid_request_error"}, {"code", 400}}}};
}

// The blank line ends an event, so each string built here is one complete server-sent event.
std::string Data(const json& j) { return "data: " + j.dump() + "\n\n"; }
std::string Named(const char* event, const json& j) { return std::string("event: ") + event + "\n" + Data(j); }

// The pieces of the stream: `lead` chunks before the text, one per text piece, then `tail`.
std::vector<standin::Piece> Paced(const Script& s, std::vector<std::string> lead, std::vector<std::string> text,
                                  std::vector<std::string> tail) {
  std::vector<standin::Piece> out;
  for (auto& l : lead) out.push_back({std::move(l)});
  // The first text piece carries neither pause nor gate, so a client can get some text while the
  // rest is held. Of three pieces, the second and third get both.
  for (std::size_t i = 0; i < text.size(); ++i) {
    standin::Piece p{std::move(text[i])};
    if (i > 0) {
      p.pauseBefore = s.pause;
      p.gate = s.gate;
    }
    out.push_back(std::move(p));
  }
  for (auto& t : tail) {
    standin::Piece p{std::move(t)};
    p.gate = s.gate;  // the end waits too, so that a held reply stays open
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<standin::Piece> OpenAIStream(const Script& s, const std::string& model) {
  const json base = {
      {"id", "chatcmpl-sim"}, {"object", "chat.completion.chunk"}, {"created", 1700000000}, {"model", model}};
  // The opening chunk gives the role with an empty content, before any text. It is the single lead
  // chunk that the cut position in the constructor allows for.
  json first = base;
  first["choices"] =
      json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", ""}}}, {"finish_reason", nullptr}}});
  std::vector<std::string> text;
  for (std::size_t i = 0; i < s.pieces.size(); ++i) {
    json chunk = base;
    // The finish reason rides on the last text chunk, so a script without pieces sends none.
    const bool last = i + 1 == s.pieces.size();
    chunk["choices"] = json::array({{{"index", 0},
                                     {"delta", {{"content", s.pieces[i]}}},
                                     {"finish_reason", last ? json("stop") : json(nullptr)}}});
    text.push_back(Data(chunk));
  }
  // The usage chunk has an empty list of choices. Each piece counts as one token after a prompt of
  // one: three pieces give 1, 3 and 4.
  json usage = base;
  usage["choices"] = json::array();
  usage["usage"] = {
      {"prompt_tokens", 1}, {"completion_tokens", s.pieces.size()}, {"total_tokens", s.pieces.size() + 1}};
  return Paced(s, {Data(first)}, std::move(text), {Data(usage), "data: [DONE]\n\n"});
}

std::vector<standin::Piece> AnthropicStream(const Script& s, const std::string& model) {
  // Three events come before the first text. The constructor adds the same 3 to the cut position,
  // so change both together.
  std::vector<std::string> lead{
      Named("message_start", {{"type", "message_start"},
                              {"message",
                               {{"id", "msg_sim"},
                                {"type", "message"},
                                {"role", "assistant"},
                                {"model", model},
                                {"content", json::array()},
                                {"stop_reason", nullptr},
                                {"stop_sequence", nullptr},
                                {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}}),
      Named("content_block_start",
            {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
      Named("ping", {{"type", "ping"}})};
  std::vector<std::string> text;
  for (const std::string& p : s.pieces)
    text.push_back(
        Named("content_block_delta",
              {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", p}}}}));
  // The text block is closed first, then the stop reason and usage are sent, then the message
  // ends.
  std::vector<std::string> tail{
      Named("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}),
      Named("message_delta", {{"type", "message_delta"},
                              {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                              {"usage", {{"output_tokens", s.pieces.size()}}}}),
      Named("message_stop", {{"type", "message_stop"}})};
  return Paced(s, std::move(lead), std::move(text), std::move(tail));
}

std::vector<standin::Piece> GeminiStream(const Script& s, const std::string& model) {
  std::vector<std::string> text;
  for (std::size_t i = 0; i < s.pieces.size(); ++i) {
    json candidate = {{"content", {{"parts", json::array({{{"text", s.pieces[i]}}})}, {"role", "model"}}},
                      {"index", 0}};
    // There is no closing event here: the last piece itself carries the finish reason, so a script
    // without pieces gives an empty stream.
    if (i + 1 == s.pieces.size()) candidate["finishReason"] = "STOP";
    const json answer = {{"candidates", json::array({candidate})},
                         {"usageMetadata", {{"promptTokenCount", 1}, {"totalTokenCount", 1 + i}}},
                         {"modelVersion", model}};
    // Gemini ends its events with CRLF pairs.
    text.push_back("data: " + answer.dump() + "\r\n\r\n");
  }
  return Paced(s, {}, std::move(text), {});
}

}  // namespace

VendorSim::VendorSim(Options options) : state_(std::make_shared<State>()) {
  server_ = std::make_unique<standin::StandIn>(
      standin::Options{.tls = std::move(options.tls), .bindAddress = options.bindAddress, .port = options.port});
  // The handler holds the state weakly, so the routes stored in the server do not keep it alive; a
  // request that finds it gone gets a 503.
  std::weak_ptr<State> weak = state_;
  auto serve = [weak](Vendor vendor, const standin::Request& req, std::string model) -> standin::Reply {
    auto st = weak.lock();
    if (!st) return {.status = 503};
    Call call;
    call.vendor = vendor;
    call.connection = req.connection;
    call.path = req.path;
    call.key = vendor == Vendor::kOpenAI      ? Bearer(req)
               : vendor == Vendor::kAnthropic ? req.Header("x-api-key")
                                              : req.Header("x-goog-api-key");
    call.version = req.Header("anthropic-version");
    call.body = req.body;
    call.at = req.at;
    // Gemini names the model in the path, so it is set here; for the others ReadBody takes it from
    // the body.
    if (vendor == Vendor::kGemini) call.model = std::move(model);
    std::string wanted;
    Script script;
    {
      // Both are copied so that the lock is not held while the body is parsed and the stream
      // built. Looking up a vendor that was never set adds an empty key and a default script.
      std::lock_guard lock(st->mu);
      wanted = st->keys[vendor];
      script = st->scripts[vendor];
    }
    standin::Reply reply;
    // An empty key turns the check off. The key is tested before the body, so a call refused here
    // keeps its raw body but has no messages read from it.
    if (!wanted.empty() && call.key != wanted) {
      call.problem = "wrong key";
      reply = JsonReply(401, Unauthorized(vendor));
    } else if (std::string why = ReadBody(vendor, call); !why.empty()) {
      call.problem = why;
      reply = JsonReply(400, BadRequest(vendor, why));
    } else {
      reply.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
      reply.pieces = vendor == Vendor::kOpenAI      ? OpenAIStream(script, call.model)
                     : vendor == Vendor::kAnthropic ? AnthropicStream(script, call.model)
                                                    : GeminiStream(script, call.model);
      // The script counts text pieces, while the reply counts all pieces, lead events included. A
      // cut after 2 becomes 3 for OpenAI, 5 for Anthropic and stays 2 for Gemini.
      if (script.cutAfter)
        reply.cutAfter = *script.cutAfter + (vendor == Vendor::kOpenAI ? 1 : vendor == Vendor::kAnthropic ? 3 : 0);
    }
    call.status = reply.status;
    // Recorded before the reply is handed back, so a client that has its answer can already find
    // the call in Calls. Refused calls are recorded too, with their problem and status.
    st->Record(std::move(call));
    return reply;
  };
  server_->Handle("POST", "/v1/chat/completions",
                  [serve](const standin::Request& req) { return serve(Vendor::kOpenAI, req, ""); });
  server_->Handle("POST", "/v1/messages",
                  [serve](const standin::Request& req) { return serve(Vendor::kAnthropic, req, ""); });
  // The Gemini path contains the model name, so it is matched by its two ends here instead of by a
  // fixed route.
  server_->Fallback([serve](const standin::Request& req) -> standin::Reply {
    const std::string prefix = kGeminiPrefix;
    const std::string suffix = kGeminiSuffix;
    const std::string& p = req.path;
    // The length must exceed both ends together, so the model is never empty:
    // /v1beta/models/abc:streamGenerateContent gives abc. Without alt=sse in the target the
    // request falls through to the 404, which is not recorded as a call.
    if (req.method == "POST" && p.rfind(prefix, 0) == 0 && p.size() > prefix.size() + suffix.size() &&
        p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        req.target.find("alt=sse") != std::string::npos)
      return serve(Vendor::kGemini, req, p.substr(prefix.size(), p.size() - prefix.size() - suffix.size()));
    return JsonReply(404, {{"error", {{"message", "no such endpoint"}}}});
  });
}

// The server is destroyed here, before any member goes, so the order in which the members are
// declared does not matter.
VendorSim::~VendorSim() { server_.reset(); }

bool VendorSim::Ok() const { return server_->Ok(); }
std::string VendorSim::Error() const { return server_->Error(); }
unsigned short VendorSim::Port() const { return server_->Port(); }
std::string VendorSim::BaseUrl() const { return server_->BaseUrl(); }

void VendorSim::SetKey(Vendor vendor, const std::string& key) {
  // Takes effect from the next request that reads it; an empty key accepts any.
  std::lock_guard lock(state_->mu);
  state_->keys[vendor] = key;
}

void VendorSim::SetScript(Vendor vendor, Script script) {
  // A reply already being built keeps the copy it took, so a new script changes later requests
  // only.
  std::lock_guard lock(state_->mu);
  state_->scripts[vendor] = std::move(script);
}

void VendorSim::Release(const std::string& gate) { server_->Release(gate); }

std::vector<Call> VendorSim::Calls() const {
  // Returns a copy, so the caller can walk it while more calls come in.
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

bool VendorSim::AwaitCalls(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // Counts every call since the start, not just those made during the wait, so it returns at once
  // when enough are already there. False means the limit passed first.
  return state_->changed.wait_for(lock, limit, [&] { return state_->calls.size() >= n; });
}

std::vector<standin::Connection> VendorSim::Connections() const { return server_->Connections(); }

bool VendorSim::AwaitClosed(std::size_t connection, std::chrono::milliseconds limit) const {
  return server_->AwaitClosed(connection, limit);
}

}  // namespace vm::aisim
