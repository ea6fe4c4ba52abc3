// The interpreter's machine: call, try, loop and value stacks.

#include "engine/sql/pl/QplMachine.h"

#include "engine/sql/pl/QplProcedure.h"
#include "engine/sql/pl/QplUnit.h"
#include "platform/rtl/Exception.h"

namespace engine {

namespace {

// Keeps the state of a running program: the current address and the stacks of calls, try blocks,
// loops and values. Each call and try block records how deep the other stacks were, and the caller
// uses those depths with the Unwind methods, as nothing here cuts the other stacks back by itself.
// Limits are tested before a push, so an overflow error leaves the stacks and the address as they
// were.
constexpr char16_t kMachineStackOverflow[] = u"Stack overflow";
constexpr char16_t kTooManyLoops[] = u"Stack overflow: Too many open loops";
// Starting room, not a limit: the vector grows beyond it, which moves the frames, so a pointer
// from TopFrame must not be kept across a call.
constexpr size_t kInitialFrames = 1000;

}  // namespace

TQplMachine::TQplMachine() { FCallStack.reserve(kInitialFrames); }

TQplMachine::~TQplMachine() = default;

void TQplMachine::Reset() {
  FLoopStack.clear();
  FTryStack.clear();
  FCallStack.clear();
  FCallStack.reserve(kInitialFrames);
  FValueStack.Reset();
  FCurrentAddress = 0;
}

void TQplMachine::Clear() {
  FLoopStack.clear();
  FTryStack.clear();
  FCallStack.clear();
  // Popping as many values as the stack holds empties it without the full Reset.
  FValueStack.Pop(FValueStack.StackTop());
  FCurrentAddress = 0;
}

void TQplMachine::CallUserProcedure(TQplProcedure* QplProcedure, TQplModule* Module) {
  // Frame 10000 still fits; the next call throws.
  if (FCallStack.size() >= static_cast<size_t>(kQplMaxCallFrames))
    throw platform::rtl::Exception(kMachineStackOverflow);
  // The caller has pushed the arguments by now, so they lie just below the recorded top, where
  // ParameterStackIndex looks for them. The current address must be saved before the next
  // statement replaces it.
  FCallStack.push_back({QplProcedure, nullptr, Module, FValueStack.StackTop(), FCurrentAddress,
                        LoopDepth(), TryDepth()});
  FCurrentAddress = QplProcedure->Address();
}

void TQplMachine::CallJobBand(TQplBand* Band, int32_t Address) {
  if (FCallStack.size() >= static_cast<size_t>(kQplMaxCallFrames))
    throw platform::rtl::Exception(kMachineStackOverflow);
  // With no procedure in the frame, parameter lookups in a band give -1.
  FCallStack.push_back(
      {nullptr, Band, nullptr, FValueStack.StackTop(), FCurrentAddress, LoopDepth(), TryDepth()});
  FCurrentAddress = Address;
}

void TQplMachine::Return() {
  if (FCallStack.empty()) {
    FCurrentAddress = 0;
    return;
  }
  // Only the frame goes; values, loops and try blocks stay. Whoever needs the frame's recorded
  // depths must read them before this call.
  FCurrentAddress = FCallStack.back().ReturnAddress;
  FCallStack.pop_back();
}

// Leaves the current address alone, so a catch has to set it separately. A Depth at or above the
// present one changes nothing.
void TQplMachine::UnwindCalls(int32_t Depth) {
  while (CallDepth() > Depth) FCallStack.pop_back();
}

void TQplMachine::EnterTryBlock(int32_t ExceptAddress, int32_t ContinueAddress,
                                int32_t TryAddress) {
  if (FTryStack.size() >= static_cast<size_t>(kQplMaxTryBlocks))
    throw platform::rtl::Exception(kMachineStackOverflow);
  FTryStack.push_back({CallDepth(), ExceptAddress, ContinueAddress, TryAddress,
                       FValueStack.StackTop(), LoopDepth()});
}

void TQplMachine::LeaveTryBlock() {
  if (!FTryStack.empty()) FTryStack.pop_back();
}

void TQplMachine::UnwindTryBlocks(int32_t Depth) {
  while (TryDepth() > Depth) FTryStack.pop_back();
}

void TQplMachine::EnterLoop(std::unique_ptr<TQplTableLoop> Loop) {
  // On this error the refused loop is freed with the parameter that owns it.
  if (FLoopStack.size() >= static_cast<size_t>(kQplMaxLoops))
    throw platform::rtl::Exception(kTooManyLoops);
  FLoopStack.push_back(std::move(Loop));
}

void TQplMachine::LeaveLoop() {
  if (!FLoopStack.empty()) FLoopStack.pop_back();
}

// Frees the innermost loop first.
void TQplMachine::UnwindLoops(int32_t Depth) {
  while (LoopDepth() > Depth) FLoopStack.pop_back();
}

TQplProcedure* TQplMachine::ActiveProcedure() const {
  return FCallStack.empty() ? nullptr : FCallStack.back().Procedure;
}

int32_t TQplMachine::ParameterStackIndex(int32_t ParameterIdx) const {
  const TQplCallFrame* frame = TopFrame();
  if (frame == nullptr || frame->Procedure == nullptr) return -1;
  const int32_t count = frame->Procedure->ParameterCount();
  if (ParameterIdx < 0 || ParameterIdx >= count) return -1;
  // With three parameters and a recorded top of 10 they occupy 7, 8 and 9, so parameter 0 is at 7
  // and parameter 2 at 9.
  const int32_t index = frame->StackTop - count + ParameterIdx;
  // The stack may have shrunk since the call, so the index is checked against the present top too.
  return index >= 0 && index < FValueStack.StackTop() ? index : -1;
}

const TQvlDataType* TQplMachine::GetParameterDataType(int32_t ParameterIdx) {
  const int32_t index = ParameterStackIndex(ParameterIdx);
  if (index < 0) return nullptr;
  // The value stack counts from its top here: index 7 with 12 values becomes -5, and -1 is the
  // topmost value.
  return FValueStack.GetStackDataType(index - FValueStack.StackTop());
}

TQvlDataValue* TQplMachine::GetParameterDataValue(int32_t ParameterIdx) {
  const int32_t index = ParameterStackIndex(ParameterIdx);
  if (index < 0) return nullptr;
  return &FValueStack.GetStackDataValue(index - FValueStack.StackTop());
}

}  // namespace engine
