// The full-text index file: page 0 with the definition behind the tree
// header, the entry layout by level and column count, word splitting, the
// keyword buffer and its merge into the dictionary and the tree.
#include "engine/tables/fulltext/QvlFTIndex.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkMemory.h"
#include "platform/rtl/Exception.h"

namespace engine {

namespace {

// Splits column text into words, gathers the changes per word and record in memory, and merges
// them into a B-tree keyed by word id and record number. StartScan empties the keyword buffer, the
// insert, remove and update calls fill it, and no word change reaches the tree before ApplyScan,
// which looks up the dictionary ids, sorts the changes and empties the buffer again. The entry
// layout follows from the table level and the column count, so both must be settled before an
// entry is written or read; NewFile and Open see to that. FProbe and FFound are scratch entries
// shared by the methods that search or change the tree.
constexpr int32_t kVersionOffset = 4;
// The magic takes bytes 0 to 3 of page 0 and the level bytes 4 and 5, so the tree header starts at
// 6 and the definition follows behind it.
constexpr uint16_t kTreeOffset = 6;
// From this level on entries carry a column mask and the definition stores its own separator set.
constexpr int32_t kFirstMaskVersion = 6;
// Byte offsets inside an entry. The record number is stored first although the order compares the
// word id first; the column mask, if there is one, follows the count.
constexpr int32_t kRecordNoAt = 0;
constexpr int32_t kWordIdAt = 4;
constexpr int32_t kCountAt = 8;
constexpr int32_t kProgressStep = 100;
// A level 5 entry's count reads at most this.
constexpr int32_t kMaxReadCountV5 = 255;
// Tested as a single bit of the flags word that ends the definition; WriteDefinition sets no other
// bit there.
constexpr int16_t kAutoInsertFlag = 1;
// Most changes handed to the tree in one run.
constexpr size_t kMaxRun = 4096;
// Words between a dictionary prefetch and the look-up it serves.
constexpr int32_t kLookupAhead = 8;

// Little-endian Int32 at P; inline, as the tree compares entries with it.
inline int32_t Load32(const uint8_t* P) {
  // The bytes are widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
  // as a signed int would run into the sign bit.
  return static_cast<int32_t>(uint32_t{P[0]} | uint32_t{P[1]} << 8 | uint32_t{P[2]} << 16 | uint32_t{P[3]} << 24);
}
int32_t RecordNoOf(const uint8_t* Entry) { return Load32(Entry + kRecordNoAt); }
int32_t WordIdOf(const uint8_t* Entry) { return Load32(Entry + kWordIdAt); }

// No byte of Text has its high bit set; eight bytes at a time.
bool IsAsciiText(std::string_view Text) {
  // High bits are gathered with OR and tested once at the end. The tail loop touches just the
  // lowest byte of the total, whose high bit the final mask covers too, so a lone last byte of
  // 0xE9 is still noticed. Empty text counts as ASCII.
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= Text.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, Text.data() + i, 8);
    high |= word;
  }
  for (; i < Text.size(); ++i) high |= static_cast<unsigned char>(Text[i]);
  return (high & 0x8080808080808080ull) == 0;
}

// Rounds up to 1, 2, 4 or 8 bytes with one bit per column: 9 columns take 2 bytes, 33 columns take
// 8.
int32_t MaskBytesFor(size_t Columns) {
  if (Columns <= 8) return 1;
  if (Columns <= 16) return 2;
  if (Columns <= 32) return 4;
  return 8;
}

}  // namespace

// ---------------------------------------------------------------------------
// Keyword buffer

TKeywordBuffer::TKeywordBuffer() {
  FReferenceList.reserve(1000);
  // The table size must stay a power of two, because a slot is picked with hash & (size - 1). A
  // slot holds the word's index plus one, which leaves 0 free to mean empty.
  FTable.assign(1024, 0);
}

void TKeywordBuffer::Reset() {
  // Slots and the text buffer keep their room for the next words.
  if (FUsed > 0) std::fill(FTable.begin(), FTable.end(), 0);
  // FWords is not shortened. The elements from FUsed on are leftovers of the earlier scan, and
  // FindOrAdd overwrites their fields before they count as words again.
  FUsed = 0;
  FText.clear();
  FReferenceList.clear();
  FReferenceWord.clear();
  FNodeCount = 0;
}

// Doubles the table and places the words again by their stored hashes. No text is compared, since
// the words in FWords are already distinct. Word indexes do not change, so the references to them
// stay valid.
void TKeywordBuffer::GrowTable() {
  FTable.assign(FTable.size() * 2, 0);
  const size_t mask = FTable.size() - 1;
  for (size_t i = 0; i < FUsed; ++i) {
    size_t slot = static_cast<size_t>(FWords[i].Hash) & mask;
    while (FTable[slot] != 0) slot = (slot + 1) & mask;
    FTable[slot] = static_cast<int32_t>(i + 1);
  }
}

// Returns the index of Word in FWords, adding it when it is new. Hash must come from the same
// function for equal words: hashes are compared before the text, so one word passed with two
// hashes would be kept twice. The linear probing ends because the table is at most half full and
// an empty slot therefore exists.
int32_t TKeywordBuffer::FindOrAdd(std::u16string_view Word, uint64_t Hash) {
  const uint64_t hash = Hash;
  size_t mask = FTable.size() - 1;
  size_t slot = static_cast<size_t>(hash) & mask;
  for (int32_t at; (at = FTable[slot]) != 0; slot = (slot + 1) & mask) {
    const TWordSlot& w = FWords[static_cast<size_t>(at - 1)];
    // Code units compared as bytes: equal either way, and memcmp is faster.
    if (w.Hash == hash && w.Length == Word.size() &&
        std::memcmp(FText.data() + w.TextAt, Word.data(), Word.size() * sizeof(char16_t)) == 0)
      return at - 1;
  }
  // With 1024 slots the 512th word still fits (512 * 2 = 1024) and the 513th doubles the table.
  // The empty slot found above belongs to the old table, so the search for one is repeated after
  // growing.
  if ((FUsed + 1) * 2 > FTable.size()) {
    GrowTable();
    mask = FTable.size() - 1;
    slot = static_cast<size_t>(hash) & mask;
    while (FTable[slot] != 0) slot = (slot + 1) & mask;
  }
  if (FUsed == FWords.size()) FWords.emplace_back();
  TWordSlot& w = FWords[FUsed];
  // An offset is kept instead of a pointer, because a later append may move the text buffer.
  w.TextAt = FText.size();
  w.Length = static_cast<uint32_t>(Word.size());
  FText.append(Word);
  w.Hash = hash;
  // A reused element still has the node of the earlier scan, whose last reference would point into
  // a list that has since been cleared.
  w.Node = TKeywordNode{};
  FTable[slot] = static_cast<int32_t>(++FUsed);
  ++FNodeCount;
  return static_cast<int32_t>(FUsed - 1);
}

