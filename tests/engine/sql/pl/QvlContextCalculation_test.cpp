// Tests of the run-time context, the compile environment over a catalog,
// the context calculations and conditions on a real table, and the
// language layer's start-up.

#include "engine/sql/pl/QvlContextCalculation.h"

#include <gtest/gtest.h>

#include "engine/sql/pl/QPlProgram.h"
#include "engine/sql/pl/QplClass.h"
#include "engine/sql/pl/QplCompiler.h"
#include "engine/sql/pl/QplLanguageServices.h"
#include "engine/sql/pl/QplLibrary.h"
#include "engine/tables/access/QvlAccessor.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine {
namespace {

using catalog_test::CatalogTest;
using catalog_test::TLocal;

// ---------------------------------------------------------------------------
// Context

TEST(QplContext, ObjectsAreNumberedAndRemovedInPlace) {
  // The library and the class are declared before the context, so they outlive the objects and
  // pointers the context keeps to them.
  TQplLibrary library;
  const TQplClass cls(u"Thing", false, nullptr, u"Ding");
  TQplContext context(&library, nullptr);
  EXPECT_EQ(context.AddObject(std::make_unique<TQplObject>(&cls)), 1);
  EXPECT_EQ(context.AddObject(std::make_unique<TQplObject>(&cls)), 2);
  // Ids start at 1. Removing empties the entry but keeps its place, so a second removal of 1 finds
  // nothing, and 0 and 3 lie outside the two entries; these cases report false and do not raise.
  EXPECT_TRUE(context.RemoveObject(1));
  EXPECT_FALSE(context.RemoveObject(1)) << "an entry already empty";
  EXPECT_FALSE(context.RemoveObject(0));
  EXPECT_FALSE(context.RemoveObject(3));
  EXPECT_EQ(context.GetObject(1), nullptr);
  EXPECT_NE(context.GetObject(2), nullptr);
  // The new object gets 3 although entry 1 is free: ids follow the length of the list, so an id
  // handed out earlier can never come to mean another object.
  EXPECT_EQ(context.AddObject(std::make_unique<TQplObject>(&cls)), 3) << "ids do not move";

  context.SetActiveObject(context.GetObject(2));
  // A clone shares the library and the active object but starts with an empty object list. Its
  // active object still belongs to the original context, which therefore has to outlive any use of
  // that pointer.
  const std::unique_ptr<TQplContext> copy = context.Clone();
  EXPECT_EQ(copy->Library(), &library);
  EXPECT_EQ(copy->ActiveObject(), context.GetObject(2));
  EXPECT_EQ(copy->ObjectCount(), 0);
  EXPECT_EQ(copy->GetAccessor(1), nullptr) << "no accessor set";
}

// ---------------------------------------------------------------------------
// Environment without catalog

TEST(QplDbEnvironment, LibraryLookups) {
  // Class ids and procedure indexes follow the order of adding: System becomes class 1 and File
  // class 2, in which Open is procedure 0 and Exists procedure 1. The numbers expected below rest
  // on this order.
  TQplLibrary library;
  auto first = std::make_unique<TQplClass>(u"System", true, nullptr, u"System");
  first->AddProcedure(std::make_unique<TQplProcedure>(0, u"Now", nullptr,
                                                      TQplProcedureAttributes{cmaStatic}, u""));
  library.AddClass(std::move(first));
  auto file = std::make_unique<TQplClass>(u"File", true, nullptr, u"Datei");
  file->AddProcedure(
      std::make_unique<TQplProcedure>(0, u"Open", nullptr, TQplProcedureAttributes{}, u""));
  file->AddProcedure(std::make_unique<TQplProcedure>(0, u"Exists", nullptr,
                                                     TQplProcedureAttributes{cmaStatic}, u""));
  library.AddClass(std::move(file));

  TQplDbEnvironment environment(&library, nullptr);
  // Class id 0 means not found, which is possible because ids start at 1.
  EXPECT_EQ(environment.FindClass(u"Datei"), 0) << "English names only by default";
  environment.SetLanguages({tlnGerman, tlnEnglish});
  EXPECT_EQ(environment.FindClass(u"Datei"), 2);
  int32_t idx = -1;
  // The name matches without regard to case, and the index is handed back through idx. A member
  // lookup passes over static procedures, so Exists is not found this way.
  EXPECT_TRUE(environment.FindMember(2, u"open", idx));
  EXPECT_EQ(idx, 0);
  EXPECT_FALSE(environment.FindMember(2, u"Exists", idx)) << "static";
  // Procedure indexes start at 0, so a failed lookup answers -1 and not 0. Open exists but is not
  // static, hence -1 as well.
  EXPECT_EQ(environment.FindStaticProcedure(2, u"Exists"), 1);
  EXPECT_EQ(environment.FindStaticProcedure(2, u"Open"), -1);
  uint16_t classId = 0;
  // The search gets no class, just a procedure name, and reports the class it found along with the
  // index.
  EXPECT_TRUE(environment.FindStaticDefaultProcedure(u"Exists", classId, idx));
  EXPECT_EQ(classId, 2);
  // Class 1 and the database-class range give no static procedures.
  EXPECT_EQ(environment.GetStaticProcedure(1, 0), nullptr);
  EXPECT_EQ(environment.GetStaticProcedure(2001, 0), nullptr);
  EXPECT_EQ(environment.GetStaticProcedure(2, 1)->Name(), u"Exists");

  TQvlRltnIdx rltnIdx = 0;
  EXPECT_FALSE(environment.FindCursor(u"Orders", rltnIdx)) << "no catalog";
  // Both settings get a value other than their cleared state first; otherwise the checks after
  // Done would hold even if Done did nothing.
  environment.SetPrimaryRltnIdx(3);
  environment.SetAvailableRltnIdxs(RltnIdxSetOf(3));
  environment.Done();
  EXPECT_EQ(environment.PrimaryRltnIdx(), 0);
  EXPECT_TRUE(environment.AvailableRltnIdxs().none());
}

// ---------------------------------------------------------------------------
// On a catalog: tables "Orders" (1) and "Items" (2), each with Name and
// Menge; Orders holds two records (Menge 5 and 7).

class ContextOnCatalog : public CatalogTest {
 protected:
  // Builds the database, both tables and the records before the accessors, since the accessors are
  // made from the catalog's relations. The ASSERT checks stop the set-up at the first failing
  // step, so later steps don't run on a table that isn't there.
  void SetUp() override {
    const String db = Folder.Dir + u"db";
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db,
                                        TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(db), 0);
    // The order of creation gives Orders relation number 1 and Items number 2. The tests use these
    // numbers as literals, so a further table belongs at the end of the list.
    for (const char16_t* name : {u"Orders", u"Items"}) {
      ASSERT_EQ(catalog_test::CreateOrders(S.Catalog(), name), 0) << S.LastError();
      ASSERT_GT(S.Catalog().TryOpenTable(name, String(), kQvlRightsAccess, true, false), 0);
    }
    // The records are written through the catalog's own accessor. The tests read through the
    // separate accessors made below, whose position and buffer they can change freely.
    TQvlAccessor* orders = S.Catalog().GetAccessor(1);
    for (const int32_t menge : {5, 7}) {
      ASSERT_EQ(orders->Append(), 0);
      orders->WriteInt32(2, menge, false);
      ASSERT_EQ(orders->Post(), 0);
    }
    Accessors = std::make_unique<TQvlAccessorSet>(&S.Catalog(), false);
    // Orders goes in first; the condition tests rely on relation 1 being the primary one of this
    // set when they begin.
    Accessors->AddAccessor(std::make_unique<TQvlAccessor>(S.Catalog().GetRelation(1), u"Test"));
    Accessors->AddAccessor(std::make_unique<TQvlAccessor>(S.Catalog().GetRelation(2), u"Test"));
    Context = std::make_unique<TQplContext>(&Library, Accessors.get());
    Environment = std::make_unique<TQplDbEnvironment>(&Library, &S.Catalog());
  }
  // The context points to the accessor set, and the set to the catalog inside S, so the dependent
  // object is released first.
  void TearDown() override {
    Context.reset();
    Accessors.reset();
  }

