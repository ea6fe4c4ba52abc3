// LIKE with an escape character gives the rows a plain matcher gives: a
// generated class of patterns with the escape before "%", "_", itself and a
// plain letter, at the start, in the middle and at the end, run on a plain
// column of 8-bit and of wide text, with and without an index (and without
// one with and without temporary indexes), the pattern as literal and as
// parameter, LIKE and NOT LIKE, in a folder and in a single-file database.
// CI runs three seeds; QVL_LONG_TESTS runs forty.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/types/QvlStringType.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine::stmt_test {
namespace {
namespace like_escape_test {

using Keys = std::vector<int32_t>;

// The reference: "%" any run, "_" one character (both before the escape is
// looked at), the escape takes the next character literally; a pattern that
// ends in a lone escape matches nothing.
bool Matches(const std::string& Text, const std::string& Pattern, char Escape) {
  const auto match = [&](auto&& self, size_t t, size_t p) -> bool {
    if (p == Pattern.size()) return t == Text.size();
    const char c = Pattern[p];
    if (c == '%') {
      for (size_t from = t; from <= Text.size(); ++from)
        if (self(self, from, p + 1)) return true;
      return false;
    }
    if (c == '_') return t < Text.size() && self(self, t + 1, p + 1);
    if (c == Escape) {
      if (p + 1 == Pattern.size()) return false;
      return t < Text.size() && Text[t] == Pattern[p + 1] && self(self, t + 1, p + 2);
    }
    return t < Text.size() && Text[t] == c && self(self, t + 1, p + 1);
  };
  return match(match, 0, 0);
}

TEST(LikeEscapeReference, FollowsTheRules) {
  EXPECT_TRUE(Matches("!e", "!!%", '!'));
  EXPECT_FALSE(Matches("e", "!!%", '!'));
  EXPECT_TRUE(Matches("a%", "a!%", '!'));
  EXPECT_FALSE(Matches("ab", "a!%", '!'));
  EXPECT_TRUE(Matches("a_b", "%!_%", '!'));
  EXPECT_FALSE(Matches("a", "a!", '!'));
  EXPECT_TRUE(Matches("ab", "!ab", '!'));
}

const char kEscapes[] = {'!', '#', '\\'};
// What follows the escape: the two wildcards, the escape itself, a letter.
const char kTargets[] = {'%', '_', 0, 'b'};
enum class TPlace { Start, Middle, End };

class Generator {
 public:
  explicit Generator(uint32_t Seed) : FRandom(Seed) {}

  // A short run of plain letters and wildcards (maybe empty).
  std::string Piece(bool Wildcards) {
    static const char* const plain[] = {"", "a", "e", "ab", "b"};
    static const char* const wild[] = {"%", "_", "a%", "%e", "_b", "%a%"};
    return Wildcards && Pick(2) == 0 ? wild[Pick(std::size(wild))] : plain[Pick(std::size(plain))];
  }

  std::string Pattern(char Escape, char Target, TPlace Place) {
    const std::string escaped{Escape, Target == 0 ? Escape : Target};
    switch (Place) {
      case TPlace::Start: return escaped + Piece(true);
      case TPlace::Middle: return "a" + Piece(true) + escaped + Piece(true);
      case TPlace::End: return Piece(true) + escaped;
    }
    return escaped;
  }

  // A text the pattern matches: wildcards filled at random.
  std::string Instance(const std::string& Pattern, char Escape) {
    std::string text;
    for (size_t p = 0; p < Pattern.size(); ++p) {
      const char c = Pattern[p];
      if (c == '%') {
        text += RandomText(2);
      } else if (c == '_') {
        text += Letter();
      } else if (c == Escape && p + 1 < Pattern.size()) {
        text += Pattern[++p];
      } else {
        text += c;
      }
    }
    return text;
  }

  std::string RandomText(size_t MaxLength) {
    std::string text;
    for (size_t n = Pick(MaxLength + 1); n > 0; --n) text += Letter();
    return text;
  }

