// The procedural language's interpreter: the run loop, the ops, engine
// errors and try blocks, table loops and evaluations of token streams.

#include "engine/sql/pl/QplInterpreter.h"

#include <bit>
#include <cstring>
#include <type_traits>


#include "engine/sql/pl/QplClass.h"
#include "engine/sql/pl/QplLibrary.h"
#include "engine/sql/pl/QplProcedure.h"
#include "engine/sql/pl/QplSystemLibrary.h"
#include "engine/sql/pl/QplUnit.h"
#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/session/QvlServices.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"

namespace engine {

using platform::rtl::Exception;
using platform::rtl::FormatArgs;

namespace {

// Both texts are raised as plain exceptions, not as engine errors. RunLoop catches engine errors
// only, so a try block of the language cannot handle a broken program or an overflowing stack.
constexpr char16_t kInterpreterDefect[] = u"Program is defect";
constexpr char16_t kStackOverflow[] = u"Stack overflow";

// Little-endian operands; a plain load on a little-endian host.
template <class T>
[[gnu::always_inline]] inline T LittleEndianAt(const uint8_t* Bytes) {
  // Operands follow each other without padding, so an address may be odd; copying the bytes avoids
  // an unaligned load.
  T value;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, Bytes, sizeof value);
  } else {
    // The highest byte is taken first and shifted up: bytes 34 12 give 12 and then 1234.
    std::make_unsigned_t<T> bits = 0;
    for (size_t i = sizeof(T); i-- > 0;) bits = static_cast<std::make_unsigned_t<T>>((bits << 8) | Bytes[i]);
    value = static_cast<T>(bits);
  }
  return value;
}

[[gnu::always_inline]] inline uint16_t WordAt(const uint8_t* Bytes) { return LittleEndianAt<uint16_t>(Bytes); }
[[gnu::always_inline]] inline int32_t LongIntAt(const uint8_t* Bytes) { return LittleEndianAt<int32_t>(Bytes); }
[[gnu::always_inline]] inline int64_t Int64At(const uint8_t* Bytes) { return LittleEndianAt<int64_t>(Bytes); }

// The counterpart of Int64At: both must use the same byte order, because RunFast writes with one
// what it reads with the other.
void PutInt64(uint8_t* Bytes, int64_t Value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(Bytes, &Value, sizeof Value);
  } else {
    auto value = static_cast<uint64_t>(Value);
    for (int i = 0; i < 8; ++i, value >>= 8) Bytes[i] = static_cast<uint8_t>(value);
  }
}

// The integer of a non-null Int64 value in the language's layout.
[[gnu::always_inline]] inline bool ReadFastInteger(const TQvlDataValue& Value, int64_t& Result) {
  // Byte 0 of the field says whether there is a value (0 for NULL) and the integer follows from
  // byte 1. A false result is no error; it covers NULL, an unassigned value and another type, and
  // sends the caller to the general path.
  if (Value.Code() != kQvlTypeInt64 || !Value.Assigned) return false;
  const uint8_t* bytes = Value.FieldBytes();
  if (bytes == nullptr || bytes[0] == 0) return false;
  Result = Int64At(bytes + 1);
  return true;
}

// The engine error an accessor recorded for its negative result.
[[noreturn]] void RaiseAccessorError(TQvlAccessor& Accessor, int32_t Result) {
  std::unique_ptr<EQvlEngine> error = Accessor.Services().CreateLastErrorExc();
  // A copy is thrown, so the handler gets an ordinary exception object and the recorded one is
  // freed by its pointer.
  if (error) throw EQvlEngine(*error);
  // Without a recorded error the negated result becomes the code: a result of -7 raises error 7.
  throw EQvlEngine(static_cast<int16_t>(-Result), FormatArgs{});
}

// The ops that may make up an expression embedded in another instruction. ConditionEnd stops at
// the first op outside this set, so adding an op here can change where the code of existing loops
// and selects is taken to end.
bool IsConditionOp(uint16_t Op) {
  return (Op >= kQplOpLiteral && Op <= kQplOpGlobalRef) ||
         Op == kQplOpColumn || Op == kQplOpJumpIfTrue || Op == kQplOpJumpIfFalse ||
         (Op >= kQplOpAdd && Op <= kQplOpNotEqual);
}

}  // namespace

// ---------------------------------------------------------------------------
// Table loops: the cross join of the listed relations, each read through a
// private accessor, filtered by the condition code that follows op 23.

class TQplInterpreter::TLoop final : public TQplTableLoop {
 public:
  TLoop(TQplInterpreter& Owner, TQvlCatalog* Catalog, const std::vector<TQvlRltnIdx>& Relations,
        int32_t ConditionStart, int32_t ConditionEnd)
      : FOwner(Owner),
        FAccessors(std::make_unique<TQvlAccessorSet>(Catalog, false)),
        FConditionStart(ConditionStart),
        FConditionEnd(ConditionEnd) {
    for (const TQvlRltnIdx rltnIdx : Relations) {
      TQvlRelation* relation = Catalog->GetRelation(rltnIdx);
      // The accessor set is asked by relation number, so a relation listed twice could not be told
      // apart; the second mention counts as a defect.
      if (relation == nullptr || FAccessors->GetAccessor(rltnIdx) != nullptr) Defect();
      FAccessors->AddAccessor(std::make_unique<TQvlAccessor>(relation, u"ForEachFrom"));
      // The set owns the accessors; FOrder only keeps them in the order of the list, which decides
      // how Advance moves them.
      FOrder.push_back(FAccessors->GetAccessor(rltnIdx));
    }
  }

  // Gives null for a relation that is not part of this loop, upon which FindAccessor goes on to
  // the next outer loop.
  TQvlAccessor* GetAccessor(TQvlRltnIdx RltnIdx) const override {
    return FAccessors->GetAccessor(RltnIdx);
  }

  // The condition runs on the interpreter's own machine and finds its columns through the
  // machine's loop stack. The loop must therefore have been entered with EnterLoop before this is
  // called, or the condition would read other accessors or none.
  bool FindNext() override {
    while (Advance()) {
      if (FConditionStart == FConditionEnd || FOwner.TestCondition(FConditionStart, FConditionEnd))
        return true;
    }
    return false;
  }

 private:
  // The next combination: the last relation moves fastest.
  bool Advance() {
    // Once the end is reached it stays reached; another call does not start the join again.
    if (FDone) return false;
    if (!FStarted) {
      FStarted = true;
      // All relations are put on their first record. One empty relation makes the whole cross join
      // empty, so the loop ends without a single row.
      for (TQvlAccessor* accessor : FOrder)
        if (!Moved(*accessor, accessor->First())) return FDone = true, false;
      return !FOrder.empty() || (FDone = true, false);
    }
    // Works like an odometer. With A holding a1, a2 and B holding b1, b2 the rows are a1 b1, a1
    // b2, a2 b1, a2 b2: when B has no next record it is put back on its first one and A moves on.
    // When the first relation runs out, the join is finished.
    for (size_t i = FOrder.size(); i-- > 0;) {
      if (Moved(*FOrder[i], FOrder[i]->Next())) return true;
      if (i == 0 || !Moved(*FOrder[i], FOrder[i]->First())) break;
    }
    FDone = true;
    return false;
  }

  // Separates the end of the records, which is a normal answer, from every other non-zero result,
  // which is raised as an engine error.
  static bool Moved(TQvlAccessor& Accessor, int16_t Result) {
    if (Result == 0) return true;
    if (Result == kQvlNoRecord) return false;
    RaiseAccessorError(Accessor, Result);
  }

  TQplInterpreter& FOwner;
  std::unique_ptr<TQvlAccessorSet> FAccessors;
  std::vector<TQvlAccessor*> FOrder;
  int32_t FConditionStart;
  int32_t FConditionEnd;
  bool FStarted = false;
  bool FDone = false;
};

// ---------------------------------------------------------------------------
// One evaluation: a pooled machine of its nesting level, the code, and the
// interpreter's state restored on every path.

class TQplInterpreter::TEvaluation {
 public:
  // The initialisers save the interpreter's state before the body changes any of it. Pending
  // errors are moved out because they wait at addresses and call depths of the outer run, which
  // mean nothing on the machine used here.
  TEvaluation(TQplInterpreter& Owner, const AnsiString& TokenStream, TQplContext* Context)
      : FOwner(Owner),
        FMachine(Owner.FMachine),
        FContext(Owner.FContext),
        FCode(Owner.FCode),
        FStreamBase(Owner.FStreamBase),
        FPropagate(Owner.FPropagate),
        FState(Owner.FDebugState),
        FMode(Owner.FDebugMode),
        FPending(std::move(Owner.FPendingErrors)) {
    Owner.FPendingErrors.clear();
    Owner.FFastProcedure = nullptr;
    if (Owner.FEvaluationDepth >= kQplMaxEvaluationDepth) {
      // A constructor that throws gets no destructor call, so the saved state must be put back by
      // hand before the error leaves. The catch block below does so for the same reason and also
      // takes the depth back.
      Restore();
      throw EQvlEngine(kMsgNestedTooDeep, FormatArgs{});
    }
    const size_t level = static_cast<size_t>(Owner.FEvaluationDepth);
    // Each nesting level keeps its machine and code buffer for later evaluations. One new entry is
    // enough, because the depth rises by one at a time.
    if (Owner.FLevels.size() <= level)
      Owner.FLevels.push_back({std::make_unique<TQplMachine>(), std::make_unique<TQPlProgram>()});
    ++Owner.FEvaluationDepth;
    TLevel& own = Owner.FLevels[level];
    TQplMachine* machine = own.Machine.get();
    machine->Clear();
    int32_t start = 1;
    try {
      // With a program present the stream is appended to its code, so that calls from the stream
      // can reach the program's procedures in one address space. If AppendCode gives 100, the
      // stream starts at address 101, its base is 100, and the destructor cuts the code back to
      // 100.
      if (Owner.FProgram != nullptr) {
        FAppendedAt = Owner.FProgram->AppendCode(TokenStream);
        Owner.FCode = Owner.FProgram;
        Owner.FStreamBase = FAppendedAt;
        start = FAppendedAt + 1;
      } else {
        // The level's own buffer wraps the stream (its room is kept).
        own.Code->CutCode(0);
        own.Code->AppendCode(TokenStream);
        Owner.FCode = own.Code.get();
        Owner.FStreamBase = 0;
      }
    } catch (...) {
      --Owner.FEvaluationDepth;
      Restore();
      throw;
    }
    machine->SetCurrentAddress(start);
    Owner.FMachine = machine;
    Owner.FContext = Context;
    // Engine errors that no try block of the stream takes go to the caller of the evaluation and
    // are not recorded as the last error, as they would be under Run.
    Owner.FPropagate = true;
    Owner.FDebugState = tdsRunning;
    Owner.FDebugMode = tdmRun;
  }

