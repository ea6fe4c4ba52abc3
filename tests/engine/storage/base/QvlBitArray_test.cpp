// Bit arrays: growth, bounds, fill and invert, combinations, wrappers and
// the process-wide slots.

#include "engine/storage/base/QvlBitArray.h"

#include <gtest/gtest.h>

#include "platform/rtl/Exception.h"

namespace engine {
namespace {

// Checks bit arrays through their raw bytes as well as their bit methods. The length in bits and
// the number of bytes are separate: single-bit access is limited by the bytes, so bits past the
// length but within the last byte can be set and are counted. Arrays either own their bytes or
// wrap a caller's memory, and the slot test relies on process-wide state.
TEST(QvlBitArray, FillSetsExactlyTheLength) {
  TQvlBitArray bits(10, false);
  // 10 bits round up to 2 bytes, which leaves 6 spare bits.
  EXPECT_EQ(bits.MaxBytes(), 2);
  bits.Fill();
  EXPECT_EQ(bits.nBits(), 10);
  EXPECT_TRUE(bits.TestBit(9));
  EXPECT_FALSE(bits.TestBit(10));
  // Only bits 8 and 9 are set in the second byte; Fill leaves the spare bits clear.
  EXPECT_EQ(bits.Data()[1], 0x03);
  bits.InvertBits();  // the spare high bits flip too
  // The count runs over all 16 bits: the 10 filled ones are now 0 and the 6 spare ones 1.
  EXPECT_EQ(bits.nBits(), 6);
  bits.Clear();
  EXPECT_EQ(bits.nBits(), 0);
}

TEST(QvlBitArray, BitLayoutIsLeastSignificantFirst) {
  TQvlBitArray bits(16, false);
  bits.SetBit(0);
  bits.SetBit(9);
  EXPECT_EQ(bits.Data()[0], 0x01);
  // Bit 9 lies in byte 9 / 8 = 1 at position 9 % 8 = 1, hence 0x02.
  EXPECT_EQ(bits.Data()[1], 0x02);
  bits.AssignBit(9, false);
  bits.ResetBit(0);
  EXPECT_EQ(bits.nBits(), 0);
}

TEST(QvlBitArray, AutoGrowDoublesOrReachesTheIndex) {
  TQvlBitArray bits(10, true);
  bits.SetBit(25);
  // Doubling 10 gives 20, too short for index 25, so the length becomes 25 + 1.
  EXPECT_EQ(bits.Length(), 26);
  bits.SetBit(30);
  // Index 30 needs only 31, but doubling 26 gives 52, and the larger one wins.
  EXPECT_EQ(bits.Length(), 52);
  EXPECT_TRUE(bits.TestBit(25));
  EXPECT_TRUE(bits.TestBit(30));
  EXPECT_EQ(bits.nBits(), 2);
}

TEST(QvlBitArray, NoWriteBeyondTheBytesWithoutAutoGrow) {
  TQvlBitArray bits(10, false);
  // Reading outside the bytes answers false, whereas writing there throws.
  EXPECT_FALSE(bits.TestBit(100));
  EXPECT_FALSE(bits.TestBit(-1));
  bits.SetBit(15);  // past the length but within the bytes
  EXPECT_TRUE(bits.TestBit(15));
  EXPECT_THROW(bits.SetBit(16), platform::rtl::EListError);
  EXPECT_THROW(bits.ResetBit(100), platform::rtl::EListError);
  EXPECT_THROW(bits.SetBit(-1), platform::rtl::EListError);
  TQvlBitArray growing(10, true);
  // Growth does not help a negative index.
  EXPECT_THROW(growing.SetBit(-5), platform::rtl::EListError);
}

TEST(QvlBitArray, LengthNeverShrinksTheBytes) {
  TQvlBitArray bits(64, false);
  bits.SetBit(63);
  bits.SetLength(8);
  EXPECT_EQ(bits.Length(), 8);
  EXPECT_EQ(bits.MaxBytes(), 8);
  // The bit lies past the new length but its byte is kept.
  EXPECT_TRUE(bits.TestBit(63));
  bits.SetLength(100);
  // 100 bits need (100 + 7) / 8 = 13 bytes.
  EXPECT_EQ(bits.MaxBytes(), 13);
  EXPECT_FALSE(bits.TestBit(99));
}

TEST(QvlBitArray, Combinations) {
  TQvlBitArray a(16, false), b(8, false);
  for (int i : {0, 1, 8}) a.SetBit(i);
  for (int i : {1, 2}) b.SetBit(i);
  auto and1 = a.Clone();
  TQvlBitArray::AndBitArray(*and1, b);
  // a starts as 0x03, 0x01 and b as the single byte 0x06, so 0x03 AND 0x06 = 0x02.
  EXPECT_EQ(and1->Data()[0], 0x02);
  EXPECT_EQ(and1->Data()[1], 0x01);  // beyond B2: unchanged
  auto or1 = a.Clone();
  TQvlBitArray::OrBitArray(*or1, b);
  EXPECT_EQ(or1->Data()[0], 0x07);
  auto andNot = a.Clone();
  TQvlBitArray::AndNotBitArray(*andNot, b);
  EXPECT_EQ(andNot->Data()[0], 0x01);
  auto orNot = a.Clone();
  TQvlBitArray::OrNotBitArray(*orNot, b);
  // NOT 0x06 is 0xF9, and 0x03 OR 0xF9 = 0xFB; b has no second byte, so that of a stays as it was.
  EXPECT_EQ(orNot->Data()[0], 0xFB);
  EXPECT_EQ(orNot->Data()[1], 0x01);
  TQvlBitArray dest(16, false);
  dest.SetBit(15);
  TQvlBitArray::AssignBitArray(dest, b);
  EXPECT_EQ(dest.Data()[0], 0x06);
  // Assigning replaces only the bytes that b has.
  EXPECT_TRUE(dest.TestBit(15));
}

TEST(QvlBitArray, WrappersShareTheBytes) {
  uint8_t area[2] = {0, 0};
  // The first argument is the highest index, not the length.
  auto wrap = TQvlBitArray::CreateWrapper(9, area);
  EXPECT_EQ(wrap->Length(), 10);
  EXPECT_TRUE(wrap->IsWrapper());
  wrap->SetBit(9);
  EXPECT_EQ(area[1], 0x02);
  // A copy of a wrapper shares the memory again, while Clone of an owning array below gets its own
  // bytes.
  auto alias = TQvlBitArray::CreateCopy(*wrap);
  EXPECT_TRUE(alias->IsWrapper());
  alias->SetBit(0);
  EXPECT_EQ(area[0], 0x01);
  EXPECT_THROW(wrap->SetBit(16), platform::rtl::EListError);
  // 17 bits would need a third byte, and a wrapper cannot enlarge memory it does not own.
  EXPECT_THROW(wrap->SetLength(17), platform::rtl::EListError);

  TQvlBitArray own(10, false);
  own.SetBit(3);
  auto copy = own.Clone();
  copy->SetBit(4);
  EXPECT_FALSE(own.TestBit(4));
  EXPECT_TRUE(copy->TestBit(3));
}

TEST(QvlBitArray, SysBitsHoldOwnCopies) {
  uint8_t area[4] = {0x0F, 0, 0, 0};
  {
    auto wrap = TQvlBitArray::CreateWrapper(31, area);
    // 21 wraps round to 21 - 16 = 5, whereas FromSysBits below rejects 16.
    wrap->ToSysBits(21);  // slot 5
  }
  // The wrapper is gone and its memory cleared, so the four bits read back must come from the
  // slot's own copy.
  area[0] = 0;
  TQvlBitArray target(3, false);
  target.FromSysBits(5);
  // The target takes over the stored length, 32, in place of its 3.
  EXPECT_EQ(target.Length(), 32);
  EXPECT_EQ(target.nBits(), 4);
  TQvlBitArray untouched(3, false);
  untouched.SetBit(1);
  // Holds only while nothing else in the process fills slot 14; an empty slot leaves the target as
  // it was.
  untouched.FromSysBits(14);  // empty slot
  EXPECT_TRUE(untouched.TestBit(1));
  EXPECT_THROW(target.FromSysBits(16), platform::rtl::EListError);
}

}  // namespace
}  // namespace engine
