// The framework's data dictionary (tables, fields, lookups, indexes, details,
// policies and file links read from XML) and the engine-independent data
// environment that owns it: application data, document folders and messages.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "framework/rtl/Tools.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/String.h"
#include "platform/rtl/Variant.h"
#include "platform/xml/XmlDocument.h"

namespace platform::data {
class TDataSet;
}

namespace framework {

using platform::rtl::String;
using platform::rtl::StringView;
using platform::rtl::Variant;
using platform::xml::IXmlNode;

// The framework's exception for its German messages.
QVL_DECLARE_EXCEPTION(EQZDEError, platform::rtl::Exception);

enum TQZDEMessageType { ddmtInformation, ddmtWarning, ddmtError, ddmtSql };
enum TQZDEFolderScope { qzdeShared, qzdeDbInstance, qzdePrivate };
enum TQZDEFolderLocation {
  qzdeBaseFolder,
  qzdeFolderListPrint,
  qzdeFolderMailMerge,
  qzdeFolderFilter,
  qzdeFolderReports,
  qzdeFolderExports,
  qzdeFolderCounts,
  qzdeFolderPDFForms,
};
inline constexpr size_t kFolderLocationCount = 8;

enum TQZDEDDFieldCustomizeMode { ddcmNone, ddcmDisplayName, ddcmInput };
enum TQZDEDDReferenceAction { ddmtNone, ddmtDelete, ddmtSetNull };
enum TQZDEDDIndexFieldDirection { aifdAscending, aifdDescending };
enum TQZDECardinality { qzdecUnknown, qzdec1, qzdecN };

using TQZDEMessageNotifyEvent = std::function<void(TQZDEMessageType aType, const String& aMessage)>;
// Sender is the object that reports (the dictionary during its check).
using TQZDENotifyEvent = std::function<void(void* Sender)>;

class TQZDEnvironment;
class TQZDEDDStructure;
class TQZDEDDTable;
class TQZDEDDFieldList;
class TQZDEDDField;
class TQZDEDDIndexList;
class TQZDEDDIndex;
class TQZDEDDTableDetailList;
class TQZDEDDPolicyList;
class TQZDEDDFileLinkList;

// Name lookups of the dictionary ignore case.
template <typename T>
using TQZDENameDictionary =
    std::unordered_map<String, T*, TStringDictionaryIgnoreCaseComparer, TStringDictionaryIgnoreCaseComparer>;

// "table:<name>" -> the table element found for it (none when missing);
// lives for one load of one dictionary file.
using TQZDETableNodeCache = std::map<String, IXmlNode>;

// An owning list in load order.
template <typename T>
class TQZDEOwnedList {
 public:
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  T& operator[](int32_t i) const { return *FItems.at(static_cast<size_t>(i)); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

 protected:
  T& Append(std::unique_ptr<T> item) { return *FItems.emplace_back(std::move(item)); }
  std::vector<std::unique_ptr<T>> FItems;
};

// ---------------------------------------------------------------- lookups

class TQZDEDDLookUpLink {
 public:
  explicit TQZDEDDLookUpLink(TQZDEDDField* aParent) : FParent(aParent) {}

  void Load(const IXmlNode& aNode);
  // LookUpTable := the dictionary table of TableName; warns through the
  // environment when it or its field is missing.
  void Resolve();
  // "WHERE ..." selecting the rows whose value the lookup table lacks;
  // raises EQZDEError when the lookup table was not resolved.
  String GetReferenceClause() const;
  // The clean-up statement: DELETE or UPDATE ... SET NULL (empty for a
  // lookup without action) in change mode, a count in test mode.
  String GetCleanUpSql(bool aDoChanges) const;

  const String& TableName() const { return FTableName; }
  const String& FieldName() const { return FFieldName; }
  TQZDEDDTable* LookUpTable() const { return FLookUpTable; }
  TQZDEDDReferenceAction ReferenceAction() const { return FReferenceAction; }
  TQZDEDDField* Parent() const { return FParent; }

