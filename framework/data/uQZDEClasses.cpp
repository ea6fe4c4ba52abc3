// The data dictionary model: loading tables, fields, lookups, indexes,
// details, policies and file links from XML, resolving the links between
// tables, and the CREATE TABLE text.
#include "framework/data/uQZDEClasses.h"

#include "framework/data/uQZDEClassesXml.h"
#include "framework/xml/Xpath.h"
#include "platform/data/DataSet.h"
#include "platform/data/Fields.h"
#include "platform/os/File.h"
#include "platform/os/Path.h"

namespace framework {

using namespace framework::ddxml;
using platform::os::IncludeTrailingPathDelimiter;
using platform::rtl::IntToStr;
using platform::rtl::QuotedStr;
using platform::rtl::SameText;
using platform::rtl::UpperCase;

namespace {

const String kCrLf = u"\r\n";

// The environment's identifier quoting; the base form without environment.
String Quote(TQZDEnvironment* env, StringView name) {
  // A dictionary object that is not attached to an environment still yields usable SQL text; with
  // an environment, its virtual QuoteObject decides the quoting.
  if (env != nullptr) return env->QuoteObject(name);
  return u"\"" + String(name) + u"\"";
}

// An XPath string literal for text: in double quotes as usual; a text that
// holds a double quote is never spliced into the expression unquoted.
String XPathLiteral(StringView text) {
  // XPath 1.0 literals have no escape character, so the delimiter must be one the text does not
  // contain. The name a"b comes back in single quotes as 'a"b'.
  if (text.find(u'"') == StringView::npos) return u"\"" + String(text) + u"\"";
  if (text.find(u'\'') == StringView::npos) return u"'" + String(text) + u"'";
  // Reached when the text holds both kinds of quote. It is cut at the double quotes, and each of
  // them is put back as its own single-quoted argument: a"b'c becomes concat("a", '"', "b'c"). The
  // tail is appended after the loop, possibly as an empty string, which concat accepts.
  String out = u"concat(";
  size_t from = 0;
  for (size_t at; (at = text.find(u'"', from)) != StringView::npos; from = at + 1) {
    out += u"\"" + String(text.substr(from, at - from)) + u"\", '\"', ";
  }
  out += u"\"" + String(text.substr(from)) + u"\")";
  return out;
}

}  // namespace

// ---------------------------------------------------------------- lookups

void TQZDEDDLookUpLink::Load(const IXmlNode& aNode) {
  // The table name keeps its spelling because the dictionary finds tables regardless of case; the
  // field name is stored in upper case, as TQZDEDDField::Load does with its own name.
  FTableName = AttributeText(aNode, u"tablename");
  FFieldName = UpperCase(AttributeText(aNode, u"fieldname"));
  const String action = AttributeText(aNode, u"referenceaction");
  if (SameText(action, u"DELETE")) {
    FReferenceAction = ddmtDelete;
  } else if (SameText(action, u"SETNULL")) {
    FReferenceAction = ddmtSetNull;
  } else {
    // A missing or unknown action ends here, so change mode builds no statement for such a lookup.
    FReferenceAction = ddmtNone;
  }
}

// Reached through TQZDEDDTable::Resolve at the end of each TQZDEDDStructure::Load, when the tables
// of that file are in the dictionary. It may run several times for the same lookup, once per
// loaded file.
void TQZDEDDLookUpLink::Resolve() {
  TQZDEnvironment* env = FParent->Environment();
  TQZDEDDTable* table = FParent->Table();
  // Reset first, so a pass that does not find the table leaves no pointer from an earlier pass
  // behind.
  FLookUpTable = nullptr;
  if (table != nullptr && table->Parent() != nullptr) FLookUpTable = table->Parent()->Find(FTableName);
  // Both the table and the field must exist to pass silently. If just the field is missing, the
  // warning is sent but FLookUpTable stays set.
  if (FLookUpTable != nullptr && FLookUpTable->Fields().Find(FFieldName) != nullptr) return;
  if (env == nullptr) return;
  env->DoMessage(ddmtWarning, u"Verknüpfung nicht gefunden Ziel: " + FTableName + u"." + FFieldName +
                                  u" Quelle: " + (table != nullptr ? table->TableName() : String()) + u"." +
                                  FParent->FieldName());
}

// ----------------------------------------------------------------- fields

TQZDEDDTable* TQZDEDDField::Table() const { return FParent != nullptr ? FParent->Parent() : nullptr; }

// Walks up from field list to table to dictionary to environment. The result is null as soon as
// one link is missing, so callers test it or hand it to Quote, which accepts null.
TQZDEnvironment* TQZDEDDField::Environment() const {
  TQZDEDDTable* table = Table();
  return table != nullptr ? table->Environment() : nullptr;
}

void TQZDEDDField::SetDataType(StringView v) { FDataType = UpperCase(v); }

void TQZDEDDField::Load(const IXmlNode& aNode) {
  FFieldName = UpperCase(AttributeText(aNode, u"fieldname"));
  FDisplayName = AttributeText(aNode, u"displayname");
  // The XML states the opposite of the member: notnull set means FNull is false. A primary key may
  // later turn FNull off as well, see TQZDEDDIndexList::Load.
  FNull = !AttributeFlag(aNode, u"notnull");
  FSystemOnly = AttributeFlag(aNode, u"systemonly");
  const String customize = AttributeText(aNode, u"customize");
  // The comparison is exact: "1" allows a custom display name, "2" custom input, and anything
  // else, including a missing attribute, means no customizing.
  FCustomizeMode = customize == u"1" ? ddcmDisplayName : customize == u"2" ? ddcmInput : ddcmNone;
  // One customizable field is enough to mark the whole list; loading further fields does not take
  // the mark back.
  if (CanCustomize() && FParent != nullptr) FParent->SetHasCustomizedFields(true);
  FGridWidth = AttributeInt(aNode, u"gridwidth");
  SetDataType(AttributeText(aNode, u"type"));
  FLength = AttributeInt(aNode, u"length");
  FFormat = AttributeText(aNode, u"format");
  // Kept as an optional so that a missing attribute and an empty one stay distinct: the first
  // gives no DEFAULT part, the second gives DEFAULT ''.
  FDefaultValue = Attribute(aNode, u"default");
  // A field holds one lookup. Should several elements be present, each replaces the one before it
  // and the last stays.
  for (const IXmlNode& lookupNode : ChildElements(aNode, u"lookup")) {
    FLookUp = std::make_unique<TQZDEDDLookUpLink>(this);
    FLookUp->Load(lookupNode);
  }
}

// Two blanks stand before DEFAULT: the NOT NULL part and the default part
// each bring their own.
String TQZDEDDField::GetCreateText() const {
  // With the base quoting, a NAME field of type VARCHAR, length 30, not null and default x gives
  // "NAME" VARCHAR (30) NOT NULL  DEFAULT 'x' followed by a blank. Other types get no length,
  // whatever FLength holds.
  String text = Quote(Environment(), FFieldName) + u" " + FDataType + u" ";
  if (SameText(FDataType, u"VARCHAR") || SameText(FDataType, u"VARWCHAR")) {
    text += u"(" + IntToStr(FLength) + u") ";
  }
  if (!FNull) text += u"NOT NULL ";
  if (FDefaultValue) text += u" DEFAULT " + QuotedStr(*FDefaultValue) + u" ";
  return text;
}

String TQZDEDDField::GetDisplayName() const {
  // A custom name counts only while the field is customizable, so one set on any other field is
  // ignored here.
  if (CanCustomize() && !FCustomName.empty()) return FCustomName;
  if (!FDisplayName.empty()) return FDisplayName;
  return u"(" + FFieldName + u")";
}

String TQZDEDDField::GetLinkText() const {
  const TQZDEDDTable* table = Table();
  return (table != nullptr ? table->TableName() : String()) + u"." + FFieldName;
}

bool TQZDEDDField::CanUIDisplay() const { return !FSystemOnly && !SameText(FDataType, u"LONGVARBINARY"); }

// ------------------------------------------------------------- field list

TQZDEDDField& TQZDEDDFieldList::New(StringView aFieldName) {
  // The field is named before it is indexed because FDic takes its key from the name at that
  // moment. Load later stores the name in upper case, which still matches the key since the
  // dictionary ignores case. The list owns the field; FDic holds a plain pointer to it.
  auto field = std::make_unique<TQZDEDDField>(this);
  field->SetFieldName(aFieldName);
  TQZDEDDField& added = Append(std::move(field));
  FDic.emplace(added.FieldName(), &added);
  return added;
}

TQZDEDDField* TQZDEDDFieldList::Find(StringView aFieldName) const {
  const auto it = FDic.find(aFieldName);
  return it != FDic.end() ? it->second : nullptr;
}

void TQZDEDDFieldList::ClearCustomFields() {
  // Clears just the names; the customize modes and the list's customized mark stay as loaded.
  for (const auto& field : FItems) field->SetCustomName(u"");
}

// Document order decides: a field listed before an inherited element wins over the inherited one
// of the same name, and one listed after it loses. LoadInherited calls back into this method, so
// inheritance can be nested, and the timestamp step below also runs at the end of such a nested
// load.
void TQZDEDDFieldList::Load(const IXmlNode& aNode, TQZDETableNodeCache& aTableNodeCache) {
  for (const IXmlNode& child : ChildElements(aNode)) {
    const String name = child->NodeName();
    if (name == u"field") {
      const String fieldName = AttributeText(child, u"fieldname");
      // The first description wins, also across files and inheritance.
      if (Find(fieldName) == nullptr) New(fieldName).Load(child);
    } else if (name == u"inherited") {
      LoadInherited(child, aTableNodeCache);
    }
  }
  TQZDEDDStructure* structure = FParent != nullptr ? FParent->Parent() : nullptr;
  // AutoTimeStamp has to be set before loading to have an effect. The Find test keeps the column
  // single when the XML describes it, a nested load has added it, or a further file describes the
  // same table.
  if (structure != nullptr && structure->AutoTimeStamp() && Find(u"TIMESTAMP") == nullptr) {
    TQZDEDDField& stamp = New(u"TIMESTAMP");
    stamp.SetFieldName(u"TIMESTAMP");
    stamp.SetDataType(u"TIMESTAMP");
    stamp.SetLength(0);
    // Marked as system field, the column is hidden by AssignFieldProperties and refused by
    // CanUIDisplay.
    stamp.SetSystemOnly(true);
    stamp.SetNull(true);
  }
}

// Reads the other table's XML element, not its dictionary entry, so it does not matter whether
// that table has been loaded yet. The element must stand in the same document, and its name must
// match in case, unlike names looked up in the dictionary.
void TQZDEDDFieldList::LoadInherited(const IXmlNode& aNode, TQZDETableNodeCache& aTableNodeCache) {
  const String tableName = AttributeText(aNode, u"tablename");
  const String key = u"table:" + tableName;
  auto it = aTableNodeCache.find(key);
  if (it == aTableNodeCache.end()) {
    // Looked up once per file, also when nothing is found.
    const IXmlNode root = aNode->OwnerDocument()->DocumentElement();
    const IXmlNode found =
        TXPath::SelectNode(root, u"/environment/tables/table[@tablename=" + XPathLiteral(tableName) + u"]");
    it = aTableNodeCache.emplace(key, found).first;
  }
  // An unknown table name adds no fields and gives no message.
  if (it->second) Load(ChildElement(it->second, u"fields"), aTableNodeCache);
}

// ---------------------------------------------------------------- indexes

void TQZDEDDIndexField::Load(const IXmlNode& aNode) {
  FFieldName = AttributeText(aNode, u"fieldname");
  // Anything other than DESC, including a missing attribute, means ascending.
  FDirection = SameText(AttributeText(aNode, u"direction"), u"DESC") ? aifdDescending : aifdAscending;
}

TQZDEDDIndexField& TQZDEDDIndex::New() { return Append(std::make_unique<TQZDEDDIndexField>(this)); }

void TQZDEDDIndex::Load(const IXmlNode& aNode) {
  FIndexName = AttributeText(aNode, u"indexname");
  FDisplayName = AttributeText(aNode, u"displayname");
  FSystemOnly = AttributeFlag(aNode, u"systemonly");
  // For the primary index this value does not last: TQZDEDDIndexList::Load sets it to true
  // afterwards.
  FUnique = AttributeFlag(aNode, u"unique");
  for (const IXmlNode& child : ChildElements(aNode, u"field")) New().Load(child);
}

// Yields the column list alone, for example "A", "B" DESC, which TQZDEDDTable::GetCreateTableText
// places between the brackets of PRIMARY KEY.
String TQZDEDDIndex::GetCreateText() const {
  TQZDEnvironment* env = nullptr;
  if (FParent != nullptr && FParent->Parent() != nullptr) env = FParent->Parent()->Environment();
  String text;
  for (const auto& field : FItems) {
    if (!text.empty()) text += u", ";
    text += Quote(env, field->FieldName());
    if (field->Direction() == aifdDescending) text += u" DESC";
  }
  return text;
}

String TQZDEDDIndex::GetDisplayName() const { return FDisplayName.empty() ? FIndexName : FDisplayName; }

// The primary index exists from the start and lives outside FItems, so Primary() can be
// dereferenced at once, while Find, Count and iteration do not see it. A table without a key is
// recognised by a primary index with no fields.
TQZDEDDIndexList::TQZDEDDIndexList(TQZDEDDTable* aParent)
    : FParent(aParent), FPrimary(std::make_unique<TQZDEDDIndex>(this)) {}

TQZDEDDIndex& TQZDEDDIndexList::New() { return Append(std::make_unique<TQZDEDDIndex>(this)); }

TQZDEDDIndex* TQZDEDDIndexList::Find(StringView aIndexName) const {
  for (const auto& index : FItems) {
    if (SameText(index->IndexName(), aIndexName)) return index.get();
  }
  return nullptr;
}

void TQZDEDDIndexList::Load(const IXmlNode& aNode) {
  if (!aNode) return;
  if (const IXmlNode primary = ChildElement(aNode, u"primary")) {
    FPrimary->Load(primary);
    if (FPrimary->Count() > 0 && FParent != nullptr && FParent->Environment() != nullptr) {
      // Key columns must not hold NULL, so the fields named by the key lose that permission even
      // if their own description grants it. This needs the fields to be loaded already; key names
      // without a matching field are passed over.
      for (const auto& indexField : *FPrimary) {
        if (TQZDEDDField* field = FParent->Fields().Find(indexField->FieldName())) field->SetNull(false);
      }
    }
  }
  // Placed after the primary element is read so that it overrides the unique attribute found
  // there, and outside the branch so that it holds without such an element too.
  FPrimary->SetUnique(true);
  for (const IXmlNode& child : ChildElements(aNode, u"index")) New().Load(child);
}

// ---------------------------------------------------------------- details

void TQZDEDDTableDetail::Load(const IXmlNode& aNode) {
  FTableName = AttributeText(aNode, u"tablename");
  FMasterField = AttributeText(aNode, u"masterfield");
  FDetailField = AttributeText(aNode, u"detailfield");
  const std::optional<String> cardinality = Attribute(aNode, u"cardinality");
  // Three cases: no attribute means unknown, exactly "1" means one, and any other text, even an
  // empty one, means many.
  FCardinality = !cardinality ? qzdecUnknown : *cardinality == u"1" ? qzdec1 : qzdecN;
}

TQZDEDDTableDetail& TQZDEDDTableDetailList::New() { return Append(std::make_unique<TQZDEDDTableDetail>(this)); }

void TQZDEDDTableDetailList::Load(const IXmlNode& aNode) {
  for (const IXmlNode& child : ChildElements(aNode, u"detail")) New().Load(child);
}

TQZDEDDTableDetail* TQZDEDDTableDetailList::Find(StringView aTableName) const {
  for (const auto& detail : FItems) {
    if (SameText(detail->TableName(), aTableName)) return detail.get();
  }
  return nullptr;
}

// Sets the plain pointers to the detail tables, which the dictionary owns. A name not found stores
// null, which GetCleanUpSql and CleanUpReferences test for; the detail mark on a found table is
// set here but not withdrawn.
void TQZDEDDTableDetailList::Resolve() {
  TQZDEDDStructure* structure = FParent != nullptr ? FParent->Parent() : nullptr;
  for (const auto& detail : FItems) {
    TQZDEDDTable* table = structure != nullptr ? structure->Find(detail->TableName()) : nullptr;
    detail->SetDetailTable(table);
    if (table != nullptr) table->SetIsDetail(true);
  }
}

// --------------------------------------------------------------- policies

void TQZDEDDPolicy::Load(const IXmlNode& aNode) {
  FID = UpperCase(AttributeText(aNode, u"id"));
  FDisplayName = AttributeText(aNode, u"displayname");
}

TQZDEDDPolicy& TQZDEDDPolicyList::New() { return Append(std::make_unique<TQZDEDDPolicy>(this)); }

void TQZDEDDPolicyList::Load(const IXmlNode& aNode) {
  for (const IXmlNode& child : ChildElements(aNode, u"policy")) New().Load(child);
}

TQZDEDDPolicy* TQZDEDDPolicyList::Find(StringView aId) const {
  for (const auto& policy : FItems) {
    if (SameText(policy->ID(), aId)) return policy.get();
  }
  return nullptr;
}

// ------------------------------------------------------------- file links

void TQZDEDDFileLink::Load(const IXmlNode& aNode) {
  FLinkName = UpperCase(AttributeText(aNode, u"linkname"));
  FDisplayName = AttributeText(aNode, u"displayname");
  FFieldName = AttributeText(aNode, u"fieldname");
  FExtension = AttributeText(aNode, u"extension");
}

// For the location /srv/db, table ORDERS and link SCAN the result is /srv/db/ORDERS/SCAN/ where
// the delimiter is a slash.
String TQZDEDDFileLink::GetFolder(StringView aDataBaseLocation) const {
  const TQZDEDDTable* table = FParent != nullptr ? FParent->Parent() : nullptr;
  const String tableName = table != nullptr ? table->TableName() : String();
  return IncludeTrailingPathDelimiter(aDataBaseLocation) + IncludeTrailingPathDelimiter(tableName) +
         IncludeTrailingPathDelimiter(FLinkName);
}

// A value is a file name inside the link folder, never a path: a delimiter,
// ".." or a NUL could reach (and DeleteFiles delete) a file elsewhere.
String TQZDEDDFileLink::GetLocation(StringView aValue, StringView aDataBaseLocation) const {
  // The test is deliberately broad: a..b is refused too, although it climbs nowhere. The empty
  // result is the signal DeleteFiles relies on to leave the row's file alone. An accepted value 7
  // with extension .pdf becomes 7.pdf in the link folder.
  const bool unsafe = aValue.find_first_of(u"/\\") != StringView::npos ||
                      aValue.find(u"..") != StringView::npos || aValue.find(u'\0') != StringView::npos;
  if (unsafe) return String();
  return GetFolder(aDataBaseLocation) + String(aValue) + FExtension;
}

String TQZDEDDFileLink::GetLocation(platform::data::TDataSet& aDataSet, StringView aDataBaseLocation) const {
  return GetLocation(aDataSet.FieldByName(FFieldName).AsString(), aDataBaseLocation);
}

TQZDEDDFileLink& TQZDEDDFileLinkList::New() { return Append(std::make_unique<TQZDEDDFileLink>(this)); }

void TQZDEDDFileLinkList::Load(const IXmlNode& aNode) {
  for (const IXmlNode& child : ChildElements(aNode, u"filelink")) {
    // The name is checked before a link is created, ignoring case, so a table described by several
    // files keeps the first version of a link.
    if (Find(AttributeText(child, u"linkname")) == nullptr) New().Load(child);
  }
}

TQZDEDDFileLink* TQZDEDDFileLinkList::Find(StringView aLinkName) const {
  for (const auto& link : FItems) {
    if (SameText(link->LinkName(), aLinkName)) return link.get();
  }
  return nullptr;
}

void TQZDEDDFileLinkList::DeleteFiles(platform::data::TDataSet& aDataSet, StringView aDataBaseLocation) const {
  for (const auto& link : FItems) {
    // The location comes from the data set's current row, so this has to run while that row can
    // still be read. A refused value or a missing file is passed over, and the result of the
    // deletion is not looked at.
    const String location = link->GetLocation(aDataSet, aDataBaseLocation);
    if (!location.empty() && platform::os::FileExists(location)) platform::os::DeleteFile(location);
  }
}

// ----------------------------------------------------------------- tables

TQZDEDDTable::TQZDEDDTable(TQZDEDDStructure* aParent)
    : FParent(aParent),
      FIndexDefinition(std::make_unique<TQZDEDDIndexList>(this)),
      FFields(std::make_unique<TQZDEDDFieldList>(this)),
      FDetails(std::make_unique<TQZDEDDTableDetailList>(this)),
      FFileLinks(std::make_unique<TQZDEDDFileLinkList>(this)) {}

TQZDEDDTable::~TQZDEDDTable() = default;

// The base class has no database to compare with and reports success; an engine's table class
// overrides both checks. TQZDEDDStructure::Check therefore passes for plain tables.
bool TQZDEDDTable::CheckIndexes(bool) { return true; }
bool TQZDEDDTable::CheckTable(bool) { return true; }

TQZDEnvironment* TQZDEDDTable::Environment() const { return FParent != nullptr ? FParent->Parent() : nullptr; }

void TQZDEDDTable::Load(const IXmlNode& aNode, TQZDETableNodeCache& aTableNodeCache) {
  FPersistent = AttributeFlag(aNode, u"persistent");
  // Changed only if the attribute is present, so a further file that omits it keeps the earlier
  // value. The other attributes here are read anew each time.
  if (Attribute(aNode, u"active")) FActive = AttributeFlag(aNode, u"active");
  FTableName = AttributeText(aNode, u"tablename");
  FDisplayName = AttributeText(aNode, u"displayname");
  // Fields must come before the indexes, because loading the primary key looks up its fields and
  // makes them NOT NULL. Links to other tables are left open until Resolve.
  FFields->Load(ChildElement(aNode, u"fields"), aTableNodeCache);
  FFileLinks->Load(ChildElement(aNode, u"filelinks"));
  FIndexDefinition->Load(ChildElement(aNode, u"indexes"));
  FDetails->Load(ChildElement(aNode, u"details"));
}

void TQZDEDDTable::Resolve() {
  FDetails->Resolve();
  for (const auto& field : *FFields) {
    if (field->LookUp() != nullptr) field->LookUp()->Resolve();
  }
}

String TQZDEDDTable::GetCreateTableText() const {
  TQZDEnvironment* env = Environment();
  // With no table options two blanks stand before the bracket. A table T with the single key field
  // ID gives the lines CREATE TABLE "T"  ( then the column text, then , PRIMARY KEY ("ID") and
  // finally the closing bracket.
  String text = u"CREATE TABLE " + Quote(env, FTableName) + u" " + GetTableOptions() + u" (" + kCrLf;
  const int32_t count = FFields->Count();
  for (int32_t i = 0; i < count; ++i) {
    text += (*FFields)[i].GetCreateText();
    if (i + 1 < count) text += u",";
    text += kCrLf;
  }
  const TQZDEDDIndex& primary = FIndexDefinition->Primary();
  // The loop writes no comma after the last column, so the key part brings its own. The columns'
  // NOT NULL was already settled when the indexes were loaded.
  if (primary.Count() > 0) text += u", PRIMARY KEY (" + primary.GetCreateText() + u")" + kCrLf;
  text += u")" + kCrLf;
  return text;
}

void TQZDEDDTable::AssignFieldProperties(platform::data::TDataSet& aDataSet) const {
  const int32_t count = FFields->Count();
  for (int32_t i = 0; i < count; ++i) {
    const TQZDEDDField& ddField = (*FFields)[i];
    platform::data::TField* field = aDataSet.FindField(ddField.FieldName());
    // A query may return just some of the table's columns; dictionary fields it lacks are skipped,
    // and their positions are not closed up, since i counts dictionary fields.
    if (field == nullptr) continue;
    field->SetDisplayLabel(ddField.GetDisplayName());
    field->SetIndex(i);
    field->SetVisible(!ddField.SystemOnly());
    field->SetDisplayWidth(ddField.GridWidth());
  }
}

// The folder-info file that marks the base folder on the other platform
// has no meaning here and is not written.
String TQZDEDDTable::GetFolder(TQZDEFolderScope aScope, TQZDEFolderLocation aFolder,
                               StringView aDataBaseLocationFolder, bool aAutoCreate) const {
  String sub;
  for (const char16_t c : FTableName) {
    // Turns the table name into a single folder name: colons are dropped and both kinds of slash
    // become underscores, so a:b/c gives ab_c.
    if (c == u':') continue;
    sub.push_back(c == u'/' || c == u'\\' ? u'_' : c);
  }
  TQZDEnvironment* env = Environment();
  if (env == nullptr) return String();
  // The environment is asked not to create the folder because it would ignore errors. Creating it
  // below lets a failure be reported as an empty string.
  String result = IncludeTrailingPathDelimiter(env->GetFolder(aScope, aFolder, aDataBaseLocationFolder, sub, false));
  if (aAutoCreate && !platform::os::ForceDirectories(result)) return String();
  return result;
}

// ------------------------------------------------------------- dictionary

TQZDEDDStructure::TQZDEDDStructure(TQZDEnvironment* aParent)
    : FParent(aParent), FPolicies(std::make_unique<TQZDEDDPolicyList>(this)) {}

TQZDEDDStructure::~TQZDEDDStructure() = default;

TQZDEDDTable* TQZDEDDStructure::Find(StringView aTableName) const {
  const auto it = FDic.find(aTableName);
  return it != FDic.end() ? it->second : nullptr;
}

// Takes ownership and indexes the table under its current name, so the name must be set
// beforehand. For a name already present, emplace keeps the first entry: the new table is in the
// list, but Find still returns the older one.
TQZDEDDTable& TQZDEDDStructure::Add(std::unique_ptr<TQZDEDDTable> aTable) {
  TQZDEDDTable& added = Append(std::move(aTable));
  FDic.emplace(added.TableName(), &added);
  return added;
}

void TQZDEDDStructure::Delete(int32_t aIndex) {
  // The checked access throws for an index out of range, before anything is removed.
  TQZDEDDTable& table = (*this)[aIndex];
  const auto it = FDic.find(table.TableName());
  // The entry is removed only if it points to this very table; a second table of the same name is
  // not the indexed one, and the first must stay findable. This comes before the erase below,
  // which destroys the table and its name.
  if (it != FDic.end() && it->second == &table) FDic.erase(it);
  FItems.erase(FItems.begin() + aIndex);
}

void TQZDEDDStructure::Clear() {
  // The dictionary's plain pointers go before the tables they point to. Version and DisplayName
  // are left as they are.
  FDic.clear();
  FItems.clear();
  FPolicies->Clear();
}

void TQZDEDDStructure::Load(const IXmlNode& aNode, bool aIsAdditional) {
  // The cache lives for this one call because its keys hold a table name but not the file, and the
  // same name may stand for a different element in the next file.
  TQZDETableNodeCache cache;
  if (!aIsAdditional) {
    FVersion = platform::rtl::StrToInt(AttributeText(aNode, u"version"));
    FDisplayName = AttributeText(aNode, u"displayname");
  }
  for (const IXmlNode& tableNode : ChildElements(aNode, u"table")) {
    const String tableName = AttributeText(tableNode, u"tablename");
    // A table already known, from an earlier file for instance, is loaded into again, which is how
    // additional files extend it.
    TQZDEDDTable* table = Find(tableName);
    // NewTable is virtual, so an engine's environment supplies its own table class, with its own
    // checks and options. The plain class below serves a dictionary without environment.
    if (table == nullptr && FParent != nullptr) table = &FParent->NewTable(tableName);
    if (table == nullptr) {
      auto created = std::make_unique<TQZDEDDTable>(this);
      created->SetTableName(tableName);
      table = &Add(std::move(created));
    }
    table->Load(tableNode, cache);
  }
  // Runs after the loop because a detail or lookup may name a table further down the file. It
  // covers the tables of earlier files too, whose links may be satisfied by this one.
  for (const auto& table : FItems) table->Resolve();
}

// ------------------------------------------- structure check and clean-up

bool TQZDEDDField::Compare(const TQZDEDDField& aField) const {
  if (!SameText(FDataType, aField.FDataType)) return false;
  // For TEXT columns, length, NULL rule and default are not compared, so a difference there does
  // not count as a change.
  if (SameText(aField.FDataType, u"TEXT")) return true;
  return FLength == aField.FLength && FNull == aField.FNull &&
         FDefaultValue.value_or(String()) == aField.FDefaultValue.value_or(String());
}

bool TQZDEDDStructure::Check(bool aDoChanges) {
  bool result = true;
  const int32_t count = Count();
  for (int32_t i = 0; i < count; ++i) {
    if (FParent != nullptr) {
      // The percentage is that of the tables already done: with 8 tables the fourth reports 3 *
      // 100 / 8 = 37 and the last 87. An empty dictionary skips the loop, so there is no division
      // by zero.
      FParent->SetProgressPercent(i * 100 / count);
      if (FParent->OnProgress()) FParent->OnProgress()(this);
    }
    TQZDEDDTable& table = (*this)[i];
    // Once a table has failed, later tables are neither checked nor changed.
    if (table.Persistent()) result = result && table.CheckTable(aDoChanges) && table.CheckIndexes(aDoChanges);
  }
  return result;
}

namespace {

const String kNotInSelect = u" NOT IN  (SELECT ";

// Rows changed (change mode) or the count the statement answers (test mode).
int32_t RunCleanUp(TQZDEnvironment& env, StringView sql, bool doChanges) {
  // Both modes return a row count, which lets the callers share one message path. A cleared scalar
  // counts as no rows.
  if (doChanges) return env.ExecSQL(sql);
  const Variant value = env.GetScalar(sql, u"");
  return value.IsClear() ? 0 : value.AsInteger();
}

String CleanUpPrefix(bool doChanges) { return doChanges ? u"Ausführen: " : u"Test: "; }

}  // namespace

String TQZDEDDTableDetail::GetCleanUpSql(bool aDoChanges) const {
  const TQZDEDDTable* owner = FParent != nullptr ? FParent->Parent() : nullptr;
  // An empty text tells CleanUpReferences that there is nothing to run.
  if (FDetailTable == nullptr || owner == nullptr) return String();
  TQZDEnvironment* env = owner->Environment();
  const String d = Quote(env, FDetailTable->TableName());
  const String f = Quote(env, FDetailField);
  const String m = Quote(env, FMasterField);
  const String t = Quote(env, owner->TableName());
  // Works on the detail table, not the owner. Counting the rows of ITEMS whose ORDERID is missing
  // in ORDERS reads SELECT Count(*) AS COUNT FROM "ITEMS" WHERE ("ORDERID" IS NOT NULL) AND
  // "ORDERID" NOT IN  (SELECT "ID" FROM "ORDERS"). A NULL detail field is no broken reference and
  // stays.
  return String(aDoChanges ? u"DELETE FROM " : u"SELECT Count(*) AS COUNT FROM ") + d + u" " + u"WHERE (" + f +
         u" IS NOT NULL) AND " + f + kNotInSelect + m + u" FROM " + t + u")";
}

String TQZDEDDLookUpLink::GetReferenceClause() const {
  const TQZDEDDTable* owner = FParent->Table();
  if (FLookUpTable == nullptr) {
    throw EQZDEError(u"Lookup konnte nicht aufgeläst werden: " + (owner != nullptr ? owner->TableName() : String()) +
                     u"." + FParent->FieldName());
  }
  TQZDEnvironment* env = FParent->Environment();
  const String f = Quote(env, FParent->FieldName());
  const String l = Quote(env, FFieldName);
  const String u = Quote(env, FLookUpTable->TableName());
  String clause = u"WHERE (" + f + u" IS NOT NULL) AND " + f + kNotInSelect + l + u" FROM " + u + u")";
  // Setting to NULL additionally leaves rows with an empty text alone; the DELETE form has no such
  // exception.
  if (FReferenceAction == ddmtSetNull) clause += u" AND (" + f + u" IS NOT NULL)AND(" + f + u"<>" + u"''" + u")";
  return clause;
}

String TQZDEDDLookUpLink::GetCleanUpSql(bool aDoChanges) const {
  const TQZDEDDTable* owner = FParent->Table();
  TQZDEnvironment* env = FParent->Environment();
  const String o = Quote(env, owner != nullptr ? owner->TableName() : String());
  // Test mode does not look at the action, so it needs a resolved lookup table even for a lookup
  // without action. In change mode such a lookup returns an empty text without reaching
  // GetReferenceClause.
  if (!aDoChanges) return u"SELECT Count(*) AS COUNT FROM " + o + u" " + GetReferenceClause();
  switch (FReferenceAction) {
    case ddmtDelete: return u"DELETE FROM " + o + u" " + GetReferenceClause();
    case ddmtSetNull:
      return u"UPDATE " + o + u" SET " + Quote(env, FParent->FieldName()) + u" = NULL " + GetReferenceClause();
    case ddmtNone: break;
  }
  return String();
}

void TQZDEDDTable::CleanUpReferences(bool aDoChanges) {
  TQZDEnvironment* env = Environment();
  if (env == nullptr) return;
  const String prefix = CleanUpPrefix(aDoChanges);
  const String self = FTableName + u" (" + FDisplayName + u")";
  for (const auto& detail : *FDetails) {
    // An unresolved detail is reported and skipped, whereas an unresolved lookup further down
    // makes GetReferenceClause raise, which ends the clean-up of this table after its details were
    // handled.
    if (detail->DetailTable() == nullptr) {
      // Without the detail table the statement cannot be built.
      env->DoMessage(ddmtWarning, prefix + u"Detail: " + detail->TableName() + u" von " + self +
                                      u" nicht im DD gefunden, wird übersprungen.");
      continue;
    }
    const String sql = detail->GetCleanUpSql(aDoChanges);
    if (sql.empty()) continue;
    const int32_t n = RunCleanUp(*env, sql, aDoChanges);
    if (n <= 0) continue;
    const TQZDEDDTable& detailTable = *detail->DetailTable();
    env->DoMessage(ddmtWarning, prefix + IntToStr(n) + u" Element(e) aus Detail: " + detailTable.TableName() + u" (" +
                                    detailTable.DisplayName() + u") löschen, da " + detail->DetailField() + u" in " +
                                    self + u" unreferenziert ist.");
  }
  for (const auto& field : *FFields) {
    const TQZDEDDLookUpLink* lookup = field->LookUp();
    if (lookup == nullptr) continue;
    const String sql = lookup->GetCleanUpSql(aDoChanges);
    if (sql.empty()) continue;
    const int32_t n = RunCleanUp(*env, sql, aDoChanges);
    if (n <= 0) continue;
    // Not null here: a non-empty statement was built by GetReferenceClause, which raises when the
    // lookup table is missing.
    const TQZDEDDTable* target = lookup->LookUpTable();
    const String reason = u", da " + field->FieldName() + u" (" + field->GetDisplayName() + u") in " +
                          target->TableName() + u" (" + target->DisplayName() + u") unreferenziert ist.";
    if (lookup->ReferenceAction() == ddmtDelete) {
      env->DoMessage(ddmtWarning, prefix + IntToStr(n) + u" Element(e) aus " + self + u" löschen" + reason);
    } else if (lookup->ReferenceAction() == ddmtSetNull) {
      env->DoMessage(ddmtWarning, prefix + IntToStr(n) + u" Element(e) in " + self + u" auf NULL Setzen" + reason);
    }
  }
}

void TQZDEDDTable::CleanUpReferences(bool aDoChanges, bool aIncludeReferencedTables) {
  (void)aIncludeReferencedTables;
  if (FParent != nullptr) {
    for (const auto& table : *FParent) {
      for (const auto& field : table->Fields()) {
        const TQZDEDDLookUpLink* lookup = field->LookUp();
        // The pointer comparison needs resolved lookups. The call cleans the whole referring
        // table, its details and other lookups included, not just this field; a table that looks
        // itself up is thus also handled here before the final call.
        if (lookup != nullptr && lookup->LookUpTable() == this) table->CleanUpReferences(aDoChanges);
      }
    }
  }
  CleanUpReferences(aDoChanges);
}

void TQZDEDDStructure::CleanUpReferences(bool aDoChanges) {
  const int32_t count = Count();
  for (int32_t i = 0; i < count; ++i) {
    if (FParent != nullptr) {
      FParent->SetProgressPercent(i * 100 / count);
      if (FParent->OnProgress()) FParent->OnProgress()(this);
    }
    TQZDEDDTable& table = (*this)[i];
    // Unlike Check, this has no stop condition: the loop goes on to the next table whatever was
    // found, unless a call raises.
    if (table.Persistent()) table.CleanUpReferences(aDoChanges);
  }
}

}  // namespace framework