  TQvlAccessor& Orders() const { return *Accessors->GetAccessor(1); }
  // Reads column 2 of the record the accessor currently stands on. The start value -1 is no stored
  // Menge, so a failed read cannot pass for a record.
  int32_t Menge() const {
    int32_t value = -1;
    EXPECT_TRUE(Orders().ReadInt32(2, value));
    return value;
  }

  // Members are destroyed in reverse order of declaration. S and Library stand first because the
  // accessor set, the context and the environment hold pointers into them.
  TLocal S;
  TQplLibrary Library;
  std::unique_ptr<TQvlAccessorSet> Accessors;
  std::unique_ptr<TQplContext> Context;
  std::unique_ptr<TQplDbEnvironment> Environment;
};

TEST_F(ContextOnCatalog, EnvironmentFindsTablesAndColumns) {
  TQvlRltnIdx rltnIdx = 0;
  EXPECT_TRUE(Environment->FindCursor(u"items", rltnIdx));
  EXPECT_EQ(rltnIdx, 2);
  EXPECT_FALSE(Environment->FindCursor(u"Nope", rltnIdx));
  const TQvlDataType* type = nullptr;
  int32_t column = 0;
  EXPECT_TRUE(Environment->FindTableColumn(1, u"menge", type, column));
  EXPECT_EQ(column, 2);
  EXPECT_EQ(type->ColumnType(), kQvlTypeLongInt);
  // Without a relation number the column is looked for in the available relations. That set is
  // still empty, so Menge is not found although both tables have it; once it holds relation 2, the
  // same call answers with Items.
  EXPECT_FALSE(Environment->FindTableColumn(u"Menge", rltnIdx, type, column))
      << "no relation available";
  Environment->SetAvailableRltnIdxs(RltnIdxSetOf(2));
  EXPECT_TRUE(Environment->FindTableColumn(u"Menge", rltnIdx, type, column));
  EXPECT_EQ(rltnIdx, 2);
  EXPECT_EQ(Context->GetAccessor(2), Accessors->GetAccessor(2));

  // The compiler reads the catalog through the environment.
  TQplCompiler compiler(Environment.get());
  AnsiString tokens;
  // Orders.Menge names its table, while the bare Menge is resolved through the available set, here
  // Items. The expected stream has 14 bytes: 6 for each of the two columns and 2 for the addition.
  compiler.CompileScalarExpression(0, u"Orders.Menge + Menge", Environment.get(), nullptr, tokens,
                                   {});
  EXPECT_EQ(tokens.size(), 6u + 6u + 2u);
}

