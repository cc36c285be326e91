// The AI assistant against the running server: its configuration through /api/settings/ai with
// the keys sealed in the stored row and masked in every answer, and the chat over server-sent
// events against the vendors' stand-in (HTTPS with a throwaway CA trusted through VM_CA_FILE,
// plain HTTP for a local Ollama), with the sessions it stores, a client that leaves in the middle
// of a reply, and a stop of the server during one.
#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "ai_vendor_sim.h"
#include "harness.h"
#include "support/test_ca.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;
using aisim::Vendor;
using testsupport::TestCa;

// A chat answer as it came over the wire: the status, every header line as sent, the events.
struct ChatAnswer {
  // Stays 0 until the blank line after the headers has arrived, so a non-zero status also means
  // that the headers are complete.
  int status = 0;
  // A list of pairs and not a map, so that a header sent twice stays visible as two entries.
  std::vector<std::pair<std::string, std::string>> headers{};  // names in lower case
  std::string body{};                                          // de-chunked
  // Holds whole events alone; one whose closing blank line has not arrived is left out until it
  // does.
  std::vector<json::Value> events{};
  // Empty when the answer ended as it should or the caller's condition held; otherwise the reason
  // why reading stopped.
  std::string error{};

  // Expects `name` in lower case, as Parse stores it. Answers the first match, and "" for a header
  // that is absent, which looks the same as one sent empty.
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "";
  }
  // Header() would hide a repeated header by answering the first one; the count shows whether it
  // was sent once.
  std::size_t HeaderCount(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += h.first == name ? 1 : 0;
    return n;
  }
};

