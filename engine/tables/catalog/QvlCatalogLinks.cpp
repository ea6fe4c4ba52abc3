// The catalog's link columns and static links: Link and Relation columns
// resolved to the open relations after every change of the slots, the text
// form of static links, and the link model the catalog owns.

#include <algorithm>
#include <utility>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/schema/QvlLanguageServices.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/catalog/QvlAdlModel.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlEngineUnits.h"
#include "platform/rtl/Exception.h"

namespace engine {

namespace {

// Link column number of a link table's related side.
constexpr int32_t kRelatedLinkColumn = 2;
constexpr auto kNoLinkIndex = static_cast<TQvlIndexNo>(-1);

// Null when the column object is of another class, which callers must test before use.
TQvlAdlColumnDef* AdlColumn(TQvlRelation& Relation, int32_t ColumnNo) {
  return dynamic_cast<TQvlAdlColumnDef*>(&Relation.GetColumnDef(ColumnNo));
}

// The first open index whose first key column is ColumnNo; none: -1.
TQvlIndexNo FirstIndexOn(TQvlRelation& Relation, int32_t ColumnNo) {
  for (int32_t n = Relation.GetFirstIndexNo(); n <= Relation.GetLastIndexNo(); ++n) {
    const auto indexNo = static_cast<TQvlIndexNo>(n);
    // Numbers between the first and the last may have no index file behind them.
    if (Relation.GetIndexFile(indexNo) == nullptr) continue;
    int32_t pos = 0;
    // Only a result of 1 is accepted; an index that holds the column at a later level does not
    // serve. The position written to pos is not used.
    if (Relation.FindIndexField(static_cast<int16_t>(ColumnNo), indexNo, pos) == 1) return indexNo;
  }
  return kNoLinkIndex;
}

// Takes off spaces only, so tabs and other white space stay. For "  A B " the first kept position
// is 2 and the last is 4, which gives the 3 characters "A B".
String TrimBlanks(const String& Text) {
  const size_t first = Text.find_first_not_of(u' ');
  if (first == String::npos) return String();
  return Text.substr(first, Text.find_last_not_of(u' ') - first + 1);
}

}  // namespace

// Deleting needs the complete class, which is known here through QvlAdlModel.h. A null pointer
// does nothing.
void TQvlCatalog::TAdlModelDeleter::operator()(TQvlAdlModel* Model) const {
  std::unique_ptr<TQvlAdlModel> owned(Model);
}

// Creates the model on first use, even from a const catalog; the catalog keeps ownership. The
// release hands the object over to a smart pointer with a different deleter type. If the
// constructor throws, FAdlModel stays empty and the next call tries again.
TQvlAdlModel* TQvlCatalog::AdlModel() const {
  if (!FAdlModel) FAdlModel.reset(std::make_unique<TQvlAdlModel>(*const_cast<TQvlCatalog*>(this)).release());
  return FAdlModel.get();
}

// ---------------------------------------------------------------- link columns

void TQvlCatalog::CheckFiles(int32_t Mode) {
  // Mode is the first relation index to resolve.
  const auto first = static_cast<TQvlRltnIdx>(Mode < 1 ? 1 : std::min(Mode, kMaxRltnIdx + 1));
  // The walk continues after the index it is given, so first - 1 makes first itself the earliest
  // candidate: Mode 5 asks for what follows 4. A result of 0 ends it.
  for (TQvlRltnIdx i = NextPlacedRltnIdx(static_cast<TQvlRltnIdx>(first - 1)); i != 0; i = NextPlacedRltnIdx(i)) {
    TQvlRelation* relation = SlotOf(i);
    relation->HasLinkField = false;
    // Rebuilt here so that a closed relation does not stay a direct link.
    relation->DirectLinkSet.reset();
    for (int32_t c = 1; c <= relation->ColumnCount(); ++c) {
      const int16_t type = relation->GetDataType(c);
      if (type != kQvlTypeRelation && type != kQvlTypeLink) continue;
      TQvlAdlColumnDef* column = AdlColumn(*relation, c);
      if (column == nullptr) continue;
      if (type == kQvlTypeRelation) {
        // Cleared before the lookup, so that a link table that is no longer open leaves the column
        // unresolved instead of pointing at a slot that may hold another relation.
        // CreateFullTextIndex relies on these zeros.
        column->LinkedRltnIdx = 0;
        column->RelatedRltnIdx = 0;
        column->LinkIndexNo = kNoLinkIndex;
        column->LinkColumnNo = 0;
        const TQvlRltnIdx linkTable = FindRltnIdx(relation->CalcRelTableFileName(relation->GetFieldName(c)));
        TQvlRelation* link = SlotOf(linkTable);
        if (link == nullptr) continue;
        column->LinkedRltnIdx = linkTable;
        // The related side is read from the link table's second column, so the table must have
        // one. There "@" stands for the link table itself.
        if (link->ColumnCount() >= kRelatedLinkColumn) {
          const String related = link->GetLinkedTableName(kRelatedLinkColumn);
          column->RelatedRltnIdx = related == u"@" ? linkTable : FindRltnIdx(related);
        }
        column->LinkIndexNo = link->GetSysIndexNo(1);
        // The stored name is replaced only when the related table is open; otherwise the earlier
        // name stays.
        if (TQvlRelation* related = SlotOf(column->RelatedRltnIdx)) column->LinkedTable = related->Name();
        relation->HasLinkField = true;
      } else {
        column->RelatedRltnIdx = 0;
        column->LinkColumnNo = 0;
        // Set for a Link column even when its target is not open, whereas a Relation column counts
        // only once its link table was found.
        relation->HasLinkField = true;
        // Here "@" means the relation that holds the column: in slot 7 it resolves to 7.
        column->LinkedRltnIdx = column->LinkedTable == u"@" ? i : FindRltnIdx(column->LinkedTable);
        // The index is sought on this relation, over the link column itself, not on the linked
        // table.
        column->LinkIndexNo = FirstIndexOn(*relation, c);
        if (column->LinkedRltnIdx > 0) IncludeRltnIdx(relation->DirectLinkSet, column->LinkedRltnIdx);
      }
    }
  }
}

// Clears only the slot numbers of the columns, from FromRltnIdx upward. The link indexes,
// HasLinkField and DirectLinkSet keep their values until CheckFiles runs again.
void TQvlCatalog::UncheckFiles(TQvlRltnIdx FromRltnIdx) {
  const TQvlRltnIdx first = FromRltnIdx < 1 ? TQvlRltnIdx{1} : FromRltnIdx;
  for (TQvlRltnIdx i = NextPlacedRltnIdx(static_cast<TQvlRltnIdx>(first - 1)); i != 0; i = NextPlacedRltnIdx(i)) {
    TQvlRelation* relation = SlotOf(i);
    for (int32_t c = 1; c <= relation->ColumnCount(); ++c) {
      const int16_t type = relation->GetDataType(c);
      if (type != kQvlTypeRelation && type != kQvlTypeLink) continue;
      if (TQvlAdlColumnDef* column = AdlColumn(*relation, c)) {
        column->LinkedRltnIdx = 0;
        column->RelatedRltnIdx = 0;
      }
    }
  }
}

// Follows Link columns one step only, because the loop tests the given set and not the growing
// result: if 1 links to 2 and 2 links to 3, {1} gives {1, 2}. It reads the slot numbers set by
// CheckFiles, so unresolved columns add nothing, and Relation columns are not considered.
TQvlRltnIdxSet TQvlCatalog::LinkedRltnSet(const TQvlRltnIdxSet& RltnSet) const {
  TQvlRltnIdxSet result = RltnSet;
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    if (!RltnIdxInSet(RltnSet, i)) continue;
    TQvlRelation* relation = SlotOf(i);
    if (relation == nullptr) continue;
    for (int32_t c = 1; c <= relation->ColumnCount(); ++c) {
      if (relation->GetDataType(c) != kQvlTypeLink) continue;
      const TQvlAdlColumnDef* column = AdlColumn(*relation, c);
      if (column != nullptr && column->LinkedRltnIdx > 0) IncludeRltnIdx(result, column->LinkedRltnIdx);
    }
  }
  return result;
}

