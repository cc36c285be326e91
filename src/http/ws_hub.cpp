/*
 * Callers append commands to one queue under qmu_; the thread in Run pops them one by one and
 * carries them out through FanOut, Add and Remove, which change the client set under mu_. The hub
 * never holds both locks at once, so a long fan-out does not block callers that only queue. Once
 * Run leaves its loop, stopped_ turns later commands away.
 */
#include "http/ws_hub.h"

#include <utility>
#include <vector>

#include "core/json.h"
#include "core/log.h"

namespace vm::http::ws {

const std::string& WelcomeText() {
  static const std::string text = [] {
    json::Value v = json::Value::object();
    v["type"] = "welcome";
    v["message"] = "Connected to VornaMarks WebSocket Hub";
    return json::Dump(v);
  }();
  return text;
}

Hub::Hub() = default;

Hub::~Hub() = default;

void Hub::Run(std::stop_token stop) {
  log::Info("WebSocket Hub started");
  std::unique_lock lk(qmu_);
  while (!stop.stop_requested()) {
    // False means stop was requested with the queue empty. If commands are still queued at that
    // moment, one more is served before the loop condition ends the run.
    if (!work_.wait(lk, stop, [this] { return !commands_.empty(); })) break;
    Command cmd = std::move(commands_.front());
    commands_.pop_front();
    if (cmd.kind == Kind::Broadcast) {
      --queuedBroadcasts_;
      // Broadcasters and registrars share space_, so waking a single waiter could pick one whose
      // condition is still false and leave the right one asleep.
      if (waiters_ > 0) space_.notify_all();
    }
    lk.unlock();
    switch (cmd.kind) {
      case Kind::Broadcast:
        FanOut(cmd.message);
        break;
      case Kind::Register:
        Add(cmd.client);
        break;
      case Kind::Unregister:
        Remove(cmd.client);
        break;
    }
    const bool registered = cmd.kind == Kind::Register;
    cmd = {};  // a dropped client may be released here, outside the queue lock
    lk.lock();
    if (registered) {
      // Registrations are served in the order they were issued, so this was ticket number
      // registersDone_ + 1.
      ++registersDone_;
      space_.notify_all();
    }
  }
  stopped_ = true;
  // Registrations discarded here never advance registersDone_, so their callers wake and answer
  // false.
  commands_.clear();
  queuedBroadcasts_ = 0;
  space_.notify_all();
}

bool Hub::Broadcast(Message message) {
  std::unique_lock lk(qmu_);
  if (!stopped_ && queuedBroadcasts_ >= kBroadcastCapacity) {
    ++waiters_;
    space_.wait(lk, [this] { return stopped_ || queuedBroadcasts_ < kBroadcastCapacity; });
    --waiters_;
  }
  if (stopped_) return false;
  commands_.push_back(Command{Kind::Broadcast, std::move(message), nullptr});
  ++queuedBroadcasts_;
  work_.notify_one();
  return true;
}

bool Hub::Broadcast(std::string text) { return Broadcast(std::make_shared<const std::string>(std::move(text))); }

bool Hub::Register(std::shared_ptr<HubClient> client) {
  std::unique_lock lk(qmu_);
  if (stopped_) return false;
  commands_.push_back(Command{Kind::Register, nullptr, std::move(client)});
  const uint64_t ticket = ++registersIssued_;
  work_.notify_one();
  ++waiters_;
  space_.wait(lk, [&] { return stopped_ || registersDone_ >= ticket; });
  --waiters_;
  // Compares tickets instead of reading stopped_: a registration served just before the loop ended
  // still answers true.
  return registersDone_ >= ticket;
}

void Hub::Unregister(std::shared_ptr<HubClient> client) {
  std::lock_guard lk(qmu_);
  if (stopped_) return;
  commands_.push_back(Command{Kind::Unregister, nullptr, std::move(client)});
  work_.notify_one();
}

void Hub::FanOut(const Message& message) {
  // Offering never waits. Clients whose queue is full are only collected here and removed after
  // the read lock is released: taking the write lock while holding the read lock would deadlock.
  std::vector<std::shared_ptr<HubClient>> full;
  {
    std::shared_lock rl(mu_);
    for (const auto& c : clients_)
      if (!c->Offer(message)) full.push_back(c);
  }
  if (full.empty()) return;
  {
    std::unique_lock wl(mu_);
    for (const auto& c : full) clients_.erase(c);
  }
  countChanged_.notify_all();
  // These clients have already left the set, so a later Unregister finds nothing to erase and does
  // not close them again.
  for (const auto& c : full) c->CloseSend();
}

void Hub::Add(const std::shared_ptr<HubClient>& client) {
  bool added;
  {
    std::unique_lock wl(mu_);
    added = clients_.insert(client).second;
  }
  // A duplicate gets no second welcome, yet Run still counts its ticket, so its caller is
  // released.
  if (!added) return;
  countChanged_.notify_all();
  log::Debug("WS Client registered", {{"addr", client->Addr()}});
  static const Message welcome = std::make_shared<const std::string>(WelcomeText());
  client->Offer(welcome);
}

void Hub::Remove(const std::shared_ptr<HubClient>& client) {
  bool removed;
  {
    std::unique_lock wl(mu_);
    removed = clients_.erase(client) > 0;
  }
  if (!removed) return;  // already dropped as a slow client
  countChanged_.notify_all();
  client->CloseSend();
  log::Debug("WS Client unregistered", {{"addr", client->Addr()}});
}

bool Hub::Listening() const {
  {
    // Registrations are taken in order, so with none pending every registered client is in the set.
    std::lock_guard lk(qmu_);
    // With 5 issued and 4 done, one is still on its way. Checking this before the set matters: a
    // registration finishing between the two checks is then found in the set, while the reverse
    // order could miss it.
    if (registersIssued_ != registersDone_) return true;
  }
  std::shared_lock rl(mu_);
  return !clients_.empty();
}

std::size_t Hub::ClientCount() const {
  std::shared_lock rl(mu_);
  return clients_.size();
}

bool Hub::WaitForClientCount(std::size_t count, std::chrono::milliseconds limit) const {
  std::shared_lock rl(mu_);
  // The wait releases the shared lock, letting the loop change the set. A count that is reached
  // and left again before this thread wakes goes unnoticed.
  return countChanged_.wait_for(rl, limit, [&] { return clients_.size() == count; });
}

}  // namespace vm::http::ws