// A plain HTTP/1.1 client on a socket of its own, so that the test sees each header line and can
// hang up in the middle of the answer.
class ChatClient {
 public:
  // A constructor has no result to return, so a failed connect is kept in error_, and Send then
  // refuses to send.
  explicit ChatClient(const std::string& port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) error_ = "connect failed";
  }
  ~ChatClient() { Close(); }
  // May be called by a test before the destructor calls it again: fd_ becomes -1, so the second
  // call does not close a descriptor number that something else may have taken meanwhile.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // `query` is appended to the path as given, so it must bring its own "?". The request does not
  // ask for the connection to be closed, and HTTP/1.1 then keeps it open after the answer, which
  // is why Parse works out the end from the body's framing.
  bool Send(const std::string& body, const std::string& query = "") {
    const std::string req = "POST /api/ai/chat" + query +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a connection the peer has closed into a failed send; without it SIGPIPE
    // would end the whole test program. A partly sent request counts as a failure too.
    return error_.empty() && ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }

  // Reads until `done` holds for what came so far, the server ends the answer, or `limit`.
  ChatAnswer Read(const std::function<bool(const ChatAnswer&)>& done, std::chrono::milliseconds limit = 60s) {
    ChatAnswer a;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Parsing comes before waiting, so bytes that an earlier Read left in raw_ can satisfy this
      // call without any new data.
      Parse(a);
      // `done` is asked only once the headers are in, so it may rely on a real status. With a null
      // `done` the loop runs to the end of the answer.
      if (finished_ || (a.status != 0 && done && done(a))) return a;
      pollfd p{fd_, POLLIN, 0};
      // Waits in steps of 100 ms, so that the deadline is still checked while the server sends
      // nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means the peer closed, a negative number an error. An answer with neither chunked
      // coding nor a Content-Length never sets finished_, so it ends here with an error, though
      // the body that arrived is still in `a`.
      if (n <= 0) {
        Parse(a);
        if (!finished_) a.error = "the connection ended";
        return a;
      }
      raw_.append(buf, static_cast<std::size_t>(n));
    }
    a.error = "no end in time";
    return a;
  }

 private:
  // Builds the answer anew from all of raw_ at each call instead of keeping a position between
  // calls. A header block, chunk or event cut off by a recv boundary is skipped for now and found
  // whole once the rest has come.
  void Parse(ChatAnswer& a) {
    const auto end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    // Drops the result of the previous pass; without this, each new pass would add the same
    // headers, body and events again.
    a = {};
    // `at` stands on the line break before the next header line, so a line starts at at + 2. The
    // loop ends when `at` reaches `end`, the break that closes the last header.
    std::size_t at = raw_.find("\r\n");
    // "HTTP/1.1 " takes nine characters, so for "HTTP/1.1 200 OK" the three characters from
    // position 9 are "200".
    a.status = std::stoi(raw_.substr(9, 3));
    bool chunked = false;
    while (at < end) {
      const std::size_t next = raw_.find("\r\n", at + 2);
      const std::string line = raw_.substr(at + 2, next - at - 2);
      at = next;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
      // plain char can hold for bytes above 127.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "transfer-encoding" && value == "chunked") chunked = true;
      a.headers.emplace_back(name, value);
    }
    std::size_t pos = end + 4;
    if (!chunked) {
      a.body = raw_.substr(pos);
      const std::string length = a.Header("content-length");
      // Without a Content-Length there is no way to know the end from the bytes, so finished_
      // stays false and Read goes on until the connection closes or time runs out.
      finished_ = !length.empty() && a.body.size() >= std::stoul(length);
    } else {
      for (;;) {
        const auto lineEnd = raw_.find("\r\n", pos);
        if (lineEnd == std::string::npos) break;
        // Chunk sizes are hexadecimal. For "5\r\nhello\r\n" at pos 0, lineEnd is 1 and size 5, so
        // 1 + 2 + 5 + 2 = 10 bytes must be present, and the next chunk starts at 10.
        const std::size_t size = std::stoul(raw_.substr(pos, lineEnd - pos), nullptr, 16);
        // A chunk of size zero marks the end of the body; this is what finishes a streamed answer
        // while the connection stays open.
        if (size == 0) {
          finished_ = true;
          break;
        }
        // The chunk has not arrived in full; nothing of it is added, and the next pass reads it
        // from its size line again.
        if (raw_.size() < lineEnd + 2 + size + 2) break;
        a.body += raw_.substr(lineEnd + 2, size);
        pos = lineEnd + 2 + size + 2;
      }
    }
    // An event must begin exactly at `from` and end with an empty line, or the scan stops. For
    // `data: {"a":1}` and its empty line, start is 0 and stop 13, so 7 characters from position 6
    // are parsed and the next event is sought at 15.
    for (std::size_t from = 0;;) {
      const auto start = a.body.find("data: ", from);
      const auto stop = a.body.find("\n\n", from);
      if (start != from || stop == std::string::npos) break;
      a.events.push_back(json::Parse(a.body.substr(start + 6, stop - start - 6)));
      from = stop + 2;
    }
  }

  // -1 once closed.
  int fd_ = -1;
  std::string error_;
  // All bytes received so far, headers included; never shortened, since each Parse starts from its
  // beginning.
  std::string raw_;
  // Set by Parse and never reset, so one client serves one request and its answer.
  bool finished_ = false;
};

// One whole chat on a new connection, read to its end or for at most Read's default limit. A
// failed send gives status 0, so a test's status check fails and can print the error.
ChatAnswer Chat(const ServerProcess& srv, const std::string& body, const std::string& query = "") {
  ChatClient c(srv.Port());
  if (!c.Send(body, query)) return {.error = "send failed"};
  return c.Read(nullptr);
}

// An event without a type gives "" and is not skipped, so the list is as long as the events and a
// comparison also catches a malformed one.
std::vector<std::string> Types(const ChatAnswer& a) {
  std::vector<std::string> out;
  for (const auto& e : a.events) out.push_back(e.value("type", ""));
  return out;
}

