// Column definitions: class, options and size by type, nullability and
// level changes, calculation purposes, positions of a column list, and the
// in-process stream form of every kind.
#include "engine/storage/schema/QvlColumnDefs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <typeinfo>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/types/QvlEnumType.h"
#include "engine/storage/types/QvlStringType.h"
#include "platform/rtl/Exception.h"
#include "tests/engine/storage/schema/LanguageDoubles.h"
#include "tests/engine/storage/schema/SchemaTypes.h"
#include "tests/support/DamageSweep.h"

namespace engine {
namespace {

using platform::rtl::EListError;
using platform::rtl::EReadError;
using platform::rtl::StringToUtf8;
using test::TimeType;
using test::TTestCalculation;
using test::Type;
using test::Varchar;
using test::WideVarchar;
using K = TQvlExpressionSyntax;

// A column definition derives its class, option bits and byte size from a data type; a list then
// gives definitions their positions, and a stream carries them out and back. Data types are shared
// cache entries, so the tests compare them by pointer and the stream stores a type's identity
// number. Options appear as plain numbers: 32 marks a nullable column, 8 a null byte in the
// record, 64 the unique id of a record id column, while 1 and 4 steer the calculation's purpose.
// The helper here makes a calculation without a function, enough for tests that look at source and
// ownership but never calculate.
std::unique_ptr<TQvlCalculation> Calc(const String& source) {
  return std::make_unique<TTestCalculation>(K::tesQuorvelSQL, source, Type(kQvlTypeLongInt, true),
                                            nullptr);
}

TEST(QvlColumnDef, CreateColumnDefChoosesClassOptionsAndSize) {
  struct Case {
    const char* what;
    const TQvlDataType* type;
    uint16_t options;
    // A reference is enough, since type_info objects live until the program ends.
    const std::type_info& cls;
    uint32_t wantOptions;
    int16_t wantSize;
  };
  // Sizes add up from the data, a length-dependent overhead and the null byte. VARCHAR(20) needs
  // 20 + 1 = 21, or 22 when nullable. The overhead grows to two bytes above 255 characters: 255 +
  // 1 + 1 = 257, but 256 + 2 + 1 = 259. Wide text takes two bytes a character, so WideString(10)
  // gives 20 + 2 + 1 = 23. Memo, Blob and the level 6 Date are nullable without a null byte, so
  // they keep option 32 and four bytes.
  const Case cases[] = {
      {"nullable VARCHAR(20)", Varchar(20, true), 32, typeid(TQvlTextColumnDef), 40, 22},
      {"VARCHAR(20)", Varchar(20, false), 0, typeid(TQvlTextColumnDef), 0, 21},
      {"nullable VARCHAR(256)", Varchar(256, true), 32, typeid(TQvlTextColumnDef), 40, 259},
      {"nullable VARCHAR(255)", Varchar(255, true), 32, typeid(TQvlTextColumnDef), 40, 257},
      {"nullable WideString(10)", WideVarchar(10, true), 32, typeid(TQvlTextColumnDef), 40, 23},
      {"nullable Char", Type(kQvlTypeChar, true), 32, typeid(TQvlTextColumnDef), 40, 2},
      {"nullable Memo", Type(kQvlTypeMemo, true), 32, typeid(TQvlTextColumnDef), 32, 4},
      {"nullable WideMemo", Type(kQvlTypeWideMemo, true), 32, typeid(TQvlTextColumnDef), 32, 4},
      {"nullable Blob", Type(kQvlTypeBlob, true), 32, typeid(TQvlColumnDef), 32, 4},
      {"null type", Type(kQvlTypeNull, true), 0, typeid(TQvlColumnDef), 8, 2},
      {"nullable Float", Type(kQvlTypeFloat, true), 32, typeid(TQvlNumberColumnDef), 40, 9},
      {"Int16", Type(kQvlTypeInt16, false), 0, typeid(TQvlColumnDef), 0, 2},
      {"nullable LongInt", Type(kQvlTypeLongInt, true), 32, typeid(TQvlColumnDef), 40, 5},
      {"nullable Date at level 6", Type(kQvlTypeDate, true), 32, typeid(TQvlColumnDef), 32, 4},
      {"RecordId", Type(kQvlTypeRecordId, false), 64, typeid(TQvlRecordIdColumnDef), 64, 4},
      {"Link", Type(kQvlTypeLink, false), 0, typeid(TQvlAdlColumnDef), 0, 4},
      {"Relation", Type(kQvlTypeRelation, false), 0, typeid(TQvlAdlColumnDef), 0, 0},
      {"Time precision 3", TimeType(3, false), 0, typeid(TQvlTimeColumnDef), 0, 4},
      {"Time precision 5", TimeType(5, false), 0, typeid(TQvlTimeColumnDef), 0, 2},
      {"nullable Time precision 1", TimeType(1, true), 32, typeid(TQvlTimeColumnDef), 40, 3},
      {"nullable Guid", Type(kQvlTypeGuid, true), 32, typeid(TQvlColumnDef), 40, 17},
  };
  for (const Case& c : cases) {
    // The trace names the row in a failure message, as the checks below are shared by the whole
    // table.
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.type, nullptr);
    const auto def = TQvlColumnDef::CreateColumnDef(u"C", c.type, c.options);
    ASSERT_NE(def, nullptr);
    // Applied to a reference to a polymorphic object, typeid gives the class actually created, not
    // the declared base class.
    const TQvlColumnDef& ref = *def;
    EXPECT_EQ(typeid(ref), c.cls);
    EXPECT_EQ(def->Options, c.wantOptions);
    EXPECT_EQ(def->Size, c.wantSize);
    // A new definition stands at 0 until a column list places it.
    EXPECT_EQ(def->Position, 0);
    EXPECT_EQ(def->BaseRltnIdx, 0);
    EXPECT_EQ(def->BaseFieldNo, 0);
  }
}

TEST(QvlColumnDef, NullTypeBecomesNullableByteOfItsLevel) {
  const auto def = TQvlColumnDef::CreateColumnDef(u"N", Type(kQvlTypeNull, true, 4), 0);
  ASSERT_NE(def, nullptr);
  // The substitute type keeps the level of the null type, here 4. With its null byte it takes the
  // two bytes listed in the table above.
  EXPECT_EQ(def->DataType, Type(kQvlTypeByte, true, 4));
  EXPECT_TRUE(def->HasNullByte());
}

TEST(QvlColumnDef, TypesWithoutColumnsGiveNoDefinition) {
  // The factory answers a missing type with null; the list's Add turns the same case into an error
  // that names the column.
  EXPECT_EQ(TQvlColumnDef::CreateColumnDef(u"X", nullptr, 0), nullptr);
  TQvlColumnDefs defs;
  try {
    defs.Add(u"Mystery", nullptr, 0);
    FAIL() << "no error";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 144);
    EXPECT_EQ(e.Message(), u"Type of column, parameter or variable \"Mystery\" is not known");
  }
  // The failed Add left nothing behind in the list.
  EXPECT_EQ(defs.Count(), 0);
  // A missing definition is refused as well, but with the list's own error class.
  EXPECT_THROW(defs.Add(std::unique_ptr<TQvlColumnDef>()), EListError);
}

