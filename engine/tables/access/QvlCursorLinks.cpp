// The link of a cursor to a master cursor: the link model gives the way from
// the master's relation to this one, a query execution plan walks it for
// the master record, and the records found become the cursor's list.
#include <vector>

#include "engine/storage/types/QvlData.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/catalog/QvlAdlModel.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlEngineUnits.h"
#include "engine/tables/catalog/QvlLocSess.h"

namespace engine {

namespace {

// Takes the first column of the record id type, counting columns from 1. The result is empty when
// the relation has none.
String RecordIdColumnName(TQvlRelation& Relation) {
  for (int32_t c = 1; c <= Relation.ColumnCount(); ++c) {
    if (Relation.GetDataType(c) == kQvlTypeRecordId) return Relation.GetFieldName(c);
  }
  return String();
}

// Restores what the link step changed in the link model, and closes the
// alias of a self-link, on every path.
class TLinkScope {
 public:
  // Notes the primary relation and the mark of the static links before the link step changes
  // either.
  TLinkScope(TQvlCatalog& Catalog, TQvlAdlModel& Model)
      : FCatalog(Catalog), FModel(Model), FPrimary(Model.PrimaryRltnIdx()), FMark(Model.MarkStaticLinks()) {}
  ~TLinkScope() {
    // The temporary links may name the alias, so they are released before the alias is closed.
    FModel.ReleaseLinks(FMark);
    FModel.SetPrimaryRltnIdx(FPrimary);
    if (Alias > 0) FCatalog.TryCloseRelation(Alias, false, true);
  }
  // A copy would release the links and close the alias a second time.
  TLinkScope(const TLinkScope&) = delete;
  TLinkScope& operator=(const TLinkScope&) = delete;

  // Stays 0 unless a self-link opened an alias; the destructor then closes it.
  TQvlRltnIdx Alias = 0;

 private:
  TQvlCatalog& FCatalog;
  TQvlAdlModel& FModel;
  TQvlRltnIdx FPrimary;
  int32_t FMark;
};

// Read locks on the two relations of a link, given back on every path.
class TLinkLocks {
 public:
  // If the second lock fails, the first stays held until destruction. The caller has to test
  // Result before it reads records.
  TLinkLocks(TQvlRelation& Own, TQvlRelation& Right) : FOwn(Own), FRight(Right) {
    FResult = Own.WaitRead();
    if (FResult < 0) return;
    FOwnHeld = true;
    FResult = Right.WaitRead();
    if (FResult < 0) return;
    FRightHeld = true;
  }
  ~TLinkLocks() {
    if (FRightHeld) FRight.EndRead();
    if (FOwnHeld) FOwn.EndRead();
  }
  TLinkLocks(const TLinkLocks&) = delete;
  TLinkLocks& operator=(const TLinkLocks&) = delete;
  int16_t Result() const { return FResult; }

