/*
 * Sends requests straight into a router that carries the backup routes, with no socket, and checks
 * status, headers and body of the answers. Each test starts from the archive fixture's own
 * database and folder, writes trace rows there, and reaches the archive file through the export
 * route, which has to run before there is anything to browse or prune. The export answers with a
 * file and reports errors as a bare "error" member, while the browsing, pruning and deleting
 * routes wrap their answers with "success".
 */
#include "backup/backup_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "backup/archive_fixture.h"
#include "backup/backup_routes.h"
#include "core/json.h"
#include "http/router.h"

namespace vm::backup {
namespace {

class BackupApi : public ArchiveTest {
 protected:
  // The base runs first because the routes take a reference to *db_ and options built from root_,
  // and both are set there.
  void SetUp() override {
    ArchiveTest::SetUp();
    RegisterBackupRoutes(router_.Prefix("/api/backup"), {*db_, Options()});
  }

  http::Response Call(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request req;
    req.method = method;
    http::SetTarget(req, target);
    req.body = body;
    return router_.Dispatch(req);
  }

  // A member of the derived class, so it is destroyed before the fixture's database, to which its
  // routes were given a reference.
  http::Router router_;
};

TEST_F(BackupApi, TheExportAnswersTheArchiveAsADownload) {
  AddTrace(Reading("dev-ph", "ph1", 6.1), At(2025, 5, 1, 10, 0, 0));
  // Declared outside the block so that the path can still be checked after the response is gone.
  std::filesystem::path sent;
  {
    http::Response r = Call("POST", "/api/backup/devices/export", R"({"analyticsLabel":"ph1","other":1})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.GetHeader("Content-Disposition"), "attachment; filename=ph1_archive.db");
    EXPECT_EQ(r.GetHeader("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(r.GetHeader("Last-Modified").empty());
    ASSERT_TRUE(r.file);
    EXPECT_TRUE(r.file->temporary);
    sent = r.file->path;
    // Declared after the response, so it is destroyed first: the connection to the copy is closed
    // before the response goes and the file with it.
    SQLite::Database copy(sent.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(copy.execAndGet("SELECT COUNT(*) FROM raw_traces").getInt(), 1);
  }
  // The copy goes with the answer; the archive stays.
  EXPECT_FALSE(std::filesystem::exists(sent));
  EXPECT_TRUE(std::filesystem::exists(ArchiveFile("ph1")));
}

TEST_F(BackupApi, TheExportsRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"", 400, R"({"error":"analyticsLabel is required"})"},
      {"[1]", 400, R"({"error":"analyticsLabel is required"})"},
      {R"({"analyticsLabel":""})", 400, R"({"error":"analyticsLabel is required"})"},
      {R"({"analyticsLabel":7})", 400, R"({"error":"analyticsLabel is required"})"},
      {R"({"analyticsLabel":"a/b"})", 400, R"({"error":"archive label \"a/b\" refused: path character"})"},
      {R"({"analyticsLabel":"x..y"})", 400, R"({"error":"archive label \"x..y\" refused: path character"})"},
      {R"({"analyticsLabel":"a:b"})", 400, R"({"error":"archive label \"a:b\" refused: path character"})"},
  };
  // A body that is empty, is not an object, or holds an empty or non-string label gets the same
  // answer as a missing label. A label with a slash, two dots or a colon is refused by name,
  // before it can become part of a file path.
  for (const Case& c : cases) {
    http::Response r = Call("POST", "/api/backup/devices/export", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // The folder cannot be made: a file stands where it goes.
  testsupport::WriteFile(root_.parent_path() / "sensors", "not a folder");
  // The label is valid this time, so the failure comes from the folder and is a 500 instead of a
  // 400.
  http::Response r = Call("POST", "/api/backup/devices/export", R"({"analyticsLabel":"ph1"})");
  EXPECT_EQ(r.status, 500);
  const json::Value v = json::Parse(r.body);
  EXPECT_FALSE(v.contains("success"));
  // Only the fixed start of the message is compared.
  EXPECT_TRUE(v["error"].get<std::string>().starts_with("failed to create archive directory: mkdir ")) << r.body;
}

TEST_F(BackupApi, BrowsingAndPruning) {
  EXPECT_EQ(Call("GET", "/api/backup/devices").body, R"({"data":[],"success":true})");
  EXPECT_EQ(Call("GET", "/api/backup/devices/ph1/points").body,
            R"({"error":"archive file not found for label: ph1","success":false})");
  // An archive that does not exist is a 500, unlike a refused label, which is a 400.
  EXPECT_EQ(Call("GET", "/api/backup/devices/ph1/points").status, 500);
  http::Response refused = Call("GET", "/api/backup/devices/a:b/points");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"archive label \"a:b\" refused: path character","success":false})");

