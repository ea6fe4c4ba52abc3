// The statement object, the command list and the executor base: parsing into
// executors, the three preparation passes, sub-query splitting and binding,
// and execution under the statement's table locks.
#include "engine/sql/exec/QvlStatement.h"

#include <typeinfo>

#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QvlLiteralReader.h"
#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/sql/plan/QplDatabase.h"
#include "engine/sql/plan/QvlResultSet.h"
#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlExpression.h"
#include "engine/sql/tree/QvlFunction.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/sql/tree/QvlSqlDataCommands.h"
#include "engine/sql/tree/QvlSqlDefinitionCommands.h"
#include "engine/sql/tree/QvlSqlFulltextPredicate.h"
#include "engine/sql/tree/QvlSqlStdFunction.h"
#include "engine/sql/tree/QvlSqlSubQueryComparison.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/relation/QvlFulltextResult.h"
#include "engine/storage/types/QvlStringType.h"
#include "platform/rtl/ScopeExit.h"

namespace engine {

namespace {

// Turns SQL text into commands and runs them. A statement parses its text into a command list;
// preparing it splits sub-queries into sub-commands, sets up tables and names, then finishes the
// trees in a second phase. Each split leaves a placeholder name or an emptied comparison, which
// the binding walk later fills from the sub-commands by position, so both walks must keep the same
// order. Execution needs a successful preparation and takes write locks before read locks.
// Failures travel as negative codes, with details mostly recorded in the catalog's services.
constexpr int16_t kResultNotPrepared = -46;
constexpr int16_t kResultLockFailed = -47;
constexpr int16_t kResultParseError = -59;
constexpr int16_t kResultExecFailed = -60;
constexpr int16_t kResultPrepareFailed = -64;
constexpr int16_t kResultDuplicateParam = -71;
// A failed conversion and an unknown parameter type share -100; the call that returned it and the
// recorded error tell them apart.
constexpr int16_t kResultConversion = -100;
constexpr int16_t kResultUnknownType = -100;
constexpr int16_t kResultUnknownParam = -43;
constexpr int16_t kResultUnknownException = -102;

// The split writes this name where it takes an operand out, and the binding finds the spot again
// by exact comparison, so both must use this one constant.
constexpr char16_t kSplitQueryName[] = u"SplitQuery";

// Parameter type codes beside the column types of QvlData.h.
constexpr int16_t kParamUntyped = 0;
constexpr int16_t kParamUntypedToo = -99;
constexpr int16_t kTypeBinaryToo = 22;
constexpr int16_t kParamLevel = 6;

TQvlServices& ServicesOf(TQvlCatalog* Catalog) { return Catalog->Services(); }

bool IsSplitQueryName(const String& Name) { return Name == kSplitQueryName; }

// An untyped parameter takes the type its text reads as; a text that reads
// as no literal is taken as wide text, unbounded when no wide string of
// the procedural language holds it.
void SetUntypedParam(TQvlSqlVariable& Variable, const String& Text) {
  TQvlDataValue value;
  const TQvlDataType* type = nullptr;
  try {
    type = ReadLiteralValue(Text, value);
  } catch (const EQvlEngine&) {
    type = Text.size() > static_cast<size_t>(kQvlMaxWideStringLength)
               ? TQvlDataType::GetStringType(kQvlTypeWideString, true, 0, u"", kParamLevel)
               : TQvlDataType::GetQuorvelPLDataType(kQvlTypeWideString);
    type->SetWideString(value, Text);
  }
  // The guard comes after the type is settled, because the type that filled the value must also
  // release it. It runs even when SetValue throws.
  const platform::rtl::TScopeExit done([&] { type->DoneValue(value); });
  Variable.SetValue(value, type);
}

// A typed parameter reads its text by the literal rules of the expression
// tree; a text longer than its bounded string type holds is refused.
void SetTypedParam(TQvlSqlVariable& Variable, const String& Text, const TQvlDataType* Type) {
  // A literal node outside any tree does the conversion, so it is prepared with no context and an
  // empty outer-reference callback. The fit check comes before SetValue: a text that is too long
  // throws before it reaches the variable.
  TQvlSimpleFactor literal;
  literal.SetLiteralValue(Text, Type);
  literal.Prepare(nullptr, TQvlPrepareOptions{}, TQvlOuterReferenceCallback());
  CheckTextFits(Variable.DataType(), literal.LiteralDataValue(), literal.DataType());
  Variable.SetValue(literal.LiteralDataValue(), literal.DataType());
}

}  // namespace

// ---------------------------------------------------------------------------
// Touched relations

void TQvlTouchedRelations::AddRead(TQvlRltnIdx RltnIdx) {
  // Numbers outside 1 to kMaxRltnIdx are dropped without an error, so a caller may pass 0 for "no
  // relation". The same holds for the two methods below.
  if (RltnIdx >= 1 && RltnIdx <= kMaxRltnIdx) AddToRltnIdxVector(ReadRelations, ReadRltnCount, RltnIdx);
}
void TQvlTouchedRelations::AddWrite(TQvlRltnIdx RltnIdx) {
  if (RltnIdx >= 1 && RltnIdx <= kMaxRltnIdx) AddToRltnIdxVector(WriteRelations, WriteRltnCount, RltnIdx);
}
void TQvlTouchedRelations::AddManaged(TQvlRltnIdx RltnIdx) {
  if (RltnIdx >= 1 && RltnIdx <= kMaxRltnIdx)
    AddToRltnIdxVector(ManagedRelations, ManagedRltnCount, RltnIdx);
}

// ---------------------------------------------------------------------------
// Visitors

namespace {
// Only function nodes are cast further: most nodes are not.
bool IsFullTextRank(TQvlSyntaxNode& Node) {
  TQvlFunction* function = Node.AsFunction();
  if (function == nullptr) return false;
  const auto* standard = dynamic_cast<const TSqlStdFunction*>(function);
  return standard != nullptr && standard->SqlFunction() == TFunctionId::sftFullTextRank;
}
}  // namespace

// Collecting is kept apart from searching, so that one walk of the tree can serve many runs: the
// nodes are stored and Run is called on each of them later.
bool TQvlFulltextVisitor::PerformOperation(TQvlSyntaxNode& Node) {
  if (NodeAs<TQvlSqlFulltextPredicate>(Node) != nullptr) {
    Nodes.push_back(&Node);
  } else if (IsFullTextRank(Node)) {
    Nodes.push_back(&Node);
  }
  return true;
}

void TQvlFulltextVisitor::Run(TQvlSyntaxNode& Node) {
  if (auto* predicate = NodeAs<TQvlSqlFulltextPredicate>(Node)) {
    TQvlAccessor* accessor = predicate->Accessor();
    TQvlFulltextResult* result = predicate->FulltextResult();
    // The predicate must have been tied to its accessor and its result before the first run;
    // without either there is nothing to search or to fill.
    if (accessor == nullptr || result == nullptr) throw ESqlCommand(kInternalEngineError, u"");
    TQvlColumnNoList columns;
    for (const int16_t column : predicate->FullTextSearchColumns()) columns.push_back(column);
    const int16_t rc = accessor->Relation()->SearchFullText(columns, predicate->FulltextExpression(),
                                                            *result, 1, TQvlProgressFunc());
    if (rc < 0) throw ESqlCommand(kInternalEngineError, u"");
  } else if (IsFullTextRank(Node)) {
    throw ESqlCommand(kMsgUnknownError, u"Not yet implemented");
  }
}

bool TQvlResetAggregationsVisitor::PerformOperation(TQvlSyntaxNode& Node) {
  if (TQvlFunction* function = Node.AsFunction()) function->ResetAggregations();
  return true;
}

bool TQvlCollectFunctionsVisitor::PerformOperation(TQvlSyntaxNode& Node) {
  if (TQvlFunction* function = Node.AsFunction()) Functions.push_back(function);
  return true;
}

// ---------------------------------------------------------------------------
// Command list

TQvlCommandList::TQvlCommandList() = default;
TQvlCommandList::~TQvlCommandList() = default;

// SqlCommand must not be null, since typeid on a null node throws. A node of a kind that no branch
// takes yields null, leaves the list as it was and is destroyed with the parameter.
TQvlCommand* TQvlCommandList::AddSqlCommand(TQvlCatalog* Catalog,
                                            std::unique_ptr<TQvlSqlCommand> SqlCommand) {
  std::unique_ptr<TQvlCommand> command;
  TQvlSqlCommand* node = SqlCommand.get();
  // Queries and the write commands are final classes: told by one type
  // comparison each, for every statement text.
  const std::type_info& kind = typeid(*node);
  if (kind == typeid(TQvlSqlQuery)) {
    // The exact type was just compared, so the static cast holds. Ownership passes from the
    // general pointer to the query pointer in the same statement.
    std::unique_ptr<TQvlSqlQuery> query(static_cast<TQvlSqlQuery*>(SqlCommand.release()));
    command = std::make_unique<TQvlQuery>(Catalog, std::move(query));
  } else if (kind == typeid(TQvlSqlInsertCommand) || kind == typeid(TQvlSqlUpdateCommand) ||
             kind == typeid(TQvlSqlDeleteCommand)) {
    command = CreateWriteCommand(Catalog, std::move(SqlCommand));
  } else if (dynamic_cast<TQvlSqlCreateTableCommand*>(node) ||
             dynamic_cast<TQvlSqlCreateIndexCommand*>(node) ||
             dynamic_cast<TQvlSqlCreateFulltextIndexCommand*>(node) ||
             dynamic_cast<TQvlSqlAlterTableCommand*>(node) || dynamic_cast<TQvlSqlDropCommand*>(node) ||
             dynamic_cast<TQvlSqlUpdateIndexCommand*>(node)) {
    command = CreateDdlCommand(Catalog, std::move(SqlCommand));
  }
  if (!command) return nullptr;
  FCommands.push_back(std::move(command));
  return FCommands.back().get();
}

TQvlCommand* TQvlCommandList::GetCommand(int32_t Index) const {
  // An index past the end gives null instead of an error; the binding relies on this when its
  // counter runs beyond the sub-commands.
  if (Index < 0 || Index >= CommandCount()) return nullptr;
  return FCommands[static_cast<size_t>(Index)].get();
}

void TQvlCommandList::Clear() { FCommands.clear(); }

void TQvlCommandList::ReplaceSqlCommand(int32_t Index, TQvlCatalog* Catalog,
                                        std::unique_ptr<TQvlSqlCommand> SqlCommand) {
  const auto at = static_cast<size_t>(Index);
  FCommands.at(at).reset();
  if (!AddSqlCommand(Catalog, std::move(SqlCommand))) return;
  // The new command was appended at the end and now moves into its slot. With three commands and
  // Index 1, it arrives as entry 3, moves to entry 1, and the emptied tail is dropped, which
  // leaves three again in the old order.
  FCommands[at] = std::move(FCommands.back());
  FCommands.pop_back();
}

// Stops at the first negative code; commands before it stay split. The statement answers a failure
// by unpreparing the whole list.
int16_t TQvlCommandList::SplitCommands() {
  for (const auto& command : FCommands) {
    const int16_t rc = command->SplitCommands();
    if (rc < 0) return rc;
  }
  return 0;
}

int16_t TQvlCommandList::SetupTables(TQvlSqlVariableList* Parameters) {
  int16_t rc = 0;
  for (const auto& command : FCommands) {
    rc = command->SetupTables(Parameters);
    if (rc < 0) return rc;
  }
  return rc;
}

int16_t TQvlCommandList::InitExecution() {
  int16_t rc = 0;
  for (const auto& command : FCommands) {
    rc = command->InitExecution();
    if (rc < 0) return rc;
    // Names are resolved now: walk the tree once here rather than per run.
    // Only a query with a parent command can read an outer column (without
    // one, a name its tables lack fails the preparation).
    const TQvlQuery* query = QueryOf(command.get());
    // Set only after the command's own InitExecution has succeeded, since the answer depends on
    // resolved names. Execute reads this flag for each command.
    command->FCorrelated =
        query != nullptr && query->SqlQuery()->ParentCommand() != nullptr && query->SqlQuery()->IsCorrelated();
  }
  return rc;
}

int32_t TQvlCommandList::Execute() {
  int32_t sum = 0;
  for (const auto& command : FCommands) {
    // A correlated query reads columns of an outer row, and no such row exists at this point, so
    // it is left out here.
    if (command->IsCorrelated()) continue;
    const int32_t rc = command->Execute();
    // The first failure ends the run and its code replaces the sum; nothing done by earlier
    // commands is undone here. Otherwise results add up: 2, 0 and 3 give 5.
    if (rc < 0) return rc;
    sum += rc;
  }
  return sum;
}

void TQvlCommandList::Unprepare() {
  for (const auto& command : FCommands) command->Unprepare();
}

void TQvlCommandList::BeginRun(TQvlSqlVariableList* Parameters) {
  // All commands begin their run before any of them receives parameter values, so values set for
  // this run are not wiped by a later BeginRun.
  for (const auto& command : FCommands) command->BeginRun();
  UpdateParameterValues(Parameters);
}

void TQvlCommandList::UpdateParameterValues(TQvlSqlVariableList* Parameters) {
  for (const auto& command : FCommands) command->UpdateParameterValues(Parameters);
}

void TQvlCommandList::TakeParameterTexts(TQvlSqlVariableList& Parameters) {
  for (const auto& command : FCommands) command->TakeParameterTexts(Parameters);
}

void TQvlCommandList::GetTouchedRelations(TQvlTouchedRelations& Relations) {
  for (const auto& command : FCommands) command->GetTouchedRelations(Relations);
}

void TQvlCommandList::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  for (const auto& command : FCommands) {
    command->SqlCommand()->TraverseDepthFirst(Visitor);
    // A sub-query that was split off no longer hangs in its parent's tree, so the visitor reaches
    // it only through the sub-commands.
    if (command->SubCommands()) command->SubCommands()->TraverseDepthFirst(Visitor);
  }
}