  ~TEvaluation() {
    FOwner.FFastProcedure = nullptr;
    // This must come before Restore: until then FMachine is still the level's own machine,
    // afterwards it is the outer one, whose stack is in use.
    FOwner.FMachine->Clear();
    if (FAppendedAt >= 0) FOwner.FProgram->CutCode(FAppendedAt);
    // Files carry the depth at which they were made. An evaluation at depth 1 lowers the counter
    // to 0 and closes from depth 1 on, so files of the surrounding run stay open.
    --FOwner.FEvaluationDepth;
    // Files this evaluation opened close with it.
    FOwner.FRunObjects.CloseFrom(FOwner.FEvaluationDepth + 1);
    Restore();
  }

  TEvaluation(const TEvaluation&) = delete;
  TEvaluation& operator=(const TEvaluation&) = delete;

 private:
  // Moves the pending errors back, so it can run just once per evaluation: in the failing
  // constructor or in the destructor.
  void Restore() {
    FOwner.FMachine = FMachine;
    FOwner.FContext = FContext;
    FOwner.FCode = FCode;
    FOwner.FStreamBase = FStreamBase;
    FOwner.FPropagate = FPropagate;
    FOwner.FDebugState = FState;
    FOwner.FDebugMode = FMode;
    FOwner.FPendingErrors = std::move(FPending);
  }

  TQplInterpreter& FOwner;
  TQplMachine* FMachine;
  TQplContext* FContext;
  TQPlProgram* FCode;
  int32_t FStreamBase;
  bool FPropagate;
  TQplDebugState FState;
  TQplDebugMode FMode;
  std::vector<TPendingError> FPending;
  // Stays -1 when the level's own buffer holds the stream; there is then nothing to cut from the
  // program.
  int32_t FAppendedAt = -1;
};

// ---------------------------------------------------------------------------
// Life cycle

TQplInterpreter::TQplInterpreter()
    : FOwnMachine(std::make_unique<TQplMachine>()),
      FMachine(FOwnMachine.get()),
      FPrintout(std::make_unique<TQplPrintout>()),
      FIntegerType(TQvlDataType::GetQuorvelPLDataType(kQvlTypeInt64)),
      FBooleanType(TQvlDataType::GetQuorvelPLDataType(kQvlTypeBoolean)),
      FEmptyType(TQvlDataType::GetDataType(kQvlTypeGuid, false, 6)) {
  // Tests whether RunFast may touch integers directly. A number with eight different bytes is
  // stored through the type and read back through ReadFastInteger; a different layout or byte
  // order, or a value held by reference, turns the fast path off and leaves all work to Step.
  TQvlDataValue probe;
  constexpr int64_t kProbe = 0x0102030405060708;
  FIntegerType->SetInteger(probe, kProbe);
  int64_t read = 0;
  FFastIntegers = ReadFastInteger(probe, read) && read == kProbe && !probe.IsReference();
  FIntegerType->DoneValue(probe);
}

TQplInterpreter::~TQplInterpreter() = default;

// Brings the interpreter back to its own machine and detaches program, context and code.
// StartProcedure and PrintJob begin with it, so whatever a broken-off run left behind is dropped.
// Files are closed from depth 0, which means all of them, but their objects stay in the list.
void TQplInterpreter::Reset() {
  FFastProcedure = nullptr;
  FFastVariable = nullptr;
  FMachine = FOwnMachine.get();
  FMachine->Reset();
  FDebugState = tdsNone;
  FProgram = nullptr;
  FContext = nullptr;
  FCode = nullptr;
  FStreamBase = 0;
  FPendingErrors.clear();
  FRunObjects.CloseFrom(0);
}

void TQplInterpreter::GetCurrentSourceLocation(int32_t& UnitId, int32_t& LineNo) const {
  UnitId = FCurrentUnitId;
  LineNo = FCurrentLineNo;
}

// ---------------------------------------------------------------------------
// Procedures

void TQplInterpreter::StartProcedure(const String& ProcedureName, TQplContext* Context,
                                     TQPlProgram* QplProgram, const String& AccessibleUnits) {
  Reset();
  FContext = Context;
  FProgram = QplProgram;
  FCode = QplProgram;
  TQplModule* module = nullptr;
  TQplProcedure* procedure = nullptr;
  size_t from = 0;
  // The unit names are separated by commas and tried in order; the first unit that has the
  // procedure wins. For "Main, Tools" the first part ends at index 4, the second is trimmed to
  // "Tools", and from then lies past the end of the list.
  while (procedure == nullptr && from <= AccessibleUnits.size()) {
    size_t comma = AccessibleUnits.find(u',', from);
    if (comma == String::npos) comma = AccessibleUnits.size();
    const String name = platform::rtl::Trim(StringView(AccessibleUnits).substr(from, comma - from));
    from = comma + 1;
    // An empty list or a comma at the end yields an empty last name, which ends the search without
    // a complaint about a unit.
    if (name.empty() && comma == AccessibleUnits.size()) break;
    const int32_t index = QplProgram->FindUnit(name);
    module = index >= 0 ? dynamic_cast<TQplModule*>(QplProgram->GetUnit(index)) : nullptr;
    // A listed unit that is missing or is no module raises at once, even if a later unit would
    // have the procedure.
    if (module == nullptr)
      throw Exception(platform::rtl::Format(u"Unit \"%s\" not found.", {name}));
    const int32_t procedureIdx = module->FindProcedure(ProcedureName);
    if (procedureIdx >= 0) procedure = module->GetProcedure(procedureIdx);
  }
  if (procedure == nullptr)
    throw Exception(platform::rtl::Format(u"Procedure \"%s\" not found.", {ProcedureName}));
  procedure->InitLocalVariables();
  // A started procedure gets no arguments: its parameters start with their
  // defaults, so that reading one stays inside the stack.
  TQplValueStack& stack = FMachine->ValueStack();
  for (int32_t i = 0; i < procedure->ParameterCount(); ++i) {
    const TQvlDataType* type = procedure->GetParameter(i)->DataType();
    type->GetDefault(stack.Push(type));
  }
  // Address 0 lies outside the code. Because it is current when the call is made, returning from
  // the procedure leads there and RunLoop ends.
  FMachine->SetCurrentAddress(0);
  FMachine->CallUserProcedure(procedure, module);
}

// Starts what StartProcedure prepared, or goes on after a break. A break leaves program, context
// and code attached, so the next call continues at the statement where the last one stopped; after
// the end FCode is null and a call does nothing.
void TQplInterpreter::Run(TQplDebugMode DebugMode) {
  if (FCode == nullptr) return;
  FDebugMode = DebugMode;
  FDebugState = tdsRunning;
  FPropagate = false;
  // Step over stops at statements of this call depth or a lower one, so statements inside
  // procedures called from here are passed.
  if (FDebugMode == tdmStepOver) FStepOverStackLevel = FMachine->CallDepth();
  try {
    RunLoop();
  } catch (...) {
    // Whatever escapes RunLoop ends the run for good: the interpreter is detached and the run's
    // files are closed before the caller sees the exception.
    FDebugMode = tdmRun;
    FDebugState = tdsNone;
    FProgram = nullptr;
    FContext = nullptr;
    FCode = nullptr;
    FRunObjects.CloseFrom(FEvaluationDepth);
    throw;
  }
  FDebugMode = tdmRun;
  // Only a finished run is cleaned up. After a break the state is tdsBreaked, and the stack and
  // the open files are still needed.
  if (FDebugState == tdsNone) {
    TQplValueStack& stack = FMachine->ValueStack();
    // Removes the slot that ReturnFromProcedure pushed for the result, which a started procedure
    // has no reader for.
    if (stack.StackTop() > 0) stack.Pop(1);
    FProgram = nullptr;
    FContext = nullptr;
    FCode = nullptr;
    // The run is over: the files it opened close.
    FRunObjects.CloseFrom(FEvaluationDepth);
  }
}

// ---------------------------------------------------------------------------
// Evaluations

void TQplInterpreter::RunTokenStream(const AnsiString& TokenStream, TQplContext* Context) {
  (void)Context;
  // An empty stream counts as finished at once and leaves nothing on the stack. For a scalar or
  // Boolean expression the caller then raises kMsgNoValue, while for statements an empty stack is
  // the right outcome.
  if (TokenStream.empty()) {
    FDebugState = tdsNone;
    return;
  }
  RunLoop();
}

const TQvlDataType* TQplInterpreter::EvaluateScalarExpression(int32_t /*ObjectId*/,
                                                              const AnsiString& TokenStream,
                                                              TQplContext* Context,
                                                              TQvlDataValue& ResultValue,
                                                              const TQvlDataType* ResultType) {
  // The evaluation object restores the interpreter on return and on any exception, so an
  // expression can be evaluated in the middle of another run.
  TEvaluation evaluation(*this, TokenStream, Context);
  RunTokenStream(TokenStream, Context);
  TQplValueStack& stack = FMachine->ValueStack();
  if (stack.StackTop() != 1) throw EQvlEngine(kMsgNoValue, FormatArgs{});
  // The references point into the level's stack, which is cleared when the evaluation ends, so the
  // value is copied or converted into ResultValue first. The type returned is the expression's
  // own, even when the value was converted to ResultType.
  const TQvlDataType* type = stack.GetStackDataType(-1);
  const TQvlDataValue& value = stack.GetStackDataValue(-1);
  if (ResultType != nullptr && ResultType != type)
    TQvlDataType::Convert(value, ResultValue, type, ResultType, false);
  else
    type->Assign(ResultValue, value, type);
  return type;
}

bool TQplInterpreter::EvaluateBooleanExpression(int32_t /*ObjectId*/, const AnsiString& TokenStream,
                                                TQplContext* Context, TQvlRltnIdxSet& /*RltnIdxs*/) {
  TEvaluation evaluation(*this, TokenStream, Context);
  RunTokenStream(TokenStream, Context);
  // Exactly one value must be left. NULL or an empty value then counts as false.
  if (FMachine->ValueStack().StackTop() != 1) throw EQvlEngine(kMsgNoValue, FormatArgs{});
  return IsTrue(-1);
}

void TQplInterpreter::EvaluateStatements(int32_t /*ObjectId*/, const AnsiString& TokenStream,
                                         IQplContext& Context) {
  // A context of another class gives a null pointer. The statements still run, but an op that
  // needs an accessor or the library then ends as a defect.
  auto* context = dynamic_cast<TQplContext*>(&Context);
  TEvaluation evaluation(*this, TokenStream, context);
  RunTokenStream(TokenStream, context);
  // Statements must leave the stack as they found it; a value left over shows that the stream was
  // an expression.
  if (FMachine->ValueStack().StackTop() != 0) throw EQvlEngine(kMsgNoValue, FormatArgs{});
}

