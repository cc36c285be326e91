#include "history/record_barrier.h"

#include <utility>

#include "automation_service/automation_service.h"
#include "history/historian.h"

namespace vm::history {

uint64_t RunRecordRoad::Mark() const { return automation_.StoreMark(); }

bool RunRecordRoad::WaitWritten(uint64_t mark, std::stop_token stop,
                                std::chrono::steady_clock::time_point deadline) const {
  if (!automation_.WaitPublished(mark, stop, deadline)) return false;
  // Every event of the mark is in the recorder's intake now. What else it took meanwhile is
  // waited for too: no more than its intake holds.
  return history_.WaitWritten(history_.Mark(), std::move(stop), deadline);
}

}  // namespace vm::history
