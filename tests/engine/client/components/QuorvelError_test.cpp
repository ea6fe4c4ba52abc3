// Conversion of handle-interface results into the components' exceptions
// (handle failures, engine detail texts, SQL and expression errors) and the
// progress relay with its thread-local owner.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "engine/client/components/QuorvelError.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/tables/catalog/QvlLocSess.h"

namespace engine::components {
namespace {
namespace quorvel_error {

using platform::rtl::StringToUtf8;

// Each test gets its own session, so a last error set in one test cannot reach the next. Library
// is a member and is therefore constructed before SetUp and destroyed after TearDown, which keeps
// every session call inside its lifetime.
class QuorvelErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SessHdl = QvlCreateSession(nullptr);
    ASSERT_GT(SessHdl, 0);
  }
  void TearDown() override { QvlSessDelete(SessHdl); }
  // Looks the session up afresh by handle and dereferences the result unchecked, so it may be
  // called only between SetUp and TearDown.
  TQvlServices& Services() { return *GetLocalSessionByHdl(SessHdl)->Services(); }

  TQvlEngineLibraryScope Library;
  int16_t SessHdl = 0;
};

// Runs Body, which must raise E, and hands the exception back.
template <typename E, typename TBody>
E Raised(TBody&& Body) {
  try {
    Body();
  } catch (const E& e) {
    // Returned by value because the caught object ends with the handler. The copy has exactly type
    // E, so anything a derived exception adds is lost; name the derived type to inspect it.
    return e;
  }
  // Stands after the try block, so the handler above cannot catch it even when E is a base of
  // std::logic_error. An exception of another type passes through Raised unchanged.
  throw std::logic_error("the expected exception was not raised");
}

TEST_F(QuorvelErrorTest, HandleFailuresRaiseThePlainErrorWithoutTheSessionsDetail) {
  // A detail must be pending, or its absence from the messages below would prove nothing.
  Services().SetLastError(37, {u"x.abc"});
  for (const int16_t code : {-101, -102, -104, -105, -106, -107, -108, -203}) {
    try {
      QvlResultError(SessHdl, u"Reading", code);
      FAIL() << "no exception for " << code;
    } catch (const EQuorvelError&) {
      // This handler comes before the EDatabaseError one, so the more specific type cannot be
      // accepted there as the plain error.
      FAIL() << "an engine error for the handle failure " << code;
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.Message().find(u"x.abc"), String::npos) << code;
    }
  }
  const auto e = Raised<EDatabaseError>([&] { QvlResultError(SessHdl, u"Reading", -101); });
  EXPECT_EQ(e.Message(), u"Reading: The table handle is invalid");
}

// Detail decides whether an engine detail is pending. For -100 the detail replaces the general
// text, while for -12 it follows the code's own text after a full stop. Reason is the negated
// detail number, 37 giving -37, or 0 without a detail.
TEST_F(QuorvelErrorTest, ConversionTable) {
  struct TCase {
    bool Detail;
    int16_t Code;
    const char16_t* Message;
    int16_t Reason;
  };
  const TCase cases[] = {
      {false, -100, u"Ctx: Error in Quorvel Engine", 0},
      {true, -100, u"Ctx: File not found or access denied: \"x.abc\"", -37},
      {false, -12, u"Ctx: Wrong password", 0},
      {true, -12, u"Ctx: Wrong password. File not found or access denied: \"x.abc\"", -37},
  };
  for (const TCase& c : cases) {
    // All cases share one session, so the detail of the previous case has to go before a case
    // without one.
    Services().ClearLastError();
    if (c.Detail) Services().SetLastError(37, {u"x.abc"});
    const auto e = Raised<EQuorvelError>([&] { QvlResultError(SessHdl, u"Ctx", c.Code); });
    EXPECT_EQ(e.Message(), c.Message) << c.Code;
    EXPECT_EQ(e.QvlError(), c.Code);
    EXPECT_EQ(e.Reason(), c.Reason) << StringToUtf8(c.Message);
  }
}

TEST_F(QuorvelErrorTest, FormattedAndConditionalConversions) {
  const auto e = Raised<EQuorvelError>(
      [&] { QvlResultErrorFmt(SessHdl, u"Opening table \"%s\" (%d)", {u"T", 3}, -12); });
  EXPECT_EQ(e.Message(), u"Opening table \"T\" (3): Wrong password");
  // Zero and positive results count as success; only the negative code below raises.
  EXPECT_NO_THROW(QvlCheckResult(0, SessHdl, u"Ctx"));
  EXPECT_NO_THROW(QvlCheckResult(7, SessHdl, u"Ctx"));
  EXPECT_THROW(QvlCheckResult(-12, SessHdl, u"Ctx"), EQuorvelError);
}

