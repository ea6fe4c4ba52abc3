// The record accessor's record side: the current and work buffers, column
// values, long values read and written in chunks, record copies and the
// edit protocol (Append, Edit, Post, Cancel, Delete).
#include <algorithm>
#include <cstring>

#include "engine/storage/base/mkMemory.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/access/QvlAccessorLocks.h"
#include "platform/os/Thread.h"
#include "platform/rtl/Format.h"

namespace engine {

namespace {

// The edit lock is asked for again after this many lock wait units (5 ms).
constexpr uint32_t kEditRetryWaitUnits = 20;
// The wait unit in milliseconds. Edit sleeps for 20 * 5 = 100 ms between two tries, or for less
// when the end of the locking timeout is nearer.
constexpr uint32_t kLockWaitUnitMs = 5;

// Long columns bypass the record image when they are read or written: their values go through
// FPendingBlobs and the chunk transfer below.
bool IsLongColumn(int16_t Type) {
  return Type == kQvlTypeMemo || Type == kQvlTypeBlob || Type == kQvlTypeWideMemo;
}


// Fixed-size column types whose index key part is the field image itself.
bool IsKeyImageType(int16_t Type) {
  // A type missing here, such as a string, ends the walk in KeyFieldOffset, so that column and the
  // levels after it are read from the record.
  switch (Type) {
    case kQvlTypeInt16:
    case kQvlTypeFloat:
    case kQvlTypeByte:
    case kQvlTypeBoolean:
    case kQvlTypeDate:
    case kQvlTypeTime:
    case kQvlTypeLongInt:
    case kQvlTypeDateTime:
    case kQvlTypeInt64:
      return true;
    default:
      return false;
  }
}

// A value of Type that refers to field bytes; released on scope exit.
class TKeyFieldRef {
 public:
  // The value points at Bytes and the const is cast away for SetReference, so it must be used for
  // reading alone. Both the bytes and Type must outlive this object, as neither is copied here.
  TKeyFieldRef(const TQvlDataType& Type, const uint8_t* Bytes) : FType(Type) {
    TQvlDataType::InitValue(FValue);
    FType.SetReference(FValue, const_cast<uint8_t*>(Bytes));
  }
  ~TKeyFieldRef() { FType.DoneValue(FValue); }
  TKeyFieldRef(const TKeyFieldRef&) = delete;
  TKeyFieldRef& operator=(const TKeyFieldRef&) = delete;
  TQvlDataValue& Value() { return FValue; }

