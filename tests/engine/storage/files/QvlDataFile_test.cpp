// Tests of the abstract data file: byte access with whole-buffer encryption,
// the record-id counter, the wide index-name list and the schema block (its
// round trip for every column kind, key, check and foreign key, its
// credentials, its counts and its padding rule).
#include "engine/storage/files/QvlDataFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/files/QvlHeapDataFile.h"
#include "engine/storage/types/QvlEnumType.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/Format.h"
#include "tests/engine/storage/schema/LanguageDoubles.h"

namespace engine {
namespace {
namespace data_file {

using platform::rtl::Format;

using TTestCalculation = test::TTextCalculation;
using TTestCondition = test::TTextCondition;

// The abstract file with its protected parts opened up, over a plain file.
class TProbeDataFile : public TQvlDataFile {
 public:
  using TQvlDataFile::TQvlDataFile;
  // The probe holds no records: the count is 0, navigation and reads answer -19, and writes answer
  // -3. Its tests can therefore only exercise the raw bytes, the counter, the name list and the
  // schema block of the base class.
  bool GetCanDelete() const override { return false; }
  // Asks the storage rather than keeping a flag of its own, so the answer follows whatever
  // CreateNewStorage did.
  bool GetIsOpen() const override { return FStorage->IsOpen(); }
  int64_t GetStorageSize() const override { return 0; }
  int32_t GetRecordCount() const override { return 0; }
  // The name list starts at byte 100 with its 16-bit count, and the length of the first name
  // follows at 102. WideIndexNamesKeepTheirRoom damages these two places by their absolute
  // offsets, so a change here must be made there too.
  int32_t GetIndexNamesOffset() const override { return 100; }
  int32_t GetRecordCountOffset() const override { return 0; }
  // The counter is a 32-bit number at byte 20, so it ends at 23, well below the name list at 100.
  // A test may write either one without disturbing the other.
  int32_t GetNextRecordIdOffset() const override { return 20; }
  // Reads nothing and fills none of its outputs. The probe tests write and read through one object
  // that NewFile prepared, so they never need a second opening.
  int16_t Open(bool, bool, TmkCryptor*, int32_t&, String&, TQvlNamedDefs*, TQvlColumnDefs*,
               TQvlNamedDefs*, TQvlNamedDefs*, TQvlNamedDefs*) override {
    return 0;
  }
  // Keeps only the level and the cryptor, then creates the storage. No schema is written, so the
  // columns, keys and checks passed in are ignored. The cryptor is held as a plain pointer and
  // must outlive the file, which is why the tests declare it before the file.
  int16_t NewFile(int16_t Level, TmkCryptor* Cryptor, int32_t, const String&,
                  const TQvlNamedDefs*, const TQvlColumnDefs*, const TQvlNamedDefs*,
                  const TQvlNamedDefs*, const TQvlNamedDefs*) override {
    FLevel = Level;
    FCryptor = Cryptor;
    // Done before any data moves, because the Cryptor helper sets only the method and the key. A
    // null cryptor is allowed and skipped.
    if (Cryptor) Cryptor->Initialize();
    // The result is passed on unchanged, so a name that is already taken shows up as -72 in the
    // caller.
    return CreateNewStorage();
  }
  int16_t Clear() override { return 0; }
  void Invalidate() override {}
  bool CanAppend() const override { return false; }
  int32_t GetFirstRecordNo() const override { return -19; }
  int32_t GetNextRecordNo(int32_t) const override { return -19; }
  int32_t GetPrevRecordNo(int32_t) const override { return -19; }
  int32_t GetLastRecordNo() const override { return -19; }
  int16_t ReadRecord(int32_t, void*) override { return -19; }
  int16_t WriteRecord(int32_t, const void*) override { return -3; }
  int32_t InsertRecord(const void*) override { return -3; }
  int16_t DeleteRecord(int32_t) override { return -3; }
  // The two name-list methods hand over to the base class's wide form, the one with 16-bit
  // characters, which is what the probe is meant to test.
  int16_t ReadIndexNames() override { return ReadWideIndexNames(); }
  int16_t WriteIndexNames() override { return WriteWideIndexNames(); }
  void DeleteIndexName(TQvlIndexNo) override {}

  using TQvlDataFile::ReadData;
  using TQvlDataFile::ReadSchemaBlock;
  using TQvlDataFile::WriteData;
  using TQvlDataFile::WriteSchemaBlock;
  // NewFile of the probe does not derive the record size from the columns, so a test that writes a
  // schema block sets it here first.
  void SetRecordSize(uint16_t Size) { FRecordSize = Size; }
};

class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a folder of its own, so fixed names such as T.qvlt or Probe.dat cannot
    // collide between tests.
    FDir = platform::os::CreateUniqueTempDir(u"datafile");
    FFs.SetBaseDirectory(FDir);
    // Client 1 is the number that Storage gives to each storage it builds, so it is registered
    // before a test can ask for one. TearDown must give back the same number and the same size.
    FPm.RegisterClient(1, 16 * 1024);
    // A schema block keeps an expression as text and a language. When a table is opened, these
    // factories turn the pair back into an object; the test doubles stand in for the real
    // compilers, so only kind and source are compared.
    FServices.OnCreateCalculation = [](TQvlExpressionSyntax Kind, const String& Source) {
      return std::unique_ptr<TQvlCalculation>(std::make_unique<TTestCalculation>(Kind, Source));
    };
    FServices.OnCreateCondition = [](TQvlExpressionSyntax Kind, const String& Source) {
      return std::unique_ptr<TQvlCondition>(std::make_unique<TTestCondition>(Kind, Source));
    };
  }
  void TearDown() override {
    // By now the locals of the test body are gone, and with them the files and their storages.
    // Only then may the client be withdrawn and the folder deleted.
    FPm.UnregisterClient(1, 16 * 1024);
    platform::os::DeleteTree(FDir);
  }

