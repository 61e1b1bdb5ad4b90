// Collecting one message of the open folder: fetch, the decision to store,
// the summary and attachments in one transaction with the range that
// covers the message.
#include <strings.h>

#include <cstring>
#include <ctime>
#include <optional>

#include "app/sync/callbacks.h"
#include "app/sync/mailmgr.h"
#include "app/sync/mailreadahead.h"
// After the standard headers: the mail library defines min and max.
#include "app/sync/mailcache.h"
#include "app/sync/mailsummary.h"
#include "app/sync/processattachment.h"
#include "core/kdate.h"
#include "core/klog.h"
#include "core/ksqlite.h"
#include "core/sqltransaction.h"

namespace {

// The server's words for a message it will not hand out; the rest of the
// pass goes on without it.
const char kRefused[] = "Some messages could not be FETCHed";

// Why a mail that was read is not stored; the account's details say so.
enum LeftOutReason { kNotLeftOut = 0, kNoDeliveredTo = 1, kRefusedByServer = 2 };

// Writes one row to the left-out table for the mail's UID and reason, and answers 1 when that
// statement stepped and 0 otherwise.
int NoteLeftOutMail(koSQLite* db, int accountId, uint32_t uid, int reason) {
  const char* sql =
      "INSERT OR REPLACE INTO [left_out_mail]([account_id],[uid],[reason]) VALUES(?, ?, ?)";
  return koStatement(db, sql).Int(accountId).Int64(uid).Int(reason).Step(sql) ? 1 : 0;
}

}  // namespace

// Answers 0 only when the message has no envelope. A missing or unreadable date still answers 1,
// with *when left at 0 and logged, so the mail is stored without a date rather than dropped.
int MailMgr::GetMessageDateTime(int64_t* when) {
  ENVELOPE* envelope = message_.GetEnvelope();
  *when = 0;
  if (envelope == nullptr) {
    KO_LOG(-1, "Failed to get ENVELOPE");
    return 0;
  }
  const char* date = reinterpret_cast<const char*>(envelope->date);
  if (date == nullptr) {
    KO_LOGF(-1, "Invalid message date, msguid: %u", currentUid_);
  } else {
    MESSAGECACHE elt;
    memset(&elt, 0, sizeof elt);
    // The mail library's date parser is tried first; only when it rejects the text are the two
    // fixed layouts below tried, in order.
    if (mail_parse_date(&elt, reinterpret_cast<unsigned char*>(const_cast<char*>(date)))) {
      *when = static_cast<int64_t>(mail_longdate(&elt));
    } else {
      KO_LOG(-1, "Failed in mail_parse_date, try with koDate::strptime");
      struct tm fields;
      memset(&fields, 0, sizeof fields);
      // The comma expression clears the fields again before the second layout, so nothing the
      // failed first attempt filled in leaks into it.
      if (koDate::strptime(date, "%a, %b %d, %Y %H:%M:%S", &fields) ||
          (memset(&fields, 0, sizeof fields), koDate::strptime(date, "%a %b %d %H:%M:%S %Y", &fields))) {
        fields.tm_year += 70;
        *when = static_cast<int64_t>(timegm(&fields));
      } else {
        KO_LOG(-1, "Failed to koDate::strptime");
      }
    }
  }
  if (*when == 0) KO_LOGF(-1, "Invalid date, %s", date ? date : "NULL");
  return 1;
}

// The counterpart depends on record.direction, so the caller must set the direction first. For
// sent mail it is the first non-empty list of to, bcc and cc; for any other mail it is the sender.
int MailMgr::ReadEnvelopeAddresses(MailHeaderDetails& record) {
  ENVELOPE* envelope = message_.GetEnvelope();
  if (envelope == nullptr) {
    KO_LOG(-1, "Failed to get ENVELOPE");
    return 0;
  }
  record.messageId.SetAs(envelope->message_id ? envelope->message_id : "");
  const ADDRESS* counterpart = record.direction == MailMessage::kSent
                                   ? (envelope->to ? envelope->to : envelope->bcc ? envelope->bcc : envelope->cc)
                                   : envelope->from;
  // An envelope without the counterpart is logged but still succeeds, with empty name and email,
  // so such a mail is stored anyway.
  if (counterpart == nullptr) {
    KO_LOG(-1, "Failed to get ADDRESS");
    record.counterpartName.Clear();
    record.counterpartEmail.Clear();
    return 1;
  }
  MailSummary::FormatAddress(counterpart, record.counterpartName, record.counterpartEmail);
  return 1;
}

