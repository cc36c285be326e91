// The outgoing exchange against a stand-in of our own over HTTPS, with a CA made for the test:
// bodies and headers as sent, streamed answers, stops, connection reuse, explicit addresses, the
// resolver seam, time limits and the trust; and the base-address settings.
#include "core/web_fetch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>

#include "stand_in.h"
#include "support/log_file.h"
#include "support/temp_files.h"
#include "support/test_ca.h"

namespace vm::web {
namespace {

using namespace std::chrono_literals;
using standin::Piece;
using standin::Reply;
using standin::StandIn;
using testsupport::TestCa;

// The pieces a streamed answer delivered, for the test thread to wait on.
class PieceLog {
 public:
  BodySink Sink() {
    return [this](const Answer& head, std::string_view piece) {
      std::lock_guard lock(mu_);
      status_ = head.status;
      contentType_ = head.Header("content-type");
      pieces_.emplace_back(piece);
      cv_.notify_all();
      return keepGoing_;
    };
  }
  bool Await(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return pieces_.size() >= n; });
  }
  std::vector<std::string> Pieces() const {
    std::lock_guard lock(mu_);
    return pieces_;
  }
  long Status() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string ContentType() const {
    std::lock_guard lock(mu_);
    return contentType_;
  }
  void StopAfterFirst() { keepGoing_ = false; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pieces_;
  long status_ = 0;
  std::string contentType_;
  bool keepGoing_ = true;
};

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s;
  return out;
}

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class WebExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.Ok()) << ca_.Error();
    cert_ = ca_.Issue({"127.0.0.1", "localhost"});
    ASSERT_FALSE(cert_.certPem.empty());
    server_ = std::make_unique<StandIn>(standin::Options{.tls = standin::TlsIdentity{cert_.certPem, cert_.keyPem}});
    ASSERT_TRUE(server_->Ok()) << server_->Error();
    trust_ = Trust::FromFile(ca_.CaFile());
    ASSERT_EQ(trust_.Certificates(), 1u) << trust_.Problem();
  }

  ClientOptions Trusting() { return ClientOptions{.trust = trust_}; }

  TestCa ca_;
  TestCa::Issued cert_;
  std::unique_ptr<StandIn> server_;
  Trust trust_;
};

TEST_F(WebExchangeTest, APostCarriesItsHeadersAndBodyAsSent) {
  server_->Route(
      "POST", "/bot42/sendMessage",
      {.status = 201, .headers = {{"Content-Type", "application/json"}, {"X-Seen", "yes"}}, .body = R"({"ok":true})"});
  Client client(Trusting());
  const std::string body = R"({"chat_id":-1001,"text":"pH 5.8 \u2714"})";
  auto a = client.Exchange(
      {.method = "POST",
       .url = server_->Url("/bot42/sendMessage?x=1"),
       .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}, {"X-Empty", ""}},
       .body = body});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(a->body, R"({"ok":true})");
  EXPECT_EQ(a->Header("x-seen"), "yes");
  EXPECT_EQ(a->url, server_->Url("/bot42/sendMessage?x=1"));

  const auto got = server_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/bot42/sendMessage?x=1");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer t0k");
  EXPECT_EQ(got[0].Header("Content-Length"), std::to_string(body.size()));
  bool empty = false;
  for (const auto& [k, v] : got[0].headers) empty = empty || (k == "X-Empty" && v.empty());
  EXPECT_TRUE(empty) << "a header with an empty value is sent";
  // Nothing of the client library's own: no Accept, no form content type.
  EXPECT_EQ(got[0].Header("Accept"), "");

  // Any method; an empty POST still sends its (empty) body.
  server_->Route("DELETE", "/x", {.status = 204});
  auto del = client.Exchange({.method = "DELETE", .url = server_->Url("/x")});
  ASSERT_TRUE(del.ok()) << del.error().Message();
  EXPECT_EQ(del->status, 204);
  auto post = client.Exchange({.method = "POST", .url = server_->Url("/y")});
  ASSERT_TRUE(post.ok()) << post.error().Message();
  EXPECT_EQ(post->status, 404);  // the stand-in's answer to an unknown route
  ASSERT_EQ(server_->Requests().size(), 3u);
  EXPECT_EQ(server_->Requests()[1].method, "DELETE");
  EXPECT_EQ(server_->Requests()[2].Header("Content-Length"), "0");
  EXPECT_EQ(server_->Requests()[2].Header("Content-Type"), "");

  // What would let a request say more than its caller meant is refused before anything is sent.
  EXPECT_FALSE(client.Exchange({.url = server_->Url("/"), .headers = {{"X-A", "1\r\nX-B: 2"}}}).ok());
  EXPECT_FALSE(client.Exchange({.method = "GET /x", .url = server_->Url("/")}).ok());
  EXPECT_FALSE(client.Exchange({.method = "GET", .url = "ftp://127.0.0.1/"}).ok());
  EXPECT_EQ(server_->Requests().size(), 3u);
}

