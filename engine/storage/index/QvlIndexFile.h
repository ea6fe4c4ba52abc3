// The index file: one index of a table in a file of its own. Page 0 holds the
// tree header, the index definition and the stored entry count; the tree (a
// B-tree, or a B+ tree for variable-size keys from version 6) fills the rest.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/storage/index/QvlTreeBase.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/storage/session/QvlServices.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;
using platform::rtl::StringView;

class TQvlEncryption;

enum class TQvlIndexKind : uint8_t { tikUnknown, tikUser, tikTemporary, tikAdl, tikConstraint };

// Records an error (message Code with Params) for the owner; returns -Code
// or the owner's own result.
using TQvlErrorFunction = std::function<int16_t(int16_t Code, platform::rtl::FormatArgs Params)>;
// Progress of a long operation; a result of 1 asks to stop where the
// operation allows it.
using TQvlProgressFunc = std::function<int16_t(int32_t Done, int32_t Total)>;
// Progress of a full-text build or merge, local or remote: Done of Total,
// with the caller's parameter; 1 asks to stop.
using TQvlProgressFunc2 = std::function<int16_t(int32_t Done, int32_t Total, void* Param)>;
// Supplies the next entry of a bulk insert into Item (IndSize bytes) and its
// size in ItemSize; false when there are no more.
using TQvlGetIndexItemFunc =
    std::function<bool(void* Param, uint8_t* Item, int32_t& ItemSize, bool& Ordered)>;

// Page-0 magic of index files from version 4 on (little-endian Int32 at 0).
inline constexpr uint32_t kQvlBTreeIndexMagic = 0x00E537AF;
inline constexpr uint32_t kQvlBPlusTreeIndexMagic = 0xA66678C9;
// Work entries an index file keeps.
inline constexpr int32_t kQvlIndexWorkInfos = 5;

// Page 0, versions 4 and above: Int32 magic, UInt16 version, the tree header
// (B-tree 24 bytes, B+ tree 22) at 6, then at D = 6 + header: Int32 entry
// count, a reserved byte, Boolean calculated, Boolean unique, Int16 level
// count, the levels (Int16 column with bit 15 = descending, Int16 size, byte
// type) or the calculated key (byte type, Int16 size, Int16 n, n UTF-16
// characters), Int16 entry size.
// Versions 1..3: the B-tree header at 0 (14 bytes), the definition's 50-byte
// vector form at 14, a reserved byte at 64, Int32 entry count at 65, entry
// size at 69 (Int32 written, Int16 read).
//
// Every value read from page 0 is checked: a damaged file fails Open with
// -28, and a damaged tree page fails the operation that meets it (-90 or
// -91); nothing of a damaged file passes as an exception.
// Not thread-safe: used under the table's locks.
class TQvlIndexFile {
 public:
  // No definition, no tree. Version is the table level; the storage is owned.
  TQvlIndexFile(TQvlServices& Services, uint16_t Version,
                std::unique_ptr<TQvlClientStorage> Storage);
  // A closed copy over Storage: the definition, an unopened clone of the
  // tree, name, file name, open mode and compare callback.
  static std::unique_ptr<TQvlIndexFile> CreateCopy(const TQvlIndexFile& IndexFile,
                                                   std::unique_ptr<TQvlClientStorage> Storage);
  ~TQvlIndexFile();
  TQvlIndexFile(const TQvlIndexFile&) = delete;
  TQvlIndexFile& operator=(const TQvlIndexFile&) = delete;

  // Takes IndexDef (moved from) and returns 0; more than 10 levels below
  // version 4 or more than 256 from version 4 on: -61, and IndexDef stays
  // with the caller.
  int16_t SetIndexDefinition(std::unique_ptr<TQvlSortDef>&& IndexDef);
  void SetKind(TQvlIndexKind Value) { FKind = Value; }
  void SetName(const String& Value) { FName = Value; }
  // The definition's unique flag.
  void SetUnique(bool Value);
  // The primary-key flag and the definition's unique flag.
  void SetPrimary(bool Value);

