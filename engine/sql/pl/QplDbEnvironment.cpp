// The compile-time environment of the procedural language.

#include "engine/sql/pl/QplDbEnvironment.h"

#include "engine/sql/pl/QplLibrary.h"

namespace engine {

namespace {

// Class ids the library does not serve static procedures for: the first
// class and the range kept for database classes.
bool IsClassWithoutStatics(int32_t ClassId) {
  // Both bounds are inclusive: 2001 and 9999 are refused, while 2000 and 10000 go on to the
  // library.
  return ClassId == 1 || (ClassId >= 2001 && ClassId <= 9999);
}

}  // namespace

TQplDbEnvironment::TQplDbEnvironment(TQplLibrary* QplLibrary, TQvlCatalog* Catalog)
    : FLibrary(QplLibrary), FCatalog(Catalog) {}

TQplDbEnvironment::~TQplDbEnvironment() = default;

void TQplDbEnvironment::Done() {
  // Only the relation state is reset; languages, case sensitivity, library and catalog stay set
  // for the next use.
  FPrimaryRltnIdx = 0;
  FAvailableRltnIdxs.reset();
}

uint16_t TQplDbEnvironment::FindClass(StringView Name) const {
  return FLibrary != nullptr ? FLibrary->FindClass(Name, FLanguages) : 0;
}

int32_t TQplDbEnvironment::FindDotProcedure(StringView Name) const {
  return FLibrary != nullptr ? FLibrary->FindDotProcedure(Name, FLanguages) : 0;
}

int32_t TQplDbEnvironment::FindEnumeration(StringView Name) const {
  // Unlike the class and dot procedure look-ups, this one passes no languages, so SetLanguages
  // does not affect it.
  return FLibrary != nullptr ? FLibrary->FindEnumeration(Name) : 0;
}

bool TQplDbEnvironment::FindMember(uint16_t ClassId, StringView Name,
                                   int32_t& ProcedureIdx) const {
  const TQplClass* cls = FLibrary != nullptr ? FLibrary->GetClass(ClassId) : nullptr;
  if (cls == nullptr) return false;
  // The caller's variable is written before the checks, so after a false result it may hold a
  // negative value or the position of a static member. Use it only when the result is true.
  ProcedureIdx = cls->FindMember(Name);
  if (ProcedureIdx < 0) return false;
  const TQplProcedure* member = cls->GetMember(ProcedureIdx);
  // Static members are refused here and accepted by FindStaticProcedure, so a member found by name
  // answers to just one of the two look-ups.
  return member != nullptr && !member->Attributes().Contains(cmaStatic);
}

int32_t TQplDbEnvironment::FindStaticProcedure(uint16_t ClassId, StringView Name) const {
  const TQplClass* cls = FLibrary != nullptr ? FLibrary->GetClass(ClassId) : nullptr;
  if (cls == nullptr) return -1;
  const int32_t idx = cls->FindMember(Name);
  // Failure is -1 rather than 0 because 0 passes this check as a member position.
  if (idx < 0) return -1;
  const TQplProcedure* member = cls->GetMember(idx);
  return member != nullptr && member->Attributes().Contains(cmaStatic) ? idx : -1;
}

bool TQplDbEnvironment::FindStaticDefaultProcedure(StringView Name, uint16_t& ClassId,
                                                   int32_t& ProcedureIdx) const {
  // Without a library the result is false and both output arguments keep their values. The
  // environment's own language setting is not consulted.
  return FLibrary != nullptr &&
         FLibrary->FindStaticDefaultProcedure(Name, ClassId, TQplLanguages{tlnEnglish},
                                              ProcedureIdx);
}

TQplProcedure* TQplDbEnvironment::GetStaticProcedure(int32_t ClassId, int32_t ProcedureId) const {
  // The class id is tested before the library is asked, so a refused class gives null whatever the
  // procedure id.
  if (FLibrary == nullptr || IsClassWithoutStatics(ClassId)) return nullptr;
  return FLibrary->GetStaticProcedure(ClassId, ProcedureId);
}

}  // namespace engine
