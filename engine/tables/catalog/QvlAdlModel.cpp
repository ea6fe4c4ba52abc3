// The automatic data-link model: static links, and the tree built from the
// primary relation over static links, Link columns and Relation columns.

#include "engine/tables/catalog/QvlAdlModel.h"

#include <utility>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/index/QvlIndexFile.h"
#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/relation/QvlAliasRelation.h"

namespace engine {

namespace {

// Groups of column types whose values compare with each other; 0 for a
// type that compares only with itself.
int32_t ComparableGroup(int16_t Type) {
  switch (Type) {
    case kQvlTypeChar:
    case kQvlTypeString:
    case kQvlTypeMemo:
    case kQvlTypeWideString:
    case kQvlTypeWideMemo:
      return 1;
    case kQvlTypeInt16:
    case kQvlTypeByte:
    case kQvlTypeEnum:
    case kQvlTypeRecordId:
    case kQvlTypeLink:
    case kQvlTypeLongInt:
    case kQvlTypeInt64:
      return 2;
    default:
      return 0;
  }
}

// Different types compare when they share a group: kQvlTypeInt16 and kQvlTypeInt64 both give 2,
// while kQvlTypeChar gives 1 and matches neither. Group 0 is excluded, since two unrelated
// ungrouped types would otherwise match as 0 == 0.
bool AreComparable(int16_t Left, int16_t Right) {
  if (Left == Right) return true;
  const int32_t group = ComparableGroup(Left);
  return group != 0 && group == ComparableGroup(Right);
}

bool HaveComparableKeys(const TQvlSortDef& Left, const TQvlSortDef& Right) {
  if (Left.LevelCount != Right.LevelCount) return false;
  for (int32_t k = 0; k < Left.LevelCount; ++k) {
    const auto& l = Left.Items[static_cast<size_t>(k)];
    const auto& r = Right.Items[static_cast<size_t>(k)];
    if (!AreComparable(l.DataType, r.DataType)) return false;
  }
  return true;
}

// A copy of the definition of an open index; null when it is not open.
std::unique_ptr<TQvlSortDef> CopyIndexDef(TQvlRelation& Relation, int32_t IndexNo) {
  // A lookup that failed with -1 ends here as null, and the range is tested before the cast to
  // TQvlIndexNo.
  if (IndexNo < 0 || IndexNo > 127) return nullptr;
  TQvlIndexFile* file = Relation.GetIndexFile(static_cast<TQvlIndexNo>(IndexNo));
  if (file == nullptr || file->IndexDef() == nullptr) return nullptr;
  return std::make_unique<TQvlSortDef>(*file->IndexDef());
}

// HasIndexFor and GetOwnLinkIndexNo share these options, so an index accepted while the tree is
// built is looked up by the same rule afterwards.
const TQvlIndexFindOptions kLinkIndexOptions{TQvlIndexFindOption::tifoCreate, TQvlIndexFindOption::tifoNoReverse};

}  // namespace

TQvlAdlModel::TQvlAdlModel(TQvlCatalog& Catalog) : FCatalog(&Catalog) {}

TQvlAdlModel::~TQvlAdlModel() = default;

int16_t TQvlAdlModel::SetPrimaryRltnIdx(TQvlRltnIdx RltnIdx) {
  FPrimaryRltnIdx = RltnIdx;
  return Recalc();
}

// Recalc adds the ancestors of these relations to FShowFiles and takes none out, so the set kept
// can be larger than the one passed in.
int16_t TQvlAdlModel::SetOuterRelations(const TQvlRltnIdxSet& OuterRelations) {
  FShowFiles = OuterRelations;
  return Recalc();
}

TQvlRltnIdx TQvlAdlModel::ParentRltnIdx(TQvlRltnIdx RltnIdx) const {
  return RltnIdx >= 1 && RltnIdx <= kMaxRltnIdx ? FModel[static_cast<size_t>(RltnIdx)].ParentRltnIdx : 0;
}

TQvlAdlLinkType TQvlAdlModel::LinkType(TQvlRltnIdx RltnIdx) const {
  return RltnIdx >= 1 && RltnIdx <= kMaxRltnIdx ? FModel[static_cast<size_t>(RltnIdx)].LinkType
                                                : TQvlAdlLinkType::ltNone;
}

// The meaning depends on LinkType: for ltJoin the one-based static link, for ltLink a column of
// this relation, for ltBackLink a column of its parent. With ltNone the number means nothing, as
// Recalc resets just the parent and the type.
int16_t TQvlAdlModel::LinkData(TQvlRltnIdx RltnIdx) const {
  return RltnIdx >= 1 && RltnIdx <= kMaxRltnIdx ? FModel[static_cast<size_t>(RltnIdx)].LinkData : 0;
}

// ---------------------------------------------------------------- static links

const TStaticLink* TQvlAdlModel::GetStaticLink(int32_t Index) const {
  if (Index < 1 || Index > StaticLinkCount()) return nullptr;
  return FStaticLinks[static_cast<size_t>(Index - 1)].get();
}

// Builds the text $Left[key]=$Right[key] from the two stored index definitions. An unknown link
// number or a missing relation gives an empty string.
String TQvlAdlModel::GetStaticLinkStr(int32_t Index) const {
  const TStaticLink* link = GetStaticLink(Index);
  if (link == nullptr) return String();
  TQvlRelation* left = FCatalog->GetRelation(link->LeftRltnIdx);
  TQvlRelation* right = FCatalog->GetRelation(link->RightRltnIdx);
  if (left == nullptr || right == nullptr) return String();
  return u"$" + left->Name() + u"[" + left->CalcIndexSpecification(*link->LeftIndexDef, true, false, 0, false) +
         u"]=$" + right->Name() + u"[" + right->CalcIndexSpecification(*link->RightIndexDef, true, false, 0, false) +
         u"]";
}

int16_t TQvlAdlModel::SetStaticLink(const String& StaticLink, bool Test) {
  TQvlServices& services = FCatalog->Services();
  if (StaticLinkCount() >= kQvlMaxStaticLinks) return services.SetLastError(kMsgOutOfMemory, platform::rtl::FormatArgs{});
  auto link = std::make_unique<TStaticLink>();
  int16_t status =
      FCatalog->ParseLink(StaticLink, link->LeftRltnIdx, link->RightRltnIdx, link->LeftIndexDef, link->RightIndexDef);
  if (status == 0 && !HaveComparableKeys(*link->LeftIndexDef, *link->RightIndexDef)) {
    status = services.SetLastError(kMsgIncompatibleJoinFields, {StaticLink});
  }
  // With Test the link is parsed and checked but then dropped, and neither the list nor the tree
  // changes.
  if (status != 0 || Test) return status;
  FStaticLinks.push_back(std::move(link));
  return Recalc();
}

// FAppender counts the links added here, so that ReleaseLinks can take them off the end again. The
// growth of the list decides, so a refused link is not counted.
int16_t TQvlAdlModel::AppendStaticLink(const String& StaticLink) {
  const int32_t before = StaticLinkCount();
  const int16_t status = SetStaticLink(StaticLink, false);
  if (StaticLinkCount() > before) ++FAppender;
  return status;
}

// M is the number of appended links to keep: with five appended and M 3, two are removed. A
// negative M counts as 0.
void TQvlAdlModel::ReleaseLinks(int32_t M) {
  FMarker = M < 0 ? 0 : M;
  RemoveTemporaryStaticLinks();
  FMarker = 0;
}

void TQvlAdlModel::RemoveTemporaryStaticLinks() {
  bool removed = false;
  while (FAppender > FMarker && !FStaticLinks.empty()) {
    FStaticLinks.pop_back();
    --FAppender;
    removed = true;
  }
  // The tree stores link numbers, which are positions in the list, so it has to be rebuilt once
  // links are gone.
  if (removed) Recalc();
}

void TQvlAdlModel::ClearStaticLinks() {
  FMarker = 0;
  RemoveTemporaryStaticLinks();
  FStaticLinks.clear();
  FAppender = 0;
  Recalc();
}

void TQvlAdlModel::RemoveStaticLink(size_t Position) {
  FStaticLinks.erase(FStaticLinks.begin() + static_cast<std::ptrdiff_t>(Position));
  if (FAppender > 0) --FAppender;
}

void TQvlAdlModel::DeleteStaticLinks(TQvlRltnIdx RltnIdx) {
  bool removed = false;
  // Runs from the end, because erasing a link moves the later ones down by one. For three links k
  // takes 2, 1 and 0, and Recalc runs once after all removals.
  for (size_t k = FStaticLinks.size(); k-- > 0;) {
    const TStaticLink& link = *FStaticLinks[k];
    if (link.LeftRltnIdx != RltnIdx && link.RightRltnIdx != RltnIdx) continue;
    RemoveStaticLink(k);
    removed = true;
  }
  if (removed) Recalc();
}

void TQvlAdlModel::DropUnusedStaticLinks() {
  bool removed = false;
  for (size_t k = FStaticLinks.size(); k-- > 0;) {
    const TStaticLink& link = *FStaticLinks[k];
    if (FCatalog->IsValidRltnIdx(link.LeftRltnIdx) && FCatalog->IsValidRltnIdx(link.RightRltnIdx)) continue;
    RemoveStaticLink(k);
    removed = true;
  }
  if (removed) Recalc();
}

// ---------------------------------------------------------------- the tree

bool TQvlAdlModel::IsAlias(TQvlRltnIdx RltnIdx) const {
  return dynamic_cast<const TQvlVirtualRelation*>(FCatalog->GetRelation(RltnIdx)) != nullptr;
}

bool TQvlAdlModel::HasLinkFields(TQvlRltnIdx RltnIdx) const {
  const TQvlRelation* relation = FCatalog->GetRelation(RltnIdx);
  return relation != nullptr && relation->HasLinkField;
}

// Records the parent and moves the relation from Remaining to FActiveRelations. Callers pass a
// relation that is still in Remaining and a parent that is already active, so a relation gets at
// most one parent in a Recalc and no cycle can form.
void TQvlAdlModel::Connect(TWork& Work, TQvlRltnIdx RltnIdx, TQvlRltnIdx Parent, TQvlAdlLinkType Type,
                           int16_t Data) {
  FModel[static_cast<size_t>(RltnIdx)] = {Parent, Type, Data};
  Work.Remaining.reset(static_cast<size_t>(RltnIdx));
  FActiveRelations.set(static_cast<size_t>(RltnIdx));
}

// The options include tifoCreate, so even testing a link may add an index to the relation.
bool TQvlAdlModel::HasIndexFor(TQvlRltnIdx RltnIdx, const TQvlSortDef& IndexDef) const {
  TQvlRelation* relation = FCatalog->GetRelation(RltnIdx);
  if (relation == nullptr) return false;
  try {
    return relation->FindIndex(IndexDef, kLinkIndexOptions) >= 0;
  } catch (const EQvlEngine&) {
    // A link whose index cannot be made connects nothing.
    return false;
  }
}

// Joins relations to the tree along static links, trying the last link first. Sweeps repeat while
// they connect something: with primary 1 and the links 1=2 and 2=3, the first sweep passes over
// 2=3, as neither side is active yet, then joins 2 to 1; the second joins 3 to 2.
void TQvlAdlModel::StaticLinkPass(TWork& Work) {
  for (int32_t sweep = 0; sweep < kQvlMaxStaticLinks; ++sweep) {
    bool connected = false;
    for (size_t k = FStaticLinks.size(); k-- > 0;) {
      if (Work.Remaining.none()) return;
      TStaticLink& link = *FStaticLinks[k];
      if (!link.Untested) continue;
      const auto left = static_cast<size_t>(link.LeftRltnIdx);
      const auto right = static_cast<size_t>(link.RightRltnIdx);
      // Links to aliases stay untested until Recalc has moved the aliases into Remaining.
      if (Work.Aliases.test(left) || Work.Aliases.test(right)) continue;
      const auto number = static_cast<int16_t>(k + 1);
      bool tried = false;
      bool joined = false;
      if (Work.Remaining.test(left) && FActiveRelations.test(right)) {
        tried = true;
        if (HasIndexFor(link.LeftRltnIdx, *link.LeftIndexDef)) {
          Connect(Work, link.LeftRltnIdx, link.RightRltnIdx, TQvlAdlLinkType::ltJoin, number);
          joined = true;
        }
      }
      if (!joined && Work.Remaining.test(right) && FActiveRelations.test(left)) {
        tried = true;
        if (HasIndexFor(link.RightRltnIdx, *link.RightIndexDef)) {
          Connect(Work, link.RightRltnIdx, link.LeftRltnIdx, TQvlAdlLinkType::ltJoin, number);
          joined = true;
        }
      }
      // A link that was tried is finished for this Recalc even if its index failed; one that was
      // out of reach stays Untested for a later sweep or pass.
      if (tried) link.Untested = false;
      connected = connected || joined;
    }
    if (!connected) return;
  }
}

// Follows Relation columns, each of which can add two levels: the link table under RltnIdx, and
// the related relation under the link table. Both must still be free, or the column is skipped.
void TQvlAdlModel::RelationColumnSpread(TWork& Work, TQvlRltnIdx RltnIdx) {
  if (!HasLinkFields(RltnIdx)) return;
  TQvlRelation* relation = FCatalog->GetRelation(RltnIdx);
  std::vector<TQvlRltnIdx> remembered;
  for (int32_t c = 1; c <= relation->ColumnCount(); ++c) {
    if (relation->GetDataType(c) != kQvlTypeRelation) continue;
    const auto* column = dynamic_cast<const TQvlAdlColumnDef*>(&relation->GetColumnDef(c));
    if (column == nullptr) continue;
    const TQvlRltnIdx linkTable = column->LinkedRltnIdx;
    const TQvlRltnIdx related = column->RelatedRltnIdx;
    // A link table that relates to itself would become its own parent.
    if (linkTable <= 0 || related <= 0 || linkTable == related) continue;
    if (!Work.Remaining.test(static_cast<size_t>(linkTable)) || !Work.Remaining.test(static_cast<size_t>(related)))
      continue;
    // With RltnIdx 2, link table 5 and related relation 8, entry 5 gets parent 2 through column 1
    // of relation 5, and entry 8 gets parent 5 through column 2 of relation 5.
    Connect(Work, linkTable, RltnIdx, TQvlAdlLinkType::ltLink, 1);
    Connect(Work, related, linkTable, TQvlAdlLinkType::ltBackLink, 2);
    remembered.push_back(related);
  }
  // Going deeper waits until all columns here are done, so a relation that a column here reaches
  // directly is not claimed by a child first. The recursion ends because each Connect shrinks
  // Remaining.
  for (auto it = remembered.rbegin(); it != remembered.rend(); ++it) {
    RelationColumnSpread(Work, *it);
    BackLinkSpread(Work, *it);
  }
}

// Makes the relation that a Link column points to a child. If column 3 of relation 4 points to
// relation 7, entry 7 gets parent 4, ltBackLink and data 3.
void TQvlAdlModel::BackLinkSpread(TWork& Work, TQvlRltnIdx RltnIdx) {
  if (!HasLinkFields(RltnIdx)) return;
  TQvlRelation* relation = FCatalog->GetRelation(RltnIdx);
  std::vector<TQvlRltnIdx> remembered;
  for (int32_t c = 1; c <= relation->ColumnCount(); ++c) {
    if (relation->GetDataType(c) != kQvlTypeLink) continue;
    const auto* column = dynamic_cast<const TQvlAdlColumnDef*>(&relation->GetColumnDef(c));
    if (column == nullptr) continue;
    const TQvlRltnIdx linked = column->LinkedRltnIdx;
    if (linked <= 0 || !Work.Remaining.test(static_cast<size_t>(linked))) continue;
    Connect(Work, linked, RltnIdx, TQvlAdlLinkType::ltBackLink, static_cast<int16_t>(c));
    remembered.push_back(linked);
  }
  for (auto it = remembered.rbegin(); it != remembered.rend(); ++it) {
    RelationColumnSpread(Work, *it);
    BackLinkSpread(Work, *it);
  }
}

// Works in the opposite direction to BackLinkSpread: a free relation whose own Link column points
// into the tree becomes a child of the relation it points to. Stage 0 accepts just the primary
// relation as parent, stage 1 any active one, so direct links to the primary take precedence.
void TQvlAdlModel::LinkColumnPass(TWork& Work, int32_t Stage) {
  // Column option of Link columns that the model does not follow.
  constexpr uint16_t kNotFollowed = 64;
  // Rounds repeat because a relation connected late in the loop can be the parent of one with a
  // lower index.
  bool connected = true;
  while (connected && Work.Remaining.any()) {
    connected = false;
    for (TQvlRltnIdx r = 1; r <= kMaxRltnIdx; ++r) {
      if (!Work.Remaining.test(static_cast<size_t>(r)) || !HasLinkFields(r) || IsAlias(r)) continue;
      TQvlRelation* relation = FCatalog->GetRelation(r);
      for (int32_t c = 1; c <= relation->ColumnCount() && Work.Remaining.test(static_cast<size_t>(r)); ++c) {
        if (relation->GetDataType(c) != kQvlTypeLink || relation->IsOptionSet(c, kNotFollowed)) continue;
        const auto* column = dynamic_cast<const TQvlAdlColumnDef*>(&relation->GetColumnDef(c));
        // GetOwnLinkIndexNo later returns LinkIndexNo for such a link, so a column without an
        // index cannot carry one.
        if (column == nullptr || column->LinkIndexNo < 0) continue;
        const TQvlRltnIdx parent = column->LinkedRltnIdx;
        if (parent <= 0 || parent == r) continue;
        const bool toPrimary = parent == FPrimaryRltnIdx;
        if (!toPrimary && !(Stage == 1 && FActiveRelations.test(static_cast<size_t>(parent)))) continue;
        Connect(Work, r, parent, TQvlAdlLinkType::ltLink, static_cast<int16_t>(c));
        RelationColumnSpread(Work, r);
        BackLinkSpread(Work, r);
        connected = true;
      }
    }
  }
}

// Rebuilds the tree from scratch. The order of the passes sets precedence, since a relation keeps
// the first parent it gets: static links come first, then what the primary's Relation and Link
// columns reach, then relations that point into the tree.
int16_t TQvlAdlModel::Recalc() {
  FActiveRelations.reset();
  TWork work;
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    // The primary relation is left out of both sets, so no pass can give it a parent.
    if (i == FPrimaryRltnIdx || !FCatalog->IsActiveRltnIdx(i)) continue;
    (IsAlias(i) ? work.Aliases : work.Remaining).set(static_cast<size_t>(i));
  }
  for (TModelEntry& entry : FModel) {
    entry.ParentRltnIdx = 0;
    entry.LinkType = TQvlAdlLinkType::ltNone;
  }
  if (FPrimaryRltnIdx >= 1 && FPrimaryRltnIdx <= kMaxRltnIdx) FActiveRelations.set(static_cast<size_t>(FPrimaryRltnIdx));
  for (auto& link : FStaticLinks) link->Untested = true;

