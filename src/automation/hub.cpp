#include "automation/hub.h"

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

std::int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool IsCriticalEventType(std::string_view type) {
  return IsOneOf(type, {"ERROR", "FLOW_FINISH", "ALARM", "STOP", "FLOW_START", "LOOP_SUMMARY", "ACTUATOR_SET", "LOG",
                        "CONDITION", "LOOP_CYCLE", "WAIT", "ACTIVE_PLAN_UPDATE"});
}

json::Value ToJson(const TelemetryEvent& e) {
  // Members in key order, as every map of the system is.
  json::Value v = json::Value::object();
  auto& obj = v.get_ref<json::Value::object_t&>();
  obj.reserve(9);
  if (e.Data != nullptr && !e.Data->is_null()) obj.emplace_back("data", *e.Data);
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

Hub::Hub(std::shared_ptr<TelemetryQueue> live, std::shared_ptr<TelemetryQueue> store, std::size_t inputCapacity)
    : live_(std::move(live)), store_(std::move(store)), input_(inputCapacity) {
  task_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

Hub::~Hub() {
  task_.request_stop();
  input_.Close();
}

Status Hub::Close() {
  task_.request_stop();
  input_.Close();
  return {};
}

void Hub::Ingest(RawEvent event) {
  const bool critical = IsCriticalEventType(event.Type) || event.NodeType == "ACTUATOR_SET";
  if (critical) {
    input_.Push(std::move(event), task_.get_stop_token());
  } else {
    input_.TryPush(std::move(event));
  }
}

void Hub::SetPolicy(const std::string& sessionId, AggregationPolicy policy) {
  auto shared = std::make_shared<const AggregationPolicy>(std::move(policy));
  std::unique_lock lock(mu_);
  auto it = policies_.find(sessionId);
  if (it != policies_.end()) {
    setOrder_.splice(setOrder_.end(), setOrder_, it->second.Age);
    it->second.Policy = std::move(shared);
  } else {
    if (policies_.size() >= kMaxPolicies && !setOrder_.empty()) {
      policies_.erase(setOrder_.front());
      setOrder_.pop_front();
    }
    setOrder_.push_back(sessionId);
    policies_.emplace(sessionId, PolicyEntry{std::move(shared), std::prev(setOrder_.end())});
  }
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
  batch.reserve(kBatch);
  while (!stop.stop_requested() && input_.PopBatch(batch, kBatch, stop)) {
    for (RawEvent& raw : batch) {
      if (stop.stop_requested()) return;
      Process(std::move(raw), stop);
    }
  }
}

void Hub::Process(RawEvent&& raw, std::stop_token stop) {
  // The version is read before the look-up: a policy set meanwhile makes the next event look again.
  const std::uint64_t version = policyVersion_.load(std::memory_order_acquire);
  if (raw.Meta != cachedMeta_ || version != cachedVersion_ || cachedMeta_ == nullptr) {
    std::string session = SessionOf(raw.Meta.get());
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
  if (!raw.Payload.is_null()) ev.Data = std::make_shared<const json::Value>(std::move(raw.Payload));
  ev.NodeID = std::move(raw.NodeID);
  ev.NodeLabel = std::move(raw.NodeLabel);
  ev.Handle = std::move(raw.Handle);
  ev.Meta = std::move(raw.Meta);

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

  if (live_ != nullptr) {
    TelemetryEvent copy = ev;
    if (priority) {
      live_->Push(std::move(copy), stop);
    } else {
      live_->TryPush(std::move(copy));
    }
  }
  if (store_ != nullptr) store_->Push(std::move(ev), stop);
}

}  // namespace vm::automation
