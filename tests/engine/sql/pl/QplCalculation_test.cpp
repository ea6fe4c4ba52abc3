// Tests of the language on real tables: table loops and select into,
// calculations and conditions (a calculated value and a filter), and the
// language services' factories.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/sql/pl/QPlProgram.h"
#include "engine/sql/pl/QplClass.h"
#include "engine/sql/pl/QplCompiler.h"
#include "engine/sql/pl/QplInterpreter.h"
#include "engine/sql/pl/QplLanguageServices.h"
#include "engine/sql/pl/QplLibrary.h"
#include "engine/sql/pl/QvlQplCalculation.h"
#include "engine/sql/pl/QvlQplCondition.h"
#include "engine/tables/access/QvlAccessor.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/engine/sql/pl/QplTestSupport.h"

namespace engine {
namespace {

using namespace pl_test;

using catalog_test::CatalogTest;
using catalog_test::TLocal;
using TRow = std::tuple<int64_t, int64_t, int64_t>;

// A default class with Collect(a, b, c), which collects its arguments.
class TRecorder : public TQplClass {
 public:
  // Declares the procedure the test programs call by its bare name, as in "Collect(0, B.Menge,
  // C.Menge)". The three input parameters must agree in number and order with what
  // ExecuteProcedure reads and pops.
  TRecorder() : TQplClass(u"Recorder", true, nullptr, u"Recorder") {
    auto procedure =
        std::make_unique<TQplProcedure>(0, u"Collect", nullptr, TQplProcedureAttributes{cmaStatic}, u"");
    TQplParameterList list;
    for (const char16_t* name : {u"a", u"b", u"c"})
      list.push_back(std::make_unique<TQplParameter>(name, tppIn, IntegerType()));
    procedure->SetParameters(std::move(list));
    AddProcedure(std::move(procedure));
  }
  // Arguments lie on the stack in call order, so c is at -1, b at -2 and a at -3. They are read
  // first and popped afterwards, because the offsets count from the top of the stack. Popping
  // exactly three leaves the stack balanced, which the table loop test checks through StackTop().
  void ExecuteProcedure(TQplProcedure*, TQplValueStack& Arguments) const override {
    auto at = [&](int32_t Delta) {
      return Arguments.GetStackDataType(Delta)->GetInteger(Arguments.GetStackDataValue(Delta));
    };
    Rows.emplace_back(at(-3), at(-2), at(-1));
    Arguments.Pop(3);
  }
  // Mutable because ExecuteProcedure is const and still has to append here.
  mutable std::vector<TRow> Rows;
};

// Tables A (1), B (2) and C (3), each with Name and Menge.
class QplOnCatalog : public CatalogTest {
 protected:
  // The 2 occurs twice, so loops and filters on A have to deliver duplicates, and results keep the
  // record order 1, 2, 3, 2. The expected rows in the tests are worked out from these three
  // arrays.
  static constexpr int32_t kA[] = {1, 2, 3, 2};
  static constexpr int32_t kB[] = {1, 3, 5};
  static constexpr int32_t kC[] = {0, 1, 2};

  // Builds from the bottom up: database, tables with rows, then the library, accessors, context,
  // environment and compiler. The later objects are handed raw pointers to the earlier ones, so
  // the order matters.
  void SetUp() override {
    const String db = Folder.Dir + u"db";
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db,
                                        TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(db), 0);
    const std::vector<std::pair<const char16_t*, std::vector<int32_t>>> tables = {
        {u"A", {std::begin(kA), std::end(kA)}},
        {u"B", {std::begin(kB), std::end(kB)}},
        {u"C", {std::begin(kC), std::end(kC)}}};
    for (const auto& [name, values] : tables) {
      ASSERT_EQ(catalog_test::CreateOrders(S.Catalog(), name), 0) << S.LastError();
      ASSERT_GT(S.Catalog().TryOpenTable(name, String(), kQvlRightsAccess, true, false), 0);
      // The rows are written through the catalog's own accessor for the table. The programs under
      // test read through the separate accessors added to the set below.
      TQvlAccessor* accessor = S.Catalog().GetAccessor(S.Catalog().FindRltnIdx(name));
      for (const int32_t menge : values) {
        ASSERT_EQ(accessor->Append(), 0);
        // Field 2 is Menge, the column the test programs read.
        accessor->WriteInt32(2, menge, false);
        ASSERT_EQ(accessor->Post(), 0);
      }
    }
    auto recorder = std::make_unique<TRecorder>();
    // The raw pointer is taken before the move hands the recorder to the library. Afterwards it
    // serves only to read Rows.
    Recorder = recorder.get();
    Library.AddClass(std::move(recorder));
    Accessors = std::make_unique<TQvlAccessorSet>(&S.Catalog(), false);
    // Relies on the relation indexes following the order of creation, A as 1, B as 2 and C as 3.
    // The tests pass these numbers to Prepare and GetAccessor.
    for (TQvlRltnIdx r = 1; r <= 3; ++r)
      Accessors->AddAccessor(std::make_unique<TQvlAccessor>(S.Catalog().GetRelation(r), u"Test"));
    Context = std::make_unique<TQplContext>(&Library, Accessors.get());
    Environment = std::make_unique<TQplDbEnvironment>(&Library, &S.Catalog());
    Compiler = std::make_unique<TQplCompiler>(Environment.get());
  }

