// The procedural language's compiler: units, declarations, statements,
// report jobs, conditions, expressions, calls and the editor services.

#include "engine/sql/pl/QplCompiler.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "engine/sql/pl/QplClass.h"
#include "engine/sql/pl/QplLibrary.h"
#include "engine/sql/pl/QvlLiteralReader.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/types/QvlEnumType.h"

namespace engine {

using T = TQplTokenType;
using platform::rtl::Exception;
using platform::rtl::SameText;

namespace {

// Looks the type up by its column type code. The types come as plain pointers that no caller here
// frees, so they can be kept in FLastDataType and in the program.
const TQvlDataType* PlType(int16_t ColumnType) {
  return TQvlDataType::GetQuorvelPLDataType(ColumnType);
}
const TQvlDataType* IntegerType() { return PlType(kQvlTypeInt64); }
const TQvlDataType* BooleanType() { return PlType(kQvlTypeBoolean); }
const TQvlDataType* StringType() { return PlType(kQvlTypeWideString); }

// False for no type and for each class type. The class test comes before the column type is read,
// so an object reference can't pass as an integer. Indexes, for variables and the selector of
// Choice depend on this check.
bool IsIntegerType(const TQvlDataType* DataType) {
  if (DataType == nullptr || dynamic_cast<const TQplClass*>(DataType) != nullptr) return false;
  const int16_t code = DataType->ColumnType();
  return code == kQvlTypeInt64 || code == kQvlTypeLongInt || code == kQvlTypeInt16 ||
         code == kQvlTypeByte;
}

// Accepts a missing type and gives an empty name, because error texts are built from
// FLastDataType, which is null after a call of a procedure without a result.
String QplName(const TQvlDataType* DataType) {
  return DataType != nullptr ? DataType->GetQplName() : String();
}

bool SameUnitName(StringView A, StringView B) { return CompareNamesBuiltIn(A, B) == 0; }

// A value owned by its type for the length of a scope.
struct TScopedValue {
  // Type may be null at first and be set later, as CompileNumber does: while it is null the
  // destructor leaves Value alone, so a failed read releases nothing.
  explicit TScopedValue(const TQvlDataType* DataType) : Type(DataType) {}
  ~TScopedValue() {
    if (Type != nullptr) Type->DoneValue(Value);
  }
  // Not copyable, since two copies would each call DoneValue on the same value.
  TScopedValue(const TScopedValue&) = delete;
  TScopedValue& operator=(const TScopedValue&) = delete;
  const TQvlDataType* Type;
  TQvlDataValue Value{};
};

String ReadUnitFile(const String& Path) {
  // Binary mode keeps CR LF as two characters. PositionOf and LineAndCharOf count both, so a
  // text-mode read that merged them would shift each position after the first line. The bytes are
  // taken as code page 1252. A file that can't be opened raises an exception with its path.
  std::ifstream file(platform::rtl::StringToUtf8(Path), std::ios::binary);
  if (!file) throw Exception(platform::rtl::Format(u"Cannot open file \"%s\"", {Path}));
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return platform::rtl::AnsiToString(bytes, platform::rtl::kCodePage1252);
}

// The file name without folder; "\" separates folders like "/".
String FileNameOf(const String& Path) {
  const size_t slash = Path.find_last_of(u"/\\");
  return slash == String::npos ? Path : Path.substr(slash + 1);
}

String ExtensionOf(const String& Path) {
  // The folder is cut off first, so a dot in a folder name doesn't count: "v1.2/Sales" has no
  // extension. The result includes the dot, which is why CompileUnit compares with ".job".
  const String name = FileNameOf(Path);
  const size_t dot = name.rfind(u'.');
  return dot == String::npos ? String() : name.substr(dot);
}

String UnitNameOf(const String& Path) {
  String name = FileNameOf(Path);
  // Cuts at the last dot, so "jobs/Sales.North.job" gives "Sales.North". A name without a dot
  // stays whole.
  const size_t dot = name.rfind(u'.');
  if (dot != String::npos) name.resize(dot);
  return name;
}

bool AtLineBreak(const String& Text, size_t I) {
  return Text[I] == u'\r' || Text[I] == u'\n';
}

// Skips the line break at I (CR LF, CR or LF); returns the index after it.
size_t SkipLineBreak(const String& Text, size_t I) {
  // The caller must stand on a line break. CR LF counts as one break, otherwise each such line
  // would be counted twice.
  if (Text[I] == u'\r' && I + 1 < Text.size() && Text[I + 1] == u'\n') return I + 2;
  return I + 1;
}

// 1-based source position of (LineNo, CharNo); 0 outside the text.
int32_t PositionOf(const String& Text, int32_t LineNo, int32_t CharNo) {
  if (LineNo < 1 || CharNo < 1) return 0;
  size_t i = 0;
  for (int32_t line = 1; line < LineNo; ++line) {
    while (i < Text.size() && !AtLineBreak(Text, i)) ++i;
    if (i >= Text.size()) return 0;
    i = SkipLineBreak(Text, i);
  }
  const size_t pos = i + static_cast<size_t>(CharNo - 1);
  return pos <= Text.size() ? static_cast<int32_t>(pos + 1) : 0;
}

void LineAndCharOf(const String& Text, int32_t Position, int32_t& LineNo, int32_t& CharNo) {
  LineNo = 1;
  size_t lineStart = 0;
  size_t i = 0;
  const size_t target = static_cast<size_t>(std::max(Position, 1) - 1);
  while (i < target && i < Text.size()) {
    if (AtLineBreak(Text, i)) {
      i = SkipLineBreak(Text, i);
      ++LineNo;
      lineStart = i;
    } else {
      ++i;
    }
  }
  CharNo = static_cast<int32_t>(target - lineStart) + 1;
}

// One language in common is enough; two empty sets never meet.
bool Meets(TQplLanguages A, TQplLanguages B) { return (A.Bits() & B.Bits()) != 0; }

// Statement keywords end the assignment look-ahead.
bool EndsLookAhead(T Token) {
  // The end of the text and the breaking symbol of code completion are in the list too, so the
  // scan in IsAssignmentAhead stops on unfinished code. A ";" ends it at any bracket depth.
  switch (Token) {
    case T::tptNone: case T::tptBreakingSymbol: case T::tptSemicolon: case T::tptProcedure: case T::tptEndProcedure:
    case T::tptVarDef: case T::tptEnd: case T::tptIf: case T::tptThen: case T::tptElse:
    case T::tptElseif: case T::tptWhile: case T::tptRepeat: case T::tptUntil: case T::tptFor:
    case T::tptTo: case T::tptNext: case T::tptTry: case T::tptExcept: case T::tptFinally:
    case T::tptUpdate: case T::tptSelect:
      return true;
    default:
      return false;
  }
}

// Band keywords in the order a job must keep; -1 for other tokens.
int BandRank(T Token) {
  // The result is also the index into kBandKinds, so both must keep the same order. CompileJob
  // relies on the numbers rising from band to band and on -1 being below every real rank.
  switch (Token) {
    case T::tptPrologue: return 0;
    case T::tptHeader: return 1;
    case T::tptData: return 2;
    case T::tptFooter: return 3;
    case T::tptEpilogue: return 4;
    default: return -1;
  }
}

constexpr TQplBandKind kBandKinds[] = {takPrologue, takPageHeader, takData, takPageFooter,
                                       takEpilogue};

}  // namespace

// ---------------------------------------------------------------------------
// Guards

// Sets up a public operation and detaches program and environment at its
// end, also after an error.
class TQplCompiler::TSetUp {
 public:
  // Resets all state that an earlier operation may have left, also one that ended with an error:
  // nesting depth, restricted count, saved types and procedure positions. FUnitNumber 0 stays in
  // force for stand-alone expressions and blocks, so their statement markers carry unit 0.
  TSetUp(TQplCompiler& Compiler, uint16_t ClassId, TQplDbEnvironment* Environment,
         uint8_t Options, TQPlProgram* QplProgram)
      : FCompiler(Compiler) {
    FCompiler.FActiveClassId = ClassId;
    FCompiler.FEnvironment = Environment;
    FCompiler.FOptions = Options;
    FCompiler.FProgram = QplProgram;
    FCompiler.FLastDataType = nullptr;
    FCompiler.FSaveLastDataType.clear();
    FCompiler.FUnitNumber = 0;
    FCompiler.FDepth = 0;
    FCompiler.FRestricted = 0;
    FCompiler.FInProcedure = false;
    FCompiler.FLastRefOpAddress = 0;
    FCompiler.FProcedurePositions.clear();
  }
  ~TSetUp() {
    // The program belongs to the caller or is a local of the operation, so the pointer must not
    // outlive it. With FProgram null, ActiveModule() and ActiveProcedure() answer null.
    FCompiler.FProgram = nullptr;
    // Back to the environment given at construction. ParseDataType, ParseParameterList and
    // IsSameScalarExpression take FEnvironment as it stands between operations and rely on this.
    FCompiler.FEnvironment = FCompiler.FOwnEnvironment;
    FCompiler.FScanner->Initialize(String(), String());
    FCompiler.FOptions = 0;
    FCompiler.FActiveClassId = 0;
    FCompiler.FInProcedure = false;
  }
  TSetUp(const TSetUp&) = delete;
  TSetUp& operator=(const TSetUp&) = delete;

 private:
  TQplCompiler& FCompiler;
};

// One level of nesting; too many raise message 60.
class TQplCompiler::TNesting {
 public:
  explicit TNesting(TQplCompiler& Compiler) : FCompiler(Compiler) {
    // The check comes before the increment: when it throws, the constructor hasn't finished and
    // the destructor doesn't run, so the depth must not have been raised yet. The limit turns
    // deeply nested source into a message before the recursive methods use up the call stack.
    if (FCompiler.FDepth >= kQplMaxNestingDepth) FCompiler.Fail(kMsgNestedTooDeep, {});
    ++FCompiler.FDepth;
  }
  ~TNesting() { --FCompiler.FDepth; }
  TNesting(const TNesting&) = delete;
  TNesting& operator=(const TNesting&) = delete;

 private:
  TQplCompiler& FCompiler;
};

namespace {

// Counts a scope up and down (restricted conditions, procedure bodies).
class TScopeCount {
 public:
  // A counter and not a flag, so that scopes may nest: the inner one's end leaves the outer one in
  // force. The destructor lowers it after an error as well.
  explicit TScopeCount(int32_t& Counter) : FCounter(Counter) { ++FCounter; }
  ~TScopeCount() { --FCounter; }
  TScopeCount(const TScopeCount&) = delete;
  TScopeCount& operator=(const TScopeCount&) = delete;

