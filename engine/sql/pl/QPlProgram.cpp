// Compiled procedural-language code: appending, patching and the checked
// reading of the p-code buffer.

#include "engine/sql/pl/QPlProgram.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/storage/base/mkStrUtils.h"
#include "platform/rtl/Exception.h"

namespace engine {

using platform::rtl::Exception;

namespace {

// Raised when an op code would run past the end of the code; kEndOfProgram is for operands and
// patches, kProgramDefect for unusable contents or sizes.
constexpr char16_t kEndOfProgramOp[] = u"Unexpected end of program reached..";
constexpr char16_t kEndOfProgram[] = u"Unexpected end of program.";
constexpr char16_t kProgramDefect[] = u"Program is defect";

// Longest text of a string literal; its field is 1 + 2 + 2 x 16382 bytes.
constexpr int32_t kMaxLiteralChars = 16382;

// Declared noreturn so that a branch ending in it, such as the default case of InstructionLength,
// needs no return value.
[[noreturn]] void Raise(const char16_t* Message) { throw Exception(Message); }

// Lowest byte first, one byte at a time, so neither the host's byte order nor the alignment of P
// matters: 0x0102 with Width 2 gives 02 01.
void PutLE(uint8_t* P, uint64_t Value, int Width) {
  for (int i = 0; i < Width; ++i) P[i] = static_cast<uint8_t>(Value >> (8 * i));
}

// The result is never sign-extended; readers of signed values cast it to their own width first.
uint64_t GetLE(const uint8_t* P, int Width) {
  uint64_t v = 0;
  for (int i = 0; i < Width; ++i) v |= static_cast<uint64_t>(P[i]) << (8 * i);
  return v;
}

// Literals of these two types vary in length and carry a length word; those of other types take
// the DataSize of their type.
bool IsStringLiteralCode(int16_t TypeCode) {
  return TypeCode == kQvlTypeString || TypeCode == kQvlTypeWideString;
}

// A scratch field of a type's record form, released through the type.
class TFieldScratch {
 public:
  // The buffer has at least one byte, and FValue works directly on it, so whatever the type writes
  // to Value() can be read from Bytes().
  explicit TFieldScratch(const TQvlDataType* DataType)
      : FType(DataType), FBytes(static_cast<size_t>(std::max<int16_t>(DataType->DataSize(), 1))) {
    FType->SetReference(FValue, FBytes.data());
  }
  // Runs before the members are destroyed, so the type still finds the buffer behind the value.
  // Copying is deleted because a copy would release the same value again.
  ~TFieldScratch() { FType->DoneValue(FValue); }
  TFieldScratch(const TFieldScratch&) = delete;
  TFieldScratch& operator=(const TFieldScratch&) = delete;

  TQvlDataValue& Value() { return FValue; }
  const uint8_t* Bytes() const { return FBytes.data(); }
  // Bytes the written value takes, never more than the field holds.
  int32_t UsedSize() const {
    return std::clamp<int32_t>(FType->GetSize(FValue), 0, static_cast<int32_t>(FBytes.size()));
  }

