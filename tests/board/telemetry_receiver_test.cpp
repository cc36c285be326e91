// The battery boards' check-in over a real UDP socket on loopback, against a recording sink: what
// the receiver decodes and hands on, what it sends back, and how it holds up under a flood. What
// a check-in does to the records is tested with the hardware layer (deep_sleep_check_ins_test.cpp).
#include "board/telemetry_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/check_in_exchange.h"
#include "support/log_file.h"
#include "support/temp_files.h"
#include "support/thread_count.h"

namespace vm::board {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Answers the check-ins of the MACs it knows and records everything it is handed. A check-in can
// be made to cost time (standing for the database statements of the real sink) or to wait until
// the test lets it go.
class RecordingSink final : public CheckInSink {
 public:
  std::optional<CheckInAnswer> Accept(const CheckIn& c) override {
    std::unique_lock lk(mu_);
    checkIns_.push_back(c);
    changed_.notify_all();
    changed_.wait(lk, [&] { return !held_; });
    const auto cost = cost_;
    auto it = answers_.find(c.mac);
    std::optional<CheckInAnswer> answer;
    if (it != answers_.end()) answer = it->second;
    lk.unlock();
    if (cost > std::chrono::microseconds(0)) std::this_thread::sleep_for(cost);
    return answer;
  }
  void Answered(const CheckInAnswer& a) override {
    std::lock_guard lk(mu_);
    answered_.push_back(a);
    changed_.notify_all();
  }

  void Answer(const std::string& mac, const std::string& controllerId, const std::string& mode,
              const std::string& body) {
    std::lock_guard lk(mu_);
    answers_[mac] = CheckInAnswer{controllerId, mode, json::Parse(body)};
  }
  void Cost(std::chrono::microseconds cost) {
    std::lock_guard lk(mu_);
    cost_ = cost;
  }
  void Hold(bool held) {
    std::lock_guard lk(mu_);
    held_ = held;
    changed_.notify_all();
  }
  // Waits until `n` check-ins were handed over.
  bool WaitCheckIns(std::size_t n) {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, 30s, [&] { return checkIns_.size() >= n; });
  }
  std::vector<CheckIn> CheckIns() {
    std::lock_guard lk(mu_);
    return checkIns_;
  }
  std::vector<CheckInAnswer> Answered() {
    std::lock_guard lk(mu_);
    return answered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, CheckInAnswer> answers_;
  std::vector<CheckIn> checkIns_;
  std::vector<CheckInAnswer> answered_;
  std::chrono::microseconds cost_{0};
  bool held_ = false;
};

using Board = test::UdpBoard;

class TelemetryReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    test::LogToFile(dir_ / "receiver.log");
  }
  void TearDown() override {
    receiver_.reset();
    test::LogToStdout();
  }

  void StartReceiver(ReceiverLimits limits = {}) {
    receiver_ = std::make_unique<TelemetryReceiver>(sink_, std::move(limits));
    auto st = receiver_->Start(0);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ASSERT_NE(receiver_->Port(), 0);
  }

  void Send(const std::string& text) { board_.Send(receiver_->Port(), text); }
  // Every line the receiver logged; the receiver is stopped first so that nothing is in hand.
  std::string Log() {
    receiver_->Stop();
    return test::LoggedText(dir_ / "receiver.log");
  }

  testsupport::TempDir dir_{"receiver"};
  RecordingSink sink_;
  Board board_;
  std::unique_ptr<TelemetryReceiver> receiver_;
};

