// POST /api/discovery/scan against simulated boards. The scan broadcasts, so the server runs in a
// network namespace of the test's own, joined by a veth pair to a second one where the boards are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "board_sim.h"
#include "harness.h"
#include "support/build_paths.h"
#include "support/netns.h"
#include "support/temp_files.h"

namespace vm::e2e {
namespace {

// The board-sim program, started in the boards' namespace with its script and its command line.
class BoardSimProcess {
 public:
  BoardSimProcess(const testsupport::NetNamespace& ns, const std::string& script,
                  const std::vector<std::string>& args) {
    dir_ = testsupport::MakeTempDir("e2e_board_sim");
    const std::string scriptPath = (dir_ / "script.json").string();
    testsupport::WriteFile(scriptPath, script);
    std::vector<std::string> argv = {testsupport::kBoardSimBinary, "--script", scriptPath};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    testsupport::InNamespace inNs(ns);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);  // the simulator ends when this pipe closes
      ::dup2(out[1], 1);
      ::execv(cargv[0], cargv.data());
      _exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    // Its first line says the link is bound ("UDP <port>"), or it ends with its reason.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') firstLine_ += c;
    stdout_ = out[0];  // kept open: a closed pipe would end the simulator at its next line
  }
  ~BoardSimProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& FirstLine() const { return firstLine_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string firstLine_;
};

class DiscoveryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = testsupport::NetNamespace::Create(&why);
    if (server_) boards_ = testsupport::NetNamespace::Create(&why);
    if (!server_ || !boards_) GTEST_SKIP() << why;
    ASSERT_EQ(testsupport::ConnectVeth(*server_, "vs0", "10.77.0.5/24", *boards_, "vb0", "10.77.0.6/24"), "");
  }

  // A simulated board in the boards' namespace, hearing broadcasts on `port`.
  std::unique_ptr<sim::BoardSim> Board(const std::string& script, int port) {
    auto parsed = sim::ScriptFromJson(json::Parse(script));
    EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
    if (!parsed) return nullptr;
    testsupport::InNamespace in(*boards_);
    auto board = std::make_unique<sim::BoardSim>(std::move(*parsed));
    auto bound = board->StartUdp(port, "0.0.0.0");
    EXPECT_TRUE(bound.ok()) << bound.error().Message();
    return board;
  }

  std::unique_ptr<testsupport::NetNamespace> server_, boards_;
};

json::Value ByMac(const json::Value& list, const std::string& mac) {
  json::Value out = json::Value::array();
  if (!list.is_array()) return out;
  for (const auto& d : list)
    if (json::GetString(d, "mac") == mac) out.push_back(d);
  return out;
}

