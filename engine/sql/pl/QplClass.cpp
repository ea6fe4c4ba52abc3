// Classes, array classes and objects of the procedural language.

#include "engine/sql/pl/QplClass.h"

#include <cstring>
#include <limits>

#include "engine/sql/pl/QplValueStack.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkStrUtils.h"

namespace engine {

// ---------------------------------------------------------------------------
// TQplClass

TQplClass::TQplClass(String EnglishName, bool IsDefault, const TQplClass* BaseClass,
                     String GermanName)
    : TQvlDataType(kQplClassColumnType, true, 6),
      FEnglishName(std::move(EnglishName)),
      FGermanName(std::move(GermanName)),
      FIsDefault(IsDefault),
      FBaseClass(BaseClass) {}

TQplClass::~TQplClass() = default;

void TQplClass::AddProcedure(std::unique_ptr<TQplProcedure> Procedure) {
  FMembers.push_back(std::move(Procedure));
}

int32_t TQplClass::MemberCount() const {
  const int32_t own = static_cast<int32_t>(FMembers.size());
  return FBaseClass ? FBaseClass->MemberCount() + own : own;
}

TQplProcedure* TQplClass::GetMember(int32_t Index) const {
  const int32_t baseCount = FBaseClass ? FBaseClass->MemberCount() : 0;
  if (Index < 0) return nullptr;
  if (Index < baseCount) return FBaseClass->GetMember(Index);
  const size_t own = static_cast<size_t>(Index - baseCount);
  return own < FMembers.size() ? FMembers[own].get() : nullptr;
}

int32_t TQplClass::FindMember(StringView Name) const {
  int32_t baseCount = 0;
  if (FBaseClass) {
    const int32_t found = FBaseClass->FindMember(Name);
    if (found >= 0) return found;
    baseCount = FBaseClass->MemberCount();
  }
  for (size_t i = 0; i < FMembers.size(); ++i)
    if (CompareNamesBuiltIn(FMembers[i]->Name(), Name) == 0)
      return baseCount + static_cast<int32_t>(i);
  return -1;
}

std::unique_ptr<TQplObject> TQplClass::CreateObject() const {
  return std::make_unique<TQplObject>(this);
}

void TQplClass::ExecuteProcedure(TQplProcedure*, TQplValueStack&) const {}

bool TQplClass::IsTypeOf(const TQvlDataValue& Value) const {
  return Value.Code() == kQplClassColumnType;
}

int16_t TQplClass::GetDataSize() const { return static_cast<int16_t>(sizeof(void*)); }

bool TQplClass::GetHasNullByte() const { return false; }

String TQplClass::GetSqlName() const { return FEnglishName; }

String TQplClass::GetQplName() const { return FEnglishName; }

// A class is not cached; it stands for every nullability and level.
const TQvlDataType* TQplClass::GetNullableType(bool) const { return this; }

const TQvlDataType* TQplClass::GetLevelType(int16_t) const { return this; }

void TQplClass::GetDefault(TQvlDataValue& ThisValue) const { SetObject(ThisValue, nullptr); }

void TQplClass::GetMaximum(TQvlDataValue&) const {}

void TQplClass::GetMinimum(TQvlDataValue&) const {}

int32_t TQplClass::GetSize(const TQvlDataValue&) const { return GetDataSize(); }

void TQplClass::CopyTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue) const {
  OtherValue.ColumnType = ThisValue.ColumnType;
  OtherValue.Assigned = ThisValue.Assigned;
  OtherValue.DataPtr = ThisValue.DataPtr;
  OtherValue.ObjectRef = ThisValue.ObjectRef;
}

void TQplClass::SetReference(TQvlDataValue& ThisValue, void* Ref) const {
  ThisValue.ObjectRef = nullptr;
  ThisValue.DataPtr = static_cast<uint8_t*>(Ref);
  ThisValue.TakeCode(QvlReferenceCode(kQplClassColumnType));
}

void TQplClass::SetReference(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                             const TQvlDataType*) const {
  // An inline class value keeps its object in ObjectRef: refer to that slot.
  void* ref = OtherValue.IsReference()
                  ? static_cast<void*>(OtherValue.DataPtr)
                  : static_cast<void*>(const_cast<void**>(&OtherValue.ObjectRef));
  SetReference(ThisValue, ref);
}

