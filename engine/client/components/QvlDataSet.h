// TQvlDataSet: the base of the engine's table and query components. It holds
// one table handle (a cursor of the handle interface) and maps the data-set
// framework's record buffers onto it: field definitions from the engine's
// field specifications, records fetched into buffers, record numbers as
// bookmarks, field values, editing, blob and relation caches, and the
// engine-side filter. Subclasses only supply the table handle.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/client/components/QuorvelError.h"
#include "engine/client/components/QvlBlobStream.h"
#include "engine/client/components/QvlDataTypes.h"
#include "engine/client/components/QvlDatabase.h"
#include "engine/client/components/QvlDefCollections.h"
#include "engine/client/components/QvlRelations.h"
#include "platform/data/DataSet.h"

namespace engine::components {

using platform::data::TBookmarkFlag;
using platform::data::TDataSetState;
using platform::data::TField;
using platform::data::TFieldType;
using platform::data::TFilterOptions;
using platform::data::TGetMode;
using platform::data::TGetResult;
using platform::data::TRecBufPtr;
using platform::data::TRecordBuffer;

class TQvlDataSet;

enum class TQvlTableFormat : uint8_t;
enum class TQvlFilterMethod : uint8_t { tfeDefault, tfeAuto, tfeStatic, tfeIncremental };
// Where the cursor stands relative to the table: on a record (or unknown),
// before the first or after the last.
enum class TQvlOutOfTable : uint8_t { ootNone, ootBOT, ootEOT };

// Asked to confirm or supply the record id for a link text; Cancel (True on
// entry) refuses the text.
using TResolveLinkEvent =
    std::function<void(TQvlDataSet& Sender, int16_t FieldNo, StringView LinkInfo, int32_t& RecordId, bool& Cancel)>;
// Asked when writing a field value failed: daFail re-raises, daAbort aborts
// silently, daRetry ignores the failure.
using TQvlWriteFieldErrorEvent = std::function<void(TQvlDataSet& Sender, TField& Field, std::exception& E,
                                                    platform::data::TDataAction& Action)>;

// Component type <-> engine column type (engine type 6 and unknown engine
// types give dtDate).
int16_t QvlTypeToEngineType(TQvlDataType DataType);
TQvlDataType EngineTypeToQvlType(int16_t EngineType);

// The record information at the end of a record buffer.
#pragma pack(push, 1)
struct TQvlRecInfo {
  int32_t SequenceNo;  // 0 not yet known, -1 none
  uint8_t BookmarkFlag;
  int32_t RecordNo;  // 0 none, -1 cleared
  uint8_t Deleted;   // 1: the record was deleted behind this buffer
};
#pragma pack(pop)
static_assert(sizeof(TQvlRecInfo) == 10);

// One cached blob value of a record buffer.
struct TQvlBlobItem {
  std::vector<uint8_t> Data;
  bool Loaded = false;
  bool Modified = false;
};

class TQvlDataSet : public platform::data::TDataSet, public IQvlDatabaseClient, public TQvlProgressOwner {
 public:
  TQvlDataSet();
  ~TQvlDataSet() override;

  virtual void Assign(const platform::data::TDataSet& Source);

  // ---- Properties ----
  const String& DatabaseName() const override { return FDatabaseName; }
  void SetDatabaseName(StringView Value) override;
  // Resolves (finding or creating the component) and connects it.
  TQvlDatabase& Database();
  TQvlFilterMethod FilterMethod() const { return FFilterMethod; }
  void SetFilterMethod(TQvlFilterMethod Value) { FFilterMethod = Value; }
  String Version() const { return GetVersion(); }
  void SetVersion(StringView) {}
  TQvlFieldDefs& FieldDefsQvl() { return *FFieldDefsQvl; }
  TQvlForeignKeyDefs& ForeignKeyDefs() { return *FForeignKeyDefs; }
  TResolveLinkEvent OnResolveLink;
  TQvlWriteFieldErrorEvent OnWriteFieldError;
  bool ResolveAlways() const { return FResolveAlways; }
  void SetResolveAlways(bool Value) { FResolveAlways = Value; }
  bool CacheBlobs() const { return FCacheBlobs; }
  void SetCacheBlobs(bool Value) { FCacheBlobs = Value; }
  // The table handle; 0 while closed.
  int32_t Handle() const override { return FHandle; }
  int32_t RecordNo() { return GetRecordNo(); }
  void SetRecordNo(int32_t Value);
  void SetRecNo(int32_t Value) override;
  // The session handle of the data set's database (0 when none).
  int16_t SessionHandle() const;
  // The folder that table file names are relative to.
  String Directory() const;
  String GetVersion() const;