 private:
  int32_t& FCounter;
};

}  // namespace

// ---------------------------------------------------------------------------
// Creation and helpers

TQplCompiler::TQplCompiler(TQplDbEnvironment* Environment)
    : FScanner(std::make_unique<TQPlScanner>()),
      FEnvironment(Environment),
      FOwnEnvironment(Environment) {}

TQplCompiler::~TQplCompiler() = default;

// Null without an environment; callers test this before they look up classes or enumerations.
TQplLibrary* TQplCompiler::Library() const {
  return FEnvironment != nullptr ? FEnvironment->Library() : nullptr;
}

TQplModule* TQplCompiler::ActiveModule() const {
  return FProgram != nullptr ? FProgram->ActiveModule() : nullptr;
}

TQplProcedure* TQplCompiler::ActiveProcedure() const {
  // FInProcedure decides, not the program alone: outside a procedure body the answer is null, so
  // global code can't reach the locals of a procedure compiled before.
  return FInProcedure && FProgram != nullptr ? FProgram->ActiveProcedure() : nullptr;
}

TQplCompiler::TSourcePoint TQplCompiler::Here() const {
  // Works out where the token's line begins from the token's position and its column: position 45
  // at column 5 gives line start 41. Take the point before reading on if an error is to show the
  // start of a construct and not the token after it.
  return {FScanner->CurrentTokenPosition() - FScanner->SourceCharNo() + 1, FScanner->TokenLineNo(),
          FScanner->SourceCharNo()};
}

void TQplCompiler::Fail(const TSourcePoint& At, int16_t Code,
                        platform::rtl::FormatArgs Args) const {
  // Copies the text of the line at which the point was taken into the error, since the scanner's
  // source is cleared when the operation ends. The start is clamped to the source, so a point
  // outside it gives an empty line and not an out-of-range access.
  const String& source = FScanner->SourceCode();
  const size_t start = static_cast<size_t>(std::max(At.LineStart, 1) - 1);
  size_t end = std::min(start, source.size());
  while (end < source.size() && source[end] != u'\r' && source[end] != u'\n') ++end;
  throw EQvlCompilerError(Code, FScanner->SourceUnitName(),
                          source.substr(std::min(start, source.size()), end - std::min(start, source.size())),
                          At.LineNo, At.CharNo, Args);
}

void TQplCompiler::FailExpected(const String& Expected) const {
  throw FScanner->CreateUnexpectedTokenException(Expected);
}

void TQplCompiler::NotifyReference(TQplVariable* Variable, TQplProcedure* QplProcedure) {
  // Called while the referenced name is still the current token, because its position and text are
  // passed on; call it before Next(). The unit reported is the last one added, which is the one
  // being compiled. One of Variable and QplProcedure is null.
  if (!FOnSymbolReferenced) return;
  TQplUnit* unit =
      FProgram != nullptr && FProgram->UnitCount() > 0
          ? FProgram->GetUnit(FProgram->UnitCount() - 1)
          : nullptr;
  FOnSymbolReferenced(unit, FScanner->CurrentTokenPosition(), Text(), Variable, QplProcedure);
}

void TQplCompiler::AppendInteger(int64_t Value) {
  // Goes through the 64-bit integer type, the same one that CompileType gives for Integer.
  // FLastDataType isn't touched, so a caller that uses the number as an expression's value must
  // set it.
  FProgram->AppendInt64Value(IntegerType(), true, Value);
}

void TQplCompiler::AppendDefaultLiteral(const TQvlDataType* DataType) {
  // Classes have no literal to store; an empty item stands for the missing object. For other types
  // the default value is built, appended and then released by TScopedValue.
  if (dynamic_cast<const TQplClass*>(DataType) != nullptr) {
    FProgram->AppendPCode(kQplOpPushEmpty);
    return;
  }
  TScopedValue value(DataType);
  DataType->GetDefault(value.Value);
  FProgram->AppendLiteralValue(DataType, value.Value);
}

void TQplCompiler::SaveState() {
  // Scanner, program and last type are saved together as one level. Every SaveState must be
  // followed by exactly one RestoreState or ClearState, also when the look-ahead throws; otherwise
  // the stacks of the three get out of step.
  FScanner->SaveState();
  FProgram->SaveState();
  FSaveLastDataType.push_back(FLastDataType);
}

void TQplCompiler::RestoreState() {
  FScanner->RestoreState();
  FProgram->RestoreState();
  FLastDataType = FSaveLastDataType.back();
  FSaveLastDataType.pop_back();
  // The remembered operation may lie in code that has just been taken back, and CompileArguments
  // would patch a word at that address.
  FLastRefOpAddress = 0;
}

void TQplCompiler::ClearState() {
  // Ends a look-ahead that turned out right: the saved level is dropped, while the scanner, the
  // code and the last type stay where they are now.
  FScanner->ClearState();
  FProgram->ClearState();
  FSaveLastDataType.pop_back();
}

void TQplCompiler::CheckPure(const TQplProcedure& Procedure) {
  // Applies when the caller compiled with kQplCompilePure, and concerns library members marked
  // with cmaSideEffect. Procedures of a module don't pass through this check.
  if ((FOptions & kQplCompilePure) != 0 && Procedure.Attributes().Contains(cmaSideEffect))
    Fail(kMsgCommandNotAllowedHere, {Procedure.Name()});
}

void TQplCompiler::CheckRestricted() {
  // In a restricted condition calls, indexed variables and Choice are refused; literals, columns,
  // enumeration values and plain variables remain. FRestricted is raised by the table loop for its
  // condition and by select for the whole statement.
  if (FRestricted > 0) Fail(kMsgExpressionSyntax, {Text()});
}

// ---------------------------------------------------------------------------
// Public operations

void TQplCompiler::Compile(const TQplUnitList& UnitList, const String& /*SearchPath*/,
                           TQplDbEnvironment* Environment, TQPlProgram& QplProgram) {
  // All units go into the one program, in list order and under one set-up. The first error ends
  // the run, and the units compiled until then stay in the program.
  TSetUp setUp(*this, 0, Environment, 0, &QplProgram);
  for (const TQplUnitRecord& record : UnitList) CompileUnit(record);
}

void TQplCompiler::Compile(const TQplUnitList& UnitList, const String& SearchPath,
                           IQplDbEnvironment* Environment, IQplProgram& Program) {
  // The interface overload works with the engine's own program class alone; another implementation
  // raises an internal error. An environment of another class becomes null, and names that need
  // one are then not found.
  auto* program = dynamic_cast<TQPlProgram*>(&Program);
  if (program == nullptr) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  Compile(UnitList, SearchPath, dynamic_cast<TQplDbEnvironment*>(Environment), *program);
}

const TQvlDataType* TQplCompiler::CompileScalarExpression(
    uint16_t ClassId, const String& Source, TQplDbEnvironment* Environment,
    TQPlProgram* QplProgram, AnsiString& Tokens, const TQvlRltnIdxSet& /*UsedRltns*/,
    uint8_t Options) {
  TQPlProgram temporary;
  TQPlProgram* program = QplProgram != nullptr ? QplProgram : &temporary;
  // The code is appended to the caller's program, copied out as Tokens and cut off again, so the
  // caller gets the bytes while the program's code keeps its size. If the program held 100 bytes,
  // the copy starts at offset 100.
  const int32_t start = program->Size();
  // The given program gets its size back, also after an error.
  struct TCut {
    TQPlProgram* Program;
    int32_t Size;
    ~TCut() { Program->CutCode(Size); }
  } cut{program, start};
  TSetUp setUp(*this, ClassId, Environment, Options, program);
  FScanner->Initialize(Source, String());
  Next();
  CompileExpression();
  // The expression must use up the whole source; "A + 1 B" is an error and not the expression "A +
  // 1".
  FScanner->CheckTokenType(T::tptNone);
  Tokens = program->TokenStream().substr(static_cast<size_t>(start));
  // Null when the expression has no known type, for example a call of a procedure without a
  // result.
  return FLastDataType;
}

AnsiString TQplCompiler::CompileBooleanExpression(uint16_t ClassId, const String& Source,
                                                  TQplDbEnvironment* Environment, uint8_t Options,
                                                  const TQvlRltnIdxSet& /*UsedRltns*/) {
  // The code is built in a program of its own, so the jumps of "and" and "or" hold addresses
  // counted from the start of the returned stream.
  TQPlProgram temporary;
  TSetUp setUp(*this, ClassId, Environment, Options, &temporary);
  FScanner->Initialize(Source, String());
  Next();
  CompileCondition();
  FScanner->CheckTokenType(T::tptNone);
  return temporary.TokenStream();
}

void TQplCompiler::CompileBlock(uint16_t ClassId, const String& Source,
                                TQplDbEnvironment* Environment, TQPlProgram* QplProgram,
                                AnsiString& Tokens, const TQvlRltnIdxSet& /*UsedRltns*/) {
  TQPlProgram temporary;
  TQPlProgram* program = QplProgram != nullptr ? QplProgram : &temporary;
  const int32_t start = program->Size();
  // Declared before the set-up, so it runs after the compiler has let go of the program, and also
  // when compiling fails.
  struct TCut {
    TQPlProgram* Program;
    int32_t Size;
    ~TCut() { Program->CutCode(Size); }
  } cut{program, start};
  TSetUp setUp(*this, ClassId, Environment, 0, program);
  FScanner->Initialize(Source, String());
  Next();
  // No terminators: the statements run to the end of the text. A block isn't a procedure, so
  // ActiveProcedure() is null and a vardef in it fails in CompileDeclaration.
  CompileStatements({});
  FScanner->CheckTokenType(T::tptNone);
  Tokens = program->TokenStream().substr(static_cast<size_t>(start));
}

void TQplCompiler::CompileBlock(int32_t ClassId, const String& Source,
                                const TQvlRltnIdxSet& UsedRltns, AnsiString& Tokens,
                                IQplProgram* Program, IQplDbEnvironment* Environment) {
  // A null program, or one of another class, becomes null here, and the called overload then
  // compiles into a temporary one.
  CompileBlock(static_cast<uint16_t>(ClassId), Source,
               dynamic_cast<TQplDbEnvironment*>(Environment), dynamic_cast<TQPlProgram*>(Program),
               Tokens, UsedRltns);
}

const TQvlDataType* TQplCompiler::ValidateScalarExpression(uint16_t ClassId,
                                                           TQplDbEnvironment* Environment,
                                                           const String& Expression) {
  AnsiString tokens;
  return CompileScalarExpression(ClassId, Expression, Environment, nullptr, tokens, {});
}

bool TQplCompiler::IsSameScalarExpression(uint16_t ClassId, const String& Expression1,
                                          const String& Expression2) {
  AnsiString tokens1;
  AnsiString tokens2;
  // Compares the compiled code and not the text, so blanks that the scanner skips make no
  // difference. There is no algebra in it: "A + B" and "B + A" give different code and count as
  // different. An expression that doesn't compile raises its error here.
  CompileScalarExpression(ClassId, Expression1, FEnvironment, nullptr, tokens1, {});
  CompileScalarExpression(ClassId, Expression2, FEnvironment, nullptr, tokens2, {});
  return tokens1 == tokens2;
}

const TQvlDataType* TQplCompiler::ParseDataType(const String& SourceCode) {
  TQPlProgram temporary;
  TSetUp setUp(*this, 0, FEnvironment, 0, &temporary);
  FScanner->Initialize(SourceCode, String());
  Next();
  const TQvlDataType* type = CompileType();
  FScanner->CheckTokenType(T::tptNone);
  return type;
}

TQplParameterList TQplCompiler::ParseParameterList(const String& SourceCode) {
  TQPlProgram temporary;
  TSetUp setUp(*this, 0, FEnvironment, 0, &temporary);
  FScanner->Initialize(SourceCode, String());
  Next();
  TQplParameterList list;
  // An empty text is a valid, empty list. Outside a procedure header there are no parentheses, so
  // the groups must reach to the end of the text.
  if (!Is(T::tptNone)) CompileParameterGroups(list);
  FScanner->CheckTokenType(T::tptNone);
  return list;
}

void TQplCompiler::RetrievePotentialSymbols(int32_t LineNo, int32_t CharNo,
                                            TQplLanguages Languages,
                                            std::vector<TQplSymbol>& Symbols,
                                            const String& Source,
                                            TQplDbEnvironment* Environment,
                                            TQPlProgram& QplProgram) {
  TSetUp setUp(*this, 0, Environment, 0, &QplProgram);
  // Takes the breaking symbol off the scanner again. The scanner lives as long as the compiler,
  // and the next operation would otherwise stop at the same line and column.
  struct TBreakOff {
    TQPlScanner& Scanner;
    ~TBreakOff() { Scanner.SetBreakingSymbol(0, 0); }
  } breakOff{*FScanner};
  FScanner->Initialize(Source, String());
  FScanner->SetBreakingSymbol(LineNo, CharNo);
  // An unnamed module must exist before compiling starts, because declarations and procedures are
  // added to the active module.
  QplProgram.AddUnit(std::make_unique<TQplModule>(String(), String()));
  FUnitNumber = QplProgram.UnitCount();
  TQplLibrary* library = Library();
  auto addMembers = [&](const TQplClass* Class, bool Static) {
    if (Class == nullptr) return;
    for (int32_t i = 0; i < Class->MemberCount(); ++i) {
      const TQplProcedure* member = Class->GetMember(i);
      if (member != nullptr && member->Attributes().Contains(cmaStatic) == Static &&
          Meets(member->Languages(), Languages))
        Symbols.push_back({member->Name(), member, nullptr});
    }
  };
  try {
    // Completion works through errors: compiling runs into the breaking symbol, and the exception
    // raised there tells what could have stood at that place. If compiling ends without an
    // exception, the symbol list stays as it was.
    CompileModule();
  } catch (const EQplMemberExpected& e) {
    // A static place is the start of an expression: the enumeration that a parameter expects, the
    // procedures compiled so far, the static members of the active class and those of the default
    // classes are offered. The other case is a place after an object and ".", where the non-static
    // members of its class fit.
    if (e.Static()) {
      if (auto* enumType = dynamic_cast<const TQvlEnumType*>(e.ExpectedDataType()))
        Symbols.push_back({enumType->Name(), nullptr, enumType});
      for (int32_t u = 0; u < QplProgram.UnitCount(); ++u) {
        auto* module = dynamic_cast<TQplModule*>(QplProgram.GetUnit(u));
        for (int32_t p = 0; module != nullptr && p < module->ProcedureCount(); ++p) {
          const TQplProcedure* procedure = module->GetProcedure(p);
          if (Meets(procedure->Languages(), Languages))
            Symbols.push_back({procedure->Name(), procedure, nullptr});
        }
      }
      if (library != nullptr) {
        if (e.ClassId() > 0) addMembers(library->GetClass(e.ClassId()), true);
        for (int32_t id = 1; id <= library->MaxClassId(); ++id) {
          const TQplClass* cls = library->GetClass(id);
          if (cls != nullptr && cls->IsDefault()) addMembers(cls, true);
        }
      }
    } else if (library != nullptr) {
      addMembers(library->GetClass(e.ClassId()), false);
    }
  } catch (const EQplUnexpectedToken&) {
    throw EQvlEngine(kMsgExpressionSyntax, u"An dieser Stelle wird keine Elementauswahl angeboten.");
  }
}

String TQplCompiler::FindSymbolDefinition(const TQplUnitList& UnitList, const String& SearchPath,
                                          TQplDbEnvironment* Environment,
                                          const String& SymbolUnitName, int32_t SymbolLineNo,
                                          int32_t SymbolCharNo, String& DefUnitName,
                                          int32_t& DefLineNo, int32_t& DefCharNo) {
  DefUnitName.clear();
  DefLineNo = 0;
  DefCharNo = 0;
  const TQplUnitRecord* record = nullptr;
  // There is no break, so of several matching records the last one counts. A record matches by its
  // unit name, compared as names are, or by its exact path.
  for (const TQplUnitRecord& r : UnitList)
    if (SameUnitName(UnitNameOf(r.FilePath), SymbolUnitName) || r.FilePath == SymbolUnitName)
      record = &r;
  if (record == nullptr) return DefUnitName;
  const String text = record->Source.empty() ? ReadUnitFile(record->FilePath) : record->Source;

  // The request is kept in fields because the callback below compares it with each reference while
  // the units are compiled.
  FDefinitionUnitGiven = UnitNameOf(record->FilePath);
  FDefinitionPositionGiven = PositionOf(text, SymbolLineNo, SymbolCharNo);
  FDefinitionUnitFound.clear();
  FDefinitionPositionFound = 0;
  if (FDefinitionPositionGiven == 0) return DefUnitName;

  TQplSymbolReferencedProc saved = std::move(FOnSymbolReferenced);
  // The callback of the owner comes back on every way out, including an exception that the catch
  // below doesn't take. The replacement must not stay, since it would keep writing to the
  // FDefinition fields.
  struct TRestore {
    TQplSymbolReferencedProc& Target;
    TQplSymbolReferencedProc& Saved;
    ~TRestore() { Target = std::move(Saved); }
  } restore{FOnSymbolReferenced, saved};
  FOnSymbolReferenced = [this](TQplUnit* Unit, int32_t Position, const String& Symbol,
                               TQplVariable* Variable, TQplProcedure* QplProcedure) {
    if (Unit == nullptr || !SameUnitName(Unit->Name(), FDefinitionUnitGiven)) return;
    // Both ends count, so a caret right after the name still hits it: a name of 5 characters at
    // position 10 answers to 10 up to 15.
    if (FDefinitionPositionGiven < Position ||
        FDefinitionPositionGiven > Position + static_cast<int32_t>(Symbol.size()))
      return;
    if (Variable != nullptr) {
      FDefinitionUnitFound = Unit->Name();
      // A variable's address is the source position of its name, set by CompileDeclaration or
      // CompileParameterGroups. A procedure's address is a code address, so its source position is
      // kept apart in FProcedurePositions. Library procedures aren't in that map and give no
      // result.
      FDefinitionPositionFound = Variable->Address();
    } else if (const auto it = FProcedurePositions.find(QplProcedure);
               it != FProcedurePositions.end()) {
      FDefinitionUnitFound = Unit->Name();
      FDefinitionPositionFound = it->second;
    }
  };
  TQPlProgram temporary;
  try {
    Compile(UnitList, SearchPath, Environment, temporary);
  } catch (const Exception&) {
    // An editor asks about code that may not compile to its end; what was
    // found before the error stands.
  }
  if (FDefinitionPositionFound > 0) {
    DefUnitName = FDefinitionUnitFound;
    // The lookup never leaves the unit that was asked about, so the position found can be turned
    // into line and column with the same text.
    LineAndCharOf(text, FDefinitionPositionFound, DefLineNo, DefCharNo);
  }
  return DefUnitName;
}

// ---------------------------------------------------------------------------
// Units and declarations

void TQplCompiler::CompileUnit(const TQplUnitRecord& Record) {
  String path = Record.FilePath;
  // Only the local copy gets "/" separators, for opening the file and taking the name apart. The
  // unit and the error messages keep the path as it was given.
  std::replace(path.begin(), path.end(), u'\\', u'/');
  // An empty Source means that the text is in the file. A caller that passes text needs no file at
  // all.
  const String source = Record.Source.empty() ? ReadUnitFile(path) : Record.Source;
  Record.IsJob = SameText(ExtensionOf(path), u".job");
  FScanner->Initialize(source, Record.FilePath);
  // The previous unit of the list may have set a class; without the reset its members would be
  // found in this unit too.
  FActiveClassId = 0;
  FInProcedure = false;
  if (Record.IsJob) {
    auto job = std::make_unique<TQplJob>(UnitNameOf(path), Record.FilePath);
    TQplJob& active = *job;
    // The job moves into the program before it is compiled, while the reference taken before the
    // move stays good, since the object itself isn't moved. The unit must be the last in the
    // program by then, because calls and statement markers use the unit count as its number.
    FProgram->AddUnit(std::move(job));
    FUnitNumber = FProgram->UnitCount();
    CompileJob(active);
  } else {
    FProgram->AddUnit(std::make_unique<TQplModule>(UnitNameOf(path), Record.FilePath));
    FUnitNumber = FProgram->UnitCount();
    if (!Record.ActiveClassName.empty() && FEnvironment != nullptr)
      FActiveClassId = FEnvironment->FindClass(Record.ActiveClassName);
    CompileModule();
  }
}

void TQplCompiler::CompileModule() {
  // One pass over the text: a global variable or procedure can be used from its declaration on,
  // not before. Each branch must leave the first token of the next declaration current.
  Next();
  for (;;) {
    if (Is(T::tptVarDef)) {
      Next();
      CompileDeclaration(true);
    } else if (Is(T::tptProcedure)) {
      CompileProcedure();
    } else if (Is(T::tptNone)) {
      return;
    } else {
      FScanner->UnexpectedToken(Text(), T::tptProcedure);
    }
  }
}

void TQplCompiler::CompileProcedure() {
  Next();
  FScanner->CheckTokenType(T::tptIdentifier);
  const String name = Text();
  const int32_t namePosition = FScanner->CurrentTokenPosition();
  Next();
  TQplParameterList parameters;
  if (Is(T::tptLeftParenthesis)) {
    Next();
    if (!Is(T::tptRightParenthesis)) CompileParameterGroups(parameters);
    Skip(T::tptRightParenthesis);
  }
  const TQvlDataType* resultType = nullptr;
  if (Is(T::tptColon)) {
    Next();
    resultType = CompileType();
  }
  if (Is(T::tptSemicolon)) Next();

  TQplModule* module = ActiveModule();
  // Procedure ids start at 1, while the call operation stores the index from FindProcedure, which
  // starts at 0.
  auto procedure = std::make_unique<TQplProcedure>(
      static_cast<uint16_t>(module->ProcedureCount() + 1), name, resultType,
      TQplProcedureAttributes{}, String());
  procedure->SetParameters(std::move(parameters));
  // Code addresses count from 1, so Size() + 1 is the place of the next byte: the first
  // instruction of the body. It is set before the body is compiled, as a recursive call needs the
  // procedure complete with parameters, result type and address.
  procedure->SetAddress(FProgram->Size() + 1);
  FProcedurePositions[procedure.get()] = namePosition;
  // Added before its body so that it may call itself.
  module->AddProcedure(std::move(procedure));

  FInProcedure = true;
  CompileStatements({T::tptEndProcedure});
  FScanner->CheckTokenType(T::tptEndProcedure);
  FInProcedure = false;
  // Written for every procedure, so control can't run on into the code of the next one.
  FProgram->AppendPCode(kQplOpReturn);
  Next();
  // The token after "endproc" (written as ";") is dropped unseen.
  Next();
}

void TQplCompiler::CompileDeclaration(bool Global) {
  std::vector<std::pair<String, int32_t>> names;
  const TSourcePoint at = Here();
  for (;;) {
    FScanner->CheckTokenType(T::tptIdentifier);
    // The positions are collected with the names, because the type comes after the whole list: in
    // "A, B: Integer;" both variables can be made only once Integer has been read.
    names.emplace_back(Text(), FScanner->CurrentTokenPosition());
    Next();
    if (!Is(T::tptComma)) break;
    Next();
  }
  Skip(T::tptColon);
  const TQvlDataType* type = CompileType();
  Skip(T::tptSemicolon);
  TQplModule* module = ActiveModule();
  TQplProcedure* procedure = ActiveProcedure();
  // A global declaration needs a module and a local one a procedure. The point taken at the first
  // name marks the error, since the scanner already stands behind the ";".
  if (Global ? module == nullptr : procedure == nullptr) Fail(at, kMsgExpressionSyntax, {u"vardef"});
  for (auto& [name, position] : names) {
    auto variable = std::make_unique<TQplVariable>(name, type);
    // For a variable the address holds the source position of its name, which FindSymbolDefinition
    // reads back.
    variable->SetAddress(position);
    if (Global)
      module->AddGlobalVariable(std::move(variable));
    else
      procedure->AddLocalVariable(std::move(variable));
  }
}

const TQvlDataType* TQplCompiler::CompileType() {
  const TQvlDataType* type = nullptr;
  switch (Token()) {
    case T::tptString: type = StringType(); break;
    case T::tptBoolean: type = BooleanType(); break;
    case T::tptInteger: type = IntegerType(); break;
    case T::tptReal: type = PlType(kQvlTypeFloat); break;
    case T::tptTime: type = PlType(kQvlTypeTime); break;
    case T::tptDate: type = PlType(kQvlTypeDate); break;
    case T::tptDateTime: type = PlType(kQvlTypeDateTime); break;
    case T::tptIdentifier:
      // Named types need a library. An enumeration is looked for before a class, so it wins if
      // both have the name.
      if (TQplLibrary* library = Library()) {
        if (const int32_t e = library->FindEnumeration(Text()); e > 0)
          type = library->GetEnumeration(e);
        else if (const uint16_t c = FEnvironment->FindClass(Text()); c > 0)
          type = library->GetClass(c);
      }
      break;
    default: break;
  }
  if (type == nullptr) FScanner->UnexpectedToken(Text(), T::tptString);
  // Taken while the type name is current, so an error about the array points at the element type
  // and not at the bracket.
  const TSourcePoint at = Here();
  Next();
  if (Is(T::tptLeftBracket)) {
    // The bounds are read and dropped: arrays get their size at run time.
    Next();
    while (Is(T::tptNumericLiteral)) {
      FScanner->GetCurrentInteger();
      Next();
      if (!Is(T::tptComma)) break;
      Next();
    }
    Skip(T::tptRightBracket);
    // The array class is found by its element type alone, so "Integer[5]" and "Integer[2,3]" are
    // the same type; the number of dimensions isn't part of it.
    const TQplArrayClass* arrayClass =
        Library() != nullptr ? Library()->GetArrayClass(type) : nullptr;
    if (arrayClass == nullptr) Fail(at, kMsgTypeMismatch, {QplName(type) + u"->[]"});
    type = arrayClass;
  }
  return type;
}

void TQplCompiler::CompileParameterGroups(TQplParameterList& List) {
  for (;;) {
    // "var" holds for its whole group and ends with it: in "var A, B: Integer; C: String" A and B
    // are tppInOut and C is tppIn. The list ends at the first token that isn't ";", and the caller
    // checks that token.
    const bool byReference = Is(T::tptVar);
    if (byReference) Next();
    std::vector<std::pair<String, int32_t>> names;
    for (;;) {
      FScanner->CheckTokenType(T::tptIdentifier);
      names.emplace_back(Text(), FScanner->CurrentTokenPosition());
      Next();
      if (!Is(T::tptComma)) break;
      Next();
    }
    Skip(T::tptColon);
    const TQvlDataType* type = CompileType();
    for (auto& [name, position] : names) {
      auto parameter = std::make_unique<TQplParameter>(name, byReference ? tppInOut : tppIn, type);
      parameter->SetAddress(position);
      List.push_back(std::move(parameter));
    }
    if (!Is(T::tptSemicolon)) return;
    Next();
  }
}

// ---------------------------------------------------------------------------
// Statements

void TQplCompiler::CompileStatements(std::initializer_list<TQplTokenType> Terminators) {
  // The terminator stays current for the caller. The end of the text stops the loop as well, so
  // each caller must then check for its closing keyword, or an unclosed block would pass.
  while (!Is(T::tptNone) &&
         std::find(Terminators.begin(), Terminators.end(), Token()) == Terminators.end())
    CompileStatement();
}

void TQplCompiler::EmitStatementMarker() {
  // The marker stands before the code of its statement and names unit and line. It must be written
  // before any token of the statement is read, or it would carry a later line.
  FProgram->AppendPCode(kQplOpStatement);
  FProgram->AppendWord(static_cast<uint16_t>(FUnitNumber));
  FProgram->AppendLongInt(FScanner->TokenLineNo());
}

void TQplCompiler::CompileStatement() {
  TNesting nesting(*this);
  EmitStatementMarker();
  switch (Token()) {
    case T::tptVarDef:
      Next();
      CompileDeclaration(false);
      return;
    case T::tptIf: return CompileIf();
    case T::tptWhile: return CompileWhile();
    case T::tptRepeat: return CompileRepeat();
    case T::tptFor: return CompileFor();
    case T::tptTry: return CompileTry();
    case T::tptUpdate: return CompileUpdate();
    case T::tptSelect: return CompileSelect();
    default:
      // An assignment and a call both start with a name, so the text up to the ";" has to be
      // scanned to tell them apart.
      if (IsAssignmentAhead())
        CompileAssignment();
      else
        CompileCall();
  }
}

void TQplCompiler::CompileIf() {
  Next();
  CompileCondition();
  Skip(T::tptThen);
  // The jump's target isn't known yet. It is written with 0 and filled in by CompileIfTail, which
  // must be called on every path, or the 0 would stay in the code.
  const int32_t falseJump = FProgram->AppendJump(kQplOpPopJumpIfFalse, 0);
  CompileStatements({T::tptElse, T::tptElseif, T::tptEnd});
  CompileIfTail(falseJump);
  Skip(T::tptEnd);
  Skip(T::tptSemicolon);
}

// The part after a then part: "elseif" is a nested if in the else part,
// closed by the same "end".
void TQplCompiler::CompileIfTail(int32_t FalseJump) {
  // For "if A then S1 elseif B then S2 else S3 end;" the false jump of A lands on the statement
  // marker before B, and that of B on S3. S1 and S2 each end with a jump behind S3. Each elseif is
  // one recursion and counts as a nesting level, and CompileIf alone reads the "end" and its ";".
  if (Is(T::tptElseif)) {
    const int32_t endJump = FProgram->AppendJump(kQplOpJump, 0);
    FProgram->UpdateJump(FalseJump, FProgram->Size() + 1);
    TNesting nesting(*this);
    EmitStatementMarker();
    Next();
    CompileCondition();
    Skip(T::tptThen);
    const int32_t nextFalse = FProgram->AppendJump(kQplOpPopJumpIfFalse, 0);
    CompileStatements({T::tptElse, T::tptElseif, T::tptEnd});
    CompileIfTail(nextFalse);
    FProgram->UpdateJump(endJump, FProgram->Size() + 1);
  } else if (Is(T::tptElse)) {
    // The jump over the else part must be written before the false jump gets its target, so that
    // the target lies behind it and a false condition enters the else part.
    const int32_t endJump = FProgram->AppendJump(kQplOpJump, 0);
    FProgram->UpdateJump(FalseJump, FProgram->Size() + 1);
    Next();
    CompileStatements({T::tptEnd});
    FProgram->UpdateJump(endJump, FProgram->Size() + 1);
  } else {
    FProgram->UpdateJump(FalseJump, FProgram->Size() + 1);
  }
}

void TQplCompiler::SkipDo(bool LineBreakSuffices) {
  // "do" is an ordinary identifier to the scanner, not a keyword. Where LineBreakSuffices is set
  // it may be left out if the body starts on a new line; the table loop insists on it.
  if (FScanner->IsIdentifier(u"do")) {
    Next();
  } else if (!LineBreakSuffices || !FScanner->CurrentIsNewLine()) {
    FailExpected(u"do");
  }
}

void TQplCompiler::CompileWhile() {
  Next();
  // The loop returns to the condition and not to the body, so the condition is worked out before
  // each pass and the body may not run at all.
  const int32_t start = FProgram->Size() + 1;
  CompileCondition();
  const int32_t endJump = FProgram->AppendJump(kQplOpPopJumpIfFalse, 0);
  SkipDo(true);
  CompileStatements({T::tptEnd});
  FProgram->AppendJump(kQplOpJump, start);
  FProgram->UpdateJump(endJump, FProgram->Size() + 1);
  Skip(T::tptEnd);
  Skip(T::tptSemicolon);
}

void TQplCompiler::CompileRepeat() {
  Next();
  const int32_t start = FProgram->Size() + 1;
  CompileStatements({T::tptUntil});
  Skip(T::tptUntil);
  CompileCondition();
  // A false condition jumps back to the first statement, so the body runs at least once. The start
  // is already known, and nothing has to be patched.
  FProgram->AppendJump(kQplOpPopJumpIfFalse, start);
  Skip(T::tptSemicolon);
}

void TQplCompiler::CompileFor() {
  Next();
  if (FScanner->IsIdentifier(u"each"))
    CompileTableLoop();
  else
    CompileCountedLoop();
}

void TQplCompiler::CompileCountedLoop() {
  const TSourcePoint at = Here();
  TQplProcedure* procedure = ActiveProcedure();
  const int32_t index =
      procedure != nullptr && Is(T::tptIdentifier) ? procedure->FindLocalVariable(Text()) : -1;
  // The loop variable must be a local of the running procedure; parameters and globals are
  // refused. That lets the code below address it by its index alone, with operand kind 2 as in
  // CompileAssignmentTarget.
  TQplVariable* variable = index >= 0 ? procedure->GetLocalVariable(index) : nullptr;
  if (variable == nullptr || !IsIntegerType(variable->DataType()))
    Fail(at, kMsgExpressionSyntax, {u"For variable must be a local integer variable."});
  NotifyReference(variable, nullptr);
  const auto var = static_cast<uint16_t>(index);
  auto assign = [&] {
    FProgram->AppendPCode(kQplOpAssign);
    FProgram->AppendWord(2);
    FProgram->AppendWord(var);
    FProgram->AppendWord(0);
    // The assignment leaves an item on the stack, which is dropped here; otherwise each pass of
    // the loop would leave one more.
    FProgram->AppendPCode(kQplOpPop);
    FProgram->AppendWord(1);
  };
  auto pushVariable = [&] {
    FProgram->AppendPCode(kQplOpLocal);
    FProgram->AppendWord(var);
    FProgram->AppendWord(0);
  };
  Next();
  Skip(T::tptAssignment);
  CompileExpression();
  assign();
  Skip(T::tptTo);
  const int32_t head = FProgram->Size() + 1;
  pushVariable();
  CompileExpression();
  FProgram->AppendPCode(kQplOpGreater);
  const int32_t endJump = FProgram->AppendJump(kQplOpPopJumpIfTrue, 0);
  SkipDo(true);
  CompileStatements({T::tptNext});
  pushVariable();
  AppendInteger(1);
  FProgram->AppendPCode(kQplOpAdd);
  assign();
  FProgram->AppendJump(kQplOpJump, head);
  FProgram->UpdateJump(endJump, FProgram->Size() + 1);
  Skip(T::tptNext);
  Skip(T::tptSemicolon);
}

void TQplCompiler::CompileTableLoop() {
  Next();
  if (!FScanner->IsIdentifier(u"from")) FailExpected(u"from");
  Next();
  std::vector<TQvlRltnIdx> relations;
  for (;;) {
    const TSourcePoint at = Here();
    TQvlRltnIdx rltnIdx = 0;
    if (!Is(T::tptIdentifier) || FEnvironment == nullptr ||
        !FEnvironment->FindCursor(Text(), rltnIdx))
      Fail(at, kMsgExpressionSyntax, {u"Table name expected"});
    relations.push_back(rltnIdx);
    Next();
    if (!Is(T::tptComma)) break;
    Next();
  }
  // The operation is followed by the number of tables, their indexes and then the code of the
  // condition, if there is one. "from A, B" writes the count 2 and two index words.
  FProgram->AppendPCode(kQplOpTableLoop);
  FProgram->AppendWord(static_cast<uint16_t>(relations.size()));
  for (const TQvlRltnIdx r : relations) FProgram->AppendWord(static_cast<uint16_t>(r));
  if (FScanner->IsIdentifier(u"where")) {
    Next();
    // The scope ends with the condition, so the statements in the loop body may call procedures
    // again.
    TScopeCount restricted(FRestricted);
    CompileCondition();
  }
  SkipDo(false);
  const int32_t start = FProgram->Size() + 1;
  FProgram->AppendPCode(kQplOpNextRow);
  // Written right behind kQplOpNextRow as the way out of the loop. The jump at the end of the body
  // goes back to kQplOpNextRow, so the condition code before it isn't entered again by a jump.
  const int32_t endJump = FProgram->AppendJump(kQplOpJump, 0);
  CompileStatements({T::tptNext});
  FProgram->AppendJump(kQplOpJump, start);
  FProgram->UpdateJump(endJump, FProgram->Size() + 1);
  Skip(T::tptNext);
  Skip(T::tptSemicolon);
}

void TQplCompiler::CompileTry() {
  Next();
  FProgram->AppendPCode(kQplOpTry);
  // Two address slots follow the operation: first the start of the except part, then the place
  // behind the finally part. They are filled in when these parts are met, and a slot keeps 0 when
  // its part is missing.
  const int32_t exceptAddress = FProgram->Size() + 1;
  FProgram->AppendLongInt(0);
  const int32_t continueAddress = FProgram->Size() + 1;
  FProgram->AppendLongInt(0);
  CompileStatements({T::tptExcept, T::tptFinally, T::tptEnd});
  FProgram->AppendPCode(kQplOpEndTry);
  if (Is(T::tptExcept)) {
    Next();
    // The guarded statements jump over the except part when they end normally; its address in the
    // slot is the way in. The jump lands at the finally part or, without one, at the end of the
    // statement.
    const int32_t overExcept = FProgram->AppendJump(kQplOpJump, 0);
    FProgram->SetLongInt(exceptAddress, FProgram->Size() + 1);
    CompileStatements({T::tptFinally, T::tptEnd});
    FProgram->UpdateJump(overExcept, FProgram->Size() + 1);
  }
  if (Is(T::tptFinally)) {
    Next();
    CompileStatements({T::tptEnd});
    FProgram->SetLongInt(continueAddress, FProgram->Size() + 1);
  }
  Skip(T::tptEnd);
  Skip(T::tptSemicolon);
}

void TQplCompiler::CompileUpdate() {
  // Both starts are kept, because the statement is compiled in full just to check its names and
  // syntax. The code is then thrown away and replaced by the statement's source text. The
  // statement marker was written earlier and stays.
  const int32_t textStart = FScanner->CurrentTokenPosition();
  const int32_t codeStart = FProgram->Size();
  Next();
  TQvlRltnIdx rltnIdx = 0;
  if (!Is(T::tptIdentifier) || FEnvironment == nullptr ||
      !FEnvironment->FindCursor(Text(), rltnIdx))
    FScanner->UnexpectedToken(Text(), T::tptIdentifier);
  Next();
  if (!FScanner->IsIdentifier(u"set")) FailExpected(u"set");
  Next();
  for (;;) {
    const TQvlDataType* type = nullptr;
    int32_t column = 0;
    // The column must belong to the table being updated, since the lookup is given that table's
    // index.
    if (!Is(T::tptIdentifier) || !FEnvironment->FindTableColumn(rltnIdx, Text(), type, column))
      FScanner->UnexpectedToken(Text(), T::tptIdentifier);
    Next();
    if (!Is(T::tptEqual)) FailExpected(u"=");
    Next();
    CompileExpression();
    if (!Is(T::tptComma)) break;
    Next();
  }
  if (FScanner->IsIdentifier(u"where")) {
    Next();
    CompileCondition();
  }
  FScanner->CheckTokenType(T::tptSemicolon);
  // The checked statement runs as SQL: its own text, ";" included.
  const int32_t textEnd = FScanner->CurrentTokenPosition();
  FProgram->CutCode(codeStart);
  FProgram->AppendPCode(kQplOpSql);
  // Positions count from 1 and both ends are included: a statement from position 21 to a ";" at 40
  // is taken from offset 20 with length 20. The ";" must still be the current token here, so
  // Next() comes last.
  FProgram->AppendString(StringView(FScanner->SourceCode())
                             .substr(static_cast<size_t>(textStart - 1),
                                     static_cast<size_t>(textEnd - textStart + 1)));
  Next();
}

void TQplCompiler::CompileSelect() {
  Next();
  // Stays in force to the end of the method, so the selected expression and the condition both
  // refuse calls and read variables by value.
  TScopeCount restricted(FRestricted);
  // One assignment to a plain local variable: what the run time reads.
  const TSourcePoint at = Here();
  TQplProcedure* procedure = ActiveProcedure();
  const int32_t index =
      procedure != nullptr && Is(T::tptIdentifier) ? procedure->FindLocalVariable(Text()) : -1;
  if (index < 0) Fail(at, kMsgExpressionSyntax, {Text()});
  NotifyReference(procedure->GetLocalVariable(index), nullptr);
  Next();
  if (Is(T::tptLeftBracket)) Fail(kMsgExpressionSyntax, {Text()});
  if (!Is(T::tptAssignment)) throw FScanner->CreateSyntaxError(u"Assignment expected", {});
  Next();
  // The operation is followed by a fixed order: the expression, the assignment to the local
  // variable, the pop, the table's index and then the condition, if given. The table comes after
  // "from" in the source too, so it can be written as soon as it is read.
  FProgram->AppendPCode(kQplOpSelectInto);
  CompileExpression();
  FProgram->AppendPCode(kQplOpAssign);
  FProgram->AppendWord(2);
  FProgram->AppendWord(static_cast<uint16_t>(index));
  FProgram->AppendWord(0);
  FProgram->AppendPCode(kQplOpPop);
  FProgram->AppendWord(1);
  if (Is(T::tptComma)) Fail(kMsgExpressionSyntax, {Text()});
  if (!FScanner->IsIdentifier(u"from")) FailExpected(u"from");
  Next();
  TQvlRltnIdx rltnIdx = 0;
  if (!Is(T::tptIdentifier) || FEnvironment == nullptr ||
      !FEnvironment->FindCursor(Text(), rltnIdx))
    FailExpected(u"Table");
  FProgram->AppendWord(static_cast<uint16_t>(rltnIdx));
  Next();
  if (FScanner->IsIdentifier(u"where")) {
    Next();
    CompileCondition();
  }
  Skip(T::tptSemicolon);
}

// A token scan to the next ";" at bracket level 0: the statement is an
// assignment when ":=" comes first. It runs once per statement.
bool TQplCompiler::IsAssignmentAhead() {
  if (!Is(T::tptIdentifier)) return false;
  bool assignment = false;
  // The scan is always undone, whichever way it ends. In "A[I] := 1;" the depth is back at 0 at
  // ":=", so it is an assignment; in "P(X := 1);" the depth is 1 there and the statement is
  // compiled as a call.
  SaveState();
  try {
    int32_t depth = 0;
    while (!EndsLookAhead(Token())) {
      if (Is(T::tptAssignment)) {
        assignment = depth == 0;
        break;
      }
      if (Is(T::tptLeftParenthesis) || Is(T::tptLeftBracket)) ++depth;
      if ((Is(T::tptRightParenthesis) || Is(T::tptRightBracket)) && --depth < 0) break;
      Next();
    }
  } catch (const Exception&) {
    // The statement is compiled as a call, which reports the error.
    assignment = false;
  }
  RestoreState();
  return assignment;
}

void TQplCompiler::CompileAssignment() {
  // Is the name at the current token the last of the chain, right before
  // ":=" (with any index list)?
  auto isTarget = [this] {
    if (!Is(T::tptIdentifier)) return false;
    // Looks past the name and its index list and then goes back, so the answer costs no token and
    // no code. For "A[B[1]] := 2" the depth goes to 2 and back to 0 before ":=" is looked for. The
    // tests for the end of the text keep an unclosed bracket from looping on.
    SaveState();
    bool target = false;
    try {
      Next();
      if (Is(T::tptLeftBracket)) {
        int32_t depth = 0;
        do {
          if (Is(T::tptLeftBracket)) ++depth;
          if (Is(T::tptRightBracket)) --depth;
          Next();
        } while (depth > 0 && !Is(T::tptNone) && !Is(T::tptBreakingSymbol));
      }
      target = Is(T::tptAssignment);
    } catch (const Exception&) {
      target = false;
    }
    RestoreState();
    return target;
  };

  // A column named with its table.
  if (!isTarget() && FEnvironment != nullptr) {
    TQplProcedure* procedure = ActiveProcedure();
    TQplModule* module = ActiveModule();
    TQvlRltnIdx rltnIdx = 0;
    // A variable or parameter with the table's name hides the table, so "Orders.Total := 1" then
    // means a member of the variable Orders.
    const bool shadowed = (procedure != nullptr && (procedure->FindLocalVariable(Text()) >= 0 ||
                                                   procedure->FindParameter(Text()) >= 0)) ||
                          (module != nullptr && module->FindGlobalVariable(Text()) >= 0);
    if (!shadowed && FEnvironment->FindCursor(Text(), rltnIdx)) {
      SaveState();
      Next();
      const bool qualified = Is(T::tptDot);
      if (qualified) {
        // The dot settles that a table is meant, so the saved state is dropped, and from here on
        // errors are reported and not taken back.
        ClearState();
        Next();
        const TQvlDataType* type = nullptr;
        int32_t column = 0;
        if (!Is(T::tptIdentifier) || !FEnvironment->FindTableColumn(rltnIdx, Text(), type, column))
          FScanner->UnexpectedToken(Text(), T::tptIdentifier);
        Next();
        if (!Is(T::tptAssignment)) throw FScanner->CreateSyntaxError(u"Assignment expected", {});
        Next();
        CompileExpression();
        // Kind 14 is a table column, with the table's index and the column number as operands;
        // CompileAssignmentTarget writes the same form for a column without its table.
        FProgram->AppendPCode(kQplOpAssign);
        FProgram->AppendWord(14);
        FProgram->AppendWord(static_cast<uint16_t>(rltnIdx));
        FProgram->AppendWord(static_cast<uint16_t>(column));
        FProgram->AppendPCode(kQplOpPop);
        FProgram->AppendWord(1);
        Skip(T::tptSemicolon);
        return;
      }
      RestoreState();
    }
  }

  if (isTarget()) return CompileAssignmentTarget(false);
  // For "A.B.C := 1" the first name is compiled as a value, B is called as a member on it, and C
  // is left as the target. Each step needs a class as the type of the value before the dot,
  // because the next name is looked up there.
  CompilePrimary();
  for (;;) {
    const TSourcePoint at = Here();
    if (!Is(T::tptDot)) throw FScanner->CreateSyntaxError(u"Assignment expected", {});
    const auto* cls = dynamic_cast<const TQplClass*>(FLastDataType);
    if (cls == nullptr)
      Fail(at, kMsgTypeMismatch,
           {(FLastDataType != nullptr ? FLastDataType->GetSqlName() : String()) + u"->class"});
    Next();
    if (isTarget()) return CompileAssignmentTarget(true);
    const int32_t member = Is(T::tptIdentifier) ? cls->FindMember(Text()) : -1;
    if (member < 0) throw FScanner->MemberExpected(cls->EnglishName(), false, cls->Id());
    CompileMemberCall(*cls, member);
  }
}

void TQplCompiler::CompileAssignmentTarget(bool ValuePrecedes) {
  const String name = Text();
  TQplProcedure* procedure = ActiveProcedure();
  TQplModule* module = ActiveModule();
  uint16_t kind = 0;
  uint16_t operand1 = 0;
  uint16_t operand2 = 0;
  bool indexable = false;
  bool activeObject = false;
  int32_t i = -1;
  // The value before the dot is already on the stack, and CompileAssignment has checked that its
  // type is a class. The member is looked up in that class and nowhere else.
  if (ValuePrecedes) {
    const auto* cls = dynamic_cast<const TQplClass*>(FLastDataType);
    i = cls->FindMember(name);
    if (i < 0) throw FScanner->MemberExpected(cls->EnglishName(), false, cls->Id());
    FProgram->AppendPCode(kQplOpDereference);
    kind = 8;
    operand1 = static_cast<uint16_t>(i);
  } else if (procedure != nullptr && (i = procedure->FindLocalVariable(name)) >= 0) {
    NotifyReference(procedure->GetLocalVariable(i), nullptr);
    kind = 2;
    operand1 = static_cast<uint16_t>(i);
    indexable = true;
  } else if (procedure != nullptr && (i = procedure->FindParameter(name)) >= 0) {
    NotifyReference(procedure->GetParameter(i), nullptr);
    kind = 4;
    operand1 = static_cast<uint16_t>(i);
    indexable = true;
  } else {
    const TQplClass* active =
        FActiveClassId > 0 && Library() != nullptr ? Library()->GetClass(FActiveClassId) : nullptr;
    const int32_t member = active != nullptr ? active->FindMember(name) : -1;
    const TQplProcedure* property = member >= 0 ? active->GetMember(member) : nullptr;
    TQvlRltnIdx rltnIdx = 0;
    const TQvlDataType* type = nullptr;
    int32_t column = 0;
    // A member of the active class can be a target if it is a property and may be written. Any
    // other member is passed over, and the name is looked for among the globals and columns.
    if (property != nullptr && property->Attributes().Contains(cmaProperty) &&
        !property->Attributes().Contains(cmaReadOnly)) {
      kind = 8;
      operand1 = static_cast<uint16_t>(member);
      activeObject = true;
    } else if (module != nullptr && (i = module->FindGlobalVariable(name)) >= 0) {
      NotifyReference(module->GetVariable(i), nullptr);
      kind = 6;
      operand1 = static_cast<uint16_t>(i);
      indexable = true;
    } else if (FEnvironment != nullptr &&
               FEnvironment->FindTableColumn(name, rltnIdx, type, column)) {
      kind = 14;
      operand1 = static_cast<uint16_t>(rltnIdx);
      operand2 = static_cast<uint16_t>(column);
    }
  }
  Next();
  // Pushed before the indexes and the value, as the object must lie below the value to be
  // assigned; a target after a dot has its object there already.
  if (activeObject) FProgram->AppendPCode(kQplOpActiveObject);
  if (Is(T::tptLeftBracket)) {
    // The second operand is the number of indexes for variables, but the column number for a table
    // column. That is why just the variable kinds may take brackets.
    if (!indexable) Fail(kMsgExpressionSyntax, {Text()});
    CompileIndexes(operand2);
  }
  if (!Is(T::tptAssignment)) throw FScanner->CreateSyntaxError(u"Assignment expected", {});
  Next();
  CompileExpression();
  // The kind tells what the operands mean: 2 local variable, 4 parameter, 6 global variable, 8
  // member, 14 table column. For "A[I, J] := 5" with A as local variable 3 the words are 2, 3 and
  // 2, after the code for I, J and 5.
  FProgram->AppendPCode(kQplOpAssign);
  FProgram->AppendWord(kind);
  FProgram->AppendWord(operand1);
  FProgram->AppendWord(operand2);
  FProgram->AppendPCode(kQplOpPop);
  FProgram->AppendWord(1);
  Skip(T::tptSemicolon);
}

void TQplCompiler::CompileCall() {
  CompileExpression();
  // "x = 1;" is an assignment written with the comparison sign.
  if (Is(T::tptEqual)) throw FScanner->CreateSyntaxError(u"Assignment expected", {});
  // The pop is written for every call, with or without a result type, so a call statement leaves
  // nothing on the stack.
  FProgram->AppendPCode(kQplOpPop);
  FProgram->AppendWord(1);
  Skip(T::tptSemicolon);
}

// ---------------------------------------------------------------------------
// Conditions

void TQplCompiler::CompileCondition() {
  TNesting nesting(*this);
  // "or" binds weakest, then "and", then "not". A condition must contain a comparison: a Boolean
  // variable B can't stand alone, but "B = true" can.
  CompileAndTerm();
  CompileOrTail();
}

void TQplCompiler::CompileOrTail() {
  while (Is(T::tptOr)) {
    Next();
    // A restricted condition is read back as a whole, without jumps.
    const int32_t jump = FRestricted > 0 ? 0 : FProgram->AppendJump(kQplOpJumpIfTrue, 0);
    CompileAndTerm();
    FProgram->AppendPCode(kQplOpOr);
    if (jump > 0) FProgram->UpdateJump(jump, FProgram->Size() + 1);
    FLastDataType = BooleanType();
  }
}

void TQplCompiler::CompileAndTerm() {
  CompileConditionFactor();
  CompileAndTail();
}

void TQplCompiler::CompileAndTail() {
  while (Is(T::tptAnd)) {
    Next();
    // The mirror image of "or": a false left side jumps behind kQplOpAnd and is itself the result.
    // In a restricted condition 0 stands for no jump, and both sides are simply joined by the
    // operation.
    const int32_t jump = FRestricted > 0 ? 0 : FProgram->AppendJump(kQplOpJumpIfFalse, 0);
    CompileConditionFactor();
    FProgram->AppendPCode(kQplOpAnd);
    if (jump > 0) FProgram->UpdateJump(jump, FProgram->Size() + 1);
    FLastDataType = BooleanType();
  }
}

void TQplCompiler::CompileConditionFactor() {
  // "not" covers one factor: in "not A = 1 and B = 2" it negates the first comparison and not the
  // second. Its operation is written after the factor's code.
  const bool negate = Is(T::tptNot);
  if (negate) Next();
  if (Is(T::tptLeftParenthesis)) {
    // A parenthesized condition, or the first factor of a comparison's
    // left expression.
    if (!CompileGroup()) {
      // The group was just an expression, as in "(A + 1) * 2 > 5". Its code is written already, so
      // what is left is the rest of the term, the rest of the sum and the comparison, in this
      // order to keep "*" stronger than "+".
      CompileTermTail();
      CompileExpressionTail();
      CompileComparisonRest();
    }
  } else {
    CompileComparison();
  }
  if (negate) FProgram->AppendPCode(kQplOpNot);
  FLastDataType = BooleanType();
}

// "(" in a condition is a parenthesized condition or a parenthesized
// expression. The group is compiled once, and what follows its first
// expression decides: a comparison makes it a condition, ")" an
// expression. So no text is compiled twice and nested parentheses cost
// linear time. Returns true for a condition.
bool TQplCompiler::CompileGroup() {
  TNesting nesting(*this);
  Next();
  bool condition = true;
  if (Is(T::tptNot)) {
    CompileConditionFactor();
  } else {
    bool innerCondition = false;
    if (Is(T::tptLeftParenthesis)) {
      // In "((A + 1) * 2 > 5)" the inner group returns false at its ")". The tails then add "* 2",
      // and the ">" makes the outer group a condition. In "((A = 1) or B = 2)" the inner group is
      // a condition already, so no comparison is looked for.
      innerCondition = CompileGroup();
      // An inner expression group is the first factor of this expression.
      if (!innerCondition) {
        CompileTermTail();
        CompileExpressionTail();
      }
    } else {
      CompileExpression();
    }
    // After an expression, a comparison makes the group a condition.
    if (!innerCondition) {
      condition = IsComparisonToken();
      if (condition) CompileComparisonRest();
    }
  }
  if (condition) {
    // Within the group all levels of "and" and "or" may follow, as the parentheses start a new
    // condition.
    CompileAndTail();
    CompileOrTail();
  }
  if (!Is(T::tptRightParenthesis)) FailExpected(u")");
  Next();
  return condition;
}

// Must list the same tokens as CompileComparisonRest. CompileGroup asks here first, and a token
// known here but not there would end in an error.
bool TQplCompiler::IsComparisonToken() const {
  switch (Token()) {
    case T::tptEqual: case T::tptLessThan: case T::tptLessOrEqual: case T::tptGreaterThan:
    case T::tptGreaterOrEqual: case T::tptNotEqual:
      return true;
    default:
      return false;
  }
}

void TQplCompiler::CompileComparison() {
  CompileExpression();
  CompileComparisonRest();
}

void TQplCompiler::CompileComparisonRest() {
  uint16_t op = 0;
  switch (Token()) {
    case T::tptEqual: op = kQplOpEqual; break;
    case T::tptLessThan: op = kQplOpLess; break;
    case T::tptLessOrEqual: op = kQplOpLessOrEqual; break;
    case T::tptGreaterThan: op = kQplOpGreater; break;
    case T::tptGreaterOrEqual: op = kQplOpGreaterOrEqual; break;
    case T::tptNotEqual: op = kQplOpNotEqual; break;
    default: FailExpected(u"=");
  }
  // The left side is on the stack already. Its type isn't compared with that of the right side
  // here; the result is Boolean in any case.
  Next();
  CompileExpression();
  FProgram->AppendPCode(op);
  FLastDataType = BooleanType();
}

// ---------------------------------------------------------------------------
// Expressions

void TQplCompiler::ApplyBinaryType(TQvlDataBinaryOperator Op, const TQvlDataType* Left) {
  // Called after the right operand has been compiled, so FLastDataType is the right type and the
  // left one must be passed in. If either is unknown the result is unknown too, and
  // CompileArguments refuses it as an argument.
  const TQvlDataType* right = FLastDataType;
  FLastDataType = Left != nullptr && right != nullptr
                      ? TQvlDataType::GetResultDataType(Op, Left, right)
                      : nullptr;
}

void TQplCompiler::CompileExpression() {
  TNesting nesting(*this);
  CompileTerm();
  CompileExpressionTail();
}

void TQplCompiler::CompileExpressionTail() {
  // A loop and not a recursion, so operators group from the left: "10 - 4 - 3" becomes 10, 4,
  // subtract, 3, subtract and gives 3.
  while (Is(T::tptPlus) || Is(T::tptMinus)) {
    const bool plus = Is(T::tptPlus);
    const TQvlDataType* left = FLastDataType;
    Next();
    CompileTerm();
    FProgram->AppendPCode(plus ? kQplOpAdd : kQplOpSubtract);
    ApplyBinaryType(plus ? dboPlus : dboMinus, left);
  }
}

void TQplCompiler::CompileTerm() {
  CompileFactor();
  CompileTermTail();
}

void TQplCompiler::CompileTermTail() {
  // Starts behind a finished factor. CompileConditionFactor and CompileGroup use it as well, to go
  // on after a group that has already been compiled.
  while (Is(T::tptAsterisk) || Is(T::tptSlash)) {
    const bool multiply = Is(T::tptAsterisk);
    const TQvlDataType* left = FLastDataType;
    Next();
    CompileFactor();
    FProgram->AppendPCode(multiply ? kQplOpMultiply : kQplOpDivide);
    ApplyBinaryType(multiply ? dboMultiply : dboDivide, left);
  }
}

void TQplCompiler::CompileFactor() {
  switch (Token()) {
    case T::tptLeftParenthesis:
      Next();
      CompileExpression();
      Skip(T::tptRightParenthesis);
      return;
    case T::tptPlus:
    case T::tptMinus: {
      // A sign may stand before a number and nothing else: "-5" is a factor, "-X" isn't. The sign
      // becomes part of the literal, so no operation for negation is written.
      const String sign = Text();
      Next();
      if (!Is(T::tptNumericLiteral)) FScanner->UnexpectedToken(Text(), T::tptNumericLiteral);
      return CompileNumber(sign);
    }
    case T::tptTrue:
    case T::tptFalse: {
      TScopedValue value(BooleanType());
      BooleanType()->SetInteger(value.Value, Is(T::tptTrue) ? 1 : 0);
      FProgram->AppendLiteralValue(BooleanType(), value.Value);
      FLastDataType = BooleanType();
      Next();
      return;
    }
    case T::tptNumericLiteral:
      return CompileNumber(String());
    case T::tptStringLiteral:
      FProgram->AppendStringLiteral(StringType(), Text(), true);
      FLastDataType = StringType();
      Next();
      return;
    case T::tptIdentifier:
      CompilePrimary();
      CompileMemberChain();
      return;
    case T::tptLeftBracket:
      CompileBracketedColumn();
      CompileMemberChain();
      return;
    default: {
      // What code completion reads: the static members of the active class
      // (or of no class) may stand here.
      const TQplClass* active =
          FActiveClassId > 0 && Library() != nullptr ? Library()->GetClass(FActiveClassId) : nullptr;
      throw FScanner->MemberExpected(active != nullptr ? active->EnglishName() : u"[Unknown]",
                                     true, active != nullptr ? FActiveClassId : 0);
    }
  }
}

void TQplCompiler::CompileNumber(const String& Sign) {
  // The literal's text decides its type. The type is set in the scoped value after reading has
  // succeeded, so on an error nothing is released. The reader's code is raised again with the
  // position in the source.
  const TSourcePoint at = Here();
  const String text = Sign + Text();
  TScopedValue value(nullptr);
  try {
    value.Type = ReadLiteralValue(text, value.Value);
  } catch (const EQvlEngine& e) {
    Fail(at, e.Code(), {text});
  }
  // 64-bit integers are written as plain numbers; any other type goes in as a literal value.
  if (value.Type->ColumnType() == kQvlTypeInt64)
    FProgram->AppendInt64Value(value.Type, true, value.Type->GetInteger(value.Value));
  else
    FProgram->AppendLiteralValue(value.Type, value.Value);
  FLastDataType = value.Type;
  Next();
}

void TQplCompiler::CompilePrimary() {
  // The first match wins, so the order of the steps is part of the language: a local variable
  // hides a global one, and a variable hides a column with the same name. Moving a step changes
  // what existing source means.
  const String name = Text();
  TQplProcedure* procedure = ActiveProcedure();
  TQplModule* module = ActiveModule();
  TQplLibrary* library = Library();
  int32_t i = -1;
  // 1. Parameters and local variables of the running procedure.
  if (procedure != nullptr && (i = procedure->FindParameter(name)) >= 0)
    return CompileVariable(kQplOpParamRef, static_cast<uint16_t>(i), *procedure->GetParameter(i));
  if (procedure != nullptr && (i = procedure->FindLocalVariable(name)) >= 0)
    return CompileVariable(kQplOpLocalRef, static_cast<uint16_t>(i),
                           *procedure->GetLocalVariable(i));
  // 2. Members of the active class, called on the active object.
  if (FActiveClassId > 0 && FEnvironment != nullptr &&
      FEnvironment->FindMember(FActiveClassId, name, i)) {
    CheckRestricted();
    // The active object takes the place of the value before a dot, so the member call finds the
    // same stack as after "Object.".
    FProgram->AppendPCode(kQplOpActiveObject);
    return CompileMemberCall(*library->GetClass(FActiveClassId), i);
  }
  // 3. Global variables of the module.
  if (module != nullptr && (i = module->FindGlobalVariable(name)) >= 0)
    return CompileVariable(kQplOpGlobalRef, static_cast<uint16_t>(i), *module->GetVariable(i));
  // 4. Procedures of the module.
  if (module != nullptr && (i = module->FindProcedure(name)) >= 0) {
    CheckRestricted();
    TQplProcedure* called = module->GetProcedure(i);
    NotifyReference(nullptr, called);
    CompileArguments(*called);
    FProgram->AppendPCode(kQplOpCall);
    // The unit count is the number of the unit being compiled, as it is always the last one. The
    // second word is the procedure's index in that unit.
    FProgram->AppendWord(static_cast<uint16_t>(FProgram->UnitCount()));
    FProgram->AppendWord(static_cast<uint16_t>(i));
    // Null for a procedure without a result; such a call can stand as a statement but is refused
    // as an argument.
    FLastDataType = called->ResultType();
    return;
  }
  // 5. Static procedures of the active class or of a default class.
  if (FEnvironment != nullptr && library != nullptr) {
    if (FActiveClassId > 0 && (i = FEnvironment->FindStaticProcedure(FActiveClassId, name)) >= 0)
      return CompileLibraryCall(FActiveClassId, i);
    uint16_t classId = 0;
    if (FEnvironment->FindStaticDefaultProcedure(name, classId, i))
      return CompileLibraryCall(classId, i);
  }
  if (SameUnitName(name, u"Choice")) return CompileChoice();
  // 6. Table columns.
  if (TryCompileTableColumn()) return;
  // 7. Values of database enumerations.
  int32_t value = 0;
  if (FEnvironment != nullptr && FEnvironment->FindDbEnumValue(name, value)) {
    AppendInteger(value);
    FLastDataType = IntegerType();
    Next();
    return;
  }
  // 8. Items of library enumerations.
  if (const int32_t e = library != nullptr ? library->FindEnumeration(name) : 0; e > 0) {
    const TQvlEnumType* enumeration = library->GetEnumeration(e);
    Next();
    Skip(T::tptDot);
    if (!Is(T::tptIdentifier) || !enumeration->TryFindEnumValue(Text(), value))
      FScanner->UnexpectedToken(Text(), T::tptIdentifier);
    AppendInteger(value);
    FLastDataType = enumeration;
    Next();
    return;
  }
  FScanner->UnexpectedToken(name, T::tptIdentifier);
}

void TQplCompiler::CompileVariable(uint16_t RefOp, uint16_t Index, const TQplVariable& Variable) {
  // Reported before Next(), while the name is still the current token.
  NotifyReference(const_cast<TQplVariable*>(&Variable), nullptr);
  Next();
  uint16_t count = 0;
  const TQvlDataType* type = Variable.DataType();
  if (Is(T::tptLeftBracket)) {
    CheckRestricted();
    // The index values are pushed before the variable's operation, and its second word tells how
    // many there are. The type becomes that of an element, or unknown if the variable isn't an
    // array.
    CompileIndexes(count);
    const auto* arrayClass = dynamic_cast<const TQplArrayClass*>(type);
    type = arrayClass != nullptr ? arrayClass->ElementType() : nullptr;
  }
  // Restricted conditions read variables by value.
  const uint16_t op = FRestricted > 0 ? static_cast<uint16_t>(RefOp - 1) : RefOp;
  // Remembers where the reference operation starts, so that CompileArguments can turn it into a
  // read of the value. 0 means that there is nothing to turn.
  FLastRefOpAddress = FRestricted > 0 ? 0 : FProgram->Size() + 1;
  FProgram->AppendPCode(op);
  FProgram->AppendWord(Index);
  FProgram->AppendWord(count);
  FLastDataType = type;
}

void TQplCompiler::CompileIndexes(uint16_t& Count) {
  Next();
  for (;;) {
    // Taken for each index, so a type error points at the index that caused it. Count is raised
    // and not set, so callers must pass in 0.
    const TSourcePoint at = Here();
    CompileExpression();
    if (!IsIntegerType(FLastDataType))
      Fail(at, kMsgTypeMismatch, {QplName(FLastDataType) + u"->Integer"});
    ++Count;
    if (!Is(T::tptComma)) break;
    Next();
  }
  Skip(T::tptRightBracket);
}

void TQplCompiler::CompileLibraryCall(uint16_t ClassId, int32_t MemberIdx) {
  const TQplClass* cls = Library()->GetClass(ClassId);
  TQplProcedure* called = cls->GetMember(MemberIdx);
  CheckRestricted();
  CheckPure(*called);
  NotifyReference(nullptr, called);
  // A static call has no object, so an empty item fills its place. The library call then finds the
  // arguments in the same place as in a call on an object.
  FProgram->AppendPCode(kQplOpPushEmpty);
  CompileArguments(*called);
  FProgram->AppendPCode(kQplOpLibraryCall);
  FProgram->AppendWord(ClassId);
  FProgram->AppendWord(static_cast<uint16_t>(MemberIdx));
  FLastDataType = called->ResultType();
}

void TQplCompiler::CompileMemberCall(const TQplClass& Class, int32_t MemberIdx) {
  TQplProcedure* called = Class.GetMember(MemberIdx);
  CheckRestricted();
  CheckPure(*called);
  NotifyReference(nullptr, called);
  // Works on the object that is already on the stack, so it must come before the arguments are
  // pushed. The class written is that of the static type, and the member index is valid for that
  // class.
  FProgram->AppendPCode(kQplOpDereference);
  CompileArguments(*called);
  FProgram->AppendPCode(kQplOpLibraryCall);
  FProgram->AppendWord(Class.Id());
  FProgram->AppendWord(static_cast<uint16_t>(MemberIdx));
  FLastDataType = called->ResultType();
}

void TQplCompiler::CompileMemberChain() {
  while (Is(T::tptDot)) {
    const TSourcePoint at = Here();
    // The type decides what may follow a dot: each call sets it to the member's result type, and
    // in "A.B.C" the member C is looked up in the class that B returns.
    const auto* cls = dynamic_cast<const TQplClass*>(FLastDataType);
    if (cls == nullptr)
      Fail(at, kMsgTypeMismatch,
           {(FLastDataType != nullptr ? FLastDataType->GetSqlName() : String()) + u"->class"});
    Next();
    const int32_t member = Is(T::tptIdentifier) ? cls->FindMember(Text()) : -1;
    if (member < 0) throw FScanner->MemberExpected(cls->EnglishName(), false, cls->Id());
    CompileMemberCall(*cls, member);
  }
}

// Current token: the procedure's name. Leaves the token after the call
// current (in job text, the next format token).
void TQplCompiler::CompileArguments(const TQplProcedure& Procedure, bool InText) {
  auto advance = [this, InText] {
    if (InText)
      FScanner->ReadNextFormat();
    else
      Next();
  };
  const int32_t count = Procedure.ParameterCount();
  // A procedure without parameters takes no parentheses: reading goes on right after its name.
  if (count == 0) return advance();
  Next();
  int32_t given = 0;
  const bool parenthesized = Is(T::tptLeftParenthesis);
  if (!parenthesized) {
    // Only a procedure whose parameters are all optional is called bare.
    if (!Procedure.GetParameter(0)->Optional()) FailExpected(u"(");
    // Looking for "(" has read a token by the rules of code. In job text that token is output, so
    // the scanner goes back to the end of the name and reads on as text.
    if (InText) {
      FScanner->StepBackToPreviousEnd();
      FScanner->ReadNextFormat();
    }
  } else {
    Next();
    if (!Is(T::tptRightParenthesis)) {
      for (;;) {
        const TQplParameter* parameter = Procedure.GetParameter(given);
        const TSourcePoint at = Here();
        // Cleared before each argument, so that an address left over from an earlier one can't be
        // taken for this one's.
        FLastRefOpAddress = 0;
        try {
          CompileExpression();
        } catch (EQplMemberExpected& e) {
          // Adds the type the parameter expects for code completion, which offers an enumeration
          // by it. In nested calls the innermost one sets it first, and the outer ones leave it
          // alone.
          if (e.ExpectedDataType() == nullptr) e.SetExpectedDataType(parameter->DataType());
          throw;
        }
        if (FLastDataType == nullptr) Fail(at, kMsgNoValue, {});
        if (!TQvlDataType::CanConvert(FLastDataType, parameter->DataType(), false))
          Fail(at, kMsgTypeMismatch,
               {QplName(FLastDataType) + u"->" + QplName(parameter->DataType())});
        // A value parameter gets the variable's value, not a reference.
        if (parameter->PassType() == tppIn && FLastRefOpAddress > 0 &&
            FLastRefOpAddress + 6 == FProgram->Size() + 1)
          FProgram->ReplaceWord(FLastRefOpAddress,
                                static_cast<uint16_t>(FProgram->PeekPCode(FLastRefOpAddress) - 1));
        ++given;
        if (!Is(T::tptComma)) break;
        if (given == count) FailExpected(u")");
        Next();
      }
    }
    if (!Is(T::tptRightParenthesis)) FailExpected(u")");
  }
  // Parameters left out at the end get their default as a literal, so the called procedure always
  // finds its full number of arguments. One that isn't optional is an error.
  for (int32_t i = given; i < count; ++i) {
    const TQplParameter* parameter = Procedure.GetParameter(i);
    if (!parameter->Optional()) throw Exception(u"Not enough parameters");
    AppendDefaultLiteral(parameter->DataType());
  }
  // Last, because in job text the characters right after ")" are output again and must be read as
  // such.
  if (parenthesized) advance();
}

void TQplCompiler::CompileChoice() {
  CheckRestricted();
  Next();
  Skip(T::tptLeftParenthesis);
  TSourcePoint at = Here();
  CompileExpression();
  if (!IsIntegerType(FLastDataType)) Fail(at, kMsgTypeMismatch, {u"Integer"});
  uint16_t count = 1;
  const TQvlDataType* result = nullptr;
  // At least one alternative is required. The common type starts as that of the first one and
  // moves to a later type when it converts to that; otherwise the later one must convert to it.
  do {
    Skip(T::tptComma);
    at = Here();
    CompileExpression();
    ++count;
    const TQvlDataType* type = FLastDataType;
    if (result == nullptr)
      result = type;
    else if (type != nullptr && TQvlDataType::CanConvert(result, type, false))
      result = type;
    else if (type == nullptr || !TQvlDataType::CanConvert(type, result, false))
      Fail(at, kMsgTypeMismatch, {u"Choice"});
  } while (Is(T::tptComma));
  if (!Is(T::tptRightParenthesis)) FailExpected(u")");
  Next();
  FProgram->AppendPCode(kQplOpChoice);
  // The count includes the selector: "Choice(N, 10, 20)" writes 3.
  FProgram->AppendWord(count);
  FLastDataType = result;
}

bool TQplCompiler::TryCompileTableColumn() {
  TQvlRltnIdx rltnIdx = 0;
  int32_t column = 0;
  const TQvlDataType* type = nullptr;
  if (!TryParseTableColumn(rltnIdx, column, type)) return false;
  AppendColumn(rltnIdx, column, type);
  return true;
}

bool TQplCompiler::TryParseTableColumn(TQvlRltnIdx& RltnIdx, int32_t& ColumnNo) {
  const TQvlDataType* type = nullptr;
  return TryParseTableColumn(RltnIdx, ColumnNo, type);
}

bool TQplCompiler::TryParseTableColumn(const String& Source, TQvlRltnIdx& RltnIdx, int32_t& ColumnNo) {
  TQPlProgram temporary;
  TSetUp setUp(*this, 0, FEnvironment, 0, &temporary);
  // Answers false for any text that isn't exactly one column, also for one with more behind it.
  // The output arguments may have been changed even then, so use them after true alone.
  try {
    FScanner->Initialize(Source, String());
    Next();
    return TryParseTableColumn(RltnIdx, ColumnNo) && Is(T::tptNone);
  } catch (const Exception&) {
    // The scanner's own errors too (an unterminated string).
    return false;
  }
}

bool TQplCompiler::TryParseTableColumn(TQvlRltnIdx& RltnIdx, int32_t& ColumnNo, const TQvlDataType*& Type) {
  if (FEnvironment == nullptr || !Is(T::tptIdentifier)) return false;
  TQvlRltnIdx rltnIdx = 0;
  if (FEnvironment->FindCursor(Text(), rltnIdx)) {
    // A table's name may also be a column's name, and the dot decides. Without it the look-ahead
    // is undone and the name is tried as a column. With it there is no way back: an unknown column
    // after "Table." is an error and not false.
    SaveState();
    Next();
    if (Is(T::tptDot)) {
      ClearState();
      Next();
      if (!Is(T::tptIdentifier) || !FEnvironment->FindTableColumn(rltnIdx, Text(), Type, ColumnNo))
        FScanner->UnexpectedToken(Text(), T::tptIdentifier);
      RltnIdx = rltnIdx;
      Next();
      return true;
    }
    RestoreState();
  }
  if (!FEnvironment->FindTableColumn(Text(), RltnIdx, Type, ColumnNo)) return false;
  Next();
  return true;
}

void TQplCompiler::AppendColumn(TQvlRltnIdx RltnIdx, int32_t ColumnNo, const TQvlDataType* Type) {
  // Writes the read of a column and sets its type, for columns found by name as well as for those
  // in brackets.
  FProgram->AppendPCode(kQplOpColumn);
  FProgram->AppendWord(static_cast<uint16_t>(RltnIdx));
  FProgram->AppendWord(static_cast<uint16_t>(ColumnNo));
  FLastDataType = Type;
}

// A column name in brackets, "[name]", the form texts of tables from level 5
// use: every character up to "]" belongs to the name.
void TQplCompiler::CompileBracketedColumn() {
  // Reads raw characters instead of tokens, so a name may contain blanks or signs. The name is
  // copied before Next(), which replaces the current text.
  FScanner->ReadToChar(u']');
  const String name = Text();
  Next();
  if (!Is(T::tptRightBracket)) FScanner->UnexpectedToken(Text(), T::tptRightBracket);
  TQvlRltnIdx rltnIdx = 0;
  const TQvlDataType* type = nullptr;
  int32_t column = 0;
  if (FEnvironment == nullptr || !FEnvironment->FindTableColumn(name, rltnIdx, type, column))
    FScanner->UnexpectedToken(name, T::tptIdentifier);
  AppendColumn(rltnIdx, column, type);
  Next();
}

// ---------------------------------------------------------------------------
// Report jobs

void TQplCompiler::CompileJob(TQplJob& Job) {
  FScanner->ReadNextFormat();
  // The text before the first band belongs to the job itself. Each stretch of text, here and in
  // the bands, is compiled by CompileText and ends with its own return operation.
  Job.SetAddress(FProgram->Size() + 1);
  CompileText();
  int lastRank = -1;
  while (!Is(T::tptNone)) {
    const int rank = BandRank(Token());
    // Ranks must rise, so a band may be left out but not repeated or moved: a header after the
    // data band has rank 1 against 2 and fails. Any other token has rank -1 and fails too, even at
    // the start.
    if (rank <= lastRank) FailExpected(String());
    lastRank = rank;
    // The rest of a band keyword's line is ignored.
    FScanner->ReadToNewLine();
    FScanner->ReadNextFormat();
    auto band = std::make_unique<TQplBand>(kBandKinds[rank]);
    // The address is set before the band's text is compiled, so it is that of its first
    // instruction.
    band->SetAddress(FProgram->Size() + 1);
    Job.AddBand(std::move(band));
    CompileText();
  }
}

void TQplCompiler::CompileText() {
  for (;;) {
    switch (Token()) {
      case T::tptText:
        // Output always has the same shape: the value, its width as a number, then kQplOpText with
        // the justification. Plain text uses 0 for both.
        FProgram->AppendStringLiteral(StringType(), Text(), true);
        AppendInteger(0);
        FProgram->AppendPCode(kQplOpText);
        FProgram->AppendWord(0);
        FScanner->ReadNextFormat();
        break;
      case T::tptNewLine:
        FProgram->AppendPCode(kQplOpLineBreak);
        FScanner->ReadNextFormat();
        break;
      case T::tptOutputFormat: CompileOutput(); break;
      case T::tptDottedIdentifier: CompileDotProcedures(); break;
      case T::tptFont: CompileFont(); break;
      case T::tptSetFont: CompileSetFont(); break;
      case T::tptNone:
      case T::tptPrologue:
      case T::tptHeader:
      case T::tptData:
      case T::tptFooter:
      case T::tptEpilogue:
        // A band keyword or the end of the text closes the stretch and stays current, so that
        // CompileJob can judge it.
        FProgram->AppendPCode(kQplOpReturn);
        return;
      default: FailExpected(String());
    }
  }
}

void TQplCompiler::CompileOutput() {
  Next();
  if (Is(T::tptLeftParenthesis)) {
    Next();
    // Several expressions may follow each other inside the parentheses, each with its own width.
    // One without a format gets width 0 and justification 0.
    while (!Is(T::tptRightParenthesis)) {
      CompileExpression();
      uint16_t justification = 0;
      int64_t width = 0;
      if (Is(T::tptColon) || Is(T::tptRForm) || Is(T::tptLForm) || Is(T::tptCForm)) {
        // The words written are 3 for tptRForm, 1 for tptLForm, 2 for tptCForm and 0 for the
        // colon. The width that must follow each of them is pushed as a number.
        justification = Is(T::tptRForm) ? 3 : Is(T::tptLForm) ? 1 : Is(T::tptCForm) ? 2 : 0;
        Next();
        const String& digits = Text();
        if (!Is(T::tptNumericLiteral) || digits.empty() ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char16_t c) { return c >= u'0' && c <= u'9'; }) ||
            !platform::rtl::TryStrToInt64(digits, width))
          throw Exception(u"WrongType");
        Next();
      }
      AppendInteger(width);
      FProgram->AppendPCode(kQplOpText);
      FProgram->AppendWord(justification);
    }
    FScanner->ReadNextFormat();
    return;
  }
  // "$name": a variable, parameter or procedure; the rest of the line goes
  // on as text.
  if (!Is(T::tptIdentifier)) FScanner->UnexpectedToken(Text(), T::tptIdentifier);
  const String name = Text();
  TQplProcedure* procedure = ActiveProcedure();
  TQplModule* module = ActiveModule();
  int32_t i = -1;
  // Uses the operations that read values, as the output needs no reference. Afterwards the scanner
  // reads on as text, because the characters after the name are output again.
  auto pushVariable = [&](uint16_t Op, TQplVariable* Variable) {
    NotifyReference(Variable, nullptr);
    FProgram->AppendPCode(Op);
    FProgram->AppendWord(static_cast<uint16_t>(i));
    FProgram->AppendWord(0);
    FScanner->ReadNextFormat();
  };
  uint16_t classId = 0;
  if (procedure != nullptr && (i = procedure->FindParameter(name)) >= 0) {
    pushVariable(kQplOpParam, procedure->GetParameter(i));
  } else if (procedure != nullptr && (i = procedure->FindLocalVariable(name)) >= 0) {
    pushVariable(kQplOpLocal, procedure->GetLocalVariable(i));
  } else if (module != nullptr && (i = module->FindGlobalVariable(name)) >= 0) {
    pushVariable(kQplOpGlobal, module->GetVariable(i));
  } else if (module != nullptr && (i = module->FindProcedure(name)) >= 0) {
    TQplProcedure* called = module->GetProcedure(i);
    NotifyReference(nullptr, called);
    CompileArguments(*called, true);
    FProgram->AppendPCode(kQplOpCall);
    FProgram->AppendWord(static_cast<uint16_t>(FProgram->UnitCount()));
    FProgram->AppendWord(static_cast<uint16_t>(i));
  } else if (FEnvironment != nullptr && Library() != nullptr &&
             ((FActiveClassId > 0 &&
               (i = FEnvironment->FindStaticProcedure(FActiveClassId, name)) >= 0 &&
               (classId = FActiveClassId) > 0) ||
              FEnvironment->FindStaticDefaultProcedure(name, classId, i))) {
    TQplProcedure* called = Library()->GetClass(classId)->GetMember(i);
    CheckPure(*called);
    NotifyReference(nullptr, called);
    FProgram->AppendPCode(kQplOpPushEmpty);
    CompileArguments(*called, true);
    FProgram->AppendPCode(kQplOpLibraryCall);
    FProgram->AppendWord(classId);
    FProgram->AppendWord(static_cast<uint16_t>(i));
  } else {
    FScanner->UnexpectedToken(name, T::tptIdentifier);
  }
  AppendInteger(0);
  FProgram->AppendPCode(kQplOpText);
  FProgram->AppendWord(0);
}

