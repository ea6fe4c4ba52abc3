// The cursor's filters: conditions in either language and word filters,
// the pending and the active filter, collecting static filters into lists,
// rebuilding and refreshing the view, and keeping the lists current after a
// posted record.
#include <algorithm>

#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/access/QvlCursorOps.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlEngineUnits.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlFulltextResult.h"
#include "engine/tables/relation/QvlRelationLocks.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "engine/tables/fulltext/QvlFTIndex.h"
#include "platform/rtl/ScopeExit.h"

namespace engine {

namespace {

// Combination modes of a list with a set of records.
constexpr int16_t kModeAdd = 1;
// These values fit in the low four bits of a Mode argument, and the bits above them carry the
// options read by FilterOptions. Mode 0x23, for example, is mode 3 (remove) plus option bit 0x20.
constexpr int16_t kModeRemove = 3;
constexpr int16_t kModeIntersect = 6;
constexpr int16_t kModeAddValid = 7;
constexpr int16_t kModeIncremental = 15;

// A lower layer's failed Result as an exception that keeps its cause: the
// code and message the layer recorded. A result that recorded nothing (a
// cursor's own, such as a parent handle gone) stays the internal error.
[[noreturn]] void RaiseFailure(const TQvlServices& Services, int16_t Result) {
  // Results carry the error code negated, so -154 stands for code 154. The recorded message is
  // used when the last recorded error has that same code; otherwise it belongs to some other
  // failure and would mislead.
  const auto code = static_cast<int16_t>(-Result);
  if (Result < 0 && Services.LastErrorCode() == code) throw EQvlEngine::WithMessage(code, Services.LastErrorMsg());
  throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
}

// A locate takes over the local formats bit and nothing else. Mode 0x60 gives jokers, local
// formats and native jokers for a filter, but just local formats for a locate.
TQvlPrepareOptions FilterOptions(int16_t Mode, bool ForLocate) {
  TQvlPrepareOptions options;
  if (!ForLocate && (Mode & 0x10) != 0) options.Include(TQvlPrepareOption::tpoCaseInsensitive);
  if (!ForLocate && (Mode & 0x20) != 0) options.Include(TQvlPrepareOption::tpoUseJokers);
  if ((Mode & 0x40) != 0) {
    options.Include(TQvlPrepareOption::tpoLocalFormats);
    if (!ForLocate) options.Include(TQvlPrepareOption::tpoNativeJokers);
  }
  return options;
}

// The accessor's filter while a cursor condition owns the real one: the
// accessor frees only this stand-in, the cursor frees the condition.
class TBorrowedCondition final : public TQvlCondition {
 public:
  explicit TBorrowedCondition(TQvlCondition& Condition) : TQvlCondition(Condition.Source()), FCondition(Condition) {}
  TQvlExpressionSyntax GetSyntax() const override { return FCondition.GetSyntax(); }
  std::unique_ptr<TQvlCondition> Clone() const override { return FCondition.Clone(); }
  void Prepare(const TQvlRltnIdxSet& AvailableRltnIdxs, TQvlRltnIdx PrimaryRltnIdx,
               TQvlPrepareOptions Options) override {
    FCondition.Prepare(AvailableRltnIdxs, PrimaryRltnIdx, Options);
  }
  void Unprepare() override { FCondition.Unprepare(); }
  bool Evaluate(TQvlRltnIdxSet& RltnIdxs) override { return FCondition.Evaluate(RltnIdxs); }
  bool Evaluate(TQvlRltnIdx RltnIdx, const uint8_t* RecBuffer) override {
    return FCondition.Evaluate(RltnIdx, RecBuffer);
  }
  TQvlIndexNo FindBestIndexAndBounds(TQvlRltnIdx RltnIdx, TQvlLongIndexInfo* RangeLowerBound,
                                     TQvlLongIndexInfo* RangeUpperBound) override {
    return FCondition.FindBestIndexAndBounds(RltnIdx, RangeLowerBound, RangeUpperBound);
  }

