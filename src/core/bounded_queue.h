#pragma once
// A first-in, first-out queue with a fixed capacity between tasks.
//
// Push waits for room, TryPush answers false at once when the queue is full, Pop waits for an
// item; PushAll puts a whole batch in and PopBatch takes everything waiting (up to a limit) in one
// go, so producers and consumers that keep up pay one lock and one wake-up per batch instead of
// per item. A consumer already woken is not signalled again until it has taken something. Every wait also ends on the
// caller's stop token and on Close. After Close nothing more goes in; what is queued can still
// be taken out.
//
//   BoundedQueue<Event> q(1000);
//   q.Push(std::move(ev), stop);            // false: stopped or closed, `ev` not taken
//   std::vector<Event> batch;
//   while (q.PopBatch(batch, 256, stop)) { for (Event& e : batch) Handle(std::move(e)); }
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
    return count_;
  }

  // How many items have ever gone in. Counted under the queue's lock, so the first Pushed() items
  // to come out are exactly the ones that were in before the call: a consumer that counts what it
  // takes can tell when everything queued before a moment has passed it.
  uint64_t Pushed() const {
    std::lock_guard lock(mu_);
    return pushed_;
  }

  // Waits for room. False (the item is left with the caller) when the queue is closed or `stop`
  // fires first.
  bool Push(T&& item, std::stop_token stop = {}) {
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      if (count_ >= capacity_ && !closed_) WaitForRoomLocked(lock, stop, wake);
      if (closed_ || count_ >= capacity_) return false;
      wake = PutLocked(std::move(item));
    }
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // Queues the item only when there is room at once; false (the item is left with the caller)
  // when the queue is full or closed.
  bool TryPush(T&& item) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || count_ >= capacity_) return false;
      wake = PutLocked(std::move(item));
    }
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // Puts every item of `items` in, in order, under one lock: an item for which `mustDeliver` is
  // true waits for room; any other is dropped when the queue is full. Answers how many went in;
  // once the queue is closed or `stop` fires the rest is dropped. `items` is left empty.
  template <typename MustDeliver>
  std::size_t PushAll(std::vector<T>& items, std::stop_token stop, MustDeliver&& mustDeliver) {
    std::size_t in = 0;
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      for (T& item : items) {
        if (closed_) break;
        if (count_ >= capacity_) {
          if (!mustDeliver(std::as_const(item))) continue;
          WaitForRoomLocked(lock, stop, wake);
          if (closed_ || count_ >= capacity_) break;
        }
        wake = PutLocked(std::move(item)) || wake;
        ++in;
      }
    }
    if (wake) notEmpty_.notify_one();
    items.clear();
    return in;
  }

  // Waits for an item; none when the queue is closed and empty, or `stop` fires first.
  std::optional<T> Pop(std::stop_token stop = {}) {
    std::optional<T> item;
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      if (!WaitForItemLocked(lock, stop)) return std::nullopt;
      item.emplace(TakeFrontLocked());
      wake = TookLocked();
    }
    if (wake) notFull_.notify_all();
    return item;
  }

  // Waits up to `limit` for an item; none when none came in time, the queue is closed and empty,
  // or `stop` fires first (Closed() tells the end from a wait that ran out).
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> limit, std::stop_token stop = {}) {
    std::optional<T> item;
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      if (count_ == 0 && !closed_) {
        ++popWaiters_;
        WaitLocked(
            notEmpty_, lock, stop, [&] { return closed_ || count_ != 0; }, DeadlineAfter(limit));
        --popWaiters_;
        signalled_ = 0;
      }
      if (count_ == 0) return std::nullopt;
      item.emplace(TakeFrontLocked());
      wake = TookLocked();
    }
    if (wake) notFull_.notify_all();
    return item;
  }

  // An item when one is waiting, else none at once.
  std::optional<T> TryPop() {
    std::optional<T> item;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (count_ == 0) return std::nullopt;
      item.emplace(TakeFrontLocked());
      wake = TookLocked();
    }
    if (wake) notFull_.notify_all();
    return item;
  }

  // Waits for at least one item, then replaces the contents of `out` with up to `max` items in
  // queue order. False (and `out` empty) when the queue is closed and empty, or `stop` fires first.
  bool PopBatch(std::vector<T>& out, std::size_t max, std::stop_token stop = {}) {
    out.clear();
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      if (!WaitForItemLocked(lock, stop)) return false;
      const std::size_t n = std::min(max == 0 ? 1 : max, count_);
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back(TakeFrontLocked());
      }
      wake = TookLocked();
    }
    if (wake) notFull_.notify_all();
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
  // Signals go out after the lock is released, so a woken task does not at once block on it.

  // True: a waiting consumer must be signalled. Only once: a consumer signalled but not yet back
  // finds this item too. The count starts again whenever a consumer returns or takes, so it never
  // holds back the signal of a consumer still asleep.
  bool PutLocked(T&& item) {
    if (count_ == ring_.size()) GrowLocked();
    ring_[(head_ + count_) % ring_.size()] = std::move(item);
    ++count_;
    ++pushed_;
    if (popWaiters_ > signalled_) {
      ++signalled_;
      return true;
    }
    return false;
  }

  T TakeFrontLocked() {
    T item = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return item;
  }

  // The ring grows, doubling, up to the capacity and never shrinks: a queue that keeps up
  // allocates nothing per item.
  void GrowLocked() {
    std::vector<T> bigger(std::min(capacity_, std::max<std::size_t>(16, ring_.size() * 2)));
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
  }

  // True: producers wait for room.
  bool TookLocked() {
    signalled_ = 0;
    return pushWaiters_ > 0;
  }

  // A producer about to wait for room first signals the consumer it owes a signal, which must
  // come to make that room.
  void WaitForRoomLocked(std::unique_lock<std::mutex>& lock, const std::stop_token& stop, bool& wake) {
    if (wake) {
      notEmpty_.notify_one();
      wake = false;
    }
    ++pushWaiters_;
    WaitLocked(notFull_, lock, stop, [&] { return closed_ || count_ < capacity_; });
    --pushWaiters_;
  }

  // Now plus `limit`, or no deadline for a limit beyond what the clock can count.
  template <typename Rep, typename Period>
  static std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::duration<Rep, Period> limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (limit <= limit.zero()) return now;
    if (std::chrono::duration<double>(limit).count() >=
        std::chrono::duration<double>(Clock::time_point::max() - now).count())
      return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(limit);
  }

  // Waits on `cv` until `ready` holds, `stop` fires or `deadline` passes, the lock held on entry
  // and on return (it is let go while asleep, and while the stop's wake-up is set and taken down).
  // A plain condition variable: a woken task takes only the queue's lock, which the waker has
  // let go, so on one core it runs on instead of waking to wait for a lock inside the variable.
  template <typename Ready>
  void WaitLocked(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
                  Ready ready,
                  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    const bool timed = deadline != std::chrono::steady_clock::time_point::max();
    const auto sleep = [&](auto&& done) {
      if (timed) return cv.wait_until(lock, deadline, done);
      cv.wait(lock, done);
      return true;
    };
    if (!stop.stop_possible()) {
      (void)sleep(ready);
      return;
    }
    while (!ready() && !stop.stop_requested()) {
      bool inTime = true;
      lock.unlock();
      {
        // The stop's wake-up takes the lock, so it cannot fall between the check and the sleep;
        // it is set up and taken down with the lock let go, as it may run on this task or
        // wait for a call running on the stopping one.
        std::stop_callback wake(stop, [&] {
          std::lock_guard held(mu_);
          cv.notify_all();
        });
        lock.lock();
        inTime = sleep([&] { return stop.stop_requested() || ready(); });
        lock.unlock();
      }
      lock.lock();
      if (!inTime) return;
    }
  }

  bool WaitForItemLocked(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
    if (count_ == 0 && !closed_) {
      ++popWaiters_;
      WaitLocked(notEmpty_, lock, stop, [&] { return closed_ || count_ != 0; });
      --popWaiters_;
      signalled_ = 0;
    }
    return count_ != 0;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::vector<T> ring_;  // count_ items from head_, wrapping around
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t pushWaiters_ = 0;
  std::size_t popWaiters_ = 0;
  std::size_t signalled_ = 0;  // consumers signalled since one last returned or took
  uint64_t pushed_ = 0;
  bool closed_ = false;
};

}  // namespace vm
