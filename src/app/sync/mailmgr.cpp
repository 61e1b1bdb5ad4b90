/*
 * MailMgr indexes one account's IMAP folder: it opens the folder, checks the server's UIDVALIDITY
 * against the recorded one, and walks the messages, handing each to CollectMail for a summary, its
 * attachments or both. OpenMailbox must succeed before SaveNewMessages, which drives a pass. The
 * first pass creates the module rows, reads the stored UID ranges and sets the pass's range:
 * either the whole folder, or only what the since_ search finds. IndexMailBox then repeats one
 * pattern: it collects mails newer than the upper end in ascending order, then takes one step of
 * the downward walk towards the lower boundary, with readAhead_ fetching ahead. The UID ranges
 * (mailFrom_/mailTo_, attachmentFrom_/attachmentTo_, lowerBoundary_), the module statuses and the
 * counters are shared by all these methods and mirrored into the database and gConfigMgr.
 */
#include "app/sync/mailmgr.h"

#include <algorithm>
#include <ctime>

#include "app/store/commonhelper.h"
#include "app/store/downloadperiodmgr.h"
#include "app/store/foldervalidity.h"
#include "app/sync/callbacks.h"
#include "app/sync/mailext.h"
#include "app/sync/mailreadahead.h"
// After the standard headers: the mail library defines min and max.
#include "app/sync/mailcache.h"
#include "app/sync/mailsummary.h"
#include "app/sync/processattachment.h"
#include "core/klog.h"
#include "core/ksqlite.h"
#include "core/kthread.h"
#include "core/sqltransaction.h"

namespace {

// The walk pings the server (which also tells of new and expunged mail) at
// most this often rather than after every message: a round trip each would
// double the pass's time on a distant server.
constexpr time_t kPingIntervalSeconds = 1;

// Null for any other module, so AddModule then stores an empty description.
const char* ModuleDescription(int module) {
  switch (module) {
    case kModuleAllMail: return "ALL MAILS";
    case kModuleSpam: return "SPAM MAILS";
    case kModuleTrash: return "TRASH MAILS";
    case kModuleAttachments: return "ATTACHMENTS";
    default: return nullptr;
  }
}

}  // namespace

// Local time is used; tm_mon picks the English month, and tm_year counts years from 1900, hence
// the addition. Day 5 of month index 2 gives "since 5-Mar-" followed by the four-digit year.
void FormatSinceCriterion(int64_t when, koString& out) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  out.Clear();
  time_t t = static_cast<time_t>(when);
  struct tm local;
  // On failure out stays empty, and the period search is run with that empty criterion.
  if (localtime_r(&t, &local) == nullptr) {
    KO_LOG(-1, "Failed to get localtime");
    return;
  }
  // Not strftime's %b: the server wants English names whatever the locale.
  out.Format("since %d-%s-%d", local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900);
}

// since_ stays empty when the account downloads everything or names no start. summary_ is made
// here, and EnsureWriters makes it again only if it is null.
MailMgr::MailMgr(const AccountInfo& account, int module, koSQLite* db)
    : db_(db),
      mailStatus_(account.mailIndexingStatus),
      attachmentStatus_(account.attachmentIndexingStatus),
      accountId_(account.id),
      module_(module),
      downloadAll_(account.downloadAll),
      readAhead_(new MailReadAhead(db, email_, password_)) {
  account_.Assign(account);
  if (db_) db_->SetLog(gLog);
  email_.SetAs(account.email);
  password_.SetAs(account.password);
  // The password reaches the library through mm_login (callbacks.h), never
  // through the mailbox name.
  koString host;
  ConfigMgr::GetImapHost(host);
  // OpenMailbox appends the folder name to this prefix; the user name is quoted inside it.
  mailbox_.Format("{%s:%d/imap/ssl/novalidate-cert/user=\"%s\"}", host.GetString(), ConfigMgr::GetImapPort(),
                  email_.GetString());
  if (!account.downloadAll && account.downloadSince != 0) FormatSinceCriterion(account.downloadSince, since_);
  message_.SetAccountEmail(email_.GetString());
  summary_ = new MailSummary(db_, email_.GetString(), accountId_);
}

MailMgr::~MailMgr() {
  // First: it borrows the stream and the attachment writer.
  delete readAhead_;
  // The stream is closed only after the read-ahead, which uses it, is gone.
  if (stream_) mail_close(stream_);
  delete summary_;
  delete attachments_;
}

