// TDataSet: the record-buffer model of the data-set framework. A subclass
// supplies a cursor (the Internal* steps, GetRecord, bookmarks, field data);
// the base keeps a ring of record buffers around the active record, the
// states, navigation, editing, calculated fields, filters by event, the
// change notices to data sources and the events.
//
// Buffer ring: BufferCount buffers show records (0 .. FRecordCount - 1 are
// valid) plus one spare. Logical buffer i lives in slot (FFirst + i) mod
// (BufferCount + 1), so scrolling by one record turns the ring by one slot
// and never copies a buffer. FCurrentRecord is the buffer whose record the
// cursor stands on (-1: unknown, UpdateCursorPos repositions it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/data/Component.h"
#include "platform/data/DataDefs.h"
#include "platform/data/DbErrors.h"
#include "platform/data/Fields.h"
#include "platform/rtl/Stream.h"
#include "platform/rtl/Variant.h"

namespace platform::data {

class TDataSource;

// The range dsEdit .. dsNewValue holds the states in which field values may
// be written (with dsInternalCalc); it is tested by comparison.
enum class TDataSetState : uint8_t {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening,
};
inline bool InEditRange(TDataSetState s) {
  return s >= TDataSetState::dsEdit && s <= TDataSetState::dsNewValue;
}

enum class TDataEvent : uint8_t {
  deFieldChange,     // info: the TField
  deRecordChange,    // info: the TField or 0
  deDataSetChange,
  deDataSetScroll,   // info: how far the buffers moved (a record at buffer i is now at i + info)
  deLayoutChange,
  deUpdateRecord,
  deUpdateState,
  deCheckBrowseMode,
  dePropertyChange,
  deFieldListChange,
  deFocusControl,    // info: the TField
};

enum class TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum class TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
enum class TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TResyncModeFlag : uint8_t { rmExact = 1, rmCenter = 2 };
using TResyncMode = uint8_t;
enum TLocateOption : uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = uint8_t;
enum TFilterOption : uint8_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using TFilterOptions = uint8_t;
enum class TDataAction : uint8_t { daFail, daAbort, daRetry };

// A bookmark: BookmarkSize bytes of the subclass's choosing; empty = none.
using TBookmark = std::vector<uint8_t>;
// A record buffer as the steps see it (owned by the data set).
using TRecordBuffer = uint8_t*;
using TRecBufPtr = std::unique_ptr<uint8_t[]>;

class TDataSet;
using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
using TFilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;
using TDataSetErrorEvent = std::function<void(TDataSet&, EDatabaseError&, TDataAction&)>;

class TDataSet : public TComponent {
 public:
  TDataSet();
  // A subclass closes in its own destructor (CloseOnDestroy): the steps that
  // closing calls are gone once this destructor runs.
  ~TDataSet() override;

  // --- Opening and state
  bool Active() const { return FState != TDataSetState::dsInactive && FState != TDataSetState::dsOpening; }
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return FState; }
  bool Modified() const { return FModified; }
  bool CanModify() { return GetCanModify(); }
  bool AutoCalcFields() const { return FAutoCalcFields; }
  void SetAutoCalcFields(bool value) { FAutoCalcFields = value; }

  // --- Navigation
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  // Returns the number of records actually moved (negative backwards).
  int32_t MoveBy(int32_t distance);
  bool Bof() const { return FBOF; }
  bool Eof() const { return FEOF; }
  bool IsEmpty() const { return FBOF && FEOF; }
  int32_t RecordCount() { CheckActive(); return GetRecordCount(); }
  int32_t RecNo() { return GetRecNo(); }
  virtual void SetRecNo(int32_t) {}

