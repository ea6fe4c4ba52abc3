// The cursor's bulk operations: locate, search and replace with progress
// and cancel, and export of the view into another table.
#include <utility>

#include "tests/engine/tables/access/CursorOpsFixture.h"

namespace engine::cursorops_test {
namespace {

// Drives a cursor through operations that visit many records in one call and checks the result
// code, the table and the progress reports afterwards. Locate and SearchAndReplace work on the
// fixture's own table; the export tests add a second table and write to it through an accessor. An
// operation can be stopped by the progress callback's answer or by the session's CtrlU flag, and
// that flag has to be false again when the call returns.
constexpr auto kSql = TQvlExpressionSyntax::tesQuorvelSQL;

TEST_F(CursorOpsTest, LocateFindsTheFirstRecordOfTheViewAndMovesOnlyInModeFive) {
  FillFive();
  auto cursor = MakeCursor();
  // FillFive stores A 5, B 3, C 9, D 1 and E 7 as records 1 to 5, so ascending by Menge gives D 1,
  // B 3, A 5, E 7, C 9.
  ASSERT_EQ(cursor->SetIndex(u"ByMenge", false), 0);  // D B A E C
  ASSERT_EQ(cursor->SetRecordNo(4), 4);
  EXPECT_EQ(cursor->Locate(u"Menge>4", kSql, 0), kCurFound);
  EXPECT_EQ(cursor->RecordNo(), 4) << "mode 0 only answers";
  EXPECT_EQ(cursor->Locate(u"Menge>4", kSql, 5), kCurFound);
  EXPECT_EQ(NameOf(*cursor), u"A") << "the first satisfying record in the view";
  // Without a hit the answer is kCurOk, not kCurFound, and even mode 5 leaves the cursor on A.
  EXPECT_EQ(cursor->Locate(u"Menge>100", kSql, 5), kCurOk);
  EXPECT_EQ(NameOf(*cursor), u"A");
  EXPECT_EQ(CatalogAccessor().Filter(), nullptr) << "the helper's filter is gone";
}

TEST_F(CursorOpsTest, LocateWithABadConditionAnswers44AndStaysInPlace) {
  FillFive();
  auto cursor = MakeCursor();
  ASSERT_EQ(cursor->SetRecordNo(3), 3);
  EXPECT_EQ(cursor->Locate(u"!", kSql, 5), kCurInvalidCondition);
  EXPECT_EQ(S.Services().LastErrorCode(), 44);
  EXPECT_EQ(cursor->Locate(u"Nothing=1", kSql, 5), kCurInvalidCondition);
  EXPECT_EQ(cursor->RecordNo(), 3);
}

TEST_F(CursorOpsTest, LocateHonoursTheFilterInForce) {
  FillFive();
  auto cursor = MakeCursor();
  // The view keeps A 5, B 3 and D 1; a locate condition has to hold in addition to this filter.
  cursor->SetUserSqlFilter(u"Menge<6", kSql, 1, false);
  EXPECT_EQ(cursor->Locate(u"Menge>6", kSql, 5), kCurOk) << "C and E are outside the view";
  EXPECT_EQ(cursor->Locate(u"Menge>4", kSql, 5), kCurFound);
  EXPECT_EQ(NameOf(*cursor), u"A");
}

TEST_F(CursorOpsTest, SearchAndReplaceEditsTheSatisfyingRecords) {
  FillFive();
  auto cursor = MakeCursor();
  std::vector<std::pair<int32_t, int32_t>> reports;
  const auto progress = [&](int32_t Done, int32_t Total) -> int16_t {
    reports.emplace_back(Done, Total);
    return 0;
  };
  // A, C and E satisfy the condition, and the result is the number of records changed. Five
  // records never reach the thousand that triggers a report, so only the closing one arrives.
  EXPECT_EQ(cursor->SearchAndReplace(u"Menge>4", u"Name:=big", progress, false), 3);
  EXPECT_EQ(AllNames(), "bigBbigDbig");
  EXPECT_EQ(reports, (std::vector<std::pair<int32_t, int32_t>>{{10000, 10000}}));
  EXPECT_TRUE(cursor->DirtyFlag());
  // An empty condition selects every record, and an empty progress function is accepted.
  EXPECT_EQ(cursor->SearchAndReplace(u"", u"Name:=x", TQvlProgressFunc(), false), 5);
  EXPECT_EQ(AllNames(), "xxxxx");
  EXPECT_FALSE(S.Session->CtrlU);
}

TEST_F(CursorOpsTest, SearchAndReplaceReportsEveryThousandRecordsAndStopsOnRequest) {
  std::vector<std::pair<String, int32_t>> rows(2500, {u"r", 1});
  Fill(rows);
  auto cursor = MakeCursor();
  std::vector<std::pair<int32_t, int32_t>> reports;
  const auto progress = [&](int32_t Done, int32_t Total) -> int16_t {
    reports.emplace_back(Done, Total);
    // A nonzero answer asks for a stop. It comes at record 2000, so the result is 2000 out of 2500
    // rows, yet the closing report is still sent.
    return Done == 2000 ? 1 : 0;
  };
  EXPECT_EQ(cursor->SearchAndReplace(String(), u"Name:=s", progress, false), 2000);
  EXPECT_EQ(reports, (std::vector<std::pair<int32_t, int32_t>>{{1000, 10000}, {2000, 10000}, {10000, 10000}}));
  EXPECT_FALSE(S.Session->CtrlU) << "the cancel flag is cleared at the end";
}

TEST_F(CursorOpsTest, SearchAndReplaceWithABadStatementRaisesAndChangesNothing) {
  FillFive();
  auto cursor = MakeCursor();
  EXPECT_THROW(cursor->SearchAndReplace(u"Menge>4", u"nonsense", TQvlProgressFunc(), false), EQvlEngine);
  EXPECT_THROW(cursor->SearchAndReplace(u"Menge>4", u"Nothing:=1", TQvlProgressFunc(), false), EQvlEngine);
  EXPECT_EQ(AllNames(), "ABCDE");
  EXPECT_EQ(CatalogAccessor().Filter(), nullptr);
  EXPECT_EQ(CatalogAccessor().EditState(), TQvlEditState::esBrowse);
  // WaitWrite answers 0 when it gets the lock, which then has to be returned with EndWrite.
  EXPECT_EQ(Table().WaitWrite(), 0) << "the write lock was given back";
  Table().EndWrite();
}

// An export target "Copy": Title WideString(20), Amount LongInt, Note WideString(20).
class CursorExportTest : public CursorOpsTest {
 protected:
  void SetUp() override {
    CursorOpsTest::SetUp();
    TQvlColumnDefs columns;
    catalog_test::AddWide(columns, u"Title", 20);
    catalog_test::AddLongInt(columns, u"Amount");
    catalog_test::AddWide(columns, u"Note", 20);
    ASSERT_EQ(Cat().CreateTable(u"Copy", String(), TQvlEncryptionMethod::temNone, String(), 6, 100, columns, nullptr,
                                nullptr, nullptr, nullptr, TRelFieldsMode::rfmNone, nullptr),
              0)
        << S.LastError();
    Copy = Cat().TryOpenTable(u"Copy", String(), kQvlRightsAccess, true, false);
    ASSERT_GT(Copy, 0) << S.LastError();
    Target = std::make_unique<TQvlAccessor>(Cat().GetRelation(Copy), u"Target");
  }
  void TearDown() override { Target.reset(); }
  // Reads Copy through an accessor of its own, independent of Target's position, and gives each
  // record as Title/Amount/Note; an empty table gives an empty string.
  std::string Rows() {
    std::string rows;
    TQvlAccessor reader(Cat().GetRelation(Copy), u"Reader");
    for (int16_t rc = reader.First(); rc == 0; rc = reader.Next()) {
      String title;
      String amount;
      String note;
      reader.GetAsString(1, title);
      reader.GetAsString(2, amount);
      reader.GetAsString(3, note);
      rows += StringToUtf8(title + u"/" + amount + u"/" + note) + ";";
    }
    return rows;
  }