// Adds the ancestors of each member of FW in the link tree, stopping short of the primary
// relation. With primary 1, 3 below it and 4 below 3, {4} gives {3, 4}; the primary is in the
// result only if FW already holds it.
TQvlRltnIdxSet TQvlCatalog::AllFiles(const TQvlAdlModel& AdlModel, const TQvlRltnIdxSet& FW) {
  TQvlRltnIdxSet result = FW;
  for (TQvlRltnIdx i = 1; i <= kMaxRltnIdx; ++i) {
    if (!RltnIdxInSet(FW, i)) continue;
    // The tree has at most 254 levels; the bound keeps a damaged one finite.
    TQvlRltnIdx node = i;
    for (int32_t depth = 0; depth < kMaxRltnIdx && node > 0 && node != AdlModel.PrimaryRltnIdx(); ++depth) {
      IncludeRltnIdx(result, node);
      node = AdlModel.ParentRltnIdx(node);
    }
  }
  return result;
}

// Count is the number of the last entry, not the number of entries: Count 2 means 3 entries and
// needs at least 9 bytes. The length is tested before any entry is read.
bool TQvlCatalog::TestChain(std::span<const uint8_t> Chain, int32_t Count) const {
  constexpr size_t kEntrySize = 3;
  if (Count < 0 || Count >= kMaxRltnIdx) return false;
  const size_t entries = static_cast<size_t>(Count) + 1;
  if (Chain.size() < entries * kEntrySize) return false;
  for (size_t e = 0; e < entries; ++e) {
    const uint8_t* entry = Chain.data() + e * kEntrySize;
    TQvlRelation* relation = SlotOf(GetRltnIdx(entry[0]));
    // The column number is stored low byte first: bytes 1 and 1 give 1 + 256 = 257. Values from
    // 32768 up turn negative in int16_t and fail the test for being below 1.
    const auto columnNo = static_cast<int16_t>(entry[1] | (entry[2] << 8));
    if (relation == nullptr || columnNo < 1 || columnNo > relation->ColumnCount()) return false;
  }
  return true;
}

