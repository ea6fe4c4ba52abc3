// Data sources and data links: a TDataSource passes its data set's notices
// to the links attached to it; a TDataLink follows the active record with a
// window of BufferCount buffers and turns the notices into virtual steps.
// TMasterDataLink watches master fields for a detail data set.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/data/Component.h"
#include "platform/data/DataSet.h"

namespace platform::data {

class TDataLink;

class TDataSource : public TComponent {
 public:
  TDataSource() = default;
  ~TDataSource() override;

  TDataSet* DataSet() const { return FDataSet; }
  // Raises "Zirkuläre Datenverbindungen sind nicht erlaubt" when dataSet's
  // master chain already runs through this source.
  void SetDataSet(TDataSet* dataSet);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value);
  bool AutoEdit() const { return FAutoEdit; }
  void SetAutoEdit(bool value) { FAutoEdit = value; }
  // The data set's state; dsInactive without an active data set or disabled.
  TDataSetState State() const { return FState; }
  // Starts editing when AutoEdit is set and the data set browses.
  void Edit();
  // True when dataSet's master chain runs through this source.
  bool IsLinkedTo(const TDataSet* dataSet) const;

  std::function<void(TDataSource&)> OnStateChange;
  std::function<void(TDataSource&, TField*)> OnDataChange;
  std::function<void(TDataSource&)> OnUpdateData;

 private:
  friend class TDataSet;
  friend class TDataLink;
  TDataSet* FDataSet = nullptr;
  bool FEnabled = true;
  bool FAutoEdit = true;
  TDataSetState FState = TDataSetState::dsInactive;
  std::vector<TDataLink*> FDataLinks;

  void DataEvent(TDataEvent event, intptr_t info);
  void UpdateState();
  int32_t MaxLinkBufferCount() const;
};

class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const { return FDataSource; }
  void SetDataSource(TDataSource* source);
  TDataSet* DataSet() const { return FDataSource != nullptr ? FDataSource->DataSet() : nullptr; }
  bool Active() const { return FActive; }
  bool Editing() const { return FEditing; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value);
  // The active record within this link's window of buffers.
  int32_t ActiveRecord() const;
  void SetActiveRecord(int32_t value);
  int32_t BufferCount() const { return FBufferCount; }
  // At least 1; the data set keeps as many buffers as its largest link.
  void SetBufferCount(int32_t value);
  // Records in this link's window.
  int32_t RecordCount() const;
  // Starts editing through the data source; true when editing.
  bool Edit();
  // Writes pending edits (UpdateData).
  void UpdateRecord();

 protected:
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  // distance: how many records the window moved (positive forwards).
  virtual void DataSetScrolled(int32_t) { DataSetChanged(); }
  virtual void EditingChanged() {}
  virtual void FocusControl(TField*) {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField*) {}
  virtual void UpdateData() {}

 private:
  friend class TDataSource;
  TDataSource* FDataSource = nullptr;
  int32_t FFirstRecord = 0;
  int32_t FBufferCount = 1;
  bool FActive = false;
  bool FEditing = false;
  bool FReadOnly = false;
  bool FUpdating = false;

  void DataEvent(TDataEvent event, intptr_t info);
  void UpdateState();
  void UpdateEditing();
  // Keeps the active record inside the window; returns how far it moved.
  int32_t UpdateRange();
};

// A link that serves a detail data set (GetDetailDataSet names it).
class TDetailDataLink : public TDataLink {
 public:
  virtual TDataSet* GetDetailDataSet() { return nullptr; }
};

// Watches the master fields named in FieldNames for a detail data set:
// OnMasterChange when the master moves or one of them changes,
// OnMasterDisable when the master closes or no fields are watched.
class TMasterDataLink : public TDetailDataLink {
 public:
  explicit TMasterDataLink(TDataSet* detail) : FDetail(detail) {}

  const String& FieldNames() const { return FFieldNames; }
  void SetFieldNames(StringView value);
  const std::vector<TField*>& Fields() const { return FFields; }
  TDataSet* GetDetailDataSet() override { return FDetail; }

  std::function<void(TMasterDataLink&)> OnMasterChange;
  std::function<void(TMasterDataLink&)> OnMasterDisable;

 protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override { ActiveChanged(); }
  void RecordChanged(TField* field) override;

 private:
  TDataSet* FDetail;
  String FFieldNames;
  std::vector<TField*> FFields;
};

}  // namespace platform::data
