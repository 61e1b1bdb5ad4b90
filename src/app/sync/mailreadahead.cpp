#include "app/sync/mailreadahead.h"

#include "app/sync/mailext.h"
#include "app/sync/mailfetcher.h"
#include "app/sync/processattachment.h"
// After the standard headers: the mail library defines min and max.
#include "app/sync/mailcache.h"
#include "core/klog.h"
#include "core/ksqlite.h"
#include "core/kthread.h"
#include "core/pathmgr.h"
#include "core/unnamedfiles.h"

namespace {

// Texts fetched ahead in one command: at most this many messages and, for
// whole messages, this many bytes (one message more when it alone is larger).
// Each stretch costs a round trip, which a walk from a distant server waits
// for when stretches are short; the texts in flight cost memory when long.
constexpr unsigned long kPrefetchMessages = 128;
constexpr unsigned long kPrefetchBytes = 8u << 20;
// Message sizes asked in one command.
constexpr unsigned long kSizeWindow = 8 * kPrefetchMessages;

}  // namespace

MailReadAhead::MailReadAhead(koSQLite* db, const koString& email, const koString& password)
    : db_(db), email_(email), password_(password) {}

MailReadAhead::~MailReadAhead() { End(); }

void MailReadAhead::Open(MAILSTREAM* stream, const char* mailbox) {
  stream_ = stream;
  mailbox_.SetAs(mailbox);
  prefetchPause_ = 0;
  walked_ = 0;
}

void MailReadAhead::PassBy(unsigned long msgno) {
  // The message collected before needs no element any more (some 200 bytes
  // each, kept for as long as the stream): the walk looks only ahead. The
  // newest message's stays, as every step asks for its UID.
  if (stream_ != nullptr && walked_ != msgno && walked_ >= 1 && walked_ < stream_->nmsgs)
    ForgetMessage(stream_, walked_);
  walked_ = msgno;
}

int MailReadAhead::IsCached(unsigned long msgno, int whole) {
  if (CachedText(stream_, msgno, whole)->data != nullptr) return 1;
  // Handed on to be parsed: as good as cached.
  return preparer_ != nullptr && preparer_->IsSubmitted(static_cast<uint32_t>(mail_uid(stream_, msgno)), whole);
}

int MailReadAhead::KnowSize(unsigned long msgno, int step) {
  if (mail_elt(stream_, msgno)->rfc822_size != 0) return 1;
  // Sizes a window at a time (one command), so that a batch stays small and
  // no stretch ends early at the edge of what is known.
  unsigned long lo = step < 0 ? (msgno > kSizeWindow ? msgno - kSizeWindow : 1) : msgno;
  unsigned long hi = step < 0 ? msgno : msgno + kSizeWindow;
  if (hi > stream_->nmsgs) hi = stream_->nmsgs;
  koString range;
  range.Format("%lu:%lu", lo, hi);
  mail_fetch_fast(stream_, const_cast<char*>(range.GetString()), NIL);
  return stream_ != nullptr && msgno <= stream_->nmsgs;
}

unsigned long MailReadAhead::Stretch(unsigned long msgno, int whole, int step) {
  unsigned long last = msgno;
  unsigned long count = 1;
  unsigned long bytes = 0;
  if (whole) {
    if (!KnowSize(msgno, step)) return 0;
    bytes = mail_elt(stream_, msgno)->rfc822_size;
  }
  for (;;) {
    unsigned long next = step < 0 ? last - 1 : last + 1;
    if (next == 0 || next > stream_->nmsgs || count >= kPrefetchMessages || IsCached(next, whole)) break;
    if (whole) {
      if (!KnowSize(next, step)) return stream_ != nullptr ? last : 0;
      unsigned long size = mail_elt(stream_, next)->rfc822_size;
      if (size == 0 || bytes + size > kPrefetchBytes) break;
      bytes += size;
    }
    last = next;
    ++count;
  }
  return last;
}

void MailReadAhead::Prefetch(unsigned long msgno, int whole, int step, koEvent* stop) {
  if (step < 0) KnowUidsBelow(msgno);
  FetchStretch(msgno, whole, step, stop);
  PrepareAhead(msgno, whole, step);
}

