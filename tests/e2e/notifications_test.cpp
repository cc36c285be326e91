// The notifications against the running server: the key file the first start writes and later
// starts read, what a key file or a configured key that cannot be used does, the notification
// tables of a fresh database, and the Telegram bots of the stored providers against the Bot API's
// stand-in over TLS (a throwaway CA trusted through VM_CA_FILE): their start, their commands and
// their stop. The providers are rows sealed by the test under the configured key; the plan the
// bots show is made through the REST API. A flow run on the simulated board notifies a block's
// completion only when its notification mode and channel ask for it.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "board_sim.h"
#include "bot_api_sim.h"
#include "core/crypto.h"
#include "flow_rows.h"
#include "harness.h"
#include "support/test_ca.h"
#include "udp_rig.h"
#include "ws_listener.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::TestCa;

// 64 hex digits, so a 32-byte key. The fixture configures the server with it and Sealed() uses it
// by default, so the rows a test inserts can be opened by the server.
constexpr const char* kKeyHex = "c0ffee000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c";
constexpr const char* kToken = "4242:e2e-secret-token";
// Must match the server's log text exactly. How often it occurs tells how many times a key file
// was written.
constexpr const char* kGenerated = "✨ Generated and saved new encryption key to data/notification.key";
constexpr const char* kInvalidKey = "🚨 Invalid encryption key format or size! Notification service will be DISABLED.";

