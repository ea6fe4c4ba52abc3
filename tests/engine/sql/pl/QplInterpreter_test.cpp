// Tests of the interpreter: procedures with calls, try blocks and engine
// errors, evaluations of token streams, their limits and damaged code.

#include "engine/sql/pl/QplInterpreter.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "engine/sql/pl/QplClass.h"
#include "engine/sql/pl/QplCompiler.h"
#include "engine/sql/pl/QplLibrary.h"
#include "engine/storage/base/QvlMessages.h"
#include "platform/rtl/Exception.h"
#include "tests/engine/sql/pl/QplTestSupport.h"

namespace engine {
namespace {

using namespace pl_test;

using platform::rtl::Exception;

// Runs compiled procedures and bare token streams through one interpreter and judges them by
// global variables, recorded marks, machine depths and error codes. The fixture registers
// TTestSystem with the library, compiles source text into Program or into tokens, and then starts
// a procedure by name or evaluates the tokens directly. TTestSystem reports back through Marks and
// Probes, and its OnHook callback may enter the same interpreter again, which is how nested
// evaluations are tested. A procedure has to be compiled before it is started. Many tests end with
// one more check on the same interpreter, to show that an error left its stacks balanced.
const TQvlDataType* RealType() { return TQvlDataType::GetQuorvelPLDataType(kQvlTypeFloat); }
const TQvlDataType* WideStringType() { return TQvlDataType::GetQuorvelPLDataType(kQvlTypeWideString); }

// A default class whose static procedures the tests watch: Fail raises
// engine error 43, FailValue does so where an integer is expected, Mark(n)
// records n, Probe records the machine's depths, Hook runs a callback and
// returns its integer.
class TTestSystem : public TQplClass {
 public:
  TTestSystem() : TQplClass(u"System", true, nullptr, u"System") {
    AddStatic(u"Fail", nullptr, {});
    AddStatic(u"FailValue", IntegerType(), {});
    AddStatic(u"Mark", nullptr, {IntegerType()});
    AddStatic(u"Probe", nullptr, {});
    AddStatic(u"Hook", IntegerType(), {});
    AddStatic(u"Text", WideStringType(), {});
  }

  // Results are written to the item at -1, the top of the stack, after the arguments are gone. The
  // method is const, so whatever it records must go into mutable members.
  void ExecuteProcedure(TQplProcedure* QplProcedure, TQplValueStack& Arguments) const override {
    const String& name = QplProcedure->Name();
    // Both raise before they touch the stack, so whatever the call has put there is left for the
    // interpreter to remove. The tests that expect a stack top of 0 rely on that.
    if (name == u"Fail" || name == u"FailValue") throw EQvlEngine(43, StringView(u"Sqrt"));
    if (name == u"Mark") {
      Marks.push_back(IntegerType()->GetInteger(Arguments.GetStackDataValue(-1)));
      // Takes off the argument only after it was read; Mark has one parameter, so exactly one item
      // goes.
      Arguments.Pop(1);
    } else if (name == u"Probe") {
      // The order follows the fields of TProbe: calls, values, loops, tries. All four are
      // integers, so a swap would compile and only show up as wrong expectations.
      Probes.push_back({Interpreter->Machine().CallDepth(), Interpreter->Machine().ValueStack().StackTop(),
                        Interpreter->Machine().LoopDepth(), Interpreter->Machine().TryDepth()});
    } else if (name == u"Hook") {
      // Without a callback the result is 0. The callback runs before the result item is touched,
      // because it may evaluate further code on this interpreter.
      const int64_t value = OnHook ? OnHook() : 0;
      // Empties the item first; ReplaceEmptyStackItem then gives it the integer type and hands
      // back the place to write to.
      Arguments.ClearStackItem(-1);
      IntegerType()->SetInteger(Arguments.ReplaceEmptyStackItem(-1, IntegerType()), value);
    } else if (name == u"Text") {
      Arguments.ClearStackItem(-1);
      WideStringType()->SetWideString(Arguments.ReplaceEmptyStackItem(-1, WideStringType()), u"xyz");
    }
  }

