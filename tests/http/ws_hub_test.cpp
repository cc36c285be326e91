// The hub loop and the bus bridge against recording clients (no sockets); the WebSocket side is
// covered in ws_server_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <set>
#include <thread>

#include "core/bus.h"
#include "core/json.h"
#include "http/ws_bridge.h"
#include "http/ws_hub.h"

namespace vm::http::ws {
namespace {

using namespace std::chrono_literals;

// Records what the hub hands it. Never drains: with a capacity it stands for a browser that has
// stopped reading.
class RecordingClient final : public HubClient {
 public:
  explicit RecordingClient(std::string addr, std::size_t capacity = std::numeric_limits<std::size_t>::max())
      : addr_(std::move(addr)), capacity_(capacity) {}

  bool Offer(const Message& m) override {
    std::lock_guard lk(mu_);
    ++offers_;
    cv_.notify_all();
    if (texts_.size() >= capacity_) return false;
    texts_.push_back(*m);
    return true;
  }
  void CloseSend() override {
    std::lock_guard lk(mu_);
    ++closes_;
  }
  const std::string& Addr() const override { return addr_; }

  // Waits until `n` messages were accepted (fails the test after a generous limit).
  std::vector<std::string> WaitTexts(std::size_t n) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 30s, [&] { return texts_.size() >= n; })) << addr_ << " got " << texts_.size();
    return texts_;
  }
  std::vector<std::string> Texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }
  int Closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }
  std::size_t Offers() {
    std::lock_guard lk(mu_);
    return offers_;
  }

 private:
  std::string addr_;
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  std::size_t offers_ = 0;
  int closes_ = 0;
};

struct RunningHub {
  Hub hub;
  std::jthread loop{[this](std::stop_token st) { hub.Run(st); }};

  // Registration waits for the loop and commands are served in order: once it returns, every
  // command handed in before has been served.
  void Barrier() { ASSERT_TRUE(hub.Register(std::make_shared<RecordingClient>("barrier"))); }
};

std::vector<std::string> Prefixed(std::vector<std::string> rest) {
  rest.insert(rest.begin(), WelcomeText());
  return rest;
}

TEST(WsHub, WelcomeComesFirstAndOnlyLaterBroadcastsFollow) {
  EXPECT_EQ(WelcomeText(), R"({"type":"welcome","message":"Connected to VornaMarks WebSocket Hub"})");
  RunningHub h;
  auto a = std::make_shared<RecordingClient>("a");
  auto b = std::make_shared<RecordingClient>("b");
  ASSERT_TRUE(h.hub.Register(a));
  h.hub.Broadcast(std::string("m1"));
  ASSERT_TRUE(h.hub.Register(b));
  h.hub.Broadcast(std::string("m2"));
  h.Barrier();
  EXPECT_EQ(a->Texts(), Prefixed({"m1", "m2"}));
  EXPECT_EQ(b->Texts(), Prefixed({"m2"}));
}

TEST(WsHub, ClientsWithAFullQueueAreDroppedTogetherAndTheOthersGoOn) {
  RunningHub h;
  constexpr std::size_t kRoom = 4;  // the welcome and three messages
  auto healthy = std::make_shared<RecordingClient>("healthy");
  auto stalled1 = std::make_shared<RecordingClient>("stalled1", kRoom);
  auto stalled2 = std::make_shared<RecordingClient>("stalled2", kRoom);
  for (const auto& c : {healthy, stalled1, stalled2}) ASSERT_TRUE(h.hub.Register(c));

  for (int i = 0; i < 3; ++i) h.hub.Broadcast("m" + std::to_string(i));
  h.Barrier();
  EXPECT_EQ(h.hub.ClientCount(), 4u);
  EXPECT_EQ(stalled1->Closes() + stalled2->Closes(), 0);

  // One more overflows both at once; the loop must neither deadlock nor skip the healthy client.
  h.hub.Broadcast(std::string("m3"));
  h.hub.Broadcast(std::string("m4"));
  h.Barrier();
  EXPECT_EQ(h.hub.ClientCount(), 3u);  // healthy and the two barriers
  EXPECT_EQ(stalled1->Closes(), 1);
  EXPECT_EQ(stalled2->Closes(), 1);
  EXPECT_EQ(stalled1->Offers(), kRoom + 1) << "a dropped client is offered nothing more";
  EXPECT_EQ(healthy->Texts(), Prefixed({"m0", "m1", "m2", "m3", "m4"}));
}