 private:
  String FTableName;
  TQZDEDDTable* FLookUpTable = nullptr;
  TQZDEDDField* FParent;
  String FFieldName;  // upper case
  TQZDEDDReferenceAction FReferenceAction = ddmtNone;
};

// ----------------------------------------------------------------- fields

class TQZDEDDField {
 public:
  explicit TQZDEDDField(TQZDEDDFieldList* aParent) : FParent(aParent) {}

  void Load(const IXmlNode& aNode);
  // Column text of CREATE and ALTER TABLE; see the .cpp for the exact blanks.
  String GetCreateText() const;
  // Custom name when customizable and set, else display name, else "(NAME)".
  String GetDisplayName() const;
  String DisplayName() const { return GetDisplayName(); }
  const String& OriginalDisplayName() const { return FDisplayName; }
  String GetLinkText() const;  // table name + "." + field name
  // Same type (any case) and, unless aField's type is "TEXT", the same
  // length, NULL rule and default (case-sensitive; none counts as empty).
  bool Compare(const TQZDEDDField& aField) const;
  bool CanUIDisplay() const;
  bool CanCustomize() const { return FCustomizeMode == ddcmDisplayName || FCustomizeMode == ddcmInput; }
  TQZDEDDTable* Table() const;
  TQZDEnvironment* Environment() const;

  TQZDEDDFieldList* Parent() const { return FParent; }
  int32_t Length() const { return FLength; }
  void SetLength(int32_t v) { FLength = v; }
  void SetDisplayName(StringView v) { FDisplayName = String(v); }
  const String& FieldName() const { return FFieldName; }
  void SetFieldName(StringView v) { FFieldName = String(v); }
  const String& DataType() const { return FDataType; }
  void SetDataType(StringView v);  // stores upper case
  // True: the column may hold NULL.
  bool Null() const { return FNull; }
  void SetNull(bool v) { FNull = v; }
  TQZDEDDLookUpLink* LookUp() const { return FLookUp.get(); }
  bool SystemOnly() const { return FSystemOnly; }
  void SetSystemOnly(bool v) { FSystemOnly = v; }
  int32_t GridWidth() const { return FGridWidth; }
  const String& Format() const { return FFormat; }
  // None when the description gives no default.
  const std::optional<String>& DefaultValue() const { return FDefaultValue; }
  void SetDefaultValue(std::optional<String> v) { FDefaultValue = std::move(v); }
  const String& CustomName() const { return FCustomName; }
  void SetCustomName(StringView v) { FCustomName = String(v); }
  TQZDEDDFieldCustomizeMode CustomizeMode() const { return FCustomizeMode; }

 private:
  TQZDEDDFieldList* FParent;
  int32_t FLength = 0;
  String FDisplayName;
  String FFieldName;
  String FDataType;
  bool FNull = true;
  std::unique_ptr<TQZDEDDLookUpLink> FLookUp;
  bool FSystemOnly = false;
  int32_t FGridWidth = 0;
  String FFormat;
  std::optional<String> FDefaultValue;
  String FCustomName;
  TQZDEDDFieldCustomizeMode FCustomizeMode = ddcmNone;
};

class TQZDEDDFieldList : public TQZDEOwnedList<TQZDEDDField> {
 public:
  explicit TQZDEDDFieldList(TQZDEDDTable* aParent) : FParent(aParent) {}

  // Loads a "fields" element; fields already present keep their first
  // description, "inherited" pulls in another table's fields (nested).
  void Load(const IXmlNode& aNode, TQZDETableNodeCache& aTableNodeCache);
  TQZDEDDField& New(StringView aFieldName);
  TQZDEDDField* Find(StringView aFieldName) const;
  void ClearCustomFields();

  TQZDEDDTable* Parent() const { return FParent; }
  bool HasCustomizedFields() const { return FHasCustomizedFields; }
  void SetHasCustomizedFields(bool v) { FHasCustomizedFields = v; }

 private:
  // Loads the "fields" of the table an "inherited" element names, found
  // once per file through the cache.
  void LoadInherited(const IXmlNode& aNode, TQZDETableNodeCache& aTableNodeCache);

