/*
 * Answers each preference action by reading copies from gConfigMgr and writing a text answer into
 * response_. The writing actions check their parameters first, then open the summary database and
 * write rows with one upsert statement. Only after a successful write do they copy the cached
 * Preferences, change it and hand it back with SetPreferences. The read action builds
 * parenthesised JSON and passes every string through AppendJsonText. Failures answer "0" (or
 * status -1 for the passcode change), and refusals answer "0" plus a reason line.
 */
#include "app/web/prefmgr.h"

#include <climits>
#include <cstring>

#include "app/store/configmgr.h"
#include "app/web/settingrows.h"
#include "core/klog.h"
#include "core/ksqlite.h"
#include "core/sqlitemgr.h"

namespace {

// INSERT OR REPLACE keeps one row per name, so saving a name again replaces its value instead of
// adding a second row.
const char kWriteRow[] = "INSERT OR REPLACE INTO [preferences] ([name], [value]) VALUES (?, ?)";

// The display rows of SavePreferences, in the order they are written, with
// the request parameter that carries each, the cached field it sets, its
// range (the Settings page's) and the reason a value outside it is refused.
struct DisplayRow {
  const char* name;
  const char* parameter;
  // A pointer to member, so one loop can store each parsed value into the right field of a
  // Preferences record.
  int Preferences::*field;
  int min;
  int max;
  const char* refusal;
};
// Used both by the range row for context_type and by the later check that the id belongs to an
// existing account, so the two refusals read alike.
const char kNoSuchAccount[] = "The account whose mail to show is not one of Postvane's accounts.";
// Rows are read in this order, and the first bad value stops the save. context_type allows 0,
// which names no account, and its bound INT_MAX lets any positive id pass the range check before
// the account lookup.
const DisplayRow kDisplayRows[] = {
    {"show_inline_images", "showInlineImages", &Preferences::show_inline_images, 0, 1,
     "The choice to show pictures that were inside mails is not valid."},
    {"show_recv_attachments", "showReceivedAttachments", &Preferences::show_recv_attachments, 0, 1,
     "The choice to show only attachments of received mail is not valid."},
    {"show_sender_emails", "showSenderEmails", &Preferences::show_sender_emails, 0, 1,
     "The choice to list only contacts written to is not valid."},
    {"files_perpage", "filesPerPage", &Preferences::files_perpage, 1, 200,
     "Files per page must be a whole number from 1 to 200."},
    {"contacts_perpage", "contactsPerPage", &Preferences::contacts_perpage, 1, 200,
     "Contacts per page must be a whole number from 1 to 200."},
    {"context_type", "filterAccountId", &Preferences::context_type, 0, INT_MAX, kNoSuchAccount},
};

// The side bar's rows of SetBrowserExtPreferences, by the request's `type`.
struct SideBarRow {
  const char* type;
  const char* name;
  koString Preferences::*field;
};
const SideBarRow kSideBarRows[] = {
    {"activetab", "sidebar_activetab", &Preferences::sidebar_activetab},
    {"activegroup", "active_group", &Preferences::active_group},
    {"activecontacttype", "active_contacttype", &Preferences::active_contacttype},
};

}  // namespace

PrefMgr::PrefMgr(koHttpConnection* connection) : ObjectBase(connection) {}

void PrefMgr::RunAction(const koString& action) {
  if (action.EqualsNoCase("GetPreferences")) {
    GetPreferences();
  } else if (action.EqualsNoCase("SavePreferences")) {
    SavePreferences();
  } else if (action.EqualsNoCase("SetBrowserExtPreferences")) {
    SetBrowserExtPreferences();
  } else if (action.EqualsNoCase("ChangeSidebarPassword")) {
    ChangeSidebarPassword();
  } else if (action.EqualsNoCase("SideBarLockStatus")) {
    SideBarLockStatus();
  } else if (action.EqualsNoCase("ValidatePassword")) {
    ValidatePassword();
  } else {
    SetRedirect("/index.html");
  }
}

int PrefMgr::OpenDatabase(koSQLite& db) {
  if (SQLiteMgr::OpenAndInitialize(&db, SQLiteMgr::kSummaryDatabase)) return 1;
  KO_LOG(-1, SQLiteMgr::kSummaryDatabase);
  return 0;
}

int PrefMgr::WriteRow(koStatement& statement, const char* name, const koString& value) {
  // Reset clears the previous binding so the same statement can write several rows; the result is
  // 1 only when Step succeeds.
  return statement.Reset().Text(name).Text(value).Step() ? 1 : 0;
}

void PrefMgr::GetPreferences() {
  Preferences p;
  gConfigMgr->GetPreferences(p);
  // The object is wrapped in parentheses; numbers go through %d while strings go through
  // AppendJsonText to be escaped.
  response_.AppendFormat("({\"showInlineImages\":%d, ", p.show_inline_images);
  response_.AppendFormat("\"showReceivedAttachments\":%d, ", p.show_recv_attachments);
  response_.AppendFormat("\"contactsPerPage\":%d, ", p.contacts_perpage);
  response_.AppendFormat("\"filesPerPage\":%d, ", p.files_perpage);
  response_.AppendFormat("\"showSenderEmails\":%d, ", p.show_sender_emails);
  AppendJsonText(response_, "\"sidebarActiveTab\":\"%s\",", p.sidebar_activetab.GetString());
  response_.AppendFormat("\"sidebarLock\":%d, ", p.sidebar_lock);
  AppendJsonText(response_, "\"activeGroup\":\"%s\", ", p.active_group.GetString());
  AppendJsonText(response_, "\"activeContactType\":\"%s\", ", p.active_contacttype.GetString());
  response_ += "\"accountlist\":[";
  // The count is read once, and the first flag puts commas only between written entries. With a
  // count of 3 and position 1 removed meanwhile, the list holds the entries of positions 0 and 2
  // joined by one comma.
  int count = gConfigMgr->GetAccountCount();
  bool first = true;
  for (int i = 0; i < count; ++i) {
    AccountInfo account;
    // An account removed meanwhile is left out.
    if (!gConfigMgr->GetAccountAt(i, account)) continue;
    if (!first) response_ += ",";
    first = false;
    AppendJsonText(response_, "{\"accountName\":\"%s\",", account.email.GetString());
    response_.AppendFormat("\"accountId\":%d }", account.id);
  }
  response_.AppendFormat("],\"filterAccountId\":%d})", p.context_type);
}

