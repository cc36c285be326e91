// The link client against the hub's stand-in: login, session, snapshots, reconnection, status.
#include <gtest/gtest.h>

#include "core/web_fetch.h"
#include "link_fixture.h"
#include "support/test_ca.h"

namespace vm::remote {
namespace {

bool IsType(const hubsim::Received& r, const char* type) { return r.type == type; }

TEST_F(LinkTest, LoginAnswersTheChallengeAndConnectReturnsAtAuthOk) {
  LinkClientManager& link = MakeLink();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(link.ConnectNow().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "ConnectNow waits for AUTH_OK, not its 3 s";
  json::Value status = link.GetStatus();
  EXPECT_TRUE(status["connected"].get<bool>());
  EXPECT_TRUE(status["running"].get<bool>());
  EXPECT_EQ(status["nodeId"], "machine-7");
  // The status masks the secret, even though the client needs the real one to log in.
  EXPECT_EQ(status["clusterSecret"], "***MASKED***");
  EXPECT_TRUE(status["lastConnectedAt"].is_string());
  EXPECT_TRUE(status["lastSnapshotAt"].is_null());

  auto responses = PayloadsOf("AUTH_RESPONSE");
  ASSERT_EQ(responses.size(), 1u);
  // This is the digest that the protocol tests expect for secret s3cret and nonce n0nce-42, so the
  // whole payload is pinned, and an extra key such as viewerCode would fail the comparison.
  EXPECT_EQ(responses[0], json::Parse(R"({"nodeID":"machine-7",
      "hmac":"ac79a6af181a7c95ec6e7edc751ed399e863681abf9d16bc7c7622718694991a"})"));
  EXPECT_EQ(hub_->Accepted(), 1u);
  ASSERT_TRUE(events_.Await(kConnectedTopic, 1));
  EXPECT_EQ(events_.Of(kConnectedTopic)[0].msg, "VML connected to Hub (" + hub_->HubUrl() + "), node=machine-7");
  // The event carries whole seconds of wall-clock time; the 5 s tolerance absorbs rounding and the
  // time the test itself takes.
  EXPECT_NEAR(static_cast<double>(events_.Of(kConnectedTopic)[0].timestamp),
              static_cast<double>(
                  std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                      .count()),
              5.0);
}

TEST_F(LinkTest, FailedLoginsReportTheirCauseToTheFirstConnect) {
  struct Case {
    hubsim::Script script;
    std::string error;  // its beginning
  };
  // The first two cases break the challenge step and the next two the verdict step. The last
  // scripts no message at all: the hub merely holds another secret, so the client's
  // correct-looking answer fails the hub's own check.
  const Case cases[] = {
      {{.firstMessage = R"({"type":"AUTH_CHALLENGE"})"}, "parse AUTH_CHALLENGE payload: "},
      {{.firstMessage = R"({"type":"AUTH_OK"})"}, R"(expected AUTH_CHALLENGE, got "AUTH_OK")"},
      {{.verdict = R"({"type":"AUTH_ERROR","payload":{"reason":"bad"}})"}, "hub rejected auth: bad"},
      {{.verdict = R"({"type":"HELLO"})"}, R"(unexpected auth result: "HELLO")"},
      {{.secret = "other"}, "hub rejected auth: bad hmac"},
  };
  // The event log spans all the cases, so case k waits for k events in total.
  std::size_t n = 0;
  for (const auto& c : cases) {
    hub_->SetScript(c.script);
    LinkClientManager& link = MakeLink();
    Status st = link.ConnectNow();
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_TRUE(st.error().HasPrefix(c.error)) << st.error().Message();
    EXPECT_FALSE(link.GetStatus()["connected"].get<bool>());
    // Each failed attempt of a loop still running is reported once (a loop stopped first would
    // report nothing).
    ASSERT_TRUE(events_.Await(kDisconnectedTopic, ++n));
    // Stops this loop before the next script is set, so that it cannot dial the hub again and add
    // a login or an event to the next case.
    link_.reset();
  }
  // Index 2 is the third case, the scripted AUTH_ERROR. It still reads attempt 1 because each case
  // has a new manager, whose count starts afresh.
  EXPECT_EQ(events_.Of(kDisconnectedTopic)[2].msg, "Connection lost (attempt 1): hub rejected auth: bad");
}

TEST_F(LinkTest, AnEmptyChallengeIsAnsweredWithTheHmacOfTheEmptyNonce) {
  // The payload carries no nonce field, which the client takes as an empty nonce. The script's own
  // nonce is emptied as well, so that the hub checks the answer against the same input.
  hub_->SetScript({.nonce = "", .firstMessage = R"({"type":"AUTH_CHALLENGE","payload":{}})"});
  ASSERT_TRUE(MakeLink().ConnectNow().ok());
  auto responses = PayloadsOf("AUTH_RESPONSE");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0]["hmac"], "91dfac70c5348b04e1babb8b421ac92cec08b565b49ca16130dccb72503647b7");
}

TEST_F(LinkTest, AHubSilentInTheLoginEndsTheAttemptAtTheWait) {
  hub_->SetScript({.firstMessage = ""});
  LinkTimings t = Quick();
  // Kept well below the 3 s connectWait, so the login's own timeout ends the attempt first and its
  // text reaches ConnectNow.
  t.authWait = 300ms;
  Status st = MakeLink(t).ConnectNow();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "read AUTH_CHALLENGE: i/o timeout");
}

