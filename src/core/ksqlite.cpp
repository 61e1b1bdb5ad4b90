/*
 * Wraps one SQLite connection and the statements run on it. Open sets up the process-wide page
 * pool, opens the file, sets the busy time-out and installs commit and rollback hooks; with Step,
 * these hooks detect commits that changed rows and tell the storage watch about them. Prepare,
 * Step and the bind and column helpers work on a caller's slot, or on the default statement when
 * the slot is null, and route failures to the log through Record and to the watch through
 * WatchFailure. koStatement takes a compiled statement from the connection's reuse cache or
 * prepares one, binds parameters in order and hands the statement back when it is destroyed. Close
 * finalizes the default statement and the cache before it closes the connection.
 */
#include "core/ksqlite.h"

#include <sqlite3.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "core/klog.h"

// Maps SQL text to a statement given back by GiveBackStatement. TakeStatement erases an entry when
// it hands the entry out, so a handle is either here or held by one koStatement, never both.
struct koSQLite::Reusable {
  std::unordered_map<std::string, sqlite3_stmt*> bySql;
};

// The cache map is created here and deleted only by the destructor, so Close and DropReusable can
// always dereference reusable_.
koSQLite::koSQLite(koLog* log) : reusable_(new Reusable), log_(log) {}

// Close must run before the delete, because it finalizes the cached statements through reusable_.
koSQLite::~koSQLite() {
  Close();
  delete reusable_;
}

void koSQLite::Close() {
  // A null slot selects the default statement. Finalizing a null statement does nothing in SQLite,
  // so this also holds when nothing was ever prepared.
  Finalize(nullptr);
  // Before the close, which would otherwise fail on them (see below).
  DropReusable();
  // Reached on an object that was never opened and on a second Close, such as the destructor after
  // Open's own Close; the statements above have still been finalized.
  if (db_ == nullptr) return;
  // A plain close first: it disconnects the virtual tables (the full-text
  // tables), which finalize the statements they keep on this connection
  // themselves; finalizing those here too would free them twice.
  if (sqlite3_close(db_) == SQLITE_OK) {
    db_ = nullptr;
    return;
  }
  // Statements a caller forgot would keep a closed connection alive as a
  // zombie for good; nobody can use them once this object is gone.
  sqlite3_stmt* stmt;
  while ((stmt = sqlite3_next_stmt(db_, nullptr)) != nullptr) sqlite3_finalize(stmt);
  // With every statement finalized, close_v2 frees the connection now. db_ is cleared either way,
  // so no later call uses the handle.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

// GetErrMsg reads the message from db_, so this must run while the failed connection is still
// held. The caller passes its own __LINE__, so the log points at the failing call.
void koSQLite::Record(int line, int code) {
  if (log_ != nullptr) log_->Write(__FILE__, line, code, GetErrMsg());
}

int koSQLite::Open(const koString& path, int readOnly) {
  return Open(path.GetString(), readOnly);
}

int koSQLite::UsePagePool() {
  // The lambda runs once per process; every later call returns its first result without
  // configuring SQLite again.
  static const int used = [] {
    int header = 0;
    // SQLite adds a header to each page slot; 512 bytes is assumed when the size cannot be
    // queried.
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) header = 512;
    // Rounds the slot up to a multiple of 8. For example, a header of 203 gives 4096 + 203 = 4299,
    // then 4299 + 7 = 4306, and masking gives 4304.
    const int slot = (kPoolPageBytes + header + 7) & ~7;
    // SQLite keeps it for the life of the process.
    char* pool = new char[static_cast<size_t>(slot) * kPoolPages];
    // SQLite accepts this only before it has initialized; the result tells whether SQLite took the
    // buffer.
    const int code = sqlite3_config(SQLITE_CONFIG_PAGECACHE, pool, slot, kPoolPages);
    if (code == SQLITE_OK) return 1;
    // SQLite had started: it keeps taking every page from the allocator.
    KO_LOG(code, "SQLite page-cache pool refused");
    // SQLite refused the buffer and holds no pointer into it, so it is released.
    delete[] pool;
    return 0;
  }();
  return used;
}

