// The handle interface's table functions, part two: indexes, ranges,
// filters and searching, bookmark comparison, marks, locks, and the link
// tables of relation columns.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngFrame.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/handles/QvlEngTableFrame.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlRelation.h"

namespace engine {

namespace {

// The remote branch of QvlTableMarkFullText writes this value as a plain literal, so a change here
// has to be made there too.
constexpr int16_t kSearchBufferTooSmall = -103;
constexpr int16_t kQvlNoRecordId = -22;
// Stands for every nonzero answer of BeginRead or BeginWrite in QvlTableLock; the relation's own
// code is not passed on.
constexpr int16_t kQvlLocked = -47;
constexpr int16_t kQvlBadEquateJoin = -50;
// The answer for a replacement that ends in an engine exception; codes that SearchAndReplace
// returns itself pass through unchanged.
constexpr int16_t kQvlSqlFailed = -60;
constexpr int16_t kQvlNoIndex = -16;
// A record id range up to the largest id.
constexpr int32_t kQvlMaxRecordId = 2147483647;
// The link table's columns: the primary record id, then the linked one.
constexpr int16_t kQvlLinkPrimaryColumn = 1;
constexpr int16_t kQvlLinkLinkedColumn = 2;


TQvlProgressFunc SearchProgressFunc(TQvlEngProgressFunc ProgFun) {
  // A null callback becomes an empty TQvlProgressFunc. Wrapping it in the lambda would hide the
  // null and call through it at the first progress report.
  if (ProgFun == nullptr) return {};
  // The function pointer is captured by value, so the wrapper does not depend on this call's
  // parameter staying alive.
  return [ProgFun](int32_t Done, int32_t Total) { return ProgFun(Done, Total); };
}

// The definition of an open index of the relation; null when there is none.
const TQvlSortDef* IndexDefOf(TQvlRelation& Relation, TQvlIndexNo IndexNo) {
  // The sign is tested first, so the -1 of FindIndexNo can be passed in and simply yields null.
  // Callers use a null result as their test for "not usable", which covers an index that exists
  // but is not open.
  if (IndexNo < 0 || !Relation.CheckIndexOpen(IndexNo, false)) return nullptr;
  TQvlIndexFile* file = Relation.GetIndexFile(IndexNo);
  return file != nullptr ? file->IndexDef() : nullptr;
}

// The number of an open index named Name; -1 when there is none.
TQvlIndexNo FindIndexNo(TQvlRelation& Relation, const String& Name) {
  // The sign is tested on the int16_t before the cast to TQvlIndexNo. A name that is known but
  // whose index is not open also gives -1, so a result of 0 or more can be handed to IndexDefOf
  // and dereferenced.
  const int16_t indexNo = Relation.GetIndexNo(Name);
  if (indexNo < 0 || IndexDefOf(Relation, static_cast<TQvlIndexNo>(indexNo)) == nullptr) return -1;
  return static_cast<TQvlIndexNo>(indexNo);
}

// A calculated index counts as one level whatever its LevelCount says. QvlTableLocateRec2 uses
// this as the upper limit for the caller's item count.
int16_t KeyLevels(const TQvlSortDef& Def) { return Def.IsCalculated ? int16_t{1} : Def.LevelCount; }

// Puts the cursor's record number back, or before the first record when
// that record is gone, at scope exit.
class TRecordNoRestorer {
 public:
  // The position is read here, so the object must be constructed before the first move of the
  // cursor.
  explicit TRecordNoRestorer(TQvlCursor& Cursor) : FCursor(Cursor), FRecordNo(Cursor.GetRecordNo()) {}
  ~TRecordNoRestorer() {
    // A destructor is noexcept by default, so an exception leaving it would end the program; it
    // may also run while another exception is unwinding.
    try {
      // A saved number of 0 or less means there was no current record and goes back as -1. A saved
      // 7 is tried as 7 first, and only a negative answer leads to the second call with -1.
      if (FCursor.SetRecordNo(FRecordNo > 0 ? FRecordNo : -1) < 0) FCursor.SetRecordNo(-1);
    } catch (const platform::rtl::Exception&) {
      // The position cannot be restored; the cursor stays where it is.
    }
  }
  // A copy would move the cursor back a second time, at the end of its own scope.
  TRecordNoRestorer(const TRecordNoRestorer&) = delete;
  TRecordNoRestorer& operator=(const TRecordNoRestorer&) = delete;

