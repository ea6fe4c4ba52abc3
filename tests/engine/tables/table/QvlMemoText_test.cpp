// A memo field read as text from a record buffer: the memo's content for
// ANSI and UTF-16 memos, nothing for a record without one, and a clear
// error when the memo's chain cannot be read.
#include <gtest/gtest.h>

#include <vector>

#include "tests/engine/tables/table/TableFixture.h"

namespace engine::table_test {
namespace {

// The file of the memo table at Level.
String MemoTableName(int16_t Level) { return Level >= 6 ? u"Memos.qvlt" : u"Memos.dat"; }

// The memo table at Level: a String(20) "Name", a memo "Notiz" and, from
// level 6 on, a wide memo "Text"; closed again.
void CreateMemoTable(TSession& Session, int16_t Level) {
  auto table = Session.Table(MemoTableName(Level));
  table->SetLevel(Level);
  table->SetCapacity(100);
  AddColumnOk(*table, u"Name", kQvlTypeString, 20);
  AddColumnOk(*table, u"Notiz", kQvlTypeMemo);
  if (Level >= 6) AddColumnOk(*table, u"Text", kQvlTypeWideMemo);
  ASSERT_EQ(table->NewFile(Session.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0)
      << StringToUtf8(Session.Services.LastErrorMsg());
  ASSERT_EQ(table->Close(), 0);
}

// A text of Length characters with umlauts among them, so that a chain of
// many blocks and the code page both show.
String MemoText(size_t Length) {
  static const String kPattern = u"Öztürk, Ärzte und Übel: ";
  String text;
  while (text.size() < Length) text += kPattern;
  text.resize(Length);
  return text;
}

class MemoTextTest : public ::testing::TestWithParam<int16_t> {
 protected:
  int16_t Level() const { return GetParam(); }

  TTableFolder Folder;
  TSession A{Folder.Dir, 1, 101};
};

TEST_P(MemoTextTest, AMemoFieldGivesItsTextAndNoMemoGivesNull) {
  CreateMemoTable(A, Level());
  auto table = A.Open(MemoTableName(Level()));
  ASSERT_TRUE(table);
  const int16_t kNotiz = 2;
  const int16_t kText = 3;
  std::vector<int16_t> columns{kNotiz};
  if (Level() >= 6) columns.push_back(kText);
  // Absent (NULL), empty, short and long (several thousand blocks' worth).
  const std::vector<std::pair<bool, size_t>> contents = {{false, 0}, {true, 0}, {true, 6}, {true, 70000}};
  for (const int16_t column : columns) {
    for (const auto& [present, length] : contents) {
      SCOPED_TRACE(testing::Message() << "column " << column << " length " << length << " present " << present);
      const String text = MemoText(length);
      std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
      ASSERT_EQ(table->InitRecord(record.data(), false), 0);
      table->SetAnsiString(record.data(), 1, "m", false);
      TQvlBlobDataList blobs;
      if (present && column == kNotiz) blobs.push_back({column, platform::rtl::StringToAnsi(text), String()});
      if (present && column == kText) blobs.push_back({column, AnsiString(), text});
      const int32_t recNo = table->AppendRecord(record.data(), blobs);
      ASSERT_GT(recNo, 0) << StringToUtf8(A.Services.LastErrorMsg());
      ASSERT_EQ(table->ReadRecord(recNo, record.data()), 0);

      String read = u"old";
      const int16_t rc = table->GetAsStringW(record.data(), column, read);
      EXPECT_EQ(rc, text.empty() ? 0 : 1);
      EXPECT_EQ(read.size(), text.size());
      EXPECT_TRUE(read == text) << StringToUtf8(read.substr(0, 40));
    }
  }
}

TEST_P(MemoTextTest, AMemoThatCannotBeReadIsAClearError) {
  CreateMemoTable(A, Level());
  auto table = A.Open(MemoTableName(Level()));
  ASSERT_TRUE(table);
  std::vector<int16_t> columns{2};
  if (Level() >= 6) columns.push_back(3);
  for (const int16_t column : columns) {
    SCOPED_TRACE(column);
    std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
    ASSERT_EQ(table->InitRecord(record.data(), false), 0);
    // A block number far beyond the storage's end.
    table->SetBlockIdx(record.data(), column, 999999);
    A.Services.ClearLastError();
    String read = u"old";
    const int16_t rc = table->GetAsStringW(record.data(), column, read);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(A.Services.LastErrorCode(), -rc) << "the reason is recorded";
    EXPECT_FALSE(A.Services.LastErrorMsg().empty());
    EXPECT_TRUE(read.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, MemoTextTest, ::testing::Values(int16_t{3}, int16_t{6}),
                         [](const ::testing::TestParamInfo<int16_t>& Info) {
                           return "Level" + std::to_string(Info.param);
                         });

}  // namespace
}  // namespace engine::table_test
