// The data environment on the embedded engine: opening a database through
// three database components, the user check against the user tables, table
// rights and policies, the log file, SQL helpers and dictionary tables.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "framework/data/uQZDEClasses.h"
#include "framework/rtl/FileLogger.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/StringList.h"

namespace engine::components {
class TQvlDatabase;
class TQvlTable;
class TQvlQuery;
}  // namespace engine::components

namespace framework {

using platform::rtl::TStringList;

// What a caller needs to log on: any valid user, an administrator, or no
// user check at all.
enum TQZDEAccessLevel { alStandard, alAdmin, alSystem };

enum TQZDETableAccessType { qztaFull, qztaReadOnly, qztaNone };

class TQZDETableAccessTypeSet {
 public:
  constexpr TQZDETableAccessTypeSet() = default;
  constexpr TQZDETableAccessTypeSet(std::initializer_list<TQZDETableAccessType> items) {
    for (const TQZDETableAccessType t : items) FBits |= Bit(t);
  }
  constexpr bool Contains(TQZDETableAccessType t) const { return (FBits & Bit(t)) != 0; }

 private:
  static constexpr uint8_t Bit(TQZDETableAccessType t) { return uint8_t(1u << static_cast<int>(t)); }
  uint8_t FBits = 0;
};

// Values bound to the parameters P1, P2, ... in order.
using TQZDEVariantArray = std::vector<Variant>;

// ------------------------------------------------------------------- user

class TQZDEUserInfo_QVL {
 public:
  TQZDEUserInfo_QVL();
  ~TQZDEUserInfo_QVL();
  TQZDEUserInfo_QVL(const TQZDEUserInfo_QVL&) = delete;
  TQZDEUserInfo_QVL& operator=(const TQZDEUserInfo_QVL&) = delete;

  // Empties everything but the remembered password.
  void Clear();
  bool PolicyExists(StringView aPolicy) const;
  // Raises EQZDEError when the user has the policy (it disables the action).
  void CheckPolicyException(StringView aPolicy) const;
  // The table's entry in TableRights: 1 read only, 2 none, else full.
  TQZDETableAccessType GetTableAccessType(StringView aTable) const;
  // Raises EQZDEError when the table's access type is not in aAccess, unless
  // aOrIsAdmin is set and the user is an administrator.
  void CheckSecurityException(StringView aTable, TQZDETableAccessTypeSet aAccess, bool aOrIsAdmin) const;

  const String& Login() const { return FLogin; }
  void SetLogin(StringView v) { FLogin = String(v); }
  const String& Password() const { return FPassword; }
  void SetPassword(StringView v) { FPassword = String(v); }
  const String& FullName() const { return FFullName; }
  void SetFullName(StringView v) { FFullName = String(v); }
  const String& Description() const { return FDescription; }
  void SetDescription(StringView v) { FDescription = String(v); }
  bool IsAdmin() const { return FIsAdmin; }
  void SetIsAdmin(bool v) { FIsAdmin = v; }
  // Both lists compare names without regard to case.
  TStringList& Policies() const { return *FPolicies; }
  void SetPolicies(const TStringList& v) { FPolicies->Assign(v); }
  // table=right lines.
  TStringList& TableRights() const { return *FTableRights; }
  void SetTableRights(std::unique_ptr<TStringList> v);
  // A rejected logon: no table is accessible until the next Clear.
  bool Rejected() const { return FRejected; }
  void SetRejected(bool v) { FRejected = v; }

 private:
  String FDescription;
  String FFullName;
  String FLogin;
  bool FIsAdmin = false;
  std::unique_ptr<TStringList> FPolicies;
  std::unique_ptr<TStringList> FTableRights;
  String FPassword;
  bool FRejected = false;
};

// ------------------------------------------------------ dictionary table

// A dictionary table on the engine: created at table level 6 with the
// collation "Quorvel"; checks and updates its physical table.
class TQZDEDDTable_QVL : public TQZDEDDTable {
 public:
  explicit TQZDEDDTable_QVL(TQZDEDDStructure* aParent);
  ~TQZDEDDTable_QVL() override;

  String GetTableOptions() const override;
  // Test mode only reports; change mode also alters the table.
  bool CheckTable(bool aDoChanges) override;
  bool CheckIndexes(bool aDoChanges) override;
};

// ------------------------------------------------------------ environment

class TQZDEnvironment_QVL : public TQZDEnvironment {
 public:
  TQZDEnvironment_QVL(StringView aXMLDD, StringView aSharedFolder, StringView aPrivateFolder);
  // Deletes the files of FilesToCleanUp; leaves the components alone.
  ~TQZDEnvironment_QVL() override;

  void Load() override;
  // Also empties both reference lists.
  void Clear() override;
  TQZDEDDTable& NewTable(StringView aTableName) override;

