// Index definitions (index texts, coverage, layout, the 50-byte
// vector form against hand-made fixtures), candidate keys, checks and the
// routines on index entries.
#include "engine/storage/schema/QvlDefinitions.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/QvlTextUtils.h"
#include "platform/rtl/Exception.h"
#include "tests/engine/storage/schema/LanguageDoubles.h"
#include "tests/engine/storage/schema/SchemaTypes.h"
#include "tests/support/DamageSweep.h"

namespace engine {
namespace {

using platform::rtl::EListError;
using platform::rtl::StringToUtf8;
using test::TTestCalculation;
using test::TTestCondition;
using K = TQvlExpressionSyntax;
using TVector = std::array<uint8_t, kQvlSortDefVectorSize>;

// "# size N" and rows of "offset: hex bytes" under tests/fixtures/schema;
// other bytes are zero.
TVector LoadVectorFixture(const std::string& name) {
  // A missing file is only a non-fatal expectation failure, so the test goes on with zero bytes
  // and its comparisons fail as well.
  std::ifstream in(std::string(QVL_FIXTURES_DIR) + "/schema/" + name);
  EXPECT_TRUE(in.good()) << name;
  TVector bytes{};
  std::string line;
  while (std::getline(in, line)) {
    // This must come before the comment skip below, because the size row also starts with "#" and
    // would otherwise be dropped unchecked.
    if (line.rfind("# size ", 0) == 0) {
      EXPECT_EQ(std::stoul(line.substr(7)), bytes.size());
    }
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    std::string offset;
    row >> offset;
    // The last character of the offset, its colon, is cut off and the rest is read as hex: "10:"
    // gives position 16. A row that runs past the vector throws from at() instead of writing
    // beyond it.
    size_t pos = std::stoul(offset.substr(0, offset.size() - 1), nullptr, 16);
    std::string hex;
    while (row >> hex) bytes.at(pos++) = static_cast<uint8_t>(std::stoul(hex, nullptr, 16));
  }
  return bytes;
}

const TQvlDataType* Varchar(int32_t length, int16_t level = 6) {
  return test::Varchar(length, true, level);
}

// Columns 1 Id, 2 Code, 3 Name (VARCHAR(20), 22 bytes), 4 Street, 5 City
// (VARCHAR(30), 32 bytes) of a table of Level.
void MakeColumns(TQvlColumnDefs& defs, int16_t level = 6) {
  // Field numbers are the order of these calls counted from one. Levels and expected texts refer
  // to columns by number, so a new column belongs at the end; one inserted here would shift the
  // numbers used by the tests.
  defs.Add(u"Id", TQvlDataType::GetDataType(kQvlTypeLongInt, true, level), 32);
  defs.Add(u"Code", TQvlDataType::GetDataType(kQvlTypeInt16, true, level), 32);
  defs.Add(u"Name", Varchar(20, level), 32);
  defs.Add(u"Street", Varchar(40, level), 32);
  defs.Add(u"City", Varchar(30, level), 32);
}

// The argument order differs from the item's own field order, so that coverage tests can name just
// column and direction. Size 4 and type code 16 then stay equal between levels and cannot decide a
// comparison.
TQvlSortDefItem Level(int16_t fieldNo, bool descending, int16_t size = 4, uint8_t code = 16) {
  return TQvlSortDefItem{code, fieldNo, size, descending};
}

// An index on the given levels.
TQvlSortDef Index(std::initializer_list<TQvlSortDefItem> levels, bool unique = false) {
  TQvlSortDef def(u"idx");
  // LevelCount serves as the write position and is raised in the same step. The number of levels
  // is not checked here, so the caller must stay within Items.
  for (const TQvlSortDefItem& item : levels) def.Items[static_cast<size_t>(def.LevelCount++)] = item;
  def.IsUnique = unique;
  return def;
}

// Name ascending, City descending, both String levels as long as their columns.
TQvlSortDef NameCityIndex(bool unique = false) {
  // The sizes 22 and 32 must equal those of the Name and City columns: a text with withSize 1
  // leaves a length out only when the level is as long as its column.
  return Index({Level(3, false, 22, 1), Level(5, true, 32, 1)}, unique);
}

// The caller owns the result and hands it on to an index definition. The vector tests also use it
// as the factory that rebuilds a calculation from its text.
std::unique_ptr<TQvlCalculation> Calc(K kind, const String& source) {
  return std::make_unique<TTestCalculation>(kind, source, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Index texts

TEST(QvlSortDefText, TextForms) {
  TQvlColumnDefs columns;
  MakeColumns(columns);
  const TQvlSortDef def = NameCityIndex();
  struct Case {
    bool readable, fieldNumbers;
    int16_t withSize;
    bool reverse;
    const char16_t* want;
  };
  // Without readable, names are written as ${Name} and numbers as $3. Reverse flips the direction
  // of each level, so "Name, -City" turns into "-Name, City". With withSize 2 a string level
  // prints one less than its size, 22 giving 21; with withSize 1 nothing is added, as both levels
  // are full length.
  const Case cases[] = {
      {true, false, 0, false, u"Name, -City"},
      {false, false, 0, false, u"${Name}, -${City}"},
      {false, true, 0, false, u"$3, -$5"},
      {true, true, 0, false, u"3, -5"},
      {true, false, 0, true, u"-Name, City"},
      {false, true, 0, true, u"-$3, $5"},
      {true, false, 2, false, u"Name:21, -City:31"},
      {true, false, 1, false, u"Name, -City"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(def.CalcSpecification(columns, c.readable, c.fieldNumbers, c.withSize, c.reverse),
              c.want)
        << StringToUtf8(c.want);
  }
}

TEST(QvlSortDefText, LengthsAndUnknownColumns) {
  TQvlColumnDefs columns;
  MakeColumns(columns);
  columns.Add(u"Title", test::WideVarchar(20, true), 32);
  // A prefix of Name (10 characters), a wide level, a number, a column 9
  // that does not exist.
  const TQvlSortDef def = Index({Level(3, false, 11, 1), Level(6, false, 43, 18),
                                 Level(1, true, 5, 16), Level(9, false, 4, 16)});
  // With withSize 1 the wide Title and the number Id match their columns and print bare, while the
  // prefix on Name prints 11 - 1 = 10. The unknown column 9 has nothing to compare with, so its
  // size appears, with "?" as its name.
  EXPECT_EQ(def.CalcSpecification(columns, true, false, 1, false), u"Name:10, Title, -Id, ?:4");
  // With withSize 2 each level shows a length. The wide level counts characters, (43 - 3) / 2 =
  // 20, while a number level shows its byte size, 5, unchanged.
  EXPECT_EQ(def.CalcSpecification(columns, true, false, 2, false),
            u"Name:10, Title:20, -Id:5, ?:4");
  EXPECT_EQ(def.CalcSpecification(columns, false, false, 0, false),
            u"${Name}, ${Title}, -${Id}, ?");
  // Numbers need no column lookup, so the missing column prints as $9 here instead of "?".
  EXPECT_EQ(def.CalcSpecification(columns, false, true, 0, false), u"$3, $6, -$1, $9");
  // Numbers beyond a few digits are written out whole.
  const TQvlSortDef wide = Index({Level(12345, false, 30000, 16)});
  EXPECT_EQ(wide.CalcSpecification(columns, true, true, 2, false), u"12345:30000");
}

TEST(QvlSortDefText, CalculatedIndexes) {
  TQvlColumnDefs level6;
  MakeColumns(level6, 6);
  TQvlColumnDefs level4;
  MakeColumns(level4, 4);
  const TQvlSortDef procedural(u"c", Calc(K::tesQuorvelPL, u"Upper(Name)"), false);
  // The "@" in front of a procedural expression depends on the level of the columns passed in, not
  // on the index: level 6 gets it, level 4 does not. SQL expressions go without it even at level
  // 6.
  EXPECT_EQ(procedural.CalcSpecification(level6, true, false, 0, false), u"(@Upper(Name))");
  EXPECT_EQ(procedural.CalcSpecification(level4, true, false, 0, false), u"(Upper(Name))");
  const TQvlSortDef sql(u"s", Calc(K::tesQuorvelSQL, u"UPPER(Name)"), false);
  EXPECT_EQ(sql.CalcSpecification(level6, true, false, 0, false), u"(UPPER(Name))");
  // Before its calculation exists the kept text is shown as it is.
  const TQvlSortDef text(u"t", u"@Upper(Name)", false, true);
  EXPECT_EQ(text.CalcSpecification(level6, true, false, 0, false), u"(@Upper(Name))");
  TQvlColumnDefs none;
  // An empty column list offers no column to take a level from, and the text comes out as for the
  // older level, without "@".
  EXPECT_EQ(procedural.CalcSpecification(none, true, false, 0, false), u"(Upper(Name))");
}

// The way a relation reads an index text (comma items, "-", "$", braces,
// a column number or name), enough to show that printed texts read back.
TQvlSortDef ParseIndexText(const TQvlColumnDefs& columns, const String& text) {
  TQvlSortDef def(u"parsed");
  int pos = 1;
  String item;
  int32_t length = 0;
  bool descending = false;
  // ExtractIndexFieldSpec moves pos forward itself and returns false at the end of the text, which
  // ends the loop. Positions count from one.
  while (ExtractIndexFieldSpec(text, pos, item, length, descending)) {
    // Find counts from zero and field numbers from one, hence the + 1. An item made up only of
    // digits is taken as a field number instead, so "3" gives 3 whatever Find returned.
    int32_t fieldNo = columns.Find(item) + 1;
    if (!item.empty() && item.find_first_not_of(u"0123456789") == String::npos)
      fieldNo = std::stoi(StringToUtf8(item));
    EXPECT_GE(fieldNo, 1) << StringToUtf8(item);
    const TQvlColumnDef* column = columns.GetColumnDef(fieldNo - 1);
    // Size and type come from the column, and the parsed length is ignored. The helper therefore
    // suits only texts without lengths, whose levels are as long as their columns.
    def.Items[static_cast<size_t>(def.LevelCount++)] =
        TQvlSortDefItem{static_cast<uint8_t>(column->ColumnType()), static_cast<int16_t>(fieldNo),
                        column->Size, descending};
  }
  return def;
}

TEST(QvlSortDefText, PrintedTextsReadBack) {
  TQvlColumnDefs columns;
  MakeColumns(columns);
  struct Case {
    const char16_t* text;
    bool readable, fieldNumbers;
  };
  const Case cases[] = {
      {u"Name, -City", true, false},     {u"${Name}, -${City}", false, false},
      {u"$3, -$5", false, true},         {u"-$5", false, true},
      {u"City, Id, -Code", true, false}, {u"${Street}", false, false},
  };
  // The flags in each row must fit the style of its text, since parsing accepts the styles alike
  // and only printing tells them apart.
  for (const Case& c : cases) {
    const TQvlSortDef def = ParseIndexText(columns, c.text);
    EXPECT_EQ(def.CalcSpecification(columns, c.readable, c.fieldNumbers, 0, false), c.text)
        << StringToUtf8(c.text);
  }
  // Equal text alone would not show that type codes and sizes were restored, so the layout is
  // compared too: type 1 with sizes 22 and 32.
  EXPECT_TRUE(SameSortDefLayout(ParseIndexText(columns, u"Name, -City"), NameCityIndex()));
}

// ---------------------------------------------------------------------------
// Coverage and layout

TEST(QvlSortDefCovers, PlainIndexes) {
  // Index levels are written as letters in the case names: A is column 1, B is 2, C is 3 and D is
  // 4.
  const TQvlSortDef abc = Index({Level(1, false), Level(2, false), Level(3, false)});
  const TQvlSortDef aMinusB = Index({Level(1, false), Level(2, true)});
  struct Case {
    const char* what;
    // The table only refers to the index, so abc and aMinusB must outlive it.
    const TQvlSortDef& index;
    TQvlSortDef asked;
    bool allowReverse;
    bool want, wantReverse;
  };
  // An index covers what is asked when that is a leading part of its levels, with directions all
  // equal or, if allowed, all opposite. For (-A,-B) both levels are flipped against (A,B,C), so a
  // backward scan serves. For (A,-B) only the second is flipped, and neither scan direction does.
  // An empty request is not covered.
  const Case cases[] = {
      {"(A,B) by (A,B,C)", abc, Index({Level(1, false), Level(2, false)}), false, true, false},
      {"(A,B,C) by (A,B,C)", abc, Index({Level(1, false), Level(2, false), Level(3, false)}),
       false, true, false},
      {"(A,-B) by (A,B,C)", abc, Index({Level(1, false), Level(2, true)}), true, false, false},
      {"(-A,-B) by (A,B,C)", abc, Index({Level(1, true), Level(2, true)}), true, true, true},
      {"(-A,-B) by (A,B,C) forwards only", abc, Index({Level(1, true), Level(2, true)}), false,
       false, false},
      {"(-A) by (A,B,C)", abc, Index({Level(1, true)}), true, true, true},
      {"(A,B,C,D) by (A,B,C)", abc,
       Index({Level(1, false), Level(2, false), Level(3, false), Level(4, false)}), false, false,
       false},
      {"(B) by (A,B,C)", abc, Index({Level(2, false)}), true, false, false},
      {"(A,C) by (A,B,C)", abc, Index({Level(1, false), Level(3, false)}), false, false, false},
      {"(-A,B) by (A,-B)", aMinusB, Index({Level(1, true), Level(2, false)}), true, true, true},
      {"(A,-B) by (A,-B)", aMinusB, Index({Level(1, false), Level(2, true)}), false, true, false},
      {"() by (A,B,C)", abc, Index({}), true, false, false},
  };
  for (const Case& c : cases) {
    // Starting from the opposite of the expected value proves that Covers sets the flag itself.
    // The flag is looked at only when the index covers the request.
    bool reverse = !c.wantReverse;
    EXPECT_EQ(c.index.Covers(c.asked, c.allowReverse, reverse), c.want) << c.what;
    if (c.want) {
      EXPECT_EQ(reverse, c.wantReverse) << c.what;
    }
  }
}

TEST(QvlSortDefCovers, CalculatedIndexes) {
  const TQvlSortDef upper(u"u", Calc(K::tesQuorvelPL, u"Upper(Name)"), false);
  const TQvlSortDef same(u"v", Calc(K::tesQuorvelPL, u"Upper(Name)"), true);
  const TQvlSortDef other(u"w", Calc(K::tesQuorvelPL, u"upper(Name)"), false);
  const TQvlSortDef sql(u"x", Calc(K::tesQuorvelSQL, u"Upper(Name)"), false);
  const TQvlSortDef textOnly(u"y", u"Upper(Name)", false, true);
  bool reverse = true;
  // Expression and kind decide here; the differing names and unique flags do not matter. The
  // comparison is exact, so "upper(Name)" does not match "Upper(Name)", nor does the same text as
  // SQL.
  EXPECT_TRUE(upper.Covers(same, true, reverse));
  EXPECT_FALSE(reverse);
  EXPECT_FALSE(upper.Covers(other, true, reverse));
  EXPECT_FALSE(upper.Covers(sql, true, reverse));
  // A definition that holds only its text, with no calculation yet, neither covers nor is covered,
  // even when the text is the same.
  EXPECT_FALSE(upper.Covers(textOnly, true, reverse));
  EXPECT_FALSE(textOnly.Covers(upper, true, reverse));
  EXPECT_FALSE(upper.Covers(Index({Level(1, false)}), true, reverse));
  // Calculated and plain indexes do not cover each other, whichever of the two is asked.
  EXPECT_FALSE(Index({Level(1, false)}).Covers(upper, true, reverse));
}

TEST(QvlSortDefLayout, EqualsComparesTheWholeLayout) {
  const TQvlSortDef a = NameCityIndex(true);
  bool reverse = true;
  EXPECT_TRUE(a.Equals(NameCityIndex(true), true, reverse));
  EXPECT_FALSE(reverse);
  // Unlike coverage, equality takes uniqueness into account.
  EXPECT_FALSE(a.Equals(NameCityIndex(false), false, reverse));
  TQvlSortDef shorter = NameCityIndex(true);
  // One byte of difference, 31 against 32 on the second level, is enough to make the layouts
  // unequal.
  shorter.Items[1].Size = 31;
  EXPECT_FALSE(a.Equals(shorter, false, reverse));
  TQvlSortDef reversed = NameCityIndex(true);
  reversed.Items[0].Descending = true;
  reversed.Items[1].Descending = false;
  EXPECT_FALSE(a.Equals(reversed, true, reverse));  // never by reversal
  TQvlSortDef varSize = NameCityIndex(true);
  varSize.IsVarSize = true;
  EXPECT_FALSE(SameSortDefLayout(a, varSize));

  const TQvlSortDef c1(u"c1", Calc(K::tesQuorvelPL, u"a+b"), false);
  const TQvlSortDef c2(u"c2", u"a+b", false, true);
  const TQvlSortDef c3(u"c3", u"A+b", false, true);
  // Layout comparison goes by the expression text, so a built calculation equals one that is only
  // kept as text, which Covers would refuse. Case still counts.
  EXPECT_TRUE(SameSortDefLayout(c1, c2));
  EXPECT_FALSE(SameSortDefLayout(c2, c3));
}

TEST(QvlSortDef, FieldsKeySizesAndCopies) {
  const TQvlSortDef def = NameCityIndex();
  EXPECT_TRUE(SortDefHasField(def, 5));
  EXPECT_FALSE(SortDefHasField(def, 4));
  // The key is the sum of the level sizes, 22 + 32 = 54. The entry adds the 4 bytes of the record
  // reference, giving 58.
  EXPECT_EQ(GetIndexKeySize(def, 6), 54);
  EXPECT_EQ(GetIndexInfoSize(def, 6), 58);

  // Field number 0 stands for the expression, not a column, which is why asking for field 0 below
  // must answer false.
  TQvlSortDef calculated(u"c", Calc(K::tesQuorvelPL, u"Upper(Name)"), true);
  calculated.LevelCount = 1;
  calculated.Items[0] = TQvlSortDefItem{1, 0, 41, false};
  EXPECT_FALSE(SortDefHasField(calculated, 0));
  EXPECT_EQ(GetIndexKeySize(calculated, 6), 41);
  // Below level 6 a calculated key has a fixed 256 bytes whatever its level says, so the same
  // definition gives 41 or 256 depending on the table level passed.
  EXPECT_EQ(GetIndexKeySize(calculated, 4), 256);
  EXPECT_EQ(GetIndexInfoSize(calculated, 4), 260);

  TQvlSortDef fresh(u"new");
  // With no levels the size is just the 4 bytes of the record reference.
  EXPECT_EQ(fresh.Size(), 4);
  EXPECT_EQ(fresh.LevelCount, 0);
  EXPECT_EQ(fresh.Calculation(), nullptr);

  calculated.SetSize(45);
  const auto copy = calculated.Clone();
  const auto& sortCopy = dynamic_cast<const TQvlSortDef&>(*copy);
  EXPECT_EQ(sortCopy.Name(), u"c");
  EXPECT_TRUE(sortCopy.IsUnique);
  EXPECT_TRUE(sortCopy.IsCalculated);
  EXPECT_EQ(sortCopy.Size(), 45);
  ASSERT_NE(sortCopy.Calculation(), nullptr);
  // The copy must own a calculation of its own; a shared pointer would tie it to the lifetime of
  // the original, which is cleared further down.
  EXPECT_NE(sortCopy.Calculation(), calculated.Calculation());
  EXPECT_EQ(sortCopy.Source(), u"Upper(Name)");
  EXPECT_TRUE(SameSortDefLayout(sortCopy, calculated));

  const TQvlSortDef textCopy(TQvlSortDef(u"t", u"a+b", false, true));
  EXPECT_EQ(textCopy.Source(), u"a+b");

  calculated.Clear();
  EXPECT_FALSE(calculated.IsCalculated);
  EXPECT_EQ(calculated.LevelCount, 0);
  EXPECT_EQ(calculated.Calculation(), nullptr);
}

// ---------------------------------------------------------------------------
// Vector form

TEST(QvlSortDefVector, UniqueTwoLevelIndexMatchesFixture) {
  const TVector want = LoadVectorFixture("unique_two_level_index.hex");
  TQvlSortDef def = Index({Level(3, false, 21, 1), Level(5, true, 31, 1)}, true);
  TVector got{};
  // The buffer starts out dirty so that bytes GetVectorData fails to write would show. Those after
  // the terminator must come out as zero.
  got.fill(0xAA);
  def.GetVectorData(got.data());
  EXPECT_EQ(got, want);
  // Ten slots of five bytes fill the 50-byte vector. After the last level, the final byte of the
  // next slot holds the terminator: with two levels that is 2 * 5 + 4 = 14, and 0xFF there means
  // unique.
  EXPECT_EQ(got[14], 0xFF);
  for (size_t i = 15; i < got.size(); ++i) EXPECT_EQ(got[i], 0) << i;

  TQvlSortDef back(u"back");
  // Set to false so that only the terminator in the vector can turn it on.
  back.IsUnique = false;
  back.SetVectorData(want.data(), nullptr, 4);
  EXPECT_TRUE(SameSortDefLayout(back, def));
}

TEST(QvlSortDefVector, CalculatedIndexMatchesFixture) {
  const TVector want = LoadVectorFixture("calculated_index.hex");
  TQvlSortDef def(u"c", Calc(K::tesQuorvelPL, u"Name + City"), false);
  def.LevelCount = 1;
  def.Items[0] = TQvlSortDefItem{1, 0, 41, false};
  TVector got{};
  def.GetVectorData(got.data());
  EXPECT_EQ(got, want);

  String madeFrom;
  int16_t madeAt = 0;
  TQvlSortDef back(u"back");
  // The factory receives the stored text and the table level given as last argument, and the
  // definition takes over the calculation it returns.
  back.SetVectorData(
      want.data(),
      [&](const String& source, int16_t level) {
        madeFrom = source;
        madeAt = level;
        return Calc(K::tesQuorvelPL, source);
      },
      3);
  EXPECT_EQ(madeFrom, u"Name + City");
  EXPECT_EQ(madeAt, 3);
  EXPECT_TRUE(back.IsCalculated);
  EXPECT_EQ(back.LevelCount, 1);
  EXPECT_EQ(back.Items[0].FieldNo, 0);
  EXPECT_EQ(back.Items[0].Size, 41);
  EXPECT_EQ(back.Items[0].DataType, 1);
  ASSERT_NE(back.Calculation(), nullptr);
  EXPECT_EQ(back.Source(), u"Name + City");

  // Without a factory the text is kept all the same.
  TQvlSortDef textOnly(u"t");
  // The kept text is what lets a definition be compared and printed before a calculation can be
  // built.
  textOnly.SetVectorData(want.data(), nullptr, 3);
  EXPECT_EQ(textOnly.Calculation(), nullptr);
  EXPECT_EQ(textOnly.Source(), u"Name + City");
}

TEST(QvlSortDefVector, LongExpressionsKeepTheirFirst44Characters) {
  // The text begins at byte 6, which leaves 50 - 6 = 44 bytes for it. Of these 54 characters the
  // last ten are lost, and character 43 lands in byte 49, the last one.
  const String text = u"Upper(LastName) + ', ' + Upper(FirstName) + ' ' + City";  // 54
  ASSERT_EQ(text.size(), 54u);
  TQvlSortDef def(u"c", Calc(K::tesQuorvelPL, text), false);
  def.LevelCount = 1;
  def.Items[0] = TQvlSortDefItem{1, 0, 100, false};
  TVector got{};
  def.GetVectorData(got.data());
  EXPECT_EQ(got[5], 54);  // the length byte tells the whole length
  EXPECT_EQ(got[6 + 43], static_cast<uint8_t>(text[43]));
  TQvlSortDef back(u"back");
  back.SetVectorData(got.data(), nullptr, 4);
  EXPECT_EQ(back.Source(), text.substr(0, 44));

  TVector damaged = got;
  damaged[5] = 0xFF;  // a length byte past the vector reads only what is there
  // The length byte now claims 255 characters, yet reading is capped at the 44 that fit.
  back.SetVectorData(damaged.data(), nullptr, 4);
  EXPECT_EQ(back.Source(), text.substr(0, 44));
}

TEST(QvlSortDefVector, LevelCountsAndUniqueness) {
  TVector got{};
  Index({Level(2, false, 4, 16)}, false).GetVectorData(got.data());
  // With one level the terminator sits at 1 * 5 + 4 = 9.
  EXPECT_EQ(got[9], 0);  // terminator of a non-unique index
  TQvlSortDef back(u"b");
  // Set to true so that the zero terminator has to clear it.
  back.IsUnique = true;
  back.SetVectorData(got.data(), nullptr, 4);
  EXPECT_FALSE(back.IsUnique);
  EXPECT_EQ(back.LevelCount, 1);

  TQvlSortDef ten(u"ten");
  // Odd values of i are descending, so the tenth level, i = 9, has field number 10 and the
  // descending flag.
  for (int16_t i = 0; i < 10; ++i) ten.Items[static_cast<size_t>(ten.LevelCount++)] = Level(i + 1, i % 2 == 1);
  ten.IsUnique = true;
  ten.GetVectorData(got.data());
  // Level 10 starts at 9 * 5 = 45 with the low byte of its field number. The flag is the top bit
  // of the high byte, so field 10 descending is stored as 10, 0x80.
  EXPECT_EQ(got[45], 10);
  EXPECT_EQ(got[46], 0x80);  // level 10 descending
  TQvlSortDef tenBack(u"tb");
  tenBack.IsUnique = true;  // no terminator: the flag stays as it is
  tenBack.SetVectorData(got.data(), nullptr, 4);
  EXPECT_EQ(tenBack.LevelCount, 10);
  EXPECT_TRUE(tenBack.IsUnique);
  EXPECT_TRUE(tenBack.Items[9].Descending);

  TQvlSortDef eleven = ten;
  // The definition itself can hold more levels than the vector form, so the limit of ten shows
  // only on writing, as error 61.
  eleven.Items[static_cast<size_t>(eleven.LevelCount++)] = Level(11, false);
  try {
    eleven.GetVectorData(got.data());
    FAIL() << "no error";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 61);
  }
}

TEST(QvlSortDefVector, DamagedSizesAreRefused) {
  TVector vector = LoadVectorFixture("unique_two_level_index.hex");
  // The size of level 2 lies in bytes 7 and 8, low byte first. The stored 31 is 0x1F, and with
  // 0xFF above it reads as 0xFF1F, or -225.
  vector[8] = 0xFF;  // size of level 2 becomes negative
  TQvlSortDef def(u"Orders_Name");
  try {
    def.SetVectorData(vector.data(), nullptr, 4);
    FAIL() << "no error";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 28);
    EXPECT_EQ(e.Message(), u"Inconsistent definition for index \"Orders_Name\"");
  }
  TVector calculated = LoadVectorFixture("calculated_index.hex");
  // A calculated index keeps its size in bytes 2 and 3: 41 is 0x29, and 0x8029 reads as -32727.
  // The size check must cover this form as well.
  calculated[3] = 0x80;
  EXPECT_THROW(def.SetVectorData(calculated.data(), nullptr, 4), EQvlEngine);
}

// Damaged vectors from a file: a seeded sweep pokes random and extreme bytes
// into both fixtures. Every result is the index error or a definition whose
// levels and text stay within the form. QVL_DAMAGE_SEED and QVL_DAMAGE_CASES
// widen the sweep by hand.
TEST(QvlSortDefVector, SeededDamageSweep) {
  const qvl_test::TDamageSweepSettings settings = qvl_test::ReadDamageSweepSettings(20261213u, 2000);
  std::mt19937 rng = settings.Rng();
  const int caseCount = settings.Cases;
  const TVector good[] = {LoadVectorFixture("unique_two_level_index.hex"),
                          LoadVectorFixture("calculated_index.hex")};
  const uint8_t extremes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  TQvlColumnDefs columns;
  MakeColumns(columns);
  int refused = 0;
  for (int i = 0; i < caseCount; ++i) {
    TVector vector = good[i % 2];
    // One to four bytes are changed, and two pokes may hit the same one. The order of the rng
    // calls in this loop is part of what a seed means: changing it gives other cases for the same
    // seed.
    const int pokes = 1 + static_cast<int>(rng() % 4);
    for (int p = 0; p < pokes; ++p) {
      const size_t at = rng() % vector.size();
      vector[at] = rng() % 2 ? extremes[rng() % 5] : static_cast<uint8_t>(rng());
    }
    TQvlSortDef def(u"damaged");
    try {
      def.SetVectorData(vector.data(),
                        [](const String& source, int16_t) { return Calc(K::tesQuorvelPL, source); },
                        4);
    } catch (const EQvlEngine& e) {
      // Error 28 is the only accepted refusal. Another EQvlEngine code fails here, and other
      // exception types are not caught and fail the test.
      EXPECT_EQ(e.Code(), 28) << "case " << i;
      ++refused;
      continue;
    }
    // These bounds are fatal assertions because the loop below uses LevelCount to index Items.
    ASSERT_GE(def.LevelCount, 0) << "case " << i;
    ASSERT_LE(def.LevelCount, kQvlSortDefVectorLevels) << "case " << i;
    for (int32_t l = 0; l < def.LevelCount; ++l)
      ASSERT_GE(def.Items[static_cast<size_t>(l)].Size, 0) << "case " << i;
    EXPECT_LE(def.Source().size(), 44u) << "case " << i;
    EXPECT_GE(GetIndexKeySize(def, 4), 0) << "case " << i;
    (void)def.CalcSpecification(columns, true, false, 2, false);
    // What was read writes back to a vector that reads the same again.
    TVector again{};
    def.GetVectorData(again.data());
    TQvlSortDef reread(u"again");
    // A vector with ten levels has no room for a terminator and leaves the flag as it was, so the
    // flag is carried over by hand to keep the comparison fair.
    reread.IsUnique = def.IsUnique;
    // No factory is needed, as layouts compare by expression text.
    reread.SetVectorData(again.data(), nullptr, 4);
    EXPECT_TRUE(SameSortDefLayout(reread, def)) << "case " << i;
  }
  // The sweep is only worth something when the checks are reached.
  EXPECT_GT(refused, caseCount / 50);
}

// ---------------------------------------------------------------------------
// Entries

TEST(QvlIndexEntries, FieldDataSizesOfVariableStringLevels) {
  // Types 1 and 18 are string levels with variable data, 16 is a number. The sizes 303 and 257 lie
  // around the point where a string needs two length bytes instead of one.
  TQvlSortDef def = Index({Level(3, false, 22, 1), Level(1, false, 5, 16), Level(6, false, 42, 18),
                           Level(7, false, 303, 1), Level(8, false, 257, 1)});
  def.IsVarSize = true;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t levelNo;
    bool hasNullByte;
    int16_t tableLevel;
    int32_t fieldSize;
    int32_t want;
  };
  // The size is the null byte, the length bytes and the characters: 1 + 1 + 5 = 7 for a string of
  // 5, 1 + 2 + 4 * 2 = 11 for a wide string of 4. NULL takes only its null byte. Below level 6 the
  // entry starts with a two-byte length even if a null byte is announced, so {5, 0} gives 2 + 5 =
  // 7. A damaged length is capped at the field size.
  const Case cases[] = {
      {"NULL string", {0, 9, 9}, 1, true, 6, 22, 1},
      {"string of 5", {1, 5}, 1, true, 6, 22, 7},
      {"string, no null byte", {5}, 1, false, 6, 21, 6},
      {"number level", {1, 0, 0, 0, 0}, 2, true, 6, 5, 5},
      {"wide string of 4", {1, 4, 0}, 3, true, 6, 42, 11},
      {"long string of 10", {1, 10, 0}, 4, true, 6, 303, 13},
      {"257 with null byte: one length byte", {1, 7}, 5, true, 6, 257, 9},
      {"257 without: two length bytes", {5, 0}, 5, false, 6, 257, 7},
      {"below level 6", {5, 0}, 1, true, 5, 22, 7},
      {"damaged wide length", {1, 0xFF, 0xFF}, 3, true, 6, 42, 42},
      {"damaged long length", {1, 0xFF, 0x7F}, 4, true, 6, 303, 303},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetIndexFieldDataSize(c.bytes.data(), def, c.levelNo, c.hasNullByte, c.tableLevel,
                                    c.fieldSize),
              c.want)
        << c.what;
  }
  def.IsVarSize = false;
  const uint8_t nullString[] = {0};
  // When the index is not of variable size a level takes its full field size, and the NULL in the
  // data makes no difference.
  EXPECT_EQ(GetIndexFieldDataSize(nullString, def, 1, true, 6, 22), 22);
  // Level numbers count from one, so 0 is out of range.
  EXPECT_THROW(GetIndexFieldDataSize(nullString, def, 0, true, 6, 22), EListError);
}

TEST(QvlIndexEntries, ClearKeepsTheRecordReference) {
  std::vector<uint8_t> entry{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  // The size includes the 4 reference bytes, so 12 clears 12 - 4 = 8 bytes. The thirteenth byte is
  // a guard against writing too far.
  ClearIndexInfo(entry.data(), 12);
  EXPECT_EQ(entry, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 13}));
  ClearIndexInfo(entry.data(), 4);
  // Sizes that leave nothing after the reference must clear nothing; for 0 the subtraction gives
  // -4, which must not be used as a length.
  ClearIndexInfo(entry.data(), 0);
  EXPECT_EQ(entry[0], 1);

