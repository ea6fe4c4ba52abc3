// Index choice for SQL conditions: the ratings of the columns a condition
// restricts, the index chosen among a relation's indexes (or created), and
// the key range of the chosen index, on a real table.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <tuple>

#include "engine/sql/exec/QvlSqlLanguageServices.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/sql/plan/QplDatabase.h"
#include "engine/sql/tree/QvlSqlStdFunction.h"
#include "engine/storage/index/QvlIndexFile.h"
#include "engine/tables/access/QvlAccessor.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine {
namespace {

using catalog_test::TFolder;
using catalog_test::TLocal;

const TQvlDataType* BigInt() { return TQvlDataType::GetDataType(kQvlTypeInt64, true, 6); }

// Columns 1 A, 2 B, 3 C, 4 D (nullable BigInt), 5 S (nullable WideString(20)).
// Indexes in this order: ByA (A), ByBA (B, A), ByCDown (-C).
class IndexChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    const String db = Folder.Dir + u"db";
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db,
                                        TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(db), 0) << S.LastError();
    TQvlColumnDefs columns;
    for (const char16_t* name : {u"A", u"B", u"C", u"D"}) {
      auto column = TQvlColumnDef::CreateColumnDef(name, BigInt(), 0);
      column->SetNullable(true, 6);
      columns.Add(std::move(column));
    }
    auto text = TQvlColumnDef::CreateColumnDef(
        u"S", TQvlDataType::GetStringType(kQvlTypeWideString, true, 20, String(), 6), 0);
    text->SetNullable(true, 6);
    columns.Add(std::move(text));
    ASSERT_EQ(S.Catalog().CreateTable(u"T", String(), TQvlEncryptionMethod::temNone, String(), 6,
                                      100, columns, nullptr, nullptr, nullptr, nullptr,
                                      TRelFieldsMode::rfmAll, nullptr),
              0)
        << S.LastError();
    RltnIdx = S.Catalog().TryOpenTable(u"T", String(), kQvlRightsAccess, true, false);
    ASSERT_GT(RltnIdx, 0) << S.LastError();
    Set = std::make_unique<TQvlAccessorSet>(&S.Catalog(), false);
    Set->AddAccessor(std::make_unique<TQvlAccessor>(&Relation(), u"Test"));
    Accessor = Set->GetAccessor(RltnIdx);
    Context = std::make_unique<TQplContext>(nullptr, Set.get());
    for (int64_t a = 1; a <= 10; ++a) Append(a, a % 3, 10 - a);
    Append(std::nullopt, 1, 0);
    ByA = CreateIndex(u"ByA", u"A");
    ByBA = CreateIndex(u"ByBA", u"B, A");
    ByCDown = CreateIndex(u"ByCDown", u"-C");
  }

  TQvlRelation& Relation() { return *S.Catalog().GetRelation(RltnIdx); }

  TQvlIndexNo CreateIndex(const String& Name, const String& Columns) {
    const int16_t rc = Relation().CreateIndex(Name, Columns, false, 100, {});
    EXPECT_GE(rc, 0) << S.LastError();
    bool reverse = false;
    return static_cast<TQvlIndexNo>(Relation().FindIndex(Columns, {}, reverse));
  }

  void Put(int16_t FieldNo, std::optional<int64_t> Value) {
    TQvlDataValue v;
    if (Value)
      BigInt()->SetInteger(v, *Value);
    else
      BigInt()->SetNull(v);
    ASSERT_EQ(Accessor->SetValue(FieldNo, v, *BigInt()), 0) << S.LastError();
  }

  void Append(std::optional<int64_t> A, int64_t B, int64_t C) {
    ASSERT_EQ(Accessor->Append(), 0) << S.LastError();
    Put(1, A);
    Put(2, B);
    Put(3, C);
    ASSERT_EQ(Accessor->Post(), 0) << S.LastError();
  }

  std::unique_ptr<TQvlSqlCondition> Condition(const String& Text) {
    auto condition = std::make_unique<TQvlSqlCondition>(Text, nullptr, Context.get());
    condition->Prepare(RltnIdxSetOf(RltnIdx), RltnIdx, {});
    return condition;
  }

  TQvlFieldRatingArray Ratings(const String& Text) {
    auto condition = Condition(Text);
    TQvlTableRatingArray tables(1);
    tables[0].RltnIdx = RltnIdx;
    TQvlSqlCondition::CalculateFieldRatings(condition->SearchCondition(), Context.get(), tables);
    return std::move(tables[0].FieldRatings);
  }

  TQvlIndexNo Choose(const String& Text, bool& Reverse) {
    TQvlFieldRatingArray ratings = Ratings(Text);
    return TQvlSqlCondition::FindBestIndex(Relation(), ratings, Reverse);
  }

  // Column FieldNo of an index entry.
  int64_t KeyValue(TQvlIndexNo IndexNo, const TQvlLongIndexInfo& Entry, int16_t FieldNo) {
    TQvlDataValue v;
    EXPECT_TRUE(Relation().GetValueFromIndex(IndexNo, Entry, FieldNo, v));
    return BigInt()->GetInteger(v);
  }

  // The A values of the rows the best index range of Text delivers.
  std::vector<std::optional<int64_t>> RangeRows(const String& Text) {
    auto condition = Condition(Text);
    Accessor->SetBestAccess(*condition);
    std::vector<std::optional<int64_t>> rows;
    for (int16_t rc = Accessor->First(); rc == 0; rc = Accessor->Next()) {
      TQvlDataValue v;
      EXPECT_EQ(Accessor->GetValue(1, v, *BigInt()), 0);
      rows.push_back(BigInt()->IsNull(v) ? std::nullopt : std::optional<int64_t>(BigInt()->GetInteger(v)));
    }
    return rows;
  }

  // The A values of the rows a walk with Text as filter delivers over the
  // best index range of Text.
  std::vector<std::optional<int64_t>> FilteredRows(const String& Text) {
    Accessor->SetFilter(Condition(Text));
    Accessor->SetBestAccess(*Accessor->Filter());
    std::vector<std::optional<int64_t>> rows;
    for (int16_t rc = Accessor->First(); rc == 0; rc = Accessor->Next()) {
      TQvlDataValue v;
      EXPECT_EQ(Accessor->GetValue(1, v, *BigInt()), 0);
      rows.push_back(BigInt()->IsNull(v) ? std::nullopt : std::optional<int64_t>(BigInt()->GetInteger(v)));
    }
    Accessor->SetFilter(nullptr);
    return rows;
  }

  TFolder Folder;
  TQvlEngineScope Engine;
  TQvlSqlScope Sql;
  TLocal S;
  TQvlRltnIdx RltnIdx = 0;
  std::unique_ptr<TQvlAccessorSet> Set;
  TQvlAccessor* Accessor = nullptr;
  std::unique_ptr<TQplContext> Context;
  TQvlIndexNo ByA = -1, ByBA = -1, ByCDown = -1;
};

