// The handle interface's table creation and restructuring: column, key, check and foreign-key
// descriptions made of plain records become the engine's schema objects.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngFrame.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/storage/types/QvlData.h"
#include "engine/storage/types/QvlEnumType.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "engine/tables/relation/QvlRelation.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/relation/QvlSession.h"

namespace engine {

namespace {

// Covers both a column that could not be built and a failure of the catalog's CreateTable. In the
// first case the last error names the column.
constexpr int16_t kQvlCannotCreateTable = -14;
constexpr uint8_t kQvlFieldNullable = 32;
// 15 sets the four lowest bits, 1 + 2 + 4 + 8. It is the rights value with which a newly created
// table is opened once.
constexpr uint16_t kAllRightsMask = 15;
constexpr int16_t kQvlCannotRestructure = -21;

// The records of a count and an array; nothing for a nil array or a count
// below 1.
template <typename T>
std::span<const T> Records(const T* Items, int16_t Count) {
  // The sign is tested before the cast, because a count of -1 turned into size_t would become a
  // huge length. Callers can loop over the result without any test of their own.
  return Items != nullptr && Count > 0 ? std::span<const T>(Items, static_cast<size_t>(Count)) : std::span<const T>();
}

// The column definition of a field description at table level Level; null
// for a column type that is not accepted.
std::unique_ptr<TQvlColumnDef> BuildColumnDef(const TQvlFieldSpec& FieldSpec, int16_t Level,
                                              const String& DefaultCollation, TQvlServices& Services) {
  const bool nullable = (FieldSpec.Options & kQvlFieldNullable) != 0;
  const String name = FieldSpecText(FieldSpec, offsetof(TQvlFieldSpec, Name), 41);
  // This one text means something different for each kind of column: the collation for strings and
  // memos, the list of values for an enumeration, the linked table for a link, and the index
  // specification for a record id.
  const String selectOrLink = FieldSpecText(FieldSpec, offsetof(TQvlFieldSpec, SelectOrLink), 2001);
  const String collation = selectOrLink.empty() ? DefaultCollation : selectOrLink;
  // Float and time columns use only the low 16 bits of Param: 0x00010002 gives 2. Strings take the
  // whole Param as their length, and record ids take it as their start value.
  const auto precision = static_cast<int16_t>(FieldSpec.Param & 0xFFFF);
  const int16_t type = FieldSpec.FldType;
  std::unique_ptr<TQvlColumnDef> column;
  switch (type) {
    case kQvlTypeString:
    case kQvlTypeWideString:
    case kQvlTypeMemo:
    case kQvlTypeWideMemo: {
      // Only the two string types have a length. Memos always pass 0, whatever Param holds.
      const int32_t length = type == kQvlTypeString || type == kQvlTypeWideString ? FieldSpec.Param : 0;
      const TQvlStringType* dataType = TQvlDataType::GetStringType(type, nullable, length, collation, Level);
      // The type was made with the default collation where none was given, but the definition gets
      // the text as the caller wrote it, so an empty one stays empty. If there is no type for the
      // request, column stays null and the function returns null further down.
      if (dataType != nullptr) column = TQvlColumnDef::CreateStringColumnDef(name, dataType, FieldSpec.Options, selectOrLink);
      break;
    }
    case kQvlTypeFloat:
      column = TQvlColumnDef::CreateColumnDef(name, TQvlDataType::GetFloatType(type, nullable, precision, Level),
                                              FieldSpec.Options);
      break;
    case kQvlTypeEnum:
      // The values come as one text separated by commas, such as "red,green,blue".
      column = TQvlColumnDef::CreateColumnDef(
          name, TQvlDataType::GetEnumType(nullable, false, selectOrLink, u',', 0, Level), FieldSpec.Options);
      break;
    case kQvlTypeRecordId:
    case kQvlTypeLink:
    case kQvlTypeRelation: {
      // A record-id column is never nullable: its options drop the bit too,
      // or the table would be refused.
      const bool recordId = type == kQvlTypeRecordId;
      // Clearing the bit leaves the other options alone: 33, which is 32 + 1, becomes 1. The data
      // type below is made not nullable as well, so the type and the options agree.
      const auto options =
          static_cast<uint8_t>(recordId ? FieldSpec.Options & ~kQvlFieldNullable : FieldSpec.Options);
      column = TQvlColumnDef::CreateColumnDef(name, TQvlDataType::GetDataType(type, !recordId && nullable, Level),
                                              options);
      // The class of the new definition decides which extra data it takes. A null column passes
      // through both casts as null, so it needs no test before this point.
      if (auto* link = dynamic_cast<TQvlAdlColumnDef*>(column.get())) {
        link->LinkedTable = selectOrLink;
      } else if (auto* id = dynamic_cast<TQvlRecordIdColumnDef*>(column.get())) {
        // Param carries a record id's start value, as in the table's own
        // field descriptions.
        id->SetIndexSpec(selectOrLink);
        id->StartValue = FieldSpec.Param;
      }
      break;
    }
    case kQvlTypeTime:
      column = TQvlColumnDef::CreateColumnDef(name, TQvlDataType::GetDateTimeType(type, nullable, precision, Level),
                                              FieldSpec.Options);
      break;
    case kQvlTypeInt16:
    case kQvlTypeByte:
    case kQvlTypeBoolean:
    case kQvlTypeDate:
    case kQvlTypeBlob:
    case kQvlTypeLongInt:
    case kQvlTypeDateTime:
    case kQvlTypeInt64:
    case kQvlTypeGuid:
      // These types are fully described by their number, nullability and level, so neither Param
      // nor the select-or-link text is used for them.
      column = TQvlColumnDef::CreateColumnDef(name, TQvlDataType::GetDataType(type, nullable, Level), FieldSpec.Options);
      break;
    default:
      return nullptr;
  }
  // Needed before the formula is set, as that step uses the column. BuildColumns turns the null
  // into the error for the caller.
  if (column == nullptr) return nullptr;
  const String formula = FieldSpecText(FieldSpec, offsetof(TQvlFieldSpec, RangeOrFormula), 256);
  // The formula is translated for the level of the table being built, not for that of an existing
  // one. Without a formula the column gets no calculation.
  if (!formula.empty()) column->SetCalculation(Services.CreateCalculation(formula, Level));
  return column;
}

// The shared part of a table description: columns, candidate keys, checks
// and foreign keys at one level.
struct TTableDescription {
  // The order of adding is the order of the columns in the table. Restructuring depends on it,
  // because its transfer map refers to new columns by position.
  TQvlColumnDefs Columns;
  TQvlNamedDefs Keys;
  TQvlNamedDefs Checks;
  TQvlNamedDefs ForeignKeys;
};

// The columns: 0, or the column type's last error 49 and -1 for the first
// column that cannot be built.
int16_t BuildColumns(std::span<const TQvlFieldSpec> Fields, int16_t Level, const String& Collation,
                     TQvlServices& Services, TQvlColumnDefs& Columns) {
  // Building stops at the first bad column and leaves the earlier ones in Columns. Both callers
  // give up at once and drop the whole description, so the partial list is never used.
  for (const TQvlFieldSpec& field : Fields) {
    std::unique_ptr<TQvlColumnDef> column = BuildColumnDef(field, Level, Collation, Services);
    if (column == nullptr) {
      Services.SetLastError(kMsgInvalidParameterValue, {FieldSpecText(field, offsetof(TQvlFieldSpec, Name), 41)});
      // The callers replace this -1 with their own code, -14 when creating and -21 when
      // restructuring.
      return -1;
    }
    Columns.Add(std::move(column));
  }
  return 0;
}

void BuildKeys(std::span<const TQvlKeySpec> Keys, TQvlNamedDefs& Defs) {
  for (const TQvlKeySpec& key : Keys) {
    Defs.Add(std::make_unique<TQvlCandidateKeyDef>(TextOf(key.Name), TextOf(key.Fields), key.IsPrimaryKey));
  }
}

void BuildForeignKeys(std::span<const TQvlIntegrityRuleSpec> Rules, TQvlNamedDefs& Defs) {
  for (const TQvlIntegrityRuleSpec& rule : Rules) {
    // Both actions pass through an unsigned byte before they become the engine's enumeration, so a
    // value with its high bit set is not sign-extended on the way.
    Defs.Add(std::make_unique<TQvlForeignKeyDef>(
        TextOf(rule.Name), TextOf(rule.IndexSpec), TextOf(rule.MasterTable), TextOf(rule.MasterIndexSpec),
        static_cast<TQvlReferentialAction>(static_cast<uint8_t>(rule.UpdateAction)),
        static_cast<TQvlReferentialAction>(static_cast<uint8_t>(rule.DeleteAction))));
  }
}

// The file name without its extension.
String WithoutExtension(const String& FileName) {
  const size_t dot = FileName.find_last_of(u'.');
  // A dot followed by a path separator belongs to a folder name and is kept: "data/orders.dat"
  // becomes "data/orders", while "data.v2/orders" stays whole.
  if (dot == String::npos || FileName.find_first_of(u"/\\", dot) != String::npos) return FileName;
  return FileName.substr(0, dot);
}

// A check condition's text for a table moving from level OldLevel to
// NewLevel: brackets become braces below level 5 and back from it. Quoted
// literals keep their characters.
String SwapBrackets(const String& Condition, int16_t OldLevel, int16_t NewLevel) {
  // Only crossing level 5 matters. Going from 3 to 4 or from 5 to 6 sets neither flag, and the
  // text is returned as it is.
  const bool toBrackets = OldLevel < 5 && NewLevel >= 5;
  const bool toBraces = OldLevel >= 5 && NewLevel < 5;
  if (!toBrackets && !toBraces) return Condition;
  String text = Condition;
  // Holds the quote character that opened the current literal, or 0 outside of one. From level 4
  // to 5, {Name} = '{x}' becomes [Name] = '{x}'.
  char16_t quote = 0;
  for (char16_t& c : text) {
    if (quote != 0) {
      // Only the character that opened the literal closes it, so a double quote within single
      // quotes changes nothing. A doubled quote closes and reopens the literal at once, which
      // leaves the state right for what follows.
      if (c == quote) quote = 0;
    } else if (c == u'\'' || c == u'"') {
      quote = c;
    } else if (toBrackets && c == u'{') {
      c = u'[';
    } else if (toBrackets && c == u'}') {
      c = u']';
    } else if (toBraces && c == u'[') {
      c = u'{';
    } else if (toBraces && c == u']') {
      c = u'}';
    }
  }
  return text;
}

// Remote sessions get the plain records as they came, and the server builds the schema. For a
// local session the schema objects are built first, the catalog then creates the table from them,
// and finally the new table is opened and closed once.
int16_t RunSessCreateTable(int16_t SessHdl, const TQvlTableInfo* TableInfo, const char16_t* Password,
                           int16_t AFieldCount, const TQvlFieldSpec* AFieldSpecs, int16_t AKeyCount,
                           const TQvlKeySpec* AKeySpecs, int16_t ACheckCount, const TQvlCheckSpec* ACheckSpecs,
                           int16_t AIntegrityRuleCount, const TQvlIntegrityRuleSpec* AIntegrityRuleSpecs) {
  switch (ClassifySessionHdl(SessHdl)) {
    case kQvlHdlLocal:
      break;
    case kQvlHdlRemote:
      // The request takes TableInfo by reference, so null has to be caught before it is
      // dereferenced.
      if (TableInfo == nullptr) return kQvlInvalidSessionHdl;
      return GetRemoteSession(SessHdl)->QvlSessCreateTable(*TableInfo, Password, AFieldCount, AFieldSpecs, AKeyCount,
                                                           AKeySpecs, ACheckCount, ACheckSpecs, AIntegrityRuleCount,
                                                           AIntegrityRuleSpecs);
    default:
      return kQvlInvalidSessionHdl;
  }
  // The catalog of a closed database is not reached.
  if (!GlobalSessionList().ValidSessionHdl(SessHdl) || TableInfo == nullptr) return kQvlInvalidSessionHdl;
  TQvlLocalSession& session = *GetLocalSessionByHdl(SessHdl);
  TQvlServices& services = *session.Services();
  TQvlCatalog& catalog = *session.Catalog();
  // This level governs the column types, the formulas and the check conditions alike, so the whole
  // description is made for one level.
  const int16_t level = TableInfo->Level;
  const String language = TextOf(TableInfo->Language);
  TTableDescription table;
  // Nothing has been created at this point, so a bad column leaves no table behind.
  if (BuildColumns(Records(AFieldSpecs, AFieldCount), level, language, services, table.Columns) != 0) {
    return kQvlCannotCreateTable;
  }
  BuildKeys(Records(AKeySpecs, AKeyCount), table.Keys);
  for (const TQvlCheckSpec& check : Records(ACheckSpecs, ACheckCount)) {
    // The condition is taken as written and must already use the brackets of this level. Only
    // restructuring converts them, since only there is an old level known.
    table.Checks.Add(std::make_unique<TQvlCheckDef>(TextOf(check.Name),
                                                    services.CreateCondition(TextOf(check.SearchCondition), level)));
  }
  BuildForeignKeys(Records(AIntegrityRuleSpecs, AIntegrityRuleCount), table.ForeignKeys);

  const String fileName = TextOf(TableInfo->FileName);
  const String password = InText(Password);
  // Any result other than 0 counts as failure here, whereas AlterTable's result is a failure only
  // when negative.
  if (catalog.CreateTable(fileName, language, TableInfo->EncryptionMethod, password, level, TableInfo->Capacity,
                          table.Columns, &table.Keys, &table.Checks, &table.ForeignKeys, nullptr,
                          TRelFieldsMode::rfmAll, nullptr) != 0) {
    return kQvlCannotCreateTable;
  }
  // Opened once (with the database's key unless the table has its own) and
  // closed again.
  const String key = static_cast<uint8_t>(TableInfo->EncryptionMethod) != 0 ? password : catalog.Key();
  // The catalog is given the table's name without its extension. The index it returns is valid
  // only above 0.
  const int16_t idx = catalog.AddTable(WithoutExtension(fileName), key, kAllRightsMask, false);
  // A table that was created but could not be opened is not closed, and the call still reports
  // success.
  if (idx > 0) catalog.TryCloseRelation(idx, false, true);
  return 0;
}

int16_t RunRltnRestructure(int16_t RltnHdl, const TQvlTableInfo* TableInfo, const char16_t* NewKey,
                           int16_t AFieldCount, const TQvlFieldSpec* AFieldSpecs, int16_t AKeyCount,
                           const TQvlKeySpec* AKeySpecs, int16_t ACheckCount, const TQvlCheckSpec* ACheckSpecs,
                           int16_t AIntegrityRuleCount, const TQvlIntegrityRuleSpec* AIntegrityRuleSpecs,
                           TQvlEngProgressFunc ProgFun) {
  switch (ClassifyRltnHdl(RltnHdl)) {
    case kQvlHdlLocal:
      break;
    case kQvlHdlRemote:
      // The progress of copying the records stays on the server.
      if (TableInfo == nullptr) return kQvlInvalidRltnHdl;
      return GetRemoteSessionOfRltnHdl(RltnHdl)->QvlRltnRestructure(
          RltnHdl, *TableInfo, NewKey, AFieldCount, AFieldSpecs, AKeyCount, AKeySpecs, ACheckCount, ACheckSpecs,
          AIntegrityRuleCount, AIntegrityRuleSpecs);
    default:
      return kQvlInvalidRltnHdl;
  }
  // Restructuring starts from a relation that is open under this handle, because its present level
  // is needed for converting the checks.
  TQvlRelation* relation = GlobalRelationList().GetRelation(RltnHdl);
  if (relation == nullptr || TableInfo == nullptr) return kQvlInvalidRltnHdl;
  TQvlLocalSession& session = *GetLocalSessionByHdl(TRelationList::GetSessionHandle(RltnHdl));
  TQvlServices& services = *session.Services();
  const int16_t level = TableInfo->Level;
  const auto keys = Records(AKeySpecs, AKeyCount);
  const auto checks = Records(ACheckSpecs, ACheckCount);
  const auto rules = Records(AIntegrityRuleSpecs, AIntegrityRuleCount);
  // Tested before anything is built, so a level that cannot hold these definitions is refused
  // while the table is still untouched. Columns alone are allowed at any level here.
  if (level < 4 && (!keys.empty() || !checks.empty() || !rules.empty())) {
    // The message says "Checks" whichever of the three groups was given, so keys or foreign keys
    // alone also lead to this text.
    services.SetLastError(kMsgNotAtTableLevel, {TextOf(TableInfo->FileName), String(u"Checks")});
    return kQvlCannotRestructure;
  }
  const String language = TextOf(TableInfo->Language);
  TTableDescription table;
  const auto fields = Records(AFieldSpecs, AFieldCount);
  if (BuildColumns(fields, level, language, services, table.Columns) != 0) return kQvlCannotRestructure;
  // The carried columns: old number to new position.
  TQvlTransferVector map;
  for (size_t i = 0; i < fields.size(); ++i) {
    // A number of 0 or below marks a new column that takes no data from the old table. It gets no
    // entry in the map but still counts as a position.
    if (fields[i].No <= 0) continue;
    // More carried columns than the map holds would be dropped silently.
    if (map.Size >= TQvlTransferVector::kPairs) return kQvlCannotRestructure;
    // FieldNos is one array with two halves: old numbers from 0 on, and the matching new positions
    // from kPairs on. Fields numbered 3, 0 and 1 give the pairs 3 to 1 and 1 to 3, and Size ends
    // at 2.
    map.FieldNos[map.Size] = fields[i].No;
    map.FieldNos[TQvlTransferVector::kPairs + map.Size] = static_cast<int16_t>(i + 1);
    ++map.Size;
  }
  BuildKeys(keys, table.Keys);
  const int16_t oldLevel = relation->Level();
  for (const TQvlCheckSpec& check : checks) {
    // The swap comes before the condition is created, because CreateCondition reads the text by
    // the rules of the new level while the caller's text follows the old one.
    const String condition = SwapBrackets(TextOf(check.SearchCondition), oldLevel, level);
    table.Checks.Add(std::make_unique<TQvlCheckDef>(TextOf(check.Name), services.CreateCondition(condition, level)));
  }
  BuildForeignKeys(rules, table.ForeignKeys);
  TQvlProgressFunc progress;
  // Without a callback, progress stays empty and AlterTable receives an empty function. Otherwise
  // the callback's return value is passed back to AlterTable at each report.
  if (ProgFun != nullptr) progress = [ProgFun](int32_t Done, int32_t Total) { return ProgFun(Done, Total); };
  const int16_t rc = session.Catalog()->AlterTable(
      TRelationList::GetRltnIdx(RltnHdl), language, TableInfo->EncryptionMethod, InText(NewKey), level,
      TableInfo->Capacity, table.Columns, &table.Keys, &table.Checks, &table.ForeignKeys, map, progress);
  // The detailed code is folded into one. Zero and positive results both become 0.
  return rc < 0 ? kQvlCannotRestructure : int16_t{0};
}

}  // namespace

int16_t QvlSessCreateTable(int16_t SessHdl, const TQvlTableInfo* TableInfo, const char16_t* Password,
                           int16_t AFieldCount, const TQvlFieldSpec* AFieldSpecs, int16_t AKeyCount,
                           const TQvlKeySpec* AKeySpecs, int16_t ACheckCount, const TQvlCheckSpec* ACheckSpecs,
                           int16_t AIntegrityRuleCount, const TQvlIntegrityRuleSpec* AIntegrityRuleSpecs) {
  // The exported function adds only the guard around the work. Keeping the whole body inside it
  // means that building the schema runs under the guard too, not just the catalog call.
  return QvlGuard<int16_t>([SessHdl] { return SessHdl; }, [&] {
    return RunSessCreateTable(SessHdl, TableInfo, Password, AFieldCount, AFieldSpecs, AKeyCount, AKeySpecs,
                              ACheckCount, ACheckSpecs, AIntegrityRuleCount, AIntegrityRuleSpecs);
  });
}

int16_t QvlRltnRestructure(int16_t RltnHdl, const TQvlTableInfo* TableInfo, const char16_t* NewKey,
                           int16_t AFieldCount, const TQvlFieldSpec* AFieldSpecs, int16_t AKeyCount,
                           const TQvlKeySpec* AKeySpecs, int16_t ACheckCount, const TQvlCheckSpec* ACheckSpecs,
                           int16_t AIntegrityRuleCount, const TQvlIntegrityRuleSpec* AIntegrityRuleSpecs,
                           TQvlEngProgressFunc ProgFun) {
  // The session handle for the guard comes out of the relation handle, as the caller names no
  // session.
  return QvlGuard<int16_t>([RltnHdl] { return TRelationList::GetSessionHandle(RltnHdl); }, [&] {
    return RunRltnRestructure(RltnHdl, TableInfo, NewKey, AFieldCount, AFieldSpecs, AKeyCount, AKeySpecs, ACheckCount,
                              ACheckSpecs, AIntegrityRuleCount, AIntegrityRuleSpecs, ProgFun);
  });
}

}  // namespace engine