  TQvlRltnIdx Copy = 0;
  std::unique_ptr<TQvlAccessor> Target;
};

TEST_F(CursorExportTest, TheViewIsCopiedInItsOrderThroughTheColumnMap) {
  FillFive();
  auto cursor = MakeCursor();
  cursor->SetUserSqlFilter(u"Menge>4", kSql, 1, false);
  ASSERT_EQ(cursor->SetIndex(u"ByMenge", true), 0);
  std::vector<std::pair<int32_t, int32_t>> reports;
  const auto progress = [&](int32_t Done, int32_t Total) -> int16_t {
    reports.emplace_back(Done, Total);
    return 0;
  };
  // Each map entry belongs to a target column and names its source column, 0 for none: {1, 2, 0}
  // fills Title from Name and Amount from Menge. Filter and descending order leave C 9, E 7, A 5.
  EXPECT_EQ(cursor->ExportInto(*Target, String(), {1, 2, 0}, 1, false, progress), 3) << S.LastError();
  EXPECT_EQ(Rows(), "C/9/;E/7/;A/5/;") << "column 3 keeps the new record's preset";
  // The first report carries the view's size, 3, as its total; the closing one is 100 of 100.
  EXPECT_EQ(reports, (std::vector<std::pair<int32_t, int32_t>>{{0, 3}, {100, 100}}));
}

TEST_F(CursorExportTest, TextAndNumbersConvertBetweenColumnTypes) {
  FillFive();
  auto cursor = MakeCursor();
  // Only Note is mapped, from the number column Menge, so A's 5 arrives as text; Amount shows its
  // preset 0 and Title stays empty.
  EXPECT_EQ(cursor->ExportInto(*Target, String(), {0, 0, 2}, 1, false, TQvlProgressFunc()), 5);
  EXPECT_EQ(Rows(), "/0/5;/0/3;/0/9;/0/1;/0/7;");
}

TEST_F(CursorExportTest, OtherModesOnlyWalkTheView) {
  FillFive();
  auto cursor = MakeCursor();
  EXPECT_EQ(cursor->ExportInto(*Target, String(), {1, 2, 0}, 0, false, TQvlProgressFunc()), 0);
  EXPECT_EQ(Rows(), "");
}

TEST_F(CursorExportTest, ACancelAnswers114AndIsRecorded) {
  FillFive();
  auto cursor = MakeCursor();
  const auto cancel = [&](int32_t, int32_t) -> int16_t {
    // The callback answers 0 and cancels through the session flag instead. A report comes before
    // the first record is written, so Copy stays empty.
    S.Session->CtrlU = true;
    return 0;
  };
  EXPECT_EQ(cursor->ExportInto(*Target, String(), {1, 2, 0}, 1, false, cancel), -114);
  EXPECT_EQ(S.Services().LastErrorCode(), 114);
  EXPECT_EQ(S.LastError(), "Operation canceled");
  EXPECT_FALSE(S.Session->CtrlU);
  EXPECT_EQ(Rows(), "");
}

}  // namespace
}  // namespace engine::cursorops_test