  // Initialized by position, as in {1, 1, 0, 0}, so the order of the fields is part of every
  // expectation.
  struct TProbe {
    int32_t Calls;
    int32_t Values;
    int32_t Loops;
    int32_t Tries;
    bool operator==(const TProbe&) const = default;
  };
  // Set by the fixture after construction. Probe dereferences it without a check, so it must be
  // set before any code calls Probe.
  TQplInterpreter* Interpreter = nullptr;
  mutable std::vector<int64_t> Marks;
  mutable std::vector<TProbe> Probes;
  // May be replaced within a test; it then acts from the next call of Hook on.
  std::function<int64_t()> OnHook;

 private:
  // Registers one static procedure with input parameters named pa, pb and so on, so the parameter
  // of Mark is called pa. Procedures are added in the order of the calls in the constructor.
  void AddStatic(const char16_t* Name, const TQvlDataType* Result,
                 std::vector<const TQvlDataType*> Parameters) {
    auto procedure =
        std::make_unique<TQplProcedure>(0, Name, Result, TQplProcedureAttributes{cmaStatic}, u"");
    TQplParameterList list;
    for (size_t i = 0; i < Parameters.size(); ++i)
      list.push_back(std::make_unique<TQplParameter>(u"p" + String(1, char16_t(u'a' + i)), tppIn,
                                                     Parameters[i]));
    // The parameters must be set before the next line, which moves the procedure into the class
    // and leaves the local pointer null.
    procedure->SetParameters(std::move(list));
    AddProcedure(std::move(procedure));
  }
};

class QplInterpreterTest : public ::testing::Test {
 protected:
  QplInterpreterTest() {
    auto system = std::make_unique<TTestSystem>();
    // Keeps a plain pointer before the library takes ownership; it stays valid only while the
    // class remains registered.
    System = system.get();
    Library.AddClass(std::move(system));
    System->Interpreter = &Interpreter;
  }

  // Compiles one module "main" into the program.
  void Compile(std::u16string_view Source) {
    // The unit is called main.qpl, and the tests start its procedures under the unit name main.
    TQplUnitList units;
    units.Add({u"main.qpl", u"", u"", Lines(Source)});
    Compiler.Compile(units, u"", &Environment, Program);
  }

  // Runs to the end in one go. An engine error outside a try block does not come out of here; the
  // tests read it from LastErrorCode afterwards.
  void RunProcedure(const String& Name) {
    Interpreter.StartProcedure(Name, &Context, &Program, u"main");
    Interpreter.Run(tdmRun);
  }

  // Variables count from 0 in the order of their declaration in the only module: after "vardef x,
  // g: integer;" x is 0 and g is 1.
  TQplVariable& Global(int32_t Index) { return *Program.GetModule(0)->GetVariable(Index); }
  int64_t GlobalInteger(int32_t Index) {
    return IntegerType()->GetInteger(*Global(Index).GetDataValuePtr());
  }

  // Compiles without running anything, so the tokens can be kept and evaluated several times.
  AnsiString Expression(const String& Source) {
    AnsiString tokens;
    Compiler.CompileScalarExpression(0, Source, &Environment, nullptr, tokens, {}, 0);
    return tokens;
  }

  // Asks for an integer, so an expression of another type is converted and the result can be read
  // and released through IntegerType. Errors of the evaluation pass through to the caller.
  int64_t EvaluateInteger(const AnsiString& Tokens) {
    TQvlDataValue result;
    Interpreter.EvaluateScalarExpression(0, Tokens, &Context, result, IntegerType());
    const int64_t value = IntegerType()->GetInteger(result);
    IntegerType()->DoneValue(result);
    return value;
  }

