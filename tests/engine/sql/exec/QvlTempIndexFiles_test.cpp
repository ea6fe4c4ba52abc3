// Temporary indexes that statements build on a table leave no files behind:
// not when the statement fails or is cancelled, not when the process dies
// (the next session takes the name again), and an orphan file of a dead
// process is reclaimed when its name is next used.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "engine/sql/exec/QvlSqlLanguageServices.h"
#include "engine/sql/exec/QvlStatement.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace engine {
namespace temp_index_files_test {

namespace fs = std::filesystem;
using platform::rtl::StringToUtf8;

// A condition on the column without an index: the plan builds a temporary
// index for it.
constexpr char16_t kBuildsTempIndex[] = u"SELECT k FROM t1 WHERE v = 3";

class TempIndexFiles : public stmt_test::SessionsOnDatabaseTest {
 protected:
  void SetUp() override {
    SessionsOnDatabaseTest::SetUp();
    catalog_test::TLocal s;
    ASSERT_EQ(s.Open(Db), 0) << s.LastError();
    ASSERT_GE(RunOn(s, u"CREATE TABLE t1 (k INTEGER, v INTEGER)"), 0) << s.LastError();
    for (int32_t k = 1; k <= 50; ++k) {
      const String n = platform::rtl::IntToStr(k);
      ASSERT_EQ(RunOn(s, u"INSERT INTO t1 VALUES (" + n + u", " + platform::rtl::IntToStr(k % 7) + u")"), 1);
    }
  }

  // The temporary index files of t1 in the database folder.
  std::set<std::string> TempFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(StringToUtf8(Db))) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("t1!tmp", 0) == 0) names.insert(name);
    }
    return names;
  }

};

// A session whose statement built a temporary index and then failed or was
// cancelled: once it closes, no file is left.
TEST_F(TempIndexFiles, NoneRemainAfterAFailedOrCancelledStatement) {
  struct TCase {
    const char16_t* Sql;
    bool Cancel;
  };
  for (const TCase& c : {TCase{u"SELECT k FROM t1 WHERE v = 3 AND k / 0 = 1", false}, TCase{kBuildsTempIndex, true}}) {
    {
      catalog_test::TLocal s;
      ASSERT_EQ(s.Open(Db), 0) << s.LastError();
      s.Session->CtrlU = c.Cancel;
      RunOn(s, c.Sql);
      s.Session->CtrlU = false;
      EXPECT_LE(TempFiles().size(), 1u) << StringToUtf8(c.Sql);
    }
    EXPECT_TRUE(TempFiles().empty()) << StringToUtf8(c.Sql);
  }
}

// A file of a temporary index name that the table does not list (its
// process died between making and listing it) is taken over by the next
// index of that name and goes when the session closes.
TEST_F(TempIndexFiles, AnOrphanIsReclaimedWhenItsNameIsNextUsed) {
  {
    std::ofstream orphan(StringToUtf8(Db) + "/t1!tmp001.qvli", std::ios::binary);
    orphan << std::string(100, 'x');
  }
  {
    catalog_test::TLocal s;
    ASSERT_EQ(s.Open(Db), 0) << s.LastError();
    ASSERT_GE(RunOn(s, kBuildsTempIndex), 0) << s.LastError();
    EXPECT_EQ(TempFiles(), (std::set<std::string>{"t1!tmp001.qvli"}));
  }
  EXPECT_TRUE(TempFiles().empty());
}

// A process that dies with a temporary index open: the next session lists
// it, takes it and removes it when it closes.
TEST_F(TempIndexFiles, AnIndexOfADeadProcessGoesWithTheNextSession) {
  EXPECT_EQ(RunInChild([&] {
              catalog_test::TLocal s;
              if (s.Open(Db) != 0 || RunOn(s, kBuildsTempIndex) < 0) return 1;
              _exit(TempFiles().size() == 1 ? 0 : 2);  // dies without closing
            }),
            0);
  EXPECT_EQ(TempFiles().size(), 1u);
  {
    catalog_test::TLocal s;
    ASSERT_EQ(s.Open(Db), 0) << s.LastError();
    ASSERT_GE(RunOn(s, kBuildsTempIndex), 0) << s.LastError();
  }
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace temp_index_files_test
}  // namespace engine
