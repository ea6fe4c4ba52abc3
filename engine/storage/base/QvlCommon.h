// Types shared by the storage, table and SQL layers: named definitions and
// their lists, foreign keys, relation index sets and vectors, option sets,
// blob data, encryption numbering and database locations.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkUtils.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;
using platform::rtl::String;
using platform::rtl::StringView;

// A set of a small enumeration, bit n for the value of ordinal n (the
// stored form of a Pascal set of up to 8 members is its low byte).
template <class E>
class TEnumSet {
 public:
  constexpr TEnumSet() = default;
  constexpr TEnumSet(std::initializer_list<E> values) {
    for (const E v : values) Include(v);
  }
  static constexpr TEnumSet FromBits(uint32_t bits) {
    TEnumSet s;
    s.FBits = bits;
    return s;
  }
  constexpr uint32_t Bits() const { return FBits; }
  constexpr bool Contains(E v) const { return (FBits & Bit(v)) != 0; }
  constexpr void Include(E v) { FBits |= Bit(v); }
  constexpr void Exclude(E v) { FBits &= ~Bit(v); }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr TEnumSet operator+(TEnumSet o) const { return FromBits(FBits | o.FBits); }
  constexpr TEnumSet operator-(TEnumSet o) const { return FromBits(FBits & ~o.FBits); }
  constexpr TEnumSet operator*(TEnumSet o) const { return FromBits(FBits & o.FBits); }
  constexpr bool operator==(const TEnumSet&) const = default;

 private:
  static constexpr uint32_t Bit(E v) { return 1u << static_cast<unsigned>(v); }
  uint32_t FBits = 0;
};

// ---------------------------------------------------------------------------
// Enumerations (names and order as stored and exchanged)

enum class TQvlIndexFindOption : uint8_t {
  tifoExact,
  tifoNoOpen,
  tifoCreate,
  tifoNoReverse,
  tifoIncludeSpecial,
};
using TQvlIndexFindOptions = TEnumSet<TQvlIndexFindOption>;

// The language of a stored calculation or condition.
enum class TQvlExpressionSyntax : uint8_t { tesQuorvelPL, tesQuorvelSQL };

enum class TQvlIsolationLevel : uint8_t {
  tilNone,
  tilDirtyRead,
  tilReadCommited,
  tilRepeatableRead,
};

// What happens to child rows when a parent row is updated or deleted; stored
// as the bytes 0..3.
enum class TQvlReferentialAction : uint8_t { traNone, traSetNull, traSetDefault, traCascade };

// Options for preparing conditions.
enum class TQvlPrepareOption : uint8_t {
  tpoLocalFormats,
  tpoCaseInsensitive,
  tpoUseJokers,
  tpoNativeJokers,
};
using TQvlPrepareOptions = TEnumSet<TQvlPrepareOption>;

// The encryption method as the table header and the client interface number
// it. The cryptor's numbering, TmkEncryptionMethod (emNone 0 .. emRijndael 6),
// belongs to the table encryption unit; it is declared here only so that the
// two can be mapped.
enum class TQvlEncryptionMethod : uint8_t {
  temDefault,
  temNone,
  temProtection,
  temClassic,
  temFastEncrypt,
  temBlowfish,
  temRijndael,
};
enum class TmkEncryptionMethod : uint8_t;

// ---------------------------------------------------------------------------
// Relation indexes

// Position of an open relation in its session's relation list; valid 1..254
// (254 is the session's temporary relation).
using TQvlRltnIdx = int16_t;
inline constexpr TQvlRltnIdx kMaxRltnIdx = 254;

// A set of relation indexes 0..255. Stored as 32 bytes, bit n in byte n div 8
// at bit position n mod 8 (RltnIdxSetToBytes / RltnIdxSetFromBytes).
using TQvlRltnIdxSet = std::bitset<256>;
inline constexpr size_t kRltnIdxSetBytes = 32;

// 254 relation indexes in order of use; the first negative entry ends the
// vector. A new vector holds -1 everywhere.
struct TQvlRltnIdxVector {
  static constexpr int32_t kSize = 254;
  std::array<TQvlRltnIdx, kSize> Items;

  TQvlRltnIdxVector() { Items.fill(-1); }
  TQvlRltnIdx& operator[](size_t i) { return Items[i]; }
  const TQvlRltnIdx& operator[](size_t i) const { return Items[i]; }
};

// The set of all indexes 1..254, made once (unit start-up).
const TQvlRltnIdxSet& InitAllRltnIdxs();
const TQvlRltnIdxSet& AllRltnIdxs();

void RltnIdxSetToBytes(const TQvlRltnIdxSet& Set, uint8_t* Dest);
TQvlRltnIdxSet RltnIdxSetFromBytes(const uint8_t* Source);

