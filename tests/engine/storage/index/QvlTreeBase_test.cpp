// The text order a tree applies itself answers as the built-in collation
// does, for every option set and key layout.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/index/QvlTreeBase.h"

namespace engine {
namespace {

// Codes whose weights the inline order reads (case pairs, digits, blanks)
// and codes it must leave to the collation ("ß", accents, "^", 0x7F).
constexpr unsigned char kCodes[] = {'a', 'A', 'b', 'B', 'z', 'Z', 's', 'S', 'e', 'E', 'N', '0', '1', '9', ' ', '-',
                                    '_', '^', 0x7F, 0x80, 0xC9, 0xDF, 0xE9, 0xFF};

std::string RandomText(std::mt19937& Rng, const std::string& Head) {
  std::string text = Head;
  const size_t length = Rng() % 10;
  for (size_t i = 0; i < length; ++i) text += static_cast<char>(kCodes[Rng() % std::size(kCodes)]);
  return text;
}

// An entry: the record number, then at offset 4 the level (null byte when
// the order has one, length in Width bytes, characters).
std::vector<uint8_t> Entry(const TQvlTextKeyOrder& Order, int32_t RecNo, const std::string& Text) {
  std::vector<uint8_t> entry(static_cast<size_t>(Order.At + Order.Room), 0);
  std::memcpy(entry.data(), &RecNo, 4);
  uint8_t* p = entry.data() + Order.At;
  if (Order.NullByte) *p++ = 1;
  p[0] = static_cast<uint8_t>(Text.size());
  if (Order.Width == 2) p[1] = 0;
  std::memcpy(p + Order.Width, Text.data(), Text.size());
  return entry;
}

TEST(TextKeyOrderTest, InlineComparisonAnswersAsTheCollation) {
  std::mt19937 rng(5);
  const std::string heads[] = {"", "N1234", "Abcdefghijklm", "STRA\xDF"};
  for (uint8_t options = 0; options < 8; ++options) {
    for (const int layout : {0, 1, 2, 3}) {
      TQvlTextKeyOrder order;
      order.At = 4;
      order.Width = layout == 3 ? 2 : 1;
      order.NullByte = layout != 0;
      order.VarText = layout != 2;
      order.Descending = layout == 1;
      order.Size = static_cast<uint16_t>((order.NullByte ? 1 : 0) + order.Width + 40);
      order.Room = order.Size;
      order.Options = options;
      order.Weights = PlainTextWeights(options);
      for (int i = 0; i < 3000; ++i) {
        const std::string& head = heads[rng() % std::size(heads)];
        const std::string a = RandomText(rng, head);
        const std::string b = rng() % 4 == 0 ? a : RandomText(rng, head);
        const auto recA = static_cast<int32_t>(rng() % 3);
        const auto recB = static_cast<int32_t>(rng() % 3);
        int expected = CompareShortTextBuiltIn(a, b, TStrCmpOptions::FromByte(options));
        expected = (expected > 0) - (expected < 0);
        if (order.Descending) expected = -expected;
        if (expected == 0) expected = (recA > recB) - (recA < recB);
        const std::vector<uint8_t> x = Entry(order, recA, a);
        const std::vector<uint8_t> y = Entry(order, recB, b);
        ASSERT_EQ(CompareTextKeys(order, x.data(), y.data()), expected)
            << "options " << int{options} << " layout " << layout << " \"" << a << "\" \"" << b << "\"";
      }
    }
  }
}

}  // namespace
}  // namespace engine
