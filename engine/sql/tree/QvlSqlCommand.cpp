// The abstract statement node and the name-list helpers of the statement tree.
#include "engine/sql/tree/QvlSqlCommand.h"

#include <typeinfo>

#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/sql/tree/QvlSqlQuery.h"
#include "engine/sql/tree/QvlTreeAccess.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/relation/QvlRelation.h"

namespace engine {


// An empty name gives two bare quote characters, the same text GetAliasList returns for a command
// without an alias.
String QuoteListName(StringView Name) {
  String s;
  s.reserve(Name.size() + 2);
  s += u'"';
  s += Name;
  s += u'"';
  return s;
}

String JoinNameLists(const String& Left, const String& Right) {
  if (Left.empty()) return Right;
  if (Right.empty()) return Left;
  return Left + u"," + Right;
}

bool IsTableNameEqual(StringView Name1, StringView Name2) {
  return TQvlCatalog::IsTableNameEqual(String(Name1), String(Name2));
}

void FindQvlColumnType(TQvlCatalog* Catalog, const std::vector<String>& Tables,
                       StringView ColumnName, int16_t& ColumnType) {
  // Without a catalog there is nothing to look up, and ColumnType keeps the caller's value, as it
  // does for an unknown column.
  if (!Catalog) return;
  String table;
  String column(ColumnName);
  const size_t dot = column.find(u'.');
  if (!column.empty() && column.front() == u'{') {
    // {table.col} keeps its closing brace on the column part.
    if (dot != String::npos) {
      table = column.substr(1, dot - 1);
      column = column.substr(dot + 1);
    } else {
      // "{Id}" has size 4, so substr(1, 2) gives "Id"; "{Id" without its closing brace takes size
      // - 1 = 2 characters and gives "Id" too. A lone "{" takes 0 characters, so the subtraction
      // cannot run below zero.
      column = column.substr(1, column.size() >= 2 && column.back() == u'}' ? column.size() - 2
                                                                            : column.size() - 1);
    }
  } else if (dot != String::npos) {
    table = column.substr(0, dot);
    column = column.substr(dot + 1);
  }
  // The order of Tables decides: an unqualified column found in two tables takes its type from the
  // earlier one. A table whose relation the catalog does not hand out is passed over, not
  // reported.
  for (const String& name : Tables) {
    if (!table.empty() && !IsTableNameEqual(table, name)) continue;
    TQvlRelation* relation = Catalog->GetRelation(Catalog->FindRltnIdx(name));
    if (!relation) continue;
    const int16_t fieldNo = relation->FindColumn(column, false);
    // Field numbers start at 1, so a result of 0 or less means the relation has no such column and
    // the search goes on.
    if (fieldNo > 0) {
      ColumnType = relation->GetDataType(fieldNo);
      return;
    }
  }
}

TQvlSqlCommand::TQvlSqlCommand(TQvlCatalog* Catalog) : FCatalog(Catalog) {}

TQvlSqlCommand::~TQvlSqlCommand() = default;

String TQvlSqlCommand::GetTableList() const { return QuoteListName(FTableName); }

String TQvlSqlCommand::GetAliasList() const { return u"\"\""; }

bool TQvlSqlCommand::UsesTable(StringView TableName) const {
  return IsTableNameEqual(TableName, FTableName);
}

void TQvlSqlCommand::TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
}

// The list holds just the target table, so a name qualified with another table finds nothing and
// leaves ColumnType alone.
void TQvlSqlCommand::GetQvlColumnType(StringView ColumnName, int16_t& ColumnType) const {
  FindQvlColumnType(FCatalog, {FTableName}, ColumnName, ColumnType);
}

void TQvlSqlCommand::Optimize() {}

void TQvlSqlCommand::PreparePhase1(TQplContext* /*Context*/, TQvlPrepareOptions /*Options*/,
                                   const TQvlOuterReferenceCallback& /*OnOuterReference*/) {}

void TQvlSqlCommand::PreparePhase2(TQplContext* /*Context*/, TQvlPrepareOptions /*Options*/,
                                   const TQvlOuterReferenceCallback& /*OnOuterReference*/) {
  // Overrides that prepare a search condition do so before calling this, so an exception from
  // there leaves the flag unset.
  FIsPrepared = true;
}

bool TQvlSqlCommand::CheckForOuterReference(TQvlSqlQuery* /*Source*/,
                                            const String& /*ColumnName*/,
                                            std::unique_ptr<TQvlSqlVariable>& /*Variable*/) {
  return false;
}

// Looks in FContext, so an override of PreparePhase2 must have stored the context before its parts
// can ask for outer columns. On failure neither Variable nor the list of references changes. Each
// success adds a reference, also when the same column is asked for again.
bool TQvlSqlCommand::FindOuterReference(TQvlSqlQuery* Source, const String& ColumnName,
                                        std::unique_ptr<TQvlSqlVariable>& Variable) {
  tree_access::TColumnRef ref;
  if (!tree_access::FindColumn(FContext, ColumnName, ref)) return false;
  // Nullable also for a NOT NULL column: the outer row may be a join row
  // without a partner on this table's side.
  const TQvlDataType* type =
      TQvlDataType::GetVariableType(tree_access::ColumnDataType(ref.Accessor, ref.FieldNo))->GetNullableType(true);
  // The caller becomes the owner of the variable while the reference recorded below keeps a bare
  // pointer to it. The variable therefore has to live as long as UpdateOuterReferences may still
  // run.
  Variable = std::make_unique<TQvlSqlVariable>(ColumnName, type);
  FOuterReferences.push_back(std::make_unique<TSqlOuterReference>(
      Source, ref.FieldNo, tree_access::AccessorRltnIdx(ref.Accessor), Variable.get()));
  return true;
}