 private:
  TQvlRelation& FOwn;
  TQvlRelation& FRight;
  int16_t FResult = 0;
  bool FOwnHeld = false;
  bool FRightHeld = false;
};

}  // namespace

// A handle of zero or below unlinks the cursor. Returns kCurOk or the negated error code, as
// exceptions from Rebuild do not leave this method.
int16_t TQvlCursor::SetLink(int32_t ParentHdl, int32_t ParentRecNo, const String& StaticLink, const String& SortBy) {
  FParentTableHdl = ParentHdl;
  FParentRecNo = ParentRecNo;
  FStaticLink = StaticLink;
  FSorting = SortBy;
  // The named index belonged to the former sort order; left in place, Rebuild would prefer it to
  // the new SortBy.
  FSortIndexName.clear();
  if (ParentHdl <= 0) {
    FPrimaryTableHdl = 0;
    // The link made the view a static list; without a condition or words
    // of its own that list was only the link's, and unlinking shows all.
    if (FActiveFilterKind == TQvlFilterKind::tfkStatic && FActiveCondition == nullptr && FActiveWordFilter.empty())
      FActiveFilterKind = TQvlFilterKind::tfkNone;
  }
  try {
    Rebuild();
  } catch (const EQvlEngine& e) {
    // A failed link step recorded its own error; it stands.
    if (e.Code() != kInternalEngineError) FSession->Services()->SetLastError(e);
    // Turns the exception back into a result: code 154 is returned as -154.
    return static_cast<int16_t>(-e.Code());
  }
  return kCurOk;
}

// Adds the two temporary links through the link table of a Relation
// column named by Spec in Holder; 0 or -154 (recorded).
int16_t TQvlCursor::AddRelationColumnLinks(TQvlAdlModel& Model, TQvlRelation& Holder, const String& Spec) {
  String name = Spec;
  // The column may be written with a leading dollar sign: $Authors is looked up as Authors.
  if (!name.empty() && name.front() == u'$') name.erase(0, 1);
  const int16_t column = Holder.FindColumn(name, true);
  // An unknown column leaves def null, and with it both relations, so the single test below
  // catches each failed step.
  auto* def = column >= 1 ? dynamic_cast<TQvlAdlColumnDef*>(&Holder.GetColumnDef(column)) : nullptr;
  TQvlRelation* linkTable = def != nullptr ? Catalog().Relations(def->LinkedRltnIdx) : nullptr;
  TQvlRelation* related = def != nullptr ? Catalog().Relations(def->RelatedRltnIdx) : nullptr;
  if (def == nullptr || Holder.GetDataType(column) != kQvlTypeRelation || linkTable == nullptr || related == nullptr ||
      linkTable->ColumnCount() < 2)
    return FSession->Services()->SetLastError(kMsgRelationTableNotOpened, Spec);
  // Two links make the way: the record id of Holder to the link table's first column, and its
  // second column to the record id of the related relation. This is why the link table needs two
  // columns.
  const String first = TQvlCatalog::ComposeLink(Holder.StdName(), linkTable->StdName(), RecordIdColumnName(Holder),
                                                linkTable->GetFieldName(1));
  const String second = TQvlCatalog::ComposeLink(linkTable->StdName(), related->StdName(),
                                                 linkTable->GetFieldName(2), RecordIdColumnName(*related));
  // If the second link fails, the first is still in the model; the caller's TLinkScope releases
  // it.
  if (const int16_t rc = Model.AppendStaticLink(first); rc < 0) return rc;
  return Model.AppendStaticLink(second);
}

int16_t TQvlCursor::LinkToParent() {
  TQvlCursor* parent = GetCursorOfTableHdl(FParentTableHdl);
  if (parent == nullptr) return kCurInvalidTableHdl;
  TQvlServices& services = *FSession->Services();
  // Both relations must be known to one catalog and its link model, which a cursor of another
  // session does not ensure.
  if (&parent->Session() != FSession) {
    return services.SetLastError(kMsgLinkAcrossDatabases, Relation().StdName() + u"<->" + parent->Relation().StdName(),
                                 0, platform::rtl::FormatArgs{});
  }
  String leftName;
  String rightName;
  String leftSpec;
  String rightSpec;
  if (!FStaticLink.empty()) {
    if (const int16_t rc = Catalog().SplitLink(FStaticLink, leftName, rightName, leftSpec, rightSpec); rc < 0) return rc;
  } else {
    leftName = Relation().StdName();
    rightName = parent->Relation().StdName();
  }
  TQvlAdlModel* model = Catalog().AdlModel();
  if (model == nullptr) return services.SetLastError(kMsgUnknownError, u"no link model");
  TLinkScope scope(Catalog(), *model);
  TQvlRltnIdx rightIdx = parent->RltnIdx();
  // The model tells relations apart by number, so a relation linked to itself needs a second one.
  // If this relation is 5 and the alias 9, the master side becomes 9 and this cursor stays 5.
  if (rightIdx == FRltnIdx) {
    const int16_t alias = Catalog().OpenVirtualRelation(Catalog().CalcTemporaryTableName(u"Alias"), Relation());
    if (alias < 0) return alias;
    scope.Alias = alias;
    rightIdx = alias;
    rightName = Catalog().Relations(alias)->StdName();
  }
  TQvlRelation& right = *Catalog().Relations(rightIdx);
  if (!FStaticLink.empty()) {
    // Brackets mark a link through a Relation column. The side that names the column holds it; if
    // neither or both do, no link is added and the model's existing links decide.
    if (FStaticLink.find(u"[]") == String::npos) {
      const int16_t rc =
          model->AppendStaticLink(TQvlCatalog::ComposeLink(leftName, rightName, leftSpec, rightSpec));
      if (rc < 0) return rc;
    } else if (leftSpec.empty() && !rightSpec.empty()) {
      if (const int16_t rc = AddRelationColumnLinks(*model, right, rightSpec); rc < 0) return rc;
    } else if (!leftSpec.empty() && rightSpec.empty()) {
      if (const int16_t rc = AddRelationColumnLinks(*model, Relation(), leftSpec); rc < 0) return rc;
    }
  }
  // With the master as primary relation, the parent of this relation in the model is the next step
  // on the way back to the master.
  model->SetPrimaryRltnIdx(rightIdx);
  if (model->ParentRltnIdx(FRltnIdx) <= 0) return LinkWithoutParent();
  // Set for a direct link. When the way leads through a link table, that table is the parent and
  // the handle is 0.
  FPrimaryTableHdl = model->ParentRltnIdx(FRltnIdx) == rightIdx ? FParentTableHdl : 0;
  // The definition itself is not used; computing it rejects a bad sort order before the list is
  // cleared.
  if (!FSorting.empty()) {
    std::unique_ptr<TQvlSortDef> def;
    if (const int16_t rc = Relation().CalcIndexDefinition(FSorting, false, def); rc < 0) return rc;
  }
  FAccessor->Bookmarks().Clear();
  // Declared after the scope, so the locks are given back before the alias is closed.
  const TLinkLocks locks(Relation(), right);
  // A view that cannot be computed is not shown as the whole table.
  if (locks.Result() < 0) return locks.Result();
  IQvlLanguageServices* language = LanguageServices();
  std::unique_ptr<IQvlQueryExecutionPlan> plan =
      language != nullptr ? language->CreateQueryExecutionPlan(&Catalog()) : nullptr;
  if (plan == nullptr) return services.SetLastError(kMsgUnknownError, u"no query execution plans");
  TQvlRltnIdxSet used = TQvlCatalog::AllFiles(*model, RltnIdxSetOf(FRltnIdx));
  IncludeRltnIdx(used, rightIdx);
  TQvlAccessorSet& accessors = Catalog().AccessorSet();
  // The plan moves the catalog's shared accessors, so their state is saved here and restored on
  // success and on an exception.
  accessors.PushEasyState(services.Stack());
  try {
    plan->InitFromAdlModel(*model, &accessors, used);
    // The plan's master accessor starts from the parent's state before it is fixed to the master
    // record.
    if (TQvlAccessor* master = plan->GetAccessor(rightIdx)) master->TakeOver(parent->Accessor(), TQvlTakeOverMode::tomIgnore);
    plan->SetFixedRecord(rightIdx, FParentRecNo);
    plan->Reset();
    // A master without a record has no linked records, so the list stays empty.
    if (FParentRecNo > 0) CollectLinkedRecords(*plan);
  } catch (...) {
    plan.reset();
    accessors.PopEasyState(services.Stack());
    throw;
  }
  // The plan works with these accessors, so it goes before their state is restored.
  plan.reset();
  accessors.PopEasyState(services.Stack());
  FAccessor->SetAccess(kBookmarkSortNo, false);
  FAccessor->BookmarksChanged();
  // Treating the linked records as a static filter makes Rebuild narrow and sort this list;
  // SetLink takes the kind back when the cursor is unlinked.
  FActiveFilterKind = TQvlFilterKind::tfkStatic;
  if (FAccessor->First() != 0) FAccessor->ToBoT();
  return 0;
}

// Each record of this relation that the plan reaches, once, in result
// order or sorted by the cursor's sort order.
void TQvlCursor::CollectLinkedRecords(IQvlQueryExecutionPlan& Plan) {
  TQvlAccessor* own = Plan.GetAccessor(FRltnIdx);
  if (own == nullptr) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  TQvlBookmarkList found(kQvlCursorListCapacity);
  while (Plan.FindNext()) {
    const int32_t recNo = own->RecordNo();
    // The plan can reach a record by several ways: the results 4, 4, 7 are listed as 4, 7.
    if (recNo > 0 && found.Find(recNo) < 0) found.Append(recNo);
  }
  if (!FSorting.empty()) Relation().SortBookmarks(FSorting, found);
  TQvlBookmarkList& list = FAccessor->Bookmarks();
  for (int32_t slot = found.FindFirst(); slot >= 0; slot = found.FindNext(slot)) {
    const int32_t recNo = found.GetItem(slot);
    if (list.Find(recNo) < 0) list.Append(recNo);
  }
}

// Shows the whole relation when the model knows no way to the master. The path is not a bookmark
// path, so Rebuild sees no base list to narrow.
int16_t TQvlCursor::LinkWithoutParent() {
  FAccessor->SetAccess(kNativeSortNo, false);
  if (!FSorting.empty()) {
    std::unique_ptr<TQvlSortDef> def;
    // A sort order without a usable index is no error at this point; the view simply stays in
    // native order.
    if (Relation().CalcIndexDefinition(FSorting, false, def) >= 0 && def != nullptr) {
      TQvlIndexFindOptions options = FSession->Services()->AutoCreateIndexesOption();
      // The path is set below without reversal, so an index that must be read backwards would give
      // the wrong order.
      options.Include(TQvlIndexFindOption::tifoNoReverse);
      const TQvlSortNo sortNo = Relation().FindIndex(*def, options);
      if (sortNo >= 0 && sortNo != kNativeSortNo) FAccessor->SetAccess(sortNo, false);
    }
  }
  if (FAccessor->First() != 0) FAccessor->ToBoT();
  return 0;
}

}  // namespace engine
