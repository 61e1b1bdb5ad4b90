#include "app/sync/mailfetcher.h"

#include <algorithm>

#include "app/sync/callbacks.h"
#include "app/sync/mailcache.h"
#include "app/sync/mailext.h"
#include "app/sync/mailwatch.h"
#include "core/klog.h"

MailFetcher::MailFetcher(const char* mailbox, const koString& password, unsigned long uidValidity)
    : mailbox_(mailbox), uidValidity_(uidValidity) {
  password_.SetAs(password);
}

MailFetcher::~MailFetcher() {
  {
    koMutexGuard guard(lock_);
    quit_ = 1;
  }
  // What is under way is of no use any more: nobody waits for it.
  cancel_.store(1);
  work_.Set();
  thread_.Join();
  FreeTexts(texts_);
  WipeSecret(password_);
}

int MailFetcher::Start() {
  account_ = MailWatch::ThreadAccount();
  if (thread_.Create(PR_USER_THREAD, ThreadMain, this, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD, PR_JOINABLE_THREAD, 0))
    return 1;
  // No thread would ever answer a request.
  koMutexGuard guard(lock_);
  failed_ = 1;
  return 0;
}

int MailFetcher::Request(uint32_t lo, uint32_t hi, int whole, unsigned long first, unsigned long count) {
  if (requested_ || lo == 0 || hi < lo) return 0;
  {
    koMutexGuard guard(lock_);
    if (failed_) return 0;
    asked_ = {lo, hi, whole, first, count};
    fetchPosted_ = 1;
  }
  heard_.store(MailWatch::Now());
  requested_ = 1;
  work_.Set();
  return 1;
}

int MailFetcher::WaitFor(koEvent& ready, koEvent* stop, MAILSTREAM* own) {
  if (abandoned_) return -1;
  // A stop must not wait for a large stretch on a slow line; nor must the
  // walk wait for what it could not use once its own connection is gone.
  // A stretch that keeps coming, however slowly, is waited for: the bound
  // counts from its connection's last byte.
  while (!ready.Wait(100)) {
    if (stop != nullptr && stop->Wait(0)) return 0;
    if (own != nullptr && MailConnectionGone(own))
      return Abandon(
          "The walk's own connection is gone: it waits no longer for the mail fetched ahead");
    if (MailWatch::Now() - heard_.load() < kStallMs) continue;
    return Abandon(
        "The second connection, which fetches mail ahead, has not answered for a minute: the walk "
        "fetches alone");
  }
  return 1;
}

int MailFetcher::Abandon(const char* why) {
  KO_LOG(-1, why);
  {
    koMutexGuard guard(lock_);
    failed_ = 1;
  }
  cancel_.store(1);
  abandoned_ = 1;
  return -1;
}

int MailFetcher::Take(std::vector<Text>& out, koEvent* stop, MAILSTREAM* own) {
  out.clear();
  if (!requested_) return 0;
  int ready = WaitFor(done_, stop, own);
  if (ready == 0) return 0;
  requested_ = 0;
  if (ready < 0) return 1;
  done_.Reset();
  koMutexGuard guard(lock_);
  out.swap(texts_);
  return 1;
}

int MailFetcher::RequestSearch(const char* criterion) {
  if (searchRequested_ || criterion == nullptr) return 0;
  {
    koMutexGuard guard(lock_);
    if (failed_) return 0;
    criterion_.SetAs(criterion);
    searchPosted_ = 1;
  }
  heard_.store(MailWatch::Now());
  searchRequested_ = 1;
  work_.Set();
  return 1;
}

int MailFetcher::TakeSearch(std::vector<uint32_t>& out, int wait, koEvent* stop, MAILSTREAM* own) {
  out.clear();
  if (!searchRequested_) return 0;
  int ready = wait || abandoned_ ? WaitFor(searched_, stop, own) : searched_.Wait(0) ? 1 : 0;
  if (ready == 0) return 0;
  searchRequested_ = 0;
  if (ready < 0) return -1;
  searched_.Reset();
  koMutexGuard guard(lock_);
  out.swap(searchedUids_);
  return searchOk_ ? 1 : -1;
}

void MailFetcher::Cancel() { cancel_.store(1); }

int MailFetcher::IsFailed() {
  koMutexGuard guard(lock_);
  return failed_;
}

void MailFetcher::FreeTexts(std::vector<Text>& texts) {
  for (Text& text : texts)
    if (text.data != nullptr) fs_give(reinterpret_cast<void**>(&text.data));
  texts.clear();
}

void MailFetcher::ThreadMain(void* self) { static_cast<MailFetcher*>(self)->Run(); }

