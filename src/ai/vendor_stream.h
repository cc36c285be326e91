#pragma once
// The one exchange every driver makes: a JSON POST whose 200 answer is a server-sent event
// stream, read event by event as it arrives.
#include <functional>
#include <stop_token>
#include <string>

#include "ai/sse_reader.h"
#include "core/error.h"
#include "core/web_fetch.h"

namespace vm::ai {

struct VendorOutcome {
  bool streaming = false;  // a 200 answer began: a failure now is a failure midway
  Status status{};         // ok: the stream ended (or the reader had all it wanted)
};

// Posts `body` to `url`. The events of a 200 answer go to `onEvent`, which answers false when the
// reply is complete (an ending that is no failure). Any other status is a failure that carries
// the status and the start of the vendor's answer, with `secret` blotted out of it.
VendorOutcome PostForEvents(web::Client& client, const std::string& url, web::Headers headers, std::string body,
                            const std::string& secret, std::stop_token stop,
                            const std::function<bool(const SseEvent&)>& onEvent);

// `text` with every occurrence of `secret` replaced by "***".
std::string Blot(std::string text, const std::string& secret);

}  // namespace vm::ai
