/*
 * Works out the next moment of a plan worth jumping to and serves the HTTP routes that make the
 * jump. NextSimulationTarget collects candidate instants from the windows in the plan's snapshot
 * and their stored runtime states, then returns the earliest one ahead of now. The routes switch,
 * step and compute targets through SimulationControl, while the status comes from TimeService. A
 * step takes its time from the client or from the next target, and carries a UTC offset along so
 * that the reply shows the moment as the client wrote it or as the plan's zone reads it. Stepping
 * is refused unless simulation is already on.
 */
#include "scheduling/simulation.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/log.h"
#include "db/template_store.h"
#include "scheduling/plan_state.h"
#include "scheduling/scheduler_clock.h"
#include "scheduling/slot_evaluator.h"

namespace vm::scheduling {
namespace {

using namespace std::chrono_literals;

// HH:MM of today in `now`'s zone; a text that does not read counts as 00:00.
Time TodayAt(const ZonedTime& now, const std::string& text) {
  auto t = ParseTimeOfDay(text);
  return InstantOfLocalTime(now.zone, now.Date(), t ? t->Hour : 0, t ? t->Minute : 0);
}

Result<std::vector<db::TemplateSlot>> SnapshotWindows(const db::ActivePlan& plan) {
  auto t = DecodeSnapshot(plan.DefinitionSnapshot);
  if (!t) return Error("failed to load template snapshot: " + t.error().Message());
  return t->TimeSlots;
}

// "HH:MM:SS" of `t` read with `offset`.
std::string ClockText(Time t, std::chrono::seconds offset) {
  // Flooring keeps the remainder within one day for instants before the epoch too. For example,
  // 02:00 UTC with an offset of -5 h shifts to 21:00 of the day before.
  const auto local = std::chrono::floor<std::chrono::seconds>(t + offset);
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::hh_mm_ss hms(local - day);
  return fmt::format("{:02}:{:02}:{:02}", hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The offset an RFC 3339 text was written with.
std::chrono::seconds WrittenOffset(const std::string& text) {
  // An offset such as "+02:00" takes six characters, so a shorter text is turned away before
  // substr could run past its start.
  if (text.empty() || text.back() == 'Z' || text.back() == 'z' || text.size() < 6) return 0s;
  const std::string tail = text.substr(text.size() - 6);
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':') return 0s;
  // std::stoi throws on anything but digits here, so the text must already have passed
  // ParseJsonTime, as it has in the step route. The sign applies to the whole sum: "-05:30" gives
  // 19800 s, returned as -19800 s.
  const int h = std::stoi(tail.substr(1, 2));
  const int m = std::stoi(tail.substr(4, 2));
  const std::chrono::seconds off = std::chrono::hours(h) + std::chrono::minutes(m);
  return tail[0] == '-' ? -off : off;
}

// RFC 3339 of `t` read with a fixed offset (the form a client sent).
std::string Rfc3339At(Time t, std::chrono::seconds offset) {
  std::string s = db::FormatDbTimeAt(t, offset);
  // A blank between date and time becomes the T of RFC 3339, and a zero offset is written as Z,
  // even if the client sent "+00:00".
  if (auto sp = s.find(' '); sp != std::string::npos) s[sp] = 'T';
  if (s.ends_with("+00:00")) s.replace(s.size() - 6, 6, "Z");
  return s;
}

}  // namespace

json::Value SimulationTarget::ToJson() const {
  json::Value v = json::Value::object();
  v["targetTime"] = FormatRfc3339(TargetTime, Zone);
  v["eventType"] = EventType;
  v["description"] = Description;
  if (!SlotID.empty()) v["slotId"] = SlotID;
  return v;
}

Result<SimulationTarget> NextSimulationTarget(const db::ActivePlan& plan, const ZonedTime& now) {
  std::map<std::string, TimeSlotState> states;
  // A runtime state that does not decode is no error: the map stays empty, no window counts as
  // active, and only window starts and the midnight remain as candidates. A bad snapshot, in
  // contrast, ends the call.
  if (auto doc = DecodeRuntimeState(plan.RuntimeState); doc && doc->WindowStates) states = *doc->WindowStates;
  auto windows = SnapshotWindows(plan);
  if (!windows) return windows.error();

  std::vector<SimulationTarget> candidates;
  auto add = [&](Time at, const char* type, std::string description, std::string slotId) {
    candidates.push_back({at, now.zone, type, std::move(description), std::move(slotId)});
  };
  // Adding a day to the calendar date, not 24 hours to the instant, still lands on midnight when
  // the local day has 23 or 25 hours.
  const auto tomorrow = std::chrono::sys_days(now.Date()) + std::chrono::days(1);
  add(InstantOfLocalTime(now.zone, std::chrono::year_month_day(tomorrow), 0, 0), simulation_event::kMidnightReset,
      "Next Day Reset (Midnight)", "");

  for (const auto& w : *windows) {
    Time start = TodayAt(now, w.StartTime);
    Time end = TodayAt(now, w.EndTime);
    if (end < start) {
      // A window across midnight.
      if (now.instant > start) {
        // At 23:00 in a window from 22:00 to 06:00, the end was read as 06:00 of today and moves
        // to tomorrow.
        end += 24h;
      } else {
        start -= 24h;
      }
    }
    // A window still ahead offers its start alone; its checks and end become candidates once it is
    // active.
    if (now.instant < start) {
      add(start, simulation_event::kWindowStart, "Start Window: " + w.Name, w.ID);
      continue;
    }
    auto st = states.find(w.ID);
    if (st == states.end() || st->second.Status != "active") continue;
    // An interval below 1 falls back to 5 minutes, since the next check has to lie after the last
    // one.
    const std::chrono::minutes interval(w.CheckInterval < 1 ? 5 : w.CheckInterval);
    // With a last check at 08:20 and an interval of 10 minutes the next is 08:30. At 08:35 that
    // moment is already behind, so the window offers only its end. A check that would fall on or
    // after the end is dropped as well.
    const Time next = (db::IsZeroTime(st->second.LastCheck) ? start : st->second.LastCheck) + interval;
    if (next < end && next > now.instant) add(next, simulation_event::kTriggerCheck, "Trigger Check: " + w.Name, w.ID);
    if (end > now.instant) add(end, simulation_event::kWindowEnd, "End Window: " + w.Name, w.ID);
  }
  // Stability settles ties by order of insertion: the midnight comes first, then the windows in
  // snapshot order. An active window that ends exactly at the next midnight is therefore reported
  // as the reset.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.TargetTime < b.TargetTime; });
  for (auto& c : candidates)
    if (c.TargetTime > now.instant) return c;
  return candidates.front();  // the midnight always lies ahead
}

void RegisterSimulationRoutes(const http::Routes::Group& group, SimulationControl& control, TimeService& time) {
  group.Get("/status", [&control, &time](http::Request&) {
    json::Value status = time.GetStatus();
    if (time.IsSimulating()) {
      // A target that cannot be computed does not fail the status request: the reply is still 200,
      // with a null target and the cause beside it.
      if (auto next = control.CalculateNextSimulationStep(); next) {
        status["nextTarget"] = next->ToJson();
      } else {
        status["nextTarget"] = nullptr;
        status["nextError"] = next.error().Message();
      }
    }
    return http::Response::Json(200, http::Ok(status));
  });

  group.Post("/enable", [&control, &time](http::Request& req) {
    auto body = json::TryParse(req.body);
    const json::Value* enable = body && body->is_object() ? json::FindMember(*body, "enable") : nullptr;
    const json::Value* start = body && body->is_object() ? json::FindMember(*body, "startTime") : nullptr;
    if (!body || !body->is_object() || (enable != nullptr && !enable->is_null() && !enable->is_boolean()) ||
        (start != nullptr && !start->is_null() && !start->is_string()))
      return http::FailReply(400, "Invalid request body");
    // A missing or null "enable" counts as false, so an empty object switches simulation off.
    const bool on = enable != nullptr && enable->is_boolean() && enable->get<bool>();
    const std::string startText = start != nullptr && start->is_string() ? start->get<std::string>() : "";
    std::optional<Time> startAt;
    // The start time is parsed before anything is switched, so a bad text leaves the mode as it
    // was. When switching off it is not looked at.
    if (on && !startText.empty()) {
      auto t = db::ParseJsonTime(startText);
      if (!t) return http::FailReply(400, "Invalid startTime format (use RFC3339)");
      startAt = *t;
    }
    control.EnableSimulation(on);
    if (startAt) time.SetVirtualTime(*startAt);
    json::Value reply = http::OkMessage(fmt::format("Simulation mode set to {}", on));
    reply["data"] = time.GetStatus();
    return http::Response::Json(200, reply);
  });

  group.Post("/step", [&control, &time](http::Request& req) {
    if (!time.IsSimulating()) return http::FailReply(400, "Simulation mode is not enabled");
    std::string targetText;
    // A body that does not parse, or has no "targetTime" string, is not rejected; like an empty
    // string, it asks for the next computed target.
    if (auto body = json::TryParse(req.body); body && body->is_object())
      if (const json::Value* t = json::FindMember(*body, "targetTime"); t != nullptr && t->is_string())
        targetText = t->get<std::string>();

    Time target{};
    std::string description;
    std::chrono::seconds offset{0};
    if (!targetText.empty()) {
      auto t = db::ParseJsonTime(targetText);
      if (!t) return http::FailReply(400, "Invalid targetTime format");
      target = *t;
      description = "Manual Jump";
      offset = WrittenOffset(targetText);
    } else {
      auto next = control.CalculateNextSimulationStep();
      if (!next) return http::FailReply(500, "Failed to calculate next step: " + next.error().Message());
      target = next->TargetTime;
      description = next->Description;
      // The offset is taken at the target, not at now, because a clock change may lie between the
      // two.
      offset = next->Zone.OffsetAt(target);
    }
    if (Status st = control.ExecuteSimulationStep(target); !st) {
      log::Error("Simulation step failed", {{"error", st.error()}});
      return http::FailReply(500, "Execution failed: " + st.error().Message());
    }
    json::Value reply = http::OkMessage(fmt::format("Stepped to {} ({})", ClockText(target, offset), description));
    reply["data"] = json::Map({{"virtualTime", Rfc3339At(target, offset)}, {"description", description}});
    return http::Response::Json(200, reply);
  });
}

}  // namespace vm::scheduling
