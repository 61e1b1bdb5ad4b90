/*
 * Tests the PrefMgr web object, one served HTTP request per query. It covers reading preferences
 * back as exact text, saving them, and refusing bad values with a reason. It also checks that a
 * failed write leaves rows and cached values untouched, and how the side-bar passcode changes. Ask
 * sends a GET to the PrefMgr object and keeps only the body, while Row reads the stored
 * preferences table directly, so each test can compare the answer with what was written. Accounts
 * must be added before a save names them in filterAccountId.
 */
#include "app/web/prefmgr.h"

#include <filesystem>
#include <map>
#include <string>

#include "web_fixture.h"

namespace {

using namespace webtest;

// The answer when nothing has been saved and there are no accounts: every field at its default, an
// empty accountlist and filterAccountId 0, all wrapped in parentheses.
const char kDefaults[] =
    "({\"showInlineImages\":0, \"showReceivedAttachments\":1, \"contactsPerPage\":30, "
    "\"filesPerPage\":10, \"showSenderEmails\":0, \"sidebarActiveTab\":\"contact\",\"sidebarLock\":0, "
    "\"activeGroup\":\"My Contacts\", \"activeContactType\":\"All\", \"accountlist\":[],"
    "\"filterAccountId\":0})";

class PrefMgrTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The summary database is made before any request, so Row has a preferences table to read.
    MakeSummaryDatabase();
  }
  std::string Ask(const std::string& query) { return BodyOf(Get("/?_object=PrefMgr&" + query)); }
  // Gives "" when no row has that name, which later checks use to prove that nothing was written.
  std::string Row(const std::string& name) {
    return SqliteQuery(SummaryPath(), "SELECT value FROM preferences WHERE name = '" + name + "'");
  }
  // Accounts get ids 1, 2, … in the order they are added, as the expected accountlist shows.
  void AddAccount(const char* email) {
    AccountInfo account;
    account.email.SetAs(email);
    account.password.SetAs("pw");
    ASSERT_EQ(1, gConfigMgr->AddAccount(account));
  }
};

TEST_F(PrefMgrTest, SavedValuesComeBackInTheExactAnswer) {
  EXPECT_EQ(kDefaults, Ask("_action=GetPreferences"));
  AddAccount("a@x.example");
  AddAccount("b\"q@x.example");
  // filterAccountId=2 is taken here only because two accounts exist; with one account the range
  // test refuses 2.
  EXPECT_EQ("1", Ask("_action=SavePreferences&showInlineImages=1&showReceivedAttachments=0&"
                     "showSenderEmails=1&filesPerPage=25&contactsPerPage=40&filterAccountId=2"));
  // Texts of every kind come back escaped, whatever the type's letter case.
  const std::pair<std::string, std::string> kTexts[] = {
      {"ACTIVETAB", "tab%22%5C%3C%2Fscript%3E"}, {"activegroup", "Gr%C3%BC%C3%9Fe"},
      {"ActiveContactType", "%0A%09"}};
  // The three text types are sent in upper, lower and mixed case, and all of them are accepted.
  for (const auto& [type, value] : kTexts)
    EXPECT_EQ("1", Ask("_action=SetBrowserExtPreferences&type=" + type + "&prefData=" + value)) << type;
  // activeaccount is not a text type of this action, so the body is empty rather than "1" or "0".
  EXPECT_EQ("", Ask("_action=SetBrowserExtPreferences&type=activeaccount&prefData=x"));
  EXPECT_EQ("1", Ask("_action=SideBarLockStatus&sidebarLock=1"));

  // In the answer, quotes, backslashes and the slash of </script> are escaped, newline and tab
  // become \n and \t, and UTF-8 letters pass through unchanged.
  const std::string expected =
      "({\"showInlineImages\":1, \"showReceivedAttachments\":0, \"contactsPerPage\":40, "
      "\"filesPerPage\":25, \"showSenderEmails\":1, \"sidebarActiveTab\":\"tab\\\"\\\\<\\/script>\","
      "\"sidebarLock\":1, \"activeGroup\":\"Grüße\", \"activeContactType\":\"\\n\\t\", "
      "\"accountlist\":[{\"accountName\":\"a@x.example\",\"accountId\":1 },"
      "{\"accountName\":\"b\\\"q@x.example\",\"accountId\":2 }],\"filterAccountId\":2})";
  EXPECT_EQ(expected, Ask("_action=GetPreferences"));
  // The rows hold the texts as sent; a new start reads them back.
  EXPECT_EQ("25", Row("files_perpage"));
  EXPECT_EQ("Grüße", Row("active_group"));
  // Building a new configuration and reloading accounts proves that the values come from the rows,
  // not from the earlier object's cache.
  RenewConfig();
  gConfigMgr->LoadAccounts();
  EXPECT_EQ(expected, Ask("_action=GetPreferences"));
  // Unknown actions go to the start page; a POST is answered without length.
  EXPECT_EQ("HTTP/1.0 302 Found\r\nLocation: /index.html\r\n\r\n", Get("/?_object=PrefMgr&_action=Nothing"));
  EXPECT_EQ("1", BodyOf(PostForm("/?_object=PrefMgr", "_action=SideBarLockStatus&sidebarLock=0")));
}

