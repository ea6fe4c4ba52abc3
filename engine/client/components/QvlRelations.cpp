// The links of one relation field of one record.
#include "engine/client/components/QvlRelations.h"

namespace engine::components {

TRelation* TRelations::Items(int32_t AIndex) const {
  // The returned pointer stays owned by the list, and Clear ends its life.
  if (AIndex < 0 || AIndex >= Count()) return nullptr;
  return FItems[static_cast<size_t>(AIndex)].get();
}

void TRelations::Clear() {
  for (auto& item : FItems) item.reset();
}

void TRelations::RemoveAllLinks() {
  // Items and their OldRecordId stay, so the ids stored so far can still be told from the wanted
  // ones.
  for (auto& item : FItems)
    if (item) item->NewRecordId = 0;
}

void TRelations::SetLink(int32_t AIndex, int32_t ARecordId, StringView AIndication) {
  if (AIndex < 0) return;
  if (AIndex >= Count()) FItems.resize(static_cast<size_t>(AIndex) + 1);
  auto& item = FItems[static_cast<size_t>(AIndex)];
  // An existing item is reused, which keeps its OldRecordId while the new id and text are
  // replaced.
  if (!item) item = std::make_unique<TRelation>();
  item->NewRecordId = ARecordId;
  item->Indication = String(AIndication);
}

String TRelations::Text() const {
  String text;
  for (const auto& item : FItems) {
    if (!item || item->NewRecordId <= 0 || item->Indication.empty()) continue;
    // Testing text rather than the index avoids a leading "/" when the first links are skipped.
    if (!text.empty()) text += u'/';
    text += item->Indication;
  }
  return text;
}

}  // namespace engine::components
