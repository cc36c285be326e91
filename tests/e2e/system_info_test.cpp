// The system's own views for the web UI: status with the database ping and the uptime, the
// version and what the update check found, against changelog servers on loopback.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "harness.h"
#include "stand_in.h"
#include "support/scripted_http_server.h"
#include "support/test_ca.h"

namespace vm::e2e {
namespace {

using testsupport::ScriptedHttpServer;
using testsupport::TestCa;
using namespace std::chrono_literals;

constexpr const char* kChangelog = R"([{"version":"0.1.0"},{"version":"9.0.0"}])";
constexpr const char* kNetworkFailed =
    "⚠️ [UpdateChecker] Network request failed (remote server down or SSL issue)";

// The lines of the server's log that hold every one of `parts`.
size_t CountLines(const std::string& log, std::initializer_list<std::string> parts) {
  std::istringstream in(log);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

// The start-up check runs in the background; a test that changes the changelog's answer waits
// for it first, so that it is not the check that sees the change.
bool StartupCheckDone(const ServerProcess& srv) {
  return WaitFor([&] { return CountLines(srv.Log(), {"📊 [UpdateChecker] Check completed"}) >= 1; });
}

std::vector<std::string> Keys(const json::Value& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

TEST(SystemStatus, AnswersOnlineWithTheDatabaseAndAGrowingUptime) {
  ServerProcess srv;
  srv.StartHealthy();
  auto r = Http("GET", srv.Url("/api/system/status"));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value body = Body(r);
  // No success wrapper: these four members and nothing else.
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"dbConnected", "session", "status", "uptimeSeconds"})) << r.body;
  EXPECT_TRUE(body["session"].is_null());
  EXPECT_EQ(body["status"], "online");
  EXPECT_EQ(body["dbConnected"], true);
  ASSERT_TRUE(body["uptimeSeconds"].is_number()) << r.body;
  const double first = body["uptimeSeconds"].get<double>();
  EXPECT_GE(first, 0);
  EXPECT_LT(first, 60);  // counted from this process's start, not the machine's
  EXPECT_EQ(first, static_cast<double>(static_cast<int64_t>(first)));  // whole seconds
  EXPECT_TRUE(WaitFor([&] {
    return Body(Http("GET", srv.Url("/api/system/status")))["uptimeSeconds"].get<double>() > first;
  })) << "uptime did not grow";
}

TEST(SystemInfo, BeforeAnyCheckShowsNoUpdate) {
  ServerProcess srv;  // the harness points the check at a loopback port nobody answers
  srv.StartHealthy();
  auto r = Http("GET", srv.Url("/api/system/info"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"downloadURLLinux":"","downloadURLWindows":"","latestVersion":"","os":"windows",)"
                    R"("updateAvailable":false,"version":"0.1.0"},"success":true})");
  // The start-up check ran in the background, failed, and changed nothing.
  EXPECT_TRUE(WaitFor([&] { return CountLines(srv.Log(), {"WARN", kNetworkFailed}) == 1; })) << srv.Log();
  EXPECT_EQ(Data(Http("GET", srv.Url("/api/system/info")))["updateAvailable"], false);
}

TEST(SystemInfo, ACheckFindsTheNewerVersionAndA404KeepsIt) {
  ScriptedHttpServer changelog;
  ASSERT_TRUE(changelog.Ok()) << changelog.Error();
  changelog.Answer(200, kChangelog);
  ServerProcess srv;
  srv.SetEnv("VM_UPDATE_BASE_URL", changelog.BaseUrl());
  srv.StartHealthy();
  ASSERT_TRUE(StartupCheckDone(srv)) << srv.Log();

  auto r = Http("POST", srv.Url("/api/system/info/check"));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value found = Data(r);
  EXPECT_EQ(Body(r)["success"], true);
  EXPECT_EQ(found["updateAvailable"], true) << r.body;
  EXPECT_EQ(found["latestVersion"], "9.0.0");
  EXPECT_EQ(found["os"], "windows");
  EXPECT_EQ(found["version"], "0.1.0");
  EXPECT_EQ(found["downloadURLWindows"], "https://vornamarks.com/downloads/vornamarks-windows-amd64.zip");
  EXPECT_EQ(found["downloadURLLinux"], "https://vornamarks.com/downloads/vornamarks-linux-arm64.zip");
  EXPECT_EQ(Data(Http("GET", srv.Url("/api/system/info"))), found);

  changelog.Answer(404, "not here");
  auto again = Http("POST", srv.Url("/api/system/info/check"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Data(again), found);
  EXPECT_EQ(CountLines(srv.Log(), {"WARN", "⚠️ [UpdateChecker] HTTP status error", R"("statusCode":404)"}), 1u)
      << srv.Log();
  EXPECT_EQ(CountLines(srv.Log(), {"WARN", "[UpdateChecker]"}), 1u) << srv.Log();

  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_EQ(CountLines(srv.Log(), {"Stop: stopping the update checker"}), 1u) << srv.Log();
  EXPECT_EQ(CountLines(srv.Log(), {"[UpdateChecker] Periodic checker stopping."}), 1u) << srv.Log();
}

TEST(SystemInfo, TwoChecksAtOnceMakeOneRequest) {
  ScriptedHttpServer changelog;
  ASSERT_TRUE(changelog.Ok()) << changelog.Error();
  changelog.Answer(200, kChangelog);
  ServerProcess srv;
  srv.SetEnv("VM_UPDATE_BASE_URL", changelog.BaseUrl());
  srv.StartHealthy();
  // The start-up check first, so that it is not one of the two.
  ASSERT_TRUE(StartupCheckDone(srv)) << srv.Log();
  ASSERT_EQ(changelog.Requests(), 1);

  changelog.Hold();
  auto first = std::async(std::launch::async, [&] { return Http("POST", srv.Url("/api/system/info/check")); });
  ASSERT_TRUE(WaitFor([&] { return changelog.Requests() == 2; }));
  auto second = std::async(std::launch::async, [&] { return Http("POST", srv.Url("/api/system/info/check")); });
  // The first run is in debug mode: the second check says that it waits.
  ASSERT_TRUE(WaitFor([&] { return CountLines(srv.Log(), {"A manual check is running; waiting for it"}) == 1; }))
      << srv.Log();
  changelog.Release();
  const HttpReply a = first.get();
  const HttpReply b = second.get();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(Data(a)["latestVersion"], "9.0.0");
  EXPECT_EQ(Data(b), Data(a));
  EXPECT_EQ(changelog.Requests(), 2);
}

TEST(SystemInfo, AnUntrustedCertificateFailsTheCheckAndKeepsTheStatus) {
  ScriptedHttpServer changelog;
  ScriptedHttpServer tls(true);
  ASSERT_TRUE(changelog.Ok()) << changelog.Error();
  ASSERT_TRUE(tls.Ok()) << tls.Error();
  changelog.Answer(200, kChangelog);
  tls.Answer(200, R"([{"version":"10.0.0"}])");
  ServerProcess srv;
  srv.SetEnv("VM_UPDATE_BASE_URL", changelog.BaseUrl());
  srv.StartHealthy();
  ASSERT_TRUE(StartupCheckDone(srv)) << srv.Log();
  const json::Value found = Data(Http("POST", srv.Url("/api/system/info/check")));
  ASSERT_EQ(found["latestVersion"], "9.0.0");

  changelog.RedirectTo(tls.Url("/changelog.json"));
  auto r = Http("POST", srv.Url("/api/system/info/check"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r), found);
  // The answer can reach the test before the server's log line reaches its file.
  EXPECT_TRUE(WaitFor([&] {
    return CountLines(srv.Log(), {"WARN", kNetworkFailed, "certificate"}) == 1;
  })) << srv.Log();
  EXPECT_EQ(tls.Requests(), 0);
}

TEST(SystemInfo, AnHttpsBaseAddressIsCertificateChecked) {
  ScriptedHttpServer tls(true);
  ASSERT_TRUE(tls.Ok()) << tls.Error();
  tls.Answer(200, kChangelog);
  ServerProcess srv;
  srv.SetEnv("VM_UPDATE_BASE_URL", tls.BaseUrl());
  srv.StartHealthy();
  auto r = Http("POST", srv.Url("/api/system/info/check"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["updateAvailable"], false);
  EXPECT_EQ(Data(r)["latestVersion"], "");
  // The start-up check and the manual one.
  EXPECT_TRUE(WaitFor([&] {
    return CountLines(srv.Log(), {"WARN", kNetworkFailed, "certificate"}) == 2;
  })) << srv.Log();
  EXPECT_EQ(tls.Requests(), 0);
}

// --- the check over HTTPS with a CA of the test's own (VM_CA_FILE) ---

// A changelog stand-in over HTTPS with a certificate of `ca` for `names`.
std::unique_ptr<standin::StandIn> HttpsChangelog(TestCa& ca, const std::vector<std::string>& names) {
  auto cert = ca.Issue(names);
  auto server =
      std::make_unique<standin::StandIn>(standin::Options{.tls = standin::TlsIdentity{cert.certPem, cert.keyPem}});
  server->Route("GET", "/changelog.json", {.headers = {{"Content-Type", "application/json"}}, .body = kChangelog});
  return server;
}

TEST(SystemInfo, TheCheckReadsAnHttpsChangelogThroughTheCaFile) {
  TestCa ca;
  ASSERT_TRUE(ca.Ok()) << ca.Error();
  auto changelog = HttpsChangelog(ca, {"127.0.0.1"});
  ASSERT_TRUE(changelog->Ok()) << changelog->Error();
  ServerProcess srv;
  srv.SetEnv("VM_CA_FILE", ca.CaFile());
  srv.SetEnv("VM_UPDATE_BASE_URL", changelog->BaseUrl());
  srv.StartHealthy();
  ASSERT_TRUE(StartupCheckDone(srv)) << srv.Log();
  auto r = Http("POST", srv.Url("/api/system/info/check"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["updateAvailable"], true) << r.body;
  EXPECT_EQ(Data(r)["latestVersion"], "9.0.0");
  EXPECT_EQ(Data(Http("GET", srv.Url("/api/system/info")))["latestVersion"], "9.0.0");
  const auto requests = changelog->Requests();
  ASSERT_EQ(requests.size(), 2u);  // the start-up check and this one
  EXPECT_EQ(requests[1].target, "/changelog.json");
  EXPECT_EQ(CountLines(srv.Log(), {"INFO", "trust the CA file of VM_CA_FILE alone", ca.CaFile()}), 1u) << srv.Log();
  EXPECT_EQ(CountLines(srv.Log(), {"WARN", "[UpdateChecker]"}), 0u) << srv.Log();
}

// Each case ends in the update checker's certificate WARN, with no request reaching the stand-in.
TEST(SystemInfo, AnUntrustedOrMisnamedCertificateFailsTheCheck) {
  TestCa ca;
  ASSERT_TRUE(ca.Ok()) << ca.Error();
  testsupport::TempDir dir("no-ca");
  struct Case {
    const char* name;
    std::vector<std::string> names;  // in the stand-in's certificate
    std::string caFile;              // VM_CA_FILE; empty: unset, the system's store
    bool startupError;               // the ERROR of an unusable CA file at start-up
  };
  const Case cases[] = {
      {"the system's store does not know the test CA", {"127.0.0.1"}, "", false},
      {"a certificate for another name, the CA trusted", {"other.test"}, ca.CaFile(), false},
      {"a CA file that does not exist", {"127.0.0.1"}, dir / "missing-ca.pem", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changelog = HttpsChangelog(ca, c.names);
    ASSERT_TRUE(changelog->Ok()) << changelog->Error();
    ServerProcess srv;
    if (!c.caFile.empty()) srv.SetEnv("VM_CA_FILE", c.caFile);
    srv.SetEnv("VM_UPDATE_BASE_URL", changelog->BaseUrl());
    srv.StartHealthy();
    auto r = Http("POST", srv.Url("/api/system/info/check"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Data(r)["latestVersion"], "");
    // The start-up check and the manual one.
    EXPECT_TRUE(WaitFor([&] {
      return CountLines(srv.Log(), {"WARN", kNetworkFailed, "certificate"}) == 2;
    })) << srv.Log();
    EXPECT_EQ(CountLines(srv.Log(), {"ERROR", "VM_CA_FILE", "missing-ca.pem"}), c.startupError ? 1u : 0u) << srv.Log();
    EXPECT_TRUE(changelog->Requests().empty());
    EXPECT_EQ(srv.Stop(), 0);
  }
}

TEST(SystemInfo, ARedirectFromHttpsToHttpIsRefused) {
  TestCa ca;
  ASSERT_TRUE(ca.Ok()) << ca.Error();
  auto secure = HttpsChangelog(ca, {"127.0.0.1"});
  standin::StandIn plain;
  ASSERT_TRUE(secure->Ok() && plain.Ok());
  plain.Route("GET", "/changelog.json", {.body = R"([{"version":"10.0.0"}])"});
  ServerProcess srv;
  srv.SetEnv("VM_CA_FILE", ca.CaFile());
  srv.SetEnv("VM_UPDATE_BASE_URL", secure->BaseUrl());
  srv.StartHealthy();
  ASSERT_TRUE(StartupCheckDone(srv)) << srv.Log();
  const json::Value found = Data(Http("POST", srv.Url("/api/system/info/check")));
  ASSERT_EQ(found["latestVersion"], "9.0.0");

  secure->Route("GET", "/changelog.json", {.status = 302, .headers = {{"Location", plain.Url("/changelog.json")}}});
  auto r = Http("POST", srv.Url("/api/system/info/check"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r), found);
  EXPECT_EQ(CountLines(srv.Log(),
                       {"WARN", kNetworkFailed, "refused a redirect from https to " + plain.Url("/changelog.json")}),
            1u)
      << srv.Log();
  EXPECT_TRUE(plain.Requests().empty());
}

// The defaults themselves are never reached from a test: the update check keeps the harness's
// closed port, and the other services' settings are only read so far.
TEST(SystemInfo, InvalidBaseAddressesAreLoggedAtStartUp) {
  ServerProcess srv;
  const char* settings[] = {"VM_TELEGRAM_API_URL",   "VM_DOH_URL",         "VM_OPENAI_BASE_URL",
                            "VM_ANTHROPIC_BASE_URL", "VM_GEMINI_BASE_URL", "VM_OLLAMA_CLOUD_URL"};
  for (const char* s : settings) srv.SetEnv(s, "ftp://127.0.0.1/x");
  srv.StartHealthy();
  for (const char* s : settings)
    EXPECT_EQ(CountLines(srv.Log(), {"WARN", std::string("Ignoring invalid ") + s, "ftp://127.0.0.1/x"}), 1u)
        << s << "\n"
        << srv.Log();
  EXPECT_EQ(CountLines(srv.Log(), {"Ignoring invalid VM_UPDATE_BASE_URL"}), 0u) << srv.Log();
}

}  // namespace
}  // namespace vm::e2e
