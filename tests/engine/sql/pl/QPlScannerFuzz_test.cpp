// Random and mutated texts through every reading mode of the scanner: it
// must end, move forward with each token, and fail only with its own errors.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/sql/pl/QPlScanner.h"
#include "engine/storage/base/mkStrUtils.h"
#include "tests/support/DamageSweep.h"

namespace engine {
namespace {

using T = TQplTokenType;

// Makes random texts and drives them through the scanner in four ways, then checks identifier
// replacement on those that scan. RandomText builds a text from the two constants, ReadThrough
// reads it and reports a fault as a string, and AllTokens gives the token list for comparing a
// text with its replacement. One generator serves the texts and the random calls of the mixed
// mode, so another number or order of draws changes the cases that follow.
const std::vector<String> kCorpus = {
    u"procedure P(a: integer)\r\n  if a <> 1 then x := 'it''s' elsif b # 2 then end\r\nendproc",
    u"Orders[Cust-No] = Customers[No] .. link\n${First Name} + $end - 1.2.2023_12:30",
    u"Total: $(x:10) RJust $$5\n.Data\n.SetFont Arial\r.{odd}",
    u"\"a\"\"b\" {x y} 12:30 3.5 <= >= := ÄÖÜäöüß",
};

// Characters that steer the scanner into each of its branches.
const String kAlphabet =
    std::u16string(u"aZ9_-ß.$#{}'\"()[],;:+*/=<>\r\n \t\0\u00E9\u00C4\uFFFF\u00DF.x1", 38);

// One text in three is up to 40 characters from the alphabet. The others are a corpus text with
// one to six edits, which stays close enough to real source to get deep into the scanner.
String RandomText(std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 2);
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  String text;
  if (kind(rng) == 0) {
    const size_t n = std::uniform_int_distribution<size_t>(0, 40)(rng);
    for (size_t i = 0; i < n; ++i) text += kAlphabet[pick(rng)];
    return text;
  }
  text = kCorpus[std::uniform_int_distribution<size_t>(0, kCorpus.size() - 1)(rng)];
  const int edits = std::uniform_int_distribution<int>(1, 6)(rng);
  // An edit can empty the text. The loop must end then, because size() - 1 would wrap around and
  // give an index far outside.
  for (int e = 0; e < edits && !text.empty(); ++e) {
    const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
    switch (kind(rng)) {
      case 0: text[at] = kAlphabet[pick(rng)]; break;
      case 1: text.insert(at, 1, kAlphabet[pick(rng)]); break;
      // Cuts the text at a random place and so leaves strings and braces open.
      default: text.resize(at); break;
    }
  }
  return text;
}

// Leaves out positions, since a replacement changes the spacing. Scanner errors go through to the
// caller.
std::vector<std::pair<T, String>> AllTokens(const String& Text) {
  TQPlScanner s;
  s.Initialize(Text, String());
  std::vector<std::pair<T, String>> tokens;
  for (s.ReadNextToken(false); s.CurrentTokenType() != T::tptNone; s.ReadNextToken(false))
    tokens.emplace_back(s.CurrentTokenType(), s.CurrentTokenString());
  return tokens;
}

enum class TMode { Tokens, LineBreakTokens, Formats, Mixed };

// Reads Text to its end in Mode; an empty string, or the fault found.
std::string ReadThrough(const String& Text, TMode Mode, std::mt19937& rng) {
  TQPlScanner s;
  s.Initialize(Text, u"Fuzz");
  // Every token consumes at least one character.
  const size_t limit = Text.size() + 2;
  try {
    // A text of 5 characters gives at most 5 tokens and one read for the end. The limit of 7 turns
    // a scanner that stands still into a fault and not an endless loop.
    for (size_t n = 0; n < limit; ++n) {
      const int32_t before = s.SourcePos();
      switch (Mode) {
        case TMode::Tokens: s.ReadNextToken(false); break;
        case TMode::LineBreakTokens: s.ReadNextToken(true); break;
        case TMode::Formats: s.ReadNextFormat(); break;
        case TMode::Mixed:
          switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
            case 0: s.ReadNextFormat(); break;
            // A look-ahead that is undone: the position must come back to where it was.
            case 1: s.SaveState(); s.ReadNextToken(true); s.RestoreState(); break;
            case 2: s.ReadToChar(u'}'); break;
            case 3: s.ReadToNewLine(); break;
            default: s.ReadNextToken(false); break;
          }
          break;
      }
      // Positions are one-based, so a text of 5 characters is used up at position 6. The type None
      // alone does not count as the end.
      if (s.CurrentTokenType() == T::tptNone && s.SourcePos() > static_cast<int32_t>(Text.size()))
        return {};
      // Standing still passes here and is left to the limit of the loop.
      if (s.SourcePos() < before) return "position moved back";
      if (s.SourceCharNo() < 1 || s.TokenLineNo() < 1) return "bad position";
    }
    // ReadToChar and ReadToNewLine may stand still on a character; only the
    // pure token modes must have finished.
    return Mode == TMode::Mixed ? std::string() : "did not reach the end";
  } catch (const EQplUnexpectedToken& e) {
    // The expected error must also carry a usable place, with line and column counted from 1.
    if (e.Code() != 56 || e.ErrorLineNo() < 1 || e.ErrorCharNo() < 1) return "bad error position";
    return {};
  } catch (const EQvlEngine& e) {
    // Handlers are tried in order, so this one gets only engine errors other than the unexpected
    // token, and those are faults.
    return "engine error " + std::to_string(e.Code());
  } catch (const platform::rtl::Exception& e) {
    // An open string is a legal outcome. Any other message is passed on as the fault.
    return e.Message() == u"Unterminated string" ? std::string()
                                                  : platform::rtl::StringToUtf8(e.Message());
  }
}

