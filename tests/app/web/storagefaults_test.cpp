// A disk that refuses the program's writes is said on every answer the
// pages read (the account list, the status line, the account's details) as
// the disk's fault, naming the file and what to do, never as the mail
// server's; and it is taken back once writes succeed again. The faults are
// real: a small file system of its own that is full, an immutable file, a
// database whose pages were overwritten.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "app/store/storagefaults.h"
#include "core/kfile.h"
#include "showall_fixture.h"
#include "support/lsan_gio.h"
#include "support/small_disk.h"

namespace {

using namespace webtest;
using pvtest::SmallDisk;
namespace fs = std::filesystem;

// Sets or clears the immutable flag, which makes a file read-only even for
// root. false where the file system has no such flag.
bool SetImmutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

class StorageFaultTest : public ShowAllTest {
 protected:
  void SetUp() override {
    ShowAllTest::SetUp();
    if (HasFatalFailure()) return;
    // As the program keeps it.
    koSQLite db(gLog);
    ASSERT_EQ(1, SQLiteMgr::OpenAndInitialize(&db, SQLiteMgr::kSummaryDatabase));
    ASSERT_EQ(1, SQLiteMgr::ExecuteQuery(&db, "PRAGMA journal_mode = WAL"));
  }
  std::string DataFolder() { return SummaryPath().substr(0, SummaryPath().rfind('/')); }
  std::string AttachmentsRoot() {
    koString root;
    PathMgr::GetAttachmentsDir(root);
    return root.GetString();
  }
  // As the account's mail thread stores a mail, with a file of its own.
  bool StoreAsIndexer(int id, int uid) {
    const std::string n = std::to_string(uid);
    StorageFaults::Scope scope(kAccount);
    return TryStore(
        id,
        "From: Bob <bob@example.org>\r\nTo: " + std::string(kAccount) + "\r\nSubject: Note " + n +
            "\r\nMessage-ID: <n" + n +
            "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
            "boundary=\"b\"\r\n\r\n"
            "--b\r\nContent-Type: text/plain\r\n\r\nText.\r\n--b\r\nContent-Type: application/pdf; "
            "name=\"note" +
            n + ".pdf\"\r\nContent-Disposition: attachment\r\n\r\nnote " + n + "\r\n--b--\r\n",
        uid);
  }
  // What the pages read: the account's disk fault and mail error in the
  // list, the status line's text, the details' disk fault.
  struct Shown {
    std::string listed, mail, status, details;
    bool counted;  // the details carry the mail counts
  };
  Shown Read(int id) {
    Json list(BodyOf(Get("/?_object=ConnectionMgr&_action=List")));
    Json status(Ask("_action=StatusMessage"));
    Json details(Ask("_action=GetDiagnostics&id=" + std::to_string(id)));
    return {list["0.StorageErrorMsg"], list["0.ImapErrorMsg"], status["result.ConnectionStatusMsg"],
            details["StorageErrorMsg"], details.At("MailCount") != nullptr};
  }
};

TEST_F(StorageFaultTest, AFaultOfTheDiskIsSaidUntilWritesSucceedAgain) {
  const int id = AddAccount(kAccount);
  const std::string db = SummaryPath();
  std::unique_ptr<SmallDisk> disk;
  std::string kept;  // a sound copy of the database
  struct Case {
    const char* what;
    // false where this machine cannot make the fault.
    std::function<bool()> harm;
    std::function<void()> mend;
    // The words every page shows meanwhile (%p: the file).
    std::string says;
    bool program;  // the program's fault (the status line names it), not the account's
  };
  const std::vector<Case> cases = {
      {"a full disk under the database",
       [&] {
         disk = std::make_unique<SmallDisk>(DataFolder(), "2m");
         if (disk->Mounted()) disk->Fill();
         return disk->Mounted();
       },
       [&] { disk->Free(); },
       "The disk holding " + db + " is full \\([^)]+\\)\\. Free space on the disk holding " + db +
           "; Postvane goes on",
       false},
      {"a read-only database file", [&] { return SetImmutable(db, true); },
       [&] { ASSERT_TRUE(SetImmutable(db, false)); },
       db + " cannot be written \\(attempt to write a readonly database\\)\\. Make it writable",
       false},
      {"a database with damaged pages",
       [&] {
         kept = db + ".sound";
         fs::copy_file(db, kept);
         // The mail table's first page, overwritten.
         const int page = std::stoi(Sql("SELECT rootpage FROM sqlite_master WHERE name = 'mail'"));
         const int size = std::stoi(Sql("PRAGMA page_size"));
         koFile file;
         const std::string junk(size, '\xa5');
         const int64_t at = static_cast<int64_t>(page - 1) * size;
         EXPECT_TRUE(file.Open(db.c_str(), O_WRONLY, 0600) == 1 && file.Seek(at, SEEK_SET) == at &&
                     file.Write(junk.data(), static_cast<unsigned>(size)) == size);
         file.Close();
         return true;
       },
       // Another file in its place: the user's backup.
       [&] { fs::rename(kept, db); },
       "The database " + db +
           " is damaged \\(database disk image is malformed\\)\\. Quit Postvane, then put back",
       true},
      {"a full disk under the saved attachments",
       [&] {
         disk = std::make_unique<SmallDisk>(AttachmentsRoot(), "256k");
         if (disk->Mounted()) disk->Fill();
         return disk->Mounted();
       },
       [&] { disk->Free(); },
       "The disk holding " + AttachmentsRoot() + "/" + kAccount +
           "/recv/attachments/.+ is full \\(No space left on device\\)\\. Free space on the disk "
           "holding ",
       false},
  };
  int uid = 0;
  std::string unmade;
  // A mail before each fault, so that the database has rows to damage.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(StoreAsIndexer(id, ++uid));
    if (!c.harm()) {
      // Mounts and immutable files need root and a recent kernel.
      unmade += std::string(unmade.empty() ? "" : ", ") + c.what;
      disk.reset();
      continue;
    }
    if (HasFatalFailure()) return;
    // The indexer's write fails, and so does a read of damaged pages.
    EXPECT_FALSE(StoreAsIndexer(id, ++uid));
    Shown shown = Read(id);
    const std::regex says(c.says);
    EXPECT_TRUE(std::regex_search(shown.listed, says)) << shown.listed;
    EXPECT_TRUE(std::regex_search(shown.details, says)) << shown.details;
    EXPECT_EQ("", shown.mail) << "told as the mail server's";
    if (c.program) {
      EXPECT_TRUE(std::regex_search(shown.status, std::regex("^Error: " + c.says))) << shown.status;
      // Counts read beside damaged pages are not shown as if all were well.
      EXPECT_FALSE(shown.counted);
    } else {
      // The account's, or the same words where a read met the disk too.
      EXPECT_TRUE(shown.status == "Error: Click for details" ||
                  std::regex_search(shown.status, std::regex("^Error: " + c.says)))
          << shown.status;
    }
    c.mend();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(StoreAsIndexer(id, ++uid));
    shown = Read(id);
    EXPECT_EQ("", shown.listed);
    EXPECT_EQ("", shown.details);
    EXPECT_EQ("", shown.status);
    EXPECT_TRUE(shown.counted);
    disk.reset();
  }
  if (!unmade.empty()) GTEST_SKIP() << "not made on this machine: " << unmade;
}

}  // namespace
