// The result set over real tables with a stand-in plan that delivers fixed
// combinations: composed values, sort orders and TOP, a failing calculated
// column, live writes and the base table's deletions, read-only joins.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/sql/plan/QvlResultSet.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/tables/access/QvlAccessor.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine {
namespace {

using catalog_test::TLocal;
using platform::rtl::StringToUtf8;

// Delivers the given record-number tuples (one number per accessor of the
// set, 0 for none) in order.
class TListPlan final : public IQvlQueryExecutionPlan {
 public:
  TListPlan(TQvlAccessorSet& Accessors, std::vector<std::vector<int32_t>> Rows)
      : FAccessors(Accessors), FRows(std::move(Rows)) {}
  void InitFromAdlModel(TQvlAdlModel&, TQvlAccessorSet*, const TQvlRltnIdxSet&) override {}
  TQvlAccessor* GetAccessor(TQvlRltnIdx RltnIdx) override { return FAccessors.GetAccessor(RltnIdx); }
  void SetFixedRecord(TQvlRltnIdx, int32_t) override {}
  void Reset() override { FNext = 0; }
  bool FindNext() override {
    if (FNext >= FRows.size()) return false;
    const std::vector<int32_t>& row = FRows[FNext++];
    for (size_t i = 0; i < row.size(); ++i) {
      TQvlAccessor* accessor = FAccessors.GetAccessorAt(static_cast<int32_t>(i));
      if (row[i] > 0) {
        accessor->GotoRecord(row[i]);
      } else {
        accessor->ToBoT();
      }
    }
    ++Delivered;
    return true;
  }
  int32_t Delivered = 0;

 private:
  TQvlAccessorSet& FAccessors;
  std::vector<std::vector<int32_t>> FRows;
  size_t FNext = 0;
};

// Twice the "Menge" of the accessor's record; 13 raises.
class TTwiceCalculation final : public TQvlCalculation {
 public:
  explicit TTwiceCalculation(TQvlAccessor& Accessor) : TQvlCalculation(u"Menge * 2"), FAccessor(Accessor) {
    FResultType = TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6);
  }
  TQvlExpressionSyntax GetKind() const override { return TQvlExpressionSyntax::tesQuorvelSQL; }
  std::unique_ptr<TQvlCalculation> Clone() const override { return std::make_unique<TTwiceCalculation>(FAccessor); }
  void Prepare(TQvlRltnIdx, TQvlPrepareOptions) override {}
  void Unprepare() override {}
  bool IsSame(const TQvlCalculation&) const override { return false; }
  void Calculate(TQvlDataValue& Result) override {
    int32_t menge = 0;
    FAccessor.ReadInt32(2, menge);
    if (menge == 13) throw EQvlEngine(43, platform::rtl::FormatArgs{String(u"Menge * 2")});
    FResultType->SetInteger(Result, int64_t{menge} * 2);
  }
  void Calculate(TQvlRltnIdx, const uint8_t*, TQvlDataValue& Result) override { Calculate(Result); }

 private:
  TQvlAccessor& FAccessor;
};

// Raises error 43 naming the "Menge" of the accessor's record when it is
// one of the given values; else the "Menge" itself.
class TRaisingOnValues final : public TQvlCalculation {
 public:
  TRaisingOnValues(TQvlAccessor& Accessor, std::vector<int32_t> Values)
      : TQvlCalculation(u"Menge"), FAccessor(Accessor), FValues(std::move(Values)) {
    FResultType = TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6);
  }
  TQvlExpressionSyntax GetKind() const override { return TQvlExpressionSyntax::tesQuorvelSQL; }
  std::unique_ptr<TQvlCalculation> Clone() const override {
    return std::make_unique<TRaisingOnValues>(FAccessor, FValues);
  }
  void Prepare(TQvlRltnIdx, TQvlPrepareOptions) override {}
  void Unprepare() override {}
  bool IsSame(const TQvlCalculation&) const override { return false; }
  void Calculate(TQvlDataValue& Result) override {
    int32_t menge = 0;
    FAccessor.ReadInt32(2, menge);
    if (std::find(FValues.begin(), FValues.end(), menge) != FValues.end())
      throw EQvlEngine(43, platform::rtl::FormatArgs{u"Menge " + platform::rtl::IntToStr(menge)});
    FResultType->SetInteger(Result, menge);
  }
  void Calculate(TQvlRltnIdx, const uint8_t*, TQvlDataValue& Result) override { Calculate(Result); }

 private:
  TQvlAccessor& FAccessor;
  std::vector<int32_t> FValues;
};

