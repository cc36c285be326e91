// Sensor reads through the running server: a refresh samples the simulated board and stores the
// trimmed mean, a failing test falls back to its default, and a battery board checking in over UDP
// is put to sleep and has its burst stored.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "board_sim.h"
#include "core/json.h"
#include "harness.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;

// Checks how sensor samples become stored readings, for a board the server asks and for a battery
// board that reports by itself. Small helpers create controllers and sensors through the HTTP API
// and return their ids, which the tests use in later paths and payloads. The first test scripts
// the board's replies in a fixed order, so its requests must keep that order too. The second plays
// the board by hand, sending a HELLO and then a TELEMETRY datagram, and polls the API for the
// effects.
std::string CreateController(ServerProcess& srv, json::Value body) {
  auto r = Http("POST", srv.Url("/api/hardware/controllers"), json::Dump(body), kJson);
  EXPECT_EQ(r.status, 201) << r.body;
  return Body(r)["data"].value("id", "");
}

// Creates an enabled sensor under the given controller and returns its id. The config is taken by
// value because the driver id is written into it, replacing one the caller may have set, before it
// is moved into the request. A wrong status is only recorded with EXPECT, since ASSERT cannot be
// used in a function that returns a value.
std::string CreateSensor(ServerProcess& srv, const std::string& controller, const std::string& name,
                         const std::string& port, json::Value config) {
  config["driverId"] = "capacitive_soil_moisture";
  auto r = Http("POST", srv.Url("/api/hardware/devices"),
                json::Dump(json::Value{{"name", name},
                                       {"type", "SENSOR"},
                                       {"isEnabled", true},
                                       {"hardware", {{"parentId", controller}, {"port", port}}},
                                       {"config", std::move(config)}}),
                kJson);
  EXPECT_EQ(r.status, 201) << r.body;
  return Body(r)["data"].value("id", "");
}

// Builds a rule that answers a single ANALOG command. As it is used up after one reply, several in
// a row play back a sequence of different samples.
sim::Rule Analog(double value) {
  sim::Rule rule;
  rule.cmd = "ANALOG";
  rule.reply = json::Value{{"ok", 1}, {"value", value}};
  rule.times = 1;
  return rule;
}

TEST(SensorRead, RefreshStoresTheTrimmedMeanAndTestFallsBackToItsDefault) {
  sim::Script script;
  // Trimming the lowest and highest of 10, 11 and 40 leaves 11, while a plain mean would give
  // about 20.3, so the result shows which one was used.
  script.rules = {Analog(10), Analog(11), Analog(40)};
  sim::Rule refuse;
  refuse.cmd = "ANALOG";
  refuse.error = "adc busy";
  // The refusal stands last, so it takes effect once the three one-shot values are used up.
  script.rules.push_back(refuse);
  sim::BoardSim board(script);
  auto udp = board.StartUdp(0);
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  ServerProcess srv;
  srv.StartHealthy();

  const std::string cid =
      CreateController(srv, {{"name", "Bench"},
                             {"type", "Arduino_Uno_R4_WiFi"},
                             {"connection", {{"type", "network"}, {"ip", "127.0.0.1"}, {"port", *udp}}}});
  // The sample count matches the three scripted values; a fourth sample would already meet the
  // refusal.
  const std::string moisture = CreateSensor(srv, cid, "Moisture", "A0", {{"sampling", {{"count", 3}, {"delayMs", 1}}}});
  // The default of 7 differs from the scripted samples, so it cannot be mistaken for a measured
  // value.
  const std::string fallback =
      CreateSensor(srv, cid, "Fallback", "A1",
                   {{"validation", {{"retryCount", 1}, {"fallbackAction", "useDefault"}, {"defaultValue", 7}}}});

  // A new controller is offline until its board has answered a liveness check.
  auto r = Http("POST", srv.Url("/api/hardware/controllers/" + cid + "/refresh"), "", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  // This refresh has to run before the other sensor's test, because it consumes the three good
  // replies.
  r = Http("POST", srv.Url("/api/hardware/devices/" + moisture + "/refresh"), "", kJson);
  EXPECT_EQ(r.status, 200) << r.body;
  // The whole body is compared, so an additional field would fail here as well.
  EXPECT_EQ(Body(r), json::Parse(R"({"success":true,"data":11})")) << r.body;
  r = Http("GET", srv.Url("/api/hardware/devices/" + moisture));
  // Reading the device back proves that the value was stored and not merely returned.
  EXPECT_EQ(Body(r)["data"]["lastReading"]["value"], 11) << r.body;
  EXPECT_EQ(Body(r)["data"]["status"], "online") << r.body;

  // The board now refuses every read: the test answers the configured default with its note.
  r = Http("POST", srv.Url("/api/hardware/devices/" + fallback + "/test"), "", kJson);
  EXPECT_EQ(r.status, 200) << r.body;
  const json::Value data = Body(r)["data"];
  EXPECT_EQ(data["raw"], 7) << r.body;
  EXPECT_EQ(data["value"], 7) << r.body;
  EXPECT_EQ(data["details"]["note"], "Fallback to Default") << r.body;
  // The fallback does not hide the cause: the answer is 200 with the default, yet the details
  // still carry the sampling error.
  EXPECT_NE(data["details"].value("error", "").find("no valid samples obtained"), std::string::npos) << r.body;

  // The two routes answer an unknown id differently: refresh with 500, reset-frozen with 404, and
  // the messages differ in their first letter.
  r = Http("POST", srv.Url("/api/hardware/devices/missing/refresh"), "", kJson);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "device not found") << r.body;
  r = Http("POST", srv.Url("/api/hardware/devices/missing/reset-frozen"), "", kJson);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Body(r)["error"], "Device not found") << r.body;
  // Resetting a sensor that is already online succeeds and leaves its status as it was.
  r = Http("POST", srv.Url("/api/hardware/devices/" + moisture + "/reset-frozen"), "", kJson);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Sensor frozen status reset successfully") << r.body;
  EXPECT_EQ(Body(r)["data"]["status"], "online") << r.body;
  EXPECT_EQ(srv.Stop(), 0);
}