TEST(QvlColumnDef, UnboundedTextTypesAreRefusedAsColumns) {
  try {
    // A length of 0 means unbounded and is held as 2147483647, so the range check in the
    // constructor refuses it.
    TQvlTextColumnDef def(u"T", Varchar(0, false), 0);
    FAIL() << "no error";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 189);
    EXPECT_EQ(e.Message(),
              u"String type has a length of 2147483647, which is outside the allowed range of 1 "
              u"to 32764");
  }
  try {
    // The wide limit is half the narrow one, 32764 / 2 = 16382, because a character takes two
    // bytes.
    TQvlTextColumnDef def(u"W", WideVarchar(0, false), 0);
    FAIL() << "no error";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 189);
    EXPECT_EQ(e.Message(),
              u"String type has a length of 2147483647, which is outside the allowed range of 1 "
              u"to 16382");
  }
}

TEST(QvlColumnDef, TextColumnsKeepTheirCollationName) {
  const auto* type = dynamic_cast<const TQvlStringType*>(Varchar(30, true, 6, u"German_CI"));
  ASSERT_NE(type, nullptr);
  const auto plain = TQvlColumnDef::CreateColumnDef(u"A", type, 32);
  // With no name given, the collation comes from the string type.
  EXPECT_EQ(dynamic_cast<TQvlTextColumnDef&>(*plain).CollationName(), u"German_CI");
  EXPECT_EQ(plain->Collation(), u"German_CI");
  EXPECT_EQ(dynamic_cast<TQvlTextColumnDef&>(*plain).MaxLen(), 30);

  // An explicit name wins over the type's German_CI. Options and size are still derived: 32
  // becomes 40, and 30 + 1 + 1 makes 32 bytes.
  const auto named = TQvlColumnDef::CreateStringColumnDef(u"B", type, 32, u"Other");
  EXPECT_EQ(named->CollationName(), u"Other");
  EXPECT_EQ(named->Options, 40u);
  EXPECT_EQ(named->Size, 32);

  const auto* memo = dynamic_cast<const TQvlStringType*>(Type(kQvlTypeMemo, true));
  ASSERT_NE(memo, nullptr);
  // A null byte asked for by the caller is taken away again, since a memo has none: 8 | 32 goes in
  // and 32 comes out.
  EXPECT_EQ(TQvlColumnDef::CreateStringColumnDef(u"M", memo, 8 | 32, u"")->Options, 32u);

  const auto number = TQvlColumnDef::CreateColumnDef(u"N", Type(kQvlTypeLongInt, true), 32);
  // A column without text answers the collation queries with neutral values, so callers can ask
  // without testing the class first.
  EXPECT_EQ(number->Collation(), u"");
  EXPECT_EQ(number->LocaleId(), 0u);
  EXPECT_EQ(number->StrCmpOptions(), TStrCmpOptions{});
}

