// A seeded sweep of mutated statements through the grammar: each ends in a
// tree or in the parser's own errors (or the conversion error of a LEVEL or
// size number, or the CURRENTRECORDID argument error), never a crash, a
// leak or another exception.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlSqlQuery.h"
#include "tests/engine/sql/scan/SqlTreePrinter.h"
#include "tests/support/DamageSweep.h"

namespace engine {
namespace {

using platform::rtl::StringToUtf8;

// Mutate draws its start from these texts, and CorpusParses wants each one to parse as it stands,
// so an entry has to stay valid SQL. Several entries hold more than one statement, which takes the
// sweep through ParseNextStatement too. The clause PASSWORD 'pw' is spelled exactly as ParseOnce
// searches for it; with another password here, that check would stop applying without any test
// failing.
const std::vector<String> kCorpus = {
    u"SELECT TOP 5 DISTINCT a, t.*, b + 1 AS x, 'it''s' y FROM t, u v WHERE a = :p AND "
    u"(b + 1) > 2 OR NOT c LIKE 'x%' ESCAPE '!' GROUP BY a, b HAVING COUNT(*) > 1 ORDER BY 1 DESC",
    u"SELECT * FROM (a LEFT OUTER JOIN b ON a.x = b.x) CROSS JOIN c JOIN d ON d.y = c.y "
    u"UNION ALL CORRESPONDING BY (x, y) TABLE e INTERSECT (SELECT * FROM f) EXCEPT TABLE g",
    u"SELECT CASE WHEN a BETWEEN 1 AND 2 THEN 'x' ELSE -CASE b WHEN 1 THEN 2 END END, "
    u"CAST(a AS VARCHAR(20)), EXTRACT(YEAR FROM d), SUBSTRING(s FROM 2 FOR 3), "
    u"TRIM(LEADING 'x' FROM s), ROUND(a, 2), DATE '2023-05-12', NOW FROM t",
    u"SELECT a FROM t WHERE x IN (1, 2, 3) AND y NOT IN (SELECT b FROM u) AND z > ALL "
    u"(SELECT c FROM v WHERE EXISTS (SELECT * FROM w)) AND CONTAINS('x' IN a, u.b, *) "
    u"AND q IS NOT NULL AND r HAS 's'",
    u"INSERT INTO t (a, b) VALUES (1, 'x'); INSERT INTO t SELECT a, b FROM u; "
    u"UPDATE t SET a = a * 2, b = (SELECT MAX(c) FROM u) WHERE d <> 1; DELETE FROM t WHERE a < 0",
    u"CREATE TABLE t LEVEL 6 PASSWORD 'pw' ENCRYPTION AES (a INTEGER NOT NULL, "
    u"b VARCHAR(20) COLLATE de, c AUTOINC('[a]', 1) UNIQUE, d ENUM(x, y), e LINK(u), "
    u"f DOUBLE(2) DEFAULT 1.5, CONSTRAINT k PRIMARY KEY (a), UNIQUE (b), CHECK (a > 0), "
    u"FOREIGN KEY (a) REFERENCES p (x) ON DELETE CASCADE ON UPDATE NO ACTION)",
    u"ALTER TABLE t ENCRYPTION None ADD CONSTRAINT c CHECK (a > 1), DROP COLUMN d, "
    u"MODIFY e BIGINT, RENAME f TO g, DROP CONSTRAINT k",
    u"CREATE UNIQUE INDEX i ON t (a, b DESC); CREATE FULLTEXTINDEX f ON t (a, b) "
    u"DICTIONARY d CREATE UPDATE separators ' ,'; UPDATE INDEX t.*; DROP INDEX t.i; DROP TABLE t",
};

const std::u16string kAlphabet = u" ()[]'\",.;*=<>+-/%:|!?0123456789aAzZ_";

// Inserted with a blank on both sides, so a word stays a token of its own unless it lands inside a
// quoted text.
const std::vector<String> kWords = {
    u"SELECT", u"FROM", u"WHERE", u"(", u")", u"CASE", u"WHEN", u"THEN", u"END", u"AND",
    u"OR", u"NOT", u"IN", u"JOIN", u"ON", u"UNION", u"EXISTS", u"TABLE", u",", u"PASSWORD",
    u"'x'", u"1", u"a", u"=", u"BETWEEN", u"LIKE", u"IS", u"NULL", u"COUNT(*)", u"ALL",
};

// Every choice comes from rng, so the same seed and standard library give the same texts.
String Mutate(std::mt19937& rng) {
  String text = kCorpus[std::uniform_int_distribution<size_t>(0, kCorpus.size() - 1)(rng)];
  const int edits = std::uniform_int_distribution<int>(1, 6)(rng);
  // The empty check guards the next draw: with size() 0 the upper bound size() - 1 would wrap
  // around and text[at] would read outside the text.
  for (int i = 0; i < edits && !text.empty(); ++i) {
    const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
    switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
      case 0:
        text[at] = kAlphabet[std::uniform_int_distribution<size_t>(0, kAlphabet.size() - 1)(rng)];
        break;
      // erase cuts the count off at the end of the text, so up to 8 characters may be asked for at
      // any position.
      case 1: text.erase(at, std::uniform_int_distribution<size_t>(1, 8)(rng)); break;
      case 2:
        text.insert(at, u" " + kWords[std::uniform_int_distribution<size_t>(0, kWords.size() - 1)(rng)] + u" ");
        break;
      case 3: {  // repeat a piece
        const size_t length = std::uniform_int_distribution<size_t>(1, 20)(rng);
        // substr returns a copy, so the insertion does not read from the text it is changing. With
        // "abc", at 1 and length 1 the result is "abbc".
        text.insert(at, text.substr(at, length));
        break;
      }
      // Cuts the text at a random point; at 0 empties it and ends the loop.
      case 4: text.resize(at); break;
      default: {  // move a piece
        const size_t length = std::uniform_int_distribution<size_t>(1, 12)(rng);
        // The piece is copied before the erase. The new place is drawn from the shortened text
        // with size() itself allowed, which covers both appending and a text that has become
        // empty.
        const String piece = text.substr(at, length);
        text.erase(at, length);
        text.insert(std::uniform_int_distribution<size_t>(0, text.size())(rng), piece);
        break;
      }
    }
  }
  return text;
}

// Parses every statement of Text; a failure message when anything but the
// parser's errors comes out.
std::string ParseOnce(const String& Text, bool Odbc) {
  TSqlParser parser;
  parser.SetStatementText(Text);
  parser.SetIsOdbcCompatible(Odbc);
  try {
    // Printing visits the finished tree, so a broken node shows up here even though the output is
    // dropped.
    for (auto command = parser.ParseFirstStatement(nullptr); command;
         command = parser.ParseNextStatement(nullptr))
      (void)PrintTree(*command);
  } catch (const ESqlParser& e) {
    // Lines and characters count from 1, so a smaller value means that the error was thrown
    // without a position.
    if (e.ErrorLineNo() < 1 || e.ErrorCharNo() < 1) return "no position";
    // A password given plainly (no quote before it, written once) never
    // shows, neither in the line nor as the found token.
    const size_t at = Text.find(u" PASSWORD 'pw'");
    // For "CREATE TABLE t PASSWORD 'pw'" the keyword match starts at 14 and the first quote is at
    // 24, so the text counts as plain. An earlier quote, bracket or comment sign could pair up
    // differently and turn the password into ordinary text.
    const bool plain = at != String::npos &&
                       Text.find_first_of(u"'\"[$-/") > at &&
                       Text.find(u"pw") == Text.rfind(u"pw");
    const auto* unexpected = dynamic_cast<const EQvlSqlUnexpectedToken*>(&e);
    if (plain && e.ErrorLine().find(u"pw") != String::npos) return "password in the error line";
    if (plain && unexpected && unexpected->TokenFound() == u"pw")
      return "password as the found token";
  } catch (const EParserError&) {
  } catch (const platform::rtl::EConvertError&) {
  } catch (const std::exception& e) {
    // Handlers are tried in order, so only exceptions that none of the expected types matched get
    // here.
    return std::string("foreign exception: ") + e.what();
  }
  return "";
}

TEST(SqlGrammarFuzz, CorpusParses) {
  for (const String& text : kCorpus) EXPECT_EQ(ParseOnce(text, false), "") << StringToUtf8(text);
  // ParseOnce also accepts a parser error, so the loop above does not prove that an entry is
  // valid. Here nothing is caught, and an error fails the test.
  for (const String& text : kCorpus) {
    TSqlParser parser;
    parser.SetStatementText(text);
    int count = 0;
    for (auto c = parser.ParseFirstStatement(nullptr); c; c = parser.ParseNextStatement(nullptr))
      ++count;
    EXPECT_GT(count, 0);
  }
}

TEST(SqlGrammarFuzz, MutatedStatements) {
  const qvl_test::TDamageSweepSettings settings =
      qvl_test::ReadDamageSweepSettings(20261213, 20000);
  // One generator serves all cases, so a case depends on the draws of those before it and can only
  // be repeated by running from the start with the same seed.
  std::mt19937 rng = settings.Rng();
  int failures = 0;
  for (int i = 0; i < settings.Cases && failures < 10; ++i) {
    const String text = Mutate(rng);
    // Written before the parse, because a crash would leave no later chance to show the text.
    if (settings.Verbose) std::printf("case %d: %s\n", i, StringToUtf8(text).c_str());
    // Odd cases run in ODBC mode, even ones without it.
    const std::string fault = ParseOnce(text, i % 2 == 1);
    if (!fault.empty()) {
      ++failures;
      ADD_FAILURE() << "case " << i << ": " << fault << " in \"" << StringToUtf8(text) << "\"";
    }
  }
}

}  // namespace
}  // namespace engine
