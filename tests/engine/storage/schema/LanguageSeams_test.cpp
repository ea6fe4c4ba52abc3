// The seams to the language layer, worked through the stand-ins: a condition
// made by the services' factory filters records, a calculation fills a
// calculated column, the session's language objects are handed on, and the
// scanner and plan stand-ins serve what the catalog and cursor ask of them.
#include <gtest/gtest.h>

#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/storage/schema/QvlLanguageServices.h"
#include "engine/storage/session/QvlServices.h"
#include "engine/storage/types/QvlRecordFields.h"
#include "tests/engine/storage/schema/LanguageDoubles.h"
#include "tests/engine/storage/schema/SchemaTypes.h"

namespace engine {
namespace {

using namespace engine::test;
using K = TQvlExpressionSyntax;
using T = TQplTokenType;
using TRecord = std::vector<uint8_t>;

// Conditions and calculations reach the test doubles through TQvlServices here: the fixture
// installs factories that forward the services' requests, with the session's own language objects,
// to FLanguage. Predicates and functions are registered under their source text, so the object
// later made from that text runs them against raw record bytes. Records are byte vectors laid out
// by FColumns, and the readers and writers take position, size and null byte from the column
// definition. A condition or calculation has to be prepared before it is evaluated. The scanner,
// plan and error tests need no fixture and build what they use themselves.
constexpr TQvlRltnIdx kOrders = 3;
// Type lookups and record access must use the same level, because the level is an argument to both
// and the column types made here are compared by pointer.
constexpr int16_t kLevel = 6;

// A session as the local session wires it: its language objects, and the
// services' factories pointed at the language layer with those objects.
class SeamTest : public ::testing::Test {
 protected:
  SeamTest() {
    FEnvironment = FLanguage.CreateDbEnvironment(FLanguage.GetLanguageLibrary(), nullptr);
    FContext = FLanguage.CreateContext(FLanguage.GetLanguageLibrary(), nullptr);
    FProgram = FLanguage.CreateProgram();
    FMachine = FLanguage.CreateMachine();
    FCompiler = FLanguage.CreateCompiler(nullptr);
    FInterpreter = FLanguage.CreateInterpreter();
    // Both factories fetch the raw pointers when they are called, not when they are installed. The
    // fixture keeps ownership, so whatever the factories make must not be used after the fixture
    // is gone.
    FServices.OnCreateCalculation = [this](K kind, const String& source) {
      return FLanguage.CreateCalculation(kind, source, FInterpreter.get(), FCompiler.get(),
                                         FContext.get(), FEnvironment.get());
    };
    FServices.OnCreateCondition = [this](K syntax, const String& source) {
      return std::unique_ptr<TQvlCondition>(FLanguage.CreateCondition(
          syntax, source, FInterpreter.get(), FCompiler.get(), FContext.get(),
          FEnvironment.get()));
    };
    // The tests address columns by index: 0 is Name, 1 is Qty, 2 is Total. Name takes 22 bytes and
    // Qty 5, so Qty starts at 22 and Total at 27; inserting a column earlier would shift the
    // indexes.
    FColumns.Add(u"Name", Varchar(20, true, kLevel), 32);
    FColumns.Add(u"Qty", LongInt(), 32);
    FColumns.Add(u"Total", LongInt(), 32 | kQvlColComputed);
  }

  static const TQvlDataType* LongInt() {
    return TQvlDataType::GetDataType(kQvlTypeLongInt, true, kLevel);
  }
  const TQvlColumnDef& Column(int32_t index) const { return *FColumns.GetColumnDef(index); }