bool Contains(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

TEST_F(TelemetryReceiverTest, CheckInsAreDecodedAndTheSinksAnswerIsSent) {
  StartReceiver();
  sink_.Answer("AA:BB:CC:DD:EE:01", "c1", "always_on", R"({"sleep":0})");
  sink_.Answer("AA:BB:CC:DD:EE:02", "c2", "deep_sleep", R"({"sleep":1800,"retries":3,"retryDelay":5,"jobs":null})");
  struct Case {
    std::string datagram;
    const char* wantAnswer;
    const char* wantType;
    const char* wantMac;
    const char* wantReadings;
  } cases[] = {
      // Padding on both ends, as the firmware may send it; the MAC in any case, with "-" or ":".
      {std::string("\0\0 \t", 4) + R"({"type":"HELLO","mac":"aa-bb-cc-dd-ee-01"})" + std::string("\r\n\0", 3),
       R"({"sleep":0})", "HELLO", "AA:BB:CC:DD:EE:01", "{}"},
      {R"({"type":"TELEMETRY","mac":"Aa:bB:cc:dd:ee:02","readings":{"s1":[20.1,{"value":2}],"s2":null}})",
       R"({"sleep":1800,"retries":3,"retryDelay":5,"jobs":null})", "TELEMETRY", "AA:BB:CC:DD:EE:02",
       R"({"s1":[20.1,{"value":2}],"s2":null})"},
      // Keys match ignoring letter case, like a record's; null readings are none.
      {R"({"TYPE":"HELLO","Mac":"AA:BB:CC:DD:EE:02","readings":null})",
       R"({"sleep":1800,"retries":3,"retryDelay":5,"jobs":null})", "HELLO", "AA:BB:CC:DD:EE:02", "{}"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    Send(c.datagram);
    auto answer = board_.Receive();
    ASSERT_TRUE(answer.has_value()) << c.datagram;
    EXPECT_EQ(*answer, json::Dump(json::Parse(c.wantAnswer))) << c.datagram;  // as the sink's body encodes
    ASSERT_TRUE(sink_.WaitCheckIns(++n));
    const CheckIn got = sink_.CheckIns().back();
    EXPECT_EQ(got.type, c.wantType);
    EXPECT_EQ(got.mac, c.wantMac);
    EXPECT_EQ(got.ip, "127.0.0.1");
    EXPECT_EQ(got.from, "127.0.0.1:" + std::to_string(board_.Port()));
    EXPECT_EQ(json::Dump(got.readings), c.wantReadings);
  }
  // A type the receiver does not know is the sink's to judge.
  Send(R"({"type":"PING","mac":"AA:BB:CC:DD:EE:01"})");
  ASSERT_TRUE(sink_.WaitCheckIns(++n));
  EXPECT_EQ(sink_.CheckIns().back().type, "PING");

  const std::string log = Log();
  const auto answered = sink_.Answered();
  ASSERT_EQ(answered.size(), 4u);  // PING was answered too: the sink said so
  EXPECT_TRUE(Contains(log, R"(Config sent to controller	{"controllerId":"c2","jobs":0,"sleep":1800})")) << log;
  EXPECT_FALSE(Contains(log, R"("controllerId":"c1")")) << "an awake board's answer is not a config";
}

TEST_F(TelemetryReceiverTest, DatagramsThatAreNotACheckInReachNobodyAndGetNoAnswer) {
  StartReceiver();
  sink_.Answer("AA:BB:CC:DD:EE:01", "c1", "always_on", R"({"sleep":0})");
  const std::string ignored[] = {
      "hello board",                                                            // plain text
      std::string("\0\0 \r\n", 5),                                              // only padding
      "{",                                                                      // too short
      "{not json}",                                                             // bad JSON
      R"({"type":"HELLO"})",                                                    // no MAC
      R"({"mac":"AA:BB:CC:DD:EE:01"})",                                         // no type
      R"({"type":"HELLO","mac":""})",                                           // empty MAC
      R"({"type":5,"mac":"AA:BB:CC:DD:EE:01"})",                                // wrong kind
      R"({"type":"HELLO","mac":["AA"]})",                                       // wrong kind
      R"({"type":"TELEMETRY","mac":"AA:BB:CC:DD:EE:01","readings":[1]})",       // wrong kind
      R"({"type":"TELEMETRY","mac":"AA:BB:CC:DD:EE:01","readings":{"s9":3}})",  // wrong kind
  };
  for (const auto& d : ignored) Send(d);
  test::ExpectTheLastAnswerOnly(board_, receiver_->Port(), R"({"type":"HELLO","mac":"AA:BB:CC:DD:EE:01"})",
                                R"({"sleep":0})", [&] { receiver_->Stop(); });
  EXPECT_EQ(sink_.CheckIns().size(), 1u);

  const std::string log = Log();
  EXPECT_TRUE(Contains(log, R"(Ignored non-config/malformed packet	{"len":11,"from":"127.0.0.1:)")) << log;
  EXPECT_TRUE(Contains(log, R"(Ignored non-config/malformed packet	{"len":1,"from":"127.0.0.1:)")) << log;
  EXPECT_TRUE(Contains(log, "Malformed JSON from 127.0.0.1:")) << log;
  EXPECT_TRUE(Contains(log, R"(json: cannot unmarshal number 5 into field incomingPacket.type of type string)")) << log;
  EXPECT_TRUE(Contains(log, R"(json: cannot unmarshal array into field incomingPacket.mac of type string)")) << log;
  EXPECT_TRUE(Contains(log, R"(json: cannot unmarshal array into field incomingPacket.readings of type object)"))
      << log;
  EXPECT_TRUE(Contains(log, R"(json: cannot unmarshal number into field incomingPacket.readings.s9 of type list)"))
      << log;
  EXPECT_TRUE(Contains(log, "Packet missing MAC address")) << log;
}

TEST_F(TelemetryReceiverTest, LongJobListIsCutToWhatTheFirmwareReads) {
  StartReceiver();
  Value body = json::Parse(R"({"sleep":1800,"retries":3,"retryDelay":5})");
  std::vector<std::string> ids;
  body["jobs"] = Value::array();
  for (int i = 0; i < 30; ++i) {
    ids.push_back("sensor-" + std::to_string(100 + i));
    body["jobs"].push_back(json::Map({{"cmd", "I2C_READ"},
                                      {"deviceId", ids.back()},
                                      {"register", "0x00000000000000000000"},
                                      {"note", "padding padding padding"}}));
  }
  sink_.Answer("AA:BB:CC:DD:EE:01", "c1", "deep_sleep", json::Dump(body));
  Send(R"({"type":"HELLO","mac":"AA:BB:CC:DD:EE:01"})");
  auto raw = board_.Receive();
  ASSERT_TRUE(raw.has_value());
  EXPECT_LE(raw->size(), kMaxAnswerBytes);
  const Value answer = json::Parse(*raw);
  ASSERT_TRUE(answer["jobs"].is_array());
  const size_t kept = answer["jobs"].size();
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, ids.size());
  for (size_t i = 0; i < kept; ++i) EXPECT_EQ(answer["jobs"][i]["deviceId"], ids[i]);
  // No more was left out than needed: the next job would not have fitted.
  Value longer = answer;
  longer["jobs"].push_back(body["jobs"][kept]);
  EXPECT_GT(json::Dump(longer).size(), kMaxAnswerBytes);

  const std::vector<std::string> leftOut(ids.begin() + static_cast<std::ptrdiff_t>(kept), ids.end());
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "WARN")) << log;
  EXPECT_TRUE(Contains(log, R"("controllerId":"c1","deviceIds":)" + json::Dump(Value(leftOut)))) << log;
  EXPECT_TRUE(Contains(log, R"(Config sent to controller	{"controllerId":"c1","jobs":)" + std::to_string(kept)))
      << log;
  // The sink learns what went out.
  const auto answered = sink_.Answered();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].controllerId, "c1");
  EXPECT_EQ(answered[0].mode, "deep_sleep");
  EXPECT_EQ(json::Dump(answered[0].body), *raw);
}

