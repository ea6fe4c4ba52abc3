// The data type model: the conversion matrix, the type cache and its
// factories (threads included), compare/convert/calculate dispatch, result
// types, the value record's empty state and the base failure texts.
#include "engine/storage/types/QvlData.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/types/QvlEnumType.h"
#include "engine/storage/types/QvlFloatType.h"
#include "engine/storage/types/QvlIntegerType.h"
#include "engine/storage/types/QvlStringType.h"
#include "tests/engine/storage/types/TypesTestUtil.h"

namespace engine {
namespace {

using test::DoubleValue;
using test::IntValue;
using test::NullValue;

const TQvlEnumItem kColours[] = {{u"Red", 1}, {u"Green", 2}, {u"Blue", 3}};

// ---------------------------------------------------------------------------
// Conversion matrix

enum Kind {
  // The order matters: a Kind is the index into kKindNames and into the tables of RowOf and
  // ColumnOf, so a new kind needs an entry at the same place in all three. kKindCount must stay
  // last, as it gives the number of kinds, 19.
  kBoolean, kByte, kInt16, kLongInt, kRecordId, kLink, kInt64, kFloat, kEnum, kGuid, kDate,
  kTime, kDateTime, kChar, kString, kMemo, kWideString, kWideMemo, kBlob, kKindCount
};

const char* const kKindNames[kKindCount] = {
    "Boolean", "Byte", "Int16", "LongInt", "RecordId", "Link", "Int64", "Float", "Enum", "Guid",
    "Date", "Time", "DateTime", "Char", "String", "Memo", "WideString", "WideMemo", "Blob"};

// Columns: Boolean Byte Int16 LongInt RecordId Link Int64 Float Enum Guid Date
// Time DateTime Char "String, Memo" "WideString, WideMemo" Blob.
constexpr int kColumnCount = 17;
// Each string is a source type and each position in it a target. 'I' converts implicitly, 'E' only
// explicitly and '-' not at all. Example: the Byte row starts with 'E', so Byte to Boolean must be
// asked for, while 'I' at position 0 of the Boolean row is Boolean to itself.
const char* const kMatrix[] = {
    /* Boolean        */ "IIIIIIIII-----EE-",
    /* Byte           */ "EIIIIIIII-----EE-",
    /* Int16          */ "EEIIIIIII--E--EE-",
    /* LongInt        */ "EEEIIIIII-EE--EE-",
    /* RecordId, Link */ "EEEIIIIII-----EE-",
    /* Int64          */ "EEEEEEIII-E---EE-",
    /* Float          */ "EEEEEEEI--EEI-EE-",
    /* Enum           */ "IIIIIII-I-----EE-",
    /* Guid           */ "---------I----EE-",
    /* Date           */ "E--E--EE--I-I-EE-",
    /* Time           */ "E-EE--EE---II-EE-",
    /* DateTime       */ "E--E--EE--III-EE-",
    /* Char           */ "-------------IEE-",
    /* String, Memo   */ "EEEEEEEEEEEEEIIIE",
    /* WideString ... */ "EEEEEEEEEEEEEEEIE",
    /* Blob           */ "--------------EEI",
};

// The 19 kinds fold into 16 rows, because RecordId and Link, String and Memo, and WideString and
// WideMemo each convert to other types alike.
int RowOf(Kind k) {
  static constexpr int rows[kKindCount] = {0, 1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13,
                                           14, 14, 15};
  return rows[k];
}
// As targets RecordId and Link have columns of their own, so only the string and memo pairs fold
// here, which leaves 17 columns. LongInt to Link, for example, is row 3, column 5.
int ColumnOf(Kind k) {
  static constexpr int columns[kKindCount] = {0,  1,  2,  3,  4,  5,  6,  7,  8, 9,
                                              10, 11, 12, 13, 14, 14, 15, 15, 16};
  return columns[k];
}

// A type of the kind; Side 0 and 1 give two distinct objects of one kind.
const TQvlDataType* MakeKind(Kind k, int Side) {
  // The two sides differ in both nullability and level, which are keys of the type cache, so one
  // kind yields two objects. With a single object the diagonal of the matrix would test only that
  // a type converts to itself.
  const bool nullable = Side == 0;
  const int16_t level = Side == 0 ? 5 : 6;
  switch (k) {
    case kBoolean: return TQvlDataType::GetDataType(kQvlTypeBoolean, nullable, level);
    case kByte: return TQvlDataType::GetDataType(kQvlTypeByte, nullable, level);
    case kInt16: return TQvlDataType::GetDataType(kQvlTypeInt16, nullable, level);
    case kLongInt: return TQvlDataType::GetDataType(kQvlTypeLongInt, nullable, level);
    case kRecordId: return TQvlDataType::GetDataType(kQvlTypeRecordId, nullable, level);
    case kLink: return TQvlDataType::GetDataType(kQvlTypeLink, nullable, level);
    case kInt64: return TQvlDataType::GetDataType(kQvlTypeInt64, nullable, level);
    case kFloat: return TQvlDataType::GetFloatType(kQvlTypeFloat, nullable, Side == 0 ? 2 : 4, level);
    // Both sides take the same items, since enumerations with different items do not convert to
    // each other and the diagonal cell says 'I'.
    case kEnum: return TQvlDataType::GetEnumType(nullable, false, kColours, level);
    case kGuid: return TQvlDataType::GetDataType(kQvlTypeGuid, nullable, level);
    case kDate: return TQvlDataType::GetDataType(kQvlTypeDate, nullable, level);
    case kTime: return TQvlDataType::GetDataType(kQvlTypeTime, nullable, level);
    case kDateTime: return TQvlDataType::GetDataType(kQvlTypeDateTime, nullable, level);
    case kChar: return TQvlDataType::GetDataType(kQvlTypeChar, nullable, level);
    // Strings need the form with a stored field size, because the short form has no length to work
    // with and answers nullptr for String and WideString.
    case kString: return TQvlDataType::GetDataType(kQvlTypeString, nullable, int32_t{22}, level);
    case kMemo: return TQvlDataType::GetDataType(kQvlTypeMemo, nullable, level);
    case kWideString: return TQvlDataType::GetDataType(kQvlTypeWideString, nullable, int32_t{43}, level);
    case kWideMemo: return TQvlDataType::GetDataType(kQvlTypeWideMemo, nullable, level);
    case kBlob: return TQvlDataType::GetDataType(kQvlTypeBlob, nullable, level);
    default: return nullptr;
  }
}

TEST(TQvlDataTypeMatrix, EveryPairAnswersAsTabled) {
  // Ties the table to the highest row that RowOf returns, 15, so that adding or dropping a row
  // stops the build.
  static_assert(sizeof(kMatrix) / sizeof(kMatrix[0]) == 16);
  int checked = 0;
  for (int f = 0; f < kKindCount; ++f) {
    for (int t = 0; t < kKindCount; ++t) {
      const Kind from = static_cast<Kind>(f);
      const Kind to = static_cast<Kind>(t);
      const TQvlDataType* fromType = MakeKind(from, 0);
      const TQvlDataType* toType = MakeKind(to, 1);
      ASSERT_NE(fromType, nullptr) << kKindNames[f];
      ASSERT_NE(toType, nullptr) << kKindNames[t];
      // Guards the premise of the matrix: two types of one kind must still be separate objects.
      ASSERT_NE(fromType, toType);
      // Checks the row's length before it is indexed, so a mistyped row fails here and shifts no
      // cells.
      ASSERT_EQ(std::string(kMatrix[RowOf(from)]).size(), size_t{kColumnCount});
      const char cell = kMatrix[RowOf(from)][ColumnOf(to)];
      SCOPED_TRACE(std::string(kKindNames[f]) + " -> " + kKindNames[t] + " tabled " + cell);
      EXPECT_EQ(TQvlDataType::CanConvert(fromType, toType, false), cell == 'I');
      // An explicit request also covers what works implicitly, so 'I' and 'E' both pass and only
      // '-' is refused.
      EXPECT_EQ(TQvlDataType::CanConvert(fromType, toType, true), cell != '-');
      ++checked;
    }
  }
  EXPECT_EQ(checked, kKindCount * kKindCount);
}

TEST(TQvlDataTypeMatrix, OneTypeObjectAlwaysConvertsToItself) {
  for (int k = 0; k < kKindCount; ++k) {
    const TQvlDataType* type = MakeKind(static_cast<Kind>(k), 0);
    if (!type) continue;
    EXPECT_TRUE(TQvlDataType::CanConvert(type, type, false)) << kKindNames[k];
  }
}

TEST(TQvlDataTypeMatrix, EnumToEnumNeedsTheSameItems) {
  const TQvlEnumItem others[] = {{u"Red", 1}, {u"Yellow", 2}};
  const TQvlDataType* colours = TQvlDataType::GetEnumType(false, false, kColours, 6);
  const TQvlDataType* other = TQvlDataType::GetEnumType(false, false, others, 6);
  // Even an explicit request is refused: Red agrees in both lists, but the item with value 2 is
  // Green in one and Yellow in the other.
  EXPECT_FALSE(TQvlDataType::CanConvert(colours, other, true));
  // Names compare case-insensitively: the same items, and the same type.
  const TQvlEnumItem shouted[] = {{u"RED", 1}, {u"green", 2}, {u"BLUE", 3}};
  // The lookup returns the object made first, so the type still has the items as kColours spells
  // them.
  EXPECT_EQ(TQvlDataType::GetEnumType(false, false, shouted, 6), colours);
}

// ---------------------------------------------------------------------------
// The cache and its factories

TEST(TQvlDataTypeCache, SameKeysGiveTheSameObject) {
  // One object per combination of keys is what lets the other tests compare types by pointer. A
  // change in nullability or in level alone must give another object.
  const TQvlDataType* a = TQvlDataType::GetDataType(kQvlTypeInt16, true, 6);
  EXPECT_EQ(TQvlDataType::GetDataType(kQvlTypeInt16, true, 6), a);
  EXPECT_NE(TQvlDataType::GetDataType(kQvlTypeInt16, false, 6), a);
  EXPECT_NE(TQvlDataType::GetDataType(kQvlTypeInt16, true, 5), a);
  EXPECT_EQ(a->GetNullableType(false)->GetNullableType(true), a);
  // The round trip works because an Int16 may be nullable at level 1 as well. For a type that may
  // not be, such as a character below level 4, nullability could not be expected to survive the
  // way down.
  EXPECT_EQ(a->GetLevelType(1)->GetLevelType(6), a);
  EXPECT_EQ(a->GetLevelType(1)->Level(), 1);
}

TEST(TQvlDataTypeCache, GetDataTypeOfFloatTakesTheFirstCachedScale) {
  // The answer depends on what was cached before, so the test empties the cache first. Otherwise a
  // Float type made by an earlier test could decide the scale.
  FinalizeDataTypes();
  InitializeDataTypes();
  EXPECT_EQ(static_cast<const TQvlFloatType*>(TQvlDataType::GetDataType(kQvlTypeFloat, true, 6))
                ->Scale(),
            2);  // a fresh cache makes scale 2

  // Emptied again, as the scale 2 type made above would be found first. Types can be asked for
  // straight after FinalizeDataTypes, without InitializeDataTypes in between.
  FinalizeDataTypes();
  const TQvlDataType* scale4 = TQvlDataType::GetFloatType(kQvlTypeFloat, true, 4, 6);
  EXPECT_EQ(TQvlDataType::GetDataType(kQvlTypeFloat, true, 6), scale4);
  // Keeping the scale across nullability and level.
  const auto* other = static_cast<const TQvlFloatType*>(scale4->GetNullableType(false)->GetLevelType(3));
  EXPECT_EQ(other->Scale(), 4);
  EXPECT_EQ(other->GetNullableType(true)->GetLevelType(6), scale4);
}

TEST(TQvlDataTypeCache, CodesWithoutATypeAnswerNoneAndCacheNothing) {
  TQvlDataType::GetDataType(kQvlTypeInt16, false, 6);
  // Counted after one real type was asked for, so the refused requests below must leave exactly
  // this number behind.
  const int32_t before = DataTypeCache().Count();
  // String, Enum and WideString are real types, but the short form cannot carry their length or
  // items. The bare numbers are written as int16_t because the elements of a braced list in a
  // range-for must share one type.
  for (const int16_t code : {kQvlTypeString, kQvlTypeEnum, kQvlTypeWideString, int16_t{14},
                             int16_t{15}, int16_t{22}, int16_t{23}, int16_t{-5}, int16_t{99}}) {
    EXPECT_EQ(TQvlDataType::GetDataType(code, true, 6), nullptr) << code;
  }
  EXPECT_EQ(TQvlDataType::GetFloatType(kQvlTypeInt16, true, 2, 6), nullptr);
  EXPECT_EQ(DataTypeCache().Count(), before);
}

TEST(TQvlDataTypeCache, StoredFieldSizeFormLeavesOtherCodesToTheShortForm) {
  // The size 5 plays no part for a LongInt: both forms lead to the same cached object.
  EXPECT_EQ(TQvlDataType::GetDataType(kQvlTypeLongInt, true, int32_t{5}, 6),
            TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6));
}

TEST(TQvlDataTypeCache, ApproximateStringLengthsRoundUp) {
  // Each pair is the length asked for and the length given. Lengths go up to the next step, so 11
  // gives 20, 101 gives 200 and 1001 gives 2000. Past 10000 the next step is the limit, 32764, and
  // 0 means that no bounded string is long enough.
  const std::pair<int32_t, int32_t> cases[] = {{1, 10},     {10, 10},    {11, 20},   {100, 100},
                                               {101, 200},  {1000, 1000}, {1001, 2000},
                                               {10000, 10000}, {10001, 32764}, {32764, 32764},
                                               {32765, 0},     {1000000, 0}};
  for (const auto& [asked, given] : cases) {
    EXPECT_EQ(ApproxStringLength(kQvlTypeString, asked), given) << asked;
  }
  // The limit for wide strings is half as many characters, 16382, which at two bytes each is the
  // same 32764 bytes.
  EXPECT_EQ(ApproxStringLength(kQvlTypeWideString, 10001), 16382);
  EXPECT_EQ(ApproxStringLength(kQvlTypeWideString, 16382), 16382);
  EXPECT_EQ(ApproxStringLength(kQvlTypeWideString, 16383), 0);
  EXPECT_EQ(ApproxStringLength(kQvlTypeWideString, 999), 1000);
  // A length beyond the bounded strings gets the unbounded type, which holds it.
  EXPECT_TRUE(TQvlDataType::GetApproxStringType(kQvlTypeWideString, true, 16383, u"", 6)->IsUnbounded());
}

TEST(TQvlDataTypeCache, ProceduralLanguageTypes) {
  // The integer types asked for here all widen to a nullable Int64 at level 6, whatever their own
  // size, while Boolean stays as it is.
  EXPECT_EQ(TQvlDataType::GetQuorvelPLDataType(kQvlTypeInt16),
            TQvlDataType::GetDataType(kQvlTypeInt64, true, 6));
  EXPECT_EQ(TQvlDataType::GetQuorvelPLDataType(kQvlTypeByte),
            TQvlDataType::GetDataType(kQvlTypeInt64, true, 6));
  EXPECT_EQ(TQvlDataType::GetQuorvelPLDataType(kQvlTypeBoolean),
            TQvlDataType::GetDataType(kQvlTypeBoolean, true, 6));
  // An enumeration becomes a Byte, and unlike the types above it is not nullable.
  EXPECT_EQ(TQvlDataType::GetQuorvelPLDataType(kQvlTypeEnum),
            TQvlDataType::GetDataType(kQvlTypeByte, false, 6));
  EXPECT_EQ(TQvlDataType::GetQuorvelPLDataType(kQvlTypeRecordId), nullptr);
}

TEST(TQvlDataTypeCache, ThreadsAskingForTheSameTypesGetOneObjectEach) {
  // Starts from an empty cache, which both the race for first use and the final count depend on.
  FinalizeDataTypes();
  InitializeDataTypes();
  constexpr int kThreads = 16;
  constexpr int kTypes = 50;
  const int16_t integerCodes[] = {kQvlTypeBoolean, kQvlTypeByte, kQvlTypeInt16, kQvlTypeLongInt,
                                  kQvlTypeRecordId, kQvlTypeLink, kQvlTypeInt64};
  const TQvlEnumItem single[] = {{u"One", 1}};
  // Type number i of the 50: integer kinds by level and nullability, Float
  // scales and two enumerations.
  auto ask = [&](int i) -> const TQvlDataType* {
    // Numbers 0 to 41 are 7 codes by 2 nullabilities by 3 levels. Number 20, for example, gives 20
    // % 7 = 6, so Int64, 20 / 7 = 2, even and so nullable, and 1 + 20 / 14 = 2 as the level.
    if (i < 42) return TQvlDataType::GetDataType(integerCodes[i % 7], (i / 7) % 2 == 0,
                                                static_cast<int16_t>(1 + i / 14));
    // Numbers 42 to 47 are the scales 0 to 5, nullable at the even numbers.
    if (i < 48) return TQvlDataType::GetFloatType(kQvlTypeFloat, i % 2 == 0,
                                                  static_cast<int16_t>(i - 42), 6);
    if (i == 48) return TQvlDataType::GetEnumType(true, false, kColours, 6);
    return TQvlDataType::GetEnumType(true, true, single, 6);
  };
  // Sized before the threads start and never resized. Each thread writes only its own row, so the
  // results need no lock.
  std::vector<std::array<const TQvlDataType*, kTypes>> seen(kThreads);
  {
    // A jthread joins when destroyed, so the inner block ends only after all threads have
    // finished, and seen is read after that.
    std::vector<std::jthread> threads;
    // The thread takes t by value, as the loop goes on changing its own t while earlier threads
    // run.
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each thread walks the list from another start, so first uses race.
        for (int n = 0; n < kTypes; ++n) {
          // Adding a fixed offset modulo 50 still visits every number once. Thread 1 starts at 7
          // and thread 8 at 56 % 50 = 6.
          const int i = (n + t * 7) % kTypes;
          seen[static_cast<size_t>(t)][static_cast<size_t>(i)] = ask(i);
        }
      });
  }
  for (int i = 0; i < kTypes; ++i) {
    // Thread 0 serves as the reference for the others. The check for nullptr keeps a type that
    // nobody got from passing as equal.
    ASSERT_NE(seen[0][static_cast<size_t>(i)], nullptr);
    for (int t = 1; t < kThreads; ++t)
      EXPECT_EQ(seen[static_cast<size_t>(t)][static_cast<size_t>(i)], seen[0][static_cast<size_t>(i)]) << i;
  }
  // Equal pointers alone would not show a duplicate left in the cache by a lost race. The count
  // does: 50 different requests must leave 50 entries.
  EXPECT_EQ(DataTypeCache().Count(), kTypes);
}

