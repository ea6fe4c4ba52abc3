// Cursors over linked tables: a record appended under a master cursor takes
// the master's key, a record appended from an id text takes that key, and
// the record id behind a Link column is found in the linked table.
#include <gtest/gtest.h>

#include "engine/tables/catalog/QvlAdlModel.h"
#include "tests/engine/storage/schema/LanguageDoubles.h"
#include "tests/engine/tables/access/CursorFixture.h"

namespace engine::cursor_core_test {
namespace {

// Runs cursors over two linked tables in a fresh database and checks which key a new record starts
// with and how a linked record is found. The fixture creates Customers and Orders; each test opens
// the relation it needs, wraps it in a cursor and works through that. Opening Orders together with
// its related tables makes Customers reachable through the catalog too, and the tests depend on
// that choice. The constants are column numbers in Orders, counted from 1.
constexpr int16_t kCustNo = 1;
constexpr int16_t kCust = 2;

// Customers(No RecordId, Name) with customers 1 "Anna" and 2 "Bert";
// Orders(CustNo LongInt, Cust Link to Customers, Name), empty.
class CursorAppendLinkedTest : public CatalogTest {
 protected:
  void SetUp() override {
    SetLanguageServices(&Language);
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, Db, TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(Db), 0) << S.LastError();
    TQvlColumnDefs customers;
    AddRecordId(customers, u"No");
    AddWide(customers, u"Name", 20);
    ASSERT_EQ(Create(u"Customers", customers), 0) << S.LastError();
    TQvlColumnDefs orders;
    AddLongInt(orders, u"CustNo");
    orders.Add(std::make_unique<TQvlAdlColumnDef>(u"Cust", TQvlDataType::GetDataType(kQvlTypeLink, false, 6), 0,
                                                  u"Customers"));
    AddWide(orders, u"Name", 20);
    ASSERT_EQ(Create(u"Orders", orders), 0) << S.LastError();
  }
  // Language is a fixture member, so the pointer handed over in SetUp is withdrawn here, before
  // the member is destroyed.
  void TearDown() override {
    CursorUnitShutdown();
    S.Session->CloseDb();
    SetLanguageServices(nullptr);
  }
  int16_t Create(const String& Name, const TQvlColumnDefs& Columns) {
    return S.Catalog().CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), 6, 10, Columns, nullptr,
                                   nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr);
  }
  // WithRelTables decides whether the tables behind Link columns are opened as well: after true on
  // Orders, FindRltnIdx finds Customers; after false it answers 0.
  TQvlRltnIdx Open(const String& Name, bool WithRelTables) {
    return S.Catalog().TryOpenTable(Name, String(), kQvlRightsAccess, WithRelTables, false);
  }
  std::unique_ptr<TTestCursor> NewCursor(TQvlRltnIdx RltnIdx) {
    auto c = std::make_unique<TTestCursor>(0, *S.Session, RltnIdx, u"Test");
    c->Open();
    return c;
  }
  // On an empty table the two records get the ids 1 and 2, which the tests use as keys. A failed
  // ASSERT leaves only this helper, not the calling test.
  void AddCustomers(TQvlCursor& C) {
    for (const char16_t* name : {u"Anna", u"Bert"}) {
      ASSERT_EQ(C.Append(), kCurOk);
      ASSERT_EQ(C.SetFieldAsStringW(nullptr, u"Name", name), kCurOk);
      ASSERT_EQ(C.AppendConfirm(), kCurOk) << S.LastError();
    }
  }

  // Members are destroyed in reverse order, so Cursors goes first, then S, and Language last.
  test::TTestLanguageServices Language;
  const String Db = Folder.Dir + u"shop";
  TLocal S;
  TQvlCursorUnitScope Cursors;
};

