// Classes and objects of the procedural language: a class is a data type
// whose values are object references; an array class makes array objects
// whose elements lie in one block addressed by linear position.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/pl/QplProcedure.h"
#include "engine/storage/types/QvlData.h"

namespace engine {

class TQplObject;
class TQplValueStack;

// The column type of every class.
inline constexpr int16_t kQplClassColumnType = 99;
// The largest element block of an array object.
inline constexpr int64_t kQplMaxArrayBytes = 16 * 1024 * 1024;

class TQplClass : public TQvlDataType {
 public:
  TQplClass(String EnglishName, bool IsDefault, const TQplClass* BaseClass, String GermanName);
  ~TQplClass() override;

  uint16_t Id() const { return FId; }
  void SetId(uint16_t Id) { FId = Id; }
  const String& EnglishName() const { return FEnglishName; }
  const String& GermanName() const { return FGermanName; }
  bool IsDefault() const { return FIsDefault; }
  const TQplClass* BaseClass() const { return FBaseClass; }
  const String& Description() const { return FDescription; }
  void SetDescription(String Description) { FDescription = std::move(Description); }

  void AddProcedure(std::unique_ptr<TQplProcedure> Procedure);
  // Members are numbered across the base chain, the base's first.
  int32_t MemberCount() const;
  TQplProcedure* GetMember(int32_t Index) const;
  TQplProcedure* GetProcedure(int32_t ProcedureIdx) const { return GetMember(ProcedureIdx); }
  // The base chain is searched first; -1 when no member has the name.
  int32_t FindMember(StringView Name) const;

  // --- New virtual operations ---------------------------------------------
  virtual std::unique_ptr<TQplObject> CreateObject() const;
  virtual void ExecuteProcedure(TQplProcedure* QplProcedure, TQplValueStack& Arguments) const;

  // --- Data-type operations -----------------------------------------------
  using TQvlDataType::SetReference;
  bool IsTypeOf(const TQvlDataValue& Value) const override;
  // An object reference: the size of a pointer.
  int16_t GetDataSize() const override;
  bool GetHasNullByte() const override;
  String GetSqlName() const override;
  String GetQplName() const override;
  const TQvlDataType* GetNullableType(bool Nullable) const override;
  const TQvlDataType* GetLevelType(int16_t Level) const override;
  void GetDefault(TQvlDataValue& ThisValue) const override;
  void GetMaximum(TQvlDataValue& ThisValue) const override;
  void GetMinimum(TQvlDataValue& ThisValue) const override;
  int32_t GetSize(const TQvlDataValue& ThisValue) const override;
  void CopyTo(const TQvlDataValue& ThisValue, TQvlDataValue& OtherValue) const override;
  void SetReference(TQvlDataValue& ThisValue, void* Ref) const override;
  void SetReference(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
                    const TQvlDataType* OtherType) const override;
  void DoneValue(TQvlDataValue& ThisValue) const override;
  void Assign(TQvlDataValue& ThisValue, const TQvlDataValue& OtherValue,
              const TQvlDataType* OtherType) const override;
  bool IsNull(const TQvlDataValue& ThisValue) const override;
  void SetNull(TQvlDataValue& ThisValue) const override;
  // An empty value becomes a class value; a reference stores the object at
  // the referenced place, an inline value in itself.
  void SetObject(TQvlDataValue& ThisValue, void* ObjectRef) const override;
  void* GetObject(const TQvlDataValue& ThisValue) const override;

 private:
  uint16_t FId = 0;
  String FEnglishName;
  String FGermanName;
  bool FIsDefault;
  const TQplClass* FBaseClass;
  std::vector<std::unique_ptr<TQplProcedure>> FMembers;
  String FDescription;
};

class TQplArrayClass : public TQplClass {
 public:
  TQplArrayClass(String Name, const TQvlDataType* ElementType);

  const TQvlDataType* ElementType() const { return FElementType; }
  std::unique_ptr<TQplObject> CreateObject() const override;

 private:
  const TQvlDataType* FElementType;
};

class TQplObject {
 public:
  explicit TQplObject(const TQplClass* MyClass);
  virtual ~TQplObject();
  TQplObject(const TQplObject&) = delete;
  TQplObject& operator=(const TQplObject&) = delete;

  const TQplClass* MyClass() const { return FMyClass; }

  virtual void SetObjectProperty(TQplProcedure* Member, TQplValueStack& Arguments);
  virtual void ExecuteProcedure(TQplProcedure* QplProcedure, TQplValueStack& Arguments);

 private:
  const TQplClass* FMyClass;
};

// Elements in one block, each laid out as its type's record field. Ranks are
// the highest index per dimension; a new array has one rank of -1 (empty).
class TQplArrayObject : public TQplObject {
 public:
  explicit TQplArrayObject(const TQplArrayClass* MyClass);
  ~TQplArrayObject() override;

  const TQplArrayClass* MyArrayClass() const;
  int32_t Dimension() const { return static_cast<int32_t>(FRanks.size()); }
  const std::vector<int32_t>& Ranks() const { return FRanks; }
  // Product of (rank + 1); 1 without ranks.
  int64_t ElementCount() const;

  // New ranks from the top IndexCount stack items, the first the deepest.
  // Elements beyond a smaller count are released; new ones are zero. A rank
  // below -1 or a block over kQplMaxArrayBytes raises EQvlEngine 127 and
  // leaves the array as it was. The argument items stay on the stack.
  void Redim(TQplValueStack& Arguments, int32_t IndexCount);

  // Indexes at stack offsets StackOffset - 1, StackOffset - 2, ... (the last
  // index nearest the top); a linear position outside the elements raises
  // EQvlEngine 81.
  void GetElement(TQplValueStack& Arguments, int32_t StackOffset, TQvlDataValue& Value,
                  int32_t IndexCount);
  void SetElement(TQplValueStack& Arguments, int32_t StackOffset, const TQvlDataType* DataType,
                  const TQvlDataValue& Value, int32_t IndexCount);
  uint8_t* GetElementPtr(TQplValueStack& Arguments, int32_t StackOffset, int32_t IndexCount);

 private:
  int32_t ElementSize() const;
  int64_t Position(const TQplValueStack& Arguments, int32_t StackOffset, int32_t IndexCount) const;
  // Points the work value at the element at Position.
  TQvlDataValue& WorkValueAt(int64_t Position);

  std::vector<int32_t> FRanks{-1};
  std::unique_ptr<uint8_t[]> FMemory;
  TQvlDataValue FWorkDataValue;
};

}  // namespace engine
