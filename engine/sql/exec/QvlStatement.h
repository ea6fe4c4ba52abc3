// The statement object: one SQL text of a session from text to result. It
// parses the text, wraps each parsed statement in an executor of the
// TQvlCommand family, prepares them in three passes and executes them under
// table locks held for the whole statement.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/sql/pl/QplContext.h"
#include "engine/sql/tree/QvlSqlQuery.h"
#include "engine/sql/tree/QvlSyntaxNode.h"
#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/base/QvlKeptBlocks.h"
#include "platform/rtl/String.h"

namespace engine {

class TQplContext;
class TQvlAccessor;
class TQvlAccessorSet;
class TQvlCatalog;
class TQvlColumnDefs;
class TQvlDataType;
class TQvlFunction;
class TQvlRelation;
class TQvlQueryExecutionPlan;
class TQvlResultSet;
class TQvlSearchCondition;
class TQvlSqlCommand;
class TQvlSqlVariable;
class TQvlSqlVariableList;
class TQvlStatement;
struct TQvlDataValue;

enum class TQvlCursorType : uint8_t { tctUnspecified, tctStatic, tctFirehouse, tctKeySet, tctLiveResult };

enum class TQvlQueryType : uint8_t { tqtDirect, tqtUnion, tqtIntersect, tqtSimple, tqtGrouping };

// The relations one run of a statement touches: read, written and managed
// (data definition), each vector ended by -1.
struct TQvlTouchedRelations {
  TQvlRltnIdxVector ReadRelations;
  TQvlRltnIdxVector WriteRelations;
  TQvlRltnIdxVector ManagedRelations;
  int32_t ReadRltnCount = 0;
  int32_t WriteRltnCount = 0;
  int32_t ManagedRltnCount = 0;

  // Each skips an index already present and indexes outside 1..254.
  void AddRead(TQvlRltnIdx RltnIdx);
  void AddWrite(TQvlRltnIdx RltnIdx);
  void AddManaged(TQvlRltnIdx RltnIdx);
};

class TQvlCommand;
class TQvlQuery;

// The executors of one statement (or the sub-commands of one executor) in
// statement order; owns them.
class TQvlCommandList {
 public:
  TQvlCommandList();
  ~TQvlCommandList();
  TQvlCommandList(const TQvlCommandList&) = delete;
  TQvlCommandList& operator=(const TQvlCommandList&) = delete;
  QVL_KEPT_BLOCKS();

  // Appends the executor for the parsed statement's class; a class without
  // executor adds nothing (and the node is freed). The new executor or null.
  TQvlCommand* AddSqlCommand(TQvlCatalog* Catalog, std::unique_ptr<TQvlSqlCommand> SqlCommand);
  TQvlCommand* GetCommand(int32_t Index) const;
  int32_t CommandCount() const { return static_cast<int32_t>(FCommands.size()); }
  // Frees the executor at Index and puts one for SqlCommand (of the same
  // class) in its place.
  void ReplaceSqlCommand(int32_t Index, TQvlCatalog* Catalog, std::unique_ptr<TQvlSqlCommand> SqlCommand);
  void Clear();

  // The passes stop at the first negative result and return it.
  int16_t SplitCommands();
  int16_t SetupTables(TQvlSqlVariableList* Parameters);
  int16_t InitExecution();
  // Skips correlated queries (their parents recalculate them; which ones is
  // decided by InitExecution, each preparation anew); the first
  // negative result, else the sum of the results.
  int32_t Execute();
  void Unprepare();
  // Every run of a statement starts here: each executor clears what a run
  // before left for this one (BeginRun), then the parameters' current
  // values are passed on. A run again thus starts as the first did.
  void BeginRun(TQvlSqlVariableList* Parameters);
  void UpdateParameterValues(TQvlSqlVariableList* Parameters);
  // After preparing: each text parameter takes the longest text type its
  // uses gave their copies of it (TQvlSqlVariable::TakeLongerText).
  void TakeParameterTexts(TQvlSqlVariableList& Parameters);
  void GetTouchedRelations(TQvlTouchedRelations& Relations);
  // Visits each executor's parsed statement, then its sub-commands.
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor);

 private:
  TQvlNodeList<std::unique_ptr<TQvlCommand>> FCommands;
};

