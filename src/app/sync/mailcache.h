// What the mail thread's classes share of the mail library: its headers in
// the order they need, message numbers by UID, the texts a walk keeps in a
// stream's message cache and the UID search.
//
// Everything here works on the stream it is given, on the calling thread:
// a stream belongs to one thread (the walk's, or the fetcher's for its own).
#ifndef PV_APP_SYNC_MAILCACHE_H
#define PV_APP_SYNC_MAILCACHE_H

#include <cstdint>
#include <functional>
#include <vector>

// (The library's header renames its members `private`, `and`, `or` and
// `not` for C++: the message cache's own part is `cclientPrivate`.)
extern "C" {
#include <c-client/c-client.h>
}

// UID of message n (1 .. count) of an open folder; UIDs increase with n.
typedef std::function<uint32_t(unsigned long)> UidOfMessage;

// The first message whose UID is above `uid`, or 0 when none is. hint: a
// message near the answer (0: none); the search then starts there and asks
// only for UIDs between it and the answer, which a walk still holds.
unsigned long FirstMessageAbove(unsigned long count, uint32_t uid, const UidOfMessage& uidOf,
                                unsigned long hint = 0);
// The last message whose UID is below `uid` and not below `boundary`, or 0.
unsigned long LastMessageBelow(unsigned long count, uint32_t uid, uint32_t boundary, const UidOfMessage& uidOf,
                               unsigned long hint = 0);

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

// Frees the fetched texts (and the library's envelopes) of every message of
// the stream, or of message msgno; a null stream or a number out of range
// frees nothing.
void ReleaseTexts(MAILSTREAM* stream);
void ReleaseTexts(MAILSTREAM* stream, unsigned long msgno);

// Searches the open folder for `criterion` (the library's search words) by
// UID: the answer makes no message element. 1 with the UIDs (ascending, each
// once) in `out`, 0 when the search failed, -1 when the criterion cannot be
// read.
int SearchUids(MAILSTREAM* stream, const char* criterion, std::vector<uint32_t>& out);

#endif  // PV_APP_SYNC_MAILCACHE_H
