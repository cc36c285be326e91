// The backup file through the running server, as the web UI uses it: an export of chosen tables
// downloaded with its credentials emptied, the inspection of an uploaded file, restores that
// replace the named tables whole or change nothing (also when the server is killed in the middle),
// an export under write load that shows one moment, and the demo environment, whose simulated
// controller nothing dials.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_sim.h"
#include "board_writes.h"
#include "core/json.h"
#include "flow_rows.h"
#include "harness.h"
#include "sensor_rig.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;

// Drives a real server process over HTTP and checks the outcome in two places: in the answers, and
// in the SQLite file that the server writes. The fixture gives each test a server of its own, and
// small helpers build the upload forms, ask for exports and read stored values. Most checks follow
// one path: change the data over the API, export it, restore an edited or unchanged file, then
// compare a new export with the earlier one. Credentials come out of an export empty, so their
// stored form has to be read from the database file. Tests that stop or kill the server must start
// it again, because the teardown expects a clean exit.
const std::vector<std::string> kBackupAllKeys = {"devices",
                                                 "relays",
                                                 "controllers",
                                                 "programs",
                                                 "flows",
                                                 "notification_rules",
                                                 "resource_refills",
                                                 "resource_profiles",
                                                 "resource_stock_profiles",
                                                 "resource_definitions",
                                                 "fertilizer_transactions",
                                                 "diary_logs",
                                                 "diary_objects",
                                                 "solution_mixes",
                                                 "water_profiles",
                                                 "recipes",
                                                 "fertilizers",
                                                 "system_settings",
                                                 "measurement_standards",
                                                 "dashboard_sections",
                                                 "saved_queries",
                                                 "insight_sessions",
                                                 "journal_windows",
                                                 "sessions"};

// The value stands here without the dashes that multipart adds around it in the body. It must not
// occur in an uploaded file, since the content is sent unescaped and a match would end the part
// early.
constexpr const char* kBackupBoundary = "vmBackupFormBoundary7MA4YWxk";

// A form with the file in the field `field`, as a browser's file input sends it.
HttpReply BackupUpload(const ServerProcess& srv, const std::string& path, const std::string& content,
                       const std::string& field = "file") {
  // Each delimiter is the boundary with two dashes in front, and the closing one has two more
  // behind. The empty line after the part's headers and the CRLF before the closing delimiter
  // belong to the form, not to the file's content.
  std::string body = std::string("--") + kBackupBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
                     "\"; filename=\"backup.json\"\r\nContent-Type: application/json\r\n\r\n" + content + "\r\n--" +
                     kBackupBoundary + "--\r\n";
  return Http("POST", srv.Url(path), body,
              {std::string("Content-Type: multipart/form-data; boundary=") + kBackupBoundary});
}

HttpReply BackupExportReply(const ServerProcess& srv, const std::string& body) {
  return Http("POST", srv.Url("/api/backup/export"), body, kJson, 120000);
}

// A wrong status is recorded as a failure but does not stop the helper: a function that returns a
// value cannot use the ASSERT macros, so the caller still gets whatever the body parses to.
json::Value BackupExportFile(const ServerProcess& srv, const std::vector<std::string>& keys) {
  HttpReply r = BackupExportReply(srv, json::Dump(json::Value{{"entities", keys}}));
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 500);
  return Body(r);
}

// Both sides of a comparison have to go through Sorted. A test that compares this result with rows
// taken from a file sorts those as well.
json::Value BackupExportPayload(const ServerProcess& srv, const std::vector<std::string>& keys) {
  return Sorted(BackupExportFile(srv, keys)["payload"]);
}

