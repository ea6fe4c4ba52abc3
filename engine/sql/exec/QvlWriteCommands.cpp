// INSERT, UPDATE and DELETE executors: the target opened with its accessor,
// sub-queries split off and bound, rows written one at a time.
#include "engine/sql/exec/QvlWriteCommands.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <set>
#include <typeinfo>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/sql/pl/QplContext.h"
#include "engine/sql/plan/QplDatabase.h"
#include "engine/sql/plan/QvlResultSet.h"
#include "engine/sql/tree/QvlExpression.h"
#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/sql/tree/QvlSqlDataCommands.h"
#include "engine/sql/tree/QvlSqlQuery.h"
#include "engine/sql/tree/QvlSqlSubQueryComparison.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/relation/QvlAliasRelation.h"
#include "engine/tables/relation/QvlRelation.h"
#include "engine/tables/table/QvlBaseTable.h"

namespace engine {

namespace {

// Results of the write executors.
constexpr int16_t kTargetNotOpen = -1;
constexpr int16_t kUnknownColumn = -10;
constexpr int16_t kRowNotWritten = -25;
constexpr int16_t kRowNotEditable = -31;
constexpr int16_t kDeleteFailed = -60;
constexpr int16_t kColumnsDoNotFit = -64;
constexpr char16_t kSplitSourceName[] = u"SplitQuery";
constexpr char16_t kUpdateParentTag[] = u"UpdateParent_Access";
constexpr char16_t kInsertSourceTag[] = u"InsertCommand_Source";
constexpr char16_t kSetValueLabel[] = u"SetValue";

// Opens the target of a write executor and creates its context with the
// accessor "WriteCommand_Base" over it: 0 or a negative result. Names from
// a statement name tables of the database only.
int16_t OpenWriteTarget(TQvlWriteCommand& Command) {
  Command.SetNamedTarget(nullptr);
  TQvlCatalog& catalog = *Command.Catalog();
  const String& name = Command.SqlCommand()->TableName();
  if (!TQvlCatalog::IsPlainTableName(name)) return Command.RecordError(kMsgFileNotFound, {name});
  const int16_t rltnIdx = catalog.TryOpenTable(name, String(), kQvlRightsAccess, true, true);
  if (rltnIdx < 0) return rltnIdx;
  if (rltnIdx == 0) return kTargetNotOpen;
  std::shared_ptr<TQvlAccessorSet> accessors = TQvlCommand::NewAccessorSet(&catalog);
  accessors->AddAccessor(std::make_unique<TQvlAccessor>(catalog.GetRelation(rltnIdx), kQvlWriteCommandBaseTag));
  Command.CreateContext(std::move(accessors));
  return 0;
}

// The target's accessor: the first of the context (the primary one).
TQvlAccessor* TargetAccessor(const TQvlCommand& Command) {
  TQplContext* context = Command.Context();
  TQvlAccessorSet* accessors = context != nullptr ? context->Accessors() : nullptr;
  return accessors != nullptr ? accessors->PrimaryAccessor() : nullptr;
}

bool TargetIsOpen(const TQvlCommand& Command) {
  const TQvlAccessor* accessor = TargetAccessor(Command);
  return accessor != nullptr && accessor->Relation() != nullptr && accessor->Relation()->Active();
}

// The target found by name is written. The open target stands for its
// name while the catalog holds it in its slot (a name is open once), which
// spares the search through the catalog per execution; the statement's own
// target name (OwnName) is compared with it once per preparation.
void AddWriteTarget(TQvlWriteCommand& Command, const String& Name, TQvlTouchedRelations& Relations,
                    bool OwnName = true) {
  if (const TQvlAccessor* target = TargetAccessor(Command); target != nullptr) {
    TQvlRelation* relation = target->Relation();
    const TQvlRltnIdx open = relation != nullptr ? relation->RltnIdx() : 0;
    if (open > 0 && Command.Catalog()->GetRelation(open) == relation && relation->Active()) {
      const bool named = OwnName && Command.NamedTarget() == relation;
      if (named || relation->IsSameTableName(Name)) {
        if (OwnName) Command.SetNamedTarget(relation);
        Relations.AddWrite(open);
        return;
      }
    }
  }
  const TQvlRltnIdx rltnIdx = Command.Catalog()->FindRltnIdx(Name);
  if (rltnIdx > 0) Relations.AddWrite(rltnIdx);
}

TQvlQuery* SubQuery(const TQvlCommand& Command, int32_t Index) {
  return QueryOf(Command.GetSubCommand(Index));
}

TQvlRelation* SubResult(const TQvlCommand& Command, int32_t Index) {
  TQvlQuery* query = SubQuery(Command, Index);
  if (query == nullptr) return nullptr;
  const TQvlRltnIdx rltnIdx = query->ResultRltnIdx();
  return rltnIdx > 0 ? Command.Catalog()->GetRelation(rltnIdx) : nullptr;
}

// Runs the sub-commands of a write executor (the base behaviour); an engine
// error among them is recorded and gives minus its code.
int32_t RunSubCommands(TQvlCommand& Command) {
  try {
    return Command.TQvlCommand::Execute();
  } catch (const EQvlEngine& e) {
    return Command.RecordError(e);
  }
}

// Copies a value between columns: directly for equal types, else through
// its text. 0, or the negative answer of reading or writing it (a value
// that cannot be read or taken is no NULL). A text longer than a bounded
// target column holds raises engine error 81 rather than be cut.
int16_t CopyValue(TQvlAccessor& Source, int16_t FromColumn, TQvlAccessor& Target, int16_t ToColumn) {
  const int16_t toType = Target.Relation()->GetDataType(ToColumn);
  const TQvlDataType* targetType = Target.GetDataType(ToColumn);
  if (toType == kQvlTypeWideString || toType == kQvlTypeWideMemo) {
    String text;
    const int16_t rc = Source.GetAsString(FromColumn, text);
    if (rc < 0) return rc;
    CheckTextLength(targetType, static_cast<int64_t>(text.size()));
    return std::min<int16_t>(Target.SetAsStringW(ToColumn, text, false), 0);
  }
  if (toType == Source.Relation()->GetDataType(FromColumn)) {
    // A string is read as its own column holds it, which may be longer.
    const TQvlDataType& type = toType == kQvlTypeString ? *Source.GetDataType(FromColumn) : *targetType;
    TQvlOwnedValue value(type);
    const int16_t rc = Source.GetValue(FromColumn, value.Value(), type);
    if (rc < 0) return rc;
    CheckTextFits(targetType, value.Value(), &type);
    return std::min<int16_t>(Target.SetValue(ToColumn, value.Value(), type), 0);
  }
  AnsiString text;
  const int16_t rc = Source.GetAsString(FromColumn, text);
  if (rc < 0) return rc;
  CheckTextLength(targetType, static_cast<int64_t>(text.size()));
  return std::min<int16_t>(Target.SetAsStringA(ToColumn, text, false), 0);
}

// The value of a SET sub-query is read by the name of its result's first
// column: an unlabelled expression gets a name that is an identifier.
void LabelFirstColumn(TQvlSqlQuery& Query) {
  TQvlSqlTableExpression* expression = Query.TableExpression();
  TQvlSqlTableTerm* term = expression != nullptr ? expression->TableTerm() : nullptr;
  auto* select = term != nullptr ? SelectExpressionOf(term->TablePrimitive()) : nullptr;
  if (select == nullptr || select->GetSelectElementCount() == 0) return;
  const TQvlSqlSelectElement* first = select->GetSelectElement(0);
  if (!first->IsScalarExpression()) return;
  if (select->LabelList().Count() > 0 && !select->LabelList()[0].empty()) return;
  select->AddLabelForSelectElement(kSetValueLabel, first);
}

// 0, or minus engine error 114, recorded, once the statement's session
// was cancelled or stops: each row loop asks before its next row.
int16_t CancelResult(const TQvlCommand& Command) {
  TQvlServices& services = Command.Catalog()->Services();
  return services.StatementCancelled() ? services.SetLastError(kMsgOperationCanceled, platform::rtl::FormatArgs{})
                                       : int16_t{0};
}

// The upper end of an index range: past every record number.
constexpr int32_t kRangeEndRecNo = 2147483647;

}  // namespace

// The condition of an UPDATE or DELETE over its target, kept for the runs of
// one preparation: the index that narrows its rows is chosen at the first
// run, and every run computes only that index's range from the current
// parameter values.
class TQvlKeptRowSelection final : public TQvlCondition {
 public:
  TQvlKeptRowSelection(TQvlSqlCommand& Statement, const TQvlSearchCondition& Condition, TQplContext* Context)
      : TQvlCondition(String()), FCondition(Condition.CreateCopy(), Context), FContext(Context) {
    // Correlated sub-queries of the condition see each candidate row.
    FCondition.OnNeedOuterReferences = [&Statement] { Statement.UpdateOuterReferences(); };
  }

