/*
 * Exercises the command queues, links, reply matching and packet ids of HardwareManager, mostly
 * with simulated boards on local UDP ports. The manager looks controllers up in an in-memory
 * directory, opens links through a factory that counts its calls, and reports contacts, offline
 * marks and starts back to recorders the tests can wait on. Gating a controller holds the manager
 * inside the lookup, so a test can line up queued or concurrent callers before it opens the gate.
 * The gate must be open before the manager is destroyed. The last table checks how connection
 * settings become an address and options, without a link.
 */
#include "hardware/hardware_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "board/net_test_util.h"
#include "board/udp_transport.h"
#include "board_sim.h"

namespace vm::hardware {
namespace {

using namespace std::chrono_literals;
using json::Parse;
using SysTime = std::chrono::system_clock::time_point;

constexpr auto kLimit = 5s;  // upper bound for waits on events that must happen

// Controllers kept in memory; records what the manager asked of it. A controller can be gated:
// its next Find waits until the gate opens.
class FakeDirectory : public ControllerDirectory {
 public:
  // Adding an id again overwrites its link, which is how a replacement board with a new port
  // becomes reachable under the same controller.
  void AddNetwork(const std::string& id, int port) {
    ControllerLink l;
    l.id = id;
    l.type = "network";
    l.ip = "127.0.0.1";
    l.port = port;
    std::lock_guard lock(mu_);
    links_[id] = l;
  }
  // Has to be called before the lookup it should hold. A lookup that has already passed the gate
  // is not affected.
  void Gate(const std::string& id) {
    std::lock_guard lock(mu_);
    gated_.insert(id);
  }
  // Entries are never removed from entered_, so this tells whether any lookup of the id has begun
  // so far, not whether one is waiting now. It returns false when the limit passes.
  bool WaitFindEntered(const std::string& id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return entered_.count(id) > 0; });
  }
  // Lifts the gates of all controllers at once and wakes the lookups held by them.
  void Open() {
    std::lock_guard lock(mu_);
    gated_.clear();
    cv_.notify_all();
  }

  // The entry is recorded and announced before the wait at the gate, so a test can tell that the
  // manager is held here. Waiting on the condition releases mu_, without which Open could never
  // get in to lift the gate.
  Result<ControllerLink> Find(const std::string& id) override {
    std::unique_lock lock(mu_);
    ++finds_[id];
    entered_.insert(id);
    cv_.notify_all();
    cv_.wait(lock, [&] { return gated_.count(id) == 0; });
    auto it = links_.find(id);
    if (it == links_.end()) return Error("record not found");
    return it->second;
  }
  void TouchLastContact(const std::string& id, SysTime when) override {
    std::lock_guard lock(mu_);
    touches_.emplace_back(id, when);
    cv_.notify_all();
  }
  void MarkOffline(const std::string& id) override {
    std::lock_guard lock(mu_);
    offline_.push_back(id);
    cv_.notify_all();
  }

  // Returns once at least n contacts are recorded, so a test that wants an exact number has to
  // check the size itself afterwards.
  bool WaitTouches(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return touches_.size() >= n; });
  }
  bool WaitOffline(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return offline_.size() >= n; });
  }
  std::vector<std::pair<std::string, SysTime>> Touches() {
    std::lock_guard lock(mu_);
    return touches_;
  }
  std::vector<std::string> Offline() {
    std::lock_guard lock(mu_);
    return offline_;
  }
  // An id that was never looked up gives 0, because the map creates its entry on access.
  int Finds(const std::string& id) {
    std::lock_guard lock(mu_);
    return finds_[id];
  }

 private:
  // Guards all the records below. They are written from the manager's threads and read from the
  // test's.
  std::mutex mu_;
  // One condition variable serves waits for entries, the gate, contacts and offline marks, so
  // changes use notify_all. Waking a single waiter could pick one whose condition is still false.
  std::condition_variable cv_;
  std::map<std::string, ControllerLink> links_;
  std::set<std::string> gated_, entered_;
  std::map<std::string, int> finds_;
  std::vector<std::pair<std::string, SysTime>> touches_;
  std::vector<std::string> offline_;
};

