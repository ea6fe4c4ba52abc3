// The operand stack of the procedural-language interpreter: typed value
// items addressed from the top. Items live in fixed chunks and never move,
// so references handed out into them stay valid while the stack grows.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/types/QvlData.h"

namespace engine {

class TQplObject;

// One item: the value and the type that owns it (none while unused).
struct TQplStackItem {
  TQvlDataValue Value;
  const TQvlDataType* DataType = nullptr;
};

class TQplValueStack {
 public:
  // Items of a reset stack, and the items each growth adds.
  static constexpr int32_t kInitialCapacity = 100;
  static constexpr int32_t kGrowBy = 30;

  TQplValueStack();
  ~TQplValueStack();
  TQplValueStack(const TQplValueStack&) = delete;
  TQplValueStack& operator=(const TQplValueStack&) = delete;

  // Appends an item of that type with an empty value; returns the value.
  TQvlDataValue& Push(const TQvlDataType* DataType);
  // An empty value of the non-nullable GUID type (a value holding nothing).
  TQvlDataValue& PushEmpty();
  // A value of the language's integer type.
  TQvlDataValue& PushInteger(int64_t Value);
  // The object as a value of its class.
  TQvlDataValue& PushObject(TQplObject* Value);
  // A reference value of that type pointing at the field bytes at Ref.
  TQvlDataValue& PushValueReference(const TQvlDataType* DataType, void* Ref);
  // A reference value pointing at another value record.
  TQvlDataValue& PushValueReference(TQvlDataValue* DataValuePtr, const TQvlDataType* DataType);
  // Removes Count items, releasing each value through its type.
  void Pop(int32_t Count);

  // Delta addresses an item from the top: -1 the top, -2 the one below.
  void ClearStackItem(int32_t Delta);
  TQvlDataValue& ReplaceEmptyStackItem(int32_t Delta, const TQvlDataType* DataType);
  const TQvlDataType* GetStackDataType(int32_t Delta) const;
  void SetStackDataType(int32_t Delta, const TQvlDataType* DataType);
  TQvlDataValue& GetStackDataValue(int32_t Delta);
  const TQvlDataValue& GetStackDataValue(int32_t Delta) const;

  // Releases every item, top 0, capacity back to kInitialCapacity.
  void Reset();

  int32_t StackTop() const { return FStackTop; }
  int32_t Capacity() const { return FCapacity; }

 private:
  TQplStackItem& Item(int32_t Index);
  const TQplStackItem& Item(int32_t Index) const;
  // The item Delta addresses; EQvlEngine 9999 outside the items in use.
  TQplStackItem& At(int32_t Delta);
  const TQplStackItem& At(int32_t Delta) const;
  TQplStackItem& PushItem(const TQvlDataType* DataType);
  void ReleaseItem(TQplStackItem& Item);

  // The first chunk holds kInitialCapacity items, each further one kGrowBy.
  std::vector<std::unique_ptr<TQplStackItem[]>> FValues;
  int32_t FCapacity = 0;
  int32_t FStackTop = 0;
};

}  // namespace engine
