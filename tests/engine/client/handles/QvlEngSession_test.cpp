// Session and database functions of the handle interface: registering
// sessions up to the limit, opening, creating and closing databases,
// transactions, last errors, and handles that die with their session.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/handles/QvlEngStartup.h"
#include "tests/engine/tables/access/CursorFixture.h"

namespace engine {
namespace {

using catalog_test::TFolder;

class QvlEngSessionTest : public ::testing::Test {
 protected:
  std::u16string LastError(int16_t SessHdl, int16_t* Code = nullptr) {
    char16_t buffer[512] = {};
    int16_t code = 0;
    EXPECT_EQ(QvlSessGetLastError(SessHdl, &code, buffer, 500), 0);
    if (Code != nullptr) *Code = code;
    return buffer;
  }

  // A session with a fresh directory database "Orders" open: its handle.
  int16_t SessionWithOrders(const String& Db) {
    const int16_t hdl = QvlCreateSession(u"");
    EXPECT_GT(hdl, 0);
    EXPECT_EQ(QvlSessCreateDatabase(hdl, 0, Db.c_str(), 0, 1, nullptr), 0);
    EXPECT_EQ(QvlSessOpenDb(hdl, Db.c_str(), nullptr, nullptr, 40960, 0), 0);
    TQvlLocalSession* session = GetLocalSessionByHdl(hdl);
    EXPECT_EQ(catalog_test::CreateOrders(*session->Catalog(), u"Orders"), 0);
    return hdl;
  }

  // A table handle on "Orders" of the session.
  int32_t OpenOrders(int16_t SessHdl) {
    TQvlLocalSession* session = GetLocalSessionByHdl(SessHdl);
    const int16_t idx = session->Catalog()->TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false);
    EXPECT_GT(idx, 0);
    return CreateTableCursor([&](int32_t Hdl) {
      return std::make_unique<TQvlCursor>(Hdl, *session, static_cast<TQvlRltnIdx>(idx), u"Orders");
    });
  }