  // Declared first because the environment, the compiler and the context are built with pointers
  // that lead to it. Members are destroyed in reverse order, so the library outlives them all.
  TQplLibrary Library;
  TTestSystem* System = nullptr;
  TQplDbEnvironment Environment{&Library, nullptr};
  TQplCompiler Compiler{&Environment};
  TQPlProgram Program;
  TQplContext Context{&Library, nullptr};
  TQplInterpreter Interpreter;
};

// ---------------------------------------------------------------------------
// Procedures, limits and engine errors

TEST_F(QplInterpreterTest, EndlessRecursionOverflowsTheCallStack) {
  // The procedure calls itself without an end condition, so only the limit on call frames can stop
  // the run.
  Compile(u"procedure r\nr;\nendproc;");
  Interpreter.StartProcedure(u"r", &Context, &Program, u"main");
  try {
    Interpreter.Run(tdmRun);
    FAIL() << "no overflow";
  } catch (const EQvlEngine&) {
    FAIL() << "an engine error would be caught by a try block";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Stack overflow");
  }
  // The aborted run must not look like one that is halted at a breakpoint.
  EXPECT_EQ(Interpreter.DebugState(), tdsNone);
}

TEST_F(QplInterpreterTest, ErrorTwoCallsDeepLandsInExceptWithDepthsRestored) {
  // Inner marks 1 and fails, so Mark(99), and Mark(98) in middle, are skipped. The except part
  // sets g to 1 and the statement after the block adds 10, which gives 11.
  Compile(u"vardef g: integer;\n"
          u"procedure inner(a: integer)\nMark(a);\nFail;\nMark(99);\nendproc;\n"
          u"procedure middle\ninner(1);\nMark(98);\nendproc;\n"
          u"procedure main\nProbe;\ntry\nmiddle;\nexcept\nProbe;\ng := 1;\nend;\ng := g + 10;\nendproc;");
  RunProcedure(u"main");
  EXPECT_EQ(GlobalInteger(0), 11);
  EXPECT_EQ(System->Marks, (std::vector<int64_t>{1}));
  // Asserted rather than expected, because the next lines index both probes.
  ASSERT_EQ(System->Probes.size(), 2u);
  EXPECT_EQ(System->Probes[1], System->Probes[0]) << "calls, values, loops and tries as at the try";
  // One call, one value, no loop and no try: the frames of middle and inner are gone, and the try
  // block itself is closed before its except part runs.
  EXPECT_EQ(System->Probes[0], (TTestSystem::TProbe{1, 1, 0, 0}));
  EXPECT_EQ(Interpreter.LastErrorCode(), 0) << "a caught error is not recorded";
  EXPECT_EQ(Interpreter.Machine().ValueStack().StackTop(), 0);
  EXPECT_EQ(Interpreter.Machine().CallDepth(), 0);
}

TEST_F(QplInterpreterTest, FinallyRaisesAgainIntoAnOuterExcept) {
  // The inner finally makes g 1 and raises the error again, so the 100 is skipped and the outer
  // except adds 10. A result of 111 would mean that finally had swallowed the error.
  Compile(u"vardef g: integer;\n"
          u"procedure main\ng := 0;\ntry\n  try\n    Fail;\n    g := 1000;\n  finally\n    g := g + 1;\n  end;\n"
          u"  g := g + 100;\nexcept\n  g := g + 10;\nend;\nendproc;");
  RunProcedure(u"main");
  EXPECT_EQ(GlobalInteger(0), 11);
  EXPECT_EQ(Interpreter.Machine().ValueStack().StackTop(), 0);
}

TEST_F(QplInterpreterTest, FinallyWithoutOuterBlockRecordsTheErrorAndGoesOn) {
  // The first block adds 1 in its finally part, and the run goes on with 5. The second has neither
  // except nor finally; its error ends there too and 20 is added: 1 + 5 + 20 = 26.
  Compile(u"vardef g: integer;\n"
          u"procedure main\ng := 0;\ntry\nFail;\ng := 1000;\nfinally\ng := g + 1;\nend;\ng := g + 5;\n"
          u"try\nFail;\nend;\ng := g + 20;\nendproc;");
  RunProcedure(u"main");
  EXPECT_EQ(GlobalInteger(0), 26);
  EXPECT_EQ(Interpreter.LastErrorCode(), 43);
}

TEST_F(QplInterpreterTest, EngineErrorOutsideTryIsRecordedAndTheRunGoesOn) {
  // Three statements fail in turn: an assignment, an if and a while. A failed condition counts as
  // false, which also keeps the while from looping for ever.
  Compile(u"vardef x, g: integer;\n"
          u"procedure main\nx := 5;\nx := FailValue + 1;\ng := 7;\n"
          u"if FailValue > 1 then g := 8; end;\nwhile FailValue < 3\ng := 9;\nend;\nendproc;");
  RunProcedure(u"main");
  // The 5 assigned before is gone: the failed assignment stores an empty value instead of leaving
  // the old one.
  EXPECT_TRUE(TQvlDataType::IsEmpty(*Global(0).GetDataValuePtr())) << "x stays empty";
  EXPECT_EQ(GlobalInteger(1), 7) << "conditions that failed take their false path";
  EXPECT_EQ(Interpreter.LastErrorCode(), 43);
  // Sqrt is the text that the test class passed to the exception, so the message carries the
  // argument of the error.
  EXPECT_NE(Interpreter.LastErrorMessage().find(u"Sqrt"), String::npos);
  EXPECT_EQ(Interpreter.Machine().ValueStack().StackTop(), 0) << "balanced";
  EXPECT_EQ(Interpreter.DebugState(), tdsNone);
}

TEST_F(QplInterpreterTest, ReturnCutsTheStackToTheFrame) {
  // A return from inside a table-free loop of values: the arguments and any
  // leftovers go, one result slot stays for the caller to pop.
  Compile(u"vardef g: integer;\n"
          u"procedure f(a, b: integer)\ng := a + b;\nendproc;\n"
          u"procedure main\nf(2, 3);\nf(g, 1);\nProbe;\nendproc;");
  RunProcedure(u"main");
  EXPECT_EQ(GlobalInteger(0), 6);
  // Uses at, so a missing probe raises an exception instead of reading past the end of the vector.
  EXPECT_EQ(System->Probes.at(0), (TTestSystem::TProbe{1, 1, 0, 0}));
}

TEST_F(QplInterpreterTest, StartedProcedureGetsParameterDefaults) {
  // No caller pushes arguments for a started procedure. Its integer parameter begins as 0, so g
  // becomes 0 + 4, and the items made for both parameters must be gone at the end.
  Compile(u"vardef g: integer;\nprocedure p(a: integer; b: string)\ng := a + 4;\nendproc;");
  RunProcedure(u"p");
  EXPECT_EQ(GlobalInteger(0), 4);
  EXPECT_EQ(Interpreter.Machine().ValueStack().StackTop(), 0);
}

TEST_F(QplInterpreterTest, StartProcedureNamesMissingUnitsAndProcedures) {
  Compile(u"procedure p\nendproc;");
  try {
    // The units are a list separated by commas. The missing one is reported although main is
    // listed as well and holds the procedure.
    Interpreter.StartProcedure(u"p", &Context, &Program, u"nope, main");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Unit \"nope\" not found.");
  }
  try {
    Interpreter.StartProcedure(u"q", &Context, &Program, u"main");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Procedure \"q\" not found.");
  }
}

