// The schema definitions beside the columns: index (sort) definitions with
// their index text and 50-byte vector form, candidate keys, check
// constraints, and small routines on index entries (a 4-byte record
// reference followed by the key). Includes the column definitions and the
// expression seams, so that this one header gives the whole schema.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/storage/schema/QvlExpressions.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;
using platform::rtl::StringView;

// Makes the calculation of a stored index expression of a table of
// TableLevel (the services' calculation factory); null when it cannot.
using TQvlCreateIndexCalculationProc =
    std::function<std::unique_ptr<TQvlCalculation>(const String& Source, int16_t TableLevel)>;

// Bytes of the vector form of an index definition.
inline constexpr size_t kQvlSortDefVectorSize = 50;
// Levels the vector form holds.
inline constexpr int32_t kQvlSortDefVectorLevels = 10;
// Levels an index definition holds.
inline constexpr int32_t kQvlMaxSortLevels = 256;
// Bytes of the record reference in front of every index entry.
inline constexpr int32_t kQvlIndexEntryRefSize = 4;

// One level of an index: the column's type code, its 1-based number (0 for
// the key of a calculated index), the bytes of the level in a key and its
// direction.
struct TQvlSortDefItem {
  uint8_t DataType = 0;
  int16_t FieldNo = 0;
  int16_t Size = 0;
  bool Descending = false;
};

// An index definition: levels of columns, or one calculated expression.
class TQvlSortDef : public TQvlNamedDef {
 public:
  // No levels, no calculation, Size 4.
  explicit TQvlSortDef(String Name);
  // A copy: levels, flags, Size and a clone of the calculation.
  TQvlSortDef(const TQvlSortDef& Source);
  // A calculated index on Calculation (owned), no levels yet.
  TQvlSortDef(String Name, std::unique_ptr<TQvlCalculation> ACalculation, bool Unique);
  // Keeps the text and the flags; no calculation yet.
  TQvlSortDef(String Name, String ASource, bool Unique, bool Calculated);

  std::unique_ptr<TQvlNamedDef> Clone() const override;
  // Not calculated, no levels, calculation freed.
  void Clear();

  // The index text over ColumnDefs: "(expression)" for a
  // calculated index, else the levels joined by ", ", each with "-" when its
  // direction differs from Reverse, named (Readable), as ${name}, or by
  // number ($n, or n when Readable); WithSize 2 always and 1 when the level
  // is shorter than its column add ":" and the level's length.
  String CalcSpecification(const TQvlColumnDefs& ColumnDefs, bool Readable, bool FieldNumbers,
                           int16_t WithSize, bool Reverse) const;
  // Whether this index serves the order IndexDef asks for; Reverse tells
  // whether it must be read backwards (only with AllowReverse).
  bool Covers(const TQvlSortDef& IndexDef, bool AllowReverse, bool& Reverse) const;
  // The same layout (SameSortDefLayout); Reverse is always False.
  bool Equals(const TQvlSortDef& IndexDef, bool AllowReverse, bool& Reverse) const;

  // The 50-byte form of old index and table headers. More than 10 levels
  // raise engine error 61.
  void GetVectorData(uint8_t* VectorData) const;
  // Reads the 50-byte form; a calculated index gets its calculation from
  // CreateIndexCalculation (may be empty) for a table of Level.
  void SetVectorData(const uint8_t* VectorData,
                     const TQvlCreateIndexCalculationProc& CreateIndexCalculation, int16_t Level);

  // Bytes of one index entry (4 + key size).
  int32_t Size() const { return FSize; }
  void SetSize(int32_t Value) { FSize = Value; }
  // The expression of a calculated index; null otherwise or before it is made.
  TQvlCalculation* Calculation() const { return FCalculation.get(); }
  // Frees the previous calculation.
  void SetCalculation(std::unique_ptr<TQvlCalculation> Value) { FCalculation = std::move(Value); }
  // The calculation's text, else the kept text.
  String Source() const;

  bool IsUnique = false;
  bool IsVarSize = false;  // string levels are stored with their real length
  bool IsCalculated = false;
  int16_t LevelCount = 0;
  std::array<TQvlSortDefItem, kQvlMaxSortLevels> Items{};