TEST_F(LinkTest, TheViewerCodeIsReadAtEachLogin) {
  // The hub goes quiet after each login, so the session ends and the loop logs in again.
  LinkTimings t = Quick();
  // With no traffic after login, each session ends after 300 ms and the next login follows about
  // 50 ms later, so the changed setting is picked up without a call from the test.
  t.readDeadline = 300ms;
  t.backoff = [](int64_t) { return std::chrono::nanoseconds(50ms); };
  LinkClientManager& link = MakeLink(t);
  ASSERT_TRUE(link.ConnectNow().ok());
  {
    // The loop is running and reads these settings at its next login, so the change is made under
    // their mutex.
    std::lock_guard lk(config::VmlMutex());
    config::Mutable().VML.ViewerCode = "view-123";
  }
  ASSERT_TRUE(hub_->AwaitMessage([](const hubsim::Received& r) {
    return r.type == "AUTH_RESPONSE" && r.text.find("view-123") != std::string::npos;
  }));
  // Several logins may have happened by now. The first came before the change and has no
  // viewerCode key at all, rather than an empty one; the last carries the new code.
  auto responses = PayloadsOf("AUTH_RESPONSE");
  EXPECT_FALSE(responses[0].contains("viewerCode"));
  EXPECT_EQ(responses.back()["viewerCode"], "view-123");
}

