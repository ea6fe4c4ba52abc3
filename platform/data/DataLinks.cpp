// Data sources pass notices to links; links keep their window of buffers.
#include "platform/data/DataLinks.h"

#include <algorithm>

namespace platform::data {

// ---------------------------------------------------------------------------
// TDataSource

TDataSource::~TDataSource() {
  // Carries data set events through a source to its links and keeps, for each link, a window onto
  // the data set's record buffers. TDataSource::DataEvent serves the links first and its own
  // handlers after them, and a link adjusts its window before it calls its virtual hook. State
  // takes a separate path: UpdateState stores it in the source, then each link derives its active
  // and editing flags from it. A master link also resolves field names and tells its owner's
  // detail data set when the master values change.
  Destroying();
  SetDataSet(nullptr);
  const std::vector<TDataLink*> links = FDataLinks;
  // The links are already inactive, because a source without a data set has the state dsInactive,
  // so cutting the pointer is enough.
  for (TDataLink* link : links) link->FDataSource = nullptr;
}

bool TDataSource::IsLinkedTo(const TDataSet* dataSet) const {
  // Follows the chain from a data set to its source and on to that source's data set. If a detail
  // reads from this source, giving this source the detail as its data set would close a ring, and
  // the result is true. The list of visited sets ends the walk in a ring that does not contain
  // this source.
  std::vector<const TDataSet*> seen;
  while (dataSet != nullptr) {
    const TDataSource* source = dataSet->GetDataSource();
    if (source == nullptr) return false;
    if (source == this) return true;
    if (std::find(seen.begin(), seen.end(), dataSet) != seen.end()) return false;
    seen.push_back(dataSet);
    dataSet = source->DataSet();
  }
  return false;
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet == FDataSet) return;
  if (IsLinkedTo(dataSet)) DatabaseError(SCircularDataLink, this);
  if (FDataSet != nullptr) {
    auto& sources = FDataSet->FDataSources;
    sources.erase(std::remove(sources.begin(), sources.end(), this), sources.end());
  }
  TDataSet* old = FDataSet;
  FDataSet = dataSet;
  if (dataSet != nullptr) dataSet->FDataSources.push_back(this);
  // Both lists and FDataSet are switched before this, so the links see the new data set when they
  // update.
  UpdateState();
  // The old data set may keep fewer buffers now.
  if (old != nullptr && !old->HasState(csDestroying)) old->UpdateBufferCount();
}

void TDataSource::SetEnabled(bool value) {
  if (value == FEnabled) return;
  FEnabled = value;
  UpdateState();
}

void TDataSource::Edit() {
  // FDataSet cannot be null here, since UpdateState gives dsInactive without one.
  if (FAutoEdit && FState == TDataSetState::dsBrowse) FDataSet->Edit();
}

void TDataSource::UpdateState() {
  const TDataSetState state =
      FEnabled && FDataSet != nullptr ? FDataSet->State() : TDataSetState::dsInactive;
  const bool changed = state != FState;
  FState = state;
  const std::vector<TDataLink*> links = FDataLinks;
  // The links update even when the state is unchanged, because the data set behind it may be
  // another; only OnStateChange depends on a change.
  for (TDataLink* link : links) link->UpdateState();
  if (changed && OnStateChange) OnStateChange(*this);
}

int32_t TDataSource::MaxLinkBufferCount() const {
  int32_t count = 0;
  for (const TDataLink* link : FDataLinks)
    if (link->Active()) count = std::max(count, link->BufferCount());
  return count;
}

void TDataSource::DataEvent(TDataEvent event, intptr_t info) {
  // This comes before the test for dsInactive, or an inactive source could not become active
  // again.
  if (event == TDataEvent::deUpdateState) return UpdateState();
  if (FState == TDataSetState::dsInactive) return;
  const std::vector<TDataLink*> links = FDataLinks;
  for (TDataLink* link : links) link->DataEvent(event, info);
  switch (event) {
    case TDataEvent::deFieldChange:
      if (OnDataChange) OnDataChange(*this, reinterpret_cast<TField*>(info));
      break;
    case TDataEvent::deRecordChange:
    case TDataEvent::deDataSetChange:
    case TDataEvent::deDataSetScroll:
    case TDataEvent::deLayoutChange:
      if (OnDataChange) OnDataChange(*this, nullptr);
      break;
    case TDataEvent::deUpdateRecord:
      if (OnUpdateData) OnUpdateData(*this);
      break;
    default: break;
  }
}