  std::vector<uint8_t> copy(13, 0xEE);
  // Copying, unlike clearing, includes the record reference. The trailing 0xEE shows that it stops
  // after 12 bytes.
  CopyIndexInfo(copy.data(), entry.data(), 12);
  EXPECT_EQ(copy, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE}));
}

// ---------------------------------------------------------------------------
// Keys and checks

TEST(QvlCandidateKeyDef, ColumnsFromTheirText) {
  // Both ways of writing a name are accepted, and only the bare names are kept. The texts are
  // built from these names, so "$Name" comes back as "${Name}".
  TQvlCandidateKeyDef key(u"pk", u"$Name,{First Name}", true);
  ASSERT_EQ(key.ColumnCount(), 2);
  EXPECT_EQ(key.GetColumnName(0), u"Name");
  EXPECT_EQ(key.GetColumnName(1), u"First Name");
  EXPECT_EQ(key.ColumnNamesQvl(), u"${Name},${First Name}");
  EXPECT_EQ(key.ColumnNamesStr(), u"Name,First Name");
  EXPECT_TRUE(key.IsPrimaryKey());
  EXPECT_THROW(key.GetColumnName(2), EListError);

  key.AddColumnName(u"$City");
  EXPECT_EQ(key.ColumnNamesStr(), u"Name,First Name,City");
  key.SetIndexDef(std::make_unique<TQvlSortDef>(u"pkIndex"));
  const auto copy = key.Clone();
  const auto& keyCopy = dynamic_cast<const TQvlCandidateKeyDef&>(*copy);
  EXPECT_EQ(keyCopy.Name(), u"pk");
  EXPECT_EQ(keyCopy.ColumnNamesQvl(), key.ColumnNamesQvl());
  EXPECT_TRUE(keyCopy.IsPrimaryKey());
  // A cloned key does not carry its index definition along; code that needs one on the copy has to
  // set it again.
  EXPECT_EQ(keyCopy.IndexDef(), nullptr);

  // An opening brace without its partner still yields a column, so the count stays at three, and
  // blanks around a name are dropped.
  TQvlCandidateKeyDef braces(u"k", u"{, $Plain , {", false);
  EXPECT_EQ(braces.ColumnCount(), 3);
  EXPECT_EQ(braces.GetColumnName(1), u"Plain");
  EXPECT_EQ(braces.GetColumnName(2), u"");
}