  TQZDEDDTable* FParent;
  TQZDENameDictionary<TQZDEDDField> FDic;
  bool FHasCustomizedFields = false;
};

// ---------------------------------------------------------------- indexes

class TQZDEDDIndexField {
 public:
  explicit TQZDEDDIndexField(TQZDEDDIndex* aParent) : FParent(aParent) {}
  void Load(const IXmlNode& aNode);

  TQZDEDDIndex* Parent() const { return FParent; }
  TQZDEDDIndexFieldDirection Direction() const { return FDirection; }
  const String& FieldName() const { return FFieldName; }

 private:
  TQZDEDDIndex* FParent;
  TQZDEDDIndexFieldDirection FDirection = aifdAscending;
  String FFieldName;
};

class TQZDEDDIndex : public TQZDEOwnedList<TQZDEDDIndexField> {
 public:
  explicit TQZDEDDIndex(TQZDEDDIndexList* aParent) : FParent(aParent) {}

  // Reads the attributes again and appends the "field" children.
  void Load(const IXmlNode& aNode);
  TQZDEDDIndexField& New();
  // The quoted field names joined by ", ", each with " DESC" when descending.
  String GetCreateText() const;
  String GetDisplayName() const;  // display name, or the index name when empty

  TQZDEDDIndexList* Parent() const { return FParent; }
  const String& IndexName() const { return FIndexName; }
  bool SystemOnly() const { return FSystemOnly; }
  bool Unique() const { return FUnique; }
  void SetUnique(bool v) { FUnique = v; }

 private:
  TQZDEDDIndexList* FParent;
  String FDisplayName;
  String FIndexName;
  bool FSystemOnly = false;
  bool FUnique = false;
};

class TQZDEDDIndexList : public TQZDEOwnedList<TQZDEDDIndex> {
 public:
  explicit TQZDEDDIndexList(TQZDEDDTable* aParent);

  // Loads an "indexes" element: "primary" into Primary (appending its
  // fields), each "index" as a new index.
  void Load(const IXmlNode& aNode);
  TQZDEDDIndex& New();
  TQZDEDDIndex* Find(StringView aIndexName) const;  // the first of that name

  TQZDEDDTable* Parent() const { return FParent; }
  TQZDEDDIndex& Primary() const { return *FPrimary; }

 private:
  TQZDEDDTable* FParent;
  std::unique_ptr<TQZDEDDIndex> FPrimary;
};

// ---------------------------------------------------------------- details

class TQZDEDDTableDetail {
 public:
  explicit TQZDEDDTableDetail(TQZDEDDTableDetailList* aParent) : FParent(aParent) {}
  void Load(const IXmlNode& aNode);
  // The clean-up statement for detail rows whose master is gone: DELETE in
  // change mode, a count in test mode; empty when the detail table was not
  // resolved.
  String GetCleanUpSql(bool aDoChanges) const;

  TQZDEDDTableDetailList* Parent() const { return FParent; }
  const String& TableName() const { return FTableName; }
  TQZDEDDTable* DetailTable() const { return FDetailTable; }
  void SetDetailTable(TQZDEDDTable* v) { FDetailTable = v; }
  const String& DetailField() const { return FDetailField; }
  const String& MasterField() const { return FMasterField; }
  TQZDECardinality Cardinality() const { return FCardinality; }

 private:
  TQZDEDDTableDetailList* FParent;
  String FTableName;
  TQZDEDDTable* FDetailTable = nullptr;
  String FDetailField;
  String FMasterField;
  TQZDECardinality FCardinality = qzdecUnknown;
};

class TQZDEDDTableDetailList : public TQZDEOwnedList<TQZDEDDTableDetail> {
 public:
  explicit TQZDEDDTableDetailList(TQZDEDDTable* aParent) : FParent(aParent) {}

  void Load(const IXmlNode& aNode);  // appends every "detail"
  TQZDEDDTableDetail& New();
  TQZDEDDTableDetail* Find(StringView aTableName) const;
  // DetailTable of each detail; a found table becomes a detail table.
  void Resolve();