TEST(WsHub, UnregisterClosesTheQueueOnceAndIgnoresStrangers) {
  RunningHub h;
  auto a = std::make_shared<RecordingClient>("a");
  auto stranger = std::make_shared<RecordingClient>("stranger");
  ASSERT_TRUE(h.hub.Register(a));
  h.hub.Unregister(a);
  h.hub.Unregister(a);
  h.hub.Unregister(stranger);
  h.hub.Broadcast(std::string("after"));
  h.Barrier();
  EXPECT_EQ(a->Closes(), 1);
  EXPECT_EQ(stranger->Closes(), 0);
  EXPECT_EQ(a->Texts(), Prefixed({}));
  EXPECT_EQ(h.hub.ClientCount(), 1u);  // the barrier
}

// Producers skip building messages while nobody listens; a registration still on its way counts,
// so the first broadcast after it returns is never skipped.
TEST(WsHub, ListensWhileAClientIsConnectedOrStillRegistering) {
  Hub hub;
  EXPECT_FALSE(hub.Listening());
  auto a = std::make_shared<RecordingClient>("a");
  std::atomic<bool> registered{false};
  std::thread registrar([&] { registered = hub.Register(a); });
  // The loop is not running yet: the registration waits in the queue, and already counts.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!hub.Listening() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(hub.Listening());
  {
    std::jthread loop([&](std::stop_token st) { hub.Run(st); });
    registrar.join();
    EXPECT_TRUE(registered);
    EXPECT_TRUE(hub.Listening());
    hub.Unregister(a);
    EXPECT_TRUE(hub.WaitForClientCount(0, 30s));
    EXPECT_FALSE(hub.Listening());
  }
}

TEST(WsHub, ProducersAreReleasedWhenTheLoopStops) {
  Hub hub;
  {
    std::jthread loop([&](std::stop_token st) { hub.Run(st); });
  }
  // A full queue would otherwise hold these producers for ever.
  for (std::size_t i = 0; i <= kBroadcastCapacity; ++i) EXPECT_FALSE(hub.Broadcast(std::string("x")));
  EXPECT_FALSE(hub.Register(std::make_shared<RecordingClient>("late")));
}

// --- bridge ----------------------------------------------------------------------------------

struct BridgeRig {
  RunningHub h;
  bus::EventBus bus;  // private; the destructor lets its tasks finish before the bridge goes
  Bridge bridge{h.hub, bus};
  std::shared_ptr<RecordingClient> browser = std::make_shared<RecordingClient>("browser");
  BridgeRig() { EXPECT_TRUE(h.hub.Register(browser)); }
  ~BridgeRig() { bus.Executor().WaitIdle(); }
  // The messages after the welcome, once `n` of them arrived.
  std::vector<std::string> Wait(std::size_t n) {
    auto all = browser->WaitTexts(n + 1);
    return {all.begin() + 1, all.end()};
  }
};

TelemetryEvent Live(std::string type, int64_t timestamp) {
  TelemetryEvent e;
  e.Type = std::move(type);
  e.Timestamp = timestamp;
  return e;
}

bus::EventPayload RunEvent() {
  bus::EventPayload p;
  p.SessionID = "s-1";
  p.FlowID = "flow-9";
  p.Type = "ignored";
  p.Data = std::make_shared<const json::Value>(json::Map({{"value", 1.5}, {"deviceId", "d1"}}));
  p.Timestamp = 1700000000123;
  p.NodeID = "n-1";
  p.NodeLabel = "Pump <A>";
  p.Handle = "out";
  p.Meta = std::make_shared<const std::map<std::string, std::string>>(std::map<std::string, std::string>{{"k", "v"}});
  return p;
}

