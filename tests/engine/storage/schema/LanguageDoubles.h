// Stand-ins for the SQL and procedural-language layer, for tests of the
// storage and table layers before that layer exists: calculations and
// conditions that run a C++ function on a record buffer, a language factory
// that makes them by source text and records what it was given, a scanner of
// the tokens the catalog reads, and a scripted query execution plan.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/schema/QvlExpressions.h"
#include "engine/storage/schema/QvlLanguageServices.h"
#include "platform/rtl/String.h"

namespace engine::test {

using platform::rtl::AnsiString;
using platform::rtl::String;
using platform::rtl::StringView;

// Evaluation of a stand-in: the record buffer the relation reads (null when
// none was given), and for calculations the value to fill.
using TTestCalcFunc = std::function<void(const uint8_t* RecBuffer, TQvlDataValue& Result)>;
using TTestCondFunc = std::function<bool(const uint8_t* RecBuffer)>;

// Messages the stand-ins raise like the real expressions do.
inline constexpr int16_t kTestSyntaxError = 25;       // unknown text on Prepare
inline constexpr int16_t kTestInvalidCondition = 7;  // evaluation before Prepare

// A calculation whose value comes from Func; its result type is fixed.
// Without Func, Prepare raises the syntax error as a text that does not
// compile would.
class TTestCalculation : public TQvlCalculation {
 public:
  // Type is kept as a plain pointer and handed out later as the result type, so it must outlive
  // the calculation and its clones. An empty Func is accepted here and only matters at Prepare,
  // which lets a test build a calculation whose text fails to compile.
  TTestCalculation(TQvlExpressionSyntax Kind, String Source, const TQvlDataType* Type,
                   TTestCalcFunc Func)
      : TQvlCalculation(std::move(Source)), FKind(Kind), FType(Type), FFunc(std::move(Func)) {}

  TQvlExpressionSyntax GetKind() const override { return FKind; }
  // The clone gets its own copy of the function object but starts unprepared, with a zero
  // PrepareCount and no CurrentRecord. It needs its own Prepare before Calculate; whatever the
  // function captured by reference or pointer is shared with the original.
  std::unique_ptr<TQvlCalculation> Clone() const override {
    return std::make_unique<TTestCalculation>(FKind, FSource, FType, FFunc);
  }
  void Prepare(TQvlRltnIdx RltnIdx, TQvlPrepareOptions /*Options*/) override {
    // Checked before any member changes, so a failed Prepare neither sets the result type nor
    // counts in PrepareCount.
    if (!FFunc) throw EQvlEngine(kTestSyntaxError, StringView(FSource));
    FResultType = FType;
    // Cleared first so that preparing again for another relation does not keep the earlier one:
    // Prepare for 1 and then for 2 leaves only 2 in the set.
    FUsedRelations.reset();
    IncludeRltnIdx(FUsedRelations, RltnIdx);
    FPrepared = true;
    ++PrepareCount;
  }
  // Only the flag is dropped; the result type and the used relations from the last Prepare stay
  // readable.
  void Unprepare() override { FPrepared = false; }
  bool IsSame(const TQvlCalculation& Other) const override {
    // The pointer form of dynamic_cast gives null for another class instead of throwing, so
    // comparing with a foreign calculation yields false. Result type and function take no part:
    // two calculations of the same kind and text are the same even if they compute differently.
    const auto* other = dynamic_cast<const TTestCalculation*>(&Other);
    return other && other->FKind == FKind && other->FSource == FSource;
  }
  void Calculate(TQvlDataValue& CalcResult) override { Run(CurrentRecord, CalcResult); }
  void Calculate(TQvlRltnIdx /*RltnIdx*/, const uint8_t* RecBuffer,
                 TQvlDataValue& CalcResult) override {
    Run(RecBuffer, CalcResult);
  }

  bool Prepared() const { return FPrepared; }
  // Counts successful calls of Prepare and is not lowered by Unprepare, so a test can tell whether
  // a calculation was prepared again or reused.
  int PrepareCount = 0;
  // What the context form of Calculate reads.
  const uint8_t* CurrentRecord = nullptr;

 private:
  // Both forms of Calculate end here, so the prepared check holds for each of them. FPrepared is
  // set only after Prepare has found a function, so FFunc is not empty when it is called.
  void Run(const uint8_t* RecBuffer, TQvlDataValue& CalcResult) {
    if (!FPrepared) throw EQvlEngine(kTestInvalidCondition, StringView(FSource));
    FFunc(RecBuffer, CalcResult);
  }

