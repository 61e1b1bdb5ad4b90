// What the MailMgr sources share and nobody else needs: a formatted log
// record, and the mail library's headers in the order they need.
#ifndef PV_APP_SYNC_MAILMGR_INTERNAL_H
#define PV_APP_SYNC_MAILMGR_INTERNAL_H

#include <cstdint>
#include <vector>

#include "core/klog.h"
#include "core/kstring.h"

// (The library's header renames its members `private`, `and`, `or` and
// `not` for C++: the message cache's own part is `cclientPrivate`.)
extern "C" {
#include <c-client/c-client.h>
}

// One record (code -1) of a printf-formatted text, at the caller's line.
#define MAILMGR_LOGF(...)                       \
  do {                                          \
    koString mailmgr_text_;                     \
    mailmgr_text_.Format(__VA_ARGS__);          \
    KO_LOG(-1, mailmgr_text_.GetString());      \
  } while (0)

constexpr const char kRollbackTransaction[] = "ROLLBACK TRANSACTION";

// What a walk fetches of a message: the whole of it, or its header.
inline const char* FetchItem(int whole) { return whole ? "BODY.PEEK[]" : "BODY.PEEK[HEADER]"; }
// Where the library caches that text of message n.
inline SIZEDTEXT* CachedText(MAILSTREAM* stream, unsigned long n, int whole) {
  MESSAGE& msg = mail_elt(stream, n)->cclientPrivate.msg;
  return whole ? &msg.full.text : &msg.header.text;
}

// Drops what the stream holds of message n: its texts, envelope and, unless
// someone else holds it, its element, which would otherwise stay for as long
// as the stream, one per message a walk passes.
inline void ForgetMessage(MAILSTREAM* stream, unsigned long n) {
  mailcache_t cache = reinterpret_cast<mailcache_t>(mail_parameters(NIL, GET_CACHE, NIL));
  MESSAGECACHE* elt = static_cast<MESSAGECACHE*>((*cache)(stream, n, CH_ELT));
  if (elt == nullptr) return;
  mail_gc_msg(&elt->cclientPrivate.msg, GC_TEXTS | GC_ENV);
  if (elt->lockcount == 1) (*cache)(stream, n, CH_FREE);
}

// Searches the open folder for `criterion` (the library's search words) by
// UID: the answer makes no message element. 1 with the UIDs (ascending, each
// once) in `out`, 0 when the search failed, -1 when the criterion cannot be
// read.
int SearchUids(MAILSTREAM* stream, const char* criterion, std::vector<uint32_t>& out);

#endif  // PV_APP_SYNC_MAILMGR_INTERNAL_H