  // The context goes first because it was built with a raw pointer to the accessor set.
  void TearDown() override {
    Context.reset();
    Accessors.reset();
  }

  // Compiles the source as one unit named main and runs its procedure main to the end. The
  // compiled code goes into the Program member rather than a local, so GlobalInteger can still
  // read the module's variables after the run.
  void RunMain(std::u16string_view Source) {
    TQplUnitList units;
    units.Add({u"main.qpl", u"", u"", Lines(Source)});
    Compiler->Compile(units, u"", Environment.get(), Program);
    Interpreter.StartProcedure(u"main", Context.get(), &Program, u"main");
    Interpreter.Run(tdmRun);
  }

  // Reads a variable of the first module by its position in the declaration: after "vardef g, h:
  // integer;" 0 is g and 1 is h. It is meant to be called after RunMain, which fills Program.
  int64_t GlobalInteger(int32_t Index) {
    return IntegerType()->GetInteger(*Program.GetModule(0)->GetVariable(Index)->GetDataValuePtr());
  }

  // Members are destroyed in reverse order of declaration, so the interpreter, program, compiler
  // and environment go before the library and the session they were built on. Keep this order when
  // adding members.
  TLocal S;
  TQplLibrary Library;
  TRecorder* Recorder = nullptr;
  std::unique_ptr<TQvlAccessorSet> Accessors;
  std::unique_ptr<TQplContext> Context;
  std::unique_ptr<TQplDbEnvironment> Environment;
  std::unique_ptr<TQplCompiler> Compiler;
  TQPlProgram Program;
  TQplInterpreter Interpreter;
};

// The rows SQL would select: the cross join filtered by the condition, in
// the order of the tables' records.
std::vector<TRow> ExpectedRows(int64_t N) {
  // Computes the expectation in plain C++, independently of the language. The nesting a, b, c
  // mirrors "from A, B, C", with the last table running fastest.
  std::vector<TRow> rows;
  for (const int32_t a : {1, 2, 3, 2})
    for (const int32_t b : {1, 3, 5})
      for (const int32_t c : {0, 1, 2})
        if (a == N && (b > 2 || !(c == 1))) rows.emplace_back(a, b, c);
  return rows;
}

TEST_F(QplOnCatalog, TableLoopOverThreeTablesWithAndOrNot) {
  RunMain(u"procedure main\nvardef n: integer;\nn := 2;\n"
          u"for each from A, B, C where A.Menge = n and (B.Menge > 2 or not C.Menge = 1) do\n"
          u"  Collect(A.Menge, B.Menge, C.Menge);\n"
          u"next;\nendproc;");
  EXPECT_EQ(Recorder->Rows, ExpectedRows(2));
  // For each of the two records of A with 2, b = 1 allows c = 0 and 2, while b = 3 and b = 5 allow
  // all three values of c. That is 2 * (2 + 3 + 3) = 16, a check that ExpectedRows itself is
  // right.
  EXPECT_EQ(Recorder->Rows.size(), 16u);
  // After the run no loop may remain open and no value may be left on the stack, including what
  // the calls to Collect pushed.
  EXPECT_EQ(Interpreter.Machine().LoopDepth(), 0);
  EXPECT_EQ(Interpreter.Machine().ValueStack().StackTop(), 0);
  EXPECT_EQ(Interpreter.LastErrorCode(), 0);
}

TEST_F(QplOnCatalog, NestedLoopsReadTheOuterLoopsRows) {
  RunMain(u"procedure main\n"
          u"for each from B where B.Menge > 1 do\n"
          u"  for each from C where C.Menge < B.Menge - 2 do\n"
          u"    Collect(0, B.Menge, C.Menge);\n"
          u"  next;\n"
          u"next;\nendproc;");
  // The outer filter leaves B at 3 and 5. The inner limit is then 3 - 2 = 1, which admits 0, and 5
  // - 2 = 3, which admits 0, 1 and 2. A limit evaluated once instead of per outer row would give a
  // different list.
  EXPECT_EQ(Recorder->Rows, (std::vector<TRow>{{0, 3, 0}, {0, 5, 0}, {0, 5, 1}, {0, 5, 2}}));
}

TEST_F(QplOnCatalog, SelectIntoTakesTheLastMatchingRow) {
  // The variable v is set to -1 before each select, so a select that finds nothing is
  // distinguishable from one that stores a value. The results are copied to the globals g and h
  // because v is local to the procedure. With lim = 3 the first filter leaves the records with 2,
  // and 2 * 10 + 1 = 21.
  RunMain(u"vardef g, h: integer;\n"
          u"procedure main\nvardef v, lim: integer;\nlim := 3;\nv := -1;\n"
          u"select v := A.Menge * 10 + 1 from A where A.Menge < lim and not A.Menge = 1;\ng := v;\n"
          u"v := -1;\nselect v := A.Menge from A where A.Menge > 9;\nh := v;\nendproc;");
  EXPECT_EQ(GlobalInteger(0), 21) << "rows 2, 2: the last";
  EXPECT_EQ(GlobalInteger(1), -1) << "no row: the variable stays";
  EXPECT_EQ(Interpreter.Machine().LoopDepth(), 0);
}

TEST_F(QplOnCatalog, CalculationReadsTheCurrentRecord) {
  TQvlQplCalculation calculation(u"Menge * 2 + 1", Environment.get(), Context.get(), Compiler.get(),
                                 &Interpreter);
  // The unqualified name Menge is resolved against relation 1, which is A.
  calculation.Prepare(1, TQvlPrepareOptions{});
  ASSERT_NE(calculation.ResultType(), nullptr);
  EXPECT_EQ(calculation.UsedRelations(), RltnIdxSetOf(1));
  TQvlAccessor& a = *Accessors->GetAccessor(1);
  std::vector<int64_t> values;
  // First and Next return 0 as long as there is a record. Calculate takes no record argument here
  // and follows the position of the accessor in the context, so A's 1, 2, 3, 2 give 3, 5, 7, 5.
  for (int16_t rc = a.First(); rc == 0; rc = a.Next()) {
    TQvlDataValue result;
    calculation.Calculate(result);
    values.push_back(calculation.ResultType()->GetInteger(result));
    calculation.ResultType()->DoneValue(result);
  }
  EXPECT_EQ(values, (std::vector<int64_t>{3, 5, 7, 5}));

  // On a foreign record buffer.
  ASSERT_EQ(a.Last(), 0);
  // The buffer receives the last record, with Menge 2, and the accessor is then moved back to the
  // first, with Menge 1. The result 2 * 2 + 1 = 5 therefore proves that the buffer was read; the
  // accessor's record would give 3.
  std::vector<uint8_t> foreign(static_cast<size_t>(a.Relation()->RecordSize()));
  a.GetRecord(foreign.data());
  ASSERT_EQ(a.First(), 0);
  TQvlDataValue result;
  calculation.Calculate(1, foreign.data(), result);
  EXPECT_EQ(calculation.ResultType()->GetInteger(result), 5);
  calculation.ResultType()->DoneValue(result);
}

// A column name may be written in brackets, as the texts of tables from
// level 5 write it; the text up to "]" is the name.
TEST_F(QplOnCatalog, BracketedColumnNameReadsTheColumn) {
  TQvlAccessor& a = *Accessors->GetAccessor(1);
  // The same formula with the bracketed name at the start, at the end and inside parentheses, so
  // the three sources must give identical values.
  for (const char16_t* source : {u"[Menge] * 2 + 1", u"1 + 2 * [Menge]", u"([Menge]) * 2 + 1"}) {
    TQvlQplCalculation calculation(source, Environment.get(), Context.get(), Compiler.get(), &Interpreter);
    calculation.Prepare(1, TQvlPrepareOptions{});
    EXPECT_EQ(calculation.UsedRelations(), RltnIdxSetOf(1)) << platform::rtl::StringToUtf8(source);
    std::vector<int64_t> values;
    for (int16_t rc = a.First(); rc == 0; rc = a.Next()) {
      TQvlDataValue result;
      calculation.Calculate(result);
      values.push_back(calculation.ResultType()->GetInteger(result));
      calculation.ResultType()->DoneValue(result);
    }
    EXPECT_EQ(values, (std::vector<int64_t>{3, 5, 7, 5})) << platform::rtl::StringToUtf8(source);
  }
  // An unknown name and a missing "]" are compile errors.
  for (const char16_t* source : {u"[Mengen] * 2", u"[Menge * 2", u"[] * 2"}) {
    TQvlQplCalculation calculation(source, Environment.get(), Context.get(), Compiler.get(), &Interpreter);
    // The error is expected from Prepare, where the text is compiled, not from the constructor.
    // The empty name "[]" is refused as well.
    EXPECT_THROW(calculation.Prepare(1, TQvlPrepareOptions{}), EQvlEngine) << platform::rtl::StringToUtf8(source);
  }
}

// Table N (4) with integer columns of three kinds and a Float column, rows
// with extreme values and NULLs: integer calculations run as a compiled
// program and must give what the interpreter gives, value and type.
class QplIntegerCalculation : public QplOnCatalog {
 protected:
  // The base fixture creates three tables, so N becomes the fourth relation. SetUp asserts this
  // when it opens the table.
  static constexpr TQvlRltnIdx kN = 4;