 private:
  TQvlCursor& FCursor;
  int32_t FRecordNo;
};

// 0, 1 or 2 for Bookmark1 before, equal to or after Bookmark2 by the keys
// of index IndexNo.
int16_t CompareByIndex(TQvlCursor& Cursor, TQvlIndexNo IndexNo, int32_t Bookmark1, int32_t Bookmark2) {
  TQvlRelation& relation = Cursor.Relation();
  // Dereferenced without a test: the caller must have checked that IndexDefOf is not null for this
  // index, as QvlTableCompareBookmarks does.
  const TQvlSortDef& def = *IndexDefOf(relation, IndexNo);
  // Both bookmarks are visited with the caller's own cursor, so its position has to come back on
  // each of the return paths below.
  const TRecordNoRestorer restore(Cursor);
  std::vector<uint8_t> key1(TQvlLongIndexInfo::kSize, 0);
  std::vector<uint8_t> key2(TQvlLongIndexInfo::kSize, 0);
  // A bookmark that cannot be reached gets a fixed answer instead of an error: 0 when it is the
  // first one, 2 when it is the second. If both are gone, this first test decides and the answer
  // is 0.
  if (Cursor.SetRecordNo(Bookmark1) != Bookmark1) return 0;
  // The key is built while the cursor stands on the record. It has to be finished before the move
  // to Bookmark2, because RecordPtr is asked for the cursor's current record.
  relation.CalcIndexInfo(Cursor.Accessor().RecordPtr(), def, Bookmark1, key1.data());
  if (Cursor.SetRecordNo(Bookmark2) != Bookmark2) return 2;
  relation.CalcIndexInfo(Cursor.Accessor().RecordPtr(), def, Bookmark2, key2.data());
  // Equality is settled first, since IndexLess only tells "less" from "not less" and equal keys
  // would otherwise come out as 2.
  if (relation.IsSameIndexKey(key1.data(), key2.data(), def)) return 1;
  bool unique = true;
  return relation.IndexLess(key1.data(), key2.data(), 0, unique, def) ? int16_t{0} : int16_t{2};
}

// Uses the same coding as CompareByIndex: (3, 9) gives 0, (9, 9) gives 1 and (9, 3) gives 2.
// Comparing instead of subtracting avoids overflow for values far apart.
int16_t CompareValues(int32_t Value1, int32_t Value2) {
  if (Value1 < Value2) return 0;
  return Value1 == Value2 ? int16_t{1} : int16_t{2};
}

// Writes the pair (Primary, Linked) into a link-table record.
void SetLinkPair(TQvlRelation& Relation, uint8_t* Record, int32_t Primary, int32_t Linked) {
  Relation.SetLink(Record, kQvlLinkPrimaryColumn, Primary, false);
  Relation.SetLink(Record, kQvlLinkLinkedColumn, Linked, false);
}

int32_t LinkValue(TQvlRelation& Relation, const uint8_t* Record, int16_t Column) {
  int32_t value = 0;
  // A column without a link reads as 0. In ChangeLink the linked id searched for is at least 1, so
  // such a record never matches it.
  return Relation.GetLink(Record, Column, value) ? value : 0;
}

// Appends, replaces or deletes one link through an accessor of its own, so
// that the cursor keeps its path, range and position.
int16_t ChangeLink(TQvlCursor& Cursor, int32_t PrimAutoNo, int32_t OldAutoNo, int32_t NewAutoNo) {
  TQvlRelation& relation = Cursor.Relation();
  TQvlAccessor links(&relation, u"ChangeRelEntry");
  // The two ids select the operation. For primary id 5, old 0 and new 8 append the pair (5, 8);
  // old 8 and new 9 replace it with (5, 9); old 8 and new 0 delete it.
  if (OldAutoNo < 1) {
    if (const int16_t rc = links.Append(); rc < 0) return rc;
    SetLinkPair(relation, links.RecordPtr(), PrimAutoNo, NewAutoNo);
    if (const int16_t rc = links.Post(); rc < 0) {
      // The new record is given up when it cannot be posted. The code of Post was saved before, so
      // Cancel cannot replace it as the answer.
      links.Cancel();
      return rc;
    }
    return 0;
  }
  // The walk below relies on this first index being ordered by the primary id, so that all links
  // of one record stand next to each other.
  const TQvlIndexNo indexNo = static_cast<TQvlIndexNo>(relation.FirstIndexNo());
  const TQvlSortDef* def = IndexDefOf(relation, indexNo);
  if (def == nullptr) return kCurNoRecord;
  links.SetAccess(indexNo, false);
  // Index keys are computed from whole records, so the search value is first laid out as an
  // initialised record of the link table and then turned into a key.
  std::vector<uint8_t> probe(static_cast<size_t>(relation.RecordSize()), 0);
  relation.InitRecord(probe.data(), false);
  // The 1 only fills the linked column; the search compares a single level, so the primary id
  // alone decides where it lands.
  SetLinkPair(relation, probe.data(), PrimAutoNo, 1);
  std::vector<uint8_t> key(TQvlLongIndexInfo::kSize, 0);
  relation.CalcIndexInfo(probe.data(), *def, 1, key.data());
  relation.CompleteIndexInfo(key.data(), indexNo, 1, false);
  bool exact = false;
  // The search should land on the first link of PrimAutoNo. The value left in exact is not read;
  // the loop checks the primary id of the record itself.
  if (links.LocateRecord2(indexNo, key.data(), 1, exact) <= 0) return kCurNoRecord;
  do {
    const uint8_t* record = links.RecordPtr();
    // A different primary id means the record's links are used up. With the links (5, 8), (5, 12)
    // and (6, 3), a search for (5, 20) stops at (6, 3) and answers kCurNoRecord.
    if (LinkValue(relation, record, kQvlLinkPrimaryColumn) != PrimAutoNo) break;
    // In a do-while loop, continue jumps to the condition, so Next still runs and the walk moves
    // on to the following link.
    if (LinkValue(relation, record, kQvlLinkLinkedColumn) != OldAutoNo) continue;
    if (NewAutoNo < 1) return links.DeleteRecord();
    if (const int16_t rc = links.Edit(); rc < 0) return rc;
    // The record pointer is fetched again after Edit instead of reusing the read-only one taken
    // before it.
    SetLinkPair(relation, links.RecordPtr(), PrimAutoNo, NewAutoNo);
    if (const int16_t rc = links.Post(); rc < 0) {
      links.Cancel();
      return rc;
    }
    // Returning at once limits the change to the first matching pair. It also keeps the walk from
    // going on from a record whose key has just changed.
    return 0;
  } while (links.Next() == 0);
  return kCurNoRecord;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bookmark comparison

int16_t QvlTableCompareBookmarks(int32_t TableHdl, const char16_t* IndexName, int32_t Bookmark1, int32_t Bookmark2) {
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) -> int16_t {
    TQvlAccessor& accessor = Cursor.Accessor();
    // The order of two bookmarks depends on the cursor's current access path, so the same pair can
    // compare differently after a change of path. IndexName matters only on the index path.
    switch (accessor.AccessType()) {
      case TQvlAccessType::tatBookmarks: {
        const TQvlBookmarkList& marks = accessor.Bookmarks();
        // The places in the bookmark list are compared, not the record numbers. If FindSequence
        // answers 1 for record 9 and 2 for record 4, then 9 comes before 4 and the result is 0.
        return CompareValues(marks.FindSequence(Bookmark1), marks.FindSequence(Bookmark2));
      }
      case TQvlAccessType::tatRecordNo:
        return CompareValues(Bookmark1, Bookmark2);
      case TQvlAccessType::tatIndex: {
        const String name = InText(IndexName);
        // An empty name means the index the cursor is using now; any other name must belong to an
        // open index.
        const TQvlIndexNo indexNo =
            name.empty() ? accessor.CurrentIndexNo() : FindIndexNo(Cursor.Relation(), name);
        // This test covers both an unknown name and a current index without a definition.
        // CompareByIndex dereferences the definition and needs it.
        if (IndexDefOf(Cursor.Relation(), indexNo) == nullptr) return kQvlNoIndex;
        return CompareByIndex(Cursor, indexNo, Bookmark1, Bookmark2);
      }
      default:
        return kQvlNoIndex;
    }
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableCompareBookmarks(TableHdl, IndexName, Bookmark1, Bookmark2); });
}

// ---------------------------------------------------------------------------
// Indexes, ranges, filters and searching

int16_t QvlTableSetIndex(int32_t TableHdl, const char16_t* IndexName, bool Reverse) {
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) { return Cursor.SetIndex(InText(IndexName), Reverse); }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableSetIndex(TableHdl, IndexName, Reverse); });
}