  StaticLinkPass(work);
  // The spreads below dereference the primary relation, so it must be valid. With an alias as
  // primary the tree keeps just what the static links gave it.
  if (!FCatalog->IsValidRltnIdx(FPrimaryRltnIdx) || IsAlias(FPrimaryRltnIdx)) return 0;
  TQvlRelation* primary = FCatalog->GetRelation(FPrimaryRltnIdx);
  // The order decides where a relation goes that both kinds of column reach: with IsRelFile set
  // the Link columns come first, otherwise the Relation columns.
  if (primary->IsRelFile) {
    BackLinkSpread(work, FPrimaryRltnIdx);
    RelationColumnSpread(work, FPrimaryRltnIdx);
  } else {
    RelationColumnSpread(work, FPrimaryRltnIdx);
    BackLinkSpread(work, FPrimaryRltnIdx);
  }
  // Aliases become available after the spreads from the primary relation, so they do not compete
  // with ordinary relations there.
  work.Remaining |= work.Aliases;
  work.Aliases.reset();
  StaticLinkPass(work);
  LinkColumnPass(work, 0);
  LinkColumnPass(work, 1);
  StaticLinkPass(work);

  // Adds the ancestors of shown relations. If 5 is shown, its parent is 3 and the parent of 3 is
  // 1, the first round adds 3, the second adds 1, since 3 had already been passed, and the third
  // changes nothing and ends the loop.
  bool changed = true;
  while (changed) {
    changed = false;
    for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
      if (!FShowFiles.test(static_cast<size_t>(i))) continue;
      const TQvlRltnIdx parent = ParentRltnIdx(i);
      if (parent == 0 || FShowFiles.test(static_cast<size_t>(parent))) continue;
      FShowFiles.set(static_cast<size_t>(parent));
      changed = true;
    }
  }
  return 0;
}

