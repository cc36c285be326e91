// The project's own ESP32 WROOM-32 firmware as a real Wi-Fi board of the running server: the
// sketch the generator makes for it (transport wifi_udp) is built for this machine against the
// Arduino API stub (tools/native-board) and started as a child process whose UDP socket is real.
// The server reaches it as a network controller, finds it by the discovery broadcast, and updates
// it over the air from its own download endpoint.
//
// Broadcasts and the server's outbound address stay inside network namespaces of the test's own:
// the server in one, the board in another, joined by a veth pair.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "harness.h"
#include "support/build_paths.h"
#include "support/netns.h"
#include "support/temp_files.h"

extern char** environ;

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kBoardBinary = testsupport::kNativeEsp32Binary;
const int kSketchPort = testsupport::kNativeEsp32UdpPort;

const char* const kMac = "24:0A:C4:5E:00:17";

// The native board as a child process: its sketch's UDP port moved to `port`, its update log and
// persisted values in a folder of its own. Started in `ns` when given.
class NativeBoard {
 public:
  NativeBoard(int port, const testsupport::NetNamespace* ns = nullptr, const std::vector<std::string>& extraEnv = {}) {
    dir_ = testsupport::MakeTempDir("e2e_native_board");
    fs::create_directories(dir_ / "state");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      if (kv.rfind("VM_STUB_", 0) != 0) env.push_back(kv);
    }
    env.push_back("VM_STUB_PORT_" + std::to_string(kSketchPort) + "=" + std::to_string(port));
    env.push_back("VM_STUB_UPDATE_LOG=" + UpdateLogPath());
    env.push_back("VM_STUB_STATE_DIR=" + (dir_ / "state").string());
    env.push_back(std::string("VM_STUB_MAC=") + kMac);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string binary = kBoardBinary;
    std::vector<char*> argv = {binary.data(), nullptr};
    const std::string out = (dir_ / "stdout.log").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::unique_ptr<testsupport::InNamespace> in;
    if (ns != nullptr) in = std::make_unique<testsupport::InNamespace>(*ns);  // the child is born there
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~NativeBoard() {
    (void)Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // SIGTERM, as a power switch of the test; answers the exit status (-1 when it had to be killed
  // or was gone already).
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      status = -1;
    }
    pid_ = -1;
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  NativeBoard(const NativeBoard&) = delete;
  NativeBoard& operator=(const NativeBoard&) = delete;