// The base of every executor. It owns its parsed statement and its
// sub-commands; its context reads the relations it opened for itself.
// Every statement text makes its executors anew: their blocks are kept.
class TQvlCommand {
 public:
  TQvlCommand(TQvlCatalog* Catalog, std::unique_ptr<TQvlSqlCommand> SqlCommand);
  // Unprepares, then frees the parsed statement.
  virtual ~TQvlCommand();
  TQvlCommand(const TQvlCommand&) = delete;
  TQvlCommand& operator=(const TQvlCommand&) = delete;
  QVL_KEPT_BLOCKS();

  virtual TQplContext* GetContext();
  virtual TQvlAccessorSet* GetAccessorSet();
  // Moves sub-queries into sub-commands; the base has none (0).
  virtual int16_t SplitCommands();
  // Binds the "SplitQuery" placeholders to the sub-commands' results.
  virtual void ReplaceAliases() {}
  // Resolves a name the parsed statement cannot; the base cannot.
  virtual bool CheckForOuterReference(TQvlSqlQuery* SqlQuery, const String& Name,
                                      TQvlSqlVariable*& Variable);
  // Builds the result after the first preparation phase; the base: 0.
  virtual int16_t SetupResult(TQvlSqlVariableList* Parameters);
  // Opens the relations the executor works on and creates the context.
  virtual int16_t OpenTables() = 0;
  // The second preparation phase, then the sub-commands'; -64 for an engine
  // error, -102 for another exception.
  virtual int16_t InitExecution();
  // Clears what a run leaves in the executor for the next one, then in its
  // sub-commands' (see TQvlCommandList::BeginRun); the base keeps nothing.
  virtual void BeginRun();
  virtual void UpdateParameterValues(TQvlSqlVariableList* Parameters);
  // See TQvlCommandList::TakeParameterTexts; the base asks its sub-commands.
  virtual void TakeParameterTexts(TQvlSqlVariableList& Parameters);
  // Runs the sub-commands (0 without any).
  virtual int32_t Execute();
  // Frees the context with its accessors and the sub-commands.
  virtual void Unprepare();
  // Adds the sub-commands' relations.
  virtual void GetTouchedRelations(TQvlTouchedRelations& Relations);
  // This executor as a query executor; null for every other kind (asked
  // per execution, so without a type test).
  virtual TQvlQuery* AsQuery() { return nullptr; }

  // Sub-commands first, then ReplaceAliases, OpenTables, the parameters,
  // the first preparation phase and SetupResult.
  int16_t SetupTables(TQvlSqlVariableList* Parameters);
  // Gives the simple factors that the first preparation phase reads the
  // parameter list; the base gives it to every one (InitNodes).
  virtual void InitNodesBeforePhase1(TQvlSqlVariableList* Parameters) { InitNodes(Parameters); }
  // Appends a query executor for SqlQuery with ParentCommand as its parent
  // command (may be null); the new executor.
  TQvlQuery* AddSubCommand(std::unique_ptr<TQvlSqlQuery> SqlQuery, TQvlSqlCommand* ParentCommand);
  // Gives every simple factor of the parsed statement the parameter list.
  void InitNodes(TQvlSqlVariableList* Parameters);
  // Runs the full-text searches of a condition: 0, or minus the message
  // code recorded as the last error. The condition is walked for them once
  // per preparation (a correlated sub-query runs once per outer row).
  int16_t ExecuteFulltextSearches(TQvlSearchCondition* SearchCondition);
  int32_t GetSubCommandCount() const;
  TQvlCommand* GetSubCommand(int32_t Index) const;
  // The standard name of sub-command Index's result relation, registered
  // with the catalog first (see TQvlQuery::TakeResultSet).
  String GetSubResultName(int32_t Index);
  // Moves sub-queries of a table expression or condition into sub-commands.
  void SplitTableExpression(TQvlSqlTableExpression* TableExpression);
  void SplitConditionSubQueries(TQvlSearchCondition* SearchCondition);
  // Binds the placeholders, in the order of the split, to the results.
  void BindSplitTableNames(TQvlSqlTableExpression* TableExpression);
  void BindSubQueryComparisons(TQvlSearchCondition* SearchCondition);

  // Records an engine error as the session's last error; minus its code.
  int16_t RecordError(const EQvlEngine& Error);
  // Records message Code with its arguments; minus Code.
  int16_t RecordError(int16_t Code, platform::rtl::FormatArgs Args);