  TQvlExpressionSyntax FKind;
  const TQvlDataType* FType;
  TTestCalcFunc FFunc;
  bool FPrepared = false;
};

// A condition whose truth comes from Func; without Func, Prepare raises the
// syntax error.
class TTestCondition : public IQvlContextCondition {
 public:
  TTestCondition(TQvlExpressionSyntax Syntax, String Source, TTestCondFunc Func)
      : IQvlContextCondition(std::move(Source)), FSyntax(Syntax), FFunc(std::move(Func)) {}

  using TQvlCondition::Evaluate;
  TQvlExpressionSyntax GetSyntax() const override { return FSyntax; }
  // As with the calculation, only syntax, text and function are carried over. The clone is
  // unprepared and its AtPrepare fields and CurrentRecord have their initial values.
  std::unique_ptr<TQvlCondition> Clone() const override {
    return std::make_unique<TTestCondition>(FSyntax, FSource, FFunc);
  }
  // Notes the relations and then leaves the rest to the short form. The notes are taken first, so
  // they can be read even when the short form throws for lack of a function.
  void Prepare(const TQvlRltnIdxSet& AvailableRltnIdxs, TQvlRltnIdx PrimaryRltnIdx,
               TQvlPrepareOptions Options) override {
    AvailableAtPrepare = AvailableRltnIdxs;
    PrimaryAtPrepare = PrimaryRltnIdx;
    Prepare(Options);
  }
  // Called directly, this form leaves AvailableAtPrepare and PrimaryAtPrepare as they were, which
  // for a fresh condition means a primary relation of 0.
  void Prepare(TQvlPrepareOptions Options) override {
    if (!FFunc) throw EQvlEngine(kTestSyntaxError, StringView(FSource));
    OptionsAtPrepare = Options;
    FPrepared = true;
  }
  void Unprepare() override { FPrepared = false; }
  // Reports the primary relation as the one the result depends on, then evaluates CurrentRecord.
  // The set is replaced, not extended, and it is already filled when Run throws for an unprepared
  // condition.
  bool Evaluate(TQvlRltnIdxSet& RltnIdxs) override {
    RltnIdxs.reset();
    // 0 stands for no primary relation, the state before the long form of Prepare has run, and
    // must not enter the set. Prepared with 3 the set holds just 3; prepared by the short form
    // alone it stays empty.
    if (PrimaryAtPrepare > 0) IncludeRltnIdx(RltnIdxs, PrimaryAtPrepare);
    return Run(CurrentRecord);
  }
  bool Evaluate(TQvlRltnIdx /*RltnIdx*/, const uint8_t* RecBuffer) override {
    return Run(RecBuffer);
  }
  // No index helps a stand-in.
  TQvlIndexNo FindBestIndexAndBounds(TQvlRltnIdx, TQvlLongIndexInfo*,
                                     TQvlLongIndexInfo*) override {
    return kNoIndex;
  }

  bool Prepared() const { return FPrepared; }
  TQvlRltnIdxSet AvailableAtPrepare;
  TQvlRltnIdx PrimaryAtPrepare = 0;
  TQvlPrepareOptions OptionsAtPrepare;
  // Read by the Evaluate that fills a relation set; the other form takes its buffer as an
  // argument. The buffer belongs to the test and must live until that evaluation is over.
  const uint8_t* CurrentRecord = nullptr;

 private:
  // Shared by both forms of Evaluate. The flag implies a function, because Prepare throws before
  // setting it when there is none.
  bool Run(const uint8_t* RecBuffer) {
    if (!FPrepared) throw EQvlEngine(kTestInvalidCondition, StringView(FSource));
    return FFunc(RecBuffer);
  }

  TQvlExpressionSyntax FSyntax;
  TTestCondFunc FFunc;
  bool FPrepared = false;
};

// Expressions that only keep their language and text, for tests that store
// and compare definitions but never evaluate them (a condition is always true).
class TTextCalculation : public TQvlCalculation {
 public:
  TTextCalculation(TQvlExpressionSyntax Kind, String Source)
      : TQvlCalculation(std::move(Source)), FKind(Kind) {}
  TQvlExpressionSyntax GetKind() const override { return FKind; }
  std::unique_ptr<TQvlCalculation> Clone() const override {
    return std::make_unique<TTextCalculation>(FKind, FSource);
  }
  void Prepare(TQvlRltnIdx, TQvlPrepareOptions) override {}
  void Unprepare() override {}
  bool IsSame(const TQvlCalculation& Other) const override { return Other.Source() == FSource; }
  // The value is left exactly as the caller passed it in, so a caller must not expect a result
  // from either form.
  void Calculate(TQvlDataValue&) override {}
  void Calculate(TQvlRltnIdx, const uint8_t*, TQvlDataValue&) override {}

