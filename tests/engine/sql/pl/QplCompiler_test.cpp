// Tests of the language compiler: pinned p-code of statements and report
// jobs, errors with code, text and position, static types, calls, pure
// compilations, nesting bounds and the editor services.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/engine/sql/pl/QplCompilerFixture.h"
#include "tests/engine/sql/pl/QplTestSupport.h"

namespace engine::test {
namespace {

using namespace pl_test;

// Compiles short sources and holds the outcome against pinned code bytes, error details, result
// types or the answers of the editor services. Expected code is put together as hex text from
// recurring pieces, and the stream produced is turned into the same text before the two are
// compared. Numbers in the code are little-endian. Jumps hold a signed distance from the byte
// after the jump, so a piece that changes its length also changes the distances of jumps across
// it.
constexpr const char* kMarker2 = "EF EF 01 00 02 00 00 00";  // statement marker, unit 1, line 2
constexpr const char* kMarker3 = "EF EF 01 00 03 00 00 00";
// Literal integer 1, 2, 3 ... (type 20, assigned).
std::string Int(int Value) {
  char buf[64];
  // The parts are operation 1, type 20 (14 hex), the assigned flag and an eight-byte value, 13
  // bytes in all. Only the lowest value byte is filled in, so Value must lie between 0 and 255.
  // Negative literals are written out where they are needed.
  std::snprintf(buf, sizeof buf, "01 00 14 00 01 %02X 00 00 00 00 00 00 00", Value);
  return buf;
}
// One blank goes between the parts and none at the ends, which matches the output of Hex. An empty
// part would leave a double blank and break the comparison.
std::string Join(std::initializer_list<std::string> Parts) {
  std::string out;
  for (const std::string& p : Parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Pinned code of statements

struct TGoldenCase {
  // Also becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* Name;
  std::u16string_view Source;
  std::string Code;
};

// The fixture already derives from ::testing::Test, so the parameter comes in through the
// interface class. TestWithParam would bring in a second Test base.
class QplCompilerGolden : public QplCompilerTest,
                          public ::testing::WithParamInterface<TGoldenCase> {};

TEST_P(QplCompilerGolden, CompilesToPinnedCode) {
  // Comparing hex text rather than raw bytes makes a failure readable.
  EXPECT_EQ(Hex(CompileUnit(Lines(GetParam().Source))), GetParam().Code);
}

// The call names class 1 and member 1, the second procedure added to System. The whole piece is 12
// bytes long, a length that enters the jump distances below.
const std::string kBeep = "1C 00 0C 00 01 00 01 00 1B 00 01 00";  // Beep; as a call statement
// The number after 0A tells the kind of target: 02 a local, 06 a global, 08 a property, 0E a table
// column. This piece is also 12 bytes long.
const std::string kAssignI = "0A 00 02 00 00 00 00 00 1B 00 01 00";  // := to local 0, pop

// To check a distance, add up the bytes it crosses. In IfElseifElse the first jump skips a marker
// (8), a literal (13), an assignment (12) and a jump (6), together 39 = 27 hex. In
// WhileWithoutDoOverALineBreak the jump back is -74 = B6 and lands on the condition, past the
// statement marker. A try holds absolute addresses instead, counted from 1: its first except part
// starts 46 bytes in and so has address 47.
INSTANTIATE_TEST_SUITE_P(
    Statements, QplCompilerGolden,
    ::testing::Values(
        TGoldenCase{"EmptyProcedure", u"procedure p\nendproc;", "10 00"},
        // Then part jumps over the else branches; elseif is an if nested in
        // the else part, closed by the one "end".
        TGoldenCase{"IfElseifElse",
                    u"procedure p\nvardef x: integer;\n"
                    u"if x = 1 then x := 2; elseif x = 3 then x := 4; else x := 5; end;\nendproc;",
                    Join({kMarker2, kMarker3, "03 00 00 00 00 00", Int(1), "2C 00 14 00 27 00 00 00",
                          kMarker3, Int(2), kAssignI, "12 00 6B 00 00 00", kMarker3,
                          "03 00 00 00 00 00", Int(3), "2C 00 14 00 27 00 00 00", kMarker3, Int(4),
                          kAssignI, "12 00 21 00 00 00", kMarker3, Int(5), kAssignI, "10 00"})},
        TGoldenCase{"WhileWithoutDoOverALineBreak",
                    u"procedure p\nvardef i: integer;\nwhile i < 3\ni := i + 1;\nend;\nendproc;",
                    Join({kMarker2, kMarker3, "03 00 00 00 00 00", Int(3),
                          "2D 00 14 00 2F 00 00 00", "EF EF 01 00 04 00 00 00",
                          "03 00 00 00 00 00", Int(1), "25 00", kAssignI, "12 00 B6 FF FF FF",
                          "10 00"})},
        TGoldenCase{"Repeat",
                    u"procedure p\nvardef i: integer;\nrepeat i := i + 1; until i > 3;\nendproc;",
                    Join({kMarker2, kMarker3, kMarker3, "03 00 00 00 00 00", Int(1), "25 00",
                          kAssignI, "03 00 00 00 00 00", Int(3), "2F 00 14 00 BC FF FF FF",
                          "10 00"})},
        // Start value, head (variable > bound leaves), body, increment, back.
        TGoldenCase{"CountedLoop",
                    u"procedure p\nvardef i: integer;\nfor i := 1 to 3 do Beep; next;\nendproc;",
                    Join({kMarker2, kMarker3, Int(1), kAssignI, "02 00 00 00 00 00", Int(3),
                          "2F 00 13 00 3B 00 00 00", kMarker3, kBeep, "02 00 00 00 00 00", Int(1),
                          "25 00", kAssignI, "12 00 AA FF FF FF", "10 00"})},
        // Relation count and index, a condition the run time reads back (the
        // variable by value), next-row step and its exit jump.
        TGoldenCase{"TableLoop",
                    u"procedure p\nvardef i: integer;\n"
                    u"for each from Orders where Amount > i do Beep; next;\nendproc;",
                    Join({kMarker2, kMarker3, "17 00 01 00 03 00", "0E 00 03 00 02 00",
                          "02 00 00 00 00 00", "2F 00", "18 00", "12 00 1A 00 00 00", kMarker3,
                          kBeep, "12 00 DE FF FF FF", "10 00"})},
        // Except address 47, continue address 87; a try with only a finally
        // part keeps except address 0.
        TGoldenCase{"TryExceptFinally",
                    u"procedure p\ntry Beep; except Beep; finally Beep; end;\n"
                    u"try Beep; finally Beep; end;\nendproc;",
                    Join({kMarker2, "19 00 2F 00 00 00 57 00 00 00", kMarker2, kBeep, "1A 00",
                          "12 00 14 00 00 00", kMarker2, kBeep, kMarker2, kBeep, kMarker3,
                          "19 00 00 00 00 00 93 00 00 00", kMarker3, kBeep, "1A 00", kMarker3,
                          kBeep, "10 00"})},
        // Checked, then replaced by its own text (";" included) for SQL.
        TGoldenCase{"Update",
                    u"procedure p\nvardef i: integer;\n"
                    u"update Orders set Amount = 5 where Id = i;\nendproc;",
                    Join({kMarker2, kMarker3, "20 00 2A 00 00 00",
                          "75 00 70 00 64 00 61 00 74 00 65 00 20 00 4F 00 72 00 64 00 65 00 72 "
                          "00 73 00 20 00 73 00 65 00 74 00 20 00 41 00 6D 00 6F 00 75 00 6E 00 "
                          "74 00 20 00 3D 00 20 00 35 00 20 00 77 00 68 00 65 00 72 00 65 00 20 "
                          "00 49 00 64 00 20 00 3D 00 20 00 69 00 3B 00",
                          "10 00"})},
        TGoldenCase{"Select",
                    u"procedure p\nvardef a: real;\nselect a := Amount from Orders where Id = 7;\n"
                    u"endproc;",
                    Join({kMarker2, kMarker3, "21 00", "0E 00 03 00 02 00", kAssignI, "03 00",
                          "0E 00 03 00 01 00", Int(7), "2C 00", "10 00"})},
        // Globals, table columns named with their table, enumeration items and
        // database enumeration values.
        TGoldenCase{"GlobalsColumnsAndEnumerations",
                    u"vardef g: integer;\nprocedure p\ng := Color.Green + Gold;\n"
                    u"Orders.Note := \"n\";\nendproc;",
                    Join({kMarker3, Int(1), Int(3), "25 00", "0A 00 06 00 00 00 00 00 1B 00 01 00",
                          "EF EF 01 00 04 00 00 00", "01 00 12 00 01 01 00 6E 00",
                          "0A 00 0E 00 03 00 03 00 1B 00 01 00", "10 00"})},
        // A var parameter is passed as a reference, a value parameter by value.
        TGoldenCase{"ArgumentsByReferenceAndByValue",
                    u"procedure p(var a: integer; b: string)\np(a, b);\nendproc;",
                    Join({kMarker2, "05 00 00 00 00 00", "04 00 01 00 00 00",
                          "0B 00 01 00 00 00 1B 00 01 00 10 00"})},
        // A global goes to a var parameter as a reference (op 7) and to a
        // value parameter by value (op 6).
        TGoldenCase{"GlobalArguments",
                    u"vardef g: integer; vardef t: string;\nprocedure p(var a: integer)\n"
                    u"p(g);\ng := Len(t);\nendproc;",
                    Join({kMarker3, "07 00 00 00 00 00", "0B 00 01 00 00 00 1B 00 01 00",
                          "EF EF 01 00 04 00 00 00", "1C 00 06 00 01 00 00 00",
                          "0C 00 01 00 00 00", "0A 00 06 00 00 00 00 00 1B 00 01 00", "10 00"})},
        // Two parenthesized comparisons joined by "or" stay conditions (op 21
        // over the right side); a parenthesized sum falls back to a comparison.
        TGoldenCase{"ParenthesizedConditions",
                    u"procedure p\nif (Today > 1) or (Today < 0) then Beep; end;\n"
                    u"if (Today + 1) * 2 > 3 then Beep; end;\nendproc;",
                    Join({kMarker2, "1C 00 0C 00 01 00 03 00", Int(1), "2F 00",
                          "15 00 19 00 00 00", "1C 00 0C 00 01 00 03 00", Int(0), "2D 00 2A 00",
                          "14 00 14 00 00 00", kMarker2, kBeep, kMarker3, "1C 00 0C 00 01 00 03 00",
                          Int(1), "25 00", Int(2), "27 00", Int(3), "2F 00", "14 00 14 00 00 00",
                          kMarker3, kBeep, "10 00"})}),
    [](const ::testing::TestParamInfo<TGoldenCase>& Info) { return Info.param.Name; });

// A job mixes directives, plain text and "$" expressions. Each text or expression is followed by a
// width and an output instruction, and each text line ends in 23 00.
TEST_F(QplCompilerTest, ReportJobWithFontBandsOutputAndDotProcedures) {
  const std::string code = CompileUnit(Lines(u".font big = Arial, 12, b, u\nHi\n.prologue x\n"
                                             u"Total $(Amount RJust 10)!\n.skip 2\n.data\n"
                                             u"$Today days\n"),
                                       u"reports\\r.JOB");
  // Completes the literal that the part before it begins with "01 00 14 00 01": the eight zero
  // bytes are its value. Amount RJust 10 gets Int(10) and justification 3 in this place.
  const std::string text = "00 00 00 00 00 00 00 00 22 00 00 00";  // width 0, op 34 just. 0
  // The font's flags b and u come out as 1, 0, 1, since the italic flag between them is not set.
  // The face has length 6 because the blank before "Arial" is kept.
  EXPECT_EQ(Hex(code),
            Join({// font: name, face as written, size 12, bold, not italic, underline
                  "01 00 12 00 01 03 00 62 00 69 00 67 00",
                  "01 00 12 00 01 06 00 20 00 41 00 72 00 69 00 61 00 6C 00", Int(12), Int(1),
                  Int(0), Int(1), "1E 00",
                  // "Hi", line break, end of the leading text
                  "01 00 12 00 01 02 00 48 00 69 00 01 00 14 00 01", text, "23 00 10 00",
                  // prologue: "Total ", Amount right-justified in 10, "!", line break
                  "01 00 12 00 01 06 00 54 00 6F 00 74 00 61 00 6C 00 20 00 01 00 14 00 01", text,
                  "0E 00 03 00 02 00", Int(10), "22 00 03 00",
                  "01 00 12 00 01 01 00 21 00 01 00 14 00 01", text, "23 00",
                  // .skip 2, end of the band
                  Int(2), "0D 00 01 00 10 00",
                  // data: $Today, " days", line break, end
                  "1C 00 0C 00 01 00 03 00 01 00 14 00 01", text,
                  "01 00 12 00 01 05 00 20 00 64 00 61 00 79 00 73 00 01 00 14 00 01", text,
                  "23 00 10 00"}));
  ASSERT_EQ(FProgram.UnitCount(), 1);
  TQplJob* job = FProgram.ActiveJob();
  ASSERT_NE(job, nullptr);
  // The name is the file name without folder and extension. The upper-case ".JOB" in the path
  // still makes the unit a job.
  EXPECT_EQ(job->Name(), u"r");
  // Code addresses start at 1, not 0.
  EXPECT_EQ(job->Address(), 1);
  // The text in front of .prologue belongs to the job itself and does not count as a band.
  ASSERT_EQ(job->BandCount(), 2);
  EXPECT_EQ(job->GetBand(0)->AreaKind(), takPrologue);
  EXPECT_EQ(job->GetBand(1)->AreaKind(), takData);
}

// A font line that stops after the face gets size 10 and all three flags 0, so the font
// instruction finds the same six values on the stack as in the full form.
TEST_F(QplCompilerTest, FontWithoutSizeAndFlags) {
  EXPECT_EQ(Hex(CompileUnit(Lines(u".font big = Arial\n"), u"r.job")),
            Join({"01 00 12 00 01 03 00 62 00 69 00 67 00",
                  "01 00 12 00 01 06 00 20 00 41 00 72 00 69 00 61 00 6C 00", Int(10), Int(0),
                  Int(0), Int(0), "1E 00 10 00"}));
}

TEST_F(QplCompilerTest, UnitsAreMarkedAndNamed) {
  TQplUnitList units;
  units.Add({u"lib\\Helpers.qpl", u"", u"Person", u"procedure h\nendproc;"});
  units.Add({u"Print.Job", u"", u"", u"Hi"});
  FCompiler.Compile(units, u"", &FEnvironment, FProgram);
  // Compile writes IsJob back into the caller's list, judging by the extension and ignoring its
  // case.
  EXPECT_FALSE(units[0].IsJob);
  EXPECT_TRUE(units[1].IsJob);
  ASSERT_EQ(FProgram.UnitCount(), 2);
  EXPECT_EQ(FProgram.GetUnit(0)->Name(), u"Helpers");
  EXPECT_EQ(FProgram.GetUnit(1)->Name(), u"Print");
  // Procedure ids and addresses both start at 1, while units and procedures are fetched by an
  // index from 0.
  EXPECT_EQ(FProgram.GetModule(0)->GetProcedure(0)->Id(), 1);
  EXPECT_EQ(FProgram.GetModule(0)->GetProcedure(0)->Address(), 1);
}

TEST_F(QplCompilerTest, UnitFilesAreReadAsWindows1252WithBackslashes) {
  // The process id in the name keeps test runs at the same time from sharing a folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qplc_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner block closes the stream, so the text is on disk before the compiler opens the
    // file.
    std::ofstream file(dir / "Umlaut.qpl", std::ios::binary);
    // Written as the single byte E4. Read as UTF-8 it would be an incomplete sequence, so the
    // check at the end tells the two encodings apart.
    file << "procedure p\r\nvardef s: string;\r\ns := \"\xE4\";\r\nendproc;";
  }
  // Mixes the system's own folder path with a backslash, which is no separator on POSIX systems.
  // The file is found only if the compiler converts it.
  String path = platform::rtl::Utf8ToString(dir.string()) + u"\\Umlaut.qpl";
  TQplUnitList units;
  // The empty source text makes the compiler read the file at the path.
  units.Add({path, u"", u"", u""});
  FCompiler.Compile(units, u"", &FEnvironment, FProgram);
  // The folder can go before the checks, which look only at the compiled program in memory.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(FProgram.GetUnit(0)->Name(), u"Umlaut");
  // The string literal holds U+00E4.
  EXPECT_NE(Hex(FProgram.TokenStream()).find("01 00 12 00 01 01 00 E4 00"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Errors

struct TErrorCase {
  const char* Name;
  std::u16string_view Source;
  int Code;  // 0: a plain exception
  const char* Text;
  // Line and character count from 1. Cases with Code 0 put 0 in both, and these are not compared,
  // because a plain exception carries no position.
  int32_t LineNo;
  int32_t CharNo;
  // Cases that end in u"r.job" override this to have their source compiled as a report job.
  const char16_t* FilePath = u"main.qpl";
};

class QplCompilerErrors : public QplCompilerTest,
                          public ::testing::WithParamInterface<TErrorCase> {};

// A compiler error is checked with its code and place, a plain exception by its text alone. A case
// that expects a code but raises a plain exception fails on the comparison with 0.
TEST_P(QplCompilerErrors, RaisesWithCodeTextAndPosition) {
  const TErrorCase& c = GetParam();
  try {
    CompileUnit(Lines(c.Source), c.FilePath);
    FAIL() << "no error";
  } catch (const EQvlCompilerError& e) {
    EXPECT_EQ(e.Code(), c.Code);
    EXPECT_STREQ(e.what(), c.Text);
    EXPECT_EQ(e.ErrorLineNo(), c.LineNo);
    EXPECT_EQ(e.ErrorCharNo(), c.CharNo);
    // Despite its name this holds the path as passed in, extension included.
    EXPECT_EQ(e.ErrorUnitName(), c.FilePath);
    // The error carries the whole text of its line.
    const String source = Lines(c.Source);
    size_t start = 0;
    for (int32_t line = 1; line < c.LineNo; ++line) start = source.find(u"\r\n", start) + 2;
    // On a last line without a break, find gives npos and the length becomes huge. substr then
    // cuts it off at the end of the text.
    EXPECT_EQ(e.ErrorLine(), source.substr(start, source.find(u"\r\n", start) - start));
  } catch (const platform::rtl::Exception& e) {
    EXPECT_EQ(c.Code, 0);
    EXPECT_STREQ(e.what(), c.Text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Compile, QplCompilerErrors,
    ::testing::Values(
        TErrorCase{"UnknownName", u"procedure p\n  zork;\nendproc;", 56,
                   "\"Identifier\" expected but \"zork\" found", 2, 3},
        TErrorCase{"SignBeforeAName", u"procedure p\n  Beep; -x;\nendproc;", 56,
                   "\"Number\" expected but \"x\" found", 2, 10},
        TErrorCase{"ThreePoints", u"procedure p\nvardef d: real;\n  d := 1.2.3.4;\nendproc;", 41,
                   "Expression not complete", 3, 8},
        TErrorCase{"ArgumentType", u"procedure p\nvardef n: integer;\n  n := Pad(\"x\");\nendproc;",
                   44, "Type mismatch: String->Integer", 3, 12},
        TErrorCase{"ExtraArgument", u"procedure p\nvardef n: integer;\n  n := Pad(1, 2, 3);\nendproc;",
                   56, "\")\" expected but \",\" found", 3, 16},
        TErrorCase{"MissingArgument", u"procedure p\n  Len();\nendproc;", 0,
                   "Not enough parameters", 0, 0},
        TErrorCase{"MissingAssignment", u"procedure p\nvardef s: Person;\n  s.Name = 1;\nendproc;",
                   25, "Syntax error in expression \"Assignment expected\"", 3, 10},
        TErrorCase{"ForVariable", u"procedure p\nvardef r: real;\nfor r := 1 to 2 do next;\nendproc;",
                   25, "Syntax error in expression \"For variable must be a local integer variable.\"",
                   3, 5},
        TErrorCase{"TableName", u"procedure p\nfor each from Nope do next;\nendproc;", 25,
                   "Syntax error in expression \"Table name expected\"", 2, 15},
        TErrorCase{"WhileWithoutDoOnOneLine",
                   u"procedure p\nvardef i: integer;\nwhile i < 3 i := 1;\nend;\nendproc;", 56,
                   "\"do\" expected but \"i\" found", 3, 13},
        TErrorCase{"EndprocEatsTheNextKeyword", u"procedure p\nendproc\nprocedure q\nendproc;",
                   56, "\"procedure\" expected but \"q\" found", 3, 11},
        TErrorCase{"DataBeforeHeader", u"Text\n.data\nA\n.header\n", 56,
                   "\"\" expected but \"header\" found", 4, 1, u"r.job"},
        TErrorCase{"FontAfterThePrologue", u".prologue\n.font big = Arial\n", 0,
                   "Font muss vor dem Prolog kommen.", 0, 0, u"r.job"},
        TErrorCase{"WidthNotANumber", u"$(Amount RJust x)\n", 0, "WrongType", 0, 0, u"r.job"},
        TErrorCase{"IndexNotAnInteger",
                   u"procedure p\nvardef a: integer;\n  a := Len(\"x\") + Color.Red;\n  a[\"x\"] := 1;\n"
                   u"endproc;",
                   44, "Type mismatch: String->Integer", 4, 5},
        TErrorCase{"SelectOfACall", u"procedure p\nvardef a: real;\nselect a := Len(\"x\") from Orders;\nendproc;",
                   25, "Syntax error in expression \"Len\"", 3, 13},
        TErrorCase{"SelectOfTwoAssignments",
                   u"procedure p\nvardef a, b: real;\nselect a := Amount, b := Id from Orders;\nendproc;",
                   25, "Syntax error in expression \",\"", 3, 19},
        TErrorCase{"SelectFromANonTable",
                   u"procedure p\nvardef a: real;\nselect a := 1 from Nope;\nendproc;", 56,
                   "\"Table\" expected but \"Nope\" found", 3, 20},
        TErrorCase{"MemberOfANonClass", u"procedure p\nvardef a: integer;\n  a := a.x;\nendproc;",
                   44, "Type mismatch: BigInt->class", 3, 9},
        TErrorCase{"ComparisonExpected", u"procedure p\nif Today then Beep; end;\nendproc;", 56,
                   "\"=\" expected but \"then\" found", 2, 10}),
    [](const ::testing::TestParamInfo<TErrorCase>& Info) { return Info.param.Name; });

// The failing unit stays in the program as well, which gives 2 units. The first one keeps its
// compiled procedure.
TEST_F(QplCompilerTest, ErrorsKeepTheUnitsCompiledBefore) {
  TQplUnitList units;
  units.Add({u"a.qpl", u"", u"", u"procedure a\nendproc;"});
  units.Add({u"b.qpl", u"", u"", u"procedure b\n  zork;\nendproc;"});
  EXPECT_THROW(FCompiler.Compile(units, u"", &FEnvironment, FProgram), EQplUnexpectedToken);
  EXPECT_EQ(FProgram.UnitCount(), 2);
  EXPECT_EQ(FProgram.GetModule(0)->ProcedureCount(), 1);
}

// ---------------------------------------------------------------------------
// Types, calls and expressions

TEST_F(QplCompilerTest, ProductStepsUseTheTypeSoFar) {
  AnsiString tokens;
  const TQvlDataType* type =
      FCompiler.CompileScalarExpression(0, u"2 * 2.5 * 3", &FEnvironment, nullptr, tokens, {});
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->ColumnType(), kQvlTypeFloat);
  // Gives the result type alone, for callers that have no use for the tokens.
  EXPECT_EQ(FCompiler.ValidateScalarExpression(0, &FEnvironment, u"2 * 3")->ColumnType(),
            kQvlTypeInt64);
}

TEST_F(QplCompilerTest, ChoiceOfStrings) {
  AnsiString tokens;
  const TQvlDataType* type = FCompiler.CompileScalarExpression(0, u"Choice(2, \"a\", \"b\")",
                                                               &FEnvironment, nullptr, tokens, {});
  EXPECT_EQ(type, StringType());
  // The selector comes first, then the alternatives, then the choice instruction with the number
  // of values on the stack: 3 for one selector and two strings.
  EXPECT_EQ(Hex(tokens), Join({Int(2), "01 00 12 00 01 01 00 61 00", "01 00 12 00 01 01 00 62 00",
                               "0F 00 03 00"}));
  // An integer and a real alternative share the type real, whichever of them is chosen at run
  // time.
  EXPECT_EQ(FCompiler.ValidateScalarExpression(0, &FEnvironment, u"Choice(1, 1, 2.5)"), RealType());
  try {
    // The selector must be an integer. The message names the expected type and not the one found.
    FCompiler.ValidateScalarExpression(0, &FEnvironment, u"Choice(\"x\", 1)");
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_STREQ(e.what(), "Type mismatch: Integer");
  }
}

TEST_F(QplCompilerTest, OptionalParameterGetsItsDefaultLiteral) {
  AnsiString tokens;
  FCompiler.CompileScalarExpression(0, u"Pad(1)", &FEnvironment, nullptr, tokens, {});
  // The missing b is compiled as a literal 0, so the called procedure finds two arguments either
  // way. 1C 00 stands first, where a call on an object has the object.
  EXPECT_EQ(Hex(tokens), Join({"1C 00", Int(1), Int(0), "0C 00 01 00 02 00"}));
}

TEST_F(QplCompilerTest, LiteralKinds) {
  struct TCase {
    const char16_t* Source;
    int16_t ColumnType;
  };
  // The form of the text decides the type: one point makes a real, two points a date, a colon a
  // time, and "_" joins date and time. A quote inside a string is written twice.
  for (const TCase& c : {TCase{u"-5", kQvlTypeInt64}, TCase{u"1.5", kQvlTypeFloat},
                         TCase{u"1.2.2023", kQvlTypeDate}, TCase{u"12:30", kQvlTypeTime},
                         TCase{u"1.2.2023_12:30", kQvlTypeDateTime},
                         TCase{u"true", kQvlTypeBoolean}, TCase{u"'it''s'", kQvlTypeWideString}}) {
    AnsiString tokens;
    const TQvlDataType* type =
        FCompiler.CompileScalarExpression(0, c.Source, &FEnvironment, nullptr, tokens, {});
    EXPECT_EQ(type->ColumnType(), c.ColumnType) << platform::rtl::StringToUtf8(c.Source);
  }
  AnsiString tokens;
  FCompiler.CompileScalarExpression(0, u"-5", &FEnvironment, nullptr, tokens, {});
  // The sign is folded into the literal: FB followed by FF bytes is -5 in two's complement, and no
  // separate negation is written.
  EXPECT_EQ(Hex(tokens), "01 00 14 00 01 FB FF FF FF FF FF FF FF");
}

TEST_F(QplCompilerTest, ScalarExpressionMustUseTheWholeSource) {
  AnsiString tokens;
  try {
    // "1" is a complete expression, so the error comes from the check for leftover text and not
    // from the expression itself.
    FCompiler.CompileScalarExpression(0, u"1 2", &FEnvironment, nullptr, tokens, {});
    FAIL();
  } catch (const EQplUnexpectedToken& e) {
    EXPECT_EQ(e.ExpectedText(), u"End of input");
  }
}

TEST_F(QplCompilerTest, ExpressionInAGivenProgramIsCutOffAgain) {
  CompileUnit(Lines(u"procedure Twice(n: integer): integer\nendproc;"));
  // The expression is compiled with the program at hand so that Twice can be found. Its code goes
  // to tokens, and the program must end up at its former size.
  const int32_t size = FProgram.Size();
  AnsiString tokens;
  const TQvlDataType* type =
      FCompiler.CompileScalarExpression(0, u"Twice(4)", &FEnvironment, &FProgram, tokens, {});
  EXPECT_EQ(type, IntegerType());
  EXPECT_EQ(Hex(tokens), Join({Int(4), "0B 00 01 00 00 00"}));
  EXPECT_EQ(FProgram.Size(), size);
}

// In a unit with an active class, members can be named without an object, and 24 00 supplies it.
// In "Name := Greet(1)" it appears twice, once for the property to be set and once for the call,
// which ends in class 2, member 2.
TEST_F(QplCompilerTest, ActiveClassPropertiesAndMembers) {
  TQplUnitList units;
  units.Add({u"m.qpl", u"", u"Person",
             Lines(u"procedure p\nName := \"a\";\nName := Greet(1);\nendproc;")});
  FCompiler.Compile(units, u"", &FEnvironment, FProgram);
  EXPECT_EQ(Hex(FProgram.TokenStream()),
            Join({kMarker2, "24 00", "01 00 12 00 01 01 00 61 00", "0A 00 08 00 00 00 00 00",
                  "1B 00 01 00", kMarker3, "24 00", "24 00 1D 00", Int(1), "0C 00 02 00 02 00",
                  "0A 00 08 00 00 00 00 00 1B 00 01 00 10 00"}));
}

TEST_F(QplCompilerTest, MemberChainTargetAndCall) {
  const std::string code = CompileUnit(
      Lines(u"procedure p\nvardef s: Person; vardef t: string;\ns.Name := \"a\";\nt := s.Greet(2);\n"
            u"endproc;"));
  EXPECT_EQ(Hex(code),
            Join({kMarker2, kMarker2, kMarker3, "03 00 00 00 00 00 1D 00",
                  "01 00 12 00 01 01 00 61 00", "0A 00 08 00 00 00 00 00 1B 00 01 00",
                  "EF EF 01 00 04 00 00 00", "03 00 00 00 00 00 1D 00", Int(2),
                  "0C 00 02 00 02 00", "0A 00 02 00 01 00 00 00 1B 00 01 00 10 00"}));
}

// Case and blanks make no difference, but another literal does.
TEST_F(QplCompilerTest, SameExpressions) {
  EXPECT_TRUE(FCompiler.IsSameScalarExpression(0, u"Amount + 1", u"amount+1"));
  EXPECT_FALSE(FCompiler.IsSameScalarExpression(0, u"Amount + 1", u"Amount + 2"));
}

TEST_F(QplCompilerTest, TypeNamesAndParameterLists) {
  EXPECT_EQ(FCompiler.ParseDataType(u"integer"), IntegerType());
  // Enumerations and classes are numbered from 1. Person is 2 because System was added first.
  EXPECT_EQ(FCompiler.ParseDataType(u"Color"), FLibrary.GetEnumeration(1));
  EXPECT_EQ(FCompiler.ParseDataType(u"Person"), FLibrary.GetClass(2));
  try {
    FCompiler.ParseDataType(u"nothing");
    FAIL();
  } catch (const EQplUnexpectedToken& e) {
    // An unknown type name is reported as if "string" had been expected, not with a list of the
    // possible types.
    EXPECT_EQ(e.ExpectedText(), u"string");
  }
  // "a, b: integer" makes two parameters of one type, and ";" starts the next group. The var in
  // front of c applies to that group alone and turns it into tppInOut.
  const TQplParameterList list = FCompiler.ParseParameterList(u"a, b: integer; var c: string");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]->Name(), u"b");
  EXPECT_EQ(list[1]->PassType(), tppIn);
  EXPECT_EQ(list[2]->PassType(), tppInOut);
  EXPECT_EQ(list[2]->DataType(), StringType());
}

// A table column is a relation name, "." and one of its columns, or a
// column of an available relation ("Orders" only); anything else, or more
// than the column, is none.
TEST_F(QplCompilerTest, TryParseTableColumnFindsRelationAndColumn) {
  struct TCase {
    const char16_t* Source;
    bool Found;
    TQvlRltnIdx RltnIdx;
    int32_t ColumnNo;
  };
  // "Qty" fails because Items is not available, although "Items.Qty" works. The unclosed string
  // shows that text the scanner cannot read gives false and no exception.
  const TCase cases[] = {
      {u"Orders.Amount", true, 3, 2}, {u"note", true, 3, 3},     {u"Items.Qty", true, 5, 2},
      {u"Qty", false, 0, 0},          {u"Orders.Qty", false, 0, 0}, {u"Orders", false, 0, 0},
      {u"Orders.", false, 0, 0},      {u"Amount + 1", false, 0, 0}, {u"Gold", false, 0, 0},
      {u"", false, 0, 0},             {u"\"unclosed", false, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.Source));
    TQvlRltnIdx rltnIdx = 0;
    int32_t column = 0;
    EXPECT_EQ(FCompiler.TryParseTableColumn(c.Source, rltnIdx, column), c.Found);
    // The numbers are compared only after a hit; a miss promises nothing about them.
    if (c.Found) {
      EXPECT_EQ(rltnIdx, c.RltnIdx);
      EXPECT_EQ(column, c.ColumnNo);
    }
  }
  // Outside a compilation no token stands at the scanner.
  TQvlRltnIdx rltnIdx = 0;
  int32_t column = 0;
  // This overload reads at the compiler's current position instead of taking a text.
  EXPECT_FALSE(FCompiler.TryParseTableColumn(rltnIdx, column));
  // The compiler keeps working after a text it could not read.
  EXPECT_EQ(FCompiler.ValidateScalarExpression(0, &FEnvironment, u"Orders.Amount * 2"), RealType());
}

TEST_F(QplCompilerTest, BooleanExpressionAndBlock) {
  // "not" covers the whole comparison and not just Amount: the comparison 2F is written first and
  // 2B negates its result.
  EXPECT_EQ(Hex(FCompiler.CompileBooleanExpression(0, u"not Amount > 1", &FEnvironment, 0, {})),
            Join({"0E 00 03 00 02 00", Int(1), "2F 00 2B 00"}));
  AnsiString tokens;
  FCompiler.CompileBlock(0, u"Amount := 2;", &FEnvironment, nullptr, tokens, {});
  EXPECT_EQ(Hex(tokens), Join({"EF EF 00 00 01 00 00 00", Int(2), "0A 00 0E 00 03 00 02 00",
                               "1B 00 01 00"}));
  // A bare Boolean value is not a condition.
  EXPECT_THROW(FCompiler.CompileBooleanExpression(0, u"true", &FEnvironment, 0, {}),
               EQplUnexpectedToken);
}

// ---------------------------------------------------------------------------
// Pure compilations

TEST_F(QplCompilerTest, PureCompilationRefusesSideEffects) {
  AnsiString tokens;
  try {
    // Without a flags argument a scalar expression is compiled as pure, so the side effect of Beep
    // is refused.
    FCompiler.CompileScalarExpression(0, u"Beep", &FEnvironment, nullptr, tokens, {});
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 82);
    EXPECT_STREQ(e.what(), "The command \"Beep\" must not be used here");
  }
  // Here the pure flag has to be passed, and a call nested in an argument is refused too.
  EXPECT_THROW(FCompiler.CompileBooleanExpression(0, u"Len(Beep) > 0", &FEnvironment,
                                                  kQplCompilePure, {}),
               EQvlEngine);
  // The same call compiles in a module and in a non-pure expression.
  EXPECT_NO_THROW(CompileUnit(Lines(u"procedure p\nBeep;\nendproc;")));
  // The final 0 switches the pure rule off.
  EXPECT_NO_THROW(FCompiler.CompileScalarExpression(0, u"Beep", &FEnvironment, nullptr, tokens,
                                                    {}, 0));
}

// ---------------------------------------------------------------------------
// Nesting bounds

TEST_F(QplCompilerTest, DeepNestingRaises60) {
  // Builds Depth pairs of parentheses around Inner and puts Tail behind them: depth 2 with "1" and
  // " > 0" gives "((1)) > 0".
  auto nested = [](int Depth, std::u16string_view Inner, std::u16string_view Tail) {
    String s(static_cast<size_t>(Depth), u'(');
    s += Inner;
    s += String(static_cast<size_t>(Depth), u')');
    s += Tail;
    return s;
  };
  AnsiString tokens;
  // Covers three ways into the recursion: a nested value, a condition whose left side is nested,
  // and a nested condition. In the last two an opening parenthesis does not tell which of them
  // follows.
  for (const auto& [source, isCondition] :
       {std::pair{nested(10000, u"1", u""), false}, std::pair{nested(10000, u"1", u" > 0"), true},
        std::pair{nested(10000, u"1 > 0", u""), true}}) {
    try {
      if (isCondition)
        FCompiler.CompileBooleanExpression(0, source, &FEnvironment, 0, {});
      else
        FCompiler.CompileScalarExpression(0, source, &FEnvironment, nullptr, tokens, {});
      FAIL();
    } catch (const EQvlEngine& e) {
      // The bound turns what could exhaust the call stack into an ordinary engine error.
      EXPECT_EQ(e.Code(), 60);
      EXPECT_STREQ(e.what(), "The expression is too long or contains too many nested levels");
    }
  }
  // Within the bound the fallback from condition to expression still works.
  EXPECT_NO_THROW(
      FCompiler.CompileBooleanExpression(0, nested(100, u"1", u" > 0"), &FEnvironment, 0, {}));
  EXPECT_NO_THROW(
      FCompiler.CompileBooleanExpression(0, nested(100, u"1 > 0", u""), &FEnvironment, 0, {}));
  // Deeply nested statements.
  String ifs = u"procedure p\n";
  // Statements nest through another path than parentheses, and 300 levels are enough to reach its
  // bound.
  for (int i = 0; i < 300; ++i) ifs += u"if 1 = 1 then\n";
  for (int i = 0; i < 300; ++i) ifs += u"end;\n";
  ifs += u"endproc;";
  try {
    CompileUnit(Lines(ifs));
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 60);
  }
}

// ---------------------------------------------------------------------------
// Editor services

bool HasSymbol(const std::vector<TQplSymbol>& Symbols, StringView Name) {
  return std::any_of(Symbols.begin(), Symbols.end(),
                     [&](const TQplSymbol& s) { return s.Name == Name; });
}

TEST_F(QplCompilerTest, CodeCompletionListsStaticMembersAndProcedures) {
  std::vector<TQplSymbol> symbols;
  // Receives whatever is compiled on the way to the cursor, so FProgram is left alone.
  TQPlProgram scratch;
  const String source = Lines(u"procedure q\nendproc;\nprocedure p\n  \nendproc;");
  // Line 4, column 3: the start of a statement.
  FCompiler.RetrievePotentialSymbols(4, 3, {tlnEnglish}, symbols, source, &FEnvironment, scratch);
  for (const char16_t* name : {u"Len", u"Beep", u"Pad", u"Today", u"q", u"p"})
    EXPECT_TRUE(HasSymbol(symbols, name)) << platform::rtl::StringToUtf8(name);
  // Non-static members and members of non-default classes are not offered.
  EXPECT_FALSE(HasSymbol(symbols, u"Greet"));
  // Create is static, but its class is not a default one, so it cannot be called by its bare name.
  EXPECT_FALSE(HasSymbol(symbols, u"Create"));
}

TEST_F(QplCompilerTest, CodeCompletionAfterADotListsMembers) {
  std::vector<TQplSymbol> symbols;
  TQPlProgram scratch;
  const String source = Lines(u"procedure p\nvardef s: Person;\n  s.\nendproc;");
  // Character 5 is just behind the point. The statement is unfinished there, yet the members of
  // the type of s are listed.
  FCompiler.RetrievePotentialSymbols(3, 5, {tlnEnglish}, symbols, source, &FEnvironment, scratch);
  EXPECT_TRUE(HasSymbol(symbols, u"Name"));
  EXPECT_TRUE(HasSymbol(symbols, u"Greet"));
  // A static member is not offered on an object, just as System's procedures are not.
  EXPECT_FALSE(HasSymbol(symbols, u"Create"));
  EXPECT_FALSE(HasSymbol(symbols, u"Len"));
}

TEST_F(QplCompilerTest, CodeCompletionWhereNothingIsOffered) {
  std::vector<TQplSymbol> symbols;
  TQPlProgram scratch;
  // Where the module expects "procedure".
  const String source = Lines(u"procedure p\nendproc;\n  x");
  try {
    FCompiler.RetrievePotentialSymbols(3, 4, {tlnEnglish}, symbols, source, &FEnvironment, scratch);
    FAIL();
  } catch (const EQvlEngine& e) {
    // Shares code 25 with ordinary syntax errors, so the text is what tells this case apart.
    EXPECT_EQ(e.Code(), 25);
    EXPECT_STREQ(e.what(),
                 "Syntax error in expression \"An dieser Stelle wird keine Elementauswahl "
                 "angeboten.\"");
  }
  // The list is left empty when the request is refused.
  EXPECT_TRUE(symbols.empty());
}

TEST_F(QplCompilerTest, DefinitionLookup) {
  TQplUnitList units;
  units.Add({u"m.qpl", u"", u"",
             Lines(u"procedure Helper\nendproc;\nprocedure p\nvardef count: integer;\n"
                   u"count := 1;\nHelper;\nendproc;")});
  String unit;
  int32_t line = -1;
  int32_t column = -1;
  // "count" in line 5 is declared in line 4, column 8.
  EXPECT_EQ(FCompiler.FindSymbolDefinition(units, u"", &FEnvironment, u"m", 5, 2, unit, line,
                                           column),
            u"m");
  EXPECT_EQ(unit, u"m");
  EXPECT_EQ(line, 4);
  EXPECT_EQ(column, 8);
  // "Helper" in line 6 is defined by its name in line 1.
  FCompiler.FindSymbolDefinition(units, u"", &FEnvironment, u"m", 6, 3, unit, line, column);
  EXPECT_EQ(line, 1);
  EXPECT_EQ(column, 11);
  // Nothing there: empty unit, 0, 0.
  EXPECT_EQ(FCompiler.FindSymbolDefinition(units, u"", &FEnvironment, u"m", 2, 1, unit, line,
                                           column),
            u"");
  EXPECT_EQ(unit, u"");
  EXPECT_EQ(line, 0);
  EXPECT_EQ(column, 0);
}

TEST_F(QplCompilerTest, SymbolReferencesAreReported) {
  std::vector<std::pair<int32_t, String>> seen;
  // The callback stays set in the compiler and refers to the local seen, so nothing may be
  // compiled with it after this test's body ends.
  FCompiler.SetOnSymbolReferenced([&](TQplUnit*, int32_t Position, const String& Symbol,
                                      TQplVariable*, TQplProcedure*) {
    seen.emplace_back(Position, Symbol);
  });
  CompileUnit(u"procedure p vardef n: integer; n := Len('a'); endproc;");
  // Positions count characters of the source from 1. The use of n at 32 is reported but not its
  // declaration at 20, and Len follows at 37.
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, String>>{{32, u"n"}, {37, u"Len"}}));
}

}  // namespace
}  // namespace engine::test
