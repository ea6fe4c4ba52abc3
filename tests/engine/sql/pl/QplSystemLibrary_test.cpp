// Tests of the system library: what is registered (ids, names, languages,
// levels, attributes), the procedures run from compiled modules in both
// languages, the injectable clock, dot procedures, side-effect refusal in
// pure code and the file-system procedures.

#include "engine/sql/pl/QplSystemLibrary.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/sql/pl/QPlProgram.h"
#include "engine/sql/pl/QplCompiler.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QplDbEnvironment.h"
#include "engine/sql/pl/QplFileObject.h"
#include "engine/sql/pl/QplInterpreter.h"
#include "engine/sql/pl/QplLanguageServices.h"
#include "engine/sql/pl/QplPrintout.h"
#include "engine/sql/pl/QplValueStack.h"
#include "engine/sql/pl/QvlQplCalculation.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/types/QvlEnumType.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/Exception.h"
#include "tests/engine/sql/pl/QplPrintoutRecorder.h"
#include "tests/engine/sql/pl/QplTestSupport.h"

namespace engine {
namespace {

using namespace pl_test;

namespace fs = std::filesystem;
using platform::rtl::Exception;

// Tests the system library in three ways: by reading the registry directly, by compiling small
// source texts and running them, and by calling built-in procedures on a bare value stack. The
// fixture registers the library anew for each test and binds environment, compiler, context and
// program to it. A typical test compiles into Program, calls Run and then reads the globals of
// module 0 by their declaration index, together with the interpreter's last error. Tests that need
// the current date set the clock first, and the file-system tests add a temporary directory to the
// same fixture.
const TQvlDataType* PlType(int16_t Code) { return TQvlDataType::GetQuorvelPLDataType(Code); }

std::string Utf8(StringView Text) { return platform::rtl::StringToUtf8(Text); }
String Wide(const std::string& Text) { return platform::rtl::Utf8ToString(Text); }

class QplSystemLibraryTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so Environment and Context already hold the address
  // of Library when it is filled. Both languages are switched on so that a single source text can
  // mix German and English names.
  QplSystemLibraryTest() {
    RegisterSystemLibrary(Library);
    Environment.SetLanguages({tlnGerman, tlnEnglish});
  }

  // Builds one unit from the text, with line ends turned into CR LF. The unit is called main.qpl
  // because Run looks for its procedure in a module named main.
  void Compile(std::u16string_view Source) {
    TQplUnitList units;
    units.Add({u"main.qpl", u"", u"", Lines(Source)});
    Compiler.Compile(units, u"", &Environment, Program);
  }

  // Uses the fixture's one interpreter, whose last error stays from run to run. A test that runs
  // twice must therefore check the error-free run first.
  void Run(const String& Name = u"main") {
    Interpreter.StartProcedure(Name, &Context, &Program, u"main");
    Interpreter.Run(tdmRun);
  }

  // The index counts the globals in the order in which the vardef lines declare them, from 0. It
  // must name a declared global, because the pointer is dereferenced without a check.
  TQplVariable& Global(int32_t Index) { return *Program.GetModule(0)->GetVariable(Index); }
  const TQvlDataValue& GlobalValue(int32_t Index) { return *Global(Index).GetDataValuePtr(); }
  bool GlobalIsNull(int32_t Index) { return Global(Index).DataType()->IsNull(GlobalValue(Index)); }
  String GlobalText(int32_t Index) { return Global(Index).DataType()->GetWideString(GlobalValue(Index)); }
  int64_t GlobalInteger(int32_t Index) { return Global(Index).DataType()->GetInteger(GlobalValue(Index)); }
  double GlobalReal(int32_t Index) { return Global(Index).DataType()->GetDouble(GlobalValue(Index)); }

  // The reference cast throws std::bad_cast if the id does not lead to the system class, so a
  // wrong registration ends the test here. The tests use it to replace the clock.
  TQplSystemClass& System() { return dynamic_cast<TQplSystemClass&>(*Library.GetClass(kQplSystemClassId)); }