  // Builds a fresh storage on the shared page manager and file system and only names it. The file
  // itself is created or opened later, by NewFile or Open. The storage refers to members of the
  // fixture, so it must not outlive the test.
  std::unique_ptr<TQvlClientStorage> Storage(const String& Name) {
    auto storage = std::make_unique<TQvlClientStorage>(FPm, &FFs, 1, nullptr);
    storage->SetName(Name);
    return storage;
  }
  // The returned file owns its storage. Two calls with the same name give two independent objects
  // over one file, which is how the tests write with one and read with another.
  std::unique_ptr<TQvlHeapDataFile> Heap(const String& Name) {
    return std::make_unique<TQvlHeapDataFile>(&FServices, Storage(Name));
  }
  std::vector<uint8_t> FileBytes(const String& Name) {
    std::ifstream in(platform::rtl::StringToUtf8(FDir + Name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The cryptor is returned with method and key set but not initialized; the file that receives it
  // does the rest.
  static std::unique_ptr<TmkCryptor> Cryptor(TmkEncryptionMethod Method, const String& Key) {
    auto cryptor = std::make_unique<TmkCryptor>();
    cryptor->SetEncryptionMethod(Method);
    cryptor->SetKey(Key);
    return cryptor;
  }

  String FDir;
  TmkOSFileSystem FFs;
  TQvlPageManager FPm;
  TQvlServices FServices{1};
};

// ---------------------------------------------------------------- column kinds

// One column kind: how to build it at a level; null when its type family is
// not available in this build.
struct TKind {
  // Becomes part of the test name, so it must be unique and consist of letters, digits and
  // underscores, as GoogleTest demands.
  const char* Label;
  // Returns a new definition at each call, because adding it to a column list gives its ownership
  // away.
  std::function<std::unique_ptr<TQvlColumnDef>(int16_t Level)> Make;
};

// Nullability is stated twice, once in the type and once as a column option. Both are derived from
// the one argument so that they cannot disagree. A type that is not available gives null instead
// of a column.
std::unique_ptr<TQvlColumnDef> Plain(const String& Name, int16_t Type, bool Nullable,
                                     int16_t Level) {
  const TQvlDataType* type = TQvlDataType::GetDataType(Type, Nullable, Level);
  return type ? TQvlColumnDef::CreateColumnDef(Name, type, Nullable ? kQvlColNullable : 0)
              : nullptr;
}

// Text columns made here are always nullable. The collation goes to the type and to the column
// alike, and the memo kinds pass a length of 0.
std::unique_ptr<TQvlColumnDef> Text(const String& Name, int16_t Type, int32_t MaxLength,
                                    const String& Collation, int16_t Level) {
  const TQvlStringType* type =
      TQvlDataType::GetStringType(Type, true, MaxLength, Collation, Level);
  return type ? TQvlColumnDef::CreateStringColumnDef(Name, type, kQvlColNullable, Collation)
              : nullptr;
}

// The order matters: the test cases hold positions in this list, and the whole-table test puts its
// calculations on columns 1 and 2. The column names must stay distinct as well, since that test
// places all kinds in one table and its keys refer to Anzahl, Klein and ID by name. New kinds are
// best added at the end.
const std::vector<TKind>& Kinds() {
  static const std::vector<TKind> kinds = {
      {"Char", [](int16_t l) { return Plain(u"Zeichen", kQvlTypeChar, false, l); }},
      {"String", [](int16_t l) { return Text(u"Name", kQvlTypeString, 20, u"Quorvel_CI", l); }},
      {"Int16", [](int16_t l) { return Plain(u"Anzahl", kQvlTypeInt16, true, l); }},
      {"Float",
       [](int16_t l) -> std::unique_ptr<TQvlColumnDef> {
         // Two decimals rather than none, so that a scale lost on the way through the block is
         // noticed by the comparison.
         const TQvlDataType* t = TQvlDataType::GetFloatType(kQvlTypeFloat, true, 2, l);
         return t ? TQvlColumnDef::CreateColumnDef(u"Preis", t, kQvlColNullable) : nullptr;
       }},
      {"Byte", [](int16_t l) { return Plain(u"Klein", kQvlTypeByte, false, l); }},
      {"Boolean", [](int16_t l) { return Plain(u"Aktiv", kQvlTypeBoolean, true, l); }},
      {"Date", [](int16_t l) { return Plain(u"Datum", kQvlTypeDate, true, l); }},
      {"Memo", [](int16_t l) { return Text(u"Notiz", kQvlTypeMemo, 0, u"", l); }},
      {"Enum",
       [](int16_t l) -> std::unique_ptr<TQvlColumnDef> {
         // One value holds a letter outside ASCII, so the list also shows whether the names
         // survive as wide text.
         const TQvlEnumType* t =
             TQvlDataType::GetEnumType(true, false, u"rot,gr\u00fcn,blau", u',', 0, l);
         return t ? TQvlColumnDef::CreateColumnDef(u"Farbe", t, kQvlColNullable) : nullptr;
       }},
      {"RecordId",
       [](int16_t l) -> std::unique_ptr<TQvlColumnDef> {
         const TQvlDataType* t = TQvlDataType::GetDataType(kQvlTypeRecordId, false, l);
         if (!t) return nullptr;
         // Built directly rather than through CreateColumnDef, because the index specification and
         // the unique-id flag belong to this class and both are compared after reading.
         auto def = std::make_unique<TQvlRecordIdColumnDef>(u"ID", t, 0, u"${ID}");
         def->SetUniqueIdInfo(true);
         return def;
       }},
      {"Link",
       [](int16_t l) -> std::unique_ptr<TQvlColumnDef> {
         const TQvlDataType* t = TQvlDataType::GetDataType(kQvlTypeLink, true, l);
         // The third argument is an option and the fourth the linked table, which the comparison
         // reads back as LinkedTable.
         return t ? std::make_unique<TQvlAdlColumnDef>(u"Kunde", t, kQvlColNullable, u"Kunden")
                  : nullptr;
       }},
      {"Blob", [](int16_t l) { return Plain(u"Bild", kQvlTypeBlob, true, l); }},
      {"Relation",
       [](int16_t l) -> std::unique_ptr<TQvlColumnDef> {
         const TQvlDataType* t = TQvlDataType::GetDataType(kQvlTypeRelation, true, l);
         return t ? std::make_unique<TQvlAdlColumnDef>(u"Posten", t, kQvlColNullable, u"Posten")
                  : nullptr;
       }},
      {"Time",
       [](int16_t l) -> std::unique_ptr<TQvlColumnDef> {
         const TQvlDataType* t = TQvlDataType::GetDateTimeType(kQvlTypeTime, true, 3, true, l);
         return t ? TQvlColumnDef::CreateColumnDef(u"Zeit", t, kQvlColNullable) : nullptr;
       }},
      {"LongInt", [](int16_t l) { return Plain(u"Menge", kQvlTypeLongInt, true, l); }},
      {"DateTime", [](int16_t l) { return Plain(u"Stempel", kQvlTypeDateTime, true, l); }},
      {"WideString",
       [](int16_t l) { return Text(u"Titel", kQvlTypeWideString, 30, u"", l); }},
      {"WideMemo", [](int16_t l) { return Text(u"Text", kQvlTypeWideMemo, 0, u"Quorvel", l); }},
      {"Int64", [](int16_t l) { return Plain(u"Gross", kQvlTypeInt64, true, l); }},
      {"Guid", [](int16_t l) { return Plain(u"Schluessel", kQvlTypeGuid, true, l); }},
  };
  return kinds;
}

// The fields the schema block keeps for a column.
void ExpectSameColumn(const TQvlColumnDef& Want, const TQvlColumnDef& Got) {
  // Names the column in each failure below, since one table may run through this function twenty
  // times. An ASSERT here leaves only this function; the calling test goes on with its next
  // column.
  SCOPED_TRACE(platform::rtl::StringToUtf8(Want.Name));
  EXPECT_EQ(Got.Name, Want.Name);
  EXPECT_EQ(Got.ColumnType(), Want.ColumnType());
  // Options and position are compared as stored values, so a column that is read correctly but
  // laid out at another place in the record still fails.
  EXPECT_EQ(Got.Options, Want.Options);
  EXPECT_EQ(Got.Size, Want.Size);
  EXPECT_EQ(Got.Position, Want.Position);
  // The type is made again from what the block keeps (a Date keeps no
  // precision, a text column without its own collation takes the table's).
  EXPECT_EQ(Got.DataType->Nullable(), Want.DataType->Nullable());
  EXPECT_EQ(Got.DataType->Level(), Want.DataType->Level());
  EXPECT_EQ(Got.DataType->DataSize(), Want.DataType->DataSize());
  EXPECT_EQ(Got.CalculationSource(), Want.CalculationSource());
  // The source was compared for both cases above, with or without a calculation. Only when one was
  // wanted is the object needed, and it must exist before its kind can be read.
  if (Want.Calculation()) {
    ASSERT_NE(Got.Calculation(), nullptr);
    EXPECT_EQ(Got.Calculation()->Kind(), Want.Calculation()->Kind());
  }
  // From here on the class of the wanted column decides what else is compared. The checks are
  // independent of each other rather than alternatives, so a column that belongs to several of
  // these classes passes through each of them. The cast of the read column must succeed too,
  // otherwise it came back as another class.
  if (auto* t = dynamic_cast<const TQvlTextColumnDef*>(&Want)) {
    auto* g = dynamic_cast<const TQvlTextColumnDef*>(&Got);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->CollationName(), t->CollationName());
    EXPECT_EQ(g->MaxLen(), t->MaxLen());
  }
  if (auto* n = dynamic_cast<const TQvlNumberColumnDef*>(&Want)) {
    auto* g = dynamic_cast<const TQvlNumberColumnDef*>(&Got);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Scale(), n->Scale());
  }
  if (auto* e = dynamic_cast<const TQvlEnumColumnDef*>(&Want)) {
    auto* g = dynamic_cast<const TQvlEnumColumnDef*>(&Got);
    ASSERT_NE(g, nullptr);
    // Both lists are joined with the same separator, so one comparison covers the values, their
    // number and their order.
    EXPECT_EQ(g->CalcEnumValueList(u','), e->CalcEnumValueList(u','));
  }
  if (auto* a = dynamic_cast<const TQvlAdlColumnDef*>(&Want)) {
    auto* g = dynamic_cast<const TQvlAdlColumnDef*>(&Got);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->LinkedTable, a->LinkedTable);
  }
  if (auto* t = dynamic_cast<const TQvlTimeColumnDef*>(&Want)) {
    auto* g = dynamic_cast<const TQvlTimeColumnDef*>(&Got);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Precision(), t->Precision());
  }
  if (auto* r = dynamic_cast<const TQvlRecordIdColumnDef*>(&Want)) {
    auto* g = dynamic_cast<const TQvlRecordIdColumnDef*>(&Got);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->IndexSpec, r->IndexSpec);
    EXPECT_EQ(g->UniqueIdInfo(), r->UniqueIdInfo());
  }
}