// ---------------------------------------------------------------------------
// The run loop and engine errors

bool TQplInterpreter::PendingErrorAt(int32_t Address) const {
  // Only the newest pending error is looked at, because inner blocks end before outer ones. The
  // call depth must match too: a recursive call passes the same address while the error still
  // waits for the outer call.
  return !FPendingErrors.empty() && FPendingErrors.back().Address == Address &&
         FPendingErrors.back().CallDepth == FMachine->CallDepth();
}

bool TQplInterpreter::Cancelled() const {
  return FCancelSource != nullptr && FCancelSource->StatementCancelled();
}

// A cancelled run ends at once, past every try block: error 114 is raised
// where errors propagate, else recorded as the last error.
void TQplInterpreter::EndCancelledRun() {
  // The state is set before the throw, so the loop counts as ended on both ways out.
  FDebugState = tdsNone;
  const EQvlEngine error(kMsgOperationCanceled, FormatArgs{});
  if (FPropagate) throw error;
  RecordLastError(error);
}

// Runs until the state changes or the address leaves the code. Each round tests for a cancel, lets
// RunFast take what it can, and gives one op to Step. Engine errors are handled here; all other
// exceptions pass through to the caller.
void TQplInterpreter::RunLoop() {
  while (FDebugState == tdsRunning) {
    if (Cancelled()) {
      EndCancelledRun();
      return;
    }
    const int32_t opAddress = FMachine->CurrentAddress();
    // RunFast does not look for pending errors at the addresses it passes, so it has to stay out
    // while one is waiting.
    if (FFastIntegers && FPendingErrors.empty()) {
      RunFast();
      const int32_t address = FMachine->CurrentAddress();
      // An op code takes two bytes, so the last byte of the code cannot start one and already
      // counts as outside.
      if (address < 1 || address >= FCode->Size()) FDebugState = tdsNone;
      // If RunFast moved, the cancel and state tests come first again. If it did not, the same op
      // falls through to Step, so each round makes progress.
      if (address != opAddress) continue;
    }
    // Taken before the op touches anything; HandleEngineError uses it to work out how the stack
    // should look after a failed op.
    const int32_t stackBefore = FMachine->ValueStack().StackTop();
    uint16_t op = 0;
    try {
      // Raised inside the try so that a pending error takes the same way as a new one. The op is
      // still 0 at that moment, which tells the handler that no instruction failed.
      if (PendingErrorAt(opAddress)) {
        const std::exception_ptr error = FPendingErrors.back().Error;
        FPendingErrors.pop_back();
        std::rethrow_exception(error);
      }
      op = FCode->PeekPCode(opAddress);
      Step();
    } catch (const EQvlEngine& error) {
      HandleEngineError(error, op, opAddress, stackBefore);
    }
    const int32_t address = FMachine->CurrentAddress();
    // An error may wait at the very end of the code, when a try block is the last thing there. The
    // loop must then go one more round, or the error would be lost.
    if ((address < 1 || address >= FCode->Size()) && !PendingErrorAt(address))
      FDebugState = tdsNone;
  }
}

// Finds the variable for RunFast; null leaves the op to Step, which reports a bad index. The last
// local variable is remembered by procedure and index, since a loop tends to use the same counter
// again and again. Globals are looked up each time.
TQplVariable* TQplInterpreter::FastVariable(uint16_t Op, uint16_t Index) {
  if (Op == kQplOpLocal || Op == kQplOpLocalRef) {
    const TQplCallFrame* frame = FMachine->TopFrame();
    TQplProcedure* procedure = frame != nullptr ? frame->Procedure : nullptr;
    if (procedure == nullptr) return nullptr;
    if (procedure == FFastProcedure && Index == FFastIndex) return FFastVariable;
    if (Index >= procedure->LocalVariableCount()) return nullptr;
    FFastProcedure = procedure;
    FFastIndex = Index;
    FFastVariable = procedure->GetLocalVariable(Index);
    return FFastVariable;
  }
  TQplModule* module = ActiveModule();
  return module != nullptr && Index < module->GlobalVariableCount() ? module->GetVariable(Index)
                                                                     : nullptr;
}

// Runs jumps, statement marks and two common integer patterns without using the stack. It stops in
// front of the first op it cannot finish completely, having changed nothing for it, so that Step
// can run that op from the beginning. It raises no error of its own: NULL, overflow and unexpected
// types all end in a break.
void TQplInterpreter::RunFast() {
  const int32_t size = FCode->Size();
  TQplMachine& machine = *FMachine;
  int32_t address = machine.CurrentAddress();
  if (size < 2 || address < 1 || address >= size) return;
  const uint8_t* code = FCode->GetCodePtr(1) - 1;  // code[A] is the byte at address A
  while (FDebugState == tdsRunning && address >= 1 && address < size) {
    // The bytes from the address to the end, both included: address 1 of a 10-byte code has 10
    // left. Each pattern compares its length with this before it reads its operands.
    const int32_t left = size - address + 1;
    const uint8_t* at = code + address;
    const uint16_t op = WordAt(at);
    if (op == kQplOpJump) {
      if (left < 6) break;
      // A jump back closes a loop: the run checks for a cancel there.
      const int32_t offset = LongIntAt(at + 2);
      if (offset < 0 && Cancelled()) break;
      // The offset counts from the end of the 6-byte jump: at address 40 with offset -26 the next
      // address is 20.
      address += 6 + offset;
      continue;
    }
    if (op == kQplOpStatement) {
      if (left < 8) break;
      FCurrentUnitId = WordAt(at + 2);
      FCurrentLineNo = LongIntAt(at + 4);
      // The address passes the mark before a break is noted; otherwise the next Run would stop at
      // the same statement again.
      address += 8;
      if (FDebugMode == tdmTraceInto ||
          (FDebugMode == tdmStepOver && machine.CallDepth() <= FStepOverStackLevel))
        FDebugState = tdsBreaked;
      continue;
    }
    if (op != kQplOpLocal && op != kQplOpLocalRef && op != kQplOpGlobal && op != kQplOpGlobalRef) break;
    // An integer variable, then an integer literal: 6 + 13 bytes.
    if (left < 27 || WordAt(at + 4) != 0 || WordAt(at + 6) != kQplOpLiteral ||
        WordAt(at + 8) != kQvlTypeInt64 || at[10] != 1)
      break;
    const uint16_t index = WordAt(at + 2);
    const TQplCallFrame* frame = machine.TopFrame();
    // The test of FastVariable is repeated here to spare the call for a loop counter.
    // FFastProcedure is checked for null because a frame without a procedure would otherwise match
    // an empty cache.
    TQplVariable* variable =
        (op == kQplOpLocal || op == kQplOpLocalRef) && frame != nullptr &&
                frame->Procedure == FFastProcedure && index == FFastIndex && FFastProcedure != nullptr
            ? FFastVariable
            : FastVariable(op, index);
    int64_t value = 0;
    if (variable == nullptr || variable->DataType() != FIntegerType ||
        !ReadFastInteger(*variable->GetDataValuePtr(), value))
      break;
    // Offsets from the variable op: its index at 2 and index count at 4, the literal op at 6, its
    // type at 8, the flag at 10, the number at 11 and the next op at 19.
    const int64_t literal = Int64At(at + 11);
    const uint16_t next = WordAt(at + 19);
    if (next >= kQplOpEqual && next <= kQplOpNotEqual) {
      // Compared, and the truth value taken by a popping jump.
      const uint16_t jump = WordAt(at + 21);
      // Only a jump that pops will do. The other jumps leave the truth value on the stack for
      // later code, and here it is never put there.
      if (jump != kQplOpPopJumpIfTrue && jump != kQplOpPopJumpIfFalse) break;
      bool truth = false;
      switch (next) {
        case kQplOpEqual: truth = value == literal; break;
        case kQplOpLess: truth = value < literal; break;
        case kQplOpLessOrEqual: truth = value <= literal; break;
        case kQplOpGreater: truth = value > literal; break;
        case kQplOpGreaterOrEqual: truth = value >= literal; break;
        default: truth = value != literal; break;
      }
      // The pattern is 27 bytes long: 19 for the operands, 2 for the comparison and 6 for the
      // jump. With the variable at 11, a literal of 10, "less or equal" and a jump if false with
      // offset 40, the truth is false, the jump is taken and the address grows by 67. Without the
      // jump it grows by 27.
      const bool taken = jump == kQplOpPopJumpIfTrue ? truth : !truth;
      const int32_t offset = taken ? LongIntAt(at + 23) : 0;
      if (offset < 0 && Cancelled()) break;
      address += 27 + offset;
      continue;
    }
    // The variable plus or minus the literal, assigned back and popped.
    const uint16_t kind = op == kQplOpLocal || op == kQplOpLocalRef ? 2 : 6;
    if (left < 33 || (next != kQplOpAdd && next != kQplOpSubtract) ||
        WordAt(at + 21) != kQplOpAssign || WordAt(at + 23) != kind || WordAt(at + 25) != index ||
        WordAt(at + 27) != 0 || WordAt(at + 29) != kQplOpPop || WordAt(at + 31) != 1)
      break;
    TQvlDataValue& target = *variable->GetDataValuePtr();
    // The bytes of a reference lie elsewhere, so writing into Data would miss the variable.
    if (target.IsReference()) break;
    // The sum goes into a local first. On overflow the variable still has its old value, and Step
    // repeats the calculation by the rules of the type.
    int64_t result = 0;
    if (next == kQplOpAdd ? __builtin_add_overflow(value, literal, &result)
                          : __builtin_sub_overflow(value, literal, &result))
      break;
    // Byte 0, which marks the value as not NULL, stays as it is: ReadFastInteger has just found it
    // set.
    PutInt64(target.Data + 1, result);
    address += 33;
  }
  // The address is kept in a local during the loop and written back once, so every break leaves
  // the machine at the first op not yet done.
  machine.SetCurrentAddress(address);
}

// The error is kept twice: in the interpreter's own fields, and in the database's services when
// the context has a catalog.
void TQplInterpreter::RecordLastError(const EQvlEngine& Error) {
  FLastErrorCode = Error.Code();
  FLastErrorMessage = Error.Message();
  if (TQvlAccessorSet* accessors = ContextAccessors())
    if (accessors->Catalog() != nullptr) accessors->Catalog()->Services().SetLastError(Error);
}