// One datagram to the receiver and its answer, if one comes within `limit`.
std::optional<json::Value> Exchange(int port, const std::string& datagram, std::chrono::milliseconds limit = 5s) {
  // The socket is not bound explicitly; sending gives it a free local port, and the answer returns
  // there.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{};
  // The limit is split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000
  // µs.
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  // Without a receive timeout a lost datagram or a silent server would block recv forever.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[4096];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  // A timeout gives -1 and an empty datagram 0; both count as no answer.
  if (n <= 0) return std::nullopt;
  // The buffer has no terminating zero, so the parser gets exactly the n bytes received.
  return json::TryParse(std::string_view(buf, static_cast<size_t>(n)));
}

TEST(SensorRead, DeepSleepBoardIsPutToSleepAndItsBurstIsStored) {
  ServerProcess srv;
  srv.StartHealthy();
  const int port = std::stoi(srv.DeepSleepPort());

  // No port is given: this board calls in by itself and is recognised by its MAC address.
  const std::string cid = CreateController(srv, {{"name", "Battery"},
                                                 {"type", "Arduino_Uno_R4_WiFi"},
                                                 {"macAddress", "AA:BB:CC:00:11:22"},
                                                 {"operationMode", "deep_sleep"},
                                                 {"sleepInterval", 600},
                                                 {"connection", {{"type", "network"}, {"ip", "127.0.0.1"}}}});
  // The range of 0 to 50 matters for the burst below, where one sample lies outside it.
  const std::string probe =
      CreateSensor(srv, cid, "Probe", "A0", {{"validation", {{"range", {{"min", 0}, {"max", 50}}}}}});

  // The MAC is written in lower case with dashes, unlike the registered form, so the server must
  // match addresses regardless of spelling.
  auto hello = Exchange(port, R"({"type":"HELLO","mac":"aa-bb-cc-00-11-22"})");
  ASSERT_TRUE(hello.has_value()) << srv.Log();
  EXPECT_EQ((*hello)["sleep"], 600) << json::Dump(*hello);
  // Neither retries nor retryDelay is configured above, so these are the server's defaults, unlike
  // the sleep time of 600.
  EXPECT_EQ((*hello)["retries"], 3) << json::Dump(*hello);
  EXPECT_EQ((*hello)["retryDelay"], 5) << json::Dump(*hello);
  ASSERT_TRUE((*hello)["jobs"].is_array()) << json::Dump(*hello);
  // The controller has one sensor, hence one job, and the job carries the device id under which
  // the board reports its samples.
  ASSERT_EQ((*hello)["jobs"].size(), 1u) << json::Dump(*hello);
  EXPECT_EQ((*hello)["jobs"][0]["deviceId"], probe);
  EXPECT_EQ((*hello)["jobs"][0]["cmd"], "ANALOG");

  // The answer goes out before the status is written; give the write a moment.
  std::string status;
  EXPECT_TRUE(WaitFor([&] {
    status = Body(Http("GET", srv.Url("/api/hardware/controllers/" + cid)))["data"].value("status", "");
    return status == "sleeping";
  })) << status;

  // Readings are keyed by device id, each with its list of samples.
  const json::Value telemetry = {
      {"type", "TELEMETRY"}, {"mac", "AA:BB:CC:00:11:22"}, {"readings", {{probe, {20.1, 20.3, 85.0, 20.2, 20.2}}}}};
  auto answer = Exchange(port, json::Dump(telemetry));
  ASSERT_TRUE(answer.has_value()) << srv.Log();
  json::Value reading;
  // ASSERT is needed because converting a missing or non-numeric value below would fail.
  ASSERT_TRUE(WaitFor([&] {
    reading = Body(Http("GET", srv.Url("/api/hardware/devices/" + probe)))["data"]["lastReading"];
    return reading.is_object() && reading["value"].is_number();
  })) << json::Dump(reading);
  // 85.0 is outside the range and is dropped; the other four average 80.8 / 4 = 20.2. Trimming
  // alone, with 85.0 still in the list, would leave 20.2, 20.2 and 20.3, about 20.23, which the
  // tight tolerance rejects.
  EXPECT_NEAR(reading["value"].get<double>(), 20.2, 1e-9);

  // A read of a sleeping board's sensor answers what it pushed, without asking the board.
  auto r = Http("POST", srv.Url("/api/hardware/devices/" + probe + "/refresh"), "", kJson);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NEAR(Body(r)["data"].get<double>(), 20.2, 1e-9) << r.body;
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
