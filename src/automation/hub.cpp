/*
 * Carries run events from the engines through a bounded input queue to one task, which stamps each
 * with session, flow and priority and pushes it to the live and the store queue. Ingest and
 * IngestBatch fill the input, Loop drains it in batches and Process turns each raw event into a
 * telemetry event. SetPolicy shares the policy table with that task under a lock, and a version
 * counter tells the task when its cached look-up is stale. ToJson and ToBusEvent shape the
 * finished event for its readers. Finish closes the input and lets the task drain it, while Close
 * also asks the task to stop.
 */
#include "automation/hub.h"
#include "core/unix_time.h"

#include <vector>

namespace vm::automation {

namespace {

constexpr std::size_t kBatch = 256;
constexpr const char* kSystemSession = "system";

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (s == n) return true;
  }
  return false;
}

// The session of an event: the first non-empty of the meta's spellings, else "system".
std::string SessionOf(const ContextMeta* meta) {
  if (meta != nullptr) {
    for (const char* key : {"sessionID", "sessionId", "session_id"}) {
      auto it = meta->find(key);
      if (it != meta->end() && !it->second.empty()) return it->second;
    }
  }
  return kSystemSession;
}

}  // namespace

bool IsCriticalEventType(std::string_view type) {
  return IsOneOf(type, {"ERROR", "FLOW_FINISH", "ALARM", "STOP", "FLOW_START", "LOOP_SUMMARY", "ACTUATOR_SET", "LOG",
                        "CONDITION", "LOOP_CYCLE", "WAIT", "ACTIVE_PLAN_UPDATE"});
}

json::Value ToJson(const TelemetryEvent& e) {
  // Members in key order, as every map of the system is.
  json::Value v = json::Value::object();
  // Members are appended straight to the underlying container, without a key look-up, so the order
  // of these lines is the order of the output: a new member must go in at its alphabetical place.
  auto& obj = v.get_ref<json::Value::object_t&>();
  obj.reserve(9);
  if (e.Data != nullptr && !e.Data->Json().is_null()) obj.emplace_back("data", e.Data->Json());
  if (!e.FlowID.empty()) obj.emplace_back("flowId", e.FlowID);
  if (!e.Handle.empty()) obj.emplace_back("handle", e.Handle);
  if (!e.NodeID.empty()) obj.emplace_back("nodeId", e.NodeID);
  if (!e.NodeLabel.empty()) obj.emplace_back("nodeLabel", e.NodeLabel);
  if (e.Priority) obj.emplace_back("priority", true);
  obj.emplace_back("sessionId", e.SessionID);
  obj.emplace_back("timestamp", e.Timestamp);
  obj.emplace_back("type", e.Type);
  return v;
}

// The result is either a literal or a view of the caller's own text, so it must not outlive
// `type`.
std::string_view BusTopic(std::string_view type) {
  if (type == "NODE_START") return "BLOCK_START";
  if (type == "NODE_SUCCESS") return "BLOCK_END";
  if (type == "FLOW_FINISH") return "FLOW_END";
  if (type == "NODE_ERROR") return "ERROR";
  return type;
}

bus::EventPayload ToBusEvent(TelemetryEvent&& e) {
  // One empty map serves every event without data, so such events allocate none of their own.
  static const auto kNoData = std::make_shared<const json::Value>(json::Value::object());
  bus::EventPayload p;
  p.SessionID = std::move(e.SessionID);
  p.FlowID = std::move(e.FlowID);
  // An unmapped type comes back as a view of e.Type and compares equal, so its text can be moved;
  // "NODE_START" comes back as "BLOCK_START" and needs a new string. The view must not be read
  // after the move.
  if (std::string_view topic = BusTopic(e.Type); topic != e.Type) {
    p.Type = std::string(topic);
  } else {
    p.Type = std::move(e.Type);
  }
  // Not built here: the first reader on the bus (or /ws) builds it.
  if (e.Data != nullptr) {
    p.Data = bus::SharedData(std::shared_ptr<const bus::DeferredData>(std::move(e.Data)));
  } else {
    p.Data = kNoData;
  }
  p.Timestamp = e.Timestamp;
  p.NodeID = std::move(e.NodeID);
  p.NodeLabel = std::move(e.NodeLabel);
  p.Handle = std::move(e.Handle);
  p.Meta = std::move(e.Meta);
  return p;
}

