// The data set base of the engine's components: opening and closing, the
// record buffer layout, fetching and navigation, bookmarks, sequence and
// record numbers, the record-move notices and the engine-side filter.
#include "engine/client/components/QvlDataSet.h"

#include <algorithm>
#include <cstring>

#include "engine/client/components/QvlFields.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "platform/data/DbErrors.h"
#include "platform/rtl/Format.h"

namespace engine::components {

using namespace platform::data;
using platform::rtl::Format;

namespace dataset_open {

// FetchRecord turns this result into grBOF or grEOF; other negative results become grError.
constexpr int32_t kNoMoreRecords = -11;
constexpr size_t kFieldWorkBufferSize = 512;
// Offsets inside the record information.
constexpr uint16_t kSeqOfs = 0;
// The fields are packed without gaps, so a record number starts at an odd offset within the
// information. These offsets must agree with TQvlRecInfo, because the same bytes are also copied
// as a whole struct.
constexpr uint16_t kFlagOfs = 4;
constexpr uint16_t kRecNoOfs = 5;
constexpr uint16_t kDeletedOfs = 9;

struct TTypePair {
  TQvlDataType Qvl;
  int16_t Engine;
};
// Both conversion functions search this table from the top. The engine numbers have gaps (14 and
// 15 have no row), so the enum value cannot simply be cast.
constexpr TTypePair kTypes[] = {
    {TQvlDataType::dtUnknown, -1},     {TQvlDataType::dtString, 1},      {TQvlDataType::dtSmallInt, 2},
    {TQvlDataType::dtFloat, 3},        {TQvlDataType::dtByte, 4},        {TQvlDataType::dtBoolean, 5},
    {TQvlDataType::dtDate, 6},         {TQvlDataType::dtMemo, 7},        {TQvlDataType::dtEnum, 8},
    {TQvlDataType::dtAutoInc, 9},      {TQvlDataType::dtLink, 10},       {TQvlDataType::dtBlob, 11},
    {TQvlDataType::dtRelation, 12},    {TQvlDataType::dtTime, 13},       {TQvlDataType::dtInteger, 16},
    {TQvlDataType::dtDateTime, 17},    {TQvlDataType::dtWideString, 18}, {TQvlDataType::dtWideMemo, 19},
    {TQvlDataType::dtLargeInt, 20},    {TQvlDataType::dtGuid, 21},
};

int32_t ReadInt32(const uint8_t* P) {
  int32_t v = 0;
  std::memcpy(&v, P, sizeof v);
  return v;
}

void WriteInt32(uint8_t* P, int32_t V) { std::memcpy(P, &V, sizeof V); }

// Items of a comma-separated list; double quotes group (and are kept).
std::vector<String> SplitQuoted(StringView Text) {
  std::vector<String> items;
  String item;
  bool quoted = false;
  for (const char16_t c : Text) {
    if (c == u'"') quoted = !quoted;
    if (c == u',' && !quoted) {
      items.push_back(std::move(item));
      // A moved-from string has an unspecified value, so it is cleared before it collects the next
      // item.
      item.clear();
      continue;
    }
    item += c;
  }
  // The last item has no comma after it. An empty text therefore gives one empty item, and a,"b,c"
  // gives two.
  items.push_back(std::move(item));
  return items;
}

String Cut(String Text, size_t MaxLen) {
  if (Text.size() > MaxLen) Text.resize(MaxLen);
  return Text;
}

}  // namespace dataset_open

using namespace dataset_open;

int16_t QvlTypeToEngineType(TQvlDataType DataType) {
  for (const TTypePair& pair : kTypes)
    if (pair.Qvl == DataType) return pair.Engine;
  return -1;
}

TQvlDataType EngineTypeToQvlType(int16_t EngineType) {
  if (EngineType == -1) return TQvlDataType::dtUnknown;
  for (const TTypePair& pair : kTypes)
    if (pair.Engine == EngineType) return pair.Qvl;
  // An engine number without a row in the table, such as 14, is taken as a date.
  return TQvlDataType::dtDate;
}

// ---- Construction ----

TQvlDataSet::TQvlDataSet()
    : FFieldDefsQvl(std::make_unique<TQvlFieldDefs>(this, FieldDefs())),
      FForeignKeyDefs(std::make_unique<TQvlForeignKeyDefs>(this)) {
  FBlobCache.reserve(100);
  FRelationCache.reserve(100);
}

TQvlDataSet::~TQvlDataSet() {
  // Closing has to happen in this destructor: once the base destructor runs, virtual calls no
  // longer reach overrides such as InternalClose.
  CloseOnDestroy();
  Destroying();
}

void TQvlDataSet::Assign(const TDataSet& Source) {
  SetFiltered(Source.Filtered());
  const auto* source = dynamic_cast<const TQvlDataSet*>(&Source);
  if (source == nullptr) return;
  // This setter may close and reopen the data set, so it runs before the engine-specific settings
  // are copied.
  SetDatabaseName(source->FDatabaseName);
  FCacheBlobs = source->FCacheBlobs;
  FForeignKeyDefs->Assign(*source->FForeignKeyDefs);
  OnResolveLink = source->OnResolveLink;
  OnWriteFieldError = source->OnWriteFieldError;
  OnProgress = source->OnProgress;
  FResolveAlways = source->FResolveAlways;
  SetWordFilter(source->FWordFilter);
  FFilterMethod = source->FFilterMethod;
}

// One trailing backslash is dropped before the comparison, so a name that differs only by it
// leaves an open data set open. While the component is being read or loaded, the name is just
// stored, with no close or reopen.
void TQvlDataSet::SetDatabaseName(StringView Value) {
  String name(Value);
  if (!name.empty() && name.back() == u'\\') name.pop_back();
  if (name == FDatabaseName) return;
  const bool reading = HasState(csReading) || HasState(csLoading);
  const bool wasActive = Active();
  if (!reading) Close();
  // An inactive data set may still hold a database from an earlier lookup. Dropping it makes
  // ResolveDatabase search again under the new name; an active one loses it in InternalClose.
  if (FDatabase != nullptr && !wasActive) FDatabase = nullptr;
  FDatabaseName = std::move(name);
  if (wasActive && !reading) Open();
}

TQvlDatabase& TQvlDataSet::Database() { return ResolveDatabase(); }

// The pointer is looked up once and kept until a close or a change of name. A name that no
// database carries gets an automatic one, and each call makes sure that the database is connected.
TQvlDatabase& TQvlDataSet::ResolveDatabase() {
  if (FDatabase == nullptr) {
    FDatabase = TQvlDatabase::FindDatabase(FDatabaseName);
    if (FDatabase == nullptr) FDatabase = TQvlDatabase::CreateAutomatic(FDatabaseName);
  }
  FDatabase->SetConnected(true);
  return *FDatabase;
}

int16_t TQvlDataSet::SessionHandle() const { return FDatabase != nullptr ? FDatabase->Handle() : 0; }

String TQvlDataSet::Directory() const {
  // This lookup neither creates nor connects a database, unlike ResolveDatabase. Without a match,
  // the database name itself is returned as the directory.
  const TQvlDatabase* database = FDatabase != nullptr ? FDatabase : TQvlDatabase::FindDatabase(FDatabaseName);
  if (database == nullptr || database->DatabaseName().empty()) return FDatabaseName;
  if (database->DatabaseType() == TQvlDatabaseType::dbtSingleFile) return u"\\";
  return database->Location();
}

String TQvlDataSet::GetVersion() const {
  const int32_t v = QvlGetVersion();
  // The first three numbers are constants, the other three are digits of the engine's number: 5203
  // prints as 5.2.3.
  return Format(u"%d.%d.%d/%d.%d.%d", {6, 1, 14, v / 1000, (v % 1000) / 100, v % 10});
}

void TQvlDataSet::Check(int32_t Result, StringView Context, platform::rtl::FormatArgs Args) const {
  QvlCheckResult(Result, SessionHandle(), Context, Args);
}

// ---- Opening and closing ----

void TQvlDataSet::OpenCursor(bool InfoQuery) {
  // An information query needs a table handle before the base class asks for field definitions.
  // InternalOpen later reuses the handle, since it opens one just when FHandle is not positive.
  if (InfoQuery && FHandle <= 0) {
    ResolveDatabase();
    OpenTableHandle();
  }
  TDataSet::OpenCursor(InfoQuery);
}

void TQvlDataSet::InternalOpen() {
  ResolveDatabase();
  if (FHandle <= 0) OpenTableHandle();
  if (FHandle <= 0) DatabaseError(u"No table handle", this);
  FCanModify = QvlTableCanModify(FHandle) > 0;
  // Remote handles refuse the notice; they get no move notices.
  QvlTableSetOnChange(FHandle, &QvlRecordMoveCallback);
  // InternalClose undoes this registration with UnRegisterClient.
  FDatabase->RegisterClient(this);
  // A bookmark is the 32-bit record number, so the size must match the four bytes copied by
  // GetBookmarkData and SetBookmarkData.
  SetBookmarkSize(4);
  FieldDefs().Clear();
  // The definitions must exist before default fields are created from them, and the fields before
  // they are bound. The buffer layout below comes last because it includes the space for
  // calculated fields.
  InternalInitFieldDefs();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  FTableLevel = QvlTableGetRltnVersion(FHandle);
  // The buffer's offsets are 16-bit: a record and calculated fields too
  // large for them are refused before a buffer is sized.
  // A remote session refuses a record too large to cross.
  const int32_t recordSize = QvlTableGetRecordSize(FHandle);
  Check(recordSize, u"Reading the record size");
  // The 8 covers the two four-byte cache indexes. The sum is made in 64 bits so that it cannot
  // overflow before it is compared with 65535.
  const int64_t bufferSize = int64_t{recordSize} + CalcFieldsSize() + 8 + int64_t{sizeof(TQvlRecInfo)};
  if (bufferSize > UINT16_MAX) DatabaseErrorFmt(u"Record buffer of %d bytes is too large", {bufferSize});
  // The buffer holds the record, the calculated fields, the blob cache index, the relation cache
  // index and the record information, in that order. With a record of 200 bytes and 20 bytes of
  // calculated fields, the last three start at 220, 224 and 228.
  FRecordSize = static_cast<uint16_t>(recordSize);
  FBlobCacheOfs = static_cast<uint16_t>(FRecordSize + CalcFieldsSize());
  FRelationCacheOfs = static_cast<uint16_t>(FBlobCacheOfs + 4);
  FRecInfoOfs = static_cast<uint16_t>(FRelationCacheOfs + 4);
  FRecBufSize = static_cast<uint16_t>(FRecInfoOfs + sizeof(TQvlRecInfo));
  // Blob fields get their item index in the cache entries.
  FBlobIndexByFieldNo.assign(static_cast<size_t>(FieldDefs().Count()) + 1, -1);
  FBlobFieldCount = 0;
  for (int32_t i = 0; i < FFieldDefsQvl->Count(); ++i) {
    const TQvlFieldDef& def = FFieldDefsQvl->Items(i);
    const TQvlDataType type = def.DataTypeQvl();
    if (type != TQvlDataType::dtBlob && type != TQvlDataType::dtMemo && type != TQvlDataType::dtWideMemo) continue;
    const int32_t no = def.FieldNo();
    if (no > 0 && no < static_cast<int32_t>(FBlobIndexByFieldNo.size()))
      FBlobIndexByFieldNo[static_cast<size_t>(no)] = FBlobFieldCount++;
  }
  FFieldBuffer.assign(kFieldWorkBufferSize, 0);
  // Standing before the first row makes the first gmNext fetch call QvlTableFirst instead of
  // stepping by one.
  FOutOfTable = TQvlOutOfTable::ootBOT;
  FFilteredCount = -1;
  FFilterUpToDate = false;
  // The filter properties may have been set while the table was closed, when there was no handle
  // to pass them to.
  ApplyFilter(FFilterW, FWordFilter, FilterOptions());
}

void TQvlDataSet::InternalInitFieldDefs() {
  FFieldDefsQvl->Clear();
  FieldDefs().Clear();
  const int16_t count = QvlTableGetNumFields(FHandle);
  Check(count, u"Reading field definitions");
  std::vector<TQvlFieldSpec> specs(static_cast<size_t>(count));
  if (count > 0) Check(QvlTableGetFieldSpecs(FHandle, specs.data(), count), u"Reading field definitions");
  for (int16_t i = 1; i <= count; ++i) {
    // The engine numbers fields from 1, while the array starts at 0.
    const TQvlFieldSpec& spec = specs[static_cast<size_t>(i - 1)];
    const TQvlDataType type = EngineTypeToQvlType(spec.FldType);
    const String name = Cut(FieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41), 40);
    const String text = FieldSpecText(spec, offsetof(TQvlFieldSpec, SelectOrLink), 2001);
    TQvlFieldDef& def = FFieldDefsQvl->Add(name, type, 0);
    def.SetFieldNo(i);
    def.SetInitialFieldNo(i);
    const uint16_t flags = spec.Options;
    const bool calculated = (flags & 1) != 0;
    def.SetInternalCalcField(calculated);
    TFieldAttributes attributes = calculated ? faReadonly : 0;
    // The two flag bits work in opposite senses: 0x40 set makes an AutoInc field required, whereas
    // 0x20 set makes any other field optional. With flags 0, a string field is required and an
    // AutoInc field is not.
    const bool required = type == TQvlDataType::dtAutoInc ? (flags & 0x40) != 0 : (flags & 0x20) == 0;
    if (required) attributes |= faRequired;
    def.SetBufferPos(static_cast<uint16_t>(spec.InternalPosition));
    def.SetBufferSize(static_cast<uint16_t>(spec.InternalSize));
    def.SetFieldFlags(flags);
    // The meaning of the parameter depends on the type: a size for strings, a precision for floats
    // and times.
    const int32_t param = spec.Param;
    switch (type) {
      case TQvlDataType::dtString:
      case TQvlDataType::dtWideString:
        def.SetSize(param);
        def.SetSpecification(Cut(text, 2000));
        break;
      case TQvlDataType::dtFloat:
      case TQvlDataType::dtTime: def.SetPrecision(param); break;
      case TQvlDataType::dtEnum:
        def.SetSpecification(text);
        def.SetSize(40);
        break;
      case TQvlDataType::dtAutoInc: {
        String joined;
        // The comma-separated list is rebuilt with semicolons. Commas inside double quotes stay,
        // so a,"b,c" becomes a;"b,c".
        for (const String& item : SplitQuoted(text)) {
          if (!joined.empty()) joined += u';';
          joined += item;
        }
        def.SetSpecification(text.empty() ? String() : joined);
        attributes |= faReadonly;
        break;
      }
      case TQvlDataType::dtLink:
        def.SetSize(255);
        def.SetSpecification(text);
        break;
      case TQvlDataType::dtRelation:
        def.SetSize(8192);
        def.SetSpecification(text);
        break;
      case TQvlDataType::dtGuid: def.SetSize(38); break;
      default: break;
    }
    // The attributes are set after the switch because the AutoInc case still adds the read-only
    // one.
    def.SetAttributes(attributes);
    def.SetCalcExpression(Cut(FieldSpecText(spec, offsetof(TQvlFieldSpec, RangeOrFormula), 256), 255));
  }
}