  // The order of these members matters: Environment and Context take the address of Library, and
  // Compiler takes that of Environment. Members are built in this order and destroyed in reverse,
  // so no pointer outlives its target.
  TQplLibrary Library;
  TQplDbEnvironment Environment{&Library, nullptr};
  TQplCompiler Compiler{&Environment};
  TQPlProgram Program;
  TQplContext Context{&Library, nullptr};
  TQplInterpreter Interpreter;
};

// ---------------------------------------------------------------------------
// Registration

TEST_F(QplSystemLibraryTest, ClassesInRegistrationOrder) {
  struct TClass {
    const char16_t* English;
    const char16_t* German;
    bool Default;
  };
  const TClass classes[] = {{u"Object", u"Objekt", false},  {u"Cursor", u"Kursor", false},
                            {u"Database", u"Datenbank", true}, {u"File", u"Datei", false},
                            {u"System", u"System", true},    {u"String", u"String", true},
                            {u"IO", u"IO", true}};
  // Seven named classes and six array classes make 13. This is an ASSERT because the loop below
  // dereferences the classes without testing for null.
  ASSERT_EQ(Library.MaxClassId(), 13);
  for (int32_t i = 0; i < 7; ++i) {
    // Class ids start at 1, so table row i belongs to id i + 1; the Database row, at index 2, is
    // class 3.
    const TQplClass* cls = Library.GetClass(i + 1);
    SCOPED_TRACE(Utf8(classes[i].English));
    EXPECT_EQ(cls->EnglishName(), classes[i].English);
    EXPECT_EQ(cls->GermanName(), classes[i].German);
    EXPECT_EQ(cls->IsDefault(), classes[i].Default);
    EXPECT_EQ(cls->Id(), i + 1);
  }
  const std::pair<const char16_t*, int16_t> arrays[] = {
      {u"__IntegerArray", kQvlTypeInt64}, {u"__StringArray", kQvlTypeWideString},
      {u"__RealArray", kQvlTypeFloat},    {u"__TimeArray", kQvlTypeTime},
      {u"__DateArray", kQvlTypeDate},     {u"__DateTimeArray", kQvlTypeDateTime}};
  for (int32_t i = 0; i < 6; ++i) {
    // The array classes follow the seven named ones, so their ids run from 8 to 13; __StringArray,
    // at index 1, has id 9.
    const auto* array = dynamic_cast<const TQplArrayClass*>(Library.GetClass(8 + i));
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->EnglishName(), arrays[i].first);
    EXPECT_EQ(array->ElementType(), PlType(arrays[i].second));
    // The way back from an element type must lead to the very same class object, not to an equal
    // one.
    EXPECT_EQ(Library.GetArrayClass(PlType(arrays[i].second)), array);
  }
  EXPECT_NE(dynamic_cast<const TQplFileClass*>(Library.GetClass(kQplFileClassId)), nullptr);
  EXPECT_NE(dynamic_cast<const TQplCursorClass*>(Library.GetClass(kQplCursorClassId)), nullptr);
  EXPECT_NE(dynamic_cast<const TQplDatabaseClass*>(Library.GetClass(kQplDatabaseClassId)), nullptr);
}

