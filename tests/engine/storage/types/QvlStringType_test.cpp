// The text families: value layouts by level and nullability (inline and in a
// record), creation limits and collations, collated comparison, LIKE, case
// mapping, concatenation limits and conversions.
#include "engine/storage/types/QvlStringType.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/types/QvlCharType.h"
#include "engine/storage/types/QvlRecordFields.h"
#include "tests/engine/storage/types/TypesTestUtil.h"

namespace engine {
namespace {

// Defaults describe the common case: nullable, level 6, empty collation name. A MaxLength of 0
// asks for an unbounded type. Obtain hands back the same object for equal arguments, so tests call
// Ansi(10) again instead of keeping the pointer, and nothing here frees it.
const TQvlStringType* Ansi(int32_t MaxLength, bool Nullable = true, int16_t Level = 6,
                           StringView Collation = u"") {
  return TQvlStringType::Obtain(kQvlTypeString, Nullable, MaxLength, Collation, Level);
}
const TQvlStringType* Wide(int32_t MaxLength, bool Nullable = true, int16_t Level = 6,
                           StringView Collation = u"") {
  return TQvlStringType::Obtain(kQvlTypeWideString, Nullable, MaxLength, Collation, Level);
}
const TQvlStringType* Memo(bool Nullable = true, int16_t Level = 6) {
  return TQvlStringType::Obtain(kQvlTypeMemo, Nullable, 0, u"", Level);
}

// Goes through SetAnsiString of whatever type is given, so it also fills wide values from ANSI
// text. Text longer than the type's maximum length is cut, not refused.
TQvlDataValue Text(const TQvlDataType* Type, std::string_view S) {
  TQvlDataValue v;
  Type->SetAnsiString(v, S);
  return v;
}

// Widening to int lets an expected list mix numbers and character literals. The caller must know
// that N bytes are readable at P.
std::vector<int> Bytes(const uint8_t* P, size_t N) { return std::vector<int>(P, P + N); }

// ---------------------------------------------------------------------------
// Layout

TEST(TQvlStringType, CalcMaxLengthOfStoredFields) {
  // The null byte and the length prefix come off the stored size first: 257 - 1 - 1 = 255.
  EXPECT_EQ(TQvlStringType::CalcMaxLength(kQvlTypeString, true, 257, 6), 255);
  EXPECT_EQ(TQvlStringType::CalcMaxLength(kQvlTypeString, false, 256, 6), 255);
  // 258 bytes also give 255: a one-byte prefix would leave 256 characters, more than it can count,
  // so the prefix takes two bytes and 258 - 1 - 2 = 255.
  EXPECT_EQ(TQvlStringType::CalcMaxLength(kQvlTypeString, true, 258, 5), 255);
  // 202 - 1 null byte - 2 prefix bytes leaves 199 bytes, which hold 99 whole code units; the odd
  // byte is dropped.
  EXPECT_EQ(TQvlStringType::CalcMaxLength(kQvlTypeWideString, true, 202, 6), 99);
}

TEST(TQvlStringType, SizeByteCountAndDataSize) {
  struct Case {
    const TQvlStringType* Type;
    int32_t Prefix;
    int16_t Size;
  };
  // DataSize is null byte + prefix + text bytes. Nullable Ansi(10) is 1 + 1 + 10 = 12 and nullable
  // Wide(10) is 1 + 2 + 20 = 23. The prefix grows to two bytes from 256 characters on. Ansi(32764)
  // reaches 32767, the largest value an int16_t size can hold. A memo counts just its four bytes,
  // whatever the text length.
  const Case cases[] = {
      {Ansi(10), 1, 12},           {Ansi(10, false), 1, 11},   {Ansi(255), 1, 257},
      {Ansi(256, false), 2, 258},  {Ansi(32764), 2, 32767},    {Wide(10), 2, 23},
      {Wide(16382, false), 2, 32766}, {Memo(), 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.Type->SqlName()));
    EXPECT_EQ(c.Type->SizeByteCount(), c.Prefix);
    EXPECT_EQ(c.Type->DataSize(), c.Size);
  }
}

TEST(TQvlStringType, NullableVarchar10AtLevelsFiveAndSix) {
  // Level 5: prefix, 10 character places, the null byte last (12 bytes).
  const TQvlStringType* t5 = Ansi(10, true, 5);
  TQvlDataValue v5 = Text(t5, "abc");
  // Must be a fatal assertion, because the check of the whole layout below reads 12 bytes from the
  // buffer.
  ASSERT_GE(v5.YSize, 12);
  EXPECT_EQ(t5->DataSize(), 12);
  EXPECT_EQ(Bytes(v5.YStr.get(), 12), (std::vector<int>{3, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 1}));
  // GetSize counts the bytes in use, not the reserved places: 1 prefix + 3 characters + 1 null
  // byte = 5, against a DataSize of 12.
  EXPECT_EQ(t5->GetSize(v5), 5);
  // Level 6: the null byte first.
  const TQvlStringType* t6 = Ansi(10, true, 6);
  TQvlDataValue v6 = Text(t6, "abc");
  EXPECT_EQ(t6->DataSize(), 12);
  EXPECT_EQ(Bytes(v6.YStr.get(), 5), (std::vector<int>{1, 3, 'a', 'b', 'c'}));
  // Setting NULL clears just the flag byte, so the old length and text remain in the buffer. Code
  // must ask IsNull before it trusts the length.
  t6->SetNull(v6);
  EXPECT_EQ(Bytes(v6.YStr.get(), 5), (std::vector<int>{0, 3, 'a', 'b', 'c'}));  // text stays
  EXPECT_TRUE(t6->IsNull(v6));
  t5->SetNull(v5);
  // At level 5 the flag sits behind all 10 character places, at index 1 + 10 = 11, however short
  // the text is.
  EXPECT_EQ(v5.YStr[11], 0);
}

TEST(TQvlStringType, NullableMemoHasItsNullByteFirstAtAnyLevel) {
  for (const int16_t level : {3, 5, 6}) {
    const TQvlStringType* m = Memo(true, level);
    TQvlDataValue v = Text(m, "hello");
    // The memo length takes four bytes, low byte first, so the text starts at offset 5 when the
    // null byte is present.
    EXPECT_EQ(Bytes(v.YStr.get(), 10), (std::vector<int>{1, 5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}));
    EXPECT_GE(v.YSize, 1 + 4 + 80);  // at least 80 characters
  }
}

TEST(TQvlStringType, WideLayoutInARecordAndInPlaceWrites) {
  // A nullable VARWCHAR(3) field at level 6 in a record at an odd offset:
  // null byte, 2-byte length, then unaligned code units.
  const TQvlStringType* w = Wide(3);
  // The filler 0xEE makes a stray write visible. The field covers 1 + 2 + 3 * 2 = 9 bytes, indexes
  // 1 to 9, so index 10 is the first byte that must stay untouched.
  std::vector<uint8_t> record(16, 0xEE);
  TQvlDataValue v;
  w->SetReference(v, record.data() + 1);
  w->SetWideString(v, u"\u00FCber");  // cut to 3
  EXPECT_EQ(Bytes(record.data() + 1, 9),
            (std::vector<int>{1, 3, 0, 0xFC, 0, 'b', 0, 'e', 0}));
  EXPECT_EQ(record[10], 0xEE);  // nothing past the field
  EXPECT_EQ(w->GetWideString(v), u"\u00FCbe");
  // This overload takes the raw field address, which is the null byte and not the length prefix,
  // and counts code units instead of bytes.
  EXPECT_EQ(w->GetLength(record.data() + 1), 3);
}

TEST(TQvlStringType, ValuesReadAndWriteRecordFieldsAsTheRecordRoutinesDo) {
  struct Case {
    int32_t MaxLength;
    bool Nullable;
    int16_t Level;
  };
  // The cases cover the null byte last and first, one-byte and two-byte prefixes, and fields
  // without a null byte. A length of 1 forces both writers to cut the text, so "Hallo" becomes
  // "H".
  const Case cases[] = {{10, true, 5}, {10, true, 6}, {255, true, 6}, {300, true, 5},
                        {300, false, 6}, {1, true, 6}};
  for (const Case& c : cases) {
    const TQvlStringType* t = Ansi(c.MaxLength, c.Nullable, c.Level);
    const TQvlStringType* w = Wide(c.MaxLength, c.Nullable, c.Level);
    SCOPED_TRACE(platform::rtl::StringToUtf8(t->SqlName()) + " level " +
                 std::to_string(c.Level));
    // Record routine writes, the type reads in place.
    std::vector<uint8_t> record(static_cast<size_t>(t->DataSize()) + 4, 0);
    WriteRecordAnsiString(record.data(), 2, t->DataSize(), c.Nullable, c.Level, "Hallo", false);
    TQvlDataValue r;
    t->SetReference(r, record.data() + 2);
    EXPECT_EQ(t->GetAnsiString(r), std::string("Hallo").substr(0, static_cast<size_t>(c.MaxLength)));
    // The type writes in place, the record routine reads.
    t->SetAnsiString(r, std::string_view("Welt"));
    AnsiString back;
    ASSERT_TRUE(ReadRecordAnsiString(record.data(), 2, t->DataSize(), c.Nullable, c.Level, back));
    EXPECT_EQ(back, std::string("Welt").substr(0, static_cast<size_t>(c.MaxLength)));
    if (c.Nullable) {
      t->SetNull(r);
      EXPECT_TRUE(IsRecordFieldNull(record.data(), kQvlTypeString, 2, t->DataSize(), true, c.Level));
    }
    // The same for UTF-16.
    std::vector<uint8_t> wide(static_cast<size_t>(w->DataSize()) + 4, 0);
    // Offset 1 puts the null byte at an odd address, so for nullable fields at level 6 the length
    // prefix is even-aligned and at level 5 it is not; both placements have to work.
    WriteRecordWideString(wide.data(), 1, w->DataSize(), c.Nullable, c.Level, u"\u00C4pfel", false);
    TQvlDataValue wr;
    w->SetReference(wr, wide.data() + 1);
    EXPECT_EQ(w->GetWideString(wr), String(u"\u00C4pfel").substr(0, static_cast<size_t>(c.MaxLength)));
    w->SetWideString(wr, u"Birne");
    String wback;
    ASSERT_TRUE(ReadRecordWideString(wide.data(), 1, w->DataSize(), c.Nullable, c.Level, wback));
    EXPECT_EQ(wback, String(u"Birne").substr(0, static_cast<size_t>(c.MaxLength)));
  }
}

TEST(TQvlStringType, ADamagedLengthPrefixNeverReadsPastTheField) {
  const TQvlStringType* t = Ansi(10, false, 5);
  std::vector<uint8_t> record(11, 'x');
  // The prefix claims 200 characters in a field with room for 10. The length is clamped to the
  // maximum of the type, so the read ends at the last byte of the 11-byte block.
  record[0] = 200;
  TQvlDataValue v;
  t->SetReference(v, record.data());
  EXPECT_EQ(t->GetLength(v), 10);
  EXPECT_EQ(t->GetAnsiString(v), std::string(10, 'x'));
  const TQvlStringType* w = Wide(4, false, 5);
  std::vector<uint8_t> wide(10, 0);
  // Low byte first, FF 7F reads as 32767 code units, while the 10-byte field holds 2 prefix bytes
  // and 4 units. The result is therefore 4.
  wide[0] = 0xFF;
  wide[1] = 0x7F;  // 32767
  TQvlDataValue wv;
  w->SetReference(wv, wide.data());
  EXPECT_EQ(w->GetLength(wv), 4);
}

// Record bytes from a damaged file: whatever a field holds, reading,
// comparing, matching and mapping it stay inside the field (the sanitizer
// build checks every access).
TEST(TQvlStringType, DamagedFieldSweep) {
  // The fixed seed makes each run produce the same bytes, so a failure can be repeated.
  std::mt19937 rng(1213);
  const TQvlStringType* types[] = {Ansi(10, true, 5), Ansi(300, true, 6), Ansi(7, false, 3),
                                   Wide(5, true, 5),  Wide(40, true, 6),  Wide(3, false, 6)};
  for (int round = 0; round < 300; ++round) {
    for (const TQvlStringType* t : types) {
      // The field alone in its own heap block, so any read past it is caught.
      auto field = std::make_unique<uint8_t[]>(static_cast<size_t>(t->DataSize()));
      for (int i = 0; i < t->DataSize(); ++i) field[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
      TQvlDataValue r;
      t->SetReference(r, field.get());
      // Random bytes may set any prefix and any null flag, so only the upper bounds can be checked
      // by value.
      EXPECT_LE(t->GetLength(r), t->MaxLength());
      const String text = t->GetWideString(r);
      EXPECT_LE(text.size(), static_cast<size_t>(t->MaxLength()));
      (void)TQvlDataType::Compare(r, r, t, t, {});
      (void)t->Matches(r, r, t, u'%', u'_', u'\\');
      TQvlDataValue up;
      // The result is a separate value, so the mapping has to size its own buffer from the damaged
      // source. The Assign below does the same for a plain copy.
      t->CalculateWith(duoStringUpper, up, r, t);
      TQvlDataValue copy;
      t->Assign(copy, r, t);
    }
  }
}

TEST(TQvlStringType, TextsAreCutToTheMaximumLength) {
  const TQvlStringType* t = Ansi(5);
  TQvlDataValue v = Text(t, "abcdefgh");
  EXPECT_EQ(t->GetAnsiString(v), "abcde");
  // A reference into a record keeps the write inside the field.
  std::vector<uint8_t> record(9, 0xEE);
  TQvlDataValue r;
  t->SetReference(r, record.data());
  t->SetAnsiString(r, std::string_view("123456789"));
  // The field takes 1 + 1 + 5 = 7 bytes, so the last two filler bytes of the nine must survive
  // although nine characters were offered.
  EXPECT_EQ(Bytes(record.data(), 9), (std::vector<int>{1, 5, '1', '2', '3', '4', '5', 0xEE, 0xEE}));
}

TEST(TQvlStringType, ReferencesNeverWritePastWhatTheyReferTo) {
  // A reference to a value of another layout takes a copy instead.
  const TQvlStringType* longer = Ansi(100);
  const TQvlDataValue shortValue = Text(Ansi(10), "abc");
  TQvlDataValue r;
  // A VARCHAR(10) value reserves 12 bytes while VARCHAR(100) would write up to 102 in place.
  // SetReference therefore copies when the layouts differ, and the 100 characters written next
  // cannot reach shortValue.
  longer->SetReference(r, shortValue, Ansi(10));
  EXPECT_FALSE(TQvlDataType::IsReference(r));
  longer->SetAnsiString(r, std::string(100, 'x'));
  EXPECT_EQ(Ansi(10)->GetAnsiString(shortValue), "abc");

  // An unbounded reference writes in place up to the text it refers to and
  // becomes inline for a longer one.
  const TQvlStringType* unbounded = Ansi(0);
  TQvlDataValue owner = Text(unbounded, "abcdef");
  TQvlDataValue ref;
  unbounded->SetReference(ref, owner, unbounded);
  ASSERT_TRUE(TQvlDataType::IsReference(ref));
  // Three characters fit in the six that owner held, so the write goes through the reference and
  // owner changes too.
  unbounded->SetAnsiString(ref, std::string_view("xyz"));
  EXPECT_EQ(unbounded->GetAnsiString(owner), "xyz");
  // 500 characters do not fit, so ref gets a buffer of its own and stops being a reference. From
  // here on owner keeps "xyz", whatever is written to ref.
  unbounded->SetAnsiString(ref, std::string(500, 'q'));
  EXPECT_FALSE(TQvlDataType::IsReference(ref));
  EXPECT_EQ(unbounded->GetLength(ref), 500);
  EXPECT_EQ(unbounded->GetAnsiString(owner), "xyz");
}

// ---------------------------------------------------------------------------
// Creation

TEST(TQvlStringType, LimitsAndCollationsAtCreation) {
  // The limits follow from the stored size: 32764 ANSI characters, or 16382 code units at two
  // bytes each, plus two prefix bytes and a null byte make 32767. A negative length is refused,
  // while 0 passes and means unbounded.
  EXPECT_RAISES(Ansi(32765), "engine", 189,
                "String type has a length of 32765, which is outside the allowed range of 1 to "
                "32764");
  EXPECT_RAISES(Wide(16383), "engine", 189,
                "String type has a length of 16383, which is outside the allowed range of 1 to "
                "16382");
  EXPECT_RAISES(Ansi(-1), "engine", 189,
                "String type has a length of -1, which is outside the allowed range of 1 to "
                "32764");
  EXPECT_RAISES(Ansi(10, true, 6, u"Klingon"), "engine", 138,
                "Collation \"Klingon\" does not exist");
  EXPECT_TRUE(TQvlStringType::IsSupportedCollation(u"Quorvel_CI"));
  EXPECT_FALSE(TQvlStringType::IsSupportedCollation(u"Klingon"));
  EXPECT_EQ(Ansi(0)->MaxLength(), kQvlUnboundedLength);
  // These compare pointers. Equal arguments share one type object, and the collation name is part
  // of what tells two types apart.
  EXPECT_EQ(Ansi(10), Ansi(10));
  EXPECT_NE(Ansi(10), Ansi(10, true, 6, u"Quorvel_CI"));
  // A column type outside the text families gives nullptr instead of raising, so a caller with an
  // arbitrary column type has to check the result.
  EXPECT_EQ(TQvlStringType::Obtain(kQvlTypeInt16, true, 10, u"", 6), nullptr);
}

TEST(TQvlStringType, Names) {
  EXPECT_EQ(Ansi(10, true, 6, u"Quorvel_CI")->SqlName(), u"VARCHAR(10) COLLATE Quorvel_CI");
  EXPECT_EQ(Ansi(10)->SqlName(), u"VARCHAR(10)");
  EXPECT_EQ(Wide(7)->SqlName(), u"VARWCHAR(7)");
  EXPECT_EQ(Memo()->SqlName(), u"LONGVARCHAR");
  EXPECT_EQ(TQvlStringType::Obtain(kQvlTypeWideMemo, true, 0, u"", 6)->SqlName(), u"LONGVARWCHAR");
  EXPECT_EQ(Wide(7)->QplName(), u"String");
  EXPECT_EQ(Ansi(0)->SqlName(), u"VARCHAR(2147483647)");  // unbounded
  EXPECT_EQ(Ansi(0)->DataSize(), 4);
  // SetNull needs an lvalue, which dereferencing the temporary pointer supplies within a single
  // expression. The name in the message carries no nullability.
  EXPECT_RAISES(Ansi(10, false)->SetNull(*std::make_unique<TQvlDataValue>()), "engine", 47,
                "\"VARCHAR(10)\" does not accept NULL values");
}

TEST(TQvlStringType, VariableTypesAndNullability) {
  const TQvlStringType* memo = TQvlStringType::Obtain(kQvlTypeMemo, false, 0, u"German", 5);
  // A memo becomes an unbounded VARCHAR variable that keeps its collation; a type that is already
  // VARCHAR comes back as the same object.
  const TQvlDataType* var = TQvlStringType::VariableType(memo);
  ASSERT_EQ(var->ColumnType(), kQvlTypeString);
  EXPECT_EQ(static_cast<const TQvlStringType*>(var)->MaxLength(), kQvlUnboundedLength);
  EXPECT_EQ(static_cast<const TQvlStringType*>(var)->CollationName(), u"German");
  EXPECT_EQ(TQvlStringType::VariableType(Ansi(10)), Ansi(10));
  const auto* n = static_cast<const TQvlStringType*>(Ansi(10, true, 6, u"German")->GetNullableType(false));
  EXPECT_EQ(n->MaxLength(), 10);
  EXPECT_EQ(n->CollationName(), u"German");
}

// ---------------------------------------------------------------------------
// Values

TEST(TQvlStringType, DefaultMinimumMaximum) {
  const TQvlStringType* t = Ansi(5);
  TQvlDataValue v;
  t->GetMaximum(v);
  // The maximum is a single zero character. It is built with a count because a "\0" literal would
  // convert to an empty string.
  EXPECT_EQ(t->GetAnsiString(v), std::string(1, '\0'));
  t->GetDefault(v);
  EXPECT_EQ(t->GetLength(v), 0);
  EXPECT_FALSE(t->IsNull(v));
  // NULL is the minimum of a nullable type. A type that cannot be NULL has to supply a real value
  // instead, which the last check covers.
  t->GetMinimum(v);
  EXPECT_TRUE(t->IsNull(v));
  TQvlDataValue w;
  Ansi(5, false, 3)->GetMinimum(w);
  EXPECT_FALSE(Ansi(5, false, 3)->IsNull(w));
}

TEST(TQvlStringType, CopiesReferencesAndAssignment) {
  const TQvlStringType* t = Ansi(10);
  TQvlDataValue a = Text(t, "abc");
  TQvlDataValue r;
  t->SetReference(r, a, t);
  EXPECT_TRUE(TQvlDataType::IsReference(r));
  EXPECT_EQ(t->GetAnsiString(r), "abc");
  TQvlDataValue c;
  // Copying a reference gives another reference to the same buffer, so a must outlive both r and
  // c. Copying an inline value gives a separate buffer.
  t->CopyTo(r, c);
  EXPECT_TRUE(TQvlDataType::IsReference(c));
  TQvlDataValue inline_;
  t->CopyTo(a, inline_);
  EXPECT_FALSE(TQvlDataType::IsReference(inline_));
  EXPECT_NE(inline_.YStr.get(), a.YStr.get());
  // Assigning a value to itself keeps it.
  t->Assign(a, a, t);
  EXPECT_EQ(t->GetAnsiString(a), "abc");
  // Across the two families.
  const TQvlStringType* w = Wide(10);
  TQvlDataValue wv;
  w->Assign(wv, Text(t, "gr\xFC\xDF"), t);
  EXPECT_EQ(w->GetWideString(wv), u"gr\u00FC\u00DF");
  TQvlDataValue back;
  t->Assign(back, wv, w);
  EXPECT_EQ(t->GetAnsiString(back), "gr\xFC\xDF");
  t->DoneValue(back);
  EXPECT_TRUE(TQvlDataType::IsEmpty(back));
  EXPECT_EQ(back.YStr, nullptr);
}

// ---------------------------------------------------------------------------
// Comparison

TEST(TQvlStringType, CaseInsensitiveUnlessAsked) {
  const TQvlStringType* t = Ansi(10);
  const TQvlDataValue a = Text(t, "abc");
  const TQvlDataValue b = Text(t, "ABC");
  EXPECT_EQ(TQvlDataType::Compare(a, b, t, t, {}), kQvlCompareEqual);
  const int32_t cs = TQvlDataType::Compare(a, b, t, t, {scoCaseSensitive});
  // The order of the two cases is left open, but NULL is ruled out, which a plain "not equal"
  // check would let through.
  EXPECT_TRUE(cs == kQvlCompareLess || cs == kQvlCompareGreater);
  EXPECT_EQ(TQvlDataType::Compare(Text(t, "abd"), b, t, t, {}), kQvlCompareGreater);
  // A case-sensitive collation compares so without being asked.
  const TQvlStringType* sensitive = Ansi(10, true, 6, u"Quorvel_CS");
  EXPECT_NE(TQvlDataType::Compare(Text(sensitive, "abc"), Text(sensitive, "ABC"), sensitive,
                                  sensitive, {}),
            kQvlCompareEqual);
  TQvlDataValue n;
  t->SetNull(n);
  EXPECT_EQ(TQvlDataType::Compare(a, n, t, t, {}), kQvlCompareNull);
}

TEST(TQvlStringType, IcuLocaleCollation) {
  const TQvlStringType* de = Ansi(20, true, 6, u"German");
  EXPECT_EQ(TQvlDataType::Compare(Text(de, "M\xFCller"), Text(de, "M\xDCLLER"), de, de, {}),
            kQvlCompareEqual);
  EXPECT_EQ(TQvlDataType::Compare(Text(de, "M\xFCller"), Text(de, "Mueller"), de, de, {}),
            kQvlCompareGreater);
  const TQvlStringType* wde = Wide(20, true, 6, u"German_CS");
  TQvlDataValue x;
  TQvlDataValue y;
  wde->SetWideString(x, u"\u00E4rger");
  wde->SetWideString(y, u"\u00C4rger");
  EXPECT_NE(TQvlDataType::Compare(x, y, wde, wde, {}), kQvlCompareEqual);
}

TEST(TQvlStringType, ComparesInPlaceInARecordAndAcrossFamilies) {
  const TQvlStringType* t = Ansi(10, true, 5);
  std::vector<uint8_t> record(12, 0);
  // A level 5 field built by hand: length 3, the text, unused places left zero, and the null flag
  // at index 11 set to 1 for "not NULL". With the flag at 0 the comparison would report NULL.
  record[0] = 3;
  record[1] = 'A';
  record[2] = 'B';
  record[3] = 'C';
  record[11] = 1;
  TQvlDataValue r;
  t->SetReference(r, record.data());
  EXPECT_EQ(TQvlDataType::Compare(r, Text(Ansi(20), "abc"), t, Ansi(20), {}), kQvlCompareEqual);
  const TQvlStringType* w = Wide(10);
  TQvlDataValue wv;
  w->SetWideString(wv, u"abd");
  // ANSI cannot compare to wide; the wide side answers, mirrored.
  EXPECT_EQ(TQvlDataType::Compare(r, wv, t, w, {}), kQvlCompareLess);
  EXPECT_EQ(TQvlDataType::Compare(wv, r, w, t, {}), kQvlCompareGreater);
}

// ---------------------------------------------------------------------------
// LIKE

TEST(TQvlStringType, LikeWithWildcardsAndAnEscapeCharacter) {
  struct Case {
    const char* Text;
    const char* Pattern;
    bool Matches;
  };
  const Case cases[] = {
      {"100% sure", "100\\%%", true},  {"1000 sure", "100\\%%", false},
      {"ABC", "a_c", true},            {"a_c", "a\\_c", true},
      {"abc", "a\\_c", false},         {"M\xFCller", "m\xDC%", true},
      {"", "%", true},                 {"abc", "", false},
  };
  const TQvlStringType* t = Ansi(30);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Text) + " LIKE " + c.Pattern);
    EXPECT_EQ(t->Matches(Text(t, c.Text), Text(t, c.Pattern), t, u'%', u'_', u'\\'), c.Matches);
    // The same through the wide family.
    const TQvlStringType* w = Wide(30);
    // The pattern keeps its own type, passed as the third argument, so an ANSI pattern can be
    // applied to a wide value.
    EXPECT_EQ(w->Matches(Text(w, c.Text), Text(t, c.Pattern), t, u'%', u'_', u'\\'), c.Matches);
  }
  TQvlDataValue n;
  t->SetNull(n);
  // NULL matches nothing, not even a lone wildcard that accepts the empty string.
  EXPECT_FALSE(t->Matches(n, Text(t, "%"), t, u'%', u'_', 0));
}

