// A small stand-in for the language layer in cursor tests: contexts that
// only hold their accessor set, and conditions of the form
// "<column><op><value>" (op one of = <> < >, "&" joins terms) evaluated on
// the accessor of the primary relation. "!" as a condition text fails to
// compile with message 44; "*" holds for every record.
#pragma once

#include <memory>
#include <vector>

#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/schema/QvlLanguageServices.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlAdlModel.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlEngineUnits.h"
#include "platform/rtl/Format.h"

namespace engine::cursorops_test {

// Replaces the language layer with small text-driven objects, so that cursor tests can run
// filters, assignments, link texts and two-relation plans without a real compiler. TTestLanguage
// is the factory that hands these objects out while it is installed. Records are reached through
// an accessor set: conditions and the interpreter look their accessor up in the context's set by
// relation index, while a plan is given the set directly. Order matters: a condition is prepared
// before it is evaluated and a block is compiled before it is run, since the first step fixes the
// relation index the second one uses.
class TTestContext : public IQplContext {
 public:
  explicit TTestContext(TQvlAccessorSet* Accessors) : FAccessors(Accessors) {}
  // Swapping the set also redirects conditions that already hold this context, because they ask it
  // for the accessor at each use.
  void SetAccessors(TQvlAccessorSet* Accessors) override { FAccessors = Accessors; }
  TQvlAccessorSet* Accessors() const { return FAccessors; }

 private:
  // Not owned and possibly null; the users of the context check for null before they look up an
  // accessor.
  TQvlAccessorSet* FAccessors;
};

class TTestEnvironment : public IQplDbEnvironment {
 public:
  const TQvlRltnIdxSet& AvailableRltnIdxs() const override { return FAvailable; }
  void SetAvailableRltnIdxs(const TQvlRltnIdxSet& RltnIdxs) override { FAvailable = RltnIdxs; }

 private:
  TQvlRltnIdxSet FAvailable;
};

// Splits its source into terms that must all hold. It keeps a plain pointer to the context and
// shares it with its clones, so the context has to outlive them.
class TTestCondition : public IQvlContextCondition {
 public:
  // LastOptions is an optional place outside the condition where each Prepare leaves its options;
  // it must live as long as the condition does.
  TTestCondition(const String& Source, TTestContext* Context, TQvlExpressionSyntax Syntax,
                 TQvlPrepareOptions* LastOptions = nullptr)
      : IQvlContextCondition(Source), FContext(Context), FSyntax(Syntax), FLastOptions(LastOptions) {}

  TQvlExpressionSyntax GetSyntax() const override { return FSyntax; }
  // Copies only source, context and syntax. The clone has no terms and relation index 0 until it
  // is prepared itself, and preparing it does not touch the original's LastOptions target.
  std::unique_ptr<TQvlCondition> Clone() const override {
    return std::make_unique<TTestCondition>(FSource, FContext, FSyntax);
  }
  // The relation index must be stored before Compile runs, because ParseTerm resolves column names
  // through the accessor of that relation.
  void Prepare(const TQvlRltnIdxSet&, TQvlRltnIdx PrimaryRltnIdx, TQvlPrepareOptions Options) override {
    FRltnIdx = PrimaryRltnIdx;
    FOptions = Options;
    if (FLastOptions != nullptr) *FLastOptions = Options;
    Compile();
  }
  // Takes the relation from the context's primary one. Without an accessor set the old index
  // stays, and a source with terms then fails in Accessor with 9999.
  void Prepare(TQvlPrepareOptions Options) override {
    FOptions = Options;
    if (FLastOptions != nullptr) *FLastOptions = Options;
    if (FContext->Accessors() != nullptr) FRltnIdx = FContext->Accessors()->PrimaryRltnIdx();
    Compile();
  }
  void Unprepare() override { FTerms.clear(); }
  bool Evaluate(TQvlRltnIdxSet&) override { return Test(Accessor()); }
  // Tests a record that is not the accessor's current one by lending the accessor the given buffer
  // for the length of the test, so Test can read both kinds in the same way.
  bool Evaluate(TQvlRltnIdx, const uint8_t* RecBuffer) override {
    TQvlAccessor& accessor = Accessor();
    // The cast is needed because the accessor takes a writable buffer; Test only reads fields from
    // it. The returned pointer is the accessor's own buffer and is needed to switch back.
    uint8_t* own = accessor.SwitchRecBuffer(const_cast<uint8_t*>(RecBuffer));
    bool result = false;
    try {
      result = Test(accessor);
    } catch (...) {
      // Without this an exception would leave the accessor pointing at the caller's buffer after
      // that buffer may be gone.
      accessor.UnswitchRecBuffer(own);
      throw;
    }
    accessor.UnswitchRecBuffer(own);
    return result;
  }
  // Offers no index and leaves both bounds untouched, so a filter made of this condition is
  // decided by Evaluate alone.
  TQvlIndexNo FindBestIndexAndBounds(TQvlRltnIdx, TQvlLongIndexInfo*, TQvlLongIndexInfo*) override {
    return kNoIndex;
  }
  TQvlPrepareOptions Options() const { return FOptions; }

