// The one compiler of a condition's integer tests for readers of many rows.
// The factors of one AND term become the steps of a program: a fixed
// comparison of an integer column, run on the column's stored image, or
// the factor itself, which the tree evaluates where the accessors stand on
// the row. Each reader says where its rows hold a column; the factors say
// what is a fixed test (TQvlBooleanFactor::FixedIntegerTest and
// FixedBetweenTests).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/storage/schema/QvlFixedTests.h"

namespace engine {

// Where a reader's rows hold the columns its program tests.
class TQvlTestPlacer {
 public:
  enum class TPlace : uint8_t {
    Here,    // the test is a step of this program
    Skip,    // another of the reader's programs tests it
    Refuse,  // not on these bytes: a tree step where the program has them,
             // else the condition does not compile
  };
  virtual ~TQvlTestPlacer() = default;
  // Fixed's column: Test comes with its field, its place in its accessor's
  // records (At) and Fixed's operand and truth; Here keeps Test as changed.
  virtual TPlace Place(const TQvlFixedIntegerTest& Fixed, TQvlFixedTest& Test) = 0;
};

// What a program may hold besides fixed comparisons of the reader's bytes.
struct TQvlTestOptions {
  // Operands only of literals, which stay for as long as the condition is
  // prepared (a parameter's value may change between passes).
  bool LiteralsOnly = false;
  // Factors left to the tree.
  bool Tree = false;
};

class TQvlTestProgram {
 public:
  // The factors of Condition's one AND term (no condition: no steps), placed
  // by Placer, their operands taken for the first pass. False, with no
  // steps, when the condition has an OR or a factor is no step Options
  // allow.
  bool Compile(TQvlSearchCondition* Condition, const TQvlTestOptions& Options, TQvlTestPlacer& Placer);
  bool Compile(const std::vector<TQvlBooleanFactor*>& Factors, const TQvlTestOptions& Options,
               TQvlTestPlacer& Placer);
  void Clear() { FSteps.clear(); }
  // Takes the operands anew for the next pass; a step whose factor no longer
  // gives them is left to the tree for that pass.
  void Prepare();

  bool Empty() const { return FSteps.empty(); }
  // The row the accessors stand on passes every step: each column is read
  // where its accessor finds it (an entry or the record), and the tree
  // evaluates the rest.
  bool HoldsOnRow() const;
  // The steps as fixed comparisons; false when a tree step is among them.
  bool FixedTests(TQvlFixedTests& Tests) const;

 private:
  enum class TKind : uint8_t { Fixed, Tree };
  // Which of a BETWEEN's two tests a step is.
  enum class TPart : uint8_t { Whole, Lower, Upper };
  struct TStep {
    TKind Kind = TKind::Tree;
    // As compiled; Kind is Tree for a pass whose operands Prepare could not
    // take.
    TKind Compiled = TKind::Tree;
    TPart Part = TPart::Whole;
    TQvlBooleanFactor* Factor = nullptr;
    const TQvlSimpleFactor* Column = nullptr;
    TQvlFixedTest Test;
  };

  // False when the condition does not compile.
  bool CompileFactor(TQvlBooleanFactor& Factor, const TQvlTestOptions& Options, TQvlTestPlacer& Placer);
  // Step as the test of Factor's column, and where Placer puts it.
  static TQvlTestPlacer::TPlace PlaceInteger(TQvlBooleanFactor& Factor, const TQvlFixedIntegerTest& Fixed, TPart Part,
                                             TQvlTestPlacer& Placer, TStep& Step);
  // The step's operand and truth for this pass; false when the factor no
  // longer gives them.
  static bool Retake(TStep& Step);

  std::vector<TStep> FSteps;
};

}  // namespace engine
