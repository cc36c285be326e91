#pragma once
// Temporary folders and loopback ports for the tests that start real brokers; a way to make a
// UDP link's socket fail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vm::board::testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vm-mqtt-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// errno of a TCP connect to 127.0.0.1:port, 0 when it connected.
inline int ConnectErrno(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

inline bool Accepts(int port) { return ConnectErrno(port) == 0; }

// The port of an "ip:port" text, 0 when there is none.
inline int PortOf(const std::string& endpoint) {
  const auto colon = endpoint.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(endpoint.c_str() + colon + 1);
}

// The descriptor of this process's IPv4 UDP socket bound to `port`, -1 when there is none.
inline int UdpSocketFd(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long fd = std::strtol(name.c_str(), &end, 10);
    if (name.empty() || *end != '\0') continue;
    int type = 0;
    socklen_t typeLen = sizeof type;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) return static_cast<int>(fd);
  }
  return -1;
}

// Makes the UDP socket bound to `port` fail the way a broken socket does, without any hook in
// the code under test: its descriptor is replaced by the read end of a pipe that holds a byte, so
// poll() reports it readable and the receive fails with ENOTSOCK. False when no such socket was
// found or the descriptor could not be replaced.
inline bool BreakUdpSocket(int port) {
  const int fd = UdpSocketFd(port);
  if (fd < 0) return false;
  int ends[2];
  if (::pipe(ends) != 0) return false;
  const char byte = 'x';
  bool ok = ::write(ends[1], &byte, 1) == 1 && ::dup2(ends[0], fd) == fd;
  ::close(ends[0]);
  ::close(ends[1]);
  return ok;
}

}  // namespace vm::board::testutil
