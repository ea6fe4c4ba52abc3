// A cursor linked to a master cursor: the detail records of the master
// record, sorted, re-linked, unlinked, and refused across databases.
#include "engine/tables/catalog/QvlAdlModel.h"
#include "tests/engine/tables/access/CursorOpsFixture.h"

namespace engine::cursorops_test {
namespace {

// The detail table stands on the left and the master on the right, each with its linking column in
// brackets.
constexpr char16_t kLink[] = u"Lines[Menge]=Orders[Menge]";

// Orders A 5, B 3, C 9 and their lines z 5, y 3, x 5 (linked by Menge).
class CursorLinkTest : public CursorOpsTest {
 protected:
  void SetUp() override {
    CursorOpsTest::SetUp();
    ASSERT_EQ(catalog_test::CreateOrders(Cat(), u"Lines"), 0) << S.LastError();
    Lines = Cat().TryOpenTable(u"Lines", String(), kQvlRightsAccess, true, false);
    ASSERT_GT(Lines, 0) << S.LastError();
    auto* lines = dynamic_cast<TQvlBaseTable*>(Cat().GetRelation(Lines));
    ASSERT_GE(lines->CreateUserIndex(u"LinesByMenge", u"Menge", false, 0, TQvlProgressFunc()), 0) << S.LastError();
    Fill({{u"A", 5}, {u"B", 3}, {u"C", 9}});
    // The rows go in through the catalog's accessor, before the detail cursor exists. They become
    // records 1 (z), 2 (y) and 3 (x), the numbers the tests below rely on.
    TQvlAccessor& accessor = *Cat().Accessors(Lines);
    for (const auto& [name, menge] : TOrders{{u"z", 5}, {u"y", 3}, {u"x", 5}}) {
      ASSERT_EQ(accessor.Append(), 0);
      ASSERT_GE(accessor.SetAsStringW(1, name, false), 0);
      ASSERT_GE(accessor.SetAsStringW(2, IntToStr(menge), false), 0);
      ASSERT_EQ(accessor.Post(), 0) << S.LastError();
    }
    // The same pair of columns as in kLink, Menge on both sides.
    Language.PlanParentColumn = u"Menge";
    Language.PlanChildColumn = u"Menge";
    Master = MakeCursor();
    Detail = std::make_unique<TQvlCursor>(0, *S.Session, Lines, u"Detail");
    // Made with handle 0, the cursor has no slot of its own yet and must claim one.
    Detail->RegisterHandle();
    Detail->Open();
  }
  void TearDown() override {
    // The detail goes first, so it never outlives the cursor whose handle it may hold as its
    // master.
    Detail.reset();
    Master.reset();
  }

