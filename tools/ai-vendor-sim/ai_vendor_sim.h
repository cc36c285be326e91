#pragma once
// A stand-in for the three AI vendors' streaming chat endpoints, built on the stand-in base
// (tools/stand-in/), over HTTPS with a certificate of the test CA (tests/support/test_ca.h) or
// over plain HTTP (a local Ollama server):
//
//   POST /v1/chat/completions              the OpenAI-compatible format: a role-only first chunk,
//                                          one chunk per text piece (the last with finish_reason
//                                          "stop"), a usage chunk without choices, "[DONE]"
//   POST /v1/messages                      Anthropic's events: message_start, content_block_start,
//                                          ping, content_block_delta (text_delta) per piece,
//                                          content_block_stop, message_delta, message_stop
//   POST /v1beta/models/M:streamGenerateContent?alt=sse
//                                          Gemini's answers, one per piece, candidates with
//                                          content parts, the last with finishReason "STOP"
//
//   aisim::VendorSim sim({.tls = standin::TlsIdentity{cert.certPem, cert.keyPem}});
//   sim.SetKey(aisim::Vendor::kOpenAI, "sk-test-1");
//   sim.SetScript(aisim::Vendor::kOpenAI, {.pieces = {"Hel", "lo"}});
//   ... the client under test posts to sim.BaseUrl() + "/v1/chat/completions" ...
//   ASSERT_TRUE(sim.AwaitCalls(1));
//   EXPECT_EQ(sim.Calls()[0].key, "sk-test-1");
//
// Each request is checked as the vendor would: its key (a wrong one answers 401 in the vendor's
// error form), the JSON body, the model, the roles the vendor knows, Anthropic's max_tokens and
// version header; a request that fails a check answers 400. Every call is recorded with what was
// read from it, every connection with when and by whom it ended.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stand_in.h"

namespace vm::aisim {

enum class Vendor { kOpenAI, kAnthropic, kGemini };

struct Options {
  std::optional<standin::TlsIdentity> tls{};
  std::string bindAddress = "127.0.0.1";
  unsigned short port = 0;
};

// How a vendor answers the next calls.
struct Script {
  std::vector<std::string> pieces{"Hel", "lo"};  // the reply's text, piece by piece
  std::chrono::milliseconds pause{0};            // before each piece after the first
  std::string gate{};                            // named: the pieces after the first wait for it
  std::optional<std::size_t> cutAfter{};         // the connection is cut after so many pieces
};

struct Message {
  std::string role;
  std::string text;  // the text of its (first) text block or part
};

// One call as the stand-in read it.
struct Call {
  Vendor vendor = Vendor::kOpenAI;
  std::size_t connection = 0;
  std::string path;
  std::string key;      // the bearer token, x-api-key or x-goog-api-key
  std::string version;  // anthropic-version
  std::string body;     // as sent
  int status = 0;       // what the stand-in answered
  std::string problem;  // why it answered 400 or 401; empty otherwise
  std::string model;
  std::vector<Message> messages;  // OpenAI and Anthropic: the messages; Gemini: the contents
  bool stream = false;
  std::optional<std::string> system;      // Anthropic's system text, Gemini's system instruction
  std::optional<std::int64_t> maxTokens;  // Anthropic
  standin::Clock::time_point at{};
};

class VendorSim {
 public:
  explicit VendorSim(Options options = {});
  ~VendorSim();
  VendorSim(const VendorSim&) = delete;
  VendorSim& operator=(const VendorSim&) = delete;

  bool Ok() const;
  std::string Error() const;
  unsigned short Port() const;
  std::string BaseUrl() const;

  // The one key the vendor accepts (empty: any key, none included).
  void SetKey(Vendor vendor, const std::string& key);
  void SetScript(Vendor vendor, Script script);
  void Release(const std::string& gate);

  std::vector<Call> Calls() const;
  bool AwaitCalls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  std::vector<standin::Connection> Connections() const;
  bool AwaitClosed(std::size_t connection, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<standin::StandIn> server_;
};

}  // namespace vm::aisim