// Two ops carry whole expressions behind their operands, so InstructionLength alone does not cover
// them. A table loop at 10 with two relations has its count at 12, the relations at 14 and 16, and
// its condition from 18 on.
int32_t TQplInterpreter::InstructionEnd(int32_t Position) const {
  const uint16_t op = FCode->PeekPCode(Position);
  int32_t p = Position + 2;
  if (op == kQplOpTableLoop) {
    const uint16_t count = FCode->ExtractWord(p);
    return ConditionEnd(p + 2 * count);
  }
  if (op == kQplOpSelectInto) {
    // Expression, assignment, pop, relation index, condition.
    p = ConditionEnd(p) + 8 + 4 + 2;
    return ConditionEnd(p);
  }
  return Position + FCode->InstructionLength(Position);
}

// Steps from instruction to instruction, because operand bytes could look like an op. A nested try
// raises the depth and its end lowers it again, so an end met at depth 0 belongs to TryAddress.
// The result is the address behind that end, or 0 when there is none.
int32_t TQplInterpreter::FindTryEnd(int32_t TryAddress) const {
  if (TryAddress < 1) return 0;
  int32_t p = InstructionEnd(TryAddress);
  int32_t depth = 0;
  while (p >= 1 && p < FCode->Size()) {
    const uint16_t op = FCode->PeekPCode(p);
    if (op == kQplOpTry) ++depth;
    if (op == kQplOpEndTry && depth-- == 0) return p + 2;
    p = InstructionEnd(p);
  }
  return 0;
}

// Called from the catch block in RunLoop, which the bare throw and std::current_exception below
// depend on. With an active try block the run continues in its except or finally part; without one
// the error propagates or is recorded, and the run goes on behind the failed op.
void TQplInterpreter::HandleEngineError(const EQvlEngine& Error, uint16_t Op, int32_t OpAddress,
                                        int32_t StackBefore) {
  TQplMachine& machine = *FMachine;
  TQplValueStack& stack = machine.ValueStack();
  if (const TQplTryBlock* active = machine.ActiveTryBlock()) {
    // Copied because LeaveTryBlock removes the entry the pointer refers to. The block is left
    // before its except part runs, so an error raised there goes to the next outer block.
    const TQplTryBlock block = *active;
    machine.LeaveTryBlock();
    // Calls, loops and values made since the try are dropped, which gives the except or finally
    // part the state the block started with.
    machine.UnwindCalls(block.CallLevel);
    machine.UnwindLoops(block.LoopTop);
    if (stack.StackTop() > block.StackTop) stack.Pop(stack.StackTop() - block.StackTop);
    // Errors waiting in calls that were just unwound have no address left to be raised at.
    while (!FPendingErrors.empty() && FPendingErrors.back().CallDepth > block.CallLevel)
      FPendingErrors.pop_back();
    if (block.ExceptAddress != 0) {
      machine.SetCurrentAddress(block.ExceptAddress);
      return;
    }
    // No except part: the finally part (if any) runs, then the error is
    // raised again where the block ends.
    const int32_t tryEnd = FindTryEnd(block.TryAddress);
    if (tryEnd == 0) throw Exception(kInterpreterDefect);
    // With a finally part the error waits until the address behind it. Without one it waits at the
    // end of the try itself, and RunLoop raises it again in the next round.
    const int32_t end = block.ContinueAddress != 0 ? block.ContinueAddress : tryEnd;
    FPendingErrors.push_back({end, machine.CallDepth(), std::current_exception()});
    machine.SetCurrentAddress(tryEnd);
    return;
  }
  if (FPropagate) throw;
  RecordLastError(Error);
  if (Op == 0) return;  // raised again at a continue address: go on from there
  // The op ends with its stack effect: operands removed, empty results.
  int32_t pops = 0;
  int32_t pushes = 0;
  StackEffect(Op, OpAddress, pops, pushes);
  // For an addition with 5 values before it, two go and one comes: the base is 3 and the stack
  // ends at 4 with an empty value on top. Whatever the op had pushed or popped before it failed
  // makes no difference.
  const int32_t base = std::max(0, StackBefore - pops);
  if (stack.StackTop() > base) stack.Pop(stack.StackTop() - base);
  while (stack.StackTop() < base + pushes) PushErrorEmpty();
  int32_t next = 0;
  switch (Op) {
    case kQplOpNextRow: {
      // No further row can be fetched, so the loop is given up and the run continues where the
      // following jump leads, just as after the last row.
      machine.LeaveLoop();
      int32_t p = OpAddress + 2;
      if (FCode->ExtractPCode(p) != kQplOpJump) Defect();
      const int32_t offset = FCode->ExtractLongInt(p);
      next = p + offset;
      break;
    }
    case kQplOpTableLoop: {
      // The loop had not been entered yet, so nothing has to be left; the condition and the body
      // are skipped by the jump behind the next-row op.
      int32_t p = OpAddress + 2;
      const uint16_t count = FCode->ExtractWord(p);
      p = ConditionEnd(p + 2 * count);
      if (FCode->ExtractPCode(p) != kQplOpNextRow || FCode->ExtractPCode(p) != kQplOpJump) Defect();
      const int32_t offset = FCode->ExtractLongInt(p);
      next = p + offset;
      break;
    }
    // A condition that cannot be decided counts as false: the jump is taken. For the jump if true
    // the default case gives the same meaning by going on to the next instruction.
    case kQplOpPopJumpIfFalse: {
      int32_t p = OpAddress + 2;
      const int32_t offset = FCode->ExtractLongInt(p);
      next = p + offset;
      break;
    }
    default:
      next = InstructionEnd(OpAddress);
  }
  machine.SetCurrentAddress(next);
}

// Tells how many values an op takes and gives, read from its operands. It must agree with what
// Step really does for that op; otherwise the code after a recorded error would run with a shifted
// stack. Ops not named here leave the stack alone.
void TQplInterpreter::StackEffect(uint16_t Op, int32_t OpAddress, int32_t& Pops,
                                  int32_t& Pushes) const {
  int32_t p = OpAddress + 2;
  Pops = 0;
  Pushes = 0;
  switch (Op) {
    case kQplOpLiteral: case kQplOpColumn: case kQplOpPushEmpty: case kQplOpActiveObject:
      Pushes = 1;
      break;
    case kQplOpLocal: case kQplOpLocalRef: case kQplOpParam: case kQplOpParamRef:
    case kQplOpGlobal: case kQplOpGlobalRef:
      // The variable's index is skipped; the next word is the number of array indexes on the
      // stack.
      p += 2;
      Pops = FCode->ExtractWord(p);
      Pushes = 1;
      break;
    case kQplOpAssign: {
      const uint16_t kind = FCode->ExtractWord(p);
      FCode->ExtractWord(p);
      const uint16_t count = FCode->ExtractWord(p);
      if (kind == 8) Pops = 1;
      // A plain assignment leaves its value in place and has no effect on the stack. With two
      // indexes the value and both indexes go, three in all, and the value comes back.
      if ((kind == 2 || kind == 4 || kind == 6) && count > 0) Pops = count + 1, Pushes = 1;
      break;
    }
    case kQplOpLibraryCall: {
      const uint16_t classId = FCode->ExtractWord(p);
      const uint16_t member = FCode->ExtractWord(p);
      const TQplClass* cls = FContext && FContext->Library() ? FContext->Library()->GetClass(classId) : nullptr;
      const TQplProcedure* procedure = cls ? cls->GetMember(member) : nullptr;
      // Besides its arguments a library call uses up the result slot or object below them and
      // leaves one value.
      Pops = (procedure ? procedure->ParameterCount() : 0) + 1;
      Pushes = 1;
      break;
    }
    case kQplOpDotProcedure: {
      const uint16_t number = FCode->ExtractWord(p);
      const TQplProcedure* procedure =
          FContext && FContext->Library() ? FContext->Library()->GetDotProcedure(number) : nullptr;
      Pops = procedure ? procedure->ParameterCount() : 0;
      break;
    }
    case kQplOpChoice:
      Pops = FCode->ExtractWord(p);
      Pushes = 1;
      break;
    case kQplOpPop:
      Pops = FCode->ExtractWord(p);
      break;
    case kQplOpDereference: case kQplOpNot:
      Pops = 1;
      Pushes = 1;
      break;
    case kQplOpDefineFont:
      Pops = 6;
      break;
    case kQplOpText:
      Pops = 2;
      break;
    case kQplOpPopJumpIfTrue: case kQplOpPopJumpIfFalse:
      Pops = 1;
      break;
    default:
      if (Op >= kQplOpAdd && Op <= kQplOpNotEqual) Pops = 2, Pushes = 1;
  }
}

// ---------------------------------------------------------------------------
// Ops

void TQplInterpreter::Defect() { throw Exception(kInterpreterDefect); }

// Must come before an op reads or pops its operands, since the reads count from the top and
// nothing else here checks their depth.
void TQplInterpreter::Need(int32_t Count) const {
  if (Count < 0 || FMachine->ValueStack().StackTop() < Count) Defect();
}

// Runs embedded code with Step directly, without RunLoop. An engine error therefore goes up to the
// RunLoop that is executing the surrounding op, which treats the whole op as failed. The run must
// land exactly on End; an address past it or before Start is a defect.
void TQplInterpreter::RunRange(int32_t Start, int32_t End) {
  FMachine->SetCurrentAddress(Start);
  while (FMachine->CurrentAddress() != End) {
    const int32_t address = FMachine->CurrentAddress();
    if (address < Start || address > End) Defect();
    Step();
  }
}

// Runs the condition in between two ops: afterwards the address and the stack are as before, so a
// loop can call it for each row. The code must add exactly one value.
bool TQplInterpreter::TestCondition(int32_t Start, int32_t End) {
  TQplValueStack& stack = FMachine->ValueStack();
  const int32_t top = stack.StackTop();
  const int32_t resume = FMachine->CurrentAddress();
  RunRange(Start, End);
  if (stack.StackTop() != top + 1) Defect();
  const bool result = IsTrue(-1);
  stack.Pop(1);
  FMachine->SetCurrentAddress(resume);
  return result;
}

// Embedded expressions carry no length, so their end is found by reading on until an op that
// cannot belong to one. An expression that is missing gives the start address back, which callers
// use to recognise an empty condition.
int32_t TQplInterpreter::ConditionEnd(int32_t Position) const {
  int32_t p = Position;
  while (p + 1 <= FCode->Size()) {
    const uint16_t op = FCode->PeekPCode(p);
    if (!IsConditionOp(op)) break;
    if (op == kQplOpJumpIfTrue || op == kQplOpJumpIfFalse) {
      int32_t q = p + 2;
      // Conditions only jump forward.
      if (FCode->ExtractLongInt(q) < 0) break;
    }
    if (op >= kQplOpLocal && op <= kQplOpGlobalRef) {
      int32_t q = p + 4;
      // A variable with array indexes ends the expression as well; the expressions embedded here
      // contain plain variables only.
      if (FCode->ExtractWord(q) != 0) break;
    }
    p += FCode->InstructionLength(p);
  }
  return p;
}