 private:
  String FSource;
  std::unique_ptr<TQvlCalculation> FCalculation;
  int32_t FSize = kQvlIndexEntryRefSize;
};

// A named check constraint; owns its condition.
class TQvlCheckDef : public TQvlNamedDef {
 public:
  TQvlCheckDef(String Name, std::unique_ptr<TQvlCondition> ACondition)
      : TQvlNamedDef(std::move(Name)), FCondition(std::move(ACondition)) {}
  // A clone of the condition under the same name.
  std::unique_ptr<TQvlNamedDef> Clone() const override;

  TQvlCondition* Condition() const { return FCondition.get(); }

 private:
  std::unique_ptr<TQvlCondition> FCondition;
};

// The key record of the handle interface: flag, zero-terminated name and
// comma text of the key's columns.
struct TQvlKeySpec {
  static constexpr size_t kNameChars = 41;
  static constexpr size_t kFieldsChars = 256;
  bool IsPrimaryKey;
  char16_t Name[kNameChars];
  char16_t Fields[kFieldsChars];
};
static_assert(offsetof(TQvlKeySpec, Name) == 2);
static_assert(offsetof(TQvlKeySpec, Fields) == 84);
static_assert(sizeof(TQvlKeySpec) == 596);

// A unique or primary key: its columns by name and the index that enforces it.
class TQvlCandidateKeyDef : public TQvlNamedDef {
 public:
  // Columns: a comma list; each item loses a leading "$" and, when it then
  // starts with "{", its first and last character.
  TQvlCandidateKeyDef(String Name, StringView Columns, bool IsPrimary);
  // The same name, columns and primary flag; not the index definition.
  std::unique_ptr<TQvlNamedDef> Clone() const override;

  bool IsPrimaryKey() const { return FIsPrimary; }
  void AddColumnName(String ColumnName) { FColumnNames.push_back(std::move(ColumnName)); }
  int32_t ColumnCount() const { return static_cast<int32_t>(FColumnNames.size()); }
  // EListError outside 0..ColumnCount - 1.
  const String& GetColumnName(int32_t Index) const;
  // "${name}" items joined by ",".
  String ColumnNamesQvl() const;
  // The names without a leading "$", joined by ",".
  String ColumnNamesStr() const;
  // Name cut to 40 and the columns' comma text cut to 255 characters.
  void GetKeySpec(TQvlKeySpec& KeySpec) const;

  // Set by the table; owned.
  TQvlSortDef* IndexDef() const { return FIndexDef.get(); }
  void SetIndexDef(std::unique_ptr<TQvlSortDef> Value) { FIndexDef = std::move(Value); }

 private:
  bool FIsPrimary;
  std::vector<String> FColumnNames;
  std::unique_ptr<TQvlSortDef> FIndexDef;
};

// ---------------------------------------------------------------------------
// Routines on index definitions and entries

// False for a calculated index; else whether a level is on column FieldNo.
bool SortDefHasField(const TQvlSortDef& SortDef, int32_t FieldNo);
// Flags, level count and either the exact source text (calculated) or every
// level's code, column, size and direction equal.
bool SameSortDefLayout(const TQvlSortDef& SortDef1, const TQvlSortDef& SortDef2);
// Calculated: level 1's size from table level 6, else 256; else the sum of
// the level sizes.
int32_t GetIndexKeySize(const TQvlSortDef& SortDef, int16_t TableLevel);
// GetIndexKeySize + 4.
int32_t GetIndexInfoSize(const TQvlSortDef& SortDef, int16_t TableLevel);
// Bytes the level LevelNo (1-based) takes in an entry whose string levels
// keep their real length, reading its first byte at P; never more than the
// level's size, so a damaged length cannot carry a reader past the level.
int32_t GetIndexFieldDataSize(const uint8_t* P, const TQvlSortDef& SortDef, int32_t LevelNo,
                              bool HasNullByte, int16_t TableLevel, int32_t FieldSize);
// Zeroes bytes 4 .. Size - 1 of an entry, keeping the record reference.
void ClearIndexInfo(uint8_t* Entry, int32_t Size);
// Copies Size bytes of an entry.
void CopyIndexInfo(uint8_t* Dest, const uint8_t* Source, int32_t Size);

}  // namespace engine