// Costs a round trip to the server; 0 with no stream.
int MailMgr::IsStreamAlive() { return stream_ != nullptr && mail_ping(stream_) ? 1 : 0; }

// The read-ahead is ended before the open so that nothing fetched for the previous folder
// survives. The password is set only around mail_open and cleared even when the open fails.
int MailMgr::OpenMailbox(const char* folder) {
  koString name;
  name.Format("%s%s", mailbox_.GetString(), folder ? folder : "");
  folder_.SetAs(folder ? folder : "");
  SetMailLoginPassword(password_);
  readAhead_->End();
  unseenWanted_ = 0;
  // The current stream is handed back to the library for the new name. On failure stream_ becomes
  // null, which every later method checks.
  stream_ = mail_open(stream_, const_cast<char*>(name.GetString()), NIL);
  readAhead_->Open(stream_, name.GetString());
  ClearMailLoginPassword();
  if (stream_ == nullptr) {
    KO_LOG(-1, "Failed to connect MailBox");
    return 0;
  }
  return 1;
}

// 1 when the folder is unchanged or its old data was dropped successfully; 0 on any database or
// stream failure.
int MailMgr::CheckFolderValidity() {
  int rebuilt = 0;
  int64_t recorded = 0;
  if (!CompareFolderValidity(&rebuilt, &recorded)) return 0;
  return rebuilt ? DropFolder(stream_->uid_validity, recorded) : 1;
}

// Only All Mail, Spam and Trash are compared. knownValidity_ caches the last value found to agree,
// so the database is read once per value. A folder with no record gets the current value stored.
// Example: recorded 100, server 250, giving *rebuilt 1 and *recorded 100.
int MailMgr::CompareFolderValidity(int* rebuilt, int64_t* recorded) {
  *rebuilt = 0;
  if (module_ != kModuleAllMail && module_ != kModuleSpam && module_ != kModuleTrash) return 1;
  if (stream_ == nullptr) return 0;
  const unsigned long current = stream_->uid_validity;
  // A server that names none gives nothing to compare.
  if (current == 0 || current == knownValidity_) return 1;
  int found = 0;
  if (!GetFolderUidValidity(db_, accountId_, module_, recorded, &found)) {
    KO_LOG(-1, "GetFolderUidValidity");
    return 0;
  }
  if (found && static_cast<uint64_t>(*recorded) != current) {
    *rebuilt = 1;
    return 1;
  }
  if (!found && !SetFolderUidValidity(db_, accountId_, module_, static_cast<int64_t>(current))) {
    KO_LOG(-1, "SetFolderUidValidity");
    return 0;
  }
  knownValidity_ = current;
  return 1;
}

// All the database changes share one transaction; the in-memory state is reset only after the
// commit, so a failure leaves both as they were.
int MailMgr::DropFolder(unsigned long validity, int64_t recorded) {
  KO_LOGF(-1,
          "The server rebuilt the folder of module %d (UIDVALIDITY %lu, was %lld): what was read "
          "of it by UID "
          "is dropped and the folder read again",
          module_, validity, static_cast<long long>(recorded));
  const int allMail = module_ == kModuleAllMail;
  SavedFileList files;
  SQLiteTransaction transaction(db_);
  if (!transaction.Began()) return 0;
  int ok = 1;
  if (allMail) {
    ok = gConfigMgr != nullptr && gConfigMgr->DeleteAccountMails(db_, accountId_, files) &&
         ResetModuleRange(db_, accountId_, kModuleAllMail) &&
         ResetModuleRange(db_, accountId_, kModuleAttachments);
    // Mails left out of the old folder were noted by its UIDs too.
    const char* forget = "DELETE FROM [left_out_mail] WHERE [account_id] = ?";
    if (ok && db_->CheckIfTableExists("left_out_mail"))
      ok = koStatement(db_, forget).Int(accountId_).Step(forget) ? 1 : 0;
  } else {
    // Spam and Trash keep no mail: everything in them is looked at anew.
    ok = UpdateLastProcessedUid(module_, 0);
  }
  if (ok && !SetFolderUidValidity(db_, accountId_, module_, static_cast<int64_t>(validity))) ok = 0;
  if (!ok || !transaction.Commit()) {
    KO_LOG(-1, "DropFolder");
    return 0;
  }
  knownValidity_ = validity;
  folderDropped_ = 1;
  currentUid_ = 0;
  mailTo_ = mailFrom_ = 0;
  if (allMail) {
    // gConfigMgr is non-null here, because for All Mail ok could only be 1 when it was. The saved
    // files are deleted only after their rows are committed away.
    gConfigMgr->DeleteSavedFiles(files);
    for (int module : {kModuleAllMail, kModuleAttachments}) {
      gConfigMgr->SetModuleIndexingStatus(accountId_, 0, module);
      gConfigMgr->SetModuleProgress(accountId_, 0, 0, module);
    }
    mailStatus_ = attachmentStatus_ = 0;
    attachmentFrom_ = attachmentTo_ = lowerBoundary_ = 0;
    mailTotal_ = mailProcessed_ = attachmentTotal_ = attachmentProcessed_ = 0;
    account_.mailTotal = account_.mailProcessed = account_.attachmentTotal =
        account_.attachmentProcessed = 0;
    // firstPass_ makes the next pass re-read the module rows and set up the range again. reread_
    // keeps the rebuilt status until EndRereadWhenDone.
    firstPass_ = 1;
    ForgetUnseen();
    reread_ = 1;
  }
  if (gConfigMgr) gConfigMgr->SetStatusByEmail(email_.GetString(), kStatusFolderRebuilt);
  return 1;
}

