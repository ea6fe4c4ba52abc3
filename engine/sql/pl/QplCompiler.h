// The procedural language's compiler: recursive descent over the scanner's
// tokens, writing p-code into a program. It compiles whole unit lists
// (modules and report jobs) and single expressions, conditions and
// statement blocks for calculated columns, filters and index expressions,
// and serves an editor's code completion and definition lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/sql/pl/QPlProgram.h"
#include "engine/sql/pl/QPlScanner.h"
#include "engine/sql/pl/QplDbEnvironment.h"
#include "engine/sql/pl/QplUnitList.h"

namespace engine {

class TQplClass;
class TQvlEnumType;

// Compile options. A pure compilation (calculated columns, filters, index
// expressions, checks, tokenizing for clients) refuses procedures that
// change state outside their result.
inline constexpr uint8_t kQplCompilePure = 0x01;
// Deepest nesting of statements, conditions and parentheses; deeper text
// raises message 60 instead of exhausting the stack.
inline constexpr int32_t kQplMaxNestingDepth = 256;

// Called for every reference to a variable, parameter or procedure, before
// its code is written: the active unit, the token's source position and
// text, and the variable (parameters included) or the procedure.
using TQplSymbolReferencedProc =
    std::function<void(TQplUnit* QplUnit, int32_t Position, const String& Symbol,
                       TQplVariable* Variable, TQplProcedure* QplProcedure)>;

// An entry of code completion.
struct TQplSymbol {
  String Name;
  const TQplProcedure* Procedure = nullptr;   // a procedure or class member
  const TQvlEnumType* Enumeration = nullptr;  // the enumeration an argument expects
};

class TQplCompiler final : public IQplCompiler {
 public:
  // Environment (not owned, may be none) is the one the compiler returns to
  // after each public operation.
  explicit TQplCompiler(TQplDbEnvironment* Environment);
  ~TQplCompiler() override;
  TQplCompiler(const TQplCompiler&) = delete;
  TQplCompiler& operator=(const TQplCompiler&) = delete;

  void SetOnSymbolReferenced(TQplSymbolReferencedProc Proc) {
    FOnSymbolReferenced = std::move(Proc);
  }

  // Compiles every unit in list order into QplProgram (appending modules
  // and jobs). The first error ends it; the units compiled so far stay.
  // SearchPath is not used.
  void Compile(const TQplUnitList& UnitList, const String& SearchPath,
               TQplDbEnvironment* Environment, TQPlProgram& QplProgram);
  // One scalar expression using the whole source; Tokens receives exactly
  // its code. With a program the code is written at its end and cut off
  // again (its active module's procedures may be called); without, a
  // temporary program is used. Returns the static type.
  const TQvlDataType* CompileScalarExpression(uint16_t ClassId, const String& Source,
                                              TQplDbEnvironment* Environment,
                                              TQPlProgram* QplProgram, AnsiString& Tokens,
                                              const TQvlRltnIdxSet& UsedRltns,
                                              uint8_t Options = kQplCompilePure);
  // One condition using the whole source; returns its token stream.
  AnsiString CompileBooleanExpression(uint16_t ClassId, const String& Source,
                                      TQplDbEnvironment* Environment, uint8_t Options,
                                      const TQvlRltnIdxSet& UsedRltns);
  // Statements to the end of Source, compiled into a temporary program.
  void CompileBlock(uint16_t ClassId, const String& Source, TQplDbEnvironment* Environment,
                    TQPlProgram* QplProgram, AnsiString& Tokens, const TQvlRltnIdxSet& UsedRltns);
  // The static type of an expression (compiled into a temporary program).
  const TQvlDataType* ValidateScalarExpression(uint16_t ClassId, TQplDbEnvironment* Environment,
                                               const String& Expression);
  // Whether both expressions compile to the same code in the compiler's own
  // environment.
  bool IsSameScalarExpression(uint16_t ClassId, const String& Expression1,
                              const String& Expression2);
  // The type a type name stands for ("integer", "string[]", an enumeration
  // or class of the library).
  const TQvlDataType* ParseDataType(const String& SourceCode);
  // "A, B: integer; var C: string".
  TQplParameterList ParseParameterList(const String& SourceCode);
  // A table column at the current token of the running compilation: a
  // relation name, "." and a column of that relation, or a column of the
  // available relations. Found: true, the scanner past it. Otherwise false
  // and nothing read; a relation name and "." before a name that is not one
  // of its columns raise the unexpected-token error.
  bool TryParseTableColumn(TQvlRltnIdx& RltnIdx, int32_t& ColumnNo);
  // Whether all of Source is one table column, in the compiler's own
  // environment; nothing is raised.
  bool TryParseTableColumn(const String& Source, TQvlRltnIdx& RltnIdx, int32_t& ColumnNo);