  TQZDEDDTable* Parent() const { return FParent; }

 private:
  TQZDEDDTable* FParent;
};

// --------------------------------------------------------------- policies

class TQZDEDDPolicy {
 public:
  explicit TQZDEDDPolicy(TQZDEDDPolicyList* aParent) : FParent(aParent) {}
  void Load(const IXmlNode& aNode);

  const String& DisplayName() const { return FDisplayName; }
  TQZDEDDPolicyList* Parent() const { return FParent; }
  const String& ID() const { return FID; }

 private:
  String FDisplayName;
  TQZDEDDPolicyList* FParent;
  String FID;  // upper case
};

class TQZDEDDPolicyList : public TQZDEOwnedList<TQZDEDDPolicy> {
 public:
  explicit TQZDEDDPolicyList(TQZDEDDStructure* aParent) : FParent(aParent) {}

  void Load(const IXmlNode& aNode);  // appends every "policy"
  TQZDEDDPolicy& New();
  TQZDEDDPolicy* Find(StringView aId) const;
  void Clear() { FItems.clear(); }

  TQZDEDDStructure* Parent() const { return FParent; }

 private:
  TQZDEDDStructure* FParent;
};

// ------------------------------------------------------------- file links

class TQZDEDDFileLink {
 public:
  explicit TQZDEDDFileLink(TQZDEDDFileLinkList* aParent) : FParent(aParent) {}
  void Load(const IXmlNode& aNode);

  // <location>/<table>/<link>/
  String GetFolder(StringView aDataBaseLocation) const;
  // GetFolder + aValue + extension. Empty when aValue could name a file
  // outside that folder (it holds "/", "\", ".." or a NUL).
  String GetLocation(StringView aValue, StringView aDataBaseLocation) const;
  // The same with the text of the data set's field named by the link.
  String GetLocation(platform::data::TDataSet& aDataSet, StringView aDataBaseLocation) const;

  TQZDEDDFileLinkList* Parent() const { return FParent; }
  const String& LinkName() const { return FLinkName; }
  const String& Extension() const { return FExtension; }
  const String& FieldName() const { return FFieldName; }
  const String& DisplayName() const { return FDisplayName; }

 private:
  TQZDEDDFileLinkList* FParent;
  String FLinkName;  // upper case
  String FExtension;
  String FFieldName;
  String FDisplayName;
};

class TQZDEDDFileLinkList : public TQZDEOwnedList<TQZDEDDFileLink> {
 public:
  explicit TQZDEDDFileLinkList(TQZDEDDTable* aParent) : FParent(aParent) {}

  // Appends the links not yet present; present ones keep their description.
  void Load(const IXmlNode& aNode);
  TQZDEDDFileLink& New();
  TQZDEDDFileLink* Find(StringView aLinkName) const;
  // Deletes, for every link, the file the data set's current row names.
  void DeleteFiles(platform::data::TDataSet& aDataSet, StringView aDataBaseLocation) const;

  TQZDEDDTable* Parent() const { return FParent; }

 private:
  TQZDEDDTable* FParent;
};

// ----------------------------------------------------------------- tables

class TQZDEDDTable {
 public:
  explicit TQZDEDDTable(TQZDEDDStructure* aParent);
  virtual ~TQZDEDDTable();
  TQZDEDDTable(const TQZDEDDTable&) = delete;
  TQZDEDDTable& operator=(const TQZDEDDTable&) = delete;

  // Text between the table name and the column list of CREATE TABLE.
  virtual String GetTableOptions() const { return String(); }
  // CREATE TABLE statement, every line ending in CR LF.
  virtual String GetCreateTableText() const;
  virtual bool CheckIndexes(bool aDoChanges);
  virtual bool CheckTable(bool aDoChanges);

