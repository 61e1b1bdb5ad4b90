// The heap's free memory, given back to the system, and the bound that keeps
// it from being spread over many arenas. ReturnFreeMemory is safe from any
// thread; the others say when to call them.
#ifndef PV_PLATFORM_OS_MEMORY_H
#define PV_PLATFORM_OS_MEMORY_H

#include <cstddef>

// After a large piece of work: the allocator otherwise keeps the pages it
// freed (all but those at the heap's very top) for a next use that may be
// long in coming.
void ReturnFreeMemory();

// Bounds the allocator to kHeapArenas arenas for the whole process. By
// default a thread that finds the arenas busy makes one more, up to eight
// per processor, and every arena keeps what it was given, freed or not:
// a burst of concurrent requests would leave dozens of them holding a few
// megabytes each for good. Four: with fewer, concurrent requests queue on
// the arenas' locks. Call before the process starts a thread; a sanitizer's
// allocator ignores it. 1 when the allocator took it.
int UseFewHeapArenas();
inline constexpr int kHeapArenas = 4;

// When a look at the heap finds a burst of work over: the bytes in use held
// still since the last look (within kHeapStillBytes) and at least
// kHeapFreedWorthBytes were freed since the free memory was at its lowest.
// So memory freed as requests end is given back even when a trim during the
// burst met it still in use, memory reused and freed again is given back
// again, and an idle heap is never trimmed twice for the same memory.
class koHeapWatch {
 public:
  // One look; true when the free memory is worth giving back now.
  bool Look(size_t in_use, size_t free_bytes);

 private:
  bool looked_ = false;
  size_t last_in_use_ = 0;
  size_t lowest_free_ = static_cast<size_t>(-1);
};
inline constexpr size_t kHeapStillBytes = 1024 * 1024;
inline constexpr size_t kHeapFreedWorthBytes = 4 * 1024 * 1024;

// A thread of its own that looks at the heap every kHeapLookMs and gives its
// free memory back (ReturnFreeMemory) as koHeapWatch says. Start and Stop
// from one thread; Stop (also when never started) before the process's
// exit-time clean-up.
void StartReturningFreeMemory();
void StopReturningFreeMemory();
inline constexpr int kHeapLookMs = 1000;

#endif  // PV_PLATFORM_OS_MEMORY_H
