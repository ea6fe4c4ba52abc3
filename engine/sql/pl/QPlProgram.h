// Compiled procedural-language code: one byte buffer of p-code with 1-based
// addresses, the encoding of every operand, and bounds-checked reading, so
// that a damaged token stream fails with a plain error and never reads past
// its end.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/sql/pl/QplUnit.h"
#include "engine/storage/schema/QvlLanguageServices.h"
#include "engine/storage/types/QvlData.h"
#include "platform/rtl/Stream.h"
#include "platform/rtl/String.h"

namespace engine {

// Operation codes; their numbers and operand widths are part of the stored
// token streams of calculated columns.
enum TQplOp : uint16_t {
  kQplOpLiteral = 1,
  kQplOpLocal = 2,
  kQplOpLocalRef = 3,
  kQplOpParam = 4,
  kQplOpParamRef = 5,
  kQplOpGlobal = 6,
  kQplOpGlobalRef = 7,
  kQplOpAssign = 10,
  kQplOpCall = 11,
  kQplOpLibraryCall = 12,
  kQplOpDotProcedure = 13,
  kQplOpColumn = 14,
  kQplOpChoice = 15,
  kQplOpReturn = 16,
  kQplOpJump = 18,
  kQplOpPopJumpIfTrue = 19,
  kQplOpPopJumpIfFalse = 20,
  kQplOpJumpIfTrue = 21,
  kQplOpJumpIfFalse = 22,
  kQplOpTableLoop = 23,
  kQplOpNextRow = 24,
  kQplOpTry = 25,
  kQplOpEndTry = 26,
  kQplOpPop = 27,
  kQplOpPushEmpty = 28,
  kQplOpDereference = 29,
  kQplOpDefineFont = 30,
  kQplOpSelectFont = 31,
  kQplOpSql = 32,
  kQplOpSelectInto = 33,
  kQplOpText = 34,
  kQplOpLineBreak = 35,
  kQplOpActiveObject = 36,
  kQplOpAdd = 37,
  kQplOpSubtract = 38,
  kQplOpMultiply = 39,
  kQplOpDivide = 40,
  kQplOpAnd = 41,
  kQplOpOr = 42,
  kQplOpNot = 43,
  kQplOpEqual = 44,
  kQplOpLess = 45,
  kQplOpLessOrEqual = 46,
  kQplOpGreater = 47,
  kQplOpGreaterOrEqual = 48,
  kQplOpNotEqual = 49,
  kQplOpStatement = 0xEFEF,
};

// Ops that the table loop and the select read back as expressions.
bool IsQplExpressionOp(uint16_t Op);

inline constexpr int32_t kQplProgramSizeDelta = 4096;

// The types of literal codes 0 to 31 as a reader remembers them (none: not
// looked up yet), so that literals read again skip the type registry.
using TQplLiteralTypes = std::array<const TQvlDataType*, 32>;

class TQPlProgram final : public IQplProgram {
 public:
  // An empty program that grows in steps of 4096 bytes.
  TQPlProgram();
  // Wraps an existing token stream (size = its length).
  explicit TQPlProgram(const AnsiString& Tokens);
  TQPlProgram(const TQPlProgram&) = delete;
  TQPlProgram& operator=(const TQPlProgram&) = delete;

  // Size 0, code emptied, units freed.
  void Clear() override;
  // Bytes in use; the next free address is Size() + 1.
  int32_t Size() const noexcept { return FSize; }
  int32_t Capacity() const noexcept { return static_cast<int32_t>(FCode.size()); }

  // Appending, little-endian.
  void AppendPCode(uint16_t Op);
  void AppendWord(uint16_t Value);
  void AppendTypeCode(int16_t TypeCode);
  void AppendLongInt(int32_t Value);
  // Int32 count, then the UTF-16 code units.
  void AppendString(StringView Value);
  // Op 1, the type's column type, the value in the field form that the
  // literal reader gives that type code.
  void AppendLiteralValue(const TQvlDataType* DataType, const TQvlDataValue& DataValue);
  // Op 1, type code 20, the assigned byte and the Int64.
  void AppendInt64Value(const TQvlDataType* DataType, bool Assigned, int64_t Value);
  // Op 1, type code 18, the text (or the null form when not Assigned).
  void AppendStringLiteral(const TQvlDataType* DataType, StringView Value, bool Assigned);
  // Appends a whole token stream; returns the size before it (the code
  // starts at that value + 1).
  int32_t AppendCode(std::string_view Code);
  // Appends Op and the offset to Target; returns the offset's address.
  int32_t AppendJump(uint16_t Op, int32_t Target);
  // Points the jump operand at Address to TargetAddress.
  void UpdateJump(int32_t Address, int32_t TargetAddress);
  void SetLongInt(int32_t Address, int32_t Value);
  void ReplaceWord(int32_t Address, uint16_t Value);
  // Writes Op at Position and advances it by 2.
  void ReplacePCode(int32_t& Position, uint16_t Op);

