// The indexer's own rules: navigation over sparse UIDs, what is stored, the
// "since" criterion, and a server that refuses or drops single messages.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <ctime>
#include <random>
#include <set>

// Before the mail library's headers, which define min and max as macros.
#include "app/sync/mailreadahead.h"
#include "support/files.h"

#include "app/sync/index_fixture.h"
#include "app/sync/mailcache.h"
#include "app/sync/mailfetcher.h"
#include "app/sync/mailmgr.h"
#include "app/sync/mailwatch.h"
#include "support/child.h"
#include "support/imap_peers.h"
#include "support/lsan_gio.h"

namespace {

// The first UID above `uid`, probed one UID after the other as the
// definition reads; 0 when none.
unsigned long ProbeAbove(const std::vector<uint32_t>& uids, uint32_t uid) {
  if (uids.empty() || uids.back() <= uid) return 0;
  for (uint64_t u = uid + 1ULL;; ++u)
    for (size_t i = 0; i < uids.size(); ++i)
      if (uids[i] == u) return i + 1;
}

// The first UID below `uid` probing downwards while not below `boundary`.
unsigned long ProbeBelow(const std::vector<uint32_t>& uids, uint32_t uid, uint32_t boundary) {
  for (int64_t u = static_cast<int64_t>(uid) - 1; u >= boundary && u >= 0; --u)
    for (size_t i = 0; i < uids.size(); ++i)
      if (uids[i] == u) return i + 1;
  return 0;
}

TEST(MailNavigation, SearchesAgreeWithTheProbeOnSparseUidsFromAnyHint) {
  std::mt19937 random(7);
  // (messages, largest gap, first UID): dense, sparse, and high above 2^31.
  const struct {
    int count;
    uint32_t gap;
    uint32_t first;
  } kSets[] = {{0, 1, 1}, {1, 1, 5}, {7, 1, 1}, {40, 30, 3}, {25, 500, 1000}, {30, 40, 0x7ffffff0u}};
  for (const auto& set : kSets) {
    std::vector<uint32_t> uids;
    uint32_t uid = set.first;
    for (int i = 0; i < set.count; ++i, uid += 1 + random() % set.gap) uids.push_back(uid);
    auto uidOf = [&uids](unsigned long n) { return uids.at(n - 1); };
    uint32_t top = uids.empty() ? 10 : uids.back() + 3;
    uint32_t bottom = uids.empty() ? 0 : (set.first > 3 ? set.first - 3 : 0);
    for (int trial = 0; trial < 60; ++trial) {
      uint32_t probe = bottom + random() % (top - bottom + 1);
      uint32_t boundary = uids.empty() ? 0 : uids[random() % uids.size()] - (trial % 2);
      const unsigned long above = ProbeAbove(uids, probe);
      const unsigned long below = ProbeBelow(uids, probe, boundary);
      EXPECT_EQ(above, FirstMessageAbove(uids.size(), probe, uidOf)) << probe;
      EXPECT_EQ(below, LastMessageBelow(uids.size(), probe, boundary, uidOf)) << probe << " boundary " << boundary;
      // A hint anywhere gives the same answers.
      const unsigned long hint = random() % (uids.size() + 2);
      EXPECT_EQ(above, FirstMessageAbove(uids.size(), probe, uidOf, hint)) << probe << " hint " << hint;
      EXPECT_EQ(below, LastMessageBelow(uids.size(), probe, boundary, uidOf, hint))
          << probe << " boundary " << boundary << " hint " << hint;
    }
    // A walk down: from the message it collected last, the next is found
    // without asking for any UID but theirs.
    for (size_t n = 2; n <= uids.size(); ++n) {
      std::set<unsigned long> asked;
      auto counted = [&uids, &asked](unsigned long m) {
        asked.insert(m);
        return uids.at(m - 1);
      };
      EXPECT_EQ(n - 1, LastMessageBelow(uids.size(), uids[n - 1], 0, counted, n));
      EXPECT_EQ((std::set<unsigned long>{n - 1, n}), asked) << n;
    }
  }
}

TEST(MailFilter, DeliveredToCountsInTheHeaderOnly) {
  const struct {
    const char* text;
    int skipped;
    int noDeliveredTo;
  } kCases[] = {
      {"Delivered-To: a@b.c\r\nFrom: x@y.z\r\n\r\nbody", 0, 0},
      {"delivered-to: a@b.c\r\nFrom: x@y.z\r\n\r\nbody", 0, 0},
      {"From: x@y.z\r\nDelivered-To: a@b.c\r\n\r\nbody", 0, 0},
      {"From: x@y.z\r\ndelivered-to: a@b.c\r\n\r\nbody", 1, 1},
      {"From: x@y.z\r\n\r\nquoted:\r\nDelivered-To: a@b.c\r\n", 1, 1},
      {"From: \"Gmail Team\" <mail-noreply@google.com>\r\nTo: a@b.c\r\n\r\nWelcome", 0, 1},
      {"Subject: hi\r\nFrom: Google Mail Team <mail-noreply@google.com>\r\n\r\nx", 0, 1},
      {"From: Gmail Team <someone@example.org>\r\n\r\nx", 1, 1},
      {"From: x@y.z\r\n\r\nFrom: Gmail Team <mail-noreply@google.com>\r\n", 1, 1},
  };
  for (const auto& c : kCases) {
    int flag = -1;
    EXPECT_EQ(c.skipped, IsUndeliveredMessage(c.text, strlen(c.text), &flag)) << c.text;
    EXPECT_EQ(c.noDeliveredTo, flag) << c.text;
  }
}

TEST(MailFilter, SinceCriterionKeepsEnglishMonthsInAnyLocale) {
  pvtest::TempDir locales;
  std::string command = "localedef -i de_DE -f UTF-8 '" + locales.File("de_DE.UTF-8") + "' >/dev/null 2>&1";
  int status = 0;
  pvtest::CommandOutput(command, &status);
  ScopedEnv env{{"LOCPATH", locales.Path().c_str()}, {"TZ", "Europe/Berlin"}};
  tzset();
  if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no German locale could be made";
  struct tm may = {};
  may.tm_year = 110;
  may.tm_mon = 4;
  may.tm_mday = 3;
  may.tm_hour = 0;
  may.tm_isdst = -1;
  time_t midnight = mktime(&may);
  char name[32];
  strftime(name, sizeof name, "%b", &may);
  koString since;
  FormatSinceCriterion(midnight, since);
  setlocale(LC_ALL, "C");
  EXPECT_STREQ("Mai", name);
  // The local date: in UTC this is still the 2nd.
  EXPECT_STREQ("since 3-May-2010", since.GetString());
}

class ScriptedIndexTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    ASSERT_TRUE(server_.Start()) << server_.Error();
    UseServer(server_.Port());
  }
  // The script's messages: UIDs 1..count, all delivered.
  std::string Messages(int count, bool attachment = false) {
    std::vector<std::string> texts;
    for (int n = 1; n <= count; ++n) texts.push_back(pvtest::MailText(n, kAccount, true, attachment));
    return Messages(texts);
  }
  static std::string Messages(const std::vector<std::string>& texts, const std::set<int>& unseen = {}) {
    return pvtest::ScriptMessages(texts, unseen);
  }

  pvtest::ScriptedImapPeer server_;
};

