// POST /api/ai/chat: the browser's conversation goes to the role's provider and the reply comes
// back as server-sent events, one event per piece, each written (and so flushed) on its own:
//
//   data: {"role":"assistant","run_id":"…","type":"TEXT_MESSAGE_START"}
//   data: {"delta":"Hel","role":"assistant","run_id":"…","type":"TEXT_MESSAGE_CONTENT"}
//   data: {"finishReason":"stop","role":"assistant","run_id":"…","type":"RUN_FINISHED"}
//
// The last message of the request is stored as the user's, the whole reply as the assistant's
// once it has ended. A client that leaves ends the answer at once: the vendor call is cancelled,
// no finish event is written and no reply stored.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ai/ai_routes.h"
#include "ai/chat_text.h"
#include "ai/manager.h"
#include "core/log.h"
#include "db/ai_chat_store.h"
#include "db/database.h"

namespace vm::ai {
namespace {

using namespace std::chrono_literals;

// How long the stream waits for a piece before it looks whether the client is still there.
constexpr auto kPresenceCheck = 200ms;

struct ChatBody {
  std::vector<db::AIChatMessage> messages;
  std::string role;
  std::string sessionId;
};

bool IsStringOrAbsent(const json::Value& obj, const char* key) {
  const json::Value* v = json::Member(obj, key);
  return v == nullptr || v->is_null() || v->is_string();
}

std::optional<ChatBody> ReadChatBody(const std::string& text) {
  auto body = json::TryParse(text);
  if (!body || !body->is_object()) return std::nullopt;
  if (!IsStringOrAbsent(*body, "role") || !IsStringOrAbsent(*body, "sessionId")) return std::nullopt;
  ChatBody out;
  out.role = json::GetString(*body, "role");
  out.sessionId = json::GetString(*body, "sessionId");
  const json::Value* messages = json::Member(*body, "messages");
  if (messages == nullptr || messages->is_null()) return out;
  if (!messages->is_array()) return std::nullopt;
  const auto raw = RawMessageContents(text);
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const json::Value& m = (*messages)[i];
    if (!m.is_object() || !IsStringOrAbsent(m, "id") || !IsStringOrAbsent(m, "role")) return std::nullopt;
    if (const json::Value* parts = json::Member(m, "parts"); parts != nullptr && !parts->is_null()) {
      if (!parts->is_array()) return std::nullopt;
      for (const json::Value& p : *parts)
        if (!p.is_object() || !IsStringOrAbsent(p, "type") || !IsStringOrAbsent(p, "text") ||
            !IsStringOrAbsent(p, "content"))
          return std::nullopt;
    }
    db::AIChatMessage msg;
    msg.ID = json::GetString(m, "id");
    msg.Role = json::GetString(m, "role");
    msg.Content = MessageText(m, i < raw.size() ? raw[i] : std::nullopt);
    out.messages.push_back(std::move(msg));
  }
  return out;
}

std::string Event(json::Value members) { return "data: " + json::Dump(members) + "\n\n"; }

// Streams the reply, then stores it; runs on the request's task once the headers are out.
void StreamReply(http::StreamWriter& out, ChatStream& stream, db::Database& db, const std::string& sessionId,
                 const std::string& runId) {
  if (!out.Write(Event(json::Map({{"role", "assistant"}, {"run_id", runId}, {"type", "TEXT_MESSAGE_START"}})))) {
    stream.Cancel();
    return;
  }
  std::string reply;
  std::string piece;
  for (;;) {
    const ChatStream::Next next = stream.Take(piece, kPresenceCheck);
    if (next == ChatStream::Next::kPiece) {
      reply += piece;
      // A write into the socket's buffer succeeds after the client has gone; asking is what tells.
      if (!out.Write(Event(json::Map(
              {{"delta", piece}, {"role", "assistant"}, {"run_id", runId}, {"type", "TEXT_MESSAGE_CONTENT"}}))) ||
          !out.Connected()) {
        stream.Cancel();
        return;
      }
      continue;
    }
    if (!out.Connected()) {
      stream.Cancel();
      return;
    }
    if (next == ChatStream::Next::kEnd) break;
  }
  if (!out.Write(Event(
          json::Map({{"finishReason", "stop"}, {"role", "assistant"}, {"run_id", runId}, {"type", "RUN_FINISHED"}}))))
    return;
  if (reply.empty()) return;
  db::AIChatMessage answer;
  answer.SessionID = sessionId;
  answer.Role = "assistant";
  answer.Content = std::move(reply);
  (void)db::InsertChatMessage(db, answer);
}

http::Response HandleChat(Manager& manager, db::Database& db, const http::Request& req) {
  auto body = ReadChatBody(req.body);
  if (!body) return http::ErrorReply(400, "Invalid request body");
  const std::string role = body->role.empty() ? "assistant" : body->role;
  std::string sessionId = body->sessionId.empty() ? req.QueryOr("sessionId", "") : body->sessionId;

  if (!sessionId.empty()) {
    (void)db::TouchChatSession(db, sessionId);
  } else {
    db::AIChatSession session;
    session.ID = db::NewRecordId();
    session.Title = body->messages.empty() ? kNewConversation : SessionTitle(body->messages.front().Content);
    if (Status st = db::InsertChatSession(db, session); !st)
      log::Error("Failed to create AI session", {{"error", st.error()}});
    sessionId = session.ID;
  }
  if (!body->messages.empty()) {
    db::AIChatMessage last = body->messages.back();
    last.SessionID = sessionId;
    last.Role = "user";
    (void)db::InsertChatMessage(db, last);
  }

  auto provider = manager.GetProvider(role);
  if (!provider) return http::ErrorReply(503, "AI Provider not available: " + provider.error().Message());
  auto run = manager.GetRunConfig(role);
  const db::AIRole settings = run ? *run : db::AIRole{};
  log::Info(
      "Starting AI Chat Stream",
      {{"role", role}, {"provider", settings.Provider}, {"model", settings.Model}, {"baseUrl", settings.BaseURL}});

  // The stream's own stop is its context: the reply ends when the answer does.
  auto started = (*provider)->StreamChat({}, ChatRequest{.messages = body->messages, .model = settings.Model});
  if (!started) return http::ErrorReply(500, "Failed to start AI stream: " + started.error().Message());
  std::shared_ptr<ChatStream> stream = std::move(*started);

  http::Response r;
  r.status = 200;
  r.SetHeader("Content-Type", "text/event-stream");
  r.SetHeader("Cache-Control", "no-cache");
  r.SetHeader("Connection", "keep-alive");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.SetHeader("X-Session-Id", sessionId);
  r.stream = [stream, &db, sessionId, runId = db::NewRecordId()](http::StreamWriter& out) {
    StreamReply(out, *stream, db, sessionId, runId);
  };
  return r;
}

}  // namespace

void RegisterChatRoute(const http::Routes::Group& group, Manager& manager, db::Database& db) {
  group.Post("/chat", [&manager, &db](http::Request& req) { return HandleChat(manager, db, req); });
}

}  // namespace vm::ai
