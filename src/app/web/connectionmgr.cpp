/*
 * Answers the pages' account requests: RunAction sends Add, Delete, Edit, List, TestConnection and
 * GetAccountDetails to their handlers and redirects anything else to /index.html. Add and Edit
 * complete the address, read the indexing options, check them under the accounts write lock, and
 * on refusal answer "0" with the reason on a second line. Delete only queues the removal through
 * ServiceChanges, without the lock. Edit stops the history manager's services around the change
 * and starts them again. TestConnection opens the mailbox, then logs in to contacts, under time
 * limits, and answers with JSON.
 */
#include "app/web/connectionmgr.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "app/store/configlist.h"
#include "app/store/configmgr.h"
#include "app/store/productinfo.h"
#include "app/sync/callbacks.h"
#include "app/sync/gdataclient.h"
#include "app/sync/historymgr.h"
#include "app/sync/mailmgr.h"
#include "app/web/servicechanges.h"
#include "core/klog.h"
#include "core/ksqlite.h"
#include "core/sqlitemgr.h"

ConnectionMgr::ConnectionMgr(koHttpConnection* connection) : ObjectBase(connection) {}

void ConnectionMgr::RunAction(const koString& action) {
  if (action.EqualsNoCase("Add")) {
    Add();
  } else if (action.EqualsNoCase("Delete")) {
    Delete();
  } else if (action.EqualsNoCase("Edit")) {
    Edit();
  } else if (action.EqualsNoCase("List")) {
    List();
  } else if (action.EqualsNoCase("TestConnection")) {
    TestConnection();
  } else if (action.EqualsNoCase("GetAccountDetails")) {
    GetAccountDetails();
  } else {
    SetRedirect("/index.html");
  }
}

// An address without '@' gets "@" and the provider's mail domain appended; an empty one is left as
// it is for AccountAddressProblem to judge. *reason gets the problem text, or null when there is
// none. A refusal logs at most 100 bytes of the address.
int ConnectionMgr::CompleteAddress(koString& address, const char** reason) {
  if (address.GetLength() > 0 && memchr(address.GetString(), '@', address.GetLength()) == nullptr)
    address.AppendFormat("@%s", kProviderMailDomain);
  const char* problem = AccountAddressProblem(address);
  if (reason != nullptr) *reason = problem;
  if (problem == nullptr) return 1;
  koString message;
  message.Format("Refused account address (%s): %.100s", problem, address.GetString());
  KO_LOG(-1, message.GetString());
  return 0;
}

// The body is "0", followed by the reason on its own line when one is given.
void ConnectionMgr::Refuse(const char* reason) {
  response_.SetAs("0");
  if (reason != nullptr) response_.AppendFormat("\n%s", reason);
}

// The three parameters are read in order, and the first that fails sets *reason and stops the
// chain. On failure the account is left untouched and 0 is returned; a parameter that is absent
// reads as 0.
int ConnectionMgr::ReadOptions(AccountInfo& account, const char** reason) {
  // Milliseconds, as the pages count: from the year 1 to the year 9999.
  const int64_t kFirstMs = -62135596800000LL, kLastMs = 253402300799999LL;
  int64_t since = 0, all = 0, attachments = 0;
  *reason = nullptr;
  if (!ReadNumberParameter(connection_, "downloadSince", kFirstMs, kLastMs, 0, &since))
    *reason = "The date to index mail from is out of range.";
  else if (!ReadNumberParameter(connection_, "isAllMails", 0, 1, 0, &all))
    *reason = "The choice between all mail and mail since a date is not valid.";
  else if (!ReadNumberParameter(connection_, "isDownloadAttachments", 0, 1, 0, &attachments))
    *reason = "The choice to save attachments or not is not valid.";
  if (*reason != nullptr) {
    KO_LOG(-1, *reason);
    return 0;
  }
  // The pages send milliseconds, and the division truncates toward zero: 1500 becomes 1 s, -1500
  // becomes -1 s.
  account.downloadSince = since / 1000;
  account.downloadAll = static_cast<int>(all);
  account.downloadAttachments = static_cast<int>(attachments);
  return 1;
}