// While a reread is under way, the account's status keeps the rebuilt note instead of being
// emptied.
void MailMgr::ClearStatus() {
  if (gConfigMgr)
    gConfigMgr->SetStatusByEmail(email_.GetString(), reread_ ? kStatusFolderRebuilt : "");
}

// The reread ends once mail indexing is done (status 1) and, for accounts that download
// attachments, attachment indexing is done too.
void MailMgr::EndRereadWhenDone() {
  if (!reread_ || mailStatus_ != 1 || (account_.downloadAttachments && attachmentStatus_ != 1))
    return;
  reread_ = 0;
  ClearStatus();
}

// Polls the event without waiting; a null stop_ never stops.
int MailMgr::IsStopped() const { return stop_ != nullptr && stop_->Wait(0) ? 1 : 0; }

// UID of the highest message number; 0 with no stream or an empty folder.
uint32_t MailMgr::NewestUid() {
  return stream_ && stream_->nmsgs ? static_cast<uint32_t>(mail_uid(stream_, stream_->nmsgs)) : 0;
}

// The read-ahead is given the attachment writer on every call, so it always holds the one in use.
void MailMgr::EnsureWriters() {
  if (summary_ == nullptr) summary_ = new MailSummary(db_, email_.GetString(), accountId_);
  if (attachments_ == nullptr) attachments_ = new ProcessAttachment(db_, email_.GetString());
  readAhead_->SetAttachmentWriter(attachments_);
}

// ---- Module rows.

int MailMgr::SetAccountIndexStatus(int status, int module) {
  const char* sql = "UPDATE module SET indexing_status = ? WHERE [module].[account_id] = ? AND [module].[id] = ?";
  if (!koStatement(db_, sql).Int(status).Int(accountId_).Int(module).Step("UpdateAccountModuleIndexStatus"))
    return 0;
  if (gConfigMgr) gConfigMgr->SetModuleIndexingStatus(accountId_, status, module);
  (module == kModuleAllMail ? mailStatus_ : attachmentStatus_) = status;
  return 1;
}

// gConfigMgr is updated only after the database write succeeded.
int MailMgr::UpdateAccountIndexingValues(int total, int processed, int module) {
  if (!UpdateModuleIndexingValues(db_, total, processed, accountId_, module)) {
    KO_LOG(-1, "UpdateModuleIndexingValues");
    return 0;
  }
  if (gConfigMgr) gConfigMgr->SetModuleProgress(accountId_, total, processed, module);
  return 1;
}

int MailMgr::SetAccountlastUpdateTime() {
  int64_t now = static_cast<int64_t>(time(nullptr));
  const char* sql = "UPDATE account_status SET [mail_updated_time] = ? WHERE [account_id] = ?";
  if (!koStatement(db_, sql).Int64(now).Int(accountId_).Step()) {
    KO_LOG(-1, "SetAccountlastUpdateTime");
    return 0;
  }
  if (gConfigMgr) gConfigMgr->SetMailUpdatedTime(accountId_, now);
  return 1;
}

// INSERT OR IGNORE keeps an existing row, so every first pass may call this again without harm.
int MailMgr::AddModule(int module) {
  koString description;
  const char* name = ModuleDescription(module);
  if (name) description.Format("%s extraction", name);
  const char* sql = "INSERT OR IGNORE INTO [module]([id],[account_id],[description])VALUES (?, ?, ?)";
  return koStatement(db_, sql).Int(module).Int(accountId_).Text(description).Step() ? 1 : 0;
}

