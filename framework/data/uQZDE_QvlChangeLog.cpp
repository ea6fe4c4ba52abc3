// Change-log lines of the data environment on the engine (a posted or
// deleted record of a table opened through the environment, with its key)
// and the captions a database gives to customizable fields (_custfields).
#include <algorithm>
#include <exception>

#include "engine/client/components/QvlQuery.h"
#include "framework/data/uQZDE_Qvl.h"
#include "platform/data/DataSet.h"
#include "platform/data/Fields.h"

namespace framework {

using engine::components::TQvlQuery;
using platform::rtl::QuotedStr;

namespace {

// "NAME=text, NAME=text" over the fields of the primary key in order; a key
// field the data set lacks raises the field-not-found error.
String KeyValues(const TQZDEDDTable& aTable, const platform::data::TDataSet& aDataSet) {
  String out;
  for (const auto& field : aTable.IndexDefinition().Primary()) {
    if (!out.empty()) out += u", ";
    out += field->FieldName() + u"=" + aDataSet.FieldByName(field->FieldName()).AsString();
  }
  return out;
}

}  // namespace

void TQZDEnvironment_QVL::LogPost(platform::data::TDataSet& aDataSet) {
  const TQZDEDDTable* table = GetDDReference(&aDataSet);
  if (table == nullptr) return;
  String line = u"Tabelle: " + table->TableName();
  if (table->IndexDefinition().Primary().Count() > 0) line += u" Änderung: " + KeyValues(*table, aDataSet);
  FLogger->LogInformation(line);
}

void TQZDEnvironment_QVL::LogDelete(platform::data::TDataSet& aDataSet) {
  const TQZDEDDTable* table = GetDDReference(&aDataSet);
  if (table == nullptr) return;
  FLogger->LogInformation(u"Tabelle: " + table->TableName() + u" Löschen: " + KeyValues(*table, aDataSet));
}

void TQZDEnvironment_QVL::LoadCustomNames() {
  try {
    for (const auto& table : *FStructure) {
      TQZDEDDFieldList& fields = table->Fields();
      if (!fields.HasCustomizedFields()) continue;
      fields.ClearCustomFields();
      TQvlQuery query;
      OpenQuery(u"SELECT [fieldname],[caption] FROM [_custfields] WHERE [tablename]=" + QuotedStr(table->TableName()),
                &query, true);
      for (query.First(); !query.Eof(); query.Next()) {
        TQZDEDDField* field = fields.Find(query.FieldByName(u"fieldname").AsString());
        if (field != nullptr && field->CanCustomize()) field->SetCustomName(query.FieldByName(u"caption").AsString());
      }
    }
  } catch (const std::exception&) {
    // A database without _custfields keeps the dictionary's names; the
    // names set so far stay.
  }
}

}  // namespace framework
