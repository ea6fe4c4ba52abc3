// A seeded sweep of random moves, edits, inserts, deletes, bookmarks and ring
// sizes against a plain vector model: the active record, RecNo and MoveBy's
// count must always agree with the model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "tests/platform/data/MemDataSet.h"

namespace platform::data::test {
namespace {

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
  int32_t cur = 0;
  TField& v = ds.FieldByName(u"V");

  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(::testing::Message() << "step " << step);
    const int n = static_cast<int>(model.size());
    switch (pick(0, 9)) {
      case 0: case 1: case 2: {
        const int d = pick(-25, 25);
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
        ++next;
        break;
      case 8: {
        if (n == 0) break;
        const TBookmark mark = ds.GetBookmark();
        const int32_t value = model[static_cast<size_t>(cur)];
        ds.MoveBy(pick(-40, 40));
        ds.GotoBookmark(mark);
        cur = static_cast<int>(std::find(model.begin(), model.end(), value) - model.begin());
        break;
      }
      case 9:
        link.SetBufferCount(pick(1, 12));
        break;
    }
    if (model.empty()) {
      ASSERT_TRUE(ds.IsEmpty());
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
