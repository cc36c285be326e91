/*
 * Converts the scheduler's runtime state, window states and crash reports between structs and
 * JSON, and builds the context ids and date text used with them. Writing goes from the outer
 * document down through the ToJson overloads, and decoding mirrors it, with DecodeRuntimeState
 * calling the window and crash decoders. Members left out on writing hold their default value, so
 * reading them back as absent restores the same state. Most members are read through a Reader that
 * remembers its first error, which each decoder must check before it returns the struct.
 */
#include "scheduling/plan_state.h"

#include <fmt/format.h>

#include "core/json_decode.h"
#include "db/record_json.h"

namespace vm::scheduling {
namespace {

json::Value TimeJson(db::Time t) { return db::FormatJsonTime(t); }

// Writes a map as an object, with f turning each value into JSON. Members come out in the map's
// key order, so equal maps give equal text.
template <typename V, typename F>
json::Value MapJson(const std::map<std::string, V>& m, F f) {
  json::Value out = json::Value::object();
  // The keys are unique already: appending spares the ordered object's search per key, which
  // would make a plan of many windows quadratic to write.
  auto& members = out.get_ref<json::Value::object_t&>();
  members.reserve(m.size());
  for (const auto& [k, v] : m) members.emplace_back(k, f(v));
  return out;
}

// Reads members into fields; the first mismatch is kept and reported.
class Reader {
 public:
  // Keeps a reference to the object and a view of the record name, so both must outlive the
  // reader. The decoders here pass string literals as the name.
  Reader(const json::Value& obj, std::string_view record) : obj_(obj), record_(record) {}

  const Status& status() const { return status_; }

  // When this answers nullptr the typed readers return without touching their field, which is how
  // an absent member keeps its default.
  const json::Value* Member(std::string_view key) { return json::FindFieldMember(obj_, key); }

  // Later errors are dropped, so the reported one is the first in the order the decoder reads, not
  // in the order of the text. Reading goes on after a failure, and the caller discards the
  // half-filled struct.
  void Fail(Error e) {
    if (status_.ok()) status_ = std::move(e);
  }

  void Text(std::string_view key, std::string& out) {
    if (const json::Value* v = Member(key)) {
      if (!v->is_string()) return Fail(json::MismatchError(*v, record_, key, "string"));
      out = v->get<std::string>();
    }
  }
  void Int(std::string_view key, int64_t& out) {
    if (const json::Value* v = Member(key)) {
      auto n = json::Int64Of(*v);
      if (!n) return Fail(json::MismatchError(*v, record_, key, "int"));
      out = *n;
    }
  }
  void Bool(std::string_view key, bool& out) {
    if (const json::Value* v = Member(key)) {
      if (!v->is_boolean()) return Fail(json::MismatchError(*v, record_, key, "bool"));
      out = v->get<bool>();
    }
  }
  // An empty answer means that the error is already recorded, so callers only skip the value and
  // need not report it again.
  std::optional<db::Time> ReadTime(const json::Value& v, std::string_view key) {
    if (!v.is_string()) {
      Fail(json::MismatchError(v, record_, key, "time.Time"));
      return std::nullopt;
    }
    auto t = db::ParseJsonTime(v.get<std::string>());
    if (!t) {
      Fail(t.error());
      return std::nullopt;
    }
    return *t;
  }
  void Time(std::string_view key, db::Time& out) {
    if (const json::Value* v = Member(key))
      if (auto t = ReadTime(*v, key)) out = *t;
  }
  void TextList(std::string_view key, std::vector<std::string>& out) {
    if (const json::Value* v = Member(key)) ReadTextList(*v, key, out);
  }
  // A bad element stops the loop with the earlier ones already in out. That partial list goes no
  // further, because the recorded error fails the whole decode.
  void ReadTextList(const json::Value& v, std::string_view key, std::vector<std::string>& out) {
    if (!v.is_array()) return Fail(json::MismatchError(v, record_, key, "[]string"));
    out.clear();
    for (const auto& e : v) {
      if (!e.is_string()) return Fail(json::MismatchError(e, record_, key, "string"));
      out.push_back(e.get<std::string>());
    }
  }
  // The callback fills a fresh value and answers whether to keep it: {"t1": 2} read with the
  // integer callback gives out["t1"] = 2. A callback that answers false is expected to have
  // recorded the reason through Fail.
  template <typename V, typename F>
  void Map(std::string_view key, std::map<std::string, V>& out, F read) {
    const json::Value* v = Member(key);
    if (v == nullptr) return;
    if (!v->is_object()) return Fail(json::MismatchError(*v, record_, key, "map"));
    for (const auto& [k, e] : v->items()) {
      V value{};
      if (read(e, value)) out[k] = std::move(value);
    }
  }