// A name pair is two procedures of one id; a single name is one procedure
// for both languages. Parameters come from their source text.
TEST_F(QplSystemLibraryTest, NamesLanguagesIdsAndParameters) {
  // An id is unique only within its class: Abs, Clear and ReadRec all have id 1 in three different
  // classes. A null Result stands for a procedure that returns nothing.
  struct TCase {
    uint16_t ClassId;
    const char16_t* Name;
    uint16_t Id;
    TQplLanguages Languages;
    const char16_t* Signature;
    const TQvlDataType* Result;
    const char16_t* Description;
  };
  // A class is itself a data type, so procedures that return an object, such as OpenFile and DB,
  // are compared with the class pointer.
  const TQplClass* file = Library.GetClass(kQplFileClassId);
  const TQplClass* database = Library.GetClass(kQplDatabaseClassId);
  const TCase cases[] = {
      {kQplSystemClassId, u"Abs", 1, {tlnGerman, tlnEnglish}, u"Value:Real", PlType(kQvlTypeFloat),
       u"Removes the sign from a number."},
      {kQplSystemClassId, u"Heute", 11, {tlnGerman}, u"", PlType(kQvlTypeWideString),
       u"Indicates the current date as a string."},
      {kQplSystemClassId, u"Month", 21, {tlnEnglish}, u"ADate:Date", PlType(kQvlTypeInt64),
       u"Extracts the month out of a date."},
      {kQplSystemClassId, u"Round", 22, {tlnGerman, tlnEnglish}, u"Value:Real; Digits:Integer",
       PlType(kQvlTypeFloat), u"Rounds the value to the indicated number of digits."},
      {kQplSystemClassId, u"DB", 50, {tlnGerman, tlnEnglish}, u"", database,
       u"Returns a reference to the default database."},
      {kQplStringClassId, u"Length", 201, {tlnEnglish}, u"Str:String", PlType(kQvlTypeInt64),
       u"Returns the number of characters in the string."},
      {kQplStringClassId, u"Länge", 201, {tlnGerman}, u"Str:String", PlType(kQvlTypeInt64),
       u"Returns the number of characters in the string."},
      {kQplStringClassId, u"Exchange", 203, {tlnEnglish}, u"S:String; Old:String; New:String",
       PlType(kQvlTypeWideString), u"Replaces all occurences of Old in S by New."},
      {kQplStringClassId, u"FillStr", 204, {tlnEnglish}, u"Str:String; FillStr:String; Length:Integer",
       PlType(kQvlTypeWideString), u"Returns S filled up to length Length with Fill."},
      {kQplIOClassId, u"OpenFile", 101, {tlnEnglish},
       u"FilePath:String; Type:<enumeration>; Access:<enumeration>", file,
       u"Opens a file and returns the file object."},
      {kQplIOClassId, u"DateiÖffnen", 101, {tlnGerman},
       u"DateiPfad:String; Typ:<enumeration>; Zugriff:<enumeration>", file,
       u"Opens a file and returns the file object."},
      {kQplIOClassId, u"FileExists", 105, {tlnEnglish}, u"FilePath:String", PlType(kQvlTypeBoolean),
       u"Returns true if a file with the given name exists."},
      {kQplIOClassId, u"ExistiertVerzeichnis", 106, {tlnGerman}, u"DateiPfad:String",
       PlType(kQvlTypeBoolean), u"Returns true if a directory with the given name exists."},
      {kQplIOClassId, u"VerzeichnisLöschen", 108, {tlnGerman},
       u"VerzeichnisPfad:String; MitInhalt:Integer", nullptr,
       u"Deletes a directory including all its content."},
      {kQplFileClassId, u"ZeileSchreiben", 5, {tlnGerman}, u"Zeile:String", nullptr,
       u"Writes a text line to the file."},
      {kQplFileClassId, u"Close", 6, {tlnEnglish}, u"", nullptr, u"Closes the file."},
      {kQplStringArrayClassId, u"Clear", 1, {tlnGerman, tlnEnglish}, u"", nullptr,
       u"Sets all elements of the array to their default value."},
      {kQplDatabaseClassId, u"ReadRec", 1, {tlnEnglish}, u"Cur:Cursor; RecNo:Integer", nullptr,
       u"Reads the given record"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Name));
    const TQplClass* cls = Library.GetClass(c.ClassId);
    // FindMember takes the name in either language and gives a position among the members, which
    // is not the procedure's id.
    const int32_t index = cls->FindMember(c.Name);
    ASSERT_GE(index, 0);
    const TQplProcedure* procedure = cls->GetMember(index);
    EXPECT_EQ(procedure->Id(), c.Id);
    EXPECT_EQ(procedure->Languages(), c.Languages);
    EXPECT_EQ(procedure->Signature(), c.Signature);
    EXPECT_EQ(procedure->ResultType(), c.Result);
    EXPECT_EQ(procedure->Description(), c.Description);
    EXPECT_EQ(procedure->FirstLevel(), 1);
    EXPECT_EQ(procedure->LastLevel(), 9999);
  }
  // Enumeration and Boolean parameters by their types.
  const TQplClass* io = Library.GetClass(kQplIOClassId);
  // The signature prints both parameters as <enumeration>, so it could not show that the two were
  // swapped. Comparing the type objects does.
  const TQplProcedure* open = io->GetMember(io->FindMember(u"DateiÖffnen"));
  EXPECT_EQ(open->GetParameter(1)->DataType(), Library.GetEnumeration(Library.FindEnumeration(u"DateiTyp")));
  EXPECT_EQ(open->GetParameter(2)->DataType(),
            Library.GetEnumeration(Library.FindEnumeration(u"DateiZugriff")));
  // The signature of the German counterpart shows this parameter as Integer, so only the type
  // object reveals that it is Boolean.
  const TQplProcedure* erase = io->GetMember(io->FindMember(u"EraseDirectory"));
  EXPECT_EQ(erase->GetParameter(1)->DataType(), PlType(kQvlTypeBoolean));
}

// Walks over every member of every class and compares in both directions: a missing side-effect
// attribute on a file or IO procedure fails, and so does an added one elsewhere. A new procedure
// with side effects in another class needs a change here.
TEST_F(QplSystemLibraryTest, FileAndIOProceduresHaveSideEffectsAndNoOtherDoes) {
  for (int32_t id = 1; id <= Library.MaxClassId(); ++id) {
    const TQplClass* cls = Library.GetClass(id);
    for (int32_t i = 0; i < cls->MemberCount(); ++i) {
      const TQplProcedure* procedure = cls->GetMember(i);
      SCOPED_TRACE(Utf8(procedure->Name()));
      const bool io = id == kQplFileClassId || id == kQplIOClassId;
      EXPECT_EQ(procedure->Attributes().Contains(cmaSideEffect), io);
      // Members of the file, cursor and string array classes work on an object and so are not
      // static; members of the remaining classes must be static.
      EXPECT_EQ(procedure->Attributes().Contains(cmaStatic), id != kQplFileClassId &&
                                                                  id != kQplCursorClassId &&
                                                                  id != kQplStringArrayClassId);
    }
  }
}