// Counts the boards the manager reports as started.
class StartRecorder {
 public:
  // Runs as the manager's start callback, so it takes the lock and wakes a test that may be
  // waiting for this count.
  void Started(const std::string& id) {
    std::lock_guard lock(mu_);
    ++count_[id];
    cv_.notify_all();
  }
  int Count(const std::string& id) {
    std::lock_guard lock(mu_);
    return count_[id];
  }
  bool Wait(const std::string& id, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return count_[id] >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> count_;
};

sim::Rule Reply(const std::string& cmd, const std::string& replyJson) {
  sim::Rule r;
  r.cmd = cmd;
  r.reply = Parse(replyJson);
  return r;
}
// The board still records the request, so a test can show that it arrived although no answer came
// back.
sim::Rule Silent(const std::string& cmd) {
  sim::Rule r;
  r.cmd = cmd;
  r.silent = true;
  return r;
}

// An empty id is allowed. Such a request is then matched by its command name.
board::HardwarePacket Packet(const std::string& cmd, const std::string& id) {
  board::HardwarePacket p;
  p.Cmd = cmd;
  p.ID = id;
  return p;
}

class HardwareManagerTest : public ::testing::Test {
 protected:
  // A simulated board on a free UDP port, registered as controller `id`.
  sim::BoardSim& Board(const std::string& id, std::vector<sim::Rule> rules = {}) {
    // Calling this twice with one id destroys the earlier simulator and starts a new one, so
    // references to the old board no longer hold.
    auto& b = boards_[id];
    b = std::make_unique<sim::BoardSim>();
    sim::Script script;
    script.rules = std::move(rules);
    b->SetScript(std::move(script));
    auto port = b->StartUdp(0);
    EXPECT_TRUE(port.ok()) << port.error().Message();
    // A failed start is reported by the EXPECT above, and the controller is then registered with
    // port 0, since the function still has to return a board.
    directory.AddNetwork(id, port.ok() ? *port : 0);
    return *b;
  }

  // Each call builds a new manager with its own queues and links, and the assignment then destroys
  // the one before it. A test that needs the same manager throughout keeps the returned reference.
  HardwareManager& Manager(NowFunction clock = {}) {
    TransportFactory real = DefaultTransportFactory(nullptr);
    manager = std::make_unique<HardwareManager>(
        directory,
        [this, real](const std::string& type) {
          // Counts each request for a transport, including those whose connect then fails, before
          // the real factory does the work.
          ++connects;
          return real(type);
        },
        [this](const std::string& id) { starts.Started(id); }, std::move(clock));
    return *manager;
  }

  std::map<std::string, std::unique_ptr<sim::BoardSim>> boards_;
  FakeDirectory directory;
  StartRecorder starts;
  // Atomic because the factory can be called from the manager's threads while the test reads the
  // number.
  std::atomic<int> connects{0};
  std::unique_ptr<HardwareManager> manager;  // destroyed before the boards and the directory

  void TearDown() override {
    // A worker held at a gate could never finish, and destroying the manager waits for its work,
    // so the gate is opened first.
    directory.Open();
    manager.reset();
  }
};

struct ReplyCase {
  std::string name;
  std::string reply;        // what the board answers to INFO (with the id 123456 in it)
  std::string wantPayload;  // JSON of the payload; empty when an error is expected
  std::string wantError;
};

class ReplyTest : public HardwareManagerTest, public ::testing::WithParamInterface<ReplyCase> {};

// The packet has the text id "123456" in every case, so the table shows which forms of id in the
// reply match it and how "ok", "data" and "error" decide the result.
TEST_P(ReplyTest, SettlesByTheReplyId) {
  const ReplyCase& c = GetParam();
  Board("c1", {Reply("INFO", c.reply)});
  auto r = Manager().EnqueueCommand("c1", 5s, Packet("INFO", "123456"));
  if (c.wantError.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, Parse(c.wantPayload));
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.wantError);
  }
}

