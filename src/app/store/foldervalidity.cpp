/*
 * Keeps one recorded UIDVALIDITY per account and module in a table of its own, and can put a
 * module row back to its unwalked state. Each function runs a single statement on the caller's
 * connection and answers 1 or 0.
 */
#include "app/store/foldervalidity.h"

#include "core/ksqlite.h"

const char* const kCreateFolderValidityTable =
    "CREATE TABLE IF NOT EXISTS [folder_uid_validity] ([account_id] INTEGER NOT NULL, [module_id] "
    "INTEGER NOT "
    "NULL, [uid_validity] INTEGER NOT NULL, PRIMARY KEY ([account_id], [module_id]))";

// found is cleared before the query, so a failed Step returns 0 with found 0 and value untouched.
// A query that runs but matches no row returns 1 with found 0.
int GetFolderUidValidity(koSQLite* db, int accountId, int moduleId, int64_t* value, int* found) {
  const char* sql =
      "SELECT [uid_validity] FROM [folder_uid_validity] WHERE [account_id] = ? AND [module_id] = ?";
  *found = 0;
  koStatement s(db, sql);
  if (!s.Int(accountId).Int(moduleId).Step()) return 0;
  if (s.HasRow()) {
    *value = db->GetInt64(s.Handle(), 0);
    *found = 1;
  }
  return 1;
}

int SetFolderUidValidity(koSQLite* db, int accountId, int moduleId, int64_t value) {
  const char* sql =
      "INSERT OR REPLACE INTO [folder_uid_validity]([account_id], [module_id], [uid_validity]) "
      "VALUES (?, ?, ?)";
  // INSERT OR REPLACE on the (account_id, module_id) primary key overwrites any earlier value, so
  // setting twice keeps only the last.
  return koStatement(db, sql).Int(accountId).Int(moduleId).Int64(value).Step() ? 1 : 0;
}

int DeleteFolderUidValidities(koSQLite* db, int accountId) {
  // A missing table counts as success, because there are no rows in it to delete.
  if (!db->CheckIfTableExists("folder_uid_validity")) return 1;
  return koStatement(db, "DELETE FROM [folder_uid_validity] WHERE [account_id] = ?")
                 .Int(accountId)
                 .Step()
             ? 1
             : 0;
}

int ResetModuleRange(koSQLite* db, int accountId, int moduleId) {
  const char* sql =
      "UPDATE [module] SET [indexing_status] = 0, [total_msgs] = 0, [processed_msgs] = 0, "
      "[last_processed_uid_from] = 0, [last_processed_uid_to] = 0, [processed_uid_from] = 0, "
      "[processed_uid_to] = 0, [lower_uid_boundary] = 0 WHERE [account_id] = ? AND [id] = ?";
  // Every progress column goes to 0 in the same statement, so no later reader sees a half-reset
  // range.
  return koStatement(db, sql).Int(accountId).Int(moduleId).Step() ? 1 : 0;
}