void TQvlDataSet::InternalClose() {
  // The handle goes before the database: an automatic database whose last
  // client this was frees its session with it.
  if (FHandle > 0) QvlTableDelete(FHandle);
  FHandle = 0;
  if (FDatabase != nullptr) {
    TQvlDatabase* database = FDatabase;
    // The member is cleared before unregistering, which may free the database; the local pointer
    // is the one used for the call.
    FDatabase = nullptr;
    database->UnRegisterClient(this);
  }
  FFieldBuffer.clear();
  FreeRelationCache();
  FBlobCache.clear();
  FFreeBlobEntries.clear();
  // Fields are unbound before default fields are destroyed, the reverse of the order in
  // InternalOpen.
  BindFields(false);
  if (DefaultFields()) DestroyFields();
}

void TQvlDataSet::PSReset() {
  Open();
  First();
}

// ---- Record buffers ----

TRecBufPtr TQvlDataSet::AllocRecBuf() {
  // The trailing parentheses zero the memory. Before the layout is known the size is 0, and one
  // byte is allocated so that the pointer is still valid.
  TRecBufPtr buffer(new uint8_t[std::max<size_t>(FRecBufSize, 1)]());
  if (FRecBufSize > 0) {
    // In a zeroed buffer the index would read as 0, so -1 is written to say that there is no cache
    // entry yet.
    SetCacheIndex(buffer.get(), FBlobCacheOfs, -1);
    SetCacheIndex(buffer.get(), FRelationCacheOfs, -1);
  }
  return buffer;
}

