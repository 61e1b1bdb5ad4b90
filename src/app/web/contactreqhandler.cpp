/*
 * Handles the page's requests that change one contact. RunAction picks the action and answers "1"
 * or "0". Change opens its own summary-database connection and holds the account lock around
 * ChangeLocked. ChangeLocked reads the stored contact and builds the Values. SendToService makes
 * the change at the contacts service, retrying once after a fresh sign-in. StoreChange then writes
 * the service's uid and edit link, with the new mark, type, notes and tags, to the contact and
 * full-text tables in one transaction.
 */
#include "app/web/contactreqhandler.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <functional>
#include <vector>

#include "app/store/configmgr.h"
#include "app/store/contact.h"
#include "app/store/contactemailmgr.h"
#include "app/store/tagmgr.h"
#include "app/sync/gdataclient.h"
#include "core/klog.h"
#include "core/ksqlite.h"
#include "core/sqlitemgr.h"
#include "core/sqltransaction.h"

namespace {

// Column alias "emailaddress" is the name ReadTexts is given for the addresses linked to the
// contact.
const char kAddresses[] =
    "SELECT [address] emailaddress FROM [email_address] WHERE [id] IN (SELECT [email_address_id] FROM "
    "[contact_email_link] WHERE [contact_id] = ?)";
// Column alias "name" is what ReadTexts reads for each tag linked to the contact.
const char kStoredTags[] =
    "SELECT [tag].[name] name FROM [contact_tag_link] JOIN [TAG] ON [contact_tag_link].[tag_id] = [tag].[id] WHERE "
    "[contact_tag_link].[contact_id] = ? ";
// Parameters in StoreChange's bind order: uid, edit link, mark, type, then the contact id; the
// notes variant below puts notes before the id.
const char kUpdateContact[] = "UPDATE contact SET [uid] = ?,[edit_url] = ?, [mark] = ?,[type] = ? WHERE [id] =  ?";
const char kUpdateContactNotes[] =
    "UPDATE contact SET [uid] = ?,[edit_url] = ?, [mark] = ?,[type] = ? ,[notes] = ? WHERE [id] =  ?";
// The full-text row shares the contact's id as its rowid; [is] receives "STARRED" or empty and
// [type] "GOOGLE" or empty.
const char kUpdateFts[] = "UPDATE [fts_contact] SET [is] = ?, [type] = ? WHERE [rowid] =  ?";
const char kUpdateFtsNotes[] = "UPDATE [fts_contact] SET [is] = ?, [type] = ?, [notes] = ? WHERE [rowid] =  ?";
const char kUpdateFtsTags[] = "UPDATE [fts_contact] SET tag = ? WHERE [rowid] = ?";
// A fetched body beginning with this text (ignoring case) ends the edit attempt for good, with no
// second sign-in.
const char kNotFound[] = "contact not found";

// Exactly the name, over the whole parameter: a decoded zero byte must not
// end the comparison early.
bool IsAction(const koString& action, const char* name) {
  // Comparing lengths first rejects "CreateX" (7 against 6) and a decoded "Create\0x" (8 against
  // 6), which strcmp would accept.
  return action.GetLength() == strlen(name) && memcmp(action.GetString(), name, action.GetLength()) == 0;
}

// A column of every row of a statement with the contact id as its one
// parameter.
int ReadTexts(koSQLite& db, const char* sql, const char* column, int contactId, std::vector<koString>& out) {
  // The contact id is bound as the statement's only parameter.
  koStatement statement(&db, sql);
  statement.Int(contactId);
  while (statement.Step()) {
    // A successful step without a row means the results are exhausted, so the read succeeded; a
    // failing Step leaves the loop and answers 0.
    if (!statement.HasRow()) return 1;
    const char* text = db.GetText(statement.Handle(), column);
    // A NULL column still adds an empty entry, so each row yields one element.
    out.emplace_back(text != nullptr ? text : "");
  }
  return 0;
}

// The page's tag list: names between blanks, each once (ignoring case, as
// the tag table compares them).
void SplitTags(const koString& text, std::vector<koString>& tags) {
  // CutToken consumes what it cuts, so it works on a copy and leaves text untouched.
  koString list(text.GetString());
  koString name;
  while (list.CutToken(" ", name)) {
    // Runs of blanks yield empty names, which are skipped: "a  A b" gives ["a", "b"].
    if (name.GetLength() == 0) continue;
    bool known = false;
    for (const koString& tag : tags) known = known || tag.EqualsNoCase(name.GetString());
    if (!known) tags.emplace_back(name.GetString());
  }
}

void JoinTags(const std::vector<koString>& tags, koString& out) {
  out.Clear();
  for (const koString& tag : tags) {
    // One blank between names and none at either end: ["x", "y"] gives "x y".
    if (out.GetLength() > 0) out += " ";
    out += tag;
  }
}

// The system's extended property with the mark and the tags.
void ExtendedProperty(int mark, const std::vector<koString>& tags, koString& out) {
  ContactField field;
  field.SetValue(mark);
  // Every tag goes into the same field that carries the mark.
  for (const koString& tag : tags) FormatTagXml(field, tag.GetString());
  FormatExtendedPropertyXml(field, out);
}

// One statement of the change's transaction; a failure is logged with the
// action's label.
bool Run(koStatement& statement, const char* label) {
  // Only a failing Step is logged, under the caller's label.
  if (statement.Step()) return true;
  KO_LOG(-1, label);
  return false;
}

// Holds ConfigMgr's account lock as reader or writer for its scope.
class AccountLock {
 public:
  AccountLock(koRWLock& lock, bool exclusive) : lock_(lock) {
    if (exclusive)
      lock_.WriteLock();
    else
      lock_.ReadLock();
  }
  // Unlocks on every return from the scope, including the early ones in ChangeLocked.
  ~AccountLock() { lock_.Unlock(); }
  AccountLock(const AccountLock&) = delete;
  AccountLock& operator=(const AccountLock&) = delete;