// *status is left untouched when the module has no row.
int MailMgr::GetAccountModuleIndexStatus(int* status) {
  const char* sql = "SELECT indexing_status FROM module WHERE [module].[account_id] = ? AND [module].[id] = ?";
  koStatement s(db_, sql);
  if (!s.Int(accountId_).Int(module_).Step()) return 0;
  if (s.HasRow()) *status = db_->GetInt(s.Handle(), "indexing_status");
  return 1;
}

// The stored 64-bit UIDs are narrowed to 32 bits; a 0 upper end means nothing was collected yet.
int MailMgr::ReadRanges() {
  int64_t from = 0;
  int64_t to = 0;
  if (!GetModuleUidRanges(db_, accountId_, kModuleAllMail, &from, &to)) return 0;
  mailFrom_ = static_cast<uint32_t>(from);
  mailTo_ = static_cast<uint32_t>(to);
  if (!GetModuleUidRanges(db_, accountId_, kModuleAttachments, &from, &to)) return 0;
  attachmentFrom_ = static_cast<uint32_t>(from);
  attachmentTo_ = static_cast<uint32_t>(to);
  return 1;
}

void MailMgr::TakeCountersFromAccount() {
  mailTotal_ = account_.mailTotal;
  mailProcessed_ = account_.mailProcessed;
  attachmentTotal_ = account_.attachmentTotal;
  attachmentProcessed_ = account_.attachmentProcessed;
}

// ---- Navigation.

int MailMgr::GetNextHigherMsgno(uint32_t uid, unsigned long* result, IfNoneHigher if_none) {
  // An empty folder or no stream gives message number 0, which counts as success.
  if (stream_ == nullptr || stream_->nmsgs == 0) {
    *result = 0;
    return 1;
  }
  // With kNoneHigherIsDone, *result keeps the caller's value; WalkMailBox passes 0, so the
  // download loop then does nothing.
  if (NewestUid() <= uid) return if_none == kNoneHigherIsDone ? 1 : 0;
  MAILSTREAM* stream = stream_;
  // What arrived lies at the top.
  *result = FirstMessageAbove(
      stream->nmsgs, uid, [stream](unsigned long n) { return static_cast<uint32_t>(mail_uid(stream, n)); },
      stream->nmsgs);
  return 1;
}

// 0 means the walk has nothing below uid. The floor is lowerBoundary_, or the UID of message 1
// when there is none. Example: boundary 500 and uid 500 give 0 at once.
int MailMgr::GetNextLowerMsgno(uint32_t uid, unsigned long* result, WalkState walk) {
  *result = 0;
  if (walk == kWalkEnded || stream_ == nullptr || stream_->nmsgs == 0) return 1;
  MAILSTREAM* stream = stream_;
  uint32_t boundary = lowerBoundary_ ? lowerBoundary_ : static_cast<uint32_t>(mail_uid(stream, 1));
  if (boundary >= uid) return 1;
  // A walk's next message lies next to the one it collected last.
  *result = LastMessageBelow(
      stream->nmsgs, uid, boundary, [stream](unsigned long n) { return static_cast<uint32_t>(mail_uid(stream, n)); },
      readAhead_->Walked());
  return 1;
}

// A 0 upper end means nothing was collected yet, so the walk starts at the top message. A finished
// mail walk (status 1) yields 0.
int MailMgr::GetNextProcessedMsgNo(int mode, unsigned long* result) {
  if (mode == kWalkMails) {
    if (mailTo_ == 0) {
      *result = stream_ ? stream_->nmsgs : 0;
      return 1;
    }
    return GetNextLowerMsgno(mailFrom_, result, mailStatus_ == 1 ? kWalkEnded : kWalkGoesOn);
  }
  if (attachmentTo_ == 0) {
    *result = stream_ ? stream_->nmsgs : 0;
    return 1;
  }
  // The attachment walk follows the mail walk and never passes it.
  if (attachmentFrom_ <= mailFrom_) {
    *result = 0;
    return 1;
  }
  // Example: mailFrom_ 800 and attachmentFrom_ 900 give the message below UID 900; at 800 the
  // attachment walk waits with 0.
  return GetNextLowerMsgno(attachmentFrom_, result, kWalkGoesOn);
}

// ---- The All-Mail pass.