void ConnectionMgr::Add() {
  AccountInfo account;
  account.email.SetAs(*connection_->GetParameter("email"));
  account.password.SetAs(*connection_->GetParameter("password"));
  account.mailStatus.SetAs(kStatusConnecting);
  account.contactStatus.SetAs(kStatusConnecting);
  const char* reason = nullptr;
  if (!CompleteAddress(account.email, &reason) || !ReadOptions(account, &reason)) {
    Refuse(reason);
    return;
  }
  // The lock is taken after validation, so the duplicate check, the count check and AddAccount
  // happen as one step, and two Adds of one address cannot both pass.
  koWriteGuard accounts(*gConfigMgr->GetAccountsLock());
  AccountInfo existing;
  if (gConfigMgr->GetAccountByEmail(account.email.GetString(), existing)) {
    Refuse(ServiceChanges::IsBeingRemoved(existing.id)
               ? "This account is still being removed. Add it again in a moment."
               : "Another account has this address.");
    return;
  }
  if (gConfigMgr->GetAccountCount() >= ConfigList::kMaxAccounts) {
    Refuse("Postvane keeps at most 64 accounts.");
    return;
  }
  if (!gConfigMgr->AddAccount(account)) {
    Refuse(nullptr);
    return;
  }
  // A failure to start the services is only logged: the account stays added and the answer still
  // gives its id.
  if (gHistoryMgr == nullptr || !gHistoryMgr->StartAccountServices(account))
    KO_LOGF(-1, "Unable to start mail extraction service for : %s\n", account.email.GetString());
  response_.Clear();
  response_.AppendInt(account.id);
}

// The answer names the JSON-escaped address, which is empty when the id is unknown, and says
// whether the removal was queued.
void ConnectionMgr::Delete() {
  int ok = 0;
  koString email;
  AccountInfo account;
  int id = ReadIdParameter(connection_, "accountId");
  // No account lock: a change under way may hold it while it waits for the
  // services to stop.
  if (id <= 0 || !gConfigMgr->GetAccountById(id, account)) {
    KO_LOG(-1, "GetAccountDetails");
  } else {
    email.SetAs(account.email);
    ok = ServiceChanges::QueueRemoval(id);
    if (!ok) KO_LOG(-1, "gHistoryMgr->Remove");
  }
  email.JsonEscape();
  response_.Format(ok ? "'%s' removed successfully" : "Failed to remove '%s'", email.GetString());
}

void ConnectionMgr::Edit() {
  koWriteGuard accounts(*gConfigMgr->GetAccountsLock());
  // "0" stays the answer on every early return, including a failed Stop.
  response_.SetAs("0");
  AccountInfo old;
  int oldId = ReadIdParameter(connection_, "oldEmailAccountId");
  if (oldId <= 0 || !gConfigMgr->GetAccountById(oldId, old)) {
    KO_LOG(-1, "GetAccountDetails");
    Refuse("The account is not there any more.");
    return;
  }
  AccountInfo changed;
  changed.email.SetAs(*connection_->GetParameter("email"));
  const char* reason = nullptr;
  int64_t newPassword = 0;
  if (!CompleteAddress(changed.email, &reason) || !ReadOptions(changed, &reason)) {
    Refuse(reason);
    return;
  }
  if (!ReadNumberParameter(connection_, "editpassword", 0, 1, 0, &newPassword)) {
    Refuse("The choice to change the password or not is not valid.");
    return;
  }
  // The stored password is kept unless editpassword is 1.
  changed.password.SetAs(newPassword == 1 ? *connection_->GetParameter("password") : old.password);
  // An address that matches the old one, ignoring case, keeps the account. Any other address must
  // not belong to another account.
  bool sameAddress = changed.email.EqualsNoCase(old.email.GetString());
  if (!sameAddress && gConfigMgr->FindAccountIndexByEmail(changed.email.GetString()) >= 0) {
    KO_LOG(-1, "Duplicate account details");
    Refuse("Another account has this address.");
    return;
  }
  // When the services cannot be stopped, they are started again and nothing is changed.
  if (gHistoryMgr == nullptr || !gHistoryMgr->Stop()) {
    KO_LOG(-1, "gHistoryMgr->Stop");
    if (gHistoryMgr != nullptr) gHistoryMgr->Start();
    return;
  }
  int id = 0;
  changed.mailStatus.SetAs(kStatusConnecting);
  changed.contactStatus.SetAs(kStatusConnecting);
  // This branch keeps the account under its id. The other branch replaces it with a new account
  // and a new id.
  if (sameAddress) {
    // The account keeps its id, its modules' progress and its update times.
    changed.id = old.id;
    changed.mailIndexingStatus = old.mailIndexingStatus;
    changed.mailTotal = old.mailTotal;
    changed.mailProcessed = old.mailProcessed;
    changed.attachmentIndexingStatus = old.attachmentIndexingStatus;
    changed.attachmentTotal = old.attachmentTotal;
    changed.attachmentProcessed = old.attachmentProcessed;
    changed.contactUpdatedTime = old.contactUpdatedTime;
    changed.mailUpdatedTime = old.mailUpdatedTime;
    if (gConfigMgr->UpdateModuleOnTimePeriodChanges(changed, old))
      id = changed.id;
    else
      KO_LOG(-1, "EditAccount");
  } else if (gConfigMgr->AddAccount(changed)) {
    // The new account first: a change that fails half way never loses the old one.
    if (gConfigMgr->DeleteAccount(old.email.GetString())) {
      id = changed.id;
      if (!ServiceChanges::ClearFilterOn(old.id)) KO_LOG(-1, "UpdatePreference");
    } else {
      // The new account is removed so the old one stays alone. If that removal also fails, both
      // accounts remain and the fact is logged.
      KO_LOG(-1, "DeleteAccount");
      // The old account stays, alone.
      if (!gConfigMgr->DeleteAccount(changed.email.GetString()))
        KO_LOGF(-1, "EditAccount: the new account %s stays beside the old one", changed.email.GetString());
    }
  } else {
    KO_LOG(-1, "AddAccount");
  }
  // Every path that got past Stop restarts the services. The answer is the account's id only when
  // the change took effect.
  gHistoryMgr->Start();
  if (id > 0) response_.Format("%d", id);
}