  // Reading; every read is checked against the size. Ops raise "Unexpected
  // end of program reached..", operands "Unexpected end of program." (both
  // plain exceptions).
  uint16_t PeekPCode(int32_t Position) const;
  uint16_t ExtractPCode(int32_t& Position) const;
  uint16_t ExtractWord(int32_t& Position) const;
  int16_t ExtractLiteralType(int32_t& Position) const;
  int32_t ExtractLongInt(int32_t& Position) const;
  String ExtractString(int32_t& Position) const;
  // The literal at Position (type code and value): DataType is the type the
  // code stands for, DataValue a reference to the value's bytes in the code
  // (valid until the code changes). An unknown type code raises "Program is
  // defect". Types, when given, remembers the types of the codes read.
  void ExtractLiteral(int32_t& Position, const TQvlDataType*& DataType, TQvlDataValue& DataValue,
                      TQplLiteralTypes* Types = nullptr);
  // Size bytes at Position.
  const uint8_t* ExtractCodePtr(int32_t& Position, int32_t Size) const;
  void RetractPCode(int32_t& Position) const { Position -= 2; }
  // The byte at Address (which must lie inside the code).
  const uint8_t* GetCodePtr(int32_t Address) const;
  // Bytes of the whole instruction at Position; "Program is defect" for an
  // op that is none.
  int32_t InstructionLength(int32_t Position) const;

  // The first Size() bytes.
  AnsiString TokenStream() const { return FCode.substr(0, static_cast<size_t>(FSize)); }
  // Drops everything from address Address + 1 on.
  void CutCode(int32_t Address);

  // Compiler backtracking: push, pop-and-restore, pop-and-discard the size.
  void SaveState();
  void RestoreState();
  void ClearState();

  // Compiled units (modules and jobs) in compile order; the unit number in
  // the code is the 1-based position.
  void AddUnit(std::unique_ptr<TQplUnit> Unit);
  // 0-based, -1 when none (case- and accent-insensitive names).
  int32_t FindUnit(StringView Name) const;
  // None outside the list.
  TQplUnit* GetUnit(int32_t Index) const;
  // Raises EInvalidCast when that unit is a job; none outside the list.
  TQplModule* GetModule(int32_t Index) const;
  int32_t UnitCount() const noexcept { return static_cast<int32_t>(FUnits.size()); }
  // The last unit when it is a module, else none.
  TQplModule* ActiveModule() const;
  // The last unit when it is a job, else none.
  TQplJob* ActiveJob() const;
  // The last procedure of the active module; none when the module has none
  // or the last unit is a job.
  TQplProcedure* ActiveProcedure() const;
  // The last band of the active job; none when it has none.
  TQplBand* ActiveArea() const;

  // Programs are not stored.
  void Save(platform::rtl::TStream& /*Stream*/) const {}
  void Load(platform::rtl::TStream& /*Stream*/) {}

 private:
  // Room for Count more bytes.
  uint8_t* Reserve(int32_t Count);
  void AppendBytes(const void* Bytes, int32_t Count);
  // Raises Message unless Count bytes from Position lie inside the code.
  void Check(int32_t Position, int32_t Count, const char16_t* Message) const;
  // Bytes of the literal (type code and value) at Position.
  int32_t LiteralSize(int32_t Position, const TQvlDataType** DataType,
                      TQplLiteralTypes* Types = nullptr) const;
  // Bytes of the run of expression ops from Position on.
  int32_t ExpressionOpsLength(int32_t Position) const;
  uint16_t WordAt(int32_t Position) const;

  AnsiString FCode;  // its length is the capacity
  int32_t FSize = 0;
  int32_t FSizeDelta = kQplProgramSizeDelta;
  std::vector<int32_t> FStateStack;
  std::vector<std::unique_ptr<TQplUnit>> FUnits;
};

}  // namespace engine