  // ---- Filters ----
  void SetFiltered(bool Value) override;
  void SetFilterText(StringView Value) override;
  void SetFilterOptions(TFilterOptions Value) override;
  void SetOnFilterRecord(platform::data::TFilterRecordEvent Value) override;
  const String& FilterW() const { return FFilterW; }
  void SetFilterW(StringView Value);
  const String& WordFilter() const { return FWordFilter; }
  void SetWordFilter(StringView Value);

  // ---- Bookmarks ----
  bool BookmarkValid(const void* Bookmark) override;
  int32_t CompareBookmarks(const void* Bookmark1, const void* Bookmark2) override;
  bool GetCurrentRecord(TRecordBuffer Buffer) override;

  // ---- Field values and editing ----
  bool GetFieldData(TField& Field, void* Buffer) override;
  bool GetFieldData(TField& Field, void* Buffer, bool NativeFormat) override;
  void SetFieldData(TField& Field, const void* Buffer) override;
  void SetFieldData(TField& Field, const void* Buffer, bool NativeFormat) override;
  std::unique_ptr<platform::rtl::TStream> CreateBlobStream(TField& Field,
                                                           platform::data::TBlobStreamMode Mode) override;
  void Post() override;
  void Cancel() override;
  // Appends a record that starts as a copy of the current one.
  void AppendCopy();
  // Hands the active buffer to the handle, then the modified blobs and the
  // changed relation links.
  void WriteRecord();
  // Positions the handle on the state buffer's record and, while editing,
  // hands it the unposted values.
  void BeginStoredProcedure();
  int32_t GetLinkData(TField& Field);
  void SetLinkData(TField& Field, int32_t RecordId);
  void LinkBlob(TField& Field, StringView FileName);
  String GetLinkedBlobFileName(TField& Field);
  int32_t GetEnumValue(int16_t FieldNo, StringView EnumStr);
  void PSReset() override;
  // Marks the data set modified.
  void Invalidate() { SetModified(true); }
  int32_t SaveToFile(StringView FileName, TQvlTableFormat Format);

  // ---- Services of the database component ----
  void ResyncAfterRefresh() override;
  // A record R was deleted and M took its place: buffers holding R get the
  // deleted mark, buffers holding M take R.
  void RecordMoved(int32_t R, int32_t M) override;

  // ---- Blob cache (used by the blob stream) ----
  // The field's cached item of Buffer, read from the engine when needed.
  TQvlBlobItem& CachedBlob(TRecordBuffer Buffer, TField& Field);
  // The item of Buffer without loading it (made empty and loaded when new).
  // The blob written since the record was read, or none.
  const TQvlBlobItem* ModifiedBlob(TRecordBuffer Buffer, const platform::data::TField& Field) const;
  TQvlBlobItem& BlobItem(TRecordBuffer Buffer, TField& Field);
  // Writes Count bytes at Position of the item (cutting what lies behind).
  void StoreBlob(TRecordBuffer Buffer, TField& Field, int64_t Position, const void* Data, int64_t Count);
  TQvlDataType FieldQvlType(const TField& Field) const;
  TRecordBuffer StateBuffer() { return GetStateBuffer(); }
  void NotifyFieldChange(TField& Field);

 protected:
  // ---- Steps of the subclasses ----
  // Obtains the table handle (FHandle) on open; the base has none.
  virtual void OpenTableHandle() {}
  // Hands the filter to the handle (text, word filter, options).
  virtual void ApplyFilter(StringView Filter, StringView WordFilter, TFilterOptions Options);
  // Applies the filter when it is not up to date.
  void ApplyStaleFilter();
  // The mode handed with the filter condition.
  uint16_t FilterMode(TFilterOptions Options) const;
  // Forgets the number of records that pass OnFilterRecord.
  virtual void ResetFilteredCount() { FFilteredCount = -1; }