namespace {
// Before main, so that nothing opening a connection without this class can
// start SQLite first.
const int kPoolAtStart = koSQLite::UsePagePool();
}  // namespace

int koSQLite::Open(const char* path, int readOnly) {
  UsePagePool();
  // Finalizes the previous connection's default statement and its cached statements, which belong
  // to that connection.
  Close();
  db_name_.SetAs(path != nullptr ? path : "");
  // db_name_ keeps the path as given, for messages and the watch. The copy is converted instead,
  // because GetAsUtf8 rewrites its own content.
  koString name;
  name.SetAs(db_name_);
  const char* utf8 = name.GetAsUtf8();
  // Bit 0 of readOnly chooses the mode, and kOpenNoFollow shares the same argument. For example,
  // readOnly 3 opens read-only and refuses a symbolic link.
  int flags = (readOnly & 1) != 0 ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if ((readOnly & kOpenNoFollow) != 0) flags |= SQLITE_OPEN_NOFOLLOW;
  // sqlite3_open_v2 usually returns a connection even when it fails, which is why the failure path
  // below still closes db_.
  last_result_ = sqlite3_open_v2(utf8, &db_, flags, nullptr);
  if (last_result_ == SQLITE_OK) {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    struct stat info;
    // The identity is cleared first, so a failed stat reports an empty identity rather than the
    // previous file's.
    identity_ = koFileIdentity();
    if (stat(utf8, &info) == 0) {
      identity_.device = static_cast<uint64_t>(info.st_dev);
      identity_.inode = static_cast<uint64_t>(info.st_ino);
    }
    // Baseline for OnCommit: a commit counts as a write only when the total change count has moved
    // past this value.
    changesSettled_ = sqlite3_total_changes64(db_);
    sqlite3_commit_hook(db_, OnCommit, this);
    sqlite3_rollback_hook(db_, OnRollback, this);
    koStorageWatch* watch = watched_ ? koGetStorageWatch() : nullptr;
    if (watch != nullptr) watch->Opened(db_name_.GetString(), identity_);
    return 1;
  }
  // The message lives in the connection, so record before releasing it.
  Record(__LINE__, last_result_);
  WatchFailure();
  // SQLite's close accepts a null connection, and db_ is cleared so Close and GetErrMsg treat the
  // object as unopened.
  sqlite3_close_v2(db_);
  db_ = nullptr;
  return 0;
}

int koSQLite::Prepare(sqlite3_stmt** slot, const koString& sql) {
  return Prepare(slot, sql.GetString());
}

// query_ keeps a copy of the SQL, so its length can be passed to SQLite and the text stays valid
// during the call.
int koSQLite::Prepare(sqlite3_stmt** slot, const char* sql) {
  sqlite3_stmt** target = SlotOf(slot);
  query_.SetAs(sql != nullptr ? sql : "");
  sqlite3_stmt* stmt = nullptr;
  if (db_ == nullptr) {
    last_result_ = SQLITE_MISUSE;
  } else {
    // sqlite3_prepare, unlike its v2 form, does not recompile automatically after a schema change;
    // StepReused does that work by hand.
    last_result_ = sqlite3_prepare(db_, query_.GetString(), static_cast<int>(query_.GetLength()),
                                   &stmt, nullptr);
    // A schema change seen while compiling gets one retry; a second SQLITE_SCHEMA is reported as a
    // failure.
    if (last_result_ == SQLITE_SCHEMA) {
      last_result_ = sqlite3_prepare(db_, query_.GetString(),
                                     static_cast<int>(query_.GetLength()), &stmt, nullptr);
    }
  }
  if (last_result_ != SQLITE_OK) {
    Record(__LINE__, last_result_);
    WatchFailure();
  }
  *target = stmt;
  // On failure the slot holds null, so a later Finalize of it does nothing.
  return last_result_ == SQLITE_OK ? 1 : 0;
}