// Holds a position in Kinds instead of the definition itself, which keeps the parameter copyable
// and leaves the building to the running test.
struct TKindCase {
  size_t Kind;
  int16_t Level;
};

class DataFileKindTest : public DataFileTest, public ::testing::WithParamInterface<TKindCase> {};

// Each kind alone, with an Int16 column before it so that its position is
// not 0, at levels 5 and 6; kinds whose type family this build lacks skip.
TEST_P(DataFileKindTest, SchemaBlockRoundTripsTheColumnKind) {
  const TKind& kind = Kinds()[GetParam().Kind];
  const int16_t level = GetParam().Level;
  std::unique_ptr<TQvlColumnDef> def = kind.Make(level);
  // Skipping happens here and not when the cases are listed, so a missing type family stays
  // visible in the test report.
  if (!def) GTEST_SKIP() << kind.Label << ": its type family is not built yet";
  TQvlColumnDefs columns;
  columns.Add(Plain(u"Vorher", kQvlTypeInt16, false, level));
  columns.Add(std::move(def));
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"");
  {
    // The inner block ends the life of the writing file before the reading one opens the same
    // name, so what is read has passed through Flush and closing.
    auto file = Heap(u"Kinds.qvlt");
    ASSERT_EQ(file->NewFile(level, cryptor.get(), 100, u"", nullptr, &columns, nullptr, nullptr,
                            nullptr),
              0);
    ASSERT_EQ(file->Flush(), 0);
  }
  auto file = Heap(u"Kinds.qvlt");
  TQvlColumnDefs got;
  int32_t capacity = 0;
  String collation;
  ASSERT_EQ(file->Open(false, false, cryptor.get(), capacity, collation, nullptr, &got, nullptr,
                       nullptr, nullptr),
            0);
  // Checked before the access to column 1 below, which would otherwise reach past the end of a
  // short list.
  ASSERT_EQ(got.Count(), 2);
  ExpectSameColumn(*columns.GetColumnDef(1), *got.GetColumnDef(1));
}