void TQplCompiler::CompileDotProcedures() {
  for (;;) {
    // Each round reads one name and its number, and a comma leads to the next name. The number is
    // pushed before the operation that uses it. After the last one the line must end.
    const int32_t number = FEnvironment != nullptr ? FEnvironment->FindDotProcedure(Text()) : 0;
    if (number <= 0) FScanner->UnexpectedToken(Text(), T::tptIdentifier);
    FScanner->ReadNextToken(true);
    AppendInteger(FScanner->GetCurrentInteger());
    FProgram->AppendPCode(kQplOpDotProcedure);
    FProgram->AppendWord(static_cast<uint16_t>(number));
    FScanner->ReadNextToken(true);
    if (!Is(T::tptComma)) break;
    FScanner->ReadNextToken(true);
  }
  if (Is(T::tptNewLine))
    FScanner->ReadNextFormat();
  else if (!Is(T::tptNone))
    FailExpected(String());
}

void TQplCompiler::CompileFont() {
  // Fonts are defined in the text before the first band; once a band exists the definition is
  // refused.
  if (FProgram->ActiveJob() != nullptr && FProgram->ActiveJob()->BandCount() > 0)
    throw Exception(u"Font muss vor dem Prolog kommen.");
  FScanner->ReadNextToken(true);
  FScanner->CheckTokenType(T::tptIdentifier);
  const String name = Text();
  FScanner->ReadNextToken(true);
  if (!Is(T::tptEqual)) FailExpected(u"=");
  // The face name is the text up to the next "," as written.
  FScanner->ReadToChar(u',');
  const String face = Text();
  FScanner->ReadNextToken(true);
  // The defaults hold when nothing follows the face name: size 10 and no style. Flags may come in
  // any order and repeat, and an unknown one is passed over.
  int64_t size = 10;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  if (Is(T::tptComma)) {
    FScanner->ReadNextToken(true);
    size = FScanner->GetCurrentInteger();
    FScanner->ReadNextToken(true);
    while (Is(T::tptComma)) {
      FScanner->ReadNextToken(true);
      const String flag = Text();
      if (SameText(flag, u"u") || SameText(flag, u"underline"))
        underline = true;
      else if (SameText(flag, u"k") || SameText(flag, u"i") || SameText(flag, u"italic"))
        italic = true;
      else if (SameText(flag, u"f") || SameText(flag, u"b") || SameText(flag, u"bold"))
        bold = true;
      FScanner->ReadNextToken(true);
    }
  }
  if (Is(T::tptNewLine))
    FScanner->ReadNextFormat();
  else if (!Is(T::tptNone))
    FailExpected(String());
  // The definition takes six items in this order: name, face, size, bold, italic, underline. For
  // the name Title and the face Sans with ",12,b,u" they are Title, Sans, 12, 1, 0 and 1.
  FProgram->AppendStringLiteral(StringType(), name, true);
  FProgram->AppendStringLiteral(StringType(), face, true);
  AppendInteger(size);
  AppendInteger(bold ? 1 : 0);
  AppendInteger(italic ? 1 : 0);
  AppendInteger(underline ? 1 : 0);
  FProgram->AppendPCode(kQplOpDefineFont);
}

void TQplCompiler::CompileSetFont() {
  FScanner->ReadNextToken(true);
  FScanner->CheckTokenType(T::tptIdentifier);
  // The font's name follows the operation inside the code instead of going over the stack. It
  // isn't compared with the defined fonts at this point.
  FProgram->AppendPCode(kQplOpSelectFont);
  FProgram->AppendString(Text());
  FScanner->ReadNextToken(true);
  if (Is(T::tptNewLine))
    FScanner->ReadNextFormat();
  else if (!Is(T::tptNone))
    FailExpected(String());
}

}  // namespace engine