  // Loads one "table" element (again, when several files describe it).
  void Load(const IXmlNode& aNode, TQZDETableNodeCache& aTableNodeCache);
  // Links details and lookups to the dictionary's tables.
  void Resolve();
  TQZDEnvironment* Environment() const;
  // Labels, order, visibility and widths of the data set's fields.
  void AssignFieldProperties(platform::data::TDataSet& aDataSet) const;
  // The document folder of this table (trailing "/"); empty when aAutoCreate
  // is set and the folder cannot be created.
  String GetFolder(TQZDEFolderScope aScope, TQZDEFolderLocation aFolder,
                   StringView aDataBaseLocationFolder, bool aAutoCreate) const;
  // Removes (change mode) or counts (test mode) the rows of this table's
  // details and lookups that point nowhere; reports non-zero results.
  void CleanUpReferences(bool aDoChanges);
  // First every table that looks this one up (once per such field), then
  // this table. aIncludeReferencedTables changes nothing.
  void CleanUpReferences(bool aDoChanges, bool aIncludeReferencedTables);

  TQZDEDDStructure* Parent() const { return FParent; }
  const String& DisplayName() const { return FDisplayName; }
  void SetDisplayName(StringView v) { FDisplayName = String(v); }
  const String& TableName() const { return FTableName; }
  void SetTableName(StringView v) { FTableName = String(v); }
  TQZDEDDIndexList& IndexDefinition() const { return *FIndexDefinition; }
  TQZDEDDFieldList& Fields() const { return *FFields; }
  TQZDEDDTableDetailList& Details() const { return *FDetails; }
  TQZDEDDFileLinkList& FileLinks() const { return *FFileLinks; }
  bool Persistent() const { return FPersistent; }
  void SetPersistent(bool v) { FPersistent = v; }
  bool IsDetail() const { return FIsDetail; }
  void SetIsDetail(bool v) { FIsDetail = v; }
  bool Active() const { return FActive; }
  void SetActive(bool v) { FActive = v; }

 private:
  TQZDEDDStructure* FParent;
  String FDisplayName;
  String FTableName;
  std::unique_ptr<TQZDEDDIndexList> FIndexDefinition;
  std::unique_ptr<TQZDEDDFieldList> FFields;
  std::unique_ptr<TQZDEDDTableDetailList> FDetails;
  bool FPersistent = false;
  bool FIsDetail = false;
  bool FActive = true;
  std::unique_ptr<TQZDEDDFileLinkList> FFileLinks;
};

// ------------------------------------------------------------- dictionary

class TQZDEDDStructure : public TQZDEOwnedList<TQZDEDDTable> {
 public:
  explicit TQZDEDDStructure(TQZDEnvironment* aParent);
  ~TQZDEDDStructure();
  TQZDEDDStructure(const TQZDEDDStructure&) = delete;
  TQZDEDDStructure& operator=(const TQZDEDDStructure&) = delete;

  // Loads a "tables" element; Version and DisplayName from the main file
  // only. Then resolves every table.
  void Load(const IXmlNode& aNode, bool aIsAdditional);
  TQZDEDDTable* Find(StringView aTableName) const;
  // Appends a table and indexes it by name; returns it.
  TQZDEDDTable& Add(std::unique_ptr<TQZDEDDTable> aTable);
  void Delete(int32_t aIndex);
  // Removes all tables and all policies.
  void Clear();
  // Checks (and in change mode updates) every persistent table in order,
  // reporting progress; after the first failed table no later table is
  // checked. True when every table succeeded.
  bool Check(bool aDoChanges);
  // The clean-up of every persistent table, with progress.
  void CleanUpReferences(bool aDoChanges);

  TQZDEnvironment* Parent() const { return FParent; }
  int32_t Version() const { return FVersion; }
  const String& DisplayName() const { return FDisplayName; }
  bool AutoTimeStamp() const { return FAutoTimeStamp; }
  void SetAutoTimeStamp(bool v) { FAutoTimeStamp = v; }
  TQZDEDDPolicyList& Policies() const { return *FPolicies; }

