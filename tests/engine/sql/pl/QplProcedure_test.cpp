// Tests of procedures: name lookup, signatures, optional parameters and the
// objects that local variables of array classes receive.

#include "engine/sql/pl/QplProcedure.h"

#include <gtest/gtest.h>

#include "engine/sql/pl/QplClass.h"
#include "tests/engine/sql/pl/QplTestSupport.h"

namespace engine {
namespace {

using namespace pl_test;

// Makes a fresh list for each call, because SetParameters takes over the objects. The third name
// differs from the first only by its accent, which the lookup test relies on.
TQplParameterList Parameters() {
  TQplParameterList list;
  list.push_back(std::make_unique<TQplParameter>(u"A", tppIn, IntegerType()));
  list.push_back(std::make_unique<TQplParameter>(u"B", tppInOut, StringType()));
  list.push_back(std::make_unique<TQplParameter>(u"Ä", tppOut, IntegerType()));
  return list;
}

TEST(QplProcedureTest, SignatureMarksVarParameters) {
  TQplProcedure proc(1, u"P", nullptr, {}, u"");
  EXPECT_EQ(proc.Signature(), u"");
  TQplParameterList two;
  two.push_back(std::make_unique<TQplParameter>(u"A", tppIn, IntegerType()));
  two.push_back(std::make_unique<TQplParameter>(u"B", tppOut, StringType()));
  proc.SetParameters(std::move(two));
  // Parameters that are written back carry "var", whether they are out or in-out; the signature
  // does not tell the two apart.
  EXPECT_EQ(proc.Signature(), u"A:Integer; var B:String");
  proc.SetParameters(Parameters());
  // Setting parameters again replaces the earlier list instead of adding to it.
  EXPECT_EQ(proc.Signature(), u"A:Integer; var B:String; var Ä:Integer");
}

TEST(QplProcedureTest, FindsNamesIgnoringCaseAndAccents) {
  TQplProcedure proc(1, u"P", IntegerType(), {cmaStatic}, u"d");
  proc.SetParameters(Parameters());
  proc.AddLocalVariable(std::make_unique<TQplVariable>(u"Total", IntegerType()));
  proc.AddLocalVariable(std::make_unique<TQplVariable>(u"total", StringType()));
  EXPECT_EQ(proc.FindParameter(u"b"), 1);
  // With accents ignored "a" matches both the first and the third parameter, and the first match
  // wins. The two spellings of "total" below behave the same way.
  EXPECT_EQ(proc.FindParameter(u"a"), 0);
  EXPECT_EQ(proc.FindParameter(u"c"), -1);
  EXPECT_EQ(proc.FindLocalVariable(u"TOTAL"), 0);
  EXPECT_EQ(proc.FindLocalVariable(u"A"), -1);
  EXPECT_EQ(proc.ParameterCount(), 3);
  EXPECT_EQ(proc.LocalVariableCount(), 2);
  // An index past the end answers null instead of raising.
  EXPECT_EQ(proc.GetParameter(3), nullptr);
  EXPECT_EQ(proc.GetLocalVariable(1)->DataType(), StringType());
}

TEST(QplProcedureTest, MandatoryCountMarksTheRestOptional) {
  TQplProcedure proc(1, u"P", nullptr, {}, u"");
  EXPECT_EQ(proc.ParameterCount(), 0);
  proc.SetParameters(Parameters());
  // The count applies to the list present at the call, from the front: with 1, only the first
  // parameter stays mandatory.
  proc.SetMandatoryParamCount(1);
  EXPECT_FALSE(proc.GetParameter(0)->Optional());
  EXPECT_TRUE(proc.GetParameter(1)->Optional());
  EXPECT_TRUE(proc.GetParameter(2)->Optional());
}

TEST(QplProcedureTest, AttributesAreBits) {
  const TQplProcedureAttributes attributes{cmaProperty, cmaReadOnly, cmaSideEffect};
  EXPECT_EQ(attributes.Bits(), 0b1101);
  EXPECT_TRUE(attributes.Contains(cmaSideEffect));
  EXPECT_FALSE(attributes.Contains(cmaStatic));
  // A member with ordinal n sets bit n, so this one has ordinal 1.
  EXPECT_EQ(TQplLanguages({tlnEnglish}).Bits(), 0b10);
}

// An array class that counts the objects it makes and that are freed.
struct Counts {
  int made = 0;
  int freed = 0;
};

class CountedArray : public TQplArrayObject {
 public:
  CountedArray(const TQplArrayClass* cls, Counts& counts) : TQplArrayObject(cls), FCounts(counts) {
    ++FCounts.made;
  }
  ~CountedArray() override { ++FCounts.freed; }

 private:
  // Held by reference because the count must outlive the object: it is raised last in the
  // destructor.
  Counts& FCounts;
};

class CountingArrayClass : public TQplArrayClass {
 public:
  CountingArrayClass(Counts& counts) : TQplArrayClass(u"IntArray", IntegerType()), FCounts(counts) {}
  // Called when a local variable of this class needs its array, which makes the number of calls
  // visible in the test.
  std::unique_ptr<TQplObject> CreateObject() const override {
    return std::make_unique<CountedArray>(this, FCounts);
  }

 private:
  Counts& FCounts;
};

TEST(QplProcedureTest, LocalsGetDefaultsAndArrayObjectsFreedOnce) {
  // Declared ahead of the class and the procedure, so it is still there when their arrays are
  // freed.
  Counts counts;
  CountingArrayClass arrays(counts);
  {
    TQplProcedure proc(1, u"P", nullptr, {}, u"");
    proc.AddLocalVariable(std::make_unique<TQplVariable>(u"N", IntegerType()));
    proc.AddLocalVariable(std::make_unique<TQplVariable>(u"X", &arrays));
    proc.AddLocalVariable(std::make_unique<TQplVariable>(u"Y", &arrays));
    // Taken before the initialisation: the value is reset in place, so the reference stays good
    // and shows 0 instead of 5.
    TQvlDataValue& n = *proc.GetLocalVariable(0)->GetDataValuePtr();
    IntegerType()->SetInteger(n, 5);

    proc.InitLocalVariables();
    EXPECT_EQ(IntegerType()->GetInteger(n), 0);
    EXPECT_EQ(counts.made, 2);
    TQvlDataValue& x = *proc.GetLocalVariable(1)->GetDataValuePtr();
    TQvlDataValue& y = *proc.GetLocalVariable(2)->GetDataValuePtr();
    EXPECT_NE(arrays.GetObject(x), nullptr);

    // Y := X: both variables now hold the one array made for X.
    arrays.Assign(y, x, &arrays);
    EXPECT_EQ(arrays.GetObject(y), arrays.GetObject(x));

    // A second call keeps the arrays the variables already hold.
    proc.InitLocalVariables();
    // Y now shares the array made for X, and that is enough for it to count as filled; no new
    // object is made.
    EXPECT_EQ(counts.made, 2);
  }
  // Checked after the block, when the procedure is gone. The shared array is freed once although
  // two variables held it, and the one Y held before is freed as well.
  EXPECT_EQ(counts.freed, 2);
}

}  // namespace
}  // namespace engine