TEST_F(ScriptedIndexTest, RefusedMessagesAreSkippedAndDroppedOnesRetried) {
  // Message 3 has no Delivered-To: read, left out and noted so, as the refused ones are.
  std::vector<std::string> texts;
  for (int n = 1; n <= 10; ++n) texts.push_back(pvtest::MailText(n, kAccount, n != 3));
  ASSERT_TRUE(server_.SetScript("{\"messages\": " + Messages(texts) +
                                ", \"refuse_uids\": [9, 7], \"drop_uids\": [8]}"));
  // An older refusal in the account's status must not make the dropped
  // message pass for a refused one.
  SetStatus("Some messages could not be FETCHed (Failure)");
  koEvent stop;
  MailMgr mails(Account(), kModuleAllMail, db());
  int mailPass = 1;
  ASSERT_EQ(1, mails.OpenMailbox("INBOX")) << Status();
  // The connection dies under the walk: the pass ends quietly, unfinished.
  EXPECT_EQ(1, mails.SaveNewMessages(&stop, 1, &mailPass)) << LogText();
  std::vector<int64_t> first = StoredUids();
  EXPECT_EQ(first.end(), std::find(first.begin(), first.end(), 8));
  EXPECT_FALSE(log_.Has("FETCHed [MailUid: 8]"));
  for (const char* record : {"Failed to fetch message", "DownloadMail", "IndexMailBox"})
    EXPECT_FALSE(log_.Has(record)) << LogText();
  EXPECT_EQ(0, ModuleValue(kModuleAllMail, "indexing_status"));
  EXPECT_EQ(0, mails.IsStreamAlive());

  ASSERT_EQ(1, mails.OpenMailbox("INBOX")) << Status();
  EXPECT_EQ(1, mails.SaveNewMessages(&stop, 1, &mailPass)) << LogText();
  EXPECT_EQ((std::vector<int64_t>{1, 2, 4, 5, 6, 8, 10}), StoredUids());
  // UID and why, one number: 1 no Delivered-To, 2 refused.
  EXPECT_EQ((std::vector<int64_t>{31, 72, 92}),
            Column("SELECT uid * 10 + reason FROM left_out_mail ORDER BY uid"));
  EXPECT_EQ(1, ModuleValue(kModuleAllMail, "indexing_status"));
  EXPECT_EQ(10, ModuleValue(kModuleAllMail, "total_msgs"));
  EXPECT_EQ(10, ModuleValue(kModuleAllMail, "processed_msgs"));
  EXPECT_TRUE(log_.Has("Some messages could not be FETCHed [MailUid: 7]"));
  EXPECT_TRUE(log_.Has("Some messages could not be FETCHed [MailUid: 9]"));
}

// A walk longer than one stretch fetches the next on a second connection;
// a refusal there and that connection's loss cost no mail: the walk fetches
// what did not come itself and goes on alone.
TEST_F(ScriptedIndexTest, FetchingAheadLosesNoMailToARefusalOrABrokenConnection) {
  // The walk's own first stretch is 273..400, the fetcher's 145..272.
  const int kMessages = 400;
  ASSERT_TRUE(server_.SetScript("{\"messages\": " + Messages(kMessages, true) +
                                ", \"refuse_uids\": [180], \"drop_uids\": [200]}"));
  AccountInfo& account = Account();
  account.downloadAttachments = 1;
  MailMgr mails(account, kModuleAllMail, db());
  ASSERT_NO_FATAL_FAILURE(IndexWithAttachments(mails));
  std::vector<int64_t> expected;
  for (int uid = 1; uid <= kMessages; ++uid)
    if (uid != 180) expected.push_back(uid);
  EXPECT_EQ(expected, StoredUids()) << LogText();
  EXPECT_EQ(kMessages - 1, Value("SELECT COUNT(*) FROM file"));
  EXPECT_EQ(1, ModuleValue(kModuleAllMail, "indexing_status"));
  EXPECT_EQ(1, ModuleValue(kModuleAttachments, "indexing_status"));
  EXPECT_TRUE(log_.Has("Some messages could not be FETCHed [MailUid: 180]")) << LogText();
  EXPECT_TRUE(log_.Has("Fetching mail ahead failed[MailUid: 145:272]")) << LogText();
  EXPECT_NE(std::string::npos, server_.Commands().find("UID FETCH 145:272 BODY.PEEK[HEADER]")) << server_.Commands();
  EXPECT_EQ(1, mails.IsStreamAlive());
}