int16_t QvlTableSetSortOrder(int32_t TableHdl, const char16_t* SortOrder) {
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) { return Cursor.SetSortOrder(InText(SortOrder)); }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableSetSortOrder(TableHdl, SortOrder); });
}

int16_t QvlTableSetRange(int32_t TableHdl, const void* RangeLower, const void* RangeUpper, int32_t BufferSize,
                         int16_t FieldCountStart, int16_t FieldCountEnd) {
  // The one BufferSize applies to both buffers, so each of them must hold at least a full record.
  // The check is made for a local handle only; the remote request receives the arguments as they
  // came.
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) -> int16_t {
    // The keys are computed from whole records.
    if (RangeLower == nullptr || RangeUpper == nullptr || BufferSize < Cursor.GetRecordSize())
      return kSearchBufferTooSmall;
    return Cursor.SetUserRange(static_cast<const uint8_t*>(RangeLower), static_cast<const uint8_t*>(RangeUpper),
                               FieldCountStart, FieldCountEnd);
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableSetRange(TableHdl, RangeLower, RangeUpper, BufferSize, FieldCountStart, FieldCountEnd); });
}

int16_t QvlTableClearRange(int32_t TableHdl) {
  return OnCursor<int16_t>(TableHdl, [](TQvlCursor& Cursor) -> int16_t {
    Cursor.ClearUserRange();
    return 0;
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableClearRange(TableHdl); });
}

