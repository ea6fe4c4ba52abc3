// The language layer's factories and the start-up owner of its library.

#include "engine/sql/pl/QplLanguageServices.h"

#include <cstdint>
#include <mutex>

#include "engine/sql/pl/QPlProgram.h"
#include "engine/sql/pl/QPlScanner.h"
#include "engine/sql/pl/QplCompiler.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QplDbEnvironment.h"
#include "engine/sql/pl/QplInterpreter.h"
#include "engine/sql/pl/QplMachine.h"
#include "engine/sql/pl/QplSystemLibrary.h"
#include "engine/sql/pl/QvlDataFunc.h"
#include "engine/sql/pl/QvlQplCalculation.h"
#include "engine/sql/pl/QvlQplCondition.h"
#include "engine/tables/catalog/QvlEngineUnits.h"

namespace engine {

// Makes the language layer's objects behind their interfaces, and owns the one library and factory
// object that exist while the layer is started. The calculation and condition factories cast the
// interface pointers they get back to the concrete classes and return null when a cast fails. At
// the end, gLanguageUnit counts starts and shut-downs under a lock, so nested users share one
// library, which is filled before the factories are installed and freed after they are taken back.
std::unique_ptr<IQplProgram> TQplLanguageServices::CreateProgram() {
  return std::make_unique<TQPlProgram>();
}

std::unique_ptr<IQplMachine> TQplLanguageServices::CreateMachine() {
  return std::make_unique<TQplMachine>();
}

std::unique_ptr<IQplCompiler> TQplLanguageServices::CreateCompiler(
    IQplDbEnvironment* Environment) {
  // A null or foreign environment becomes null in the cast and is passed on that way: here, unlike
  // in CreateCalculation, the object is still made.
  return std::make_unique<TQplCompiler>(dynamic_cast<TQplDbEnvironment*>(Environment));
}

std::unique_ptr<IQplInterpreter> TQplLanguageServices::CreateInterpreter() {
  return std::make_unique<TQplInterpreter>();
}

std::unique_ptr<IQplDbEnvironment> TQplLanguageServices::CreateDbEnvironment(
    TQplLibrary* Library, TQvlCatalog* Catalog) {
  return std::make_unique<TQplDbEnvironment>(Library, Catalog);
}

std::unique_ptr<IQplContext> TQplLanguageServices::CreateContext(TQplLibrary* Library,
                                                                 TQvlAccessorSet* Accessors) {
  return std::make_unique<TQplContext>(Library, Accessors);
}

std::unique_ptr<TQvlCalculation> TQplLanguageServices::CreateCalculation(
    TQvlExpressionSyntax Kind, const String& Source, IQplInterpreter* Interpreter,
    IQplCompiler* Compiler, IQplContext* Context, IQplDbEnvironment* Environment) {
  // Other syntaxes fall through to null, so callers must be ready for an empty result.
  if (Kind == TQvlExpressionSyntax::tesQuorvelPL) {
    // dynamic_cast turns both a null pointer and another implementation of the interface into
    // null, so the one test below covers both cases.
    auto* solver = dynamic_cast<TQplInterpreter*>(Interpreter);
    auto* coder = dynamic_cast<TQplCompiler*>(Compiler);
    auto* environment = dynamic_cast<TQplDbEnvironment*>(Environment);
    auto* context = dynamic_cast<TQplContext*>(Context);
    // Without all four (no database open yet) there is nothing to run it in.
    if (solver == nullptr || coder == nullptr || environment == nullptr || context == nullptr)
      return nullptr;
    return std::make_unique<TQvlQplCalculation>(Source, environment, context, coder, solver);
  }
  return nullptr;
}

std::unique_ptr<IQvlContextCondition> TQplLanguageServices::CreateCondition(
    TQvlExpressionSyntax Syntax, const String& Source, IQplInterpreter* Interpreter,
    IQplCompiler* Compiler, IQplContext* Context, IQplDbEnvironment* Environment) {
  // Follows the same rules as CreateCalculation; a change to the required parts belongs in both.
  if (Syntax == TQvlExpressionSyntax::tesQuorvelPL) {
    auto* solver = dynamic_cast<TQplInterpreter*>(Interpreter);
    auto* coder = dynamic_cast<TQplCompiler*>(Compiler);
    auto* environment = dynamic_cast<TQplDbEnvironment*>(Environment);
    auto* context = dynamic_cast<TQplContext*>(Context);
    if (solver == nullptr || coder == nullptr || environment == nullptr || context == nullptr)
      return nullptr;
    return std::make_unique<TQvlQplCondition>(Source, environment, context, coder, solver);
  }
  return nullptr;
}

std::unique_ptr<IQplScanner> TQplLanguageServices::CreateScanner() { return CreateQplScanner(); }

std::unique_ptr<IQvlQueryExecutionPlan> TQplLanguageServices::CreateQueryExecutionPlan(
    TQvlCatalog* /*Catalog*/) {
  return nullptr;
}

// ---------------------------------------------------------------------------
// Start-up owner

namespace {

// Holds the library and the factories built on it; the lock covers the count and both pointers.
class TQplLanguageUnit {
 public:
  void Startup() {
    std::lock_guard guard(FLock);
    // The old count decides: the first call sees 0 and goes on, a second sees 1, leaves the count
    // at 2 and returns.
    if (FStarts++ > 0) return;
    FLibrary = std::make_unique<TQplLibrary>();
    RegisterSystemLibrary(*FLibrary);
    FServices = std::make_unique<TQplLanguageServices>(FLibrary.get());
    // Installed last, so nobody reaches the library through the factories before the system
    // library is registered.
    SetLanguageServices(FServices.get());
  }

  void Shutdown() {
    std::lock_guard guard(FLock);
    // A shut-down without a start stops at the first test and never takes the count below 0. After
    // two starts the first shut-down goes from 2 to 1 and returns; the second reaches 0 and frees
    // everything.
    if (FStarts == 0 || --FStarts > 0) return;
    // Services that someone else has installed meanwhile stay in place.
    if (LanguageServices() == FServices.get()) SetLanguageServices(nullptr);
    // The factories hold a plain pointer to the library, so they go first.
    FServices.reset();
    FLibrary.reset();
  }

  TQplLibrary* Library() {
    // The lock covers reading the pointer, not its later use: callers must be done with the
    // library before the last shut-down.
    std::lock_guard guard(FLock);
    return FLibrary.get();
  }

 private:
  std::mutex FLock;
  int32_t FStarts = 0;
  std::unique_ptr<TQplLibrary> FLibrary;
  std::unique_ptr<TQplLanguageServices> FServices;
};

// constinit has the object ready before any dynamic initialization runs, so start-up may be called
// from another file's static constructor.
constinit TQplLanguageUnit gLanguageUnit;

}  // namespace

// Data functions: their registry starts after the library and stops before it.
void QplLanguageStartup() {
  gLanguageUnit.Startup();
  RegisterDataFuncs();
}
void QplLanguageShutdown() {
  UnregisterDataFuncs();
  gLanguageUnit.Shutdown();
}
TQplLibrary* GetLanguageLibrary() { return gLanguageUnit.Library(); }

}  // namespace engine