// ---------------------------------------------------------------------------
// Case mapping and concatenation

TEST(TQvlStringType, UpperAndLowerCase) {
  const TQvlStringType* t = Ansi(20);
  EXPECT_EQ(t->GetResultDataType(duoStringUpper), t);
  EXPECT_EQ(t->GetResultDataType(duoMinus), nullptr);
  TQvlDataValue v = Text(t, "M\xFCller & co");
  t->CalculateWith(duoStringUpper, v, v, t);  // in place
  EXPECT_EQ(t->GetAnsiString(v), "M\xDCLLER & CO");
  TQvlDataValue low;
  t->CalculateWith(duoStringLower, low, v, t);
  EXPECT_EQ(t->GetAnsiString(low), "m\xFCller & co");
  const TQvlStringType* w = Wide(20, true, 6, u"German");
  TQvlDataValue wv;
  w->SetWideString(wv, u"\u00E4rger");
  TQvlDataValue up;
  w->CalculateWith(duoStringUpper, up, wv, w);
  EXPECT_EQ(w->GetWideString(up), u"\u00C4RGER");
  TQvlDataValue n;
  t->SetNull(n);
  // v still holds text from above, so this also shows that a NULL operand replaces an old result
  // with NULL.
  t->CalculateWith(duoStringUpper, v, n, t);
  EXPECT_TRUE(t->IsNull(v));
}

