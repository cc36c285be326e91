#pragma once
// What a process that ended in the middle of a flow run leaves behind, settled at the next start:
// every run still recorded as "RUNNING" was cut off by that end, and the devices it switched may
// still be on. Before anything new runs, each such device's OFF is handed to the hardware's ledger
// of owed OFFs (written down, then sent and retried by the ledger until the board confirms it,
// across restarts), and the runs are marked "ABORTED" once every OFF is written down.
//
//   EmergencyOff off({.owe = [&](const std::string& id) { return commands.Owe(id, "crash-recovery"); }});
//   SettleCutRuns(db, off, clock.Now());   // returns at once; the ledger sends the OFFs
//
// An OFF is always safe to send, so a device is switched off whenever a cut run may have switched
// it on: any command of the flow block that sets actuators except OFF, PULSE_OFF and SET_SPEED 0.
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time_service.h"
#include "db/active_plan_store.h"
#include "db/template_store.h"
#include "scheduling/plan_state.h"

namespace vm::db {
class Database;
}

namespace vm::scheduling {

class ActivePlanService;

// The emergency OFF of single devices, handed to the ledger of owed OFFs.
class EmergencyOff {
 public:
  struct Options {
    // Writes the device's OFF down as owed at once; the ledger sends and retries it. Answers the
    // failure to write it.
    std::function<Status(const std::string& deviceId)> owe;
  };

  explicit EmergencyOff(Options options);
  EmergencyOff(const EmergencyOff&) = delete;
  EmergencyOff& operator=(const EmergencyOff&) = delete;

  // Owes the device's OFF; answers whether it is written down. A failure is logged.
  bool Switch(const std::string& deviceId);
  // Whether every OFF handed over so far is written down.
  bool AllOwed() const;

 private:
  Options opt_;
  mutable std::mutex mu_;
  bool failed_ = false;
};

// The devices that runs still recorded as "RUNNING" switched, in the order first met: every
// "ACTUATOR_SET" trace row of such a session whose action is not OFF, PULSE_OFF or SET_SPEED 0.
// One statement.
Result<std::vector<std::string>> SwitchedDevicesOfRunningSessions(db::Database& db);

// The same, of the runs still "RUNNING" for one plan's window and trigger: what an interrupted
// trigger run had already switched.
Result<std::vector<std::string>> SwitchedDevicesOfInterruptedRun(db::Database& db, const std::string& planId,
                                                                 const std::string& slotId,
                                                                 const std::string& triggerId);

// One switching "ACTUATOR_SET" row: its device and its stored time, as text.
struct SwitchRecord {
  std::string deviceId;
  std::string at;
};

// The plan's `limit` newest switching "ACTUATOR_SET" rows, newest first, one entry per row (a
// device switched twice is named twice).
Result<std::vector<SwitchRecord>> RecentlySwitchedDevices(db::Database& db, const std::string& planId, int limit = 20);

// Owes the OFFs of SwitchedDevicesOfRunningSessions to the devices not in `covered` (already
// handed over by the caller), then, once every OFF of `off` is written down, marks those sessions
// "ABORTED" with the end time `now`; otherwise they stay "RUNNING" for the next start to settle.
// Failures are logged; start-up goes on either way. Answers the devices handed over here.
std::vector<std::string> SettleCutRuns(db::Database& db, EmergencyOff& off, Time now,
                                       const std::set<std::string>& covered = {});

// The settling of one window whose run a crash cut off, as if the user had ignored it: the cut
// trigger counts as run in its window, so a trigger limited to once does not start its flows (and
// dose) again; a cut fallback closes its window as run; the window's trigger, flow and queue are
// cleared. `slot` is the window as the plan defines it (null when the plan has no such window).
void SettleInterruptedWindow(TimeSlotState& state, const db::TemplateSlot* slot, const ZonedTime& now);

// A plan started or resumed the ordinary way while its crash report is pending: the cut run is
// settled as "ignore" settles it and the report marked resolved, so that the cut trigger does not
// start its flows again. Answers whether there was a pending report.
bool SettlePendingCrash(db::ActivePlan& plan, const ZonedTime& now);

}  // namespace vm::scheduling
