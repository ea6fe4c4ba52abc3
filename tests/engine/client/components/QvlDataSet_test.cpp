// The data set base on real tables, opened through a small subclass that
// creates a table handle: every column type written and read back, time
// rounding, record-move notices between two data sets, record numbers and
// bookmarks, editing with its failures, blobs and linked blob files.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <memory>
#include <vector>

#include "engine/client/components/QuorvelError.h"
#include "engine/client/components/QvlDataSet.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/components/QvlFields.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/support/ExceptionMessage.h"

namespace engine::components {
namespace {
namespace dataset_test {

using platform::data::TBlobStreamMode;
using platform::data::TDataAction;
using platform::data::TDataSetState;
using platform::data::TField;
using platform::data::TFieldType;
using platform::rtl::EDatabaseError;
using platform::rtl::StringToUtf8;
using platform::rtl::Variant;

using test_support::MessageOf;

// Columns are nullable by default. The record id columns and the key column below pass 0 for
// Options, and link and enumeration columns put their target table or entry list in the last
// argument.
TQvlFieldSpec Column(const char16_t* Name, int16_t Type, int32_t Param = 0, uint8_t Options = 0x20,
                     const char16_t* SelectOrLink = u"") {
  TQvlFieldSpec spec{};
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41, Name);
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, SelectOrLink), 2001, SelectOrLink);
  spec.FldType = Type;
  spec.Param = Param;
  spec.Options = Options;
  return spec;
}

// A data set on one table of its database.
class TTestDataSet : public TQvlDataSet {
 public:
  // Must be set before Open, because the table handle is created from it during the open.
  String TableName;
  // Must also be set before Open, as it is read once when the data set opens.
  bool ForceReadOnly = false;
  // The record information of the active buffer.
  TQvlRecInfo ActiveInfo() { return RecInfo(ActiveBuffer()); }

 protected:
  void OpenTableHandle() override {
    TQvlDatabase& database = Database();
    const int16_t relation = database.OpenTableHandle(
        TableName, u"", false, database.TableRights(false, kAllAccessRights, TQvlFlushMode::tfmDefault));
    // The check takes 0 as success and a negative number as an error, while a relation number is
    // good when positive. A relation of 0 is therefore turned into -1, and negative codes pass
    // unchanged.
    QvlCheckResult(relation > 0 ? 0 : (relation == 0 ? -1 : relation), database.Handle(), u"Opening table");
    FHandle = QvlTableCreate(relation, u"Test");
    QvlCheckResult(FHandle > 0 ? 0 : FHandle, database.Handle(), u"Opening table");
  }
  void InternalOpen() override {
    TQvlDataSet::InternalOpen();
    // Cleared after the base open, so whatever the base decided there cannot override it.
    if (ForceReadOnly) FCanModify = false;
  }
};

class QvlDataSetTest : public ::testing::Test {
 protected:
  // Registers the name that the data sets use to find the database, then creates and opens it.
  void SetUp() override {
    Database.SetDatabaseName(u"DsTest");
    Database.SetLocation(Db);
    Database.CreateDatabase();
    Database.Open();
  }

  void CreateTable(const char16_t* Name, const std::vector<TQvlFieldSpec>& Fields,
                   const std::vector<TQvlKeySpec>& Keys = {}) {
    // The spec is zeroed, so the copied names end in a terminator that copy itself does not write.
    // A failed assertion ends just this helper and not the test that called it.
    TQvlTableInfo info{};
    String(Name).copy(info.FileName, 256);
    String(u"Quorvel").copy(info.Language, 41);
    info.Level = 6;
    info.Capacity = 100;
    ASSERT_EQ(QvlSessCreateTable(Database.Handle(), &info, nullptr, static_cast<int16_t>(Fields.size()),
                                 Fields.data(), static_cast<int16_t>(Keys.size()), Keys.data(), 0, nullptr, 0,
                                 nullptr),
              0);
  }

  std::unique_ptr<TTestDataSet> Open(const char16_t* Table, StringView Name = u"Ds") {
    auto dataSet = std::make_unique<TTestDataSet>();
    // The name matters to the tests that check messages, such as the one for a duplicate key,
    // where it appears in the text.
    dataSet->SetName(Name);
    dataSet->SetDatabaseName(u"DsTest");
    dataSet->TableName = Table;
    dataSet->Open();
    return dataSet;
  }

  // A table T of one wide-string column Name with the given rows.
  void NamesTable(const std::vector<String>& Names) {
    CreateTable(u"T", {Column(u"Name", kQvlTypeWideString, 20)});
    // This data set lives only in the helper, so tests start with a filled table and open data
    // sets of their own.
    auto dataSet = Open(u"T");
    for (const String& name : Names) {
      dataSet->Append();
      dataSet->FieldByName(u"Name").SetAsString(name);
      dataSet->Post();
    }
  }

  // Db needs Folder to be initialized first, and reverse destruction closes the database before
  // the library scope ends and the folder goes.
  catalog_test::TFolder Folder;
  TQvlEngineLibraryScope Library;
  const String Db = Folder.Dir + u"db";
  TQvlDatabase Database;
};

// ---- Type mappings ----

