// Options and automatic numbers on the engine: defaults, rows made on the
// first write, missing rights, number formats and tokens, and two processes
// drawing from one counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/rtl/DateTime.h"
#include "platform/rtl/Random.h"
#include "platform/rtl/String.h"
#include "tests/framework/data/EnvironmentTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ExceptionMessage.h"

namespace {
namespace uqzde_qvloptions_test {

using namespace framework;
using namespace framework::environment_test;
using platform::rtl::IntToStr;
using platform::rtl::String;
using test_support::MessageOf;

// The fixture opens a fresh database for each test. Tests write through the option and counter
// functions of Env, while the two helpers read _options and _num with plain SQL, so the stored row
// can be checked apart from the functions that read it back. The last test does without the
// fixture because it runs an environment in each of two child processes.
class OptionsTest : public TEnvironmentTest {
 protected:
  void SetUp() override {
    TEnvironmentTest::SetUp();
    ASSERT_EQ(OpenDataBase(), 0);
  }

  int32_t OptionRows(StringView aID) {
    return Env->GetCount(u"[_options]", u"WHERE [id]=" + Literal(aID));
  }
  // The column name is put between brackets as it is, so callers pass fixed names; table and field
  // go in as literals.
  String CounterValue(StringView aColumn, StringView aTable, StringView aField) {
    return Env->GetScalarAsString(u"SELECT [" + String(aColumn) + u"] FROM [_num] WHERE [table]=" + Literal(aTable) +
                                      u" AND [field]=" + Literal(aField),
                                  u"");
  }
};

// ---------------------------------------------------------------- options

TEST_F(OptionsTest, NoRowOrNullGivesTheDefault) {
  // There is no row "fehlt" here, while the row "leer" below has only its id. Both cases must end
  // in the caller's default.
  EXPECT_EQ(Env->OptionGetInt(u"fehlt", 42), 42);
  EXPECT_EQ(Env->OptionGetFloat(u"fehlt", 1.5), 1.5);
  EXPECT_EQ(Env->OptionGetDate(u"fehlt", 45000.0), 45000.0);
  EXPECT_EQ(Env->OptionGetString(u"fehlt", u"vorgabe"), u"vorgabe");
  EXPECT_EQ(Env->OptionGetText(u"fehlt", u"lang"), u"lang");

  Exec(u"INSERT INTO [_options] ([id]) VALUES ('leer')");
  EXPECT_EQ(Env->OptionGetInt(u"leer", 42), 42);
  EXPECT_EQ(Env->OptionGetFloat(u"leer", 1.5), 1.5);
  EXPECT_EQ(Env->OptionGetDate(u"leer", 45000.0), 45000.0);
  EXPECT_EQ(Env->OptionGetString(u"leer", u"vorgabe"), u"vorgabe");
  EXPECT_EQ(Env->OptionGetText(u"leer", u"lang"), u"lang");
}

TEST_F(OptionsTest, SettingMakesTheRowOnceThenUpdatesIt) {
  // The first call inserts the row and the second must find it again; a second insert would show
  // up as a count of 2.
  Env->OptionSetInt(u"zahl", 5);
  EXPECT_EQ(OptionRows(u"zahl"), 1);
  EXPECT_EQ(Env->OptionGetInt(u"zahl", 0), 5);
  Env->OptionSetInt(u"zahl", 6);
  EXPECT_EQ(OptionRows(u"zahl"), 1);
  EXPECT_EQ(Env->OptionGetInt(u"zahl", 0), 6);

  Env->OptionSetFloat(u"betrag", 2.25);
  EXPECT_EQ(Env->OptionGetFloat(u"betrag", 0), 2.25);
  Env->OptionSetDate(u"stichtag", 45321.0);
  EXPECT_EQ(Env->OptionGetDate(u"stichtag", 0), 45321.0);
  // The quote has to survive both the writing and the reading.
  Env->OptionSetString(u"name", u"O'Neill");
  EXPECT_EQ(Env->OptionGetString(u"name", u""), u"O'Neill");
  Env->OptionSetText(u"notiz", u"Zeile 1\r\nZeile 2 – ä");
  EXPECT_EQ(Env->OptionGetText(u"notiz", u""), u"Zeile 1\r\nZeile 2 – ä");
  // The other columns of a row stay NULL and give their defaults.
  EXPECT_EQ(Env->OptionGetInt(u"name", -3), -3);

  // An option name with a quote is a literal, not SQL.
  Env->OptionSetInt(u"it's", 9);
  EXPECT_EQ(Env->OptionGetInt(u"it's", 0), 9);
}

TEST_F(OptionsTest, EnsureOptionRowFindsRowsInAnyCase) {
  // False only looks and must leave no row behind; true creates the missing row.
  EXPECT_FALSE(Env->EnsureOptionRow(u"Farbe", false));
  EXPECT_EQ(OptionRows(u"Farbe"), 0);
  EXPECT_TRUE(Env->EnsureOptionRow(u"Farbe", true));
  // The row was made as "Farbe", so finding it as "FARBE" proves that case is ignored. Otherwise
  // two spellings would lead to two rows for one option.
  EXPECT_TRUE(Env->EnsureOptionRow(u"FARBE", false));
  EXPECT_EQ(OptionRows(u"Farbe"), 1);
}

TEST_F(OptionsTest, AReadOnlyUserMayNotChangeOptionsOrCounters) {
  // SetUp has already opened the database, so it is closed before the users are added and then
  // opened again with a logon.
  Env->CloseDataBase();
  AddUser(u"chef", TQZDEnvironment_QVL::SHA1Encrypt(u"geheim"), true);
  AddUser(u"hans", TQZDEnvironment_QVL::SHA1Encrypt(u"pw"));
  // Right 1 lets a user read a table but not change it.
  AddRight(u"hans", u"_options", 1);
  AddRight(u"hans", u"_num", 1);
  ASSERT_EQ(OpenDataBase(u"hans", u"pw", alStandard), 0);

  // The messages differ in the full stop: dates and number formats report without it, the other
  // setters with it. The comparison is exact, so both texts are kept apart.
  const String withStop = u"Keine Berechtigung zum Ändern der Optionen.";
  const String withoutStop = u"Keine Berechtigung zum Ändern der Optionen";
  EXPECT_EQ(MessageOf([&] { Env->OptionSetInt(u"a", 1); }), withStop);
  EXPECT_EQ(MessageOf([&] { Env->OptionSetFloat(u"a", 1); }), withStop);
  EXPECT_EQ(MessageOf([&] { Env->OptionSetString(u"a", u"x"); }), withStop);
  EXPECT_EQ(MessageOf([&] { Env->OptionSetText(u"a", u"x"); }), withStop);
  EXPECT_EQ(MessageOf([&] { Env->OptionSetDate(u"a", 1); }), withoutStop);
  EXPECT_EQ(MessageOf([&] { Env->AutoNumberSetFormat(u"t", u"f", 1, 0, u"", u""); }), withoutStop);
  // The refusal must come before a row is created, not just before a value is stored.
  EXPECT_EQ(OptionRows(u"a"), 0);
  EXPECT_EQ(Env->GetCount(u"[_num]", u""), 0);
  // Reading stays allowed.
  EXPECT_EQ(Env->OptionGetInt(u"a", 7), 7);
}

// ------------------------------------------------------ automatic numbers

TEST_F(OptionsTest, ANewCounterStartsAtOne) {
  EXPECT_FALSE(Env->AutoNumberExists(u"kunden", u"id"));
  EXPECT_EQ(Env->AutoNumberGetNext(u"kunden", u"id", u""), u"1");
  EXPECT_TRUE(Env->AutoNumberExists(u"kunden", u"id"));
  // The column holds the number to be given out next, so it is always one ahead of the number just
  // drawn.
  EXPECT_EQ(CounterValue(u"nextnum", u"kunden", u"id"), u"2");
  EXPECT_EQ(Env->AutoNumberGetNext(u"kunden", u"id", u""), u"2");
  EXPECT_EQ(CounterValue(u"nextnum", u"kunden", u"id"), u"3");
}

// Inside the caller's transaction a number belongs to that transaction.
TEST_F(OptionsTest, ANumberDrawnInTheCallersTransactionGoesWithIt) {
  RW->StartTransaction();
  EXPECT_EQ(Env->AutoNumberGetNext(u"kunden", u"id", u""), u"1");
  // Drawing a number must neither commit nor end a transaction that the caller has started.
  EXPECT_TRUE(RW->InTransaction());
  RW->Rollback();
  // The rollback removes the counter row together with the number, so the next draw begins at 1
  // again.
  EXPECT_FALSE(Env->AutoNumberExists(u"kunden", u"id"));
  EXPECT_EQ(Env->AutoNumberGetNext(u"kunden", u"id", u""), u"1");
  // When the caller has no transaction, drawing must not leave one open.
  EXPECT_FALSE(RW->InTransaction());
}

TEST_F(OptionsTest, DigitsPadAndANegativeCountLeavesTheNumberOut) {
  // The digit count is a minimum width: 7 with 4 digits becomes 0007.
  Env->AutoNumberSetFormat(u"kunden", u"nr", 7, 4, u"", u"");
  EXPECT_EQ(Env->AutoNumberGetNext(u"kunden", u"nr", u""), u"0007");
  EXPECT_EQ(Env->AutoNumberGetNext(u"kunden", u"nr", u""), u"0008");

  // A number longer than the width is never cut, so 12345 with 2 digits stays whole.
  Env->AutoNumberSetFormat(u"kunden", u"nr", 12345, 2, u"", u"");
  EXPECT_EQ(Env->AutoNumberGetNext(u"kunden", u"nr", u""), u"12345");

  // With -1 digits only prefix and suffix are left, but the counter still moves on from 3 to 4.
  Env->AutoNumberSetFormat(u"kunden", u"code", 3, -1, u"R", u"-X");
  EXPECT_EQ(Env->AutoNumberGetNext(u"kunden", u"code", u""), u"R-X");
  EXPECT_EQ(CounterValue(u"nextnum", u"kunden", u"code"), u"4");
  EXPECT_EQ(Env->GetCount(u"[_num]", u""), 2);  // set twice, one row each
}

TEST_F(OptionsTest, FormatIsReadBackOrDefaults) {
  // The starting values differ from the defaults, so the checks prove that all four outputs are
  // written even when no counter exists.
  int32_t next = -9;
  int32_t digits = -9;
  String prefix = u"x";
  String suffix = u"y";
  Env->AutoNumberGetFormat(u"belege", u"nr", next, digits, prefix, suffix);
  EXPECT_EQ(next, 1);
  EXPECT_EQ(digits, 0);
  EXPECT_EQ(prefix, u"");
  EXPECT_EQ(suffix, u"");
  Env->AutoNumberSetFormat(u"belege", u"nr", 40, 5, u"B-", u"'Q'");
  Env->AutoNumberGetFormat(u"belege", u"nr", next, digits, prefix, suffix);
  EXPECT_EQ(next, 40);
  EXPECT_EQ(digits, 5);
  EXPECT_EQ(prefix, u"B-");
  EXPECT_EQ(suffix, u"'Q'");
}

// A counter row without a next number starts at 1 with the format it had;
// the row is then reset to the plain format.
TEST_F(OptionsTest, ACounterWithoutNextNumberStartsAgain) {
  // The row has a format but leaves nextnum NULL. The first number still uses 3 digits and the
  // prefix P; the reset then shows in the second number, a plain 2.
  Exec(u"INSERT INTO [_num] ([table],[field],[digits],[prefix]) VALUES ('a','b',3,'P')");
  EXPECT_EQ(Env->AutoNumberGetNext(u"a", u"b", u""), u"P001");
  EXPECT_EQ(CounterValue(u"nextnum", u"a", u"b"), u"2");
  EXPECT_EQ(CounterValue(u"digits", u"a", u"b"), u"0");
  EXPECT_EQ(Env->AutoNumberGetNext(u"a", u"b", u""), u"2");
}

// The value is taken modulo 100 first, so the same helper serves months, days and years: 7 gives
// 07 and 2031 gives 31.
String TwoDigits(int32_t aValue) { return (aValue % 100 < 10 ? u"0" : u"") + IntToStr(aValue % 100); }

TEST_F(OptionsTest, DateTokensInAnyCase) {
  // The clock is read before and after the draw. If midnight falls between, the expected date is
  // uncertain and the test is skipped.
  const platform::rtl::TLocalTime now = platform::rtl::LocalNow();
  Env->AutoNumberSetFormat(u"rechnung", u"nr", 5, 3, u"#YYYY#-", u"/#mm#.#Dd#.#yy#");
  // Tokens are replaced in the prefix and in the suffix. On 9 July 2031 the result would be
  // 2031-005/07.09.31 for a month-day pair of 07 and 09.
  const String number = Env->AutoNumberGetNext(u"rechnung", u"nr", u"");
  const platform::rtl::TLocalTime after = platform::rtl::LocalNow();
  if (after.Day != now.Day) GTEST_SKIP() << "the day changed during the test";
  EXPECT_EQ(number, IntToStr(now.Year) + u"-005/" + TwoDigits(now.Month) + u"." + TwoDigits(now.Day) + u"." +
                        TwoDigits(now.Year));
}

TEST_F(OptionsTest, RandomTokensKeepTheirCaseAndAreDrawnOneByOne) {
  // Here case decides: #a# draws a small letter, #A# a capital and #Z# a digit, while #z# is no
  // token and stays in the text.
  const String text = Env->AutoNumberPreview(12, 3, u"#a##A#", u"#z##Z#", u"");
  // Two letters, the padded number 012, the untouched #z# and one digit make 9 characters, which
  // fixes the positions checked below.
  ASSERT_EQ(text.size(), 2u + 3u + 3u + 1u);
  EXPECT_TRUE(text[0] >= u'a' && text[0] <= u'z');
  EXPECT_TRUE(text[1] >= u'A' && text[1] <= u'Z');
  EXPECT_EQ(text.substr(2, 6), u"012#z#");
  EXPECT_TRUE(text[8] >= u'0' && text[8] <= u'9');

  // A fixed seed makes the eight digits repeatable, so the check that they aren't all equal can't
  // fail by chance. That check would catch one draw being used for every token.
  platform::rtl::RandSeed(20261214);
  const String digits = Env->AutoNumberPreview(0, -1, u"#Z##Z##Z##Z##Z##Z##Z##Z#", u"", u"");
  // The generator is seeded anew so that the fixed seed doesn't carry over into later tests.
  platform::rtl::Randomize();
  ASSERT_EQ(digits.size(), 8u);
  EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }));
  EXPECT_FALSE(std::all_of(digits.begin(), digits.end(), [&](char16_t c) { return c == digits[0]; }));
}

