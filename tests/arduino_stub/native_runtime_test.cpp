// The Arduino stub's native runtime, run as a program: a probe sketch (stub_probe.ino) answers
// text commands over real UDP, downloads over real TCP from a server of the test, and keeps its
// state in the files a board restart must find again.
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

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/temp_files.h"
#include "support/udp_board.h"

extern char** environ;

namespace {

using vm::test::UdpBoard;
using vm::testsupport::ReadFile;
using vm::testsupport::TempDir;

constexpr int kProbePort = 4210;  // the port the probe sketch begins its UDP socket on

// A port nobody uses now, of `type` (SOCK_DGRAM or SOCK_STREAM).
uint16_t FreePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  // The port stays zero in this address, so bind lets the kernel choose a free one and getsockname
  // reads back which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The probe sketch as a child process; its standard output is read line by line.
class Probe {
 public:
  // The child gets the environment of the test without its VM_STUB_ variables, then the entries of
  // `env`. A setting exported in the shell that runs the tests therefore cannot change a result.
  // When the pipe or the spawn fails, pid_ is -1 and Started() answers false.
  explicit Probe(const std::map<std::string, std::string>& env) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      // rfind with position 0 can match only at the start, so this tests for the prefix.
      if (kv.rfind("VM_STUB_", 0) != 0) env_.push_back(kv);
    }
    for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
    int fds[2];
    // O_CLOEXEC closes both pipe ends in the child. The copy that adddup2 makes on descriptor 1
    // does not carry the flag, so it is the one that survives as the sketch's standard output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv = {const_cast<char*>(vm::testsupport::kStubProbeBinary), nullptr};
    std::vector<char*> envp;
    // These pointers lead into the strings of env_, which must not change until posix_spawn has
    // returned.
    for (auto& kv : env_) envp.push_back(kv.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, vm::testsupport::kStubProbeBinary, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end is closed by now. Were it still open, read would not report the end
    // of the output when the sketch exits, and NextLine would wait out its deadline.
    out_ = fds[0];
  }
  // SIGKILL cannot be caught, so waitpid returns soon even for a sketch that hangs. Reaping it
  // here also means its ports are free again before the next test starts.
  ~Probe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool Started() const { return pid_ > 0; }