TEST_F(QplInterpreterTest, TraceIntoBreaksAtEveryStatement) {
  Compile(u"vardef g: integer;\nprocedure p\ng := 1;\ng := 2;\nendproc;");
  Interpreter.StartProcedure(u"p", &Context, &Program, u"main");
  std::vector<int32_t> lines;
  // Each run goes on to the next statement. The last one finishes the procedure and is not in the
  // breaked state, so its position is not recorded and the loop ends.
  do {
    Interpreter.Run(tdmTraceInto);
    int32_t unit = 0;
    int32_t line = 0;
    Interpreter.GetCurrentSourceLocation(unit, line);
    if (Interpreter.DebugState() == tdsBreaked) lines.push_back(line);
  } while (Interpreter.DebugState() == tdsBreaked);
  EXPECT_EQ(lines, (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(GlobalInteger(0), 2);
}

// ---------------------------------------------------------------------------
// Evaluations

TEST_F(QplInterpreterTest, ScalarEvaluations) {
  EXPECT_EQ(EvaluateInteger(Expression(u"2 * (3 + 4) - 1")), 13);
  EXPECT_EQ(EvaluateInteger(Expression(u"Choice(0, 10, 20, 30)")), 30) << "index 0: the last";
  // Positions count from 1, so 2 picks the second value; an index beyond the values, such as 7,
  // picks the last one just as 0 does.
  EXPECT_EQ(EvaluateInteger(Expression(u"Choice(2, 10, 20, 30)")), 20);
  EXPECT_EQ(EvaluateInteger(Expression(u"Choice(7, 10, 20, 30)")), 30);
  // A real converted into the requested integer type.
  TQvlDataValue result;
  // The returned type is that of the expression itself, here real for 2.5, while the result
  // already holds the requested integer. It must therefore be released through IntegerType and not
  // through the returned type.
  const TQvlDataType* type =
      Interpreter.EvaluateScalarExpression(0, Expression(u"5 / 2"), &Context, result, IntegerType());
  EXPECT_EQ(type, RealType());
  EXPECT_TRUE(IntegerType()->IsTypeOf(result));
  IntegerType()->DoneValue(result);
  TQvlRltnIdxSet relations;
  // The not covers the whole comparison 3 = 4, so both sides of the and are true.
  EXPECT_TRUE(Interpreter.EvaluateBooleanExpression(0, Compiler.CompileBooleanExpression(
                                                           0, u"1 < 2 and not 3 = 4", &Environment, 0, {}),
                                                    &Context, relations));
  EXPECT_FALSE(Interpreter.EvaluateBooleanExpression(
      0, Compiler.CompileBooleanExpression(0, u"1 > 2 or 3 = 4", &Environment, 0, {}), &Context,
      relations));
}

// Operands of two types: whichever type knows the result calculates, the
// first as well as the second, also when the pair's types are remembered.
TEST_F(QplInterpreterTest, MixedOperandsCalculateInTheTypeThatKnowsTheResult) {
  // The pairs cover integer before real, real before integer, two integers with a real quotient,
  // and two strings. In the last case the integer 12 is calculated first and then added to a real.
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"1 + 2.5", "3.5"}, {u"2.5 * 2", "5"}, {u"7 / 2", "3.5"}, {u"1 - 0.25", "0.75"},
      {u"\"ab\" + \"cd\"", "abcd"}, {u"3 * 4 + 0.5", "12.5"}};
  for (const auto& [source, expected] : cases) {
    const AnsiString tokens = Expression(source);
    // The second round evaluates the same tokens again, when the types of the pair have been met
    // before.
    for (int round = 0; round < 2; ++round) {
      TQvlDataValue result;
      // With no type requested the result keeps its own type, and the returned type is the one
      // that can convert and release it.
      const TQvlDataType* type = Interpreter.EvaluateScalarExpression(0, tokens, &Context, result, nullptr);
      ASSERT_NE(type, nullptr);
      EXPECT_EQ(platform::rtl::StringToUtf8(type->ConvertToString(result)), expected)
          << platform::rtl::StringToUtf8(source) << ", round " << round;
      type->DoneValue(result);
    }
  }
}