// Reads the row from the database file itself, because the settings route masks the key and could
// not show how it is stored. Opened read-only, as the server may be running on the same file;
// answers "" when there is no row.
std::string StoredAiConfig(const ServerProcess& srv) {
  SQLite::Database db(srv.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT value FROM system_settings WHERE key = 'ai_config'");
  return q.executeStep() ? q.getColumn(0).getString() : std::string();
}

class AiChat : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.Ok()) << ca_.Error();
    auto cert = ca_.Issue({"127.0.0.1"});
    sim_ = std::make_unique<aisim::VendorSim>(aisim::Options{.tls = standin::TlsIdentity{cert.certPem, cert.keyPem}});
    ASSERT_TRUE(sim_->Ok()) << sim_->Error();
    srv_.SetEnv("VM_CA_FILE", ca_.CaFile());
    srv_.SetEnv("VM_ANTHROPIC_BASE_URL", sim_->BaseUrl());
    srv_.SetEnv("VM_GEMINI_BASE_URL", sim_->BaseUrl());
  }

  // Saves a configuration; answers its reply.
  HttpReply Configure(const std::string& body) { return Http("POST", srv_.Url("/api/settings/ai"), body, kJson); }
  // A failed ASSERT in here ends only this helper, not the calling test, which then runs on
  // without the configuration.
  void UseOpenAI(const std::string& key = "sk-test-1") {
    auto r = Configure(R"({"provider":"openai","model":"m1","apiKey":")" + key + R"(","baseUrl":")" + sim_->BaseUrl() +
                       R"(/v1"})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  json::Value Session(const std::string& id) { return Data(Http("GET", srv_.Url("/api/ai/sessions/" + id))); }

  TestCa ca_;
  std::unique_ptr<aisim::VendorSim> sim_;
  ServerProcess srv_;
};