TEST_F(TelemetryReceiverTest, UnderLoadTheOldestWaitingCheckInGivesWay) {
  StartReceiver(ReceiverLimits{.workers = 1, .queue = 5});
  sink_.Hold(true);
  auto seq = [](int i) {
    return R"({"type":"TELEMETRY","mac":"AA:BB:CC:DD:EE:01","readings":{"seq":[)" + std::to_string(i) + "]}}";
  };
  Send(seq(0));
  ASSERT_TRUE(sink_.WaitCheckIns(1));  // the one worker is held by the first
  for (int i = 1; i <= 40; ++i) Send(seq(i));
  // 40 more than one worker takes: 5 wait, 35 give way to newer ones.
  ASSERT_TRUE(test::WaitUntil([&] { return receiver_->Stats().tasks.dropped == 35; }))
      << receiver_->Stats().tasks.dropped;
  sink_.Hold(false);
  ASSERT_TRUE(sink_.WaitCheckIns(6));
  receiver_->Stop();
  std::vector<int64_t> got;
  for (const CheckIn& c : sink_.CheckIns()) got.push_back(c.readings["seq"][0].get<int64_t>());
  EXPECT_EQ(got, (std::vector<int64_t>{0, 36, 37, 38, 39, 40}));
  EXPECT_EQ(receiver_->Stats().tasks.refused, 0u);
}

