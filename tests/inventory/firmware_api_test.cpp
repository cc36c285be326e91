/*
 * Runs the firmware HTTP handler over a real service and a one-board file tree in a temporary
 * folder, and pins the status codes and bodies it answers. Requests go straight to the handler
 * methods, with no server or router between. A listing comes back inside a data envelope and a
 * sketch without one, a body that does not bind gives 400 and a failed generation gives 500.
 */
#include "inventory/firmware_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/embedded_fs.h"
#include "support/temp_files.h"

namespace vm::inventory {
namespace {
namespace fs = std::filesystem;

using testsupport::WriteFile;

class FirmwareApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("firmware_api");
    WriteFile(
        dir_ / "tree/config/firmware/board/manifest.json",
        R"({"id":"board","source_file":"b.ino","transport":{"options":[{"id":"serial","define":"TRANSPORT_SERIAL"}]},
                  "settings":{"baud_rate":{"type":"number","placeholder":"SERIAL_BAUD_VALUE"}}})");
    WriteFile(dir_ / "tree/config/firmware/board/b.ino",
              "// @section:TRANSPORT:SERIAL:start\n// #define TRANSPORT_SERIAL\n"
              "Serial.begin(SERIAL_BAUD_VALUE);\n// @section:TRANSPORT:SERIAL:end\n");
    tree_ = std::make_unique<DiskFS>((dir_ / "tree").string());
    service_ = std::make_unique<FirmwareService>(*tree_, "config/firmware", dir_ / "custom");
    handler_ = std::make_unique<FirmwareHandler>(*service_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  http::Response Generate(const std::string& body) const {
    http::Request req;
    req.method = "POST";
    req.body = body;
    return handler_->Generate(req);
  }

  // Declared in building order: the service is made from the tree and the handler from the
  // service, so they are destroyed in reverse.
  fs::path dir_;
  std::unique_ptr<DiskFS> tree_;
  std::unique_ptr<FirmwareService> service_;
  std::unique_ptr<FirmwareHandler> handler_;
};

TEST_F(FirmwareApiTest, ListsTheManifestsInTheEnvelope) {
  http::Request req;
  auto r = handler_->ListManifests(req);
  ASSERT_EQ(r.status, 200);
  const auto body = json::Parse(r.body);
  EXPECT_EQ(body["success"], true);
  ASSERT_EQ(body["data"].size(), 1u);
  EXPECT_EQ(body["data"][0]["id"], "board");
  EXPECT_EQ(body["data"][0]["is_system"], true);

  // The tree is read again on the second call, so removing the folder empties the next listing,
  // which must hold an empty array and not null.
  fs::remove_all(dir_ / "tree/config/firmware");
  auto empty = handler_->ListManifests(req);
  EXPECT_EQ(empty.body, R"({"data":[],"success":true})");
}

TEST_F(FirmwareApiTest, ASketchIsAnsweredUnwrapped) {
  auto r = Generate(R"({"boardId":"board","transportId":"serial","userConfiguration":{"baud_rate":"9600"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value want = json::Value::object();
  want["success"] = true;
  // The marker lines are gone, the define has lost its comment signs, 9600 has replaced
  // SERIAL_BAUD_VALUE and the last line break is dropped.
  want["sourceCode"] = "#define TRANSPORT_SERIAL\nSerial.begin(9600);";
  want["filename"] = "firmware_board.ino";
  EXPECT_EQ(r.body, json::Dump(want));
}

TEST_F(FirmwareApiTest, ABodyThatDoesNotBindIsRefusedBeforeAnyFileIsRead) {
  const std::string required =
      "Key: 'FirmwareGenerateRequest.%s' Error:Field validation for '%s' failed on the 'required' tag";
  auto req = [&](const std::string& field) {
    std::string out = required;
    // Each pass fills the first %s still left, so two passes fill both slots.
    for (int i = 0; i < 2; ++i) out.replace(out.find("%s"), 2, field);
    return out;
  };
  struct Case {
    std::string body;
    std::string error;
  };
  // An empty string counts as missing, and null binds like an empty object. Two missing fields
  // give two lines, BoardID first. A wrong element names the element's type, string, while a wrong
  // container names the container's, such as []string.
  const std::vector<Case> cases = {
      {R"({"boardId":"board"})", req("TransportID")},
      {R"({"boardId":"board","transportId":""})", req("TransportID")},
      {R"({"transportId":"serial"})", req("BoardID")},
      {R"({})", req("BoardID") + "\n" + req("TransportID")},
      {"null", req("BoardID") + "\n" + req("TransportID")},
      {"[1]", "json: cannot unmarshal array into value of type FirmwareGenerateRequest"},
      {R"({"boardId":5,"transportId":"serial"})",
       "json: cannot unmarshal number 5 into field FirmwareGenerateRequest.boardId of type string"},
      {R"({"boardId":"board","transportId":"serial","selectedCommandIds":"ANALOG"})",
       "json: cannot unmarshal string into field FirmwareGenerateRequest.selectedCommandIds of type []string"},
      {R"({"boardId":"board","transportId":"serial","selectedFeatureIds":[true]})",
       "json: cannot unmarshal bool into field FirmwareGenerateRequest.selectedFeatureIds of type string"},
      {R"({"boardId":"board","transportId":"serial","userConfiguration":{"baud_rate":9600}})",
       "json: cannot unmarshal number 9600 into field FirmwareGenerateRequest.userConfiguration of type string"},
      {R"({"boardId":"board","transportId":"serial","userConfiguration":[]})",
       "json: cannot unmarshal array into field FirmwareGenerateRequest.userConfiguration of type map[string]string"},
  };
  for (const auto& c : cases) {
    auto r = Generate(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, json::Dump(http::Fail(c.error))) << c.body;
  }
  // Text that is no JSON is also a 400, but the parser's own wording is left unpinned.
  auto notJson = Generate("{");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(json::Parse(notJson.body)["success"], false);
}

TEST_F(FirmwareApiTest, GenerationFailuresAnswer500WithTheirText) {
  // The id is a non-empty string, so it binds; the service then finds no board, which makes this a
  // 500 and not a 400.
  auto r = Generate(R"({"boardId":"../x","transportId":"serial"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, json::Dump(http::Fail("board not found or manifest missing: ../x")));
  // Keys bind whatever their letter case, so this request reaches generation, where the bare baud
  // placeholder takes only a number.
  auto bad = Generate(R"({"BoardId":"board","TRANSPORTID":"serial","userConfiguration":{"baud_rate":"9600); x("}})");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, json::Dump(http::Fail("invalid value for setting 'baud_rate': a number is required")));
}

}  // namespace
}  // namespace vm::inventory
