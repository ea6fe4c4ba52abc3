// A small in-memory data set over the framework, for the framework's tests:
// rows are kept as record images plus blob bytes; the cursor is a row index
// (-1 before the first row, Count after the last). Record buffer: flag byte,
// row id (4 bytes), one has-value byte and the native value per data field,
// then the calculated area, which thus ends the buffer.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/data/DataLinks.h"
#include "platform/data/DataSet.h"
#include "platform/rtl/Stream.h"

namespace platform::data::test {

using platform::rtl::TStream;
using platform::rtl::TSeekOrigin;

// A stream over a byte vector it does not own.
class TBytesStream : public TStream {
 public:
  // The vector must outlive the stream. The callback is optional and runs at most once, from the
  // destructor.
  TBytesStream(std::vector<uint8_t>& bytes, std::function<void()> onWritten = {})
      : FBytes(bytes), FOnWritten(std::move(onWritten)) {}
  ~TBytesStream() override {
    // Reporting at the end, not on each Write, lets several writes count as one change and shows
    // the listener the finished content.
    if (FWritten && FOnWritten) FOnWritten();
  }
  int32_t Read(void* buffer, int32_t count) override {
    // With 5 bytes, position 3 and a count of 10, this gives 2. A position past the end would give
    // a negative number, which the clamp turns into 0.
    const int64_t n = std::clamp<int64_t>(static_cast<int64_t>(FBytes.size()) - FPos, 0, count);
    if (n > 0) std::memcpy(buffer, FBytes.data() + FPos, static_cast<size_t>(n));
    FPos += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void* buffer, int32_t count) override {
    // A write cuts off whatever lay behind the position: with 5 bytes and position 2, writing one
    // byte leaves 3. If the position is past the end, the gap is filled with zeros.
    FBytes.resize(static_cast<size_t>(FPos));
    const auto* p = static_cast<const uint8_t*>(buffer);
    FBytes.insert(FBytes.end(), p, p + count);
    FPos += count;
    FWritten = true;
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == TSeekOrigin::soBeginning ? 0
                         : origin == TSeekOrigin::soCurrent ? FPos
                                                             : static_cast<int64_t>(FBytes.size());
    // Held at 0 from below but not limited to the size, so a seek past the end is allowed.
    FPos = std::max<int64_t>(0, base + offset);
    return FPos;
  }

 private:
  std::vector<uint8_t>& FBytes;
  std::function<void()> FOnWritten;
  int64_t FPos = 0;
  bool FWritten = false;
};

struct TColumn {
  String Name;
  TFieldType Type;
  int32_t Size = 0;
  bool Required = false;
  bool ReadOnly = false;
};

class TMemDataSet : public TDataSet {
 public:
  // Row images are stored without these bytes, so copies between a buffer and an image start at
  // this offset.
  static constexpr int32_t kHeader = 5;

  explicit TMemDataSet(std::vector<TColumn> columns) : FColumns(std::move(columns)) {}
  // Closing has to happen in this destructor: once the base destructor runs, virtual calls no
  // longer reach the overrides of this class.
  ~TMemDataSet() override { CloseOnDestroy(); }

  int32_t RowCount() const { return static_cast<int32_t>(FRows.size()); }
  int32_t AllocCount() const { return FAllocs; }
  void SetReadOnly(bool value) { FReadOnly = value; }
  void SetMasterSource(TDataSource* source) { FMaster = source; }
  TDataSource* GetDataSource() const override { return FMaster; }
  TBookmarkFlag ActiveFlag() { return GetBookmarkFlag(ActiveBuffer()); }
  using TDataSet::ActiveRecord;
  using TDataSet::BufferCount;
  using TDataSet::CreateFields;
  using TDataSet::Resync;
  using TDataSet::UpdateCursorPos;
  using TDataSet::SetBookmarkSize;
  // When set, InternalClose fails once (for the exception hook).
  bool FailClose = false;

  // Fills the rows directly (closed or open: the caller refreshes).
  void AddRows(int32_t count, const std::function<void(TDataSet&)>& fill) {
    // Rows pass through Append, fill and Post, so fill can set fields by name. A closed data set
    // is opened here and stays open, standing on its first row.
    const bool wasActive = Active();
    if (!wasActive) Open();
    for (int32_t i = 0; i < count; ++i) {
      Append();
      fill(*this);
      Post();
    }
    First();
  }