void TKeywordBuffer::ChangeWordFrequency(std::u16string_view Word, int32_t RecordNo, int64_t ColumnBit,
                                         int16_t ColumnNo, int16_t Delta) {
  ChangeWordFrequency(Word, HashFulltextWord(Word), RecordNo, ColumnBit, ColumnNo, Delta);
}

// Keeps one reference per word and run of the same record. Records 5, 5, 7, 5 give three
// references and a frequency of 3, because a new mention is compared with the latest record alone;
// the two references for record 5 meet again when ApplyScan applies them one after the other.
void TKeywordBuffer::ChangeWordFrequency(std::u16string_view Word, uint64_t Hash, int32_t RecordNo,
                                         int64_t ColumnBit, int16_t ColumnNo, int16_t Delta) {
  const int32_t word = FindOrAdd(Word, Hash);
  TKeywordNode& node = FWords[static_cast<size_t>(word)].Node;
  if (node.FLastReference >= 0 && node.FLastRecordNo == RecordNo) {
    UpdateReference(FReferenceList[static_cast<size_t>(node.FLastReference)], ColumnBit, ColumnNo, Delta);
    return;
  }
  TKeywordReference r;
  r.RecordNo = RecordNo;
  r.FrequencyChange = Delta;
  r.LastColumn = ColumnNo;
  r.ColumnChange = Delta;
  r.ChangedMask = ColumnBit;
  // A removal marks the column as changed but not present, which later clears its bit in the
  // stored mask.
  r.PresentMask = Delta > 0 ? ColumnBit : 0;
  r.Next = node.FLastReference;
  // The frequency counts the records that mention the word.
  ++node.FFrequency;
  // FReferenceList and FReferenceWord run in parallel: position r of one describes position r of
  // the other, so they must grow together.
  FReferenceList.push_back(r);
  FReferenceWord.push_back(word);
  node.FLastReference = static_cast<int32_t>(FReferenceList.size() - 1);
  node.FLastRecordNo = RecordNo;
}

// Folds another mention of the word in the same record into R. FrequencyChange sums over the
// columns, while ColumnChange follows just the column touched last and starts anew when the column
// changes. Sums stop at the Int16 limits instead of wrapping.
void TKeywordBuffer::UpdateReference(TKeywordReference& R, int64_t ColumnBit, int16_t ColumnNo, int16_t Delta) {
  const int32_t frequency = std::clamp<int32_t>(R.FrequencyChange + Delta, INT16_MIN, INT16_MAX);
  R.FrequencyChange = static_cast<int16_t>(frequency);
  const bool sameColumn = R.LastColumn == ColumnNo;
  if (Delta < 0) {
    if (sameColumn) {
      R.ColumnChange = static_cast<int16_t>(std::max<int32_t>(R.ColumnChange + Delta, INT16_MIN));
    } else {
      R.LastColumn = ColumnNo;
      R.ColumnChange = Delta;
      R.ChangedMask |= ColumnBit;
      R.PresentMask &= ~ColumnBit;
    }
    return;
  }
  if (sameColumn) {
    // This works on removals recorded before additions, as UpdateStrings does. A word twice in the
    // old text and once in the new goes -1, -2, -1: the column ends up changed and present with a
    // frequency change of -1. Once in both goes -1, 0, and both bits are cleared.
    R.ColumnChange = static_cast<int16_t>(std::min<int32_t>(R.ColumnChange + Delta, INT16_MAX));
    if (R.ColumnChange == 0) {
      // Removed and added again: the column keeps what it had.
      R.ChangedMask &= ~ColumnBit;
      R.PresentMask &= ~ColumnBit;
      return;
    }
  } else {
    R.LastColumn = ColumnNo;
    R.ColumnChange = Delta;
  }
  R.ChangedMask |= ColumnBit;
  R.PresentMask |= ColumnBit;
}

// Takes the words with more than Limit references out of the merge. Their references stay in the
// list, so that both reference vectors keep matching positions, but get word -1, which ApplyScan
// skips. A word with exactly Limit references is kept.
void TKeywordBuffer::EliminateFrequentWords(int32_t Limit) {
  for (size_t i = 0; i < FUsed; ++i) {
    TKeywordNode& node = FWords[i].Node;
    if (node.FFrequency <= Limit) continue;
    for (int32_t r = node.FLastReference; r >= 0; r = FReferenceList[static_cast<size_t>(r)].Next)
      FReferenceWord[static_cast<size_t>(r)] = -1;
    node.FLastReference = -1;
  }
}

// ---------------------------------------------------------------------------
// Construction and settings

TQvlFulltextIndex::TQvlFulltextIndex(const String& Name, std::unique_ptr<TQvlClientStorage> Storage,
                                     int16_t TableLevel)
    : FName(Name), FTableLevel(TableLevel), FStorage(std::move(Storage)) {
  if (FTableLevel >= kFirstMaskVersion)
    SetSeparatorSet(String(kQvlFulltextControlSeparators) + kQvlFulltextSeparatorsV6Printable);
  else
    SetSeparatorSet(kQvlFulltextSeparatorsV5);
  // No columns are known yet, so this is the layout for an empty column list; SetColumns and
  // ReadDefinition compute it again.
  SetEntryLayout();
}

TQvlFulltextIndex::~TQvlFulltextIndex() { DropOpenState(); }

// The position in Columns decides the mask bit, so the order of the list is part of the meaning of
// stored entries. The limit comes from the 64-bit mask. It is checked before anything is changed,
// and the layout and column map follow from the new list.
void TQvlFulltextIndex::SetColumns(const std::vector<int16_t>& Columns) {
  if (Columns.size() > static_cast<size_t>(kQvlFulltextMaxColumns))
    throw EQvlEngine(kMsgNotAtTableLevel, {FName, String(u"Full-text > 64 columns")});
  FColumns = Columns;
  SetEntryLayout();
  BuildColumnMap();
}