TEST(QvlColumnDef, CalculationPurposesFollowOptions) {
  using P = TQvlCalculationPurpose;
  struct Case {
    uint32_t options;
    bool withCalculation;
    TQvlCalculationPurposes want;
  };
  // Bits 1 and 4 decide together: both give appending, 1 alone gives updating, and without bit 1
  // the calculation serves as initialization, whether 4 is set or not. Without a calculation the
  // set is empty whatever the options say.
  const Case cases[] = {
      {5, true, {P::clpAppending}},  {1, true, {P::clpUpdating}},
      {0, true, {P::clpInitialization}}, {4, true, {P::clpInitialization}},
      {5, false, {}},                {0, false, {}},
  };
  for (const Case& c : cases) {
    TQvlColumnDef def(u"C", Type(kQvlTypeLongInt, true), c.options);
    if (c.withCalculation) def.SetCalculation(Calc(u"a+b"));
    EXPECT_EQ(def.CalculationPurposes(), c.want) << c.options << " " << c.withCalculation;
    EXPECT_EQ(def.CalculationSource(), c.withCalculation ? u"a+b" : u"");
  }
}

TEST(QvlColumnDef, SetNullableFollowsTheNewType) {
  TQvlColumnDef def(u"C", Type(kQvlTypeLongInt, false), 0);
  EXPECT_EQ(def.Size, 4);
  // Type, options and size must move together. Going nullable sets 32 and 8 and adds one byte, 4
  // to 5; the call back below undoes all three.
  def.SetNullable(true, 6);
  EXPECT_EQ(def.DataType, Type(kQvlTypeLongInt, true));
  EXPECT_EQ(def.Options, 40u);
  EXPECT_EQ(def.Size, 5);
  def.SetNullable(false, 6);
  EXPECT_EQ(def.DataType, Type(kQvlTypeLongInt, false));
  EXPECT_EQ(def.Options, 0u);
  EXPECT_EQ(def.Size, 4);

  TQvlColumnDef memo(u"M", Type(kQvlTypeMemo, false), 1);
  // Bit 1 was set beforehand and survives, so 1 becomes 33. The size stays 4 because no null byte
  // is added.
  memo.SetNullable(true, 6);
  EXPECT_EQ(memo.Options, 33u);  // nullable, never a null byte
  EXPECT_EQ(memo.Size, 4);
}

