// The three drivers against the vendors' stand-in over TLS: what each sends, what each reads back,
// and how a refusal, a cut stream and a stop end the reply.
#include <gtest/gtest.h>

#include <thread>

#include "ai_fixture.h"

namespace vm::ai {
namespace {

using namespace std::chrono_literals;
using aisim::Vendor;

// Runs the OpenAI-compatible, Anthropic and Gemini drivers against the simulated vendor server
// that the fixture holds as sim_. A test scripts the server, opens a reply with StreamChat, takes
// its pieces, and then reads from sim_->Calls() what arrived on the wire. StreamChat succeeds even
// when the vendor refuses the key, so the outcome of a request shows only in the pieces. Tests
// that read recorded calls first drain the stream or wait on the server, since the request runs
// beside the test.
class DriversTest : public VendorTest {};

TEST_F(DriversTest, ConstructorsCheckTheirSettingsAndCallNoVendor) {
  struct Case {
    const char* name;
    // Each provider is made while the table is initialised, so all seven factories have run before
    // the loop starts.
    Result<std::shared_ptr<AIProvider>> made;
    const char* error;  // empty: built
    const char* providerName;
  };
  // Gemini is given a base with a scheme other than HTTP; the key and model stay valid, so only
  // the base can cause the failure.
  DriverOptions badGemini = Options();
  badGemini.vendorBase = "ftp://x";
  Case cases[] = {
      {"openai without key or base", NewOpenAIProvider("", "m", "", Options()), "openAI API key or BaseURL is required",
       ""},
      {"openai with a key", NewOpenAIProvider("k", "m", "", Options()), "", "openai"},
      {"openai with a base only", NewOpenAIProvider("", "m", sim_->BaseUrl() + "/v1", Options()), "", "openai-custom"},
      {"anthropic without key", NewAnthropicProvider("", "m", Options()), "anthropic API key is empty", ""},
      {"anthropic", NewAnthropicProvider("k", "m", Options()), "", "anthropic"},
      {"gemini without key", NewGeminiProvider("", "m", Options()), "gemini API key is empty", ""},
      {"gemini", NewGeminiProvider("k", "m", Options()), "", "gemini"},
  };
  for (auto& c : cases) {
    // The provider may be dereferenced only on the success branch, and the error is compared only
    // on the other; the ASSERT in each branch keeps the two apart.
    if (*c.error != '\0') {
      ASSERT_FALSE(c.made.ok()) << c.name;
      EXPECT_EQ(c.made.error().Message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(c.made.ok()) << c.name << ": " << c.made.error().Message();
      EXPECT_EQ((*c.made)->Name(), c.providerName) << c.name;
    }
  }
  auto bad = NewGeminiProvider("k", "m", badGemini);
  ASSERT_FALSE(bad.ok());
  // Only the prefix is pinned, which leaves the wording of the underlying cause free to change.
  EXPECT_TRUE(bad.error().HasPrefix("failed to create gemini client: ")) << bad.error().Message();
  // Checked last, after all eight constructions, so it covers the successful ones as well as the
  // refused ones.
  EXPECT_TRUE(sim_->Calls().empty());
}

TEST_F(DriversTest, OpenAICompatibleSendsEveryMessageAndYieldsTheRoleChunkFirst) {
  sim_->SetKey(Vendor::kOpenAI, "sk-1");
  sim_->SetScript(Vendor::kOpenAI, {.pieces = {"Hel", "lo", " there"}});
  // The base ends in a slash on purpose: the path checked below must come out as
  // /v1/chat/completions, without a doubled slash.
  auto p = NewOpenAIProvider("sk-1", "m1", sim_->BaseUrl() + "/v1/", Options());
  ASSERT_TRUE(p.ok());
  auto stream = (*p)->StreamChat(
      {}, {.messages = {Msg("system", "S"), Msg("user", "Hi"), Msg("assistant", ""), Msg("tool", "T")}, .model = "m1"});
  ASSERT_TRUE(stream.ok());
  // The role-only chunk and the usage chunk without choices: an empty piece, then nothing.
  EXPECT_EQ(Collect(**stream), (std::vector<std::string>{"", "Hel", "lo", " there"}));
  // Collect has drained the reply by now, so the call is recorded; the size is asserted before
  // element 0 is read.
  ASSERT_EQ(sim_->Calls().size(), 1u);
  const aisim::Call c = sim_->Calls()[0];
  EXPECT_EQ(c.status, 200) << c.problem;
  EXPECT_EQ(c.path, "/v1/chat/completions");
  EXPECT_EQ(c.key, "sk-1");
  EXPECT_EQ(c.model, "m1");
  EXPECT_TRUE(c.stream);
  // No message is dropped or merged: four go in and four arrive, with the system text still among
  // them.
  ASSERT_EQ(c.messages.size(), 4u);
  EXPECT_EQ(c.messages[0].role, "system");
  EXPECT_EQ(c.messages[1].text, "Hi");
  EXPECT_EQ(c.messages[2].role, "assistant");
  EXPECT_EQ(c.messages[2].text, " ");  // empty content goes as one space
  // The "tool" role is not passed on; that message goes out as a user message.
  EXPECT_EQ(c.messages[3].role, "user");
}

TEST_F(DriversTest, AnthropicSendsTheSystemTextApartAndCapsTheReply) {
  sim_->SetKey(Vendor::kAnthropic, "ak");
  sim_->SetScript(Vendor::kAnthropic, {.pieces = {"A", "B"}});
  auto p = NewAnthropicProvider("ak", "claude-x", Options());
  ASSERT_TRUE(p.ok());
  // Configure replaces the model given at construction, and the empty fields leave the rest alone:
  // the call below carries claude-y but still the key "ak".
  ASSERT_TRUE((*p)->Configure({"", "claude-y", "", ""}).ok());
  auto stream = (*p)->StreamChat({}, {.messages = {Msg("system", "S1"), Msg("user", ""), Msg("system", "S2"),
                                                   Msg("assistant", "x"), Msg("tool", "t")}});
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(Collect(**stream), (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(sim_->Calls().size(), 1u);
  const aisim::Call c = sim_->Calls()[0];
  EXPECT_EQ(c.status, 200) << c.problem;
  EXPECT_EQ(c.path, "/v1/messages");
  EXPECT_EQ(c.key, "ak");
  EXPECT_EQ(c.version, AnthropicProvider::kApiVersion);
  EXPECT_EQ(c.model, "claude-y");
  // The request sets no limit, so this is the value the driver puts in by itself.
  EXPECT_EQ(c.maxTokens, 4096);
  // System texts are taken from any position and each is followed by a newline, the last one
  // included: "S1" and "S2" give "S1\nS2\n".
  EXPECT_EQ(c.system, "S1\nS2\n");
  // Five messages went in; the two system ones moved to the system field, which leaves user,
  // assistant and tool, the last sent as user.
  ASSERT_EQ(c.messages.size(), 3u);
  EXPECT_EQ(c.messages[0].role, "user");
  EXPECT_EQ(c.messages[0].text, "");  // an empty text block stays empty
  EXPECT_EQ(c.messages[1].role, "assistant");
  EXPECT_EQ(c.messages[2].role, "user");
}

// Two requests reach the vendor and a third is answered without one. The calls are checked
// together at the end, so their count also proves that the third made none.
TEST_F(DriversTest, GeminiTakesTheFirstSystemMessageAsInstructionAndSendsTheRestAsContents) {
  sim_->SetKey(Vendor::kGemini, "gk");
  sim_->SetScript(Vendor::kGemini, {.pieces = {"G1", "G2"}});
  auto p = NewGeminiProvider("gk", "gemini-2.0-flash", Options());
  ASSERT_TRUE(p.ok());
  auto one = (*p)->StreamChat({}, {.messages = {Msg("system", "S"), Msg("user", "Hello")}});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(Collect(**one), (std::vector<std::string>{"G1", "G2"}));
  auto two = (*p)->StreamChat(
      {}, {.messages = {Msg("user", "a"), Msg("user", ""), Msg("assistant", "b"), Msg("system", "late")}});
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(Collect(**two).size(), 2u);
  // Nothing left to send: no call at all.
  auto none = (*p)->StreamChat({}, {.messages = {Msg("system", "only")}});
  // Having nothing to send is not an error: the caller gets a valid stream that ends without a
  // piece.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(Collect(**none).empty());

  const auto calls = sim_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].status, 200) << calls[0].problem;
  EXPECT_EQ(calls[0].path, "/v1beta/models/gemini-2.0-flash:streamGenerateContent");
  EXPECT_EQ(calls[0].key, "gk");
  EXPECT_EQ(calls[0].system, "S");
  ASSERT_EQ(calls[0].messages.size(), 1u);  // no history, the one message sent
  EXPECT_EQ(calls[0].messages[0].role, "user");
  // This conversation opens with a user message, so no instruction is sent; its later system
  // message stays in the contents, as the user entry at index 3.
  EXPECT_FALSE(calls[1].system.has_value());
  ASSERT_EQ(calls[1].messages.size(), 4u);
  // Empty content goes as one space here too, unlike the Anthropic driver, which keeps it empty.
  EXPECT_EQ(calls[1].messages[1].text, " ");
  EXPECT_EQ(calls[1].messages[2].role, "model");
  EXPECT_EQ(calls[1].messages[3].role, "user");
}

TEST_F(DriversTest, ARefusedKeyOrACutStreamEndsTheReplyAfterWhatCame) {
  struct Case {
    Vendor vendor;
    // A callable rather than a finished provider, so each one is built in its own turn of the
    // loop.
    std::function<Result<std::shared_ptr<AIProvider>>()> make;
  };
  const Case cases[] = {
      {Vendor::kOpenAI, [&] { return NewOpenAIProvider("wrong", "m", sim_->BaseUrl() + "/v1", Options()); }},
      {Vendor::kAnthropic, [&] { return NewAnthropicProvider("wrong", "m", Options()); }},
      {Vendor::kGemini, [&] { return NewGeminiProvider("wrong", "m", Options()); }},
  };
  for (const auto& c : cases) {
    // The server expects "right" while the provider holds "wrong", which brings the 401 below.
    sim_->SetKey(c.vendor, "right");
    auto p = c.make();
    ASSERT_TRUE(p.ok());
    auto refused = (*p)->StreamChat({}, {.messages = {Msg("user", "hi")}});
    ASSERT_TRUE(refused.ok());
    // The refusal reaches the consumer as a reply without pieces; the status is visible only on
    // the server's side.
    EXPECT_TRUE(Collect(**refused).empty());
    EXPECT_EQ(sim_->Calls().back().status, 401);

    sim_->SetKey(c.vendor, "");
    // The connection is cut after the first of three pieces. The same provider is used again, so
    // this also shows that a refusal does not spoil it for the next reply.
    sim_->SetScript(c.vendor, {.pieces = {"one", "two", "three"}, .cutAfter = 1});
    auto cut = (*p)->StreamChat({}, {.messages = {Msg("user", "hi")}});
    ASSERT_TRUE(cut.ok());
    const auto got = Collect(**cut);
    ASSERT_FALSE(got.empty());
    // Only the last piece is compared, because the OpenAI driver yields an empty role piece first:
    // {"", "one"} there, {"one"} from a driver without it.
    EXPECT_EQ(got.back(), "one");
  }
}

TEST_F(DriversTest, CancellingInTheMiddleOfAReplyClosesTheVendorConnection) {
  // The gate holds the reply open after "first", so the cancel lands in the middle of a stream and
  // not after its end.
  sim_->SetScript(Vendor::kOpenAI, {.pieces = {"first", "second"}, .gate = "rest"});
  auto p = NewOpenAIProvider("k", "m", sim_->BaseUrl() + "/v1", Options());
  ASSERT_TRUE(p.ok());
  std::stop_source context;
  auto stream = (*p)->StreamChat(context.get_token(), {.messages = {Msg("user", "hi")}});
  ASSERT_TRUE(stream.ok());
  std::string piece;
  std::vector<std::string> got;
  // Bounds the loop, so a reply that never delivers fails the assertion below instead of hanging
  // the test.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (got.size() < 2 && std::chrono::steady_clock::now() < deadline)
    if ((*stream)->Take(piece, 100ms) == ChatStream::Next::kPiece) got.push_back(piece);
  ASSERT_EQ(got, (std::vector<std::string>{"", "first"}));
  // The reply waits at the gate; the chat's context ends it.
  context.request_stop();
  // The connection closes on another thread's time, so wait for it before reading closedByClient.
  ASSERT_TRUE(sim_->AwaitClosed(sim_->Calls().at(0).connection, 10s));
  EXPECT_TRUE(sim_->Connections().at(0).closedByClient);
  // Whatever was still to come is dropped: "second" never reaches the consumer.
  EXPECT_TRUE(Collect(**stream).empty());
}

TEST_F(DriversTest, AProducerWhoseConsumerLeftEndsWhenTheStreamGoes) {
  sim_->SetScript(Vendor::kAnthropic, {.pieces = {"a", "b", "c", "d"}});
  auto p = NewAnthropicProvider("k", "m", Options());
  ASSERT_TRUE(p.ok());
  // The token passed here can never be stopped, so destroying the stream is the only thing that
  // can end the producer.
  auto stream = (*p)->StreamChat({}, {.messages = {Msg("user", "hi")}});
  ASSERT_TRUE(stream.ok());
  // Wait until the request has arrived; otherwise the stream could go before there is a connection
  // whose closing can be observed.
  ASSERT_TRUE(sim_->AwaitCalls(1));
  // Nobody takes a piece: the producer waits on the queue of one until the stream is destroyed,
  // which stops and joins it.
  stream->reset();
  ASSERT_TRUE(sim_->AwaitClosed(sim_->Calls().at(0).connection, 10s));
}

}  // namespace
}  // namespace vm::ai
