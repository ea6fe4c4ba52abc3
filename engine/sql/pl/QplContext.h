// The run-time context of a procedural-language evaluation: the library, the
// record accessors of the relations the code may read, the objects the code
// addresses by number and the active object.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/base/QvlKeptBlocks.h"
#include "engine/storage/schema/QvlLanguageServices.h"

namespace engine {

class TQplLibrary;
class TQplObject;

// Each result of a statement makes one: their blocks are kept.
class TQplContext final : public IQplContext {
 public:
  // Neither the library nor the accessor set is owned.
  TQplContext(TQplLibrary* QplLibrary, TQvlAccessorSet* Accessors);
  ~TQplContext() override;
  TQplContext(const TQplContext&) = delete;
  TQplContext& operator=(const TQplContext&) = delete;
  QVL_KEPT_BLOCKS();

  // A new context with the same library, accessor set and active object and
  // no objects.
  static std::unique_ptr<TQplContext> CreateCopy(const TQplContext& Source);
  std::unique_ptr<TQplContext> Clone() const { return CreateCopy(*this); }

  TQplLibrary* Library() const noexcept { return FLibrary; }
  TQvlAccessorSet* Accessors() const noexcept { return FAccessors; }
  void SetAccessors(TQvlAccessorSet* Accessors) override { FAccessors = Accessors; }
  // The accessor of RltnIdx in the accessor set; none without a set or for
  // a relation the set does not hold.
  TQvlAccessor* GetAccessor(TQvlRltnIdx RltnIdx) const;

  // Not owned.
  TQplObject* ActiveObject() const noexcept { return FActiveObject; }
  void SetActiveObject(TQplObject* Object) noexcept { FActiveObject = Object; }

  // Takes ownership; returns the object's 1-based id.
  int32_t AddObject(std::unique_ptr<TQplObject> QplObject);
  // None for an id below 1, above the count or of a removed object.
  TQplObject* GetObject(int32_t ObjectId) const;
  // Frees the object; its id stays used. False for an invalid id or an
  // entry already empty.
  bool RemoveObject(int32_t ObjectId);
  int32_t ObjectCount() const noexcept { return static_cast<int32_t>(FObjects.size()); }

 private:
  TQplLibrary* FLibrary;
  std::vector<std::unique_ptr<TQplObject>> FObjects;
  TQvlAccessorSet* FAccessors;
  TQplObject* FActiveObject = nullptr;
};

}  // namespace engine