// Keeps the set in several forms that must agree: the text, its ANSI form, a bit per character,
// and the table RecordAscii reads, which is copied from the same bits.
void TQvlFulltextIndex::SetSeparatorSet(const String& Set) {
  FSeparatorsW = Set;
  FSeparatorsA = platform::rtl::StringToAnsi(Set);
  FSeparatorBits.reset();
  for (const char16_t c : FSeparatorsW) FSeparatorBits.set(c);
  for (size_t c = 0; c < FAsciiSeparators.size(); ++c) FAsciiSeparators[c] = FSeparatorBits[c];
}

// From level 6 on the control characters are cut off by their count, which relies on them leading
// the set; SetSeparators and ReadDefinition build it that way.
String TQvlFulltextIndex::Separators() const {
  if (FTableLevel < kFirstMaskVersion) return FSeparatorsW;
  const size_t controls = std::char_traits<char16_t>::length(kQvlFulltextControlSeparators);
  return FSeparatorsW.size() >= controls ? FSeparatorsW.substr(controls) : String();
}

// Refused below level 6, where the definition has no place for a separator set. Characters already
// in the set are skipped, so a repeated character or one of the control characters is stored once.
void TQvlFulltextIndex::SetSeparators(const String& Value) {
  if (FTableLevel < kFirstMaskVersion)
    throw EQvlEngine(kMsgNotAtTableLevel, {FName, String(u"Configurable separators")});
  String set = kQvlFulltextControlSeparators;
  for (const char16_t c : Value)
    if (set.find(c) == String::npos) set.push_back(c);
  SetSeparatorSet(set);
}

// Takes ownership; null is allowed, but ApplyScan then raises once words are buffered. Set the
// dictionary before recording words, because RecordValue uses its locale to decide on ligature
// expansion and its character kind to decide how wide text is treated. With null the buffer keeps
// the earlier locale and options.
void TQvlFulltextIndex::SetDictionary(std::unique_ptr<TQvlFulltextDictionary> Dictionary) {
  FDictionary = std::move(Dictionary);
  FWideDictionary = FDictionary && FDictionary->IsWide();
  if (FDictionary) {
    FKeywordBuffer.FLocaleId = FDictionary->LocaleId();
    FKeywordBuffer.FStrCmpOptions = FDictionary->CompareOptions();
  }
}

// Must run after each change of level or columns, since it also sizes the scratch entries. At
// level 6, 3 columns give 8 + 1 + 1 = 10 bytes, 12 columns give 8 + 2 + 2 = 12 and 40 columns give
// 8 + 2 + 8 = 18; below level 6 it is 8 + 2 = 10 without a mask.
void TQvlFulltextIndex::SetEntryLayout() {
  if (FTableLevel >= kFirstMaskVersion) {
    FMaskSize = MaskBytesFor(FColumns.size());
    FCountSize = FColumns.size() <= 8 ? 1 : 2;
  } else {
    FMaskSize = 0;
    FCountSize = 2;
  }
  FEntrySize = kCountAt + FCountSize + FMaskSize;
  FProbe.assign(static_cast<size_t>(FEntrySize), 0);
  FFound.assign(static_cast<size_t>(FEntrySize), 0);
}

// Maps a column number to its mask bit, by position in FColumns. Columns {3, 1} give the map {2,
// 0, 1}: column 3 has bit 0, column 1 has bit 1, and column 2 is not indexed. A column listed
// twice has both bits.
void TQvlFulltextIndex::BuildColumnMap() {
  int32_t highest = 0;
  for (const int16_t c : FColumns) highest = std::max<int32_t>(highest, c);
  FColumnMap.assign(static_cast<size_t>(highest), 0);
  for (size_t j = 0; j < FColumns.size(); ++j)
    if (FColumns[j] >= 1) FColumnMap[static_cast<size_t>(FColumns[j] - 1)] |= int64_t{1} << j;
}

bool TQvlFulltextIndex::IncludesColumn(int32_t ColumnNo) const {
  return ColumnNo >= 1 && ColumnNo <= static_cast<int32_t>(FColumnMap.size()) &&
         FColumnMap[static_cast<size_t>(ColumnNo - 1)] != 0;
}

// An empty list means no restriction, whereas a list that names no indexed column gives 0, which
// matches nothing.
int64_t TQvlFulltextIndex::CalcColumnMask(const TQvlColumnNoList& ColumnNos) const {
  if (ColumnNos.empty()) return kQvlAllColumns;
  int64_t mask = 0;
  for (const int32_t c : ColumnNos)
    if (IncludesColumn(c)) mask |= FColumnMap[static_cast<size_t>(c - 1)];
  return mask;
}

// True when X sorts before Y. This order, the pair order handed to the tree and the key
// SortChanges sorts by have to stay the same, or merged runs would not arrive in tree order.
TVglFun TQvlFulltextIndex::CompareFunction() const {
  // Word id first, then record number, both signed (the tree is told so and
  // compares inline).
  return [](const void* X, const void* Y, void*, TVglOptions, void*) {
    const auto* x = static_cast<const uint8_t*>(X);
    const auto* y = static_cast<const uint8_t*>(Y);
    const int32_t wx = WordIdOf(x);
    const int32_t wy = WordIdOf(y);
    if (wx != wy) return wx < wy;
    return RecordNoOf(x) < RecordNoOf(y);
  };
}

// ---------------------------------------------------------------------------
// File

void TQvlFulltextIndex::CheckOpen() const {
  if (!FIsOpen || !FTree) throw platform::rtl::Exception(u"Full-text index is not open");
}

// Serves as the close, as the first step of NewFile and Open, and as their clean-up after a
// failure, so it accepts a half-built state. The tree and the page site go before the storage they
// work on is closed.
void TQvlFulltextIndex::DropOpenState() noexcept {
  try {
    if (FTree) FTree->Close();
  } catch (...) {
    // The pages go with the storage below.
  }
  FTree.reset();
  FPageSite.reset();
  try {
    if (FStorage) FStorage->Close();
  } catch (...) {
    // Nothing more can be given back.
  }
  FIsOpen = false;
}