TEST_F(QplSystemLibraryTest, EnumerationsInBothLanguagesAndDotProcedures) {
  struct TEnum {
    const char16_t* Name;
    const char16_t* Item;
    int32_t Value;
  };
  // The German and English names are looked up separately but must lead to the same numbers, as
  // Binary and Binär both give 4.
  for (const TEnum& e : {TEnum{u"FileType", u"Binary", 4}, TEnum{u"DateiTyp", u"Binär", 4},
                         TEnum{u"FileType", u"Oem", 1}, TEnum{u"FileAccess", u"ReadWrite", 2},
                         TEnum{u"DateiZugriff", u"Lesen", 0}, TEnum{u"DateiZugriff", u"LesenSchreiben", 2}}) {
    const int32_t id = Library.FindEnumeration(e.Name);
    ASSERT_GT(id, 0) << Utf8(e.Name);
    // Starts at -1, a value that no row expects, so that a failed lookup cannot pass by accident.
    int32_t value = -1;
    EXPECT_TRUE(Library.GetEnumeration(id)->TryFindEnumValue(e.Item, value)) << Utf8(e.Item);
    EXPECT_EQ(value, e.Value) << Utf8(e.Item);
  }
  // Each of the two enumerations is registered once per language, which makes four entries.
  EXPECT_EQ(Library.EnumerationCount(), 4);
  struct TDot {
    const char16_t* Name;
    uint16_t Id;
    TQplLanguages Languages;
  };
  // PO and ML are a German and English pair sharing id 1, while the other three have one name for
  // both languages. Five entries therefore carry only four ids.
  const TDot dots[] = {{u"PO", 1, {tlnGerman}},
                       {u"ML", 1, {tlnEnglish}},
                       {u"MT", 2, {tlnGerman, tlnEnglish}},
                       {u"MR", 3, {tlnGerman, tlnEnglish}},
                       {u"MB", 4, {tlnGerman, tlnEnglish}}};
  ASSERT_EQ(Library.DotProcedureCount(), 5);
  for (int32_t i = 0; i < 5; ++i) {
    // Dot procedures are fetched by a position that starts at 1, not by their id: position 3 is
    // MT, whose id is 2.
    const TQplProcedure* dot = Library.GetDotProcedure(i + 1);
    EXPECT_EQ(dot->Name(), dots[i].Name);
    EXPECT_EQ(dot->Id(), dots[i].Id);
    EXPECT_EQ(dot->Languages(), dots[i].Languages);
    EXPECT_EQ(dot->ParameterCount(), 1);
  }
}

// Does without the fixture, because here the library must come filled from the language startup
// and not from a call made by the test. The scope lives until the end of the test, as long as the
// library pointer is in use.
TEST(QplLanguageStartup, RegistersTheSystemLibrary) {
  TQplLanguageScope scope;
  TQplLibrary* library = GetLanguageLibrary();
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(library->MaxClassId(), 13);
  EXPECT_EQ(library->GetClass(kQplIOClassId)->EnglishName(), u"IO");
  const auto* file = dynamic_cast<const TQplFileClass*>(library->GetClass(kQplFileClassId));
  ASSERT_NE(file, nullptr);
  EXPECT_NE(file->MemoryFiles().Find(u"ramtext"), nullptr);
}

// ---------------------------------------------------------------------------
// Procedures from compiled modules

struct TValueCase {
  const char16_t* Expression;
  const char16_t* Type;  // of the global that takes the value
  // Expected: a number (Real, Integer), a text, null, or an engine error.
  double Number = 0;
  // When this is set, the text is compared and Number is ignored.
  const char16_t* Text = nullptr;
  // Tested before Text and Number, so neither matters in a row that expects null.
  bool Null = false;
  // Zero demands a run without an error. With any other value only code and message are checked,
  // and the global is not read.
  int16_t Error = 0;
  const char16_t* ErrorText = nullptr;
};