class ResultSetTest : public catalog_test::CatalogTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Local.Open(Folder.Dir), 0) << Local.LastError();
    OrdersIdx = CreateFilled(u"Orders", {{u"b", 5}, {u"a", 13}, {u"c", 5}, {u"d", 1}, {u"e", 9}, {u"f", 7}});
    KundenIdx = CreateFilled(u"Kunden", {{u"x", 1}, {u"y", 2}});
  }

  TQvlRltnIdx CreateFilled(const String& Name, const std::vector<std::pair<String, int32_t>>& Rows) {
    EXPECT_EQ(catalog_test::CreateOrders(Local.Catalog(), Name), 0) << Local.LastError();
    const int16_t idx = Local.Catalog().OpenTable(Name, String(), 15, false, false, false);
    EXPECT_GT(idx, 0) << Local.LastError();
    TQvlAccessor& accessor = *Local.Catalog().GetAccessor(static_cast<TQvlRltnIdx>(idx));
    for (const auto& [name, menge] : Rows) {
      EXPECT_EQ(accessor.Append(), 0);
      accessor.SetAsStringW(1, name, false);
      accessor.WriteInt32(2, menge, false);
      EXPECT_GE(accessor.Post(), 0) << Local.LastError();
    }
    return static_cast<TQvlRltnIdx>(idx);
  }

  TQvlRelation& Relation(TQvlRltnIdx Idx) { return *Local.Catalog().GetRelation(Idx); }

  // A live result over Orders: its "Name" and a calculated "Menge" that
  // raises on the given values.
  std::unique_ptr<TQvlResultSet> MakeRaisingResult(std::vector<int32_t> Raising) {
    auto result = std::make_unique<TQvlResultSet>(Local.Catalog(), u"SimpleResultSet");
    auto accessors = std::make_unique<TQvlAccessorSet>(&Local.Catalog(), false);
    accessors->AddAccessor(std::make_unique<TQvlAccessor>(&Relation(OrdersIdx), u"Q"));
    auto defs = std::make_unique<TQvlColumnDefs>();
    TQvlColumnOrigins origins;
    const TQvlColumnDef& name = Relation(OrdersIdx).GetColumnDef(1);
    auto def = TQvlColumnDef::CreateColumnDef(name.Name, name.DataType, 0);
    def->BaseRltnIdx = OrdersIdx;
    def->BaseFieldNo = 1;
    defs->Add(std::move(def));
    origins.push_back(TQvlColumnOrigin{});
    defs->Add(TQvlColumnDef::CreateColumnDef(u"Menge", TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6), 0));
    origins.push_back(TQvlColumnOrigin{TCursorColumnKind::qckCalculated,
                                       std::make_unique<TRaisingOnValues>(*accessors->GetAccessorAt(0), std::move(Raising))});
    result->SetSchema(std::move(defs), std::move(origins));
    TQvlAccessorSet& set = *accessors;
    result->SetAccessors(std::move(accessors));
    result->SetQueryExecutionPlan(std::make_unique<TListPlan>(set, Each(6)));
    EXPECT_EQ(result->Open(false), 0);
    return result;
  }

  // A result over the given relations with a data column per (relation,
  // column) and, optionally, the calculated column "Doppelt" on the first.
  std::unique_ptr<TQvlResultSet> MakeResult(const std::vector<TQvlRltnIdx>& Relations,
                                            const std::vector<std::pair<TQvlRltnIdx, int16_t>>& Columns,
                                            std::vector<std::vector<int32_t>> Rows, bool WithCalculation = false) {
    auto result = std::make_unique<TQvlResultSet>(Local.Catalog(), u"SimpleResultSet");
    auto accessors = std::make_unique<TQvlAccessorSet>(&Local.Catalog(), false);
    for (const TQvlRltnIdx idx : Relations) accessors->AddAccessor(std::make_unique<TQvlAccessor>(&Relation(idx), u"Q"));
    auto defs = std::make_unique<TQvlColumnDefs>();
    TQvlColumnOrigins origins;
    for (const auto& [idx, fieldNo] : Columns) {
      const TQvlColumnDef& base = Relation(idx).GetColumnDef(fieldNo);
      auto def = TQvlColumnDef::CreateColumnDef(base.Name, base.DataType, 0);
      def->BaseRltnIdx = idx;
      def->BaseFieldNo = fieldNo;
      defs->Add(std::move(def));
      origins.push_back(TQvlColumnOrigin{});
    }
    if (WithCalculation) {
      defs->Add(TQvlColumnDef::CreateColumnDef(u"Doppelt", TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6), 0));
      origins.push_back(TQvlColumnOrigin{TCursorColumnKind::qckCalculated,
                                         std::make_unique<TTwiceCalculation>(*accessors->GetAccessorAt(0))});
    }
    result->SetSchema(std::move(defs), std::move(origins));
    TQvlAccessorSet& set = *accessors;
    result->SetAccessors(std::move(accessors));
    auto plan = std::make_unique<TListPlan>(set, std::move(Rows));
    Plan = plan.get();
    result->SetQueryExecutionPlan(std::move(plan));
    EXPECT_EQ(result->Open(false), 0);
    return result;
  }

  // Column texts of every row, "|"-joined per row.
  std::vector<std::string> Rows(TQvlResultSet& Result) {
    std::vector<std::string> rows;
    std::vector<uint8_t> record(static_cast<size_t>(Result.GetRecordSize()));
    for (int32_t recNo = Result.GetFirstRecordNo(); recNo > 0; recNo = Result.GetNextRecordNo(recNo)) {
      Result.ReadRecord(recNo, record.data());
      std::string row;
      for (int16_t column = 1; column <= Result.GetColumnCount(); ++column) {
        String text;
        Result.GetAsStringW(record.data(), column, text);
        row += (column > 1 ? "|" : "") + StringToUtf8(text);
      }
      rows.push_back(row);
    }
    return rows;
  }

  static std::vector<std::vector<int32_t>> Each(int32_t Count) {
    std::vector<std::vector<int32_t>> rows;
    for (int32_t i = 1; i <= Count; ++i) rows.push_back({i});
    return rows;
  }

  TLocal Local;
  TQvlRltnIdx OrdersIdx = 0;
  TQvlRltnIdx KundenIdx = 0;
  TListPlan* Plan = nullptr;
};