void TQvlFulltextIndex::NewFile() {
  DropOpenState();
  try {
    FStorage->SetName(FFileName);
    FStorage->SetPageSize(kQvlFulltextPageSize);
    FStorage->NewStorage();
    SetEntryLayout();
    FTree = std::make_unique<TQvlBTree>(*FStorage, static_cast<uint16_t>(FTableLevel), kTreeOffset,
                                        CompareFunction());
    // The entry size comes from SetEntryLayout above, so the layout has to be computed before the
    // tree is created.
    FTree->SetItemSize(static_cast<uint16_t>(FEntrySize));
    FTree->SetInt32PairOrder(kWordIdAt, kRecordNoAt);
    // Entries arrive in runs per word: full leaves share with neighbours.
    FTree->SetShareWithNeighbours(true);
    FTree->New(kQvlFulltextPageSize, nullptr);
    if (FTree->TreeError() != 0) throw EQvlEngine(kMsgInconsistentIndexDefinition, {FFileName});
    FPageSite = FStorage->CreatePageSite();
    FPageSite->LoadPage(0);
    // Magic and level fill the bytes in front of the tree header. WriteDefinition has to follow
    // the tree's creation, because it asks the tree for its header size to find its own place.
    FPageSite->WriteInt32(0, static_cast<int32_t>(kQvlFulltextMagic));
    FPageSite->WriteInt16(kVersionOffset, FTableLevel);
    WriteDefinition();
    BuildColumnMap();
    FPageSize = kQvlFulltextPageSize;
    FTree->Flush();
    FIsOpen = true;
  } catch (...) {
    // The undo needs the storage still open, so it comes before DropOpenState. Its own failure is
    // swallowed to let the first exception through.
    try {
      FStorage->Undo();
    } catch (...) {
      // The original failure is the one to report.
    }
    DropOpenState();
    throw;
  }
}

void TQvlFulltextIndex::Open() {
  DropOpenState();
  try {
    FStorage->SetName(FFileName);
    FStorage->SetPageSize(kQvlFulltextPageSize);
    FStorage->Open(FReadOnly, FExclusive);
    if (FStorage->GetSize() < kTreeOffset) throw EQvlEngine(kMsgInconsistentIndexDefinition, {FFileName});
    auto site = FStorage->CreatePageSite();
    site->LoadPage(0);
    if (static_cast<uint32_t>(site->ReadInt32(0)) != kQvlFulltextMagic)
      throw EQvlEngine(kMsgInconsistentIndexDefinition, {FFileName});
    const int16_t version = site->ReadInt16(kVersionOffset);
    if (version < 1 || version > 6) throw EQvlEngine(kMsgInconsistentIndexDefinition, {FFileName});
    site.reset();
    // The level in the file replaces the one given to the constructor. It must be set before
    // ReadDefinition, which uses it to choose the entry layout and to tell whether a separator set
    // is stored.
    FTableLevel = version;
    FTree = std::make_unique<TQvlBTree>(*FStorage, static_cast<uint16_t>(version), kTreeOffset,
                                        CompareFunction());
    FTree->Open(nullptr);
    if (FTree->TreeError() != 0) throw EQvlEngine(kMsgInconsistentIndexDefinition, {FFileName});
    FTree->SetShareWithNeighbours(true);
    FTree->SetInt32PairOrder(kWordIdAt, kRecordNoAt);
    FPageSize = FTree->GetPageSize();
    FPageSite = FStorage->CreatePageSite();
    FPageSite->LoadPage(0);
    ReadDefinition();
    // The key size kept by the tree must match the layout computed from the stored columns;
    // otherwise counts and masks would be read at the wrong offsets.
    if (FTree->KeySize() != FEntrySize) throw EQvlEngine(kMsgInconsistentIndexDefinition, {FFileName});
    BuildColumnMap();
    FWideDictionary = FDictionary && FDictionary->IsWide();
    FIsOpen = true;
  } catch (...) {
    // Whatever failed above, a storage error included, the caller gets the same message with the
    // file name.
    DropOpenState();
    throw EQvlEngine(kMsgInconsistentIndexDefinition, {FFileName});
  }
}

void TQvlFulltextIndex::Close() { DropOpenState(); }

// The definition behind the tree header: column count and numbers, the
// separators from level 6, the dictionary name and the flags. A definition
// the page holds already leaves the page untouched: a flush then writes only
// the tree's own changes, never a page 0 this process read before another
// process changed the tree's header on it.
void TQvlFulltextIndex::WriteDefinition() {
  const AnsiString dictionary = platform::rtl::StringToAnsi(FDictionaryName);
  // Both lengths are stored as 16-bit values, so longer ones are refused before they could be cut
  // off.
  if (dictionary.size() > UINT16_MAX || FSeparatorsW.size() > UINT16_MAX)
    throw EQvlEngine(kMsgInconsistentIndexDefinition, {FName});
  std::vector<uint8_t>& bytes = FDefinitionBytes;
  bytes.clear();
  const auto put16 = [&bytes](uint16_t Value) {
    bytes.push_back(static_cast<uint8_t>(Value & 0xFF));
    bytes.push_back(static_cast<uint8_t>(Value >> 8));
  };
  put16(static_cast<uint16_t>(FColumns.size()));
  for (const int16_t c : FColumns) put16(static_cast<uint16_t>(c));
  if (FTableLevel >= kFirstMaskVersion) {
    put16(static_cast<uint16_t>(FSeparatorsW.size()));
    for (const char16_t c : FSeparatorsW) put16(static_cast<uint16_t>(c));
  }
  put16(static_cast<uint16_t>(dictionary.size()));
  bytes.insert(bytes.end(), dictionary.begin(), dictionary.end());
  put16(FAutoInsert ? kAutoInsertFlag : 0);
  // FPageSite has been on page 0 since NewFile or Open, and the definition must fit on that page
  // behind the tree header; it does not continue on another page.
  const int32_t offset = kTreeOffset + FTree->GetHeaderSize();
  const auto size = static_cast<int32_t>(bytes.size());
  if (offset + size > FTree->GetPageSize()) throw EQvlEngine(kMsgInconsistentIndexDefinition, {FName});
  std::vector<uint8_t>& stored = FStoredDefinitionBytes;
  stored.resize(bytes.size());
  FPageSite->CopyTo(offset, stored.data(), 0, size);
  if (stored != bytes) FPageSite->CopyFrom(bytes.data(), 0, offset, size);
}

