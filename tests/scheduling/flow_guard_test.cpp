// The hardware pre-flight of flows over a real database file: the devices gathered from each
// flow's stored graph, judged by the hardware service, the issues stamped with their flow.
#include "scheduling/flow_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bridges/hardware_flow_guard.h"
#include "core/bus.h"
#include "db/db_fixture.h"
#include "db/device_store.h"
#include "db/flow_store.h"
#include "hardware/hardware_manager.h"
#include "hardware/hardware_service.h"

namespace vm::scheduling {
namespace {

using hardware::DeviceEntry;
using hardware::PreFlightIssue;

// Runs the guard against stored devices and flows, with the real hardware service as judge. The
// three devices differ in status, online, sleeping and offline, and the expected issues follow
// from that.
class FlowGuardTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    // A fatal failure in the base SetUp returns only from that call. Without this check the lines
    // below would go on to use a database that may not have been opened.
    if (HasFatalFailure()) return;
    directory_ = std::make_unique<hardware::DbControllerDirectory>(*db_, bus_);
    manager_ = std::make_unique<hardware::HardwareManager>(*directory_, hardware::DefaultTransportFactory(nullptr));
    // The service reads the time through this lambda, so it sees the fixed now_ of the fixture
    // however long the test takes.
    hardware_ = std::make_unique<hardware::HardwareService>(*db_, bus_, *manager_, [this] { return now_; });
    guard_ = bridges::MakeHardwareFlowGuard(*db_, *hardware_);

    AddDevice("ph", "pH probe", "online");
    AddDevice("pump", "Pump", "sleeping");
    AddDevice("ec", "EC probe", "offline");  // no fallback configured
  }
  void TearDown() override {
    // Taken down in the reverse of the order in SetUp, since each object was built on earlier
    // ones, and all before the base fixture goes.
    guard_.reset();
    hardware_.reset();
    manager_.reset();
    directory_.reset();
    MigratedDbTest::TearDown();
  }

  void AddDevice(const std::string& id, const std::string& name, const std::string& status) {
    db::Device d;
    d.ID = id;
    d.Name = name;
    // The pump is stored as a SENSOR too. What makes it count as commanded in these tests is the
    // type of the node that names it, not the type of the device.
    d.Type = "SENSOR";
    d.Status = status;
    // The same instant the service's clock returns, so no device has aged by the time it is
    // checked.
    d.CreatedAt = d.UpdatedAt = now_;
    Status st = db::InsertDevice(*db_, d);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  // Stores the node text as given, which lets tests plant graphs that do not parse. A deleted flow
  // is inserted first and then soft-deleted, so its row and its nodes remain.
  void AddFlow(const std::string& id, const std::string& name, const std::string& nodes, bool deleted = false) {
    db::Flow f;
    f.ID = id;
    f.Name = name;
    f.NodesJSON = nodes;
    ASSERT_TRUE(db::InsertFlow(*db_, f).ok());
    if (deleted) {
      ASSERT_TRUE(db::SoftDeleteFlow(*db_, id).ok());
    }
  }

  // The arguments follow the field order of PreFlightIssue. All seven are strings, so swapping two
  // of them still compiles and shows up only as a failed comparison.
  static PreFlightIssue Issue(const std::string& flowId, const std::string& flowName, const std::string& label,
                              const std::string& deviceId, const std::string& deviceName, const std::string& status,
                              const std::string& reason) {
    return PreFlightIssue{flowId, flowName, label, deviceId, deviceName, status, reason};
  }

  db::Time now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  bus::EventBus bus_;
  std::unique_ptr<hardware::DbControllerDirectory> directory_;
  std::unique_ptr<hardware::HardwareManager> manager_;
  std::unique_ptr<hardware::HardwareService> hardware_;
  std::shared_ptr<FlowGuard> guard_;
};

// Every node whose parameters carry a device id, whatever its type, in node order; nodes without
// one, with an empty one, one of another kind, or parameters that are no object, take no part.
constexpr const char* kMixedNodes = R"([
  {"id": "s", "type": "START"},
  {"id": "r", "type": "SENSOR_READ", "params": {"deviceId": "ph", "label": "Read pH"}},
  {"id": "l", "type": "LOG", "params": {"deviceId": "ec", "label": "Log EC"}},
  {"id": "a", "type": "ACTUATOR_SET", "params": {"deviceId": "pump", "label": "Pump on", "action": "ON"}},
  {"id": "g", "type": "SENSOR_READ", "params": {"deviceId": "ghost"}},
  {"id": "x", "type": "SENSOR_READ", "params": {"deviceId": ""}},
  {"id": "n", "type": "SENSOR_READ", "params": {"deviceId": 7}},
  {"id": "t", "type": "SENSOR_READ", "params": "ph"},
  {"id": "e", "type": "END"}])";