  TQvlExpressionSyntax GetSyntax() const override { return FCondition.GetSyntax(); }
  std::unique_ptr<TQvlCondition> Clone() const override { return FCondition.Clone(); }
  void Prepare(const TQvlRltnIdxSet& AvailableRltnIdxs, TQvlRltnIdx PrimaryRltnIdx,
               TQvlPrepareOptions Options) override {
    FCondition.Prepare(AvailableRltnIdxs, PrimaryRltnIdx, Options);
  }
  void Unprepare() override { FCondition.Unprepare(); }
  bool Evaluate(TQvlRltnIdxSet& RltnIdxs) override { return FCondition.Evaluate(RltnIdxs); }
  bool Evaluate(TQvlRltnIdx RltnIdx, const uint8_t* RecBuffer) override {
    return FCondition.Evaluate(RltnIdx, RecBuffer);
  }
  bool FixedTests(const TQvlAccessor* Accessor, TQvlRltnIdx RltnIdx, TQvlFixedTests& Tests) override {
    return FCondition.FixedTests(Accessor, RltnIdx, Tests);
  }

  TQvlIndexNo FindBestIndexAndBounds(TQvlRltnIdx RltnIdx, TQvlLongIndexInfo* RangeLowerBound,
                                     TQvlLongIndexInfo* RangeUpperBound) override {
    TQvlAccessor* accessor = FContext != nullptr ? FContext->GetAccessor(RltnIdx) : nullptr;
    if (accessor == nullptr || FCondition.SearchCondition() == nullptr) return kNoIndex;
    TQvlRelation& relation = *accessor->Relation();
    if (!FChosen || FRltnIdx != RltnIdx || (FIndexNo >= 0 && !relation.CheckIndexOpen(FIndexNo, false))) {
      if (!Choose(RltnIdx, relation)) return FCondition.FindBestIndexAndBounds(RltnIdx, RangeLowerBound, RangeUpperBound);
    }
    if (FIndexNo == kNoIndex) return kNoIndex;
    if (RangeLowerBound != nullptr && RangeUpperBound != nullptr) {
      // The target's accessor hands the same two buffers to every run, and
      // only this selection fills them: after the first run they hold this
      // index's entries alone, and only those are written again.
      const bool tailClear = RangeLowerBound == FLastLower && RangeUpperBound == FLastUpper;
      TQvlSqlCondition::CalculateIndexRange(relation, FIndexNo, FBounds, FSharedLevels, *RangeLowerBound,
                                            *RangeUpperBound, tailClear, FScratch);
      FLastLower = RangeLowerBound;
      FLastUpper = RangeUpperBound;
      return FIndexNo;
    }
    if (RangeLowerBound != nullptr) TQvlSqlCondition::CalculateIndexInfo(relation, FIndexNo, false, 1, FBounds, *RangeLowerBound);
    if (RangeUpperBound != nullptr)
      TQvlSqlCondition::CalculateIndexInfo(relation, FIndexNo, false, kRangeEndRecNo, FBounds, *RangeUpperBound);
    return FIndexNo;
  }