  TQvlCatalog* Catalog() const { return FCatalog; }
  TQvlSqlCommand* SqlCommand() const { return FSqlCommand.get(); }
  TQvlCommandList* SubCommands() const { return FSubCommands.get(); }
  // A query reading a column of an enclosing query; decided once per
  // preparation by the command list holding it.
  bool IsCorrelated() const { return FCorrelated; }
  // A sub-command: its executor's parent reads its result.
  bool IsSubCommand() const { return FSubCommand; }
  const TQvlRltnIdxSet& UsedRelations() const { return FUsedRelations; }
  TQvlRltnIdxSet& UsedRelations() { return FUsedRelations; }
  TQplContext* Context() const { return FContext ? &*FContext : nullptr; }
  // Creates the context over a new accessor set of the catalog holding one
  // accessor tagged Tag per used relation, in ascending index order.
  void CreateContext(const String& Tag);
  // Creates the context over Accessors (owned by the executor, shared with
  // a result set built over them).
  void CreateContext(std::shared_ptr<TQvlAccessorSet> Accessors);
  // A new empty accessor set of Catalog (not owned), in one kept block with
  // its share count: each preparation makes one per executor.
  static std::shared_ptr<TQvlAccessorSet> NewAccessorSet(TQvlCatalog* Catalog);
  // The outer-reference callback handed to the preparation phases.
  TQvlOuterReferenceCallback OuterReferenceCallback();

 protected:
  // The context's accessor set, for a result set to own with the command.
  std::shared_ptr<TQvlAccessorSet> ShareAccessorSet() const { return FAccessorSet; }
  TQvlAccessorSet* OwnAccessorSet() const { return FAccessorSet.get(); }
  // Walk helpers of the split and the bind.
  void SplitTerm(TQvlSqlTableTerm* Term);
  void BindTableExpression(TQvlSqlTableExpression* TableExpression, int32_t& Counter);
  void BindTerm(TQvlSqlTableTerm* Term, int32_t& Counter);
  void BindPrimitive(TQvlSqlTablePrimitive* Primitive, int32_t& Counter);
  void BindCondition(TQvlSearchCondition* Condition, int32_t& Counter);

  TQvlCatalog* FCatalog;  // not owned
  std::unique_ptr<TQvlSqlCommand> FSqlCommand;
  std::unique_ptr<TQvlCommandList> FSubCommands;
  TQvlRltnIdxSet FUsedRelations;
  // Shared with the result set built over it (which may outlive the
  // preparation, or fail and be freed before it ends).
  std::shared_ptr<TQvlAccessorSet> FAccessorSet;
  // Held in place: made and dropped once per preparation.
  mutable std::optional<TQplContext> FContext;
  // The full-text nodes of the condition last searched, in walk order;
  // cleared by every preparation.
  const TQvlSearchCondition* FFulltextCondition = nullptr;
  std::vector<TQvlSyntaxNode*> FFulltextNodes;

 private:
  friend class TQvlCommandList;
  bool FCorrelated = false;
  bool FSubCommand = false;
};

class TQvlDmlCommand : public TQvlCommand {
 public:
  using TQvlCommand::TQvlCommand;
};

class TQvlCondition;
class TQvlKeptRowSelection;

// The base of INSERT, UPDATE and DELETE executors.
class TQvlWriteCommand : public TQvlDmlCommand {
 public:
  using TQvlDmlCommand::TQvlDmlCommand;
  ~TQvlWriteCommand() override;

  // The accessors of the context (the target's and those over sub-results)
  // go back to record-number order without range or bookmarks, before the
  // first record: a run chooses its rows' path and collects them anew.
  void BeginRun() override;
  // Drops the kept row selection, then as every executor.
  void Unprepare() override;
  // The statement's condition over the target (Condition, the parsed
  // statement's own), made at its first use and kept until the executor
  // is unprepared.
  TQvlCondition& RowSelection(const TQvlSearchCondition& Condition);

  // The open target whose name was found to be the statement's target name
  // (null until then; every preparation clears it).
  const TQvlRelation* NamedTarget() const { return FNamedTarget; }
  void SetNamedTarget(const TQvlRelation* Value) { FNamedTarget = Value; }

 private:
  const TQvlRelation* FNamedTarget = nullptr;
  std::unique_ptr<TQvlKeptRowSelection> FRowSelection;
};