TEST_F(LinkTest, SessionKeepsAliveAnswersPingsAndSkipsUnknownTypes) {
  LinkTimings t = Quick();
  // Three pings take about 450 ms, far inside the 5 s read deadline, so a lost session here would
  // mean that a message broke it.
  t.pingInterval = 150ms;
  // Messages the client cannot use sit between valid PINGs: an unknown type, text that is not
  // JSON, and an ERROR. The PONG for seq 8 shows that reading went on past them, and the last
  // PING, without a payload, is answered with seq 0.
  hub_->SetScript({.afterLogin = {{R"({"type":"PING","payload":{"seq":7}})"},
                                  {R"({"type":"HELLO"})"},
                                  {R"(not json)"},
                                  {R"({"type":"ERROR","payload":{"code":"X","message":"y"}})"},
                                  {R"({"type":"PING","payload":{"seq":8}})"},
                                  {R"({"type":"PING"})"}},
                   .answerPings = true});
  LinkClientManager& link = MakeLink(t);
  ASSERT_TRUE(link.ConnectNow().ok());
  ASSERT_TRUE(hub_->AwaitMessage([](const hubsim::Received& r) { return IsType(r, "PONG"); }, 3));
  ASSERT_TRUE(hub_->AwaitMessage([](const hubsim::Received& r) { return IsType(r, "PING"); }, 3));
  std::vector<int64_t> pongs;
  for (const auto& p : PayloadsOf("PONG")) pongs.push_back(p.value("seq", int64_t{-1}));
  EXPECT_EQ(pongs, (std::vector<int64_t>{7, 8, 0}));
  std::vector<int64_t> pings;
  for (const auto& p : PayloadsOf("PING")) pings.push_back(p.value("seq", int64_t{-1}));
  ASSERT_GE(pings.size(), 3u);
  // Pings go on while the test checks, so the list may be longer than 3 and the first three alone
  // are compared. They show that numbering starts at 1.
  EXPECT_EQ(std::vector<int64_t>(pings.begin(), pings.begin() + 3), (std::vector<int64_t>{1, 2, 3}));
  // The session is still open: nothing was lost.
  EXPECT_TRUE(link.GetStatus()["connected"].get<bool>());
  EXPECT_TRUE(events_.Of(kDisconnectedTopic).empty());
  // A single connection rules out a loss that was quickly repaired by a new login.
  EXPECT_EQ(hub_->Connections().size(), 1u);
}

TEST_F(LinkTest, SnapshotRequestsAreAnsweredAndCounted) {
  hub_->SetScript({.afterLogin = {{R"({"type":"REQ_REFRESH_SNAPSHOT"})"}, {R"({"type":"REQ_REFRESH_SNAPSHOT"})"}}});
  LinkClientManager& link = MakeLink();
  ASSERT_TRUE(link.ConnectNow().ok());
  ASSERT_TRUE(hub_->AwaitMessage([](const hubsim::Received& r) { return IsType(r, "RESP_SNAPSHOT"); }, 2));
  // The hub can hold the second answer before the client has counted it, so the counter is polled
  // instead of read once.
  ASSERT_TRUE(Eventually([&] { return link.GetStatus()["snapshotsServed"] == 2; }));
  EXPECT_TRUE(link.GetStatus()["lastSnapshotAt"].is_string());
  EXPECT_EQ(PayloadsOf("RESP_SNAPSHOT")[0]["sensors"][0]["id"], "a");
  // Each message text ends in a newline, which EncodeMessage adds, even for a document as large as
  // a snapshot.
  EXPECT_EQ(hub_->Messages().back().text.back(), '\n');

  // A snapshot that cannot be built is answered with an error, and the session goes on.
  snapshot_.fail = true;
  hub_->SetScript({.afterLogin = {{R"({"type":"REQ_REFRESH_SNAPSHOT"})"}}});
  // Connecting again replaces the live session, and the new login makes the hub play the new
  // script with its single request.
  ASSERT_TRUE(link.ConnectNow().ok());
  ASSERT_TRUE(hub_->AwaitMessage([](const hubsim::Received& r) { return IsType(r, "ERROR"); }));
  EXPECT_EQ(PayloadsOf("ERROR")[0], json::Parse(R"({"code":"SNAPSHOT_FAILED","message":"the database is locked"})"));
  // The failed request is not counted, and the two from the earlier session are kept: the counter
  // belongs to the manager, not to a session.
  EXPECT_EQ(link.GetStatus()["snapshotsServed"], 2);
  EXPECT_TRUE(link.GetStatus()["connected"].get<bool>());
}