// ---------------------------------------------------------------- static links

int16_t TQvlCatalog::SplitLink(const String& EquateJoin, String& LeftTableName, String& RightTableName,
                               String& LeftIndexSpec, String& RightIndexSpec) const {
  IQvlLanguageServices* language = LanguageServices();
  if (language == nullptr) return FServices->SetLastError(kMsgUnknownError, {String(u"no language scanner")});
  try {
    std::unique_ptr<IQplScanner> scanner = language->CreateScanner();
    scanner->Initialize(EquateJoin, String());
    scanner->ReadNextToken(false);
    // Expects the scanner on the table name and leaves it on the closing bracket, so the caller
    // must read one more token before the equal sign. For "A[x]=B[y]" the first call yields "A"
    // and "x", the second "B" and "y".
    const auto side = [&scanner](String& TableName, String& IndexSpec) {
      scanner->CheckTokenType(TQplTokenType::tptIdentifier);
      TableName = scanner->CurrentTokenString();
      scanner->ReadNextToken(false);
      scanner->SkipToken(TQplTokenType::tptLeftBracket);
      scanner->ReadToToken(TQplTokenType::tptRightBracket, IndexSpec);
      IndexSpec = TrimBlanks(IndexSpec);
      scanner->CheckTokenType(TQplTokenType::tptRightBracket);
    };
    side(LeftTableName, LeftIndexSpec);
    scanner->ReadNextToken(false);
    scanner->SkipToken(TQplTokenType::tptEqual);
    side(RightTableName, RightIndexSpec);
  } catch (const EQvlEngine& e) {
    // An engine exception is passed on whole; another platform exception only contributes its text
    // to a general error.
    return FServices->SetLastError(e);
  } catch (const platform::rtl::Exception& e) {
    return FServices->SetLastError(kMsgUnknownError, {e.Message()});
  }
  return 0;
}

// The left side is resolved first, and if it fails the right outputs are not touched. Both tables
// must be open already, as nothing is opened here. The caller owns the index definitions.
int16_t TQvlCatalog::ParseLink(const String& EquateJoin, TQvlRltnIdx& LeftRltnIdx, TQvlRltnIdx& RightRltnIdx,
                               std::unique_ptr<TQvlSortDef>& LeftIndexDef,
                               std::unique_ptr<TQvlSortDef>& RightIndexDef) const {
  String leftName, rightName, leftSpec, rightSpec;
  const int16_t split = SplitLink(EquateJoin, leftName, rightName, leftSpec, rightSpec);
  if (split != 0) return split;
  const auto side = [this](const String& Name, const String& Spec, TQvlRltnIdx& RltnIdx,
                           std::unique_ptr<TQvlSortDef>& IndexDef) -> int16_t {
    RltnIdx = FindRltnIdx(Name);
    // Must precede the use of SlotOf below, whose result is dereferenced without a test.
    if (RltnIdx == 0) return FServices->SetLastError(kMsgTableNotFound, {Name});
    return SlotOf(RltnIdx)->CalcIndexDefinition(Spec, false, IndexDef);
  };
  const int16_t left = side(leftName, leftSpec, LeftRltnIdx, LeftIndexDef);
  if (left != 0) return left;
  return side(rightName, rightSpec, RightRltnIdx, RightIndexDef);
}

// Builds the form that SplitLink takes apart: "A", "B", "x", "y" become "A[x]=B[y]". Both tables
// come before both columns in the arguments, and the names are inserted unchanged.
String TQvlCatalog::ComposeLink(const String& LeftTableName, const String& RightTableName,
                                const String& LeftColumnName, const String& RightColumnName) {
  return LeftTableName + u"[" + LeftColumnName + u"]=" + RightTableName + u"[" + RightColumnName + u"]";
}

void TQvlCatalog::DeleteStaticLinks(TQvlRltnIdx RltnIdx) {
  // Tests the member instead of calling AdlModel(), which would create a model just to delete
  // links from it; the two methods below do the same.
  if (FAdlModel) FAdlModel->DeleteStaticLinks(RltnIdx);
}

void TQvlCatalog::DropUnusedStaticLinks() {
  if (FAdlModel) FAdlModel->DropUnusedStaticLinks();
}

void TQvlCatalog::ClearStaticLinks() {
  if (FAdlModel) FAdlModel->ClearStaticLinks();
}

}  // namespace engine
