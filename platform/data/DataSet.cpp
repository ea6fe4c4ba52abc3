// The data set's buffer ring, states, navigation, editing, calculated
// fields, filter events and notices to data sources.
#include "platform/data/DataSet.h"

#include <algorithm>
#include <cstring>

#include "platform/data/ApplicationHook.h"
#include "platform/data/DataLinks.h"
#include "platform/rtl/Exception.h"

namespace platform::data {

using platform::rtl::EAbort;

namespace {

// Runs a clean-up at scope exit (also when unwinding).
template <class F>
class TFinally {
 public:
  // Takes over a callable and runs it from the destructor, so the action happens on return and on
  // exception alike. Declare the guard before the step it must follow.
  explicit TFinally(F f) : FAction(std::move(f)) {}
  ~TFinally() { FAction(); }
  // Copying is ruled out because a second copy would run the action twice.
  TFinally(const TFinally&) = delete;
  TFinally& operator=(const TFinally&) = delete;

 private:
  F FAction;
};

}  // namespace

TDataSet::TDataSet()
    : FFields(this),
      FFieldDefs(std::make_unique<TFieldDefs>(this)),
      FConstraints(std::make_unique<TCheckConstraints>(this)) {
  // Both callbacks hang on the definitions this data set creates. The first lets them be filled
  // from the store through InitFieldDefs, and the second marks them as out of date after a change.
  // The first captures this, so it must not be called after the data set has gone.
  FFieldDefs->OnUpdateDefs = [this](TDefCollection&) { InitFieldDefs(); };
  FFieldDefs->OnChange = [](TDefCollection& defs, TCollectionItem*) { defs.SetUpdated(false); };
}

TDataSet::~TDataSet() {
  Destroying();
  // Data sources forget this data set; their links go inactive.
  const std::vector<TDataSource*> sources = FDataSources;
  // The loop walks a copy because SetDataSet(nullptr) detaches the source, which may change
  // FDataSources while it runs.
  for (TDataSource* source : sources) source->SetDataSet(nullptr);
}

// Closes for a destructor, where no exception may escape. A failure in Close goes to
// InternalHandleException, and the inner catch swallows whatever that handler throws in turn,
// since leaving a noexcept function by exception would end the program.
void TDataSet::CloseOnDestroy() noexcept {
  try {
    Close();
  } catch (...) {
    try {
      InternalHandleException();
    } catch (...) {
    }
  }
}

void TDataSet::InternalHandleException() { ApplicationHandleException(); }

// ---------------------------------------------------------------------------
// Opening and closing

void TDataSet::SetActive(bool value) {
  // Setting the value it already has fires no events and touches no cursor.
  if (value == Active()) return;
  if (value) {
    Fire(BeforeOpen, *this);
    // Assigned directly, not through SetState, so the sources hear nothing until the data set
    // really browses.
    FState = TDataSetState::dsOpening;
    try {
      OpenCursor(false);
    } catch (...) {
      FState = TDataSetState::dsInactive;
      try {
        // Gives back whatever the failed opening had already acquired, so CloseCursor has to cope
        // with a half-opened cursor. Its own errors are swallowed so that the rethrow below
        // reports the first cause.
        CloseCursor();
      } catch (...) {
      }
      throw;
    }
    // SetState ignores a value that equals the present one. Going through dsInactive guarantees
    // that it sees a change and sends deUpdateState, whatever state the opening steps left behind.
    FState = TDataSetState::dsInactive;
    SetState(TDataSetState::dsBrowse);
    Fire(AfterOpen, *this);
  } else {
    Fire(BeforeClose, *this);
    // The sources hear of the closing while the record buffers still exist; CloseCursor frees them
    // only afterwards.
    SetState(TDataSetState::dsInactive);
    CloseCursor();
    Fire(AfterClose, *this);
  }
}

// With infoQuery the subclass only reads its field definitions, and no buffers are set up.
// Otherwise this is the full opening with a filled window.
void TDataSet::OpenCursor(bool infoQuery) {
  if (infoQuery) InternalInitFieldDefs();
  else DoInternalOpen();
}

void TDataSet::DoInternalOpen() {
  // Has to be noted before InternalOpen, because after that step the list may hold fields created
  // during the opening.
  FDefaultFields = FFields.Count() == 0;
  InternalOpen();
  // UpdateBufferCount returns at once while this flag is false, so it must be set before the ring
  // is sized.
  FInternalOpenComplete = true;
  UpdateBufferCount();
  ClearBuffers();
  // Fills the window from wherever InternalOpen left the cursor: with no records buffered,
  // GetNextRecord does not reposition it first.
  GetNextRecords();
  // ActivateBuffers cleared both flags when the first record arrived, so they are set again here.
  // An empty data set ends up with FBOF and FEOF both true.
  FBOF = true;
  FEOF = FRecordCount == 0;
}

// Frees the buffers before InternalClose, while the subclass still has the cursor they were
// allocated for. It also serves failed openings and the short opening in InitFieldDefs.
void TDataSet::CloseCursor() {
  FreeAllBuffers();
  FInternalOpenComplete = false;
  InternalClose();
}

void TDataSet::InitFieldDefs() {
  if (IsCursorOpen()) return InternalInitFieldDefs();
  // The guard stands before OpenCursor so that the cursor is closed again even when reading the
  // definitions raises.
  TFinally close([this] { CloseCursor(); });
  OpenCursor(true);
}

void TDataSet::CheckActive() const {
  if (FState == TDataSetState::dsInactive) DatabaseError(SDataSetClosed, this);
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError(SDataSetOpen, this);
}

void TDataSet::CheckCanModify() {
  if (!CanModify()) DatabaseError(SDataSetReadOnly, this);
}

void TDataSet::SetState(TDataSetState value) {
  // Without a change there is no notice, and FModified keeps its value.
  if (value == FState) return;
  FState = value;
  // A new state starts unmodified. CheckBrowseMode relies on this to tell a touched record from an
  // untouched one.
  FModified = false;
  DataEvent(TDataEvent::deUpdateState, 0);
}

// Switches the state without a notice and raises the depth that makes NotifySources hold back
// everything but requests. Pass the returned state to RestoreState; calls may nest as long as they
// are undone in reverse order.
TDataSetState TDataSet::SetTempState(TDataSetState value) {
  const TDataSetState saved = FState;
  FState = value;
  ++FTempStateDepth;
  return saved;
}

void TDataSet::RestoreState(TDataSetState value) {
  FState = value;
  --FTempStateDepth;
}

// ---------------------------------------------------------------------------
// The buffer ring

int32_t TDataSet::SlotOf(int32_t index) const {
  // Maps a window index to a slot, counting from FFirst and wrapping at the end. With 4 slots and
  // FFirst = 3, index 2 gives (3 + 2) % 4 = slot 1. FSlots must not be empty, as the remainder
  // would divide by zero.
  return (FFirst + index) % static_cast<int32_t>(FSlots.size());
}

TRecordBuffer TDataSet::Buffers(int32_t index) const {
  // Index FBufferCount is valid on purpose: the ring has one slot more than the window, and that
  // spare takes the next record read. Anything beyond it, or a closed data set, yields nullptr.
  if (FSlots.empty() || index < 0 || index > FBufferCount) return nullptr;
  return FSlots[static_cast<size_t>(SlotOf(index))].get();
}

// Rotates the slots until window index and slot number agree. SetBufferCount needs this because it
// adds and removes slots at the end of the vector, which must then also be the end of the window.
void TDataSet::NormalizeRing() {
  if (FFirst == 0) return;
  std::rotate(FSlots.begin(), FSlots.begin() + FFirst, FSlots.end());
  FFirst = 0;
}

void TDataSet::UpdateBufferCount() {
  if (!FInternalOpenComplete) return;
  int32_t count = 1;
  // The largest window among the links wins, and the count stays at least 1 without any source.
  for (const TDataSource* source : FDataSources) count = std::max(count, source->MaxLinkBufferCount());
  SetBufferCount(count);
}

// Resizes the window while keeping the active record buffered. Shrinking from 5 to 3 with active
// index 4 gives drop = 4 - 2 = 2: records 2 to 4 stay, the active index becomes 2, and 4 slots
// remain, the last being the spare. The value must be at least 1.
void TDataSet::SetBufferCount(int32_t value) {
  if (value == FBufferCount && !FSlots.empty()) return;
  NormalizeRing();
  if (value < FBufferCount) {
    // Records before the active one give way so that it stays in the ring.
    const int32_t drop = std::max(0, FActiveRecord - (value - 1));
    if (drop > 0) {
      // The dropped records move to the end, where the loop below frees them.
      std::rotate(FSlots.begin(), FSlots.begin() + drop, FSlots.end());
      FActiveRecord -= drop;
      FRecordCount = std::max(0, FRecordCount - drop);
      // The cursor index follows its record. If that record was dropped it becomes -1, so that the
      // next SetCurrentRecord positions the cursor anew.
      FCurrentRecord = FCurrentRecord >= drop ? FCurrentRecord - drop : -1;
    }
    FRecordCount = std::min(FRecordCount, value);
    if (FCurrentRecord >= FRecordCount) FCurrentRecord = -1;
    while (static_cast<int32_t>(FSlots.size()) > value + 1) {
      // FreeRecBuf must see the buffer before the slot disappears from the vector.
      FreeRecBuf(FSlots.back());
      FSlots.pop_back();
    }
  } else {
    FSlots.reserve(static_cast<size_t>(value) + 1);
    while (static_cast<int32_t>(FSlots.size()) < value + 1) FSlots.push_back(AllocRecBuf());
  }
  FBufferCount = value;
  // A larger window is filled up with the records that follow. During opening the count is still 0
  // here, and DoInternalOpen does the reading itself.
  if (FRecordCount > 0) GetNextRecords();
}

void TDataSet::FreeAllBuffers() {
  for (TRecBufPtr& slot : FSlots) FreeRecBuf(slot);
  FSlots.clear();
  FFirst = 0;
  // With a count of 0 and no slots, the next SetBufferCount cannot take its early exit and
  // allocates afresh.
  FBufferCount = 0;
  // Both pointers may refer to a buffer just freed, so they must not survive it.
  FCalcBuffer = nullptr;
  FFilterBuffer = nullptr;
  ClearBuffers();
}

// Takes the buffer at one index to another and shifts those between by one place. Moving 3 to 1
// puts old 1 at 2 and old 2 at 3. The record count and active index are left to the caller.
void TDataSet::MoveBuffer(int32_t from, int32_t to) {
  if (from == to) return;
  // Pointer swaps between neighbouring slots; the buffers themselves stay put.
  if (from < to) {
    for (int32_t i = from; i < to; ++i)
      std::swap(FSlots[static_cast<size_t>(SlotOf(i))], FSlots[static_cast<size_t>(SlotOf(i + 1))]);
    // The cursor stands on a record, not on an index, so FCurrentRecord moves along with its
    // buffer.
    if (FCurrentRecord == from) FCurrentRecord = to;
    else if (FCurrentRecord > from && FCurrentRecord <= to) --FCurrentRecord;
  } else {
    for (int32_t i = from; i > to; --i)
      std::swap(FSlots[static_cast<size_t>(SlotOf(i))], FSlots[static_cast<size_t>(SlotOf(i - 1))]);
    // Same rule in the other direction: with from = 3 and to = 1, a cursor at index 1 is at index
    // 2 afterwards.
    if (FCurrentRecord == from) FCurrentRecord = to;
    else if (FCurrentRecord >= to && FCurrentRecord < from) ++FCurrentRecord;
  }
}

// Empties the window but keeps the slots. The index -1 matches no buffer, so the next
// SetCurrentRecord really positions the cursor, and both end flags together mean that there is no
// record.
void TDataSet::ClearBuffers() {
  FRecordCount = 0;
  FActiveRecord = 0;
  FCurrentRecord = -1;
  FBOF = true;
  FEOF = true;
}

// Starts a window of one record. The caller must already have placed that record in buffer 0, with
// the cursor standing on it.
void TDataSet::ActivateBuffers() {
  FRecordCount = 1;
  FActiveRecord = 0;
  FCurrentRecord = 0;
  FBOF = false;
  FEOF = false;
}

// Brings the store's cursor to the record in a buffer, and skips the step when FCurrentRecord says
// it is there already. Anything that moves the cursor by other means must therefore update that
// index or call CursorPosChanged.
void TDataSet::SetCurrentRecord(int32_t index) {
  if (FCurrentRecord == index) return;
  TRecordBuffer buffer = Buffers(index);
  // A buffer without a record stands before the first or after the last.
  switch (GetBookmarkFlag(buffer)) {
    case TBookmarkFlag::bfBOF: InternalFirst(); break;
    case TBookmarkFlag::bfEOF: InternalLast(); break;
    // A freshly inserted buffer also lands here, which is why Insert gives it the bookmark of the
    // record it displaced.
    default: InternalSetToRecord(buffer);
  }
  FCurrentRecord = index;
}

void TDataSet::UpdateCursorPos() {
  // An empty window has no record to go to, so the cursor stays where it is.
  if (FRecordCount > 0) SetCurrentRecord(FActiveRecord);
}

// Reads the record after the last buffered one into the first free buffer, which is the spare when
// the window is full. With 3 buffers in 4 slots and FFirst = 0, the record lands in slot 3 and
// FFirst becomes 1: the window is then slots 1 to 3, and slot 0 is the new spare.
bool TDataSet::GetNextRecord() {
  // gmNext reads relative to the cursor, so the cursor must stand on the last buffered record
  // first.
  if (FRecordCount > 0) SetCurrentRecord(FRecordCount - 1);
  const bool full = FRecordCount == FBufferCount;
  if (GetRecord(Buffers(FRecordCount), TGetMode::gmNext, true) != TGetResult::grOK) {
    // The failed read may have moved the cursor off the record that FCurrentRecord names.
    CursorPosChanged();
    return false;
  }
  if (FRecordCount == 0) {
    ActivateBuffers();
  } else if (!full) {
    ++FRecordCount;
    FCurrentRecord = FRecordCount - 1;
  } else {
    // Turn the ring: the first buffer becomes the spare. Only MoveBy reads
    // past a full ring, and it makes the new last buffer the active one.
    FFirst = SlotOf(1);
    FCurrentRecord = FRecordCount - 1;
  }
  return true;
}

// Mirror of GetNextRecord, but it reads into the spare even when other buffers are free: the spare
// lies just before the first slot in the ring. With 4 slots and FFirst = 0 it is slot 3, and
// making that slot FFirst puts the new record at index 0 without moving any buffer.
bool TDataSet::GetPriorRecord() {
  if (FRecordCount > 0) SetCurrentRecord(0);
  if (GetRecord(Buffers(FBufferCount), TGetMode::gmPrior, true) != TGetResult::grOK) {
    CursorPosChanged();
    return false;
  }
  // Turn the ring back: the spare becomes the first buffer, the last (when
  // the ring is full) the spare.
  FFirst = SlotOf(FBufferCount);
  if (FRecordCount == 0) {
    ActivateBuffers();
  } else {
    if (FRecordCount < FBufferCount) ++FRecordCount;
    // The buffered records moved down one index, and the active index follows. In a full window
    // whose last record was active, that record has dropped out, and the index stays on the new
    // last one.
    FActiveRecord = std::min(FActiveRecord + 1, FRecordCount - 1);
    FCurrentRecord = 0;
  }
  return true;
}

// The count is tested before reading, so this fills free buffers but never pushes a record out of
// a full window. The result is the number of records added.
int32_t TDataSet::GetNextRecords() {
  int32_t count = 0;
  while (FRecordCount < FBufferCount && GetNextRecord()) ++count;
  return count;
}

int32_t TDataSet::GetPriorRecords() {
  int32_t count = 0;
  while (FRecordCount < FBufferCount && GetPriorRecord()) ++count;
  return count;
}

// Rebuilds the window around the cursor's record. With rmExact that record must still be there or
// an error is raised; otherwise the following record and then the preceding one may take its
// place, as after a deletion. If none can be read, the window is emptied.
void TDataSet::Resync(TResyncMode mode) {
  // Reading into the spare leaves the present window intact should the exact read fail.
  TRecordBuffer spare = Buffers(FBufferCount);
  if ((mode & rmExact) != 0) {
    CursorPosChanged();
    if (GetRecord(spare, TGetMode::gmCurrent, true) != TGetResult::grOK)
      DatabaseError(SRecordNotFound, this);
  } else if (GetRecord(spare, TGetMode::gmCurrent, false) != TGetResult::grOK &&
             GetRecord(spare, TGetMode::gmNext, false) != TGetResult::grOK &&
             GetRecord(spare, TGetMode::gmPrior, false) != TGetResult::grOK) {
    ClearBuffers();
    DataEvent(TDataEvent::deDataSetChange, 0);
    return;
  }
  // Number of records wanted ahead of the active one: half the window for rmCenter, for example (5
  // - 1) / 2 = 2, otherwise the old active index so that the record keeps its row. It must be
  // taken before ActivateBuffers resets that index.
  const int32_t before = (mode & rmCenter) != 0 ? (FBufferCount - 1) / 2 : FActiveRecord;
  FFirst = SlotOf(FBufferCount);  // the record read becomes the first buffer
  ActivateBuffers();
  // The notice goes out even if a read below raises, because the old window is already gone.
  TFinally notify([this] { DataEvent(TDataEvent::deDataSetChange, 0); });
  // GetPriorRecord moves the active index along, so the record read first stays active. Near the
  // start of the data fewer records precede it, and it simply ends up higher in the window.
  for (int32_t i = 0; i < before && GetPriorRecord(); ++i) {
  }
  GetNextRecords();
}

// ---------------------------------------------------------------------------
// Navigation

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  {
    // The inner scope makes the notice go out before AfterScroll. FBOF is set here because
    // ActivateBuffers cleared it with the first record; in an empty data set FEOF is still true
    // from ClearBuffers.
    TFinally done([this] {
      FBOF = true;
      DataEvent(TDataEvent::deDataSetChange, 0);
    });
    InternalFirst();
    GetNextRecord();
    GetNextRecords();
  }
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  {
    TFinally done([this] {
      FEOF = true;
      DataEvent(TDataEvent::deDataSetChange, 0);
    });
    // The window is filled backwards from the end. The active index rises with each record put in
    // front, so with 3 buffers it goes 0, 1, 2 and stays on the last record.
    InternalLast();
    GetPriorRecord();
    GetPriorRecords();
  }
  DoAfterScroll();
}

