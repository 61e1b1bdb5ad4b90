/*
 * Keeps one account's contacts and contact groups in the SQLite store in step with the contacts
 * service. SyncContacts repeats RunPass until its stop event is set. RunPass hands the stop event
 * to the two GDataClients, one for contacts and one for groups, then runs ReadAndStore, which
 * loads the stored modification time, signs in when needed, fetches both feeds since that time,
 * stores the groups and then the contacts. Each contact runs through the current-entry fields
 * (entry_, details_, id_, uid_, photo_ and the built lists): ClearCurrentContact resets them
 * before each entry, and a failed step clears signedIn_ so the next pass signs in again.
 */
#include "app/sync/contactservice.h"

#include <cstring>
#include <ctime>
#include <utility>

#include "app/store/configmgr.h"
#include "app/store/groupmgr.h"
#include "app/store/tagmgr.h"
#include "app/sync/gdataclient.h"
#include "core/klog.h"
#include "core/ksqlite.h"
#include "core/kthread.h"
#include "core/sqlitemgr.h"
#include "core/sqltransaction.h"
#include "platform/os/memory.h"

namespace {

// AddGroup drops this prefix and everything before it from a group's title, then leading blanks:
// "System Group: My Contacts" becomes "My Contacts".
const char kSystemGroupPrefix[] = "System Group:";

// Wait(0) polls without blocking, so this is true only while the event is set; a null event counts
// as not set.
bool IsSet(koEvent* event) { return event != nullptr && event->Wait(0) == 1; }

// Seconds since the epoch, the unit written to contact_updated_time.
int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

// A failed begin or commit is logged by its statement's text alone.
constexpr SQLiteTransaction::Labels kFeedLabels = {nullptr, nullptr,
                                                   SQLiteTransaction::kShortLabels.rollback};

// Addresses go into IN (...) as bound values: one may hold an apostrophe.
void AppendPlaceholders(size_t n, koString& sql) {
  // For n 3 this appends "?,?,?"; for n 0 it appends nothing.
  for (size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
}

// Binds in order after any values already bound, so callers must bind in the order of the
// placeholders: the account id first in CleanUpNonGoogleContacts, last in ProcessDeletedContact.
void BindAll(koStatement& s, const std::vector<koString>& values) {
  for (const koString& v : values) s.Text(v);
}

void SetContactStatus(const koString& email, const char* text) {
  if (gConfigMgr != nullptr) gConfigMgr->SetContactStatusByEmail(email.GetString(), text);
}

// Without a ConfigMgr there is nothing to store, and that counts as success (1).
int StoreUpdatedTime(int accountId, int64_t now) {
  return gConfigMgr == nullptr || gConfigMgr->SetContactUpdatedTime(accountId, now);
}

// Fills error from the client's last error and logs it; callers reuse the text for the contact
// status.
void LogClientError(const GDataClient& client, koString& error) {
  client.GetLastError(error);
  KO_LOG(-1, error.GetString());
}

// The client never logs; what it left out of a feed is named here.
void LogRefusedEntries(const GDataClient* client, const char* feed) {
  // A null client counts as one that refused nothing.
  int refused = client != nullptr ? client->GetRefusedEntryCount() : 0;
  if (refused == 0) return;
  koString message;
  message.Format("The %s feed: %d entries refused, each holding a zero byte or text that is no UTF-8", feed,
                 refused);
  KO_LOG(-1, message.GetString());
}

}  // namespace

// Only the credentials and store are kept here; the clients and ContactEmailMgr are built by
// Initialize.
ContactService::ContactService(const AccountInfo& account, koSQLite* db)
    : email_(account.email.GetString()),
      password_(account.password.GetString()),
      accountId_(account.id),
      db_(db) {}

// The three objects belong to the service and are built only by Initialize, which replaces earlier
// ones.
ContactService::~ContactService() {
  delete contacts_;
  delete groups_;
  delete emailMgr_;
}

// Each call builds fresh clients with the same credentials and clears signedIn_, so the next
// ReadAndStore signs in again. It always returns 1.
int ContactService::Initialize() {
  delete contacts_;
  delete groups_;
  delete emailMgr_;
  contacts_ = new GDataClient(email_.GetString(), password_.GetString());
  groups_ = new GDataClient(email_.GetString(), password_.GetString());
  emailMgr_ = new ContactEmailMgr(db_);
  signedIn_ = 0;
  return 1;
}

// Returns 1 in every case; without a stop event no pass runs. Passes are kPassIntervalMs apart
// unless the wake or stop event ends the wait early.
int ContactService::SyncContacts(koEvent* stop, koEvent* wake) {
  if (stop == nullptr || !Initialize()) return 1;
  if (IsSet(stop)) return 1;
  for (;;) {
    RunPass(stop);
    if (IsSet(stop)) break;
    // Without a wake event only the stop event ends the wait early. A wake is
    // taken once: still set, it would run pass after pass until cleared.
    if (wake == nullptr)
      stop->Wait(kPassIntervalMs);
    else if (wake->Wait(kPassIntervalMs))
      wake->Reset();
    if (IsSet(stop)) break;
  }
  return 1;
}

// Builds the clients on first use. The return value is that of ReadAndStore; the feeds and caches
// are released whether or not the pass succeeded.
int ContactService::RunPass(koEvent* stop) {
  if (contacts_ == nullptr && !Initialize()) return 0;
  // A stop must not wait for a request that the service keeps waiting.
  contacts_->SetStop(stop);
  groups_->SetStop(stop);
  int ok = ReadAndStore(stop);
  ReleaseFeeds();
  // What a pass read is not wanted until the next one, a long wait.
  db_->ReleaseCache();
  ReturnFreeMemory();
  return ok;
}

// entry_ is detached as well, since the entries it reads come from these feeds.
void ContactService::ReleaseFeeds() {
  if (contacts_ != nullptr) contacts_->ReleaseFeed();
  if (groups_ != nullptr) groups_->ReleaseFeed();
  entry_.SetEntry(nullptr);
}

// Returns 1 on success and also when the stop event cut a step short; 0 on a failure, which the
// next pass retries.
int ContactService::ReadAndStore(koEvent* stop) {
  // Read once per thread, but a failed read is retried with the next pass
  // instead of ending the thread.
  if (!timeLoaded_) {
    if (!GetLastModifiedTimeFromSQLite()) {
      KO_LOG(-1, "GetLastModifiedTimeFromSQLite");
      return 0;
    }
    timeLoaded_ = 1;
  }

  koString error;
  // Signing in happens only when no earlier step of this thread succeeded since the last failure;
  // the token is stored with the account.
  if (!signedIn_) {
    if (!contacts_->Login()) {
      // Cut off by the stop: no fault of the service's to show.
      if (IsSet(stop)) return 1;
      LogClientError(*contacts_, error);
      SetContactStatus(email_, error.GetString());
      return 0;
    }
    koString token;
    contacts_->GetAuthToken(token);
    if (gConfigMgr != nullptr && !gConfigMgr->SetContactAuthToken(accountId_, token.GetString())) {
      KO_LOG(-1, "SetContactLoginAuthToken");
      return 0;
    }
  }
  if (IsSet(stop)) return 1;

  // Without a stored time the whole feed is fetched; with one, only entries changed since then.
  const char* since = modifiedTime_.GetLength() > 0 ? modifiedTime_.GetString() : nullptr;
  // Set to 0 when the reply came back but was not a feed; that is handled like a failed fetch.
  int isFeed = 0;
  if (!contacts_->FetchContacts(since, &isFeed)) {
    if (IsSet(stop)) return 1;
    LogClientError(*contacts_, error);
    SetContactStatus(email_, error.GetString());
    // A token the service stopped accepting would fail every later pass.
    signedIn_ = 0;
    return 0;
  }
  if (!isFeed) {
    KO_LOG(-1, "FetchContacts");
    signedIn_ = 0;
    return 0;
  }

  // The groups client uses the contacts client's token, so one sign-in serves both feeds.
  GDataClient::CopyAuthToken(*contacts_, *groups_);
  if (!groups_->FetchGroups(since, &isFeed) || !isFeed) {
    if (IsSet(stop)) return 1;
    LogClientError(*groups_, error);
    KO_LOG(-1, "SetContactLoginAuthToken");
    signedIn_ = 0;
    return 0;
  }
  if (!SyncGroups(stop)) {
    KO_LOG(-1, "SetContactLoginAuthToken");
    signedIn_ = 0;
    return 0;
  }
  // Both feeds read and the groups stored: the account's contact status is emptied.
  SetContactStatus(email_, "");
  signedIn_ = 1;
  if (IsSet(stop)) return 1;

  if (!StoreContacts(stop)) {
    KO_LOG(-1, "StoreContacts");
    contacts_->GetLastError(error);
    SetContactStatus(email_, error.GetString());
    signedIn_ = 0;
    return 0;
  }
  return 1;
}

// No row for the account leaves modifiedTime_ empty and still returns 1; only a failed statement
// returns 0.
int ContactService::GetLastModifiedTimeFromSQLite() {
  koStatement s(db_,
                "SELECT [last_contact_modified_time]  modify_time FROM account_status  WHERE "
                "account_id = ?");
  if (!s.Int(accountId_).Step()) return 0;
  modifiedTime_.Clear();
  const char* text = s.HasRow() ? db_->GetText(s.Handle(), "modify_time") : nullptr;
  if (text != nullptr) modifiedTime_.SetAs(text);
  return 1;
}

// An empty time writes nothing and succeeds. With withStop nonzero only the modification time is
// written; otherwise contact_updated_time is set to now in the same statement.
int ContactService::SetLastModifiedTime(const koString& modified, int64_t now, int withStop) {
  if (modified.GetLength() == 0) return 1;
  if (withStop) {
    koStatement s(db_,
                  "UPDATE account_status SET [last_contact_modified_time] = ?  WHERE [account_id] "
                  "= ?");
    return s.Text(modified).Int(accountId_).Step() ? 1 : 0;
  }
  koStatement s(db_,
                "UPDATE account_status SET [last_contact_modified_time] = ?, "
                "[contact_updated_time] = ?  WHERE [account_id] = ?");
  return s.Text(modified).Int64(now).Int(accountId_).Step() ? 1 : 0;
}

int ContactService::UpdateContactUpdatedTime(int64_t now) {
  koStatement s(db_, "UPDATE account_status SET [contact_updated_time] = ? WHERE [account_id] = ?");
  return s.Int64(now).Int(accountId_).Step() ? 1 : 0;
}

int ContactService::StoreContacts(koEvent* stop) {
  if (contacts_ == nullptr) {
    KO_LOG(-1, "StoreContacts");
    return 0;
  }
  // -1 without a groups client, so the "both feeds empty" case below only holds when both clients
  // reported zero entries.
  const int groupCount = groups_ != nullptr ? groups_->GetEntryCount() : -1;
  const int contactCount = contacts_->GetEntryCount();
  // Reset so that the deletion loop and an empty feed store no per-entry times.
  perEntryTimes_ = 0;
  LogRefusedEntries(contacts_, "contacts");
  // The feed is newest first: a cut one lacks the oldest entries, which the
  // next pass would never ask for once the modification time moved past them.
  if (!contacts_->IsFeedComplete()) {
    KO_LOG(-1, "Failed to get Contact");
    return 0;
  }

  // The feed is newest first; deletions go first so that an address freed
  // by a deleted contact is free again for the contacts stored after.
  for (int i = contactCount - 1; i >= 0; --i) {
    if (!contacts_->GetEntry(i, entry_)) {
      KO_LOG(-1, "Failed to get Contact");
      return 0;
    }
    if (IsSet(stop)) return 1;
    if (entry_.IsDeleted()) {
      ClearCurrentContact();
      entry_.GetId(uid_);
      if (!ProcessDeletedContact(uid_)) {
        KO_LOG(-1, "Failed to Process Deleted Contacts");
        return 0;
      }
    }
    if (IsSet(stop)) return 1;
  }

  // handled counts entries in walking order, so it starts at 0 with the oldest entry.
  int handled = 0;
  for (int i = contactCount - 1; i >= 0; --i, ++handled) {
    if (!contacts_->GetEntry(i, entry_)) {
      KO_LOG(-1, "Failed to get Contact");
      return 0;
    }
    if (IsSet(stop)) return 1;
    // A pass that may be stopped shows its progress every 20 entries.
    perEntryTimes_ = stop != nullptr && handled % 20 == 0 ? 1 : 0;
    ClearCurrentContact();
    entry_.GetId(uid_);
    if (!SaveContact()) {
      // Its photo's download was cut by the stop: the next pass stores it.
      if (IsSet(stop)) return 1;
      KO_LOG(-1, "SaveContact");
      KO_LOG(-1, "Failed to StoreSingleContact");
      return 0;
    }
    if (IsSet(stop)) return 1;
  }

  // Two empty feeds change nothing but the update time; otherwise the feed's own updated value
  // becomes the time the next pass asks from.
  const int64_t now = Now();
  if (groupCount == 0 && contactCount == 0) {
    if (!UpdateContactUpdatedTime(now)) KO_LOG(-1, "UpdateContactUpdatedTime");
  } else {
    contacts_->GetUpdated(modifiedTime_);
    if (!SetLastModifiedTime(modifiedTime_, now, stop != nullptr)) KO_LOG(-1, "SetLastModifiedTime");
  }
  if (!StoreUpdatedTime(accountId_, now)) KO_LOG(-1, "SetAccountlastUpdateTime");
  return 1;
}

// All groups of a feed go into one transaction; a failed group returns 0 without committing, and a
// feed of no entries succeeds at once.
int ContactService::SyncGroups(koEvent* stop) {
  const int n = groups_ != nullptr ? groups_->GetEntryCount() : 0;
  LogRefusedEntries(groups_, "groups");
  if (n <= 0) return 1;
  SQLiteTransaction transaction(db_, kFeedLabels);
  if (!transaction.Began()) return 0;
  Contact group;
  for (int i = 0; i < n; ++i) {
    // Stopped: nothing of this feed is kept.
    if (IsSet(stop)) return 1;
    int ok = groups_->GetEntry(i, group);
    if (!ok) {
      KO_LOG(-1, "Failed to get Contact");
    } else if (group.IsDeleted()) {
      koString uid;
      group.GetId(uid);
      ok = GroupMgr::DeleteGroup(db_, uid.GetString(), accountId_);
      if (!ok) KO_LOG(-1, "DeleteGroup");
    } else {
      ok = AddGroup(group);
      if (!ok) KO_LOG(-1, "InsertGroupDetails");
    }
    if (!ok) return 0;
  }
  return transaction.Commit();
}

// GetGroupId sets -1 for a uid not stored yet: such a group is inserted, a known one only gets its
// name updated.
int ContactService::AddGroup(const Contact& entry) {
  GroupDetails group;
  entry.GetTitle(group.name);
  int at = group.name.Find(kSystemGroupPrefix);
  if (at >= 0) {
    koString plain(group.name.GetString() + at + strlen(kSystemGroupPrefix));
    plain.TrimLeft();
    group.name.SetAs(plain);
  }
  entry.GetId(group.uid);
  group.accountId = accountId_;
  if (!GroupMgr::GetGroupId(db_, group.uid.GetString(), accountId_, &group.id)) {
    KO_LOG(-1, "GetGroupDetails");
    return 0;
  }
  return group.id == -1 ? GroupMgr::InsertGroupDetails(db_, group)
                        : GroupMgr::UpdateGroupName(db_, group);
}

// type_ 1 is the type given to contacts from the service; CleanUpNonGoogleContacts looks for local
// contacts by type 0.
void ContactService::ClearCurrentContact() {
  id_ = -1;
  details_.name.Clear();
  details_.accountId = 0;
  details_.editUrl.Clear();
  details_.mark = 0;
  details_.type = 0;
  details_.uid.Clear();
  details_.hasPhotoEtag = 0;
  details_.photoEtag.Clear();
  details_.notes.Clear();
  uid_.Clear();
  photo_.Clear();
  photoEtag_.Clear();
  photoChanged_ = 0;
  tags_.Clear();
  notes_.Clear();
  emailList_.Clear();
  phoneList_.Clear();
  mark_ = 0;
  type_ = 1;
}

// Returns 0 as soon as one address cannot be read; out then holds only the addresses before it.
int ContactService::GetAddresses(std::vector<koString>& out) const {
  out.clear();
  const int n = entry_.GetEmailCount();
  for (int i = 0; i < n; ++i) {
    koString address;
    int primary = 0;
    if (!entry_.GetEmail(i, address, &primary)) return 0;
    // An element without an address would become an address row "".
    if (address.GetLength() > 0) out.push_back(std::move(address));
  }
  return 1;
}

// A contact without a title is named by its primary address, else by its first one: with addresses
// a and b where only b is primary the name is b, with no primary address it is a.
int ContactService::SaveContact() {
  koString name;
  entry_.GetTitle(name);
  if (name.GetLength() == 0) {
    const int n = entry_.GetEmailCount();
    koString first;
    for (int i = 0; i < n; ++i) {
      koString address;
      int primary = 0;
      if (!entry_.GetEmail(i, address, &primary)) {
        KO_LOG(-1, "GetEmail");
        return 0;
      }
      if (i == 0) first.SetAs(address);
      if (primary) {
        name.SetAs(address);
        break;
      }
    }
    if (name.GetLength() == 0) name.SetAs(first);
  }
  entry_.GetEditUrl(details_.editUrl);
  entry_.GetMark(&mark_);
  entry_.GetContent(notes_);
  const int64_t now = Now();

  // A deleted entry, or one with no title and no address, is skipped and counts as stored.
  if (entry_.IsDeleted() || name.GetLength() == 0) return 1;

  details_.name.SetAs(name);
  details_.accountId = accountId_;
  details_.uid.SetAs(uid_);
  details_.mark = mark_;
  details_.type = type_;
  details_.notes.SetAs(notes_);
  // Sets id_ to the stored contact's id (-1 when the uid is new) and photoEtag_ to its stored
  // photo etag, which GetContactPhoto compares against.
  if (!emailMgr_->GetContactIdByUid(uid_, accountId_, &id_, photoEtag_)) {
    KO_LOG(-1, "GetContactDetails");
    return 0;
  }
  // The photo is fetched before the transaction opens, so no network wait happens inside it.
  if (!GetContactPhoto()) {
    KO_LOG(-1, "GetContactPhoto");
    return 0;
  }
  details_.hasPhotoEtag = photoChanged_;
  details_.photoEtag.SetAs(photoEtag_);
  BuildTags();

  {
    SQLiteTransaction transaction(db_, kFeedLabels);
    if (!transaction.Began()) return 0;
    if (!SaveContactDetails()) {
      KO_LOG(-1, "SaveContactDetails");
      return 0;
    }
    if (!transaction.Commit()) return 0;
  }

  // Written after the commit, only for the entries StoreContacts marked.
  if (perEntryTimes_) {
    if (!UpdateContactUpdatedTime(now)) KO_LOG(-1, "UpdateContactUpdatedTime(");
    if (!StoreUpdatedTime(accountId_, now)) KO_LOG(-1, "SetAccountlastUpdateTime");
  }
  return 1;
}

// The service's etag is stored without quote characters: "\"abc\"" becomes abc. A new contact
// fetches a photo when its entry has an etag, a stored one when the etag differs from the stored
// one.
int ContactService::GetContactPhoto() {
  koString raw;
  const int hasEtag = entry_.GetPhotoEtag(raw);
  koString etag;
  for (const char* p = raw.GetString(); *p != 0; ++p) {
    if (*p != '"') etag.Append(p, 1);
  }
  const bool differs = strcmp(etag.GetString(), photoEtag_.GetString()) != 0;
  photoEtag_.SetAs(etag);
  const bool due = id_ == -1 ? hasEtag != 0 : differs;
  if (!due) return 1;

  photoChanged_ = 1;
  // Removed at the service: the stored photo becomes empty.
  if (photoEtag_.GetLength() == 0) return 1;
  koString url;
  entry_.GetPhotoUrl(url);
  uint32_t count = 0;
  if (!contacts_->GetPhoto(url.GetString(), photo_, &count)) {
    koString error;
    LogClientError(*contacts_, error);
    return 0;
  }
  // Without the etag the next change of the entry asks again.
  if (count == 0) photoEtag_.Clear();
  return 1;
}

// Readable, non-empty tags joined by single blanks: tags "a", "" and "b" give "a b".
void ContactService::BuildTags() {
  tags_.Clear();
  const int n = entry_.GetTagCount();
  koString tag;
  for (int i = 0; i < n; ++i) {
    if (!entry_.GetTag(i, tag) || tag.GetLength() == 0) continue;
    if (tags_.GetLength() > 0) tags_ += " ";
    tags_ += tag;
  }
}

// Phone numbers joined by newlines; any unreadable number fails the whole list.
int ContactService::BuildPhoneList() {
  phoneList_.Clear();
  const int n = entry_.GetPhoneCount();
  koString phone;
  for (int i = 0; i < n; ++i) {
    if (!entry_.GetPhone(i, phone)) return 0;
    if (i > 0) phoneList_ += "\n";
    phoneList_ += phone;
  }
  return 1;
}

int ContactService::SaveContactDetails() {
  std::vector<koString> addresses;
  if (!GetAddresses(addresses)) {
    KO_LOG(-1, "GetEmail");
    return 0;
  }
  // Runs before the insert or update, so a local contact this one takes the place of is gone
  // before its addresses are linked again.
  if (!addresses.empty() && !CleanUpNonGoogleContacts(addresses)) {
    KO_LOG(-1, "CleanUpNonGoogleContacts");
    return 0;
  }
  return id_ == -1 ? InsertContact() : UpdateContact();
}

// The inner query counts, for each local contact of the account, how many of its links point to
// one of the given addresses; the other counts all its links. Equal counts mean every address is
// among them: a local contact with x and y is removed for a service contact with x, y and z, one
// with x and w is kept.
int ContactService::CleanUpNonGoogleContacts(const std::vector<koString>& addresses) {
  // Local contacts all of whose addresses the service contact has: it takes
  // their place. Addresses compare ignoring case, as everywhere.
  koString sql(
      "SELECT mappingdetails.contact_id contactid FROM (SELECT [contact].[id] contactid, "
      "count([contact_email_link].[contact_id]) cnt FROM contact_email_link, contact, "
      "email_address WHERE [contact].[id]  = [contact_email_link].[contact_id] AND "
      "[contact].[account_id] = ? AND [contact].[type] = 0 AND "
      "[contact_email_link].[email_address_id] = [email_address].[id] AND email_address.address "
      "COLLATE NOCASE IN (");
  AppendPlaceholders(addresses.size(), sql);
  sql +=
      ") GROUP BY contactid) AS contactsubsets , (SELECT contact_id, count(contact_id) cnt FROM "
      "contact_email_link GROUP BY contact_id) AS mappingdetails WHERE contactsubsets.contactid = "
      "mappingdetails.contact_id AND contactsubsets.cnt = mappingdetails.cnt ";
  // Collected first so the statement is finished before any row it reads is deleted.
  std::vector<int> replaced;
  {
    koStatement s(db_, sql.GetString());
    s.Int(accountId_);
    BindAll(s, addresses);
    while (s.Step() && s.HasRow()) replaced.push_back(db_->GetInt(s.Handle(), "contactid"));
    if (!s.Ready()) return 0;
  }
  for (int contactId : replaced) {
    // withPhoto 0: the local contact's photo rows are left alone.
    if (!RemoveContact(contactId, 0)) {
      KO_LOG(-1, "RemoveContact");
      return 0;
    }
  }
  return 1;
}

// InsertContactDetails sets id_, which every later step writes under; UpdateEmailDetails also
// builds emailList_ for the full-text row.
int ContactService::InsertContact() {
  if (!emailMgr_->InsertContactDetails(details_, &id_)) {
    KO_LOG(-1, "InsertContactDetails");
    return 0;
  }
  if (photoChanged_ && !emailMgr_->InsertContactPhotoDetails(id_, photo_)) {
    KO_LOG(-1, "InsertContactPhotoDetails");
    return 0;
  }
  if (!UpdateEmailDetails()) {
    KO_LOG(-1, "UpdateEmailDetails");
    return 0;
  }
  if (!AddContactGroupDetails()) {
    KO_LOG(-1, "AddContactGroupDetails");
    return 0;
  }
  return StoreTagsAndFullText(1);
}

// Must run after UpdateEmailDetails, whose emailList_ goes into the full-text row; isNew chooses
// between inserting that row and updating it.
int ContactService::StoreTagsAndFullText(int isNew) {
  if (!TagMgr::UpdateContactTags(db_, id_, tags_.GetString())) {
    KO_LOG(-1, "InsertContactTags");
    return 0;
  }
  if (!BuildPhoneList()) {
    KO_LOG(-1, isNew ? "Unable to retrieve contact phone numbers" : "Unable to get Phone Number");
    return 0;
  }
  int ok = isNew ? emailMgr_->InsertFtsContactDetails(details_.name, id_, emailList_, phoneList_,
                                                      tags_, notes_, mark_, type_)
                 : emailMgr_->UpdateFtsContactDetails(id_, details_.name, emailList_, phoneList_,
                                                      tags_, notes_, mark_, type_);
  if (!ok) KO_LOG(-1, isNew ? "InsertFtsContactDetails" : "UpdateFtsContactDetails");
  return ok;
}

// Addresses the entry no longer has are unlinked before the current ones are added, so the
// full-text list matches the entry.
int ContactService::UpdateContact() {
  if (!emailMgr_->UpdateContactDetails(details_, id_)) {
    KO_LOG(-1, "UpdateContactDetails");
    return 0;
  }
  if (photoChanged_ && !UpdateContactPhotoDetails()) {
    KO_LOG(-1, "UpdateContactPhotoDetails");
    return 0;
  }
  if (!SyncContactEmailDetails()) {
    KO_LOG(-1, "SyncContactEmailDetails");
    return 0;
  }
  if (!UpdateEmailDetails()) {
    KO_LOG(-1, "UpdateEmailDetails");
    return 0;
  }
  if (!UpdateContactGroupDetails()) {
    KO_LOG(-1, "UpdateContactGroupDetails");
    return 0;
  }
  return StoreTagsAndFullText(0);
}

// A contact with no photo row gets one inserted; otherwise its row is updated.
int ContactService::UpdateContactPhotoDetails() {
  int count = 0;
  {
    koStatement s(db_, "SELECT count([contact_id]) cnt FROM contact_photo WHERE [contact_id] = ? LIMIT 1");
    if (!s.Int(id_).Step("GetContactPhotoCount")) return 0;
    if (s.HasRow()) count = db_->GetInt(s.Handle(), "cnt");
  }
  if (count == 0) {
    if (emailMgr_->InsertContactPhotoDetails(id_, photo_)) return 1;
    KO_LOG(-1, "InsertContactPhotoDetails");
    return 0;
  }
  if (emailMgr_->UpdateContactPhotoDetails(id_, photo_)) return 1;
  KO_LOG(-1, "UpdateContactDetails");
  return 0;
}

// Each address is recorded and linked to id_; emailList_ becomes the addresses one per line, the
// last newline trimmed: a and b give "a\nb".
int ContactService::UpdateEmailDetails() {
  std::vector<koString> addresses;
  if (!GetAddresses(addresses)) {
    KO_LOG(-1, "GetEmail");
    return 0;
  }
  emailList_.Clear();
  for (const koString& address : addresses) {
    if (!emailMgr_->AddEmailForAnalytics(address, accountId_, id_)) {
      KO_LOG(-1, "AddEmail");
      return 0;
    }
    emailList_ += address;
    emailList_ += "\n";
  }
  emailList_.TrimRight();
  return 1;
}

// Each stored address of the contact is checked against the entry's current ones by
// HandleRemovedEmail.
int ContactService::SyncContactEmailDetails() {
  struct Stored {
    int id;
    koString address;
  };
  // Read all first: the links change while they are handled.
  std::vector<Stored> stored;
  {
    koStatement s(db_,
                  "SELECT [email_address].[id] emailid, [email_address].[address] emailaddress FROM "
                  "contact_email_link JOIN email_address ON [contact_email_link].[email_address_id] "
                  "= [email_address].[id] WHERE [contact_email_link].[contact_id] =?");
    s.Int(id_);
    while (s.Step() && s.HasRow()) {
      const char* address = db_->GetText(s.Handle(), "emailaddress");
      stored.push_back({db_->GetInt(s.Handle(), "emailid"), koString(address ? address : "")});
    }
    if (!s.Ready()) return 0;
  }
  for (const Stored& row : stored) {
    if (!HandleRemovedEmail(row.id, row.address)) {
      KO_LOG(-1, "HandleRemovedEmail");
      return 0;
    }
  }
  return 1;
}

// A stored address still on the entry is kept. Otherwise its link to this contact is deleted, and
// if no other contact links it, a local contact named by it is made so the address keeps a
// contact.
int ContactService::HandleRemovedEmail(int addressId, const koString& address) {
  std::vector<koString> current;
  if (!GetAddresses(current)) {
    KO_LOG(-1, "GetEmail");
    return 0;
  }
  // The service may spell a stored address in another letter case.
  for (const koString& kept : current) {
    if (kept.EqualsNoCase(address.GetString())) return 1;
  }
  {
    koStatement s(db_, "DELETE FROM contact_email_link WHERE contact_id = ? AND email_address_id = ?");
    if (!s.Int(id_).Int(addressId).Step("DeleteContactToEmailMappingDetails")) return 0;
  }
  int others = 0;
  {
    koStatement s(db_,
                  "SELECT COUNT(*) as cnt FROM contact_email_link WHERE contact_id != ?AND "
                  "email_address_id = ?");
    if (!s.Int(id_).Int(addressId).Step("IsEmailMappedWithAnyContact")) return 0;
    if (s.HasRow()) others = db_->GetInt(s.Handle(), "cnt");
  }
  return others > 0 ? 1 : AddContactWithEmailAsContactName(addressId, address);
}

// The new local contact's full-text row carries the address as both name and email list, with no
// phones, tags or notes.
int ContactService::AddContactWithEmailAsContactName(int addressId, const koString& address) {
  int contactId = -1;
  if (!emailMgr_->InsertNonGoogleContact(address, accountId_, &contactId)) {
    KO_LOG(-1, "InsertNonGoogleContact");
    return 0;
  }
  koString empty;
  if (!emailMgr_->InsertFtsContactDetails(address, contactId, address, empty, empty, empty, 0, 0)) {
    KO_LOG(-1, "InsertFtsContactDetails");
    return 0;
  }
  if (!emailMgr_->MapContactToEmailDetails(contactId, addressId)) {
    KO_LOG(-1, "MapContactToEmailDetails");
    return 0;
  }
  return 1;
}

int ContactService::AddContactGroupDetails() { return LinkGroups(false); }

int ContactService::UpdateContactGroupDetails() { return LinkGroups(true); }

// A membership's href is looked up as a group uid. For a new contact (followDeletions false) every
// membership is linked; for a stored one, memberships marked deleted are unlinked instead.
int ContactService::LinkGroups(bool followDeletions) {
  const int n = entry_.GetGroupCount();
  koString href;
  for (int i = 0; i < n; ++i) {
    entry_.GetGroupMembership(i, href);
    int32_t groupId = -1;
    if (!GroupMgr::GetGroupId(db_, href.GetString(), accountId_, &groupId)) {
      KO_LOG(-1, "GetGroupId");
      return 0;
    }
    // A group that is not stored has no link to make or drop. Failing here
    // would fail every later pass as well, since the same entry comes back
    // until the pass completes.
    if (groupId == -1) continue;
    int deleted = 0;
    if (followDeletions) entry_.IsGroupDeleted(i, &deleted);
    int ok = deleted ? GroupMgr::UnlinkContactFromGroup(db_, id_, groupId)
                     : GroupMgr::LinkContactToGroup(db_, id_, groupId);
    if (!ok) {
      KO_LOG(-1, "MapContactToGroup");
      return 0;
    }
  }
  return 1;
}

// An unknown uid counts as handled. The contact's addresses come from its full-text email list,
// and mail that refers to any of them decides whether the contact is kept as a local contact or
// removed.
int ContactService::ProcessDeletedContact(const koString& uid) {
  int contactId = -1;
  koString etag;
  if (emailMgr_ == nullptr || !emailMgr_->GetContactIdByUid(uid, accountId_, &contactId, etag)) {
    KO_LOG(-1, "GetContactDetails");
    return 0;
  }
  if (contactId == -1) return 1;

  std::vector<koString> addresses;
  {
    koStatement s(db_, "SELECT [email] emaillist FROM fts_contact WHERE [rowid] = ?");
    if (!s.Int(contactId).Step("GetFtsContactEmailList")) return 0;
    const char* text = s.HasRow() ? db_->GetText(s.Handle(), "emaillist") : nullptr;
    koString list(text != nullptr ? text : "");
    koString address;
    // Splits the list on newlines; blanks around an address are trimmed and empty pieces dropped.
    while (list.CutToken("\n", address)) {
      address.Trim();
      if (address.GetLength() > 0) addresses.push_back(std::move(address));
    }
  }

  int mailCount = 0;
  {
    koString sql(
        "SELECT count([email_address_id]) cnt FROM mail_email_link WHERE [email_address_id] IN "
        "(SELECT  [id]  FROM email_address WHERE  address COLLATE NOCASE IN ( ");
    AppendPlaceholders(addresses.size(), sql);
    sql += ")  AND [account_id] = ? )";
    koStatement s(db_, sql.GetString());
    BindAll(s, addresses);
    if (!s.Int(accountId_).Step("GetMailReferenceCountWithEmailList")) return 0;
    if (s.HasRow()) mailCount = db_->GetInt(s.Handle(), "cnt");
  }

  // The changes to the contact and, when no mail refers to it, its removal are committed together
  // or not at all.
  SQLiteTransaction transaction(db_);
  if (!transaction.Began()) return 0;
  const char* failed = nullptr;
  if (!emailMgr_->UpdateContactFromServer(contactId)) {
    failed = "MarkContactAsNonGoogleContact";
  } else if (!emailMgr_->UpdateFtsTags(contactId)) {
    failed = "MarkFtsContactAsNonGoogleContact";
  } else {
    koStatement s(db_, "DELETE FROM contact_photo WHERE [contact_id] = ?");
    if (!s.Int(contactId).Step()) failed = "MarkFtsContactAsNonGoogleContact";
  }
  if (failed == nullptr && mailCount == 0 && !RemoveContact(contactId, 1))
    failed = "GetMailReferenceCountWithEmailList";
  if (failed != nullptr) {
    KO_LOG(-1, failed);
    return 0;
  }
  return transaction.Commit();
}

// With withPhoto 0 the photo rows stay; the contact's row, full-text row, address links, group
// links and tags are deleted in that order, stopping at the first failure.
int ContactService::RemoveContact(int contactId, int withPhoto) {
  static const char* const kDeletes[] = {
      "DELETE FROM contact WHERE [id] = ?",
      "DELETE FROM fts_contact WHERE rowid = ?",
      "DELETE FROM contact_photo WHERE [contact_id] = ?",
  };
  for (const char* sql : kDeletes) {
    if (!withPhoto && strstr(sql, "contact_photo") != nullptr) continue;
    koStatement s(db_, sql);
    if (!s.Int(contactId).Step("DeleteContact")) return 0;
  }
  {
    koStatement s(db_, "DELETE FROM contact_email_link WHERE contact_id = ?");
    if (!s.Int(contactId).Step("DeleteContactToEmailMappingDetails")) return 0;
  }
  if (!GroupMgr::UnlinkContactFromAllGroups(db_, contactId) ||
      !TagMgr::DeleteAllContactTags(db_, contactId)) {
    KO_LOG(-1, "DeleteAllContactToTagsMap");
    return 0;
  }
  return 1;
}