TEST_F(LinkTest, ASilentHubEndsTheSessionOnceAndTheLoopRetries) {
  LinkTimings t = Quick();
  t.readDeadline = 400ms;
  std::mutex mu;
  std::vector<int64_t> asked;
  // Called from the link's loop while the test reads the vector, hence the lock. The answers are
  // 20 ms for attempts 1 and 2, then 60 s. That long wait parks the loop, so no fourth attempt or
  // further call comes while the test finishes; mu and asked live only as long as the test body.
  t.backoff = [&](int64_t n) {
    std::lock_guard lk(mu);
    asked.push_back(n);
    return n < 3 ? std::chrono::nanoseconds(20ms) : std::chrono::nanoseconds(60s);
  };
  LinkClientManager& link = MakeLink(t);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(link.ConnectNow().ok());
  ASSERT_TRUE(events_.Await(kDisconnectedTopic, 3));
  const auto events = events_.Of(kDisconnectedTopic);
  EXPECT_EQ(events[0].msg, "Connection lost (attempt 1): read: i/o timeout");
  // The second session had logged in too, since its error is the session's read and not the
  // login's. The count still went from 1 to 2, so in this run a successful login did not restart
  // it.
  EXPECT_EQ(events[1].msg, "Connection lost (attempt 2): read: i/o timeout");
  // start is taken before the dial, so the time to the first loss covers the login plus the full
  // 400 ms of silence.
  EXPECT_GE(events[0].at - start, 400ms);
  ASSERT_TRUE(hub_->AwaitClosed(1));
  EXPECT_FALSE(hub_->Connections()[0].closeFrame) << "the node ends a connection without a close frame";
  // The wait before the fourth attempt is asked for after the third event.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return asked.size() >= 3;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(asked, (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(LinkTest, DisconnectPublishesOnceInASessionAndNeverWhileIdle) {
  LinkClientManager& link = MakeLink();
  // Disconnecting with nothing running must be harmless and silent; the exact event count at the
  // end would expose an event published here.
  link.DisconnectNow();
  EXPECT_FALSE(link.GetStatus()["running"].get<bool>());
  ASSERT_TRUE(link.ConnectNow().ok());
  link.DisconnectNow();
  ASSERT_TRUE(events_.Await(kDisconnectedTopic, 1));
  ASSERT_TRUE(hub_->AwaitClosed(1));
  EXPECT_FALSE(hub_->Connections()[0].closeFrame);
  json::Value status = link.GetStatus();
  EXPECT_FALSE(status["running"].get<bool>());
  EXPECT_FALSE(status["connected"].get<bool>());
  // A connect replaces a session without an event for the old one.
  ASSERT_TRUE(link.ConnectNow().ok());
  ASSERT_TRUE(link.ConnectNow().ok());
  // The first connection was ended by DisconnectNow and the second by being replaced, which leaves
  // the third open for the next call.
  ASSERT_TRUE(hub_->AwaitClosed(2));
  link.DisconnectNow();
  ASSERT_TRUE(events_.Await(kDisconnectedTopic, 2));
  // Waiting for two events cannot show that there was no third. Shutting down first flushes any
  // late one, so the exact count below means something. TearDown shuts the bus down again, so a
  // second call has to be acceptable.
  bus_.Shutdown();  // every delivery made
  const auto events = events_.Of(kDisconnectedTopic);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].msg, "[VML] Manually disconnected from Hub");
  EXPECT_EQ(events[1].msg, "[VML] Manually disconnected from Hub");
}

