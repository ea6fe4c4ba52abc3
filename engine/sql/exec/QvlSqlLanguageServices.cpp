// The SQL layer's factories in front of the language layer's, and their
// start-up owner.
#include "engine/sql/exec/QvlSqlLanguageServices.h"

#include <mutex>

#include "engine/sql/exec/QvlStatement.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QplDbEnvironment.h"
#include "engine/sql/pl/QplInterpreter.h"
#include "engine/sql/pl/QplLanguageServices.h"
#include "engine/sql/plan/QplDatabase.h"
#include "engine/sql/plan/QvlQueryExecPlan.h"
#include "engine/tables/catalog/QvlEngineUnits.h"

namespace engine {

// Puts the SQL layer's factories in front of the language layer's. Most requests go straight to
// the inner services; SQL calculations and conditions and query plans are built here, and an
// interpreter is given the SQL statement runner on its way out. One process-wide unit counts
// start-ups: the first starts the language layer and installs the wrapper over its factories, and
// the last shut-down undoes this in reverse. The wrapper holds the inner services by bare pointer,
// so it must go before the language layer does.
TQplLibrary* TQvlSqlLanguageServices::GetLanguageLibrary() { return FInner->GetLanguageLibrary(); }

std::unique_ptr<IQplProgram> TQvlSqlLanguageServices::CreateProgram() {
  return FInner->CreateProgram();
}

std::unique_ptr<IQplMachine> TQvlSqlLanguageServices::CreateMachine() {
  return FInner->CreateMachine();
}

std::unique_ptr<IQplCompiler> TQvlSqlLanguageServices::CreateCompiler(
    IQplDbEnvironment* Environment) {
  return FInner->CreateCompiler(Environment);
}

// The cast passes over a null result or an interpreter of another class, which is returned
// unchanged and without a runner.
std::unique_ptr<IQplInterpreter> TQvlSqlLanguageServices::CreateInterpreter() {
  std::unique_ptr<IQplInterpreter> interpreter = FInner->CreateInterpreter();
  // The language's SQL statements run through the statement object.
  if (auto* language = dynamic_cast<TQplInterpreter*>(interpreter.get()))
    language->SetSqlStatementRunner(QvlRunSqlStatement);
  return interpreter;
}

std::unique_ptr<IQplDbEnvironment> TQvlSqlLanguageServices::CreateDbEnvironment(
    TQplLibrary* Library, TQvlCatalog* Catalog) {
  return FInner->CreateDbEnvironment(Library, Catalog);
}

std::unique_ptr<IQplContext> TQvlSqlLanguageServices::CreateContext(TQplLibrary* Library,
                                                                    TQvlAccessorSet* Accessors) {
  return FInner->CreateContext(Library, Accessors);
}

std::unique_ptr<TQvlCalculation> TQvlSqlLanguageServices::CreateCalculation(
    TQvlExpressionSyntax Kind, const String& Source, IQplInterpreter* Interpreter,
    IQplCompiler* Compiler, IQplContext* Context, IQplDbEnvironment* Environment) {
  if (Kind != TQvlExpressionSyntax::tesQuorvelSQL)
    return FInner->CreateCalculation(Kind, Source, Interpreter, Compiler, Context, Environment);
  // Interpreter and Compiler play no part for SQL. A null or differently typed environment or
  // context reaches the calculation as null, since the pointer casts do not throw.
  return std::make_unique<TQvlSqlCalculation>(Source,
                                              dynamic_cast<TQplDbEnvironment*>(Environment),
                                              dynamic_cast<TQplContext*>(Context));
}

std::unique_ptr<IQvlContextCondition> TQvlSqlLanguageServices::CreateCondition(
    TQvlExpressionSyntax Syntax, const String& Source, IQplInterpreter* Interpreter,
    IQplCompiler* Compiler, IQplContext* Context, IQplDbEnvironment* Environment) {
  if (Syntax != TQvlExpressionSyntax::tesQuorvelSQL)
    return FInner->CreateCondition(Syntax, Source, Interpreter, Compiler, Context, Environment);
  return std::make_unique<TQvlSqlCondition>(Source, dynamic_cast<TQplDbEnvironment*>(Environment),
                                            dynamic_cast<TQplContext*>(Context));
}

std::unique_ptr<IQplScanner> TQvlSqlLanguageServices::CreateScanner() {
  return FInner->CreateScanner();
}

std::unique_ptr<IQvlQueryExecutionPlan> TQvlSqlLanguageServices::CreateQueryExecutionPlan(
    TQvlCatalog* Catalog) {
  // The plan takes the catalog by reference, so a null one has to be turned away first.
  if (Catalog == nullptr) return nullptr;
  return std::make_unique<TQvlQueryExecutionPlan>(*Catalog);
}

// ---------------------------------------------------------------------------
// Start-up owner

namespace {

class TQvlSqlUnit {
 public:
  void Startup() {
    std::lock_guard guard(FLock);
    if (FStarts++ > 0) return;
    QplLanguageStartup();
    // LanguageServices() must be read after the language start-up and before the wrapper is
    // installed; read later, it would give the wrapper itself as its own inner object.
    FServices = std::make_unique<TQvlSqlLanguageServices>(LanguageServices());
    SetLanguageServices(FServices.get());
  }

  void Shutdown() {
    std::lock_guard guard(FLock);
    // After two start-ups the first shut-down counts 2 to 1 and returns, the second reaches 0 and
    // goes on. A surplus call stops at the zero test, so the count never turns negative.
    if (FStarts == 0 || --FStarts > 0) return;
    // Services that somebody else installed over the wrapper are left in place.
    if (LanguageServices() == FServices.get()) SetLanguageServices(FServices->Inner());
    FServices.reset();
    QplLanguageShutdown();
  }

 private:
  std::mutex FLock;
  int32_t FStarts = 0;
  std::unique_ptr<TQvlSqlLanguageServices> FServices;
};

// Constant initialisation makes the lock and the count ready before any dynamic initialiser runs,
// so a start-up from another static object is possible.
constinit TQvlSqlUnit gSqlUnit;

}  // namespace

void QvlSqlStartup() { gSqlUnit.Startup(); }
void QvlSqlShutdown() { gSqlUnit.Shutdown(); }

}  // namespace engine