// A calculation that reads Menge of Orders through the context, or raises.
class TMengeCalculation : public TQvlContextCalculation {
 public:
  using TQvlContextCalculation::TQvlContextCalculation;
  TQvlExpressionSyntax GetKind() const override { return TQvlExpressionSyntax::tesQuorvelPL; }
  // The copy constructor copies the context pointer too, so a clone works on the same context as
  // its original.
  std::unique_ptr<TQvlCalculation> Clone() const override {
    return std::make_unique<TMengeCalculation>(*this);
  }
  // Overriding one overload hides the others of that name in the base class; the using
  // declarations below bring back the forms with a relation number and buffer that the tests call.
  void Prepare(TQvlPrepareOptions, const TQvlSqlVariableList*) override { ++Prepared; }
  void Unprepare() override {}
  bool IsSame(const TQvlCalculation& Other) const override { return Other.Source() == Source(); }
  // The value goes to Seen and the result stays untouched, so a test can tell which buffer the
  // accessor read from. With Raise set, the error comes before any read.
  void Calculate(TQvlDataValue&) override {
    if (Raise) throw EQvlEngine(7, u"broken");
    EXPECT_TRUE(FContext->GetAccessor(1)->ReadInt32(2, Seen));
  }
  using TQvlContextCalculation::Calculate;
  using TQvlContextCalculation::Prepare;

  bool Raise = false;
  int32_t Seen = -1;
  int Prepared = 0;
};

// The foreign buffer gets the second record (Menge 7) while the accessor returns to the first
// (Menge 5). The two values then show which buffer a read used.
TEST_F(ContextOnCatalog, CalculationOnAForeignBufferLeavesTheAccessorOnItsOwn) {
  ASSERT_EQ(Orders().First(), 0);
  ASSERT_EQ(Orders().Next(), 0);
  std::vector<uint8_t> foreign(static_cast<size_t>(Orders().Relation()->RecordSize()));
  Orders().GetRecord(foreign.data());
  ASSERT_EQ(Orders().First(), 0);
  // The address is kept, not the contents: after a calculation the accessor must be back on this
  // very buffer, not on a copy of the record.
  const uint8_t* own = Orders().RecordPtr();
  ASSERT_EQ(Menge(), 5);

  TMengeCalculation calculation(u"Menge", Environment.get(), Context.get());
  TQvlDataValue result{};
  // This form lends the buffer to the accessor of relation 1, runs the overridden Calculate and
  // then gives the accessor its own buffer back, so Seen is 7 and Menge is 5 again.
  calculation.Calculate(1, foreign.data(), result);
  EXPECT_EQ(calculation.Seen, 7) << "read the lent buffer";
  EXPECT_EQ(Orders().RecordPtr(), own);
  EXPECT_EQ(Menge(), 5);

  calculation.Raise = true;
  EXPECT_THROW(calculation.Calculate(1, foreign.data(), result), EQvlEngine);
  EXPECT_EQ(Orders().RecordPtr(), own) << "also after an error";
  EXPECT_EQ(Menge(), 5);

  // A relation without accessor in the context cannot lend a buffer.
  EXPECT_THROW(calculation.Calculate(9, foreign.data(), result), EQvlEngine);
}