TEST_F(LinkTest, ConnectChecksTheSettingsFirst) {
  LinkClientManager& link = MakeLink();
  // The settings are read at each call, so one manager serves all the cases. Each step repairs the
  // earlier problem and leaves the next: no URL, then no secret, then a plain-text URL to another
  // machine.
  SetVml({.Enabled = true, .HubURL = "", .ClusterSecret = "s3cret"});
  EXPECT_EQ(link.ConnectNow().error().Message(), "hub_url is not configured");
  SetVml({.Enabled = true, .HubURL = hub_->HubUrl(), .ClusterSecret = ""});
  EXPECT_EQ(link.ConnectNow().error().Message(), "cluster_secret is not configured");
  // The host is from a range reserved for documentation; the scheme check answers before any dial,
  // so nothing is sent there.
  SetVml({.Enabled = true, .HubURL = "ws://192.0.2.10:9000", .ClusterSecret = "s3cret"});
  EXPECT_EQ(link.ConnectNow().error().Message(), "hub_url must use wss:// for a hub on another machine");
  EXPECT_FALSE(link.GetStatus()["running"].get<bool>());
  // Start meets the same checks but gives the test no error to read, so the refusal shows in
  // running staying false.
  link.Start();
  EXPECT_FALSE(link.GetStatus()["running"].get<bool>());
  SetVml({.Enabled = true, .HubURL = hub_->HubUrl(), .ClusterSecret = ""});
  link.Start();
  EXPECT_FALSE(link.GetStatus()["running"].get<bool>());

  // A port where nobody listens: the dial's error comes back at once.
  unsigned short closed = 0;
  {
    // A hub is opened and destroyed just to learn a port that was free a moment ago and now has no
    // listener.
    hubsim::HubSim gone;
    closed = gone.Port();
  }
  SetVml({.Enabled = true, .HubURL = "ws://127.0.0.1:" + std::to_string(closed), .ClusterSecret = "s3cret"});
  Status st = link.ConnectNow();
  ASSERT_FALSE(st.ok());
  // Only the beginning is compared, since what follows is the cause of the failed dial, whose
  // wording depends on the platform.
  EXPECT_TRUE(st.error().HasPrefix("dial ws://127.0.0.1:" + std::to_string(closed) + "/v1/node: "))
      << st.error().Message();
}

TEST_F(LinkTest, StartRunsTheLoopWithTheSettingsOfThatMoment) {
  LinkClientManager& link = MakeLink();
  auto cancel = link.Start();
  ASSERT_TRUE(events_.Await(kConnectedTopic, 1));
  EXPECT_TRUE(link.GetStatus()["running"].get<bool>());
  // A second Start leaves the first loop running; Stop ends both.
  (void)link.Start();
  ASSERT_TRUE(events_.Await(kConnectedTopic, 2));
  const auto stopping = std::chrono::steady_clock::now();
  link.Stop();
  // The bound lies below the 5 s read deadline, so a Stop that merely waited for the blocked reads
  // to expire would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s) << "both connections are closed, not timed out";
  EXPECT_FALSE(link.GetStatus()["running"].get<bool>());
  EXPECT_FALSE(link.GetStatus()["connected"].get<bool>());
  ASSERT_TRUE(hub_->AwaitClosed(1));
  ASSERT_TRUE(hub_->AwaitClosed(2));
  // The first loop has already ended, so this checks that a canceller may be called after Stop.
  cancel();
}

// Adds a certificate authority of the test's own; the plain hub from LinkTest still starts but is
// not dialled, because each test points the settings at a TLS hub.
class SecureLinkTest : public LinkTest {
 protected:
  testsupport::TestCa ca_;
};

TEST_F(SecureLinkTest, WssChecksTheCertificateAndItsName) {
  ASSERT_TRUE(ca_.Ok()) << ca_.Error();
  const web::Trust trust = web::Trust::FromFile(ca_.CaFile());
  {
    auto cert = ca_.Issue({"localhost"});
    hubsim::HubSim hub({.tls = standin::TlsIdentity{cert.certPem, cert.keyPem}});
    ASSERT_TRUE(hub.Ok()) << hub.Error();
    SetVml({.Enabled = true, .HubURL = hub.HubUrl("localhost"), .ClusterSecret = "s3cret"});
    LinkClientManager& link = MakeLink(Quick(), &trust);
    ASSERT_TRUE(link.ConnectNow().ok());
    EXPECT_EQ(hub.Accepted(), 1u);
    link_.reset();
    // Trusting only the system's store, the same hub is refused.
    const web::Trust system = web::Trust::System();
    Status st = MakeLink(Quick(), &system).ConnectNow();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().HasPrefix("dial wss://localhost:")) << st.error().Message();
    // The link was given the address of system, which ends with this block, so it is destroyed
    // first.
    link_.reset();
  }
  // Issued by the authority the client trusts but for a different host name, so the name check is
  // the one thing left that can refuse it.
  auto other = ca_.Issue({"hub.other.test"});
  hubsim::HubSim hub({.tls = standin::TlsIdentity{other.certPem, other.keyPem}});
  ASSERT_TRUE(hub.Ok()) << hub.Error();
  SetVml({.Enabled = true, .HubURL = hub.HubUrl("localhost"), .ClusterSecret = "s3cret"});
  Status st = MakeLink(Quick(), &trust).ConnectNow();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().HasPrefix("dial wss://localhost:" + std::to_string(hub.Port()) + "/v1/node: "))
      << st.error().Message();
  // The refusal comes during the TLS handshake, before the hub has accepted a link.
  EXPECT_EQ(hub.Accepted(), 0u);
}

