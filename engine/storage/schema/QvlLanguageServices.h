// What the storage and table layers use of the SQL and procedural-language
// layer: a session's language objects, the calculation and condition
// factories, the language scanner and query execution plans. That layer
// implements these interfaces; the layers below hold only these.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/schema/QvlExpressions.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;
using platform::rtl::String;

// Objects of the table layer that the language objects are handed, and
// objects of the language layer that the layers below only pass on.
class TQvlCatalog;
class TQvlServices;
class TQvlAccessor;
class TQvlAccessorSet;
class TQvlAdlModel;
class TQplLibrary;   // the process-wide library of the procedural language
class TQplUnitList;  // program units to compile, given by the client layer

// ---------------------------------------------------------------------------
// Compile errors that callers below the language layer catch by type

inline constexpr int16_t kQplUnexpectedTokenMessage = kMsgTokenExpected;

// A token of the wrong type ("\"%s\" expected but \"%s\" found").
class EQplUnexpectedToken : public EQvlCompilerError {
 public:
  EQplUnexpectedToken(String ExpectedText, String FoundText, String UnitName, String Line,
                      int32_t LineNo, int32_t CharNo)
      : EQvlCompilerError(kQplUnexpectedTokenMessage, std::move(UnitName), std::move(Line),
                          LineNo, CharNo, {ExpectedText, FoundText}),
        FExpectedText(std::move(ExpectedText)),
        FFoundText(std::move(FoundText)) {}

  const String& ExpectedText() const noexcept { return FExpectedText; }
  const String& FoundText() const noexcept { return FFoundText; }

 private:
  String FExpectedText;
  String FFoundText;
};

// A syntax error of the SQL parser; Desc is the text the message is about.
class ESqlParser : public EQvlCompilerError {
 public:
  ESqlParser(int16_t Code, String Desc, String UnitName, String Line, int32_t Row, int32_t Column)
      : EQvlCompilerError(Code, std::move(UnitName), std::move(Line), Row, Column, {Desc}),
        FDesc(std::move(Desc)) {}

  const String& Desc() const noexcept { return FDesc; }

 private:
  String FDesc;
};

// ---------------------------------------------------------------------------
// Language objects of a session

// Compiled procedural-language code of a session.
class IQplProgram {
 public:
  virtual ~IQplProgram() = default;
  // No code, size 0, every unit freed.
  virtual void Clear() = 0;
};

// A run-time machine: value, call and loop stacks.
class IQplMachine {
 public:
  virtual ~IQplMachine() = default;
};

// The compile-time environment over a catalog.
class IQplDbEnvironment {
 public:
  virtual ~IQplDbEnvironment() = default;
  // The relations that compiled code of the session may refer to.
  virtual const TQvlRltnIdxSet& AvailableRltnIdxs() const = 0;
  virtual void SetAvailableRltnIdxs(const TQvlRltnIdxSet& RltnIdxs) = 0;
};

// The run-time context over an accessor set (not owned).
class IQplContext {
 public:
  virtual ~IQplContext() = default;
  // Null detaches the set before its owner frees it.
  virtual void SetAccessors(TQvlAccessorSet* Accessors) = 0;
};

class IQplCompiler {
 public:
  virtual ~IQplCompiler() = default;
  // Compiles every unit of UnitList into Program, in list order. Errors
  // raise EQvlCompilerError descendants; the compiler keeps no reference to
  // Program or Environment afterwards.
  virtual void Compile(const TQplUnitList& UnitList, const String& SearchPath,
                       IQplDbEnvironment* Environment, IQplProgram& Program) = 0;
  // Compiles a block of statements (ClassId 0: no class) into Tokens. A
  // syntax error raises, with the error recorded as the session's last error.
  virtual void CompileBlock(int32_t ClassId, const String& Source, const TQvlRltnIdxSet& UsedRltns,
                            AnsiString& Tokens, IQplProgram* Program,
                            IQplDbEnvironment* Environment) = 0;
};

class IQplInterpreter {
 public:
  virtual ~IQplInterpreter() = default;
  // Runs compiled statements in Context (ObjectId 0: no object); they
  // assign to the columns of the context's current records.
  virtual void EvaluateStatements(int32_t ObjectId, const AnsiString& TokenStream,
                                  IQplContext& Context) = 0;
  // The services whose cancel flag ends a running program's loops (not
  // owned; they outlive the interpreter).
  virtual void SetCancelSource(const TQvlServices* /*Services*/) {}
};

// A condition bound to a context and an environment (filters, locates).
class IQvlContextCondition : public TQvlCondition {
 public:
  explicit IQvlContextCondition(String Source) : TQvlCondition(std::move(Source)) {}
  using TQvlCondition::Prepare;
  // Compiles with the environment's relations as they stand.
  virtual void Prepare(TQvlPrepareOptions Options) = 0;

 protected:
  IQvlContextCondition(const IQvlContextCondition& Source) = default;
};

// ---------------------------------------------------------------------------
// Scanner of the procedural language