// Two cases for each kind, one per level, so twenty kinds give forty tests. Kinds that cannot be
// built are listed too, because nothing is built here.
std::vector<TKindCase> AllKindCases() {
  std::vector<TKindCase> cases;
  for (size_t k = 0; k < Kinds().size(); ++k) {
    cases.push_back({k, 5});
    cases.push_back({k, 6});
  }
  return cases;
}

// The names join label and level, for example Char_Level5 and Char_Level6, so a failing kind can
// be run alone by its name.
INSTANTIATE_TEST_SUITE_P(Kinds, DataFileKindTest, ::testing::ValuesIn(AllKindCases()),
                         [](const ::testing::TestParamInfo<TKindCase>& info) {
                           return std::string(Kinds()[info.param.Kind].Label) + "_Level" +
                                  std::to_string(info.param.Level);
                         });

// Every available kind in one table with calculations of both languages,
// keys, checks and foreign keys, encrypted.
TEST_F(DataFileTest, SchemaBlockRoundTripsAWholeTable) {
  for (const int16_t level : {int16_t{5}, int16_t{6}}) {
    SCOPED_TRACE(level);
    TQvlColumnDefs columns;
    // Kinds that yield null are left out and the later ones move up. The two calculations below go
    // by position, and with the full list they land on Name and Anzahl.
    for (const TKind& kind : Kinds())
      if (auto def = kind.Make(level)) columns.Add(std::move(def));
    // One calculation in each language, so that a kind that is lost or fixed to one value is found
    // by the comparison of Kind.
    columns.GetColumnDef(1)->SetCalculation(
        std::make_unique<TTestCalculation>(TQvlExpressionSyntax::tesQuorvelPL, u"Anzahl * 2"));
    columns.GetColumnDef(2)->SetCalculation(
        std::make_unique<TTestCalculation>(TQvlExpressionSyntax::tesQuorvelSQL, u"Anzahl + 1"));
    TQvlNamedDefs keys, checks, foreignKeys;
    // The key columns are given in marked forms here, $ID and {Klein}, and are expected back below
    // as plain names. The check thus covers the reading of the notation as well as the storing.
    keys.Add(std::make_unique<TQvlCandidateKeyDef>(u"PK", u"$ID", true));
    keys.Add(std::make_unique<TQvlCandidateKeyDef>(u"Eindeutig", u"Anzahl,{Klein}", false));
    checks.Add(std::make_unique<TQvlCheckDef>(
        u"Positiv", std::make_unique<TTestCondition>(TQvlExpressionSyntax::tesQuorvelSQL,
                                                     u"Anzahl > 0")));
    // The update and delete actions differ on purpose: if writing and reading exchanged them,
    // equal values would hide it.
    foreignKeys.Add(TQvlForeignKeyDef::CreateStr(u"ZumKunden", u"Anzahl,Klein", u"Kunden",
                                                 u"Nr,Teil", TQvlReferentialAction::traCascade,
                                                 TQvlReferentialAction::traSetDefault));
    auto cryptor = Cryptor(TmkEncryptionMethod::emRijndael, u"ein langer Satz");
    // Gives Table5.qvlt and Table6.qvlt, so the second pass creates a file of its own instead of
    // meeting the first one.
    const String name = Format(u"Table%d.qvlt", {level});
    {
      auto file = Heap(name);
      // The checks come before the keys in this call and in Open. Both are lists of the same
      // class, so the compiler does not notice when they are swapped.
      ASSERT_EQ(file->NewFile(level, cryptor.get(), 777, u"Quorvel_CI", nullptr, &columns, &checks,
                              &keys, &foreignKeys),
                0);
      ASSERT_EQ(file->Flush(), 0);
    }
    auto file = Heap(name);
    TQvlColumnDefs gotColumns;
    TQvlNamedDefs gotTypes, gotKeys, gotChecks, gotForeignKeys;
    // An entry that must disappear: were the keys appended on reading, the count below would be 3
    // instead of 2.
    gotKeys.Add(std::make_unique<TQvlCandidateKeyDef>(u"Alt", u"x", false));
    int32_t capacity = 0;
    String collation;
    ASSERT_EQ(file->Open(false, false, cryptor.get(), capacity, collation, &gotTypes, &gotColumns,
                         &gotChecks, &gotKeys, &gotForeignKeys),
              0);
    EXPECT_EQ(capacity, 777);
    EXPECT_EQ(collation, u"Quorvel_CI");
    EXPECT_EQ(file->RecordSize(), columns.RecordSize());
    // No named types were passed to NewFile, so the list must come back empty.
    EXPECT_EQ(gotTypes.Count(), 0);
    ASSERT_EQ(gotColumns.Count(), columns.Count());
    for (int32_t i = 0; i < columns.Count(); ++i)
      ExpectSameColumn(*columns.GetColumnDef(i), *gotColumns.GetColumnDef(i));
    // The key list is replaced, not appended to.
    ASSERT_EQ(gotKeys.Count(), 2);
    // A cast to a reference throws when the object is of another class, so the test fails here
    // instead of reading through a null pointer.
    auto& pk = dynamic_cast<TQvlCandidateKeyDef&>(*gotKeys.GetItem(0));
    EXPECT_EQ(pk.Name(), u"PK");
    EXPECT_TRUE(pk.IsPrimaryKey());
    EXPECT_EQ(pk.ColumnNamesStr(), u"ID");
    auto& unique = dynamic_cast<TQvlCandidateKeyDef&>(*gotKeys.GetItem(1));
    EXPECT_FALSE(unique.IsPrimaryKey());
    EXPECT_EQ(unique.ColumnNamesStr(), u"Anzahl,Klein");
    ASSERT_EQ(gotChecks.Count(), 1);
    auto& check = dynamic_cast<TQvlCheckDef&>(*gotChecks.GetItem(0));
    EXPECT_EQ(check.Name(), u"Positiv");
    ASSERT_NE(check.Condition(), nullptr);
    EXPECT_EQ(check.Condition()->Source(), u"Anzahl > 0");
    ASSERT_EQ(gotForeignKeys.Count(), 1);
    auto& fk = dynamic_cast<TQvlForeignKeyDef&>(*gotForeignKeys.GetItem(0));
    EXPECT_EQ(fk.Name(), u"ZumKunden");
    EXPECT_EQ(fk.ColumnNamesStr(), u"Anzahl,Klein");
    // The same columns in the marked form: the plain list Anzahl,Klein becomes $Anzahl,$Klein,
    // with the mark on each name.
    EXPECT_EQ(fk.ColumnNamesQvl(), u"$Anzahl,$Klein");
    EXPECT_EQ(fk.ParentTableName(), u"Kunden");
    EXPECT_EQ(fk.ParentColumnNamesStr(), u"Nr,Teil");
    EXPECT_EQ(fk.UpdateAction(), TQvlReferentialAction::traCascade);
    EXPECT_EQ(fk.DeleteAction(), TQvlReferentialAction::traSetDefault);
    // The record-id column is found by the table.
    const int32_t id = gotColumns.Find(u"ID");
    // The position is used as an index in the next line, so a column that was not found has to
    // stop the test first.
    ASSERT_GE(id, 0);
    EXPECT_EQ(file->RecordIdPosition(), gotColumns.GetColumnDef(id)->Position);
  }
}