 private:
  const TQvlDataType& FType;
  TQvlDataValue FValue;
};

// The type word is the first two bytes of the data, low byte first: bytes 34 12 (hex) give 0x1234.
// Data shorter than two bytes gives type 0.
uint16_t BlobTypeOf(const AnsiString& Data) {
  if (Data.size() < 2) return 0;
  return static_cast<uint16_t>(static_cast<uint8_t>(Data[0]) | (static_cast<uint8_t>(Data[1]) << 8));
}

}  // namespace

// ---------------------------------------------------------------------------
// Buffers

uint8_t* TQvlAccessor::RecordPtr() {
  // A failed load is not reported here: the result of UpdateRecBuf is dropped and the caller gets
  // the buffer as it stands. Callers that must know load the buffer themselves first, as
  // PutFieldValue does, or use RecordPtrExc.
  if (CurrentIsWork()) return FWorkRecBuf;
  if (!FCurrentRecBufUpdated) UpdateRecBuf();
  return FCurrentRecBuf;
}

uint8_t* TQvlAccessor::RecordPtrExc() {
  if (CurrentIsWork()) return FWorkRecBuf;
  // The result of UpdateRecBuf counts as failed when it is not zero, positive codes included, and
  // is thrown with the text of the last error.
  if (!FCurrentRecBufUpdated && UpdateRecBuf() != 0) {
    throw EQvlEngine::WithMessage(kInternalEngineError, Services().LastErrorMsg());
  }
  return FCurrentRecBuf;
}

// Fills the current buffer for FCurrentRecordNo. A number below 1 stands for no stored record and
// gives an initialised image; otherwise the record is read. FCurrentRecBufUpdated is set once the
// image is there, so a failed read is tried again at the next access.
int16_t TQvlAccessor::UpdateRecBuf() {
  if (FCurrentRecordNo < 1) {
    // The long values of a record being appended stay with it.
    if (FWorkRecordNo < 0) ClearPendingBlobs();
    FRelation->InitRecord(FCurrentRecBuf, false);
    FCurrentRecBufUpdated = true;
    return 0;
  }
  const int16_t rc = FRelation->ReadRecord(FCurrentRecordNo, FCurrentRecBuf);
  if (rc != 0) return rc;
  FCurrentRecBufUpdated = true;
  // A key delivered by the index for this record is kept; others are made.
  if (FCurrentAccessType == TQvlAccessType::tatIndex) {
    // The first four bytes of the index info hold the record number its key belongs to. When they
    // differ from the current record, the key is stale and is made again from the record just
    // read.
    if (TmkMemory::ReadInt32(FCurrentIndexInfo.data(), 0) != FCurrentRecordNo) RecalcCurrentKey(FCurrentRecBuf);
  } else if (FCurrentAccessType == TQvlAccessType::tatRecordNo && NativeSortHasLevels()) {
    // In record-number order no index delivers a key, so it is made anew after each read as long
    // as the native sort has levels.
    RecalcCurrentKey(FCurrentRecBuf);
  }
  return 0;
}

// RecBuffer must have room for a whole record image, FCurrentRecStore.size() bytes.
void TQvlAccessor::GetRecord(uint8_t* RecBuffer) {
  std::memcpy(RecBuffer, RecordPtrExc(), FCurrentRecStore.size());
}

void TQvlAccessor::SetRecord(const uint8_t* RecBuffer) {
  // RecordPtr may read the record first although its bytes are then overwritten. That load also
  // marks the buffer as updated, which keeps the next access from reading the stored record over
  // the new bytes.
  uint8_t* target = RecordPtr();
  // A caller may hand back the accessor's own buffer; memcpy must not be given the same range as
  // source and target.
  if (target != RecBuffer) std::memcpy(target, RecBuffer, FCurrentRecStore.size());
}

// Puts the caller's buffer in place of the work buffer when the current record is the one being
// edited, else in place of the current buffer, and returns the one it replaced. The caller hands
// that one back through UnswitchRecBuffer. An append has record number 0 and so takes the second
// way.
uint8_t* TQvlAccessor::SwitchRecBuffer(uint8_t* RecBuffer) {
  ++FLentBuffers;
  if (FCurrentRecordNo > 0 && FCurrentRecordNo == FWorkRecordNo) {
    uint8_t* old = FWorkRecBuf;
    FWorkRecBuf = RecBuffer;
    return old;
  }
  uint8_t* old = FCurrentRecBuf;
  FCurrentRecBuf = RecBuffer;
  // The caller's buffer counts as filled; otherwise the next RecordPtr would read the stored
  // record into it.
  FCurrentRecBufUpdated = true;
  BindFields();
  return old;
}

// The buffer to restore is chosen by the same test as in SwitchRecBuffer. Current and work record
// numbers must therefore give the same answer at both calls, or the returned buffer lands in the
// wrong place.
void TQvlAccessor::UnswitchRecBuffer(uint8_t* RecBuffer) {
  --FLentBuffers;
  if (FCurrentRecordNo > 0 && FCurrentRecordNo == FWorkRecordNo) {
    FWorkRecBuf = RecBuffer;
    return;
  }
  // When another buffer comes back than the one in use, its bytes need not match the current
  // record, so the next access reads it again.
  if (RecBuffer != FCurrentRecBuf) FCurrentRecBufUpdated = false;
  FCurrentRecBuf = RecBuffer;
  BindFields();
}

// Builds a new record in RecBuffer: the relation's initial values first, then the formulas for
// initialising, appending and updating, which can build on those values. During this and after
// success FCurrentRecordNo is 0; a negative result puts the earlier number back.
int16_t TQvlAccessor::PrepareNewRecord(uint8_t* RecBuffer) {
  const int32_t saved = FCurrentRecordNo;
  FCurrentRecordNo = 0;
  int16_t rc = 0;
  try {
    rc = FRelation->InitRecord(RecBuffer, true);
    if (rc >= 0) {
      rc = FRelation->BerechneFormeln(RecBuffer, TQvlCalculationPurposes{TQvlCalculationPurpose::clpInitialization,
                                                                         TQvlCalculationPurpose::clpAppending,
                                                                         TQvlCalculationPurpose::clpUpdating});
    }
  } catch (const EQvlEngine& e) {
    rc = Services().SetLastError(e);
  }
  if (rc < 0) {
    FCurrentRecordNo = saved;
    FCurrentRecBufUpdated = false;
    return rc;
  }
  // Append passes the work buffer, and then the current buffer must not be taken for loaded.
  if (RecBuffer == FCurrentRecBuf) FCurrentRecBufUpdated = true;
  return 0;
}

// With Preset the current buffer becomes a new record with formulas run and its record id
// remembered in FWorkRecordId. Without it the buffer is just a blank image, and no id is kept.
int16_t TQvlAccessor::InitRecord(bool Preset) {
  if (Preset) {
    const int16_t rc = PrepareNewRecord(FCurrentRecBuf);
    if (rc < 0) return rc;
    int32_t id = -1;
    // A relation that delivers no record id leaves -1, which Cancel and the other users of
    // FWorkRecordId do not mistake for a number drawn.
    FWorkRecordId = FRelation->GetRecordId(FCurrentRecBuf, id) < 0 ? -1 : id;
    FCurrentSequenceNo = -2;
    return 0;
  }
  if (FWorkRecordNo < 0) ClearPendingBlobs();
  FRelation->InitRecord(FCurrentRecBuf, false);
  FCurrentRecBufUpdated = true;
  FCurrentRecordNo = 0;
  FCurrentSequenceNo = -2;
  FWorkRecordId = -1;
  return 0;
}

TQvlDataValue* TQvlAccessor::GetField(int16_t FieldNo) {
  // Field numbers count from 1 and the vector from 0: field 1 is FFields[0]. Numbers outside the
  // range give a null pointer.
  if (FieldNo < 1 || FieldNo > static_cast<int32_t>(FFields.size())) return nullptr;
  return &FFields[static_cast<size_t>(FieldNo - 1)];
}

const TQvlDataType* TQvlAccessor::GetDataType(int16_t ColumnNo) const {
  if (ColumnNo < 1 || ColumnNo > FRelation->ColumnCount()) return nullptr;
  return FRelation->GetColumnDef(ColumnNo).DataType;
}

int16_t TQvlAccessor::ColumnType(int16_t FieldNo) const {
  // kQvlTypeNull doubles as the answer for a column that does not exist. The value methods test
  // for it before they call GetColumnDef with the number.
  if (FieldNo < 1 || FieldNo > FRelation->ColumnCount()) return kQvlTypeNull;
  return FRelation->GetColumnDef(FieldNo).ColumnType();
}

// ---------------------------------------------------------------------------
// Values

// The levels are walked in key order up to the first one whose part is not
// a whole field image of fixed size: past it the offsets are not fixed.
int32_t TQvlAccessor::KeyFieldOffset(int16_t FieldNo) {
  // The offsets are worked out once per index and kept until FCurrentIndexNo changes. An entry of
  // -1 means that the column cannot be taken from the key; if the index cannot be opened or has a
  // calculated key, that holds for all of them.
  if (FKeyOffsetsIndexNo != FCurrentIndexNo) {
    FKeyOffsets.assign(static_cast<size_t>(std::max(FRelation->ColumnCount(), 0)), -1);
    FKeyOffsetsIndexNo = FCurrentIndexNo;
    const TQvlIndexFile* file = FRelation->CheckIndexOpen(FCurrentIndexNo, true) ? FRelation->GetIndexFile(FCurrentIndexNo)
                                                                                 : nullptr;
    const TQvlSortDef* def = file != nullptr ? file->IndexDef() : nullptr;
    const int16_t level = FRelation->Level();
    // Key bytes available behind the entry reference at the front of the index info. The smaller
    // of the two sizes counts, so that no offset leads past the buffer.
    const int32_t room = std::min<int32_t>(IndexInfoSize(), static_cast<int32_t>(FCurrentIndexInfo.size())) -
                         kQvlIndexEntryRefSize;
    int32_t offset = 0;
    // For levels with field sizes 2, 4 and then a string, the first two columns get offsets 0 and
    // 2. The string ends the loop, and it and the columns after it stay at -1.
    for (int32_t n = 0; def != nullptr && !def->IsCalculated && n < def->LevelCount; ++n) {
      const TQvlSortDefItem& item = def->Items[static_cast<size_t>(n)];
      if (item.FieldNo < 1 || item.FieldNo > FRelation->ColumnCount()) break;
      const TQvlColumnDef& col = FRelation->GetColumnDef(item.FieldNo);
      // Below level 4 a null byte is cleared in the key.
      if (!IsKeyImageType(col.ColumnType()) || item.Size != col.Size || col.Size <= 0 ||
          (col.HasNullByte() && level < 4) || offset + col.Size > room) {
        break;
      }
      int32_t& slot = FKeyOffsets[static_cast<size_t>(item.FieldNo - 1)];
      // A column that appears on two levels keeps its first offset, while the running offset still
      // moves past the second image.
      if (slot < 0) slot = offset;
      offset += item.Size;
    }
  }
  if (FieldNo < 1 || FieldNo > static_cast<int32_t>(FKeyOffsets.size())) return -1;
  return FKeyOffsets[static_cast<size_t>(FieldNo - 1)];
}

// Returns the field's bytes inside the current index key, which spares reading the record. It
// gives null once the record buffer is loaded, because that buffer may already hold values set by
// the caller, and null when the key belongs to another record.
const uint8_t* TQvlAccessor::KeyFieldBytes(int16_t FieldNo) {
  if (!FKeyReads || FCurrentRecBufUpdated || FCurrentAccessType != TQvlAccessType::tatIndex || FCurrentRecordNo <= 0 ||
      CurrentIsWork() || TmkMemory::ReadInt32(FCurrentIndexInfo.data(), 0) != FCurrentRecordNo) {
    return nullptr;
  }
  const int32_t offset = KeyFieldOffset(FieldNo);
  // The offset counts from the start of the key, which lies behind the entry reference.
  return offset >= 0 ? FCurrentIndexInfo.data() + kQvlIndexEntryRefSize + offset : nullptr;
}

// The pointer leads into the index key or into a record buffer, so it goes stale when the accessor
// moves or the buffer is filled again. Null stands for an unknown column, a long column or an
// engine exception.
const uint8_t* TQvlAccessor::CurrentFieldBytes(int16_t FieldNo) {
  const int16_t type = ColumnType(FieldNo);
  if (type == kQvlTypeNull || IsLongColumn(type)) return nullptr;
  try {
    if (const uint8_t* bytes = KeyFieldBytes(FieldNo)) return bytes;
    return RecordPtr() + FRelation->GetColumnDef(FieldNo).Position;
  } catch (const EQvlEngine&) {
    return nullptr;
  }
}

// Variant for callers that have worked out the record offset beforehand. The column type is not
// checked here, so RecordOffset must be the position of this column and the column must not be a
// long one.
const uint8_t* TQvlAccessor::CurrentFieldBytesAt(int16_t FieldNo, int32_t RecordOffset) {
  try {
    if (const uint8_t* bytes = KeyFieldBytes(FieldNo)) return bytes;
    return RecordPtr() + RecordOffset;
  } catch (const EQvlEngine&) {
    return nullptr;
  }
}

// The offset counts from the start of the index info, not of the key: a column at key offset 2
// gives 2 + kQvlIndexEntryRefSize. Whether the entry belongs to the current record is not tested
// here; that check stays with the caller.
int32_t TQvlAccessor::KeyColumnOffset(int16_t FieldNo) {
  if (!FKeyReads || FCurrentAccessType != TQvlAccessType::tatIndex) return -1;
  const int32_t offset = KeyFieldOffset(FieldNo);
  return offset >= 0 ? offset + kQvlIndexEntryRefSize : -1;
}

// Takes the value by the cheapest way open: long columns through the blob transfer, others from
// the index key if it holds the field image, else from the record buffer. Engine exceptions are
// turned into an error code.
int16_t TQvlAccessor::GetValue(int16_t FieldNo, TQvlDataValue& DataValue, const TQvlDataType& DataType) {
  const int16_t type = ColumnType(FieldNo);
  if (type == kQvlTypeNull) return Services().SetLastError(kMsgInvalidParameterValue, {u"FieldNo"});
  if (IsLongColumn(type)) return GetLongValue(FieldNo, DataValue, DataType);
  try {
    if (const uint8_t* bytes = KeyFieldBytes(FieldNo)) {
      const TQvlColumnDef& def = FRelation->GetColumnDef(FieldNo);
      // The key bytes are in the column's own type, so they are wrapped in a value of that type,
      // and Assign converts to the type the caller asked for.
      TKeyFieldRef field(*def.DataType, bytes);
      DataType.Assign(DataValue, field.Value(), def.DataType);
      return 0;
    }
    return FRelation->GetValue(RecordPtr(), FieldNo, DataValue, DataType);
  } catch (const EQvlEngine& e) {
    return Services().SetLastError(e);
  }
}

int16_t TQvlAccessor::GetLongValue(int16_t FieldNo, TQvlDataValue& DataValue, const TQvlDataType& DataType) {
  const int16_t type = ColumnType(FieldNo);
  // Not a long column: the code is returned without setting the last error.
  if (!IsLongColumn(type)) return -52;
  try {
    if (type == kQvlTypeMemo) {
      AnsiString memo;
      if (const int16_t rc = GetMemo(FieldNo, memo, -1); rc < 0) return rc;
      DataType.SetAnsiString(DataValue, memo);
    } else if (type == kQvlTypeBlob) {
      AnsiString data;
      if (const int16_t rc = GetBlob(FieldNo, data, -1); rc < 0) return rc;
      // An empty blob is delivered as NULL, while the two memo kinds pass their empty string on.
      if (data.empty()) {
        DataType.SetNull(DataValue);
      } else {
        // The bytes include the two type bytes at the front, as GetBlob delivers them.
        DataType.SetBytes(DataValue, data.data(), nullptr, static_cast<int32_t>(data.size()), 0);
      }
    } else {
      String memo;
      if (const int16_t rc = GetWideMemo(FieldNo, memo, -1); rc < 0) return rc;
      DataType.SetWideString(DataValue, memo);
    }
  } catch (const EQvlEngine& e) {
    return Services().SetLastError(e);
  }
  return 0;
}

// Turns a value into pending data of a long column. NULL is stored as the empty value, which
// replaces an earlier pending one.
int16_t TQvlAccessor::SetLongValue(int16_t FieldNo, int16_t Type, const TQvlDataValue& DataValue,
                                   const TQvlDataType& DataType) {
  try {
    if (DataType.IsNull(DataValue)) {
      if (Type == kQvlTypeWideMemo) return SetWideMemo(FieldNo, String());
      // This covers memo and blob alike, as SetBlob is the same operation as SetMemo.
      return SetMemo(FieldNo, AnsiString());
    }
    if (Type == kQvlTypeWideMemo) return SetWideMemo(FieldNo, DataType.GetWideString(DataValue));
    // Bytes are copied unchanged from one blob to another, type bytes included. A value of another
    // type enters a blob as its text.
    if (Type == kQvlTypeBlob && DataType.ColumnType() == kQvlTypeBlob) {
      return SetBlob(FieldNo, DataType.GetBytes(DataValue));
    }
    return SetMemo(FieldNo, DataType.GetAnsiString(DataValue));
  } catch (const EQvlEngine& e) {
    return Services().SetLastError(e);
  }
}

int16_t TQvlAccessor::SetValue(int16_t FieldNo, const TQvlDataValue& DataValue, const TQvlDataType& DataType) {
  const int16_t type = ColumnType(FieldNo);
  if (type == kQvlTypeNull) return Services().SetLastError(kMsgInvalidParameterValue, {u"FieldNo"});
  if (IsLongColumn(type)) return SetLongValue(FieldNo, type, DataValue, DataType);
  // A relation column takes no value here; the call reports success so that loops over the columns
  // can go on.
  if (type == kQvlTypeRelation) return 0;
  try {
    return FRelation->SetValue(RecordPtr(), FieldNo, DataValue, DataType);
  } catch (const EQvlEngine& e) {
    return Services().SetLastError(e);
  }
}

// Returns 0 when the index entry gave the value, 1 when GetValue did, and a negative code on
// error. Test 3 leaves the index entry out and hands back the result of GetValue as it is.
int16_t TQvlAccessor::GetFieldValue(int16_t Test, int16_t FieldNo, TQvlDataValue& Value) {
  const TQvlDataType* type = GetDataType(FieldNo);
  if (type == nullptr) return Services().SetLastError(kMsgInvalidParameterValue, {u"FieldNo"});
  if (Test != 3 && FCurrentAccessType == TQvlAccessType::tatIndex && FCurrentRecordNo > 0 &&
      TmkMemory::ReadInt32(FCurrentIndexInfo.data(), 0) == FCurrentRecordNo) {
    // GetValueFromIndex takes a TQvlLongIndexInfo, so the entry is copied into one. That block is
    // allocated at the first use and kept for later calls.
    if (!FKeyScratch) FKeyScratch = std::make_unique<TQvlLongIndexInfo>();
    std::memcpy(FKeyScratch->Item.data(), FCurrentIndexInfo.data(), FCurrentIndexInfo.size());
    try {
      if (FRelation->GetValueFromIndex(FCurrentIndexNo, *FKeyScratch, FieldNo, Value)) return 0;
    } catch (const EQvlEngine& e) {
      return Services().SetLastError(e);
    }
  }
  const int16_t rc = GetValue(FieldNo, Value, *type);
  if (rc < 0 || Test == 3) return rc;
  return 1;
}

int16_t TQvlAccessor::PutFieldValue(int16_t FieldNo, const TQvlDataValue& Value, const TQvlDataType& DataType) {
  // The record is loaded before anything is written, so that a read error comes back to the
  // caller. RecordPtr further down would drop it.
  if (!CurrentIsWork() && !FCurrentRecBufUpdated) {
    if (const int16_t rc = UpdateRecBuf(); rc < 0) return rc;
  }
  const int16_t type = ColumnType(FieldNo);
  if (type == kQvlTypeNull) return Services().SetLastError(kMsgInvalidParameterValue, {u"FieldNo"});
  if (IsLongColumn(type)) return SetLongValue(FieldNo, type, Value, DataType);
  if (type == kQvlTypeRelation) return 0;
  try {
    return FRelation->PutValue(RecordPtr(), FieldNo, Value, DataType);
  } catch (const EQvlEngine& e) {
    return Services().SetLastError(e);
  }
}

// For long columns the result is 1 with text, 0 for an empty value and negative on error; for
// others it is the relation's own result. TransferRecordFrom relies on the 0 to pass on an
// undefined value.
int16_t TQvlAccessor::GetAsString(int16_t FieldNo, AnsiString& S) {
  S.clear();
  const int16_t type = ColumnType(FieldNo);
  if (type == kQvlTypeNull) return Services().SetLastError(kMsgInvalidParameterValue, {u"FieldNo"});
  int16_t rc = 0;
  if (type == kQvlTypeMemo) {
    rc = GetMemo(FieldNo, S, -1);
  } else if (type == kQvlTypeBlob) {
    rc = GetBlob(FieldNo, S, -1);
  } else if (type == kQvlTypeWideMemo) {
    String memo;
    rc = GetWideMemo(FieldNo, memo, -1);
    S = platform::rtl::StringToAnsi(memo);
  } else {
    return FRelation->GetAsStringA(RecordPtr(), FieldNo, S);
  }
  if (rc < 0) return rc;
  return S.empty() ? rc : 1;
}

int16_t TQvlAccessor::GetAsString(int16_t FieldNo, String& S) {
  S.clear();
  const int16_t type = ColumnType(FieldNo);
  if (type == kQvlTypeNull) return Services().SetLastError(kMsgInvalidParameterValue, {u"FieldNo"});
  int16_t rc = 0;
  if (type == kQvlTypeMemo || type == kQvlTypeBlob) {
    AnsiString bytes;
    // Blob bytes come with their two type bytes, and these are converted to characters along with
    // the rest.
    rc = type == kQvlTypeMemo ? GetMemo(FieldNo, bytes, -1) : GetBlob(FieldNo, bytes, -1);
    S = platform::rtl::AnsiToString(bytes);
  } else if (type == kQvlTypeWideMemo) {
    rc = GetWideMemo(FieldNo, S, -1);
  } else {
    return FRelation->GetAsStringW(RecordPtr(), FieldNo, S);
  }
  if (rc < 0) return rc;
  return S.empty() ? rc : 1;
}

int16_t TQvlAccessor::SetAsStringA(int16_t FieldNo, const AnsiString& S, bool Undefined) {
  const int16_t type = ColumnType(FieldNo);
  if (type == kQvlTypeNull) return Services().SetLastError(kMsgInvalidParameterValue, {u"FieldNo"});
  // A long column holds no NULL apart from the empty value.
  const AnsiString value = Undefined ? AnsiString() : S;
  if (type == kQvlTypeMemo) return SetMemo(FieldNo, value);
  if (type == kQvlTypeBlob) return SetBlob(FieldNo, value);
  if (type == kQvlTypeWideMemo) return SetWideMemo(FieldNo, platform::rtl::AnsiToString(value));
  // Here S and Undefined go on separately, since the relation can tell an undefined value from an
  // empty one.
  return FRelation->SetAsStringA(RecordPtr(), FieldNo, S, Undefined);
}

int16_t TQvlAccessor::SetAsStringW(int16_t FieldNo, const String& S, bool Undefined) {
  const int16_t type = ColumnType(FieldNo);
  if (type == kQvlTypeNull) return Services().SetLastError(kMsgInvalidParameterValue, {u"FieldNo"});
  // As in SetAsStringA, an undefined value becomes the empty string for long columns, whatever S
  // holds.
  const String value = Undefined ? String() : S;
  if (type == kQvlTypeMemo) return SetMemo(FieldNo, platform::rtl::StringToAnsi(value));
  if (type == kQvlTypeBlob) return SetBlob(FieldNo, platform::rtl::StringToAnsi(value));
  if (type == kQvlTypeWideMemo) return SetWideMemo(FieldNo, value);
  return FRelation->SetAsStringW(RecordPtr(), FieldNo, S, Undefined);
}

bool TQvlAccessor::ReadInt32(int16_t FieldNo, int32_t& Value) {
  // The value is cleared first, so a caller that ignores the result gets 0 for an unknown column.
  Value = 0;
  if (ColumnType(FieldNo) == kQvlTypeNull) return false;
  return FRelation->GetInt32(RecordPtr(), FieldNo, Value);
}

void TQvlAccessor::WriteInt32(int16_t FieldNo, int32_t Value, bool IsNull) {
  if (ColumnType(FieldNo) == kQvlTypeNull) return;
  FRelation->SetInt32(RecordPtr(), FieldNo, Value, IsNull);
}

// Packs id and error into one number: a negative result is the error code. The overload with a
// reference keeps the two apart.
int32_t TQvlAccessor::GetRecordId() {
  int32_t id = 0;
  const int32_t rc = FRelation->GetRecordId(RecordPtr(), id);
  return rc < 0 ? rc : id;
}

int32_t TQvlAccessor::GetRecordId(int32_t& RecordId) { return FRelation->GetRecordId(RecordPtr(), RecordId); }

int32_t TQvlAccessor::SetRecordId(int32_t RecordId) { return FRelation->SetRecordId(RecordPtr(), RecordId); }

// ---------------------------------------------------------------------------
// Long values

int32_t TQvlAccessor::FindBlob(int16_t FieldNo) const {
  // A freed entry has FieldNo 0, so a search for a real column passes over it.
  for (size_t i = 0; i < FPendingBlobs.size(); ++i) {
    if (FPendingBlobs[i].FieldNo == FieldNo) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t TQvlAccessor::FindOrAddBlob(int16_t FieldNo) {
  // The column's own entry first, so that no column gets two.
  if (const int32_t found = FindBlob(FieldNo); found >= 0) return found;
  for (size_t i = 0; i < FPendingBlobs.size(); ++i) {
    if (FPendingBlobs[i].FieldNo <= 0) {
      FPendingBlobs[i].FieldNo = FieldNo;
      FPendingBlobs[i].AnsiData.clear();
      FPendingBlobs[i].WideData.clear();
      return static_cast<int32_t>(i);
    }
  }
  // Adding may move the vector's storage and so breaks references into it. The callers therefore
  // get the index first and take the reference afterwards.
  FPendingBlobs.push_back(TQvlBlobData{FieldNo, AnsiString(), String()});
  return static_cast<int32_t>(FPendingBlobs.size() - 1);
}

// The entry is emptied but stays in the vector, so the indexes of the others do not shift and
// FindOrAddBlob can use it again. An index of -1 from FindBlob is accepted and does nothing.
void TQvlAccessor::FreeBlob(int32_t Index) {
  if (Index < 0 || Index >= static_cast<int32_t>(FPendingBlobs.size())) return;
  TQvlBlobData& entry = FPendingBlobs[static_cast<size_t>(Index)];
  entry.FieldNo = 0;
  entry.AnsiData.clear();
  entry.WideData.clear();
}

// Size as seen by a reader of the value, in bytes. A blob of 10 stored bytes counts 8 without its
// type bytes, one of a single byte counts 0, and a wide memo of 5 characters counts 10.
int32_t TQvlAccessor::BlobDataSize(int16_t Type, const TQvlBlobData& Entry) {
  if (Type == kQvlTypeWideMemo) return static_cast<int32_t>(2 * Entry.WideData.size());
  const auto size = static_cast<int32_t>(Entry.AnsiData.size());
  return Type == kQvlTypeBlob ? std::max(size - 2, 0) : size;
}

void TQvlAccessor::EndBlobTransfer() {
  // A value that was loaded just for reading is dropped here. If it stayed in FPendingBlobs, it
  // would be handed to the relation as a changed value at the next Post. Pending values set by the
  // caller are kept.
  if (FBlobTransferFieldNo != 0 && !FBlobTransferWriting && FBlobTransferTransient) {
    FreeBlob(FindBlob(FBlobTransferFieldNo));
  }
  FBlobTransferFieldNo = 0;
  FBlobTransferWriting = false;
  FBlobTransferTransient = false;
  FBlobTransferSize = 0;
}

// Opens a read transfer and returns the value's size in bytes, 0 when empty or a negative error.
// One transfer can run at a time, so any earlier one ends here, a write included. The order of
// calls is InitGetBlob, GetBlobChunk as often as needed, DoneGetBlob.
int32_t TQvlAccessor::InitGetBlob(int16_t FieldNo, int32_t /*MaxSize*/, uint16_t& BlobType) {
  BlobType = 0;
  EndBlobTransfer();
  const int16_t type = ColumnType(FieldNo);
  if (!IsLongColumn(type)) return Services().SetLastError(kMsgBlobFieldExpected, platform::rtl::FormatArgs{});
  // A pending value comes before the stored one, so a reader sees what was set but not yet posted.
  if (const int32_t index = FindBlob(FieldNo); index >= 0) {
    const TQvlBlobData& entry = FPendingBlobs[static_cast<size_t>(index)];
    const int32_t size = BlobDataSize(type, entry);
    if (type == kQvlTypeBlob) BlobType = BlobTypeOf(entry.AnsiData);
    // An empty value opens no transfer, and a GetBlobChunk after it would be refused. Callers stop
    // when the size is 0 or less.
    if (size > 0) {
      FBlobTransferFieldNo = FieldNo;
      FBlobTransferTransient = false;
    }
    return size;
  }
  // The lock covers reading the record and its long value and ends with this method. The chunks
  // are served later from the copy in memory and need no lock.
  const TRelationReadLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  if (!CurrentIsWork() && !FCurrentRecBufUpdated) {
    if (const int16_t rc = UpdateRecBuf(); rc < 0) return rc;
  }
  const uint8_t* record = RecordPtr();
  const int32_t index = FindOrAddBlob(FieldNo);
  TQvlBlobData& entry = FPendingBlobs[static_cast<size_t>(index)];
  int16_t rc = 0;
  try {
    if (type == kQvlTypeMemo) {
      rc = FRelation->ReadMemoString(record, FieldNo, entry.AnsiData, -1, false);
    } else if (type == kQvlTypeBlob) {
      rc = FRelation->ReadBlobData(record, FieldNo, entry.AnsiData);
      BlobType = BlobTypeOf(entry.AnsiData);
    } else {
      rc = FRelation->ReadBlobDataWide(record, FieldNo, entry.WideData);
    }
  } catch (const EQvlEngine& e) {
    rc = Services().SetLastError(e);
  }
  // An exception has been turned into a code above, so both kinds of failure free the entry here
  // and leave no half-read value pending.
  if (rc < 0) {
    FreeBlob(index);
    return rc;
  }
  const int32_t size = BlobDataSize(type, entry);
  if (size < 1) {
    FreeBlob(index);
    return size;
  }
  FBlobTransferFieldNo = FieldNo;
  FBlobTransferTransient = true;
  return size;
}

int16_t TQvlAccessor::GetBlobChunk(int32_t Start, int32_t Size, void* Data) {
  if (FBlobTransferFieldNo == 0 || FBlobTransferWriting) return Services().SetLastError(kMsgBlobFieldExpected, platform::rtl::FormatArgs{});
  const int32_t index = FindBlob(FBlobTransferFieldNo);
  if (index < 0) return Services().SetLastError(kMsgBlobFieldExpected, platform::rtl::FormatArgs{});
  const TQvlBlobData& entry = FPendingBlobs[static_cast<size_t>(index)];
  const int16_t type = ColumnType(FBlobTransferFieldNo);
  // Start and Size come from callers and remote peers: the chunk must lie
  // inside the value.
  int64_t offset = 0;
  int64_t total = 0;
  const uint8_t* bytes = nullptr;
  if (type == kQvlTypeWideMemo) {
    offset = 2 * int64_t{Start / 2};
    total = 2 * static_cast<int64_t>(entry.WideData.size());
    bytes = reinterpret_cast<const uint8_t*>(entry.WideData.data());
  } else {
    // For a blob, Start counts from behind the type bytes. With 10 stored bytes, Start 0 is offset
    // 2 and at most 8 bytes follow; Start -2 reads from the type bytes on, as GetBlob does.
    offset = type == kQvlTypeBlob ? int64_t{Start} + 2 : int64_t{Start};
    total = static_cast<int64_t>(entry.AnsiData.size());
    bytes = reinterpret_cast<const uint8_t*>(entry.AnsiData.data());
  }
  if (offset < 0 || offset > total) return Services().SetLastError(kMsgInvalidParameterValue, {u"Start"});
  // The sum is formed in 64 bits, so a large Start and Size cannot wrap round and pass the test.
  if (Size < 0 || offset + Size > total || (Size > 0 && Data == nullptr)) return Services().SetLastError(kMsgInvalidParameterValue, {u"Size"});
  if (Size > 0) std::memcpy(Data, bytes + offset, static_cast<size_t>(Size));
  return 0;
}

void TQvlAccessor::DoneGetBlob() {
  if (!FBlobTransferWriting) EndBlobTransfer();
}

// Opens a write transfer of Size bytes for a long column; SetBlobChunk and DoneSetBlob follow. A
// value already pending for the column is emptied. Size 0 opens no transfer, but the empty entry
// stays and stands for an emptied value.
int16_t TQvlAccessor::InitSetBlob(int16_t FieldNo, int32_t Size) {
  EndBlobTransfer();
  const int16_t type = ColumnType(FieldNo);
  if (!IsLongColumn(type)) return Services().SetLastError(kMsgBlobFieldExpected, platform::rtl::FormatArgs{});
  if (Size < 0) return Services().SetLastError(kMsgInvalidParameterValue, {u"Size"});
  TQvlBlobData& entry = FPendingBlobs[static_cast<size_t>(FindOrAddBlob(FieldNo))];
  // The value grows as chunks arrive: an announced size costs nothing until
  // data comes.
  entry.AnsiData.clear();
  entry.WideData.clear();
  if (Size > 0) {
    FBlobTransferFieldNo = FieldNo;
    FBlobTransferWriting = true;
    // A wide memo consists of two-byte characters, so an odd size is rounded down: 7 becomes 6.
    FBlobTransferSize = type == kQvlTypeWideMemo ? Size / 2 * 2 : Size;
  }
  return 0;
}

int16_t TQvlAccessor::SetBlobChunk(int32_t Start, int32_t Size, const void* Data) {
  if (FBlobTransferFieldNo == 0 || !FBlobTransferWriting) return Services().SetLastError(kMsgBlobFieldExpected, platform::rtl::FormatArgs{});
  const int32_t index = FindBlob(FBlobTransferFieldNo);
  if (index < 0) return Services().SetLastError(kMsgBlobFieldExpected, platform::rtl::FormatArgs{});
  TQvlBlobData& entry = FPendingBlobs[static_cast<size_t>(index)];
  const int16_t type = ColumnType(FBlobTransferFieldNo);
  // Unlike in GetBlobChunk, Start 0 of a blob is its first type byte here, so the writer has to
  // send the type bytes as part of the data.
  const int64_t offset = type == kQvlTypeWideMemo ? 2 * int64_t{Start / 2} : int64_t{Start};
  if (offset < 0 || offset > FBlobTransferSize) return Services().SetLastError(kMsgInvalidParameterValue, {u"Start"});
  if (Size < 0 || offset + Size > FBlobTransferSize || (Size > 0 && Data == nullptr)) {
    return Services().SetLastError(kMsgInvalidParameterValue, {u"Size"});
  }
  if (Size == 0) return 0;
  const auto end = static_cast<size_t>(offset + Size);
  if (type == kQvlTypeWideMemo) {
    // An odd end is rounded up to a whole character: offset 4 with 3 bytes ends at 7 and needs 4
    // characters.
    if (entry.WideData.size() * 2 < end) entry.WideData.resize((end + 1) / 2, u'\0');
    std::memcpy(reinterpret_cast<uint8_t*>(entry.WideData.data()) + offset, Data, static_cast<size_t>(Size));
  } else {
    // The value grows but is not cut, so chunks may come in any order. If bytes 100 to 149 arrive
    // first, the 100 before them are zero until their own chunk comes.
    if (entry.AnsiData.size() < end) entry.AnsiData.resize(end, '\0');
    std::memcpy(entry.AnsiData.data() + offset, Data, static_cast<size_t>(Size));
  }
  return 0;
}

void TQvlAccessor::DoneSetBlob() {
  if (FBlobTransferWriting) EndBlobTransfer();
}

int16_t TQvlAccessor::GetMemo(int16_t FieldNo, AnsiString& Memo, int32_t MaxLen) {
  uint16_t blobType = 0;
  int32_t size = InitGetBlob(FieldNo, MaxLen, blobType);
  if (size <= 0) {
    Memo.clear();
    // Here size is 0 or an error code. The code is held at -32768 at the lowest, so that the cast
    // to 16 bits cannot change its sign.
    return static_cast<int16_t>(std::max(size, -32768));
  }
  // A negative MaxLen means no limit.
  if (MaxLen >= 0 && MaxLen < size) size = MaxLen;
  Memo.assign(static_cast<size_t>(size), '\0');
  const int16_t rc = GetBlobChunk(0, size, Memo.data());
  DoneGetBlob();
  return rc;
}

int16_t TQvlAccessor::GetBlob(int16_t FieldNo, AnsiString& Data, int32_t MaxLen) {
  uint16_t blobType = 0;
  const int32_t size = InitGetBlob(FieldNo, MaxLen, blobType);
  if (size <= 0) {
    Data.clear();
    return static_cast<int16_t>(std::max(size, -32768));
  }
  // InitGetBlob leaves the type bytes out of its size, but this method delivers them: 10 stored
  // bytes give size 8, total 10 and a read from Start -2. MaxLen counts them too.
  int32_t total = size + 2;
  if (MaxLen >= 0 && MaxLen < total) total = MaxLen;
  Data.assign(static_cast<size_t>(total), '\0');
  const int16_t rc = GetBlobChunk(-2, total, Data.data());
  DoneGetBlob();
  return rc;
}

int16_t TQvlAccessor::GetWideMemo(int16_t FieldNo, String& Memo, int32_t MaxLen) {
  uint16_t blobType = 0;
  // MaxLen counts characters, the transfer bytes, hence the factor 2 here and the division below.
  const int32_t size = InitGetBlob(FieldNo, MaxLen >= 0 ? 2 * MaxLen : -1, blobType);
  if (size <= 0) {
    Memo.clear();
    return static_cast<int16_t>(std::max(size, -32768));
  }
  int32_t chars = size / 2;
  if (MaxLen >= 0 && chars > MaxLen) chars = MaxLen;
  Memo.assign(static_cast<size_t>(chars), u'\0');
  const int16_t rc = GetBlobChunk(0, 2 * chars, Memo.data());
  DoneGetBlob();
  return rc;
}

int16_t TQvlAccessor::SetMemo(int16_t FieldNo, const AnsiString& Memo) {
  const auto size = static_cast<int32_t>(std::min<size_t>(Memo.size(), INT32_MAX));
  if (const int16_t rc = InitSetBlob(FieldNo, size); rc < 0) return rc;
  if (size > 0) {
    const int16_t rc = SetBlobChunk(0, size, Memo.data());
    DoneSetBlob();
    return rc;
  }
  return 0;
}

// Data must start with the two type bytes, in the form GetBlob returns, because the write begins
// at offset 0 of the stored data.
int16_t TQvlAccessor::SetBlob(int16_t FieldNo, const AnsiString& Data) { return SetMemo(FieldNo, Data); }

// The string is assigned whole to the pending entry, without opening a chunk transfer.
int16_t TQvlAccessor::SetWideMemo(int16_t FieldNo, const String& Memo) {
  if (!IsLongColumn(ColumnType(FieldNo))) return Services().SetLastError(kMsgBlobFieldExpected, platform::rtl::FormatArgs{});
  FPendingBlobs[static_cast<size_t>(FindOrAddBlob(FieldNo))].WideData = Memo;
  return 0;
}

// While the work record is current, a pending value decides; otherwise the relation is asked under
// a read lock. Pending data of a column that is not a blob has type 0.
int16_t TQvlAccessor::GetBlobType(int16_t FieldNo) {
  if (CurrentIsWork()) {
    if (const int32_t index = FindBlob(FieldNo); index >= 0) {
      if (ColumnType(FieldNo) != kQvlTypeBlob) return 0;
      return static_cast<int16_t>(BlobTypeOf(FPendingBlobs[static_cast<size_t>(index)].AnsiData));
    }
  }
  const TRelationReadLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  const int16_t rc = FRelation->GetBlobType(RecordPtr(), FieldNo);
  // The relation may return a code without recording it. It is set as the last error here unless
  // the last error already carries the same code.
  if (rc < 0 && Services().LastErrorCode() != -rc) return Services().SetLastError(static_cast<int16_t>(-rc), {String()});
  return rc;
}

// Counts the type bytes of a blob, unlike InitGetBlob: 10 stored bytes give 10 here and 8 there.
int64_t TQvlAccessor::GetBlobSize(int16_t FieldNo) {
  if (CurrentIsWork()) {
    if (const int32_t index = FindBlob(FieldNo); index >= 0) {
      const TQvlBlobData& entry = FPendingBlobs[static_cast<size_t>(index)];
      const int16_t type = ColumnType(FieldNo);
      if (type == kQvlTypeWideMemo) return 2 * static_cast<int64_t>(entry.WideData.size());
      if (type == kQvlTypeMemo || type == kQvlTypeBlob) return static_cast<int64_t>(entry.AnsiData.size());
      return -144;
    }
  }
  const TRelationReadLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  const int32_t rc = FRelation->GetBlobLength(RecordPtr(), FieldNo);
  if (rc < 0 && Services().LastErrorCode() != -rc) {
    return Services().SetLastError(static_cast<int16_t>(std::max(-rc, 1)), {String()});
  }
  return rc;
}

bool TQvlAccessor::HasPendingBlob(int16_t FieldNo) { return CurrentIsWork() && FindBlob(FieldNo) >= 0; }

// ---------------------------------------------------------------------------
// Copying records

int16_t TQvlAccessor::CopyColumn(TQvlAccessor& Source, int16_t SourceFieldNo, int16_t DestFieldNo) {
  const int16_t destType = ColumnType(DestFieldNo);
  const TQvlDataType* sourceDataType = Source.GetDataType(SourceFieldNo);
  if (destType == kQvlTypeNull || sourceDataType == nullptr) return Services().SetLastError(kMsgInvalidParameterValue, {u"FieldNo"});
  // The destination type decides the way. Into a long column the value travels as text; from blob
  // to blob this is the raw data with its type bytes, since GetAsString and SetAsStringA leave
  // them in place.
  if (destType == kQvlTypeMemo || destType == kQvlTypeBlob) {
    AnsiString text;
    const int16_t rc = Source.GetAsString(SourceFieldNo, text);
    if (rc < 0) return rc;
    return SetAsStringA(DestFieldNo, text, false);
  }
  if (destType == kQvlTypeWideMemo) {
    String text;
    const int16_t rc = Source.GetAsString(SourceFieldNo, text);
    if (rc < 0) return rc;
    return SetAsStringW(DestFieldNo, text, false);
  }
  const TQvlDataType& destDataType = *GetDataType(DestFieldNo);
  TQvlOwnedValue value(*sourceDataType);
  if (const int16_t rc = Source.GetValue(SourceFieldNo, value.Value(), *sourceDataType); rc < 0) return rc;
  // The conversion is checked before anything is written, so a type mismatch leaves the
  // destination field as it was.
  if (!destDataType.CanConvertFrom(sourceDataType, false)) {
    return Services().SetLastError(kMsgTypeMismatch, {sourceDataType->QplName() + u"->" + destDataType.QplName()});
  }
  return SetValue(DestFieldNo, value.Value(), *sourceDataType);
}

// Copies by position up to the shorter column count. The first error ends the copy, and the
// columns done before it keep their new values.
int16_t TQvlAccessor::AssignRecordFrom(TQvlAccessor& Source, bool CopyRecordId) {
  const int32_t count = std::min(FRelation->ColumnCount(), Source.FRelation->ColumnCount());
  for (int32_t i = 1; i <= count; ++i) {
    const auto fieldNo = static_cast<int16_t>(i);
    // Without CopyRecordId the destination keeps the record id it has.
    if (!CopyRecordId && ColumnType(fieldNo) == kQvlTypeRecordId) continue;
    if (const int16_t rc = CopyColumn(Source, fieldNo, fieldNo); rc < 0) return rc;
  }
  return 0;
}

int16_t TQvlAccessor::AssignRecordFrom(TQvlAccessor& Source, const TQvlTransferVector& Mapping, bool CopyRecordId) {
  const int32_t pairs = std::min<int32_t>(Mapping.Size, TQvlTransferVector::kPairs);
  for (int32_t i = 0; i < pairs; ++i) {
    const int16_t sourceNo = Mapping.FieldNos[static_cast<size_t>(i)];
    // The vector holds the source numbers in its first kPairs places and the destinations in the
    // second: pair i is at i and kPairs + i. Size is limited to kPairs above, so the two halves
    // cannot run into each other.
    const int16_t destNo = Mapping.FieldNos[static_cast<size_t>(TQvlTransferVector::kPairs + i)];
    if (!CopyRecordId && ColumnType(destNo) == kQvlTypeRecordId) continue;
    if (const int16_t rc = CopyColumn(Source, sourceNo, destNo); rc < 0) return rc;
  }
  return 0;
}

// Copies mapped columns mainly as text, and passes an undefined source on as undefined where
// CopyColumn would write an empty text. The first error ends the transfer; otherwise the result of
// the last column handled is returned.
int16_t TQvlAccessor::TransferRecordFrom(TQvlAccessor& Source, const TQvlTransferVector& Mapping) {
  const int32_t pairs = std::min<int32_t>(Mapping.Size, TQvlTransferVector::kPairs);
  int16_t result = 0;
  for (int32_t i = 0; i < pairs; ++i) {
    const int16_t sourceNo = Mapping.FieldNos[static_cast<size_t>(i)];
    const int16_t destNo = Mapping.FieldNos[static_cast<size_t>(TQvlTransferVector::kPairs + i)];
    const int16_t d = ColumnType(destNo);
    const int16_t s = Source.ColumnType(sourceNo);
    if (d == kQvlTypeNull || s == kQvlTypeNull) return Services().SetLastError(kMsgInvalidParameterValue, {u"FieldNo"});
    if (d == kQvlTypeRelation && s == kQvlTypeRelation) continue;
    // Floats are passed as values, since a detour through text could change digits.
    if (d == kQvlTypeFloat && s == kQvlTypeFloat) {
      const TQvlDataType& type = *Source.GetDataType(sourceNo);
      TQvlOwnedValue value(type);
      result = Source.GetValue(sourceNo, value.Value(), type);
      if (result == 0) result = SetValue(destNo, value.Value(), type);
    } else if ((d == kQvlTypeLink || d == kQvlTypeRelation) &&
               (s == kQvlTypeString || s == kQvlTypeInt16 || s == kQvlTypeByte || s == kQvlTypeDate ||
                s == kQvlTypeTime || s == kQvlTypeLongInt || s == kQvlTypeDateTime || s == kQvlTypeWideString ||
                s == kQvlTypeInt64 || s == kQvlTypeGuid)) {
      String text;
      result = Source.GetAsString(sourceNo, text);
      const TQvlDataType* wide = TQvlDataType::GetQuorvelPLDataType(kQvlTypeWideString);
      if (result >= 0 && wide != nullptr) {
        TQvlOwnedValue value(*wide);
        try {
          wide->SetWideString(value.Value(), text);
        } catch (const EQvlEngine& e) {
          return Services().SetLastError(e);
        }
        // A positive result of PutFieldValue is not passed on, and an error replaces the result of
        // the read.
        const int16_t put = PutFieldValue(destNo, value.Value(), *wide);
        if (put < 0) result = put;
      }
    } else if (s == kQvlTypeWideString || s == kQvlTypeWideMemo) {
      String text;
      const int16_t read = Source.GetAsString(sourceNo, text);
      result = read < 0 ? read : SetAsStringW(destNo, text, read == 0);
    } else {
      AnsiString text;
      const int16_t read = Source.GetAsString(sourceNo, text);
      result = read < 0 ? read : SetAsStringA(destNo, text, read == 0);
    }
    if (result < 0) return result;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Editing

int16_t TQvlAccessor::Append() {
  if ((FRelation->Rights() & 1) == 0) return Services().SetLastError(kMsgPermissionDenied, platform::rtl::FormatArgs{});
  // An edit or append under way is dropped first, so that its edit lock or drawn number is given
  // back. This comes after the rights check: a refused append leaves the running edit alone.
  Cancel();
  // Cancel returns to this record. It must be saved before PrepareNewRecord sets the current
  // number to 0.
  FSavedRecordNo = FCurrentRecordNo;
  FCurrentRecBufUpdated = false;
  if (const int16_t rc = PrepareNewRecord(FWorkRecBuf); rc < 0) return rc;
  ClearPendingBlobs();
  int32_t id = -1;
  FWorkRecordId = FRelation->GetRecordId(FWorkRecBuf, id) < 0 ? -1 : id;
  FWorkRecordNo = 0;
  FCurrentSequenceNo = -2;
  // The state changes last. If preparing the record fails, the accessor is still in esBrowse and
  // there is nothing to cancel.
  FCurrentEditState = TQvlEditState::esAppend;
  return 0;
}

// Starts an append and fills it with the values of the current record. If a column fails, the
// method returns with the append still open, and Cancel drops it.
int16_t TQvlAccessor::AppendDuplicate() {
  if ((FRelation->Rights() & 1) == 0) return Services().SetLastError(kMsgPermissionDenied, platform::rtl::FormatArgs{});
  if (!CurrentIsWork() && !FCurrentRecBufUpdated) {
    if (const int16_t rc = UpdateRecBuf(); rc < 0) return rc;
  }
  // The source record: the current buffer before the append.
  const std::vector<uint8_t> source(FCurrentRecBuf, FCurrentRecBuf + FCurrentRecStore.size());
  if (const int16_t rc = Append(); rc < 0) return rc;
  std::unique_ptr<TRelationReadLock> lock;
  const int32_t count = FRelation->ColumnCount();
  for (int32_t i = 1; i <= count; ++i) {
    const auto fieldNo = static_cast<int16_t>(i);
    const int16_t type = ColumnType(fieldNo);
    // The record id prepared by Append stays, so the duplicate does not take over the id of its
    // source.
    if (type == kQvlTypeRecordId || type == kQvlTypeRelation) continue;
    int16_t rc = 0;
    if (IsLongColumn(type)) {
      // The read lock is taken at the first long column and then held to the end of the method; a
      // relation without long columns does not need it.
      if (!lock) {
        lock = std::make_unique<TRelationReadLock>(*FRelation);
        if (lock->Result() < 0) return lock->Result();
      }
      AnsiString data;
      if (type == kQvlTypeMemo) {
        rc = FRelation->ReadMemoString(source.data(), fieldNo, data, -1, false);
        if (rc >= 0) rc = SetMemo(fieldNo, data);
      } else {
        // A wide memo comes through here as raw bytes too. SetBlobChunk looks at the column type
        // and puts them into the entry's WideData.
        rc = FRelation->ReadBlobData(source.data(), fieldNo, data);
        if (rc >= 0) rc = SetBlob(fieldNo, data);
      }
    } else {
      const TQvlDataType& type = *GetDataType(fieldNo);
      TQvlOwnedValue value(type);
      rc = FRelation->GetValue(source.data(), fieldNo, value.Value(), type);
      if (rc >= 0) rc = FRelation->SetValue(FWorkRecBuf, fieldNo, value.Value(), type);
    }
    if (rc < 0) return rc;
  }
  return 0;
}

// Takes the edit lock for the current record, trying again until the locking timeout is over, then
// reads the record and copies it to the work buffer. Post or Cancel gives the lock back.
int16_t TQvlAccessor::Edit() {
  if ((FRelation->Rights() & 2) == 0) return Services().SetLastError(kMsgNoWritePermission, {FRelation->Name()});
  Cancel();
  if (FCurrentRecordNo < 1) return kQvlNoRecord;
  const uint32_t start = platform::os::GetTickCount();
  // A negative timeout counts as 0, which leaves a single try.
  const auto timeout = static_cast<uint32_t>(std::max(Services().LockingTimeout(), 0));
  for (;;) {
    int16_t rc = FRelation->WaitRead();
    if (rc >= 0) {
      rc = FRelation->CheckEdit(FCurrentRecordNo, this);
      // The read lock is released before the sleep, so that others can work on the relation while
      // this accessor waits.
      FRelation->EndRead();
    }
    if (rc >= 0) break;
    const uint32_t elapsed = platform::os::TicksSince(start);
    if (elapsed >= timeout || Services().WaitsAbandoned()) return rc;
    // With a timeout of 250 ms the waits are about 100, 100 and 50 ms. The subtraction cannot go
    // below zero, as elapsed was found smaller than timeout just above.
    platform::os::Sleep(std::min(kEditRetryWaitUnits * kLockWaitUnitMs, timeout - elapsed));
  }
  // Another user may have changed the record before the lock was granted, so it is read again even
  // if the buffer was loaded.
  FCurrentRecBufUpdated = false;
  if (const int16_t rc = UpdateRecBuf(); rc < 0) {
    // The lock was granted: give it back with the failed edit.
    FRelation->EndEdit(FCurrentRecordNo);
    return rc;
  }
  // From here on the current buffer holds the record as it was and the work buffer takes the
  // changes. Post needs both.
  std::memcpy(FWorkRecBuf, FCurrentRecBuf, FCurrentRecStore.size());
  ClearPendingBlobs();
  FWorkRecordNo = FCurrentRecordNo;
  FCurrentEditState = TQvlEditState::esEdit;
  return 0;
}

// Writes the edit or append and returns to browsing. When writing fails, the method leaves early:
// state, edit lock and pending long values remain, so the caller can correct the record and post
// again, or cancel.
int16_t TQvlAccessor::Post() {
  switch (FCurrentEditState) {
    case TQvlEditState::esEdit: {
      if (FWorkRecordNo <= 0 || FWorkRecordNo > FRelation->GetLastRecordNo() || FWorkRecordNo != FCurrentRecordNo) {
        return Services().SetLastError(kMsgRecordNotFound, {FCurrentRecordNo});
      }
      // ReplaceRecord needs the original image to compare with. If the current buffer has been
      // given up since Edit, it is read again.
      if (!FCurrentRecBufUpdated) {
        if (const int16_t rc = UpdateRecBuf(); rc < 0) return rc;
      }
      if (const int16_t rc = ReplaceRecord(FCurrentRecBuf); rc < 0) return rc;
      // The edit lock is given back after the record is written, so nobody else can start an edit
      // on the old state.
      FRelation->EndEdit(FWorkRecordNo);
      break;
    }
    case TQvlEditState::esAppend:
      if (const int16_t rc = AppendRecord(); rc < 0) return rc;
      break;
    case TQvlEditState::esBrowse:
      return kQvlNoRecord;
  }
  // The transfer ends before the list is emptied, because it refers to an entry in it.
  EndBlobTransfer();
  ClearPendingBlobs();
  // -1 means no work record; 0 would mean an append.
  FWorkRecordNo = -1;
  FCurrentEditState = TQvlEditState::esBrowse;
  FCurrentRecBufUpdated = false;
  return 0;
}

// Ends the chunk transfer in any state and then undoes the edit or append. While browsing nothing
// more happens, so Append and Edit can call it without asking for the state.
void TQvlAccessor::Cancel() {
  EndBlobTransfer();
  switch (FCurrentEditState) {
    case TQvlEditState::esEdit:
      FRelation->EndEdit(FWorkRecordNo);
      ClearPendingBlobs();
      FWorkRecordNo = -1;
      break;
    case TQvlEditState::esAppend:
      // The number drawn for the new record is given back; without a record id, or with none
      // drawn, there is nothing to return.
      if (FRelation->HasRecordId() && FWorkRecordId > 0) FRelation->CancelAutoNum(FWorkRecordId);
      FWorkRecordId = -1;
      FCurrentRecordNo = FSavedRecordNo;
      FCurrentSequenceNo = -1;
      ClearPendingBlobs();
      FWorkRecordNo = -1;
      FCurrentRecBufUpdated = false;
      break;
    case TQvlEditState::esBrowse:
      return;
  }
  FCurrentEditState = TQvlEditState::esBrowse;
}

// Runs the formulas, writes the record with its pending long values and makes the new record the
// current one. Clearing the pending values and the edit state is left to the callers, Post and
// WriteTo.
int16_t TQvlAccessor::AppendRecord() {
  if ((FRelation->Rights() & 1) == 0) return Services().SetLastError(kMsgPermissionDenied, platform::rtl::FormatArgs{});
  uint8_t* record = RecordPtr();
  int16_t rc = 0;
  try {
    rc = FRelation->BerechneFormeln(
        record, TQvlCalculationPurposes{TQvlCalculationPurpose::clpAppending, TQvlCalculationPurpose::clpUpdating});
  } catch (const EQvlEngine& e) {
    rc = Services().SetLastError(e);
  }
  if (rc < 0) return rc;
  const int32_t recNo = FRelation->AppendRecord(record, FPendingBlobs);
  if (recNo <= 0) return static_cast<int16_t>(std::max(recNo, -32768));
  if (FRelation->HasAuto()) {
    int32_t id = 0;
    FRelation->GetRecordId(record, id);
    // The id may have been changed since Append drew one. With 17 drawn and 12 in the record, 17
    // was not used and is given back; with 40 in the record, the relation adjusts to it; with 17
    // nothing is left to do.
    if (id < FWorkRecordId) {
      FRelation->CancelAutoNum(FWorkRecordId);
    } else if (id > FWorkRecordId) {
      FRelation->AdjustRecordId(record);
    }
  }
  FWorkRecordId = 0;
  FCurrentRecordNo = recNo;
  FCurrentSequenceNo = -1;
  FCurrentRecBufUpdated = false;
  return 0;
}

int16_t TQvlAccessor::ReplaceRecord(const uint8_t* OrigRecBuffer) {
  // The upgrade lock spans the formulas and the write and is released on each way out.
  const TRelationUpgradeLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  int16_t rc = 0;
  try {
    rc = FRelation->BerechneFormeln(RecordPtr(), TQvlCalculationPurposes{TQvlCalculationPurpose::clpUpdating});
  } catch (const EQvlEngine& e) {
    rc = Services().SetLastError(e);
  }
  if (rc < 0) return rc;
  return FRelation->ReplaceRecord(FWorkRecBuf, OrigRecBuffer, FPendingBlobs, FCurrentRecordNo);
}

int16_t TQvlAccessor::DeleteRecord() {
  if (FCurrentRecordNo < 1) return kQvlNoRecord;
  const TRelationUpgradeLock lock(*FRelation);
  if (lock.Result() < 0) return lock.Result();
  const int32_t saved = FCurrentRecordNo;
  // A copy of its own: the work buffer may hold an edit under way.
  const uint8_t* current = RecordPtr();
  const std::vector<uint8_t> record(current, current + FCurrentRecStore.size());
  const int16_t rc = FRelation->DeleteRecord(record.data(), saved);
  // After a failed delete the accessor is put back on the record, whatever the relation did to the
  // position meanwhile, and the buffer is read again at the next access.
  if (rc < 0) {
    FCurrentRecordNo = saved;
    FCurrentSequenceNo = -1;
    FCurrentRecBufUpdated = false;
  }
  return rc;
}

// Writes the current image without the edit protocol: number 0 appends it, 1 up to the last record
// number replaces that record. Other numbers give kQvlNoRecord.
int16_t TQvlAccessor::WriteTo(int32_t RecordNo) {
  if (RecordNo < 0 || RecordNo > FRelation->GetLastRecordNo()) return kQvlNoRecord;
  int16_t rc = 0;
  if (RecordNo == 0) {
    rc = AppendRecord();
  } else {
    // No Edit has kept an earlier image for this record, so the stored one is read now to serve as
    // the original.
    std::vector<uint8_t> original(FCurrentRecStore.size(), 0);
    rc = FRelation->ReadRecord(RecordNo, original.data());
    if (rc == 0) rc = FRelation->ReplaceRecord(RecordPtr(), original.data(), FPendingBlobs, RecordNo);
  }
  // The pending long values are dropped on failure too, unlike in Post, so a second try must set
  // them again.
  ClearPendingBlobs();
  return rc;
}

}  // namespace engine