 private:
  koRWLock& lock_;
};

}  // namespace

struct ContactReqHandler::Values {
  int contactId = 0;
  koString name;
  std::vector<koString> addresses;  // of a new entry
  // Create clears it even when one is stored, so the service always gets a new entry.
  koString editUrl;                 // empty: the service gets a new entry
  koString notes;
  int mark = 0;
  std::vector<koString> tags;
};

ContactReqHandler::ContactReqHandler(koHttpConnection* connection) : ObjectBase(connection) {}

ContactReqHandler::~ContactReqHandler() = default;

void ContactReqHandler::RunAction(const koString& action) {
  Action which;
  if (IsAction(action, "EditInfo")) {
    which = kEditInfo;
  } else if (IsAction(action, "UpdateMark")) {
    which = kUpdateMark;
  } else if (IsAction(action, "Create")) {
    which = kCreate;
  } else {
    SetRedirect("/index.html");
    return;
  }
  // Without configuration there is neither an account nor the lock, so the answer is "0" and
  // nothing is opened.
  if (gConfigMgr == nullptr) {
    KO_LOG(-1, "ContactReqHandler: no configuration");
    response_.SetAs("0");
    return;
  }
  response_.SetAs(Change(which) ? "1" : "0");
}

int ContactReqHandler::SetContactLoginAuthToken(GDataClient& client, AccountInfo& account) {
  // A cached token is used unchecked; SendToService clears it when an attempt fails.
  if (account.contactAuthToken.GetLength() > 0) {
    client.SetAuthToken(account.contactAuthToken.GetString());
    return 1;
  }
  if (!client.Login()) {
    koString error;
    client.GetLastError(error);
    KO_LOG(-1, error.GetString());
    return 0;
  }
  client.GetAuthToken(account.contactAuthToken);
  // The new token is kept in account for the rest of the request even when storing it fails and 0
  // is returned.
  if (!gConfigMgr->SetContactAuthToken(account.id, account.contactAuthToken.GetString())) {
    KO_LOG(-1, "SetContactLoginAuthToken");
    return 0;
  }
  return 1;
}

int ContactReqHandler::GetContactDetailsFromXMLResponse(const koString& answer, koString& uid, koString& editUrl) {
  Contact entry;
  if (!entry.Load(answer)) {
    KO_LOG(-1, "Invalid xml");
    return 0;
  }
  // A present but empty id or edit link counts as missing.
  if (!entry.GetId(uid) || uid.GetLength() == 0) {
    KO_LOG(-1, "GetContactId");
    return 0;
  }
  if (!entry.GetEditUrl(editUrl) || editUrl.GetLength() == 0) {
    KO_LOG(-1, "GetContactEditUrl");
    return 0;
  }
  return 1;
}