  // Code completion: compiles Source as a module into QplProgram (a scratch
  // program the caller owns) up to the token at (LineNo, CharNo) and fills
  // Symbols with what may stand there. Where nothing is offered, EQvlEngine
  // 25 "An dieser Stelle wird keine Elementauswahl angeboten.".
  void RetrievePotentialSymbols(int32_t LineNo, int32_t CharNo, TQplLanguages Languages,
                                std::vector<TQplSymbol>& Symbols, const String& Source,
                                TQplDbEnvironment* Environment, TQPlProgram& QplProgram);
  // The definition of the symbol at (SymbolLineNo, SymbolCharNo) of unit
  // SymbolUnitName: the unit, line and column of a variable's declaration or
  // a procedure's name. Nothing found: empty unit, 0, 0. Returns the unit.
  String FindSymbolDefinition(const TQplUnitList& UnitList, const String& SearchPath,
                              TQplDbEnvironment* Environment, const String& SymbolUnitName,
                              int32_t SymbolLineNo, int32_t SymbolCharNo, String& DefUnitName,
                              int32_t& DefLineNo, int32_t& DefCharNo);

  // IQplCompiler
  void Compile(const TQplUnitList& UnitList, const String& SearchPath,
               IQplDbEnvironment* Environment, IQplProgram& Program) override;
  void CompileBlock(int32_t ClassId, const String& Source, const TQvlRltnIdxSet& UsedRltns,
                    AnsiString& Tokens, IQplProgram* Program,
                    IQplDbEnvironment* Environment) override;

 private:
  class TSetUp;
  class TNesting;
  // A token's place; the line's text is only cut out for an error.
  struct TSourcePoint {
    int32_t LineStart;
    int32_t LineNo;
    int32_t CharNo;
  };

  // --- Units and declarations ---------------------------------------------
  void CompileUnit(const TQplUnitRecord& Record);
  void CompileModule();
  void CompileProcedure();
  void CompileDeclaration(bool Global);
  const TQvlDataType* CompileType();
  void CompileParameterGroups(TQplParameterList& List);
  void CompileJob(TQplJob& Job);

  // --- Statements -----------------------------------------------------------
  void CompileStatements(std::initializer_list<TQplTokenType> Terminators);
  void CompileStatement();
  void EmitStatementMarker();
  void CompileIf();
  void CompileIfTail(int32_t FalseJump);
  void CompileWhile();
  void CompileRepeat();
  void CompileFor();
  void CompileCountedLoop();
  void CompileTableLoop();
  void CompileTry();
  void CompileUpdate();
  void CompileSelect();
  bool IsAssignmentAhead();
  void CompileAssignment();
  void CompileAssignmentTarget(bool ValuePrecedes);
  void CompileCall();
  // "do" (an identifier); may be left out when a line break comes first.
  void SkipDo(bool LineBreakSuffices);