// Moves the active record by up to distance records and returns how many it really moved, negative
// when going back. Inside the window only the index changes; at its edge a record is read. The end
// flags turn true only when a read fails, so reaching the last record exactly leaves FEOF false
// until one more step is tried.
int32_t TDataSet::MoveBy(int32_t distance) {
  CheckBrowseMode();
  int32_t result = 0;
  // An empty data set has both flags set, so it gets no scroll events and the result is 0.
  if ((distance > 0 && !FEOF) || (distance < 0 && !FBOF)) {
    DoBeforeScroll();
    FBOF = false;
    FEOF = false;
    int32_t scrolled = 0;  // how far the buffers moved
    {
      TFinally notify([&] {
        // No notice is sent if nothing moved, though the scroll events still fire around the
        // attempt.
        if (result != 0 || scrolled != 0) DataEvent(TDataEvent::deDataSetScroll, scrolled);
      });
      while (distance > 0) {
        if (FActiveRecord < FRecordCount - 1) {
          ++FActiveRecord;
        } else {
          const bool full = FRecordCount == FBufferCount;
          if (!GetNextRecord()) {
            FEOF = true;
            break;
          }
          // Only a full window shifts its rows here; otherwise the record is added at the end and
          // the rest stay put. With 3 full buffers and the last one active, MoveBy(2) ends with
          // scrolled = -2 and result = 2.
          if (full) --scrolled;
          FActiveRecord = FRecordCount - 1;
        }
        --distance;
        ++result;
      }
      while (distance < 0) {
        if (FActiveRecord > 0) {
          --FActiveRecord;
        } else {
          if (!GetPriorRecord()) {
            FBOF = true;
            break;
          }
          // A record put in front shifts the rows whether or not the window was full, so this
          // counts without a condition.
          ++scrolled;
          FActiveRecord = 0;
        }
        ++distance;
        --result;
      }
    }
    DoAfterScroll();
  }
  return result;
}