int16_t QvlTableSetSQLFilter(int32_t TableHdl, const char16_t* SQLFilter, int16_t Mode, bool Background) {
  // SetUserSqlFilter reports no code of its own here, so an engine exception raised while the
  // condition is processed is what turns into kCurInvalidCondition and the session's last error.
  return OnCursorGuarded<int16_t>(TableHdl, kCurInvalidCondition, [&](TQvlCursor& Cursor) -> int16_t {
    const String filter = InText(SQLFilter);
    // No text removes the filter, in force and pending alike.
    if (filter.empty()) {
      // Mode and Background have no effect on this path.
      Cursor.CloseFilters();
      return 0;
    }
    Cursor.SetUserSqlFilter(filter, TQvlExpressionSyntax::tesQuorvelSQL, Mode, Background);
    return 0;
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableSetSQLFilter(TableHdl, SQLFilter, Mode, Background); });
}

int16_t QvlTableActivateFilter(int32_t TableHdl, bool Active) {
  return OnCursor<int16_t>(TableHdl, [Active](TQvlCursor& Cursor) -> int16_t {
    // Only switching on can fail with a code; DeactivateFilter answers nothing, so switching off
    // reports 0.
    if (Active) return Cursor.ActivateFilter();
    Cursor.DeactivateFilter();
    return 0;
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableActivateFilter(TableHdl, Active); });
}

