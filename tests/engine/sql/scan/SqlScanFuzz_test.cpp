// A seeded sweep of random and mutated texts through the scanner (every
// option) and the literal reader: each ends in tokens or in the engine's own
// errors, never a crash, a hang or another exception.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/sql/pl/QvlLiteralReader.h"
#include "engine/sql/scan/SqlParser.h"
#include "engine/storage/base/QvlMessages.h"
#include "tests/support/DamageSweep.h"

namespace engine {
namespace {
namespace scan_fuzz {

using platform::rtl::StringToUtf8;

class TScanProbe : public TSqlParser {
 public:
  using TSqlParser::LastTokenType;
  using TSqlParser::NextToken;
  using TSqlParser::RaiseUnexpected;
};

const std::vector<String> kSeeds = {
    u"SELECT a-b, [MAX], \"x\" FROM t WHERE c <=> :from-date AND d = 'it''s' || 'x'",
    u"CREATE TABLE t PASSWORD 'geheim' ENCRYPTION AES (a INTEGER, b VARCHAR(20))",
    u"INSERT INTO t VALUES (1e5, 1.5E-3, 12.05.2023, 1.2.2023_12:30, ?, ?); SELECT ?",
    u"/* block **/ x -- line\n y // line\r\n $name [a[[b] <> != <= >= ! %",
    u"1.2.2023", u"12:30", u"tRuE", u"9223372036854775808", u"1.2.3.4", u"0x10", u"1.2.x",
};

// Characters that steer the scanner and the reader, and a few others.
const std::u16string kAlphabet =
    u" \t\r\n()[]\"'$:?|!<>=-/*+%,;._0123456789eEaAzZxX\u00C4\u00E4\u00DF\u20AC#\\\x0001\xD800";

String RandomText(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> length(0, 40);
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  String text(length(rng), u' ');
  for (char16_t& c : text) c = kAlphabet[pick(rng)];
  return text;
}

String Mutate(std::mt19937& rng) {
  String text = kSeeds[std::uniform_int_distribution<size_t>(0, kSeeds.size() - 1)(rng)];
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  const int edits = std::uniform_int_distribution<int>(1, 4)(rng);
  for (int i = 0; i < edits && !text.empty(); ++i) {
    const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0: text[at] = kAlphabet[pick(rng)]; break;
      case 1: text.insert(at, 1, kAlphabet[pick(rng)]); break;
      case 2: text.erase(at, 1); break;
      default: text.resize(at); break;  // cut short
    }
  }
  return text;
}

// Scans Text to its end; a failure message when anything but a parser error
// or the end of the text comes out, or the scan does not end.
std::string ScanOnce(const String& Text, bool Odbc, bool LocalFormats) {
  TScanProbe p;
  p.SetStatementText(Text);
  p.SetIsOdbcCompatible(Odbc);
  p.SetAllowLocalFormats(LocalFormats);
  try {
    p.InitParsing(nullptr);
    // Every token takes at least one character.
    for (size_t n = 0; p.LastTokenType() != TSqlTokenType::sqltEndOfStatement; ++n) {
      if (n > Text.size()) return "the scan does not end";
      p.NextToken();
    }
    p.RaiseUnexpected(TSqlTokenType::sqltSelect);
  } catch (const ESqlParser& e) {
    if (e.Code() != 45 && e.Code() != 56) return "code " + std::to_string(e.Code());
    if (e.ErrorLineNo() < 1 || e.ErrorCharNo() < 1) return "no position";
    if (e.ErrorLine().find_first_of(u"\r\n") != String::npos) return "line break in the line";
    (void)e.what();
    return "";
  } catch (const std::exception& e) {
    return std::string("foreign exception: ") + e.what();
  }
  return "no error at the end";
}

std::string ReadOnce(const String& Text) {
  try {
    TQvlDataValue value;
    const TQvlDataType* type = ReadLiteralValue(Text, value);
    if (type == nullptr) return "no type";
    type->DoneValue(value);
  } catch (const EQvlEngine& e) {
    if (e.Code() != 41 && e.Code() != 46 && e.Code() != 158)
      return "code " + std::to_string(e.Code());
  } catch (const std::exception& e) {
    return std::string("foreign exception: ") + e.what();
  }
  return "";
}

TEST(SqlScanFuzz, RandomAndMutatedTexts) {
  const qvl_test::TDamageSweepSettings settings =
      qvl_test::ReadDamageSweepSettings(20261213, 20000);
  std::mt19937 rng = settings.Rng();
  int failures = 0;
  for (int i = 0; i < settings.Cases && failures < 10; ++i) {
    const String text = (i % 2 == 0) ? RandomText(rng) : Mutate(rng);
    if (settings.Verbose) std::printf("case %d: %s\n", i, StringToUtf8(text).c_str());
    for (const bool odbc : {false, true}) {
      const std::string fault = ScanOnce(text, odbc, i % 3 == 0);
      if (!fault.empty()) {
        ++failures;
        ADD_FAILURE() << "case " << i << " (odbc " << odbc << "): " << fault << " in \""
                      << StringToUtf8(text) << "\"";
      }
    }
    const std::string fault = ReadOnce(text);
    if (!fault.empty()) {
      ++failures;
      ADD_FAILURE() << "case " << i << ": literal " << fault << " in \"" << StringToUtf8(text)
                    << "\"";
    }
  }
}

}  // namespace scan_fuzz
}  // namespace
}  // namespace engine
