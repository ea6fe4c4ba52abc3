// Ordering by long columns: every long type (memo, wide memo, binary, and
// strings of many thousand characters) crossed with every way a query
// sorts (ORDER BY by position, name and expression, several keys, DESC,
// TOP, DISTINCT, grouping, set operations, joins, a whole table with each
// cursor type, with and without an index). Each answer either holds the
// rows in the order asked for, or is refused with message 162; never rows
// in another order reported as sorted.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine::stmt_test {
namespace {
namespace long_sort_order {

// The row keys in the order of their texts: "apple" (3), "pear" (1 and
// 6), a long text ending in "a" (5), one ending in "b" (4), "zebra" (2).
const std::vector<std::string> kAscending = {"3", "1", "6", "5", "4", "2"};
// First key descending, second ascending.
const std::vector<std::string> kDescending = {"2", "4", "5", "1", "6", "3"};
const std::vector<std::string> kFirstThree = {"3", "1", "6"};
// One row per text, keyed by its smallest key.
const std::vector<std::string> kGroups = {"3", "1", "5", "4", "2"};

// How a sort by a column of T ends.
enum class TSorted {
  Never,     // refused with message 162: no sort orders the column
  Always,    // ordered
  InMemory,  // ordered where the rows are sorted in memory; an index
             // refuses keys that long (message 4)
};

// A column of T and how a sort by it ends.
struct TColumn {
  const char* Name;
  TSorted Sorted;
  bool Text;  // joins and functions take its values
};
constexpr TColumn kColumns[] = {
    {"m", TSorted::Never, true},     // LONGVARCHAR
    {"w", TSorted::Never, true},     // LONGVARWCHAR
    {"b", TSorted::Never, false},    // LONGVARBINARY
    {"s", TSorted::Always, true},    // VARCHAR(400)
    {"v", TSorted::Always, true},    // VARWCHAR(190)
    {"t", TSorted::InMemory, true},  // VARCHAR(3000)
};

// A query shape: its text with "c" standing for the column, the cursor
// it asks for, the result column holding the key, and the key order.
struct TShape {
  const char* Sql;
  TQvlCursorType Cursor;
  int16_t KeyColumn;
  const std::vector<std::string>* Expected;
  bool Expression = false;  // sorts by an expression of the column
};

const TQvlCursorType kStatic = TQvlCursorType::tctStatic;
const TQvlCursorType kKeySet = TQvlCursorType::tctKeySet;
const TQvlCursorType kLive = TQvlCursorType::tctLiveResult;

const TShape kShapes[] = {
    {"SELECT c, k FROM T ORDER BY 1, 2", kStatic, 2, &kAscending},
    {"SELECT c, k FROM T ORDER BY c, k", kStatic, 2, &kAscending},
    {"SELECT c, k FROM T ORDER BY T.c, k", kStatic, 2, &kAscending},
    {"SELECT c, k FROM T ORDER BY 1 DESC, 2", kStatic, 2, &kDescending},
    {"SELECT k, c FROM T ORDER BY 2, 1", kStatic, 1, &kAscending},
    {"SELECT k, c FROM T ORDER BY 2, 1", kLive, 1, &kAscending},
    {"SELECT k, c AS x FROM T ORDER BY x, k", kKeySet, 1, &kAscending},
    {"SELECT TOP 3 c, k FROM T ORDER BY 1, 2", kStatic, 2, &kFirstThree},
    {"SELECT DISTINCT c, k FROM T ORDER BY 1, 2", kStatic, 2, &kAscending},
    {"SELECT c, MIN(k) FROM T GROUP BY c ORDER BY 1", kStatic, 2, &kGroups},
    {"SELECT c, MIN(k) FROM T GROUP BY c", kStatic, 2, &kGroups},
    {"SELECT t1.c, t1.k FROM T t1, T t2 WHERE t1.k = t2.k ORDER BY 1, 2", kStatic, 2, &kAscending},
    {"SELECT c, k FROM T UNION ALL SELECT c, k FROM T WHERE k > 100 ORDER BY 1, 2", kStatic, 2, &kAscending},
    {"SELECT c, k FROM T UNION SELECT c, k FROM T WHERE k > 100 ORDER BY 1, 2", kStatic, 2, &kAscending},
    {"SELECT c, k FROM T EXCEPT SELECT c, k FROM T WHERE k > 100 ORDER BY 1, 2", kStatic, 2, &kAscending},
    {"SELECT * FROM T ORDER BY c, k", kStatic, 1, &kAscending},
    {"SELECT * FROM T ORDER BY c, k", kKeySet, 1, &kAscending},
    {"SELECT * FROM T ORDER BY c, k", kLive, 1, &kAscending},
    {"SELECT * FROM T ORDER BY c DESC, k", kLive, 1, &kDescending},
    {"SELECT c || '' AS x, k FROM T ORDER BY 1, 2", kStatic, 2, &kAscending, true},
    {"SELECT UPPER(c) AS x, k FROM T ORDER BY x DESC, k", kStatic, 2, &kDescending, true},
};

std::string WithColumn(std::string Sql, const char* Column) {
  for (size_t at = 0; (at = Sql.find('c', at)) != std::string::npos; ++at) {
    const bool alone = (at == 0 || !std::isalnum(static_cast<unsigned char>(Sql[at - 1]))) &&
                       (at + 1 == Sql.size() || !std::isalnum(static_cast<unsigned char>(Sql[at + 1])));
    if (alone) Sql.replace(at, 1, Column);
  }
  return Sql;
}

class LongSortOrderTest : public SqlDatabaseTest {
 protected:
  void SetUp() override {
    SqlDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_GE(Run(u"CREATE TABLE T (k INTEGER NOT NULL, m LONGVARCHAR, w LONGVARWCHAR, b LONGVARBINARY, "
                  u"s VARCHAR(400), v VARWCHAR(190), t VARCHAR(3000), PRIMARY KEY (k))"),
              0)
        << S.LastError();
    const String longText(180, u'x');
    const std::vector<std::pair<int, String>> rows = {{1, u"pear"},           {2, u"zebra"}, {3, u"apple"},
                                                      {4, longText + u"b"}, {5, longText + u"a"}, {6, u"pear"}};
    for (const auto& [key, text] : rows) {
      const String value = u"'" + text + u"'";
      const String wider = text.size() > 100 ? u"'" + String(2000, u'x') + text + u"'" : value;
      ASSERT_EQ(Run(u"INSERT INTO T (k, m, w, b, s, v, t) VALUES (" + platform::rtl::IntToStr(key) + u", " + value +
                    u", " + value + u", " + value + u", " + value + u", " + value + u", " + wider + u")"),
                1)
          << S.LastError();
    }
  }