TEST_F(OptionsTest, CallerValuesByNameWithQuotedCommas) {
  const platform::rtl::TLocalTime now = platform::rtl::LocalNow();
  // The last argument is a comma-separated list of name=value pairs. Quotes around a pair protect
  // the comma in "Bad Tölz, Ost", and names match in any case. The date wins over the caller's
  // #YY#=99, and the entry without an equals sign has no effect.
  const String text = Env->AutoNumberPreview(
      3, 2, u"#kz#|#ORT#|#yy#|", u"|#name#", u"#KZ#=AB,\"#ORT#=Bad Tölz, Ost\",#YY#=99,#NAME#=Hans Meier,ohne");
  EXPECT_EQ(text, u"AB|Bad Tölz, Ost|" + TwoDigits(now.Year) + u"|03|Hans Meier");
}

// Two processes draw 500 numbers each from one counter: every number is
// handed out once.
TEST(AutoNumberProcesses, TwoProcessesNeverDrawTheSameNumber) {
  test_support::TTempFolder scratch(u"qzde-num-");
  const String folder = scratch.Dir;
  constexpr int kDraws = 500;
  // The folder is captured by value and everything else is built inside, so each process has its
  // own library scope, databases and environment and shares only the files on disk.
  const auto draw = [folder](const String& aOut) -> int {
    engine::TQvlEngineLibraryScope library;
    TQvlDatabase rw;
    TQvlDatabase ro;
    TQvlDatabase temp;
    TQZDEnvironment_QVL env(folder + u"dd/dd.xml", folder + u"shared", folder + u"private");
    env.SetOnMessage([](TQZDEMessageType, const String&) {});
    env.Load();
    env.SetDataBases(&rw, &ro, &temp);
    int32_t result = -1;
    env.OpenDataBase(folder + u"db", false, u"", u"", alSystem, result);
    // A failed opening becomes the child's result, which the parent checks before it reads the
    // output files.
    if (result != 0) return 2;
    std::string lines;
    // Each number gets a line of its own, collected in memory and written to the file after the
    // database is closed.
    for (int i = 0; i < kDraws; ++i) lines += platform::rtl::StringToUtf8(env.AutoNumberGetNext(u"kunden", u"id", u"")) + "\n";
    env.CloseDataBase();
    std::ofstream(platform::rtl::StringToUtf8(folder + aOut), std::ios::binary) << lines;
    return 0;
  };
  TForkedChild first([&] { return draw(u"first.txt"); });
  TForkedChild second([&] { return draw(u"second.txt"); });

  engine::TQvlEngineLibraryScope library;
  {
    // The block ends the bench before the children run. The dictionary and database that draw
    // needs exist only from here on, so Run must not be called earlier.
    TEnvironmentBench bench(folder);
    bench.CreateDataBase(true);
  }
  int firstResult = -1;
  int secondResult = -1;
  // Each Run gets its own thread so that the two children draw at the same time; one after the
  // other they would never compete for the counter.
  std::thread a([&] { firstResult = first.Run(); });
  std::thread b([&] { secondResult = second.Run(); });
  // Both joins must come before the results are read, since the threads write to those variables.
  a.join();
  b.join();
  ASSERT_EQ(firstResult, 0);
  ASSERT_EQ(secondResult, 0);

  // The set drops duplicates while count takes every line, so a number given out twice makes the
  // two totals differ.
  std::set<int> numbers;
  size_t count = 0;
  for (const char* name : {"first.txt", "second.txt"}) {
    std::ifstream in(platform::rtl::StringToUtf8(folder + platform::rtl::AsciiToString(name)));
    for (std::string line; std::getline(in, line); ++count) numbers.insert(std::stoi(line));
  }
  EXPECT_EQ(count, 2u * kDraws);
  EXPECT_EQ(numbers.size(), 2u * kDraws);
  // With 1000 different numbers, a smallest of 1 and a largest of 1000 also prove that none was
  // left out.
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 2 * kDraws);
}

}  // namespace uqzde_qvloptions_test
}  // namespace