// ---------------------------------------------------------------------------
// Values

TEST(TQvlDataValue, AssignedIsKeptApartFromCodeZero) {
  // Whether a value is empty cannot be read from its code, because 0 is a valid code, that of the
  // character type. Taking a code marks the value as assigned, and InitValue or DoneValue brings
  // it back to empty.
  TQvlDataValue v;
  EXPECT_TRUE(TQvlDataType::IsEmpty(v));
  // A one-character value carries code 0 and still is assigned.
  v.TakeCode(kQvlTypeChar);
  EXPECT_FALSE(TQvlDataType::IsEmpty(v));
  EXPECT_EQ(v.ColumnType, 0);
  TQvlDataType::InitValue(v);
  EXPECT_TRUE(TQvlDataType::IsEmpty(v));

  // NULL is a written value, not an empty one.
  const TQvlDataType* type = TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6);
  // SetNull writes the type's code into the value, so NULL still tells which type it belongs to.
  type->SetNull(v);
  EXPECT_FALSE(TQvlDataType::IsEmpty(v));
  EXPECT_TRUE(type->IsNull(v));
  EXPECT_EQ(v.ColumnType, kQvlTypeLongInt);
  type->DoneValue(v);
  EXPECT_TRUE(TQvlDataType::IsEmpty(v));
}

