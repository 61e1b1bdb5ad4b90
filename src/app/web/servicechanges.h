// ServiceChanges: the changes that need the background services stopped,
// carried out on a worker thread of their own: an account's removal and the
// restart after new proxy settings. A handler queues its change and answers
// at once, so a stop that waits for a silent peer keeps no page waiting, and
// the change is carried out whether or not the page is still open.
//
// One set of changes per process (static). The worker starts with the first
// change and runs until Finish. Each round takes ConfigMgr's account lock as
// writer, stops HistoryMgr, removes the queued accounts and starts
// HistoryMgr again. Every call may come from any thread; the queue's own
// lock is never held while the worker takes the account lock, and handlers
// may queue while holding it.
#ifndef PV_APP_WEB_SERVICECHANGES_H
#define PV_APP_WEB_SERVICECHANGES_H

class ServiceChanges {
 public:
  // Queues the removal of the account with this id, which from now on is
  // left out of the pages' account lists (IsBeingRemoved). 0 after Finish.
  static int QueueRemoval(int id);
  // Queues a restart of the services; one queued restart serves every
  // request that comes before it begins. 0 after Finish.
  static int QueueRestart();
  // Under the account lock: the pages are narrowed to no account any more
  // when they were narrowed to id (preference context_type). 0 when the
  // preference could not be written (logged).
  static int ClearFilterOn(int id);
  // Whether the account's removal is queued or under way.
  static bool IsBeingRemoved(int id);
  // At shut-down, before HistoryMgr is deleted: carries out the removals
  // still queued, without starting the services again, and ends the worker.
  static void Finish();
};

#endif  // PV_APP_WEB_SERVICECHANGES_H