TEST(QvlColumnDef, SetTableLevelChangesTypeNotSize) {
  // A date with a null byte, as a level-5 header describes it.
  TQvlColumnDef date(u"D", TQvlDateTimeType::Obtain(kQvlTypeDate, true, 4, true, 5), 40);
  // The size is taken before the level change so that the check below can show it did not move.
  const int16_t size = date.Size;
  // At level 6 a date has no null byte, so bit 8 is dropped and 40 becomes 32. Size still says 5,
  // so after this call it cannot be worked out from type and options.
  date.SetTableLevel(6);
  EXPECT_EQ(date.DataType, Type(kQvlTypeDate, true, 6));
  EXPECT_EQ(size, 5);
  EXPECT_EQ(date.Options, 32u);
  EXPECT_EQ(date.Size, size);

  TQvlColumnDef number(u"N", Type(kQvlTypeLongInt, true, 4), 40);
  // A LongInt keeps its null byte at level 6, so the type alone is exchanged.
  number.SetTableLevel(6);
  EXPECT_EQ(number.DataType, Type(kQvlTypeLongInt, true, 6));
  EXPECT_EQ(number.Options, 40u);
}

TEST(QvlColumnDef, NumberColumnScale) {
  TQvlNumberColumnDef def(u"F", TQvlDataType::GetFloatType(kQvlTypeFloat, true, 2, 6), 40);
  EXPECT_EQ(def.Scale(), 2);
  EXPECT_EQ(def.Precision(), 15);
  // The scale is part of the data type, so a new scale means another type. The checks after it
  // make sure that nullability and level are carried over.
  def.SetScale(4);
  EXPECT_EQ(def.Scale(), 4);
  EXPECT_TRUE(def.DataType->Nullable());
  EXPECT_EQ(def.DataType->Level(), 6);
}

TEST(QvlColumnDef, EnumColumnValuesAndNames) {
  TQvlEnumColumnDef def(u"Colour", u"Red,Green,Blue", 32, 6);
  EXPECT_EQ(def.ColumnType(), kQvlTypeEnum);
  EXPECT_TRUE(def.DataType->Nullable());
  // The argument is the separator of the returned list and may differ from the comma used in the
  // definition.
  EXPECT_EQ(def.CalcEnumValueList(u';'), u"Red;Green;Blue");
  // Values count from 1 in the order of the names, and case is ignored, so green is 2.
  EXPECT_EQ(def.GetEnumValue(u"green"), 2);
  EXPECT_EQ(def.GetEnumValue(String(1, char16_t{3})), 3);   // the code, names unread
  // A single low character is taken as the value itself and is not checked against the list: 15
  // comes back although there are three names.
  EXPECT_EQ(def.GetEnumValue(String(1, char16_t{15})), 15);
  // An unknown name gives 0, which is no name's value.
  EXPECT_EQ(def.GetEnumValue(u"Yellow"), 0);
  // One byte in all, although the column is nullable.
  EXPECT_EQ(def.Size, 1);
}

TEST(QvlColumnDef, RecordIdAndLinkColumns) {
  TQvlRecordIdColumnDef plain(u"Id", Type(kQvlTypeRecordId, false), 0);
  EXPECT_EQ(plain.IndexSpec, u"");
  EXPECT_EQ(plain.StartValue, 0);
  TQvlRecordIdColumnDef withSpec(u"Id", Type(kQvlTypeRecordId, false), 0, u"Name");
  // The presence of an index specification moves the start value from 0 to 1.
  EXPECT_EQ(withSpec.StartValue, 1);
  // The setter works on option bit 64, so the flag travels wherever the options are copied or
  // stored.
  withSpec.SetUniqueIdInfo(true);
  EXPECT_EQ(withSpec.Options, 64u);
  EXPECT_TRUE(withSpec.UniqueIdInfo());
  withSpec.SetUniqueIdInfo(false);
  EXPECT_EQ(withSpec.Options, 0u);

  TQvlAdlColumnDef link(u"Customer", Type(kQvlTypeLink, false), 0, u"Customers");
  // Numbers found by resolving the link are set here to show that Clone drops them, while the
  // table name they can be found from is kept.
  link.LinkedRltnIdx = 3;
  link.RelatedRltnIdx = 4;
  link.LinkIndexNo = 2;
  link.LinkColumnNo = 5;
  const auto copy = link.Clone();
  const auto& copied = dynamic_cast<const TQvlAdlColumnDef&>(*copy);
  EXPECT_EQ(copied.LinkedTable, u"Customers");
  EXPECT_EQ(copied.LinkedRltnIdx, 0);  // resolved again when the tables open
  EXPECT_EQ(copied.LinkIndexNo, 0);
  EXPECT_EQ(copied.StartValue(), 1);
}