  // Creates the file FileName with the definition at Version (which becomes
  // the index's version) and PageSize: 0, or -4 (message 4 with the name).
  int16_t NewStorage(uint16_t Version, int32_t PageSize);
  // Opens FileName: 0; -37 when it does not exist, -28 when it cannot be
  // read or its page 0 is damaged (message with the file name); both mark
  // the index lost. The definition is read from the file.
  int16_t Open();
  // Frees work entries, definition and tree and closes the storage: 0, or
  // -10. Unflushed changes are dropped: Flush first. Update is not used.
  int16_t Close(bool Update);

  // Empties the tree; the count becomes 0. Errors pass as exceptions.
  void Clear_Index();
  // Stores an entry of ItemSize (at most IndSize) bytes: 0, or -90. An
  // entry equal to a stored one is not stored again, and the count grows
  // only when the tree took the entry.
  int16_t Add_Index(const void* Item, int32_t ItemSize);
  // Removes the entry equal to Key (IndSize bytes): 0, or -90. The count
  // falls only when an entry was removed.
  int16_t Loesche_Index(const void* Key);
  // Overwrites the stored entry equal to Key with Entry (ItemSize bytes)
  // where Entry keeps that entry's place in the order (a record that moved):
  // 1 replaced; 0 not, nothing changed (remove Key and add Entry instead);
  // -90 on an error. The count stays.
  int16_t ReplaceInPlace(const void* Key, const void* Entry, int32_t ItemSize);
  // Searches with Key (a buffer of IndSize bytes) and delivers into it:
  // 0 delivered, 1 none, -1 Key is not stored; -91 on a read error.
  int16_t Suche_Index(void* Key);
  // The same, the tree comparing keys by Order (the index's inline key order).
  int16_t SearchByInt32Order(const TQvlInt32KeyOrder& Order, void* Key);
  // 0 or 1 (also for any other answer of the tree), or -91.
  int16_t Erster_Index(void* Key);
  int16_t Letzter_Index(void* Key);
  int16_t Naechster_Index(void* Key);
  int16_t Vorheriger_Index(void* Key);
  // Hands the stored entries from the first one not less than From (IndSize
  // bytes; null: from the first) to Visit in runs: 0 when walked; 1 when this index's tree walks
  // no runs (step through it instead); -91 on a read error (reported).
  int16_t WalkFrom(const void* From, const TQvlKeyRunVisitor& Visit);
  // Inserts the entries GetIndexItemFunc supplies, calling ProgressFunc
  // (when given) at the start, after every 1000th entry and at the end.
  // Errors are recorded in the services and returned as their result.
  int16_t BulkInsert(void* Param, int32_t Count, const TQvlGetIndexItemFunc& GetIndexItemFunc,
                     const TQvlProgressFunc& ProgressFunc);
  // Writes the changes: 0 (also read-only or closed), or -90.
  int16_t Flush();
  // Forward to the tree and the storage; errors pass as exceptions.
  void Undo();
  void Update();
  void UpdateDir();

  // Page size for a new file of this index holding Capacity entries.
  int32_t CalcPageSizeForCapacity(int32_t Capacity) const;
  // A new zeroed entry buffer of IndSize bytes.
  std::vector<uint8_t> CreateLongIndexInfo() const;
  // Work entry Index (0..4) of at least IndSize bytes, made on first use.
  uint8_t* GetWorkInfo(int32_t Index);
  // Name, without an extension ".ind" or ".qvli" (any case), equals the
  // index name under the built-in collation.
  bool IsSameName(StringView Name) const;

  // The definition behind the compare parameter the trees hand to the
  // compare callback (the address of the index file's definition field);
  // null while there is none.
  static const TQvlSortDef* DefinitionOf(const void* CompareParam);