// ---------------------------------------------------------------------------
// Bookmarks

TBookmark TDataSet::GetBookmark() {
  // An empty bookmark stands for having no record to return to: closed, no records, no bookmark
  // support or, by the flag test below, a buffer that holds no stored record.
  if (!Active() || FRecordCount == 0 || FBookmarkSize <= 0) return {};
  TRecordBuffer buffer = ActiveBuffer();
  if (GetBookmarkFlag(buffer) != TBookmarkFlag::bfCurrent) return {};
  TBookmark bookmark(static_cast<size_t>(FBookmarkSize));
  GetBookmarkData(buffer, bookmark.data());
  return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  // The steps read BookmarkSize bytes: a shorter or longer one is foreign.
  if (bookmark.size() != static_cast<size_t>(FBookmarkSize)) DatabaseError(SInvalidBookmark, this);
  // Comes after the size check, so that a foreign bookmark neither posts nor cancels a pending
  // edit.
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(bookmark.data());
  // Exact, because landing on a neighbouring record would not be what the bookmark asked for; a
  // vanished record raises an error.
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

// The base class cannot look a bookmark up, so it accepts none. A subclass with bookmarks has to
// override this.
bool TDataSet::BookmarkValid(const void*) { return false; }

// Compares the raw bytes and reduces the result to -1, 0 or 1. A null bookmark sorts after one
// that is set, and two nulls are equal. The byte order need not be the record order. Both
// arguments must hold FBookmarkSize bytes.
int32_t TDataSet::CompareBookmarks(const void* bookmark1, const void* bookmark2) {
  if (bookmark1 == nullptr) return bookmark2 == nullptr ? 0 : 1;
  if (bookmark2 == nullptr) return -1;
  const int r = std::memcmp(bookmark1, bookmark2, static_cast<size_t>(FBookmarkSize));
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Editing

void TDataSet::CheckOperation(const std::function<void()>& operation,
                              const TDataSetErrorEvent& onError) {
  for (;;) {
    // Reset on each pass, so a handler that makes no choice lets the error through, even after
    // earlier retries.
    TDataAction action = TDataAction::daFail;
    try {
      operation();
      return;
    } catch (EDatabaseError& e) {
      if (!onError) throw;
      onError(*this, e, action);
      if (action == TDataAction::daFail) throw;
      // EAbort replaces the database error: the handler has dealt with it, and the callers' steps
      // must still be broken off.
      if (action == TDataAction::daAbort) throw EAbort(String());
    }
    // daRetry: run the operation again.
  }
}

void TDataSet::Edit() {
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) return;
  // With no record to edit, a new one is begun instead.
  if (FRecordCount == 0) return Insert();
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeEdit, *this);
  // InternalEdit works on the cursor's record, which buffering may have left elsewhere than on the
  // active one.
  UpdateCursorPos();
  CheckOperation([this] { InternalEdit(); }, OnEditError);
  // Set only after InternalEdit has succeeded, so that a failure leaves the data set browsing.
  SetState(TDataSetState::dsEdit);
  DataEvent(TDataEvent::deRecordChange, 0);
  Fire(AfterEdit, *this);
}

