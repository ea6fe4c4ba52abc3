// TQvlTable: one engine table as a data set. Opens the table's relation
// through its database component and a table handle on it, reads the
// table's index, full-text, check and foreign-key definitions, creates and
// restructures tables from the definition collections, and offers indexes,
// keys, ranges, the master-detail link and full-text indexes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/client/components/QvlDataSet.h"
#include "engine/client/handles/QvlTypes.h"
#include "platform/data/DataDefs.h"
#include "platform/data/DataLinks.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/Variant.h"

namespace engine {
struct TQvlTableUsage;
}

namespace engine::components::table_text {

using platform::rtl::String;
using platform::rtl::StringView;

// Copies Text into a fixed array of N characters (terminator included),
// cut to MaxChars and to the array.
template <size_t N>
void PutText(char16_t (&Dest)[N], StringView Text, size_t MaxChars = N - 1) {
  const size_t n = std::min({Text.size(), MaxChars, N - 1});
  std::copy_n(Text.data(), n, Dest);
  std::fill(Dest + n, Dest + N, u'\0');
}

// The text of a fixed array up to its first zero.
template <size_t N>
String ArrayText(const char16_t (&Source)[N]) {
  const auto* end = std::find(Source, Source + N, u'\0');
  return String(Source, end);
}

// Text with every From replaced by To (the ";" and "," of field lists).
inline String Replaced(StringView Text, char16_t From, char16_t To) {
  String text(Text);
  std::replace(text.begin(), text.end(), From, To);
  return text;
}

// Splits Text at Separator where it stands outside Open..Close groups;
// items are trimmed, empty items dropped.
std::vector<String> SplitGrouped(StringView Text, char16_t Separator, char16_t Open, char16_t Close);

// The description the engine takes for an index: "(" Expression ")" for an
// expression index, else each field of Fields (";"-separated, double quotes
// group) as "${name}", or "-${name}" when it stands in DescFields, joined by
// ",".
String IndexDescription(StringView Fields, StringView DescFields, platform::data::TIndexOptions Options,
                        StringView Expression = {});

// One index as the engine describes it (with field markers).
struct TParsedIndexDesc {
  String Fields;      // ";"-separated names
  String DescFields;  // ";"-separated names of descending fields
  String Expression;  // an expression index's expression
  bool IsExpression = false;
};
TParsedIndexDesc ParseIndexDescription(StringView Desc);
// A field name without its "$" marker and braces.
String StripFieldMarkers(StringView Item);

// Indexes that table creation never makes itself: the engine's own
// (".id", ".inr", ".in1" to ".in9") and system ones ("sys_").
bool IsEngineOwnedIndexName(StringView Name);
// An index name without an extension ".ind" or ".qvli".
String IndexNameWithoutExt(StringView Name);

// ";"-separated names as "$name,$name" for a static link.
String LinkFieldList(StringView Names);

}  // namespace engine::components::table_text


namespace engine::components {

enum class TQvlTableOpenMode : uint8_t { tomDefault, tomForce };
// tltWriteLock is the engine's lock kind 1 (its read lock: others may read,
// nobody else writes); tltTotalLock kind 2.
enum class TQvlLockType : uint8_t { tltTotalLock, tltWriteLock };

class TQvlTable;

// The master link of a detail table: the master fields it watches, or the
// engine's own link between the two relations (link model).
class TQvlMasterDataLink : public platform::data::TMasterDataLink {
 public:
  explicit TQvlMasterDataLink(TQvlTable* Detail);
  bool LinkModel() const { return FLinkModel; }
  void SetLinkModel(bool Value) { FLinkModel = Value; }

 private:
  bool FLinkModel = false;
};

class TQvlTable : public TQvlDataSet {
 public:
  TQvlTable();
  // Closes when active.
  ~TQvlTable() override;

  // The data set's assignment, then the table settings of a TQvlTable.
  void Assign(const platform::data::TDataSet& Source) override;