int ContactReqHandler::Change(Action action) {
  koSQLite db(gLog);
  if (!SQLiteMgr::Open(&db, SQLiteMgr::kSummaryDatabase)) {
    KO_LOG(-1, SQLiteMgr::kSummaryDatabase);
    return 0;
  }
  // Writer only for UpdateMark; Create and EditInfo share the lock as readers.
  AccountLock accounts(*gConfigMgr->GetAccountsLock(), action == kUpdateMark);
  return ChangeLocked(action, db);
}

int ContactReqHandler::ChangeLocked(Action action, koSQLite& db) {
  AccountInfo account;
  // An unknown account id ends the action before anything is read from the database.
  if (!gConfigMgr->GetAccountById(ReadIdParameter(connection_, "accountid"), account)) {
    KO_LOG(-1, "Invalid Account id");
    return 0;
  }
  Values values;
  values.contactId = ReadIdParameter(connection_, "contactid");
  ContactEmailMgr contacts(&db);
  int type = -1;
  int storedMark = 0;
  koString storedNotes;
  if (!contacts.GetContactDetails(values.contactId, &type, &storedMark, values.editUrl, values.name, storedNotes)) {
    KO_LOG(-1, "GetContactDetails");
    return 0;
  }
  // No such contact: nothing is sent anywhere.
  if (type == -1) {
    KO_LOG(-1, "GetContactDetails: no such contact");
    return 0;
  }
  if (action == kCreate) values.editUrl.Clear();
  // A new entry carries what is stored besides the change, so that the next
  // synchronisation, which stores the service's entry, keeps it.
  values.notes.SetAs(action == kEditInfo ? *connection_->GetParameter("notes") : storedNotes);
  // Any nonzero number stars the contact: "5" gives 1, "0" gives 0.
  values.mark = action == kUpdateMark ? (connection_->GetParameter("mark")->ToInt64() != 0 ? 1 : 0) : storedMark;
  int ok = 1;
  if (action == kEditInfo) {
    SplitTags(*connection_->GetParameter("tags"), values.tags);
  } else {
    // Create and UpdateMark resend the stored tags so the service's copy keeps them.
    ok = ReadTexts(db, kStoredTags, "name", values.contactId, values.tags);
  }
  // Addresses matter only for a new entry; an edit changes the fetched entry in place.
  if (ok && values.editUrl.GetLength() == 0)
    ok = ReadTexts(db, kAddresses, "emailaddress", values.contactId, values.addresses);
  if (!ok) {
    KO_LOG(-1, "GetContactDetails");
    return 0;
  }

  GDataClient client(account.email.GetString(), account.password.GetString());
  koString answer;
  if (!SendToService(client, account, values, answer)) return 0;
  koString uid;
  koString editUrl;
  if (!GetContactDetailsFromXMLResponse(answer, uid, editUrl)) {
    KO_LOG(-1, "GetContactDetailsFromXMLResponse");
    // A new entry exists at the service all the same.
    return action == kCreate ? 1 : 0;
  }
  // A service contact (1) stays 1; any other type, for example 0 or 2, becomes 2.
  const int newType = type == 1 ? 1 : 2;
  // The service has the change: a failed write is the next synchronisation's
  // to mend.
  StoreChange(db, action, values.contactId, uid, editUrl, values, newType, storedNotes);
  return 1;
}

