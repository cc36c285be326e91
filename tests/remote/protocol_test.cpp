// The hub protocol's texts and the login answer, and the reconnection's back-off.
#include <gtest/gtest.h>

#include <chrono>

#include "remote/link_client.h"
#include "remote/protocol.h"
#include "remote/ws_client.h"

namespace vm::remote {
namespace {

using namespace std::chrono_literals;

TEST(HubProtocol, LoginAnswerIsTheHmacOfTheNonceUnderTheSecret) {
  EXPECT_EQ(ChallengeAnswer("s3cret", "n0nce-42"), "ac79a6af181a7c95ec6e7edc751ed399e863681abf9d16bc7c7622718694991a");
  EXPECT_EQ(ChallengeAnswer("s3cret", ""), "91dfac70c5348b04e1babb8b421ac92cec08b565b49ca16130dccb72503647b7");
  // The secret is used as its own bytes, never decoded from hex.
  EXPECT_NE(ChallengeAnswer("00", "n"), ChallengeAnswer(std::string(1, '\0'), "n"));

  // An empty viewer code leaves its key out altogether. The comparison is on the exact text, so
  // key order, the absence of spaces and the closing newline are all fixed.
  EXPECT_EQ(
      AuthResponseMessage("node-1", "s3cret", "n0nce-42", ""),
      R"({"type":"AUTH_RESPONSE","payload":{"nodeID":"node-1","hmac":"ac79a6af181a7c95ec6e7edc751ed399e863681abf9d16bc7c7622718694991a"}})"
      "\n");
  EXPECT_NE(AuthResponseMessage("node-1", "s3cret", "x", "v-1").find(R"("viewerCode":"v-1")"), std::string::npos);
  EXPECT_EQ(EncodeMessage("REQ_REFRESH_SNAPSHOT"), "{\"type\":\"REQ_REFRESH_SNAPSHOT\"}\n");
  // The path is appended to the address as it stands: a trailing slash is kept and gives a double
  // one, not tidied away.
  EXPECT_EQ(NodeUrl("ws://h:1/"), "ws://h:1//v1/node");
}

TEST(HubProtocol, ChallengeAndVerdictFailuresReadAsTheLinkReportsThem) {
  struct Case {
    const char* message;
    const char* result;  // the nonce, or the error's beginning after "!"
  };
  // An empty or null payload counts as an empty nonce, but a missing payload is an error, and so
  // is a nonce that is not a string. A foreign type is quoted with escapes, so a quote or newline
  // sent by the hub cannot break up the message.
  const Case challenges[] = {
      {R"({"type":"AUTH_CHALLENGE","payload":{"nonce":"abc"}})", "abc"},
      {R"({"type":"AUTH_CHALLENGE","payload":{}})", ""},
      {R"({"type":"AUTH_CHALLENGE","payload":null})", ""},
      {R"({"type":"AUTH_CHALLENGE"})", "!parse AUTH_CHALLENGE payload: "},
      {R"({"type":"AUTH_CHALLENGE","payload":{"nonce":5}})", "!parse AUTH_CHALLENGE payload: "},
      {R"({"type":"AUTH_OK"})", "!expected AUTH_CHALLENGE, got \"AUTH_OK\""},
      {R"({"payload":{}})", "!expected AUTH_CHALLENGE, got \"\""},
      {R"({"type":"a\"b\n"})", "!expected AUTH_CHALLENGE, got \"a\\\"b\\n\""},
      {R"([1])", "!read AUTH_CHALLENGE: "},
      {"not json", "!read AUTH_CHALLENGE: "},
  };
  for (const auto& c : challenges) {
    auto got = ReadChallenge(c.message);
    // For a success with an empty nonce the expected text is empty, so its first character is the
    // terminator and the else branch runs. In the error cases, c.result + 1 skips the marker.
    if (c.result[0] == '!') {
      ASSERT_FALSE(got.ok()) << c.message;
      EXPECT_TRUE(got.error().HasPrefix(c.result + 1)) << c.message << " -> " << got.error().Message();
    } else {
      ASSERT_TRUE(got.ok()) << c.message << " -> " << got.error().Message();
      EXPECT_EQ(*got, c.result);
    }
  }
  // AUTH_OK is accepted without looking at its payload, here the number 5. A rejection without a
  // reason is still reported as a rejection, and a missing or non-text type is a separate error
  // from an unexpected one.
  const Case verdicts[] = {
      {R"({"type":"AUTH_OK","payload":5})", ""},
      {R"({"type":"AUTH_ERROR","payload":{"reason":"bad"}})", "!hub rejected auth: bad"},
      {R"({"type":"AUTH_ERROR"})", "!hub rejected auth: "},
      {R"({"type":"PING"})", "!unexpected auth result: \"PING\""},
      {R"({"type":7})", "!parse auth result type: "},
      {R"({})", "!parse auth result type: "},
      {"", "!read AUTH_OK: "},
  };
  for (const auto& c : verdicts) {
    auto got = ReadVerdict(c.message);
    if (c.result[0] == '!') {
      ASSERT_FALSE(got.ok()) << c.message;
      EXPECT_TRUE(got.error().HasPrefix(c.result + 1)) << c.message << " -> " << got.error().Message();
      // The prefix test would also pass if something followed the reason, so this one case is
      // compared whole.
      if (std::string(c.result) == "!hub rejected auth: bad") {
        EXPECT_EQ(got.error().Message(), "hub rejected auth: bad");
      }
    } else {
      EXPECT_TRUE(got.ok()) << c.message;
    }
  }
  EXPECT_EQ(PayloadSeq(json::Parse(R"({"seq":7})")), 7);
  // A sequence number sent as text, or no payload at all, reads as 0 instead of failing; this is
  // why the link answers a bare PING with seq 0.
  EXPECT_EQ(PayloadSeq(json::Parse(R"({"seq":"7"})")), 0);
  EXPECT_EQ(PayloadSeq(std::nullopt), 0);
}

