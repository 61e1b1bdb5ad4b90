#include "app/sync/mailwatch.h"

#include <algorithm>
#include <vector>

#include "core/ksocket.h"
#include "core/kthread.h"

namespace {

int64_t SystemClock() { return koMonotonicMs(); }

std::atomic<MailWatch::Clock> gClock{SystemClock};

thread_local MailWatch* tWatch = nullptr;

// Every object alive, for SilentMs. Never freed: threads may outlive static
// destruction.
koMutex& RegistryLock() {
  static koMutex* lock = new koMutex(kLockMailWatch);
  return *lock;
}
std::vector<MailWatch*>& Registry() {
  static std::vector<MailWatch*>* watches = new std::vector<MailWatch*>();
  return *watches;
}

}  // namespace

MailWatch::MailWatch(int accountId, std::atomic<int64_t>* heard)
    : accountId_(accountId), heard_(heard), previous_(tWatch) {
  tWatch = this;
  koMutexGuard guard(RegistryLock());
  Registry().push_back(this);
}

MailWatch::~MailWatch() {
  tWatch = previous_;
  koMutexGuard guard(RegistryLock());
  std::vector<MailWatch*>& all = Registry();
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

int MailWatch::ThreadAccount() { return tWatch != nullptr ? tWatch->accountId_ : 0; }

void MailWatch::Heard() {
  if (tWatch != nullptr && tWatch->heard_ != nullptr) tWatch->heard_->store(Now());
}

void MailWatch::WaitBegins() {
  if (tWatch == nullptr) return;
  int64_t since = Now();
  // A wait that takes over from one still under way on another of the
  // account's connections (the walk fetching what the fetcher did not
  // bring) goes on with its silence: the server has not answered since.
  if (tWatch->accountId_ != 0) {
    koMutexGuard guard(RegistryLock());
    for (const MailWatch* watch : Registry()) {
      int64_t other = watch->since_.load();
      if (watch != tWatch && watch->accountId_ == tWatch->accountId_ && other != kIdle)
        since = std::min(since, other);
    }
  }
  tWatch->since_.store(since);
}

void MailWatch::WaitEnds() {
  if (tWatch != nullptr) tWatch->since_.store(kIdle);
}

int64_t MailWatch::SilentMs(int accountId) {
  const int64_t now = Now();
  int64_t longest = -1;
  koMutexGuard guard(RegistryLock());
  for (const MailWatch* watch : Registry()) {
    int64_t since = watch->since_.load();
    if (watch->accountId_ == accountId && since != kIdle)
      longest = std::max(longest, std::max<int64_t>(now - since, 0));
  }
  return longest;
}

int64_t MailWatch::Now() { return gClock.load()(); }

void MailWatch::SetClock(Clock now) { gClock.store(now != nullptr ? now : SystemClock); }
