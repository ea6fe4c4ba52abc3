// Helpers for accessor tests: a table of five orders with an index on the
// quantity, a table with long columns and a record id, a condition made of a
// function, and readers of the accessor's current record.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/tables/access/QvlAccessor.h"
#include "tests/engine/tables/table/TableFixture.h"

namespace engine::access_test {

using platform::rtl::StringToAnsi;
using platform::rtl::StringToUtf8;
using table_test::AddColumnOk;
using table_test::TSession;
using table_test::TTableFolder;

// A base table that counts its edit-lock checks and may carry a record-id
// column of its own.
class TTestTable : public TQvlBaseTable {
 public:
  using TQvlBaseTable::TQvlBaseTable;
  int16_t CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) override {
    ++EditChecks;
    return TQvlBaseTable::CheckEdit(RecordNo, ExcludedAccessor);
  }
  void AddRecordIdColumn(const String& Name) {
    FColumnDefs->Add(std::make_unique<TQvlRecordIdColumnDef>(
        Name, TQvlDataType::GetDataType(kQvlTypeRecordId, false, int16_t{6}), 0, String()));
    ColumnDefsChanged();
  }
  int32_t EditChecks = 0;
};

// A condition that applies a function to a record: the accessor's current
// record, or the buffer handed to it.
class TFuncCondition : public TQvlCondition {
 public:
  using TTest = std::function<bool(const uint8_t* Record)>;
  TFuncCondition(TQvlAccessor* Accessor, TTest Test)
      : TQvlCondition(u"test"), FAccessor(Accessor), FTest(std::move(Test)) {}
  TQvlExpressionSyntax GetSyntax() const override { return TQvlExpressionSyntax::tesQuorvelSQL; }
  std::unique_ptr<TQvlCondition> Clone() const override { return std::make_unique<TFuncCondition>(FAccessor, FTest); }
  void Prepare(const TQvlRltnIdxSet&, TQvlRltnIdx, TQvlPrepareOptions) override {}
  void Unprepare() override {}
  bool Evaluate(TQvlRltnIdxSet&) override {
    ++Evaluations;
    return FTest(FAccessor->RecordPtr());
  }
  bool Evaluate(TQvlRltnIdx, const uint8_t* RecBuffer) override {
    ++Evaluations;
    return FTest(RecBuffer);
  }
  TQvlIndexNo FindBestIndexAndBounds(TQvlRltnIdx, TQvlLongIndexInfo*, TQvlLongIndexInfo*) override { return kNoIndex; }
  int32_t Evaluations = 0;

 private:
  TQvlAccessor* FAccessor;
  TTest FTest;
};

// Opens FileName as a test table; null (with a failure) when it fails.
inline std::unique_ptr<TTestTable> OpenTestTable(TSession& Session, const String& FileName,
                                                 uint16_t Rights = kQvlRightsAccess) {
  auto table = std::make_unique<TTestTable>(Session.Services);
  table->SetFileName(FileName);
  table->SetRights(Rights);
  EXPECT_EQ(table->Open(false), 0) << StringToUtf8(Session.Services.LastErrorMsg());
  if (!table->Active()) return nullptr;
  EXPECT_EQ(table->Setup(false), 0) << StringToUtf8(Session.Services.LastErrorMsg());
  return table;
}

// "Orders": Name String(20), Menge LongInt.
inline void CreateOrders(TSession& Session) { table_test::CreateOrders(Session, u"Orders.qvlt"); }

// "Items": Nr (record id), Name String(20), Notiz memo, Bild blob, Text wide memo.
inline void CreateItems(TSession& Session) {
  TTestTable table(Session.Services);
  table.SetFileName(u"Items.qvlt");
  table.SetLevel(6);
  table.SetRights(kQvlNewFileRights);
  table.AddRecordIdColumn(u"Nr");
  AddColumnOk(table, u"Name", kQvlTypeString, 20);
  AddColumnOk(table, u"Notiz", kQvlTypeMemo);
  AddColumnOk(table, u"Bild", kQvlTypeBlob);
  AddColumnOk(table, u"Text", kQvlTypeWideMemo);
  ASSERT_EQ(table.NewFile(Session.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0)
      << StringToUtf8(Session.Services.LastErrorMsg());
  ASSERT_EQ(table.Close(), 0);
}

// Appends the orders (Name, Menge) straight to the data file under one write lock.
inline void FillOrders(TQvlBaseTable& Table, const std::vector<std::pair<String, int32_t>>& Orders) {
  ASSERT_EQ(Table.BeginWrite(true), 0);
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  for (const auto& [name, menge] : Orders) {
    std::fill(record.begin(), record.end(), 0);
    Table.SetAnsiString(record.data(), 1, StringToAnsi(name), false);
    Table.SetInt32(record.data(), 2, menge, false);
    ASSERT_GT(Table.DataFile()->InsertRecord(record.data()), 0);
  }
  Table.EndWrite();
  ASSERT_EQ(Table.Flush(false), 0);
}

inline int32_t MengeOf(TQvlRelation& Relation, const uint8_t* Record) {
  int32_t menge = 0;
  Relation.GetInt32(Record, 2, menge);
  return menge;
}

inline String NameOf(TQvlAccessor& Accessor) {
  String name;
  Accessor.GetAsString(Accessor.Relation()->FindColumn(u"Name", false), name);
  return name;
}

}  // namespace engine::access_test