TEST(QvlColumnDef, CloneKeepsClassFieldsAndAnOwnCalculation) {
  // The options are 41 in all, null byte, nullable and bit 1, so the copy has several bits to
  // preserve.
  TQvlTextColumnDef def(u"Name", Varchar(20, true), 40 | 1, u"German_CI");
  def.Position = 12;
  def.BaseRltnIdx = 3;
  def.BaseFieldNo = 7;
  def.SetCalculation(Calc(u"Upper(x)"));
  const auto copy = def.Clone();
  // The factory result is typed as the base class; the cast proves that Clone made a text column
  // and gives access to its collation.
  const auto* text = dynamic_cast<const TQvlTextColumnDef*>(copy.get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->Name, u"Name");
  EXPECT_EQ(text->DataType, def.DataType);
  EXPECT_EQ(text->Options, def.Options);
  EXPECT_EQ(text->Size, def.Size);
  EXPECT_EQ(text->Position, 12);
  // The base relation and field are copied, unlike the resolved indexes of a link column.
  EXPECT_EQ(text->BaseRltnIdx, 3);
  EXPECT_EQ(text->BaseFieldNo, 7);
  EXPECT_EQ(text->CollationName(), u"German_CI");
  ASSERT_NE(text->Calculation(), nullptr);
  // The pointers must differ: both definitions own their calculation, and a shared one would be
  // destroyed twice.
  EXPECT_NE(text->Calculation(), def.Calculation());
  EXPECT_EQ(text->CalculationSource(), u"Upper(x)");
}

// ---------------------------------------------------------------------------
// Column lists

std::unique_ptr<TQvlColumnDef> Sized(const String& name, int16_t size) {
  auto def = std::make_unique<TQvlColumnDef>(name, Type(kQvlTypeLongInt, true), 40);
  // The size is overwritten after construction, so the list tests can work with round numbers that
  // do not fit the type.
  def->Size = size;
  return def;
}

std::vector<int32_t> Positions(const TQvlColumnDefs& defs) {
  std::vector<int32_t> positions;
  // Reads the stored positions without asking the list to recompute them, so stale values stay
  // visible to the tests.
  for (int32_t i = 0; i < defs.Count(); ++i) positions.push_back(defs.GetColumnDef(i)->Position);
  return positions;
}

TEST(QvlColumnDefs, PositionsFollowAddDeleteAndChange) {
  TQvlColumnDefs defs;
  EXPECT_EQ(defs.RecordSize(), 0);
  defs.Add(Sized(u"A", 5));
  defs.Add(Sized(u"B", 2));
  defs.Add(Sized(u"C", 9));
  // A position is the sum of the sizes before it: 0, then 5, then 5 + 2 = 7. The record size is
  // the full sum, 16.
  EXPECT_EQ(Positions(defs), (std::vector<int32_t>{0, 5, 7}));
  EXPECT_EQ(defs.RecordSize(), 16);

  defs.Delete(1);
  // Delete leaves C at 7, with a gap where B was. Positions close up when ColumnDefChanged is
  // called, which moves C to 5 and gives 5 + 9 = 14 bytes.
  EXPECT_EQ(Positions(defs), (std::vector<int32_t>{0, 7}));
  defs.ColumnDefChanged();
  EXPECT_EQ(Positions(defs), (std::vector<int32_t>{0, 5}));
  EXPECT_EQ(defs.RecordSize(), 14);

  // A changed column moves those after it once the list is told.
  defs.GetColumnDef(0)->Size = 3;
  // The list cannot notice a write to a definition's Size, so the caller has to report it; A
  // shrinks from 5 to 3 and C follows to 3.
  defs.ColumnDefChanged();
  EXPECT_EQ(Positions(defs), (std::vector<int32_t>{0, 3}));

  // Replace recomputes on its own, without ColumnDefChanged: C moves to 10 and the record takes 10
  // + 9 = 19 bytes.
  defs.Replace(0, Sized(u"Z", 10));
  EXPECT_EQ(Positions(defs), (std::vector<int32_t>{0, 10}));
  EXPECT_EQ(defs.RecordSize(), 19);

  defs.Clear();
  EXPECT_EQ(defs.Count(), 0);
  EXPECT_EQ(defs.RecordSize(), 0);
}