// The protocol's own times, unshortened: PINGs every 15 s from seq 1, and a session that ends
// 35 s after the hub's last message.
TEST_F(LinkTest, RealTimeKeepAliveAndSilence) {
  // Keeps the default times; only the back-off is stretched, so that a second session cannot add
  // pings or events to the record.
  LinkTimings t;
  t.backoff = [](int64_t) { return std::chrono::nanoseconds(60s); };
  LinkClientManager& link = MakeLink(t);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(link.ConnectNow().ok());
  // The default limit of 30 s would expire before the 35 s of silence have passed.
  ASSERT_TRUE(events_.Await(kDisconnectedTopic, 1, 50s));
  const auto ended = events_.Of(kDisconnectedTopic)[0].at - start;
  EXPECT_GE(ended, 35s);
  EXPECT_LT(ended, 40s);
  std::vector<hubsim::Received> pings;
  for (const auto& m : hub_->Messages())
    if (m.type == "PING") pings.push_back(m);
  // Pings fall at about 15 s and 30 s; a third would be due at 45 s, after the session has ended
  // at about 35 s. The hub does not answer them, so they do not prolong it.
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_NE(pings[0].text.find(R"("seq":1)"), std::string::npos);
  EXPECT_NE(pings[1].text.find(R"("seq":2)"), std::string::npos);
  EXPECT_GE(pings[0].at - start, 14s);
  // Measured from before the dial, so this allows a little more than the gap between the two
  // pings, which has no login in it.
  EXPECT_LT(pings[0].at - start, 17s);
  EXPECT_GE(pings[1].at - pings[0].at, 14s);
  EXPECT_LT(pings[1].at - pings[0].at, 16s);
}

// The real back-off: against a port that refuses, attempts 2 and 3 follow about 2 s and 4 s after
// the one before, each within a quarter.
TEST_F(LinkTest, RealTimeBackoffAfterRefusedDials) {
  unsigned short closed = 0;
  {
    hubsim::HubSim gone;
    closed = gone.Port();
  }
  SetVml({.Enabled = true, .HubURL = "ws://127.0.0.1:" + std::to_string(closed), .ClusterSecret = "s3cret"});
  LinkTimings t = Quick();
  // An empty function selects the client's built-in back-off in place of the 60 s from Quick.
  t.backoff = {};
  LinkClientManager& link = MakeLink(t);
  link.Start();
  ASSERT_TRUE(events_.Await(kDisconnectedTopic, 3, 20s));
  const auto e = events_.Of(kDisconnectedTopic);
  EXPECT_TRUE(e[0].msg.rfind("Connection lost (attempt 1): dial ws://127.0.0.1:", 0) == 0) << e[0].msg;
  const auto first = e[1].at - e[0].at;
  const auto second = e[2].at - e[1].at;
  // A refused dial takes almost no time, so the gap between two loss events is nearly the wait
  // itself. With a quarter either way, 2 s gives 1.5 to 2.5 s and 4 s gives 3 to 5 s; the upper
  // bounds add 100 ms for the dial and delivery.
  EXPECT_GE(first, 1500ms);
  EXPECT_LE(first, 2600ms);
  EXPECT_GE(second, 3000ms);
  EXPECT_LE(second, 5100ms);
}

}  // namespace
}  // namespace vm::remote
