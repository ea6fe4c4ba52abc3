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
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlEngineUnits.h"
#include "platform/rtl/Format.h"

namespace engine::cursor_test {

class TTestContext : public IQplContext {
 public:
  explicit TTestContext(TQvlAccessorSet* Accessors) : FAccessors(Accessors) {}
  void SetAccessors(TQvlAccessorSet* Accessors) override { FAccessors = Accessors; }
  TQvlAccessorSet* Accessors() const { return FAccessors; }

 private:
  TQvlAccessorSet* FAccessors;
};

class TTestEnvironment : public IQplDbEnvironment {
 public:
  const TQvlRltnIdxSet& AvailableRltnIdxs() const override { return FAvailable; }
  void SetAvailableRltnIdxs(const TQvlRltnIdxSet& RltnIdxs) override { FAvailable = RltnIdxs; }

 private:
  TQvlRltnIdxSet FAvailable;
};

class TTestCondition : public IQvlContextCondition {
 public:
  TTestCondition(const String& Source, TTestContext* Context, TQvlExpressionSyntax Syntax)
      : IQvlContextCondition(Source), FContext(Context), FSyntax(Syntax) {}

  TQvlExpressionSyntax GetSyntax() const override { return FSyntax; }
  std::unique_ptr<TQvlCondition> Clone() const override {
    return std::make_unique<TTestCondition>(FSource, FContext, FSyntax);
  }
  void Prepare(const TQvlRltnIdxSet&, TQvlRltnIdx PrimaryRltnIdx, TQvlPrepareOptions Options) override {
    FRltnIdx = PrimaryRltnIdx;
    FOptions = Options;
    Compile();
  }
  void Prepare(TQvlPrepareOptions Options) override {
    FOptions = Options;
    if (FContext->Accessors() != nullptr) FRltnIdx = FContext->Accessors()->PrimaryRltnIdx();
    Compile();
  }
  void Unprepare() override { FTerms.clear(); }
  bool Evaluate(TQvlRltnIdxSet&) override { return Test(Accessor()); }
  bool Evaluate(TQvlRltnIdx, const uint8_t* RecBuffer) override {
    TQvlAccessor& accessor = Accessor();
    uint8_t* own = accessor.SwitchRecBuffer(const_cast<uint8_t*>(RecBuffer));
    bool result = false;
    try {
      result = Test(accessor);
    } catch (...) {
      accessor.UnswitchRecBuffer(own);
      throw;
    }
    accessor.UnswitchRecBuffer(own);
    return result;
  }
  TQvlIndexNo FindBestIndexAndBounds(TQvlRltnIdx, TQvlLongIndexInfo*, TQvlLongIndexInfo*) override {
    return kNoIndex;
  }
  TQvlPrepareOptions Options() const { return FOptions; }

 private:
  struct TTerm {
    int16_t FieldNo = 0;
    String Op;
    String Value;
  };

  TQvlAccessor& Accessor() const {
    TQvlAccessor* accessor = FContext->Accessors() ? FContext->Accessors()->GetAccessor(FRltnIdx) : nullptr;
    if (accessor == nullptr) throw EQvlEngine(9999, platform::rtl::FormatArgs{});
    return *accessor;
  }

  void Compile() {
    FTerms.clear();
    if (FSource == u"*") return;
    if (FSource == u"!") throw EQvlEngine(44, platform::rtl::FormatArgs{});
    size_t start = 0;
    while (start <= FSource.size()) {
      const size_t amp = std::min(FSource.find(u'&', start), FSource.size());
      FTerms.push_back(ParseTerm(FSource.substr(start, amp - start)));
      start = amp + 1;
    }
  }

  TTerm ParseTerm(const String& Text) const {
    static const char16_t* const kOps[] = {u"<>", u"=", u"<", u">"};
    for (const char16_t* op : kOps) {
      const size_t at = Text.find(op);
      if (at == String::npos) continue;
      TTerm term;
      term.FieldNo = Accessor().Relation()->FindColumn(Text.substr(0, at), false);
      if (term.FieldNo < 1) throw EQvlEngine(44, platform::rtl::FormatArgs{});
      term.Op = op;
      term.Value = Text.substr(at + String(op).size());
      return term;
    }
    throw EQvlEngine(44, platform::rtl::FormatArgs{});
  }

