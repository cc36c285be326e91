/*
 * Hands raw events to a hub and checks what comes out of its two bounded queues, one for the live
 * stream and one for the store. The hub moves events in a task of its own, so the tests wait on
 * the queues instead of sleeping. Ordinary events may be dropped where a queue is full, while
 * critical ones wait, and the capacities and event types in each test are chosen around that rule.
 * The later tests follow an event's payload to the browser JSON and the bus, where one lazily
 * built map is shared by its readers.
 */
#include "automation/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace vm::automation {
namespace {

using namespace std::chrono_literals;

// Builds an event with a fixed time of 1500 ms after the epoch. A null payload, the default,
// leaves the event without any data instead of wrapping a null value.
RawEvent Raw(std::string type, ContextMetaPtr meta = nullptr, std::string nodeType = "", json::Value payload = {}) {
  RawEvent e;
  e.Type = std::move(type);
  e.Timestamp = std::chrono::system_clock::time_point(1500ms);
  if (!payload.is_null()) e.Payload = MakeEventData(std::move(payload));
  e.NodeType = std::move(nodeType);
  e.Meta = std::move(meta);
  return e;
}

// The map is const behind a shared pointer, so several events can refer to one map and a test can
// compare pointers to show that it was not copied.
ContextMetaPtr Meta(ContextMeta m) { return std::make_shared<const ContextMeta>(std::move(m)); }

// The queues must be declared before the hub, since members are initialised in declaration order
// and the hub is built from them. The reverse order at destruction ends the hub while the rig
// still holds both queues.
struct HubRig {
  std::shared_ptr<TelemetryQueue> live;
  std::shared_ptr<TelemetryQueue> store;
  std::unique_ptr<Hub> hub;

  explicit HubRig(std::size_t liveCap = 1000, std::size_t storeCap = 1000)
      : live(std::make_shared<TelemetryQueue>(liveCap)),
        store(std::make_shared<TelemetryQueue>(storeCap)),
        hub(std::make_unique<Hub>(live, store)) {}

