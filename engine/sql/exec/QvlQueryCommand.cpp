// The query executor: private alias relations of the tables a query reads,
// the result relation by kind (result set, grouping table, set-operation
// table, the table itself), join planning with index ranges, and execution:
// set operations, grouping with aggregates, DISTINCT and TOP.
#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/sql/exec/QvlGroupingSink.h"
#include "engine/sql/exec/QvlJoinPlanner.h"
#include "engine/sql/exec/QvlStatement.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/sql/plan/QplDatabase.h"
#include "engine/sql/plan/QvlQueryExecPlan.h"
#include "engine/sql/plan/QvlResultSet.h"
#include "engine/sql/tree/QvlExpression.h"
#include "engine/sql/tree/QvlFunction.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/sql/tree/QvlSqlStdFunction.h"
#include "engine/storage/base/QvlIdentifiers.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/index/QvlIndexFile.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"

namespace engine {

namespace {

constexpr int16_t kResultNoTable = -1;
constexpr int16_t kResultEndOfRows = -19;
constexpr int16_t kResultDuplicate = -30;
constexpr int16_t kResultNoReadLock = -31;
constexpr int16_t kResultIndexOpen = -23;
constexpr int16_t kResultGroupingFailed = -60;

constexpr uint8_t kNoLiveIndex = 255;
constexpr char16_t kRestrictedIndexName[] = u"sys_Restricted";
constexpr int16_t kResultLevel = 6;
constexpr int32_t kMaxNameLength = 40;
constexpr int32_t kMaxMapColumns = TQvlTransferVector::kPairs;

constexpr int16_t kTypeAnsiString = 1;
constexpr int16_t kTypeFloat = 3;
constexpr int16_t kTypeMemo = 7;
constexpr int16_t kTypeEnum = 8;
constexpr int16_t kTypeAutoInc = 9;
constexpr int16_t kTypeLink = 10;
constexpr int16_t kTypeBinary = 11;
constexpr int16_t kTypeRelation = 12;
constexpr int16_t kTypeTime = 13;
constexpr int16_t kTypeNumber = 16;
constexpr int16_t kTypeWideString = 18;
constexpr int16_t kTypeWideMemo = 19;

bool SameName(StringView A, StringView B) { return CompareNamesBuiltIn(A, B) == 0; }

bool IsLongType(int16_t ColumnType) {
  return ColumnType == kTypeMemo || ColumnType == kTypeBinary || ColumnType == kTypeRelation ||
         ColumnType == kTypeWideMemo;
}

bool IsStringType(int16_t ColumnType) { return ColumnType == kTypeAnsiString || ColumnType == kTypeWideString; }

// The type of a result column that holds calculated values of Type: a
// result keeps no calculated long column, so an unbounded text (a memo's
// value, or a join longer than a bounded string) takes the longest string of
// its kind, and a longer value is refused when its row is composed.
const TQvlDataType* ResultColumnType(const TQvlDataType* Type) {
  const auto* text = dynamic_cast<const TQvlStringType*>(Type);
  if (text == nullptr || !text->IsUnbounded() || !IsStringType(text->ColumnType())) return Type;
  return TQvlDataType::GetStringType(text->ColumnType(), text->Nullable(),
                                     text->IsWide() ? kQvlMaxWideStringLength : kQvlMaxAnsiStringLength,
                                     text->CollationName(), text->Level());
}

// The standard function of an expression that is one call of an aggregate
// whose first argument is a plain column; none otherwise.
TSqlStdFunction* SingleColumnAggregate(TQvlExpression& Expression) {
  TQvlSimpleFactor* factor = Expression.SimpleFactor();
  if (factor == nullptr) return nullptr;
  auto* function = dynamic_cast<TSqlStdFunction*>(factor->SqlFunction());
  if (function == nullptr || function->ArgumentCount() < 1) return nullptr;
  const auto id = static_cast<int>(function->SqlFunction());
  if (!((id >= 1 && id <= 6) || function->SqlFunction() == TFunctionId::sftPick)) return nullptr;
  TQvlExpression* argument = function->GetArgument(0);
  if (argument == nullptr || !argument->IsPlainColumn() || argument->SimpleFactor() == nullptr) return nullptr;
  if (argument->SimpleFactor()->RltnIdx() <= 0) return nullptr;
  return function;
}

// Names given so far, compared with case and accents ignored. A name that
// is taken gets the first free of Name "_1", "_2" ..., cut to MaxLength
// characters in all. Names only ever become taken, so the numbers tried
// for a name are remembered and not tried again: n names cost n log n
// comparisons, not the cube of n. The names given are read where they are
// kept, in the column definitions named, which outlive the list.
class TResultNames {
 public:
  explicit TResultNames(int32_t MaxLength) : FMaxLength(static_cast<size_t>(MaxLength)) {}

  // Def takes Name, or the first free numbered form of it.
  void Name(TQvlColumnDef& Def, String Name) {
    if (Used(Name)) {
      int32_t& number = FNextNumber.try_emplace(Name, 1).first->second;
      String result;
      for (;; ++number) {
        const String suffix = u"_" + platform::rtl::IntToStr(number);
        const size_t room = FMaxLength - suffix.size();
        result = (Name.size() > room ? Name.substr(0, room) : Name) + suffix;
        if (!Used(result)) break;
      }
      ++number;
      Name = std::move(result);
    }
    Def.Name = std::move(Name);
    Add(Def.Name);
  }

 private:
  struct TNameLess {
    bool operator()(StringView A, StringView B) const { return CompareNamesBuiltIn(A, B) < 0; }
  };
  // A short list is searched in place; a long one goes to the ordered set.
  static constexpr size_t kListedNames = 16;

  bool Used(StringView Name) const {
    if (!FUsedSet.empty()) return FUsedSet.count(Name) > 0;
    return std::any_of(FUsedList.begin(), FUsedList.begin() + static_cast<std::ptrdiff_t>(FListed),
                       [Name](StringView Used) { return CompareNamesBuiltIn(Used, Name) == 0; });
  }

  void Add(StringView Name) {
    if (FUsedSet.empty() && FListed < kListedNames) {
      FUsedList[FListed++] = Name;
      return;
    }
    if (FUsedSet.empty()) {
      FUsedSet.insert(FUsedList.begin(), FUsedList.begin() + static_cast<std::ptrdiff_t>(FListed));
      FListed = 0;
    }
    FUsedSet.insert(Name);
  }