// Compiles and runs each expression as an assignment to the single global r. The order of the
// checks below decides which field of a row counts: error, null, length, text, integer and at last
// real.
TEST_F(QplSystemLibraryTest, ValuesInBothLanguages) {
  // Round takes halves to the even neighbour: 2.5 gives 2, 3.5 gives 4, and 1250 to -2 digits is
  // 12.5 hundreds, hence 1200. Log(0) and the Floor and Ceil of three thousand million give null,
  // whereas Sqrt(-1) is error 43. Str cuts 2.75 to 2. FillStr repeats its filler from the filler's
  // start and cuts it to fit: five places after ab become xyxyx. An empty filler leaves the text
  // as it is, and 16382 is the greatest length accepted. The digits of HexStr are a minimum, so
  // 255 with one digit is still FF.
  const TValueCase cases[] = {
      {u"Round(2.5, 0)", u"real", 2},
      {u"Round(3.5, 0)", u"real", 4},
      {u"Round(1234.5678, 2)", u"real", 1234.57},
      {u"Round(1250, -2)", u"real", 1200},
      {u"Log(0)", u"real", 0, nullptr, true},
      {u"Log(1)", u"real", 0},
      {u"Floor(3000000000.5)", u"real", 0, nullptr, true},
      {u"Ceil(-3000000000.5)", u"real", 0, nullptr, true},
      {u"Floor(-2.5)", u"real", -3},
      {u"Ceil(2.1)", u"real", 3},
      {u"Sqrt(-1)", u"real", 0, nullptr, false, 43, u"The value is outside the allowed range: \"Sqrt\""},
      {u"Sqrt(16)", u"real", 4},
      {u"Abs(-2.5)", u"real", 2.5},
      {u"Int(-7.9)", u"real", -7},
      {u"Frac(2.25)", u"real", 0.25},
      {u"Cos(0)", u"real", 1},
      {u"Sin(0)", u"real", 0},
      {u"ArcTan(0)", u"real", 0},
      {u"Str(2.75)", u"string", 0, u"2"},
      {u"Str(-41)", u"string", 0, u"-41"},
      {u"FillStr('ab', 'x', 5)", u"string", 0, u"abxxx"},
      {u"FillStr('ab', 'xy', 7)", u"string", 0, u"abxyxyx"},
      {u"FillStr('ab', '', 5)", u"string", 0, u"ab"},
      {u"FillStr('ab', 'x', 16382)", u"integer", 0, nullptr, false, 0},
      {u"FillStr('ab', 'x', 16383)", u"string", 0, nullptr, false, 43,
       u"The value is outside the allowed range: \"16383\""},
      {u"HexStr(255, 4)", u"string", 0, u"00FF"},
      {u"HexStr(255, 1)", u"string", 0, u"FF"},
      {u"Length('abc')", u"integer", 3},
      {u"Länge('abcd')", u"integer", 4},
      {u"Upper('abä')", u"string", 0, u"ABÄ"},
      {u"Groß('abä')", u"string", 0, u"ABÄ"},
      {u"Lower('AbC')", u"string", 0, u"abc"},
      {u"Klein('AbC')", u"string", 0, u"abc"},
      {u"Exchange('a-b-c', '-', '+')", u"string", 0, u"a+b+c"},
      {u"LTrim('  a ')", u"string", 0, u"a "},
      {u"RightStr('abcdef', 2)", u"string", 0, u"ef"},
      {u"Month(Today)", u"integer", 7},
  };
  // Fixes the clock at 14 July 2026, 13:05, so that Month(Today) gives 7 on whatever day the test
  // runs.
  System().SetClock([] { return TQplClockReading{EncodePackedDateChecked(2026, 7, 14), MsToTicks(13 * 3600000 + 5 * 60000)}; });
  for (const TValueCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Expression));
    // One Program serves all rows, and it is emptied so that module 0 and global 0 belong to the
    // current expression.
    Program.Clear();
    // Picks the FillStr row at the length limit, the one integer row with no error, no null and
    // Number 0. A new integer row that expects 0 would also land here and be compared with 16382,
    // so it needs another mark.
    const bool lengthOnly = String(c.Type) == u"integer" && c.Error == 0 && c.Number == 0 && !c.Null;
    // The first row becomes r := Round(2.5, 0); in a procedure main. The length row is wrapped as
    // Length(FillStr('ab', 'x', 16382)), which checks the size without spelling out the text.
    Compile(String(u"vardef r: ") + c.Type + u";\nprocedure main\nr := " +
            (lengthOnly ? String(u"Length(") + c.Expression + u")" : String(c.Expression)) +
            u";\nendproc;");
    // A fresh interpreter: the last error stays from run to run.
    TQplInterpreter interpreter;
    interpreter.StartProcedure(u"main", &Context, &Program, u"main");
    interpreter.Run(tdmRun);
    if (c.Error != 0) {
      EXPECT_EQ(interpreter.LastErrorCode(), c.Error);
      EXPECT_EQ(interpreter.LastErrorMessage(), c.ErrorText);
      continue;
    }
    EXPECT_EQ(interpreter.LastErrorCode(), 0) << Utf8(interpreter.LastErrorMessage());
    if (c.Null) {
      EXPECT_TRUE(GlobalIsNull(0));
    } else if (lengthOnly) {
      EXPECT_EQ(GlobalInteger(0), 16382);
    } else if (c.Text != nullptr) {
      EXPECT_EQ(GlobalText(0), c.Text);
    } else if (String(c.Type) == u"integer") {
      EXPECT_EQ(GlobalInteger(0), static_cast<int64_t>(c.Number));
    } else {
      // Null is ruled out first, so that it cannot be taken for the 0 expected of Log(1) or
      // Sin(0).
      EXPECT_FALSE(GlobalIsNull(0));
      // A tolerance is needed because a result such as 1234.57 has no exact binary form.
      EXPECT_NEAR(GlobalReal(0), c.Number, 1e-9);
    }
  }
}

// With 21 digits the error takes another path than Sqrt(-1): it leaves Run as an exception of the
// runtime library and is not kept as the interpreter's last error.
TEST_F(QplSystemLibraryTest, RoundOutsideTwentyPlacesIsAPlainInvalidArgument) {
  Compile(u"vardef r: real;\nprocedure main\nr := Round(1.5, 21);\nendproc;");
  try {
    Run();
    FAIL() << "no error";
  } catch (const EQvlEngine&) {
    FAIL() << "not an engine error";
  } catch (const platform::rtl::EArgumentException& e) {
    EXPECT_EQ(e.Message(), u"Ungültiges Argument");
  }
}

