// Search conditions over a small corpus: AND, OR, exclusion (leading too),
// wildcards, column masks, in the bit form and the ranked record form; the
// tokenizer and parser on their own.
#include "tests/engine/tables/fulltext/FTFixture.h"

namespace engine::fulltext_test {
namespace {

// Records 1..6: column 1 a title, column 2 a body.
std::vector<TQvlBlobDataList> Corpus() {
  // A record's number is its place in this list, counted from 1, and the hit lists in the tests
  // rely on it: "apple" stands in the titles of 1 and 2 and in the body of 6. Moving or inserting
  // an entry shifts the expected numbers.
  return {Values({{1, u"apple"}, {2, u"banana cherry"}}),
          Values({{1, u"apple"}, {2, u"date"}}),
          Values({{1, u"banana"}, {2, u"date, elderberry."}}),
          Values({{1, u"cherry"}, {2, u"fig grape"}}),
          Values({{1, u"apricot"}, {2, u"banana"}}),
          Values({{2, u"grapefruit (apple)"}})};
}

// Hits has to be written in ascending order, because the ranked list is sorted before it is
// compared with it.
struct TCase {
  const char16_t* Expr;
  TRecords Hits;
};

class FulltextSearchTest : public ::testing::TestWithParam<int16_t> {};

TEST_P(FulltextSearchTest, ExpressionsGiveTheSameHitsInBothForms) {
  TFulltextEnv env(GetParam());
  ASSERT_TRUE(env.Dictionary);
  env.Load(Corpus());
  // Blanks and commas mean AND, plus and slash mean OR, and a leading minus removes records. For
  // "cherry+date -banana", cherry gives 1 and 4, date gives 2 and 3, and banana takes 1 and 3
  // away, which leaves 2 and 4. A condition made of exclusions alone starts from all six records,
  // while an empty one hits nothing.
  const TCase cases[] = {
      {u"apple", {1, 2, 6}},
      {u"apple banana", {1}},
      {u"apple,date", {2}},
      {u"apple , date", {2}},
      {u"apple+fig", {1, 2, 4, 6}},
      {u"apple/fig", {1, 2, 4, 6}},
      {u"+apple", {1, 2, 6}},
      {u"banana -apple", {3, 5}},
      {u"-apple banana", {3, 5}},
      {u"-apple", {3, 4, 5}},
      {u"-apple -banana", {4}},
      {u"ap*", {1, 2, 5, 6}},
      {u"gr?pe", {4}},
      {u"grape*", {4, 6}},
      {u"*rry", {1, 3, 4}},
      {u"?ate", {2, 3}},
      {u"d?te fig+apple", {2}},
      {u"cherry+date -banana", {2, 4}},
      {u"nothing", {}},
      {u"apple nothing", {}},
      {u"", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Expr));
    EXPECT_EQ(env.Hits(c.Expr, 6), c.Hits);
    // The record form does not promise record order, so the list is sorted first. Sorting keeps
    // duplicates, so a record delivered twice would still fail the comparison.
    TRecords listed = env.Listed(c.Expr, 6);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, c.Hits);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, FulltextSearchTest, ::testing::Values(int16_t{4}, int16_t{5}, int16_t{6}));

TEST(FulltextSearch, AColumnMaskIgnoresHitsInOtherColumns) {
  TFulltextEnv env(6);
  env.Load(Corpus());
  // Column 1 gives mask 1 and column 2 gives mask 2. An empty list means all columns, whereas
  // column 3, which the corpus does not use, gives 0, so the two cases stay distinct.
  const int64_t title = env.Index->CalcColumnMask({1});
  const int64_t body = env.Index->CalcColumnMask({2});
  EXPECT_EQ(title, 1);
  EXPECT_EQ(body, 2);
  EXPECT_EQ(env.Index->CalcColumnMask({}), kQvlAllColumns);
  EXPECT_EQ(env.Index->CalcColumnMask({3}), 0);
  EXPECT_EQ(env.Hits(u"apple", 6, title), (TRecords{1, 2}));
  EXPECT_EQ(env.Hits(u"apple", 6, body), (TRecords{6}));
  EXPECT_EQ(env.Hits(u"banana", 6, body), (TRecords{1, 5}));
  // An exclusion looks only at the masked column too: record 3 has banana in its title, not in its
  // body, and therefore stays in the result.
  EXPECT_EQ(env.Hits(u"-banana", 6, body), (TRecords{2, 3, 4, 6}));
}

TEST(FulltextSearch, BelowLevelSixEveryColumnMaskFindsEveryEntry) {
  TFulltextEnv env(5);
  env.Load(Corpus());
  // At level 6 mask 2 would leave only record 6; here the title hits 1 and 2 come back as well.
  EXPECT_EQ(env.Hits(u"apple", 6, 2), (TRecords{1, 2, 6}));
}

TEST(FulltextSearch, TheRecordFormDeliversEachRecordOnceWithItsRank) {
  TFulltextEnv env(6);
  env.Load({Values({{1, u"red green"}}), Values({{1, u"green"}}), Values({{1, u"red"}})});
  std::vector<int16_t> ranks;
  // Record 1 holds both words but appears once. The expected order is that of the words: red
  // brings 1 and 3, green then adds 2.
  EXPECT_EQ(env.Listed(u"red+green", 3, &ranks), (TRecords{1, 3, 2}));
  EXPECT_EQ(ranks, (std::vector<int16_t>{1, 1, 1}));
  ranks.clear();
  EXPECT_EQ(env.Listed(u"re* gr*", 3, &ranks), (TRecords{1}));
  EXPECT_EQ(ranks, (std::vector<int16_t>{1}));
}

TEST(FulltextSearch, WordsCompareUnderTheDictionaryColumnsCollation) {
  TFulltextEnv env(6);
  env.Load({Values({{1, u"Apple"}}), Values({{1, u"APPLE pie"}}), Values({{1, u"pear"}})});
  EXPECT_EQ(env.Hits(u"apple", 3), (TRecords{1, 2}));
  EXPECT_EQ(env.Hits(u"aPP*", 3), (TRecords{1, 2}));
  // The three words are apple, pie and pear; a dictionary that told upper from lower case would
  // hold four.
  EXPECT_EQ(env.Dictionary->RecordCount(), 3) << "Apple and APPLE share a dictionary word";
}

TEST(FulltextSearch, FindWordWalksTheMatchingDictionaryWordsInOrder) {
  TFulltextEnv env(6);
  env.Load(Corpus());
  ASSERT_EQ(env.Dictionary->BeginRead(true), 0);
  std::vector<std::string> words;
  // These two carry the position from one FindWord call to the next. They start empty and zero,
  // and are reset before the search for another pattern.
  String word;
  int32_t recNo = 0;
  while (env.Index->FindWord(u"gr*", word, recNo) != 0) words.push_back(StringToUtf8(word));
  EXPECT_EQ(words, (std::vector<std::string>{"grape", "grapefruit"}));
  word.clear();
  recNo = 0;
  EXPECT_EQ(env.Index->FindWord(u"zebra", word, recNo), 0);
  env.Dictionary->EndRead();
}

// ---------------------------------------------------------------------------
// Parser

std::string Describe(const TQvlFullTextSearchCondition& Condition) {
  std::string out;
  for (int32_t i = 0; i < Condition.TermCount(); ++i) {
    if (i > 0) out += " & ";
    const TQvlFullTextTerm& term = Condition.TermAt(i);
    // The pointer cast only asks whether the term is an excluded word. The reference cast further
    // down throws std::bad_cast for a term that is neither kind, so an unexpected type fails the
    // test instead of being left out of the text.
    if (const auto* atom = dynamic_cast<const TQvlFullTextAtom*>(&term)) {
      out += "-" + StringToUtf8(atom->Word());
      continue;
    }
    const auto& list = dynamic_cast<const TQvlFullTextOrList&>(term);
    out += "(";
    for (int32_t w = 0; w < list.WordCount(); ++w) out += (w ? "|" : "") + StringToUtf8(list.WordAt(w).Word());
    out += ")";
  }
  return out;
}

TEST(FulltextParser, TokensAndTermsFollowTheSyntax) {
  struct TParse {
    int16_t Version;
    const char16_t* Text;
    const char* Terms;
  };
  const String v6 = String(kQvlFulltextControlSeparators) + kQvlFulltextSeparatorsV6Printable;
  const TParse cases[] = {
      {6, u"a b", "(a) & (b)"},
      {6, u"a, b", "(a) & (b)"},
      {6, u"a,,b", "(a) & (,) & (b)"},
      {6, u"a+b/c d", "(a|b|c) & (d)"},
      {6, u"+a", "(a)"},
      {6, u"-a b", "-a & (b)"},
      {6, u"a -b", "(a) & -b"},
      {6, u"ab*c? x", "(ab*c?) & (x)"},
      {6, u"*", "(*)"},
      {6, u"", "()"},
      {6, u"  (a) [b]  ", "(a) & (b)"},
      {6, u"a-b", "(a) & -b"},
      {5, u"ab*c? x", "(ab*c?) & (x)"},
      {5, u"a.b", "(a) & (b)"},
      {5, u"a?b", "(a?b)"},
  };
  for (const TParse& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Text));
    // The separator set has to match the version, since it decides where words end: "a.b" falls
    // into two words with the version 5 set.
    TQvlFullTextSearchConditionParser parser(c.Version, c.Version >= 6 ? v6 : String(kQvlFulltextSeparatorsV5));
    parser.SetSearchConditionText(c.Text);
    EXPECT_EQ(Describe(*parser.ParseSearchCondition()), c.Terms);
  }
}

TEST(FulltextParser, AnOperatorThatIsNoSeparatorContinuesAWordButStartsAToken) {
  // "-" left out of the separators: inside a word it is a letter.
  TQvlFullTextSearchConditionParser parser(6, u" ,");
  // The first hyphen follows a letter, the second follows a separator, and only the second turns
  // its word into an exclusion.
  parser.SetSearchConditionText(u"x-ray -bone");
  EXPECT_EQ(Describe(*parser.ParseSearchCondition()), "(x-ray) & -bone");
}

}  // namespace
}  // namespace engine::fulltext_test