  // ---- Open, close, login (the components stay the caller's)
  // Stores the components (nil allowed) and clears the user information.
  void SetDataBases(engine::components::TQvlDatabase* aRWDatabase, engine::components::TQvlDatabase* aRODataBase,
                    engine::components::TQvlDatabase* aTempDataBase);
  // Raises EQZDEError "Keine Datenbank." without read-write or read-only
  // component.
  void CheckDataBase() const;
  // Opens the three components on aLocation and checks the user. aResult:
  // 0 logged on, 1 rejected, -100 / -1 the open failed (then it raises).
  void OpenDataBase(StringView aLocation, bool aExclusive, StringView aUserName, StringView aPassword,
                    TQZDEAccessLevel aAccesLevel, int32_t& aResult);
  // Closes the components and removes the temporary database folder.
  void CloseDataBase();
  // Brings every data set of the read-write component back to browse state;
  // errors are ignored.
  void TryToPostAll();
  void RefreshDataBase();
  // 40 lower-case hex digits of the SHA-1 of the text's Windows-1252 bytes.
  static String SHA1Encrypt(StringView aStr);

  engine::components::TQvlDatabase* RWDatabase() const { return FRWDatabase; }
  engine::components::TQvlDatabase* RODatabase() const { return FRODatabase; }
  engine::components::TQvlDatabase* TempDatabase() const { return FTempDatabase; }
  TQZDEUserInfo_QVL& UserInfo() const { return *FUserInfo; }
  TStringList& FilesToCleanUp() const { return *FFilesToCleanUp; }
  TFileLogger& Logger() const { return *FLogger; }

  // ---- Queries and SQL; everything runs on the read-write component.
  // Double quotes around the name in upper case.
  String QuoteObject(StringView aString) override;
  // "(" + items joined by "," + ")", each an SQL string literal unless
  // aNoQuotes; "(NULL)" for an empty list.
  static String QuotedList(const TStringList& aList, bool aNoQuotes);
  // Without parameters the text is not scanned for ":" parameters.
  int32_t ExecSQL(StringView aSQL) override;
  int32_t ExecSQL(StringView aSQL, const TQZDEVariantArray& aVarParameters);
  // Only a TQvlQuery is opened; aReadOnly is not used.
  void OpenQuery(StringView aSQL, platform::data::TDataSet* aQuery, bool aReadOnly) override;
  void OpenQuery(StringView aSQL, platform::data::TDataSet* aQuery, bool aReadOnly,
                 const TQZDEVariantArray& aVarParameters);
  // The value of aField (the first field when empty); Null without row.
  Variant GetScalar(StringView aSQL, StringView aField) override;
  Variant GetScalar(StringView aSQL, const TQZDEVariantArray& aVarParameters, StringView aField);
  String GetScalarAsString(StringView aSQL, StringView aField);
  String GetScalarAsString(StringView aSQL, const TQZDEVariantArray& aVarParameters, StringView aField);
  // The text of aField of every row, in order; the target is emptied first.
  void GetValues(StringView aSQL, StringView aField, TStringList& aValues);
  void GetValues(StringView aSQL, const TQZDEVariantArray& aVarParameters, StringView aField, TStringList& aValues);
  std::vector<String> GetValues(StringView aSQL, StringView aField);
  std::vector<String> GetValues(StringView aSQL, const TQZDEVariantArray& aVarParameters, StringView aField);
  // "SELECT COUNT(*) FROM " + aTable + " " + aWhere as integer, -1 when the
  // answer is no integer. aTable and aWhere go into the statement as they
  // are: pass framework texts only, never user input.
  int32_t GetCount(StringView aTable, StringView aWhere);
  int32_t GetCount(StringView aTable, StringView aWhere, const TQZDEVariantArray& aVarParameters);
  // Opens the dictionary table aName under the user's rights; without any
  // right the component stays closed. Raises EQZDEError for a name the
  // dictionary does not know.
  void OpenTable(engine::components::TQvlTable& atdbTable, StringView aName, bool aSaveReference);
  // "SELECT TAB.* FROM <aName> TAB " + aWhere + " " + aOrderBy; aWhere and
  // aOrderBy go into the statement as they are: pass framework texts only,
  // never user input.
  void OpenQueryAsTable(engine::components::TQvlQuery& atdbQuery, StringView aName, StringView aWhere,
                        StringView aOrderBy, bool aReadOnly, bool aSaveReference);
  void OpenQueryAsTable(engine::components::TQvlQuery& atdbQuery, StringView aName, StringView aWhere,
                        const TQZDEVariantArray& aVarParameters, StringView aOrderBy, bool aReadOnly,
                        bool aSaveReference);
  // Forgets the data set's references and closes it; a table component on a
  // table that is not persistent deletes that table (errors ignored).
  void CloseDataSet(platform::data::TDataSet& aTDbDataSet);
  TQZDEDDTable* GetDDReference(const platform::data::TDataSet* aDataSet) const;
  platform::data::TDataSet* GetTableReference(StringView aTableName) const;
  // "UPDATE [table] SET [f1]=:P2, ... WHERE [key]=:P1"; the rows affected.
  int32_t UpdateSQL(StringView aTable, StringView aKeyField, const Variant& aKeyValue,
                    const std::vector<String>& aFields, const TQZDEVariantArray& aValues);
  // Runs aSQL on aDatabase; an error is reported through DoMessage
  // (ddmtError, then ddmtSql "SQL: " + aSQL) and gives -1.
  int32_t ExecuteOn(StringView aSQL, engine::components::TQvlDatabase& aDatabase);
  // Labels, defaults, visibility, widths and float formats from the
  // dictionary; nothing without dictionary table.
  void AssignDDFieldProperties(platform::data::TDataSet& aDataSet, const TQZDEDDTable* aDDTable) const;