TEST_F(AiChat, TheConfigurationIsStoredSealedAndShownMasked) {
  sim_->SetKey(Vendor::kOpenAI, "sk-test-1");
  srv_.StartHealthy();
  auto fresh = Http("GET", srv_.Url("/api/settings/ai"));
  ASSERT_EQ(fresh.status, 200);
  // What is answered before anything was saved: defaults and an empty key, not the mask, so a
  // client can tell that no key is set.
  EXPECT_EQ(Body(fresh), json::Parse(R"({"success":true,"data":{"mode":"basic","provider":"gemini",)"
                                     R"("model":"gemini-2.0-flash","apiKey":"","roles":{}}})"));
  // The generic settings listing must leave this row out, or it would be a second way to read the
  // configuration.
  EXPECT_FALSE(Contains(Http("GET", srv_.Url("/api/system/settings")).body, "ai_config"));

  auto saved =
      Configure(R"({"provider":"openai","model":"m1","apiKey":"sk-test-1","baseUrl":")" + sim_->BaseUrl() + R"(/v1"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Data(saved)["apiKey"], "***MASKED***");
  EXPECT_EQ(Data(Http("GET", srv_.Url("/api/settings/ai")))["apiKey"], "***MASKED***");
  std::string stored = StoredAiConfig(srv_);
  // A prefix check, since the sealed text after the marker is not known here. The request named no
  // mode, and the row keeps that as "" instead of the default "basic".
  EXPECT_EQ(stored.rfind(R"({"mode":"","provider":"openai","model":"m1","apiKey":"enc:v1:)", 0), 0u) << stored;
  EXPECT_FALSE(Contains(stored, "sk-test-1"));
  EXPECT_FALSE(Contains(srv_.Log(), "sk-test-1"));

  // The marker keeps the key: the vendor still sees it.
  auto kept = Configure(R"({"provider":"openai","model":"m1","apiKey":"***MASKED***","baseUrl":")" + sim_->BaseUrl() +
                        R"(/v1"})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  // The key can be read back neither from the route nor from the row, so a chat is used to see
  // which one the server really sends to the vendor.
  auto chat = Chat(srv_, R"({"messages":[{"id":"k1","role":"user","content":"key?"}]})");
  ASSERT_EQ(chat.status, 200) << chat.error;
  ASSERT_TRUE(sim_->AwaitCalls(1));
  EXPECT_EQ(sim_->Calls().back().key, "sk-test-1");
  EXPECT_EQ(sim_->Calls().back().status, 200);

  // An empty key clears it; a body that is not JSON changes nothing.
  ASSERT_EQ(Configure(R"({"provider":"openai","model":"m1","apiKey":""})").status, 200);
  EXPECT_EQ(Data(Http("GET", srv_.Url("/api/settings/ai")))["apiKey"], "");
  auto bad = Configure("{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Body(bad)["success"], false);
  // Only the start is compared; what follows is the detail of the parse error.
  EXPECT_EQ(Body(bad)["error"].get<std::string>().rfind("Invalid configuration format: ", 0), 0u) << bad.body;

  // A row written with a plain key and no roles through the generic endpoint: sealed at the next
  // start, "roles" answered as null.
  auto put = Http("PUT", srv_.Url("/api/system/settings"),
                  json::Dump(json::Map({{"key", "ai_config"},
                                        {"value", R"({"mode":"basic","provider":"openai","model":"m2",)"
                                                  R"("apiKey":"sk-plain-2","roles":null})"}})),
                  kJson);
  ASSERT_EQ(put.status, 200) << put.body;
  // Confirms the starting point: the generic endpoint stores the text unsealed. Without this the
  // check after the restart could pass without the start having sealed anything.
  ASSERT_TRUE(Contains(StoredAiConfig(srv_), "sk-plain-2"));
  ASSERT_EQ(srv_.Stop(), 0);
  srv_.StartHealthy();
  stored = StoredAiConfig(srv_);
  EXPECT_FALSE(Contains(stored, "sk-plain-2")) << stored;
  EXPECT_TRUE(Contains(stored, R"("apiKey":"enc:v1:)")) << stored;
  const json::Value after = Data(Http("GET", srv_.Url("/api/settings/ai")));
  EXPECT_EQ(after["apiKey"], "***MASKED***");
  EXPECT_TRUE(after["roles"].is_null()) << after.dump();
  // Sealing replaced the key inside the row and left the other settings as they were.
  EXPECT_EQ(after["model"], "m2");
}

TEST_F(AiChat, AChatStreamsTheReplyAndStoresTheConversation) {
  sim_->SetKey(Vendor::kOpenAI, "sk-test-1");
  sim_->SetScript(Vendor::kOpenAI, {.pieces = {"Hi", " there", "!"}});
  srv_.StartHealthy();
  UseOpenAI();

  auto a = Chat(srv_, R"({"messages":[{"id":"u1","role":"user","content":"Hello"}]})");
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.Header("content-type"), "text/event-stream");
  EXPECT_EQ(a.Header("cache-control"), "no-cache");
  // Counted as well as compared, because Header() alone would not notice a second Connection line.
  EXPECT_EQ(a.HeaderCount("connection"), 1u);
  EXPECT_EQ(a.Header("connection"), "keep-alive");
  EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
  const std::string session = a.Header("x-session-id");
  ASSERT_EQ(session.size(), 36u);
  // Three scripted pieces give four content events, since the vendor's first chunk carries only
  // the role; with start and finish that makes six.
  EXPECT_EQ(Types(a), (std::vector<std::string>{"TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_CONTENT",
                                                "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_CONTENT", "RUN_FINISHED"}));
  // The check above does not stop the test, so the size is asserted before events are read by
  // index.
  ASSERT_EQ(a.events.size(), 6u);
  const std::string run = a.events[0]["run_id"];
  for (const auto& e : a.events) {
    EXPECT_EQ(e["run_id"], run);
    EXPECT_EQ(e["role"], "assistant");
  }
  EXPECT_EQ(a.events[1]["delta"], "");  // the role-only chunk
  EXPECT_EQ(a.events[2]["delta"], "Hi");
  EXPECT_EQ(a.events[5]["finishReason"], "stop");
  // Members in alphabetical order, one event per write.
  EXPECT_EQ(a.body.substr(0, a.body.find('\n')),
            R"(data: {"role":"assistant","run_id":")" + run + R"(","type":"TEXT_MESSAGE_START"})");

  json::Value s = Session(session);
  EXPECT_EQ(s["title"], "Hello");
  ASSERT_EQ(s["messages"].size(), 2u) << s.dump();
  EXPECT_EQ(s["messages"][0]["id"], "u1");
  EXPECT_EQ(s["messages"][0]["role"], "user");
  EXPECT_EQ(s["messages"][0]["content"], "Hello");
  EXPECT_EQ(s["messages"][1]["role"], "assistant");
  // The stored reply is the three pieces joined, in one message.
  EXPECT_EQ(s["messages"][1]["content"], "Hi there!");
  EXPECT_FALSE(s.contains("userId"));

  // A whole conversation on a session: the vendor gets all of it, the session only the last.
  auto b = Chat(
      srv_,
      R"({"sessionId":")" + session +
          R"(","messages":[{"id":"u1","role":"user","content":"Hello"},)"
          R"({"id":"a1","role":"assistant","content":"Hi there!"},{"id":"u2","role":"assistant","content":"More"}]})");
  ASSERT_EQ(b.status, 200) << b.error;
  EXPECT_EQ(b.Header("x-session-id"), session);
  // Three messages reach the vendor, but the session grows from two to four: the last one sent,
  // u2, and the new reply. The earlier two are not stored a second time.
  EXPECT_EQ(sim_->Calls().back().messages.size(), 3u);
  s = Session(session);
  ASSERT_EQ(s["messages"].size(), 4u) << s.dump();
  EXPECT_EQ(s["messages"][2]["id"], "u2");
  EXPECT_EQ(s["messages"][2]["role"], "user");  // whatever role the browser gave

  // The list is newest first: chatting in the older session (by the query parameter) moves it up.
  auto older = Data(Http("POST", srv_.Url("/api/ai/sessions"), R"({"title":"Old one"})", kJson));
  ASSERT_TRUE(older.contains("id"));
  EXPECT_EQ(older["title"], "Old one");
  const std::string old = older["id"];
  auto list = Data(Http("GET", srv_.Url("/api/ai/sessions")));
  ASSERT_GE(list.size(), 2u);
  // The empty session was created after the last chat in the other one, so it comes first; this
  // makes the change of order after the next chat meaningful.
  EXPECT_EQ(list[0]["id"], old);
  // The list carries no messages; they come with the single session.
  EXPECT_TRUE(list[0]["messages"].is_null());
  ASSERT_EQ(Chat(srv_, R"({"messages":[{"role":"user","content":"again"}]})", "?sessionId=" + session).status, 200);
  list = Data(Http("GET", srv_.Url("/api/ai/sessions")));
  EXPECT_EQ(list[0]["id"], session);

  // Titles cut on a character boundary; renames and deletes.
  auto t31 = Chat(srv_, R"({"messages":[{"role":"user","content":")" + std::string(31, 'x') + R"("}]})");
  // 31 bytes are cut to 27 plus "...", 30 in all.
  EXPECT_EQ(Session(t31.Header("x-session-id"))["title"], std::string(27, 'x') + "...");
  // Each of these letters takes two bytes. Twenty of them are 40 bytes, so the title is cut,
  // although it has fewer than 30 characters: the limit counts bytes. Byte 27 would be the first
  // half of the fourteenth letter, so the cut moves back to 26 bytes, which is thirteen whole
  // letters.
  std::string e20, e13;
  for (int i = 0; i < 20; ++i) e20 += "\xC3\xA9";
  for (int i = 0; i < 13; ++i) e13 += "\xC3\xA9";
  auto te = Chat(srv_, R"({"messages":[{"role":"user","content":")" + e20 + R"("}]})");
  EXPECT_EQ(Session(te.Header("x-session-id"))["title"], e13 + "...");
  auto empty = Http("PATCH", srv_.Url("/api/ai/sessions/" + old + "/title"), R"({"title":""})", kJson);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Body(empty), json::Parse(R"({"error":"Title is required"})"));
  auto renamed = Http("PATCH", srv_.Url("/api/ai/sessions/" + old + "/title"), R"({"title":"New name"})", kJson);
  EXPECT_EQ(Body(renamed), json::Parse(R"({"success":true,"data":{"title":"New name"}})"));
  // Deleting a session that does not exist counts as success, so a repeated delete does no harm.
  EXPECT_EQ(Body(Http("DELETE", srv_.Url("/api/ai/sessions/no-such-id"))), json::Parse(R"({"success":true})"));
  ASSERT_EQ(Http("DELETE", srv_.Url("/api/ai/sessions/" + session)).status, 200);
  auto gone = Http("GET", srv_.Url("/api/ai/sessions/" + session));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Body(gone), json::Parse(R"({"error":"Session not found"})"));
  {
    // The route answers 404 for the deleted session whether or not its messages remain, so the
    // table itself is asked.
    SQLite::Database db(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT count(*) FROM ai_chat_messages WHERE session_id = ?");
    q.bind(1, session);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt(), 0);
  }
  EXPECT_EQ(Body(Http("POST", srv_.Url("/api/ai/chat"), "{", kJson)),
            json::Parse(R"({"error":"Invalid request body"})"));
  // Valid JSON of the wrong shape, a string where the list belongs, is refused like a broken body.
  EXPECT_EQ(Http("POST", srv_.Url("/api/ai/chat"), R"({"messages":"Hello"})", kJson).status, 400);

  // No messages: a new conversation, nothing stored, the vendor asked with none.
  auto nothing = Chat(srv_, R"({"messages":[]})");
  ASSERT_EQ(nothing.status, 200) << nothing.error;
  auto ns = Session(nothing.Header("x-session-id"));
  EXPECT_EQ(ns["title"], "New Conversation");
  ASSERT_EQ(ns["messages"].size(), 1u);  // only the reply
  EXPECT_EQ(ns["messages"][0]["role"], "assistant");
  EXPECT_TRUE(sim_->Calls().back().messages.empty());

  // A session id without a session: the messages go under it, yet there is no such session.
  auto orphan = Chat(srv_, R"({"sessionId":"no-such-session","messages":[{"role":"user","content":"x"}]})");
  ASSERT_EQ(orphan.status, 200);
  EXPECT_EQ(orphan.Header("x-session-id"), "no-such-session");
  EXPECT_EQ(Http("GET", srv_.Url("/api/ai/sessions/no-such-session")).status, 404);
  EXPECT_FALSE(Contains(Http("GET", srv_.Url("/api/ai/sessions")).body, "no-such-session"));
}