using Texts = std::vector<std::string>;

TEST_F(ResultSetTest, RowsComposeTheirBaseRecordsInPlanOrder) {
  auto result = MakeResult({OrdersIdx}, {{OrdersIdx, 1}, {OrdersIdx, 2}}, {{3}, {1}, {6}});
  EXPECT_EQ(result->GetRecordCount(), 0);
  EXPECT_EQ(result->GetFirstRecordNo(), -19);
  EXPECT_EQ(result->GetLastRecordNo(), -19);
  ASSERT_EQ(result->Recalc(), 0) << Local.LastError();
  EXPECT_EQ(Rows(*result), (Texts{"c|5", "b|5", "f|7"}));
  EXPECT_EQ(result->GetPrevRecordNo(1), -19);
  EXPECT_EQ(result->GetNextRecordNo(3), -19);
  EXPECT_EQ(result->GetPrevRecordNo(3), 2);
  EXPECT_TRUE(result->IsLive());
  EXPECT_FALSE(result->GetReadOnly());
  String table, column;
  EXPECT_EQ(result->GetBaseField(3, table, column), -10);
  EXPECT_EQ(result->GetPhysicalColumnName(2), u"Orders.Menge");

  // The same rows as a sub-query's result.
  IQvlSubQueryResult& sub = *result;
  EXPECT_EQ(sub.SubResultRowCount(), 3);
  const TQvlDataType& type = *sub.SubResultColumnType(2);
  TQvlDataValue value;
  sub.ReadSubResultValue(3, 2, value);
  EXPECT_EQ(type.GetInteger(value), 7);
  type.DoneValue(value);
  EXPECT_EQ(sub.SubResultColumnType(3), nullptr);
}

TEST_F(ResultSetTest, SortOrdersTopAndUnknownItems) {
  auto result = MakeResult({OrdersIdx}, {{OrdersIdx, 1}, {OrdersIdx, 2}}, Each(6));
  ASSERT_EQ(result->SetSortOrder(u"-Menge"), 0);
  ASSERT_EQ(result->Recalc(), 0) << Local.LastError();
  // Equal keys keep the plan's order (b before c).
  EXPECT_EQ(Rows(*result), (Texts{"a|13", "e|9", "f|7", "b|5", "c|5", "d|1"}));
  ASSERT_EQ(result->SetSortOrder(u"$2, {Name}"), 0);
  result->SetTopCount(5);
  ASSERT_EQ(result->Recalc(), 0);
  EXPECT_EQ(Rows(*result), (Texts{"d|1", "b|5", "c|5", "f|7", "e|9"}));
  EXPECT_EQ(result->SetSortOrder(u"Menge, Preis"), -50);
  EXPECT_NE(Local.LastError().find("Preis"), std::string::npos) << Local.LastError();

  // Without a sort order TOP stops the plan early.
  auto top = MakeResult({OrdersIdx}, {{OrdersIdx, 1}}, Each(6));
  top->SetTopCount(2);
  ASSERT_EQ(top->Recalc(), 0);
  EXPECT_EQ(Rows(*top), (Texts{"b", "a"}));
  EXPECT_EQ(Plan->Delivered, 2);
}