  // ---- Steps of the framework ----
  TRecBufPtr AllocRecBuf() override;
  void FreeRecBuf(TRecBufPtr& Buffer) override;
  TGetResult GetRecord(TRecordBuffer Buffer, TGetMode Mode, bool DoCheck) override;
  int32_t GetRecordSize() override { return FRecordSize; }
  void InternalInitRecord(TRecordBuffer Buffer) override;
  void ClearCalcFields(TRecordBuffer Buffer) override;
  void GetBookmarkData(TRecordBuffer Buffer, void* Data) override;
  void SetBookmarkData(TRecordBuffer Buffer, const void* Data) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) override;
  void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalGotoBookmark(const void* Bookmark) override;
  void InternalSetToRecord(TRecordBuffer Buffer) override;
  void OpenCursor(bool InfoQuery) override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() override { return FHandle > 0; }
  void InternalInitFieldDefs() override;
  void InternalHandleException() override {}
  void InternalRefresh() override;
  void InternalInsert() override;
  void InternalAddRecord(TRecordBuffer Buffer, bool Append) override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  bool GetCanModify() override { return FCanModify; }
  int32_t GetRecNo() override;
  int32_t GetRecordNo();
  int32_t GetRecordCount() override;
  bool IsSequenced() override;
  platform::data::TFieldClass GetFieldClass(TFieldType FieldType) override;
  TRecordBuffer GetStateBuffer() override;
  void RefreshInternalCalcFields(TRecordBuffer) override {}

  // ---- Services for the subclasses ----
  // The record information of a buffer (read and written byte-wise).
  TQvlRecInfo RecInfo(TRecordBuffer Buffer) const;
  void SetRecInfo(TRecordBuffer Buffer, const TQvlRecInfo& Info) const;
  int32_t BufferRecordNo(TRecordBuffer Buffer) const;
  // Reads the handle's current record into Buffer ("Fetching records").
  void ReadRecord(TRecordBuffer Buffer);
  // Raises for a negative Result with the context, in this data set's
  // session.
  void Check(int32_t Result, StringView Context, platform::rtl::FormatArgs Args = {}) const;
  // The database component as known (nullptr when none is resolved yet).
  TQvlDatabase* KnownDatabase() const { return FDatabase; }
  // An inactive data set lets go of its database component, as a change of
  // DatabaseName does: the next use looks it up again.
  void ForgetDatabase() {
    if (!Active()) FDatabase = nullptr;
  }
  // Finds or creates the database component and connects it.
  TQvlDatabase& ResolveDatabase();
  // Releases Buffer's blob-cache and relation-cache entries.
  void ReleaseCaches(TRecordBuffer Buffer);
  // The field's TRelations of Buffer, loaded when needed.
  TRelations& CachedRelations(TRecordBuffer Buffer, TField& Field);
  // The definition of a data field (nullptr for calculated fields).
  TQvlFieldDef* FieldDefOf(const TField& Field) const;

  // ---- State ----
  int32_t FHandle = 0;
  int16_t FTableLevel = 0;
  uint16_t FRecordSize = 0;
  uint16_t FBlobCacheOfs = 0;
  uint16_t FRelationCacheOfs = 0;
  uint16_t FRecInfoOfs = 0;
  uint16_t FRecBufSize = 0;
  int32_t FFilteredCount = -1;
  TQvlOutOfTable FOutOfTable = TQvlOutOfTable::ootNone;
  std::vector<uint8_t> FFieldBuffer;
  int32_t FCopyBase = 0;
  bool FCanModify = false;
  bool FFilterUpToDate = false;
  // Key buffers of the table component and the one dsSetKey edits.
  std::array<TRecBufPtr, 3> FKeyBuffers;
  int32_t FKeyIndex = 0;

 private:
  struct TBlobCacheEntry {
    std::vector<TQvlBlobItem> Items;
  };
  struct TRelationCacheEntry {
    std::vector<std::unique_ptr<TRelations>> Items;  // by field number
  };

