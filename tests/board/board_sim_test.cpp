// The board simulator is the peer of every transport test; these tests pin what those rely on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_sim.h"
#include "core/json.h"

// Declared outside the namespaces, because inside them the declaration would name another variable
// than the one the C library defines. Broker hands it to the process it starts.
extern char** environ;

namespace vm::sim {
namespace {

using namespace std::chrono_literals;
constexpr int kLimitMs = 10000;  // a generous bound for anything to arrive; never a timing claim

// Reads one line ended by "\r\n" from a byte stream (answered without the line end), nullopt on
// end of stream, error or when nothing arrived within the limit.
class LineReader {
 public:
  // The descriptor is borrowed: the reader does not close it, and the test closes it after its
  // last use of the reader.
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> Next() {
    for (;;) {
      // The buffer is searched before polling because one read may bring several lines. With
      // "a\r\nb\r\n" in it, the first call returns "a" and the second "b" without touching the
      // descriptor; polling first could wait the full limit for a line already held.
      if (auto pos = buf_.find("\r\n"); pos != std::string::npos) {
        std::string line = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      // The limit counts for one wait, not for the whole line, so a line arriving in pieces starts
      // it again with each piece.
      if (::poll(&p, 1, kLimitMs) <= 0) return std::nullopt;
      char tmp[1024];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      // Zero is the end of a stream and a negative value an error, which is how a terminal may
      // report that its other side is gone. Both give nullopt, and an unfinished line stays in the
      // buffer.
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// A write may take just part of the text, so the loop goes on from the offset reached. Stopping at
// a count of 0 or less keeps it from spinning on a closed peer.
void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    ASSERT_GT(n, 0) << std::strerror(errno);
    off += static_cast<size_t>(n);
  }
}

json::Value J(const std::string& text) { return json::Parse(text); }

// If the script is refused, the test is marked as failed and goes on with a default script, since
// a function with a return value cannot use ASSERT.
Script MustScript(const std::string& text) {
  auto s = ScriptFromJson(J(text));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
  return s.ok() ? *s : Script{};
}

TEST(BoardSimTest, PtyAnswersWithTheRequestIdAndPrintsReadyAfterBootLines) {
  // The second before READY leaves room for the two requests below to be answered first; with a
  // shorter delay the expected order of lines could change.
  BoardSim sim(MustScript(R"({"bootLines":["boot one","boot two"],"readyAfterMs":1000})"));
  auto path = sim.StartPty();
  ASSERT_TRUE(path.ok()) << path.error().Message();

  // With O_NOCTTY the terminal opened here does not become the controlling terminal of the test
  // process.
  int fd = ::open(path->c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  termios tio{};
  ASSERT_EQ(::tcgetattr(fd, &tio), 0);
  ::cfmakeraw(&tio);
  // Raw mode turns off echo and the translation of line ends on the terminal, both of which would
  // disturb an exchange of lines ended by "\r\n".
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0);
  LineReader lines(fd);

  EXPECT_EQ(lines.Next(), "boot one");
  EXPECT_EQ(lines.Next(), "boot two");
  // Requests sent before READY are answered at once; READY comes after its delay.
  WriteAll(fd, "{\"cmd\":\"PING\",\"id\":7}\n");
  // The two requests cover both wire forms, a JSON line ended by "\n" and a text with bars ended
  // by "\r\n". The second has no id, so its answer has none either.
  WriteAll(fd, "RELAY_SET|D5_5|1\r\n");
  auto first = lines.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(J(*first), J(R"({"ok":1,"id":7})"));
  EXPECT_EQ(lines.Next(), R"({"ok":1})");
  EXPECT_EQ(lines.Next(), R"({"ok":1,"msg":"READY","model":"SIM"})");
  // Received holds the requests in their order of arrival and without line ends, whichever of the
  // two ends was sent.
  EXPECT_EQ(sim.Received(), (std::vector<std::string>{R"({"cmd":"PING","id":7})", "RELAY_SET|D5_5|1"}));

  sim.Push("unsolicited");
  EXPECT_EQ(lines.Next(), "unsolicited");
  sim.BreakSerial();
  EXPECT_EQ(lines.Next(), std::nullopt);  // the server's reader fails
  ::close(fd);
}

TEST(BoardSimTest, PtyStartsItsBootLinesAgainWhenThePortIsReopened) {
  BoardSim sim(MustScript(R"({"readyAfterMs":0})"));
  auto path = sim.StartPty();
  ASSERT_TRUE(path.ok());
  // The same path is opened twice. Closing it at the end of the first round is what makes the
  // simulator start over, so READY is expected again in the second.
  for (int round = 0; round < 2; ++round) {
    int fd = ::open(path->c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    LineReader lines(fd);
    EXPECT_EQ(lines.Next(), R"({"ok":1,"msg":"READY","model":"SIM"})") << "round " << round;
    // The round number serves as the id, so an answer left over from the first round would not
    // pass in the second.
    WriteAll(fd, "{\"cmd\":\"X\",\"id\":" + std::to_string(round) + "}\n");
    auto answer = lines.Next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(J(*answer)["id"], round);
    ::close(fd);
  }
}

// Connects to a port on loopback and answers the descriptor, which the caller has to close, or -1
// after closing it here when the connection is refused.
int TcpConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(BoardSimTest, TcpGreetsEveryConnectionAndProxyControlRecordsBaudRates) {
  BoardSim sim(MustScript(R"({"bootLines":["hello"],"readyAfterMs":0})"));
  auto port = sim.StartTcp();
  ASSERT_TRUE(port.ok()) << port.error().Message();
  // The second round shows that breaking the first connection ends that connection alone: the
  // listener still accepts and greets the next client.
  for (int round = 0; round < 2; ++round) {
    int fd = TcpConnect(*port);
    ASSERT_GE(fd, 0);
    LineReader lines(fd);
    EXPECT_EQ(lines.Next(), "hello");
    EXPECT_EQ(lines.Next(), R"({"ok":1,"msg":"READY","model":"SIM"})");
    // The id is a text here, not a number, and comes back with its type kept.
    WriteAll(fd, "{\"id\":\"t\",\"cmd\":\"A\"}\n");
    auto answer = lines.Next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(J(*answer), J(R"({"ok":1,"id":"t"})"));
    sim.BreakSerial();
    EXPECT_EQ(lines.Next(), std::nullopt);
    ::close(fd);
  }

  auto control = sim.StartProxyControl();
  ASSERT_TRUE(control.ok());
  for (int baud : {115200, 9600}) {
    int fd = TcpConnect(*control);
    ASSERT_GE(fd, 0);
    // The body is the two bytes "{}", matching the Content-Length of 2. Each baud rate uses its
    // own connection because the reply closes it.
    WriteAll(fd, "POST /api/usb/baudrate?baud=" + std::to_string(baud) +
                     " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
    std::string reply;
    char tmp[512];
    // Reading goes on until the peer closes, so the whole reply is compared even if it arrives in
    // pieces. This ends because the control side answers with Connection: close.
    ssize_t n;
    while ((n = ::read(fd, tmp, sizeof tmp)) > 0) reply.append(tmp, static_cast<size_t>(n));
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(fd);
  }
  // The calls are waited for, so the test does not depend on whether a call is recorded before or
  // after its reply is sent.
  ASSERT_TRUE(sim.WaitBaudCalls(2, 1s));
  EXPECT_EQ(sim.BaudCalls(), (std::vector<int>{115200, 9600}));
}

// A UDP client socket on loopback, talking to the simulator.
class UdpClient {
 public:
  // The socket is not connected; the target address goes along with each send. The system gives
  // each client its own source port, by which the simulator can tell two clients apart.
  explicit UdpClient(int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(port));
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~UdpClient() { ::close(fd_); }
  void Send(const std::string& s) {
    ::sendto(fd_, s.data(), s.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  std::optional<std::string> Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kLimitMs) <= 0) return std::nullopt;
    // One recv takes one datagram and would drop what does not fit. A UDP payload stays below
    // 65536 bytes, so nothing is cut off.
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Just a negative count is an error: a datagram of length 0 is valid and comes back as an
    // empty text, not as nullopt.
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

TEST(BoardSimTest, UdpAnswersEachDatagramToItsSender) {
  BoardSim sim(MustScript(R"({"rules":[{"cmd":"READ","reply":{"temp":21.5}}]})"));
  auto port = sim.StartUdp();
  ASSERT_TRUE(port.ok()) << port.error().Message();
  UdpClient a(*port), b(*port);
  a.Send(R"({"cmd":"READ","id":"a1"})");
  EXPECT_EQ(a.Receive(), R"({"temp":21.5,"id":"a1"})");  // one datagram, no line end
  // The rule for READ also takes the text form, matched by the part before the bar. Sending from
  // the second client makes it the last sender, which decides where the push below goes.
  b.Send("READ|x");
  EXPECT_EQ(b.Receive(), R"({"temp":21.5})");
  sim.Push("pushed");
  EXPECT_EQ(b.Receive(), "pushed");  // to the last sender
}

TEST(BoardSimTest, RulesDecideTheAnswers) {
  // The first matching rule with uses left gives the answer. ONCE has two: the first is spent
  // after one use, so the same command gets v 1 and then v 2.
  BoardSim sim(MustScript(R"({"rules":[
    {"cmd":"ONCE","reply":{"v":1},"times":1},
    {"cmd":"ONCE","reply":{"v":2}},
    {"cmd":"BAD","error":"boom"},
    {"cmd":"QUIET","silent":true},
    {"cmd":"RAW","raw":"not json {"},
    {"cmd":"OWN","reply":{"id":"mine","x":1}},
    {"cmd":"SLOW","reply":{"slow":1},"delayMs":300}
  ]})"));
  auto port = sim.StartUdp();
  ASSERT_TRUE(port.ok());
  UdpClient c(*port);
  struct Step {
    std::string request;
    std::vector<std::string> answers;  // the datagrams that arrive after it, in order
  };
  // An empty answer list is checked by the next step: had QUIET been answered, its datagram would
  // arrive in front of RAW's and fail there. OWN keeps the id of its reply, and the broken JSON
  // still gets the default answer, without an id.
  const std::vector<Step> steps = {
      {R"({"cmd":"ONCE","id":1})", {R"({"v":1,"id":1})"}},
      {R"({"cmd":"ONCE","id":2})", {R"({"v":2,"id":2})"}},
      {R"({"cmd":"BAD","id":3})", {R"({"error":"boom","ok":0,"id":3})"}},
      {R"({"cmd":"QUIET","id":4})", {}},
      {"RAW|x", {"not json {"}},
      {"PLAIN|D5|1", {R"({"ok":1})"}},
      {R"({"cmd":"NEW","id":{"k":[1,"z"]}})", {R"({"ok":1,"id":{"k":[1,"z"]}})"}},
      {R"({"cmd":"OWN","id":9})", {R"({"id":"mine","x":1})"}},
      {R"({"cmd":"BROKEN",)", {R"({"ok":1})"}},
      // A delayed answer does not hold back the next request's answer.
      {R"({"cmd":"SLOW","id":5})", {}},
      {R"({"cmd":"FAST","id":6})", {R"({"ok":1,"id":6})", R"({"slow":1,"id":5})"}},
  };
  std::vector<std::string> sent;
  for (const auto& step : steps) {
    c.Send(step.request);
    sent.push_back(step.request);
    for (const auto& want : step.answers) {
      auto got = c.Receive();
      ASSERT_TRUE(got) << "no answer after " << step.request;
      // JSON answers are parsed and dumped again, so spacing does not matter; the raw answer
      // starts with another character and cannot be parsed, so it is compared as it is.
      if (want.front() == '{') {
        EXPECT_EQ(json::Dump(J(*got)), json::Dump(J(want))) << step.request;
      } else {
        EXPECT_EQ(*got, want) << step.request;
      }
    }
  }
  // The record holds the 11 requests, including the silent one and the one with broken JSON.
  EXPECT_EQ(sim.Received(), sent);
}

TEST(BoardSimTest, DiscoveryProbeGetsTheAnnouncementAndRulesMayAnswerSeveralTimes) {
  BoardSim sim(MustScript(R"({"discovery":{"mac":"AA:BB:CC:00:11:22","model":"ESP32_WROOM_32","firmware":"1.4.0",
      "capabilities":["RELAY_SET","READ"]},
    "rules":[{"cmd":"TWICE","replies":[{"v":1},{"v":2}]},{"cmd":"*","reply":{"any":1}}]})"));
  // Port 0 lets the system choose a free port, which the result then names; tests running side by
  // side do not collide.
  auto port = sim.StartUdp(0, "127.0.0.1");
  ASSERT_TRUE(port.ok()) << port.error().Message();
  UdpClient c(*port);
  struct Step {
    std::string request;
    std::vector<std::string> answers;
  };
  const std::vector<Step> steps = {
      // The catch-all rule does not take the probe from the announcement.
      {"HYDROPONICS_DISCOVERY",
       {R"({"type":"ANNOUNCE","mac":"AA:BB:CC:00:11:22","model":"ESP32_WROOM_32","firmware":"1.4.0",)"
        R"("capabilities":["RELAY_SET","READ"]})"}},
      {R"({"cmd":"TWICE","id":7})", {R"({"v":1,"id":7})", R"({"v":2,"id":7})"}},
      {"OTHER|x", {R"({"any":1})"}},
  };
  for (const auto& step : steps) {
    c.Send(step.request);
    // Two replies to one command are two datagrams, each with the request's id, so one is received
    // for each expected text.
    for (const auto& want : step.answers) {
      auto got = c.Receive();
      ASSERT_TRUE(got) << "no answer after " << step.request;
      EXPECT_EQ(*got, want) << step.request;
    }
  }

  // A rule that names the probe answers it instead; without a discovery section the probe is a
  // request like any other.
  BoardSim hello(
      MustScript(R"({"discovery":{"mac":"m"},"rules":[{"cmd":"HYDROPONICS_DISCOVERY","reply":{"type":"HELLO"}}]})"));
  BoardSim plain;
  // The pairs hold pointers, so the loop starts the two boards declared above rather than copies
  // of them.
  const std::vector<std::pair<BoardSim*, std::string>> others = {{&hello, R"({"type":"HELLO"})"},
                                                                 {&plain, R"({"ok":1})"}};
  for (const auto& [board, want] : others) {
    auto p = board->StartUdp();
    ASSERT_TRUE(p.ok());
    UdpClient client(*p);
    client.Send("HYDROPONICS_DISCOVERY");
    EXPECT_EQ(client.Receive(), want);
  }

  // An address that cannot be read is an error; the simulator does not fall back to another one.
  EXPECT_FALSE(BoardSim().StartUdp(0, "not-an-address").ok());
}

TEST(BoardSimTest, ScriptFromJsonReadsEveryKeyAndRefusesUnknownOnes) {
  auto s = ScriptFromJson(J(R"({"rules":[{"cmd":"A","reply":{"x":1},"delayMs":5,"times":2,"retained":true},
      {"cmd":"B","error":"e","silent":false},{"raw":"r"}],"bootLines":["b"],"readyAfterMs":null,
      "readyLine":"RDY","chatter":["c"],"chatterEveryMs":50})"));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_EQ(s->rules.size(), 3u);
  EXPECT_EQ(s->rules[0].cmd, "A");
  EXPECT_EQ(s->rules[0].reply, J(R"({"x":1})"));
  EXPECT_EQ(s->rules[0].delayMs, 5);
  EXPECT_EQ(s->rules[0].times, 2);
  EXPECT_TRUE(s->rules[0].retained);
  EXPECT_EQ(s->rules[1].error, "e");
  // A rule without a command gets "*", the name of the catch-all, so it would match requests that
  // no earlier rule has taken.
  EXPECT_EQ(s->rules[2].cmd, "*");
  EXPECT_EQ(s->rules[2].raw, "r");
  // A null is kept apart from 0: it leaves the value unset, whereas other tests here pass 0 and
  // get READY without a delay.
  EXPECT_EQ(s->readyAfterMs, std::nullopt);
  EXPECT_EQ(s->readyLine, "RDY");
  EXPECT_EQ(s->chatter, std::vector<std::string>{"c"});
  EXPECT_EQ(s->chatterEveryMs, 50);

  // Each message gives the path to the wrong value, with list positions counted from 0. The lower
  // limits differ: -1 is allowed for times but refused for delayMs, and 1.5 is refused because an
  // integer is wanted.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"rulez":[]})", R"(script: unknown key "rulez")"},
      {R"({"rules":[{"cmd":"A","repy":{}}]})", R"(script: rules[0]: unknown key "repy")"},
      {R"({"rules":{}})", "script: rules: want a list"},
      {R"({"rules":[{"cmd":1}]})", "script: rules[0].cmd: want a text"},
      {R"({"rules":[{},{"delayMs":-1}]})", "script: rules[1].delayMs: want an integer of at least 0"},
      {R"({"rules":[{"times":1.5}]})", "script: rules[0].times: want an integer of at least -1"},
      {R"({"rules":[{"silent":"yes"}]})", "script: rules[0].silent: want true or false"},
      {R"({"bootLines":"x"})", "script: bootLines: want a list of texts"},
      {R"({"readyAfterMs":"soon"})", "script: readyAfterMs: want a number"},
      {R"({"rules":[{"replies":{}}]})", "script: rules[0].replies: want a list of objects"},
      {R"({"rules":[{"replies":[1]}]})", "script: rules[0].replies: want a list of objects"},
      {R"({"discovery":[]})", "script: discovery: want an object"},
      {R"({"discovery":{"mac":1}})", "script: discovery.mac: want a text"},
      {R"({"discovery":{"capabilities":[1]}})", "script: discovery.capabilities: want a list of texts"},
      {R"({"discovery":{"ip":"x"}})", R"(script: discovery: unknown key "ip")"},
      {R"([])", "script: want an object"},
  };
  for (const auto& [text, want] : bad) {
    auto r = ScriptFromJson(J(text));
    // The check is fatal because the next line reads the error.
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Message(), want) << text;
  }
}

// A mosquitto broker on a free loopback port for the length of a test.
class Broker {
 public:
  Broker() {
    // The process id separates test programs running at the same time, and the object's address
    // separates two brokers within one of them.
    dir_ = std::filesystem::temp_directory_path() /
           ("board-sim-broker-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    port_ = FreePort();
    std::ofstream conf(dir_ / "mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n";
    // When started as root, mosquitto switches to another account by default; this line makes it
    // stay root.
    if (::geteuid() == 0) conf << "user root\n";
    // Closing writes the buffered text to disk. It must happen before the start below, since the
    // broker reads the file as it comes up.
    conf.close();
    int pipefd[2];
    // The close-on-exec flag keeps both pipe ends out of the child. The copy made onto its stderr
    // does not inherit the flag, so the child holds the write end there and nowhere else.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string confPath = (dir_ / "mosquitto.conf").string();
    const char* argv[] = {"/usr/sbin/mosquitto", "-c", confPath.c_str(), nullptr};
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    // With pid_ at -1 the destructor sends no signal, and as no drain thread is started,
    // WaitRunning answers false once its limit has passed.
    if (rc != 0) {
      pid_ = -1;
      ::close(pipefd[0]);
      return;
    }
    // The broker logs "... running" once its listener is open; the log is drained until it exits.
    drain_ = std::jthread([this, fd = pipefd[0]] {
      std::string log;
      char buf[1024];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        log.append(buf, static_cast<size_t>(n));
        // The search covers the text gathered so far, so the word is found even when it is split
        // between two reads.
        if (!running_ && log.find(" running") != std::string::npos) {
          running_ = true;
          cv_.notify_all();
        }
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      // A broker that exits before it is ready has to wake the waiter too; otherwise WaitRunning
      // would sit out its full limit.
      ended_ = true;
      log_ = log;
      cv_.notify_all();
    });
  }
  ~Broker() {
    // The check is essential: a kill with -1 would signal the processes this user may signal, not
    // just the broker.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // The join comes after the broker has ended, since the thread leaves its loop only at the end
    // of the log. Joining first would wait forever.
    if (drain_.joinable()) drain_.join();
    std::error_code ec;
    // The form with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  bool WaitRunning() {
    std::unique_lock lock(mu_);
    // Ends early in both cases, ready or exited, and then answers by running_, so an exit before
    // readiness and a timeout both give false.
    return cv_.wait_for(lock, std::chrono::milliseconds(kLimitMs), [&] { return running_ || ended_; }) && running_;
  }
  int port() const { return port_; }

 private:
  // Binding to port 0 makes the system pick a free port, and getsockname reads it back in network
  // byte order. The socket is closed so that the broker can take the port.
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false, ended_ = false;
  std::string log_;
  // Declared last, because the thread uses the mutex, the condition and the flags above, which
  // must exist before it starts and outlive it.
  std::jthread drain_;
};

// A plain MQTT client of the test: subscribes to the given topics and collects what arrives.
class Client {
 public:
  Client(int port, std::vector<std::string> topics) : topics_(std::move(topics)) {
    mosquitto_lib_init();
    // Without a client id the library generates one, which needs the clean session asked for here.
    // The object itself is passed along and reaches the callbacks as self.
    m_ = mosquitto_new(nullptr, true, this);
    // The callbacks capture nothing, so they convert to the plain function pointers of the
    // library. Subscribing here means the broker has accepted the connection by then.
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
      if (rc != 0) return;
      for (const auto& t : static_cast<Client*>(self)->topics_) mosquitto_subscribe(m, nullptr, t.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
      auto* c = static_cast<Client*>(self);
      std::lock_guard lock(c->mu_);
      // One acknowledgement arrives for each subscribe call, so this count can be compared with
      // the number of topics. The callbacks run on the library's thread, hence the lock.
      ++c->subscribed_;
      c->cv_.notify_all();
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* c = static_cast<Client*>(self);
      std::lock_guard lock(c->mu_);
      // Topic and payload are copied, as the library frees the message after the callback returns.
      // The payload has no terminating zero, so its length is passed.
      c->messages_.push_back(
          {msg->topic, std::string(static_cast<char*>(msg->payload), static_cast<size_t>(msg->payloadlen))});
      c->cv_.notify_all();
    });
    // The callbacks are set before this, so none is missed. The network thread starts only after a
    // successful connect, and connected_ is true when both have worked.
    connected_ = mosquitto_connect(m_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
                 mosquitto_loop_start(m_) == MOSQ_ERR_SUCCESS;
  }
  ~Client() {
    if (connected_) {
      // Disconnecting comes first, because a loop stopped without force ends only after a
      // disconnect; the handle is destroyed once its thread is gone.
      mosquitto_disconnect(m_);
      mosquitto_loop_stop(m_, false);
    }
    mosquitto_destroy(m_);
  }
  bool WaitSubscribed() {
    std::unique_lock lock(mu_);
    // Without a connection the answer is false at once instead of after the full limit.
    return connected_ &&
           cv_.wait_for(lock, std::chrono::milliseconds(kLimitMs), [&] { return subscribed_ >= topics_.size(); });
  }
  void Publish(const std::string& topic, const std::string& text) {
    // Sent with quality of service 1 and not retained, so a subscriber that comes later does not
    // get it.
    mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), 1, false);
  }
  std::vector<std::pair<std::string, std::string>> WaitMessages(size_t n) {
    std::unique_lock lock(mu_);
    // The result of the wait is ignored on purpose: after a timeout the caller gets what has
    // arrived and checks the size itself.
    cv_.wait_for(lock, std::chrono::milliseconds(kLimitMs), [&] { return messages_.size() >= n; });
    return messages_;
  }