TEST_F(CursorAppendLinkedTest, AnAppendUnderAMasterCursorTakesTheMastersKey) {
  const TQvlRltnIdx orders = Open(u"Orders", true);
  const TQvlRltnIdx customers = S.Catalog().FindRltnIdx(u"Customers");
  ASSERT_GT(customers, 0) << "opened with the Link column's table";
  auto master = NewCursor(customers);
  AddCustomers(*master);
  const int32_t masterHdl = master->RegisterHandle();
  ASSERT_EQ(master->SetRecordNo(2), 2);
  const TQvlRltnIdx primaryBefore = S.Catalog().AdlModel()->PrimaryRltnIdx();

  auto detail = NewCursor(orders);
  ASSERT_EQ(detail->AppendLinked(masterHdl), kCurOk);
  int32_t cust = 0;
  EXPECT_TRUE(detail->Relation().GetLink(detail->GetRecordPtr(), kCust, cust));
  EXPECT_EQ(cust, 2) << "the Link column holds the master's record id";
  EXPECT_EQ(S.Catalog().AdlModel()->PrimaryRltnIdx(), primaryBefore) << "the link model is restored";
  ASSERT_EQ(detail->AppendConfirm(), kCurOk) << S.LastError();

  // cust still holds 2 from the first round, so reading 1 below proves that the second append took
  // the key of the master's new position.
  ASSERT_EQ(master->SetRecordNo(1), 1);
  ASSERT_EQ(detail->AppendLinked(masterHdl), kCurOk);
  EXPECT_TRUE(detail->Relation().GetLink(detail->GetRecordPtr(), kCust, cust));
  EXPECT_EQ(cust, 1);
  ASSERT_EQ(detail->AppendCancel(), kCurOk);

  // No master: the same new record as a plain append.
  ASSERT_EQ(detail->Append(), kCurOk);
  std::vector<uint8_t> plain(static_cast<size_t>(detail->GetRecordSize()));
  // The new record has to be copied out before AppendCancel discards it.
  ASSERT_EQ(detail->GetRecord(plain.data()), kCurOk);
  ASSERT_EQ(detail->AppendCancel(), kCurOk);
  ASSERT_EQ(detail->AppendLinked(999), kCurOk);
  std::vector<uint8_t> unlinked(plain.size());
  ASSERT_EQ(detail->GetRecord(unlinked.data()), kCurOk);
  EXPECT_EQ(unlinked, plain);
  ASSERT_EQ(detail->AppendCancel(), kCurOk);
}

TEST_F(CursorAppendLinkedTest, AnAppendWithAnIdTextTakesThatKey) {
  const TQvlRltnIdx customers = Open(u"Customers", false);
  auto c = NewCursor(customers);
  AddCustomers(*c);
  // 7 is neither an existing id nor the one after 2, so it can only come from the text.
  ASSERT_EQ(c->AppendWithIdInfo(u"7"), kCurOk);
  int32_t id = 0;
  EXPECT_EQ(c->Relation().GetRecordId(c->GetRecordPtr(), id), 4);
  EXPECT_EQ(id, 7);
  ASSERT_EQ(c->AppendCancel(), kCurOk);
}

TEST_F(CursorAppendLinkedTest, TheLinkedRecordIdIsFoundInTheLinkedTable) {
  const TQvlRltnIdx orders = Open(u"Orders", true);
  const TQvlRltnIdx customers = S.Catalog().FindRltnIdx(u"Customers");
  {
    // The master cursor lives only in this block; the customers it posted stay in the table for
    // the lookup below.
    auto master = NewCursor(customers);
    AddCustomers(*master);
  }
  auto c = NewCursor(orders);
  int16_t match = 0;
  EXPECT_EQ(c->FindLinkedRecordId(kCust, u"2", match), 2);
  EXPECT_EQ(match, 2) << "an exact match";
  // CustNo is a plain LongInt column without a linked table, so even an id text that exists in
  // Customers is refused.
  EXPECT_EQ(c->FindLinkedRecordId(kCustNo, u"2", match), kCurUnknownColumn);
}

TEST_F(CursorAppendLinkedTest, ALinkedTableThatIsNotOpenIsReportedByName) {
  const TQvlRltnIdx orders = Open(u"Orders", false);
  // Precondition: 0 means Customers is not open, because Orders was opened without its related
  // tables.
  ASSERT_EQ(S.Catalog().FindRltnIdx(u"Customers"), 0);
  auto c = NewCursor(orders);
  int16_t match = 0;
  EXPECT_EQ(c->FindLinkedRecordId(kCust, u"2", match), -1);
  EXPECT_EQ(S.LastError(), "Table \"Customers\" not found");
}

}  // namespace
}  // namespace engine::cursor_core_test