TEST(TQvlDataValue, ReferenceCodeSetsBit15) {
  // Five bytes hold the null byte and the four bytes of a LongInt. The value only points here, so
  // the array must live as long as the reference is used.
  uint8_t field[5] = {};
  TQvlDataValue v;
  const TQvlDataType* type = TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6);
  type->SetReference(v, field);
  EXPECT_TRUE(TQvlDataType::IsReference(v));
  // LongInt has code 16, or 0x10, and bit 15 adds 0x8000. The cast is needed because ColumnType is
  // signed and would be negative with that bit set.
  EXPECT_EQ(static_cast<uint16_t>(v.ColumnType), 0x8010);
  // The reference bit must not count when a value is matched with its type.
  EXPECT_TRUE(type->IsTypeOf(v));
  // Writes through to field: -2 is stored lowest byte first as FE FF FF FF, after a null byte of 1
  // for a value that is present.
  type->SetInteger(v, -2);
  EXPECT_EQ(field[0], 1);  // null byte first at level 6
  EXPECT_EQ(field[1], 0xFE);
  EXPECT_EQ(field[4], 0xFF);
}

// ---------------------------------------------------------------------------
// Dispatch

TEST(TQvlDataTypeDispatch, CompareAsksTheOtherSideAndMirrors) {
  const TQvlDataType* int16 = TQvlDataType::GetDataType(kQvlTypeInt16, false, 6);
  const TQvlDataType* real = TQvlDataType::GetFloatType(kQvlTypeFloat, false, 2, 6);
  // Makes sure that the case tested is the indirect one: Int16 cannot compare itself to a Float,
  // so the Float side has to do it.
  ASSERT_FALSE(int16->CanCompareTo(real));
  ASSERT_TRUE(TQvlDataType::CanCompare(int16, real));
  const TQvlDataValue five = IntValue(int16, 5);
  const TQvlDataValue seven = DoubleValue(real, 7.0);
  const TQvlDataValue fiveReal = DoubleValue(real, 5.0);
  // The Float side sees 7 against 5 and finds it greater, which must be turned round to less, as
  // the Int16 was on the left. Without the mirroring this and the next line would give the same
  // answer.
  EXPECT_EQ(TQvlDataType::Compare(five, seven, int16, real, {}), kQvlCompareLess);
  EXPECT_EQ(TQvlDataType::Compare(seven, five, real, int16, {}), kQvlCompareGreater);
  EXPECT_EQ(TQvlDataType::Compare(five, fiveReal, int16, real, {}), kQvlCompareEqual);
}