namespace {

// The word filter in force when none was, else the pending one.
int16_t SetWords(TQvlCursor& Cursor, const String& Words, int16_t Mode) {
  // Read before SetWordFilter, which may itself change the kind of filter in force. With no filter
  // active the last argument is false; with any kind active, not just a word filter, it is true.
  const bool noneActive = Cursor.ActiveFilterKind() == TQvlFilterKind::tfkNone;
  Cursor.SetWordFilter(Words, Mode, !noneActive);
  return 0;
}

}  // namespace

int16_t QvlTableSetWordFilter(int32_t TableHdl, const char16_t* FulltextIndexName, const char16_t* Words,
                              int16_t Mode) {
  return OnCursorGuarded<int16_t>(TableHdl, kCurInvalidCondition,
                                  [&](TQvlCursor& Cursor) { return SetWords(Cursor, InText(Words), Mode); }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableSetWordFilter(TableHdl, FulltextIndexName, Words, Mode); });
}

int32_t QvlTableMarkFullText(int32_t TableHdl, const TQvlFullTextSearch* FullTextSearch, bool AndMarks,
                             TQvlEngProgressFunc /*ProgressFunc*/) {
  // A missing search description gives -103 on both paths. The remote branch needs its own test
  // because it dereferences the pointer to make the request.
  return OnCursorGuarded<int32_t>(TableHdl, kCurInvalidCondition, [&](TQvlCursor& Cursor) -> int32_t {
    if (FullTextSearch == nullptr) return kSearchBufferTooSmall;
    return SetWords(Cursor, TextOf(FullTextSearch->Expression), 1);
  }, [&](TQvlRemoteSession& S) -> int32_t { return FullTextSearch != nullptr ? S.QvlTableMarkFullText(TableHdl, *FullTextSearch, AndMarks) : int32_t{-103}; });
}

int32_t QvlTableLocateRec2(int32_t TableHdl, const char16_t* IndexName, const void* RecordBuffer,
                           int16_t IndexItemCount, bool* ExactMatch) {
  return OnCursor<int32_t>(TableHdl, [&](TQvlCursor& Cursor) -> int32_t {
    TQvlRelation& relation = Cursor.Relation();
    // There is no fallback to the cursor's current index here, unlike in QvlTableCompareBookmarks.
    const TQvlIndexNo indexNo = FindIndexNo(relation, InText(IndexName));
    if (indexNo < 0) return kQvlNoIndex;
    if (RecordBuffer == nullptr) return kSearchBufferTooSmall;
    // The dereference needs no further test, because FindIndexNo only returns numbers whose
    // definition exists.
    const TQvlSortDef& def = *IndexDefOf(relation, indexNo);
    // Limits the comparison to the levels the index has: 5 items on a three-level index become 3,
    // and on a calculated index 1.
    const int32_t levels = std::min<int32_t>(IndexItemCount, KeyLevels(def));
    // The key is built in a work buffer obtained from the relation; it is not freed here, and its
    // previous content is overwritten by the next line.
    uint8_t* key = relation.GetIndexWorkInfo(indexNo, 0);
    relation.CalcIndexInfo(static_cast<const uint8_t*>(RecordBuffer), def, 0, key);
    // ExactMatch works in both directions: its value on entry is passed to the search, and the
    // search's finding is written back. Callers must therefore set it before the call; a null
    // pointer counts as false.
    bool exact = ExactMatch != nullptr && *ExactMatch;
    const int32_t rc = Cursor.Accessor().LocateRecord2(indexNo, key, levels, exact);
    if (ExactMatch != nullptr) *ExactMatch = exact;
    return rc;
  }, [&](TQvlRemoteSession& S) -> int32_t { return S.QvlTableLocateRec2(TableHdl, IndexName, RecordBuffer, IndexItemCount, ExactMatch); });
}