// The trigger aborts only the insert of show_sender_emails. The whole save still answers 0, and
// the earlier show_inline_images row keeps its old value.
TEST_F(PrefMgrTest, AFailedSaveChangesNoRowAndNoCachedValue) {
  // The third of the six rows cannot be written.
  EXPECT_EQ("", SqliteQuery(SummaryPath(),
                            "CREATE TRIGGER refuse BEFORE INSERT ON preferences WHEN "
                            "NEW.name = 'show_sender_emails' BEGIN SELECT RAISE(ABORT, 'no'); END"));
  std::string before = Row("show_inline_images");
  EXPECT_EQ("0", Ask("_action=SavePreferences&showInlineImages=1&showReceivedAttachments=0&"
                     "showSenderEmails=1&filesPerPage=25&contactsPerPage=40&filterAccountId=0"));
  EXPECT_EQ(before, Row("show_inline_images"));
  EXPECT_EQ(kDefaults, Ask("_action=GetPreferences"));
  // The log names the statement that failed.
  EXPECT_NE(std::string::npos, Log().find("INSERT OR REPLACE INTO [preferences]"));

  // Without a database nothing is cached either: the lock stays as it was.
  koString dir;
  PathMgr::GetConfigDir(dir);
  std::string data = std::string(dir.GetString()) + "/data";
  // A file put in place of the data folder keeps the database from opening, so the lock and text
  // actions answer 0.
  std::filesystem::remove_all(data);
  WriteFile(data, "not a folder");
  EXPECT_EQ("0", Ask("_action=SideBarLockStatus&sidebarLock=1"));
  EXPECT_EQ("0", Ask("_action=SetBrowserExtPreferences&type=activetab&prefData=x"));
  EXPECT_EQ(kDefaults, Ask("_action=GetPreferences"));
}

