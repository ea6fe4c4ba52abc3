// The language layer's factories and the start-up owner of its library.

#include "engine/sql/pl/QplLanguageServices.h"

#include <cstdint>
#include <mutex>

#include "engine/sql/pl/QPlProgram.h"
#include "engine/sql/pl/QPlScanner.h"
#include "engine/sql/pl/QplCompiler.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QplDbEnvironment.h"
// Data functions: the registry of named scalar functions.
#include "engine/sql/pl/QvlDataFunc.h"
#include "engine/tables/catalog/QvlEngineUnits.h"

namespace engine {

std::unique_ptr<IQplProgram> TQplLanguageServices::CreateProgram() {
  return std::make_unique<TQPlProgram>();
}

std::unique_ptr<IQplMachine> TQplLanguageServices::CreateMachine() { return nullptr; }

std::unique_ptr<IQplCompiler> TQplLanguageServices::CreateCompiler(
    IQplDbEnvironment* Environment) {
  return std::make_unique<TQplCompiler>(dynamic_cast<TQplDbEnvironment*>(Environment));
}

std::unique_ptr<IQplInterpreter> TQplLanguageServices::CreateInterpreter() { return nullptr; }

std::unique_ptr<IQplDbEnvironment> TQplLanguageServices::CreateDbEnvironment(
    TQplLibrary* Library, TQvlCatalog* Catalog) {
  return std::make_unique<TQplDbEnvironment>(Library, Catalog);
}

std::unique_ptr<IQplContext> TQplLanguageServices::CreateContext(TQplLibrary* Library,
                                                                 TQvlAccessorSet* Accessors) {
  return std::make_unique<TQplContext>(Library, Accessors);
}

std::unique_ptr<TQvlCalculation> TQplLanguageServices::CreateCalculation(
    TQvlExpressionSyntax /*Kind*/, const String& /*Source*/, IQplInterpreter* /*Interpreter*/,
    IQplCompiler* /*Compiler*/, IQplContext* /*Context*/, IQplDbEnvironment* /*Environment*/) {
  return nullptr;
}

std::unique_ptr<IQvlContextCondition> TQplLanguageServices::CreateCondition(
    TQvlExpressionSyntax /*Syntax*/, const String& /*Source*/, IQplInterpreter* /*Interpreter*/,
    IQplCompiler* /*Compiler*/, IQplContext* /*Context*/, IQplDbEnvironment* /*Environment*/) {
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

class TQplLanguageUnit {
 public:
  void Startup() {
    std::lock_guard guard(FLock);
    if (FStarts++ > 0) return;
    FLibrary = std::make_unique<TQplLibrary>();
    FServices = std::make_unique<TQplLanguageServices>(FLibrary.get());
    SetLanguageServices(FServices.get());
  }

  void Shutdown() {
    std::lock_guard guard(FLock);
    if (FStarts == 0 || --FStarts > 0) return;
    if (LanguageServices() == FServices.get()) SetLanguageServices(nullptr);
    FServices.reset();
    FLibrary.reset();
  }

  TQplLibrary* Library() {
    std::lock_guard guard(FLock);
    return FLibrary.get();
  }

 private:
  std::mutex FLock;
  int32_t FStarts = 0;
  std::unique_ptr<TQplLibrary> FLibrary;
  std::unique_ptr<TQplLanguageServices> FServices;
};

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
