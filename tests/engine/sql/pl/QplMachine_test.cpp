// Tests of the machine's stacks and their limits.

#include "engine/sql/pl/QplMachine.h"

#include <gtest/gtest.h>

#include "engine/sql/pl/QplProcedure.h"
#include "platform/rtl/Exception.h"

namespace engine {
namespace {

using platform::rtl::Exception;

// Drives the machine directly, without an interpreter, to check the limits of its stacks and the
// way a call finds its parameters. Arguments are pushed before the call, and the active
// procedure's parameter count tells where they begin. Return goes back to the address that was
// current at the call. The loop class here has no rows and serves only to fill the loop stack.
class TNoRows : public TQplTableLoop {
 public:
  TQvlAccessor* GetAccessor(TQvlRltnIdx) const override { return nullptr; }
  bool FindNext() override { return false; }
};

// Gives the text (none) when nothing is raised, so a missing overflow shows up as a readable
// mismatch.
String MessageOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const Exception& e) {
    return e.Message();
  }
  return u"(none)";
}

TEST(QplMachine, StacksAreBounded) {
  TQplMachine machine;
  TQplProcedure procedure(1, u"p", nullptr, {}, u"");
  procedure.SetAddress(7);
  // Fills the call stack exactly to its limit, so these calls must all succeed and only the next
  // may fail.
  for (int32_t i = 0; i < kQplMaxCallFrames; ++i) machine.CallUserProcedure(&procedure);
  EXPECT_EQ(machine.CurrentAddress(), 7);
  EXPECT_EQ(MessageOf([&] { machine.CallUserProcedure(&procedure); }), u"Stack overflow");
  // Calls of job bands take their frames from the same stack as procedures, so they are refused as
  // well.
  EXPECT_EQ(MessageOf([&] { machine.CallJobBand(nullptr, 3); }), u"Stack overflow");

  for (int32_t i = 0; i < kQplMaxTryBlocks; ++i) machine.EnterTryBlock(1, 2);
  EXPECT_EQ(MessageOf([&] { machine.EnterTryBlock(1, 2); }), u"Stack overflow");

  for (int32_t i = 0; i < kQplMaxLoops; ++i) machine.EnterLoop(std::make_unique<TNoRows>());
  EXPECT_EQ(MessageOf([&] { machine.EnterLoop(std::make_unique<TNoRows>()); }),
            u"Stack overflow: Too many open loops");

  // All three stacks are full at this point, so the zeros below show that each one is emptied.
  machine.Reset();
  EXPECT_EQ(machine.CallDepth(), 0);
  EXPECT_EQ(machine.TryDepth(), 0);
  EXPECT_EQ(machine.LoopDepth(), 0);
  EXPECT_EQ(machine.CurrentAddress(), 0);
}

TEST(QplMachine, CallsReturnAndFindTheirParameters) {
  TQplMachine machine;
  TQplProcedure procedure(1, u"p", nullptr, {}, u"");
  TQplParameterList parameters;
  parameters.push_back(std::make_unique<TQplParameter>(u"a", tppIn, nullptr));
  parameters.push_back(std::make_unique<TQplParameter>(u"b", tppIn, nullptr));
  procedure.SetParameters(std::move(parameters));
  procedure.SetAddress(40);
  // This value belongs to no parameter. It shows that indexes are counted from the top: with three
  // values and two parameters, the first parameter lies at 3 - 2 = 1.
  machine.ValueStack().PushInteger(5);
  machine.ValueStack().PushInteger(10);
  machine.ValueStack().PushInteger(20);
  // Stands for the place of the call; the call jumps to 40, and Return has to bring back 12.
  machine.SetCurrentAddress(12);
  machine.CallUserProcedure(&procedure);
  EXPECT_EQ(machine.ActiveProcedure(), &procedure);
  EXPECT_EQ(machine.ParameterStackIndex(0), 1) << "the first parameter lowest";
  EXPECT_EQ(machine.ParameterStackIndex(1), 2);
  EXPECT_EQ(machine.ParameterStackIndex(2), -1);
  const TQvlDataType* type = machine.GetParameterDataType(1);
  EXPECT_EQ(type->GetInteger(*machine.GetParameterDataValue(1)), 20);
  machine.Return();
  EXPECT_EQ(machine.CurrentAddress(), 12);
  EXPECT_EQ(machine.ActiveProcedure(), nullptr);
  EXPECT_EQ(machine.GetParameterDataValue(0), nullptr);
}

TEST(QplMachine, ParametersBelowTheStackAreNone) {
  TQplMachine machine;
  TQplProcedure procedure(1, u"p", nullptr, {}, u"");
  TQplParameterList parameters;
  parameters.push_back(std::make_unique<TQplParameter>(u"a", tppIn, nullptr));
  procedure.SetParameters(std::move(parameters));
  // The procedure has one parameter but the stack is empty, so its place would lie below the
  // bottom.
  machine.CallUserProcedure(&procedure);
  EXPECT_EQ(machine.ParameterStackIndex(0), -1) << "called without its argument";
}

}  // namespace
}  // namespace engine
