// The project's own Uno firmware as a real board of the running server: the server generates the
// sketch, the Arduino tool chain compiles it, and an AVR emulator runs it behind a serial line
// that the server reaches as "tcp://" (a USB-serial proxy's byte stream). So the serial road is
// checked against the firmware growers flash, not only against the simulator.
//
// The emulator holds the CPU until the server connects, so the board's READY arrives just after
// the connection, as after a real board's reset on open. It models no ADC (analog reads answer 0)
// and no 8-bit timer (the board's clock stands still), and a pin written high reads back 0: the
// test checks what the firmware answers, not what the pins do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "board_sim.h"
#include "core/json.h"
#include "harness.h"

extern char** environ;

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kArduinoMk = "/usr/share/arduino/Arduino.mk";
// A version text a sketch must carry through as it is: a quote and a backslash.
const std::string kVersion = "1.2\"rc\\7";

bool OnPath(const std::string& tool) {
  const std::string probe = "command -v " + tool + " >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

// Runs a shell command; answers its exit status and its output.
std::pair<int, std::string> RunShell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The emulator process, stopped with the test.
class Emulator {
 public:
  ~Emulator() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool Start(const std::string& elf, int port, const std::string& logPath) {
    log_ = logPath;
    const std::string serial = "tcp:127.0.0.1:" + std::to_string(port) + ",server=on,wait=on";
    std::vector<std::string> args = {"qemu-system-avr", "-machine", "uno",     "-bios", elf, "-display", "none",
                                     "-monitor",        "none",     "-serial", serial};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawnp(&pid_, "qemu-system-avr", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  // The emulator says so once its serial port listens.
  bool WaitListening() const {
    return WaitFor([&] { return ReadFile(log_).find("waiting for connection") != std::string::npos; }, 20s);
  }
  std::string Log() const { return ReadFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

json::Value Post(ServerProcess& srv, const std::string& path, const json::Value& body, long* status = nullptr) {
  auto r = Http("POST", srv.Url(path), json::Dump(body), kJson, 30000);
  if (status != nullptr) *status = r.status;
  return Body(r);
}

// A raw command to the board through the controller's command endpoint; the board's reply.
// A raw command to the board. The emulator hands a serial line to the sketch faster than a real
// UART would, and on a loaded machine it can drop bytes of a line, which the board then never
// answers; one time-out is therefore asked again, with a new request id. Every request here may
// be repeated without harm.
json::Value Raw(ServerProcess& srv, const std::string& controller, const json::Value& body, long* status) {
  const std::string path = "/api/hardware/controllers/" + controller + "/command";
  json::Value answer = Post(srv, path, body, status);
  if (*status == 500 && answer.value("error", std::string()).find("timed out") != std::string::npos)
    answer = Post(srv, path, body, status);
  return answer;
}

TEST(EmulatedUno, GeneratedSketchIsAControllerOfTheServer) {
  if (!OnPath("qemu-system-avr") || !OnPath("avr-gcc") || !fs::exists(kArduinoMk))
    GTEST_SKIP() << "needs qemu-system-avr, avr-gcc and arduino-mk";

  // The USB-serial proxy's control endpoint, asked for the baud rate when the link opens.
  sim::BoardSim proxy;
  (void)proxy.StartProxyControl(8082);

  ServerProcess srv;
  srv.StartHealthy();

  // The sketch, generated by the server for the commands this test uses.
  long status = 0;
  const json::Value generated = Post(srv, "/api/hardware/firmware/generate",
                                     {{"boardId", "arduino_uno_r3"},
                                      {"transportId", "serial"},
                                      {"selectedCommandIds", {"ANALOG", "DIGITAL_READ", "DIGITAL_WRITE"}},
                                      {"userConfiguration", {{"baud_rate", "115200"}, {"firmware_version", kVersion}}}},
                                     &status);
  ASSERT_EQ(status, 200) << generated;
  ASSERT_EQ(generated.value("filename", ""), "firmware_arduino_uno_r3.ino");
  const std::string source = generated.value("sourceCode", "");
  EXPECT_EQ(source.find("@section"), std::string::npos);
  EXPECT_EQ(source.find("cmdModbusRtu"), std::string::npos) << "an unchosen command was kept";

  const fs::path sketch = fs::path(srv.Dir()) / "uno-sketch";
  fs::create_directories(sketch);
  WriteFile((sketch / "firmware_arduino_uno_r3.ino").string(), source);
  WriteFile((sketch / "Makefile").string(),
            "ARDUINO_DIR = /usr/share/arduino\nBOARD_TAG = uno\nTARGET = firmware\n"
            "CXXFLAGS_STD = -std=gnu++11 -DDECIMAL_DIG=17\n"
            "OBJDIR = " +
                (sketch / "build").string() + "\ninclude " + kArduinoMk + "\n");
  auto [rc, makeLog] = RunShell("make -C '" + sketch.string() + "' -j 2");
  ASSERT_EQ(rc, 0) << makeLog;
  const std::string elf = (sketch / "build" / "firmware.elf").string();
  ASSERT_TRUE(fs::exists(elf)) << makeLog;

  Emulator uno;
  const int port = FreeTcpPort();
  ASSERT_TRUE(uno.Start(elf, port, (sketch / "qemu.log").string()));
  ASSERT_TRUE(uno.WaitListening()) << uno.Log();

  auto r = Http(
      "POST", srv.Url("/api/hardware/controllers"),
      json::Dump(json::Value{
          {"name", "Emulated Uno"},
          {"type", "Arduino_Uno_R3"},
          {"isActive", true},
          {"connection",
           {{"type", "serial"}, {"serialPort", "tcp://127.0.0.1:" + std::to_string(port)}, {"baudRate", 115200}}}}),
      kJson);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string cid = Data(r).value("id", "");

  // Liveness: PING answered, INFO's capabilities stored, no MAC address on a serial board.
  ASSERT_TRUE(RefreshUntilOnline(srv, cid)) << srv.Log();
  r = Http("GET", srv.Url("/api/hardware/controllers/" + cid));
  const json::Value controller = Data(r);
  EXPECT_EQ(controller.value("status", ""), "online") << r.body;
  EXPECT_EQ(controller["capabilities"],
            json::Parse(R"(["PING","INFO","STATUS","ANALOG","DIGITAL_READ","DIGITAL_WRITE","RELAY_SET"])"))
      << r.body;
  EXPECT_TRUE(controller.value("macAddress", "").empty()) << r.body;

  // The version setting went through generation, compilation and the board's INFO intact.
  json::Value info = Raw(srv, cid, {{"command", "INFO"}}, &status);
  ASSERT_EQ(status, 200) << info;
  EXPECT_EQ(info["data"].value("version", ""), kVersion) << info;
  EXPECT_EQ(info["data"].value("board", ""), "arduino_uno_r3") << info;
  EXPECT_FALSE(info["data"].contains("mac")) << info;

  // A pump on D7: the ON is answered and stored as the last reading.
  r = Http("POST", srv.Url("/api/hardware/devices"),
           json::Dump(json::Value{{"name", "Pump"},
                                  {"type", "ACTUATOR"},
                                  {"hardware", {{"parentId", cid}, {"port", "D7"}}},
                                  {"config", {{"driverId", "pump_generic"}}}}),
           kJson);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string pump = Data(r).value("id", "");
  r = Http("POST", srv.Url("/api/hardware/command"), json::Dump(json::Value{{"deviceId", pump}, {"command", "ON"}}),
           kJson, 30000);
  EXPECT_EQ(r.status, 200) << r.body;
  r = Http("GET", srv.Url("/api/hardware/devices/" + pump));
  EXPECT_EQ(Data(r)["lastReading"]["value"], 1) << r.body;

  // An analog sensor on A0 whose range includes 0: the emulator's ADC answers 0.
  json::Value sensor = {{"name", "Moisture"}, {"type", "SENSOR"}, {"isEnabled", true}};
  sensor["hardware"] = {{"parentId", cid}, {"port", "A0"}};
  sensor["config"] = {{"driverId", "capacitive_soil_moisture"}, {"sampling", {{"count", 1}, {"delayMs", 1}}}};
  r = Http("POST", srv.Url("/api/hardware/devices"), json::Dump(sensor), kJson);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string moisture = Data(r).value("id", "");
  r = Http("POST", srv.Url("/api/hardware/devices/" + moisture + "/refresh"), "", kJson, 30000);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json::Parse(R"({"success":true,"data":0})")) << r.body;

  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
