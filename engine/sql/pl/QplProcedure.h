// Variables, parameters and procedures of the procedural language, with the
// small enumerations and sets that describe them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "engine/storage/types/QvlData.h"

namespace engine {

class TQplObject;

// A set of up to eight enumeration members, bit N for the member of value N.
template <class E>
class TQplSet {
 public:
  constexpr TQplSet() = default;
  constexpr TQplSet(std::initializer_list<E> Members) {
    for (E m : Members) Include(m);
  }
  constexpr bool Contains(E Member) const { return (FBits >> static_cast<unsigned>(Member)) & 1u; }
  constexpr void Include(E Member) { FBits = static_cast<uint8_t>(FBits | (1u << static_cast<unsigned>(Member))); }
  constexpr void Exclude(E Member) { FBits = static_cast<uint8_t>(FBits & ~(1u << static_cast<unsigned>(Member))); }
  constexpr uint8_t Bits() const { return FBits; }
  constexpr bool operator==(const TQplSet&) const = default;

 private:
  uint8_t FBits = 0;
};

enum TQplLanguage : uint8_t { tlnGerman, tlnEnglish };
using TQplLanguages = TQplSet<TQplLanguage>;

enum TQplPassType : uint8_t { tppIn, tppOut, tppInOut };

// cmaSideEffect: the procedure changes state outside its result (kept in
// memory only, for callers that must run side-effect free code).
enum TQplProcedureAttribute : uint8_t { cmaProperty, cmaStatic, cmaReadOnly, cmaSideEffect };
using TQplProcedureAttributes = TQplSet<TQplProcedureAttribute>;

// A named variable with its own storage.
class TQplVariable {
 public:
  TQplVariable(String Name, const TQvlDataType* DataType);
  virtual ~TQplVariable();
  TQplVariable(const TQplVariable&) = delete;
  TQplVariable& operator=(const TQplVariable&) = delete;

  const String& Name() const { return FName; }
  const TQvlDataType* DataType() const { return FDataType; }
  // Source position of the declaration.
  int32_t Address() const { return FAddress; }
  void SetAddress(int32_t Address) { FAddress = Address; }
  TQvlDataValue* GetDataValuePtr() { return &FDataValue; }

 private:
  String FName;
  int32_t FAddress = 0;
  TQvlDataValue FDataValue;
  const TQvlDataType* FDataType;
};

class TQplParameter : public TQplVariable {
 public:
  TQplParameter(String Name, TQplPassType PassType, const TQvlDataType* DataType);

  TQplPassType PassType() const { return FPassType; }
  bool Optional() const { return FOptional; }
  void SetOptional(bool Optional) { FOptional = Optional; }

 private:
  TQplPassType FPassType;
  bool FOptional = false;
};

using TQplParameterList = std::vector<std::unique_ptr<TQplParameter>>;

// A user procedure or the base of a built-in one.
class TQplProcedure {
 public:
  TQplProcedure(uint16_t Id, String Name, const TQvlDataType* ResultType,
                TQplProcedureAttributes Attributes, String Description);
  virtual ~TQplProcedure();
  TQplProcedure(const TQplProcedure&) = delete;
  TQplProcedure& operator=(const TQplProcedure&) = delete;

  uint16_t Id() const { return FId; }
  void SetId(uint16_t Id) { FId = Id; }
  const String& Name() const { return FName; }
  const String& Description() const { return FDescription; }
  // None for a procedure without result.
  const TQvlDataType* ResultType() const { return FResultType; }
  TQplProcedureAttributes Attributes() const { return FAttributes; }
  void SetAttributes(TQplProcedureAttributes Attributes) { FAttributes = Attributes; }
  TQplLanguages Languages() const { return FLanguages; }
  void SetLanguages(TQplLanguages Languages) { FLanguages = Languages; }
  int16_t FirstLevel() const { return FFirstLevel; }
  int16_t LastLevel() const { return FLastLevel; }
  void SetLevels(int16_t FirstLevel, int16_t LastLevel) {
    FFirstLevel = FirstLevel;
    FLastLevel = LastLevel;
  }
  // Code address of the first instruction.
  int32_t Address() const { return FAddress; }
  void SetAddress(int32_t Address) { FAddress = Address; }

  // 0-based index of the first name match (case- and accent-insensitive),
  // -1 when none.
  int32_t FindParameter(StringView Name) const;
  int32_t FindLocalVariable(StringView Name) const;
  // Replaces (and frees) the parameter list.
  void SetParameters(TQplParameterList List);
  // Every parameter from position Count on becomes optional.
  void SetMandatoryParamCount(int32_t Count);
  // "A:Integer; var B:String".
  String Signature() const;
  // Non-array variables get their type's default; an array variable that is
  // still empty gets a new object of its class, owned by this procedure.
  void InitLocalVariables();
  void AddLocalVariable(std::unique_ptr<TQplVariable> Variable);
  TQplParameter* GetParameter(int32_t Index) const;
  TQplVariable* GetLocalVariable(int32_t Index) const;
  int32_t ParameterCount() const { return static_cast<int32_t>(FParameters.size()); }
  int32_t LocalVariableCount() const { return static_cast<int32_t>(FLocalVariables.size()); }

 private:
  uint16_t FId;
  String FName;
  String FDescription;
  const TQvlDataType* FResultType;
  TQplProcedureAttributes FAttributes;
  TQplLanguages FLanguages{tlnGerman, tlnEnglish};
  int16_t FFirstLevel = 1;
  int16_t FLastLevel = 9999;
  TQplParameterList FParameters;
  std::vector<std::unique_ptr<TQplVariable>> FLocalVariables;
  int32_t FAddress = 0;
  // Objects InitLocalVariables made: a variable only refers to its object
  // (assignments copy the reference), so the procedure frees each one once.
  std::vector<std::unique_ptr<TQplObject>> FCreatedObjects;
};

}  // namespace engine
