/*
 * Rewrites every row of the contact and file full-text tables so that each is indexed again. A row
 * is read, deleted inside a LegacyWords scope and inserted again with the same values. Refold
 * reads the stored Position from [preferences] and counts the total rows and those already done.
 * It then calls RewriteBatch until the position passes the last table. Each batch takes the next
 * row ids after Position.last, rewrites them and stores the new position in one transaction.
 * Progress goes to the caller's report callback, and through a Publisher to atomics that Running
 * reads on other threads.
 */
#include "app/store/searchindex.h"

#include <sqlite3.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "app/store/searchtext.h"
#include "core/klog.h"
#include "core/ksqlite.h"
#include "core/kstring.h"
#include "core/sqltransaction.h"

namespace SearchIndex {

const char kProgressName[] = "search_words";

namespace {

// The stored value once every table is finished; any other value is a table name, a blank and a
// row id.
const char kDone[] = "done";

// How far the running rewrite came, for the status that the pages poll.
std::atomic<bool> gRunning{false};
std::atomic<int64_t> gDone{0};
std::atomic<int64_t> gTotal{0};

// Publishes the progress while it lives.
class Publisher {
 public:
  Publisher() { gRunning.store(true); }
  // This also runs on each early return from Refold's loop, so Running answers 0 again once Refold
  // has returned by any path.
  ~Publisher() { gRunning.store(false); }
  void Set(const Progress& progress) {
    gTotal.store(progress.total);
    // done is capped at total, because the total is counted once at the start and rows added since
    // are rewritten too. For example, 510 done of 500 is published as 500 of 500.
    gDone.store(progress.done < progress.total ? progress.done : progress.total);
  }
};

// columns is how many values read returns and how many insert binds after the row id, so it must
// match both statements.
struct Table {
  const char* name;
  int columns;
  const char* ids;    // the next batch of row ids after ?
  const char* count;  // rows up to ?
  const char* read;   // the row's values
  const char* remove;
  const char* insert;
};

// Contacts first: the fewer rows, and what the side bar searches.
const Table kTables[] = {
    {"fts_contact", 7,
     "SELECT [docid] FROM [fts_contact_content] WHERE [docid] > ? ORDER BY [docid] LIMIT ?",
     "SELECT COUNT(*) FROM [fts_contact_content] WHERE [docid] <= ?",
     "SELECT [name], [email], [phone], [tag], [notes], [is], [type] FROM [fts_contact] WHERE "
     "[rowid] = ?",
     "DELETE FROM [fts_contact] WHERE [rowid] = ?",
     "INSERT INTO [fts_contact]([rowid], [name], [email], [phone], [tag], [notes], [is], [type]) "
     "VALUES(?, ?, ?, ?, ?, ?, ?, ?)"},
    {"fts_file", 5,
     "SELECT [docid] FROM [fts_file_content] WHERE [docid] > ? ORDER BY [docid] LIMIT ?",
     "SELECT COUNT(*) FROM [fts_file_content] WHERE [docid] <= ?",
     "SELECT [from], [to], [subject], [filename], [type] FROM [fts_file] WHERE [rowid] = ?",
     "DELETE FROM [fts_file] WHERE [rowid] = ?",
     "INSERT INTO [fts_file]([rowid], [from], [to], [subject], [filename], [type]) VALUES(?, ?, ?, "
     "?, ?, ?)"},
};
// Number of entries in kTables; Position.table equal to this means every table is finished.
const int kTableCount = sizeof(kTables) / sizeof(kTables[0]);

// Where the rewrite stands: the table (kTableCount when done) and the last
// row id rewritten in it.
struct Position {
  int table;
  int64_t last;
};

// No row or a NULL value leaves {0, 0}, so the rewrite starts at the first table. "done" gives
// kTableCount, and "fts_file 1234" gives {1, 1234}. A value that names no table also leaves {0,
// 0}. The function returns 0 only when the query fails.
int ReadPosition(koSQLite* db, Position* at) {
  *at = {0, 0};
  koStatement s(db, "SELECT [value] FROM [preferences] WHERE [name] = ?");
  s.Text(kProgressName);
  if (!s.Step()) return 0;
  if (!s.HasRow()) return 1;
  const char* value = reinterpret_cast<const char*>(sqlite3_column_text(*s.Handle(), 0));
  if (value == nullptr) return 1;
  if (strcmp(value, kDone) == 0) {
    at->table = kTableCount;
    return 1;
  }
  for (int i = 0; i < kTableCount; ++i) {
    size_t n = strlen(kTables[i].name);
    // Requiring the blank right after the name keeps a table name from matching as the prefix of a
    // longer one.
    if (strncmp(value, kTables[i].name, n) == 0 && value[n] == ' ') {
      at->table = i;
      at->last = strtoll(value + n + 1, nullptr, 10);
    }
  }
  return 1;
}

int WritePosition(koSQLite* db, const Position& at) {
  koString value;
  if (at.table >= kTableCount) {
    value.SetAs(kDone);
  } else {
    // Uses the layout ReadPosition parses; for example, {1, 42} is written as "fts_file 42".
    value.Format("%s %" PRId64, kTables[at.table].name, at.last);
  }
  koStatement s(db, "INSERT OR REPLACE INTO [preferences]([name], [value]) VALUES(?, ?)");
  return s.Text(kProgressName).Text(value).Step() ? 1 : 0;
}

int64_t Count(koSQLite* db, const char* sql, int64_t upTo) {
  koStatement s(db, sql);
  s.Int64(upTo);
  // A failed query counts as 0 rows, which only changes the progress figures.
  return s.Step() && s.HasRow() ? sqlite3_column_int64(*s.Handle(), 0) : 0;
}

// Takes the row out with the words it was indexed with and puts it back.
int RewriteRow(koSQLite* db, const Table& table, int64_t id) {
  koStatement read(db, table.read);
  read.Int64(id);
  // When no row is found for this id, the result follows read.Ready() rather than failing
  // outright.
  if (!read.Step() || !read.HasRow()) return read.Ready() ? 1 : 0;
  // Values are copied as text, with NULLs kept apart, so the insert restores NULL rather than an
  // empty string.
  std::vector<std::string> values(table.columns);
  std::vector<bool> isNull(table.columns);
  for (int i = 0; i < table.columns; ++i) {
    const unsigned char* text = sqlite3_column_text(*read.Handle(), i);
    isNull[i] = text == nullptr;
    if (text != nullptr) values[i].assign(reinterpret_cast<const char*>(text));
  }
  {
    // Only the delete runs inside LegacyWords, so it tokenizes with the unfolded words the row was
    // indexed with and removes those entries. The scope closes before the insert, which then
    // indexes the row with the folded words.
    SearchText::LegacyWords old;
    koStatement remove(db, table.remove);
    if (!remove.Int64(id).Step()) return 0;
  }
  koStatement insert(db, table.insert);
  // Binding the same id keeps the row's rowid unchanged.
  insert.Int64(id);
  for (int i = 0; i < table.columns; ++i) {
    if (isNull[i]) {
      insert.Null();
    } else {
      insert.Text(values[i].c_str());
    }
  }
  return insert.Step() ? 1 : 0;
}

// One batch of `table` after `at->last`, with the position, in one
// transaction; *rewritten rows (none: the table is finished).
int RewriteBatch(koSQLite* db, Position* at, int rows, int64_t* rewritten) {
  // Precondition: at->table < kTableCount; Refold's loop guarantees it.
  const Table& table = kTables[at->table];
  SQLiteTransaction transaction(db);
  if (!transaction.Began()) return 0;
  std::vector<int64_t> ids;
  {
    koStatement s(db, table.ids);
    s.Int64(at->last).Int(rows);
    while (s.Step() && s.HasRow()) ids.push_back(sqlite3_column_int64(*s.Handle(), 0));
    if (!s.Ready()) return 0;
  }
  // The function works on a copy so that *at moves only after the commit; on any failure, the
  // caller's position still matches what is stored.
  Position next = *at;
  for (int64_t id : ids) {
    if (!RewriteRow(db, table, id)) {
      KO_LOG(-1, table.name);
      return 0;
    }
    next.last = id;
  }
  *rewritten = static_cast<int64_t>(ids.size());
  // An empty batch means the table is finished, so the position moves to the next table at 0; for
  // example, {0, 900} becomes {1, 0}. Such a batch rewrites nothing and only records the move.
  // After the last table it records "done".
  if (ids.empty()) next = {at->table + 1, 0};
  if (!WritePosition(db, next) || !transaction.Commit()) return 0;
  *at = next;
  return 1;
}

}  // namespace

int Running(Progress* out) {
  if (!gRunning.load()) return 0;
  *out = {gDone.load(), gTotal.load()};
  return 1;
}

int IsFolded(koSQLite* db) {
  Position at;
  return ReadPosition(db, &at) && at.table >= kTableCount ? 1 : 0;
}

// Writing "done" directly makes a later Refold return 1 at once, without counting anything.
int MarkFolded(koSQLite* db) { return WritePosition(db, {kTableCount, 0}); }

int Refold(koSQLite* db, const std::function<bool()>& keepGoing,
           const std::function<void(const Progress&)>& report, int batchRows) {
  Position at;
  if (!ReadPosition(db, &at)) {
    KO_LOG(-1, "SearchIndex::ReadPosition");
    return 0;
  }
  if (at.table >= kTableCount) return 1;
  Progress progress = {0, 0};
  // INT64_MAX counts whole tables. Resuming at {1, 42} makes done the count of all of fts_contact
  // plus the fts_file rows with docid at most 42.
  for (const Table& table : kTables) progress.total += Count(db, table.count, INT64_MAX);
  for (int i = 0; i < at.table; ++i) progress.done += Count(db, kTables[i].count, INT64_MAX);
  progress.done += Count(db, kTables[at.table].count, at.last);
  // Running answers 1 only from here until Refold returns.
  Publisher publisher;
  while (at.table < kTableCount) {
    publisher.Set(progress);
    if (report) report(progress);
    // keepGoing is asked after the report and before the next transaction begins, so a stop always
    // falls between committed batches.
    if (keepGoing && !keepGoing()) return 0;
    int64_t rewritten = 0;
    if (!RewriteBatch(db, &at, batchRows, &rewritten)) {
      KO_LOG(-1, "SearchIndex::RewriteBatch");
      return 0;
    }
    // Each successful batch either advances last or moves to the next table, so the loop ends once
    // the final empty batch has stored kTableCount.
    progress.done += rewritten;
  }
  return 1;
}

}  // namespace SearchIndex