TEST_F(TelemetryReceiverTest, AFloodOfAKnownMacKeepsTheThreadsUnderTheCapAndTheBoardIsAnsweredAfterIt) {
  const ReceiverLimits limits;  // the server's own
  for (const test::FloodCase& c : test::kFloodCases) {
    SCOPED_TRACE(c.name);
    StartReceiver(limits);
    sink_.Answer("AA:BB:CC:DD:EE:01", "c1", "deep_sleep", R"({"sleep":1800,"retries":3,"retryDelay":5,"jobs":null})");
    sink_.Cost(300us);  // stands for the database statements of a check-in
    test::ThreadSampler sampler;
    // The receiver's loop and the sampler included; no worker has started yet.
    const std::size_t before = test::ThreadCount();
    const test::FloodOutcome flood = test::FloodThenCheckIn(
        receiver_->Port(), 100000,
        [&](int i) {
          const std::string n = c.same ? "0" : std::to_string(i);
          return R"({"type":"TELEMETRY","mac":"aa:bb:cc:dd:ee:01","readings":{"n":[)" + n + "]}}";
        },
        board_, R"({"type":"HELLO","mac":"AA:BB:CC:DD:EE:01"})");
    ASSERT_TRUE(flood.answer.has_value())
        << "the board's HELLO went unanswered for " << test::kFloodAnswerLimit.count() << " s";
    EXPECT_EQ(json::Parse(*flood.answer), json::Parse(R"({"sleep":1800,"retries":3,"retryDelay":5,"jobs":null})"));
    const ReceiverStats s = receiver_->Stats();
    test::RecordFlood(c.name, flood, before, sampler.Peak(), s);
    EXPECT_LE(sampler.Peak(), before + limits.workers);
    EXPECT_LE(s.tasks.peakWorkers, limits.workers);
    EXPECT_EQ(s.tasks.refused, 0u);
    if (c.same) {
      EXPECT_GT(s.repeats, 0u);  // the flood's repeats never reached the pool
    } else {
      EXPECT_GT(s.tasks.dropped, 0u);  // the pool's queue overflowed, oldest first
      EXPECT_TRUE(Contains(Log(), "Background task dropped"));
    }
    receiver_->Stop();
  }
}

TEST_F(TelemetryReceiverTest, PortInUseIsReportedAndTheFirstReceiverKeepsServing) {
  StartReceiver();
  sink_.Answer("AA:BB:CC:DD:EE:01", "c1", "always_on", R"({"sleep":0})");
  TelemetryReceiver second(sink_);
  auto st = second.Start(receiver_->Port());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("failed to bind UDP port " + std::to_string(receiver_->Port()), 0), 0u)
      << st.error().Message();
  Send(R"({"type":"HELLO","mac":"AA:BB:CC:DD:EE:01"})");
  auto answer = board_.Receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, R"({"sleep":0})");
  EXPECT_TRUE(Contains(Log(), "Failed to bind UDP port"));
}

}  // namespace
}  // namespace vm::board