int MailMgr::SaveNewMessages(koEvent* stop, int downloadAll, int* mailPass) {
  // stop_ serves the whole pass. A stop returns 1, because it is not a failure.
  stop_ = stop;
  streamLost_ = 0;
  if (IsStopped()) return 1;
  EnsureWriters();
  if (stream_ == nullptr) {
    KO_LOG(-1, "Invalid IMAP stream");
    return 0;
  }
  if (!CheckFolderValidity()) {
    KO_LOG(-1, "CheckFolderValidity");
    return 0;
  }
  folderDropped_ = 0;
  // After a rebuild the mail walk must run again before the attachments.
  if (reread_) {
    // The walk starts over with the mails; the thread cleared the note.
    *mailPass = 1;
    ClearStatus();
  }
  downloadAll_ = downloadAll;
  const int attachments = account_.downloadAttachments;
  if (firstPass_) {
    if (!AddModule(module_) || !AddModule(kModuleAttachments)) {
      KO_LOG(-1, "AddModule");
      return 0;
    }
    if (!ReadRanges()) {
      KO_LOG(-1, "GetModuleUidRanges");
      return 0;
    }
  }
  // An empty folder finishes both modules at once and records the update time.
  if (stream_->nmsgs == 0) {
    if (!SetAccountlastUpdateTime()) {
      KO_LOG(-1, "UpdateLastMailDownloadTime");
      return 0;
    }
    if (!SetAccountIndexStatus(1, kModuleAllMail) || !SetAccountIndexStatus(1, kModuleAttachments)) {
      KO_LOG(-1, "SetAccountIndexStatus");
      return 0;
    }
    EndRereadWhenDone();
    return 1;
  }
  if (firstPass_) {
    // downloadAll_ uses the whole folder; otherwise the range is limited to what since_ finds.
    if (!(downloadAll_ == 1 ? InitIndexingRange() : IndexOlderMails())) {
      KO_LOG(-1, "Indexing is failed");
      return 0;
    }
    firstPass_ = 0;
  }
  if (IsStopped()) return 1;
  // With attachments on and the mail walk done, only the attachment walk runs. It still collects
  // new mails with their summaries.
  if (*mailPass == 1 || !attachments) {
    if (!IndexMailBox(kWalkMails)) {
      KO_LOG(-1, "IndexMailBox");
      return 0;
    }
  }
  if (Interrupted()) return 1;
  // Once the mail walk is done, *mailPass is cleared so the next passes skip it.
  if (mailStatus_ == 1) *mailPass = 0;
  if (attachments && !IndexMailBox(kWalkAttachments)) {
    KO_LOG(-1, "IndexMailBox");
    return 0;
  }
  return 1;
}

// Without status 2, a resumed walk (mailTo_ set) takes its counters from the account, and a fresh
// one counts every message. With status 2, the totals are the message numbers below each walk's
// current lower end. Example: mailFrom_ at message 400 gives a mail total of 399.
int MailMgr::InitIndexingRange() {
  const int attachments = account_.downloadAttachments;
  const unsigned long count = stream_->nmsgs;
  if (mailStatus_ != 2) {
    if (mailTo_ != 0) {
      TakeCountersFromAccount();
      return 1;
    }
    mailTotal_ = attachmentTotal_ = static_cast<int>(count);
  } else {
    unsigned long below = count;
    if (mailFrom_ != 0 && !GetNextLowerMsgno(mailFrom_, &below, kWalkGoesOn)) return 0;
    mailTotal_ = static_cast<int>(below);
    if (attachments) {
      below = count;
      if (attachmentFrom_ != 0 && !GetNextLowerMsgno(attachmentFrom_, &below, kWalkGoesOn))
        return 0;
      attachmentTotal_ = static_cast<int>(below);
    }
    if (!SetAccountIndexStatus(0, kModuleAllMail) || (attachments && !SetAccountIndexStatus(0, kModuleAttachments))) {
      KO_LOG(-1, "SetAccountIndexStatus");
      return 0;
    }
  }
  mailProcessed_ = attachmentProcessed_ = 0;
  if (!UpdateAccountIndexingValues(mailTotal_, 0, kModuleAllMail) ||
      (attachments && !UpdateAccountIndexingValues(attachmentTotal_, 0, kModuleAttachments))) {
    KO_LOG(-1, "UpdateAccountIndexingValues");
    return 0;
  }
  return 1;
}

