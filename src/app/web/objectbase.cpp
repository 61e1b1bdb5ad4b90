#include "app/web/objectbase.h"

#include <cinttypes>
#include <climits>

#include "app/store/configmgr.h"
#include "app/store/storagefaults.h"
#include "app/web/servicechanges.h"

ObjectBase::ObjectBase(koHttpConnection* connection)
    : response_(kBufferCapacity), connection_(connection) {}

ObjectBase::~ObjectBase() = default;

int ObjectBase::SetRedirect(const char* address) {
  redirect_.SetAs(address != nullptr ? address : "");
  return 1;
}

void ObjectBase::SendResponse() {
  // The head goes out in one piece: the bytes are those of the answer's
  // lines written one after the other, without a packet for each.
  koString head;
  // A redirect has no body that a browser could show.
  if (redirect_.GetLength() > 0) {
    head += "HTTP/1.0 302 Found\r\n";
    head += "Location: ";
    head += redirect_;
    head += "\r\n\r\n";
    connection_->Send(head);
    return;
  }
  head += "HTTP/1.0 200 OK\r\n";
  head += "Cache-Control: no-cache\r\n";
  head += "Pragma: no-cache\r\n";
  head += "Expires: 0\r\n";
  head += "charset: UTF8\r\n";
  if (connection_->GetMethod() == koHttpConnection::kMethodGet) {
    head.AppendFormat("%s: %d\r\n", "Content-Length", static_cast<int>(response_.GetLength()));
  }
  if (content_kind_ == kContentHtml) {
    head += "Content-Type: text/html\r\n";
  } else if (content_kind_ == kContentPlain) {
    head += "Content-Type: text/plain\r\n";
  }
  head += kInertHeaders;
  head += "\r\n";
  if (!connection_->Send(head)) return;
  connection_->Send(response_);
}

void ObjectBase::AppendJsonText(koString& out, const char* format, const char* text) {
  koString escaped(text != nullptr ? text : "");
  escaped.JsonEscape();
  // The callers' formats are checked where they write them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  out.AppendFormat(format, escaped.GetString());
#pragma GCC diagnostic pop
}

bool ObjectBase::ReadNumberParameter(koHttpConnection* request, const char* name, int64_t min,
                                     int64_t max, int64_t absent, int64_t* out) {
  const koString* text = request->GetParameter(name);
  if (text->GetLength() == 0) {
    *out = absent;
    return true;
  }
  return text->ToNumber(min, max, out);
}

int ObjectBase::ReadIdParameter(koHttpConnection* request, const char* name) {
  int64_t id = 0;
  return ReadNumberParameter(request, name, 1, INT_MAX, 0, &id) ? static_cast<int>(id) : 0;
}

int ObjectBase::IndexingValue(const AccountInfo& account) {
  bool attachments = account.downloadAttachments != 0;
  if (account.mailIndexingStatus == 1 && (!attachments || account.attachmentIndexingStatus == 1)) {
    return 100;
  }
  // 64-bit: done * 100 must not overflow for large mailboxes.
  int64_t total = account.mailTotal;
  int64_t done = account.mailProcessed;
  if (attachments) {
    total += 2 * static_cast<int64_t>(account.attachmentTotal);
    done += 2 * static_cast<int64_t>(account.attachmentProcessed);
  }
  if (total < done) return 99;
  if (total != 0) return static_cast<int>(done * 100 / total);
  return 0;
}

void ObjectBase::AppendAccountJson(koString& out, const AccountInfo& account, int filterAccountId,
                                   int brief) {
  koString email;
  email.SetAs(account.email);
  email.JsonEscape();
  int64_t since = account.downloadSince * 1000;
  out += "{";
  out.AppendFormat("\"AccountId\":%d,", account.id);
  out.AppendFormat("\"Email\":\"%s\",", email.GetString());
  out.AppendFormat("\"IsAllMails\":%d,", account.downloadAll);
  out.AppendFormat("\"IsDownloadAttchments\":%d,", account.downloadAttachments);
  out.AppendFormat("\"DownloadSince\":%" PRId64 ",", since);
  out.AppendFormat("\"IsPrimary\":%d", account.id == filterAccountId ? 1 : 0);
  if (brief) {
    out += "}";
    return;
  }
  koString mailStatus;
  mailStatus.SetAs(account.mailStatus);
  mailStatus.JsonEscape();
  koString contactStatus;
  contactStatus.SetAs(account.contactStatus);
  contactStatus.JsonEscape();
  out.AppendFormat(",\"ImapErrorMsg\":\"%s\",", mailStatus.GetString());
  out.AppendFormat("\"ContactErrorMsg\":\"%s\",", contactStatus.GetString());
  // A disk fault stands beside the mail's and the contacts' own errors.
  koString storage;
  StorageFaults::Instance().TextFor(account.email.GetString(), storage);
  AppendJsonText(out, "\"StorageErrorMsg\":\"%s\",", storage.GetString());
  out.AppendFormat("\"IndexingValue\":%d,", IndexingValue(account));
  out.AppendFormat("\"IndexStatus\":%d,", account.mailIndexingStatus);
  out.AppendFormat("\"ContactUpdatedTime\":%" PRId64 ",", account.contactUpdatedTime * 1000);
  out.AppendFormat("\"MailUpdatedTime\":%" PRId64 ",", account.mailUpdatedTime * 1000);
  // The counts behind IndexingValue, so that a page can say "N of M mails".
  out.AppendFormat("\"MailProcessed\":%d,\"MailTotal\":%d,", account.mailProcessed, account.mailTotal);
  out.AppendFormat("\"AttachmentProcessed\":%d,\"AttachmentTotal\":%d}", account.attachmentProcessed,
                   account.attachmentTotal);
}

int ObjectBase::AppendAccountJsonByIndex(int index, koString& out, int brief) {
  if (gConfigMgr == nullptr) return 0;
  Preferences preferences;
  gConfigMgr->GetPreferences(preferences);
  AccountInfo account;
  if (!gConfigMgr->GetAccountAt(index, account)) return 0;
  AppendAccountJson(out, account, preferences.context_type, brief);
  return 1;
}

int ObjectBase::GetAccountsJson(koString& out, int accountId, int brief) {
  out.SetAs("[");
  if (gConfigMgr == nullptr) return 0;
  if (accountId != 0) {
    AccountInfo account;
    if (!ServiceChanges::IsBeingRemoved(accountId) &&
        gConfigMgr->GetAccountById(accountId, account)) {
      Preferences preferences;
      gConfigMgr->GetPreferences(preferences);
      AppendAccountJson(out, account, preferences.context_type, brief);
    }
  } else {
    // An account removed while the list is read is left out, not answered
    // as a failure: the list must stay a list while accounts change.
    int count = gConfigMgr->GetAccountCount();
    bool first = true;
    for (int i = 0; i < count; ++i) {
      koString one;
      AccountInfo account;
      // One the user removed is gone for the pages, while the services stop.
      if (gConfigMgr->GetAccountAt(i, account) && ServiceChanges::IsBeingRemoved(account.id))
        continue;
      if (!AppendAccountJsonByIndex(i, one, brief)) continue;
      if (!first) out += ",";
      first = false;
      out += one;
    }
  }
  out += "]";
  return 1;
}