void TQvlDataSet::FreeRecBuf(TRecBufPtr& Buffer) {
  // The cache entries are reachable through indexes inside the buffer, so they are released before
  // its memory goes.
  if (Buffer && FRecBufSize > 0) ReleaseCaches(Buffer.get());
  Buffer.reset();
}

int32_t TQvlDataSet::GetCacheIndex(TRecordBuffer Buffer, uint16_t Offset) const {
  // The offset follows a record of arbitrary length and may be unaligned, so the value is copied
  // bytewise rather than read through an int32_t pointer.
  return ReadInt32(Buffer + Offset);
}

void TQvlDataSet::SetCacheIndex(TRecordBuffer Buffer, uint16_t Offset, int32_t Value) const {
  WriteInt32(Buffer + Offset, Value);
}

TQvlRecInfo TQvlDataSet::RecInfo(TRecordBuffer Buffer) const {
  TQvlRecInfo info{};
  std::memcpy(&info, Buffer + FRecInfoOfs, sizeof info);
  return info;
}

void TQvlDataSet::SetRecInfo(TRecordBuffer Buffer, const TQvlRecInfo& Info) const {
  std::memcpy(Buffer + FRecInfoOfs, &Info, sizeof Info);
}

int32_t TQvlDataSet::BufferRecordNo(TRecordBuffer Buffer) const { return ReadInt32(Buffer + FRecInfoOfs + kRecNoOfs); }