TEST_F(DiscoveryE2E, BoardsAreFoundOnceEachWithTheirTemplateKeys) {
  // One board is the board-sim program itself, bound as its command line says.
  BoardSimProcess byKey(*boards_,
                        R"({"discovery":{"mac":"aa:bb:cc:00:00:01","model":"ESP32_WROOM_32","firmware":"1.4.0",
                            "capabilities":["RELAY_SET","READ_SENSOR"]}})",
                        {"--udp", "8888", "--udp-bind", "0.0.0.0"});
  ASSERT_EQ(byKey.FirstLine(), "UDP 8888");
  auto byLabel =
      Board(R"({"discovery":{"mac":"aa:bb:cc:00:00:02","model":"ESP32-WROOM-32 DevKit","firmware":"2.0.1"}})", 8888);
  auto twice = Board(R"({"rules":[{"cmd":"HYDROPONICS_DISCOVERY","replies":[
      {"type":"ANNOUNCE","mac":"aa:bb:cc:00:00:03","model":"Old","firmware":"1.0"},
      {"type":"ANNOUNCE","mac":"aa:bb:cc:00:00:03","model":"Newer","firmware":"1.1"}]}]})",
                     8888);
  auto hello = Board(R"({"rules":[{"cmd":"*","reply":{"type":"HELLO","mac":"aa:bb:cc:00:00:04"}}]})", 8888);
  auto noMac = Board(R"({"discovery":{"mac":"","model":"ESP32_WROOM_32"}})", 8888);
  auto elsewhere = Board(R"({"discovery":{"mac":"aa:bb:cc:00:00:05","model":"ESP32_WROOM_32"}})", 8002);

  testsupport::InNamespace in(*server_);
  ASSERT_TRUE(in.ok());
  ServerProcess srv;
  srv.StartHealthy();

  auto r = Http("POST", srv.Url("/api/discovery/scan"), R"({"timeout":500})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value body = Body(r);
  EXPECT_EQ(body["success"], true);
  json::Value list = Data(r);
  ASSERT_TRUE(list.is_array()) << r.body;
  EXPECT_EQ(list.size(), 3u) << r.body;  // not the HELLO, the empty MAC or the board on 8002

  json::Value first = ByMac(list, "aa:bb:cc:00:00:01");
  ASSERT_EQ(first.size(), 1u) << r.body;
  // Written in field order (the parsed copy above sorts its keys).
  EXPECT_NE(
      r.body.find(R"({"ip":"10.77.0.6","port":8888,"mac":"aa:bb:cc:00:00:01","model":"ESP32_WROOM_32",)"
                  R"("templateKey":"ESP32_WROOM_32","firmware":"1.4.0","capabilities":["RELAY_SET","READ_SENSOR"]})"),
      std::string::npos)
      << r.body;
  json::Value second = ByMac(list, "aa:bb:cc:00:00:02");
  ASSERT_EQ(second.size(), 1u) << r.body;
  EXPECT_EQ(second[0]["templateKey"], "ESP32_WROOM_32");
  EXPECT_EQ(second[0]["capabilities"], nullptr);
  json::Value third = ByMac(list, "aa:bb:cc:00:00:03");
  ASSERT_EQ(third.size(), 1u) << r.body;
  EXPECT_EQ(third[0]["model"], "Newer");  // the later of its two answers
  EXPECT_EQ(third[0]["firmware"], "1.1");
  EXPECT_FALSE(third[0].contains("templateKey"));
  EXPECT_FALSE(hello->Received().empty());  // it was asked

  // A range of ports reaches the board on 8002, and only it.
  r = Http("POST", srv.Url("/api/discovery/scan"), R"({"startPort":8000,"endPort":8002,"timeout":300})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  list = Data(r);
  ASSERT_EQ(list.size(), 1u) << r.body;
  EXPECT_EQ(list[0]["mac"], "aa:bb:cc:00:00:05");
  EXPECT_EQ(list[0]["port"], 8002);

  // A start above the end sends nothing: an empty list, not null.
  r = Http("POST", srv.Url("/api/discovery/scan"), R"({"startPort":8003,"endPort":8002,"timeout":200})", kJson);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":[],"success":true})");
  EXPECT_EQ(srv.Stop(), 0);
}

TEST_F(DiscoveryE2E, RefusedRequestsAnswer400WithTheirDetails) {
  testsupport::InNamespace in(*server_);
  ASSERT_TRUE(in.ok());
  ServerProcess srv;
  srv.StartHealthy();
  struct Case {
    std::string body;
    std::string details;
  };
  const std::vector<Case> cases = {
      {"", "EOF"},
      {R"({"startPort":"8888"})", "json: cannot unmarshal string into field ScanRequest.startPort of type int"},
      {R"({"endPort":70000})", "endPort must be between 1 and 65535"},
      {R"({"startPort":2147483647})", "startPort must be between 1 and 65535"},
      {R"({"timeout":86400000})", "timeout must be at most 60000 ms"},
  };
  for (const auto& c : cases) {
    auto r = Http("POST", srv.Url("/api/discovery/scan"), c.body, kJson);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Body(r), json::Map({{"success", false}, {"error", "Invalid scan request"}, {"details", c.details}}))
        << c.body << " -> " << r.body;
  }
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