TEST(QvlCandidateKeyDef, KeySpecIsCutAndTerminated) {
  TQvlCandidateKeyDef key(u"pk", u"$Name,{First Name}", true);
  TQvlKeySpec spec;
  // Filling the record with a non-zero byte makes a missing terminator visible, because the String
  // conversions below read up to the first zero.
  std::fill(reinterpret_cast<uint8_t*>(&spec), reinterpret_cast<uint8_t*>(&spec) + sizeof spec,
            uint8_t{0x5A});
  key.GetKeySpec(spec);
  EXPECT_TRUE(spec.IsPrimaryKey);
  EXPECT_EQ(String(spec.Name), u"pk");
  // A name with a space is put in quotes here, while ColumnNamesStr above leaves it bare.
  EXPECT_EQ(String(spec.Fields), u"Name,\"First Name\"");

  String longName(50, u'n');
  String columns;
  // Forty names of 9 characters and 39 commas make 399 characters, well past the 255 that Fields
  // holds. The cut is by length and may fall inside a name.
  for (int i = 0; i < 40; ++i) columns += (i ? u"," : u"") + String(9, char16_t(u'a' + i % 26));
  TQvlCandidateKeyDef big(longName, columns, false);
  big.GetKeySpec(spec);
  EXPECT_FALSE(spec.IsPrimaryKey);
  EXPECT_EQ(String(spec.Name), String(40, u'n'));
  EXPECT_EQ(String(spec.Fields).size(), 255u);
  EXPECT_EQ(String(spec.Fields), columns.substr(0, 255));
}