void TQvlDataSet::ClearCalcFields(TRecordBuffer Buffer) {
  if (Buffer != nullptr && CalcFieldsSize() > 0)
    std::memset(Buffer + FRecordSize, 0, static_cast<size_t>(CalcFieldsSize()));
}

void TQvlDataSet::InternalInitRecord(TRecordBuffer Buffer) {
  // Only the record part is zeroed here. The cache indexes behind it must survive until
  // ReleaseCaches has used them.
  std::memset(Buffer, 0, FRecordSize);
  ClearCalcFields(Buffer);
  ReleaseCaches(Buffer);
  // The sequence number is -1 rather than 0, because UpdateSequenceNumbers takes 0 as a request to
  // compute it.
  SetRecInfo(Buffer, TQvlRecInfo{-1, static_cast<uint8_t>(TBookmarkFlag::bfEOF), -1, 0});
}

void TQvlDataSet::ReadRecord(TRecordBuffer Buffer) {
  // The buffer is reused for another row, so cache entries of the previous row are given up first.
  ReleaseCaches(Buffer);
  int32_t recNo = 0;
  Check(QvlTableGetRecord(FHandle, Buffer, FRecordSize, &recNo), u"Fetching records");
  TBookmarkFlag flag = recNo != 0 ? TBookmarkFlag::bfCurrent : TBookmarkFlag::bfInserted;
  if (FOutOfTable == TQvlOutOfTable::ootBOT) flag = TBookmarkFlag::bfBOF;
  else if (FOutOfTable == TQvlOutOfTable::ootEOT) flag = TBookmarkFlag::bfEOF;
  // Sequence number 0 means not yet known; UpdateSequenceNumbers fills it in when GetRecNo needs
  // it. This keeps plain fetching free of that engine call.
  SetRecInfo(Buffer, TQvlRecInfo{0, static_cast<uint8_t>(flag), recNo, 0});
  // Calculated fields are derived from the record just read, so they come last.
  GetCalcFields(Buffer);
}

