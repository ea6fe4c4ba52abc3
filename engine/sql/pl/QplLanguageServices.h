// The language layer's factories for the layers below, and the start-up
// owner of the language library: start-up makes the library and installs
// the factories with the engine, shut-down takes them back and frees them.
#pragma once

#include <memory>

#include "engine/sql/pl/QplLibrary.h"
#include "engine/storage/schema/QvlLanguageServices.h"

namespace engine {

// Makes programs, machines, compilers, interpreters, environments, contexts,
// scanners and the procedural-language calculations and conditions. The SQL
// calculations and conditions and query plans are not made here yet (null).
class TQplLanguageServices final : public IQvlLanguageServices {
 public:
  // Library: the process-wide library (not owned).
  explicit TQplLanguageServices(TQplLibrary* Library) : FLibrary(Library) {}

  TQplLibrary* GetLanguageLibrary() override { return FLibrary; }
  std::unique_ptr<IQplProgram> CreateProgram() override;
  std::unique_ptr<IQplMachine> CreateMachine() override;
  std::unique_ptr<IQplCompiler> CreateCompiler(IQplDbEnvironment* Environment) override;
  std::unique_ptr<IQplInterpreter> CreateInterpreter() override;
  std::unique_ptr<IQplDbEnvironment> CreateDbEnvironment(TQplLibrary* Library,
                                                         TQvlCatalog* Catalog) override;
  std::unique_ptr<IQplContext> CreateContext(TQplLibrary* Library,
                                             TQvlAccessorSet* Accessors) override;
  std::unique_ptr<TQvlCalculation> CreateCalculation(TQvlExpressionSyntax Kind,
                                                     const String& Source,
                                                     IQplInterpreter* Interpreter,
                                                     IQplCompiler* Compiler, IQplContext* Context,
                                                     IQplDbEnvironment* Environment) override;
  std::unique_ptr<IQvlContextCondition> CreateCondition(TQvlExpressionSyntax Syntax,
                                                        const String& Source,
                                                        IQplInterpreter* Interpreter,
                                                        IQplCompiler* Compiler,
                                                        IQplContext* Context,
                                                        IQplDbEnvironment* Environment) override;
  std::unique_ptr<IQplScanner> CreateScanner() override;
  std::unique_ptr<IQvlQueryExecutionPlan> CreateQueryExecutionPlan(TQvlCatalog* Catalog) override;

 private:
  TQplLibrary* FLibrary;
};

// Start-up of the language layer, after the engine's own: makes the library
// and installs the factories (counted like the engine's start-up; only the
// first call acts). Shut-down, before the engine's: the last call uninstalls
// the factories and frees the library.
void QplLanguageStartup();
void QplLanguageShutdown();
// The library between start-up and shut-down; none otherwise.
TQplLibrary* GetLanguageLibrary();

// The language layer for a scope (tests, the client layer's start-up).
class TQplLanguageScope {
 public:
  TQplLanguageScope() { QplLanguageStartup(); }
  ~TQplLanguageScope() { QplLanguageShutdown(); }
  TQplLanguageScope(const TQplLanguageScope&) = delete;
  TQplLanguageScope& operator=(const TQplLanguageScope&) = delete;
};

}  // namespace engine