// Shared start of the insert paths. CheckBrowseMode first settles a pending edit, so the window
// and the active record are taken only after that.
void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeInsert, *this);
  DoBeforeScroll();
}

void TDataSet::Insert() {
  BeginInsertAppend();
  // Taken before MoveBuffer, as the active index then names the new buffer.
  const TBookmark current = GetBookmark();
  // The free buffer takes the active position; the records from there on
  // move one buffer further (the last drops out when the ring is full).
  MoveBuffer(FRecordCount, FActiveRecord);
  TRecordBuffer buffer = Buffers(FActiveRecord);
  InitRecord(buffer);
  // This decides where SetCurrentRecord later puts the cursor for the new record: at the start in
  // an empty data set, otherwise on the record it was inserted before. The record count must still
  // be the old one here.
  if (FRecordCount == 0) SetBookmarkFlag(buffer, TBookmarkFlag::bfBOF);
  else if (!current.empty()) SetBookmarkData(buffer, current.data());
  if (FRecordCount < FBufferCount) ++FRecordCount;
  FBOF = false;
  FEOF = false;
  InternalInsert();
  EndInsertAppend();
}

// The new record becomes buffer 0 of an emptied window, marked as standing after the last record.
// GetPriorRecords then puts existing records in front of it, so it appears in the last row and
// stays active.
void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  TRecordBuffer buffer = Buffers(0);
  InitRecord(buffer);
  SetBookmarkFlag(buffer, TBookmarkFlag::bfEOF);
  FRecordCount = 1;
  FBOF = false;
  FEOF = false;
  InternalLast();
  FCurrentRecord = 0;  // the cursor stands after the last record, like buffer 0
  GetPriorRecords();
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::EndInsertAppend() {
  // The state must come first, because writing the default values is refused outside the editing
  // states.
  SetState(TDataSetState::dsInsert);
  try {
    ApplyDefaultExpressions();
    DoOnNewRecord();
  } catch (...) {
    // Withdraws the half-prepared record and returns to browsing before the error goes on.
    Cancel();
    throw;
  }
  // Defaults and OnNewRecord values do not count as changes. If the user leaves the new record
  // untouched, CheckBrowseMode therefore cancels it instead of posting it.
  FModified = false;
  DataEvent(TDataEvent::deDataSetChange, 0);
  Fire(AfterInsert, *this);
  DoAfterScroll();
}