struct TRated {
  int16_t FieldNo;
  int16_t Rating;
  bool Lower;
  bool Upper;
  bool operator==(const TRated&) const = default;
};

std::ostream& operator<<(std::ostream& Out, const TRated& R) {
  return Out << "{" << R.FieldNo << ", " << R.Rating << ", " << R.Lower << ", " << R.Upper << "}";
}

TEST_F(IndexChoice, RatingsOfComparisons) {
  struct TCase {
    const char16_t* Condition;
    std::vector<TRated> Expected;
  };
  const std::vector<TCase> cases = {
      {u"A = 5", {{1, 4, true, true}}},
      {u"A > 1 AND A < 9", {{1, 3, true, true}}},
      {u"A = 5 AND A < 9", {{1, 4, true, true}}},
      {u"A < 9 AND A = 5", {{1, 4, true, true}}},
      {u"A > 1 AND A > 3", {{1, 1, true, false}}},
      {u"A >= 1", {{1, 2, true, false}}},
      {u"A <= 1", {{1, 2, false, true}}},
      {u"A = 5 OR B = 3", {}},
      {u"NOT A < 5", {{1, 2, true, false}}},
      {u"NOT A = 5", {}},
      {u"5 > A", {{1, 1, false, true}}},
      {u"5 <= A", {{1, 2, true, false}}},
      {u"A BETWEEN 1 AND 5", {{1, 3, true, true}}},
      {u"NOT A BETWEEN 1 AND 5", {}},
      {u"S LIKE 'abc%'", {{5, 3, true, true}}},
      {u"S LIKE ''", {{5, 3, true, true}}},
      {u"S LIKE '%abc'", {}},
      {u"A <= 3 AND (B >= 2 AND C = 1)", {{1, 2, false, true}, {2, 2, true, false}, {3, 4, true, true}}},
      {u"A = 1 AND NOT (B = 2)", {{1, 4, true, true}}},
      {u"A = 1 AND (B = 2 OR C = 3)", {{1, 4, true, true}}},
      {u"A + 1 = 5", {}},
      {u"A = B", {}},
      {u"A IS NULL", {}},
      {u"A IN (1, 2)", {}},
  };
  for (const TCase& c : cases) {
    std::vector<TRated> got;
    for (const TQvlFieldRating& r : Ratings(c.Condition)) {
      got.push_back({r.FieldNo, r.Rating, r.LowerBound != nullptr, r.UpperBound != nullptr});
      EXPECT_EQ(r.JoinedRltnIdx, 0);
      EXPECT_FALSE(r.IsFixed);
    }
    EXPECT_EQ(got, c.Expected) << platform::rtl::StringToUtf8(c.Condition);
  }
}