int MailMgr::CollectMailHeaderDetails(MailHeaderDetails& record) {
  int64_t when = 0;
  if (!GetMessageDateTime(&when)) {
    KO_LOG(-1, "GetMessageDateTime");
    return 0;
  }
  // The direction must be set before ReadEnvelopeAddresses, which picks the sender or the
  // recipients by it.
  record.direction = message_.GetDirection();
  if (!ReadEnvelopeAddresses(record)) return 0;
  message_.GetSubject(record.subject);
  record.receivedDate = when;
  // mailDate_ keeps the date of the last collected mail for the rest of the pass, apart from the
  // record.
  mailDate_ = when;
  record.uid = currentUid_;
  return 1;
}

// Used by the attachment walk to reuse the summary already stored for currentUid_. No row is not a
// failure: it answers 1 with *notFound set, and the caller then skips the mail.
int MailMgr::GetMailHeaderDetailsFromSqlite(MailHeaderDetails& record, int* notFound) {
  const char* sql = "SELECT id ,uid  ,subject ,received_date ,module_id FROM mail WHERE [account_id] = ? AND [uid] = ?";
  koStatement s(db_, sql);
  if (!s.Int(accountId_).Int64(currentUid_).Step(sql)) return 0;
  *notFound = s.HasRow() ? 0 : 1;
  if (*notFound) return 1;
  record.mailId = db_->GetInt(s.Handle(), "id");
  record.uid = currentUid_;
  const char* subject = db_->GetText(s.Handle(), "subject");
  record.subject.SetAs(subject ? subject : "");
  record.receivedDate = db_->GetInt64(s.Handle(), "received_date");
  record.direction = db_->GetInt(s.Handle(), "module_id");
  return 1;
}

// A received mail lists its counterpart as "name email". A sent mail lists every address of to,
// bcc and cc, in that order, each as "name email ".
void MailMgr::FormatAddressList(MailHeaderDetails& record) {
  record.participants.Clear();
  if (record.direction != MailMessage::kSent) {
    record.participants.Format("%s %s", record.counterpartName.GetString(), record.counterpartEmail.GetString());
    return;
  }
  ENVELOPE* envelope = message_.GetEnvelope();
  if (envelope == nullptr) return;
  for (const ADDRESS* list : {envelope->to, envelope->bcc, envelope->cc})
    for (const ADDRESS* a = list; a != nullptr; a = a->next) {
      koString name;
      koString address;
      MailSummary::FormatAddress(a, name, address);
      record.participants.AppendFormat("%s %s ", name.GetString(), address.GetString());
    }
}

// kind chooses the writes. kSummaryOnly writes the summary, kSummaryAndAttachments writes both,
// and kAttachmentsOnly writes the attachments with a participant list built here. Any failure
// answers 0 so the caller rolls back.
int MailMgr::ProcessMail(MailHeaderDetails& record, int kind) {
  if (kind != kAttachmentsOnly && !summary_->SaveMailSummary(record, message_)) {
    KO_LOG(-1, "SaveMailSummary");
    return 0;
  }
  if (kind == kAttachmentsOnly) FormatAddressList(record);
  if (kind != kSummaryOnly && !attachments_->SaveAttachmentSummary(record, message_)) {
    KO_LOG(-1, "SaveAttachmentSummary");
    return 0;
  }
  return 1;
}

// Example: range 500..900. A walked uid 480 gives 480..900, and an arrival at 950 gives 500..950.
// With an empty range (0..0), uid 480 gives 480..480 either way.
void MailMgr::NextRange(int module, int walking, uint32_t* from, uint32_t* to) const {
  const bool mail = module == kModuleAllMail;
  *from = mail ? mailFrom_ : attachmentFrom_;
  *to = mail ? mailTo_ : attachmentTo_;
  // The walk moves the lower end, arrivals the upper one; a range's first
  // message sets both.
  if (walking || *from == 0) *from = currentUid_;
  if (!walking || *to == 0) *to = currentUid_;
}

