#include "automation/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace vm::automation {

namespace {

constexpr const char* kHwNil = "hw nil";

using Members = std::vector<std::pair<std::string, json::Value>>;

// An object of the members sorted by key, as every map of the system is; of members with the
// same key the last one wins.
json::Value SortedObject(Members&& members) {
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value out = json::Value::object();
  auto& obj = out.get_ref<json::Value::object_t&>();
  obj.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    obj.emplace_back(std::move(members[i].first), std::move(members[i].second));
  }
  return out;
}

// Sets `key` in a sorted object, keeping it sorted, in one pass over its members.
void SetSorted(json::Value& target, const std::string& key, json::Value val) {
  auto& obj = target.get_ref<json::Value::object_t&>();
  if (obj.empty() || obj.back().first < key) {
    obj.emplace_back(key, std::move(val));
    return;
  }
  if (auto it = obj.find(key); it != obj.end()) {
    it->second = std::move(val);
    return;
  }
  json::Value out = json::Value::object();
  auto& dst = out.get_ref<json::Value::object_t&>();
  dst.reserve(obj.size() + 1);
  bool placed = false;
  for (auto& member : obj) {
    if (!placed && key < member.first) {
      dst.emplace_back(key, std::move(val));
      placed = true;
    }
    dst.emplace_back(member.first, std::move(member.second));
  }
  if (!placed) dst.emplace_back(key, std::move(val));
  target = std::move(out);
}

// The run's session id, else an id no other run of this process has.
std::string OwnerOf(const ContextMeta& meta) {
  for (const char* key : {"sessionID", "sessionId"}) {
    if (auto it = meta.find(key); it != meta.end() && !it->second.empty()) return it->second;
  }
  static std::atomic<uint64_t> next{0};
  static const int64_t started =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return fmt::format("run-{}-{}", started, ++next);
}

std::string WindowIdOf(const ContextMeta& meta) {
  auto it = meta.find("windowId");
  return it == meta.end() ? std::string() : it->second;
}

bool SortedByKey(const json::Value::object_t& obj) {
  return std::adjacent_find(obj.begin(), obj.end(),
                            [](const auto& a, const auto& b) { return !(a.first < b.first); }) == obj.end();
}

// The data of a node's completion: "label", "status" and the node's notification settings, with
// "error" for a failure and the block's result: its members when it is a map, replacing the
// engine's of the same name, else under "result". Sorted by key, built in one pass (room for
// the window id included) since it is made for every node.
json::Value CompletionData(const std::string& label, const std::string& channel, const std::string& mode,
                           const char* status, const std::string* error, json::Value&& result) {
  // The engine's members, in key order.
  std::pair<const char*, json::Value> own[6];
  std::size_t n = 0;
  if (error != nullptr) own[n++] = {"error", *error};
  own[n++] = {"label", label};
  if (!channel.empty()) own[n++] = {"notificationChannelId", channel};
  if (!mode.empty()) own[n++] = {"notificationMode", mode};
  if (!result.is_null() && !result.is_object()) own[n++] = {"result", std::move(result)};
  own[n++] = {"status", status};

  json::Value out = json::Value::object();
  auto& dst = out.get_ref<json::Value::object_t&>();
  if (!result.is_object() || result.empty()) {
    dst.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) dst.emplace_back(own[i].first, std::move(own[i].second));
    return out;
  }
  auto& theirs = result.get_ref<json::Value::object_t&>();
  if (!SortedByKey(theirs)) {
    Members m;
    for (std::size_t i = 0; i < n; ++i) m.emplace_back(own[i].first, std::move(own[i].second));
    for (auto& member : theirs) m.emplace_back(member.first, std::move(member.second));
    return SortedObject(std::move(m));
  }
  dst.reserve(n + theirs.size() + 1);
  std::size_t i = 0;
  auto it = theirs.begin();
  while (i < n || it != theirs.end()) {
    if (it == theirs.end() || (i < n && own[i].first < it->first)) {
      dst.emplace_back(own[i].first, std::move(own[i].second));
      ++i;
    } else {
      if (i < n && it->first == own[i].first) ++i;  // the block's entry wins
      dst.emplace_back(it->first, std::move(it->second));
      ++it;
    }
  }
  return out;
}