TEST_F(ScriptedIndexTest, AMailWhoseRangeCannotMoveIsNotKept) {
  ASSERT_TRUE(server_.SetScript("{\"messages\": " + Messages(5) + "}"));
  // The range update of message 3 fails inside its transaction.
  ASSERT_EQ(1, SQLiteMgr::ExecuteQuery(db(),
                                       "CREATE TRIGGER refuse AFTER UPDATE OF last_processed_uid_from ON module "
                                       "WHEN new.last_processed_uid_from = 3 BEGIN SELECT RAISE(ABORT, 'no'); END"));
  koEvent stop;
  MailMgr mails(Account(), kModuleAllMail, db());
  int mailPass = 1;
  ASSERT_EQ(1, mails.OpenMailbox("INBOX")) << Status();
  EXPECT_EQ(0, mails.SaveNewMessages(&stop, 1, &mailPass));
  EXPECT_EQ((std::vector<int64_t>{4, 5}), StoredUids());
  EXPECT_EQ(4, ModuleValue(kModuleAllMail, "last_processed_uid_from"));

  ASSERT_EQ(1, SQLiteMgr::ExecuteQuery(db(), "DROP TRIGGER refuse"));
  EXPECT_EQ(1, mails.SaveNewMessages(&stop, 1, &mailPass)) << LogText();
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4, 5}), StoredUids());
}

// The attachment walk finds each mail as the database holds it then, not
// as the mail walk stored it.
TEST_F(ScriptedIndexTest, TheAttachmentWalkReadsTheMailsAsTheyAreNow) {
  ASSERT_TRUE(server_.SetScript("{\"messages\": " + Messages(4, true) + "}"));
  // Between the walks: mail 2 goes, mail 3 is renamed.
  ASSERT_EQ(1, SQLiteMgr::ExecuteQuery(db(),
                                       "CREATE TRIGGER meanwhile AFTER UPDATE OF indexing_status ON module WHEN "
                                       "new.id = 3 AND new.indexing_status = 1 BEGIN DELETE FROM mail WHERE uid = 2; "
                                       "UPDATE mail SET subject = 'Renamed' WHERE uid = 3; END"));
  AccountInfo& account = Account();
  account.downloadAttachments = 1;
  MailMgr mails(account, kModuleAllMail, db());
  ASSERT_NO_FATAL_FAILURE(IndexWithAttachments(mails));
  EXPECT_EQ((std::vector<int64_t>{1, 3, 4}), StoredUids());
  EXPECT_EQ((std::vector<int64_t>{1, 3, 4}),
            Column("SELECT mail.uid FROM file JOIN mail ON mail.id = file.mail_id ORDER BY mail.uid"));
  EXPECT_EQ(3, Value("SELECT COUNT(*) FROM file"));
  EXPECT_EQ(1, Value("SELECT COUNT(*) FROM fts_file WHERE filename = 'file3.bin' AND subject = 'Renamed'"));
  // Nothing of a stored message stays with the library: memory would grow
  // with the mailbox.
  MAILSTREAM* stream = mails.Stream();
  ASSERT_NE(nullptr, stream);
  for (unsigned long n = 1; n <= stream->nmsgs; ++n) {
    const MESSAGE& kept = mail_elt(stream, n)->cclientPrivate.msg;
    EXPECT_EQ(nullptr, kept.env) << n;
    EXPECT_EQ(nullptr, kept.header.text.data) << n;
    EXPECT_EQ(nullptr, kept.full.text.data) << n;
  }
}

// A pass over deleted mails that cannot read the stored mails fails and
// removes nothing; once it can, the vanished mail goes.
TEST_F(ScriptedIndexTest, DeletedMailsPassFailsWhenTheStoredMailsCannotBeRead) {
  ASSERT_TRUE(server_.SetScript("{\"messages\": " + Messages(3) + "}"));
  koEvent stop;
  int mailPass = 1;
  {
    MailMgr mails(Account(), kModuleAllMail, db());
    ASSERT_EQ(1, mails.OpenMailbox("INBOX")) << Status();
    ASSERT_EQ(1, mails.SaveNewMessages(&stop, 1, &mailPass)) << LogText();
  }
  ASSERT_TRUE(server_.SetScript("{\"messages\": " + Messages(2) + "}"));
  MailMgr mails(Account(), kModuleAllMail, db());
  ASSERT_EQ(1, mails.OpenMailbox("INBOX")) << Status();
  // On the indexer's connection a view without those columns hides the table.
  ASSERT_EQ(1, SQLiteMgr::ExecuteQuery(db(), "CREATE TEMP VIEW mail AS SELECT 1 AS unrelated")) << LogText();
  EXPECT_EQ(0, mails.SyncDeletedMailsToLocalRepository());
  EXPECT_TRUE(log_.Has("SELECT [id] mailid,[uid] mailuid,[module_id] moduleid FROM mail WHERE [account_id] = ?"));
  ASSERT_EQ(1, SQLiteMgr::ExecuteQuery(db(), "DROP VIEW temp.mail"));
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), StoredUids());
  EXPECT_EQ(1, mails.SyncDeletedMailsToLocalRepository()) << LogText();
  EXPECT_EQ((std::vector<int64_t>{1, 2}), StoredUids());
}