// Writes only the ends of the range that move, and compares them with the fields, which must not
// have moved yet. The processed_uid_* columns follow only for mail that was stored, so a left-out
// mail widens the walked range without widening the stored range.
int MailMgr::UpdateModuleColumns(int module, int walking, int stored) {
  const bool mail = module == kModuleAllMail;
  uint32_t from = 0;
  uint32_t to = 0;
  NextRange(module, walking, &from, &to);
  // The count that is written includes this message only on the walk and only while countThis_ is
  // set. It matches what ApplyModuleProcessedInfo adds after the commit.
  const int processed = (mail ? mailProcessed_ : attachmentProcessed_) + (walking && countThis_ ? 1 : 0);
  if (from != (mail ? mailFrom_ : attachmentFrom_)) {
    const char* sql = stored && mail
                          ? "UPDATE [module] SET [last_processed_uid_from] = ?, [processed_uid_from] = ? , "
                            "[processed_msgs] = ? WHERE [account_id] = ? AND [id] = ?"
                          : "UPDATE [module] SET [last_processed_uid_from] = ? , [processed_msgs] = ? WHERE "
                            "[account_id] = ? AND [id] = ?";
    koStatement s(db_, sql);
    s.Int64(from);
    if (stored && mail) s.Int64(from);
    if (!s.Int(processed).Int(accountId_).Int(module).Step()) return 0;
  }
  // This statement leaves processed_msgs alone, because only the walk moves the lower end and
  // counts messages.
  if (to != (mail ? mailTo_ : attachmentTo_)) {
    const char* sql = stored && mail ? "UPDATE [module] SET [last_processed_uid_to] = ?,[processed_uid_to] = ? WHERE "
                                       "[account_id] = ? AND [id] = ? "
                                     : "UPDATE [module] SET [last_processed_uid_to] = ?WHERE [account_id] = ? AND "
                                       "[id] = ?";
    koStatement s(db_, sql);
    s.Int64(to);
    if (stored && mail) s.Int64(to);
    if (!s.Int(accountId_).Int(module).Step()) return 0;
  }
  return 1;
}

// Runs inside the mail's transaction when there is one. A failure answers 0 before any field
// moves.
int MailMgr::UpdateModuleProcessedInfo(int walking, int kind, int skipped) {
  if (kind != kAttachmentsOnly && !UpdateModuleColumns(kModuleAllMail, walking, !skipped)) return 0;
  if (kind != kSummaryOnly && !UpdateModuleColumns(kModuleAttachments, walking, !skipped)) return 0;
  // The newest mail stored ends the stored range even when newer ones were
  // left out: else the account's details would find no latest nor oldest mail.
  const char* newest =
      "UPDATE [module] SET [processed_uid_to] = ? WHERE [account_id] = ? AND [id] = ? AND "
      "[processed_uid_to] = 0";
  // The "= 0" guard sets the stored upper end only once: at the first stored mail of a walk that
  // starts from the newest message downwards.
  if (kind != kAttachmentsOnly && walking && !skipped &&
      !koStatement(db_, newest).Int64(currentUid_).Int(accountId_).Int(kModuleAllMail).Step(newest))
    return 0;
  return 1;
}

// Must run only after the commit, because it moves the same fields that UpdateModuleColumns
// compared against. Progress is reported to ConfigMgr only for walked, counted messages and only
// when ConfigMgr exists.
void MailMgr::ApplyModuleProcessedInfo(int walking, int kind) {
  for (int module : {kModuleAllMail, kModuleAttachments}) {
    if ((module == kModuleAllMail && kind == kAttachmentsOnly) ||
        (module == kModuleAttachments && kind == kSummaryOnly))
      continue;
    const bool mail = module == kModuleAllMail;
    NextRange(module, walking, mail ? &mailFrom_ : &attachmentFrom_, mail ? &mailTo_ : &attachmentTo_);
    if (walking && countThis_) {
      int& processed = mail ? mailProcessed_ : attachmentProcessed_;
      ++processed;
      if (gConfigMgr)
        gConfigMgr->SetModuleProgress(accountId_, mail ? mailTotal_ : attachmentTotal_, processed, module);
    }
  }
}