TEST(TQvlStringType, ConcatenationIsCappedAtTheLongestString) {
  const TQvlStringType* t = Ansi(20000, false);
  const TQvlDataType* rt = TQvlDataType::GetResultDataType(dboPlus, t, t);
  ASSERT_NE(rt, nullptr);
  // 20000 + 20000 = 40000 is over the limit, so the result type stops at 32764 and the value is
  // cut to fit: all 20000 a's and the first 12764 b's. The four characters from 19998 straddle the
  // seam.
  EXPECT_EQ(rt->SqlName(), u"VARCHAR(32764)");
  EXPECT_FALSE(rt->Nullable());
  const TQvlDataValue a = Text(t, std::string(20000, 'a'));
  const TQvlDataValue b = Text(t, std::string(20000, 'b'));
  TQvlDataValue r;
  TQvlDataType::Calculate(dboPlus, a, b, r, t, t, rt);
  const AnsiString joined = rt->GetAnsiString(r);
  ASSERT_EQ(joined.size(), 32764u);
  EXPECT_EQ(joined.substr(19998, 4), "aabb");

  // Wide: 16382 at most; ANSI and wide operands give a wide result.
  const TQvlStringType* w = Wide(10000);
  // Here 10000 + 10000 is capped at 16382 code units, giving 10000 y's followed by 6382 x's. Both
  // operands are nullable, and so is the result.
  const TQvlDataType* wr = TQvlDataType::GetResultDataType(dboPlus, Ansi(10000), w);
  ASSERT_NE(wr, nullptr);
  EXPECT_EQ(wr->SqlName(), u"VARWCHAR(16382)");
  EXPECT_TRUE(wr->Nullable());
  TQvlDataValue wa;
  w->SetWideString(wa, String(10000, u'x'));
  TQvlDataValue wres;
  TQvlDataType::Calculate(dboPlus, Text(Ansi(10000), std::string(10000, 'y')), wa, wres,
                          Ansi(10000), w, wr);
  const String wjoined = wr->GetWideString(wres);
  ASSERT_EQ(wjoined.size(), 16382u);
  EXPECT_EQ(wjoined.front(), u'y');
  EXPECT_EQ(wjoined.back(), u'x');

  // A memo operand gives a memo.
  EXPECT_EQ(TQvlDataType::GetResultDataType(dboPlus, Ansi(10), Memo())->ColumnType(),
            kQvlTypeMemo);
  EXPECT_EQ(TQvlDataType::GetResultDataType(dboMinus, Ansi(10), Ansi(10)), nullptr);
}

