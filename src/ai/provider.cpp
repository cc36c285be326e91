/*
 * Runs a producer on its own thread and passes its text through a queue to the consumer, with
 * every stop request reaching the producer through the thread's stop token.
 */
#include "ai/provider.h"

#include <utility>

namespace vm::ai {

ChatStream::ChatStream(std::stop_token context, Produce produce) {
  task_ = std::jthread([this, produce = std::move(produce)](std::stop_token stop) {
    const Emit emit = [this, stop](std::string piece) { return queue_.Push(std::move(piece), stop); };
    try {
      produce(stop, emit);
    } catch (...) {
      // A driver's fault must not leave the consumer waiting; the reply simply ends.
    }
    queue_.Close();
  });
  relay_.emplace(std::move(context), std::function<void()>([this] { task_.request_stop(); }));
}

ChatStream::~ChatStream() {
  // Destroying the callback first waits out one already running, so it cannot touch task_ during
  // the teardown.
  relay_.reset();
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

ChatStream::Next ChatStream::Take(std::string& piece, std::chrono::milliseconds wait) {
  if (auto got = queue_.PopFor(wait)) {
    piece = std::move(*got);
    return Next::kPiece;
  }
  return queue_.Closed() && queue_.Size() == 0 ? Next::kEnd : Next::kWaiting;
}

void ChatStream::Cancel() { task_.request_stop(); }

}  // namespace vm::ai