// Token types in their fixed order.
enum class TQplTokenType : uint8_t {
  tptNone, tptBreakingSymbol, tptLeftParenthesis, tptRightParenthesis, tptLeftBracket,
  tptRightBracket, tptDot, tptComma, tptSemicolon, tptColon, tptPlus, tptMinus, tptAsterisk,
  tptSlash, tptOr, tptAnd, tptNot, tptEqual, tptLessThan, tptLessOrEqual, tptGreaterThan,
  tptGreaterOrEqual, tptNotEqual, tptIdentifier, tptUserIdent, tptString, tptBoolean,
  tptInteger, tptReal, tptTime, tptDate, tptDateTime, tptTrue, tptFalse, tptNumericLiteral,
  tptStringLiteral, tptConstant, tptAssignment, tptDllProcedure, tptProcedure, tptEndProcedure,
  tptVarDef, tptVar, tptRecord, tptEnd, tptIf, tptThen, tptElse, tptElseif, tptWhile, tptRepeat,
  tptUntil, tptFor, tptTo, tptNext, tptTry, tptExcept, tptFinally, tptUpdate, tptSelect,
  tptDottedIdentifier, tptOutputFormat, tptNewLine, tptText, tptRForm, tptLForm, tptCForm,
  tptPrologue, tptHeader, tptGroupHeader, tptData, tptGroupFooter, tptFooter, tptEpilogue,
  tptFont, tptSetFont,
};
static_assert(static_cast<int>(TQplTokenType::tptIdentifier) == 23);
static_assert(static_cast<int>(TQplTokenType::tptSetFont) == 75);

// Cuts procedural-language text into tokens (link and index texts, column
// renames in expressions).
class IQplScanner {
 public:
  virtual ~IQplScanner() = default;

  // Sets the text; scanning starts at its first character on line 1.
  // UnitName only names the source in error messages.
  virtual void Initialize(const String& SourceCode, const String& UnitName) = 0;
  // The next token becomes current; tptNone at the end of the text.
  virtual void ReadNextToken(bool LineBreakIsToken) = 0;
  virtual TQplTokenType CurrentTokenType() const = 0;
  virtual const String& CurrentTokenString() const = 0;
  // Raises EQplUnexpectedToken unless the current token is of that type.
  virtual void CheckTokenType(TQplTokenType TokenType) = 0;
  // CheckTokenType, then ReadNextToken(False).
  virtual void SkipToken(TQplTokenType TokenType) = 0;
  // The texts of the tokens up to (not including) the first of that type or
  // the end, each non-empty one followed by one blank; that token stays current.
  virtual void ReadToToken(TQplTokenType TokenType, String& Text) = 0;

  // Text scanned on its own and joined with single blanks, every identifier
  // equal to Ident1 (case- and accent-insensitively) written as Ident2.
  virtual String ReplaceIdentifier(const String& Text, const String& Ident1,
                                   const String& Ident2) const = 0;
  // 1 to 40 characters, a letter first, then letters, digits, "-", "_", "ß".
  virtual bool IsValidIdentifier(const String& Text) const = 0;
};

// ---------------------------------------------------------------------------
// Query execution plans

// Delivers the combinations of records of linked relations one by one.
class IQvlQueryExecutionPlan {
 public:
  virtual ~IQvlQueryExecutionPlan() = default;
  // Builds the relation tree from the catalog's link model for UsedRelations,
  // with the accessors of Context, and orders Context like the plan.
  virtual void InitFromAdlModel(TQvlAdlModel& AdlModel, TQvlAccessorSet* Context,
                                const TQvlRltnIdxSet& UsedRelations) = 0;
  // The accessor of the plan's node for RltnIdx; null when the plan has none.
  virtual TQvlAccessor* GetAccessor(TQvlRltnIdx RltnIdx) = 0;
  // Restricts the node of RltnIdx to record RecNo.
  virtual void SetFixedRecord(TQvlRltnIdx RltnIdx, int32_t RecNo) = 0;
  // Initialises the plan and puts it before the first result.
  virtual void Reset() = 0;
  // Moves to the next combination; False when there is none.
  virtual bool FindNext() = 0;
};

// ---------------------------------------------------------------------------
// The language layer's factories, installed once for the process

// Every object returned belongs to the caller. Language objects that are
// passed in are not owned by what is made from them and must outlive it.
class IQvlLanguageServices {
 public:
  virtual ~IQvlLanguageServices() = default;

  // The process-wide library; not owned by the caller.
  virtual TQplLibrary* GetLanguageLibrary() = 0;
  // An empty program.
  virtual std::unique_ptr<IQplProgram> CreateProgram() = 0;
  virtual std::unique_ptr<IQplMachine> CreateMachine() = 0;
  // A compiler with its own scanner in Environment (may be null).
  virtual std::unique_ptr<IQplCompiler> CreateCompiler(IQplDbEnvironment* Environment) = 0;
  // An interpreter with its own machine and print-out.
  virtual std::unique_ptr<IQplInterpreter> CreateInterpreter() = 0;
  // English names, no primary relation, no available relations.
  virtual std::unique_ptr<IQplDbEnvironment> CreateDbEnvironment(TQplLibrary* Library,
                                                                 TQvlCatalog* Catalog) = 0;
  // No objects, no active object.
  virtual std::unique_ptr<IQplContext> CreateContext(TQplLibrary* Library,
                                                     TQvlAccessorSet* Accessors) = 0;
  // An unprepared calculation in the language Kind; null for another kind.
  // A procedural-language one compiles with Compiler and runs on
  // Interpreter; an SQL one needs neither.
  virtual std::unique_ptr<TQvlCalculation> CreateCalculation(
      TQvlExpressionSyntax Kind, const String& Source, IQplInterpreter* Interpreter,
      IQplCompiler* Compiler, IQplContext* Context, IQplDbEnvironment* Environment) = 0;
  // The same for conditions.
  virtual std::unique_ptr<IQvlContextCondition> CreateCondition(
      TQvlExpressionSyntax Syntax, const String& Source, IQplInterpreter* Interpreter,
      IQplCompiler* Compiler, IQplContext* Context, IQplDbEnvironment* Environment) = 0;
  // A scanner with no text yet.
  virtual std::unique_ptr<IQplScanner> CreateScanner() = 0;
  // An empty plan for the catalog.
  virtual std::unique_ptr<IQvlQueryExecutionPlan> CreateQueryExecutionPlan(
      TQvlCatalog* Catalog) = 0;
};

}  // namespace engine