TEST(TQvlStringType, ConcatenationIntoAnOperandAndNull) {
  const TQvlStringType* t = Ansi(10);
  const TQvlDataType* rt = TQvlDataType::GetResultDataType(dboPlus, t, t);
  TQvlDataValue x = Text(rt, "ab");
  const TQvlDataValue y = Text(t, "cd");
  // The result is also the left operand, and in the next call the right one. Prepending is the
  // harder case: the old text "abcd" has to survive until it stands behind "cd".
  TQvlDataType::Calculate(dboPlus, x, y, x, rt, t, rt);
  EXPECT_EQ(rt->GetAnsiString(x), "abcd");
  TQvlDataType::Calculate(dboPlus, y, x, x, t, rt, rt);
  EXPECT_EQ(rt->GetAnsiString(x), "cdabcd");
  TQvlDataValue n;
  t->SetNull(n);
  // One NULL operand makes the whole result NULL, even though x held text before.
  TQvlDataType::Calculate(dboPlus, y, n, x, t, t, rt);
  EXPECT_TRUE(rt->IsNull(x));
}

// ---------------------------------------------------------------------------
// Conversions

TEST(TQvlStringType, ConversionsWithOtherFamilies) {
  const TQvlStringType* t = Ansi(20);
  const TQvlDataType* longInt = TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6);
  TQvlDataValue n;
  TQvlDataType::Convert(Text(t, "1234"), n, t, longInt, true);
  EXPECT_EQ(longInt->GetInteger(n), 1234);
  TQvlDataValue s;
  TQvlDataType::Convert(test::IntValue(longInt, -5), s, longInt, t, true);
  EXPECT_EQ(t->GetAnsiString(s), "-5");
  // Implicit between ANSI types only under one locale.
  EXPECT_TRUE(TQvlDataType::CanConvert(Ansi(10), Ansi(20), false));
  EXPECT_FALSE(TQvlDataType::CanConvert(Ansi(10), Ansi(20, true, 6, u"German"), false));
  EXPECT_TRUE(TQvlDataType::CanConvert(Ansi(10), Ansi(20, true, 6, u"German"), true));
  // Wide to ANSI is refused as an implicit conversion, while ANSI to wide is allowed.
  EXPECT_FALSE(TQvlDataType::CanConvert(Wide(10), Ansi(20), false));
  EXPECT_TRUE(TQvlDataType::CanConvert(Ansi(10), Wide(20), false));
  // Converting a value into itself.
  TQvlDataValue self = Text(t, "same");
  t->ConvertFrom(self, self, t);
  EXPECT_EQ(t->GetAnsiString(self), "same");
  // Super types: the longer one.
  EXPECT_EQ(TQvlDataType::GetSuperType(Ansi(10), Ansi(20)), Ansi(20));
  // Length decides, not the family: the ANSI type with 30 characters wins over the wide one with
  // 20.
  EXPECT_EQ(TQvlDataType::GetSuperType(Ansi(30), Wide(20)), Ansi(30));
  EXPECT_EQ(TQvlDataType::GetSuperType(Ansi(10), longInt), nullptr);
}

TEST(TQvlStringType, CodePageOfTheLocale) {
  const TQvlStringType* t = Ansi(20, true, 6, u"German");
  TQvlDataValue v;
  static_cast<const TQvlAnsiStringType*>(t)->SetAsWideString(v, u"Gr\u00FC\u00DFe \u20AC");
  // The literal is split because a hex escape takes as many hex digits as follow, so an e directly
  // after \xDF would become part of the number. The euro sign maps to the single byte 0x80 in this
  // locale's code page.
  EXPECT_EQ(t->GetAnsiString(v), "Gr\xFC\xDF" "e \x80");
}

}  // namespace
}  // namespace engine