 private:
  // Rates the condition and keeps the best index with its bound
  // expressions; false when the choice cannot be kept (the condition's own
  // search then decides, as before).
  bool Choose(TQvlRltnIdx RltnIdx, TQvlRelation& Relation) {
    FChosen = false;
    FBounds.clear();
    TQvlTableRatingArray ratings(1);
    ratings[0].RltnIdx = RltnIdx;
    TQvlSqlCondition::CalculateFieldRatings(FCondition.SearchCondition(), FContext, ratings);
    bool reverse = false;
    const TQvlIndexNo indexNo = TQvlSqlCondition::FindBestIndex(Relation, ratings[0].FieldRatings, reverse);
    if (indexNo != kNoIndex) {
      if (indexNo < 0 || !Relation.CheckIndexOpen(indexNo, false)) return false;
      const TQvlIndexFile* file = Relation.GetIndexFile(indexNo);
      if (file == nullptr || file->IndexDef() == nullptr) return false;
      TQvlSqlCondition::CalculateIndexBounds(Relation, *file->IndexDef(), ratings[0].FieldRatings, FBounds);
    }
    FSharedLevels = TQvlSqlCondition::SharedBoundLevels(FBounds);
    FLastLower = nullptr;
    FLastUpper = nullptr;
    FIndexNo = indexNo;
    FRltnIdx = RltnIdx;
    FChosen = true;
    return true;
  }

