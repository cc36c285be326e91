#pragma once
// The hardware pre-flight of flows: before a flow runs, and when a plan starts, every device that
// one of the flow's blocks names must be able to take part now.
//
//   FlowGuard guard(db, hardwareService);
//   Result<hardware::PreFlightResult> r = guard.Check("f1");   // before one scheduled run
//   auto answer = guard.CheckAll({{"f1", "Dose"}, {"f2", ""}}); // the plan's start audit
//
// The devices are gathered from the stored graph of each flow, soft-deleted flows included (a
// deleted flow still named by a plan must not slip past the check); the judgement itself is the
// hardware service's, which reads the stored device rows and never wakes a board. No state of its
// own and no locks: calls may run on any task at once.
#include <functional>
#include <string>
#include <vector>

#include "contracts/preflight.h"
#include "core/error.h"
#include "scheduling/active_plan_service.h"

namespace vm::db {
class Database;
struct Flow;
}  // namespace vm::db
namespace vm::scheduling {

// The devices of one flow's blocks as FlowGuard::DevicesOf reads them, soft-deleted flows included.
Result<std::vector<hardware::DeviceEntry>> FlowDeviceEntries(db::Database& db, const std::string& flowId);

class FlowGuard final : public FlowGuardControl {
 public:
  // The judgement of a list of devices; never fails (hardware::CanDevicesExecute).
  using PreFlight = std::function<hardware::PreFlightResult(const std::vector<hardware::DeviceEntry>&)>;

  // `db` must outlive the guard. The process's guard judges through the hardware service
  // (bridges::MakeHardwareFlowGuard); tests hand in a judgement of their own.
  FlowGuard(db::Database& db, PreFlight preflight);

  // The devices of one flow's blocks, in node order: every node whose parameters are an object
  // with a non-empty text "deviceId", whatever the node's type, with its type and its "label".
  // An unknown flow id names no device. Fails when the flow cannot be read or its nodes do not
  // decode.
  Result<std::vector<hardware::DeviceEntry>> DevicesOf(const std::string& flowId) const;

  // The pre-flight of one flow; every issue carries the flow's id and its stored name. A flow that
  // names no device passes. Fails as DevicesOf does.
  Result<hardware::PreFlightResult> Check(const std::string& flowId) const;
  // The same over the flow's row as the caller read it (soft-deleted or not); none: no row has
  // the id.
  Result<hardware::PreFlightResult> Check(const std::string& flowId, const db::Flow* flow) const;

  // Every flow in order, each issue carrying the entry's id and name (the stored name when the
  // entry gives none). A flow whose check fails counts as passing; the answer can execute when no
  // flow is blocked and holds the issues of the blocked ones in entry order. Never an error.
  Answer CheckAll(const std::vector<hardware::FlowCheckEntry>& flows) override;

 private:
  Result<hardware::PreFlightResult> CheckSingle(const std::string& flowId, const std::string& flowName) const;

  db::Database& db_;
  PreFlight preflight_;
};

}  // namespace vm::scheduling
