// Execution plans over three small tables against a naive join written out
// in the test: inner, left, right and full joins with ON conditions, linked
// joins through an index, WHERE conditions that cut the inner loops, fixed
// records and computed ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "engine/sql/exec/QvlSqlLanguageServices.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/sql/plan/QplDatabase.h"
#include "engine/sql/plan/QvlQueryExecPlan.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlAdlModel.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine {
namespace {
namespace exec_plan {

using catalog_test::TFolder;
using catalog_test::TLocal;
using platform::rtl::StringToUtf8;
using TCombination = std::array<int32_t, 3>;
using TCombinations = std::vector<TCombination>;

// Column definitions and the values written by Put both take their type from here, so the two
// cannot drift apart.
const TQvlDataType* BigInt() { return TQvlDataType::GetDataType(kQvlTypeInt64, true, 6); }

// Tables L (LK, LV), R (RK, RV), M (MK, MV); every column a nullable BigInt.
class QueryPlanTest : public ::testing::Test {
 protected:
  // The order matters: the accessor set is built on the opened catalog, Create puts an accessor
  // for its table into that set, and the context is built on the set. gtest runs this before each
  // test, so an index or link made in one test does not exist in the next.
  void SetUp() override {
    const String db = Folder.Dir + u"db";
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db, TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(db), 0) << S.LastError();
    Set = std::make_unique<TQvlAccessorSet>(&S.Catalog(), false);
    L = Create(u"L", {{1, 1}, {2, 2}, {3, 3}, {4, 9}});
    R = Create(u"R", {{1, 2}, {2, 3}, {3, 3}, {4, 7}});
    M = Create(u"M", {{1, 1}, {2, 3}});
    Context = std::make_unique<TQplContext>(nullptr, Set.get());
  }

  // Columns are named after the table, L giving LK and LV, so a condition can name a column
  // without its table. Rows are appended in the given order to an empty table, and the expected
  // results rely on row i becoming record i.
  TQvlRltnIdx Create(const String& Name, const std::vector<std::pair<int64_t, int64_t>>& Rows) {
    TQvlColumnDefs columns;
    for (const String& column : {Name + u"K", Name + u"V"}) {
      auto def = TQvlColumnDef::CreateColumnDef(column, BigInt(), 0);
      def->SetNullable(true, 6);
      columns.Add(std::move(def));
    }
    EXPECT_EQ(S.Catalog().CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), 6, 100, columns,
                                      nullptr, nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
              0)
        << S.LastError();
    const int16_t idx = S.Catalog().TryOpenTable(Name, String(), kQvlRightsAccess, true, false);
    EXPECT_GT(idx, 0) << S.LastError();
    const auto rltnIdx = static_cast<TQvlRltnIdx>(idx);
    // The loop below writes through this accessor, and the plans later find the table through the
    // same set.
    Set->AddAccessor(std::make_unique<TQvlAccessor>(S.Catalog().GetRelation(rltnIdx), u"Plan"));
    TQvlAccessor& accessor = *Set->GetAccessor(rltnIdx);
    for (const auto& [k, v] : Rows) {
      EXPECT_EQ(accessor.Append(), 0);
      Put(accessor, 1, k);
      Put(accessor, 2, v);
      EXPECT_GE(accessor.Post(), 0) << S.LastError();
    }
    return rltnIdx;
  }

  // Field numbers start at 1: field 1 is the K column and field 2 the V column.
  static void Put(TQvlAccessor& Accessor, int16_t FieldNo, int64_t Value) {
    TQvlDataValue v;
    BigInt()->SetInteger(v, Value);
    EXPECT_EQ(Accessor.SetValue(FieldNo, v, *BigInt()), 0);
  }