// The unseen flags through passes of one indexer: the rows always end as
// the server's set says for the stored mails, a refresh writes only the
// rows whose flag changed (none when nothing did), and every pass searches
// once: the arrivals and the walk share one message counter.
TEST_F(ScriptedIndexTest, UnseenFlagsFollowTheServerWritingOnlyWhatChanged) {
  ASSERT_EQ(1, SQLiteMgr::ExecuteQuery(db(), "CREATE TABLE unseen_write (uid INTEGER)"));
  ASSERT_EQ(1, SQLiteMgr::ExecuteQuery(db(),
                                       "CREATE TRIGGER count_unseen AFTER UPDATE OF unseen ON mail BEGIN "
                                       "INSERT INTO unseen_write VALUES (new.uid); END"));
  const struct {
    int messages;
    std::set<int> unseen;    // on the server
    bool newIndexer;         // as after a restart
    std::vector<int64_t> flagged;  // rows with unseen = 1 after the pass
    std::vector<int64_t> written;  // rows whose flag the pass wrote
  } kPasses[] = {
      // The first refresh comes with the first stored mail (10), before
      // 3 and 5 are stored.
      {10, {3, 5}, false, {}, {}},
      {10, {3, 5}, false, {3, 5}, {3, 5}},
      {10, {3, 5}, false, {3, 5}, {}},
      // Two arrivals, 11 unseen; 3 read and 7 marked unread meanwhile.
      {12, {5, 7, 11}, false, {5, 7, 11}, {3, 7, 11}},
      {12, {5, 7, 11}, false, {5, 7, 11}, {}},
      // A new indexer rewrites the account's flags.
      {12, {5, 12}, true, {5, 12}, {5, 7, 11, 12}},
      {12, {5, 12}, false, {5, 12}, {}},
  };
  koEvent stop;
  int mailPass = 1;
  std::unique_ptr<MailMgr> mails;
  for (size_t i = 0; i < sizeof kPasses / sizeof kPasses[0]; ++i) {
    const auto& pass = kPasses[i];
    std::vector<std::string> texts;
    for (int n = 1; n <= pass.messages; ++n) texts.push_back(pvtest::MailText(n, kAccount));
    ASSERT_TRUE(server_.SetScript("{\"messages\": " + Messages(texts, pass.unseen) + "}"));
    if (!mails || pass.newIndexer) {
      mails.reset();
      mails = std::make_unique<MailMgr>(Account(), kModuleAllMail, db());
    }
    // The scripted server reads its script when the folder is selected.
    ASSERT_EQ(1, mails->OpenMailbox("INBOX")) << Status();
    ASSERT_EQ(1, SQLiteMgr::ExecuteQuery(db(), "DELETE FROM unseen_write"));
    auto count = [this]() {
      std::string commands = server_.Commands();
      size_t found = 0;
      for (size_t at = 0; (at = commands.find(" SEARCH UNSEEN", at)) != std::string::npos; ++at) ++found;
      return found;
    };
    size_t before = count();
    ASSERT_EQ(1, mails->SaveNewMessages(&stop, 1, &mailPass)) << LogText();
    EXPECT_EQ(1u, count() - before) << "pass " << i;
    EXPECT_EQ(pass.flagged, Column("SELECT uid FROM mail WHERE unseen = 1 ORDER BY uid")) << "pass " << i;
    EXPECT_EQ(pass.written, Column("SELECT DISTINCT uid FROM unseen_write ORDER BY uid")) << "pass " << i;
  }
}

// An unseen refresh whose commit fails (here a deferred key the flag's
// trigger breaks) is rolled back: the indexer's connection is not left
// inside it to swallow what comes next, and a later pass writes the flags.
TEST_F(ScriptedIndexTest, AnUnseenRefreshThatCannotCommitLeavesNoTransactionOpen) {
  std::vector<std::string> texts;
  for (int n = 1; n <= 4; ++n) texts.push_back(pvtest::MailText(n, kAccount));
  ASSERT_TRUE(server_.SetScript("{\"messages\": " + Messages(texts) + "}"));
  koEvent stop;
  int mailPass = 1;
  auto mails = std::make_unique<MailMgr>(Account(), kModuleAllMail, db());
  ASSERT_EQ(1, mails->OpenMailbox("INBOX")) << Status();
  ASSERT_EQ(1, mails->SaveNewMessages(&stop, 1, &mailPass)) << LogText();
  ASSERT_EQ((std::vector<int64_t>{1, 2, 3, 4}), StoredUids());
  const char* kBreak[] = {"PRAGMA foreign_keys = ON", "CREATE TABLE parent (id INTEGER PRIMARY KEY)",
                          "CREATE TABLE orphan (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)",
                          "CREATE TRIGGER orphaned AFTER UPDATE OF unseen ON mail BEGIN INSERT INTO orphan "
                          "VALUES (99); END"};
  for (const char* sql : kBreak) ASSERT_EQ(1, SQLiteMgr::ExecuteQuery(db(), sql)) << sql;

  const struct {
    std::set<int> unseen;  // on the server
    bool newIndexer;       // which rewrites all the account's flags
  } kCases[] = {{{2, 4}, false}, {{1, 3}, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.newIndexer ? "rewrite" : "changes");
    ASSERT_TRUE(server_.SetScript("{\"messages\": " + Messages(texts, c.unseen) + "}"));
    if (c.newIndexer) {
      mails.reset();
      mails = std::make_unique<MailMgr>(Account(), kModuleAllMail, db());
    }
    ASSERT_EQ(1, mails->OpenMailbox("INBOX")) << Status();
    const size_t from = LogText().size();
    EXPECT_EQ(1, mails->SaveNewMessages(&stop, 1, &mailPass)) << LogText();
    EXPECT_NE(std::string::npos, LogText().find("ErrMsg:END_TRANS", from)) << LogText();
    EXPECT_EQ(1, SQLiteMgr::ExecuteQuery(db(), "BEGIN IMMEDIATE TRANSACTION")) << LogText();
    ASSERT_EQ(1, SQLiteMgr::ExecuteQuery(db(), "ROLLBACK TRANSACTION"));
    EXPECT_EQ(std::vector<int64_t>{}, Column("SELECT uid FROM mail WHERE unseen = 1"));
  }

  ASSERT_EQ(1, SQLiteMgr::ExecuteQuery(db(), "DROP TRIGGER orphaned"));
  ASSERT_EQ(1, mails->OpenMailbox("INBOX")) << Status();
  EXPECT_EQ(1, mails->SaveNewMessages(&stop, 1, &mailPass)) << LogText();
  EXPECT_EQ((std::vector<int64_t>{1, 3}), Column("SELECT uid FROM mail WHERE unseen = 1 ORDER BY uid"));
}

