// Index definitions and entries of a relation: index texts, definition
// checks, the order of entries (NULLs, descending levels, record numbers),
// bulk builds in batches against single inserts, searches, ranges and
// bookmark ordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include "TestRelation.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/relation/QvlSession.h"
#include "tests/engine/storage/schema/LanguageDoubles.h"

namespace engine::relation_test {
namespace {
namespace relation_indexes {

using Entries = std::vector<std::vector<uint8_t>>;

// Column numbers in the order of the AddColumn calls in SetUp, counted from 1. Index texts may
// also use the numbers, so "3" means City.
constexpr int16_t kName = 1;
constexpr int16_t kAmount = 2;
constexpr int16_t kCity = 3;
constexpr int16_t kId = 4;

// Customers (Name, Amount, City, Id) at a level, records in memory.
class RelationIndexesTest : public ::testing::Test {
 protected:
  // The level decides how entries are laid out and which limits apply. Derived fixtures pass 3 or
  // 5 to run the same columns under older rules.
  explicit RelationIndexesTest(int16_t Level = 6) : FR(FServices, u"Customers", Level) {}
  void SetUp() override {
    StartRelationUnits();
    // Parenthesised index texts are turned into calculations through this hook. A text works only
    // if the test registered it with FLanguage beforehand; another one makes CalcIndexDefinition
    // fail with -25.
    FServices.OnCreateCalculation = [this](TQvlExpressionSyntax Kind, const String& Source) {
      return FLanguage.CreateCalculation(Kind, Source, nullptr, nullptr, nullptr, nullptr);
    };
    FR.AddColumn(u"Name", kQvlTypeString, kQvlColNullable, 22);
    FR.AddColumn(u"Amount", kQvlTypeLongInt, kQvlColNullable);
    FR.AddColumn(u"City", kQvlTypeString, kQvlColNullable, 22);
    FR.AddColumn(u"Id", kQvlTypeRecordId);
    ASSERT_EQ(FR.Open(false), 0);
    FR.SetActive(true);
    FR.KeepRecords = true;
    // The three -1 values say that no system index is known yet. Tests that need one set its index
    // number themselves after creating it.
    FR.SetSystemIndexes(-1, -1, -1);
    // Each index the relation creates gets its file from the fixture's folder under a name built
    // from the index name, so two indexes of one test need different names.
    FR.IndexFactory = [this](const String& Name) {
      return FFolder.Index(FServices, Name, TQvlIndexKind::tikUser, u"Customers!" + Name + u".qvli");
    };
  }
  void TearDown() override { StopRelationUnits(); }

  // Appends a record without touching an existing index. An absent Name or Amount is stored as
  // NULL. Id 0 asks for a default, the new record number, so the third record gets id 3 and an id
  // of 0 cannot be stored this way.
  void Add(std::optional<const char*> Name, std::optional<int32_t> Amount, const char* City = "Hof", int32_t Id = 0) {
    std::vector<uint8_t> rec(static_cast<size_t>(FR.RecordSize()), 0);
    FR.SetAnsiString(rec.data(), kName, Name.value_or(""), !Name);
    FR.SetInt32(rec.data(), kAmount, Amount.value_or(0), !Amount);
    FR.SetAnsiString(rec.data(), kCity, City, false);
    FR.SetRecordId(rec.data(), Id != 0 ? Id : static_cast<int32_t>(FR.Records.size()) + 1);
    FR.Records.push_back(rec);
  }
  // The entry of record RecNo in Def.
  std::vector<uint8_t> Entry(const TQvlSortDef& Def, int32_t RecNo) {
    // The buffer has the largest entry size and starts as zeros. A variable-size entry may end
    // earlier, and the zeros behind it keep two entries of the same content equal as whole
    // vectors.
    std::vector<uint8_t> e(static_cast<size_t>(Def.Size()));
    // Record numbers count from 1 and Records from 0, hence the subtraction. CalcIndexInfo returns
    // the length of the key, and a negative value is an error.
    EXPECT_GE(FR.CalcIndexInfo(FR.Records[static_cast<size_t>(RecNo - 1)].data(), Def, RecNo, e.data()), 0);
    return e;
  }
  std::unique_ptr<TQvlSortDef> Def(const String& Spec) {
    std::unique_ptr<TQvlSortDef> def;
    EXPECT_EQ(FR.CalcIndexDefinition(Spec, false, def), 0) << platform::rtl::StringToUtf8(FServices.LastErrorMsg());
    return def;
  }
  // Record numbers of an index in its order.
  std::vector<int32_t> Walk(TQvlIndexNo No) {
    std::vector<int32_t> out;
    EXPECT_TRUE(FR.CheckIndexOpen(No, true));
    std::vector<uint8_t> e(static_cast<size_t>(FR.GetIndexFile(No)->IndSize()));
    for (int16_t r = FR.FindFirstIndexInfo(No, e.data()); r == 0; r = FR.FindNextIndexInfo(No, e.data())) {
      out.push_back(TmkMemory::ReadInt32(e.data(), 0));
    }
    return out;
  }
  // Whole entries of an open index file in its order.
  static Entries WalkFile(TQvlIndexFile& File) {
    Entries out;
    std::vector<uint8_t> e(static_cast<size_t>(File.IndSize()));
    for (int16_t r = File.Erster_Index(e.data()); r == 0; r = File.Naechster_Index(e.data())) out.push_back(e);
    return out;
  }

  // Builds an index of each spec and checks that its walk follows IndexLess
  // and that the pinned search of every Step-th record (with the record
  // numbers 1, its own and the largest) finds what the plain search finds.
  void ExpectSearchesAsTheFunction(std::initializer_list<const char16_t*> Specs, size_t Step) {
    for (const char16_t* spec : Specs) {
      SCOPED_TRACE(platform::rtl::StringToUtf8(spec));
      // New indexes are expected to take the number after the last one, which keeps the specs of
      // one call apart both by number and by name.
      const auto no = static_cast<TQvlIndexNo>(FR.LastIndexNo() + 1);
      ASSERT_EQ(FR.CreateIndex(u"K" + platform::rtl::IntToStr(no), spec, false, 0, TQvlProgressFunc()), 0);
      ASSERT_TRUE(FR.CheckIndexOpen(no, true));
      // A copy is taken, so the definition used for the probes does not hang on the file object.
      const TQvlSortDef def(*FR.GetIndexFile(no)->IndexDef());
      std::vector<int32_t> expected(FR.Records.size());
      for (size_t r = 0; r < expected.size(); ++r) expected[r] = static_cast<int32_t>(r) + 1;
      // The reference order comes from sorting record numbers by their entries with IndexLess,
      // without using the index tree. Equal keys fall back to the record number there, so one
      // order is right and Walk must match it exactly.
      std::stable_sort(expected.begin(), expected.end(), [&](int32_t a, int32_t b) {
        bool unique = true;
        return FR.IndexLess(Entry(def, a).data(), Entry(def, b).data(), 0, unique, def);
      });
      EXPECT_EQ(Walk(no), expected);
      const auto size = static_cast<size_t>(FR.GetIndexFile(no)->IndSize());
      std::vector<uint8_t> probe(size);
      std::vector<uint8_t> pinned(size);
      std::vector<uint8_t> plain(size);
      for (size_t r = 0; r < FR.Records.size(); r += Step) {
        // Equal keys are ordered by record number, so these three probes land before, on and
        // behind the record's own entry. The largest number may lie behind the last entry of the
        // index, which also covers the case that neither search finds one.
        for (const int32_t recNo : {1, static_cast<int32_t>(r) + 1, std::numeric_limits<int32_t>::max()}) {
          ASSERT_GE(FR.CalcIndexInfo(FR.Records[r].data(), def, recNo, probe.data()), 0);
          // SearchIndexInfo takes the probe and returns the entry in one buffer, while
          // FindSortInfo writes to a second one. The copy keeps the probe intact for the plain
          // search.
          pinned = probe;
          const int16_t found = FR.SearchIndexInfo(no, pinned.data());
          const int16_t plainFound = FR.FindSortInfo(no, probe.data(), plain.data());
          // The two results have opposite meanings: 0 from SearchIndexInfo means an entry was
          // found, 0 from FindSortInfo means there was none.
          EXPECT_EQ(found == 0, plainFound != 0) << r << " " << recNo;
          if (found == 0) {
            EXPECT_EQ(pinned, plain) << r << " " << recNo;
          }
        }
      }
    }
  }