// Only a result of 1 is success. Below 0 the criterion was rejected, and the criterion is logged;
// 0 means the search itself failed.
int MailMgr::Search(const char* criterion, std::vector<uint32_t>& uids) {
  if (stream_ == nullptr) return 0;
  int result = SearchUids(stream_, criterion, uids);
  if (result < 0) {
    KO_LOG(-1, "mail_criteria");
    KO_LOG(-1, criterion);
  } else if (result == 0) {
    KO_LOG(-1, "mail_search_full");
  }
  return result == 1;
}

// A stored lower boundary means the period was set up before, so the ranges are reused. Otherwise
// the since_ search sets the boundary to the lowest matching UID. Every database write shares one
// transaction, and the members change only after it commits.
int MailMgr::IndexOlderMails() {
  int64_t stored = 0;
  if (!GetLowerBoundaryMailuid(db_, accountId_, kModuleAllMail, &stored)) {
    KO_LOG(-1, "GetLowerBoundaryMailuid");
    return 0;
  }
  if (stored != 0) {
    lowerBoundary_ = static_cast<uint32_t>(stored);
    TakeCountersFromAccount();
    return 1;
  }
  const int attachments = account_.downloadAttachments;
  const int widened = mailStatus_ == 2;
  const unsigned long count = stream_->nmsgs;
  unsigned long mailBelow = count;
  unsigned long attachmentBelow = count;
  if (widened) {
    if (mailFrom_ != 0 && !GetNextLowerMsgno(mailFrom_, &mailBelow, kWalkGoesOn)) return 0;
    if (attachments && attachmentFrom_ != 0 &&
        !GetNextLowerMsgno(attachmentFrom_, &attachmentBelow, kWalkGoesOn))
      return 0;
  }
  std::vector<uint32_t> found;
  if (!Search(since_.GetString(), found)) return 0;
  // UIDs grow with the message number: "at or below message n" is "UID at
  // most n's".
  auto countUpTo = [this, &found](unsigned long n) {
    if (n == 0 || stream_ == nullptr) return 0;
    uint32_t uid = static_cast<uint32_t>(mail_uid(stream_, n));
    return static_cast<int>(std::upper_bound(found.begin(), found.end(), uid) - found.begin());
  };
  const int marked = static_cast<int>(found.size());
  const int marked_mail = widened ? countUpTo(mailBelow) : marked;
  const int marked_attachments = widened ? countUpTo(attachmentBelow) : marked;
  uint32_t boundary = found.empty() ? 0 : found.front();
  SQLiteTransaction transaction(db_);
  if (!transaction.Began()) return 0;
  int mailTotal = widened ? marked_mail : marked;
  int attachmentTotal = widened ? marked_attachments : marked;
  uint32_t mailFrom = mailFrom_, mailTo = mailTo_, attachmentFrom = attachmentFrom_, attachmentTo = attachmentTo_;
  int ok = 1;
  const char* restart = "UPDATE module SET indexing_status = 0 WHERE [module].[account_id] = ? AND [module].[id] = ?";
  for (int module : {kModuleAllMail, kModuleAttachments})
    if (ok && widened && !koStatement(db_, restart).Int(accountId_).Int(module).Step("SetAccountIndexStatus")) ok = 0;
  if (ok && marked == 0) {
    // Nothing lies inside the period. The upper ends say that everything up
    // to the newest message was looked at, so the next arrival (whatever its
    // UID) is fetched as new; the lower ends and the boundary lie above it,
    // so the walk has nothing to do.
    uint32_t newest = NewestUid();
    // Example: newest 900 gives boundary 901, upper ends 900 and lower ends 901. GetNextLowerMsgno
    // then finds 901 >= 901 and returns 0.
    boundary = newest + 1;
    mailTo = attachmentTo = newest;
    mailFrom = attachmentFrom = boundary;
    const char* sql =
        "UPDATE [module] SET [last_processed_uid_from] = ?, [last_processed_uid_to] = ? WHERE [account_id] = ? "
        "AND [id] = ?";
    for (int module : {kModuleAllMail, kModuleAttachments})
      if (ok && !koStatement(db_, sql).Int64(boundary).Int64(newest).Int(accountId_).Int(module).Step()) {
        KO_LOG(-1, "UpdateProcessedInfo");
        ok = 0;
      }
  }
  if (ok && !SetLowerBoundaryMailuid(db_, accountId_, kModuleAllMail, boundary)) {
    KO_LOG(-1, "SetLowerBoundaryMailuid");
    ok = 0;
  }
  const char* raise = "UPDATE [module] SET [last_processed_uid_from] = ? WHERE [account_id] = ? AND [id] = ?";
  // A lower end below the period is raised to the boundary so the walk never reaches older mail.
  // Example: mailFrom 50 and boundary 120 give 120.
  if (ok && mailFrom != 0 && mailFrom < boundary) {
    mailFrom = boundary;
    ok = koStatement(db_, raise).Int64(mailFrom).Int(accountId_).Int(kModuleAllMail).Step();
  }
  if (ok && attachmentFrom != 0 && attachmentFrom < boundary) {
    attachmentFrom = boundary;
    ok = koStatement(db_, raise).Int64(attachmentFrom).Int(accountId_).Int(kModuleAttachments).Step();
  }
  if (ok && (!UpdateAccountIndexingValues(mailTotal, 0, kModuleAllMail) ||
             (attachments && !UpdateAccountIndexingValues(attachmentTotal, 0, kModuleAttachments)))) {
    KO_LOG(-1, "UpdateAccountIndexingValues");
    ok = 0;
  }
  if (!ok || !transaction.Commit()) return 0;
  if (widened) {
    mailStatus_ = attachmentStatus_ = 0;
    if (gConfigMgr) {
      gConfigMgr->SetModuleIndexingStatus(accountId_, 0, kModuleAllMail);
      gConfigMgr->SetModuleIndexingStatus(accountId_, 0, kModuleAttachments);
    }
  }
  lowerBoundary_ = boundary;
  mailFrom_ = mailFrom;
  mailTo_ = mailTo;
  attachmentFrom_ = attachmentFrom;
  attachmentTo_ = attachmentTo;
  mailTotal_ = mailTotal;
  attachmentTotal_ = attachmentTotal;
  mailProcessed_ = attachmentProcessed_ = 0;
  return 1;
}