 private:
  TQvlExpressionSyntax FKind;
};

// Derives from TQvlCondition directly and not from IQvlContextCondition, so it suits places that
// hold a plain condition but cannot be what CreateCondition of the factory returns.
class TTextCondition : public TQvlCondition {
 public:
  TTextCondition(TQvlExpressionSyntax Syntax, String Source)
      : TQvlCondition(std::move(Source)), FSyntax(Syntax) {}
  TQvlExpressionSyntax GetSyntax() const override { return FSyntax; }
  std::unique_ptr<TQvlCondition> Clone() const override {
    return std::make_unique<TTextCondition>(FSyntax, FSource);
  }
  void Prepare(const TQvlRltnIdxSet&, TQvlRltnIdx, TQvlPrepareOptions) override {}
  void Unprepare() override {}
  bool Evaluate(TQvlRltnIdxSet&) override { return true; }
  bool Evaluate(TQvlRltnIdx, const uint8_t*) override { return true; }
  TQvlIndexNo FindBestIndexAndBounds(TQvlRltnIdx, TQvlLongIndexInfo*,
                                     TQvlLongIndexInfo*) override {
    return kNoIndex;
  }

 private:
  TQvlExpressionSyntax FSyntax;
};

// ---------------------------------------------------------------------------
// Language objects of a session

class TTestProgram : public IQplProgram {
 public:
  void Clear() override { ++ClearCount; }
  int ClearCount = 0;
};

class TTestMachine : public IQplMachine {};

class TTestDbEnvironment : public IQplDbEnvironment {
 public:
  // Library and catalog are held as plain pointers and not deleted here; the caller keeps
  // ownership and must keep them alive for as long as they are used through this object.
  TTestDbEnvironment(TQplLibrary* ALibrary, TQvlCatalog* ACatalog)
      : Library(ALibrary), Catalog(ACatalog) {}
  const TQvlRltnIdxSet& AvailableRltnIdxs() const override { return FAvailable; }
  // Replaces the whole set; relations made available earlier are gone unless they are in the new
  // one.
  void SetAvailableRltnIdxs(const TQvlRltnIdxSet& RltnIdxs) override { FAvailable = RltnIdxs; }

  TQplLibrary* Library;
  TQvlCatalog* Catalog;

 private:
  TQvlRltnIdxSet FAvailable;
};

class TTestContext : public IQplContext {
 public:
  TTestContext(TQplLibrary* ALibrary, TQvlAccessorSet* AAccessors)
      : Library(ALibrary), Accessors(AAccessors) {}
  // Swaps the accessor set of an existing context, so one context can serve several sets in turn.
  // The set is not owned, and the previous one is simply let go.
  void SetAccessors(TQvlAccessorSet* AAccessors) override { Accessors = AAccessors; }

  TQplLibrary* Library;
  TQvlAccessorSet* Accessors;
};

// Compiles a block into the token stream "block:" followed by its text.
class TTestCompiler : public IQplCompiler {
 public:
  explicit TTestCompiler(IQplDbEnvironment* AEnvironment) : Environment(AEnvironment) {}
  void Compile(const TQplUnitList& UnitList, const String& /*SearchPath*/,
               IQplDbEnvironment* /*Environment*/, IQplProgram& /*Program*/) override {
    // Only the address of the list is kept. A test that looks into an entry afterwards must still
    // have that list alive, and will see its present content, not the content at the time of the
    // call.
    CompiledUnits.push_back(&UnitList);
  }
  void CompileBlock(int32_t /*ClassId*/, const String& Source, const TQvlRltnIdxSet& /*UsedRltns*/,
                    AnsiString& Tokens, IQplProgram* /*Program*/,
                    IQplDbEnvironment* /*Environment*/) override {
    // Overwrites Tokens, so nothing is accumulated over calls. The prefix lets a test tell a
    // compiled block from raw source: "x := 1" becomes "block:x := 1".
    Tokens = "block:" + platform::rtl::StringToUtf8(Source);
  }

