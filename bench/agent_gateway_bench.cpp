// The agent gateway through vm::http::Server over 8 keep-alive loopback connections: POST
// /api/v1/agent/query of "get_system_status" (token check, rate limit, the tool, its audit entry
// handed to the background writer) beside GET /api/v1/agent/health in the same run (the same token
// check and rate limit, no tool, no audit). The rate limit is set far above the load.
//
// Counters: p50_us and p99_us of one request's round trip over every request of the run; for the
// query, audit_missing: the entries not in the table once the writer has drained (0 when every
// query left its row).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "board/driver_registry.h"
#include "core/bus.h"
#include "core/config.h"
#include "core/embedded_fs.h"
#include "core/log.h"
#include "core/time_service.h"
#include "gateway/gateway_api.h"
#include "gateway/mcp_server.h"
#include "hardware/calibration.h"
#include "hardware/device_command.h"
#include "hardware/hardware_manager.h"
#include "hardware/hardware_service.h"
#include "hardware/port_orchestrator.h"
#include "hardware/sensor_reader.h"
#include "hardware/template_manager.h"
#include "http/router.h"
#include "http/server.h"
#include "inventory/device_service.h"
#include "loopback_client.h"
#include "notify/notification_service.h"
#include "scheduling/active_plan_service.h"