// Counts the lines that contain every part, in any order and at any place. A level such as INFO is
// matched as plain text too, so it also counts when it stands inside the message.
size_t LinesWith(const std::string& log, std::initializer_list<std::string> parts) {
  std::istringstream in(log);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

// Only the permission bits, without the file type. A file that cannot be read by stat gives 0, so
// a comparison with 0600 also fails when the file is missing.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Turns each pair of hex digits into one byte (64 digits give 32 bytes, "c0" gives the byte 192)
// and encrypts with the result. A failed encryption answers an empty string, which AddProvider
// would store without complaint. A pair that does not begin with a hex digit makes std::stoi
// throw.
std::string Sealed(const std::string& config, const std::string& keyHex = kKeyHex) {
  std::string key;
  for (size_t i = 0; i + 1 < keyHex.size(); i += 2)
    key.push_back(static_cast<char>(std::stoi(keyHex.substr(i, 2), nullptr, 16)));
  auto sealed = crypto::Encrypt(config, key);
  return sealed.ok() ? *sealed : std::string();
}

// Both starts use one ServerProcess and so one folder, and its log runs on across them. The counts
// after the second start therefore include the lines of the first.
TEST(NotificationKey, TheFirstStartWritesTheKeyFileTheNextReadsItAndTheTablesExist) {
  ServerProcess srv;
  srv.StartHealthy();
  const std::string keyFile = srv.Dir() + "/data/notification.key";
  ASSERT_TRUE(WaitFor([&] { return LinesWith(srv.Log(), {"INFO", kGenerated}) == 1; })) << srv.Log();
  const std::string key = ReadFile(keyFile);
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;  // no line end either
  EXPECT_EQ(Mode(keyFile), 0600u);
  EXPECT_EQ(LinesWith(srv.Log(), {"INFO", "🔔 Notification Service initialized"}), 1u);

  // The four tables with their unique indexes.
  {
    // Opened read-only because the server is still running on this database. The enclosing block
    // closes the connection again before the server is stopped.
    SQLite::Database db(srv.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
    for (const char* t :
         {"notification_providers", "notification_channels", "channel_providers", "notification_rules"}) {
      SQLite::Statement q(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
      q.bind(1, t);
      ASSERT_TRUE(q.executeStep());
      EXPECT_EQ(q.getColumn(0).getInt(), 1) << t;
    }
    // Indexes that SQLite makes by itself have no SQL text, so the LIKE on `sql` leaves them out.
    // The table pattern does not match channel_providers, whose indexes are not looked at here.
    // The inner ORDER BY gives the joined names the order expected below.
    SQLite::Statement unique(db,
                             "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                             "AND tbl_name LIKE 'notification_%' AND sql LIKE 'CREATE UNIQUE INDEX%' ORDER BY name)");
    ASSERT_TRUE(unique.executeStep());
    EXPECT_EQ(unique.getColumn(0).getString(),
              "idx_notification_channels_name,idx_notification_providers_name,idx_notification_rules_event");
  }

  ASSERT_EQ(srv.Stop(), 0);
  srv.StartHealthy();
  // Two initialisations, one for each start, while the message about a generated key stays at one:
  // the second start read the file and did not replace it.
  ASSERT_TRUE(WaitFor([&] { return LinesWith(srv.Log(), {"INFO", "🔔 Notification Service initialized"}) == 2; }));
  EXPECT_EQ(ReadFile(keyFile), key);
  EXPECT_EQ(LinesWith(srv.Log(), {kGenerated}), 1u);
}

// Four starts in one folder, each with a different key problem. The log is cumulative, so the
// expected number of invalid-key errors goes 0, 1, 1, 2 and depends on the order of the steps.
TEST(NotificationKey, AKeyFileOrAConfiguredKeyThatCannotBeUsedIsNeverLost) {
  ServerProcess srv;
  const std::string keyFile = srv.Dir() + "/data/notification.key";
  // A key with a line end after it: replaced, and kept beside its replacement.
  const std::string old = std::string(kKeyHex) + "\n";
  // 64 digits and the line end make 65 characters, so the length is what the server objects to,
  // although the digits themselves are good.
  WriteFile(keyFile, old);
  srv.StartHealthy();
  EXPECT_EQ(LinesWith(srv.Log(), {"WARN", "🚨 Existing notification.key has invalid length, generating new one"}), 1u);
  EXPECT_EQ(ReadFile(keyFile + ".bak"), old);
  // The backup still holds a key, so it must be as private as the key file itself.
  EXPECT_EQ(Mode(keyFile + ".bak"), 0600u);
  EXPECT_EQ(ReadFile(keyFile).size(), 64u);
  EXPECT_EQ(LinesWith(srv.Log(), {kGenerated}), 1u);
  ASSERT_EQ(srv.Stop(), 0);

  // 64 characters that are not all hexadecimal: the service is disabled and the file left alone.
  const std::string junk(64, 'q');
  // The length is right this time and only the characters are wrong. That is handled differently
  // from a wrong length: no new key and no backup, but an error and a disabled service.
  WriteFile(keyFile, junk);
  srv.StartHealthy();
  EXPECT_EQ(LinesWith(srv.Log(), {"ERROR", kInvalidKey}), 1u);
  EXPECT_EQ(ReadFile(keyFile), junk);
  ASSERT_EQ(srv.Stop(), 0);

  // A configured key of 32 digits: the key file is neither read nor written.
  std::remove(keyFile.c_str());
  // 32 digits are 16 bytes, a usable key size, and upper-case digits are accepted. The key file
  // was removed just before, so its absence after the run shows that none was written.
  srv.SetEnv("NOTIFICATIONS.ENCRYPTIONKEY", "00112233445566778899AABBCCDDEEFF");
  srv.StartHealthy();
  ASSERT_EQ(srv.Stop(), 0);
  EXPECT_FALSE(Exists(keyFile));
  // Still the one error from the junk file; this start added none.
  EXPECT_EQ(LinesWith(srv.Log(), {"ERROR", kInvalidKey}), 1u);
  // Of 40 digits: disabled, without falling back to a key file.
  srv.SetEnv("NOTIFICATIONS.ENCRYPTIONKEY", "00112233445566778899aabbccddeeff00112233");
  // 40 digits are 20 bytes, which is no usable key size. The error count rises from 1 to 2, and
  // the key file is still missing afterwards.
  srv.StartHealthy();
  ASSERT_EQ(srv.Stop(), 0);
  EXPECT_EQ(LinesWith(srv.Log(), {"ERROR", kInvalidKey}), 2u);
  EXPECT_FALSE(Exists(keyFile));
}

// A server whose database holds the providers the test writes, started against the stand-in.
class TelegramBots : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.Ok()) << ca_.Error();
    auto cert = ca_.Issue({"127.0.0.1", "localhost"});
    sim_ = std::make_unique<botsim::BotApiSim>(botsim::Options{.tls = standin::TlsIdentity{cert.certPem, cert.keyPem}});
    ASSERT_TRUE(sim_->Ok()) << sim_->Error();
    sim_->AddBot(kToken);
    srv_.SetEnv("NOTIFICATIONS.ENCRYPTIONKEY", kKeyHex);
    srv_.SetEnv("VM_TELEGRAM_API_URL", sim_->BaseUrl());
    srv_.SetEnv("VM_DOH_URL", sim_->BaseUrl());
    srv_.SetEnv("VM_CA_FILE", ca_.CaFile());
    // The database is made by a first start, without bots; the providers go in while no server runs.
    srv_.SetEnv("NOTIFICATIONS.ENABLED", "false");
    // AddProvider() needs the tables this start creates. Its log lines stay in srv_.Log(), so a
    // test that counts a start-up message has to include this start.
    srv_.StartHealthy();
    ASSERT_EQ(srv_.Stop(), 0);
  }

  // Writes the row directly, which lets a test store a configuration sealed under another key.
  // Call it before the start that is to pick the provider up. The name has a unique index, so
  // using one twice makes exec() throw.
  void AddProvider(const std::string& id, const std::string& name, const std::string& sealed, bool enabled = true) {
    SQLite::Database db(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READWRITE);
    SQLite::Statement q(db,
                        "INSERT INTO notification_providers (id, name, type, config_encrypted, is_enabled, created_at, "
                        "updated_at) VALUES (?, ?, 'telegram', ?, ?, datetime('now'), datetime('now'))");
    q.bind(1, id);
    q.bind(2, name);
    q.bind(3, sealed);
    q.bind(4, enabled ? 1 : 0);
    q.exec();
  }
  // Chat 42 is the one allowed to give commands, while -100123 is where notifications go. Tests
  // tell replies from notifications by these two ids.
  void AddGreenhouseBot() {
    AddProvider("p-green", "Greenhouse",
                Sealed(std::string(R"({"token":")") + kToken + R"(","chatId":"-100123","whitelist":["42"]})"));
  }

  // Sends `text` from `chat` and waits for the bot's next reply.
  std::optional<botsim::Call> Ask(int64_t chat, const std::string& text) {
    // The count is taken before the message is queued, so the reply is the first call after it:
    // with 2 earlier calls it waits for 3 and answers index 2. Anything else sent in the meantime
    // would be taken for the reply, so ask one question at a time.
    const size_t before = sim_->Calls("sendMessage").size();
    sim_->QueueMessage(kToken, chat, text);
    auto sent = sim_->AwaitCalls("sendMessage", before + 1);
    if (sent.size() <= before) return std::nullopt;
    return sent[before];
  }

  TestCa ca_;
  std::unique_ptr<botsim::BotApiSim> sim_;
  ServerProcess srv_;
};

TEST_F(TelegramBots, EnabledProvidersStartAtStartUpAndTheStopEndsTheirPolls) {
  AddGreenhouseBot();
  // The mask is what the API shows in place of a token. Found in a stored configuration it counts
  // as no token at all.
  AddProvider("p-masked", "Masked", Sealed(R"({"token":"***MASKED***","whitelist":["42"]})"));
  // Sealed under a well-formed key that is not the server's, so decryption is what fails here, not
  // the format of the key.
  AddProvider("p-foreign", "Foreign", Sealed(R"({"token":"1:x"})", std::string(64, 'e')));
  AddProvider("p-off", "Off", Sealed(R"({"token":"1:x"})"), false);
  srv_.SetEnv("NOTIFICATIONS.ENABLED", "true");
  srv_.StartHealthy();
  const std::string log = srv_.Log();
  // Four rows less the disabled one. The number counts the attempts, including the two that fail
  // below.
  EXPECT_EQ(LinesWith(log, {"INFO", "Auto-starting 3 enabled Telegram provider(s)..."}), 1u) << log;
  EXPECT_EQ(LinesWith(log, {"INFO", "Successfully started Telegram bot", "p-green", "Greenhouse"}), 1u);
  EXPECT_EQ(LinesWith(log, {"ERROR", "Telegram provider missing valid token during startup", "p-masked"}), 1u);
  EXPECT_EQ(LinesWith(log, {"ERROR", "Failed to decrypt provider config during startup", "p-foreign"}), 1u);

  ASSERT_EQ(sim_->AwaitCalls("setMyCommands", 1).size(), 1u);
  auto polls = sim_->AwaitCalls("getUpdates", 1);
  ASSERT_EQ(polls.size(), 1u);
  std::vector<std::string> order;
  // Polling calls are left out because they repeat. The remaining list must be exactly one bot's
  // start sequence, which also shows that the masked and the foreign provider made no call.
  for (const auto& c : sim_->Calls())
    if (c.method != "getUpdates") order.push_back(c.method);
  EXPECT_EQ(order, (std::vector<std::string>{"getMe", "deleteWebhook", "setMyCommands"}));
  // Messages that piled up while the server was down are discarded, so an old /stop cannot act on
  // a plan after a restart.
  EXPECT_EQ(sim_->Calls("deleteWebhook")[0].Param("drop_pending_updates"), "true");
  std::vector<std::string> commands;
  for (const auto& c : json::Parse(sim_->Calls("setMyCommands")[0].Param("commands")))
    commands.push_back(c.value("command", ""));
  EXPECT_EQ(commands, (std::vector<std::string>{"status", "sensors", "actuators", "stop", "help"}));

  // The poll is held by the stand-in; the stop ends it long before its 29 s.
  const auto stopping = std::chrono::steady_clock::now();
  // Signalled here and waited for further down, so the test can watch the poll's connection while
  // the shutdown is under way.
  srv_.Signal(SIGTERM);
  EXPECT_TRUE(sim_->Server().AwaitClosed(polls[0].connection, 10s));
  const auto connections = sim_->Server().Connections();
  // Finds the held poll by its connection id. It must have been closed from the server's side and
  // within 5 s of the signal; waiting for the long poll to run out would take far longer.
  for (const auto& c : connections) {
    if (c.id != polls[0].connection) continue;
    EXPECT_TRUE(c.closedByClient);
    ASSERT_TRUE(c.closedAt);
    EXPECT_LT(*c.closedAt - stopping, 5s);
  }
  EXPECT_EQ(srv_.WaitExit(30s), 0);
  const std::string after = srv_.Log();
  const size_t bots = after.find("Stop: stopping the Telegram bots");
  const size_t bus = after.find("Stop: draining and closing the event bus");
  ASSERT_NE(bots, std::string::npos) << after;
  ASSERT_NE(bus, std::string::npos);
  // The earlier position in the log shows that the bots were stopped before the event bus was
  // drained.
  EXPECT_LT(bots, bus);
}

TEST_F(TelegramBots, NoBotStartsWithNotificationsOff) {
  AddGreenhouseBot();
  srv_.SetEnv("NOTIFICATIONS.ENABLED", "false");
  srv_.StartHealthy();
  // One line from the start in SetUp and one from this start. Waiting for the second makes the
  // empty call list below meaningful, since it could otherwise just have been read too early.
  ASSERT_TRUE(WaitFor([&] { return LinesWith(srv_.Log(), {"NotificationService initialized"}) == 2; }));
  EXPECT_TRUE(sim_->Calls().empty());
  EXPECT_EQ(LinesWith(srv_.Log(), {"Auto-starting"}), 0u);
}

TEST_F(TelegramBots, TheBotShowsAndStopsThePlanMadeThroughTheApi) {
  AddGreenhouseBot();
  srv_.SetEnv("NOTIFICATIONS.ENABLED", "true");
  srv_.StartHealthy();
  // Waits until the bot is polling, so the first question does not meet a bot that is still
  // starting.
  ASSERT_EQ(sim_->AwaitCalls("getUpdates", 1).size(), 1u);

  auto none = Ask(42, "/status");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Text("text"), "📊 <b>System Status</b>\n\n✅ System Online\n⚠️ No active program");
  EXPECT_EQ(none->Text("parse_mode"), "HTML");
  auto noStop = Ask(42, "/stop");
  ASSERT_TRUE(noStop);
  EXPECT_EQ(noStop->Text("text"), "⚠️ No active program to stop.");
  // Chat 7 is not on the whitelist. It gets an answer, but nothing about the system.
  auto refused = Ask(7, "/status");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Text("text"), "⛔ Access denied.");

  PutFlow(srv_, "f1", Nodes({Node("s", "START", json::Value::object()), Node("e", "END", json::Value::object())}),
          Chain({"s", "e"}));
  // The name contains &, < and > because replies are sent with parse mode HTML. It must arrive as
  // "Tom &amp; Jerry &lt;1&gt;", or the Bot API would read part of it as a tag.
  auto created = Http("POST", srv_.Url("/api/templates"), json::Dump(IdleTemplate("Tom & Jerry <1>", "f1")), kJson);
  ASSERT_EQ(created.status, 201) << created.body;
  auto loaded = Http("POST", srv_.Url("/api/activeplan/load"),
                     json::Dump(json::Value{{"templateId", Data(created).value("id", "")}}), kJson);
  ASSERT_EQ(loaded.status, 201) << loaded.body;
  const std::string planId = Data(loaded).value("id", "");

  auto status = Ask(42, "/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Text("text"),
            "📊 <b>System Status</b>\n\n✅ System Online\n🔄 Program: Tom &amp; Jerry &lt;1&gt;\n📍 Status: loaded");

  // Connected before /stop is sent, as an event published earlier would not reach this listener.
  WsListener ws(srv_);
  ASSERT_TRUE(ws.Welcomed());
  auto stopped = Ask(42, "/stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->Text("text"), "🛑 Program stopped successfully.");
  // Matched by plan id, so the event is known to belong to the plan loaded above.
  auto event = ws.WaitFor(
      "PROGRAM_STOP", [&](const json::Value& d) { return d.is_object() && d.value("programID", "") == planId; }, 10s);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["reason"], "TELEGRAM_BOT_COMMAND");
  EXPECT_EQ(Data(Http("GET", srv_.Url("/api/activeplan")))["status"], "stopped");
  // Chat 42 sent /status, /stop, /status and /stop, which makes four. The message from chat 7
  // appears only as the warning below.
  EXPECT_EQ(LinesWith(srv_.Log(), {"INFO", "Telegram message received", "\"chatID\":42"}), 4u);
  EXPECT_EQ(LinesWith(srv_.Log(), {"WARN", "Unauthorized Telegram access attempt", "\"chatID\":7"}), 1u);
}