  // The keys of Sql's result (column KeyColumn) in the result's order, or
  // "error N" with the last error's code.
  std::vector<std::string> Keys(const String& Sql, TQvlCursorType Cursor, int16_t KeyColumn) {
    TQvlStatement statement(&S.Catalog());
    statement.SetRequestedCursorType(Cursor);
    int32_t rc = statement.SetText(Sql);
    if (rc >= 0) rc = statement.Prepare();
    if (rc >= 0) rc = statement.Execute();
    if (rc < 0) return {"error " + std::to_string(S.Services().LastErrorCode())};
    return StatementResultRows(statement, KeyColumn);
  }
};

TEST_F(LongSortOrderTest, EveryLongColumnIsOrderedOrRefusedInEveryShape) {
  const std::vector<std::string> refused = {"error " + std::to_string(kMsgWrongFieldType)};
  const std::vector<std::string> tooLong = {"error " + std::to_string(kMsgIndexInsertFailed)};
  for (const bool indexed : {false, true}) {
    if (indexed) {
      ASSERT_GE(Run(u"CREATE INDEX bys ON T (s)"), 0) << S.LastError();
      ASSERT_GE(Run(u"CREATE INDEX byv ON T (v)"), 0) << S.LastError();
    }
    for (const TColumn& column : kColumns) {
      for (const TShape& shape : kShapes) {
        if (shape.Expression && !column.Text) continue;
        const std::string sql = WithColumn(shape.Sql, column.Name);
        SCOPED_TRACE(sql + " (cursor " + std::to_string(static_cast<int>(shape.Cursor)) + ")" +
                     (indexed ? ", indexed" : ""));
        const std::vector<std::string> keys =
            Keys(platform::rtl::Utf8ToString(sql), shape.Cursor, shape.KeyColumn);
        // A sort by the column's values, or by an expression's text (which
        // holds the whole value), orders the rows; a column no sort can
        // order is refused.
        if (shape.Expression || column.Sorted == TSorted::Always) {
          EXPECT_EQ(keys, *shape.Expected);
        } else if (column.Sorted == TSorted::Never) {
          EXPECT_EQ(keys, refused);
        } else if (keys != tooLong) {
          EXPECT_EQ(keys, *shape.Expected);
        }
      }
    }
  }
}

}  // namespace long_sort_order
}  // namespace
}  // namespace engine::stmt_test
