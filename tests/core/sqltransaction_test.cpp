#include "core/sqltransaction.h"

#include <gtest/gtest.h>

#include <string>

#include "core/ksqlite.h"
#include "core/sqlitemgr.h"
#include "support/log_capture.h"
#include "support/peers.h"

namespace {

class SqlTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db_.Open(dir_.File("t.db").c_str(), 0), 1);
    ASSERT_EQ(SQLiteMgr::ExecuteQuery(&db_, "PRAGMA foreign_keys = ON"), 1);
    ASSERT_EQ(SQLiteMgr::ExecuteQuery(&db_, "CREATE TABLE p (id INTEGER PRIMARY KEY)"), 1);
    // A row naming a missing parent fails only the commit.
    ASSERT_EQ(SQLiteMgr::ExecuteQuery(&db_, "CREATE TABLE c (p INTEGER REFERENCES p(id) "
                                            "DEFERRABLE INITIALLY DEFERRED)"),
              1);
  }

  int Rows() {
    koStatement s(&db_, "SELECT count(*) n FROM p");
    return s.Step() && s.HasRow() ? db_.GetInt(s.Handle(), "n") : -1;
  }
  int Insert(int id) {
    koStatement s(&db_, "INSERT INTO p VALUES (?)");
    return s.Int(id).Step() ? 1 : 0;
  }
  // Records "ErrMsg:<message>" logged since the log held `from` bytes.
  int Logged(const std::string& message, size_t from = 0) {
    std::string text = log_.Text(), line = "ErrMsg:" + message + "\n";
    int n = 0;
    for (size_t at = text.find(line, from); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  pvtest::TempDir dir_;
  LogCapture log_{dir_.File("postvane.log")};
  koSQLite db_{gLog};
};

TEST_F(SqlTransactionTest, CommitKeepsAndEveryOtherEndUndoes) {
  {
    SQLiteTransaction t(&db_);
    ASSERT_TRUE(t.Began());
    ASSERT_EQ(Insert(1), 1);
    EXPECT_EQ(t.Commit(), 1);
    EXPECT_FALSE(t.Began());
    EXPECT_EQ(t.Commit(), 0);
  }
  {
    SQLiteTransaction t(&db_);
    ASSERT_EQ(Insert(2), 1);
  }  // an early exit
  {
    SQLiteTransaction t(&db_);
    ASSERT_EQ(Insert(3), 1);
    t.Rollback();
    EXPECT_FALSE(t.RollbackFailed());
    EXPECT_EQ(t.Commit(), 0);
  }
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(log_.Text(), "");
}

// Each failed step is logged with its statement, then with its label when
// the caller's set has one; the connection is never left in a transaction.
TEST_F(SqlTransactionTest, FailuresAreLoggedWithTheStepsLabel) {
  const SQLiteTransaction::Labels kCalled = {"B", "E", "R"};
  const SQLiteTransaction::Labels kSilent = {nullptr, nullptr, nullptr};
  const struct {
    const char* fault;  // "begin", "commit" or "rollback"
    const SQLiteTransaction::Labels* labels;
    const char* statement;
    const char* label;
  } cases[] = {
      {"begin", &kCalled, SQLiteMgr::kBeginTransaction, "B"},
      {"commit", &kCalled, SQLiteMgr::kEndTransaction, "E"},
      {"rollback", &kCalled, SQLiteMgr::kRollbackTransaction, "R"},
      {"rollback", &SQLiteTransaction::kShortLabels, SQLiteMgr::kRollbackTransaction, "ROLLBACK_TRANS"},
      {"commit", &kSilent, SQLiteMgr::kEndTransaction, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + (c.label != nullptr ? c.label : "(no label)"));
    const size_t from = log_.Text().size();
    if (std::string(c.fault) == "begin") {
      // The outer transaction is not the inner one's to end.
      SQLiteTransaction outer(&db_);
      ASSERT_EQ(Insert(10), 1);
      {
        SQLiteTransaction inner(&db_, *c.labels);
        EXPECT_FALSE(inner.Began());
        EXPECT_EQ(inner.Commit(), 0);
      }
      EXPECT_EQ(outer.Commit(), 1);
      ASSERT_EQ(SQLiteMgr::ExecuteQuery(&db_, "DELETE FROM p WHERE id = 10"), 1);
    } else if (std::string(c.fault) == "commit") {
      SQLiteTransaction t(&db_, *c.labels);
      ASSERT_EQ(Insert(20), 1);
      ASSERT_EQ(SQLiteMgr::ExecuteQuery(&db_, "INSERT INTO c VALUES (99)"), 1);
      EXPECT_EQ(t.Commit(), 0);
      EXPECT_EQ(Logged(SQLiteMgr::kRollbackTransaction, from), 0);
      EXPECT_FALSE(t.RollbackFailed());
    } else {
      SQLiteTransaction t(&db_, *c.labels);
      // Ended behind the object's back: its rollback finds nothing to undo.
      ASSERT_EQ(SQLiteMgr::ExecuteQuery(&db_, "COMMIT"), 1);
      t.Rollback();
      EXPECT_TRUE(t.RollbackFailed());
    }
    EXPECT_EQ(Logged(c.statement, from), 1) << log_.Text();
    if (c.label != nullptr) {
      EXPECT_EQ(Logged(c.label, from), 1) << log_.Text();
    }
    EXPECT_EQ(Rows(), 0);
    // A new transaction begins: none was left open.
    SQLiteTransaction next(&db_);
    EXPECT_TRUE(next.Began());
  }
}

}  // namespace
