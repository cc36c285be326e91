#pragma once
// The fan-out point of the browser push channel. One loop owns the set of connected clients and
// hands every broadcast message to each client's own queue without ever waiting on a client: a
// client whose queue is full is dropped instead, so one stalled browser cannot hold up the others,
// the loop or the producers.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_set>

namespace vm::http::ws {

// One server message (or several joined by line feeds), shared by every client it goes to.
using Message = std::shared_ptr<const std::string>;

inline constexpr std::size_t kBroadcastCapacity = 1024;    // messages waiting for the hub loop
inline constexpr std::size_t kClientQueueCapacity = 1024;  // messages waiting for one client's writer

// What the hub needs of a connected client. Implemented by the WebSocket connection; tests use a
// recording fake.
class HubClient {
 public:
  virtual ~HubClient() = default;
  // Queues `message` for the client's writer without waiting; false when its queue is full.
  virtual bool Offer(const Message& message) = 0;
  // Closes the client's queue: its writer sends a close frame and ends the connection. Called at
  // most once per client, by the hub loop.
  virtual void CloseSend() = 0;
  // The peer's address, for the log.
  virtual const std::string& Addr() const = 0;
};

// {"type": "welcome", "message": "Connected to VornaMarks WebSocket Hub"}
const std::string& WelcomeText();

class Hub {
 public:
  Hub();
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The hub loop: logs "WebSocket Hub started", then serves registrations, removals and
  // broadcasts in the order they were handed in, until `stop` is requested.
  void Run(std::stop_token stop = {});

  // Queues one message for every client, waiting while the broadcast queue is full. Answers false
  // (and drops the message) once the hub loop has stopped.
  bool Broadcast(Message message);
  bool Broadcast(std::string text);

  // Adds a client and waits until the loop has taken it; its welcome message is then first in
  // its queue, ahead of any broadcast handed in later. False once the loop has stopped.
  bool Register(std::shared_ptr<HubClient> client);
  // Removes a client (closing its queue) when it is still in the set. Returns at once: it is
  // called from the connection's I/O task, which must never wait on the hub.
  void Unregister(std::shared_ptr<HubClient> client);

  // Whether a broadcast handed in now can reach anyone: a client is connected or a registration
  // is still on its way. A producer may skip building a message nobody would get.
  bool Listening() const;

  std::size_t ClientCount() const;
  // Waits until exactly `count` clients are connected; false when `limit` passed first.
  bool WaitForClientCount(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  enum class Kind { Broadcast, Register, Unregister };
  struct Command {
    Kind kind;
    Message message;
    std::shared_ptr<HubClient> client;
  };

  void FanOut(const Message& message);
  void Add(const std::shared_ptr<HubClient>& client);
  void Remove(const std::shared_ptr<HubClient>& client);

  // The hand-over queue of the loop. Broadcasts count against kBroadcastCapacity; registrations
  // and removals are not limited (there is one of each per connection).
  mutable std::mutex qmu_;
  std::condition_variable_any work_;   // the loop waits for commands
  std::condition_variable_any space_;  // broadcasters wait for room, registrars for their turn
  std::deque<Command> commands_;
  std::size_t queuedBroadcasts_ = 0;
  uint64_t registersIssued_ = 0;
  uint64_t registersDone_ = 0;
  int waiters_ = 0;  // tasks waiting on space_
  bool stopped_ = false;

  // Guards `clients_`; only the loop changes the set.
  mutable std::shared_mutex mu_;
  mutable std::condition_variable_any countChanged_;
  std::unordered_set<std::shared_ptr<HubClient>> clients_;
};

}  // namespace vm::http::ws