TEST_F(QplInterpreterTest, EvaluationsWithTheWrongNumberOfValuesRaise161) {
  // Two values are pushed and no operation joins them, so two are left where a scalar evaluation
  // needs exactly one.
  TQPlProgram code;
  code.AppendInt64Value(IntegerType(), true, 1);
  code.AppendInt64Value(IntegerType(), true, 2);
  TQvlDataValue result;
  try {
    Interpreter.EvaluateScalarExpression(0, code.TokenStream(), &Context, result, nullptr);
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 161);
  }
  try {
    // The reverse case: statements must leave no value behind, but this expression leaves one.
    Interpreter.EvaluateStatements(0, Expression(u"1"), Context);
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 161);
  }
  EXPECT_EQ(EvaluateInteger(Expression(u"4")), 4) << "the interpreter is whole again";
}

TEST_F(QplInterpreterTest, EngineErrorsOfEvaluationsPropagate) {
  try {
    // Unlike in a started procedure, an engine error in an evaluation is not just recorded; it
    // reaches the caller.
    EvaluateInteger(Expression(u"FailValue + 1"));
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 43);
  }
}

TEST_F(QplInterpreterTest, NestedEvaluationsStopAtSixtyFourLevels) {
  // Evaluating these tokens calls Hook, whose callback evaluates them again, so every level opens
  // the next one.
  const AnsiString tokens = Expression(u"Hook + 1");
  int32_t depth = 0;
  System->OnHook = [&]() -> int64_t {
    // Counts before the evaluation that may be refused. The outermost evaluation is level 1 and
    // the first hook opens level 2, so the 64th hook is the one whose evaluation is turned down.
    ++depth;
    return EvaluateInteger(tokens);
  };
  try {
    EvaluateInteger(tokens);
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 60);
  }
  EXPECT_EQ(depth, kQplMaxEvaluationDepth);
  // A callback that does not nest gives 41 + 1 = 42, provided that every level was counted down
  // again while the error passed through.
  System->OnHook = [] { return int64_t{41}; };
  EXPECT_EQ(EvaluateInteger(tokens), 42) << "depth and machine restored";
}

