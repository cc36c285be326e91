// The bridge's intake from the bus: what one device publishes reaches the browser in the order it
// was published, across the forwarded topics.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bus.h"
#include "core/json.h"
#include "http/ws_bridge.h"
#include "http/ws_hub.h"

namespace vm::http::ws {
namespace {

using namespace std::chrono_literals;

// A browser that reads everything it is sent.
class Browser final : public HubClient {
 public:
  bool Offer(const Message& m) override {
    std::lock_guard lk(mu_);
    texts_.push_back(*m);
    cv_.notify_all();
    return true;
  }
  void CloseSend() override {}
  const std::string& Addr() const override { return addr_; }

  std::vector<std::string> WaitTexts(std::size_t n) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 60s, [&] { return texts_.size() >= n; })) << "got " << texts_.size();
    return texts_;
  }

 private:
  const std::string addr_ = "browser";
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

TEST(WsBridgeOrder, EachDevicesEventsReachTheBrowserInTheOrderTheyWerePublished) {
  Hub hub;
  std::jthread loop([&](std::stop_token st) { hub.Run(st); });
  bus::EventBus bus;
  Bridge bridge(hub, bus);
  // Whatever way the test ends, the bridge's calls have run before it goes.
  struct Settle {
    bus::EventBus& bus;
    ~Settle() { bus.Executor().WaitIdle(); }
  } settle{bus};
  auto browser = std::make_shared<Browser>();
  ASSERT_TRUE(hub.Register(browser));
  bridge.Start();

  // What a device's reading path publishes, over and over: it comes online, reports, goes away.
  const char* cycle[] = {"DEVICE_ONLINE", "TELEMETRY_UPDATE", "TELEMETRY_UPDATE", "DEVICE_OFFLINE"};
  constexpr int kDevices = 4;
  constexpr int kEvents = 400;  // per device; together more than the hub's broadcast queue holds
  {
    std::vector<std::jthread> publishers;
    for (int d = 0; d < kDevices; ++d) {
      publishers.emplace_back([&, d] {
        const std::string id = "dev-" + std::to_string(d);
        for (int i = 0; i < kEvents; ++i) {
          const char* topic = cycle[i % 4];
          bus.Publish(topic, bus::MakeEvent(topic, json::Map({{"deviceId", id}, {"seq", i}}), 1700000000000 + i));
        }
      });
    }
  }

  const auto texts = browser->WaitTexts(1 + kDevices * kEvents);  // the welcome first
  std::map<std::string, std::vector<std::pair<std::string, int64_t>>> perDevice;
  for (std::size_t i = 1; i < texts.size(); ++i) {
    const json::Value m = json::Parse(texts[i]);
    perDevice[json::GetString(m["data"], "deviceId")].emplace_back(json::GetString(m, "type"),
                                                                   m["data"]["seq"].get<int64_t>());
  }
  ASSERT_EQ(perDevice.size(), static_cast<std::size_t>(kDevices));
  for (const auto& [id, seen] : perDevice) {
    std::vector<std::pair<std::string, int64_t>> want;
    for (int i = 0; i < kEvents; ++i) want.emplace_back(cycle[i % 4], i);
    EXPECT_EQ(seen, want) << id;
  }
  EXPECT_EQ(bus.Stats().dropped, 0u);
}

}  // namespace
}  // namespace vm::http::ws
