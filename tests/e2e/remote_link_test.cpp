// The remote link in the running server: its REST routes, the vml section of config.yaml, a
// session with the hub's stand-in, the events it leaves and its place in the stop.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "harness.h"
#include "hub_sim.h"

namespace vm::e2e {
namespace {

struct EventRow {
  std::string category, severity, source, message;
};

std::vector<EventRow> EventsOf(const ServerProcess& srv, const std::string& type) {
  SQLite::Database db(srv.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
  db.setBusyTimeout(5000);
  SQLite::Statement q(db,
                      "SELECT category, severity, source, message FROM system_events WHERE event_type = ? ORDER BY id");
  q.bind(1, type);
  std::vector<EventRow> out;
  while (q.executeStep())
    out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                   q.getColumn(3).getString()});
  return out;
}

HttpReply Put(const ServerProcess& srv, const std::string& body) {
  return Http("PUT", srv.Url("/api/system/vml/config"), body, kJson);
}
HttpReply Post(const ServerProcess& srv, const std::string& what) {
  return Http("POST", srv.Url("/api/system/vml/" + what), "", kJson);
}

TEST(RemoteLinkE2E, SettingsConnectDisconnectAndStop) {
  hubsim::HubSim hub;
  ASSERT_TRUE(hub.Ok()) << hub.Error();
  hub.SetScript({.secret = "s3cret", .afterLogin = {{R"({"type":"REQ_REFRESH_SNAPSHOT"})"}}, .answerPings = true});

  ServerProcess srv;
  srv.SetEnv("VML.ENABLED", "true");
  srv.SetEnv("VML.HUB_URL", hub.HubUrl());
  srv.StartHealthy();
  // Enabled without a secret: the server runs, the link stays idle.
  ASSERT_TRUE(WaitFor([&] { return Contains(srv.Log(), "[VML] cluster_secret not configured"); }));
  HttpReply status = Http("GET", srv.Url("/api/system/vml/status"));
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_FALSE(Data(status)["running"].get<bool>());
  EXPECT_TRUE(Data(status)["enabled"].get<bool>());
  EXPECT_EQ(Data(status)["clusterSecret"], "");

  HttpReply noSecret = Post(srv, "connect");
  EXPECT_EQ(noSecret.status, 400);
  EXPECT_EQ(Body(noSecret)["error"], "cluster_secret is not configured");
  EXPECT_EQ(Put(srv, "").status, 400);

  // A plain-text hub elsewhere is refused; a port that refuses gives the dial's error.
  ASSERT_EQ(Put(srv, R"({"enabled":true,"hubUrl":"ws://192.0.2.10:9","clusterSecret":"s3cret"})").status, 200);
  HttpReply far = Post(srv, "connect");
  EXPECT_EQ(far.status, 400);
  EXPECT_EQ(Body(far)["error"], "hub_url must use wss:// for a hub on another machine");
  const int closedPort = FreeTcpPort();
  ASSERT_EQ(Put(srv, R"({"enabled":true,"hubUrl":"ws://127.0.0.1:)" + std::to_string(closedPort) + R"("})").status,
            200);
  HttpReply refused = Post(srv, "connect");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(Contains(Body(refused)["error"].get<std::string>(),
                       "dial ws://127.0.0.1:" + std::to_string(closedPort) + "/v1/node: "))
      << refused.body;
  // The failed attempt is stored as the loop's lost connection; the loop goes on retrying until
  // the disconnect.
  ASSERT_TRUE(WaitFor([&] { return !EventsOf(srv, "VML_DISCONNECTED").empty(); }));
  EXPECT_EQ(EventsOf(srv, "VML_DISCONNECTED")[0].message.rfind("Connection lost (attempt 1): dial ws://127.0.0.1:", 0),
            0u);
  ASSERT_EQ(Post(srv, "disconnect").status, 200);
  const std::size_t lostBefore = EventsOf(srv, "VML_DISCONNECTED").size();

  HttpReply put = Put(srv, R"({"enabled":true,"hubUrl":")" + hub.HubUrl() +
                               R"(","clusterSecret":"s3cret","nodeLabel":"greenhouse","viewerCode":"v-1"})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Body(put)["message"], "VML configuration updated successfully");
  EXPECT_EQ(
      Sorted(Data(put)),
      json::Map({{"enabled", true}, {"hubUrl", hub.HubUrl()}, {"nodeLabel", "greenhouse"}, {"hasViewerCode", true}}));
  status = Http("GET", srv.Url("/api/system/vml/status"));
  EXPECT_EQ(Data(status)["clusterSecret"], "***MASKED***");
  EXPECT_EQ(Data(status)["viewerCode"], "***MASKED***");
  EXPECT_FALSE(Contains(status.body, "s3cret"));
  // The status sent back as it came keeps both secrets.
  ASSERT_EQ(Put(srv, json::Dump(Data(status))).status, 200);
  EXPECT_TRUE(Data(Http("GET", srv.Url("/api/system/vml/status")))["hasViewerCode"].get<bool>());

  // Connected: the answer comes at AUTH_OK, and the hub's snapshot request is answered.
  HttpReply connect = Post(srv, "connect");
  ASSERT_EQ(connect.status, 200) << connect.body;
  EXPECT_EQ(Body(connect)["message"], "Connection attempt initiated");
  EXPECT_TRUE(Data(connect)["connected"].get<bool>());
  ASSERT_TRUE(hub.AwaitMessage([](const hubsim::Received& r) { return r.type == "RESP_SNAPSHOT"; }));
  const json::Value login = json::Parse(hub.Messages()[0].text)["payload"];
  EXPECT_EQ(login["viewerCode"], "v-1");
  const json::Value snapshot = json::Parse(hub.Messages()[1].text)["payload"];
  EXPECT_TRUE(snapshot["sensors"].is_array());
  EXPECT_TRUE(snapshot["program"].is_null());
  ASSERT_TRUE(WaitFor([&] { return EventsOf(srv, "VML_CONNECTED").size() == 1; }));

  // A disconnect in a session leaves one event.
  HttpReply off = Post(srv, "disconnect");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(Body(off)["message"], "VML disconnected successfully");
  EXPECT_FALSE(Data(off)["running"].get<bool>());
  ASSERT_TRUE(WaitFor([&] { return EventsOf(srv, "VML_DISCONNECTED").size() > lostBefore; }));
  const auto lost = EventsOf(srv, "VML_DISCONNECTED");
  ASSERT_EQ(lost.size(), lostBefore + 1);
  EXPECT_EQ(lost.back().message, "[VML] Manually disconnected from Hub");
  EXPECT_EQ(lost.back().category, "VML");
  EXPECT_EQ(lost.back().severity, "WARNING");
  EXPECT_EQ(lost.back().source, "VMLClient");
  ASSERT_TRUE(hub.AwaitClosed(1));
  EXPECT_FALSE(hub.Connections()[0].closeFrame);

  // {"enabled":true} alone keeps the URL, the secret and the label and clears the viewer code;
  // the file keeps the other sections and is readable by its owner alone.
  ASSERT_EQ(Put(srv, R"({"enabled":true})").status, 200);
  const std::string file = ReadFile(srv.Dir() + "/config.yaml");
  EXPECT_TRUE(Contains(file, "s3cret"));
  EXPECT_TRUE(Contains(file, hub.HubUrl()));
  EXPECT_TRUE(Contains(file, "greenhouse"));
  EXPECT_FALSE(Contains(file, "v-1"));
  EXPECT_TRUE(Contains(file, "server:"));
  EXPECT_TRUE(Contains(file, "database:"));
  struct stat st {};
  ASSERT_EQ(::stat((srv.Dir() + "/config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(Data(Http("GET", srv.Url("/api/system/vml/status")))["hasViewerCode"].get<bool>());
  // The whole configuration route reads the rewritten file.
  HttpReply cfg = Http("GET", srv.Url("/api/system/config"));
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  EXPECT_FALSE(Contains(cfg.body, "s3cret"));

  // A stop in a session closes the socket.
  ASSERT_EQ(Post(srv, "connect").status, 200);
  ASSERT_TRUE(hub.AwaitConnections(2));
  EXPECT_EQ(srv.Stop(), 0);
  const std::string log = srv.Log();
  ASSERT_TRUE(Contains(log, "Stop: stopping the remote link"));
  ASSERT_TRUE(Contains(log, "Stop: draining and closing the event bus"));
  EXPECT_LT(log.find("Stop: stopping the remote link"), log.find("Stop: draining and closing the event bus"));
  ASSERT_TRUE(hub.AwaitClosed(hub.Connections().back().id));
  EXPECT_FALSE(hub.Connections().back().closeFrame);
  EXPECT_FALSE(Contains(srv.Log(), "s3cret"));
}

TEST(RemoteLinkE2E, WithoutAHubUrlConnectIsRefusedAndDisconnectIsIdle) {
  ServerProcess srv;
  srv.StartHealthy();
  ASSERT_TRUE(WaitFor([&] { return Contains(srv.Log(), "[VML] Disabled in config.yaml"); }));
  HttpReply noHub = Post(srv, "connect");
  EXPECT_EQ(noHub.status, 400);
  EXPECT_EQ(Body(noHub)["error"], "hub_url is not configured");
  HttpReply off = Post(srv, "disconnect");
  ASSERT_EQ(off.status, 200);
  EXPECT_FALSE(Data(off)["running"].get<bool>());
  EXPECT_FALSE(Data(off)["connected"].get<bool>());
  EXPECT_TRUE(Data(off)["lastConnectedAt"].is_null());
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_TRUE(EventsOf(srv, "VML_DISCONNECTED").empty());
}

}  // namespace
}  // namespace vm::e2e