// Recognises the value that stands for the result of a failed op. Binary and Compare pass it on,
// so one error in a larger expression is reported once and does not set off others.
bool TQplInterpreter::IsErrorEmpty(int32_t Delta) {
  TQplValueStack& stack = FMachine->ValueStack();
  return stack.GetStackDataType(Delta) == FEmptyType &&
         TQvlDataType::IsEmpty(stack.GetStackDataValue(Delta));
}

// The one place where a value becomes a truth value: NULL, empty values and the result of a failed
// op are false, any integer but 0 is true. The type is tested first because the other checks use
// it.
bool TQplInterpreter::IsTrue(int32_t Delta) {
  TQplValueStack& stack = FMachine->ValueStack();
  const TQvlDataType* type = stack.GetStackDataType(Delta);
  const TQvlDataValue& value = stack.GetStackDataValue(Delta);
  if (type == nullptr || TQvlDataType::IsEmpty(value) || type == FEmptyType || type->IsNull(value))
    return false;
  return type->GetInteger(value) != 0;
}

TQplObject* TQplInterpreter::ObjectAt(int32_t Delta) {
  TQplValueStack& stack = FMachine->ValueStack();
  const TQvlDataType* type = stack.GetStackDataType(Delta);
  const auto* cls = dynamic_cast<const TQplClass*>(type);
  TQplObject* object = nullptr;
  if (cls != nullptr && !TQvlDataType::IsEmpty(stack.GetStackDataValue(Delta)))
    object = static_cast<TQplObject*>(cls->GetObject(stack.GetStackDataValue(Delta)));
  // A missing object is an engine error and not a defect: it can happen in a correct program, and
  // a try block can handle it.
  if (object == nullptr) throw EQvlEngine(kMsgInvalidObject, FormatArgs{});
  return object;
}

// The result of a failed op clears the target, whatever its type. Equal types are assigned
// directly; different ones are converted and may raise.
void TQplInterpreter::AssignValue(TQvlDataValue& Target, const TQvlDataType* TargetType,
                                  const TQvlDataValue& Source, const TQvlDataType* SourceType) {
  if (SourceType == FEmptyType && TQvlDataType::IsEmpty(Source)) {
    TargetType->DoneValue(Target);
    return;
  }
  if (SourceType == TargetType)
    TargetType->Assign(Target, Source, SourceType);
  else
    TQvlDataType::Convert(Source, Target, SourceType, TargetType, false);
}

TQvlAccessorSet* TQplInterpreter::ContextAccessors() const {
  return FContext != nullptr ? FContext->Accessors() : nullptr;
}

TQvlAccessor* TQplInterpreter::FindAccessor(TQvlRltnIdx RltnIdx) const {
  if (RltnIdx < 1 || RltnIdx > kMaxRltnIdx) Defect();
  // Innermost loop first, so that a nested loop still reads the outer
  // loops' relations; then the context's accessors.
  for (int32_t i = FMachine->LoopDepth(); i-- > 0;)
    if (TQvlAccessor* accessor = FMachine->GetLoop(i)->GetAccessor(RltnIdx)) return accessor;
  TQvlAccessorSet* accessors = ContextAccessors();
  TQvlAccessor* accessor = accessors != nullptr ? accessors->GetAccessor(RltnIdx) : nullptr;
  if (accessor == nullptr) Defect();
  return accessor;
}

// Code of a called procedure sees the globals of its own module. Code without such a frame, as in
// an appended stream, sees those of the program's active module.
TQplModule* TQplInterpreter::ActiveModule() const {
  const TQplCallFrame* frame = FMachine->TopFrame();
  if (frame != nullptr && frame->Module != nullptr) return frame->Module;
  return FProgram != nullptr ? FProgram->ActiveModule() : nullptr;
}

// Executes one op. The local p runs over the operands, and the machine's address is set from it
// before work that may run other code, so that a nested run or a call finds the place to resume.
// An op the switch does not know is a defect.
void TQplInterpreter::Step() {
  TQplMachine& machine = *FMachine;
  TQplValueStack& stack = machine.ValueStack();
  // Tested before each op, which also ends a recursion without limit.
  if (stack.StackTop() >= kQplMaxValues) throw Exception(kStackOverflow);
  const int32_t opAddress = machine.CurrentAddress();
  int32_t p = opAddress;
  const uint16_t op = FCode->ExtractPCode(p);
  switch (op) {
    case kQplOpLiteral: {
      const TQvlDataType* type = nullptr;
      TQvlDataValue literal;
      FCode->ExtractLiteral(p, type, literal, &FLiteralTypes);
      // A copy: the code may move when a nested evaluation appends to it.
      TQvlDataValue& value = stack.Push(type);
      type->Assign(value, literal, type);
      machine.SetCurrentAddress(p);
      break;
    }
    case kQplOpLocal: case kQplOpLocalRef: case kQplOpParam: case kQplOpParamRef:
    case kQplOpGlobal: case kQplOpGlobalRef:
      PushVariable(op, p);
      break;
    case kQplOpAssign:
      Assign(p);
      break;
    case kQplOpCall:
      CallUser(p);
      break;
    case kQplOpLibraryCall:
      CallLibrary(p);
      break;
    case kQplOpDotProcedure:
      CallDotProcedure(p);
      break;
    case kQplOpColumn:
      PushColumn(p);
      break;
    case kQplOpChoice:
      Choice(p);
      break;
    case kQplOpReturn:
      ReturnFromProcedure();
      break;
    case kQplOpJump: case kQplOpPopJumpIfTrue: case kQplOpPopJumpIfFalse:
    case kQplOpJumpIfTrue: case kQplOpJumpIfFalse: {
      // The offset counts from behind the operand, so 0 simply means the next instruction.
      const int32_t offset = FCode->ExtractLongInt(p);
      bool jump = true;
      if (op != kQplOpJump) {
        Need(1);
        const bool truth = IsTrue(-1);
        jump = (op == kQplOpPopJumpIfTrue || op == kQplOpJumpIfTrue) ? truth : !truth;
        // The other two conditional jumps leave the value where it is, so that it can serve as the
        // result at the jump's target, as a short-circuited "and" or "or" needs it.
        if (op == kQplOpPopJumpIfTrue || op == kQplOpPopJumpIfFalse) stack.Pop(1);
      }
      machine.SetCurrentAddress(jump ? p + offset : p);
      break;
    }
    case kQplOpTableLoop:
      OpenTableLoop(p);
      break;
    case kQplOpNextRow:
      NextRow(p);
      break;
    case kQplOpTry: {
      int32_t exceptAddress = FCode->ExtractLongInt(p);
      int32_t continueAddress = FCode->ExtractLongInt(p);
      // The addresses of an appended stream count from its own start.
      if (opAddress > FStreamBase) {
        if (exceptAddress != 0) exceptAddress += FStreamBase;
        if (continueAddress != 0) continueAddress += FStreamBase;
      }
      machine.EnterTryBlock(exceptAddress, continueAddress, opAddress);
      machine.SetCurrentAddress(p);
      break;
    }
    case kQplOpEndTry:
      // A try block has to be closed by the call that opened it.
      if (machine.ActiveTryBlock() == nullptr ||
          machine.ActiveTryBlock()->CallLevel != machine.CallDepth())
        Defect();
      machine.LeaveTryBlock();
      machine.SetCurrentAddress(p);
      break;
    case kQplOpPop: {
      const uint16_t count = FCode->ExtractWord(p);
      Need(count);
      stack.Pop(count);
      machine.SetCurrentAddress(p);
      break;
    }
    case kQplOpPushEmpty:
      stack.PushEmpty();
      machine.SetCurrentAddress(p);
      break;
    case kQplOpDereference:
      machine.SetCurrentAddress(p);
      Dereference();
      break;
    case kQplOpDefineFont:
      machine.SetCurrentAddress(p);
      DefineFont();
      break;
    case kQplOpSelectFont: {
      const String name = FCode->ExtractString(p);
      machine.SetCurrentAddress(p);
      FPrintout->SetFont(name);
      break;
    }
    case kQplOpSql: {
      const String text = FCode->ExtractString(p);
      machine.SetCurrentAddress(p);
      TQvlAccessorSet* accessors = FContext != nullptr ? FContext->Accessors() : nullptr;
      // Without a statement layer or a database the statement cannot run.
      if (!FSqlStatementRunner || accessors == nullptr || accessors->Catalog() == nullptr)
        throw EQvlEngine(kInternalEngineError, FormatArgs{});
      // Every local variable and parameter of the running procedure becomes
      // a statement parameter with its current value.
      TQvlSqlVariableList parameters;
      if (TQplProcedure* procedure = machine.ActiveProcedure()) {
        auto add = [&parameters](TQplVariable& Variable) {
          // Local variables are added first, so a parameter with the same name as a local one is
          // left out.
          if (parameters.FindVariable(Variable.Name()) != nullptr) return;
          TQvlSqlVariable* added =
              parameters.AddVariable(std::make_unique<TQvlSqlVariable>(Variable.Name(), Variable.DataType()));
          // A variable without a value is still passed by name, but without a value set.
          if (Variable.DataType() != nullptr && Variable.GetDataValuePtr()->Assigned)
            added->SetValue(*Variable.GetDataValuePtr(), Variable.DataType());
        };
        for (int32_t i = 0; i < procedure->LocalVariableCount(); ++i) add(*procedure->GetLocalVariable(i));
        for (int32_t i = 0; i < procedure->ParameterCount(); ++i) add(*procedure->GetParameter(i));
      }
      FSqlStatementRunner(*accessors->Catalog(), text, parameters);
      break;
    }
    case kQplOpSelectInto:
      SelectInto(p);
      break;
    case kQplOpText:
      AddText(p);
      break;
    case kQplOpLineBreak:
      machine.SetCurrentAddress(p);
      FPrintout->AddLineBreakComponent();
      break;
    case kQplOpActiveObject: {
      machine.SetCurrentAddress(p);
      TQplObject* object = FContext != nullptr ? FContext->ActiveObject() : nullptr;
      // Without an active object an empty value takes its place; using it as an object later
      // raises an engine error in ObjectAt.
      if (object != nullptr)
        stack.PushObject(object);
      else
        stack.PushEmpty();
      break;
    }
    case kQplOpAdd: case kQplOpSubtract: case kQplOpMultiply: case kQplOpDivide:
    case kQplOpAnd: case kQplOpOr:
      machine.SetCurrentAddress(p);
      Binary(op);
      break;
    case kQplOpNot:
      machine.SetCurrentAddress(p);
      Not();
      break;
    case kQplOpEqual: case kQplOpLess: case kQplOpLessOrEqual: case kQplOpGreater:
    case kQplOpGreaterOrEqual: case kQplOpNotEqual:
      machine.SetCurrentAddress(p);
      Compare(op);
      break;
    case kQplOpStatement: {
      const uint16_t unit = FCode->ExtractWord(p);
      const int32_t line = FCode->ExtractLongInt(p);
      machine.SetCurrentAddress(p);
      FCurrentUnitId = unit;
      FCurrentLineNo = line;
      // The same test as in RunFast; the two must stay alike, since either may meet the statement.
      if (FDebugMode == tdmTraceInto ||
          (FDebugMode == tdmStepOver && machine.CallDepth() <= FStepOverStackLevel))
        FDebugState = tdsBreaked;
      break;
    }
    default:
      Defect();
  }
}