// A folder the server rebuilt (a new UIDVALIDITY, its UIDs now naming other
// mails) keeps nothing of what was read of it by UID: All Mail is read
// again from nothing, and Spam is watched from its first message, so that
// a mail already moved there still leaves the index.
TEST_F(ScriptedIndexTest, ARebuiltFolderIsReadAgainFromNothing) {
  auto texts = [](int first, int count, int everyFile) {
    std::vector<std::string> out;
    for (int n = first; n < first + count; ++n)
      out.push_back(pvtest::MailText(n, kAccount, true, n % everyFile == 0));
    return out;
  };
  auto script = [&](int validity, const std::string& mails, int spamValidity,
                    const std::string& spam) {
    return "{\"uidvalidity\": " + std::to_string(validity) + ", \"messages\": " + mails +
           ", \"folders\": {\"Spam\": {\"uidvalidity\": " + std::to_string(spamValidity) +
           ", \"messages\": " + spam + "}}}";
  };
  ASSERT_TRUE(
      server_.SetScript(script(7, Messages(texts(1, 6, 2)), 3, Messages(texts(500, 3, 1000)))));
  AccountInfo& account = Account();
  account.downloadAttachments = 1;
  std::vector<std::string> oldFiles;
  {
    MailMgr mails(account, kModuleAllMail, db());
    ASSERT_NO_FATAL_FAILURE(IndexWithAttachments(mails));
    MailMgr spam(account, kModuleSpam, db());
    ASSERT_EQ(1, spam.IndexSpamOrTrashMailBox("Spam")) << LogText();
    koString root;
    PathMgr::GetAttachmentsDir(root);
    koStatement s(db(), "SELECT file_path FROM file");
    while (s.Step() && s.HasRow())
      oldFiles.push_back(std::string(root.GetString()) + "/" +
                         db()->GetText(s.Handle(), "file_path"));
  }
  ASSERT_EQ(3u, oldFiles.size());
  ASSERT_EQ(3, ModuleValue(kModuleSpam, "last_processed_uid_to"));
  // The account as before the rebuild: what threads restarted after a pass
  // over deleted mails are given.
  AccountInfo indexed;
  indexed.Assign(Account());
  indexed.downloadAttachments = 1;

  // A mail of the old folder left out is known by its UID too.
  const std::string leftOut =
      "INSERT INTO left_out_mail VALUES (" + std::to_string(Account().id) + ", 6, 1)";
  ASSERT_TRUE(koStatement(db(), leftOut.c_str()).Step());
  // Rebuilt: UIDs 1-4 are other mails, and Spam holds new mail 102.
  ASSERT_TRUE(
      server_.SetScript(script(8, Messages(texts(101, 4, 4)), 4, Messages(texts(102, 1, 1000)))));
  {
    MailMgr vanished(indexed, kModuleAllMail, db());
    ASSERT_EQ(1, vanished.OpenMailbox("INBOX")) << Status();
    EXPECT_EQ(1, vanished.SyncDeletedMailsToLocalRepository()) << LogText();
    // UIDs 5 and 6 are gone, but 1-4 name other mails now: no UID says what went.
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4, 5, 6}), StoredUids());
  }
  MailMgr mails(indexed, kModuleAllMail, db());
  koEvent stop;
  int mailPass = 1;
  ASSERT_EQ(1, mails.OpenMailbox("INBOX")) << Status();
  for (int pass = 0;
       pass < 3 && (pass == 0 || ModuleValue(kModuleAttachments, "indexing_status") != 1); ++pass)
    ASSERT_EQ(1, mails.SaveNewMessages(&stop, 1, &mailPass)) << LogText();
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4}), StoredUids()) << LogText();
  EXPECT_EQ(4, Value("SELECT COUNT(*) FROM mail WHERE subject = 'Message ' || (uid + 100)"));
  EXPECT_EQ((std::vector<int64_t>{4}),
            Column("SELECT mail.uid FROM file JOIN mail ON mail.id = file.mail_id"));
  EXPECT_EQ(0, Value("SELECT COUNT(*) FROM fts_file WHERE filename <> 'file104.bin'"));
  EXPECT_EQ(4, ModuleValue(kModuleAllMail, "processed_msgs"));
  EXPECT_EQ(0, Value("SELECT COUNT(*) FROM left_out_mail"));
  EXPECT_EQ(0, Value("SELECT SUM(total_received) - 4 FROM analytics_email"));
  for (const std::string& path : oldFiles) EXPECT_NE(0, access(path.c_str(), F_OK)) << path;
  EXPECT_EQ("", Status());

  MailMgr spam(indexed, kModuleSpam, db());
  EXPECT_EQ(1, spam.SyncSpamOrTrashMailBox(&stop, "Spam")) << LogText();
  EXPECT_EQ((std::vector<int64_t>{1, 3, 4}), StoredUids()) << LogText();
  EXPECT_EQ("The mail server rebuilt its folder: Postvane reads it again", Status());
  EXPECT_TRUE(log_.Has("rebuilt the folder of module 4 (UIDVALIDITY 4, was 3)")) << LogText();
}

// The second connection is trusted with nothing the walk cannot check: a
// folder made anew under the same name lends it no text, and neither a
// silent second connection nor its stretch in flight holds the walk.
class FetchAheadTest : public ScriptedIndexTest {
 protected:
  static constexpr int kMessages = 400;  // the walk's own stretch 273..400, the fetcher's 145..272
  void SetUp() override {
    ScriptedIndexTest::SetUp();
    // As in the program, a silent server is waited for as long as it keeps
    // the connection: only we can end the wait before it gives up on us.
    mail_parameters(NIL, SET_READTIMEOUT, nullptr);
  }
  void TearDown() override {
    MailWatch::SetClock(nullptr);
    ScriptedIndexTest::TearDown();
  }
  // A clock a minute further on at every look: a wait for the second
  // connection ends after a few looks, however slow the machine.
  static int64_t Hurried() {
    static std::atomic<int64_t> now{0};
    return now += MailFetcher::kStallMs / 4;
  }
  int Walk() {
    koEvent stop;
    int mailPass = 1;
    MailMgr mails(Account(), kModuleAllMail, db());
    if (mails.OpenMailbox("INBOX") != 1) return -1;
    return mails.SaveNewMessages(&stop, 1, &mailPass);
  }
  // Once the walk has returned, the stalled connection was closed by us,
  // not by the server giving up on us.
  bool ClosedByClient() {
    return pvtest::WaitFor([&] { return !server_.Stalls().empty(); }) &&
           server_.Stalls() == "closed by the client\n";
  }
};