  void SetUp() override {
    // Must come first: it opens the database and creates the accessor set to which N's accessor is
    // added below.
    QplOnCatalog::SetUp();
    // The order matches names below, and field numbers start at 1, so field n has types[n - 1]. S
    // is the one column that is not nullable, which is why TValues holds it as a plain integer.
    const TQvlDataType* types[] = {Type(kQvlTypeLongInt, true), Type(kQvlTypeInt64, true),
                                   Type(kQvlTypeInt16, false), Type(kQvlTypeFloat, true)};
    TQvlColumnDefs columns;
    const char16_t* names[] = {u"I", u"Big", u"S", u"F"};
    for (size_t i = 0; i < 4; ++i) columns.Add(TQvlColumnDef::CreateColumnDef(names[i], types[i], 0));
    ASSERT_EQ(S.Catalog().CreateTable(u"N", String(), TQvlEncryptionMethod::temNone, String(), 6, 100, columns,
                                      nullptr, nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
              0);
    ASSERT_EQ(S.Catalog().TryOpenTable(u"N", String(), kQvlRightsAccess, true, false), kN);
    Accessors->AddAccessor(std::make_unique<TQvlAccessor>(S.Catalog().GetRelation(kN), u"Test"));
    TQvlAccessor& n = *Accessors->GetAccessor(kN);
    struct TValues {
      std::optional<int64_t> I, Big;
      int64_t S;
      std::optional<double> F;
    };
    // The extremes make the arithmetic leave the range of the column types, and the middle row
    // holds NULL wherever a column allows it.
    const TValues rows[] = {{7, INT64_MAX, -3, 1.5},
                            {std::nullopt, std::nullopt, 0, std::nullopt},
                            {INT32_MIN, INT64_MIN, 32767, -2.25}};
    for (const TValues& row : rows) {
      ASSERT_EQ(n.Append(), 0);
      // Converts through the column's own type: Set fills the value, SetValue stores it in the
      // field, and DoneValue releases the temporary afterwards.
      auto put = [&](int16_t FieldNo, auto Set) {
        const TQvlDataType* type = types[FieldNo - 1];
        TQvlDataValue value;
        Set(*type, value);
        ASSERT_EQ(n.SetValue(FieldNo, value, *type), 0);
        type->DoneValue(value);
      };
      // Returns a setter for put. V is captured by copy because the setter outlives this call's
      // parameter.
      auto integer = [](std::optional<int64_t> V) {
        return [V](const TQvlDataType& T, TQvlDataValue& Value) { V ? T.SetInteger(Value, *V) : T.SetNull(Value); };
      };
      put(1, integer(row.I));
      put(2, integer(row.Big));
      put(3, integer(row.S));
      put(4, [&](const TQvlDataType& T, TQvlDataValue& Value) { row.F ? T.SetDouble(Value, *row.F) : T.SetNull(Value); });
      ASSERT_EQ(n.Post(), 0);
    }
  }

  static const TQvlDataType* Type(int16_t Code, bool Nullable) { return TQvlDataType::GetDataType(Code, Nullable, 6); }

  // The value as text ("NULL" for NULL), and its type.
  static std::string Text(const TQvlDataType* Type, const TQvlDataValue& Value) {
    // NULL is tested before the conversion, so a NULL can never pass as equal to a number such as
    // 0.
    if (Type->IsNull(Value)) return "NULL";
    return platform::rtl::StringToUtf8(Type->ConvertToString(Value));
  }

  // Each row's value from the calculation and from the interpreter alone.
  void ExpectAsInterpreter(TQvlQplCalculation& Calculation, const std::string& Label) {
    // The calculation must be prepared, since its result type and tokens are used here. Both
    // evaluations see the same record, because the context reads the accessor that this loop
    // moves.
    TQvlAccessor& n = *Accessors->GetAccessor(kN);
    const TQvlDataType* type = Calculation.ResultType();
    int rows = 0;
    for (int16_t rc = n.First(); rc == 0; rc = n.Next(), ++rows) {
      TQvlDataValue calculated, interpreted;
      Calculation.Calculate(calculated);
      const TQvlDataType* interpretedType =
          Interpreter.EvaluateScalarExpression(0, Calculation.Tokens(), Context.get(), interpreted, type);
      EXPECT_EQ(interpretedType, type) << Label;
      EXPECT_EQ(Text(type, calculated), Text(type, interpreted)) << Label << ", row " << rows;
      type->DoneValue(calculated);
      type->DoneValue(interpreted);
    }
    // Guards against a loop that ends early and so compares too little.
    EXPECT_EQ(rows, 3);
  }
};

TEST_F(QplIntegerCalculation, CompiledProgramGivesTheInterpretersValues) {
  struct TCase {
    const char16_t* Source;
    // Whether Prepare is expected to build an integer program for the source.
    bool Compiled;
  };
  // With Big at INT64_MAX, doubling wraps to -2 and adding 1 gives -1; with INT64_MIN it wraps to
  // 0 and gives 1. With S at 32767 the square still fits in 32 bits, but the cube, about 3.5e13,
  // does not, so the width of each intermediate result matters.
  const TCase cases[] = {
      {u"I * 2 + S", true},
      {u"Big * 2 + 1", true},        // wraps on 64 bits as the interpreter does
      {u"Big + Big - I", true},      // NULL operands give NULL
      {u"(I + 1) * (S - 1)", true},
      {u"S * S * S", true},          // Int16, then Integer, then 64-bit results
      {u"I - -5", true},
      {u"I + F", false},             // a Float column
      {u"F * 2", false},
      {u"I + 2.5", false},           // a Float literal
      {u"I / 2", false},             // division gives a Float
  };
  for (const TCase& c : cases) {
    const std::string label = platform::rtl::StringToUtf8(c.Source);
    TQvlQplCalculation calculation(c.Source, Environment.get(), Context.get(), Compiler.get(), &Interpreter);
    calculation.Prepare(kN, TQvlPrepareOptions{});
    EXPECT_EQ(calculation.HasIntegerProgram(), c.Compiled) << label;
    // Runs for the sources without an integer program too, so their values are also held against a
    // direct evaluation.
    ExpectAsInterpreter(calculation, label);
    calculation.Unprepare();
    EXPECT_FALSE(calculation.HasIntegerProgram()) << label;
  }
}

TEST_F(QplIntegerCalculation, ProgramReadsTheContextsAccessorOrLeavesTheRow) {
  TQvlQplCalculation calculation(u"I * 2 + S", Environment.get(), Context.get(), Compiler.get(), &Interpreter);
  calculation.Prepare(kN, TQvlPrepareOptions{});
  ASSERT_TRUE(calculation.HasIntegerProgram());
  // Another accessor set after preparation: its accessor is read.
  TQvlAccessorSet other(&S.Catalog(), false);
  other.AddAccessor(std::make_unique<TQvlAccessor>(S.Catalog().GetRelation(kN), u"Other"));
  Context->SetAccessors(&other);
  // Only the other set's accessor is placed on the last row, so the expected value can come from
  // nowhere but this set.
  ASSERT_EQ(other.GetAccessor(kN)->Last(), 0);
  TQvlDataValue result;
  calculation.Calculate(result);
  // The last row has I = INT32_MIN and S = 32767, which gives -4294967296 + 32767 = -4294934529.
  // The operand is widened before the multiplication because the product does not fit in 32 bits.
  EXPECT_EQ(calculation.ResultType()->GetInteger(result), int64_t{INT32_MIN} * 2 + 32767);
  calculation.ResultType()->DoneValue(result);
  // A set without the relation: the interpreter reports the stream as it did.
  TQvlAccessorSet empty(&S.Catalog(), false);
  Context->SetAccessors(&empty);
  EXPECT_THROW(calculation.Calculate(result), platform::rtl::Exception);
  // The context outlives both local sets, so it must point at the fixture's set again before they
  // are destroyed.
  Context->SetAccessors(Accessors.get());
}

TEST_F(QplOnCatalog, CalculationSameCloneAndUsedRelations) {
  TQvlQplCalculation calculation(u"A.Menge + C.Menge", Environment.get(), Context.get(), Compiler.get(),
                                 &Interpreter);
  // All three tables are offered, but the text names only A and C. UsedRelations must therefore
  // report 1 and 3 and leave out 2.
  TQvlRltnIdxSet available = RltnIdxSetOf(1);
  IncludeRltnIdx(available, 2);
  IncludeRltnIdx(available, 3);
  calculation.Prepare(1, available, TQvlPrepareOptions{});
  TQvlRltnIdxSet used = RltnIdxSetOf(1);
  IncludeRltnIdx(used, 3);
  EXPECT_EQ(calculation.UsedRelations(), used) << "from the column ops";
  EXPECT_EQ(calculation.GetKind(), TQvlExpressionSyntax::tesQuorvelPL);

  const TQvlQplCalculation lower(u"a.menge + c.menge", Environment.get(), Context.get(),
                                 Compiler.get(), &Interpreter);
  EXPECT_FALSE(calculation.IsSame(lower)) << "letter case counts";
  // The clone equals its source for IsSame although it does not take over the prepared state. It
  // needs its own Prepare before Calculate, which otherwise raises error 161.
  const std::unique_ptr<TQvlCalculation> clone = calculation.Clone();
  EXPECT_TRUE(calculation.IsSame(*clone));
  TQvlDataValue result;
  try {
    clone->Calculate(result);
    FAIL() << "a clone is unprepared";
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 161);
  }
  calculation.Unprepare();
  // Unprepare discards the compiled tokens.
  EXPECT_TRUE(calculation.Tokens().empty());
}

TEST_F(QplOnCatalog, ConditionFiltersATable) {
  // The cursor's way: the filter's context reads the filtered accessor.
  TQvlAccessorSet own(&S.Catalog(), false);
  own.AddAccessor(std::make_unique<TQvlAccessor>(S.Catalog().GetRelation(1), u"Filtered"));
  TQplContext context(&Library, &own);
  auto condition = std::make_unique<TQvlQplCondition>(u"Menge > 1 and not Menge = 3", Environment.get(),
                                                      &context, Compiler.get(), &Interpreter);
  condition->Prepare(RltnIdxSetOf(1), 1, TQvlPrepareOptions{});
  // Cloned after Prepare, so that there is compiled code to keep, and before the condition is
  // moved into the accessor.
  const std::unique_ptr<TQvlCondition> clone = condition->Clone();
  TQvlAccessor& filtered = *own.GetAccessor(1);
  // The accessor takes ownership of the condition. From here First and Next skip records that fail
  // it: of 1, 2, 3, 2 the 1 fails the first part and the 3 the second.
  filtered.SetFilter(std::move(condition));
  std::vector<int32_t> seen;
  for (int16_t rc = filtered.First(); rc == 0; rc = filtered.Next()) {
    int32_t menge = 0;
    ASSERT_TRUE(filtered.ReadInt32(2, menge));
    seen.push_back(menge);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{2, 2}));
  // Removing the filter lets First land on the record with 1 again, which the clone must reject;
  // the next record, with 2, it must accept. It also drops the condition while the local context
  // it points to still exists.
  filtered.SetFilter(nullptr);
  // A clone keeps the compiled code and evaluates at once.
  ASSERT_EQ(filtered.First(), 0);
  EXPECT_FALSE(clone->Evaluate());
  ASSERT_EQ(filtered.Next(), 0);
  EXPECT_TRUE(clone->Evaluate());
  // For this filter the condition offers no index to search by.
  EXPECT_EQ(static_cast<TQvlQplCondition&>(*clone).FindBestIndexAndBounds(1, nullptr, nullptr), kNoIndex);
}

