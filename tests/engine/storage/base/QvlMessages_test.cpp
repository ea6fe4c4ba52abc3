// Engine messages: the table against its golden file, the exceptions and the
// result-code bridges, including the formatting fallbacks.
#include "engine/storage/base/QvlMessages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace engine {
namespace {

using platform::rtl::StringToUtf8;

// Checks the engine's numbered message texts and the ways they reach callers: exceptions that
// format a text with arguments, and helpers that turn negative result codes into such exceptions.
// LoadGolden reads lines of code, tab and text into a map; a line without a tab is skipped, and a
// file that cannot be opened gives an empty map, which the size check in the first test rejects.
// The formatting rules pinned on the exceptions also explain the texts expected from the
// result-code helpers.
std::map<int, std::string> LoadGolden() {
  std::ifstream in(std::string(QVL_FIXTURES_DIR) + "/engine_messages.txt", std::ios::binary);
  std::map<int, std::string> golden;
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    golden[std::stoi(line.substr(0, tab))] = line.substr(tab + 1);
  }
  return golden;
}

TEST(EngineMessages, EveryCodeMatchesTheGoldenFile) {
  const std::map<int, std::string> golden = LoadGolden();
  // Stops the test here on a wrong count, since the loop below would pass without comparing
  // anything on an empty map. A code listed twice also lowers the count, because the later line
  // replaces the earlier one.
  ASSERT_EQ(golden.size(), 191u);
  for (const auto& [code, text] : golden) {
    EXPECT_EQ(StringToUtf8(EngineMessageText(code)), text) << "message " << code;
  }
}

// The names stand for numbers callers, logs and the remote protocol keep.
TEST(EngineMessages, NamedCodesKeepTheirNumbersAndTexts) {
  const struct {
    int16_t Code;
    int16_t Number;
    const char* Text;
  } cases[] = {
      {kMsgCannotOpenFile, 1, "Cannot open file \"%s\""},
      {kMsgRecordNotFound, 19, "Record not found"},
      {kMsgUnknownError, 52, "Unknown error: %s"},
      {kMsgTableLocked, 104, "Table is locked by another session"},
      {kMsgNotSupported, 187, "This feature is not supported: %s"},
      {kMsgInvalidDatabaseName, 191, "Invalid database name \"%s\". Using a relative file path is not allowed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.Code, c.Number);
    EXPECT_EQ(StringToUtf8(EngineMessageText(c.Code)), c.Text) << c.Number;
  }
  EXPECT_EQ(kInternalEngineError, 9999);
}

TEST(EngineMessages, CodesWithoutTextAreEmpty) {
  // Besides gaps within the numbering, the list probes just outside it (0, -1, 192) and both
  // neighbours of 9999.
  for (const int code : {15, 17, 21, 24, 27, 39, 40, 62, 63, 96, 100, 131, 148, 163, 0, -1, 192,
                         9998, 10000}) {
    EXPECT_TRUE(EngineMessageText(code).empty()) << code;
  }
}

TEST(EngineMessages, InternalErrorHasItsFixedText) {
  const std::string text = StringToUtf8(EngineMessageText(9999));
  const std::string start =
      "Non-critical internal Quorvel exception (This exception is not visible outside the "
      "debugger. You can safely ignore this exception type in the";
  EXPECT_EQ(text.substr(0, start.size()), start);
  EXPECT_EQ(text.substr(text.size() - 2), ").");
}

TEST(EQvlEngine, FormatsTheTemplateWithItsArguments) {
  const EQvlEngine e(1, u"x.dat");
  EXPECT_EQ(e.Code(), 1);
  EXPECT_EQ(StringToUtf8(e.Message()), "Cannot open file \"x.dat\"");
  EXPECT_STREQ(e.what(), "Cannot open file \"x.dat\"");

  const EQvlEngine sized(189, {10, 1, 255});
  EXPECT_EQ(StringToUtf8(sized.Message()),
            "String type has a length of 10, which is outside the allowed range of 1 to 255");
}

// Formatting that fails must not throw or leave a half-filled text: the whole template comes back
// with its placeholders, and the code stays as given.
TEST(EQvlEngine, FallsBackToTheRawTemplate) {
  struct Case {
    int16_t code;
    platform::rtl::FormatArgs args;
    const char* expected;
  };
  const Case cases[] = {
      // Too few arguments: four placeholders, one argument.
      {81, {u"1"}, "Value %s of type %s exceeds the allowed range from %s to %s"},
      {1, {}, "Cannot open file \"%s\""},
      // An argument of the wrong kind for %d.
      {189, {u"x", 1, 2}, "String type has a length of %d, which is outside the allowed range "
                          "of %d to %d"},
      // Extra arguments are ignored.
      {1, {u"a", u"b"}, "Cannot open file \"a\""},
      {19, {u"unused"}, "Record not found"},
      {15, {}, ""},
  };
  for (const Case& c : cases) {
    const EQvlEngine e(c.code, c.args);
    EXPECT_EQ(StringToUtf8(e.Message()), c.expected) << c.code;
    EXPECT_EQ(e.Code(), c.code);
  }
}

TEST(EQvlEngine, InternalCodeIgnoresArguments) {
  const EQvlEngine e(9999, {1, u"two", 3.0});
  EXPECT_EQ(e.Code(), 9999);
  EXPECT_EQ(e.Message(), String(EngineMessageText(9999)));
}

TEST(EQvlEngine, GermanMessageIsUtf8InWhat) {
  const EQvlEngine e(190, {});
  EXPECT_STREQ(e.what(), "Ung\xC3\xBCltige Relationstabelle");
}

// The text is taken as finished, so its %s survives instead of being treated as a placeholder.
TEST(EQvlEngine, RecordedMessageIsKeptUnchanged) {
  const EQvlEngine e = EQvlEngine::WithMessage(44, u"Type mismatch: %s as recorded");
  EXPECT_EQ(e.Code(), 44);
  EXPECT_EQ(StringToUtf8(e.Message()), "Type mismatch: %s as recorded");
}

TEST(EQvlCompilerError, KeepsPositionFieldsAndMessage) {
  try {
    throw EQvlCompilerError(50, u"Module1", u"x := y + 1", 12, 7, {u"y"});
  } catch (const EQvlEngine& e) {
    const auto* c = dynamic_cast<const EQvlCompilerError*>(&e);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Code(), 50);
    EXPECT_EQ(StringToUtf8(c->Message()), "Unknown identifier \"y\"");
    EXPECT_EQ(c->ErrorUnitName(), u"Module1");
    EXPECT_EQ(c->ErrorLine(), u"x := y + 1");
    EXPECT_EQ(c->ErrorLineNo(), 12);
    EXPECT_EQ(c->ErrorCharNo(), 7);
  }
}