TEST_F(FetchAheadTest, AFolderMadeAnewBetweenTheTwoOpensLendsNoText) {
  std::vector<std::string> other;
  for (int n = 1; n <= kMessages; ++n) other.push_back(pvtest::MailText(n + 1000, kAccount));
  ASSERT_TRUE(server_.SetScript("{\"messages\": " + Messages(kMessages) +
                                ", \"examine\": {\"uidvalidity\": 8, \"messages\": " + Messages(other) + "}}"));
  ASSERT_EQ(1, Walk()) << LogText();
  EXPECT_EQ(kMessages, Value("SELECT COUNT(*) FROM mail")) << LogText();
  EXPECT_EQ(0, Value("SELECT COUNT(*) FROM mail WHERE subject <> 'Message ' || uid")) << LogText();
  EXPECT_TRUE(log_.Has("found the folder made anew (UIDVALIDITY 8, the walk's 7)")) << LogText();
  EXPECT_EQ(std::string::npos, server_.Commands().find("UID FETCH")) << server_.Commands();
}

// Rebuilt once the walk's own connection had opened it: what the second
// connection saw is checked on the walk's own at the walk's end, and the
// mails stored meanwhile under the old UIDs go.
TEST_F(FetchAheadTest, AFolderTheSecondConnectionFindsRebuiltIsReadAgain) {
  std::vector<std::string> other;
  for (int n = 1; n <= kMessages; ++n) other.push_back(pvtest::MailText(n + 1000, kAccount));
  const std::string rebuilt = "{\"uidvalidity\": 8, \"messages\": " + Messages(other) + "}";
  ASSERT_TRUE(server_.SetScript("{\"messages\": " + Messages(kMessages) +
                                ", \"examine\": " + rebuilt + "}"));
  // From the walk's last message on, the walk's connection sees it too.
  struct Rebuild {
    pvtest::ScriptedImapPeer* server;
    std::string script;
  } rebuild{&server_, rebuilt};
  sqlite3_stmt* any = nullptr;
  ASSERT_EQ(1, db()->Prepare(&any, "SELECT 1"));
  auto serve = [](sqlite3_context* context, int, sqlite3_value**) {
    auto* r = static_cast<Rebuild*>(sqlite3_user_data(context));
    sqlite3_result_int(context, r->server->SetScript(r->script));
  };
  ASSERT_EQ(SQLITE_OK, sqlite3_create_function(sqlite3_db_handle(any), "rebuild", 0, SQLITE_UTF8,
                                               &rebuild, serve, nullptr, nullptr));
  db()->Finalize(&any);
  ASSERT_EQ(1, SQLiteMgr::ExecuteQuery(
                   db(),
                   "CREATE TEMP TRIGGER rebuilt AFTER INSERT ON mail WHEN NEW.uid = 1 "
                   "BEGIN SELECT rebuild(); END"));
  ASSERT_EQ(1, Walk()) << LogText();
  EXPECT_TRUE(log_.Has("found the folder made anew (UIDVALIDITY 8, the walk's 7)")) << LogText();
  EXPECT_EQ(0, Value("SELECT COUNT(*) FROM mail")) << LogText();
  EXPECT_EQ(0, ModuleValue(kModuleAllMail, "last_processed_uid_to"));
  EXPECT_EQ("The mail server rebuilt its folder: Postvane reads it again", Status());

  ASSERT_EQ(1, Walk()) << LogText();
  EXPECT_EQ(kMessages,
            Value("SELECT COUNT(*) FROM mail WHERE subject = 'Message ' || (uid + 1000)"))
      << LogText();
  EXPECT_EQ(1, ModuleValue(kModuleAllMail, "indexing_status"));
}

TEST_F(FetchAheadTest, ASilentSecondConnectionHoldsTheWalkNoLongerThanTheBound) {
  MailWatch::SetClock(Hurried);
  ASSERT_TRUE(server_.SetScript("{\"messages\": " + Messages(kMessages) + ", \"stall_on\": \"EXAMINE\"}"));
  ASSERT_EQ(1, Walk()) << LogText();
  EXPECT_EQ(kMessages, Value("SELECT COUNT(*) FROM mail")) << LogText();
  EXPECT_EQ(1, ModuleValue(kModuleAllMail, "indexing_status"));
  EXPECT_TRUE(log_.Has("has not answered for a minute: the walk fetches alone")) << LogText();
  EXPECT_TRUE(ClosedByClient()) << server_.Stalls();
}

// A stretch that keeps coming, however long it takes in all, is waited for:
// the bound counts from its connection's last byte. The walk never fetches
// it again and goes on fetching ahead.
TEST_F(FetchAheadTest, AStretchThatKeepsComingSlowlyIsWaitedFor) {
  // Every look at the clock is two seconds on: the stretch ahead takes
  // many bound's worth of looks, its silences far fewer.
  MailWatch::SetClock([] {
    static std::atomic<int64_t> now{0};
    return now += MailFetcher::kStallMs / 30;
  });
  // The fetcher's stretch (145..272) of some 7 kB headers; the walk's own is short.
  std::string pad = "X-Pad: start\r\n";
  for (int i = 0; i < 100; ++i) pad += " " + std::string(70, 'p') + "\r\n";
  std::vector<std::string> texts;
  for (int n = 1; n <= kMessages; ++n)
    texts.push_back((n >= 145 && n <= 272 ? pad : "") + pvtest::MailText(n, kAccount));
  ASSERT_TRUE(server_.SetScript("{\"messages\": " + Messages(texts) +
                                ", \"drip_bytes_per_second\": 400000}"));
  ASSERT_EQ(1, Walk()) << LogText();
  EXPECT_EQ(kMessages, Value("SELECT COUNT(*) FROM mail WHERE subject = 'Message ' || uid"))
      << LogText();
  EXPECT_FALSE(log_.Has("has not answered")) << LogText();
  const std::string commands = server_.Commands();
  EXPECT_NE(std::string::npos, commands.find("UID FETCH 145:272")) << commands;
  EXPECT_NE(std::string::npos, commands.find("UID FETCH 17:144")) << commands;
  for (size_t at = commands.find("FETCH 145:272"); at != std::string::npos;
       at = commands.find("FETCH 145:272", at + 1))
    EXPECT_EQ("UID ", commands.substr(at - 4, 4)) << commands;
}

