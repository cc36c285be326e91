#pragma once
// The road a run's events take to the database, as seen by what reads them once they are
// written: a mark of what has been handed to the road so far, taken at the moment that matters (a
// window's end), and a wait until everything handed in before the mark is written. The wait ends
// as soon as that is so, not after a guessed delay, and never later than its deadline or a stop.
//
//   const uint64_t mark = road.Mark();                                // never waits
//   ...
//   if (!road.WaitWritten(mark, stop, steady_clock::now() + 30s)) ... // stopped or late
#include <chrono>
#include <cstdint>
#include <stop_token>

namespace vm::automation {
class AutomationService;
}

namespace vm::history {

class HistorianService;

class RecordBarrier {
 public:
  virtual ~RecordBarrier() = default;
  virtual uint64_t Mark() const = 0;
  // False at `deadline` or when `stop` fires first.
  virtual bool WaitWritten(uint64_t mark, std::stop_token stop,
                           std::chrono::steady_clock::time_point deadline) const = 0;
};

// The whole road of a flow run's events: the automation's store stream publishes them on the bus,
// the flow history recorder writes them. A mark counts the events the automation has taken in;
// the wait follows them through the store stream, then waits for the recorder to write what its
// intake then holds.
class RunRecordRoad final : public RecordBarrier {
 public:
  // Both must outlive the road.
  RunRecordRoad(const automation::AutomationService& automation, const HistorianService& history)
      : automation_(automation), history_(history) {}

  uint64_t Mark() const override;
  bool WaitWritten(uint64_t mark, std::stop_token stop, std::chrono::steady_clock::time_point deadline) const override;

 private:
  const automation::AutomationService& automation_;
  const HistorianService& history_;
};

}  // namespace vm::history