TEST_F(IndexChoice, LikeBoundsAreTheLikeFunctions) {
  TQvlFieldRatingArray ratings = Ratings(u"S LIKE 'ab!%c%' ESCAPE '!'");
  ASSERT_EQ(ratings.size(), 1u);
  auto functionOf = [](const TQvlExpression& Bound) {
    const TQvlSimpleFactor* factor = Bound.SimpleFactor();
    const auto* function = factor ? dynamic_cast<const TSqlStdFunction*>(factor->SqlFunction()) : nullptr;
    return function ? function->SqlFunction() : TFunctionId::sftCast;
  };
  EXPECT_EQ(functionOf(*ratings[0].LowerBound), TFunctionId::sftLikeLower);
  EXPECT_EQ(functionOf(*ratings[0].UpperBound), TFunctionId::sftLikeUpper);
  // Over the pattern and the escape character.
  EXPECT_EQ(ratings[0].LowerBound->SqlText(), u"('ab!%c%', '!')");
}

TEST_F(IndexChoice, ChoiceAmongIndexes) {
  struct TCase {
    const char16_t* Condition;
    const char* Expected;  // index name, "" for none
    bool Reverse;
  };
  const std::vector<TCase> cases = {
      // An equality beats a range: (B, A) scores 4 x 100 + 1 x 50 = 450, (A) 100.
      {u"A > 1 AND B = 2", "ByBA", false},
      // (A) 400 against (B, A) 100 + 4 x 50 = 300.
      {u"A = 1 AND B > 3", "ByA", false},
      // (A) 400 and (B, A) 2 x 100 + 4 x 50 = 400: the earlier index keeps it.
      {u"A = 1 AND B >= 2", "ByA", false},
      // (A) 200 against (B, A) 4 x 100 + 2 x 50 = 500.
      {u"A >= 1 AND B = 2", "ByBA", false},
      {u"B = 2", "ByBA", false},
      {u"C = 5", "ByCDown", true},
      {u"C > 1 AND C < 3", "ByCDown", true},
      {u"A = 1 OR B = 2", "", false},
      {u"A + 0 = 1", "", false},
  };
  const std::map<std::string, TQvlIndexNo> names = {
      {"ByA", ByA}, {"ByBA", ByBA}, {"ByCDown", ByCDown}, {"", kNoIndex}};
  S.Services().SetAutoCreateIndexes(false);
  for (const TCase& c : cases) {
    bool reverse = !c.Reverse;
    EXPECT_EQ(Choose(c.Condition, reverse), names.at(c.Expected))
        << platform::rtl::StringToUtf8(c.Condition);
    if (names.at(c.Expected) != kNoIndex) {
      EXPECT_EQ(reverse, c.Reverse) << platform::rtl::StringToUtf8(c.Condition);
    }
  }
}

