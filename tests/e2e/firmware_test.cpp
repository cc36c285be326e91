// The firmware sketch generator through the running server: the board list, a refused body, and
// a sketch made from a board the grower dropped into the custom folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"

namespace vm::e2e {
namespace {

// Puts a small board, a manifest and a sketch template, into the running server's custom folder,
// then lists the boards and generates sketches from it over HTTP. The files are written after
// start-up, so the board has to be picked up without a restart. One request succeeds and its whole
// answer is compared; the others lack a transport, name a board by a climbing path, or give a
// setting of the wrong type, and each must be refused.
TEST(Firmware, ListsAndGeneratesACustomBoardFromTheServersFolder) {
  ServerProcess srv;
  srv.StartHealthy();
  const std::string root = srv.Dir() + "/data/custom_templates/firmware";
  ASSERT_TRUE(std::filesystem::is_directory(root)) << "start-up creates the custom board folder";

  WriteFile(root + "/zz_grower_board/manifest.json", R"({
    "id": "zz_grower_board", "name": "Grower Board", "source_file": "grower.ino", "is_system": true,
    "transport": {"options": [{"id": "serial", "define": "TRANSPORT_SERIAL"}]},
    "commands": [{"id": "ANALOG"}, {"id": "PWM_WRITE"}],
    "settings": {"baud_rate": {"type": "number", "placeholder": "SERIAL_BAUD_VALUE"},
                 "firmware_version": {"type": "string", "placeholder": "FIRMWARE_VERSION_VALUE"}}
  })");
  // The template holds what generation has to change: CRLF line ends, section markers, a
  // commented-out define, two placeholders and a command that will not be chosen.
  WriteFile(root + "/zz_grower_board/grower.ino",
            "// VornaMarks grower board\r\n"
            "// @section:TRANSPORT:SERIAL:start\r\n"
            "// #define TRANSPORT_SERIAL\r\n"
            "// @section:TRANSPORT:SERIAL:end\r\n"
            "const char* kVersion = \"FIRMWARE_VERSION_VALUE\";\r\n"
            "void setup() { Serial.begin(SERIAL_BAUD_VALUE); }\r\n"
            "// @section:CMD:ANALOG:start\r\n"
            "void analog() {}\r\n"
            "// @section:CMD:ANALOG:end\r\n"
            "// @section:CMD:PWM_WRITE:start\r\n"
            "void pwm() {}\r\n"
            "// @section:CMD:PWM_WRITE:end\r\n");

  auto list = Http("GET", srv.Url("/api/hardware/firmware/manifests"));
  ASSERT_EQ(list.status, 200) << list.body;
  const json::Value boards = Data(list);
  ASSERT_TRUE(boards.is_array()) << list.body;
  // Fatal, because back() on an empty array is undefined.
  ASSERT_FALSE(boards.empty());
  // The built-in boards come first, then the custom one, whatever its manifest claims.
  for (size_t i = 0; i + 1 < boards.size(); ++i) EXPECT_EQ(boards[i]["is_system"], true) << boards[i]["id"];
  EXPECT_EQ(boards.back()["id"], "zz_grower_board");
  EXPECT_EQ(boards.back()["is_system"], false);

  auto noTransport =
      Http("POST", srv.Url("/api/hardware/firmware/generate"), R"({"boardId":"zz_grower_board"})", kJson);
  EXPECT_EQ(noTransport.status, 400) << noTransport.body;
  EXPECT_EQ(Body(noTransport)["success"], false);

  // Joined to the boards' folder, "../x" would point outside it. The answer is the one for a board
  // that is not found.
  auto climbing =
      Http("POST", srv.Url("/api/hardware/firmware/generate"), R"({"boardId":"../x","transportId":"serial"})", kJson);
  EXPECT_EQ(climbing.status, 500);
  EXPECT_EQ(Body(climbing)["error"], "board not found or manifest missing: ../x");

  // The baud rate is sent as text although the manifest calls it a number; digits are accepted.
  // The quotes in the version must be escaped, or they would end the string literal in the sketch.
  auto sketch = Http("POST", srv.Url("/api/hardware/firmware/generate"),
                     R"({"boardId":"zz_grower_board","transportId":"serial","selectedCommandIds":["ANALOG"],
                         "userConfiguration":{"baud_rate":"57600","firmware_version":"1.0 \"beta\""}})",
                     kJson);
  ASSERT_EQ(sketch.status, 200) << sketch.body;
  const json::Value body = Body(sketch);
  // In the expected source the markers and the PWM_WRITE section are gone, the define is active,
  // line ends are plain LF and the last line has none. SERIAL_BAUD_VALUE became 57600, without
  // quotes.
  EXPECT_EQ(body, json::Parse(R"({"success":true,"filename":"firmware_zz_grower_board.ino","sourceCode":)" +
                              json::Dump(json::Value("// VornaMarks grower board\n"
                                                     "#define TRANSPORT_SERIAL\n"
                                                     "const char* kVersion = \"1.0 \\\"beta\\\"\";\n"
                                                     "void setup() { Serial.begin(57600); }\n"
                                                     "void analog() {}")) +
                              "}"));
  // The fields stand at the top level, which is why this reply is read with Body and not with
  // Data.
  EXPECT_FALSE(body.contains("data"));

  // A number goes into the sketch unquoted, so this value would turn the call into
  // "Serial.begin(9600); x();" and add a statement. The manifest's type decides the refusal.
  auto injected = Http("POST", srv.Url("/api/hardware/firmware/generate"),
                       R"({"boardId":"zz_grower_board","transportId":"serial",
                           "userConfiguration":{"baud_rate":"9600); x("}})",
                       kJson);
  EXPECT_EQ(injected.status, 500);
  EXPECT_EQ(Body(injected)["error"], "invalid value for setting 'baud_rate': a number is required");
}

}  // namespace
}  // namespace vm::e2e