 private:
  TQZDEnvironment* FParent;
  int32_t FVersion = 0;
  String FDisplayName;
  bool FAutoTimeStamp = false;
  std::unique_ptr<TQZDEDDPolicyList> FPolicies;
  TQZDENameDictionary<TQZDEDDTable> FDic;
};

// ------------------------------------------------------------ environment

class TQZDEnvironment {
 public:
  TQZDEnvironment(StringView aXMLDD, StringView aSharedFolder, StringView aPrivateFolder);
  virtual ~TQZDEnvironment();
  TQZDEnvironment(const TQZDEnvironment&) = delete;
  TQZDEnvironment& operator=(const TQZDEnvironment&) = delete;

  // Reads the "application" element (none: everything empty).
  virtual void LoadApplicationInfo(const IXmlNode& aNode);
  // Creates a dictionary table of this environment's class and appends it.
  virtual TQZDEDDTable& NewTable(StringView aTableName);
  // Clears, then loads the dictionary file and its additional files
  // "<name>.*<ext>" in name order; raises EQZDEError naming the file.
  virtual void Load();
  virtual void Clear();
  // Database operations; the base raises EQZDEError "Ungültige Implementierung".
  virtual int32_t ExecSQL(StringView aSQL);
  virtual void OpenQuery(StringView aSQL, platform::data::TDataSet* aQuery, bool aReadOnly);
  virtual Variant GetScalar(StringView aSQL, StringView aField);
  // A double quote, the name, a double quote.
  virtual String QuoteObject(StringView aString);

  // To OnMessage; without handler an error raises, anything else is dropped.
  void DoMessage(TQZDEMessageType aType, StringView aMessage);
  void SetOnMessage(TQZDEMessageNotifyEvent v) { FOnMessage = std::move(v); }
  void SetOnProgress(TQZDENotifyEvent v) { FOnProgress = std::move(v); }
  const TQZDEMessageNotifyEvent& OnMessage() const { return FOnMessage; }
  const TQZDENotifyEvent& OnProgress() const { return FOnProgress; }

  // <scope folder>/def/[<aSubFolder>/]<folder name>; created when asked
  // (errors ignored).
  String GetFolder(TQZDEFolderScope aScope, TQZDEFolderLocation aFolder,
                   StringView aDataBaseLocationFolder, StringView aSubFolder, bool aAutoCreate) const;
  // The per-user private temporary folder (mode 0700, trailing "/"), found
  // once; raises EInOutError when it cannot be made safe.
  String GetTempFolder();

  const String& XMLDD() const { return FXMLDD; }
  TQZDEDDStructure& Structure() const { return *FStructure; }
  const String& AppName() const { return FAppName; }
  const String& Company() const { return FCompany; }
  int32_t ProgressPercent() const { return FProgressPercent; }
  void SetProgressPercent(int32_t v) { FProgressPercent = v; }
  const String& SharedFolder() const { return FSharedFolder; }
  const String& PrivateFolder() const { return FPrivateFolder; }
  const String& BitMapFile() const { return FBitMapFile; }
  TQZDEFolderScope PreferredPublicScope() const { return FPreferredPublicScope; }
  void SetPreferredPublicScope(TQZDEFolderScope v) { FPreferredPublicScope = v; }
  // SharedFolder with a trailing "/" + the update folder.
  String UpdateLocation() const;
  // The stored texts with every "%updatelocation%" (any case) replaced.
  String UpdateCommand() const;
  String UpdateCommandParamStr() const;

 protected:
  String FTempFolder;
  String FXMLDD;
  std::unique_ptr<TQZDEDDStructure> FStructure;
  String FAppName;
  String FCompany;
  int32_t FProgressPercent = 0;
  TQZDEMessageNotifyEvent FOnMessage;
  TQZDENotifyEvent FOnProgress;
  String FSharedFolder;
  std::array<String, kFolderLocationCount> Folders;  // qzdeBaseFolder stays empty
  String FBitMapFile;
  String FUpdateCommand;
  String FUpdateCommandParamStr;
  String FUpdateLocation;
  String FPrivateFolder;
  TQZDEFolderScope FPreferredPublicScope = qzdeShared;

 private:
  // Loads one file and hands its "tables" element to the dictionary.
  void LoadFile(StringView aFileName, bool aIsAdditional);
};

}  // namespace framework