// Gathering does not look the devices up: ghost is listed although no such device is stored.
TEST_F(FlowGuardTest, GathersEveryDeviceNamingNodeInOrder) {
  AddFlow("f1", "Mixed", kMixedNodes);
  auto devices = guard_->DevicesOf("f1");
  ASSERT_TRUE(devices.ok()) << devices.error().Message();
  std::vector<std::string> got;
  // Joined into one text so that a mismatch prints readably. A node without a label ends in a bare
  // bar, as in "ghost|SENSOR_READ|".
  for (const DeviceEntry& d : *devices) got.push_back(d.DeviceID + "|" + d.NodeType + "|" + d.NodeLabel);
  EXPECT_EQ(got, (std::vector<std::string>{"ph|SENSOR_READ|Read pH", "ec|LOG|Log EC", "pump|ACTUATOR_SET|Pump on",
                                           "ghost|SENSOR_READ|"}));
}

// Four devices are gathered from this graph and three become issues, still in node order. A device
// that is not stored is reported with the name "Unknown" and the status "missing".
TEST_F(FlowGuardTest, CheckStampsEveryIssueWithTheFlowAndItsStoredName) {
  AddFlow("f1", "Mixed", kMixedNodes);
  auto r = guard_->Check("f1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->CanExecute);
  // The online probe passes; the sleeping pump is refused only because a command is sent to it.
  EXPECT_EQ(r->Issues,
            (std::vector<PreFlightIssue>{
                Issue("f1", "Mixed", "Log EC", "ec", "EC probe", "offline", "NO_FALLBACK"),
                Issue("f1", "Mixed", "Pump on", "pump", "Pump", "sleeping", "CONTROLLER_SLEEPING_NO_COMMAND"),
                Issue("f1", "Mixed", "", "ghost", "Unknown", "missing", "DEVICE_NOT_FOUND"),
            }));
}

TEST_F(FlowGuardTest, CheckOutcomes) {
  AddFlow("ok", "Reads", R"([{"id": "r", "type": "SENSOR_READ", "params": {"deviceId": "ph"}},
                             {"id": "w", "type": "SENSOR_READ", "params": {"deviceId": "pump"}}])");
  AddFlow("none", "No devices", R"([{"id": "s", "type": "START"}, {"id": "e", "type": "END"}])");
  AddFlow("empty", "No nodes", "");
  AddFlow("gone", "Deleted", R"([{"id": "a", "type": "ACTUATOR_SET", "params": {"deviceId": "ec"}}])", true);
  AddFlow("broken", "Broken", "[{");
  AddFlow("wrong", "Wrong kind", R"({"id": "s"})");

  // A check that fails returns an error and no verdict, which differs from one that succeeds and
  // answers that the flow cannot execute. For failing cases the last two fields are not looked at.
  struct Case {
    std::string flowId;
    bool fails;
    bool canExecute;
    std::size_t issues;
  };
  const std::vector<Case> cases = {
      {"ok", false, true, 0},       // online, and a sleeping sensor that is only read
      {"none", false, true, 0},     // nothing to check
      {"empty", false, true, 0},    // no graph stored
      {"unknown", false, true, 0},  // no such flow: no devices
      {"gone", false, false, 1},    // a soft-deleted flow is still checked
      {"broken", true, false, 0},   // nodes that do not parse
      {"wrong", true, false, 0},    // nodes that are no list
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flowId);
    auto r = guard_->Check(c.flowId);
    ASSERT_EQ(r.ok(), !c.fails) << (r.ok() ? "" : r.error().Message());
    // A failed result holds no verdict to read.
    if (c.fails) continue;
    EXPECT_EQ(r->CanExecute, c.canExecute);
    EXPECT_EQ(r->Issues.size(), c.issues);
  }
  auto gone = guard_->Check("gone");
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->Issues[0], Issue("gone", "Deleted", "", "ec", "EC probe", "offline", "NO_FALLBACK"));
  // Only the prefix is pinned, so the parser's own wording after it may change.
  EXPECT_TRUE(guard_->Check("broken").error().HasPrefix("invalid nodes json: "));
}

