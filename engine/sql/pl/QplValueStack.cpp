// The interpreter's operand stack.

#include "engine/sql/pl/QplValueStack.h"

#include "engine/sql/pl/QplClass.h"
#include "engine/storage/base/QvlMessages.h"

namespace engine {

// FValues is still empty here, so Reset skips its Pop and just creates the first chunk.
TQplValueStack::TQplValueStack() { Reset(); }

// Releases the values through their types while the chunks in FValues still exist.
TQplValueStack::~TQplValueStack() { Pop(FStackTop); }

// Maps a 0-based index to its chunk and slot. Index 99 is the last slot of chunk 0; index 135
// leaves a rest of 35, which is slot 5 of chunk 2. The index is not checked here: At, PushItem and
// Pop keep it in range.
TQplStackItem& TQplValueStack::Item(int32_t Index) {
  if (Index < kInitialCapacity) return FValues[0][Index];
  const int32_t rest = Index - kInitialCapacity;
  return FValues[1 + rest / kGrowBy][rest % kGrowBy];
}

const TQplStackItem& TQplValueStack::Item(int32_t Index) const {
  return const_cast<TQplValueStack*>(this)->Item(Index);
}

TQplStackItem& TQplValueStack::At(int32_t Delta) {
  // With three items in use, -1 to -3 pass and -3 gives Item(0). Zero is refused because it would
  // address the slot above the top.
  if (Delta >= 0 || -Delta > FStackTop) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  return Item(FStackTop + Delta);
}

const TQplStackItem& TQplValueStack::At(int32_t Delta) const {
  return const_cast<TQplValueStack*>(this)->At(Delta);
}

TQplStackItem& TQplValueStack::PushItem(const TQvlDataType* DataType) {
  // Growth adds a chunk and leaves the existing ones in place. The capacity is raised only after
  // the chunk is stored, so a failed allocation leaves the counters as they were.
  if (FStackTop == FCapacity) {
    FValues.push_back(std::make_unique<TQplStackItem[]>(kGrowBy));
    FCapacity += kGrowBy;
  }
  TQplStackItem& item = Item(FStackTop);
  // The value is initialized before the type is attached, because callers such as PushInteger
  // write into it through that type straight away.
  TQvlDataType::InitValue(item.Value);
  item.DataType = DataType;
  ++FStackTop;
  return item;
}

// Returns a slot to its unused state. The type must end the value before it is cleared, since it
// is what knows how to release it; an item without a type has nothing to release.
void TQplValueStack::ReleaseItem(TQplStackItem& Item) {
  if (Item.DataType) Item.DataType->DoneValue(Item.Value);
  TQvlDataType::InitValue(Item.Value);
  Item.DataType = nullptr;
}

TQvlDataValue& TQplValueStack::Push(const TQvlDataType* DataType) { return PushItem(DataType).Value; }

TQvlDataValue& TQplValueStack::PushEmpty() {
  return Push(TQvlDataType::GetDataType(kQvlTypeGuid, false, 6));
}

TQvlDataValue& TQplValueStack::PushInteger(int64_t Value) {
  const TQvlDataType* type = TQvlDataType::GetQuorvelPLDataType(kQvlTypeInt64);
  TQvlDataValue& result = Push(type);
  type->SetInteger(result, Value);
  return result;
}

TQvlDataValue& TQplValueStack::PushObject(TQplObject* Value) {
  // The class is read from the object itself, so Value must not be null.
  const TQplClass* cls = Value->MyClass();
  TQvlDataValue& result = Push(cls);
  cls->SetObject(result, Value);
  return result;
}

TQvlDataValue& TQplValueStack::PushValueReference(const TQvlDataType* DataType, void* Ref) {
  TQvlDataValue& result = Push(DataType);
  DataType->SetReference(result, Ref);
  return result;
}

TQvlDataValue& TQplValueStack::PushValueReference(TQvlDataValue* DataValuePtr,
                                                  const TQvlDataType* DataType) {
  TQvlDataValue& result = Push(DataType);
  DataType->SetReference(result, *DataValuePtr, DataType);
  return result;
}

void TQplValueStack::Pop(int32_t Count) {
  // The whole count is checked before the first release, so a bad count throws with the stack
  // untouched.
  if (Count < 0 || Count > FStackTop) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  // Items go from the top down, and FStackTop is lowered first, so an item no longer counts as in
  // use while its value is being released.
  for (; Count > 0; --Count) ReleaseItem(Item(--FStackTop));
}

// Ends the value but keeps the slot and its DataType, and FStackTop does not change. It is the
// step before ReplaceEmptyStackItem, which gives the slot its new type.
void TQplValueStack::ClearStackItem(int32_t Delta) {
  TQplStackItem& item = At(Delta);
  if (item.DataType) item.DataType->DoneValue(item.Value);
}

// Neither releases the old value nor initializes a new one, so the item must already have been
// emptied. The caller fills the returned value in the form DataType expects.
TQvlDataValue& TQplValueStack::ReplaceEmptyStackItem(int32_t Delta, const TQvlDataType* DataType) {
  TQplStackItem& item = At(Delta);
  item.DataType = DataType;
  return item.Value;
}

const TQvlDataType* TQplValueStack::GetStackDataType(int32_t Delta) const { return At(Delta).DataType; }

// Changes only the label, without converting the value. Pop will later release the value through
// the new type, so that type must fit what is stored.
void TQplValueStack::SetStackDataType(int32_t Delta, const TQvlDataType* DataType) {
  At(Delta).DataType = DataType;
}

TQvlDataValue& TQplValueStack::GetStackDataValue(int32_t Delta) { return At(Delta).Value; }

const TQvlDataValue& TQplValueStack::GetStackDataValue(int32_t Delta) const { return At(Delta).Value; }

void TQplValueStack::Reset() {
  // Values must be released before the chunks are dropped. From here on, references obtained
  // earlier from Push or GetStackDataValue are no longer valid.
  if (!FValues.empty()) Pop(FStackTop);
  FValues.clear();
  FValues.push_back(std::make_unique<TQplStackItem[]>(kInitialCapacity));
  FCapacity = kInitialCapacity;
  FStackTop = 0;
}

}  // namespace engine