  size_t FMaxLength;
  std::array<StringView, kListedNames> FUsedList;
  size_t FListed = 0;
  std::set<StringView, TNameLess> FUsedSet;
  // By the name as first chosen (exactly as spelt: the cut depends on it).
  std::unordered_map<String, int32_t> FNextNumber;
};

// A column whose values no sort can order (a memo, a binary value, a
// relation): ordering by it records message 162 with the ORDER BY item and
// gives -162, as DISTINCT does, instead of an answer left in stored order.
int16_t RefuseUnsortable(TQvlServices& Services, TQvlRelation& Relation, int32_t FieldNo, const String& Item) {
  if (TQvlRelation::CanIndexColumnType(Relation.GetColumnDef(FieldNo).ColumnType())) return 0;
  return Services.SetLastError(kMsgWrongFieldType, {Item});
}

// The column of Relation that an ORDER BY item names ("t.c" must name
// the relation itself, else a name or a 1-based number): 0, or -50 with
// message 50 recorded (-162, see RefuseUnsortable).
int16_t OrderColumn(TQvlServices& Services, TQvlRelation& Relation, const String& Item, int32_t& FieldNo) {
  String column = Item;
  if (const size_t dot = column.rfind(u'.'); dot != String::npos) {
    const String table = column.substr(0, dot);
    if (!SameName(table, Relation.StdName()) && !SameName(table, Relation.Name()))
      return Services.SetLastError(kMsgUnknownIdentifier, {Item});
    column = column.substr(dot + 1);
  }
  FieldNo = Relation.ColumnDefs().Find(column) + 1;
  if (FieldNo <= 0) {
    FieldNo = platform::rtl::StrToIntDef(column, 0);
    if (FieldNo < 1 || FieldNo > Relation.GetColumnCount()) return Services.SetLastError(kMsgUnknownIdentifier, {Item});
  }
  return RefuseUnsortable(Services, Relation, FieldNo, Item);
}

// One index level by column position (names of result columns need not be
// identifiers).
String LevelText(int32_t FieldNo, bool Descending) {
  return (Descending ? u"-$" : u"$") + platform::rtl::IntToStr(FieldNo);
}

// The index definition of an ORDER BY list over one relation: 0,
// or a negative result with the error recorded.
int16_t SortDefFromOrderBy(TQvlServices& Services, TQvlRelation& Relation,
                           const TQvlSqlSortSpecificationList& Order, bool Unique,
                           std::unique_ptr<TQvlSortDef>& SortDef) {
  String levels;
  for (int32_t i = 0; i < Order.Count(); ++i) {
    const TQvlSqlSortSpecification& item = *Order.GetItem(i);
    int32_t fieldNo = 0;
    const int16_t rc = OrderColumn(Services, Relation, item.ColumnNameOrIdx(), fieldNo);
    if (rc < 0) return rc;
    if (!levels.empty()) levels += u", ";
    levels += LevelText(fieldNo, !item.Asc());
  }
  return Relation.CalcIndexDefinition(levels, Unique, SortDef);
}

// The column of a result that an ORDER BY item names: a 1-based number, a
// result column's name, a base column shown in the result, or 0.
int32_t ResultColumnOf(TQvlRelation& Result, TQvlAccessorSet* Accessors, const String& Item) {
  const int32_t count = Result.GetColumnCount();
  const int32_t number = platform::rtl::StrToIntDef(Item, 0);
  if (number >= 1 && number <= count) return number;
  if (const int32_t index = Result.ColumnDefs().Find(Item); index >= 0) return index + 1;
  TQvlRltnIdx rltnIdx = 0;
  int16_t fieldNo = 0;
  if (Accessors != nullptr && Accessors->FindField(Item, false, false, rltnIdx, fieldNo)) {
    for (int32_t c = 1; c <= count; ++c) {
      const TQvlColumnDef& def = Result.GetColumnDef(c);
      if (def.BaseRltnIdx == rltnIdx && def.BaseFieldNo == fieldNo) return c;
    }
  }
  if (const size_t dot = Item.rfind(u'.'); dot != String::npos)
    if (const int32_t index = Result.ColumnDefs().Find(Item.substr(dot + 1)); index >= 0) return index + 1;
  return 0;
}

// The ORDER BY list as positions of the result ("$k", "-$k") into Text; an
// item that names no result column stays as written, for the result to
// refuse. 0, or -162 for a column no sort orders (see RefuseUnsortable).
int16_t ResultOrderText(TQvlServices& Services, TQvlRelation& Result, TQvlAccessorSet* Accessors,
                        const TQvlSqlSortSpecificationList& Order, String& Text) {
  Text.clear();
  for (int32_t i = 0; i < Order.Count(); ++i) {
    const TQvlSqlSortSpecification& item = *Order.GetItem(i);
    const int32_t column = ResultColumnOf(Result, Accessors, item.ColumnNameOrIdx());
    if (column > 0) {
      if (const int16_t rc = RefuseUnsortable(Services, Result, column, item.ColumnNameOrIdx()); rc < 0) return rc;
    }
    if (!Text.empty()) Text += u", ";
    Text += column > 0 ? (item.Asc() ? u"$" : u"-$") + platform::rtl::IntToStr(column) : item.GetEasyText();
  }
  return 0;
}

// "{name}" entries of the mapped columns of indexable types.
String IndexableColumnsText(TQvlRelation& Relation, const std::vector<int16_t>& Map) {
  String levels;
  for (const int16_t fieldNo : Map) {
    const TQvlColumnDef& def = Relation.GetColumnDef(fieldNo);
    if (!TQvlRelation::CanIndexColumnType(def.ColumnType())) continue;
    if (!levels.empty()) levels += u",";
    levels += LevelText(fieldNo, false);
  }
  return levels;
}

TQvlTransferVector MapVector(const std::vector<int16_t>& From, const std::vector<int16_t>& To) {
  TQvlTransferVector vector;
  vector.Size = static_cast<uint16_t>(From.size());
  for (size_t k = 0; k < From.size(); ++k) {
    vector.FieldNos[k] = From[k];
    vector.FieldNos[TQvlTransferVector::kPairs + k] = To[k];
  }
  return vector;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers with access to the executor's state

class TQvlQuery::TImpl {
 public:
  static int16_t OpenAlias(TQvlQuery& Q, const String& TableName);
  static int16_t OpenReference(TQvlQuery& Q, TQvlSqlTableReference& Reference);
  static int16_t ExpandSelectList(TQvlQuery& Q, TQvlSqlSelectExpression& Select);
  // The internal name of the table Name (an alias, else a table name) stands
  // for among the references; false when none is named so.
  static bool FindInternalName(TQvlSqlTableReference& Reference, const String& Name, String& Internal);
  // Origins, when given, get the calculations of the calculated columns,
  // to be evaluated in CalculationContext.
  static int16_t BuildColumns(TQvlQuery& Q, TQvlSqlSelectExpression& Select, bool SkipAggregated,
                              TQvlColumnDefs& Defs, TQvlColumnOrigins* Origins,
                              TQplContext* CalculationContext = nullptr);
  static int16_t SetupSelect(TQvlQuery& Q, TQvlSqlSelectExpression& Select, TQvlSqlVariableList* Parameters);
  // Result: the result set, not yet in the catalog (see RegisterResults).
  static int16_t CreateSimpleResultSet(TQvlQuery& Q, TQvlSqlSelectExpression& Select,
                                       TQvlSqlVariableList* Parameters, bool Grouping,
                                       const String& SortOrder, std::unique_ptr<TQvlRelation>& Result);
  static int16_t SetupTableReference(TQvlQuery& Q, TQvlSqlTableSimplePrimitive& Primitive);
  static int16_t SetupSetOperation(TQvlQuery& Q);
  static void PlanJoins(TQvlQuery& Q, TQvlSqlSelectExpression& Select);
  // Fill: the result set the select's rows go to; Grouping (may be null)
  // takes what it keeps of them (see TQvlResultSet::Recalc).
  static int32_t FillResult(TQvlQuery& Q, TQvlSqlSelectExpression& Select, TQvlResultSet& Fill,
                            TQvlGroupingSink* Grouping);
  // Groups: what the fill kept of the groups (their rows and folds).
  static int32_t ExecuteGrouping(TQvlQuery& Q, TQvlSqlSelectExpression& Select, TQvlGroupingSink& Groups);
  // Marks the accessors of the relations that an outer join may leave
  // without a partner row (MayLackRow: Reference lies on such a side).
  static void MarkPartnerlessSides(TQvlQuery& Q, TQvlSqlTableReference& Reference, bool MayLackRow);
  static int32_t ExecuteDistinct(TQvlQuery& Q, TQvlSqlSelectExpression& Select);
  static int32_t ExecuteUnion(TQvlQuery& Q);
  static int32_t ExecuteExceptIntersect(TQvlQuery& Q, bool Intersect, bool All);
  static TQvlSqlSelectExpression* Select(const TQvlQuery& Q) {
    return SelectExpressionOf(Q.SqlQuery()->TableExpression()->TableTerm()->TablePrimitive());
  }
  static TQvlServices& Services(const TQvlQuery& Q) { return Q.Catalog()->Services(); }
  static void ReplaceOuterAliases(TQvlQuery& Q, TQvlSqlTableReferenceList& References);
  static int16_t CreateTempTable(TQvlQuery& Q, const String& BaseName, const TQvlColumnDefs& Defs,
                                 TQvlRelation*& Result);
  static void ReplaceOuterAlias(TQvlQuery& Q, TQvlSqlTableReference& Reference);
  // The result relation made: temporary and known to the parsed query.
  static void AdoptResult(TQvlQuery& Q);
  // Owned (a relation the preparation built) into the catalog, held there by
  // Holder under Tag; Relation is cleared when the catalog refuses it.
  static int16_t Register(TQvlQuery& Q, std::unique_ptr<TQvlRelation>& Owned, TQvlRelation*& Relation,
                          std::unique_ptr<TQvlAccessor>& Holder, const String& Tag);
  static int16_t EmitGroup(TQvlQuery& Q, TQvlSqlSelectExpression& Select, TQvlAccessor& Target);
  // TOP with ORDER BY over all groups: the restricted index lists the first
  // Top rows of index IndexNo and becomes the live index (number 0), while
  // Table keeps every group. 0, or a negative result.
  static int32_t RestrictToTop(TQvlQuery& Q, TQvlRelation& Table, TQvlIndexNo IndexNo, int32_t Top);
  // The index that orders a grouping's table (by the ORDER BY, else by its
  // first column), found or made; with TOP and ORDER BY also the restricted
  // index before all others. The live index becomes the restricted one, else
  // the order's. The order index's number, or a negative result.
  static int16_t GroupOrderIndex(TQvlQuery& Q, const TQvlSqlSelectExpression& Select, TQvlRelation& Table);
  // The unique index that orders a DISTINCT's table (the ORDER BY levels,
  // then every other column) and refuses its duplicate rows, found or made;
  // it becomes the live index. Its number, or a negative result (recorded).
  static int32_t DistinctOrderIndex(TQvlQuery& Q, TQvlRelation& Table);
};

// ---------------------------------------------------------------------------

namespace {

// A sub-query that failed while its parent evaluated a row: its recorded
// error raised again, so that the parent's run reports that error. (The
// last error is cleared before such a run: one left from before is none of
// its failures.)
[[noreturn]] void RaiseRecalcFailure(const TQvlServices& Services) {
  if (Services.LastErrorCode() > 0) throw EQvlEngine::WithMessage(Services.LastErrorCode(), Services.LastErrorMsg());
  throw platform::rtl::Exception(u"Error in statement recalculation");
}

}  // namespace

TQvlQuery::TQvlQuery(TQvlCatalog* Catalog, std::unique_ptr<TQvlSqlQuery> SqlQuery)
    : TQvlDmlCommand(Catalog, std::move(SqlQuery)) {
  this->SqlQuery()->SetOnRecalc([this] {
    TQvlServices& services = this->Catalog()->Services();
    services.ClearLastError();
    if (Execute() < 0) RaiseRecalcFailure(services);
  });
  this->SqlQuery()->SetOnRecalcFirstRow([this] { return RecalcFirstRow(); });
}

TQvlQuery::~TQvlQuery() { Unprepare(); }

TQvlSqlQuery* TQvlQuery::SqlQuery() const { return static_cast<TQvlSqlQuery*>(SqlCommand()); }

TQvlRltnIdx TQvlQuery::ResultRltnIdx() {
  const TQvlRelation* result = TakeResultSet();
  return result ? result->RltnIdx() : 0;
}

int16_t TQvlQuery::TakeResultRltnIdx() {
  if (const int16_t rc = RegisterResults(); rc < 0) return rc;
  return FResultSet != nullptr ? FResultSet->RltnIdx() : 0;
}

TQvlResultSet* TQvlQuery::BuiltRows() const { return AsResultSet(FResultSet); }

int32_t TQvlQuery::ResultColumnCount() const {
  if (FPendingResultColumns != nullptr) return FPendingResultColumns->Count();
  return FResultSet != nullptr ? FResultSet->GetColumnCount() : 0;
}

TQvlRelation* TQvlQuery::TakeResultSet() {
  RegisterResults();
  return FResultSet;
}

bool TQvlQuery::IsUnion() const {
  const TQvlSqlTableExpression* e = SqlQuery()->TableExpression();
  return e->TableExpression() != nullptr && e->IsUnion();
}
bool TQvlQuery::IsExcept() const {
  const TQvlSqlTableExpression* e = SqlQuery()->TableExpression();
  return e->TableExpression() != nullptr && !e->IsUnion();
}
bool TQvlQuery::IsIntersect() const {
  const TQvlSqlTableExpression* e = SqlQuery()->TableExpression();
  return e->TableExpression() == nullptr && e->TableTerm()->TableTerm() != nullptr;
}
bool TQvlQuery::IsSelect() const {
  return SelectExpressionOf(SqlQuery()->TableExpression()->TableTerm()->TablePrimitive()) !=
         nullptr;
}
bool TQvlQuery::IsTableReference() const {
  auto* simple =
      SimplePrimitiveOf(SqlQuery()->TableExpression()->TableTerm()->TablePrimitive());
  return simple != nullptr && !simple->TableName().empty();
}

TQvlAccessorSet* TQvlQuery::GetAccessorSet() {
  if (Context() != nullptr && Context()->Accessors() != nullptr) return Context()->Accessors();
  if (auto* result = AsResultSet(FResultSet)) return result->GetAccessorSet();
  if (auto* intermediate = AsResultSet(FIntermediateResultSet))
    return intermediate->GetAccessorSet();
  return nullptr;
}

int16_t TQvlQuery::SplitCommands() {
  SplitTableExpression(SqlQuery()->TableExpression());
  for (int32_t i = 0; i < GetSubCommandCount(); ++i) {
    const int16_t rc = GetSubCommand(i)->SplitCommands();
    if (rc < 0) return rc;
  }
  return 0;
}

void TQvlQuery::ReplaceAliases() { BindSplitTableNames(SqlQuery()->TableExpression()); }

bool TQvlQuery::CheckForOuterReference(TQvlSqlQuery* Query, const String& Name, TQvlSqlVariable*& Variable) {
  TQvlSqlCommand* parent = SqlQuery()->ParentCommand();
  if (parent == nullptr) return false;
  std::unique_ptr<TQvlSqlVariable> variable;
  if (!parent->CheckForOuterReference(Query, Name, variable) || !variable) return false;
  auto* holder = AsResultSet(FIntermediateResultSet ? FIntermediateResultSet : FResultSet);
  if (holder == nullptr || holder->Variables() == nullptr) {
    // No result yet: the variable stays with the executor until it is
    // unprepared.
    if (FPendingVariables == nullptr) FPendingVariables = std::make_unique<TQvlSqlVariableList>();
    Variable = FPendingVariables->AddVariable(std::move(variable));
    return true;
  }
  Variable = holder->Variables()->AddVariable(std::move(variable));
  return true;
}

void TQvlQuery::BeginRun() {
  SqlQuery()->OuterReferenceModified();
  TQvlCommand::BeginRun();
}

void TQvlQuery::UpdateParameterValues(TQvlSqlVariableList* Parameters) {
  if (Parameters != nullptr) {
    if (auto* intermediate = AsResultSet(FIntermediateResultSet))
      intermediate->UpdateVariableValues(*Parameters);
    if (auto* result = AsResultSet(FResultSet)) result->UpdateVariableValues(*Parameters);
  }
  TQvlCommand::UpdateParameterValues(Parameters);
}

void TQvlQuery::TakeParameterTexts(TQvlSqlVariableList& Parameters) {
  for (TQvlRelation* relation : {FIntermediateResultSet, FResultSet})
    if (auto* result = AsResultSet(relation); result != nullptr && result->Variables() != nullptr)
      Parameters.TakeLongerTexts(*result->Variables());
  TQvlCommand::TakeParameterTexts(Parameters);
}

// ---- OpenTables ----

int16_t TQvlQuery::TImpl::OpenAlias(TQvlQuery& Q, const String& TableName) {
  TQvlCatalog& catalog = *Q.Catalog();
  TQvlRelation* base = catalog.FindRelation(TableName);
  if (base == nullptr) {
    uint16_t rights = 15;
    if (catalog.DeepFlush()) rights += 512;
    if (catalog.Exclusive()) rights += 256;
    const int16_t rc = catalog.TryOpenTable(TableName, String(), rights, true, false);
    if (rc <= 0) return rc == 0 ? kResultNoTable : rc;
    base = catalog.GetRelation(static_cast<TQvlRltnIdx>(rc));
  }
  const int16_t idx = catalog.OpenVirtualRelation(catalog.CalcTemporaryTableName(u"AliasFor" + TableName), *base);
  if (idx <= 0) return idx == 0 ? kResultNoTable : idx;
  Q.UsedRelations().set(static_cast<size_t>(idx));
  catalog.GetRelation(static_cast<TQvlRltnIdx>(idx))->Temporary = true;
  return idx;
}

int16_t TQvlQuery::TImpl::OpenReference(TQvlQuery& Q, TQvlSqlTableReference& Reference) {
  if (Reference.IsJoinedTable()) {
    int16_t rc = OpenReference(Q, *Reference.SqlTableReferenceLeft());
    if (rc >= 0) rc = OpenReference(Q, *Reference.SqlTableReferenceRight());
    return rc;
  }
  const int16_t idx = OpenAlias(Q, Reference.TableName());
  if (idx < 0) return idx;
  Reference.SetInternalName(Q.Catalog()->GetRelation(static_cast<TQvlRltnIdx>(idx))->StdName());
  return 0;
}

void TQvlQuery::TImpl::ReplaceOuterAlias(TQvlQuery& Q, TQvlSqlTableReference& Reference) {
  if (Reference.IsJoinedTable()) {
    ReplaceOuterAlias(Q, *Reference.SqlTableReferenceLeft());
    ReplaceOuterAlias(Q, *Reference.SqlTableReferenceRight());
    return;
  }
  if (Q.SubCommands() == nullptr) return;
  const String& internalName = Reference.GetInternalName();
  const String& tableAlias = Reference.TableAlias();
  for (const String* alias : {&tableAlias, &Reference.TableName()}) {
    if (alias->empty() || *alias == internalName) continue;
    // A table named as its own alias: the walk for the alias replaced it.
    if (alias != &tableAlias && *alias == tableAlias) continue;
    TQvlReplaceOuterAliasVisitor visitor(*alias, internalName);
    Q.SubCommands()->TraverseDepthFirst(visitor);
  }
}

void TQvlQuery::TImpl::MarkPartnerlessSides(TQvlQuery& Q, TQvlSqlTableReference& Reference, bool MayLackRow) {
  if (Reference.IsJoinedTable()) {
    const TQvlJoinType type = Reference.JoinType();
    const bool full = type == TQvlJoinType::tjtFullOuterJoin;
    MarkPartnerlessSides(Q, *Reference.SqlTableReferenceLeft(),
                         MayLackRow || full || type == TQvlJoinType::tjtRightOuterJoin);
    MarkPartnerlessSides(Q, *Reference.SqlTableReferenceRight(),
                         MayLackRow || full || type == TQvlJoinType::tjtLeftOuterJoin);
    return;
  }
  if (!MayLackRow) return;
  const TQvlRltnIdx idx = Q.Catalog()->FindRltnIdx(Reference.GetInternalName());
  TQvlAccessorSet* accessors = Q.Context() != nullptr ? Q.Context()->Accessors() : nullptr;
  if (TQvlAccessor* accessor = idx > 0 && accessors != nullptr ? accessors->GetAccessor(idx) : nullptr)
    accessor->SetMayLackRow(true);
}

void TQvlQuery::TImpl::ReplaceOuterAliases(TQvlQuery& Q, TQvlSqlTableReferenceList& References) {
  for (int32_t i = 0; i < References.Count(); ++i) ReplaceOuterAlias(Q, *References.GetItem(i));
}

int16_t TQvlQuery::OpenTables() {
  FTablesOpened = true;
  int16_t rc = 0;
  for (TQvlSqlTableExpression* e = SqlQuery()->TableExpression(); e != nullptr && rc >= 0; e = e->TableExpression()) {
    for (TQvlSqlTableTerm* t = e->TableTerm(); t != nullptr && rc >= 0; t = t->TableTerm()) {
      TQvlSqlTablePrimitive* primitive = t->TablePrimitive();
      if (auto* simple = SimplePrimitiveOf(primitive); simple && simple->IsTrivial()) {
        rc = TImpl::OpenAlias(*this, simple->InternalName());
        if (rc > 0) {
          simple->SetInternalName(Catalog()->GetRelation(static_cast<TQvlRltnIdx>(rc))->StdName());
          rc = 0;
        }
      } else if (auto* select = SelectExpressionOf(primitive)) {
        TQvlSqlTableReferenceList& references = select->TableReferenceList();
        for (int32_t i = 0; i < references.Count() && rc >= 0; ++i)
          rc = TImpl::OpenReference(*this, *references.GetItem(i));
      } else {
        rc = kResultNoTable;
      }
    }
  }
  if (rc < 0) return rc;
  // Sub-queries name this query's tables by their aliases; they read them
  // through the alias relations.
  TQvlSqlSelectExpression* select = IsSelect() ? TImpl::Select(*this) : nullptr;
  if (select != nullptr && SubCommands() != nullptr) TImpl::ReplaceOuterAliases(*this, select->TableReferenceList());
  static const String kContextTag = u"Statement_Context";
  CreateContext(kContextTag);
  if (select != nullptr) {
    TQvlSqlTableReferenceList& references = select->TableReferenceList();
    for (int32_t i = 0; i < references.Count(); ++i) TImpl::MarkPartnerlessSides(*this, *references.GetItem(i), false);
  }
  if (select != nullptr && !IsUnion() && !IsExcept() && !IsIntersect()) rc = TImpl::ExpandSelectList(*this, *select);
  return rc;
}

void TQvlQuery::InitNodesBeforePhase1(TQvlSqlVariableList* Parameters) {
  // As SetupResult tells the kinds apart: a select (not an operand of a set
  // operation) always builds its result set over the whole tree.
  TQvlSqlSelectExpression* select = IsUnion() || IsExcept() || IsIntersect() ? nullptr : TImpl::Select(*this);
  if (select == nullptr) {
    InitNodes(Parameters);
    return;
  }
  TQvlInitNodesVisitor visitor(Parameters);
  for (int32_t i = 0; i < select->SelectElementCount(); ++i)
    if (TQvlExpression* expression = select->GetSelectElement(i)->ScalarExpression())
      expression->TraverseDepthFirst(visitor);
}

bool TQvlQuery::TImpl::FindInternalName(TQvlSqlTableReference& Reference, const String& Name, String& Internal) {
  if (Reference.IsJoinedTable()) {
    return FindInternalName(*Reference.SqlTableReferenceLeft(), Name, Internal) ||
           FindInternalName(*Reference.SqlTableReferenceRight(), Name, Internal);
  }
  const bool named = Reference.TableAlias().empty() ? SameName(Reference.TableName(), Name) : Reference.TableAlias() == Name;
  if (named) Internal = Reference.GetInternalName();
  return named;
}

int16_t TQvlQuery::TImpl::ExpandSelectList(TQvlQuery& Q, TQvlSqlSelectExpression& Select) {
  TQvlAccessorSet& accessors = *Q.Context()->Accessors();
  auto columnsOf = [&Select](TQvlRelation& Relation) {
    for (int32_t c = 1; c <= Relation.GetColumnCount(); ++c) {
      auto factor = TQvlSimpleFactor::CreateColumnReference(Relation.StdName() + u"." +
                                                            Relation.GetColumnDef(c).Name);
      Select.AddSelectElement(std::make_unique<TQvlSqlSelectElement>(
          String(), TQvlExpression::CreateSimple(TQvlTerm::CreateSimple(std::move(factor)))));
    }
  };
  const int32_t count = Select.SelectElementCount();
  for (int32_t i = 0; i < count; ++i) {
    const String label = Select.LabelList().Count() > 0 ? Select.LabelList()[0] : String();
    std::unique_ptr<TQvlSqlSelectElement> element = Select.RemoveSelectElement(0);
    if (element->IsScalarExpression()) {
      TQvlSqlSelectElement* moved = element.get();
      Select.AddSelectElement(std::move(element));
      if (!label.empty()) Select.AddLabelForSelectElement(label, moved);
    } else if (element->IsQualifiedAsterisk()) {
      // "x.*" names a table by its alias (or, without one, by its name); the
      // table is read through the relation opened under its internal name.
      String name = element->TableName();
      for (int32_t r = 0; r < Select.TableReferenceList().Count(); ++r) {
        if (FindInternalName(*Select.TableReferenceList().GetItem(r), element->TableName(), name)) break;
      }
      TQvlRelation* relation = nullptr;
      for (int32_t a = 0; a < accessors.AccessorCount() && relation == nullptr; ++a) {
        TQvlRelation* candidate = accessors.GetAccessorAt(a)->Relation();
        if (SameName(candidate->StdName(), name)) relation = candidate;
      }
      if (relation == nullptr) return Services(Q).SetLastError(kMsgUnknownIdentifier, {element->TableName()});
      columnsOf(*relation);
    } else {
      for (int32_t a = 0; a < accessors.AccessorCount(); ++a) columnsOf(*accessors.GetAccessorAt(a)->Relation());
    }
  }
  return 0;
}

// ---- Result columns ----

int16_t TQvlQuery::TImpl::CreateTempTable(TQvlQuery& Q, const String& BaseName, const TQvlColumnDefs& Defs,
                                          TQvlRelation*& Result) {
  // The stored columns take identifiers made from the result names; the
  // open table shows the result names themselves.
  TQvlColumnDefs stored;
  TResultNames used(kMaxIdentifierLength);
  for (int32_t i = 0; i < Defs.Count(); ++i) {
    auto def = Defs.GetColumnDef(i)->Clone();
    String name = ToValidIdentifier(def->Name);
    if (name.empty()) name = u"C";
    if (name.size() > static_cast<size_t>(kMaxIdentifierLength)) name.resize(static_cast<size_t>(kMaxIdentifierLength));
    used.Name(*def, std::move(name));
    stored.Add(std::move(def));
  }
  TQvlCatalog& catalog = *Q.Catalog();
  const int16_t idx = catalog.OpenResultTable(catalog.CalcTemporaryTableName(BaseName), stored);
  if (idx <= 0) return idx == 0 ? kResultNoTable : idx;
  Result = catalog.GetRelation(static_cast<TQvlRltnIdx>(idx));
  for (int32_t i = 0; i < Defs.Count() && i < Result->GetColumnCount(); ++i)
    Result->GetColumnDef(i + 1).Name = Defs.GetColumnDef(i)->Name;
  return 0;
}

int16_t TQvlQuery::TImpl::BuildColumns(TQvlQuery& Q, TQvlSqlSelectExpression& Select, bool SkipAggregated,
                                       TQvlColumnDefs& Defs, TQvlColumnOrigins* Origins,
                                       TQplContext* CalculationContext) {
  TQvlCatalog& catalog = *Q.Catalog();
  TResultNames names(kMaxNameLength);
  const bool oneTable = Select.TableReferenceList().Count() == 1 &&
                        !Select.TableReferenceList().GetItem(0)->IsJoinedTable();
  if (Origins) Origins->reserve(Origins->size() + static_cast<size_t>(Select.SelectElementCount()));
  for (int32_t i = 0; i < Select.SelectElementCount(); ++i) {
    TQvlExpression& expression = *Select.GetSelectElement(i)->ScalarExpression();
    const bool aggregated = expression.IsAggregated();
    if (SkipAggregated && aggregated) continue;
    std::unique_ptr<TQvlColumnDef> def;
    String name;
    TQvlSimpleFactor* column = expression.IsPlainColumn() ? expression.SimpleFactor() : nullptr;
    if (column != nullptr && column->RltnIdx() > 0 && column->FieldNo() > 0) {
      const TQvlColumnDef& base = catalog.GetRelation(column->RltnIdx())->GetColumnDef(column->FieldNo());
      if (oneTable && (Q.FQueryType == TQvlQueryType::tqtDirect || Q.FQueryType == TQvlQueryType::tqtSimple)) {
        def = base.Clone();
        def->SetTableLevel(kResultLevel);
      } else if (base.ColumnType() == kTypeAutoInc) {
        def = TQvlColumnDef::CreateColumnDef(base.Name, TQvlDataType::GetDataType(kTypeNumber, true, kResultLevel), 32);
      } else {
        def = base.Clone();
        def->SetTableLevel(kResultLevel);
        def->SetNullable(true, kResultLevel);
      }
      def->BaseRltnIdx = column->RltnIdx();
      def->BaseFieldNo = column->FieldNo();
      name = base.Name;
      if (Origins) Origins->push_back(TQvlColumnOrigin{});
    } else {
      // Spelt out once: the name, the column and the calculation take it.
      const String text = expression.SqlText();
      if (TSqlStdFunction* function = SingleColumnAggregate(expression)) {
        TQvlSimpleFactor* argument = function->GetArgument(0)->SimpleFactor();
        const TQvlColumnDef& base = catalog.GetRelation(argument->RltnIdx())->GetColumnDef(argument->FieldNo());
        if (base.ColumnType() == kTypeAutoInc) {
          def = TQvlColumnDef::CreateColumnDef(base.Name, TQvlDataType::GetDataType(kTypeNumber, false, kResultLevel),
                                               static_cast<uint16_t>(base.Options));
        } else {
          def = base.Clone();
          def->SetTableLevel(kResultLevel);
        }
        def->SetNullable(true, kResultLevel);
      } else {
        const TQvlDataType* type = ResultColumnType(expression.DataType());
        if (type == nullptr) return Services(Q).SetLastError(kMsgUnknownError, {text});
        def = TQvlColumnDef::CreateColumnDef(text, type, type->Nullable() ? 33 : 1);
        if (def == nullptr) return Services(Q).SetLastError(kMsgNotSupported, {text});
        def->SetTableLevel(kResultLevel);
      }
      name = text.substr(0, kMaxNameLength);
      if (Origins) {
        if (aggregated || !SkipAggregated) {
          Origins->push_back(TQvlColumnOrigin{});
        } else {
          // The result set evaluates a copy of its own, read from the
          // expression's text: it outlives the statement's tree.
          Origins->push_back(TQvlColumnOrigin{TCursorColumnKind::qckCalculated,
                                              std::make_unique<TQvlSqlCalculation>(text, nullptr,
                                                                                   CalculationContext)});
        }
      }
    }
    const String label = static_cast<size_t>(i) < Select.LabelList().Count() ? Select.LabelList()[static_cast<size_t>(i)]
                                                                              : String();
    if (!label.empty()) name = label;
    names.Name(*def, std::move(name));
    Defs.Add(std::move(def));
  }
  return 0;
}

int16_t TQvlQuery::TImpl::CreateSimpleResultSet(TQvlQuery& Q, TQvlSqlSelectExpression& Select,
                                                TQvlSqlVariableList* Parameters, bool Grouping,
                                                const String& SortOrder, std::unique_ptr<TQvlRelation>& Result) {
  TQvlCatalog& catalog = *Q.Catalog();
  // Named for good when the catalog gets it (see Register).
  auto result = std::make_unique<TQvlResultSet>(catalog, u"SimpleResultSet");
  result->SetRights(271);
  auto variables = Parameters ? TQvlSqlVariableList::CreateCopy(*Parameters) : std::make_unique<TQvlSqlVariableList>();
  result->SetVariables(std::move(variables));
  auto defs = std::make_unique<TQvlColumnDefs>();
  TQvlColumnOrigins origins;
  try {
    int16_t rc = BuildColumns(Q, Select, true, *defs, &origins, result->Context());
    if (rc < 0) return rc;
    result->SetSchema(std::move(defs), std::move(origins));
    result->SetAccessors(Q.ShareAccessorSet());
    Q.InitNodes(result->Variables());
    result->PrepareCalculations();
    String order = SortOrder;
    if (!Grouping) {
      rc = ResultOrderText(Services(Q), *result, result->GetAccessorSet(), Q.SqlQuery()->SortOrder(), order);
      if (rc < 0) return rc;
    }
    if (!order.empty()) {
      rc = result->SetSortOrder(order);
      if (rc < 0) return rc;
    }
    rc = result->Open(false);
    if (rc < 0) return rc;
  } catch (const EQvlEngine& e) {
    return Services(Q).SetLastError(e);
  }
  Result = std::move(result);
  return 0;
}

int16_t TQvlQuery::TImpl::SetupSelect(TQvlQuery& Q, TQvlSqlSelectExpression& Select,
                                      TQvlSqlVariableList* Parameters) {
  bool anyAggregated = false;
  for (int32_t i = 0; i < Select.SelectElementCount(); ++i)
    if (Select.GetSelectElement(i)->ScalarExpression()->IsAggregated()) anyAggregated = true;
  // Every plain element of an aggregated list must be grouped.
  TQvlKeptList<TQvlExpression*> plain;
  plain.reserve(static_cast<size_t>(Select.SelectElementCount()));
  for (int32_t i = 0; i < Select.SelectElementCount(); ++i) {
    TQvlExpression* expression = Select.GetSelectElement(i)->ScalarExpression();
    if (!expression->IsAggregated()) plain.push_back(expression);
  }
  if (anyAggregated || Select.GroupByExpressionCount() > 0) {
    for (TQvlExpression* expression : plain) {
      bool grouped = false;
      for (int32_t g = 0; g < Select.GroupByExpressionCount() && !grouped; ++g)
        grouped = CompareTextBuiltIn(expression->SqlText(), Select.GetGroupByExpression(g)->SqlText()) == 0;
      if (!grouped) return Services(Q).SetLastError(kMsgGroupByMismatch, {expression->SqlText()});
    }
  }
  String order;
  if (Select.GroupByExpressionCount() > 0) {
    Q.FQueryType = TQvlQueryType::tqtGrouping;
    for (int32_t g = 0; g < Select.GroupByExpressionCount(); ++g) {
      const String text = Select.GetGroupByExpression(g)->SqlText();
      int32_t position = 0;
      for (size_t p = 0; p < plain.size() && position == 0; ++p)
        if (CompareTextBuiltIn(plain[p]->SqlText(), text) == 0) position = static_cast<int32_t>(p) + 1;
      if (position == 0) return Services(Q).SetLastError(kMsgGroupByMismatch, {text});
      if (!order.empty()) order += u", ";
      order += u"$" + platform::rtl::IntToStr(position);
    }
  } else if (anyAggregated || Select.IsDistinct()) {
    Q.FQueryType = TQvlQueryType::tqtGrouping;
  } else {
    Q.FQueryType = TQvlQueryType::tqtSimple;
  }
  const bool grouping = Q.FQueryType == TQvlQueryType::tqtGrouping;
  std::unique_ptr<TQvlRelation> result;
  int16_t rc = CreateSimpleResultSet(Q, Select, Parameters, grouping, order, result);
  // (Grouping: the group text orders the selected rows; otherwise the
  // ORDER BY list does.)
  if (rc < 0) return rc;
  // Rows that an executor reads itself (a grouping's, a sub-query's) fail
  // its run where a calculated column fails.
  static_cast<TQvlResultSet*>(result.get())->SetRaiseCalculationErrors(grouping || Q.IsSubCommand());
  if (!grouping) {
    Q.FResultSet = result.get();
    static_cast<TQvlResultSet*>(result.get())->SetTopCount(Select.TopCount());
    Q.FUnregisteredResult = std::move(result);
    return 0;
  }
  Q.FIntermediateResultSet = result.get();
  Q.FUnregisteredIntermediate = std::move(result);
  // The table of the groups is made when the result is first used (a run,
  // or a caller asking for the result); its columns are found now, so that
  // a column the table cannot take fails the preparation.
  auto defs = std::make_unique<TQvlColumnDefs>();
  rc = BuildColumns(Q, Select, false, *defs, nullptr);
  if (rc < 0) return rc;
  Q.FPendingResultColumns = std::move(defs);
  return 0;
}

void TQvlQuery::TImpl::AdoptResult(TQvlQuery& Q) {
  Q.FResultSet->Temporary = true;
  Q.SqlQuery()->SetResultSet(Q.FResultSet);
}

int16_t TQvlQuery::TImpl::Register(TQvlQuery& Q, std::unique_ptr<TQvlRelation>& Owned, TQvlRelation*& Relation,
                                   std::unique_ptr<TQvlAccessor>& Holder, const String& Tag) {
  if (Owned == nullptr) return 0;
  TQvlCatalog& catalog = *Q.Catalog();
  // The catalog frees a relation it cannot place, but a parent's sub-query
  // comparison may read this one already: a slot is made free first, and
  // without one the relation stays unregistered (and the run fails).
  for (const bool temporaryOnly : {true, false})
    if (catalog.GetFreeRltnIdx() == 0) catalog.CloseUnneededTables(temporaryOnly, false);
  if (catalog.GetFreeRltnIdx() == 0) return Services(Q).SetLastError(kMsgTooManyTables, {});
  if (auto* result = AsResultSet(Owned.get())) {
    const String built = result->GetName();
    const String name = catalog.CalcTemporaryTableName(built);
    if (name != built) result->SetName(name);
  }
  const int16_t idx = catalog.AddRelation(std::move(Owned));
  if (idx < 0) {
    // Freed with what it owned (the plan of a result set among them).
    Relation = nullptr;
    Q.FQueryPlan = nullptr;
    Q.FFirstRowRecalc = false;
    if (Q.SqlQuery() != nullptr) Q.SqlQuery()->SetResultSet(Q.FResultSet);
    return idx;
  }
  Holder = std::make_unique<TQvlAccessor>(Relation, Tag);
  return 0;
}

int16_t TQvlQuery::RegisterResults() {
  int16_t rc = TImpl::Register(*this, FUnregisteredIntermediate, FIntermediateResultSet, FIntermediateAccessor,
                               u"Statement_IntermediateHolder");
  if (rc >= 0)
    rc = TImpl::Register(*this, FUnregisteredResult, FResultSet, FResultAccessor, u"Statement_ResultSetHolder");
  if (rc < 0 || FPendingResultColumns == nullptr) return rc;
  rc = TImpl::CreateTempTable(*this, u"GroupResultSet", *FPendingResultColumns, FResultSet);
  if (rc < 0) return rc;
  FPendingResultColumns.reset();
  FResultIsTempTable = true;
  TImpl::AdoptResult(*this);
  FResultAccessor = std::make_unique<TQvlAccessor>(FResultSet, u"Statement_ResultSetHolder");
  // The table is made with the index its order is read by, so that a
  // reader who takes the result before the first run reads in that order.
  // (A run that finds it missing makes it, and meets its failure.)
  if (const TQvlSqlSelectExpression* select = TImpl::Select(*this)) {
    const int32_t indexNo = TQvlGroupingSink::Groups(*select) ? TImpl::GroupOrderIndex(*this, *select, *FResultSet)
                                                              : TImpl::DistinctOrderIndex(*this, *FResultSet);
    if (indexNo < 0) return static_cast<int16_t>(indexNo);
  }
  return 0;
}

int16_t TQvlQuery::TImpl::SetupTableReference(TQvlQuery& Q, TQvlSqlTableSimplePrimitive& Primitive) {
  TQvlCatalog& catalog = *Q.Catalog();
  TQvlRelation* relation = catalog.FindRelation(Primitive.InternalName());
  if (relation == nullptr) return Services(Q).SetLastError(kMsgTableNotFound, {Primitive.TableName()});
  const TQvlSqlSortSpecificationList& order = Q.SqlQuery()->SortOrder();
  if (Q.FRequestedCursorType == TQvlCursorType::tctStatic || Q.FRequestedCursorType == TQvlCursorType::tctKeySet) {
    auto result = std::make_unique<TQvlResultSet>(catalog, u"KeySetResult");
    auto defs = std::make_unique<TQvlColumnDefs>();
    TQvlColumnOrigins origins;
    for (int32_t c = 1; c <= relation->GetColumnCount(); ++c) {
      auto def = relation->GetColumnDef(c).Clone();
      def->BaseRltnIdx = relation->RltnIdx();
      def->BaseFieldNo = static_cast<int16_t>(c);
      defs->Add(std::move(def));
      origins.push_back(TQvlColumnOrigin{});
    }
    try {
      result->SetSchema(std::move(defs), std::move(origins));
      TQvlAccessorSet* accessors = Q.OwnAccessorSet();
      result->SetAccessors(Q.ShareAccessorSet());
      if (order.Count() > 0) {
        String text;
        int16_t rc = ResultOrderText(Services(Q), *result, accessors, order, text);
        if (rc >= 0) rc = result->SetSortOrder(text);
        if (rc < 0) return rc;
      }
      auto plan = std::make_unique<TQvlQueryExecutionPlan>(catalog);
      plan->InitFromRelation(accessors, relation->RltnIdx());
      result->SetQueryExecutionPlan(std::move(plan));
      const int16_t rc = result->Open(false);
      if (rc < 0) return rc;
    } catch (const EQvlEngine& e) {
      return Services(Q).SetLastError(e);
    }
    Q.FResultSet = result.get();
    Q.FUnregisteredResult = std::move(result);
    return 0;
  }
  const int16_t idx = catalog.OpenVirtualRelation(catalog.CalcTemporaryTableName(u"TableResultSet"), *relation);
  if (idx <= 0) return idx == 0 ? kResultNoTable : idx;
  TQvlRelation* result = catalog.GetRelation(static_cast<TQvlRltnIdx>(idx));
  Q.FResultSet = result;
  if (order.Count() > 0) {
    Primitive.SetAliasName(Primitive.InternalName());
    Primitive.SetInternalName(result->StdName());
    Q.SqlQuery()->ReplaceAliases();
    std::unique_ptr<TQvlSortDef> sortDef;
    int16_t rc = SortDefFromOrderBy(Services(Q), *result, order, false, sortDef);
    if (rc < 0) {
      Q.FResultSet = nullptr;
      catalog.TryCloseRelation(static_cast<TQvlRltnIdx>(idx), true, true);
      return rc;
    }
    bool reverse = false;
    const TQvlSortNo sortNo = result->FindIndex(
        *sortDef, TQvlIndexFindOptions{TQvlIndexFindOption::tifoCreate, TQvlIndexFindOption::tifoNoReverse}, reverse);
    if (sortNo < 0) {
      Q.FLiveResultIndexNo = kNoLiveIndex;
      return sortNo;
    }
    Q.FLiveResultIndexNo = static_cast<uint8_t>(sortNo);
  }
  return 0;
}

int16_t TQvlQuery::SetupResult(TQvlSqlVariableList* Parameters) {
  int16_t rc = 0;
  if (IsUnion() || IsExcept() || IsIntersect()) {
    try {
      rc = TImpl::SetupSetOperation(*this);
    } catch (const EQvlEngine& e) {
      rc = RecordError(e);
    }
  } else if (TQvlSqlSelectExpression* select = TImpl::Select(*this)) {
    rc = TImpl::SetupSelect(*this, *select, Parameters);
  } else if (IsTableReference()) {
    rc = TImpl::SetupTableReference(
        *this, *static_cast<TQvlSqlTableSimplePrimitive*>(SqlQuery()->TableExpression()->TableTerm()->TablePrimitive()));
  } else {
    auto* simple =
        SimplePrimitiveOf(SqlQuery()->TableExpression()->TableTerm()->TablePrimitive());
    if (simple != nullptr && simple->TableExpression() != nullptr)
      return RecordError(kMsgNotSupported, {String(u"Stand-alone table expression")});
    return RecordError(kMsgUnknownError, {});
  }
  if (rc < 0) return rc;
  if (FResultSet != nullptr) {
    TImpl::AdoptResult(*this);
    // A result set the catalog does not have yet is held once it has it.
    if (FUnregisteredResult == nullptr)
      FResultAccessor = std::make_unique<TQvlAccessor>(FResultSet, u"Statement_ResultSetHolder");
  }
  return 0;
}

// ---- Set operations ----

namespace {

// Merges two column definitions; null when they are not compatible.
std::unique_ptr<TQvlColumnDef> MergeColumns(const TQvlColumnDef& D, const TQvlColumnDef& E) {
  const int16_t d = D.ColumnType();
  const int16_t e = E.ColumnType();
  bool compatible = false;
  switch (d) {
    case kTypeEnum:
      compatible = e == kTypeEnum && D.DataType->SqlName() == E.DataType->SqlName();
      break;
    case kTypeAutoInc:
      compatible = e == 2 || e == 4 || e == kTypeAutoInc || e == kTypeNumber;
      break;
    case kTypeLink:
    case kTypeRelation:
      compatible = true;
      break;
    case kTypeBinary:
      compatible = e == kTypeBinary;
      break;
    default:
      compatible = TQvlDataType::CanConvert(E.DataType, D.DataType, false);
      break;
  }
  if (!compatible) return nullptr;
  const bool nullable = D.Nullable() || E.Nullable();
  const TQvlDataType* merged = nullptr;
  if (IsStringType(d) && IsStringType(e)) {
    const auto* left = static_cast<const TQvlTextColumnDef*>(&D);
    const auto* right = dynamic_cast<const TQvlTextColumnDef*>(&E);
    const int32_t length = std::max(left->MaxLen(), right ? right->MaxLen() : 0);
    merged = TQvlDataType::GetStringType(d, nullable, length, left->CollationName(), 0);
  } else if (d == kTypeFloat && e == kTypeFloat) {
    const auto* left = dynamic_cast<const TQvlNumberColumnDef*>(&D);
    const auto* right = dynamic_cast<const TQvlNumberColumnDef*>(&E);
    const int16_t scale = std::max(left ? left->Scale() : int16_t{0}, right ? right->Scale() : int16_t{0});
    merged = TQvlDataType::GetFloatType(kTypeFloat, nullable, scale, 0);
  } else if (d == kTypeTime && e == kTypeTime) {
    const auto* left = dynamic_cast<const TQvlTimeColumnDef*>(&D);
    const auto* right = dynamic_cast<const TQvlTimeColumnDef*>(&E);
    const int16_t precision =
        std::max(left ? left->Precision() : int16_t{0}, right ? right->Precision() : int16_t{0});
    merged = TQvlDataType::GetDateTimeType(kTypeTime, nullable, precision, 0);
  } else if (d == kTypeAutoInc) {
    merged = TQvlDataType::GetDataType(kTypeNumber, nullable, 0);
  } else if (d == kTypeRelation) {
    merged = TQvlDataType::GetStringType(kTypeWideString, nullable, 255, u"", 0);
  }
  if (merged == nullptr) {
    // The first definition, nullable when either side is: a NULL of the
    // other operand must not turn into a value.
    std::unique_ptr<TQvlColumnDef> def = D.Clone();
    if (nullable && !def->Nullable()) def->SetNullable(true, 0);
    return def;
  }
  auto def = TQvlColumnDef::CreateColumnDef(D.Name, merged, static_cast<uint16_t>(D.Options));
  if (def == nullptr) return D.Clone();
  def->SetNullable(nullable, 0);
  return def;
}

// Both column maps of a set operation (result column k-1 -> operand column).
void ColumnMaps(TQvlRelation& Left, TQvlRelation& Right, const TStringList* Corresponding,
                std::vector<int16_t>& LeftMap, std::vector<int16_t>& RightMap) {
  LeftMap.clear();
  RightMap.clear();
  auto find = [](TQvlRelation& Relation, const String& Name) {
    const int32_t index = Relation.ColumnDefs().Find(Name);
    if (index < 0) throw EQvlEngine(kMsgUnknownIdentifier, platform::rtl::FormatArgs{Name});
    return static_cast<int16_t>(index + 1);
  };
  if (Corresponding == nullptr) {
    if (Left.GetColumnCount() != Right.GetColumnCount())
      throw EQvlEngine(kMsgColumnCountMismatch, platform::rtl::FormatArgs{});
    for (int32_t c = 1; c <= Left.GetColumnCount() && c <= kMaxMapColumns; ++c) {
      LeftMap.push_back(static_cast<int16_t>(c));
      RightMap.push_back(static_cast<int16_t>(c));
    }
  } else if (Corresponding->Count() > 0) {
    for (size_t i = 0; i < Corresponding->Count() && LeftMap.size() < kMaxMapColumns; ++i) {
      LeftMap.push_back(find(Left, (*Corresponding)[i]));
      RightMap.push_back(find(Right, (*Corresponding)[i]));
    }
  } else {
    for (int32_t c = 1; c <= Left.GetColumnCount() && c <= kMaxMapColumns; ++c) {
      LeftMap.push_back(static_cast<int16_t>(c));
      RightMap.push_back(find(Right, Left.GetColumnDef(c).Name));
    }
  }
}

}  // namespace

int16_t TQvlQuery::TImpl::SetupSetOperation(TQvlQuery& Q) {
  TQvlCatalog& catalog = *Q.Catalog();
  TQvlSqlTableExpression& expression = *Q.SqlQuery()->TableExpression();
  TQvlSqlTablePrimitive* leftPrimitive = expression.TableTerm()->TablePrimitive();
  TQvlSqlTablePrimitive* rightPrimitive = nullptr;
  const TStringList* corresponding = nullptr;
  if (expression.TableExpression() != nullptr) {
    rightPrimitive = expression.TableExpression()->TableTerm()->TablePrimitive();
    corresponding = expression.CorrespondingFields();
  } else {
    Q.FQueryType = TQvlQueryType::tqtIntersect;
    rightPrimitive = expression.TableTerm()->TableTerm()->TablePrimitive();
    corresponding = expression.TableTerm()->CorrespondingFields();
  }
  if (Q.IsUnion()) Q.FQueryType = TQvlQueryType::tqtUnion;
  TQvlRelation* left = catalog.FindRelation(leftPrimitive->InternalName());
  TQvlRelation* right = catalog.FindRelation(rightPrimitive->InternalName());
  if (left == nullptr) return Services(Q).SetLastError(kMsgTableNotFound, {leftPrimitive->InternalName()});
  if (right == nullptr) return Services(Q).SetLastError(kMsgTableNotFound, {rightPrimitive->InternalName()});
  Q.FLeftRltnIdx = left->RltnIdx();
  Q.FRightRltnIdx = right->RltnIdx();
  ColumnMaps(*left, *right, corresponding, Q.FLeftMap, Q.FRightMap);
  TQvlColumnDefs defs;
  for (size_t k = 0; k < Q.FLeftMap.size(); ++k) {
    const TQvlColumnDef& d = left->GetColumnDef(Q.FLeftMap[k]);
    const TQvlColumnDef& e = right->GetColumnDef(Q.FRightMap[k]);
    std::unique_ptr<TQvlColumnDef> merged = MergeColumns(d, e);
    if (!merged) {
      merged = MergeColumns(e, d);
      if (merged) merged->Name = d.Name;
    }
    if (!merged)
      throw EQvlEngine(kMsgTypeMismatch, platform::rtl::FormatArgs{d.DataType->SqlName() + u"<->" + e.DataType->SqlName()});
    defs.Add(std::move(merged));
  }
  TQvlRelation* result = nullptr;
  if (const int16_t rc = CreateTempTable(Q, u"SetOpResult", defs, result); rc < 0) return rc;
  Q.FResultSet = result;
  Q.FResultIsTempTable = true;
  const TQvlSqlSortSpecificationList& order = Q.SqlQuery()->SortOrder();
  if (Q.FQueryType == TQvlQueryType::tqtUnion) {
    if (expression.WithDuplicates()) {
      if (order.Count() == 0) return 0;
      std::unique_ptr<TQvlSortDef> sortDef;
      int16_t rc = SortDefFromOrderBy(Services(Q), *result, order, false, sortDef);
      if (rc < 0) return rc;
      bool reverse = false;
      const TQvlSortNo sortNo = result->FindIndex(
          *sortDef, TQvlIndexFindOptions{TQvlIndexFindOption::tifoCreate, TQvlIndexFindOption::tifoNoReverse}, reverse);
      if (sortNo < 0) return sortNo;
      Q.FLiveResultIndexNo = static_cast<uint8_t>(sortNo);
      return 0;
    }
    String levels;
    for (int32_t i = 0; i < order.Count(); ++i) {
      int32_t fieldNo = 0;
      const int16_t rc = OrderColumn(Services(Q), *result, order.GetItem(i)->ColumnNameOrIdx(), fieldNo);
      if (rc < 0) return rc;
      if (!levels.empty()) levels += u",";
      levels += LevelText(fieldNo, !order.GetItem(i)->Asc());
    }
    for (int32_t c = 1; c <= result->GetColumnCount(); ++c) {
      const TQvlColumnDef& def = result->GetColumnDef(c);
      if (!TQvlRelation::CanIndexColumnType(def.ColumnType())) continue;
      if (!levels.empty()) levels += u",";
      levels += LevelText(c, false);
    }
    std::unique_ptr<TQvlSortDef> sortDef;
    int16_t rc = result->CalcIndexDefinition(levels, true, sortDef);
    if (rc < 0) return rc;
    bool reverse = false;
    TQvlSortNo sortNo = result->FindIndex(
        *sortDef, TQvlIndexFindOptions{TQvlIndexFindOption::tifoExact, TQvlIndexFindOption::tifoNoReverse}, reverse);
    if (sortNo < 0) {
      sortNo = result->CreateTempIndex(std::move(sortDef));
      if (sortNo < 0) return sortNo;
    }
    if (order.Count() > 0) Q.FLiveResultIndexNo = static_cast<uint8_t>(sortNo);
    return 0;
  }
  if (order.Count() > 0) {
    std::unique_ptr<TQvlSortDef> sortDef;
    int16_t rc = SortDefFromOrderBy(Services(Q), *result, order, false, sortDef);
    if (rc < 0) return rc;
    bool reverse = false;
    const TQvlSortNo sortNo = result->FindIndex(
        *sortDef, TQvlIndexFindOptions{TQvlIndexFindOption::tifoCreate, TQvlIndexFindOption::tifoNoReverse}, reverse);
    if (sortNo < 0) {
      Q.FLiveResultIndexNo = kNoLiveIndex;
      return sortNo;
    }
    Q.FLiveResultIndexNo = static_cast<uint8_t>(sortNo);
  }
  return 0;
}

int32_t TQvlQuery::TImpl::ExecuteUnion(TQvlQuery& Q) {
  TQvlCatalog& catalog = *Q.Catalog();
  int32_t rc = Q.FResultSet->ClearDat();
  if (rc < 0) return rc;
  std::vector<int16_t> identity(Q.FLeftMap.size());
  for (size_t k = 0; k < identity.size(); ++k) identity[k] = static_cast<int16_t>(k + 1);
  rc = catalog.TransferRelation(Q.FLeftRltnIdx, Q.ResultRltnIdx(), MapVector(Q.FLeftMap, identity), nullptr, true,
                                TQvlProgressFunc());
  if (rc < 0) return rc;
  rc = catalog.TransferRelation(Q.FRightRltnIdx, Q.ResultRltnIdx(), MapVector(Q.FRightMap, identity), nullptr, true,
                                TQvlProgressFunc());
  return rc < 0 ? rc : 0;
}

namespace {

// Index entries (record reference 0, then the key) of one relation,
// ordered by key, for look-ups in one pass.
class TQvlKeyTable {
 public:
  TQvlKeyTable(TQvlRelation& Relation, const TQvlSortDef& Def) : FRelation(Relation), FDef(Def) {}
  std::vector<uint8_t> Key(const uint8_t* Record) {
    std::vector<uint8_t> key(static_cast<size_t>(FDef.Size()));
    FRelation.CalcIndexInfo(Record, FDef, 0, key.data());
    return key;
  }
  void Add(std::vector<uint8_t> Key) { FKeys.push_back(std::move(Key)); }
  void Sort() { std::sort(FKeys.begin(), FKeys.end(), Less()); }
  bool Contains(const std::vector<uint8_t>& Key) { return std::binary_search(FKeys.begin(), FKeys.end(), Key, Less()); }
  // Inserts in order; false when an equal key was there.
  bool Insert(std::vector<uint8_t> Key) {
    auto at = std::lower_bound(FKeys.begin(), FKeys.end(), Key, Less());
    if (at != FKeys.end() && !Less()(Key, *at)) return false;
    FKeys.insert(at, std::move(Key));
    return true;
  }

 private:
  struct TLess {
    TQvlRelation* Relation;
    const TQvlSortDef* Def;
    bool operator()(const std::vector<uint8_t>& X, const std::vector<uint8_t>& Y) const {
      bool unique = true;
      return Relation->IndexLess(X.data(), Y.data(), 0, unique, *Def);
    }
  };
  TLess Less() { return TLess{&FRelation, &FDef}; }
  TQvlRelation& FRelation;
  const TQvlSortDef& FDef;
  std::vector<std::vector<uint8_t>> FKeys;
};

}  // namespace

int32_t TQvlQuery::TImpl::ExecuteExceptIntersect(TQvlQuery& Q, bool Intersect, bool All) {
  TQvlCatalog& catalog = *Q.Catalog();
  TQvlRelation& result = *Q.FResultSet;
  TQvlRelation& left = *catalog.GetRelation(Q.FLeftRltnIdx);
  TQvlRelation& right = *catalog.GetRelation(Q.FRightRltnIdx);
  int32_t rc = result.ClearDat();
  if (rc < 0) return rc;
  // Rows of both operands are compared as rows of the result, in its merged
  // column types: a value of one operand need not fit the other's column
  // (a BIGINT expression against an INTEGER column).
  std::vector<int16_t> identity(Q.FLeftMap.size());
  for (size_t k = 0; k < identity.size(); ++k) identity[k] = static_cast<int16_t>(k + 1);
  std::unique_ptr<TQvlSortDef> resultDef;
  const String levels = IndexableColumnsText(result, identity);
  if (levels.empty() || result.CalcIndexDefinition(levels, false, resultDef) < 0)
    return Services(Q).SetLastError(kMsgNoSuitableIndex, {String(u"Except/Intersect")});
  TQvlKeyTable rightKeys(result, *resultDef);
  TQvlKeyTable seen(result, *resultDef);
  TQvlAccessor leftAccessor(&left, u"Except/Intersect");
  TQvlAccessor rightAccessor(&right, u"Except/Intersect");
  TQvlAccessor rightRow(&result, u"Except/Intersect");
  TQvlAccessor target(&result, u"Except/Intersect");
  const TQvlTransferVector rightToResult = MapVector(Q.FRightMap, identity);
  for (int16_t step = rightAccessor.First(); step >= 0; step = rightAccessor.Next()) {
    rightRow.InitRecord(false);
    if ((rc = rightRow.AssignRecordFrom(rightAccessor, rightToResult, false)) < 0) return rc;
    rightKeys.Add(rightKeys.Key(rightRow.RecordPtr()));
  }
  rightKeys.Sort();
  const TQvlTransferVector leftToResult = MapVector(Q.FLeftMap, identity);
  for (int16_t step = leftAccessor.First(); step >= 0; step = leftAccessor.Next()) {
    if ((rc = target.Append()) < 0) return rc;
    if ((rc = target.AssignRecordFrom(leftAccessor, leftToResult, false)) < 0) {
      target.Cancel();
      return rc;
    }
    std::vector<uint8_t> key = seen.Key(target.RecordPtr());
    const bool found = rightKeys.Contains(key);
    // Without ALL equal rows count once.
    if ((seen.Insert(std::move(key)) || All) && found == Intersect) {
      result.SetAutoNum(target.RecordPtr());
      if ((rc = target.Post()) < 0) return rc;
    } else {
      target.Cancel();
    }
  }
  return 0;
}

// ---- Join planning ----

void TQvlQuery::TImpl::PlanJoins(TQvlQuery& Q, TQvlSqlSelectExpression& Select) {
  auto* resultSet =
      AsResultSet(Q.FQueryType == TQvlQueryType::tqtGrouping ? Q.FIntermediateResultSet : Q.FResultSet);
  if (resultSet == nullptr) return;
  TQvlAccessorSet* accessors = resultSet->GetAccessorSet();
  TQvlJoinPlanner planner(*Q.Catalog(), *accessors, Q.Context());
  std::unique_ptr<TQvlQueryExecutionPlan> plan = planner.Plan(Select, Q.SqlQuery());
  // Rows of one relation found along an index whose levels are the sort
  // order come in that order: the result keeps them as found. Without
  // a range the pass walks that index; a range on another index keeps the
  // sort.
  const TQvlIndexNo rangeIndexNo = planner.RangeIndexNo();
  bool inOrder = false;
  if (Q.FQueryType == TQvlQueryType::tqtSimple && accessors->AccessorCount() == 1 && accessors->GetAccessorAt(0)) {
    const TQvlIndexNo ordered = resultSet->IndexInSortOrder();
    if (ordered >= 0 && (rangeIndexNo < 0 || rangeIndexNo == ordered)) {
      if (rangeIndexNo < 0) plan->SetIndex(accessors->GetAccessorAt(0)->RltnIdx(), ordered);
      inOrder = true;
    }
  }
  resultSet->SetRowsInSortOrder(inOrder);
  Q.FQueryPlan = plan.get();
  resultSet->SetQueryExecutionPlan(std::move(plan));
}

int16_t TQvlQuery::InitExecution() {
  FFirstRowRecalc = false;
  FFirstRowChecked = false;
  int16_t rc = TQvlCommand::InitExecution();
  if (rc < 0) return rc;
  if (FQueryType != TQvlQueryType::tqtSimple && FQueryType != TQvlQueryType::tqtGrouping) return rc;
  TQvlSqlSelectExpression* select = TImpl::Select(*this);
  if (select == nullptr) return rc;
  try {
    TImpl::PlanJoins(*this, *select);
  } catch (const EQvlEngine& e) {
    return RecordError(e);
  }
  // A run of a plain select does nothing besides its fill but run its
  // sub-commands (correlated ones excepted) and full-text searches. (Its
  // full-text conditions are looked for at the first ask: only a parent's
  // comparison asks.)
  auto* result = AsResultSet(FResultSet);
  bool plain = FQueryType == TQvlQueryType::tqtSimple && FQueryPlan != nullptr && result != nullptr &&
               result->GetNativeSortDef().LevelCount == 0;
  for (int32_t i = 0; plain && i < GetSubCommandCount(); ++i) {
    const TQvlQuery* sub = QueryOf(GetSubCommand(i));
    plain = sub != nullptr && sub->IsCorrelated();
  }
  FFirstRowRecalc = plain;
  return rc;
}

// Under the read locks its parent's run holds: the plan's first row only,
// without the sub-commands (all correlated: their comparisons compute them
// when they need them) or the fill's other work.
bool TQvlQuery::RecalcFirstRow() {
  if (!FFirstRowRecalc) return false;
  if (!FFirstRowChecked) {
    FFirstRowChecked = true;
    FFirstRowRecalc = SqlQuery()->FullTextSearchConditionCount() == 0;
    if (!FFirstRowRecalc) return false;
  }
  TQvlServices& services = Catalog()->Services();
  services.ClearLastError();
  if (static_cast<TQvlResultSet*>(FResultSet)->RecalcFirstRow() < 0) RaiseRecalcFailure(services);
  return true;
}

// ---- Execution ----

namespace {

// A grouping or DISTINCT table holds the few rows of the last run. Emptying
// it through ClearDat rebuilds its index files on disk every run; deleting
// its rows from the last one keeps the files open and moves no record.
constexpr int32_t kRowWiseEmptyLimit = 4096;

// The number of Table's index called Name, -1 when none; nothing recorded.
int16_t IndexNamed(TQvlRelation& Table, const String& Name) {
  for (int16_t n = Table.FirstIndexNo(); n >= 0 && n <= Table.LastIndexNo(); ++n) {
    const TQvlIndexFile* file = Table.GetIndexFile(static_cast<TQvlIndexNo>(n));
    if (file != nullptr && file->IsSameName(Name)) return n;
  }
  return -1;
}

int32_t EmptyResultTable(TQvlRelation& Table) {
  const int32_t count = Table.GetRecordCount();
  if (count == 0) return 0;
  if (count > kRowWiseEmptyLimit) return Table.ClearDat();
  TQvlAccessor eraser(&Table, u"ResultSet");
  for (int32_t recNo = Table.GetLastRecordNo(); recNo > 0; recNo = Table.GetLastRecordNo()) {
    int32_t rc = eraser.GotoRecord(recNo);
    if (rc >= 0) rc = eraser.DeleteRecord();
    if (rc < 0) return rc;
  }
  return count;
}

}  // namespace

int16_t TQvlQuery::TImpl::EmitGroup(TQvlQuery&, TQvlSqlSelectExpression& Select, TQvlAccessor& Target) {
  // HAVING reads the group's values, not its row: a group it refuses is
  // left before its row is composed (whose columns may fail for it).
  if (Select.HavingCondition() != nullptr && !Select.HavingCondition()->Evaluate()) return 0;
  int16_t rc = Target.Append();
  if (rc < 0) return rc;
  TQvlRelation& table = *Target.Relation();
  TQvlDataValue value;
  for (int32_t i = 0; i < Select.SelectElementCount(); ++i) {
    const TQvlColumnDef& def = table.GetColumnDef(i + 1);
    if (IsLongType(def.ColumnType())) continue;
    TQvlExpression& expression = *Select.GetSelectElement(i)->ScalarExpression();
    TQvlRltnIdxSet used;
    expression.Calculate(value, used);
    rc = Target.SetValue(static_cast<int16_t>(i + 1), value, *expression.DataType());
    expression.DataType()->DoneValue(value);
    if (rc < 0) {
      Target.Cancel();
      return rc;
    }
  }
  table.BerechneFormeln(Target.RecordPtr(), TQvlCalculationPurposes{TQvlCalculationPurpose::clpAppending,
                                                                     TQvlCalculationPurpose::clpUpdating});
  rc = Target.Post();
  return rc < 0 ? rc : 0;
}

int32_t TQvlQuery::TImpl::RestrictToTop(TQvlQuery& Q, TQvlRelation& Table, TQvlIndexNo IndexNo, int32_t Top) {
  std::vector<int32_t> kept;
  {
    TQvlAccessor sorted(&Table, u"ResultSet");
    sorted.SetAccess(TQvlAccessType::tatIndex, IndexNo, false);
    for (int16_t step = sorted.First(); step >= 0 && static_cast<int32_t>(kept.size()) < Top; step = sorted.Next())
      kept.push_back(sorted.RecordNo());
    sorted.SetAccess(kNativeSortNo, false);
  }
  const int16_t restricted = IndexNamed(Table, kRestrictedIndexName);
  if (restricted < 0) return kResultGroupingFailed;
  const int16_t rc = Table.RestrictIndex(static_cast<TQvlIndexNo>(restricted), kept);
  if (rc < 0) return rc;
  Q.FLiveResultIndexNo = static_cast<uint8_t>(restricted);
  Q.FResultRestricted = true;
  return 0;
}

int16_t TQvlQuery::TImpl::GroupOrderIndex(TQvlQuery& Q, const TQvlSqlSelectExpression& Select,
                                          TQvlRelation& Table) {
  // The index made with the table, found by its number, else made (or,
  // made before, found by its name).
  const TQvlIndexFile* made = Q.FOrderIndexNo >= 0 ? Table.GetIndexFile(Q.FOrderIndexNo) : nullptr;
  int16_t indexNo = made != nullptr && made->IsSameName(Table.Name()) ? Q.FOrderIndexNo : int16_t{-1};
  if (indexNo < 0) {
    String indexLevels;
    if (const int16_t rc = ResultOrderText(Services(Q), Table, nullptr, Q.SqlQuery()->SortOrder(), indexLevels);
        rc < 0) {
      return rc;
    }
    if (indexLevels.empty()) indexLevels = u"$1";
    indexNo = Table.CreateIndex(Table.Name(), indexLevels, false, Table.GetCapacity(), TQvlProgressFunc());
    // The restricted index may have taken place 0.
    if (indexNo == kResultIndexOpen) indexNo = std::max<int16_t>(IndexNamed(Table, Table.Name()), 0);
    if (indexNo < 0) return kResultGroupingFailed;
  }
  Q.FOrderIndexNo = indexNo;
  Q.FLiveResultIndexNo = static_cast<uint8_t>(indexNo);
  if (Select.TopCount() <= 0 || Q.SqlQuery()->SortOrder().Count() == 0) return indexNo;
  if (IndexNamed(Table, kRestrictedIndexName) < 0) {
    const TQvlIndexFile* file = Table.CheckIndexOpen(static_cast<TQvlIndexNo>(indexNo), false)
                                    ? Table.GetIndexFile(static_cast<TQvlIndexNo>(indexNo))
                                    : nullptr;
    if (file == nullptr || file->IndexDef() == nullptr) return kResultGroupingFailed;
    TQvlSortDef def(*file->IndexDef());
    def.SetName(kRestrictedIndexName);
    const int16_t restricted = Table.CreateIndex(def, Table.GetCapacity(), TQvlProgressFunc());
    if (restricted < 0) return restricted;
    // The restricted index comes first: the result's live index is 0.
    Table.MoveIndex(static_cast<TQvlIndexNo>(restricted), 0);
    indexNo = IndexNamed(Table, Table.Name());
    if (indexNo < 0) return kResultGroupingFailed;
    Q.FOrderIndexNo = indexNo;
  }
  Q.FLiveResultIndexNo = 0;
  return indexNo;
}

int32_t TQvlQuery::TImpl::ExecuteGrouping(TQvlQuery& Q, TQvlSqlSelectExpression& Select,
                                          TQvlGroupingSink& Groups) {
  TQvlRelation& intermediate = *Q.FIntermediateResultSet;
  TQvlRelation& table = *Q.FResultSet;
  TQvlServices& services = Services(Q);
  // Group key over the intermediate rows.
  String groupText;
  for (int32_t g = 0; g < Select.GroupByExpressionCount(); ++g) {
    TQvlExpression* expression = Select.GetGroupByExpression(g);
    int32_t position = 0;
    for (int32_t i = 0, p = 0; i < Select.SelectElementCount() && position == 0; ++i) {
      TQvlExpression* element = Select.GetSelectElement(i)->ScalarExpression();
      if (element->IsAggregated()) continue;
      ++p;
      if (CompareTextBuiltIn(element->SqlText(), expression->SqlText()) == 0) position = p;
    }
    if (!groupText.empty()) groupText += u", ";
    groupText += u"$" + platform::rtl::IntToStr(position);
  }
  std::unique_ptr<TQvlSortDef> keyDef;
  if (!groupText.empty() && intermediate.CalcIndexDefinition(groupText, false, keyDef) < 0)
    return kResultGroupingFailed;
  // The restricted index of a run before lacks the rows beyond its TOP,
  // which a row-wise delete would look for in it.
  const bool restrictedRows = table.GetRecordCount() > 0 && IndexNamed(table, kRestrictedIndexName) >= 0;
  Q.FResultRestricted = false;
  if ((restrictedRows ? table.ClearDat() : EmptyResultTable(table)) < 0) return kResultGroupingFailed;
  const int16_t indexNo = GroupOrderIndex(Q, Select, table);
  if (indexNo < 0) return kResultGroupingFailed;
  if (intermediate.WaitRead() < 0) return kResultNoReadLock;
  int32_t result = indexNo;
  const int32_t top = Select.TopCount();
  const bool ordered = Q.SqlQuery()->SortOrder().Count() > 0;
  try {
    Groups.RaiseFailure();
    auto accumulateAll = [&] {
      for (TQvlFunction* function : Groups.Functions()) function->CalcAggregations();
    };
    TQvlAccessor reader(&intermediate, u"Grouping");
    TQvlAccessor target(&table, u"ResultSet");
    const size_t keySize = keyDef ? static_cast<size_t>(keyDef->Size()) : 0;
    std::vector<uint8_t> previousKey(keySize);
    std::vector<uint8_t> key(keySize);
    auto computeKey = [&](std::vector<uint8_t>& Key) {
      if (keyDef) intermediate.CalcIndexInfo(reader.RecordPtr(), *keyDef, reader.RecordNo(), Key.data());
    };
    // Reading a row of the intermediate relation puts the base accessors,
    // which the expressions read, on that row.
    auto readRow = [&reader] { reader.RecordPtr(); };
    auto topReached = [&] { return top > 0 && !ordered && table.GetRecordCount() >= top; };
    auto emit = [&]() -> bool {
      const int16_t rc = EmitGroup(Q, Select, target);
      if (rc < 0) {
        result = kResultGroupingFailed;
        return false;
      }
      return true;
    };
    // The fill's last group still has its values lent to the functions.
    Groups.Settle();
    auto* rows = AsResultSet(&intermediate);
    // The fill kept the groups, folded while it found their rows.
    const bool groupRows = rows != nullptr && rows->RowGroup(1) >= 0;
    if (!groupRows) Groups.ResetFunctions();
    int16_t step = reader.First();
    if (groupRows) {
      // One row per group, its last, in key order: emitted with the
      // group's values, as after a pass over the group's sorted rows.
      for (int32_t row = 1; row <= rows->GetRecordCount(); ++row) {
        if (!rows->PositionOnRow(row)) {
          reader.GotoRecord(row);
          readRow();
        }
        Groups.Lend(rows->RowGroup(row));
        if (!emit() || topReached()) break;
      }
      Groups.Settle();
    } else if (step < 0) {
      if (Select.GroupByExpressionCount() == 0) emit();
    } else {
      readRow();
      accumulateAll();
      computeKey(previousKey);
      bool stopped = false;
      while (!stopped && reader.Next() >= 0) {
        readRow();
        computeKey(key);
        if (keyDef && !intermediate.IsSameIndexKey(key.data(), previousKey.data(), *keyDef)) {
          reader.Prior();
          readRow();
          if (!emit()) {
            stopped = true;
            break;
          }
          if (topReached()) {
            stopped = true;
            break;
          }
          reader.Next();
          readRow();
          Groups.ResetFunctions();
        }
        accumulateAll();
        std::swap(previousKey, key);
      }
      if (!stopped && !topReached()) {
        reader.Last();
        readRow();
        emit();
      }
    }
    if (result >= 0 && top > 0 && ordered) result = RestrictToTop(Q, table, static_cast<TQvlIndexNo>(indexNo), top);
  } catch (const EQvlEngine& e) {
    services.SetLastError(e);
    result = kResultGroupingFailed;
  } catch (const platform::rtl::Exception& e) {
    services.SetLastError(kMsgUnknownError, {e.Message()});
    result = kResultGroupingFailed;
  }
  table.Flush(true);
  intermediate.EndRead();
  return result;
}

int32_t TQvlQuery::TImpl::DistinctOrderIndex(TQvlQuery& Q, TQvlRelation& Table) {
  // Made with the table: the table holds no other index.
  if (Q.FOrderIndexNo >= 0 && Table.GetIndexFile(Q.FOrderIndexNo) != nullptr) {
    Q.FLiveResultIndexNo = static_cast<uint8_t>(Q.FOrderIndexNo);
    return Q.FOrderIndexNo;
  }
  TQvlServices& services = Services(Q);
  std::vector<bool> used(static_cast<size_t>(Table.GetColumnCount()) + 1, false);
  const TQvlSqlSortSpecificationList& order = Q.SqlQuery()->SortOrder();
  int16_t failure = 0;
  String levels;
  int32_t levelCount = 0;
  auto addLevel = [&](int32_t FieldNo, bool Descending) {
    if (levelCount >= kQvlMaxSortLevels) return;
    if (!levels.empty()) levels += u", ";
    levels += LevelText(FieldNo, Descending);
    ++levelCount;
    used[static_cast<size_t>(FieldNo)] = true;
  };
  for (int32_t i = 0; i < order.Count(); ++i) {
    const TQvlSqlSortSpecification& item = *order.GetItem(i);
    const int32_t fieldNo = ResultColumnOf(Table, nullptr, item.ColumnNameOrIdx());
    if (fieldNo < 1) return services.SetLastError(kMsgUnknownIdentifier, {item.ColumnNameOrIdx()});
    if (const int16_t rc = RefuseUnsortable(services, Table, fieldNo, item.ColumnNameOrIdx()); rc < 0) {
      failure = rc;
      continue;
    }
    addLevel(fieldNo, !item.Asc());
  }
  for (int32_t c = 1; c <= Table.GetColumnCount(); ++c)
    if (!used[static_cast<size_t>(c)] && TQvlRelation::CanIndexColumnType(Table.GetColumnDef(c).ColumnType()))
      addLevel(c, false);
  if (failure < 0) return failure;
  std::unique_ptr<TQvlSortDef> def;
  if (const int32_t rc = Table.CalcIndexDefinition(levels, true, def); rc < 0) return rc;
  // A run again (a correlated sub-query's, once per outer row) takes the
  // index made before instead of adding one each time.
  bool reverse = false;
  TQvlSortNo indexNo = Table.FindIndex(
      *def, TQvlIndexFindOptions{TQvlIndexFindOption::tifoExact, TQvlIndexFindOption::tifoNoReverse}, reverse);
  if (indexNo < 0) indexNo = Table.CreateTempIndex(std::move(def));
  if (indexNo < 0) return indexNo;
  Q.FOrderIndexNo = static_cast<int16_t>(indexNo);
  Q.FLiveResultIndexNo = static_cast<uint8_t>(indexNo);
  return indexNo;
}

int32_t TQvlQuery::TImpl::ExecuteDistinct(TQvlQuery& Q, TQvlSqlSelectExpression& Select) {
  TQvlRelation& intermediate = *Q.FIntermediateResultSet;
  TQvlRelation& table = *Q.FResultSet;
  TQvlServices& services = Services(Q);
  int32_t rc = EmptyResultTable(table);
  if (rc < 0) return rc;
  if ((rc = DistinctOrderIndex(Q, table)) < 0) return rc;
  try {
    TQvlAccessor reader(&intermediate, u"IntermediateResult");
    TQvlAccessor target(&table, u"ResultSet");
    TQvlDataValue value;
    // The records already posted or refused: a record equal to one of them
    // byte for byte has the same key, which the unique index refuses, so
    // it is dropped without asking the index.
    std::unordered_set<std::string> seen;
    const size_t recordSize = static_cast<size_t>(std::max(table.RecordSize(), 0));
    // Without long or record-id columns a new record is the same blank
    // filled with the row's values: composed in a scratch copy first, a
    // record already seen is dropped without an append. Every append
    // checks that it still starts from that blank.
    bool precheck = true;
    for (int32_t c = 1; c <= table.GetColumnCount() && precheck; ++c) {
      const int16_t type = table.GetColumnDef(c).ColumnType();
      precheck = !IsLongType(type) && type != kQvlTypeRecordId;
    }
    std::string blank;
    std::string scratch;
    auto composeScratch = [&]() -> bool {
      scratch = blank;
      auto* bytes = reinterpret_cast<uint8_t*>(scratch.data());
      for (int32_t i = 0; i < Select.SelectElementCount(); ++i) {
        TQvlExpression& expression = *Select.GetSelectElement(i)->ScalarExpression();
        TQvlRltnIdxSet usedRelations;
        expression.Calculate(value, usedRelations);
        int16_t set = -1;
        try {
          set = table.SetValue(bytes, static_cast<int16_t>(i + 1), value, *expression.DataType());
        } catch (const EQvlEngine&) {
          // The append below meets the same failure and reports it.
        }
        expression.DataType()->DoneValue(value);
        if (set < 0) return false;
      }
      return true;
    };
    auto* rows = AsResultSet(&intermediate);
    for (int16_t step = reader.First(); step >= 0; step = reader.Next()) {
      // The expressions read the base records: the row's base accessors are
      // put on it, its own record is not composed (reading it would).
      if (rows == nullptr || !rows->PositionOnRow(reader.RecordNo())) reader.RecordPtr();
      // Without aggregates every row is its own group: HAVING (an ALL or
      // ANY sub-query's test among them) keeps or drops the row.
      if (Select.HavingCondition() != nullptr && !Select.HavingCondition()->Evaluate()) continue;
      const bool composed = precheck && !blank.empty() && composeScratch();
      if (composed && seen.contains(scratch)) continue;
      if ((rc = target.Append()) < 0) return rc;
      if (precheck) {
        const std::string fresh(reinterpret_cast<const char*>(target.RecordPtr()), recordSize);
        if (blank.empty()) {
          blank = fresh;
        } else if (fresh != blank) {
          precheck = false;
        }
      }
      // The scratch record is the new record with the row's values set:
      // taken as it is instead of calculating them again.
      if (composed && precheck) std::memcpy(target.RecordPtr(), scratch.data(), recordSize);
      for (int32_t i = 0; !(composed && precheck) && i < Select.SelectElementCount(); ++i) {
        TQvlExpression& expression = *Select.GetSelectElement(i)->ScalarExpression();
        if (IsLongType(table.GetColumnDef(i + 1).ColumnType())) continue;
        TQvlRltnIdxSet usedRelations;
        expression.Calculate(value, usedRelations);
        rc = target.SetValue(static_cast<int16_t>(i + 1), value, *expression.DataType());
        expression.DataType()->DoneValue(value);
        if (rc < 0) {
          target.Cancel();
          return rc;
        }
      }
      std::string bytes(reinterpret_cast<const char*>(target.RecordPtr()), recordSize);
      if (seen.contains(bytes)) {
        target.Cancel();
        continue;
      }
      rc = target.Post();
      if (rc == kResultDuplicate) {
        target.Cancel();
        seen.insert(std::move(bytes));
        continue;
      }
      if (rc < 0) return rc;
      seen.insert(std::move(bytes));
    }
  } catch (const EQvlEngine& e) {
    return services.SetLastError(e);
  } catch (const platform::rtl::Exception& e) {
    return services.SetLastError(kMsgUnknownError, {e.Message()});
  }
  return 0;
}

int32_t TQvlQuery::TImpl::FillResult(TQvlQuery& Q, TQvlSqlSelectExpression& Select, TQvlResultSet& Fill,
                                     TQvlGroupingSink* Grouping) {
  const int32_t rc = Q.ExecuteFulltextSearches(Select.SearchCondition());
  return rc < 0 ? rc : Fill.Recalc(Grouping);
}

int32_t TQvlQuery::Execute() {
  int32_t rc = TQvlCommand::Execute();
  if (rc >= 0) rc = RegisterResults();
  if (rc < 0) return rc;
  TQvlSqlTableExpression& expression = *SqlQuery()->TableExpression();
  if (IsUnion()) {
    rc = TImpl::ExecuteUnion(*this);
  } else if (IsIntersect()) {
    rc = TImpl::ExecuteExceptIntersect(*this, true, expression.TableTerm()->WithDuplicates());
  } else if (IsExcept()) {
    rc = TImpl::ExecuteExceptIntersect(*this, false, expression.WithDuplicates());
  } else if (TQvlSqlSelectExpression* select = TImpl::Select(*this)) {
    const bool grouping = FQueryType == TQvlQueryType::tqtGrouping;
    auto* fill = AsResultSet(grouping ? FIntermediateResultSet : FResultSet);
    if (fill == nullptr || (grouping && FResultSet == nullptr)) return kResultGroupingFailed;
    if (grouping) {
      // The intermediate rows, of which the grouping keeps what it reads,
      // then the groups or the distinct rows.
      TQvlGroupingSink groups(*select, fill->GetNativeSortDef().LevelCount > 0,
                              SqlQuery()->OuterReferenceCount() > 0);
      rc = TImpl::FillResult(*this, *select, *fill, &groups);
      if (rc >= 0)
        rc = groups.Grouped() ? TImpl::ExecuteGrouping(*this, *select, groups) : TImpl::ExecuteDistinct(*this, *select);
    } else {
      rc = TImpl::FillResult(*this, *select, *fill, nullptr);
    }
  } else if (IsTableReference()) {
    if (auto* result = AsResultSet(FResultSet)) rc = result->Recalc();
  }
  // The result is fresh.
  if (rc >= 0) SqlQuery()->ClearMustRecalc();
  return rc;
}

void TQvlQuery::SetResultAccess(TQvlAccessor& Accessor) const {
  if (FResultRestricted) Accessor.SetAccess(TQvlAccessType::tatIndex, FLiveResultIndexNo, false);
}

void TQvlQuery::Unprepare() {
  TQvlCatalog& catalog = *Catalog();
  const bool opened = FTablesOpened || FSubCommands != nullptr;
  // Result sets the catalog never got: no one else knows them.
  if (FUnregisteredIntermediate != nullptr) FIntermediateResultSet = nullptr;
  if (FUnregisteredResult != nullptr) FResultSet = nullptr;
  FUnregisteredIntermediate.reset();
  FUnregisteredResult.reset();
  if (FIntermediateResultSet != nullptr || FResultSet != nullptr) {
    FIntermediateAccessor.reset();
    FResultAccessor.reset();
    // A result a cursor still reads outlives this preparation: it keeps
    // nothing of the executor or of the parsed statement.
    for (TQvlRelation* relation : {FIntermediateResultSet, FResultSet})
      if (auto* result = AsResultSet(relation)) result->Detach();
    if (FIntermediateResultSet != nullptr) catalog.TryCloseRelation(FIntermediateResultSet->RltnIdx(), true, true);
    if (FResultSet != nullptr && catalog.GetRelation(FResultSet->RltnIdx()) == FResultSet)
      catalog.TryCloseRelation(FResultSet->RltnIdx(), true, true);
    FIntermediateResultSet = nullptr;
    FResultSet = nullptr;
  }
  if (SqlQuery() != nullptr) SqlQuery()->SetResultSet(nullptr);
  FPendingResultColumns.reset();
  TQvlCommand::Unprepare();
  // The catalog is swept once per statement: a sub-query of a query leaves
  // its temporaries to its parent's sweep, which follows its own unprepare.
  const bool parentSweeps = SqlQuery() != nullptr && dynamic_cast<TQvlSqlQuery*>(SqlQuery()->ParentCommand());
  if (opened && !parentSweeps) catalog.CloseUnneededTables(true, false);
  FTablesOpened = false;
  UsedRelations().reset();
  FQueryType = TQvlQueryType::tqtDirect;
  FLiveResultIndexNo = kNoLiveIndex;
  FOrderIndexNo = -1;
  FResultRestricted = false;
  FLeftMap.clear();
  FRightMap.clear();
  FIndexlessOperands.reset();
  FResultIsTempTable = false;
  FPendingVariables.reset();
  FQueryPlan = nullptr;
  FFirstRowRecalc = false;
  FFirstRowChecked = false;
}

void TQvlQuery::GetTouchedRelations(TQvlTouchedRelations& Relations) {
  TQvlCommand::GetTouchedRelations(Relations);
  // A run is a use of the results: the groups' table, which it writes, is
  // made before the locks are taken (a failure is the run's to report).
  RegisterResults();
  // A correlated query reads its tables while its parent runs: they are
  // read-locked like every other query's.
  for (TQvlRltnIdx idx = 1; idx <= kMaxRltnIdx; ++idx)
    if (UsedRelations().test(static_cast<size_t>(idx))) Relations.AddRead(idx);
  for (TQvlRltnIdx idx = 1; idx <= kMaxRltnIdx; ++idx)
    if (FIndexlessOperands.test(static_cast<size_t>(idx))) Relations.AddWrite(idx);
  if (FResultIsTempTable && FResultSet != nullptr) Relations.AddWrite(FResultSet->RltnIdx());
}

}  // namespace engine