 private:
  // One comparison, with the column already resolved to its number so that evaluation needs no
  // lookup by name.
  struct TTerm {
    int16_t FieldNo = 0;
    String Op;
    String Value;
  };

  // Looked up anew on each call, not cached, so a changed accessor set takes effect at once. A
  // missing set and a missing accessor both raise 9999.
  TQvlAccessor& Accessor() const {
    TQvlAccessor* accessor = FContext->Accessors() ? FContext->Accessors()->GetAccessor(FRltnIdx) : nullptr;
    if (accessor == nullptr) throw EQvlEngine(9999, platform::rtl::FormatArgs{});
    return *accessor;
  }

  // Cuts the source at each "&". For "Menge>3&Name=A" (14 characters) the first "&" is at 7,
  // giving "Menge>3"; the next search finds none, so amp becomes 14 and "Name=A" is the last term.
  void Compile() {
    FTerms.clear();
    // Leaves the term list empty, which Test treats as true.
    if (FSource == u"*") return;
    if (FSource == u"!") throw EQvlEngine(44, platform::rtl::FormatArgs{});
    size_t start = 0;
    // The "<=" lets an empty source or a trailing "&" produce one empty term, which ParseTerm
    // rejects with 44 instead of it being ignored.
    while (start <= FSource.size()) {
      const size_t amp = std::min(FSource.find(u'&', start), FSource.size());
      FTerms.push_back(ParseTerm(FSource.substr(start, amp - start)));
      start = amp + 1;
    }
  }

  TTerm ParseTerm(const String& Text) const {
    // "<>" has to come before "<" and ">": otherwise "Menge<>3" would be split at "<" and compare
    // with the value ">3".
    static const char16_t* const kOps[] = {u"<>", u"=", u"<", u">"};
    for (const char16_t* op : kOps) {
      const size_t at = Text.find(op);
      if (at == String::npos) continue;
      TTerm term;
      term.FieldNo = Accessor().Relation()->FindColumn(Text.substr(0, at), false);
      // An unknown column is reported with the same code as a term without an operator, so both
      // count as a failed compile.
      if (term.FieldNo < 1) throw EQvlEngine(44, platform::rtl::FormatArgs{});
      term.Op = op;
      // Skips the operator by its length: in "Menge<>3" it starts at 5 and is 2 long, so the value
      // begins at 7.
      term.Value = Text.substr(at + String(op).size());
      return term;
    }
    throw EQvlEngine(44, platform::rtl::FormatArgs{});
  }

  // Joins the terms with a logical and, stopping at the first that fails; with no terms the result
  // is true.
  bool Test(TQvlAccessor& Accessor) const {
    for (const TTerm& term : FTerms) {
      String value;
      Accessor.GetAsString(term.FieldNo, value);
      int cmp = 0;
      int64_t a = 0;
      int64_t b = 0;
      // Compares as numbers only if both sides parse as integers. So 9 is less than 10, although
      // the text "9" sorts after "10".
      if (platform::rtl::TryStrToInt64(value, a) && platform::rtl::TryStrToInt64(term.Value, b)) {
        cmp = a < b ? -1 : (a > b ? 1 : 0);
      } else if (FOptions.Contains(TQvlPrepareOption::tpoCaseInsensitive)) {
        // The option matters for text only; numbers have been compared above.
        cmp = CompareTextBuiltIn(value, term.Value);
      } else {
        cmp = value.compare(term.Value);
      }
      // The last branch can stand for ">" without a test because ParseTerm lets only the four
      // operators through.
      const bool holds = term.Op == u"=" ? cmp == 0 : term.Op == u"<>" ? cmp != 0 : term.Op == u"<" ? cmp < 0 : cmp > 0;
      if (!holds) return false;
    }
    return true;
  }

