// The procedural language's interpreter: runs p-code on a machine. It runs
// whole procedures of a compiled program (with a debugger's break points at
// statement markers) and evaluates the token streams of calculated columns,
// filters and statement blocks. Every operand and stack depth is checked, so
// a damaged token stream fails with "Program is defect" and never reads
// outside the code or the stack.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "engine/sql/pl/QPlProgram.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QplFileObject.h"
#include "engine/sql/pl/QplMachine.h"
#include "engine/sql/pl/QplPrintout.h"

namespace engine {

class TQplClass;
class TQplModule;
class TQplProcedure;
class TQplVariable;
class TQvlCatalog;
class TQvlSqlVariableList;

enum TQplDebugMode : uint8_t { tdmNone, tdmRun, tdmTraceInto, tdmStepOver };
enum TQplDebugState : uint8_t { tdsNone, tdsRunning, tdsBreaked, tdsHalted };

// Deepest nesting of evaluations (a calculated column whose code reads a
// calculated column ...); deeper raises EQvlEngine 60.
inline constexpr int32_t kQplMaxEvaluationDepth = 64;

class TQplInterpreter final : public IQplInterpreter {
 public:
  TQplInterpreter();
  ~TQplInterpreter() override;
  TQplInterpreter(const TQplInterpreter&) = delete;
  TQplInterpreter& operator=(const TQplInterpreter&) = delete;

  // Machine reset, state tdsNone, program and context detached.
  void Reset();

  // Prepares ProcedureName of the first of the comma-separated modules
  // AccessibleUnits that has one: its locals get their defaults and its
  // parameters their types' defaults. "Unit \"%s\" not found." for a name
  // that is no module, "Procedure \"%s\" not found." when none has it.
  void StartProcedure(const String& ProcedureName, TQplContext* Context, TQPlProgram* QplProgram,
                      const String& AccessibleUnits);
  // Runs until the procedure ends or, in trace or step-over mode, the next
  // statement marker. Engine errors outside a try block are recorded as the
  // last error and the run goes on.
  void Run(TQplDebugMode DebugMode);

  // Evaluations of a token stream; engine errors propagate. One value must
  // remain (161 otherwise); it is converted into ResultType when one is
  // given. Returns the value's type before conversion.
  const TQvlDataType* EvaluateScalarExpression(int32_t ObjectId, const AnsiString& TokenStream,
                                               TQplContext* Context, TQvlDataValue& ResultValue,
                                               const TQvlDataType* ResultType);
  // True when the remaining value's integer is not 0.
  bool EvaluateBooleanExpression(int32_t ObjectId, const AnsiString& TokenStream,
                                 TQplContext* Context, TQvlRltnIdxSet& RltnIdxs);
  // The value stack must be empty afterwards (161 otherwise).
  void EvaluateStatements(int32_t ObjectId, const AnsiString& TokenStream,
                          IQplContext& Context) override;
  void SetCancelSource(const TQvlServices* Services) override { FCancelSource = Services; }