// ---------------------------------------------------------------------------
// Executor base

TQvlCommand::TQvlCommand(TQvlCatalog* Catalog, std::unique_ptr<TQvlSqlCommand> SqlCommand)
    : FCatalog(Catalog), FSqlCommand(std::move(SqlCommand)) {}

TQvlCommand::~TQvlCommand() = default;

TQplContext* TQvlCommand::GetContext() { return Context(); }

TQvlAccessorSet* TQvlCommand::GetAccessorSet() { return FContext ? FContext->Accessors() : nullptr; }

int16_t TQvlCommand::SplitCommands() { return 0; }

// The base knows no outer query, so by default a name that a command's own tables lack stays
// unresolved.
bool TQvlCommand::CheckForOuterReference(TQvlSqlQuery*, const String&, TQvlSqlVariable*&) { return false; }

int16_t TQvlCommand::SetupResult(TQvlSqlVariableList*) { return 0; }

int16_t TQvlCommand::InitExecution() {
  try {
    // The own tree goes first here and the sub-commands after it, the reverse of SetupTables. The
    // caller gets one general code; the actual error is kept as the last error.
    FSqlCommand->PreparePhase2(Context(), TQvlPrepareOptions{}, OuterReferenceCallback());
  } catch (const EQvlEngine& e) {
    ServicesOf(FCatalog).SetLastError(e);
    return kResultPrepareFailed;
  } catch (const platform::rtl::Exception& e) {
    ServicesOf(FCatalog).SetLastError(kMsgUnknownError, {e.Message()});
    return kResultUnknownException;
  }
  if (FSubCommands) return FSubCommands->InitExecution();
  return 0;
}