// Nothing is evaluated: the text goes to SetAsString after one pair of enclosing quotes is
// removed. 'abc' gives abc, '' gives an empty text, and a lone quote is kept because of the length
// test.
void TDataSet::ApplyDefaultExpressions() {
  for (int32_t i = 0; i < FFields.Count(); ++i) {
    TField& field = FFields[i];
    if (field.DefaultExpression().empty() || field.FieldKind() != TFieldKind::fkData) continue;
    String text = field.DefaultExpression();
    if (text.size() >= 2 && text.front() == u'\'' && text.back() == u'\'') text = text.substr(1, text.size() - 2);
    field.SetAsString(text);
  }
}

// Adds a complete record in one call. The buffer is prepared as in Insert or Append, but the
// defaults and OnNewRecord are left out, and InternalAddRecord stores the record in place of
// InternalInsert and InternalPost.
void TDataSet::InsertAppendRecord(const std::vector<Variant>& values, bool append) {
  BeginInsertAppend();
  if (append) {
    ClearBuffers();
    TRecordBuffer buffer = Buffers(0);
    InitRecord(buffer);
    SetBookmarkFlag(buffer, TBookmarkFlag::bfEOF);
    FRecordCount = 1;
    InternalLast();
    FCurrentRecord = 0;
  } else {
    const TBookmark current = GetBookmark();
    MoveBuffer(FRecordCount, FActiveRecord);
    TRecordBuffer buffer = Buffers(FActiveRecord);
    InitRecord(buffer);
    if (FRecordCount == 0) SetBookmarkFlag(buffer, TBookmarkFlag::bfBOF);
    else if (!current.empty()) SetBookmarkData(buffer, current.data());
    if (FRecordCount < FBufferCount) ++FRecordCount;
  }
  FBOF = false;
  FEOF = false;
  SetState(TDataSetState::dsInsert);
  try {
    SetFields(values);
    Fire(BeforePost, *this);
    InternalAddRecord(Buffers(FActiveRecord), append);
  } catch (...) {
    try {
      // Returns to browsing with the stored records. Errors on this way back are swallowed so that
      // the caller sees the one that stopped the insertion.
      SetState(TDataSetState::dsBrowse);
      Resync(0);
    } catch (...) {
    }
    throw;
  }
  SetState(TDataSetState::dsBrowse);
  Resync(0);
  Fire(AfterPost, *this);
}

// Values go to the fields by position. Surplus values are ignored, surplus fields stay as they
// are, and an empty Variant skips its field.
void TDataSet::SetFields(const std::vector<Variant>& values) {
  const int32_t count = std::min(static_cast<int32_t>(values.size()), FFields.Count());
  for (int32_t i = 0; i < count; ++i) {
    const Variant& value = values[static_cast<size_t>(i)];
    if (value.IsEmpty()) continue;
    FFields[i].SetValue(value);
  }
}

void TDataSet::UpdateRecord() {
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert &&
      FState != TDataSetState::dsSetKey)
    DatabaseError(SNotEditing, this);
  // Asks the links to write what their controls still hold into the fields. As a request it gets
  // through even while controls are disabled.
  DataEvent(TDataEvent::deUpdateRecord, 0);
}

// Stores the edited record. If BeforePost or InternalPost raises, the state stays dsEdit or
// dsInsert, so that the user can correct the record and try again.
void TDataSet::Post() {
  UpdateRecord();
  // In dsSetKey only the pending control values are collected; storing a record does not apply
  // there.
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert) return;
  DataEvent(TDataEvent::deCheckBrowseMode, 0);
  Fire(BeforePost, *this);
  CheckOperation([this] { InternalPost(); }, OnPostError);
  SetState(TDataSetState::dsBrowse);
  // Not exact, because the stored record may no longer be readable at the cursor, and a neighbour
  // then takes its place.
  Resync(0);
  Fire(AfterPost, *this);
}

// The base step only checks for missing values; storing the record is the subclass's work.
void TDataSet::InternalPost() { CheckRequiredFields(); }

void TDataSet::CheckRequiredFields() {
  for (int32_t i = 0; i < FFields.Count(); ++i) {
    TField& field = FFields[i];
    // Read-only columns (automatic numbers) get their values from the store.
    if (field.Required() && !field.ReadOnly() && field.FieldKind() == TFieldKind::fkData && field.IsNull())
      DatabaseErrorFmt(SFieldRequired, {field.DisplayName()}, this);
  }
}

void TDataSet::Cancel() {
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert) return;
  DataEvent(TDataEvent::deCheckBrowseMode, 0);
  Fire(BeforeCancel, *this);
  // Puts the cursor back on the active record. For an inserted one that is the position its
  // bookmark or flag names, so that Resync finds the neighbourhood again.
  UpdateCursorPos();
  InternalCancel();
  SetState(TDataSetState::dsBrowse);
  // Reads the window anew, which throws away the edited values and a buffer that was only
  // inserted.
  Resync(0);
  Fire(AfterCancel, *this);
}

void TDataSet::Delete() {
  CheckActive();
  // A record being inserted is not in the store yet, so withdrawing it is all there is to do.
  if (FState == TDataSetState::dsInsert || FState == TDataSetState::dsSetKey) return Cancel();
  if (FRecordCount == 0) DatabaseError(SDataSetEmpty, this);
  CheckCanModify();
  DataEvent(TDataEvent::deCheckBrowseMode, 0);
  Fire(BeforeDelete, *this);
  DoBeforeScroll();
  UpdateCursorPos();
  CheckOperation([this] { InternalDelete(); }, OnDeleteError);
  SetState(TDataSetState::dsBrowse);
  // The deleted record can no longer be read, so Resync goes on to the next one, or to the prior
  // one at the end. If neither exists, the window becomes empty.
  Resync(0);
  Fire(AfterDelete, *this);
  DoAfterScroll();
}

