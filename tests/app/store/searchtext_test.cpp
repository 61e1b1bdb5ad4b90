#include "app/store/searchtext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/store/searchindex.h"
#include "app/store/store_fixture.h"

namespace {

TEST(SearchTextTest, FoldsCaseAccentsAndFormsOfEveryScript) {
  const struct {
    const char* text;
    const char* words;
  } kCases[] = {
      {"Überblick", "uberblick"},
      {"überblick ÜBERBLICK uberblick", "uberblick uberblick uberblick"},
      {"Обзор ОБЗОР обзор", "обзор обзор обзор"},
      {"JÄGER Jäger", "jager jager"},
      {"ИВАН Иван", "иван иван"},
      {"cafe\xcc\x81 café CAFÉ", "cafe cafe cafe"},  // combining acute accent
      {"Straße", "strasse"},
      {"İstanbul Ελληνικά", "istanbul ελληνικα"},
      {"\xef\xac\x81le ＡＢＣ１２３ ㎒", "file abc123 mhz"},  // ligature, full width, unit sign
      {"report-2024_final.PDF", "report 2024 final pdf"},
      {"anna.jger@corp.example", "anna jger corp example"},
      {"主题邮件", "主 题 邮 件"},
      {"2024年3月の議事録", "2024 年 3 月 の 議 事 録"},
      {"ファイルを送信", "フ ァ イ ル を 送 信"},
      {"データ", "デ ー タ"},  // voicing marks stay: another sound
      {"회의록입니다", "회 의 록 입 니 다"},
      {"Überblick主题, «обзор»!", "uberblick 主 题 обзор"},
      {"ab\xff"
       "cd",
       "ab cd"},  // invalid byte
      {"", ""},
      {"--- ...", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(SearchText::Folded(c.text), c.words) << c.text;
}

TEST(SearchTextTest, WordsKeepTheirPlaceInTheOriginalText) {
  std::vector<SearchText::Word> words;
  const std::string text = "Über* 主题";
  SearchText::Fold(text.data(), text.size(), words);
  ASSERT_EQ(words.size(), 3u);
  // The query reader looks right after a word for the prefix star.
  EXPECT_EQ(text.substr(words[0].start, words[0].end - words[0].start), "Über");
  EXPECT_EQ(text[words[0].end], '*');
  EXPECT_EQ(text.substr(words[1].start, words[1].end - words[1].start), "主");
  EXPECT_EQ(text.substr(words[2].start, words[2].end - words[2].start), "题");
}

class SearchIndexTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(SearchText::Install(), 1);
  }

  // Rows of fts_file given as subjects (rowid 1, 2, ...), written through the
  // program's connection.
  void AddFiles(koSQLite* db, const std::vector<std::string>& subjects) {
    int id = 0;
    for (const std::string& subject : subjects) {
      koStatement s(db,
                    "INSERT INTO fts_file ([rowid], [from], [to], [subject], [filename], [type]) "
                    "VALUES(?, 'sender@mail.test', 'me@mail.test', ?, 'file.pdf', 'pdf')");
      ASSERT_TRUE(s.Int(++id).Text(subject.c_str()).Step());
    }
  }

  // The rowids that `query` matches, as "1,3".
  std::string Matches(koSQLite* db, const char* query) {
    koStatement s(
        db,
        "SELECT group_concat(rowid) FROM (SELECT rowid FROM fts_file WHERE fts_file MATCH ? "
        "ORDER BY rowid)");
    s.Text(query);
    if (!s.Step() || !s.HasRow()) return "error";
    const unsigned char* text = sqlite3_column_text(*s.Handle(), 0);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }

  const std::vector<std::string> subjects_ = {
      "Überblick 2024",           // 1
      "Обзор рынка",              // 2
      "主题邮件的附件",           // 3
      "ファイルを送ります",       // 4
      "Budget report for March",  // 5
      "Report on the budget",     // 6
      "Cafe\xcc\x81 menu",        // 7: the accent as a combining mark
  };
};

// The queries the search box makes of what people type.
TEST_F(SearchIndexTest, QueriesFindWordsInAnyCaseAccentAndScript) {
  koSQLite* db = OpenWithSchema();
  AddFiles(db, subjects_);
  const struct {
    const char* query;
    const char* rows;
  } kCases[] = {
      {"\"überblick*\"", "1"},    {"\"Überblick*\"", "1"},   {"\"uberblick*\"", "1"},
      {"\"ÜBERBL*\"", "1"},       {"\"обзор*\"", "2"},       {"\"Обзор*\"", "2"},
      {"\"ОБЗОР*\"", "2"},        {"\"主题*\"", "3"},        {"\"邮件\"", "3"},
      {"\"附*\"", "3"},           {"\"ファイル*\"", "4"},    {"\"题主\"", ""},
      {"\"café*\"", "7"},         {"\"CAFE\"", "7"},         {"\"budget\" \"report*\"", "5,6"},
      {"\"budget report\"", "5"}, {"\"report budget\"", ""}, {"\"report*\" NOT \"march*\"", "6"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Matches(db, c.query), c.rows) << c.query;
}

// A database of the older program: its rows were indexed with the old words.
TEST_F(SearchIndexTest, OldRowsAreRewrittenOnceAndAStopLosesNothing) {
  koSQLite* db = OpenWithSchema();
  {
    SearchText::LegacyWords old;
    AddFiles(db, subjects_);
  }
  Exec("DELETE FROM [preferences] WHERE [name] = 'search_words'");
  EXPECT_EQ(Matches(db, "\"überblick*\""), "");
  EXPECT_EQ(Matches(db, "\"budget*\""), "5,6");

  // Stopped after the (empty) contacts and three batches of two files.
  int batches = 0;
  std::vector<SearchIndex::Progress> heard;
  // What the pages are told matches what the rewrite reports.
  auto report = [&](const SearchIndex::Progress& p) {
    heard.push_back(p);
    SearchIndex::Progress shown = {-1, -1};
    EXPECT_EQ(SearchIndex::Running(&shown), 1);
    EXPECT_EQ(shown.done, p.done);
    EXPECT_EQ(shown.total, p.total);
  };
  SearchIndex::Progress idle;
  EXPECT_EQ(SearchIndex::Running(&idle), 0);
  EXPECT_EQ(SearchIndex::Refold(
                db, [&]() { return batches++ < 4; }, report, 2),
            0);
  EXPECT_EQ(SearchIndex::Running(&idle), 0);
  EXPECT_EQ(SearchIndex::IsFolded(db), 0);
  ASSERT_EQ(heard.size(), 5u);
  EXPECT_EQ(heard.back().done, 6);
  EXPECT_EQ(heard.back().total, 7);
  EXPECT_EQ(Matches(db, "\"überblick*\""), "1");
  EXPECT_EQ(Matches(db, "\"café\""), "");  // row 7 not yet
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM fts_file"), 7);

  // The next start goes on from row 7 and marks the rewrite done.
  db = Reopen();
  heard.clear();
  EXPECT_EQ(SearchIndex::Refold(db, nullptr, report, 2), 1);
  EXPECT_EQ(heard.front().done, 6);
  EXPECT_EQ(SearchIndex::IsFolded(db), 1);
  for (const char* query :
       {"\"überblick*\"", "\"ОБЗОР\"", "\"邮件\"", "\"ファイル\"", "\"café\"", "\"budget report\""})
    EXPECT_NE(Matches(db, query), "") << query;
  EXPECT_EQ(Query("SELECT group_concat(subject, '|') FROM fts_file"),
            "Überblick 2024|Обзор рынка|主题邮件的附件|ファイルを送ります|Budget report for "
            "March|Report on the "
            "budget|Cafe\xcc\x81 menu");
  // No word of the old index is left behind: the old whole-run word is gone.
  EXPECT_EQ(Matches(db, "\"主题邮件的附件\""), "3");
  {
    SearchText::LegacyWords old;
    EXPECT_EQ(Matches(db, "Überblick"), "");
  }

  // Once: a later start rewrites nothing.
  heard.clear();
  EXPECT_EQ(SearchIndex::Refold(db, nullptr, report, 2), 1);
  EXPECT_TRUE(heard.empty());
}

TEST_F(SearchIndexTest, NewTablesNeedNoRewrite) {
  koSQLite* db = OpenWithSchema();
  EXPECT_EQ(SearchIndex::IsFolded(db), 1);
  // Statements cannot swap the tokenizer: it takes a pointer from SQL.
  int enabled = -1;
  sqlite3_db_config(Raw(), SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, -1, &enabled);
  EXPECT_EQ(enabled, 0);
}

}  // namespace
