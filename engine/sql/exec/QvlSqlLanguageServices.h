// The SQL layer's part of the language factories: SQL calculations and
// conditions (kind 1) for the sessions, on top of the procedural-language
// factories, which serve every other request. Its start-up owner installs
// it after the language layer's start-up and takes it back before that
// layer's shut-down.
#pragma once

#include "engine/storage/schema/QvlLanguageServices.h"

namespace engine {

class TQvlSqlLanguageServices final : public IQvlLanguageServices {
 public:
  // Inner: the language layer's factories (not owned).
  explicit TQvlSqlLanguageServices(IQvlLanguageServices* Inner) : FInner(Inner) {}

  IQvlLanguageServices* Inner() const { return FInner; }

  TQplLibrary* GetLanguageLibrary() override;
  std::unique_ptr<IQplProgram> CreateProgram() override;
  std::unique_ptr<IQplMachine> CreateMachine() override;
  std::unique_ptr<IQplCompiler> CreateCompiler(IQplDbEnvironment* Environment) override;
  std::unique_ptr<IQplInterpreter> CreateInterpreter() override;
  std::unique_ptr<IQplDbEnvironment> CreateDbEnvironment(TQplLibrary* Library,
                                                         TQvlCatalog* Catalog) override;
  std::unique_ptr<IQplContext> CreateContext(TQplLibrary* Library,
                                             TQvlAccessorSet* Accessors) override;
  // Kind 1: a SQL calculation in the session's environment and context.
  std::unique_ptr<TQvlCalculation> CreateCalculation(TQvlExpressionSyntax Kind,
                                                     const String& Source,
                                                     IQplInterpreter* Interpreter,
                                                     IQplCompiler* Compiler, IQplContext* Context,
                                                     IQplDbEnvironment* Environment) override;
  // Syntax 1: a SQL condition in the session's environment and context.
  std::unique_ptr<IQvlContextCondition> CreateCondition(TQvlExpressionSyntax Syntax,
                                                        const String& Source,
                                                        IQplInterpreter* Interpreter,
                                                        IQplCompiler* Compiler,
                                                        IQplContext* Context,
                                                        IQplDbEnvironment* Environment) override;
  std::unique_ptr<IQplScanner> CreateScanner() override;
  std::unique_ptr<IQvlQueryExecutionPlan> CreateQueryExecutionPlan(TQvlCatalog* Catalog) override;

 private:
  IQvlLanguageServices* FInner;
};

// Start-up of the SQL layer: the language layer's start-up, then the SQL
// factories in front of its factories (counted; only the first call acts).
// Shut-down: the last call puts the language layer's factories back and
// shuts that layer down.
void QvlSqlStartup();
void QvlSqlShutdown();

// The SQL and language layers for a scope (tests, the client layer).
class TQvlSqlScope {
 public:
  TQvlSqlScope() { QvlSqlStartup(); }
  ~TQvlSqlScope() { QvlSqlShutdown(); }
  TQvlSqlScope(const TQvlSqlScope&) = delete;
  TQvlSqlScope& operator=(const TQvlSqlScope&) = delete;
};

}  // namespace engine
