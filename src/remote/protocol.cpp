/*
 * Builds the node's outgoing messages and parses the hub's incoming ones, as functions that keep
 * no state between calls. The readers share ReadObject, so each works on a JSON object. The
 * handshake readers turn an unexpected type into an error, while ReadEnvelope passes unknown types
 * on to its caller and PayloadSeq falls back to 0.
 */
#include "remote/protocol.h"

#include <cmath>
#include <cstdio>

#include "core/crypto.h"
#include "core/text.h"

namespace vm::remote {
namespace {

// The message as one JSON object; the decoder's text, or why it is not an object.
Result<json::Value> ReadObject(std::string_view message) {
  std::string why;
  auto v = json::TryParse(message, &why);
  if (!v) return Error(why);
  // An array or a bare number is valid JSON too; refusing it here lets the readers look up members
  // without checking again.
  if (!v->is_object()) return Error("the message is not a JSON object");
  return std::move(*v);
}

}  // namespace

std::string NodeUrl(std::string_view hubUrl) { return std::string(hubUrl) + "/v1/node"; }

std::string Quote(std::string_view text) { return QuotedText(text); }

std::string EncodeMessage(std::string_view type, const std::optional<json::Value>& payload) {
  json::Value v = json::Value::object();
  v["type"] = std::string(type);
  // This tests the optional and not the JSON value: a payload that holds null is still written, as
  // a null member.
  if (payload) v["payload"] = *payload;
  return json::Dump(v) + "\n";
}

std::string ChallengeAnswer(std::string_view secret, std::string_view nonce) {
  // The secret is the key and the nonce the data. Both are string views, so swapping them would
  // compile and give a different digest.
  return crypto::HmacSha256Hex(secret, nonce);
}

std::string AuthResponseMessage(const std::string& nodeId, std::string_view secret, std::string_view nonce,
                                const std::string& viewerCode) {
  json::Value p = json::Value::object();
  p["nodeID"] = nodeId;
  p["hmac"] = ChallengeAnswer(secret, nonce);
  if (!viewerCode.empty()) p["viewerCode"] = viewerCode;
  return EncodeMessage(kAuthResponse, p);
}

Result<std::string> ReadChallenge(std::string_view message) {
  auto v = ReadObject(message);
  if (!v) return Error::Wrap("read AUTH_CHALLENGE: ", v.error());
  const std::string* type = json::StringMember(*v, "type");
  if (type == nullptr || *type != kAuthChallenge)
    return Error("expected AUTH_CHALLENGE, got " + Quote(type != nullptr ? *type : std::string()));
  const json::Value* payload = json::Member(*v, "payload");
  if (payload == nullptr) return Error("parse AUTH_CHALLENGE payload: unexpected end of JSON input");
  // A null payload and a missing or null nonce read as an empty nonce, whereas an absent payload
  // is an error.
  if (payload->is_null()) return std::string();
  if (!payload->is_object()) return Error("parse AUTH_CHALLENGE payload: the payload is not an object");
  const json::Value* nonce = json::Member(*payload, "nonce");
  if (nonce == nullptr || nonce->is_null()) return std::string();
  if (!nonce->is_string()) return Error("parse AUTH_CHALLENGE payload: the nonce is not a text");
  return nonce->get<std::string>();
}

Status ReadVerdict(std::string_view message) {
  auto v = ReadObject(message);
  if (!v) return Error::Wrap("read AUTH_OK: ", v.error());
  const json::Value* typeValue = json::Member(*v, "type");
  if (typeValue == nullptr) return Error("parse auth result type: the message has no type");
  if (!typeValue->is_string()) return Error("parse auth result type: the type is not a text");
  // Refers into the parsed message, so v must live as long as type is used.
  const std::string& type = typeValue->get_ref<const std::string&>();
  if (type == kAuthOk) return Status::Ok();
  if (type == kAuthError) {
    std::string reason;
    // Without an object payload or a text reason, the error ends after the colon.
    if (const json::Value* payload = json::ObjectMember(*v, "payload"))
      if (const std::string* r = json::StringMember(*payload, "reason")) reason = *r;
    return Error("hub rejected auth: " + reason);
  }
  return Error("unexpected auth result: " + Quote(type));
}

Result<Envelope> ReadEnvelope(std::string_view message) {
  auto v = ReadObject(message);
  if (!v) return v.error();
  Envelope e;
  // A missing or null type leaves the text empty and is no error.
  if (const json::Value* type = json::Member(*v, "type"); type != nullptr && !type->is_null()) {
    if (!type->is_string()) return Error("the type is not a text");
    e.type = type->get<std::string>();
  }
  if (const json::Value* payload = json::Member(*v, "payload")) e.payload = *payload;
  return e;
}

int64_t PayloadSeq(const std::optional<json::Value>& payload) {
  if (!payload || !payload->is_object()) return 0;
  const json::Value* seq = json::NumberMember(*payload, "seq");
  if (seq == nullptr) return 0;
  const double d = seq->get<double>();
  // Up to 9.0e15, just below 2^53, a double holds whole numbers exactly, so the cast loses
  // nothing. 7.0 gives 7; 7.5 gives 0.
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return 0;
  return static_cast<int64_t>(d);
}

}  // namespace vm::remote