  // --- Bookmarks
  int32_t BookmarkSize() const { return FBookmarkSize; }
  // The active record's bookmark; empty when there is none.
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const void* bookmark);
  // -1, 0 or 1; a missing bookmark sorts after every other.
  virtual int32_t CompareBookmarks(const void* bookmark1, const void* bookmark2);

  // --- Editing
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  // Adds a record with the values in field order in one step (empty
  // variants leave a field as it is, null clears it).
  void AppendRecord(const std::vector<Variant>& values) { InsertAppendRecord(values, true); }
  void InsertRecord(const std::vector<Variant>& values) { InsertAppendRecord(values, false); }
  void SetFields(const std::vector<Variant>& values);
  // Posts a modified record, cancels an unmodified one, ends key editing.
  void CheckBrowseMode();
  // Makes controls write pending edits (requires an editing state).
  void UpdateRecord();
  void Refresh();

  // --- Searching
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool Found() const { return FFound; }
  virtual bool Locate(StringView keyFields, const Variant& keyValues, TLocateOptions options);
  virtual Variant Lookup(StringView keyFields, const Variant& keyValues, StringView resultFields);

  // --- Fields and definitions
  TFields& Fields() { return FFields; }
  int32_t FieldCount() const { return FFields.Count(); }
  TField* FindField(StringView name) const { return FFields.FindField(name); }
  TField& FieldByName(StringView name) const { return FFields.FieldByName(name); }
  // The fields named in a ";"-separated list; raises for an unknown name.
  void GetFieldList(std::vector<TField*>& list, StringView fieldNames) const;
  // Adds a persistent field (before opening); the data set owns it.
  TField& AddField(std::unique_ptr<TField> field, StringView fieldName,
                   TFieldKind kind = TFieldKind::fkData);
  bool DefaultFields() const { return FDefaultFields; }
  TFieldDefs& FieldDefs() { return *FFieldDefs; }
  TCheckConstraints& Constraints() { return *FConstraints; }

  // --- Field values of the state buffer. The base answers calculated fields
  // (field number 0 or less) from the calculated area; data fields are the
  // subclass's. The NativeFormat overloads convert dates and times from and
  // to TDateTime (8 bytes) when NativeFormat is false.
  virtual bool GetFieldData(TField& field, void* buffer);
  virtual bool GetFieldData(TField& field, void* buffer, bool nativeFormat);
  virtual void SetFieldData(TField& field, const void* buffer);
  virtual void SetFieldData(TField& field, const void* buffer, bool nativeFormat);
  // A stream on a blob field of the state buffer; nullptr when the data set
  // keeps no blobs.
  virtual std::unique_ptr<platform::rtl::TStream> CreateBlobStream(TField& field, TBlobStreamMode mode);
  // Reads the cursor's current record into buffer; false when there is none.
  virtual bool GetCurrentRecord(TRecordBuffer buffer);

  // --- Filters
  bool Filtered() const { return FFiltered; }
  virtual void SetFiltered(bool value) { FFiltered = value; }
  const String& Filter() const { return FFilterText; }
  virtual void SetFilterText(StringView value) { FFilterText = String(value); }
  TFilterOptions FilterOptions() const { return FFilterOptions; }
  virtual void SetFilterOptions(TFilterOptions value) { FFilterOptions = value; }
  const TFilterRecordEvent& OnFilterRecord() const { return FOnFilterRecord; }
  virtual void SetOnFilterRecord(TFilterRecordEvent value) { FOnFilterRecord = std::move(value); }

  // --- Controls: notices to data sources are held while disabled and sent as
  // one change notice by the last EnableControls.
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return FDisableCount > 0; }
  // True when source's data set is this one or is linked (master chain) to it.
  bool IsLinkedTo(const TDataSource* source) const;
  virtual TDataSource* GetDataSource() const { return nullptr; }

  // --- Provider support (answers of the plain data set)
  virtual void PSReset() { First(); }
  virtual String PSGetKeyFields();
  virtual String PSGetTableName() { return {}; }
  virtual String PSGetQuoteChar() { return u"\""; }
  virtual bool PSIsSQLBased() { return false; }
  virtual bool PSIsSQLSupported() { return false; }
  virtual TParams* PSGetParams() { return nullptr; }
  virtual void PSSetParams(const TParams&) {}
  virtual int32_t PSExecuteStatement(StringView, const TParams*) { return 0; }

  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent BeforeRefresh, AfterRefresh;
  TDataSetNotifyEvent OnCalcFields, OnNewRecord;
  TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;

 protected:
  // ------------------------------------------------------------------
  // Steps a subclass implements
  virtual TRecBufPtr AllocRecBuf() = 0;
  virtual void FreeRecBuf(TRecBufPtr& buffer) { buffer.reset(); }
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) = 0;
  // Bytes of a record buffer before the calculated area.
  virtual int32_t GetRecordSize() = 0;
  virtual void InternalInitRecord(TRecordBuffer buffer) = 0;
  virtual void GetBookmarkData(TRecordBuffer buffer, void* data) = 0;
  virtual void SetBookmarkData(TRecordBuffer buffer, const void* data) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) = 0;
  virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalGotoBookmark(const void* bookmark) = 0;
  virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual void InternalDelete() = 0;
  virtual void InternalAddRecord(TRecordBuffer buffer, bool append) = 0;

  // Steps with a default
  virtual void InitRecord(TRecordBuffer buffer);  // InternalInitRecord, calculated area cleared, bfInserted
  virtual void ClearCalcFields(TRecordBuffer buffer);
  virtual void OpenCursor(bool infoQuery);
  virtual void CloseCursor();
  virtual void InternalHandleException();
  virtual void InternalRefresh() {}
  virtual void InternalInsert() {}
  virtual void InternalEdit() {}
  virtual void InternalPost();  // checks required fields
  virtual void InternalCancel() {}
  virtual bool GetCanModify() { return true; }
  virtual int32_t GetRecNo() { return -1; }
  virtual int32_t GetRecordCount() { return -1; }
  virtual bool IsSequenced() { return true; }
  // Moves to the first/last/next/prior record that GetRecord delivers (the
  // subclass's filter included); Found tells the result.
  virtual bool FindRecord(bool restart, bool goForward);
  virtual TFieldClass GetFieldClass(TFieldType fieldType);
  virtual void DataEvent(TDataEvent event, intptr_t info);
  virtual void DataConvert(TField& field, const void* source, void* dest, bool toNative);
  virtual void RefreshInternalCalcFields(TRecordBuffer) {}
  // Computes the calculated fields of buffer (called after a record is read).
  virtual void GetCalcFields(TRecordBuffer buffer);
  virtual void CalculateFields(TRecordBuffer buffer);
  // The buffer that field access uses in the current state.
  virtual TRecordBuffer GetStateBuffer();
  virtual void DoBeforeScroll();
  virtual void DoAfterScroll();
  virtual void DoOnNewRecord();

  // ------------------------------------------------------------------
  // Services for subclasses
  void CheckActive() const;
  void CheckInactive() const;
  void CheckCanModify();
  void SetState(TDataSetState value);
  void SetModified(bool value) { FModified = value; }
  void SetBookmarkSize(int32_t value) { FBookmarkSize = value; }
  void SetFound(bool value) { FFound = value; }
  void UpdateCursorPos();
  void CursorPosChanged() { FCurrentRecord = -1; }
  void Resync(TResyncMode mode);
  void ClearBuffers();
  void UpdateBufferCount();
  TRecordBuffer ActiveBuffer() const { return FRecordCount > 0 ? Buffers(FActiveRecord) : nullptr; }
  TRecordBuffer CalcBuffer() const { return FCalcBuffer; }
  TRecordBuffer TempBuffer() const { return FSlots.empty() ? nullptr : Buffers(FRecordCount); }
  TRecordBuffer FilterBuffer() const { return FFilterBuffer; }
  // Logical buffer index (0 .. BufferCount).
  TRecordBuffer Buffers(int32_t index) const;
  int32_t BufferCount() const { return FBufferCount; }
  int32_t ActiveRecord() const { return FActiveRecord; }
  int32_t CurrentRecord() const { return FCurrentRecord; }
  int32_t BufferedRecords() const { return FRecordCount; }
  int32_t CalcFieldsSize() const { return FCalcFieldsSize; }
  // Field list from the definitions, binding to columns and calculated offsets.
  void CreateFields();
  void DestroyFields();
  void BindFields(bool binding);
  // Reads the field definitions (opening the cursor for that when closed).
  void InitFieldDefs();
  // The calculated area of record: has-value byte then DataSize bytes.
  bool GetCalcFieldData(const TField& field, TRecordBuffer record, void* target);
  void SetCalcFieldData(const TField& field, TRecordBuffer record, const void* source);
  // Checks before a value is written: state, required, read-only, validation.
  void CheckFieldWrite(TField& field, const void* buffer);
  // After a value was written: the field-change notice (unless calculating or filtering).
  void FieldWritten(TField& field);
  // Offers buffer to OnFilterRecord (state dsFilter) when filtered, or
  // always when asked to; true when accepted (or when there is no event).
  bool DoFilterRecord(TRecordBuffer buffer, bool always = false);
  // For subclass destructors: closes, handing a failure to InternalHandleException.
  void CloseOnDestroy() noexcept;

 private:
  friend class TField;
  friend class TTempState;
  friend class TDataSource;
  friend class TDataLink;

  TDataSetState FState = TDataSetState::dsInactive;
  bool FModified = false;
  bool FBOF = true;
  bool FEOF = true;
  bool FFound = false;
  bool FAutoCalcFields = true;
  bool FDefaultFields = false;
  bool FFiltered = false;
  bool FInternalOpenComplete = false;
  String FFilterText;
  TFilterOptions FFilterOptions = 0;
  TFilterRecordEvent FOnFilterRecord;
  int32_t FBookmarkSize = 0;
  int32_t FCalcFieldsSize = 0;
  int32_t FDisableCount = 0;
  int32_t FTempStateDepth = 0;
  bool FHeldChange = false;
  bool FHeldStateChange = false;
  TDataSetState FHeldState = TDataSetState::dsInactive;

  // The ring: BufferCount + 1 slots, logical 0 at slot FFirst.
  std::vector<TRecBufPtr> FSlots;
  int32_t FFirst = 0;
  int32_t FBufferCount = 0;
  int32_t FRecordCount = 0;
  int32_t FActiveRecord = 0;
  int32_t FCurrentRecord = -1;
  TRecordBuffer FCalcBuffer = nullptr;
  TRecordBuffer FFilterBuffer = nullptr;

  TFields FFields;
  std::unique_ptr<TFieldDefs> FFieldDefs;
  std::unique_ptr<TCheckConstraints> FConstraints;
  std::vector<TDataSource*> FDataSources;

  // Ring operations
  int32_t SlotOf(int32_t index) const;
  void SetBufferCount(int32_t value);
  void NormalizeRing();
  void MoveBuffer(int32_t from, int32_t to);
  void ActivateBuffers();
  void SetCurrentRecord(int32_t index);
  bool GetNextRecord();
  bool GetPriorRecord();
  int32_t GetNextRecords();
  int32_t GetPriorRecords();
  void FreeAllBuffers();

  void DoInternalOpen();
  void BeginInsertAppend();
  void EndInsertAppend();
  void InsertAppendRecord(const std::vector<Variant>& values, bool append);
  void ApplyDefaultExpressions();
  void CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& onError);
  void CheckRequiredFields();
  void NotifySources(TDataEvent event, intptr_t info);
  TDataSetState SetTempState(TDataSetState value);
  void RestoreState(TDataSetState value);
  static void Fire(const TDataSetNotifyEvent& event, TDataSet& dataSet) {
    if (event) event(dataSet);
  }
};

// A temporary state for the life of the guard (field access to the calc,
// filter or key buffers); notices to data sources are held meanwhile.
class TTempState {
 public:
  TTempState(TDataSet& dataSet, TDataSetState state)
      : FDataSet(dataSet), FSaved(dataSet.SetTempState(state)) {}
  ~TTempState() { FDataSet.RestoreState(FSaved); }
  TTempState(const TTempState&) = delete;
  TTempState& operator=(const TTempState&) = delete;

 private:
  TDataSet& FDataSet;
  TDataSetState FSaved;
};

}  // namespace platform::data