bool koSQLite::Step(sqlite3_stmt** slot, int log) {
  sqlite3_stmt* stmt = *SlotOf(slot);
  // Cleared before the step, so only a commit hook that fires during this sqlite3_step can mark a
  // write.
  committed_ = false;
  last_result_ = sqlite3_step(stmt);
  if (last_result_ == SQLITE_ROW || last_result_ == SQLITE_DONE) {
    // A write is reported only when the step ends with DONE after OnCommit saw changed rows.
    if (committed_ && last_result_ == SQLITE_DONE) {
      committed_ = false;
      koStorageWatch* watch = watched_ ? koGetStorageWatch() : nullptr;
      if (watch != nullptr) watch->Wrote(db_name_.GetString(), identity_);
    }
    return true;
  }
  // A failed step never reports a write, even when the hook had fired.
  committed_ = false;
  // Statements from sqlite3_prepare only say SQLITE_ERROR; the reset puts the
  // precise message into the connection.
  if (last_result_ == SQLITE_ERROR) sqlite3_reset(stmt);
  // StepReused passes log 0 to make a quiet first attempt. WatchFailure runs whether or not the
  // failure is logged.
  if (log == 1) Record(__LINE__, last_result_);
  WatchFailure();
  return false;
}

void koSQLite::Reset(sqlite3_stmt** slot) { sqlite3_reset(*SlotOf(slot)); }

void koSQLite::Finalize(sqlite3_stmt** slot) {
  sqlite3_stmt** target = SlotOf(slot);
  sqlite3_finalize(*target);
  *target = nullptr;
}

