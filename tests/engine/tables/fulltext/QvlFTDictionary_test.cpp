// The dictionary of a full-text index: look-ups remember where a word was
// found, and a remembered place that no longer holds the word is not
// trusted.
#include <gtest/gtest.h>

#include "tests/engine/tables/fulltext/FTFixture.h"

namespace engine::fulltext_test {
namespace {

// Rewrites dictionary record RecNo to hold Word (same record id).
void RewriteWord(TQvlBaseTable& Dictionary, int32_t RecNo, const String& Word) {
  std::vector<uint8_t> before(static_cast<size_t>(Dictionary.RecordSize()));
  ASSERT_EQ(Dictionary.ReadRecord(RecNo, before.data()), 0);
  std::vector<uint8_t> after = before;
  Dictionary.SetAsStringW(after.data(), 1, Word, false);
  ASSERT_EQ(Dictionary.ReplaceRecord(after.data(), before.data(), TQvlBlobDataList(), RecNo), 0)
      << StringToUtf8(Dictionary.Services().LastErrorMsg());
}

TEST(FulltextDictionary, ARememberedWordIsCheckedAgainstItsRecord) {
  TFulltextEnv env(6);
  TQvlRelationDictionary& dict = *dynamic_cast<TQvlRelationDictionary*>(env.Index->Dictionary());
  ASSERT_EQ(dict.BeginMerge(), 0);
  const int32_t apple = dict.Append(u"apple");
  const int32_t pear = dict.Append(u"pear");
  ASSERT_GT(apple, 0);
  ASSERT_GT(pear, apple);
  EXPECT_EQ(dict.Lookup(u"apple"), apple);
  EXPECT_EQ(dict.Lookup(u"APPLE"), apple);
  EXPECT_EQ(dict.Lookup(u"APPLE"), apple);
  EXPECT_EQ(dict.Lookup(u"plum"), 0);

  // The record that held "apple" now holds "plum": neither word may come
  // from what was remembered.
  RewriteWord(*env.Dictionary, 1, u"plum");
  EXPECT_EQ(dict.Lookup(u"apple"), 0);
  EXPECT_EQ(dict.Lookup(u"APPLE"), 0);
  EXPECT_EQ(dict.Lookup(u"plum"), apple);
  EXPECT_EQ(dict.Lookup(u"pear"), pear);
  dict.EndMerge();

  // Emptied, the dictionary knows no word.
  EXPECT_EQ(dict.Clear(), 0);
  ASSERT_EQ(dict.BeginMerge(), 0);
  EXPECT_EQ(dict.Lookup(u"pear"), 0);
  EXPECT_EQ(dict.Lookup(u"plum"), 0);
  dict.EndMerge();
}

}  // namespace
}  // namespace engine::fulltext_test
