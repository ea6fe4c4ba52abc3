// The procedural-language entry points of the handle interface: token
// buffers and their sizes, compile errors, evaluation on a table's row into
// a caller's buffer, procedures, the session and handle checks, the jobs
// functions and the print adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/handles/QvlJobs.h"
#include "engine/sql/pl/QplUnitList.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "platform/rtl/String.h"
#include "tests/engine/client/handles/HandleTestSupport.h"

namespace engine {
namespace {
namespace pl_entry {

// Drives the handle interface's tokenize, evaluate and procedure calls on a local session with a
// one-column table. The path under test has two steps: a source is compiled into a caller's token
// buffer, then that same buffer is handed to evaluation, which writes its value into a second
// caller's buffer. Field expressions also need the cursor placed on a row between the two.
// Failures come back as negative codes, successes as a type code or 0, so the tests compare exact
// numbers and fill buffers with a marker byte to see what was written.
class QvlEngPlTest : public handles_test::HandleDatabaseTest {
 protected:
  void SetUp() override {
    HandleDatabaseTest::SetUp();
    TQvlFieldSpec field{};
    SetFieldSpecText(field, offsetof(TQvlFieldSpec, Name), 41, u"a");
    field.FldType = kQvlTypeLongInt;
    field.Options = 32;
    TQvlTableInfo info{};
    std::u16string(u"Nums").copy(info.FileName, 256);
    std::u16string(u"Quorvel").copy(info.Language, 41);
    info.Level = 6;
    info.Capacity = 100;
    // The table must exist before it can be opened, and the relation handle is needed before a
    // cursor can be built on it.
    ASSERT_EQ(QvlSessCreateTable(SessHdl, &info, nullptr, 1, &field, 0, nullptr, 0, nullptr, 0, nullptr), 0);
    const int16_t rltnHdl = QvlSessOpenTable(SessHdl, u"Nums", nullptr, 15, 0, 0);
    ASSERT_GT(rltnHdl, 0);
    TQvlLocalSession& session = *GetLocalSessionByHdl(SessHdl);
    const TQvlRltnIdx idx = TRelationList::GetRltnIdx(rltnHdl);
    TableHdl =
        CreateTableCursor([&](int32_t Hdl) { return std::make_unique<TQvlCursor>(Hdl, session, idx, u"Nums"); });
    ASSERT_GT(TableHdl, 0);
    TQvlCursor& cursor = *GetCursorOfTableHdl(TableHdl);
    // Row n ends up holding 10 * n, which the expected results below rely on: row 1 is 10, row 3
    // is 30. Each row is begun, filled and confirmed in that order.
    for (const char16_t* value : {u"10", u"20", u"30", u"40", u"50"}) {
      ASSERT_EQ(cursor.Append(), 0);
      ASSERT_EQ(cursor.SetFieldAsStringW(nullptr, u"a", value), 0);
      ASSERT_EQ(cursor.AppendConfirm(), 0);
    }
  }

  // The stream length of Source, tokenized with room to spare.
  int32_t StreamLength(const std::u16string& Source) {
    std::vector<uint8_t> buffer(4096);
    // A success returns the expression's type code, so only a negative answer means failure. The
    // -1 given then can never match a wanted length.
    if (QvlSessTokenize(SessHdl, 0, Hdls(), buffer.data(), Source.c_str(), 4096) < 0) return -1;
    int32_t n = 0;
    // The buffer opens with a four-byte length that does not count itself.
    std::memcpy(&n, buffer.data(), sizeof n);
    return n;
  }

  // Moves the table to its row RecNo and lets the session's context read it.
  void OnRow(int32_t RecNo) {
    // Record numbers start at 1. Positioning the cursor comes first, since the row is then handed
    // to the accessors that compiled expressions read from.
    TQvlCursor& cursor = *GetCursorOfTableHdl(TableHdl);
    ASSERT_EQ(cursor.SetRecordNo(RecNo), RecNo);
    cursor.RestoreTable(GetLocalSessionByHdl(SessHdl)->Catalog()->AccessorSet());
  }