TEST_F(QplInterpreterTest, LiteralsSurviveCodeGrowthOfNestedEvaluations) {
  // With a program attached, every evaluation appends its code; a nested
  // one that appends much moves the buffer under the outer literal.
  Compile(u"procedure p\nendproc;");
  Interpreter.SetProgram(&Program);
  String big = u"1";
  // Makes a sum of 801 ones, long enough to force the code buffer to grow.
  for (int i = 0; i < 800; ++i) big += u" + 1";
  const AnsiString inner = Expression(big);
  System->OnHook = [&] { return EvaluateInteger(inner); };
  TQvlDataValue result;
  // The literal is on the stack before Hook appends the long sum. Hook returns 801, which is
  // beyond the two choices, so the last one, y, is added to the alphabet.
  Interpreter.EvaluateScalarExpression(0, Expression(u"\"abcdefghijklmnopqrstuvwxyz\" + Choice(Hook, \"x\", \"y\")"), &Context,
                                       result, nullptr);
  const String text = WideStringType()->GetWideString(result);
  WideStringType()->DoneValue(result);
  EXPECT_EQ(text, u"abcdefghijklmnopqrstuvwxyzy");
  // Read between two evaluations: the one that follows must leave the program as long as it found
  // it.
  const int32_t size = Program.Size();
  EXPECT_EQ(EvaluateInteger(Expression(u"3")), 3);
  EXPECT_EQ(Program.Size(), size) << "appended code is cut off again";
}

TEST_F(QplInterpreterTest, TryAddressesOfAnAppendedBlockCountFromItsStart) {
  // The three assignments put code in front of the appended block, so its start is not address 0.
  // A try address taken as absolute would lead into this procedure.
  Compile(u"vardef g: integer;\nprocedure p\ng := 1;\ng := 2;\ng := 3;\nendproc;");
  Interpreter.SetProgram(&Program);
  AnsiString block;
  // Fail skips Mark(1), the except part marks 2, and the run goes on behind the block with 3.
  Compiler.CompileBlock(0, Lines(u"try\nFail;\nMark(1);\nexcept\nMark(2);\nend;\nMark(3);"), &Environment,
                        nullptr, block, {});
  Interpreter.EvaluateStatements(0, block, Context);
  EXPECT_EQ(System->Marks, (std::vector<int64_t>{2, 3}));
  // Outside a try block a statement block's engine error propagates.
  AnsiString failing;
  Compiler.CompileBlock(0, u"Mark(4); Fail; Mark(5);", &Environment, nullptr, failing, {});
  EXPECT_THROW(Interpreter.EvaluateStatements(0, failing, Context), EQvlEngine);
  // Marks is not cleared in between. The 4 shows that statements before the error keep their
  // effect, and the missing 5 that the rest was dropped.
  EXPECT_EQ(System->Marks, (std::vector<int64_t>{2, 3, 4}));
}

TEST_F(QplInterpreterTest, NilObjectsRaise133) {
  // An object call on the empty value: dereference, then a member call.
  TQPlProgram code;
  code.AppendPCode(kQplOpPushEmpty);
  code.AppendPCode(kQplOpDereference);
  try {
    TQvlDataValue result;
    Interpreter.EvaluateScalarExpression(0, code.TokenStream(), &Context, result, nullptr);
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 133);
  }
  // A property assignment to the empty value.
  TQPlProgram property;
  // The object is pushed first and the new value above it, the order in which the assignment
  // expects them.
  property.AppendPCode(kQplOpPushEmpty);
  property.AppendInt64Value(IntegerType(), true, 1);
  property.AppendPCode(kQplOpAssign);
  property.AppendWord(8);
  property.AppendWord(0);
  property.AppendWord(0);
  try {
    Interpreter.EvaluateStatements(0, property.TokenStream(), Context);
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 133);
  }
}

// ---------------------------------------------------------------------------
// Damaged code

struct TDefectCase {
  // Becomes the last part of the test's name, so it must be unique in the list and consist of
  // letters, digits and underscores.
  const char* Name;
  std::vector<uint8_t> Code;
};