// The base of the data-definition executors.
class TQvlDdlCommand : public TQvlCommand {
 public:
  using TQvlCommand::TQvlCommand;
};

// The executor of INSERT, UPDATE or DELETE for the parsed node (one of the
// three data-command node classes).
std::unique_ptr<TQvlCommand> CreateWriteCommand(TQvlCatalog* Catalog,
                                                std::unique_ptr<TQvlSqlCommand> SqlCommand);
// The executor of CREATE TABLE/INDEX/FULLTEXT INDEX, ALTER TABLE, DROP or
// UPDATE INDEX for the parsed node.
std::unique_ptr<TQvlCommand> CreateDdlCommand(TQvlCatalog* Catalog,
                                              std::unique_ptr<TQvlSqlCommand> SqlCommand);

// The executor of one parsed query (sub-queries included).
class TQvlQuery : public TQvlDmlCommand {
 public:
  TQvlQuery(TQvlCatalog* Catalog, std::unique_ptr<TQvlSqlQuery> SqlQuery);
  ~TQvlQuery() override;

  TQvlAccessorSet* GetAccessorSet() override;
  TQvlQuery* AsQuery() override { return this; }
  int16_t SplitCommands() override;
  void ReplaceAliases() override;
  bool CheckForOuterReference(TQvlSqlQuery* SqlQuery, const String& Name,
                              TQvlSqlVariable*& Variable) override;
  int16_t SetupResult(TQvlSqlVariableList* Parameters) override;
  int16_t OpenTables() override;
  // A select gives every factor its result set's copy of the parameters
  // right after the first phase, which prepares its select list alone:
  // before it, the select list's factors are given the list.
  void InitNodesBeforePhase1(TQvlSqlVariableList* Parameters) override;
  int16_t InitExecution() override;
  // What a correlated query computed in the run before (from other
  // parameter values or rows) is computed again before its first use. (Its
  // result set puts its accessors back itself when it fills.)
  void BeginRun() override;
  void UpdateParameterValues(TQvlSqlVariableList* Parameters) override;
  void TakeParameterTexts(TQvlSqlVariableList& Parameters) override;
  // Sub-commands, then the result by kind; for an aggregated grouping the
  // live index number, else 0; negative on failure.
  int32_t Execute() override;
  void Unprepare() override;
  void GetTouchedRelations(TQvlTouchedRelations& Relations) override;

  TQvlSqlQuery* SqlQuery() const;
  // The result relation's index; 0 without result. Asking registers the
  // results with the catalog (see TakeResultSet).
  TQvlRltnIdx ResultRltnIdx();
  // As ResultRltnIdx, but a result the catalog cannot take is the negative
  // answer of registering or making it (recorded), not 0.
  int16_t TakeResultRltnIdx();
  // The result relation, registered with the catalog first (a grouping's
  // result table is made then); null without result.
  TQvlRelation* TakeResultSet();
  // The result when it is a set of rows, whether the catalog has it yet or
  // not (asking for it is no use of it); null otherwise.
  TQvlResultSet* BuiltRows() const;
  // The number of the result's columns, whether the catalog has the result
  // yet or not (asking is no use of it); 0 without result.
  int32_t ResultColumnCount() const;
  TQvlQueryType QueryType() const { return FQueryType; }
  TQvlCursorType RequestedCursorType() const { return FRequestedCursorType; }
  void SetRequestedCursorType(TQvlCursorType Value) { FRequestedCursorType = Value; }
  // 255 when no index of the result gives the requested order.
  uint8_t LiveResultIndexNo() const { return FLiveResultIndexNo; }
  // Puts Accessor, over this query's result, on the result's rows: through
  // the live index where TOP with ORDER BY left every group in the table
  // and only the first ones in that index; else as it stands.
  void SetResultAccess(TQvlAccessor& Accessor) const;
  // The join plan of a select query (owned by its result set); none before
  // preparation and for other kinds.
  TQvlQueryExecutionPlan* QueryPlan() const { return FQueryPlan; }

  bool IsUnion() const;
  bool IsExcept() const;
  bool IsIntersect() const;
  bool IsSelect() const;
  bool IsTableReference() const;

 private:
  class TImpl;
  friend class TImpl;

