// Values read from index entries: a column the index holds whole comes from
// the entry without reading the record; other columns, work
// records and new access paths read the record as before.
#include <gtest/gtest.h>

#include "engine/storage/types/QvlIntegerType.h"
#include "tests/engine/tables/access/AccessorFixture.h"

namespace engine::access_test {
namespace {
namespace key_reads_test {

class AccessorKeyReadsTest : public ::testing::TestWithParam<int16_t> {
 public:
  void SetUp() override {
    table_test::CreateOrders(A, u"Orders.qvlt", false, GetParam());
    Table = OpenTestTable(A, u"Orders.qvlt");
    ASSERT_TRUE(Table);
    FillOrders(*Table, {{u"A", 30}, {u"B", 10}, {u"C", 50}, {u"D", 20}, {u"E", 40}});
    const int16_t slot = Table->CreateUserIndex(u"ByMenge", u"Menge", false, 0, TQvlProgressFunc());
    ASSERT_GE(slot, 0) << StringToUtf8(A.Services.LastErrorMsg());
    ByMenge = static_cast<TQvlIndexNo>(slot);
    Acc = std::make_unique<TQvlAccessor>(Table.get(), u"keys");
  }
  void TearDown() override {
    Acc.reset();
    Table.reset();
  }

  // The quantity of the current row as text ("null" for NULL).
  std::string Menge() {
    TQvlDataValue value;
    TQvlDataType::InitValue(value);
    EXPECT_EQ(Acc->GetValue(2, value, *Int), 0);
    const std::string text = Int->IsNull(value) ? "null" : std::to_string(Int->GetInteger(value));
    Int->DoneValue(value);
    return text;
  }

