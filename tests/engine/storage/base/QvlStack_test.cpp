// The session value stack: sizes of pushed values and strings, popping,
// positions and unwinding.

#include "engine/storage/base/QvlStack.h"

#include <gtest/gtest.h>

#include "engine/storage/base/mkUtils.h"

namespace engine {
namespace {

TEST(QvlStack, PushPopAndSizes) {
  TQvlStack stack;
  EXPECT_TRUE(stack.IsEmpty());
  EXPECT_EQ(stack.StackGetTopSize(), 0);
  const TQvlStackPosition start = stack.GetStackPosition();

  const int32_t four = 0x01020304;
  stack.Push(&four, 4);
  EXPECT_EQ(stack.StackGetTopSize(), 4);
  stack.PushStringW(u"abc");
  EXPECT_EQ(stack.StackGetTopSize(), 10);
  stack.PushAnsiStr("xy");
  EXPECT_EQ(stack.StackGetTopSize(), 6);

  AnsiString ansi;
  stack.PopString(ansi);
  EXPECT_EQ(ansi, "xy");
  String wide;
  stack.PopString(wide);
  EXPECT_EQ(wide, u"abc");
  int32_t back = 0;
  stack.Pop(&back, 4);
  EXPECT_EQ(back, four);
  EXPECT_EQ(stack.GetStackPosition(), start);
}

TEST(QvlStack, StringEntryLayoutIsCountThenCharacters) {
  TQvlStack stack;
  stack.PushStringW(u"\u00E4b");
  uint8_t bytes[8] = {};
  stack.Pop(bytes, 8);
  const uint8_t expected[8] = {2, 0, 0, 0, 0xE4, 0, 'b', 0};
  EXPECT_EQ(0, memcmp(bytes, expected, 8));
}

TEST(QvlStack, StringLengthFollowsTheEntrySize) {
  TQvlStack stack;
  // The count field says 99, the entry holds 3 characters: the size decides.
  const uint8_t ansi[7] = {99, 0, 0, 0, 'a', 'b', 'c'};
  stack.Push(ansi, 7);
  // Count 1, two whole characters and an odd byte.
  const uint8_t wide[9] = {1, 0, 0, 0, 'x', 0, 'y', 0, 'z'};
  stack.Push(wide, 9);
  stack.Push(ansi, 2);  // too short for a count
  AnsiString a = "old";
  stack.PopString(a);
  EXPECT_EQ(a, "");
  String w;
  stack.PopString(w);
  EXPECT_EQ(w, u"xy");
  stack.PopString(a);
  EXPECT_EQ(a, "abc");
  EXPECT_TRUE(stack.IsEmpty());
}

TEST(QvlStack, UnwindToPosition) {
  TQvlStack stack;
  const int32_t v = 7;
  stack.Push(&v, 4);
  const TQvlStackPosition mark = stack.GetStackPosition();
  stack.PushStringW(u"abc");
  stack.Push(&v, 4);
  stack.UnwindStack(mark);
  EXPECT_EQ(stack.GetStackPosition(), mark);
  EXPECT_EQ(stack.StackGetTopSize(), 4);
  stack.UnwindStack(nullptr);
  EXPECT_TRUE(stack.IsEmpty());
}

TEST(QvlStack, PopCopiesNoMoreThanTheEntryHolds) {
  TQvlStack stack;
  const uint16_t small = 0xBEEF;
  stack.Push(&small, 2);
  uint8_t dest[8];
  memset(dest, 0xAA, sizeof dest);
  stack.Pop(dest, 8);
  EXPECT_EQ(dest[0], 0xEF);
  EXPECT_EQ(dest[1], 0xBE);
  EXPECT_EQ(dest[2], 0xAA);
}

TEST(QvlStack, EmptyStackRefusesPop) {
  TQvlStack stack;
  int32_t v = 0;
  EXPECT_THROW(stack.Pop(&v, 4), EmkPreconditionFailed);
  EXPECT_THROW(stack.Pop(), EmkPreconditionFailed);
  String s;
  EXPECT_THROW(stack.PopString(s), EmkPreconditionFailed);
}

TEST(QvlStack, DestroyFreesRemainingEntries) {
  // Checked under the address sanitizer: nothing leaks, and a deep stack
  // is freed without recursion.
  TQvlStack stack;
  for (int i = 0; i < 200000; ++i) stack.PushStringW(u"entry");
}

}  // namespace
}  // namespace engine
