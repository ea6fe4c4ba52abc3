// The test server program against requests that no client library sends:
// sizes and counts that claim more than the request carries are answered
// as bad requests on a connection that goes on; and a stop while requests
// wait on other connections' transactions ends at once, with those
// transactions rolled back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/client/remote/QvlRemSess.h"
#include "tests/engine/client/handles/HandleTestSupport.h"
#include "tests/engine/client/remote/TestServerClient.h"

using namespace engine;
using namespace remotetest;
using platform::rtl::String;

namespace {
namespace test_server {

constexpr int16_t kBadRequest = kQvlResultCommError;

// A raw connection with a session on database "db", a table t with one row
// (k INTEGER, b LONGVARBINARY), a table handle on it, and a statement whose
// binary parameter p sets b.
class QvlTestServerRequestTest : public TTestServerFixture {
 protected:
  void SetUp() override {
    TTestServerFixture::SetUp();
    StartServer();
    // A fatal assertion in StartServer returns only from there, and without a server every step
    // below would fail too.
    if (HasFatalFailure()) return;
    Conn = std::make_unique<TRawConnection>(SocketPath);
    ASSERT_TRUE(Conn->IsOpen());
    Sess = TRawConnection::Result16(Conn->Call(Request(kQvlReqCreateSession, [](TQvlFormatter& f) {
      f.WriteZTWideString(u"db");
      f.WriteInt16(kQvlInterfaceVersion);
      f.WriteInt16(kQvlInterfaceVersion);
    })));
    ASSERT_GT(Sess, 0);
    ASSERT_EQ(Call16(1000, [&](TQvlFormatter& f) {
                f.WriteInt16(Sess);
                f.WriteInt16(0);
                f.WriteZTWideString(u"db");
                f.WriteInt16(0);
                f.WriteInt16(1);
                f.WriteZTWideString(u"");
              }),
              0);
    ASSERT_EQ(Call16(1001, [&](TQvlFormatter& f) {
                f.WriteInt16(Sess);
                f.WriteZTWideString(u"db");
                f.WriteZTWideString(u"");
                f.WriteZTWideString(u"");
                f.WriteWord(0);
              }),
              0);
    for (const char16_t* sql : {u"CREATE TABLE t (k INTEGER NOT NULL, b LONGVARBINARY, PRIMARY KEY (k))",
                                u"INSERT INTO t (k) VALUES (1)"}) {
      const int32_t stmt = NewStatement(sql);
      // Code 4008 executes the statement. A negative result is an error, zero or more the number
      // of rows affected, so the CREATE and the INSERT both pass the same check.
      ASSERT_GE(Call32(4008, [&](TQvlFormatter& f) { f.WriteInt32(stmt); }), 0);
    }
    // The lookup (1040) succeeds only if the session already has t open; otherwise 1011 opens it.
    // Either way a relation handle comes back, which 3000 below turns into a table handle.
    Rltn = Call16(1040, [&](TQvlFormatter& f) {
      f.WriteInt16(Sess);
      f.WriteZTWideString(u"t");
    });
    if (Rltn <= 0) {
      Rltn = Call16(1011, [&](TQvlFormatter& f) {
        f.WriteInt16(Sess);
        f.WriteZTWideString(u"t");
        f.WriteZTWideString(u"");
        f.WriteWord(15);
        f.WriteInt16(0);
        f.WriteInt16(0);
      });
    }
    ASSERT_GT(Rltn, 0);
    Table = Call32(3000, [&](TQvlFormatter& f) {
      f.WriteInt16(Rltn);
      f.WriteZTWideString(u"t");
    });
    ASSERT_GT(Table, 0);
    // Left unprepared on purpose: p has to be declared as a binary parameter (4005) before the
    // prepare (4007) that follows.
    Stmt = NewStatement(u"UPDATE t SET b = :p WHERE k = 1", false);
    ASSERT_EQ(Call16(4005, [&](TQvlFormatter& f) {
                f.WriteInt32(Stmt);
                f.WriteZTWideString(u"p");
                f.WriteInt16(11);
                f.WriteInt16(0);
              }),
              0);
    ASSERT_EQ(Call16(4007, [&](TQvlFormatter& f) {
                f.WriteInt32(Stmt);
                f.WriteInt16(0);
              }),
              0);
  }

