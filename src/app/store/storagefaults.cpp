/*
 * Keeps the storage faults in one mutex-guarded list. Failed and FailedFor add or update an entry
 * through Note, keyed by account and key, while Wrote, WroteFor and Opened remove entries through
 * Settle or a check of the damaged file. After each change, count_ mirrors the list's size, so the
 * write callbacks return without locking when nothing is held. TextFor and ProgramText copy out
 * stored text under the lock, and Describe builds that text before the lock is taken. The
 * thread-local account pointer set by Scope decides whose a database fault is.
 */
#include "app/store/storagefaults.h"

#include <cstring>

namespace {

// The account the calling thread works for, null outside any Scope. Scope saves and restores the
// previous value, so scopes nest.
thread_local const char* tAccount = nullptr;

// A null b compares as the empty string, so a null account matches exactly the entries stored with
// an empty account.
bool Same(const koString& a, const char* b) {
  return strcmp(a.GetString(), b != nullptr ? b : "") == 0;
}

}  // namespace

StorageFaults& StorageFaults::Instance() {
  // Never destroyed: threads still ending at exit may report.
  static StorageFaults* instance = new StorageFaults();
  return *instance;
}

void StorageFaults::Install() {
  Instance().Clear();
  koSetStorageWatch(&Instance());
}

StorageFaults::Scope::Scope(const char* email) : previous_(tAccount) { tAccount = email; }

StorageFaults::Scope::~Scope() { tAccount = previous_; }

void StorageFaults::Describe(int fault, const char* path, const char* detail, koString& out) {
  switch (fault) {
    case kStorageFull:
      out.Format(
          "The disk holding %s is full (%s). Free space on the disk holding %s; Postvane goes on "
          "by itself "
          "once it can write again.",
          path, detail, path);
      break;
    case kStorageReadOnly:
      out.Format(
          "%s cannot be written (%s). Make it writable for your user; Postvane goes on by itself "
          "once it can "
          "write again.",
          path, detail);
      break;
    case kStorageDamaged:
      out.Format(
          "The database %s is damaged (%s). Quit Postvane, then put back a copy of the file from a "
          "backup, "
          "or move it aside and add your accounts again to read the mail afresh.",
          path, detail);
      break;
    default:
      out.Format(
          "The disk holding %s reported an error (%s). Check the disk; Postvane tries again.", path,
          detail);
      break;
  }
}

void StorageFaults::Failed(int fault, const char* file, const char* detail,
                           const koFileIdentity& identity) {
  // The one file holds every account: its damage is everyone's.
  Note(fault == kStorageDamaged ? nullptr : tAccount, fault, file, file, detail, identity);
}

void StorageFaults::Wrote(const char* file, const koFileIdentity& identity) {
  // With no entries there is nothing to settle, so the usual write takes no lock.
  if (count_.load(std::memory_order_relaxed) == 0) return;
  Settle(tAccount, file, &identity);
}

void StorageFaults::Opened(const char* file, const koFileIdentity& identity) {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  koMutexGuard guard(mutex_);
  // Walks backwards so that erasing index i leaves the indices still to visit unchanged. Only
  // damaged entries go, and only when the identity seen at open differs from the one recorded with
  // the fault.
  for (size_t i = entries_.size(); i-- > 0;) {
    const Entry& e = entries_[i];
    if (e.fault == kStorageDamaged && Same(e.key, file) && Replaced(e, &identity))
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  count_.store(static_cast<int>(entries_.size()));
}

void StorageFaults::FailedFor(const char* email, int fault, const char* key, const char* path,
                              const char* detail) {
  Note(email, fault, key, path, detail, koFileIdentity());
}

void StorageFaults::WroteFor(const char* email, const char* key) {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  Settle(email, key, nullptr);
}

void StorageFaults::Note(const char* account, int fault, const char* key, const char* path,
                         const char* detail, const koFileIdentity& identity) {
  if (fault == kStorageNoFault) return;
  koString text;
  // Null path or detail become empty, and the text is formatted before the mutex is taken.
  Describe(fault, path != nullptr ? path : "", detail != nullptr ? detail : "", text);
  koMutexGuard guard(mutex_);
  Entry* entry = nullptr;
  // Only Note adds entries, and it reuses a matching one, so at most one entry matches an account
  // and key.
  for (Entry& e : entries_) {
    if (Same(e.account, account) && Same(e.key, key)) entry = &e;
  }
  if (entry == nullptr) {
    entries_.emplace_back();
    entry = &entries_.back();
    entry->account.SetAs(account != nullptr ? account : "");
    entry->key.SetAs(key != nullptr ? key : "");
  }
  entry->fault = fault;
  // A later fault for the same account and key replaces the fault, identity and text. FailedFor
  // passes a default identity.
  entry->identity = identity;
  entry->text.SetAs(text);
  count_.store(static_cast<int>(entries_.size()));
}

bool StorageFaults::Replaced(const Entry& entry, const koFileIdentity* identity) {
  // An inode of 0 counts as unknown, never as a replacement, and WroteFor passes null, so neither
  // settles a damaged entry. Example: recorded inode 42, reported inode 57 means replaced.
  return identity != nullptr && identity->inode != 0 && !(*identity == entry.identity);
}

void StorageFaults::Settle(const char* account, const char* key, const koFileIdentity* identity) {
  koMutexGuard guard(mutex_);
  for (size_t i = entries_.size(); i-- > 0;) {
    const Entry& e = entries_[i];
    if (!Same(e.key, key)) continue;
    bool settled;
    if (e.fault == kStorageDamaged) {
      settled = Replaced(e, identity);
    } else {
      // A program entry (empty account) settles on anyone's write to the key; an account's entry
      // settles only on a write by that account.
      settled = e.account.GetLength() == 0 || Same(e.account, account);
    }
    if (settled) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  count_.store(static_cast<int>(entries_.size()));
}

void StorageFaults::TextFor(const char* email, koString& out) {
  out.Clear();
  koMutexGuard guard(mutex_);
  // The account's own entry comes first, then the first program entry. An empty email matches no
  // account entry because of the length check.
  for (const Entry& e : entries_) {
    if (e.account.GetLength() > 0 && Same(e.account, email)) {
      out.SetAs(e.text);
      return;
    }
  }
  for (const Entry& e : entries_) {
    if (e.account.GetLength() == 0) {
      out.SetAs(e.text);
      return;
    }
  }
}

void StorageFaults::ProgramText(koString& out) {
  out.Clear();
  koMutexGuard guard(mutex_);
  for (const Entry& e : entries_) {
    if (e.account.GetLength() == 0) {
      out.SetAs(e.text);
      return;
    }
  }
}

bool StorageFaults::Damaged() {
  koMutexGuard guard(mutex_);
  for (const Entry& e : entries_) {
    if (e.fault == kStorageDamaged) return true;
  }
  return false;
}

void StorageFaults::Forget(const char* email) {
  koMutexGuard guard(mutex_);
  // Program entries stay, even those the account's threads met.
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].account.GetLength() > 0 && Same(entries_[i].account, email))
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  count_.store(static_cast<int>(entries_.size()));
}

void StorageFaults::Clear() {
  koMutexGuard guard(mutex_);
  entries_.clear();
  count_.store(0);
}