  // Prepares the text against all three relations, so it may name columns of L, R and M alike. The
  // fixture keeps the condition and the caller gets a bare pointer into it, which stays valid
  // until the test ends, even when Conditions grows, because the vector holds pointers and not the
  // objects.
  TQvlSearchCondition* Condition(const String& Text) {
    auto condition = std::make_unique<TQvlSqlCondition>(Text, nullptr, Context.get());
    TQvlRltnIdxSet all;
    for (const TQvlRltnIdx idx : {L, R, M}) IncludeRltnIdx(all, idx);
    condition->Prepare(all, L, {});
    Conditions.push_back(std::move(condition));
    return Conditions.back()->SearchCondition();
  }

  // The record numbers of L, R and M of every combination (0: no row).
  TCombinations Run(TQvlQueryExecutionPlan& Plan) {
    TCombinations rows;
    // Starts the plan from the beginning, which lets a test run the same plan twice.
    Plan.Reset();
    while (Plan.FindNext()) {
      TCombination row{};
      for (size_t i = 0; i < 3; ++i) {
        const TQvlAccessor* accessor = Set->GetAccessor(std::array{L, R, M}[i]);
        // A relation outside the plan has a negative position and counts as 0, whatever record its
        // accessor stands on. A negative record number also becomes 0, so both cases read as "no
        // row".
        row[i] = accessor != nullptr && Plan.GetRltnPos(accessor->RltnIdx()) >= 0 ? std::max(accessor->RecordNo(), 0)
                                                                                  : 0;
      }
      rows.push_back(row);
      EXPECT_LT(rows.size(), 100u) << "the plan does not end";
      // EXPECT_LT only records a failure and goes on, so the break is what ends an endless plan.
      if (rows.size() >= 100) break;
    }
    // Sorting makes the comparison independent of the order in which the plan delivers its rows;
    // Naive sorts too.
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The naive join of L and R on LV = RV (record i holds the i-th row).
  static TCombinations Naive(TQvlJoinType Type, bool (*Where)(std::optional<int64_t> LV)) {
    const std::array<int64_t, 4> lv = {1, 2, 3, 9};
    const std::array<int64_t, 4> rv = {2, 3, 3, 7};
    TCombinations rows;
    std::array<bool, 4> rightMatched{};
    for (int32_t l = 0; l < 4; ++l) {
      bool matched = false;
      for (int32_t r = 0; r < 4; ++r) {
        if (lv[l] != rv[r]) continue;
        // The match is marked before Where is asked. ON decides whether a row is matched and WHERE
        // only filters afterwards, so a matched row that fails Where must not return below as an
        // unmatched one.
        matched = rightMatched[r] = true;
        if (Where(lv[l])) rows.push_back({l + 1, r + 1, 0});
      }
      const bool leftKept = Type == TQvlJoinType::tjtLeftOuterJoin || Type == TQvlJoinType::tjtFullOuterJoin;
      if (!matched && leftKept && Where(lv[l])) rows.push_back({l + 1, 0, 0});
    }
    const bool rightKept = Type == TQvlJoinType::tjtRightOuterJoin || Type == TQvlJoinType::tjtFullOuterJoin;
    for (int32_t r = 0; r < 4; ++r) {
      // A right row without a partner has NULL for LV, passed to Where as an empty optional.
      if (!rightMatched[r] && rightKept && Where(std::nullopt)) rows.push_back({0, r + 1, 0});
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The build is in postfix order: both relations first, then the operator that joins them.
  void JoinLR(TQvlQueryExecutionPlan& Plan, TQvlJoinType Type) {
    Plan.BeginBuild(Set.get());
    Plan.AddRelation(L);
    Plan.AddRelation(R);
    Plan.AddOperator(Type, Condition(u"LV = RV"));
    Plan.EndBuild();
  }

  // Members are destroyed in reverse order, so the conditions go before the context they were
  // prepared with, the context before the accessor set, and the set before the session whose
  // catalog it uses. Keep this order when adding members.
  TQvlEngineScope Engine;
  TQvlSqlScope Sql;
  TFolder Folder;
  TLocal S;
  std::unique_ptr<TQvlAccessorSet> Set;
  std::unique_ptr<TQplContext> Context;
  std::vector<std::unique_ptr<TQvlSqlCondition>> Conditions;
  TQvlRltnIdx L = 0, R = 0, M = 0;
};

TEST_F(QueryPlanTest, JoinsGiveTheNaiveJoinsRows) {
  const auto all = [](std::optional<int64_t>) { return true; };
  // LV = RV pairs L2 with R1 and L3 with R2 and R3. That gives 3 rows for the inner join, 5 for
  // the left one (L1 and L4 added), 4 for the right one (R4 added) and 6 for the full one.
  for (const TQvlJoinType type : {TQvlJoinType::tjtInnerJoin, TQvlJoinType::tjtLeftOuterJoin,
                                  TQvlJoinType::tjtRightOuterJoin, TQvlJoinType::tjtFullOuterJoin}) {
    TQvlQueryExecutionPlan plan(S.Catalog());
    JoinLR(plan, type);
    EXPECT_EQ(Run(plan), Naive(type, all)) << static_cast<int>(type);
    // A second run gives the same rows.
    EXPECT_EQ(Run(plan), Naive(type, all)) << static_cast<int>(type);
  }
}

TEST_F(QueryPlanTest, WhereOnTheLeftRelationCutsWithoutLosingOuterRows) {
  // Where and Test state the same condition, once as SQL and once in C++, and must be changed
  // together. An empty optional stands for a NULL LV, for which a comparison alone is not true.
  struct TCase {
    TQvlJoinType Type;
    const char16_t* Where;
    bool (*Test)(std::optional<int64_t>);
  };
  // Rows expected as (L, R) records: inner (3,2) and (3,3); left (1,0) and (2,1); right only
  // (0,4); full (0,4) and (4,0).
  const TCase cases[] = {
      {TQvlJoinType::tjtInnerJoin, u"LV > 2", [](std::optional<int64_t> v) { return v && *v > 2; }},
      {TQvlJoinType::tjtLeftOuterJoin, u"LV < 3", [](std::optional<int64_t> v) { return v && *v < 3; }},
      // Matched right rows fail the condition; the cut must still see and
      // mark them, or they would come back as unmatched.
      {TQvlJoinType::tjtRightOuterJoin, u"LV IS NULL OR LV > 3",
       [](std::optional<int64_t> v) { return !v || *v > 3; }},
      {TQvlJoinType::tjtFullOuterJoin, u"LV IS NULL OR LV > 3",
       [](std::optional<int64_t> v) { return !v || *v > 3; }},
  };
  for (const TCase& c : cases) {
    TQvlQueryExecutionPlan plan(S.Catalog());
    JoinLR(plan, c.Type);
    plan.SetSearchCondition(Condition(c.Where));
    EXPECT_EQ(Run(plan), Naive(c.Type, c.Test)) << StringToUtf8(c.Where);
  }
}

TEST_F(QueryPlanTest, ThreeRelationsAndTheirText) {
  TQvlQueryExecutionPlan plan(S.Catalog());
  plan.BeginBuild(Set.get());
  plan.AddRelation(L);
  plan.AddRelation(R);
  plan.AddOperator(TQvlJoinType::tjtInnerJoin, Condition(u"LV = RV"));
  plan.AddRelation(M);
  plan.AddOperator(TQvlJoinType::tjtLeftOuterJoin, Condition(u"RV = MV"));
  plan.EndBuild();
  // L2 and R1 share the value 2, which M lacks, so the left join keeps them with 0 for M. R2 and
  // R3 both hold 3 and meet M's record 2.
  EXPECT_EQ(Run(plan), (TCombinations{{2, 1, 0}, {3, 2, 2}, {3, 3, 2}}));
  // Positions count from 0 in the order the relations were added.
  EXPECT_EQ(plan.GetRltnPos(M), 2);
  EXPECT_EQ(plan.GetExpressionText(), u"L\r\nIJ R\r\nLJ M");
  EXPECT_EQ(plan.RowAccessCount(), 3);
}

TEST_F(QueryPlanTest, LinkedJoinUsesAnIndexRangeOfTheRightRelation) {
  TQvlRelation& right = *S.Catalog().GetRelation(R);
  ASSERT_GE(right.CreateIndex(u"ByRV", u"RV", false, 100, {}), 0) << S.LastError();
  TQvlSortDef leftVector(u"");
  leftVector.LevelCount = 1;
  leftVector.Items[0] = TQvlSortDefItem{static_cast<uint8_t>(kQvlTypeInt64), 2, 9, false};
  // A plain copy will do, since LV and RV have the same type and the same place in their tables.
  TQvlSortDef rightVector(leftVector);
  for (const TQvlJoinType type : {TQvlJoinType::tjtInnerJoin, TQvlJoinType::tjtLeftOuterJoin}) {
    TQvlQueryExecutionPlan plan(S.Catalog());
    plan.BeginBuild(Set.get());
    plan.AddRelation(L);
    plan.AddRelation(R);
    // Named the other way round: the sides are exchanged.
    plan.AddOperator(type, R, L, rightVector, leftVector);
    plan.EndBuild();
    EXPECT_TRUE(plan.HasLink(L, R));
    // For the left join this also shows that L stays the side whose unmatched rows are kept,
    // although R is named first.
    EXPECT_EQ(Run(plan), Naive(type, [](std::optional<int64_t>) { return true; })) << static_cast<int>(type);
    // The parenthesis after R appears for the linked join; a join by condition prints the bare
    // name, as in "IJ R".
    EXPECT_NE(plan.GetExpressionText().find(u"R("), String::npos) << StringToUtf8(plan.GetExpressionText());
  }
  TQvlQueryExecutionPlan bad(S.Catalog());
  bad.BeginBuild(Set.get());
  bad.AddRelation(L);
  bad.AddRelation(R);
  // M was never added to this plan, so an operator naming it must throw.
  EXPECT_THROW(bad.AddOperator(TQvlJoinType::tjtInnerJoin, M, L, leftVector, rightVector), platform::rtl::Exception);
}

TEST_F(QueryPlanTest, LinkModelGivesLinkedJoins) {
  TQvlRelation& right = *S.Catalog().GetRelation(R);
  ASSERT_GE(right.CreateIndex(u"ByRV", u"RV", false, 100, {}), 0) << S.LastError();
  TQvlAdlModel& model = *S.Catalog().AdlModel();
  ASSERT_EQ(model.SetStaticLink(u"R[RV]=L[LV]", false), 0) << S.LastError();
  ASSERT_EQ(model.SetPrimaryRltnIdx(L), 0) << S.LastError();
  ASSERT_EQ(model.ParentRltnIdx(R), L);
  TQvlRltnIdxSet used;
  // Only R is asked for. L still enters the plan, at position 0, because it is R's parent in the
  // model.
  IncludeRltnIdx(used, R);
  const auto all = [](std::optional<int64_t>) { return true; };
  TQvlQueryExecutionPlan inner(S.Catalog());
  inner.InitFromAdlModel(model, Set.get(), used);
  EXPECT_TRUE(inner.HasLink(L, R));
  EXPECT_EQ(inner.GetRltnPos(L), 0);
  EXPECT_EQ(Run(inner), Naive(TQvlJoinType::tjtInnerJoin, all));

  TQvlRltnIdxSet outer;
  IncludeRltnIdx(outer, R);
  // Marking R as outer turns the same link into a left join, so L1 and L4 now appear without a
  // partner.
  ASSERT_EQ(model.SetOuterRelations(outer), 0);
  TQvlQueryExecutionPlan left(S.Catalog());
  left.InitFromAdlModel(model, Set.get(), used);
  EXPECT_EQ(Run(left), Naive(TQvlJoinType::tjtLeftOuterJoin, all));
}

TEST_F(QueryPlanTest, FixedRecordAndComputedRange) {
  TQvlQueryExecutionPlan plan(S.Catalog());
  plan.InitFromRelation(Set.get(), L);
  plan.SetFixedRecord(L, 3);
  EXPECT_EQ(Run(plan), (TCombinations{{3, 0, 0}}));
  EXPECT_EQ(Run(plan), (TCombinations{{3, 0, 0}}));

  TQvlRelation& right = *S.Catalog().GetRelation(R);
  ASSERT_GE(right.CreateIndex(u"ByRV", u"RV", false, 100, {}), 0) << S.LastError();
  TQvlSearchCondition* condition = Condition(u"RV >= 3");
  TQvlTableRatingArray tables(1);
  tables[0].RltnIdx = R;
  // The ratings are worked out for the relation named in the entry, so RltnIdx has to be set
  // first. They then serve both the choice of index and its bounds.
  TQvlSqlCondition::CalculateFieldRatings(condition, Context.get(), tables);
  bool reverse = false;
  const TQvlIndexNo indexNo = TQvlSqlCondition::FindBestIndex(right, tables[0].FieldRatings, reverse);
  ASSERT_GE(indexNo, 0);
  TQvlExpressionArray bounds;
  TQvlSqlCondition::CalculateIndexBounds(right, *right.GetIndexFile(indexNo)->IndexDef(), tables[0].FieldRatings,
                                         bounds);
  TQvlQueryExecutionPlan ranged(S.Catalog());
  ranged.InitFromRelation(Set.get(), R);
  ranged.SetIndexRange(R, indexNo, std::move(bounds));
  // No search condition is set on this plan, so the index range alone must leave out record 1,
  // whose RV is 2.
  EXPECT_EQ(Run(ranged), (TCombinations{{0, 2, 0}, {0, 3, 0}, {0, 4, 0}}));
}

TEST_F(QueryPlanTest, TakenBoundsAreTheCalculatedOnes) {
  TQvlRelation& right = *S.Catalog().GetRelation(R);
  ASSERT_GE(right.CreateIndex(u"ByRV", u"RV", false, 100, {}), 0) << S.LastError();
  TQvlTableRatingArray tables(1);
  tables[0].RltnIdx = R;
  TQvlSqlCondition::CalculateFieldRatings(Condition(u"RV >= 2 AND RV <= 3"), Context.get(), tables);
  bool reverse = false;
  const TQvlIndexNo indexNo = TQvlSqlCondition::FindBestIndex(right, tables[0].FieldRatings, reverse);
  ASSERT_GE(indexNo, 0);
  const TQvlSortDef& def = *right.GetIndexFile(indexNo)->IndexDef();
  TQvlExpressionArray copied;
  // The copy has to come first, because taking the bounds below empties the ratings.
  TQvlSqlCondition::CalculateIndexBounds(right, def, tables[0].FieldRatings, copied);
  TQvlExpressionArray taken;
  TQvlSqlCondition::TakeIndexBounds(right, def, tables[0].FieldRatings, taken);
  // Fatal on purpose: the loop uses the indexes of taken to read copied.
  ASSERT_EQ(taken.size(), copied.size());
  for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i]->SqlText(), copied[i]->SqlText()) << i;
  // TakeIndexBounds moves the expressions out, so no rating may still hold a bound.
  for (const TQvlFieldRating& rating : tables[0].FieldRatings) EXPECT_FALSE(rating.LowerBound || rating.UpperBound);
  TQvlQueryExecutionPlan ranged(S.Catalog());
  ranged.InitFromRelation(Set.get(), R);
  ranged.SetIndexRange(R, indexNo, std::move(taken));
  // RV from 2 to 3 with both ends included gives records 1, 2 and 3; record 4 holds 7.
  EXPECT_EQ(Run(ranged), (TCombinations{{0, 1, 0}, {0, 2, 0}, {0, 3, 0}}));
}

}  // namespace exec_plan
}  // namespace
}  // namespace engine