TEST(QvlColumnDefs, FindByBuiltInCollation) {
  TQvlColumnDefs defs;
  defs.Add(u"Stra\u00DFe", Varchar(40, true), 32);  // Straße
  defs.Add(u"Nummer", Type(kQvlTypeLongInt, true), 32);
  defs.Add(u"Ort", Varchar(40, true), 32);
  // The search ignores case and treats the sharp s as equal to SS, so a plain comparison of code
  // units would not find this column.
  EXPECT_EQ(defs.Find(u"STRASSE"), 0);
  EXPECT_EQ(defs.Find(u"ort"), 2);
  EXPECT_EQ(defs.Find(u"Land"), -1);
  // The search goes by the column's type and returns the first match in list order; Ort has the
  // same type but comes later.
  EXPECT_EQ(defs.FindFirst(kQvlTypeString), defs.GetColumnDef(0));
  EXPECT_EQ(defs.FindFirst(kQvlTypeFloat), nullptr);
  // Three columns have the indexes 0 to 2, so the count itself is already out of range.
  EXPECT_THROW(defs.GetColumnDef(3), EListError);
  EXPECT_THROW(defs.Replace(5, Sized(u"X", 1)), EListError);
}

// ---------------------------------------------------------------------------
// Stream form

std::unique_ptr<TQvlColumnDef> RoundTrip(const TQvlColumnDef& def) {
  TmkMemoryStream stream;
  def.SaveToStream(stream);
  // Writing leaves the position at the end, so it has to go back to the start before reading.
  stream.SetPosition(0);
  auto back = TQvlColumnDef::ReadColumnDef(stream);
  // Bytes left over would be taken for the start of whatever follows in a longer stream. An EXPECT
  // is used because an ASSERT cannot return from a function that has a result.
  EXPECT_EQ(stream.GetPosition(), stream.GetSize()) << "the whole form is read back";
  return back;
}

TEST(QvlColumnDefStream, EveryKindRoundTrips) {
  std::vector<std::unique_ptr<TQvlColumnDef>> defs;
  defs.push_back(TQvlColumnDef::CreateColumnDef(u"Text", Varchar(20, true), 32));
  defs.push_back(TQvlColumnDef::CreateColumnDef(u"Wide", WideVarchar(12, false), 0));
  defs.push_back(TQvlColumnDef::CreateColumnDef(u"Memo", Type(kQvlTypeMemo, true), 32));
  defs.push_back(TQvlColumnDef::CreateColumnDef(
      u"Price", TQvlDataType::GetFloatType(kQvlTypeFloat, true, 3, 6), 32));
  defs.push_back(TQvlColumnDef::CreateColumnDef(u"At", TimeType(3, true), 32));
  defs.push_back(std::make_unique<TQvlAdlColumnDef>(u"Owner", Type(kQvlTypeLink, false), 0,
                                                    u"People"));
  defs.push_back(std::make_unique<TQvlAdlColumnDef>(u"Tags", Type(kQvlTypeRelation, false), 0,
                                                    u"Tag List"));
  defs.push_back(std::make_unique<TQvlRecordIdColumnDef>(u"_Id", Type(kQvlTypeRecordId, false),
                                                         64, u"Name,-City"));
  defs.push_back(std::make_unique<TQvlEnumColumnDef>(u"Colour", u"Red,Green,Blue", 32, 6));
  defs.push_back(TQvlColumnDef::CreateColumnDef(u"Count", Type(kQvlTypeInt64, true), 32 | 1));
  defs.push_back(TQvlColumnDef::CreateColumnDef(u"Day", Type(kQvlTypeDate, true), 32));
  defs.push_back(TQvlColumnDef::CreateColumnDef(u"Key", Type(kQvlTypeGuid, false), 0));
  // A size that no Guid column would get shows that reading takes the stored number.
  defs.back()->Size = 99;  // stored as it is, not recomputed
  for (const auto& def : defs) {
    ASSERT_NE(def, nullptr);
    SCOPED_TRACE(StringToUtf8(def->Name));
    const auto back = RoundTrip(*def);
    ASSERT_NE(back, nullptr);
    const TQvlColumnDef& a = *def;
    const TQvlColumnDef& b = *back;
    // The class is not handed to ReadColumnDef, so it has to be found again from the stored form.
    EXPECT_EQ(typeid(b), typeid(a));
    EXPECT_EQ(b.Name, a.Name);
    // A pointer comparison suffices: the identity in the stream leads back to the same cached
    // type.
    EXPECT_EQ(b.DataType, a.DataType);
    EXPECT_EQ(b.Options, a.Options);
    EXPECT_EQ(b.Size, a.Size);
    // The linked table and the index specification belong to single classes, so they are compared
    // after a cast.
    if (const auto* link = dynamic_cast<const TQvlAdlColumnDef*>(&a)) {
      EXPECT_EQ(dynamic_cast<const TQvlAdlColumnDef&>(b).LinkedTable, link->LinkedTable);
    }
    if (const auto* id = dynamic_cast<const TQvlRecordIdColumnDef*>(&a)) {
      EXPECT_EQ(dynamic_cast<const TQvlRecordIdColumnDef&>(b).IndexSpec, id->IndexSpec);
    }
  }
}

