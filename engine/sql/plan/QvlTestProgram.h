// The one compiler of a condition's integer tests for readers of many rows.
// The factors of one AND term become the steps of a program: a fixed
// comparison of an integer column, run on the column's stored image; where
// the reader allows them, the membership of an integer column in a
// sub-result's integers and a LIKE matched on a text column's stored bytes;
// or the factor itself, which the tree evaluates where the accessors stand
// on the row. Each reader says where its rows hold a column; the factors say
// what is a fixed test (TQvlBooleanFactor::FixedIntegerTest,
// FixedBetweenTests and FixedLikeTest).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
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
  // Like's text column: At, where its bytes start in the reader's bytes.
  virtual TPlace PlaceLike(const TQvlFixedLikeTest& /*Like*/, int32_t& /*At*/) { return TPlace::Refuse; }
};

// What a program may hold besides fixed comparisons of the reader's bytes.
struct TQvlTestOptions {
  // Operands only of literals, which stay for as long as the condition is
  // prepared (a parameter's value may change between passes).
  bool LiteralsOnly = false;
  // Factors left to the tree.
  bool Tree = false;
  // Membership in a sub-result's integers as a step on the bytes (else the
  // tree's, or no step).
  bool Members = false;
  // LIKE as a step on the bytes where the placer places its column.
  bool Likes = false;
  // The reader runs Holds on its rows' bytes.
  bool Rows = false;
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
  void Clear() {
    FSteps.clear();
    FLikes.clear();
    FReads.clear();
    FByteTests.clear();
  }
  // Takes the operands anew for the next pass; a step whose factor no longer
  // gives them is left to the tree for that pass.
  void Prepare();

  bool Empty() const { return FSteps.empty(); }
  // The row the accessors stand on passes every step: each column is read
  // where its accessor finds it (an entry or the record), and the tree
  // evaluates the rest.
  bool HoldsOnRow() const;
  // The steps as fixed comparisons; false when another step is among them.
  bool FixedTests(TQvlFixedTests& Tests) const;
  // Columns Holds reads at most.
  static constexpr size_t kMaxReads = 8;
  // Has Holds also read the integer column whose image (read as Image
  // says) lies at At of the bytes: its place among the values Holds reads;
  // -1 when a row would read more than kMaxReads columns.
  int32_t AddRead(int32_t At, const TQvlIntegerImage& Image);
  // Every step runs on the bytes (none is left to the tree), and a row
  // reads at most kMaxReads columns.
  bool OnBytes() const;
  // The row whose bytes start at Bytes, laid out as the placer placed the
  // columns, passes every step (only for a program compiled for Rows and
  // OnBytes). Each column is
  // read once, into Values and Nulls (true: NULL) at its place; the
  // integer steps come first.
  // (Runs once a row of a long walk: inlined into its loop.)
  [[gnu::always_inline]] bool Holds(const uint8_t* Bytes, int64_t* Values, bool* Nulls) const {
    const TRead* reads = FReads.data();
    const size_t readCount = FReads.size();
    for (size_t r = 0; r < readCount; ++r) Nulls[r] = !ReadIntegerImage(reads[r].Image, Bytes + reads[r].At, Values[r]);
    for (const TByteTest& test : FByteTests) {
      int32_t order = kQvlCompareNull;
      if (!Nulls[test.Read]) {
        const int64_t value = Values[test.Read];
        if (test.Members != nullptr) {
          order = IsMember(*test.Members, value) ? kQvlCompareEqual : kQvlCompareLess;
        } else {
          order = value < test.Operand ? kQvlCompareLess : value > test.Operand ? kQvlCompareGreater : kQvlCompareEqual;
        }
      }
      if (!test.Holds[static_cast<size_t>(order)]) return false;
    }
    return FLikes.empty() || LikesHold(Bytes);
  }
  // The same, the values read kept nowhere.
  bool Holds(const uint8_t* Bytes) const;

 private:
  enum class TKind : uint8_t { Fixed, Members, Like, Tree };
  // An integer column on the bytes.
  struct TRead {
    int32_t At = 0;
    TQvlIntegerImage Image;
  };
  // A fixed comparison or a membership as Holds runs it.
  struct TByteTest {
    size_t Read = 0;
    int64_t Operand = 0;
    const TQvlSqlSubQueryComparison* Members = nullptr;
    std::array<bool, 4> Holds{};
  };
  // A LIKE on the bytes: its test, and a reference to its column in the
  // row at hand.
  struct TLikeStep {
    int32_t At = 0;
    TQvlFixedLikeTest Test;
    mutable TQvlDataValue Field;
  };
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
    // Members: the sub-result whose integers make the order Equal (else
    // Less).
    const TQvlSqlSubQueryComparison* Members = nullptr;
    // Like: its place in FLikes; else the place of its column in FReads.
    size_t Like = 0;
    size_t Read = 0;
  };

  // False when the condition does not compile.
  bool CompileFactor(TQvlBooleanFactor& Factor, const TQvlTestOptions& Options, TQvlTestPlacer& Placer);
  // Step as the test of Factor's column, and where Placer puts it.
  static TQvlTestPlacer::TPlace PlaceInteger(TQvlBooleanFactor& Factor, const TQvlFixedIntegerTest& Fixed, TPart Part,
                                             TQvlTestPlacer& Placer, TStep& Step);
  // Factor as a LIKE step on the bytes; false when it is none.
  bool CompileLike(TQvlBooleanFactor& Factor, TQvlTestPlacer& Placer);
  // The step's operand and truth (or pattern) for this pass; false when the
  // factor no longer gives them.
  bool Retake(TStep& Step);
  static bool LikeHolds(const TLikeStep& Like, const uint8_t* Bytes);
  bool LikesHold(const uint8_t* Bytes) const;
  static bool IsMember(const TQvlSqlSubQueryComparison& Members, int64_t Value);
  // FByteTests from the steps as they stand.
  void Pack();

  // The place of the column at At in FReads, added when new.
  size_t ReadOf(int32_t At, const TQvlIntegerImage& Image);

  std::vector<TStep> FSteps;
  std::vector<std::unique_ptr<TLikeStep>> FLikes;
  std::vector<TRead> FReads;
  std::vector<TByteTest> FByteTests;
  // Compiled for Holds (Options.Rows).
  bool FRows = false;
};

}  // namespace engine