int32_t TQvlAdlModel::GetOwnLinkIndexNo(TQvlRltnIdx RltnIdx) {
  TQvlRelation* relation = FCatalog->GetRelation(RltnIdx);
  if (relation == nullptr) return -1;
  const TModelEntry& entry = FModel[static_cast<size_t>(RltnIdx)];
  switch (entry.LinkType) {
    case TQvlAdlLinkType::ltJoin: {
      const TStaticLink* link = GetStaticLink(entry.LinkData);
      if (link == nullptr) return -1;
      const TQvlSortDef& own = link->LeftRltnIdx == RltnIdx ? *link->LeftIndexDef : *link->RightIndexDef;
      return relation->FindIndex(own, kLinkIndexOptions);
    }
    case TQvlAdlLinkType::ltLink: {
      if (entry.LinkData < 1 || entry.LinkData > relation->ColumnCount()) return -1;
      const auto* column = dynamic_cast<const TQvlAdlColumnDef*>(&relation->GetColumnDef(entry.LinkData));
      return column != nullptr ? column->LinkIndexNo : -1;
    }
    case TQvlAdlLinkType::ltBackLink:
      return 0;
    case TQvlAdlLinkType::ltNone:
      break;
  }
  return -1;
}

// The caller owns the result, which is a copy and never null: without a usable link or an open
// index it is a new definition named OwnLinkSortDef.
std::unique_ptr<TQvlSortDef> TQvlAdlModel::GetOwnLinkIndexVector(TQvlRltnIdx RltnIdx) {
  TQvlRelation* relation = FCatalog->GetRelation(RltnIdx);
  std::unique_ptr<TQvlSortDef> result;
  if (relation != nullptr) {
    const TModelEntry& entry = FModel[static_cast<size_t>(RltnIdx)];
    switch (entry.LinkType) {
      case TQvlAdlLinkType::ltJoin:
        if (const TStaticLink* link = GetStaticLink(entry.LinkData)) {
          result = std::make_unique<TQvlSortDef>(link->LeftRltnIdx == RltnIdx ? *link->LeftIndexDef
                                                                               : *link->RightIndexDef);
        }
        break;
      case TQvlAdlLinkType::ltLink:
        result = CopyIndexDef(*relation, GetOwnLinkIndexNo(RltnIdx));
        break;
      case TQvlAdlLinkType::ltBackLink:
        result = CopyIndexDef(*relation, relation->GetSysIndexNo(-1));
        break;
      case TQvlAdlLinkType::ltNone:
        break;
    }
  }
  return result ? std::move(result) : std::make_unique<TQvlSortDef>(u"OwnLinkSortDef");
}

