// Tests of the session services: defaults, private folder, the engine log's
// generations, levels and columns, the last-error lifecycle, the choice of
// expression language and the encryption factory.
#include "engine/storage/session/QvlServices.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "platform/os/Path.h"
#include "platform/os/TempDir.h"
#include "tests/engine/storage/schema/LanguageDoubles.h"

namespace engine {

namespace {

using TTestCalculation = test::TTextCalculation;
using TTestCondition = test::TTextCondition;

using platform::rtl::StringToUtf8;

// Runs the session services against a real temporary folder that is made and deleted around each
// test. SetUp names that folder as the private one before a test can raise the log level, so the
// shared FServices object writes its log there. The log tests raise the level, record messages or
// errors, then read the files back as raw bytes. Tests of defaults, folders and file systems build
// services objects of their own, so the fixture's settings don't blur them. The rest check how
// expressions, callbacks and encryption keys are turned into results.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = platform::os::CreateUniqueTempDir(u"services");
    FServices.SetPrivateDir(FDir);
    // The station number becomes part of the log's file name, as in "QvlLog1234_01.txt".
    FServices.SetStationId(1234);
  }
  void TearDown() override {
    // Level 0 closes the log first; a file still open could keep its folder from being deleted on
    // some platforms.
    FServices.SetLogLevel(0);
    platform::os::DeleteTree(FDir);
  }

