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
  static koMutex* lock = new koMutex();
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
  if (tWatch != nullptr) tWatch->since_.store(Now());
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
    if (watch->accountId_ == accountId && since != kIdle) longest = std::max(longest, std::max<int64_t>(now - since, 0));
  }
  return longest;
}

int64_t MailWatch::Now() { return gClock.load()(); }

void MailWatch::SetClock(Clock now) { gClock.store(now != nullptr ? now : SystemClock); }
