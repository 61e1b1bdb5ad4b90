// The program indexes an account that is in its database when it starts,
// and still ends in order, "Stopped" last, while its threads are busy; a
// disk that fills up under its database is said, and the index goes on
// once there is room again.
#include "app/store/configmgr.h"
#include "core/kinifile.h"
#include "core/ksqlite.h"
#include "core/sqlitemgr.h"
#include "program_fixture.h"
#include "support/imap_peers.h"
#include "support/small_disk.h"

namespace {

using namespace programtest;

const char kAccount[] = "someone@example.com";
const char kAllMail[] = "[Gmail]/All Mail";

int64_t MailCount() {
  koSQLite db;
  if (!SQLiteMgr::Open(&db, SQLiteMgr::kSummaryDatabase)) return -1;
  koStatement s(&db, "SELECT COUNT(*) FROM mail");
  return s.Step() && s.HasRow() ? db.GetInt64(s.Handle(), 0) : -1;
}

// Dovecot with `count` mails (each with a file of its own when `files`)
// behind the XLIST relay, the program pointed at it, and the account in
// its database.
class IndexProgramTest : public PostvaneTest {
 protected:
  void Serve(int count, bool files) {
    ASSERT_TRUE(dovecot_.Start(kAccount, "secret")) << dovecot_.Error();
    for (const char* folder : {kAllMail, "[Gmail]/Spam", "[Gmail]/Trash"})
      ASSERT_TRUE(dovecot_.CreateFolder(folder));
    for (int n = 1; n <= count; ++n) {
      const std::string id = std::to_string(n);
      std::string text = "Delivered-To: " + std::string(kAccount) + "\r\nFrom: Ann <ann" +
                         std::to_string(n % 3) + "@example.org>\r\nSubject: Note " + id +
                         "\r\nDate: Tue, 1 Jun 2010 10:00:00 +0000\r\nMessage-ID: <n" + id +
                         "@example.org>\r\n";
      text +=
          files
              ? "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                "Content-Type: text/plain\r\n\r\nText.\r\n--b\r\nContent-Type: application/pdf; "
                "name=\"note" +
                    id + ".pdf\"\r\nContent-Disposition: attachment\r\n\r\n" +
                    std::string(2000, 'a' + n % 26) + "\r\n--b--\r\n"
              : "\r\nText.\r\n";
      ASSERT_TRUE(dovecot_.AddMessage(kAllMail, text));
    }
    ASSERT_TRUE(relay_.Start(dovecot_.Port())) << relay_.Error();
    std::string ini = data_dir_ + "/postvane.ini";
    ASSERT_EQ(1, IniWriteString("GENERAL", "Imap_Host", "127.0.0.1", ini.c_str()));
    ASSERT_EQ(1, IniWriteString("GENERAL", "Imap_Port", std::to_string(relay_.Port()).c_str(),
                                ini.c_str()));
    for (const char* key : {"Contacts_Login_Host", "Contacts_Feed_Host"})
      ASSERT_EQ(1, IniWriteString("GENERAL", key, "127.0.0.1:1", ini.c_str()));
    ConfigMgr config;
    AccountInfo account;
    account.email.SetAs(kAccount);
    account.password.SetAs("secret");
    account.downloadAll = 1;
    account.downloadAttachments = files ? 1 : 0;
    ASSERT_EQ(1, config.AddAccount(account));
  }
  std::string Ask(const std::string& query) {
    std::string answer =
        pvtest::Exchange(port_, "GET /?" + query + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? "" : answer.substr(body + 4);
  }

  pvtest::DovecotPeer dovecot_;
  pvtest::XlistRelayPeer relay_;
};

TEST_F(IndexProgramTest, AnAccountInTheDatabaseIsIndexedAtStart) {
  Serve(40, false);
  pvtest::Spawned program({Program()}, home_.path() + "/stderr.txt");
  ASSERT_TRUE(program.Started());
  EXPECT_TRUE(WaitFor([] { return MailCount() == 40; }, 90000)) << MailCount() << " mails\n" << Log();
  TerminateInOrder(program);
}

TEST_F(IndexProgramTest, ADiskFullUnderTheDatabaseIsSaidUntilThereIsRoom) {
  pvtest::SmallDisk disk(data_dir_ + "/data", "1m");
  if (!disk.Mounted()) GTEST_SKIP() << "no file system can be mounted here";
  Serve(300, true);
  pvtest::Spawned program({Program()}, home_.path() + "/stderr.txt");
  ASSERT_TRUE(program.Started());
  // The account, not the mail server, reports the full disk, named.
  std::string path = data_dir_ + "/data/postvane.summary";
  for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 2))
    path.insert(at, "\\");
  const std::string full = "\"StorageErrorMsg\":\"The disk holding " + path + " is full";
  std::string list;
  EXPECT_TRUE(WaitFor(
      [&] {
        return (list = Ask("_object=ConnectionMgr&_action=List")).find(full) != std::string::npos;
      },
      90000))
      << list << "\n"
      << Log();
  EXPECT_NE(std::string::npos, list.find("\"ImapErrorMsg\":\"\"")) << list;
  EXPECT_NE(std::string::npos,
            Ask("_object=ShowAll&_action=StatusMessage").find("\"ConnectionStatusMsg\":\"Error"));
  EXPECT_LT(MailCount(), 300);
  // Room again: the next pass stores the rest and the words go. A wake
  // that comes before the thread waits is lost: it is woken until it reads.
  ASSERT_TRUE(disk.Resize("64m"));
  const int64_t before = MailCount();
  EXPECT_TRUE(WaitFor(
      [&] {
        Ask("_object=ShowAll&_action=Refresh");
        return MailCount() > before;
      },
      90000))
      << Log();
  EXPECT_TRUE(WaitFor([] { return MailCount() == 300; }, 90000)) << MailCount() << " mails\n"
                                                                 << Log();
  EXPECT_TRUE(WaitFor([&] {
    return Ask("_object=ConnectionMgr&_action=List").find("\"StorageErrorMsg\":\"\"") !=
           std::string::npos;
  })) << Ask("_object=ConnectionMgr&_action=List");
  TerminateInOrder(program);
}

}  // namespace