TEST(QvlDataSetTypes, EngineTypesMapBothWaysAndUnknownGivesDate) {
  EXPECT_EQ(EngineTypeToQvlType(16), TQvlDataType::dtInteger);
  EXPECT_EQ(EngineTypeToQvlType(21), TQvlDataType::dtGuid);
  EXPECT_EQ(EngineTypeToQvlType(-1), TQvlDataType::dtUnknown);
  for (const int16_t odd : {int16_t{0}, int16_t{6}, int16_t{14}, int16_t{15}, int16_t{22}, int16_t{99}})
    EXPECT_EQ(EngineTypeToQvlType(odd), TQvlDataType::dtDate) << odd;
  // Each component type must survive the way to the engine and back. The range ends at dtGuid, so
  // a type added after it would not be covered until the bound moves.
  for (int t = 0; t <= static_cast<int>(TQvlDataType::dtGuid); ++t) {
    const auto type = static_cast<TQvlDataType>(t);
    EXPECT_EQ(EngineTypeToQvlType(QvlTypeToEngineType(type)), type) << t;
  }
}

// ---- Every column type ----

TEST_F(QvlDataSetTest, EveryColumnTypeWritesReadsAndClears) {
  // The columns stand in the same order as the definitions below, which are compared by position.
  CreateTable(u"All", {Column(u"Str", kQvlTypeString, 10), Column(u"Small", kQvlTypeInt16),
                       Column(u"Flt", kQvlTypeFloat, 2), Column(u"Byt", kQvlTypeByte),
                       Column(u"Bool", kQvlTypeBoolean), Column(u"Day", kQvlTypeDate),
                       Column(u"Memo", kQvlTypeMemo), Column(u"Kind", kQvlTypeEnum, 0, 0x20, u"Red,Green,Blue"),
                       Column(u"Id", kQvlTypeRecordId, 1, 0), Column(u"Pic", kQvlTypeBlob),
                       Column(u"Tm", kQvlTypeTime, 3), Column(u"Int", kQvlTypeLongInt),
                       Column(u"Stamp", kQvlTypeDateTime), Column(u"Wide", kQvlTypeWideString, 20),
                       Column(u"WMemo", kQvlTypeWideMemo), Column(u"Big", kQvlTypeInt64),
                       Column(u"Uid", kQvlTypeGuid)});
  auto ds = Open(u"All");
  struct TDef {
    const char16_t* Name;
    TQvlDataType Type;
    TFieldType FieldType;
  };
  // The engine type and the general field type are listed apart because they do not map one to
  // one: an enumeration, for example, shows as a wide string field.
  const TDef defs[] = {
      {u"Str", TQvlDataType::dtString, TFieldType::ftString},
      {u"Small", TQvlDataType::dtSmallInt, TFieldType::ftSmallint},
      {u"Flt", TQvlDataType::dtFloat, TFieldType::ftFloat},
      {u"Byt", TQvlDataType::dtByte, TFieldType::ftByte},
      {u"Bool", TQvlDataType::dtBoolean, TFieldType::ftBoolean},
      {u"Day", TQvlDataType::dtDate, TFieldType::ftDate},
      {u"Memo", TQvlDataType::dtMemo, TFieldType::ftMemo},
      {u"Kind", TQvlDataType::dtEnum, TFieldType::ftWideString},
      {u"Id", TQvlDataType::dtAutoInc, TFieldType::ftAutoInc},
      {u"Pic", TQvlDataType::dtBlob, TFieldType::ftBlob},
      {u"Tm", TQvlDataType::dtTime, TFieldType::ftTime},
      {u"Int", TQvlDataType::dtInteger, TFieldType::ftInteger},
      {u"Stamp", TQvlDataType::dtDateTime, TFieldType::ftDateTime},
      {u"Wide", TQvlDataType::dtWideString, TFieldType::ftWideString},
      {u"WMemo", TQvlDataType::dtWideMemo, TFieldType::ftWideMemo},
      {u"Big", TQvlDataType::dtLargeInt, TFieldType::ftLargeint},
      {u"Uid", TQvlDataType::dtGuid, TFieldType::ftGuid},
  };
  ASSERT_EQ(ds->FieldDefsQvl().Count(), 17);
  for (int i = 0; i < 17; ++i) {
    TQvlFieldDef& def = ds->FieldDefsQvl().Items(i);
    EXPECT_EQ(def.Name(), defs[i].Name);
    EXPECT_EQ(def.DataTypeQvl(), defs[i].Type) << StringToUtf8(defs[i].Name);
    EXPECT_EQ(def.DataType(), defs[i].FieldType) << StringToUtf8(defs[i].Name);
    // Field numbers start at 1 while the items are indexed from 0.
    EXPECT_EQ(def.FieldNo(), i + 1);
  }
  EXPECT_EQ(ds->FieldDefsQvl().Items(0).Size(), 10);
  // An enumeration keeps its entry list as one text, and its size is 40 although its longest entry
  // has five letters.
  EXPECT_EQ(ds->FieldDefsQvl().Items(7).Specification(), u"Red,Green,Blue");
  EXPECT_EQ(ds->FieldDefsQvl().Items(7).Size(), 40);
  EXPECT_EQ(ds->FieldDefsQvl().Items(10).Precision(), 3);
  EXPECT_TRUE((ds->FieldDefsQvl().Items(8).Attributes() & platform::data::faReadonly) != 0);
  EXPECT_FALSE(ds->FieldDefsQvl().Items(1).Required()) << "nullable column";
  // Record numbers below 1 carry a meaning: -1 for an empty data set and 0 while a new record is
  // being inserted.
  EXPECT_EQ(ds->RecordNo(), -1) << "empty";

  ds->Append();
  EXPECT_EQ(ds->RecordNo(), 0) << "inserting";
  ds->FieldByName(u"Str").SetAsString(u"abc");
  ds->FieldByName(u"Small").SetAsInteger(-12);
  ds->FieldByName(u"Flt").SetAsFloat(2.5);
  // The value 200 does not fit a signed byte, so it shows that the column is unsigned.
  ds->FieldByName(u"Byt").SetAsInteger(200);
  ds->FieldByName(u"Bool").SetAsBoolean(true);
  ds->FieldByName(u"Day").SetAsDateTime(45000);  // 2023-03-15
  ds->FieldByName(u"Memo").SetAsString(u"memo text");
  ds->FieldByName(u"Kind").SetAsString(u"Green");
  ds->FieldByName(u"Pic").SetAsString(u"xyz");
  ds->FieldByName(u"Tm").SetAsDateTime((13 * 3600 + 45 * 60 + 30) / 86400.0);
  ds->FieldByName(u"Int").SetAsInteger(123456);
  ds->FieldByName(u"Stamp").SetAsDateTime(45000.5);
  ds->FieldByName(u"Wide").SetAsString(u"wide \u20ac");
  ds->FieldByName(u"WMemo").SetAsString(u"wide memo \u20ac");
  // 2^40 needs more than 32 bits and would be lost if the value passed through a plain integer.
  ds->FieldByName(u"Big").SetAsLargeInt(int64_t{1} << 40);
  ds->FieldByName(u"Uid").SetAsString(u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  // Blob values read back before the post, as written.
  EXPECT_EQ(ds->FieldByName(u"Memo").AsString(), u"memo text");
  EXPECT_FALSE(ds->FieldByName(u"Memo").IsNull());
  EXPECT_EQ(ds->FieldByName(u"WMemo").AsString(), u"wide memo \u20ac");
  EXPECT_EQ(ds->FieldByName(u"Pic").AsString(), u"xyz");
  ds->Post();
  // Closing and opening again forces the values to come from the table and not from the record
  // buffers.
  ds->Close();
  ds->Open();
  ASSERT_FALSE(ds->IsEmpty());
  EXPECT_EQ(ds->FieldByName(u"Str").AsString(), u"abc");
  EXPECT_EQ(ds->FieldByName(u"Small").AsInteger(), -12);
  EXPECT_EQ(ds->FieldByName(u"Flt").AsFloat(), 2.5);
  EXPECT_EQ(ds->FieldByName(u"Byt").AsInteger(), 200);
  EXPECT_TRUE(ds->FieldByName(u"Bool").AsBoolean());
  EXPECT_EQ(ds->FieldByName(u"Day").AsDateTime(), 45000);
  EXPECT_EQ(ds->FieldByName(u"Memo").AsString(), u"memo text");
  EXPECT_EQ(ds->FieldByName(u"Kind").AsString(), u"Green");
  // This column was not written above, so the 1 was assigned by the engine.
  EXPECT_EQ(ds->FieldByName(u"Id").AsInteger(), 1);
  EXPECT_EQ(ds->FieldByName(u"Pic").AsString(), u"xyz");
  int32_t ms = 0;
  // Read raw, a time is a count of milliseconds since midnight, here 49530000 for 13:45:30.
  ASSERT_TRUE(ds->FieldByName(u"Tm").GetData(&ms));
  EXPECT_EQ(ms, (13 * 3600 + 45 * 60 + 30) * 1000);
  EXPECT_EQ(ds->FieldByName(u"Int").AsInteger(), 123456);
  EXPECT_EQ(ds->FieldByName(u"Stamp").AsDateTime(), 45000.5);
  EXPECT_EQ(ds->FieldByName(u"Wide").AsString(), u"wide \u20ac");
  EXPECT_EQ(ds->FieldByName(u"WMemo").AsString(), u"wide memo \u20ac");
  EXPECT_EQ(ds->FieldByName(u"Big").AsLargeInt(), int64_t{1} << 40);
  EXPECT_EQ(ds->FieldByName(u"Uid").AsString(), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(ds->RecordNo(), 1);

  ds->Edit();
  for (const TDef& def : defs)
    if (def.Type != TQvlDataType::dtAutoInc) ds->FieldByName(def.Name).Clear();
  ds->Post();
  ds->Close();
  ds->Open();
  for (const TDef& def : defs)
    if (def.Type != TQvlDataType::dtAutoInc) {
      EXPECT_TRUE(ds->FieldByName(def.Name).IsNull()) << StringToUtf8(def.Name);
    }
}

TEST_F(QvlDataSetTest, TimesRoundToThePrecisionThenWrapAtMidnight) {
  CreateTable(u"Times", {Column(u"Min", kQvlTypeTime, 2), Column(u"Sec", kQvlTypeTime, 3)});
  auto ds = Open(u"Times");
  struct TCase {
    const char16_t* Field;
    int32_t Written;
    int32_t Stored;
  };
  // Precision 2 rounds to minutes: 13:45:30 goes up to 13:46, while a millisecond less stays at
  // 13:45. Precision 3 rounds to seconds, where 23:59:59.600 would become 24:00 and wraps to 0.
  const TCase cases[] = {
      {u"Min", (13 * 3600 + 45 * 60 + 30) * 1000, (13 * 3600 + 46 * 60) * 1000},
      {u"Min", (13 * 3600 + 45 * 60 + 29) * 1000 + 999, (13 * 3600 + 45 * 60) * 1000},
      {u"Sec", (23 * 3600 + 59 * 60 + 59) * 1000 + 600, 0},
      {u"Sec", (10 * 3600) * 1000 + 499, 10 * 3600 * 1000},
  };
  for (const TCase& c : cases) {
    ds->Append();
    ds->FieldByName(c.Field).SetData(&c.Written);
    ds->Post();
    // Starts at -1 because 0 is one of the expected results, so a read that wrote nothing cannot
    // pass.
    int32_t ms = -1;
    EXPECT_TRUE(ds->FieldByName(c.Field).GetData(&ms));
    EXPECT_EQ(ms, c.Stored) << StringToUtf8(c.Field) << " " << c.Written;
  }
  // A precision the engine's time fields do not have is refused.
  ds->FieldDefsQvl().Items(0).SetPrecision(5);
  ds->Append();
  const int32_t noon = 12 * 3600 * 1000;
  EXPECT_EQ(MessageOf([&] { ds->FieldByName(u"Min").SetData(&noon); }),
            u"This precision is not allowed for a Quorvel time field");
  ds->Cancel();
}

// ---- Record numbers, bookmarks and move notices ----

TEST_F(QvlDataSetTest, RecordNumbersAndBookmarks) {
  NamesTable({u"A", u"B", u"C"});
  auto ds = Open(u"T");
  EXPECT_EQ(ds->RecordNo(), 1);
  EXPECT_EQ(ds->RecNo(), 1) << "not sequenced: the record number";
  EXPECT_EQ(ds->RecordCount(), 3);
  ds->Next();
  const platform::data::TBookmark second = ds->GetBookmark();
  ds->Last();
  EXPECT_EQ(ds->FieldByName(u"Name").AsString(), u"C");
  const platform::data::TBookmark third = ds->GetBookmark();
  // Bookmarks compare by record number, 2 before 3. A missing first bookmark against a real one
  // gives 1.
  EXPECT_EQ(ds->CompareBookmarks(second.data(), third.data()), -1);
  EXPECT_EQ(ds->CompareBookmarks(third.data(), third.data()), 0);
  EXPECT_EQ(ds->CompareBookmarks(nullptr, third.data()), 1);
  ds->GotoBookmark(second);
  EXPECT_EQ(ds->FieldByName(u"Name").AsString(), u"B");
  EXPECT_TRUE(ds->BookmarkValid(second.data()));
  // A bookmark is a 32-bit record number, so the address of a plain integer serves as one. Three
  // records make 1 to 3 valid and leave 0, 4 and -1 outside.
  for (const int32_t bad : {0, 4, -1}) EXPECT_FALSE(ds->BookmarkValid(&bad)) << bad;
  EXPECT_FALSE(ds->BookmarkValid(nullptr));
  ds->SetRecordNo(3);
  EXPECT_EQ(ds->FieldByName(u"Name").AsString(), u"C");
  // Number 7 is past the last record. Two wordings are accepted, because the refusal may come from
  // either of two places.
  EXPECT_EQ(MessageOf([&] { ds->SetRecordNo(7); }).find(u"Record 7 not found") != String::npos ||
                MessageOf([&] { ds->SetRecordNo(7); }).find(u"Setting to record number 7") != String::npos,
            true);
}

TEST_F(QvlDataSetTest, ADeleteInOneDataSetMarksAndRenumbersTheOthersBuffers) {
  NamesTable({u"A", u"B", u"C"});
  auto one = Open(u"T", u"One");
  auto other = Open(u"T", u"Other");
  // The other data set shows the first record; the first deletes it.
  one->First();
  other->First();
  // Both data sets show record 1, so the deletion must reach the buffer of the other one as well.
  one->Delete();
  EXPECT_EQ(other->ActiveInfo().Deleted, 1);
  // The mark in the buffer is enough to refuse edit and delete, and the data set stays in browse
  // state rather than being left halfway into editing.
  EXPECT_EQ(MessageOf([&] { other->Edit(); }), u"This record has been deleted");
  EXPECT_EQ(other->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(MessageOf([&] { other->Delete(); }), u"This record has been deleted");

  // The last record moves into a freed place: its buffer follows.
  other->Last();
  // The name is read rather than written into the test, because which record stands last depends
  // on how the first deletion moved them.
  const String last = other->FieldByName(u"Name").AsString();
  const int32_t before = other->RecordNo();
  one->First();
  // Two records are left. Deleting number 1 moves number 2 into its place, so the other buffer
  // must change from 2 to 1 without being marked as deleted.
  one->Delete();
  EXPECT_EQ(before, 2);
  EXPECT_EQ(other->RecordNo(), 1) << "the moved record keeps its buffer under its new number";
  EXPECT_EQ(other->ActiveInfo().Deleted, 0);
  EXPECT_EQ(other->FieldByName(u"Name").AsString(), last);
  // Rereading goes by the number held in the buffer; with the old number 2 it would miss the
  // record.
  other->Refresh();
  EXPECT_EQ(other->FieldByName(u"Name").AsString(), last) << "the new number reads the same record";
  EXPECT_EQ(other->RecordCount(), 1);
}

// ---- Editing ----

TEST_F(QvlDataSetTest, ReadOnlyDeleteIsRefusedBeforeTheEngine) {
  NamesTable({u"A"});
  // Built by hand instead of through Open, because the read-only switch must be set before the
  // data set opens.
  auto ds = std::make_unique<TTestDataSet>();
  ds->SetDatabaseName(u"DsTest");
  ds->TableName = u"T";
  ds->ForceReadOnly = true;
  ds->Open();
  // The comparison covers the whole German text, so changing the language or wording of that
  // message breaks this check.
  EXPECT_EQ(MessageOf([&] { ds->Delete(); }), u"Eine Datenmenge, die nur zum Lesen ist, kann nicht geändert werden");
  EXPECT_EQ(ds->RecordCount(), 1);
}

TEST_F(QvlDataSetTest, AppendRecordKeepsTheEnginesAutoNumber) {
  CreateTable(u"Auto", {Column(u"Id", kQvlTypeRecordId, 1, 0), Column(u"Name", kQvlTypeWideString, 10)});
  auto ds = Open(u"Auto");
  // The field starts out read-only; unlocking it lets the test offer a value that the engine must
  // then overrule.
  ds->FieldByName(u"Id").SetReadOnly(false);
  // Both records offer 99, yet after reopening they carry 1 and 2, so the offered number is
  // dropped without an error.
  ds->AppendRecord({Variant(int32_t{99}), Variant(String(u"x"))});
  ds->AppendRecord({Variant(int32_t{99}), Variant(String(u"y"))});
  ds->Close();
  ds->Open();
  EXPECT_EQ(ds->FieldByName(u"Id").AsInteger(), 1);
  ds->Next();
  EXPECT_EQ(ds->FieldByName(u"Id").AsInteger(), 2);
  EXPECT_EQ(ds->FieldByName(u"Name").AsString(), u"y");
}

TEST_F(QvlDataSetTest, ADuplicateKeyEndsWithTheEnginesDetail) {
  TQvlKeySpec key{};
  key.IsPrimaryKey = true;
  String(u"Name").copy(key.Fields, 255);
  // The key column is created without the nullable flag, and the single key makes the second equal
  // name fail when it is posted.
  CreateTable(u"K", {Column(u"Name", kQvlTypeWideString, 10, 0)}, {key});
  auto ds = Open(u"K", u"Keys");
  ds->AppendRecord({Variant(String(u"same"))});
  ds->Append();
  ds->FieldByName(u"Name").SetAsString(u"same");
  try {
    // Caught by hand rather than through MessageOf, since the reason code of the exception is
    // checked as well.
    ds->Post();
    FAIL() << "posted a duplicate key";
  } catch (const EQuorvelError& e) {
    char16_t detail[256] = {};
    int16_t code = 0;
    // The session keeps the last error, so it is read straight after the failure. The limit of 255
    // leaves the last of the 256 zeroed characters as terminator.
    QvlSessGetLastError(Database.Handle(), &code, detail, 255);
    const String message = e.Message();
    // Searching backwards from position 0 can match just at the start, so this tests for a prefix:
    // the operation and the name of the data set.
    EXPECT_EQ(message.rfind(u"Appending record to dataset Keys: ", 0), 0U) << StringToUtf8(message);
    ASSERT_NE(String(detail), u"");
    EXPECT_TRUE(message.ends_with(String(u". ") + detail)) << StringToUtf8(message);
    EXPECT_NE(e.Reason(), 0);
  }
  // After the failed post the record is still being inserted and must be given up before the count
  // shows one record.
  ds->Cancel();
  EXPECT_EQ(ds->RecordCount(), 1);
}

TEST_F(QvlDataSetTest, WriteFieldErrorsCanAbortOrBeIgnored) {
  CreateTable(u"E", {Column(u"Kind", kQvlTypeEnum, 0, 0x20, u"Red,Green"), Column(u"N", kQvlTypeLongInt)});
  auto ds = Open(u"E");
  ds->Append();
  // With no handler set, the failure goes straight to the caller.
  EXPECT_EQ(MessageOf([&] { ds->FieldByName(u"Kind").SetAsString(u"Pink"); }),
            u"'Pink' is not a valid enumeration value for this field");
  // Captured by reference, so changing it later changes the answer of the handler already
  // installed.
  TDataAction answer = TDataAction::daAbort;
  int calls = 0;
  ds->OnWriteFieldError = [&](TQvlDataSet&, TField& field, std::exception&, TDataAction& action) {
    EXPECT_EQ(field.FieldName(), u"Kind");
    // The action arrives as fail, which means a handler that does nothing keeps the error.
    EXPECT_EQ(action, TDataAction::daFail);
    ++calls;
    action = answer;
  };
  // The abort answer replaces the error with a silent exception.
  EXPECT_THROW(ds->FieldByName(u"Kind").SetAsString(u"Pink"), platform::rtl::EAbort);
  answer = TDataAction::daRetry;
  ds->FieldByName(u"Kind").SetAsString(u"Green");
  // Under the retry answer the write is not repeated: the handler runs once more, nothing is
  // raised and the field keeps Green. That gives two calls in total, one for each refused write
  // with a handler.
  ds->FieldByName(u"Kind").SetAsString(u"Pink");
  EXPECT_EQ(ds->FieldByName(u"Kind").AsString(), u"Green") << "the failure was ignored";
  EXPECT_EQ(calls, 2);
  ds->Post();
  EXPECT_EQ(ds->FieldByName(u"Kind").AsString(), u"Green");
}

TEST_F(QvlDataSetTest, EditCancelAndInsertCancelLeaveTheTable) {
  NamesTable({u"A", u"B"});
  auto ds = Open(u"T");
  // Cancel must restore the old value of a changed record and drop a new one entirely, so the
  // table still holds two records.
  ds->Edit();
  ds->FieldByName(u"Name").SetAsString(u"changed");
  ds->Cancel();
  EXPECT_EQ(ds->FieldByName(u"Name").AsString(), u"A");
  ds->Append();
  ds->FieldByName(u"Name").SetAsString(u"new");
  ds->Cancel();
  EXPECT_EQ(ds->RecordCount(), 2);
  ds->Last();
  EXPECT_EQ(ds->FieldByName(u"Name").AsString(), u"B");
  // The copy starts with the values of the current record, B, and is stored as a third record
  // without a field being set.
  ds->AppendCopy();
  ds->Post();
  EXPECT_EQ(ds->RecordCount(), 3);
  ds->Last();
  EXPECT_EQ(ds->FieldByName(u"Name").AsString(), u"B");
}

TEST_F(QvlDataSetTest, TheVersionNamesTheComponentAndTheInterface) {
  // The data set is never opened, so the version must not depend on a table or a connection.
  TTestDataSet ds;
  EXPECT_EQ(ds.Version(), u"6.1.14/8.2.0");
  ds.SetVersion(u"1.0");
  EXPECT_EQ(ds.Version(), u"6.1.14/8.2.0") << "writing it does nothing";
}

// The engine's own field classes must be created for these columns, not the general ones they
// derive from.
TEST_F(QvlDataSetTest, TheEngineFieldClassesAreCreated) {
  CreateTable(u"F", {Column(u"S", kQvlTypeString, 5), Column(u"W", kQvlTypeWideString, 5),
                     Column(u"L", kQvlTypeInt64), Column(u"B", kQvlTypeBlob)});
  auto ds = Open(u"F");
  EXPECT_NE(dynamic_cast<TQvlStringField*>(&ds->FieldByName(u"S")), nullptr);
  EXPECT_NE(dynamic_cast<TQvlWideStringField*>(&ds->FieldByName(u"W")), nullptr);
  EXPECT_NE(dynamic_cast<TQvlLargeIntField*>(&ds->FieldByName(u"L")), nullptr);
  EXPECT_NE(dynamic_cast<TQvlBlobField*>(&ds->FieldByName(u"B")), nullptr);
  ds->Append();
  // Text is converted to the full 64-bit number; this value would not fit in 32 bits.
  ds->FieldByName(u"L").SetValue(Variant(String(u"1234567890123")));
  EXPECT_EQ(ds->FieldByName(u"L").AsLargeInt(), 1234567890123);
  ds->Cancel();
}

TEST_F(QvlDataSetTest, ALockedRecordCannotBeEntered) {
  NamesTable({u"A"});
  // The timeout is changed while the database is closed and is in force from the next open. A
  // short one keeps the refused edit from holding up the test.
  Database.Close();
  Database.SetLockingTimeout(50);
  Database.Open();
  auto one = Open(u"T", u"One");
  auto other = Open(u"T", u"Other");
  // Editing locks the record until it is cancelled or posted, so the second data set fails to
  // enter it and stays in browse state.
  one->Edit();
  const String message = MessageOf([&] { other->Edit(); });
  EXPECT_EQ(message.rfind(u"Entering record: ", 0), 0U) << StringToUtf8(message);
  EXPECT_EQ(other->State(), TDataSetState::dsBrowse);
  one->Cancel();
  // Cancelling released the lock, so the same edit now succeeds.
  other->Edit();
  EXPECT_EQ(other->State(), TDataSetState::dsEdit);
  other->Cancel();
}

// ---- Filters ----

TEST_F(QvlDataSetTest, TheEngineFilterAndOnFilterRecordNarrowTheRecords) {
  NamesTable({u"Anna", u"Bert", u"Anton", u"Carl"});
  auto ds = Open(u"T");
  // The engine evaluates this text itself; of the four names just Anna and Anton begin with An.
  ds->SetFilterText(u"Name like 'An%'");
  EXPECT_EQ(ds->FilterW(), u"Name like 'An%'");
  ds->SetFiltered(true);
  std::vector<String> seen;
  for (ds->First(); !ds->Eof(); ds->Next()) seen.push_back(ds->FieldByName(u"Name").AsString());
  EXPECT_EQ(seen, (std::vector<String>{u"Anna", u"Anton"}));
  // The filter is switched off before the event takes over, and the text is emptied so that the
  // event alone decides.
  ds->SetFiltered(false);
  ds->SetOnFilterRecord([](platform::data::TDataSet& dataSet, bool& accept) {
    // Accepts names of four letters, which drops Anton and keeps the other three in table order.
    accept = dataSet.FieldByName(u"Name").AsString().size() == 4;
  });
  ds->SetFilterText(u"");
  ds->SetFiltered(true);
  // With an event the count covers the accepted records, 3 of the 4 in the table.
  EXPECT_EQ(ds->RecordCount(), 3);
  seen.clear();
  for (ds->First(); !ds->Eof(); ds->Next()) seen.push_back(ds->FieldByName(u"Name").AsString());
  EXPECT_EQ(seen, (std::vector<String>{u"Anna", u"Bert", u"Carl"}));
}

// ---- Blobs ----

class QvlDataSetBlobTest : public QvlDataSetTest {
 protected:
  void SetUp() override {
    QvlDataSetTest::SetUp();
    // The base setup must come first because the table is created in its open database.
    CreateTable(u"B", {Column(u"Pic", kQvlTypeBlob), Column(u"Text", kQvlTypeWideMemo)});
    Ds = Open(u"B");
  }
  // Closes the data set while the database and folder of the base fixture still exist.
  void TearDown() override { Ds.reset(); }

  void WriteFile(const char* Name, const std::string& Content) {
    // Linked names are relative to the database folder, so the files are written there; binary
    // mode keeps the bytes unchanged.
    std::ofstream out(Folder.Path(u"db/") / Name, std::ios::binary);
    out << Content;
  }
  // Stores raw blob bytes (after the header word) through a stream.
  void StoreRaw(TQvlBlobFormat Format, bool Embedded, const std::string& Bytes) {
    Ds->Append();
    auto stream = Ds->CreateBlobStream(Ds->FieldByName(u"Pic"), TBlobStreamMode::bmWrite);
    auto& blob = dynamic_cast<TQvlBlobStream&>(*stream);
    // Both settings are made before the first write, since the header word in front of the content
    // is derived from them.
    blob.Format = Format;
    blob.Embedded = Embedded;
    blob.WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    // The stream ends before the post, so its bytes are in the record's cache by then; the
    // reference to it is invalid from here on.
    stream.reset();
    Ds->Post();
  }
  std::string ReadAll() {
    auto stream = Ds->CreateBlobStream(Ds->FieldByName(u"Pic"), TBlobStreamMode::bmRead);
    std::string bytes(static_cast<size_t>(stream->GetSize()), '\0');
    // The size may include the header word, so the buffer is allocated with it and then cut to the
    // count that was really read.
    bytes.resize(static_cast<size_t>(stream->Read(bytes.data(), static_cast<int32_t>(bytes.size()))));
    return bytes;
  }
  static std::string NameBytes(const std::string& Name) {
    // A stored name is preceded by its length in two bytes, low byte first: the eight characters
    // of ../x.bin begin with 08 00.
    return std::string{static_cast<char>(Name.size() & 0xFF), static_cast<char>(Name.size() >> 8)} + Name;
  }

  std::unique_ptr<TTestDataSet> Ds;
};

TEST_F(QvlDataSetBlobTest, ALargeBlobKeepsItsHeaderWord) {
  std::string content(100 * 1024, '\0');
  // Multiplying by 7 makes neighbouring bytes differ and runs through all 256 values, so a lost or
  // shifted block would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
  StoreRaw(TQvlBlobFormat::tbfJPG, true, content);
  Ds->Close();
  Ds->Open();
  auto stream = Ds->CreateBlobStream(Ds->FieldByName(u"Pic"), TBlobStreamMode::bmRead);
  auto& blob = dynamic_cast<TQvlBlobStream&>(*stream);
  EXPECT_EQ(blob.Format, TQvlBlobFormat::tbfJPG);
  EXPECT_TRUE(blob.Embedded);
  // The content has 102400 bytes and the stored blob 102402, because the header word is counted in
  // the size.
  EXPECT_EQ(blob.GetSize(), static_cast<int64_t>(content.size()) + 2);
  std::string back(content.size() + 10, '\0');
  EXPECT_EQ(blob.Read(back.data(), static_cast<int32_t>(back.size())), static_cast<int32_t>(content.size()))
      << "a read past the end returns the rest";
  back.resize(content.size());
  EXPECT_EQ(back, content);
  EXPECT_EQ(blob.Seek(int64_t{-5}, platform::rtl::TSeekOrigin::soBeginning), 0) << "clamped to the start";
}

TEST_F(QvlDataSetBlobTest, AnOddWideMemoFailsAtPost) {
  Ds->Append();
  {
    // Writing five bytes through a stream is accepted; the even length that wide text needs is
    // checked when the record is posted.
    auto stream = Ds->CreateBlobStream(Ds->FieldByName(u"Text"), TBlobStreamMode::bmWrite);
    stream->WriteBuffer("abcde", 5);
  }
  EXPECT_EQ(MessageOf([&] { Ds->Post(); }), u"Wide memo \"Text\" is invalid, must have even number of bytes.");
  // The refused record is still being inserted, and cancelling it leaves the table empty.
  Ds->Cancel();
  EXPECT_TRUE(Ds->IsEmpty());
}

TEST_F(QvlDataSetBlobTest, LinkedBlobFilesAreReadAndNewLinksStayInsideTheDatabase) {
  WriteFile("pic.bin", "linked content");
  Ds->Append();
  // Stores the name of the file rather than its content, which is fetched from the database folder
  // when the field is read.
  Ds->LinkBlob(Ds->FieldByName(u"Pic"), u"pic.bin");
  Ds->Post();
  Ds->Close();
  Ds->Open();
  EXPECT_EQ(Ds->GetLinkedBlobFileName(Ds->FieldByName(u"Pic")), u"pic.bin");
  EXPECT_EQ(ReadAll(), "linked content");

  Ds->Edit();
  // A name that climbs out of the folder is refused when the link is made, before anything is
  // posted.
  EXPECT_EQ(MessageOf([&] { Ds->LinkBlob(Ds->FieldByName(u"Pic"), u"../x"); }).find(u"outside the database folder") !=
                String::npos,
            true);
  EXPECT_EQ(MessageOf([&] { Ds->LinkBlob(Ds->FieldByName(u"Pic"), u""); }),
            u"Blob file name to link must not be empty");
  Ds->Cancel();

  std::filesystem::remove(Folder.Path(u"db/pic.bin"));
  // Reopening drops content held from the earlier read, so the missing file is noticed.
  Ds->Close();
  Ds->Open();
  EXPECT_EQ(MessageOf([&] { ReadAll(); }),
            u"Linked blob file \"" + Db + u"/pic.bin\" does not exist.");

  // A sparse file past what a blob value can address.
  WriteFile("pic.bin", "");
  // The size is 2147483658 bytes, just above the 2147483647 that a signed 32-bit length can hold.
  // Growing the file this way needs no content to be written.
  std::filesystem::resize_file(Folder.Path(u"db/pic.bin"), (uint64_t{1} << 31) + 10);
  EXPECT_EQ(MessageOf([&] { ReadAll(); }), u"Linked blob file \"" + Db + u"/pic.bin\" is too large");
  std::filesystem::remove(Folder.Path(u"db/pic.bin"));
}

TEST_F(QvlDataSetBlobTest, OlderRelativeNamesAreReadButAbsoluteNamesAreRefused) {
  {
    std::ofstream out(Folder.Path(u"x.bin"), std::ios::binary);
    out << "outside";
  }
  // The link is stored as raw bytes, since LinkBlob would refuse the climbing name. Format BMP
  // without embedding means that the content is a file name.
  StoreRaw(TQvlBlobFormat::tbfBMP, false, NameBytes("../x.bin"));
  Ds->Close();
  Ds->Open();
  EXPECT_EQ(ReadAll(), "outside");
  Ds->Close();
  Ds->Open();
  Ds->First();
  // The first record is removed so that the one stored next is the record shown after reopening.
  Ds->Delete();
  // This names the same existing file by its full path, so the refusal is about the form of the
  // name and not about a missing file.
  StoreRaw(TQvlBlobFormat::tbfBMP, false, NameBytes(StringToUtf8(Folder.Dir) + "x.bin"));
  Ds->Close();
  Ds->Open();
  EXPECT_NE(MessageOf([&] { ReadAll(); }).find(u"must be relative"), String::npos);
}

TEST_F(QvlDataSetBlobTest, BadNameLengthsReadAsNoContent) {
  // The length bytes FF 7F announce 32767 characters, but just two follow. The literal is split
  // because a and b are hex digits and would otherwise join the escape before them.
  StoreRaw(TQvlBlobFormat::tbfBMP, false, std::string("\xFF\x7F" "ab", 4));
  Ds->Close();
  Ds->Open();
  EXPECT_EQ(ReadAll(), "");
  // The file name comes back empty as well, so a bad length neither raises nor reads past the
  // stored bytes.
  EXPECT_EQ(Ds->GetLinkedBlobFileName(Ds->FieldByName(u"Pic")), u"");
}

}  // namespace dataset_test
}  // namespace
}  // namespace engine::components