TEST(ResultCodes, CheckEngineResult) {
  EXPECT_EQ(CheckEngineResult(5), 5);
  EXPECT_EQ(CheckEngineResult(0), 0);
  // The low 16 bits are 0x0005, which is not negative, so the full value is returned, upper bits
  // included.
  EXPECT_EQ(CheckEngineResult(0x10005), 0x10005);  // bit 15 clear
  try {
    // No arguments are passed, so the template for code 28 keeps its raw %s in the message below.
    CheckEngineResult(-28);
    FAIL() << "no exception";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 28);
    EXPECT_EQ(StringToUtf8(e.Message()), "Inconsistent definition for index \"%s\"");
  }
  try {
    CheckEngineResult(-88, {u"Orders"});
    FAIL() << "no exception";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 88);
    EXPECT_EQ(StringToUtf8(e.Message()), "Table \"Orders\" not found");
  }
  // Only the low 16 bits count: 0x1FFE4 is -28 as a 16-bit result.
  try {
    // The low half 0xFFE4 is 65508, and 65508 - 65536 = -28. The full value is positive, so a sign
    // test on all 32 bits would return it instead of throwing.
    CheckEngineResult(0x1FFE4);
    FAIL() << "no exception";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 28);
  }
}

// A negative result always surfaces as 9999 here, so the original code, 5 in this case, is not
// carried by the exception.
TEST(ResultCodes, CheckEngineResultInternal) {
  EXPECT_EQ(CheckEngineResultInternal(3), 3);
  try {
    CheckEngineResultInternal(-5);
    FAIL() << "no exception";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 9999);
  }
}

TEST(ResultCodes, ErrorCodeOrZero) {
  EXPECT_EQ(ErrorCodeOrZero(7), 0);
  EXPECT_EQ(ErrorCodeOrZero(0), 0);
  // The sign is kept, unlike in the exceptions, which carry the positive code.
  EXPECT_EQ(ErrorCodeOrZero(-7), -7);
}

TEST(ResultCodes, RaiseEngineError) {
  try {
    // Takes the positive message number, not a negative result, and throws without testing it.
    RaiseEngineError(31, u"t.qvlm");
    FAIL() << "no exception";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 31);
    EXPECT_EQ(StringToUtf8(e.Message()), "Cannot open memo file \"t.qvlm\"");
  }
}

}  // namespace
}  // namespace engine
