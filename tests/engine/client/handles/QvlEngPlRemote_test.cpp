// Remote sessions and their table handles at the procedural-language,
// export and import functions: the tokenizing, the exports other than to an
// engine table and the imports are not offered here (-107); the export to an
// engine table goes to the server (none here: -106); evaluation and procedures exist only for local
// sessions, so a remote session is an invalid one for them (-105).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/client/external/ExternalTable.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/tables/relation/QvlSession.h"

namespace engine {
namespace {

TEST(QvlEngPlRemoteTest, RemoteSessionsAndHandlesAreAnsweredWithoutTheServer) {
  TQvlEngineLibraryScope library;
  const int16_t remote = GlobalSessionList().AddSession(std::make_unique<TQvlRemoteSession>(u"db@nowhere"));
  ASSERT_GT(remote, 0);
  std::vector<uint8_t> buffer(64);
  EXPECT_EQ(QvlSessTokenize(remote, 0, {}, buffer.data(), u"1", 64), -107);
  EXPECT_EQ(QvlSessTokenizeSelection(remote, {}, 0, buffer.data(), u"1 = 1", 64), -107);
  EXPECT_EQ(QvlEvaluateExpression(remote, 0, {}, 16, buffer.data(), buffer.data(), 64), -105);
  const std::vector<int32_t> hdls = {remote * 65536 + 1};
  EXPECT_EQ(QvlExecuteProcedure(remote, 0, hdls, u"m", u"p", 0), -105);

  const int32_t table = remote * 65536 + 7;
  const std::vector<int16_t> map = {1};
  int32_t problems = 3;
  EXPECT_EQ(QvlTableExportToQvl(table, u"T", map, nullptr, nullptr), -106);
  EXPECT_EQ(QvlTableExportToText(table, u"t.txt", 0, ';', false, tcsUtf8, map, nullptr, nullptr), -107);
  EXPECT_EQ(QvlTableExportToXml(table, u"t.xml", map, nullptr, nullptr), -107);
  EXPECT_EQ(QvlTableExportToDBase(table, u"t.dbf", tcsAnsi, map, nullptr, nullptr), -107);
  EXPECT_EQ(QvlTableImportFromQvl(table, u"T", 0, 0, TQvlBatchMode::tbmAppend, map, nullptr, false, false, nullptr,
                                  &problems),
            -107);
  EXPECT_EQ(QvlTableImportFromText(table, u"t.txt", TQvlBatchMode::tbmAppend, 0, ';', false, tcsUtf8, map, nullptr,
                                   false, false, nullptr, &problems),
            -107);
  EXPECT_EQ(QvlTableImportFromDBase(table, u"t.dbf", TQvlBatchMode::tbmAppend, tcsAnsi, map, nullptr, false, false,
                                    nullptr, &problems),
            -107);
  EXPECT_EQ(problems, 3);
}

}  // namespace
}  // namespace engine