TEST(QvlColumnDefStream, LayoutOfTheCommonPart) {
  const auto def = TQvlColumnDef::CreateColumnDef(u"Ab", Varchar(20, true), 32);
  TmkMemoryStream stream;
  def->SaveToStream(stream);
  // The parts are type identity 4, name length 4, two characters of two bytes each 4, options 4
  // and size 2, which makes 18 bytes.
  ASSERT_EQ(stream.GetSize(), 4 + 4 + 4 + 4 + 2);
  const uint8_t* m = stream.Memory();
  EXPECT_EQ(static_cast<uint32_t>(TmkMemory::ReadInt32(m, 0)),
            TQvlColumnDef::DataTypeIdentity(def->DataType));
  const std::vector<uint8_t> rest(m + 4, m + 18);
  // Numbers are stored low byte first. The name length counts characters, so it is 2 and not 4;
  // 0x28 is options 40 and 0x16 is size 22.
  EXPECT_EQ(rest, (std::vector<uint8_t>{0x02, 0, 0, 0, 'A', 0, 'b', 0, 0x28, 0, 0, 0, 0x16, 0}));
}

TEST(QvlColumnDefStream, TypeIdentityIsThePlaceInTheCache) {
  const TQvlDataType* type = Varchar(33, true);
  const uint32_t identity = TQvlColumnDef::DataTypeIdentity(type);
  // Zero is kept for "no type", so a real type has a larger number.
  EXPECT_GT(identity, 0u);
  EXPECT_EQ(TQvlColumnDef::DataTypeOfIdentity(identity), type);
  EXPECT_EQ(TQvlColumnDef::DataTypeIdentity(nullptr), 0u);
  EXPECT_EQ(TQvlColumnDef::DataTypeOfIdentity(0), nullptr);
  // An identity beyond the cache gives null and no exception; ReadColumnDef is what turns it into
  // a stream error.
  EXPECT_EQ(TQvlColumnDef::DataTypeOfIdentity(0x7FFFFFFF), nullptr);
}

TEST(QvlColumnDefStream, DamagedFormsRaiseStreamErrors) {
  TQvlEnumColumnDef def(u"Colour", u"Red,Green", 32, 6);
  TmkMemoryStream stream;
  def.SaveToStream(stream);
  const int64_t size = stream.GetSize();
  // Every cut short form is refused.
  for (int64_t cut = 0; cut < size; ++cut) {
    TmkMemoryStream copy;
    copy.WriteBuffer(stream.Memory(), static_cast<int32_t>(cut));
    copy.SetPosition(0);
    // The cut runs from 0 to one byte short of the whole, so a break inside a number, the name or
    // the enum part is tried as well.
    EXPECT_THROW(TQvlColumnDef::ReadColumnDef(copy), EReadError) << cut;
  }
  // A huge name length and a negative item count.
  TmkMemoryStream huge;
  // The first four bytes are kept so that the type is found and reading gets as far as the name
  // length.
  huge.WriteBuffer(stream.Memory(), 4);
  WriteStreamInt32(huge, 0x7FFFFFF0);
  huge.SetPosition(0);
  EXPECT_THROW(TQvlColumnDef::ReadColumnDef(huge), EReadError);

  TmkMemoryStream negative;
  negative.WriteBuffer(stream.Memory(), static_cast<int32_t>(size));
  // The count follows the common part: identity 4, name length 4, the six characters of Colour 12,
  // options 4 and size 2, so it lies at 26. A longer name or a new field in front of it would move
  // this offset.
  const int64_t countAt = 4 + 4 + 2 * 6 + 4 + 2;
  negative.SetPosition(countAt);
  // As a signed 16-bit number, 0xFFFF is -1.
  WriteStreamWord(negative, 0xFFFF);
  negative.SetPosition(0);
  EXPECT_THROW(TQvlColumnDef::ReadColumnDef(negative), EReadError);

  // An identity the cache does not have.
  TmkMemoryStream unknown;
  WriteStreamInt32(unknown, 0x7FFFFFF0);
  unknown.SetPosition(0);
  EXPECT_THROW(TQvlColumnDef::ReadColumnDef(unknown), EReadError);
}