  char Letter() {
    static const char letters[] = {'a', 'b', 'e', '!', '#', '\\', '%', '_'};
    return letters[Pick(std::size(letters))];
  }

  size_t Pick(size_t N) { return std::uniform_int_distribution<size_t>(0, N - 1)(FRandom); }

 private:
  std::mt19937 FRandom;
};

std::string Quoted(const std::string& Text) {
  std::string quoted = "'";
  for (const char c : Text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

class LikeEscapeTest : public ::testing::TestWithParam<TQvlDatabaseType> {
 protected:
  void SetUp() override {
    const String db = Folder.Dir + u"db";
    ASSERT_EQ(S.Session->CreateDatabase(GetParam(), db, TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(db), 0) << S.LastError();
  }

  int32_t Run(const std::string& Sql) {
    TQvlStatement statement(&S.Catalog());
    int32_t rc = statement.SetText(platform::rtl::Utf8ToString(Sql));
    if (rc >= 0) rc = statement.Prepare();
    if (rc >= 0) rc = statement.Execute();
    statement.Unprepare();
    return rc;
  }

  // The keys of the result's rows, sorted.
  Keys KeysOf(TQvlStatement& Statement) {
    Keys keys;
    TQvlRelation* relation = S.Catalog().GetRelation(Statement.ResultRltnIdx());
    if (relation == nullptr) return {-1};
    TQvlAccessor accessor(relation, u"Test");
    for (int16_t rc = accessor.First(); rc == 0; rc = accessor.Next()) {
      String value;
      accessor.GetAsString(1, value);
      keys.push_back(platform::rtl::StrToInt(value));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // The pattern as literal: prepared and run anew.
  Keys Literal(const std::string& Where) {
    TQvlStatement statement(&S.Catalog());
    if (statement.SetText(platform::rtl::Utf8ToString("SELECT p.k FROM " + Where)) < 0 || statement.Prepare() < 0 ||
        statement.Execute() < 0)
      return {-2};
    Keys keys = KeysOf(statement);
    statement.Unprepare();
    return keys;
  }

  catalog_test::TFolder Folder;
  TQvlEngineScope Engine;
  TQvlSqlScope Sql;
  catalog_test::TLocal S;
};

TEST_P(LikeEscapeTest, EscapedPatternsFindTheRowsAPlainMatcherFinds) {
  const uint32_t seeds = std::getenv("QVL_LONG_TESTS") != nullptr ? 40 : 3;
  // Two tables of the same rows: one with an index on each text column.
  ASSERT_EQ(Run("CREATE TABLE t (k INTEGER NOT NULL, v VARCHAR(12), w VARWCHAR(12), PRIMARY KEY (k))"), 0)
      << S.LastError();
  ASSERT_EQ(Run("CREATE TABLE ti (k INTEGER NOT NULL, v VARCHAR(12), w VARWCHAR(12), PRIMARY KEY (k))"), 0)
      << S.LastError();
  ASSERT_EQ(Run("CREATE INDEX tiv ON ti (v)"), 0) << S.LastError();
  ASSERT_EQ(Run("CREATE INDEX tiw ON ti (w)"), 0) << S.LastError();
  std::vector<std::string> texts = {"!e", "a!b", "#x", "", "a", "!", "#", "\\", "%", "_", "a%b", "a_b", "ab"};
  int32_t failures = 0;
  int32_t statements = 0;
  for (uint32_t seed = 1; seed <= seeds && failures < 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator generate(seed);
    // The class: every escape before every target at every place.
    struct TPattern {
      std::string Text;
      char Escape;
    };
    std::vector<TPattern> patterns;
    for (const char escape : kEscapes)
      for (const char target : kTargets)
        for (const TPlace place : {TPlace::Start, TPlace::Middle, TPlace::End})
          patterns.push_back({generate.Pattern(escape, target, place), escape});
    // Rows the patterns match, others and a NULL.
    std::vector<std::string> rows = texts;
    for (const TPattern& pattern : patterns) rows.push_back(generate.Instance(pattern.Text, pattern.Escape));
    for (int i = 0; i < 10; ++i) rows.push_back(generate.RandomText(4));
    for (const char* table : {"t", "ti"}) {
      ASSERT_GE(Run(std::string("DELETE FROM ") + table), 0) << S.LastError();
      for (size_t i = 0; i < rows.size(); ++i) {
        const std::string k = std::to_string(i + 1);
        ASSERT_EQ(Run(std::string("INSERT INTO ") + table + " (k, v, w) VALUES (" + k + ", " + Quoted(rows[i]) +
                      ", " + Quoted(rows[i]) + ")"),
                  1)
            << S.LastError() << " " << rows[i];
      }
      ASSERT_EQ(Run(std::string("INSERT INTO ") + table + " (k) VALUES (" + std::to_string(rows.size() + 1) + ")"), 1);
    }
    for (const bool temporaryIndexes : {true, false}) {
      S.Services().SetAutoCreateIndexes(temporaryIndexes);
      for (const char* table : {"t", "ti"}) {
        for (const char* column : {"v", "w"}) {
          for (const bool negated : {false, true}) {
            const std::string shape = std::string(table) + " p WHERE p." + column + (negated ? " NOT" : "") + " LIKE ";
            // The parameter form: one statement per escape, its pattern
            // bound before the first preparation and anew for each run.
            for (const char escape : kEscapes) {
              TQvlStatement prepared(&S.Catalog());
              ASSERT_EQ(prepared.SetText(platform::rtl::Utf8ToString("SELECT p.k FROM " + shape + ":pat ESCAPE " +
                                                                     Quoted(std::string(1, escape)))),
                        0);
              ASSERT_EQ(prepared.AddParameter(u"pat", 0, 0), 0);
              bool isPrepared = false;
              for (const TPattern& pattern : patterns) {
                if (pattern.Escape != escape) continue;
                Keys expected;
                for (size_t i = 0; i < rows.size(); ++i)
                  if (Matches(rows[i], pattern.Text, escape) != negated) expected.push_back(static_cast<int32_t>(i + 1));
                // A NULL text: LIKE is false, so NOT LIKE holds.
                if (negated) expected.push_back(static_cast<int32_t>(rows.size() + 1));
                const std::string where = shape + Quoted(pattern.Text) + " ESCAPE " + Quoted(std::string(1, escape));
                const std::string what = where + (temporaryIndexes ? " (temporary indexes)" : "");
                ++statements;
                const Keys literal = Literal(where);
                EXPECT_EQ(literal, expected) << "literal: " << what;

                TQvlDataValue value;
                const TQvlDataType* type =
                    TQvlStringType::Obtain(kQvlTypeString, true, 20, u"", static_cast<int16_t>(6));
                type->SetWideString(value, platform::rtl::Utf8ToString(pattern.Text));
                ASSERT_EQ(prepared.SetParamValue(u"pat", value, type), 0);
                if (!isPrepared) {
                  ASSERT_GE(prepared.Prepare(), 0) << S.LastError();
                  isPrepared = true;
                }
                ASSERT_GE(prepared.Execute(), 0) << S.LastError();
                const Keys parameter = KeysOf(prepared);
                EXPECT_EQ(parameter, expected) << "parameter: " << what;
                failures += (literal != expected) + (parameter != expected);
              }
              prepared.Unprepare();
            }
          }
        }
      }
    }
  }
  EXPECT_GT(statements, 1000);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, LikeEscapeTest,
                         ::testing::Values(TQvlDatabaseType::dbtDbDirectory, TQvlDatabaseType::dbtSingleFile),
                         [](const ::testing::TestParamInfo<TQvlDatabaseType>& Info) {
                           return std::string(Info.param == TQvlDatabaseType::dbtDbDirectory ? "Folder" : "SingleFile");
                         });

}  // namespace like_escape_test
}  // namespace
}  // namespace engine::stmt_test