namespace engine::components {
namespace {
namespace dataset_link_test {

using dataset_test::Column;
using dataset_test::MessageOf;

// Groups with an id index over their names; items link one group and
// relate to several.
class QvlDataSetLinkTest : public dataset_test::QvlDataSetTest {
 protected:
  void SetUp() override {
    QvlDataSetTest::SetUp();
    // The id column names Name as its index, which is how a link text can be looked up among the
    // groups.
    CreateTable(u"Groups", {Column(u"Id", kQvlTypeRecordId, 1, 0, u"Name"), Column(u"Name", kQvlTypeWideString, 20)});
    {
      auto groups = Open(u"Groups", u"Groups");
      // The id is left unassigned, so the engine numbers the groups 1, 2 and 3; the tests expect
      // these numbers.
      for (const char16_t* name : {u"Alpha", u"Beta", u"Gamma"}) groups->AppendRecord({Variant(), Variant(String(name))});
    }
    // Both the link and the relation column name Groups as their target table.
    CreateTable(u"Items", {Column(u"Id", kQvlTypeRecordId, 1, 0), Column(u"Grp", kQvlTypeLink, 0, 0x20, u"Groups"),
                           Column(u"Rel", kQvlTypeRelation, 0, 0x20, u"Groups")});
    Items = Open(u"Items", u"Items");
  }
  void TearDown() override { Items.reset(); }