  // Existence only: the first row of a select of rows (see
  // FFirstRowRecalc); false where the full run is needed.
  bool RecalcFirstRow();
  // The first use of the results (a run, or a caller asking for the
  // result): the result sets the preparation built go into the catalog and
  // a grouping's result table is made. 0 (also when all was done before),
  // or the negative result of what failed.
  int16_t RegisterResults();

  TQvlQueryType FQueryType = TQvlQueryType::tqtDirect;
  TQvlCursorType FRequestedCursorType = TQvlCursorType::tctLiveResult;
  // Registered in the catalog, or owned below until the first use.
  TQvlRelation* FIntermediateResultSet = nullptr;
  std::unique_ptr<TQvlAccessor> FIntermediateAccessor;
  TQvlRelation* FResultSet = nullptr;  // as FIntermediateResultSet
  std::unique_ptr<TQvlAccessor> FResultAccessor;
  uint8_t FLiveResultIndexNo = 255;
  // The index that orders a grouping's or DISTINCT's table, made with the
  // table (see RegisterResults); -1 before.
  int16_t FOrderIndexNo = -1;
  // The live index lists only part of the result table's rows.
  bool FResultRestricted = false;
  // Set operations: the operands' relations and column maps.
  TQvlRltnIdx FLeftRltnIdx = 0;
  TQvlRltnIdx FRightRltnIdx = 0;
  std::vector<int16_t> FLeftMap;   // result column k-1 -> left column
  std::vector<int16_t> FRightMap;  // result column k-1 -> right column
  // Operands of EXCEPT/INTERSECT whose look-up index does not exist yet.
  TQvlRltnIdxSet FIndexlessOperands;
  bool FResultIsTempTable = false;
  // Until the first use of the results (see RegisterResults): the result
  // sets the preparation built, owned here, and the columns of a grouping's
  // result table. A statement prepared and freed unrun never registers or
  // makes them.
  std::unique_ptr<TQvlRelation> FUnregisteredIntermediate;
  std::unique_ptr<TQvlRelation> FUnregisteredResult;
  std::unique_ptr<TQvlColumnDefs> FPendingResultColumns;
  TQvlQueryExecutionPlan* FQueryPlan = nullptr;
  // Outer references resolved before the result set exists.
  std::unique_ptr<TQvlSqlVariableList> FPendingVariables;
  // A select of rows without sort order, full-text condition or
  // sub-command that a run would compute: its first row comes from its
  // plan alone (set by InitExecution).
  bool FFirstRowRecalc = false;
  // The tree was searched for full-text conditions since InitExecution.
  bool FFirstRowChecked = false;
  // Relations were opened since the last Unprepare (its sweep of unneeded
  // temporaries has work to do).
  bool FTablesOpened = false;
};

// Command as a query executor; null for none or another kind.
inline TQvlQuery* QueryOf(TQvlCommand* Command) { return Command != nullptr ? Command->AsQuery() : nullptr; }

class TQvlStatement {
 public:
  explicit TQvlStatement(TQvlCatalog* Catalog);
  ~TQvlStatement();
  TQvlStatement(const TQvlStatement&) = delete;
  TQvlStatement& operator=(const TQvlStatement&) = delete;

  // Parses the text into executors: 0, or -59 with the error's row and
  // column kept (statements before the error stay).
  int16_t SetText(const String& Text);
  // One executor for an already parsed statement.
  void SetSqlCommand(std::unique_ptr<TQvlSqlCommand> SqlCommand);
  int16_t SetCompat(int16_t Compat);
  // 0, -71 for a name already declared, or -100 (last error 164 naming the
  // code) for a type code the engine has no type for.
  int16_t AddParameter(const String& ParamName, int16_t ParamType, int32_t ParamSpec);
  void ClearParams();
  // 0, or non-zero for an unknown name or a text longer than the
  // parameter's bounded string type holds (error 81; the parameter is left
  // without a value).
  int16_t SetParamValue(const String& Name, const TQvlDataValue& DataValue,
                        const TQvlDataType* DataType);
  // Text form: ParamSize bytes of binary data, -1 for NULL, else a text.
  // 0, -43 or -100; a refused text (a bad conversion, or longer than the
  // parameter's bounded string type holds: error 81) leaves the parameter
  // without a value, so no run takes the one before.
  int16_t SetParamValue(const String& Name, const char16_t* ParamValue, int32_t ParamSize);
  int16_t Prepare();
  bool IsPrepared() const { return FPrepared; }
  // -46 unprepared, -47 when a lock cannot be taken, -60 for a failure;
  // else the sum of the executors' results.
  int32_t Execute();
  void Unprepare();