TEST(WsBridge, EnvelopesCarryTheirFieldsInOrderAndNothingElse) {
  BridgeRig r;
  r.bridge.HandleEvent("SLOT_ENTERED", RunEvent());
  bus::EventPayload bare;
  bare.Timestamp = 42;
  r.bridge.HandleEvent("DEVICE_OFFLINE", bare);
  r.bridge.HandleTelemetry(TelemetryEvent{"node_done", "s-2", 7, "n-2", "Valve", "ok", json::Map({{"ms", 12}})});
  r.bridge.HandleTelemetry(Live("run_started", 0));
  EXPECT_EQ(
      r.Wait(4),
      (std::vector<std::string>{
          R"({"type":"SLOT_ENTERED","sessionId":"s-1","timestamp":1700000000123,"nodeId":"n-1",)"
          R"("nodeLabel":"Pump \u003cA\u003e","handle":"out","data":{"deviceId":"d1","value":1.5}})",
          R"({"type":"DEVICE_OFFLINE","sessionId":"","timestamp":42,"nodeId":"","nodeLabel":"","handle":"","data":null})",
          R"({"type":"node_done","sessionId":"s-2","timestamp":7,"nodeId":"n-2","nodeLabel":"Valve","handle":"ok",)"
          R"("data":{"ms":12}})",
          // Live telemetry keeps a zero time as it is.
          R"({"type":"run_started","sessionId":"","timestamp":0,"nodeId":"","nodeLabel":"","handle":"","data":null})",
      }));
}

TEST(WsBridge, BusEventWithoutTimeIsStampedWithTheCurrentMilliseconds) {
  BridgeRig r;
  const int64_t before = bus::NowUnixMillis();
  r.bridge.HandleEvent("LOG", bus::MakeEvent("LOG", json::Map({{"msg", "hi"}}), 0));
  const int64_t after = bus::NowUnixMillis();
  const json::Value got = json::Parse(r.Wait(1).at(0));
  EXPECT_GE(got["timestamp"].get<double>(), static_cast<double>(before));
  EXPECT_LE(got["timestamp"].get<double>(), static_cast<double>(after));
}

TEST(WsBridge, AnEventThatCannotBeEncodedIsDroppedAlone) {
  BridgeRig r;
  r.bridge.HandleEvent("LOG", bus::MakeEvent("LOG", json::Map({{"v", std::nan("")}}), 1));
  r.bridge.HandleEvent("LOG", bus::MakeEvent("LOG", json::Map({{"v", 2}}), 2));
  r.h.Barrier();
  auto got = r.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::Parse(got[0])["timestamp"], 2.0);
}

TEST(WsBridge, StartForwardsExactlyTheListedTopics) {
  BridgeRig r;
  r.bridge.Start();
  for (const char* other : {"PROGRAM_LOADED", "DEVICE_", "DEVICE_DISABLED", "SYSTEM_STARTUP", "log", "CRITICAL_ERROR"})
    r.bus.Publish(other, bus::MakeEvent(other, nullptr, 1));
  for (const char* topic : kForwardedTopics) {
    bus::EventPayload p = bus::MakeEvent("", json::Map({{"t", topic}}), 1);  // the topic names the message
    r.bus.Publish(topic, p);
  }
  r.bus.Executor().WaitIdle();  // every handler has queued what it forwards
  r.h.Barrier();
  std::multiset<std::string> types;
  for (const auto& text : r.Wait(kForwardedTopics.size())) types.insert(json::GetString(json::Parse(text), "type"));
  EXPECT_EQ(types, std::multiset<std::string>(kForwardedTopics.begin(), kForwardedTopics.end()));
}

// A live queue as the automation engine will hand it over.
class LiveQueue {
 public:
  void Push(TelemetryEvent e) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(e));
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  TelemetrySource Source() {
    return [this](std::stop_token st) -> std::optional<TelemetryEvent> {
      std::unique_lock lk(mu_);
      if (!cv_.wait(lk, st, [&] { return !q_.empty() || closed_; }) || q_.empty()) return std::nullopt;
      TelemetryEvent e = std::move(q_.front());
      q_.pop_front();
      return e;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<TelemetryEvent> q_;
  bool closed_ = false;
};

TEST(WsBridge, AttachedTelemetryIsForwardedInOrderUntilTheQueueCloses) {
  LiveQueue live;
  BridgeRig r;
  r.bridge.AttachTelemetry(live.Source());
  for (const char* t : {"a", "b", "c"}) live.Push(Live(t, 1));
  live.Close();
  std::vector<std::string> types;
  for (const auto& text : r.Wait(3)) types.push_back(json::GetString(json::Parse(text), "type"));
  EXPECT_EQ(types, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(WsBridge, ForwarderOfAnOpenQueueStopsWithTheBridge) {
  LiveQueue live;  // never closed
  BridgeRig r;
  {
    Bridge other(r.h.hub, r.bus);
    other.AttachTelemetry(live.Source());
    live.Push(Live("one", 1));
    r.Wait(1);
  }  // must return: the forwarder is waiting on the open queue
  SUCCEED();
}

}  // namespace
}  // namespace vm::http::ws