  // --- Conditions and expressions --------------------------------------------
  void CompileCondition();
  void CompileOrTail();
  void CompileAndTerm();
  void CompileAndTail();
  void CompileConditionFactor();
  bool CompileGroup();
  bool IsComparisonToken() const;
  void CompileComparison();
  void CompileComparisonRest();
  void CompileExpression();
  void CompileExpressionTail();
  void CompileTerm();
  void CompileTermTail();
  void CompileFactor();
  void CompileNumber(const String& Sign);
  void CompilePrimary();
  void CompileMemberChain();
  void CompileMemberCall(const TQplClass& Class, int32_t MemberIdx);
  // Current token: the procedure's name; InText: job text follows the call.
  void CompileArguments(const TQplProcedure& Procedure, bool InText = false);
  void CompileIndexes(uint16_t& Count);
  void CompileVariable(uint16_t RefOp, uint16_t Index, const TQplVariable& Variable);
  void CompileChoice();
  bool TryCompileTableColumn();
  bool TryParseTableColumn(TQvlRltnIdx& RltnIdx, int32_t& ColumnNo, const TQvlDataType*& Type);
  void CompileBracketedColumn();
  void AppendColumn(TQvlRltnIdx RltnIdx, int32_t ColumnNo, const TQvlDataType* Type);
  void CompileLibraryCall(uint16_t ClassId, int32_t MemberIdx);
  void ApplyBinaryType(TQvlDataBinaryOperator Op, const TQvlDataType* Left);
  void CheckPure(const TQplProcedure& Procedure);
  void CheckRestricted();

  // --- Job text ---------------------------------------------------------------
  void CompileText();
  void CompileOutput();
  void CompileDotProcedures();
  void CompileFont();
  void CompileSetFont();

  // --- Helpers ----------------------------------------------------------------
  void Next() { FScanner->ReadNextToken(false); }
  TQplTokenType Token() const { return FScanner->CurrentTokenType(); }
  bool Is(TQplTokenType Type) const { return Token() == Type; }
  void Skip(TQplTokenType Type) { FScanner->SkipToken(Type); }
  const String& Text() const { return FScanner->CurrentTokenString(); }
  TQplLibrary* Library() const;
  TQplModule* ActiveModule() const;
  TQplProcedure* ActiveProcedure() const;
  TSourcePoint Here() const;
  [[noreturn]] void Fail(const TSourcePoint& At, int16_t Code, platform::rtl::FormatArgs Args) const;
  [[noreturn]] void Fail(int16_t Code, platform::rtl::FormatArgs Args) const { Fail(Here(), Code, Args); }
  [[noreturn]] void FailExpected(const String& Expected) const;
  void NotifyReference(TQplVariable* Variable, TQplProcedure* QplProcedure);
  void AppendInteger(int64_t Value);
  void AppendDefaultLiteral(const TQvlDataType* DataType);
  void SaveState();
  void RestoreState();
  void ClearState();

  std::unique_ptr<TQPlScanner> FScanner;
  TQPlProgram* FProgram = nullptr;
  TQplDbEnvironment* FEnvironment;
  TQplDbEnvironment* FOwnEnvironment;
  uint8_t FOptions = 0;
  uint16_t FActiveClassId = 0;
  const TQvlDataType* FLastDataType = nullptr;
  std::vector<const TQvlDataType*> FSaveLastDataType;
  // 1-based number of the unit being compiled; 0 outside a unit list.
  int32_t FUnitNumber = 0;
  int32_t FDepth = 0;
  // Set while a procedure body is compiled: its parameters and locals are
  // visible.
  bool FInProcedure = false;
  // Above 0 while a table loop's or select's condition is compiled: only
  // what the run time reads back into an SQL condition may stand there.
  int32_t FRestricted = 0;
  // Address of the last variable reference op written (0: none).
  int32_t FLastRefOpAddress = 0;
  // Source position of each module procedure's name.
  std::unordered_map<const TQplProcedure*, int32_t> FProcedurePositions;
  TQplSymbolReferencedProc FOnSymbolReferenced;
  String FDefinitionUnitGiven;
  String FDefinitionUnitFound;
  int32_t FDefinitionPositionGiven = 0;
  int32_t FDefinitionPositionFound = 0;
};

}  // namespace engine