// The data of a node's completion, as a record: its map is built where the event leaves.
class CompletionRecord final : public EventData {
 public:
  CompletionRecord(const RuntimeNode& node, const char* status, const std::string* error, json::Value&& result,
                   std::shared_ptr<const BlockResult> deferred = nullptr)
      : label_(node.Label),
        channel_(node.NotificationChannelID),
        mode_(node.NotificationMode),
        status_(status),
        hasError_(error != nullptr),
        result_(std::move(result)),
        deferred_(std::move(deferred)) {
    if (error != nullptr) error_ = *error;
  }

 private:
  json::Value Build() const override {
    json::Value result = deferred_ != nullptr ? deferred_->ResultMap() : std::move(result_);
    return CompletionData(label_, channel_, mode_, status_, hasError_ ? &error_ : nullptr, std::move(result));
  }

  std::string label_;
  std::string channel_;
  std::string mode_;
  const char* status_;
  bool hasError_;
  std::string error_;
  mutable json::Value result_;                   // moved into the map, once
  std::shared_ptr<const BlockResult> deferred_;  // the block's result as a record, when it gave one
};

}  // namespace

EventData::EventData(json::Value built) : json_(std::move(built)) { built_.store(true, std::memory_order_relaxed); }

const json::Value& EventData::Json() const {
  if (!built_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    if (!built_.load(std::memory_order_relaxed)) {
      json_ = Build();
      if (!window_.empty() && json_.is_object()) SetSorted(json_, "windowId", json::Value(window_));
      built_.store(true, std::memory_order_release);
    }
  }
  return json_;
}

void EventData::SetWindow(const std::string& windowId) {
  if (windowId.empty()) return;
  if (built_.load(std::memory_order_acquire)) {
    // A map made already takes the window at once: nobody else holds the record yet.
    if (json_.is_object()) SetSorted(json_, "windowId", json::Value(windowId));
    return;
  }
  window_ = windowId;
}

const json::Value& EventData::Map() const {
  static const json::Value kNone = json::Value::object();
  const json::Value& map = Json();
  return map.is_null() ? kNone : map;
}

namespace {
// A map made already: its window was added by whoever made it.
class BuiltData final : public EventData {
 public:
  explicit BuiltData(json::Value map) : EventData(std::move(map)) {}
};
}  // namespace

std::shared_ptr<EventData> MakeEventData(json::Value map) { return std::make_shared<BuiltData>(std::move(map)); }

Engine::Engine(EngineOptions options)
    : hw_(std::move(options.Hardware)),
      hub_(std::move(options.Telemetry)),
      meta_(std::make_shared<const ContextMeta>(std::move(options.Meta))),
      clock_(options.Clock != nullptr ? std::move(options.Clock) : std::make_shared<SystemRunClock>()),
      windowId_(WindowIdOf(*meta_)),
      owner_(OwnerOf(*meta_)),
      windowOnly_(windowId_.empty() ? nullptr : MakeEventData(json::Map({{"windowId", windowId_}}))),
      bound_(options.Bound),
      switch_(std::move(options.StartSwitchTask)) {}

Engine::~Engine() { switch_.Close(); }

Error RunawayError(const RecordBound& bound) {
  return Error(fmt::format("the flow recorded {} trace rows a second for {} s in a row and was stopped as a runaway",
                           bound.RowsPerSecond, bound.Seconds));
}

std::string Engine::CurrentNodeID() const {
  const RuntimeNode* node = current_.load(std::memory_order_acquire);
  return node == nullptr ? std::string() : node->ID;
}

// --- events ---

void Engine::Emit(const EventType& type, const std::string& handle, const json::Value& payload) {
  if (hub_ == nullptr) return;
  EmitOwned(type, handle, json::Value(payload));
}

void Engine::Emit(const EventType& type, const std::string& handle, json::Value&& payload) {
  if (hub_ == nullptr) return;
  EmitOwned(type, handle, std::move(payload));
}

void Engine::EmitOwned(const char* type, const char* handle, json::Value payload) {
  if (hub_ == nullptr) return;
  EmitOwned(std::string(type), std::string(handle), std::move(payload));
}

void Engine::EmitOwned(const std::string& type, const std::string& handle, json::Value payload) {
  if (hub_ == nullptr) return;
  if (payload.is_null()) {
    EmitData(type, handle, nullptr);
    return;
  }
  if (!windowId_.empty() && payload.is_object()) SetSorted(payload, "windowId", json::Value(windowId_));
  EmitRecord(type, handle, MakeEventData(std::move(payload)));
}