// Bot API addresses contain the token in their path, so an error that quotes the address would
// print it. The test therefore provokes a failed start and a failed send before it searches the
// log.
TEST_F(TelegramBots, TheTokenIsInNoLogLine) {
  AddGreenhouseBot();
  AddProvider("p-refused", "Refused", Sealed(R"({"token":"9999:refused-secret-token"})"));
  srv_.SetEnv("NOTIFICATIONS.ENABLED", "true");
  srv_.StartHealthy();
  EXPECT_EQ(LinesWith(srv_.Log(), {"ERROR", "Failed to start Telegram bot during startup", "p-refused",
                                   "failed to create bot: getMe: Unauthorized (401)"}),
            1u)
      << srv_.Log();
  ASSERT_EQ(sim_->AwaitCalls("getUpdates", 1).size(), 1u);
  sim_->Fail(kToken, "sendMessage", 400, "Bad Request: chat not found");
  sim_->QueueMessage(kToken, 42, "/help");
  ASSERT_TRUE(WaitFor([&] { return LinesWith(srv_.Log(), {"ERROR", "Failed to send Telegram message"}) == 1; }));
  // Stopped first, so the lines of the shutdown are searched as well.
  ASSERT_EQ(srv_.Stop(), 0);
  const std::string log = srv_.Log();
  EXPECT_EQ(log.find("secret-token"), std::string::npos) << log;
  EXPECT_EQ(srv_.Stdout().find("secret-token"), std::string::npos);
}