  TelemetryEvent NextStored() {
    std::optional<TelemetryEvent> e = store->Pop();
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one. The empty event lets the caller's own checks fail and name the
    // case.
    EXPECT_TRUE(e.has_value());
    return e ? std::move(*e) : TelemetryEvent{};
  }
};

// The keys are tried in the order sessionID, sessionId, session_id. An empty value counts as
// missing, so {"", "b"} gives "b", and three empty ones give "system".
TEST(Hub, TheSessionComesFromTheFirstNonEmptyMetaKey) {
  struct Case {
    const char* name;
    ContextMetaPtr meta;
    std::string session;
  };
  const std::vector<Case> cases = {
      {"no meta", nullptr, "system"},
      {"empty meta", Meta({}), "system"},
      {"sessionID first", Meta({{"sessionID", "a"}, {"sessionId", "b"}, {"session_id", "c"}}), "a"},
      {"empty sessionID skipped", Meta({{"sessionID", ""}, {"sessionId", "b"}}), "b"},
      {"session_id last", Meta({{"session_id", "c"}}), "c"},
      {"all empty", Meta({{"sessionID", ""}, {"sessionId", ""}, {"session_id", ""}}), "system"},
  };
  HubRig rig;
  // All events go in before any is read. Results are matched to cases by position, which works
  // because the hub keeps their order.
  for (const Case& c : cases) rig.hub->Ingest(Raw("NODE_START", c.meta));
  for (const Case& c : cases) {
    TelemetryEvent e = rig.NextStored();
    EXPECT_EQ(e.SessionID, c.session) << c.name;
    EXPECT_EQ(e.FlowID, "") << c.name;
  }
}

TEST(Hub, FieldsArePassedOnAndTheTimestampIsTruncatedToMilliseconds) {
  HubRig rig;
  auto meta = Meta({{"sessionId", "s"}});
  RawEvent raw = Raw("NODE_SUCCESS", meta, "IF", json::Map({{"status", "success"}}));
  // 1,999,900 microseconds are 1999.9 ms. Truncation gives the 1999 expected below, where rounding
  // would give 2000.
  raw.Timestamp = std::chrono::system_clock::time_point(std::chrono::microseconds(1'999'900));
  raw.NodeID = "n1";
  raw.NodeLabel = "Check";
  raw.Handle = "true";
  rig.hub->Ingest(std::move(raw));
  TelemetryEvent stored = rig.NextStored();
  std::optional<TelemetryEvent> live = rig.live->Pop();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(stored.Timestamp, 1999);
  EXPECT_EQ(stored.Type, "NODE_SUCCESS");
  EXPECT_EQ(stored.NodeID, "n1");
  EXPECT_EQ(stored.NodeLabel, "Check");
  EXPECT_EQ(stored.Handle, "true");
  EXPECT_EQ(stored.Meta, meta);  // the same map
  ASSERT_NE(stored.Data, nullptr);
  EXPECT_EQ(stored.Data->Json(), json::Map({{"status", "success"}}));
  EXPECT_EQ(live->Data, stored.Data);  // one payload for both streams
  EXPECT_FALSE(stored.Priority);
}

TEST(Hub, PoliciesGiveTheFlowAndWidenWhatMustReachTheBrowser) {
  HubRig rig;
  auto meta = Meta({{"sessionId", "s1"}});
  rig.hub->Ingest(Raw("MATH_VARIABLE", meta));
  // Taking the event out before setting the policy makes sure it was finished without one.
  // Otherwise it could meet the policy on its way through the hub.
  EXPECT_EQ(rig.NextStored().FlowID, "");
  // The listed names are matched against the event type as well as the node type: MATH_VARIABLE is
  // hit by the first, WAIT_NODE by the second. The IF node matches neither and stays ordinary,
  // though it gets the flow id all the same.
  rig.hub->SetPolicy("s1", AggregationPolicy{"flow-a", {"MATH_VARIABLE", "WAIT_NODE"}});
  rig.hub->Ingest(Raw("MATH_VARIABLE", meta));
  rig.hub->Ingest(Raw("NODE_START", meta, "WAIT_NODE"));
  rig.hub->Ingest(Raw("NODE_START", meta, "IF"));
  TelemetryEvent a = rig.NextStored();
  EXPECT_EQ(a.FlowID, "flow-a");
  EXPECT_TRUE(a.Priority);
  EXPECT_TRUE(rig.NextStored().Priority);
  EXPECT_FALSE(rig.NextStored().Priority);
  // The new policy has no names, so MATH_VARIABLE loses its priority again. Names from the old
  // policy must not be merged in.
  rig.hub->SetPolicy("s1", AggregationPolicy{"flow-b", {}});  // replaces the first
  rig.hub->Ingest(Raw("MATH_VARIABLE", meta));
  TelemetryEvent b = rig.NextStored();
  EXPECT_EQ(b.FlowID, "flow-b");
  EXPECT_FALSE(b.Priority);
}

// Either name can raise the priority: NODE_START is ordinary alone but not from a LOG node.
// NODE_ERROR does not suffice by itself, as the START row shows, while from a SENSOR_READ node it
// does. Matching is case-sensitive, so "log" is ordinary.
TEST(Hub, PriorityByTypeAndNodeType) {
  struct Case {
    const char* type;
    const char* nodeType;
    bool priority;
  };
  const std::vector<Case> cases = {
      {"ERROR", "", true},
      {"FLOW_FINISH", "", true},
      {"ALARM", "", true},
      {"STOP", "", true},
      {"FLOW_START", "", true},
      {"LOOP_SUMMARY", "", true},
      {"ACTUATOR_SET", "", true},
      {"LOG", "", true},
      {"CONDITION", "", true},
      {"LOOP_CYCLE", "", true},
      {"WAIT", "", true},
      {"ACTIVE_PLAN_UPDATE", "", true},
      {"NODE_START", "ACTUATOR_SET", true},
      {"NODE_START", "LOG", true},
      {"NODE_ERROR", "SENSOR_READ", true},
      {"NODE_ERROR", "START", false},
      {"log", "", false},
      {"NODE_SUCCESS", "", false},
      {"ENGINE_PAUSED", "", false},
  };
  HubRig rig;
  for (const Case& c : cases) rig.hub->Ingest(Raw(c.type, nullptr, c.nodeType));
  for (const Case& c : cases) EXPECT_EQ(rig.NextStored().Priority, c.priority) << c.type << "/" << c.nodeType;
}

// This check is narrower than the priority flag: SENSOR_READ is not in the set, although an error
// from such a node has priority. Names must match exactly, so "Log" and "WAIT " with its trailing
// space fail.
TEST(Hub, CriticalAtTheInputAreTheTwelveTypesOnly) {
  for (const char* t : {"ERROR", "FLOW_FINISH", "ALARM", "STOP", "FLOW_START", "LOOP_SUMMARY", "ACTUATOR_SET", "LOG",
                        "CONDITION", "LOOP_CYCLE", "WAIT", "ACTIVE_PLAN_UPDATE"})
    EXPECT_TRUE(IsCriticalEventType(t)) << t;
  for (const char* t : {"NODE_START", "NODE_ERROR", "SENSOR_READ", "Log", "", "WAIT "})
    EXPECT_FALSE(IsCriticalEventType(t)) << t;
}

TEST(Hub, EventsLeaveInTheOrderTheyCameIn) {
  // Both outputs have room for all 3000 events and LOG is critical, so nothing is dropped at the
  // input or the outputs and each number can be checked without gaps.
  HubRig rig(5000, 5000);
  for (int i = 0; i < 3000; ++i) rig.hub->Ingest(Raw("LOG", nullptr, "", json::Map({{"i", i}})));
  for (int i = 0; i < 3000; ++i) {
    TelemetryEvent e = rig.NextStored();
    ASSERT_EQ(e.Data->Json()["i"], i);
  }
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(rig.live->Pop()->Data->Json()["i"], i);
}

TEST(Hub, AFullLiveStreamDropsOrdinaryEventsButWaitsForPriorityOnes) {
  HubRig rig(1000, 5000);
  // One at a time, so the input never drops one; the store gets them all.
  for (int i = 0; i < 1005; ++i) {
    rig.hub->Ingest(Raw("NODE_START", nullptr, "", json::Map({{"i", i}})));
    ASSERT_EQ(rig.NextStored().Data->Json()["i"], i);
  }
  // Events 0 to 999 filled the live queue, and 1000 to 1004 were dropped there while the store
  // still received them.
  EXPECT_EQ(rig.live->Size(), 1000u);
  rig.hub->Ingest(Raw("LOG", nullptr, "", json::Map({{"i", -1}})));
  rig.hub->Ingest(Raw("NODE_START", nullptr, "", json::Map({{"i", -2}})));
  // The hub now waits with the LOG event for room in the live stream; one taken makes room.
  EXPECT_EQ(rig.live->Pop()->Data->Json()["i"], 0);
  EXPECT_EQ(rig.NextStored().Data->Json()["i"], -1);
  EXPECT_EQ(rig.NextStored().Data->Json()["i"], -2);
  std::vector<TelemetryEvent> rest;
  // Event 0 was taken, so 1 to 999 remain and the LOG event fills the freed place: 1000 in all.
  // That puts 999 at index 998 and -1 at index 999. The limit of 2000 is above the capacity, so
  // one call takes everything.
  ASSERT_TRUE(rig.live->PopBatch(rest, 2000));
  ASSERT_EQ(rest.size(), 1000u);
  EXPECT_EQ(rest[998].Data->Json()["i"], 999);
  EXPECT_EQ(rest[999].Data->Json()["i"], -1);  // waited for, not dropped; the NODE_START after it was
}

TEST(Hub, AStalledStoreStopsNothingButCriticalEventsWait) {
  HubRig rig(5000, 1);  // nobody drains the store yet
  // Ordinary events never wait: far more than every queue holds are handed in at once.
  for (int i = 0; i < 5000; ++i) rig.hub->Ingest(Raw("NODE_START", nullptr, "START"));
  // Handing in a critical event can block while the input is full, so it needs its own thread;
  // this one has to go on and drain the store. The thread is declared after the rig and is
  // therefore joined before the hub is destroyed.
  std::jthread critical([&] { rig.hub->Ingest(Raw("NODE_START", nullptr, "ACTUATOR_SET")); });
  int ordinary = 0;
  // How many ordinary events survive depends on timing, so only bounds are checked afterwards. The
  // loop ends when the critical event comes out, which also shows that it was not dropped.
  for (;;) {
    TelemetryEvent e = rig.NextStored();
    if (e.Type == "NODE_START" && e.Priority) break;  // the ACTUATOR_SET node's event
    ++ordinary;
  }
  EXPECT_GT(ordinary, 0);
  EXPECT_LT(ordinary, 5000);  // the rest was dropped at the full input
}

// Setting s0 to s999 fills the table. Setting s0 again moves it to the newest place without adding
// an entry, so the next new session pushes out s1 and not s0.
TEST(Hub, KeepsTheMostRecentlySetPolicies) {
  HubRig rig;
  for (int i = 0; i < 1000; ++i)
    rig.hub->SetPolicy("s" + std::to_string(i), AggregationPolicy{"f" + std::to_string(i), {}});
  rig.hub->SetPolicy("s0", AggregationPolicy{"f0-again", {}});  // s0 is now the newest
  rig.hub->SetPolicy("s-new", AggregationPolicy{"f-new", {}});  // forgets s1, the oldest
  EXPECT_EQ(rig.hub->PolicyCount(), Hub::kMaxPolicies);
  // The forgotten s1 still passes through as an event, only with an empty flow id; s2, the next
  // oldest, has kept its policy.
  for (const char* s : {"s0", "s1", "s2", "s-new"}) rig.hub->Ingest(Raw("LOG", Meta({{"sessionId", s}})));
  EXPECT_EQ(rig.NextStored().FlowID, "f0-again");
  EXPECT_EQ(rig.NextStored().FlowID, "");
  EXPECT_EQ(rig.NextStored().FlowID, "f2");
  EXPECT_EQ(rig.NextStored().FlowID, "f-new");
}

TEST(Hub, WithoutQueuesEventsGoNowhere) {
  // With no outputs the events are discarded. LOG is critical and would wait at a full input, so
  // the loop can finish only if the hub keeps emptying it.
  Hub hub(nullptr, nullptr);
  for (int i = 0; i < 3000; ++i) hub.Ingest(Raw("LOG"));
  EXPECT_TRUE(hub.Close().ok());
}

TEST(Hub, DestroyingAHubBlockedOnAFullStoreEndsItsTask) {
  auto store = std::make_shared<TelemetryQueue>(1);
  {
    Hub hub(nullptr, store);
    // Taking this first event out proves that the task has started. Without that, the hub might be
    // destroyed before its task ever reached the full store.
    hub.Ingest(Raw("LOG", nullptr, "", json::Map({{"i", 1}})));
    ASSERT_TRUE(store->Pop().has_value());  // the hub's task is running
    // The store holds one event and nobody reads it any more. In one possible state, 2 sits in the
    // store, the task holds 3 and 4 is still at the input.
    for (int i = 2; i <= 4; ++i) hub.Ingest(Raw("LOG", nullptr, "", json::Map({{"i", i}})));
    // The task may now wait for room that never comes; the destruction must end it all the same.
  }
  // The count is 0 or 1, depending on how far the task came before the hub ended. The store is
  // owned outside the inner scope and can still be asked.
  EXPECT_LE(store->Size(), 1u);
}

// Empty text, absent data and a false priority leave no key. The keys come out in alphabetical
// order, not in the order the fields are set here.
TEST(TelemetryEvent, BrowserJson) {
  TelemetryEvent e;
  e.SessionID = "s";
  e.Timestamp = 42;
  e.Type = "LOG";
  EXPECT_EQ(json::Dump(ToJson(e)), R"({"sessionId":"s","timestamp":42,"type":"LOG"})");
  e.NodeID = "n";
  e.NodeLabel = "L";
  e.Handle = "h";
  e.FlowID = "f";
  e.Priority = true;
  e.Data = MakeEventData(json::Map({{"message", "hi"}}));
  EXPECT_EQ(json::Dump(ToJson(e)),
            R"({"data":{"message":"hi"},"flowId":"f","handle":"h","nodeId":"n","nodeLabel":"L","priority":true,)"
            R"("sessionId":"s","timestamp":42,"type":"LOG"})");
}

TEST(TelemetryEvent, BusFormRenamesFourTypesAndSharesItsData) {
  // The first four types get another topic and the other three pass unchanged. NODE_ERROR shares
  // its topic with the plain ERROR type, so a subscriber to ERROR receives both.
  const std::pair<const char*, const char*> topics[] = {
      {"NODE_START", "BLOCK_START"},   {"NODE_SUCCESS", "BLOCK_END"}, {"FLOW_FINISH", "FLOW_END"},
      {"NODE_ERROR", "ERROR"},         {"FLOW_START", "FLOW_START"},  {"MATH_VARIABLE", "MATH_VARIABLE"},
      {"FLOW_TIMEOUT", "FLOW_TIMEOUT"}};
  for (auto [type, topic] : topics) EXPECT_EQ(BusTopic(type), topic) << type;

  TelemetryEvent e;
  e.SessionID = "s";
  e.FlowID = "f";
  e.Timestamp = 1999;
  e.Type = "NODE_SUCCESS";
  e.NodeID = "n";
  e.NodeLabel = "L";
  e.Handle = "true";
  e.Data = MakeEventData(json::Map({{"status", "success"}}));
  e.Meta = Meta({{"sessionId", "s"}});
  // The addresses are taken before the event is moved away. Comparing them with the bus event's
  // pointers shows that data and meta were handed over, not copied.
  const json::Value* data = &e.Data->Json();
  const ContextMeta* meta = e.Meta.get();
  bus::EventPayload p = ToBusEvent(std::move(e));
  EXPECT_EQ(p.Type, "BLOCK_END");
  EXPECT_EQ(p.SessionID, "s");
  EXPECT_EQ(p.FlowID, "f");
  EXPECT_EQ(p.Timestamp, 1999);
  EXPECT_EQ(p.NodeID, "n");
  EXPECT_EQ(p.NodeLabel, "L");
  EXPECT_EQ(p.Handle, "true");
  EXPECT_EQ(p.Data.get(), data);
  EXPECT_EQ(p.Meta.get(), meta);

  TelemetryEvent bare;
  bare.Type = "FLOW_FINISH";
  bus::EventPayload q = ToBusEvent(std::move(bare));
  // An event without data still gives the bus a pointer to an empty object, so a handler can look
  // up keys without testing for null first.
  ASSERT_NE(q.Data, nullptr);
  EXPECT_EQ(*q.Data, json::Value::object());
}

// A record whose map says how often it was built.
class CountedData final : public EventData {
 public:
  // Only a reference to the counter is kept, so the counter must outlive the record. The tests
  // declare it first for that reason.
  explicit CountedData(std::atomic<int>& builds) : builds_(builds) {}