 private:
  TQvlCondition& FCondition;
};

}  // namespace

// ---------------------------------------------------------------- helpers

std::unique_ptr<TQvlCondition> MakeFilterStandIn(TQvlCondition& Condition) {
  return std::make_unique<TBorrowedCondition>(Condition);
}

// Builds accessor set, context and condition in that order, because each is made from the one
// before. A missing language layer, context or condition raises an exception, so callers never get
// a half-built or null result.
std::unique_ptr<TQvlCursorCondition> MakeCursorCondition(TQvlLocalSession& Session, TQvlAccessor& Accessor,
                                                         TQvlExpressionSyntax Syntax, const String& Text) {
  IQvlLanguageServices* language = LanguageServices();
  if (language == nullptr) throw EQvlEngine(kMsgUnknownError, u"no language layer for conditions");
  auto result = std::make_unique<TQvlCursorCondition>();
  // The set only lends the accessor; the condition's release makes it forget it.
  result->Accessors =
      TQvlAccessorSet::CreateWithAccessor(Session.Catalog(), std::unique_ptr<TQvlAccessor>(&Accessor));
  result->Context = language->CreateContext(language->GetLanguageLibrary(), result->Accessors.get());
  if (result->Context == nullptr) throw EQvlEngine(kMsgUnknownError, u"no language context for conditions");
  result->Condition = language->CreateCondition(Syntax, Text, Session.Interpreter(), Session.Compiler(),
                                                result->Context.get(), Session.DbEnvironment());
  if (result->Condition == nullptr) throw EQvlEngine(kMsgUnknownError, u"no conditions in this language");
  return result;
}

// Compares addresses, not relation numbers: two accessors of the same relation can stand on
// different records, and a condition follows the one it was built with.
bool CursorConditionReads(const TQvlCursorCondition& Condition, const TQvlAccessor& Accessor) {
  return Condition.Accessors != nullptr && Condition.Accessors->GetAccessor(Accessor.RltnIdx()) == &Accessor;
}

TQvlAccessor& TQvlCursor::CatalogAccessor() const {
  TQvlAccessor* accessor = Catalog().Accessors(FRltnIdx);
  if (accessor == nullptr) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  return *accessor;
}

// An incremental condition is built on the cursor's own accessor, since it will filter that
// accessor's movement. The other kinds are built on the catalog's accessor, which the collecting
// methods walk, so the visible position is not needed for them.
std::unique_ptr<TQvlCursorCondition> TQvlCursor::MakeCondition(const String& Text, TQvlExpressionSyntax Syntax,
                                                               int16_t Mode, bool Incremental, bool ForLocate) {
  TQvlAccessor& accessor = Incremental ? *FAccessor : CatalogAccessor();
  std::unique_ptr<TQvlCursorCondition> condition = MakeCursorCondition(*FSession, accessor, Syntax, Text);
  condition->Condition->Prepare(TQvlRltnIdxSet(), FRltnIdx, FilterOptions(Mode, ForLocate));
  return condition;
}

void TQvlCursor::SetAccessorFilter(TQvlCursorCondition* Condition) {
  if (Condition != nullptr && Condition->Condition != nullptr) {
    FAccessor->SetFilter(MakeFilterStandIn(*Condition->Condition));
  } else {
    FAccessor->SetFilter(nullptr);
  }
}

// FUserBookmarks is deliberately not touched here: callers refill it, exchange it, or have already
// taken it out. Code that needs an empty list must clear it separately.
void TQvlCursor::ClearUserFilter() {
  FUserFilterKind = TQvlFilterKind::tfkNone;
  FUserCondition.reset();
  FUserWordFilter.clear();
  FUserWordFilterColumns.clear();
}

// With a sort order the relation sorts the list; without one, or when that sorting fails, the list
// falls back to its own order, so a failed sort raises no error here.
void TQvlCursor::SortList(TQvlBookmarkList& List) {
  if (FSorting.empty() || Relation().SortBookmarks(FSorting, List) < 0) List.Sort();
}

// Reference narrows the result further: when it is given, a record must also be valid for that
// accessor. Records already in List keep their places and new ones go to the end.
void TQvlCursor::AppendSatisfying(TQvlCursorCondition& Condition, TQvlAccessor* Reference, TQvlBookmarkList& List) {
  TQvlAccessor& walker = CatalogAccessor();
  // Collect apart, then add what the list does not hold yet: a record is
  // never listed twice.
  TQvlBookmarkList found(kQvlCursorListCapacity);
  // A condition bound to the walker can be evaluated by the accessor itself while it moves. One
  // bound to another accessor, such as an incremental condition on FAccessor, would not see the
  // walker's records that way.
  if (CursorConditionReads(Condition, walker)) {
    walker.AppendBookmarks(*Condition.Condition, Reference, found);
  } else {
    // The condition reads another accessor: lend it each record's buffer.
    walker.Push();
    // The walker is the catalog's shared accessor. Its saved state has to come back even when
    // evaluating the condition throws.
    const platform::rtl::TScopeExit pop([&walker] { walker.Pop(); });
    walker.SetAccess(kNativeSortNo, false);
    for (int16_t rc = walker.First(); rc == 0; rc = walker.Next()) {
      const uint8_t* record = walker.RecordPtr();
      if (!Condition.Condition->Evaluate(FRltnIdx, record)) continue;
      if (Reference != nullptr && !Reference->IsValidRecord(walker.RecordNo(), record, nullptr)) continue;
      found.Append(walker.RecordNo());
    }
  }
  // If List holds 3 and 7 and the search found 7 and 9, List ends as 3, 7, 9.
  for (int32_t slot = found.FindFirst(); slot >= 0; slot = found.FindNext(slot)) {
    const int32_t recNo = found.GetItem(slot);
    if (List.Find(recNo) < 0) List.Append(recNo);
  }
}

void TQvlCursor::ApplyWordFilter(const String& Text, const TQvlColumnNoList& Columns, TQvlBookmarkList& List,
                                 int16_t Mode) {
  // No text means no word filter, not a search without hits: the list stays as it is, even in
  // intersect mode.
  if (Text.empty()) return;
  // The hit set is sized by the record count; a negative count, which signals a failure, is raised
  // to zero.
  TQvlFulltextResult hits(std::max<int32_t>(Relation().RecordCount(), 0));
  if (const int16_t rc = Relation().SearchFullText(Columns, Text, hits, 1, TQvlProgressFunc()); rc < 0)
    RaiseFailure(*FSession->Services(), rc);
  hits.ApplyToBookmarks(List, Mode);
}

// Without Narrow the list is built anew; with Narrow it already holds the permitted records and
// can just shrink. Given neither condition nor words, a narrowed list is unchanged and a new one
// ends empty. Reference matters just when the list is built anew.
void TQvlCursor::CollectStatic(TQvlCursorCondition* Condition, const String& WordFilter,
                               const TQvlColumnNoList& Columns, TQvlBookmarkList& List, bool Narrow,
                               TQvlAccessor* Reference) {
  if (!Narrow) List.Clear();
  int16_t mode = Narrow ? kModeIntersect : kModeAdd;
  if (Condition != nullptr && Condition->Condition != nullptr) {
    if (Narrow)
      IntersectSatisfying(*Condition, List);
    else
      AppendSatisfying(*Condition, Reference, List);
    // Once the condition has shaped the list, the words must narrow it rather than add to it. If
    // the condition finds 2, 5, 8 and the words find 5, 9, the result is 5. With words alone the
    // mode stays add, giving 5, 9.
    mode = kModeIntersect;
  }
  ApplyWordFilter(WordFilter, Columns, List, mode);
}

// Meant for a cursor without a parent. The callers send a linked cursor through Rebuild, which
// starts from the records of the link.
void TQvlCursor::CollectUserRecords() {
  CollectStatic(FUserCondition.get(), FUserWordFilter, FUserWordFilterColumns, *FUserBookmarks);
  SortList(*FUserBookmarks);
}

// Fills the accessor's own list in place and tells the accessor about it, but does not choose the
// access path. A caller that turns a static filter on must still switch to kBookmarkSortNo.
void TQvlCursor::CollectActiveRecords() {
  CollectStatic(FActiveCondition.get(), FActiveWordFilter, FActiveWordFilterColumns, FAccessor->Bookmarks());
  SortList(FAccessor->Bookmarks());
  FAccessor->BookmarksChanged();
}

// Gives the columns of full-text index 1. The list is empty when the relation is not a base table,
// its level is below 6, or it has no such index.
TQvlColumnNoList TQvlCursor::WordFilterColumns() const {
  TQvlColumnNoList columns;
  auto* table = dynamic_cast<TQvlBaseTable*>(&Relation());
  if (table == nullptr || table->Level() < 6) return columns;
  if (const TQvlFulltextIndex* index = table->GetFullTextIndex(1)) {
    for (const int16_t c : index->Columns()) columns.push_back(c);
  }
  return columns;
}

// Returns -1 when no index is named, the name is unknown or the index cannot be opened. Callers
// take a negative number as the sign to look for an index by the sort order.
TQvlSortNo TQvlCursor::NamedSortIndexNo() {
  if (FSortIndexName.empty()) return -1;
  const int16_t indexNo = Relation().GetIndexNo(FSortIndexName);
  return indexNo >= 0 && Relation().CheckIndexOpen(static_cast<TQvlIndexNo>(indexNo), false) ? indexNo : -1;
}

// Selects a path over the whole relation: native order without a sort order, then the named index,
// then an index found or created for FSorting. It throws when none can be had, so callers must
// expect the path to be unchanged.
void TQvlCursor::SetSortedPath() {
  if (FSorting.empty()) {
    FAccessor->SetAccess(kNativeSortNo, false);
    return;
  }
  if (const TQvlSortNo named = NamedSortIndexNo(); named >= 0) {
    FAccessor->SetAccess(named, FSortReverse);
    return;
  }
  // FindIndex reports through this flag whether the index has to be read backwards. FSortReverse
  // belongs to the named index and is not used here.
  bool reverse = false;
  const TQvlSortNo sortNo =
      Relation().FindIndex(FSorting, TQvlIndexFindOptions{TQvlIndexFindOption::tifoCreate}, reverse);
  if (sortNo < 0) throw EQvlEngine(kMsgNoSuitableIndex, FSorting);
  FAccessor->SetAccess(sortNo, reverse);
}

// ---------------------------------------------------------------- pending and active

void TQvlCursor::ActivateFilterKind(TQvlFilterKind Kind, std::unique_ptr<TQvlCursorCondition> Condition,
                                    bool KeepAsPending, std::unique_ptr<TQvlBookmarkList> List,
                                    const TQvlColumnNoList& Columns, const String& Text) {
  // The active filter replaces the pending one. A static filter hands over condition, words and
  // list, an incremental one its condition, and plain marks their list. Without KeepAsPending the
  // old active filter is dropped.
  if (KeepAsPending) {
    ClearUserFilter();
    FUserFilterKind = FActiveFilterKind;
    if (FActiveFilterKind == TQvlFilterKind::tfkStatic || FActiveFilterKind == TQvlFilterKind::tfkIncremental) {
      FAccessor->SetFilter(nullptr);
      FUserCondition = std::move(FActiveCondition);
    }
    if (FActiveFilterKind == TQvlFilterKind::tfkStatic) {
      FUserWordFilter = FActiveWordFilter;
      FUserWordFilterColumns = FActiveWordFilterColumns;
    }
    auto fresh = std::make_unique<TQvlBookmarkList>(kQvlCursorListCapacity);
    // The accessor gets an empty list in exchange, so both sides own a list afterwards.
    FUserBookmarks = FAccessor->ExchangeBookmarks(std::move(fresh));
  }
  // The stand-in of the old filter goes before the condition it refers to.
  FAccessor->SetFilter(nullptr);
  // Unfiltered and incremental views walk the relation in sort order; static filters and marks
  // walk the bookmark list. SetSortedPath can throw, and FActiveFilterKind still names the old
  // filter at that moment.
  if (Kind == TQvlFilterKind::tfkNone || Kind == TQvlFilterKind::tfkIncremental) {
    SetSortedPath();
    if (Kind == TQvlFilterKind::tfkIncremental) SetAccessorFilter(Condition.get());
  } else {
    // A null List keeps the accessor's present list, which is then shown.
    if (List != nullptr) FAccessor->SetBookmarks(std::move(List));
    FAccessor->SetAccess(kBookmarkSortNo, false);
    FAccessor->BookmarksChanged();
  }
  FActiveFilterKind = Kind;
  FActiveCondition.reset();
  FActiveWordFilter.clear();
  FActiveWordFilterColumns.clear();
  if (Kind == TQvlFilterKind::tfkStatic) {
    FActiveWordFilter = Text;
    FActiveWordFilterColumns = Columns;
  }
  // The incremental condition stays with the cursor: the accessor holds
  // only a stand-in of it.
  if (Kind == TQvlFilterKind::tfkStatic || Kind == TQvlFilterKind::tfkIncremental)
    FActiveCondition = std::move(Condition);
}

// Makes the pending filter the active one and leaves no pending filter. The former active filter
// is not kept. Errors come as exceptions, so the return value is always 0.
int16_t TQvlCursor::ActivateFilter() {
  std::unique_ptr<TQvlBookmarkList> list;
  if (FUserFilterKind == TQvlFilterKind::tfkStatic || FUserFilterKind == TQvlFilterKind::tfkBookmarks) {
    list = std::move(FUserBookmarks);
    // The list moves to the accessor, and a fresh one takes its place because other methods use
    // FUserBookmarks without a null check.
    FUserBookmarks = std::make_unique<TQvlBookmarkList>(kQvlCursorListCapacity);
  }
  const TQvlFilterKind kind = FUserFilterKind;
  // Columns and text are copied because ActivateFilterKind takes references and ClearUserFilter
  // empties the members before the call.
  const TQvlColumnNoList columns = FUserWordFilterColumns;
  const String text = FUserWordFilter;
  std::unique_ptr<TQvlCursorCondition> condition = std::move(FUserCondition);
  ClearUserFilter();
  ActivateFilterKind(kind, std::move(condition), false, std::move(list), columns, text);
  return 0;
}

// The active filter becomes the pending one, so ActivateFilter can bring it back.
void TQvlCursor::DeactivateFilter() {
  ActivateFilterKind(TQvlFilterKind::tfkNone, nullptr, true, nullptr, TQvlColumnNoList(), String());
  // ActivateFilterKind selected a path over the whole relation; for a linked cursor the view must
  // be limited to the master's records again.
  if (FParentTableHdl > 0) Rebuild();
}

void TQvlCursor::CloseFilters() {
  // The active filter goes back to the pending one; a sort order without
  // an index must not keep a cursor from closing.
  try {
    ActivateFilterKind(TQvlFilterKind::tfkNone, nullptr, true, nullptr, TQvlColumnNoList(), String());
  } catch (const EQvlEngine&) {
    // Native order needs no index, so it serves when SetSortedPath finds none.
    FAccessor->SetAccess(kNativeSortNo, false);
  }
  // Drops the condition and words that were moved to the pending side just above.
  ClearUserFilter();
}

// ---------------------------------------------------------------- setting filters

void TQvlCursor::MarksFromPending() {
  // A static filter or marks already have their records in FUserBookmarks, so just an incremental
  // filter must be collected. It has no list of its own.
  if (FUserFilterKind == TQvlFilterKind::tfkIncremental && FUserCondition != nullptr) {
    // The pending incremental filter becomes the records it lets through.
    FUserBookmarks->Clear();
    AppendSatisfying(*FUserCondition, nullptr, *FUserBookmarks);
  }
  // From here on the list stands for itself. With kind tfkBookmarks, neither Refresh nor Rebuild
  // computes it again from a condition.
  FUserCondition.reset();
  FUserFilterKind = TQvlFilterKind::tfkBookmarks;
}

void TQvlCursor::SetUserSqlFilter(const String& FilterExpression, TQvlExpressionSyntax Syntax, int16_t Mode,
                                  bool Background) {
  // Splits the mode from the option bits: 0x2F gives 15, incremental, while MakeCondition still
  // receives 0x2F and sees the joker bit.
  const int16_t mode = static_cast<int16_t>(Mode & 0x0F);
  // Stays null for an empty expression. Otherwise it is built before the switch, so an expression
  // that cannot be compiled throws while the filters are still unchanged.
  std::unique_ptr<TQvlCursorCondition> condition;
  if (!FilterExpression.empty())
    condition = MakeCondition(FilterExpression, Syntax, Mode, mode == kModeIncremental, false);
  switch (mode) {
    // Despite its name, this mode sets a new condition in place of the old one; nothing is added
    // to a former condition's records.
    case kModeAdd:
      if (!Background) {
        FAccessor->SetFilter(nullptr);
        // Words of an active static filter stay and are combined with the new condition. Under
        // another kind they have no part in the view, so they are cleared.
        if (FActiveFilterKind != TQvlFilterKind::tfkStatic) {
          FActiveWordFilter.clear();
          FActiveWordFilterColumns.clear();
        }
        FActiveCondition = std::move(condition);
        FActiveFilterKind = TQvlFilterKind::tfkStatic;
        // A linked cursor is rebuilt so that the condition narrows the master's records instead of
        // collecting from the whole relation.
        if (FParentTableHdl > 0) {
          Rebuild();
        } else {
          CollectActiveRecords();
          FAccessor->SetAccess(kBookmarkSortNo, false);
          FAccessor->BookmarksChanged();
        }
      } else {
        // Unlike the active case, the pending words go too. An empty expression therefore leaves
        // no pending filter.
        ClearUserFilter();
        if (condition != nullptr) {
          FUserFilterKind = TQvlFilterKind::tfkStatic;
          FUserCondition = std::move(condition);
          if (FParentTableHdl > 0)
            Rebuild();
          else
            CollectUserRecords();
        }
      }
      break;
    case kModeRemove:
    case kModeIntersect:
    case kModeAddValid:
      // These three modes work on the pending list alone; for the active filter they do nothing.
      // With marks 2, 4, 6 and a condition true for 4 and 5, remove gives 2, 6, intersect gives 4,
      // and add gives 2, 4, 6, 5 if record 5 is valid in the view.
      if (!Background) break;
      MarksFromPending();
      if (condition == nullptr) break;
      if (mode == kModeRemove) {
        RemoveSatisfying(*condition, *FUserBookmarks);
      } else if (mode == kModeIntersect) {
        IntersectSatisfying(*condition, *FUserBookmarks);
      } else {
        // The cursor's accessor is the reference, so records outside the current view are not
        // added.
        AppendSatisfying(*condition, FAccessor.get(), *FUserBookmarks);
      }
      break;
    case kModeIncremental:
      if (!Background) {
        // No list is collected: the accessor applies the condition as a filter. With an empty
        // expression the condition is null and the sorted path stays unfiltered.
        ActivateFilterKind(TQvlFilterKind::tfkIncremental, std::move(condition), false, nullptr, TQvlColumnNoList(),
                           String());
      } else {
        ClearUserFilter();
        if (condition != nullptr) {
          FUserFilterKind = TQvlFilterKind::tfkIncremental;
          FUserCondition = std::move(condition);
        }
      }
      break;
    default:
      break;
  }
}

void TQvlCursor::RemoveSatisfying(TQvlCursorCondition& Condition, TQvlBookmarkList& List) {
  FilterList(Condition, List, false);
}

void TQvlCursor::IntersectSatisfying(TQvlCursorCondition& Condition, TQvlBookmarkList& List) {
  FilterList(Condition, List, true);
}

// Only the listed records are read: each one is tested once, however long
// the table is.
void TQvlCursor::FilterList(TQvlCursorCondition& Condition, TQvlBookmarkList& List, bool KeepSatisfying) {
  // The caller's condition has to accept records read through this accessor; its state is saved
  // and restored around the loop.
  TQvlAccessor& walker = CatalogAccessor();
  // Held for the whole loop so the tested records cannot change between reads. It is declared
  // before the scope exit, so the accessor is restored while the lock is still held.
  const TRelationReadLock lock(Relation());
  if (lock.Result() < 0) RaiseFailure(*FSession->Services(), lock.Result());
  walker.Push();
  const platform::rtl::TScopeExit pop([&walker] { walker.Pop(); });
  walker.SetAccess(kNativeSortNo, false);
  for (int32_t slot = List.FindLast(); slot >= 0;) {
    // The previous slot is fetched before a possible DeleteAt. Going from the end to the front, a
    // deletion does not disturb the slots still to be visited.
    const int32_t prior = List.FindPrev(slot);
    // A record that cannot be reached counts as not satisfying: intersecting drops it, removing
    // leaves it listed. For list 3, 5, 8 and a condition true for 5, keeping gives 5 and removing
    // gives 3, 8.
    const bool holds =
        walker.GotoRecord(List.GetItem(slot)) == 0 && Condition.Condition->Evaluate(FRltnIdx, walker.RecordPtr());
    if (holds != KeepSatisfying) List.DeleteAt(slot);
    slot = prior;
  }
}

void TQvlCursor::SetWordFilter(const String& AFilter, int16_t /*Mode*/, bool Background) {
  const TQvlColumnNoList columns = WordFilterColumns();
  if (Background) {
    // A pending static condition is kept and combined with the words. The condition of another
    // kind is dropped, since an incremental one is bound to the cursor's own accessor.
    if (FUserFilterKind != TQvlFilterKind::tfkStatic) FUserCondition.reset();
    FUserFilterKind = TQvlFilterKind::tfkStatic;
    FUserWordFilter = AFilter;
    FUserWordFilterColumns = columns;
    // A linked cursor's lists never reach beyond the link.
    if (FParentTableHdl > 0)
      Rebuild();
    else
      CollectUserRecords();
    return;
  }
  if (FActiveFilterKind != TQvlFilterKind::tfkStatic) {
    FAccessor->SetFilter(nullptr);
    FActiveCondition.reset();
  }
  FActiveFilterKind = TQvlFilterKind::tfkStatic;
  FActiveWordFilter = AFilter;
  FActiveWordFilterColumns = columns;
  if (FParentTableHdl > 0) {
    // Rebuild collects the list and selects the path itself, so the steps below are for unlinked
    // cursors.
    Rebuild();
    return;
  }
  CollectActiveRecords();
  FAccessor->SetAccess(kBookmarkSortNo, false);
  FAccessor->BookmarksChanged();
}

// ---------------------------------------------------------------- refresh and rebuild

int16_t TQvlCursor::CheckModifications() {
  // Covers the relations the view is browsed from as well as its base files.
  TQvlRltnIdxSet relations = TableBrowseFiles | FBaseFiles;
  int16_t result = 0;
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    if (!relations.test(static_cast<size_t>(i))) continue;
    TQvlRelation* relation = Catalog().Relations(i);
    if (relation == nullptr) continue;
    const int16_t rc = relation->CheckUpdate();
    // The first failure is remembered, but the remaining relations are still checked.
    if (rc < 0 && result == 0) result = rc;
  }
  return result;
}