  std::vector<int32_t> Hdls() const { return {TableHdl}; }

  int16_t LastErrorCode() {
    char16_t text[256] = {};
    int16_t code = 0;
    QvlSessGetLastError(SessHdl, &code, text, 250);
    return code;
  }

  int32_t TableHdl = 0;
};

TEST_F(QvlEngPlTest, TokenBufferNeedsItsLengthPlusFourBytes) {
  // A text expression whose stream is exactly 100 bytes long.
  std::u16string source;
  // Tries literals of growing length in two shapes, as one shape alone could step over 100: k = 4
  // gives "xx", k = 5 gives "y" + "xx". The condition measures the source built in the previous
  // round, so a match leaves the loop with source intact.
  for (int32_t k = 0; k < 120 && StreamLength(source) != 100; ++k) {
    source = u"\"" + std::u16string(static_cast<size_t>(k / 2), u'x') + u"\"";
    if (k % 2 == 1) source = u"\"y\" + " + source;
  }
  // The loop also ends when its tries run out, so the length is checked again.
  ASSERT_EQ(StreamLength(source), 100);
  std::vector<uint8_t> buffer(104, 0xEE);
  // 100 bytes of stream plus the 4 of the length need 104; 103 is one short.
  EXPECT_EQ(QvlSessTokenize(SessHdl, 0, Hdls(), buffer.data(), source.c_str(), 103), -103);
  EXPECT_EQ(buffer[0], 0xEE) << "nothing written";
  EXPECT_EQ(QvlSessTokenize(SessHdl, 0, Hdls(), buffer.data(), source.c_str(), 104), kQvlTypeWideString);
  // The length is stored low byte first.
  const std::vector<uint8_t> length = {100, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4), length);

  EXPECT_EQ(QvlSessTokenizeSelection(SessHdl, Hdls(), 0, buffer.data(), u"a > 20", 4), -103);
}

TEST_F(QvlEngPlTest, CompileErrorsAreRecorded) {
  std::vector<uint8_t> buffer(256);
  // The two calls report a syntax error differently: -7 for an expression, -100 for a condition.
  EXPECT_EQ(QvlSessTokenize(SessHdl, 0, Hdls(), buffer.data(), u"a +", 256), -7);
  EXPECT_NE(LastErrorCode(), 0);
  EXPECT_EQ(QvlSessTokenizeSelection(SessHdl, Hdls(), 0, buffer.data(), u"a >", 256), -100);
  EXPECT_NE(LastErrorCode(), 0);
  EXPECT_EQ(QvlSessTokenize(SessHdl, 0, Hdls(), buffer.data(), u"1 + 2", 256), kQvlTypeInt64);
  EXPECT_EQ(LastErrorCode(), 0) << "a new tokenizing clears the last error";
}

TEST_F(QvlEngPlTest, EmptySelectionIsOneZeroByte) {
  std::vector<uint8_t> buffer(8, 0xEE);
  // An empty condition has no four-byte length in front, unlike a compiled one; a null source with
  // no tables is accepted too.
  EXPECT_EQ(QvlSessTokenizeSelection(SessHdl, Hdls(), 0, buffer.data(), u"", 8), 0);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 0xEE);
  EXPECT_EQ(QvlSessTokenizeSelection(SessHdl, {}, 0, buffer.data(), nullptr, 8), 0);
}

TEST_F(QvlEngPlTest, ExpressionEvaluatesOnTheCurrentRow) {
  const TQvlDataType& int64 = *TQvlDataType::GetQuorvelPLDataType(kQvlTypeInt64);
  std::vector<uint8_t> tokens(256);
  std::vector<uint8_t> result(16, 0xEE);
  // The field by its plain and its bracketed name.
  for (const char16_t* source : {u"a * 2", u"[a] * 2"}) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(source));
    ASSERT_EQ(QvlSessTokenize(SessHdl, 0, Hdls(), tokens.data(), source, 256), kQvlTypeInt64);
    OnRow(3);
    // Refilled in each round, so the marker check after the value doesn't see the previous round's
    // bytes.
    std::fill(result.begin(), result.end(), 0xEE);
    // The returned type, not the requested one, tells how to read the buffer: LongInt is asked
    // for, Int64 comes back.
    const int16_t type =
        QvlEvaluateExpression(SessHdl, 0, Hdls(), kQvlTypeLongInt, tokens.data(), result.data(), 16);
    ASSERT_EQ(type, kQvlTypeInt64) << "integers evaluate as the language's Int64";
    TQvlDataValue value;
    // The result buffer holds bare value bytes, so the type code and the assigned flag are set by
    // hand before the value can be read.
    std::memcpy(value.Data, result.data(), static_cast<size_t>(int64.DataSize()));
    value.TakeCode(kQvlTypeInt64);
    value.Assigned = true;
    EXPECT_EQ(int64.GetInteger(value), 60);
    EXPECT_EQ(result[static_cast<size_t>(int64.DataSize())], 0xEE) << "nothing beyond the value";
  }
  EXPECT_EQ(QvlEvaluateExpression(SessHdl, 0, Hdls(), kQvlTypeLongInt, tokens.data(), result.data(),
                                  int64.DataSize() - 1),
            -103);
}