  // ---- Properties ----
  // Table name or file name; the extension is optional.
  const String& TableName() const { return FTableName; }
  void SetTableName(StringView Value);
  // File-format level for create and alter, 1 to 6; read from the table on
  // open.
  int32_t TableLevel() const { return FTableLevel; }
  void SetTableLevel(int32_t Value);
  // Expected record count handed to table and index creation.
  int32_t Capacity() const { return FCapacity; }
  void SetCapacity(int32_t Value) { FCapacity = Value; }
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value);
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value);
  // Set by any change of the field or index definitions.
  bool StoreDefs() const { return FStoreDefs; }
  void SetStoreDefs(bool Value) { FStoreDefs = Value; }
  platform::data::TIndexDefs& IndexDefs() { return *FIndexDefs; }
  void SetIndexDefs(const platform::data::TIndexDefs& Value);
  TQvlFulltextIndexDefs& FulltextIndexDefs() { return *FFulltextIndexDefs; }
  void SetFulltextIndexDefs(const TQvlFulltextIndexDefs& Value);
  // Setting one clears the other; on an open table the order changes at once.
  const String& IndexName() const { return FIndexName; }
  void SetIndexName(StringView Value);
  const String& IndexFieldNames() const { return FIndexFieldNames; }
  void SetIndexFieldNames(StringView Value);
  platform::data::TDataSource* MasterSource() const;
  // Refuses a source whose data set is linked to this table or to which
  // this table is linked.
  void SetMasterSource(platform::data::TDataSource* Value);
  // On an active table the link's field names (empty in link model).
  String MasterFields() const;
  void SetMasterFields(StringView Value);
  const String& DetailFields() const { return FDetailFields; }
  void SetDetailFields(StringView Value);
  // The keyword table of an old-style full-text index (not owned).
  TQvlTable* FullTextTable() const { return FFullTextTable; }
  void SetFullTextTable(TQvlTable* Value);
  const String& FulltextIndexName() const { return FFulltextIndexName; }
  void SetFulltextIndexName(StringView Value) { FFulltextIndexName = String(Value); }
  const String& LangDriver() const { return FLangDriver; }
  void SetLangDriver(StringView Value) { FLangDriver = String(Value); }
  // Collation of new tables; read back on open.
  const String& Collation() const { return FCollation; }
  void SetCollation(StringView Value) { FCollation = String(Value); }
  TQvlFlushMode FlushMode() const { return FFlushMode; }
  void SetFlushMode(TQvlFlushMode Value) { FFlushMode = Value; }
  TQvlEncryptionMethod EncryptionMethod() const { return FEncryptionMethod; }
  void SetEncryptionMethod(TQvlEncryptionMethod Value) { FEncryptionMethod = Value; }
  // The table key.
  const String& Password() const { return FPassword; }
  void SetPassword(StringView Value) { FPassword = String(Value); }
  TQvlTableOpenMode OpenMode() const { return FOpenMode; }
  void SetOpenMode(TQvlTableOpenMode Value) { FOpenMode = Value; }
  // The relation opened for the table (0 when none).
  int16_t RelationHandle() const { return FRelation; }

  // True when active, else asks the session (False for an empty name).
  bool Exists();
  // The file name part of TableName, upper-cased, without ".dat" or ".qvlt".
  String ShortName() const;
  // The relation's file name when active, else built from the directory.
  String TableFileName();

  // ---- Creating and maintaining tables ----
  void CreateTable();
  // Restructures the open table to the current definitions and TableLevel.
  void AlterTable();
  void RepairTable() { AlterTable(); }
  void DeleteTable();
  void EmptyTable();
  // Deletes the records that the filter text marks, else empties the table.
  void DeleteAll();
  void RenameTable(StringView NewTableName);
  void LockTable(TQvlLockType LockType);
  void UnlockTable(TQvlLockType LockType);
  void GetUsage(TQvlTableUsage& TableUsage);
  void SetNextAutoIncValue(int16_t FieldNo, int32_t Value);
  // Moves to the record that Table (the same table) stands on.
  void GotoCurrent(TQvlTable& Table);
  // Moves the rows of ASource into this table; the moved count.
  int32_t BatchMove(platform::data::TDataSet& ASource, TQvlBatchMode AMode);

  // ---- Indexes ----
  // The names of the index definitions (updated first).
  void GetIndexNames(platform::rtl::TStringList& List);
  void AddIndex(StringView Name, StringView Fields, platform::data::TIndexOptions Options,
                StringView DescFields = {});
  void DeleteIndex(StringView Name);
  void UpdateIndex(StringView Name);

  // ---- Keys and ranges ----
  void SetKey();
  void EditKey();
  bool GotoKey();
  // Searches exactly on as many index fields as values are given.
  bool FindKey(const std::vector<platform::rtl::Variant>& KeyValues);
  void GotoNearest();
  void FindNearest(const std::vector<platform::rtl::Variant>& KeyValues);
  void SetRangeStart();
  void SetRangeEnd();
  void EditRangeStart();
  void EditRangeEnd();
  void ApplyRange();
  void SetRange(const std::vector<platform::rtl::Variant>& StartValues,
                const std::vector<platform::rtl::Variant>& EndValues);
  void CancelRange();

  // ---- Full-text indexes ----
  // Old-style keyword index over RelationField (made with its keyword table
  // when missing).
  void AddFulltextIndex(StringView Fields, StringView RelationField, StringView CounterIndexFileName, int32_t Limit);
  void UpdateFulltextIndex(StringView Fields, StringView RelationField, StringView CounterIndexFileName,
                           int32_t Limit);
  // Named full-text index.
  void AddFulltextIndex2(StringView Name, StringView Fields, StringView Dictionary, StringView AdditionalSeparators);
  void UpdateFulltextIndex(StringView Name);
  // Below level 4 the name of the relation field; from level 4 an unknown
  // name is ignored.
  void DeleteFulltextIndex(StringView FulltextIndexName);

  // ---- Data set ----
  // Switching on also hands the word filter to the handle.
  void SetFiltered(bool Value) override;
  platform::data::TDataSource* GetDataSource() const override;
  String PSGetKeyFields() override;

 protected:
  void OpenTableHandle() override;
  void InternalOpen() override;
  void InternalClose() override;
  void ApplyFilter(StringView Filter, StringView WordFilter, TFilterOptions Options) override;
  void InternalInsert() override;
  void DoOnNewRecord() override;
  void Notification(platform::data::TComponent* Component, platform::data::TOperation Operation) override;

 private:
  friend class TQvlMasterDataLink;

  // ---- Opening and definitions ----
  int16_t OpenRelation();
  void ObtainHandle();
  // Runs Body with the data set open, restoring Active afterwards.
  void WhileOpen(const std::function<void()>& Body);
  void ReadIndexDefs();
  void ReadFulltextIndexDefs();
  void ReadConstraints();
  void ReadForeignKeyDefs();
  void ReadAllDefs();
  String ReadIndexNames();
  struct TSpecRecords;
  TSpecRecords BuildSpecRecords();
  void TranslateCalcFields(TSpecRecords& Records, int32_t CurrentLevel, int32_t NewLevel);
  void CreateIndexFrom(StringView Name, StringView Desc, bool Unique);
  void CreateNamedFulltextIndex(StringView Name, StringView Fields, StringView Dictionary, StringView Separators);
  void CheckLevelRange(int32_t Value) const;

  // ---- Indexes and keys ----
  void ApplyIndexName();
  void ApplyIndexFieldNames();
  void ApplyOrder();
  void ResyncToActive();
  String ActiveIndexDescription();
  std::vector<String> IndexFieldNameList();
  platform::data::TField& IndexField(const std::vector<String>& Names, size_t Index);
  void EnterKeyEditing(int32_t KeyIndex, bool Clear);
  void SetKeyValues(int32_t KeyIndex, const std::vector<platform::rtl::Variant>& Values);
  bool LocateByKey(int16_t FieldCount, bool RequireIndex);
  void NearestByKey();
  void ApplyRangeWith(int16_t StartCount, int16_t EndCount);
  void AllocKeyBuffers();
  void FreeKeyBuffers();

  // ---- Master link ----
  void SetupMasterLink();
  void LinkToMaster();
  void LinkToQvlMaster(TQvlTable& Master);
  void LinkToOtherMaster(platform::data::TDataSet& Master);
  String StaticLinkText(TQvlTable& Master);
  String AutoIncFieldName(StringView TableFile);
  void MasterChanged();
  void MasterDisabled();
  std::vector<std::pair<String, String>> LinkFieldPairs() const;

  // ---- Full-text ----
  void ApplyKeywordFilter(StringView Filter, StringView WordFilter);

  String FTableName;
  int32_t FCapacity = 10000000;
  bool FExclusive = false;
  bool FReadOnly = false;
  bool FStoreDefs = false;
  std::unique_ptr<platform::data::TIndexDefs> FIndexDefs;
  std::unique_ptr<TQvlFulltextIndexDefs> FFulltextIndexDefs;
  String FIndexName;
  String FIndexFieldNames;
  String FMasterFields;
  String FDetailFields;
  TQvlTable* FFullTextTable = nullptr;
  String FFulltextIndexName;
  String FLangDriver;
  String FCollation;
  TQvlFlushMode FFlushMode = TQvlFlushMode::tfmDefault;
  TQvlEncryptionMethod FEncryptionMethod{};
  String FPassword;
  TQvlTableOpenMode FOpenMode = TQvlTableOpenMode::tomDefault;
  int16_t FRelation = 0;
  std::unique_ptr<TQvlMasterDataLink> FMasterLink;
  // Set while definitions are read from the engine (no StoreDefs then).
  bool FReadingDefs = false;
};

}  // namespace engine::components