std::string BackupStoredText(const ServerProcess& srv, const std::string& sql, const std::string& arg) {
  SQLite::Database db(srv.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
  // The server may be writing to the same file at this moment. The read waits up to five seconds
  // for a lock instead of failing at once.
  db.setBusyTimeout(5000);
  SQLite::Statement q(db, sql);
  q.bind(1, arg);
  return q.executeStep() && !q.getColumn(0).isNull() ? q.getColumn(0).getString() : "<none>";
}

// Status and body are joined into one string, so a single comparison covers both and a failed
// check prints the server's whole answer.
std::string BackupRestore(const ServerProcess& srv, const json::Value& file) {
  HttpReply r = BackupUpload(srv, "/api/backup/restore", json::Dump(file));
  return std::to_string(r.status) + " " + r.body;
}

const std::string kBackupRestored = R"(200 {"message":"Restore completed successfully","success":true})";

// Returns the new controller's id, or an empty string when the answer carries none. The login goes
// in as plain text, which lets the tests look for its sealed form in the database.
std::string BackupAddController(const ServerProcess& srv, const std::string& name, const std::string& mqttAuth) {
  auto r = Http("POST", srv.Url("/api/hardware/controllers"),
                json::Dump(json::Value{
                    {"name", name},
                    {"type", "Arduino_Uno_R4_WiFi"},
                    {"connection", {{"type", "network"}, {"ip", "127.0.0.1"}, {"port", 9}, {"mqttAuth", mqttAuth}}}}),
                kJson);
  EXPECT_EQ(r.status, 201) << r.body;
  return Data(r).value("id", "");
}

// ASSERT leaves this helper and not the test that called it, so after a refusal the test goes on
// without the configuration.
void BackupConfigureAi(const ServerProcess& srv, const std::string& provider, const std::string& key) {
  auto r = Http("POST", srv.Url("/api/settings/ai"),
                json::Dump(json::Value{{"provider", provider}, {"model", "m1"}, {"apiKey", key}}), kJson);
  ASSERT_EQ(r.status, 200) << r.body;
}

std::string BackupStoredAiConfig(const ServerProcess& srv) {
  return BackupStoredText(srv, "SELECT value FROM system_settings WHERE key = ?", "ai_config");
}

// The row of a payload array whose `member` is `value`; null when none is.
json::Value BackupRowWith(const json::Value& rows, const std::string& member, const std::string& value) {
  // A payload member may be null instead of an array, and entries that are not objects are passed
  // over, so the search ends in null rather than in an exception.
  if (rows.is_array())
    for (const json::Value& row : rows)
      if (row.is_object() && row.value(member, "") == value) return row;
  return nullptr;
}

// GoogleTest builds a new fixture object for each test, so a test starts with its own server and
// sees no rows left by another.
class BackupFile : public ::testing::Test {
 protected:
  void SetUp() override { srv_.StartHealthy(); }
  // The server must be running when a test ends, and it must exit with code 0. A crash during the
  // test therefore shows up here even if its own checks passed.
  void TearDown() override { EXPECT_EQ(srv_.Stop(), 0); }

  ServerProcess srv_;
};

// Two controllers are added and one is deleted, so the export can show both that the remaining one
// is carried and that the deleted one is left out. The database is then read directly to show that
// only the exported copy lost its credentials.
TEST_F(BackupFile, ExportCarriesTheNamedTablesWithTheirCredentialsEmptied) {
  const std::string kept = BackupAddController(srv_, "Kept", "grower:secret");
  const std::string gone = BackupAddController(srv_, "Gone", "other:secret");
  ASSERT_EQ(Http("DELETE", srv_.Url("/api/hardware/controllers/" + gone)).status, 200);
  BackupConfigureAi(srv_, "openai", "sk-backup-1");

  // The list repeats "controllers" and names "expanders", which gets no payload member. The answer
  // echoes all four entries under "entities", while the payload holds just two members,
  // controllers and devices.
  const std::string asked = R"({"entities":["devices","controllers","expanders","controllers"],"comment":"c1"})";
  HttpReply r = BackupExportReply(srv_, asked);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(std::regex_match(r.headers["content-disposition"],
                               std::regex(R"(attachment; filename=hydro_backup_v5_5_\d{8}_\d{6}\.json)")))
      << r.headers["content-disposition"];
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  // The length is compared with the bytes received, so a body that was cut short or extended on
  // the way would fail here.
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
  EXPECT_EQ(r.body.find('\n'), std::string::npos);
  const json::Value file = json::Parse(r.body);
  // Compared on the raw text, because the check is about which members come first. rfind with
  // position 0 looks for a match at the very start and nowhere else.
  EXPECT_EQ(r.body.rfind(R"({"version":"5.5","timestamp":")", 0), 0u) << r.body.substr(0, 80);
  EXPECT_TRUE(std::regex_match(file["timestamp"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(file["comment"], "c1");
  EXPECT_EQ(file["entities"], json::Parse(R"(["devices","controllers","expanders","controllers"])"));
  std::vector<std::string> members;
  for (const auto& [key, rows] : file["payload"].items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"controllers", "devices"}));
  const json::Value& controllers = file["payload"]["controllers"];
  EXPECT_FALSE(BackupRowWith(controllers, "id", kept).is_null());
  EXPECT_TRUE(BackupRowWith(controllers, "id", gone).is_null());
  for (const json::Value& c : controllers) EXPECT_EQ(c["connection"]["mqttAuth"], "") << c.dump();
  // The stored login still begins with the "enc:v1:" prefix: emptying happens in the exported copy
  // and leaves the row alone.
  EXPECT_EQ(BackupStoredText(srv_, "SELECT conn_mqtt_auth FROM controllers WHERE id = ?", kept).rfind("enc:v1:", 0),
            0u);

  const json::Value settings = BackupExportFile(srv_, {"system_settings"})["payload"]["system_settings"];
  const json::Value ai = BackupRowWith(settings, "key", "ai_config");
  ASSERT_TRUE(ai.is_object()) << settings.dump();
  // A setting's value is itself JSON text inside a string, so it needs a second parse before its
  // members can be read.
  const json::Value config = json::Parse(ai["value"].get<std::string>());
  EXPECT_EQ(config["apiKey"], "");
  EXPECT_EQ(config["provider"], "openai");
  // Searches all exported settings and not just the ai_config row, so a copy of the key under
  // another setting would be found too.
  EXPECT_FALSE(Contains(settings.dump(), "sk-backup-1"));
  EXPECT_TRUE(Contains(BackupStoredAiConfig(srv_), R"("apiKey":"enc:v1:)")) << BackupStoredAiConfig(srv_);

  // An absent list comes back as null and an empty one as an empty array. Both are accepted with
  // status 200, and the request without a list yields an empty payload object.
  r = BackupExportReply(srv_, "{}");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Body(r)["payload"], json::Value::object());
  EXPECT_TRUE(Body(r)["entities"].is_null());
  r = BackupExportReply(srv_, R"({"entities":[]})");
  EXPECT_EQ(Body(r)["entities"], json::Value::array());
  // Text that does not parse, members of the wrong kind and a top level that is not an object all
  // get the same answer.
  for (const char* bad : {"not json", R"({"entities":"devices"})", R"({"comment":5})", "[]"}) {
    r = BackupExportReply(srv_, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"Invalid request body"})") << bad;
  }
}

TEST_F(BackupFile, InspectionReportsCountsAndDependencyWarnings) {
  auto inspect = [&](const std::string& content) { return BackupUpload(srv_, "/api/backup/inspect", content); };
  // Counts come from the payload and warnings from "entities". "unnamed" is counted as 2 although
  // the list does not name it, and the null "devices" counts as 0. The list names devices without
  // controllers or relays, which gives the two warnings.
  HttpReply r = inspect(R"({"version":"1.0","timestamp":"2026-12-15T08:03:14Z","comment":"x","entities":["devices"],)"
                        R"("payload":{"unnamed":[{},{}],"devices":null}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json::Parse(R"({"success":true,"data":{"systemVersion":"1.0","timestamp":"2026-12-15T08:03:14Z",)"
                                 R"("comment":"x","stats":{"devices":0,"unnamed":2},"warnings":[)"
                                 R"("Backup contains 'devices' but not 'controllers'. Restore may create orphan )"
                                 R"(device references.","Backup contains 'devices' but not 'relays'. Some device )"
                                 R"(hardware assignments may be broken."]}})"));
  // With relays and controllers listed beside devices there is nothing to warn about, and the
  // "warnings" member is left out instead of being sent empty. A file without a payload gives
  // empty stats.
  r = inspect(R"({"version":"5.5","entities":["devices","relays","controllers"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Data(r).contains("warnings")) << r.body;
  EXPECT_EQ(Data(r)["stats"], json::Value::object());
  // The payload has a "flows" member, yet the warning still appears, because the dependency check
  // goes by the names in "entities".
  r = inspect(R"({"version":"5.5","entities":["programs"],"payload":{"flows":[]}})");
  EXPECT_EQ(Data(r)["warnings"],
            json::Parse(R"(["Backup contains program templates but not flows. Templates referencing specific )"
                        R"(flows may not execute correctly."])"));

  struct Refusal {
    std::string content, answer;
  };
  // A missing version and an empty one get the same answer. A payload that is an array fails as a
  // format error even though its version is valid.
  for (const Refusal& c : std::vector<Refusal>{
           {R"({"entities":[]})", R"({"error":"invalid backup version"})"},
           {R"({"version":""})", R"({"error":"invalid backup version"})"},
           {R"({"version":"5.5","payload":[]})", R"({"error":"Invalid backup file format"})"},
           {"not json", R"({"error":"Invalid backup file format"})"},
       }) {
    r = inspect(c.content);
    EXPECT_EQ(r.status, 400) << c.content;
    EXPECT_EQ(r.body, c.answer) << c.content;
  }
  // The content would pass the version check, so the refusal comes from the form's field name
  // alone. The restore route asks for the same field.
  r = BackupUpload(srv_, "/api/backup/inspect", R"({"version":"5.5"})", "other");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Backup file is required"})");
  r = BackupUpload(srv_, "/api/backup/restore", R"({"version":"5.5"})", "other");
  EXPECT_EQ(r.body, R"({"error":"Backup file is required"})");

  // A real backup is far larger than an ordinary request body.
  const std::string big = R"({"version":"5.5","comment":")" + std::string(5 << 20, 'x') + R"("})";
  // The comment alone is 5 << 20, that is 5,242,880 characters, and the inspection still has to
  // answer 200.
  r = inspect(big);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
}