// The records through /api/notifications, as the web UI makes them.
class NotificationApi : public TelegramBots {
 protected:
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Http(method, srv_.Url("/api/notifications" + path), body, kJson);
  }
  // Each answer has exactly these three members, with null for the one that does not apply. The
  // ASSERT ends only this helper; the calling test goes on.
  static void ExpectEnvelope(const HttpReply& r) {
    const json::Value b = Body(r);
    ASSERT_TRUE(b.is_object()) << r.body;
    EXPECT_EQ(b.size(), 3u) << r.body;
    EXPECT_TRUE(b.contains("success") && b.contains("data") && b.contains("error")) << r.body;
  }
  // A bot calls getMe once when it starts, so this is the number of starts with the real token. A
  // start that used the mask as its token would not be counted.
  size_t GetMes() {
    size_t n = 0;
    for (const auto& c : sim_->Calls("getMe")) n += c.token == kToken;
    return n;
  }
};

TEST_F(NotificationApi, ProvidersAreMaskedKeepTheirSecretsAndDriveTheirBots) {
  srv_.SetEnv("NOTIFICATIONS.ENABLED", "true");
  srv_.StartHealthy();
  auto created = Call("POST", "/providers",
                      std::string(R"({"name":"tg","type":"telegram","config":{"token":")") + kToken +
                          R"(","chatId":"-100123","whitelist":["42"]}})");
  ASSERT_EQ(created.status, 200) << created.body;
  ExpectEnvelope(created);
  const std::string id = Data(created).value("id", "");
  EXPECT_EQ(Data(created)["config"]["token"], "***MASKED***");
  // The bot starts as a result of the POST, without a restart of the server.
  ASSERT_EQ(sim_->AwaitCalls("getUpdates", 1).size(), 1u);
  EXPECT_EQ(GetMes(), 1u);

  auto list = Call("GET", "/providers");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(Data(list).size(), 1u);
  const json::Value shown = Data(list)[0];
  EXPECT_EQ(shown["config"], json::Parse(R"({"chatId":"-100123","token":"***MASKED***","whitelist":["42"]})"));
  for (const char* key : {"id", "name", "type", "isEnabled", "config", "createdAt", "updatedAt"})
    EXPECT_TRUE(shown.contains(key)) << key;
  EXPECT_EQ(list.body.find("e2e-secret"), std::string::npos);

  // The shown configuration sent back keeps the token: the bot restarts with it.
  auto same = Call("PUT", "/providers/" + id, json::Dump(json::Value{{"config", shown["config"]}}));
  ASSERT_EQ(same.status, 200) << same.body;
  // The second getMe carries the real token, so the mask in the request was replaced by the stored
  // value and not saved in its place.
  ASSERT_TRUE(WaitFor([&] { return GetMes() == 2; }));
  // Without the token: dropped, nothing restarted, the running bot keeps running.
  auto dropped = Call("PUT", "/providers/" + id, R"({"config":{"chatId":"42"},"type":"email"})");
  ASSERT_EQ(dropped.status, 200) << dropped.body;
  // The configuration is replaced as a whole: the whitelist, which the request left out, is gone
  // along with the token.
  EXPECT_EQ(Data(dropped)["config"], json::Parse(R"({"chatId":"42"})"));
  // The type in the request is ignored; a provider keeps the one it was created with.
  EXPECT_EQ(Data(dropped)["type"], "telegram");
  EXPECT_EQ(GetMes(), 2u);
  auto empty = Call("PUT", "/providers/" + id, R"({"config":{"token":"","chatId":"42"}})");
  // An empty token is shown as it is. The mask stands only for a token that exists.
  EXPECT_EQ(Data(empty)["config"]["token"], "");
  // Test: the running bot sends to chat 42.
  auto tested = Call("POST", "/providers/test", json::Dump(json::Value{{"providerId", id}}));
  ASSERT_EQ(tested.status, 500) << tested.body;  // no token any more
  EXPECT_EQ(Body(tested)["error"], "telegram provider has invalid or missing token");
  // Disabled: the bot stops, and the test says so.
  auto off = Call("PUT", "/providers/" + id, R"({"isEnabled":false,"config":null})");
  // On an update a null configuration is accepted, while the creation below refuses it.
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(Data(off)["isEnabled"].get<bool>());
  auto disabledTest = Call("POST", "/providers/test", json::Dump(json::Value{{"providerId", id}}));
  EXPECT_EQ(disabledTest.status, 500);
  // This provider has no token either, so the answer shows that being disabled is checked first.
  EXPECT_EQ(Body(disabledTest), json::Parse(R"({"data":null,"error":"provider is disabled","success":false})"));

  // The refusals.
  for (const char* body : {"", R"({"name":"x","type":"telegram"})", R"({"name":"x","type":"telegram","config":null})",
                           R"({"name":"","type":"telegram","config":{}})", R"({"name":"x","config":{}})", "[1]",
                           R"({"name":5,"type":"telegram","config":{}})", "{"}) {
    // In order: no body, no configuration, a null one, an empty name, no type, an array, a name
    // that is not text, and broken JSON.
    auto r = Call("POST", "/providers", body);
    EXPECT_EQ(r.status, 400) << body << " " << r.body;
    ExpectEnvelope(r);
  }
  EXPECT_EQ(Call("PUT", "/providers/" + id, R"({"isEnabled":"yes"})").status, 400);
  auto unknown = Call("PUT", "/providers/nobody", R"({"name":"x"})");
  // An unknown id is answered with 500 and the database's message, not with 404. Deleting an
  // unknown id, further down, counts as a success.
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(Body(unknown)["error"], "record not found");
  EXPECT_EQ(Call("POST", "/providers/test", "{}").status, 400);
  auto testUnknown = Call("POST", "/providers/test", R"({"providerId":"nobody"})");
  EXPECT_EQ(testUnknown.status, 500);
  EXPECT_EQ(Body(testUnknown)["error"], "record not found");
  auto dup = Call("POST", "/providers", R"({"name":"tg","type":"telegram","config":{}})");
  EXPECT_EQ(dup.status, 500);
  EXPECT_NE(Body(dup)["error"].get<std::string>().find("UNIQUE constraint failed"), std::string::npos) << dup.body;
  // An empty configuration object is enough, unlike a missing or null one, and a provider is
  // enabled unless the request says otherwise.
  auto bare = Call("POST", "/providers", R"({"name":"bare","type":"telegram","config":{}})");
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_TRUE(Data(bare)["isEnabled"].get<bool>());
  // Only "tg" and "bare" exist, so none of the refused requests left a row behind.
  EXPECT_EQ(Data(Call("GET", "/providers")).size(), 2u);

  // A good test, then a chat the API refuses.
  auto good = Call(
      "POST", "/providers",
      std::string(R"({"name":"good","type":"telegram","config":{"token":")") + kToken + R"(","chatId":"-100123"}})");
  const std::string goodId = Data(good).value("id", "");
  auto ok = Call("POST", "/providers/test", json::Dump(json::Value{{"providerId", goodId}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Data(ok), json::Parse(R"({"message":"Test message sent successfully"})"));
  auto sent = sim_->AwaitCalls("sendMessage", 1);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().Text("text"),
            "🧪 Test notification from VornaMarks\n\nIf you see this message, your Telegram provider is configured "
            "correctly!");
  // The mask keeps the token and only the chat changes, so the failure that follows comes from the
  // Bot API refusing the chat.
  ASSERT_EQ(Call("PUT", "/providers/" + goodId, R"({"config":{"token":"***MASKED***","chatId":"abc"}})").status, 200);
  auto abc = Call("POST", "/providers/test", json::Dump(json::Value{{"providerId", goodId}}));
  EXPECT_EQ(abc.status, 500);
  EXPECT_EQ(Body(abc)["error"], "sendMessage: Bad Request: chat not found (400)");

  auto deleted = Call("DELETE", "/providers/" + goodId);
  EXPECT_EQ(Body(deleted), json::Parse(R"({"data":null,"error":null,"success":true})"));
  EXPECT_EQ(Body(Call("DELETE", "/providers/nobody"))["success"], true);
  EXPECT_EQ(Data(Call("GET", "/status")), json::Parse(R"({"enabled":true})"));
}

TEST_F(NotificationApi, ChannelsAndRulesAndTheRateLimitedStopNotification) {
  srv_.SetEnv("NOTIFICATIONS.ENABLED", "true");
  srv_.StartHealthy();
  auto p = Call("POST", "/providers",
                std::string(R"({"name":"tg","type":"telegram","config":{"token":")") + kToken +
                    R"(","chatId":"-100123","whitelist":["42"]}})");
  const std::string pid = Data(p).value("id", "");
  ASSERT_EQ(sim_->AwaitCalls("getUpdates", 1).size(), 1u);

  auto none = Call("POST", "/channels", R"({"name":"none"})");
  ASSERT_EQ(none.status, 200) << none.body;
  // Without providerIds the list is null; with ids that match no provider it is an empty array.
  EXPECT_TRUE(Data(none)["providers"].is_null());
  auto unknown = Call("POST", "/channels", R"({"name":"unknown","providerIds":["nobody"]})");
  EXPECT_EQ(Data(unknown)["providers"], json::Value::array());
  EXPECT_EQ(Call("POST", "/channels", R"({"description":"x"})").status, 400);
  auto ch = Call("POST", "/channels", json::Dump(json::Value{{"name", "alerts"}, {"providerIds", {pid}}}));
  const std::string cid = Data(ch).value("id", "");
  ASSERT_EQ(Data(ch)["providers"].size(), 1u);
  auto unlinked = Call("PUT", "/channels/" + Data(unknown).value("id", ""), R"({"name":"renamed","description":"no"})");
  ASSERT_EQ(unlinked.status, 200) << unlinked.body;
  EXPECT_EQ(Data(unlinked)["providers"], json::Value::array());
  // The update took the name but not the description sent with it.
  EXPECT_EQ(Data(unlinked)["description"], "");
  EXPECT_EQ(Body(Call("PUT", "/channels/nobody", R"({"name":"x"})"))["error"], "record not found");

  // Rules: the second PUT replaces the first's values on the same id.
  auto r1 = Call("PUT", "/rules/PROGRAM_STOP",
                 json::Dump(json::Value{{"channelId", cid}, {"isEnabled", true}, {"template", "x"}}));
  auto r2 = Call("PUT", "/rules/PROGRAM_STOP", R"({"channelId":null,"isEnabled":false,"template":""})");
  ASSERT_EQ(r2.status, 200) << r2.body;
  // A rule is identified by its event name, so a second PUT changes the existing row. A null
  // channelId removes the link.
  EXPECT_EQ(Data(r2)["id"], Data(r1)["id"]);
  EXPECT_TRUE(Data(r2)["channelId"].is_null());
  EXPECT_FALSE(Data(r2)["isEnabled"].get<bool>());
  EXPECT_EQ(Data(r2)["template"], "");
  EXPECT_FALSE(Data(r2).contains("channel"));
  EXPECT_EQ(Call("PUT", "/rules/X", R"({"isEnabled":"no"})").status, 400);
  // A channel id that does not exist is accepted. The rule is stored and then listed without a
  // `channel` object, as checked below.
  ASSERT_EQ(Call("PUT", "/rules/DEVICE_OFFLINE", R"({"channelId":"ghost","isEnabled":true})").status, 200);
  ASSERT_EQ(
      Call("PUT", "/rules/PROGRAM_START", json::Dump(json::Value{{"channelId", Data(none).value("id", "")}})).status,
      200);
  // Third PUT of this rule, whose values the stops below use. Placeholders are filled with or
  // without inner spaces: the text becomes "Stopped Basil: TELEGRAM_BOT_COMMAND".
  ASSERT_EQ(Call("PUT", "/rules/PROGRAM_STOP",
                 json::Dump(json::Value{
                     {"channelId", cid}, {"isEnabled", true}, {"template", "Stopped {{ programName }}: {{reason}}"}}))
                .status,
            200);
  for (const auto& rule : Data(Call("GET", "/rules"))) {
    if (rule["event"] == "DEVICE_OFFLINE") EXPECT_FALSE(rule.contains("channel"));
    if (rule["event"] == "PROGRAM_STOP") EXPECT_EQ(rule["channel"]["name"], "alerts");
  }

  // A loaded plan, stopped six times from the chat: six replies, five notifications.
  PutFlow(srv_, "f1", Nodes({Node("s", "START", json::Value::object()), Node("e", "END", json::Value::object())}),
          Chain({"s", "e"}));
  auto tmpl = Http("POST", srv_.Url("/api/templates"), json::Dump(IdleTemplate("Basil", "f1")), kJson);
  ASSERT_EQ(tmpl.status, 201) << tmpl.body;
  auto loaded = Http("POST", srv_.Url("/api/activeplan/load"),
                     json::Dump(json::Value{{"templateId", Data(tmpl).value("id", "")}}), kJson);
  ASSERT_EQ(loaded.status, 201) << loaded.body;
  // The stopped plan remains the active one, so each further /stop succeeds and raises the event
  // again. The first five events are notified; the sixth only leaves the rate limit warning.
  for (int i = 0; i < 6; ++i) sim_->QueueMessage(kToken, 42, "/stop");
  // Replies go to the chat that asked, 42, and notifications to the provider's chatId.
  auto isNotice = [](const botsim::Call& c) { return c.Param("chat_id") == "-100123"; };
  // Waits for all three counts together, 6 replies, 5 notifications and 1 warning, because replies
  // and notifications may arrive in any order.
  ASSERT_TRUE(WaitFor([&] {
    size_t replies = 0, notices = 0;
    for (const auto& c : sim_->Calls("sendMessage")) (isNotice(c) ? notices : replies) += 1;
    return replies == 6 && notices == 5 && LinesWith(srv_.Log(), {"WARN", "Rate limited notification"}) == 1;
  })) << srv_.Log();
  for (const auto& c : sim_->Calls("sendMessage")) {
    if (isNotice(c)) {
      EXPECT_EQ(c.Text("text"), "Stopped Basil: TELEGRAM_BOT_COMMAND");
      // Notifications from a rule are sent without a parse mode, so their text is not read as HTML
      // the way the bot's replies are.
      EXPECT_EQ(c.Param("parse_mode"), "");
    } else {
      EXPECT_EQ(c.Text("text"), "🛑 Program stopped successfully.");
    }
  }

  // Deleting the channel leaves its rule without one; deleting the provider leaves its channels.
  ASSERT_EQ(Call("DELETE", "/channels/" + cid).status, 200);
  for (const auto& rule : Data(Call("GET", "/rules")))
    if (rule["event"] == "PROGRAM_STOP") EXPECT_TRUE(rule["channelId"].is_null());
  // The earlier channel is already deleted, so a new one is linked to show what deleting the
  // provider does to a channel that uses it.
  auto again = Call("POST", "/channels", json::Dump(json::Value{{"name", "again"}, {"providerIds", {pid}}}));
  ASSERT_EQ(Call("DELETE", "/providers/" + pid).status, 200);
  for (const auto& c : Data(Call("GET", "/channels")))
    if (c["name"] == "again") EXPECT_EQ(c["providers"], json::Value::array());
}