TEST_F(WebExchangeTest, ABodyInPiecesReachesTheCallbackPieceByPiece) {
  // Each later piece is sent only when the test lets it go, after the one before it arrived; the
  // stand-in still pauses 200 ms before each.
  server_->Route("GET", "/events",
                 {.headers = {{"Content-Type", "text/event-stream"}},
                  .pieces = {Piece{"data: one\n\n"}, Piece{"data: two\n\n", 200ms, "second"},
                             Piece{"data: three\n\n", 200ms, "third"}}});
  Client client(Trusting());
  PieceLog log;
  auto exchange = std::async(std::launch::async,
                             [&] { return client.Exchange({.url = server_->Url("/events"), .onBody = log.Sink()}); });
  ASSERT_TRUE(log.Await(1));
  EXPECT_EQ(log.Pieces(), std::vector<std::string>{"data: one\n\n"});  // before the last is even sent
  EXPECT_EQ(log.Status(), 200);
  EXPECT_EQ(log.ContentType(), "text/event-stream");
  server_->Release("second");
  ASSERT_TRUE(log.Await(2));
  server_->Release("third");
  auto a = exchange.get();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "");  // it went to the callback
  EXPECT_EQ(log.Pieces(), (std::vector<std::string>{"data: one\n\n", "data: two\n\n", "data: three\n\n"}));
}

TEST_F(WebExchangeTest, ACallbackThatAnswersFalseEndsTheExchange) {
  server_->Route("GET", "/events", {.pieces = {Piece{"a"}, Piece{"b", 0ms, "never"}}});
  Client client(Trusting());
  PieceLog log;
  log.StopAfterFirst();
  auto a = client.Exchange({.url = server_->Url("/events"), .onBody = log.Sink()});
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(Holds(a.error().Message(), "ended by the body's receiver")) << a.error().Message();
  EXPECT_EQ(log.Pieces(), std::vector<std::string>{"a"});
  ASSERT_TRUE(server_->AwaitClosed(1));
  EXPECT_TRUE(server_->Connections()[0].closedByClient);
}

