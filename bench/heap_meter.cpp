/*
 * Measures heap use by replacing the global operator new and delete with versions over malloc and
 * free. Allocate and Release pass their blocks to Count, which updates shared atomics while the
 * meter is on; HeapMeter's methods clear, switch and read them. In sanitizer builds the
 * replacements are compiled out and the figures stay at zero.
 */
#include "heap_meter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VM_HEAP_METER 0
#else
#define VM_HEAP_METER 1
#endif

namespace vm::bench {

namespace {

std::atomic<bool> g_on{false};
std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_peak{0};
std::atomic<std::int64_t> g_largest{0};

[[maybe_unused]] void Count(void* p, bool allocated) {
  if (p == nullptr || !g_on.load(std::memory_order_relaxed)) return;
  // The allocator gives the same size for a block at its allocation and at its release, so the two
  // cancel out in g_held.
  const auto bytes = static_cast<std::int64_t>(malloc_usable_size(p));
  if (!allocated) {
    g_held.fetch_sub(bytes, std::memory_order_relaxed);
    return;
  }
  std::int64_t largest = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads largest with the stored value, so the loop ends once this size is
  // stored or one at least as large is already there.
  while (bytes > largest && !g_largest.compare_exchange_weak(largest, bytes, std::memory_order_relaxed)) {
  }
  const std::int64_t now = g_held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

bool HeapMeter::Available() { return VM_HEAP_METER != 0; }
void HeapMeter::Begin() {
  g_held.store(0);
  g_peak.store(0);
  g_largest.store(0);
  g_on.store(true);
}
void HeapMeter::ResetPeak() { g_peak.store(g_held.load()); }
void HeapMeter::End() { g_on.store(false); }
std::int64_t HeapMeter::Held() { return g_held.load(); }
std::int64_t HeapMeter::Peak() { return g_peak.load(); }
std::int64_t HeapMeter::Largest() { return g_largest.load(); }

}  // namespace vm::bench

#if VM_HEAP_METER

namespace {

void* Allocate(std::size_t n) {
  // malloc(0) may return null, which the next line would take for exhausted memory.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  vm::bench::Count(p, true);
  return p;
}

void Release(void* p) noexcept {
  // Counted before the free, because the size can only be asked of a live block.
  vm::bench::Count(p, false);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // An exception leaving a noexcept function would end the program, so failure becomes the null
  // that nothrow callers expect.
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

#endif