// Answers 1 when the mail was stored, was left out, or the pass should simply end (a stop, or
// streamLost_ set). It answers 0 on a failure, after rolling back whatever this mail wrote.
int MailMgr::CollectMail(unsigned long msgno, int walking, int kind) {
  // A message number of 0 is logged and passed over with success, so the walk goes on.
  if (msgno == 0) {
    KO_LOG(-1, "Failed to fetch message[MsgNo: 0]");
    return 1;
  }
  // A stop answers 1. A missing stream answers 0, because IsStopped() is 0 then.
  if (IsStopped() || stream_ == nullptr) return IsStopped();
  currentUid_ = static_cast<uint32_t>(mail_uid(stream_, msgno));
  // The library's own word on this fetch, not an older one: a broken
  // connection must never pass for a refusal.
  ClearLastMailMessage();
  MailPreparer::Prepared prepared;
  // The read-ahead is asked for this UID first, with the attachment part only when the kind needs
  // it. Only when it has nothing is the text fetched here.
  const int parsed = readAhead_->TakeParsed(currentUid_, kind != kSummaryOnly, prepared, stop_);
  if (!parsed && IsStopped()) return 1;
  unsigned long length = 0;
  // FT_PEEK leaves the server's \Seen flag as it is. Summary-only collecting needs just the
  // header.
  char* text = parsed                ? nullptr
               : kind == kSummaryOnly ? mail_fetch_header(stream_, msgno, NIL, NIL, &length, FT_PEEK)
                                      : mail_fetch_message(stream_, msgno, &length, FT_PEEK);
  int skipped = 0;
  int leftOut = kNotLeftOut;
  std::optional<SQLiteTransaction>
      transaction;  // a mail skipped has none, unless it is noted as left out
  int ok = 1;
  MailHeaderDetails record;
  if (parsed) noDeliveredTo_ = prepared.noDeliveredTo;
  // An empty fetch is either the server's refusal, which leaves the mail out and goes on, or a
  // real failure, which is checked against the connection below.
  if (!parsed && (text == nullptr || length == 0)) {
    koString last;
    GetLastMailMessage(last);
    if (strncasecmp(last.GetString(), kRefused, sizeof kRefused - 1) != 0) {
      ReleaseTexts(stream_, msgno);
      // A dead connection is no fault of the message: the pass ends and
      // the folder is opened again next time. (No round trip: a stream
      // whose connection broke answers the ping at once.)
      if (stream_ == nullptr || !mail_ping(stream_)) {
        streamLost_ = 1;
        return 1;
      }
      KO_LOGF(-1, "Failed to fetch message[MailUid: %u]", currentUid_);
      return 0;
    }
    KO_LOGF(-1, "%s [MailUid: %u]", kRefused, currentUid_);
    skipped = 1;
    leftOut = kRefusedByServer;
  } else if (IsStopped()) {
    ReleaseTexts(stream_, msgno);
    return 1;
  } else if (parsed ? prepared.undelivered
                    : IsUndeliveredMessage(text, static_cast<uint32_t>(length), &noDeliveredTo_)) {
    // A mail found undelivered is not parsed. It is noted as left out under the no-Delivered-To
    // reason.
    skipped = 1;
    leftOut = kNoDeliveredTo;
  } else {
    if (parsed) {
      message_.TakeFrom(*prepared.message);
    } else {
      message_.Parse(text, static_cast<uint32_t>(length), noDeliveredTo_);
    }
    int notFound = 0;
    if (kind != kAttachmentsOnly) {
      ok = CollectMailHeaderDetails(record);
    } else {
      ok = GetMailHeaderDetailsFromSqlite(record, &notFound);
      if (ok && notFound) skipped = 1;
      if (ok && !notFound) ok = ReadEnvelopeAddresses(record);
    }
    if (!ok) KO_LOG(-1, "GetMailHeaderDetailsFromSqlite");
  }
  // A transaction opens for a mail to store or a left-out note. An attachment-walk mail with no
  // stored summary gets none, so its range update below stands alone.
  if (ok && (!skipped || leftOut != kNotLeftOut)) {
    transaction.emplace(db_);
    ok = transaction->Began();
    if (ok && leftOut != kNotLeftOut && !NoteLeftOutMail(db_, accountId_, currentUid_, leftOut)) {
      KO_LOG(-1, "NoteLeftOutMail");
      ok = 0;
    }
    if (ok && !skipped && !ProcessMail(record, kind)) {
      KO_LOG(-1, "ProcessMail");
      ok = 0;
    }
  }
  // The range moves in the mail's own transaction: committed together, or
  // the next pass stores the mail again from scratch.
  if (ok && !UpdateModuleProcessedInfo(walking, kind, skipped)) {
    KO_LOG(-1, "UpdateModuleProcessedInfo");
    ok = 0;
  }
  // The rollback undoes the note, the summary, the attachments and the range move together.
  if (ok && transaction && !transaction->Commit()) ok = 0;
  if (!ok && transaction) transaction->Rollback();
  // Only committed summaries are remembered, so the next unseen-flag refresh can flag their rows.
  if (ok && transaction && !skipped && kind != kAttachmentsOnly)
    NoteStoredMail(currentUid_, record.mailId);
  if (ok) ApplyModuleProcessedInfo(walking, kind);
  // The fetched texts are released on every path that reached the fetch, whether or not the mail
  // was stored.
  ReleaseTexts(stream_, msgno);
  message_.Clear();
  return ok;
}