TEST_F(WebExchangeTest, AStopEndsAHeldExchangeAtOnceAndClosesItsConnection) {
  server_->Route("GET", "/getUpdates", {.body = "[]", .gate = "poll"});
  Client client(Trusting());
  std::stop_source stop;
  auto exchange = std::async(std::launch::async,
                             [&] { return client.Exchange({.url = server_->Url("/getUpdates")}, stop.get_token()); });
  ASSERT_TRUE(server_->AwaitRequests(1));
  stop.request_stop();
  ASSERT_EQ(exchange.wait_for(1s), std::future_status::ready) << "the stop took longer than a second";
  auto a = exchange.get();
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(IsStopped(a.error())) << a.error().Message();
  EXPECT_FALSE(IsTimeout(a.error()));
  EXPECT_EQ(a.error().Message(), "GET \"" + server_->Url("/getUpdates") + "\": stopped");
  ASSERT_TRUE(server_->AwaitClosed(1));
  EXPECT_TRUE(server_->Connections()[0].closedByClient);

  // A token already stopped sends nothing.
  auto again = client.Exchange({.url = server_->Url("/getUpdates")}, stop.get_token());
  EXPECT_TRUE(!again.ok() && IsStopped(again.error()));
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(WebExchangeTest, TwoExchangesOfOneClientUseOneConnection) {
  server_->Route("GET", "/a", {.body = "A"});
  server_->Route("POST", "/b", {.body = "B"});
  Client client(Trusting());
  auto a = client.Exchange({.url = server_->Url("/a")});
  auto b = client.Exchange({.method = "POST", .url = server_->Url("/b"), .body = "x"});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(a->body + b->body, "AB");
  const auto got = server_->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].connection, got[1].connection);
  EXPECT_EQ(server_->Connections().size(), 1u);
  EXPECT_EQ(client.IdleConnections(), 1u);

  // Two at once need two connections; both are kept, up to the client's limit.
  server_->Route("GET", "/slow", {.body = "S", .gate = "slow"});
  auto first = std::async(std::launch::async, [&] { return client.Exchange({.url = server_->Url("/slow")}); });
  ASSERT_TRUE(server_->AwaitRequests(3));
  auto second = std::async(std::launch::async, [&] { return client.Exchange({.url = server_->Url("/slow")}); });
  ASSERT_TRUE(server_->AwaitRequests(4));
  server_->Release("slow");
  ASSERT_TRUE(first.get().ok());
  ASSERT_TRUE(second.get().ok());
  EXPECT_EQ(server_->Connections().size(), 2u);
  EXPECT_EQ(client.IdleConnections(), 2u);

  Client single(ClientOptions{.maxIdleConnections = 1, .trust = trust_});
  auto x = std::async(std::launch::async, [&] { return single.Exchange({.url = server_->Url("/slow")}); });
  auto y = std::async(std::launch::async, [&] { return single.Exchange({.url = server_->Url("/slow")}); });
  ASSERT_TRUE(x.get().ok());
  ASSERT_TRUE(y.get().ok());
  EXPECT_EQ(single.IdleConnections(), 1u);
}

TEST_F(WebExchangeTest, AnExplicitAddressIsCheckedAgainstTheUrlsHost) {
  auto named = ca_.Issue({"bot.test"});
  auto other = ca_.Issue({"other.test"});
  StandIn bot({.tls = standin::TlsIdentity{named.certPem, named.keyPem}});
  StandIn wrong({.tls = standin::TlsIdentity{other.certPem, other.keyPem}});
  ASSERT_TRUE(bot.Ok() && wrong.Ok());
  bot.Route("GET", "/getMe", {.body = R"({"ok":true})"});
  wrong.Route("GET", "/getMe", {.body = R"({"ok":true})"});
  // No name is resolved on the way: the address is the caller's.
  std::vector<std::string> asked;
  ClientOptions options = Trusting();
  options.resolver = [&](const std::string& host, std::chrono::milliseconds) -> Result<std::string> {
    asked.push_back(host);
    return Error("no such host " + host);
  };
  Client client(options);
  auto a = client.Exchange({.url = bot.Url("/getMe", "bot.test"), .connectAddress = "127.0.0.1"});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->body, R"({"ok":true})");
  EXPECT_EQ(bot.Requests().at(0).Header("Host"), "bot.test:" + std::to_string(bot.Port()));

  auto b = client.Exchange({.url = wrong.Url("/getMe", "bot.test"), .connectAddress = "127.0.0.1"});
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(Holds(b.error().Message(), "certificate")) << b.error().Message();
  EXPECT_FALSE(IsDialFailure(b.error()));
  EXPECT_TRUE(wrong.Requests().empty());
  EXPECT_TRUE(asked.empty());
}