// Reads the fields in the order WriteDefinition puts them. Each offset depends on the lengths
// before it, so the two methods must change together. The tree must be open, since its header size
// gives the starting point.
void TQvlFulltextIndex::ReadDefinition() {
  int32_t offset = kTreeOffset + FTree->GetHeaderSize();
  const int16_t count = FPageSite->ReadInt16(offset);
  if (count < 0 || count > kQvlFulltextMaxColumns) throw EQvlEngine(kMsgInconsistentIndexDefinition, {FFileName});
  offset += 2;
  std::vector<int16_t> columns;
  for (int16_t i = 0; i < count; ++i) {
    const int16_t c = FPageSite->ReadInt16(offset);
    if (c < 1) throw EQvlEngine(kMsgInconsistentIndexDefinition, {FFileName});
    columns.push_back(c);
    offset += 2;
  }
  FColumns = std::move(columns);
  SetEntryLayout();
  if (FTableLevel >= kFirstMaskVersion) {
    const String stored = FPageSite->ReadWPWideString(offset);
    // Moves on by the stored length, not by that of the completed set, which can be longer: 10
    // stored characters take 2 + 20 = 22 bytes.
    offset += 2 + 2 * static_cast<int32_t>(stored.size());
    // The control characters lead every set, also one stored without them.
    String set = kQvlFulltextControlSeparators;
    for (const char16_t c : stored)
      if (set.find(c) == String::npos) set.push_back(c);
    SetSeparatorSet(set);
  } else {
    SetSeparatorSet(kQvlFulltextSeparatorsV5);
  }
  const AnsiString dictionary = FPageSite->ReadWPAnsiString(offset);
  // The byte count of the ANSI form is what lies on the page, so it is used instead of the length
  // of the converted name.
  offset += 2 + static_cast<int32_t>(dictionary.size());
  FDictionaryName = platform::rtl::AnsiToString(dictionary);
  FAutoInsert = (FPageSite->ReadInt16(offset) & kAutoInsertFlag) != 0;
}

// Does nothing when the index is closed or read-only. The definition goes onto page 0 first so
// that the tree's flush can take it along.
void TQvlFulltextIndex::Flush() {
  if (!FIsOpen || FReadOnly) return;
  WriteDefinition();
  FTree->Flush();
}

void TQvlFulltextIndex::Preload() {
  if (FIsOpen) FTree->Preload();
}

void TQvlFulltextIndex::Update() {
  if (FIsOpen) FTree->Update();
}

void TQvlFulltextIndex::UpdateDir() {
  if (FIsOpen) FTree->UpdateDir();
}

void TQvlFulltextIndex::Undo() {
  if (FIsOpen) FTree->Undo();
}

void TQvlFulltextIndex::Clear() {
  CheckOpen();
  FTree->Clear();
}

int16_t TQvlFulltextIndex::ClearDictionary() { return FDictionary ? FDictionary->Clear() : 0; }

void TQvlFulltextIndex::CheckTree(int32_t& ItemCount, int32_t& WrongSortCount) {
  CheckOpen();
  FTree->Check(ItemCount, WrongSortCount);
}

// ---------------------------------------------------------------------------
// Entries

void TQvlFulltextIndex::WriteEntry(uint8_t* Entry, int32_t RecordNo, int32_t WordId, int32_t Count,
                                   int64_t Mask) const {
  // Every byte of the entry is written below.
  TmkMemory::WriteInt32(Entry, kRecordNoAt, RecordNo);
  TmkMemory::WriteInt32(Entry, kWordIdAt, WordId);
  // Count must already fit its field, since the cast just drops the upper bits: in one byte 256
  // would become 0. The methods that store real counts cap them first.
  if (FCountSize == 1)
    Entry[kCountAt] = static_cast<uint8_t>(Count);
  else
    TmkMemory::WriteInt16(Entry, kCountAt, static_cast<int16_t>(Count));
  const auto bits = static_cast<uint64_t>(Mask);
  // The mask is written lowest byte first: the bit of the tenth column, 0x200, in two bytes gives
  // 00 02. With a mask size of 0 nothing is written.
  for (int32_t i = 0; i < FMaskSize; ++i) Entry[kCountAt + FCountSize + i] = static_cast<uint8_t>(bits >> (8 * i));
}

// Negative two-byte counts read as 0, and below level 6 a count above 255 reads as 255.
// ReplaceEntry also starts from the value returned here.
int32_t TQvlFulltextIndex::EntryCount(const uint8_t* Entry) const {
  if (FCountSize == 1) return Entry[kCountAt];
  const int32_t count = std::max<int32_t>(TmkMemory::ReadInt16(Entry, kCountAt), 0);
  return FTableLevel < kFirstMaskVersion ? std::min(count, kMaxReadCountV5) : count;
}

// Entries without a mask cannot tell columns apart, so they report every column.
int64_t TQvlFulltextIndex::EntryMask(const uint8_t* Entry) const {
  if (FMaskSize == 0) return kQvlAllColumns;
  uint64_t bits = 0;
  for (int32_t i = 0; i < FMaskSize; ++i) bits |= uint64_t{Entry[kCountAt + FCountSize + i]} << (8 * i);
  return static_cast<int64_t>(bits);
}

// Looks for exactly this word and record. Entry serves as both key and result; count and mask can
// be 0 in the key because the order looks at the id and the record number alone.
bool TQvlFulltextIndex::SeekEntry(int32_t WordId, int32_t RecordNo, uint8_t* Entry) {
  CheckOpen();
  WriteEntry(Entry, RecordNo, WordId, 0, 0);
  return FTree->Find(Entry, Entry, static_cast<uint16_t>(FEntrySize)) == kQvlTreeFound;
}

bool TQvlFulltextIndex::NextEntry(uint8_t* Entry) {
  CheckOpen();
  // Remembered before the search, since FindNext overwrites the same buffer. The next entry may
  // belong to another word, so a caller that wants one word has to compare the id.
  const int32_t word = WordIdOf(Entry);
  const int32_t record = RecordNoOf(Entry);
  if (FTree->FindNext(Entry, Entry, static_cast<uint16_t>(FEntrySize)) != kQvlTreeFound) return false;
  // Entries only grow; anything else is a damaged tree, which must not loop.
  const int32_t nextWord = WordIdOf(Entry);
  if (nextWord < word || (nextWord == word && RecordNoOf(Entry) <= record)) RaiseTreeDamaged(*FStorage);
  return true;
}

void TQvlFulltextIndex::ScanWord(int32_t WordId, const std::function<bool(const uint8_t* Entry)>& Visit) {
  CheckOpen();
  uint8_t* probe = FProbe.data();
  // Starts at record number 0 of the word. The scan ends at the first entry of another word or
  // when Visit returns false, and record numbers that do not rise are reported as a damaged tree.
  WriteEntry(probe, 0, WordId, 0, 0);
  int32_t last = INT32_MIN;
  FTree->ForEachFrom(probe, [&](const uint8_t* Entry) {
    if (WordIdOf(Entry) != WordId) return false;
    const int32_t record = RecordNoOf(Entry);
    if (record <= last) RaiseTreeDamaged(*FStorage);
    last = record;
    return Visit(Entry);
  });
}