  const TQvlSortDef* IndexDef() const { return FIndexDef.get(); }
  TQvlIndexKind Kind() const { return FKind; }
  const String& Name() const { return FName; }
  const String& FileName() const { return FFileName; }
  void SetFileName(const String& Value) { FFileName = Value; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value) { FExclusive = Value; }
  const TQvlErrorFunction& OnError() const { return FOnError; }
  void SetOnError(TQvlErrorFunction Value) { FOnError = std::move(Value); }
  // Handed to the tree when it is made (NewStorage, Open).
  const TVglFun& CompareFunction() const { return FCompareFunction; }
  void SetCompareFunction(TVglFun Value) { FCompareFunction = std::move(Value); }
  // Not owned and not used by the index file itself.
  TQvlEncryption* Encryption() const { return FEncryption; }
  void SetEncryption(TQvlEncryption* Value) { FEncryption = Value; }
  bool IsPrimaryKey() const { return FIsPrimary; }

  bool IsOpen() const { return FIsOpen; }
  bool IsLost() const { return FIsLost; }
  bool Unique() const { return FIndexDef && FIndexDef->IsUnique; }
  bool MustBeUnique() const { return Unique() || FIsPrimary; }
  bool Calculated() const { return FIsOpen && FIndexDef && FIndexDef->IsCalculated; }
  bool IsAutomatic() const {
    return FKind == TQvlIndexKind::tikAdl || FKind == TQvlIndexKind::tikConstraint;
  }
  // The stored entry count (0 when closed).
  int32_t ItemCount() const;
  // The tree's version, else the index's.
  uint16_t Version() const;
  // Bytes of one entry (the definition's Size; 0 without a definition).
  int32_t IndSize() const { return FIndexDef ? FIndexDef->Size() : 0; }
  // The open tree, null when closed.
  TQvlTreeBase* Tree() const { return BTree.get(); }
  TQvlClientStorage& Storage() const { return *FStorage; }

 private:
  void CheckOpen() const;
  // -Code after reporting Code with Arg through OnError.
  int16_t Fail(int16_t Code, const String& Arg) const;
  // Drops tree, page site and work entries and closes the storage.
  void DropOpenState() noexcept;
  void OpenFile();
  std::unique_ptr<TQvlTreeBase> MakeTree(bool BPlus, uint16_t TreeVersion, uint16_t Offset);
  void SetLayoutOffsets();
  void WriteDefinition();
  std::unique_ptr<TQvlSortDef> ReadDefinition(bool BPlus) const;
  std::unique_ptr<TQvlSortDef> ReadVectorDefinition() const;
  std::unique_ptr<TQvlSortDef> ReadExtendedDefinition() const;
  void CheckDefinition(const TQvlSortDef& Def, bool BPlus) const;
  void AdjustItemCount(int32_t Delta);
  // Inserts unless an equal entry is stored; true when the tree took it.
  bool InsertEntry(const void* Item, int32_t ItemSize);
  uint16_t BufferSize() const;
  template <class F>
  int16_t Search(F&& Op);

  // The storage outlives the tree and the page site that use it.
  std::unique_ptr<TQvlClientStorage> FStorage;
  TQvlServices* FServices;
  TQvlIndexKind FKind = TQvlIndexKind::tikUnknown;
  uint16_t FVersion;
  std::unique_ptr<TQvlSortDef> FIndexDef;
  std::array<std::vector<uint8_t>, kQvlIndexWorkInfos> FWorkInfos;
  int32_t FIsUniqueOffset = 0;
  int32_t FItemCountOffset = 0;
  String FName;
  String FFileName;
  std::unique_ptr<TQvlStoragePageSite> FPageSite;
  bool FReadOnly = false;
  bool FExclusive = false;
  TQvlErrorFunction FOnError;
  TVglFun FCompareFunction;
  TQvlEncryption* FEncryption = nullptr;
  bool FIsPrimary = false;
  std::unique_ptr<TQvlTreeBase> BTree;
  bool FIsOpen = false;
  bool FIsLost = false;
};

}  // namespace engine