TEST_F(FlowGuardTest, CheckAllGathersBlockedFlowsInEntryOrderAndPassesUnreadableOnes) {
  AddFlow("a", "Stored A", R"([{"id": "r", "type": "SENSOR_READ", "params": {"deviceId": "ghost", "label": "G"}}])");
  AddFlow("b", "Stored B", R"([{"id": "r", "type": "SENSOR_READ", "params": {"deviceId": "ph"}}])");
  AddFlow("c", "Stored C", R"([{"id": "r", "type": "ACTUATOR_SET", "params": {"deviceId": "pump", "label": "P"}}])");
  AddFlow("broken", "Broken", "not json");

  // CheckAll is called through this interface, which takes pairs of flow id and name.
  FlowGuardControl& control = *guard_;
  // The entry's name wins over the stored one; an entry without a name takes the stored one.
  auto answer = control.CheckAll({{"c", ""}, {"broken", "Broken"}, {"b", "B"}, {"a", "Given A"}});
  // The unparsable flow leaves no error and no issue here, whereas Check on its own fails for such
  // a flow.
  EXPECT_TRUE(answer.error.ok());
  EXPECT_FALSE(answer.result.CanExecute);
  EXPECT_EQ(answer.result.Issues,
            (std::vector<PreFlightIssue>{
                Issue("c", "Stored C", "P", "pump", "Pump", "sleeping", "CONTROLLER_SLEEPING_NO_COMMAND"),
                Issue("a", "Given A", "G", "ghost", "Unknown", "missing", "DEVICE_NOT_FOUND"),
            }));

  // One flow that passes, one unreadable and one that does not exist: together they still leave
  // the way clear.
  auto clear = control.CheckAll({{"b", "B"}, {"broken", ""}, {"unknown", ""}});
  EXPECT_TRUE(clear.error.ok());
  EXPECT_TRUE(clear.result.CanExecute);
  EXPECT_TRUE(clear.result.Issues.empty());

  // With no entries there is nothing that could block.
  auto none = control.CheckAll({});
  EXPECT_TRUE(none.result.CanExecute);
}

TEST_F(FlowGuardTest, ADeviceQueryThatFailsBlocksTheFlow) {
  AddFlow("f1", "Reads", R"([{"id": "r", "type": "SENSOR_READ", "params": {"deviceId": "ph"}}])");
  // The devices table gone: the hardware service answers its one database issue.
  ASSERT_TRUE(db_->Try([](SQLite::Database& c) { c.exec("DROP TABLE devices"); }).ok());
  auto r = guard_->Check("f1");
  // The lost query comes back as a verdict with an issue, not as an error, so a caller that looks
  // only at ok() would miss it. The issue names the pseudo-device "system" and has no node label.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->CanExecute);
  EXPECT_EQ(r->Issues, (std::vector<PreFlightIssue>{
                           Issue("f1", "Reads", "", "system", "Database", "error", "DB_FETCH_FAILED"),
                       }));
}

}  // namespace
}  // namespace vm::scheduling
