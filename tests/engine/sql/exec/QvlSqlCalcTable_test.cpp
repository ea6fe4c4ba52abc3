// SQL calculations and conditions made by a session's factories and used by
// a real table: a computed column, a default, a check constraint that
// refuses a row and a cursor filter, end to end through the accessor.
#include <gtest/gtest.h>

#include "engine/sql/exec/QvlSqlLanguageServices.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/sql/plan/QplDatabase.h"
#include "engine/tables/access/QvlAccessor.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine {
namespace {

using catalog_test::TFolder;
using catalog_test::TLocal;

// Integer arithmetic of the expression tree yields BigInt.
const TQvlDataType* BigInt() { return TQvlDataType::GetDataType(kQvlTypeInt64, false, 6); }

// Members are destroyed in reverse order, so the context goes before the accessor set it points
// to, the set before the session whose catalog it uses, and the folder last of all. Keep this
// order when adding members.
class SqlCalcTable : public ::testing::Test {
 protected:
  void SetUp() override {
    const String db = Folder.Dir + u"db";
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db,
                                        TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(db), 0) << S.LastError();
  }

  // Table T: A, B plain; C computed as A * 2 + B; D defaults to 7; the
  // check A < 100.
  void CreateTable() {
    // The order of the Add calls gives the field numbers used below: A is 1, B is 2, C is 3 and D
    // is 4.
    TQvlColumnDefs columns;
    columns.Add(TQvlColumnDef::CreateColumnDef(u"A", BigInt(), 0));
    columns.Add(TQvlColumnDef::CreateColumnDef(u"B", BigInt(), 0));
    auto computed = TQvlColumnDef::CreateColumnDef(u"C", BigInt(), kQvlColComputed);
    computed->SetCalculation(S.Services().CreateCalculation(u"A * 2 + B", 6));
    ASSERT_NE(computed->Calculation(), nullptr);
    columns.Add(std::move(computed));
    auto defaulted = TQvlColumnDef::CreateColumnDef(u"D", BigInt(), 0);
    // The default is an expression and not a plain 7, so a 7 read back from a row shows that the
    // text was evaluated.
    defaulted->SetCalculation(S.Services().CreateCalculation(u"3 + 4", 6));
    columns.Add(std::move(defaulted));
    TQvlNamedDefs checks;
    checks.Add(std::make_unique<TQvlCheckDef>(u"SmallA", S.Services().CreateCondition(u"A < 100", 6)));
    ASSERT_EQ(S.Catalog().CreateTable(u"T", String(), TQvlEncryptionMethod::temNone, String(), 6,
                                      100, columns, nullptr, &checks, nullptr, nullptr,
                                      TRelFieldsMode::rfmAll, nullptr),
              0)
        << S.LastError();
    // Every later step finds the table by this index. It counts as open only when above zero, as
    // both zero and a negative result fail the assertion below.
    RltnIdx = S.Catalog().TryOpenTable(u"T", String(), kQvlRightsAccess, true, false);
    ASSERT_GT(RltnIdx, 0) << S.LastError();
    // The cursor's own accessor set: a filter evaluates in it.
    Set = std::make_unique<TQvlAccessorSet>(&S.Catalog(), false);
    Set->AddAccessor(std::make_unique<TQvlAccessor>(S.Catalog().GetRelation(RltnIdx), u"Test"));
    // The set owns the accessor. This pointer is borrowed and stays valid only as long as the set
    // lives.
    Accessor = Set->GetAccessor(RltnIdx);
    // A condition given this context reads its columns through the same accessor that the test
    // moves from row to row.
    Context = std::make_unique<TQplContext>(nullptr, Set.get());
  }

  // Adds one row and returns 0 or the code of the step that failed. Only A and B are set, so C and
  // D must come from the calculations in the column definitions.
  int16_t Append(int64_t A, int64_t B) {
    int16_t rc = Accessor->Append();
    if (rc != 0) return rc;
    TQvlDataValue v;
    BigInt()->SetInteger(v, A);
    Accessor->SetValue(1, v, *BigInt());
    BigInt()->SetInteger(v, B);
    Accessor->SetValue(2, v, *BigInt());
    rc = Accessor->Post();
    // Ends the append that Post refused, so the rejected values do not stay pending in the shared
    // accessor and a later call can begin a new row.
    if (rc != 0) Accessor->Cancel();
    return rc;
  }