// Counterpart of GetOwnLinkIndexVector: for a static link it copies the definition of the opposite
// side, whose levels SetStaticLink has found comparable.
std::unique_ptr<TQvlSortDef> TQvlAdlModel::GetParentLinkIndexVector(TQvlRltnIdx RltnIdx) {
  TQvlRelation* parent = FCatalog->GetRelation(ParentRltnIdx(RltnIdx));
  std::unique_ptr<TQvlSortDef> result;
  if (parent != nullptr) {
    const TModelEntry& entry = FModel[static_cast<size_t>(RltnIdx)];
    switch (entry.LinkType) {
      case TQvlAdlLinkType::ltJoin:
        if (const TStaticLink* link = GetStaticLink(entry.LinkData)) {
          result = std::make_unique<TQvlSortDef>(link->LeftRltnIdx == RltnIdx ? *link->RightIndexDef
                                                                               : *link->LeftIndexDef);
        }
        break;
      case TQvlAdlLinkType::ltLink:
        result = CopyIndexDef(*parent, parent->GetSysIndexNo(-1));
        break;
      case TQvlAdlLinkType::ltBackLink:
        if (entry.LinkData >= 1 && entry.LinkData <= parent->ColumnCount()) {
          // The parent's key for a back link is its Link column alone, so a definition with one
          // level is made by hand. Its size is the column size plus kQvlIndexEntryRefSize.
          result = std::make_unique<TQvlSortDef>(u"ParentBackLinkSortDef");
          const auto size = static_cast<int16_t>(parent->GetFieldSize(entry.LinkData));
          result->Items[0] =
              TQvlSortDefItem{static_cast<uint8_t>(parent->GetDataType(entry.LinkData)), entry.LinkData, size, false};
          result->LevelCount = 1;
          result->SetSize(kQvlIndexEntryRefSize + size);
        }
        break;
      case TQvlAdlLinkType::ltNone:
        break;
    }
  }
  return result ? std::move(result) : std::make_unique<TQvlSortDef>(u"ParentLinkSortDef");
}

