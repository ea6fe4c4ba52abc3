// Handle arithmetic and the relation table.
#include "engine/tables/relation/QvlRelationList.h"

#include "engine/tables/relation/QvlRelation.h"

namespace engine {

// Packs both numbers into one handle: session 3 with relation 5 gives 2 * 256 + 5 = 517, which
// GetSessionHandle and GetRltnIdx take apart again.
int16_t TRelationList::CalcRltnHdl(int16_t SessHdl, TQvlRltnIdx RltnIdx) {
  // A negative index is often a failure result, so it must reach the caller as it is and not be
  // folded into some session's range.
  if (RltnIdx <= 0) return RltnIdx;
  // Unsigned arithmetic wraps like the 16-bit original instead of overflowing.
  const auto raw = static_cast<uint16_t>(static_cast<uint16_t>(SessHdl - 1) * kRelationsPerSession +
                                         static_cast<uint16_t>(RltnIdx));
  return static_cast<int16_t>(raw);
}

TQvlRltnIdx TRelationList::GetRltnIdx(int16_t RltnHdl) {
  // C++ remainders keep the sign, so -1 stays -1; 517 gives 5.
  return static_cast<TQvlRltnIdx>(RltnHdl % kRelationsPerSession);
}

int16_t TRelationList::GetSessionHandle(int16_t RltnHdl) {
  // 517 / 256 + 1 gives 3. Handle 256 already counts as session 2, with relation number 0.
  return static_cast<int16_t>(RltnHdl / kRelationsPerSession + 1);
}

int16_t TRelationList::GetTemporaryHandle(int16_t SessHdl) {
  return CalcRltnHdl(SessHdl, kTemporaryRltnIdx);
}

void TRelationList::SetRelation(int16_t RltnHdl, TQvlRelation* Relation) {
  // Storing replaces the previous entry without freeing it, since the table does not own its
  // relations.
  if (RltnHdl >= 1 && RltnHdl <= kMaxHandle) FRelations[static_cast<size_t>(RltnHdl)] = Relation;
}

void TRelationList::RemoveRelation(int16_t RltnHdl) { SetRelation(RltnHdl, nullptr); }

TQvlRelation* TRelationList::GetRelation(int16_t RltnHdl) const {
  if (RltnHdl < 1 || RltnHdl > kMaxHandle) return nullptr;
  return FRelations[static_cast<size_t>(RltnHdl)];
}

TQvlRelation* TRelationList::GetSessionRelation(int16_t SessHdl, TQvlRltnIdx RltnIdx) const {
  return GetRelation(CalcRltnHdl(SessHdl, RltnIdx));
}

bool TRelationList::IsValidRltnHdl(int16_t RltnHdl) const {
  // Every relation number of every session up to 100 counts, the temporary
  // relation of session 100 (handle 25,598) included.
  if (RltnHdl < 1 || RltnHdl > CalcRltnHdl(kMaxSessions, kTemporaryRltnIdx)) return false;
  const TQvlRltnIdx idx = GetRltnIdx(RltnHdl);
  // Numbers 0 and 255 fall between two sessions' relations, for example handles 255 and 256.
  if (idx < 1 || idx > kTemporaryRltnIdx) return false;
  const TQvlRelation* relation = GetRelation(RltnHdl);
  return relation != nullptr && relation->Active();
}

bool TRelationList::IsValidRelation(int16_t SessHdl, TQvlRltnIdx RltnIdx) const {
  return IsValidRltnHdl(CalcRltnHdl(SessHdl, RltnIdx));
}

}  // namespace engine