// The server closed the walk's own connection while the walk waits for the
// stretch ahead: the wait ends at its first look, long before the bound,
// whether or not the walk's own connection has found it out yet.
TEST_F(FetchAheadTest, AWalkWhoseOwnConnectionIsGoneStopsWaitingForItsStretch) {
  MailWatch::SetClock(Hurried);
  ASSERT_TRUE(server_.SetScript("{\"messages\": " + Messages(kMessages) +
                                ", \"stall_on\": \"UID FETCH\", \"close_others\": true}"));
  const std::string mailbox = Mailbox(server_.Port(), kAccount, "INBOX");
  for (int found : {0, 1}) {
    MAILSTREAM* stream = Open(mailbox, "unused");
    ASSERT_NE(nullptr, stream) << Status();
    {
      koString email(kAccount);
      koString password("unused");
      MailReadAhead ahead(db(), email, password);
      ahead.Open(stream, mailbox.c_str());
      koEvent stop;
      ahead.Prefetch(kMessages, 0, -1, &stop);
      // The fetcher's request stalled, and the server closed the walk's connection.
      ASSERT_TRUE(pvtest::WaitFor([&] {
        return server_.Closed() == (found ? "closed\nclosed\n" : "closed\n");
      })) << server_.Commands();
      if (found) {
        EXPECT_EQ(NIL, mail_ping(stream));
      }
      ahead.Prefetch(272, 0, -1, &stop);
      const std::string log = LogText();
      const std::string said = "The walk's own connection is gone";
      size_t gone = 0;
      for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++gone;
      EXPECT_EQ(found + 1u, gone) << log;
      EXPECT_FALSE(log_.Has("has not answered")) << found << log;
    }
    mail_close(stream);
  }
  EXPECT_TRUE(pvtest::WaitFor([&] {
    return server_.Stalls() == "closed by the client\nclosed by the client\n";
  })) << server_.Stalls();
}

TEST_F(FetchAheadTest, AFailedWalkDoesNotWaitForItsStretch) {
  ASSERT_TRUE(server_.SetScript("{\"messages\": " + Messages(kMessages) + ", \"stall_on\": \"UID FETCH\"}"));
  // A row that cannot be written ends the walk inside its own stretch, once
  // the next stretch is on its way.
  sqlite3_stmt* any = nullptr;
  ASSERT_EQ(1, db()->Prepare(&any, "SELECT 1"));
  auto asked = [](sqlite3_context* context, int, sqlite3_value**) {
    auto* server = static_cast<pvtest::ScriptedImapPeer*>(sqlite3_user_data(context));
    sqlite3_result_int(context, pvtest::WaitFor([&] {
      return server->Commands().find("UID FETCH 145:272") != std::string::npos;
    }));
  };
  ASSERT_EQ(SQLITE_OK, sqlite3_create_function(sqlite3_db_handle(any), "stretch_asked", 0, SQLITE_UTF8, &server_,
                                               asked, nullptr, nullptr));
  db()->Finalize(&any);
  ASSERT_EQ(1, SQLiteMgr::ExecuteQuery(db(), "CREATE TEMP TRIGGER refuse BEFORE INSERT ON mail WHEN NEW.uid = 350 "
                                             "AND stretch_asked() BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  Walk();
  EXPECT_EQ(0, Value("SELECT COUNT(*) FROM mail WHERE uid < 350")) << LogText();
  EXPECT_NE(std::string::npos, server_.Commands().find("UID FETCH 145:272")) << server_.Commands();
  EXPECT_TRUE(ClosedByClient()) << server_.Stalls();
}

// A walk longer than one stretch asks for its unseen refreshes on the
// fetching connection and goes on; each one that came due is answered and
// applied before the walk ends, so the rows end as the server's set says.
// Walking down, the walk's own connection asks for UIDs a window at a time.
TEST_F(ScriptedIndexTest, ALongWalkRefreshesTheUnseenFlagsOnTheFetchingConnection) {
  const int kMessages = 150;
  std::vector<std::string> texts;
  for (int n = 1; n <= kMessages; ++n) texts.push_back(pvtest::MailText(n, kAccount));
  ASSERT_TRUE(server_.SetScript("{\"messages\": " + Messages(texts, {2, 64, 65, 149}) + "}"));
  koEvent stop;
  int mailPass = 1;
  MailMgr mails(Account(), kModuleAllMail, db());
  ASSERT_EQ(1, mails.OpenMailbox("INBOX")) << Status();
  ASSERT_EQ(1, mails.SaveNewMessages(&stop, 1, &mailPass)) << LogText();
  EXPECT_EQ(kMessages, Value("SELECT COUNT(*) FROM mail"));
  EXPECT_EQ((std::vector<int64_t>{2, 64, 65, 149}), Column("SELECT uid FROM mail WHERE unseen = 1 ORDER BY uid"));
  const std::string commands = server_.Commands();
  auto count = [&commands](const std::string& piece) {
    size_t found = 0;
    for (size_t at = 0; (at = commands.find(piece, at)) != std::string::npos; ++at) ++found;
    return found;
  };
  EXPECT_LE(1u, count("UID SEARCH UNSEEN")) << commands;
  EXPECT_EQ(count("UID SEARCH UNSEEN"), count(" SEARCH UNSEEN")) << commands;
  EXPECT_GE(5u, count(" UID\n")) << commands;
}

// Bob's daily "report.pdf": the mail whose "(n)" names have all been
// taken is stored, its part under its uid and section or, when even that
// name is taken, left out; so is every mail after it.
TEST_F(ScriptedIndexTest, AnAttachmentOutOfNamesHoldsNoMailBack) {
  auto report = [](int n) {
    return "Delivered-To: " + std::string(kAccount) + "\r\nFrom: Bob <bob@example.org>\r\nTo: " + kAccount +
           "\r\nSubject: Report " + std::to_string(n) + "\r\nMessage-ID: <r" + std::to_string(n) +
           "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
           "Content-Type: text/plain\r\n\r\nToday's.\r\n--b\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
           "Content-Disposition: attachment; filename=\"report.pdf\"\r\n\r\n%PDF-1.4 day " +
           std::to_string(n) + "\r\n--b--\r\n";
  };
  koEvent stop;
  int mailPass = 1;
  auto index = [&](int messages) {
    std::vector<std::string> texts;
    for (int n = 1; n <= messages; ++n) texts.push_back(report(n));
    ASSERT_TRUE(server_.SetScript("{\"messages\": " + Messages(texts) + "}"));
    AccountInfo& account = Account();
    account.downloadAttachments = 1;
    MailMgr mails(account, kModuleAllMail, db());
    ASSERT_EQ(1, mails.OpenMailbox("INBOX")) << Status();
    for (int pass = 0; pass < 3 && (pass == 0 || ModuleValue(kModuleAttachments, "indexing_status") != 1); ++pass)
      ASSERT_EQ(1, mails.SaveNewMessages(&stop, 1, &mailPass)) << LogText();
  };
  index(1);
  ASSERT_EQ(0, mailPass);
  koString root;
  PathMgr::GetAttachmentsDir(root);
  const std::string folder = std::string(root.GetString()) + "/" + kAccount + "/recv/attachments/Bob (bob@example.org)";
  for (int n = 1; n <= 998; ++n) pvtest::WriteFile(folder + "/report(" + std::to_string(n) + ").pdf", "other");
  pvtest::WriteFile(folder + "/3-2.pdf", "other");
  // New arrivals, fetched with their attachments at once.
  index(4);
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4}), StoredUids());
  EXPECT_EQ("%PDF-1.4 day 2", pvtest::ReadFile(folder + "/2-2.pdf"));
  EXPECT_EQ("other", pvtest::ReadFile(folder + "/3-2.pdf"));
  EXPECT_EQ("%PDF-1.4 day 4", pvtest::ReadFile(folder + "/4-2.pdf"));
  EXPECT_EQ((std::vector<int64_t>{1, 2, 4}),
            Column("SELECT mail.uid FROM file JOIN mail ON mail.id = file.mail_id WHERE file_name = 'report.pdf' "
                   "ORDER BY mail.uid"));
  EXPECT_TRUE(log_.Has("left out [MailUid: 3,")) << LogText();
  EXPECT_EQ(4, ModuleValue(kModuleAttachments, "last_processed_uid_to"));
}