  TTestContext* FContext;
  TQvlExpressionSyntax FSyntax;
  TQvlRltnIdx FRltnIdx = 0;
  TQvlPrepareOptions FOptions;
  TQvlPrepareOptions* FLastOptions;
  std::vector<TTerm> FTerms;
};

// Statement blocks "<column>:=<text>" ("; " separates them), compiled into
// "<relation index>|<source>" and run on the primary relation's accessor of
// the context they are given.
class TTestCompiler : public IQplCompiler {
 public:
  void Compile(const TQplUnitList&, const String&, IQplDbEnvironment*, IQplProgram&) override {}
  // Checks only that an assignment is present; column names are resolved when the block runs, so
  // an unknown column passes here and fails in the interpreter with 50.
  void CompileBlock(int32_t, const String& Source, const TQvlRltnIdxSet& UsedRltns, AnsiString& Tokens, IQplProgram*,
                    IQplDbEnvironment*) override {
    if (Source.find(u":=") == String::npos) throw EQvlEngine(41, platform::rtl::FormatArgs{});
    int32_t rltnIdx = 0;
    // There is no break, so the highest used index wins: with relations 2 and 5 in the set, 5 is
    // kept. An empty set leaves 0.
    for (int32_t i = 1; i <= kMaxRltnIdx; ++i) {
      if (UsedRltns.test(static_cast<size_t>(i))) rltnIdx = i;
    }
    // For relation 3 and the source "Menge:=7" the tokens are "3|Menge:=7", the form
    // EvaluateStatements takes apart again.
    Tokens = platform::rtl::StringToUtf8(platform::rtl::IntToStr(rltnIdx) + u"|" + Source);
  }
};

class TTestInterpreter : public IQplInterpreter {
 public:
  // Reads the relation index up to the first "|" and treats the rest as source. The prefix is only
  // a number, so a "|" inside the source does no harm.
  void EvaluateStatements(int32_t, const AnsiString& TokenStream, IQplContext& Context) override {
    const String tokens = platform::rtl::Utf8ToString(TokenStream);
    const size_t bar = tokens.find(u'|');
    const auto rltnIdx = static_cast<TQvlRltnIdx>(platform::rtl::StrToInt(tokens.substr(0, bar)));
    // The unchecked cast relies on the context having come from TTestLanguage::CreateContext.
    TQvlAccessorSet* accessors = static_cast<TTestContext&>(Context).Accessors();
    TQvlAccessor* accessor = accessors != nullptr ? accessors->GetAccessor(rltnIdx) : nullptr;
    if (accessor == nullptr) throw EQvlEngine(9999, platform::rtl::FormatArgs{});
    const String source = tokens.substr(bar + 1);
    const size_t assign = source.find(u":=");
    const int16_t field = accessor->Relation()->FindColumn(source.substr(0, assign), false);
    if (field < 1) throw EQvlEngine(50, source.substr(0, assign));
    // Only sets the field; starting the edit and posting it is left to the caller.
    accessor->SetAsStringW(field, source.substr(assign + 2), false);
    ++Runs;
  }
  // Counts completed runs; a run that raises is not counted.
  int32_t Runs = 0;
};

// Tokens of link texts: identifiers (letters, digits, "_", "$"), "[", "]",
// "=" and single other characters.
class TTestScanner : public IQplScanner {
 public:
  // Reads no token yet: the type stays tptNone until the first ReadNextToken.
  void Initialize(const String& SourceCode, const String&) override {
    FText = SourceCode;
    FPos = 0;
    FType = TQplTokenType::tptNone;
    FToken.clear();
  }
  // Skips blanks, then takes either a whole word or one character. "[A$1]=Nr" yields "[", "A$1",
  // "]", "=" and "Nr". At the end it gives tptNone with an empty token, however often it is
  // called.
  void ReadNextToken(bool) override {
    while (FPos < FText.size() && FText[FPos] == u' ') ++FPos;
    FToken.clear();
    if (FPos >= FText.size()) {
      FType = TQplTokenType::tptNone;
      return;
    }
    const char16_t c = FText[FPos];
    const auto isWord = [](char16_t ch) {
      return (ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z') || (ch >= u'0' && ch <= u'9') || ch == u'_' ||
             ch == u'$';
    };
    if (isWord(c)) {
      while (FPos < FText.size() && isWord(FText[FPos])) FToken += FText[FPos++];
      FType = TQplTokenType::tptIdentifier;
      return;
    }
    FToken = String(1, c);
    ++FPos;
    FType = c == u'[' ? TQplTokenType::tptLeftBracket
            : c == u']' ? TQplTokenType::tptRightBracket
            : c == u'=' ? TQplTokenType::tptEqual
                        : TQplTokenType::tptText;
  }
  TQplTokenType CurrentTokenType() const override { return FType; }
  const String& CurrentTokenString() const override { return FToken; }
  // FPos already stands behind the current token, so the position in the error is the one after
  // it.
  void CheckTokenType(TQplTokenType TokenType) override {
    if (FType != TokenType) throw EQplUnexpectedToken(u"token", FToken, String(), FText, 1, static_cast<int32_t>(FPos));
  }
  // Advances only after the check, so a mismatch leaves the scanner on the offending token.
  void SkipToken(TQplTokenType TokenType) override {
    CheckTokenType(TokenType);
    ReadNextToken(false);
  }
  // Collects tokens and stops with the wanted one still current. Each token is followed by a
  // blank, so "a.b]" read up to "]" gives "a . b ". Running out of text ends the loop without an
  // error; a following CheckTokenType notices it.
  void ReadToToken(TQplTokenType TokenType, String& Text) override {
    Text.clear();
    while (FType != TokenType && FType != TQplTokenType::tptNone) {
      Text += FToken + u" ";
      ReadNextToken(false);
    }
  }
  String ReplaceIdentifier(const String& Text, const String&, const String&) const override { return Text; }
  bool IsValidIdentifier(const String& Text) const override { return !Text.empty(); }

 private:
  String FText;
  size_t FPos = 0;
  TQplTokenType FType = TQplTokenType::tptNone;
  String FToken;
};

// A plan over two relations of the link model: the model's primary
// relation (fixed to one record) and the other used relation, whose records
// are the results where column ChildColumn equals the fixed record's
// ParentColumn, in record-number order.
class TTestPlan : public IQvlQueryExecutionPlan {
 public:
  TTestPlan(String ParentColumn, String ChildColumn)
      : FParentColumn(std::move(ParentColumn)), FChildColumn(std::move(ChildColumn)) {}
  // The child is the used relation that is not the primary one; if there were several, the highest
  // index would be kept.
  void InitFromAdlModel(TQvlAdlModel& AdlModel, TQvlAccessorSet* Context, const TQvlRltnIdxSet& UsedRelations) override {
    FContext = Context;
    FParent = AdlModel.PrimaryRltnIdx();
    for (int32_t i = 1; i <= kMaxRltnIdx; ++i) {
      if (UsedRelations.test(static_cast<size_t>(i)) && i != FParent) FChild = static_cast<TQvlRltnIdx>(i);
    }
  }
  TQvlAccessor* GetAccessor(TQvlRltnIdx RltnIdx) override { return FContext->GetAccessor(RltnIdx); }
  // The relation index is ignored: the record number is applied to the parent in FindNext.
  void SetFixedRecord(TQvlRltnIdx, int32_t RecNo) override { FFixed = RecNo; }
  // Clearing the flag is enough, since FLast is read only after a scan has started.
  void Reset() override { FStarted = false; }
  // Each call puts the parent back on the fixed record, reads its key and goes on behind the last
  // child visited. With key "7" and child values 7, 3, 7 it stops at records 1 and 3, then returns
  // false.
  bool FindNext() override {
    TQvlAccessor& parent = *GetAccessor(FParent);
    TQvlAccessor& child = *GetAccessor(FChild);
    if (parent.GotoRecord(FFixed) != 0) return false;
    String key;
    parent.GetAsString(parent.Relation()->FindColumn(FParentColumn, false), key);
    const int16_t column = child.Relation()->FindColumn(FChildColumn, false);
    // Set on each call because the accessor is shared and may have been given another order or
    // position since the last result.
    child.SetAccess(kNativeSortNo, false);
    // Stays in force when the last visited record can no longer be reached; the loop is then
    // skipped and the search ends.
    int16_t rc = kQvlNoRecord;
    if (!FStarted) {
      rc = child.First();
      FStarted = true;
    } else if (child.GotoRecord(FLast) == 0) {
      rc = child.Next();
    }
    for (; rc == 0; rc = child.Next()) {
      // Remembered before the comparison, so that records that do not match are also behind the
      // next call's starting point.
      FLast = child.RecordNo();
      String value;
      child.GetAsString(column, value);
      if (value == key) return true;
    }
    return false;
  }

