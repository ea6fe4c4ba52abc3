// The page cache keeps its limit with a query's temporary tables open: their
// changed pages that must leave go to their memory files, and loads of a
// base table beside them stay cheap.
#include "engine/storage/pages/QvlPageMan.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine {
namespace {

using stmt_test::StringToUtf8;

class CacheLimitTest : public catalog_test::CatalogTest {
 protected:
  static constexpr int32_t kCacheKb = 2048;
  static constexpr int32_t kRows = 60000;

  void SetUp() override {
    Local.Catalog().SetCacheSize(kCacheKb);
    ASSERT_EQ(Local.Open(Folder.Dir), 0) << Local.LastError();
    TQvlColumnDefs columns;
    catalog_test::AddLongInt(columns, u"g");
    catalog_test::AddWide(columns, u"pad", 100);
    ASSERT_EQ(Local.Catalog().CreateTable(u"Big", String(), TQvlEncryptionMethod::temNone, String(), 6, kRows, columns,
                                          nullptr, nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
              0)
        << Local.LastError();
    const int16_t idx = Local.Catalog().OpenTable(u"Big", String(), 15, false, false, false);
    ASSERT_GT(idx, 0) << Local.LastError();
    Big = Local.Catalog().GetAccessor(static_cast<TQvlRltnIdx>(idx));
    const String pad(90, u'x');
    for (int32_t i = 0; i < kRows; ++i) {
      ASSERT_EQ(Big->Append(), 0);
      Big->WriteInt32(1, i, false);
      Big->SetAsStringW(2, pad + platform::rtl::IntToStr(i), false);
      ASSERT_GE(Big->Post(), 0) << Local.LastError();
    }
    ASSERT_EQ(Big->Relation()->Flush(false), 0);
  }

  // Reads every row of Big; the rows whose g is their place.
  int32_t Scan() {
    int32_t rows = 0;
    for (int16_t rc = Big->First(); rc >= 0; rc = Big->Next()) {
      int32_t g = -1;
      if (Big->ReadInt32(1, g) && g == rows) ++rows;
    }
    return rows;
  }

  TQvlSqlScope Sql;
  catalog_test::TLocal Local;
  TQvlAccessor* Big = nullptr;
};

TEST_F(CacheLimitTest, APreparedGroupingKeepsTheLimitAndScansStayCheap) {
  TQvlPageManager& pages = GetPageManager();
  ASSERT_EQ(pages.CacheLimit(), int64_t{kCacheKb} * 1024);
  TQvlStatement statement(&Local.Catalog());
  ASSERT_GE(statement.SetText(u"SELECT g, COUNT(*), MAX(pad) FROM Big GROUP BY g"), 0) << Local.LastError();
  ASSERT_GE(statement.Prepare(), 0) << Local.LastError();
  ASSERT_GE(statement.Execute(), 0) << Local.LastError();
  // The groups' table holds far more than the cache, and reads back whole.
  TQvlAccessor groups(Local.Catalog().GetRelation(statement.ResultRltnIdx()), u"Test");
  int32_t count = 0;
  for (int16_t rc = groups.First(); rc >= 0; rc = groups.Next(), ++count) {
    String pad;
    groups.GetAsString(3, pad);
    int32_t g = -1;
    ASSERT_TRUE(groups.ReadInt32(1, g));
    ASSERT_EQ(g, count);
    ASSERT_EQ(StringToUtf8(pad), std::string(90, 'x') + std::to_string(count));
  }
  EXPECT_EQ(count, kRows);
  // A load may pass the limit by what the pages in use and one load hold.
  const int64_t slack = int64_t{16} * kQvlSizeClassBytes;
  EXPECT_LE(pages.CacheSize(), pages.CacheLimit() + slack);
  const uint64_t loads = pages.LoadCount();
  const uint64_t walked = pages.PagesWalked();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Scan(), kRows);
  EXPECT_LE(pages.CacheSize(), pages.CacheLimit() + slack);
  const uint64_t scanLoads = pages.LoadCount() - loads;
  ASSERT_GT(scanLoads, 0u);
  // Keeping the limit looks at a few cached pages per load, not at all of them.
  EXPECT_LE(pages.PagesWalked() - walked, 8 * scanLoads) << scanLoads << " loads";
  statement.Unprepare();
}

}  // namespace
}  // namespace engine