  // A bookmark is the 4-byte id of a row, not its position, so it survives inserts and deletes
  // elsewhere.
  bool BookmarkValid(const void* bookmark) override {
    if (bookmark == nullptr) return false;
    int32_t id;
    std::memcpy(&id, bookmark, 4);
    return IndexOfId(id) >= 0;
  }

  // False means null. Fields without a data column go to the base class, and blobs count as null
  // when they have no bytes. A null buffer only asks whether there is a value.
  bool GetFieldData(TField& field, void* buffer) override {
    if (field.FieldNo() <= 0) return TDataSet::GetFieldData(field, buffer);
    TRecordBuffer record = GetStateBuffer();
    if (record == nullptr) return false;
    if (IsBlobType(field.DataType())) return !BlobOf(field, record).empty();
    const uint8_t* p = record + FOffsets[static_cast<size_t>(field.FieldNo())];
    if (p[0] == 0) return false;
    if (buffer != nullptr) std::memcpy(buffer, p + 1, static_cast<size_t>(field.DataSize()));
    return true;
  }
  using TDataSet::GetFieldData;

  void SetFieldData(TField& field, const void* buffer) override {
    if (field.FieldNo() <= 0) return TDataSet::SetFieldData(field, buffer);
    // Checked before the record is touched, so a refusal leaves the old value standing.
    CheckFieldWrite(field, buffer);
    TRecordBuffer record = GetStateBuffer();
    uint8_t* p = record + FOffsets[static_cast<size_t>(field.FieldNo())];
    // A null buffer clears the field: the has-value byte becomes 0 and the old value bytes are
    // zeroed as well.
    p[0] = buffer != nullptr ? 1 : 0;
    if (buffer != nullptr) std::memcpy(p + 1, buffer, static_cast<size_t>(field.DataSize()));
    else std::memset(p + 1, 0, static_cast<size_t>(field.DataSize()));
    // Comes last, so whoever is told of the change already reads the new value.
    FieldWritten(field);
  }
  using TDataSet::SetFieldData;

  std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode) override {
    TRecordBuffer record = GetStateBuffer();
    if (mode == TBlobStreamMode::bmRead) {
      // The copy lives in one member shared by all read streams; opening another replaces the
      // bytes under the first, so use one at a time.
      FReadCopy = record != nullptr ? BlobOf(field, record) : std::vector<uint8_t>();
      return std::make_unique<TBytesStream>(FReadCopy);
    }
    CheckFieldWrite(field, &field);
    std::vector<uint8_t>& pending = FPending[field.FieldNo()];
    // Opening for write empties the pending bytes at once, so a stream closed without any write
    // leaves the blob null. The callback holds a reference to the field, which must outlive the
    // stream.
    pending.clear();
    return std::make_unique<TBytesStream>(pending, [this, &field] { FieldWritten(field); });
  }

 protected:
  TRecBufPtr AllocRecBuf() override {
    ++FAllocs;
    // Sized from the current layout, so it must run after InternalOpen has set FRecordSize. The
    // calculated area follows the stored part.
    return std::make_unique<uint8_t[]>(static_cast<size_t>(FRecordSize + CalcFieldsSize()));
  }
  int32_t GetRecordSize() override { return FRecordSize; }
  bool IsCursorOpen() override { return FOpen; }
  bool GetCanModify() override { return !FReadOnly; }

  void InternalInitFieldDefs() override {
    // Emptied first, so that a repeated update does not add the columns twice.
    FieldDefs().Clear();
    for (const TColumn& c : FColumns) {
      TFieldDef& def = FieldDefs().Add(c.Name, c.Type, c.Size, c.Required);
      if (c.ReadOnly) def.SetAttributes(def.Attributes() | faReadonly);
    }
  }