  // Members are destroyed in reverse order, so FR goes first, while the services, language and
  // folder that it and its hooks use still exist.
  TQvlServices FServices{1};
  test::TTestLanguageServices FLanguage;
  TIndexFolder FFolder;
  TTestRelation FR;
};

// ---- Index texts ----

TEST_F(RelationIndexesTest, ANumberAndADescendingNameGiveTwoLevels) {
  const auto def = Def(u"3,-Name");
  ASSERT_TRUE(def);
  EXPECT_FALSE(def->IsCalculated);
  ASSERT_EQ(def->LevelCount, 2);
  EXPECT_EQ(def->Items[0].FieldNo, kCity);
  EXPECT_FALSE(def->Items[0].Descending);
  EXPECT_EQ(def->Items[1].FieldNo, kName);
  EXPECT_TRUE(def->Items[1].Descending);
  EXPECT_EQ(def->Items[0].DataType, kQvlTypeString);
  EXPECT_EQ(def->Items[0].Size, FR.GetFieldSize(kCity));
  EXPECT_TRUE(def->IsVarSize);  // string levels keep their real length at level 6
  // City and Name have the same declared size, so one field size counted twice plus four bytes for
  // the record number gives the full entry.
  EXPECT_EQ(def->Size(), 4 + 2 * FR.GetFieldSize(kName));
  // Writing the definition back uses the column name even where the text gave a number: "3"
  // returns as "City".
  EXPECT_EQ(FR.CalcIndexSpecification(*def, true, false, 0, false), u"City, -Name");
}

TEST_F(RelationIndexesTest, FaultyTextsGiveNoDefinition) {
  struct Case {
    const char16_t* Spec;
    int16_t Result;
    const char16_t* Quoted;  // what message 98 quotes; none: another message
  };
  const Case cases[] = {
      {u"(Name", -98, u"(Name"},
      {u"", -98, u""},
      {u"Name, Nowhere", -98, u"Name, Nowhere"},
      {u"Name,,City", -98, u"Name,,City"},
      {u"(unknown expression)", -25, nullptr},
  };
  for (const Case& c : cases) {
    // The definition starts out filled, so the check below proves that a failed call clears it and
    // does not leave the old one in the caller's hands.
    std::unique_ptr<TQvlSortDef> def = std::make_unique<TQvlSortDef>(u"old");
    EXPECT_EQ(FR.CalcIndexDefinition(c.Spec, false, def), c.Result) << platform::rtl::StringToUtf8(c.Spec);
    EXPECT_FALSE(def);
    // The services keep the positive code of the negative result: -98 is stored as 98.
    EXPECT_EQ(FServices.LastErrorCode(), -c.Result);
    // Message 98 quotes the whole index text, even where one name of several is wrong. An empty
    // text is quoted too, so the table needs nullptr to mean that the message is not compared.
    if (c.Quoted != nullptr) {
      EXPECT_EQ(FServices.LastErrorMsg(), FormatEngineMessage(98, {String(c.Quoted)}));
    }
  }
}

TEST_F(RelationIndexesTest, NamesFollowTheCaseSetting) {
  EXPECT_TRUE(Def(u"name"));
  FServices.SetCaseSensitive(true);
  std::unique_ptr<TQvlSortDef> def;
  EXPECT_EQ(FR.CalcIndexDefinition(u"name", false, def), -98);
  EXPECT_TRUE(Def(u"Name"));
  // A number beyond the columns is a name, and there is none.
  EXPECT_EQ(FR.CalcIndexDefinition(u"5", false, def), -98);
}

TEST_F(RelationIndexesTest, AParenthesisedTextIsOneCalculatedLevel) {
  const TQvlDataType* wide = TQvlDataType::GetStringType(kQvlTypeWideString, true, 40, u"", 6);
  // The calculation is registered without the outer parentheses, which only mark the index text as
  // an expression. The callback computes the key from the raw record.
  FLanguage.AddCalculation(u"City + Name", wide, [this, wide](const uint8_t* Rec, TQvlDataValue& Result) {
    AnsiString city, name;
    FR.GetAnsiString(Rec, kCity, city);
    FR.GetAnsiString(Rec, kName, name);
    wide->SetWideString(Result, platform::rtl::AnsiToString(city + name));
  });
  std::unique_ptr<TQvlSortDef> def;
  ASSERT_EQ(FR.CalcIndexDefinition(u"(City + Name)", true, def), 0);
  EXPECT_TRUE(def->IsCalculated);
  EXPECT_TRUE(def->IsUnique);
  EXPECT_TRUE(def->IsVarSize);
  ASSERT_EQ(def->LevelCount, 1);
  // Column number 0 marks a level that belongs to no column. Its type and size come from the
  // result type of the calculation.
  EXPECT_EQ(def->Items[0].FieldNo, 0);
  EXPECT_EQ(def->Items[0].DataType, kQvlTypeWideString);
  EXPECT_EQ(def->Items[0].Size, wide->DataSize());
  EXPECT_EQ(def->Size(), 4 + wide->DataSize());
  // Built over records: ordered by the expression.
  Add("B", 1, "Ulm");
  Add("A", 2, "Ulm");
  Add("Z", 3, "Aue");
  def->SetName(u"ByPlace");
  ASSERT_EQ(FR.CreateIndex(*def, 0, TQvlProgressFunc()), 0) << platform::rtl::StringToUtf8(FServices.LastErrorMsg());
  // The expression gives "UlmB", "UlmA" and "AueZ" for records 1 to 3, so the order is 3, 2, 1.
  // The City or the Name alone would not give it: two records share "Ulm", and "Z" is the largest
  // name.
  EXPECT_EQ(Walk(0), (std::vector<int32_t>{3, 2, 1}));
  String text;
  FR.IndString(FR.Records[0].data(), 0, text);
  EXPECT_EQ(text, u"UlmB");
}

class OldLevelTest : public RelationIndexesTest {
 protected:
  OldLevelTest() : RelationIndexesTest(3) {}
};

TEST_F(OldLevelTest, TenLevelsAreAcceptedAndElevenRefused) {
  String ten = u"Amount";
  // Repeating one column is accepted, so the limit is on the number of levels and not on distinct
  // columns.
  for (int i = 1; i < 10; ++i) ten += u",Amount";
  std::unique_ptr<TQvlSortDef> def;
  ASSERT_EQ(FR.CalcIndexDefinition(ten, false, def), 0);
  EXPECT_EQ(def->LevelCount, 10);
  // The eleventh level gives -61, and the definition from the successful call before is cleared.
  EXPECT_EQ(FR.CalcIndexDefinition(ten + u",Name", false, def), -61);
  EXPECT_FALSE(def);
  EXPECT_EQ(FServices.LastErrorCode(), 61);
  EXPECT_EQ(FR.GetMaxIndLevelCount(), 10);
  EXPECT_EQ(FR.GetMaxIndSize(), 512);
}

// ---- Definition checks ----

TEST_F(RelationIndexesTest, StoredDefinitionsAreCheckedAgainstTheColumns) {
  auto good = Def(u"Amount, City");
  EXPECT_TRUE(FR.CheckIndexDefinition(*good));
  struct Case {
    const char* What;
    std::function<void(TQvlSortDef&)> Damage;
    int16_t Code;
    const char16_t* Quoted;  // what message 98 quotes; none: another message
  };
  // A column number beyond the table has no name, so the message names "Level 2" instead; the next
  // three cases quote the column. A wrong total size is reported with code 11, which is why that
  // case changes no level.
  const Case cases[] = {
      {"column beyond the table", [](TQvlSortDef& d) { d.Items[1].FieldNo = 9; }, 98, u"Level 2"},
      {"type differs", [](TQvlSortDef& d) { d.Items[0].DataType = kQvlTypeInt16; }, 98, u"Amount"},
      {"memo level", [](TQvlSortDef& d) { d.Items[0].DataType = kQvlTypeMemo; }, 98, u"Amount"},
      {"integer of another size", [](TQvlSortDef& d) { d.Items[0].Size = 2; }, 98, u"Amount"},
      {"entry size does not add up", [](TQvlSortDef& d) { d.SetSize(d.Size() + 1); }, 11, nullptr},
  };
  for (const Case& c : cases) {
    // Each case damages its own copy, so one fault does not carry over into the next.
    TQvlSortDef def(*good);
    c.Damage(def);
    EXPECT_FALSE(FR.CheckIndexDefinition(def)) << c.What;
    EXPECT_EQ(FServices.LastErrorCode(), c.Code) << c.What;
    if (c.Quoted != nullptr) {
      EXPECT_EQ(FServices.LastErrorMsg(), FormatEngineMessage(98, {String(c.Quoted)})) << c.What;
    }
  }
  // A shorter string level is a prefix index.
  TQvlSortDef prefix(*good);
  prefix.Items[1].Size = 6;
  // The entry size has to be worked out again after the level was shortened. Otherwise the
  // definition would fail as in the last case above, because its total does not add up.
  prefix.SetSize(GetIndexInfoSize(prefix, 6));
  EXPECT_TRUE(FR.CheckIndexDefinition(prefix));
}

class LevelFiveTest : public RelationIndexesTest {
 protected:
  LevelFiveTest() : RelationIndexesTest(5) {}
};

TEST_F(LevelFiveTest, VariableSizeIsRefusedBelowLevelSix) {
  auto def = Def(u"Name");
  EXPECT_FALSE(def->IsVarSize);
  // Below level 6 the parser leaves the flag off. Setting it by hand imitates a stored definition
  // that claims it, which is refused with code 117.
  def->IsVarSize = true;
  EXPECT_FALSE(FR.CheckIndexDefinition(*def));
  EXPECT_EQ(FServices.LastErrorCode(), 117);
}

TEST_F(RelationIndexesTest, CalculationResultsAreForcedToIndexableTypes) {
  struct Case {
    int16_t Level;
    const TQvlDataType* Type;
    bool Indexable;
    int16_t Code;  // column type afterwards
    bool Nullable;
  };
  // FitIndexCalculationType may replace the result type. A text for 1000 characters is cut down,
  // Float at level 6 becomes nullable, and Byte at level 4 turns into a non-nullable Int64.
  // Boolean cannot be indexed and keeps its type.
  const Case cases[] = {
      {6, TQvlDataType::GetStringType(kQvlTypeString, true, 30, u"", 6), true, kQvlTypeString, true},
      {6, TQvlDataType::GetStringType(kQvlTypeString, true, 1000, u"", 6), true, kQvlTypeString, true},
      {4, TQvlDataType::GetStringType(kQvlTypeString, false, 30, u"", 4), true, kQvlTypeString, false},
      {6, TQvlDataType::GetDataType(kQvlTypeFloat, false, int16_t{6}), true, kQvlTypeFloat, true},
      {6, TQvlDataType::GetDataType(kQvlTypeLongInt, false, int16_t{6}), true, kQvlTypeLongInt, false},
      {6, TQvlDataType::GetDataType(kQvlTypeInt16, true, int16_t{6}), true, kQvlTypeInt16, true},
      {4, TQvlDataType::GetDataType(kQvlTypeByte, true, int16_t{4}), true, kQvlTypeInt64, false},
      {6, TQvlDataType::GetDataType(kQvlTypeBoolean, true, int16_t{6}), false, kQvlTypeBoolean, true},
  };
  for (const Case& c : cases) {
    TTestRelation r(FServices, u"T", c.Level);
    test::TTestCalculation calc(TQvlExpressionSyntax::tesQuorvelSQL, u"x", c.Type, nullptr);
    calc.ForceResultType(c.Type);
    EXPECT_EQ(r.FitIndexCalculationType(calc), c.Indexable);
    EXPECT_EQ(calc.ResultType()->ColumnType(), c.Code);
    EXPECT_EQ(calc.ResultType()->Nullable(), c.Nullable);
    // A text type of at least 257 bytes has to end at exactly 257. Shorter texts are not checked
    // for size here.
    if (c.Code == kQvlTypeString && c.Type->DataSize() >= 257) {
      EXPECT_EQ(calc.ResultType()->DataSize(), 257);
    }
  }
}

TEST_F(RelationIndexesTest, SystemIndexDefinitions) {
  auto id = FR.CreateSysIndexDef(-1);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Items[0].FieldNo, kId);
  EXPECT_EQ(id->Items[0].DataType, kQvlTypeRecordId);
  // Four bytes of record number and four of record id.
  EXPECT_EQ(id->Size(), 8);
  EXPECT_FALSE(FR.CreateSysIndexDef(-2));  // no record-id expression
  EXPECT_FALSE(FR.CreateSysIndexDef(1));   // no link column
  EXPECT_FALSE(FR.CreateSysIndexDef(0));
  auto* idColumn = dynamic_cast<TQvlRecordIdColumnDef*>(&FR.GetColumnDef(kId));
  ASSERT_NE(idColumn, nullptr);
  // The same request for -2 that failed above succeeds once the column has an index text. The
  // unique flag is set on the column and has to arrive in the definition.
  idColumn->SetIndexSpec(u"City, Name");
  idColumn->SetUniqueIdInfo(true);
  auto expression = FR.CreateSysIndexDef(-2);
  ASSERT_TRUE(expression);
  EXPECT_EQ(expression->LevelCount, 2);
  EXPECT_TRUE(expression->IsUnique);
}

TEST_F(RelationIndexesTest, SystemIndexNumbers) {
  // Sort numbers -1, -2 and -3 stand for the three system indexes in the order given here.
  // Positive numbers count the other indexes behind them: with three system indexes in front, 1 is
  // index 3. With one, as below, 2 is index 2.
  FR.SetSystemIndexes(0, 1, 2);
  EXPECT_EQ(FR.GetSysIndexNo(0), -1);
  EXPECT_EQ(FR.GetSysIndexNo(-1), 0);
  EXPECT_EQ(FR.GetSysIndexNo(-2), 1);
  EXPECT_EQ(FR.GetSysIndexNo(-3), 2);
  EXPECT_EQ(FR.GetSysIndexNo(1), 3);
  FR.SetSystemIndexes(0, -1, -1);
  EXPECT_EQ(FR.GetSysIndexNo(2), 2);
}

// ---- The order of entries ----

TEST_F(RelationIndexesTest, NullsSortFirstAndTwoNullsAreEqual) {
  Add(std::nullopt, std::nullopt);
  Add("Aal", -5);
  Add(std::nullopt, std::nullopt);
  for (const char16_t* indexText : {u"Name", u"Amount"}) {
    const auto def = Def(indexText);
    const auto nul1 = Entry(*def, 1);
    const auto value = Entry(*def, 2);
    const auto nul3 = Entry(*def, 3);
    bool unique = true;
    EXPECT_TRUE(FR.IndexLess(nul1.data(), value.data(), 0, unique, *def));
    EXPECT_FALSE(FR.IndexLess(value.data(), nul1.data(), 0, unique, *def));
    // The flag stays true because the two keys differ. It is cleared when the record number has to
    // decide, as the next test shows.
    EXPECT_TRUE(unique);
    EXPECT_EQ(FR.FindSortKeyDiff(nul1.data(), nul3.data(), *def), 1);
    EXPECT_TRUE(FR.IsSameIndexKey(nul1.data(), nul3.data(), *def));
    const int16_t field = def->Items[0].FieldNo;
    const int32_t pos = FR.GetFieldPos(field);
    const int16_t size = static_cast<int16_t>(FR.GetFieldSize(field));
    // Compares the field images inside the records, not index entries, so the NULL order is
    // checked for both forms. The result is -1 for NULL against a value and 0 for two NULLs.
    EXPECT_EQ(FR.CompareFields(FR.Records[0].data() + pos, FR.Records[1].data() + pos, def->Items[0].DataType, size,
                               size, size, true, kBuiltInLocale, TStrCmpOptions()),
              -1);
    EXPECT_EQ(FR.CompareFields(FR.Records[0].data() + pos, FR.Records[2].data() + pos, def->Items[0].DataType, size,
                               size, size, true, kBuiltInLocale, TStrCmpOptions()),
              0);
  }
}

TEST_F(RelationIndexesTest, EqualKeysSortByRecordNumberAndClearUnique) {
  Add("Ida", 1);
  Add("Ida", 2);
  const auto def = Def(u"Name");
  const auto first = Entry(*def, 1);
  const auto second = Entry(*def, 2);
  bool unique = true;
  EXPECT_TRUE(FR.IndexLess(first.data(), second.data(), 0, unique, *def));
  EXPECT_FALSE(unique);
  // The flag is set again so that the second comparison has to clear it by itself; a false left
  // from the first call would prove nothing.
  unique = true;
  EXPECT_FALSE(FR.IndexLess(second.data(), first.data(), 0, unique, *def));
  EXPECT_FALSE(unique);
  EXPECT_TRUE(FR.IsSameIndexInfo(first.data(), second.data(), *def));
  auto noRecord = second;
  // Same key, but record number 0 instead of 2. IsSameIndexInfo then says no, although it accepted
  // two different real record numbers just before.
  TmkMemory::WriteInt32(noRecord.data(), 0, 0);
  EXPECT_FALSE(FR.IsSameIndexInfo(first.data(), noRecord.data(), *def));
}

TEST_F(RelationIndexesTest, IndexesOrderByTheirLevels) {
  Add("Berta", 5, "Ulm");
  Add("Anton", 9, "Aue");
  Add("Carla", -3, "Ulm");
  Add("anton", 9, "Aue");  // the built-in collation ignores case
  Add(std::nullopt, 0, "Ulm");
  struct Case {
    const char16_t* Spec;
    std::vector<int32_t> Order;
  };
  // Descending reverses the level, not the record number. For "-Name" the order is Carla, Berta,
  // then 2 and 4, whose names are equal, still ascending, and NULL last. For "City, -Amount, Name"
  // the Aue records 2 and 4 tie on 9 and on the name, and the Ulm records follow with 5, 0 and -3.
  const Case cases[] = {
      {u"Name", {5, 2, 4, 1, 3}},
      {u"-Name", {3, 1, 2, 4, 5}},
      {u"Amount", {3, 5, 1, 2, 4}},
      {u"City, -Amount, Name", {2, 4, 1, 5, 3}},
      {u"3,-Name", {2, 4, 3, 1, 5}},
  };
  // The first index gets number 0 and each further one the next number, so the counter also serves
  // to address the index just built.
  TQvlIndexNo no = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(FR.CreateIndex(u"I" + platform::rtl::IntToStr(no), c.Spec, false, 0, TQvlProgressFunc()), 0);
    EXPECT_EQ(Walk(no), c.Order) << platform::rtl::StringToUtf8(c.Spec);
    ++no;
  }
}

TEST_F(RelationIndexesTest, TextEntriesOrderAsTheirFieldValues) {
  // Entries of 8-bit text levels compare without the general dispatch; the
  // field comparison is the reference. Case and accent pairs, "ß", trailing
  // blanks, empty texts, NULLs and texts sharing long heads, under an
  // ascending, a descending and a two-level index.
  const char* names[] = {"", " ", "a", "A", "a ", "ab", "\xE9", "\xC9", "e", "E ", "Stra\xDF" "e", "STRASSE",
                         "strasse ", "Abcdefgh", "abcdefgh", "Abcdefghij", "Abcdefgh ", "Abcdefgi", "\x7F", "^", " "};
  for (const char* name : names) Add(name, 1);
  Add(std::nullopt, 1);
  // Has the same name as an earlier record but Amount 0 instead of 1. Under "Name, Amount" the
  // second level has to decide between them, and it puts this later record first.
  Add("Abcdefgh", 0);
  const int32_t count = static_cast<int32_t>(FR.Records.size());
  const int32_t pos = FR.GetFieldPos(kName);
  const auto size = static_cast<int16_t>(FR.GetFieldSize(kName));
  const TQvlColumnDef& column = FR.GetColumnDef(kName);
  ASSERT_EQ(column.LocaleId(), kBuiltInLocale);
  const auto amount = [this](const std::vector<uint8_t>& Record) {
    int32_t value = 0;
    FR.GetInt32(Record.data(), kAmount, value);
    return value;
  };
  // Compares instead of subtracting, so the sign cannot be spoiled by overflow.
  const auto Sign = [](int32_t A, int32_t B) { return (A > B) - (A < B); };
  for (const char16_t* spec : {u"Name", u"-Name", u"Name, Amount"}) {
    const auto def = Def(spec);
    const bool descending = def->Items[0].Descending;
    // Takes each pair in both directions and each record against itself. In the last case less
    // must be false, or the comparison would not be a valid order for sorting.
    for (int32_t i = 1; i <= count; ++i) {
      for (int32_t j = 1; j <= count; ++j) {
        const std::vector<uint8_t>& x = FR.Records[static_cast<size_t>(i - 1)];
        const std::vector<uint8_t>& y = FR.Records[static_cast<size_t>(j - 1)];
        int c = FR.CompareFields(x.data() + pos, y.data() + pos, kQvlTypeString, size, size, size, true,
                                 column.LocaleId(), column.StrCmpOptions());
        if (descending) c = -c;
        // The second level is asked only when the names are equal. The amounts are given for all
        // records here, so the reference needs no NULL rule for them.
        if (c == 0 && def->LevelCount == 2) c = Sign(amount(x), amount(y));
        // With equal keys the lower record number comes first, and this part is not reversed for a
        // descending level.
        const bool less = c != 0 ? c < 0 : i < j;
        bool unique = true;
        EXPECT_EQ(FR.IndexLess(Entry(*def, i).data(), Entry(*def, j).data(), 0, unique, *def), less)
            << platform::rtl::StringToUtf8(spec) << " records " << i << ", " << j;
      }
    }
  }
}

TEST_F(RelationIndexesTest, ComparisonCallbacksOfTheFileLayer) {
  uint8_t a[12] = {};
  uint8_t b[12] = {};
  // The keys lie at different offsets in the two buffers, 4 and 8, so the calls also show that
  // each offset is applied to its own buffer.
  TmkMemory::WriteInt32(a, 4, -7);
  TmkMemory::WriteInt32(b, 8, 3);
  EXPECT_EQ(TQvlRelation::DataFileOnCompareKeys(a, 4, b, 8, nullptr), -1);
  EXPECT_EQ(TQvlRelation::DataFileOnCompareKeys(b, 8, a, 4, nullptr), 1);
  EXPECT_EQ(TQvlRelation::DataFileOnCompareKeys(a, 4, a, 4, nullptr), 0);
  // Word-length-prefixed wide words, then the Int32 behind them.
  const auto word = [](const char16_t* W, int32_t N) {
    // Two bytes for the length, two per character and four for the number: "Haus" takes 14 bytes.
    std::vector<uint8_t> out(2 + 2 * std::char_traits<char16_t>::length(W) + 4);
    const auto len = static_cast<int16_t>(std::char_traits<char16_t>::length(W));
    TmkMemory::WriteInt16(out.data(), 0, len);
    for (int16_t i = 0; i < len; ++i) TmkMemory::WriteInt16(out.data(), static_cast<size_t>(2 + 2 * i), static_cast<int16_t>(W[i]));
    TmkMemory::WriteInt32(out.data(), static_cast<size_t>(2 + 2 * len), N);
    return out;
  };
  const auto haus1 = word(u"Haus", 1);
  const auto HAUS2 = word(u"HAUS", 2);
  const auto hausboot = word(u"Hausboot", 0);
  // "Haus" and "HAUS" count as the same word, so the numbers 1 and 2 decide. "Hausboot" sorts
  // behind "Haus" even with the smaller number 0, which shows that the word is compared first.
  EXPECT_EQ(TQvlRelation::CompareFTKeys(haus1.data(), 0, HAUS2.data(), 0, nullptr), -1);
  EXPECT_EQ(TQvlRelation::CompareFTKeys(HAUS2.data(), 0, haus1.data(), 0, nullptr), 1);
  EXPECT_EQ(TQvlRelation::CompareFTKeys(hausboot.data(), 0, haus1.data(), 0, nullptr), 1);
}

TEST_F(RelationIndexesTest, RecordsCompareFieldByField) {
  Add("Ida", 1);
  Add("IDA", 1);
  Add("Ida", 2);
  EXPECT_TRUE(FR.RecordFieldsEqual(FR.Records[0].data(), FR.Records[0].data()));
  // The records share the name and differ in Amount. Their ids differ as well, because Add numbers
  // them 1 and 3.
  EXPECT_FALSE(FR.RecordFieldsEqual(FR.Records[0].data(), FR.Records[2].data()));
  Add(std::nullopt, std::nullopt);
  const auto def = Def(u"Name, Amount");
  EXPECT_TRUE(FR.IsSortInfoNull(FR.Records[3].data(), *def));
  EXPECT_FALSE(FR.IsSortInfoNull(FR.Records[0].data(), *def));
  // A definition without levels has no level holding a value, so even a filled record counts as
  // NULL under it.
  EXPECT_TRUE(FR.IsSortInfoNull(FR.Records[0].data(), TQvlSortDef(u"none")));
}

// ---- Bulk builds ----

// Random upper-case names with many duplicates, some NULLs; record numbers
// with gaps.
class BulkBuildTest : public RelationIndexesTest {
 protected:
  // The seed is fixed, so each run builds the same records. Names have 1 to 19 letters from A to
  // D; the short ones repeat often and make the record number decide. About one record in fifty
  // has a NULL name.
  void Fill(int32_t Count) {
    std::mt19937 random(20261213);
    for (int32_t i = 0; i < Count; ++i) {
      std::string name;
      const size_t length = 1 + random() % 19;
      for (size_t k = 0; k < length; ++k) name += static_cast<char>('A' + random() % 4);
      if (random() % 50 == 0) {
        Add(std::nullopt, static_cast<int32_t>(random() % 100));
      } else {
        Add(name.c_str(), static_cast<int32_t>(random() % 100) - 50);
      }
    }
  }
  // The same index made by inserting one entry per record.
  Entries SingleInserts(const TQvlSortDef& Def) {
    // The reference index has the same definition and comparison function but takes its entries
    // one at a time. Its file name is fixed, so a test that calls this more than once has to
    // delete the file in between.
    auto file = FFolder.Index(FServices, u"Single", TQvlIndexKind::tikUser, u"single.qvli");
    file->SetCompareFunction(FR.IndexCompareFunction());
    EXPECT_EQ(file->SetIndexDefinition(std::make_unique<TQvlSortDef>(Def)), 0);
    EXPECT_EQ(file->NewStorage(6, 4096), 0);
    std::vector<uint8_t> e(static_cast<size_t>(Def.Size()));
    // Uses the relation's own record walk, so skipped records are left out here just as in the
    // bulk build.
    for (int32_t n = FR.GetFirstRecordNo(); n > 0; n = FR.GetNextRecordNo(n)) {
      const int16_t length = FR.CalcIndexInfo(FR.Records[static_cast<size_t>(n - 1)].data(), Def, n, e.data());
      // CalcIndexInfo returns the length of the key alone; the record number in front adds four
      // bytes. Passing the real length matters for variable-size entries, which may be shorter
      // than the buffer.
      EXPECT_EQ(file->Add_Index(e.data(), length + 4), 0);
    }
    return WalkFile(*file);
  }
};

TEST_F(BulkBuildTest, ManySmallBatchesGiveTheIndexOfSingleInserts) {
  Fill(3000);
  // Skips the first and the last record as well as two in between, so gaps at both ends of the
  // walk are covered. 3000 less 4 leaves the 2996 entries expected below.
  FR.SkippedRecords = {1, 17, 1500, 3000};
  FR.SetIndexBuildBatchBytes(200);  // about twenty entries a batch
  for (const char16_t* indexText : {u"Name", u"-Amount, Name", u"3, -Name"}) {
    const auto def = Def(indexText);
    const TQvlIndexNo no = static_cast<TQvlIndexNo>(FR.GetFreeIndexNo());
    ASSERT_EQ(FR.CreateIndex(u"B" + platform::rtl::IntToStr(no), indexText, false, 0, TQvlProgressFunc()), 0);
    ASSERT_TRUE(FR.CheckIndexOpen(no, true));
    TQvlIndexFile& file = *FR.GetIndexFile(no);
    EXPECT_EQ(file.ItemCount(), 2996);
    const Entries bulk = WalkFile(file);
    const Entries single = SingleInserts(*def);
    ASSERT_EQ(bulk.size(), 2996u);
    // Compares whole entries, so a batch merge that kept the order but damaged a key or swapped
    // equal keys would be noticed.
    EXPECT_TRUE(bulk == single) << platform::rtl::StringToUtf8(indexText);
    // And the order is the definition's.
    bool unique = true;
    for (size_t i = 1; i < bulk.size(); ++i) {
      // Neighbours must be strictly ascending. Equal keys still differ in their record number, so
      // an entry that was written twice would fail here.
      ASSERT_TRUE(FR.IndexLess(bulk[i - 1].data(), bulk[i].data(), 0, unique, *def)) << i;
    }
    FFolder.FileSystem().DeleteFile(u"single.qvli");
  }
}

TEST_F(BulkBuildTest, OneBatchAndProgressReports) {
  Fill(2500);
  std::vector<std::pair<int32_t, int32_t>> progress;
  ASSERT_EQ(FR.CreateIndex(u"ByName", u"Name", false, 0,
                           [&](int32_t Done, int32_t Total) {
                             progress.emplace_back(Done, Total);
                             return int16_t{0};
                           }),
            0);
  // One report at the start, one after each 1000 records and one at the end, which comes even
  // though 2500 is not a multiple of 1000. The callback returns 0 each time, and the build runs to
  // its end.
  EXPECT_EQ(progress, (std::vector<std::pair<int32_t, int32_t>>{{0, 2500}, {1000, 2500}, {2000, 2500}, {2500, 2500}}));
  ASSERT_TRUE(FR.CheckIndexOpen(0, true));
  EXPECT_TRUE(WalkFile(*FR.GetIndexFile(0)) == SingleInserts(*FR.GetIndexFile(0)->IndexDef()));
}

TEST_F(BulkBuildTest, AnUnreadableRecordFailsTheBuild) {
  struct TBrokenRelation : TTestRelation {
    using TTestRelation::TTestRelation;
    int16_t ReadRecord(int32_t RecNo, uint8_t* Buffer) override {
      // Record 5 lies in the middle of the ten, so the build has already read some records when
      // the error comes.
      return RecNo == 5 ? int16_t{-30} : TTestRelation::ReadRecord(RecNo, Buffer);
    }
  };
  TBrokenRelation broken(FServices, u"Broken");
  broken.AddColumn(u"Name", kQvlTypeString, kQvlColNullable, 22);
  ASSERT_EQ(broken.Open(false), 0);
  for (int i = 0; i < 10; ++i) broken.Records.emplace_back(static_cast<size_t>(broken.RecordSize()), 0);
  broken.IndexFactory = [this](const String& Name) {
    return FFolder.Index(FServices, Name, TQvlIndexKind::tikUser, u"Broken!" + Name + u".qvli");
  };
  // The error of ReadRecord reaches the caller unchanged. The last recorded call must be EndRead,
  // which shows that the read lock is given back on the failing path too.
  EXPECT_EQ(broken.CreateIndex(u"ByName", u"Name", false, 0, TQvlProgressFunc()), -30);
  EXPECT_EQ(FServices.LastErrorCode(), 30);
  EXPECT_EQ(broken.Calls.back(), "EndRead");
}

TEST_F(BulkBuildTest, ARepairRefillsTheOpenIndexUnderTheWriteLock) {
  Fill(50);
  ASSERT_EQ(FR.CreateIndex(u"ByName", u"Name", false, 0, TQvlProgressFunc()), 0);
  ASSERT_TRUE(FR.CheckIndexOpen(0, true));
  // Goes into the records but not into the index, which still has 50 entries. The 51 below can
  // only come from the refill.
  Add("AAAA", 1);
  // Drops the calls recorded while the index was first built, so the comparison below sees those
  // of the repair alone.
  FR.Calls.clear();
  ASSERT_EQ(FR.ErzeugeIndexFile(0, 0, true, TQvlProgressFunc()), 0);
  // The repair takes the write lock once and releases it. The exact list also rules out a read
  // lock taken in between.
  EXPECT_EQ(FR.Calls, (std::vector<std::string>{"WaitWrite", "EndWrite"}));
  ASSERT_TRUE(FR.CheckIndexOpen(0, true));
  EXPECT_EQ(FR.GetIndexFile(0)->ItemCount(), 51);
}

TEST_F(BulkBuildTest, TemporaryIndexesTakeTheFirstFreeName) {
  Fill(5);
  ASSERT_EQ(FR.CreateTempIndex(Def(u"Name")), 0);
  ASSERT_EQ(FR.CreateTempIndex(Def(u"Amount")), 0);
  EXPECT_EQ(FR.GetIndexFile(0)->Name(), u"tmp001");
  EXPECT_EQ(FR.GetIndexFile(1)->Name(), u"tmp002");
  // Every name taken: -22, and the definition is gone with the call.
  struct TFullRelation : TTestRelation {
    using TTestRelation::TTestRelation;
    // Refuses each name with -22 and counts the attempts. CreateTempIndex goes on to the next name
    // after this result and gives up after 99.
    int16_t NewIndex(const String&, const TQvlSortDef&, int32_t, const TQvlProgressFunc&) override {
      ++Tries;
      return -22;
    }
    int Tries = 0;
  };
  TFullRelation full(FServices, u"Full");
  full.AddColumn(u"Name", kQvlTypeString, 0, 10);
  ASSERT_EQ(full.Open(false), 0);
  std::unique_ptr<TQvlSortDef> def;
  ASSERT_EQ(full.CalcIndexDefinition(u"Name", false, def), 0);
  // The definition is moved in, so it belongs to the call whatever the result; the caller has
  // nothing left to release or reuse.
  EXPECT_EQ(full.CreateTempIndex(std::move(def)), -22);
  EXPECT_EQ(full.Tries, 99);
}

// ---- Entries and text, searching ----

TEST_F(RelationIndexesTest, PartlyGivenKeysAreCompletedByTheirBounds) {
  const auto def = Def(u"City, Amount");
  ASSERT_EQ(FR.CreateIndex(u"ByCity", u"City, Amount", false, 0, TQvlProgressFunc()), 0);
  std::vector<uint8_t> lower(static_cast<size_t>(def->Size()));
  std::vector<uint8_t> upper(static_cast<size_t>(def->Size()));
  // The text gives City and leaves Amount open. The record number passed along selects the bound:
  // 1 fills the rest with the smallest values, 2147483647 with the largest.
  ASSERT_EQ(FR.StringToIndex(0, u"Ulm", 1, u',', lower.data()), 0);
  ASSERT_EQ(FR.StringToIndex(0, u"Ulm", 2147483647, u',', upper.data()), 0);
  const int32_t amountAt = 4 + 1 + 1 + 3;  // null byte, length, "Ulm"
  EXPECT_EQ(TmkMemory::ReadInt32(lower.data(), 0), 1);
  EXPECT_EQ(lower[static_cast<size_t>(amountAt)], 0);  // a nullable column's minimum is NULL
  // The null byte is 1 for a present value, followed by the largest Int32. The upper bound thus
  // lies behind each real amount as well as behind NULL.
  EXPECT_EQ(upper[static_cast<size_t>(amountAt)], 1);
  EXPECT_EQ(TmkMemory::ReadInt32(upper.data(), amountAt + 1), std::numeric_limits<int32_t>::max());
  // The bounds take in every Ulm entry and nothing else.
  Add("X", 7, "Ulm");
  Add("Y", 7, "Aue");
  const auto ulm = Entry(*def, 1);
  const auto aue = Entry(*def, 2);
  // The index was built before these records were added and holds no entries. The test computes
  // the entries itself, and index 0 serves for its definition alone.
  EXPECT_EQ(FR.TestFilterRange(0, lower.data(), upper.data(), ulm.data(), 0), 0);
  // 0 means inside the range and 1 outside. With no bounds given, as in the next call, an entry
  // counts as inside.
  EXPECT_EQ(FR.TestFilterRange(0, lower.data(), upper.data(), aue.data(), 0), 1);
  EXPECT_EQ(FR.TestFilterRange(0, nullptr, nullptr, aue.data(), 0), 0);
  EXPECT_EQ(FR.StringToIndex(9, u"Ulm", 1, u',', lower.data()), -28);
  std::vector<uint8_t> range(8);
  // For access by record number the text is simply the number, written as an Int32. A text that is
  // not a number gives 46, a positive code, unlike the negative results of most calls here.
  EXPECT_EQ(FR.CalcRangeInfo(TQvlAccessType::tatRecordNo, 0, u"12", range.data(), u',', true), 0);
  EXPECT_EQ(TmkMemory::ReadInt32(range.data(), 0), 12);
  EXPECT_EQ(FR.CalcRangeInfo(TQvlAccessType::tatRecordNo, 0, u"x", range.data(), u',', true), 46);
}

TEST_F(RelationIndexesTest, AKeyWrittenBackFillsTheColumns) {
  ASSERT_EQ(FR.CreateIndex(u"ByCity", u"City, -Amount", false, 0, TQvlProgressFunc()), 0);
  ASSERT_TRUE(FR.CheckIndexOpen(0, true));
  std::vector<uint8_t> entry(static_cast<size_t>(FR.GetIndexFile(0)->IndSize()));
  ASSERT_EQ(FR.StringToIndex(0, u"Gera,17", 3, u',', entry.data()), 0);
  std::vector<uint8_t> rec(static_cast<size_t>(FR.RecordSize()), 0);
  // Takes the key apart and writes its levels into an otherwise empty record. Amount is a
  // descending level, yet 17 comes back as 17: descending affects the comparison, not the stored
  // value.
  ASSERT_EQ(FR.WriteIndexInfo(0, entry.data(), rec.data()), 0);
  AnsiString city;
  int32_t amount = 0;
  EXPECT_TRUE(FR.GetAnsiString(rec.data(), kCity, city));
  EXPECT_EQ(city, "Gera");
  EXPECT_TRUE(FR.GetInt32(rec.data(), kAmount, amount));
  EXPECT_EQ(amount, 17);
  FR.Records.push_back(rec);
  String text;
  FR.IndString(rec.data(), 0, text);
  EXPECT_EQ(text, u"Gera, 17");
  // Completing after one level: the descending Amount becomes its upper end
  // for a lower bound.
  FR.CompleteIndexInfo(entry.data(), 0, 1, false);
  EXPECT_EQ(TmkMemory::ReadInt32(entry.data(), 0), 3);
  std::vector<uint8_t> back(static_cast<size_t>(FR.RecordSize()), 0);
  FR.WriteIndexInfo(0, entry.data(), back.data());
  EXPECT_TRUE(FR.GetInt32(back.data(), kAmount, amount));
  EXPECT_EQ(amount, std::numeric_limits<int32_t>::max());
}

TEST_F(RelationIndexesTest, SearchesFindEntriesAndRecords) {
  Add("Ida", 1, "Hof", 70);
  Add("Bob", 2, "Hof", 50);
  Add("Eva", 3, "Hof", 60);
  ASSERT_EQ(FR.CreateIndex(u"ByName", u"Name", false, 0, TQvlProgressFunc()), 0);
  ASSERT_EQ(FR.CreateIndex(u"sys_Inr", u"Id", true, 0, TQvlProgressFunc()), 0);
  // The index has to be open before its definition can be read, hence the call in front of the
  // comma. The copy stays valid for the searches that follow.
  const TQvlSortDef def(*(FR.CheckIndexOpen(0, true), FR.GetIndexFile(0)->IndexDef()));
  std::vector<uint8_t> search(static_cast<size_t>(def.Size()));
  std::vector<uint8_t> found(static_cast<size_t>(def.Size()));
  struct Case {
    const char16_t* Key;
    int16_t Result;
    int32_t RecNo;
  };
  // Result 3 means the key was found, 1 that the next larger entry was returned, 0 that no entry
  // follows. "Cid" lands on Eva, record 3, and "Abe" on Bob, record 2; "Zoe" lies behind the last
  // name. The probes carry record number 1, so "Eva" gives 3 although its entry belongs to record
  // 3.
  const Case cases[] = {{u"Eva", 3, 3}, {u"Cid", 1, 3}, {u"Abe", 1, 2}, {u"Zoe", 0, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(FR.StringToIndex(0, c.Key, 1, u',', search.data()), 0);
    EXPECT_EQ(FR.FindSortInfo(0, search.data(), found.data()), c.Result) << platform::rtl::StringToUtf8(c.Key);
    if (c.Result != 0) {
      EXPECT_EQ(TmkMemory::ReadInt32(found.data(), 0), c.RecNo);
    }
  }
  EXPECT_EQ(FR.FindSortInfo(100, search.data(), found.data()), -6);
  EXPECT_EQ(FServices.LastErrorMsg(), u"No suitable index found for \"Index#100\"");
  // Locating a record by its key.
  EXPECT_EQ(FR.LocateRecord(FR.Records[1].data(), 0), 2);
  std::vector<uint8_t> other = FR.Records[1];
  FR.SetAnsiString(other.data(), kName, "Bea", false);
  // LocateRecord wants the exact key. "Bea" sorts just before "Bob" but gives 0, not the neighbour
  // that FindSortInfo would return.
  EXPECT_EQ(FR.LocateRecord(other.data(), 0), 0);
  // Record ids through the record-id index.
  EXPECT_EQ(FR.FindRecordId(60), 0);  // no record-id index known yet
  // Index 1 is the one over Id. Once it is named as the record-id index, ids can be looked up: 60
  // belongs to Eva, record 3. ReadRecordId goes the other way, from record 2 to its id 50.
  FR.SetSystemIndexes(1, -1, -1);
  EXPECT_EQ(FR.FindRecordId(60), 3);
  EXPECT_EQ(FR.FindRecordId(55), 0);
  EXPECT_EQ(FR.FindRecordId(0), 0);
  EXPECT_EQ(FR.ReadRecordId(2), 50);
  // The record-id expression index.
  int16_t match = -1;
  // Without an index for the record-id expression the result is -64, and match is still set, to 0.
  EXPECT_EQ(FR.FindIdInfo(u"Ida", match), -64);
  EXPECT_EQ(match, 0);
  FR.SetSystemIndexes(1, 0, -1);
  // Expected are the id found and the kind of match: 2 for the key itself, 1 for the next larger
  // one, 0 for none. "Carl" has no entry, so Eva follows with id 60.
  const std::pair<const char16_t*, std::pair<int32_t, int16_t>> ids[] = {
      {u"Ida", {70, 2}}, {u"Carl", {60, 1}}, {u"Zoe", {0, 0}}};
  for (const auto& [text, expect] : ids) {
    EXPECT_EQ(FR.FindIdInfo(text, match), expect.first) << platform::rtl::StringToUtf8(text);
    EXPECT_EQ(match, expect.second);
  }
  // Navigation.
  EXPECT_EQ(FR.FindLastIndexInfo(0, found.data()), 0);
  EXPECT_EQ(TmkMemory::ReadInt32(found.data(), 0), 1);
  // Steps back from the entry the buffer holds, here Ida, to Eva. The buffer must therefore still
  // contain the result of the call before.
  EXPECT_EQ(FR.FindPrevIndexInfo(0, found.data()), 0);
  EXPECT_EQ(TmkMemory::ReadInt32(found.data(), 0), 3);
  EXPECT_EQ(FR.FindFirstIndexInfo(7, found.data()), -95);
  // Index fields and sort orders.
  int32_t pos = 0;
  // Level numbers count from 1 and the position from 0, so the first column of the key gives 1 and
  // 0. A column that is not in the index gives -1.
  EXPECT_EQ(FR.FindIndexField(kName, 0, pos), 1);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(FR.FindIndexField(kCity, 0, pos), -1);
  EXPECT_EQ(FR.GetIndexSpecification(0, true, false, 0, false), u"Name");
  EXPECT_EQ(FR.GetIndexSpecification(9, true, false, 0, false), u"");
}

// Searches and walks of an index compare its keys inline when every level
// is a whole Int32 part (NULLs, descending levels, several levels); other
// indexes keep the comparison function. Either way the answers are those
// of the comparison function: the walk follows IndexLess and every search
// finds the entry the unpinned search of the file finds.
TEST_F(RelationIndexesTest, InlineKeyOrderAnswersAsTheComparisonFunction) {
  // A fixed seed keeps the records the same from run to run.
  std::mt19937 rng(7);
  for (int32_t i = 0; i < 300; ++i) {
    const int32_t pick = static_cast<int32_t>(rng() % 40);
    std::optional<int32_t> amount;
    // The picks 0 and 1 give the smallest and the largest Int32, where comparing by subtraction
    // would overflow. Picks 2 to 5 stay NULL, and 6 to 39 give -14 to 19, so that values repeat
    // often among 300 records.
    if (pick == 0) amount = std::numeric_limits<int32_t>::min();
    if (pick == 1) amount = std::numeric_limits<int32_t>::max();
    if (pick > 5) amount = pick - 20;
    const char* names[] = {"Ida", "bob", "Bob", "Eva", ""};
    // The ids repeat and run from -25 to 24. Where the random value is 0, Add puts in the record
    // number instead, which adds some larger ids.
    Add(names[rng() % 5], amount, "Hof", static_cast<int32_t>(rng() % 50) - 25);
  }
  ExpectSearchesAsTheFunction({u"Amount", u"-Amount", u"Amount, -Id", u"-Id, Amount", u"Id", u"Amount, Name",
                               u"Name, -Amount"},
                              7);
}

// An index of one 8-bit text level lends its tree the level's order while
// a search runs: the pinned searches must find what the plain ones find,
// for case and accent pairs, "ß", blanks, empty texts, NULLs and long
// shared heads, ascending and descending.
TEST_F(RelationIndexesTest, InlineTextOrderAnswersAsTheComparisonFunction) {
  const char* names[] = {"", " ", "a", "A", "a ", "ab", "\xE9", "\xC9", "e", "E ", "Stra\xDF" "e", "STRASSE",
                         "strasse ", "Abcdefgh", "abcdefgh", "Abcdefghij", "Abcdefgh ", "Abcdefgi", "\x7F", "^",
                         "N123456", "N123465", "n123456", "N12345", "N1234567890123456789"};
  std::mt19937 rng(11);
  for (int32_t i = 0; i < 200; ++i) {
    // One more choice than there are names; the extra one stands for a NULL name.
    const size_t pick = rng() % (std::size(names) + 1);
    if (pick == std::size(names))
      Add(std::nullopt, 1, "Hof");
    else
      Add(names[pick], 1, names[rng() % std::size(names)]);
  }
  // A step of 1 probes each of the 200 records with three record numbers. City is filled from the
  // same list of texts but has no NULLs, so it covers the order without them.
  ExpectSearchesAsTheFunction({u"Name", u"-Name", u"City"}, 1);
}

// A level said to lie whole at a fixed place of the entries holds there
// its column's field image as it stands in every entry CalcIndexInfo
// writes; levels after a text of a variable-size index have no fixed place.
TEST_F(RelationIndexesTest, VerbatimKeyPartsLieWhereEntriesHoldThem) {
  // The second record has NULL in both nullable columns, and the others include the smallest Int32
  // and an empty City. The comparison below thus covers null bytes as well as values.
  Add("Ida", 7, "Hof", 3);
  Add(std::nullopt, std::nullopt, "Ulm", -2);
  Add("Bob", std::numeric_limits<int32_t>::min(), "", 9);
  // Per level: placed always, or only when the index has a fixed size.
  enum Place { kPlaced, kFixedSizeOnly };
  // VarSize is the flag the parsed definition must have. Placed holds one entry per level, in the
  // order of the text.
  struct Case {
    const char16_t* Spec;
    bool VarSize;
    std::vector<Place> Placed;
  };
  const Case cases[] = {
      {u"Amount", false, {kPlaced}},
      {u"-Amount, Id", false, {kPlaced, kPlaced}},
      {u"Id, -Amount", false, {kPlaced, kPlaced}},
      {u"Name, Amount", true, {kFixedSizeOnly, kFixedSizeOnly}},
      {u"Amount, Name", true, {kPlaced, kFixedSizeOnly}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.Spec));
    const std::unique_ptr<TQvlSortDef> def = Def(c.Spec);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->IsVarSize, c.VarSize);
    // Levels count from 1, so 0 and the number after the last level are out of range and must give
    // -1, not the place of a neighbour.
    EXPECT_EQ(FR.VerbatimKeyPartAt(*def, 0), -1);
    EXPECT_EQ(FR.VerbatimKeyPartAt(*def, def->LevelCount + 1), -1);
    for (int32_t n = 1; n <= def->LevelCount; ++n) {
      const int32_t at = FR.VerbatimKeyPartAt(*def, n);
      // In "Amount, Name" Amount keeps its place because it stands before the text. In "Name,
      // Amount" it has none, since its start moves with the length of the name. The text level
      // itself has none either, as it is stored with its real length.
      EXPECT_EQ(at >= 0, c.Placed[static_cast<size_t>(n - 1)] == kPlaced || !def->IsVarSize) << n;
      if (at < 0) continue;
      const TQvlSortDefItem& item = def->Items[static_cast<size_t>(n - 1)];
      const TQvlColumnDef& col = FR.GetColumnDef(item.FieldNo);
      for (int32_t r = 1; r <= static_cast<int32_t>(FR.Records.size()); ++r) {
        const std::vector<uint8_t> e = Entry(*def, r);
        // The position found counts from the start of the entry, record number included, while
        // col.Position counts from the start of the record. Both must lead to the same item.Size
        // bytes, null byte included.
        const uint8_t* field = FR.Records[static_cast<size_t>(r - 1)].data() + col.Position;
        ASSERT_LE(static_cast<size_t>(at + item.Size), e.size());
        EXPECT_EQ(std::memcmp(e.data() + at, field, static_cast<size_t>(item.Size)), 0) << n << " " << r;
      }
    }
  }
}

