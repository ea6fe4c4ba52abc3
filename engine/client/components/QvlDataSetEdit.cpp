// The data set base's field values and editing: values read from and
// written into record buffers, inserts, edits, posts, cancels and deletes
// sent to the table handle, the per-buffer blob and relation caches, and the
// resolution of link and relation texts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/client/components/QvlDataSet.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/storage/types/QvlData.h"
#include "engine/storage/types/QvlGuidType.h"
#include "engine/storage/types/QvlRecordFields.h"
#include "platform/data/DbErrors.h"
#include "platform/os/FileStream.h"
#include "platform/os/Path.h"
#include "platform/rtl/Format.h"

namespace engine::components {

using namespace platform::data;

namespace dataset_edit {

// Answer of QvlTableGetLinkInfo1 that is not raised as an error when a link text is read: LinkText
// and LoadRelations show the record id in brackets instead, so id 42 reads as "(42)".
constexpr int16_t kLinkNotFound = -10;
// The one negative answer of QvlTableFindLinkedRecordId that ResolveLink does not raise. It turns
// it into id 0, so that OnResolveLink can still supply a record.
constexpr int16_t kEditNoMoreRecords = -11;
// Ticks of 100 ns: 24 * 3,600 * 10,000,000. One millisecond is therefore 10,000 ticks, the factor
// used when time fields are read and written.
constexpr int64_t kTicksPerDay = 864'000'000'000;
// Characters without the terminating zero: the buffers that receive a link text are declared one
// longer.
constexpr int16_t kLinkInfoLen = 255;
constexpr size_t kRelationTextLen = 8192;
constexpr StringView kDeleted = u"This record has been deleted";

// Item N (from 1) of a comma-separated value list, empty past its end;
// read in place, as every read of an enumeration field asks for one.
StringView ListItem(StringView Text, size_t N) {
  // With the list "red,green,blue" and N = 2 the loop runs once, finds the comma at 3 and sets
  // start to 4; the return takes the 5 characters up to the next comma, "green". N = 4 finds no
  // third comma and gives an empty view.
  size_t start = 0;
  for (size_t i = 1; i < N; ++i) {
    const size_t comma = Text.find(u',', start);
    if (comma == StringView::npos) return {};
    start = comma + 1;
  }
  // For the last item find gives npos, and npos - start is still larger than what is left, so
  // substr takes everything to the end of the text.
  return Text.substr(start, Text.find(u',', start) - start);
}

// Copies Text zero-terminated into Target, at most MaxChars characters.
void PutWide(void* Target, StringView Text, int32_t MaxChars) {
  // Target must have room for MaxChars + 1 characters, as the zero is written behind the copied
  // text. A negative MaxChars counts as 0 and leaves just the zero.
  const size_t n = std::min(Text.size(), static_cast<size_t>(std::max(MaxChars, 0)));
  auto* out = static_cast<char16_t*>(Target);
  std::memcpy(out, Text.data(), n * sizeof(char16_t));
  out[n] = u'\0';
}

// Buffer must not be null and must end with a zero character, as the length is found by scanning
// for it. Callers test for null first and use an empty string in that case.
String WideOf(const void* Buffer) {
  const auto* p = static_cast<const char16_t*>(Buffer);
  size_t n = 0;
  while (p[n] != 0) ++n;
  return String(p, n);
}

bool IsBlobKind(TQvlDataType Type) {
  return Type == TQvlDataType::dtBlob || Type == TQvlDataType::dtMemo || Type == TQvlDataType::dtWideMemo;
}

}  // namespace dataset_edit

using namespace dataset_edit;

// ---- Field definitions of fields ----

TQvlFieldDef* TQvlDataSet::FieldDefOf(const TField& Field) const {
  // Field numbers count from 1 and definitions from 0, so field 3 is expected at index 2. If the
  // definition there carries another number, the lookup falls back to the field name. A null
  // result means the field has no definition, which callers have to test for.
  const int32_t no = Field.FieldNo();
  if (no <= 0 || no > FFieldDefsQvl->Count()) return nullptr;
  TQvlFieldDef& def = FFieldDefsQvl->Items(no - 1);
  return def.FieldNo() == no ? &def : FFieldDefsQvl->Find(Field.FieldName());
}

TQvlDataType TQvlDataSet::FieldQvlType(const TField& Field) const {
  const TQvlFieldDef* def = FieldDefOf(Field);
  return def != nullptr ? def->DataTypeQvl() : TQvlDataType::dtUnknown;
}

// ---- Reading values ----

bool TQvlDataSet::GetFieldData(TField& Field, void* Buffer) {
  // Fields without a positive number have no place in the engine's record; their values come from
  // the calculated part of the state buffer. In a state not listed here they read as null.
  if (Field.FieldNo() <= 0) {
    switch (State()) {
      case TDataSetState::dsBrowse:
      case TDataSetState::dsEdit:
      case TDataSetState::dsInsert:
      case TDataSetState::dsCalcFields:
      case TDataSetState::dsBlockRead: return GetCalcFieldData(Field, GetStateBuffer(), Buffer);
      default: return false;
    }
  }
  // The state decides which buffer is read, so the same field can give different values in
  // different states. No buffer or no definition reads as null.
  TRecordBuffer record = GetStateBuffer();
  const TQvlFieldDef* def = FieldDefOf(Field);
  if (record == nullptr || def == nullptr) return false;
  return ReadFieldValue(Field, *def, record, Buffer);
}

bool TQvlDataSet::GetFieldData(TField& Field, void* Buffer, bool NativeFormat) {
  // Wide strings go straight to the two-argument version, where ReadFieldValue already writes
  // zero-terminated UTF-16 text; the other types take the base class's route for NativeFormat.
  if (Field.DataType() == TFieldType::ftWideString) return GetFieldData(Field, Buffer);
  return TDataSet::GetFieldData(Field, Buffer, NativeFormat);
}

String TQvlDataSet::LinkText(int16_t FieldNo, int32_t RecordId) {
  char16_t text[kLinkInfoLen + 1] = {};
  const int16_t rc = QvlTableGetLinkInfo1(FHandle, FieldNo, RecordId, text, kLinkInfoLen);
  if (rc == kLinkNotFound) return u"(" + platform::rtl::IntToStr(RecordId) + u")";
  Check(rc, u"Reading Data");
  return String(text);
}

// Converts one value from the engine's record layout to the form the field object expects. False
// means null. Buffer may be null, in which case the result only tells whether there is a value; so
// each write to it is guarded. The record helpers get the field's position, size and table level,
// because the stored form depends on them.
bool TQvlDataSet::ReadFieldValue(TField& Field, const TQvlFieldDef& Def, TRecordBuffer Record, void* Buffer) {
  // Relation links live outside the record.
  if (Def.DataTypeQvl() == TQvlDataType::dtRelation) {
    String text = CachedRelations(Record, Field).Text();
    // The text is cut to 8,192 characters, and to the field's size when that is smaller. The
    // result depends on the text alone: a record without links reads as null.
    if (text.size() > kRelationTextLen) text.resize(kRelationTextLen);
    if (Buffer != nullptr) PutWide(Buffer, text, std::min<int32_t>(Field.Size(), kRelationTextLen));
    return !text.empty();
  }
  const int32_t pos = Def.BufferPos();
  const int32_t size = Def.BufferSize();
  // Keeps the helpers below from reading outside the record. A definition without a place in the
  // record, with a negative position or no size, reads as null.
  if (pos < 0 || size <= 0 || pos + size > FRecordSize) return false;
  const bool hasNull = (Def.FieldFlags() & 8) != 0;
  const int16_t level = FTableLevel;
  switch (Def.DataTypeQvl()) {
    case TQvlDataType::dtString: {
      AnsiString value;
      if (!ReadRecordAnsiString(Record, pos, size, hasNull, level, value)) return false;
      if (Buffer != nullptr) {
        // Counted in bytes, without the zero: Buffer must hold Field.Size() + 1 bytes. A longer
        // stored value is cut without an error.
        const size_t n = std::min(value.size(), static_cast<size_t>(std::max(Field.Size(), 0)));
        std::memcpy(Buffer, value.data(), n);
        static_cast<char*>(Buffer)[n] = '\0';
      }
      return true;
    }
    case TQvlDataType::dtWideString: {
      String value;
      if (!ReadRecordWideString(Record, pos, size, hasNull, level, value)) return false;
      if (Buffer != nullptr) PutWide(Buffer, value, Field.Size());
      return true;
    }
    case TQvlDataType::dtSmallInt: {
      int16_t v = 0;
      if (!ReadRecordInt16(Record, pos, size, hasNull, level, v)) return false;
      if (Buffer != nullptr) std::memcpy(Buffer, &v, sizeof v);
      return true;
    }
    case TQvlDataType::dtInteger:
    case TQvlDataType::dtAutoInc: {
      int32_t v = 0;
      if (!ReadRecordInt32(Record, pos, size, hasNull, level, v)) return false;
      if (Buffer != nullptr) std::memcpy(Buffer, &v, sizeof v);
      return true;
    }
    case TQvlDataType::dtLargeInt: {
      int64_t v = 0;
      if (!ReadRecordInt64(Record, pos, size, hasNull, level, v)) return false;
      if (Buffer != nullptr) std::memcpy(Buffer, &v, sizeof v);
      return true;
    }
    case TQvlDataType::dtFloat: {
      double v = 0;
      if (!ReadRecordDouble(Record, pos, size, hasNull, level, v)) return false;
      if (Buffer != nullptr) std::memcpy(Buffer, &v, sizeof v);
      return true;
    }
    case TQvlDataType::dtByte: {
      uint8_t v = 0;
      if (!ReadRecordUInt8(Record, pos, size, hasNull, level, v)) return false;
      if (Buffer != nullptr) *static_cast<uint8_t*>(Buffer) = v;
      return true;
    }
    case TQvlDataType::dtBoolean: {
      uint8_t v = 0;
      if (!ReadRecordUInt8(Record, pos, size, hasNull, level, v)) return false;
      // The record stores a boolean in one byte, while the field object works with 16 bits.
      // WriteFieldValue does the reverse and stores any nonzero value as 1.
      const int16_t b = v;
      if (Buffer != nullptr) std::memcpy(Buffer, &b, sizeof b);
      return true;
    }
    case TQvlDataType::dtDate: {
      int32_t v = 0;
      // A stored date of 0 or less is no date and reads as null, even if the helper reports a
      // value.
      if (!ReadRecordInt32(Record, pos, size, hasNull, level, v) || v <= 0) return false;
      const int32_t days = DaysToRtlDate(PackedDateToDays(v));
      if (Buffer != nullptr) std::memcpy(Buffer, &days, sizeof days);
      return true;
    }
    case TQvlDataType::dtTime: {
      int64_t ticks = 0;
      if (!ReadRecordTicks(Record, pos, size, hasNull, level, ticks)) return false;
      // The division drops what is finer than a millisecond: 12:30:00 is 450,000,000,000 ticks and
      // becomes 45,000,000 ms.
      const auto ms = static_cast<int32_t>(ticks / 10'000);
      if (Buffer != nullptr) std::memcpy(Buffer, &ms, sizeof ms);
      return true;
    }
    case TQvlDataType::dtDateTime: {
      TQvlTimeStamp stamp;
      if (!ReadRecordTimeStamp(Record, pos, size, hasNull, level, stamp)) return false;
      const TTimeStamp rtl = QvlToRtlTimeStamp(stamp);
      // Date and time travel as one double that counts milliseconds: date 2 with time 1,000 gives
      // 2 * kMSecsPerDay + 1,000. A negative sum cannot be shown; Buffer then receives 0 and the
      // field reads as null.
      double ms = static_cast<double>(rtl.Date) * kMSecsPerDay + rtl.Time;
      const bool valid = ms >= 0;
      if (!valid) ms = 0;
      if (Buffer != nullptr) std::memcpy(Buffer, &ms, sizeof ms);
      return valid;
    }
    case TQvlDataType::dtEnum: {
      uint8_t n = 0;
      if (!ReadRecordUInt8(Record, pos, size, hasNull, level, n)) return false;
      // Checked in addition to the read above, since the null state of an enumeration field has
      // its own test by engine type. Ordinals count from 1; a 0 that is not null gives an empty
      // text.
      if (IsRecordFieldNull(Record, kQvlTypeEnum, pos, size, hasNull, level)) return false;
      // An ordinal past the list reads as empty.
      const StringView text = n > 0 ? ListItem(Def.Specification(), n) : StringView();
      if (Buffer != nullptr) PutWide(Buffer, text, Field.Size());
      return true;
    }
    case TQvlDataType::dtLink: {
      int32_t id = 0;
      // The helper's answer is ignored on purpose of the next test: id starts at 0, and an id of 0
      // or less means that the field links to no record. Null handling by flag is switched off for
      // links here, in GetLinkData and in the write paths alike.
      ReadRecordLink(Record, pos, size, false, level, id);
      if (id <= 0) return false;
      if (Buffer != nullptr) PutWide(Buffer, LinkText(static_cast<int16_t>(Def.FieldNo()), id), Field.Size());
      return true;
    }
    case TQvlDataType::dtGuid: {
      TGUID guid;
      if (!ReadRecordGuid(Record, pos, size, hasNull, level, guid)) return false;
      if (Buffer != nullptr) {
        // A GUID text in braces has 38 characters, so Buffer needs 39 bytes with the zero. The
        // text goes out as single-byte characters, which is also how WriteFieldValue takes it
        // back.
        const AnsiString text = platform::rtl::StringToAnsi(GuidToString(guid));
        std::memcpy(Buffer, text.c_str(), std::min<size_t>(text.size(), 38));
        static_cast<char*>(Buffer)[std::min<size_t>(text.size(), 38)] = '\0';
      }
      return true;
    }
    case TQvlDataType::dtMemo:
    case TQvlDataType::dtBlob:
    case TQvlDataType::dtWideMemo: {
      // A value written in this edit is in the cache, not yet in the record.
      if (const TQvlBlobItem* pending = ModifiedBlob(Record, Field)) return !pending->Data.empty();
      const int16_t type = QvlTypeToEngineType(Def.DataTypeQvl());
      if (IsRecordFieldNull(Record, type, pos, size, hasNull, level)) return false;
      // The record keeps only a 32-bit reference for a blob, and 0 means there is none. Only the
      // presence of a value is answered here and Buffer stays untouched; the contents come through
      // CachedBlob.
      int32_t ref = 0;
      ReadRecordInt32(Record, pos, size, hasNull, level, ref);
      return ref != 0;
    }
    default: return false;
  }
}

// ---- Writing values ----

void TQvlDataSet::SetFieldData(TField& Field, const void* Buffer) {
  const TDataSetState state = State();
  if (!InEditRange(state) && state != TDataSetState::dsInternalCalc) DatabaseError(SNotEditing, this);
  if (Field.FieldNo() <= 0) return TDataSet::SetFieldData(Field, Buffer);
  try {
    CheckFieldWrite(Field, Buffer);
    const TQvlFieldDef* def = FieldDefOf(Field);
    TRecordBuffer record = GetStateBuffer();
    if (def != nullptr && record != nullptr && !def->InternalCalcField()) WriteFieldValue(Field, *def, Buffer, record);
  } catch (std::exception& e) {
    if (!OnWriteFieldError) throw;
    // Preset to daFail, so a handler that does not touch Action lets the original exception go on.
    TDataAction action = TDataAction::daFail;
    OnWriteFieldError(*this, Field, e, action);
    if (action == TDataAction::daFail) throw;
    if (action == TDataAction::daAbort) throw platform::rtl::EAbort(String());
    return;  // daRetry: the failure is ignored
  }
  // Reached when no exception interrupted the write. The daRetry path returns before it, so no
  // change is announced for a value that was not stored.
  FieldWritten(Field);
}

void TQvlDataSet::SetFieldData(TField& Field, const void* Buffer, bool NativeFormat) {
  if (Field.DataType() == TFieldType::ftWideString) return SetFieldData(Field, Buffer);
  TDataSet::SetFieldData(Field, Buffer, NativeFormat);
}

// The counterpart of ReadFieldValue: takes the field object's form of the value and stores it in
// the engine's layout. A null Buffer stands for null. Text-like types such as enumerations, GUIDs
// and links also treat an empty text as null. Types without a case, blobs among them, are left
// alone; blobs go through the blob cache.
void TQvlDataSet::WriteFieldValue(TField& Field, const TQvlFieldDef& Def, const void* Buffer,
                                  TRecordBuffer Record) {
  if (Def.DataTypeQvl() == TQvlDataType::dtRelation) return WriteRelationText(Field, Def, Buffer, Record);
  const int32_t pos = Def.BufferPos();
  const int32_t size = Def.BufferSize();
  if (pos < 0 || size <= 0 || pos + size > FRecordSize) return;
  const bool hasNull = (Def.FieldFlags() & 8) != 0;
  const int16_t level = FTableLevel;
  const TQvlDataType type = Def.DataTypeQvl();
  const int16_t engineType = QvlTypeToEngineType(type);
  const bool isNull = Buffer == nullptr;
  // Null depends on the engine type, the null flag and the table level, so it has one common
  // writer instead of a special value per case.
  auto writeNull = [&] { SetRecordFieldNull(Record, pos, size, engineType, hasNull, level); };
  switch (type) {
    case TQvlDataType::dtString:
      if (isNull) return writeNull();
      WriteRecordAnsiString(Record, pos, size, hasNull, level, static_cast<const char*>(Buffer), false);
      return;
    case TQvlDataType::dtInteger:
    case TQvlDataType::dtAutoInc: {
      if (isNull) return writeNull();
      int32_t v = 0;
      std::memcpy(&v, Buffer, sizeof v);
      WriteRecordInt32(Record, pos, size, hasNull, level, v, false);
      return;
    }
    case TQvlDataType::dtSmallInt: {
      if (isNull) return writeNull();
      int16_t v = 0;
      std::memcpy(&v, Buffer, sizeof v);
      WriteRecordInt16(Record, pos, size, hasNull, level, v, false);
      return;
    }
    case TQvlDataType::dtFloat: {
      if (isNull) return writeNull();
      double v = 0;
      std::memcpy(&v, Buffer, sizeof v);
      WriteRecordDouble(Record, pos, size, hasNull, level, v, false);
      return;
    }
    case TQvlDataType::dtByte:
      if (isNull) return writeNull();
      WriteRecordUInt8(Record, pos, size, hasNull, level, *static_cast<const uint8_t*>(Buffer), false);
      return;
    case TQvlDataType::dtBoolean: {
      if (isNull) return writeNull();
      int16_t v = 0;
      std::memcpy(&v, Buffer, sizeof v);
      WriteRecordUInt8(Record, pos, size, hasNull, level, v != 0 ? 1 : 0, false);
      return;
    }
    case TQvlDataType::dtDate: {
      if (isNull) return writeNull();
      int32_t days = 0;
      std::memcpy(&days, Buffer, sizeof days);
      WriteRecordInt32(Record, pos, size, hasNull, level, DaysToPackedDate(RtlDateToDays(days)), false);
      return;
    }
    case TQvlDataType::dtEnum: {
      const String text = isNull ? String() : WideOf(Buffer);
      if (text.empty()) return writeNull();
      // The handle looks the text up and returns its ordinal, counted from 1. Anything from 0 down
      // is refused, because 0 is not a place in the list.
      const int16_t ordinal = QvlTableGetEnumValue(FHandle, static_cast<int16_t>(Def.FieldNo()), text.c_str());
      if (ordinal <= 0) DatabaseErrorFmt(u"'%s' is not a valid enumeration value for this field", {text});
      WriteRecordUInt8(Record, pos, size, hasNull, level, static_cast<uint8_t>(ordinal), false);
      return;
    }
    case TQvlDataType::dtTime: {
      if (isNull) return writeNull();
      int64_t unit = 0;
      // The precision sets the smallest step a time is stored in, in ticks: 2 gives whole minutes,
      // 3 whole seconds and 4 milliseconds. Other values raise, which also keeps unit from being 0
      // in the division below.
      switch (Def.Precision()) {
        case 2: unit = 600'000'000; break;
        case 3: unit = 10'000'000; break;
        case 4: unit = 10'000; break;
        default: DatabaseError(u"This precision is not allowed for a Quorvel time field");
      }
      int32_t ms = 0;
      std::memcpy(&ms, Buffer, sizeof ms);
      int64_t ticks = int64_t{ms} * 10'000;
      // Rounds to the nearest step by adding half of it first. With precision 3, 1,500 ms are
      // 15,000,000 ticks; adding 5,000,000 and dividing by 10,000,000 gives 2, so 2 seconds are
      // stored.
      ticks = (ticks + unit / 2) / unit * unit;
      // Rounding up can reach 24:00, which is no time of day. With precision 3, 23:59:59.700
      // becomes 864,000,000,000 ticks and wraps to 0, midnight.
      ticks %= kTicksPerDay;
      WriteRecordTicks(Record, pos, size, hasNull, level, ticks, false);
      return;
    }
    case TQvlDataType::dtDateTime: {
      if (isNull) return writeNull();
      double ms = 0;
      std::memcpy(&ms, Buffer, sizeof ms);
      // Rounded before it is split: a double just below a whole millisecond would otherwise lose
      // one. The quotient is the day and the remainder the time, undoing the sum that
      // ReadFieldValue builds.
      const auto whole = static_cast<int64_t>(std::llround(ms));
      TTimeStamp rtl;
      rtl.Date = static_cast<int32_t>(whole / kMSecsPerDay);
      rtl.Time = static_cast<int32_t>(whole % kMSecsPerDay);
      WriteRecordTimeStamp(Record, pos, size, hasNull, level, RtlToQvlTimeStamp(rtl, false), false);
      return;
    }
    case TQvlDataType::dtWideString:
      // Null is passed as a flag here rather than through writeNull, so an empty text and null
      // reach the helper as different requests.
      WriteRecordWideString(Record, pos, size, hasNull, level, isNull ? String() : WideOf(Buffer), isNull);
      return;
    case TQvlDataType::dtLargeInt: {
      if (isNull) return writeNull();
      int64_t v = 0;
      std::memcpy(&v, Buffer, sizeof v);
      WriteRecordInt64(Record, pos, size, hasNull, level, v, false);
      return;
    }
    case TQvlDataType::dtGuid: {
      const String text = isNull ? String() : platform::rtl::AnsiToString(static_cast<const char*>(Buffer));
      if (text.empty()) return writeNull();
      TGUID guid;
      if (!TryStringToGuid(text, guid)) throw platform::rtl::EConvertError(platform::rtl::Format(u"'%s' is not a valid GUID value", {text}));
      WriteRecordGuid(Record, pos, size, hasNull, level, guid, false);
      return;
    }
    case TQvlDataType::dtLink: {
      const String text = isNull ? String() : WideOf(Buffer);
      // An empty text clears the link without asking anyone. Other texts must resolve or
      // ResolveLink raises. If OnResolveLink accepts a text but leaves the id at 0, the field is
      // stored as null.
      const int32_t id = text.empty() ? 0 : ResolveLink(static_cast<int16_t>(Def.FieldNo()), text);
      WriteRecordLink(Record, pos, size, false, level, id, id == 0);
      return;
    }
    default: return;
  }
}

// Replaces all links of the field in the relation cache; the engine sees them when WriteRelations
// runs. The text is a list separated by slashes. The first piece that does not resolve ends the
// loop without an error: of "A/B/C" with B unknown, just the link to A remains.
void TQvlDataSet::WriteRelationText(TField& Field, const TQvlFieldDef& Def, const void* Buffer,
                                     TRecordBuffer Record) {
  TRelations& relations = CachedRelations(Record, Field);
  relations.RemoveAllLinks();
  const String text = Buffer == nullptr ? String() : WideOf(Buffer);
  if (text.empty()) return;
  int32_t index = 0;
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find(u'/', start);
    const String piece = text.substr(start, slash == String::npos ? String::npos : slash - start);
    const int32_t id = ResolveLink(static_cast<int16_t>(Def.FieldNo()), piece, false);
    if (id <= 0) break;
    // The text shown for the link is read back from the linked record, not taken from the input.
    // The index advances for accepted pieces only, so the links have no gaps.
    relations.SetLink(index++, id, LinkText(static_cast<int16_t>(Def.FieldNo()), id));
    if (slash == String::npos) break;
    start = slash + 1;
  }
}

// Turns a typed text into the id of the linked record. The handle searches first; depending on how
// it matched, OnResolveLink has to confirm the find or supply an id. A refused text raises, or
// gives 0 when RaiseUnresolved is False, which WriteRelationText uses to stop quietly.
int32_t TQvlDataSet::ResolveLink(int16_t FieldNo, StringView Text, bool RaiseUnresolved) {
  const String text(Text);
  int16_t kind = 0;
  int32_t id = QvlTableFindLinkedRecordId(FHandle, FieldNo, text.c_str(), &kind);
  if (id < 0 && id != kEditNoMoreRecords) Check(id, u"Finding linked record");
  if (id < 0) id = 0;
  bool cancel = false;
  // From kind 2 upwards the find is taken as it is, unless FResolveAlways asks for confirmation
  // every time. In the other case cancel starts as True, so without a handler the text is refused
  // even if an id was found.
  if (kind < 2 || FResolveAlways) {
    cancel = true;
    if (OnResolveLink) OnResolveLink(*this, FieldNo, text, id, cancel);
  }
  if (cancel) {
    if (!RaiseUnresolved) return 0;
    // The search through the fields serves only the message, which names the field as the user
    // sees it.
    TField* field = nullptr;
    for (int32_t i = 0; i < FieldCount() && field == nullptr; ++i)
      if (Fields()[i].FieldNo() == FieldNo) field = &Fields()[i];
    throw platform::rtl::EConvertError(platform::rtl::Format(
        u"\"%s\" is no valid entry for field \"%s\"", {text, field != nullptr ? field->DisplayName() : String()}));
  }
  return id;
}

// ---- Link and enumeration helpers ----

int32_t TQvlDataSet::GetLinkData(TField& Field) {
  const TQvlFieldDef* def = FieldDefOf(Field);
  if (def == nullptr || def->DataTypeQvl() != TQvlDataType::dtLink)
    DatabaseErrorFmt(u"Field %s is not a link field", {Field.FieldName()});
  TRecordBuffer record = GetStateBuffer();
  if (record == nullptr) return 0;
  int32_t id = 0;
  ReadRecordLink(record, def->BufferPos(), def->BufferSize(), false, FTableLevel, id);
  return id;
}

// Stores the id as given: ResolveLink is not involved, so no text is looked up and OnResolveLink
// is not asked.
void TQvlDataSet::SetLinkData(TField& Field, int32_t RecordId) {
  const TQvlFieldDef* def = FieldDefOf(Field);
  if (def == nullptr || def->DataTypeQvl() != TQvlDataType::dtLink)
    DatabaseErrorFmt(u"Field %s is not a link field", {Field.FieldName()});
  TRecordBuffer record = GetStateBuffer();
  if (record == nullptr) return;
  WriteRecordLink(record, def->BufferPos(), def->BufferSize(), false, FTableLevel, RecordId, false);
  NotifyFieldChange(Field);
}

int32_t TQvlDataSet::GetEnumValue(int16_t FieldNo, StringView EnumStr) {
  const String text(EnumStr);
  const int16_t rc = QvlTableGetEnumValue(FHandle, FieldNo, text.c_str());
  // Only negative results raise. A 0 is handed to the caller, while WriteFieldValue refuses it as
  // well.
  if (rc < 0) QvlResultErrorFmt(SessionHandle(), u"Retrieving enumeration value %s", {text}, rc);
  return rc;
}

void TQvlDataSet::NotifyFieldChange(TField& Field) { FieldWritten(Field); }

// ---- Editing ----

void TQvlDataSet::InternalInsert() {
  int16_t rc = 0;
  // Nonzero only while AppendCopy runs. The handle is then moved to the source record first, since
  // the duplicate is made from its current one.
  if (FCopyBase == 0) {
    rc = QvlTableAppend(FHandle);
  } else {
    QvlTableSetRecNo(FHandle, FCopyBase);
    rc = QvlTableAppendDuplicate(FHandle);
  }
  if (rc < 0) QvlResultErrorFmt(SessionHandle(), u"Inserting record into dataset %s", {Name()}, rc);
  TRecordBuffer buffer = ActiveBuffer();
  int32_t recNo = 0;
  // The buffer may still own cache entries of the record it showed before. They go before the new
  // record is read, or its blobs and relations would appear in the new one.
  ReleaseCaches(buffer);
  Check(QvlTableGetRecord(FHandle, buffer, FRecordSize, &recNo), u"Fetching records");
  TQvlRecInfo info = RecInfo(buffer);
  info.SequenceNo = 0;
  // A record that is not yet confirmed has no number. ReadBlobFromEngine does not move the handle
  // for number 0, and InternalCancel goes to the last record for it.
  info.RecordNo = 0;
  info.Deleted = 0;
  SetRecInfo(buffer, info);
  GetCalcFields(buffer);
}

// Appends a filled buffer in one go, without the insert state. The second parameter is ignored: a
// record is appended in either case.
void TQvlDataSet::InternalAddRecord(TRecordBuffer Buffer, bool) {
  Check(QvlTableAppend(FHandle), u"Adding record");
  // Has to be read before QvlTableSetRecord, which replaces the whole record image with the
  // caller's buffer. The number is put back afterwards when there is one.
  const int32_t autoNo = QvlTableGetAutoNo(FHandle);
  Check(QvlTableSetRecord(FHandle, Buffer, FRecordSize), u"Adding record");
  if (autoNo > 0) QvlTableSetAutoNo(FHandle, autoNo);
  const int16_t rc = QvlTableAppendConfirm(FHandle);
  if (rc < 0) {
    // The open append is withdrawn before the error is raised, so that the handle is not left in
    // the middle of it.
    QvlTableAppendCancel(FHandle);
    Check(rc, u"Adding record");
  }
  FOutOfTable = TQvlOutOfTable::ootNone;
}

// Locks onto the buffer's record before editing: a record marked as deleted is refused, the handle
// is moved to the buffer's number, and the record is read again once the edit is open, so that
// editing starts from the stored values. The blob entry goes last, which makes blobs load afresh
// during the edit.
void TQvlDataSet::InternalEdit() {
  TRecordBuffer buffer = ActiveBuffer();
  if (RecInfo(buffer).Deleted != 0) DatabaseError(kDeleted);
  QvlTableSetRecNo(FHandle, BufferRecordNo(buffer));
  Check(QvlTableEdit(FHandle), u"Entering record");
  GetRecord(buffer, TGetMode::gmCurrent, true);
  ReleaseBlobEntry(buffer);
}

// Sends the active buffer and confirms it. The filtered count is dropped first, because the change
// may make the record pass or fail OnFilterRecord. If a step fails the error is raised and no
// cancel is sent to the handle from here.
void TQvlDataSet::InternalPost() {
  ResetFilteredCount();
  TRecordBuffer buffer = ActiveBuffer();
  if (State() == TDataSetState::dsEdit) {
    // The handle may have been moved since the edit began, so it is set back to the record before
    // anything is written. The insert branch has no such step, as its record has no number yet.
    const int32_t rc = QvlTableSetRecNo(FHandle, BufferRecordNo(buffer));
    if (rc < 0) QvlResultErrorFmt(SessionHandle(), u"Writing record to dataset %s", {Name()}, rc);
    WriteRecord();
    const int16_t confirm = QvlTableEditConfirm(FHandle);
    if (confirm < 0) QvlResultErrorFmt(SessionHandle(), u"Writing record to dataset %s", {Name()}, confirm);
  } else if (State() == TDataSetState::dsInsert) {
    WriteRecord();
    const int16_t confirm = QvlTableAppendConfirm(FHandle);
    if (confirm < 0) QvlResultErrorFmt(SessionHandle(), u"Appending record to dataset %s", {Name()}, confirm);
    FOutOfTable = TQvlOutOfTable::ootNone;
  }
}

void TQvlDataSet::InternalCancel() {
  if (State() == TDataSetState::dsEdit) {
    Check(QvlTableEditCancel(FHandle), u"Cancelling record");
  } else if (State() == TDataSetState::dsInsert) {
    TRecordBuffer buffer = ActiveBuffer();
    QvlTableSetRecord(FHandle, buffer, FRecordSize);
    Check(QvlTableAppendCancel(FHandle), u"Cancelling Record");
    // Restores a position after the append is withdrawn: the buffer's own record if it has a
    // number and does not mark an end of the table, otherwise the last record. If even that move
    // fails, the position is noted as behind the last record.
    FOutOfTable = TQvlOutOfTable::ootNone;
    const TBookmarkFlag flag = GetBookmarkFlag(buffer);
    const int32_t recNo = BufferRecordNo(buffer);
    if (flag != TBookmarkFlag::bfBOF && flag != TBookmarkFlag::bfEOF && recNo != 0) {
      QvlTableSetRecNo(FHandle, recNo);
    } else if (QvlTableLast(FHandle) < 0) {
      FOutOfTable = TQvlOutOfTable::ootEOT;
    }
  }
}

void TQvlDataSet::InternalDelete() {
  if (!FCanModify) DatabaseError(SDataSetReadOnly, this);
  TRecordBuffer buffer = ActiveBuffer();
  if (RecInfo(buffer).Deleted != 0) DatabaseError(kDeleted);
  // An open edit is ended before its record is deleted.
  if (State() == TDataSetState::dsEdit) QvlTableEditCancel(FHandle);
  Check(QvlTableDeleteRecord(FHandle), u"Deleting record");
  // With the last record gone there is none to stand on, so the position is set to behind the end.
  if (QvlTableGetRowCount(FHandle) <= 0) FOutOfTable = TQvlOutOfTable::ootEOT;
}

// Ends the editing of a key buffer, a state in which no record is posted. Does nothing in other
// states, so Post and Cancel can call it each time. The check event goes out while dsSetKey still
// holds, the change event after the switch to browsing.
void TQvlDataSet::EndKeyEditing() {
  if (State() != TDataSetState::dsSetKey) return;
  DataEvent(TDataEvent::deCheckBrowseMode, 0);
  SetState(TDataSetState::dsBrowse);
  DataEvent(TDataEvent::deDataSetChange, 0);
}

void TQvlDataSet::Post() {
  TDataSet::Post();
  EndKeyEditing();
}

void TQvlDataSet::Cancel() {
  TDataSet::Cancel();
  EndKeyEditing();
}

void TQvlDataSet::AppendCopy() {
  // Passes the source record's number to InternalInsert, which runs inside Append. It is reset on
  // success and on failure; a number left behind would turn the next plain insert into a copy.
  FCopyBase = QvlTableGetRecNo(FHandle);
  try {
    Append();
    SetModified(true);
  } catch (...) {
    FCopyBase = 0;
    throw;
  }
  FCopyBase = 0;
}

// Shared by InternalPost and BeginStoredProcedure. It hands over the record image, the modified
// blobs and the changed links but does not confirm; that is left to the caller.
void TQvlDataSet::WriteRecord() {
  TRecordBuffer buffer = ActiveBuffer();
  Check(QvlTableSetRecord(FHandle, buffer, FRecordSize), u"Writing record");
  WriteBlobs();
  WriteRelations();
}

void TQvlDataSet::BeginStoredProcedure() {
  CheckActive();
  TRecordBuffer buffer = GetStateBuffer();
  if (buffer != nullptr) QvlTableSetRecNo(FHandle, BufferRecordNo(buffer));
  // The unposted values are handed over without a confirm, so the edit or insert stays open and
  // can still be posted or cancelled.
  if (State() == TDataSetState::dsEdit || State() == TDataSetState::dsInsert) WriteRecord();
}

// ---- Blob cache ----

int32_t TQvlDataSet::BlobIndexOf(const TField& Field) const {
  const int32_t no = Field.FieldNo();
  if (no <= 0 || no >= static_cast<int32_t>(FBlobIndexByFieldNo.size())) return -1;
  return FBlobIndexByFieldNo[static_cast<size_t>(no)];
}

// Gives the buffer a place in the blob cache. The buffer carries the index itself, so a later call
// finds the same entry. Released entries are used again before the list grows, and a new or reused
// entry starts with one empty, unloaded item per blob field.
int32_t TQvlDataSet::AcquireBlobEntry(TRecordBuffer Buffer) {
  int32_t index = GetCacheIndex(Buffer, FBlobCacheOfs);
  if (index >= 0 && index < static_cast<int32_t>(FBlobCache.size())) return index;
  if (!FFreeBlobEntries.empty()) {
    index = FFreeBlobEntries.back();
    FFreeBlobEntries.pop_back();
  } else {
    // Grows the capacity by 100 entries at a time instead of leaving it to the vector.
    if (FBlobCache.size() == FBlobCache.capacity()) FBlobCache.reserve(FBlobCache.size() + 100);
    FBlobCache.emplace_back();
    index = static_cast<int32_t>(FBlobCache.size()) - 1;
  }
  FBlobCache[static_cast<size_t>(index)].Items.assign(static_cast<size_t>(FBlobFieldCount), TQvlBlobItem{});
  SetCacheIndex(Buffer, FBlobCacheOfs, index);
  return index;
}

void TQvlDataSet::ReleaseBlobEntry(TRecordBuffer Buffer) {
  const int32_t index = GetCacheIndex(Buffer, FBlobCacheOfs);
  // The index is wiped before the entry goes to the free list. A second release of the same buffer
  // then finds -1 and stops; otherwise the entry would be listed twice and two buffers would share
  // it.
  SetCacheIndex(Buffer, FBlobCacheOfs, -1);
  if (index < 0 || index >= static_cast<int32_t>(FBlobCache.size())) return;
  FBlobCache[static_cast<size_t>(index)].Items.clear();
  FFreeBlobEntries.push_back(index);
}

void TQvlDataSet::ReleaseCaches(TRecordBuffer Buffer) {
  // While the buffer size is 0 there is no layout, and the cache offsets point to nothing
  // meaningful.
  if (Buffer == nullptr || FRecBufSize == 0) return;
  ReleaseBlobEntry(Buffer);
  ReleaseRelationEntry(Buffer);
}

// Creates the buffer's cache entry if it has none, so a call can change the buffer. The item may
// be unloaded; CachedBlob is the one that fills it. Fields that are no blobs raise.
TQvlBlobItem& TQvlDataSet::BlobItem(TRecordBuffer Buffer, TField& Field) {
  const int32_t item = BlobIndexOf(Field);
  if (item < 0) DatabaseErrorFmt(u"Field %s is not a blob field", {Field.FieldName()});
  const int32_t entry = AcquireBlobEntry(Buffer);
  return FBlobCache[static_cast<size_t>(entry)].Items[static_cast<size_t>(item)];
}

// Unlike BlobItem this only looks: it makes no entry and loads nothing, so ReadFieldValue can use
// it for a mere null test.
const TQvlBlobItem* TQvlDataSet::ModifiedBlob(TRecordBuffer Buffer, const TField& Field) const {
  const int32_t entry = GetCacheIndex(Buffer, FBlobCacheOfs);
  const int32_t item = BlobIndexOf(Field);
  if (entry < 0 || entry >= static_cast<int32_t>(FBlobCache.size()) || item < 0) return nullptr;
  const auto& items = FBlobCache[static_cast<size_t>(entry)].Items;
  if (static_cast<size_t>(item) >= items.size() || !items[static_cast<size_t>(item)].Modified) return nullptr;
  return &items[static_cast<size_t>(item)];
}

// An item that was written counts as loaded, so an unposted value is returned rather than the
// stored one. If reading raises, Loaded stays False and the next call tries again. The reference
// holds only as long as the buffer keeps its cache entry.
TQvlBlobItem& TQvlDataSet::CachedBlob(TRecordBuffer Buffer, TField& Field) {
  TQvlBlobItem& item = BlobItem(Buffer, Field);
  if (!item.Loaded) {
    std::vector<uint8_t> data = ReadBlobFromEngine(Buffer, Field);
    // Reading may have grown the cache: look the item up again.
    TQvlBlobItem& fresh = BlobItem(Buffer, Field);
    fresh.Data = std::move(data);
    fresh.Loaded = true;
    return fresh;
  }
  return item;
}

void TQvlDataSet::StoreBlob(TRecordBuffer Buffer, TField& Field, int64_t Position, const void* Data, int64_t Count) {
  TQvlBlobItem& item = BlobItem(Buffer, Field);
  // With 10 bytes cached, writing 3 at position 4 leaves 7 bytes; writing 3 at position 12 gives
  // 15, with bytes 10 and 11 zero. Count 0 cuts the value at Position. Modified is not touched
  // here, and WriteBlobs goes by that flag.
  if (Position < 0 || Count < 0) return;
  // A write after a seek past the end fills the gap with zeros.
  item.Data.resize(static_cast<size_t>(Position + Count), 0);
  if (Count > 0) std::memcpy(item.Data.data() + Position, Data, static_cast<size_t>(Count));
  item.Loaded = true;
}

// Reads one blob for any buffer, not only the current record. The handle is moved to the buffer's
// record for the read and moved back on success and on failure, so callers do not notice. A length
// of 0 gives an empty vector.
std::vector<uint8_t> TQvlDataSet::ReadBlobFromEngine(TRecordBuffer Buffer, TField& Field) {
  const int16_t fieldNo = static_cast<int16_t>(Field.FieldNo());
  const int16_t type = QvlTableGetDataType(FHandle, fieldNo);
  const int32_t current = QvlTableGetRecNo(FHandle);
  const int32_t target = BufferRecordNo(Buffer);
  // Without a positive number the buffer has no stored record to go to, as during an insert; the
  // blob is then read where the handle stands.
  const bool move = current != target && target > 0;
  if (move) QvlTableSetRecNo(FHandle, target);
  std::vector<uint8_t> data;
  try {
    uint16_t blobType = 0;
    const int32_t length = QvlTableInitGetBlob(FHandle, fieldNo, 0, &blobType);
    Check(length, u"Reading blob");
    if (length > 0) {
      if (type == kQvlTypeMemo || type == kQvlTypeWideMemo) {
        data.resize(static_cast<size_t>(length));
        Check(QvlTablePerformGetBlob(FHandle, data.data(), length), u"Reading memo");
      } else {
        // Memos are kept as plain text bytes, other blobs with their two-byte type in front: a
        // blob of 100 bytes takes 102 here. The lowest bit of that type marks a linked blob, whose
        // data is only a file name until ReadLinkedBlobFile adds the contents.
        data.resize(static_cast<size_t>(length) + 2);
        std::memcpy(data.data(), &blobType, 2);
        Check(QvlTablePerformGetBlob(FHandle, data.data() + 2, length), u"Reading blob");
        if ((blobType & 1) != 0) ReadLinkedBlobFile(data);
      }
    }
  } catch (...) {
    if (move) QvlTableSetRecNo(FHandle, current);
    throw;
  }
  if (move) QvlTableSetRecNo(FHandle, current);
  return data;
}

String TQvlDataSet::BlobBaseFolder() {
  TQvlDatabase& database = ResolveDatabase();
  // A single-file database names a file, so its folder is cut out; otherwise the location is
  // itself the folder and only needs its closing delimiter.
  if (database.DatabaseType() == TQvlDatabaseType::dbtSingleFile)
    return platform::os::ExtractFilePath(database.Location());
  return platform::os::IncludeTrailingPathDelimiter(database.Location());
}

void TQvlDataSet::ReadLinkedBlobFile(std::vector<uint8_t>& Data) {
  if (Data.size() < 4) return;
  // Layout of a linked blob: type in bytes 0 and 1, name length in bytes 2 and 3 with the low byte
  // first, then the name, then the file's contents. With a name of 7 bytes the contents begin at
  // offset 11.
  const size_t length = Data[2] | (static_cast<size_t>(Data[3]) << 8);
  // A name length past the data reads as no name.
  if (4 + length > Data.size()) return;
  const String name = platform::rtl::AnsiToString(
      std::string_view(reinterpret_cast<const char*>(Data.data() + 4), length));
  if (name.empty()) return;
  if (name.front() == u'/' || name.front() == u'\\')
    DatabaseErrorFmt(u"Linked blob file name \"%s\" must be relative to the database", {name});
  String relative = name;
  std::replace(relative.begin(), relative.end(), u'\\', u'/');
  const String full = platform::os::ExpandFileName(BlobBaseFolder() + relative);
  if (!platform::os::FileExists(full)) DatabaseErrorFmt(u"Linked blob file \"%s\" does not exist.", {full});
  platform::os::TFileStream file(full, platform::os::fmOpenRead | platform::os::fmShareDenyNone);
  const int64_t size = file.GetSize();
  // A blob value is addressed with 32 bits: a larger file cannot be one.
  if (size > std::numeric_limits<int32_t>::max() - static_cast<int64_t>(4 + length))
    DatabaseErrorFmt(u"Linked blob file \"%s\" is too large", {full});
  // Keeps the type, the length and the name and makes room for the file behind them. An empty file
  // leaves just the name part.
  Data.resize(4 + length + static_cast<size_t>(std::max<int64_t>(size, 0)));
  if (size > 0) file.ReadBuffer(Data.data() + 4 + length, static_cast<int32_t>(size));
}

void TQvlDataSet::LinkBlob(TField& Field, StringView FileName) {
  if (FileName.empty()) DatabaseError(u"Blob file name to link must not be empty");
  const String folder = platform::os::ExpandFileName(BlobBaseFolder());
  String full(FileName);
  std::replace(full.begin(), full.end(), u'\\', u'/');
  if (full.front() != u'/') full = folder + full;
  // Expanded before it is compared with the base folder, so that the test and the stored name both
  // start from the full path. Only the part behind the base folder is stored.
  full = platform::os::ExpandFileName(full);
  const String base = platform::os::IncludeTrailingPathDelimiter(folder);
  // New links stay inside the database's folder.
  if (full.size() <= base.size() || full.compare(0, base.size(), base) != 0)
    DatabaseErrorFmt(u"Linked blob file \"%s\" is outside the database folder", {String(FileName)});
  const AnsiString name = platform::rtl::StringToAnsi(full.substr(base.size()));
  // The stored name's length has 16 bits.
  if (name.size() > 0xFFFF) DatabaseErrorFmt(u"Linked blob file name \"%s\" is too long", {full});
  TRecordBuffer buffer = ActiveBuffer();
  // Type 1 marks the link, followed by the name length with the low byte first: 300 is stored as
  // 44 and 1. GetLinkedBlobFileName and ReadLinkedBlobFile read the same layout.
  std::vector<uint8_t> data{1, 0, static_cast<uint8_t>(name.size() & 0xFF), static_cast<uint8_t>(name.size() >> 8)};
  data.insert(data.end(), name.begin(), name.end());
  TQvlBlobItem& item = BlobItem(buffer, Field);
  item.Data = std::move(data);
  item.Loaded = true;
  // Makes WriteBlobs send the name with the next post. The file itself is not opened here.
  item.Modified = true;
  if (auto* blob = dynamic_cast<TBlobField*>(&Field)) blob->SetModified(true);
  NotifyFieldChange(Field);
}

String TQvlDataSet::GetLinkedBlobFileName(TField& Field) {
  TRecordBuffer buffer = ActiveBuffer();
  if (buffer == nullptr) return {};
  // Goes through the cache, so an item not yet loaded is read first, including the linked file's
  // contents, with the errors this can raise. The result is the stored relative name, or empty for
  // a blob that is not linked.
  const std::vector<uint8_t>& data = CachedBlob(buffer, Field).Data;
  if (data.size() <= 4 || (data[0] & 1) == 0) return {};
  const size_t length = data[2] | (static_cast<size_t>(data[3]) << 8);
  if (4 + length > data.size()) return {};
  return platform::rtl::AnsiToString(std::string_view(reinterpret_cast<const char*>(data.data() + 4), length));
}

// Sends the modified items of the active buffer to the handle's record. Without a cache entry no
// blob was touched and there is nothing to do. Items that were merely read are skipped.
void TQvlDataSet::WriteBlobs() {
  TRecordBuffer buffer = ActiveBuffer();
  const int32_t entry = GetCacheIndex(buffer, FBlobCacheOfs);
  if (entry < 0 || entry >= static_cast<int32_t>(FBlobCache.size())) return;
  for (int32_t i = 0; i < FieldCount(); ++i) {
    TField& field = Fields()[i];
    const int32_t item = BlobIndexOf(field);
    if (item < 0) continue;
    const TQvlBlobItem& cached = FBlobCache[static_cast<size_t>(entry)].Items[static_cast<size_t>(item)];
    if (!cached.Modified) continue;
    const TQvlDataType type = FieldQvlType(field);
    // Reduced below for linked blobs: a name of 7 bytes with 5,000 bytes of contents takes 5,011
    // bytes in the cache, of which 11 are written.
    size_t size = cached.Data.size();
    if (type == TQvlDataType::dtWideMemo && size % 2 != 0)
      DatabaseErrorFmt(u"Wide memo \"%s\" is invalid, must have even number of bytes.", {field.FieldName()});
    // A linked blob keeps only its name in the table, never the file.
    if (type == TQvlDataType::dtBlob && size > 4 && (cached.Data[0] & 1) != 0)
      size = std::min(size, 4 + (cached.Data[2] | (static_cast<size_t>(cached.Data[3]) << 8)));
    Check(QvlTableSetBlob(FHandle, static_cast<int16_t>(field.FieldNo()), cached.Data.data(),
                          static_cast<int32_t>(size)),
          u"Writing blob");
  }
}

// ---- Relation cache ----

void TQvlDataSet::ReleaseRelationEntry(TRecordBuffer Buffer) {
  const int32_t index = GetCacheIndex(Buffer, FRelationCacheOfs);
  SetCacheIndex(Buffer, FRelationCacheOfs, -1);
  if (index < 0 || index >= static_cast<int32_t>(FRelationCache.size())) return;
  FRelationCache[static_cast<size_t>(index)].Items.clear();
  FFreeRelationEntries.push_back(index);
}

// Both lists go together: an index left in the free list would be handed out by CachedRelations
// for an entry that no longer exists.
void TQvlDataSet::FreeRelationCache() {
  FRelationCache.clear();
  FFreeRelationEntries.clear();
}

// Works like the blob cache, with an entry per buffer whose index the buffer carries, but its
// slots are addressed by field number and filled one by one on first use. A slot is set only after
// loading succeeded, so a failed load is repeated next time.
TRelations& TQvlDataSet::CachedRelations(TRecordBuffer Buffer, TField& Field) {
  int32_t index = GetCacheIndex(Buffer, FRelationCacheOfs);
  if (index < 0 || index >= static_cast<int32_t>(FRelationCache.size())) {
    if (!FFreeRelationEntries.empty()) {
      index = FFreeRelationEntries.back();
      FFreeRelationEntries.pop_back();
    } else {
      FRelationCache.emplace_back();
      index = static_cast<int32_t>(FRelationCache.size()) - 1;
    }
    SetCacheIndex(Buffer, FRelationCacheOfs, index);
  }
  auto& items = FRelationCache[static_cast<size_t>(index)].Items;
  const auto no = static_cast<size_t>(std::max(Field.FieldNo(), 0));
  // Slots are reached by the field number itself, so field 5 needs 6 of them. Those in between
  // stay empty, which WriteRelations takes as not loaded.
  if (items.size() <= no) items.resize(no + 1);
  if (!items[no]) {
    auto relations = std::make_unique<TRelations>();
    LoadRelations(Buffer, Field, *relations);
    // Loading does not touch the cache lists, but look the slot up again.
    auto& slot = FRelationCache[static_cast<size_t>(index)].Items[no];
    slot = std::move(relations);
    return *slot;
  }
  return *items[no];
}

void TQvlDataSet::LoadRelations(TRecordBuffer Buffer, TField& Field, TRelations& Relations) {
  const String name = Field.FieldName();
  const int32_t rel = QvlTableCreateRelTable(FHandle, Buffer, name.c_str());
  // A handle of 0 is a failure without an error code of its own, so -100 is reported in its place.
  if (rel <= 0) QvlResultError(SessionHandle(), u"Creating access to relations", rel == 0 ? -100 : rel);
  // The relation table goes however the loading ends.
  struct TRelTableGuard {
    int32_t Handle;
    ~TRelTableGuard() { QvlTableDelete(Handle); }
  } guard{rel};
  // One record image for all rows: the relation table's records are alike.
  const int32_t size = std::max(QvlTableGetRecordSize(rel), 8);
  std::vector<uint8_t> image(static_cast<size_t>(size));
  int32_t index = 0;
  for (int32_t rc = QvlTableFirst(rel); rc >= 0; rc = QvlTableMoveBy(rel, 1)) {
    int32_t recNo = 0;
    if (QvlTableGetRecord(rel, image.data(), size, &recNo) < 0) break;
    int32_t id = 0;
    // The linked record's id occupies bytes 4 to 7 of the relation table's record, which is why
    // the image is never smaller than 8 bytes.
    std::memcpy(&id, image.data() + 4, 4);
    char16_t text[kLinkInfoLen + 1] = {};
    const int16_t info = QvlTableGetLinkInfo1(rel, 2, id, text, kLinkInfoLen);
    const String indication = info == kLinkNotFound ? u"(" + platform::rtl::IntToStr(id) + u")" : String(text);
    Relations.SetLink(index, id, indication);
    // Remembers the id as stored in the table. WriteRelations compares it with NewRecordId and
    // sends only the links that differ.
    Relations.Items(index)->OldRecordId = id;
    ++index;
  }
}

// Sends the changed links of the active buffer. Each loaded field gets its own relation table
// handle, which is released after its links, and also before an error is raised.
void TQvlDataSet::WriteRelations() {
  TRecordBuffer buffer = ActiveBuffer();
  const int32_t entry = GetCacheIndex(buffer, FRelationCacheOfs);
  if (entry < 0 || entry >= static_cast<int32_t>(FRelationCache.size())) return;
  // The value of the record's auto-increment field, which identifies this side of the link. It
  // stays 0 if the data set has no such field.
  int32_t primary = 0;
  for (int32_t i = 0; i < FieldCount(); ++i)
    if (Fields()[i].DataType() == TFieldType::ftAutoInc) {
      const TQvlFieldDef* def = FieldDefOf(Fields()[i]);
      if (def != nullptr) ReadRecordInt32(buffer, def->BufferPos(), def->BufferSize(), false, FTableLevel, primary);
    }
  auto& items = FRelationCache[static_cast<size_t>(entry)].Items;
  for (size_t no = 0; no < items.size(); ++no) {
    TRelations* relations = items[no].get();
    if (relations == nullptr) continue;
    TField* field = nullptr;
    for (int32_t i = 0; i < FieldCount() && field == nullptr; ++i)
      if (Fields()[i].FieldNo() == static_cast<int32_t>(no)) field = &Fields()[i];
    if (field == nullptr) continue;
    const String name = field->FieldName();
    const int32_t rel = QvlTableCreateRelTable(FHandle, buffer, name.c_str());
    if (rel <= 0) QvlResultError(SessionHandle(), u"Creating access to relations", rel == 0 ? -100 : rel);
    for (int32_t i = 0; i < relations->Count(); ++i) {
      TRelation* link = relations->Items(i);
      if (link == nullptr || link->OldRecordId == link->NewRecordId) continue;
      if (const int16_t rc = QvlTableChangeRelEntry(rel, primary, link->OldRecordId, link->NewRecordId); rc < 0) {
        QvlTableDelete(rel);
        QvlResultError(SessionHandle(), u"Writing relations", rc);
      }
      // The new id is now the stored one. Without this a second WriteRecord in the same edit, such
      // as a post after BeginStoredProcedure, would send the change again.
      link->OldRecordId = link->NewRecordId;
    }
    QvlTableDelete(rel);
  }
}

// ---- Blob streams and field classes ----

std::unique_ptr<platform::rtl::TStream> TQvlDataSet::CreateBlobStream(TField& Field, TBlobStreamMode Mode) {
  // Reading is allowed in any state; a stream that writes needs an edit state or the calculation
  // of internal fields.
  if (Mode != TBlobStreamMode::bmRead && !InEditRange(State()) && State() != TDataSetState::dsInternalCalc)
    DatabaseError(SNotEditing, this);
  return std::make_unique<TQvlBlobStream>(Field, Mode);
}

}  // namespace engine::components