// 1..254.
void FillRltnIdxSet(TQvlRltnIdxSet& Set);
void ClearRltnIdxSet(TQvlRltnIdxSet& Set);
TQvlRltnIdxSet RltnIdxSetOf(int32_t RltnIdx);
// Indexes outside 0..255 are ignored.
void IncludeRltnIdx(TQvlRltnIdxSet& Set, int32_t RltnIdx);
void ExcludeRltnIdx(TQvlRltnIdxSet& Set, int32_t RltnIdx);
// False outside 0..255.
bool RltnIdxInSet(const TQvlRltnIdxSet& Set, int32_t RltnIdx);
// Set := Set + Other.
void UniteRltnIdxSet(TQvlRltnIdxSet& Set, const TQvlRltnIdxSet& Other);
// The indexes 1..254 not in Set.
TQvlRltnIdxSet InvertRltnIdxSet(const TQvlRltnIdxSet& Set);
// True when every member of Set is in Of.
bool IsRltnIdxSubset(const TQvlRltnIdxSet& Set, const TQvlRltnIdxSet& Of);
bool IsEmptyRltnIdxSet(const TQvlRltnIdxSet& Set);

// Appends RltnIdx at position Count and increments Count, unless the vector
// already holds it (or is full).
void AddToRltnIdxVector(TQvlRltnIdxVector& Vector, int32_t& Count, TQvlRltnIdx RltnIdx);
// Position of RltnIdx among positions 0..253 before the first negative
// entry; -1 when absent.
int32_t FindInRltnIdxVector(const TQvlRltnIdxVector& Vector, TQvlRltnIdx RltnIdx);
// Scanning positions 253 down to 0, the position of the first entry in Set;
// 0 when none.
int32_t LastRltnIdxInSet(const TQvlRltnIdxVector& Vector, const TQvlRltnIdxSet& Set);

// ---------------------------------------------------------------------------
// Small records

// New blob or memo contents carried with a record update.
struct TQvlBlobData {
  int32_t FieldNo = 0;
  AnsiString AnsiData;
  String WideData;
};
using TQvlBlobDataList = std::vector<TQvlBlobData>;

// Every element: FieldNo 0, both strings empty; the length stays.
void ClearBlobDataList(TQvlBlobDataList& List);

using TQvlColumnNoList = std::vector<int32_t>;

// An index entry as the relation builds it: the Int32 record number
// (DateiVerweis, 0 = none) followed by up to 32,768 key bytes. Link indexes
// view the same bytes as AdlRecNo, ADL_Nr, Rec_Nr (Int32) and Mask (Word).
// Fields are little-endian at their offsets.
struct TQvlLongIndexInfo {
  static constexpr size_t kKeySize = 32768;
  static constexpr size_t kSize = 4 + kKeySize;
  std::array<uint8_t, kSize> Item{};

  int32_t DateiVerweis() const { return GetInt32(0); }
  void SetDateiVerweis(int32_t Value) { PutInt32(0, Value); }
  uint8_t* Key() { return Item.data() + 4; }
  const uint8_t* Key() const { return Item.data() + 4; }
  int32_t AdlRecNo() const { return GetInt32(0); }
  void SetAdlRecNo(int32_t Value) { PutInt32(0, Value); }
  int32_t ADL_Nr() const { return GetInt32(4); }
  void SetADL_Nr(int32_t Value) { PutInt32(4, Value); }
  int32_t Rec_Nr() const { return GetInt32(8); }
  void SetRec_Nr(int32_t Value) { PutInt32(8, Value); }
  uint16_t Mask() const { return static_cast<uint16_t>(Item[12] | (Item[13] << 8)); }
  void SetMask(uint16_t Value) {
    Item[12] = static_cast<uint8_t>(Value);
    Item[13] = static_cast<uint8_t>(Value >> 8);
  }

 private:
  int32_t GetInt32(size_t Offset) const {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Item[Offset + i]) << (8 * i);
    return static_cast<int32_t>(v);
  }
  void PutInt32(size_t Offset, int32_t Value) {
    for (size_t i = 0; i < 4; ++i)
      Item[Offset + i] = static_cast<uint8_t>(static_cast<uint32_t>(Value) >> (8 * i));
  }
};

// ---------------------------------------------------------------------------
// Named definitions

// Base of the type, index, check, candidate-key and foreign-key definitions.
class TQvlNamedDef {
 public:
  explicit TQvlNamedDef(String Name) : FName(std::move(Name)) {}
  virtual ~TQvlNamedDef() = default;
  TQvlNamedDef(const TQvlNamedDef&) = delete;
  TQvlNamedDef& operator=(const TQvlNamedDef&) = delete;

  // An independent copy of the same class.
  virtual std::unique_ptr<TQvlNamedDef> Clone() const = 0;

  const String& Name() const { return FName; }
  void SetName(String Value) { FName = std::move(Value); }