// Pushes a copy of a variable or, for the reference ops, a reference to its storage. Locals and
// globals live in their variable objects, parameters live on the stack below the running call.
void TQplInterpreter::PushVariable(uint16_t Op, int32_t& Position) {
  TQplMachine& machine = *FMachine;
  TQplValueStack& stack = machine.ValueStack();
  const uint16_t index = FCode->ExtractWord(Position);
  const uint16_t count = FCode->ExtractWord(Position);
  machine.SetCurrentAddress(Position);
  const bool byReference = Op == kQplOpLocalRef || Op == kQplOpParamRef || Op == kQplOpGlobalRef;
  const TQvlDataType* type = nullptr;
  TQvlDataValue* value = nullptr;
  if (Op == kQplOpLocal || Op == kQplOpLocalRef) {
    TQplProcedure* procedure = machine.ActiveProcedure();
    if (procedure == nullptr || index >= procedure->LocalVariableCount()) Defect();
    TQplVariable* variable = procedure->GetLocalVariable(index);
    type = variable->DataType();
    value = variable->GetDataValuePtr();
  } else if (Op == kQplOpParam || Op == kQplOpParamRef) {
    const int32_t at = machine.ParameterStackIndex(index);
    if (at < 0) Defect();
    // Stack positions are read relative to the top: position 5 with 8 values on the stack is -3.
    type = stack.GetStackDataType(at - stack.StackTop());
    value = &stack.GetStackDataValue(at - stack.StackTop());
  } else {
    TQplModule* module = ActiveModule();
    if (module == nullptr || index >= module->GlobalVariableCount()) Defect();
    TQplVariable* variable = module->GetVariable(index);
    type = variable->DataType();
    value = variable->GetDataValuePtr();
  }
  if (type == nullptr) Defect();
  if (count > 0) {
    // An element of an array variable; the indexes lie on the stack.
    Need(count);
    const auto* arrayClass = dynamic_cast<const TQplArrayClass*>(type);
    if (arrayClass == nullptr) Defect();
    auto* array = dynamic_cast<TQplArrayObject*>(
        TQvlDataType::IsEmpty(*value) ? nullptr : static_cast<TQplObject*>(arrayClass->GetObject(*value)));
    if (array == nullptr) throw EQvlEngine(kMsgInvalidObject, FormatArgs{});
    const TQvlDataType* elementType = arrayClass->ElementType();
    if (byReference) {
      // The element's address is worked out while the indexes are still on the stack; they are
      // popped afterwards.
      uint8_t* element = array->GetElementPtr(stack, 0, count);
      stack.Pop(count);
      stack.PushValueReference(elementType, element);
    } else {
      // The element is copied into a local because the indexes must go before its value can take
      // their place.
      TQvlDataValue element;
      array->GetElement(stack, 0, element, count);
      stack.Pop(count);
      stack.Push(elementType) = std::move(element);
    }
    return;
  }
  // Object types are pushed as values even for the reference ops. A variable that has no value yet
  // is pushed as an empty value of its type.
  if (byReference && dynamic_cast<const TQplClass*>(type) == nullptr) {
    stack.PushValueReference(value, type);
  } else {
    TQvlDataValue& pushed = stack.Push(type);
    if (!TQvlDataType::IsEmpty(*value)) type->Assign(pushed, *value, type);
  }
}

// The first operand names the target kind and decides what the other two mean: index and index
// count for variables (2 local, 4 parameter, 6 global), the member for a property (8), relation
// and column for a record field (14). The value lies on top and mostly stays there; a separate pop
// removes it.
void TQplInterpreter::Assign(int32_t& Position) {
  TQplMachine& machine = *FMachine;
  TQplValueStack& stack = machine.ValueStack();
  const uint16_t kind = FCode->ExtractWord(Position);
  const uint16_t first = FCode->ExtractWord(Position);
  const uint16_t second = FCode->ExtractWord(Position);
  machine.SetCurrentAddress(Position);
  Need(1);
  const TQvlDataType* sourceType = stack.GetStackDataType(-1);
  const TQvlDataValue& source = stack.GetStackDataValue(-1);
  switch (kind) {
    case 2: case 4: case 6: {
      const uint16_t index = first;
      const uint16_t count = second;
      Need(count + 1);
      const TQvlDataType* type = nullptr;
      TQvlDataValue* target = nullptr;
      if (kind == 2) {
        TQplProcedure* procedure = machine.ActiveProcedure();
        if (procedure == nullptr || index >= procedure->LocalVariableCount()) Defect();
        type = procedure->GetLocalVariable(index)->DataType();
        target = procedure->GetLocalVariable(index)->GetDataValuePtr();
      } else if (kind == 4) {
        const int32_t at = machine.ParameterStackIndex(index);
        if (at < 0) Defect();
        type = stack.GetStackDataType(at - stack.StackTop());
        target = &stack.GetStackDataValue(at - stack.StackTop());
      } else {
        TQplModule* module = ActiveModule();
        if (module == nullptr || index >= module->GlobalVariableCount()) Defect();
        type = module->GetVariable(index)->DataType();
        target = module->GetVariable(index)->GetDataValuePtr();
      }
      if (type == nullptr) Defect();
      if (count == 0) {
        AssignValue(*target, type, source, sourceType);
        return;
      }
      const auto* arrayClass = dynamic_cast<const TQplArrayClass*>(type);
      if (arrayClass == nullptr) Defect();
      auto* array = dynamic_cast<TQplArrayObject*>(
          TQvlDataType::IsEmpty(*target) ? nullptr : static_cast<TQplObject*>(arrayClass->GetObject(*target)));
      if (array == nullptr) throw EQvlEngine(kMsgInvalidObject, FormatArgs{});
      array->SetElement(stack, -1, sourceType, source, count);
      // The value stays; its indexes go.
      TQvlDataValue kept;
      // The source refers to a value on the stack that the next line pops, so it is copied before
      // and pushed again after.
      sourceType->Assign(kept, source, sourceType);
      stack.Pop(count + 1);
      stack.Push(sourceType) = std::move(kept);
      return;
    }
    case 8: {
      Need(2);
      // The object lies directly below the value to be assigned.
      TQplObject* object = ObjectAt(-2);
      TQplProcedure* member = object->MyClass()->GetMember(first);
      if (member == nullptr) Defect();
      object->SetObjectProperty(member, stack);
      stack.Pop(1);
      return;
    }
    case 14: {
      TQvlAccessor* accessor = FindAccessor(static_cast<TQvlRltnIdx>(first));
      if (second < 1 || second > accessor->Relation()->ColumnCount()) Defect();
      const int16_t result = accessor->SetValue(static_cast<int16_t>(second), source, *sourceType);
      // Only a negative result is an error; the value stays on the stack otherwise.
      if (result < 0) RaiseAccessorError(*accessor, result);
      return;
    }
    default:
      return;
  }
}

// Units are numbered from 1 and procedures from 0. The address is moved behind the call first, as
// that is where the procedure has to return to. A procedure without a code address of at least 1
// cannot be called.
void TQplInterpreter::CallUser(int32_t& Position) {
  TQplMachine& machine = *FMachine;
  const uint16_t unit = FCode->ExtractWord(Position);
  const uint16_t index = FCode->ExtractWord(Position);
  machine.SetCurrentAddress(Position);
  TQplModule* module = nullptr;
  if (FProgram != nullptr && unit >= 1 && unit <= FProgram->UnitCount())
    module = dynamic_cast<TQplModule*>(FProgram->GetUnit(unit - 1));
  if (module == nullptr || index >= module->ProcedureCount()) Defect();
  TQplProcedure* procedure = module->GetProcedure(index);
  Need(procedure->ParameterCount());
  if (procedure->Address() < 1 || procedure->Address() >= FCode->Size()) Defect();
  machine.CallUserProcedure(procedure, module);
}

void TQplInterpreter::CallLibrary(int32_t& Position) {
  TQplMachine& machine = *FMachine;
  TQplValueStack& stack = machine.ValueStack();
  const uint16_t classId = FCode->ExtractWord(Position);
  const uint16_t memberIdx = FCode->ExtractWord(Position);
  machine.SetCurrentAddress(Position);
  TQplLibrary* library = FContext != nullptr ? FContext->Library() : nullptr;
  TQplClass* cls = library != nullptr ? library->GetClass(classId) : nullptr;
  TQplProcedure* procedure = cls != nullptr ? cls->GetMember(memberIdx) : nullptr;
  if (procedure == nullptr) Defect();
  const int32_t arguments = procedure->ParameterCount();
  // The result slot or the object lies below the arguments.
  Need(arguments + 1);
  // The system library's procedures run themselves.
  if (auto* builtIn = dynamic_cast<TQplBuiltInProcedure*>(procedure)) {
    if (procedure->Attributes().Contains(cmaStatic))
      builtIn->ExecuteStatic(*this, cls, stack);
    else
      builtIn->ExecuteNonStatic(*this, stack);
    return;
  }
  if (procedure->Attributes().Contains(cmaStatic)) {
    cls->ExecuteProcedure(procedure, stack);
    return;
  }
  // The object is below all arguments: with two arguments it is at -3.
  TQplObject* object = ObjectAt(-(arguments + 1));
  object->ExecuteProcedure(procedure, stack);
  if (stack.StackTop() > 0) stack.Pop(1);
}

void TQplInterpreter::CallDotProcedure(int32_t& Position) {
  TQplMachine& machine = *FMachine;
  const uint16_t number = FCode->ExtractWord(Position);
  machine.SetCurrentAddress(Position);
  TQplLibrary* library = FContext != nullptr ? FContext->Library() : nullptr;
  TQplProcedure* procedure = library != nullptr ? library->GetDotProcedure(number) : nullptr;
  if (procedure == nullptr) Defect();
  // The arguments are the only stack use of a dot procedure; there is no result slot below them.
  Need(procedure->ParameterCount());
  // The system library's dot procedures set the print-out's margins; others
  // only take their arguments.
  if (auto* builtIn = dynamic_cast<TQplBuiltInProcedure*>(procedure)) {
    builtIn->ExecuteStatic(*this, nullptr, machine.ValueStack());
    return;
  }
  machine.ValueStack().Pop(procedure->ParameterCount());
}