TEST(TQvlDataTypeDispatch, ConvertPerformsWhatCanConvertDenies) {
  const TQvlDataType* real = TQvlDataType::GetFloatType(kQvlTypeFloat, false, 2, 6);
  const TQvlDataType* longInt = TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6);
  // Convert does not ask CanConvert first. A caller who wants the implicit rules kept has to ask
  // CanConvert itself.
  ASSERT_FALSE(TQvlDataType::CanConvert(real, longInt, false));
  // Halves go to the even neighbour: 2.5 gives 2 but 3.5 gives 4. Rounding halves away from zero
  // would give 3 and -3 for the first and last pair.
  const std::pair<double, int64_t> cases[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}};
  for (const auto& [from, to] : cases) {
    TQvlDataValue target;
    TQvlDataType::Convert(DoubleValue(real, from), target, real, longInt, false);
    EXPECT_EQ(longInt->GetInteger(target), to) << from;
  }
}

TEST(TQvlDataTypeDispatch, NullIntoANonNullableTypeGivesItsDefault) {
  const TQvlDataType* source = TQvlDataType::GetDataType(kQvlTypeInt16, true, 6);
  const TQvlDataType* target = TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6);
  TQvlDataValue to;
  // NULL has no place in the target, so the conversion stores the type's default, 0 for a LongInt,
  // and raises nothing.
  TQvlDataType::Convert(NullValue(source), to, source, target, false);
  EXPECT_FALSE(target->IsNull(to));
  EXPECT_EQ(target->GetInteger(to), 0);
}