 protected:
  String FName;
};

// An owning list of named definitions.
class TQvlNamedDefs : public TmkObjectList<TQvlNamedDef> {
 public:
  TQvlNamedDefs() : TmkObjectList<TQvlNamedDef>(true) {}

  // Index of the first definition whose name equals Name under the built-in
  // collation without options (case and accents ignored); -1 when none.
  int32_t FindByName(StringView Name) const;
  // Deletes and frees that definition when found.
  void DeleteByName(StringView Name);
  // The item as a named definition.
  virtual TQvlNamedDef* GetNamedDef(int32_t Index) const { return GetItem(Index); }
};

// A foreign key: child columns referring to the columns of a parent table.
// Column names are held as given; names built from SQL carry a leading "$".
class TQvlForeignKeyDef : public TQvlNamedDef {
 public:
  // ColumnNames and ParentColumnNames are comma texts.
  TQvlForeignKeyDef(String Name, StringView ColumnNames, String ParentTableName,
                    StringView ParentColumnNames, TQvlReferentialAction UpdateAction,
                    TQvlReferentialAction DeleteAction);
  // As the constructor, with "$" put in front of every column name.
  static std::unique_ptr<TQvlForeignKeyDef> CreateStr(
      String Name, StringView ColumnNames, String ParentTableName, StringView ParentColumnNames,
      TQvlReferentialAction UpdateAction, TQvlReferentialAction DeleteAction);

  std::unique_ptr<TQvlNamedDef> Clone() const override;

  const std::vector<String>& ColumnNames() const { return FColumnNames; }
  const std::vector<String>& ParentColumnNames() const { return FParentColumnNames; }
  void AddColumnName(String Name) { FColumnNames.push_back(std::move(Name)); }
  void AddParentColumnName(String Name) { FParentColumnNames.push_back(std::move(Name)); }
  // EListError for an index outside the list.
  const String& GetColumnName(int32_t Index) const;
  const String& GetParentColumnName(int32_t Index) const;

  // Stored form: the comma text of the list as held.
  String ColumnNamesQvl() const;
  String ParentColumnNamesQvl() const;
  void SetColumnNamesQvl(StringView CommaText);
  void SetParentColumnNamesQvl(StringView CommaText);
  // SQL form: the names joined by "," with one leading "$" removed.
  String ColumnNamesStr() const;
  String ParentColumnNamesStr() const;

  const String& ParentTableName() const { return FParentTableName; }
  void SetParentTableName(String TableName) { FParentTableName = std::move(TableName); }
  TQvlReferentialAction UpdateAction() const { return FUpdateAction; }
  void SetUpdateAction(TQvlReferentialAction Action) { FUpdateAction = Action; }
  TQvlReferentialAction DeleteAction() const { return FDeleteAction; }
  void SetDeleteAction(TQvlReferentialAction Action) { FDeleteAction = Action; }

  // Resolved when the child table is opened.
  int32_t ChildIndexNo() const { return FChildIndexNo; }
  void SetChildIndexNo(int32_t Value) { FChildIndexNo = Value; }
  // Resolved at run time.
  TQvlRltnIdx ParentRltnIdx() const { return FParentRltnIdx; }
  void SetParentRltnIdx(TQvlRltnIdx Value) { FParentRltnIdx = Value; }
  int32_t ParentIndexNo() const { return FParentIndexNo; }
  void SetParentIndexNo(int32_t Value) { FParentIndexNo = Value; }

 private:
  std::vector<String> FColumnNames;
  String FParentTableName;
  std::vector<String> FParentColumnNames;
  TQvlReferentialAction FUpdateAction;
  TQvlReferentialAction FDeleteAction;
  int32_t FChildIndexNo = 0;
  TQvlRltnIdx FParentRltnIdx = 0;
  int32_t FParentIndexNo = 0;
};

// The run-time library's comma text of a string list: items joined by ",";
// an item holding a blank, a control character, a double quote or a comma
// is enclosed in double quotes (inner quotes doubled); a single empty item
// is written "".
String ListToCommaText(const std::vector<String>& List);
// The inverse: items separated by commas or blanks outside quotes.
std::vector<String> CommaTextToList(StringView Text);

// ---------------------------------------------------------------------------
// Encryption numbering

TQvlEncryptionMethod ToQvlEncryptionMethod(TmkEncryptionMethod Method);
TmkEncryptionMethod ToMkEncryptionMethod(TQvlEncryptionMethod Method);

// ---------------------------------------------------------------------------
// Database locations: a path, or a path "@" a server.

bool IsRemoteLocation(StringView Location);
// The text after the first "@"; empty when there is none.
String ExtractServerName(StringView Location);
// The text before the first "@", or the whole text.
String ExtractDatabasePath(StringView Location);

}  // namespace engine