  // The next line the sketch prints, without its line end; nullopt when none comes in 30 s or
  // the output ends.
  std::optional<std::string> NextLine() {
    // The deadline is set once for the whole line. Output that arrives in small pieces without a
    // line end does not extend it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      // One read may bring several lines or half of one. What follows the line end stays in
      // pending_ for the next call, and buffered lines are handed out before the pipe is read
      // again.
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Waits for the "ready" line the sketch prints once its UDP socket is bound.
  bool WaitReady() {
    // Lines printed before "ready " are dropped. After a restart the sketch prints the line again
    // on the same pipe, so tests call this once per start.
    for (;;) {
      const auto line = NextLine();
      if (!line) return false;
      if (line->rfind("ready ", 0) == 0) return true;
    }
  }

  // Sends SIGTERM and answers the exit status; -1 when it did not exit normally.
  int Terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The process is reaped, so its id may be given to another one. Clearing it keeps the
    // destructor from signalling a stranger.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// One loopback HTTP server connection: answers the first request with `head` and `body`, then
// closes. The request line it got is kept.
class OneShotHttpServer {
 public:
  // The socket listens before the constructor returns and only accept runs on the thread, so Url()
  // can be used at once and an early connection waits in the backlog.
  OneShotHttpServer(std::string head, std::string body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, head = std::move(head), body = std::move(body)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      // TCP may deliver the request in pieces. Reading goes on until the empty line that ends the
      // headers, or until the client closes.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      request_ = req.substr(0, req.find("\r\n"));
      // Head and body go out as they are given, so a test can announce a length that the body does
      // not have. MSG_NOSIGNAL turns a client that hung up into an error of send instead of a
      // SIGPIPE that would end the test program.
      const std::string answer = head + body;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // The shutdown wakes an accept that still waits, so join returns even when no client ever
  // connected. The descriptor is closed only after the join, while no thread uses it any more.
  ~OneShotHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  OneShotHttpServer(const OneShotHttpServer&) = delete;
  OneShotHttpServer& operator=(const OneShotHttpServer&) = delete;

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Valid once the probe has answered the download command.
  const std::string& RequestLine() const { return request_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

// Makes bytes that differ from their neighbours: 3, 10, 17 and so on, with byte 36 being 255 and
// byte 37 wrapping to 6. A lost or shifted byte then shows up when the written image is compared.
std::string Image(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

class NativeRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    port_ = FreePort(SOCK_DGRAM);
    // For the probe's port 4210 this makes the variable VM_STUB_PORT_4210, which moves the socket
    // to the free port. The state folder and the update log lie in a temporary folder of this test
    // alone.
    env_ = {{"VM_STUB_PORT_" + std::to_string(kProbePort), std::to_string(port_)},
            {"VM_STUB_STATE_DIR", dir_.path()},
            {"VM_STUB_UPDATE_LOG", dir_ / "update.log"}};
  }

  std::string Ask(const std::string& command) {
    peer_.Send(port_, command);
    // A missing answer becomes a text, so the comparison in the test fails with a readable value.
    return peer_.Receive().value_or("<no answer>");
  }

  TempDir dir_{"arduino-stub"};
  uint16_t port_ = 0;
  std::map<std::string, std::string> env_;
  UdpBoard peer_;
};

TEST_F(NativeRuntimeTest, UdpPortIsMovedByTheEnvironmentAndAnswersGoToTheSender) {
  Probe probe(env_);
  ASSERT_TRUE(probe.Started());
  ASSERT_TRUE(probe.WaitReady());
  EXPECT_EQ(Ask("ping"), "pong");
  // A second peer on another port gets its own answer.
  UdpBoard other;
  other.Send(port_, "ping");
  EXPECT_EQ(other.Receive().value_or("<no answer>"), "pong");
  EXPECT_EQ(Ask("mac"), "mac 24:0a:c4:00:00:01");
}

TEST_F(NativeRuntimeTest, MacAddressComesFromTheEnvironmentWhenSet) {
  env_["VM_STUB_MAC"] = "02:11:22:33:44:5A";
  Probe probe(env_);
  ASSERT_TRUE(probe.WaitReady());
  // The environment gives the last byte as 5A; the answer is in lower case.
  EXPECT_EQ(Ask("mac"), "mac 02:11:22:33:44:5a");
}

TEST_F(NativeRuntimeTest, TcpServerPortIsMovedAndServesAClient) {
  const uint16_t tcpPort = FreePort(SOCK_STREAM);
  // The sketch serves on port 80, which ordinary users often may not bind, so it is moved as well.
  env_["VM_STUB_PORT_80"] = std::to_string(tcpPort);
  Probe probe(env_);
  ASSERT_TRUE(probe.WaitReady());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(tcpPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // There is no retry here: the TCP server has to be listening by the time the sketch prints its
  // ready line.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  const std::string hello = "hello board\n";
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  std::string got;
  char buf[256];
  for (;;) {  // the board closes after its answer
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(got, "echo hello board\r\n");
}

TEST_F(NativeRuntimeTest, PinsKeepTheLevelWrittenAndAnalogInputsReadTheEnvironment) {
  env_["VM_STUB_ANALOG_34"] = "2711";
  Probe probe(env_);
  ASSERT_TRUE(probe.WaitReady());
  // A pin nobody has written reads 0, as pin 12 does further down, even after its neighbour was
  // set.
  EXPECT_EQ(Ask("read 13"), "pin 13 0");
  EXPECT_EQ(Ask("pin 13 1"), "pin 13 1");
  EXPECT_EQ(Ask("read 13"), "pin 13 1");
  EXPECT_EQ(Ask("read 12"), "pin 12 0");
  EXPECT_EQ(Ask("pin 13 0"), "pin 13 0");
  EXPECT_EQ(Ask("pin 63 1"), "pin 63 1");
  EXPECT_EQ(Ask("pin 64 1"), "pin 64 0");  // past the last pin nothing is kept
  EXPECT_EQ(Ask("analog 34"), "analog 34 2711");
  EXPECT_EQ(Ask("analog 35"), "analog 35 0");
}

TEST_F(NativeRuntimeTest, DownloadedImageIsCommittedAndLogged) {
  const std::string image = Image(3000);
  // The length header is in lower case here and in mixed case in the other tests; the client has
  // to find it either way.
  OneShotHttpServer http(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\ncontent-length: 3000\r\nConnection: close\r\n\r\n",
      image);
  Probe probe(env_);
  ASSERT_TRUE(probe.WaitReady());
  // The answer holds the HTTP status, the announced length, the bytes received and how the update
  // ended.
  EXPECT_EQ(Ask("get " + http.Url("/fw/board.bin")), "get 200 3000 3000 commit");
  EXPECT_EQ(http.RequestLine(), "GET /fw/board.bin HTTP/1.1");

  const std::string log = ReadFile(dir_ / "update.log");
  ASSERT_EQ(log.rfind("begin 3000\n", 0), 0u) << log;
  size_t written = 0;
  size_t pos = log.find('\n') + 1;
  std::string last;
  while (pos < log.size()) {
    const size_t nl = log.find('\n', pos);
    const std::string line = log.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.rfind("write ", 0) == 0) {
      // `last` is filled by the first line that is not a write. A write after the closing line
      // therefore fails here.
      ASSERT_TRUE(last.empty()) << log;
      // The sizes are added up, so the test does not depend on how the download was cut into
      // blocks.
      written += std::stoul(line.substr(6));
    } else {
      last = line;
    }
  }
  EXPECT_EQ(written, 3000u) << log;
  EXPECT_EQ(last, "commit 3000") << log;
  EXPECT_EQ(ReadFile(dir_ / "update.log.bin"), image);
}

TEST_F(NativeRuntimeTest, DownloadCutShortReportsFewerBytesAndAbortsTheImage) {
  // The server announces 1000 bytes, sends 300 and closes the connection.
  OneShotHttpServer http("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", Image(300));
  Probe probe(env_);
  ASSERT_TRUE(probe.WaitReady());
  EXPECT_EQ(Ask("get " + http.Url("/fw.bin")), "get 200 1000 300 abort");
  const std::string log = ReadFile(dir_ / "update.log");
  EXPECT_EQ(log.rfind("begin 1000\n", 0), 0u) << log;
  EXPECT_NE(log.find("\nabort 300\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("commit"), std::string::npos) << log;
  // The image file appears with a commit only, so an aborted update leaves none behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "update.log.bin"));
}

TEST_F(NativeRuntimeTest, DownloadWithoutLengthCommitsWhatCame) {
  OneShotHttpServer http("HTTP/1.0 200 OK\r\n\r\n", Image(700));
  Probe probe(env_);
  ASSERT_TRUE(probe.WaitReady());
  EXPECT_EQ(Ask("get " + http.Url("/fw.bin")), "get 200 -1 700 commit");
  EXPECT_EQ(ReadFile(dir_ / "update.log.bin"), Image(700));
  const std::string log = ReadFile(dir_ / "update.log");
  // 4294967295 is 2^32 - 1, which is what -1, the length reported above, becomes as an unsigned
  // 32-bit number.
  EXPECT_EQ(log.rfind("begin 4294967295\n", 0), 0u) << log;
  EXPECT_NE(log.find("\ncommit 700\n"), std::string::npos) << log;
}

TEST_F(NativeRuntimeTest, MissingFileIsReportedWithItsStatusAndNoUpdateStarts) {
  OneShotHttpServer http("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", "not found");
  Probe probe(env_);
  ASSERT_TRUE(probe.WaitReady());
  EXPECT_EQ(Ask("get " + http.Url("/none.bin")), "get 404 9 0 abort");
  // No log at all means that the update was not even begun, unlike the download cut short, which
  // logs a begin and an abort.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "update.log"));
}

TEST_F(NativeRuntimeTest, RefusedConnectionIsANegativeCode) {
  // This socket stays open until the answer is in, so no other program can take the port and start
  // to listen on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);  // bound, never listening: refused
  Probe probe(env_);
  ASSERT_TRUE(probe.WaitReady());
  // The first -1 is the failure code in place of an HTTP status, the second the length that was
  // never learnt.
  EXPECT_EQ(Ask("get http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x"), "get -1 -1 0 abort");
  ::close(fd);
}

TEST_F(NativeRuntimeTest, RestartRunsTheProgramAgainAndKeepsPersistedValues) {
  Probe probe(env_);
  ASSERT_TRUE(probe.WaitReady());
  EXPECT_EQ(Ask("boots"), "boots 1");
  EXPECT_EQ(Ask("eeprom"), "eeprom 1");
  EXPECT_EQ(Ask("restart"), "restarting");
  // The UDP socket is bound anew after a restart, so a command sent before the second ready line
  // could get lost.
  ASSERT_TRUE(probe.WaitReady());
  EXPECT_EQ(Ask("boots"), "boots 2");
  EXPECT_EQ(Ask("eeprom"), "eeprom 2");
  // Waking from sleep starts the sketch over just like a restart, so the boot counter goes on to
  // 3.
  EXPECT_EQ(Ask("sleep 50"), "sleeping");
  ASSERT_TRUE(probe.WaitReady());
  EXPECT_EQ(Ask("boots"), "boots 3");
  // The signal goes to the process id from the first spawn, so the process must have kept that id
  // through both restarts.
  EXPECT_EQ(probe.Terminate(), 0);
}

TEST_F(NativeRuntimeTest, WithoutAStateFolderValuesLastOneRunOnly) {
  env_.erase("VM_STUB_STATE_DIR");
  Probe probe(env_);
  ASSERT_TRUE(probe.WaitReady());
  EXPECT_EQ(Ask("boots"), "boots 1");
  EXPECT_EQ(Ask("restart"), "restarting");
  ASSERT_TRUE(probe.WaitReady());
  // The counter starts over, so it was kept in the state folder and not in the process.
  EXPECT_EQ(Ask("boots"), "boots 1");
}

TEST_F(NativeRuntimeTest, TerminateEndsTheProgramCleanlyEvenInDeepSleep) {
  Probe probe(env_);
  ASSERT_TRUE(probe.WaitReady());
  // The sleep is still running when SIGTERM arrives. The signal has to end it, and with exit
  // status 0.
  EXPECT_EQ(Ask("sleep 600000"), "sleeping");
  EXPECT_EQ(probe.Terminate(), 0);
}

}  // namespace
