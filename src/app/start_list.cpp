/*
 * Keeps the services in start order and walks that list backwards to stop them. A counter of
 * finished stages lets a caller stop part of the way and finish later without repeating a step.
 * Objects are let go last, unless a step releases its own earlier.
 */
#include "app/start_list.h"

#include <algorithm>
#include <exception>

#include "core/log.h"

namespace vm::app {
void StartList::Insert(Entry entry, const void* before) {
  auto at = entries_.end();
  if (before != nullptr)
    at = std::find_if(entries_.begin(), entries_.end(), [before](const Entry& e) { return e.object.get() == before; });
  // With no `before`, or one that is not in the list, `at` is the end and the entry is appended.
  entries_.insert(at, std::move(entry));
}

void StartList::RunStage(StopStage stage) {
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    for (const StopStep& step : entry->stops) {
      if (step.stage != stage) continue;
      log::Info("Stop: " + step.what);
      // A step that throws is a fault of that service; the stop of the others goes on.
      try {
        if (step.run) step.run();
        if (step.release) entry->object.reset();
      } catch (const std::exception& e) {
        log::Error("Stop: a step failed", {{"step", step.what}, {"error", std::string(e.what())}});
      }
    }
  }
}

void StartList::StopThrough(StopStage last) {
  // After a call up to kOutputs (3) the counter is 4, so Stop goes on with kServices.
  for (; stagesRun_ <= static_cast<int>(last); ++stagesRun_) RunStage(static_cast<StopStage>(stagesRun_));
}

void StartList::Stop() {
  StopThrough(StopStage::kBusReaders);
  log::Info("Stop: releasing the remaining services");
  while (!entries_.empty()) entries_.pop_back();
}

}  // namespace vm::app
