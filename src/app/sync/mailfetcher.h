// MailFetcher: downloads the texts of the next stretch of a folder's
// messages on a connection and thread of its own while the account's mail
// thread stores the stretch before, so that the walk does not wait for the
// network between stretches.
//
// The mail library's stream is not safe across threads: the fetcher opens,
// uses and closes its own stream on its own thread, read-only, and asks by
// UID, so that the two connections agree on the messages whatever their
// message numbers. What it hands over are the library's own allocations,
// which the taker gives to its stream's message cache (or frees with
// FreeTexts). Texts the library reports on the fetcher's thread reach the
// log only: the mail thread fetches anything the fetcher could not and
// reports what happens then.
//
// It also searches the folder by UID for the mail thread (the unseen
// refresh), so that the walk does not wait for that round trip either.
//
// Nothing it hands over may belong to another folder or hold the walk: a
// folder whose UIDVALIDITY differs from the walk's (recreated between the
// two opens) gets nothing fetched, an answer whose connection has brought
// no byte for kStallMs while the walk waited is given up, so is one the
// walk waits for once the walk's own connection is gone, and the end of the
// walk cancels what is under way; in each case the fetcher takes no more
// requests and the walk fetches alone. Time is MailWatch's clock.
//
// Ownership: the object owns its thread, its stream and every text not yet
// taken. One object belongs to one mail thread, which alone calls it.
#ifndef PV_APP_SYNC_MAILFETCHER_H
#define PV_APP_SYNC_MAILFETCHER_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/kstring.h"
#include "core/kthread.h"

struct mail_stream;

class MailFetcher {
 public:
  struct Text {
    uint32_t uid;
    char* data;  // the mail library's allocation
    unsigned long size;
  };

  // How long the walk waits for an answer whose connection brings nothing
  // before it fetches alone.
  static constexpr int64_t kStallMs = 60000;

  // mailbox: the library's full name of the folder ("{host...}folder");
  // password: for its sign-in, overwritten once it signed in; uidValidity:
  // the folder's as the walk's connection opened it.
  MailFetcher(const char* mailbox, const koString& password, unsigned long uidValidity);
  // Cancels the fetch under way (its connection gives up within a quarter
  // second), waits for the thread and frees what was not taken.
  ~MailFetcher();
  MailFetcher(const MailFetcher&) = delete;
  MailFetcher& operator=(const MailFetcher&) = delete;

  // Starts the thread, which signs in before its first fetch; its
  // connection counts as the calling thread's account's (MailWatch). 1 when
  // it runs.
  int Start();
  // Asks for the texts (whole messages, or headers) of the `count` messages
  // with UIDs lo..hi, the first of which the walk's own connection numbers
  // `first`. 0 while a request is under way or after a failure.
  int Request(uint32_t lo, uint32_t hi, int whole, unsigned long first, unsigned long count);
  int IsRequested() const { return requested_; }
  // Waits until the asked texts came, or stop is set. 1 with the texts in
  // `out` (ascending UIDs; the caller owns them): all of them, or those that
  // came before the server refused some or the connection broke, or none
  // when the connection stalled or the walk's own connection `own` (null:
  // none watched) is gone (in these last three cases the fetcher takes no
  // more requests). 0 on stop.
  int Take(std::vector<Text>& out, koEvent* stop, struct mail_stream* own);
  int IsFailed();
  // Its open found the folder made anew (another UIDVALIDITY than the walk's).
  int FoundFolderMadeAnew() const { return madeAnew_.load(); }
  // The fetch and the search under way are not wanted any more: the
  // connection gives up within a quarter second, answers what was asked
  // with what came (a search with -1) and takes no more requests.
  void Cancel();

  // Asks for the UIDs of the folder's messages that match `criterion` (the
  // library's search words). 0 while a search is under way or after a
  // failure.
  int RequestSearch(const char* criterion);
  int IsSearchRequested() const { return searchRequested_; }
  // The asked search's answer: 1 with the UIDs (ascending) in `out`, -1 when
  // the search failed or, with wait, the connection stalled or `own` is
  // gone, as for Take; 0 while it has not come (with wait: waits for it, 0
  // on stop).
  int TakeSearch(std::vector<uint32_t>& out, int wait, koEvent* stop, struct mail_stream* own);

  static void FreeTexts(std::vector<Text>& texts);

 private:
  // A fetch as Request asked for it.
  struct Asked {
    uint32_t lo, hi;
    int whole;
    unsigned long first, count;
  };
  static void ThreadMain(void* self);
  void Run();
  // On the fetcher's thread: the folder, when it is the walk's.
  struct mail_stream* Open();
  // Waits for `ready` while the walk wants to wait: 1 once it is set, 0 on
  // stop, -1 once the connection stalled or `own` is gone (the fetching
  // then ends).
  int WaitFor(koEvent& ready, koEvent* stop, struct mail_stream* own);
  // Ends the fetching ahead for `why` (logged): -1.
  int Abandon(const char* why);
  // On the fetcher's thread: one UID FETCH into `out`, which gets what came
  // even when it failed (0).
  int Fetch(struct mail_stream* stream, const Asked& asked, std::vector<Text>& out);

  koString mailbox_;
  koString password_;
  const unsigned long uidValidity_;
  int account_ = 0;             // whose connection it is (MailWatch)
  std::atomic<int> cancel_{0};  // the thread's connection gives up its waits
  std::atomic<int> madeAnew_{0};
  // When the thread's connection last brought a byte, or the walk last
  // asked for something (MailWatch's clock).
  std::atomic<int64_t> heard_{0};
  koThread thread_;
  koEvent work_;  // a request or the end was posted
  koEvent done_;  // the asked texts are ready, or the fetch failed
  koEvent searched_;  // the asked search's answer is ready
  koMutex lock_{kLockMailFetcher};  // a leaf (core/klockorder.h)
  // Under lock_.
  int quit_ = 0;
  int failed_ = 0;
  Asked asked_ = {0, 0, 0, 0, 0};
  int fetchPosted_ = 0;
  std::vector<Text> texts_;
  koString criterion_;
  int searchPosted_ = 0;
  int searchOk_ = 0;
  std::vector<uint32_t> searchedUids_;
  // The mail thread's own.
  int requested_ = 0;
  int searchRequested_ = 0;
  int abandoned_ = 0;  // an answer did not come in time: none is waited for again
};

#endif  // PV_APP_SYNC_MAILFETCHER_H