int16_t QvlTableLocateRec3(int32_t TableHdl, const char16_t* SearchCondition, int16_t Mode) {
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) {
    return Cursor.Locate(InText(SearchCondition), TQvlExpressionSyntax::tesQuorvelSQL, Mode);
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableLocateRec3(TableHdl, SearchCondition, Mode); });
}

int32_t QvlTableFindLinkedRecordId(int32_t TableHdl, int16_t FieldNo, const char16_t* IdInfo, int16_t* MatchKind) {
  return OnCursor<int32_t>(TableHdl, [&](TQvlCursor& Cursor) {
    // A local variable takes the result so that MatchKind may be null. It is copied out even when
    // the search fails, so the return code has to be checked first.
    int16_t kind = 0;
    const int32_t rc = Cursor.FindLinkedRecordId(FieldNo, InText(IdInfo), kind);
    if (MatchKind != nullptr) *MatchKind = kind;
    return rc;
  }, [&](TQvlRemoteSession& S) -> int32_t { return S.QvlTableFindLinkedRecordId(TableHdl, FieldNo, IdInfo, MatchKind); });
}

int16_t QvlTableGetLinkInfo1(int32_t TableHdl, int16_t FieldNo, int32_t RecordId, char16_t* LinkInfo,
                             int16_t MaxLen) {
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) {
    String text;
    const int16_t rc = Cursor.GetLinkInfo(FieldNo, RecordId, text);
    // The caller's buffer is written only on success; after any other code its content is
    // unchanged.
    if (rc == 0) OutText(text, LinkInfo, MaxLen);
    return rc;
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableGetLinkInfo1(TableHdl, FieldNo, RecordId, LinkInfo, MaxLen); });
}

int16_t QvlTableLink(int32_t TableHdl, int32_t MasterTableHdl, int32_t RecNo, const char16_t* AStaticLink,
                     const char16_t* ASortBy) {
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) -> int16_t {
    const int16_t rc = Cursor.SetLink(MasterTableHdl, RecNo, InText(AStaticLink), InText(ASortBy));
    // Each negative code of SetLink is reported as the one code kQvlBadEquateJoin, whereas the
    // remote branch passes on the negative code it received.
    return rc < 0 ? kQvlBadEquateJoin : int16_t{0};
  }, [&](TQvlRemoteSession& S) -> int16_t {
    // The server knows only the handles of its own session; a master of
    // none (0 or less) unlinks.
    if (MasterTableHdl > 0 && GetRemoteSessionOfHdl(MasterTableHdl) != &S) return kQvlInvalidTableHdl;
    // The handle function answers 0 on success.
    const int32_t rc = S.QvlTableLink(TableHdl, MasterTableHdl, RecNo, AStaticLink, ASortBy);
    // Positive answers are flattened to 0, while negative ones pass through: 12 becomes 0 and -31
    // stays -31.
    return rc < 0 ? static_cast<int16_t>(rc) : int16_t{0};
  });
}

int16_t QvlTableCheckReplacement(int32_t TableHdl, const char16_t* Replacement) {
  return OnCursor<int16_t>(TableHdl, [](TQvlCursor&) -> int16_t { return 0; }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableCheckReplacement(TableHdl, Replacement); });
}

int32_t QvlTableReplace(int32_t TableHdl, const char16_t* Selection, const char16_t* Replacement,
                        TQvlEngProgressFunc Prog, bool DoTrans) {
  // The remote request carries no callback, so Prog is called only for a local handle.
  return OnCursorGuarded<int32_t>(TableHdl, kQvlSqlFailed, [&](TQvlCursor& Cursor) {
    return Cursor.SearchAndReplace(InText(Selection), InText(Replacement), SearchProgressFunc(Prog), DoTrans);
  }, [&](TQvlRemoteSession& S) -> int32_t { return S.QvlTableReplace(TableHdl, Selection, Replacement, DoTrans); });
}