// A value the Settings page would not send is refused with its reason and
// changes nothing: no row, no cached value.
TEST_F(PrefMgrTest, ValuesOutOfRangeOrNotWholeNumbersAreRefusedWithAReason) {
  AddAccount("a@x.example");
  const std::string kPerPage = "Files per page must be a whole number from 1 to 200.";
  const std::pair<std::string, std::string> kCases[] = {
      {"filesPerPage=-1", kPerPage},
      {"filesPerPage=0", kPerPage},
      {"filesPerPage=201", kPerPage},
      {"filesPerPage=4294967297", kPerPage},
      {"filesPerPage=1.5", kPerPage},
      {"filesPerPage=1e2", kPerPage},
      {"filesPerPage=10%20", kPerPage},
      {"filesPerPage=", kPerPage},
      {"contactsPerPage=0", "Contacts per page must be a whole number from 1 to 200."},
      {"showInlineImages=2", "The choice to show pictures that were inside mails is not valid."},
      {"showSenderEmails=-1", "The choice to list only contacts written to is not valid."},
      {"filterAccountId=2", "The account whose mail to show is not one of Postvane's accounts."},
      {"filterAccountId=1x", "The account whose mail to show is not one of Postvane's accounts."},
  };
  const std::map<std::string, std::string> kGood = {
      {"showInlineImages", "1"}, {"showReceivedAttachments", "0"}, {"showSenderEmails", "1"},
      {"filesPerPage", "25"},    {"contactsPerPage", "40"},        {"filterAccountId", "1"}};
  // Taken once, before any refused save, so each case is compared with the same untouched answer.
  const std::string before = Ask("_action=GetPreferences");
  for (const auto& [change, reason] : kCases) {
    std::string query = "_action=SavePreferences";
    const std::string name = change.substr(0, change.find('='));
    // Each case's field replaces its good value among the six. For "filesPerPage=1.5" the query
    // carries filesPerPage=1.5 and the five other good values.
    for (const auto& [parameter, value] : kGood)
      query += "&" + (parameter == name ? change : parameter + "=" + value);
    EXPECT_EQ("0\n" + reason, Ask(query)) << change;
    // files_perpage stays absent even when only another field is bad, so no part of a refused save
    // is written.
    EXPECT_EQ("", Row("files_perpage")) << change;
    EXPECT_EQ(before, Ask("_action=GetPreferences")) << change;
  }
  // 4294967297 is 2^32 + 1, which would read as 1 if cut to 32 bits. Here it is refused and logged
  // as sent.
  EXPECT_NE(std::string::npos, Log().find("Refused filesPerPage: 4294967297"));
  EXPECT_EQ("0\nThe choice to lock the side bar is not valid.",
            Ask("_action=SideBarLockStatus&sidebarLock=01x"));
  // A refused lock value leaves no sidebar_lock row behind.
  EXPECT_EQ("", Row("sidebar_lock"));
  // The good values themselves are taken.
  EXPECT_EQ(
      "1",
      Ask("_action=SavePreferences&showInlineImages=1&showReceivedAttachments=0&showSenderEmails=1&"
          "filesPerPage=25&contactsPerPage=40&filterAccountId=1"));
  EXPECT_EQ("25", Row("files_perpage"));
}

TEST_F(PrefMgrTest, PasscodeChangesOnlyWithTheCurrentOneAndComparesExactly) {
  struct Step {
    std::string query;
    std::string answer;
  } kSteps[] = {
      // Nothing stored: only an empty current passcode changes it.
      {"ValidatePassword&lockPassword=", "1"},
      {"ChangeSidebarPassword&curPassword=x&newPassWord=Secret", "({\"status\":-1})"},
      {"ChangeSidebarPassword&curPassword=&newPassWord=Secret", "({\"status\":1})"},
      {"ValidatePassword&lockPassword=Secret", "1"},
      {"ValidatePassword&lockPassword=secret", "0"},
      {"ValidatePassword&lockPassword=Secret%20", "0"},
      {"ChangeSidebarPassword&curPassword=secret&newPassWord=x", "({\"status\":-1})"},
      {"ChangeSidebarPassword&curPassword=Secret&newPassWord=%C3%A9%3D%0A", "({\"status\":1})"},
      {"ValidatePassword&lockPassword=%C3%A9%3D%0A", "1"},
      {"ValidatePassword&lockPassword=Secret", "0"},
  };
  // Matching is exact: "secret" and "Secret " both fail against "Secret". A passcode holding é,
  // '=' and a newline is stored and matched as sent.
  for (const Step& step : kSteps) EXPECT_EQ(step.answer, Ask("_action=" + step.query)) << step.query;
}

}  // namespace