// It is not enough that a number is found: the index must also be open, and both failures give
// -95.
int16_t TQvlAdlModel::CheckOwnLinkIndex(TQvlRltnIdx RltnIdx) {
  TQvlRelation* relation = FCatalog->GetRelation(RltnIdx);
  const int32_t indexNo = GetOwnLinkIndexNo(RltnIdx);
  if (relation == nullptr || indexNo < 0 || indexNo > 127) return -95;
  return relation->GetIndexFile(static_cast<TQvlIndexNo>(indexNo)) != nullptr ? 0 : -95;
}

// Neither relation is tested for null, so callers first check that there is a parent and that
// CheckOwnLinkIndex gave 0.
void TQvlAdlModel::LinkIndexSpecs(TQvlRltnIdx RltnIdx, String& OwnSpec, String& ParentSpec) {
  TQvlRelation* relation = FCatalog->GetRelation(RltnIdx);
  TQvlRelation* parent = FCatalog->GetRelation(ParentRltnIdx(RltnIdx));
  OwnSpec = relation->CalcIndexSpecification(*GetOwnLinkIndexVector(RltnIdx), true, false, 0, false);
  ParentSpec = parent->CalcIndexSpecification(*GetParentLinkIndexVector(RltnIdx), true, false, 0, false);
}