TEST_F(RelationIndexesTest, IndexesAreFoundForSortOrders) {
  struct TFinder : TTestRelation {
    using TTestRelation::TTestRelation;
    using TQvlRelation::FindIndex;
    // Replaces the search by definition, so the calls below show what the text versions pass on
    // and how they translate its answer. The using line above keeps those text versions visible,
    // which this override would otherwise hide.
    TQvlSortNo FindIndex(const TQvlSortDef& IndexDef, TQvlIndexFindOptions, bool& Reverse) override {
      Asked = IndexDef.CalcSpecification(ColumnDefs(), true, false, 0, false);
      Reverse = true;
      return Answer;
    }
    String Asked;
    TQvlSortNo Answer = 4;
  };
  TFinder r(FServices, u"Finder");
  r.AddColumn(u"Name", kQvlTypeString, 0, 10);
  ASSERT_EQ(r.Open(false), 0);
  bool reverse = false;
  // The text is parsed into a definition before the search, and the answer and the reverse flag
  // come back unchanged.
  EXPECT_EQ(r.FindIndex(u"-Name", TQvlIndexFindOptions(), true, reverse), 4);
  EXPECT_TRUE(reverse);
  EXPECT_EQ(r.Asked, u"-Name");
  r.Answer = -1;
  // The versions report a miss in two ways. With the flag set to true, a missing index gives -6
  // and a faulty text -98; the versions without it give -1 for both, so the caller cannot tell
  // them apart.
  EXPECT_EQ(r.FindIndex(u"Name", TQvlIndexFindOptions(), true, reverse), -6);
  EXPECT_EQ(r.FindIndex(u"Name", TQvlIndexFindOptions()), -1);
  EXPECT_EQ(r.FindIndex(u"Nowhere", TQvlIndexFindOptions(), true, reverse), -98);
  EXPECT_EQ(r.FindIndex(u"Nowhere", TQvlIndexFindOptions(), reverse), -1);
}