TEST(TQvlDataTypeDispatch, ConvertWithoutRuleRaisesTypeMismatch) {
  const TQvlDataType* real = TQvlDataType::GetFloatType(kQvlTypeFloat, false, 2, 6);
  const TQvlDataType* colours = TQvlDataType::GetEnumType(false, false, kColours, 6);
  TQvlDataValue to;
  // The matrix has '-' for Float to Enum, so no conversion exists on either side and even an
  // explicit request raises error 44. The message names the source type first.
  EXPECT_RAISES(TQvlDataType::Convert(DoubleValue(real, 1), to, real, colours, true), "engine",
                44, "Type mismatch: Real-><enumeration>");
}

TEST(TQvlDataTypeDispatch, ConvertInPlaceTakesTheTargetsCode) {
  const TQvlDataType* real = TQvlDataType::GetFloatType(kQvlTypeFloat, true, 2, 6);
  const TQvlDataType* int16 = TQvlDataType::GetDataType(kQvlTypeInt16, true, 6);
  TQvlDataValue v = DoubleValue(real, 41.5);
  // One value is both source and target, so the number has to be read as a Float before the code
  // and data are replaced. 41.5 rounds to the even 42.
  TQvlDataType::Convert(v, real, int16, true);
  EXPECT_EQ(v.ColumnType, kQvlTypeInt16);
  EXPECT_EQ(int16->GetInteger(v), 42);
}