TEST_F(AiChat, EachVendorReceivesItsOwnFormAndUnknownProvidersAreUnavailable) {
  sim_->SetKey(Vendor::kAnthropic, "ak-1");
  sim_->SetKey(Vendor::kGemini, "gk-1");
  srv_.StartHealthy();
  const std::string conversation = R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"Q"}]})";

  ASSERT_EQ(Configure(R"({"provider":"anthropic","model":"claude-t","apiKey":"ak-1"})").status, 200);
  auto an = Chat(srv_, conversation);
  ASSERT_EQ(an.status, 200) << an.error;
  // Unlike the OpenAI stream above, no event with an empty delta comes first, so two pieces make
  // four events.
  EXPECT_EQ(Types(an).size(), 4u);  // start, "Hel", "lo", finish
  aisim::Call c = sim_->Calls().back();
  EXPECT_EQ(c.vendor, Vendor::kAnthropic);
  // The configuration names no limit, so this one is the server's own.
  EXPECT_EQ(c.maxTokens, 4096);
  // The system message is taken out of the conversation and sent in a field of its own, here with
  // a line break after it and for Gemini without one; that is why one message is left.
  EXPECT_EQ(c.system, "S\n");
  EXPECT_EQ(c.messages.size(), 1u);

  ASSERT_EQ(Configure(R"({"provider":"gemini","model":"gemini-t","apiKey":"gk-1"})").status, 200);
  auto ge = Chat(srv_, conversation);
  ASSERT_EQ(ge.status, 200) << ge.error;
  EXPECT_EQ(Types(ge).size(), 4u);
  c = sim_->Calls().back();
  EXPECT_EQ(c.vendor, Vendor::kGemini);
  // For Gemini the model is part of the path.
  EXPECT_EQ(c.path, "/v1beta/models/gemini-t:streamGenerateContent");
  EXPECT_EQ(c.system, "S");
  EXPECT_EQ(c.messages.size(), 1u);  // an empty history and the one message

  // A vendor that refuses the key: start and finish only, and no reply stored.
  sim_->SetKey(Vendor::kGemini, "other");
  auto refused = Chat(srv_, conversation);
  // The vendor's refusal does not show in the HTTP status; the only sign in the answer is that no
  // content event comes between start and finish.
  ASSERT_EQ(refused.status, 200);
  EXPECT_EQ(Types(refused), (std::vector<std::string>{"TEXT_MESSAGE_START", "RUN_FINISHED"}));
  auto rs = Session(refused.Header("x-session-id"));
  ASSERT_EQ(rs["messages"].size(), 1u);
  EXPECT_EQ(rs["messages"][0]["role"], "user");

  // Unknown names and no provider: 503 before any event, the session and the message kept.
  ASSERT_EQ(Configure(R"({"provider":"OpenAI","model":"m","apiKey":"k"})").status, 200);
  auto unknown = Http("POST", srv_.Url("/api/ai/chat"), R"({"messages":[{"role":"user","content":"x"}]})", kJson);
  EXPECT_EQ(unknown.status, 503);
  EXPECT_EQ(Body(unknown), json::Parse(R"({"error":"AI Provider not available: unsupported provider: OpenAI"})"));
  ASSERT_EQ(Configure(R"({"provider":"","model":"m"})").status, 200);
  // Taken before the refused chat, to show that it still creates exactly one session.
  const std::size_t before = Data(Http("GET", srv_.Url("/api/ai/sessions"))).size();
  auto none =
      Http("POST", srv_.Url("/api/ai/chat"), R"({"messages":[{"id":"n1","role":"user","content":"lost"}]})", kJson);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(Body(none), json::Parse(R"({"error":"AI Provider not available: no provider configured"})"));
  auto sessions = Data(Http("GET", srv_.Url("/api/ai/sessions")));
  ASSERT_EQ(sessions.size(), before + 1);
  // The newest session comes first in the list, so index 0 is the one the refused chat made.
  EXPECT_EQ(Session(sessions[0]["id"])["messages"][0]["id"], "n1");

  // "Advanced" is not "advanced": the top level answers; in "advanced" a role without a provider
  // takes the top-level one.
  ASSERT_EQ(Configure(R"({"mode":"Advanced","provider":"anthropic","model":"top","apiKey":"ak-1",)"
                      R"("roles":{"assistant":{"provider":"OpenAI","model":"r"}}})")
                .status,
            200);
  ASSERT_EQ(Chat(srv_, conversation).status, 200);
  // The role names a provider that is refused with 503, so this model arriving shows that the role
  // was ignored.
  EXPECT_EQ(sim_->Calls().back().model, "top");
  ASSERT_EQ(Configure(R"({"mode":"advanced","provider":"anthropic","model":"top","apiKey":"ak-1",)"
                      R"("roles":{"assistant":{"provider":"","model":"role-model"}}})")
                .status,
            200);
  ASSERT_EQ(Chat(srv_, conversation).status, 200);
  EXPECT_EQ(sim_->Calls().back().vendor, Vendor::kAnthropic);
  // The provider came from the top level but the model from the role, so the two are chosen
  // separately.
  EXPECT_EQ(sim_->Calls().back().model, "role-model");
}