  // The caller has to choose the width that belongs to the code: session and relation handles and
  // plain result codes come back in 16 bits, table and statement handles and the row count of an
  // execution in 32, which Call32 reads.
  int16_t Call16(int16_t Code, const std::function<void(TQvlFormatter&)>& Write) {
    return TRawConnection::Result16(Conn->Call(Request(Code, Write)));
  }
  int32_t Call32(int16_t Code, const std::function<void(TQvlFormatter&)>& Write) {
    return TRawConnection::Result32(Conn->Call(Request(Code, Write)));
  }

  // A statement with Sql, prepared when Prepare: its handle.
  int32_t NewStatement(const char16_t* Sql, bool Prepare = true) {
    const int32_t stmt = Call32(1042, [&](TQvlFormatter& f) { f.WriteInt16(Sess); });
    // Expectations instead of assertions, since gtest's fatal assertions work only in functions
    // that return void. The caller goes on with whatever handle came back.
    EXPECT_GT(stmt, 0);
    EXPECT_EQ(Call16(4004,
                     [&](TQvlFormatter& f) {
                       f.WriteInt32(stmt);
                       // The text travels with a 32-bit count in front instead of a terminator.
                       // The case "text: a count beyond the request" writes such a count by hand.
                       f.WriteLPWideString(Sql);
                     }),
              0);
    if (Prepare) {
      EXPECT_EQ(Call16(4007,
                       [&](TQvlFormatter& f) {
                         f.WriteInt32(stmt);
                         f.WriteInt16(0);
                       }),
                0);
    }
    return stmt;
  }