TEST(TQvlDataTypeDispatch, SuperTypes) {
  const TQvlDataType* int16 = TQvlDataType::GetDataType(kQvlTypeInt16, false, 6);
  const TQvlDataType* longInt = TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6);
  const TQvlDataType* real = TQvlDataType::GetFloatType(kQvlTypeFloat, false, 2, 6);
  const TQvlDataType* colours = TQvlDataType::GetEnumType(false, false, kColours, 6);
  // The common type is the wider one in whichever order the two are given, and an integer with a
  // Float gives the Float.
  EXPECT_EQ(TQvlDataType::GetSuperType(int16, longInt), longInt);
  EXPECT_EQ(TQvlDataType::GetSuperType(longInt, int16), longInt);
  EXPECT_EQ(TQvlDataType::GetSuperType(longInt, real), real);
  // Int16 converts implicitly to an enumeration according to the matrix, but that does not make
  // the enumeration their common type.
  EXPECT_EQ(TQvlDataType::GetSuperType(int16, colours), nullptr);
}

struct ResultCase {
  TQvlDataBinaryOperator Op;
  int16_t Left;
  int16_t Right;
  // No result is marked by -2, since 0 is already the code of the character type.
  int16_t Result;  // -2: none
};

TEST(TQvlDataTypeDispatch, ResultTypesOfArithmetic) {
  // Results are wide enough for the operation and not just for the operands. Two Int16 values of
  // 32767 add up to 65534, so the sum is a LongInt, and 255 * 255 = 65025 is beyond an Int16, so
  // the product of two Bytes is a LongInt as well. Divide gives a Float even for integers, while
  // Div and Mod stay with integers and have no result for a Float.
  const ResultCase cases[] = {
      {dboPlus, kQvlTypeInt16, kQvlTypeLongInt, kQvlTypeInt64},  // the wider side answers
      {dboPlus, kQvlTypeLongInt, kQvlTypeInt16, kQvlTypeInt64},
      {dboPlus, kQvlTypeInt16, kQvlTypeInt16, kQvlTypeLongInt},
      {dboMinus, kQvlTypeByte, kQvlTypeByte, kQvlTypeInt16},
      {dboMultiply, kQvlTypeByte, kQvlTypeByte, kQvlTypeLongInt},
      {dboMultiply, kQvlTypeInt64, kQvlTypeBoolean, kQvlTypeInt64},
      {dboAnd, kQvlTypeBoolean, kQvlTypeBoolean, kQvlTypeBoolean},
      {dboOr, kQvlTypeBoolean, kQvlTypeByte, kQvlTypeByte},
      {dboPlus, kQvlTypeBoolean, kQvlTypeBoolean, -2},
      {dboMultiply, kQvlTypeBoolean, kQvlTypeBoolean, -2},
      {dboDivide, kQvlTypeLongInt, kQvlTypeLongInt, kQvlTypeFloat},
      {dboDivide, kQvlTypeBoolean, kQvlTypeBoolean, kQvlTypeFloat},
      {dboDiv, kQvlTypeRecordId, kQvlTypeLink, kQvlTypeLongInt},
      {dboMod, kQvlTypeInt64, kQvlTypeRecordId, kQvlTypeInt64},
      {dboPlus, kQvlTypeInt16, kQvlTypeFloat, kQvlTypeFloat},  // found through the Float side
      {dboDiv, kQvlTypeInt16, kQvlTypeFloat, -2},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << int{c.Op} << " " << c.Left << " " << c.Right);
    auto make = [](int16_t code) {
      // The Float is asked for with its scale, because GetDataType would return whichever scale
      // was cached first.
      return code == kQvlTypeFloat ? TQvlDataType::GetFloatType(code, false, 2, 6)
                                   : TQvlDataType::GetDataType(code, false, 6);
    };
    const TQvlDataType* result = TQvlDataType::GetResultDataType(c.Op, make(c.Left), make(c.Right));
    if (c.Result == -2) {
      EXPECT_EQ(result, nullptr);
    } else {
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->ColumnType(), c.Result);
      // Both operands are made without NULL and at level 6, and the result has to follow them in
      // both.
      EXPECT_FALSE(result->Nullable());
      EXPECT_EQ(result->Level(), 6);
    }
  }
}