TEST_F(QplOnCatalog, UnpreparedConditionRaisesSeven) {
  TQvlQplCondition condition(u"Menge > 1", Environment.get(), Context.get(), Compiler.get(), &Interpreter);
  try {
    condition.Evaluate();
    FAIL();
  } catch (const EQvlEngine& e) {
    EXPECT_EQ(e.Code(), 7);
    // The message carries the source text of the condition, so the user can see which one failed.
    EXPECT_EQ(e.Message(), u"The search-condition is invalid: Menge > 1");
  }
  condition.Prepare(RltnIdxSetOf(1), 1, TQvlPrepareOptions{});
  EXPECT_NO_THROW(condition.Evaluate());
  condition.Unprepare();
  // Unprepare returns the condition to the state in which Evaluate raises an error.
  EXPECT_THROW(condition.Evaluate(), EQvlEngine);
}

TEST_F(QplOnCatalog, ServicesMakeTheLanguageObjects) {
  // Stands before the call to LanguageServices() and lives to the end of the test, as the services
  // are used throughout.
  TQplLanguageScope language;
  IQvlLanguageServices* services = LanguageServices();
  ASSERT_NE(services, nullptr);
  // The factories return interface or base class pointers, so the casts check that the language's
  // own classes stand behind them.
  EXPECT_NE(dynamic_cast<TQplMachine*>(services->CreateMachine().get()), nullptr);
  const std::unique_ptr<IQplInterpreter> interpreter = services->CreateInterpreter();
  ASSERT_NE(dynamic_cast<TQplInterpreter*>(interpreter.get()), nullptr);
  std::unique_ptr<TQvlCalculation> calculation =
      services->CreateCalculation(TQvlExpressionSyntax::tesQuorvelPL, u"Menge + 1", interpreter.get(),
                                  Compiler.get(), Context.get(), Environment.get());
  ASSERT_NE(dynamic_cast<TQvlQplCalculation*>(calculation.get()), nullptr);
  calculation->Prepare(1, TQvlPrepareOptions{});
  // Places the context's accessor on A's first record, with Menge 1. The calculation gives 1 + 1 =
  // 2, and the condition "Menge = 1" further down holds on the same record.
  ASSERT_EQ(Accessors->GetAccessor(1)->First(), 0);
  TQvlDataValue result;
  calculation->Calculate(result);
  EXPECT_EQ(calculation->ResultType()->GetInteger(result), 2);
  calculation->ResultType()->DoneValue(result);
  const std::unique_ptr<IQvlContextCondition> condition =
      services->CreateCondition(TQvlExpressionSyntax::tesQuorvelPL, u"Menge = 1", interpreter.get(),
                                Compiler.get(), Context.get(), Environment.get());
  ASSERT_NE(dynamic_cast<TQvlQplCondition*>(condition.get()), nullptr);
  condition->Prepare(TQvlPrepareOptions{});
  EXPECT_TRUE(condition->Evaluate());
  // Without a database's context and environment nothing is made.
  EXPECT_EQ(services->CreateCalculation(TQvlExpressionSyntax::tesQuorvelPL, u"1", interpreter.get(),
                                        Compiler.get(), nullptr, nullptr),
            nullptr);
}

TEST_F(QplOnCatalog, PureCompilationRefusesSideEffects) {
  auto beep = std::make_unique<TQplClass>(u"Sound", true, nullptr, u"Ton");
  // Beep returns an integer, so "Beep + 1" is well formed by type and cmaSideEffect remains as the
  // reason for refusing it. The class has to be in the library before Prepare, which is where the
  // name is looked up.
  beep->AddProcedure(std::make_unique<TQplProcedure>(0, u"Beep", IntegerType(),
                                                     TQplProcedureAttributes{cmaStatic, cmaSideEffect}, u""));
  Library.AddClass(std::move(beep));
  TQvlQplCalculation calculation(u"Beep + 1", Environment.get(), Context.get(), Compiler.get(),
                                 &Interpreter);
  EXPECT_THROW(calculation.Prepare(1, TQvlPrepareOptions{}), EQvlEngine);
}

}  // namespace
}  // namespace engine