// Moves the engine's cursor according to Mode and copies the row it lands on. FOutOfTable
// remembers that the position is before the first or after the last row, where a step by one would
// have no row to start from.
TGetResult TQvlDataSet::FetchRecord(TRecordBuffer Buffer, TGetMode Mode) {
  TGetResult result = TGetResult::grOK;
  int32_t rc = 0;
  switch (Mode) {
    case TGetMode::gmCurrent:
      // A move by 0 stays in place and just reports whether there is a current row.
      rc = QvlTableMoveBy(FHandle, 0);
      if (rc == kNoMoreRecords) result = FOutOfTable == TQvlOutOfTable::ootBOT ? TGetResult::grBOF : TGetResult::grEOF;
      else if (rc < 0) result = TGetResult::grError;
      break;
    case TGetMode::gmNext:
      rc = FOutOfTable == TQvlOutOfTable::ootBOT ? QvlTableFirst(FHandle) : QvlTableMoveBy(FHandle, 1);
      if (rc == kNoMoreRecords) result = TGetResult::grEOF;
      else if (rc < 0) result = TGetResult::grError;
      break;
    case TGetMode::gmPrior:
      rc = FOutOfTable == TQvlOutOfTable::ootEOT ? QvlTableLast(FHandle) : QvlTableMoveBy(FHandle, -1);
      if (rc == kNoMoreRecords) result = TGetResult::grBOF;
      else if (rc < 0) result = TGetResult::grError;
      break;
  }
  if (result == TGetResult::grOK) {
    // This must precede ReadRecord, which would otherwise flag the row as BOF or EOF from the old
    // state.
    FOutOfTable = TQvlOutOfTable::ootNone;
    ReadRecord(Buffer);
  } else {
    // Running off an end is remembered, so that a later fetch in the opposite direction begins
    // with the last or first row. An error leaves the state alone.
    if (Mode == TGetMode::gmNext && result == TGetResult::grEOF) FOutOfTable = TQvlOutOfTable::ootEOT;
    if (Mode == TGetMode::gmPrior && result == TGetResult::grBOF) FOutOfTable = TQvlOutOfTable::ootBOT;
    InternalInitRecord(Buffer);
  }
  // GetRecord passes this code to Check when the caller wants errors raised.
  FLastFetchResult = rc;
  return result;
}

// Rows rejected by OnFilterRecord are skipped by fetching again in the same direction. If the
// handler accepts only row 4, a gmNext from row 1 fetches 2, 3 and 4 before it returns.
TGetResult TQvlDataSet::GetRecord(TRecordBuffer Buffer, TGetMode Mode, bool DoCheck) {
  for (;;) {
    TGetResult result = FetchRecord(Buffer, Mode);
    if (result == TGetResult::grError && DoCheck) Check(FLastFetchResult, u"Fetching record");
    if (result != TGetResult::grOK || !Filtered() || !OnFilterRecord()) return result;
    if (DoFilterRecord(Buffer)) return result;
    // The current row stays the same on another fetch, so looping here would not end.
    if (Mode == TGetMode::gmCurrent) return TGetResult::grError;
  }
}

// ---- Positioning ----

void TQvlDataSet::InternalFirst() {
  // A filter changed while filtering was off may not have reached the engine yet; it is sent
  // before the cursor is placed.
  ApplyStaleFilter();
  QvlTableFirst(FHandle);
  FOutOfTable = TQvlOutOfTable::ootBOT;
}

void TQvlDataSet::InternalLast() {
  // In other states the engine's cursor is left where it is. Setting ootEOT is enough for the next
  // gmPrior, which calls QvlTableLast itself.
  const TDataSetState state = State();
  if (state == TDataSetState::dsBrowse || state == TDataSetState::dsBlockRead) QvlTableLast(FHandle);
  else if (state == TDataSetState::dsInsert) QvlTableSetRecNo(FHandle, 0);
  FOutOfTable = TQvlOutOfTable::ootEOT;
}

void TQvlDataSet::InternalGotoBookmark(const void* Bookmark) {
  int32_t recNo = 0;
  std::memcpy(&recNo, Bookmark, sizeof recNo);
  Check(QvlTableSetRecNo(FHandle, recNo), u"Going to bookmark");
  FOutOfTable = TQvlOutOfTable::ootNone;
}