  // The program evaluations append their code to (its procedures may then
  // be called); none: each evaluation wraps its stream alone.
  void SetProgram(TQPlProgram* QplProgram) { FProgram = QplProgram; }
  // Runs the text of one SQL statement on a catalog with the given
  // parameters (raising on failure); installed by the SQL layer, which the
  // language layer cannot reach itself.
  using TSqlStatementRunner =
      std::function<void(TQvlCatalog& Catalog, const String& Text, const TQvlSqlVariableList& Parameters)>;
  void SetSqlStatementRunner(TSqlStatementRunner Runner) { FSqlStatementRunner = std::move(Runner); }
  TQPlProgram* Program() const { return FProgram; }
  TQplContext* Context() const { return FContext; }
  TQplMachine& Machine() { return *FMachine; }
  TQplPrintout& Printout() { return *FPrintout; }
  // Prints the report job JobName of the program on the print-out: the
  // leading text, the page footer once measured, the prologue, then page
  // breaks (footer, new page, header) until every component is laid out, and
  // the last page's footer. The print-out is the library's current one
  // meanwhile. Plain exceptions "Job not found" and "Not a job"; EQvlEngine 79
  // when a fresh page cannot take any of the waiting text. Errors of the
  // bands' code propagate. The context serves the dot procedures and columns
  // the bands use; its library holds the current print-out.
  void PrintJob(const String& JobName, TQPlProgram* QplProgram, TQplContext* Context = nullptr);
  void SetPrintingCallbacks(TQplPrintStringProc PrintStringProc,
                            TQplMeasureStringProc MeasureStringProc, TQplNewPageProc NewPageProc,
                            TQplGetSheetSizeProc GetSheetSizeProc, TQplSetFont SetFontProc);
  TQplDebugState DebugState() const { return FDebugState; }
  TQplDebugMode DebugMode() const { return FDebugMode; }
  // The last statement marker's unit number and line.
  void GetCurrentSourceLocation(int32_t& UnitId, int32_t& LineNo) const;

  // Objects the running code made (file objects): each is closed when the
  // run or evaluation that made it ends; the depth to adopt them at is the
  // evaluation depth (0 outside evaluations).
  TQplRunObjects& RunObjects() { return FRunObjects; }
  int32_t EvaluationDepth() const { return FEvaluationDepth; }

  // The last engine error a run recorded instead of raising (code 0: none).
  int16_t LastErrorCode() const { return FLastErrorCode; }
  const String& LastErrorMessage() const { return FLastErrorMessage; }

 private:
  class TEvaluation;
  class TLoop;

  // The run loop proper.
  void RunLoop();
  // Whether the cancel source's statement must end.
  bool Cancelled() const;
  void EndCancelledRun();
  // Runs instructions from the current address on without the value stack
  // while they are jumps, statement markers, or comparisons (with a popping
  // jump) or increments of an integer variable by an integer literal.
  void RunFast();
  // The variable an op 2, 3, 6 or 7 names; none when there is none such.
  TQplVariable* FastVariable(uint16_t Op, uint16_t Index);
  // Executes the op at the current address.
  void Step();
  // Runs the ops from Start until the address reaches End (a condition).
  void RunRange(int32_t Start, int32_t End);
  // An engine error raised by the op at OpAddress.
  void HandleEngineError(const EQvlEngine& Error, uint16_t Op, int32_t OpAddress,
                         int32_t StackBefore);
  // What the op removes and leaves on the value stack.
  void StackEffect(uint16_t Op, int32_t OpAddress, int32_t& Pops, int32_t& Pushes) const;
  void RecordLastError(const EQvlEngine& Error);
  bool PendingErrorAt(int32_t Address) const;
  // The condition from Start to End on the current records.
  bool TestCondition(int32_t Start, int32_t End);
  // The address after the instruction at Position.
  int32_t InstructionEnd(int32_t Position) const;
  // The address after the try block's matching op 26; 0 when none.
  int32_t FindTryEnd(int32_t TryAddress) const;

  // Runs TokenStream as one evaluation; the value stack is left for the
  // caller to read before TEvaluation ends.
  void RunTokenStream(const AnsiString& TokenStream, TQplContext* Context);

  // --- Ops -------------------------------------------------------------------
  void PushVariable(uint16_t Op, int32_t& Position);
  void Assign(int32_t& Position);
  void CallUser(int32_t& Position);
  void CallLibrary(int32_t& Position);
  void CallDotProcedure(int32_t& Position);
  void PushColumn(int32_t& Position);
  void Choice(int32_t& Position);
  void ReturnFromProcedure();
  void Binary(uint16_t Op);
  void Compare(uint16_t Op);
  void Not();
  void OpenTableLoop(int32_t& Position);
  void NextRow(int32_t& Position);
  void SelectInto(int32_t& Position);
  void Dereference();
  void DefineFont();
  void AddText(int32_t& Position);