// ---- Bookmarks ----

TEST_F(RelationIndexesTest, BookmarksAreSortedAndInsertedInIndexOrder) {
  Add("Dora", 1);
  Add("Anna", 2);
  Add("Carl", 3);
  Add("Bert", 4);
  TQvlBookmarkList list;
  for (const int32_t n : {1, 2, 3, 4}) list.Append(n);
  // Record 3 leaves the list before the sort. Afterwards the remaining three records must stand at
  // 0 to 2 without a gap.
  list.Delete(3);  // a hole
  EXPECT_EQ(FR.SortBookmarks(u"Name", list), 0);
  ASSERT_EQ(list.Count(), 3);
  // The names in order are Anna, Bert and Dora, which are records 2, 4 and 1. No index exists yet,
  // so SortBookmarks works from the text alone.
  EXPECT_EQ((std::vector<int32_t>{list[0], list[1], list[2]}), (std::vector<int32_t>{2, 4, 1}));
  ASSERT_EQ(FR.CreateIndex(u"ByName", u"Name", false, 0, TQvlProgressFunc()), 0);
  // Insertion goes by the order of index 0 and expects the list to be sorted that way already.
  // Carl belongs between Bert and Dora, so record 3 goes in at place 2.
  FR.InsertRecordIntoBookmarks(3, list, 0);
  EXPECT_EQ((std::vector<int32_t>{list[0], list[1], list[2], list[3]}), (std::vector<int32_t>{2, 4, 3, 1}));
  TQvlBookmarkList empty;
  FR.InsertRecordIntoBookmarks(3, empty, 0);
  ASSERT_EQ(empty.Count(), 1);
  EXPECT_EQ(empty[0], 3);
  TQvlBookmarkList one;
  one.Append(1);
  // The list holds Dora alone, and Anna has to go in front. Together with the empty list above
  // this covers the smallest sizes a search for the place can meet.
  FR.InsertRecordIntoBookmarks(2, one, 0);
  EXPECT_EQ((std::vector<int32_t>{one[0], one[1]}), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(FR.SortBookmarks(u"(Name", list), -98);
}

}  // namespace relation_indexes
}  // namespace
}  // namespace engine::relation_test