TEST(TQvlDataTypeDispatch, ResultIsNullableWhenEitherOperandIs) {
  const TQvlDataType* a = TQvlDataType::GetDataType(kQvlTypeInt16, true, 5);
  const TQvlDataType* b = TQvlDataType::GetDataType(kQvlTypeInt16, false, 5);
  const TQvlDataType* real = TQvlDataType::GetFloatType(kQvlTypeFloat, false, 3, 5);
  // Only the right operand is nullable here, so looking at the left one alone would give the wrong
  // type.
  EXPECT_EQ(TQvlDataType::GetResultDataType(dboPlus, b, a),
            TQvlDataType::GetDataType(kQvlTypeLongInt, true, 5));
  const TQvlDataType* mixed = TQvlDataType::GetResultDataType(dboPlus, a, real);
  ASSERT_NE(mixed, nullptr);
  EXPECT_TRUE(mixed->Nullable());
  // The scale comes from the Float operand, as an Int16 has none to offer.
  EXPECT_EQ(static_cast<const TQvlFloatType*>(mixed)->Scale(), 3);

  // So a NULL operand gives NULL rather than error 47.
  TQvlDataValue result;
  // The result type passed in has to be the nullable one found above, since a type that is not
  // nullable refuses SetNull with error 47.
  TQvlDataType::Calculate(dboPlus, NullValue(a), DoubleValue(real, 1), result, a, real, mixed);
  EXPECT_TRUE(mixed->IsNull(result));
}

TEST(TQvlDataTypeDispatch, CalculateDividesTwoLongIntsIntoADouble) {
  const TQvlDataType* longInt = TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6);
  const TQvlDataType* result = TQvlDataType::GetResultDataType(dboDivide, longInt, longInt);
  TQvlDataValue r;
  TQvlDataType::Calculate(dboDivide, IntValue(longInt, 7), IntValue(longInt, 2), r, longInt,
                          longInt, result);
  // Kept as an integer, 7 / 2 would lose its fraction. Calculate writes into the type it is given,
  // so the result type must come from GetResultDataType for the same operator and operands.
  EXPECT_EQ(result->GetDouble(r), 3.5);
}

TEST(TQvlDataTypeDispatch, TheTwoCannotPerformTexts) {
  const TQvlDataType* boolean = TQvlDataType::GetDataType(kQvlTypeBoolean, false, 6);
  TQvlDataValue r;
  // Two Booleans have no result type for plus, so Boolean itself is passed as the result to reach
  // the failure in Calculate.
  EXPECT_RAISES(TQvlDataType::Calculate(dboPlus, IntValue(boolean, 1), IntValue(boolean, 1), r,
                                        boolean, boolean, boolean),
                "plain", 0, "Cannot perform this operation on these data types.");
  // The operation on a single value has its own text, "the operation on this data type", which
  // differs from the one above for two operands.
  EXPECT_RAISES(boolean->CalculateWith(duoStringUpper, r, IntValue(boolean, 1), boolean),
                "plain", 0, "Cannot perform the operation on this data type.");
}

