/*
 * Reads and writes chat sessions and their messages through two field tables, which supply the SQL
 * text, the parameter binding, the row reading and the JSON form. Each operation prepares and runs
 * its statements in a callback given to the Database, which hands back the status or result. Only
 * FindChatSession joins the two tables' records: it reads the session first and then fills its
 * message list. The insert functions write the defaults they choose into the caller's record, so
 * the caller can go on using it.
 */
#include "db/ai_chat_store.h"

#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/field_table.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

// A text that is stored as NULL while empty and left out of the JSON form then (with Omit::kNull);
// otherwise its JSON form is `present`'s. Only written: neither record is decoded from a body.
template <class R, std::string R::*M, json::Value (*present)(const std::string&)>
CustomField<R> EmptyAsNullText() {
  // The JSON reader slot stays null because these fields are not decoded from a body; the other
  // three cover JSON output, column output and column input.
  return {
      [](const R& r) { return (r.*M).empty() ? json::Value() : present(r.*M); },
      nullptr,
      [](const R& r) -> std::optional<std::string> {
        if ((r.*M).empty()) return std::nullopt;
        return r.*M;
      },
      [](R& r, const SQLite::Column& c) {
        r.*M = ReadText(c);
        return Status::Ok();
      },
  };
}

// The plain counterpart of AsJson: the text is not parsed, so a user id of 123 is shown as the
// string "123" and not as a number.
json::Value AsText(const std::string& text) { return text; }

// The column holds JSON; text that is not JSON is answered as the text it is.
json::Value AsJson(const std::string& text) {
  // Metadata {"a":1} is embedded as an object, while abc fails the parse and is shown as the
  // string "abc". Empty text does not get this far, since EmptyAsNullText answers null for it
  // first.
  auto parsed = json::TryParse(text);
  return parsed ? std::move(*parsed) : json::Value(text);
}

// RecordListField takes this function as a template argument, which must be known at compile time;
// the table itself is only built on the first call.
const FieldTable<AIChatMessage>& MessagesOf() { return AIChatMessage::Table(); }

}  // namespace

// The function-local static is built once, on the first call, and shared by later ones; C++ makes
// that first construction safe across threads.
const FieldTable<AIChatMessage>& AIChatMessage::Table() {
  using M = AIChatMessage;
  static const FieldTable<M> t("AIChatMessage", tables::kAIChatMessages,
                               {
                                   {"id", "id", &M::ID},
                                   {"sessionId", "session_id", &M::SessionID},
                                   {"role", "role", &M::Role},
                                   {"content", "content", &M::Content},
                                   {"metadata", "metadata", EmptyAsNullText<M, &M::Metadata, AsJson>(), Omit::kNull},
                                   {"createdAt", "created_at", &M::CreatedAt},
                               });
  return t;
}

// "messages" has an empty column name, so it takes part in the JSON form while its rows come from
// the separate query in FindChatSession.
const FieldTable<AIChatSession>& AIChatSession::Table() {
  using S = AIChatSession;
  static const FieldTable<S> t("AIChatSession", tables::kAIChatSessions,
                               {
                                   {"id", "id", &S::ID},
                                   {"title", "title", &S::Title},
                                   {"userId", "user_id", EmptyAsNullText<S, &S::UserID, AsText>(), Omit::kNull},
                                   {"createdAt", "created_at", &S::CreatedAt},
                                   {"updatedAt", "updated_at", &S::UpdatedAt},
                                   {"messages", "", RecordListField<S, AIChatMessage, &S::Messages, MessagesOf>()},
                               });
  return t;
}

json::Value AIChatMessage::ToJson() const { return Table().ToJson(*this); }
json::Value AIChatSession::ToJson() const { return Table().ToJson(*this); }

Status InsertChatSession(Database& db, AIChatSession& s) {
  // One clock reading serves both fields, so a new session starts with equal times. The id is not
  // filled in here, unlike in InsertChatMessage, so the caller must set it.
  const Time now = Now();
  if (IsZeroTime(s.CreatedAt)) s.CreatedAt = now;
  if (IsZeroTime(s.UpdatedAt)) s.UpdatedAt = now;
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, AIChatSession::Table().InsertSql());
    AIChatSession::Table().Bind(q, s, 1, FormatDbTime);
    q.exec();
  });
}

Result<std::vector<AIChatSession>> ListChatSessions(Database& db) {
  return db.Try([](SQLite::Database& c) {
    // The rowid settles ties: of two sessions with the same updated_at, the one with the higher
    // rowid comes first.
    SQLite::Statement q(c, AIChatSession::Table().SelectSql() + " ORDER BY updated_at DESC, rowid DESC");
    return AIChatSession::Table().ReadAll(q);
  });
}

Result<std::optional<AIChatSession>> FindChatSession(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<std::optional<AIChatSession>> {
    SQLite::Statement q(c, AIChatSession::Table().SelectSql() + " WHERE id = ? LIMIT 1");
    q.bind(1, id);
    Result<AIChatSession> s = AIChatSession::Table().ReadOne(q);
    // A missing row is a normal answer here, an empty optional; other errors are passed on.
    if (!s) {
      if (IsRecordNotFound(s.error())) return std::optional<AIChatSession>();
      return s.error();
    }
    // Ordering by rowid keeps the messages in insertion order even when their times are equal or
    // the clock was set back.
    SQLite::Statement m(c, AIChatMessage::Table().SelectSql() + " WHERE session_id = ? ORDER BY rowid");
    m.bind(1, id);
    Result<std::vector<AIChatMessage>> messages = AIChatMessage::Table().ReadAll(m);
    if (!messages) return messages.error();
    // Set even when no message was found, so a loaded session without messages holds an empty
    // list, distinct from one that was not loaded.
    s->Messages = std::move(*messages);
    return std::optional<AIChatSession>(std::move(*s));
  });
}

// Moves the session to the front of ListChatSessions. InsertChatMessage does not change the
// session's row, so a caller that wants a new message to count as activity must call this too.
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
  // Both deletes belong together: if the second fails, the transaction keeps the session from
  // losing its messages while it stays listed.
  return db.Transaction([&](SQLite::Database& c) {
    SQLite::Statement m(c, "DELETE FROM ai_chat_messages WHERE session_id = ?");
    m.bind(1, id);
    m.exec();
    SQLite::Statement s(c, "DELETE FROM ai_chat_sessions WHERE id = ?");
    s.bind(1, id);
    s.exec();
  });
}

// The generated id and time stay in `m` even when the insert fails. The session id is not looked
// up first, so the caller must know that the session exists.
Status InsertChatMessage(Database& db, AIChatMessage& m) {
  if (m.ID.empty()) m.ID = NewRecordId();
  if (IsZeroTime(m.CreatedAt)) m.CreatedAt = Now();
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, AIChatMessage::Table().InsertSql());
    AIChatMessage::Table().Bind(q, m, 1, FormatDbTime);
    q.exec();
  });
}

}  // namespace vm::db
