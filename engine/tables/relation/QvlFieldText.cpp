// Index names by table level and the text form of a relation's fields: the
// text each column type shows and the parsing of text into a field.
#include <cmath>

#include "engine/storage/base/QvlTextUtils.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/types/QvlEnumType.h"
#include "engine/storage/types/QvlGuidType.h"
#include "engine/storage/types/QvlRecordFields.h"
#include "engine/tables/relation/QvlRelation.h"
#include "platform/os/Path.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/FormatSettings.h"

namespace engine {

namespace {

using platform::rtl::AnsiToString;
using platform::rtl::EConvertError;
using platform::rtl::Format;
using platform::rtl::IntToStr;
using platform::rtl::SameText;
using platform::rtl::StringToAnsi;

// Milliseconds from which a time pushes a date to the following day.
constexpr int32_t kHalfDayMs = 43'200'000;

// Turns every backslash into a slash first, so the directory is cut off whichever separator the
// path uses, then shortens the name by the length of its extension: "data\orders.dat" gives
// "orders".
String BaseNameOf(const String& Path) {
  String p = Path;
  for (char16_t& c : p) {
    if (c == u'\\') c = u'/';
  }
  String name = platform::os::ExtractFileName(p);
  const String ext = platform::os::ExtractFileExt(name);
  name.resize(name.size() - ext.size());
  return name;
}

// The number a text of digits spells; EConvertError otherwise.
int32_t DigitsToInt(StringView Text) { return platform::rtl::StrToInt(Text); }

// The run-time library's float conversion with the settings' decimal
// separator.
double LocaleStrToFloat(const AnsiString& S) {
  // Works on a copy in which the configured separator becomes a dot, the form TryStrToFloatDot
  // reads. With a comma as separator "3,5" is read as "3.5". Grouping marks are not removed, so
  // "1.234,5" reaches the conversion as "1.234.5".
  String text = AnsiToString(S);
  const char16_t sep = platform::rtl::FormatSettings().DecimalSeparator;
  for (char16_t& c : text) {
    if (c == sep) c = u'.';
  }
  double value = 0;
  if (!TryStrToFloatDot(platform::rtl::Trim(text), value)) {
    throw EConvertError(u"'" + AnsiToString(S) + u"' is not a valid floating point value");
  }
  return value;
}

// Turns the non-zero result of StrToTimeStamp into an exception, so the callers can use the stamp
// directly in an expression.
TQvlTimeStamp ParseTimeStamp(const AnsiString& S) {
  TQvlTimeStamp stamp;
  if (StrToTimeStamp(AnsiToString(S), stamp) != 0) {
    throw EConvertError(AnsiToString(S) + u" is not a valid date time");
  }
  return stamp;
}

}  // namespace

// ---- Index names ----

String TQvlRelation::CalcTempIndexName(int32_t n) {
  // GetTempIndexNoFromName reads these names back, so both must change together. From level 4 on,
  // 7 gives "tmp007"; below that, the table's file name without its directory is the prefix, as in
  // "orders.dat.$07". The reader takes three or two digits, so numbers round-trip up to 999 or 99.
  if (Level() >= 4) return Format(u"tmp%.3d", {n});
  return Format(u"%s.$%.2d", {BaseNameOf(FStdName) + platform::os::ExtractFileExt(FStdName), n});
}

// Maps a system index number to its fixed name. From level 4 on the names are the same for every
// table and an unknown number gives an empty string; below that they are built from the table's
// name, and a number without a suffix of its own, such as -3, gives the bare base name.
String TQvlRelation::GetSysIndexName(int16_t n) {
  if (Level() >= 4) {
    if (n >= 1 && n <= 9) return u"sys_In" + IntToStr(n);
    switch (n) {
      case -3: return u"sys_Primary";
      case -2: return u"sys_Id";
      case -1: return u"sys_Inr";
      default: return String();
    }
  }
  // The base is cut to 40 characters before the suffix is added, so a long table name never costs
  // the suffix that tells the indexes apart.
  const String base = BaseNameOf(FullName()).substr(0, 40);
  if (n >= 1 && n <= 9) return base + u".in" + IntToStr(n);
  if (n == -2) return base + u".id";
  if (n == -1) return base + u".inr";
  return base;
}

int32_t TQvlRelation::GetTempIndexNoFromName(const String& IndexName) {
  // Skips the three letters of "tmp" and reads up to three digits: "tmp007" gives 7. The start is
  // limited to the length because substr throws when it begins past the end; a name that is too
  // short reaches DigitsToInt as empty text instead.
  if (Level() >= 4) return DigitsToInt(StringView(IndexName).substr(std::min<size_t>(3, IndexName.size()), 3));
  String p = IndexName;
  const String ext = platform::os::ExtractFileExt(p);
  // The extension includes its dot, so two characters are skipped: ".$07" leaves "07", which gives
  // 7.
  return DigitsToInt(StringView(ext).substr(std::min<size_t>(2, ext.size()), 2));
}

// Resolves the primary, id and inr names from the stored index numbers and looks up all other
// names, the numbered system indexes included, by asking each index file. The result is an index
// number or the code from SetLastError.
int16_t TQvlRelation::GetIndexNo(const String& IndexName) {
  int32_t result = -1;
  if (Level() >= 4 && CompareTextBuiltIn(IndexName, u"sys_Primary") == 0) {
    result = FPrimIndexNo;
  } else if (CompareTextBuiltIn(IndexName, GetSysIndexName(-2)) == 0) {
    result = FIdIndexNo;
  } else if (CompareTextBuiltIn(IndexName, GetSysIndexName(-1)) == 0) {
    result = FInrIndexNo;
  } else {
    String name = IndexName;
    // Up to level 3 index names are file names, so a name given without an extension gets the
    // default one before the comparison: "byname" is searched as "byname.ind".
    if (Level() <= 3 && platform::os::ExtractFileExt(name).empty()) name += u".ind";
    for (int32_t n = FirstIndexNo(); n <= LastIndexNo(); ++n) {
      // A number in the range may have no index file; such gaps are skipped.
      TQvlIndexFile* file = GetIndexFile(static_cast<TQvlIndexNo>(n));
      if (file != nullptr && file->IsSameName(name)) {
        result = n;
        break;
      }
    }
  }
  // A system index the relation does not have (its number is no index of
  // the relation's) is not found either.
  if (result < FirstIndexNo() || result > LastIndexNo()) return FServices->SetLastError(kMsgIndexNotFound, {IndexName});
  return static_cast<int16_t>(result);
}

// ---- Field text ----

int16_t TQvlRelation::GetAsStringW(const uint8_t* Buffer, int16_t ColumnNo, String& S) {
  // Returns 1 with the text, 0 with an empty text for NULL, or a negative code if a memo cannot be
  // read. An empty value that is not NULL still returns 1, so callers must tell the two apart by
  // the result and not by S.
  const TQvlColumnDef& def = GetColumnDef(ColumnNo);
  const int16_t type = def.ColumnType();
  if (type == kQvlTypeMemo || type == kQvlTypeWideMemo) return GetMemoText(Buffer, ColumnNo, type, S);
  TQvlDataValue value;
  TQvlDataType::InitValue(value);
  // The value refers to the field inside the record buffer, hence the cast away from const; it is
  // used here for the NULL test and the conversion to text.
  def.DataType->SetReference(value, const_cast<uint8_t*>(Buffer + def.Position));
  const bool isNull = def.DataType->IsNull(value);
  S = isNull ? String() : def.DataType->ConvertToString(value);
  def.DataType->DoneValue(value);
  return isNull ? 0 : 1;
}

int16_t TQvlRelation::GetMemoText(const uint8_t* Buffer, int16_t ColumnNo, int16_t Type, String& S) {
  // The field holds only the number of the memo's first block (0: none);
  // the text is read from the memo storage, a wide memo's from the blob
  // storage.
  S.clear();
  int32_t block = 0;
  GetBlockIdx(Buffer, ColumnNo, block);
  if (block <= 0) return 0;
  int16_t rc = 0;
  if (Type == kQvlTypeMemo) {
    AnsiString memo;
    rc = ReadMemoString(Buffer, ColumnNo, memo, -1, false);
    if (rc >= 0) S = AnsiToString(memo);
  } else {
    rc = ReadBlobDataWide(Buffer, ColumnNo, S);
  }
  // Any non-negative read result becomes 1, so a memo that exists but is empty counts as present.
  // On failure S is cleared again so that no partial text reaches the caller.
  if (rc >= 0) return 1;
  S.clear();
  return rc;
}

int16_t TQvlRelation::GetAsStringA(const uint8_t* Buffer, int16_t FieldNo, AnsiString& S) {
  S.clear();
  const TQvlColumnDef& def = GetColumnDef(FieldNo);
  // Set by the string types alone, where empty text can be a real value. The other types leave it
  // false and count as present once they have produced text; a number 0 gives "0" and so is
  // present.
  bool present = false;
  switch (def.ColumnType()) {
    case kQvlTypeChar:
    case kQvlTypeString:
      present = GetAnsiString(Buffer, FieldNo, S);
      if (!present) S.clear();
      break;
    case kQvlTypeInt16: {
      int16_t v = 0;
      if (GetInt16(Buffer, FieldNo, v)) S = std::to_string(v);
      break;
    }
    case kQvlTypeByte: {
      uint8_t v = 0;
      if (GetUInt8(Buffer, FieldNo, v)) S = std::to_string(v);
      break;
    }
    case kQvlTypeRecordId:
    case kQvlTypeLongInt: {
      int32_t v = 0;
      if (GetInt32(Buffer, FieldNo, v)) S = std::to_string(v);
      break;
    }
    case kQvlTypeInt64: {
      int64_t v = 0;
      if (GetInt64(Buffer, FieldNo, v)) S = std::to_string(v);
      break;
    }
    case kQvlTypeLink: {
      int32_t v = 0;
      if (GetLink(Buffer, FieldNo, v)) S = std::to_string(v);
      break;
    }
    case kQvlTypeFloat: {
      double v = 0;
      // A float column whose definition is not a TQvlNumberColumnDef has no scale to ask for; -1
      // is passed in its place.
      const auto* number = dynamic_cast<const TQvlNumberColumnDef*>(&def);
      if (GetDouble(Buffer, FieldNo, v)) S = FloatToAnsiStr(number ? number->Scale() : -1, v);
      break;
    }
    case kQvlTypeBoolean: {
      uint8_t v = 0;
      if (GetUInt8(Buffer, FieldNo, v)) {
        if (v == 0) S = "False";
        if (v == 1) S = "True";
      }
      break;
    }
    case kQvlTypeDate: {
      int32_t v = 0;
      if (GetInt32(Buffer, FieldNo, v)) S = StringToAnsi(PackedDateToFixedStr(static_cast<TQvlPackedDate>(v)));
      break;
    }
    case kQvlTypeMemo:
    case kQvlTypeWideMemo:
    case kQvlTypeBlob: {
      int32_t block = 0;
      GetBlockIdx(Buffer, FieldNo, block);
      // Gives a placeholder word and does not read the storage; GetAsStringW is the method that
      // loads a memo's text.
      if (block > 0) S = def.ColumnType() == kQvlTypeBlob ? "Blob" : "Memo";
      break;
    }
    case kQvlTypeEnum: {
      uint8_t v = 0;
      if (GetUInt8(Buffer, FieldNo, v)) S = StringToAnsi(GetEnumString(FieldNo, v));
      break;
    }
    case kQvlTypeTime: {
      int64_t ticks = 0;
      if (GetTicks(Buffer, FieldNo, ticks)) S = StringToAnsi(TicksToTimeStr(4, ticks));
      break;
    }
    case kQvlTypeDateTime: {
      TQvlTimeStamp stamp;
      if (GetTimeStamp(Buffer, FieldNo, stamp)) S = StringToAnsi(TimeStampToFixedStr(stamp, 4));
      break;
    }
    case kQvlTypeWideString: {
      String w;
      present = GetAsStringW(Buffer, FieldNo, w) == 1;
      S = StringToAnsi(w);
      break;
    }
    case kQvlTypeGuid: {
      TGUID guid{};
      if (GetGuid(Buffer, FieldNo, guid)) S = StringToAnsi(GuidToString(guid));
      break;
    }
    default:
      break;
  }
  // An enum value without a name or a boolean byte other than 0 and 1 leaves S empty and is
  // therefore reported like NULL.
  return (present || !S.empty()) ? 1 : 0;
}

int16_t TQvlRelation::SetAsStringA(uint8_t* Buffer, int16_t FieldNo, const AnsiString& S, bool Undefined) {
  const TQvlColumnDef& def = GetColumnDef(FieldNo);
  const bool noText = S.empty();
  // Each case parses its text before calling the setter, so a failed conversion leaves the field
  // as it was.
  try {
    switch (def.ColumnType()) {
      case kQvlTypeChar:
      case kQvlTypeString:
        SetAnsiString(Buffer, FieldNo, S, Undefined);
        break;
      case kQvlTypeInt16:
      case kQvlTypeByte: {
        const int32_t v = noText ? 0 : RoundClamped(ValAnsiStrToFloat(S));
        if (def.ColumnType() == kQvlTypeInt16) {
          SetInt16(Buffer, FieldNo, static_cast<int16_t>(v), Undefined || noText);
        } else {
          SetUInt8(Buffer, FieldNo, static_cast<uint8_t>(v), Undefined || noText);
        }
        break;
      }
      case kQvlTypeFloat:
        SetDouble(Buffer, FieldNo, noText ? 0.0 : ValAnsiStrToFloat(S), Undefined || noText);
        break;
      case kQvlTypeBoolean:
        // The comparison is exact, including case: "True" and "Ja" store true, any other non-empty
        // text stores false.
        SetBoolean(Buffer, FieldNo, S == "Ja" || S == "True", Undefined || noText);
        break;
      case kQvlTypeDate: {
        TQvlTimeStamp stamp = ParseTimeStamp(S);
        // A time after noon moves the date on: 14:00 is 50,400,000 ms, above 43,200,000, so the
        // next day is stored, while noon itself keeps the day. The detour through a day count lets
        // the addition carry across month ends.
        if (stamp.Time > kHalfDayMs) stamp.Date = DaysToPackedDate(PackedDateToDays(stamp.Date) + 1);
        SetInt32(Buffer, FieldNo, static_cast<int32_t>(stamp.Date), Undefined);
        break;
      }
      case kQvlTypeEnum: {
        int32_t v = 0;
        // A single character with code 0 to 15 or 255 is taken as the raw enum number. Anything
        // else is looked up as a name, even the digit "5", whose code is 53.
        if (S.size() == 1 && (static_cast<uint8_t>(S[0]) <= 15 || static_cast<uint8_t>(S[0]) == 255)) {
          v = static_cast<uint8_t>(S[0]);
        } else if (!noText) {
          v = GetEnumValue(FieldNo, AnsiToString(S));
          // GetEnumValue returns 0 for an unknown name, so 0 can be stored through empty text or
          // the raw character but not through a name.
          if (v == 0) throw EConvertError(AnsiToString(S) + u" is not a valid enumeration value");
        }
        SetUInt8(Buffer, FieldNo, static_cast<uint8_t>(v), Undefined);
        break;
      }
      case kQvlTypeRecordId:
      case kQvlTypeLongInt:
        SetInt32(Buffer, FieldNo, noText ? 0 : RoundClamped(LocaleStrToFloat(S)), Undefined || noText);
        break;
      case kQvlTypeLink:
        SetLink(Buffer, FieldNo, noText ? 0 : RoundClamped(LocaleStrToFloat(S)), Undefined || noText);
        break;
      case kQvlTypeTime: {
        const TQvlTimeStamp stamp = ParseTimeStamp(S);
        // Milliseconds become ticks of 100 ns: one second is 1,000 ms and gives 10,000,000. The
        // widening must come before the multiplication, as a full day would overflow 32 bits.
        SetTicks(Buffer, FieldNo, static_cast<int64_t>(stamp.Time) * 10'000, Undefined);
        break;
      }
      case kQvlTypeDateTime:
        SetTimeStamp(Buffer, FieldNo, noText ? TQvlTimeStamp{} : ParseTimeStamp(S), Undefined || noText);
        break;
      case kQvlTypeWideString:
        return SetAsStringW(Buffer, FieldNo, AnsiToString(S), Undefined);
      case kQvlTypeInt64:
        // No text is NULL, as for the other number types.
        SetInt64(Buffer, FieldNo, noText ? 0 : platform::rtl::StrToInt64(AnsiToString(S)), Undefined || noText);
        break;
      case kQvlTypeGuid: {
        TGUID guid{};
        if (!noText && !TryStringToGuid(AnsiToString(S), guid)) {
          throw EConvertError(u"'" + AnsiToString(S) + u"' is not a valid GUID value");
        }
        SetGuid(Buffer, FieldNo, guid, Undefined || noText);
        break;
      }
      default:
        // Column types without a case, memos and blobs among them, leave the record untouched and
        // return 0.
        return 0;
    }
  } catch (const std::exception&) {
    return FServices->SetLastError(kMsgNumberExpected, {AnsiToString(S) + u" -> " + String(QvlTypeName(def.ColumnType()))});
  }
  return 0;
}

int16_t TQvlRelation::SetAsStringW(uint8_t* Buffer, int16_t FieldNo, const String& S, bool Undefined) {
  const TQvlColumnDef& def = GetColumnDef(FieldNo);
  // This method and SetAsStringA hand over to each other by column type: wide strings are stored
  // here, all others there, so the calls cannot circle.
  if (def.ColumnType() != kQvlTypeWideString) return SetAsStringA(Buffer, FieldNo, StringToAnsi(S), Undefined);
  try {
    SetWideString(Buffer, FieldNo, S, Undefined);
  } catch (const std::exception&) {
    return FServices->SetLastError(kMsgNumberExpected, {S + u" -> " + String(QvlTypeName(def.ColumnType()))});
  }
  return 0;
}

String TQvlRelation::GetEnumString(int16_t FieldNo, int32_t Value) {
  const auto* type = dynamic_cast<const TQvlEnumType*>(GetColumnDef(FieldNo).DataType);
  // Stored values count from 1 while the type's names count from 0. With three items, 1 reads name
  // 0 and 3 reads name 2; 0 and 4 give an empty string, as does a column that is not an enum.
  if (type == nullptr || Value <= 0 || Value > type->ItemCount()) return String();
  return type->GetEnumName(Value - 1);
}

int32_t TQvlRelation::GetEnumValue(int16_t FieldNo, const String& Str) {
  const auto* type = dynamic_cast<const TQvlEnumType*>(GetColumnDef(FieldNo).DataType);
  int32_t value = 0;
  if (type == nullptr || !type->TryFindEnumValue(Str, value)) return 0;
  return value;
}

}  // namespace engine