  // Generation 1 is the newest log. Binary mode keeps "\r\n" unchanged for the line checks, and a
  // file that cannot be opened yields an empty string.
  std::string LogText(int32_t generation = 1) {
    std::ifstream in(StringToUtf8(FServices.LogFileName(generation)), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  String FDir;
  TQvlServices FServices{7};
};

TEST_F(ServicesTest, DefaultsAfterCreate) {
  const TQvlServices s(3);
  EXPECT_EQ(s.SessionHdl(), 3);
  EXPECT_FALSE(s.CaseSensitive());
  EXPECT_EQ(s.DecimalChar(), u',');
  EXPECT_TRUE(s.AutoCreateIndexes());
  // The flag and the option set are two views of one setting: on gives a set holding just
  // tifoCreate, off gives an empty set, as checked below.
  EXPECT_EQ(s.AutoCreateIndexesOption(), TQvlIndexFindOptions{TQvlIndexFindOption::tifoCreate});
  EXPECT_EQ(s.PrivateDir(), u"");
  EXPECT_EQ(s.StationId(), 0);
  EXPECT_EQ(s.GetIsolationLevel(), TQvlIsolationLevel::tilNone);
  EXPECT_EQ(s.DatabaseType(), TQvlDatabaseType::dbtDbDirectory);
  EXPECT_EQ(s.DataFileSystem(), nullptr);
  EXPECT_EQ(s.LastErrorCode(), 0);
  EXPECT_EQ(s.LockingTimeout(), 0);
  EXPECT_EQ(s.LogLevel(), 0);
  EXPECT_EQ(s.DefBlobBlockSize, 512);
  EXPECT_EQ(s.DefIndPageSize, 4096);
  EXPECT_EQ(s.CreateLastErrorExc(), nullptr);

  TQvlServices t(4);
  t.SetAutoCreateIndexes(false);
  EXPECT_TRUE(t.AutoCreateIndexesOption().Empty());
  t.SetIsolationLevel(TQvlIsolationLevel::tilRepeatableRead);
  EXPECT_EQ(t.GetIsolationLevel(), TQvlIsolationLevel::tilRepeatableRead);
}

TEST_F(ServicesTest, PrivateDirGetsATrailingDelimiter) {
  TQvlServices s(1);
  s.SetPrivateDir(u"");
  EXPECT_EQ(s.PrivateDir(), platform::os::GetPrivateTempDir());
  EXPECT_EQ(s.PrivateDir().back(), u'/');
  // The delimiter is added when it is lacking and not doubled when it is there, so both spellings
  // end as "/data/private/".
  s.SetPrivateDir(u"/data/private");
  EXPECT_EQ(s.PrivateDir(), u"/data/private/");
  s.SetPrivateDir(u"/data/private/");
  EXPECT_EQ(s.PrivateDir(), u"/data/private/");
  // Only the engine's own folder has its names looked up exactly.
  EXPECT_TRUE(platform::os::IsExactNameFolder(platform::os::GetPrivateTempDir()));
  EXPECT_FALSE(platform::os::IsExactNameFolder(u"/data/private/"));
}

// Tables in the engine's own private folder are kept in memory; a table
// with another folder, or in a private folder the caller names, is a file.
TEST_F(ServicesTest, TheOwnPrivateFolderIsKeptInMemory) {
  // Declared before the services object so that it is destroyed after it; the services hold its
  // address without owning it.
  TmkOSFileSystem os;
  TQvlServices s(1);
  s.SetOSFileSystem(&os);
  s.SetPrivateDir(u"");
  const String own = s.PrivateDir();
  TmkFileSystem* memory = s.DetermineFileSystem(own);
  ASSERT_NE(memory, nullptr);
  EXPECT_NE(memory, &os);
  // The folder matches with or without its last delimiter, but a subfolder of it already counts as
  // another folder and goes to the operating system.
  EXPECT_EQ(s.DetermineFileSystem(own.substr(0, own.size() - 1)), memory);
  EXPECT_EQ(s.DetermineFileSystem(own + u"sub"), &os);
  EXPECT_EQ(s.DetermineFileSystem(u"/data"), &os);
  // The choice follows the current private folder: once another one is set, even the former
  // in-memory folder is served by the operating system's files.
  s.SetPrivateDir(u"/data/private");
  EXPECT_EQ(s.DetermineFileSystem(u"/data/private"), &os);
  EXPECT_EQ(s.DetermineFileSystem(own), &os);
}

TEST_F(ServicesTest, FileSystemsAreOwnedExceptTheOSOne) {
  TmkOSFileSystem os;
  // Held by pointer so that the services can be destroyed in mid-test while the OS file system is
  // still in scope.
  auto services = std::make_unique<TQvlServices>(1);
  auto data = std::make_unique<TmkOSFileSystem>();
  // Keeps the address for the comparisons below, since the next line hands ownership to the
  // services.
  TmkFileSystem* dataFs = data.get();
  services->SetDataFileSystem(std::move(data));
  services->SetOSFileSystem(&os);
  struct Case {
    const char16_t* dir;
    TmkFileSystem* expected;
  };
  // A lone delimiter of either kind selects the data file system; a named folder, relative or
  // absolute, goes to the OS one.
  for (const Case c : {Case{u"", dataFs}, Case{u"\\", dataFs}, Case{u"/", dataFs},
                       Case{u"sub", &os}, Case{u"/abs/dir/", &os}})
    EXPECT_EQ(services->DetermineFileSystem(c.dir), c.expected) << StringToUtf8(c.dir);
  services.reset();  // frees the data file system; the OS one lives on
  EXPECT_EQ(os.GetPageSize(), 8192);
}

TEST_F(ServicesTest, LogKeepsFiveGenerations) {
  // Six runs against a limit of five: each reopening pushes the older logs back by one generation,
  // so the log of run 1 has to drop out.
  for (int run = 1; run <= 6; ++run) {
    ASSERT_EQ(FServices.SetLogLevel(1), 0);
    FServices.LogMessage(1, u"Test", platform::rtl::Format(u"run %d", {run}));
    FServices.SetLogLevel(0);
  }
  EXPECT_EQ(platform::os::ExtractFileName(FServices.LogFileName(1)), u"QvlLog1234_01.txt");
  for (int gen = 1; gen <= 5; ++gen) {
    // The newest generation holds the last run: generation 1 has 7 - 1 = "run 6", generation 5 has
    // 7 - 5 = "run 2".
    const std::string expected = "run " + std::to_string(7 - gen);
    EXPECT_NE(LogText(gen).find(expected), std::string::npos) << gen;
  }
  EXPECT_FALSE(platform::os::FileExists(FServices.LogFileName(6)));
}

TEST_F(ServicesTest, LogLevelIsClampedAndOpensAndCloses) {
  // Levels above 4 are cut to 4 and negative ones to 0. The result is 0 for success, not the level
  // that was reached.
  EXPECT_EQ(FServices.SetLogLevel(7), 0);
  EXPECT_EQ(FServices.LogLevel(), 4);
  FServices.SetLogLevel(9);
  EXPECT_EQ(FServices.LogLevel(), 4);
  FServices.SetLogLevel(2);
  EXPECT_EQ(FServices.LogLevel(), 2);
  FServices.SetLogLevel(-1);
  EXPECT_EQ(FServices.LogLevel(), 0);
  // Reading after the close finds both the opening and the closing line in the newest generation.
  const std::string text = LogText();
  EXPECT_NE(text.find("Quorvel log file opened\r\n"), std::string::npos);
  EXPECT_NE(text.find("Quorvel log file closed\r\n"), std::string::npos);
  FServices.SetLogLevel(-5);  // closed and not positive: stays closed
  EXPECT_EQ(FServices.LogLevel(), 0);
}

TEST_F(ServicesTest, LogLinesHaveTheirColumns) {
  // The date column follows the global format settings; the German ones give day.month.year with
  // dots, which the pattern below relies on.
  platform::rtl::FormatSettings() = platform::rtl::TFormatSettings::German();
  FServices.SetLogLevel(3);
  FServices.LogMessage(3, u"Pages", u"text");
  // A message above the current level is dropped, so 4 is not written at level 3.
  FServices.LogMessage(4, u"Pages", u"too detailed");
  const std::string text = LogText();
  // The source name is right-aligned to end 20 characters after the level: 15 blanks and "Pages",
  // or 12 blanks and "Services" further down. The text follows with no separator.
  const std::regex line(
      R"(\d\d\.\d\d\.\d{4}( \d\d:\d\d:\d\d)? 3               Pagestext\r\n)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  EXPECT_EQ(text.find("too detailed"), std::string::npos);
  EXPECT_NE(text.find(" 1            ServicesQuorvel log file opened"), std::string::npos);
}

TEST_F(ServicesTest, ErrorsAreLoggedAtLevelTwoExceptNineteen) {
  // Level 1 opens the log but keeps errors out of it, so "one.dat" must be missing while
  // "two.dat", recorded at level 2, appears.
  FServices.SetLogLevel(1);
  FServices.SetLastError(1, u"one.dat");
  FServices.SetLogLevel(2);
  FServices.SetLastError(1, u"two.dat");
  // Code 19 is recorded as the last error like the others and only its log line is left out, even
  // at level 2.
  FServices.SetLastError(19, {});
  const std::string text = LogText();
  EXPECT_EQ(text.find("one.dat"), std::string::npos);
  EXPECT_NE(text.find(" 2             Error 1Cannot open file \"two.dat\"\r\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Record not found"), std::string::npos);
  EXPECT_EQ(FServices.LastErrorCode(), 19);
}

TEST_F(ServicesTest, LogThatCannotBeCreatedRecordsErrorThree) {
  // The folder does not exist, and opening the log does not create it, so the attempt has to fail.
  FServices.SetPrivateDir(FDir + u"missing/folder");
  // Failure comes back as the negated error code, and the level stays 0, so the log still counts
  // as closed.
  EXPECT_EQ(FServices.SetLogLevel(2), -3);
  EXPECT_EQ(FServices.LogLevel(), 0);
  EXPECT_EQ(FServices.LastErrorCode(), 3);
  EXPECT_EQ(FServices.LastErrorMsg(),
            u"Error while writing to file \"" + FServices.LogFileName(1) + u"\"");
}

TEST_F(ServicesTest, LastErrorLifecycle) {
  // SetLastError returns the negated code, which lets a caller record an error and return it in
  // one step. For 9999 it returns the code already recorded, here -88 and not -9999.
  EXPECT_EQ(FServices.SetLastError(88, {u"Orders"}), -88);
  EXPECT_EQ(FServices.LastErrorMsg(), u"Table \"Orders\" not found");
  // Code 9999: the recorded error stands.
  EXPECT_EQ(FServices.SetLastError(9999, u"ignored"), -88);
  EXPECT_EQ(FServices.SetLastError(9999, {}), -88);
  EXPECT_EQ(FServices.LastErrorMsg(), u"Table \"Orders\" not found");
  // A template that does not fit its arguments.
  EXPECT_EQ(FServices.SetLastError(81, {u"only one"}), -81);
  // The template wants four values and gets one. The code is still recorded, and the message shows
  // the unfilled template behind a prefix.
  EXPECT_EQ(FServices.LastErrorMsg(),
            u"Invalid error message: Value %s of type %s exceeds the allowed range from %s to %s");

  // Each tab becomes one blank, so the line keeps its length and the recorded position stays
  // valid.
  EXPECT_EQ(FServices.SetLastError(25, u"a\tb", 3, {u"a\tb"}), -25);
  EXPECT_EQ(FServices.LastErrorLine(), u"a b");
  EXPECT_EQ(FServices.LastErrorPos(), 3);

  EXPECT_EQ(FServices.SetLastError(EQvlEngine(37, u"x.dat")), -37);
  EXPECT_EQ(FServices.LastErrorMsg(), u"File not found or access denied: \"x.dat\"");

  // A compiler error also brings its unit name and line number, which the plain forms above do not
  // pass.
  const EQvlCompilerError compiler(50, u"Module1", u"\tx := y", 12, 6, {u"y"});
  EXPECT_EQ(FServices.SetLastError(compiler), -50);
  EXPECT_EQ(FServices.LastErrorMsg(), u"Unknown identifier \"y\"");
  EXPECT_EQ(FServices.LastErrorUnitName(), u"Module1");
  EXPECT_EQ(FServices.LastErrorLine(), u" x := y");
  EXPECT_EQ(FServices.LastErrorLineNo(), 12);
  EXPECT_EQ(FServices.LastErrorPos(), 6);

  // Builds a new exception from the stored code and message; with no error recorded the result is
  // null, so callers must test it.
  const auto exc = FServices.CreateLastErrorExc();
  ASSERT_NE(exc, nullptr);
  EXPECT_EQ(exc->Code(), 50);
  EXPECT_EQ(exc->Message(), u"Unknown identifier \"y\"");

  // Clearing resets code, message, line and position but leaves unit name and line number as they
  // were. Those two mean something only alongside a nonzero code.
  FServices.ClearLastError();
  EXPECT_EQ(FServices.LastErrorCode(), 0);
  EXPECT_EQ(FServices.LastErrorMsg(), u"");
  EXPECT_EQ(FServices.LastErrorLine(), u"");
  EXPECT_EQ(FServices.LastErrorPos(), 0);
  EXPECT_EQ(FServices.LastErrorUnitName(), u"Module1");
  EXPECT_EQ(FServices.LastErrorLineNo(), 12);
  EXPECT_EQ(FServices.CreateLastErrorExc(), nullptr);
}

TEST_F(ServicesTest, StoredExpressionsChooseTheirLanguage) {
  using K = TQvlExpressionSyntax;
  struct Case {
    const char16_t* source;
    int16_t level;
    K kind;
    const char16_t* text;
  };
  // From level 5 a leading "@" marks QuorvelPL and is cut off, and text without it is QuorvelSQL.
  // Below 5 the text is QuorvelPL and stays whole, so "@x+1" keeps its "@" at level 4.
  const Case cases[] = {
      {u"@x+1", 5, K::tesQuorvelPL, u"x+1"},  {u"@x+1", 4, K::tesQuorvelPL, u"@x+1"},
      {u"x+1", 6, K::tesQuorvelSQL, u"x+1"},  {u"", 5, K::tesQuorvelSQL, u""},
      {u"x+1", 1, K::tesQuorvelPL, u"x+1"},   {u"@", 6, K::tesQuorvelPL, u""},
  };
  for (const Case& c : cases) {
    const TQvlExpressionChoice choice = TQvlServices::ChooseExpressionSyntax(c.source, c.level);
    EXPECT_EQ(choice.Kind, c.kind) << StringToUtf8(c.source) << " " << c.level;
    EXPECT_EQ(choice.Source, c.text) << StringToUtf8(c.source) << " " << c.level;
    // The way back restores the stored form, putting "@" before QuorvelPL text from level 5. The
    // pair "@x+1" with level 4 is left out of this check.
    if (c.level >= 5 || c.source[0] != u'@') {
      EXPECT_EQ(TQvlServices::GetExpressionDef(choice.Kind, choice.Source, c.level), c.source);
    }
  }

  EXPECT_EQ(FServices.CreateCalculation(u"@x+1", 5), nullptr);  // no factory yet
  // The callback receives the language already chosen and the text without its marker, so a
  // factory need not parse "@" itself.
  FServices.OnCreateCalculation = [](K kind, const String& source) {
    return std::make_unique<TTestCalculation>(kind, source);
  };
  const auto calc = FServices.CreateCalculation(u"@x+1", 5);
  ASSERT_NE(calc, nullptr);
  EXPECT_EQ(calc->GetKind(), K::tesQuorvelPL);
  EXPECT_EQ(calc->Source(), u"x+1");
  EXPECT_EQ(TQvlServices::GetCalculationDef(*calc, 5), u"@x+1");
  // Below level 5 there is no marker, so the same calculation is written without "@".
  EXPECT_EQ(TQvlServices::GetCalculationDef(*calc, 4), u"x+1");

  EXPECT_EQ(FServices.CreateCondition(u"x > 1", 6), nullptr);
  FServices.OnCreateCondition = [](K kind, const String& source) {
    return std::make_unique<TTestCondition>(kind, source);
  };
  // Conditions must choose as ChooseExpressionSyntax does, hence the same table.
  for (const Case& c : cases) {
    const auto cond = FServices.CreateCondition(c.source, c.level);
    ASSERT_NE(cond, nullptr);
    EXPECT_EQ(cond->GetSyntax(), c.kind) << StringToUtf8(c.source) << " " << c.level;
    EXPECT_EQ(cond->Source(), c.text) << StringToUtf8(c.source) << " " << c.level;
    if (c.level >= 5 || c.source[0] != u'@') {
      EXPECT_EQ(TQvlServices::GetConditionDef(*cond, c.level), c.source);
    }
  }

  EXPECT_EQ(FServices.FindRltnIdx(u"Orders"), 0);
  FServices.OnFindRltnIdx = [](const String& name) { return TQvlRltnIdx(name.size()); };
  FServices.OnCalcRltnHdl = [](TQvlRltnIdx idx) { return idx * 1000; };
  EXPECT_EQ(FServices.FindRltnIdx(u"Orders"), 6);
  EXPECT_EQ(FServices.CalcRltnHdl(6), 6000);
}

// The cipher output of two encryption objects for the same tile.
std::vector<uint8_t> Scrambled(TQvlEncryption& encryption) {
  std::vector<uint8_t> tile(64);
  // The bytes vary and wrap at 256: i = 37 gives 259, stored as 3. Equal output for such a tile is
  // taken as proof of an equal key.
  for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<uint8_t>(i * 7);
  encryption.EncryptBlock(tile.data(), static_cast<int32_t>(tile.size()));
  return tile;
}

TEST_F(ServicesTest, EncryptionFactoryCases) {
  using M = TmkEncryptionMethod;
  auto make = [](M method, const char16_t* key, int16_t level) {
    return TQvlServices::CreateEncryption(method, key, level);
  };
  EXPECT_EQ(make(M::emNone, u"key", 6), nullptr);
  for (const M method : {M::emClassic1, M::emClassic5, M::emFast, M::emBlowfish, M::emRijndael})
    EXPECT_EQ(make(method, u"", 6), nullptr);
  // The temporary lives until the end of the statement, so the cast pointer is still valid when
  // compared. A null result would fail too, since casting null gives null.
  EXPECT_NE(dynamic_cast<TQvlNoEncryption*>(make(M::emProtection, u"", 6).get()), nullptr);
  EXPECT_NE(dynamic_cast<TQvlNoEncryption*>(make(M::emClassic1, u"pw;123", 3).get()), nullptr);
  EXPECT_NE(dynamic_cast<TQvlBlowfishEncryption*>(make(M::emBlowfish, u"k", 6).get()), nullptr);
  EXPECT_NE(dynamic_cast<TQvlRijndaelEncryption*>(make(M::emRijndael, u"k", 6).get()), nullptr);
  EXPECT_EQ(make(static_cast<M>(9), u"k", 6), nullptr);

  // Three reference ciphers: keyed with the part after the semicolon, with the whole text, and
  // with the name alone.
  TQvlFastEncryption digits(static_cast<int32_t>(HashKeyText(u"4711")));
  TQvlFastEncryption whole(static_cast<int32_t>(HashKeyText(u"name;4711")));
  TQvlFastEncryption plainKey(static_cast<int32_t>(HashKeyText(u"name")));
  // Up to level 3 emClassic5 takes only the part after ";" as key, from level 4 the whole text.
  // That is why "name", with no semicolon, gives null at level 3 but a cipher at 4.
  EXPECT_EQ(Scrambled(*make(M::emClassic5, u"name;4711", 3)), Scrambled(digits));
  EXPECT_EQ(Scrambled(*make(M::emClassic5, u"name;4711", 4)), Scrambled(whole));
  EXPECT_EQ(make(M::emClassic5, u"name", 3), nullptr);
  EXPECT_EQ(Scrambled(*make(M::emClassic5, u"name", 4)), Scrambled(plainKey));
  // The split belongs to emClassic5: emFast hashes the whole text even at level 2.
  EXPECT_EQ(Scrambled(*make(M::emFast, u"name;4711", 2)), Scrambled(whole));
}

TEST_F(ServicesTest, MaximumStringsAreCode127) {
  EXPECT_EQ(TQvlServices::MaximumStringL(3), std::string("\x7F\x7F\x7F"));
  // The flag makes no difference to the result, so both values are checked against the same text.
  EXPECT_EQ(TQvlServices::MaximumStringW(2, true), u"\x7F\x7F");
  EXPECT_EQ(TQvlServices::MaximumStringW(2, false), u"\x7F\x7F");
  EXPECT_EQ(TQvlServices::MaximumStringL(0), "");
}

}  // namespace
}  // namespace engine
