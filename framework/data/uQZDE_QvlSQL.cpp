// SQL on the data environment: statements and queries with positional
// parameters P1..Pn, single values, value lists and counts, tables and
// queries opened under the user's table rights and labelled from the
// dictionary, the UPDATE builder and statements on a given component.
#include "engine/client/components/QvlDataSetTable.h"
#include "engine/client/components/QvlDatabase.h"
#include "engine/client/components/QvlQuery.h"
#include "framework/data/uQZDE_Qvl.h"
#include "platform/data/Fields.h"
#include "platform/data/Params.h"

namespace framework {

using engine::components::TQvlDatabase;
using engine::components::TQvlQuery;
using engine::components::TQvlTable;
using platform::data::TDataSet;
using platform::rtl::QuotedStr;
using platform::rtl::SameText;
using platform::rtl::UpperCase;

namespace {

// Value i (from 1) goes to parameter "Pi" when the statement has one.
void BindParameters(TQvlQuery& aQuery, const TQZDEVariantArray& aValues) {
  // Value 0 goes to "P1", value 1 to "P2". A value whose parameter the statement lacks is skipped
  // without an error, so with only :P1 and :P3 in the text the second of three values is unused.
  for (size_t i = 0; i < aValues.size(); ++i) {
    platform::data::TParam* param = aQuery.Params().FindParam(u"P" + platform::rtl::IntToStr(int64_t(i) + 1));
    if (param != nullptr) param->SetValue(aValues[i]);
  }
}

// The statement text; the parameter list is built anew from it when
// aParamCheck is set.
void SetStatement(TQvlQuery& aQuery, StringView aSQL, bool aParamCheck) {
  // The flag is set between emptying the text and filling it, so that it already holds when the
  // new statement arrives.
  aQuery.SetSQLW(u"");
  aQuery.SetParamCheck(aParamCheck);
  aQuery.SetSQLW(aSQL);
}

// "SELECT TAB.* FROM <table> TAB <where> <order>": only the table's own
// columns, also when aWhere joins further tables.
String QueryAsTableText(const String& aQuotedTable, StringView aWhere, StringView aOrderBy) {
  // Both clauses come with their keywords and may be empty, which leaves only blanks. Because
  // aWhere directly follows the alias, it can start with a join, and its conditions can refer to
  // the table as TAB.
  return u"SELECT TAB.* FROM " + aQuotedTable + u" TAB " + String(aWhere) + u" " + String(aOrderBy);
}

platform::data::TField& ResultField(TDataSet& aDataSet, StringView aField) {
  // An empty name stands for the first column, which spares callers an alias for expressions such
  // as COUNT(*).
  if (aField.empty()) return aDataSet.Fields()[0];
  return aDataSet.FieldByName(aField);
}

// aName between aOpen and aClose, every aOpen inside doubled: the engine's
// scanner reads a doubled opening character as one.
String Delimited(StringView aName, char16_t aOpen, char16_t aClose) {
  // A closing character that differs from the opening one is copied undoubled, so the caller must
  // rule it out first. With double quotes a"b gives "a""b"; with brackets a[b gives [a[[b].
  String out(1, aOpen);
  for (const char16_t c : aName) {
    out.push_back(c);
    if (c == aOpen) out.push_back(c);
  }
  out.push_back(aClose);
  return out;
}

// A name in square brackets; a "]" always ends a bracketed name, so a name
// holding one goes in double quotes (identifiers ignore case either way).
String BracketName(StringView aName) {
  // For example, a]b comes out as "a]b", while a plain name ab becomes [ab].
  if (aName.find(u']') == StringView::npos) return Delimited(aName, u'[', u']');
  return Delimited(aName, u'"', u'"');
}

}  // namespace

// The result is finished SQL and must not be passed in again: a second call would double the
// quotes and make them part of the name.
String TQZDEnvironment_QVL::QuoteObject(StringView aString) { return Delimited(UpperCase(aString), u'"', u'"'); }

String TQZDEnvironment_QVL::QuotedList(const TStringList& aList, bool aNoQuotes) {
  // An empty list still has to give valid SQL after IN; a comparison with NULL is never true, so
  // such a condition selects no row.
  if (aList.Count() == 0) return u"(NULL)";
  String out = u"(";
  for (size_t i = 0; i < aList.Count(); ++i) {
    if (i > 0) out += u",";
    // Without quotes the entries go in as they stand, so they must be numbers or finished SQL: 1
    // and 2 give (1,2). Otherwise a and it's give ('a','it''s').
    out += aNoQuotes ? aList[i] : QuotedStr(aList[i]);
  }
  return out + u")";
}

int32_t TQZDEnvironment_QVL::ExecSQL(StringView aSQL) {
  CheckDataBase();
  TQvlQuery query;
  query.SetDatabaseName(FRWDatabase->DatabaseName());
  // Parameter checking is off here because there are no values to bind. An exception from the
  // statement reaches the caller, unlike in ExecuteOn, which turns it into -1.
  SetStatement(query, aSQL, false);
  query.ExecSQL();
  return query.RowsAffected();
}

int32_t TQZDEnvironment_QVL::ExecSQL(StringView aSQL, const TQZDEVariantArray& aVarParameters) {
  CheckDataBase();
  TQvlQuery query;
  query.SetDatabaseName(FRWDatabase->DatabaseName());
  SetStatement(query, aSQL, true);
  // Binding has to follow SetStatement, since the values are looked up in the parameter list built
  // from the new text.
  BindParameters(query, aVarParameters);
  query.ExecSQL();
  return query.RowsAffected();
}

void TQZDEnvironment_QVL::OpenQuery(StringView aSQL, TDataSet* aQuery, bool /*aReadOnly*/) {
  // Every query runs on the read-write component, whatever the caller wishes.
  OpenQueryWith(aSQL, aQuery, nullptr);
}

void TQZDEnvironment_QVL::OpenQuery(StringView aSQL, TDataSet* aQuery, bool /*aReadOnly*/,
                                    const TQZDEVariantArray& aVarParameters) {
  OpenQueryWith(aSQL, aQuery, &aVarParameters);
}

void TQZDEnvironment_QVL::OpenQueryWith(StringView aSQL, TDataSet* aQuery, const TQZDEVariantArray* aVarParameters) {
  CheckDataBase();
  // A null pointer or a dataset of another class ends the call here with no error and nothing
  // changed, so the caller must pass a TQvlQuery to get a result.
  auto* query = dynamic_cast<TQvlQuery*>(aQuery);
  if (query == nullptr) return;
  // The query may still be open from an earlier use; it is closed before its database and
  // statement change.
  query->Close();
  query->SetDatabaseName(FRWDatabase->DatabaseName());
  // A null pointer and an empty array differ: with an empty array the parameter list is still
  // built, though nothing is bound.
  SetStatement(*query, aSQL, aVarParameters != nullptr);
  if (aVarParameters != nullptr) BindParameters(*query, *aVarParameters);
  query->Open();
}

std::unique_ptr<TQvlQuery> TQZDEnvironment_QVL::OpenScalarQuery(StringView aSQL,
                                                                const TQZDEVariantArray* aVarParameters) {
  // The caller owns the opened query, and the smart pointer also releases it when opening throws.
  auto query = std::make_unique<TQvlQuery>();
  if (aVarParameters != nullptr) {
    OpenQuery(aSQL, query.get(), true, *aVarParameters);
  } else {
    OpenQuery(aSQL, query.get(), true);
  }
  return query;
}

Variant TQZDEnvironment_QVL::GetScalar(StringView aSQL, StringView aField) {
  const auto query = OpenScalarQuery(aSQL, nullptr);
  // The test must come before ResultField, which reads the current row and needs one to exist.
  if (query->IsEmpty()) return Variant::Null();
  return ResultField(*query, aField).Value();
}

Variant TQZDEnvironment_QVL::GetScalar(StringView aSQL, const TQZDEVariantArray& aVarParameters, StringView aField) {
  const auto query = OpenScalarQuery(aSQL, &aVarParameters);
  if (query->IsEmpty()) return Variant::Null();
  return ResultField(*query, aField).Value();
}

String TQZDEnvironment_QVL::GetScalarAsString(StringView aSQL, StringView aField) {
  const Variant value = GetScalar(aSQL, aField);
  return value.IsClear() ? String() : value.AsString();
}

String TQZDEnvironment_QVL::GetScalarAsString(StringView aSQL, const TQZDEVariantArray& aVarParameters,
                                              StringView aField) {
  const Variant value = GetScalar(aSQL, aVarParameters, aField);
  return value.IsClear() ? String() : value.AsString();
}

void TQZDEnvironment_QVL::GetValues(StringView aSQL, StringView aField, TStringList& aValues) {
  // Emptied before the query runs, so a failing statement leaves no values of an earlier call
  // behind.
  aValues.Clear();
  const auto query = OpenScalarQuery(aSQL, nullptr);
  // The name is passed on as given, so an empty aField does not mean the first column as it does
  // in GetScalar. It is looked up row by row, and therefore not at all when the result is empty.
  for (query->First(); !query->Eof(); query->Next()) aValues.Add(query->FieldByName(aField).AsString());
}

void TQZDEnvironment_QVL::GetValues(StringView aSQL, const TQZDEVariantArray& aVarParameters, StringView aField,
                                    TStringList& aValues) {
  aValues.Clear();
  const auto query = OpenScalarQuery(aSQL, &aVarParameters);
  for (query->First(); !query->Eof(); query->Next()) aValues.Add(query->FieldByName(aField).AsString());
}

std::vector<String> TQZDEnvironment_QVL::GetValues(StringView aSQL, StringView aField) {
  TStringList list;
  GetValues(aSQL, aField, list);
  std::vector<String> out;
  for (size_t i = 0; i < list.Count(); ++i) out.push_back(list[i]);
  return out;
}

std::vector<String> TQZDEnvironment_QVL::GetValues(StringView aSQL, const TQZDEVariantArray& aVarParameters,
                                                   StringView aField) {
  TStringList list;
  GetValues(aSQL, aVarParameters, aField, list);
  std::vector<String> out;
  for (size_t i = 0; i < list.Count(); ++i) out.push_back(list[i]);
  return out;
}

namespace {

int32_t CountFromText(const String& text) {
  int64_t value = 0;
  // Parsing in 64 bits lets the range be tested before the cast: 3000000000 is read correctly,
  // exceeds INT32_MAX and gives -1. Empty or non-numeric text gives -1 too, which no real count
  // can be.
  if (!platform::rtl::TryStrToInt64(text, value) || value < INT32_MIN || value > INT32_MAX) return -1;
  return static_cast<int32_t>(value);
}

}  // namespace

int32_t TQZDEnvironment_QVL::GetCount(StringView aTable, StringView aWhere) {
  // Table and condition enter the text unquoted, so aTable may carry an alias, and aWhere must
  // bring its own WHERE. The empty field name selects the only column.
  return CountFromText(GetScalarAsString(u"SELECT COUNT(*) FROM " + String(aTable) + u" " + String(aWhere), u""));
}

int32_t TQZDEnvironment_QVL::GetCount(StringView aTable, StringView aWhere, const TQZDEVariantArray& aVarParameters) {
  return CountFromText(
      GetScalarAsString(u"SELECT COUNT(*) FROM " + String(aTable) + u" " + String(aWhere), aVarParameters, u""));
}

void TQZDEnvironment_QVL::OpenTable(TQvlTable& atdbTable, StringView aName, bool aSaveReference) {
  CheckDataBase();
  // CloseDataSet rather than a plain Close, because it also drops the old references and deletes a
  // temporary table the component was showing.
  if (atdbTable.Active()) CloseDataSet(atdbTable);
  atdbTable.SetFiltered(false);
  atdbTable.SetFilterText(u"");

  // The dictionary entry is required here, as it decides which database holds the table;
  // OpenQueryAsTable accepts a name without one.
  TQZDEDDTable* dd = FStructure->Find(aName);
  if (dd == nullptr) throw EQZDEError(u"Tabelle \"" + String(aName) + u"\" nicht im DD gefunden.");

  if (dd->Persistent()) {
    atdbTable.SetDatabaseName(FRWDatabase->DatabaseName());
  } else {
    if (FTempDatabase == nullptr) throw EQZDEError(u"Keine Datenbank.");
    atdbTable.SetExclusive(true);
    atdbTable.SetDatabaseName(FTempDatabase->DatabaseName());
  }

  // Without access the method returns with the table closed and unregistered and throws nothing,
  // so callers must check Active() before using it.
  switch (FUserInfo->GetTableAccessType(aName)) {
    case qztaFull: atdbTable.SetReadOnly(false); break;
    case qztaReadOnly: atdbTable.SetReadOnly(true); break;
    case qztaNone: return;
  }

  atdbTable.SetTableName(aName);
  // CloseDataSet finds the dictionary table through this list. A temporary table opened without
  // aSaveReference is therefore not deleted when it is closed.
  if (aSaveReference) {
    const bool known = std::any_of(FDDReferenceList.begin(), FDDReferenceList.end(),
                                   [&](const auto& item) { return item.first == &atdbTable; });
    if (!known) FDDReferenceList.emplace_back(&atdbTable, dd);
    FTableReferenceList.emplace_back(String(aName), &atdbTable);
  }

  // An index name left from the component's previous table need not exist in this one.
  atdbTable.SetIndexName(u"");
  // A temporary table may not exist yet, so it is created or adjusted before Open. The table comes
  // first, because the index check has nothing to work on while it is missing.
  if (!dd->Persistent()) {
    dd->CheckTable(true);
    dd->CheckIndexes(true);
  }
  atdbTable.Open();
  AssignDDFieldProperties(atdbTable, dd);
}

void TQZDEnvironment_QVL::OpenQueryAsTable(TQvlQuery& atdbQuery, StringView aName, StringView aWhere,
                                           StringView aOrderBy, bool /*aReadOnly*/, bool aSaveReference) {
  OpenQueryAsTableWith(atdbQuery, aName, aWhere, nullptr, aOrderBy, aSaveReference);
}

void TQZDEnvironment_QVL::OpenQueryAsTable(TQvlQuery& atdbQuery, StringView aName, StringView aWhere,
                                           const TQZDEVariantArray& aVarParameters, StringView aOrderBy,
                                           bool /*aReadOnly*/, bool aSaveReference) {
  OpenQueryAsTableWith(atdbQuery, aName, aWhere, &aVarParameters, aOrderBy, aSaveReference);
}

void TQZDEnvironment_QVL::OpenQueryAsTableWith(TQvlQuery& atdbQuery, StringView aName, StringView aWhere,
                                               const TQZDEVariantArray* aVarParameters, StringView aOrderBy,
                                               bool aSaveReference) {
  if (atdbQuery.Active()) CloseDataSet(atdbQuery);
  const String quoted = QuoteObject(aName);
  TQZDEDDTable* dd = FStructure->Find(aName);
  // Needed even after CloseDataSet, which runs only for an active query: one closed directly would
  // otherwise keep its old entries beside the new ones.
  RemoveReferences(&atdbQuery);
  if (aSaveReference) {
    FDDReferenceList.emplace_back(&atdbQuery, dd);
    FTableReferenceList.emplace_back(String(aName), &atdbQuery);
  }
  // As in OpenTable, missing rights raise no error; the query just stays closed.
  if (FUserInfo->GetTableAccessType(aName) == qztaNone) return;
  OpenQueryWith(QueryAsTableText(quoted, aWhere, aOrderBy), &atdbQuery, aVarParameters);
  AssignDDFieldProperties(atdbQuery, dd);
}

void TQZDEnvironment_QVL::RemoveReferences(const TDataSet* aDataSet) {
  // Entries are matched by the dataset's address, so a registered dataset has to be removed here
  // before it is destroyed.
  std::erase_if(FDDReferenceList, [&](const auto& item) { return item.first == aDataSet; });
  std::erase_if(FTableReferenceList, [&](const auto& item) { return item.second == aDataSet; });
}

void TQZDEnvironment_QVL::CloseDataSet(TDataSet& aTDbDataSet) {
  // Looked up before RemoveReferences, which erases the entry; afterwards a temporary table could
  // no longer be recognised and would not be deleted.
  const TQZDEDDTable* dd = GetDDReference(&aTDbDataSet);
  RemoveReferences(&aTDbDataSet);
  aTDbDataSet.Close();
  auto* table = dynamic_cast<TQvlTable*>(&aTDbDataSet);
  // Only a table component on a non-persistent dictionary table deletes anything. A query on the
  // same table is merely closed, and persistent tables are kept.
  if (dd != nullptr && !dd->Persistent() && table != nullptr) {
    try {
      table->DeleteTable();
    } catch (const std::exception&) {
      // The temporary database goes at close anyway.
    }
  }
}

TQZDEDDTable* TQZDEnvironment_QVL::GetDDReference(const TDataSet* aDataSet) const {
  for (const auto& [dataSet, table] : FDDReferenceList) {
    // The stored table can itself be null for a query on a name outside the dictionary, so null
    // does not prove that the dataset is unregistered.
    if (dataSet == aDataSet) return table;
  }
  return nullptr;
}

TDataSet* TQZDEnvironment_QVL::GetTableReference(StringView aTableName) const {
  for (const auto& [name, dataSet] : FTableReferenceList) {
    // Case is ignored, and when several datasets show the same table the one registered first is
    // returned.
    if (SameText(name, aTableName)) return dataSet;
  }
  return nullptr;
}

int32_t TQZDEnvironment_QVL::UpdateSQL(StringView aTable, StringView aKeyField, const Variant& aKeyValue,
                                       const std::vector<String>& aFields, const TQZDEVariantArray& aValues) {
  if (aFields.size() != aValues.size()) {
    throw platform::rtl::ENotSupportedException(u"Felder und Werte stimmen nicht überein.");
  }
  String sql = u"UPDATE " + BracketName(aTable) + u" SET ";
  for (size_t i = 0; i < aFields.size(); ++i) {
    if (i > 0) sql += u", ";
    // P1 is kept for the key, so field i takes parameter i + 2. Table T with key ID and fields A
    // and B gives UPDATE [T] SET [A]=:P2, [B]=:P3 WHERE [ID]=:P1.
    sql += BracketName(aFields[i]) + u"=:P" + platform::rtl::IntToStr(int64_t(i) + 2);
  }
  sql += u" WHERE " + BracketName(aKeyField) + u"=:P1";
  TQZDEVariantArray params;
  params.reserve(aValues.size() + 1);
  // The key must be the first element, as BindParameters assigns by position; it is bound as text
  // whatever its type.
  params.emplace_back(aKeyValue.IsClear() ? String() : aKeyValue.AsString());
  params.insert(params.end(), aValues.begin(), aValues.end());
  return ExecSQL(sql, params);
}

int32_t TQZDEnvironment_QVL::ExecuteOn(StringView aSQL, TQvlDatabase& aDatabase) {
  CheckDataBase();
  try {
    // Failures become -1 plus two messages, the error and its statement, and the structure check
    // tests for that value. CheckDataBase stands outside the try, so its exceptions still reach
    // the caller.
    return aDatabase.Execute(aSQL);
  } catch (const std::exception& e) {
    // The platform's own exceptions carry their message as a String; the text of other exceptions
    // is converted from UTF-8.
    const auto* own = dynamic_cast<const platform::rtl::Exception*>(&e);
    DoMessage(ddmtError, own != nullptr ? own->Message() : platform::rtl::Utf8ToString(e.what()));
    DoMessage(ddmtSql, u"SQL: " + String(aSQL));
    return -1;
  }
}

void TQZDEnvironment_QVL::AssignDDFieldProperties(TDataSet& aDataSet, const TQZDEDDTable* aDDTable) const {
  if (aDDTable == nullptr) return;
  for (const auto& ddField : aDDTable->Fields()) {
    // Dictionary fields that the dataset lacks are skipped, and dataset columns unknown to the
    // dictionary keep their own properties.
    platform::data::TField* field = aDataSet.FindField(ddField->FieldName());
    if (field == nullptr) continue;
    field->SetDisplayLabel(ddField->GetDisplayName());
    // A field without a default gets an empty expression, which replaces one set earlier, whereas
    // a width of 0 or an empty format below leaves the present setting alone.
    field->SetDefaultExpression(ddField->DefaultValue().value_or(String()));
    field->SetVisible(!ddField->SystemOnly());
    if (ddField->GridWidth() > 0) field->SetDisplayWidth(ddField->GridWidth());
    auto* floatField = dynamic_cast<platform::data::TFloatField*>(field);
    if (floatField != nullptr && !ddField->Format().empty()) floatField->SetDisplayFormat(ddField->Format());
  }
}

}  // namespace framework