// Settles pending work before navigation, a new edit or a refresh: a changed record is posted, an
// unchanged one cancelled. Callers must expect the active record and the window to differ
// afterwards, and an error from Post to stop them.
void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(TDataEvent::deCheckBrowseMode, 0);
  switch (FState) {
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
      // Control contents must reach the fields before FModified is read, or the last entry typed
      // would be cancelled as unchanged.
      UpdateRecord();
      if (FModified) Post();
      else Cancel();
      break;
    case TDataSetState::dsSetKey: Post(); break;
    default: break;
  }
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  Fire(BeforeRefresh, *this);
  UpdateCursorPos();
  InternalRefresh();
  Resync(0);
  Fire(AfterRefresh, *this);
}

// Makes a buffer a blank new record. The flag is set last, and Insert and Append may replace it
// with bfBOF or bfEOF.
void TDataSet::InitRecord(TRecordBuffer buffer) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  SetBookmarkFlag(buffer, TBookmarkFlag::bfInserted);
}

void TDataSet::ClearCalcFields(TRecordBuffer buffer) {
  // The area for calculated fields follows the record's own GetRecordSize() bytes. Zeroing it also
  // clears the marker byte ahead of each value, which makes the calculated fields null.
  if (buffer != nullptr && FCalcFieldsSize > 0)
    std::memset(buffer + GetRecordSize(), 0, static_cast<size_t>(FCalcFieldsSize));
}

bool TDataSet::GetCurrentRecord(TRecordBuffer) { return false; }

// ---------------------------------------------------------------------------
// Searching and filtering

bool TDataSet::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  SetFound(false);
  UpdateCursorPos();
  // The search reads past the buffers, so the remembered index must not let a later
  // UpdateCursorPos skip its work.
  CursorPosChanged();
  if (restart) {
    if (goForward) InternalFirst();
    else InternalLast();
  }
  TRecordBuffer buffer = TempBuffer();
  const TGetMode mode = goForward ? TGetMode::gmNext : TGetMode::gmPrior;
  bool found = false;
  // Unfiltered data sets search with the filter event all the same.
  while (GetRecord(buffer, mode, true) == TGetResult::grOK) {
    // With filtering on, a record that GetRecord delivers counts as a match. Otherwise the event
    // is asked here, and without a handler the first record read matches.
    if (FFiltered || DoFilterRecord(buffer, true)) {
      found = true;
      break;
    }
  }
  if (found) {
    // The cursor stands on the match, so the window is rebuilt with it near the middle.
    Resync(rmExact | rmCenter);
    SetFound(true);
  } else {
    // Takes the cursor back to the active record; the window was not touched by the search.
    UpdateCursorPos();
  }
  DoAfterScroll();
  return found;
}

// Asks OnFilterRecord about one buffer. Field reads in the handler go to that buffer through the
// dsFilter state, and a record is accepted unless the handler says otherwise. The always argument
// asks even when filtering is off.
bool TDataSet::DoFilterRecord(TRecordBuffer buffer, bool always) {
  if (!FOnFilterRecord || (!FFiltered && !always)) return true;
  bool accept = true;
  // Kept so that a filter call inside another one gives the outer call its buffer back.
  const TRecordBuffer saved = FFilterBuffer;
  FFilterBuffer = buffer;
  TFinally restore([&] { FFilterBuffer = saved; });
  TTempState state(*this, TDataSetState::dsFilter);
  FOnFilterRecord(*this, accept);
  return accept;
}

bool TDataSet::Locate(StringView, const Variant&, TLocateOptions) { return false; }

Variant TDataSet::Lookup(StringView, const Variant&, StringView) { return Variant::Null(); }

// ---------------------------------------------------------------------------
// Fields

TField& TDataSet::AddField(std::unique_ptr<TField> field, StringView fieldName, TFieldKind kind) {
  field->SetFieldName(fieldName);
  field->SetFieldKind(kind);
  return FFields.Add(std::move(field));
}

// Appends the fields of a list separated by semicolons, without clearing the target. "A; B;" gives
// A and B: names are trimmed, and the empty piece after the last semicolon is skipped.
void TDataSet::GetFieldList(std::vector<TField*>& list, StringView fieldNames) const {
  size_t start = 0;
  while (start <= fieldNames.size()) {
    size_t end = fieldNames.find(u';', start);
    if (end == StringView::npos) end = fieldNames.size();
    const String name = platform::rtl::Trim(fieldNames.substr(start, end - start));
    if (!name.empty()) list.push_back(&FieldByName(name));
    start = end + 1;
  }
}

// Maps a field type to the function that creates its field object. A type without a case yields
// nullptr, which CreateFields reports as an error, so a new field class needs an entry here.
TFieldClass TDataSet::GetFieldClass(TFieldType fieldType) {
  switch (fieldType) {
    case TFieldType::ftString: return &NewField<TStringField>;
    case TFieldType::ftSmallint: return &NewField<TSmallintField>;
    case TFieldType::ftInteger: return &NewField<TIntegerField>;
    case TFieldType::ftByte: return &NewField<TByteField>;
    case TFieldType::ftAutoInc: return &NewField<TAutoIncField>;
    case TFieldType::ftLargeint: return &NewField<TLargeintField>;
    case TFieldType::ftFloat: return &NewField<TFloatField>;
    case TFieldType::ftBoolean: return &NewField<TBooleanField>;
    case TFieldType::ftDate: return &NewField<TDateField>;
    case TFieldType::ftTime: return &NewField<TTimeField>;
    case TFieldType::ftDateTime: return &NewField<TDateTimeField>;
    case TFieldType::ftWideString: return &NewField<TWideStringField>;
    case TFieldType::ftGuid: return &NewField<TGuidField>;
    case TFieldType::ftBlob: return &NewField<TBlobField>;
    case TFieldType::ftMemo: return &NewField<TMemoField>;
    case TFieldType::ftWideMemo: return &NewField<TWideMemoField>;
    default: return nullptr;
  }
}

void TDataSet::CreateFields() {
  for (int32_t i = 0; i < FFieldDefs->Count(); ++i) {
    const TFieldDef& def = FFieldDefs->Items(i);
    const TFieldClass fieldClass = GetFieldClass(def.DataType());
    if (fieldClass == nullptr) DatabaseErrorFmt(SUnknownFieldType, {FieldTypeName(def.DataType())}, this);
    std::unique_ptr<TField> field = fieldClass();
    const TFieldType type = def.DataType();
    // Only the two string types take their size from the definition; other types keep the size
    // their class gives them.
    if ((type == TFieldType::ftString || type == TFieldType::ftWideString) && def.Size() > 0)
      field->SetSize(def.Size());
    field->SetRequired(def.Required());
    field->SetReadOnly((def.Attributes() & faReadonly) != 0);
    AddField(std::move(field), def.Name(),
             def.InternalCalcField() ? TFieldKind::fkInternalCalc : TFieldKind::fkData);
  }
}