void TQvlFulltextIndex::ApplyChange(int32_t RecordNo, int32_t WordId, int32_t FrequencyChange, int64_t Changed,
                                    int64_t Present) {
  uint8_t* probe = FProbe.data();
  const int32_t limit = FCountSize == 1 ? UINT8_MAX : INT16_MAX;
  // A new entry takes one tree search: the tree refuses an equal one, which
  // is then read and replaced.
  if (FrequencyChange > 0) {
    WriteEntry(probe, RecordNo, WordId, std::min(FrequencyChange, limit), FMaskSize == 0 ? 0 : (Present & Changed));
    if (FTree->Insert(probe, static_cast<uint16_t>(FEntrySize))) return;
  }
  ReplaceEntry(RecordNo, WordId, FrequencyChange, Changed, Present);
}

// Takes the stored entry out and inserts the combined one, or none when nothing remains. Count 3
// with mask 011, a change of -1 and column bit 010 changed but not present, becomes count 2 with
// mask 001.
void TQvlFulltextIndex::ReplaceEntry(int32_t RecordNo, int32_t WordId, int32_t FrequencyChange, int64_t Changed,
                                     int64_t Present) {
  uint8_t* probe = FProbe.data();
  uint8_t* found = FFound.data();
  const int32_t limit = FCountSize == 1 ? UINT8_MAX : INT16_MAX;
  WriteEntry(probe, RecordNo, WordId, 0, 0);
  int32_t count = 0;
  int64_t mask = 0;
  // An entry that is not found counts as 0 with an empty mask, so a removal for it ends below
  // without writing anything.
  if (FTree->Find(probe, found, static_cast<uint16_t>(FEntrySize)) == kQvlTreeFound && RecordNoOf(found) == RecordNo &&
      WordIdOf(found) == WordId) {
    count = EntryCount(found);
    mask = EntryMask(found);
    FTree->Delete(found);
  }
  const int32_t total = count + FrequencyChange;
  // The old entry has already been deleted, so returning here is what removes the record from the
  // word.
  if (total <= 0) return;
  const int64_t newMask = FMaskSize == 0 ? 0 : ((mask & ~Changed) | (Present & Changed));
  // The count stops at the limit of its field: 250 + 10 in a one-byte count is stored as 255, and
  // later removals count down from there.
  WriteEntry(probe, RecordNo, WordId, std::min(total, limit), newMask);
  FTree->Insert(probe, static_cast<uint16_t>(FEntrySize));
}

// ---------------------------------------------------------------------------
// Word splitting and the buffer

void TQvlFulltextIndex::StartScan() { FKeywordBuffer.Reset(); }

void TQvlFulltextIndex::RecordValue(const TQvlBlobData& Value, int16_t Delta, int32_t RecordNo) {
  if (!IncludesColumn(Value.FieldNo)) return;
  const int64_t bit = FColumnMap[static_cast<size_t>(Value.FieldNo - 1)];
  const auto column = static_cast<int16_t>(Value.FieldNo);
  const int32_t locale = FKeywordBuffer.FLocaleId;
  const auto split = [&](const String& Text) {
    const size_t n = Text.size();
    size_t i = 0;
    while (i < n) {
      while (i < n && IsSeparator(Text[i])) ++i;
      const size_t start = i;
      while (i < n && !IsSeparator(Text[i])) ++i;
      // Separators at the end of the text leave an empty stretch, which is no word.
      if (i == start) continue;
      // Both branches pass text that needs to live just for the call, because FindOrAdd copies the
      // characters of a new word into the buffer's own text.
      if (locale == kBuiltInLocale) {
        FKeywordBuffer.ChangeWordFrequency(std::u16string_view(Text).substr(start, i - start), RecordNo, bit,
                                           column, Delta);
      } else {
        FKeywordBuffer.ChangeWordFrequency(
            ExpandLigaturesW(Text.data() + start, static_cast<int>(i - start), locale), RecordNo, bit, column,
            Delta);
      }
    }
  };
  // Text is handled in the dictionary's character kind.
  if (!Value.AnsiData.empty()) {
    // The shortcut needs both conditions: bytes below 0x80 equal their UTF-16 units, so no
    // conversion is needed, and the built-in locale has no ligature step that RecordAscii would
    // miss.
    if (locale == kBuiltInLocale && IsAsciiText(Value.AnsiData)) {
      RecordAscii(Value.AnsiData, Delta, RecordNo, bit, column);
    } else {
      FulltextAnsiToString(Value.AnsiData, FTextScratch);
      split(FTextScratch);
    }
  }
  // A value with both ANSI and wide data is counted for both. For a dictionary that is not wide,
  // the text goes to ANSI and back, so that words are buffered in a form such a dictionary can
  // hold.
  if (!Value.WideData.empty()) {
    if (FWideDictionary)
      split(Value.WideData);
    else
      split(FulltextAnsiToString(FulltextStringToAnsi(Value.WideData)));
  }
}

// Copies and hashes a word in one pass. The steps must give the same hash as HashFulltextWord, or
// a word met here and again through the other path would occupy two buffer entries. Text must be
// pure ASCII, which RecordValue checks.
void TQvlFulltextIndex::RecordAscii(std::string_view Text, int16_t Delta, int32_t RecordNo, int64_t ColumnBit,
                                    int16_t ColumnNo) {
  const auto* text = reinterpret_cast<const unsigned char*>(Text.data());
  const size_t n = Text.size();
  const auto separator = [&](size_t I) { return FAsciiSeparators[text[I]]; };
  size_t i = 0;
  while (i < n) {
    while (i < n && separator(i)) ++i;
    if (i == n) break;
    const size_t start = i;
    while (i < n && !separator(i)) ++i;
    FWordScratch.resize(i - start);
    uint64_t hash = kFulltextHashStart;
    for (size_t k = start; k < i; ++k) {
      const auto c = static_cast<char16_t>(text[k]);
      FWordScratch[k - start] = c;
      hash = FulltextHashStep(hash, c);
    }
    FKeywordBuffer.ChangeWordFrequency(FWordScratch, FulltextHashEnd(hash), RecordNo, ColumnBit, ColumnNo, Delta);
  }
}

void TQvlFulltextIndex::RecordStrings(const TQvlBlobDataList& Strings, int16_t Delta, int32_t RecordNo) {
  for (const TQvlBlobData& value : Strings) RecordValue(value, Delta, RecordNo);
}

