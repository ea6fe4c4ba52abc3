// The index file: creating and opening the file with its page-0 layout, the
// stored definition and entry count, and the tree operations turned into
// result codes.
#include "engine/storage/index/QvlIndexFile.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/index/QvlBPlusTree.h"
#include "engine/storage/index/QvlBTree.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/ScopeExit.h"

namespace engine {

namespace {

// Page size page 0 is first read with, before the tree header names its own.
constexpr int32_t kFirstPageSize = 4096;
// Versions 4 and above: magic, version, then the tree header.
constexpr int32_t kVersionOffset = 4;
// The Int32 magic fills bytes 0 to 3 and the version bytes 4 and 5, so the tree header starts at
// 6.
constexpr uint16_t kTreeOffsetV4 = 6;
constexpr uint16_t kFirstMagicVersion = 4;
constexpr uint16_t kFirstBPlusVersion = 6;
constexpr uint16_t kMaxVersion = 6;
// Extended definition, relative to D.
constexpr int32_t kReservedAt = 4;
// The Int32 entry count fills D+0 to D+3 and the reserved byte D+4. The two flags then follow as
// single bytes, and the Int16 level count puts the first level at D+9.
constexpr int32_t kCalculatedAt = 5;
constexpr int32_t kUniqueAt = 6;
constexpr int32_t kLevelCountAt = 7;
constexpr int32_t kLevelsAt = 9;
// Int16 column, Int16 size and one type byte: 2 + 2 + 1.
constexpr int32_t kLevelBytes = 5;
constexpr uint16_t kFieldNoMask = 0x7FFF;
constexpr uint16_t kDescendingBit = 0x8000;
// Versions 1..3.
constexpr int32_t kVectorOffsetV3 = 14;
// The definition vector starts at 14 and is 50 bytes long, so the next free byte is 64. The Int32
// count at 65 then ends where the size at 69 begins.
constexpr int32_t kReservedOffsetV3 = 64;
constexpr int32_t kCountOffsetV3 = 65;
constexpr int32_t kSizeOffsetV3 = 69;
// Level limits of SetIndexDefinition.
constexpr int32_t kMaxLevelsV3 = 10;
// An entry holds its record number and fits the stored Int16 size.
constexpr int32_t kMinEntrySize = kQvlIndexEntryRefSize;
constexpr int32_t kMaxEntrySize = 32767;
constexpr int32_t kMaxExpressionChars = 32767;
constexpr int32_t kBulkProgressStep = 1000;

// Folds just the ASCII letters of Text, not those of Tail, so Tail must be given in lower case. A
// Tail with a capital letter would not match any text.
bool EndsWithNoCase(const String& Text, StringView Tail) {
  if (Text.size() < Tail.size()) return false;
  const size_t start = Text.size() - Tail.size();
  for (size_t i = 0; i < Tail.size(); ++i) {
    char16_t c = Text[start + i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != Tail[i]) return false;
  }
  return true;
}

}  // namespace

TQvlIndexFile::TQvlIndexFile(TQvlServices& Services, uint16_t Version,
                             std::unique_ptr<TQvlClientStorage> Storage)
    : FStorage(std::move(Storage)), FServices(&Services), FVersion(Version) {}

// Storage moves into the copy first, because the tree's clone is bound to the copy's own storage
// and not to the source's. Kind, primary flag, error callback and encryption pointer are not taken
// over; a caller that needs them sets them again.
std::unique_ptr<TQvlIndexFile> TQvlIndexFile::CreateCopy(
    const TQvlIndexFile& IndexFile, std::unique_ptr<TQvlClientStorage> Storage) {
  auto copy = std::make_unique<TQvlIndexFile>(*IndexFile.FServices, IndexFile.FVersion,
                                              std::move(Storage));
  if (IndexFile.FIndexDef) copy->FIndexDef = std::make_unique<TQvlSortDef>(*IndexFile.FIndexDef);
  if (IndexFile.BTree) copy->BTree = IndexFile.BTree->Clone(*copy->FStorage);
  copy->FName = IndexFile.FName;
  copy->FFileName = IndexFile.FFileName;
  copy->FReadOnly = IndexFile.FReadOnly;
  copy->FExclusive = IndexFile.FExclusive;
  copy->FCompareFunction = IndexFile.FCompareFunction;
  return copy;
}

TQvlIndexFile::~TQvlIndexFile() { DropOpenState(); }

// ---------------------------------------------------------------------------
// Definition and setters

int16_t TQvlIndexFile::SetIndexDefinition(std::unique_ptr<TQvlSortDef>&& IndexDef) {
  // Null counts as success and leaves the present definition in place, so this call cannot be used
  // to remove one.
  if (!IndexDef) return 0;
  const int32_t maxLevels = FVersion < kFirstMagicVersion ? kMaxLevelsV3 : kQvlMaxSortLevels;
  // The check comes before the move, which is what leaves a refused definition with the caller.
  if (IndexDef->LevelCount > maxLevels) return Fail(kMsgTooManyIndexLevels, FName);
  FIndexDef = std::move(IndexDef);
  return 0;
}

// Changes the definition in memory; page 0 gets the flag when NewStorage writes the definition.
// Without a definition the value is not remembered.
void TQvlIndexFile::SetUnique(bool Value) {
  if (FIndexDef) FIndexDef->IsUnique = Value;
}

// The primary flag is held by the index file itself, so it stays when the definition is replaced
// or freed, and MustBeUnique still answers true. Passing false also clears a unique flag that was
// set through SetUnique.
void TQvlIndexFile::SetPrimary(bool Value) {
  FIsPrimary = Value;
  SetUnique(Value);
}

// CompareParam points to the owning unique_ptr, not to the definition. The tree is given
// &FIndexDef once, and a definition that Open reads later is seen through the same address. A cast
// straight to TQvlSortDef would read the pointer's own bytes as a definition.
const TQvlSortDef* TQvlIndexFile::DefinitionOf(const void* CompareParam) {
  if (!CompareParam) return nullptr;
  return static_cast<const std::unique_ptr<TQvlSortDef>*>(CompareParam)->get();
}

int32_t TQvlIndexFile::ItemCount() const {
  if (!FIsOpen || !FPageSite) return 0;
  // Older writers moved the count on every delete, found or not.
  return std::max(FPageSite->ReadInt32(FItemCountOffset), 0);
}

uint16_t TQvlIndexFile::Version() const { return BTree ? BTree->GetVersion() : FVersion; }

// ---------------------------------------------------------------------------
// Errors and state

int16_t TQvlIndexFile::Fail(int16_t Code, const String& Arg) const {
  // The callback's own result is ignored: the caller gets -Code with or without a callback, for
  // example -28 for code 28.
  if (FOnError) FOnError(Code, {Arg});
  return static_cast<int16_t>(-Code);
}

// Most callers run this inside their try block, where the exception becomes a result code.
// Clear_Index has no such block and lets it out.
void TQvlIndexFile::CheckOpen() const {
  if (!FIsOpen || !BTree) throw platform::rtl::Exception(u"Index file is not open");
}

// Shared cleanup for the destructor, for failed creates and opens, and for reopening. It leaves
// FIndexDef alone, so NewStorage can still use the definition afterwards, and it may run on a
// half-built state because each pointer is tested first.
void TQvlIndexFile::DropOpenState() noexcept {
  try {
    for (auto& info : FWorkInfos) info = {};
    if (BTree) BTree->Close();
  } catch (...) {
    // The tree's pages go with the storage below.
  }
  // The tree and the page site work on the storage, so they go before it is closed. The separate
  // try blocks let the storage close even when closing the tree threw.
  BTree.reset();
  FPageSite.reset();
  try {
    if (FStorage) FStorage->Close();
  } catch (...) {
    // Nothing more can be given back.
  }
  FIsOpen = false;
}

// A B-tree needs its item size up front. When a file is opened without a definition set before,
// IndSize is 0 here, and CheckDefinition later compares the tree's own key size with the stored
// entry size.
std::unique_ptr<TQvlTreeBase> TQvlIndexFile::MakeTree(bool BPlus, uint16_t TreeVersion,
                                                      uint16_t Offset) {
  if (BPlus) return std::make_unique<TQvlBPlusTree>(*FStorage, TreeVersion, Offset, FCompareFunction);
  auto tree = std::make_unique<TQvlBTree>(*FStorage, TreeVersion, Offset, FCompareFunction);
  tree->SetItemSize(static_cast<uint16_t>(std::clamp(IndSize(), 0, kMaxEntrySize)));
  return tree;
}

void TQvlIndexFile::SetLayoutOffsets() {
  if (FVersion < kFirstMagicVersion) {
    FIsUniqueOffset = kReservedOffsetV3;
    FItemCountOffset = kCountOffsetV3;
    return;
  }
  // From version 4 on this needs a tree that is already created or opened, since D depends on its
  // header. With a 24-byte B-tree header at 6, D is 30; with the 22-byte B+ tree header it is 28.
  const int32_t d = BTree->GetOffset() + BTree->GetHeaderSize();
  FItemCountOffset = d;
  FIsUniqueOffset = d + kReservedAt;
}

// ---------------------------------------------------------------------------
// Creating and opening

int16_t TQvlIndexFile::NewStorage(uint16_t Version, int32_t PageSize) {
  // Closing would free the definition the new file is made with.
  if (FIsOpen) DropOpenState();
  // Whatever is thrown in this block, with whatever message, ends as the same failure code in the
  // handler below.
  try {
    if (!FIndexDef) throw EQvlEngine(kMsgIndexInsertFailed, StringView(FName));
    if (Version < 1 || Version > kMaxVersion || FIndexDef->Size() < kMinEntrySize ||
        FIndexDef->Size() > kMaxEntrySize || FIndexDef->LevelCount < 0 ||
        FIndexDef->LevelCount > kQvlMaxSortLevels)
      throw EQvlEngine(kMsgIndexInsertFailed, StringView(FName));
    // The file is made at this version: layout and definition follow it.
    FVersion = Version;
    // The storage must know its name and page size before it creates the file, and the tree needs
    // the created storage.
    FStorage->SetName(FFileName);
    FStorage->SetPageSize(PageSize);
    FStorage->NewStorage();
    // A fixed-size definition gets a B-tree even at version 6; the B+ tree needs both the version
    // and variable-size keys.
    const bool bPlus = Version >= kFirstBPlusVersion && FIndexDef->IsVarSize;
    const bool magic = Version >= kFirstMagicVersion;
    BTree = MakeTree(bPlus, Version, magic ? kTreeOffsetV4 : 0);
    BTree->New(PageSize, &FIndexDef);
    // The B-tree can report a failure through TreeError instead of throwing, so it is asked here
    // and turned into an exception.
    if (auto* bTree = dynamic_cast<TQvlBTree*>(BTree.get()); bTree && bTree->TreeError() != 0)
      throw EQvlEngine(kMsgIndexInsertFailed, StringView(FName));
    FPageSite = FStorage->CreatePageSite();
    // Page 0 is loaded after the tree has been made, so that the fields below are added to the
    // page the tree has set up.
    FPageSite->LoadPage(0);
    if (magic) {
      FPageSite->WriteInt32(0, static_cast<int32_t>(bPlus ? kQvlBPlusTreeIndexMagic
                                                          : kQvlBTreeIndexMagic));
      FPageSite->WriteInt16(kVersionOffset, static_cast<int16_t>(FVersion));
    }
    // Must come before WriteDefinition, which takes FItemCountOffset as its base D.
    SetLayoutOffsets();
    WriteDefinition();
    FPageSite->WriteInt32(FItemCountOffset, 0);
  } catch (...) {
    DropOpenState();
    return Fail(kMsgIndexInsertFailed, FName);
  }
  // Set last, so ItemCount, CheckOpen and Close treat the index as closed until page 0 is
  // complete.
  FIsOpen = true;
  FIsLost = false;
  return 0;
}

int16_t TQvlIndexFile::Open() {
  if (FIsOpen) DropOpenState();
  FStorage->SetName(FFileName);
  // A storage without a file system is treated like a missing file.
  if (!FStorage->FileSystem() || !FStorage->FileSystem()->FileExists(FFileName)) {
    FIsLost = true;
    return Fail(kMsgFileNotFound, FFileName);
  }
  try {
    OpenFile();
  } catch (...) {
    // The definition given before stays for a rebuild.
    DropOpenState();
    FIsLost = true;
    return Fail(kMsgInconsistentIndexDefinition, FFileName);
  }
  FIsOpen = true;
  FIsLost = false;
  return 0;
}

// The tree comes from page 0: a magic names the tree and its version (the
// file's layout is then that of version 4 and above), no magic is a B-tree
// at offset 0. The layout must be the one of the index's version. Files of
// versions 1..3 open with their own version, so that a version 3 file keeps
// using its free-page list.
void TQvlIndexFile::OpenFile() {
  FStorage->SetPageSize(kFirstPageSize);
  FStorage->Open(FReadOnly, FExclusive);
  FPageSite = FStorage->CreatePageSite();
  FPageSite->LoadPage(0);
  const auto magic = static_cast<uint32_t>(FPageSite->ReadInt32(0));
  const bool hasMagic = magic == kQvlBTreeIndexMagic || magic == kQvlBPlusTreeIndexMagic;
  const bool bPlus = magic == kQvlBPlusTreeIndexMagic;
  // The magic must be present exactly when the index's version is 4 or above: a version 3 index
  // refuses a file with a magic, and a version 5 index refuses one without.
  if (hasMagic != (FVersion >= kFirstMagicVersion) || FVersion < 1 || FVersion > kMaxVersion)
    RaiseTreeHeaderDamaged();
  uint16_t treeVersion = FVersion;
  if (hasMagic) {
    // The tree's version may differ from the index's: a version 6 index accepts a B-tree file
    // marked 4. Version() then reports 4, while FVersion keeps the 6.
    treeVersion = static_cast<uint16_t>(FPageSite->ReadInt16(kVersionOffset));
    const uint16_t lowest = bPlus ? kFirstBPlusVersion : kFirstMagicVersion;
    if (treeVersion < lowest || treeVersion > kMaxVersion) RaiseTreeHeaderDamaged();
  }
  BTree = MakeTree(bPlus, treeVersion, hasMagic ? kTreeOffsetV4 : 0);
  // The tree gets the address of the definition field, whose content may still be empty or from
  // before; the stored definition replaces it at the end of this method.
  BTree->Open(&FIndexDef);
  if (auto* bTree = dynamic_cast<TQvlBTree*>(BTree.get()); bTree && bTree->TreeError() != 0)
    RaiseTreeHeaderDamaged();
  // The tree may have changed the storage's page size.
  FPageSite->LoadPage(0);
  // The tree has to be open by now, because the offsets come from its header size, and
  // ReadDefinition relies on them.
  SetLayoutOffsets();
  // The assignment happens after reading and checking have succeeded, so an exception leaves the
  // earlier definition untouched.
  FIndexDef = ReadDefinition(bPlus);
}

// Unlike DropOpenState this also frees the definition, so a later NewStorage needs a new
// SetIndexDefinition first, while Open reads its own from the file.
int16_t TQvlIndexFile::Close(bool /*Update*/) {
  if (!FIsOpen) return 0;
  int16_t result = 0;
  try {
    for (auto& info : FWorkInfos) info = {};
    FIndexDef.reset();
    BTree->Close();
    BTree.reset();
    FPageSite.reset();
    FStorage->Close();
  } catch (...) {
    // Finishes whatever the failed step left undone. The definition is already gone at this point.
    DropOpenState();
    result = Fail(kMsgFileCloseError, FName);
  }
  FIsOpen = false;
  return result;
}

// ---------------------------------------------------------------------------
// The definition in page 0

void TQvlIndexFile::WriteDefinition() {
  // Needs a definition, page 0 loaded and the offsets set. ReadVectorDefinition and
  // ReadExtendedDefinition mirror this layout, so a change here must be made there too.
  const TQvlSortDef& def = *FIndexDef;
  TQvlStoragePageSite& page = *FPageSite;
  if (FVersion < kFirstMagicVersion) {
    std::array<uint8_t, kQvlSortDefVectorSize> vector{};
    def.GetVectorData(vector.data());
    page.CopyFrom(vector.data(), 0, kVectorOffsetV3, static_cast<int32_t>(vector.size()));
    page.WriteInt32(kSizeOffsetV3, def.Size());
    return;
  }
  const int32_t d = FItemCountOffset;
  page.WriteInt8(d + kCalculatedAt, def.IsCalculated ? 1 : 0);
  page.WriteInt8(d + kUniqueAt, def.IsUnique ? 1 : 0);
  page.WriteInt16(d + kLevelCountAt, def.LevelCount);
  int32_t pos = d + kLevelsAt;
  if (def.IsCalculated) {
    // A parsed calculation is turned back into text for the file's version; without one the source
    // text is stored as it is.
    const String text = def.Calculation()
                            ? TQvlServices::GetCalculationDef(*def.Calculation(),
                                                              static_cast<int16_t>(FVersion))
                            : def.Source();
    // The reader takes the character count as an Int16, so a longer text could not be read back.
    if (static_cast<int64_t>(text.size()) > kMaxExpressionChars)
      throw EQvlEngine(kMsgIndexDataTooLarge, StringView(FName));
    // A calculated index has one key, described by Items[0]: its type byte and Int16 size take
    // three bytes, and the text with its leading count follows.
    page.WriteInt8(pos, static_cast<int8_t>(def.Items[0].DataType));
    page.WriteInt16(pos + 1, def.Items[0].Size);
    pos += 3;
    page.WriteWPWideString(text, pos);
  } else {
    for (int32_t i = 0; i < def.LevelCount; ++i) {
      const TQvlSortDefItem& item = def.Items[static_cast<size_t>(i)];
      // Column number and direction share 16 bits: column 5 is stored as 0x0005 ascending and as
      // 0x8005 descending.
      const auto field = static_cast<uint16_t>((static_cast<uint16_t>(item.FieldNo) & kFieldNoMask) |
                                               (item.Descending ? kDescendingBit : 0));
      page.WriteInt16(pos, static_cast<int16_t>(field));
      page.WriteInt16(pos + 2, item.Size);
      page.WriteInt8(pos + 4, static_cast<int8_t>(item.DataType));
      pos += kLevelBytes;
    }
  }
  // The entry size has no fixed place; it follows the last level or the text. With two levels it
  // lies at D + 9 + 10 = D + 19.
  page.WriteInt16(pos, static_cast<int16_t>(def.Size()));
}

std::unique_ptr<TQvlSortDef> TQvlIndexFile::ReadDefinition(bool BPlus) const {
  std::unique_ptr<TQvlSortDef> def =
      FVersion < kFirstMagicVersion ? ReadVectorDefinition() : ReadExtendedDefinition();
  // The extended form has no field for this flag, so the kind of tree found in the file supplies
  // it.
  if (BPlus) def->IsVarSize = true;
  CheckDefinition(*def, BPlus);
  return def;
}

std::unique_ptr<TQvlSortDef> TQvlIndexFile::ReadVectorDefinition() const {
  std::array<uint8_t, kQvlSortDefVectorSize> vector{};
  FPageSite->CopyTo(kVectorOffsetV3, vector.data(), 0, static_cast<int32_t>(vector.size()));
  auto def = std::make_unique<TQvlSortDef>(FName);
  TQvlServices* services = FServices;
  def->SetVectorData(
      vector.data(),
      [services](const String& Source, int16_t Level) {
        return services->CreateCalculation(Source, Level);
      },
      static_cast<int16_t>(FVersion));
  // Entry sizes are limited to 32767, so the low two bytes of the Int32 written there hold the
  // whole value.
  def->SetSize(FPageSite->ReadInt16(kSizeOffsetV3));
  return def;
}

std::unique_ptr<TQvlSortDef> TQvlIndexFile::ReadExtendedDefinition() const {
  TQvlStoragePageSite& page = *FPageSite;
  const int32_t d = FItemCountOffset;
  const bool calculated = page.ReadInt8(d + kCalculatedAt) != 0;
  const bool unique = page.ReadInt8(d + kUniqueAt) != 0;
  const int32_t levels = page.ReadInt16(d + kLevelCountAt);
  // Checked before the loop below uses the level count to index Items.
  if (levels < 0 || levels > kQvlMaxSortLevels) RaiseTreeHeaderDamaged();
  int32_t pos = d + kLevelsAt;
  std::unique_ptr<TQvlSortDef> def;
  if (calculated) {
    const auto type = static_cast<uint8_t>(page.ReadInt8(pos));
    const int16_t size = page.ReadInt16(pos + 1);
    // The count is read separately because the position after the text depends on it: 10
    // characters take 3 + 2 + 20 = 25 bytes from the type byte on.
    const int16_t chars = page.ReadInt16(pos + 3);
    if (size < 0 || chars < 0) RaiseTreeHeaderDamaged();
    // Checks that the characters lie within the page.
    const String text = page.ReadWPWideString(pos + 3);
    pos += 5 + 2 * int32_t{chars};
    def = std::make_unique<TQvlSortDef>(FName, text, unique, true);
    def->SetCalculation(FServices->CreateCalculation(text, static_cast<int16_t>(FVersion)));
    def->Items[0] = TQvlSortDefItem{type, 0, size, false};
  } else {
    def = std::make_unique<TQvlSortDef>(FName);
    def->IsUnique = unique;
    for (int32_t i = 0; i < levels; ++i) {
      const auto field = static_cast<uint16_t>(page.ReadInt16(pos));
      const int16_t size = page.ReadInt16(pos + 2);
      if (size < 0) RaiseTreeHeaderDamaged();
      // Undoes the packing of WriteDefinition: 0x8005 gives column 5, descending.
      TQvlSortDefItem& item = def->Items[static_cast<size_t>(i)];
      item.FieldNo = static_cast<int16_t>(field & kFieldNoMask);
      item.Descending = (field & kDescendingBit) != 0;
      item.Size = size;
      item.DataType = static_cast<uint8_t>(page.ReadInt8(pos + 4));
      pos += kLevelBytes;
    }
  }
  def->LevelCount = static_cast<int16_t>(levels);
  def->SetSize(page.ReadInt16(pos));
  return def;
}

// The entry must hold its record number and every level, and a B-tree's
// items are entries.
void TQvlIndexFile::CheckDefinition(const TQvlSortDef& Def, bool BPlus) const {
  const int32_t size = Def.Size();
  if (size < kMinEntrySize || size > kMaxEntrySize) RaiseTreeHeaderDamaged();
  int64_t levelBytes = 0;
  if (Def.IsCalculated) {
    levelBytes = Def.Items[0].Size;
  } else {
    for (int32_t i = 0; i < Def.LevelCount; ++i) levelBytes += Def.Items[static_cast<size_t>(i)].Size;
  }
  if (kQvlIndexEntryRefSize + levelBytes > size) RaiseTreeHeaderDamaged();
  // The cast holds because MakeTree builds a TQvlBTree whenever BPlus is false. A B+ tree is left
  // out, as its entries vary in size.
  if (!BPlus && static_cast<const TQvlBTree&>(*BTree).KeySize() != size) RaiseTreeHeaderDamaged();
}

// ---------------------------------------------------------------------------
// Entries

uint16_t TQvlIndexFile::BufferSize() const {
  // The trees take sizes as uint16_t; clamping first keeps a negative or too large IndSize from
  // wrapping around in the cast.
  return static_cast<uint16_t>(std::clamp(IndSize(), 0, kMaxEntrySize));
}

void TQvlIndexFile::AdjustItemCount(int32_t Delta) {
  // Computed in 64 bits and then clamped, so a count of 0 with Delta -1 stays 0 and a count at
  // INT32_MAX does not overflow.
  const int64_t count = int64_t{ItemCount()} + Delta;
  // Must be read before the count is written: the tree is handed the storage's change count as it
  // was before this write.
  const uint64_t before = FStorage->ChangeCount();
  FPageSite->WriteInt32(FItemCountOffset,
                        static_cast<int32_t>(std::clamp<int64_t>(count, 0, INT32_MAX)));
  // The count lies outside the tree's pages and header.
  if (BTree) BTree->OwnerFieldWritten(before);
}

// The tree is emptied before the count is reset, so an exception from the tree leaves the stored
// count as it was.
void TQvlIndexFile::Clear_Index() {
  CheckOpen();
  BTree->Clear();
  FPageSite->WriteInt32(FItemCountOffset, 0);
}

// An entry equal to a stored one (the same record under the same key) is
// stored once in both trees: the B+ tree would keep both, and a key-based
// walk cannot tell two equal entries apart.
bool TQvlIndexFile::InsertEntry(const void* Item, int32_t ItemSize) {
  if (FCompareFunction) return BTree->InsertOnce(Item, static_cast<uint16_t>(ItemSize));
  return BTree->Insert(Item, static_cast<uint16_t>(ItemSize));
}

int16_t TQvlIndexFile::Add_Index(const void* Item, int32_t ItemSize) {
  try {
    CheckOpen();
    // Entries are read back into buffers of IndSize bytes.
    if (ItemSize < 0 || ItemSize > IndSize()) throw EQvlEngine(kMsgIndexDataTooLarge, StringView(FName));
    if (InsertEntry(Item, ItemSize)) AdjustItemCount(1);
  } catch (...) {
    return Fail(kMsgIndexWriteError, FName);
  }
  return 0;
}

int16_t TQvlIndexFile::Loesche_Index(const void* Key) {
  try {
    CheckOpen();
    // Deleting a key that is not stored still returns 0; the caller cannot tell it from a removal
    // by the result.
    if (BTree->Delete(Key)) AdjustItemCount(-1);
  } catch (...) {
    return Fail(kMsgIndexWriteError, FName);
  }
  return 0;
}

int16_t TQvlIndexFile::ReplaceInPlace(const void* Key, const void* Entry, int32_t ItemSize) {
  try {
    CheckOpen();
    if (ItemSize < 0 || ItemSize > IndSize()) throw EQvlEngine(kMsgIndexDataTooLarge, StringView(FName));
    // A replacement swaps one entry for another, so AdjustItemCount is not called.
    return BTree->ReplaceInPlace(Key, Entry, static_cast<uint16_t>(ItemSize)) ? 1 : 0;
  } catch (...) {
    return Fail(kMsgIndexWriteError, FName);
  }
}

template <class F>
int16_t TQvlIndexFile::Search(F&& Op) {
  // Shared frame of the searches: Op runs on the open tree with the buffer size, and its result is
  // passed through unchanged. A closed index or an exception from Op gives the read error code.
  try {
    CheckOpen();
    return Op(*BTree, BufferSize());
  } catch (...) {
    return Fail(kMsgIndexReadError, FName);
  }
}

int16_t TQvlIndexFile::Suche_Index(void* Key) {
  // Key is both the search key and the target, so a caller that still needs the original key must
  // keep its own copy.
  return Search([Key](TQvlTreeBase& T, uint16_t Size) { return T.Find(Key, Key, Size); });
}

int16_t TQvlIndexFile::SearchByInt32Order(const TQvlInt32KeyOrder& Order, void* Key) {
  return Search([Key, &Order](TQvlTreeBase& T, uint16_t Size) { return T.FindByInt32Order(Key, Order, Key, Size); });
}

int16_t TQvlIndexFile::Erster_Index(void* Key) {
  return Search([Key](TQvlTreeBase& T, uint16_t Size) -> int16_t {
    // Folds the tree's other answers, such as -1, into 1.
    return T.FindFirst(Key, Size) == 0 ? 0 : 1;
  });
}

int16_t TQvlIndexFile::Letzter_Index(void* Key) {
  return Search([Key](TQvlTreeBase& T, uint16_t Size) { return T.FindLast(Key, Size); });
}

int16_t TQvlIndexFile::Naechster_Index(void* Key) {
  // The delivered entry replaces Key and so serves as the start of the next step: Erster_Index
  // followed by repeated calls here with one buffer, until the result is not 0, walks the index
  // upwards.
  return Search([Key](TQvlTreeBase& T, uint16_t Size) { return T.FindNext(Key, Key, Size); });
}

int16_t TQvlIndexFile::WalkFrom(const void* From, const TQvlKeyRunVisitor& Visit) {
  auto* tree = FIsOpen ? dynamic_cast<TQvlBTree*>(BTree.get()) : nullptr;
  // A closed index ends here with 1 and reports no error. The last test catches an IndSize outside
  // 0 to 32767, which BufferSize would have clamped: 40000 against 32767 gives 1.
  if (tree == nullptr || tree->KeySize() != BufferSize() || IndSize() != BufferSize()) return 1;
  // Search is used here for its error handling; the walk itself goes through the B-tree pointer
  // from above. An exception thrown by Visit also becomes the read error code.
  return Search([&](TQvlTreeBase&, uint16_t) -> int16_t {
    tree->ForEachRunFrom(From, Visit);
    return 0;
  });
}

int16_t TQvlIndexFile::Vorheriger_Index(void* Key) {
  return Search([Key](TQvlTreeBase& T, uint16_t Size) { return T.FindPrev(Key, Key, Size); });
}

int16_t TQvlIndexFile::BulkInsert(void* Param, int32_t Count,
                                  const TQvlGetIndexItemFunc& GetIndexItemFunc,
                                  const TQvlProgressFunc& ProgressFunc) {
  try {
    CheckOpen();
    // The supplier writes straight into this buffer before its size is checked, so it must keep to
    // IndSize bytes.
    std::vector<uint8_t> item(static_cast<size_t>(std::max(IndSize(), kMinEntrySize)));
    if (ProgressFunc) ProgressFunc(0, Count);
    int32_t done = 0;
    // Both variables live across the loop, so a supplier that leaves the size unset gets the value
    // of the entry before. The ordered flag is passed along but not read here.
    int32_t itemSize = 0;
    bool ordered = false;
    // The entries come sorted (a batch at a time): each insertion may go
    // into the leaf of the one before instead of searching from the root.
    BTree->BeginSequentialInserts();
    // Ends the sequential mode on normal exit and on exceptions alike, before a handler below
    // runs, so later inserts do not start from a remembered leaf.
    const platform::rtl::TScopeExit endSequential([this] { BTree->EndSequentialInserts(); });
    while (GetIndexItemFunc(Param, item.data(), itemSize, ordered)) {
      // A refused entry stops the run, but nothing here takes back the entries inserted before it.
      if (itemSize < 0 || itemSize > IndSize())
        throw EQvlEngine(kMsgIndexDataTooLarge, StringView(FName));
      if (InsertEntry(item.data(), itemSize)) AdjustItemCount(1);
      // Counts supplied entries, also those the tree did not take. With Count 2500 and as many
      // entries, progress is reported at 0, 1000, 2000 and 2500. The callback's result is ignored,
      // so returning 1 does not stop the run.
      ++done;
      if (done % kBulkProgressStep == 0 && ProgressFunc) ProgressFunc(done, Count);
    }
    if (ProgressFunc) ProgressFunc(Count, Count);
  } catch (const EQvlEngine& e) {
    // Errors go to the services and not through Fail, so the OnError callback is not called. The
    // handlers below keep the message text where the exception type offers one.
    return FServices->SetLastError(e);
  } catch (const platform::rtl::Exception& e) {
    return FServices->SetLastError(kMsgUnknownError, e.Message());
  } catch (const std::exception& e) {
    return FServices->SetLastError(kMsgUnknownError, platform::rtl::Utf8ToString(e.what()));
  } catch (...) {
    return FServices->SetLastError(kMsgUnknownError, String());
  }
  return 0;
}

int16_t TQvlIndexFile::Flush() {
  if (!FIsOpen || FReadOnly) return 0;
  try {
    BTree->Flush();
  } catch (...) {
    return Fail(kMsgIndexWriteError, FName);
  }
  return 0;
}

void TQvlIndexFile::Undo() {
  // Without a tree this does nothing, so it may be called on a closed index.
  if (BTree) BTree->Undo();
}

void TQvlIndexFile::Update() {
  if (BTree) BTree->Update();
}

void TQvlIndexFile::UpdateDir() {
  if (FStorage->IsOpen()) FStorage->UpdateDir();
}

// ---------------------------------------------------------------------------
// Helpers

int32_t TQvlIndexFile::CalcPageSizeForCapacity(int32_t Capacity) const {
  // Uses the B-tree's formula and the index's own version, whichever kind of tree the file will
  // get.
  return TQvlBTree::CalcPageSize(FVersion, BufferSize(), Capacity);
}

std::vector<uint8_t> TQvlIndexFile::CreateLongIndexInfo() const {
  // Without a definition IndSize is 0 and the result is an empty vector.
  return std::vector<uint8_t>(static_cast<size_t>(IndSize()));
}

uint8_t* TQvlIndexFile::GetWorkInfo(int32_t Index) {
  if (Index < 0 || Index >= kQvlIndexWorkInfos)
    throw platform::rtl::EArgumentException(u"Work entry index out of range");
  auto& info = FWorkInfos[static_cast<size_t>(Index)];
  // A definition with larger entries may have come since the entry was made.
  const auto size = static_cast<size_t>(std::max(IndSize(), kMinEntrySize));
  // The buffer grows but does not shrink. Growing zeroes it and may move it, so a pointer from an
  // earlier call with the same Index can become invalid; a buffer that is large enough keeps its
  // old content.
  if (info.size() < size) info.assign(size, 0);
  return info.data();
}

bool TQvlIndexFile::IsSameName(StringView Name) const {
  String name(Name);
  for (const StringView ext : {StringView(u".ind"), StringView(u".qvli")}) {
    if (EndsWithNoCase(name, ext)) {
      name.resize(name.size() - ext.size());
      // At most one extension is removed: "a.qvli.ind" becomes "a.qvli". The index's own name is
      // compared as it stands, with nothing cut off.
      break;
    }
  }
  return CompareTextBuiltIn(name, FName) == 0;
}

}  // namespace engine