 private:
  json::Value Build() const override {
    // The count is atomic because several threads may ask for the map at once, and a second build
    // must show up as 2 rather than be lost in a race.
    builds_.fetch_add(1);
    return json::Map({{"a", 1}, {"z", 2}});
  }
  std::atomic<int>& builds_;
};

TEST(EventData, ARecordsMapIsBuiltOnceWhereTheEventLeavesAndSharedByEveryReader) {
  std::atomic<int> builds{0};
  auto record = std::make_shared<CountedData>(builds);
  // The window is set before the map exists. It has to be remembered and added when the map is
  // built, which the dumped text below confirms.
  record->SetWindow("w-1");
  HubRig rig;
  RawEvent raw = Raw("MATH_VARIABLE", Meta({{"sessionId", "s"}}));
  raw.Payload = record;
  rig.hub->Ingest(std::move(raw));
  std::optional<TelemetryEvent> live = rig.live->Pop();
  TelemetryEvent stored = rig.NextStored();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(builds.load(), 0);  // the hub and the queues pass the record on as it is

  // Readers on several threads at once, as /ws and the bus are: one build, one map.
  std::vector<const json::Value*> seen(4);
  {
    std::vector<std::jthread> readers;
    // Each thread writes its own element, so the vector needs no lock, and the index is captured
    // by value because the loop changes it. The enclosing scope joins all readers before the
    // addresses are compared.
    for (std::size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = &live->Data->Json(); });
  }
  bus::EventPayload p = ToBusEvent(std::move(stored));
  EXPECT_EQ(builds.load(), 1);
  for (const json::Value* v : seen) EXPECT_EQ(v, p.Data.get());
  EXPECT_EQ(json::Dump(*p.Data), R"({"a":1,"windowId":"w-1","z":2})");  // the window in key order
  record.reset();
  live.reset();
  EXPECT_EQ(p.Data->at("a"), 1);  // the bus' map keeps its record alive