// A result without an order of its own reads in plan order, whatever order
// other results were given, and one it is given later is its own.
TEST_F(ResultSetTest, ResultsWithoutAnOrderKeepPlanOrderBesideSortedOnes) {
  auto sorted = MakeResult({OrdersIdx}, {{OrdersIdx, 1}, {OrdersIdx, 2}}, Each(3));
  ASSERT_EQ(sorted->SetSortOrder(u"-Menge"), 0);
  auto plain = MakeResult({OrdersIdx}, {{OrdersIdx, 1}, {OrdersIdx, 2}}, Each(3));
  EXPECT_EQ(plain->GetNativeSortDef().LevelCount, 0);
  ASSERT_EQ(plain->Recalc(), 0) << Local.LastError();
  ASSERT_EQ(sorted->Recalc(), 0) << Local.LastError();
  EXPECT_EQ(Rows(*plain), (Texts{"b|5", "a|13", "c|5"}));
  EXPECT_EQ(Rows(*sorted), (Texts{"a|13", "b|5", "c|5"}));

  auto other = MakeResult({OrdersIdx}, {{OrdersIdx, 1}, {OrdersIdx, 2}}, Each(3));
  ASSERT_EQ(other->SetSortOrder(u"Name"), 0);
  EXPECT_EQ(sorted->GetNativeSortDef().LevelCount, 1);
  EXPECT_EQ(sorted->GetNativeSortDef().Items[0].Descending, true);
  EXPECT_EQ(plain->GetNativeSortDef().LevelCount, 0);
  ASSERT_EQ(other->Recalc(), 0);
  EXPECT_EQ(Rows(*other), (Texts{"a|13", "b|5", "c|5"}));
}

TEST_F(ResultSetTest, SortedRowsAreTheResultsIndex) {
  auto result = MakeResult({OrdersIdx}, {{OrdersIdx, 1}, {OrdersIdx, 2}}, Each(6));
  // Without an order the first request decides it and fills the rows.
  TQvlSortDef byMenge(u"");
  byMenge.LevelCount = 1;
  byMenge.Items[0] = TQvlSortDefItem{static_cast<uint8_t>(kQvlTypeLongInt), 2, result->GetColumnDef(2).Size, false};
  byMenge.SetSize(GetIndexInfoSize(byMenge, 6));
  bool reverse = true;
  EXPECT_EQ(result->FindIndex(byMenge, TQvlIndexFindOptions(), reverse), 100);
  EXPECT_FALSE(reverse);
  ASSERT_EQ(Rows(*result), (Texts{"d|1", "b|5", "c|5", "f|7", "e|9", "a|13"}));
  std::vector<uint8_t> record(static_cast<size_t>(result->GetRecordSize()));
  std::vector<uint8_t> key(static_cast<size_t>(byMenge.Size()));
  std::vector<uint8_t> found(static_cast<size_t>(byMenge.Size()));
  const auto find = [&](const char16_t* Menge) {
    std::fill(record.begin(), record.end(), uint8_t{0});
    result->SetAsStringW(record.data(), 2, Menge, false);
    result->CalcIndexInfo(record.data(), result->GetNativeSortDef(), 0, key.data());
    return result->FindSortInfo(100, key.data(), found.data());
  };
  EXPECT_EQ(find(u"7"), 2);
  EXPECT_EQ(TmkMemory::ReadInt32(found.data(), 0), 4);
  EXPECT_EQ(find(u"8"), 1);
  EXPECT_EQ(TmkMemory::ReadInt32(found.data(), 0), 4);
  // An order the rows do not have is no index of theirs.
  TQvlSortDef byName(u"");
  byName.LevelCount = 1;
  byName.Items[0] = TQvlSortDefItem{static_cast<uint8_t>(kQvlTypeWideString), 1, result->GetColumnDef(1).Size, false};
  EXPECT_EQ(result->FindIndex(byName, TQvlIndexFindOptions(), reverse), -1);
}

TEST_F(ResultSetTest, FailingCalculationReadsNullAndReportsTheError) {
  auto result = MakeResult({OrdersIdx}, {{OrdersIdx, 1}}, Each(3), true);
  ASSERT_EQ(result->Recalc(), 0);
  std::vector<uint8_t> record(static_cast<size_t>(result->GetRecordSize()));
  EXPECT_EQ(result->ReadRecord(1, record.data()), 0);
  EXPECT_LT(result->ReadRecord(2, record.data()), 0);
  EXPECT_EQ(Local.Services().LastErrorCode(), 43);
  EXPECT_EQ(Rows(*result), (Texts{"b|10", "a|", "c|10"}));
}

