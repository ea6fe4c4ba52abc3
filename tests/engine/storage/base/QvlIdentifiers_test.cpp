// Identifier rules of tables, indexes and columns.

#include "engine/storage/base/QvlIdentifiers.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

// Pins which names pass as identifiers and how a failing name is repaired. The check yields 0 for
// a good name, 1 for a bad length and 2 for a bad character or first character, with 39 characters
// the longest accepted. The two character tests separate letters, which may come first, from
// characters allowed only later.
TEST(QvlIdentifiers, CheckIdentifier) {
  struct Case { String name; int32_t result; };
  const Case cases[] = {
      {String(39, u'a'), 0},
      {String(40, u'a'), 1},
      {u"", 1},
      {u"1abc", 2},
      {u"a-b_c", 0},
      {u"Stra\u00DFe", 0},             // Straße
      {u"\u00DFtra\u00DFe", 2},        // ß is allowed, but not first
      {u"\u00C4rger", 0},              // Ärger
      {u"\u00FCber9", 0},              // über9
      {u"a b", 2},
      {u"_a", 2},
      {u"a$", 2},
      {u"caf\u00E9", 2},               // é is no identifier letter
      {u"x", 0},
      {String(40, u'1'), 1},           // length is checked first
  };
  for (const Case& c : cases)
    EXPECT_EQ(CheckIdentifier(c.name), c.result) << platform::rtl::StringToUtf8(c.name);
}

TEST(QvlIdentifiers, CharacterClasses) {
  for (const char16_t c : StringView(u"AZaz\u00C4\u00D6\u00DC\u00E4\u00F6\u00FC")) {
    EXPECT_FALSE(IsNotIdentLetter(c));
    EXPECT_FALSE(IsBadIdentChar(c));
  }
  for (const char16_t c : StringView(u"09-_\u00DF")) {
    EXPECT_TRUE(IsNotIdentLetter(c));
    EXPECT_FALSE(IsBadIdentChar(c));
  }
  for (const char16_t c : StringView(u" ?$.\u00E9\u00C9@\t")) {
    EXPECT_TRUE(IsNotIdentLetter(c));
    EXPECT_TRUE(IsBadIdentChar(c));
  }
}

// A first character that is no letter becomes A; later, spaces become underscores and other bad
// characters drop out. Thus "1 name?" gives A, _, name, and the ? vanishes.
TEST(QvlIdentifiers, ToValidIdentifier) {
  struct Case { const char16_t* in; const char16_t* out; };
  const Case cases[] = {
      {u"1 name?", u"A_name"},
      {u"", u""},
      {u"ok", u"ok"},
      {u"\u00DFtra\u00DFe", u"Atra\u00DFe"},
      {u"a.b c", u"ab_c"},
      {u"?", u"A"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToValidIdentifier(c.in), c.out);
  EXPECT_EQ(ToValidIdentifier(String(50, u'a')).size(), 50u);  // not cut
}

}  // namespace
}  // namespace engine
