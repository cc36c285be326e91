// The embedded broker as a board sees it: it takes anonymous clients on the configured port, the
// server follows announcements on it, it ends with the server, and a taken port ends start-up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "harness.h"

namespace vm::e2e {
namespace {

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST(EmbeddedBroker, BoardsPublishAnonymouslyAndTheServerFollowsAnnouncements) {
  ServerProcess srv;
  srv.StartHealthy();
  ASSERT_TRUE(WaitFor([&] { return Contains(srv.Log(), "✅ [MQTT Client] Connected to Internal Broker"); }))
      << srv.Log();
  EXPECT_TRUE(Contains(srv.Log(), "🟢 [MQTT] Embedded Broker Starting on :1883"));

  // Until the subscription is in place an announcement can pass unseen; repeat until it is logged.
  std::string cmd = "/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + srv.MqttPort() +
                    " -q 1 -t hydro/announce -m '{\"type\":\"ANNOUNCE\",\"id\":\"board-7\"}'";
  bool seen = WaitFor([&] {
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return Contains(srv.Log(), "📢 [Discovery] Device Announced");
  });
  EXPECT_TRUE(seen) << srv.Log();
  EXPECT_TRUE(Contains(srv.Log(), "board-7"));

  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_TRUE(WaitFor([&] { return !Accepts(std::stoi(srv.MqttPort())); })) << "broker outlived the server";
}

TEST(EmbeddedBroker, EndsWhenTheServerIsKilled) {
  ServerProcess srv;
  srv.StartHealthy();
  int port = std::stoi(srv.MqttPort());
  ASSERT_TRUE(Accepts(port));
  srv.Signal(SIGKILL);
  srv.WaitExit();
  EXPECT_TRUE(WaitFor([&] { return !Accepts(port); })) << "broker outlived the server";
}

TEST(EmbeddedBroker, TakenPortEndsStartupWithCodeOne) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  ServerProcess srv;
  srv.SetEnv("MQTT.PORT", std::to_string(ntohs(addr.sin_port)));
  srv.Start();
  EXPECT_EQ(srv.WaitExit(), 1);
  EXPECT_TRUE(Contains(srv.Stdout() + srv.Log(), "❌ [MQTT] Failed to add listener")) << srv.Stdout();
  EXPECT_FALSE(Contains(srv.Log(), "Server listening..."));
  close(fd);
}

}  // namespace
}  // namespace vm::e2e