void TQvlCommand::BeginRun() {
  if (!FSubCommands) return;
  for (int32_t i = 0; i < FSubCommands->CommandCount(); ++i) FSubCommands->GetCommand(i)->BeginRun();
}

void TQvlCommand::UpdateParameterValues(TQvlSqlVariableList* Parameters) {
  if (FSubCommands) FSubCommands->UpdateParameterValues(Parameters);
}

void TQvlCommand::TakeParameterTexts(TQvlSqlVariableList& Parameters) {
  if (FSubCommands) FSubCommands->TakeParameterTexts(Parameters);
}

// A command without work of its own passes on the sum of its sub-commands, or 0 when it has none.
int32_t TQvlCommand::Execute() { return FSubCommands ? FSubCommands->Execute() : 0; }

void TQvlCommand::Unprepare() {
  FCorrelated = false;
  // The stored nodes are bare pointers into the syntax tree and the condition serves as their key,
  // so both are dropped together.
  FFulltextCondition = nullptr;
  FFulltextNodes.clear();
  // The context holds a bare pointer to the accessor set and therefore has to go before the set is
  // released.
  FContext.reset();
  FAccessorSet.reset();
  // The sub-queries live only in the sub-commands once they are split, so after this the remaining
  // tree is incomplete. Preparing again needs fresh commands, which RenewCommands supplies.
  FSubCommands.reset();
}

void TQvlCommand::GetTouchedRelations(TQvlTouchedRelations& Relations) {
  if (FSubCommands) FSubCommands->GetTouchedRelations(Relations);
}

int16_t TQvlCommand::SetupTables(TQvlSqlVariableList* Parameters) {
  FFulltextCondition = nullptr;
  FFulltextNodes.clear();
  int16_t rc = 0;
  // Sub-commands are set up first because this command's placeholders take the names of their
  // results.
  if (FSubCommands) rc = FSubCommands->SetupTables(Parameters);
  if (rc < 0) return rc;
  ReplaceAliases();
  rc = OpenTables();
  if (rc < 0) return rc;
  try {
    // Nodes are initialised with the parameters before phase 1 looks at them; the result is set up
    // only after phase 1.
    InitNodesBeforePhase1(Parameters);
    FSqlCommand->PreparePhase1(GetContext(), TQvlPrepareOptions{TQvlPrepareOption::tpoCaseInsensitive},
                               OuterReferenceCallback());
  } catch (const EQvlEngine& e) {
    return ServicesOf(FCatalog).SetLastError(e);
  }
  return SetupResult(Parameters);
}