void TQplInterpreter::PushColumn(int32_t& Position) {
  TQplMachine& machine = *FMachine;
  const uint16_t rltnIdx = FCode->ExtractWord(Position);
  const uint16_t column = FCode->ExtractWord(Position);
  machine.SetCurrentAddress(Position);
  TQvlAccessor* accessor = FindAccessor(static_cast<TQvlRltnIdx>(rltnIdx));
  if (column < 1 || column > accessor->Relation()->ColumnCount()) Defect();
  const TQvlDataType* type = accessor->GetDataType(static_cast<int16_t>(column));
  if (type == nullptr) Defect();
  // Read into a local and pushed only on success, so a failed read adds nothing to the stack. On
  // failure the value is released before the error is raised.
  TQvlDataValue value;
  const int16_t result = accessor->GetValue(static_cast<int16_t>(column), value, *type);
  if (result < 0) {
    type->DoneValue(value);
    RaiseAccessorError(*accessor, result);
  }
  machine.ValueStack().Push(type) = std::move(value);
}

// The count includes the index itself. With a count of 4 the index is at -4 and the alternatives
// are at -3, -2 and -1. Index 2 picks -4 + 2 = -2, the second one; NULL, 0, 9 or the result of a
// failed op picks -1, so the last alternative serves as the "else".
void TQplInterpreter::Choice(int32_t& Position) {
  TQplMachine& machine = *FMachine;
  TQplValueStack& stack = machine.ValueStack();
  const uint16_t count = FCode->ExtractWord(Position);
  machine.SetCurrentAddress(Position);
  if (count < 2) Defect();
  Need(count);
  const int32_t n = count;
  int64_t index = 0;
  if (!IsErrorEmpty(-n) && !stack.GetStackDataType(-n)->IsNull(stack.GetStackDataValue(-n)))
    index = stack.GetStackDataType(-n)->GetInteger(stack.GetStackDataValue(-n));
  const int32_t picked = (index >= 1 && index <= n - 1) ? -n + static_cast<int32_t>(index) : -1;
  const TQvlDataType* type = stack.GetStackDataType(picked);
  // Copied out before the pop, since the picked value is among those removed.
  TQvlDataValue value;
  type->Assign(value, stack.GetStackDataValue(picked), type);
  stack.Pop(n);
  stack.Push(type) = std::move(value);
}

void TQplInterpreter::ReturnFromProcedure() {
  TQplMachine& machine = *FMachine;
  TQplValueStack& stack = machine.ValueStack();
  const TQplCallFrame* frame = machine.TopFrame();
  if (frame == nullptr) {
    // The end of an evaluation's own code.
    machine.SetCurrentAddress(0);
    return;
  }
  // Back to the depth before the arguments, then the result slot.
  const int32_t parameters = frame->Procedure != nullptr ? frame->Procedure->ParameterCount() : 0;
  // If the frame began at depth 7 with 2 arguments, the base is 5; the pop goes down to it and the
  // result slot makes 6.
  const int32_t base = std::max(0, frame->StackTop - parameters);
  // A return may leave from inside loops and try blocks, so those opened by this call are closed
  // here.
  machine.UnwindLoops(frame->LoopTop);
  machine.UnwindTryBlocks(frame->TryTop);
  // An error waiting in this call is dropped with it: a return from a finally part therefore ends
  // the error.
  while (!FPendingErrors.empty() && FPendingErrors.back().CallDepth >= machine.CallDepth())
    FPendingErrors.pop_back();
  if (stack.StackTop() > base) stack.Pop(stack.StackTop() - base);
  stack.PushEmpty();
  // Comes last because the steps above still use the frame and the current call depth.
  machine.Return();
}

// Calculates on the two top values, the left operand being the lower one at -2. If either is the
// result of a failed op, so is the outcome, and no further error is raised.
void TQplInterpreter::Binary(uint16_t Op) {
  TQplValueStack& stack = FMachine->ValueStack();
  Need(2);
  if (IsErrorEmpty(-1) || IsErrorEmpty(-2)) {
    stack.Pop(2);
    PushErrorEmpty();
    return;
  }
  static constexpr TQvlDataBinaryOperator kOperators[] = {dboPlus, dboMinus, dboMultiply,
                                                          dboDivide, dboAnd, dboOr};
  // The table follows the order of the op codes from kQplOpAdd on; both must be changed together.
  const TQvlDataBinaryOperator op = kOperators[Op - kQplOpAdd];
  const TQvlDataType* type1 = stack.GetStackDataType(-2);
  const TQvlDataType* type2 = stack.GetStackDataType(-1);
  // Types live as long as the process: their result types are remembered.
  TResultTypeEntry& entry =
      FResultTypes[(reinterpret_cast<uintptr_t>(type1) ^ (reinterpret_cast<uintptr_t>(type2) >> 4) ^ op) %
                   FResultTypes.size()];
  if (entry.Op != op || entry.Type1 != type1 || entry.Type2 != type2 || entry.Result == nullptr) {
    // The first type that knows a result type calculates, as
    // TQvlDataType::Calculate chooses it: remembered, it spares every
    // operation that search (a type registry lookup).
    entry = {op, type1, type2, nullptr, nullptr};
    // The left operand's type is asked first, so it decides when both know a result type.
    for (const TQvlDataType* performer : {type1, type2}) {
      entry.Result = performer->GetResultDataTypeWith(op, type1, type2);
      if (entry.Result != nullptr) {
        entry.Performer = performer;
        break;
      }
    }
  }
  const TQvlDataType* resultType = entry.Result;
  TQvlDataValue result;
  if (entry.Performer != nullptr)
    entry.Performer->CalculateWith(op, stack.GetStackDataValue(-2), stack.GetStackDataValue(-1), result,
                                   type1, type2, resultType);
  else
    TQvlDataType::Calculate(op, stack.GetStackDataValue(-2), stack.GetStackDataValue(-1), result,
                            type1, type2, resultType);
  // The operands are popped after the calculation, which reads them in place.
  stack.Pop(2);
  stack.Push(resultType) = std::move(result);
}

// The result of a failed op stays as it is. A NULL truth value stays NULL, so its negation is not
// true either.
void TQplInterpreter::Not() {
  TQplValueStack& stack = FMachine->ValueStack();
  Need(1);
  if (IsErrorEmpty(-1)) return;
  const TQvlDataType* type = stack.GetStackDataType(-1);
  const TQvlDataValue& value = stack.GetStackDataValue(-1);
  TQvlDataValue result;
  const TQvlDataType* resultType = type;
  if (type->ColumnType() == kQvlTypeBoolean) {
    // A truth value is negated logically, not bit by bit.
    if (type->IsNull(value))
      type->SetNull(result);
    else
      type->SetInteger(result, type->GetInteger(value) == 0 ? 1 : 0);
  } else {
    resultType = type->GetResultDataType(duoNot);
    if (resultType == nullptr) throw Exception(u"Cannot perform the operation on this data type.");
    resultType->CalculateWith(duoNot, result, value, type);
  }
  stack.Pop(1);
  stack.Push(resultType) = std::move(result);
}

// The result is a plain truth value, not NULL, even if an operand is NULL. "a = b" with a NULL is
// therefore false, and negating it with Not gives true, unlike the negation of a NULL value.
void TQplInterpreter::Compare(uint16_t Op) {
  TQplValueStack& stack = FMachine->ValueStack();
  Need(2);
  if (IsErrorEmpty(-1) || IsErrorEmpty(-2)) {
    stack.Pop(2);
    PushErrorEmpty();
    return;
  }
  const int32_t order =
      TQvlDataType::Compare(stack.GetStackDataValue(-2), stack.GetStackDataValue(-1),
                            stack.GetStackDataType(-2), stack.GetStackDataType(-1), TStrCmpOptions{});
  bool result = false;
  // A NULL makes every comparison false.
  if (order != kQvlCompareNull) {
    switch (Op) {
      case kQplOpEqual: result = order == kQvlCompareEqual; break;
      case kQplOpLess: result = order == kQvlCompareLess; break;
      // Written as "not greater", which is correct only because the NULL case has been sorted out
      // above; the same holds for the other two negated tests.
      case kQplOpLessOrEqual: result = order != kQvlCompareGreater; break;
      case kQplOpGreater: result = order == kQvlCompareGreater; break;
      case kQplOpGreaterOrEqual: result = order != kQvlCompareLess; break;
      default: result = order != kQvlCompareEqual; break;
    }
  }
  stack.Pop(2);
  const TQvlDataType* boolean = FBooleanType;
  boolean->SetInteger(stack.Push(boolean), result ? 1 : 0);
}

void TQplInterpreter::Dereference() {
  TQplValueStack& stack = FMachine->ValueStack();
  Need(1);
  // Fetched before the pop; a value without an object raises an error while the stack is still
  // unchanged.
  TQplObject* object = ObjectAt(-1);
  stack.Pop(1);
  stack.PushObject(object);
}

// ---------------------------------------------------------------------------
// Job printing

void TQplInterpreter::SetPrintingCallbacks(TQplPrintStringProc PrintStringProc,
                                           TQplMeasureStringProc MeasureStringProc,
                                           TQplNewPageProc NewPageProc,
                                           TQplGetSheetSizeProc GetSheetSizeProc,
                                           TQplSetFont SetFontProc) {
  FPrintout->SetPrintingCallbacks(std::move(PrintStringProc), std::move(MeasureStringProc),
                                  std::move(NewPageProc), std::move(GetSheetSizeProc),
                                  std::move(SetFontProc));
}