  std::unique_ptr<TRawConnection> Conn;
  int16_t Sess = 0;
  int16_t Rltn = 0;
  int32_t Table = 0;
  int32_t Stmt = 0;
};

TEST_F(QvlTestServerRequestTest, AParameterSizeBeyondItsValueIsABadRequest) {
  const auto setParam = [&](const char16_t* Value, int32_t Size) {
    return Call16(4006, [&](TQvlFormatter& f) {
      f.WriteInt32(Stmt);
      f.WriteZTWideString(u"p");
      f.WriteZTWideString(Value);
      f.WriteInt32(Size);
    });
  };
  // The value "ab" came as four bytes and its terminator.
  for (const int32_t size : {7, 100, 1 << 20, INT_MAX}) {
    SCOPED_TRACE(size);
    // The request carries six bytes for the value, four of text and two of terminator, so 7 is the
    // first size beyond them. INT_MAX is there for sums that would overflow if the server added
    // anything to the size.
    EXPECT_EQ(setParam(u"ab", size), kBadRequest);
    EXPECT_TRUE(Conn->Healthy()) << "the connection goes on";
  }
  // The refusals must not have spoiled the statement: the exact size is accepted, and the
  // execution updates the one row of t.
  EXPECT_EQ(setParam(u"ab", 4), 0);
  EXPECT_EQ(Call32(4008, [&](TQvlFormatter& f) { f.WriteInt32(Stmt); }), 1);
  EXPECT_EQ(setParam(u"ab", -1), 0) << "NULL";
  EXPECT_EQ(setParam(u"", 0), 0);
}

// Every request whose size, count or offset claims more than it carries.
TEST_F(QvlTestServerRequestTest, SizesCountsAndOffsetsBeyondTheRequestAreBadRequests) {
  struct TCase {
    const char* Name;
    int16_t Code;
    std::function<void(TQvlFormatter&)> Write;
  };
  // The data that the cases send: ten bytes, to be set against much larger claims.
  const std::vector<uint8_t> ten(10, 7);
  const std::vector<TCase> cases = {
      {"tokenize: more handles than sent", 1030,
       [&](TQvlFormatter& f) {
         f.WriteInt16(Sess);
         f.WriteInt32(1000);
         // One handle of four bytes follows a count that calls for 1000 of them, 4000 bytes in
         // all.
         f.WriteInt32(Table);
         f.WriteInt16(0);
         f.WriteZTWideString(u"k = 1");
         f.WriteInt32(100);
       }},
      {"range: buffer size beyond the keys", 3035,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         // The size stands in a field of its own, apart from the length that each block of data
         // carries. The server has to compare the two, or it would read 5000 bytes from a key of
         // ten; the locate, links and set record cases work the same way.
         f.WriteInt32(5000);
         f.WriteLPData(ten.data(), 10);
         f.WriteLPData(ten.data(), 10);
         f.WriteInt16(1);
         f.WriteInt16(1);
       }},
      {"export: more columns than sent", 3043,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         f.WriteZTWideString(u"x");
         f.WriteInt32(100);
         // Four bytes are room for two 16-bit column numbers, against the hundred announced.
         f.WriteLPData(ten.data(), 4);
         f.WriteZTWideString(u"");
       }},
      {"locate: record size beyond the record", 3059,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         f.WriteZTWideString(u"");
         f.WriteInt32(5000);
         f.WriteLPData(ten.data(), 10);
         f.WriteInt16(1);
         f.WriteBool(false);
       }},
      {"links: record size beyond the record", 3067,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         f.WriteInt32(5000);
         f.WriteLPData(ten.data(), 10);
         f.WriteZTWideString(u"b");
       }},
      {"set record: size beyond the record", 3088,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         f.WriteInt32(5000);
         f.WriteLPData(ten.data(), 10);
       }},
      {"full-text search: a block of another size", 3072,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         // Here no separate size is sent: the length of the block itself is what does not fit.
         f.WriteLPData(ten.data(), 10);
         f.WriteWord(0);
       }},
      {"blob chunk: a negative count", 3501,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         // In the three 3501 cases the fields are table, offset and count. The first two vary the
         // count with a valid offset, the third the offset with a valid count, so each refusal has
         // a single cause.
         f.WriteInt32(0);
         f.WriteInt32(-5);
       }},
      {"blob chunk: more than a reply carries", 3501,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         f.WriteInt32(0);
         f.WriteInt32(INT_MAX);
       }},
      {"blob chunk: a negative offset", 3501,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         f.WriteInt32(-1);
         f.WriteInt32(10);
       }},
      {"text: a count beyond the request", 4004,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Stmt);
         // A million units would take two million bytes, and one unit follows. The length in bytes
         // has to be checked, not only the count.
         f.WriteInt32(1000000);
         f.WriteInt16(u'S');
       }},
      {"table creation: more fields than sent", 1031,
       [&](TQvlFormatter& f) {
         f.WriteInt16(Sess);
         f.WriteLPWideString(u"x");
         f.WriteInt16(6);
         f.WriteLPWideString(u"");
         f.WriteInt16(0);
         // After the announcement of a hundred fields only an empty string and one 16-bit number
         // are left in the request.
         f.WriteInt32(100);
         f.WriteZTWideString(u"");
         f.WriteInt16(SHRT_MAX);
       }},
      {"a request cut short", 4005,
       [&](TQvlFormatter& f) {
         // SetUp sends the type and the size after the name of the parameter; both are missing
         // here.
         f.WriteInt32(Stmt);
         f.WriteZTWideString(u"q");
       }},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    // All cases share one connection, so a refusal that left unread bytes or a second reply behind
    // would upset the health check or the next case.
    const auto reply = Conn->Call(Request(test.Code, test.Write));
    // The answer is read as 32 bits for every case, even for codes such as 4005 whose normal reply
    // SetUp reads as 16.
    EXPECT_EQ(TRawConnection::Result32(reply), kBadRequest);
    EXPECT_TRUE(Conn->Healthy()) << "the connection goes on";
  }
  // A blob written and read back in chunks of the sizes announced.
  EXPECT_EQ(Call16(3503,
                   [&](TQvlFormatter& f) {
                     f.WriteInt32(Table);
                     f.WriteInt16(2);
                     f.WriteInt32(10);
                   }),
            0);
  // The write was announced with ten bytes for field 2, the column b. Ten bytes starting at 5
  // would end at 15, so the chunk is refused although its own length is correct; this refusal and
  // the health of the connection are all that is checked.
  EXPECT_EQ(Call16(3504,
                   [&](TQvlFormatter& f) {
                     f.WriteInt32(Table);
                     f.WriteInt32(5);
                     f.WriteLPData(ten.data(), 10);
                   }),
            kBadRequest)
      << "a chunk beyond the announced size";
  EXPECT_TRUE(Conn->Healthy());
}

