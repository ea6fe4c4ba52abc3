// The records and callback types that the handle interface's functions
// take and fill. Their layouts are fixed: callers allocate them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>

namespace engine {

// Text fields hold their capacity in characters plus a terminating zero.
struct TQvlNetParams {
  char16_t NetDirs[257];
  char16_t PrivateDir[257];
  uint32_t StationNo;
  char16_t StationName[42];
  char16_t ReadOnlyDirs[257];
  int32_t ServerTimeout;
};
static_assert(offsetof(TQvlNetParams, NetDirs) == 0);
static_assert(offsetof(TQvlNetParams, PrivateDir) == 514);
static_assert(offsetof(TQvlNetParams, StationNo) == 1028);
static_assert(offsetof(TQvlNetParams, StationName) == 1032);
static_assert(offsetof(TQvlNetParams, ReadOnlyDirs) == 1116);
static_assert(offsetof(TQvlNetParams, ServerTimeout) == 1632);
static_assert(sizeof(TQvlNetParams) == 1636);

struct TQvlDatabaseInfo {
  int16_t ManagementLevel;
  int16_t EncryptionMethod;
};
static_assert(offsetof(TQvlDatabaseInfo, EncryptionMethod) == 2);
static_assert(sizeof(TQvlDatabaseInfo) == 4);

struct TQvlCheckSpec {
  int16_t ConstraintType;
  char16_t Name[42];
  char16_t SearchCondition[257];
};
static_assert(offsetof(TQvlCheckSpec, Name) == 2);
static_assert(offsetof(TQvlCheckSpec, SearchCondition) == 86);
static_assert(sizeof(TQvlCheckSpec) == 600);

struct TQvlIntegrityRuleSpec {
  char16_t Name[42];
  char16_t MasterTable[46];
  char16_t MasterIndexSpec[257];
  char16_t IndexSpec[257];
  int16_t InsertAction;
  int16_t UpdateAction;
  int16_t DeleteAction;
};
static_assert(offsetof(TQvlIntegrityRuleSpec, MasterTable) == 84);
static_assert(offsetof(TQvlIntegrityRuleSpec, MasterIndexSpec) == 176);
static_assert(offsetof(TQvlIntegrityRuleSpec, IndexSpec) == 690);
static_assert(offsetof(TQvlIntegrityRuleSpec, InsertAction) == 1204);
static_assert(offsetof(TQvlIntegrityRuleSpec, DeleteAction) == 1208);
static_assert(sizeof(TQvlIntegrityRuleSpec) == 1210);

// The table's encryption method (temDefault .. temRijndael), one byte.
enum class TQvlEncryptionMethod : uint8_t;

struct TQvlTableInfo {
  char16_t FileName[257];
  int16_t Level;
  char16_t Language[42];
  TQvlEncryptionMethod EncryptionMethod;
  int32_t Capacity;
};
static_assert(offsetof(TQvlTableInfo, Level) == 514);
static_assert(offsetof(TQvlTableInfo, Language) == 516);
static_assert(offsetof(TQvlTableInfo, EncryptionMethod) == 600);
static_assert(offsetof(TQvlTableInfo, Capacity) == 604);
static_assert(sizeof(TQvlTableInfo) == 608);

struct TQvlFullTextIndexSpec {
  char16_t Name[42];
  char16_t Fields[1025];
  char16_t Separators[1025];
  char16_t Dictionary[42];
};
static_assert(offsetof(TQvlFullTextIndexSpec, Fields) == 84);
static_assert(offsetof(TQvlFullTextIndexSpec, Separators) == 2134);
static_assert(offsetof(TQvlFullTextIndexSpec, Dictionary) == 4184);
static_assert(sizeof(TQvlFullTextIndexSpec) == 4268);

// The keyword-table full-text index of a relation column; the counters are
// filled in by the creation.
struct TQvlFullTextDefinition {
  char16_t IndexTable[46];
  char16_t Relation[42];
  char16_t FieldList[257];
  char16_t ExtendedCharSet[257];
  char16_t ContraIndex[257];
  bool ContraIndexIsAnsi;
  char16_t MaskField[42];
  int32_t MaxReference;
  int32_t WorkStep;
  bool UseExistingIndexTable;
  bool IncludeNewWords;
  bool ScanHtml;
  bool ScanRTF;
  bool MinimalMode;
  int32_t RecordsRead;
  int32_t SizeOfIndexTable;
  int32_t SizeOfRelTable;
};
static_assert(offsetof(TQvlFullTextDefinition, Relation) == 92);
static_assert(offsetof(TQvlFullTextDefinition, FieldList) == 176);
static_assert(offsetof(TQvlFullTextDefinition, ExtendedCharSet) == 690);
static_assert(offsetof(TQvlFullTextDefinition, ContraIndex) == 1204);
static_assert(offsetof(TQvlFullTextDefinition, ContraIndexIsAnsi) == 1718);
static_assert(offsetof(TQvlFullTextDefinition, MaskField) == 1720);
static_assert(offsetof(TQvlFullTextDefinition, MaxReference) == 1804);
static_assert(offsetof(TQvlFullTextDefinition, WorkStep) == 1808);
static_assert(offsetof(TQvlFullTextDefinition, UseExistingIndexTable) == 1812);
static_assert(offsetof(TQvlFullTextDefinition, MinimalMode) == 1816);
static_assert(offsetof(TQvlFullTextDefinition, RecordsRead) == 1820);
static_assert(offsetof(TQvlFullTextDefinition, SizeOfRelTable) == 1828);
static_assert(sizeof(TQvlFullTextDefinition) == 1832);

// The definition's field list, names each ended by a zero (an empty name or
// the end of the field ends the list), as comma text.
inline std::u16string FullTextFieldListText(const TQvlFullTextDefinition& Definition) {
  constexpr size_t n = std::size(TQvlFullTextDefinition{}.FieldList);
  const char16_t* fields = Definition.FieldList;
  std::u16string text;
  size_t start = 0;
  while (start < n && fields[start] != 0) {
    size_t end = start;
    while (end < n && fields[end] != 0) ++end;
    if (!text.empty()) text += u',';
    text.append(fields + start, fields + end);
    start = end + 1;
  }
  return text;
}

// Progress of a long operation: work done of Total; an answer of 1 asks the
// operation to stop.
using TQvlEngProgressFunc = int16_t (*)(int32_t Done, int32_t Total);
// The same with the caller's parameter handed back.
using TQvlEngProgressFunc2 = int16_t (*)(int32_t Done, int32_t Total, void* Param);
// Asks the application for a table's password: writes at most MaxLen
// characters and a zero into Key; true when it did.
using TQvlEngPasswordFunc = bool (*)(int16_t SessHdl, const char16_t* TableName, char16_t* Key, int16_t MaxLen);

// ---- Table and statement functions ----
// A full-text search for marking records: the keyword table, the relation
// tables, the search expression, the extra word characters, the operator
// characters and a mask.
struct TQvlFullTextSearch {
  char16_t IndexTable[46];
  char16_t RelationList[257];
  char16_t Expression[257];
  char16_t ExtendedCharSet[257];
  char16_t Operators[5];
  int16_t Mask;
};
static_assert(offsetof(TQvlFullTextSearch, RelationList) == 92);
static_assert(offsetof(TQvlFullTextSearch, Expression) == 606);
static_assert(offsetof(TQvlFullTextSearch, ExtendedCharSet) == 1120);
static_assert(offsetof(TQvlFullTextSearch, Operators) == 1634);
static_assert(offsetof(TQvlFullTextSearch, Mask) == 1644);
static_assert(sizeof(TQvlFullTextSearch) == 1646);

// Told after a record of a table handle's relation was deleted (RecNo2:
// the record that moved into its place, 0 when none).
using TQvlEngTableCallback = void (*)(int16_t SessHdl, int32_t TableHdl, int32_t RecNo1, int32_t RecNo2);

// ---- Export, import and the procedural language ----
// The encoding of a text or dBase file (tcsAnsi, tcsOem, tcsUtf8).
enum TQvlCharSet : uint8_t;

// What an import does with each row of the external table.
enum class TQvlBatchMode : int16_t {
  tbmAppend = 0,
  tbmUpdate = 1,
  tbmAppendUpdate = 2,
  tbmCopy = 3,
  tbmDelete = 4,
};

// A column map, one entry per field of a table handle in field order: the
// external table's column (from 1) that receives (export) or feeds (import)
// the field; 0 or less leaves the field out. A short map reads as 0 beyond
// its end.
using TColumnList = std::span<const int16_t>;
// Table handles naming the tables whose columns an expression may use; the
// first one is the primary table.
using TQvlTableHdlList = std::span<const int32_t>;

// The print adapter's callbacks (none is installed by the engine itself).
using TIntFunc = int16_t (*)();
using TIntFuncInt = int16_t (*)(int16_t i1);
using TProc = void (*)();
using TProcVarIntVarInt = void (*)(int32_t& i1, int32_t& i2);
using TProcIntIntStr = void (*)(int32_t i1, int32_t i2, const char16_t* s);
using TProcStrIntVarIntVarInt = void (*)(const char16_t* S, int32_t i1, int32_t& i2, int32_t& i3);
using TIntFuncIntInt = int16_t (*)(int16_t i1, int16_t i2);
// The picture's bytes, their length, their blob format and four values.
using TIntFuncPtrLngBlbFmt4Int = int16_t (*)(const void* Ptr, int32_t l, int16_t bf, int16_t i2, int16_t i3,
                                             int16_t i4, int16_t i5);

}  // namespace engine
