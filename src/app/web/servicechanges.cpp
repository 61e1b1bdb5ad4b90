/*
 * Carries out, on one worker thread, the account removals and service restarts that handlers
 * queue, so no request waits on stopping HistoryMgr. Queue calls record their change in one
 * process-wide Queue under its mutex, and the first of them starts the worker. Work takes every
 * queued id at once and runs Carry with the mutex released. Finish sets finishing and joins the
 * worker, which runs a last round for what is still queued without starting the services again;
 * from then on Ready refuses new changes.
 */
#include "app/web/servicechanges.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "app/store/configmgr.h"
#include "app/sync/historymgr.h"
#include "core/klog.h"
#include "core/kthread.h"

namespace {

struct Queue {
  std::mutex lock;
  std::condition_variable changed;
  std::set<int> queued;    // removals not begun yet
  // An id stays here until its Carry round returns, so IsBeingRemoved and a second QueueRemoval
  // still see it while the removal is under way.
  std::set<int> removing;  // queued or under way
  bool restart = false;
  bool busy = false;
  bool finishing = false;
  bool finished = false;
  koThread* worker = nullptr;
};

Queue& TheQueue() {
  static Queue queue;
  return queue;
}

// One round: the services stopped, the accounts removed, the services
// started again unless the program is ending.
void Carry(const std::set<int>& removals, bool startAgain) {
  koWriteGuard accounts(*gConfigMgr->GetAccountsLock());
  if (gHistoryMgr == nullptr || !gHistoryMgr->Stop()) {
    // The accounts stay, and are listed again: nothing of them was removed.
    KO_LOG(-1, "gHistoryMgr->Stop");
    return;
  }
  for (int id : removals) {
    AccountInfo account;
    if (!gConfigMgr->GetAccountById(id, account)) {
      KO_LOG(-1, "GetAccountDetails");
      continue;
    }
    if (!gConfigMgr->DeleteAccount(account.email.GetString())) KO_LOG(-1, "DeleteAccount");
    if (!ServiceChanges::ClearFilterOn(id)) KO_LOG(-1, "UpdatePreference");
  }
  if (startAgain) gHistoryMgr->Start();
}

void Work(void* arg) {
  Queue& q = *static_cast<Queue*>(arg);
  std::unique_lock<std::mutex> hold(q.lock);
  for (;;) {
    q.changed.wait(hold, [&] { return !q.queued.empty() || q.restart || q.finishing; });
    // Woken with nothing queued and no restart can only mean finishing; a finishing wake with ids
    // still queued runs one more round first.
    if (q.queued.empty() && !q.restart) break;
    std::set<int> removals;
    removals.swap(q.queued);
    q.restart = false;
    q.busy = true;
    const bool startAgain = !q.finishing;
    // Carry takes the account lock as writer, and handlers may queue while holding that lock, so
    // holding q.lock here could deadlock both.
    hold.unlock();
    Carry(removals, startAgain);
    hold.lock();
    for (int id : removals) q.removing.erase(id);
    q.busy = false;
    q.changed.notify_all();
  }
}

// Under q.lock: starts the worker when none runs; false after Finish or
// when it cannot start.
bool Ready(Queue& q) {
  if (q.finished || q.finishing) return false;
  if (q.worker != nullptr) return true;
  q.worker = new koThread();
  if (q.worker->Create(PR_USER_THREAD, Work, &q, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD,
                       PR_JOINABLE_THREAD, 0))
    return true;
  KO_LOG(-1, "Unable to start the thread that stops and starts the services");
  delete q.worker;
  q.worker = nullptr;
  return false;
}

}  // namespace

int ServiceChanges::ClearFilterOn(int id) {
  Preferences preferences;
  gConfigMgr->GetPreferences(preferences);
  // An account other than the one the pages are narrowed to needs no change; that still counts as
  // success.
  if (preferences.context_type != id) return 1;
  preferences.context_type = 0;
  if (gConfigMgr->UpdatePreference(preferences, "context_type", "0")) return 1;
  KO_LOG(-1, "UpdatePreference");
  return 0;
}

int ServiceChanges::QueueRemoval(int id) {
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> hold(q.lock);
  // A repeated removal is answered as queued, without a second round.
  if (q.removing.count(id) != 0) return 1;
  if (!Ready(q)) return 0;
  q.queued.insert(id);
  q.removing.insert(id);
  q.changed.notify_all();
  return 1;
}

int ServiceChanges::QueueRestart() {
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> hold(q.lock);
  if (!Ready(q)) return 0;
  q.restart = true;
  q.changed.notify_all();
  return 1;
}

bool ServiceChanges::IsBeingRemoved(int id) {
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> hold(q.lock);
  return q.removing.count(id) != 0;
}

void ServiceChanges::Finish() {
  Queue& q = TheQueue();
  koThread* worker = nullptr;
  {
    std::lock_guard<std::mutex> hold(q.lock);
    // This wakes the worker's wait, and its next round reads finishing, so the services are not
    // started again.
    q.finishing = true;
    worker = q.worker;
    q.worker = nullptr;
    q.changed.notify_all();
  }
  if (worker != nullptr) worker->Join();
  delete worker;
  std::lock_guard<std::mutex> hold(q.lock);
  q.finished = true;
}
