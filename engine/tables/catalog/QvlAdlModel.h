// The automatic data-link model of a catalog: from a primary relation a tree
// that connects the other active relations to it through Link columns,
// Relation columns (their link tables) and static links (equate joins).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;

class TQvlCatalog;

// Static links a model holds at most.
inline constexpr int32_t kQvlMaxStaticLinks = 254;

// An equate join between two open relations; owns both index definitions.
struct TStaticLink {
  bool Untested = true;
  TQvlRltnIdx LeftRltnIdx = 0;
  TQvlRltnIdx RightRltnIdx = 0;
  std::unique_ptr<TQvlSortDef> LeftIndexDef;
  std::unique_ptr<TQvlSortDef> RightIndexDef;
};

// How a relation hangs under its parent in the model.
enum class TQvlAdlLinkType : uint8_t { ltNone, ltJoin, ltLink, ltBackLink };

class TQvlAdlModel {
 public:
  // The catalog is not owned and must outlive the model.
  explicit TQvlAdlModel(TQvlCatalog& Catalog);
  TQvlAdlModel(const TQvlAdlModel&) = delete;
  TQvlAdlModel& operator=(const TQvlAdlModel&) = delete;
  ~TQvlAdlModel();

  TQvlCatalog& Catalog() const { return *FCatalog; }
  TQvlRltnIdx PrimaryRltnIdx() const { return FPrimaryRltnIdx; }
  // Sets the root and recalculates: the result of Recalc.
  int16_t SetPrimaryRltnIdx(TQvlRltnIdx RltnIdx);
  const TQvlRltnIdxSet& OuterRelations() const { return FShowFiles; }
  int16_t SetOuterRelations(const TQvlRltnIdxSet& OuterRelations);
  const TQvlRltnIdxSet& ActiveRelations() const { return FActiveRelations; }

  // The tree; 0 / ltNone / 0 outside 1..254.
  TQvlRltnIdx ParentRltnIdx(TQvlRltnIdx RltnIdx) const;
  TQvlAdlLinkType LinkType(TQvlRltnIdx RltnIdx) const;
  int16_t LinkData(TQvlRltnIdx RltnIdx) const;

  // ---- Static links (numbered 1..StaticLinkCount) ----
  int32_t StaticLinkCount() const { return static_cast<int32_t>(FStaticLinks.size()); }
  // Null outside 1..StaticLinkCount.
  const TStaticLink* GetStaticLink(int32_t Index) const;
  const TStaticLink* StaticLinks(int32_t Index) const { return GetStaticLink(Index); }
  // "$Left[index]=$Right[index]"; empty outside 1..StaticLinkCount.
  String GetStaticLinkStr(int32_t Index) const;
  // Parses and checks a link text; unless Test, appends it and recalculates.
  // 0, -99 with 254 links, -146 for an incompatible column pair, or the
  // parse error.
  int16_t SetStaticLink(const String& StaticLink, bool Test);
  // SetStaticLink(StaticLink, False); the link counts as temporary.
  int16_t AppendStaticLink(const String& StaticLink);
  int32_t MarkStaticLinks() const { return FAppender; }
  // Removes the temporary links appended after mark M.
  void ReleaseLinks(int32_t M);
  void RemoveTemporaryStaticLinks();
  // Removes the temporary links, then all links.
  void ClearStaticLinks();
  // Removes every link that uses RltnIdx and recalculates.
  void DeleteStaticLinks(TQvlRltnIdx RltnIdx);
  // Removes every link whose two relations are not both open.
  void DropUnusedStaticLinks();

  // Rebuilds the tree: 0 or a negative status.
  int16_t Recalc();

  // The index number of R's own side of its link; -1 without a link.
  int32_t GetOwnLinkIndexNo(TQvlRltnIdx RltnIdx);
  // New index definitions for R's side and its parent's side of R's link;
  // empty ones ("OwnLinkSortDef", "ParentLinkSortDef") without a link.
  std::unique_ptr<TQvlSortDef> GetOwnLinkIndexVector(TQvlRltnIdx RltnIdx);
  std::unique_ptr<TQvlSortDef> GetParentLinkIndexVector(TQvlRltnIdx RltnIdx);
  // " R[own index]= P[parent index]": 0 (empty text when P is not R's
  // parent), or -95 when R's own link index is not open.
  int16_t GetEquateJoinStr(TQvlRltnIdx RltnIdx, TQvlRltnIdx ParentRltnIdx, String& EquateJoinStr);
  // The own or the parent index text alone: 1, 0 when P is not R's parent,
  // -95 when R's own link index is not open.
  int16_t GetChildIndexDesc(TQvlRltnIdx RltnIdx, TQvlRltnIdx ParentRltnIdx, String& ChildIndexSpec);
  int16_t GetParentIndexDesc(TQvlRltnIdx RltnIdx, TQvlRltnIdx ParentRltnIdx, String& ParentIndexSpec);

 private:
  struct TModelEntry {
    TQvlRltnIdx ParentRltnIdx = 0;
    TQvlAdlLinkType LinkType = TQvlAdlLinkType::ltNone;
    int16_t LinkData = 0;
  };
  // The working sets of one recalculation.
  struct TWork {
    TQvlRltnIdxSet Remaining;
    TQvlRltnIdxSet Aliases;
  };

  bool IsAlias(TQvlRltnIdx RltnIdx) const;
  bool HasLinkFields(TQvlRltnIdx RltnIdx) const;
  void Connect(TWork& Work, TQvlRltnIdx RltnIdx, TQvlRltnIdx Parent, TQvlAdlLinkType Type, int16_t Data);
  // Whether Relation has (or now has) an index for IndexDef.
  bool HasIndexFor(TQvlRltnIdx RltnIdx, const TQvlSortDef& IndexDef) const;
  void StaticLinkPass(TWork& Work);
  void RelationColumnSpread(TWork& Work, TQvlRltnIdx RltnIdx);
  void BackLinkSpread(TWork& Work, TQvlRltnIdx RltnIdx);
  void LinkColumnPass(TWork& Work, int32_t Stage);
  void RemoveStaticLink(size_t Position);
  // 0 when R's own link index is open, else -95.
  int16_t CheckOwnLinkIndex(TQvlRltnIdx RltnIdx);
  // The readable index texts of R's link: own and parent side.
  void LinkIndexSpecs(TQvlRltnIdx RltnIdx, String& OwnSpec, String& ParentSpec);

  TQvlCatalog* FCatalog;
  TQvlRltnIdx FPrimaryRltnIdx = 0;
  TQvlRltnIdxSet FShowFiles;
  std::vector<std::unique_ptr<TStaticLink>> FStaticLinks;
  int32_t FAppender = 0;
  int32_t FMarker = 0;
  // Entry i for relation index i (0 unused).
  std::array<TModelEntry, kMaxRltnIdx + 1> FModel{};
  TQvlRltnIdxSet FActiveRelations;
};

}  // namespace engine