int PrefMgr::Refuse(const char* parameter, const char* reason) {
  koString text;
  // Only the first 40 characters of the client's raw value go to the log.
  text.Format("Refused %s: %.40s", parameter, connection_->GetParameter(parameter)->GetString());
  KO_LOG(-1, text.GetString());
  response_.Format("0\n%s", reason);
  return 0;
}

int PrefMgr::ReadDisplayRows(Preferences& p) {
  for (const DisplayRow& row : kDisplayRows) {
    int64_t value = 0;
    // ToNumber both parses and range-checks. On failure p is left partly changed, but
    // SavePreferences then returns without caching it.
    if (!connection_->GetParameter(row.parameter)->ToNumber(row.min, row.max, &value))
      return Refuse(row.parameter, row.refusal);
    // The cast keeps every digit because each row's max is at most INT_MAX.
    p.*row.field = static_cast<int>(value);
  }
  AccountInfo account;
  // Zero skips the lookup, since it names no account.
  if (p.context_type != 0 && !gConfigMgr->GetAccountById(p.context_type, account))
    return Refuse("filterAccountId", kNoSuchAccount);
  return 1;
}

void PrefMgr::SavePreferences() {
  Preferences p;
  // Starting from the cached record leaves the side bar fields and the lock as they were; only the
  // six display fields are overwritten.
  gConfigMgr->GetPreferences(p);
  // Validation comes before the database is opened, so a refused request writes no row.
  if (!ReadDisplayRows(p)) return;
  koSQLite db(gLog);
  if (!OpenDatabase(db)) {
    response_.SetAs("0");
    return;
  }
  if (!WriteSettingRows(db, kWriteRow, kDisplayRows, connection_)) {
    response_.SetAs("0");
    return;
  }
  // The cache changes only after WriteSettingRows succeeded, so a failed write leaves the cached
  // record as it was.
  gConfigMgr->SetPreferences(p);
  response_.SetAs("1");
}

void PrefMgr::SetBrowserExtPreferences() {
  koSQLite db(gLog);
  if (!OpenDatabase(db)) {
    response_.SetAs("0");
    return;
  }
  const koString* type = connection_->GetParameter("type");
  for (const SideBarRow& row : kSideBarRows) {
    // The type is matched ignoring case; prefData is stored unchecked, both as the row and as the
    // cached string.
    if (!type->EqualsNoCase(row.type)) continue;
    const koString* value = connection_->GetParameter("prefData");
    koStatement statement(&db, kWriteRow);
    if (!WriteRow(statement, row.name, *value)) {
      response_.SetAs("0");
      return;
    }
    Preferences p;
    // A fresh copy is read just before SetPreferences, so the one changed field is applied to the
    // latest record.
    gConfigMgr->GetPreferences(p);
    (p.*row.field).SetAs(*value);
    gConfigMgr->SetPreferences(p);
    response_.SetAs("1");
    return;
  }
  // Any other type: nothing written, an empty answer.
}

void PrefMgr::SideBarLockStatus() {
  const koString* lock = connection_->GetParameter("sidebarLock");
  int64_t locked = 0;
  // Only 0 or 1 is accepted. The accepted text is written as the row, and the parsed number is
  // cached.
  if (!lock->ToNumber(0, 1, &locked)) {
    Refuse("sidebarLock", "The choice to lock the side bar is not valid.");
    return;
  }
  koSQLite db(gLog);
  if (!OpenDatabase(db)) {
    response_.SetAs("0");
    return;
  }
  koStatement statement(&db, kWriteRow);
  if (!WriteRow(statement, "sidebar_lock", *lock)) {
    response_.SetAs("0");
    return;
  }
  Preferences p;
  gConfigMgr->GetPreferences(p);
  p.sidebar_lock = static_cast<int>(locked);
  gConfigMgr->SetPreferences(p);
  response_.SetAs("1");
}

void PrefMgr::ValidatePassword() {
  const koString* given = connection_->GetParameter("lockPassword");
  koString stored;
  // The answer is "1" only when a passcode is read and both strings have the same length and
  // bytes; memcmp over the length compares embedded zero bytes too.
  bool same = gConfigMgr->GetPasscode(stored) && stored.GetLength() == given->GetLength() &&
              memcmp(stored.GetString(), given->GetString(), stored.GetLength()) == 0;
  response_.SetAs(same ? "1" : "0");
}

void PrefMgr::ChangeSidebarPassword() {
  const koString* wanted = connection_->GetParameter("newPassWord");
  const koString* current = connection_->GetParameter("curPassword");
  koString stored;
  if (!gConfigMgr->GetPasscode(stored)) stored.Clear();
  // The status stays -1 when the current passcode does not match or SetPasscode fails.
  int status = -1;
  if (stored.GetLength() == current->GetLength() &&
      memcmp(stored.GetString(), current->GetString(), stored.GetLength()) == 0) {
    status = gConfigMgr->SetPasscode(wanted->GetString()) ? 1 : -1;
  }
  response_.Format("({\"status\":%d})", status);
}
