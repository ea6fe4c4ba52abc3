// Tests of the language's file objects: the bytes of each kind, line and
// character reading with every line end, reading past the end, memory
// files, open failures, and files closed when the run that opened them ends.

#include "engine/sql/pl/QplFileObject.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/sql/pl/QPlProgram.h"
#include "engine/sql/pl/QplCompiler.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QplDbEnvironment.h"
#include "engine/sql/pl/QplInterpreter.h"
#include "engine/sql/pl/QplSystemLibrary.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkUtils.h"
#include "platform/rtl/Exception.h"

namespace engine {
namespace {
namespace file_object {

namespace fs = std::filesystem;

std::string Utf8(StringView Text) { return platform::rtl::StringToUtf8(Text); }
String Wide(const std::string& Text) { return platform::rtl::Utf8ToString(Text); }

// Gives each byte as two uppercase digits with a space between bytes, so byte 0xE4 followed by
// 0x0D becomes "E4 0D" and an empty string stays empty.
std::string Hex(const std::string& Bytes) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string out;
  for (const char c : Bytes) {
    if (!out.empty()) out += ' ';
    // The cast keeps bytes from 0x80 up from becoming negative where char is signed, which would
    // index in front of the digit table.
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// Counts the entries of /proc/self/fd, so it needs Linux. The directory iterator holds a
// descriptor of its own while it counts, which every call includes alike; only the difference
// between two calls means something.
int OpenDescriptors() {
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

class QplFileObjectTest : public ::testing::Test {
 protected:
  // The process id and the test name make the folder unique, so test processes running side by
  // side don't touch each other's files.
  QplFileObjectTest()
      : Dir(fs::temp_directory_path() /
            ("qplfile_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::create_directories(Dir);
  }
  ~QplFileObjectTest() override {
    // The overload taking an error code doesn't report file system errors by throwing; an
    // exception leaving a destructor would end the whole test process.
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }

  String Path(const std::string& Name) const { return Wide((Dir / Name).string()); }
  // Replaces the whole content of an existing file. The stream is a temporary that is destroyed at
  // the end of the statement, so the bytes are flushed before a test opens the file.
  void Put(const std::string& Name, const std::string& Bytes) const {
    std::ofstream(Dir / Name, std::ios::binary) << Bytes;
  }
  std::string Get(const std::string& Name) const {
    std::ifstream in(Dir / Name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Mode 0 refuses writes and mode 2 allows reading and writing on the same object, as the tests
  // below rely on.
  std::unique_ptr<TQplFileObject> Open(const std::string& Name, TQplFileKind Kind, uint16_t Mode = 0) {
    return TQplFileObject::OpenFile(&FileClass, Path(Name), Kind, Mode);
  }
  // Writes Text with WriteLine into a new file of that kind; the bytes.
  std::string Written(TQplFileKind Kind, StringView Text) {
    // Uses the same name "w" at each call, so a result replaces the one before. The file is closed
    // before Get reads it back, so nothing can still be waiting in the object.
    auto file = TQplFileObject::CreateFile(&FileClass, Path("w"), Kind);
    file->WriteLine(Text);
    file->Close();
    return Get("w");
  }

  // File objects receive a pointer to this class, so it has to outlive them; those held in a
  // test's locals are gone before the fixture is. It also holds the memory files, which gives
  // every test a fresh set.
  TQplFileClass FileClass{u"File", u"Datei"};
  fs::path Dir;
};

// Runs the action and turns an engine exception into its code, with 0 for no exception. Exceptions
// of other types pass through, so stream errors need EXPECT_THROW instead.
int16_t EngineCode(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EQvlEngine& e) {
    return e.Code();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Kinds

TEST_F(QplFileObjectTest, BytesOfEachKind) {
  // Two bytes per character, low byte first: A is 41 00, é is E9 00, € (U+20AC) is AC 20, and the
  // line end is widened in the same way to 0D 00 0A 00.
  EXPECT_EQ(Hex(Written(tfkUnicode, u"Aé€")), "41 00 E9 00 AC 20 0D 00 0A 00") << "no byte-order mark";
  EXPECT_EQ(Hex(Written(tfkBinary, u"Aé")), "41 00 E9 00 0D 00 0A 00");
  EXPECT_EQ(Hex(Written(tfkAuto, u"A")), "41 00 0D 00 0A 00");
  // The euro sign is the single byte 80 in Windows code page 1252, and the line end takes one byte
  // per character as well.
  EXPECT_EQ(Hex(Written(tfkAnsi, u"€ä")), "80 E4 0D 0A");
  EXPECT_EQ(Hex(Written(tfkOem, u"äÄ")), "84 8E 0D 0A");
  EXPECT_EQ(Hex(Written(tfkAnsi, u"a\u4E00")), "61 3F 0D 0A") << "no such character in the code page";
  EXPECT_EQ(Written(tfkAnsi, u""), "\r\n");
}

TEST_F(QplFileObjectTest, EachKindReadsBackWhatItWrote) {
  struct TCase {
    TQplFileKind Kind;
    const char16_t* Text;
  };
  // The binary case passes U+0001 and U+FFFF, which must come back unchanged: neither may be
  // converted or taken for an end marker.
  for (const TCase& c : {TCase{tfkAnsi, u"€ä"}, TCase{tfkOem, u"ä"}, TCase{tfkOem, u"Üß½"},
                         TCase{tfkUnicode, u"€ä\u4E00"}, TCase{tfkBinary, u"\u0001\uFFFF"}}) {
    SCOPED_TRACE(Utf8(c.Text));
    Written(c.Kind, c.Text);
    // The object is destroyed at the end of each pass, before the next Written creates "w" again.
    auto file = Open("w", c.Kind);
    EXPECT_EQ(file->ReadLine(), c.Text);
    EXPECT_TRUE(file->IsEndOfFile());
  }
  Put("oem", "\x84");
  EXPECT_EQ(Open("oem", tfkOem)->ReadChar(), u"ä") << "0x84 is ä in code page 850";
  Put("ansi", "\x80");
  EXPECT_EQ(Open("ansi", tfkAnsi)->ReadChar(), u"€") << "not U+0080";
}

// ---------------------------------------------------------------------------
// Lines and characters

TEST_F(QplFileObjectTest, ReadLineWithEveryLineEnd) {
  // CR LF counts as one line end, a lone CR or LF as one each. So "ab\r\rcd" gives three lines
  // with an empty one in the middle, while an end at the very end of the file, as in "ab\r", adds
  // no further line.
  struct TCase {
    const char* Name;
    std::string Bytes;
    std::vector<String> Lines;
  };
  const TCase cases[] = {
      {"CrLf", "ab\r\ncd\r\n", {u"ab", u"cd"}},
      {"Lf", "ab\ncd", {u"ab", u"cd"}},
      {"LoneCr", "ab\rcd\r\n", {u"ab", u"cd"}},
      {"CrAtEnd", "ab\r", {u"ab"}},
      {"CrCr", "ab\r\rcd", {u"ab", u"", u"cd"}},
      {"LfCr", "ab\n\rcd", {u"ab", u"", u"cd"}},
      {"EmptyLines", "\n\r\n", {u"", u""}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const TQplFileKind kind : {tfkAnsi, tfkUnicode}) {
      std::string bytes = c.Bytes;
      if (kind == tfkUnicode) {
        bytes.clear();
        // Widens each ASCII byte to a 16-bit character, low byte first, so 'a' becomes 61 00. The
        // braces matter: they build a string of these two chars, where parentheses would mean a
        // count and a fill character.
        for (const char ch : c.Bytes) bytes += std::string{ch, '\0'};
      }
      Put("lines", bytes);
      auto file = Open("lines", kind);
      for (const String& line : c.Lines) EXPECT_EQ(file->ReadLine(), line);
      EXPECT_TRUE(file->IsEndOfFile());
      EXPECT_EQ(EngineCode([&] { file->ReadLine(); }), 2) << "past the end";
    }
  }
}

TEST_F(QplFileObjectTest, LongLinesCrossTheReadBuffer) {
  // The file has 10000 + 1 + 10000 + 2 + 10000 = 30003 bytes. After the lone CR the reader must
  // look at the next byte to rule out an LF; if it lost that 'x', the second line would have 9999
  // characters.
  const std::string line(10000, 'x');
  Put("long", line + "\r" + line + "\r\n" + line);
  auto file = Open("long", tfkAnsi);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(file->ReadLine().size(), line.size());
  EXPECT_TRUE(file->IsEndOfFile());
}

TEST_F(QplFileObjectTest, ReadCharAndPastTheEnd) {
  Put("two", "a\nb");
  auto file = Open("two", tfkAnsi);
  EXPECT_EQ(file->ReadChar(), u"a");
  // Unlike ReadLine, ReadChar hands out the line end as an ordinary character.
  EXPECT_EQ(file->ReadChar(), u"\n");
  EXPECT_FALSE(file->IsEndOfFile());
  EXPECT_EQ(file->ReadChar(), u"b");
  EXPECT_TRUE(file->IsEndOfFile());
  // Caught by hand rather than through EngineCode because the message, which names the file's
  // path, is checked too.
  try {
    file->ReadChar();
    FAIL() << "read past the end";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 2);
    EXPECT_EQ(e.Message(), u"Error while reading from file \"" + Path("two") + u"\"");
  }
  // The explicit length is needed because a plain literal would stop at the zero byte. The three
  // bytes 61 00 62 make one whole 16-bit character and half of another.
  Put("odd", std::string("a\0b", 3));
  auto unicode = Open("odd", tfkUnicode);
  EXPECT_EQ(unicode->ReadChar(), u"a");
  EXPECT_EQ(EngineCode([&] { unicode->ReadChar(); }), 2) << "half a character";
  EXPECT_FALSE(unicode->IsEndOfFile()) << "the lone byte stays unread";
  unicode->Close();
  // With tfkAuto the same bytes already fail at the first character, where tfkUnicode still
  // delivers the 'a'.
  EXPECT_EQ(EngineCode([&] { Open("odd", tfkAuto)->ReadChar(); }), 2);
}

TEST_F(QplFileObjectTest, ReadThenWriteContinuesAtTheReadPosition) {
  Put("rw", "line1\r\nline2\r\n");
  auto file = Open("rw", tfkAnsi, 2);
  EXPECT_EQ(file->ReadLine(), u"line1");
  // ReadLine has consumed the 7 bytes of "line1\r\n", so the write must start at offset 7, however
  // far the reader has fetched ahead. It overwrites "line" in place, and the next read goes on at
  // offset 11 with "2".
  file->WriteString(u"LINE");
  EXPECT_EQ(file->ReadLine(), u"2");
  file->Close();
  EXPECT_EQ(Get("rw"), "line1\r\nLINE2\r\n");
}

TEST_F(QplFileObjectTest, ClosedFileRefusesEveryOperationButClose) {
  Put("c", "x");
  auto file = Open("c", tfkAnsi);
  file->Close();
  // A second Close is harmless, while the operations below raise 133, which keeps a closed file
  // distinct from the 2 of reading past the end.
  file->Close();
  EXPECT_FALSE(file->IsOpen());
  EXPECT_EQ(EngineCode([&] { file->ReadLine(); }), 133);
  EXPECT_EQ(EngineCode([&] { file->IsEndOfFile(); }), 133);
  EXPECT_EQ(EngineCode([&] { file->WriteLine(u"y"); }), 133);
}

// ---------------------------------------------------------------------------
// Opening, paths and memory files

TEST_F(QplFileObjectTest, OpenAndCreateFailuresAreStreamErrors) {
  // Failures to open or create come as stream exceptions rather than engine errors, so they carry
  // no engine code.
  EXPECT_THROW(Open("missing", tfkAnsi), platform::rtl::EFOpenError);
  EXPECT_THROW(TQplFileObject::CreateFile(&FileClass, Path("no/such/dir/f"), tfkAnsi),
               platform::rtl::EFCreateError);
  Put("ro", "abc");
  auto file = Open("ro", tfkAnsi, 0);
  EXPECT_EQ(EngineCode([&] { file->WriteString(u"z"); }), 3) << "a read-only file takes no bytes";
  EXPECT_EQ(Get("ro"), "abc");
}

TEST_F(QplFileObjectTest, PathsWithBackslashesAndAnotherCase) {
  fs::create_directories(Dir / "Sub");
  Put("Sub/Data.TXT", "hello");
  auto file = TQplFileObject::OpenFile(&FileClass, Wide(Dir.string()) + u"\\sub\\data.txt", tfkAnsi, 0);
  EXPECT_EQ(file->ReadLine(), u"hello");
  EXPECT_TRUE(TQplFileObject::FileExists(Wide(Dir.string()) + u"\\SUB\\DATA.txt"));
  EXPECT_TRUE(TQplFileObject::DirectoryExists(Wide(Dir.string()) + u"\\sub"));
  EXPECT_FALSE(TQplFileObject::FileExists(u""));
  EXPECT_FALSE(TQplFileObject::DirectoryExists(u""));
  // Creates the missing parent x along with y, below the existing Sub.
  EXPECT_TRUE(TQplFileObject::CreateDirectory(Wide(Dir.string()) + u"\\sub\\x\\y"));
  EXPECT_TRUE(fs::is_directory(Dir / "Sub" / "x" / "y")) << "the existing folder in its own case";
  // Erasing is refused while this process has the file open, works once it is closed, and returns
  // false again when the file is gone.
  EXPECT_FALSE(TQplFileObject::EraseFile(Wide(Dir.string()) + u"/SUB/data.txt")) << "open here";
  file->Close();
  EXPECT_TRUE(TQplFileObject::EraseFile(Wide(Dir.string()) + u"/SUB/data.txt"));
  EXPECT_FALSE(fs::exists(Dir / "Sub" / "Data.TXT"));
  EXPECT_FALSE(TQplFileObject::EraseFile(Wide(Dir.string()) + u"/SUB/data.txt"));
}

TEST_F(QplFileObjectTest, MemoryFiles) {
  TQplMemoryFiles& files = FileClass.MemoryFiles();
  // A new file class starts with one memory file, RamText, which is found in any case.
  EXPECT_EQ(files.Count(), 1);
  ASSERT_NE(files.Find(u"RAMTEXT"), nullptr);
  auto writer = TQplFileObject::OpenMemoryFile(&FileClass, u"ramtext", tfkUnicode, 1);
  writer->WriteLine(u"eins");
  writer->WriteString(u"zwei");
  // "eins" with CR LF is 6 characters or 12 bytes, and "zwei" without a line end adds 8, which
  // makes 20.
  EXPECT_EQ(files.Find(u"RamText")->GetSize(), 20);
  writer->Close();
  EXPECT_NE(files.Find(u"RamText"), nullptr) << "closing keeps the memory file";
  auto reader = TQplFileObject::OpenMemoryFile(&FileClass, u"RamText", tfkUnicode, 0);
  EXPECT_EQ(reader->ReadLine(), u"eins");
  EXPECT_EQ(reader->ReadLine(), u"zwei");
  EXPECT_TRUE(reader->IsEndOfFile());
  // An unknown memory file name doesn't throw as a missing disk file does; it yields an object
  // that isn't open.
  auto unknown = TQplFileObject::OpenMemoryFile(&FileClass, u"Other", tfkUnicode, 0);
  EXPECT_FALSE(unknown->IsOpen());
  EXPECT_EQ(EngineCode([&] { unknown->ReadLine(); }), 133);
  reader->Close();
  files.EraseAll();
  EXPECT_EQ(files.Count(), 0);
  EXPECT_EQ(files.Find(u"RamText"), nullptr);
}

// ---------------------------------------------------------------------------
// From programs

class QplFileProgramTest : public QplFileObjectTest {
 protected:
  QplFileProgramTest() {
    // Compiler and Context already hold pointers to Library at this point, so the registration
    // fills the library they use, before any test compiles.
    RegisterSystemLibrary(Library);
    Environment.SetLanguages({tlnGerman, tlnEnglish});
  }

  // Sources are written with plain line feeds and get CR LF here before they are compiled as the
  // unit main.qpl.
  void Compile(const String& Source) {
    String text;
    for (const char16_t c : Source) text += c == u'\n' ? String(u"\r\n") : String(1, c);
    TQplUnitList units;
    units.Add({u"main.qpl", u"", u"", text});
    Compiler.Compile(units, u"", &Environment, Program);
  }
  // Engine errors in the program don't leave Run as exceptions; tests read them from LastErrorCode
  // afterwards.
  void Run(const String& Name = u"main") {
    Interpreter.StartProcedure(Name, &Context, &Program, u"main");
    Interpreter.Run(tdmRun);
  }
  String Text(const std::string& Name) { return u"'" + Path(Name) + u"'"; }
  // The index follows the order of the vardef declarations, starting at 0.
  TQplVariable& Global(int32_t Index) { return *Program.GetModule(0)->GetVariable(Index); }
  String GlobalText(int32_t Index) {
    return Global(Index).DataType()->GetWideString(*Global(Index).GetDataValuePtr());
  }
  int64_t GlobalInteger(int32_t Index) {
    return Global(Index).DataType()->GetInteger(*Global(Index).GetDataValuePtr());
  }

  // Declared ahead of the members that take its address, so it is built before them and destroyed
  // after them.
  TQplLibrary Library;
  TQplDbEnvironment Environment{&Library, nullptr};
  TQplCompiler Compiler{&Environment};
  TQPlProgram Program;
  TQplContext Context{&Library, nullptr};
  TQplInterpreter Interpreter;
};

TEST_F(QplFileProgramTest, WriteAndReadInBothLanguages) {
  // The variables are numbered f 0, d 1, a 2, b 3, c 4, e1 5 and e2 6. The variable d is declared
  // with the German type name yet calls both German and English methods.
  Compile(u"vardef f: File; vardef d: Datei; vardef a, b, c: string; vardef e1, e2: boolean;\n"
          u"procedure main\n"
          u"f := CreateFile(" + Text("u.txt") + u", FileType.Unicode);\n"
          u"f.WriteLine('erste');\nf.WriteString('zwei');\nf.Close;\n"
          u"d := DateiÖffnen(" + Text("u.txt") + u", DateiTyp.Unicode, DateiZugriff.Lesen);\n"
          u"a := d.ZeileLesen;\ne1 := d.IstDateiEnde;\nb := d.ZeichenLesen;\nc := d.ReadLine;\n"
          u"e2 := d.IsEndOfFile;\nd.Schließen;\nendproc;");
  Run();
  EXPECT_EQ(Interpreter.LastErrorCode(), 0) << Utf8(Interpreter.LastErrorMessage());
  EXPECT_EQ(Hex(Get("u.txt")), "65 00 72 00 73 00 74 00 65 00 0D 00 0A 00 7A 00 77 00 65 00 69 00");
  EXPECT_EQ(GlobalText(2), u"erste");
  EXPECT_EQ(GlobalText(3), u"z");
  EXPECT_EQ(GlobalText(4), u"wei");
  // After the first line "zwei" is still unread, so e1 is false; e2 is taken after "z" and "wei"
  // have used it up.
  EXPECT_EQ(GlobalInteger(5), 0);
  EXPECT_EQ(GlobalInteger(6), 1);
}

TEST_F(QplFileProgramTest, ReadingPastTheEndRaisesTwoInTheProgram) {
  Put("one", "x");
  Compile(u"vardef f: File; vardef s, t: string;\nprocedure main\n"
          u"f := OpenFile(" + Text("one") + u", FileType.Ansi, FileAccess.Read);\n"
          u"s := f.ReadLine;\nt := f.ReadLine;\nendproc;");
  Run();
  EXPECT_EQ(Interpreter.LastErrorCode(), 2);
  // The assignment before the failing read keeps its value.
  EXPECT_EQ(GlobalText(1), u"x");
}

TEST_F(QplFileProgramTest, OpenFailureIsAStreamError) {
  Compile(u"vardef f: File;\nprocedure main\n"
          u"f := OpenFile(" + Text("none") + u", FileType.Ansi, FileAccess.Read);\nendproc;");
  // A stream error passes through the interpreter to the C++ caller, unlike the engine errors
  // above.
  EXPECT_THROW(Run(), platform::rtl::EFOpenError);
}

TEST_F(QplFileProgramTest, FilesCloseWhenTheirRunEnds) {
  Put("keep", "x");
  // Taken after Put has closed its stream, so only files opened by the program can change the
  // count.
  const int before = OpenDescriptors();
  Compile(u"vardef f, g: File; vardef s: string;\nprocedure main\n"
          u"f := OpenFile(" + Text("keep") + u", FileType.Ansi, FileAccess.Read);\n"
          u"g := CreateFile(" + Text("new") + u", FileType.Ansi);\nendproc;\n"
          u"procedure later\ns := f.ReadLine;\nendproc;");
  for (int i = 0; i < 3; ++i) Run();
  EXPECT_EQ(OpenDescriptors(), before) << "no descriptor outlives its run";
  // Three runs with two files each give 6 objects: the objects stay registered although their
  // files are closed.
  EXPECT_EQ(Interpreter.RunObjects().Count(), 6);
  // The global f still refers to the object from the last run of main, so the read meets a closed
  // file rather than an empty variable.
  Run(u"later");
  EXPECT_EQ(Interpreter.LastErrorCode(), 133) << "a file of an ended run is closed";

  // An evaluation's files close with it.
  AnsiString tokens;
  Compiler.CompileScalarExpression(0, u"OpenFile(" + Text("keep") + u", FileType.Ansi, FileAccess.Read).ReadChar",
                                   &Environment, nullptr, tokens, {}, 0);
  TQvlDataValue value;
  const TQvlDataType* text = TQvlDataType::GetQuorvelPLDataType(kQvlTypeWideString);
  Interpreter.EvaluateScalarExpression(0, tokens, &Context, value, text);
  EXPECT_EQ(text->GetWideString(value), u"x");
  // Releases what the value holds; the text has to be read before this.
  text->DoneValue(value);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(QplFileProgramTest, FileTypeOrAccessOutOfRangeRaisesFortyThree) {
  Put("f", "x");
  // Each call has one argument out of range: file types 0, 5 and 9, and access 3 beside the valid
  // type 1.
  for (const String& call : {u"OpenFile(" + Text("f") + u", 0, 0)", u"OpenFile(" + Text("f") + u", 5, 0)",
                             u"OpenFile(" + Text("f") + u", 1, 3)", u"CreateFile(" + Text("g") + u", 9)"}) {
    SCOPED_TRACE(Utf8(call));
    // Program is shared by all passes, so the module of the previous one is removed before
    // compiling again.
    Program.Clear();
    Compile(u"vardef f: File;\nprocedure main\nf := " + call + u";\nendproc;");
    TQplInterpreter interpreter;  // the last error stays from run to run
    interpreter.StartProcedure(u"main", &Context, &Program, u"main");
    interpreter.Run(tdmRun);
    EXPECT_EQ(interpreter.LastErrorCode(), 43);
  }
  // The type is checked before the disk is touched, so the refused CreateFile leaves no empty file
  // behind.
  EXPECT_FALSE(fs::exists(Dir / "g"));
}

}  // namespace file_object
}  // namespace
}  // namespace engine
