/*
 * Opens one IPv4 datagram socket on loopback, through which a test sends text datagrams and waits
 * for those that come back. The constructor binds it at once, so Port can name the address to
 * write to before anything is sent, and answers to Send arrive on the same socket that Receive
 * reads.
 */
#pragma once
// A battery board's side of the check-in exchange: one UDP socket on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vm::test {

class UdpBoard {
 public:
  UdpBoard() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so the kernel picks a free one; Port asks for it afterwards.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~UdpBoard() { ::close(fd_); }
  UdpBoard(const UdpBoard&) = delete;
  UdpBoard& operator=(const UdpBoard&) = delete;

  void Send(uint16_t port, const std::string& text) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram, or nullopt when none comes within `limit`.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    // Split into whole seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Larger than any UDP payload, so a datagram is not cut short. An empty one gives an empty
    // string, not nullopt.
    std::string buf(65536, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  uint16_t Port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

 private:
  int fd_ = -1;
};

}  // namespace vm::test