void Engine::EmitData(const EventType& type, const std::string& handle, std::shared_ptr<EventData> data) {
  if (hub_ == nullptr) return;
  if (data != nullptr) data->SetWindow(windowId_);
  EmitRecord(type, handle, std::move(data));
}

void Engine::EmitRecord(const std::string& type, const std::string& handle, std::shared_ptr<const EventData> data) {
  RawEvent ev;
  ev.Payload = data != nullptr ? std::move(data) : windowOnly_;
  ev.Type = type;
  ev.Timestamp = clock_->Now();
  // The node current at this moment; the flow that owns it lives as long as the engine.
  if (const RuntimeNode* node = current_.load(std::memory_order_acquire); node != nullptr) {
    ev.NodeID = node->ID;
    ev.NodeLabel = node->Label;
    ev.NodeType = node->Type;
  }
  ev.Handle = handle;
  ev.Meta = meta_;
  if (Enqueue(std::move(ev)) && bound_.RowsPerSecond > 0) Pace();
}

bool Engine::Enqueue(RawEvent&& ev) {
  std::lock_guard lock(emitMu_);
  pending_.push_back(std::move(ev));
  const bool runTask = std::this_thread::get_id() == runThread_;
  if (pending_.size() >= kEmitBatch || !runTask) hub_->IngestBatch(pending_);
  return runTask;
}

void Engine::Pace() {
  if (++windowCount_ < bound_.RowsPerSecond) return;
  const auto now = std::chrono::steady_clock::now();
  const auto windowEnd = windowStart_ + std::chrono::seconds(1);
  windowCount_ = 0;
  if (now >= windowEnd) {  // the second passed below the bound
    heldSeconds_ = 0;
    windowStart_ = now;
    return;
  }
  if (++heldSeconds_ >= bound_.Seconds && !ranAway_.exchange(true, std::memory_order_acq_rel)) {
    ownStop_.request_stop();
    return;
  }
  // What is queued reaches the history while the run is held.
  FlushEvents();
  std::unique_lock lock(paceMu_);
  paceCond_.wait_until(lock, runStop_, windowEnd, [] { return false; });
  windowStart_ = windowEnd;
}

void Engine::FlushEvents() {
  if (hub_ == nullptr) return;
  std::lock_guard lock(emitMu_);
  if (!pending_.empty()) hub_->IngestBatch(pending_);
}

// --- the run ---

Status Engine::Run(std::stop_token outerStop, std::shared_ptr<const ExecutableFlow> flow) {
  if (flow == nullptr) return Error("nil flow");
  flow_ = std::move(flow);
  // The caller's stop fires the run's own at once, on the stopping task, before its sweep.
  std::stop_callback forward(outerStop, [this] { ownStop_.request_stop(); });
  const std::stop_token stop = ownStop_.get_token();
  {
    std::lock_guard lock(pauseMu_);
    runStop_ = stop;
  }
  windowStart_ = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(emitMu_);
    runThread_ = std::this_thread::get_id();
    // Room for a whole batch up front: events are moved in once, never again as the list grows.
    if (hub_ != nullptr) pending_.reserve(kEmitBatch);
  }
  // However the run ends, its events reach the hub, and later ones from this task go at once.
  struct EndOfRun {
    Engine& e;
    ~EndOfRun() {
      e.walkEnded_.store(true, std::memory_order_release);
      std::lock_guard lock(e.emitMu_);
      if (e.hub_ != nullptr && !e.pending_.empty()) e.hub_->IngestBatch(e.pending_);
      e.runThread_ = std::thread::id();
    }
  } endOfRun{*this};
  Status st = Walk(stop, *flow_);
  walkEnded_.store(true, std::memory_order_release);
  if (!st && RanAway() && IsCancelledError(st.error())) {
    Error err = RunawayError(bound_);
    EmitOwned("ERROR", "runaway", json::Map({{"error", err.Message()}, {"reason", "RUNAWAY_FLOW"}}));
    return err;
  }
  return st;
}