  // A map made already takes the window when it is set.
  auto made = MakeEventData(json::Map({{"msg", "hi"}}));
  made->SetWindow("w-2");
  EXPECT_EQ(json::Dump(made->Json()), R"({"msg":"hi","windowId":"w-2"})");
}

TEST(EventData, TheBusCarriesTheRecordUnbuiltUntilAReaderAsks) {
  std::atomic<int> builds{0};
  TelemetryEvent e;
  e.Type = "MATH_VARIABLE";
  e.Data = std::make_shared<CountedData>(builds);
  bus::EventPayload p = ToBusEvent(std::move(e));
  bus::EventPayload copy = p;   // each handler's own copy of the event
  EXPECT_EQ(builds.load(), 0);  // a topic nobody reads never builds it
  ASSERT_NE(copy.Data, nullptr);
  EXPECT_EQ(copy.Data->at("z"), 2);
  EXPECT_EQ(p.Data.get(), copy.Data.get());
  EXPECT_EQ(&p.DataOrNull(), copy.Data.get());
  // This takes shared ownership of the map itself, so it can outlive both bus events, which are
  // cleared next. A plain pointer would dangle at that point.
  std::shared_ptr<const json::Value> kept = copy.Data.Shared();
  p = {};
  copy = {};
  // Both copies of the event were read through several accessors, yet the map was built once:
  // copies share the lazy record and not just its result.
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(kept->at("a"), 1);  // the shared map keeps its record alive

  // A record whose map is null reaches the bus as an empty map, as an event without data does.
  class NoMap final : public EventData {};
  // NoMap does not override Build, so it has data attached but no map to show. The bus must treat
  // it like an event that carries no data.
  TelemetryEvent none;
  none.Type = "LOG";
  none.Data = std::make_shared<NoMap>();
  EXPECT_EQ(*ToBusEvent(std::move(none)).Data, json::Value::object());
}

}  // namespace
}  // namespace vm::automation