  TQvlRltnIdx Lines = 0;
  std::unique_ptr<TQvlCursor> Master;
  std::unique_ptr<TQvlCursor> Detail;
};

TEST_F(CursorLinkTest, TheDetailShowsTheLinesOfTheMasterRecord) {
  ASSERT_EQ(Master->SetRecordNo(1), 1);
  // Taken before linking, so that the comparison below shows whether SetLink left a link behind in
  // the model.
  const int32_t links = Cat().AdlModel()->StaticLinkCount();
  // The second argument is the master's record number. Record 1 has Menge 5 and brings z and x, in
  // record order as no sort order is given; record 2 has Menge 3 and brings y.
  EXPECT_EQ(Detail->SetLink(Master->TableHdl(), 1, kLink, String()), 0) << S.LastError();
  EXPECT_EQ(View(*Detail), "zx");
  EXPECT_EQ(Detail->PrimHdl(), Master->TableHdl());
  EXPECT_EQ(Cat().AdlModel()->StaticLinkCount(), links) << "the link was only for the duration";
  EXPECT_EQ(Detail->SetLink(Master->TableHdl(), 1, kLink, u"Name"), 0) << S.LastError();
  EXPECT_EQ(View(*Detail), "xz") << "sorted by the given order";
  EXPECT_EQ(Detail->SetLink(Master->TableHdl(), 2, kLink, String()), 0) << S.LastError();
  EXPECT_EQ(View(*Detail), "y");
  // Record number 0 keeps the link but matches nothing. That differs from a master handle of 0
  // below, which takes the link off and shows the whole table again.
  EXPECT_EQ(Detail->SetLink(Master->TableHdl(), 0, kLink, String()), 0) << S.LastError();
  EXPECT_EQ(Detail->First(), kCurNoRecord) << "no master record, no lines";
  EXPECT_EQ(Detail->SetLink(0, 0, String(), String()), 0) << S.LastError();
  EXPECT_EQ(View(*Detail), "zyx") << "unlinked";
}

TEST_F(CursorLinkTest, ANewMasterRecordNeverLeavesTheDetailOutsideItsView) {
  ASSERT_EQ(Detail->SetLink(Master->TableHdl(), 1, kLink, String()), 0) << S.LastError();
  // Record 3 is x with Menge 5, inside the view of master record 1 but outside that of record 2.
  // Re-linking therefore has to move the cursor, and the one line with Menge 3 is record 2.
  ASSERT_EQ(Detail->SetRecordNo(3), 3);
  ASSERT_EQ(Detail->SetLink(Master->TableHdl(), 2, kLink, String()), 0) << S.LastError();
  EXPECT_EQ(Detail->RecordNo(), 2);
  EXPECT_EQ(Detail->SetRecordNo(3), kCurNoRecord);
}

TEST_F(CursorLinkTest, FiltersOfTheDetailNarrowTheLinkedRecords) {
  ASSERT_EQ(Detail->SetLink(Master->TableHdl(), 1, kLink, String()), 0) << S.LastError();
  // The filter works on top of the link: from z and x it leaves x.
  Detail->SetUserSqlFilter(u"Name=x", TQvlExpressionSyntax::tesQuorvelSQL, 1, false);
  EXPECT_EQ(View(*Detail), "x");
  // With the last argument true the matching records end up as marks; z is record 1.
  Detail->SetUserSqlFilter(u"Name=z", TQvlExpressionSyntax::tesQuorvelSQL, 1, true);
  EXPECT_EQ(Marks(*Detail), (std::vector<int32_t>{1}));
}

TEST_F(CursorLinkTest, ALinkAcrossDatabasesIsRefusedWith16) {
  TFolder otherFolder;
  TLocal other;
  const String db = otherFolder.Dir + u"other";
  ASSERT_EQ(other.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db, TQvlManagementLevel::tmlUnmanaged,
                                          TQvlEncryptionMethod::temNone, String()),
            0);
  ASSERT_EQ(other.Open(db), 0) << other.LastError();
  ASSERT_EQ(catalog_test::CreateOrders(other.Catalog(), u"Orders"), 0) << other.LastError();
  const int16_t idx = other.Catalog().TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false);
  ASSERT_GT(idx, 0);
  // Declared after the session it works on, so it is destroyed before that session when the test
  // ends.
  auto foreign = std::make_unique<TQvlCursor>(0, *other.Session, idx, u"Foreign");
  foreign->RegisterHandle();
  foreign->Open();
  // The result is the negated message number, while the services keep the positive one. The
  // refusal comes although both link text and order are empty.
  EXPECT_EQ(Detail->SetLink(foreign->TableHdl(), 1, String(), String()), -16);
  EXPECT_EQ(S.Services().LastErrorCode(), 16);
  EXPECT_EQ(S.LastError(), "Cannot link tables in different databases");
}

TEST_F(CursorLinkTest, AnEmptyBracketNeedsARelationColumn) {
  // Either side may have the empty bracket. The message then names the column in the other one,
  // including its $ when it has one.
  EXPECT_EQ(Detail->SetLink(Master->TableHdl(), 1, u"Lines[]=Orders[$Menge]", String()), -154);
  EXPECT_EQ(S.Services().LastErrorCode(), 154);
  EXPECT_EQ(S.LastError(), "Relation table for \"$Menge\" could not be opened");
  EXPECT_EQ(Detail->SetLink(Master->TableHdl(), 1, u"Lines[Gibtsnicht]=Orders[]", String()), -154);
  EXPECT_EQ(S.LastError(), "Relation table for \"Gibtsnicht\" could not be opened");
}

TEST_F(CursorLinkTest, AJoinTextThatCannotBeReadIsAnswered) {
  // The closing bracket is missing. Just the sign of the answer is checked, since what matters is
  // that the failing path also puts the model's primary relation back.
  EXPECT_LT(Detail->SetLink(Master->TableHdl(), 1, u"Lines[Menge", String()), 0);
  EXPECT_EQ(Cat().AdlModel()->PrimaryRltnIdx(), 0) << "the model's primary relation is back";
}

}  // namespace
}  // namespace engine::cursorops_test