TEST_F(IndexChoice, MergeKeepsTheBetterRatingOfAColumnAndSortsStably) {
  TQvlFieldRatingArray ratings;
  auto add = [&](int16_t FieldNo, TQvlRltnIdx Joined, int16_t Rating) {
    TQvlFieldRating& r = ratings.emplace_back();
    r.FieldNo = FieldNo;
    r.JoinedRltnIdx = Joined;
    r.Rating = Rating;
    r.LowerBound = TQvlExpression::CreateLiteral(u"1", kQvlTypeInt64);
  };
  add(2, 0, 1);
  add(1, 7, 4);
  add(2, 9, 3);
  add(3, 0, 1);
  bool reverse = false;
  S.Services().SetAutoCreateIndexes(false);
  TQvlSqlCondition::FindBestIndex(Relation(), ratings, reverse);
  std::vector<std::tuple<int16_t, TQvlRltnIdx, int16_t, bool>> got;
  for (const TQvlFieldRating& r : ratings)
    got.emplace_back(r.FieldNo, r.JoinedRltnIdx, r.Rating, r.LowerBound != nullptr);
  EXPECT_EQ(got, (std::vector<std::tuple<int16_t, TQvlRltnIdx, int16_t, bool>>{
                     {1, 7, 4, true}, {2, 9, 3, true}, {3, 0, 1, true}, {0, 0, 0, false}}));
}

TEST_F(IndexChoice, TemporaryIndexOnlyWithAutomaticCreation) {
  const int16_t before = Relation().IndexCount();
  bool reverse = true;
  S.Services().SetAutoCreateIndexes(false);
  EXPECT_EQ(Choose(u"D = 1", reverse), kNoIndex);
  EXPECT_EQ(Relation().IndexCount(), before);
  S.Services().SetAutoCreateIndexes(true);
  const TQvlIndexNo created = Choose(u"D = 1 AND A > 2", reverse);
  ASSERT_GE(created, 0) << S.LastError();
  EXPECT_FALSE(reverse);
  EXPECT_EQ(Relation().IndexCount(), before + 1);
  // The new index is (D, A): the ideal one.
  ASSERT_TRUE(Relation().CheckIndexOpen(created, false));
  const TQvlSortDef& def = *Relation().GetIndexFile(created)->IndexDef();
  ASSERT_EQ(def.LevelCount, 2);
  EXPECT_EQ(def.Items[0].FieldNo, 4);
  EXPECT_EQ(def.Items[1].FieldNo, 1);
  // An existing index over half the ideal score is taken instead: (A)
  // scores 100 of the ideal (A, C) 100 + 50 = 150 (and (-C) ties later).
  EXPECT_EQ(Choose(u"A > 1 AND C < 3", reverse), ByA);
  EXPECT_EQ(Relation().IndexCount(), before + 1);
  // The created index serves a filter's range at once.
  TQvlLongIndexInfo lower;
  TQvlLongIndexInfo upper;
  EXPECT_EQ(Condition(u"D = 1 AND A > 2")->FindBestIndexAndBounds(RltnIdx, &lower, &upper), created);
}