// ---------------------------------------------------------------------------
// Marks and locks

int16_t QvlTableAddMark(int32_t TableHdl, int32_t RecNo) {
  // AddMark returns no code, so the guarded form is what lets a failure reach the caller, as
  // kQvlEngineFailure.
  return OnCursorGuarded<int16_t>(TableHdl, kQvlEngineFailure, [RecNo](TQvlCursor& Cursor) -> int16_t {
    Cursor.AddMark(RecNo);
    return 0;
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.NotYetImplemented(); });
}

int16_t QvlTableRemoveMark(int32_t TableHdl, int32_t RecNo) {
  return OnCursorGuarded<int16_t>(TableHdl, kQvlEngineFailure, [RecNo](TQvlCursor& Cursor) -> int16_t {
    Cursor.RemoveMark(RecNo);
    return 0;
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.NotYetImplemented(); });
}

int16_t QvlTableIsMarked(int32_t TableHdl, int32_t RecNo) {
  // An invalid handle answers -101, which is also nonzero, so callers should compare with 1
  // instead of testing for nonzero.
  return OnCursor<int16_t>(TableHdl, [RecNo](TQvlCursor& Cursor) -> int16_t { return Cursor.IsMarked(RecNo) ? 1 : 0; }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableIsMarked(TableHdl, RecNo); });
}

int16_t QvlTableUnmark(int32_t TableHdl) {
  return OnCursor<int16_t>(TableHdl, [](TQvlCursor& Cursor) { return Cursor.Unmark(); }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableUnmark(TableHdl); });
}

int16_t QvlTableDeleteMarkedRecs(int32_t TableHdl, TQvlEngProgressFunc Prog, bool DoTrans) {
  // As with QvlTableReplace, progress is reported for a local handle only, because the request has
  // no place for the callback.
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) {
    return Cursor.DeleteMarkedRecords(SearchProgressFunc(Prog), DoTrans);
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableDeleteMarkedRecs(TableHdl, DoTrans); });
}

int16_t QvlTableLock(int32_t TableHdl, int16_t LockType, int32_t TimeOut) {
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) -> int16_t {
    TQvlRelation& relation = Cursor.Relation();
    // For a local table only zero or nonzero counts: 0 asks for the lock without waiting, while 1
    // and 5000 both pass the same true.
    const bool wait = TimeOut != 0;
    // Type 1 is a read lock and every other value a write lock. QvlTableUnlock divides the values
    // the same way, and the two must stay in step or a lock would be released as the wrong kind.
    const int16_t rc = LockType == 1 ? relation.BeginRead(wait) : relation.BeginWrite(wait);
    return rc != 0 ? kQvlLocked : int16_t{0};
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableLock(TableHdl, LockType, TimeOut); });
}

int16_t QvlTableUnlock(int32_t TableHdl, int16_t LockType) {
  return OnCursor<int16_t>(TableHdl, [LockType](TQvlCursor& Cursor) -> int16_t {
    TQvlRelation& relation = Cursor.Relation();
    if (LockType == 1) {
      // The count is checked first, so an unlock without a matching lock does nothing and still
      // answers 0. One call ends at most one lock.
      if (relation.CountReadLocks() > 0) relation.EndRead();
    } else if (relation.CountWriteLocks() > 0) {
      relation.EndWrite();
    }
    return 0;
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableUnlock(TableHdl, LockType); });
}

// ---------------------------------------------------------------------------
// Link tables