TEST_F(ResultSetTest, SchemaAndColumnLookups) {
  auto result = MakeResult({OrdersIdx}, {{OrdersIdx, 1}, {OrdersIdx, 2}}, Each(1));
  EXPECT_EQ(result->FindColumn(u"menge", true), 2);
  EXPECT_EQ(result->FindColumn(u"$1", false), 1);
  EXPECT_EQ(result->FindColumn(u"3", false), -10);
  EXPECT_EQ(result->FindColumn(u"", false), -10);
  EXPECT_EQ(result->FindColumn(u"Unbekannt", false), -10);
  EXPECT_THROW(result->MoveIndex(1, 2), EQvlEngine);
  EXPECT_EQ(result->NewIndex(u"x", TQvlSortDef(u"x"), 10, nullptr), -187);

  auto defs = std::make_unique<TQvlColumnDefs>();
  defs->Add(TQvlColumnDef::CreateColumnDef(u"Notiz", TQvlDataType::GetDataType(kQvlTypeMemo, true, 6), 0));
  TQvlColumnOrigins origins(1);
  origins[0].Kind = TCursorColumnKind::qckCalculated;
  try {
    result->SetSchema(std::move(defs), std::move(origins));
    FAIL() << "a calculated memo column was taken";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 117);
  }
}

TEST_F(ResultSetTest, LiveResultWritesThroughAndFollowsBaseDeletions) {
  auto result = MakeResult({OrdersIdx}, {{OrdersIdx, 1}, {OrdersIdx, 2}}, {{2}, {4}, {6}});
  ASSERT_EQ(result->Recalc(), 0);
  ASSERT_EQ(Rows(*result), (Texts{"a|13", "d|1", "f|7"}));

  // Another accessor deletes record 2; the table's last record (6) may take
  // its number, and its row follows it.
  TQvlAccessor& other = *Local.Catalog().GetAccessor(OrdersIdx);
  ASSERT_EQ(other.GotoRecord(2), 0);
  ASSERT_GE(other.DeleteRecord(), 0) << Local.LastError();
  EXPECT_EQ(Rows(*result), (Texts{"d|1", "f|7"}));

  // Append, change and delete through the result reach the base table.
  std::vector<uint8_t> record(static_cast<size_t>(result->GetRecordSize()));
  ASSERT_EQ(result->InitRecord(record.data(), true), 0);
  result->SetAsStringW(record.data(), 1, u"neu", false);
  result->SetAsStringW(record.data(), 2, u"42", false);
  ASSERT_EQ(result->AppendRecord(record.data(), {}), 3) << Local.LastError();
  EXPECT_EQ(Relation(OrdersIdx).GetRecordCount(), 6);
  ASSERT_EQ(result->ReadRecord(1, record.data()), 0);
  result->SetAsStringW(record.data(), 2, u"2", false);
  ASSERT_GE(result->ReplaceRecord(record.data(), nullptr, {}, 1), 0) << Local.LastError();
  EXPECT_EQ(Rows(*result), (Texts{"d|2", "f|7", "neu|42"}));
  ASSERT_GE(result->DeleteRecord(record.data(), 2), 0) << Local.LastError();
  EXPECT_EQ(Rows(*result), (Texts{"d|2", "neu|42"}));
  EXPECT_EQ(Relation(OrdersIdx).GetRecordCount(), 5);

  EXPECT_EQ(result->ClearDat(), 2);
  EXPECT_EQ(result->GetRecordCount(), 0);
  EXPECT_EQ(Relation(OrdersIdx).GetRecordCount(), 3);
}

// Sorted rows over one table keep their records as read while filling;
// every change of the base table (here through another accessor, then
// through the result) must still show on the next read, and results with a
// calculated column or over two tables read their base records.
// A row read from its image leaves the accessors where they are until they
// are asked for: then they stand on its base records.
TEST_F(ResultSetTest, AccessorsStandOnTheRowReadFromItsImage) {
  auto result = MakeResult({OrdersIdx}, {{OrdersIdx, 1}, {OrdersIdx, 2}}, Each(6));
  ASSERT_EQ(result->SetSortOrder(u"Menge, Name"), 0);
  ASSERT_EQ(result->Recalc(), 0) << Local.LastError();
  std::vector<uint8_t> record(static_cast<size_t>(result->GetRecordSize()));
  // Row and base record: d 4, c 3, a 2, b 1.
  const std::pair<int32_t, int32_t> rows[] = {{1, 4}, {3, 3}, {6, 2}, {2, 1}};
  for (const auto& [row, base] : rows) {
    ASSERT_EQ(result->ReadRecord(row, record.data()), 0);
    EXPECT_EQ(result->GetAccessorSet()->GetAccessorAt(0)->RecordNo(), base) << row;
  }
  EXPECT_EQ(result->ReadRecord(7, record.data()), -19);
  EXPECT_EQ(result->ReadRecord(0, record.data()), -19);
}

