// StorageFaults: the faults of the local disk that keep the program from
// writing (a full disk, a read-only or damaged file, a failing device), as
// the user is to read them: whose they are, which file, what to do. Each is
// kept until a write to the same file succeeds again.
//
// A fault met on a thread that works for an account (Scope) is that
// account's; any other, and a damaged database whoever met it (the one file
// holds every account), is the program's. An account's fault goes with a
// write of that account's threads; the program's with a write of anyone;
// a damaged database's only once another file is in its place (a write
// beside the damaged pages proves nothing).
//
// One instance for the process (Instance), installed as the core's storage
// watch by ConfigMgr. Every member may be called from any thread; one mutex,
// taken last (nothing is called while it is held), guards the entries.
#ifndef PV_APP_STORE_STORAGEFAULTS_H
#define PV_APP_STORE_STORAGEFAULTS_H

#include <atomic>
#include <vector>

#include "core/kfile.h"
#include "core/kstring.h"
#include "core/kthread.h"

class StorageFaults : public koStorageWatch {
 public:
  static StorageFaults& Instance();
  // Makes it the core's storage watch, with no fault known.
  static void Install();

  // The calling thread works for the account `email` (borrowed: it must
  // outlive the scope) until the scope ends.
  class Scope {
   public:
    explicit Scope(const char* email);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const char* previous_;
  };

  // koStorageWatch: a database's fault or write, for the calling thread's
  // account (or the program).
  void Failed(int fault, const char* file, const char* detail,
              const koFileIdentity& identity) override;
  void Wrote(const char* file, const koFileIdentity& identity) override;
  void Opened(const char* file, const koFileIdentity& identity) override;
  // A fault or write of files under the folder `key` for the account: path
  // is where the write failed, detail the system's words.
  void FailedFor(const char* email, int fault, const char* key, const char* path,
                 const char* detail);
  void WroteFor(const char* email, const char* key);

  // out: the account's fault in words, else the program's; empty when none.
  void TextFor(const char* email, koString& out);
  // out: the program's fault in words; empty when none.
  void ProgramText(koString& out);
  // The database is known to be damaged: what it answers may be wrong.
  bool Damaged();
  // Forgets the account's faults (it was removed).
  void Forget(const char* email);
  // Forgets every fault: the next write or read finds what is still wrong.
  void Clear();

  // The words for a fault of path: what went wrong and what to do.
  static void Describe(int fault, const char* path, const char* detail, koString& out);

 private:
  struct Entry {
    koString account;  // empty: the program's
    koString key;      // the database file or the folder of saved files
    int fault = kStorageNoFault;
    koFileIdentity identity;
    koString text;
  };
  void Note(const char* account, int fault, const char* key, const char* path, const char* detail,
            const koFileIdentity& identity);
  // Another file than the damaged one of the entry is at its path.
  static bool Replaced(const Entry& entry, const koFileIdentity* identity);
  // Drops the entries a write of account (null: nobody's) to key settles.
  void Settle(const char* account, const char* key, const koFileIdentity* identity);

  koMutex mutex_{kLockStorageFaults};  // core/klockorder.h
  std::vector<Entry> entries_;
  // Entries held: the writes of a sound disk, one per mail, take no lock.
  std::atomic<int> count_{0};
};

#endif  // PV_APP_STORE_STORAGEFAULTS_H