  int32_t Read(const TRecord& record, int32_t column) const {
    const TQvlColumnDef& def = Column(column);
    int32_t value = -1;
    // A failed read becomes -1, so a stored -1 cannot be told apart from a null. The tests
    // therefore use no negative quantities.
    if (!ReadRecordInt32(record.data(), def.Position, def.Size, def.HasNullByte(), kLevel, value))
      return -1;
    return value;
  }
  void Write(TRecord& record, int32_t column, int32_t value) const {
    const TQvlColumnDef& def = Column(column);
    // The last argument is the null flag; a value written by this helper is never null.
    WriteRecordInt32(record.data(), def.Position, def.Size, def.HasNullByte(), kLevel, value,
                     false);
  }
  std::vector<TRecord> Records(std::initializer_list<int32_t> quantities) const {
    std::vector<TRecord> records;
    for (const int32_t qty : quantities) {
      // The buffer starts as zero bytes and receives Qty alone, so Total holds no computed value
      // until a test writes one.
      TRecord record(static_cast<size_t>(FColumns.RecordSize()), 0);
      Write(record, 1, qty);
      records.push_back(std::move(record));
    }
    return records;
  }

  // Members are destroyed in reverse order. FColumns, with a calculation that Total may own, goes
  // before the interpreter, compiler, context and environment handed to that calculation, and
  // FLanguage goes last.
  TTestLanguageServices FLanguage;
  TQvlServices FServices{1};
  std::unique_ptr<IQplDbEnvironment> FEnvironment;
  std::unique_ptr<IQplContext> FContext;
  std::unique_ptr<IQplProgram> FProgram;
  std::unique_ptr<IQplMachine> FMachine;
  std::unique_ptr<IQplCompiler> FCompiler;
  std::unique_ptr<IQplInterpreter> FInterpreter;
  TQvlColumnDefs FColumns;
};

TEST_F(SeamTest, ConditionFromTheServicesFiltersRecords) {
  // The predicate is found by its exact text, which must match the source given to CreateCondition
  // below. A Qty that cannot be read yields false, so such a record is filtered out.
  FLanguage.AddCondition(u"Qty > 10", [this](const uint8_t* record) {
    int32_t qty = 0;
    const TQvlColumnDef& def = Column(1);
    return ReadRecordInt32(record, def.Position, def.Size, def.HasNullByte(), kLevel, qty) &&
           qty > 10;
  });
  const auto condition = FServices.CreateCondition(u"Qty > 10", kLevel);
  ASSERT_NE(condition, nullptr);
  EXPECT_EQ(condition->Syntax(), K::tesQuorvelSQL);
  // These checks show that the factory passed the fixture's own objects and not fresh ones.
  EXPECT_EQ(FLanguage.LastContext, FContext.get());
  EXPECT_EQ(FLanguage.LastEnvironment, FEnvironment.get());
  EXPECT_EQ(FLanguage.LastCompiler, FCompiler.get());
  EXPECT_EQ(FLanguage.LastInterpreter, FInterpreter.get());

  condition->Prepare(TQvlRltnIdxSet{}, kOrders, {TQvlPrepareOption::tpoCaseInsensitive});
  std::vector<int32_t> kept;
  // The comparison is strict: of 5, 12, 10, 40 and 0, the 10 is dropped and 12 and 40 remain, in
  // record order.
  for (const TRecord& record : Records({5, 12, 10, 40, 0}))
    if (condition->Evaluate(kOrders, record.data())) kept.push_back(Read(record, 1));
  EXPECT_EQ(kept, (std::vector<int32_t>{12, 40}));

  // The check constraint that holds it stores its text back unchanged.
  const TQvlCheckDef check(u"big", FServices.CreateCondition(u"Qty > 10", kLevel));
  EXPECT_EQ(TQvlServices::GetConditionDef(*check.Condition(), kLevel), u"Qty > 10");
  // A leading @ selects the tesQuorvelPL syntax and is cut from the source. GetConditionDef puts
  // it back, so the stored text leads to the same syntax when it is read again.
  const auto procedural = FServices.CreateCondition(u"@Qty > 10", kLevel);
  EXPECT_EQ(procedural->Syntax(), K::tesQuorvelPL);
  EXPECT_EQ(procedural->Source(), u"Qty > 10");
  EXPECT_EQ(TQvlServices::GetConditionDef(*procedural, kLevel), u"@Qty > 10");
}

TEST_F(SeamTest, ConditionErrorsComeFromTheLanguageLayer) {
  // Creating a condition from text that was never registered succeeds; the error comes with
  // Prepare.
  const auto unknown = FServices.CreateCondition(u"Qty >>> 1", kLevel);
  ASSERT_NE(unknown, nullptr);
  try {
    unknown->Prepare(TQvlRltnIdxSet{}, kOrders, {});
    // FAIL returns from the test, so a missing exception is reported and the handler below is not
    // entered.
    FAIL() << "no error";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 25);
    EXPECT_EQ(e.Message(), u"Syntax error in expression \"Qty >>> 1\"");
  }
  TRecord record(static_cast<size_t>(FColumns.RecordSize()), 0);
  // A condition whose Prepare failed stays unusable: Evaluate raises an error and does not return
  // false.
  EXPECT_THROW(unknown->Evaluate(kOrders, record.data()), EQvlEngine);
  TQvlServices bare(2);
  EXPECT_EQ(bare.CreateCondition(u"Qty > 10", kLevel), nullptr);  // no factory installed
}

TEST_F(SeamTest, CalculationFillsACalculatedColumn) {
  FLanguage.AddCalculation(u"Qty * 2", LongInt(),
                           [this](const uint8_t* record, TQvlDataValue& result) {
                             int32_t qty = 0;
                             const TQvlColumnDef& def = Column(1);
                             if (!ReadRecordInt32(record, def.Position, def.Size,
                                                  def.HasNullByte(), kLevel, qty))
                               return LongInt()->SetNull(result);
                             // Qty is widened before the multiplication, so doubling a large value
                             // cannot overflow 32 bits here. The loop below narrows the result
                             // again when it stores it.
                             LongInt()->SetInteger(result, int64_t{qty} * 2);
                           });
  TQvlColumnDef& total = *FColumns.GetColumnDef(2);
  total.SetCalculation(FServices.CreateCalculation(u"Qty * 2", kLevel));
  ASSERT_NE(total.Calculation(), nullptr);
  // The purpose follows from the column's options: the computed flag without the append flag means
  // updating.
  EXPECT_EQ(total.CalculationPurposes(),
            TQvlCalculationPurposes{TQvlCalculationPurpose::clpUpdating});
  EXPECT_EQ(total.CalculationSource(), u"Qty * 2");
  EXPECT_EQ(TQvlServices::GetCalculationDef(*total.Calculation(), kLevel), u"Qty * 2");

  TQvlCalculation& calculation = *total.Calculation();
  // Prepare must come before Calculate. It also makes the result type and the used relations
  // available, which the next two checks read.
  calculation.Prepare(kOrders, {});
  EXPECT_EQ(calculation.ResultType(), LongInt());
  EXPECT_TRUE(RltnIdxInSet(calculation.UsedRelations(), kOrders));

  std::vector<TRecord> records = Records({5, 12, 0});
  for (TRecord& record : records) {
    TQvlDataValue value;
    // The result passes through a TQvlDataValue that belongs to the calculation's result type, so
    // that same type must read it, test it for null and release it with DoneValue before the next
    // record. For the second record, Qty 12 gives 24.
    calculation.Calculate(kOrders, record.data(), value);
    const TQvlDataType* type = calculation.ResultType();
    WriteRecordInt32(record.data(), total.Position, total.Size, total.HasNullByte(), kLevel,
                     static_cast<int32_t>(type->GetInteger(value)), type->IsNull(value));
    type->DoneValue(value);
  }
  EXPECT_EQ(Read(records[0], 2), 10);
  EXPECT_EQ(Read(records[1], 2), 24);
  // Zero is a real result here; a null Total would read as -1.
  EXPECT_EQ(Read(records[2], 2), 0);
  EXPECT_EQ(Read(records[1], 1), 12);  // the source column is untouched

  // A copied column has its own, unprepared calculation.
  const auto copy = total.Clone();
  ASSERT_NE(copy->Calculation(), nullptr);
  TQvlDataValue value;
  EXPECT_THROW(copy->Calculation()->Calculate(kOrders, records[0].data(), value), EQvlEngine);
  // IsSame holds although one calculation is prepared and the copy is not, so preparation does not
  // count in the comparison.
  EXPECT_TRUE(copy->Calculation()->IsSame(calculation));
}

TEST_F(SeamTest, SessionLanguageObjects) {
  // A search-and-replace: a block compiled by the session's compiler, run by
  // its interpreter in its context, with only the cursor's relation available.
  FEnvironment->SetAvailableRltnIdxs(RltnIdxSetOf(kOrders));
  EXPECT_EQ(FEnvironment->AvailableRltnIdxs(), RltnIdxSetOf(kOrders));
  AnsiString tokens;
  FCompiler->CompileBlock(0, u"Qty := 0", RltnIdxSetOf(kOrders), tokens, FProgram.get(),
                          FEnvironment.get());
  std::vector<AnsiString> run;
  // OnStatements belongs to the test double, hence the cast; the reference form throws
  // std::bad_cast if the interpreter is of another class.
  dynamic_cast<TTestInterpreter&>(*FInterpreter).OnStatements =
      [&](const AnsiString& stream, IQplContext& context) {
        EXPECT_EQ(&context, FContext.get());
        run.push_back(stream);
      };
  FInterpreter->EvaluateStatements(0, tokens, *FContext);
  // The double's compiler writes the block as its source behind a "block:" prefix, so this shows
  // that the compiled stream reached the interpreter unchanged and ran once.
  EXPECT_EQ(run, (std::vector<AnsiString>{"block:Qty := 0"}));
  FProgram->Clear();
  EXPECT_EQ(dynamic_cast<TTestProgram&>(*FProgram).ClearCount, 1);
  FContext->SetAccessors(nullptr);
  EXPECT_EQ(dynamic_cast<TTestContext&>(*FContext).Accessors, nullptr);
  // Kinds the language does not know give nothing.
  EXPECT_EQ(FLanguage.CreateCalculation(static_cast<K>(7), u"x", nullptr, nullptr, nullptr,
                                        nullptr),
            nullptr);
}

// ---------------------------------------------------------------------------
// Scanner and plan stand-ins

std::vector<std::pair<T, String>> Tokens(IQplScanner& scanner, const String& text) {
  std::vector<std::pair<T, String>> tokens;
  // Initialize starts over with the new text, which lets one scanner serve several calls, even
  // after an earlier text was read to its end.
  scanner.Initialize(text, String());
  // One token is read before the first test because the scanner has no current token yet. The
  // closing tptNone is not collected.
  for (scanner.ReadNextToken(false); scanner.CurrentTokenType() != T::tptNone;
       scanner.ReadNextToken(false))
    tokens.emplace_back(scanner.CurrentTokenType(), scanner.CurrentTokenString());
  return tokens;
}

TEST(ScannerStandIn, LinkTextTokens) {
  TTestLanguageServices language;
  const auto scanner = language.CreateScanner();
  const std::vector<std::pair<T, String>> want = {
      {T::tptIdentifier, u"Orders"},   {T::tptLeftBracket, u"["}, {T::tptIdentifier, u"Cust-No"},
      {T::tptRightBracket, u"]"},      {T::tptEqual, u"="},       {T::tptIdentifier, u"Customers"},
      {T::tptLeftBracket, u"["},       {T::tptIdentifier, u"No"}, {T::tptRightBracket, u"]"}};
  // The hyphen inside Cust-No belongs to the name, blanks around No are dropped, and the text from
  // the two dots onward yields no tokens.
  EXPECT_EQ(Tokens(*scanner, u"Orders[Cust-No] = Customers[ No ] .. the link"), want);
  // Braces allow a blank in a name, a doubled quote stands for one, the dotted date stays a single
  // numeric token, and both spellings of "not equal" share a type but keep their own text.
  EXPECT_EQ(Tokens(*scanner, u"{First Name} 'it''s' 1.2.2023 <> #"),
            (std::vector<std::pair<T, String>>{{T::tptIdentifier, u"First Name"},
                                               {T::tptStringLiteral, u"it's"},
                                               {T::tptNumericLiteral, u"1.2.2023"},
                                               {T::tptNotEqual, u"<>"},
                                               {T::tptNotEqual, u"#"}}));

  scanner->Initialize(u"Orders[Name, -City] = x", String());
  scanner->ReadNextToken(false);
  scanner->SkipToken(T::tptIdentifier);
  scanner->SkipToken(T::tptLeftBracket);
  String spec;
  // The text is put together from tokens with a blank after each, so the original spacing is lost.
  // Reading stops on the bracket, which stays the current token.
  scanner->ReadToToken(T::tptRightBracket, spec);
  EXPECT_EQ(spec, u"Name , - City ");
  EXPECT_EQ(scanner->CurrentTokenType(), T::tptRightBracket);
  try {
    scanner->CheckTokenType(T::tptIdentifier);
    FAIL() << "no error";
  } catch (const EQplUnexpectedToken& e) {
    EXPECT_EQ(e.Code(), 56);
    EXPECT_EQ(e.Message(), u"\"Identifier\" expected but \"]\" found");
    EXPECT_EQ(e.FoundText(), u"]");
  }
  EXPECT_THROW(Tokens(*scanner, u"'open"), platform::rtl::Exception);
}

TEST(ScannerStandIn, IdentifierServices) {
  TTestLanguageServices language;
  const auto scanner = language.CreateScanner();
  // Names match without regard to case, and the result is rebuilt from tokens, which is why blanks
  // appear around the plus sign.
  EXPECT_EQ(scanner->ReplaceIdentifier(u"a+b", u"A", u"c"), u"c + b");
  EXPECT_EQ(scanner->ReplaceIdentifier(u"Upper({Old Name}) + 'Old'", u"old name", u"New"),
            u"Upper ( New ) + Old");
  EXPECT_TRUE(scanner->IsValidIdentifier(u"\u00C4rger_1-x\u00DF"));  // Ärger_1-xß
  // Forty characters is the longest name accepted; the next line tries 41.
  EXPECT_TRUE(scanner->IsValidIdentifier(String(40, u'a')));
  EXPECT_FALSE(scanner->IsValidIdentifier(String(41, u'a')));
  EXPECT_FALSE(scanner->IsValidIdentifier(u"1abc"));
  EXPECT_FALSE(scanner->IsValidIdentifier(u""));
  EXPECT_FALSE(scanner->IsValidIdentifier(u"a b"));
}

TEST(PlanStandIn, ScriptedCombinations) {
  TTestLanguageServices language;
  const auto plan = language.CreateQueryExecutionPlan(nullptr);
  auto& scripted = dynamic_cast<TTestQueryExecutionPlan&>(*plan);
  // Rows are counted from 1: the calls for 1 and 2 succeed and the call for 3 ends the loop,
  // giving two rows.
  scripted.OnFindNext = [](int32_t row) { return row <= 2; };
  plan->SetFixedRecord(kOrders, 17);
  plan->Reset();
  int rows = 0;
  while (plan->FindNext()) ++rows;
  EXPECT_EQ(rows, 2);
  // The fixed record was set before Reset and is still there afterwards.
  EXPECT_EQ(scripted.FixedRecords.at(kOrders), 17);
  EXPECT_EQ(plan->GetAccessor(kOrders), nullptr);
}

TEST(LanguageErrors, ParserErrorsCarryTheirPosition) {
  // The character position counts from 1: FROMM follows nine characters, so it starts at 10.
  const ESqlParser error(25, u"FROMM", u"SQL command", u"SELECT * FROMM x", 1, 10);
  EXPECT_EQ(error.Code(), 25);
  EXPECT_EQ(error.Message(), u"Syntax error in expression \"FROMM\"");
  EXPECT_EQ(error.Desc(), u"FROMM");
  EXPECT_EQ(error.ErrorUnitName(), u"SQL command");
  EXPECT_EQ(error.ErrorLineNo(), 1);
  EXPECT_EQ(error.ErrorCharNo(), 10);
  // The services record a compiler error with its position.
  TQvlServices services(1);
  // The services return the error's code negated and keep its position and line for later queries.
  EXPECT_EQ(services.SetLastError(error), -25);
  EXPECT_EQ(services.LastErrorPos(), 10);
  EXPECT_EQ(services.LastErrorLine(), u"SELECT * FROMM x");
}

}  // namespace
}  // namespace engine