// The link is written as the sign @ and comes back as the table's own name, taken from the file
// name. The endings .qvlt and .DAT are dropped, while an unknown one such as .xyz stays part of
// the name.
TEST_F(DataFileTest, LinkToItselfNamesTheTable) {
  struct TCase {
    const char16_t* File;
    const char16_t* Expected;
  };
  for (const TCase& c : {TCase{u"Orders.qvlt", u"Orders"}, TCase{u"Orders.DAT", u"Orders"},
                         TCase{u"Orders.xyz", u"Orders.xyz"}}) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.File));
    TQvlColumnDefs columns;
    columns.Add(std::make_unique<TQvlAdlColumnDef>(
        u"Parent", TQvlDataType::GetDataType(kQvlTypeLink, true, 6), kQvlColNullable, u"@"));
    auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"");
    {
      auto file = Heap(c.File);
      ASSERT_EQ(file->NewFile(6, cryptor.get(), 1, u"", nullptr, &columns, nullptr, nullptr,
                              nullptr),
                0);
      ASSERT_EQ(file->Flush(), 0);
    }
    auto file = Heap(c.File);
    TQvlColumnDefs got;
    int32_t capacity = 0;
    String collation;
    ASSERT_EQ(file->Open(false, false, cryptor.get(), capacity, collation, nullptr, &got, nullptr,
                         nullptr, nullptr),
              0);
    EXPECT_EQ(dynamic_cast<TQvlAdlColumnDef&>(*got.GetColumnDef(0)).LinkedTable, c.Expected);
  }
}

