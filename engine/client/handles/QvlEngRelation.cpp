// The handle interface's relation functions that read a relation's name,
// record count, index names and constraint counts, and close it.
#include <algorithm>
#include <cstdint>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngFrame.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/storage/schema/QvlExpressions.h"
#include "engine/tables/relation/QvlRelation.h"
#include "engine/tables/relation/QvlRelationList.h"

namespace engine {

namespace {

constexpr int16_t kQvlIndexMissing = -16;
constexpr int16_t kQvlCannotCloseRelation = -51;
constexpr int16_t kQvlUnknownColumn = -10;

template <size_t N>
void SetRecordText(char16_t (&Field)[N], const String& Text) {
  OutText(Text, Field, static_cast<int32_t>(N - 1));
}

// The relation frame: Local(relation) for a relation of a local session,
// the remote session's answer (not offered yet) for a remote one, else
// InvalidResult.
template <typename TResult, typename TLocal>
TResult OnRelation(int16_t RltnHdl, TResult InvalidResult, TLocal&& Local) {
  switch (ClassifyRltnHdl(RltnHdl)) {
    case kQvlHdlLocal: {
      TQvlRelation* relation = GlobalRelationList().GetRelation(RltnHdl);
      return relation != nullptr ? Local(*relation) : InvalidResult;
    }
    case kQvlHdlRemote:
      return GetRemoteSessionOfRltnHdl(RltnHdl)->NotYetImplemented();
    default:
      return InvalidResult;
  }
}

}  // namespace

int16_t QvlRltnGetName(int16_t RltnHdl, char16_t* Name, int16_t TextLen, bool FullName) {
  return OnRelation(RltnHdl, kQvlInvalidRltnHdl, [&](TQvlRelation& Relation) -> int16_t {
    OutText(FullName ? Relation.FullName() : Relation.Name(), Name, TextLen);
    return 0;
  });
}

int32_t QvlRltnRecordCount(int16_t RltnHdl) {
  return OnRelation(RltnHdl, int32_t{kQvlInvalidTableHdl},
                    [](TQvlRelation& Relation) { return std::max(Relation.RecordCount(), int32_t{0}); });
}

int16_t QvlRltnClose(int16_t RltnHdl) {
  return OnRelation(RltnHdl, kQvlInvalidRltnHdl, [RltnHdl](TQvlRelation&) -> int16_t {
    TQvlLocalSession* session = GetLocalSessionByHdl(TRelationList::GetSessionHandle(RltnHdl));
    const int16_t rc = session->Catalog()->TryCloseRelation(TRelationList::GetRltnIdx(RltnHdl), false, true);
    return rc < 0 ? kQvlCannotCloseRelation : int16_t{0};
  });
}

int16_t QvlRltnGetIndexNames(int16_t RltnHdl, char16_t* Names, int16_t MaxLen) {
  return OnRelation(RltnHdl, kQvlInvalidRltnHdl, [&](TQvlRelation& Relation) -> int16_t {
    String text;
    for (int32_t no = Relation.FirstIndexNo(); no <= Relation.LastIndexNo(); ++no) {
      const TQvlIndexFile* file = Relation.GetIndexFile(static_cast<TQvlIndexNo>(no));
      if (file == nullptr) continue;
      if (!text.empty()) text += u',';
      text += file->Name();
    }
    OutText(text, Names, MaxLen);
    return 0;
  });
}

int16_t QvlRltnGetRealIndexName(int16_t RltnHdl, const char16_t* IndexName, char16_t* RealIndexName,
                                int16_t MaxLen) {
  if (ClassifyRltnHdl(RltnHdl) == kQvlHdlRemote) return -1;
  return OnRelation(RltnHdl, kQvlInvalidRltnHdl, [&](TQvlRelation& Relation) -> int16_t {
    try {
      const String real = Relation.GetRealIndexName(InText(IndexName));
      OutText(real, RealIndexName, MaxLen);
      return real.empty() ? kQvlIndexMissing : int16_t{0};
    } catch (const std::exception&) {
      return kQvlEngineFailure;
    }
  });
}

int16_t QvlRltnGetCheckCount(int16_t RltnHdl) {
  return OnRelation(RltnHdl, kQvlInvalidRltnHdl, [](TQvlRelation& Relation) {
    return static_cast<int16_t>(std::clamp<int32_t>(Relation.GetConstraintCount(), 0, INT16_MAX));
  });
}

int16_t QvlRltnGetIntegrityRuleCount(int16_t RltnHdl) {
  return OnRelation(RltnHdl, kQvlInvalidRltnHdl, [](TQvlRelation& Relation) {
    return static_cast<int16_t>(std::clamp<int32_t>(Relation.GetIntegrityRuleCount(), 0, INT16_MAX));
  });
}

int16_t QvlRltnGetCheckSpec(int16_t RltnHdl, int16_t Index, TQvlCheckSpec* CheckSpec) {
  return OnRelation(RltnHdl, kQvlInvalidRltnHdl, [&](TQvlRelation& Relation) -> int16_t {
    if (Index < 0 || Index >= Relation.GetConstraintCount()) return kQvlIndexMissing;
    const TQvlCheckDef* check = Relation.GetConstraint(Index);
    if (check == nullptr) return kQvlIndexMissing;
    if (CheckSpec != nullptr) {
      SetRecordText(CheckSpec->Name, check->Name());
      SetRecordText(CheckSpec->SearchCondition, check->Condition() != nullptr ? check->Condition()->Source() : String());
    }
    return 0;
  });
}

int16_t QvlRltnGetIntegrityRuleSpec(int16_t RltnHdl, int16_t Index, TQvlIntegrityRuleSpec* Spec) {
  return OnRelation(RltnHdl, kQvlInvalidRltnHdl, [&](TQvlRelation& Relation) -> int16_t {
    if (Index < 1 || Index > Relation.GetIntegrityRuleCount()) return kQvlUnknownColumn;
    const TQvlForeignKeyDef* rule = Relation.GetIntegrityRule(Index - 1);
    if (rule == nullptr) return kQvlUnknownColumn;
    if (Spec != nullptr) {
      SetRecordText(Spec->Name, rule->Name());
      SetRecordText(Spec->MasterTable, rule->ParentTableName());
      SetRecordText(Spec->MasterIndexSpec, rule->ParentColumnNamesQvl());
      SetRecordText(Spec->IndexSpec, rule->ColumnNamesQvl());
      Spec->InsertAction = static_cast<int16_t>(rule->UpdateAction());
      Spec->UpdateAction = static_cast<int16_t>(rule->UpdateAction());
      Spec->DeleteAction = static_cast<int16_t>(rule->DeleteAction());
    }
    return 0;
  });
}

}  // namespace engine