int16_t QvlTableChangeRelEntry(int32_t TableHdl, int32_t PrimAutoNo, int32_t OldAutoNo, int32_t NewAutoNo) {
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) -> int16_t {
    // Nothing to change. This also stops a call with 0 for both ids, which ChangeLink would take
    // as an append and store as a link to nothing.
    if (OldAutoNo == NewAutoNo) return 0;
    return ChangeLink(Cursor, PrimAutoNo, OldAutoNo, NewAutoNo);
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableChangeRelEntry(TableHdl, PrimAutoNo, OldAutoNo, NewAutoNo); });
}

int32_t QvlTableCreateRelTable(int32_t TableHdl, const void* RecordBuf, const char16_t* AFieldName) {
  return OnCursor<int32_t>(TableHdl, [&](TQvlCursor& Cursor) -> int32_t {
    TQvlRelation& relation = Cursor.Relation();
    // The links are found by the record id, so a relation without one cannot have a range of
    // links.
    if (!relation.HasRecordId()) return kQvlNoRecordId;
    const int16_t columnNo = relation.FindColumn(InText(AFieldName), false);
    if (columnNo <= 0) return kCurUnknownColumn;
    // The cast gives null for a column definition of another class, and the null test comes first
    // in the condition below, before LinkedRltnIdx is read.
    const auto* column = dynamic_cast<const TQvlAdlColumnDef*>(&relation.GetColumnDef(columnNo));
    if (column == nullptr || relation.GetDataType(columnNo) != kQvlTypeRelation || column->LinkedRltnIdx <= 0)
      return kCurUnknownColumn;
    // Without a buffer from the caller, the cursor's current record supplies the id.
    const auto* record =
        RecordBuf != nullptr ? static_cast<const uint8_t*>(RecordBuf) : Cursor.Accessor().RecordPtr();
    int32_t recordId = 0;
    relation.GetRecordId(record, recordId);
    const TQvlIndexNo linkIndexNo = column->LinkIndexNo;

    // The column stores the linked relation as a catalog index, which has to be converted to a
    // relation handle before a table can be created on it.
    const int16_t linkRltnHdl = Cursor.Catalog().CalcRltnHdl(column->LinkedRltnIdx);
    const int32_t linkHdl = QvlTableCreate(linkRltnHdl, u"RelTable_Access");
    // The failure answer of QvlTableCreate is passed on unchanged. Beyond this point the new
    // handle is open and ends up with the caller, who has to close it.
    if (linkHdl <= 0) return linkHdl;
    TQvlCursor& links = *GetCursorOfTableHdl(linkHdl);
    links.SetPrimHdl(TableHdl);
    TQvlRelation& linkRelation = links.Relation();
    // Without an open link index the range is skipped, and the handle is returned with no
    // restriction to the record's links.
    TQvlIndexFile* file = IndexDefOf(linkRelation, linkIndexNo) != nullptr ? linkRelation.GetIndexFile(linkIndexNo)
                                                                          : nullptr;
    if (file != nullptr) {
      links.SetAccess(file->Name(), false);
      // Every link of the record: (id, 1) to (id, largest id).
      std::vector<uint8_t> lower(static_cast<size_t>(linkRelation.RecordSize()), 0);
      std::vector<uint8_t> upper(lower.size(), 0);
      linkRelation.InitRecord(lower.data(), false);
      linkRelation.InitRecord(upper.data(), false);
      // For record id 42 the bounds are (42, 1) and (42, 2147483647). InitRecord must run before
      // this, since it would otherwise reset the ids just written.
      SetLinkPair(linkRelation, lower.data(), recordId, 1);
      SetLinkPair(linkRelation, upper.data(), recordId, kQvlMaxRecordId);
      links.SetUserRange(lower.data(), upper.data(), 0, 0);
    }
    // Positioning comes after the range is set, so that the cursor starts at the first link inside
    // it. The result is not checked: a record without links still gets a usable handle.
    links.First();
    return linkHdl;
  }, [&](TQvlRemoteSession& S) -> int32_t { return S.QvlTableCreateRelTable(TableHdl, RecordBuf, AFieldName); });
}

}  // namespace engine