// Goes from a restore that fails to ones that succeed, table by table. The steps build on each
// other: each starts from the rows that the previous restore left.
TEST_F(BackupFile, RestoreReplacesTheNamedTablesOrNothing) {
  const std::string kept = BackupAddController(srv_, "Kept", "grower:secret");
  ASSERT_EQ(Http("POST", srv_.Url("/api/fertilizer/raw-materials"), R"({"id":"lime","name":"Lime"})", kJson).status,
            201);
  PutFlow(srv_, "f-live", Nodes({}), "[]");
  PutFlow(srv_, "f-deleted", Nodes({}), "[]");
  ASSERT_EQ(Http("DELETE", srv_.Url("/api/flows/f-deleted")).status, 200);
  // Deleting a flow only marks it, so its row still counts: one live and one deleted flow make 2.
  ASSERT_EQ(CountRows(srv_, "SELECT COUNT(*) FROM flows"), 2);

  const std::vector<std::string> keys = {"devices", "controllers", "fertilizers", "flows"};
  // Taken over all keys, not just the ones restored next, so a change to an unrelated table would
  // show as well.
  json::Value before = BackupExportPayload(srv_, kBackupAllKeys);

  // Valid but for the last table inserted: the whole restore is undone.
  json::Value file = BackupExportFile(srv_, {"devices", "controllers", "fertilizers"});
  // Two devices share the id "twin", so they cannot both be inserted. By then the emptied
  // controllers and the added fertilizer have been applied, and both must be undone.
  file["payload"]["devices"] = json::Parse(R"([{"id":"twin","name":"A"},{"id":"twin","name":"B"}])");
  file["payload"]["controllers"] = json::Value::array();
  file["payload"]["fertilizers"].push_back(json::Parse(R"({"id":"new-one","name":"New"})"));
  const std::string failed = BackupRestore(srv_, file);
  EXPECT_EQ(failed.rfind(R"(500 {"error":"Restore failed: )", 0), 0u) << failed;
  EXPECT_EQ(BackupExportPayload(srv_, kBackupAllKeys), before);

  // Nothing named: nothing changes; a member that "entities" leaves out changes nothing either.
  EXPECT_EQ(BackupRestore(srv_, json::Parse(R"({"entities":[],"payload":{"flows":[]}})")), kBackupRestored);
  // The fertilizers are replaced by their own rows, so the table stays equal. The empty "flows"
  // array would clear the flows if the payload alone decided what is restored.
  EXPECT_EQ(BackupRestore(srv_, json::Parse(R"({"entities":["fertilizers"],"payload":{"fertilizers":)" +
                                            before["fertilizers"].dump() + R"(,"flows":[]}})")),
            kBackupRestored);
  EXPECT_EQ(BackupExportPayload(srv_, {"flows"}), Sorted(json::Value{{"flows", before["flows"]}}));

  // Flows: the soft-deleted one is gone, an absent flag takes the column's default.
  EXPECT_EQ(BackupRestore(
                srv_, json::Parse(R"({"entities":["flows"],"payload":{"flows":[)"
                                  R"({"id":"f-default","name":"D"},{"id":"f-off","name":"O","isActive":false}]}})")),
            kBackupRestored);
  // The two flows from the file are the whole table now. Had the soft-deleted row survived the
  // replacement, the count would be 3.
  EXPECT_EQ(CountRows(srv_, "SELECT COUNT(*) FROM flows"), 2);
  // The query returns the flag itself, so the result is a value and not a number of rows: 1 for
  // the flow without "isActive", 0 for the one that sets it to false.
  EXPECT_EQ(CountRows(srv_, "SELECT is_active FROM flows WHERE id = 'f-default'"), 1);
  EXPECT_EQ(CountRows(srv_, "SELECT is_active FROM flows WHERE id = 'f-off'"), 0);
  // Named but missing from "payload": emptied.
  EXPECT_EQ(BackupRestore(srv_, json::Parse(R"({"entities":["flows"],"payload":{}})")), kBackupRestored);
  EXPECT_EQ(CountRows(srv_, "SELECT COUNT(*) FROM flows"), 0);

  // Controllers: an empty login keeps the one held, one the file brings is stored sealed.
  const std::string held = BackupStoredText(srv_, "SELECT conn_mqtt_auth FROM controllers WHERE id = ?", kept);
  ASSERT_EQ(held.rfind("enc:v1:", 0), 0u) << held;
  json::Value controllers = BackupExportFile(srv_, {"controllers"});
  // The copy takes a full row from the export and then gets a new id and login, so one file holds
  // both cases: an empty login for a known controller and a plain one for a new controller.
  json::Value brought = controllers["payload"]["controllers"][0];
  brought["id"] = "brought";
  brought["connection"]["mqttAuth"] = "new:login";
  controllers["payload"]["controllers"].push_back(brought);
  EXPECT_EQ(BackupRestore(srv_, controllers), kBackupRestored);
  // The stored text is compared as a whole: the sealed value held before the restore is still in
  // the row afterwards.
  EXPECT_EQ(BackupStoredText(srv_, "SELECT conn_mqtt_auth FROM controllers WHERE id = ?", kept), held);
  const std::string sealed = BackupStoredText(srv_, "SELECT conn_mqtt_auth FROM controllers WHERE id = ?", "brought");
  EXPECT_EQ(sealed.rfind("enc:v1:", 0), 0u) << sealed;
  EXPECT_FALSE(Contains(sealed, "new:login"));

  // The AI key: kept when the file's configuration names the provider held, not otherwise.
  BackupConfigureAi(srv_, "openai", "sk-backup-1");
  const std::string heldAi = BackupStoredAiConfig(srv_);
  // Exports the settings afresh and swaps just the ai_config value, so the other settings go back
  // as they are. The key is empty, as in a real export, and the provider is the one thing that
  // differs between the calls.
  auto withAi = [&](const std::string& provider) {
    json::Value f = BackupExportFile(srv_, {"system_settings"});
    for (json::Value& row : f["payload"]["system_settings"])
      if (row["key"] == "ai_config") row["value"] = R"({"provider":")" + provider + R"(","model":"m1","apiKey":""})";
    return f;
  };
  EXPECT_EQ(BackupRestore(srv_, withAi("openai")), kBackupRestored);
  // Only the key is compared, since the rest of the configuration now comes from the file.
  EXPECT_EQ(json::Parse(BackupStoredAiConfig(srv_))["apiKey"], json::Parse(heldAi)["apiKey"]);
  EXPECT_EQ(BackupRestore(srv_, withAi("gemini")), kBackupRestored);
  // The held key belonged to openai, so a configuration for gemini must not take it over and ends
  // up with none.
  EXPECT_EQ(json::Parse(BackupStoredAiConfig(srv_))["apiKey"], "");
  // The stored configuration has no key at this point, so a sealed key found afterwards must come
  // from the plain one in this file.
  json::Value plain = withAi("openai");
  for (json::Value& row : plain["payload"]["system_settings"])
    if (row["key"] == "ai_config") row["value"] = R"({"provider":"openai","model":"m1","apiKey":"sk-in-file"})";
  EXPECT_EQ(BackupRestore(srv_, plain), kBackupRestored);
  EXPECT_FALSE(Contains(BackupStoredAiConfig(srv_), "sk-in-file"));
  EXPECT_TRUE(Contains(BackupStoredAiConfig(srv_), R"("apiKey":"enc:v1:)"));
  // Asked of the running server without a restart. The previous restore had set gemini, so the
  // answer shows that the new configuration is in use.
  EXPECT_EQ(Data(Http("GET", srv_.Url("/api/settings/ai")))["provider"], "openai");
}

// Whether another connection holds the database's write lock right now.
bool BackupWriteLockHeld(const std::string& path) {
  // No busy timeout is set on this connection, so a held lock is reported at once and the caller
  // can poll quickly.
  SQLite::Database db(path, SQLite::OPEN_READWRITE);
  try {
    // BEGIN IMMEDIATE takes the write lock right away, where a plain BEGIN would wait for the
    // first write. When it succeeds the lock is given back immediately, so the probe hardly delays
    // the server.
    db.exec("BEGIN IMMEDIATE");
    db.exec("ROLLBACK");
    return false;
  } catch (const SQLite::Exception&) {
    return true;
  }
}

// Kills the process while the restore's transaction is open, then starts it again on the same
// files. Whatever the restore had written must be gone, which is checked against an export taken
// before it.
TEST_F(BackupFile, AKilledRestoreLeavesEveryTableAsBefore) {
  PutFlow(srv_, "f-live", Nodes({}), "[]");
  const json::Value before = BackupExportPayload(srv_, kBackupAllKeys);
  json::Value file = json::Value{{"entities", {"flows", "fertilizers"}}, {"payload", json::Value::object()}};
  json::Value flows = json::Value::array(), fertilizers = json::Value::array();
  // 50,000 rows for each of two tables keep the transaction open long enough to be seen and
  // interrupted.
  for (int i = 0; i < 50000; ++i) {
    flows.push_back({{"id", "bulk-" + std::to_string(i)}, {"name", "Bulk flow"}, {"nodes", json::Value::array()}});
    fertilizers.push_back({{"id", "fert-" + std::to_string(i)}, {"name", "Bulk salt"}, {"k", 38}});
  }
  file["payload"]["flows"] = std::move(flows);
  file["payload"]["fertilizers"] = std::move(fertilizers);
  const std::string content = json::Dump(file);

  // Runs beside the test because the call blocks until the server answers or dies. The reply is
  // dropped, since a killed server is not expected to send one.
  std::thread upload([&] { (void)BackupUpload(srv_, "/api/backup/restore", content); });
  // The restore holds the write lock from its first delete to its commit; seeing it held for a
  // while means it is inserting.
  const std::string dbPath = srv_.Dir() + "/vornamarksDB.db";
  // The default time point stands for "not held at the last look".
  auto heldSince = std::chrono::steady_clock::time_point{};
  const bool inserting = WaitFor(
      [&] {
        // One look that finds the lock free starts the measurement again, so short writes by other
        // parts of the server do not add up to the 300 ms.
        if (!BackupWriteLockHeld(dbPath)) {
          heldSince = {};
          return false;
        }
        if (heldSince == std::chrono::steady_clock::time_point{}) heldSince = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - heldSince > 300ms;
      },
      120s);
  // SIGKILL cannot be caught, so the server gets no chance to roll back by itself. Undoing the
  // open transaction is left to SQLite when the database is next opened.
  srv_.Signal(SIGKILL);
  // The join comes before the ASSERT checks: leaving the test with a joinable std::thread would
  // end the whole test program.
  upload.join();
  ASSERT_TRUE(srv_.WaitExit().has_value());
  ASSERT_TRUE(inserting) << "the restore never held the write lock";

  srv_.StartHealthy();
  EXPECT_EQ(BackupExportPayload(srv_, kBackupAllKeys), before);
  // Counts in the table itself, so it also catches bulk rows that an export would leave out.
  EXPECT_EQ(CountRows(srv_, "SELECT COUNT(*) FROM flows WHERE id LIKE 'bulk-%'"), 0);
}

TEST_F(BackupFile, AnExportUnderWriteLoadShowsOneMomentAndRestoresWhole) {
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  // Each round writes a parent before its child: a material and then its transaction, a diary
  // object and then its log. At any one moment each child therefore has its parent, and an export
  // that read its tables at different moments could break that.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      const std::string n = std::to_string(i);
      Http("POST", srv_.Url("/api/fertilizer/raw-materials"), R"({"id":"m)" + n + R"(","name":"M"})", kJson);
      Http("POST", srv_.Url("/api/fertilizer/inventory/transactions"),
           R"({"fertilizerId":"m)" + n + R"(","type":"PURCHASE","normalizedQty":1,"date":"2026-03-03T08:00:00Z"})",
           kJson);
      Http("POST", srv_.Url("/api/fertilizer/diary/objects"), R"({"id":"o)" + n + R"(","name":"O"})", kJson);
      Http("POST", srv_.Url("/api/fertilizer/diary/objects/o" + n + "/logs"),
           R"({"blocks":[{"type":"note","order":1,"data":{"text":"t"}}]})", kJson);
      ++made;
    }
  });
  // Five finished rounds mean that each table checked below has had writes before the first
  // export.
  ASSERT_TRUE(WaitFor([&] { return made >= 5; }, 60s));
  json::Value file;
  // The writer keeps running through all five exports. `file` keeps the last one, which is
  // restored into the second server.
  for (int round = 0; round < 5; ++round) {
    file = BackupExportFile(srv_, kBackupAllKeys);
    const json::Value& p = file["payload"];
    std::set<std::string> materials, objects;
    for (const json::Value& m : p["fertilizers"]) materials.insert(m["id"].get<std::string>());
    for (const json::Value& o : p["diary_objects"]) objects.insert(o["id"].get<std::string>());
    for (const json::Value& t : p["fertilizer_transactions"])
      EXPECT_TRUE(materials.contains(t["fertilizerId"].get<std::string>())) << t.dump();
    for (const json::Value& l : p["diary_logs"])
      EXPECT_TRUE(objects.contains(l["objectId"].get<std::string>())) << l.dump();
  }
  stop = true;
  writer.join();
  ASSERT_GE(file["payload"]["fertilizers"].size(), 5u);

  // This server is not the fixture's, so the test has to start and stop it itself.
  ServerProcess fresh;
  fresh.StartHealthy();
  EXPECT_EQ(BackupRestore(fresh, file), kBackupRestored);
  for (const std::string& key : kBackupAllKeys) {
    // Two export keys differ from their table names; the others are used as they are.
    const std::string table = key == "programs"             ? "templates"
                              : key == "dashboard_sections" ? "ui_dashboard_sections"
                                                            : key;
    // Counted in the table, so rows left over from the server's own start would show: the restore
    // must leave exactly as many as the file holds.
    EXPECT_EQ(CountRows(fresh, "SELECT COUNT(*) FROM " + table), static_cast<long>(file["payload"][key].size())) << key;
  }
  EXPECT_EQ(BackupExportPayload(fresh, kBackupAllKeys), Sorted(file["payload"]));
  EXPECT_EQ(fresh.Stop(), 0);
}