TEST_F(WebExchangeTest, TheResolverSeamIsTheOnlyLookUp) {
  auto named = ca_.Issue({"bot.test"});
  StandIn bot({.tls = standin::TlsIdentity{named.certPem, named.keyPem}});
  ASSERT_TRUE(bot.Ok());
  bot.Route("GET", "/getMe", {.body = "me"});
  std::vector<std::string> asked;
  bool answer = false;
  ClientOptions options = Trusting();
  options.resolver = [&](const std::string& host, std::chrono::milliseconds) -> Result<std::string> {
    asked.push_back(host);
    if (!answer) return Error("lookup " + host + ": refused");
    return std::string("127.0.0.1");
  };
  Client client(options);
  auto refused = client.Exchange({.url = bot.Url("/getMe", "bot.test")});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsDialFailure(refused.error())) << refused.error().Message();
  EXPECT_TRUE(Holds(refused.error().Message(), "lookup bot.test: refused")) << refused.error().Message();
  EXPECT_EQ(asked, std::vector<std::string>{"bot.test"});
  EXPECT_TRUE(bot.Connections().empty());

  answer = true;
  auto a = client.Exchange({.url = bot.Url("/getMe", "bot.test")});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->body, "me");
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(WebExchangeTest, TimeLimits) {
  server_->Route("GET", "/held", {.body = "late", .gate = "never"});
  Client client(ClientOptions{.limit = 300ms, .trust = trust_});
  auto a = client.Exchange({.url = server_->Url("/held")});
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(IsTimeout(a.error())) << a.error().Message();
  EXPECT_EQ(a.error().Message(), "GET \"" + server_->Url("/held") + "\": timed out after 300 ms");
  // A request's own limit replaces the client's; zero is none.
  auto own = client.Exchange({.url = server_->Url("/held"), .limit = 200ms});
  ASSERT_FALSE(own.ok());
  EXPECT_TRUE(Holds(own.error().Message(), "timed out after 200 ms")) << own.error().Message();

  // A server that takes the connection and never speaks TLS meets the handshake limit.
  const int quiet = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(quiet, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(quiet, 8), 0);
  socklen_t len = sizeof at;
  ::getsockname(quiet, reinterpret_cast<sockaddr*>(&at), &len);
  Client shy(ClientOptions{.tlsHandshakeLimit = 300ms, .trust = trust_});
  auto h = shy.Exchange({.url = "https://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/"});
  ::close(quiet);
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(Holds(h.error().Message(), "TLS handshake timeout after 300 ms")) << h.error().Message();
  EXPECT_FALSE(IsDialFailure(h.error()));

  // Nobody listening: a dial failure, at once.
  auto refused = client.Exchange({.url = "http://127.0.0.1:9/"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsDialFailure(refused.error())) << refused.error().Message();
}

TEST_F(WebExchangeTest, TrustIsTheCaFileAloneOrTheSystemStore) {
  server_->Route("GET", "/x", {.body = "x"});
  // The system's store knows nothing of the test CA.
  Client system(ClientOptions{.trust = Trust::System()});
  auto a = system.Exchange({.url = server_->Url("/x")});
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(Holds(a.error().Message(), "certificate")) << a.error().Message();

  // A file that cannot be read trusts nothing, rather than falling back to the system's store.
  testsupport::TempDir dir("trust");
  const Trust missing = Trust::FromFile(dir / "missing.pem");
  EXPECT_FALSE(missing.SystemStore());
  EXPECT_TRUE(Holds(missing.Problem(), "cannot read")) << missing.Problem();
  EXPECT_EQ(missing.Pem(), "");
  Client none(ClientOptions{.trust = missing});
  auto b = none.Exchange({.url = server_->Url("/x")});
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(Holds(b.error().Message(), "certificate")) << b.error().Message();

  testsupport::WriteFile(dir / "junk.pem", "not a certificate\n");
  EXPECT_TRUE(Holds(Trust::FromFile(dir / "junk.pem").Problem(), "no PEM certificate"));

  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_EQ(trust_.CaFile(), ca_.CaFile());
  EXPECT_TRUE(Holds(trust_.Pem(), "-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(Trust::System().SystemStore());
}

TEST_F(WebExchangeTest, RedirectsAreFollowedHopByHop) {
  StandIn plain;
  ASSERT_TRUE(plain.Ok());
  plain.Route("GET", "/changelog.json", {.body = "plain"});
  server_->Route("GET", "/to-http", {.status = 302, .headers = {{"Location", plain.Url("/changelog.json")}}});
  server_->Route("POST", "/see-other", {.status = 303, .headers = {{"Location", "/result"}}});
  server_->Route("POST", "/keep", {.status = 307, .headers = {{"Location", "/result"}}});
  server_->Route("*", "/result", {.body = "done"});
  auto named = ca_.Issue({"localhost"});
  StandIn elsewhere({.tls = standin::TlsIdentity{named.certPem, named.keyPem}});
  ASSERT_TRUE(elsewhere.Ok());
  elsewhere.Route("*", "/landing", {.body = "landed"});
  server_->Route("GET", "/away", {.status = 301, .headers = {{"Location", elsewhere.Url("/landing", "localhost")}}});
  Client client(Trusting());

  auto down = client.Exchange({.url = server_->Url("/to-http")});
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(Holds(down.error().Message(), "refused a redirect from https to " + plain.Url("/changelog.json")))
      << down.error().Message();
  EXPECT_TRUE(plain.Requests().empty());

  auto seeOther = client.Exchange({.method = "POST", .url = server_->Url("/see-other"), .body = "b"});
  ASSERT_TRUE(seeOther.ok()) << seeOther.error().Message();
  EXPECT_EQ(seeOther->body, "done");
  EXPECT_EQ(seeOther->url, server_->Url("/result"));
  auto keep = client.Exchange({.method = "POST", .url = server_->Url("/keep"), .body = "k"});
  ASSERT_TRUE(keep.ok()) << keep.error().Message();
  auto got = server_->Requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2].method, "GET");
  EXPECT_EQ(got[2].body, "");
  EXPECT_EQ(got[4].method, "POST");
  EXPECT_EQ(got[4].body, "k");

  // Credentials stay with their host.
  auto away = client.Exchange(
      {.url = server_->Url("/away"), .headers = {{"Authorization", "Bearer secret"}, {"Accept", "text/plain"}}});
  ASSERT_TRUE(away.ok()) << away.error().Message();
  EXPECT_EQ(away->body, "landed");
  ASSERT_EQ(elsewhere.Requests().size(), 1u);
  EXPECT_EQ(elsewhere.Requests()[0].Header("Authorization"), "");
  EXPECT_EQ(elsewhere.Requests()[0].Header("Accept"), "text/plain");
  EXPECT_EQ(server_->Requests().back().Header("Authorization"), "Bearer secret");

  server_->Route("GET", "/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
  Client few(ClientOptions{.maxRedirects = 2, .trust = trust_});
  auto loop = few.Exchange({.url = server_->Url("/loop")});
  ASSERT_FALSE(loop.ok());
  EXPECT_TRUE(Holds(loop.error().Message(), "stopped after 2 redirects")) << loop.error().Message();
}

TEST_F(WebExchangeTest, ACutMidwayIsABrokenBody) {
  server_->Route("GET", "/whole", {.body = "0123456789", .cutAfter = 4});
  server_->Route("GET", "/stream", {.pieces = {Piece{"data: a\n\n"}, Piece{"data: b\n\n"}}, .cutAfter = 1});
  Client client(Trusting());
  auto whole = client.Exchange({.url = server_->Url("/whole")});
  EXPECT_FALSE(whole.ok());
  PieceLog log;
  auto stream = client.Exchange({.url = server_->Url("/stream"), .onBody = log.Sink()});
  ASSERT_FALSE(stream.ok());
  EXPECT_FALSE(IsStopped(stream.error()));
  EXPECT_EQ(Joined(log.Pieces()), "data: a\n\n");
}

// --- base addresses ---

TEST(BaseUrl, AcceptsHttpAndHttpsAddressesOfAHost) {
  struct Case {
    const char* value;
    const char* base;  // nullptr: refused
  };
  // clang-format off
  const Case cases[] = {
      {"https://updates.example.org/",  "https://updates.example.org"},
      {"http://127.0.0.1:8080/mirror",  "http://127.0.0.1:8080/mirror"},
      {"http://127.0.0.1:8080/mirror/", "http://127.0.0.1:8080/mirror"},
      {"HTTPS://Mirror.example.org//",  "HTTPS://Mirror.example.org"},
      {"https://api.openai.com/v1",     "https://api.openai.com/v1"},
      {"https://[::1]:8443",            "https://[::1]:8443"},
      {"https://",                      nullptr},
      {"https:///x",                    nullptr},
      {"https://a.example.org/?x=1",    nullptr},
      {"https://a.example.org/#top",    nullptr},
      {"ftp://x",                       nullptr},
      {"updates.example.org",           nullptr},   // the scheme is part of the setting
      {"file:///etc/passwd",            nullptr},
      {"https://a example.org",         nullptr},
      {"https://user:pw@example.org",   nullptr},   // a password would end up in the log
      {"https://:443",                  nullptr},
      {"https://example.org:99999",     nullptr},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = ParseBaseUrl(c.value);
    if (c.base == nullptr) {
      EXPECT_FALSE(r.ok()) << c.value << " gave " << (r.ok() ? *r : "");
    } else {
      ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().Message();
      EXPECT_EQ(*r, c.base);
    }
  }
}

TEST(BaseUrl, AnInvalidValueOfEachSettingLogsAWarnAndTheDefaultIsUsed) {
  testsupport::TempDir dir("base-url-log");
  test::LogToFile(dir / "system.log");
  for (const auto& setting : kBaseUrlSettings) {
    SCOPED_TRACE(setting.env);
    ::unsetenv(setting.env);
    EXPECT_EQ(ReadBaseUrl(setting), setting.fallback);
    EXPECT_TRUE(ParseBaseUrl(setting.fallback).ok());
    ::setenv(setting.env, "", 1);
    EXPECT_EQ(ReadBaseUrl(setting), setting.fallback);
    ::setenv(setting.env, "http://127.0.0.1:9/", 1);
    EXPECT_EQ(ReadBaseUrl(setting), "http://127.0.0.1:9");
    ::setenv(setting.env, "ftp://127.0.0.1/x", 1);
    EXPECT_EQ(ReadBaseUrl(setting), setting.fallback);
    ::setenv(setting.env, "https://user:secret@127.0.0.1", 1);
    EXPECT_EQ(ReadBaseUrl(setting), setting.fallback);
    ::unsetenv(setting.env);
  }
  const std::string logged = test::LoggedText(dir / "system.log");
  test::LogToStdout();
  for (const auto& setting : kBaseUrlSettings) {
    std::istringstream in(logged);
    size_t warns = 0;
    for (std::string line; std::getline(in, line);)
      if (Holds(line, "WARN") && Holds(line, std::string("Ignoring invalid ") + setting.env) &&
          Holds(line, setting.fallback))
        ++warns;
    EXPECT_EQ(warns, 2u) << setting.env << "\n" << logged;
  }
  EXPECT_FALSE(Holds(logged, "secret")) << logged;
  EXPECT_TRUE(Holds(logged, "ftp://127.0.0.1/x")) << logged;
}

}  // namespace
}  // namespace vm::web