TSqlOuterReference* TQvlSqlCommand::GetOuterReference(int32_t Index) const {
  return FOuterReferences.at(static_cast<size_t>(Index)).get();
}

namespace {

// Frees a value's buffer when the scope ends, on every path.
class TValueGuard {
 public:
  // Keeps a reference to the value, so the value must be declared before the guard: the guard is
  // then destroyed first and still finds it.
  TValueGuard(TQvlDataValue& Value, const TQvlDataType* DataType)
      : FValue(Value), FDataType(DataType) {}
  ~TValueGuard() {
    if (FDataType && !TQvlDataType::IsEmpty(FValue)) FDataType->DoneValue(FValue);
  }
  // A copy would release the same buffer a second time.
  TValueGuard(const TValueGuard&) = delete;
  TValueGuard& operator=(const TValueGuard&) = delete;

 private:
  TQvlDataValue& FValue;
  const TQvlDataType* FDataType;
};

// NULLs are settled before Compare is reached: NULL against NULL is the same, NULL against 5 is
// not. A variable that was never set counts as different, so the first outer row is always stored.
bool SameOuterValue(const TQvlSqlVariable& Variable, const TQvlDataValue& Value) {
  const TQvlDataType* type = Variable.DataType();
  const TQvlDataValue& held = Variable.Value();
  if (!type || TQvlDataType::IsEmpty(held)) return false;
  const bool heldNull = type->IsNull(held);
  const bool newNull = type->IsNull(Value);
  if (heldNull || newNull) return heldNull && newNull;
  return TQvlDataType::Compare(held, Value, type, type, TStrCmpOptions()) == kQvlCompareEqual;
}

// An integer column's number read in place and compared with the
// variable's, and stored without a value in between (every outer row takes
// this). False when the column or the variable is not read so.
bool UpdateIntegerReference(TSqlOuterReference& Ref, TQvlAccessor& Accessor, bool& Changed) {
  TSqlOuterReference::TIntegerRead& read = Ref.IntegerRead();
  // The type check and the offset lookup are done once and kept for as long as the same accessor
  // comes in; another accessor has them worked out anew.
  if (read.Accessor != &Accessor) {
    read.Accessor = &Accessor;
    const TQvlDataType* column = tree_access::ColumnDataType(&Accessor, Ref.FieldNo());
    // The exact type is asked for, so a class derived from TQvlIntegerType goes the general way,
    // and the cast below is valid.
    read.Usable = column != nullptr && typeid(*column) == typeid(TQvlIntegerType);
    if (read.Usable) {
      read.Image = static_cast<const TQvlIntegerType*>(column)->Image();
      read.RecordOffset = tree_access::RecordColumnOffset(&Accessor, Ref.FieldNo());
      read.Usable = read.RecordOffset >= 0;
    }
  }
  if (!read.Usable) return false;
  int64_t number = 0;
  bool isNull = true;
  // A join row without a partner on this side: NULL.
  if (tree_access::OnRow(&Accessor)) {
    const uint8_t* bytes = tree_access::CurrentColumnBytesAt(&Accessor, Ref.FieldNo(), read.RecordOffset);
    if (bytes == nullptr) return false;
    isNull = !ReadIntegerImage(read.Image, bytes, number);
  }
  TQvlSqlVariable& variable = *Ref.Variable();
  Changed = !variable.HoldsInteger(number, isNull);
  // With 7 held and 7 read, nothing is stored and the answer is true. If SetInteger refuses the
  // number the answer is false, and the caller reads the column again as a value and works out the
  // change afresh.
  return !Changed || variable.SetInteger(number, isNull);
}

}  // namespace

// Reads the records the accessors stand on, so they must be positioned on the outer row first. A
// command without outer references does nothing here, even without a context; with references, a
// missing accessor or variable raises an error.
void TQvlSqlCommand::UpdateOuterReferences() {
  TQvlAccessorSet* accessors = FContext ? FContext->Accessors() : nullptr;
  for (const auto& ref : FOuterReferences) {
    TQvlAccessor* accessor = accessors ? accessors->GetAccessor(ref->RltnIdx()) : nullptr;
    TQvlSqlVariable* variable = ref->Variable();
    if (!accessor || !variable) RaiseEngineError(kInternalEngineError, u"");
    bool changed = false;
    if (!UpdateIntegerReference(*ref, *accessor, changed)) {
      const TQvlDataType* type = variable->DataType();
      TQvlDataValue value;
      TValueGuard guard(value, type);
      tree_access::ReadColumn(accessor, ref->FieldNo(), value, type);
      changed = !SameOuterValue(*variable, value);
      if (changed) variable->SetValue(value, type);
    }
    // For outer values 3, 3, NULL, NULL, 4 the sub-query is notified at the first, third and fifth
    // row and keeps its result in between.
    if (changed && ref->SubQuery()) ref->SubQuery()->OuterReferenceModified();
  }
}

}  // namespace engine