TEST_F(ResultSetTest, SortedRowsShowTheBaseTablesLaterChanges) {
  auto result = MakeResult({OrdersIdx}, {{OrdersIdx, 1}, {OrdersIdx, 2}}, Each(6));
  ASSERT_EQ(result->SetSortOrder(u"Menge, Name"), 0);
  ASSERT_EQ(result->Recalc(), 0) << Local.LastError();
  ASSERT_EQ(Rows(*result), (Texts{"d|1", "b|5", "c|5", "f|7", "e|9", "a|13"}));
  TQvlAccessor& other = *Local.Catalog().GetAccessor(OrdersIdx);
  ASSERT_EQ(other.GotoRecord(3), 0);
  ASSERT_EQ(other.Edit(), 0) << Local.LastError();
  other.SetAsStringW(1, u"changed", false);
  other.WriteInt32(2, 42, false);
  ASSERT_GE(other.Post(), 0) << Local.LastError();
  // The rows keep their order until recalculated; the values are new.
  EXPECT_EQ(Rows(*result), (Texts{"d|1", "b|5", "changed|42", "f|7", "e|9", "a|13"}));
  ASSERT_EQ(result->Recalc(), 0);
  EXPECT_EQ(Rows(*result), (Texts{"d|1", "b|5", "f|7", "e|9", "a|13", "changed|42"}));
  std::vector<uint8_t> record(static_cast<size_t>(result->GetRecordSize()));
  ASSERT_EQ(result->ReadRecord(2, record.data()), 0);
  result->SetAsStringW(record.data(), 1, u"through", false);
  ASSERT_GE(result->ReplaceRecord(record.data(), nullptr, {}, 2), 0) << Local.LastError();
  EXPECT_EQ(Rows(*result), (Texts{"d|1", "through|5", "f|7", "e|9", "a|13", "changed|42"}));

  // (The calculation fails on 13: "a" reads null.)
  auto calculated = MakeResult({OrdersIdx}, {{OrdersIdx, 1}}, Each(6), true);
  ASSERT_EQ(calculated->SetSortOrder(u"Name"), 0);
  ASSERT_EQ(calculated->Recalc(), 0);
  EXPECT_EQ(Rows(*calculated), (Texts{"a|", "changed|84", "d|2", "e|18", "f|14", "through|10"}));
  ASSERT_EQ(other.GotoRecord(4), 0);
  ASSERT_EQ(other.Edit(), 0);
  other.WriteInt32(2, 3, false);
  ASSERT_GE(other.Post(), 0) << Local.LastError();
  EXPECT_EQ(Rows(*calculated), (Texts{"a|", "changed|84", "d|6", "e|18", "f|14", "through|10"}));

  auto joined = MakeResult({OrdersIdx, KundenIdx}, {{OrdersIdx, 1}, {KundenIdx, 1}}, {{1, 2}, {4, 1}, {2, 0}});
  ASSERT_EQ(joined->SetSortOrder(u"$1"), 0);
  ASSERT_EQ(joined->Recalc(), 0);
  EXPECT_EQ(Rows(*joined), (Texts{"a|", "d|x", "through|y"}));
  ASSERT_EQ(other.GotoRecord(4), 0);
  ASSERT_EQ(other.Edit(), 0);
  other.SetAsStringW(1, u"z", false);
  ASSERT_GE(other.Post(), 0) << Local.LastError();
  EXPECT_EQ(Rows(*joined), (Texts{"a|", "z|x", "through|y"}));
}

TEST_F(ResultSetTest, JoinResultIsReadOnly) {
  auto result = MakeResult({OrdersIdx, KundenIdx}, {{OrdersIdx, 1}, {KundenIdx, 1}}, {{1, 2}, {3, 0}});
  ASSERT_EQ(result->Recalc(), 0);
  EXPECT_EQ(Rows(*result), (Texts{"b|y", "c|"}));
  EXPECT_TRUE(result->GetReadOnly());
  EXPECT_FALSE(result->IsLive());
  std::vector<uint8_t> record(static_cast<size_t>(result->GetRecordSize()));
  EXPECT_EQ(result->AppendRecord(record.data(), {}), -187);
  EXPECT_EQ(Local.Services().LastErrorCode(), 187);
  EXPECT_EQ(result->ClearDat(), -187);
  EXPECT_EQ(Relation(OrdersIdx).GetRecordCount(), 6);
}