TEST_F(ContextOnCatalog, CalculationPrepareSetsTheEnvironment) {
  TMengeCalculation calculation(u"Menge", Environment.get(), Context.get());
  // Preparing for a single relation makes it both the primary and the sole available one in the
  // environment.
  calculation.Prepare(2, TQvlPrepareOptions{});
  EXPECT_EQ(Environment->PrimaryRltnIdx(), 2);
  EXPECT_EQ(Environment->AvailableRltnIdxs(), RltnIdxSetOf(2));
  // A context without accessor set gets the given one; one with a set keeps it.
  TQplContext bare(&Library, nullptr);
  TMengeCalculation other(u"Menge", Environment.get(), &bare);
  other.Prepare(Accessors.get(), TQvlPrepareOptions{}, nullptr);
  EXPECT_EQ(bare.Accessors(), Accessors.get());
  TQvlAccessorSet second(&S.Catalog(), false);
  other.Prepare(&second, TQvlPrepareOptions{}, nullptr);
  EXPECT_EQ(bare.Accessors(), Accessors.get());
  // Both calls reached the overridden Prepare, also the second one, whose accessor set was not
  // taken over.
  EXPECT_EQ(other.Prepared, 2);
  const std::unique_ptr<TQvlCalculation> clone = calculation.Clone();
  EXPECT_EQ(static_cast<TMengeCalculation&>(*clone).Context(), Context.get());
}

// A condition that records what Prepare saw and tests Menge > 6.
class TMengeCondition : public TQvlContextCondition {
 public:
  using TQvlContextCondition::TQvlContextCondition;
  TQvlExpressionSyntax GetSyntax() const override { return TQvlExpressionSyntax::tesQuorvelPL; }
  std::unique_ptr<TQvlCondition> Clone() const override {
    return std::make_unique<TMengeCondition>(*this);
  }
  // The primary relation is recorded here because it is put back once the base class's Prepare
  // returns. Both values are stored before the error is raised, so they can be read in either
  // case.
  void Prepare(TQvlPrepareOptions) override {
    SeenAvailable = FEnvironment->AvailableRltnIdxs();
    SeenPrimary = FContext->Accessors()->PrimaryRltnIdx();
    if (Raise) throw EQvlEngine(7, u"broken");
  }
  void Prepare(TQplDbEnvironment*, TQplContext*, TQvlPrepareOptions) override {}
  void Unprepare() override {}
  // A read that gives no value makes the condition false without looking at menge.
  bool Evaluate(TQvlRltnIdxSet&) override {
    int32_t menge = 0;
    if (Raise) throw EQvlEngine(7, u"broken");
    return FContext->GetAccessor(1)->ReadInt32(2, menge) && menge > 6;
  }
  TQvlIndexNo FindBestIndexAndBounds(TQvlRltnIdx, TQvlLongIndexInfo*,
                                     TQvlLongIndexInfo*) override {
    return kNoIndex;
  }
  using TQvlContextCondition::Evaluate;
  using TQvlContextCondition::Prepare;

  TQvlRltnIdxSet SeenAvailable;
  TQvlRltnIdx SeenPrimary = -1;
  bool Raise = false;
};

