/*
 * Gives each link test its own simulated hub, bus and link client, and sets the process-wide
 * settings and hardware ID around it. A test may script the hub, calls MakeLink, then checks what
 * the client returned, what the hub received and which events the bus delivered. Events come in
 * through a bus callback, so they are kept under a mutex and awaited by count. The link is given
 * pointers to the bus and the snapshot source, so teardown destroys it before either of them.
 */
#pragma once
// The remote link's tests: the hub's stand-in (tools/hub-sim/) on a free loopback port, a bus of
// the test's own whose VML events are recorded, and the live vml settings set per test.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/config.h"
#include "core/json.h"
#include "hub_sim.h"
#include "remote/link_client.h"

namespace vm::remote {

using namespace std::chrono_literals;

struct SeenEvent {
  std::string topic;
  std::string msg;
  // Seconds since the epoch, as the event carries it.
  int64_t timestamp = 0;
  // Taken on receipt from a clock that does not jump, so tests can subtract two of these.
  std::chrono::steady_clock::time_point at;
};

class EventLog {
 public:
  // The callback captures this log, so the bus must make no delivery after the log is gone;
  // LinkTest shuts the bus down in TearDown.
  explicit EventLog(bus::EventBus& bus) {
    for (const char* topic : {kConnectedTopic, kDisconnectedTopic})
      bus.Subscribe(topic, [this](const bus::EventPayload& e) {
        const json::Value& d = e.DataOrNull();
        std::lock_guard lk(mu_);
        events_.push_back(
            {e.Type, d.is_object() ? d.value("msg", "") : "", e.Timestamp, std::chrono::steady_clock::now()});
        cv_.notify_all();
      });
  }
  std::vector<SeenEvent> Of(const std::string& topic) const {
    std::lock_guard lk(mu_);
    std::vector<SeenEvent> out;
    for (const auto& e : events_)
      if (e.topic == topic) out.push_back(e);
    return out;
  }
  // n is the total since the log began, not the number still to come: with one event logged,
  // waiting for 2 needs one more.
  bool Await(const std::string& topic, std::size_t n, std::chrono::milliseconds limit = 30s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      std::size_t c = 0;
      for (const auto& e : events_) c += e.topic == topic ? 1 : 0;
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SeenEvent> events_;
};

// A snapshot source that answers a fixed document, or fails.
class FixedSnapshot final : public SnapshotSource {
 public:
  Result<json::Value> GetSnapshot() override {
    if (fail) return Error("the database is locked");
    return json::Parse(R"({"nodeID":"n","sensors":[{"id":"a"}],"relays":[],"controllers":[]})");
  }
  bool fail = false;
};

// Replaces the whole VML section, so a field the caller leaves out returns to its default.
inline void SetVml(const config::VMLConfig& v) {
  std::lock_guard lk(config::VmlMutex());
  config::Mutable().VML = v;
}

// Waits until `done` holds; false at the limit.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds passes at any limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHardwareIDProvider([] { return std::string("machine-7"); });
    hub_ = std::make_unique<hubsim::HubSim>();
    ASSERT_TRUE(hub_->Ok()) << hub_->Error();
    SetVml({.Enabled = true, .HubURL = hub_->HubUrl(), .ClusterSecret = "s3cret"});
  }
  void TearDown() override {
    link_.reset();
    hub_.reset();
    bus_.Shutdown();
    SetVml({});
    SetHardwareIDProvider({});
  }

  // Short protocol times; the back-off is long unless a test asks otherwise, so that one failure
  // gives one event.
  static LinkTimings Quick() {
    LinkTimings t;
    t.authWait = 2s;
    t.readDeadline = 5s;
    t.pingInterval = 10s;
    t.writeLimit = 2s;
    t.snapshotWriteLimit = 2s;
    t.handshake = 2s;
    t.connectWait = 3s;
    // Longer than the 30 s default of Await, so a second attempt cannot slip into a test that
    // waits for one event.
    t.backoff = [](int64_t) { return std::chrono::nanoseconds(60s); };
    return t;
  }

  // A second call destroys the earlier link once the new one is built, so references to the old
  // one are dead.
  LinkClientManager& MakeLink(LinkTimings timings = Quick(), const web::Trust* trust = nullptr) {
    link_ = std::make_unique<LinkClientManager>(LinkClientManager::Options{
        .snapshot = &snapshot_, .bus = &bus_, .trust = trust, .timings = std::move(timings)});
    return *link_;
  }

  std::vector<json::Value> PayloadsOf(const std::string& type) const {
    std::vector<json::Value> out;
    for (const auto& m : hub_->Messages())
      if (m.type == type) out.push_back(json::Parse(m.text).value("payload", json::Value()));
    return out;
  }

  bus::EventBus bus_;
  EventLog events_{bus_};
  FixedSnapshot snapshot_;
  std::unique_ptr<hubsim::HubSim> hub_;
  std::unique_ptr<LinkClientManager> link_;
};

}  // namespace vm::remote