// ---------------------------------------------------------------- credentials and counts

class DataFileCreatedTest : public DataFileTest {
 protected:
  // A level 6 table of one Int16 column (or the given columns).
  void Create(TmkCryptor* Cryptor, const TQvlColumnDefs* Columns = nullptr, int16_t Level = 6) {
    // Serves only when the caller gives no columns, but is built in either case. It is made at the
    // requested level, because the type depends on it.
    TQvlColumnDefs own;
    own.Add(Plain(u"A", kQvlTypeInt16, false, Level));
    auto file = Heap(u"T.qvlt");
    ASSERT_EQ(file->NewFile(Level, Cryptor, 10, u"", nullptr, Columns ? Columns : &own, nullptr,
                            nullptr, nullptr),
              0);
    ASSERT_EQ(file->Flush(), 0);
  }
  // The code Open raises, 0 when it opens.
  int16_t OpenCode(TmkCryptor* Cryptor) {
    // Declared outside the try block so that the handler can still ask whether the file was left
    // open. Each call uses a new object, so a failed attempt leaves nothing behind for the next
    // one.
    auto file = Heap(u"T.qvlt");
    TQvlColumnDefs got;
    int32_t capacity = 0;
    String collation;
    try {
      file->Open(false, false, Cryptor, capacity, collation, nullptr, &got, nullptr, nullptr,
                 nullptr);
    } catch (const EQvlEngine& e) {
      // An opening that raises must also close the storage again; the tests delete the file right
      // afterwards.
      EXPECT_FALSE(file->IsOpen());
      return e.Code();
    }
    return 0;
  }
};

TEST_F(DataFileCreatedTest, WrongPasswordOrKeyRaises38) {
  struct TCase {
    TmkEncryptionMethod Method;
    const char16_t* Key;
    const char16_t* WrongKey;
    int16_t Level;
  };
  // The wrong keys are close to the right ones: another case of one letter, one character more, or
  // another last letter. A comparison that ignores case or looks only at the beginning would
  // accept some of them.
  for (const TCase& c : {TCase{TmkEncryptionMethod::emProtection, u"geheim", u"Geheim", 6},
                         TCase{TmkEncryptionMethod::emProtection, u"geheim", u"geheim2", 5},
                         TCase{TmkEncryptionMethod::emBlowfish, u"Satz eins", u"Satz zwei", 6},
                         TCase{TmkEncryptionMethod::emRijndael, u"Satz eins", u"Satz einz", 5},
                         TCase{TmkEncryptionMethod::emFast, u"schnell", u"schnelL", 6}}) {
    SCOPED_TRACE(c.Level);
    auto right = Cryptor(c.Method, c.Key);
    Create(right.get(), nullptr, c.Level);
    // Both cryptors start without a method although the file is encrypted. Opening has to take the
    // method from the file, so error 38 comes from the key alone and not from a method that was
    // set wrongly.
    auto wrong = Cryptor(TmkEncryptionMethod::emNone, c.WrongKey);
    EXPECT_EQ(OpenCode(wrong.get()), 38);
    auto again = Cryptor(TmkEncryptionMethod::emNone, c.Key);
    EXPECT_EQ(OpenCode(again.get()), 0);
    // The method comes from the file.
    EXPECT_EQ(again->EncryptionMethod(), c.Method);
    // The next case creates T.qvlt again, and creating needs the name to be free.
    ASSERT_TRUE(FFs.DeleteFile(u"T.qvlt"));
  }
}

TEST_F(DataFileCreatedTest, ColumnCountsOutsideOneToThousandRaise134) {
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"");
  // No columns at all: written, but cannot be read back.
  {
    // Written here directly, because Create replaces a null column list by its own single column
    // and so could not produce an empty table.
    auto file = Heap(u"T.qvlt");
    ASSERT_EQ(file->NewFile(6, cryptor.get(), 10, u"", nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    ASSERT_EQ(file->Flush(), 0);
  }
  EXPECT_EQ(OpenCode(cryptor.get()), 134);
  ASSERT_TRUE(FFs.DeleteFile(u"T.qvlt"));
  // 1000 columns open, 1001 do not.
  for (const int32_t count : {1000, 1001}) {
    // The names run from C0 to C999 or C1000, all different, so the count is what separates the
    // two cases.
    TQvlColumnDefs columns;
    for (int32_t i = 0; i < count; ++i)
      columns.Add(Plain(Format(u"C%d", {i}), kQvlTypeByte, false, 6));
    Create(cryptor.get(), &columns);
    EXPECT_EQ(OpenCode(cryptor.get()), count == 1000 ? 0 : 134);
    ASSERT_TRUE(FFs.DeleteFile(u"T.qvlt"));
  }
}

TEST_F(DataFileCreatedTest, SchemaBlockIsEncryptedAsOneBuffer) {
  auto cryptor = Cryptor(TmkEncryptionMethod::emBlowfish, u"Schluessel");
  TQvlColumnDefs columns;
  columns.Add(Plain(u"Sichtbar", kQvlTypeInt16, false, 6));
  Create(cryptor.get(), &columns);
  const std::vector<uint8_t> bytes = FileBytes(u"T.qvlt");
  // Eight characters of two bytes each, so the search looks for a run of 16 bytes in the order in
  // which memory holds them. An unencrypted schema block would contain the name in that wide form.
  const std::u16string name = u"Sichtbar";
  const auto* raw = reinterpret_cast<const uint8_t*>(name.data());
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), raw, raw + name.size() * 2), bytes.end());
}