  // The order matters: definitions first, then the fields made from them, then binding, and only
  // then the layout, which needs field numbers and data sizes.
  void InternalOpen() override {
    FOpen = true;
    FieldDefs().Update();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    // Indexed by field number, which starts at 1, hence the extra slot at 0.
    FOffsets.assign(static_cast<size_t>(FieldDefs().Count()) + 1, 0);
    int32_t offset = kHeader;
    for (int32_t i = 0; i < FieldCount(); ++i) {
      TField& field = Fields()[i];
      if (field.FieldNo() <= 0) continue;
      FOffsets[static_cast<size_t>(field.FieldNo())] = offset;
      // One has-value byte goes before each value. With a string of size 10 and then a smallint,
      // the offsets are 5 and 5 + 1 + 11 = 17, and the record ends at 17 + 1 + 2 = 20.
      offset += 1 + field.DataSize();
    }
    FRecordSize = offset;
    SetBookmarkSize(4);
    FPos = -1;
  }

  void InternalClose() override {
    FOpen = false;
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    if (FailClose) {
      // Reset before raising, so the next close succeeds. The cursor is already shut and the
      // fields are released by then.
      FailClose = false;
      DatabaseError(u"Schließen fehlgeschlagen", this);
    }
  }

  // Next and prior loop until a row passes the filter or the rows run out. A current read may not
  // move, so a filtered-out row gives grError instead.
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool) override {
    for (;;) {
      switch (mode) {
        case TGetMode::gmCurrent:
          if (FPos < 0) return TGetResult::grBOF;
          if (FPos >= RowCount()) return TGetResult::grEOF;
          break;
        case TGetMode::gmNext:
          // Stops at RowCount however often it is called. With 3 rows, reading on from index 2
          // parks at 3, and a later prior read returns index 2 again.
          if (FPos < RowCount()) ++FPos;
          if (FPos >= RowCount()) return TGetResult::grEOF;
          break;
        case TGetMode::gmPrior:
          if (FPos >= 0) --FPos;
          if (FPos < 0) return TGetResult::grBOF;
          break;
      }
      const TRow& row = FRows[static_cast<size_t>(FPos)];
      buffer[0] = static_cast<uint8_t>(TBookmarkFlag::bfCurrent);
      std::memcpy(buffer + 1, &row.Id, 4);
      std::memcpy(buffer + kHeader, row.Image.data(), row.Image.size());
      // Calculated before filtering, so a filter can also use calculated fields.
      GetCalcFields(buffer);
      if (DoFilterRecord(buffer)) return TGetResult::grOK;
      if (mode == TGetMode::gmCurrent) return TGetResult::grError;
    }
  }

  void InternalInitRecord(TRecordBuffer buffer) override {
    // Zero in each has-value byte makes all data fields null. Blob bytes left from an earlier edit
    // are dropped with them.
    std::memset(buffer, 0, static_cast<size_t>(FRecordSize));
    FPending.clear();
  }
  void GetBookmarkData(TRecordBuffer buffer, void* data) override { std::memcpy(data, buffer + 1, 4); }
  void SetBookmarkData(TRecordBuffer buffer, const void* data) override { std::memcpy(buffer + 1, data, 4); }
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override { return static_cast<TBookmarkFlag>(buffer[0]); }
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) override {
    buffer[0] = static_cast<uint8_t>(value);
  }
  void InternalFirst() override { FPos = -1; }
  void InternalLast() override { FPos = RowCount(); }
  void InternalGotoBookmark(const void* bookmark) override {
    int32_t id;
    std::memcpy(&id, bookmark, 4);
    const int32_t index = IndexOfId(id);
    // Raised before FPos changes, so a failed jump leaves the cursor where it was.
    if (index < 0) DatabaseError(SRecordNotFound, this);
    FPos = index;
  }
  void InternalSetToRecord(TRecordBuffer buffer) override { FPos = IndexOfId(IdOf(buffer)); }
  void InternalEdit() override { FPending.clear(); }
  void InternalCancel() override { FPending.clear(); }

  void InternalPost() override {
    // The base class goes first; if it raises, no row has been changed yet.
    TDataSet::InternalPost();
    TRecordBuffer buffer = ActiveBuffer();
    if (State() == TDataSetState::dsEdit) {
      // Found by id because the cursor may have moved since the record was read.
      TRow& row = FRows[static_cast<size_t>(IndexOfId(IdOf(buffer)))];
      StoreInto(row, buffer);
      FPos = IndexOfId(row.Id);
      return;
    }
    AddRow(buffer, GetBookmarkFlag(buffer) == TBookmarkFlag::bfEOF);
  }

  void InternalAddRecord(TRecordBuffer buffer, bool append) override { AddRow(buffer, append); }

  void InternalDelete() override {
    // FPos must stand on a row. Afterwards the same index names the row that followed; if the last
    // row was deleted, it equals the new count, the position after the end.
    FRows.erase(FRows.begin() + FPos);
    if (FPos >= RowCount()) FPos = RowCount();
  }

  int32_t GetRecordCount() override {
    if (!Filtered() || !OnFilterRecord()) return RowCount();
    int32_t count = 0;
    // Counting under a filter walks all rows, so the cursor is saved and restored, and a separate
    // buffer keeps the active record from being overwritten.
    const int32_t saved = FPos;
    auto buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(FRecordSize + CalcFieldsSize()));
    FPos = -1;
    while (GetRecord(buffer.get(), TGetMode::gmNext, true) == TGetResult::grOK) ++count;
    FPos = saved;
    return count;
  }

  int32_t GetRecNo() override {
    TRecordBuffer buffer = GetStateBuffer();
    // Counted from 1. An id that belongs to no row gives 0, and a missing buffer gives -1.
    return buffer == nullptr ? -1 : IndexOfId(IdOf(buffer)) + 1;
  }

 private:
  // Image holds the has-value bytes and values, without header or calculated fields. Blobs is
  // keyed by field number, and a missing key reads as null.
  struct TRow {
    int32_t Id = 0;
    std::vector<uint8_t> Image;
    std::map<int32_t, std::vector<uint8_t>> Blobs;
  };
  std::vector<TColumn> FColumns;
  std::vector<TRow> FRows;
  std::vector<int32_t> FOffsets;
  // Blob bytes written during the current edit or insert, keyed by field number. Posting copies
  // them into the row; cancelling drops them.
  std::map<int32_t, std::vector<uint8_t>> FPending;
  std::vector<uint8_t> FReadCopy;
  TDataSource* FMaster = nullptr;
  int32_t FRecordSize = kHeader;
  int32_t FPos = -1;
  // Only counts up, so the bookmark of a deleted row never matches a newer one. Starting at 1
  // keeps the id 0 of a zeroed buffer from matching any row.
  int32_t FNextId = 1;
  int32_t FAllocs = 0;
  bool FOpen = false;
  bool FReadOnly = false;

  static int32_t IdOf(TRecordBuffer buffer) {
    int32_t id;
    std::memcpy(&id, buffer + 1, 4);
    return id;
  }
  int32_t IndexOfId(int32_t id) const {
    for (size_t i = 0; i < FRows.size(); ++i)
      if (FRows[i].Id == id) return static_cast<int32_t>(i);
    return -1;
  }
  std::vector<uint8_t> BlobOf(const TField& field, TRecordBuffer record) {
    const bool editing = State() == TDataSetState::dsEdit || State() == TDataSetState::dsInsert;
    const auto pending = FPending.find(field.FieldNo());
    // Pending bytes belong to the record being edited; any other buffer gets the stored bytes of
    // its row.
    if (editing && record == ActiveBuffer() && pending != FPending.end()) return pending->second;
    const int32_t index = IndexOfId(IdOf(record));
    if (index < 0) return {};
    const auto& blobs = FRows[static_cast<size_t>(index)].Blobs;
    const auto it = blobs.find(field.FieldNo());
    return it == blobs.end() ? std::vector<uint8_t>() : it->second;
  }
  void StoreInto(TRow& row, TRecordBuffer buffer) {
    row.Image.assign(buffer + kHeader, buffer + FRecordSize);
    // Only blobs written in this edit are replaced; the others keep their stored bytes.
    for (auto& [fieldNo, bytes] : FPending) row.Blobs[fieldNo] = bytes;
    FPending.clear();
  }
  void AddRow(TRecordBuffer buffer, bool append) {
    TRow row;
    row.Id = FNextId++;
    StoreInto(row, buffer);
    int32_t at = RowCount();
    if (!append) {
      if (GetBookmarkFlag(buffer) == TBookmarkFlag::bfBOF) at = 0;
      else if (const int32_t before = IndexOfId(IdOf(buffer)); before >= 0) at = before;
    }
    FRows.insert(FRows.begin() + at, std::move(row));
    FPos = at;
  }
};

}  // namespace platform::data::test