// Named apart: the bench programs are compiled together in batches.
namespace agent_gateway_bench {

using namespace std::chrono_literals;
using vm::bench::Percentile;

// Each connection has one request in flight at a time, so at most 8 requests are under way
// together and one benchmark iteration sends 8 * 100 = 800.
constexpr int kConnections = 8;
constexpr int kRequestsPerConnection = 100;  // per benchmark iteration

// The process-wide services the tools stand on, over a fresh database, with no controller.
class GatewayRig {
 public:
  // Services are built in dependency order, and the serving thread starts last: a throw in an
  // earlier step then leaves no running thread behind, whose destruction would end the process.
  GatewayRig() : db_("vm_agent_gateway_bench") {
    // db_ holds a null database when its folder or file could not be made, so this check has to
    // come before the first dereference below.
    if (!db_.db) throw std::runtime_error(db_.error);
    vm::log::Init(vm::log::Options{.level = "WARN", .file = "", .toStdout = true});
    auto& cfg = vm::config::Mutable();
    // Must equal the bearer token that Request writes into the header, or no round trip would
    // answer 200.
    cfg.AgentGateway.AuthToken = "bench-token";
    cfg.AgentGateway.RateLimit = 1'000'000'000;
    vm::db::Database& db = *db_.db;
    templates_ = std::make_unique<vm::hardware::TemplateManager>(db_.dir + "/custom_templates");
    templates_->InitTemplatesEmbedded(vm::EmbeddedFS::Get());
    vm::board::InitDrivers(drivers_);
    conversions_ = std::make_unique<vm::hardware::ConversionServices>(&vm::EmbeddedFS::Get());
    directory_ = std::make_unique<vm::hardware::DbControllerDirectory>(db, bus_);
    manager_ =
        std::make_unique<vm::hardware::HardwareManager>(*directory_, vm::hardware::DefaultTransportFactory(nullptr));
    liveness_ = std::make_unique<vm::hardware::HardwareService>(db, bus_, *manager_);
    commands_ =
        std::make_unique<vm::hardware::DeviceCommandService>(db, bus_, *templates_, drivers_, *manager_, *conversions_);
    // The reader gets a bare pointer to commands_, which stays the owner; the destructor therefore
    // drops the reader first.
    reader_ = std::make_unique<vm::hardware::SensorReader>(db, bus_, *templates_, drivers_, *manager_, *conversions_,
                                                           *liveness_, commands_.get());
    ports_ = std::make_unique<vm::hardware::PortOrchestrator>(db, *templates_);
    devices_ = std::make_unique<vm::inventory::DeviceService>(db, bus_, *templates_, *ports_);
    time_ = std::make_unique<vm::TimeService>(nullptr);
    plans_ = std::make_unique<vm::scheduling::ActivePlanService>(
        vm::scheduling::ActivePlanService::Options{.db = db, .bus = bus_, .calendar = time_.get()});
    notifications_ = std::make_unique<vm::notify::NotificationService>(db, "", false, nullptr);
    const vm::gateway::ToolServices services{.db = db,
                                             .time = *time_,
                                             .plans = *plans_,
                                             .devices = *devices_,
                                             .reader = *reader_,
                                             .commands = *commands_,
                                             .units = conversions_->units,
                                             .notifications = notifications_.get()};
    auto gw = vm::gateway::InitServer(db, vm::gateway::MakeTools(services), "bench");
    // A null gateway inside a successful result counts as a failure too; the value is looked at
    // only once ok() holds.
    if (!gw.ok() || !*gw) throw std::runtime_error("the gateway did not start");
    gateway_ = *gw;
    const vm::http::Router::Group api = router_.Prefix("/api");
    // The routes are handed a bare pointer, so gateway_ is kept until the server has stopped. They
    // are registered before serving begins, so the router is not changed while requests are
    // dispatched.
    vm::gateway::RegisterAgentRoutes(api.Sub("/v1"), gateway_.get());
    server_ = std::make_unique<vm::http::Server>([this](vm::http::Request& r) { return router_.Dispatch(r); });
    // Port 0 lets the system pick a free port, which Port() then reports to the clients.
    if (!server_->Listen("0").ok()) throw std::runtime_error("listen");
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Teardown runs against the flow of requests: first the server stops and its thread is joined,
  // then the audit writer shuts down, then the gateway goes, and last the services in reverse
  // order of construction, so that none outlives one it was built on.
  ~GatewayRig() {
    (void)server_->Shutdown(5s);
    serving_.join();
    server_.reset();
    gateway_->audit.Shutdown();
    gateway_.reset();
    notifications_.reset();
    plans_.reset();
    devices_.reset();
    ports_.reset();
    reader_.reset();
    commands_.reset();
    liveness_.reset();
    manager_.reset();
    directory_.reset();
    // Work still on the bus's pool finishes here, while the database, templates, drivers,
    // conversions and clock are still alive; they go with the members afterwards.
    bus_.Executor().WaitIdle();
  }

  int Port() const { return server_->Port(); }
  vm::gateway::MCPServer& Gateway() { return *gateway_; }

 private:
  // Declared first and so destroyed last, after everything that was built over the database.
  vm::bench::TempDatabase db_;
  vm::bus::EventBus bus_;
  std::unique_ptr<vm::hardware::TemplateManager> templates_;
  vm::board::Registry drivers_;
  std::unique_ptr<vm::hardware::ConversionServices> conversions_;
  std::unique_ptr<vm::hardware::DbControllerDirectory> directory_;
  std::unique_ptr<vm::hardware::HardwareManager> manager_;
  std::unique_ptr<vm::hardware::HardwareService> liveness_;
  std::unique_ptr<vm::hardware::DeviceCommandService> commands_;
  std::unique_ptr<vm::hardware::SensorReader> reader_;
  std::unique_ptr<vm::hardware::PortOrchestrator> ports_;
  std::unique_ptr<vm::inventory::DeviceService> devices_;
  std::unique_ptr<vm::TimeService> time_;
  std::unique_ptr<vm::scheduling::ActivePlanService> plans_;
  std::unique_ptr<vm::notify::NotificationService> notifications_;
  std::shared_ptr<vm::gateway::MCPServer> gateway_;
  vm::http::Router router_;
  std::unique_ptr<vm::http::Server> server_;
  std::thread serving_;
};

// One round trip in microseconds; a negative number when it failed or did not answer 200.
double RoundTrip(vm::bench::LoopbackConnection& conn, const std::string& request) {
  const auto start = std::chrono::steady_clock::now();
  // The first 12 characters cover the version and the status code. An empty or shorter reply
  // compares unequal and also gives -1.
  if (conn.Exchange(request).compare(0, 12, "HTTP/1.1 200") != 0) return -1;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Content-Length is sent even without a body: the health GET carries 0 and no Content-Type, while
// the query's JSON body gives 28.
std::string Request(const std::string& method, const std::string& path, const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bench-token\r\n" +
         (body.empty() ? "" : "Content-Type: application/json\r\n") + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Every connection sends `perConnection` requests on a thread of its own; the round trips of all.
bool Load(std::vector<std::unique_ptr<vm::bench::LoopbackConnection>>& conns, const std::string& request,
          int perConnection, std::vector<double>& out) {
  // One vector per connection, sized before the threads start, lets each thread append to its own
  // without a lock.
  std::vector<std::vector<double>> times(conns.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < conns.size(); ++i)
    threads.emplace_back([&, i] {
      // The index is captured by value because the loop goes on changing it; the rest is captured
      // by reference and outlives the threads, which are joined below.
      for (int n = 0; n < perConnection; ++n) times[i].push_back(RoundTrip(*conns[i], request));
    });
  for (auto& t : threads) t.join();
  bool ok = true;
  for (const auto& t : times)
    for (double us : t) {
      // A failed trip is still appended as -1, but turns the result false. `out` is added to, not
      // cleared, so the caller collects the times of several calls.
      ok = ok && us >= 0;
      out.push_back(us);
    }
  return ok;
}

void Run(benchmark::State& state, const std::string& request, bool audited) {
  // Each call builds its own rig and database, so the audit count starts from an empty table. The
  // connections are declared after the rig and thus close before the server shuts down.
  GatewayRig rig;
  std::vector<std::unique_ptr<vm::bench::LoopbackConnection>> conns;
  for (int i = 0; i < kConnections; ++i) conns.push_back(std::make_unique<vm::bench::LoopbackConnection>(rig.Port()));
  std::vector<double> warm;
  // 5 requests on each of 8 connections, 40 in all, stay out of the percentiles but do leave audit
  // entries.
  Load(conns, request, 5, warm);
  std::vector<double> times;
  for (auto _ : state) {
    if (!Load(conns, request, kRequestsPerConnection, times)) {
      state.SkipWithError("a request failed");
      return;
    }
  }
  // Percentile expects ascending samples. With 800 times, p99 has rank 0.99 * 799 = 791.01 and
  // lies just above sorted[791].
  std::sort(times.begin(), times.end());
  state.SetItemsProcessed(static_cast<int64_t>(times.size()));
  state.counters["p50_us"] = Percentile(times, 0.5);
  state.counters["p99_us"] = Percentile(times, 0.99);
  if (audited) {
    // Entries are written in the background, so counting before the drain would report queued ones
    // as missing.
    rig.Gateway().audit.Drain();
    auto page = rig.Gateway().audit.List({});
    // Warm-up queries count as well: 3 iterations expect 3 * 800 + 40 = 2440 entries. If the
    // listing fails, all of them are reported missing.
    const int64_t expected = static_cast<int64_t>(times.size() + warm.size());
    state.counters["audit_missing"] = static_cast<double>(page.ok() ? expected - page->total : expected);
  }
}

void BM_AgentQuery_SystemStatus(benchmark::State& state) {
  Run(state, Request("POST", "/api/v1/agent/query", R"({"tool":"get_system_status"})"), true);
}
void BM_AgentHealth(benchmark::State& state) { Run(state, Request("GET", "/api/v1/agent/health", ""), false); }

// Wall time is used because the load runs on other threads while the benchmark's own thread mostly
// waits in join.
BENCHMARK(BM_AgentQuery_SystemStatus)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_AgentHealth)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace agent_gateway_bench