// A flow of START -> a 1 s pulse of `pump` labelled `label` -> END, the pulse's node carrying the
// editor's notification settings (each left out when empty).
void PutNotifyingPulse(const ServerProcess& srv, const std::string& id, const std::string& pump,
                       const std::string& label, const std::string& channel, const std::string& mode) {
  // The notification settings belong in the node's `data`, beside the `params` that drive the
  // pump. With both arguments empty, `data` stays an empty object.
  json::Value data = json::Value::object();
  if (!channel.empty()) data["notificationChannelId"] = channel;
  if (!mode.empty()) data["notificationMode"] = mode;
  const json::Value pulse = {
      {"id", "a"},
      {"type", "ACTUATOR_SET"},
      {"position", {{"x", 0}, {"y", 0}}},
      {"params", {{"label", label}, {"deviceId", pump}, {"action", "PULSE_ON"}, {"duration", 1}}},
      {"data", std::move(data)}};
  PutFlow(
      srv, id,
      Nodes({Node("s", "START", json::Value::object()), json::Dump(pulse), Node("e", "END", json::Value::object())}),
      Chain({"s", "a", "e"}));
}

TEST_F(NotificationApi, AnActuatorBlockSendsItsCompletionOnlyWhenItsModeAndChannelAskForIt) {
  sim::BoardSim board;
  // Port 0 lets the system choose a free port; the result holds the one in use, and the controller
  // is registered with it.
  auto udp = board.StartUdp(0);
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  srv_.SetEnv("NOTIFICATIONS.ENABLED", "true");
  srv_.StartHealthy();
  auto p =
      Call("POST", "/providers",
           std::string(R"({"name":"tg","type":"telegram","config":{"token":")") + kToken + R"(","chatId":"-100123"}})");
  ASSERT_EQ(p.status, 200) << p.body;
  ASSERT_EQ(sim_->AwaitCalls("getUpdates", 1).size(), 1u);
  auto ch = Call("POST", "/channels",
                 json::Dump(json::Value{{"name", "blocks"}, {"providerIds", {Data(p).value("id", "")}}}));
  ASSERT_EQ(ch.status, 200) << ch.body;
  const std::string channel = Data(ch).value("id", "");
  const std::string controller = AddOnlineUdpController(srv_, *udp);
  ASSERT_FALSE(controller.empty());
  const std::string pump = AddPump(srv_, controller, "Feed Pump", "D7");
  ASSERT_FALSE(pump.empty());
  // Each of the first two flows lacks one condition: this one has a channel but is muted, the next
  // is set to ALWAYS but has no channel. Only the third has both.
  PutNotifyingPulse(srv_, "muted", pump, "Quiet feed", channel, "MUTE");
  PutNotifyingPulse(srv_, "nowhere", pump, "Unrouted feed", "", "ALWAYS");
  PutNotifyingPulse(srv_, "always", pump, "Morning feed", channel, "ALWAYS");

  auto notices = [&] {
    std::vector<botsim::Call> out;
    for (const auto& c : sim_->Calls("sendMessage"))
      if (c.Param("chat_id") == "-100123") out.push_back(c);
    return out;
  };
  // Runs the flow and waits until its session is completed, so its block end has been published.
  auto run = [&](const std::string& flow) {
    HttpReply r = Http("POST", srv_.Url("/api/flows/" + flow + "/run"), "{}", kJson);
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string session = Body(r).value("sessionId", "");
    EXPECT_TRUE(WaitFor(
        [&] {
          // An empty session id matches no row, so a flow that did not start fails here after 20
          // s.
          return CountRows(srv_, "SELECT COUNT(*) FROM sessions WHERE id = ? AND status = 'COMPLETED'", &session) == 1;
        },
        20s))
        << flow << "\n"
        << srv_.Log();
  };

  run("muted");
  run("nowhere");
  // The two silent flows run first, so a late notification from either would still show up in the
  // count of exactly one below. The message after << is evaluated only on failure, when the list
  // has a first element.
  EXPECT_TRUE(notices().empty()) << notices()[0].Text("text");
  run("always");
  ASSERT_TRUE(WaitFor([&] { return notices().size() == 1; })) << srv_.Log();
  const std::string text = notices()[0].Text("text");
  EXPECT_EQ(text.rfind("✅ Block Completed: Morning feed", 0), 0u) << text;
  EXPECT_NE(text.find("Actuator: Feed Pump\nAction: PULSE_ON"), std::string::npos) << text;
  // Nothing of the other two came after all.
  EXPECT_EQ(notices().size(), 1u);
  // The log covers all three runs, so a single line also shows that the other two flows did not
  // send anything.
  EXPECT_TRUE(WaitFor([&] { return LinesWith(srv_.Log(), {"INFO", "Sent notification"}) == 1; })) << srv_.Log();
}

TEST_F(NotificationApi, AnUnusableKeyDisablesTheServiceButNotTheRecords) {
  AddProvider("p-old", "Old", Sealed(R"({"token":"1:x"})", std::string(64, 'e')));
  srv_.SetEnv("NOTIFICATIONS.ENABLED", "true");
  srv_.StartHealthy();
  // A row that cannot be decrypted is still listed, with an error object as its configuration, so
  // the user can see and delete it.
  EXPECT_EQ(Data(Call("GET", "/providers"))[0]["config"], json::Parse(R"({"error":"failed to decrypt"})"));
  ASSERT_EQ(srv_.Stop(), 0);

  // 20 bytes, no usable key size. The service is then reported as disabled although
  // NOTIFICATIONS.ENABLED is still true.
  srv_.SetEnv("NOTIFICATIONS.ENCRYPTIONKEY", "00112233445566778899aabbccddeeff00112233");
  srv_.StartHealthy();
  EXPECT_EQ(Body(Call("GET", "/status")), json::Parse(R"({"data":{"enabled":false},"error":null,"success":true})"));
  // Creating a provider has to encrypt its configuration, even an empty one, so it fails on the
  // key size. The list below still has one entry, so no half-made row remains.
  auto create = Call("POST", "/providers", R"({"name":"new","type":"telegram","config":{}})");
  EXPECT_EQ(create.status, 500);
  EXPECT_EQ(Body(create)["error"], "invalid key size: must be 16, 24, or 32 bytes");
  EXPECT_EQ(Data(Call("GET", "/providers")).size(), 1u);
  // Deleting needs no key and works with the service disabled.
  EXPECT_EQ(Body(Call("DELETE", "/providers/p-old"))["success"], true);
  EXPECT_EQ(Data(Call("GET", "/providers")), json::Value::array());
}

}  // namespace
}  // namespace vm::e2e