// ---------------------------------------------------------------------------
// TDataLink

TDataLink::~TDataLink() {
  // No virtual steps here: the derived link is already gone.
  if (FDataSource == nullptr) return;
  auto& links = FDataSource->FDataLinks;
  // The link leaves the list first, so that MaxLinkBufferCount no longer includes it when
  // UpdateBufferCount runs.
  links.erase(std::remove(links.begin(), links.end(), this), links.end());
  TDataSet* dataSet = FDataSource->DataSet();
  FDataSource = nullptr;
  if (FActive && dataSet != nullptr && !dataSet->HasState(csDestroying)) dataSet->UpdateBufferCount();
}

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == FDataSource) return;
  if (FDataSource != nullptr) {
    auto& links = FDataSource->FDataLinks;
    links.erase(std::remove(links.begin(), links.end(), this), links.end());
  }
  // Read while FDataSource still names the old source.
  TDataSet* old = DataSet();
  FDataSource = source;
  if (source != nullptr) source->FDataLinks.push_back(this);
  UpdateState();
  if (old != nullptr && old != DataSet()) old->UpdateBufferCount();
}

void TDataLink::SetReadOnly(bool value) {
  if (value == FReadOnly) return;
  FReadOnly = value;
  UpdateEditing();
}

void TDataLink::UpdateState() {
  const bool active = FDataSource != nullptr && FDataSource->State() != TDataSetState::dsInactive;
  if (active != FActive) {
    FActive = active;
    if (active) {
      // FActive is already true, so MaxLinkBufferCount includes this link during the call. The
      // window then starts at 0 and moves only as far as the active record requires.
      DataSet()->UpdateBufferCount();
      FFirstRecord = 0;
      UpdateRange();
    }
    ActiveChanged();
  }
  // Needed even when FActive stays the same, as a step from browsing to editing changes only this
  // flag.
  UpdateEditing();
}

void TDataLink::UpdateEditing() {
  bool editing = false;
  if (FActive && !FReadOnly) {
    const TDataSetState state = FDataSource->State();
    editing = state == TDataSetState::dsEdit || state == TDataSetState::dsInsert ||
              state == TDataSetState::dsSetKey;
  }
  if (editing == FEditing) return;
  FEditing = editing;
  EditingChanged();
}

// Returns how far the start of the window moved. With 5 rows, 10 records, the active record at 7
// and the start at 0, the start becomes 7 - 5 + 1 = 3, rows 3 to 7 are covered and the result is
// 3.
int32_t TDataLink::UpdateRange() {
  const TDataSet* dataSet = DataSet();
  const int32_t old = FFirstRecord;
  const int32_t active = dataSet->FActiveRecord;
  // Fill the window when the records allow, with the active record inside.
  FFirstRecord = std::min(FFirstRecord, std::max(0, dataSet->FRecordCount - FBufferCount));
  FFirstRecord = std::max(FFirstRecord, active - FBufferCount + 1);
  // The start may not lie past the active record: with the start at 5 and the active record at 2,
  // it becomes 2.
  FFirstRecord = std::max(0, std::min(FFirstRecord, active));
  return FFirstRecord - old;
}

void TDataLink::SetBufferCount(int32_t value) {
  // A window has at least one row, so a request for 0 is stored as 1.
  value = std::max(value, 1);
  if (value == FBufferCount) return;
  FBufferCount = value;
  if (FActive) {
    DataSet()->UpdateBufferCount();
    UpdateRange();
  }
}

int32_t TDataLink::ActiveRecord() const {
  // The position counts from the start of the window: active record 7 with the start at 3 gives 4.
  return FActive ? DataSet()->FActiveRecord - FFirstRecord : 0;
}

