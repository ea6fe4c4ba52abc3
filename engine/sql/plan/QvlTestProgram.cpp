// Compiling a condition's factors into test steps, and running them on the
// bytes of rows or on the rows the accessors stand on. A step on bytes gives
// the factor's truth exactly (the factors guarantee it for the tests they
// hand out); whatever is not such a step is evaluated by the tree.
#include "engine/sql/plan/QvlTestProgram.h"

#include <array>
#include <utility>

#include "engine/sql/tree/QvlSqlSubQueryComparison.h"
#include "engine/storage/types/QvlStringType.h"

namespace engine {

// LIKE in place: the pattern's matcher and a reference to the column in the
// row at hand.
struct TQvlTestProgram::TLike {
  TQvlFixedLikeTest Test;
  mutable TQvlDataValue Field;
};

TQvlTestProgram::TQvlTestProgram() = default;
TQvlTestProgram::~TQvlTestProgram() = default;
TQvlTestProgram::TQvlTestProgram(TQvlTestProgram&&) noexcept = default;
TQvlTestProgram& TQvlTestProgram::operator=(TQvlTestProgram&&) noexcept = default;

void TQvlTestProgram::Clear() { FSteps.clear(); }

bool TQvlTestProgram::Compile(TQvlSearchCondition* Condition, const TQvlTestOptions& Options,
                              TQvlTestPlacer& Placer) {
  Clear();
  if (Condition == nullptr) return true;
  if (Condition->SearchCondition() != nullptr || Condition->BooleanTerm() == nullptr) return false;
  for (TQvlBooleanTerm* term = Condition->BooleanTerm(); term != nullptr; term = term->BooleanTerm()) {
    if (term->BooleanFactor() == nullptr || !CompileFactor(*term->BooleanFactor(), Options, Placer)) {
      Clear();
      return false;
    }
  }
  return true;
}

bool TQvlTestProgram::Compile(const std::vector<TQvlBooleanFactor*>& Factors, const TQvlTestOptions& Options,
                              TQvlTestPlacer& Placer) {
  Clear();
  for (TQvlBooleanFactor* factor : Factors) {
    if (factor == nullptr || !CompileFactor(*factor, Options, Placer)) {
      Clear();
      return false;
    }
  }
  return true;
}

bool TQvlTestProgram::CompileFactor(TQvlBooleanFactor& Factor, const TQvlTestOptions& Options,
                                    TQvlTestPlacer& Placer) {
  using TPlace = TQvlTestPlacer::TPlace;
  const auto literal = [](const TQvlExpression* Operand) { return Operand != nullptr && Operand->IsLiteral(); };
  std::array<TStep, 2> steps;
  size_t count = 0;
  TPlace place = TPlace::Refuse;
  TQvlFixedIntegerTest fixed;
  TQvlFixedIntegerTest lower;
  if (Factor.FixedIntegerTest(fixed)) {
    if (fixed.Members != nullptr ? Options.Members : !Options.LiteralsOnly || literal(Factor.ExpressionRight())) {
      place = PlaceInteger(Factor, fixed, TPart::Whole, Placer, steps[0]);
      count = 1;
    }
  } else if (Factor.FixedBetweenTests(lower, fixed)) {
    if (!Options.LiteralsOnly || (literal(Factor.ExpressionRight()) && literal(Factor.ExpressionRightEx()))) {
      place = PlaceInteger(Factor, lower, TPart::Lower, Placer, steps[0]);
      // Both halves on the bytes, or the tree tests the factor.
      if (PlaceInteger(Factor, fixed, TPart::Upper, Placer, steps[1]) != place) place = TPlace::Refuse;
      count = 2;
    }
  } else if (Options.Like) {
    place = PlaceLike(Factor, Placer, steps[0]);
    count = 1;
  }
  if (place == TPlace::Skip) return true;
  if (place == TPlace::Here) {
    for (size_t i = 0; i < count; ++i) FSteps.push_back(std::move(steps[i]));
    return true;
  }
  if (!Options.Tree) return false;
  TStep step;
  step.Factor = &Factor;
  FSteps.push_back(std::move(step));
  return true;
}

TQvlTestPlacer::TPlace TQvlTestProgram::PlaceInteger(TQvlBooleanFactor& Factor, const TQvlFixedIntegerTest& Fixed,
                                                     TPart Part, TQvlTestPlacer& Placer, TStep& Step) {
  Step.Kind = Step.Compiled = Fixed.Members != nullptr ? TKind::Members : TKind::Fixed;
  Step.Part = Part;
  Step.Factor = &Factor;
  Step.Column = Fixed.Column;
  Step.Members = Fixed.Members;
  Step.Test.FieldNo = Fixed.Column->FieldNo();
  Step.Test.At = Fixed.RecordOffset;
  Step.Test.Image = Fixed.Image;
  Step.Test.Operand = Fixed.Operand;
  Step.Test.Holds = Fixed.Holds;
  return Placer.Place(Fixed, Step.Test);
}

TQvlTestPlacer::TPlace TQvlTestProgram::PlaceLike(TQvlBooleanFactor& Factor, TQvlTestPlacer& Placer, TStep& Step) {
  auto like = std::make_unique<TLike>();
  if (!Factor.FixedLikeTest(like->Test) || !like->Test.Column->RecordColumn(Step.Test.At))
    return TQvlTestPlacer::TPlace::Refuse;
  like->Test.ColumnType->SetReference(like->Field, nullptr);
  Step.Kind = Step.Compiled = TKind::Like;
  Step.Factor = &Factor;
  Step.Column = like->Test.Column;
  Step.Test.FieldNo = like->Test.Column->FieldNo();
  Step.Like = std::move(like);
  return Placer.PlaceText(*Step.Column, Step.Test.At);
}

bool TQvlTestProgram::Retake(TStep& Step) {
  switch (Step.Compiled) {
    case TKind::Tree:
      return true;
    case TKind::Like: {
      TQvlFixedLikeTest test;
      if (!Step.Factor->FixedLikeTest(test) || test.Column != Step.Column) return false;
      Step.Like->Test.Matcher = std::move(test.Matcher);
      return true;
    }
    default:
      break;
  }
  TQvlFixedIntegerTest fixed;
  TQvlFixedIntegerTest lower;
  if (Step.Part == TPart::Whole) {
    if (!Step.Factor->FixedIntegerTest(fixed)) return false;
  } else if (Step.Factor->FixedBetweenTests(lower, fixed)) {
    if (Step.Part == TPart::Lower) fixed = lower;
  } else {
    return false;
  }
  if (fixed.Column != Step.Column || fixed.Members != Step.Members) return false;
  Step.Test.Operand = fixed.Operand;
  Step.Test.Holds = fixed.Holds;
  return true;
}

void TQvlTestProgram::Prepare() {
  for (TStep& step : FSteps) step.Kind = Retake(step) ? step.Compiled : TKind::Tree;
}

bool TQvlTestProgram::OnBytes() const {
  for (const TStep& step : FSteps)
    if (step.Kind == TKind::Tree) return false;
  return true;
}

bool TQvlTestProgram::StepHolds(const TStep& Step, const uint8_t* Field) {
  switch (Step.Kind) {
    case TKind::Fixed:
      return Step.Test.PassesAt(Field);
    case TKind::Members: {
      // Found or not; a NULL column is unknown.
      int64_t value = 0;
      int32_t order = kQvlCompareNull;
      if (ReadIntegerImage(Step.Test.Image, Field, value))
        order = Step.Members->HasOwnOrderInteger(value) ? kQvlCompareEqual : kQvlCompareLess;
      return Step.Test.Holds[static_cast<size_t>(order)];
    }
    case TKind::Like: {
      // As the factor's evaluation matching the column in place gives it.
      const TLike& like = *Step.Like;
      like.Field.DataPtr = const_cast<uint8_t*>(Field);
      const TQvlStringType& type = *like.Test.ColumnType;
      bool matches = false;
      if (like.Test.Matcher != nullptr && !type.IsNullValue(like.Field)) {
        int32_t length = 0;
        const uint8_t* chars = type.CharBytes(like.Field, length);
        matches = like.Test.Matcher->Matches(reinterpret_cast<const char*>(chars), length);
      }
      return matches != like.Test.Negated;
    }
    case TKind::Tree:
      break;
  }
  // Only where the accessors stand on the row.
  TQvlRltnIdxSet involved;
  return Step.Factor->Evaluate(involved);
}

bool TQvlTestProgram::Holds(const uint8_t* Bytes) const {
  for (const TStep& step : FSteps)
    if (!StepHolds(step, Bytes + step.Test.At)) return false;
  return true;
}

bool TQvlTestProgram::HoldsOnRow() const {
  for (const TStep& step : FSteps) {
    // The column's bytes where its accessor stands: the index entry under
    // key reads, else the record; none when only the tree can read it.
    const uint8_t* field = step.Kind != TKind::Tree ? step.Column->StoredColumnBytes() : nullptr;
    if (field != nullptr) {
      if (!StepHolds(step, field)) return false;
      continue;
    }
    TQvlRltnIdxSet involved;
    if (!step.Factor->Evaluate(involved)) return false;
  }
  return true;
}

bool TQvlTestProgram::FixedTests(TQvlFixedTests& Tests) const {
  Tests.Steps.clear();
  for (const TStep& step : FSteps) {
    if (step.Kind != TKind::Fixed) return false;
    Tests.Steps.push_back(step.Test);
  }
  return true;
}

}  // namespace engine