  // Structure update
  // Runs the update scripts, then the dictionary check in change mode, then
  // records version and date of the dictionary in the options.
  bool DoStructureUpdate();
  // True when the dictionary file's date differs from "_dd_datetime".
  bool NeedStructureUpdate();
  // End of structure update

  // Options and automatic numbers
  int32_t OptionGetInt(StringView aID, int32_t aStdIntValue);
  double OptionGetFloat(StringView aID, double aStdFloatValue);
  platform::rtl::TDateTime OptionGetDate(StringView aID, platform::rtl::TDateTime aStdDateValue);
  String OptionGetString(StringView aID, StringView aStdStrValue);
  String OptionGetText(StringView aID, StringView aStdTextValue);
  void OptionSetInt(StringView aID, int32_t aIntValue);
  void OptionSetFloat(StringView aID, double aFloatValue);
  void OptionSetDate(StringView aID, platform::rtl::TDateTime aDateValue);
  void OptionSetString(StringView aID, StringView aStrValue);
  void OptionSetText(StringView aID, StringView aTextValue);
  bool EnsureOptionRow(StringView aID, bool aCreate);
  bool AutoNumberExists(StringView aTable, StringView aField);
  void AutoNumberGetFormat(StringView aTable, StringView aField, int32_t& aNextNumber, int32_t& aDigitCount,
                           String& aPrefix, String& aSuffix);
  void AutoNumberSetFormat(StringView aTable, StringView aField, int32_t aNextNumber, int32_t aDigitCount,
                           StringView aPrefix, StringView aSuffix);
  String AutoNumberGetNext(StringView aTable, StringView aField, StringView aVarCommaText);
  String AutoNumberPreview(int32_t aNextNumber, int32_t aDigitCount, StringView aPrefix, StringView aSuffix,
                           StringView aVarCommaText);
  void ExpandAutoNumberTokens(String& aPrefix, String& aSuffix, StringView aVarCommaText);
  // End of options and automatic numbers

  // Change log and custom names
  // One log line for a data set opened with a saved reference; others are
  // ignored.
  void LogPost(platform::data::TDataSet& aDataSet);
  void LogDelete(platform::data::TDataSet& aDataSet);
  // Captions of customizable fields from "_custfields"; errors end it quietly.
  void LoadCustomNames();
  // End of change log and custom names

 private:
  // Closes, names and sets up the three components for aLocation.
  void SetUpDataBases(StringView aLocation, bool aExclusive);
  // The user check of OpenDataBase; aResult as there.
  void CheckUser(StringView aUserName, StringView aPassword, TQZDEAccessLevel aAccesLevel, int32_t& aResult);
  // The connection names of the users the usage information of _sec01 lists,
  // each once; this process's own sessions left out.
  std::vector<String> ConnectedUsers();
  void RemoveReferences(const platform::data::TDataSet* aDataSet);
  // The two forms of OpenQuery and OpenQueryAsTable: parameters parsed and
  // bound only when aVarParameters is given.
  void OpenQueryWith(StringView aSQL, platform::data::TDataSet* aQuery, const TQZDEVariantArray* aVarParameters);
  void OpenQueryAsTableWith(engine::components::TQvlQuery& atdbQuery, StringView aName, StringView aWhere,
                            const TQZDEVariantArray* aVarParameters, StringView aOrderBy, bool aSaveReference);
  // An unowned query on the read-write component with aSQL, opened.
  std::unique_ptr<engine::components::TQvlQuery> OpenScalarQuery(StringView aSQL,
                                                                 const TQZDEVariantArray* aVarParameters);

  engine::components::TQvlDatabase* FRWDatabase = nullptr;
  engine::components::TQvlDatabase* FRODatabase = nullptr;
  engine::components::TQvlDatabase* FTempDatabase = nullptr;
  std::unique_ptr<TStringList> FFilesToCleanUp;
  // Data sets opened with a saved reference -> their dictionary table.
  std::vector<std::pair<const platform::data::TDataSet*, TQZDEDDTable*>> FDDReferenceList;
  // Table name -> data set, in the order they were registered.
  std::vector<std::pair<String, platform::data::TDataSet*>> FTableReferenceList;
  std::unique_ptr<TQZDEUserInfo_QVL> FUserInfo;
  std::unique_ptr<TFileLogger> FLogger;
  // The temporary database folder this environment made; removed at close.
  String FTempLocation;
};

}  // namespace framework
