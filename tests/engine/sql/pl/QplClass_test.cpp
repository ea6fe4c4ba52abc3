// Tests of language classes and objects: member numbering across the base
// chain, the class data type, and array objects with their Redim, element
// addressing and limits.

#include "engine/sql/pl/QplClass.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <vector>

#include "engine/sql/pl/QplValueStack.h"
#include "engine/storage/base/QvlMessages.h"
#include "tests/engine/sql/pl/QplTestSupport.h"

namespace engine {
namespace {

using namespace pl_test;

// --- Members -----------------------------------------------------------------

class QplClassMembersTest : public ::testing::Test {
 protected:
  // Positions run on from the base: Open 0, Close 1, then Read 2, OPEN 3 and Über 4. OPEN differs
  // from the base's Open in case alone, which sets up the shadowing test.
  void SetUp() override {
    base.AddProcedure(Member(u"Open"));
    base.AddProcedure(Member(u"Close"));
    derived.AddProcedure(Member(u"Read"));
    derived.AddProcedure(Member(u"OPEN"));
    derived.AddProcedure(Member(u"Über"));
  }
  // Declared before derived, which takes its address, and so also destroyed after it.
  TQplClass base{u"Stream", false, nullptr, u"Strom"};
  TQplClass derived{u"File", true, &base, u"Datei"};
};

TEST_F(QplClassMembersTest, NumberedAcrossTheBaseChain) {
  EXPECT_EQ(base.MemberCount(), 2);
  EXPECT_EQ(derived.MemberCount(), 5);
  EXPECT_EQ(derived.GetMember(1)->Name(), u"Close");
  EXPECT_EQ(derived.GetMember(2)->Name(), u"Read");
  // GetProcedure takes the same chain-wide number as GetMember: 3 less the base's 2 members is the
  // derived class's own second entry.
  EXPECT_EQ(derived.GetProcedure(3)->Name(), u"OPEN");
  // Valid numbers are 0 to 4. Both the first one past the end and a negative one give null rather
  // than an exception.
  EXPECT_EQ(derived.GetMember(5), nullptr);
  EXPECT_EQ(derived.GetMember(-1), nullptr);
}

// "open" matches the base's Open at 0 and the derived OPEN at 3, and the base's position wins. The
// name match ignores case.
TEST_F(QplClassMembersTest, ShadowedMemberGivesTheBasePosition) {
  EXPECT_EQ(derived.FindMember(u"open"), 0);
  EXPECT_EQ(derived.FindMember(u"read"), 2);
  // The plain letter finds Über, so the comparison ignores the umlaut as well as the case.
  EXPECT_EQ(derived.FindMember(u"uber"), 4);
  EXPECT_EQ(derived.FindMember(u"Write"), -1);
  EXPECT_EQ(base.FindMember(u"Read"), -1);
}

TEST(QplClassTypeTest, ValuesAreObjectReferences) {
  TQplClass cls(u"Thing", false, nullptr, u"Ding");
  EXPECT_EQ(cls.ColumnType(), kQplClassColumnType);
  EXPECT_EQ(cls.QplName(), u"Thing");
  EXPECT_EQ(cls.SqlName(), u"Thing");
  EXPECT_FALSE(cls.HasNullByte());

  TQvlDataValue value;
  // The default value carries the class as its type but refers to no object, so type test and null
  // test both hold.
  cls.GetDefault(value);
  EXPECT_TRUE(cls.IsTypeOf(value));
  EXPECT_TRUE(cls.IsNull(value));

  std::unique_ptr<TQplObject> object = cls.CreateObject();
  EXPECT_EQ(object->MyClass(), &cls);
  cls.SetObject(value, object.get());
  EXPECT_FALSE(cls.IsNull(value));

  // A reference to the inline value sees later changes of it.
  TQvlDataValue ref;
  cls.SetReference(ref, value, &cls);
  EXPECT_TRUE(ref.IsReference());
  EXPECT_TRUE(cls.IsTypeOf(ref));
  EXPECT_EQ(cls.GetObject(ref), object.get());
  // Writing through the reference changes the value behind it, so value itself becomes null.
  cls.SetNull(ref);
  EXPECT_TRUE(cls.IsNull(value));

  TQvlDataValue copy;
  // Needed again because the SetNull through ref has cleared value.
  cls.SetObject(value, object.get());
  cls.Assign(copy, value, &cls);
  EXPECT_EQ(cls.GetObject(copy), object.get());
  // DoneValue takes the type away too, leaving the column type at 0, which is what IsEmpty looks
  // for.
  cls.DoneValue(copy);
  EXPECT_EQ(copy.ColumnType, 0);
  EXPECT_TRUE(TQvlDataType::IsEmpty(copy));
}

// --- Arrays ------------------------------------------------------------------

class QplArrayTest : public ::testing::Test {
 protected:
  // A rank is the highest index of its dimension, not a count: {4} gives 5 elements and {2, 3}
  // gives 3 * 4 = 12. Redim reads the ranks from the stack and leaves them there, hence the Pop.
  void Redim(TQplArrayObject& array, std::initializer_list<int64_t> ranks) {
    for (int64_t r : ranks) stack.PushInteger(r);
    array.Redim(stack, static_cast<int32_t>(ranks.size()));
    stack.Pop(static_cast<int32_t>(ranks.size()));
  }
  // The value goes below its indexes. With two indexes the stack ends in value, i, j, so the value
  // is at -n - 1 = -3, and n + 1 entries have to go afterwards.
  void Set(TQplArrayObject& array, std::initializer_list<int64_t> indexes, StringView text) {
    TQvlDataValue& v = stack.Push(StringType());
    StringType()->SetWideString(v, text);
    for (int64_t i : indexes) stack.PushInteger(i);
    const auto n = static_cast<int32_t>(indexes.size());
    array.SetElement(stack, 0, StringType(), stack.GetStackDataValue(-n - 1), n);
    stack.Pop(n + 1);
  }
  // The element's text, or "null".
  String Get(TQplArrayObject& array, std::initializer_list<int64_t> indexes) {
    for (int64_t i : indexes) stack.PushInteger(i);
    const auto n = static_cast<int32_t>(indexes.size());
    TQvlDataValue v;
    array.GetElement(stack, 0, v, n);
    stack.Pop(n);
    // The text is copied out before DoneValue releases the element's copy in v.
    String result = StringType()->IsNull(v) ? String(u"null") : StringType()->GetWideString(v);
    StringType()->DoneValue(v);
    return result;
  }
  // Works out the linear position from addresses: the byte distance between the wanted element and
  // the one with all indexes 0, divided by the size of one element. This relies on the elements
  // lying in one contiguous block.
  int64_t PositionOf(TQplArrayObject& array, std::initializer_list<int64_t> indexes) {
    for (int64_t i : indexes) stack.PushInteger(i);
    const auto n = static_cast<int32_t>(indexes.size());
    uint8_t* first = nullptr;
    uint8_t* p = array.GetElementPtr(stack, 0, n);
    stack.Pop(n);
    for (int i = 0; i < n; ++i) stack.PushInteger(0);
    first = array.GetElementPtr(stack, 0, n);
    stack.Pop(n);
    return (p - first) / StringType()->DataSize();
  }
  // 0 stands for "nothing was thrown", so a test that expects 81 or 127 also fails when the action
  // succeeds. Exceptions of other types pass through.
  static int16_t CodeOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const EQvlEngine& e) {
      return e.Code();
    }
    return 0;
  }

