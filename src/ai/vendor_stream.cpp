/*
 * Sends a request and feeds the body of a 200 answer through an SseReader to the caller's handler,
 * while the body of any other answer is gathered as error text. Both kinds of failure message pass
 * through Blot before they are returned.
 */
#include "ai/vendor_stream.h"

#include <utility>

namespace vm::ai {

std::string Blot(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  // The search resumes after the three stars just written, so they are not matched again and the
  // loop ends even for a secret made of stars.
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

VendorOutcome PostForEvents(web::Client& client, const std::string& url, web::Headers headers, std::string body,
                            const std::string& secret, std::stop_token stop,
                            const std::function<bool(const SseEvent&)>& onEvent) {
  constexpr std::size_t kErrorBodyBytes = 512;
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Accept", "text/event-stream");
  VendorOutcome out;
  SseReader reader;
  bool complete = false;
  long status = 0;
  std::string refusal;
  auto answer = client.Exchange({.method = "POST",
                                 .url = url,
                                 .headers = std::move(headers),
                                 .body = std::move(body),
                                 .onBody =
                                     [&](const web::Answer& head, std::string_view piece) {
                                       status = head.status;
                                       if (head.status != 200) {
                                         // The text is capped across pieces: with 500 bytes held,
                                         // a piece of 100 adds only its first 12.
                                         if (refusal.size() < kErrorBodyBytes)
                                           refusal.append(piece.substr(0, kErrorBodyBytes - refusal.size()));
                                         return true;
                                       }
                                       out.streaming = true;
                                       const bool more = reader.Feed(piece, onEvent);
                                       if (!more) complete = true;
                                       return more;
                                     },
                                 .limit = std::chrono::milliseconds(0)},
                                stop);
  // Checked before the answer, because stopping the exchange on purpose may come back as an error,
  // and a complete reply is not a failure.
  if (complete) return out;
  if (!answer) {
    out.status = Error(Blot(answer.error().Message(), secret));
    return out;
  }
  status = answer->status;
  if (status != 200) {
    // A refusal counts as never having begun, whatever pieces arrived.
    out.streaming = false;
    std::string text = "status " + std::to_string(status);
    if (!refusal.empty()) text += ": " + refusal;
    out.status = Error(Blot(std::move(text), secret));
  }
  return out;
}

}  // namespace vm::ai