  bool Test(TQvlAccessor& Accessor) const {
    for (const TTerm& term : FTerms) {
      String value;
      Accessor.GetAsString(term.FieldNo, value);
      int cmp = 0;
      int64_t a = 0;
      int64_t b = 0;
      if (platform::rtl::TryStrToInt64(value, a) && platform::rtl::TryStrToInt64(term.Value, b)) {
        cmp = a < b ? -1 : (a > b ? 1 : 0);
      } else if (FOptions.Contains(TQvlPrepareOption::tpoCaseInsensitive)) {
        cmp = CompareTextBuiltIn(value, term.Value);
      } else {
        cmp = value.compare(term.Value);
      }
      const bool holds = term.Op == u"=" ? cmp == 0 : term.Op == u"<>" ? cmp != 0 : term.Op == u"<" ? cmp < 0 : cmp > 0;
      if (!holds) return false;
    }
    return true;
  }

  TTestContext* FContext;
  TQvlExpressionSyntax FSyntax;
  TQvlRltnIdx FRltnIdx = 0;
  TQvlPrepareOptions FOptions;
  std::vector<TTerm> FTerms;
};

// Statement blocks "<column>:=<text>" ("; " separates them), compiled into
// "<relation index>|<source>" and run on the primary relation's accessor of
// the context they are given.
class TTestCompiler : public IQplCompiler {
 public:
  void Compile(const TQplUnitList&, const String&, IQplDbEnvironment*, IQplProgram&) override {}
  void CompileBlock(int32_t, const String& Source, const TQvlRltnIdxSet& UsedRltns, AnsiString& Tokens, IQplProgram*,
                    IQplDbEnvironment*) override {
    if (Source.find(u":=") == String::npos) throw EQvlEngine(41, platform::rtl::FormatArgs{});
    int32_t rltnIdx = 0;
    for (int32_t i = 1; i <= kMaxRltnIdx; ++i) {
      if (UsedRltns.test(static_cast<size_t>(i))) rltnIdx = i;
    }
    Tokens = platform::rtl::StringToUtf8(platform::rtl::IntToStr(rltnIdx) + u"|" + Source);
  }
};

class TTestInterpreter : public IQplInterpreter {
 public:
  void EvaluateStatements(int32_t, const AnsiString& TokenStream, IQplContext& Context) override {
    const String tokens = platform::rtl::Utf8ToString(TokenStream);
    const size_t bar = tokens.find(u'|');
    const auto rltnIdx = static_cast<TQvlRltnIdx>(platform::rtl::StrToInt(tokens.substr(0, bar)));
    TQvlAccessorSet* accessors = static_cast<TTestContext&>(Context).Accessors();
    TQvlAccessor* accessor = accessors != nullptr ? accessors->GetAccessor(rltnIdx) : nullptr;
    if (accessor == nullptr) throw EQvlEngine(9999, platform::rtl::FormatArgs{});
    const String source = tokens.substr(bar + 1);
    const size_t assign = source.find(u":=");
    const int16_t field = accessor->Relation()->FindColumn(source.substr(0, assign), false);
    if (field < 1) throw EQvlEngine(50, source.substr(0, assign));
    accessor->SetAsStringW(field, source.substr(assign + 2), false);
    ++Runs;
  }
  int32_t Runs = 0;
};

// Installs itself as the language layer for its lifetime (after the engine
// started). Counts the conditions made, to show that none leaks.
class TTestLanguage : public IQvlLanguageServices {
 public:
  TTestLanguage() { SetLanguageServices(this); }
  ~TTestLanguage() override { SetLanguageServices(nullptr); }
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
  std::unique_ptr<IQplContext> CreateContext(TQplLibrary*, TQvlAccessorSet* Accessors) override {
    return std::make_unique<TTestContext>(Accessors);
  }
  std::unique_ptr<TQvlCalculation> CreateCalculation(TQvlExpressionSyntax, const String&, IQplInterpreter*,
                                                     IQplCompiler*, IQplContext*, IQplDbEnvironment*) override {
    return nullptr;
  }
  std::unique_ptr<IQvlContextCondition> CreateCondition(TQvlExpressionSyntax Syntax, const String& Source,
                                                        IQplInterpreter*, IQplCompiler*, IQplContext* Context,
                                                        IQplDbEnvironment*) override {
    ++ConditionsMade;
    return std::make_unique<TTestCondition>(Source, static_cast<TTestContext*>(Context), Syntax);
  }
  std::unique_ptr<IQplScanner> CreateScanner() override { return nullptr; }
  std::unique_ptr<IQvlQueryExecutionPlan> CreateQueryExecutionPlan(TQvlCatalog*) override { return nullptr; }

  int32_t ConditionsMade = 0;
};

}  // namespace engine::cursor_test
