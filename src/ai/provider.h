#pragma once
// What the AI assistant asks of a chat vendor: one conversation in, one reply out, streamed in
// pieces of text as the vendor produces them.
//
//   auto stream = provider->StreamChat(stop, {.messages = history, .model = "m1"});
//   if (!stream) return Unavailable(stream.error());
//   std::string piece;
//   for (;;) {
//     auto next = (*stream)->Take(piece, 200ms);
//     if (next == ai::ChatStream::Next::kEnd) break;
//     if (next == ai::ChatStream::Next::kPiece) Show(piece);
//   }
//
// A stream runs its vendor exchange on a task of its own and hands the pieces over through a
// queue of one: the task reads no further ahead of the consumer than one piece. A vendor failure
// is only logged by the driver; the consumer sees the stream end after whatever pieces came.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/bounded_queue.h"
#include "core/error.h"
#include "db/ai_chat_store.h"
#include "db/ai_config.h"

namespace vm::ai {

struct ChatRequest {
  std::vector<db::AIChatMessage> messages{};  // the drivers read the role and the content
  std::string model{};
};

// One reply in the making. The producing task ends when its exchange ends, when Cancel is called,
// when the context given at the start is stopped, or when the stream is destroyed (which waits
// for it); the queue is closed on every path, so a consumer never waits for ever either.
class ChatStream {
 public:
  // Hands one piece to the consumer, waiting for room; false once the stream is being stopped.
  using Emit = std::function<bool(std::string piece)>;
  using Produce = std::function<void(std::stop_token stop, const Emit& emit)>;

  ChatStream(std::stop_token context, Produce produce);
  ~ChatStream();
  ChatStream(const ChatStream&) = delete;
  ChatStream& operator=(const ChatStream&) = delete;

  enum class Next { kPiece, kEnd, kWaiting };
  // The next piece (kPiece), the end of the reply (kEnd), or nothing within `wait` (kWaiting).
  Next Take(std::string& piece, std::chrono::milliseconds wait);
  // Ends the vendor exchange; the stream then ends after what is already queued.
  void Cancel();

 private:
  BoundedQueue<std::string> queue_{1};
  std::jthread task_{};
  std::optional<std::stop_callback<std::function<void()>>> relay_{};  // the context's stop
};

class AIProvider {
 public:
  virtual ~AIProvider() = default;
  // A role's non-empty model becomes the driver's; everything else of the role is ignored.
  virtual Status Configure(const db::AIRole& role) = 0;
  virtual std::string Name() const = 0;
  // Starts the reply and answers at once; the exchange runs under `context`.
  virtual Result<std::unique_ptr<ChatStream>> StreamChat(std::stop_token context, const ChatRequest& request) = 0;
};

}  // namespace vm::ai