// ---------------------------------------------------------------------------
// Stopping

// Two connections that each hold a table's write lock in a transaction and
// wait for the other's table: a deadlock that only their lock time-outs (ten
// minutes here) would end.
class QvlTestServerStopTest : public TTestServerFixture {
 protected:
  void SetUp() override {
    TTestServerFixture::SetUp();
    StartServer();
    if (HasFatalFailure()) return;
    ::setenv("QVL_PIPE_FOLDER", Pipes.c_str(), 1);
  }

  // Create is true only for the first session on a fresh folder. Later sessions, also those after
  // a restart of the server, open the database that is already there. A failed session comes back
  // as its code of zero or less, for the caller to assert on.
  static int16_t Open(bool Create) {
    const int16_t session = QvlCreateSession(u"db@.");
    if (session <= 0) return session;
    if (Create) {
      EXPECT_EQ(QvlSessCreateDatabase(session, 0, u"db", 0, 1, nullptr), 0);
    }
    EXPECT_EQ(QvlSessOpenDb(session, u"db@.", nullptr, nullptr, 40960, 0), 0);
    return session;
  }

  // A table handle of Session on Table, on its first row.
  static int32_t FirstRowOf(int16_t Session, const char16_t* Table) {
    int16_t rltn = QvlSessFindRltnHdl(Session, Table);
    if (rltn <= 0) rltn = QvlSessOpenTable(Session, Table, nullptr, 15, 0, 0);
    const int32_t hdl = rltn > 0 ? QvlTableCreate(rltn, Table) : rltn;
    // The edits in the stop test need a current row, and the handle is on one after this call.
    // When opening failed, the code is returned in place of a handle.
    if (hdl > 0) QvlTableFirst(hdl);
    return hdl;
  }
};

TEST_F(QvlTestServerStopTest, AStopEndsAtOnceWhileRequestsWaitOnEachOthersTransactions) {
  TQvlEngineLibraryScope library;
  const int16_t one = Open(true);
  ASSERT_GT(one, 0);
  for (const char16_t* sql : {u"CREATE TABLE a (k INTEGER NOT NULL, v INTEGER, PRIMARY KEY (k))",
                              u"CREATE TABLE b (k INTEGER NOT NULL, v INTEGER, PRIMARY KEY (k))",
                              u"INSERT INTO a (k, v) VALUES (1, 0)", u"INSERT INTO b (k, v) VALUES (1, 0)"}) {
    ASSERT_GE(handles_test::ExecSql(one, sql), 0);
  }
  const int16_t two = Open(false);
  ASSERT_GT(two, 0);
  // 600000 milliseconds are ten minutes, far longer than the test allows for the stop, so an edit
  // that ends early cannot have ended by its own time-out.
  for (const int16_t session : {one, two}) ASSERT_EQ(QvlSessSetSettings(session, false, false, false, 600000), 0);
  // Both handles are opened and placed on their rows before the updates lock the tables.
  // Afterwards these calls could themselves have to wait, and the test would hang before it
  // reached the edits.
  const int32_t oneOnB = FirstRowOf(one, u"b");
  const int32_t twoOnA = FirstRowOf(two, u"a");
  ASSERT_GT(oneOnB, 0);
  ASSERT_GT(twoOnA, 0);
  ASSERT_EQ(QvlSessBeginTransaction(one), 0);
  // From here session one holds table a, and after the next update session two holds b. The
  // affected row count of 1 confirms that each transaction has really changed something that must
  // be undone.
  ASSERT_EQ(handles_test::ExecSql(one, u"UPDATE a SET v = 1"), 1);
  ASSERT_EQ(QvlSessBeginTransaction(two), 0);
  ASSERT_EQ(handles_test::ExecSql(two, u"UPDATE b SET v = 2"), 1);

  std::atomic<int> answered{0};
  int16_t oneResult = 0;
  int16_t twoResult = 0;
  std::thread first([&] {
    // This edit needs b, which session two holds, while the second thread needs a, held by session
    // one. Neither transaction ends on its own, because both sessions are stuck in these calls.
    oneResult = QvlTableEdit(oneOnB);
    ++answered;
  });
  std::thread second([&] {
    twoResult = QvlTableEdit(twoOnA);
    ++answered;
  });
  // Gives both requests time to reach the server and start waiting. A count above zero would mean
  // that an edit came back instead of being blocked, and the stop below would then prove nothing.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(answered.load(), 0) << "both edits wait";

  // Generous for a loaded machine; the waits alone would last ten minutes.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Server->StopWithin(SIGTERM, 30000));
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Joined only after the stop, as the edits return when the server answers them or goes away. The
  // joins also make the two plain result variables readable here.
  first.join();
  second.join();
  EXPECT_LT(oneResult, 0);
  EXPECT_LT(twoResult, 0);
  RecordProperty("StopMilliseconds", static_cast<int>(millis.count()));
  QvlSessDelete(one);
  QvlSessDelete(two);

  // Both transactions were rolled back by the stop, not by the next opener.
  const auto lines = ReadLogLines(Log);
  // Exactly two, one for each open transaction. The log is read before the server starts again, so
  // lines written by the next run cannot be counted.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& Line) { return Line.find(" rolled back 0") != std::string::npos; }),
            2);
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  const int16_t again = Open(false);
  ASSERT_GT(again, 0);
  // The stopped transactions had set v to 1 in a and to 2 in b. The condition v = 0 finds the row
  // only if the old value is back, so a count of 1 proves the rollback for each table.
  EXPECT_EQ(handles_test::ExecSql(again, u"UPDATE a SET v = 5 WHERE v = 0"), 1);
  EXPECT_EQ(handles_test::ExecSql(again, u"UPDATE b SET v = 5 WHERE v = 0"), 1);
  QvlSessDelete(again);
}