  // Reads a field of the row the accessor stands on, so First or Next must have succeeded before.
  // A failed read marks the test as failed but does not stop it.
  int64_t Column(int16_t FieldNo) {
    TQvlDataValue v;
    EXPECT_EQ(Accessor->GetValue(FieldNo, v, *BigInt()), 0) << S.LastError();
    return BigInt()->GetInteger(v);
  }

  TFolder Folder;
  TQvlEngineScope Engine;
  TQvlSqlScope Sql;
  TLocal S;
  TQvlRltnIdx RltnIdx = 0;
  std::unique_ptr<TQvlAccessorSet> Set;
  TQvlAccessor* Accessor = nullptr;
  std::unique_ptr<TQplContext> Context;
};

TEST_F(SqlCalcTable, FactoriesMakeSqlObjectsForKindOne) {
  auto calculation = S.Services().CreateCalculation(TQvlExpressionSyntax::tesQuorvelSQL, u"1 + 2");
  ASSERT_NE(dynamic_cast<TQvlSqlCalculation*>(calculation.get()), nullptr);
  EXPECT_EQ(calculation->Kind(), TQvlExpressionSyntax::tesQuorvelSQL);
  auto condition = S.Services().CreateCondition(TQvlExpressionSyntax::tesQuorvelSQL, u"1 = 1");
  ASSERT_NE(dynamic_cast<TQvlSqlCondition*>(condition.get()), nullptr);
  // A level-6 text without "@" is SQL.
  EXPECT_NE(dynamic_cast<TQvlSqlCalculation*>(S.Services().CreateCalculation(u"A", 6).get()), nullptr);
}

TEST_F(SqlCalcTable, ComputedColumnDefaultAndCheckWorkThroughTheTable) {
  CreateTable();
  ASSERT_EQ(Append(5, 1), 0) << S.LastError();
  ASSERT_EQ(Append(10, 3), 0) << S.LastError();
  // The check refuses the row and names its condition.
  EXPECT_EQ(Append(100, 0), -167);
  EXPECT_NE(S.LastError().find("A < 100"), std::string::npos) << S.LastError();
  // 100 is the smallest value that A < 100 rejects, and the refused row must not be counted: two
  // of the three appends remain.
  EXPECT_EQ(Accessor->RecordCount(), 2);
  std::vector<std::array<int64_t, 4>> rows;
  for (int16_t rc = Accessor->First(); rc == 0; rc = Accessor->Next())
    rows.push_back({Column(1), Column(2), Column(3), Column(4)});
  // C is worked out for each row: 5 * 2 + 1 = 11 and 10 * 2 + 3 = 23. D was never set and shows
  // the default of 7.
  EXPECT_EQ(rows, (std::vector<std::array<int64_t, 4>>{{5, 1, 11, 7}, {10, 3, 23, 7}}));
}

TEST_F(SqlCalcTable, CursorFilterSelectsAndNarrowsToAnIndexRange) {
  CreateTable();
  // B falls as A rises, so B > 12 means A < 8. Together with A >= 5 and A < 9 this leaves 5, 6 and
  // 7; the row with A = 8 has B = 12 and just fails.
  for (int64_t a = 1; a <= 20; ++a) ASSERT_EQ(Append(a, 20 - a), 0) << S.LastError();
  // The index is made after the rows were added, so it has to be built from rows already in the
  // table.
  ASSERT_GE(S.Catalog().GetRelation(RltnIdx)->CreateIndex(u"ByA", u"A", false, 100, {}), 0)
      << S.LastError();
  auto filter = std::make_unique<TQvlSqlCondition>(u"A >= 5 AND A < 9 AND B > 12", nullptr,
                                                   Context.get());
  // The filter gets its relation here, before it is asked for bounds and before the accessor takes
  // it over.
  filter->Prepare(RltnIdxSetOf(RltnIdx), RltnIdx, {});
  TQvlLongIndexInfo lower;
  TQvlLongIndexInfo upper;
  // ByA holds A alone, so it can serve the two limits on A, while B > 12 still has to be tested on
  // each row.
  EXPECT_GE(filter->FindBestIndexAndBounds(RltnIdx, &lower, &upper), 0);
  // The accessor owns the filter from here on, which is why the later step gets it back through
  // Filter().
  Accessor->SetFilter(std::move(filter));
  std::vector<int64_t> seen;
  for (int16_t rc = Accessor->First(); rc == 0; rc = Accessor->Next()) seen.push_back(Column(1));
  EXPECT_EQ(seen, (std::vector<int64_t>{5, 6, 7}));
  // The same rows from the index range alone.
  Accessor->SetBestAccess(*Accessor->Filter());
  seen.clear();
  for (int16_t rc = Accessor->First(); rc == 0; rc = Accessor->Next()) seen.push_back(Column(1));
  EXPECT_EQ(seen, (std::vector<int64_t>{5, 6, 7}));
}

