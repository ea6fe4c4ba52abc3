// A statement ends when its session is cancelled: every statement kind
// checks the session's cancel flag in its row loop and ends with engine
// error 114, whether the flag comes from another thread while it runs or
// stands before it starts; the session then runs statements again.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/sql/exec/QvlStatement.h"
#include "engine/storage/base/QvlMessages.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"
#include "tests/support/DamageSweep.h"

namespace engine {
namespace statement_cancel_test {

using platform::rtl::StringToUtf8;
using stmt_test::Rows;

// A cross join of five copies of the 200-row table tests 3.2e11 rows.
#define QVL_ENDLESS_JOIN u"Big a, Big b, Big c, Big d, Big e WHERE a.v + b.v + c.v + d.v + e.v = -1"

// Statements that run for ever unless cancelled.
const char16_t* const kEndless[] = {
    u"SELECT a.k FROM " QVL_ENDLESS_JOIN,
    u"UPDATE Small SET v = (SELECT COUNT(*) FROM " QVL_ENDLESS_JOIN u")",
    u"DELETE FROM Small WHERE v IN (SELECT a.v FROM " QVL_ENDLESS_JOIN u")",
    u"INSERT INTO Small SELECT a.k, a.v FROM " QVL_ENDLESS_JOIN,
};

// Statements whose own row loop meets a cancel that stood before they began.
const char16_t* const kRowLoops[] = {
    u"UPDATE Big SET v = v + 1",
    u"UPDATE Big SET v = v + 1 WHERE k < 150",
    u"DELETE FROM Big WHERE k < 150",
    u"INSERT INTO Small SELECT k, v FROM Big",
};

class StatementCancel : public stmt_test::SqlDatabaseTest {
 protected:
  void SetUp() override {
    SqlDatabaseTest::SetUp();
    Exec(u"CREATE TABLE Big (k INTEGER NOT NULL, v INTEGER, PRIMARY KEY (k))");
    Exec(u"CREATE TABLE Small (k INTEGER, v INTEGER)");
    for (int32_t k = 1; k <= 200; ++k) {
      const String n = platform::rtl::IntToStr(k);
      Exec(u"INSERT INTO Big VALUES (" + n + u", " + n + u")");
    }
    Exec(u"INSERT INTO Small VALUES (1, 1)");
    Before = {RowsOf(Table(u"Big")), RowsOf(Table(u"Small"))};
  }

  void Exec(const String& Sql) { ASSERT_GE(Run(Sql), 0) << StringToUtf8(Sql) << ": " << S.LastError(); }
  TQvlRelation* Table(const String& Name) {
    return S.Catalog().GetRelation(S.Catalog().TryOpenTable(Name, String(), kQvlRightsAccess, true, false));
  }

  // The statement ended with error 114 and changed nothing; once the flag
  // is cleared the session runs a statement again.
  void ExpectCancelled(const String& Sql, int32_t Result) {
    EXPECT_LT(Result, 0) << StringToUtf8(Sql);
    EXPECT_EQ(S.Services().LastErrorCode(), kMsgOperationCanceled) << StringToUtf8(Sql) << ": " << S.LastError();
    S.Session->CtrlU = false;
    EXPECT_EQ(Before, (std::vector<Rows>{RowsOf(Table(u"Big")), RowsOf(Table(u"Small"))})) << StringToUtf8(Sql);
    EXPECT_EQ(Run(u"UPDATE Small SET v = v"), 1) << S.LastError();
  }

  std::vector<Rows> Before;
};

TEST_F(StatementCancel, AnotherThreadEndsARunningStatement) {
  qvl_test::TWatchdog watchdog;
  uint64_t step = 0;
  for (const char16_t* sql : kEndless) {
    watchdog.Step(++step);
    std::atomic<bool> started{false};
    std::thread canceller([&] {
      while (!started.load()) std::this_thread::yield();
      S.Session->CtrlU = true;
    });
    TQvlStatement statement(&S.Catalog());
    ASSERT_EQ(statement.SetText(sql), 0);
    ASSERT_EQ(statement.Prepare(), 0) << S.LastError();
    started.store(true);
    const int32_t result = statement.Execute();
    canceller.join();
    statement.Unprepare();
    ExpectCancelled(sql, result);
  }
}

TEST_F(StatementCancel, ACancelBeforeTheStartEndsEveryRowLoop) {
  for (const char16_t* sql : kRowLoops) {
    S.Session->CtrlU = true;
    ExpectCancelled(sql, Run(sql));
  }
}

#undef QVL_ENDLESS_JOIN

}  // namespace statement_cancel_test
}  // namespace engine
