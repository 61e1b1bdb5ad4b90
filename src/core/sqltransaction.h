// SQLiteTransaction: one immediate transaction on a borrowed connection,
// rolled back when it goes out of scope uncommitted, so that no early return
// leaves the connection inside a transaction (which would swallow whatever
// runs on it next).
//
// Lives on the stack of the thread that owns the connection; the connection
// must outlive it. Each statement that fails is logged by
// SQLiteMgr::ExecuteQuery with its text, then once more with the step's
// label (a null label adds nothing), as each caller has always logged it.
#ifndef PV_CORE_SQLTRANSACTION_H
#define PV_CORE_SQLTRANSACTION_H

#include "core/sqlitemgr.h"

class koSQLite;

class SQLiteTransaction {
 public:
  struct Labels {
    const char* begin;
    const char* end;
    const char* rollback;
  };
  // As SQLiteMgr's three statements log them.
  static constexpr Labels kShortLabels = {"BEGIN_TRANS", "END_TRANS", "ROLLBACK_TRANS"};
  // The statements' own texts.
  static constexpr Labels kStatementLabels = {
      SQLiteMgr::kBeginTransaction, SQLiteMgr::kEndTransaction, SQLiteMgr::kRollbackTransaction};

  // Runs "BEGIN IMMEDIATE TRANSACTION"; Began() tells whether it ran.
  explicit SQLiteTransaction(koSQLite* db, const Labels& labels = kShortLabels);
  // Rolls back a transaction neither committed nor rolled back.
  ~SQLiteTransaction();
  SQLiteTransaction(const SQLiteTransaction&) = delete;
  SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;

  bool Began() const { return open_; }
  // "END TRANSACTION". 1 when it ran; when it fails, the transaction is
  // rolled back (a failed commit leaves it open) and the answer is 0, as it
  // is for a transaction that never began or has ended.
  int Commit();
  // "ROLLBACK TRANSACTION" when the transaction is open.
  void Rollback();
  // A ROLLBACK this object ran failed: the connection may still be inside
  // the transaction.
  bool RollbackFailed() const { return rollbackFailed_; }

 private:
  koSQLite* db_;
  Labels labels_;
  bool open_;
  bool rollbackFailed_ = false;
};

#endif  // PV_CORE_SQLTRANSACTION_H
