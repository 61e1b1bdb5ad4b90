// MailReadAhead: keeps the walk's stream cache ahead of the walk and empty
// behind it, so that the walk does not wait for the network or the parse.
//
// Before the walk collects a message, Prefetch has the texts of the stretch
// from it on fetched in one command (unless they are cached already), asks
// the fetcher (MailFetcher, a second connection) for the stretch after, and
// hands the cached texts to the preparer (MailPreparer), which parses them
// while the messages before are stored; the walk takes them back parsed
// (TakeParsed). Once the walk passed a message, what the stream holds of it
// is dropped (PassBy). A walk that saves attachments also gets files made
// ahead (UnnamedFiles) for the attachment writer. The fetcher also searches
// the folder for the walk (the unseen refresh) so that the walk does not
// wait for that round trip either.
//
// Lifetimes: the fetcher, the preparer and the files are made when a walk
// first reaches beyond one stretch (a short walk costs no threads) and live
// until End, which the owner calls when a folder is about to open and when a
// walk ends, and which the destructor calls; what they hold that the walk
// did not reach is freed then.
//
// Ownership: the object owns the fetcher, the preparer and the two file
// makers, each with its thread. It borrows the database connection, the
// account's address and password (the owner's; they must outlive it), the
// walk's stream (from Open until the next Open; the owner ends the work
// ahead before it changes or closes the stream) and the attachment writer
// (which must outlive the object; End takes the files back from it).
//
// Not thread-safe and without a lock of its own: one object belongs to the
// account's mail thread, which alone calls it. The threads it starts share
// only what MailFetcher and MailPreparer hand over under their own locks.
#ifndef PV_APP_SYNC_MAILREADAHEAD_H
#define PV_APP_SYNC_MAILREADAHEAD_H

#include <cstdint>
#include <vector>

#include "app/sync/mailpreparer.h"
#include "core/kstring.h"

struct mail_stream;
class koEvent;
class koSQLite;
class MailFetcher;
class ProcessAttachment;
class UnnamedFiles;

class MailReadAhead {
 public:
  MailReadAhead(koSQLite* db, const koString& email, const koString& password);
  ~MailReadAhead();
  MailReadAhead(const MailReadAhead&) = delete;
  MailReadAhead& operator=(const MailReadAhead&) = delete;

  // ---- The folder.
  // The folder `mailbox` (the library's full name, for the fetcher's own
  // sign-in) is open on `stream` (nullptr: it could not be opened); nothing
  // of it was walked yet.
  void Open(struct mail_stream* stream, const char* mailbox);
  // The writer that gets the files made ahead (nullptr: none).
  void SetAttachmentWriter(ProcessAttachment* writer) { writer_ = writer; }

  // ---- The walk, in the direction step (-1 down, 1 up); whole: whole
  // messages, or headers.
  // Before message msgno is collected: its texts and those of the stretch
  // after it are fetched or asked for, and handed on to be parsed. stop is
  // set by another thread to end a wait early.
  void Prefetch(unsigned long msgno, int whole, int step, koEvent* stop);
  // Message uid parsed ahead: 1 with it in `out`; 0 when it was not handed
  // on to be parsed (the walk fetches and parses it itself), or on stop.
  int TakeParsed(uint32_t uid, int whole, MailPreparer::Prepared& out, koEvent* stop);
  // After msgno was collected: what the stream holds of the message
  // collected before it is dropped.
  void PassBy(unsigned long msgno);
  // The message collected last (0: none since the folder opened).
  unsigned long Walked() const { return walked_; }
  // The fetcher found the folder made anew since the walk's stream opened it.
  int FolderMadeAnew() const;
  // The stretch still coming is not wanted: the fetcher gives it up.
  void CancelFetch();
  // Ends the fetching, parsing and file making ahead; what they hold that
  // the walk did not reach is freed, and the writer gets no files ahead.
  void End();

  // ---- Searches on the fetcher's connection (only while it runs).
  int IsSearching() const;
  // Asks for the UIDs that match `criterion`. 0 when there is no fetcher,
  // a search is under way or the fetcher failed: the walk searches itself.
  int SearchAhead(const char* criterion);
  // As MailFetcher::TakeSearch; 0 without a search asked.
  int TakeSearch(std::vector<uint32_t>& out, int wait, koEvent* stop);

 private:
  void FetchStretch(unsigned long msgno, int whole, int step, koEvent* stop);
  void PrepareAhead(unsigned long msgno, int whole, int step);
  int IsCached(unsigned long msgno, int whole);
  // The last message of the stretch that starts at msgno in the direction
  // step (msgno alone when nothing more fits); 0 when the stream went.
  unsigned long Stretch(unsigned long msgno, int whole, int step);
  // Whether msgno is still there once its size is known (asked together
  // with the sizes of the next window in the direction step when missing).
  int KnowSize(unsigned long msgno, int step);
  // Walking down, the UIDs of the messages below `msgno` in one command.
  void KnowUidsBelow(unsigned long msgno);
  // Asks the fetcher (started on first use) for the stretch after `after`.
  void FetchAhead(unsigned long after, int whole, int step);
  // Starts the fetcher and the preparer, and for whole messages the files.
  void StartWorkAhead(int whole);
  // Gives the texts the fetcher brought to the stream's cache.
  void AdoptFetchedTexts(int whole, koEvent* stop);
  // Files for the attachments and their pictures, made ahead while a long
  // walk saves attachments.
  void MakeFilesAhead();

  koSQLite* const db_;
  const koString& email_;
  const koString& password_;
  struct mail_stream* stream_ = nullptr;
  koString mailbox_;  // the open folder's full name
  ProcessAttachment* writer_ = nullptr;
  // Prefetch calls to pass over after a batch the server did not fully answer.
  unsigned long prefetchPause_ = 0;
  MailFetcher* fetcher_ = nullptr;  // owned; while a walk fetches ahead
  unsigned long aheadLast_ = 0;     // the last message asked of it
  unsigned long walked_ = 0;        // the message collected last (0: none since the folder opened)
  MailPreparer* preparer_ = nullptr;         // owned; while a walk parses ahead
  UnnamedFiles* attachmentFiles_ = nullptr;  // owned; while a walk saves attachments
  UnnamedFiles* pictureFiles_ = nullptr;     // owned; the same for their pictures
};

#endif  // PV_APP_SYNC_MAILREADAHEAD_H