  TQplValueStack stack;
  TQplArrayClass strings{u"StringArray", StringType()};
  TQplArrayClass integers{u"IntegerArray", IntegerType()};
};

TEST_F(QplArrayTest, NewArrayIsEmptyAndRefusesAccess) {
  auto object = strings.CreateObject();
  // The cast to a reference throws if CreateObject made something other than an array object.
  auto& array = dynamic_cast<TQplArrayObject&>(*object);
  EXPECT_EQ(array.MyArrayClass(), &strings);
  EXPECT_EQ(strings.EnglishName(), strings.GermanName());
  EXPECT_EQ(array.Dimension(), 1);
  // With no elements the highest valid position is -1, which is where the odd range "0 to -1" in
  // the message below comes from.
  EXPECT_EQ(array.ElementCount(), 0);
  try {
    Get(array, {0});
    ADD_FAILURE();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 81);
    EXPECT_EQ(e.Message(), u"Value 0 of type Integer exceeds the allowed range from 0 to -1");
  }
  EXPECT_EQ(stack.StackTop(), 1);  // the index stays for the caller to pop
}

// The last rank gives the row width, here 3 + 1 = 4. Element (1, 0) is at 0 + 1 * 4 = 4 and (2, 3)
// at 3 + 2 * 4 = 11, the last of 12.
TEST_F(QplArrayTest, ElementAtColumnPlusRowTimesWidth) {
  TQplArrayObject array(&strings);
  Redim(array, {2, 3});
  EXPECT_EQ(array.Dimension(), 2);
  EXPECT_EQ(array.ElementCount(), 12);
  EXPECT_EQ(PositionOf(array, {0, 0}), 0);
  EXPECT_EQ(PositionOf(array, {0, 3}), 3);
  EXPECT_EQ(PositionOf(array, {1, 0}), 4);
  EXPECT_EQ(PositionOf(array, {2, 3}), 11);
  // Only the linear position is checked: (0, 5) is element (1, 1).
  EXPECT_EQ(PositionOf(array, {0, 5}), 5);
  // 4 + 2 * 4 = 12 is one past the last position, and (0, -1) below comes to -1.
  EXPECT_EQ(CodeOf([&] { Get(array, {2, 4}); }), 81);
  EXPECT_EQ(CodeOf([&] { Get(array, {0, -1}); }), 81);
  EXPECT_EQ(Get(array, {1, 1}), u"null");
}