TEST_F(IndexChoice, BoundsOfAscendingAndDescendingLevels) {
  S.Services().SetAutoCreateIndexes(false);
  TQvlLongIndexInfo lower;
  TQvlLongIndexInfo upper;
  auto ascending = Condition(u"A >= 5 AND A < 9");
  ASSERT_EQ(ascending->FindBestIndexAndBounds(RltnIdx, &lower, &upper), ByA);
  EXPECT_EQ(lower.DateiVerweis(), 1);
  EXPECT_EQ(upper.DateiVerweis(), 2147483647);
  EXPECT_EQ(KeyValue(ByA, lower, 1), 5);
  EXPECT_EQ(KeyValue(ByA, upper, 1), 9);
  // A descending level: the lower end in index order is the upper bound.
  auto descending = Condition(u"C > 2 AND C <= 7");
  ASSERT_EQ(descending->FindBestIndexAndBounds(RltnIdx, &lower, &upper), ByCDown);
  EXPECT_EQ(KeyValue(ByCDown, lower, 3), 7);
  EXPECT_EQ(KeyValue(ByCDown, upper, 3), 2);
  // An open side spans the column's whole range.
  auto open = Condition(u"A < 3");
  ASSERT_EQ(open->FindBestIndexAndBounds(RltnIdx, &lower, &upper), ByA);
  EXPECT_EQ(KeyValue(ByA, upper, 1), 3);
  TQvlDataValue minimum;
  BigInt()->GetMinimum(minimum);
  EXPECT_EQ(KeyValue(ByA, lower, 1), BigInt()->GetInteger(minimum));
  // None for OR.
  EXPECT_EQ(Condition(u"A = 1 OR A = 2")->FindBestIndexAndBounds(RltnIdx, &lower, &upper), kNoIndex);
}

TEST_F(IndexChoice, AFailingBoundLeavesNothingBehind) {
  S.Services().SetAutoCreateIndexes(false);
  TQvlLongIndexInfo lower;
  TQvlLongIndexInfo upper;
  // The bound's value cannot be calculated: the error passes, the bound
  // expressions are freed (the sanitizer build checks) and the next
  // choice works.
  auto failing = Condition(u"A = 1E308 * 10");
  EXPECT_THROW(failing->FindBestIndexAndBounds(RltnIdx, &lower, &upper), EQvlEngine);
  EXPECT_EQ(Condition(u"A = 3")->FindBestIndexAndBounds(RltnIdx, &lower, &upper), ByA);
  EXPECT_EQ(KeyValue(ByA, lower, 1), 3);
}

TEST_F(IndexChoice, RangesDeliverTheMatchingRows) {
  S.Services().SetAutoCreateIndexes(false);
  using R = std::vector<std::optional<int64_t>>;
  // Both ends are closed: the filter itself drops A = 9.
  EXPECT_EQ(RangeRows(u"A >= 5 AND A < 9"), (R{5, 6, 7, 8, 9}));
  EXPECT_EQ(RangeRows(u"C > 2 AND C <= 4"), (R{6, 7, 8}));
  // The second level unrated: a NULL there stays inside the range.
  EXPECT_EQ(RangeRows(u"B = 1"), (R{std::nullopt, 1, 4, 7, 10}));
}

// A filter of integer comparisons on a column the walked index holds is
// tested on the index entries: the same rows as testing it on the records,
// NULLs, strict bounds and descending levels included.
TEST_F(IndexChoice, AFilteredRangeDeliversTheRowsTheFilterHoldsFor) {
  S.Services().SetAutoCreateIndexes(false);
  using R = std::vector<std::optional<int64_t>>;
  const std::pair<const char16_t*, R> cases[] = {
      {u"A >= 5 AND A < 9", R{5, 6, 7, 8}},
      {u"A > 2 AND A <= 4", R{3, 4}},
      {u"A BETWEEN 9 AND 20", R{9, 10}},
      {u"A = 3", R{3}},
      {u"A < 1", R{}},
      {u"C > 2 AND C <= 4", R{6, 7}},
      {u"B = 1", R{std::nullopt, 1, 4, 7, 10}},
      {u"B = 1 AND A > 4", R{7, 10}},
      {u"A > 5 AND B = 1", R{7, 10}},
      // Inequality, NOT and negative bounds; a NULL fails <>.
      {u"A <> 6 AND A BETWEEN 5 AND 8", R{5, 7, 8}},
      {u"NOT (A > 2) AND A >= -1", R{1, 2}},
      {u"B = 1 AND A <> 4", R{1, 7, 10}},
      {u"B = 1 AND NOT (A >= 4)", R{1}},
  };
  for (const auto& [text, rows] : cases) EXPECT_EQ(FilteredRows(text), rows) << platform::rtl::StringToUtf8(text);
}

}  // namespace
}  // namespace engine