void MailReadAhead::KnowUidsBelow(unsigned long msgno) {
  if (stream_ == nullptr || msgno == 0 || msgno > stream_->nmsgs) return;
  // The library would look a missing UID up together with those of a window
  // of messages above it: a walk downward would pay a round trip per
  // message, and the window would bring back the elements of messages the
  // walk has passed. The UIDs of a window below are asked for instead, once
  // per window, in one command.
  const unsigned long near = 3 * kPrefetchMessages;  // what the walk's next steps look at
  if (mail_elt(stream_, msgno > near ? msgno - near : 1)->cclientPrivate.uid != 0) return;
  unsigned long lo = msgno > kSizeWindow ? msgno - kSizeWindow + 1 : 1;
  unsigned long hi = msgno;
  while (hi > lo && mail_elt(stream_, hi)->cclientPrivate.uid != 0) --hi;
  koString range;
  range.Format("%lu:%lu", lo, hi);
  imap_fetch_texts(stream_, range.GetString(), "UID", 0);
}

void MailReadAhead::PrepareAhead(unsigned long msgno, int whole, int step) {
  if (stream_ == nullptr || preparer_ == nullptr) return;
  // The texts handed over are gone from the cache; the walk takes them back
  // parsed. Past the preparer's room the rest wait in the cache.
  for (size_t seen = 0; seen <= MailPreparer::kMaxAhead && msgno > 0 && msgno <= stream_->nmsgs; ++seen) {
    uint32_t uid = static_cast<uint32_t>(mail_uid(stream_, msgno));
    if (!preparer_->IsSubmitted(uid, whole)) {
      SIZEDTEXT* text = CachedText(stream_, msgno, whole);
      if (text->data == nullptr || text->size == 0 ||
          !preparer_->Submit(uid, whole, reinterpret_cast<char*>(text->data), text->size))
        return;
      text->data = nullptr;
      text->size = 0;
    }
    msgno = step < 0 ? msgno - 1 : msgno + 1;
  }
}

void MailReadAhead::FetchStretch(unsigned long msgno, int whole, int step, koEvent* stop) {
  if (stream_ == nullptr || msgno == 0 || msgno > stream_->nmsgs) return;
  if (prefetchPause_ > 0) {
    --prefetchPause_;
    return;
  }
  if (IsCached(msgno, whole)) return;
  // A new stretch: what the last one's rows needed of the database need not
  // stay cached, so the cache holds a stretch's pages, not the whole file's.
  db_->ReleaseCache();
  if (fetcher_ != nullptr && fetcher_->IsRequested()) {
    AdoptFetchedTexts(whole, stop);
    if (stream_ == nullptr || msgno > stream_->nmsgs) return;
    if (IsCached(msgno, whole)) {
      FetchAhead(aheadLast_, whole, step);
      return;
    }
  }
  unsigned long last = Stretch(msgno, whole, step);
  if (last == 0 || last == msgno) return;
  koString range;
  range.Format("%lu:%lu", msgno < last ? msgno : last, msgno < last ? last : msgno);
  // A refusal or a failure leaves the texts that did not come to the
  // fetches one by one, which tell what happened to each message; the
  // stretch is not asked for again.
  if (!imap_fetch_texts(stream_, range.GetString(), FetchItem(whole), 0)) {
    prefetchPause_ = msgno < last ? last - msgno + 1 : msgno - last + 1;
    return;
  }
  FetchAhead(last, whole, step);
}

void MailReadAhead::FetchAhead(unsigned long after, int whole, int step) {
  if (stream_ == nullptr || after > stream_->nmsgs) return;
  unsigned long next = step < 0 ? after - 1 : after + 1;
  if (next == 0 || next > stream_->nmsgs || IsCached(next, whole)) return;
  if (fetcher_ == nullptr) StartWorkAhead(whole);
  if (fetcher_->IsFailed()) return;
  unsigned long last = Stretch(next, whole, step);
  if (last == 0) return;
  const unsigned long first = next < last ? next : last;
  const unsigned long count = (next < last ? last - next : next - last) + 1;
  uint32_t from = static_cast<uint32_t>(mail_uid(stream_, first));
  uint32_t to = static_cast<uint32_t>(mail_uid(stream_, first + count - 1));
  if (fetcher_->Request(from, to, whole, first, count)) aheadLast_ = last;
}

