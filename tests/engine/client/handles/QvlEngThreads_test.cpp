// The handle lists under threads: sessions, statements and table handles
// created and deleted side by side, so that a session's end walks the lists
// while other threads empty and fill their own positions. Run under the
// sanitizers, a position read after its object was freed shows here.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <source_location>
#include <thread>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/tables/access/QvlCursor.h"
#include "platform/rtl/String.h"
#include "tests/engine/client/handles/HandleTestSupport.h"

namespace engine {
namespace {
namespace eng_threads {

// Rounds per thread: a few seconds under the sanitizers, more with
// QVL_LONG_TESTS set.
int Rounds(int Short, int Long) { return std::getenv("QVL_LONG_TESTS") != nullptr ? Long : Short; }

class QvlEngThreadsTest : public handles_test::HandleDatabaseTest {
 protected:
  void SetUp() override {
    HandleDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(catalog_test::CreateOrders(Catalog(), u"Orders"), 0);
  }

  // A new session on the test database, or 0.
  int16_t OpenSession() {
    const int16_t hdl = QvlCreateSession(nullptr);
    if (hdl <= 0) return 0;
    if (QvlSessOpenDb(hdl, Db.c_str(), nullptr, nullptr, 40960, 0) != 0) {
      QvlSessDelete(hdl);
      return 0;
    }
    return hdl;
  }

  // Counts what went wrong, and keeps the line of the first; the count
  // must stay 0.
  std::atomic<int> Failures{0};
  std::atomic<uint_least32_t> FirstFailedLine{0};
  void Expect(bool Holds, std::source_location Where = std::source_location::current()) {
    if (Holds) return;
    if (Failures++ == 0) FirstFailedLine = Where.line();
  }
};

TEST_F(QvlEngThreadsTest, SessionsStatementsAndTablesComeAndGoSideBySide) {
  const int endRounds = Rounds(1000, 30000);
  std::atomic<int> ending{0};

  // Sessions that begin and end while the others work: each end walks
  // every statement and table handle of the process. Every fortieth opens the
  // database and leaves statements and table handles for its end to close.
  const auto enders = [&] {
    for (int round = 0; round < endRounds; ++round) {
      const bool full = round % 40 == 0;
      const int16_t s = full ? OpenSession() : QvlCreateSession(nullptr);
      Expect(s > 0);
      if (s <= 0) continue;
      if (full) {
        const int16_t rltn = QvlSessOpenTable(s, u"Orders", nullptr, 15, 0, 0);
        Expect(rltn > 0);
        for (int i = 0; i < 4; ++i) Expect(QvlSessCreateStatement(s) > 0);
        for (int i = 0; i < 2; ++i) Expect(QvlTableCreate(rltn, u"Orders") > 0);
      }
      Expect(QvlSessDelete(s) == 0);
    }
    ++ending;
  };
  // Sessions that keep to themselves and create and delete their own
  // statements, table handles and tables in bursts, as fast as they can.
  const auto churn = [&] {
    const int16_t s = OpenSession();
    Expect(s > 0);
    if (s <= 0) return;
    const int16_t rltn = QvlSessOpenTable(s, u"Orders", nullptr, 15, 0, 0);
    Expect(rltn > 0);
    const String own = u"Own" + platform::rtl::IntToStr(s);
    const String create = u"CREATE TABLE " + own + u" (k INTEGER NOT NULL, v VARCHAR(20), PRIMARY KEY (k))";
    const String insert = u"INSERT INTO " + own + u" (k, v) VALUES (1, 'x')";
    const String drop = u"DROP TABLE " + own;
    std::vector<int32_t> statements;
    std::vector<int32_t> tables;
    while (ending.load() < 2) {
      Expect(handles_test::ExecSql(s, create.c_str()) >= 0);
      Expect(handles_test::ExecSql(s, insert.c_str()) == 1);
      // Made by this session, its table is open in it already.
      const int16_t ownRltn = QvlSessFindRltnHdl(s, own.c_str());
      Expect(ownRltn > 0);
      if (ownRltn > 0) tables.push_back(QvlTableCreate(ownRltn, own.c_str()));
      for (int i = 0; i < 64; ++i) statements.push_back(QvlSessCreateStatement(s));
      for (int i = 0; i < 4; ++i) tables.push_back(QvlTableCreate(rltn, u"Orders"));
      // Another session's end must leave these alone.
      for (const int32_t stmt : statements) Expect(stmt > 0 && QvlStmtDelete(stmt) == 0);
      for (const int32_t table : tables) Expect(table > 0 && QvlTableDelete(table) == 0);
      statements.clear();
      tables.clear();
      Expect(handles_test::ExecSql(s, drop.c_str()) >= 0);
    }
    Expect(QvlSessDelete(s) == 0);
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back(churn);
  for (int i = 0; i < 2; ++i) threads.emplace_back(enders);
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(Failures.load(), 0) << "first at line " << FirstFailedLine.load();
  EXPECT_EQ(GlobalStmtList().Count(), 0);
  int32_t tables = 0;
  for (int32_t hdl = 1; hdl <= kQvlMaxLocalTableHdl; ++hdl) tables += GetCursorOfTableHdl(hdl) != nullptr ? 1 : 0;
  EXPECT_EQ(tables, 0);
}

}  // namespace eng_threads
}  // namespace
}  // namespace engine
