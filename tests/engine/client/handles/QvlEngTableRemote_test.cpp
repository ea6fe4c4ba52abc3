// Table and statement functions on handles of a remote session reach that
// session: one without a server answers -106 (nothing can be sent); single
// marks are not offered (-107); a change callback is refused for them.
#include <gtest/gtest.h>

#include <memory>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlSession.h"

namespace engine {
namespace {
namespace eng_table_remote {

TEST(QvlEngTableRemoteTest, RemoteHandlesGoToTheirSession) {
  TQvlEngineLibraryScope library;
  const int16_t local = GlobalSessionList().AddSession(std::make_unique<TQvlLocalSession>());
  const int16_t remote = GlobalSessionList().AddSession(std::make_unique<TQvlRemoteSession>(u"db@nowhere"));
  ASSERT_GT(local, 0);
  ASSERT_GT(remote, 0);
  const int32_t hdl = remote * 65536 + 5;
  EXPECT_EQ(QvlTableFirst(hdl), -106);
  EXPECT_EQ(QvlTableGetRecNo(hdl), -106);
  EXPECT_EQ(QvlTableDelete(hdl), -106);
  EXPECT_EQ(QvlTableLock(hdl, 1, 0), -106);
  EXPECT_EQ(QvlTableCompareBookmarks(hdl, nullptr, 1, 2), -106);
  EXPECT_EQ(QvlTableAddMark(hdl, 1), -107);
  EXPECT_EQ(QvlTableRemoveMark(hdl, 1), -107);
  EXPECT_EQ(QvlTableSetOnChange(hdl, nullptr), -101);
  EXPECT_EQ(QvlSessCreateStatement(remote), -106);
  EXPECT_EQ(QvlStmtSetSqlText(hdl, u"SELECT 1"), -106);
  EXPECT_EQ(QvlStmtExecute(hdl), -106);
  EXPECT_EQ(QvlStmtCreateResultTableHdl(hdl), -106);
  EXPECT_EQ(QvlStmtDelete(hdl), -106);
  // A local session has no handles from 65,536 on.
  EXPECT_EQ(QvlTableFirst(local * 65536 + 5), -101);
  EXPECT_EQ(QvlStmtDelete(local * 65536 + 5), -104);
  // A local session without an open database takes no statements.
  EXPECT_EQ(QvlSessCreateStatement(local), -105);
}

}  // namespace eng_table_remote
}  // namespace
}  // namespace engine