int16_t TQvlCursor::Refresh(bool CheckNet) {
  if (CheckNet) CheckModifications();
  // Done even when the lists are current, so that the record is read anew.
  FAccessor->InvalidateRecBuf();
  // Returns 0 when nothing had to be recomputed and 1 after the view was brought up to date.
  if (!FDirtyFlag) return 0;
  if (FParentTableHdl > 0) {
    Rebuild();
  } else {
    // Marks are a fixed set and an incremental filter has no list, so just static filters are
    // collected again.
    if (FUserFilterKind == TQvlFilterKind::tfkStatic) CollectUserRecords();
    if (FActiveFilterKind == TQvlFilterKind::tfkStatic) CollectActiveRecords();
  }
  // Reached after success alone: if collecting throws, the flag stays set and the next refresh
  // tries again.
  FDirtyFlag = false;
  return 1;
}

// Rebuild recomputes the view in layers: the link gives the base list (or
// record-number order), static filters narrow it, the sort order and the
// user range shape the path. The accessor's reset drops its filter and its
// bookmark list, so an active incremental filter and active marks are taken
// out first and put back afterwards.
void TQvlCursor::Rebuild() {
  // Must be read before Reset, which gives up the position.
  const int32_t remembered = FAccessor->RecordNo();
  std::unique_ptr<TQvlBookmarkList> activeMarks;
  if (FActiveFilterKind == TQvlFilterKind::tfkBookmarks)
    activeMarks = FAccessor->ExchangeBookmarks(std::make_unique<TQvlBookmarkList>(kQvlCursorListCapacity));
  FAccessor->Reset();
  if (FParentTableHdl > 0) {
    if (const int16_t rc = LinkToParent(); rc < 0) RaiseFailure(*FSession->Services(), rc);
  }
  // LinkToParent leaves the accessor on a bookmark path when it computed the linked records, and
  // on another path when the model knows no way to the master. The path therefore tells whether
  // there is a base list to narrow.
  const bool linked = FAccessor->AccessType() == TQvlAccessType::tatBookmarks;
  if (FUserFilterKind == TQvlFilterKind::tfkStatic) {
    // The pending list needs its own copy before the active filter narrows the accessor's list
    // below. With linked records 1, 4, 6, a pending condition true for 4 and an active one true
    // for 6, the lists become 4 and 6.
    if (linked) FUserBookmarks->CopyFrom(FAccessor->Bookmarks());
    CollectStatic(FUserCondition.get(), FUserWordFilter, FUserWordFilterColumns, *FUserBookmarks, linked,
                  FAccessor.get());
    SortList(*FUserBookmarks);
  }
  if (FActiveFilterKind == TQvlFilterKind::tfkStatic) {
    CollectStatic(FActiveCondition.get(), FActiveWordFilter, FActiveWordFilterColumns, FAccessor->Bookmarks(),
                  linked);
    FAccessor->SortBookmarks(FSorting);
    FAccessor->SetAccess(kBookmarkSortNo, false);
  } else if (activeMarks != nullptr && !linked) {
    FAccessor->SetBookmarks(std::move(activeMarks));
    FAccessor->SetAccess(kBookmarkSortNo, false);
  }
  if (FActiveFilterKind == TQvlFilterKind::tfkIncremental) SetAccessorFilter(FActiveCondition.get());
  // A bookmark path already has its order from the sorted list. Other paths try the named index,
  // then an exactly matching one, and create one last, as that costs most.
  if (!FSorting.empty() && FAccessor->AccessType() != TQvlAccessType::tatBookmarks) {
    bool reverse = FSortReverse;
    TQvlSortNo sortNo = NamedSortIndexNo();
    if (sortNo < 0) {
      reverse = false;
      sortNo = Relation().FindIndex(FSorting, TQvlIndexFindOptions{TQvlIndexFindOption::tifoExact}, reverse);
    }
    if (sortNo < 0) {
      reverse = false;
      sortNo = Relation().FindIndex(FSorting, TQvlIndexFindOptions{TQvlIndexFindOption::tifoCreate}, reverse);
    }
    if (sortNo < 0) throw EQvlEngine(kMsgNoSuitableIndex, FSorting);
    FAccessor->SetAccess(sortNo, reverse);
  }
  // A range is expressed in index keys, so it needs an index path and both bounds. In other cases
  // an earlier range must be cleared.
  if (FUserRangeLower != nullptr && FUserRangeLower->DateiVerweis() != 0 && FUserRangeUpper != nullptr &&
      FAccessor->AccessType() == TQvlAccessType::tatIndex) {
    FAccessor->SetRange(FAccessor->CurrentIndexNo(), FUserRangeLower->Item.data(), FUserRangeUpper->Item.data());
  } else {
    FAccessor->ClearRange();
  }
  FAccessor->First();
  // The remembered record only when the view still holds it.
  if (remembered <= 0 || FAccessor->GotoRecord(remembered) != 0 || !FAccessor->IsValidRecord()) {
    if (FAccessor->First() != 0) FAccessor->ToBoT();
  }
  FDirtyFlag = false;
}

