// Searches of the data sets: finding records by filter, locating by field
// values, lookups, selections (the handle's marks), mass replacement and
// expression evaluation against the current record.
#include "engine/client/components/QvlDataSetSearch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/client/components/QvlDataSet.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/storage/base/QvlDateTime.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/StringList.h"

namespace engine::components {

using platform::data::loCaseInsensitive;
using platform::data::loPartialKey;
using platform::data::rmCenter;
using platform::data::rmExact;
using platform::data::TDataSetState;
using platform::data::TGetMode;
using platform::data::TGetResult;
using platform::data::TLocateOptions;
using platform::data::TTempState;
using platform::rtl::EConvertError;
using platform::rtl::EDatabaseError;
using platform::rtl::Format;
using platform::rtl::String;
using platform::rtl::StringView;
using platform::rtl::Variant;

namespace {

// A time stamp broken down to the millisecond; values outside the years 1 to
// 9999 raise EConvertError.
struct TStampParts {
  int32_t Year = 0, Month = 0, Day = 0;
  int32_t Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

// Date and time halves are decoded apart, so a caller that needs one of them can ignore the other.
// All seven parts are filled from the engine's own time stamp rather than by arithmetic on the
// floating point TDateTime.
TStampParts DecodeStamp(TDateTime Value) {
  const TQvlTimeStamp stamp = DateTimeToQvlTimeStamp(Value);
  TStampParts parts;
  DecodePackedDate(stamp.Date, parts.Year, parts.Month, parts.Day);
  DecodeTimeMs(stamp.Time, parts.Hour, parts.Minute, parts.Second, parts.MilliSecond);
  return parts;
}

// Day first and padded with zeros: 5 March 2024 gives "05.03.2024".
String StampDateText(const TStampParts& P) { return Format(u"%.2d.%.2d.%.4d", {P.Day, P.Month, P.Year}); }

String StampTimeText(const TStampParts& P) {
  return Format(u"%.2d:%.2d:%.2d.%.3d", {P.Hour, P.Minute, P.Second, P.MilliSecond});
}

// "hh", "hh:nn", "hh:nn:ss" or "hh:nn:ss.zzz" for precision 1 to 4; the
// whole text for any other precision.
String TimeTextForPrecision(const TStampParts& P, int32_t Precision) {
  // The cuts at 2, 5 and 8 characters fit because hours, minutes and seconds are padded to two
  // digits: "09:05:07.042" with precision 2 gives "09:05". The rest is dropped, not rounded.
  const String text = StampTimeText(P);
  switch (Precision) {
    case 1: return text.substr(0, 2);
    case 2: return text.substr(0, 5);
    case 3: return text.substr(0, 8);
    default: return text;
  }
}

// Doubling the inner single quotes keeps a value from ending its own literal: O'Neil becomes
// 'O''Neil'. Double quotes pass through unchanged, as they have no meaning between single ones.
String Quoted(StringView Text) {
  String result;
  result.reserve(Text.size() + 2);
  result += u'\'';
  for (const char16_t c : Text) {
    if (c == u'\'') result += u'\'';
    result += c;
  }
  result += u'\'';
  return result;
}

String FloatText(double Value) {
  // NaN and the infinities cannot be written in digits. They raise the same exception type as a
  // value that does not convert, so callers have one failure to expect.
  if (!std::isfinite(Value)) throw EConvertError(u"Invalid floating point value");
  return FloatToStrDot(Value);
}

}  // namespace

// The field's type picks the conversion, not the type the variant happens to hold. LocateCondition
// writes a null as "is null" before it gets here, so the raise for a clear value is met by callers
// that do not sort nulls out themselves.
String QvlFieldLiteral(TQvlDataType DataType, int32_t Precision, const Variant& Value) {
  // AsString & co. raise for null; an empty variant is no value either.
  if (Value.IsClear()) throw EConvertError(u"A null value has no literal");
  switch (DataType) {
    case TQvlDataType::dtString:
    case TQvlDataType::dtMemo:
    case TQvlDataType::dtWideString:
    case TQvlDataType::dtWideMemo:
    case TQvlDataType::dtGuid:
    case TQvlDataType::dtEnum:
    case TQvlDataType::dtLink:
    case TQvlDataType::dtRelation:
      return Quoted(Value.AsString());
    case TQvlDataType::dtInteger:
    case TQvlDataType::dtSmallInt:
    case TQvlDataType::dtByte:
    case TQvlDataType::dtAutoInc:
    case TQvlDataType::dtLargeInt:
      // One 64-bit path serves all integer widths, so a large integer is not cut on its way to
      // text.
      return platform::rtl::IntToStr(Value.AsInt64());
    case TQvlDataType::dtFloat:
      return FloatText(Value.AsDouble());
    case TQvlDataType::dtBoolean:
      return Value.AsBoolean() ? u"True" : u"False";
    case TQvlDataType::dtDate:
      return StampDateText(DecodeStamp(Value.AsDateTime()));
    case TQvlDataType::dtTime:
      // Precision has an effect in this case alone; the date half of the value is decoded and
      // dropped.
      return TimeTextForPrecision(DecodeStamp(Value.AsDateTime()), Precision);
    case TQvlDataType::dtDateTime: {
      const TStampParts parts = DecodeStamp(Value.AsDateTime());
      // Written to the millisecond whatever Precision says, for example 05.03.2024_09:05:07.042.
      return StampDateText(parts) + u"_" + StampTimeText(parts);
    }
    case TQvlDataType::dtBlob:
    case TQvlDataType::dtUnknown:
      // These types leave the switch and meet the throw below it, as would a type that has no case
      // here.
      break;
  }
  throw EConvertError(u"The field type has no literal");
}

// Walks the text once and remembers whether it is inside quotes. With a comma as separator,
// 'a,b',c gives the two pieces 'a,b' and c.
std::vector<String> SplitOutsideQuotes(StringView Text, char16_t Separator) {
  std::vector<String> pieces;
  if (Text.empty()) return pieces;
  // Holds the sign that opened the quotes, 0 outside of them. Knowing which sign it was lets the
  // other kind stand inside as plain text, as the apostrophe in "it's" does.
  char16_t quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < Text.size(); ++i) {
    const char16_t c = Text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;  // a doubled quote closes and opens again
    } else if (c == u'\'' || c == u'"') {
      quote = c;
    } else if (c == Separator) {
      pieces.emplace_back(Text.substr(start, i - start));
      // The next piece starts right behind the separator, so two separators in a row give an empty
      // piece: a,,b has three.
      start = i + 1;
    }
  }
  // The rest is added even when it is empty, so "a," gives a and an empty piece. A quote left open
  // carries everything up to the end into this last piece. Replace compares the number of pieces
  // with the number of fields, so these cases count there.
  pieces.emplace_back(Text.substr(start));
  return pieces;
}