// Loads the demo twice to show that a repeat changes nothing but timestamps. The server is then
// restarted with a real board beside the demo controller, so that a watchdog that works can be
// told from one that has not run yet.
TEST_F(BackupFile, TheDemoEnvironmentReplacesHardwareAndAutomationAndIsNeverDialled) {
  PutFlow(srv_, "f-mine", Nodes({}), "[]");
  ASSERT_EQ(Http("POST", srv_.Url("/api/templates"), json::Dump(IdleTemplate("Mine", "f-mine")), kJson).status / 100,
            2);
  // Settings and sessions do not belong to what the demo replaces, so this snapshot must still
  // match after loading.
  const json::Value kept = BackupExportPayload(srv_, {"sessions", "system_settings"});
  auto demo = [&] { return Http("POST", srv_.Url("/api/backup/demo")); };
  // Timestamps differ between two loads, so they are removed under each spelling the rows may use.
  // What remains can be compared for equality.
  auto shown = [&] {
    json::Value p = BackupExportPayload(srv_, {"controllers", "relays", "devices", "flows", "programs"});
    for (auto& [key, rows] : p.items())
      for (json::Value& row : rows)
        for (const char* stamp : {"createdAt", "updatedAt", "CreatedAt", "UpdatedAt", "created_at", "updated_at"})
          row.erase(stamp);
    return p;
  };
  HttpReply r = demo();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Demo environment loaded","success":true})");
  const json::Value first = shown();
  // The user's own template is gone and the demo brings none in its place.
  EXPECT_EQ(first["programs"], json::Value::array());
  ASSERT_EQ(first["flows"].size(), 1u);
  EXPECT_EQ(first["flows"][0]["id"], "demo-flow-dose");
  EXPECT_EQ(first["flows"][0]["isActive"], true);
  ASSERT_EQ(first["controllers"].size(), 1u);
  EXPECT_EQ(first["controllers"][0]["id"], "demo-controller-1");
  EXPECT_EQ(first["controllers"][0]["type"], "MOCK");
  ASSERT_EQ(first["relays"].size(), 1u);
  ASSERT_EQ(first["relays"][0]["channels"].size(), 4u);
  for (const json::Value& ch : first["relays"][0]["channels"]) EXPECT_EQ(ch["isOccupied"], false);
  ASSERT_EQ(first["devices"].size(), 1u);
  EXPECT_EQ(first["devices"][0]["id"], "demo-sensor-ph");
  EXPECT_EQ(BackupExportPayload(srv_, {"sessions", "system_settings"}), kept);
  EXPECT_EQ(demo().status, 200);
  // Equality with the first load also rules out doubled rows, since the arrays would be longer.
  EXPECT_EQ(shown(), first);

  // After a restart, with a watchdog round of a second and a board beside the demo that nobody
  // asks to refresh: once the watchdog has brought that one online, the demo controller is still
  // online, was never dialled and no offline event names it.
  ASSERT_EQ(srv_.Stop(), 0);
  // Done between the stop and the start, so that the next server process runs with the shorter
  // waits.
  ShortenServiceWaits(srv_);
  srv_.StartHealthy();
  sim::BoardSim board;
  auto udp = board.StartUdp(0);
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  auto made = Http("POST", srv_.Url("/api/hardware/controllers"),
                   json::Dump(json::Value{{"name", "Real"},
                                          {"type", "Arduino_Uno_R4_WiFi"},
                                          {"isActive", true},
                                          {"operationMode", "always_on"},
                                          {"connection", {{"type", "network"}, {"ip", "127.0.0.1"}, {"port", *udp}}}}),
                   kJson);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string real = Data(made).value("id", "");
  // The real board coming online is the sign that the watchdog has done a round. Without it, the
  // checks on the demo controller below could pass just because nothing had happened yet. On
  // failure the last 6000 characters of the log are printed.
  ASSERT_TRUE(WaitFor([&] { return StoredStatus(srv_, "controllers", real) == "online"; }, 60s))
      << StoredStatus(srv_, "controllers", real) << "\n"
      << srv_.Log().substr(srv_.Log().size() > 6000 ? srv_.Log().size() - 6000 : 0);
  EXPECT_EQ(StoredStatus(srv_, "controllers", "demo-controller-1"), "online");
  EXPECT_EQ(CountRows(srv_,
                      "SELECT COUNT(*) FROM system_events WHERE event_type = 'DEVICE_OFFLINE' AND "
                      "data_json LIKE '%demo-controller-1%'"),
            0);
  // Lines that name the demo controller are allowed; the ones that also speak of reconnecting, a
  // transport or a ping would show an attempt to reach it.
  std::istringstream log(srv_.Log());
  for (std::string line; std::getline(log, line);)
    if (Contains(line, "demo-controller-1")) {
      EXPECT_FALSE(Contains(line, "re-connect") || Contains(line, "Transport") || Contains(line, "PING")) << line;
    }
  // The demo sensor still answers a refresh with a number although no device stands behind it.
  r = Http("POST", srv_.Url("/api/hardware/devices/demo-sensor-ph/refresh"), "", kJson);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Body(r)["data"].is_number()) << r.body;
}