 private:
  const json::Value& obj_;
  std::string_view record_;
  Status status_;
};

Error NotAnObject(const json::Value& v, std::string_view record) {
  return Error("json: cannot unmarshal " + json::KindName(v) + " into value of type " + std::string(record));
}

}  // namespace

json::Value ToJson(const TimeSlotState& s) {
  json::Value v = json::Value::object();
  v["status"] = s.Status;
  v["lastCheck"] = TimeJson(s.LastCheck);
  // Zero can be left out because the decoder starts from a state whose count is 0.
  if (s.SkipCount != 0) v["skipCount"] = s.SkipCount;
  if (!s.TriggerCounts.empty()) v["triggerCounts"] = MapJson(s.TriggerCounts, [](int64_t n) { return json::Value(n); });
  v["breakExecuted"] = s.BreakExecuted;
  v["fallbackExecuted"] = s.FallbackExecuted;
  if (!s.ActiveTriggerID.empty()) v["activeTriggerId"] = s.ActiveTriggerID;
  if (!s.CurrentFlowID.empty()) v["currentFlowId"] = s.CurrentFlowID;
  v["currentActionIndex"] = s.CurrentActionIndex;
  v["flowStartTime"] = TimeJson(s.FlowStartTime);
  // An unset queue is written as null and a set but empty one as [], so the two remain distinct in
  // the stored text.
  v["triggerQueue"] = s.TriggerQueue ? json::Value(*s.TriggerQueue) : json::Value();
  v["startEmitted"] = s.StartEmitted;
  if (!s.TriggerSkips.empty()) v["triggerSkips"] = MapJson(s.TriggerSkips, TimeJson);
  if (!s.LastTriggeredTimes.empty()) v["lastTriggeredTimes"] = MapJson(s.LastTriggeredTimes, TimeJson);
  if (!s.ExecutedGridSlots.empty())
    v["executedGridSlots"] =
        MapJson(s.ExecutedGridSlots, [](const std::vector<std::string>& l) { return json::Value(l); });
  if (!s.ConsecutiveHits.empty())
    v["consecutiveHits"] = MapJson(s.ConsecutiveHits, [](int64_t n) { return json::Value(n); });
  return v;
}

json::Value ToJson(const CrashReport& r) {
  json::Value v = json::Value::object();
  v["detectedAt"] = TimeJson(r.DetectedAt);
  v["slotId"] = r.SlotID;
  v["slotName"] = r.SlotName;
  v["triggerId"] = r.TriggerID;
  v["triggerName"] = r.TriggerName;
  v["interruptedFlowId"] = r.InterruptedFlowID;
  // An empty list becomes null here, while switchedDevices below writes an empty list as [].
  // Readers of the document see two different forms of empty.
  v["pendingFlowIds"] = r.PendingFlowIDs.empty() ? json::Value() : json::Value(r.PendingFlowIDs);
  v["preCrashStatus"] = r.PreCrashStatus;
  v["resolved"] = r.Resolved;
  v["autoResolveTimeout"] = r.AutoResolveTimeout;
  v["defaultAction"] = r.DefaultAction;
  v["switchedDevices"] = json::Value(r.SwitchedDevices);
  return v;
}

json::Value ToJson(const ActivePlanRuntimeState& s) {
  json::Value v = json::Value::object();
  // A map that was made but holds no windows is written as {}, which DecodeRuntimeState turns back
  // into a present, empty map.
  if (s.WindowStates) {
    v["windowStates"] = MapJson(*s.WindowStates, [](const TimeSlotState& w) { return ToJson(w); });
  } else {
    v["windowStates"] = nullptr;
  }
  if (!s.LastResetDate.empty()) v["lastResetDate"] = s.LastResetDate;
  if (s.CrashInfo) v["crashInfo"] = ToJson(*s.CrashInfo);
  return v;
}

Result<TimeSlotState> DecodeTimeSlotState(const json::Value& v) {
  if (!v.is_object()) return NotAnObject(v, "TimeSlotState");
  TimeSlotState s;
  Reader r(v, "TimeSlotState");
  r.Text("status", s.Status);
  r.Time("lastCheck", s.LastCheck);
  r.Int("skipCount", s.SkipCount);
  // Shared by the two count maps, triggerCounts and consecutiveHits, just as readTime below serves
  // both time maps.
  auto readInt = [&r](const json::Value& e, int64_t& out) {
    auto n = json::Int64Of(e);
    if (!n) {
      r.Fail(json::MismatchError(e, "TimeSlotState", "triggerCounts", "int"));
      return false;
    }
    out = *n;
    return true;
  };
  auto readTime = [&r](const json::Value& e, db::Time& out) {
    auto t = r.ReadTime(e, "triggerSkips");
    if (!t) return false;
    out = *t;
    return true;
  };
  r.Map("triggerCounts", s.TriggerCounts, readInt);
  r.Bool("breakExecuted", s.BreakExecuted);
  r.Bool("fallbackExecuted", s.FallbackExecuted);
  r.Text("activeTriggerId", s.ActiveTriggerID);
  r.Text("currentFlowId", s.CurrentFlowID);
  r.Int("currentActionIndex", s.CurrentActionIndex);
  r.Time("flowStartTime", s.FlowStartTime);
  // A list that is present sets the optional even when it has no elements; with no member found
  // the queue stays unset.
  if (const json::Value* q = r.Member("triggerQueue")) {
    std::vector<std::string> list;
    r.ReadTextList(*q, "triggerQueue", list);
    s.TriggerQueue = std::move(list);
  }
  r.Bool("startEmitted", s.StartEmitted);
  r.Map("triggerSkips", s.TriggerSkips, readTime);
  r.Map("lastTriggeredTimes", s.LastTriggeredTimes, readTime);
  r.Map("executedGridSlots", s.ExecutedGridSlots, [&r](const json::Value& e, std::vector<std::string>& out) {
    // A null list keeps its key with an empty list instead of failing. The callback also answers
    // true after a bad list, since the status check at the end rejects the state anyway.
    if (e.is_null()) return true;
    r.ReadTextList(e, "executedGridSlots", out);
    return true;
  });
  r.Map("consecutiveHits", s.ConsecutiveHits, readInt);
  // The single check for all the reads above; without it a state with wrongly typed members would
  // be returned as if complete.
  if (!r.status()) return r.status().error();
  return s;
}

Result<CrashReport> DecodeCrashReport(const json::Value& v) {
  if (!v.is_object()) return NotAnObject(v, "CrashReport");
  CrashReport c;
  Reader r(v, "CrashReport");
  r.Time("detectedAt", c.DetectedAt);
  r.Text("slotId", c.SlotID);
  r.Text("slotName", c.SlotName);
  r.Text("triggerId", c.TriggerID);
  r.Text("triggerName", c.TriggerName);
  r.Text("interruptedFlowId", c.InterruptedFlowID);
  r.TextList("pendingFlowIds", c.PendingFlowIDs);
  r.Text("preCrashStatus", c.PreCrashStatus);
  r.Bool("resolved", c.Resolved);
  r.Int("autoResolveTimeout", c.AutoResolveTimeout);
  r.Text("defaultAction", c.DefaultAction);
  r.TextList("switchedDevices", c.SwitchedDevices);
  if (!r.status()) return r.status().error();
  return c;
}

Result<ActivePlanRuntimeState> DecodeRuntimeState(std::string_view text) {
  auto parsed = json::TryParse(text);
  if (!parsed) return Error("invalid runtime state: not JSON");
  if (!parsed->is_object()) return NotAnObject(*parsed, "ActivePlanRuntimeState");
  ActivePlanRuntimeState s;
  Reader r(*parsed, "ActivePlanRuntimeState");
  if (const json::Value* w = r.Member("windowStates")) {
    if (!w->is_object()) return json::MismatchError(*w, "ActivePlanRuntimeState", "windowStates", "map");
    // Made before the loop so that an empty object still leaves a map behind.
    auto& states = s.WindowStates.emplace();
    for (const auto& [id, state] : w->items()) {
      // Handled here because DecodeTimeSlotState rejects anything but an object. The resulting
      // Status is empty, not "pending" as PendingSlotState would give.
      if (state.is_null()) {
        states[id] = TimeSlotState{};
        continue;
      }
      auto decoded = DecodeTimeSlotState(state);
      // One unreadable window fails the whole document, so no caller can write back a state that
      // has silently lost a window.
      if (!decoded) return decoded.error();
      states[id] = std::move(*decoded);
    }
  }
  r.Text("lastResetDate", s.LastResetDate);
  if (const json::Value* c = r.Member("crashInfo")) {
    auto decoded = DecodeCrashReport(*c);
    if (!decoded) return decoded.error();
    s.CrashInfo = std::move(*decoded);
  }
  // Only lastResetDate can have failed through this reader. Window and crash report errors return
  // earlier, so they win over a bad date.
  if (!r.status()) return r.status().error();
  return s;
}

Result<TimeSlotState> DecodeTimeSlotStateText(std::string_view text) {
  auto parsed = json::TryParse(text);
  if (!parsed) return Error("invalid window state: not JSON");
  if (parsed->is_null()) return TimeSlotState{};
  return DecodeTimeSlotState(*parsed);
}

TimeSlotState PendingSlotState() {
  TimeSlotState s;
  s.Status = "pending";
  return s;
}

// The ids "s1", "t2" and "f3" give "t_s1_t2_f3". The result depends on nothing else, so the same
// action gets the same context id each time.
std::string TriggerContextID(std::string_view slotId, std::string_view triggerId, std::string_view flowId) {
  return fmt::format("t_{}_{}_{}", slotId, triggerId, flowId);
}

// The "fb_" prefix sets these apart from trigger contexts: "s1" and "f3" give "fb_s1_f3".
std::string FallbackContextID(std::string_view slotId, std::string_view flowId) {
  return fmt::format("fb_{}_{}", slotId, flowId);
}

// Zero padding turns 2024, 3, 7 into "2024-03-07". The numbers are not checked, so the caller must
// pass a real date.
std::string FormatDate(int year, unsigned month, unsigned day) {
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

Result<db::Template> DecodeSnapshot(std::string_view text) {
  std::string err;
  auto parsed = json::TryParse(text, &err);
  if (!parsed) return Error(err);
  return db::DecodeTemplateRecord(*parsed);
}

}  // namespace vm::scheduling