TEST_F(QvlEngPlTest, TextResultMustFitTheResultSize) {
  std::vector<uint8_t> tokens(256);
  ASSERT_EQ(QvlSessTokenize(SessHdl, 0, {}, tokens.data(), u"\"abcdef\"", 256), kQvlTypeWideString);
  std::vector<char16_t> text(16, u'#');
  // Six characters and the terminator take 7 * 2 = 14 bytes, so 13 is refused.
  EXPECT_EQ(QvlEvaluateExpression(SessHdl, 0, {}, kQvlTypeWideString, tokens.data(), text.data(), 13), -103);
  EXPECT_EQ(text[0], u'#') << "nothing written";
  EXPECT_EQ(QvlEvaluateExpression(SessHdl, 0, {}, kQvlTypeWideString, tokens.data(), text.data(), 14),
            kQvlTypeWideString);
  // The buffer was filled with '#', so an exact match also shows that the terminator was written.
  EXPECT_EQ(std::u16string(text.data()), u"abcdef");
}

TEST_F(QvlEngPlTest, RuntimeErrorGivesMinus7) {
  std::vector<uint8_t> tokens(256);
  // Compiling succeeds because the divisor depends on the row; only evaluating on row 1 gives 10 /
  // (10 - 10).
  ASSERT_EQ(QvlSessTokenize(SessHdl, 0, Hdls(), tokens.data(), u"a / (a - 10)", 256), kQvlTypeFloat)
      << LastErrorCode();
  OnRow(1);
  std::vector<uint8_t> result(16);
  EXPECT_EQ(QvlEvaluateExpression(SessHdl, 0, Hdls(), kQvlTypeFloat, tokens.data(), result.data(), 16), -7)
      << "division by zero on row 1";
  EXPECT_NE(LastErrorCode(), 0);
}

TEST_F(QvlEngPlTest, ProcedureRuns) {
  TQplUnitList units;
  units.Add({u"main.qpl", u"", u"", u"procedure main\r\nvardef n: integer;\r\nn := 2;\r\nendproc;\r\n"});
  // The program has to be compiled into the session before its procedure can be run by unit and
  // name.
  GetLocalSessionByHdl(SessHdl)->CompileProgram(units, u"", u"");
  EXPECT_EQ(QvlExecuteProcedure(SessHdl, 0, Hdls(), u"main", u"main", 0), 0);
  EXPECT_EQ(QvlExecuteProcedure(SessHdl, 0, Hdls(), u"main", u"main", 7), 0) << "an unknown mode runs plainly";
  EXPECT_EQ(QvlExecuteProcedure(SessHdl, 0, {}, u"main", u"main", 0), -101);
}