 private:
  const TQvlDataType* FType;
  std::vector<uint8_t> FBytes;
  TQvlDataValue FValue;
};

}  // namespace

// The two ranges rely on the numeric order of the op codes: a new code placed between their ends
// counts as part of an expression, and ExpressionOpsLength would step over it.
bool IsQplExpressionOp(uint16_t Op) {
  return Op == kQplOpLiteral || Op == kQplOpColumn || (Op >= kQplOpAdd && Op <= kQplOpDivide) ||
         (Op >= kQplOpEqual && Op <= kQplOpNotEqual);
}

TQPlProgram::TQPlProgram() { FStateStack.reserve(10); }

// The whole of Tokens counts as code. With a growth delta of 0, a later append enlarges the buffer
// by exactly what it needs.
TQPlProgram::TQPlProgram(const AnsiString& Tokens) : FCode(Tokens), FSizeDelta(0) {
  if (Tokens.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    Raise(kProgramDefect);
  FSize = static_cast<int32_t>(Tokens.size());
  FStateStack.reserve(10);
}

// Saved states are sizes of the old code, so they go with it; the growth delta stays.
void TQPlProgram::Clear() {
  FCode.clear();
  FSize = 0;
  FStateStack.clear();
  FUnits.clear();
}

// ---------------------------------------------------------------------------
// Units

void TQPlProgram::AddUnit(std::unique_ptr<TQplUnit> Unit) { FUnits.push_back(std::move(Unit)); }

// The first match wins when names repeat; -1 when there is none, which GetUnit turns into null.
int32_t TQPlProgram::FindUnit(StringView Name) const {
  for (size_t i = 0; i < FUnits.size(); ++i)
    if (CompareNamesBuiltIn(FUnits[i]->Name(), Name) == 0) return static_cast<int32_t>(i);
  return -1;
}

TQplUnit* TQPlProgram::GetUnit(int32_t Index) const {
  return Index >= 0 && Index < UnitCount() ? FUnits[static_cast<size_t>(Index)].get() : nullptr;
}

// A bad index gives null, but a unit of another class raises, so callers must handle both
// outcomes.
TQplModule* TQPlProgram::GetModule(int32_t Index) const {
  TQplUnit* unit = GetUnit(Index);
  if (!unit) return nullptr;
  auto* module = dynamic_cast<TQplModule*>(unit);
  if (!module) throw platform::rtl::EInvalidCast(u"Invalid class typecast");
  return module;
}

// Only the unit added last can be active; the result is null when it is not a module, even if
// earlier units are.
TQplModule* TQPlProgram::ActiveModule() const {
  return FUnits.empty() ? nullptr : dynamic_cast<TQplModule*>(FUnits.back().get());
}

TQplJob* TQPlProgram::ActiveJob() const {
  return FUnits.empty() ? nullptr : dynamic_cast<TQplJob*>(FUnits.back().get());
}

TQplProcedure* TQPlProgram::ActiveProcedure() const {
  const TQplModule* module = ActiveModule();
  return module ? module->GetProcedure(module->ProcedureCount() - 1) : nullptr;
}

TQplBand* TQPlProgram::ActiveArea() const {
  const TQplJob* job = ActiveJob();
  return job ? job->GetBand(job->BandCount() - 1) : nullptr;
}

// ---------------------------------------------------------------------------
// Appending

uint8_t* TQPlProgram::Reserve(int32_t Count) {
  // The sum is formed in 64 bits, and the size stays below the Int32 maximum, so that the position
  // just after the last byte still fits an int32_t.
  const int64_t needed = int64_t{FSize} + Count;
  if (needed >= std::numeric_limits<int32_t>::max()) Raise(kProgramDefect);
  if (needed > Capacity()) {
    // Whole steps of the growth delta; a wrapped stream (delta 0) grows by
    // what the append needs.
    int64_t capacity = Capacity();
    // Rounds the shortage up to whole steps: with capacity 100, delta 50 and 101 bytes needed, (1
    // + 49) / 50 * 50 adds 50, giving 150.
    if (FSizeDelta > 0)
      capacity += (needed - capacity + FSizeDelta - 1) / FSizeDelta * FSizeDelta;
    else
      capacity = needed;
    FCode.resize(static_cast<size_t>(capacity), '\0');
  }
  // The pointer holds only until the next Reserve, which may move the buffer. FSize already covers
  // the new bytes, so the caller must fill all of them; after CutCode they still contain old code.
  uint8_t* p = reinterpret_cast<uint8_t*>(FCode.data()) + FSize;
  FSize += Count;
  return p;
}

// Bytes must not point into this program's own buffer, because Reserve may move it before the
// copy.
void TQPlProgram::AppendBytes(const void* Bytes, int32_t Count) {
  if (Count <= 0) return;
  std::memcpy(Reserve(Count), Bytes, static_cast<size_t>(Count));
}

void TQPlProgram::AppendPCode(uint16_t Op) { PutLE(Reserve(2), Op, 2); }
void TQPlProgram::AppendWord(uint16_t Value) { PutLE(Reserve(2), Value, 2); }
void TQPlProgram::AppendTypeCode(int16_t TypeCode) {
  PutLE(Reserve(2), static_cast<uint16_t>(TypeCode), 2);
}
void TQPlProgram::AppendLongInt(int32_t Value) { PutLE(Reserve(4), static_cast<uint32_t>(Value), 4); }

// Writes an Int32 count of code units, then two bytes for each: "ab" takes 4 + 4 = 8 bytes. The
// limit of half the Int32 maximum keeps count * 2 from overflowing.
void TQPlProgram::AppendString(StringView Value) {
  if (Value.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2))
    Raise(kProgramDefect);
  const auto count = static_cast<int32_t>(Value.size());
  AppendLongInt(count);
  uint8_t* p = Reserve(count * 2);
  for (const char16_t c : Value) {
    PutLE(p, c, 2);
    p += 2;
  }
}

void TQPlProgram::AppendLiteralValue(const TQvlDataType* DataType, const TQvlDataValue& DataValue) {
  // The bytes take the form that the reader gives this type code, so that a
  // literal of any integer or string code reads back as written.
  const int16_t code = DataType->ColumnType();
  const TQvlDataType* target = TQvlDataType::GetQuorvelPLDataType(code);
  if (!target) Raise(kProgramDefect);
  TFieldScratch field(target);
  if (target == DataType)
    target->Assign(field.Value(), DataValue, DataType);
  else
    TQvlDataType::Convert(DataValue, field.Value(), DataType, target, true);
  // Appending starts only after the value has been converted, so an exception from the conversion
  // leaves no half-written instruction behind.
  AppendPCode(kQplOpLiteral);
  AppendTypeCode(code);
  AppendBytes(field.Bytes(), field.UsedSize());
}

// The value takes nine bytes, a flag (1 when assigned) and eight for the number, which is written
// even when not assigned. LiteralSize steps over it by the type's DataSize, so the two must agree.
void TQPlProgram::AppendInt64Value(const TQvlDataType* /*DataType*/, bool Assigned,
                                   int64_t Value) {
  AppendPCode(kQplOpLiteral);
  AppendTypeCode(kQvlTypeInt64);
  uint8_t* p = Reserve(9);
  p[0] = Assigned ? 1 : 0;
  PutLE(p + 1, static_cast<uint64_t>(Value), 8);
}

// The literal gets the wide string code whatever type the caller passes, and only the used part of
// the field is appended.
void TQPlProgram::AppendStringLiteral(const TQvlDataType* /*DataType*/, StringView Value,
                                      bool Assigned) {
  const TQvlDataType* target = TQvlDataType::GetQuorvelPLDataType(kQvlTypeWideString);
  TFieldScratch field(target);
  if (Assigned)
    target->SetWideString(field.Value(), Value);
  else
    target->SetNull(field.Value());
  AppendPCode(kQplOpLiteral);
  AppendTypeCode(kQvlTypeWideString);
  AppendBytes(field.Bytes(), field.UsedSize());
}

// Returns the size before the append, which is also the address CutCode needs to remove the code
// again; the appended code itself starts at that value plus 1.
int32_t TQPlProgram::AppendCode(std::string_view Code) {
  const int32_t before = FSize;
  if (Code.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    Raise(kProgramDefect);
  AppendBytes(Code.data(), static_cast<int32_t>(Code.size()));
  return before;
}

// The offset counts from the end of the four-byte operand. In an empty program the op code takes
// positions 1 and 2 and the operand 3 to 6; target 20 stores 20 - 3 - 4 = 13, and 7 + 13 is 20.
// The operand's address is returned so that UpdateJump can set the target once it is known.
int32_t TQPlProgram::AppendJump(uint16_t Op, int32_t Target) {
  AppendPCode(Op);
  const int32_t address = FSize + 1;
  AppendLongInt(Target - address - 4);
  return address;
}

// Address is the operand's position as returned by AppendJump, not that of the op code; the offset
// follows the same formula.
void TQPlProgram::UpdateJump(int32_t Address, int32_t TargetAddress) {
  SetLongInt(Address, TargetAddress - Address - 4);
}

void TQPlProgram::SetLongInt(int32_t Address, int32_t Value) {
  Check(Address, 4, kEndOfProgram);
  PutLE(reinterpret_cast<uint8_t*>(FCode.data()) + Address - 1, static_cast<uint32_t>(Value), 4);
}

void TQPlProgram::ReplaceWord(int32_t Address, uint16_t Value) {
  Check(Address, 2, kEndOfProgram);
  PutLE(reinterpret_cast<uint8_t*>(FCode.data()) + Address - 1, Value, 2);
}

// Moves Position past the op code as ExtractPCode does, so a pass over the code can replace and
// read in turn. The new op code must take operands of the same length, since only the two bytes
// change.
void TQPlProgram::ReplacePCode(int32_t& Position, uint16_t Op) {
  Check(Position, 2, kEndOfProgramOp);
  PutLE(reinterpret_cast<uint8_t*>(FCode.data()) + Position - 1, Op, 2);
  Position += 2;
}

// Address is a number of bytes to keep, not a 1-based position: 0 empties the code and 10 keeps
// positions 1 to 10. The buffer keeps its capacity and contents.
void TQPlProgram::CutCode(int32_t Address) {
  if (Address < 0 || Address > FSize) Raise(kEndOfProgram);
  FSize = Address;
}

void TQPlProgram::SaveState() { FStateStack.push_back(FSize); }

// The size can go up as well as down: saved at 100 and cut to 60, it returns to 100 with whatever
// bytes the buffer then holds.
void TQPlProgram::RestoreState() {
  if (FStateStack.empty()) Raise(kProgramDefect);
  FSize = std::min(FStateStack.back(), Capacity());
  FStateStack.pop_back();
}

// Drops the latest mark and keeps the code written since. States nest, so each SaveState is
// matched by one RestoreState or ClearState.
void TQPlProgram::ClearState() {
  if (FStateStack.empty()) Raise(kProgramDefect);
  FStateStack.pop_back();
}

// ---------------------------------------------------------------------------
// Reading

void TQPlProgram::Check(int32_t Position, int32_t Count, const char16_t* Message) const {
  // Positions are 1-based. With 10 bytes of code, four bytes at position 7 pass (6 + 4 = 10) and
  // at 8 raise; a count of 0 is still valid at position 11.
  if (Position < 1 || Count < 0 || int64_t{Position} - 1 + Count > FSize) Raise(Message);
}

// Does no check itself; callers must have run Check over these two bytes.
uint16_t TQPlProgram::WordAt(int32_t Position) const {
  return static_cast<uint16_t>(
      GetLE(reinterpret_cast<const uint8_t*>(FCode.data()) + Position - 1, 2));
}

uint16_t TQPlProgram::PeekPCode(int32_t Position) const {
  Check(Position, 2, kEndOfProgramOp);
  return WordAt(Position);
}

// Position moves only after the check has passed, so it still marks the failing place when this
// raises.
uint16_t TQPlProgram::ExtractPCode(int32_t& Position) const {
  const uint16_t op = PeekPCode(Position);
  Position += 2;
  return op;
}

uint16_t TQPlProgram::ExtractWord(int32_t& Position) const {
  Check(Position, 2, kEndOfProgram);
  const uint16_t value = WordAt(Position);
  Position += 2;
  return value;
}

int16_t TQPlProgram::ExtractLiteralType(int32_t& Position) const {
  return static_cast<int16_t>(ExtractWord(Position));
}

int32_t TQPlProgram::ExtractLongInt(int32_t& Position) const {
  Check(Position, 4, kEndOfProgram);
  const auto value = static_cast<int32_t>(
      static_cast<uint32_t>(GetLE(reinterpret_cast<const uint8_t*>(FCode.data()) + Position - 1, 4)));
  Position += 4;
  return value;
}

String TQPlProgram::ExtractString(int32_t& Position) const {
  // Works on a copy, so Position stays put if the count or the text runs past the end.
  int32_t p = Position;
  const int32_t count = ExtractLongInt(p);
  // The count is checked against the code before anything is allocated.
  if (count < 0 || int64_t{count} * 2 > int64_t{FSize} - (p - 1)) Raise(kEndOfProgram);
  Check(p, count * 2, kEndOfProgram);
  String value(static_cast<size_t>(count), u'\0');
  const auto* bytes = reinterpret_cast<const uint8_t*>(FCode.data()) + p - 1;
  for (int32_t i = 0; i < count; ++i) value[static_cast<size_t>(i)] = static_cast<char16_t>(GetLE(bytes + 2 * i, 2));
  Position = p + count * 2;
  return value;
}

// Position is that of the type code, not the op code, and the result includes the type code's two
// bytes: a string of three units gives 2 + 3 + 6 = 11.
int32_t TQPlProgram::LiteralSize(int32_t Position, const TQvlDataType** DataType,
                                 TQplLiteralTypes* Types) const {
  Check(Position, 2, kEndOfProgram);
  const auto code = static_cast<int16_t>(WordAt(Position));
  // Types caches data types by type code; a code that is negative or beyond its size is looked up
  // on every call.
  const bool remembered = Types != nullptr && code >= 0 && static_cast<size_t>(code) < Types->size();
  const TQvlDataType* type = remembered ? (*Types)[static_cast<size_t>(code)] : nullptr;
  if (!type) {
    type = TQvlDataType::GetQuorvelPLDataType(code);
    if (remembered) (*Types)[static_cast<size_t>(code)] = type;
  }
  if (!type) Raise(kProgramDefect);
  if (DataType) *DataType = type;
  int32_t valueSize = type->DataSize();
  if (IsStringLiteralCode(code)) {
    // Null byte, Int16 length, then the code units.
    Check(Position + 2, 3, kEndOfProgram);
    // The type code is at Position and the null byte at Position + 2, so the length starts at
    // Position + 3. It is read without looking at the null byte, so a null string needs a length
    // word too.
    const auto length = static_cast<int16_t>(WordAt(Position + 3));
    if (length < 0 || length > kMaxLiteralChars) Raise(kProgramDefect);
    valueSize = 3 + 2 * length;
  }
  Check(Position + 2, valueSize, kEndOfProgram);
  return 2 + valueSize;
}

void TQPlProgram::ExtractLiteral(int32_t& Position, const TQvlDataType*& DataType,
                                 TQvlDataValue& DataValue, TQplLiteralTypes* Types) {
  const int32_t size = LiteralSize(Position, &DataType, Types);
  // Position + 1 as an offset is the 1-based start minus 1 plus the two bytes of the type code.
  // The value refers into the code buffer, so it must not be used after an append has moved that
  // buffer.
  DataType->SetReference(DataValue, reinterpret_cast<uint8_t*>(FCode.data()) + Position + 1);
  Position += size;
}

// The pointer goes straight into the buffer and holds until the code next grows or is cleared.
const uint8_t* TQPlProgram::ExtractCodePtr(int32_t& Position, int32_t Size) const {
  Check(Position, Size, kEndOfProgram);
  const auto* p = reinterpret_cast<const uint8_t*>(FCode.data()) + Position - 1;
  Position += Size;
  return p;
}

const uint8_t* TQPlProgram::GetCodePtr(int32_t Address) const {
  Check(Address, 1, kEndOfProgram);
  return reinterpret_cast<const uint8_t*>(FCode.data()) + Address - 1;
}

// Stops at the first op code outside an expression or when fewer than two bytes remain; 0 if none
// starts here. A column, a three-unit string literal and an equality take 6 + 13 + 2 = 21 bytes.
int32_t TQPlProgram::ExpressionOpsLength(int32_t Position) const {
  int32_t p = Position;
  while (p + 1 <= FSize && IsQplExpressionOp(PeekPCode(p))) p += InstructionLength(p);
  return p - Position;
}

// Gives the length with the op code included, so adding it to Position reaches the next
// instruction. Its calls to ExpressionOpsLength come back only for expression ops, whose cases do
// not call it again, so the recursion stays shallow.
int32_t TQPlProgram::InstructionLength(int32_t Position) const {
  const uint16_t op = PeekPCode(Position);
  const int32_t operands = Position + 2;
  auto checked = [&](int32_t length) {
    Check(Position, length, kEndOfProgram);
    return length;
  };
  switch (op) {
    case kQplOpLiteral:
      return 2 + LiteralSize(operands, nullptr);
    case kQplOpLocal: case kQplOpLocalRef: case kQplOpParam: case kQplOpParamRef:
    case kQplOpGlobal: case kQplOpGlobalRef: case kQplOpCall: case kQplOpLibraryCall:
    case kQplOpColumn:
    case kQplOpJump: case kQplOpPopJumpIfTrue: case kQplOpPopJumpIfFalse:
    case kQplOpJumpIfTrue: case kQplOpJumpIfFalse:
      return checked(6);
    case kQplOpAssign:
      return checked(8);
    case kQplOpDotProcedure: case kQplOpChoice: case kQplOpPop: case kQplOpText:
      return checked(4);
    case kQplOpTry:
    case kQplOpStatement:
      return checked(op == kQplOpTry ? 10 : 8);
    case kQplOpSelectFont:
    case kQplOpSql: {
      int32_t p = operands;
      // The text is discarded; reading it checks the count and moves p past it.
      ExtractString(p);
      return p - Position;
    }
    case kQplOpTableLoop: {
      int32_t p = operands;
      const uint16_t relations = ExtractWord(p);
      p += relations * 2;
      // Needed before the condition is measured: ExpressionOpsLength returns 0 beyond the end, so
      // a cut-off relation list would otherwise yield a length reaching past the code.
      Check(Position, p - Position, kEndOfProgram);
      p += ExpressionOpsLength(p);
      return p - Position;
    }
    case kQplOpSelectInto: {
      // Expression, assignment (kind, index, count), pop with its count, the
      // relation index, then the condition.
      int32_t p = operands;
      // With a single column as the expression, the fixed part is 2 + 6 + 8 + 6 = 22 bytes, and
      // the condition's length is added to that.
      p += ExpressionOpsLength(p);
      if (ExtractPCode(p) != kQplOpAssign) Raise(kProgramDefect);
      p += 6;
      Check(Position, p - Position, kEndOfProgram);
      if (ExtractPCode(p) != kQplOpPop) Raise(kProgramDefect);
      p += 4;
      Check(Position, p - Position, kEndOfProgram);
      p += ExpressionOpsLength(p);
      return p - Position;
    }
    case kQplOpReturn: case kQplOpNextRow: case kQplOpEndTry: case kQplOpPushEmpty:
    case kQplOpDereference: case kQplOpDefineFont: case kQplOpLineBreak:
    case kQplOpActiveObject: case kQplOpAdd: case kQplOpSubtract: case kQplOpMultiply:
    case kQplOpDivide: case kQplOpAnd: case kQplOpOr: case kQplOpNot: case kQplOpEqual:
    case kQplOpLess: case kQplOpLessOrEqual: case kQplOpGreater: case kQplOpGreaterOrEqual:
    case kQplOpNotEqual:
      return 2;
    // Without a known length the next instruction cannot be found, so a new op code needs a case
    // here before code containing it can be walked.
    default:
      Raise(kProgramDefect);
  }
}

}  // namespace engine