void TQvlFulltextIndex::InsertStrings(const TQvlBlobDataList& Strings, int32_t RecordNo) {
  RecordStrings(Strings, 1, RecordNo);
}

void TQvlFulltextIndex::RemoveStrings(const TQvlBlobDataList& Strings, int32_t RecordNo) {
  RecordStrings(Strings, -1, RecordNo);
}

void TQvlFulltextIndex::UpdateStrings(const TQvlBlobDataList& OrigStrings, const TQvlBlobDataList& NewStrings,
                                      int32_t RecordNo) {
  int32_t highest = 0;
  for (const TQvlBlobData& v : OrigStrings) highest = std::max(highest, v.FieldNo);
  for (const TQvlBlobData& v : NewStrings) highest = std::max(highest, v.FieldNo);
  const auto firstOf = [](const TQvlBlobDataList& List, int32_t Column) -> const TQvlBlobData* {
    for (const TQvlBlobData& v : List)
      if (v.FieldNo == Column) return &v;
    return nullptr;
  };
  // The old values of all columns are recorded before the new ones, because UpdateReference can
  // cancel a removal against a later addition. With one indexed column, a word found once in both
  // texts goes -1 then +1, ends with an empty ChangedMask and causes no dictionary or tree work.
  // If a list has several values for one column, the first is used.
  for (int32_t c = 1; c <= highest; ++c) {
    if (!IncludesColumn(c)) continue;
    if (const TQvlBlobData* v = firstOf(OrigStrings, c)) RecordValue(*v, -1, RecordNo);
  }
  for (int32_t c = 1; c <= highest; ++c) {
    if (!IncludesColumn(c)) continue;
    if (const TQvlBlobData* v = firstOf(NewStrings, c)) RecordValue(*v, 1, RecordNo);
  }
}

// ---------------------------------------------------------------------------
// Merging
//
// Every buffered word is resolved to its dictionary id in word order; the
// changes are then applied in tree order (word id, record number), so that
// each tree entry is read and written once and neighbouring changes meet
// the same pages. Several changes of one (id, record) (a record changed
// again after others, or words the dictionary treats as equal) are applied
// one after the other in the order they were recorded.