  // The device row gives the export the name that the metadata shows further down.
  AddDevice("dev-ph", "pH", "SENSOR", "ph1");
  AddTrace(Reading("dev-ph", "ph1", 6.1), At(2025, 4, 30, 10, 0, 0));
  AddTrace(Reading("dev-ph", "ph1", 6.2), At(2025, 5, 1, 10, 0, 0));
  ASSERT_EQ(Call("POST", "/api/backup/devices/export", R"({"analyticsLabel":"ph1"})").status, 200);

  http::Response points = Call("GET", "/api/backup/devices/ph1/points?from=2025-05-01&to=2025-05-02");
  ASSERT_EQ(points.status, 200) << points.body;
  json::Value data = json::Parse(points.body)["data"];
  ASSERT_EQ(data["points"].size(), 1u);
  EXPECT_EQ(data["points"][0]["t"], "2025-05-01T10:00:00Z");
  EXPECT_EQ(data["metadata"]["device_name"], "pH");

  http::Response noBody = Call("DELETE", "/api/backup/devices/ph1/points");
  EXPECT_EQ(noBody.status, 400);
  EXPECT_EQ(noBody.body, R"({"error":"Invalid request body: EOF","success":false})");
  // Wrong types, a fractional id, a list in place of the object and cut-off JSON are all refused.
  // The count of 2 checked after the loop also shows that none of them removed a row.
  for (const char* bad : {R"({"ids":"1"})", R"({"ids":[1.5]})", R"({"from":3})", "[]", "{"}) {
    http::Response r = Call("DELETE", "/api/backup/devices/ph1/points", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(json::Parse(r.body)["error"].get<std::string>().starts_with("Invalid request body: ")) << r.body;
  }
  // An object without ids or bounds is valid and prunes nothing, so both readings stay.
  http::Response nothing = Call("DELETE", "/api/backup/devices/ph1/points", "{}");
  ASSERT_EQ(nothing.status, 200);
  EXPECT_EQ(json::Parse(nothing.body)["data"]["archive_records_count"], "2");
  // A bare date stands for the start of its day: the reading of 30 April 10:00 goes, the one of 1
  // May 10:00 stays, which leaves 1 of 2.
  http::Response pruned = Call("DELETE", "/api/backup/devices/ph1/points", R"({"to":"2025-05-01"})");
  ASSERT_EQ(pruned.status, 200);
  EXPECT_EQ(json::Parse(pruned.body)["data"]["archive_records_count"], "1");

  json::Value list = json::Parse(Call("GET", "/api/backup/devices").body);
  ASSERT_EQ(list["data"].size(), 1u);
  // A number here, whereas the prune's answer gives the same count as text.
  EXPECT_EQ(list["data"][0]["archiveRecordsCount"], 1);

  // Deleting is repeatable: the second round finds no archive and still gets the same answer.
  for (int i = 0; i < 2; ++i) {
    http::Response gone = Call("DELETE", "/api/backup/devices/ph1");
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.body, R"({"message":"Archive deleted successfully","success":true})");
  }
  EXPECT_EQ(Call("DELETE", "/api/backup/devices/a:b").status, 400);
}

}  // namespace
}  // namespace vm::backup