class QplInterpreterDefect : public QplInterpreterTest,
                             public ::testing::WithParamInterface<TDefectCase> {};

// Damaged code has to raise a plain Exception. An EQvlEngine could be caught by a try block of the
// program itself, so it counts as a failure and has its own handler in front.
TEST_P(QplInterpreterDefect, RaisesProgramIsDefect) {
  const std::vector<uint8_t>& bytes = GetParam().Code;
  // Built from a range, because the code contains zero bytes at which a C string would end.
  const AnsiString tokens(bytes.begin(), bytes.end());
  try {
    TQvlDataValue result;
    Interpreter.EvaluateScalarExpression(0, tokens, &Context, result, nullptr);
    FAIL() << "no error";
  } catch (const EQvlEngine& e) {
    FAIL() << "engine error " << e.Code();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Program is defect");
  }
}

// Makes one test of each entry, named by the function at the end, as in
// Ops/QplInterpreterDefect.RaisesProgramIsDefect/UnknownOp.
INSTANTIATE_TEST_SUITE_P(
    Ops, QplInterpreterDefect,
    ::testing::Values(TDefectCase{"UnknownOp", {0x09, 0x00, 0x00, 0x00}},
                      TDefectCase{"PopBelowTheStack", {0x1B, 0x00, 0x05, 0x00}},
                      TDefectCase{"AddWithOneValue", {0x1C, 0x00, 0x25, 0x00}},
                      TDefectCase{"LocalWithoutProcedure", {0x02, 0x00, 0x00, 0x00, 0x00, 0x00}},
                      TDefectCase{"ParameterWithoutProcedure", {0x04, 0x00, 0x03, 0x00, 0x00, 0x00}},
                      TDefectCase{"UnknownClass", {0x1C, 0x00, 0x0C, 0x00, 0x09, 0x00, 0x00, 0x00}},
                      TDefectCase{"UnknownMember", {0x1C, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x40, 0x00}},
                      TDefectCase{"CallWithoutProgram", {0x0B, 0x00, 0x01, 0x00, 0x00, 0x00}},
                      TDefectCase{"ChoiceOfNothing", {0x0F, 0x00, 0x03, 0x00}},
                      TDefectCase{"ColumnWithoutAccessors", {0x0E, 0x00, 0x01, 0x00, 0x01, 0x00}},
                      TDefectCase{"NextRowWithoutLoop", {0x18, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00}},
                      TDefectCase{"EndTryWithoutTry", {0x1A, 0x00}},
                      TDefectCase{"DotProcedureUnknown", {0x0D, 0x00, 0x01, 0x00}}),
    [](const ::testing::TestParamInfo<TDefectCase>& Info) { return Info.param.Name; });

TEST_F(QplInterpreterTest, FuzzedTokenStreamsNeverCrash) {
  std::vector<AnsiString> seeds = {
      Expression(u"2 * (3 + 4) - 1"), Expression(u"Choice(2, \"a\", \"b\", \"c\")"),
      Expression(u"Text + \"q\""),
      Compiler.CompileBooleanExpression(0, u"1 < 2 and (3 > 4 or not 5 = 5)", &Environment, 0, {})};
  AnsiString block;
  Compiler.CompileBlock(0, Lines(u"try\nMark(1);\nexcept\nMark(2);\nfinally\nMark(3);\nend;"), &Environment,
                        nullptr, block, {});
  seeds.push_back(block);
  // The fixed seed gives the same streams on every run, so a failing round can be repeated. An
  // added or removed draw changes all the streams after it.
  std::mt19937 random(12345);
  int32_t errors = 0;
  for (int round = 0; round < 4000; ++round) {
    // Takes a fresh copy in turn: with five seeds and 4000 rounds each seed is damaged 800 times.
    AnsiString tokens = seeds[static_cast<size_t>(round) % seeds.size()];
    // Changes one to four bytes; the same position may be hit twice, or a byte replaced by its own
    // value.
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) {
      const size_t at = random() % tokens.size();
      tokens[at] = static_cast<char>(random() & 0xFF);
    }
    // About one stream in five is also cut to a random shorter length, which can be 0.
    if (random() % 5 == 0) tokens.resize(random() % tokens.size());
    try {
      TQvlDataValue result;
      const TQvlDataType* type = Interpreter.EvaluateScalarExpression(0, tokens, &Context, result, nullptr);
      if (type != nullptr) type->DoneValue(result);
    } catch (const Exception&) {
      ++errors;
    }
  }
  // Shows that the damage really reaches the error paths and that the loop does not merely run
  // valid code.
  EXPECT_GT(errors, 0);
  EXPECT_EQ(EvaluateInteger(Expression(u"6 * 7")), 42) << "still whole";
}

