// Field classes: for each class the native bytes in the record buffer, the
// text and the variant, both ways; bounded string copies; German texts and
// display patterns; the field list and the field class per type.
#include "platform/data/Fields.h"

#include <gtest/gtest.h>

#include "platform/rtl/Exception.h"
#include "platform/rtl/FormatSettings.h"
#include "tests/platform/data/MemDataSet.h"

namespace platform::data::test {
namespace {

// Runs field classes against the in-memory data set and compares three views of one value: the
// native bytes, the text and the variant. Native bytes are fetched by NativeOf and printed by Hex,
// so a mismatch shows up as readable hex. Values are written only while a record is being inserted
// or edited, and Post then stores it. The fixtures install German format settings first, because
// number and date texts depend on them. Later tests cover the field list, the class chosen per
// type and fields without an open data set.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// The buffer has the full DataSize, so a comparison also covers the terminator and the padding.
// GetData must report a value; for a null field the expectation fails and the bytes stay zero.
std::vector<uint8_t> NativeOf(const TField& field) {
  std::vector<uint8_t> bytes(static_cast<size_t>(field.DataSize()));
  EXPECT_TRUE(field.GetData(bytes.data()));
  return bytes;
}

// One row of the conversion table. Input is what gets written and Text is what must come back;
// they differ where the field normalises or cuts, as with "true" giving "True" or "Grüße" in a
// field of size 4 giving "Grüß".
struct TCase {
  TFieldType Type;
  int32_t Size;
  const char16_t* Input;
  const char* Native;  // hex of the native buffer
  const char16_t* Text;
  platform::rtl::TVarType VarType;
};

// Numbers are stored low byte first: 123456 is 0x0001E240, hence 40 e2 01 00. A date is a day
// count, 45000 + 693594 = 738594 or 0x0B4522 for 15.03.2023. A time counts milliseconds, and
// 13:45:30 is 49,530 seconds, so 49,530,000 or 0x02F3C490.
const TCase kCases[] = {
    {TFieldType::ftString, 10, u"Äpfel", "c4 70 66 65 6c 00 00 00 00 00 00", u"Äpfel",
     platform::rtl::TVarType::varUString},
    {TFieldType::ftSmallint, 0, u"-2", "fe ff", u"-2", platform::rtl::TVarType::varSmallint},
    {TFieldType::ftInteger, 0, u"123456", "40 e2 01 00", u"123456", platform::rtl::TVarType::varInteger},
    {TFieldType::ftByte, 0, u"200", "c8", u"200", platform::rtl::TVarType::varByte},
    {TFieldType::ftAutoInc, 0, u"7", "07 00 00 00", u"7", platform::rtl::TVarType::varInteger},
    {TFieldType::ftLargeint, 0, u"-5000000000", "00 0e fa d5 fe ff ff ff", u"-5000000000",
     platform::rtl::TVarType::varInt64},
    {TFieldType::ftFloat, 0, u"2,5", "00 00 00 00 00 00 04 40", u"2,5", platform::rtl::TVarType::varDouble},
    {TFieldType::ftBoolean, 0, u"true", "01 00", u"True", platform::rtl::TVarType::varBoolean},
    {TFieldType::ftDate, 0, u"15.03.2023", "22 45 0b 00", u"15.03.2023", platform::rtl::TVarType::varDate},
    {TFieldType::ftTime, 0, u"13:45:30", "90 c4 f3 02", u"13:45:30", platform::rtl::TVarType::varDate},
    {TFieldType::ftDateTime, 0, u"15.03.2023 12:00", "00 00 b3 3b fe 04 cd 42", u"15.03.2023 12:00:00",
     platform::rtl::TVarType::varDate},
    {TFieldType::ftWideString, 4, u"Grüße", "47 00 72 00 fc 00 df 00 00 00", u"Grüß",
     platform::rtl::TVarType::varOleStr},
    {TFieldType::ftGuid, 38, u"{01234567-89AB-CDEF-0123-456789ABCDEF}",
     "7b 30 31 32 33 34 35 36 37 2d 38 39 41 42 2d 43 44 45 46 2d 30 31 32 33 2d 34 35 36 37 38 39 "
     "41 42 43 44 45 46 7d 00",
     u"{01234567-89AB-CDEF-0123-456789ABCDEF}", platform::rtl::TVarType::varUString},
};

class FieldClasses : public ::testing::TestWithParam<TCase> {
 protected:
  // Runs before each table row. Without the German settings "2,5" and "15.03.2023" would not have
  // to parse, nor come back in that form.
  void SetUp() override { platform::rtl::FormatSettings() = platform::rtl::TFormatSettings::German(); }
};

TEST_P(FieldClasses, TextToNativeAndBackThroughTextAndVariant) {
  const TCase& c = GetParam();
  // Tail lies directly behind F in the record buffer, so a conversion that copies too many bytes
  // would damage its value. The 77 written below is read again at the end for that reason.
  TMemDataSet ds({{u"F", c.Type, c.Size}, {u"Tail", TFieldType::ftInteger}});
  ds.Open();
  TField& field = ds.FieldByName(u"F");
  EXPECT_EQ(field.DataType(), c.Type);
  // A new record starts zeroed, with the has-value byte of F at 0, so both the field and its
  // variant must read as null before the first write.
  ds.Append();
  EXPECT_TRUE(field.IsNull());
  EXPECT_TRUE(field.Value().IsNull());
  ds.FieldByName(u"Tail").SetAsInteger(77);
  field.SetAsString(c.Input);
  EXPECT_EQ(Hex(NativeOf(field)), c.Native);
  ds.Post();
  EXPECT_EQ(Hex(NativeOf(field)), c.Native);
  EXPECT_EQ(field.AsString(), c.Text);
  EXPECT_EQ(field.Text(), c.Text);
  const Variant value = field.Value();
  EXPECT_EQ(value.VarType(), c.VarType);
  // The variant written back gives the same native bytes.
  ds.Edit();
  // Clearing first makes sure that the bytes compared below come from the variant and are not left
  // over from the text.
  field.Clear();
  EXPECT_TRUE(field.IsNull());
  field.SetValue(value);
  EXPECT_EQ(Hex(NativeOf(field)), c.Native);
  ds.Post();
  EXPECT_EQ(ds.FieldByName(u"Tail").AsInteger(), 77);  // the neighbour is untouched
}

INSTANTIATE_TEST_SUITE_P(PerClass, FieldClasses, ::testing::ValuesIn(kCases));

class FieldValues : public ::testing::Test {
 protected:
  TMemDataSet ds{{{u"Short", TFieldType::ftString, 10},
                  {u"Small", TFieldType::ftSmallint},
                  {u"Amount", TFieldType::ftFloat},
                  {u"Day", TFieldType::ftDate},
                  {u"Memo", TFieldType::ftMemo},
                  {u"Wide", TFieldType::ftWideMemo},
                  {u"Data", TFieldType::ftBlob}}};
  void SetUp() override {
    platform::rtl::FormatSettings() = platform::rtl::TFormatSettings::German();
    ds.Open();
    // Each test starts inside a fresh, unsaved record with all fields null, and can write at once.
    ds.Append();
  }
};

TEST_F(FieldValues, TenCharacterStringNeverWritesPastItsBuffer) {
  TField& field = ds.FieldByName(u"Short");
  // Ten characters plus the terminating zero byte.
  EXPECT_EQ(field.DataSize(), 11);
  // Thirty characters go in; the first ten stay and the eleventh byte remains the terminator.
  field.SetAsString(u"abcdefghijklmnopqrstuvwxyz0123");
  EXPECT_EQ(field.AsString(), u"abcdefghij");
  EXPECT_EQ(Hex(NativeOf(field)), "61 62 63 64 65 66 67 68 69 6a 00");
  ds.FieldByName(u"Small").SetAsInteger(5);
  ds.Post();
  EXPECT_EQ(field.AsString(), u"abcdefghij");
  EXPECT_EQ(ds.FieldByName(u"Small").AsInteger(), 5);
}

TEST_F(FieldValues, OutOfRangeIntegersAreRefused) {
  TField& small = ds.FieldByName(u"Small");
  try {
    small.SetAsInteger(40000);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"40000 ist kein gültiger Wert für Feld 'Small'. Erlaubt sind Werte von -32768 bis 32767");
  }
  // The range check has to come before the write, so a refused value leaves the field null.
  EXPECT_TRUE(small.IsNull());
  // Text that is no number fails in the conversion and raises the runtime library's error, whereas
  // a type that the field does not accept raises a database error.
  EXPECT_THROW(small.SetAsString(u"zwölf"), platform::rtl::EConvertError);
  EXPECT_THROW(ds.FieldByName(u"Day").SetAsBoolean(true), EDatabaseError);
}

TEST_F(FieldValues, GermanTextsAndDisplayPatterns) {
  auto& amount = dynamic_cast<TFloatField&>(ds.FieldByName(u"Amount"));
  amount.SetAsFloat(1234.5);
  EXPECT_EQ(amount.Text(), u"1234,5");
  // In a pattern the comma always stands for grouping and the point for decimals; the German
  // settings swap them only in the output.
  amount.SetDisplayFormat(u"#,##0.00 €");
  EXPECT_EQ(amount.DisplayText(), u"1.234,50 €");
  amount.SetAsFloat(-0.5);
  EXPECT_EQ(amount.DisplayText(), u"-0,50 €");
  // The sections serve positive, negative and zero values in that order. So -0.5 takes the second
  // and shows its own brackets instead of a minus sign, and 0 takes the quoted literal.
  amount.SetDisplayFormat(u"0.0;(0.0);'null'");
  EXPECT_EQ(amount.DisplayText(), u"(0,5)");
  amount.SetAsFloat(0);
  EXPECT_EQ(amount.DisplayText(), u"null");
  amount.SetAsFloat(1e300);  // too large for a pattern: the plain form
  EXPECT_EQ(amount.DisplayText(), amount.Text());
  auto& day = dynamic_cast<TDateTimeField&>(ds.FieldByName(u"Day"));
  day.SetAsDateTime(45000);
  EXPECT_EQ(day.Text(), u"15.03.2023");
  day.SetDisplayFormat(u"yyyy-mm-dd");
  EXPECT_EQ(day.DisplayText(), u"2023-03-15");
  double converted = 0;
  ASSERT_TRUE(day.GetData(&converted, false));  // TDateTime outside the native form
  EXPECT_EQ(converted, 45000);
  const double later = 45001;
  day.SetData(&later, false);  // from a TDateTime into the day number
  // 45001 + 693594 = 738595, which is 0x0B4523, one more than the day in the table above.
  EXPECT_EQ(Hex(NativeOf(day)), "23 45 0b 00");
  // The handler replaces the text altogether; its flag is true for DisplayText and false for Text.
  day.OnGetText = [](TField&, String& text, bool display) { text = display ? u"Anzeige" : u"Bearbeiten"; };
  EXPECT_EQ(day.DisplayText(), u"Anzeige");
  EXPECT_EQ(day.Text(), u"Bearbeiten");
}

TEST_F(FieldValues, BlobFieldsGoThroughTheBlobStream) {
  TField& memo = ds.FieldByName(u"Memo");
  TField& wide = ds.FieldByName(u"Wide");
  auto& data = dynamic_cast<TBlobField&>(ds.FieldByName(u"Data"));
  // Blob content never passes through the record buffer, so the field takes up no native bytes
  // there.
  EXPECT_EQ(memo.DataSize(), 0);
  memo.SetAsString(u"Zeile ä");
  wide.SetAsString(u"ü€");
  data.SetValue(Variant::FromBytes({1, 2, 3}));
  ds.Post();
  EXPECT_EQ(memo.AsString(), u"Zeile ä");
  EXPECT_EQ(memo.Value().VarType(), platform::rtl::TVarType::varUString);
  EXPECT_EQ(wide.AsString(), u"ü€");
  // Wide memos hold UTF-16 with the low byte first: U+00FC becomes fc 00 and U+20AC becomes ac 20.
  EXPECT_EQ(Hex(dynamic_cast<TBlobField&>(wide).AsBytes()), "fc 00 ac 20");
  EXPECT_EQ(data.Value().Bytes(), (std::vector<uint8_t>{1, 2, 3}));
  ds.Edit();
  // Clearing affects only the pending bytes of the edit. Cancel drops these, and the read then
  // falls back to the bytes stored in the row.
  data.Clear();
  EXPECT_TRUE(data.IsNull());
  ds.Cancel();
  EXPECT_EQ(Hex(data.AsBytes()), "01 02 03");
}

TEST(FieldProperties, DisplayPropertiesAndTheFieldList) {
  TMemDataSet ds({{u"Name", TFieldType::ftString, 30}, {u"Menge", TFieldType::ftInteger}});
  ds.Open();
  TField& name = ds.FieldByName(u"NAME");  // names are found case-insensitively
  EXPECT_EQ(&name, ds.FindField(u"name"));
  EXPECT_EQ(ds.FindField(u"Preis"), nullptr);
  EXPECT_EQ(name.DisplayName(), u"Name");
  name.SetDisplayLabel(u"Kundenname");
  EXPECT_EQ(name.DisplayName(), u"Kundenname");
  // Until a width is set, the column size of 30 serves as the display width.
  EXPECT_EQ(name.DisplayWidth(), 30);
  name.SetDisplayWidth(12);
  EXPECT_EQ(name.DisplayWidth(), 12);
  EXPECT_TRUE(name.Visible());
  name.SetVisible(false);
  EXPECT_FALSE(name.Visible());
  EXPECT_EQ(name.Index(), 0);
  // Moving Name to position 1 pushes Menge down to position 0; the reference to the field object
  // stays usable.
  name.SetIndex(1);
  EXPECT_EQ(ds.Fields()[0].FieldName(), u"Menge");
  EXPECT_EQ(name.Index(), 1);
  name.SetFieldName(u"Kunde");
  EXPECT_EQ(ds.FindField(u"name"), nullptr);
  EXPECT_EQ(ds.FindField(u"KUNDE"), &name);
  // "menge" differs from the existing Menge only in case and so counts as a duplicate. The refused
  // rename must leave the old name in place.
  EXPECT_THROW(name.SetFieldName(u"menge"), EDatabaseError);
  EXPECT_EQ(name.FieldName(), u"Kunde");
}

TEST(FieldProperties, DefaultFieldsTakeTheClassOfTheirType) {
  struct {
    TFieldType Type;
    bool (*IsRight)(TField&);
  } const table[] = {
      {TFieldType::ftString, [](TField& f) { return dynamic_cast<TStringField*>(&f) != nullptr; }},
      {TFieldType::ftSmallint, [](TField& f) { return dynamic_cast<TSmallintField*>(&f) != nullptr; }},
      {TFieldType::ftInteger, [](TField& f) { return dynamic_cast<TIntegerField*>(&f) != nullptr; }},
      {TFieldType::ftByte, [](TField& f) { return dynamic_cast<TByteField*>(&f) != nullptr; }},
      {TFieldType::ftAutoInc, [](TField& f) { return dynamic_cast<TAutoIncField*>(&f) != nullptr; }},
      {TFieldType::ftLargeint, [](TField& f) { return dynamic_cast<TLargeintField*>(&f) != nullptr; }},
      {TFieldType::ftFloat, [](TField& f) { return dynamic_cast<TFloatField*>(&f) != nullptr; }},
      {TFieldType::ftBoolean, [](TField& f) { return dynamic_cast<TBooleanField*>(&f) != nullptr; }},
      {TFieldType::ftDate, [](TField& f) { return dynamic_cast<TDateField*>(&f) != nullptr; }},
      {TFieldType::ftTime, [](TField& f) { return dynamic_cast<TTimeField*>(&f) != nullptr; }},
      {TFieldType::ftDateTime, [](TField& f) { return dynamic_cast<TDateTimeField*>(&f) != nullptr; }},
      {TFieldType::ftWideString, [](TField& f) { return dynamic_cast<TWideStringField*>(&f) != nullptr; }},
      {TFieldType::ftGuid, [](TField& f) { return dynamic_cast<TGuidField*>(&f) != nullptr; }},
      {TFieldType::ftBlob, [](TField& f) { return dynamic_cast<TBlobField*>(&f) != nullptr; }},
      {TFieldType::ftMemo, [](TField& f) { return dynamic_cast<TMemoField*>(&f) != nullptr; }},
      {TFieldType::ftWideMemo, [](TField& f) { return dynamic_cast<TWideMemoField*>(&f) != nullptr; }},
  };
  std::vector<TColumn> columns;
  // Names are built from the type names, which keeps them distinct, and the columns follow the
  // table order, so index i below means the same type in both.
  for (const auto& row : table) columns.push_back({u"F" + FieldTypeName(row.Type), row.Type, 8});
  TMemDataSet ds(columns);
  ds.Open();
  ASSERT_EQ(ds.FieldCount(), static_cast<int32_t>(std::size(table)));
  for (size_t i = 0; i < std::size(table); ++i) {
    EXPECT_TRUE(table[i].IsRight(ds.Fields()[static_cast<int32_t>(i)])) << i;
    // Field numbers start at 1; the data set treats 0 and below as fields without a column of
    // their own.
    EXPECT_EQ(ds.Fields()[static_cast<int32_t>(i)].FieldNo(), static_cast<int32_t>(i) + 1);
  }
  ds.Close();
  EXPECT_EQ(ds.FieldCount(), 0);  // default fields go with the cursor
  TMemDataSet unknown({{u"Geld", TFieldType::ftCurrency}});
  try {
    // No field class exists for this type, so opening fails, and the data set must end up closed
    // rather than half open.
    unknown.Open();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Feldtyp Currency wird nicht unterstützt");
  }
  EXPECT_FALSE(unknown.Active());
}

TEST(FieldProperties, FieldsOutsideADataSet) {
  TIntegerField loose;
  loose.SetFieldName(u"Frei");
  try {
    loose.SetAsInteger(1);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Feld 'Frei' gehört zu keiner Datenmenge");
  }
  TMemDataSet ds({{u"ID", TFieldType::ftInteger}});
  // Fields can be built from the definitions alone, without opening the data set.
  ds.FieldDefs().Update();
  ds.CreateFields();
  EXPECT_TRUE(ds.FieldByName(u"ID").IsNull());  // closed: no value, no failure
}

TEST(FieldProperties, NativeDateFormsMatchTheDayNumbering) {
  // The two date lines fix the offset: -693593 must give 1, so day 0 gives 693594. For times, 0.75
  // of 86,400,000 milliseconds is 64,800,000.
  EXPECT_EQ(DateTimeToNativeDate(0), kDateDelta);  // 1899-12-30
  EXPECT_EQ(DateTimeToNativeDate(-693593), 1);     // 0001-01-01
  EXPECT_EQ(DateTimeToNativeTime(0.75), 64'800'000);
  // The fraction of a TDateTime is a time of day even below zero, so -1.25 means 6:00 on the day
  // before day 0. Plain arithmetic on the number would get this wrong.
  EXPECT_EQ(NativeDateTimeToDateTime(DateTimeToNativeDateTime(-1.25)), -1.25);
  EXPECT_EQ(NativeDateTimeToDateTime(DateTimeToNativeDateTime(45000.5)), 45000.5);
}

}  // namespace
}  // namespace platform::data::test