// Join rows keep their records as composed while filling; a change of
// either relation must still show on the next read, rows without a record
// of a relation read null there, and a calculated column reads the base
// records.
TEST_F(ResultSetTest, JoinRowsShowEitherRelationsLaterChanges) {
  auto result = MakeResult({OrdersIdx, KundenIdx}, {{OrdersIdx, 1}, {KundenIdx, 1}, {KundenIdx, 2}},
                           {{1, 2}, {3, 0}, {4, 1}, {2, 2}});
  ASSERT_EQ(result->Recalc(), 0) << Local.LastError();
  const Texts filled{"b|y|2", "c||0", "d|x|1", "a|y|2"};
  EXPECT_EQ(Rows(*result), filled);
  EXPECT_EQ(Rows(*result), filled);
  TQvlAccessor& kunden = *Local.Catalog().GetAccessor(KundenIdx);
  ASSERT_EQ(kunden.GotoRecord(2), 0);
  ASSERT_EQ(kunden.Edit(), 0) << Local.LastError();
  kunden.SetAsStringW(1, u"inner", false);
  ASSERT_GE(kunden.Post(), 0) << Local.LastError();
  EXPECT_EQ(Rows(*result), (Texts{"b|inner|2", "c||0", "d|x|1", "a|inner|2"}));
  ASSERT_EQ(result->Recalc(), 0);
  TQvlAccessor& orders = *Local.Catalog().GetAccessor(OrdersIdx);
  ASSERT_EQ(orders.GotoRecord(4), 0);
  ASSERT_EQ(orders.Edit(), 0) << Local.LastError();
  orders.SetAsStringW(1, u"outer", false);
  ASSERT_GE(orders.Post(), 0) << Local.LastError();
  EXPECT_EQ(Rows(*result), (Texts{"b|inner|2", "c||0", "outer|x|1", "a|inner|2"}));

  // (The calculation doubles Orders' "Menge".)
  auto calculated = MakeResult({OrdersIdx, KundenIdx}, {{KundenIdx, 1}}, {{1, 2}, {3, 0}}, true);
  ASSERT_EQ(calculated->Recalc(), 0);
  EXPECT_EQ(Rows(*calculated), (Texts{"inner|10", "|10"}));
  ASSERT_EQ(orders.GotoRecord(3), 0);
  ASSERT_EQ(orders.Edit(), 0);
  orders.WriteInt32(2, 21, false);
  ASSERT_GE(orders.Post(), 0) << Local.LastError();
  EXPECT_EQ(Rows(*calculated), (Texts{"inner|10", "|42"}));
}

// Rows go from the highest base record down: records 5 ("e", 9) and 2
// ("a", 13) fail, record 5 first; its error is the one left recorded.
TEST_F(ResultSetTest, ClearDatReportsTheFirstFailingRow) {
  auto result = MakeRaisingResult({13, 9});
  ASSERT_EQ(result->Recalc(), 0);
  EXPECT_EQ(result->ClearDat(), -43);
  EXPECT_EQ(Local.Services().LastErrorCode(), 43);
  const std::string message = StringToUtf8(Local.Services().LastErrorMsg());
  EXPECT_NE(message.find("Menge 9"), std::string::npos) << message;
  EXPECT_EQ(message.find("Menge 13"), std::string::npos) << message;
  // The other rows are deleted all the same.
  EXPECT_EQ(Relation(OrdersIdx).GetRecordCount(), 2);
  EXPECT_EQ(result->GetRecordCount(), 0);
}

TEST_F(ResultSetTest, ClearDatWithoutFailuresCountsTheRows) {
  auto result = MakeRaisingResult({});
  ASSERT_EQ(result->Recalc(), 0);
  Local.Services().ClearLastError();
  EXPECT_EQ(result->ClearDat(), 6);
  EXPECT_EQ(Local.Services().LastErrorCode(), 0);
  EXPECT_EQ(Relation(OrdersIdx).GetRecordCount(), 0);
}

// A sub-query comparison reads rows again and again: what it reads follows
// changes through the result, the base table's deletions and a new fill.
TEST_F(ResultSetTest, SubResultValuesFollowTheRows) {
  auto result = MakeResult({OrdersIdx}, {{OrdersIdx, 2}}, {{2}, {4}, {6}});
  ASSERT_EQ(result->Recalc(), 0);
  auto value = [&](int32_t RowNo) {
    TQvlDataValue data;
    result->ReadSubResultValue(RowNo, 1, data);
    const TQvlDataType& type = *result->SubResultColumnType(1);
    const int64_t number = type.IsNull(data) ? -1 : type.GetInteger(data);
    type.DoneValue(data);
    return number;
  };
  ASSERT_EQ(result->SubResultRowCount(), 3);
  EXPECT_EQ(value(1), 13);
  EXPECT_EQ(value(3), 7);

  std::vector<uint8_t> record(static_cast<size_t>(result->GetRecordSize()));
  ASSERT_EQ(result->ReadRecord(1, record.data()), 0);
  result->SetAsStringW(record.data(), 1, u"21", false);
  ASSERT_GE(result->ReplaceRecord(record.data(), nullptr, {}, 1), 0) << Local.LastError();
  EXPECT_EQ(value(1), 21);

  // Record 4 goes; the table's last record (6) may take its number.
  TQvlAccessor& other = *Local.Catalog().GetAccessor(OrdersIdx);
  ASSERT_EQ(other.GotoRecord(4), 0);
  ASSERT_GE(other.DeleteRecord(), 0) << Local.LastError();
  ASSERT_EQ(result->SubResultRowCount(), 2);
  EXPECT_EQ(value(1), 21);
  EXPECT_EQ(value(2), 7);

  // A change through another accessor shows after the next fill.
  ASSERT_EQ(other.GotoRecord(2), 0);
  ASSERT_EQ(other.Edit(), 0) << Local.LastError();
  other.WriteInt32(2, 30, false);
  ASSERT_GE(other.Post(), 0) << Local.LastError();
  ASSERT_EQ(result->Recalc(), 0);
  EXPECT_EQ(value(1), 30);
}


