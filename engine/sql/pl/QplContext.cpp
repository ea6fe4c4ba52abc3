// The run-time context of a procedural-language evaluation.

#include "engine/sql/pl/QplContext.h"

#include "engine/sql/pl/QplClass.h"
#include "engine/tables/catalog/QvlCatalog.h"

namespace engine {

TQplContext::TQplContext(TQplLibrary* QplLibrary, TQvlAccessorSet* Accessors)
    : FLibrary(QplLibrary), FAccessors(Accessors) {}

TQplContext::~TQplContext() = default;

std::unique_ptr<TQplContext> TQplContext::CreateCopy(const TQplContext& Source) {
  // The copy borrows the same library, accessor set and active object, so these must outlive both
  // contexts. Object ids of the source mean nothing in the copy, whose numbering starts again at
  // 1.
  auto copy = std::make_unique<TQplContext>(Source.FLibrary, Source.FAccessors);
  copy->FActiveObject = Source.FActiveObject;
  return copy;
}

TQvlAccessor* TQplContext::GetAccessor(TQvlRltnIdx RltnIdx) const {
  return FAccessors != nullptr ? FAccessors->GetAccessor(RltnIdx) : nullptr;
}

int32_t TQplContext::AddObject(std::unique_ptr<TQplObject> QplObject) {
  FObjects.push_back(std::move(QplObject));
  // The size after the append is the id, so the first object gets 1 and 0 never denotes an object.
  return static_cast<int32_t>(FObjects.size());
}

TQplObject* TQplContext::GetObject(int32_t ObjectId) const {
  if (ObjectId < 1 || static_cast<size_t>(ObjectId) > FObjects.size()) return nullptr;
  return FObjects[static_cast<size_t>(ObjectId - 1)].get();
}

bool TQplContext::RemoveObject(int32_t ObjectId) {
  if (GetObject(ObjectId) == nullptr) return false;
  // The slot is emptied, not erased, because ids are positions: with three objects, removing id 1
  // leaves id 3 at index 2, and the next object added gets 4.
  FObjects[static_cast<size_t>(ObjectId - 1)].reset();
  return true;
}

}  // namespace engine
