#pragma once
// Counts the heap bytes the process allocates through operator new between Begin and End, on
// every thread: what is held now and the most held at once since Begin. Bytes are the
// allocator's usable sizes. Frees of blocks allocated before Begin count against the figure, so
// measure code that frees little it did not allocate. Not available in sanitizer builds, whose
// runtime owns operator new.
//
//   vm::bench::HeapMeter::Begin();
//   Build();
//   std::int64_t held = vm::bench::HeapMeter::Held(), peak = vm::bench::HeapMeter::Peak();
//   vm::bench::HeapMeter::End();
#include <cstdint>

namespace vm::bench {

struct HeapMeter {
  static bool Available();
  static void Begin();
  static void End();
  // Starts the peak again from what is held now.
  static void ResetPeak();
  static std::int64_t Held();
  static std::int64_t Peak();
  // The largest single block allocated since Begin.
  static std::int64_t Largest();
};

}  // namespace vm::bench
