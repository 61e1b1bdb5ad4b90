// ShowAll's polling and reporting actions: StatusMessage, CheckStatus,
// GetStatistics and GetDiagnostics.
#include <sqlite3.h>

#include <cinttypes>
#include <cstring>

#include "app/store/configmgr.h"
#include "app/store/searchindex.h"
#include "app/store/storagefaults.h"
#include "app/sync/mailwatch.h"
#include "app/web/showall.h"
#include "core/klog.h"
#include "core/ksqlite.h"
#include "core/pathmgr.h"

namespace {

// One row per module id for the account bound to the single parameter. CountByModule keeps only
// the rows for modules 1 and 2.
const char kMailCounts[] =
    "SELECT [mail].[module_id] moduleid, count(*) AS mailcount FROM mail where [mail].[account_id] = ?  GROUP "
    "BY module_id ORDER BY moduleid";
// Counts file rows joined to their mails, so a mail with three files adds three to its module's
// count.
const char kAttachmentCounts[] =
    "SELECT [mail].[module_id] moduleid,COUNT(*) AS attachmentcount FROM [mail] JOIN [file]ON [mail].[id] = "
    "[file].[mail_id] AND [mail].[account_id] = ? GROUP BY moduleid ORDER BY moduleid";
// Cross-joins two one-mail subqueries: the mail at the All Mail module's processed_uid_to (latest)
// and the one at processed_uid_from (oldest). Parameters bind as account, account, module,
// account, account, module. If either subquery finds no mail, the join gives no row. The address
// columns join all linked addresses with commas.
const char kLatestOldestMail[] =
    "SELECT latestmail_mailid, latestmail_moduleid,latestmail_sub, latestmail_recvtime,latestmail_emailaddress,"
    "oldestmail_mailid, oldestmail_moduleid,oldestmail_sub,oldestmail_recvtime,oldestmail_emailaddress FROM "
    "(SELECT [mail].[id] latestmail_mailid, [mail].[module_id] latestmail_moduleid, [mail].[subject] "
    "latestmail_sub , [mail].[received_date] latestmail_recvtime, (SELECT GROUP_CONCAT(address) AS "
    "latestmail_email  FROM mail_email_link  JOIN email_address ON [email_address].[id] = "
    "[mail_email_link].[email_address_id] WHERE [mail_email_link].[mail_id] = [mail].[id] ) "
    "latestmail_emailaddress  FROM mail  WHERE [mail].[account_id] = ? AND [mail].[uid] IN (SELECT "
    "[processed_uid_to] FROM module WHERE account_id = ? AND [id] = ?)) , (SELECT [mail].[id] "
    "oldestmail_mailid, [mail].[module_id] oldestmail_moduleid, [mail].[subject] oldestmail_sub , "
    "[mail].[received_date] oldestmail_recvtime ,   (SELECT GROUP_CONCAT(address) AS latestmail_email  FROM  "
    "mail_email_link  JOIN email_address ON [email_address].[id] = mail_email_link.email_address_id  WHERE "
    "mail_email_link.mail_id = [mail].[id] ) oldestmail_emailaddress   FROM mail WHERE [mail].[account_id] = ? "
    "AND [mail].[uid] IN (SELECT [processed_uid_from] FROM module WHERE account_id = ? AND [id] = ?))";
// The All Mail module: its walked range ends at the newest and oldest mail.
const int kAllMailModule = 3;

// Mails read and not stored, by why (1 no Delivered-To, 2 refused by the
// server), within the range the All Mail walk has read: a folder read anew
// counts afresh.
const char kLeftOutCounts[] =
    "SELECT [reason], COUNT(*) FROM [left_out_mail] WHERE [account_id] = ? AND [uid] BETWEEN "
    "(SELECT "
    "[last_processed_uid_from] FROM [module] WHERE [account_id] = ? AND [id] = ?) AND (SELECT "
    "[last_processed_uid_to] FROM [module] WHERE [account_id] = ? AND [id] = ?) GROUP BY [reason]";
// Added to the left-out counts to give ReadMailCount.
const char kStoredMailCount[] = "SELECT COUNT(*) FROM [mail] WHERE [account_id] = ?";

// One text for an error on any account. The individual status texts are not carried in it.
const char kErrorText[] = "Error: Click for details";

// A status text that is neither empty, "Connecting..." nor the note of a
// rebuilt folder is an error.
void ExamineStatus(const koString& status, int* connecting, int* error) {
  // Once an error is found, later statuses cannot change it. An empty status is neither connecting
  // nor an error.
  if (*error || status.GetLength() == 0) return;
  // "Connecting..." matches in any case, but the rebuilt-folder note must match exactly. Any other
  // text counts as an error.
  if (status.EqualsNoCase(kStatusConnecting)) {
    *connecting = 1;
  } else if (strcmp(status.GetString(), kStatusFolderRebuilt) != 0) {
    *error = 1;
  }
}

// Counts per module id of a "moduleid, <count>" statement for one account:
// inbox (1) and sent (2); other modules are left out.
int CountByModule(koSQLite& db, const char* sql, int accountId, int64_t* inbox, int64_t* sent) {
  *inbox = 0;
  *sent = 0;
  // The counts were zeroed first, so a module with no mail reads 0. For example, rows
  // (1,40),(2,7),(3,100) give inbox 40 and sent 7.
  koStatement statement(&db, sql);
  statement.Int(accountId);
  while (statement.Step()) {
    // The end of the rows is success. A failed Step leaves the loop and returns 0.
    if (!statement.HasRow()) return 1;
    int module = db.GetInt(statement.Handle(), 0);
    int64_t count = db.GetInt64(statement.Handle(), 1);
    if (module == 1) *inbox = count;
    if (module == 2) *sent = count;
  }
  return 0;
}

// One of the two mails of the latest/oldest statement as its JSON member;
// a missing row gives empty texts and time 0.
void AppendMailJson(koSQLite& db, sqlite3_stmt** row, const char* member, const char* prefix, koString& out) {
  // Reads prefix+suffix as text and escapes it for JSON. With no row, every column reads as an
  // empty string.
  auto column = [&](const char* suffix) {
    koString name;
    name.Format("%s%s", prefix, suffix);
    const char* text = row != nullptr ? db.GetText(row, name.GetString()) : nullptr;
    koString value(text != nullptr ? text : "");
    value.JsonEscape();
    return value;
  };
  // Received time is in seconds and is sent in milliseconds as a quoted string: 1500 becomes
  // "1500000".
  int64_t received = 0;
  if (row != nullptr) {
    koString name;
    name.Format("%s%s", prefix, "recvtime");
    received = db.GetInt64(row, name.GetString());
  }
  out.AppendFormat(",\"%s\":{", member);
  out.AppendFormat("\"ModuleType\":\"%s\"", column("moduleid").GetString());
  out.AppendFormat(",\"FromOrTo\":\"%s\"", column("emailaddress").GetString());
  out.AppendFormat(",\"Subject\":\"%s\"", column("sub").GetString());
  out.AppendFormat(",\"Recvtime\":\"%" PRId64 "\"}", received * 1000);
}

// ",\"mailSilence\":[{\"accountid\":1,\"seconds\":40},...]": every
// account whose mail server has left a connection waiting without a byte
// for longer than MailWatch::kNoteMs; nothing while none has. Every
// account's, whatever the pages are narrowed to: the accounts view lists
// them all.
void AppendMailSilence(koString& out) {
  // The first account listed opens the array and each later one adds a comma. The array is closed
  // only if it was opened. Seconds are truncated, so 40999 ms is sent as 40.
  int listed = 0;
  int count = gConfigMgr->GetAccountCount();
  for (int i = 0; i < count; ++i) {
    AccountInfo account;
    if (!gConfigMgr->GetAccountAt(i, account)) break;
    int64_t silent = MailWatch::SilentMs(account.id);
    if (silent <= MailWatch::kNoteMs) continue;
    out += listed++ == 0 ? ",\"mailSilence\":[" : ",";
    out.AppendFormat("{\"accountid\":%d,\"seconds\":%" PRId64 "}", account.id, silent / 1000);
  }
  if (listed > 0) out += "]";
}

// Members "ReadMailCount" (stored and left out) and "LeftOutMailCount"
// ("NoDeliveredTo", "Refused"), numbers: why mails read are missing from
// the counts. 0 after a failed statement (logged).
int AppendLeftOutMail(koSQLite& db, int accountId, koString& json) {
  // Reasons other than 1 and 2 are ignored. With no left_out_mail table, both left-out counts stay
  // 0 and ReadMailCount equals the stored count.
  int64_t stored = 0;
  int64_t undelivered = 0;
  int64_t refused = 0;
  {
    koStatement count(&db, kStoredMailCount);
    if (!count.Int(accountId).Step(kStoredMailCount)) return 0;
    if (count.HasRow()) stored = db.GetInt64(count.Handle(), 0);
  }
  // A file the full schema has not reached yet has none.
  if (db.CheckIfTableExists("left_out_mail")) {
    koStatement rows(&db, kLeftOutCounts);
    // Parameters bind as account for the mails, then account and All Mail module for the lower
    // uid, then account and All Mail module for the upper uid.
    rows.Int(accountId).Int(accountId).Int(kAllMailModule).Int(accountId).Int(kAllMailModule);
    for (;;) {
      if (!rows.Step(kLeftOutCounts)) return 0;
      if (!rows.HasRow()) break;
      const int reason = db.GetInt(rows.Handle(), 0);
      const int64_t n = db.GetInt64(rows.Handle(), 1);
      if (reason == 1) undelivered = n;
      if (reason == 2) refused = n;
    }
  }
  // For example, 100 stored, 3 without Delivered-To and 2 refused give ReadMailCount 105.
  json.AppendFormat(",\"ReadMailCount\":%" PRId64, stored + undelivered + refused);
  json.AppendFormat(",\"LeftOutMailCount\":{\"NoDeliveredTo\":%" PRId64 ",\"Refused\":%" PRId64 "}",
                    undelivered, refused);
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Status

void ShowAll::GetStatusText(koString& text, int accountId) {
  // Cleared up front so that a healthy, idle state returns an empty text.
  text.Clear();
  // Without their database no account works: the cause itself is the news.
  koString problem;
  // A service-wide problem and then a program-wide storage fault take precedence over any
  // per-account status and end the check early.
  gConfigMgr->GetServiceProblem(problem);
  if (problem.GetLength() > 0) {
    text.Format("Error: %s", problem.GetString());
    return;
  }
  StorageFaults::Instance().ProgramText(problem);
  if (problem.GetLength() > 0) {
    text.Format("Error: %s", problem.GetString());
    return;
  }
  int connecting = 0;
  int mailError = 0;
  int contactError = 0;
  // Account id 0 means all accounts; any other id examines just that one account.
  int count = accountId == 0 ? gConfigMgr->GetAccountCount() : 1;
  // The loop stops once both kinds of error are set, because nothing later can change the outcome.
  for (int i = 0; i < count && !(mailError && contactError); ++i) {
    AccountInfo account;
    int found = accountId == 0 ? gConfigMgr->GetAccountAt(i, account) : gConfigMgr->GetAccountById(accountId, account);
    if (!found) break;
    koString storage;
    StorageFaults::Instance().TextFor(account.email.GetString(), storage);
    // A storage fault recorded for the account's address counts as a mail error.
    if (storage.GetLength() > 0) mailError = 1;
    ExamineStatus(account.mailStatus, &connecting, &mailError);
    ExamineStatus(account.contactStatus, &connecting, &contactError);
  }
  // An error outranks connecting: with one account failing and another connecting, the error text
  // is shown.
  if (mailError || contactError) {
    text.SetAs(kErrorText);
  } else if (connecting) {
    text.SetAs(kStatusConnecting);
  }
}

// Builds the status JSON in buffer1_ and fingerprints it. When the fingerprint equals the client's
// "crc" parameter, nothing is added to response_ and the call still succeeds, so an unchanged
// status costs the client no body. Otherwise the status goes out wrapped as "result" with its
// fingerprint as "resultcrc", which the client can send back on its next poll.
int ShowAll::StatusMessage(const koString& /*action*/) {
  const koString& crcText = *connection_->GetParameter("crc");
  Preferences preferences;
  gConfigMgr->GetPreferences(preferences);
  // The preferences' context type serves as the account id, so 0 reports across all accounts.
  const int accountId = preferences.context_type;
  int done = 1;
  int percent = 0;
  if (!GetIndexingProgress(&done, &percent, accountId)) return 0;
  koString status;
  GetStatusText(status, accountId);
  koString link;
  gConfigMgr->GetUpgradeUrl(link);

  // buffer1_ is reused as scratch space and must be cleared before building.
  koString& result = buffer1_;
  result.Clear();
  AppendJsonText(result, "{\"version\":\"%s\"", kAppVersion);
  AppendJsonText(result, ",\"ConnectionStatusMsg\":\"%s\"", status.GetString());
  result.AppendFormat(",\"indexingStatus\":%d", done != 0 ? 1 : 0);
  result.AppendFormat(",\"indexingValue\":%d", percent);
  // The earliest update time is in seconds and is sent in milliseconds.
  result.AppendFormat(",\"lastUpdatedTime\":%" PRId64, gConfigMgr->GetEarliestUpdatedTime(accountId) * 1000);
  // The link is a remote server's text.
  AppendJsonText(result, ",\"upgradeLink\":\"%s\"", link.GetString());
  AppendMailSilence(result);
  SearchIndex::Progress refold;
  // Search index progress members appear only while a rebuild is running.
  if (SearchIndex::Running(&refold))
    result.AppendFormat(",\"searchIndexDone\":%" PRId64 ",\"searchIndexTotal\":%" PRId64,
                        refold.done, refold.total);
  result += "}";

  koString value;
  value.AppendULong(Fingerprint(result));
  if (value.EqualsNoCase(crcText.GetString())) return 1;
  response_ += "{\"result\":";
  response_ += result;
  response_.AppendFormat(",\"resultcrc\":%s}", value.GetString());
  return 1;
}

// Any type other than "file" or "contact", including an empty one, selects the contact details
// list.
ShowAll::ListOperation ShowAll::ListForType(const koString& type) {
  if (type.EqualsNoCase("file")) return &ShowAll::LoadFileList;
  if (type.EqualsNoCase("contact")) return &ShowAll::LoadContactList;
  return &ShowAll::LoadContactDetails;
}

// Builds the same list the page would load, but sends only its fingerprint comparison: status 0
// when it matches the client's crc, 1 when the list changed. totalRows stays 1 unless
// BuildResultText sets it.
int ShowAll::CheckStatus(const koString& /*action*/) {
  const koString& type = *connection_->GetParameter("type");
  const koString& crcText = *connection_->GetParameter("crc");
  Preferences preferences;
  gConfigMgr->GetPreferences(preferences);
  ListOperation list = ListForType(type);
  if (list == nullptr) return 0;
  int64_t totalRows = 1;
  koString& result = buffer1_;
  if (!BuildResultText(list, preferences.context_type, result, &totalRows)) return 0;

  koString value;
  value.AppendULong(Fingerprint(result));
  AppendJsonText(response_, "{\"version\":\"%s\"", kAppVersion);
  response_.AppendFormat(",\"totalRows\":%" PRId64, totalRows);
  response_.AppendFormat(",\"sidebarLock\":%d", preferences.sidebar_lock);
  response_.AppendFormat(",\"status\":%d}", value.EqualsNoCase(crcText.GetString()) ? 0 : 1);
  return 1;
}

// ---------------------------------------------------------------------------
// Statistics and diagnostics

int ShowAll::GetMailCounts(koSQLite& db, int accountId, koString& json) {
  int64_t inbox = 0;
  int64_t sent = 0;
  if (!CountByModule(db, kMailCounts, accountId, &inbox, &sent)) return 0;
  // The counts are sent as quoted strings.
  json.AppendFormat(",\"MailCount\":{\"InboxMailCount\":\"%" PRId64 "\",\"SentMailCount\":\"%" PRId64 "\"}", inbox, sent);
  return 1;
}

void ShowAll::GetAccountStatusJson(const AccountInfo& account, koString& json) {
  const bool attachments = account.downloadAttachments == 1;
  // Done only when mail indexing is finished and, if attachments are downloaded, attachment
  // indexing is too.
  const bool finished = account.mailIndexingStatus == 1 && (!attachments || account.attachmentIndexingStatus == 1);
  uint64_t value = 100;
  if (!finished) {
    // Values are truncated to 32 bits unsigned, so a negative count becomes large, then widened.
    // In 64 bits, a product of up to three such totals times 100 cannot overflow.
    uint64_t total = static_cast<uint32_t>(account.mailTotal);
    uint64_t processed = static_cast<uint32_t>(account.mailProcessed);
    if (attachments) {
      // Attachments weigh twice. For example, 50 of 100 mails and 5 of 20 attachments give 60 of
      // 140, which is 42 percent after integer division.
      total += 2 * static_cast<uint64_t>(static_cast<uint32_t>(account.attachmentTotal));
      processed += 2 * static_cast<uint64_t>(static_cast<uint32_t>(account.attachmentProcessed));
    }
    // A zero total shows 0 and processed beyond total shows 100.
    value = total == 0 ? 0 : total < processed ? 100 : processed * 100 / total;
  }
  json.AppendFormat(",\"indexingstatus\":\"%d\"", finished ? 1 : 0);
  AppendJsonText(json, ",\"connstatus\":\"%s\"", account.mailStatus.GetString());
  json.AppendFormat(",\"indexingvalue\":\"%" PRIu64 "\"", value);
}

int ShowAll::GetAttachmentCounts(koSQLite& db, int accountId, koString& json) {
  int64_t inbox = 0;
  int64_t sent = 0;
  if (!CountByModule(db, kAttachmentCounts, accountId, &inbox, &sent)) return 0;
  json.AppendFormat(",\"AttachmentCount\":{\"InboxAttachmentCount\":\"%" PRId64 "\",\"SentAttachmentCount\":\"%" PRId64 "\"}",
                    inbox, sent);
  return 1;
}

// A failed Step fails the call. A query with no row still emits both members, with empty texts and
// time 0. Oldest is written before latest.
int ShowAll::GetLatestOldestMail(koSQLite& db, int accountId, koString& json) {
  koStatement statement(&db, kLatestOldestMail);
  statement.Int(accountId).Int(accountId).Int(kAllMailModule).Int(accountId).Int(accountId).Int(kAllMailModule);
  if (!statement.Step()) return 0;
  sqlite3_stmt** row = statement.HasRow() ? statement.Handle() : nullptr;
  AppendMailJson(db, row, "OldestMail", "oldestmail_", json);
  AppendMailJson(db, row, "LatestMail", "latestmail_", json);
  return 1;
}

// Members are appended in order and the sequence stops at the first failure, so json may hold a
// partial set. Callers drop it in that case.
int ShowAll::AppendAccountPieces(koSQLite& db, const AccountInfo& account, koString& json) {
  if (!GetMailCounts(db, account.id, json)) return 0;
  GetAccountStatusJson(account, json);
  return GetAttachmentCounts(db, account.id, json) && GetLatestOldestMail(db, account.id, json);
}

// Produces a JSON array with one object per account. Any account failing clears the whole
// response, so no partial array is sent.
int ShowAll::GetStatistics(const koString& /*action*/) {
  SetContentKind(kContentPlain);
  koSQLite db(gLog);
  if (!OpenSummary(db)) return 0;
  response_ += "[";
  int count = gConfigMgr->GetAccountCount();
  for (int i = 0; i < count; ++i) {
    AccountInfo account;
    // The list shrank meanwhile: the accounts still there are listed.
    if (!gConfigMgr->GetAccountAt(i, account)) break;
    if (i > 0) response_ += ",";
    response_.AppendFormat("{\"accountid\":\"%d\"", account.id);
    AppendJsonText(response_, ",\"accountemail\":\"%s\"", account.email.GetString());
    if (!AppendAccountPieces(db, account, response_)) {
      response_.Clear();
      return 0;
    }
    response_ += "}";
  }
  response_ += "]";
  return 1;
}

int ShowAll::GetDiagnostics(const koString& /*action*/) {
  SetContentKind(kContentPlain);
  koSQLite db(gLog);
  if (!OpenSummary(db)) return 0;
  AccountInfo account;
  // An unknown id produces a plain-text error instead of JSON.
  if (!gConfigMgr->GetAccountById(ReadIdParameter(connection_, "id"), account)) {
    response_.SetAs("Invalid account id");
    return 0;
  }
  koString logPath;
  PathMgr::GetConfigDir(logPath);
  PathMgr::Join(logPath, kLogFileName);

  koString& json = buffer1_;
  json.Clear();
  json.AppendFormat("{\"accountid\":\"%d\"", account.id);
  AppendJsonText(json, ",\"accountemail\":\"%s\"", account.email.GetString());
  AppendJsonText(json, ",\"ImapErrorMsg\":\"%s\"", account.mailStatus.GetString());
  AppendJsonText(json, ",\"ContactErrorMsg\":\"%s\"", account.contactStatus.GetString());
  json.AppendFormat(",\"MailUpdatedTime\":%" PRId64, account.mailUpdatedTime * 1000);
  json.AppendFormat(",\"ContactUpdatedTime\":%" PRId64, account.contactUpdatedTime * 1000);
  // The counts are built apart from json so that a failure, or a damaged store, leaves none of
  // them in the reply.
  koString pieces;
  // The && skips the left-out counts once the account pieces fail.
  int read = AppendAccountPieces(db, account, pieces) && AppendLeftOutMail(db, account.id, pieces);
  koString storage;
  StorageFaults::Instance().TextFor(account.email.GetString(), storage);
  // A database that cannot be read is said, never shown as an empty one:
  // without the counts the page says they could not be read. Beside
  // damaged pages, an index may answer what the table no longer holds.
  if (!read && storage.GetLength() == 0) return 0;
  // Damaged storage discards even counts that were read successfully.
  if (StorageFaults::Instance().Damaged()) read = 0;
  AppendJsonText(json, ",\"StorageErrorMsg\":\"%s\"", storage.GetString());
  if (read) json += pieces;
  AppendJsonText(json, ",\"LogFilePath\":\"%s\"", logPath.GetString());
  json += "}";
  response_ += json;
  return 1;
}