  std::unique_ptr<dataset_test::TTestDataSet> Items;
};

TEST_F(QvlDataSetLinkTest, LinkTextsResolveToRecordIds) {
  Items->Append();
  // Writing the name stores the id of the group at once, before the post, and reading it as text
  // turns the id back into the name.
  Items->FieldByName(u"Grp").SetAsString(u"Beta");
  EXPECT_EQ(Items->FieldByName(u"Grp").AsInteger(), 2);
  EXPECT_EQ(Items->FieldByName(u"Grp").AsString(), u"Beta");
  Items->Post();
  EXPECT_EQ(Items->GetLinkData(Items->FieldByName(u"Grp")), 2);
}

TEST_F(QvlDataSetLinkTest, ALooseMatchWithoutHandlerRaisesAndAHandlerMayAcceptIt) {
  Items->Append();
  // The text is just the beginning of Beta, and without a handler such a loose match is an error.
  EXPECT_EQ(MessageOf([&] { Items->FieldByName(u"Grp").SetAsString(u"Be"); }),
            u"\"Be\" is no valid entry for field \"Grp\"");
  int calls = 0;
  String asked;
  Items->OnResolveLink = [&](TQvlDataSet&, int16_t FieldNo, StringView LinkInfo, int32_t& RecordId, bool& Cancel) {
    ++calls;
    EXPECT_EQ(FieldNo, 2);
    asked = String(LinkInfo);
    // Cancel arrives as true, so a handler must clear it to have its record id accepted.
    EXPECT_TRUE(Cancel);
    // Gamma has nothing to do with the text typed, which shows that the handler's choice wins over
    // the closest match.
    RecordId = 3;
    Cancel = false;
  };
  Items->FieldByName(u"Grp").SetAsString(u"Be");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(asked, u"Be");
  EXPECT_EQ(Items->FieldByName(u"Grp").AsInteger(), 3);
  // From here the handler is asked first, so even Alpha, which exists, ends up with the id the
  // handler sets.
  Items->SetResolveAlways(true);
  Items->FieldByName(u"Grp").SetAsString(u"Alpha");
  EXPECT_EQ(calls, 2) << "even an exact match goes through the handler";
  EXPECT_EQ(asked, u"Alpha");
  Items->Cancel();
}

TEST_F(QvlDataSetLinkTest, ARelationTextStopsAtTheFirstUnresolvedPiece) {
  Items->Append();
  // The text is split at the slashes and resolved from left to right. Nobody is unknown, so Gamma
  // is dropped too although it exists, and no error is raised.
  Items->FieldByName(u"Rel").SetAsString(u"Alpha/Nobody/Gamma");
  EXPECT_EQ(Items->FieldByName(u"Rel").AsString(), u"Alpha");
  // Writing the field again replaces the earlier links, and the reopened table shows both names in
  // the order given.
  Items->FieldByName(u"Rel").SetAsString(u"Alpha/Gamma");
  Items->Post();
  Items->Close();
  Items->Open();
  EXPECT_EQ(Items->FieldByName(u"Rel").AsString(), u"Alpha/Gamma");
}

}  // namespace dataset_link_test
}  // namespace
}  // namespace engine::components