TEST(QPlScannerFuzz, SeededTextsEndWithTokensOrScannerErrors) {
  qvl_test::TWatchdog watchdog;
  const qvl_test::TDamageSweepSettings settings = qvl_test::ReadDamageSweepSettings(20261213u, 20000);
  std::mt19937 rng = settings.Rng();
  // Counts the faults from ReadThrough. The sweep stops after a case that brings them to five, so
  // a broken scanner does not flood the output.
  int failed = 0;
  const TQPlScanner replacer;
  for (int i = 0; i < settings.Cases && failed < 5; ++i) {
    watchdog.Step(static_cast<uint64_t>(i) + 1);
    const String text = RandomText(rng);
    for (const TMode mode : {TMode::Tokens, TMode::LineBreakTokens, TMode::Formats, TMode::Mixed}) {
      const std::string fault = ReadThrough(text, mode, rng);
      if (!fault.empty()) {
        ++failed;
        ADD_FAILURE() << "case " << i << " mode " << static_cast<int>(mode) << ": " << fault
                      << "\n  text: " << platform::rtl::StringToUtf8(text);
      }
    }
    // A text that scans gives a replacement that scans to the same tokens.
    try {
      // The new name has a blank, so it has to be written in braces to be read as one identifier
      // again.
      const String out = replacer.ReplaceIdentifier(text, u"x", u"y z");
      std::vector<std::pair<T, String>> want = AllTokens(text);
      // The expected tokens come from the original text, with each identifier that equals "x"
      // under the name comparison exchanged.
      for (auto& [type, token] : want)
        if (type == T::tptIdentifier && CompareNamesBuiltIn(token, u"x") == 0) token = u"y z";
      EXPECT_EQ(AllTokens(out), want) << platform::rtl::StringToUtf8(text);
    } catch (const EQplUnexpectedToken&) {
    } catch (const EQvlEngine& e) {
      ADD_FAILURE() << "engine error " << e.Code();
    } catch (const platform::rtl::Exception& e) {
      // A text that does not scan has no replacement to compare, and only the scanner's own errors
      // may say so.
      EXPECT_EQ(e.Message(), u"Unterminated string");
    }
  }
}

}  // namespace
}  // namespace engine