TQvlQuery* TQvlCommand::AddSubCommand(std::unique_ptr<TQvlSqlQuery> SqlQuery, TQvlSqlCommand* ParentCommand) {
  if (!FSubCommands) FSubCommands = std::make_unique<TQvlCommandList>();
  // With a parent the sub-query may later be found correlated. Operands passed with a null parent
  // never are, because InitExecution asks for a parent first.
  SqlQuery->SetParentCommand(ParentCommand);
  TQvlCommand* command = FSubCommands->AddSqlCommand(FCatalog, std::move(SqlQuery));
  if (command != nullptr) command->FSubCommand = true;
  // A query node always becomes a TQvlQuery in AddSqlCommand, so the cast is exact; a null pointer
  // stays null.
  return static_cast<TQvlQuery*>(command);
}

void TQvlCommand::InitNodes(TQvlSqlVariableList* Parameters) {
  TQvlInitNodesVisitor visitor(Parameters);
  FSqlCommand->TraverseDepthFirst(visitor);
}

int16_t TQvlCommand::ExecuteFulltextSearches(TQvlSearchCondition* SearchCondition) {
  if (SearchCondition == nullptr) return 0;
  try {
    // The tree is walked once for each condition and its nodes are kept under the condition's
    // address. SetupTables and Unprepare clear that key, so a new tree at a reused address cannot
    // pick up old nodes.
    if (SearchCondition != FFulltextCondition) {
      TQvlFulltextVisitor visitor;
      SearchCondition->TraverseDepthFirst(visitor);
      FFulltextNodes = std::move(visitor.Nodes);
      FFulltextCondition = SearchCondition;
    }
    // The searches themselves run on every call, even when the node list is reused, so they find
    // the relation's current contents.
    for (TQvlSyntaxNode* node : FFulltextNodes) TQvlFulltextVisitor::Run(*node);
  } catch (const EQvlEngine& e) {
    return ServicesOf(FCatalog).SetLastError(e);
  } catch (const platform::rtl::Exception& e) {
    return ServicesOf(FCatalog).SetLastError(kMsgUnknownError, {e.Message()});
  }
  return 0;
}

int32_t TQvlCommand::GetSubCommandCount() const { return FSubCommands ? FSubCommands->CommandCount() : 0; }

TQvlCommand* TQvlCommand::GetSubCommand(int32_t Index) const {
  return FSubCommands ? FSubCommands->GetCommand(Index) : nullptr;
}

// A missing sub-command, one that is not a query, or a query without a result all give an empty
// name instead of an error.
String TQvlCommand::GetSubResultName(int32_t Index) {
  auto* query = QueryOf(GetSubCommand(Index));
  const TQvlRelation* result = query != nullptr ? query->TakeResultSet() : nullptr;
  return result != nullptr ? result->StdName() : String();
}

int16_t TQvlCommand::RecordError(const EQvlEngine& Error) { return ServicesOf(FCatalog).SetLastError(Error); }

int16_t TQvlCommand::RecordError(int16_t Code, platform::rtl::FormatArgs Args) {
  return ServicesOf(FCatalog).SetLastError(Code, Args);
}

std::shared_ptr<TQvlAccessorSet> TQvlCommand::NewAccessorSet(TQvlCatalog* Catalog) {
  return std::allocate_shared<TQvlAccessorSet>(TQvlKeptAllocator<TQvlAccessorSet>(), Catalog, false);
}

void TQvlCommand::CreateContext(const String& Tag) {
  std::shared_ptr<TQvlAccessorSet> accessors = NewAccessorSet(FCatalog);
  // The set holds a few of the 254 numbers: found word by word.
  for (size_t i = FUsedRelations._Find_next(0); i <= static_cast<size_t>(kMaxRltnIdx);
       i = FUsedRelations._Find_next(i)) {
    // A number whose relation the catalog does not return gets no accessor, so the set can hold
    // fewer accessors than there are bits.
    if (TQvlRelation* relation = FCatalog->GetRelation(static_cast<TQvlRltnIdx>(i)))
      accessors->AddAccessor(std::make_unique<TQvlAccessor>(relation, Tag));
  }
  CreateContext(std::move(accessors));
}

void TQvlCommand::CreateContext(std::shared_ptr<TQvlAccessorSet> Accessors) {
  // The old context points into the old accessor set, so it is destroyed before the set is
  // replaced; the new context is then built on the new set.
  FContext.reset();
  FAccessorSet = std::move(Accessors);
  FContext.emplace(nullptr, FAccessorSet.get());
}

TQvlOuterReferenceCallback TQvlCommand::OuterReferenceCallback() {
  // Only a query executor runs a parsed query.
  TQvlQuery* executor = AsQuery();
  TQvlSqlQuery* query = executor != nullptr ? executor->SqlQuery() : nullptr;
  // The callback holds this command and its query by bare pointer and must not outlive either.
  // CheckForOuterReference is called only when a name is looked up, so a derived command's answer
  // applies.
  return [this, query](const String& Name, TQvlSqlVariable*& Variable) {
    return CheckForOuterReference(query, Name, Variable);
  };
}

// ---- Splitting sub-queries ----

void TQvlCommand::SplitTableExpression(TQvlSqlTableExpression* TableExpression) {
  if (TableExpression == nullptr) return;
  if (TableExpression->TableExpression() != nullptr) {
    // UNION or EXCEPT: non-trivial operands become queries of their own.
    TQvlSqlTableTerm* left = TableExpression->TableTerm();
    // Left is handled before right because sub-commands are numbered as they are added. With both
    // operands non-trivial, the left becomes sub-command 0 and the right 1, which is the order
    // BindTableExpression counts in. A trivial operand stays in place and takes no number.
    if (!left->IsTrivial()) {
      auto term = TableExpression->ReplaceTableTerm(std::make_unique<TQvlSqlTableTerm>(
          std::make_unique<TQvlSqlTableSimplePrimitive>(String(kSplitQueryName))));
      AddSubCommand(std::make_unique<TQvlSqlQuery>(FCatalog, nullptr,
                                                   std::make_unique<TQvlSqlTableExpression>(std::move(term))),
                    nullptr);
    }
    TQvlSqlTableExpression* right = TableExpression->TableExpression();
    if (!right->IsTrivial()) {
      // The replace call puts the placeholder in and hands the old operand back, so the tree is
      // whole again before the operand becomes a query of its own.
      auto expression = TableExpression->ReplaceTableExpression(
          std::make_unique<TQvlSqlTableExpression>(std::make_unique<TQvlSqlTableTerm>(
              std::make_unique<TQvlSqlTableSimplePrimitive>(String(kSplitQueryName)))));
      AddSubCommand(std::make_unique<TQvlSqlQuery>(FCatalog, nullptr, std::move(expression)), nullptr);
    }
    return;
  }
  SplitTerm(TableExpression->TableTerm());
}