  // Moves the handle to the record Value by record or sequence number
  // (Move) and shows it; a number the handle does not reach raises.
  void MoveToNumber(int32_t Value, int32_t (*Move)(int32_t TableHdl, int32_t Number));
  int32_t GetCacheIndex(TRecordBuffer Buffer, uint16_t Offset) const;
  void SetCacheIndex(TRecordBuffer Buffer, uint16_t Offset, int32_t Value) const;
  int32_t BlobIndexOf(const TField& Field) const;
  int32_t AcquireBlobEntry(TRecordBuffer Buffer);
  void ReleaseBlobEntry(TRecordBuffer Buffer);
  void ReleaseRelationEntry(TRecordBuffer Buffer);
  void FreeRelationCache();
  std::vector<uint8_t> ReadBlobFromEngine(TRecordBuffer Buffer, TField& Field);
  void ReadLinkedBlobFile(std::vector<uint8_t>& Data);
  void LoadRelations(TRecordBuffer Buffer, TField& Field, TRelations& Relations);
  void WriteBlobs();
  void WriteRelations();
  void WriteRelationText(TField& Field, const TQvlFieldDef& Def, const void* Buffer, TRecordBuffer Record);
  void WriteFieldValue(TField& Field, const TQvlFieldDef& Def, const void* Buffer, TRecordBuffer Record);
  // The record id for a link text; 0 for an unresolved text unless
  // RaiseUnresolved.
  int32_t ResolveLink(int16_t FieldNo, StringView Text, bool RaiseUnresolved = true);
  // The folder linked blob files are relative to.
  String BlobBaseFolder();
  bool ReadFieldValue(TField& Field, const TQvlFieldDef& Def, TRecordBuffer Record, void* Buffer);
  String LinkText(int16_t FieldNo, int32_t RecordId);
  void SetPositionFromBuffer(TRecordBuffer Buffer);
  void UpdateSequenceNumbers();
  TGetResult FetchRecord(TRecordBuffer Buffer, TGetMode Mode);
  void EndKeyEditing();

  String FDatabaseName;
  TQvlDatabase* FDatabase = nullptr;
  TQvlFilterMethod FFilterMethod = TQvlFilterMethod::tfeDefault;
  std::unique_ptr<TQvlFieldDefs> FFieldDefsQvl;
  std::unique_ptr<TQvlForeignKeyDefs> FForeignKeyDefs;
  bool FResolveAlways = false;
  bool FCacheBlobs = true;
  String FFilterW;
  String FWordFilter;
  std::vector<TBlobCacheEntry> FBlobCache;
  std::vector<int32_t> FFreeBlobEntries;
  std::vector<TRelationCacheEntry> FRelationCache;
  std::vector<int32_t> FFreeRelationEntries;
  // Blob item index per field number (-1: not a blob field).
  std::vector<int32_t> FBlobIndexByFieldNo;
  int32_t FBlobFieldCount = 0;
  // The handle's answer of the last fetch.
  int32_t FLastFetchResult = 0;

 public:

  // ---- searches, selections, expressions ----
  // Moves to the record that KeyValues (one value, or an array of one per
  // field) match in the ";"-separated KeyFields.
  bool Locate(StringView KeyFields, const platform::rtl::Variant& KeyValues,
              platform::data::TLocateOptions Options) override;
  // The values of ResultFields (";"-separated; an array for more than one)
  // of the record that KeyValues match, or null; the position is kept.
  platform::rtl::Variant Lookup(StringView KeyFields, const platform::rtl::Variant& KeyValues,
                                StringView ResultFields) override;
  // Selections: the handle's marks.
  void ActivateSelection();
  void AddToSelection(int32_t ARecordNo);
  void AddToSelection(StringView Filter);
  void RemoveFromSelection(int32_t ARecordNo);
  void RemoveFromSelection(StringView Filter);
  void IntersectSelection(StringView Filter);
  void ClearSelection();
  bool IsSelected(int32_t ARecordNo);
  // Assigns Expressions (split at commas outside quotes) to Fields (comma
  // text) in the records that satisfy Filter: the number of records.
  int32_t Replace(StringView Filter, StringView Fields, StringView Expressions);
  // Expression evaluated against the current record.
  platform::rtl::Variant CalcExpression(StringView Expression);
  // True when Condition holds for the current record.
  bool IsConditionValid(StringView Condition);

 protected:
  bool FindRecord(bool Restart, bool GoForward) override;
  // Finds the record that KeyValues match; with Move the handle stays on it.
  bool LocateRecord(StringView KeyFields, const platform::rtl::Variant& KeyValues, bool Move,
                    platform::data::TLocateOptions Options);
  // The condition that Locate hands to the handle; False when no record
  // can match (a text that is no value of an enumeration field).
  bool LocateCondition(StringView KeyFields, const platform::rtl::Variant& KeyValues,
                       platform::data::TLocateOptions Options, String& Condition);

 private:
  // Moves the handle by Delta (to the next marked record when Marked; from
  // the first or last with Restart) until OnFilterRecord, when assigned,
  // accepts the record: False when a move fails.
  bool MoveToAcceptedRecord(bool Restart, int32_t Delta, bool Marked);
  // Hands Filter to the handle's marks with Mode.
  void MarkByCondition(StringView Filter, int16_t Mode, StringView Context);
  // ---- end of searches ----
};

}  // namespace engine::components