// Returns 0 both on success and when ParentRltnIdx is not the parent; an empty EquateJoinStr marks
// the second case. The text starts with a space, as in " Child[a]= Parent[b]".
int16_t TQvlAdlModel::GetEquateJoinStr(TQvlRltnIdx RltnIdx, TQvlRltnIdx ParentRltnIdx, String& EquateJoinStr) {
  EquateJoinStr.clear();
  if (ParentRltnIdx == 0 || this->ParentRltnIdx(RltnIdx) != ParentRltnIdx) return 0;
  const int16_t status = CheckOwnLinkIndex(RltnIdx);
  if (status != 0) return status;
  String own, parent;
  LinkIndexSpecs(RltnIdx, own, parent);
  EquateJoinStr = u" " + FCatalog->GetRelation(RltnIdx)->Name() + u"[" + own + u"]= " +
                  FCatalog->GetRelation(ParentRltnIdx)->Name() + u"[" + parent + u"]";
  return 0;
}

// Unlike GetEquateJoinStr this returns 1 when a specification was written, 0 when ParentRltnIdx is
// not the parent, and a negative status when the link's index cannot be used.
int16_t TQvlAdlModel::GetChildIndexDesc(TQvlRltnIdx RltnIdx, TQvlRltnIdx ParentRltnIdx, String& ChildIndexSpec) {
  ChildIndexSpec.clear();
  if (ParentRltnIdx == 0 || this->ParentRltnIdx(RltnIdx) != ParentRltnIdx) return 0;
  const int16_t status = CheckOwnLinkIndex(RltnIdx);
  if (status != 0) return status;
  String parent;
  LinkIndexSpecs(RltnIdx, ChildIndexSpec, parent);
  return 1;
}

int16_t TQvlAdlModel::GetParentIndexDesc(TQvlRltnIdx RltnIdx, TQvlRltnIdx ParentRltnIdx, String& ParentIndexSpec) {
  ParentIndexSpec.clear();
  if (ParentRltnIdx == 0 || this->ParentRltnIdx(RltnIdx) != ParentRltnIdx) return 0;
  const int16_t status = CheckOwnLinkIndex(RltnIdx);
  if (status != 0) return status;
  String own;
  LinkIndexSpecs(RltnIdx, own, ParentIndexSpec);
  return 1;
}

}  // namespace engine
