// The one rewrite of the full-text rows that an older program indexed with
// the unfolded words (searchtext.h): each row is taken out of the index with
// those words and put back with the folded ones, in rowid order, a batch per
// transaction. How far it came is kept in [preferences] in the same
// transaction, so a stop between batches loses nothing and the next start
// goes on from there; "done" is written only after the last row.
//
// Runs on the caller's thread and connection; opens its own transactions.
// Rows written meanwhile by other threads are already folded and come out
// the same.
#ifndef PV_APP_STORE_SEARCHINDEX_H
#define PV_APP_STORE_SEARCHINDEX_H

#include <cstdint>
#include <functional>

class koSQLite;

namespace SearchIndex {

// The [preferences] row that records the rewrite.
extern const char kProgressName[];

struct Progress {
  int64_t done;
  int64_t total;
};

// 1 when every row is folded: at once when it was done before.
// `keepGoing` is asked before each batch; false stops (answer 0, nothing
// lost). `report` hears how far it came after each batch.
int Refold(koSQLite* db, const std::function<bool()>& keepGoing,
           const std::function<void(const Progress&)>& report, int batchRows = 500);
// 1 while a Refold of this process runs, with how far it came; any thread.
int Running(Progress* out);
// 1 when nothing is left to rewrite.
int IsFolded(koSQLite* db);
// Records that nothing is left to rewrite (full-text tables just made).
int MarkFolded(koSQLite* db);

}  // namespace SearchIndex

#endif  // PV_APP_STORE_SEARCHINDEX_H