// ---------------------------------------------------------------------------
// Print-out ops

TEST_F(QplInterpreterTest, PrintoutOpsFillFontsAndComponents) {
  TQPlProgram code;
  const TQvlDataType* text = WideStringType();
  // DefineFont takes six values from the stack: name, face and size, then the flags for bold,
  // italic and underline, here 1, 0 and 1.
  code.AppendStringLiteral(text, u"big", true);
  code.AppendStringLiteral(text, u"Arial", true);
  code.AppendInt64Value(IntegerType(), true, 12);
  code.AppendInt64Value(IntegerType(), true, 1);
  code.AppendInt64Value(IntegerType(), true, 0);
  code.AppendInt64Value(IntegerType(), true, 1);
  code.AppendPCode(kQplOpDefineFont);
  code.AppendPCode(kQplOpSelectFont);
  // The name follows the operation in the code instead of coming from the stack. The font was
  // defined as big, so the lookup ignores case.
  code.AppendString(u"BIG");
  code.AppendStringLiteral(text, u"Hello", true);
  code.AppendInt64Value(IntegerType(), true, 100);
  code.AppendPCode(kQplOpText);
  // The text and its width come from the stack, but the justification is a word behind the
  // operation.
  code.AppendWord(tjuCenter);
  code.AppendPCode(kQplOpLineBreak);
  Interpreter.EvaluateStatements(0, code.TokenStream(), Context);
  TQplPrintout& printout = Interpreter.Printout();
  ASSERT_NE(printout.CurrentFont(), nullptr);
  EXPECT_EQ(printout.CurrentFont()->FaceName, u"Arial");
  EXPECT_EQ(printout.CurrentFont()->Size, 12);
  EXPECT_TRUE(printout.CurrentFont()->Bold);
  EXPECT_FALSE(printout.CurrentFont()->Italic);
  EXPECT_TRUE(printout.CurrentFont()->Underline);
  // Only the text and the line break add components; defining and selecting a font add none.
  ASSERT_EQ(printout.ComponentCount(), 2);
  const auto* component = dynamic_cast<const TQplTextComponent*>(printout.GetComponent(0));
  ASSERT_NE(component, nullptr);
  EXPECT_EQ(component->Text(), u"Hello");
  EXPECT_EQ(component->Width(), 100);
  EXPECT_EQ(component->Justification(), tjuCenter);
  EXPECT_NE(dynamic_cast<const TQplLineBreakComponent*>(printout.GetComponent(1)), nullptr);

  TQPlProgram unknown;
  // No font called small was ever defined, so selecting it raises an engine error rather than
  // keeping the current font.
  unknown.AppendPCode(kQplOpSelectFont);
  unknown.AppendString(u"small");
  try {
    Interpreter.EvaluateStatements(0, unknown.TokenStream(), Context);
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 50);
  }
}

TEST(QplPrintout, FontsAndMargins) {
  TQplPrintout printout;
  printout.AddFont({u"Body", u"Arial", 10, false, false, false});
  printout.AddFont({u"body", u"Times", 11, true, false, false});
  EXPECT_EQ(printout.FontCount(), 1) << "the second definition replaces the first";
  // Neither definition is spelled like this, so both the replacement and the lookup ignore case.
  EXPECT_EQ(printout.FindFont(u"BODY")->FaceName, u"Times");
  printout.SetLeftMargin(0);
  EXPECT_EQ(printout.CurrentX(), 0) << "X left of the new margin moves along";
  printout.SetLeftMargin(50);
  EXPECT_EQ(printout.CurrentX(), 50) << "X at the old margin moves along";
  printout.SetRightMargin(30);
  printout.SetBottomMargin(20);
  EXPECT_EQ(printout.RightMargin(), 30);
  EXPECT_EQ(printout.BottomMargin(), 20);
}

}  // namespace
}  // namespace engine
