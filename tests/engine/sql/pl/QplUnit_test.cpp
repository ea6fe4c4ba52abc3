// Tests of modules, jobs and bands.

#include "engine/sql/pl/QplUnit.h"

#include <gtest/gtest.h>
#include "tests/engine/sql/pl/QplTestSupport.h"

namespace engine {
namespace {

using namespace pl_test;

// Fills a module with variables and procedures and a job with bands, then looks them up by name,
// by index or by kind, including lookups that find nothing.
TEST(QplModuleTest, FindsGlobalsAndProcedures) {
  TQplModule module(u"Main", u"/tmp/main.qpl");
  EXPECT_EQ(module.FilePath(), u"/tmp/main.qpl");
  module.AddGlobalVariable(std::make_unique<TQplVariable>(u"Count", IntegerType()));
  module.AddProcedure(std::make_unique<TQplProcedure>(1, u"Run", nullptr, TQplProcedureAttributes{}, u""));
  module.AddProcedure(std::make_unique<TQplProcedure>(2, u"Stop", nullptr, TQplProcedureAttributes{}, u""));
  EXPECT_EQ(module.FindGlobalVariable(u"COUNT"), 0);
  // Variables and procedures are searched separately, ignoring case, so the name of a procedure
  // gives -1 here.
  EXPECT_EQ(module.FindGlobalVariable(u"Run"), -1);
  EXPECT_EQ(module.FindProcedure(u"stop"), 1);
  EXPECT_EQ(module.FindProcedure(u"Count"), -1);
  EXPECT_EQ(module.ProcedureCount(), 2);
  // The argument is an index from 0, not an id: index 1 holds the procedure with id 2, and an
  // index outside the list gives null.
  EXPECT_EQ(module.GetProcedure(1)->Id(), 2);
  EXPECT_EQ(module.GetProcedure(2), nullptr);
  EXPECT_EQ(module.GetVariable(-1), nullptr);
}

TEST(QplJobTest, FirstBandOfAKind) {
  TQplJob job(u"Report", u"");
  for (auto [kind, address] : {std::pair{takPageHeader, 10}, std::pair{takData, 20},
                               std::pair{takData, 30}, std::pair{takEpilogue, 40}}) {
    auto band = std::make_unique<TQplBand>(kind);
    band->SetAddress(address);
    job.AddBand(std::move(band));
  }
  // Of the data bands at 20 and 30, the one added first wins.
  EXPECT_EQ(job.GetFirstBand(takData)->Address(), 20);
  EXPECT_EQ(job.GetFirstBand(takEpilogue)->Address(), 40);
  EXPECT_EQ(job.GetFirstBand(takPrologue), nullptr);
}

}  // namespace
}  // namespace engine