// Passing the length binds embedded zero bytes too. SQLITE_TRANSIENT makes SQLite copy the text
// before it returns, so the koString may change afterwards.
int koSQLite::SetText(sqlite3_stmt** slot, int index, const koString& text) {
  int rc = sqlite3_bind_text(*SlotOf(slot), index, text.GetString(),
                             static_cast<int>(text.GetLength()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Record(__LINE__, rc);
  return rc == SQLITE_OK ? 1 : 0;
}

int koSQLite::SetText(sqlite3_stmt** slot, int index, const char* text) {
  // A null text binds with length 0.
  int n = text != nullptr ? static_cast<int>(strlen(text)) : 0;
  int rc = sqlite3_bind_text(*SlotOf(slot), index, text, n, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Record(__LINE__, rc);
  return rc == SQLITE_OK ? 1 : 0;
}

int koSQLite::SetInt(sqlite3_stmt** slot, int index, int value) {
  int rc = sqlite3_bind_int(*SlotOf(slot), index, value);
  if (rc != SQLITE_OK) Record(__LINE__, rc);
  return rc == SQLITE_OK ? 1 : 0;
}

int koSQLite::SetInt64(sqlite3_stmt** slot, int index, int64_t value) {
  int rc = sqlite3_bind_int64(*SlotOf(slot), index, static_cast<sqlite3_int64>(value));
  if (rc != SQLITE_OK) Record(__LINE__, rc);
  return rc == SQLITE_OK ? 1 : 0;
}

int koSQLite::SetNull(sqlite3_stmt** slot, int index) {
  int rc = sqlite3_bind_null(*SlotOf(slot), index);
  if (rc != SQLITE_OK) Record(__LINE__, rc);
  return rc == SQLITE_OK ? 1 : 0;
}

int koSQLite::SetBlob(sqlite3_stmt** slot, int index, const void* data, int n) {
  // A null pointer would bind NULL: an empty value is still a value.
  static const char kNothing = 0;
  // With n of 0, the address of kNothing is passed, so SQLite gets a non-null pointer and binds an
  // empty blob.
  int rc = sqlite3_bind_blob(*SlotOf(slot), index, n > 0 ? data : &kNothing, n, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Record(__LINE__, rc);
  return rc == SQLITE_OK ? 1 : 0;
}

int koSQLite::GetColumnIndex(sqlite3_stmt** slot, const char* column) {
  sqlite3_stmt* stmt = *SlotOf(slot);
  // A null name returns -1 before the statement is touched. Otherwise the result columns are
  // scanned in order and the first exact match wins.
  if (column == nullptr) return -1;
  int count = sqlite3_column_count(stmt);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    if (name != nullptr && strcmp(name, column) == 0) return i;
  }
  return -1;
}

// An unknown name reads as an empty column without passing -1 to SQLite,
// which would overwrite the connection's last error with a range error.
const char* koSQLite::GetText(sqlite3_stmt** slot, const char* column) {
  int i = GetColumnIndex(slot, column);
  if (i < 0) return nullptr;
  return reinterpret_cast<const char*>(sqlite3_column_text(*SlotOf(slot), i));
}

int koSQLite::GetInt(sqlite3_stmt** slot, int column) {
  // Guards the -1 that the name overloads pass on, so SQLite never sees an out-of-range index; an
  // unknown column reads as 0.
  if (column < 0) return 0;
  return sqlite3_column_int(*SlotOf(slot), column);
}

int koSQLite::GetInt(sqlite3_stmt** slot, const char* column) {
  return GetInt(slot, GetColumnIndex(slot, column));
}

int64_t koSQLite::GetInt64(sqlite3_stmt** slot, int column) {
  if (column < 0) return 0;
  return static_cast<int64_t>(sqlite3_column_int64(*SlotOf(slot), column));
}

int64_t koSQLite::GetInt64(sqlite3_stmt** slot, const char* column) {
  return GetInt64(slot, GetColumnIndex(slot, column));
}

const void* koSQLite::GetBlob(sqlite3_stmt** slot, int column) {
  if (column < 0) return nullptr;
  return sqlite3_column_blob(*SlotOf(slot), column);
}

const void* koSQLite::GetBlob(sqlite3_stmt** slot, const char* column) {
  return GetBlob(slot, GetColumnIndex(slot, column));
}

int koSQLite::GetBytes(sqlite3_stmt** slot, int column) {
  if (column < 0) return 0;
  return sqlite3_column_bytes(*SlotOf(slot), column);
}

const char* koSQLite::GetErrMsg() {
  // Without a connection, sqlite3_errstr gives SQLite's generic text for last_result_, for example
  // the SQLITE_MISUSE that Prepare sets on an unopened object. The text is rebuilt on each call,
  // so the previous pointer becomes invalid.
  const char* message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(last_result_);
  error_text_.Clear();
  error_text_.AppendFormat("[DB: %s] %s", db_name_.GetString(), message);
  return error_text_.GetString();
}

int koSQLite::FaultOf(int code, int sysErrno) {
  // Masking with 0xff strips the extended part, so every I/O sub-code, including
  // SQLITE_IOERR_NOMEM, lands in the SQLITE_IOERR case.
  switch (code & 0xff) {
    case SQLITE_FULL:
      return kStorageFull;
    case SQLITE_READONLY:
      return kStorageReadOnly;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return kStorageDamaged;
    case SQLITE_IOERR: {
      // Running out of memory, reported as an I/O error, is not a fault of the storage.
      if (code == SQLITE_IOERR_NOMEM) return kStorageNoFault;
      const int byErrno = koStorageFaultOfErrno(sysErrno);
      // The errno decides first; an I/O error that no errno explains counts as a device fault.
      return byErrno != kStorageNoFault ? byErrno : kStorageDevice;
    }
    default:
      return kStorageNoFault;
  }
}

void koSQLite::WatchFailure() {
  koStorageWatch* watch = watched_ ? koGetStorageWatch() : nullptr;
  if (watch == nullptr) return;
  // The extended code lets FaultOf tell SQLITE_IOERR_NOMEM apart. Without a connection, only the
  // primary last_result_ is known, and there is no errno.
  const int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : last_result_;
  const int sysErrno = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
  const int fault = FaultOf(code, sysErrno);
  // Failures that are not storage faults, such as syntax or constraint errors, never reach the
  // watch.
  if (fault == kStorageNoFault) return;
  koString detail(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(last_result_));
  // "disk I/O error" alone hides that the disk is full.
  if ((code & 0xff) == SQLITE_IOERR && sysErrno != 0)
    detail.AppendFormat(": %s", strerror(sysErrno));
  watch->Failed(fault, db_name_.GetString(), detail.GetString(), identity_);
}

// Runs inside sqlite3_step while a commit proceeds; returning 0 lets the commit go ahead. For
// example, with a baseline of 10, a transaction of three inserts commits at 13, so committed_ is
// set and 13 becomes the baseline. A later transaction that only reads commits at 13 again and
// sets nothing.
int koSQLite::OnCommit(void* self) {
  koSQLite* db = static_cast<koSQLite*>(self);
  const int64_t changes = sqlite3_total_changes64(db->db_);
  db->committed_ = changes != db->changesSettled_;
  db->changesSettled_ = changes;
  return 0;
}

void koSQLite::OnRollback(void* self) {
  koSQLite* db = static_cast<koSQLite*>(self);
  // Moves the baseline past the rolled-back changes, so the next commit does not count them.
  db->changesSettled_ = sqlite3_total_changes64(db->db_);
}

int koSQLite::GetDbErrCode() const { return db_ != nullptr ? sqlite3_errcode(db_) : last_result_; }

void koSQLite::ReleaseCache() {
  if (db_ != nullptr) sqlite3_db_release_memory(db_);
}

int64_t koSQLite::GetLastInsertRowId() {
  return db_ != nullptr ? static_cast<int64_t>(sqlite3_last_insert_rowid(db_)) : 0;
}

// Uses the default statement: it is prepared here and finalized before returning, so the default
// slot is null afterwards.
int koSQLite::CheckIfTableExists(const char* table) {
  const char* name = table != nullptr ? table : "";
  if (!Prepare(nullptr,
               "SELECT COUNT(*) as cnt FROM [sqlite_master] WHERE [type] = 'table' and [name] = ?")) {
    if (log_ != nullptr) log_->Write(__FILE__, __LINE__, -1, name);
    return 0;
  }
  int exists = 0;
  // The binds and step are skipped once one fails. Both failures are logged with the table name.
  if (!SetText(nullptr, 1, name) || !Step(nullptr, 1)) {
    if (log_ != nullptr) log_->Write(__FILE__, __LINE__, -1, name);
  } else if (last_result_ == SQLITE_ROW) {
    // COUNT(*) yields one row, and only a count of exactly 1 means the table exists.
    exists = GetInt(nullptr, "cnt") == 1 ? 1 : 0;
  }
  Finalize(nullptr);
  return exists;
}

void koSQLite::DropReusable() {
  for (auto& entry : reusable_->bySql) sqlite3_finalize(entry.second);
  reusable_->bySql.clear();
}

sqlite3_stmt* koSQLite::TakeStatement(const char* sql, bool* reused) {
  *reused = false;
  if (db_ != nullptr && sql != nullptr) {
    auto found = reusable_->bySql.find(sql);
    if (found != reusable_->bySql.end()) {
      sqlite3_stmt* stmt = found->second;
      reusable_->bySql.erase(found);
      // Set as a successful Prepare would set it, so callers see the same result whichever source
      // supplied the handle.
      last_result_ = SQLITE_OK;
      *reused = true;
      return stmt;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  // When the prepare fails the result is null, and Prepare has already recorded the failure.
  Prepare(&stmt, sql);
  return stmt;
}

void koSQLite::GiveBackStatement(const char* sql, sqlite3_stmt* stmt) {
  if (stmt == nullptr) return;
  // The reset ends the run as the finalize would (a failure is reported to
  // the connection just the same).
  sqlite3_reset(stmt);
  // Cleared so the next user starts with no bindings and the cache keeps no copies of bound text
  // or blobs.
  sqlite3_clear_bindings(stmt);
  // Without a connection or SQL text there is no entry to file the statement under, so it is
  // finalized.
  if (db_ == nullptr || sql == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  // Texts with their values written in come once each: when they have
  // filled the room, all go, so that the ones run per mail get back in.
  if (reusable_->bySql.size() >= kMaxReusable) DropReusable();
  // The first statement of a text stays in the cache. A second one, from two koStatement objects
  // of one text alive together, is finalized.
  if (!reusable_->bySql.emplace(sql, stmt).second) sqlite3_finalize(stmt);
}

bool koSQLite::Recompile(sqlite3_stmt** slot, const char* sql) {
  sqlite3_stmt* fresh = nullptr;
  // Compiles into a fresh handle first, so on failure *slot still holds the old statement, which
  // the destructor gives back. On success the bindings move over and the old handle is finalized.
  if (!Prepare(&fresh, sql)) return false;
  sqlite3_transfer_bindings(*slot, fresh);
  sqlite3_finalize(*slot);
  *slot = fresh;
  return true;
}

bool koSQLite::StepReused(sqlite3_stmt** slot, const char* sql) {
  // This connection's own schema changes mark its statements expired at
  // once; another connection's show only when the step fails.
  if (sqlite3_expired(*slot)) return Recompile(slot, sql) && Step(slot, 1);
  // A quiet first attempt: a schema failure is expected and handled here, so only other failures
  // are recorded below.
  if (Step(slot, 0)) return true;
  // Step reset the statement after SQLITE_ERROR, so the connection now reports the precise
  // SQLITE_SCHEMA.
  if (GetDbErrCode() == SQLITE_SCHEMA) return Recompile(slot, sql) && Step(slot, 1);
  Record(__LINE__, last_result_);
  return false;
}

koStatement::koStatement(koSQLite* db, const char* sql) : db_(db), sql_(sql) {
  stmt_ = db_->TakeStatement(sql, &reused_);
  // ok_ starts at 0 when no statement could be had, which makes every bind and Step skip SQLite.
  ok_ = stmt_ != nullptr ? 1 : 0;
}

// Runs for failed and null statements too; GiveBackStatement ignores null.
koStatement::~koStatement() { db_->GiveBackStatement(sql_, stmt_); }

koStatement& koStatement::Reset() {
  if (stmt_ != nullptr) {
    db_->Reset(&stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // Binds start again at parameter 1, and fresh_ makes a reused statement's next step check the
  // schema again.
  index_ = 0;
  ok_ = stmt_ != nullptr ? 1 : 0;
  fresh_ = true;
  return *this;
}

koStatement& koStatement::Int(int value) {
  // ++index_ numbers parameters from 1 in call order. Once ok_ is 0, neither the bind nor the
  // increment happens.
  if (ok_) ok_ = db_->SetInt(&stmt_, ++index_, value);
  return *this;
}

koStatement& koStatement::Int64(int64_t value) {
  if (ok_) ok_ = db_->SetInt64(&stmt_, ++index_, value);
  return *this;
}

koStatement& koStatement::Text(const koString& value) {
  if (ok_) ok_ = db_->SetText(&stmt_, ++index_, value);
  return *this;
}

koStatement& koStatement::Text(const char* value) {
  if (ok_) ok_ = db_->SetText(&stmt_, ++index_, value);
  return *this;
}

koStatement& koStatement::Null() {
  if (ok_) ok_ = db_->SetNull(&stmt_, ++index_);
  return *this;
}

koStatement& koStatement::Blob(const void* data, int n) {
  if (ok_) ok_ = db_->SetBlob(&stmt_, ++index_, data, n);
  return *this;
}

bool koStatement::Step(const char* label, const char* file, int line) {
  if (ok_) {
    // Only a first step can meet an older schema: a later one continues a
    // run that already began on the current one.
    ok_ = (reused_ && fresh_ ? db_->StepReused(&stmt_, sql_) : db_->Step(&stmt_, 1)) ? 1 : 0;
    fresh_ = false;
  }
  // Logged here with the caller's file and line, on top of what the connection recorded. A failed
  // bind is logged on each call, since ok_ stays 0.
  if (!ok_ && gLog != nullptr) gLog->Write(file, line, -1, label != nullptr ? label : sql_);
  return ok_ != 0;
}

// Reads the connection's last result, so another statement stepped on the same connection in
// between changes the answer.
bool koStatement::HasRow() const { return db_->GetErrCode() == SQLITE_ROW; }
