/*
 * Runs a transaction's begin, end and rollback statements through SQLiteMgr::ExecuteQuery, and
 * keeps in open_ whether the connection is still inside the transaction.
 */
#include "core/sqltransaction.h"

#include "core/klog.h"
#include "core/sqlitemgr.h"

namespace {

int Run(koSQLite* db, const char* sql, const char* label) {
  if (SQLiteMgr::ExecuteQuery(db, sql)) return 1;
  if (label != nullptr) KO_LOG(-1, label);
  return 0;
}

}  // namespace

SQLiteTransaction::SQLiteTransaction(koSQLite* db, const Labels& labels)
    : db_(db), labels_(labels), open_(Run(db, SQLiteMgr::kBeginTransaction, labels.begin) == 1) {}

SQLiteTransaction::~SQLiteTransaction() { Rollback(); }

int SQLiteTransaction::Commit() {
  if (!open_) return 0;
  if (Run(db_, SQLiteMgr::kEndTransaction, labels_.end)) {
    open_ = false;
    return 1;
  }
  Rollback();
  return 0;
}

void SQLiteTransaction::Rollback() {
  if (!open_) return;
  // open_ is cleared before the ROLLBACK runs, so a failed rollback is never retried by the
  // destructor; rollbackFailed_ records the failure instead.
  open_ = false;
  rollbackFailed_ = !Run(db_, SQLiteMgr::kRollbackTransaction, labels_.rollback);
}