// ---------------------------------------------------------------- probe file

class DataFileProbeTest : public DataFileTest {
 protected:
  // The file is new and open when it is returned, with no schema in it. The check is an EXPECT
  // because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
  std::unique_ptr<TProbeDataFile> Probe(TmkCryptor* Cryptor, int16_t Level = 6) {
    auto file = std::make_unique<TProbeDataFile>(&FServices, Storage(u"Probe.dat"));
    EXPECT_EQ(file->NewFile(Level, Cryptor, 0, u"", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    return file;
  }
};

// The block ends on a multiple of 8192 with more than 8192 bytes of slack.
// A level 5 block of one unnamed-collation Int16 column "A" holds 201 bytes
// of fields, so a header of 7987 bytes puts its fields' end at 8192.
TEST_F(DataFileProbeTest, SchemaBlockEndsOnTheAlignmentWithSlack) {
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"");
  auto file = Probe(cryptor.get(), 5);
  TQvlColumnDefs columns;
  columns.Add(Plain(u"A", kQvlTypeInt16, false, 5));
  // The block is written from the file's own record size, which the probe leaves unset until now.
  file->SetRecordSize(static_cast<uint16_t>(columns.RecordSize()));
  struct TCase {
    int64_t P;
    int64_t End;
  };
  // The first two cases sit on either side of the limit. From 7986 the fields end at 8191, and
  // 16384 leaves 8193 bytes, which is enough. From 7987 they end at 8192, and 16384 leaves exactly
  // 8192, which is not more than 8192, so the block goes on to 24576. The start at 100000 shows
  // that the multiple is counted from the beginning of the file and not from the block: 114688 is
  // 14 times 8192.
  for (const TCase& c : {TCase{7986, 16384}, TCase{7987, 24576}, TCase{0, 16384},
                         TCase{4525, 16384}, TCase{100000, 114688}}) {
    // The position goes in as the start of the block and comes back as its end. Reading therefore
    // gets a variable of its own, set to the same start, and must arrive at the same end.
    int64_t position = c.P;
    // All cases write into one file and may overlap. That does no harm, as each block is read back
    // before the next is written.
    file->WriteSchemaBlock(position, 1, nullptr, &columns, nullptr, nullptr, nullptr, u"");
    EXPECT_EQ(position, c.End) << c.P;
    int64_t readAt = c.P;
    int32_t capacity = 0;
    String collation;
    TQvlColumnDefs got;
    file->ReadSchemaBlock(readAt, capacity, nullptr, &got, nullptr, nullptr, nullptr, collation);
    EXPECT_EQ(readAt, c.End);
    EXPECT_EQ(got.Count(), 1);
  }
}

TEST_F(DataFileProbeTest, WriteDataEncryptsACopyAndReadDataDecrypts) {
  auto cryptor = Cryptor(TmkEncryptionMethod::emRijndael, u"Satz");
  auto file = Probe(cryptor.get());
  // The length is 312 times 16 plus 8, so the buffer does not consist of whole 16-byte blocks and
  // its tail is tested too.
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> original = data;
  // Across a page boundary, from an odd offset.
  ASSERT_EQ(file->WriteData(data.data(), 5000, true, 4000), 0);
  // Encryption must work on a copy: the caller's buffer still holds the plain bytes after writing.
  EXPECT_EQ(data, original);
  std::vector<uint8_t> back(5000);
  ASSERT_EQ(file->ReadData(back.data(), 5000, true, 4000), 0);
  EXPECT_EQ(back, original);
  // The same place read without decryption. Differing bytes prove that the round trip above did
  // not succeed merely because nothing was encrypted.
  ASSERT_EQ(file->ReadData(back.data(), 5000, false, 4000), 0);
  EXPECT_NE(back, original);
}

TEST_F(DataFileProbeTest, ReadingPastTheEndGivesError2) {
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"");
  auto file = Probe(cryptor.get());
  uint8_t byte = 1;
  // One byte at offset 10 gives the file a small, known length, far below the offset of 1048576
  // that is read next.
  ASSERT_EQ(file->WriteData(&byte, 1, false, 10), 0);
  ASSERT_EQ(file->Flush(), 0);
  uint8_t buffer[16];
  // The failure is returned as a negative code, while the services keep the same number as a
  // positive one together with the message.
  EXPECT_EQ(file->ReadData(buffer, 16, false, 1 << 20), -2);
  EXPECT_EQ(FServices.LastErrorCode(), 2);
  EXPECT_EQ(FServices.LastErrorMsg(), u"Error while reading from file \"Probe.dat\"");
  // A negative offset is refused in the same way instead of being taken as a large one.
  EXPECT_EQ(file->ReadData(buffer, 16, false, -5), -2);
}

