// A real base table in a fresh database for the tree tests: columns A and B
// (nullable LongInt), C (nullable WideString(20)), D (nullable Date) and F
// (nullable Float), rows appended through an accessor, and a context whose
// accessor set holds the table.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "engine/sql/pl/QplContext.h"
#include "engine/storage/base/QvlDateTime.h"
#include "engine/tables/access/QvlAccessor.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::tree_test {

// Creates a database and table T for each test, fills it row by row and exposes it to expression
// trees through a context. SetUp opens the table, puts an accessor for it into Set and hands Set
// to Context, so trees prepared with Context read the record on which Accessor() stands. Append
// writes a TRow through that same accessor, storing an empty optional as NULL, and therefore moves
// it; tests call First before they read.
struct TRow {
  std::optional<int64_t> A, B;
  std::optional<String> C;
  std::optional<TQvlPackedDate> D;
  std::optional<double> F;
};

class TreeTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const String db = Folder.Dir + u"db";
    // A failed ASSERT in SetUp ends it, and GoogleTest then skips the test body, so tests can rely
    // on Set and Context.
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db,
                                        TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(db), 0);
    TQvlColumnDefs columns;
    // The order of these calls fixes the field numbers: A is 1, B 2, C 3, D 4 and F 5, the numbers
    // Append writes to.
    AddNullable(columns, u"A", TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6));
    AddNullable(columns, u"B", TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6));
    AddNullable(columns, u"C", TQvlDataType::GetStringType(kQvlTypeWideString, true, 20, String(), 6));
    AddNullable(columns, u"D", TQvlDataType::GetDataType(kQvlTypeDate, true, 6));
    AddNullable(columns, u"F", TQvlDataType::GetDataType(kQvlTypeFloat, true, 6));
    ASSERT_EQ(S.Catalog().CreateTable(u"T", String(), TQvlEncryptionMethod::temNone, String(), 6,
                                      100, columns, nullptr, nullptr, nullptr, nullptr,
                                      TRelFieldsMode::rfmAll, nullptr),
              0)
        << S.LastError();
    // A positive result is the relation index used to find the accessor; anything else counts as
    // failure.
    RltnIdx = S.Catalog().TryOpenTable(u"T", String(), kQvlRightsAccess, true, false);
    ASSERT_GT(RltnIdx, 0) << S.LastError();
    Set = std::make_unique<TQvlAccessorSet>(&S.Catalog(), false);
    Set->AddAccessor(std::make_unique<TQvlAccessor>(S.Catalog().GetRelation(RltnIdx), u"Test"));
    Context = std::make_unique<TQplContext>(nullptr, Set.get());
  }

  static void AddNullable(TQvlColumnDefs& Defs, const String& Name, const TQvlDataType* Type) {
    auto column = TQvlColumnDef::CreateColumnDef(Name, Type, 0);
    // Must be set before the definition is moved into the list.
    column->SetNullable(true, 6);
    Defs.Add(std::move(column));
  }

  // Usable only after SetUp has added the accessor.
  TQvlAccessor& Accessor() const { return *Set->GetAccessor(RltnIdx); }

  // The parameter Set hides the member of that name here. Type describes the value being passed,
  // which may differ from the column's type: A and B are LongInt but are written as Int64.
  void Put(int16_t FieldNo, const TQvlDataType* Type, const std::function<void(TQvlDataValue&)>& Set) {
    TQvlDataValue v;
    Set(v);
    // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    ASSERT_EQ(Accessor().SetValue(FieldNo, v, *Type), 0) << S.LastError();
  }

  // Appends a row through the table's accessor.
  void Append(const TRow& Row) {
    // The new record is opened first, then filled field by field, and stored by Post at the end.
    ASSERT_EQ(Accessor().Append(), 0) << S.LastError();
    const TQvlDataType* integer = TQvlDataType::GetDataType(kQvlTypeInt64, true, 6);
    const TQvlDataType* wide = TQvlDataType::GetStringType(kQvlTypeWideString, true, 100, String(), 6);
    const TQvlDataType* date = TQvlDataType::GetDataType(kQvlTypeDate, true, 6);
    const TQvlDataType* flt = TQvlDataType::GetDataType(kQvlTypeFloat, true, 6);
    // The returned lambda outlives this call, so x is copied into it; integer is a local of Append
    // and can be held by reference.
    auto intOrNull = [&](const std::optional<int64_t>& x) {
      return [&, x](TQvlDataValue& v) { x ? integer->SetInteger(v, *x) : integer->SetNull(v); };
    };
    Put(1, integer, intOrNull(Row.A));
    Put(2, integer, intOrNull(Row.B));
    Put(3, wide, [&](TQvlDataValue& v) { Row.C ? wide->SetWideString(v, *Row.C) : wide->SetNull(v); });
    Put(4, date, [&](TQvlDataValue& v) { Row.D ? date->SetDate(v, *Row.D) : date->SetNull(v); });
    Put(5, flt, [&](TQvlDataValue& v) { Row.F ? flt->SetDouble(v, *Row.F) : flt->SetNull(v); });
    ASSERT_EQ(Accessor().Post(), 0) << S.LastError();
  }

  // The accessor on the first row.
  void First() { ASSERT_EQ(Accessor().First(), 0) << S.LastError(); }

  // Members are destroyed in reverse order: Context before the Set it points to, both before S
  // with the catalog, and the folder last.
  catalog_test::TFolder Folder;
  TQvlEngineScope Engine;
  catalog_test::TLocal S;
  TQvlRltnIdx RltnIdx = 0;
  std::unique_ptr<TQvlAccessorSet> Set;
  std::unique_ptr<TQplContext> Context;
};

}  // namespace engine::tree_test