TEST(TQvlDataTypeDispatch, BaseFailureTexts) {
  const TQvlDataType* int16 = TQvlDataType::GetDataType(kQvlTypeInt16, false, 6);
  const TQvlDataType* colours = TQvlDataType::GetEnumType(false, false, kColours, 6);
  // An Int16 gives the base answer to each call below. Most raise a plain error with code 0 and a
  // fixed text, but GetTimeStamp raises engine error 44, which names both types.
  TQvlDataValue v = IntValue(int16, 1);
  EXPECT_RAISES(int16->SetGuid(v, TGUID{}), "plain", 0, "Cannot assign GUID.");
  EXPECT_RAISES(int16->GetGuid(v), "plain", 0, "Is not a GUID.");
  EXPECT_RAISES(int16->SetDouble(v, 1), "plain", 0, "Cannot assign double.");
  EXPECT_RAISES(int16->SetTime(v, 1), "plain", 0, "Cannot assign time.");
  EXPECT_RAISES(int16->GetTime(v), "plain", 0, "Is not a time.");
  EXPECT_RAISES(int16->SetDate(v, 1), "plain", 0, "Cannot assign date.");
  EXPECT_RAISES(int16->GetDate(v), "plain", 0, "Is not a date.");
  EXPECT_RAISES(int16->SetTimeStamp(v, {}), "plain", 0, "Cannot assign time stamp.");
  EXPECT_RAISES(int16->GetTimeStamp(v), "engine", 44, "Type mismatch: SmallInt->DateTime");
  EXPECT_RAISES(int16->SetAnsiString(v, "x"), "plain", 0, "Cannot assign ANSI string.");
  EXPECT_RAISES(int16->SetAnsiStringRef(v, "x"), "plain", 0,
                "Cannot assign ANSI string reference.");
  EXPECT_RAISES(int16->GetAnsiString(v), "plain", 0, "Is not an ANSI string.");
  EXPECT_RAISES(int16->GetPAnsiChar(v), "plain", 0, "Is not an ANSI string.");
  EXPECT_RAISES(int16->SetWideString(v, u"x"), "plain", 0, "Cannot assign Unicode string.");
  EXPECT_RAISES(int16->GetWideString(v), "plain", 0, "Is not a wide string.");
  EXPECT_RAISES(int16->SetObject(v, nullptr), "plain", 0, "Cannot assign object.");
  EXPECT_RAISES(int16->GetObject(v), "plain", 0, "Is not a class.");
  EXPECT_RAISES(int16->SetBytes(v, "a", "b", 1, 1), "plain", 0, "Cannot assign bytes.");
  EXPECT_RAISES(int16->GetBytes(v), "plain", 0, "Is not a binary.");
  TQvlDataValue e;
  colours->SetInteger(e, 2);
  // Reading and writing fail differently: GetDouble of an enumeration is a type mismatch with code
  // 44, SetDouble a plain error.
  EXPECT_RAISES(colours->GetDouble(e), "engine", 44, "Type mismatch: <enumeration>->Double");
  EXPECT_RAISES(colours->SetDouble(e, 1), "plain", 0, "Cannot assign double.");
}

TEST(TQvlDataTypeNames, TypeNameTable) {
  EXPECT_EQ(QvlTypeName(0), u"Char");
  EXPECT_EQ(QvlTypeName(13), u"Time");
  // Codes in a gap, such as 14, and codes outside the table, such as 22 and -1, give an empty name
  // and no error, so a caller has to check for it.
  EXPECT_EQ(QvlTypeName(14), u"");
  EXPECT_EQ(QvlTypeName(16), u"LongInt");
  EXPECT_EQ(QvlTypeName(21), u"Guid");
  EXPECT_EQ(QvlTypeName(22), u"");
  EXPECT_EQ(QvlTypeName(-1), u"");
}

TEST(TQvlDataTypeNames, NullabilityRules) {
  // Whether a type may be nullable depends on both code and level: a character may from level 4
  // but not at 3, an Int16 already at level 1, a RecordId not even at 6.
  EXPECT_FALSE(MayBeNullable(kQvlTypeRecordId, 6));
  EXPECT_TRUE(MayBeNullable(kQvlTypeChar, 4));
  EXPECT_FALSE(MayBeNullable(kQvlTypeChar, 3));
  EXPECT_FALSE(MayBeNullable(kQvlTypeWideString, 1));
  EXPECT_TRUE(MayBeNullable(kQvlTypeInt16, 1));
  EXPECT_TRUE(TypeNeedsNullByte(kQvlTypeInt16, 1));
  // Being nullable and needing a null byte are separate questions. A Blob type, for instance, can
  // be nullable and still have no null byte, so a field's size must not be worked out from
  // nullability alone.
  EXPECT_FALSE(TypeNeedsNullByte(kQvlTypeDate, 6));
  EXPECT_FALSE(TypeNeedsNullByte(kQvlTypeLink, 6));
  EXPECT_FALSE(TypeNeedsNullByte(kQvlTypeString, 2));
  EXPECT_TRUE(TypeNeedsNullByte(kQvlTypeString, 4));
}

}  // namespace
}  // namespace engine