int ContactReqHandler::SendToService(GDataClient& client, AccountInfo& account, const Values& values,
                                     koString& answer) {
  koString property;
  ExtendedProperty(values.mark, values.tags, property);
  // Declared outside the attempt so the group id fetched in round 1 is reused in round 2.
  koString groupId;
  // One attempt: 1 done, 0 failed (failure says why; a fresh sign-in may
  // help), -1 failed for good (logged).
  std::function<int(koString&)> attempt;
  if (values.editUrl.GetLength() == 0) {
    attempt = [&](koString& failure) {
      if (groupId.GetLength() == 0 && !client.GetMyContactsGroupId(groupId)) {
        failure.SetAs("Failed to get my contact group id");
        return 0;
      }
      ContactFields fields;
      fields.FormatNameXml(values.name.GetString());
      for (size_t i = 0; i < values.addresses.size(); ++i)
        fields.FormatEmailXml(values.addresses[i].GetString(), "home", i == 0);
      fields.FormatContentXml(values.notes.GetString());
      fields.GetMarkField().SetValue(values.mark);
      for (const koString& tag : values.tags) FormatTagXml(fields.GetMarkField(), tag.GetString());
      koString text;
      fields.BuildContactEntryXml(text);
      Contact entry;
      // The built text is parsed, given the group membership and serialised back into text.
      if (!entry.Load(text) || !entry.AddGroupMembership(groupId.GetString()) || !entry.ToXmlString(text)) {
        KO_LOG(-1, "BuildContactEntryXml");
        return -1;
      }
      // An error page is a transfer that succeeded with no entry.
      if (!client.CreateContact(text.GetString(), answer) || answer.GetLength() == 0) {
        client.GetLastError(failure);
        return 0;
      }
      return 1;
    };
  } else {
    attempt = [&](koString& failure) {
      koString body;
      if (!client.Get(values.editUrl.GetString(), body)) {
        failure.SetAs("Failed to get contact XML");
        return 0;
      }
      // Only the body's prefix is compared, not the whole body.
      if (strncasecmp(body.GetString(), kNotFound, strlen(kNotFound)) == 0) {
        KO_LOG(-1, "Contact cannot found");
        return -1;
      }
      // What is no entry is most likely the service refusing the token.
      Contact entry;
      if (!entry.Load(body)) {
        failure.SetAs("Invalid XML");
        return 0;
      }
      if (!entry.SetContent(values.notes.GetString()) || !entry.ReplaceExtendedProperty(property.GetString())) {
        KO_LOG(-1, "ReplacePostvaneProperties");
        return -1;
      }
      if (!client.UpdateContact(values.editUrl.GetString(), entry, answer)) {
        client.GetLastError(failure);
        return 0;
      }
      return 1;
    };
  }
  // At most two rounds. A failure (0) in round 1 clears the cached token, so round 2's
  // SetContactLoginAuthToken signs in anew. A second failure is logged and answers 0. A permanent
  // failure (-1) ends at once.
  for (int round = 1;; ++round) {
    if (!SetContactLoginAuthToken(client, account)) {
      KO_LOG(-1, "SetAuthenticationDetails");
      return 0;
    }
    koString failure;
    int rc = attempt(failure);
    if (rc == 1) return 1;
    if (rc < 0) return 0;
    if (round == 2) {
      KO_LOG(-1, failure.GetLength() > 0 ? failure.GetString() : "contacts service");
      return 0;
    }
    // The cached token may be stale: the second round signs in anew.
    account.contactAuthToken.Clear();
    // Clearing the stored token as well keeps later requests from reusing it.
    if (!gConfigMgr->SetContactAuthToken(account.id, "")) {
      KO_LOG(-1, "SetContactLoginAuthToken");
      return 0;
    }
  }
}

int ContactReqHandler::StoreChange(koSQLite& db, Action action, int contactId, const koString& uid,
                                   const koString& editUrl, const Values& values, int type,
                                   const koString& storedNotes) {
  const char* starred = values.mark == 1 ? "STARRED" : "";
  const char* service = type != 0 ? "GOOGLE" : "";
  // Notes are written only when the page changed them.
  const bool notes = action == kEditInfo && strcmp(values.notes.GetString(), storedNotes.GetString()) != 0;
  SQLiteTransaction transaction(&db, SQLiteTransaction::kStatementLabels);
  if (!transaction.Began()) return 0;
  bool ok = true;
  if (action == kEditInfo) {
    koString tags;
    JoinTags(values.tags, tags);
    // Prepared and bound before TagMgr changes the tag links, but stepped only if that succeeded.
    koStatement fts(&db, kUpdateFtsTags);
    fts.Text(tags).Int(contactId);
    if (!TagMgr::UpdateContactTags(&db, contactId, tags.GetString())) {
      KO_LOG(-1, "UpdateContactTags");
      ok = false;
    }
    ok = ok && fts.Step();
    if (!ok) KO_LOG(-1, "UpdateTags");
  }
  if (ok) {
    koStatement contact(&db, notes ? kUpdateContactNotes : kUpdateContact);
    contact.Text(uid).Text(editUrl).Int(values.mark).Int(type);
    // Binding follows the column order of kUpdateContactNotes, so notes go before the id.
    if (notes) contact.Text(values.notes);
    contact.Int(contactId);
    ok = Run(contact, "UpdateContactDetails");
  }
  if (ok) {
    koStatement fts(&db, notes ? kUpdateFtsNotes : kUpdateFts);
    fts.Text(starred).Text(service);
    if (notes) fts.Text(values.notes);
    fts.Int(contactId);
    ok = Run(fts, action == kCreate ? "UpdateContactDetails" : "UpdateFTSContactDetails");
  }
  // Any failed write answers 0 without committing; otherwise the commit's own result is the
  // answer.
  return ok ? transaction.Commit() : 0;
}
