// The run-time machine of the procedural language: the call, try and loop
// stacks and the value stack. Each stack is bounded, so endless recursion or
// nesting ends with a plain "Stack overflow" error instead of exhausting
// memory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/pl/QplValueStack.h"
#include "engine/storage/schema/QvlLanguageServices.h"

namespace engine {

class TQplBand;
class TQplModule;
class TQplProcedure;

// Limits of the three stacks (entries in use).
inline constexpr int32_t kQplMaxCallFrames = 10000;
inline constexpr int32_t kQplMaxTryBlocks = 10000;
inline constexpr int32_t kQplMaxLoops = 100;
// Values on the value stack; a damaged program that pushes without end
// stops here with "Stack overflow".
inline constexpr int32_t kQplMaxValues = 1000000;

// A running procedure or report band.
struct TQplCallFrame {
  TQplProcedure* Procedure = nullptr;  // none for a band
  TQplBand* Band = nullptr;
  TQplModule* Module = nullptr;        // the procedure's module (its globals)
  int32_t StackTop = 0;                // value-stack top at the call
  int32_t ReturnAddress = 0;
  int32_t LoopTop = 0;                 // open loops at the call
  int32_t TryTop = 0;                  // open try blocks at the call
};

// An open try block and the depths a catch returns to.
struct TQplTryBlock {
  int32_t CallLevel = 0;  // call frames in use when the block was opened
  int32_t ExceptAddress = 0;
  int32_t ContinueAddress = 0;
  int32_t TryAddress = 0;  // address of the op that opened it
  int32_t StackTop = 0;
  int32_t LoopTop = 0;
};

// An open table loop: the combinations of the current records of its
// accessors, filtered by a condition the interpreter evaluates.
class TQplTableLoop {
 public:
  virtual ~TQplTableLoop() = default;
  // The accessor of RltnIdx in the loop; none when the loop has none.
  virtual TQvlAccessor* GetAccessor(TQvlRltnIdx RltnIdx) const = 0;
  // Moves to the next combination that satisfies the condition; false at
  // the end.
  virtual bool FindNext() = 0;
};

class TQplMachine final : public IQplMachine {
 public:
  TQplMachine();
  ~TQplMachine() override;
  TQplMachine(const TQplMachine&) = delete;
  TQplMachine& operator=(const TQplMachine&) = delete;

  // Empties all stacks (room for 1000 frames), address 0.
  void Reset();
  // Empties all stacks but keeps their room (a pooled machine between
  // evaluations).
  void Clear();

  // Pushes a frame (stack top, return address = current address) and
  // continues at the procedure's address. "Stack overflow" when full.
  void CallUserProcedure(TQplProcedure* QplProcedure, TQplModule* Module = nullptr);
  // A frame without procedure; continues at Address.
  void CallJobBand(TQplBand* Band, int32_t Address);
  // Pops the frame and continues at its return address.
  void Return();
  int32_t CallDepth() const { return static_cast<int32_t>(FCallStack.size()); }
  // The top frame; none when no procedure runs.
  const TQplCallFrame* TopFrame() const { return FCallStack.empty() ? nullptr : &FCallStack.back(); }
  // Drops frames down to Depth (a catch).
  void UnwindCalls(int32_t Depth);

  void EnterTryBlock(int32_t ExceptAddress, int32_t ContinueAddress, int32_t TryAddress = 0);
  void LeaveTryBlock();
  int32_t TryDepth() const { return static_cast<int32_t>(FTryStack.size()); }
  // The innermost block; none when no block is open.
  const TQplTryBlock* ActiveTryBlock() const { return FTryStack.empty() ? nullptr : &FTryStack.back(); }
  void UnwindTryBlocks(int32_t Depth);

  // "Stack overflow: Too many open loops" when 100 are open.
  void EnterLoop(std::unique_ptr<TQplTableLoop> Loop);
  // Frees the innermost loop.
  void LeaveLoop();
  TQplTableLoop* GetActiveLoop() const { return FLoopStack.empty() ? nullptr : FLoopStack.back().get(); }
  int32_t LoopDepth() const { return static_cast<int32_t>(FLoopStack.size()); }
  // The loop Depth levels below the innermost (0: the innermost).
  TQplTableLoop* GetLoop(int32_t Index) const { return FLoopStack[static_cast<size_t>(Index)].get(); }
  void UnwindLoops(int32_t Depth);

  // Procedure of the top frame; none without frames or in a band.
  TQplProcedure* ActiveProcedure() const;
  // Value-stack index (0-based from the bottom) of parameter ParameterIdx
  // of the running procedure; -1 when there is none such.
  int32_t ParameterStackIndex(int32_t ParameterIdx) const;
  const TQvlDataType* GetParameterDataType(int32_t ParameterIdx);
  TQvlDataValue* GetParameterDataValue(int32_t ParameterIdx);

  void StepBack() { FCurrentAddress -= 2; }
  int32_t CurrentAddress() const { return FCurrentAddress; }
  void SetCurrentAddress(int32_t Address) { FCurrentAddress = Address; }
  TQplValueStack& ValueStack() { return FValueStack; }

 private:
  std::vector<TQplCallFrame> FCallStack;
  std::vector<TQplTryBlock> FTryStack;
  std::vector<std::unique_ptr<TQplTableLoop>> FLoopStack;
  TQplValueStack FValueStack;
  int32_t FCurrentAddress = 0;
};

}  // namespace engine