TEST_F(QplSystemLibraryTest, ClockFeedsTodayNowHeuteAndJetzt) {
  // 9:07:30 is 32850 seconds, or 32850000 milliseconds, before the conversion to ticks.
  const int64_t ticks = MsToTicks(((9 * 60 + 7) * 60 + 30) * 1000);
  System().SetClock([ticks] { return TQplClockReading{EncodePackedDateChecked(2026, 12, 14), ticks}; });
  // The globals are numbered across all vardef lines: d is 0, t is 1, h is 2, j is 3 and c is 4.
  // Today and Now give typed values, while Heute and Jetzt give text.
  Compile(u"vardef d: date; vardef t: time; vardef h, j: string; vardef c: datetime;\n"
          u"procedure main\nd := Today;\nt := Now;\nh := Heute;\nj := Jetzt;\n"
          u"c := CombineDateTime(d, t);\nendproc;");
  Run();
  EXPECT_EQ(Global(0).DataType()->GetDate(GlobalValue(0)), EncodePackedDateChecked(2026, 12, 14));
  EXPECT_EQ(Global(1).DataType()->GetTime(GlobalValue(1)), ticks);
  EXPECT_EQ(GlobalText(2), PackedDateToStr(EncodePackedDateChecked(2026, 12, 14)));
  EXPECT_EQ(GlobalText(3), TimeMsToStr(((9 * 60 + 7) * 60 + 30) * 1000, 2));
  // Only the date half of the combined value is compared.
  const TQvlTimeStamp stamp = Global(4).DataType()->GetTimeStamp(GlobalValue(4));
  EXPECT_EQ(stamp.Date, EncodePackedDateChecked(2026, 12, 14));
}

// DB can be assigned without an error although the reference it returns is null. Calling a method
// on a null object is what fails: f is never assigned, so f.Close in step ends with error 133.
TEST_F(QplSystemLibraryTest, DefaultDatabaseIsANullReference) {
  Compile(u"vardef d: Database; vardef c: Cursor; vardef f: File;\n"
          u"procedure main\nd := DB;\nendproc;\n"
          u"procedure step\nf.Close;\nendproc;");
  Run();
  EXPECT_EQ(Interpreter.LastErrorCode(), 0);
  EXPECT_EQ(Global(0).DataType()->GetObject(GlobalValue(0)), nullptr);
  Run(u"step");
  EXPECT_EQ(Interpreter.LastErrorCode(), 133);
}

// Calls the built-in procedure directly on a value stack, without compiled code, and so also pins
// down what a non-static call must leave on that stack.
TEST_F(QplSystemLibraryTest, ClearResetsEveryStringElement) {
  const auto* arrayClass = dynamic_cast<const TQplArrayClass*>(Library.GetClass(kQplStringArrayClassId));
  ASSERT_NE(arrayClass, nullptr);
  TQplArrayObject array(arrayClass);
  TQplValueStack& stack = Interpreter.Machine().ValueStack();
  stack.PushInteger(1);
  stack.PushInteger(2);
  // Redim reads its two values from the stack but does not remove them, so the caller pops them.
  // SetElement and GetElement treat their index in the same way.
  array.Redim(stack, 2);
  stack.Pop(2);
  const TQvlDataType* text = PlType(kQvlTypeWideString);
  TQvlDataValue value;
  text->SetWideString(value, u"full");
  for (int64_t i = 0; i < array.ElementCount(); ++i) {
    stack.PushInteger(i);
    array.SetElement(stack, 0, text, value, 1);
    stack.Pop(1);
  }
  // This one value served every SetElement call, so it is released only after the loop, by the
  // type that filled it.
  text->DoneValue(value);

  const int32_t clear = arrayClass->FindMember(u"Clear");
  auto* procedure = dynamic_cast<TQplBuiltInProcedure*>(arrayClass->GetMember(clear));
  ASSERT_NE(procedure, nullptr);
  // 77 is a marker below the call's own item. Afterwards it must still be at -2, which shows that
  // the procedure touched nothing beneath its object.
  stack.PushInteger(77);
  stack.PushObject(&array);
  // The object to work on is the top item of the stack; it is not passed as an argument.
  procedure->ExecuteNonStatic(Interpreter, stack);
  ASSERT_EQ(stack.StackTop(), 2) << "one value in the object's place";
  EXPECT_EQ(stack.GetStackDataType(-2), PlType(kQvlTypeInt64)) << "the value below is untouched";
  stack.Pop(2);
  for (int64_t i = 0; i < array.ElementCount(); ++i) {
    stack.PushInteger(i);
    TQvlDataValue element;
    array.GetElement(stack, 0, element, 1);
    stack.Pop(1);
    EXPECT_EQ(text->GetWideString(element), u"") << i;
    // GetElement fills a value that belongs to the caller, which has to release it on every pass.
    text->DoneValue(element);
  }
}

// ---------------------------------------------------------------------------
// Report jobs