// A number matches the text id, even when written as 123456.0. For "ok", true and the numbers 1
// and 2 mean success, while false, 0, a missing key and the text "true" mean failure. An empty or
// missing error text is replaced by "unknown hardware error".
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTest,
    ::testing::Values(ReplyCase{"NumericIdOkOneWithData", R"({"id":123456,"ok":1,"data":{"v":7}})", R"({"v":7})", ""},
                      ReplyCase{"TextIdOkTrueWithData", R"({"id":"123456","ok":true,"data":[1,2]})", "[1,2]", ""},
                      ReplyCase{"FractionalZeroIdMatches", R"({"id":123456.0,"ok":2,"data":"x"})", R"("x")", ""},
                      ReplyCase{"NullDataIsThePayload", R"({"id":123456,"ok":1,"data":null})", "null", ""},
                      ReplyCase{"OkWithoutDataGivesWholeObject", R"({"id":"123456","ok":true,"fw":"1.2"})",
                                R"({"fw":"1.2","id":"123456","ok":true})", ""},
                      ReplyCase{"FailureWithErrorText", R"({"id":123456,"ok":false,"error":"bad pin"})", "", "bad pin"},
                      ReplyCase{"OkZeroEmptyError", R"({"id":123456,"ok":0,"error":""})", "", "unknown hardware error"},
                      ReplyCase{"NoOkAtAll", R"({"id":123456,"data":{"v":1}})", "", "unknown hardware error"},
                      ReplyCase{"OkAsTextIsFailure", R"({"id":123456,"ok":"true"})", "", "unknown hardware error"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HardwareManagerTest, PacketIdsOfEveryFormAndSenderNeverRepeatTheOneBefore) {
  using Clock = std::chrono::system_clock;
  // In whole milliseconds this is 1,765,000,999,998, and modulo 1,000,000 that is 999998. Starting
  // two steps below the wrap lets the third id show the change to 0.
  const Clock::time_point t(std::chrono::microseconds(1'765'000'999'998'250));
  auto& m = Manager();
  EXPECT_EQ(m.NextPacketId(PacketIdFormat::kMillis, t), "999998");
  // Another sender in the same millisecond, even with a clock of its own behind: the next one.
  EXPECT_EQ(m.NextPacketId(PacketIdFormat::kMillis, t - std::chrono::seconds(5)), "999999");
  // The previous id stood for 1,765,000,999,999 ms, so this one stands for 1,765,001,000,000 ms,
  // which wraps to 0. The sequence follows the full instant and not the shortened number, so the
  // wrap does not disturb it.
  EXPECT_EQ(m.NextPacketId(PacketIdFormat::kMillis, t), "0");
  // Microseconds follow the last id's instant.
  EXPECT_EQ(m.NextPacketId(PacketIdFormat::kMicros, t), std::to_string(1'765'001'000'000'001 % 2'000'000'000));
  EXPECT_EQ(m.NextPacketId(PacketIdFormat::kMicros, t), std::to_string(1'765'001'000'000'002 % 2'000'000'000));
  // A millisecond id after them takes the next whole millisecond.
  EXPECT_EQ(m.NextPacketId(PacketIdFormat::kMillis, t), "1");
  // The clock is now ahead of the last id, so it is used as it stands: 1,765,001,009,998 ms gives
  // 9998.
  EXPECT_EQ(m.NextPacketId(PacketIdFormat::kMillis, t + std::chrono::seconds(10)), "9998");
}

TEST_F(HardwareManagerTest, PacketIdsFromManyTasksAreAllDistinct) {
  auto& m = Manager();
  // Each task appends only to its own list, so the lists need no lock.
  std::vector<std::vector<std::string>> ids(4);
  {
    // Leaving this block joins the threads, so the lists are complete before they are merged.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < ids.size(); ++i)
      tasks.emplace_back([&, i] {
        for (int n = 0; n < 500; ++n)
          ids[i].push_back(m.NextPacketId(i % 2 == 0 ? PacketIdFormat::kMillis : PacketIdFormat::kMicros,
                                          std::chrono::system_clock::now()));
      });
  }
  std::set<std::string> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // Four tasks with 500 ids each make 2000. The set drops duplicates, so a single repeated id
  // would lower its size.
  EXPECT_EQ(all.size(), 2000u);
}

TEST_F(HardwareManagerTest, UnansweredPacketTimesOutWithItsIdAndTimeout) {
  auto& board = Board("c1", {Silent("PING"), Reply("INFO", R"({"id":"INFO","ok":1,"data":5})")});
  // The queue's worker and the link are up before the timed packet: starting them counts against
  // the caller's 500 ms of grace, which a loaded machine can spend on them, and the caller is then
  // told the command was dropped before the packet's own time-out could end it.
  ASSERT_TRUE(Manager().EnqueueCommand("c1", 30s, Packet("INFO", "")).ok());
  auto r = Manager().EnqueueCommand("c1", 1s, Packet("PING", "77"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "command PING (ID:77) timed out after 1s");
  EXPECT_EQ(board.Received().size(), 2u);  // the INFO, then the PING
}

TEST_F(HardwareManagerTest, PacketWithoutIdIsMatchedByItsCommand) {
  Board("c1", {Reply("INFO", R"({"id":"INFO","ok":1,"data":5})")});
  // With no ID the command name becomes the key of the pending request, so the scripted reply has
  // to carry "INFO" as its id.
  auto r = Manager().EnqueueCommand("c1", 5s, Packet("INFO", ""));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, json::Value(5.0));
}

TEST_F(HardwareManagerTest, UnknownControllerFailsWithTheStoreError) {
  auto r = Manager().EnqueueCommand("ghost", 5s, Packet("PING", "1"));
  ASSERT_FALSE(r.ok());
  // The end of the message is the error text of the directory, with the controller's id put in
  // front of it.
  EXPECT_EQ(r.error().Message(), "controller ghost not found: record not found");
  // The lookup fails before a transport is asked for, so the factory is never called.
  EXPECT_EQ(connects.load(), 0);
}

TEST_F(HardwareManagerTest, FullQueueFailsAtOnceAndLeavesOtherControllersAlone) {
  Board("busy");
  Board("other", {Reply("PING", R"({"ok":1,"data":"pong"})")});
  directory.Gate("busy");
  auto& m = Manager();

  // The worker takes the first job and blocks in the controller lookup; 100 more fill the queue.
  std::vector<std::future<Result<json::Value>>> callers;
  callers.push_back(
      std::async(std::launch::async, [&] { return m.EnqueueCommand("busy", 30s, Packet("PING", "q0")); }));
  // Without this wait the first job could still be in the queue and take one of the 100 places,
  // and one of the later callers would be refused instead.
  ASSERT_TRUE(directory.WaitFindEntered("busy"));
  for (int i = 1; i <= 100; ++i) {
    callers.push_back(std::async(std::launch::async, [&m, i] {
      return m.EnqueueCommand("busy", 30s, Packet("PING", "q" + std::to_string(i)));
    }));
  }
  // The callers start in no fixed order, so the test waits until all 100 are queued before it
  // tries one more.
  ASSERT_TRUE(m.WaitQueued("busy", 100, kLimit));

  auto full = m.EnqueueCommand("busy", 30s, Packet("PING", "q101"));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Message(), "command queue full");

  // Answered while the worker for "busy" is still held in its lookup, so a blocked controller must
  // not hold up the queue of another.
  auto other = m.EnqueueCommand("other", 5s, Packet("PING", "o1"));
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_EQ(*other, json::Value("pong"));

  directory.Open();
  for (auto& c : callers) {
    auto r = c.get();
    EXPECT_TRUE(r.ok()) << r.error().Message();
  }
  // The job the worker had taken plus the 100 queued ones make 101. The callers have their replies
  // by now, so the list is complete.
  EXPECT_EQ(boards_["busy"]->Received().size(), 101u) << "the refused job was never sent";
}

TEST_F(HardwareManagerTest, TotalLimitCountsTheWaitInTheQueue) {
  Board("c1");
  directory.Gate("c1");
  auto& m = Manager();
  auto first = std::async(std::launch::async, [&] { return m.EnqueueCommand("c1", 10s, Packet("PING", "a")); });
  ASSERT_TRUE(directory.WaitFindEntered("c1"));
  // Stuck behind the gated job, this one cannot even be sent within its 1 s + 500 ms.
  auto r = m.EnqueueCommand("c1", 1s, Packet("PING", "b"));
  ASSERT_FALSE(r.ok());
  // The message names the packet's own time-out of 1 s, although the caller also had the 500 ms of
  // grace.
  EXPECT_EQ(r.error().Message(), "command PING dropped: total execution time exceeded 1s");
  directory.Open();
  EXPECT_TRUE(first.get().ok());
  // The caller has given up, but its job stays in the queue. Once the gate opens, both "a" and "b"
  // reach the board.
  EXPECT_TRUE(boards_["c1"]->WaitReceived(2, kLimit)) << "a dropped job is still sent later";
}

TEST_F(HardwareManagerTest, DrainWaitsForQueuedAndUnansweredCommands) {
  Board("c1", {Silent("PING")});
  directory.Gate("c1");
  auto& m = Manager();
  EXPECT_TRUE(m.Drain(0ms));  // nothing queued yet
  auto first = std::async(std::launch::async, [&] { return m.EnqueueCommand("c1", 1s, Packet("PING", "a")); });
  ASSERT_TRUE(directory.WaitFindEntered("c1"));
  EXPECT_FALSE(m.Drain(50ms)) << "a job still connecting counts";
  directory.Open();
  // Sent, then unanswered until its time-out settles it.
  EXPECT_TRUE(m.Drain(5s));
  EXPECT_FALSE(first.get().ok());
}

struct BootCase {
  std::string name;
  std::string message;  // carries the pending packet's id
};

class BootTest : public HardwareManagerTest, public ::testing::WithParamInterface<BootCase> {};

// The pushed message has the pending id 55 and "ok":1, so it would settle the PING if it were
// taken for a reply. That the caller still times out shows it was treated as a boot event only.
TEST_P(BootTest, StartsTheBoardAndDoesNotSettle) {
  auto& board = Board("c1", {Silent("PING")});
  auto& m = Manager();
  auto caller = std::async(std::launch::async, [&] { return m.EnqueueCommand("c1", 1s, Packet("PING", "55")); });
  // The request must have arrived first, so that the link is up and the PING is pending when the
  // boot message is pushed.
  ASSERT_TRUE(board.WaitReceived(1, kLimit));
  ASSERT_TRUE(starts.Wait("c1", 1)) << "a successful connect starts the board";
  board.Push(GetParam().message);
  ASSERT_TRUE(starts.Wait("c1", 2)) << "the boot event starts it again";
  auto r = caller.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "command PING (ID:55) timed out after 1s");
}

// The event may stand in "type" or, for READY, in "msg", in small or capital letters, and the id
// may be a number or a text.
INSTANTIATE_TEST_SUITE_P(Boot, BootTest,
                         ::testing::Values(BootCase{"TypeReady", R"({"type":"ready","id":"55","ok":1})"},
                                           BootCase{"TypeBoot", R"({"type":"boot","id":55,"ok":1})"},
                                           BootCase{"TypeAnnounce", R"({"type":"ANNOUNCE","id":"55","ok":1})"},
                                           BootCase{"MsgReady", R"({"msg":"READY","id":"55","ok":1})"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HardwareManagerTest, LastContactIsWrittenAtMostOncePerMinute) {
  const SysTime t0 = SysTime(std::chrono::hours(500000));
  // The clock is read once for every object message, in arrival order.
  auto times = std::make_shared<std::deque<SysTime>>(std::deque<SysTime>{
      t0,              // the PING reply: first contact, written
      t0 + 30s,        // a log line: recent
      t0 + 60s,        // exactly a minute: still recent
      t0 + 60s + 1ms,  // written
      t0 + 90s,        // recent again
  });
  // Held by shared pointer, like the times, so copies of the clock function work on the same queue
  // under the same lock.
  auto clockMu = std::make_shared<std::mutex>();
  auto clock = [times, clockMu] {
    std::lock_guard lock(*clockMu);
    SysTime t = times->front();
    // The last time is never removed, so an extra reading repeats it and front() is not called on
    // an empty queue.
    if (times->size() > 1) times->pop_front();
    return t;
  };
  auto& board = Board("c1");
  auto& m = Manager(clock);
  ASSERT_TRUE(m.EnqueueCommand("c1", 5s, Packet("PING", "1")).ok());
  board.Push(R"({"type":"log","message":"hello"})");
  board.Push("[1,2]");  // not an object: no contact at all
  board.Push(R"({"type":"log","message":"again"})");
  board.Push(R"({"unrelated":true})");
  board.Push(R"({"type":"log","message":"late"})");
  ASSERT_TRUE(directory.WaitTouches(2));
  // A write that should not have happened was queued before the second one; the manager's
  // destructor waits for every background write.
  manager.reset();
  auto touches = directory.Touches();
  ASSERT_EQ(touches.size(), 2u);
  EXPECT_EQ(touches[0], std::make_pair(std::string("c1"), t0));
  EXPECT_EQ(touches[1], std::make_pair(std::string("c1"), t0 + 60s + 1ms));
}

TEST_F(HardwareManagerTest, DisconnectClosesTheLinkMarksOfflineAndNextUseReconnects) {
  Board("c1");
  auto& m = Manager();
  auto first = m.GetOrConnectTransport("c1");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(connects.load(), 1);

  m.Disconnect("c1");
  // The test still holds the old transport, so it can see that the manager closed the link and did
  // not merely forget it.
  EXPECT_FALSE((*first)->IsConnected());
  ASSERT_TRUE(directory.WaitOffline(1));
  EXPECT_EQ(directory.Offline(), std::vector<std::string>{"c1"});

  m.Disconnect("c1");  // no link any more: nothing happens
  EXPECT_EQ(directory.Offline().size(), 1u);

  // The request opens a new link by itself, so no explicit connect is needed after a disconnect.
  auto again = m.EnqueueCommand("c1", 5s, Packet("PING", "2"));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(connects.load(), 2);
}

TEST_F(HardwareManagerTest, LinkClosedUnderneathIsDroppedAndMarkedOffline) {
  Board("c1");
  auto& m = Manager();
  auto link = m.GetOrConnectTransport("c1");
  ASSERT_TRUE(link.ok()) << link.error().Message();
  // This closes the transport directly and not through the manager, which can only learn of it
  // from the link's own close report.
  ASSERT_TRUE((*link)->Disconnect().ok());  // the link goes down on its own
  ASSERT_TRUE(directory.WaitOffline(1));
  auto again = m.GetOrConnectTransport("c1");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // Compares the pointers while the old link is still held, so a new link cannot happen to have
  // the same address.
  EXPECT_NE(again->get(), link->get());
  EXPECT_EQ(connects.load(), 2);
}

// A link whose socket fails reports its close: the manager drops it and marks the controller
// offline, and the next request, whichever road it takes, opens a new link and gets its reply.
TEST_F(HardwareManagerTest, FailedSocketDropsTheLinkAndTheNextRequestReconnects) {
  struct Case {
    const char* name;
    std::function<Result<json::Value>(HardwareManager&)> next;
    json::Value want;
  } cases[] = {
      {"driver request",
       [](HardwareManager& m) -> Result<json::Value> {
         auto link = m.GetOrConnectTransport("c1");
         if (!link) return link.error();
         // The request carries no id. The link puts in its own, which comes back as the 1 in the
         // expected reply.
         json::Value req = json::Map({{"cmd", "INFO"}});
         auto reply = (*link)->SendJSON(req);
         if (!reply) return reply.error();
         return Parse(reply->get<std::string>());
       },
       Parse(R"({"id":1,"ok":1})")},
      {"raw packet", [](HardwareManager& m) { return m.EnqueueCommand("c1", 5s, Packet("PING", "9")); },
       json::Value("pong")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The former manager goes first, so that it can neither use the board about to be replaced nor
    // add to the connect count reset below.
    manager.reset();
    connects = 0;
    // The directory lives through both cases, so the wait further down asks for one offline mark
    // more than there were before.
    const size_t offlineBefore = directory.Offline().size();
    Board("c1", {Reply("PING", R"({"ok":1,"data":"pong"})")});
    auto& m = Manager();
    auto link = m.GetOrConnectTransport("c1");
    ASSERT_TRUE(link.ok()) << link.error().Message();
    // The cast gives access to the local endpoint, whose port identifies the socket to break.
    auto* udp = dynamic_cast<board::UdpTransport*>(link->get());
    ASSERT_NE(udp, nullptr);

    ASSERT_TRUE(board::testutil::BreakUdpSocket(board::testutil::PortOf(udp->LocalEndpoint())));
    ASSERT_TRUE(directory.WaitOffline(offlineBefore + 1));
    EXPECT_FALSE((*link)->IsConnected());

    auto r = c.next(m);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(connects.load(), 2);
    auto current = m.GetOrConnectTransport("c1");
    ASSERT_TRUE(current.ok()) << current.error().Message();
    EXPECT_NE(current->get(), link->get());
    // Asking for the link again must return the one the request opened. A count of 3 would mean
    // that the reconnected link had not been kept.
    EXPECT_EQ(connects.load(), 2);
  }
}

TEST_F(HardwareManagerTest, ConnectFailureMarksOfflineAndAnswersTheConnectError) {
  directory.AddNetwork("c1", 70000);  // a port the link refuses to open
  auto& m = Manager();
  auto r = m.EnqueueCommand("c1", 5s, Packet("PING", "1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid port 70000");
  // Read without waiting, so the offline mark has to be in place by the time the caller gets its
  // error.
  EXPECT_EQ(directory.Offline(), std::vector<std::string>{"c1"});
  // The factory was called once and the port was refused when the link was opened, so the failure
  // was not retried.
  EXPECT_EQ(connects.load(), 1);
  manager.reset();  // drains the background tasks
  EXPECT_EQ(starts.Count("c1"), 0) << "a failed connect starts nothing";
}

TEST_F(HardwareManagerTest, ConcurrentCallersShareOneConnect) {
  Board("c1");
  directory.Gate("c1");
  auto& m = Manager();
  auto a = std::async(std::launch::async, [&] { return m.GetOrConnectTransport("c1"); });
  ASSERT_TRUE(directory.WaitFindEntered("c1"));
  auto b = std::async(std::launch::async, [&] { return m.GetOrConnectTransport("c1"); });
  // The second caller may arrive while the first is still connecting or after it has finished.
  // Either way there must be one lookup, one connect and one shared transport.
  directory.Open();
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ra->get(), rb->get());
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(directory.Finds("c1"), 1);
}

TEST_F(HardwareManagerTest, SameRequestIdOnTwoControllersGetsEachItsOwnReply) {
  sim::Rule slowA = Reply("PING", R"({"ok":1,"data":"from-a"})");
  // The delay keeps both requests pending at the same time. With immediate replies the first could
  // be settled before the second was sent, and the shared id "7" would not matter.
  slowA.delayMs = 300;
  sim::Rule slowB = Reply("PING", R"({"ok":1,"data":"from-b"})");
  slowB.delayMs = 300;
  Board("a", {slowA});
  Board("b", {slowB});
  auto& m = Manager();
  auto ra = std::async(std::launch::async, [&] { return m.EnqueueCommand("a", 5s, Packet("PING", "7")); });
  auto rb = std::async(std::launch::async, [&] { return m.EnqueueCommand("b", 5s, Packet("PING", "7")); });
  auto a = ra.get();
  auto b = rb.get();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(*a, json::Value("from-a"));
  EXPECT_EQ(*b, json::Value("from-b"));
}

TEST_F(HardwareManagerTest, ReplacedRequestsTimerLeavesItsSuccessorAlone) {
  // Two packets without an ID share the request id "PING". The first is never answered; the
  // second is answered after the first one's time-out has passed.
  sim::Rule first = Silent("PING");
  // Limits the silent rule to the first PING, so the second one falls through to the delayed
  // reply.
  first.times = 1;
  sim::Rule second = Reply("PING", R"({"id":"PING","ok":1,"data":"late"})");
  // The first request's time-out ends at about 1 s and this reply comes about 1.5 s after the
  // second request. A timer that looked only at the id "PING" would have ended the second request
  // before its reply.
  second.delayMs = 1500;
  auto& board = Board("c1", {first, second});
  auto& m = Manager();
  auto replaced = std::async(std::launch::async, [&] { return m.EnqueueCommand("c1", 1s, Packet("PING", "")); });
  // The first PING must be on the board before the second is queued, otherwise the two rules could
  // be used up in the wrong order.
  ASSERT_TRUE(board.WaitReceived(1, kLimit));
  auto successor = m.EnqueueCommand("c1", 3s, Packet("PING", ""));
  ASSERT_TRUE(successor.ok()) << successor.error().Message();
  EXPECT_EQ(*successor, json::Value("late"));
  auto r = replaced.get();
  ASSERT_FALSE(r.ok());
  // The second request took over the id, so the first caller hears nothing until its total limit
  // of 1 s plus 500 ms runs out. That is why the text says "dropped" and not "timed out".
  EXPECT_EQ(r.error().Message(), "command PING dropped: total execution time exceeded 1s")
      << "a replaced request gets no reply";
}

struct TargetCase {
  std::string name;
  ControllerLink link;
  std::string wantAddress;
  std::string wantOptions;
};

class TargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, BuildsAddressAndOptions) {
  auto t = BuildConnectTarget(GetParam().link);
  EXPECT_EQ(t.address, GetParam().wantAddress);
  // Compares the written text, so the order of the keys counts too: "url" comes before "auth".
  EXPECT_EQ(json::Dump(t.options), GetParam().wantOptions);
}

// Fills in serial and network settings whatever the type, so the expected address shows which of
// them the type selects.
ControllerLink Link(std::string type) {
  ControllerLink l;
  l.id = "ctl-1";
  l.type = std::move(type);
  l.serialPort = "/dev/ttyUSB0";
  l.baudRate = 115200;
  l.ip = "10.0.0.5";
  l.port = 0;
  return l;
}
// Works on a copy of the link and returns it, so each row of the table can change the MQTT fields
// on its own.
ControllerLink With(ControllerLink l, std::string mqttId, std::string mac, std::string url = "",
                    std::string auth = "") {
  l.mqttId = std::move(mqttId);
  l.macAddress = std::move(mac);
  l.mqttUrl = std::move(url);
  l.mqttAuth = std::move(auth);
  return l;
}

// Only the exact text "mqtt" selects MQTT, and an empty or differently written type falls back to
// serial. The MQTT address is the MQTT id if set, then the MAC address without its colons, then
// the controller's own id. Empty url and auth are left out of the options, while a network port of
// 0 is written.
INSTANTIATE_TEST_SUITE_P(
    Targets, TargetTest,
    ::testing::Values(TargetCase{"Network", Link("network"), "10.0.0.5", R"({"port":0})"},
                      TargetCase{"Serial", Link("serial"), "/dev/ttyUSB0", R"({"baudRate":115200})"},
                      TargetCase{"Empty", Link(""), "/dev/ttyUSB0", R"({"baudRate":115200})"},
                      TargetCase{"CapitalMqttIsSerial", Link("MQTT"), "/dev/ttyUSB0", R"({"baudRate":115200})"},
                      TargetCase{"MqttId", With(Link("mqtt"), "board-9", "AA:BB", "tcp://h:1883", "u:p"), "board-9",
                                 R"({"url":"tcp://h:1883","auth":"u:p"})"},
                      TargetCase{"MqttMac", With(Link("mqtt"), "", "AA:bb:CC:00:11:22"), "AAbbCC001122", "{}"},
                      TargetCase{"MqttFallsBackToId", With(Link("mqtt"), "", ""), "ctl-1", "{}"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vm::hardware
