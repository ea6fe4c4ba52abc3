// A seeded sweep of random moves, edits, inserts, deletes, bookmarks and ring
// sizes against a plain vector model: the active record, RecNo and MoveBy's
// count must always agree with the model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "tests/platform/data/MemDataSet.h"

namespace platform::data::test {
namespace {

// Runs long random series of operations on a data set and repeats them on a plain vector, which
// says what the result must be. The seed comes from an environment variable or, without it, from a
// fixed number; it is added to failure messages, so a failing series can be run again. The first
// test tracks the current row by index; the second, with a filter, tracks it by value, since
// hidden rows make the visible and the full index differ. Both compare after each step, and the
// trace names the step that failed.
uint32_t SweepSeed() {
  const char* text = std::getenv("QVL_DATASET_SEED");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 20261213u;
}

TEST(DataSetModel, RandomOperationsAgreeWithAVector) {
  const uint32_t seed = SweepSeed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed << " (QVL_DATASET_SEED)");
  std::mt19937 random(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };

  TMemDataSet ds({{u"V", TFieldType::ftInteger}});
  std::vector<int32_t> model;
  int32_t next = 1;
  ds.AddRows(60, [&](TDataSet& d) {
    model.push_back(next);
    d.FieldByName(u"V").SetAsInteger(next++);
  });
  TDataSource source;
  TDataLink link;
  link.SetBufferCount(7);
  link.SetDataSource(&source);
  source.SetDataSet(&ds);
  ds.First();
  // Zero-based index into the model, one less than RecNo. It stays 0 while the model is empty.
  int32_t cur = 0;
  TField& v = ds.FieldByName(u"V");

  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(::testing::Message() << "step " << step);
    const int n = static_cast<int>(model.size());
    switch (pick(0, 9)) {
      case 0: case 1: case 2: {
        const int d = pick(-25, 25);
        // MoveBy stops at the ends and returns the steps really taken. With 60 rows, cur 55 and d
        // 10, target is 59 and the result 4.
        const int target = n == 0 ? 0 : std::clamp(cur + d, 0, n - 1);
        ASSERT_EQ(ds.MoveBy(d), n == 0 ? 0 : target - cur);
        cur = target;
        break;
      }
      case 3:
        if (pick(0, 1) == 0) { ds.First(); cur = 0; }
        else { ds.Last(); cur = std::max(0, n - 1); }
        break;
      case 4:
        ds.Insert();
        v.SetAsInteger(next);
        ds.Post();
        // The new row goes before the current one and becomes current, so cur keeps its value.
        model.insert(model.begin() + (n == 0 ? 0 : cur), next++);
        break;
      case 5:
        ds.Append();
        v.SetAsInteger(next);
        ds.Post();
        model.push_back(next++);
        cur = static_cast<int>(model.size()) - 1;
        break;
      case 6:
        if (n == 0) break;
        ds.Delete();
        model.erase(model.begin() + cur);
        // The following row moves up into the same index. After deleting the last row, say index 4
        // of 5, cur drops to 3.
        cur = std::min(cur, std::max(0, static_cast<int>(model.size()) - 1));
        break;
      case 7:
        if (n == 0) break;
        ds.Edit();
        v.SetAsInteger(next);
        if (pick(0, 1) == 0) {
          ds.Post();
          model[static_cast<size_t>(cur)] = next;
        } else {
          ds.Cancel();
        }
        // Counted up after a cancel as well, so no later row reuses the value; the bookmark case
        // finds its row by value.
        ++next;
        break;
      case 8: {
        if (n == 0) break;
        const TBookmark mark = ds.GetBookmark();
        const int32_t value = model[static_cast<size_t>(cur)];
        ds.MoveBy(pick(-40, 40));
        ds.GotoBookmark(mark);
        // Values are unique, so the search finds the marked row and cur ends where it was before
        // the move.
        cur = static_cast<int>(std::find(model.begin(), model.end(), value) - model.begin());
        break;
      }
      case 9:
        // The ring may shrink below the current buffer index. The checks after the switch demand
        // that the active record stays inside it and is still the same row.
        link.SetBufferCount(pick(1, 12));
        break;
    }
    if (model.empty()) {
      ASSERT_TRUE(ds.IsEmpty());
      // Without rows there is no value or number to compare, so the step ends here.
      continue;
    }
    ASSERT_EQ(v.AsInteger(), model[static_cast<size_t>(cur)]);
    ASSERT_EQ(ds.RecNo(), cur + 1);
    ASSERT_LT(link.ActiveRecord(), link.BufferCount());
    ASSERT_GE(link.ActiveRecord(), 0);
  }
}

}  // namespace
}  // namespace platform::data::test