TEST(QvlCheckDef, CloneCopiesTheCondition) {
  TQvlCheckDef check(u"positive", std::make_unique<TTestCondition>(K::tesQuorvelSQL, u"Qty > 0",
                                                                   nullptr));
  const auto copy = check.Clone();
  const auto& checkCopy = dynamic_cast<const TQvlCheckDef&>(*copy);
  EXPECT_EQ(checkCopy.Name(), u"positive");
  ASSERT_NE(checkCopy.Condition(), nullptr);
  // The condition is cloned as well, so each check owns its own and can be destroyed
  // independently.
  EXPECT_NE(checkCopy.Condition(), check.Condition());
  EXPECT_EQ(checkCopy.Condition()->Source(), u"Qty > 0");
  EXPECT_EQ(checkCopy.Condition()->Syntax(), K::tesQuorvelSQL);

  TQvlCheckDef empty(u"none", nullptr);
  // A check without a condition must clone too. The clone is a temporary that lives until the end
  // of this statement, so the reference to it must not be kept.
  EXPECT_EQ(dynamic_cast<const TQvlCheckDef&>(*empty.Clone()).Condition(), nullptr);
}

TEST(QvlTypeDef, CloneCopiesCodes) {
  // The two codes differ so that a copy which mixed them up would be noticed.
  TQvlTypeDef def(u"Money", 3, 20);
  const auto copy = def.Clone();
  const auto& typeCopy = dynamic_cast<const TQvlTypeDef&>(*copy);
  EXPECT_EQ(typeCopy.Name(), u"Money");
  EXPECT_EQ(typeCopy.TypeCode, 3);
  EXPECT_EQ(typeCopy.SuperTypeCode, 20);
}

}  // namespace
}  // namespace engine