void TQplClass::DoneValue(TQvlDataValue& ThisValue) const {
  ThisValue.ObjectRef = nullptr;
  ThisValue.DataPtr = nullptr;
  ThisValue.ColumnType = 0;
  ThisValue.Assigned = false;
}

void TQplClass::Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                       const TQvlDataType*) const {
  SetObject(ThisValue, GetObject(OtherValue));
}

bool TQplClass::IsNull(const TQvlDataValue& ThisValue) const { return GetObject(ThisValue) == nullptr; }

void TQplClass::SetNull(TQvlDataValue& ThisValue) const { SetObject(ThisValue, nullptr); }

void TQplClass::SetObject(TQvlDataValue& ThisValue, void* ObjectRef) const {
  if (!ThisValue.Assigned) ThisValue.TakeCode(kQplClassColumnType);
  if (ThisValue.IsReference())
    std::memcpy(ThisValue.DataPtr, &ObjectRef, sizeof ObjectRef);
  else
    ThisValue.ObjectRef = ObjectRef;
}

void* TQplClass::GetObject(const TQvlDataValue& ThisValue) const {
  if (!ThisValue.IsReference()) return ThisValue.ObjectRef;
  void* result = nullptr;
  if (ThisValue.DataPtr) std::memcpy(&result, ThisValue.DataPtr, sizeof result);
  return result;
}

// ---------------------------------------------------------------------------
// TQplArrayClass

TQplArrayClass::TQplArrayClass(String Name, const TQvlDataType* ElementType)
    : TQplClass(Name, false, nullptr, Name), FElementType(ElementType) {}

std::unique_ptr<TQplObject> TQplArrayClass::CreateObject() const {
  return std::make_unique<TQplArrayObject>(this);
}

// ---------------------------------------------------------------------------
// TQplObject

TQplObject::TQplObject(const TQplClass* MyClass) : FMyClass(MyClass) {}

TQplObject::~TQplObject() = default;

void TQplObject::SetObjectProperty(TQplProcedure*, TQplValueStack&) {}

void TQplObject::ExecuteProcedure(TQplProcedure*, TQplValueStack&) {}

// ---------------------------------------------------------------------------
// TQplArrayObject

namespace {

[[noreturn]] void RaiseArrayTooLarge() { throw EQvlEngine(kMsgArrayTooLarge, platform::rtl::FormatArgs{}); }

[[noreturn]] void RaiseOutOfRange(int64_t Position, int64_t Count) {
  throw EQvlEngine(kMsgValueOutOfTypeRange, {platform::rtl::IntToStr(Position), u"Integer", u"0",
                        platform::rtl::IntToStr(Count - 1)});
}

int64_t StackInteger(const TQplValueStack& Arguments, int32_t Delta) {
  return Arguments.GetStackDataType(Delta)->GetInteger(Arguments.GetStackDataValue(Delta));
}

}  // namespace

TQplArrayObject::TQplArrayObject(const TQplArrayClass* MyClass) : TQplObject(MyClass) {
  TQvlDataType::InitValue(FWorkDataValue);
}

TQplArrayObject::~TQplArrayObject() {
  const int64_t count = ElementCount();
  if (FMemory)
    for (int64_t i = 0; i < count; ++i) MyArrayClass()->ElementType()->DoneValue(WorkValueAt(i));
  MyArrayClass()->ElementType()->DoneValue(FWorkDataValue);
}

const TQplArrayClass* TQplArrayObject::MyArrayClass() const {
  return static_cast<const TQplArrayClass*>(MyClass());
}

int32_t TQplArrayObject::ElementSize() const {
  const int32_t size = MyArrayClass()->ElementType()->DataSize();
  return size > 0 ? size : 1;
}

int64_t TQplArrayObject::ElementCount() const {
  int64_t count = 1;
  for (int32_t rank : FRanks) count *= int64_t{rank} + 1;
  return count;
}