TEST_F(ContextOnCatalog, ConditionPrepareWithAnEmptySetSeesEveryRelation) {
  TMengeCondition condition(u"Menge > 6", Environment.get(), Context.get());
  ASSERT_EQ(Accessors->PrimaryRltnIdx(), 1);
  condition.Prepare(TQvlRltnIdxSet{}, 2, TQvlPrepareOptions{});
  TQvlRltnIdxSet both = RltnIdxSetOf(1);
  IncludeRltnIdx(both, 2);
  EXPECT_EQ(condition.SeenAvailable, both);
  // The environment keeps the available set and the primary relation after Prepare, whereas the
  // accessor set gets its previous primary back. Code that compiles later against this environment
  // sees the values of the last Prepare.
  EXPECT_EQ(Environment->AvailableRltnIdxs(), both);
  EXPECT_EQ(Environment->PrimaryRltnIdx(), 2);
  EXPECT_EQ(condition.SeenPrimary, 2) << "primary for the length of Prepare";
  EXPECT_EQ(Accessors->PrimaryRltnIdx(), 1) << "and the previous one back";

  condition.Prepare(RltnIdxSetOf(2), 2, TQvlPrepareOptions{});
  EXPECT_EQ(condition.SeenAvailable, RltnIdxSetOf(2));

  condition.Raise = true;
  EXPECT_THROW(condition.Prepare(RltnIdxSetOf(2), 2, TQvlPrepareOptions{}), EQvlEngine);
  EXPECT_EQ(Accessors->PrimaryRltnIdx(), 1) << "also after an error";
}

// The lent buffer holds the last record, with 7 > 6, and the accessor stands on the first, where 5
// > 6 fails. Opposite answers show that each form of Evaluate tested its own record.
TEST_F(ContextOnCatalog, ConditionOnAForeignBuffer) {
  ASSERT_EQ(Orders().Last(), 0);
  std::vector<uint8_t> foreign(static_cast<size_t>(Orders().Relation()->RecordSize()));
  Orders().GetRecord(foreign.data());
  ASSERT_EQ(Orders().First(), 0);
  const uint8_t* own = Orders().RecordPtr();
  TMengeCondition condition(u"Menge > 6", Environment.get(), Context.get());
  EXPECT_TRUE(condition.Evaluate(1, foreign.data()));
  EXPECT_FALSE(condition.Evaluate());
  EXPECT_EQ(Orders().RecordPtr(), own);
  condition.Raise = true;
  EXPECT_THROW(condition.Evaluate(1, foreign.data()), EQvlEngine);
  EXPECT_EQ(Orders().RecordPtr(), own);
  EXPECT_EQ(Menge(), 5);
}

// ---------------------------------------------------------------------------
// Start-up and the factories

TEST(QplLanguageServices, StartupInstallsTheFactoriesAndTheLibrary) {
  TQvlEngineScope engine;
  EXPECT_EQ(GetLanguageLibrary(), nullptr);
  {
    TQplLanguageScope language;
    // The library and services stay until the last scope ends. Leaving the block ends this one
    // first, and the outer one then clears both pointers.
    TQplLanguageScope again;  // counted: the first start-up acts
    TQplLibrary* library = GetLanguageLibrary();
    ASSERT_NE(library, nullptr);
    IQvlLanguageServices* services = LanguageServices();
    ASSERT_NE(services, nullptr);
    EXPECT_EQ(services->GetLanguageLibrary(), library);
    // The objects made by the factories are declared after the language scopes, so they are
    // destroyed while the services still exist.
    auto environment = services->CreateDbEnvironment(library, nullptr);
    ASSERT_NE(dynamic_cast<TQplDbEnvironment*>(environment.get()), nullptr);
    auto context = services->CreateContext(library, nullptr);
    ASSERT_NE(dynamic_cast<TQplContext*>(context.get()), nullptr);
    auto program = services->CreateProgram();
    auto compiler = services->CreateCompiler(environment.get());
    ASSERT_NE(compiler, nullptr);
    TQplUnitList units;
    units.Add({u"m.qpl", u"", u"", u"procedure p\r\nendproc;"});
    compiler->Compile(units, u"", environment.get(), *program);
    // An empty procedure body gives two bytes. The length is passed explicitly because the second
    // byte is zero, where a plain C string would end.
    EXPECT_EQ(static_cast<TQPlProgram&>(*program).TokenStream(), std::string("\x10\x00", 2));
    auto scanner = services->CreateScanner();
    scanner->Initialize(u"a + b", u"");
    scanner->ReadNextToken(false);
    EXPECT_EQ(scanner->CurrentTokenType(), TQplTokenType::tptIdentifier);
  }
  EXPECT_EQ(LanguageServices(), nullptr);
  EXPECT_EQ(GetLanguageLibrary(), nullptr);
}

}  // namespace
}  // namespace engine
