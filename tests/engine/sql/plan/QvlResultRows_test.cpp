// Result rows: positions after removals, renumbered moved records and the
// side index, against a plain vector doing the same.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/sql/plan/QvlResultRows.h"

namespace engine {
namespace {

// Unbounded, and with all but the first few rows in the temporary file.
class QvlResultRowsTest : public ::testing::TestWithParam<size_t> {};

TEST_P(QvlResultRowsTest, RemovalsAndMovesMatchAPlainList) {
  std::mt19937 random(7);
  TQvlResultRows rows;
  rows.SetMemoryBound(GetParam());
  rows.Reset(2);
  std::vector<std::array<int32_t, 2>> expected;
  int32_t next = 1;
  for (int32_t step = 0; step < 4000; ++step) {
    const int32_t action = static_cast<int32_t>(random() % 4);
    if (action < 2 || expected.empty()) {
      // Records repeat in the first column (a join with two matches).
      const int32_t first = (random() % 3 == 0 && next > 1) ? static_cast<int32_t>(random() % next) + 1 : next++;
      const std::array<int32_t, 2> row = {first, step};
      rows.Append(row.data());
      expected.push_back(row);
    } else {
      const int32_t deleted = static_cast<int32_t>(random() % next) + 1;
      const int32_t moved = action == 3 ? static_cast<int32_t>(random() % next) + 1 : 0;
      rows.BaseRecordDeleted(deleted, moved);
      std::erase_if(expected, [&](const auto& Row) { return Row[0] == deleted; });
      if (moved != 0 && moved != deleted) {
        for (auto& row : expected) {
          if (row[0] == moved) row[0] = deleted;
        }
      }
    }
    ASSERT_EQ(rows.Count(), static_cast<int32_t>(expected.size())) << step;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(rows.Row(static_cast<int32_t>(i))[0], expected[i][0]) << i;
    ASSERT_EQ(rows.Row(static_cast<int32_t>(i))[1], expected[i][1]) << i;
  }
  const std::vector<int32_t> snapshot = rows.Snapshot();
  ASSERT_EQ(snapshot.size(), expected.size() * 2);
  EXPECT_EQ(snapshot[0], expected[0][0]);
  EXPECT_EQ(rows.Spilled(), GetParam() < 4000 * 8);
  rows.Clear();
  EXPECT_EQ(rows.Count(), 0);
  EXPECT_EQ(rows.Width(), 2);
  EXPECT_FALSE(rows.Spilled());
}

INSTANTIATE_TEST_SUITE_P(Bounds, QvlResultRowsTest, ::testing::Values(SIZE_MAX, 40));

// Rows beyond the bound are held in the file: memory keeps the bound and a
// block or two, whatever the count, and each row reads back, in any order.
TEST(QvlResultRowsBoundTest, MemoryStaysWithinTheBound) {
  constexpr size_t kBound = 4096;
  constexpr int32_t kRows = 200000;
  TQvlResultRows rows;
  rows.SetMemoryBound(kBound);
  rows.Reset(3);
  rows.Reserve(kRows);
  for (int32_t i = 0; i < kRows; ++i) {
    const std::array<int32_t, 3> row = {i + 1, -i, i % 7};
    rows.Append(row.data());
  }
  EXPECT_TRUE(rows.Spilled());
  EXPECT_EQ(rows.Count(), kRows);
  EXPECT_LE(rows.BytesHeld(), 2 * kBound);
  std::mt19937 random(3);
  for (int step = 0; step < 1000; ++step) {
    const auto i = static_cast<int32_t>(random() % kRows);
    const int32_t* row = rows.Row(i);
    ASSERT_EQ(row[0], i + 1);
    ASSERT_EQ(row[1], -i);
    ASSERT_EQ(row[2], i % 7);
  }
  EXPECT_LE(rows.BytesHeld(), 2 * kBound);
}

}  // namespace
}  // namespace engine