void MailReadAhead::StartWorkAhead(int whole) {
  // A walk longer than a stretch: worth the threads that work ahead of it.
  fetcher_ = new MailFetcher(mailbox_.GetString(), password_, stream_->uid_validity);
  if (!fetcher_->Start()) KO_LOG(-1, "Unable to start the thread that fetches mail ahead");
  preparer_ = new MailPreparer(email_.GetString());
  if (!preparer_->Start()) KO_LOG(-1, "Unable to start the thread that parses mail ahead");
  if (whole) MakeFilesAhead();
}

void MailReadAhead::AdoptFetchedTexts(int whole, koEvent* stop) {
  std::vector<MailFetcher::Text> texts;
  if (!fetcher_->Take(texts, stop, stream_)) return;
  auto uidOf = [this](unsigned long n) { return static_cast<uint32_t>(mail_uid(stream_, n)); };
  unsigned long n = texts.empty() ? 0 : FirstMessageAbove(stream_->nmsgs, texts.front().uid - 1, uidOf, aheadLast_);
  for (MailFetcher::Text& text : texts) {
    while (n > 0 && n <= stream_->nmsgs && uidOf(n) < text.uid) ++n;
    if (n == 0 || n > stream_->nmsgs) break;
    if (uidOf(n) != text.uid) continue;
    SIZEDTEXT* cached = CachedText(stream_, n, whole);
    if (cached->data != nullptr) continue;
    cached->data = reinterpret_cast<unsigned char*>(text.data);
    cached->size = text.size;
    text.data = nullptr;
  }
  MailFetcher::FreeTexts(texts);
}

void MailReadAhead::End() {
  delete fetcher_;
  fetcher_ = nullptr;
  delete preparer_;
  preparer_ = nullptr;
  // The writer holds the files only while they exist.
  if (writer_ != nullptr && attachmentFiles_ != nullptr) writer_->SetUnnamedFiles(nullptr, nullptr);
  delete attachmentFiles_;
  delete pictureFiles_;
  attachmentFiles_ = pictureFiles_ = nullptr;
}

void MailReadAhead::MakeFilesAhead() {
  if (writer_ == nullptr || attachmentFiles_ != nullptr) return;
  koString root;
  PathMgr::GetAttachmentsDir(root);
  attachmentFiles_ = new UnnamedFiles(root.GetString());
  PathMgr::GetPictureCacheDir(root);
  pictureFiles_ = new UnnamedFiles(root.GetString());
  // Without their threads the files are made where they are written.
  if (!attachmentFiles_->Start() || !pictureFiles_->Start())
    KO_LOG(-1, "Unable to start the threads that make files ahead");
  writer_->SetUnnamedFiles(attachmentFiles_, pictureFiles_);
}

int MailReadAhead::TakeParsed(uint32_t uid, int whole, MailPreparer::Prepared& out, koEvent* stop) {
  return preparer_ != nullptr && preparer_->Take(uid, whole, out, stop);
}

int MailReadAhead::FolderMadeAnew() const {
  return fetcher_ != nullptr && fetcher_->FoundFolderMadeAnew();
}

void MailReadAhead::CancelFetch() {
  if (fetcher_ != nullptr && fetcher_->IsRequested()) fetcher_->Cancel();
}

int MailReadAhead::IsSearching() const { return fetcher_ != nullptr && fetcher_->IsSearchRequested(); }

int MailReadAhead::SearchAhead(const char* criterion) {
  return fetcher_ != nullptr && fetcher_->RequestSearch(criterion);
}

int MailReadAhead::TakeSearch(std::vector<uint32_t>& out, int wait, koEvent* stop) {
  return fetcher_ != nullptr ? fetcher_->TakeSearch(out, wait, stop, stream_) : 0;
}