void TDataSet::DestroyFields() { FFields.Clear(); }

// Links the fields to the definitions, or undoes that. Fields not kept in the store get number -1
// and a place in the calculated area of DataSize() + 1 bytes, the extra byte marking a value as
// set. Sizes 4 and 8 give offsets 0 and 5 and a total of 14.
void TDataSet::BindFields(bool binding) {
  FCalcFieldsSize = 0;
  for (int32_t i = 0; i < FFields.Count(); ++i) {
    TField& field = FFields[i];
    const bool data = field.FieldKind() == TFieldKind::fkData || field.FieldKind() == TFieldKind::fkInternalCalc;
    if (!data) {
      field.FFieldNo = -1;
      field.FOffset = FCalcFieldsSize;
      if (binding) FCalcFieldsSize += field.DataSize() + 1;
      continue;
    }
    if (!binding) {
      field.FFieldNo = 0;
      continue;
    }
    const TFieldDef* def = FFieldDefs->Find(field.FieldName());
    if (def == nullptr) DatabaseErrorFmt(SFieldNotFound, {field.FieldName()}, this);
    // The types must agree exactly, because field data is copied as raw bytes.
    if (def->DataType() != field.DataType()) DatabaseErrorFmt(SFieldTypeMismatch, {field.FieldName()}, this);
    field.FFieldNo = def->FieldNo();
  }
}

// Picks the record that field access works on in the present state. This is how event handlers for
// filtering and calculation see their own record instead of the active one. A null result makes
// calculated fields read as null.
TRecordBuffer TDataSet::GetStateBuffer() {
  switch (FState) {
    case TDataSetState::dsBrowse:
    case TDataSetState::dsBlockRead:
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert: return ActiveBuffer();
    case TDataSetState::dsCalcFields:
    case TDataSetState::dsInternalCalc: return FCalcBuffer;
    case TDataSetState::dsFilter: return FFilterBuffer;
    default: return nullptr;
  }
}

bool TDataSet::GetCalcFieldData(const TField& field, TRecordBuffer record, void* target) {
  const int32_t size = field.DataSize();
  // The marker byte and the value must lie wholly inside the calculated area. With an area of 14,
  // offset 5 and size 8 just fit: 5 + 1 + 8 = 14.
  if (record == nullptr || size <= 0 || field.Offset() < 0 || field.Offset() + 1 + size > FCalcFieldsSize)
    return false;
  const uint8_t* area = record + GetRecordSize() + field.Offset();
  if (area[0] == 0) return false;
  // A null target only asks whether there is a value.
  if (target != nullptr) std::memcpy(target, area + 1, static_cast<size_t>(size));
  return true;
}

void TDataSet::SetCalcFieldData(const TField& field, TRecordBuffer record, const void* source) {
  const int32_t size = field.DataSize();
  if (record == nullptr || size <= 0 || field.Offset() < 0 || field.Offset() + 1 + size > FCalcFieldsSize)
    return;
  uint8_t* area = record + GetRecordSize() + field.Offset();
  // A null source makes the field null: the marker goes to 0 and the value bytes are zeroed.
  area[0] = source != nullptr ? 1 : 0;
  if (source != nullptr) std::memcpy(area + 1, source, static_cast<size_t>(size));
  else std::memset(area + 1, 0, static_cast<size_t>(size));
}

bool TDataSet::GetFieldData(TField& field, void* buffer) {
  // Positive numbers belong to stored fields, which the subclass has to serve; here are only those
  // kept in the calculated area.
  if (field.FieldNo() > 0) return false;
  switch (FState) {
    case TDataSetState::dsBrowse: case TDataSetState::dsEdit: case TDataSetState::dsInsert:
    case TDataSetState::dsCalcFields: case TDataSetState::dsFilter: case TDataSetState::dsBlockRead:
    case TDataSetState::dsInternalCalc:
      return GetCalcFieldData(field, GetStateBuffer(), buffer);
    default:
      return false;
  }
}

// Reads in native form first and converts afterwards. The caller's buffer stays untouched when the
// field is null, and a null buffer, which only asks for a value, needs no conversion.
bool TDataSet::GetFieldData(TField& field, void* buffer, bool nativeFormat) {
  if (nativeFormat || buffer == nullptr) return GetFieldData(field, buffer);
  std::vector<uint8_t> native(static_cast<size_t>(std::max(field.DataSize(), 1)));
  const bool result = GetFieldData(field, native.data());
  if (result) DataConvert(field, native.data(), buffer, false);
  return result;
}

// Decides whether a field may be written in the present state, and raises if not. Stored fields
// are closed to OnCalcFields, null is refused for required fields while editing, and read-only
// fields may still be set by key, filter and calculation states.
void TDataSet::CheckFieldWrite(TField& field, const void* buffer) {
  if (!InEditRange(FState) && FState != TDataSetState::dsInternalCalc) DatabaseError(SNotEditing, this);
  if (field.FieldNo() > 0 && FState == TDataSetState::dsCalcFields) DatabaseError(SNotEditing, this);
  const bool editing = FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert;
  if (buffer == nullptr && field.Required() && editing)
    DatabaseErrorFmt(SFieldRequired, {field.DisplayName()}, this);
  if (field.ReadOnly() && FState != TDataSetState::dsSetKey && FState != TDataSetState::dsFilter &&
      FState != TDataSetState::dsCalcFields && FState != TDataSetState::dsInternalCalc)
    DatabaseErrorFmt(SFieldReadOnly, {field.DisplayName()}, this);
  field.Validate();
}

// Values written during calculation or filtering are not edits, so they cause no change event and
// cannot mark the record as modified.
void TDataSet::FieldWritten(TField& field) {
  if (FState != TDataSetState::dsCalcFields && FState != TDataSetState::dsFilter &&
      FState != TDataSetState::dsNewValue)
    DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(&field));
}

void TDataSet::SetFieldData(TField& field, const void* buffer) {
  if (field.FieldNo() > 0) return;  // data fields are the subclass's
  CheckFieldWrite(field, buffer);
  SetCalcFieldData(field, GetStateBuffer(), buffer);
  FieldWritten(field);
}

void TDataSet::SetFieldData(TField& field, const void* buffer, bool nativeFormat) {
  if (nativeFormat || buffer == nullptr) return SetFieldData(field, buffer);
  std::vector<uint8_t> native(static_cast<size_t>(std::max(field.DataSize(), 1)));
  DataConvert(field, buffer, native.data(), true);
  SetFieldData(field, native.data());
}