 private:
  std::vector<std::string> topics_;
  mosquitto* m_ = nullptr;
  bool connected_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t subscribed_ = 0;
  std::vector<std::pair<std::string, std::string>> messages_;
};

TEST(BoardSimTest, MqttAnswersOnTheReplyTopic) {
  // The broker is declared first and so destroyed last, after the client and the simulator that
  // are connected to it.
  Broker broker;
  ASSERT_TRUE(broker.WaitRunning()) << "mosquitto did not start";
  BoardSim sim(MustScript(R"({"rules":[{"cmd":"STATUS","reply":{"ok":1,"rssi":-60}}]})"));
  auto st = sim.StartMqtt("127.0.0.1", broker.port(), "sim7");
  ASSERT_TRUE(st.ok()) << st.error().Message();

  Client client(broker.port(), {"hydro/sim7/res", "hydro/announce"});
  // The subscriptions must be confirmed before anything is published, or the reply could pass
  // before the client listens.
  ASSERT_TRUE(client.WaitSubscribed());
  client.Publish("hydro/sim7/cmd", R"({"cmd":"STATUS","id":"m1"})");
  auto got = client.WaitMessages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "hydro/sim7/res");
  EXPECT_EQ(J(got[0].second), J(R"({"ok":1,"rssi":-60,"id":"m1"})"));
  EXPECT_EQ(sim.Received(), std::vector<std::string>{R"({"cmd":"STATUS","id":"m1"})"});

  sim.Announce(R"({"id":"sim7"})");
  // The count covers everything collected since the start, so 2 means the earlier reply plus the
  // announcement, which is then at position 1.
  got = client.WaitMessages(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"hydro/announce", R"({"id":"sim7"})"}));
}

}  // namespace
}  // namespace vm::sim
