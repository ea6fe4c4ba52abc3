// Helpers for tests of the cursor's filters, marks, links and bulk
// operations: a directory database with an "Orders" table (Name
// WideString(20), Menge LongInt, an index on Menge), the stand-in language
// layer, cursors on it and readers of a cursor's view.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/tables/access/QvlCursor.h"
#include "tests/engine/tables/access/CursorTestLanguage.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::cursorops_test {

using catalog_test::TFolder;
using catalog_test::TLocal;
using platform::rtl::IntToStr;
using platform::rtl::StringToUtf8;

using TOrders = std::vector<std::pair<String, int32_t>>;

class CursorOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const String db = Folder.Dir + u"shop";
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db, TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(db), 0) << S.LastError();
    ASSERT_EQ(catalog_test::CreateOrders(Cat(), u"Orders"), 0) << S.LastError();
    Orders = Cat().TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false);
    ASSERT_GT(Orders, 0) << S.LastError();
    ASSERT_GE(Table().CreateUserIndex(u"ByMenge", u"Menge", false, 0, TQvlProgressFunc()), 0) << S.LastError();
  }

  TQvlCatalog& Cat() { return S.Catalog(); }
  TQvlBaseTable& Table() { return *dynamic_cast<TQvlBaseTable*>(Cat().GetRelation(Orders)); }
  TQvlAccessor& CatalogAccessor() { return *Cat().Accessors(Orders); }

  // Appends the orders through the catalog's accessor.
  void Fill(const TOrders& Rows) {
    TQvlAccessor& accessor = CatalogAccessor();
    for (const auto& [name, menge] : Rows) {
      ASSERT_EQ(accessor.Append(), 0);
      ASSERT_GE(accessor.SetAsStringW(1, name, false), 0);
      ASSERT_GE(accessor.SetAsStringW(2, IntToStr(menge), false), 0);
      ASSERT_EQ(accessor.Post(), 0) << S.LastError();
    }
  }
  // Five orders: A 5, B 3, C 9, D 1, E 7 (record numbers 1..5).
  void FillFive() { Fill({{u"A", 5}, {u"B", 3}, {u"C", 9}, {u"D", 1}, {u"E", 7}}); }

  // An open cursor on Orders, entered into the handle table.
  std::unique_ptr<TQvlCursor> MakeCursor() {
    auto cursor = std::make_unique<TQvlCursor>(0, *S.Session, Orders, u"Test");
    cursor->RegisterHandle();
    cursor->Open();
    return cursor;
  }

  static String NameOf(TQvlCursor& Cursor) {
    String name;
    Cursor.Accessor().GetAsString(1, name);
    return name;
  }
  // The names of the cursor's view from First to the end, joined.
  static std::string View(TQvlCursor& Cursor) {
    std::string names;
    for (int16_t rc = Cursor.First(); rc >= 0; rc = Cursor.Next()) names += StringToUtf8(NameOf(Cursor));
    return names;
  }
  static std::vector<int32_t> Marks(const TQvlCursor& Cursor) {
    std::vector<int32_t> marks(static_cast<size_t>(Cursor.CountMarks()));
    Cursor.GetMarks(marks.data());
    return marks;
  }
  // The names of the table in record-number order.
  std::string AllNames() {
    std::string names;
    TQvlAccessor& accessor = CatalogAccessor();
    accessor.SetAccess(kNativeSortNo, false);
    for (int16_t rc = accessor.First(); rc == 0; rc = accessor.Next()) {
      String name;
      accessor.GetAsString(1, name);
      names += StringToUtf8(name);
    }
    return names;
  }

  TQvlEngineScope Engine;
  // Installed before the session exists, so the session takes its
  // compiler, interpreter, environment and context from it.
  TTestLanguage Language;
  TQvlCursorUnitScope CursorUnit;
  TFolder Folder;
  TLocal S;
  TQvlRltnIdx Orders = 0;
};

}  // namespace engine::cursorops_test