TEST(HubProtocol, BackoffDoublesUpToThirtySecondsWithinAQuarter) {
  EXPECT_EQ(BackoffDelay(-1), 0ns);
  for (int64_t n = 1; n <= 8; ++n) {
    // The base is 2 to the power n in seconds: 2, 4, 8 and 16 s for attempts 1 to 4. Attempt 5
    // would give 32 s and is cut to 30 s, as are later ones; limiting the exponent to 5 keeps the
    // shift small. The jitter applies after the cap, so a wait can reach 37.5 s.
    const auto base = std::min<std::chrono::nanoseconds>(std::chrono::seconds(1LL << std::min<int64_t>(n, 5)), 30s);
    bool below = false;
    bool above = false;
    // Enough draws that even jitter would practically never stay on one side of the base, so the
    // check of both directions does not fail by chance.
    for (int i = 0; i < 400; ++i) {
      const auto d = BackoffDelay(n);
      ASSERT_GE(d, base * 3 / 4) << n;
      ASSERT_LE(d, base * 5 / 4) << n;
      below = below || d < base;
      above = above || d > base;
    }
    EXPECT_TRUE(below && above) << "the jitter goes both ways at attempt " << n;
  }
}

TEST(HubProtocol, PlainTextLinksStayOnThisMachine) {
  EXPECT_FALSE(PlainToAnotherMachine("ws://127.0.0.1:9000"));
  EXPECT_FALSE(PlainToAnotherMachine("ws://127.8.0.1:9000"));
  EXPECT_FALSE(PlainToAnotherMachine("ws://localhost:9000"));
  EXPECT_FALSE(PlainToAnotherMachine("ws://[::1]:9000/x"));
  EXPECT_FALSE(PlainToAnotherMachine("wss://hub.example.org"));
  EXPECT_TRUE(PlainToAnotherMachine("ws://192.0.2.10:9000"));
  EXPECT_TRUE(PlainToAnotherMachine("ws://hub.example.org"));
  // A name that merely begins with localhost is another machine, so the host has to be compared
  // whole and not by its prefix.
  EXPECT_TRUE(PlainToAnotherMachine("ws://localhost.example.org"));
}

}  // namespace
}  // namespace vm::remote
