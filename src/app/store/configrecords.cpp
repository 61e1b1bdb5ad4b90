/*
 * Defines the two status texts, the check that decides whether an address may name an account, and
 * the copy and reset steps of the record types. AccountAddressProblem reads the address one UTF-8
 * character at a time and returns the sentence for the first rule broken, so an address with
 * several problems reports only the earliest test met. The records forbid copying, so Assign
 * copies them field by field.
 */
#include "app/store/configrecords.h"

#include <cstring>

#include "platform/os/utf.h"

const char* const kStatusConnecting = "Connecting...";
const char* const kStatusFolderRebuilt =
    "The mail server rebuilt its folder: Postvane reads it again";

namespace {

// C0 controls, DEL and C1 controls.
bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Blanks, and characters that show nothing but change what is shown (soft
// hyphen, zero-width and direction marks): an address must read as it is.
bool IsBlankOrInvisible(char32_t c) {
  return c == ' ' || c == 0xA0 || c == 0xAD || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

const char* AccountAddressProblem(const koString& address) {
  const char* text = address.GetString();
  const uint32_t n = address.GetLength();
  // The length is in bytes, so the 254 limit counts UTF-8 bytes: "ä" counts 2.
  if (n == 0) return "Enter the mail address.";
  if (n > kMaxAccountAddressLength) return "The address is longer than a mail address can be.";
  uint32_t ats = 0, at = 0;
  for (uint32_t i = 0; i < n;) {
    char32_t c;
    // k is the byte length of the character at i; the loop advances by it, so i always stays on a
    // character start.
    uint32_t k = static_cast<uint32_t>(koUtf8Decode(text + i, n - i, &c));
    if (c == kUtf8Invalid) return "The address holds bytes that are no UTF-8 text.";
    if (IsControl(c)) return "The address holds a control character.";
    if (IsBlankOrInvisible(c)) return "The address holds a blank or an invisible character.";
    // The c < 0x80 test keeps a wider character from matching through its low byte. A zero never
    // reaches strchr, since IsControl already returned for it.
    if (c < 0x80 && strchr("\"<>()[],:;{}", static_cast<int>(c)) != nullptr)
      return "The address holds a quote, a bracket, a comma, a colon or a semicolon, which a mail address "
             "cannot hold.";
    // ".." is tested on bytes: "a..b@x" is refused, a single dot is allowed.
    if (c == '/' || c == '\\' || (c == '.' && i + 1 < n && text[i + 1] == '.'))
      return "The address holds \"/\", \"\\\" or \"..\", which cannot name the account's folders.";
    if (c == '@') {
      ++ats;
      // at keeps the byte offset of the last '@', which the test after the loop needs.
      at = i;
    }
    i += k;
  }
  // Examples: "@x" fails on at == 0, "a@" on at + 1 == n, "a@b@c" on ats == 2.
  if (ats != 1 || at == 0 || at + 1 == n) return "The address needs one @ between a name and a domain.";
  return nullptr;
}

void AccountInfo::Assign(const AccountInfo& o) {
  if (this == &o) return;
  id = o.id;
  email.SetAs(o.email);
  password.SetAs(o.password);
  mailIndexingStatus = o.mailIndexingStatus;
  threadId = o.threadId;
  mailStatus.SetAs(o.mailStatus);
  contactStatus.SetAs(o.contactStatus);
  downloadAll = o.downloadAll;
  mailTotal = o.mailTotal;
  mailProcessed = o.mailProcessed;
  downloadSince = o.downloadSince;
  attachmentProcessed = o.attachmentProcessed;
  attachmentTotal = o.attachmentTotal;
  attachmentIndexingStatus = o.attachmentIndexingStatus;
  contactUpdatedTime = o.contactUpdatedTime;
  contactAuthToken.SetAs(o.contactAuthToken);
  mailUpdatedTime = o.mailUpdatedTime;
  downloadAttachments = o.downloadAttachments;
  allMailFolder.SetAs(o.allMailFolder);
  trashFolder.SetAs(o.trashFolder);
  spamFolder.SetAs(o.spamFolder);
}

void AccountInfo::Clear() {
  // A default-built record holds the member initialisers' values, so Clear follows any change to
  // them.
  static const AccountInfo kEmpty;
  Assign(kEmpty);
}

void Preferences::Assign(const Preferences& o) {
  if (this == &o) return;
  show_inline_images = o.show_inline_images;
  show_recv_attachments = o.show_recv_attachments;
  show_sender_emails = o.show_sender_emails;
  sidebar_activetab.SetAs(o.sidebar_activetab);
  active_group.SetAs(o.active_group);
  active_contacttype.SetAs(o.active_contacttype);
  contacts_perpage = o.contacts_perpage;
  files_perpage = o.files_perpage;
  context_type = o.context_type;
  sidebar_lock = o.sidebar_lock;
}

// Repeats the member initialisers, so a used record can be reset.
void Preferences::SetDefaults() {
  show_inline_images = 0;
  show_recv_attachments = 1;
  show_sender_emails = 0;
  sidebar_activetab.SetAs("contact");
  active_group.SetAs("My Contacts");
  active_contacttype.SetAs("All");
  contacts_perpage = 30;
  files_perpage = 10;
  context_type = 0;
  sidebar_lock = 0;
}

void ProxySettings::Assign(const ProxySettings& o) {
  if (this == &o) return;
  type = o.type;
  port = o.port;
  secure = o.secure;
  host.SetAs(o.host);
  user.SetAs(o.user);
  password.SetAs(o.password);
}

void ProxySettings::SetDefaults() {
  type = 1;
  port = -1;
  secure = 0;
  host.Clear();
  user.Clear();
  password.Clear();
}