// ---------------------------------------------------------------- after a post

void TQvlCursor::InsertIntoList(int32_t RecNo, TQvlBookmarkList& List, bool IsEdit) {
  bool reverse = false;
  // An index for the sort order gives the new record's place in the list. No reversed index is
  // accepted, because the insertion is not told about a direction.
  TQvlSortNo sortNo = FSorting.empty() ? kNativeSortNo : NamedSortIndexNo();
  if (sortNo < 0)
    sortNo = Relation().FindIndex(FSorting, TQvlIndexFindOptions{TQvlIndexFindOption::tifoNoReverse}, reverse);
  if (sortNo >= 0 && sortNo != kNativeSortNo && sortNo != kBookmarkSortNo) {
    // An edit may have changed the sort key, so the old entry goes before the record is inserted
    // at its new place.
    if (IsEdit) List.Delete(RecNo);
    Relation().InsertRecordIntoBookmarks(RecNo, List, static_cast<TQvlIndexNo>(sortNo));
  } else if (!IsEdit || List.Find(RecNo) < 0) {
    List.Append(RecNo);
  }
}

void TQvlCursor::UpdateFilterLists(bool IsEdit) {
  const int32_t recNo = FAccessor->RecordNo();
  if (recNo <= 0) return;
  bool positioned = false;
  // The conditions read the catalog's accessor, so it takes over the posted record first. That
  // happens once at most, and not at all when no condition has to be tested.
  const auto satisfies = [&](TQvlCursorCondition& Condition) {
    TQvlAccessor& helper = CatalogAccessor();
    if (!positioned) helper.TakeOver(*FAccessor, TQvlTakeOverMode::tomIgnore);
    positioned = true;
    return Condition.Condition->Evaluate(FRltnIdx, helper.RecordPtr());
  };
  if (FUserFilterKind == TQvlFilterKind::tfkStatic) {
    if (FUserCondition == nullptr || satisfies(*FUserCondition)) {
      InsertIntoList(recNo, *FUserBookmarks, IsEdit);
    } else if (IsEdit) {
      // An edited record that no longer fits leaves the list; a new one was never in it.
      FUserBookmarks->Delete(recNo);
    }
  } else if (FUserFilterKind == TQvlFilterKind::tfkBookmarks && !IsEdit) {
    if (FUserBookmarks->Find(recNo) < 0) FUserBookmarks->Append(recNo);
  }
  TQvlBookmarkList& list = FAccessor->Bookmarks();
  if (FActiveFilterKind == TQvlFilterKind::tfkStatic) {
    if (FActiveCondition != nullptr && !satisfies(*FActiveCondition)) {
      if (IsEdit) {
        const int32_t slot = list.Find(recNo);
        // The neighbours are looked up before the deletion, while the slot still exists. In list
        // 3, 7, 9, editing 7 out moves to 9, editing 9 out moves to 7, and removing a sole record
        // leads to the beginning of the view.
        const int32_t next = slot >= 0 ? list.FindNext(slot) : -1;
        const int32_t prior = slot >= 0 ? list.FindPrev(slot) : -1;
        const int32_t target = next >= 0 ? list.GetItem(next) : (prior >= 0 ? list.GetItem(prior) : -1);
        list.Delete(recNo);
        FAccessor->BookmarksChanged();
        if (target > 0) {
          FAccessor->GotoRecord(target);
        } else {
          FAccessor->ToBoT();
        }
      }
      return;
    }
    InsertIntoList(recNo, list, IsEdit);
    FAccessor->BookmarksChanged();
  } else if (FActiveFilterKind == TQvlFilterKind::tfkBookmarks && !IsEdit) {
    if (list.Find(recNo) < 0) list.Append(recNo);
    FAccessor->BookmarksChanged();
  }
}

}  // namespace engine