TEST_F(SqlCalcTable, SyntaxErrorsAndUnpreparedUse) {
  CreateTable();
  // Creating a condition does not report the faulty text. The error appears only when the
  // condition is prepared.
  auto bad = S.Services().CreateCondition(u"A < < 3", 6);
  try {
    bad->Prepare(RltnIdxSetOf(RltnIdx), RltnIdx, {});
    FAIL() << "no error";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 25);
  }
  // Evaluating after the failed preparation names the text.
  try {
    bad->Evaluate();
    FAIL() << "no error";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 7);
  }
  // Text after a calculation's expression is refused.
  auto trailing = S.Services().CreateCalculation(u"A + 1 B", 6);
  // A + 1 is a complete expression by itself, so the leftover B is what makes the preparation
  // throw.
  EXPECT_THROW(trailing->Prepare(RltnIdx, {}), EQvlEngine);
  // An empty condition holds.
  auto empty = S.Services().CreateCondition(TQvlExpressionSyntax::tesQuorvelSQL, String());
  empty->Prepare(RltnIdxSetOf(RltnIdx), RltnIdx, {});
  EXPECT_TRUE(empty->Evaluate());
}

TEST_F(SqlCalcTable, CalculationTypesCopiesAndSameness) {
  CreateTable();
  auto calculation = S.Services().CreateCalculation(u"A * 2 + B", 6);
  calculation->Prepare(RltnIdx, {});
  ASSERT_NE(calculation->ResultType(), nullptr);
  // The set of used relations has one bit per relation, numbered by the relation's index.
  EXPECT_TRUE(calculation->UsedRelations().test(static_cast<size_t>(RltnIdx)));
  auto copy = calculation->Clone();
  // A clone carries the text but not the preparation, so it has no result type until it is
  // prepared itself. Sameness holds in both states.
  EXPECT_EQ(copy->ResultType(), nullptr);
  EXPECT_TRUE(copy->IsSame(*calculation));
  copy->Prepare(RltnIdx, {});
  EXPECT_TRUE(copy->IsSame(*calculation));
  auto other = S.Services().CreateCalculation(u"A * 3 + B", 6);
  other->Prepare(RltnIdx, {});
  EXPECT_FALSE(other->IsSame(*calculation));
  // A forced result type converts the value.
  calculation->ForceResultType(TQvlDataType::GetDataType(kQvlTypeFloat, false, 6));
  ASSERT_EQ(Append(4, 1), 0);
  ASSERT_EQ(Accessor->First(), 0);
  // Calculate takes its column values from a raw record, so the buffer must have the full record
  // size of the relation.
  std::vector<uint8_t> record(static_cast<size_t>(S.Catalog().GetRelation(RltnIdx)->RecordSize()));
  Accessor->GetRecord(record.data());
  TQvlDataValue value;
  calculation->Calculate(RltnIdx, record.data(), value);
  // 4 * 2 + 1 = 9, computed from integer columns and delivered as a floating-point value.
  EXPECT_DOUBLE_EQ(calculation->ResultType()->GetDouble(value), 9.0);
}

}  // namespace
}  // namespace engine
