// The UIDVALIDITY of each folder an account's mail is read from by UID (All
// Mail, Spam, Trash), kept beside the module rows in a table of its own that
// readers of older files never look at. A UID names the same mail only while
// the folder's UIDVALIDITY stays the same: when the server rebuilds the
// folder, what the module rows and the stored mails say by UID is void.
//
// Free functions over the caller's connection and thread; none opens a
// transaction. 1 for success, 0 for a failure logged through gLog with the
// SQL text.
#ifndef PV_APP_STORE_FOLDERVALIDITY_H
#define PV_APP_STORE_FOLDERVALIDITY_H

#include <cstdint>

class koSQLite;

extern const char* const kCreateFolderValidityTable;

// value (OUT) and found (OUT, 0 or 1): the recorded UIDVALIDITY of the
// module's folder.
int GetFolderUidValidity(koSQLite* db, int accountId, int moduleId, int64_t* value, int* found);
int SetFolderUidValidity(koSQLite* db, int accountId, int moduleId, int64_t value);
// The account's rows, when the table exists (a file no service ever opened
// may lack it).
int DeleteFolderUidValidities(koSQLite* db, int accountId);
// The module row as before its first pass: nothing walked, counted or
// searched, in progress.
int ResetModuleRange(koSQLite* db, int accountId, int moduleId);

#endif  // PV_APP_STORE_FOLDERVALIDITY_H