  TQvlEngineLibraryScope Library;
  TFolder Folder;
};

TEST_F(QvlEngSessionTest, AHundredSessionsAndNoMore) {
  for (int16_t i = 1; i <= 100; ++i) ASSERT_EQ(QvlCreateSession(nullptr), i);
  EXPECT_EQ(QvlCreateSession(u""), -53);
  EXPECT_EQ(QvlSessDelete(40), 0);
  EXPECT_EQ(QvlSessDelete(40), -105);
  EXPECT_EQ(QvlCreateSession(u""), 40) << "the freed handle is taken again";
  EXPECT_EQ(QvlCreateSession(u"db@server"), -53);
  // The library's shut-down frees the sessions left (LSan watches).
}

TEST_F(QvlEngSessionTest, OpeningALocationWithoutADatabaseAnswersDatabaseNotFound) {
  const int16_t hdl = QvlCreateSession(u"");
  EXPECT_EQ(QvlSessOpenDb(hdl, (Folder.Dir + u"missing/deeper").c_str(), nullptr, nullptr, 40960, 0), -58);
  EXPECT_EQ(QvlSessOpenDb(hdl, (Folder.Dir + u"missing.qvld").c_str(), nullptr, nullptr, 40960, 0), -58);
  EXPECT_EQ(QvlSessOpenDb(7, Folder.Dir.c_str(), nullptr, nullptr, 40960, 0), -105);
  EXPECT_EQ(QvlSessBeginTransaction(hdl), -105) << "no database open";
}

TEST_F(QvlEngSessionTest, CreatingADatabaseAndItsFailures) {
  const int16_t hdl = QvlCreateSession(u"");
  const String db = Folder.Dir + u"sales";
  EXPECT_EQ(QvlSessCreateDatabase(hdl, 1, db.c_str(), 0, 1, nullptr), 0);
  EXPECT_TRUE(Folder.Exists(u"sales.qvld"));
  EXPECT_EQ(QvlSessCreateDatabase(hdl, 1, db.c_str(), 0, 1, nullptr), -54);
  for (const int16_t bad : {int16_t{-1}, int16_t{2}}) {
    EXPECT_EQ(QvlSessCreateDatabase(hdl, bad, (Folder.Dir + u"x").c_str(), 0, 1, nullptr), -54) << bad;
    EXPECT_EQ(QvlSessCreateDatabase(hdl, 0, (Folder.Dir + u"x").c_str(), bad, 1, nullptr), -54) << bad;
  }
  EXPECT_EQ(QvlSessCreateDatabase(hdl, 0, (Folder.Dir + u"x").c_str(), 0, 99, nullptr), -54);
  EXPECT_EQ(QvlSessCreateDatabase(0, 1, db.c_str(), 0, 1, nullptr), -105);
  EXPECT_EQ(QvlSessOpenDb(hdl, db.c_str(), nullptr, nullptr, 40960, 0), 0);
  EXPECT_TRUE(GetLocalSessionByHdl(hdl)->Catalog()->IsSingleFile());
}

TEST_F(QvlEngSessionTest, TransactionsAndTheirFailure) {
  const int16_t hdl = SessionWithOrders(Folder.Dir + u"db");
  EXPECT_EQ(QvlSessBeginTransaction(hdl), 0);
  EXPECT_EQ(QvlSessBeginTransaction(hdl), -63) << "one is running";
  EXPECT_EQ(QvlSessEndTransaction(hdl), 0);
  EXPECT_EQ(QvlSessBeginTransaction(hdl), 0);
  EXPECT_EQ(QvlSessCancelTransaction(hdl), 0);
  EXPECT_EQ(QvlSessEndTransaction(99), -105);
}

TEST_F(QvlEngSessionTest, TheLastErrorComesBackNegated) {
  const int16_t hdl = QvlCreateSession(u"");
  GetLocalSessionByHdl(hdl)->Services()->SetLastError(35, platform::rtl::FormatArgs{u"T"});
  int16_t code = 0;
  const std::u16string text = LastError(hdl, &code);
  EXPECT_EQ(code, -35);
  EXPECT_FALSE(text.empty());
  char16_t cut[8] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
  EXPECT_EQ(QvlSessGetLastError(hdl, nullptr, cut, 3), 0);
  EXPECT_EQ(std::u16string(cut), text.substr(0, 3));
  EXPECT_EQ(QvlSessGetLastError(55, &code, cut, 3), -105);
}

TEST_F(QvlEngSessionTest, ClosingOrDeletingASessionInvalidatesItsTableHandles) {
  const int16_t a = SessionWithOrders(Folder.Dir + u"a");
  const int16_t b = SessionWithOrders(Folder.Dir + u"b");
  const int32_t ta = OpenOrders(a);
  const int32_t tb = OpenOrders(b);
  const int32_t ta2 = OpenOrders(a);
  ASSERT_EQ(ClassifyTableHdl(ta), 1);
  ASSERT_EQ(ClassifyTableHdl(ta2), 1);

  EXPECT_EQ(QvlSessCloseDb(a), 0);
  EXPECT_EQ(ClassifyTableHdl(ta), -1);
  EXPECT_EQ(ClassifyTableHdl(ta2), -1);
  const auto reached = [](auto&) -> int16_t { return 0; };
  EXPECT_EQ((DispatchTableHdl<int16_t>(ta, reached, reached)), -101);
  EXPECT_EQ(ClassifyTableHdl(tb), 1) << "another session's handle stays";
  EXPECT_EQ(ClassifySessionHdl(a), 1) << "the session stays registered";

  EXPECT_EQ(QvlSessDelete(b), 0);
  EXPECT_EQ(ClassifyTableHdl(tb), -1);
  EXPECT_EQ(ClassifySessionHdl(b), -1);
  EXPECT_EQ(QvlSessCloseDb(b), -105);
}

}  // namespace
}  // namespace engine