 private:
  String FParentColumn;
  String FChildColumn;
  TQvlAccessorSet* FContext = nullptr;
  TQvlRltnIdx FParent = 0;
  TQvlRltnIdx FChild = 0;
  int32_t FFixed = 0;
  int32_t FLast = 0;
  bool FStarted = false;
};

// Installs itself as the language layer for its lifetime (after the engine
// started). Counts the conditions made, to show that none leaks.
class TTestLanguage : public IQvlLanguageServices {
 public:
  TTestLanguage() { SetLanguageServices(this); }
  // Resets to no services at all, not to those installed before, so instances must not be nested.
  ~TTestLanguage() override { SetLanguageServices(nullptr); }
  // Copying is ruled out because destroying a copy would uninstall the services while the original
  // is still in use.
  TTestLanguage(const TTestLanguage&) = delete;
  TTestLanguage& operator=(const TTestLanguage&) = delete;

  TQplLibrary* GetLanguageLibrary() override { return nullptr; }
  std::unique_ptr<IQplProgram> CreateProgram() override { return nullptr; }
  std::unique_ptr<IQplMachine> CreateMachine() override { return nullptr; }
  std::unique_ptr<IQplCompiler> CreateCompiler(IQplDbEnvironment*) override {
    return std::make_unique<TTestCompiler>();
  }
  std::unique_ptr<IQplInterpreter> CreateInterpreter() override { return std::make_unique<TTestInterpreter>(); }
  std::unique_ptr<IQplDbEnvironment> CreateDbEnvironment(TQplLibrary*, TQvlCatalog*) override {
    return std::make_unique<TTestEnvironment>();
  }
  // Making nothing but TTestContext here is what allows the static casts in CreateCondition and
  // the interpreter.
  std::unique_ptr<IQplContext> CreateContext(TQplLibrary*, TQvlAccessorSet* Accessors) override {
    return std::make_unique<TTestContext>(Accessors);
  }
  std::unique_ptr<TQvlCalculation> CreateCalculation(TQvlExpressionSyntax, const String&, IQplInterpreter*,
                                                     IQplCompiler*, IQplContext*, IQplDbEnvironment*) override {
    return nullptr;
  }
  // Gives the condition the address of LastOptions, so this object must outlive the conditions it
  // makes. Clones bypass this method and are not counted.
  std::unique_ptr<IQvlContextCondition> CreateCondition(TQvlExpressionSyntax Syntax, const String& Source,
                                                        IQplInterpreter*, IQplCompiler*, IQplContext* Context,
                                                        IQplDbEnvironment*) override {
    ++ConditionsMade;
    return std::make_unique<TTestCondition>(Source, static_cast<TTestContext*>(Context), Syntax, &LastOptions);
  }
  std::unique_ptr<IQplScanner> CreateScanner() override { return std::make_unique<TTestScanner>(); }
  // Only the parent column decides whether a plan is made. The plan copies both names, so changing
  // them later affects new plans only.
  std::unique_ptr<IQvlQueryExecutionPlan> CreateQueryExecutionPlan(TQvlCatalog*) override {
    if (PlanParentColumn.empty()) return nullptr;
    ++PlansMade;
    return std::make_unique<TTestPlan>(PlanParentColumn, PlanChildColumn);
  }

  int32_t ConditionsMade = 0;
  int32_t PlansMade = 0;
  // The options the last condition was prepared with.
  TQvlPrepareOptions LastOptions;
  // The link the plans follow; none are made while it is empty.
  String PlanParentColumn;
  String PlanChildColumn;
};

}  // namespace engine::cursorops_test