// Prints page by page. The job's own code runs first, then the footer once for its height, then
// the prologue. As long as text is left over, the page gets its footer and a new page with a
// header follows. The job is looked up before Reset, so an unknown name leaves the interpreter as
// it was.
void TQplInterpreter::PrintJob(const String& JobName, TQPlProgram* QplProgram,
                               TQplContext* Context) {
  const int32_t index = QplProgram != nullptr ? QplProgram->FindUnit(JobName) : -1;
  if (index < 0) throw Exception(u"Job not found");
  auto* job = dynamic_cast<TQplJob*>(QplProgram->GetUnit(index));
  if (job == nullptr) throw Exception(u"Not a job");

  Reset();
  FContext = Context;
  FProgram = QplProgram;
  FCode = QplProgram;
  FDebugMode = tdmRun;
  // No caller looks at the last error here, so engine errors outside a try block end the printing
  // and reach the caller.
  FPropagate = true;
  // The interpreter is detached again however printing ends.
  struct TDetach {
    TQplInterpreter& Owner;
    ~TDetach() {
      Owner.FPropagate = false;
      Owner.FDebugState = tdsNone;
      Owner.FProgram = nullptr;
      Owner.FContext = nullptr;
      Owner.FCode = nullptr;
      Owner.FMachine->Reset();
    }
  } detach{*this};

  TQplPrintout& printout = *FPrintout;
  // A band's code runs from its address until it returns; its components
  // then wait for EndBand.
  auto runBand = [&](TQplBand* Band, int32_t Address) {
    // Starts the band even when it has no code, because EndBand follows in any case.
    printout.StartBand();
    if (Address == 0) return;
    FMachine->SetCurrentAddress(0);
    FMachine->CallJobBand(Band, Address);
    // The previous band's run has ended with the state tdsNone, and RunLoop would return at once
    // without this.
    FDebugState = tdsRunning;
    RunLoop();
    TQplValueStack& stack = FMachine->ValueStack();
    // Nothing may stay on the stack from one band to the next, the result slot of the return
    // included.
    if (stack.StackTop() > 0) stack.Pop(stack.StackTop());
  };
  auto bandAddress = [](const TQplBand* Band) { return Band != nullptr ? Band->Address() : 0; };
  TQplBand* const prologue = job->GetFirstBand(takPrologue);
  TQplBand* const header = job->GetFirstBand(takPageHeader);
  TQplBand* const footer = job->GetFirstBand(takPageFooter);
  auto printFooter = [&] {
    if (footer == nullptr) return;
    printout.StartFooter();
    runBand(footer, footer->Address());
    printout.EndBand();
    printout.EndFooter();
  };

  TQplCurrentPrintoutGuard current(FContext != nullptr ? FContext->Library() : nullptr, printout);
  runBand(nullptr, job->Address());
  printout.EndBand();
  // The reserve for the footer is removed first and set again from the measured height, so the
  // measurement does not depend on an earlier job.
  printout.SetFooterHeight(0);
  if (footer != nullptr) {
    // The footer's code really runs here, though only its height is wanted. Anything else it does
    // happens once more than there are pages.
    printout.StartMeasuring();
    runBand(footer, footer->Address());
    printout.EndBand();
    printout.SetFooterHeight(printout.CurrentPageHeight());
    printout.EndMeasuring();
  }
  runBand(prologue, bandAddress(prologue));
  bool finished = printout.EndBand();
  // EndBand gives false while text is left that does not fit. Text for three pages goes through
  // this loop twice, each round closing one page with its footer; the footer of the third page is
  // printed after the loop.
  while (!finished) {
    printFooter();
    const int64_t pending = printout.PendingWork();
    printout.NewPage();
    runBand(header, bandAddress(header));
    finished = printout.EndBand();
    // A fresh page that takes none of the waiting text never will: every
    // following page would be the same.
    if (!finished && printout.PendingWork() >= pending)
      throw EQvlEngine(kMsgPageFull, platform::rtl::FormatArgs{});
  }
  printFooter();
}

// The six values are, from the lowest, name, face, size, bold, italic and underline. NULL or the
// result of a failed op counts as 0 for a number or flag, and a failed text becomes empty.
void TQplInterpreter::DefineFont() {
  TQplValueStack& stack = FMachine->ValueStack();
  Need(6);
  auto text = [&](int32_t Delta) {
    const TQvlDataType* type = stack.GetStackDataType(Delta);
    return IsErrorEmpty(Delta) ? String() : type->ConvertToString(stack.GetStackDataValue(Delta));
  };
  auto integer = [&](int32_t Delta) -> int64_t {
    const TQvlDataType* type = stack.GetStackDataType(Delta);
    const TQvlDataValue& value = stack.GetStackDataValue(Delta);
    return IsErrorEmpty(Delta) || type->IsNull(value) ? 0 : type->GetInteger(value);
  };
  TQplFont font;
  font.Name = text(-6);
  font.FaceName = text(-5);
  font.Size = static_cast<int16_t>(integer(-4));
  font.Bold = integer(-3) != 0;
  font.Italic = integer(-2) != 0;
  font.Underline = integer(-1) != 0;
  stack.Pop(6);
  FPrintout->AddFont(font);
}

void TQplInterpreter::AddText(int32_t& Position) {
  TQplMachine& machine = *FMachine;
  TQplValueStack& stack = machine.ValueStack();
  const uint16_t justification = FCode->ExtractWord(Position);
  machine.SetCurrentAddress(Position);
  Need(2);
  // Checked before the cast, because a number beyond the last justification would be no value of
  // the enumeration.
  if (justification > tjuTab) Defect();
  const String text =
      IsErrorEmpty(-2) ? String() : stack.GetStackDataType(-2)->ConvertToString(stack.GetStackDataValue(-2));
  // The width is optional: NULL or the result of a failed op gives 0.
  int64_t width = 0;
  if (!IsErrorEmpty(-1) && !stack.GetStackDataType(-1)->IsNull(stack.GetStackDataValue(-1)))
    width = stack.GetStackDataType(-1)->GetInteger(stack.GetStackDataValue(-1));
  stack.Pop(2);
  FPrintout->AddTextComponent(text, static_cast<TQplJustification>(justification), 0, 0,
                              static_cast<int32_t>(width));
}

// ---------------------------------------------------------------------------
// Table loops and select

std::unique_ptr<TQplTableLoop> TQplInterpreter::CreateLoop(const std::vector<TQvlRltnIdx>& Relations,
                                                           int32_t ConditionStart,
                                                           int32_t ConditionEnd) {
  // The loop reads through accessors of its own but takes its relations from the catalog of the
  // context, so without one no loop can be made. The numbers are checked here, before the
  // constructor asks the catalog for them.
  TQvlAccessorSet* accessors = ContextAccessors();
  if (accessors == nullptr || accessors->Catalog() == nullptr) Defect();
  for (const TQvlRltnIdx rltnIdx : Relations)
    if (rltnIdx < 1 || rltnIdx > kMaxRltnIdx) Defect();
  return std::make_unique<TLoop>(*this, accessors->Catalog(), Relations, ConditionStart, ConditionEnd);
}

// The code of a loop is the list of relations, the condition, a next-row op with its jump, and the
// body. This op only prepares the loop and goes on at the next-row op, so the first row is fetched
// in the same way as the later ones.
void TQplInterpreter::OpenTableLoop(int32_t& Position) {
  TQplMachine& machine = *FMachine;
  const uint16_t count = FCode->ExtractWord(Position);
  if (count == 0) Defect();
  std::vector<TQvlRltnIdx> relations;
  for (uint16_t i = 0; i < count; ++i)
    relations.push_back(static_cast<TQvlRltnIdx>(FCode->ExtractWord(Position)));
  // After the list Position is at the condition, whose end must be the next-row op; anything else
  // means that the scan stopped inside a condition it does not understand.
  const int32_t conditionEnd = ConditionEnd(Position);
  int32_t next = conditionEnd;
  if (FCode->ExtractPCode(next) != kQplOpNextRow) Defect();
  std::unique_ptr<TQplTableLoop> loop = CreateLoop(relations, Position, conditionEnd);
  machine.SetCurrentAddress(conditionEnd);
  machine.EnterLoop(std::move(loop));
}

// With the op at 50, the jump starts at 52 and ends at 58. If there is a row, the run continues at
// 58 with the body; with an offset of 30 the last row leads to 88, behind the loop.
void TQplInterpreter::NextRow(int32_t& Position) {
  TQplMachine& machine = *FMachine;
  int32_t p = Position;
  if (FCode->ExtractPCode(p) != kQplOpJump) Defect();
  const int32_t offset = FCode->ExtractLongInt(p);
  TQplTableLoop* loop = machine.GetActiveLoop();
  if (loop == nullptr) Defect();
  machine.SetCurrentAddress(Position);
  if (loop->FindNext()) {
    machine.SetCurrentAddress(p);
  } else {
    // The loop is left before the jump out, so that the code behind it reads the outer loops'
    // accessors again.
    machine.LeaveLoop();
    machine.SetCurrentAddress(p + offset);
  }
}

// The assignment and the pop between expression and condition are not executed; they are only read
// to learn the target, which must be a local variable without indexes. The expression runs for
// each row that meets the condition, so its errors and effects count for all of them.
void TQplInterpreter::SelectInto(int32_t& Position) {
  TQplMachine& machine = *FMachine;
  TQplValueStack& stack = machine.ValueStack();
  const int32_t expressionStart = Position;
  const int32_t expressionEnd = ConditionEnd(Position);
  int32_t p = expressionEnd;
  if (FCode->ExtractPCode(p) != kQplOpAssign || FCode->ExtractWord(p) != 2) Defect();
  const uint16_t index = FCode->ExtractWord(p);
  if (FCode->ExtractWord(p) != 0 || FCode->ExtractPCode(p) != kQplOpPop) Defect();
  FCode->ExtractWord(p);
  const auto rltnIdx = static_cast<TQvlRltnIdx>(FCode->ExtractWord(p));
  const int32_t conditionStart = p;
  const int32_t conditionEnd = ConditionEnd(p);
  // Moved behind the whole instruction before any row is read.
  machine.SetCurrentAddress(conditionEnd);
  TQplProcedure* procedure = machine.ActiveProcedure();
  if (procedure == nullptr || index >= procedure->LocalVariableCount() ||
      expressionStart == expressionEnd)
    Defect();
  // The expression's value on the last row that satisfies the condition.
  machine.EnterLoop(CreateLoop({rltnIdx}, conditionStart, conditionEnd));
  const int32_t loopDepth = machine.LoopDepth();
  const int32_t top = stack.StackTop();
  // Leaves the loop on every way out, including an error raised by the condition or the
  // expression.
  struct TLeave {
    TQplMachine& Machine;
    int32_t Depth;
    ~TLeave() { Machine.UnwindLoops(Depth - 1); }
  } leave{machine, loopDepth};
  bool found = false;
  while (machine.GetActiveLoop()->FindNext()) {
    // The value of the previous row gives way to the new one, so at most one is kept. Rows with 4,
    // 7 and 9 store 9.
    if (found) stack.Pop(1);
    RunRange(expressionStart, expressionEnd);
    if (stack.StackTop() != top + 1) Defect();
    found = true;
  }
  // RunRange has left the address at the end of the expression, so it is set once more.
  machine.SetCurrentAddress(conditionEnd);
  // Without a matching row the variable keeps its value.
  if (!found) return;
  TQplVariable* variable = procedure->GetLocalVariable(index);
  AssignValue(*variable->GetDataValuePtr(), variable->DataType(), stack.GetStackDataValue(-1),
              stack.GetStackDataType(-1));
  stack.Pop(1);
}

}  // namespace engine