// Follows one pump through on, refused restore, off and accepted restore, with the same file both
// times, so the state of the output is what decides.
TEST_F(BackupFile, APumpLeftOnKeepsItsHardwareRowsUntilItsOffWentOut) {
  sim::BoardSim board;
  auto udp = board.StartUdp(0);
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  const std::string controller = AddUdpController(srv_, *udp);
  ASSERT_FALSE(controller.empty());
  auto made = Http("POST", srv_.Url("/api/hardware/devices"),
                   json::Dump(json::Value{{"name", "Pump"},
                                          {"type", "ACTUATOR"},
                                          {"hardware", {{"parentId", controller}, {"port", "D7"}}},
                                          {"config", {{"driverId", "pump_generic"}}}}),
                   kJson);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string pump = Data(made).value("id", "");
  auto command = [&](const std::string& cmd, json::Value params) {
    return Http("POST", srv_.Url("/api/hardware/command"),
                json::Dump(json::Value{{"deviceId", pump}, {"command", cmd}, {"params", std::move(params)}}), kJson);
  };
  // Exported before the pump is switched on. The file already contains the pump, so a refusal
  // cannot come from a missing row.
  const json::Value hardware = BackupExportFile(srv_, {"devices", "relays", "controllers"});

  // On for ten minutes: a restore of the hardware tables, even of the same rows, is refused and the
  // pump's row, its auto-off and the board's output stay as they were.
  HttpReply on = command("ON", json::Value{{"ttl", 600000}});
  ASSERT_EQ(on.status, 200) << on.body;
  const std::string refused = BackupRestore(srv_, hardware);
  // The answer names the pump's id, so the user can tell which output blocks the restore.
  EXPECT_TRUE(refused.starts_with(
      R"(409 {"error":"Restore failed: outputs are on that the server still has to switch off ()" + pump))
      << refused;
  EXPECT_EQ(CountRows(srv_, "SELECT COUNT(*) FROM auto_off_sessions"), 1);
  EXPECT_EQ(CountRows(srv_, "SELECT COUNT(*) FROM devices WHERE id = '" + pump + "'"), 1);
  // The board has received one command in all: 7 from port D7, 1 for on, and the ttl of 600000.
  // The refused restore sent nothing to it.
  EXPECT_EQ(CommandArgs(board), std::vector<json::Value>{json::Parse("[7,1,600000]")});
  // A restore that names only flows goes through while the pump is on: the refusal depends on the
  // tables named.
  EXPECT_EQ(BackupRestore(srv_, json::Value{{"entities", {"flows"}}, {"payload", json::Value::object()}}),
            kBackupRestored);

  // Switched off: the same file restores.
  HttpReply off = command("OFF", json::Value::object());
  ASSERT_EQ(off.status, 200) << off.body;
  // The auto-off row may disappear a little after the OFF is answered, so the test waits for it
  // before it tries the restore again.
  ASSERT_TRUE(WaitFor([&] { return CountRows(srv_, "SELECT COUNT(*) FROM auto_off_sessions") == 0; }, 30s));
  EXPECT_EQ(BackupRestore(srv_, hardware), kBackupRestored);
  EXPECT_EQ(CountRows(srv_, "SELECT COUNT(*) FROM devices WHERE id = '" + pump + "'"), 1);
}

}  // namespace
}  // namespace vm::e2e