// A damaged stream form: random bytes poked into the forms of every kind;
// reading gives a definition or the stream error, never more. QVL_DAMAGE_SEED
// and QVL_DAMAGE_CASES widen the sweep by hand.
TEST(QvlColumnDefStream, SeededDamageSweep) {
  // The arguments are the default seed and case count, so a run without overrides repeats the same
  // damage.
  const qvl_test::TDamageSweepSettings settings = qvl_test::ReadDamageSweepSettings(20261213u, 2000);
  std::mt19937 rng = settings.Rng();
  const int caseCount = settings.Cases;
  std::vector<std::unique_ptr<TQvlColumnDef>> defs;
  defs.push_back(TQvlColumnDef::CreateColumnDef(u"Text", Varchar(20, true), 32));
  defs.push_back(TQvlColumnDef::CreateColumnDef(
      u"Price", TQvlDataType::GetFloatType(kQvlTypeFloat, true, 3, 6), 32));
  defs.push_back(TQvlColumnDef::CreateColumnDef(u"At", TimeType(3, true), 32));
  defs.push_back(std::make_unique<TQvlAdlColumnDef>(u"Owner", Type(kQvlTypeLink, false), 0,
                                                    u"People"));
  defs.push_back(std::make_unique<TQvlRecordIdColumnDef>(u"_Id", Type(kQvlTypeRecordId, false),
                                                         64, u"Name"));
  defs.push_back(std::make_unique<TQvlEnumColumnDef>(u"Colour", u"Red,Green,Blue", 32, 6));
  std::vector<std::vector<uint8_t>> forms;
  for (const auto& def : defs) {
    TmkMemoryStream stream;
    def->SaveToStream(stream);
    // The bytes are copied because the stream, and the memory it owns, ends with this pass of the
    // loop.
    forms.emplace_back(stream.Memory(), stream.Memory() + stream.GetSize());
  }
  // The edges of the signed and unsigned byte ranges, which turn lengths and counts huge, negative
  // or zero more often than random bytes would.
  const uint8_t extremes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  int refused = 0;
  for (int i = 0; i < caseCount; ++i) {
    // A fresh copy is damaged in turn, so pokes do not pile up from case to case and the kinds get
    // an even share.
    std::vector<uint8_t> form = forms[static_cast<size_t>(i) % forms.size()];
    const int pokes = 1 + static_cast<int>(rng() % 3);
    for (int p = 0; p < pokes; ++p) {
      // Mostly the lengths and counts after the type identity.
      const size_t at = 4 + rng() % (form.size() - 4);
      form[at] = rng() % 2 ? extremes[rng() % 5] : static_cast<uint8_t>(rng());
    }
    TmkMemoryStream stream;
    stream.WriteBuffer(form.data(), static_cast<int32_t>(form.size()));
    stream.SetPosition(0);
    // The one error accepted here is EReadError. Another exception leaves the loop and fails the
    // test.
    try {
      const auto def = TQvlColumnDef::ReadColumnDef(stream);
      EXPECT_NE(def, nullptr);
      // Damage may change a value without making the form unreadable; then a definition must come
      // back and reading must not have passed the end.
      EXPECT_LE(stream.GetPosition(), stream.GetSize());
    } catch (const EReadError&) {
      ++refused;
    }
  }
  // More than one case in twenty has to be refused, 100 of the default 2000. A sweep whose damage
  // had no effect would otherwise pass unnoticed.
  EXPECT_GT(refused, caseCount / 20);
}

}  // namespace
}  // namespace engine