  IQplDbEnvironment* Environment;
  std::vector<const TQplUnitList*> CompiledUnits;
};

// Runs a token stream by handing it to OnStatements.
class TTestInterpreter : public IQplInterpreter {
 public:
  void EvaluateStatements(int32_t /*ObjectId*/, const AnsiString& TokenStream,
                          IQplContext& Context) override {
    // Without a handler the statements are dropped silently, so tests that do not care about them
    // need not set one.
    if (OnStatements) OnStatements(TokenStream, Context);
  }
  std::function<void(const AnsiString&, IQplContext&)> OnStatements;
};

// ---------------------------------------------------------------------------
// Scanner: the tokens of link and index texts. Keywords are not looked up,
// and line breaks are skipped like blanks.

class TTestScanner : public IQplScanner {
 public:
  // Sets the text but reads nothing: the type stays tptNone until the first ReadNextToken. Callers
  // must read once before checking or skipping, or the start looks like the end of the input.
  void Initialize(const String& SourceCode, const String& UnitName) override {
    FText = SourceCode;
    FUnitName = UnitName;
    FPos = 0;
    FType = TQplTokenType::tptNone;
    FToken.clear();
  }
  void ReadNextToken(bool /*LineBreakIsToken*/) override {
    // Must come before FStart is taken, so that the recorded start is that of the token itself and
    // not of the blanks before it. Error positions are built from it.
    SkipBlanksAndComments();
    // The readers for strings, numbers and plain identifiers append to FToken, so text left from
    // the previous token would end up in front of the new one.
    FToken.clear();
    FStart = FPos;
    // The end is a state, not an error: the type is tptNone with an empty token, and further calls
    // give the same again.
    if (FPos >= FText.size()) {
      FType = TQplTokenType::tptNone;
      return;
    }
    const char16_t c = FText[FPos];
    if (c == u'"' || c == u'\'') return ReadStringLiteral(c);
    // A number starts with a digit but may go on with dots and colons, so 12.5 and 10:30 are one
    // token each. A sign is not part of it: -5 comes as tptMinus followed by 5.
    if (c >= u'0' && c <= u'9') {
      while (FPos < FText.size() && IsNumberChar(FText[FPos])) FToken += FText[FPos++];
      FType = TQplTokenType::tptNumericLiteral;
      return;
    }
    // Symbols are tried before identifiers, and ReadIdentifier is the last resort. A character
    // that starts no token at all, such as &, therefore ends in its exception.
    if (ReadSymbol()) return;
    ReadIdentifier();
  }
  TQplTokenType CurrentTokenType() const override { return FType; }
  const String& CurrentTokenString() const override { return FToken; }
  void CheckTokenType(TQplTokenType TokenType) override {
    if (FType == TokenType) return;
    String expected;
    if (TokenType == TQplTokenType::tptNone) expected = u"End of input";
    if (TokenType == TQplTokenType::tptIdentifier) expected = u"Identifier";
    // Line breaks are not tracked, so the line is given as 1 and the column counts from the start
    // of the whole text. In "a b" with b as the current token FStart is 2 and the column 3.
    throw EQplUnexpectedToken(expected, FToken, FUnitName, FText, 1,
                              static_cast<int32_t>(FStart) + 1);
  }
  void SkipToken(TQplTokenType TokenType) override {
    // The check comes first, so on a mismatch the exception leaves the scanner on the offending
    // token.
    CheckTokenType(TokenType);
    ReadNextToken(false);
  }
  // Collects from the current token up to the wanted one, which becomes the current token and is
  // not added. Each piece is followed by a blank, the last one too: "a,b;" read up to the
  // semicolon gives "a , b ". If the wanted type does not occur, it stops at the end of the text
  // without an error.
  void ReadToToken(TQplTokenType TokenType, String& Text) override {
    Text.clear();
    while (FType != TokenType && FType != TQplTokenType::tptNone) {
      if (!FToken.empty()) Text += FToken + u" ";
      ReadNextToken(false);
    }
  }
  String ReplaceIdentifier(const String& Text, const String& Ident1,
                           const String& Ident2) const override {
    // A scanner of its own leaves the position and current token of this one untouched, which also
    // lets the method be const.
    TTestScanner scanner;
    scanner.Initialize(Text, String());
    String result;
    for (scanner.ReadNextToken(false); scanner.FType != TQplTokenType::tptNone;
         scanner.ReadNextToken(false)) {
      if (!result.empty()) result += u' ';
      // Only whole identifier tokens are compared, so replacing a by c in "a.ab=a" gives "c . ab =
      // c": ab is kept, and the original spacing becomes one blank between tokens.
      const bool same = scanner.FType == TQplTokenType::tptIdentifier &&
                        CompareTextBuiltIn(scanner.FToken, Ident1) == 0;
      result += same ? Ident2 : scanner.FToken;
    }
    return result;
  }
  bool IsValidIdentifier(const String& Text) const override {
    // The length must be 1 to 40, and the empty test has to stand before Text[0] is read. The
    // first character must be a letter, so A1 passes and 1A does not.
    if (Text.empty() || Text.size() > 40 || !IsLetter(Text[0])) return false;
    for (const char16_t c : Text)
      if (!IsIdentifierChar(c)) return false;
    return true;
  }

