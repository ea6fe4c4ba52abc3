// The handle interface's frame: result texts, text conventions, the
// classification of session and relation handles, exceptions as results.
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngFrame.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine {
namespace {

using catalog_test::TLocal;

// The buffer is filled with # beforehand, so a text that is not ended right behind its last
// character comes back with # signs and does not compare equal. MaxLen has to stay below 256 to
// leave room for the terminator.
std::u16string ErrorMsg(int32_t Code, int16_t MaxLen = 200) {
  char16_t buffer[256];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(QvlGetErrorMsg(Code, buffer, MaxLen), 0);
  return buffer;
}

TEST(QvlEngFrameTest, ResultTextsAreTheTableInItsOrder) {
  const auto table = EngErrorMsgs();
  ASSERT_EQ(table.size(), 67u);
  EXPECT_EQ(table.front().Error, 1);
  EXPECT_EQ(table.back().Error, -205);
  // Each entry must be found by its own code and give its own text unchanged. That includes the
  // first one, code 1, whose text is the one that unknown codes get.
  for (const TEngErrorMsg& entry : table) EXPECT_EQ(ErrorMsg(entry.Error), entry.Msg) << entry.Error;
  EXPECT_EQ(ErrorMsg(0), u"No error");
  EXPECT_EQ(ErrorMsg(-102),
            u"An error occured in the database engine. Please save your work and re-start the application");
  EXPECT_EQ(ErrorMsg(-59), u"The SQL command has an error at row %d, column %d");
  // Codes without an entry of their own share the text of code 1. 70000 does not fit into 16 bits,
  // so the code has to be taken as a 32-bit number.
  for (const int32_t unknown : {1, -4, -6, -65, -99, 70000}) EXPECT_EQ(ErrorMsg(unknown), u"Unknown error");
}

TEST(QvlEngFrameTest, OutputTextsAreCutAndTerminated) {
  // MaxLen counts characters without the terminator: 5 gives the five letters "Unkno", and 0 gives
  // an empty but terminated text.
  EXPECT_EQ(ErrorMsg(1, 5), u"Unkno");
  EXPECT_EQ(ErrorMsg(-12, 0), u"");
  EXPECT_EQ(QvlGetErrorMsg(-12, nullptr, 10), 0);
  char16_t untouched[4] = {u'x', u'y', u'z', 0};
  // A negative length writes nothing at all, not even a terminator, and is still answered with 0.
  EXPECT_EQ(QvlGetErrorMsg(-12, untouched, -1), 0);
  EXPECT_EQ(std::u16string(untouched), u"xyz");
  EXPECT_EQ(InText(nullptr), u"");
  EXPECT_EQ(InText(u"abc"), u"abc");
  EXPECT_EQ(QvlGetVersion(), 8200);
  EXPECT_EQ(QvlGetCurrentTableLevel(), 6);
}

// A session of another kind stands for a remote one.
class TOtherSession final : public TQvlSession {
 public:
  bool GetIsOpen() override { return Open; }
  int16_t Initialize(int16_t) override { return 0; }
  void Uninitialize() override {}
  // Public so that the test can switch the answer of GetIsOpen while the session list owns the
  // object.
  bool Open = true;
};

class QvlEngHandlesTest : public catalog_test::CatalogTest {};

TEST_F(QvlEngHandlesTest, SessionAndRelationHandlesClassify) {
  // No session has been created yet, so even 1, which could be a session's handle, is refused.
  for (const int16_t hdl : {0, -1, 1, 100, 101}) EXPECT_EQ(ClassifySessionHdl(hdl), -1) << hdl;

  TLocal local;
  EXPECT_EQ(ClassifySessionHdl(local.Hdl), 1);
  ASSERT_EQ(local.Open(Folder.Dir), 0) << local.LastError();
  ASSERT_EQ(catalog_test::CreateOrders(local.Catalog(), u"Orders"), 0) << local.LastError();
  const int16_t idx = local.Catalog().OpenTable(u"Orders", String(), 15, false, false, false);
  ASSERT_GT(idx, 0) << local.LastError();
  const int16_t rltnHdl = TRelationList::CalcRltnHdl(local.Hdl, static_cast<TQvlRltnIdx>(idx));
  EXPECT_EQ(ClassifyRltnHdl(rltnHdl), 1);
  // The session exists but nothing is open at index 200, so a valid session part alone does not
  // make a relation handle valid.
  EXPECT_EQ(ClassifyRltnHdl(TRelationList::CalcRltnHdl(local.Hdl, 200)), -1);
  local.Catalog().CloseRelation(static_cast<TQvlRltnIdx>(idx), false, true);
  EXPECT_EQ(ClassifyRltnHdl(rltnHdl), -1);
  ASSERT_GT(local.Catalog().OpenTable(u"Orders", String(), 15, false, false, false), 0);
  // Reopening the table makes the old handle valid again: the relation got back the index it had
  // before.
  EXPECT_EQ(ClassifyRltnHdl(rltnHdl), 1);
  // Relations of a session without an open database are invalid.
  ASSERT_EQ(local.Session->CloseDb(), 0);
  EXPECT_EQ(ClassifyRltnHdl(rltnHdl), -1);

  auto other = std::make_unique<TOtherSession>();
  // Ownership moves into the session list below. This pointer is good only until DeleteSession,
  // which is why the last switch of Open comes before it.
  TOtherSession* remote = other.get();
  const int16_t remoteHdl = GlobalSessionList().AddSession(std::move(other));
  EXPECT_EQ(ClassifySessionHdl(remoteHdl), 2);
  // For a session of another kind only the session is looked at: nothing was ever opened at index
  // 7, and the handle still counts as remote. Once the session reports closed, the same handle is
  // invalid.
  EXPECT_EQ(ClassifyRltnHdl(TRelationList::CalcRltnHdl(remoteHdl, 7)), 2);
  remote->Open = false;
  EXPECT_EQ(ClassifyRltnHdl(TRelationList::CalcRltnHdl(remoteHdl, 7)), -1);
  GlobalSessionList().DeleteSession(remoteHdl);
  EXPECT_EQ(ClassifySessionHdl(remoteHdl), -1);
}

TEST_F(QvlEngHandlesTest, ExceptionsBecomeResultsAndLastErrors) {
  TLocal local;
  TQvlServices& services = local.Services();
  // A normal result passes through unchanged. The second argument is the answer for an EQvlEngine,
  // whose own number, 35, becomes the last error. Any other exception gives -102 and error 123
  // with the exception's text in it, whatever that argument is.
  EXPECT_EQ(GuardedCall<int16_t>(services, kQvlEngineFailure, [] { return int16_t{5}; }), 5);
  EXPECT_EQ(GuardedCall<int16_t>(services, kQvlEngineFailure,
                                 []() -> int16_t { throw EQvlEngine(35, platform::rtl::FormatArgs{u"T"}); }),
            -100);
  EXPECT_EQ(services.LastErrorCode(), 35);
  EXPECT_EQ(GuardedCall<int32_t>(services, int32_t{-100}, []() -> int32_t { throw std::runtime_error("boom"); }),
            -102);
  EXPECT_EQ(services.LastErrorCode(), 123);
  EXPECT_NE(local.LastError().find("boom"), std::string::npos) << local.LastError();
}

// Whatever the work raises, the guard answers a code; the session it names
// (asked only then) keeps the failure as its last error. A negative result
// code for which the work recorded nothing leaves its own message; a
// recorded reason stays, and a value (a position) records nothing.
TEST_F(QvlEngHandlesTest, NothingRaisedLeavesTheGuard) {
  TLocal local;
  TQvlServices& services = local.Services();
  // Counts how often the guard asks for the session, which is to happen only when something has to
  // be recorded.
  int asked = 0;
  const auto session = [&] {
    ++asked;
    return local.Hdl;
  };
  EXPECT_EQ(QvlGuard<int16_t>(session, [] { return int16_t{7}; }), 7);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(services.LastErrorCode(), 0);
  EXPECT_EQ(QvlGuard<int16_t>(session, []() -> int16_t { throw EQvlEngine(35, platform::rtl::FormatArgs{u"T"}); }),
            -100);
  EXPECT_EQ(services.LastErrorCode(), 35);
  EXPECT_EQ(QvlGuard<int32_t>(session, []() -> int32_t { throw std::runtime_error("boom"); }), -102);
  EXPECT_EQ(services.LastErrorCode(), 123);
  EXPECT_NE(local.LastError().find("boom"), std::string::npos) << local.LastError();
  EXPECT_EQ(QvlGuard<int16_t>(session, []() -> int16_t { throw 42; }), -102) << "not even an exception object";
  EXPECT_EQ(services.LastErrorCode(), 123);
  // Three throws, three questions; the successful call before them added none.
  EXPECT_EQ(asked, 3);

  // The negative result is passed on unchanged, and the guard records a matching message, code
  // 135, because the work recorded none. It replaces the 123 that was left from the throw before.
  EXPECT_EQ(QvlGuard<int16_t>(session, [] { return int16_t{-16}; }), -16);
  EXPECT_EQ(services.LastErrorCode(), 135);
  EXPECT_EQ(local.LastError(), "The index does not exist");
  // Here the work records 36 before it answers the same -16, so the guard must not put its 135
  // over it.
  EXPECT_EQ(QvlGuard<int16_t>(session, [&] {
              services.SetLastError(36, platform::rtl::FormatArgs{u"X"});
              return int16_t{-16};
            }),
            -16);
  EXPECT_EQ(services.LastErrorCode(), 36) << "the recorded reason stays";
  // Needed for the check that follows: only from 0 can it be seen that a result of kind Value
  // records nothing.
  services.ClearLastError();
  EXPECT_EQ(QvlGuard<int32_t>(session, [] { return int32_t{-1}; }, TQvlResultKind::Value), -1);
  EXPECT_EQ(services.LastErrorCode(), 0) << "a value is no failure";
  // No session to record in, and a session that cannot even be named.
  EXPECT_EQ(QvlGuard<int16_t>([] { return int16_t{99}; }, []() -> int16_t { throw std::bad_alloc(); }), -102);
  // Both functions throw. The error from naming the session is swallowed, and the answer follows
  // the work's own exception, -100 for an EQvlEngine.
  EXPECT_EQ(QvlGuard<int16_t>([]() -> int16_t { throw std::logic_error("no list"); },
                              []() -> int16_t { throw EQvlEngine(35, platform::rtl::FormatArgs{u"T"}); }),
            -100);
}

}  // namespace
}  // namespace engine