  TTableFolder Folder;
  TSession A{Folder.Dir, 1, 101};
  std::unique_ptr<TTestTable> Table;
  std::unique_ptr<TQvlAccessor> Acc;
  TQvlIndexNo ByMenge = -1;
  const TQvlDataType* Int = TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6);
};

TEST_P(AccessorKeyReadsTest, KeyReadsGiveTheRecordsValuesAndReadTheRecordOnlyForOtherColumns) {
  auto walk = [&](bool KeyReads) {
    Acc->SetAccess(ByMenge, false);
    Acc->SetKeyReads(KeyReads);
    std::vector<std::string> seen;
    for (int16_t rc = Acc->First(); rc == 0; rc = Acc->Next()) {
      seen.push_back(Menge());
      // From level 6 the key holds the quantity with its null byte.
      if (KeyReads && GetParam() >= 6) {
        EXPECT_FALSE(Acc->RecBufUpdated()) << seen.back();
      }
      seen.back() += StringToUtf8(NameOf(*Acc));
      EXPECT_TRUE(Acc->RecBufUpdated());
    }
    return seen;
  };
  const std::vector<std::string> fromRecords = walk(false);
  EXPECT_EQ(walk(true), fromRecords);
  if (GetParam() >= 6) {
    const std::vector<std::string> expected{"10B", "20D", "30A", "40E", "50C"};
    EXPECT_EQ(fromRecords, expected);
  }
}

TEST_P(AccessorKeyReadsTest, AWorkRecordANewPathAndAChangedRelationReadTheRecord) {
  Acc->SetAccess(ByMenge, false);
  Acc->SetKeyReads(true);
  ASSERT_EQ(Acc->First(), 0);
  ASSERT_EQ(Acc->Edit(), 0) << StringToUtf8(A.Services.LastErrorMsg());
  TQvlDataValue value;
  TQvlDataType::InitValue(value);
  Int->SetInteger(value, 99);
  ASSERT_EQ(Acc->SetValue(2, value, *Int), 0);
  EXPECT_EQ(Menge(), "99");
  Acc->Cancel();
  EXPECT_EQ(Menge(), "10");

  Acc->SetAccess(ByMenge, false);
  EXPECT_FALSE(Acc->KeyReads());
  Acc->SetKeyReads(true);
  Acc->ListenerRelationChanged();
  EXPECT_FALSE(Acc->KeyReads());
}

// A walk of an index path hands the entries that steps from before the
// first record go through (several pages, duplicate keys, ranges starting,
// ending and crossing inside pages, empty and inverted ranges) and leaves
// the accessor on the same record; paths that steps must take are refused.
TEST_P(AccessorKeyReadsTest, AWalkOfThePathHandsTheEntriesTheStepsGoThrough) {
  table_test::CreateOrders(A, u"Many.qvlt", false, GetParam());
  std::unique_ptr<TTestTable> many = OpenTestTable(A, u"Many.qvlt");
  ASSERT_TRUE(many);
  std::vector<std::pair<String, int32_t>> orders;
  for (int32_t i = 0; i < 3000; ++i) orders.emplace_back(u"n", (i * 7919) % 500);
  FillOrders(*many, orders);
  const int16_t slot = many->CreateUserIndex(u"ManyMen", u"Menge", false, 0, TQvlProgressFunc());
  ASSERT_GE(slot, 0) << StringToUtf8(A.Services.LastErrorMsg());
  const auto index = static_cast<TQvlIndexNo>(slot);
  TQvlAccessor acc(many.get(), u"walk");
  auto onPath = [&](const char16_t* Lower, const char16_t* Upper) {
    acc.SetAccess(index, false);
    if (*Lower != 0 || *Upper != 0) {
      ASSERT_EQ(acc.SetRange(index, Lower, Upper, u','), 0);
    }
    acc.ToBoT();
  };
  struct Range {
    const char16_t* Lower;
    const char16_t* Upper;
  };
  for (const Range& r : {Range{u"", u""}, Range{u"100", u"200"}, Range{u"0", u"0"}, Range{u"499", u""},
                         Range{u"", u"3"}, Range{u"250", u"250"}, Range{u"600", u""}, Range{u"300", u"100"}}) {
    SCOPED_TRACE(StringToUtf8(String(r.Lower) + u".." + r.Upper));
    onPath(r.Lower, r.Upper);
    std::vector<int32_t> stepped;
    for (int16_t rc = acc.Next(); rc == 0; rc = acc.Next()) stepped.push_back(acc.RecordNo());
    const int32_t steppedLast = acc.RecordNo();
    onPath(r.Lower, r.Upper);
    std::vector<int32_t> walked;
    size_t runs = 0;
    ASSERT_EQ(acc.WalkPath([&](const uint8_t* Entries, int Count, int Stride) {
      ++runs;
      for (int i = 0; i < Count; ++i)
        walked.push_back(TmkMemory::ReadInt32(Entries + static_cast<ptrdiff_t>(i) * Stride, 0));
      return true;
    }),
              0);
    EXPECT_EQ(walked, stepped);
    EXPECT_EQ(acc.RecordNo(), steppedLast);
    if (stepped.size() > 1000) {
      EXPECT_LT(runs * 4, stepped.size());
    }
  }
  const auto none = [](const uint8_t*, int, int) { return true; };
  acc.SetAccess(kNativeSortNo, false);
  EXPECT_EQ(acc.WalkPath(none), 1);
  acc.SetAccess(index, true);
  EXPECT_EQ(acc.WalkPath(none), 1);
  acc.SetAccess(index, false);
  ASSERT_EQ(acc.First(), 0);
  EXPECT_EQ(acc.WalkPath(none), 1);
  acc.ToBoT();
  acc.SetFilter(std::make_unique<TFuncCondition>(&acc, [](const uint8_t*) { return true; }));
  EXPECT_EQ(acc.WalkPath(none), 1);
}

// Steps along an index range take entries read ahead only while the table
// is unchanged: records added and removed ahead of the accessor between two
// steps are met as a fresh walk meets them.
TEST_P(AccessorKeyReadsTest, StepsSeeChangesMadeBetweenThem) {
  table_test::CreateOrders(A, u"Steps.qvlt", false, GetParam());
  std::unique_ptr<TTestTable> steps = OpenTestTable(A, u"Steps.qvlt");
  ASSERT_TRUE(steps);
  std::vector<std::pair<String, int32_t>> orders;
  for (int32_t i = 0; i < 3000; ++i) orders.emplace_back(u"n", (i * 7919) % 500);
  FillOrders(*steps, orders);
  const int16_t slot = steps->CreateUserIndex(u"StepMen", u"Menge", false, 0, TQvlProgressFunc());
  ASSERT_GE(slot, 0) << StringToUtf8(A.Services.LastErrorMsg());
  const auto index = static_cast<TQvlIndexNo>(slot);
  TQvlAccessor acc(steps.get(), u"steps");
  auto walkFrom = [&](int32_t After) {
    acc.SetAccess(index, false);
    EXPECT_EQ(acc.SetRange(index, u"100", u"400", u','), 0);
    std::vector<int32_t> rows;
    bool after = After == 0;
    for (int16_t rc = acc.First(); rc == 0; rc = acc.Next()) {
      if (after) rows.push_back(acc.RecordNo());
      after = after || acc.RecordNo() == After;
    }
    return rows;
  };
  acc.SetAccess(index, false);
  ASSERT_EQ(acc.SetRange(index, u"100", u"400", u','), 0);
  // The entry after the 41st, found by a walk of its own.
  const int32_t following = walkFrom(0).at(41);
  acc.SetAccess(index, false);
  ASSERT_EQ(acc.SetRange(index, u"100", u"400", u','), 0);
  ASSERT_EQ(steps->WaitRead(), 0);
  ASSERT_EQ(acc.First(), 0);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(acc.Next(), 0);
  const int32_t here = acc.RecordNo();
  steps->EndRead();
  // Ahead of the accessor: the following record deleted, one appended.
  TQvlAccessor other(steps.get(), u"other");
  ASSERT_EQ(other.GotoRecord(following), 0) << StringToUtf8(A.Services.LastErrorMsg());
  ASSERT_EQ(other.DeleteRecord(), 0) << StringToUtf8(A.Services.LastErrorMsg());
  FillOrders(*steps, {{u"new", 399}});
  ASSERT_EQ(steps->WaitRead(), 0);
  std::vector<int32_t> stepped;
  for (int16_t rc = acc.Next(); rc == 0; rc = acc.Next()) stepped.push_back(acc.RecordNo());
  steps->EndRead();
  EXPECT_EQ(stepped, walkFrom(here));
  EXPECT_FALSE(stepped.empty());
}

// Under a read lock kept for the whole walk, steps take entries from runs
// read ahead: each range gives the entries a walk of the path gives, across
// runs filled to the brim and runs the bound ends.
TEST_P(AccessorKeyReadsTest, StepsUnderAKeptLockGiveTheEntriesOfTheWalk) {
  table_test::CreateOrders(A, u"Kept.qvlt", false, GetParam());
  std::unique_ptr<TTestTable> kept = OpenTestTable(A, u"Kept.qvlt");
  ASSERT_TRUE(kept);
  std::vector<std::pair<String, int32_t>> orders;
  for (int32_t i = 0; i < 3000; ++i) orders.emplace_back(u"n", (i * 7919) % 500);
  FillOrders(*kept, orders);
  const int16_t slot = kept->CreateUserIndex(u"KeptMen", u"Menge", false, 0, TQvlProgressFunc());
  ASSERT_GE(slot, 0) << StringToUtf8(A.Services.LastErrorMsg());
  const auto index = static_cast<TQvlIndexNo>(slot);
  TQvlAccessor acc(kept.get(), u"kept");
  const auto onPath = [&](const char16_t* Lower, const char16_t* Upper) {
    acc.SetAccess(index, false);
    if (*Lower != 0 || *Upper != 0) {
      ASSERT_EQ(acc.SetRange(index, Lower, Upper, u','), 0);
    }
    acc.ToBoT();
  };
  ASSERT_EQ(kept->WaitRead(), 0);
  for (const auto& [lower, upper] : {std::pair{u"", u""}, std::pair{u"100", u"142"}, std::pair{u"7", u"7"},
                                     std::pair{u"490", u""}}) {
    SCOPED_TRACE(StringToUtf8(String(lower) + u".." + upper));
    onPath(lower, upper);
    std::vector<int32_t> walked;
    ASSERT_EQ(acc.WalkPath([&](const uint8_t* Entries, int Count, int Stride) {
      for (int i = 0; i < Count; ++i)
        walked.push_back(TmkMemory::ReadInt32(Entries + static_cast<ptrdiff_t>(i) * Stride, 0));
      return true;
    }),
              0);
    onPath(lower, upper);
    std::vector<int32_t> stepped;
    for (int16_t rc = acc.Next(); rc == 0; rc = acc.Next()) stepped.push_back(acc.RecordNo());
    EXPECT_EQ(stepped, walked);
    EXPECT_FALSE(stepped.empty());
  }
  kept->EndRead();
}

INSTANTIATE_TEST_SUITE_P(Levels, AccessorKeyReadsTest, ::testing::Values(int16_t{3}, int16_t{6}),
                         [](const ::testing::TestParamInfo<int16_t>& Info) {
                           return "Level" + std::to_string(Info.param);
                         });

}  // namespace key_reads_test
}  // namespace
}  // namespace engine::access_test
