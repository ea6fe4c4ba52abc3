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

INSTANTIATE_TEST_SUITE_P(Levels, AccessorKeyReadsTest, ::testing::Values(int16_t{3}, int16_t{6}),
                         [](const ::testing::TestParamInfo<int16_t>& Info) {
                           return "Level" + std::to_string(Info.param);
                         });

}  // namespace key_reads_test
}  // namespace
}  // namespace engine::access_test
