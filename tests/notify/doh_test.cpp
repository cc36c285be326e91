// The bots' fallback when the Bot API's host cannot be dialled: its name resolved once more over
// DNS-over-HTTPS (the stand-in's /dns-query), the connection made to that address on the first
// address's port, and the certificate still checked against the host name.
#include <gtest/gtest.h>

#include <future>

#include "notify/bot_fixture.h"
#include "support/netns.h"

namespace vm::notify {
namespace {

// A resolver that refuses `name` at once, as a failed look-up would, and answers every other
// name with the loopback address.
web::Resolver Refusing(const std::string& name) {
  return [name](const std::string& host, std::chrono::milliseconds) -> Result<std::string> {
    if (host == name) return Error("lookup " + host + ": no such host");
    return std::string("127.0.0.1");
  };
}

class DohTest : public BotFixture {
 protected:
  // The bot's API at https://bot.test:<the stand-in's port>, which the resolver cannot find.
  BotApiOptions Unresolvable() {
    BotApiOptions api = Api("bot.test");
    api.resolver = Refusing("bot.test");
    return api;
  }
  std::vector<standin::Request> DnsQueries() {
    std::vector<standin::Request> out;
    for (const auto& r : sim_->Server().Requests())
      if (r.path == "/dns-query") out.push_back(r);
    return out;
  }
};

TEST_F(DohTest, AFailedDialOfTheApiHostIsRetriedAtTheAddressDnsOverHttpsGives) {
  sim_->SetDns("bot.test", {{5, "cdn.bot.test."}, {1, "127.0.0.1"}, {1, "127.0.0.2"}});
  TelegramProvider& telegram = Registry(Unresolvable());
  ASSERT_TRUE(telegram.StartBot("p1", kToken, {"42"}).ok());
  ASSERT_TRUE(telegram.SendMessage("p1", 42, "via DoH").ok());

  auto queries = DnsQueries();
  ASSERT_GE(queries.size(), 1u);
  EXPECT_EQ(queries[0].method, "GET");
  EXPECT_EQ(queries[0].target, "/dns-query?name=bot.test&type=A");
  EXPECT_EQ(queries[0].Header("Accept"), "application/dns-json");
  // The API's requests reached the stand-in under the host's name: the certificate was checked
  // for bot.test, at the first address's port.
  auto getMe = sim_->Calls("getMe");
  ASSERT_EQ(getMe.size(), 1u);
  for (const auto& r : sim_->Server().Requests()) {
    if (r.path != "/dns-query") {
      EXPECT_EQ(r.Header("Host"), "bot.test:" + std::to_string(sim_->Port())) << r.path;
    }
  }
  EXPECT_GE(LogLines({"WARN", "Standard DNS failed for Telegram, attempting DoH fallback...", "no such host"}), 1u);
  EXPECT_GE(LogLines({"INFO", "\"ip\":\"127.0.0.1\""}), 1u);
  EXPECT_EQ(Log().find("secret_token"), std::string::npos);
}

TEST_F(DohTest, ACertificateForAnotherNameFailsTheStart) {
  auto other = ca_.Issue({"other.test"});
  botsim::BotApiSim wrong({.tls = standin::TlsIdentity{other.certPem, other.keyPem}});
  ASSERT_TRUE(wrong.Ok()) << wrong.Error();
  wrong.AddBot(kToken);
  wrong.SetDns("bot.test", {{1, "127.0.0.1"}});
  BotApiOptions api = Unresolvable();
  api.apiBase = wrong.BaseUrl("bot.test");
  api.dohBase = sim_->BaseUrl();
  sim_->SetDns("bot.test", {{1, "127.0.0.1"}});
  Status st = Registry(api).StartBot("p1", kToken, {});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().HasPrefix("failed to create bot: ")) << st.error().Message();
  EXPECT_TRUE(wrong.Calls().empty());  // no request went over the connection it refused
  EXPECT_EQ(DnsQueries().size(), 1u);
}

TEST_F(DohTest, NoARecordGivesTheFirstDialsError) {
  sim_->SetDns("bot.test", {{5, "cdn.bot.test."}});
  Status st = Registry(Unresolvable()).StartBot("p1", kToken, {});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("dial failed: lookup bot.test: no such host"), std::string::npos)
      << st.error().Message();
  EXPECT_TRUE(web::IsDialFailure(st.error()));
  EXPECT_EQ(LogLines({"ERROR", "DoH fallback also failed", "no A record found via DoH"}), 1u);

