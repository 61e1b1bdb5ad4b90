// The lock order of the whole program, written once: every koMutex and
// koRWLock is made with its rank here, and a thread that holds a lock takes
// only locks of a higher rank. A lock is never taken twice by one thread
// (none is re-entrant), and two locks of one rank never nest.
//
// Checked in the sanitizer trees (PV_LOCK_RANKS, set with PV_SANITIZE and
// PV_TSAN): each thread keeps the ranks it holds, and taking a lock whose
// rank is not above all of them prints both ranks with the stack and ends
// the process, so the test that ran the path fails. Unlike the race
// detector's report, one inverted acquisition is enough; no second thread
// needs to take the locks the other way.
//
// Locks of the standard library (the desktop layer's window registry and
// tray state, the heap watcher, the queue of account removals and service
// restarts) and the event's inner lock are leaves: nothing else is taken
// while one of them is held, logging aside, which takes no lock of theirs.
#ifndef PV_CORE_KLOCKORDER_H
#define PV_CORE_KLOCKORDER_H

enum koLockRank : int {
  // ConfigMgr's account lock: request handlers hold it as writer across an
  // account change, the stop and start of the account's threads included.
  kLockAccounts = 10,
  // HistoryMgr's lock: starts, stops and joins of the background threads.
  kLockHistory = 20,
  // ConfigMgr's change mutex: account and preference changes with their
  // database work.
  kLockConfigChange = 30,
  // ConfigMgr's ini mutex, then the process-wide ini lock inside the ini
  // functions it calls.
  kLockConfigIni = 40,
  kLockIniFile = 50,
  // The mail library's opens and host-name calls (mailproxy.cpp), then its
  // whole-mail parses (mailmessage.cpp); the callbacks they make take only
  // ConfigMgr's data lock and the log.
  kLockMailOpen = 52,
  kLockMailParse = 54,
  // ConfigMgr's data lock: its fields, for memory work only.
  kLockConfigData = 60,
  // The leaves, each private to one object or file; they do not nest.
  kLockMailPreparer = 70,  // a walk's parser thread (MailPreparer)
  kLockMailFetcher = 71,   // a walk's fetch-ahead thread (MailFetcher)
  kLockIconThemes = 72,    // the icon themes' cache (fileinfomgrtheme.cpp)
  kLockPixbuf = 73,        // gdk-pixbuf's loaders (fileinfomgrwin.cpp)
  kLockServerStop = 74,    // the web server's stop event (HttpServiceMgr)
  kLockPendingHeads = 75,  // heads the listener collects (httpservicemgr.cpp)
  kLockReadyHeads = 76,    // whole heads for the next free thread (httpservicemgr.cpp)
  kLockPageCache = 77,     // the store's pages (ResourceCache)
  kLockUnnamedFiles = 78,  // the attachment writer's spare files (UnnamedFiles)
  kLockMailWatch = 79,     // the accounts' waits on their servers (mailwatch.cpp)
  // The disk's faults (StorageFaults): reported by database and file writes
  // made under any other lock but the log.
  kLockStorageFaults = 90,
  // The log: taken last, under any other lock.
  kLockLog = 100,
};

#endif  // PV_CORE_KLOCKORDER_H