  // The live index of the last query executor; 0 without one.
  uint8_t ResultIndexNo() const;
  // The result relation of the last query executor; 0 without one. Asking
  // registers the result with the catalog: a result the catalog cannot take
  // (no free slot) is its negative answer, recorded as the last error.
  TQvlRltnIdx ResultRltnIdx();

  TQvlCatalog* Catalog() const { return FCatalog; }
  TQvlCursorType RequestedCursorType() const { return FRequestedCursorType; }
  void SetRequestedCursorType(TQvlCursorType Value) { FRequestedCursorType = Value; }
  int16_t Compat() const { return FCompat; }
  TQvlSqlVariableList* Parameters() const { return FParameters.get(); }
  TQvlCommandList& Commands() { return *FCommands; }
  int32_t LastErrorRow() const { return FLastErrorRow; }
  int32_t LastErrorCol() const { return FLastErrorCol; }

 private:
  TQvlQuery* LastQuery() const;
  // Appends the executors of Text's statements, read with the
  // compatibility setting Compat: 0, or -59 with the error's row and column.
  int16_t ParseText(const String& Text, int16_t Compat);
  // Empties the command list and forgets the text or trees it was made of.
  void ClearCommands();
  // Executors that never went through a preparation in place of the used
  // ones, made as the first ones were.
  void RenewCommands();
  // The parameter of that name (as the list finds it), looked up by the
  // list once per name: a name bound again is known by its exact text.
  TQvlSqlVariable* FindParam(const String& Name);

  TQvlCatalog* FCatalog;  // not owned
  TQvlCursorType FRequestedCursorType = TQvlCursorType::tctUnspecified;
  int16_t FCompat = 0;
  std::unique_ptr<TQvlSqlVariableList> FParameters;
  // Names FindParam looked up, with their variables; valid while the list
  // holds as many variables as then (variables are only ever added, and a
  // name equal to one already there is refused).
  struct TParamSlot {
    String Name;
    TQvlSqlVariable* Variable = nullptr;
  };
  std::vector<TParamSlot> FParamSlots;
  int32_t FParamSlotsCount = 0;
  std::unique_ptr<TQvlCommandList> FCommands;
  // What the executors are made of. Preparing rewrites their trees for
  // good (aliases, sub-queries taken out, select lists expanded), so a
  // preparation after the first makes them again: from the text, read with
  // the compatibility setting it was first read with; or, for a tree given
  // whole, from a copy of it, kept as given (none where preparing leaves
  // the executor's own tree as it was, the data-definition statements).
  String FText;
  int16_t FTextCompat = 0;
  std::vector<std::unique_ptr<TQvlSqlCommand>> FGiven;
  // The executors went through a preparation since they were made.
  bool FCommandsUsed = false;
  int32_t FLastErrorRow = 0;
  int32_t FLastErrorCol = 0;
  bool FPrepared = false;
};

// Runs one SQL text on Catalog with Parameters (their names, types and
// values): prepare, execute, unprepare. A negative result raises EQvlEngine
// 9999, which keeps the recorded error. The procedural language's SQL
// statements run through it.
void QvlRunSqlStatement(TQvlCatalog& Catalog, const String& Text, const TQvlSqlVariableList& Parameters);

// The visitors of statement execution; each answers true so that the walk
// goes on. (Parameters reach the simple factors through the planner's
// TQvlInitNodesVisitor.)

// Lists the full-text predicates and full-text rank calls of a tree in walk
// order; Run performs one of them.
class TQvlFulltextVisitor : public TQvlSyntaxNodeVisitor {
 public:
  bool PerformOperation(TQvlSyntaxNode& Node) override;
  static void Run(TQvlSyntaxNode& Node);
  std::vector<TQvlSyntaxNode*> Nodes;
};

class TQvlResetAggregationsVisitor : public TQvlSyntaxNodeVisitor {
 public:
  bool PerformOperation(TQvlSyntaxNode& Node) override;
};

// Lists the functions of a tree in the order a depth-first walk meets them.
class TQvlCollectFunctionsVisitor : public TQvlSyntaxNodeVisitor {
 public:
  bool PerformOperation(TQvlSyntaxNode& Node) override;
  std::vector<TQvlFunction*> Functions;
};

}  // namespace engine
