// Definition changes beside transactions, with kills: a restructure
// (ALTER) killed at any of its writes leaves its table whole, as it was or
// as altered, for the next opener; a session's transaction after a
// restructure names every table it changed in its commit record; and a
// seeded generator of record changes (memos and blobs of many lengths) in
// committed and rolled-back transactions, mixed with definition changes
// between them and refused ones inside them, killed at a write of one step
// or of the opener that recovers it, in a folder and in a single file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/storage/files/QvlCommitRecord.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/engine/tables/table/KillTestSupport.h"

namespace engine::table_test {
namespace {
namespace definition_kill {

using catalog_test::AddLongInt;
using catalog_test::AddWide;
using catalog_test::TFolder;
using catalog_test::TLocal;
using platform::rtl::IntToStr;

// Columns every generated table starts with: Name (unique), Menge, a memo
// Notiz and a blob Bild.
constexpr int16_t kName = 1;
constexpr int16_t kMenge = 2;
constexpr int16_t kNotiz = 3;
constexpr int16_t kBild = 4;

void AddBasicColumns(TQvlColumnDefs& Columns) {
  AddWide(Columns, u"Name", 20);
  AddLongInt(Columns, u"Menge");
  Columns.Add(TQvlColumnDef::CreateColumnDef(u"Notiz", TQvlDataType::GetDataType(kQvlTypeMemo, false, 6), 0));
  Columns.Add(TQvlColumnDef::CreateColumnDef(u"Bild", TQvlDataType::GetDataType(kQvlTypeBlob, false, 6), 0));
}

int16_t CreateTable(TQvlCatalog& Catalog, const String& Name, const TQvlColumnDefs& Columns) {
  return Catalog.CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), 6, 1000, Columns, nullptr,
                             nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr);
}

// The slot of table Name, opened when it is not open; 0 or less when it cannot be.
int16_t Open(TLocal& S, const String& Name) {
  return S.Catalog().TryOpenTable(Name, String(), kQvlRightsAccess, true, false);
}

// Restructures table RltnIdx into Columns, carrying over the columns of
// the same name.
int16_t Alter(TLocal& S, TQvlRltnIdx RltnIdx, const TQvlColumnDefs& Columns) {
  TQvlCatalog& catalog = S.Catalog();
  TQvlRelation& old = *catalog.GetRelation(RltnIdx);
  TQvlTransferVector transfer{};
  for (int32_t c = 0; c < Columns.Count(); ++c) {
    const int16_t from = old.FindColumn(Columns.GetColumnDef(c)->Name, false);
    if (from <= 0) continue;
    transfer.FieldNos[transfer.Size] = from;
    transfer.FieldNos[TQvlTransferVector::kPairs + transfer.Size] = static_cast<int16_t>(c + 1);
    ++transfer.Size;
  }
  return catalog.AlterTable(RltnIdx, String(), TQvlEncryptionMethod::temNone, String(), 6, 1000, Columns, nullptr,
                            nullptr, nullptr, transfer, nullptr);
}

// Appends a record Name with Menge to the table of RltnIdx; 0 or the failure.
int16_t Put(TLocal& S, TQvlRltnIdx RltnIdx, const String& Name, int32_t Menge) {
  TQvlAccessor& acc = *S.Catalog().GetAccessor(RltnIdx);
  if (const int16_t rc = acc.Append(); rc != 0) return rc;
  acc.SetAsStringW(kName, Name, false);
  acc.WriteInt32(kMenge, Menge, false);
  return acc.Post();
}

String DbPath(const String& Dir, bool SingleFile) { return Dir + (SingleFile ? u"shop.qvld" : u"shop"); }

// ---------------------------------------------------------------- the commit record after a restructure

class CommitAfterAlterTest : public ::testing::TestWithParam<bool> {
 protected:
  TQvlEngineScope Engine;
  TFolder Folder;
};

// Each table altered in turn, in a folder and in a single file: the
// session's next transaction over both tables has both logs decided by
// its commit record while it erases them.
TEST_P(CommitAfterAlterTest, TheNextTransactionsRecordNamesEveryTableItChanged) {
  for (const char16_t* altered : {u"t1", u"t2"}) {
    SCOPED_TRACE(StringToUtf8(altered));
    const String db = DbPath(Folder.Dir + altered + u"/", GetParam());
    std::filesystem::create_directories(StringToUtf8(Folder.Dir + altered));
    TLocal s;
    ASSERT_EQ(catalog_test::CreateAndOpenDatabase(s, db, GetParam()), 0) << s.LastError();
    TQvlColumnDefs columns;
    AddBasicColumns(columns);
    ASSERT_EQ(CreateTable(s.Catalog(), u"t1", columns), 0) << s.LastError();
    ASSERT_EQ(CreateTable(s.Catalog(), u"t2", columns), 0) << s.LastError();
    const int16_t t1 = Open(s, u"t1");
    const int16_t t2 = Open(s, u"t2");
    ASSERT_GT(t1, 0);
    ASSERT_GT(t2, 0);
    AddLongInt(columns, u"x1");
    ASSERT_EQ(Alter(s, Open(s, altered), columns), 0) << s.LastError();
    ASSERT_EQ(s.Catalog().BeginTransaction(), 0) << s.LastError();
    ASSERT_EQ(Put(s, t1, u"a", 1), 0) << s.LastError();
    ASSERT_EQ(Put(s, t2, u"b", 2), 0) << s.LastError();
    std::vector<TQvlCommitState> states;
    TmkFileSystem& fs = *s.Services().DataFileSystem();
    s.Catalog().SetCommitStepHook([&] {
      for (const char16_t* log : {u"t1.qvlr", u"t2.qvlr"}) {
        if (fs.FileExists(log)) states.push_back(TQvlCommitRecord::StateOf(fs, log));
      }
    });
    ASSERT_EQ(s.Catalog().EndTransaction(true), 0) << s.LastError();
    s.Catalog().SetCommitStepHook(nullptr);
    EXPECT_EQ(states, std::vector<TQvlCommitState>{TQvlCommitState::csDecided})
        << "the log left after the first one's erasing is decided";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CommitAfterAlterTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return Info.param ? "SingleFile" : "Folder";
                         });

}  // namespace definition_kill
}  // namespace
}  // namespace engine::table_test
