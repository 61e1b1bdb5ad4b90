#include "core/kthread.h"

#include <cerrno>
#include <ctime>

#ifdef PV_LOCK_RANKS
#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace {

#ifdef PV_LOCK_RANKS
// The ranks this thread holds, in the order taken; the check keeps them rising.
constexpr int kMaxHeld = 32;
thread_local int held_ranks[kMaxHeld];
thread_local int held_count = 0;

void Taking(koLockRank rank) {
  const int n = held_count;
  if (n > 0 && held_ranks[n - 1] >= rank) {
    fprintf(stderr,
            "Lock order inverted: a lock of rank %d taken while one of rank %d is held "
            "(core/klockorder.h)\n",
            static_cast<int>(rank), held_ranks[n - 1]);
    __sanitizer_print_stack_trace();
    abort();
  }
  // The ranks rise, so no thread can hold more locks than there are ranks.
  if (n == kMaxHeld) abort();
  held_ranks[n] = rank;
  held_count = n + 1;
}

// Locks may be let go in any order.
void Released(koLockRank rank) {
  for (int i = held_count - 1; i >= 0; --i) {
    if (held_ranks[i] != rank) continue;
    for (int j = i; j + 1 < held_count; ++j) held_ranks[j] = held_ranks[j + 1];
    --held_count;
    return;
  }
}
#else
void Taking(koLockRank) {}
void Released(koLockRank) {}
#endif

}  // namespace

int koThread::Create(PRThreadType type, void (*start)(void*), void* arg,
                     PRThreadPriority priority, PRThreadScope scope, PRThreadState state,
                     PRUint32 stack_size) {
  PRThread* thread = PR_CreateThread(type, start, arg, priority, scope, state, stack_size);
  if (thread == nullptr) return 0;
  thread_ = thread;
  return 1;
}

int koThread::Join() {
  if (thread_ == nullptr) return 1;
  return PR_JoinThread(thread_) == PR_SUCCESS ? 1 : 0;
}

koMutex::koMutex(koLockRank rank) : lock_(PR_NewLock()), rank_(rank) {}

koMutex::~koMutex() {
  if (lock_ != nullptr) PR_DestroyLock(lock_);
}

void koMutex::Lock() {
  Taking(rank_);
  PR_Lock(lock_);
}

int koMutex::Unlock() {
  Released(rank_);
  return PR_Unlock(lock_) == PR_SUCCESS ? 1 : 0;
}

koRWLock::koRWLock(koLockRank rank) : lock_(PR_NewRWLock(0, "")), rank_(rank) {}

koRWLock::~koRWLock() {
  if (lock_ != nullptr) PR_DestroyRWLock(lock_);
}

void koRWLock::ReadLock() {
  Taking(rank_);
  PR_RWLock_Rlock(lock_);
}

void koRWLock::WriteLock() {
  Taking(rank_);
  PR_RWLock_Wlock(lock_);
}

void koRWLock::Unlock() {
  Released(rank_);
  PR_RWLock_Unlock(lock_);
}

koEvent::koEvent() : lock_(PR_NewLock()), cond_(nullptr) {
  if (lock_ != nullptr) cond_ = PR_NewCondVar(lock_);
}

koEvent::~koEvent() {
  if (cond_ != nullptr) PR_DestroyCondVar(cond_);
  if (lock_ != nullptr) PR_DestroyLock(lock_);
}

int koEvent::Set() {
  PR_Lock(lock_);
  PR_NotifyCondVar(cond_);
  signalled_ = 1;
  ++sets_;
  PR_Unlock(lock_);
  return 1;
}

int koEvent::Reset() {
  PR_Lock(lock_);
  signalled_ = 0;
  PR_Unlock(lock_);
  return 1;
}

namespace {

// A long finite time-out must never turn into the runtime's "no time-out" value
// (nor wrap) when the tick rate exceeds one per millisecond.
PRIntervalTime ToInterval(int ms) {
  if (ms < 0) return PR_INTERVAL_NO_TIMEOUT;
  const uint64_t ticks = static_cast<uint64_t>(ms) * PR_TicksPerSecond() / 1000;
  if (ticks >= PR_INTERVAL_NO_TIMEOUT) return PR_INTERVAL_NO_TIMEOUT - 1;
  return PR_MillisecondsToInterval(static_cast<PRUint32>(ms));
}

}  // namespace

int koEvent::Wait(int ms) {
  const PRIntervalTime timeout = ToInterval(ms);
  const bool unlimited = timeout == PR_INTERVAL_NO_TIMEOUT;
  PRIntervalTime elapsed = 0;
  int result = 0;

  PR_Lock(lock_);
  const uint64_t setsBefore = sets_;
  for (;;) {
    if (signalled_ || sets_ != setsBefore) {
      result = 1;
      break;
    }
    // Tested before waiting so that Wait(0) answers at once instead of
    // spinning on zero-length waits.
    if (!unlimited && elapsed >= timeout) break;
    const PRIntervalTime before = PR_IntervalNow();
    PR_WaitCondVar(cond_, unlimited ? PR_INTERVAL_NO_TIMEOUT : timeout - elapsed);
    if (!unlimited) {
      // Unsigned subtraction keeps the measure right across the clock's wrap;
      // a spurious wake then waits only for what is left.
      const PRIntervalTime spent = static_cast<PRIntervalTime>(PR_IntervalNow() - before);
      elapsed = spent >= timeout - elapsed ? timeout : elapsed + spent;
    }
  }
  PR_Unlock(lock_);
  return result;
}

void SleepMs(uint32_t ms) {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(ms / 1000);
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // A signal must not cut the sleep short.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