void TDataLink::SetActiveRecord(int32_t value) {
  if (!FActive) return;
  TDataSet* dataSet = DataSet();
  if (dataSet->FRecordCount == 0) return;
  // The reverse of ActiveRecord: row 2 with the start at 3 selects buffer 5, kept within the
  // records present.
  dataSet->FActiveRecord = std::clamp(value + FFirstRecord, 0, dataSet->FRecordCount - 1);
}

int32_t TDataLink::RecordCount() const {
  if (!FActive) return 0;
  // With 10 records, the start at 3 and 5 rows, 7 records remain and the result is 5.
  return std::clamp(DataSet()->FRecordCount - FFirstRecord, 0, FBufferCount);
}

bool TDataLink::Edit() {
  if (!FReadOnly && FDataSource != nullptr) FDataSource->Edit();
  // Read after the request, so it tells whether the link is now editing, not whether an edit was
  // asked for.
  return FEditing;
}

void TDataLink::UpdateRecord() {
  FUpdating = true;
  // The destructor clears the flag even when UpdateData throws; a flag left set would mute
  // RecordChanged for good.
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{FUpdating};
  UpdateData();
}

void TDataLink::DataEvent(TDataEvent event, intptr_t info) {
  if (!FActive) return;
  switch (event) {
    case TDataEvent::deFieldChange:
    case TDataEvent::deRecordChange:
      if (!FUpdating) RecordChanged(reinterpret_cast<TField*>(info));
      break;
    case TDataEvent::deDataSetChange:
      UpdateRange();
      DataSetChanged();
      break;
    case TDataEvent::deDataSetScroll: {
      // The buffers moved by info; the window follows them, then the range
      // rule moves it by the distance the link reports.
      FFirstRecord += static_cast<int32_t>(info);
      // With 10 records, 5 rows, the start at 5, the active record at 9 and info -1, the start
      // goes to 4, UpdateRange brings it back to 5 and the link is told 1.
      DataSetScrolled(UpdateRange());
      break;
    }
    case TDataEvent::deLayoutChange:
      UpdateRange();
      LayoutChanged();
      break;
    case TDataEvent::deUpdateRecord: UpdateRecord(); break;
    case TDataEvent::deCheckBrowseMode: CheckBrowseMode(); break;
    case TDataEvent::deFocusControl: FocusControl(reinterpret_cast<TField*>(info)); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------
// TMasterDataLink

void TMasterDataLink::SetFieldNames(StringView value) {
  if (value == FFieldNames) return;
  FFieldNames = String(value);
  // Runs the same steps as a change of activity, which resolves the new names and informs the
  // detail.
  ActiveChanged();
}

void TMasterDataLink::ActiveChanged() {
  FFields.clear();
  if (Active()) {
    try {
      DataSet()->GetFieldList(FFields, FFieldNames);
    } catch (...) {
      // A failed lookup may leave part of the list, and RecordChanged would act on it.
      FFields.clear();
      throw;
    }
  }
  if (FDetail == nullptr || !FDetail->Active() || FDetail->HasState(csDestroying)) return;
  if (Active() && !FFields.empty()) {
    // An active master with no fields counts as disabled and takes the other branch.
    if (OnMasterChange) OnMasterChange(*this);
  } else if (OnMasterDisable) {
    OnMasterDisable(*this);
  }
}

void TMasterDataLink::CheckBrowseMode() {
  if (FDetail != nullptr && FDetail->Active()) FDetail->CheckBrowseMode();
}

void TMasterDataLink::RecordChanged(TField* field) {
  if (DataSource()->State() == TDataSetState::dsSetKey || FDetail == nullptr || !FDetail->Active() ||
      FFields.empty() || !OnMasterChange)
    return;
  // A null field stands for the whole record; a single field matters only when it is one of the
  // linking fields.
  if (field == nullptr || std::find(FFields.begin(), FFields.end(), field) != FFields.end())
    OnMasterChange(*this);
}

}  // namespace platform::data