  bool Started() const { return pid_ > 0; }
  std::string UpdateLogPath() const { return (dir_ / "update.log").string(); }
  std::string UpdateLog() const { return ReadFile(UpdateLogPath()); }
  // The image the update backend committed.
  std::string CommittedImage() const { return ReadFile(UpdateLogPath() + ".bin"); }
  std::string Output() const { return ReadFile((dir_ / "stdout.log").string()); }
  // Whether the process is still there (a restart re-executes it under the same pid).
  bool Running() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// A member of an object, null when there is none.
json::Value Member(const json::Value& v, const std::string& key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? json::Value() : *it;
}

// A text member of an object, empty when there is none.
std::string Text(const json::Value& v, const std::string& key) {
  const json::Value m = Member(v, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

// One command datagram to the board as the server sends it; the board's reply to it, null when
// none came within `limit`.
json::Value BoardExchange(const std::string& ip, int port, json::Value command,
                          std::chrono::milliseconds limit = 1000ms) {
  static int nextId = 9000;
  const int id = ++nextId;
  command["id"] = id;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  const std::string text = json::Dump(command);
  json::Value out;
  if (::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(text.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[2048];
    while (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      auto reply = json::TryParse(std::string(buf, static_cast<size_t>(n)));
      if (reply && reply->is_object() && reply->value("id", json::Value()) == id) {
        out = *reply;
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

// One PING datagram to the board; whether a reply came within `limit`.
bool AnswersPing(const std::string& ip, int port, std::chrono::milliseconds limit = 300ms) {
  return !BoardExchange(ip, port, json::Parse(R"({"cmd":"PING"})"), limit).is_null();
}

bool WaitAnswering(const std::string& ip, int port) {
  return WaitFor([&] { return AnswersPing(ip, port); }, 30s);
}

std::string CreateEsp32Controller(ServerProcess& srv, const std::string& ip, int port) {
  auto r = Http("POST", srv.Url("/api/hardware/controllers"),
                json::Dump(json::Value{{"name", "Native ESP32"},
                                       {"type", "ESP32_WROOM_32"},
                                       {"isActive", true},
                                       {"connection", {{"type", "network"}, {"ip", ip}, {"port", port}}}}),
                kJson);
  EXPECT_EQ(r.status, 201) << r.body;
  return Text(Data(r), "id");
}

// A pump on the controller's D16 (GPIO16); answers its id, empty when it was not created.
std::string CreatePump(ServerProcess& srv, const std::string& controllerId) {
  auto r = Http("POST", srv.Url("/api/hardware/devices"),
                json::Dump(json::Value{{"name", "Pump"},
                                       {"type", "ACTUATOR"},
                                       {"hardware", {{"parentId", controllerId}, {"port", "D16"}}},
                                       {"config", {{"driverId", "pump_generic"}}}}),
                kJson);
  EXPECT_EQ(r.status, 201) << r.body;
  return Text(Data(r), "id");
}

json::Value Controller(ServerProcess& srv, const std::string& id) {
  return Data(Http("GET", srv.Url("/api/hardware/controllers/" + id)));
}

// A raw command through the controller's command route; the whole reply body.
json::Value SendRaw(ServerProcess& srv, const std::string& id, const json::Value& body, long* status) {
  auto r = Http("POST", srv.Url("/api/hardware/controllers/" + id + "/command"), json::Dump(body), kJson, 30000);
  *status = r.status;
  return Body(r);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

size_t CountPrefixed(const std::string& log, const std::string& prefix) {
  size_t n = 0;
  for (const auto& line : Lines(log))
    if (line.rfind(prefix, 0) == 0) ++n;
  return n;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool HasText(const json::Value& list, const std::string& text) {
  if (!list.is_array()) return false;
  for (const auto& v : list)
    if (v.is_string() && v.get<std::string>() == text) return true;
  return false;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const std::vector<std::string> kFirmwareForm = {"Content-Type: multipart/form-data; boundary=----vmNativeBoundary"};

std::string FirmwareForm(const std::string& bytes) {
  return "------vmNativeBoundary\r\nContent-Disposition: form-data; name=\"firmware\"; "
         "filename=\"firmware.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
         bytes + "\r\n------vmNativeBoundary--\r\n";
}

// Bytes that are not all alike, so a lost or shifted block shows.
std::string FirmwareImage(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096 + seed) & 0xff);
  return s;
}

std::string UploadFirmware(ServerProcess& srv, const std::string& image) {
  auto r = Http("POST", srv.Url("/api/hardware/firmware/ota/upload"), FirmwareForm(image), kFirmwareForm, 60000);
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  return Text(Data(r), "token");
}

class NativeBoardE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(kBoardBinary).empty()) GTEST_SKIP() << "the native board is not built in this tree";
  }
};

// A server namespace and a board namespace joined by a veth pair; the server's default route
// leaves over the veth, so its outbound address is its veth address, which the board reaches.
class NativeBoardNetE2E : public NativeBoardE2E {
 protected:
  void SetUp() override {
    NativeBoardE2E::SetUp();
    if (IsSkipped()) return;
    std::string why;
    server_ = testsupport::NetNamespace::Create(&why);
    if (server_) boards_ = testsupport::NetNamespace::Create(&why);
    if (!server_ || !boards_) GTEST_SKIP() << why;
    ASSERT_EQ(testsupport::ConnectVeth(*server_, "vs0", kServerIp + std::string("/24"), *boards_, "vb0",
                                       kBoardIp + std::string("/24")),
              "");
    ASSERT_EQ(server_->Ip({"route", "add", "default", "dev", "vs0"}), "");
  }

  static constexpr const char* kServerIp = "10.77.0.5";
  static constexpr const char* kBoardIp = "10.77.0.6";
  std::unique_ptr<testsupport::NetNamespace> server_, boards_;
};

TEST_F(NativeBoardE2E, AnswersTheServerAsANetworkControllerAndDrivesItsPins) {
  // A namespace of its own when the machine allows one, so nothing the board sends leaves it.
  std::string why;
  auto ns = testsupport::NetNamespace::Create(&why);
  std::unique_ptr<testsupport::InNamespace> in;
  if (ns) in = std::make_unique<testsupport::InNamespace>(*ns);
  const int port = FreeUdpPort();
  NativeBoard board(port, nullptr, {"VM_STUB_ANALOG_34=2345"});
  ASSERT_TRUE(board.Started());
  ASSERT_TRUE(WaitAnswering("127.0.0.1", port)) << board.Output();

  ServerProcess srv;
  srv.StartHealthy();
  const std::string cid = CreateEsp32Controller(srv, "127.0.0.1", port);
  ASSERT_FALSE(cid.empty());

  // The refresh's PING and INFO: online, with the capabilities and the MAC of the board.
  ASSERT_TRUE(RefreshUntilOnline(srv, cid)) << board.Output();
  const json::Value controller = Controller(srv, cid);
  EXPECT_EQ(Member(controller, "status"), "online") << controller;
  EXPECT_EQ(Lower(Text(controller, "macAddress")), Lower(kMac)) << controller;
  const json::Value caps = Member(controller, "capabilities");
  for (const char* cmd : {"PING", "INFO", "STATUS", "RESET", "DIGITAL_READ", "DIGITAL_WRITE", "ANALOG"})
    EXPECT_TRUE(HasText(caps, cmd)) << cmd << " missing in " << caps;
  EXPECT_FALSE(HasText(caps, "MODBUS_RTU")) << "a command the sketch was built without: " << caps;

  long status = 0;
  json::Value pong = SendRaw(srv, cid, {{"command", "PING"}}, &status);
  EXPECT_EQ(status, 200) << pong;
  EXPECT_EQ(Member(pong, "success"), true) << pong;

  // A pump on D16: the ON sets GPIO16, which the board's own read shows; the OFF clears it.
  const std::string pump = CreatePump(srv, cid);
  ASSERT_FALSE(pump.empty());
  HttpReply r;
  auto pin16 = [&] {
    long st = 0;
    json::Value read = SendRaw(srv, cid, json::Parse(R"({"command":"DIGITAL_READ","args":[16]})"), &st);
    EXPECT_EQ(st, 200) << read;
    return Member(Member(read, "data"), "state");
  };
  EXPECT_EQ(pin16(), 0);
  r = Http("POST", srv.Url("/api/hardware/command"), json::Dump(json::Value{{"deviceId", pump}, {"command", "ON"}}),
           kJson, 30000);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(pin16(), 1);
  r = Http("GET", srv.Url("/api/hardware/devices/" + pump));
  EXPECT_EQ(Member(Member(Data(r), "lastReading"), "value"), 1) << r.body;
  r = Http("POST", srv.Url("/api/hardware/command"), json::Dump(json::Value{{"deviceId", pump}, {"command", "OFF"}}),
           kJson, 30000);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(pin16(), 0);

  // The analog input answers what the machine gives it.
  json::Value analog = SendRaw(srv, cid, json::Parse(R"({"command":"ANALOG","args":[34]})"), &status);
  EXPECT_EQ(status, 200) << analog;
  EXPECT_EQ(Member(Member(analog, "data"), "value"), 2345) << analog;

  // An update without an address is refused by the board, with or without parameters.
  for (const json::Value& body :
       {json::Parse(R"({"command":"OTA_UPDATE"})"), json::Parse(R"({"command":"OTA_UPDATE","params":{}})")}) {
    json::Value refused = SendRaw(srv, cid, body, &status);
    EXPECT_EQ(status, 500) << refused;
    EXPECT_EQ(refused, json::Map({{"success", false}, {"error", "ERR_MISSING_URL"}})) << body;
  }
  EXPECT_TRUE(board.UpdateLog().empty()) << board.UpdateLog();
  EXPECT_TRUE(board.Running()) << board.Output();
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_EQ(board.Stop(), 0) << board.Output();
}

// The board's own failsafe: an ON that carries a time to live is undone by the board when it runs
// out, with no server left to send the OFF; a later write of the pin cancels it.
TEST_F(NativeBoardE2E, SwitchesAnOutputOffByItselfWhenItsTimeToLiveRunsOut) {
  std::string why;
  auto ns = testsupport::NetNamespace::Create(&why);
  std::unique_ptr<testsupport::InNamespace> in;
  if (ns) in = std::make_unique<testsupport::InNamespace>(*ns);
  const int port = FreeUdpPort();
  NativeBoard board(port);
  ASSERT_TRUE(board.Started());
  ASSERT_TRUE(WaitAnswering("127.0.0.1", port)) << board.Output();
  auto pin16 = [&] { return BoardExchange("127.0.0.1", port, json::Parse(R"({"cmd":"DIGITAL_READ","args":[16]})")); };

  // The server switches a pump on with a ttl and is then killed: nothing is left to switch it off.
  ServerProcess srv;
  srv.StartHealthy();
  const std::string cid = CreateEsp32Controller(srv, "127.0.0.1", port);
  ASSERT_FALSE(cid.empty());
  ASSERT_TRUE(RefreshUntilOnline(srv, cid)) << board.Output();
  const std::string pump = CreatePump(srv, cid);
  ASSERT_FALSE(pump.empty());
  HttpReply r =
      Http("POST", srv.Url("/api/hardware/command"),
           json::Dump(json::Value{{"deviceId", pump}, {"command", "ON"}, {"params", {{"ttl", 1500}}}}), kJson, 30000);
  ASSERT_EQ(r.status, 200) << r.body;
  srv.Signal(SIGKILL);
  ASSERT_TRUE(srv.WaitExit().has_value());
  EXPECT_EQ(Member(pin16(), "state"), 1) << pin16();
  EXPECT_TRUE(WaitFor([&] { return Member(pin16(), "state") == 0; }, 20s)) << pin16() << board.Output();

  // A write without a ttl after one with it: the pin stays as the later write left it.
  ASSERT_EQ(Member(BoardExchange("127.0.0.1", port, json::Parse(R"({"cmd":"DIGITAL_WRITE","args":[16,1,500]})")), "ok"),
            1);
  ASSERT_EQ(Member(BoardExchange("127.0.0.1", port, json::Parse(R"({"cmd":"DIGITAL_WRITE","args":[16,1]})")), "ok"), 1);
  EXPECT_FALSE(WaitFor([&] { return Member(pin16(), "state") == 0; }, 3s)) << board.Output();
  EXPECT_EQ(board.Stop(), 0) << board.Output();
}

TEST_F(NativeBoardNetE2E, IsFoundByTheDiscoveryScanWithItsTemplateKey) {
  constexpr int kPort = 9100;  // not the sketch's own, so the board must have taken the moved one
  NativeBoard board(kPort, boards_.get());
  ASSERT_TRUE(board.Started());
  testsupport::InNamespace in(*server_);
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(WaitAnswering(kBoardIp, kPort)) << board.Output();

  ServerProcess srv;
  srv.StartHealthy();
  auto r = Http("POST", srv.Url("/api/discovery/scan"), R"({"startPort":9100,"timeout":1000})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value list = Data(r);
  ASSERT_TRUE(list.is_array()) << r.body;
  ASSERT_EQ(list.size(), 1u) << r.body << "\n" << board.Output();
  const json::Value found = list[0];
  EXPECT_EQ(Member(found, "ip"), kBoardIp);
  EXPECT_EQ(Member(found, "port"), kPort);
  EXPECT_EQ(Lower(Text(found, "mac")), Lower(kMac)) << r.body;
  EXPECT_EQ(Member(found, "templateKey"), "ESP32_WROOM_32") << r.body;
  EXPECT_TRUE(!Text(found, "firmware").empty()) << r.body;
  EXPECT_TRUE(HasText(Member(found, "capabilities"), "DIGITAL_WRITE")) << r.body;
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_EQ(board.Stop(), 0) << board.Output();
}

TEST_F(NativeBoardNetE2E, TakesAnUploadedImageOverTheAirAndRefusesATamperedOne) {
  constexpr int kPort = 9101;
  NativeBoard board(kPort, boards_.get());
  ASSERT_TRUE(board.Started());
  testsupport::InNamespace in(*server_);
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(WaitAnswering(kBoardIp, kPort)) << board.Output();

  ServerProcess srv;
  srv.StartHealthy();
  const std::string cid = CreateEsp32Controller(srv, kBoardIp, kPort);
  ASSERT_FALSE(cid.empty());
  ASSERT_TRUE(RefreshUntilOnline(srv, cid)) << board.Output();

  auto trigger = [&](const std::string& token) {
    return Http("POST", srv.Url("/api/hardware/firmware/ota/trigger"),
                json::Dump(json::Map({{"controllerId", cid}, {"token", token}})), kJson, 40000);
  };

  // The board fetches the image from the server's outbound address, checks it, commits it and
  // restarts, then answers again.
  const std::string image = FirmwareImage(150'000, 7);
  const std::string token = UploadFirmware(srv, image);
  ASSERT_FALSE(token.empty());
  auto r = trigger(token);
  ASSERT_EQ(r.status, 200) << r.body << r.error << "\n" << board.Output();
  const std::string commit = "commit " + std::to_string(image.size());
  ASSERT_TRUE(WaitFor([&] { return CountPrefixed(board.UpdateLog(), "commit ") > 0; }, 60s))
      << board.UpdateLog() << "\n"
      << board.Output() << "\n"
      << srv.Log();
  std::vector<std::string> log = Lines(board.UpdateLog());
  EXPECT_EQ(log.front().rfind("begin ", 0), 0u) << board.UpdateLog();
  EXPECT_EQ(log.back(), commit) << board.UpdateLog();
  EXPECT_EQ(CountPrefixed(board.UpdateLog(), "abort "), 0u) << board.UpdateLog();
  EXPECT_TRUE(board.CommittedImage() == image)
      << "the committed image differs (" << board.CommittedImage().size() << " bytes)";
  // The restart runs the program anew: its start-up greeting comes a second time.
  EXPECT_TRUE(WaitFor([&] { return Count(board.Output(), "\"READY\"") == 2; })) << board.Output();
  ASSERT_TRUE(WaitAnswering(kBoardIp, kPort)) << board.Output();
  ASSERT_TRUE(RefreshUntilOnline(srv, cid)) << board.Output();

  // An image changed on the server after its upload no longer matches the digest the board is
  // told: the board throws it away.
  const std::string second = FirmwareImage(120'000, 11);
  const std::string token2 = UploadFirmware(srv, second);
  ASSERT_FALSE(token2.empty());
  std::string tampered = second;
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x5a);
  WriteFile(srv.Dir() + "/data/ota_temp/" + token2 + ".bin", tampered);
  r = trigger(token2);
  ASSERT_EQ(r.status, 200) << r.body << r.error << "\n" << board.Output();
  ASSERT_TRUE(WaitFor([&] { return CountPrefixed(board.UpdateLog(), "abort ") > 0; }, 60s)) << board.UpdateLog() << "\n"
                                                                                            << board.Output();
  EXPECT_EQ(CountPrefixed(board.UpdateLog(), "commit "), 1u) << board.UpdateLog();
  EXPECT_TRUE(board.CommittedImage() == image) << "the tampered image replaced the committed one";
  // The board stays in service on its old image.
  EXPECT_TRUE(WaitAnswering(kBoardIp, kPort)) << board.Output();
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_EQ(board.Stop(), 0) << board.Output();
}

}  // namespace
}  // namespace vm::e2e