// Skips the move when the cursor already stands on the row, except for number 0. The number is
// read back afterwards, and a row that could not be reached leaves the position after the end.
void TQvlDataSet::InternalSetToRecord(TRecordBuffer Buffer) {
  const int32_t target = BufferRecordNo(Buffer);
  if (QvlTableGetRecNo(FHandle) != target || target == 0) QvlTableSetRecNo(FHandle, target);
  FOutOfTable = QvlTableGetRecNo(FHandle) == target ? TQvlOutOfTable::ootNone : TQvlOutOfTable::ootEOT;
}

void TQvlDataSet::SetPositionFromBuffer(TRecordBuffer Buffer) { InternalSetToRecord(Buffer); }

void TQvlDataSet::InternalRefresh() { QvlTableRefresh(FHandle, true); }

void TQvlDataSet::ResyncAfterRefresh() {
  UpdateCursorPos();
  Resync(0);
}

// ---- Bookmarks ----

void TQvlDataSet::GetBookmarkData(TRecordBuffer Buffer, void* Data) {
  std::memcpy(Data, Buffer + FRecInfoOfs + kRecNoOfs, 4);
}

void TQvlDataSet::SetBookmarkData(TRecordBuffer Buffer, const void* Data) {
  if (Data != nullptr) std::memcpy(Buffer + FRecInfoOfs + kRecNoOfs, Data, 4);
}

TBookmarkFlag TQvlDataSet::GetBookmarkFlag(TRecordBuffer Buffer) {
  return static_cast<TBookmarkFlag>(Buffer[FRecInfoOfs + kFlagOfs]);
}

void TQvlDataSet::SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) {
  Buffer[FRecInfoOfs + kFlagOfs] = static_cast<uint8_t>(Value);
}

bool TQvlDataSet::BookmarkValid(const void* Bookmark) {
  if (Bookmark == nullptr || FHandle <= 0) return false;
  int32_t recNo = 0;
  std::memcpy(&recNo, Bookmark, sizeof recNo);
  // Tests the number against the range of the relation's records without moving the cursor.
  return recNo >= 1 && recNo <= QvlRltnRecordCount(QvlTableGetRltnHdl(FHandle));
}

int32_t TQvlDataSet::CompareBookmarks(const void* Bookmark1, const void* Bookmark2) {
  // A null bookmark sorts after a real one, and two nulls are equal.
  if (Bookmark1 == nullptr) return Bookmark2 == nullptr ? 0 : 1;
  if (Bookmark2 == nullptr) return -1;
  int32_t b1 = 0;
  int32_t b2 = 0;
  std::memcpy(&b1, Bookmark1, sizeof b1);
  std::memcpy(&b2, Bookmark2, sizeof b2);
  const int16_t rc = QvlTableCompareBookmarks(FHandle, u"", b1, b2);
  Check(rc, u"Comparing bookmarks");
  // The engine's results 0, 1 and 2 become -1, 0 and 1.
  return rc - 1;
}

bool TQvlDataSet::GetCurrentRecord(TRecordBuffer Buffer) {
  if (IsEmpty() || ActiveBuffer() == nullptr || GetBookmarkFlag(ActiveBuffer()) != TBookmarkFlag::bfCurrent)
    return false;
  // The engine's cursor may stand on another buffered row, so it is brought to the active one
  // before reading. Only the record bytes are filled; Buffer needs room for FRecordSize bytes.
  UpdateCursorPos();
  int32_t recNo = 0;
  return QvlTableGetRecord(FHandle, Buffer, FRecordSize, &recNo) == 0;
}

// ---- Record and sequence numbers ----

bool TQvlDataSet::IsSequenced() { return FHandle > 0 && QvlTableIsSequenced(FHandle) == 1; }

void TQvlDataSet::UpdateSequenceNumbers() {
  bool unknown = false;
  for (int32_t i = 0; i < BufferedRecords(); ++i)
    if (ReadInt32(Buffers(i) + FRecInfoOfs + kSeqOfs) == 0) unknown = true;
  if (!unknown) return;
  if (!IsSequenced()) {
    // Without sequence numbers the record number takes their place, which is also how SetRecNo
    // treats such a table.
    for (int32_t i = 0; i < BufferedRecords(); ++i)
      WriteInt32(Buffers(i) + FRecInfoOfs + kSeqOfs, BufferRecordNo(Buffers(i)));
    return;
  }
  // The engine is asked once, for the active row, and the neighbours are counted from there. If
  // the active row is at index 2 with number 10, the rows from index 0 get 8, 9, 10 and 11.
  UpdateCursorPos();
  const int32_t s = QvlTableGetSequenceNo(FHandle);
  for (int32_t i = 0; i < BufferedRecords(); ++i)
    WriteInt32(Buffers(i) + FRecInfoOfs + kSeqOfs, s + i - ActiveRecord());
}