 private:
  static bool IsLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
           String(u"ÄÖÜäöü").find(c) != String::npos;
  }
  static bool IsIdentifierChar(char16_t c) {
    // The hyphen belongs to the name, so "a-b" is one identifier while "a - b" gives three tokens.
    // The letter ß is accepted here but not by IsLetter, so it can continue a name but not start
    // one.
    return IsLetter(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' || c == u'ß';
  }
  static bool IsNumberChar(char16_t c) { return (c >= u'0' && c <= u'9') || c == u'.' || c == u':'; }

  // Loops because blanks and comments can alternate. Everything up to the blank in code order is
  // skipped, line breaks included, and two dots start a comment that runs to the end of the line.
  // This happens before symbols are read, so two adjacent dots between tokens do not arrive as two
  // tptDot.
  void SkipBlanksAndComments() {
    while (FPos < FText.size()) {
      if (FText[FPos] <= u' ') {
        ++FPos;
      } else if (FText.compare(FPos, 2, u"..") == 0) {
        while (FPos < FText.size() && FText[FPos] != u'\r' && FText[FPos] != u'\n') ++FPos;
      } else {
        break;
      }
    }
  }
  // Entered with FPos on the opening quote. FToken receives the content without the enclosing
  // quotes, and the other kind of quote is an ordinary character inside. A literal must close on
  // its own line.
  void ReadStringLiteral(char16_t delimiter) {
    ++FPos;
    for (;;) {
      if (FPos >= FText.size() || FText[FPos] == u'\r' || FText[FPos] == u'\n')
        throw platform::rtl::Exception(u"Unterminated string");
      if (FText[FPos] == delimiter) {
        // A doubled delimiter stands for one such character and does not end the literal: 'it''s'
        // yields it's. The bounds test keeps a quote at the very end of the text from looking past
        // it.
        if (FPos + 1 < FText.size() && FText[FPos + 1] == delimiter) {
          FToken += delimiter;
          FPos += 2;
          continue;
        }
        ++FPos;
        break;
      }
      FToken += FText[FPos++];
    }
    FType = TQplTokenType::tptStringLiteral;
  }
  bool ReadSymbol() {
    using T = TQplTokenType;
    // The first match wins, so the two-character symbols must stand before the single ones that
    // begin them. With < ahead of <=, the text "<=" would come out as two tokens. A new symbol has
    // to respect this order.
    static const std::pair<const char16_t*, T> kSymbols[] = {
        {u":=", T::tptAssignment}, {u"<=", T::tptLessOrEqual}, {u"<>", T::tptNotEqual},
        {u">=", T::tptGreaterOrEqual}, {u"(", T::tptLeftParenthesis},
        {u")", T::tptRightParenthesis}, {u"[", T::tptLeftBracket}, {u"]", T::tptRightBracket},
        {u".", T::tptDot}, {u",", T::tptComma}, {u";", T::tptSemicolon}, {u":", T::tptColon},
        {u"+", T::tptPlus}, {u"-", T::tptMinus}, {u"*", T::tptAsterisk}, {u"/", T::tptSlash},
        {u"=", T::tptEqual}, {u"<", T::tptLessThan}, {u">", T::tptGreaterThan},
        {u"#", T::tptNotEqual}};
    for (const auto& [text, type] : kSymbols) {
      const String symbol(text);
      if (FText.compare(FPos, symbol.size(), symbol) != 0) continue;
      FToken = symbol;
      FPos += symbol.size();
      FType = type;
      return true;
    }
    return false;
  }
  void ReadIdentifier() {
    // A leading $ is dropped and does not show in the token, so $Name and Name read the same.
    if (FText[FPos] == u'$') ++FPos;
    if (FPos < FText.size() && FText[FPos] == u'{') {
      const size_t close = FText.find(u'}', FPos);
      if (close == String::npos)
        throw EQplUnexpectedToken(u"}", u"EOL", FUnitName, FText, 1, static_cast<int32_t>(FPos));
      // Between braces the text is taken as it stands, blanks and special characters included: {my
      // col} gives my col. The identifier rules are not applied to it.
      FToken = FText.substr(FPos + 1, close - FPos - 1);
      FPos = close + 1;
    } else {
      if (FPos >= FText.size() || !IsLetter(FText[FPos]))
        throw EQplUnexpectedToken(u"Identifier", String(FText.substr(FPos, 1)), FUnitName, FText,
                                  1, static_cast<int32_t>(FPos) + 1);
      while (FPos < FText.size() && IsIdentifierChar(FText[FPos])) FToken += FText[FPos++];
    }
    FType = TQplTokenType::tptIdentifier;
  }

  String FText;
  String FUnitName;
  size_t FPos = 0;
  size_t FStart = 0;
  TQplTokenType FType = TQplTokenType::tptNone;
  String FToken;
};

// ---------------------------------------------------------------------------
// Query execution plan: FindNext asks OnFindNext; the rest is recorded.

class TTestQueryExecutionPlan : public IQvlQueryExecutionPlan {
 public:
  // The catalog is only remembered, not owned. The plan finds nothing by itself: a test fills
  // Accessors and OnFindNext.
  explicit TTestQueryExecutionPlan(TQvlCatalog* ACatalog) : Catalog(ACatalog) {}
  void InitFromAdlModel(TQvlAdlModel& AdlModel, TQvlAccessorSet* Context,
                        const TQvlRltnIdxSet& UsedRelations) override {
    InitModel = &AdlModel;
    InitContext = Context;
    InitRelations = UsedRelations;
  }
  TQvlAccessor* GetAccessor(TQvlRltnIdx RltnIdx) override {
    // Uses find instead of the index operator, so asking for an unknown relation returns null and
    // does not add an empty entry to the map.
    const auto it = Accessors.find(RltnIdx);
    return it == Accessors.end() ? nullptr : it->second;
  }
  void SetFixedRecord(TQvlRltnIdx RltnIdx, int32_t RecNo) override {
    // A later call for the same relation replaces its record number. Reset does not clear these
    // entries.
    FixedRecords[RltnIdx] = RecNo;
  }
  void Reset() override {
    ++ResetCount;
    // FindNext increments before it asks, so after Reset the next combination asked for is number
    // 1 again.
    Row = 0;
  }
  // Without a handler the first operand ends the expression, so the answer is false and Row stays
  // put. Otherwise Row also advances on the call that returns false: a handler returning Row <= 2
  // gives true, true, false and leaves Row at 3.
  bool FindNext() override { return OnFindNext && OnFindNext(++Row); }