  TQvlSqlCondition FCondition;
  TQplContext* FContext;  // not owned
  bool FChosen = false;
  TQvlRltnIdx FRltnIdx = 0;
  TQvlIndexNo FIndexNo = kNoIndex;
  TQvlExpressionArray FBounds;
  std::vector<uint8_t> FSharedLevels;
  // The key records of the range between runs.
  std::vector<uint8_t> FScratch;
  // The buffers the last range was written to (see FindBestIndexAndBounds).
  const TQvlLongIndexInfo* FLastLower = nullptr;
  const TQvlLongIndexInfo* FLastUpper = nullptr;
};

namespace {

// Collects into Rows the records of Target that the executor's condition
// selects, along the condition's best access path: 0, or the negative
// result of its full-text searches. The rows are fixed before the first
// change. Selection is the executor's condition kept for this preparation.
int16_t CollectRows(TQvlWriteCommand& Command, TQvlSearchCondition& Condition, TQvlAccessor& Target,
                    TQvlBookmarkList& Rows) {
  if (const int16_t rc = Command.ExecuteFulltextSearches(&Condition); rc < 0) return rc;
  Rows.Clear();
  if (const int16_t rc = Target.AppendBookmarks(Command.RowSelection(Condition), nullptr, Rows); rc < 0) return rc;
  // Each record once, in the order met: a damaged index may name one twice,
  // and a walk of the list finds a record by its first slot.
  std::unordered_set<int32_t> seen;
  for (int32_t slot = Rows.FindFirst(); slot >= 0; slot = Rows.FindNext(slot))
    if (!seen.insert(Rows.GetItem(slot)).second) Rows.DeleteAt(slot);
  return 0;
}

// The records a walk of Accessor from its first row reaches, each once and
// in the walk's order: 0, or the negative result that ended the walk early.
int16_t WalkOnce(TQvlAccessor& Accessor, std::vector<int32_t>& Records) {
  std::unordered_set<int32_t> seen;
  int16_t rc = Accessor.First();
  for (; rc == 0; rc = Accessor.Next())
    if (seen.insert(Accessor.RecordNo()).second) Records.push_back(Accessor.RecordNo());
  return rc == kQvlNoRecord ? int16_t{0} : rc;
}

// Whether Relation is Target or an alias of it.
bool IsTable(const TQvlRelation* Relation, const TQvlRelation& Target) {
  if (const auto* alias = dynamic_cast<const TQvlVirtualRelation*>(Relation)) Relation = &alias->BaseRelation();
  return Relation == &Target;
}

// Whether Source reads the records of Target: a result whose rows name
// Target's records.
bool ReadsTable(const TQvlCatalog& Catalog, const TQvlRelation& Source, const TQvlRelation& Target) {
  const TQvlRltnIdxSet& bases = Source.BaseRelations();
  for (size_t i = 1; i < bases.size(); ++i)
    if (bases.test(i) && IsTable(Catalog.GetRelation(static_cast<TQvlRltnIdx>(i)), Target)) return true;
  return false;
}

// The rows of a source over the target itself, fixed before the first
// insert: each combination of records once (a damaged index may name a
// record twice), and each row read, so that a row naming a record the table
// does not hold yet fails before an insert can give it one. 0, or the
// first negative answer of a read.
int16_t FixOwnRows(TQvlAccessor& Source, std::vector<int32_t>& Rows) {
  if (const TQvlResultSet* result = AsResultSet(Source.Relation())) {
    const TQvlResultRows& numbers = result->Rows();
    std::set<std::vector<int32_t>> seen;
    std::erase_if(Rows, [&](int32_t Row) {
      const int32_t* tuple = numbers.Row(Row - 1);
      return !seen.emplace(tuple, tuple + numbers.Width()).second;
    });
  }
  for (const int32_t row : Rows) {
    int16_t rc = Source.GotoRecord(row);
    if (rc == 0) rc = Source.UpdateRecBuf();
    if (rc < 0) return rc;
  }
  return 0;
}

// Whether a condition holds a sub-query comparison (at any depth of its
// nested conditions).
bool HasSubQuery(const TQvlSearchCondition* SearchCondition) {
  for (const TQvlSearchCondition* condition = SearchCondition; condition != nullptr;
       condition = condition->SearchCondition()) {
    for (const TQvlBooleanTerm* term = condition->BooleanTerm(); term != nullptr; term = term->BooleanTerm()) {
      const TQvlBooleanFactor* factor = term->BooleanFactor();
      if (dynamic_cast<const TQvlSqlSubQueryComparison*>(factor) != nullptr) return true;
      if (factor != nullptr && HasSubQuery(factor->SearchCondition())) return true;
    }
  }
  return false;
}

// Whether an open table has a foreign key to RltnIdx (its rows then are
// deleted one by one, so that the rules run).
bool IsReferenced(const TQvlCatalog& Catalog, TQvlRltnIdx RltnIdx) {
  for (TQvlRltnIdx i = Catalog.NextPlacedRltnIdx(0); i != 0; i = Catalog.NextPlacedRltnIdx(i)) {
    if (!Catalog.IsActiveRltnIdx(i)) continue;
    TQvlRelation& child = *Catalog.GetRelation(i);
    for (int32_t r = 0; r < child.GetIntegrityRuleCount(); ++r) {
      const TQvlForeignKeyDef* rule = child.GetIntegrityRule(r);
      if (rule != nullptr && rule->ParentRltnIdx() == RltnIdx) return true;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Write command base

TQvlWriteCommand::~TQvlWriteCommand() = default;

void TQvlWriteCommand::BeginRun() {
  if (TQvlAccessorSet* accessors = OwnAccessorSet()) {
    for (int32_t i = 0; i < accessors->AccessorCount(); ++i) {
      TQvlAccessor* accessor = accessors->GetAccessorAt(i);
      if (accessor == nullptr) continue;
      if (accessor->AccessType() != TQvlAccessType::tatRecordNo || accessor->Reverse())
        accessor->SetAccess(kNativeSortNo, false);
      if (accessor->HasRange()) accessor->ClearRange();
      accessor->Bookmarks().Clear();
      accessor->ToBoT();
    }
  }
  TQvlDmlCommand::BeginRun();
}

void TQvlWriteCommand::Unprepare() {
  FRowSelection.reset();
  TQvlDmlCommand::Unprepare();
}

TQvlCondition& TQvlWriteCommand::RowSelection(const TQvlSearchCondition& Condition) {
  if (!FRowSelection) FRowSelection = std::make_unique<TQvlKeptRowSelection>(*SqlCommand(), Condition, Context());
  return *FRowSelection;
}

// ---------------------------------------------------------------------------
// INSERT

TQvlInsertCommand::TQvlInsertCommand(TQvlCatalog* Catalog, std::unique_ptr<TQvlSqlCommand> SqlCommand)
    : TQvlWriteCommand(Catalog, std::move(SqlCommand)) {}

TQvlSqlInsertCommand& TQvlInsertCommand::Insert() const {
  return static_cast<TQvlSqlInsertCommand&>(*SqlCommand());
}

int16_t TQvlInsertCommand::SplitCommands() {
  TQvlSqlInsertCommand& insert = Insert();
  if (insert.SourceQuery() == nullptr) return 0;
  std::unique_ptr<TQvlSqlQuery> source = insert.ReplaceSourceQuery(kSplitSourceName);
  TQvlQuery* query = AddSubCommand(std::move(source), &insert);
  if (query != nullptr) query->SetRequestedCursorType(TQvlCursorType::tctKeySet);
  return SubCommands() != nullptr ? SubCommands()->SplitCommands() : 0;
}

// The source's result is bound by its executor, not by name: the name is
// the catalog's, given at the first run (see InsertFromSource).
void TQvlInsertCommand::ReplaceAliases() {}

int16_t TQvlInsertCommand::OpenTables() {
  if (const int16_t rc = OpenWriteTarget(*this); rc < 0) return rc;
  TQvlSqlInsertCommand& insert = Insert();
  int32_t count = insert.GetValueCount();
  if (insert.SourceQuery() != nullptr) {
    const TQvlQuery* source = SubQuery(*this, 0);
    count = source != nullptr ? source->ResultColumnCount() : 0;
  } else if (count == 0 || (insert.GetColumnCount() > 0 && insert.GetColumnCount() != count)) {
    RecordError(kMsgColumnCountMismatch, platform::rtl::FormatArgs{});
    return kColumnsDoNotFit;
  }
  if (insert.GetColumnCount() == 0) {
    // Values beyond the target's columns are left out.
    const TQvlRelation& target = *TargetAccessor(*this)->Relation();
    count = std::min(count, target.GetColumnCount());
    for (int32_t i = 1; i <= count; ++i) {
      insert.AddColumn(TQvlExpression::CreateSimple(
          TQvlTerm::CreateSimple(TQvlSimpleFactor::CreateColumnReference(target.GetFieldName(i)))));
    }
  }
  return 0;
}

int32_t TQvlInsertCommand::Execute() {
  CheckOwnEntries();
  if (const int32_t rc = RunSubCommands(*this); rc < 0) return rc;
  TQvlAccessor* target = TargetAccessor(*this);
  if (target == nullptr || !TargetIsOpen(*this)) return kTargetNotOpen;
  return Insert().SourceQuery() != nullptr ? InsertFromSource() : InsertValues(*target);
}

// A source that reads the target itself takes no value from an index entry
// unchecked: an entry of a damaged index whose key qualifies may name a
// record that does not (or none yet).
void TQvlInsertCommand::CheckOwnEntries() {
  const TQvlQuery* query = SubQuery(*this, 0);
  const TQvlAccessor* target = TargetAccessor(*this);
  const TQplContext* context = query != nullptr ? query->Context() : nullptr;
  TQvlAccessorSet* accessors = context != nullptr ? context->Accessors() : nullptr;
  if (accessors == nullptr || target == nullptr || target->Relation() == nullptr) return;
  for (int32_t i = 0; i < accessors->AccessorCount(); ++i) {
    TQvlAccessor* accessor = accessors->GetAccessorAt(i);
    if (accessor != nullptr && IsTable(accessor->Relation(), *target->Relation())) accessor->AllowKeyReads(false);
  }
}

int32_t TQvlInsertCommand::InsertValues(TQvlAccessor& Target) {
  if (const int16_t rc = Target.Append(); rc < 0) return rc;
  try {
    Insert().ExecuteAssignment();
  } catch (const EQvlEngine& e) {
    Target.Cancel();
    return RecordError(e);
  } catch (...) {
    Target.Cancel();
    throw;
  }
  if (const int16_t rc = Target.Post(); rc < 0) {
    if (Target.EditState() != TQvlEditState::esBrowse) Target.Cancel();
    return rc;
  }
  return 1;
}

int32_t TQvlInsertCommand::InsertFromSource() {
  TQvlQuery* query = SubQuery(*this, 0);
  const TQvlRltnIdx sourceIdx = query != nullptr ? query->ResultRltnIdx() : 0;
  TQvlAccessor* target = TargetAccessor(*this);
  TQvlRelation* source = sourceIdx > 0 ? Catalog()->GetRelation(sourceIdx) : nullptr;
  if (source == nullptr) return kTargetNotOpen;
  // The statement's source names the result the catalog now has.
  BindSplitTableNames(Insert().SourceQuery()->TableExpression());

  // Target column k takes the source column of the statement's column
  // list that names it (0: left alone).
  const TQvlSqlInsertCommand& insert = Insert();
  TQvlRelation& targetRelation = *target->Relation();
  std::vector<int16_t> sourceColumns(static_cast<size_t>(targetRelation.GetColumnCount()), 0);
  for (int32_t i = 0; i < insert.GetColumnCount(); ++i) {
    const String name = insert.GetColumnName(i);
    const int16_t fieldNo = targetRelation.FindColumn(name, false);
    if (fieldNo <= 0) {
      RecordError(kMsgUnknownIdentifier, {name});
      return kUnknownColumn;
    }
    if (i < source->GetColumnCount()) sourceColumns[static_cast<size_t>(fieldNo - 1)] = static_cast<int16_t>(i + 1);
  }
  TQvlAccessor from(source, kInsertSourceTag);
  query->SetResultAccess(from);
  return CopyRows(from, *target, sourceColumns);
}

int32_t TQvlInsertCommand::CopyRows(TQvlAccessor& Source, TQvlAccessor& Target,
                                    const std::vector<int16_t>& SourceColumns) {
  TQvlRelation& target = *Target.Relation();
  TQvlRelation& source = *Source.Relation();
  if (const int16_t rc = target.WaitWrite(); rc < 0) return rc;
  if (const int16_t rc = source.WaitRead(); rc < 0) {
    target.EndWrite();
    return rc;
  }
  int32_t written = 0;
  int32_t result = 0;
  try {
    // The source rows are fixed before the first insert: a source over the
    // target itself would meet the rows it adds.
    std::vector<int32_t> rows;
    result = WalkOnce(Source, rows);
    if (result >= 0 && ReadsTable(*Catalog(), source, target)) result = FixOwnRows(Source, rows);
    for (size_t i = 0; i < rows.size() && result >= 0; ++i) {
      if ((result = CancelResult(*this)) < 0) break;
      if (Source.GotoRecord(rows[i]) != 0) {
        result = kRowNotWritten;
        break;
      }
      result = Target.Append();
      if (result < 0) break;
      for (size_t k = 0; k < SourceColumns.size() && result >= 0; ++k) {
        const auto to = static_cast<int16_t>(k + 1);
        if (SourceColumns[k] > 0 && target.GetDataType(to) != kQvlTypeRecordId)
          result = CopyValue(Source, SourceColumns[k], Target, to);
      }
      if (result < 0) break;
      target.BerechneFormeln(Target.RecordPtr(), TQvlCalculationPurposes{TQvlCalculationPurpose::clpAppending,
                                                                          TQvlCalculationPurpose::clpUpdating});
      result = Target.Post();
      if (result < 0) break;
      ++written;
    }
  } catch (const EQvlEngine& e) {
    result = RecordError(e);
  } catch (...) {
    if (Target.EditState() != TQvlEditState::esBrowse) Target.Cancel();
    source.EndRead();
    target.EndWrite();
    throw;
  }
  if (result < 0 && Target.EditState() != TQvlEditState::esBrowse) Target.Cancel();
  source.EndRead();
  target.EndWrite();
  return result < 0 ? result : written;
}

void TQvlInsertCommand::GetTouchedRelations(TQvlTouchedRelations& Relations) {
  TQvlWriteCommand::GetTouchedRelations(Relations);
  AddWriteTarget(*this, Insert().TableName(), Relations);
}

// ---------------------------------------------------------------------------
// UPDATE

TQvlSqlUpdateCommand& TQvlUpdateCommand::Update() const {
  return static_cast<TQvlSqlUpdateCommand&>(*SqlCommand());
}

int16_t TQvlUpdateCommand::SplitCommands() {
  TQvlSqlUpdateCommand& update = Update();
  if (update.SearchCondition() != nullptr) SplitConditionSubQueries(update.SearchCondition());
  FFirstSetSubCommand = GetSubCommandCount();
  for (int32_t i = 0; i < update.GetSubQueryCount(); ++i) {
    TQvlSqlQuery* query = update.GetSubQuery(i);
    if (query == nullptr) continue;
    LabelFirstColumn(*query);
    AddSubCommand(update.ReplaceSubquery(i, nullptr), &update);
  }
  // Sub-queries nested in these run as their own sub-commands, as under
  // INSERT and DELETE; left in place they could not be prepared.
  return SubCommands() != nullptr ? SubCommands()->SplitCommands() : 0;
}

void TQvlUpdateCommand::ReplaceAliases() {
  TQvlSqlUpdateCommand& update = Update();
  if (update.SearchCondition() != nullptr) BindSubQueryComparisons(update.SearchCondition());
  int32_t next = FFirstSetSubCommand;
  for (int32_t i = 0; i < update.GetExpressionCount(); ++i) {
    if (update.GetExpression(i) != nullptr || next >= GetSubCommandCount()) continue;
    // The sub-query's value is the first column of its result's current row.
    const String resultName = GetSubResultName(next);
    const TQvlRelation* result = Catalog()->FindRelation(resultName);
    const String column = result != nullptr && result->GetColumnCount() > 0 ? result->GetFieldName(1) : String();
    update.ReplaceExpression(i, TQvlExpression::CreateSimple(TQvlTerm::CreateSimple(
                                    TQvlSimpleFactor::CreateColumnReference(resultName + u"." + column))));
    ++next;
  }
}

int16_t TQvlUpdateCommand::OpenTables() {
  if (const int16_t rc = OpenWriteTarget(*this); rc < 0) return rc;
  TQvlAccessorSet* accessors = OwnAccessorSet();
  for (int32_t i = 0; i < GetSubCommandCount(); ++i) {
    TQvlRelation* result = SubResult(*this, i);
    if (result == nullptr || accessors->GetAccessor(result->RltnIdx()) != nullptr) continue;
    accessors->AddAccessor(std::make_unique<TQvlAccessor>(result, kUpdateParentTag));
  }
  return 0;
}

int16_t TQvlUpdateCommand::SelectRows(TQvlAccessor& Target) {
  TQvlBookmarkList& bookmarks = Target.Bookmarks();
  if (const int16_t rc = CollectRows(*this, *Update().SearchCondition(), Target, bookmarks); rc < 0) return rc;
  Target.BookmarksChanged();
  Target.SetAccess(kBookmarkSortNo, false);
  return 0;
}

void TQvlUpdateCommand::RecalcSubQueries() {
  for (int32_t i = 0; i < GetSubCommandCount(); ++i) {
    const TQvlQuery* query = SubQuery(*this, i);
    if (query == nullptr || query->SqlQuery() == nullptr || !query->SqlQuery()->MustRecalc()) continue;
    TQvlRelation* result = SubResult(*this, i);
    TQvlAccessor* accessor = result != nullptr ? Context()->GetAccessor(result->RltnIdx()) : nullptr;
    if (accessor != nullptr) accessor->ToBoT();
    query->SqlQuery()->Recalc();
    if (accessor == nullptr) continue;
    query->SetResultAccess(*accessor);
    accessor->First();
  }
}

int32_t TQvlUpdateCommand::Execute() {
  if (const int32_t rc = RunSubCommands(*this); rc < 0) return rc;
  TQvlAccessor* target = TargetAccessor(*this);
  if (target == nullptr || !TargetIsOpen(*this)) return kTargetNotOpen;
  if (target->Relation()->GetRecordCount() == 0) return 0;
  // The SET sub-queries without outer references give one value for all
  // rows: their accessors stand on the first row.
  for (int32_t i = FFirstSetSubCommand; i < GetSubCommandCount(); ++i) {
    TQvlRelation* result = SubResult(*this, i);
    if (TQvlAccessor* accessor = result != nullptr ? Context()->GetAccessor(result->RltnIdx()) : nullptr) {
      SubQuery(*this, i)->SetResultAccess(*accessor);
      accessor->First();
    }
  }
  TQvlSqlUpdateCommand& update = Update();
  if (update.SearchCondition() != nullptr) {
    if (const int16_t rc = SelectRows(*target); rc < 0) return rc;
  } else {
    target->SetAccess(kNativeSortNo, false);
  }
  int32_t count = 0;
  target->ToBoT();
  int32_t result = target->Next();
  while (result >= 0) {
    if ((result = CancelResult(*this)) < 0) break;
    update.UpdateOuterReferences();
    RecalcSubQueries();
    if (target->Edit() < 0) {
      result = kRowNotEditable;
      break;
    }
    try {
      update.ExecuteAssignment();
    } catch (const EQvlEngine& e) {
      RecordError(e);
      result = kRowNotWritten;
    }
    if (result >= 0 && target->Post() < 0) result = kRowNotWritten;
    if (result < 0) {
      if (target->EditState() != TQvlEditState::esBrowse) target->Cancel();
      break;
    }
    ++count;
    result = target->Next();
  }
  return result == kQvlNoRecord ? count : result;
}

void TQvlUpdateCommand::GetTouchedRelations(TQvlTouchedRelations& Relations) {
  TQvlWriteCommand::GetTouchedRelations(Relations);
  AddWriteTarget(*this, Update().TableName(), Relations);
}

// ---------------------------------------------------------------------------
// DELETE

TQvlSqlDeleteCommand& TQvlDeleteCommand::Delete() const {
  return static_cast<TQvlSqlDeleteCommand&>(*SqlCommand());
}

int16_t TQvlDeleteCommand::SplitCommands() {
  TQvlSqlDeleteCommand& del = Delete();
  FBaseTableName = del.TableName();
  // A condition without sub-queries is tested on the target's rows, as an
  // UPDATE tests its own.
  if (del.SearchCondition() == nullptr || !HasSubQuery(del.SearchCondition())) return 0;
  // SELECT * FROM <table> WHERE <condition>, whose live result stands for
  // the rows to delete: its sub-queries find the target's columns as outer
  // references of that query.
  auto select = std::make_unique<TQvlSqlSelectExpression>(Catalog());
  select->AddSelectElement(std::make_unique<TQvlSqlSelectElement>(String(), nullptr));
  select->TableReferenceList().Add(std::make_unique<TQvlSqlTableReference>(del.TableName()));
  select->SetSearchCondition(del.ExtractSearchCondition());
  auto query = std::make_unique<TQvlSqlQuery>(
      Catalog(), &del,
      std::make_unique<TQvlSqlTableExpression>(std::make_unique<TQvlSqlTableTerm>(std::move(select))));
  TQvlQuery* executor = AddSubCommand(std::move(query), &del);
  if (executor != nullptr) executor->SetRequestedCursorType(TQvlCursorType::tctLiveResult);
  return SubCommands() != nullptr ? SubCommands()->SplitCommands() : 0;
}

void TQvlDeleteCommand::ReplaceAliases() {
  if (GetSubCommandCount() > 0) Delete().SetTableName(GetSubResultName(0));
}

int16_t TQvlDeleteCommand::OpenTables() { return OpenWriteTarget(*this); }

int32_t TQvlDeleteCommand::Execute() {
  if (const int32_t rc = RunSubCommands(*this); rc < 0) return rc;
  TQvlAccessor* target = TargetAccessor(*this);
  if (target == nullptr || !TargetIsOpen(*this)) return kTargetNotOpen;
  if (TQvlSearchCondition* condition = Delete().SearchCondition()) {
    TQvlBookmarkList rows;
    if (const int16_t rc = CollectRows(*this, *condition, *target, rows); rc < 0) return rc;
    std::vector<int32_t> records;
    records.reserve(static_cast<size_t>(rows.Count()));
    for (int32_t i = 0; i < rows.Size(); ++i)
      if (const int32_t recordNo = rows[i]; recordNo > 0) records.push_back(recordNo);
    return DeleteRows(*target, std::move(records));
  }
  if (GetSubCommandCount() == 0 && IsReferenced(*Catalog(), target->RltnIdx())) {
    std::vector<int32_t> records;
    target->SetAccess(kNativeSortNo, false);
    if (const int16_t rc = WalkOnce(*target, records); rc < 0) return rc;
    return DeleteRows(*target, std::move(records));
  }
  const int32_t result = target->Relation()->ClearDat();
  return result < 0 ? kDeleteFailed : result;
}

int32_t TQvlDeleteCommand::DeleteRows(TQvlAccessor& Target, std::vector<int32_t> Records) {
  TQvlServices& services = Catalog()->Services();
  int32_t deleted = 0;
  int16_t firstCode = 0;
  String firstMessage;
  Target.SetAccess(kNativeSortNo, false);
  // Highest number first: a record that fills a deleted one's place has
  // been dealt with already.
  std::sort(Records.begin(), Records.end(), std::greater<>());
  Records.erase(std::unique(Records.begin(), Records.end()), Records.end());
  for (const int32_t recordNo : Records) {
    if (const int16_t cancelled = CancelResult(*this); cancelled < 0) return cancelled;
    if (Target.GotoRecord(recordNo) == 0 && Target.DeleteRecord() >= 0) {
      ++deleted;
    } else if (firstCode == 0) {
      firstCode = services.LastErrorCode();
      if (firstCode == 0) firstCode = kInternalEngineError;
      firstMessage = services.LastErrorMsg();
    }
  }
  if (firstCode == 0) return deleted;
  services.SetLastError(EQvlEngine::WithMessage(firstCode, firstMessage));
  return kDeleteFailed;
}

void TQvlDeleteCommand::GetTouchedRelations(TQvlTouchedRelations& Relations) {
  TQvlWriteCommand::GetTouchedRelations(Relations);
  AddWriteTarget(*this, Delete().TableName(), Relations);
  if (!FBaseTableName.empty()) AddWriteTarget(*this, FBaseTableName, Relations, false);
}

// ---------------------------------------------------------------------------

std::unique_ptr<TQvlCommand> CreateWriteCommand(TQvlCatalog* Catalog, std::unique_ptr<TQvlSqlCommand> SqlCommand) {
  // Final classes: one type comparison each.
  const std::type_info& kind = typeid(*SqlCommand);
  if (kind == typeid(TQvlSqlInsertCommand)) return std::make_unique<TQvlInsertCommand>(Catalog, std::move(SqlCommand));
  if (kind == typeid(TQvlSqlUpdateCommand)) return std::make_unique<TQvlUpdateCommand>(Catalog, std::move(SqlCommand));
  if (kind == typeid(TQvlSqlDeleteCommand)) return std::make_unique<TQvlDeleteCommand>(Catalog, std::move(SqlCommand));
  return nullptr;
}

}  // namespace engine