// The update time is written on the 1st call and every 5th call. The full unseen refresh runs on
// the 1st and every 50th. Unseen failures are only logged, so this returns 0 only when the time
// write fails.
int MailMgr::UpDateMailSeenAndDownloadTimeStatus(int* counter) {
  int value = ++*counter;
  if (value == 1 || value % 5 == 0) {
    if (!SetAccountlastUpdateTime()) return 0;
    ClearStatus();
  }
  if (!TakeUnseenAhead(0)) KO_LOG(-1, "UpdateUnseenMailStatus");
  if ((value == 1 || value % 50 == 0) && !UpdateUnseenMailStatus()) KO_LOG(-1, "UpdateUnseenMailStatus");
  return 1;
}

// Called when the walk has nothing left. It marks the module done with processed equal to total;
// failures are logged and 1 is still returned.
int MailMgr::UpdateIndexingProgress(int mode, int* counter) {
  const int module = mode == kWalkMails ? kModuleAllMail : kModuleAttachments;
  const int status = mode == kWalkMails ? mailStatus_ : attachmentStatus_;
  if (status != 1) {
    int& total = mode == kWalkMails ? mailTotal_ : attachmentTotal_;
    int& processed = mode == kWalkMails ? mailProcessed_ : attachmentProcessed_;
    processed = total;
    if (!UpdateAccountIndexingValues(total, processed, module)) KO_LOG(-1, "UpdateAccountIndexingValues");
    if (!SetAccountIndexStatus(1, module)) KO_LOG(-1, "SetAccountIndexStatus");
  }
  EndRereadWhenDone();
  if (!UpDateMailSeenAndDownloadTimeStatus(counter)) KO_LOG(-1, "UpDateMailSeenAndDownloadTimeStatus");
  return 1;
}

// nmsgs is read again on each step, because pings during the loop may grow or shrink it. A from of
// 0 collects nothing.
int MailMgr::DownLoadNewlyArrivedMails(unsigned long from, int kind, int* counter) {
  for (unsigned long n = from; n > 0 && stream_ && n <= stream_->nmsgs; ++n) {
    readAhead_->Prefetch(n, kind != kSummaryOnly, 1, stop_);
    if (!CollectMail(n, 0, kind)) {
      KO_LOG(-1, "DownLoadNewlyArrivedMails");
      return 0;
    }
    readAhead_->PassBy(n);
    if (Interrupted()) return 1;
    if (!UpDateMailSeenAndDownloadTimeStatus(counter)) return 0;
  }
  return 1;
}

