// Compiling a condition's factors into test steps, and running them on the
// rows the accessors stand on or handing them to readers of bytes. A fixed
// step gives the factor's truth exactly (the factors guarantee it for the
// tests they hand out); whatever is not such a step is evaluated by the
// tree.
#include "engine/sql/plan/QvlTestProgram.h"

#include <algorithm>
#include <array>

#include "engine/sql/tree/QvlSqlSubQueryComparison.h"
#include "engine/storage/types/QvlStringType.h"

namespace engine {

// Turns the ANDed factors of a condition into a flat list of steps and tells whether a row passes
// all of them. Compile empties the program, lets CompileFactor add the steps of each factor and
// ends in Pack, which copies the integer steps into the compact list the byte loop runs; one
// refused factor empties the program again. Prepare takes the operands anew for a later pass and
// packs again. HoldsOnRow then reads through the accessors, while Holds reads raw bytes and needs
// OnBytes to be true first. The steps keep plain pointers to factors, columns and sub-results,
// which must stay alive while the program is used.
bool TQvlTestProgram::Compile(TQvlSearchCondition* Condition, const TQvlTestOptions& Options,
                              TQvlTestPlacer& Placer) {
  Clear();
  FRows = Options.Rows;
  if (Condition == nullptr) return true;
  if (Condition->SearchCondition() != nullptr || Condition->BooleanTerm() == nullptr) return false;
  for (TQvlBooleanTerm* term = Condition->BooleanTerm(); term != nullptr; term = term->BooleanTerm()) {
    if (term->BooleanFactor() == nullptr || !CompileFactor(*term->BooleanFactor(), Options, Placer)) {
      Clear();
      return false;
    }
  }
  Pack();
  return true;
}

// The same for factors already picked out by the caller. An empty list compiles to no steps, which
// every row passes; a null factor refuses the whole list.
bool TQvlTestProgram::Compile(const std::vector<TQvlBooleanFactor*>& Factors, const TQvlTestOptions& Options,
                              TQvlTestPlacer& Placer) {
  Clear();
  FRows = Options.Rows;
  for (TQvlBooleanFactor* factor : Factors) {
    if (factor == nullptr || !CompileFactor(*factor, Options, Placer)) {
      Clear();
      return false;
    }
  }
  Pack();
  return true;
}

// Tries the factor as one integer test, then as the two tests of a BETWEEN, then as a LIKE.
// Whatever gets no place on the bytes falls through with Refuse and becomes a tree step, if
// Options allow one.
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
    // Membership in a sub-result is left to the tree unless the reader
    // runs it on the bytes.
    if ((fixed.Members == nullptr || Options.Members) &&
        (!Options.LiteralsOnly || literal(Factor.ExpressionRight()))) {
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
  } else if (Options.Likes && CompileLike(Factor, Placer)) {
    return true;
  }
  // Nothing is added for a skipped factor. A BETWEEN gets here only when both halves were skipped,
  // since unequal answers were turned into Refuse above.
  if (place == TPlace::Skip) return true;
  if (place == TPlace::Here) {
    for (size_t i = 0; i < count; ++i) {
      // The read is entered only once the placer has said Here, so refused and skipped columns
      // take up none of the kMaxReads places. It uses At and Image as the placer left them.
      if (Options.Rows) steps[i].Read = ReadOf(steps[i].Test.At, steps[i].Test.Image);
      FSteps.push_back(steps[i]);
    }
    return true;
  }
  if (!Options.Tree) return false;
  // A fresh step drops whatever was filled in above. Its Kind and Compiled stay Tree by default,
  // so Retake has nothing to take for it.
  TStep step;
  step.Factor = &Factor;
  FSteps.push_back(step);
  return true;
}

// Nothing is added to the program until both the factor and the placer have agreed, so after a
// false CompileFactor can still hand the factor to the tree.
bool TQvlTestProgram::CompileLike(TQvlBooleanFactor& Factor, TQvlTestPlacer& Placer) {
  auto like = std::make_unique<TLikeStep>();
  if (!Factor.FixedLikeTest(like->Test) || Placer.PlaceLike(like->Test, like->At) != TQvlTestPlacer::TPlace::Here)
    return false;
  like->Test.ColumnType->SetReference(like->Field, nullptr);
  TStep step;
  step.Kind = step.Compiled = TKind::Like;
  step.Factor = &Factor;
  step.Column = like->Test.Column;
  // The size before the push is the index at which the new entry lands.
  step.Like = FLikes.size();
  FLikes.push_back(std::move(like));
  FSteps.push_back(step);
  return true;
}

// The step is filled before the placer is asked, because the placer may change Test in place, for
// example to move At to where its own rows hold the column.
TQvlTestPlacer::TPlace TQvlTestProgram::PlaceInteger(TQvlBooleanFactor& Factor, const TQvlFixedIntegerTest& Fixed,
                                                     TPart Part, TQvlTestPlacer& Placer, TStep& Step) {
  Step.Kind = Step.Compiled = Fixed.Members != nullptr ? TKind::Members : TKind::Fixed;
  Step.Members = Fixed.Members;
  Step.Part = Part;
  Step.Factor = &Factor;
  Step.Column = Fixed.Column;
  Step.Test.FieldNo = Fixed.Column->FieldNo();
  Step.Test.At = Fixed.RecordOffset;
  Step.Test.Image = Fixed.Image;
  Step.Test.Operand = Fixed.Operand;
  Step.Test.Holds = Fixed.Holds;
  return Placer.Place(Fixed, Step.Test);
}

