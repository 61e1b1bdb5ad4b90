// When the heap watch gives free memory back: once a burst is over, also
// when a trim during it met the memory still in use, again after memory was
// reused and freed, and never twice for the same memory of an idle heap.
#include "platform/os/memory.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

constexpr size_t kMb = 1024 * 1024;

struct LookCase {
  size_t in_use_mb;
  size_t free_mb;
  bool trim;
};

void ExpectLooks(koHeapWatch& watch, std::initializer_list<LookCase> looks) {
  int n = 0;
  for (const LookCase& look : looks) {
    EXPECT_EQ(look.trim, watch.Look(look.in_use_mb * kMb, look.free_mb * kMb))
        << "look " << n << ": " << look.in_use_mb << " MB in use, " << look.free_mb << " MB free";
    ++n;
  }
}

TEST(HeapWatch, GivesBackOnceABurstIsOverAndNotAgainWhileIdle) {
  koHeapWatch watch;
  ExpectLooks(watch, {
                         {20, 5, false},    // the first look has nothing to compare
                         {80, 5, false},    // requests come
                         {150, 2, false},
                         {25, 130, false},  // they end: still moving
                         {25, 130, true},   // over
                         {25, 130, false},  // idle: that memory is back already
                         {25, 131, false},
                         {26, 128, false},  // a little work now and then is no burst
                         {26, 130, false},
                         {90, 60, false},   // the next burst reuses what was freed
                         {25, 130, false},
                         {25, 130, true},   // and gives it back again
                     });
}

TEST(HeapWatch, MemoryStillInUseAtATrimIsGivenBackWhenFreed) {
  koHeapWatch watch;
  ExpectLooks(watch, {
                         {200, 4, false},
                         {200, 4, false},   // still, but nothing freed
                         {200, 20, true},   // a pause within a long burst
                         {200, 20, false},
                         {30, 190, false},  // its requests end
                         {30, 190, true},
                     });
}

}  // namespace