void TQvlCommand::SplitTerm(TQvlSqlTableTerm* Term) {
  if (Term == nullptr) return;
  TQvlSqlTablePrimitive* primitive = Term->TablePrimitive();
  if (Term->TableTerm() != nullptr) {
    // INTERSECT: non-trivial operands become queries of their own.
    if (!primitive->IsTrivial()) {
      auto old = Term->ReplaceTablePrimitive(std::make_unique<TQvlSqlTableSimplePrimitive>(String(kSplitQueryName)));
      // A query is built from a table expression, so the bare primitive is wrapped in a term and
      // then in an expression.
      auto inner = std::make_unique<TQvlSqlTableExpression>(std::make_unique<TQvlSqlTableTerm>(std::move(old)));
      AddSubCommand(std::make_unique<TQvlSqlQuery>(FCatalog, nullptr, std::move(inner)), FSqlCommand.get());
    }
    if (!Term->TableTerm()->IsTrivial()) {
      auto right = Term->ReplaceTableTerm(std::make_unique<TQvlSqlTableTerm>(
          std::make_unique<TQvlSqlTableSimplePrimitive>(String(kSplitQueryName))));
      AddSubCommand(std::make_unique<TQvlSqlQuery>(FCatalog, nullptr,
                                                   std::make_unique<TQvlSqlTableExpression>(std::move(right))),
                    nullptr);
    }
    return;
  }
  if (auto* select = SelectExpressionOf(primitive)) {
    // The search condition comes before the having condition, as in BindPrimitive. Swapping them
    // in one place only would give each comparison the other's result.
    SplitConditionSubQueries(select->SearchCondition());
    SplitConditionSubQueries(select->HavingCondition());
    return;
  }
  if (auto* simple = SimplePrimitiveOf(primitive)) {
    if (simple->TableExpression() != nullptr) {
      // A derived table.
      auto expression = simple->ReplaceTableExpression(String(kSplitQueryName));
      AddSubCommand(std::make_unique<TQvlSqlQuery>(FCatalog, nullptr, std::move(expression)), FSqlCommand.get());
    }
  }
}

void TQvlCommand::SplitConditionSubQueries(TQvlSearchCondition* SearchCondition) {
  if (SearchCondition == nullptr) return;
  // The outer loop follows the chain of conditions, the inner one the terms of each, and a nested
  // condition is entered by recursion where it stands. A sub-query, a nested condition holding
  // another, and a third after it are therefore added in the order 0, 1, 2.
  for (TQvlSearchCondition* condition = SearchCondition; condition != nullptr;
       condition = condition->SearchCondition()) {
    for (TQvlBooleanTerm* term = condition->BooleanTerm(); term != nullptr; term = term->BooleanTerm()) {
      TQvlBooleanFactor* factor = term->BooleanFactor();
      if (auto* comparison = dynamic_cast<TQvlSqlSubQueryComparison*>(factor)) {
        if (comparison->SubQuery() != nullptr) {
          auto query = comparison->ExtractSubQuery();
          if (query) AddSubCommand(std::move(query), FSqlCommand.get());
        }
      } else if (factor != nullptr && factor->SearchCondition() != nullptr) {
        SplitConditionSubQueries(factor->SearchCondition());
      }
    }
  }
}

// ---- Binding the placeholders ----

// Only the split makes placeholders, each with its sub-command: without
// sub-commands there is nothing to bind.
void TQvlCommand::BindSplitTableNames(TQvlSqlTableExpression* TableExpression) {
  if (GetSubCommandCount() == 0) return;
  // The counter is passed by reference through the whole walk, so numbering runs on across nested
  // parts instead of restarting in each.
  int32_t counter = 0;
  BindTableExpression(TableExpression, counter);
}

void TQvlCommand::BindSubQueryComparisons(TQvlSearchCondition* SearchCondition) {
  if (GetSubCommandCount() == 0) return;
  // Counting starts again at sub-command 0, so this entry fits a command whose sub-commands all
  // come from this condition.
  int32_t counter = 0;
  BindCondition(SearchCondition, counter);
}

void TQvlCommand::BindTableExpression(TQvlSqlTableExpression* TableExpression, int32_t& Counter) {
  if (TableExpression == nullptr) return;
  // The term is bound before the rest of the expression, mirroring the split's left before right.
  BindTerm(TableExpression->TableTerm(), Counter);
  BindTableExpression(TableExpression->TableExpression(), Counter);
}

void TQvlCommand::BindTerm(TQvlSqlTableTerm* Term, int32_t& Counter) {
  if (Term == nullptr) return;
  BindPrimitive(Term->TablePrimitive(), Counter);
  BindTerm(Term->TableTerm(), Counter);
}

void TQvlCommand::BindPrimitive(TQvlSqlTablePrimitive* Primitive, int32_t& Counter) {
  if (auto* simple = SimplePrimitiveOf(Primitive)) {
    // Only a placeholder uses up a number. If the left operand is an ordinary table and the right
    // a placeholder, the table is passed by and the placeholder takes sub-command 0.
    if (IsSplitQueryName(simple->TableName())) {
      const String name = GetSubResultName(Counter++);
      simple->SetTableName(name);
      simple->SetInternalName(name);
    }
    return;
  }
  auto* select = SelectExpressionOf(Primitive);
  if (select == nullptr) return;
  TQvlSqlTableReferenceList& references = select->TableReferenceList();
  for (int32_t i = 0; i < references.Count(); ++i) {
    TQvlSqlTableReference* reference = references.GetItem(i);
    if (!reference->IsJoinedTable() && IsSplitQueryName(reference->TableName())) {
      const String name = GetSubResultName(Counter++);
      reference->SetTableName(name);
      // An alias of the query's own is kept, because columns may be qualified by it; only an alias
      // that is itself the placeholder follows the new name.
      if (IsSplitQueryName(reference->TableAlias())) reference->SetTableAlias(name);
    }
  }
  BindCondition(select->SearchCondition(), Counter);
  BindCondition(select->HavingCondition(), Counter);
}