// Tree order: by word id, then record number; changes of one entry keep
// the order they were recorded in (the list's order). Ids of a merge lie
// close together: a counting pass by id keeps that order, and a word's
// changes, recorded record after record, are then mostly in order already.
void TQvlFulltextIndex::SortChanges() {
  std::vector<TChange>& changes = FChanges;
  if (changes.empty()) return;
  const auto byKey = [](const TChange& A, const TChange& B) { return A.Key < B.Key; };
  int32_t low = changes.front().WordId();
  int32_t high = low;
  for (const TChange& c : changes) {
    low = std::min(low, c.WordId());
    high = std::max(high, c.WordId());
  }
  // Computed in 64 bits, since the distance between two Int32 ids can exceed an Int32.
  const int64_t range = int64_t{high} - low + 1;
  // Widely scattered ids would need a huge count table, so they are sorted by comparison instead.
  // 1000 changes allow a range of up to 5024 ids for the counting pass.
  if (range > static_cast<int64_t>(changes.size()) * 4 + 1024) {
    std::stable_sort(changes.begin(), changes.end(), byKey);
    return;
  }
  std::vector<int32_t>& counts = FIdCounts;
  // Counts are kept one place further on, so that after the summing each id's element holds its
  // first target position. Ids 7, 9, 7 give {0, 2, 0, 1} and then {0, 2, 2, 3}: the sevens go to
  // places 0 and 1, the nine to place 2.
  counts.assign(static_cast<size_t>(range) + 1, 0);
  for (const TChange& c : changes) ++counts[static_cast<size_t>(c.WordId() - low) + 1];
  for (size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
  std::vector<TChange>& sorted = FSortedChanges;
  sorted.resize(changes.size());
  for (const TChange& c : changes) sorted[static_cast<size_t>(counts[static_cast<size_t>(c.WordId() - low)]++)] = c;
  changes.swap(sorted);
  for (size_t begin = 0; begin < changes.size();) {
    size_t end = begin + 1;
    while (end < changes.size() && changes[end].WordId() == changes[begin].WordId()) ++end;
    const auto first = changes.begin() + static_cast<ptrdiff_t>(begin);
    const auto last = changes.begin() + static_cast<ptrdiff_t>(end);
    // The changes are now grouped by id, and just the record order within a word may be wrong. The
    // sort has to be stable, so that several changes of one entry are applied in the order they
    // were recorded.
    if (!std::is_sorted(first, last, byKey)) std::stable_sort(first, last, byKey);
    begin = end;
  }
}

// Consecutive changes that only add entries go to the tree in runs: it
// places the keys that follow each other in one leaf with one move. A key
// already stored stops a run; that change reads and replaces the entry.
void TQvlFulltextIndex::ApplyChanges() {
  const std::vector<TChange>& changes = FChanges;
  const auto size = static_cast<size_t>(FEntrySize);
  const int32_t limit = FCountSize == 1 ? UINT8_MAX : INT16_MAX;
  std::vector<uint8_t>& run = FRunEntries;
  for (size_t i = 0; i < changes.size();) {
    size_t end = i;
    while (end < changes.size() && changes[end].Frequency > 0 && end - i < kMaxRun) ++end;
    // The first change does not raise the count, so it may shrink, remove or re-mask an entry and
    // is applied on its own at its place in the order.
    if (end == i) {
      const TChange& c = changes[i++];
      ApplyChange(c.RecordNo(), c.WordId(), c.Frequency, c.Changed, c.Present);
      continue;
    }
    run.resize((end - i) * size);
    for (size_t k = i; k < end; ++k) {
      const TChange& c = changes[k];
      WriteEntry(run.data() + (k - i) * size, c.RecordNo(), c.WordId(), std::min(c.Frequency, limit),
                 FMaskSize == 0 ? 0 : (c.Present & c.Changed));
    }
    for (size_t at = 0; at < end - i;) {
      // The result is the number of leading entries stored. If the third of five keys exists, a
      // call can store two; the third is then combined with its entry and the next call goes on
      // with the last two. A key repeated within the run is handled the same way.
      const int done = FTree->InsertRun(run.data() + at * size, static_cast<int>(end - i - at),
                                        static_cast<uint16_t>(FEntrySize));
      if (done > 0) {
        at += static_cast<size_t>(done);
        continue;
      }
      const TChange& c = changes[i + at];
      // Takes the uncapped frequency from the change instead of the run's bytes, so the cap is
      // applied to the sum. ReplaceEntry works in other scratch buffers and leaves the run intact.
      ReplaceEntry(c.RecordNo(), c.WordId(), c.Frequency, c.Changed, c.Present);
      ++at;
    }
    i = end;
  }
}

// Merges the buffered changes into the dictionary and the tree. An empty buffer returns before any
// check, even on a closed index. After a successful BeginMerge, EndMerge is called on both the
// normal and the failing way out.
void TQvlFulltextIndex::ApplyScan(const TQvlProgressFunc2& ProgressFunc, void* ProgressParam, int32_t ProgressFrom,
                                  int32_t ProgressTo, int32_t ProgressTotal) {
  if (FKeywordBuffer.Empty()) return;
  CheckOpen();
  if (!FDictionary || FDictionary->BeginMerge() < 0) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  try {
    std::vector<TChange>& changes = FChanges;
    changes.clear();
    const auto& refs = FKeywordBuffer.References();
    const auto& refWords = FKeywordBuffer.ReferenceWords();
    const int32_t wordCount = FKeywordBuffer.WordCount();
    const int32_t words = std::max(FKeywordBuffer.NodeCount(), 1);
    std::vector<int32_t>& ids = FWordIds;
    ids.assign(static_cast<size_t>(wordCount), 0);
    std::vector<uint8_t>& changed = FWordChanged;
    changed.assign(static_cast<size_t>(wordCount), 0);
    // Marks the words that still have something to store. Words whose changes cancelled out or
    // that were eliminated as too frequent are not looked up, and so are not appended to the
    // dictionary either.
    for (size_t r = 0; r < refs.size(); ++r)
      if (refWords[r] >= 0 && refs[r].ChangedMask != 0) changed[static_cast<size_t>(refWords[r])] = 1;
    // Words the dictionary holds are resolved as they come; the others are
    // appended afterwards in word order, each looked up again first, since
    // an earlier one may be its equal under the dictionary's comparison.
    std::vector<int32_t>& missing = FMissingWords;
    missing.clear();
    for (int32_t w = 0; w < wordCount; ++w) {
      const int32_t applied = w + 1;
      if (ProgressFunc && applied % kProgressStep == 0) {
        // The product is formed in 64 bits so that a large word count cannot overflow it. From 0
        // to 50, word 200 of 1000 reports 10.
        ProgressFunc(static_cast<int32_t>(ProgressFrom + int64_t{ProgressTo - ProgressFrom} * applied / words),
                     ProgressTotal, ProgressParam);
      }
      // The dictionary's memory for a word a few steps on is asked for now:
      // the merge's tree work has pushed it out of the processor's cache.
      if (w + kLookupAhead < wordCount) FDictionary->PrefetchWord(FKeywordBuffer.HashAt(w + kLookupAhead));
      if (!changed[static_cast<size_t>(w)]) continue;
      FLookupWord.assign(FKeywordBuffer.WordAt(w));
      const int32_t id = FDictionary->LookupHashed(FLookupWord, FKeywordBuffer.HashAt(w));
      // Id 0 means the dictionary does not hold the word. Without automatic insertion it stays 0,
      // and the word's changes are dropped further down.
      if (id != 0)
        ids[static_cast<size_t>(w)] = id;
      else if (FAutoInsert)
        missing.push_back(w);
    }
    // Sorts word indexes, not words; FReferenceWord and the ids array refer to words by these
    // indexes, so the buffer itself must not be rearranged.
    std::sort(missing.begin(), missing.end(), [&](int32_t A, int32_t B) {
      return TKeywordOrder()(FKeywordBuffer.WordAt(A), FKeywordBuffer.WordAt(B));
    });
    for (const int32_t w : missing) {
      const String word(FKeywordBuffer.WordAt(w));
      int32_t id = FDictionary->Lookup(word);
      if (id == 0) id = FDictionary->Append(word);
      ids[static_cast<size_t>(w)] = id;
    }
    // One change per reference that changes anything, in the order recorded.
    for (size_t r = 0; r < refs.size(); ++r) {
      const TKeywordReference& ref = refs[r];
      if (refWords[r] < 0 || ref.ChangedMask == 0) continue;
      const int32_t id = ids[static_cast<size_t>(refWords[r])];
      if (id == 0) continue;
      // Flipping the top bit of both halves makes unsigned comparison of the key follow the signed
      // order of the tree: -1 becomes 0x7FFFFFFF and sorts before 0, which becomes 0x80000000. Id
      // 2 with record 5 gives 0x8000000280000005.
      changes.push_back({(uint64_t{static_cast<uint32_t>(id) ^ 0x80000000u} << 32) |
                             (static_cast<uint32_t>(ref.RecordNo) ^ 0x80000000u),
                         ref.ChangedMask, ref.PresentMask, ref.FrequencyChange});
    }
    SortChanges();
    // The changes come in key order: the tree may insert into the leaf it
    // used last instead of searching from the root each time.
    FTree->BeginSequentialInserts();
    ApplyChanges();
    FTree->EndSequentialInserts();
  } catch (...) {
    // The buffer is emptied here too, so a failed merge cannot simply be called again; the text
    // has to be recorded anew. Tree changes made before the failure are not taken back here.
    FTree->EndSequentialInserts();
    FKeywordBuffer.Reset();
    FDictionary->EndMerge();
    throw;
  }
  FKeywordBuffer.Reset();
  FDictionary->EndMerge();
}

String FulltextAnsiToString(std::string_view Text) {
  String out;
  FulltextAnsiToString(Text, out);
  return out;
}

void FulltextAnsiToString(std::string_view Text, String& Out) {
  // The cast matters where char is signed: 0xE9 would be negative and pass for ASCII. Pure ASCII
  // is widened byte by byte, and any other text goes through the ANSI conversion as a whole.
  if (std::any_of(Text.begin(), Text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    Out = platform::rtl::AnsiToString(Text);
    return;
  }
  Out.assign(Text.begin(), Text.end());
}

AnsiString FulltextStringToAnsi(platform::rtl::StringView Text) {
  if (std::any_of(Text.begin(), Text.end(), [](char16_t c) { return c >= 0x80; }))
    return platform::rtl::StringToAnsi(Text);
  AnsiString out(Text.size(), '\0');
  std::transform(Text.begin(), Text.end(), out.begin(), [](char16_t c) { return static_cast<char>(c); });
  return out;
}

}  // namespace engine