int32_t TQvlDataSet::GetRecNo() {
  CheckActive();
  UpdateSequenceNumbers();
  TRecordBuffer buffer = GetStateBuffer();
  return buffer != nullptr ? ReadInt32(buffer + FRecInfoOfs + kSeqOfs) : -1;
}

int32_t TQvlDataSet::GetRecordNo() {
  CheckActive();
  // A row being inserted has no record number yet and reports 0; an empty data set reports -1.
  if (State() == TDataSetState::dsInsert) return 0;
  if (Bof() && Eof()) return -1;
  TRecordBuffer buffer = GetStateBuffer();
  return buffer != nullptr ? BufferRecordNo(buffer) : -1;
}

void TQvlDataSet::SetRecNo(int32_t Value) {
  if (!IsSequenced()) return SetRecordNo(Value);
  MoveToNumber(Value, QvlTableSetSequenceNo);
}

void TQvlDataSet::SetRecordNo(int32_t Value) { MoveToNumber(Value, QvlTableSetRecNo); }

void TQvlDataSet::MoveToNumber(int32_t Value, int32_t (*Move)(int32_t TableHdl, int32_t Number)) {
  CheckActive();
  CheckBrowseMode();
  DoBeforeScroll();
  const int32_t rc = Move(FHandle, Value);
  // Move returns the number it reached. A negative result is an engine error, and any other
  // mismatch means that the number does not exist.
  if (rc != Value) {
    if (rc < 0) QvlResultErrorFmt(SessionHandle(), u"Setting to record number %d", {Value}, rc);
    DatabaseErrorFmt(u"Record %d not found", {Value});
  }
  FOutOfTable = TQvlOutOfTable::ootNone;
  Resync(rmCenter);
  DoAfterScroll();
}

// The engine cannot count rows that OnFilterRecord rejects, so with a handler the whole table is
// walked and the handler is called per row. The result is kept until ResetFilteredCount.
int32_t TQvlDataSet::GetRecordCount() {
  CheckActive();
  if (!Filtered() || !OnFilterRecord()) return QvlTableGetRowCount(FHandle);
  if (FFilteredCount >= 0) return FFilteredCount;
  // A buffer of its own keeps the walk from overwriting the buffered rows.
  TRecBufPtr buffer = AllocRecBuf();
  const int32_t recNo = QvlTableGetRecNo(FHandle);
  const TQvlOutOfTable saved = FOutOfTable;
  int32_t count = 0;
  try {
    // Starting before the first row makes the first fetch read row one, wherever the cursor was.
    FOutOfTable = TQvlOutOfTable::ootBOT;
    while (GetRecord(buffer.get(), TGetMode::gmNext, true) == TGetResult::grOK) ++count;
  } catch (...) {
    // The walk moved the engine's cursor, so its position is restored on failure as well as on
    // success.
    QvlTableSetRecNo(FHandle, recNo);
    FOutOfTable = saved;
    FreeRecBuf(buffer);
    throw;
  }
  QvlTableSetRecNo(FHandle, recNo);
  FOutOfTable = saved;
  FreeRecBuf(buffer);
  FFilteredCount = count;
  return count;
}

TFieldClass TQvlDataSet::GetFieldClass(TFieldType FieldType) {
  switch (FieldType) {
    case TFieldType::ftString: return &NewField<TQvlStringField>;
    case TFieldType::ftBlob: return &NewField<TQvlBlobField>;
    case TFieldType::ftWideString: return &NewField<TQvlWideStringField>;
    case TFieldType::ftLargeint: return &NewField<TQvlLargeIntField>;
    default: return TDataSet::GetFieldClass(FieldType);
  }
}

// ---- State buffer ----

TRecordBuffer TQvlDataSet::GetStateBuffer() {
  switch (State()) {
    case TDataSetState::dsBrowse:
    case TDataSetState::dsBlockRead:
      // With no rows, field reads get a blank record instead of a null buffer.
      if (IsEmpty() || ActiveBuffer() == nullptr) {
        TRecordBuffer buffer = TempBuffer();
        if (buffer == nullptr) return nullptr;
        InternalInitRecord(buffer);
        return buffer;
      }
      return ActiveBuffer();
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert: return ActiveBuffer();
    case TDataSetState::dsSetKey:
      // No key buffer may be selected, so the index is checked before use.
      if (FKeyIndex < 0 || FKeyIndex >= static_cast<int32_t>(FKeyBuffers.size())) return nullptr;
      return FKeyBuffers[static_cast<size_t>(FKeyIndex)].get();
    case TDataSetState::dsCalcFields: return CalcBuffer();
    case TDataSetState::dsFilter: return FilterBuffer();
    default: return nullptr;
  }
}

// ---- Record-move notices ----

