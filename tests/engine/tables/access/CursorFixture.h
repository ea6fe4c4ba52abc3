// Helpers for cursor tests: a directory database with the table "Orders"
// (Name, Menge, Notiz and the index "ByMenge"), cursors on it, and record
// helpers that go through the cursor's own operations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/tables/access/QvlCursor.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::cursor_core_test {

using namespace catalog_test;
using platform::rtl::IntToStr;

inline constexpr int16_t kName = 1;
inline constexpr int16_t kMenge = 2;
inline constexpr int16_t kNotiz = 3;

// Exposes the marks list to the tests.
class TTestCursor : public TQvlCursor {
 public:
  using TQvlCursor::TQvlCursor;
  TQvlBookmarkList& Marks() { return *FUserBookmarks; }
  std::vector<int32_t> MarkList() {
    std::vector<int32_t> list;
    for (int32_t i = Marks().FindFirst(); i >= 0; i = Marks().FindNext(i)) list.push_back(Marks().GetItem(i));
    return list;
  }
};

// Creates the database Db (a folder, or one file) with an empty "Orders"
// and its index.
inline int16_t CreateOrdersDb(TLocal& S, const String& Db, bool SingleFile = false) {
  if (const int16_t rc = CreateAndOpenDatabase(S, Db, SingleFile); rc != 0) return rc;
  TQvlColumnDefs columns;
  AddWide(columns, u"Name", 20);
  AddLongInt(columns, u"Menge");
  columns.Add(TQvlColumnDef::CreateColumnDef(u"Notiz", TQvlDataType::GetDataType(kQvlTypeWideMemo, false, 6), 0));
  if (const int16_t rc = S.Catalog().CreateTable(u"Orders", String(), TQvlEncryptionMethod::temNone, String(), 6,
                                                 100, columns, nullptr, nullptr, nullptr, nullptr,
                                                 TRelFieldsMode::rfmAll, nullptr);
      rc != 0) {
    return rc;
  }
  const int16_t idx = S.Catalog().TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false);
  if (idx <= 0) return idx;
  return S.Catalog().Relations(idx)->CreateIndex(u"ByMenge", u"Menge", false, 100, {});
}

// Appends a record through the cursor's editing operations: 0 or the first failure.
inline int16_t AppendOrder(TQvlCursor& C, const String& Name, int32_t Menge) {
  if (const int16_t rc = C.Append(); rc != 0) return rc;
  if (const int16_t rc = C.SetFieldAsStringW(nullptr, u"Name", Name); rc != 0) return rc;
  if (const int16_t rc = C.SetFieldAsStringW(nullptr, u"Menge", IntToStr(Menge)); rc != 0) return rc;
  return C.AppendConfirm();
}

inline int32_t MengeOf(TQvlCursor& C) {
  int32_t value = -1;
  C.Relation().GetInt32(C.GetRecordPtr(), kMenge, value);
  return value;
}

// Menge of every record the cursor walks from First on.
inline std::vector<int32_t> Walk(TQvlCursor& C) {
  std::vector<int32_t> values;
  if (C.First() != kCurFound) return values;
  do {
    values.push_back(MengeOf(C));
  } while (C.Next() == kCurOk);
  return values;
}

// An open database whose "Orders" holds records 1..5 with Menge 30, 10,
// 50, 20, 40; the cursor unit runs for each test and shuts down (closing
// the cursors it owns) before the session closes.
class CursorTest : public CatalogTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateOrdersDb(S, Db), 0) << S.LastError();
    Idx = S.Catalog().FindRltnIdx(u"Orders");
    ASSERT_GT(Idx, 0);
    auto c = NewCursor();
    const int32_t values[] = {30, 10, 50, 20, 40};
    const char16_t* names[] = {u"A", u"B", u"C", u"D", u"E"};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(AppendOrder(*c, names[i], values[i]), 0) << S.LastError();
  }

  std::unique_ptr<TTestCursor> NewCursor() {
    auto c = std::make_unique<TTestCursor>(0, *S.Session, Idx, u"Test");
    c->Open();
    return c;
  }
  TQvlRelation& Rel() { return *S.Catalog().Relations(Idx); }
  // A record buffer of the relation with Menge set.
  std::vector<uint8_t> RecordWith(int32_t Menge) {
    std::vector<uint8_t> record(static_cast<size_t>(Rel().RecordSize()), 0);
    Rel().InitRecord(record.data(), false);
    Rel().SetInt32(record.data(), kMenge, Menge, false);
    return record;
  }

  const String Db = Folder.Dir + u"db";
  TLocal S;
  TQvlCursorUnitScope Cursors;
  TQvlRltnIdx Idx = 0;
};

}  // namespace engine::cursor_core_test
