/*
 * Builds and prints the start-up box, and separately waits for a local port to accept connections.
 * Printing collects the interface addresses, formats the whole text, then writes it to stdout in
 * one go. Waiting repeats short loopback connection attempts until one opens or the limit has
 * passed. Nothing is kept between calls.
 */
#include "app/banner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/version.h"
#include "platform/desktop.h"

namespace vm::app {
namespace {
std::string Rule(const char* left, const char* right) {
  std::string s = left;
  for (int i = 0; i < 50; ++i) s += "─";
  return s + right;
}
// Pads on the right to `width` characters, never cutting.
std::string Pad(const std::string& s, size_t width) {
  size_t chars = 0;
  // UTF-8 continuation bytes (10xxxxxx) are skipped, so "é", two bytes long, counts as one
  // character.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

// The timeout applies to each resolved address in turn, and the first one that connects ends the
// loop.
bool TryConnect(const std::string& port, int timeoutMs) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(platform::kLoopbackHost, port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (auto* ai = res; ai && !ok; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, timeoutMs) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // A writable socket only means that the attempt has ended, refused or not; an SO_ERROR of
        // 0 tells a real connection.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ok = err == 0;
      }
    }
    close(fd);
  }
  freeaddrinfo(res);
  return ok;
}
}  // namespace

std::string WelcomeMessage(const std::string& version, const std::string& port,
                           const std::vector<std::string>& addresses) {
  std::string out = "\n";
  out += Rule("┌", "┐") + "\n";
  out += "│  🚀 VornaMarks v" + Pad(version + " is starting...", 31) + " │\n";
  out += Rule("├", "┤") + "\n";
  out += std::string("│  Local:   http://") + platform::kLoopbackHost + ":" + Pad(port, 21) + " │\n";
  for (const auto& a : addresses) out += "│  Network: http://" + Pad(a + ":" + port, 30) + " │\n";
  out += Rule("└", "┘") + "\n";
  return out;
}

void PrintWelcomeMessage(const std::string& port, const std::vector<platform::NetworkInterface>& interfaces) {
  std::vector<std::string> addresses;
  for (const auto& n : interfaces) addresses.push_back(n.address);
  std::string msg = WelcomeMessage(Version(), port, addresses);
  std::fwrite(msg.data(), 1, msg.size(), stdout);
  std::fflush(stdout);
}

bool WaitUntilReady(const std::string& port, std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  // The limit is checked only between attempts: zero returns false without trying, and an attempt
  // begun just before the limit can still succeed after it.
  while (std::chrono::steady_clock::now() - start < limit) {
    if (TryConnect(port, 100)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}
}  // namespace vm::app
