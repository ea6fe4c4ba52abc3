// Handles from 65,536 on: they reach the remote session registered under
// their session number, and nothing when no remote session is there.
// (Kept apart: the remote session's header and the table layer's headers
// cannot share one translation unit.)
#include <gtest/gtest.h>

#include <memory>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlSession.h"

namespace engine {
namespace {

TEST(QvlEngRemoteHdlTest, HandlesOfARemoteSessionGoToIt) {
  TQvlEngineLibraryScope library;
  const int16_t local = GlobalSessionList().AddSession(std::make_unique<TQvlLocalSession>());
  const int16_t remote = GlobalSessionList().AddSession(std::make_unique<TQvlRemoteSession>(u"db@nowhere"));
  ASSERT_EQ(local, 1);
  ASSERT_EQ(remote, 2);
  const int32_t remoteHdl = remote * 65536 + 5;
  EXPECT_EQ(ClassifyTableHdl(remoteHdl), 2);
  EXPECT_EQ(ClassifyStmtHdl(remoteHdl), 2);
  EXPECT_EQ(ClassifyTableHdl(local * 65536 + 5), -1) << "a local session has no handles from 65,536";
  EXPECT_EQ(ClassifyStmtHdl(local * 65536 + 5), -1);
  EXPECT_EQ(ClassifyTableHdl(3 * 65536 + 5), -1);
  EXPECT_EQ(GetSessionHdlOfStmtHdl(remoteHdl), remote);
  TQvlRemoteSession* reached = nullptr;
  const auto local_fn = [](auto&) -> int32_t { return -1; };
  const auto remote_fn = [&](TQvlRemoteSession& Session) -> int32_t {
    reached = &Session;
    return 42;
  };
  EXPECT_EQ((DispatchTableHdl<int32_t>(remoteHdl, local_fn, remote_fn)), 42);
  EXPECT_EQ(reached, GetRemoteSession(remote));
  reached = nullptr;
  EXPECT_EQ((DispatchStmtHdl<int32_t>(remoteHdl, local_fn, remote_fn)), 42);
  EXPECT_EQ(reached, GetRemoteSession(remote));
  EXPECT_EQ(GetRemoteSession(local), nullptr);
}

}  // namespace
}  // namespace engine