void TQvlDataSet::RecordMoved(int32_t R, int32_t M) {
  if (!Active() || FRecBufSize == 0) return;
  const bool sequenced = IsSequenced();
  // One buffer beyond the buffered rows is included, as far as BufferCount allows.
  for (int32_t i = 0; i <= BufferedRecords() && i <= BufferCount(); ++i) {
    TRecordBuffer buffer = Buffers(i);
    if (buffer == nullptr) continue;
    const int32_t recNo = BufferRecordNo(buffer);
    // Record M has taken over number R. With R = 3 and M = 10, a buffered row 3 is marked deleted
    // and a buffered row 10 becomes row 3.
    if (recNo == R && R > 0) {
      buffer[FRecInfoOfs + kDeletedOfs] = 1;
    } else if (recNo == M && M > 0) {
      WriteInt32(buffer + FRecInfoOfs + kRecNoOfs, R);
      // In an unsequenced table the sequence number is a copy of the record number and must follow
      // it.
      if (!sequenced) WriteInt32(buffer + FRecInfoOfs + kSeqOfs, R);
    }
  }
}

// ---- Filters ----

uint16_t TQvlDataSet::FilterMode(TFilterOptions Options) const {
  // The partial-compare bit is set when the option forbidding it is absent. Incremental filtering
  // without case or partial limits gives 0x4F + 0x10 + 0x20 = 0x7F.
  uint16_t mode = FFilterMethod == TQvlFilterMethod::tfeIncremental ? 0x4F : 0x41;
  if ((Options & foCaseInsensitive) != 0) mode |= 0x10;
  if ((Options & foNoPartialCompare) == 0) mode |= 0x20;
  return mode;
}

void TQvlDataSet::ApplyFilter(StringView Filter, StringView WordFilter, TFilterOptions Options) {
  const uint16_t mode = FilterMode(Options);
  // The old filter is switched off while its text is replaced. This test uses the stored texts,
  // the one after the call uses the new ones.
  if (Filtered() && (!FFilterW.empty() || !FWordFilter.empty())) QvlTableActivateFilter(FHandle, false);
  // A view need not end in a zero, which the pointer passed to the engine requires.
  const String text(Filter);
  const int16_t rc = QvlTableSetSQLFilter(FHandle, text.c_str(), static_cast<int16_t>(mode), true);
  if (Filtered() && (!Filter.empty() || !WordFilter.empty())) QvlTableActivateFilter(FHandle, true);
  // The result is checked after reactivation, and the filter counts as up to date only when this
  // check passes.
  Check(rc, u"Setting filter");
  FFilterUpToDate = true;
}

void TQvlDataSet::ApplyStaleFilter() {
  if (!FFilterUpToDate && FHandle > 0) ApplyFilter(FFilterW, FWordFilter, FilterOptions());
}

void TQvlDataSet::SetFiltered(bool Value) {
  // A closed data set just stores the flag; InternalOpen applies it.
  if (!Active()) return TDataSet::SetFiltered(Value);
  CheckBrowseMode();
  if (Value == Filtered()) return;
  if (Value) {
    ResetFilteredCount();
    ApplyStaleFilter();
  }
  // Filtered can be true with both texts empty, when OnFilterRecord alone selects rows. The
  // engine's filter then stays off.
  QvlTableActivateFilter(FHandle, Value && (!FFilterW.empty() || !FWordFilter.empty()));
  TDataSet::SetFiltered(Value);
  First();
}

void TQvlDataSet::SetFilterOptions(TFilterOptions Value) {
  if (Active()) {
    CheckBrowseMode();
    if (Value != FilterOptions()) {
      if (Filtered()) ApplyFilter(FFilterW, FWordFilter, Value);
      else FFilterUpToDate = false;
    }
  }
  TDataSet::SetFilterOptions(Value);
  if (Active() && Filtered()) First();
}

void TQvlDataSet::SetFilterText(StringView Value) { SetFilterW(Value); }

void TQvlDataSet::SetFilterW(StringView Value) {
  if (Active()) {
    CheckBrowseMode();
    if (Value != FFilterW) {
      // The new text reaches the engine before it is stored, so if the check raises, the property
      // keeps its old text. With filtering off, it is merely marked stale.
      if (Filtered()) ApplyFilter(Value, FWordFilter, FilterOptions());
      else FFilterUpToDate = false;
    }
  }
  TDataSet::SetFilterText(Value);
  FFilterW = String(Value);
  if (Active() && Filtered()) First();
}

void TQvlDataSet::SetWordFilter(StringView Value) {
  if (Active()) {
    CheckBrowseMode();
    if (Value != FWordFilter) {
      if (Filtered()) ApplyFilter(FFilterW, Value, FilterOptions());
      else FFilterUpToDate = false;
    }
  }
  FWordFilter = String(Value);
  if (Active() && Filtered()) First();
}

void TQvlDataSet::SetOnFilterRecord(TFilterRecordEvent Value) {
  if (Active()) CheckBrowseMode();
  TDataSet::SetOnFilterRecord(std::move(Value));
  if (Active() && Filtered()) {
    // The engine's filter does not change, as GetRecord calls the handler, but a count made with
    // the previous handler is void.
    ResetFilteredCount();
    First();
  }
}

}  // namespace engine::components