  TQvlCatalog* Catalog;
  TQvlAdlModel* InitModel = nullptr;
  TQvlAccessorSet* InitContext = nullptr;
  TQvlRltnIdxSet InitRelations;
  std::map<TQvlRltnIdx, TQvlAccessor*> Accessors;
  std::map<TQvlRltnIdx, int32_t> FixedRecords;
  int ResetCount = 0;
  int32_t Row = 0;
  // Given the 1-based number of the combination asked for; False ends.
  std::function<bool(int32_t Row)> OnFindNext;
};

// ---------------------------------------------------------------------------
// The factory: calculations and conditions by source text (exact), language
// objects recorded as they are made.

class TTestLanguageServices : public IQvlLanguageServices {
 public:
  // What a calculation or condition of that text does.
  void AddCalculation(const String& Source, const TQvlDataType* ResultType, TTestCalcFunc Func) {
    // Registering the same text again replaces the entry. Calculations already made hold their own
    // copy of the function and keep the old behaviour, so register before the code under test
    // creates them.
    FCalculations[Source] = {ResultType, std::move(Func)};
  }
  void AddCondition(const String& Source, TTestCondFunc Func) {
    FConditions[Source] = std::move(Func);
  }

  TQplLibrary* GetLanguageLibrary() override { return nullptr; }
  std::unique_ptr<IQplProgram> CreateProgram() override { return std::make_unique<TTestProgram>(); }
  std::unique_ptr<IQplMachine> CreateMachine() override { return std::make_unique<TTestMachine>(); }
  std::unique_ptr<IQplCompiler> CreateCompiler(IQplDbEnvironment* Environment) override {
    return std::make_unique<TTestCompiler>(Environment);
  }
  std::unique_ptr<IQplInterpreter> CreateInterpreter() override {
    return std::make_unique<TTestInterpreter>();
  }
  std::unique_ptr<IQplDbEnvironment> CreateDbEnvironment(TQplLibrary* Library,
                                                         TQvlCatalog* Catalog) override {
    return std::make_unique<TTestDbEnvironment>(Library, Catalog);
  }
  std::unique_ptr<IQplContext> CreateContext(TQplLibrary* Library,
                                             TQvlAccessorSet* Accessors) override {
    return std::make_unique<TTestContext>(Library, Accessors);
  }
  // Both languages are served alike; other kinds give null.
  std::unique_ptr<TQvlCalculation> CreateCalculation(TQvlExpressionSyntax Kind,
                                                     const String& Source,
                                                     IQplInterpreter* Interpreter,
                                                     IQplCompiler* Compiler, IQplContext* Context,
                                                     IQplDbEnvironment* Environment) override {
    // Returns before Record, so a rejected kind neither changes the Last fields nor counts in
    // ExpressionsMade.
    if (!IsKnownSyntax(Kind)) return nullptr;
    Record(Interpreter, Compiler, Context, Environment);
    // An unregistered text is no failure yet: it gives a calculation without a function, and the
    // syntax error comes when that is prepared. The lookup uses find so that unknown texts are not
    // added to the map.
    const auto it = FCalculations.find(Source);
    if (it == FCalculations.end())
      return std::make_unique<TTestCalculation>(Kind, Source, nullptr, nullptr);
    return std::make_unique<TTestCalculation>(Kind, Source, it->second.first, it->second.second);
  }
  std::unique_ptr<IQvlContextCondition> CreateCondition(TQvlExpressionSyntax Syntax,
                                                        const String& Source,
                                                        IQplInterpreter* Interpreter,
                                                        IQplCompiler* Compiler,
                                                        IQplContext* Context,
                                                        IQplDbEnvironment* Environment) override {
    if (!IsKnownSyntax(Syntax)) return nullptr;
    Record(Interpreter, Compiler, Context, Environment);
    const auto it = FConditions.find(Source);
    // Follows the same rule as calculations: an unknown text yields a condition with an empty
    // function, which throws on Prepare and not here.
    return std::make_unique<TTestCondition>(Syntax, Source,
                                            it == FConditions.end() ? nullptr : it->second);
  }
  std::unique_ptr<IQplScanner> CreateScanner() override { return std::make_unique<TTestScanner>(); }
  std::unique_ptr<IQvlQueryExecutionPlan> CreateQueryExecutionPlan(TQvlCatalog* Catalog) override {
    return std::make_unique<TTestQueryExecutionPlan>(Catalog);
  }