TEST_F(AiChat, ALocalOllamaIsReachedOverPlainHttpWithItsOwnKey) {
  aisim::VendorSim ollama({.port = 11434});
  if (!ollama.Ok()) GTEST_SKIP() << "port 11434 is taken here: " << ollama.Error();
  srv_.StartHealthy();
  ASSERT_EQ(Configure(R"({"provider":"ollama","model":"llama3"})").status, 200);
  auto a = Chat(srv_, R"({"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(a.status, 200) << a.error;
  ASSERT_TRUE(ollama.AwaitCalls(1));
  EXPECT_EQ(ollama.Calls()[0].path, "/v1/chat/completions");
  // No key was configured; the server sends this one of its own accord.
  EXPECT_EQ(ollama.Calls()[0].key, "ollama");
  EXPECT_EQ(ollama.Calls()[0].model, "llama3");
}

TEST_F(AiChat, AClientThatLeavesEndsTheVendorCallAndAStopEndsAStream) {
  // The gate holds the reply after its first piece, and this test does not open it. Both streams
  // therefore stay unfinished until one side ends them.
  sim_->SetScript(Vendor::kOpenAI, {.pieces = {"first", "never"}, .gate = "rest"});
  srv_.StartHealthy();
  UseOpenAI();

  ChatClient leaving(srv_.Port());
  ASSERT_TRUE(leaving.Send(R"({"messages":[{"role":"user","content":"bye"}]})"));
  // The three events are the start, the empty role-only delta and "first"; waiting for them
  // ensures the reply is under way before the client leaves.
  auto part = leaving.Read([](const ChatAnswer& a) { return a.events.size() >= 3; });
  ASSERT_EQ(part.events.size(), 3u) << part.error << part.body;
  EXPECT_EQ(part.events[2]["delta"], "first");
  ASSERT_TRUE(sim_->AwaitCalls(1));
  // Noted before hanging up, so that the close awaited below is that of this very connection.
  const std::size_t vendorConnection = sim_->Calls().back().connection;
  leaving.Close();
  const auto closedAt = std::chrono::steady_clock::now();
  // The ten seconds only keep the test from hanging; the real bound is the one second checked
  // below.
  ASSERT_TRUE(sim_->AwaitClosed(vendorConnection, 10s));
  for (const auto& c : sim_->Connections())
    if (c.id == vendorConnection) {
      EXPECT_TRUE(c.closedByClient);
      EXPECT_LT(*c.closedAt - closedAt, 1s);
    }
  auto s = Session(part.Header("x-session-id"));
  // Only the user's message is stored: the piece that had already arrived is not kept as a reply.
  ASSERT_EQ(s["messages"].size(), 1u) << s.dump();

  // A stop of the server in the middle of a reply ends the vendor call, and the server exits 0.
  ChatClient held(srv_.Port());
  ASSERT_TRUE(held.Send(R"({"messages":[{"role":"user","content":"hold"}]})"));
  auto second = held.Read([](const ChatAnswer& a) { return a.events.size() >= 3; });
  ASSERT_EQ(second.events.size(), 3u) << second.error;
  // The count runs over the whole test, and the abandoned chat was call one.
  ASSERT_TRUE(sim_->AwaitCalls(2));
  const std::size_t heldConnection = sim_->Calls().back().connection;
  // A bare signal, with the exit awaited separately, lets the test watch the vendor connection
  // close in between. `held` is still connected, so the stop has to end a stream whose client has
  // not left.
  srv_.Signal(SIGTERM);
  ASSERT_TRUE(sim_->AwaitClosed(heldConnection, 30s));
  EXPECT_EQ(srv_.WaitExit(), 0);
}

}  // namespace
}  // namespace vm::e2e