// Only the operand and truth, or the LIKE's test, are replaced. The offsets and the places in
// FReads stay as compiled, so a factor that now names another column or sub-result cannot use them
// and goes to the tree.
bool TQvlTestProgram::Retake(TStep& Step) {
  if (Step.Compiled == TKind::Tree) return true;
  if (Step.Compiled == TKind::Like) {
    TLikeStep& like = *FLikes[Step.Like];
    TQvlFixedLikeTest test;
    if (!Step.Factor->FixedLikeTest(test) || test.Column != Step.Column) return false;
    like.Test = std::move(test);
    return true;
  }
  TQvlFixedIntegerTest fixed;
  TQvlFixedIntegerTest lower;
  if (Step.Part == TPart::Whole) {
    if (!Step.Factor->FixedIntegerTest(fixed)) return false;
  } else if (Step.Factor->FixedBetweenTests(lower, fixed)) {
    // The call leaves the upper test in fixed, so only the lower half has to be copied over.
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
  // Kind starts from Compiled each time, so a step that fell to the tree in one pass can return to
  // the bytes in the next.
  for (TStep& step : FSteps) step.Kind = Retake(step) ? step.Compiled : TKind::Tree;
  Pack();
}

bool TQvlTestProgram::HoldsOnRow() const {
  for (const TStep& step : FSteps) {
    // The column's bytes where its accessor stands: the index entry under
    // key reads, else the record; none when only the tree can read it.
    // Membership and LIKE are the tree's here too.
    const uint8_t* field = step.Kind == TKind::Fixed ? step.Column->StoredColumnBytes() : nullptr;
    if (field != nullptr) {
      if (!step.Test.PassesAt(field)) return false;
      continue;
    }
    TQvlRltnIdxSet involved;
    if (!step.Factor->Evaluate(involved)) return false;
  }
  return true;
}

// The offset alone identifies a column: tests at offsets 16, 24 and 16 get the places 0, 1 and 0,
// and the row is read twice, not three times.
size_t TQvlTestProgram::ReadOf(int32_t At, const TQvlIntegerImage& Image) {
  for (size_t r = 0; r < FReads.size(); ++r)
    if (FReads[r].At == At) return r;
  FReads.push_back(TRead{At, Image});
  return FReads.size() - 1;
}

// A column already held gets its place even when the list is full; only a ninth different offset
// gives -1.
int32_t TQvlTestProgram::AddRead(int32_t At, const TQvlIntegerImage& Image) {
  const bool held = std::any_of(FReads.begin(), FReads.end(), [At](const TRead& Read) { return Read.At == At; });
  if (!held && FReads.size() >= kMaxReads) return -1;
  return static_cast<int32_t>(ReadOf(At, Image));
}

bool TQvlTestProgram::OnBytes() const {
  // ReadOf sets no limit itself, so it is checked here; more reads would run past the fixed arrays
  // of the short Holds.
  if (FReads.size() > kMaxReads) return false;
  for (const TStep& step : FSteps)
    if (step.Kind == TKind::Tree) return false;
  return true;
}

bool TQvlTestProgram::Holds(const uint8_t* Bytes) const {
  std::array<int64_t, kMaxReads> values;
  std::array<bool, kMaxReads> nulls;
  return Holds(Bytes, values.data(), nulls.data());
}

bool TQvlTestProgram::LikesHold(const uint8_t* Bytes) const {
  for (const std::unique_ptr<TLikeStep>& like : FLikes)
    if (!LikeHolds(*like, Bytes)) return false;
  return true;
}

bool TQvlTestProgram::IsMember(const TQvlSqlSubQueryComparison& Members, int64_t Value) {
  return Members.HasOwnOrderInteger(Value);
}

// FByteTests holds copies of operands and truths, so it must be rebuilt whenever the steps change.
// LIKE steps run from FLikes and are left out.
void TQvlTestProgram::Pack() {
  FByteTests.clear();
  if (!FRows) return;
  for (const TStep& step : FSteps)
    if (step.Kind == TKind::Fixed || step.Kind == TKind::Members)
      FByteTests.push_back(TByteTest{step.Read, step.Test.Operand, step.Members, step.Test.Holds});
}

// The LIKE's truth for the row at Bytes, as the factor's evaluation matching
// the column in place gives it.
bool TQvlTestProgram::LikeHolds(const TLikeStep& Like, const uint8_t* Bytes) {
  // Field is mutable scratch that points at the row in hand, so two threads must not match LIKEs
  // through one program at the same time.
  Like.Field.DataPtr = const_cast<uint8_t*>(Bytes + Like.At);
  const TQvlStringType& type = *Like.Test.ColumnType;
  bool matches = false;
  // A NULL value or a missing matcher counts as no match before Negated is applied.
  if (Like.Test.Matcher != nullptr && !type.IsNullValue(Like.Field)) {
    int32_t length = 0;
    const uint8_t* chars = type.CharBytes(Like.Field, length);
    matches = Like.Test.Matcher->Matches(reinterpret_cast<const char*>(chars), length);
  }
  return matches != Like.Test.Negated;
}

// On false, Tests may already hold the steps before the one that did not fit, so the caller must
// not use it.
bool TQvlTestProgram::FixedTests(TQvlFixedTests& Tests) const {
  Tests.Steps.clear();
  for (const TStep& step : FSteps) {
    if (step.Kind != TKind::Fixed) return false;
    Tests.Steps.push_back(step.Test);
  }
  return true;
}

}  // namespace engine