// Translates between the caller's form and the stored form. Dates and times are an 8-byte double
// for the caller and a 4-byte integer in the record, so the buffers differ in size; date-times
// take 8 bytes on both sides. Other types are copied unchanged. memcpy also copes with unaligned
// buffers.
void TDataSet::DataConvert(TField& field, const void* source, void* dest, bool toNative) {
  double value = 0;
  int32_t native = 0;
  switch (field.DataType()) {
    case TFieldType::ftDate:
    case TFieldType::ftTime:
      if (toNative) {
        std::memcpy(&value, source, 8);
        native = field.DataType() == TFieldType::ftDate ? DateTimeToNativeDate(value) : DateTimeToNativeTime(value);
        std::memcpy(dest, &native, 4);
      } else {
        std::memcpy(&native, source, 4);
        value = field.DataType() == TFieldType::ftDate ? NativeDateToDateTime(native) : NativeTimeToDateTime(native);
        std::memcpy(dest, &value, 8);
      }
      break;
    case TFieldType::ftDateTime:
      std::memcpy(&value, source, 8);
      value = toNative ? DateTimeToNativeDateTime(value) : NativeDateTimeToDateTime(value);
      std::memcpy(dest, &value, 8);
      break;
    default:
      std::memcpy(dest, source, static_cast<size_t>(std::max(field.DataSize(), 0)));
  }
}

std::unique_ptr<platform::rtl::TStream> TDataSet::CreateBlobStream(TField&, TBlobStreamMode) {
  return nullptr;
}

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
  if (FCalcFieldsSize > 0 || OnCalcFields) CalculateFields(buffer);
}

void TDataSet::CalculateFields(TRecordBuffer buffer) {
  // The buffer stays the calculation buffer afterwards, so that a caller in
  // a temporary dsCalcFields state can read the values just computed.
  FCalcBuffer = buffer;
  {
    TTempState state(*this, TDataSetState::dsCalcFields);
    // Cleared before the event, so a field the handler does not set is null rather than left over
    // from an earlier record.
    ClearCalcFields(buffer);
    if (OnCalcFields) OnCalcFields(*this);
  }
  for (int32_t i = 0; i < FFields.Count(); ++i) {
    if (FFields[i].FieldKind() != TFieldKind::fkInternalCalc) continue;
    TTempState state(*this, TDataSetState::dsInternalCalc);
    // One call covers the whole record, so the loop only looks for a first such field and then
    // stops.
    RefreshInternalCalcFields(buffer);
    break;
  }
}

// ---------------------------------------------------------------------------
// Events and notices

void TDataSet::DoBeforeScroll() { Fire(BeforeScroll, *this); }
void TDataSet::DoAfterScroll() { Fire(AfterScroll, *this); }
void TDataSet::DoOnNewRecord() { Fire(OnNewRecord, *this); }

void TDataSet::DataEvent(TDataEvent event, intptr_t info) {
  if (event == TDataEvent::deFieldChange) {
    auto* field = reinterpret_cast<TField*>(info);
    // Changing a merely calculated field does not make the record worth posting.
    if (field->FieldKind() == TFieldKind::fkData || field->FieldKind() == TFieldKind::fkInternalCalc)
      FModified = true;
    // Key values entered in dsSetKey are not record data, so neither recalculation nor the field's
    // change event follows.
    if (FState != TDataSetState::dsSetKey) {
      const bool editing = FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert;
      if (editing && field->FieldKind() == TFieldKind::fkData && FAutoCalcFields &&
          (FCalcFieldsSize > 0 || OnCalcFields))
        CalculateFields(ActiveBuffer());
      field->Change();
    }
  }
  NotifySources(event, info);
}

// Hands an event on to the sources. While controls are disabled, notices are kept only as two
// flags, so any number of them later shrinks to a few. During a temporary state alone they are
// dropped, because that state is not meant to be seen outside.
void TDataSet::NotifySources(TDataEvent event, intptr_t info) {
  // Requests reach the sources always; notices wait while controls are disabled.
  const bool request = event == TDataEvent::deUpdateRecord || event == TDataEvent::deCheckBrowseMode ||
                       event == TDataEvent::deFocusControl;
  if (!request && (FDisableCount > 0 || FTempStateDepth > 0)) {
    if (FDisableCount > 0) {
      if (event == TDataEvent::deUpdateState) FHeldStateChange = true;
      else FHeldChange = true;
    }
    return;
  }
  // Copied because a handler may attach or detach sources during the loop.
  const std::vector<TDataSource*> sources = FDataSources;
  for (TDataSource* source : sources) source->DataEvent(event, info);
}

void TDataSet::DisableControls() {
  if (FDisableCount == 0) {
    // Only the outermost call resets the flags and remembers the state; inner calls just raise the
    // count.
    FHeldChange = false;
    FHeldStateChange = false;
    FHeldState = FState;
  }
  ++FDisableCount;
}

// The call that brings the count to 0 sends what was held back; surplus calls do nothing. Going
// from browsing to editing and back while disabled leaves the state as remembered, so only
// deDataSetChange is sent.
void TDataSet::EnableControls() {
  if (FDisableCount == 0) return;
  if (--FDisableCount > 0) return;
  const bool stateChanged = FHeldStateChange && FHeldState != FState;
  const bool changed = FHeldChange || FHeldStateChange;
  // Cleared before sending, since a handler may disable the controls again and start a new round.
  FHeldChange = false;
  FHeldStateChange = false;
  if (stateChanged) DataEvent(TDataEvent::deUpdateState, 0);
  if (changed && FState != TDataSetState::dsInactive) DataEvent(TDataEvent::deDataSetChange, 0);
}

// Follows the chain from source to data set to that data set's own source, looking for this one.
// The list of data sets already met ends the walk if the chain loops without passing through this
// data set.
bool TDataSet::IsLinkedTo(const TDataSource* source) const {
  std::vector<const TDataSet*> seen;
  while (source != nullptr) {
    const TDataSet* dataSet = source->DataSet();
    if (dataSet == nullptr) return false;
    if (dataSet == this) return true;
    if (std::find(seen.begin(), seen.end(), dataSet) != seen.end()) return false;
    seen.push_back(dataSet);
    source = dataSet->GetDataSource();
  }
  return false;
}

String TDataSet::PSGetKeyFields() { return {}; }

}  // namespace platform::data