TEST_F(QplSystemLibraryTest, DotProceduresSetMarginsAndSeiteZeileNameThePrintingPosition) {
  test::TPrintRecorder target(400, 300);
  // The recorder has to be attached before the job runs and must live until it ends, since it
  // collects the text that is printed.
  target.Attach(Interpreter);
  TQplUnitList units;
  // One dot line may hold several commands separated by commas, as .MT 20, MR 7 does. The text
  // line after .prologue is printed with $(Seite) and $(Zeile) replaced by page and line.
  units.Add({u"r.job", u"", u"", Lines(u".MT 20, MR 7\n.MB 5\n.ML 11\n.prologue\nS$(Seite) Z$(Zeile)\n")});
  Compiler.Compile(units, u"", &Environment, Program);
  Interpreter.PrintJob(u"r", &Program, &Context);
  const TQplPrintout& printout = Interpreter.Printout();
  EXPECT_EQ(printout.TopMargin(), 20);
  EXPECT_EQ(printout.RightMargin(), 7);
  EXPECT_EQ(printout.BottomMargin(), 5);
  EXPECT_EQ(printout.LeftMargin(), 11);
  EXPECT_EQ(Interpreter.Machine().ValueStack().StackTop(), 0) << "dot procedures leave nothing";
  // The pieces are joined so that the result does not depend on how the printed line is split into
  // separate text outputs.
  std::string texts;
  for (const std::string& text : target.Texts()) texts += text;
  EXPECT_EQ(texts, "S1 Z1");
  // The library points to a print-out only while a job is printing, and the pointer must be gone
  // once PrintJob has returned.
  EXPECT_EQ(Library.CurrentPrintout(), nullptr);
}

TEST_F(QplSystemLibraryTest, DotProcedureTakesItsArgumentOutsideAJob) {
  TQplProcedure* mt = Library.GetDotProcedure(Library.FindDotProcedure(u"MT", {tlnEnglish}));
  auto* dot = dynamic_cast<TQplBuiltInProcedure*>(mt);
  ASSERT_NE(dot, nullptr);
  TQplValueStack& stack = Interpreter.Machine().ValueStack();
  // 5 is a marker and 20 the argument. No print-out is current here, yet the argument must still
  // be taken off, leaving a depth of 1.
  stack.PushInteger(5);
  stack.PushInteger(20);
  dot->ExecuteStatic(Interpreter, nullptr, stack);
  EXPECT_EQ(stack.StackTop(), 1);
  stack.Pop(1);
  // Inside a job, the printing print-out takes the margin.
  TQplPrintout printout;
  // Makes this print-out the library's current one until the end of the test. The dot procedure is
  // not handed a print-out, so this is how the margin reaches the right one.
  TQplCurrentPrintoutGuard guard(&Library, printout);
  TQplInterpreter running;
  Compile(u"procedure main\nendproc;");
  running.StartProcedure(u"main", &Context, &Program, u"main");
  running.Machine().ValueStack().PushInteger(20);
  // The depth is compared with the one before the call, because starting a procedure may already
  // have put items on the stack.
  const int32_t before = running.Machine().ValueStack().StackTop();
  dot->ExecuteStatic(running, nullptr, running.Machine().ValueStack());
  EXPECT_EQ(running.Machine().ValueStack().StackTop(), before - 1);
  EXPECT_EQ(printout.TopMargin(), 20);
}

// ---------------------------------------------------------------------------
// Pure code and the file system

class QplSystemLibraryFilesTest : public QplSystemLibraryTest {
 protected:
  // The process id and the address of the fixture go into the name, so that test processes running
  // side by side do not share a directory.
  QplSystemLibraryFilesTest() : Dir(fs::temp_directory_path() / ("qplsys_" + std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<uintptr_t>(this)))) {
    fs::create_directories(Dir);
  }
  ~QplSystemLibraryFilesTest() override {
    // With an error code remove_all reports a failure without throwing, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }
  // The tests paste the result between single quotes in source text, so it must not contain a
  // quote itself.
  String Path(const std::string& Name) const { return Wide((Dir / Name).string()); }
  // The directory must already exist, because the stream creates only the file. The temporary
  // stream is closed at the end of the statement, so the content is written by then.
  void Touch(const fs::path& File) { std::ofstream(File) << "x"; }

  fs::path Dir;
};

// Refusal has to come at compile time, before anything could be deleted. Both names of the
// procedure are tried as a scalar expression, one of them also as a calculated column, and the
// same call then succeeds from a module.
TEST_F(QplSystemLibraryFilesTest, PureCodeRefusesEraseDirectoryAndDeletesNothing) {
  fs::create_directories(Dir / "keep");
  Touch(Dir / "keep" / "a.txt");
  for (const String& source : {String(u"EraseDirectory('") + Path("keep") + u"', true)",
                               String(u"VerzeichnisLöschen('") + Path("keep") + u"', true)"}) {
    AnsiString tokens;
    try {
      Compiler.CompileScalarExpression(0, source, &Environment, nullptr, tokens, {}, kQplCompilePure);
      FAIL() << "compiled";
    } catch (const EQvlEngine& e) {
      EXPECT_EQ(e.Code(), 82);
    }
  }
  // The same as a calculated column.
  TQvlQplCalculation column(u"VerzeichnisLöschen('" + Path("keep") + u"', true)", &Environment, &Context,
                            &Compiler, &Interpreter);
  try {
    // The column is only prepared and never evaluated, so error 82 must arise while its expression
    // is being compiled.
    column.Prepare(TQvlPrepareOptions{}, nullptr);
    FAIL() << "prepared";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 82);
    // Position 0 means that the message begins with this text; more may follow it.
    EXPECT_EQ(e.Message().find(u"The command \"VerzeichnisLöschen\" must not be used here"), 0u)
        << Utf8(e.Message());
  }
  EXPECT_TRUE(fs::exists(Dir / "keep" / "a.txt"));
  // A module may call it.
  Compile(String(u"procedure main\nEraseDirectory('") + Path("keep") + u"', true);\nendproc;");
  Run();
  EXPECT_FALSE(fs::exists(Dir / "keep"));
}