  // --- Helpers ---------------------------------------------------------------
  [[noreturn]] static void Defect();
  void Need(int32_t Count) const;
  TQvlAccessor* FindAccessor(TQvlRltnIdx RltnIdx) const;
  TQplModule* ActiveModule() const;
  TQvlAccessorSet* ContextAccessors() const;
  // The end of the condition ops from Position on (and, or, not, jumps,
  // comparisons, arithmetic, literals, columns, variables by value).
  int32_t ConditionEnd(int32_t Position) const;
  bool IsTrue(int32_t Delta);
  // The object of the class value at Delta; 133 for none.
  TQplObject* ObjectAt(int32_t Delta);
  bool IsErrorEmpty(int32_t Delta);
  void PushErrorEmpty() { FMachine->ValueStack().PushEmpty(); }
  // Source into Target of TargetType (converted); an error's empty value
  // empties Target.
  void AssignValue(TQvlDataValue& Target, const TQvlDataType* TargetType,
                          const TQvlDataValue& Source, const TQvlDataType* SourceType);
  std::unique_ptr<TQplTableLoop> CreateLoop(const std::vector<TQvlRltnIdx>& Relations,
                                            int32_t ConditionStart, int32_t ConditionEnd);

  TQplContext* FContext = nullptr;
  TSqlStatementRunner FSqlStatementRunner;
  std::unique_ptr<TQplMachine> FOwnMachine;
  // The machine running now: the own one, or a pooled one of an evaluation.
  TQplMachine* FMachine;
  TQPlProgram* FProgram = nullptr;
  std::unique_ptr<TQplPrintout> FPrintout;
  TQplDebugMode FDebugMode = tdmRun;
  int32_t FStepOverStackLevel = 0;
  TQplDebugState FDebugState = tdsNone;
  int32_t FCurrentUnitId = 0;
  int32_t FCurrentLineNo = 0;

  // Machines and code buffers of nested evaluations, one per level, reused.
  struct TLevel {
    std::unique_ptr<TQplMachine> Machine;
    std::unique_ptr<TQPlProgram> Code;
  };
  std::vector<TLevel> FLevels;
  int32_t FEvaluationDepth = 0;
  // The running evaluation's code: the program wrapped around its stream or
  // the attached one, and the base its op 25 addresses are relative to.
  TQPlProgram* FCode = nullptr;
  int32_t FStreamBase = 0;
  // Set while an evaluation runs: engine errors outside try blocks propagate.
  bool FPropagate = false;
  const TQvlServices* FCancelSource = nullptr;  // not owned

  // A try block without except part re-raises its error at its continue
  // address once the finally part ran.
  struct TPendingError {
    int32_t Address;
    int32_t CallDepth;
    std::exception_ptr Error;
  };
  std::vector<TPendingError> FPendingErrors;

  // Types the ops use, looked up once.
  const TQvlDataType* FIntegerType;
  const TQvlDataType* FBooleanType;
  const TQvlDataType* FEmptyType;
  // Result types of binary operations met so far.
  struct TResultTypeEntry {
    int32_t Op = -1;
    const TQvlDataType* Type1 = nullptr;
    const TQvlDataType* Type2 = nullptr;
    const TQvlDataType* Result = nullptr;
    // The type whose CalculateWith calculates; none: no type can.
    const TQvlDataType* Performer = nullptr;
  };
  std::array<TResultTypeEntry, 32> FResultTypes{};
  // Types of the literal codes read so far.
  TQplLiteralTypes FLiteralTypes{};
  // Whether integer values have the layout the fast instructions read: a
  // set null byte, then the Int64 little-endian.
  bool FFastIntegers = false;
  // The last local variable the fast instructions looked up.
  TQplProcedure* FFastProcedure = nullptr;
  uint16_t FFastIndex = 0;
  TQplVariable* FFastVariable = nullptr;

  int16_t FLastErrorCode = 0;
  String FLastErrorMessage;
  TQplRunObjects FRunObjects;
};

}  // namespace engine