namespace engine::relation_test {
namespace {
namespace relation_indexes {

// Writes some 40 MB of index: about five seconds of CPU, so it runs only
// when QVL_FULL_INDEX_BATCH is set (the small batches above cover the batch
// logic on every run).
bool FullBatchWanted() {
  const char* text = std::getenv("QVL_FULL_INDEX_BATCH");
  // The first character decides. An empty value or one that starts with 0 counts as off, so "0"
  // skips the test and "1" runs it.
  return text != nullptr && *text != 0 && *text != '0';
}

// Level 5: a fixed-size key of 7002 bytes (a wide text of 3500 characters),
// so that a little over 40 MB of keys takes only some 5,700 records.
class FullBatchTest : public ::testing::Test {
 protected:
  FullBatchTest() : FR(FServices, u"Texts", 5) {}
  void SetUp() override { StartRelationUnits(); }
  void TearDown() override { StopRelationUnits(); }

  TQvlServices FServices{1};
  TIndexFolder FFolder;
  TTestRelation FR;
};

TEST_F(FullBatchTest, ABuildOverMoreThanOneDefaultBatchIsComplete) {
  if (!FullBatchWanted()) GTEST_SKIP() << "set QVL_FULL_INDEX_BATCH=1 to build over a full default batch";
  FR.AddColumn(u"Text", kQvlTypeWideString, 0, 7002);
  ASSERT_EQ(FR.Open(false), 0);
  FR.SetActive(true);
  FR.KeepRecords = true;
  FR.IndexFactory = [this](const String& Name) {
    return FFolder.Index(FServices, Name, TQvlIndexKind::tikUser, u"Texts!" + Name + u".qvli");
  };
  const int32_t keyBytes = FR.GetFieldSize(1);
  // As many records as fit into one default batch, and 100 more. The build thus has to start a
  // second batch whatever the batch size is set to.
  const int32_t count = static_cast<int32_t>(kQvlIndexBuildBatchBytes / keyBytes) + 100;
  std::mt19937 random(42);
  std::vector<uint8_t> rec(static_cast<size_t>(FR.RecordSize()), 0);
  FR.Records.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    String text(8, u'a');
    // Just eight letters of the wide column are used, but the key keeps its fixed size at this
    // level, so the index gets its full volume from short texts.
    for (char16_t& c : text) c = static_cast<char16_t>(u'a' + random() % 26);
    FR.SetWideString(rec.data(), 1, text, false);
    FR.Records.push_back(rec);
  }
  // Makes sure the data really exceeds one batch; otherwise the test would pass without covering a
  // merge. The product is formed in 64 bits.
  ASSERT_GT(int64_t{count} * keyBytes, kQvlIndexBuildBatchBytes);
  ASSERT_EQ(FR.CreateIndex(u"ByText", u"Text", false, 0, TQvlProgressFunc()), 0)
      << platform::rtl::StringToUtf8(FServices.LastErrorMsg());
  ASSERT_TRUE(FR.CheckIndexOpen(0, true));
  TQvlIndexFile& file = *FR.GetIndexFile(0);
  EXPECT_EQ(file.ItemCount(), count);
  // The order single inserts would give: the records sorted by their entries.
  const TQvlSortDef& def = *file.IndexDef();
  // The reference holds one complete entry per record, so at this key size it needs more memory
  // than a whole batch of keys.
  std::vector<std::vector<uint8_t>> entries(static_cast<size_t>(count));
  for (int32_t n = 1; n <= count; ++n) {
    auto& e = entries[static_cast<size_t>(n - 1)];
    e.resize(static_cast<size_t>(def.Size()));
    ASSERT_GE(FR.CalcIndexInfo(FR.Records[static_cast<size_t>(n - 1)].data(), def, n, e.data()), 0);
  }
  bool unique = true;
  // IndexLess falls back to the record number for equal keys, so the sorted order is unambiguous
  // even with std::sort, which does not keep equal elements in place.
  std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    return FR.IndexLess(a.data(), b.data(), 0, unique, def);
  });
  std::vector<uint8_t> e(static_cast<size_t>(def.Size()));
  size_t i = 0;
  for (int16_t r = file.Erster_Index(e.data()); r == 0; r = file.Naechster_Index(e.data()), ++i) {
    // Stops before entries is read past its end if the index yields more entries than there are
    // records. The check after the loop catches the opposite case, a walk that ends early.
    ASSERT_LT(i, entries.size());
    // Comparing the record numbers is enough here: they identify the entries, and a wrong order
    // shows at the first place that differs.
    ASSERT_EQ(TmkMemory::ReadInt32(e.data(), 0), TmkMemory::ReadInt32(entries[i].data(), 0)) << i;
  }
  EXPECT_EQ(i, entries.size());
}

}  // namespace relation_indexes
}  // namespace
}  // namespace engine::relation_test