void TQvlCommand::BindCondition(TQvlSearchCondition* SearchCondition, int32_t& Counter) {
  for (TQvlSearchCondition* condition = SearchCondition; condition != nullptr;
       condition = condition->SearchCondition()) {
    for (TQvlBooleanTerm* term = condition->BooleanTerm(); term != nullptr; term = term->BooleanTerm()) {
      TQvlBooleanFactor* factor = term->BooleanFactor();
      if (auto* comparison = dynamic_cast<TQvlSqlSubQueryComparison*>(factor)) {
        // The counter moves on for every sub-query comparison, even if nothing can be bound. Rows
        // already built are preferred; only without them is the query asked for its result
        // relation, which is then bound by name.
        auto* query = QueryOf(GetSubCommand(Counter++));
        // A set of rows is bound as it stands: the catalog gets it when the
        // statement first runs.
        if (TQvlResultSet* rows = query != nullptr ? query->BuiltRows() : nullptr)
          comparison->SetSubResult(rows);
        else if (const TQvlRelation* result = query != nullptr ? query->TakeResultSet() : nullptr)
          comparison->ReplaceSubSelect(FCatalog, result->StdName());
      } else if (factor != nullptr && factor->SearchCondition() != nullptr) {
        BindCondition(factor->SearchCondition(), Counter);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Statement

TQvlStatement::TQvlStatement(TQvlCatalog* Catalog)
    : FCatalog(Catalog),
      FParameters(std::make_unique<TQvlSqlVariableList>()),
      FCommands(std::make_unique<TQvlCommandList>()) {}

TQvlStatement::~TQvlStatement() {
  // Contexts, accessors and sub-commands are released while the statement is still whole; the
  // commands then go before the parameters they were given.
  Unprepare();
  FCommands.reset();
  FParameters.reset();
}

void TQvlStatement::ClearCommands() {
  Unprepare();
  FCommands->Clear();
  // The text and the kept copies go as well, since RenewCommands would otherwise bring the old
  // commands back. Parameters stay, so they can serve the next text.
  FText.clear();
  FTextCompat = 0;
  FGiven.clear();
  FCommandsUsed = false;
}

void TQvlStatement::RenewCommands() {
  // Preparation takes sub-queries out of the trees and changes names in them, so used commands
  // cannot be prepared again. Those from text are parsed anew, those given as trees are replaced
  // by fresh copies.
  if (!FText.empty()) {
    FCommands->Clear();
    // The text read before; an error it holds was reported then.
    ParseText(FText, FTextCompat);
    return;
  }
  // A null entry marks a command that could not be copied; it stays in the list as it is.
  for (size_t i = 0; i < FGiven.size(); ++i)
    if (FGiven[i]) FCommands->ReplaceSqlCommand(static_cast<int32_t>(i), FCatalog, FGiven[i]->CreateCopy());
}

int16_t TQvlStatement::SetText(const String& Text) {
  ClearCommands();
  FText = Text;
  // The compatibility level is kept with the text. A later SetCompat affects only the next
  // SetText, and a renewal reads the old text by its old rules.
  FTextCompat = FCompat;
  return ParseText(Text, FCompat);
}

int16_t TQvlStatement::ParseText(const String& Text, int16_t Compat) {
  TSqlParser parser;
  parser.SetIsOdbcCompatible(Compat >= 1);
  parser.SetAllowLocalFormats(false);
  QvlUseDataFuncs(parser);
  parser.SetStatementText(Text);
  try {
    // Commands are added one by one, so those read before an error stay in the list. With an error
    // in the second of three statements, the first remains and the caller gets -59.
    for (auto command = parser.ParseFirstStatement(FCatalog); command;
         command = parser.ParseNextStatement(FCatalog)) {
      command->Optimize();
      FCommands->AddSqlCommand(FCatalog, std::move(command));
    }
  } catch (const ESqlParser& e) {
    // Only a parser error has a position. The handler below leaves row and column as they were.
    FLastErrorRow = e.ErrorLineNo();
    FLastErrorCol = e.ErrorCharNo();
    ServicesOf(FCatalog).SetLastError(e);
    return kResultParseError;
  } catch (const EQvlEngine& e) {
    // Optimising refuses what the engine cannot run (a TOP in a sub-query).
    ServicesOf(FCatalog).SetLastError(e);
    return kResultParseError;
  }
  return 0;
}

void TQvlStatement::SetSqlCommand(std::unique_ptr<TQvlSqlCommand> SqlCommand) {
  ClearCommands();
  // The command that runs gets changed, so the copy is run and the original kept for renewals.
  // SqlCommand must not be null.
  std::unique_ptr<TQvlSqlCommand> copy = SqlCommand->CreateCopy();
  if (!copy) {
    if (FCommands->AddSqlCommand(FCatalog, std::move(SqlCommand))) FGiven.push_back(nullptr);
    return;
  }
  // An entry is added to FGiven only when the list took the command, which keeps both at the same
  // indexes for RenewCommands.
  if (FCommands->AddSqlCommand(FCatalog, std::move(copy))) FGiven.push_back(std::move(SqlCommand));
}

int16_t TQvlStatement::SetCompat(int16_t Compat) {
  FCompat = Compat;
  return 0;
}

int16_t TQvlStatement::AddParameter(const String& ParamName, int16_t ParamType, int32_t ParamSpec) {
  // A second parameter of the same name is refused by code alone; no error is recorded, and the
  // first one keeps its type and value.
  if (FParameters->FindVariable(ParamName) != nullptr) return kResultDuplicateParam;
  const TQvlDataType* type = nullptr;
  switch (ParamType) {
    case kParamUntyped:
    case kParamUntypedToo:
      // The type stays null, and the first value set decides it.
      break;
    case kQvlTypeString:
      // A length of 32764 still gives a bounded string and 32765 a memo. Zero or a negative length
      // means 255.
      type = ParamSpec > 32764
                 ? TQvlDataType::GetDataType(kQvlTypeMemo, true, kParamLevel)
                 : static_cast<const TQvlDataType*>(TQvlDataType::GetStringType(kQvlTypeString, true, ParamSpec <= 0 ? 255 : ParamSpec, u"",
                                               kParamLevel));
      break;
    case kQvlTypeMemo:
      type = TQvlDataType::GetStringType(kQvlTypeString, true, 0, u"", kParamLevel);
      break;
    case kQvlTypeWideString:
      // The limit for wide text is 16382, so 20000 gives a wide memo. The cast brings both
      // branches of the conditional to one pointer type.
      type = ParamSpec > 16382
                 ? TQvlDataType::GetDataType(kQvlTypeWideMemo, true, kParamLevel)
                 : static_cast<const TQvlDataType*>(TQvlDataType::GetStringType(
                       kQvlTypeWideString, true, ParamSpec <= 0 ? 255 : ParamSpec, u"", kParamLevel));
      break;
    case kQvlTypeWideMemo:
      type = TQvlDataType::GetStringType(kQvlTypeWideString, true, 0, u"", kParamLevel);
      break;
    case kQvlTypeBlob:
    case kTypeBinaryToo:
      type = TQvlDataType::GetQuorvelPLDataType(kQvlTypeBlob);
      break;
    default:
      type = TQvlDataType::GetDataType(ParamType, true, kParamLevel);
      // A code without a type of its own would leave the parameter typed by
      // nothing while claiming a type: refused, by its code.
      if (type == nullptr) {
        ServicesOf(FCatalog).SetLastError(kMsgUnknownVariableType, {platform::rtl::IntToStr(ParamType)});
        return kResultUnknownType;
      }
      break;
  }
  FParameters->AddVariable(std::make_unique<TQvlSqlVariable>(ParamName, type));
  return 0;
}

void TQvlStatement::ClearParams() {
  // Only the values are cleared. The variables stay where they are, so pointers kept by FindParam
  // remain good.
  for (int32_t i = 0; i < FParameters->Count(); ++i) FParameters->GetVariable(i)->Clear();
}

TQvlSqlVariable* TQvlStatement::FindParam(const String& Name) {
  // The kept pointers hold for one number of parameters; AddParameter changes the count, and the
  // next lookup starts with an empty cache.
  if (FParamSlotsCount != FParameters->Count()) {
    FParamSlots.clear();
    FParamSlotsCount = FParameters->Count();
  }
  for (const TParamSlot& slot : FParamSlots)
    if (slot.Name == Name) return slot.Variable;
  // A name that is not found is not kept, so it can still be found once it has been added.
  TQvlSqlVariable* variable = FParameters->FindVariable(Name);
  // A few names are kept: a statement binds the same few again and again.
  if (variable != nullptr && FParamSlots.size() < 16) FParamSlots.push_back(TParamSlot{Name, variable});
  return variable;
}

int16_t TQvlStatement::SetParamValue(const String& Name, const TQvlDataValue& DataValue,
                                     const TQvlDataType* DataType) {
  TQvlSqlVariable* variable = FindParam(Name);
  if (variable == nullptr) return ServicesOf(FCatalog).SetLastError(kMsgUnknownIdentifier, {Name});
  try {
    CheckTextFits(variable->DataType(), DataValue, DataType);
  } catch (const EQvlEngine& e) {
    // After a refused value the variable is left empty, so the next run cannot silently use the
    // earlier value.
    variable->Clear();
    return ServicesOf(FCatalog).SetLastError(e);
  }
  variable->SetValue(DataValue, DataType);
  return 0;
}

int16_t TQvlStatement::SetParamValue(const String& Name, const char16_t* ParamValue, int32_t ParamSize) {
  TQvlSqlVariable* variable = FindParam(Name);
  if (variable == nullptr) {
    ServicesOf(FCatalog).SetLastError(kMsgUnknownIdentifier, {Name});
    return kResultUnknownParam;
  }
  const int16_t columnType = variable->ColumnType();
  if (columnType == kQvlTypeBlob || columnType == kTypeBinaryToo) {
    // For binary types the pointer is read as raw bytes and ParamSize counts bytes, so no
    // terminator is needed. A null pointer or a size of zero or less sets the parameter to null.
    if (ParamSize > 0 && ParamValue != nullptr) {
      TQvlDataValue value;
      variable->DataType()->SetAnsiString(value, reinterpret_cast<const char*>(ParamValue), ParamSize);
      variable->SetValue(value, variable->DataType());
      variable->DataType()->DoneValue(value);
    } else {
      variable->SetNull();
    }
    return 0;
  }
  if (ParamSize == -1 || ParamValue == nullptr) {
    // An untyped parameter is given the null type here, so that the null it holds has a type at
    // all.
    if (variable->DataType() == nullptr) variable->SetDataType(TQvlDataType::GetNullType(kParamLevel));
    variable->SetNull();
    return 0;
  }
  // The text is read up to its terminating zero. Beyond the -1 that means null, ParamSize is not
  // used for text.
  const String text(ParamValue);
  const TQvlDataType* type = variable->DataType();
  try {
    if (type == nullptr)
      SetUntypedParam(*variable, text);
    else
      SetTypedParam(*variable, text, type);
  } catch (const EQvlEngine& e) {
    // A refused value leaves none: a run cannot go on with the one before.
    variable->Clear();
    ServicesOf(FCatalog).SetLastError(e);
    return kResultConversion;
  } catch (const platform::rtl::Exception&) {
    variable->Clear();
    // Type is null for an untyped parameter, so the message then ends after the arrow instead of
    // asking for a name.
    ServicesOf(FCatalog).SetLastError(kMsgTypeMismatch,
                                      {u"\"" + text + u"\"->" + (type != nullptr ? type->SqlName() : String())});
    return kResultConversion;
  }
  return 0;
}

int16_t TQvlStatement::Prepare() {
  Unprepare();
  if (FCommandsUsed) RenewCommands();
  // Set before the passes, because even a failed preparation may have changed the trees; the next
  // attempt then starts from renewed ones.
  FCommandsUsed = true;
  // Queries learn the requested cursor type before the passes, since setting up their results
  // belongs to those passes.
  for (int32_t i = 0; i < FCommands->CommandCount(); ++i)
    if (auto* query = QueryOf(FCommands->GetCommand(i)))
      query->SetRequestedCursorType(FRequestedCursorType);
  // The order is fixed: the split creates the sub-commands that table setup prepares and binds,
  // and the last pass needs the names resolved there. A negative code skips the passes that
  // follow.
  int16_t rc = FCommands->SplitCommands();
  if (rc >= 0) rc = FCommands->SetupTables(FParameters.get());
  if (rc >= 0) rc = FCommands->InitExecution();
  if (rc < 0) {
    // A failure gives everything back and leaves FPrepared false, so Execute then answers -46.
    Unprepare();
    return rc;
  }
  // A query types its own copies of the parameters: a text is taken as
  // long as they take it, as a write's parameters are.
  FCommands->TakeParameterTexts(*FParameters);
  FPrepared = true;
  return rc;
}

int32_t TQvlStatement::Execute() {
  if (!FPrepared) return kResultNotPrepared;
  TQvlTouchedRelations touched;
  FCommands->GetTouchedRelations(touched);
  // A managed relation is locked by its data-definition command itself.
  for (int32_t m = 0; m < touched.ManagedRltnCount; ++m) {
    // Managed relations are blanked in both lists, otherwise the statement would lock them as
    // well. With 7 managed and 3 and 7 to write, the write list becomes 3 and 0; 0 is no relation
    // number and the counts stay unchanged.
    const TQvlRltnIdx managed = touched.ManagedRelations[static_cast<size_t>(m)];
    for (int32_t i = 0; i < touched.ReadRltnCount; ++i)
      if (touched.ReadRelations[static_cast<size_t>(i)] == managed) touched.ReadRelations[static_cast<size_t>(i)] = 0;
    for (int32_t i = 0; i < touched.WriteRltnCount; ++i)
      if (touched.WriteRelations[static_cast<size_t>(i)] == managed)
        touched.WriteRelations[static_cast<size_t>(i)] = 0;
  }
  if (FCatalog->AcquireWriteLocks(touched.WriteRelations) < 0) return kResultLockFailed;
  const platform::rtl::TScopeExit writeLocks([&] { FCatalog->ReleaseWriteLocks(touched.WriteRelations); });
  // If the read locks fail, the guard above still releases the write locks. At the end the guards
  // run in reverse order, read locks first.
  if (FCatalog->AcquireReadLocks(touched.ReadRelations) < 0) return kResultLockFailed;
  const platform::rtl::TScopeExit readLocks([&] { FCatalog->ReleaseReadLocks(touched.ReadRelations); });
  int32_t result = 0;
  try {
    // Parameter values are handed over under the locks and inside the try block, so an exception
    // from them is recorded like one from the run itself.
    FCommands->BeginRun(FParameters.get());
    result = FCommands->Execute();
    // Read after the locks go, the rows still show the state they were
    // found in, whatever other sessions change then.
    if (result >= 0) {
      if (const TQvlQuery* query = LastQuery(); query != nullptr && query->BuiltRows() != nullptr)
        query->BuiltRows()->KeepSnapshotIfShared();
    }
  } catch (const EQvlEngine& e) {
    result = ServicesOf(FCatalog).SetLastError(e);
  } catch (const platform::rtl::Exception& e) {
    result = ServicesOf(FCatalog).SetLastError(kMsgUnknownError, {e.Message()});
  }
  // Every failure of the run comes back as -60, with the reason in the last error. A good result
  // passes through as the sum over the commands.
  return result < 0 ? kResultExecFailed : result;
}

void TQvlStatement::Unprepare() {
  if (FCommands) FCommands->Unprepare();
  FPrepared = false;
}

TQvlQuery* TQvlStatement::LastQuery() const {
  // The search runs from the end, so of an insert, a query and an update the query in the middle
  // supplies the statement's result.
  for (int32_t i = FCommands->CommandCount() - 1; i >= 0; --i)
    if (auto* query = QueryOf(FCommands->GetCommand(i))) return query;
  return nullptr;
}

uint8_t TQvlStatement::ResultIndexNo() const {
  const TQvlQuery* query = LastQuery();
  return query ? query->LiveResultIndexNo() : 0;
}

TQvlRltnIdx TQvlStatement::ResultRltnIdx() {
  TQvlQuery* query = LastQuery();
  // Without a query the answer is 0, which is outside the valid relation numbers and so cannot be
  // mistaken for one.
  return query ? query->TakeResultRltnIdx() : 0;
}

// ---------------------------------------------------------------------------
// Statements of the procedural language

void QvlRunSqlStatement(TQvlCatalog& Catalog, const String& Text, const TQvlSqlVariableList& Parameters) {
  TQvlStatement statement(&Catalog);
  int32_t rc = statement.SetText(Text);
  // A failed parse leaves rc negative, which skips the loop and both calls after it and leads
  // straight to the exception.
  for (int32_t i = 0; i < Parameters.Count() && rc >= 0; ++i) {
    const TQvlSqlVariable& variable = *Parameters.GetVariable(i);
    // Parameters are added untyped and take type and value from the variable. A name that is
    // already there is skipped without failing the statement, so the first variable of that name
    // counts.
    if (statement.AddParameter(variable.Name(), 0, 0) < 0) continue;
    if (variable.DataType() != nullptr)
      rc = statement.SetParamValue(variable.Name(), variable.Value(), variable.DataType());
  }
  if (rc >= 0) rc = statement.Prepare();
  if (rc >= 0) rc = statement.Execute();
  statement.Unprepare();
  // The function returns nothing, so an exception is the only way to report failure. Each negative
  // code becomes the same internal error.
  if (rc < 0) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
}

}  // namespace engine