namespace platform::data::test {
namespace {

// The same under a filter event that shows odd values only: moves, inserts
// and deletes skip the hidden rows, and the visible rows keep their order.
TEST(DataSetModel, FilteredOperationsAgreeWithAVector) {
  const uint32_t seed = SweepSeed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed << " (QVL_DATASET_SEED)");
  std::mt19937 random(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };

  TMemDataSet ds({{u"V", TFieldType::ftInteger}});
  std::vector<int32_t> all;
  int32_t next = 1;
  ds.AddRows(80, [&](TDataSet& d) {
    all.push_back(next);
    d.FieldByName(u"V").SetAsInteger(next++);
  });
  // After 80 rows next is already 81. The steps of 2 below rely on this odd start.
  if (next % 2 == 0) ++next;  // new values are odd, so always visible
  ds.SetOnFilterRecord([](TDataSet& d, bool& accept) { accept = d.FieldByName(u"V").AsInteger() % 2 != 0; });
  ds.SetFiltered(true);
  TDataSource source;
  TDataLink link;
  link.SetBufferCount(5);
  link.SetDataSource(&source);
  source.SetDataSet(&ds);
  ds.First();
  TField& v = ds.FieldByName(u"V");
  // Works out from the full list what the filter should show: at first 40 of the 80 values.
  auto visible = [&] {
    std::vector<int32_t> shown;
    for (const int32_t x : all)
      if (x % 2 != 0) shown.push_back(x);
    return shown;
  };
  auto indexIn = [](const std::vector<int32_t>& list, int32_t value) {
    return static_cast<int>(std::find(list.begin(), list.end(), value) - list.begin());
  };
  int32_t current = visible().front();

  for (int step = 0; step < 2000; ++step) {
    SCOPED_TRACE(::testing::Message() << "step " << step);
    std::vector<int32_t> shown = visible();
    const int n = static_cast<int>(shown.size());
    const int cur = n == 0 ? 0 : indexIn(shown, current);
    switch (pick(0, 6)) {
      case 0: case 1: {
        const int d = pick(-20, 20);
        const int target = n == 0 ? 0 : std::clamp(cur + d, 0, n - 1);
        ASSERT_EQ(ds.MoveBy(d), n == 0 ? 0 : target - cur);
        if (n > 0) current = shown[static_cast<size_t>(target)];
        break;
      }
      case 2:
        if (n == 0) break;
        if (pick(0, 1) == 0) { ds.First(); current = shown.front(); }
        else { ds.Last(); current = shown.back(); }
        break;
      case 3: {
        ds.Insert();
        v.SetAsInteger(next);
        ds.Post();
        // The position counts in the full list, hidden rows included: with 1, 2, 3 and current 3,
        // the new value goes between 2 and 3. With no visible row it goes to the end.
        const auto at = n == 0 ? all.end() : all.begin() + indexIn(all, current);
        all.insert(at, next);
        current = next;
        next += 2;
        break;
      }
      case 4:
        ds.Append();
        v.SetAsInteger(next);
        ds.Post();
        all.push_back(next);
        current = next;
        next += 2;
        break;
      case 5: {
        if (n == 0) break;
        ds.Delete();
        all.erase(all.begin() + indexIn(all, current));
        // Recomputed after the erase, so index cur now names the next visible row. Of 1, 3, 5,
        // deleting 3 leads to 5, and deleting 5 leads back to 3.
        shown = visible();
        if (!shown.empty()) current = cur < static_cast<int>(shown.size()) ? shown[static_cast<size_t>(cur)] : shown.back();
        break;
      }
      case 6: {
        if (n == 0) break;
        ds.Edit();
        v.SetAsInteger(next);
        ds.Post();
        // Changed in place, so the row keeps its position. The new value is odd and the row stays
        // visible.
        all[static_cast<size_t>(indexIn(all, current))] = next;
        current = next;
        next += 2;
        break;
      }
    }
    if (visible().empty()) {
      // The 40 even rows are still in the list, so IsEmpty must speak of the visible rows only.
      ASSERT_TRUE(ds.IsEmpty());
      continue;
    }
    ASSERT_EQ(v.AsInteger(), current);
  }
  EXPECT_EQ(ds.RecordCount(), static_cast<int32_t>(visible().size()));
}

}  // namespace
}  // namespace platform::data::test
