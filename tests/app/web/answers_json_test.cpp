// Whatever the summary database holds, every answer the pages read is one
// strict JSON value of valid UTF-8: rows are made hostile behind the
// program's back (bytes that are no UTF-8, zero bytes, quotes, line breaks,
// other control bytes, "</script>") and each list answer is parsed.
#include <sqlite3.h>

#include <string>

#include "fuzz/fuzz_support.h"
#include "support/list_data.h"
#include "web_fixture.h"

namespace {

using namespace webtest;

// 'a', a lone 0xFF, '"', a line break, "</script>", '\', a cut two-byte
// sequence, a vertical tab, DEL, U+2028, a surrogate, a zero byte (where
// the database's readers stop), 'b'.
const char kHostileHex[] = "61FF220A3C2F7363726970743E5CC30B7FE280A8EDA08000" "62";
const char kReplacement[] = "\xEF\xBF\xBD";

// "" when text (without the parentheses some answers carry, which the pages
// drop) is exactly one JSON value in valid UTF-8, else what is wrong. The
// JSON is read by SQLite's json_valid, as strict as RFC 8259 in the SQLite
// of Debian 12 (the test makes sure first); the UTF-8 by the fuzz targets'
// own reader, not by the code under test.
std::string StrictJsonProblem(std::string text) {
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') text = text.substr(1, text.size() - 2);
  if (!pvfuzz::IsUtf8(text, true)) return "not UTF-8";
  sqlite3* db = nullptr;
  sqlite3_stmt* valid = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_prepare_v2(db, "SELECT json_valid(?)", -1, &valid, nullptr);
  sqlite3_bind_text(valid, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  bool ok = sqlite3_step(valid) == SQLITE_ROW && sqlite3_column_int(valid, 0) == 1;
  sqlite3_finalize(valid);
  sqlite3_close(db);
  return ok ? "" : "not JSON";
}

class AnswersJsonTest : public ServerTest {
 protected:
  // Two accounts added as the pages add them, with a little of everything.
  void SetUp() override {
    ServerTest::SetUp();
    MakeSummaryDatabase();
    const int ids[2] = {1, 2};
    for (const char* address : pvtest::kAccounts)
      ASSERT_NE("0", Answer(std::string("_object=ConnectionMgr&_action=Add&password=pw&email=") + address));
    pvtest::ListSizes sizes{60, 12, 10, 12, 2};
    koString attachments;
    PathMgr::GetAttachmentsDir(attachments);
    ASSERT_TRUE(pvtest::Generate(SummaryPath(), attachments.GetString(), ids, sizes));
  }
  // An SQL text expression: before, the hostile bytes, after.
  static std::string Hostile(const std::string& before = "", const std::string& after = "") {
    return "CAST('" + before + "' || X'" + kHostileHex + "' || '" + after + "' AS TEXT)";
  }
  std::string Answer(const std::string& query) { return BodyOf(Get("/?" + query)); }
  std::string Sql(const std::string& sql) { return SqliteQuery(SummaryPath(), sql); }
};

TEST_F(AnswersJsonTest, HostileStoredTextsLeaveEveryAnswerStrictJson) {
  for (const char* lenient : {"[1,]", "{'a':1}", "\"a\tb\"", "{} x", "\"\\x\"", "01"})
    ASSERT_NE("", StrictJsonProblem(lenient)) << "the reader must be strict: " << lenient;
  for (const std::string& change : {
           "UPDATE account SET email = " + Hostile("x' || id || '", "@example.com"),
           "UPDATE mail SET subject = " + Hostile() + ", message_id = " + Hostile("<", ">"),
           "UPDATE file SET file_name = " + Hostile("", ".pdf") + ", file_type = " + Hostile(),
           "UPDATE contact SET name = " + Hostile() + ", notes = " + Hostile() + ", edit_url = " + Hostile(),
           "UPDATE email_address SET address = " + Hostile("", "' || id || '@example.org"),
           "UPDATE tag SET name = " + Hostile("", "' || id || '"),
           "UPDATE [group] SET name = " + Hostile(),
       })
    ASSERT_EQ("", Sql(change)) << change;
  ASSERT_EQ(1, gConfigMgr->LoadAccounts()) << Log();
  Preferences preferences;
  gConfigMgr->GetPreferences(preferences);
  for (koString* text : {&preferences.sidebar_activetab, &preferences.active_group})
    text->SetAs("a\xFF\"\n\x01z");
  gConfigMgr->SetPreferences(preferences);

  const std::string contact = Sql("SELECT min(contact_id) FROM contact_email_link");
  ASSERT_NE("", contact);
  const std::string queries[] = {
      "_object=ConnectionMgr&_action=List",
      "_object=ConnectionMgr&_action=GetAccountDetails&id=1",
      "_object=PrefMgr&_action=GetPreferences",
      "_object=ShowAll&_action=GetStatistics",
      "_object=ShowAll&_action=GetDiagnostics&id=1",
      "_object=ShowAll&_action=DataLoad&pageNo=1&size=small",
      "_object=ShowAll&_action=DataLoad&pageNo=1&search=pdf",
      "_object=ShowAll&_action=DataLoad&pageNo=1&sortKey=sendername&group=subject",
      "_object=ShowAll&_action=ContactLoad&pageNo=1",
      "_object=ShowAll&_action=ContactLoad&pageNo=1&search=example",
      "_object=ShowAll&_action=ContactDetails&mailsPerPage=10&mailPageNo=1&contactid=" + contact,
      "_object=ShowAll&_action=CheckStatus&type=file&pageNo=1&crc=1",
      "_object=ShowAll&_action=CheckStatus&type=contact&pageNo=1&crc=1",
      "_object=ShowAll&_action=CheckStatus&type=details&contactid=" + contact + "&mailsPerPage=10&mailPageNo=1&crc=1",
      "_object=ShowAll&_action=StatusMessage&crc=1",
  };
  for (const std::string& query : queries) {
    const std::string body = Answer(query);
    EXPECT_NE("", body) << query;
    EXPECT_EQ("", StrictJsonProblem(body)) << query << "\n" << body;
  }
  // The hostile texts were read, not left out.
  for (const std::string& query : {queries[0], queries[5], queries[8], queries[10]})
    EXPECT_NE(std::string::npos, Answer(query).find(kReplacement)) << query;
}

}  // namespace