Hub::Hub(std::shared_ptr<TelemetryQueue> live, std::shared_ptr<TelemetryQueue> store, std::size_t inputCapacity)
    : live_(std::move(live)), store_(std::move(store)), input_(inputCapacity) {
  // Started in the body, when every member is already built, because Loop uses the queues and the
  // cache at once.
  task_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

Hub::~Hub() {
  task_.request_stop();
  input_.Close();
}

// Does not join: the task may still be busy with a batch when this returns. The join is left to
// Finish or the destructor.
Status Hub::Close() {
  task_.request_stop();
  input_.Close();
  return {};
}

namespace {
// Narrower than the priority Process assigns: an event of a "SENSOR_READ" node can be dropped here
// unless its type is critical, though the live stream would wait for it once it was taken in.
bool IsCriticalAtInput(const RawEvent& e) { return IsCriticalEventType(e.Type) || e.NodeType == "ACTUATOR_SET"; }
}  // namespace

void Hub::Ingest(RawEvent event) {
  if (IsCriticalAtInput(event)) {
    input_.Push(std::move(event), task_.get_stop_token());
  } else {
    input_.TryPush(std::move(event));
  }
}

void Hub::Finish() {
  // No stop is requested, unlike in Close, so Loop keeps popping until the closed input is empty.
  input_.Close();
  if (task_.joinable()) task_.join();
}

void Hub::IngestBatch(std::vector<RawEvent>& events) {
  input_.PushAll(events, task_.get_stop_token(), IsCriticalAtInput);
}

void Hub::SetPolicy(const std::string& sessionId, AggregationPolicy policy) {
  // The policy is immutable once shared, so the hub's task can go on reading the old one while a
  // new one takes its place.
  auto shared = std::make_shared<const AggregationPolicy>(std::move(policy));
  std::unique_lock lock(mu_);
  auto it = policies_.find(sessionId);
  if (it != policies_.end()) {
    // Splicing moves the list node itself, so the stored Age iterator stays valid and now marks
    // the newest place.
    setOrder_.splice(setOrder_.end(), setOrder_, it->second.Age);
    it->second.Policy = std::move(shared);
  } else {
    // With 1000 policies kept, a 1001st session pushes out the front one; setting a known session
    // again pushes out none. The map entry goes first because its key is read from the list's
    // front.
    if (policies_.size() >= kMaxPolicies && !setOrder_.empty()) {
      policies_.erase(setOrder_.front());
      setOrder_.pop_front();
    }
    setOrder_.push_back(sessionId);
    policies_.emplace(sessionId, PolicyEntry{std::move(shared), std::prev(setOrder_.end())});
  }
  // Raised after the table has changed and with the lock still held: a task that sees the new
  // version waits in FindPolicy for the lock and then finds the new table.
  policyVersion_.fetch_add(1, std::memory_order_release);
}

std::size_t Hub::PolicyCount() const {
  std::shared_lock lock(mu_);
  return policies_.size();
}

std::shared_ptr<const AggregationPolicy> Hub::FindPolicy(const std::string& sessionId) const {
  std::shared_lock lock(mu_);
  auto it = policies_.find(sessionId);
  return it == policies_.end() ? nullptr : it->second.Policy;
}

void Hub::Loop(std::stop_token stop) {
  std::vector<RawEvent> batch;
  std::vector<TelemetryEvent> live;
  std::vector<TelemetryEvent> store;
  batch.reserve(kBatch);
  live.reserve(kBatch);
  store.reserve(kBatch);
  const auto priority = [](const TelemetryEvent& e) { return e.Priority; };
  const auto always = [](const TelemetryEvent&) { return true; };
  while (!stop.stop_requested() && input_.PopBatch(batch, kBatch, stop)) {
    // The whole batch goes to each stream under one lock: the consumers wake once per batch.
    for (RawEvent& raw : batch) {
      TelemetryEvent ev = Process(std::move(raw));
      // The copy for the live stream must come before the move into the store. Data and meta are
      // shared pointers, so only the strings are duplicated.
      if (live_ != nullptr) live.push_back(ev);
      if (store_ != nullptr) store.push_back(std::move(ev));
    }
    if (live_ != nullptr) live_->PushAll(live, stop, priority);
    if (store_ != nullptr) store_->PushAll(store, stop, always);
  }
}

TelemetryEvent Hub::Process(RawEvent&& raw) {
  // The version is read before the look-up: a policy set meanwhile makes the next event look again.
  const std::uint64_t version = policyVersion_.load(std::memory_order_acquire);
  // Metas are compared by address, which is sound because cachedMeta_ keeps its map alive and no
  // other map can take that address. The versions start at 1 and 0, so the first event always
  // looks up; an event without meta after another such event does too.
  if (raw.Meta != cachedMeta_ || version != cachedVersion_ || cachedMeta_ == nullptr) {
    std::string session = SessionOf(raw.Meta.get());
    // A new run of the same session keeps the cached policy and takes no lock, as long as no
    // policy was set meanwhile.
    if (session != cachedSession_ || version != cachedVersion_) cachedPolicy_ = FindPolicy(session);
    cachedSession_ = std::move(session);
    cachedMeta_ = raw.Meta;
    cachedVersion_ = version;
  }

  TelemetryEvent ev;
  ev.SessionID = cachedSession_;
  if (cachedPolicy_ != nullptr) ev.FlowID = cachedPolicy_->FlowID;
  ev.Timestamp = UnixMillis(raw.Timestamp);
  ev.Type = std::move(raw.Type);
  // A record's map is not built here; a null map counts as none where the event leaves.
  ev.Data = std::move(raw.Payload);
  ev.NodeID = std::move(raw.NodeID);
  ev.NodeLabel = std::move(raw.NodeLabel);
  ev.Handle = std::move(raw.Handle);
  ev.Meta = std::move(raw.Meta);

  // The type is read from `ev` because it was moved out of `raw`; the node type has no place in
  // the telemetry event and is still in `raw`.
  bool priority = IsCriticalEventType(ev.Type) || IsOneOf(raw.NodeType, {"ACTUATOR_SET", "LOG", "SENSOR_READ"});
  if (!priority && cachedPolicy_ != nullptr) {
    for (const std::string& w : cachedPolicy_->WhiteList) {
      if (w == ev.Type || w == raw.NodeType) {
        priority = true;
        break;
      }
    }
  }
  ev.Priority = priority;
  return ev;
}

}  // namespace vm::automation
