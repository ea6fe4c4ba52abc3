// The dialect's fixed tables: keywords and their token types, token texts of
// messages, type names with their column types, function names and
// encryption names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/sql/scan/SqlParser.h"

namespace engine {
namespace {

using platform::rtl::StringToUtf8;
using enum TSqlTokenType;
using enum TQvlSqlType;
using enum TFunctionId;

// Pins down the SQL parser's static lookup tables, so that an entry added, dropped or moved fails
// a test. The lookups are static and need no parser object; only the keyword scan creates one,
// through a small subclass that makes the last token's type and text public. Lookups by name
// return either an optional value or a table position, with -1 for a miss, and the tests use such
// positions as indexes into the same table. No state is shared between the tests.
class TScanProbe : public TSqlParser {
 public:
  using TSqlParser::LastTokenString;
  using TSqlParser::LastTokenType;
};

// The sizes go with the fixed positions checked further down: 41 function names means a last
// position of 40, where sftUpper is expected. A new entry changes the size and may shift those
// positions too.
TEST(SqlDialectTables, TableSizes) {
  EXPECT_EQ(TSqlParser::Keywords().size(), 92u);
  EXPECT_EQ(TSqlParser::TypeNames().size(), 24u);
  EXPECT_EQ(TSqlParser::FunctionNames().size(), 41u);
  EXPECT_EQ(TSqlParser::EncryptionNames().size(), 8u);
}

TEST(SqlDialectTables, EveryKeywordScansAsItsTokenInAnyCase) {
  for (const TSqlKeyword& k : TSqlParser::Keywords()) {
    String lower;
    // Only A to Z are shifted, by 32 ('S' 83 becomes 's' 115); any other character passes through
    // unchanged.
    for (const char16_t c : k.Text) lower.push_back(c >= u'A' && c <= u'Z' ? c + 32 : c);
    TScanProbe p;
    p.SetStatementText(lower);
    // No token is requested after this call, so InitParsing itself must already have scanned the
    // first one. A null catalog is enough, as only the keyword is read.
    p.InitParsing(nullptr);
    EXPECT_EQ(p.LastTokenType(), k.TokenType) << StringToUtf8(String(k.Text));
    // The token keeps the spelling of the statement; it is not replaced by the table's upper-case
    // text.
    EXPECT_EQ(p.LastTokenString(), lower);
  }
}

TEST(SqlDialectTables, KeywordTableOrderAndOddEntries) {
  const auto keywords = TSqlParser::Keywords();
  EXPECT_EQ(keywords.front().Text, u"ACTION");
  EXPECT_EQ(keywords.back().Text, u"WHERE");
  // The table's own order (DIV before DISTINCT, ENCRYPTION before ELSE).
  EXPECT_EQ(keywords[30].Text, u"DIV");
  EXPECT_EQ(keywords[31].Text, u"DISTINCT");
  // By the alphabet DISTINCT would precede DIV and ELSE would precede ENCRYPTION, so a search that
  // relies on the whole table being sorted would miss entries.
  EXPECT_EQ(keywords[33].Text, u"ENCRYPTION");
  // Several words may share a token type: ASCENDING gives the type whose message text is ASC, and
  // NUMERIC the one whose text is NULL.
  EXPECT_EQ(TSqlParser::FindKeyword(u"ASCENDING"), sqltAsc);
  EXPECT_EQ(TSqlParser::FindKeyword(u"DESCENDING"), sqltDesc);
  EXPECT_EQ(TSqlParser::FindKeyword(u"NUMERIC"), sqltNull);
  EXPECT_EQ(TSqlParser::FindKeyword(u"FULLTEXTINDEX"), sqltFulltextIndex);
  EXPECT_EQ(TSqlParser::FindKeyword(u"select"), std::nullopt) << "upper case only";
  // Every entry is found by its text, and near misses are not.
  for (const TSqlKeyword& k : keywords) {
    EXPECT_EQ(TSqlParser::FindKeyword(k.Text), k.TokenType) << StringToUtf8(String(k.Text));
    // This also requires that no keyword is another keyword plus "S"; adding such a pair would
    // fail here.
    EXPECT_EQ(TSqlParser::FindKeyword(String(k.Text) + u"S"), std::nullopt) << StringToUtf8(String(k.Text));
    // A word cut by one letter may be a different keyword in its own right, so only the same token
    // type is ruled out. An empty result compares unequal and passes.
    EXPECT_EQ(TSqlParser::FindKeyword(k.Text.substr(0, k.Text.size() - 1)) == k.TokenType, false)
        << StringToUtf8(String(k.Text));
  }
  // The probes cover the empty text, a single letter, and words sorting after WHERE and before
  // ACTION, the two ends of the table.
  for (const char16_t* word : {u"", u"A", u"ZZZ", u"AAAA"})
    EXPECT_EQ(TSqlParser::FindKeyword(word), std::nullopt) << StringToUtf8(word);
  // Type and function names are no keywords.
  for (const char16_t* word : {u"INTEGER", u"MAX", u"CAST", u"NOW"})
    EXPECT_EQ(TSqlParser::FindKeyword(word), std::nullopt) << StringToUtf8(word);
  // 89 token types have a keyword; the three odd entries add none.
  std::set<TSqlTokenType> types;
  for (const TSqlKeyword& k : keywords) types.insert(k.TokenType);
  // 92 entries less the three that repeat a type leave 89.
  EXPECT_EQ(types.size(), 89u);
}

TEST(SqlDialectTables, TokenTexts) {
  const std::vector<std::pair<TSqlTokenType, const char16_t*>> cases = {
      {sqltMod, u"%"},
      {sqltNotEqual, u"!="},
      {sqltPlus, u"+"},
      {sqltPipe, u"|"},
      {sqltParameter, u":"},
      {sqltExclamationMark, u"!"},
      {sqltEqualOrLess, u"<="},
      {sqltDataType, u"<data type>"},
      {sqltEndOfStatement, u"<end of statement>"},
      {sqltIdentifier, u"<identifier>"},
      {sqltReference, u"<name of table, index, column etc.>"},
      {sqltString, u"<string>"},
      {sqltNumber, u"<number>"},
      {sqltAsc, u"ASC"},
      {sqltDesc, u"DESC"},
      {sqltNull, u"NULL"},
      {sqltFulltextIndex, u"FULLTEXTINDEX"},
      {sqltReferences, u"REFERENCES"},
      {sqltWhere, u"WHERE"},
  };
  for (const auto& [type, text] : cases)
    EXPECT_EQ(TSqlParser::TokenText(type), text) << static_cast<int>(type);
  // Every token type has a text.
  for (int i = 0; i < kSqlTokenTypeCount; ++i)
    EXPECT_FALSE(TSqlParser::TokenText(static_cast<TSqlTokenType>(i)).empty()) << i;
}

TEST(SqlDialectTables, TypeNamesAndColumnTypes) {
  // The mapping cannot be reversed: sqlChar and sqlVarChar both give 1, sqlWChar and sqlVarWChar
  // both give 18. sqlNone has no column type and gives -1.
  const std::vector<std::pair<TQvlSqlType, int16_t>> columnTypes = {
      {sqlNone, -1},      {sqlInteger, 16},      {sqlSmallInt, 2},       {sqlByte, 4},
      {sqlDouble, 3},     {sqlChar, 1},          {sqlVarChar, 1},        {sqlTime, 13},
      {sqlDate, 6},       {sqlTimeStamp, 17},    {sqlBoolean, 5},        {sqlAutoInc, 9},
      {sqlLongVarChar, 7}, {sqlLongVarBinary, 11}, {sqlWChar, 18},       {sqlVarWChar, 18},
      {sqlLongVarWChar, 19}, {sqlBigInt, 20},    {sqlLink, 10},          {sqlRelation, 12},
      {sqlEnum, 8},       {sqlGuid, 21},
  };
  for (const auto& [type, column] : columnTypes)
    EXPECT_EQ(TSqlParser::GetQvlType(type), column) << static_cast<int>(type);

  // Several names can stand for one type, but only one is reported: sqlDouble reads DECIMAL
  // although REAL names it as well.
  EXPECT_EQ(TSqlParser::GetSqlTypeName(sqlDouble), u"DECIMAL");
  EXPECT_EQ(TSqlParser::GetSqlTypeName(sqlChar), u"CHAR");
  EXPECT_EQ(TSqlParser::GetSqlTypeName(sqlVarChar), u"VARCHAR");
  EXPECT_EQ(TSqlParser::GetSqlTypeName(sqlWChar), u"WCHAR");
  EXPECT_EQ(TSqlParser::GetSqlTypeName(sqlAutoInc), u"AUTOINC");
  EXPECT_EQ(TSqlParser::GetSqlTypeName(sqlNone), u"");

  EXPECT_EQ(TSqlParser::FindTypeName(u"real"), 16);
  EXPECT_EQ(TSqlParser::TypeNames()[16].SqlType, sqlDouble);
  EXPECT_EQ(TSqlParser::FindTypeName(u"TimeStamp"), 20);
  // NUMERIC is in the keyword table, not among the type names, so this lookup misses.
  EXPECT_EQ(TSqlParser::FindTypeName(u"NUMERIC"), -1);
}

// Every type and function name is found at its first entry, in any case;
// a name one letter longer is not found.
TEST(SqlDialectTables, EveryNameFoundInAnyCase) {
  auto lower = [](platform::rtl::StringView Name) {
    String text(Name);
    for (char16_t& c : text)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return text;
  };
  auto check = [&](const auto& Names, auto Find) {
    for (size_t i = 0; i < Names.size(); ++i) {
      const platform::rtl::StringView name = Names[i].Name;
      // The expected position is the first entry with the same name regardless of case. The loop
      // ends at i at the latest, where the name meets itself; a name at 5 that repeats entry 2
      // must be found at 2.
      size_t first = 0;
      while (lower(Names[first].Name) != lower(name)) ++first;
      EXPECT_EQ(Find(name), static_cast<int>(first)) << StringToUtf8(String(name));
      EXPECT_EQ(Find(lower(name)), static_cast<int>(first)) << StringToUtf8(String(name));
      EXPECT_EQ(Find(String(name) + u"X"), -1) << StringToUtf8(String(name));
    }
  };
  check(TSqlParser::TypeNames(), [](platform::rtl::StringView N) { return TSqlParser::FindTypeName(N); });
  check(TSqlParser::FunctionNames(), [](platform::rtl::StringView N) { return TSqlParser::FindFunctionName(N); });
}

TEST(SqlDialectTables, FunctionNames) {
  const int now = TSqlParser::FindFunctionName(u"now");
  // The assertion ends the test on -1, which the cast to size_t below would turn into a huge
  // index.
  ASSERT_GE(now, 0);
  EXPECT_EQ(TSqlParser::FunctionNames()[static_cast<size_t>(now)].Function, sftCurrent_Time);
  const int today = TSqlParser::FindFunctionName(u"Today");
  ASSERT_GE(today, 0);
  EXPECT_EQ(TSqlParser::FunctionNames()[static_cast<size_t>(today)].Function, sftCurrent_Date);
  const int length = TSqlParser::FindFunctionName(u"LENGTH");
  ASSERT_GE(length, 0);
  EXPECT_EQ(TSqlParser::FunctionNames()[static_cast<size_t>(length)].Function, sftLen);
  const TSqlFunctionName& str = TSqlParser::FunctionNames()[static_cast<size_t>(
      TSqlParser::FindFunctionName(u"STR"))];
  EXPECT_EQ(str.MinArgs, 1);
  EXPECT_EQ(str.MaxArgs, 6);
  EXPECT_EQ(TSqlParser::FindFunctionName(u"PICK"), -1);

  // The first entry with the id: CURRENT_TIME before NOW, LEN before LENGTH.
  EXPECT_EQ(TSqlParser::FindFunction(sftCurrent_Time), 8);
  EXPECT_EQ(TSqlParser::FindFunction(sftLen), 21);
  EXPECT_EQ(TSqlParser::FindFunction(sftTrimLeading), 25);
  EXPECT_EQ(TSqlParser::FindFunction(sftAbs), 0);
  EXPECT_EQ(TSqlParser::FindFunction(sftUpper), 40);
  // An id can exist without a name in the table; the lookup then gives -1, as it does for sftNone.
  EXPECT_EQ(TSqlParser::FindFunction(sftMaxN), -1);
  EXPECT_EQ(TSqlParser::FindFunction(sftNone), -1);
}

TEST(SqlDialectTables, EncryptionNames) {
  // All eight table entries are covered in mixed case; "aes" and "Rijndael" are two names for one
  // method.
  const std::vector<std::pair<const char16_t*, TQvlEncryptionMethod>> cases = {
      {u"default", TQvlEncryptionMethod::temDefault},
      {u"NONE", TQvlEncryptionMethod::temNone},
      {u"Protection", TQvlEncryptionMethod::temProtection},
      {u"classic", TQvlEncryptionMethod::temClassic},
      {u"Fast", TQvlEncryptionMethod::temFastEncrypt},
      {u"blowFish", TQvlEncryptionMethod::temBlowfish},
      {u"aes", TQvlEncryptionMethod::temRijndael},
      {u"Rijndael", TQvlEncryptionMethod::temRijndael},
  };
  for (const auto& [name, method] : cases)
    EXPECT_EQ(TSqlParser::FindEncryptionName(name), method) << StringToUtf8(name);
  EXPECT_EQ(TSqlParser::FindEncryptionName(u"Twofish"), std::nullopt);
  // The number behind the enumerator is fixed as well, so renumbering the methods fails here even
  // if every name is still found.
  EXPECT_EQ(static_cast<int>(TQvlEncryptionMethod::temRijndael), 6);
}

}  // namespace
}  // namespace engine