// A statement that would run for ever (a sub-query over a cross join of
// five copies of a 200-row table) ends when the server stops: the server
// exits promptly and the client gets a failure.
TEST_F(QvlTestServerStopTest, AStopEndsALongStatementAtOnce) {
  TQvlEngineLibraryScope library;
  const int16_t one = Open(true);
  ASSERT_GT(one, 0);
  ASSERT_GE(handles_test::ExecSql(one, u"CREATE TABLE Big (k INTEGER NOT NULL, v INTEGER, PRIMARY KEY (k))"), 0);
  // Five copies of 200 rows make 200^5, or 320 billion, combinations. All v are at least 1, so a
  // sum is at least 5 and the search for -1 finds nothing that could end it sooner.
  for (int k = 1; k <= 200; ++k) {
    const std::u16string row = platform::rtl::Utf8ToString(std::to_string(k));
    ASSERT_EQ(handles_test::ExecSql(one, (u"INSERT INTO Big VALUES (" + row + u", " + row + u")").c_str()), 1);
  }
  const auto executions = [&] {
    const auto lines = ReadLogLines(Log);
    // rfind with position 0 matches only at the start of the line, so this counts the log lines
    // that begin with an execute request.
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& Line) { return Line.rfind("request 4008 ", 0) == 0; });
  };
  // A starting count is needed because the statements that filled the table can have left such
  // lines already. Taken before the thread starts, it lets the loop below notice the next one.
  const auto before = executions();
  std::atomic<int32_t> result{0};
  std::thread runner([&] {
    result = handles_test::ExecSql(
        one, u"UPDATE Big SET v = (SELECT COUNT(*) FROM Big a, Big b, Big c, Big d, Big e "
             u"WHERE a.v + b.v + c.v + d.v + e.v = -1)");
  });
  // The server has the statement once its log shows the request.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (executions() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GT(executions(), before);
  const auto start = std::chrono::steady_clock::now();
  // The statement is running at this point, so the stop has to interrupt it; waiting for its end
  // would exceed the limit.
  EXPECT_TRUE(Server->StopWithin(SIGTERM, 10000));
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  runner.join();
  // A completed update would have returned its row count, 200, so a negative value shows that the
  // client learned of the interruption.
  EXPECT_LT(result.load(), 0);
  RecordProperty("StopMilliseconds", static_cast<int>(millis.count()));
  QvlSessDelete(one);
}

}  // namespace test_server
}  // namespace