// Rows and columns count from 1, and the column itself is excluded: column 5 of "FROM x" gives the
// four characters "FROM". Column 7, one past the six characters, still gives the whole row, but
// column 8 gives nothing. CR, LF and CRLF each end one row, so in "A\r\n\r\nB" row 2 is empty and
// B is row 3.
TEST(SqlErrorPieceTest, CutsTheRowUpToTheColumnUnderEveryLineBreak) {
  struct TCase {
    const char16_t* Sql;
    int32_t Row, Col;
    const char16_t* Piece;
  };
  const TCase cases[] = {
      {u"SELECT *\rFROM x", 2, 5, u"FROM"},
      {u"SELECT *\nFROM x", 2, 5, u"FROM"},
      {u"SELECT *\r\nFROM x", 2, 5, u"FROM"},
      {u"SELECT *\r\nFROM x", 1, 1, u""},
      {u"SELECT *\r\nFROM x", 2, 7, u"FROM x"},  // an error at the row's end
      {u"SELECT *\r\nFROM x", 2, 8, u""},        // past the row
      {u"SELECT *\r\nFROM x", 3, 1, u""},        // past the text
      {u"SELECT *\r\nFROM x", 0, 1, u""},
      {u"SELECT *\r\nFROM x", 1, 0, u""},
      {u"SELECT *\r\nFROM x", 2, 2147483647, u""},
      {u"", 1, 1, u""},
      {u"A\r\n\r\nB", 2, 1, u""},
      {u"A\r\n\r\nB", 3, 2, u"B"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(SqlErrorPiece(c.Sql, c.Row, c.Col), c.Piece)
        << StringToUtf8(c.Sql) << " " << c.Row << "," << c.Col;
}

TEST(SqlErrorPieceTest, TheTextAfterPasswordNeverShows) {
  // The column refers to the original text: 34 lies just behind its 33 characters, although the
  // masked result is shorter.
  EXPECT_EQ(SqlErrorPiece(u"ALTER TABLE t PASSWORD 'geheim' X", 1, 34), u"ALTER TABLE t PASSWORD '***' X");
  // The keyword stands on row 1 and its text on row 2, so masking cannot look at the cut row
  // alone. Case does not matter, a doubled quote belongs to the text, and double quotes come out
  // as single ones.
  EXPECT_EQ(SqlErrorPiece(u"CREATE TABLE t password\r\n\"geh\"\"eim\" (", 2, 13), u"'***' (");
  // Cut inside the text: a piece of it shows as *** only.
  EXPECT_EQ(SqlErrorPiece(u"ALTER TABLE t PASSWORD 'geheim' X", 1, 27), u"ALTER TABLE t PASSWORD ***");
  // An unterminated text runs to the end of the statement.
  EXPECT_EQ(SqlErrorPiece(u"ALTER TABLE t PASSWORD 'geh", 1, 28), u"ALTER TABLE t PASSWORD '***'");
  // Column 26 cuts after 'g, inside the text, so the mask appears without quotes, unlike column 28
  // at the statement's end.
  EXPECT_EQ(SqlErrorPiece(u"ALTER TABLE t PASSWORD 'geh", 1, 26), u"ALTER TABLE t PASSWORD ***");
  // A literal that only holds the word, and a longer word, are left alone.
  EXPECT_EQ(SqlErrorPiece(u"SELECT 'PASSWORD' 'a' FROM t", 1, 22), u"SELECT 'PASSWORD' 'a'");
  EXPECT_EQ(SqlErrorPiece(u"SELECT PASSWORDS 'a' FROM t", 1, 21), u"SELECT PASSWORDS 'a'");
}

TEST_F(QuorvelErrorTest, SqlErrorCarriesRowColumnPieceAndDetail) {
  Services().SetLastError(37, {u"x.abc"});
  const auto e = Raised<EQuorvelSQLError>([&] { QvlSQLErrorAt(SessHdl, 2, 5, u"SELECT *\r\nFROM x"); });
  EXPECT_EQ(e.ErrorRow(), 2);
  EXPECT_EQ(e.ErrorCol(), 5);
  EXPECT_EQ(e.QvlError(), -59);
  EXPECT_EQ(e.Reason(), -37);
  // The piece "FROM" gets a line of its own between the position and the detail, and a full stop
  // closes the message.
  EXPECT_EQ(e.Message(),
            u"The SQL command has an error at row 2, column 5: \r\nFROM\r\nFile not found or access denied: "
            u"\"x.abc\".");
}

TEST_F(QuorvelErrorTest, ExpressionErrorCutsThePositionTextAndNeverReadsPastIt) {
  // Position 3 is the zero-based index of the last character kept, so the error line is "Name",
  // four characters.
  Services().SetLastError(37, u"Name + 1", 3, {u"x.abc"});
  const auto e = Raised<EQuorvelExpressionError>([&] { QvlExpressionError(SessHdl, u"Name + 1", -100); });
  EXPECT_EQ(e.Expression(), u"Name + 1");
  EXPECT_EQ(e.ErrorLine(), u"Name");
  EXPECT_EQ(e.ErrorReason(), u"File not found or access denied: \"x.abc\"");
  EXPECT_EQ(e.QvlError(), -100);
  EXPECT_EQ(e.Message(), u"Error in Quorvel Engine\r\nName + 1\r\nHinter\r\nName\r\nFile not found or access "
                         u"denied: \"x.abc\"");

  // A position behind the end keeps the whole expression, and the negative one further down keeps
  // nothing.
  Services().SetLastError(37, u"Name", 30000, {u"x.abc"});
  EXPECT_EQ(Raised<EQuorvelExpressionError>([&] { QvlExpressionError(SessHdl, u"Name", -100); }).ErrorLine(),
            u"Name");
  Services().SetLastError(37, u"Name", -5, {u"x.abc"});
  EXPECT_EQ(Raised<EQuorvelExpressionError>([&] { QvlExpressionError(SessHdl, u"Name", -100); }).ErrorLine(),
            u"");
}

// A total of zero or less counts as finished and gives 100. For 30000000 of 40000000 the product
// with 100 is 3000000000, more than an int32_t holds, so 75 comes out only with wider arithmetic.
TEST(ProgressRelayTest, PercentagesAreClampedAndNeverOverflow) {
  struct TCase {
    int32_t Done, Total;
    uint8_t Percent;
  };
  const TCase cases[] = {
      {0, 0, 100},          {5, 0, 100},        {5, -3, 100},         {0, 10, 0},
      {5, 10, 50},          {10, 10, 100},      {30, 10, 100},        {-4, 10, 0},
      {30000000, 40000000, 75}, {2147483647, 2147483647, 100}, {1, 3, 33},
  };
  for (const TCase& c : cases) EXPECT_EQ(ProgressPercent(c.Done, c.Total), c.Percent) << c.Done << "/" << c.Total;
}

// The relay returns 1 when the handler asks to stop and 0 otherwise, also when there is no owner
// or the owner has no handler.
TEST(ProgressRelayTest, TheThreadsOwnerHearsAndCanStop) {
  TQvlProgressOwner owner;
  std::vector<int> heard;
  bool stopAt50 = true;
  owner.OnProgress = [&](TQvlProgressOwner& Sender, uint8_t Percent, bool& Stop) {
    EXPECT_EQ(&Sender, &owner);
    heard.push_back(Percent);
    Stop = stopAt50 && Percent == 50;
  };
  EXPECT_EQ(QvlProgressRelay(1, 2), 0) << "no owner yet";
  {
    // The owner is registered for this thread only while the guard lives.
    TQvlProgressOwnerGuard guard(&owner);
    EXPECT_EQ(QvlProgressRelay(1, 4), 0);
    EXPECT_EQ(QvlProgressRelay(1, 2), 1);
    EXPECT_EQ(QvlProgressRelay(0, 0), 0);
    // Another thread has no owner of its own.
    std::thread([] { EXPECT_EQ(ThreadProgressOwner(), nullptr); }).join();
  }
  EXPECT_EQ(ThreadProgressOwner(), nullptr);
  // Checked before the QvlProgressRelay2 calls, since the first of them reaches the same handler
  // and adds another 50. The final 100 comes from the call with 0 of 0.
  EXPECT_EQ(heard, (std::vector<int>{25, 50, 100}));
  EXPECT_EQ(QvlProgressRelay2(1, 2, &owner), 1);
  EXPECT_EQ(QvlProgressRelay2(1, 2, nullptr), 0);
  TQvlProgressOwner silent;
  EXPECT_EQ(QvlProgressRelay2(1, 2, &silent), 0);
}

TEST(ProgressRelayTest, TheOwnerIsResetWhenTheOperationFails) {
  TQvlProgressOwner owner;
  try {
    // Unwinding destroys the guard before the handler runs, and that must clear the thread's
    // owner.
    TQvlProgressOwnerGuard guard(&owner);
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ThreadProgressOwner(), nullptr);
}

}  // namespace quorvel_error
}  // namespace
}  // namespace engine::components