TEST_F(DataFileProbeTest, RecordIdCounter) {
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"");
  auto file = Probe(cryptor.get());
  ASSERT_EQ(file->WriteNextRecordId(42), 0);
  // The stored number is the next one to be given out. Revoking 41 while it stands at 42 takes
  // back the latest id, so the counter returns to 41.
  EXPECT_EQ(file->RevokeRecordId(41), 0);
  EXPECT_EQ(file->ReadNextRecordId(), 41);
  ASSERT_EQ(file->WriteNextRecordId(43), 0);
  // With the counter at 43 the latest id is 42. Revoking 41 would leave 42 in use above it, so
  // nothing changes.
  file->RevokeRecordId(41);
  EXPECT_EQ(file->ReadNextRecordId(), 43);
  // Obtaining returns the stored number and moves it on by one: 43, then 44, and 45 remains.
  EXPECT_EQ(file->ObtainNewRecordId(), 43);
  EXPECT_EQ(file->ObtainNewRecordId(), 44);
  EXPECT_EQ(file->ReadNextRecordId(), 45);
  // SetNextRecordId touches the cache only.
  file->SetNextRecordId(7);
  // The cached number and the one in the file are separate: the cache says 7 while the file still
  // holds 45.
  EXPECT_EQ(file->NextRecordId(), 7);
  EXPECT_EQ(file->ReadNextRecordId(), 45);
  // The counter refuses to wrap round.
  ASSERT_EQ(file->WriteNextRecordId(INT32_MAX), 0);
  try {
    file->ObtainNewRecordId();
    FAIL() << "no error";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 171);
    // This message names the table without its ending, Probe, whereas the read error above names
    // the file, Probe.dat.
    EXPECT_EQ(e.Message(), u"The maximimum capacity for \"Probe\" is reached");
  }
  // A refused request leaves the counter as it was, so the next one is refused as well.
  EXPECT_EQ(file->ReadNextRecordId(), INT32_MAX);
  // Revoking the smallest id does not overflow either.
  ASSERT_EQ(file->WriteNextRecordId(INT32_MIN), 0);
  // One less than INT32_MIN would wrap round to INT32_MAX and make this id look like the latest.
  // The counter must stay where it is.
  file->RevokeRecordId(INT32_MAX);
  EXPECT_EQ(file->ReadNextRecordId(), INT32_MIN);
}

TEST_F(DataFileProbeTest, WideIndexNamesKeepTheirRoom) {
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"");
  auto file = Probe(cryptor.get());
  // Fifty names fill the list completely, and the name of 44 characters set below is the longest
  // allowed. Both limits are thus tested from the permitted side first.
  for (int i = 0; i < 50; ++i) file->IndexNames().push_back(Format(u"Index%d", {i}));
  file->IndexNames()[3] = String(44, u'x');
  ASSERT_EQ(file->WriteIndexNames(), 0);
  const std::vector<String> written = file->IndexNames();
  ASSERT_EQ(file->ReadIndexNames(), 0);
  EXPECT_EQ(file->IndexNames(), written);

  // The fifty-first name exceeds the count and gives -67. It is removed again before the next
  // step, so that there only the length of 45 can be the cause of -58.
  file->IndexNames().push_back(u"Zuviel");
  EXPECT_EQ(file->WriteIndexNames(), -67);
  file->IndexNames().pop_back();
  file->IndexNames()[0] = String(45, u'y');
  EXPECT_EQ(file->WriteIndexNames(), -58);
  // Nothing of a refused list was written.
  ASSERT_EQ(file->ReadIndexNames(), 0);
  EXPECT_EQ(file->IndexNames(), written);

  // A damaged count or length is refused.
  uint8_t raw[2] = {51, 0};
  // The count is written as a 16-bit number with its low byte first, 51 being one more than the
  // list can hold.
  ASSERT_EQ(file->WriteData(raw, 2, false, 100), 0);
  EXPECT_THROW(file->ReadIndexNames(), EQvlEngine);
  // The count is made valid again, so that reading gets as far as the first name, whose length of
  // 45 is one too many.
  raw[0] = 1;
  ASSERT_EQ(file->WriteData(raw, 2, false, 100), 0);
  uint8_t length[2] = {45, 0};
  ASSERT_EQ(file->WriteData(length, 2, false, 102), 0);
  EXPECT_THROW(file->ReadIndexNames(), EQvlEngine);
}

TEST_F(DataFileProbeTest, CreatingOverAnExistingFileGives72) {
  auto cryptor = Cryptor(TmkEncryptionMethod::emNone, u"");
  auto first = Probe(cryptor.get());
  // The first file is flushed and then released, so the second meets a finished file on the disk
  // and not one that is still open.
  ASSERT_EQ(first->Flush(), 0);
  first.reset();
  // Built by hand, because the Probe helper expects creation to succeed.
  auto second = std::make_unique<TProbeDataFile>(&FServices, Storage(u"Probe.dat"));
  EXPECT_EQ(second->NewFile(6, cryptor.get(), 0, u"", nullptr, nullptr, nullptr, nullptr, nullptr),
            -72);
  EXPECT_EQ(FServices.LastErrorMsg(), u"File or directory \"Probe.dat\" already exists");
}

}  // namespace data_file
}  // namespace
}  // namespace engine
