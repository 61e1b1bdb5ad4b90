#include <algorithm>

#include "app/sync/callbacks.h"
// After the standard headers: the mail library defines min and max.
#include "app/sync/mailcache.h"

namespace {

// The first message whose UID is above `uid`; count + 1 when none is.
unsigned long FirstAbove(unsigned long count, uint32_t uid, const UidOfMessage& uidOf, unsigned long hint) {
  unsigned long lo = 1;
  unsigned long hi = count + 1;  // the answer lies in [lo, hi]
  if (hint >= 1 && hint <= count) {
    // Steps doubling away from the hint bracket the answer, so that a walk's
    // next message costs two look-ups near where it is.
    if (uidOf(hint) > uid) {
      hi = hint;
      for (unsigned long step = 1; hi > lo; step *= 2) {
        unsigned long probe = hi > step ? hi - step : 0;
        if (probe < lo) break;
        if (uidOf(probe) <= uid) {
          lo = probe + 1;
          break;
        }
        hi = probe;
      }
    } else {
      lo = hint + 1;
      for (unsigned long step = 1; lo < hi; step *= 2) {
        unsigned long probe = lo - 1 + step;
        if (probe >= hi) break;
        if (uidOf(probe) > uid) {
          hi = probe;
          break;
        }
        lo = probe + 1;
      }
    }
  }
  while (lo < hi) {
    unsigned long mid = lo + (hi - lo) / 2;
    if (uidOf(mid) > uid)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

}  // namespace

unsigned long FirstMessageAbove(unsigned long count, uint32_t uid, const UidOfMessage& uidOf, unsigned long hint) {
  unsigned long first = FirstAbove(count, uid, uidOf, hint);
  return first <= count ? first : 0;
}

unsigned long LastMessageBelow(unsigned long count, uint32_t uid, uint32_t boundary, const UidOfMessage& uidOf,
                               unsigned long hint) {
  if (uid == 0) return 0;
  unsigned long last = FirstAbove(count, uid - 1, uidOf, hint) - 1;
  return last > 0 && uidOf(last) >= boundary ? last : 0;
}

// With the texts goes the envelope the library parsed from every header it
// received and keeps with the message (about a kilobyte each): nothing
// reads it, and kept it grows with the mailbox.
void ReleaseTexts(MAILSTREAM* stream) {
  if (stream) mail_gc(stream, GC_TEXTS | GC_ENV);
}

void ReleaseTexts(MAILSTREAM* stream, unsigned long msgno) {
  if (stream && msgno >= 1 && msgno <= stream->nmsgs)
    mail_gc_msg(&mail_elt(stream, msgno)->cclientPrivate.msg, GC_TEXTS | GC_ENV);
}

int SearchUids(MAILSTREAM* stream, const char* criterion, std::vector<uint32_t>& out) {
  out.clear();
  SEARCHPGM* program = mail_criteria(const_cast<char*>(criterion));
  if (program == nullptr) return -1;
  // By UID the answer goes to the callback as it is: no message element is
  // made or walked, and none stays. SE_RETAIN spares the library clearing
  // every message's mark first, which would make one element per message.
  CollectSearched(&out);
  long ok = stream->nmsgs == 0 ||
            mail_search_full(stream, NIL, program, SE_UID | SE_RETAIN | SE_NOPREFETCH | SE_NOLOCAL);
  CollectSearched(nullptr);
  mail_free_searchpgm(&program);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return ok ? 1 : 0;
}