void TQplArrayObject::Redim(TQplValueStack& Arguments, int32_t IndexCount) {
  if (IndexCount < 0) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  const int64_t size = ElementSize();
  const int64_t maxCount = kQplMaxArrayBytes / size;
  std::vector<int32_t> ranks(static_cast<size_t>(IndexCount));
  bool empty = false;
  int64_t newCount = 1;
  for (int32_t d = 0; d < IndexCount; ++d) {
    const int64_t rank = StackInteger(Arguments, d - IndexCount);
    if (rank < -1 || rank >= maxCount) RaiseArrayTooLarge();
    ranks[static_cast<size_t>(d)] = static_cast<int32_t>(rank);
    if (rank == -1) empty = true;
  }
  if (empty) {
    newCount = 0;
  } else {
    // Both factors stay below maxCount (< 2^24), so the product cannot wrap.
    for (int32_t rank : ranks) {
      newCount *= int64_t{rank} + 1;
      if (newCount > maxCount) RaiseArrayTooLarge();
    }
  }

  const int64_t oldCount = FMemory ? ElementCount() : 0;
  const TQvlDataType* elementType = MyArrayClass()->ElementType();
  for (int64_t i = newCount; i < oldCount; ++i) elementType->DoneValue(WorkValueAt(i));
  elementType->DoneValue(FWorkDataValue);

  std::unique_ptr<uint8_t[]> memory;
  if (newCount > 0) {
    memory = std::make_unique<uint8_t[]>(static_cast<size_t>(newCount * size));  // zeroed
    const int64_t kept = std::min(oldCount, newCount);
    if (kept > 0) std::memcpy(memory.get(), FMemory.get(), static_cast<size_t>(kept * size));
  }
  FMemory = std::move(memory);
  FRanks = std::move(ranks);
}

int64_t TQplArrayObject::Position(const TQplValueStack& Arguments, int32_t StackOffset,
                                  int32_t IndexCount) const {
  const int64_t count = FMemory ? ElementCount() : 0;
  int64_t position = 0;
  int64_t weight = 1;
  for (int32_t m = 0; m < IndexCount; ++m) {
    const int64_t index = StackInteger(Arguments, StackOffset - 1 - m);
    int64_t term = 0;
    if (__builtin_mul_overflow(index, weight, &term) ||
        __builtin_add_overflow(position, term, &position))
      RaiseOutOfRange(index, count);
    const int32_t d = Dimension() - 1 - m;
    if (d >= 0) weight *= int64_t{FRanks[static_cast<size_t>(d)]} + 1;
  }
  if (position < 0 || position >= count) RaiseOutOfRange(position, count);
  return position;
}

TQvlDataValue& TQplArrayObject::WorkValueAt(int64_t Position) {
  const TQvlDataType* elementType = MyArrayClass()->ElementType();
  elementType->DoneValue(FWorkDataValue);
  elementType->SetReference(FWorkDataValue, FMemory.get() + Position * ElementSize());
  return FWorkDataValue;
}

void TQplArrayObject::GetElement(TQplValueStack& Arguments, int32_t StackOffset,
                                 TQvlDataValue& Value, int32_t IndexCount) {
  const TQvlDataType* elementType = MyArrayClass()->ElementType();
  const TQvlDataValue& element = WorkValueAt(Position(Arguments, StackOffset, IndexCount));
  elementType->Assign(Value, element, elementType);
}

void TQplArrayObject::SetElement(TQplValueStack& Arguments, int32_t StackOffset,
                                 const TQvlDataType* DataType, const TQvlDataValue& Value,
                                 int32_t IndexCount) {
  const TQvlDataType* elementType = MyArrayClass()->ElementType();
  TQvlDataValue& element = WorkValueAt(Position(Arguments, StackOffset, IndexCount));
  // A value of another kind is converted rather than read as this kind.
  if (DataType == elementType || DataType->ColumnType() == elementType->ColumnType())
    elementType->Assign(element, Value, DataType);
  else
    TQvlDataType::Convert(Value, element, DataType, elementType, false);
}

uint8_t* TQplArrayObject::GetElementPtr(TQplValueStack& Arguments, int32_t StackOffset,
                                        int32_t IndexCount) {
  return FMemory.get() + Position(Arguments, StackOffset, IndexCount) * ElementSize();
}

}  // namespace engine
