/*
 * Gives the heap's free memory back to the system on request, or from one background thread that
 * reads mallinfo2 every kHeapLookMs and trims when koHeapWatch says a burst is over. The thread
 * and StopReturningFreeMemory share watch_stop under watch_lock, and Stop wakes the thread at once
 * rather than waiting out its sleep.
 */
#include "platform/os/memory.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

void ReturnFreeMemory() { malloc_trim(0); }

int UseFewHeapArenas() { return mallopt(M_ARENA_MAX, kHeapArenas); }

bool koHeapWatch::Look(size_t in_use, size_t free_bytes) {
  // Sizes are unsigned, so the distance is taken from the larger side and never wraps.
  const size_t moved = in_use > last_in_use_ ? in_use - last_in_use_ : last_in_use_ - in_use;
  const bool still = looked_ && moved < kHeapStillBytes;
  looked_ = true;
  last_in_use_ = in_use;
  if (free_bytes < lowest_free_) lowest_free_ = free_bytes;
  // The first look is never still. Example: in use goes from 50 MB to 50.5 MB, a move of 0.5 MB,
  // so it is still; free memory was at its lowest at 2 MB and is now 7 MB, and 5 MB is at least 4
  // MB, so the heap is trimmed.
  if (!still || free_bytes - lowest_free_ < kHeapFreedWorthBytes) return false;
  // What is free now is given back: only memory freed after this counts.
  lowest_free_ = free_bytes;
  return true;
}

namespace {

std::mutex watch_lock;
std::condition_variable watch_wake;
bool watch_stop = false;
std::thread* watcher = nullptr;

void WatchHeap() {
  koHeapWatch watch;
  std::unique_lock<std::mutex> lock(watch_lock);
  while (!watch_wake.wait_for(lock, std::chrono::milliseconds(kHeapLookMs), [] { return watch_stop; })) {
    // The lock is dropped while sampling, so Stop never waits on mallinfo2 or the trim.
    lock.unlock();
    struct mallinfo2 heap = mallinfo2();
    if (watch.Look(heap.uordblks, heap.fordblks)) ReturnFreeMemory();
    lock.lock();
  }
}

}  // namespace

void StartReturningFreeMemory() {
  if (watcher != nullptr) return;
  watch_stop = false;
  // The thread takes no signal meant for the process: it starts with every
  // one blocked, whatever the caller's mask.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  watcher = new std::thread(WatchHeap);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void StopReturningFreeMemory() {
  if (watcher == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(watch_lock);
    watch_stop = true;
  }
  watch_wake.notify_all();
  watcher->join();
  delete watcher;
  watcher = nullptr;
}
