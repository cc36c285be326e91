#pragma once
// A first-in, first-out queue with a fixed capacity between tasks.
//
// Push waits for room, TryPush answers false at once when the queue is full, Pop waits for an
// item; PopBatch takes everything waiting (up to a limit) in one go, so a consumer that keeps up
// pays one lock and one wake-up per batch instead of per item. Every wait also ends on the
// caller's stop token and on Close. After Close nothing more goes in; what is queued can still
// be taken out.
//
//   BoundedQueue<Event> q(1000);
//   q.Push(std::move(ev), stop);            // false: stopped or closed, `ev` not taken
//   std::vector<Event> batch;
//   while (q.PopBatch(batch, 256, stop)) { for (Event& e : batch) Handle(std::move(e)); }
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace vm {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t Capacity() const { return capacity_; }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Waits for room. False (the item is left with the caller) when the queue is closed or `stop`
  // fires first.
  bool Push(T&& item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (items_.size() >= capacity_ && !closed_) {
      ++pushWaiters_;
      notFull_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; });
      --pushWaiters_;
    }
    if (closed_ || items_.size() >= capacity_) return false;
    PutLocked(std::move(item));
    return true;
  }

  // Queues the item only when there is room at once; false (the item is left with the caller)
  // when the queue is full or closed.
  bool TryPush(T&& item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PutLocked(std::move(item));
    return true;
  }

  // Waits for an item; none when the queue is closed and empty, or `stop` fires first.
  std::optional<T> Pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!WaitForItemLocked(lock, stop)) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    TookLocked();
    return item;
  }

  // An item when one is waiting, else none at once.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    TookLocked();
    return item;
  }

  // Waits for at least one item, then replaces the contents of `out` with up to `max` items in
  // queue order. False (and `out` empty) when the queue is closed and empty, or `stop` fires first.
  bool PopBatch(std::vector<T>& out, std::size_t max, std::stop_token stop = {}) {
    out.clear();
    std::unique_lock lock(mu_);
    if (!WaitForItemLocked(lock, stop)) return false;
    const std::size_t n = std::min(max == 0 ? 1 : max, items_.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    TookLocked();
    return true;
  }

  // Refuses every later push and wakes every waiter; queued items stay to be taken.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void PutLocked(T&& item) {
    items_.push_back(std::move(item));
    // Only a waiting consumer needs the signal; a busy one finds the item on its next look.
    if (popWaiters_ > 0) notEmpty_.notify_one();
  }

  void TookLocked() {
    if (pushWaiters_ > 0) notFull_.notify_all();
  }

  bool WaitForItemLocked(std::unique_lock<std::mutex>& lock, std::stop_token& stop) {
    if (items_.empty() && !closed_) {
      ++popWaiters_;
      notEmpty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
      --popWaiters_;
    }
    return !items_.empty();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notFull_;
  std::condition_variable_any notEmpty_;
  std::deque<T> items_;
  std::size_t pushWaiters_ = 0;
  std::size_t popWaiters_ = 0;
  bool closed_ = false;
};

}  // namespace vm