  // An unknown name, and an answer that is not an address, fail the same way.
  sim_->SetDns("bot.test", {});
  EXPECT_FALSE(Registry(Unresolvable()).StartBot("p1", kToken, {}).ok());
  sim_->SetDns("bot.test", {{1, "127.0.0.1:443,evil"}});
  EXPECT_FALSE(Registry(Unresolvable()).StartBot("p1", kToken, {}).ok());
  EXPECT_EQ(LogLines({"ERROR", "DoH fallback also failed", "not an IPv4 address"}), 1u);
}

TEST_F(DohTest, AFailedDialToAnotherHostIsAnsweredAsItIs) {
  sim_->SetDns("bot.test", {{1, "127.0.0.1"}});
  BotApiOptions api = Unresolvable();
  api.resolver = [](const std::string& host, std::chrono::milliseconds) -> Result<std::string> {
    return Error("lookup " + host + ": no such host");
  };
  BotApi bot(kToken, api);
  // The resolver's own host, reached through the bot's client: no look-up of it over DoH.
  auto a =
      bot.Exchange({.method = "GET", .url = "https://doh.test:" + std::to_string(sim_->Port()) + "/dns-query"}, {});
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(web::IsDialFailure(a.error()));
  EXPECT_TRUE(DnsQueries().empty());
  EXPECT_EQ(LogLines({"Standard DNS failed for Telegram"}), 0u);
  // The API's host does get one.
  auto b = bot.Exchange({.method = "POST", .url = api.apiBase + "/bot" + kToken + "/getMe", .body = "{}"}, {});
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(DnsQueries().size(), 1u);
}

TEST_F(DohTest, AStopDuringTheLookupEndsTheRequestAsStoppedWithinASecond) {
  sim_->SetDns("bot.test", {{1, "127.0.0.1"}});
  sim_->Hold("dns-query");
  BotApiOptions api = Unresolvable();
  BotApi bot(kToken, api);
  std::stop_source stop;
  auto call = std::async(std::launch::async, [&] {
    return bot.Exchange({.method = "POST", .url = api.apiBase + "/bot" + kToken + "/getMe", .body = "{}"},
                        stop.get_token());
  });
  ASSERT_TRUE(sim_->AwaitHeld("dns-query"));
  const auto stopAt = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(call.wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1s);
  auto result = call.get();
  sim_->Release("dns-query");
  ASSERT_FALSE(result.ok());
  // A bot that stops is not a failed fallback: the caller sees the stop, and nothing is logged
  // as an error.
  EXPECT_TRUE(web::IsStopped(result.error())) << result.error().Message();
  EXPECT_EQ(LogLines({"DoH fallback also failed"}), 0u);
  EXPECT_TRUE(sim_->Calls("getMe").empty());
}

TEST_F(DohTest, TheProcessResolverFailingInsideANetworkNamespaceFallsBackToo) {
  std::string why;
  auto ns = testsupport::NetNamespace::Create(&why);
  if (!ns) GTEST_SKIP() << why;
  testsupport::InNamespace in(*ns);
  // A stand-in inside the namespace, where only the loopback exists and no name server answers.
  botsim::BotApiSim inside({.tls = standin::TlsIdentity{cert_.certPem, cert_.keyPem}});
  ASSERT_TRUE(inside.Ok()) << inside.Error();
  inside.AddBot(kToken);
  inside.SetDns("bot.test", {{1, "127.0.0.1"}});
  TelegramProvider& telegram = Registry({.apiBase = inside.BaseUrl("bot.test"),
                                         .dohBase = inside.BaseUrl(),
                                         .trust = web::Trust::FromFile(ca_.CaFile())});
  ASSERT_TRUE(telegram.StartBot("p1", kToken, {}).ok());
  ASSERT_TRUE(telegram.SendMessage("p1", 42, "from inside").ok());
  telegram.Shutdown();
  EXPECT_GE(inside.Calls("dns-query").size(), 1u);
}

}  // namespace
}  // namespace vm::notify