// ---------------------------------------------------------------------------
// Members of the data set

namespace {

// Condition modes of the handle's set-condition and locate functions.
constexpr int16_t kModeSetCondition = 1;
// Numbers 1 to 7 choose the operation. One of them goes into a mode, and the two flags below may
// be added to it.
constexpr int16_t kModeRemoveMarks = 3;
constexpr int16_t kModeLocate = 4;
constexpr int16_t kModeLocateAndMove = 5;
constexpr int16_t kModeIntersectMarks = 6;
constexpr int16_t kModeAddMarks = 7;
// The flags use bits above the operation numbers, so they can be or-ed to any of them: locate and
// move (5) with a partial key (0x20) gives 0x25.
constexpr int16_t kModeCaseInsensitive = 0x10;
constexpr int16_t kModePartialKey = 0x20;
// Cuts the answer of FilterMode down to the two flags, so that FindRecord can combine them with an
// operation of its own choice.
constexpr int16_t kModeFlags = kModeCaseInsensitive | kModePartialKey;
// The engine's answer for a condition that does not compile.
constexpr int32_t kInvalidCondition = -44;

// Size in bytes of the token buffer. The vector and the size told to the engine must both come
// from the same constant, or the engine could write past the end.
constexpr int32_t kConditionTokenSize = 1024;
constexpr int32_t kExpressionTokenSize = 512;
// Limits the texts an expression can return: 8192 bytes hold 4096 wide characters, the closing
// zero included.
constexpr int32_t kExpressionValueSize = 8192;
// Expressions see the columns of the data set's table alone.
constexpr uint16_t kContextClass = 0;

// Letters of the ASCII range only; a name with an accented letter therefore takes the quoted form
// in ColumnReference.
bool IsIdentChar(char16_t C) {
  return (C >= u'a' && C <= u'z') || (C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9') || C == u'_';
}

// A column reference: "$name", or a quoted reference for a name that "$"
// cannot carry (blanks and other signs).
String ColumnReference(StringView Name) {
  // Order_No becomes $Order_No, while Order No becomes "Order No" in double quotes. The empty name
  // is tested on its own, because all_of is true for an empty range and would give a bare "$".
  if (!Name.empty() && std::all_of(Name.begin(), Name.end(), IsIdentChar)) return u"$" + String(Name);
  String result = u"\"";
  for (const char16_t c : Name) {
    // A double quote inside the name is doubled, so that it does not close the reference.
    if (c == u'"') result += u'"';
    result += c;
  }
  return result + u"\"";
}

// Expressions read the record from the catalog's accessor of the relation:
// it takes the position of the local table handle first. (Remote sessions
// do not evaluate.)
void SyncEvaluationRecord(int32_t TableHdl) {
  // The handle must already stand on the wanted record, which is why CalcExpression and
  // IsConditionValid call UpdateCursorPos just before this. Handles of another kind are left
  // alone.
  if (ClassifyTableHdl(TableHdl) != kQvlHdlLocal) return;
  TQvlCursor* cursor = GetCursorOfTableHdl(TableHdl);
  if (cursor != nullptr) cursor->RestoreTable(cursor->Catalog().AccessorSet());
}

// The value written by the evaluation of an expression of engine column
// type ColumnType: texts zero-terminated, other values in their field form.
Variant ReadExpressionValue(int16_t ColumnType, const std::vector<uint8_t>& Bytes) {
  // Works from the column type that the evaluation reports. A type without a case ends as an empty
  // variant, while a null of a known type ends as Variant::Null.
  switch (ColumnType) {
    case kQvlTypeWideString:
    case kQvlTypeWideMemo: {
      String text;
      // Each character is put together from two bytes, the low one first: 0x41 0x00 gives A. The
      // bound i + 1 keeps an odd last byte from being read as half a character.
      for (size_t i = 0; i + 1 < Bytes.size(); i += 2) {
        const auto c = static_cast<char16_t>(Bytes[i] | (Bytes[i + 1] << 8));
        if (c == 0) break;
        text += c;
      }
      return Variant(std::move(text));
    }
    case kQvlTypeString:
    case kQvlTypeMemo: {
      // Without a zero byte find answers the end of the buffer, and the whole buffer is taken as
      // text.
      const auto end = std::find(Bytes.begin(), Bytes.end(), uint8_t{0});
      return Variant(platform::rtl::AnsiToString(std::string(Bytes.begin(), end)));
    }
    default:
      break;
  }
  // The qualification matters: inside this namespace plain TQvlDataType is the enumeration of
  // field types used above, whereas this is the engine's class that knows how to read a column's
  // bytes.
  const engine::TQvlDataType* type = engine::TQvlDataType::GetQuorvelPLDataType(ColumnType);
  if (type == nullptr) return Variant();
  TQvlDataValue value;
  // The smaller of the two sizes bounds the copy, so neither the value's storage nor the buffer is
  // overrun.
  std::memcpy(value.Data, Bytes.data(), std::min(sizeof value.Data, Bytes.size()));
  value.TakeCode(type->ColumnType());
  if (type->IsNull(value)) return Variant::Null();
  switch (type->ColumnType()) {
    case kQvlTypeFloat:
      return Variant(type->GetDouble(value));
    case kQvlTypeDate:
      // A date has no time of its own and is given time 0.
      return Variant::FromDate(QvlTimeStampToDateTime(MakeTimeStamp(type->GetDate(value), 0)));
    case kQvlTypeTime:
      return Variant::FromDate(QvlTimeStampToDateTime(TicksToTimeOnlyStamp(type->GetTime(value))));
    case kQvlTypeDateTime:
      return Variant::FromDate(QvlTimeStampToDateTime(type->GetTimeStamp(value)));
    case kQvlTypeBoolean:
      return Variant(type->GetInteger(value) != 0);
    case kQvlTypeInt64:
      // 64-bit values have a case of their own because the cast to int32_t below would cut them.
      return Variant(static_cast<long long>(type->GetInteger(value)));
    case kQvlTypeByte:
    case kQvlTypeInt16:
    case kQvlTypeLongInt:
      return Variant(static_cast<int32_t>(type->GetInteger(value)));
    default:
      return Variant();
  }
}

}  // namespace

// Steps through the table, or through the marked records if Marked is set, until a record passes
// the filter event. The marks must have been made before the call. On success the handle stands on
// the accepted record; the visible buffers are untouched, so the caller has to resync.
bool TQvlDataSet::MoveToAcceptedRecord(bool Restart, int32_t Delta, bool Marked) {
  bool restart = Restart;
  for (;;) {
    int32_t rc = 0;
    if (Marked)
      rc = QvlTableGotoMark(FHandle, Delta, restart);
    else if (restart)
      rc = Delta > 0 ? QvlTableFirst(FHandle) : QvlTableLast(FHandle);
    else
      rc = QvlTableMoveBy(FHandle, Delta);
    // The jump to the start applies to the first step only. Were it kept, a first record refused
    // by the event would be visited again without end.
    restart = false;
    // A negative answer of whatever kind ends the walk as "not found"; nothing is raised here.
    if (rc < 0) return false;
    // Without an event handler the record reached is the answer and need not be read.
    if (!OnFilterRecord()) return true;
    TRecordBuffer buffer = TempBuffer();
    ReadRecord(buffer);
    if (DoFilterRecord(buffer, true)) return true;
  }
}

// With the filter on, the search is an ordinary fetch of the next or prior record. With it off,
// the handle's marks stand in for the filter, so the filter's matches can be visited while all
// records stay visible. Both ways end in a resync on the record found or in a return to the record
// shown.
bool TQvlDataSet::FindRecord(bool Restart, bool GoForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  // Cleared before the search starts, so that an exception on the way does not leave the result of
  // an earlier search standing.
  SetFound(false);
  // A step of 1 or -1 counts from the handle's position, so the handle is first put on the active
  // record.
  UpdateCursorPos();
  CursorPosChanged();
  ApplyStaleFilter();
  // Without filter text and word filter any record qualifies, and the search walks the whole table
  // instead of the marks.
  const bool hasCondition = !FilterW().empty() || !WordFilter().empty();
  bool found = false;
  if (Filtered()) {
    if (Restart) {
      if (GoForward)
        InternalFirst();
      else
        InternalLast();
    }
    found = GetRecord(TempBuffer(), GoForward ? TGetMode::gmNext : TGetMode::gmPrior, true) == TGetResult::grOK;
  } else {
    if (hasCondition && FilterMethod() == TQvlFilterMethod::tfeIncremental && !FilterW().empty()) {
      // A waiting incremental filter marks no records: the marks are made
      // from it for this search, and the filter is handed again before it
      // is next needed.
      const auto mode = static_cast<int16_t>(kModeAddMarks | (FilterMode(FilterOptions()) & kModeFlags));
      // Set before the call that may raise: from here on the handle carries marks made for the
      // search, and the flag must say so even if the call fails.
      FFilterUpToDate = false;
      Check(QvlTableSetSQLFilter(FHandle, FilterW().c_str(), mode, true), u"Setting filter");
    }
    found = MoveToAcceptedRecord(Restart, GoForward ? 1 : -1, hasCondition);
    // The failed direction is noted: a search forward ends behind the last record, one backward
    // before the first.
    if (!found) FOutOfTable = GoForward ? TQvlOutOfTable::ootEOT : TQvlOutOfTable::ootBOT;
  }
  if (found) {
    FOutOfTable = TQvlOutOfTable::ootNone;
    Resync(rmExact | rmCenter);
    SetFound(true);
  } else {
    // Back to the record the active buffer shows.
    UpdateCursorPos();
  }
  DoAfterScroll();
  return found;
}

// Joins one comparison per key field with "and". Name;City with the values Smith and null gives
// $Name='Smith' and $City is null; with loPartialKey the first part reads $Name like 'Smith%'. The
// answer false means that no record can match, and the caller then need not ask the engine.
bool TQvlDataSet::LocateCondition(StringView KeyFields, const Variant& KeyValues, TLocateOptions Options,
                                  String& Condition) {
  const bool isArray = KeyValues.VarType() == platform::rtl::TVarType::varArray;
  Condition.clear();
  size_t index = 0;
  size_t start = 0;
  // The bound includes the size itself, so that an empty list, or one that ends in ";", still
  // makes a round with an empty name, which FieldByName then gets to judge.
  while (start <= KeyFields.size()) {
    size_t end = KeyFields.find(u';', start);
    if (end == StringView::npos) end = KeyFields.size();
    const String name = platform::rtl::Trim(KeyFields.substr(start, end - start));
    start = end + 1;
    TField& field = FieldByName(name);
    // Too few values raise an error, values left over are ignored. A single value that is no array
    // is compared with each of the key fields.
    if (isArray && index >= KeyValues.Items().size())
      throw EDatabaseError(Format(u"No value for key field %s", {name}));
    const Variant& value = isArray ? KeyValues.Items()[index] : KeyValues;
    ++index;
    const TQvlDataType type = FieldQvlType(field);
    const TQvlFieldDef* def = FieldDefOf(field);
    // Without a definition the precision is 0, for which a time literal is written in full.
    const int32_t precision = def != nullptr ? def->Precision() : 0;
    String piece;
    // Has to come first, since QvlFieldLiteral raises for a clear value.
    if (value.IsClear()) {
      piece = ColumnReference(field.FieldName()) + u" is null";
    } else if (type == TQvlDataType::dtEnum) {
      // A text that is none of the field's values matches no record (the
      // engine would refuse the condition).
      if (QvlTableGetEnumValue(FHandle, static_cast<int16_t>(field.FieldNo()), value.AsString().c_str()) <= 0)
        return false;
      piece = ColumnReference(field.FieldName()) + u" = " + QvlFieldLiteral(type, precision, value);
    } else if ((type == TQvlDataType::dtString || type == TQvlDataType::dtWideString) &&
               (Options & loPartialKey) != 0) {
      // The percent sign is added before the literal is made, so it ends up inside the quotes: Sm
      // becomes 'Sm%'.
      piece = ColumnReference(field.FieldName()) + u" like " +
              QvlFieldLiteral(type, precision, Variant(value.AsString() + u"%"));
    } else {
      piece = ColumnReference(field.FieldName()) + u"=" + QvlFieldLiteral(type, precision, value);
    }
    if (!Condition.empty()) Condition += u" and ";
    Condition += piece;
  }
  return true;
}

// The common part of Locate and Lookup. It places the handle but leaves the visible buffers as
// they are: Locate resyncs afterwards, Lookup reads the record into a spare buffer.
bool TQvlDataSet::LocateRecord(StringView KeyFields, const Variant& KeyValues, bool Move, TLocateOptions Options) {
  CheckBrowseMode();
  CursorPosChanged();
  String condition;
  if (!LocateCondition(KeyFields, KeyValues, Options, condition)) return false;
  // The engine's locate call knows nothing of the filter event. With an active event the condition
  // is therefore turned into marks, which are walked one by one until the event accepts a record;
  // otherwise a single engine call does the work.
  const bool byEvent = Filtered() && OnFilterRecord();
  int16_t mode = byEvent ? kModeSetCondition : (Move ? kModeLocateAndMove : kModeLocate);
  if ((Options & loPartialKey) != 0) mode |= kModePartialKey;
  if ((Options & loCaseInsensitive) != 0) mode |= kModeCaseInsensitive;
  bool found = false;
  if (!byEvent) {
    const int16_t rc = QvlTableLocateRec3(FHandle, condition.c_str(), mode);
    Check(rc, u"Locating in dataset %s", {Name()});
    // A negative answer was raised by the check before; zero means that no record matches.
    found = rc > 0;
  } else {
    // The condition takes the place of the pending filter: the data set's
    // own filter is handed again before it is next needed.
    FFilterUpToDate = false;
    Check(QvlTableSetSQLFilter(FHandle, condition.c_str(), mode, true), u"Locating in dataset %s", {Name()});
    // Starts at the first mark, so the search covers the whole table and not just the part behind
    // the current record.
    found = MoveToAcceptedRecord(true, 1, true);
  }
  if (Move && found) FOutOfTable = TQvlOutOfTable::ootNone;
  return found;
}

// The before-scroll event comes before the result is known, the after-scroll event only once a
// record was found. On failure the buffers are not resynced.
bool TQvlDataSet::Locate(StringView KeyFields, const Variant& KeyValues, TLocateOptions Options) {
  DoBeforeScroll();
  const bool found = LocateRecord(KeyFields, KeyValues, true, Options);
  if (found) {
    Resync(rmExact | rmCenter);
    DoAfterScroll();
  }
  return found;
}

Variant TQvlDataSet::Lookup(StringView KeyFields, const Variant& KeyValues, StringView ResultFields) {
  Variant result = Variant::Null();
  // A miss gives null, whether one result field was asked for or several.
  if (!LocateRecord(KeyFields, KeyValues, true, 0)) return result;
  // The record goes to the spare buffer; the visible buffers stay as they are.
  TRecordBuffer buffer = TempBuffer();
  ReadRecord(buffer);
  CalculateFields(buffer);
  // Must stay in scope until the values are read: the fields are read in this state, and it ends
  // with the return.
  const TTempState state(*this, TDataSetState::dsCalcFields);
  std::vector<TField*> fields;
  GetFieldList(fields, ResultFields);
  // One result field gives its bare value, several give an array in the order of ResultFields.
  // Callers depend on this difference.
  if (fields.size() == 1) return fields.front()->Value();
  std::vector<Variant> values;
  values.reserve(fields.size());
  for (const TField* field : fields) values.push_back(field->Value());
  return Variant::FromArray(std::move(values));
}

// ---- Selections

void TQvlDataSet::MarkByCondition(StringView Filter, int16_t Mode, StringView Context) {
  // The text forms of adding, removing and intersecting all come through here and differ in Mode
  // and in the text for errors.
  CheckActive();
  // No text would clear the handle's filters instead of changing the marks.
  if (platform::rtl::Trim(Filter).empty()) return;
  // The copy to a String supplies the closing zero that a view need not have; it lives until the
  // call returns.
  Check(QvlTableSetSQLFilter(FHandle, String(Filter).c_str(), Mode, true), Context);
}

void TQvlDataSet::ActivateSelection() {
  CheckActive();
  if (!Filtered()) {
    // With a condition, switching on brings the handle's marks into force.
    if (!FilterW().empty() || !WordFilter().empty()) {
      // The setter does the whole job in this case, so the method ends here without the engine
      // call and the move to the first record below.
      SetFiltered(true);
      return;
    }
    // Without one the setter would switch the handle's filter off, and with
    // it the marks: only the flag is set here.
    CheckBrowseMode();
    ResetFilteredCount();
    // Calls the base class by name to get past the setter of this class.
    platform::data::TDataSet::SetFiltered(true);
  }
  Check(QvlTableActivateFilter(FHandle, true), u"Activating selection");
  // The record shown until now may not belong to the selection.
  First();
}

void TQvlDataSet::AddToSelection(int32_t ARecordNo) {
  CheckActive();
  Check(QvlTableAddMark(FHandle, ARecordNo), u"Adding to selection");
}

void TQvlDataSet::AddToSelection(StringView Filter) {
  MarkByCondition(Filter, kModeAddMarks, u"Adding to selection");
}

void TQvlDataSet::RemoveFromSelection(int32_t ARecordNo) {
  CheckActive();
  Check(QvlTableRemoveMark(FHandle, ARecordNo), u"Removing record from selection");
}

void TQvlDataSet::RemoveFromSelection(StringView Filter) {
  MarkByCondition(Filter, kModeRemoveMarks, u"Removing from selection");
}

void TQvlDataSet::IntersectSelection(StringView Filter) {
  MarkByCondition(Filter, kModeIntersectMarks, u"Intersecting selection");
}

void TQvlDataSet::ClearSelection() {
  CheckActive();
  Check(QvlTableUnmark(FHandle), u"Clearing selection");
}

bool TQvlDataSet::IsSelected(int32_t ARecordNo) {
  CheckActive();
  const int16_t rc = QvlTableIsMarked(FHandle, ARecordNo);
  Check(rc, u"Testing selection");
  // Three outcomes: a negative answer has been raised above, zero is "not marked", a positive one
  // is "marked".
  return rc > 0;
}

// ---- Replacing and expressions

int32_t TQvlDataSet::Replace(StringView Filter, StringView Fields, StringView Expressions) {
  // Checks the assignments and then the filter before any record is changed, so that a mistake in
  // either text stops the call while the table is still untouched.
  CheckActive();
  platform::rtl::TStringList fields;
  fields.SetCommaText(Fields);
  // Only quotes protect a comma: 'a,b',$X+1 gives two expressions. The blanks around a piece are
  // kept.
  const std::vector<String> expressions = SplitOutsideQuotes(Expressions, u',');
  if (fields.Count() != expressions.size())
    throw EDatabaseError(u"Number of fields differs from number of expressions");
  String assignments;
  // Fields A,B with the expressions 1,'x' give A:=1;B:='x'; as the engine's assignment list.
  for (size_t i = 0; i < expressions.size(); ++i) assignments += fields[i] + u":=" + expressions[i] + u";";
  Check(QvlTableCheckReplacement(FHandle, assignments.c_str()), u"Checking replacement expression %s",
        {assignments});
  const String filter(Filter);
  const int32_t handles[] = {FHandle};
  // The tokens are not used afterwards; the compilation is done for its result code.
  std::vector<uint8_t> tokens(kConditionTokenSize);
  Check(QvlSessTokenizeSelection(SessionHandle(), handles, kContextClass, tokens.data(), filter.c_str(),
                                 kConditionTokenSize),
        u"Checking filter expression %s", {filter});
  int32_t count = 0;
  {
    // Ties the progress calls of the engine to this data set for the length of the replacement.
    // The block ends it before the result is checked.
    const TQvlProgressOwnerGuard owner(this);
    count = QvlTableReplace(FHandle, filter.c_str(), assignments.c_str(), QvlProgressRelay, false);
  }
  Check(count, u"Replacing %s", {assignments});
  // The replacement walked the table: back to the shown record, then reread.
  CursorPosChanged();
  UpdateCursorPos();
  Resync(0);
  return count;
}

// Compiles the text, places the record, evaluates, and converts the bytes. The compilation answers
// the expression's type, which the evaluation needs; a negative type is its error code.
Variant TQvlDataSet::CalcExpression(StringView Expression) {
  CheckActive();
  const int16_t session = SessionHandle();
  const String text(Expression);
  const int32_t handles[] = {FHandle};
  std::vector<uint8_t> tokens(kExpressionTokenSize);
  const int16_t type = QvlSessTokenize(session, kContextClass, handles, tokens.data(), text.c_str(),
                                       kExpressionTokenSize);
  if (type < 0) QvlExpressionError(session, text, type);
  // The order matters: the handle goes to the active record first, and its position is then passed
  // on to the accessor from which expressions read.
  UpdateCursorPos();
  SyncEvaluationRecord(FHandle);
  std::vector<uint8_t> value(kExpressionValueSize);
  const int16_t resultType = QvlEvaluateExpression(session, kContextClass, handles, type, tokens.data(),
                                                   value.data(), kExpressionValueSize);
  if (resultType < 0) QvlExpressionError(session, text, resultType);
  // The type reported by the evaluation decides how the bytes are read, not the one found while
  // compiling.
  return ReadExpressionValue(resultType, value);
}

// Answers whether the condition holds for the current record. A condition that does not compile,
// or a remote session, raises an error instead of giving false.
bool TQvlDataSet::IsConditionValid(StringView Condition) {
  CheckActive();
  const int16_t session = SessionHandle();
  const String text(Condition);
  const int32_t handles[] = {FHandle};
  std::vector<uint8_t> tokens(kConditionTokenSize);
  // Only a local session evaluates: a remote one says so before its server
  // compiles anything.
  const int16_t rc = ClassifySessionHdl(session) == kQvlHdlRemote
                         ? kQvlNotOnRemote
                         : QvlSessTokenizeSelection(session, handles, kContextClass, tokens.data(), text.c_str(),
                                                    kConditionTokenSize);
  // A positive answer marks a condition that does not compile. It is turned into the engine's
  // negative code for that, since the check below is for negative results.
  if (rc > 0) QvlResultErrorFmt(session, u"Evaluating condition '%s'", {text}, kInvalidCondition);
  Check(rc, u"Evaluating condition '%s'", {text});
  // No condition holds for every record.
  if (platform::rtl::Trim(text).empty()) return true;
  UpdateCursorPos();
  SyncEvaluationRecord(FHandle);
  std::vector<uint8_t> value(kExpressionValueSize);
  const int16_t resultType = QvlEvaluateExpression(session, kContextClass, handles, kQvlTypeBoolean,
                                                   tokens.data(), value.data(), kExpressionValueSize);
  Check(resultType, u"Evaluating condition '%s'", {text});
  const Variant holds = ReadExpressionValue(resultType, value);
  // A condition that evaluates to null, as a comparison with an empty field may, counts as not
  // fulfilled.
  return !holds.IsClear() && holds.AsBoolean();
}

}  // namespace engine::components