  // The language objects handed to the last calculation or condition made.
  IQplInterpreter* LastInterpreter = nullptr;
  IQplCompiler* LastCompiler = nullptr;
  IQplContext* LastContext = nullptr;
  IQplDbEnvironment* LastEnvironment = nullptr;
  // Counts calculations and conditions together. Clones are built without the factory and are not
  // included.
  int ExpressionsMade = 0;

 private:
  static bool IsKnownSyntax(TQvlExpressionSyntax Kind) {
    return Kind == TQvlExpressionSyntax::tesQuorvelPL || Kind == TQvlExpressionSyntax::tesQuorvelSQL;
  }
  // Called for each accepted request, also when the text is unknown. The pointers are overwritten
  // every time and not owned, so they describe the latest request only and may be null if null was
  // passed.
  void Record(IQplInterpreter* Interpreter, IQplCompiler* Compiler, IQplContext* Context,
              IQplDbEnvironment* Environment) {
    LastInterpreter = Interpreter;
    LastCompiler = Compiler;
    LastContext = Context;
    LastEnvironment = Environment;
    ++ExpressionsMade;
  }

  std::map<String, std::pair<const TQvlDataType*, TTestCalcFunc>> FCalculations;
  std::map<String, TTestCondFunc> FConditions;
};

}  // namespace engine::test