TEST_F(QvlEngPlTest, HandlesAndSessionsAreChecked) {
  std::vector<uint8_t> buffer(256);
  // One unknown handle refuses the whole list, even though the source "1" reads no table.
  const std::vector<int32_t> bad = {TableHdl, 999};
  EXPECT_EQ(QvlSessTokenize(SessHdl, 0, bad, buffer.data(), u"1", 256), -101);
  EXPECT_EQ(QvlSessTokenizeSelection(SessHdl, bad, 0, buffer.data(), u"a > 1", 256), -101);
  EXPECT_EQ(QvlSessTokenize(99, 0, {}, buffer.data(), u"1", 256), -105);
  EXPECT_EQ(QvlEvaluateExpression(99, 0, {}, kQvlTypeLongInt, buffer.data(), buffer.data(), 16), -105);

  // Tokenized while the database is still open, so the -105 below comes from the closed database
  // and not from a bad token stream.
  ASSERT_EQ(QvlSessTokenize(SessHdl, 0, {}, buffer.data(), u"1", 256), kQvlTypeInt64);
  ASSERT_EQ(QvlSessCloseDb(SessHdl), 0);
  std::vector<uint8_t> result(16);
  EXPECT_EQ(QvlEvaluateExpression(SessHdl, 0, {}, kQvlTypeLongInt, buffer.data(), result.data(), 16), -105);
  EXPECT_EQ(QvlExecuteProcedure(SessHdl, 0, Hdls(), u"main", u"main", 0), -105);
  EXPECT_EQ(QvlSessTokenize(SessHdl, 0, {}, buffer.data(), u"1", 256), -105);
}

// The stubs return different numbers, so a call through the adapter shows which one landed in
// which slot.
int16_t Begin() { return 1; }
int16_t EndPage(int16_t) { return 2; }
void EndPrinting() {}

TEST_F(QvlEngPlTest, JobsDoNothingAndThePrintAdapterLivesWithTheLibrary) {
  EXPECT_EQ(QvlJobLoadProgram(SessHdl, u"p"), 0);
  EXPECT_EQ(QvlJobUseUnit(SessHdl, u"u"), 0);
  EXPECT_EQ(QvlJobSelectContext(SessHdl, 3), 0);
  EXPECT_EQ(QvlJobEvaluateSelection(SessHdl, 1, {}, nullptr), 0);

  TPrintAdapter& adapter = GlobalPrintAdapter();
  EXPECT_EQ(adapter.FBeginPrintingProc, nullptr) << "the engine installs no callbacks";
  adapter.SetPrintCtlProcs(Begin, Begin, EndPage, EndPrinting);
  EXPECT_EQ(adapter.FBeginPageProc(), 1);
  EXPECT_EQ(adapter.FEndPageProc(0), 2);
  EXPECT_EQ(adapter.FEndPrintingProc, &EndPrinting);
  // A callback outside the four installed ones stays null.
  EXPECT_EQ(adapter.FMoveToProc, nullptr);

  const auto steps = QvlStartupSteps();
  EXPECT_EQ(std::u16string(steps[23].Unit), u"QvlJobs");
  EXPECT_FALSE(steps[23].Pending);
}

TEST(QvlJobsUnit, NoPrintAdapterOutsideTheLibrary) {
  EXPECT_THROW(GlobalPrintAdapter(), EQvlEngine);
  {
    // The inner block ends the library's lifetime before the last check, which expects the adapter
    // to be gone again.
    const TQvlEngineLibraryScope library;
    EXPECT_EQ(GlobalPrintAdapter().FDrawPictureProc, nullptr);
  }
  EXPECT_THROW(GlobalPrintAdapter(), EQvlEngine);
}

}  // namespace pl_entry
}  // namespace
}  // namespace engine