// A walk keeps nothing of the messages it has passed: the mail library's
// element of each, some 200 bytes, would otherwise stay as long as the
// folder is open, and memory would grow with the mailbox.
TEST_F(IndexTest, AWalkKeepsNothingOfTheMessagesItPassed) {
  const int kMessages = 3000;  // several windows of UIDs and of sizes
  pvtest::DovecotPeer dovecot;
  ASSERT_TRUE(dovecot.Start(kAccount, "unused")) << dovecot.Error();
  for (int n = 1; n <= kMessages; ++n)
    ASSERT_TRUE(dovecot.AddMessage("INBOX", pvtest::MailText(n, kAccount, true, n % 10 == 3)));
  UseServer(dovecot.Port());
  AccountInfo& account = Account();
  account.downloadAttachments = 1;
  MailMgr mails(account, kModuleAllMail, db());
  ASSERT_NO_FATAL_FAILURE(IndexWithAttachments(mails));
  EXPECT_EQ(kMessages, Value("SELECT COUNT(*) FROM mail"));
  EXPECT_EQ(kMessages / 10, Value("SELECT COUNT(*) FROM file"));
  MAILSTREAM* stream = mails.Stream();
  ASSERT_NE(nullptr, stream);
  ASSERT_EQ(static_cast<unsigned long>(kMessages), stream->nmsgs);
  mailcache_t cache = reinterpret_cast<mailcache_t>(mail_parameters(NIL, GET_CACHE, NIL));
  std::vector<unsigned long> kept;
  for (unsigned long n = 1; n <= stream->nmsgs; ++n)
    if ((*cache)(stream, n, CH_ELT) != nullptr) kept.push_back(n);
  // The last one collected, and the newest, whose UID every step asks for.
  EXPECT_EQ((std::vector<unsigned long>{1, stream->nmsgs}), kept);
}

}  // namespace

namespace {

// Column t of a query's rows.
std::vector<std::string> Texts(const std::string& sql) {
  std::vector<std::string> out;
  koSQLite db;
  if (!SQLiteMgr::Open(&db, SQLiteMgr::kSummaryDatabase)) return out;
  koStatement s(&db, sql.c_str());
  while (s.Step() && s.HasRow()) {
    const char* text = db.GetText(s.Handle(), "t");
    out.push_back(text != nullptr ? text : "");
  }
  return out;
}

// The benchmark corpus's mailers write encoded words of every length, as
// real ones do: no subject, name or file name is stored still encoded.
TEST_F(IndexTest, TheBenchmarkCorpusIsStoredDecoded) {
  const int kMails = 2000;
  pvtest::TempDir corpus;
  ASSERT_EQ(0, pvtest::RunChild({"python3", std::string(getenv("PV_SOURCE_DIR")) + "/bench/make_corpus.py",
                                 corpus.Path(), "--count", std::to_string(kMails), "--account", kAccount}));
  pvtest::DovecotPeer dovecot;
  ASSERT_TRUE(dovecot.Start(kAccount, "unused")) << dovecot.Error();
  ASSERT_EQ(kMails, dovecot.ImportMaildir("INBOX", corpus.Path()));
  UseServer(dovecot.Port());
  AccountInfo& account = Account();
  account.downloadAttachments = 1;
  MailMgr mails(account, kModuleAllMail, db());
  ASSERT_NO_FATAL_FAILURE(IndexWithAttachments(mails));
  // The account's own mails in the inbox are not stored as received ones.
  ASSERT_LT(kMails / 2, Value("SELECT COUNT(*) FROM mail"));
  const std::vector<std::string> kNone;
  EXPECT_EQ(kNone, Texts("SELECT subject AS t FROM mail WHERE subject LIKE '%=?%?=%'"));
  EXPECT_EQ(kNone, Texts("SELECT name AS t FROM contact WHERE name LIKE '%=?%?=%'"));
  EXPECT_EQ(kNone, Texts("SELECT file_name AS t FROM file WHERE file_name LIKE '%=?%?=%'"));
  // The corpus's encoded names and file names were there to decode.
  EXPECT_LT(0, Value("SELECT COUNT(*) FROM contact WHERE name LIKE '%\xC3\xA9%'"));
  EXPECT_LT(0, Value("SELECT COUNT(*) FROM file WHERE file_name LIKE '%\xC3\xA9.%'"));
}

}  // namespace