Status Engine::Walk(std::stop_token stop, const ExecutableFlow& f) {
  current_.store(f.StartNode.get(), std::memory_order_release);
  fmt::print(stdout, "--- Engine Started Flow: {} ---\n", f.Name);

  if (hub_ != nullptr) {
    Members start;
    start.reserve(meta_->size() + 1);
    start.emplace_back("name", f.Name);
    for (const auto& [key, value] : *meta_) start.emplace_back(key, value);  // a meta "name" wins
    EmitOwned("FLOW_START", "running", SortedObject(std::move(start)));
  }

  const RuntimeNode* node = f.StartNode.get();
  while (node != nullptr) {
    if (Status st = CheckPause(stop); !st) return st;
    if (stop.stop_requested()) return CancelledError();

    EmitOwned("NODE_START", "", json::Value());
    Result<BlockOutcome> out = node->Runner.Run(stop, *this);

    if (out && out->Handle == "pause") {
      fmt::print(stdout, "--- ENGINE PAUSED ON ERROR (Waiting for Resume) ---\n");
      EmitOwned("NODE_ERROR", "", json::Map({{"msg", "Flow Paused on Error"}}));
      WaitForStop(stop);
      return CancelledError();
    }
    if (!out) {
      const Error err = RanAway() && IsCancelledError(out.error()) ? RunawayError(bound_) : out.error();
      if (hub_ != nullptr) {
        const std::string message = err.Message();
        EmitData("NODE_SUCCESS", "error", std::make_shared<CompletionRecord>(*node, "error", &message, json::Value()));
      }
      if (IsCancelledError(out.error())) return out.error();  // Run words a runaway's
      fmt::print(stdout, "Critical Error in Node '{}': {}\n", node->Label, err.Message());
      return Error::Wrap("Node '" + node->Label + "' failed: ", err);
    }

    BlockOutcome& outcome = *out;
    if (hub_ != nullptr) {
      EmitData("NODE_SUCCESS", outcome.Handle,
               std::make_shared<CompletionRecord>(*node, "success", nullptr, std::move(outcome.Result),
                                                  std::move(outcome.Deferred)));
    }

    const std::string next = node->GetNextNodeID(outcome.Handle.empty() ? std::string("default") : outcome.Handle);
    const RuntimeNode* nextNode = nullptr;
    if (!next.empty()) {
      auto it = f.Nodes.find(next);
      if (it != f.Nodes.end()) nextNode = it->second.get();
    }
    if (nextNode == nullptr) {
      fmt::print(stdout, "--- Flow Reached End ---\n");
      // Before the event: a full batch hands it to the hub at once.
      walkEnded_.store(true, std::memory_order_release);
      EmitOwned("FLOW_FINISH", "exit", json::Value());
      return {};
    }
    current_.store(nextNode, std::memory_order_release);
    node = nextNode;
  }
  // A graph without a start node: nothing to walk, and no finish.
  return {};
}

void Engine::WaitForStop(std::stop_token stop) {
  FlushEvents();
  std::unique_lock lock(pauseMu_);
  pauseCond_.wait(lock, stop, [] { return false; });
}

// --- variables ---

std::optional<RunValue> Engine::GetVariable(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = variables_.find(id);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

Status Engine::SetVariable(const std::string& id, RunValue value) {
  std::unique_lock lock(mu_);
  variables_.insert_or_assign(id, std::move(value));
  return {};
}

// --- time ---

std::chrono::system_clock::time_point Engine::Now() { return clock_->Now(); }

Status Engine::Sleep(std::stop_token stop, std::chrono::nanoseconds d) {
  if (stop.stop_requested()) return CancelledError();
  FlushEvents();
  if (!clock_->WaitFor(stop, d) || stop.stop_requested()) return CancelledError();
  return {};
}

// --- hardware, forwarded unchanged ---

Result<DurationEstimate> Engine::EstimateDuration(const std::string& deviceId, const std::string& action,
                                                  const json::Value& params) {
  if (hw_ == nullptr) return Error(kHwNil);
  return hw_->EstimateDuration(deviceId, action, params);
}

Result<json::Value> Engine::GetLastReading(const std::string& deviceId) {
  if (hw_ == nullptr) return Error(kHwNil);
  return hw_->GetLastReading(deviceId);
}

Result<double> Engine::ReadSensor(const std::string& deviceId) {
  if (hw_ == nullptr) return Error(kHwNil);
  FlushEvents();
  return hw_->ReadSensor(deviceId);
}

Result<json::Value> Engine::SwitchOn(const std::string& deviceId, const std::string& action,
                                     const json::Value& params) {
  if (hw_ == nullptr) return Error(kHwNil);
  FlushEvents();
  return hw_->SwitchOn(owner_, deviceId, action, params);
}

Result<json::Value> Engine::SendCommand(const std::string& deviceId, const std::string& action,
                                        const json::Value& params) {
  if (hw_ == nullptr) return Error(kHwNil);
  FlushEvents();
  return hw_->SendCommand(deviceId, action, params);
}

}  // namespace vm::automation