int MailMgr::DownLoadNewlyArrivedAttachments(unsigned long from, int* counter) {
  for (unsigned long n = from; n > 0 && stream_ && n <= stream_->nmsgs; ++n) {
    // A UID above mailTo_ has no summary yet, so it gets one too. Example: with mailTo_ 900, UID
    // 905 gets summary and attachments, and UID 880 attachments only.
    int kind = static_cast<uint32_t>(mail_uid(stream_, n)) > mailTo_ ? kSummaryAndAttachments : kAttachmentsOnly;
    readAhead_->Prefetch(n, 1, 1, stop_);
    if (!CollectMail(n, 0, kind)) {
      KO_LOG(-1, "CollectMail");
      KO_LOG(-1, "DownLoadNewlyArrivedAttachments");
      return 0;
    }
    readAhead_->PassBy(n);
    if (Interrupted()) return 1;
    if (!UpDateMailSeenAndDownloadTimeStatus(counter)) return 0;
  }
  return 1;
}

int MailMgr::IndexMailBox(int mode) {
  int result = WalkMailBox(mode);
  // Read before the read-ahead is cancelled and ended.
  const int madeAnew = readAhead_->FolderMadeAnew();
  // A stretch still coming is not wanted, and the last refresh asked ahead
  // would wait behind it: cancelled, that refresh is asked here instead.
  readAhead_->CancelFetch();
  // The last refresh asked ahead is not lost with the fetcher.
  if (!TakeUnseenAhead(1)) KO_LOG(-1, "UpdateUnseenMailStatus");
  // Texts fetched ahead that the walk did not reach.
  readAhead_->End();
  unseenWanted_ = 0;
  ReleaseTexts(stream_);
  // The second connection saw the folder rebuilt after the walk's opened
  // it: opened again, the walk's own compares it with the record now, not
  // only once its connection breaks.
  if (madeAnew && result && !IsStopped()) {
    KO_LOG(-1, "The folder is opened again to compare its UIDVALIDITY");
    koString folder;
    folder.SetAs(folder_);  // OpenMailbox sets folder_
    if (!OpenMailbox(folder.GetString()) || !CheckFolderValidity()) {
      KO_LOG(-1, "CheckFolderValidity");
      result = 0;
    }
  }
  return result;
}

// Each round first catches up on new mails, then collects one message of the downward walk, until
// GetNextProcessedMsgNo yields 0. A ping fails only the walk's step, not the pass: a failed ping
// returns 1.
int MailMgr::WalkMailBox(int mode) {
  int counter = 0;
  time_t lastPing = time(nullptr);
  while (stream_ != nullptr && stream_->nmsgs > 0) {
    unsigned long from = 0;
    // The mail walk holds newer UIDs than the attachment walk has seen, so those get their
    // attachments first.
    if (mode == kWalkAttachments && attachmentTo_ != 0 && mailTo_ > attachmentTo_) {
      if (!GetNextHigherMsgno(attachmentTo_, &from, kNoneHigherIsDone) ||
          !DownLoadNewlyArrivedAttachments(from, &counter))
        return 0;
      if (Interrupted()) return 1;
    }
    currentUid_ = NewestUid();
    if (mailTo_ != 0 && mailTo_ < currentUid_) {
      if (!GetNextHigherMsgno(mailTo_, &from, kNoneHigherIsDone) ||
          !DownLoadNewlyArrivedMails(
              from, mode == kWalkMails ? kSummaryOnly : kSummaryAndAttachments, &counter))
        return 0;
      if (Interrupted()) return 1;
    }
    unsigned long msgno = 0;
    if (!GetNextProcessedMsgNo(mode, &msgno)) {
      KO_LOG(-1, "GetNextProcessedMsgNo");
      return 0;
    }
    if (msgno == 0) return UpdateIndexingProgress(mode, &counter);
    // Set only around this one CollectMail: true while the module's status is 0.
    countThis_ = (mode == kWalkMails ? mailStatus_ : attachmentStatus_) == 0;
    readAhead_->Prefetch(msgno, mode == kWalkAttachments, -1, stop_);
    int ok = CollectMail(msgno, 1, mode == kWalkMails ? kSummaryOnly : kAttachmentsOnly);
    countThis_ = 0;
    if (!ok) {
      KO_LOG(-1, "DownloadMail");
      return 0;
    }
    readAhead_->PassBy(msgno);
    if (Interrupted()) return 1;
    if (!UpDateMailSeenAndDownloadTimeStatus(&counter)) return 0;
    // The folder may have emptied during the step; the walk then ends successfully.
    if (stream_ == nullptr || stream_->nmsgs == 0) return 1;
    time_t now = time(nullptr);
    if (now - lastPing >= kPingIntervalSeconds) {
      lastPing = now;
      if (!mail_ping(stream_)) return 1;
    }
  }
  return 1;
}