MAILSTREAM* MailFetcher::Open() {
  SetMailLoginPassword(password_);
  MAILSTREAM* stream = mail_open(NIL, const_cast<char*>(mailbox_.GetString()), OP_READONLY);
  ClearMailLoginPassword();
  WipeSecret(password_);
  if (stream == nullptr) {
    KO_LOG(-1, "The second connection, which fetches mail ahead, could not open the folder");
    return nullptr;
  }
  // The same UIDs would name other mails.
  if (stream->uid_validity != uidValidity_) {
    KO_LOGF(-1, "The second connection, which fetches mail ahead, found the folder made anew (UIDVALIDITY %lu, the "
                "walk's %lu): the walk fetches alone",
            stream->uid_validity, uidValidity_);
    madeAnew_.store(1);
    mail_close(stream);
    return nullptr;
  }
  return stream;
}

void MailFetcher::Run() {
  MailWatch watch(account_, &heard_);
  SetMailStatusQuiet(1);
  SetMailCancel(&cancel_);
  MAILSTREAM* stream = Open();
  for (;;) {
    work_.Wait(-1);
    Asked asked;
    int fetch, search;
    koString criterion;
    {
      koMutexGuard guard(lock_);
      if (quit_) break;
      work_.Reset();
      asked = asked_;
      fetch = fetchPosted_;
      search = searchPosted_;
      fetchPosted_ = searchPosted_ = 0;
      if (search) criterion.SetAs(criterion_);
    }
    // The search first: one short round trip, while a fetch can be long.
    if (search) {
      std::vector<uint32_t> uids;
      int ok = stream != nullptr && SearchUids(stream, criterion.GetString(), uids) == 1;
      int lost = !ok && (stream == nullptr || !mail_ping(stream));
      if (!ok && stream != nullptr && !cancel_.load()) KO_LOGF(-1, "Searching ahead failed[%s]", criterion.GetString());
      {
        koMutexGuard guard(lock_);
        searchedUids_.swap(uids);
        searchOk_ = ok;
        if (lost) failed_ = 1;
      }
      searched_.Set();
    }
    if (!fetch) continue;
    // What came before a refusal or a broken connection is good; only a
    // connection that is gone ends the fetching ahead.
    std::vector<Text> texts;
    int ok = stream != nullptr && Fetch(stream, asked, texts);
    int lost = !ok && (stream == nullptr || !mail_ping(stream));
    if (!ok && stream != nullptr && !cancel_.load())
      KO_LOGF(-1, "Fetching mail ahead failed[MailUid: %u:%u]", asked.lo, asked.hi);
    {
      koMutexGuard guard(lock_);
      texts_.swap(texts);
      if (lost) failed_ = 1;
    }
    done_.Set();
  }
  if (stream != nullptr) mail_close(stream);
  SetMailCancel(nullptr);
}

int MailFetcher::Fetch(MAILSTREAM* stream, const Asked& asked, std::vector<Text>& out) {
  koString set;
  set.Format("%u:%u", asked.lo, asked.hi);
  long ok = imap_fetch_texts(stream, set.GetString(), FetchItem(asked.whole), FT_UID);
  if (stream->nmsgs == 0) return 0;
  // Only the messages the answer named have an element, each with its UID:
  // looking at the elements that exist costs no UID look-up (which would
  // make elements for a thousand messages on) and no round trip. Nothing of
  // a message stays with this stream.
  mailcache_t cache = reinterpret_cast<mailcache_t>(mail_parameters(NIL, GET_CACHE, NIL));
  auto take = [&](unsigned long n) {
    MESSAGECACHE* elt = static_cast<MESSAGECACHE*>((*cache)(stream, n, CH_ELT));
    if (elt == nullptr) return;
    uint32_t uid = static_cast<uint32_t>(elt->cclientPrivate.uid);
    SIZEDTEXT* text = CachedText(stream, n, asked.whole);
    if (text->data != nullptr && uid >= asked.lo && uid <= asked.hi) {
      out.push_back({uid, reinterpret_cast<char*>(text->data), text->size});
      text->data = nullptr;
      text->size = 0;
    }
    ForgetMessage(stream, n);
  };
  // They lie where the walk's connection numbers them, give or take what
  // one of the two connections has not yet heard was expunged; the whole
  // folder is looked at only when some did not come.
  const unsigned long slack = 64;
  const unsigned long from = asked.first > slack ? asked.first - slack : 1;
  const unsigned long end = asked.first + asked.count + slack;
  const unsigned long to = end < stream->nmsgs ? end : stream->nmsgs;
  for (unsigned long n = from; n <= to; ++n) take(n);
  if (out.size() < asked.count)
    for (unsigned long n = 1; n <= stream->nmsgs; ++n)
      if (n < from || n > to) take(n);
  // The answer's order is the server's.
  std::sort(out.begin(), out.end(), [](const Text& a, const Text& b) { return a.uid < b.uid; });
  return ok ? 1 : 0;
}