void ConnectionMgr::List() {
  koString list;
  // When the JSON cannot be built, the response is left as it was.
  if (GetAccountsJson(list, 0, 0)) response_.SetAs(list);
}

// The answer is the account's JSON wrapped in parentheses. It is empty for an unknown id, an id at
// or below 0, an account being removed, or a JSON failure.
void ConnectionMgr::GetAccountDetails() {
  int id = ReadIdParameter(connection_, "id");
  int index =
      id > 0 && !ServiceChanges::IsBeingRemoved(id) ? gConfigMgr->FindAccountIndexById(id) : -1;
  if (index < 0) return;
  response_ += "(";
  if (!AppendAccountJsonByIndex(index, response_, 0)) {
    response_.Clear();
    return;
  }
  response_ += ")";
}

// The result is 1 when both the mailbox and the contacts login succeed, -1 when only the mailbox
// opened, and 0 when the mailbox failed. The contacts login gets what is left of the answer budget
// after the closing allowance and the seconds already spent, and never less than 1 s. For example,
// a 30 s budget with a 5 s close and 4 s spent leaves 21 s.
int ConnectionMgr::RunTest(const AccountInfo& account, koString& message) {
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  // An earlier failure's text must not answer for this test.
  gConfigMgr->ClearGeneralMessage();
  SetMailTimeLimit(kTestMailMs);
  {
    koSQLite db(gLog);
    SQLiteMgr::OpenAndInitialize(&db, SQLiteMgr::kSummaryDatabase);
    MailMgr mail(account, kModuleAllMail, &db);
    if (!mail.OpenMailbox("")) {
      gConfigMgr->GetGeneralMessage(message);
      // The proxy names itself when it is what hung; otherwise the server did.
      if (MailTimeLimitReached())
        message.Format("The mail server accepted the connection but did not answer within %d s",
                       kTestMailMs / 1000);
    } else {
      const long spent = static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
              .count());
      GDataClient contacts(account.email.GetString(), account.password.GetString());
      contacts.SetTimeLimit(std::max(1L, kTestAnswerMs / 1000 - kTestCloseMs / 1000 - spent));
      if (contacts.Login()) {
        status = 1;
        message.SetAs("connected successfully");
      } else {
        status = -1;
        contacts.GetLastError(message);
      }
    }
    // Saying goodbye to a server that hung must not hold the answer up.
    SetMailTimeLimit(kTestCloseMs);
  }
  // Clearing the limit and the general message keeps this test's settings and text away from later
  // mail work.
  SetMailTimeLimit(0);
  gConfigMgr->ClearGeneralMessage();
  return status;
}

// The address is completed without a reason text, so any refusal reads "Invalid e-mail address".
void ConnectionMgr::TestConnection() {
  AccountInfo account;
  account.email.SetAs(*connection_->GetParameter("email"));
  account.password.SetAs(*connection_->GetParameter("password"));
  int status = 0;
  koString message;
  int64_t editAccount = 0, editPassword = 0;
  bool flags = ReadNumberParameter(connection_, "editaccount", 0, 1, 0, &editAccount) &&
               ReadNumberParameter(connection_, "editpassword", 0, 1, 0, &editPassword);
  // Editing an account without a new password tests with the stored password, looked up by
  // accountid. An unknown id, or a malformed flag, answers "Failed to retrieve account details"
  // with status 0.
  bool editing = editAccount == 1 && editPassword != 1;
  AccountInfo stored;
  if (!CompleteAddress(account.email)) {
    message.SetAs("Invalid e-mail address");
  } else if (!flags || (editing && !gConfigMgr->GetAccountById(
                                       ReadIdParameter(connection_, "accountid"), stored))) {
    message.SetAs("Failed to retrieve account details");
  } else {
    if (editing) account.password.SetAs(stored.password);
    status = RunTest(account, message);
  }
  message.JsonEscape();
  response_.Format("{\"TestStatus\":%d,\"TestStatusMsg\":\"%s\"}", status, message.GetString());
}