TEST_F(QplArrayTest, ShrinkKeepsTheFirstLinearElements) {
  TQplArrayObject array(&strings);
  Redim(array, {2, 3});
  // Each text spells its old indexes, "23" for (2, 3), so the checks after the Redim show which
  // element moved where.
  for (int64_t i = 0; i <= 2; ++i)
    for (int64_t j = 0; j <= 3; ++j) Set(array, {i, j}, platform::rtl::IntToStr(i * 10 + j));
  EXPECT_EQ(Get(array, {2, 3}), u"23");

  Redim(array, {1, 1});
  EXPECT_EQ(array.ElementCount(), 4);
  EXPECT_EQ(Get(array, {0, 0}), u"0");
  // The row width is now 2, so the four kept elements are the old row 0: (1, 0) is position 2 and
  // reads "2", formerly at (0, 2).
  EXPECT_EQ(Get(array, {0, 1}), u"1");
  EXPECT_EQ(Get(array, {1, 0}), u"2");
  EXPECT_EQ(Get(array, {1, 1}), u"3");
  EXPECT_EQ(CodeOf([&] { Get(array, {2, 0}); }), 81);

  // Growing again brings back empty elements, not the released ones.
  Redim(array, {2, 3});
  EXPECT_EQ(Get(array, {0, 3}), u"3");
  for (int64_t j = 0; j <= 3; ++j) EXPECT_EQ(Get(array, {2, j}), u"null");
  // With width 4 again this is position 4, which the shrink released, so its former "10" is gone.
  EXPECT_EQ(Get(array, {1, 0}), u"null");
}

TEST_F(QplArrayTest, RedimRefusesHugeOrNegativeSizes) {
  TQplArrayObject array(&integers);
  Redim(array, {4});
  // The number of elements that fit the limit. Rank perBlock asks for one more and is refused,
  // while perBlock - 1 further down just fits.
  const int64_t perBlock = kQplMaxArrayBytes / IntegerType()->DataSize();
  // The cases are a rank beyond 32 bits, one below the lowest allowed -1, products that are too
  // large, and one element too many. Three ranks of 65535 give 65536 cubed = 2^48 elements, which
  // would wrap to 0 in 32 bits.
  for (const auto& ranks : {std::vector<int64_t>{int64_t{1} << 40}, std::vector<int64_t>{-2},
                            std::vector<int64_t>{1 << 20, 1 << 20},
                            std::vector<int64_t>{65535, 65535, 65535}, std::vector<int64_t>{perBlock}}) {
    // Pushed by hand because the Redim helper would skip its Pop when the call throws, and the
    // ranks would pile up on the stack.
    for (int64_t r : ranks) stack.PushInteger(r);
    EXPECT_EQ(CodeOf([&] { array.Redim(stack, static_cast<int32_t>(ranks.size())); }), 127);
    stack.Pop(static_cast<int32_t>(ranks.size()));
    EXPECT_EQ(array.ElementCount(), 5);  // unchanged
  }
  try {
    Redim(array, {int64_t{1} << 40});
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Message(), u"Array to large (up to 16 MB allowed)");
  }
  Redim(array, {perBlock - 1});
  EXPECT_EQ(array.ElementCount(), perBlock);
  // A dimension of rank -1 empties the array whatever the others say.
  Redim(array, {1000, -1});
  // A rank of -1 stands for -1 + 1 = 0 elements, so the product is 1001 * 0 = 0.
  EXPECT_EQ(array.ElementCount(), 0);
}

TEST_F(QplArrayTest, IntegerElementsConvertAndKeepTheirValues) {
  TQplArrayObject array(&integers);
  Redim(array, {9});
  for (int64_t i = 0; i <= 9; ++i) {
    // The value is pushed before its index and passed on by reference, so it must stay on the
    // stack until SetElement is done. The Pop then takes both.
    TQvlDataValue& v = stack.PushInteger(i * i);
    stack.PushInteger(i);
    array.SetElement(stack, 0, IntegerType(), v, 1);
    stack.Pop(2);
  }
  for (int64_t i = 0; i <= 9; ++i) {
    stack.PushInteger(i);
    TQvlDataValue v;
    array.GetElement(stack, 0, v, 1);
    stack.Pop(1);
    EXPECT_EQ(IntegerType()->GetInteger(v), i * i);
  }
}

}  // namespace
}  // namespace engine