// A grouping that keeps the rows it is given, or gives up after appending
// one; keyed rows are folded while FoldRow has answers left.
class TListGrouping final : public TQvlRowGrouping {
 public:
  bool TakePass(const TQvlPlanPass&, TQvlResultRows& Rows, bool Sorted) override {
    OfferedSorted.push_back(Sorted);
    for (const int32_t recordNo : Kept) Rows.Append(&recordNo);
    return !GiveUp;
  }
  bool FoldsByKey() const override { return FoldLimit > 0; }
  bool FoldRow(int32_t Group, bool New) override {
    Folds.emplace_back(Group, New);
    return static_cast<int32_t>(Folds.size()) <= FoldLimit;
  }
  std::vector<int32_t> Kept;
  bool GiveUp = false;
  int32_t FoldLimit = 0;
  std::vector<bool> OfferedSorted;
  std::vector<std::pair<int32_t, bool>> Folds;
};

// The fill offers its pass to the grouping first and keeps what it keeps;
// one that gives up leaves the rows to the fill, which a sorted fill keys by
// its order for the grouping's folds, keeping each key's last row.
TEST_F(ResultSetTest, AGroupingTakesTheFillsRowsOrLeavesThemToIt) {
  auto plain = MakeResult({OrdersIdx}, {{OrdersIdx, 1}, {OrdersIdx, 2}}, Each(6));
  TListGrouping keeping;
  keeping.Kept = {4, 2};
  ASSERT_EQ(plain->Recalc(&keeping), 0) << Local.LastError();
  EXPECT_EQ(keeping.OfferedSorted, std::vector<bool>{false});
  EXPECT_EQ(Rows(*plain), (Texts{"d|1", "a|13"}));
  EXPECT_EQ(plain->RowGroup(1), 0);
  EXPECT_EQ(plain->RowGroup(2), 1);

  TListGrouping givingUp;
  givingUp.Kept = {4};
  givingUp.GiveUp = true;
  ASSERT_EQ(plain->Recalc(&givingUp), 0) << Local.LastError();
  EXPECT_EQ(Rows(*plain), (Texts{"b|5", "a|13", "c|5", "d|1", "e|9", "f|7"}));
  EXPECT_EQ(plain->RowGroup(1), -1);

  auto sorted = MakeResult({OrdersIdx}, {{OrdersIdx, 1}, {OrdersIdx, 2}}, Each(6));
  ASSERT_EQ(sorted->SetSortOrder(u"Menge"), 0);
  TListGrouping folding;
  folding.GiveUp = true;
  folding.FoldLimit = 6;
  ASSERT_EQ(sorted->Recalc(&folding), 0) << Local.LastError();
  EXPECT_EQ(folding.OfferedSorted, std::vector<bool>{true});
  // Groups as the keys are met: 5, 13, 5, 1, 9, 7.
  EXPECT_EQ(folding.Folds, (std::vector<std::pair<int32_t, bool>>{
                               {0, true}, {1, true}, {0, false}, {2, true}, {3, true}, {4, true}}));
  EXPECT_EQ(Rows(*sorted), (Texts{"d|1", "c|5", "f|7", "e|9", "a|13"}));
  std::vector<int32_t> groups;
  for (int32_t row = 1; row <= sorted->GetRecordCount(); ++row) groups.push_back(sorted->RowGroup(row));
  EXPECT_EQ(groups, (std::vector<int32_t>{2, 0, 4, 3, 1}));

  // A fold that fails gives the keyed fill up: every row is sorted.
  TListGrouping failing;
  failing.GiveUp = true;
  failing.FoldLimit = 2;
  ASSERT_EQ(sorted->Recalc(&failing), 0) << Local.LastError();
  EXPECT_EQ(failing.Folds.size(), 3u);
  EXPECT_EQ(Rows(*sorted), (Texts{"d|1", "b|5", "c|5", "f|7", "e|9", "a|13"}));
  EXPECT_EQ(sorted->RowGroup(1), -1);
}
}  // namespace
}  // namespace engine
