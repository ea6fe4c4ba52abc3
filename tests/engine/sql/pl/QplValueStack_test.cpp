// Tests of the interpreter's operand stack: growth, addressing from the top,
// release of values and references that stay valid while the stack grows.

#include "engine/sql/pl/QplValueStack.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/sql/pl/QplClass.h"
#include "engine/storage/base/QvlMessages.h"
#include "tests/engine/sql/pl/QplTestSupport.h"

namespace engine {
namespace {

using namespace pl_test;

// Drives the value stack directly, without an interpreter. Each item holds a value together with
// its data type and is addressed by a negative offset from the top, so an item's offset changes
// with every push while its address must not.
TEST(QplValueStackTest, GrowsByThirtyFromAHundred) {
  TQplValueStack stack;
  EXPECT_EQ(stack.Capacity(), 100);
  for (int i = 0; i < 100; ++i) stack.PushInteger(i);
  EXPECT_EQ(stack.Capacity(), 100);
  // The hundred places are full, so this push adds thirty more.
  stack.PushInteger(100);
  EXPECT_EQ(stack.Capacity(), 130);
  EXPECT_EQ(stack.StackTop(), 101);
  // With 101 items the oldest is at -101 and the newest at -1, hence i - 101.
  for (int i = 0; i < 101; ++i)
    EXPECT_EQ(IntegerType()->GetInteger(stack.GetStackDataValue(i - 101)), i);
  stack.Reset();
  EXPECT_EQ(stack.Capacity(), 100);
  EXPECT_EQ(stack.StackTop(), 0);
}

TEST(QplValueStackTest, ReferencesIntoItemsSurviveGrowth) {
  TQplValueStack stack;
  TQvlDataValue& first = stack.PushInteger(7);
  TQvlDataValue& ref = stack.PushValueReference(&first, IntegerType());
  // These pushes force the stack to grow several times. With 502 items the first is at -502 and
  // must still have its old address, because ref points to it.
  for (int i = 0; i < 500; ++i) stack.PushInteger(i);
  IntegerType()->SetInteger(ref, 42);
  EXPECT_EQ(IntegerType()->GetInteger(stack.GetStackDataValue(-502)), 42);
  EXPECT_EQ(&stack.GetStackDataValue(-502), &first);
}

TEST(QplValueStackTest, TopIsMinusOne) {
  TQplValueStack stack;
  stack.PushInteger(1);
  TQvlDataValue& s = stack.Push(StringType());
  StringType()->SetWideString(s, StringView(u"abc"));
  EXPECT_EQ(stack.GetStackDataType(-1), StringType());
  EXPECT_EQ(stack.GetStackDataType(-2), IntegerType());
  EXPECT_EQ(StringType()->GetWideString(stack.GetStackDataValue(-1)), u"abc");
  stack.Pop(1);
  EXPECT_EQ(stack.StackTop(), 1);
  EXPECT_EQ(IntegerType()->GetInteger(stack.GetStackDataValue(-1)), 1);
}

TEST(QplValueStackTest, AddressOutsideItemsIsAnInternalError) {
  TQplValueStack stack;
  stack.PushInteger(1);
  // With a single item only -1 is valid: 0 and 1 lie above the top, -2 below the bottom.
  for (int32_t delta : {0, -2, 1}) {
    try {
      stack.GetStackDataValue(delta);
      ADD_FAILURE() << delta;
    } catch (const EQvlEngine& e) {
      EXPECT_EQ(e.Code(), 9999);
    }
  }
  EXPECT_THROW(stack.Pop(2), EQvlEngine);
}

TEST(QplValueStackTest, PushEmptyHoldsNothing) {
  TQplValueStack stack;
  TQvlDataValue& v = stack.PushEmpty();
  EXPECT_TRUE(TQvlDataType::IsEmpty(v));
  EXPECT_EQ(stack.GetStackDataType(-1)->ColumnType(), kQvlTypeGuid);
  EXPECT_FALSE(stack.GetStackDataType(-1)->Nullable());
}

TEST(QplValueStackTest, ReplaceEmptyItemAndClear) {
  TQplValueStack stack;
  stack.PushEmpty();
  // Only the empty item gets a new type; its place on the stack stays the same.
  TQvlDataValue& v = stack.ReplaceEmptyStackItem(-1, StringType());
  StringType()->SetWideString(v, StringView(u"x"));
  stack.ClearStackItem(-1);
  EXPECT_TRUE(TQvlDataType::IsEmpty(stack.GetStackDataValue(-1)));
  stack.SetStackDataType(-1, IntegerType());
  EXPECT_EQ(stack.GetStackDataType(-1), IntegerType());
}

TEST(QplValueStackTest, PushObjectAndFieldReference) {
  TQplClass cls(u"Thing", false, nullptr, u"Ding");
  TQplObject object(&cls);
  TQplValueStack stack;
  stack.PushObject(&object);
  EXPECT_EQ(stack.GetStackDataType(-1), &cls);
  EXPECT_EQ(cls.GetObject(stack.GetStackDataValue(-1)), &object);

  uint8_t field[8] = {};
  // This form refers to raw bytes outside the stack, so SetObject through the reference writes the
  // pointer into field.
  TQvlDataValue& ref = stack.PushValueReference(&cls, field);
  cls.SetObject(ref, &object);
  void* stored = nullptr;
  // Copying the bytes avoids reading the array through a pointer of another type.
  std::memcpy(&stored, field, sizeof stored);
  EXPECT_EQ(stored, &object);
  EXPECT_EQ(cls.GetObject(stack.GetStackDataValue(-1)), &object);
}

}  // namespace
}  // namespace engine