TEST_F(QplSystemLibraryFilesTest, EraseDirectoryRemovesALinkButNotWhatItPointsAt) {
  // Lies beside victim, not inside it, so a loss of precious.txt can only come from following a
  // link. It is still under Dir and is cleaned up with it.
  const fs::path outside = Dir / "outside";
  fs::create_directories(outside / "sub");
  Touch(outside / "sub" / "precious.txt");
  fs::create_directories(Dir / "victim");
  Touch(Dir / "victim" / "file.txt");
  fs::create_directory_symlink(outside, Dir / "victim" / "link");
  // Covers the second case, in which the path handed to the procedure is itself a link and not
  // merely a directory containing one.
  fs::create_directory_symlink(outside, Dir / "toplink");

  Compile(String(u"procedure main\nEraseDirectory('") + Path("victim") + u"', true);\n" +
          u"VerzeichnisLöschen('" + Path("toplink") + u"', true);\nendproc;");
  Run();
  // symlink_status looks at the link itself. A plain exists would follow it and would miss a link
  // left behind with no target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Dir / "victim")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Dir / "toplink")));
  EXPECT_TRUE(fs::exists(outside / "sub" / "precious.txt"));
}

// Calls the static function directly because it returns whether it succeeded, while the language
// procedure has no result.
TEST_F(QplSystemLibraryFilesTest, EraseDirectoryRefusesRootAndEmptyPaths) {
  // Besides the empty and the blank path these are ways to write the root: /.. leads back to it,
  // and the backslash counts as a separator. Each is refused with either flag, so asking for the
  // content to be deleted does not lift the refusal.
  for (const char16_t* path : {u"", u"/", u"//", u"\\", u"/..", u"  "}) {
    EXPECT_FALSE(TQplFileObject::EraseDirectory(path, true)) << Utf8(path);
    EXPECT_FALSE(TQplFileObject::EraseDirectory(path, false)) << Utf8(path);
  }
  fs::create_directories(Dir / "full");
  Touch(Dir / "full" / "f");
  EXPECT_FALSE(TQplFileObject::EraseDirectory(Path("full"), false)) << "not empty";
  EXPECT_TRUE(fs::exists(Dir / "full" / "f"));
  EXPECT_TRUE(TQplFileObject::EraseDirectory(Path("full"), true));
  EXPECT_FALSE(fs::exists(Dir / "full"));
}

TEST_F(QplSystemLibraryFilesTest, FileSystemProceduresFromAModule) {
  // The globals are e1, e2, d1 and d2 at 0 to 3, not in the order of assignment. One call creates
  // all three directory levels. The file is written and closed before e1 asks for it, and e2 asks
  // again after EraseFile, so e1 must be 1 and e2 must be 0.
  Compile(String(u"vardef e1, e2, d1, d2: boolean; vardef f: File;\nprocedure main\n") +
          u"VerzeichnisErstellen('" + Path("a/b/c") + u"');\n" +
          u"d1 := DirectoryExists('" + Path("A\\B") + u"');\n" +
          u"f := CreateFile('" + Path("a/b/c/x.txt") + u"', FileType.Ansi);\n" +
          u"f.WriteLine('eins');\nf.Close;\n" +
          u"e1 := ExistiertDatei('" + Path("a\\B\\c\\X.TXT") + u"');\n" +
          u"EraseFile('" + Path("a/b/c/x.txt") + u"');\n" +
          u"e2 := FileExists('" + Path("a/b/c/x.txt") + u"');\n" +
          u"d2 := ExistiertVerzeichnis('" + Path("a/b/c/x.txt") + u"');\nendproc;");
  Run();
  EXPECT_EQ(Interpreter.LastErrorCode(), 0) << Utf8(Interpreter.LastErrorMessage());
  EXPECT_EQ(GlobalInteger(0), 1) << "found in another case, with backslashes";
  EXPECT_EQ(GlobalInteger(1), 0);
  EXPECT_EQ(GlobalInteger(2), 1);
  EXPECT_EQ(GlobalInteger(3), 0);
  // Erasing the file must leave the directories around it in place.
  EXPECT_TRUE(fs::is_directory(Dir / "a" / "b" / "c"));
}

}  // namespace
}  // namespace engine
