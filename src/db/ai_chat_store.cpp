#include "db/ai_chat_store.h"

#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/sql_values.h"

namespace vm::db {

json::Value AIChatMessage::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["sessionId"] = SessionID;
  v["role"] = Role;
  v["content"] = Content;
  if (!Metadata.empty()) {
    // The column holds JSON; text that is not JSON is answered as the text it is.
    auto parsed = json::TryParse(Metadata);
    v["metadata"] = parsed ? std::move(*parsed) : json::Value(Metadata);
  }
  v["createdAt"] = FormatJsonTime(CreatedAt);
  return v;
}

json::Value AIChatSession::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["title"] = Title;
  if (!UserID.empty()) v["userId"] = UserID;
  v["createdAt"] = FormatJsonTime(CreatedAt);
  v["updatedAt"] = FormatJsonTime(UpdatedAt);
  if (Messages) {
    json::Value list = json::Value::array();
    for (const AIChatMessage& m : *Messages) list.push_back(m.ToJson());
    v["messages"] = std::move(list);
  } else {
    v["messages"] = nullptr;
  }
  return v;
}

namespace {

constexpr const char* kChatSessionColumns = "id, title, user_id, created_at, updated_at";
constexpr const char* kChatMessageColumns = "id, session_id, role, content, metadata, created_at";

AIChatSession ReadChatSession(const SQLite::Statement& q) {
  AIChatSession s;
  s.ID = ReadText(q.getColumn(0));
  s.Title = ReadText(q.getColumn(1));
  s.UserID = ReadText(q.getColumn(2));
  s.CreatedAt = ReadTime(q.getColumn(3));
  s.UpdatedAt = ReadTime(q.getColumn(4));
  return s;
}

AIChatMessage ReadChatMessage(const SQLite::Statement& q) {
  AIChatMessage m;
  m.ID = ReadText(q.getColumn(0));
  m.SessionID = ReadText(q.getColumn(1));
  m.Role = ReadText(q.getColumn(2));
  m.Content = ReadText(q.getColumn(3));
  m.Metadata = ReadText(q.getColumn(4));
  m.CreatedAt = ReadTime(q.getColumn(5));
  return m;
}

}  // namespace

Status InsertChatSession(Database& db, AIChatSession& s) {
  const Time now = Now();
  if (IsZeroTime(s.CreatedAt)) s.CreatedAt = now;
  if (IsZeroTime(s.UpdatedAt)) s.UpdatedAt = now;
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(
        c, std::string("INSERT INTO ai_chat_sessions (") + kChatSessionColumns + ") VALUES (?, ?, ?, ?, ?)");
    q.bind(1, s.ID);
    q.bind(2, s.Title);
    if (s.UserID.empty())
      q.bind(3);
    else
      q.bind(3, s.UserID);
    BindTime(q, 4, s.CreatedAt);
    BindTime(q, 5, s.UpdatedAt);
    q.exec();
  });
}

Result<std::vector<AIChatSession>> ListChatSessions(Database& db) {
  return db.Try([](SQLite::Database& c) {
    SQLite::Statement q(c, std::string("SELECT ") + kChatSessionColumns +
                               " FROM ai_chat_sessions ORDER BY updated_at DESC, rowid DESC");
    std::vector<AIChatSession> out;
    while (q.executeStep()) out.push_back(ReadChatSession(q));
    return out;
  });
}

Result<std::optional<AIChatSession>> FindChatSession(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> std::optional<AIChatSession> {
    SQLite::Statement q(c,
                        std::string("SELECT ") + kChatSessionColumns + " FROM ai_chat_sessions WHERE id = ? LIMIT 1");
    q.bind(1, id);
    if (!q.executeStep()) return std::nullopt;
    AIChatSession s = ReadChatSession(q);
    SQLite::Statement m(
        c, std::string("SELECT ") + kChatMessageColumns + " FROM ai_chat_messages WHERE session_id = ? ORDER BY rowid");
    m.bind(1, id);
    s.Messages.emplace();
    while (m.executeStep()) s.Messages->push_back(ReadChatMessage(m));
    return s;
  });
}

Status TouchChatSession(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "UPDATE ai_chat_sessions SET updated_at = ? WHERE id = ?");
    BindTime(q, 1, Now());
    q.bind(2, id);
    q.exec();
  });
}

Status RenameChatSession(Database& db, const std::string& id, const std::string& title) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "UPDATE ai_chat_sessions SET title = ?, updated_at = ? WHERE id = ?");
    q.bind(1, title);
    BindTime(q, 2, Now());
    q.bind(3, id);
    q.exec();
  });
}

Status DeleteChatSession(Database& db, const std::string& id) {
  return db.Transaction([&](SQLite::Database& c) {
    SQLite::Statement m(c, "DELETE FROM ai_chat_messages WHERE session_id = ?");
    m.bind(1, id);
    m.exec();
    SQLite::Statement s(c, "DELETE FROM ai_chat_sessions WHERE id = ?");
    s.bind(1, id);
    s.exec();
  });
}

Status InsertChatMessage(Database& db, AIChatMessage& m) {
  if (m.ID.empty()) m.ID = NewRecordId();
  if (IsZeroTime(m.CreatedAt)) m.CreatedAt = Now();
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(
        c, std::string("INSERT INTO ai_chat_messages (") + kChatMessageColumns + ") VALUES (?, ?, ?, ?, ?, ?)");
    q.bind(1, m.ID);
    q.bind(2, m.SessionID);
    q.bind(3, m.Role);
    q.bind(4, m.Content);
    if (m.Metadata.empty())
      q.bind(5);
    else
      q.bind(5, m.Metadata);
    BindTime(q, 6, m.CreatedAt);
    q.exec();
  });
}

}  // namespace vm::db
