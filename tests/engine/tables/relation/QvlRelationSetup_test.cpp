// Preparing a relation's check constraints and the standard names its link
// columns get when it opens.
#include <gtest/gtest.h>

#include <stdexcept>

#include "TestRelation.h"

namespace engine::relation_test {
namespace {

// A check condition that records how it was prepared and may fail.
class TRecordingCondition : public TQvlCondition {
 public:
  // Engine raises the error type that Setup is expected to absorb, Other a standard exception that
  // it must let through.
  enum class TFailure { None, Engine, Other };
  TRecordingCondition(String Source, TFailure AFailure) : TQvlCondition(std::move(Source)), Failure(AFailure) {}

  TQvlExpressionSyntax GetSyntax() const override { return TQvlExpressionSyntax::tesQuorvelSQL; }
  // The clone takes over the source and the failure mode but starts with its own empty record of
  // calls.
  std::unique_ptr<TQvlCondition> Clone() const override {
    return std::make_unique<TRecordingCondition>(FSource, Failure);
  }
  void Prepare(const TQvlRltnIdxSet& AvailableRltnIdxs, TQvlRltnIdx PrimaryRltnIdx,
               TQvlPrepareOptions Options) override {
    // The arguments are recorded before any exception is thrown, so a failing condition still
    // shows that it was reached and with what.
    ++Prepared;
    Available = AvailableRltnIdxs;
    Primary = PrimaryRltnIdx;
    // Only the comparison with default options is kept, which is all that the tests ask about.
    NoOptions = Options == TQvlPrepareOptions();
    if (Failure == TFailure::Engine) throw EQvlEngine(5, u"Syntax error");
    if (Failure == TFailure::Other) throw std::runtime_error("out of memory");
  }
  void Unprepare() override {}
  bool Evaluate(TQvlRltnIdxSet&) override { return true; }
  bool Evaluate(TQvlRltnIdx, const uint8_t*) override { return true; }
  TQvlIndexNo FindBestIndexAndBounds(TQvlRltnIdx, TQvlLongIndexInfo*, TQvlLongIndexInfo*) override {
    return kNoIndex;
  }

  TFailure Failure;
  int Prepared = 0;
  TQvlRltnIdxSet Available;
  TQvlRltnIdx Primary = 0;
  bool NoOptions = false;
};

class SetupTest : public ::testing::Test {
 protected:
  // Adds a check constraint to FR and returns its condition. The constraint owns the condition, so
  // the reference is good only while FR keeps that constraint.
  TRecordingCondition& AddCheck(const String& Name, TRecordingCondition::TFailure Failure) {
    auto condition = std::make_unique<TRecordingCondition>(Name, Failure);
    // The reference has to be taken before the move below, which leaves the pointer null.
    TRecordingCondition& result = *condition;
    FR.Constraints.push_back(std::make_unique<TQvlCheckDef>(Name, std::move(condition)));
    return result;
  }

  // FServices must stay declared before FR: FR is constructed with it and, as members are
  // destroyed in reverse order, goes first.
  TQvlServices FServices{1};
  TTestRelation FR{FServices};
};

TEST_F(SetupTest, EveryConstraintIsPreparedForTheRelation) {
  FR.SetRltnIdx(17);
  TRecordingCondition& first = AddCheck(u"PositiveQty", TRecordingCondition::TFailure::None);
  // The failing condition sits in the middle, so that the last one proves the loop goes on after
  // an engine error. Setup still returns 0.
  TRecordingCondition& broken = AddCheck(u"Broken", TRecordingCondition::TFailure::Engine);
  TRecordingCondition& last = AddCheck(u"KnownCustomer", TRecordingCondition::TFailure::None);
  FR.Constraints.push_back(std::make_unique<TQvlCheckDef>(u"Empty", nullptr));  // skipped
  EXPECT_EQ(FR.Setup(false), 0);
  for (const TRecordingCondition* c : {&first, &broken, &last}) {
    EXPECT_EQ(c->Prepared, 1) << platform::rtl::StringToAnsi(c->Source());
    // The set of available relations is empty, because the relation itself, number 17, is passed
    // as the primary one only.
    EXPECT_TRUE(c->Available.none()) << platform::rtl::StringToAnsi(c->Source());
    EXPECT_EQ(c->Primary, 17) << platform::rtl::StringToAnsi(c->Source());
    EXPECT_TRUE(c->NoOptions) << platform::rtl::StringToAnsi(c->Source());
  }
}

// An exception that is not an engine error leaves Setup at once. The constraints after it stay
// unprepared, as the count of 0 shows.
TEST_F(SetupTest, OnlyEngineErrorsAreSwallowed) {
  AddCheck(u"Fails", TRecordingCondition::TFailure::Other);
  TRecordingCondition& after = AddCheck(u"After", TRecordingCondition::TFailure::None);
  EXPECT_THROW(FR.Setup(true), std::runtime_error);
  EXPECT_EQ(after.Prepared, 0);
}

TEST(OpenTest, LinkTargetsGetTheirStandardNames) {
  TQvlServices services{1};
  TTestRelation r(services, u"Orders");
  const auto* link = TQvlDataType::GetDataType(kQvlTypeLink, false, int16_t{6});
  const auto* relation = TQvlDataType::GetDataType(kQvlTypeRelation, false, int16_t{6});
  // Link columns are given the target as a path or file name, and opening reduces it to the
  // standard table name: C:\db\Customers.qvlt becomes Customers and Parts.DAT becomes Parts. As
  // .bak is no table extension, Parts.bak stays whole.
  r.AddColumnDef(std::make_unique<TQvlAdlColumnDef>(u"Customer", link, 0, u"C:\\db\\Customers.qvlt"));
  r.AddColumnDef(std::make_unique<TQvlAdlColumnDef>(u"Parts", relation, 0, u"Parts.DAT"));
  r.AddColumnDef(std::make_unique<TQvlAdlColumnDef>(u"Backup", link, 0, u"Parts.bak"));
  r.AddColumn(u"Name", kQvlTypeString, 0, 21);
  ASSERT_EQ(r.Open(false), 0);
  EXPECT_EQ(r.StdName(), u"Orders");
  // Column numbers start at 1, in the order in which the columns were added. Column 4 is a plain
  // string and has no target.
  EXPECT_EQ(r.GetLinkedTableName(1), u"Customers");
  EXPECT_EQ(r.GetLinkedTableName(2), u"Parts");
  EXPECT_EQ(r.GetLinkedTableName(3), u"Parts.bak");
  EXPECT_EQ(r.GetLinkedTableName(4), u"");
}

}  // namespace
}  // namespace engine::relation_test
