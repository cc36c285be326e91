#pragma once
// The hub's wire protocol as the node speaks it: one outgoing WebSocket to <hub URL>/v1/node,
// every message one JSON object {"type": ..., "payload": ...} in a text frame ending with a line
// feed. The hub opens with a challenge; the node proves it knows the cluster secret with the
// HMAC-SHA256 of the nonce; then the hub asks for snapshots and both sides keep the link alive.
//
//   auto nonce = remote::ReadChallenge(firstMessage);          // or the attempt's error
//   conn.Write(remote::AuthResponseMessage(nodeId, secret, viewerCode), 10s);
//   if (auto st = remote::ReadVerdict(secondMessage); !st) ...  // "hub rejected auth: bad"
//
// Nothing here touches a socket; the texts of the errors are those the link reports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace vm::remote {

inline constexpr const char* kAuthChallenge = "AUTH_CHALLENGE";
inline constexpr const char* kAuthResponse = "AUTH_RESPONSE";
inline constexpr const char* kAuthOk = "AUTH_OK";
inline constexpr const char* kAuthError = "AUTH_ERROR";
inline constexpr const char* kPing = "PING";
inline constexpr const char* kPong = "PONG";
inline constexpr const char* kError = "ERROR";
inline constexpr const char* kReqRefreshSnapshot = "REQ_REFRESH_SNAPSHOT";
inline constexpr const char* kRespSnapshot = "RESP_SNAPSHOT";

// The hub's endpoint: the configured URL with "/v1/node" appended as it stands.
std::string NodeUrl(std::string_view hubUrl);

// A text written double-quoted with escapes (\", \\, \n, \t, \xNN for other control bytes), as
// the error texts quote the values they name.
std::string Quote(std::string_view text);

// One message as sent: the envelope ("type", then "payload" when there is one) and a line feed.
std::string EncodeMessage(std::string_view type, const std::optional<json::Value>& payload = std::nullopt);

// The lower-case hex HMAC-SHA256 of the nonce's bytes under the secret's bytes.
std::string ChallengeAnswer(std::string_view secret, std::string_view nonce);
// "AUTH_RESPONSE" with "nodeID" and "hmac", and "viewerCode" only when it is not empty.
std::string AuthResponseMessage(const std::string& nodeId, std::string_view secret, std::string_view nonce,
                                const std::string& viewerCode);

// The first message of a connection: the nonce, or the attempt's error ("read AUTH_CHALLENGE: …",
// "expected AUTH_CHALLENGE, got \"…\"", "parse AUTH_CHALLENGE payload: …").
Result<std::string> ReadChallenge(std::string_view message);
// The hub's verdict: success for "AUTH_OK", else the attempt's error ("read AUTH_OK: …",
// "parse auth result type: …", "hub rejected auth: <reason>", "unexpected auth result: \"…\"").
Status ReadVerdict(std::string_view message);

// An inbound message of a session, its payload left as it came.
struct Envelope {
  std::string type;
  std::optional<json::Value> payload;
};
// Fails when the message is not a JSON object or its "type" is not a text.
Result<Envelope> ReadEnvelope(std::string_view message);
// The "seq" of a PING or PONG payload; 0 when missing or unreadable.
int64_t PayloadSeq(const std::optional<json::Value>& payload);

}  // namespace vm::remote
