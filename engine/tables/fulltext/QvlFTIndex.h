// One full-text index of a table: a B-tree file of (record, word id) entries
// with occurrence counts and column masks, a dictionary table holding the
// words, a buffer of pending word changes merged in one pass, and the search
// conditions evaluated over it (a bit per record, or a ranked record list).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/index/QvlBTree.h"
#include "engine/storage/index/QvlIndexFile.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;
using platform::rtl::String;

class TQvlBookmarkList;
class TQvlFulltextResult;
class TQvlFulltextIndex;

// Page-0 magic of full-text index files (little-endian Int32 at 0).
inline constexpr uint32_t kQvlFulltextMagic = 0x00E537AF;
inline constexpr int32_t kQvlFulltextMaxColumns = 64;
inline constexpr int32_t kQvlFulltextPageSize = 4096;
// The rebuild merges the keyword buffer when it holds more words than this.
inline constexpr int32_t kQvlFulltextMergeWords = 10000;
// Column mask of every column.
inline constexpr int64_t kQvlAllColumns = -1;

// The dictionary table of an index, seen through its word index: the index
// looks words up, appends new ones and walks them in index order. A word's
// identity is the record id of its dictionary record, on the writing and
// the searching side alike.
class TQvlFulltextDictionary {
 public:
  virtual ~TQvlFulltextDictionary() = default;
  // The word column holds wide strings.
  virtual bool IsWide() const = 0;
  // Locale and options of the word column.
  virtual int32_t LocaleId() const = 0;
  virtual TStrCmpOptions CompareOptions() const = 0;
  // Characters the word column holds.
  virtual int32_t MaxWordLength() const = 0;
  // Write lock with the word index open, held over a merge: 0, or a
  // negative result with the error recorded.
  virtual int16_t BeginMerge() = 0;
  virtual void EndMerge() = 0;
  // Read lock over a search: 0 or a negative result.
  virtual int16_t BeginSearch() = 0;
  virtual void EndSearch() = 0;
  // Id of the record holding Word; 0 when there is none.
  virtual int32_t Lookup(const String& Word) = 0;
  // The same with Hash = HashFulltextWord(Word), known to the caller.
  virtual int32_t LookupHashed(const String& Word, uint64_t /*Hash*/) { return Lookup(Word); }
  // A look-up of the word of Hash is about to come: its memory may be
  // asked for now, so that several look-ups wait for it together.
  virtual void PrefetchWord(uint64_t /*Hash*/) {}
  // Appends a record holding Word; its id (> 0). Failures raise.
  virtual int32_t Append(const String& Word) = 0;
  // The first word-index key after (Word, RecNo) (RecNo <= 0: at or after
  // Word) whose word begins with Prefix: true with its word, record number
  // and id; false when the words with Prefix are exhausted.
  virtual bool NextWord(const String& Word, int32_t RecNo, const String& Prefix, String& FoundWord,
                        int32_t& FoundRecNo, int32_t& FoundId) = 0;
  // Empties the dictionary table: 0 or a negative result.
  virtual int16_t Clear() = 0;
};

// One pending change of a word in one record.
struct TKeywordReference {
  int32_t RecordNo = 0;
  int16_t FrequencyChange = 0;
  int16_t LastColumn = 0;
  int16_t ColumnChange = 0;
  int64_t ChangedMask = 0;
  int64_t PresentMask = 0;
  // The word's previous reference, -1 none.
  int32_t Next = -1;
};

// A buffered word.
struct TKeywordNode {
  int32_t FFrequency = 0;
  // Index of the word's newest reference, -1 none.
  int32_t FLastReference = -1;
  // That reference's record number: a word met again in the same record is
  // told apart without reading the reference list.
  int32_t FLastRecordNo = 0;
};

// The buffer's word order: by length, then by code units. The merge applies
// changes in tree order whatever the buffer's order, so the cheapest strict
// order serves; it only decides the order in which new words are appended
// to the dictionary.
struct TKeywordOrder {
  bool operator()(std::u16string_view A, std::u16string_view B) const {
    if (A.size() != B.size()) return A.size() < B.size();
    return std::memcmp(A.data(), B.data(), A.size() * sizeof(char16_t)) < 0;
  }
};

// Pending word changes: the buffered words (words the dictionary treats as
// equal, such as "Apple" and "apple", meet at its record id when merged)
// with a chain of reference records per word, found through an open-
// addressing hash table. The words' code units lie one after the other in
// one buffer, so that telling a word from the ones held reads compact,
// recently used memory. Slots and buffer keep their room between merges, so
// a steady stream of words allocates nothing.
class TKeywordBuffer {
 public:
  TKeywordBuffer();
  // Records Delta (+1 or -1) occurrences of Word in column ColumnNo (mask
  // bit ColumnBit) of RecordNo.
  void ChangeWordFrequency(std::u16string_view Word, int32_t RecordNo, int64_t ColumnBit, int16_t ColumnNo,
                           int16_t Delta);
  // The same with the word's HashFulltextWord already known.
  void ChangeWordFrequency(std::u16string_view Word, uint64_t Hash, int32_t RecordNo, int64_t ColumnBit,
                           int16_t ColumnNo, int16_t Delta);
  // All words go back to the free slots, no references, count 0.
  void Reset();
  // Number of words held.
  int32_t NodeCount() const { return FNodeCount; }
  bool Empty() const { return FUsed == 0; }
  // Words whose frequency exceeds Limit forget their references.
  void EliminateFrequentWords(int32_t Limit);

  // The buffered words, 0 .. WordCount() - 1, in the order first recorded.
  int32_t WordCount() const { return static_cast<int32_t>(FUsed); }
  // Valid until the next word is recorded.
  std::u16string_view WordAt(int32_t I) const {
    const TWordSlot& w = FWords[static_cast<size_t>(I)];
    return {FText.data() + w.TextAt, w.Length};
  }
  // HashFulltextWord of that word.
  uint64_t HashAt(int32_t I) const { return FWords[static_cast<size_t>(I)].Hash; }
  const TKeywordNode& NodeAt(int32_t I) const { return FWords[static_cast<size_t>(I)].Node; }
  const std::vector<TKeywordReference>& References() const { return FReferenceList; }
  // For each reference the index of its word, -1 when the word forgot it.
  const std::vector<int32_t>& ReferenceWords() const { return FReferenceWord; }

  int32_t FLocaleId = kBuiltInLocale;
  TStrCmpOptions FStrCmpOptions;

 private:
  struct TWordSlot {
    uint64_t Hash = 0;
    // The word's code units in FText.
    size_t TextAt = 0;
    uint32_t Length = 0;
    TKeywordNode Node;
  };
  void UpdateReference(TKeywordReference& R, int64_t ColumnBit, int16_t ColumnNo, int16_t Delta);
  // Index of Word's slot, a new one when it is not held yet.
  int32_t FindOrAdd(std::u16string_view Word, uint64_t Hash);
  void GrowTable();

  // FWords[0 .. FUsed) hold words; the rest are free slots.
  std::vector<TWordSlot> FWords;
  size_t FUsed = 0;
  std::u16string FText;
  // Open addressing over FWords: word index + 1, 0 empty. A power of two,
  // at most half full.
  std::vector<int32_t> FTable;
  std::vector<TKeywordReference> FReferenceList;
  std::vector<int32_t> FReferenceWord;
  int32_t FNodeCount = 0;
};

// Hash of a word's code units (64-bit FNV-1a). The tables use its low bits,
// which FNV-1a mixes only with each other: the high half is folded in.
inline constexpr uint64_t kFulltextHashStart = 14695981039346656037ull;
inline constexpr uint64_t FulltextHashStep(uint64_t H, char16_t C) {
  return (H ^ static_cast<uint64_t>(C)) * 1099511628211ull;
}
inline constexpr uint64_t FulltextHashEnd(uint64_t H) { return H ^ (H >> 32); }
inline uint64_t HashFulltextWord(std::u16string_view Word) {
  uint64_t h = kFulltextHashStart;
  for (const char16_t c : Word) h = FulltextHashStep(h, c);
  return FulltextHashEnd(h);
}

// ---------------------------------------------------------------------------
// Search conditions

// A term of a condition.
class TQvlFullTextTerm {
 public:
  TQvlFullTextTerm() = default;
  TQvlFullTextTerm(const TQvlFullTextTerm&) = delete;
  TQvlFullTextTerm& operator=(const TQvlFullTextTerm&) = delete;
  virtual ~TQvlFullTextTerm() = default;

  virtual int32_t GetRecordNo() = 0;
  virtual int16_t GetRank() = 0;
  virtual void Prepare(TQvlFulltextIndex* FulltextIndex) = 0;
  virtual void Unprepare() = 0;
  virtual bool TestRecord(int32_t RecordNo) = 0;
  virtual void Reset() = 0;
  virtual bool FindNext() = 0;
  virtual void Evaluate(int64_t ColumnMask, TQvlFulltextResult& FullTextResult) = 0;
  // An exclusion: enumerating its own hits says nothing about the condition.
  virtual bool IsExclusion() const { return false; }

  int32_t RecordNo() { return GetRecordNo(); }
  int16_t Rank() { return GetRank(); }
};

// A word or pattern ("*" any run, "?" one character), possibly excluded.
class TQvlFullTextAtom : public TQvlFullTextTerm {
 public:
  TQvlFullTextAtom(int16_t Version, bool Excluded, const String& Word);

  int32_t GetRecordNo() override;
  int16_t GetRank() override { return 1; }
  void Prepare(TQvlFulltextIndex* FulltextIndex) override;
  void Unprepare() override;
  bool TestRecord(int32_t RecordNo) override;
  void Reset() override;
  bool FindNext() override;
  void Evaluate(int64_t ColumnMask, TQvlFulltextResult& FullTextResult) override;
  bool IsExclusion() const override { return FExcluded; }

  const String& Word() const { return FWord; }
  bool Excluded() const { return FExcluded; }

 private:
  // Takes the next matching dictionary word and seeks its entries; false
  // when none is left.
  bool NextWord();
  void SeekWord();
  // The records holding any matching word, gathered once per preparation so
  // that testing a record costs one bit.
  void BuildRecordSet();

  int16_t FVersion;
  bool FExcluded;
  String FWord;
  int32_t FWordId = 0;
  String FCurrentWord;
  int32_t FCurrentRecNo = 0;
  TQvlFulltextIndex* FFulltextIndex = nullptr;
  std::vector<uint8_t> FIndexInfo;
  bool FHaveEntry = false;
  bool FWordsDone = false;
  bool FRecordSetBuilt = false;
  std::vector<bool> FRecordSet;
};

// Words of which at least one must occur.
class TQvlFullTextOrList : public TQvlFullTextTerm {
 public:
  TQvlFullTextOrList() = default;
  void AddWord(int16_t Version, const String& Word);

  int32_t GetRecordNo() override;
  int16_t GetRank() override;
  void Prepare(TQvlFulltextIndex* FulltextIndex) override;
  void Unprepare() override;
  bool TestRecord(int32_t RecordNo) override;
  void Reset() override;
  bool FindNext() override;
  void Evaluate(int64_t ColumnMask, TQvlFulltextResult& FullTextResult) override;

  int32_t WordCount() const { return static_cast<int32_t>(FWords.size()); }
  const TQvlFullTextAtom& WordAt(int32_t I) const { return *FWords[static_cast<size_t>(I)]; }

 private:
  std::vector<std::unique_ptr<TQvlFullTextAtom>> FWords;
  int32_t FCurrentWordIdx = 0;
};

// Terms that must all hold.
class TQvlFullTextSearchCondition {
 public:
  TQvlFullTextSearchCondition() = default;
  TQvlFullTextSearchCondition(const TQvlFullTextSearchCondition&) = delete;
  TQvlFullTextSearchCondition& operator=(const TQvlFullTextSearchCondition&) = delete;

  void AddTerm(std::unique_ptr<TQvlFullTextTerm> Term);
  void Prepare(TQvlFulltextIndex* FulltextIndex);
  void Unprepare();
  // Starts the record-by-record walk. RecordCount bounds it when every term
  // is an exclusion.
  void Reset(int32_t RecordCount = 0);
  // The next record every term accepts (records may repeat).
  bool FindNext();
  bool TestRecord(int32_t RecordNo);
  void Evaluate(int64_t ColumnMask, TQvlFulltextResult& FullTextResult);
  int32_t RecordNo();
  int16_t Rank();

  int32_t TermCount() const { return static_cast<int32_t>(FTerms.size()); }
  TQvlFullTextTerm& TermAt(int32_t I) const { return *FTerms[static_cast<size_t>(I)]; }

 private:
  std::vector<std::unique_ptr<TQvlFullTextTerm>> FTerms;
  // The term that drives the walk: the first that is not an exclusion; -1
  // when all are, and the walk then counts records 1..FRecordCount.
  int32_t FDriver = 0;
  int32_t FRecordCount = 0;
  int32_t FCountedRecNo = 0;
};

// Turns a search text into a condition.
class TQvlFullTextSearchConditionParser {
 public:
  TQvlFullTextSearchConditionParser(int16_t Version, const String& Separators);
  // Position 1, first token read.
  void SetSearchConditionText(const String& Text);
  std::unique_ptr<TQvlFullTextSearchCondition> ParseSearchCondition();
  std::unique_ptr<TQvlFullTextTerm> ParseTerm();

  const String& LastTokenString() const { return FLastTokenString; }

 private:
  void ReadToken();
  bool IsSeparator(char16_t C) const;

  int16_t FVersion;
  String FSeparators;
  String FSearchConditionText;
  int32_t FPosition = 1;
  String FLastTokenString;
};

// ---------------------------------------------------------------------------
// The index

class TQvlFulltextIndex {
 public:
  // No tree yet; AutoInsert on; the default separators of the level. The
  // storage is owned.
  TQvlFulltextIndex(const String& Name, std::unique_ptr<TQvlClientStorage> Storage, int16_t TableLevel);
  ~TQvlFulltextIndex();
  TQvlFulltextIndex(const TQvlFulltextIndex&) = delete;
  TQvlFulltextIndex& operator=(const TQvlFulltextIndex&) = delete;

  // More than 64 columns raise EQvlEngine 117.
  void SetColumns(const std::vector<int16_t>& Columns);
  // The set without the leading control characters.
  String Separators() const;
  // Below level 6 raises EQvlEngine 117.
  void SetSeparators(const String& Value);
  // The whole set in use (control characters first from level 6).
  const String& SeparatorsW() const { return FSeparatorsW; }
  // Takes ownership; the keyword buffer takes the word column's locale.
  void SetDictionary(std::unique_ptr<TQvlFulltextDictionary> Dictionary);
  TQvlFulltextDictionary* Dictionary() const { return FDictionary.get(); }

  // Creates the file FileName; failures undo the storage and raise.
  void NewFile();
  // Opens FileName; failures close the index and raise EQvlEngine 28.
  void Open();
  void Close();
  // Writes the definition again and flushes the tree.
  void Flush();
  void Preload();
  void Update();
  void UpdateDir();
  void Undo();
  // Empties the tree.
  void Clear();
  // Empties the dictionary table: 0 or its negative result.
  int16_t ClearDictionary();
  void CheckTree(int32_t& ItemCount, int32_t& WrongSortCount);

  bool IncludesColumn(int32_t ColumnNo) const;
  int64_t CalcColumnMask(const TQvlColumnNoList& ColumnNos) const;

  void StartScan();
  void InsertStrings(const TQvlBlobDataList& Strings, int32_t RecordNo);
  void RemoveStrings(const TQvlBlobDataList& Strings, int32_t RecordNo);
  void UpdateStrings(const TQvlBlobDataList& OrigStrings, const TQvlBlobDataList& NewStrings, int32_t RecordNo);
  void EliminateFrequentWords(int32_t Limit) { FKeywordBuffer.EliminateFrequentWords(Limit); }
  int32_t GetCurrentWordCount() const { return FKeywordBuffer.NodeCount(); }
  // Merges the buffer into the dictionary and the tree. Without the
  // dictionary's write lock raises EQvlEngine 9999 and keeps the buffer.
  void ApplyScan(const TQvlProgressFunc2& ProgressFunc, void* ProgressParam, int32_t ProgressFrom,
                 int32_t ProgressTo, int32_t ProgressTotal);

  // The next dictionary word after (Word, RecNo) that matches Pattern:
  // its record number, 0 when none.
  int32_t FindWord(const String& Pattern, String& Word, int32_t& RecNo);
  // The same with the word's id.
  int32_t FindWord(const String& Pattern, String& Word, int32_t& RecNo, int32_t& WordId);
  // Record-by-record form: each matching record once, in the order found,
  // with the rank when RelevanceList is given. RecordCount bounds a
  // condition of exclusions only. ColumnMask is not applied.
  void Search(const String& SearchExpression, int64_t ColumnMask, TQvlBookmarkList& Bookmarks,
              std::vector<int16_t>* RelevanceList, int32_t RecordCount = 0);
  // Bit form: FulltextResult (sized by the caller) receives the hits.
  void Search(const String& SearchExpression, int64_t ColumnMask, TQvlFulltextResult& FulltextResult);
  // The parsed condition of a search text.
  std::unique_ptr<TQvlFullTextSearchCondition> ParseCondition(const String& SearchExpression) const;

  // Entry layout and tree access for the search terms.
  int32_t EntrySize() const { return FEntrySize; }
  // The first entry at or after (WordId, RecordNo): false when none.
  bool SeekEntry(int32_t WordId, int32_t RecordNo, uint8_t* Entry);
  // The entry after Entry (in place): false when none.
  bool NextEntry(uint8_t* Entry);
  // Calls Visit with each entry of WordId in record order, until it answers
  // false. Entries out of order are a damaged tree.
  void ScanWord(int32_t WordId, const std::function<bool(const uint8_t* Entry)>& Visit);
  // The entry's column mask (all columns below level 6) and count.
  int64_t EntryMask(const uint8_t* Entry) const;
  int32_t EntryCount(const uint8_t* Entry) const;

  const String& Name() const { return FName; }
  int16_t Version() const { return FTableLevel; }
  const String& FileName() const { return FFileName; }
  void SetFileName(const String& Value) { FFileName = Value; }
  int32_t PageSize() const { return FPageSize; }
  void SetPageSize(int32_t Value) { FPageSize = Value; }
  const String& FieldNames() const { return FFieldNames; }
  void SetFieldNames(const String& Value) { FFieldNames = Value; }
  const String& DictionaryName() const { return FDictionaryName; }
  void SetDictionaryName(const String& Value) { FDictionaryName = Value; }
  bool AutoInsert() const { return FAutoInsert; }
  void SetAutoInsert(bool Value) { FAutoInsert = Value; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value) { FExclusive = Value; }
  bool IsOpen() const { return FIsOpen; }
  bool WideDictionary() const { return FWideDictionary; }
  const std::vector<int16_t>& Columns() const { return FColumns; }
  int32_t ColumnCount() const { return static_cast<int32_t>(FColumns.size()); }
  TQvlClientStorage& Storage() const { return *FStorage; }
  TQvlBTree* Tree() const { return FTree.get(); }
  const TKeywordBuffer& KeywordBuffer() const { return FKeywordBuffer; }

 private:
  void CheckOpen() const;
  void DropOpenState() noexcept;
  void SetEntryLayout();
  void BuildColumnMap();
  void WriteDefinition();
  void ReadDefinition();
  TVglFun CompareFunction() const;
  void SetSeparatorSet(const String& Set);
  bool IsSeparator(char16_t C) const { return FSeparatorBits[C]; }
  // Splits Value into words and records them with Delta.
  void RecordValue(const TQvlBlobData& Value, int16_t Delta, int32_t RecordNo);
  // ASCII text under the built-in collation: split and widened byte by
  // byte, each word hashed as it is read.
  void RecordAscii(std::string_view Text, int16_t Delta, int32_t RecordNo, int64_t ColumnBit, int16_t ColumnNo);
  void RecordStrings(const TQvlBlobDataList& Strings, int16_t Delta, int32_t RecordNo);
  void WriteEntry(uint8_t* Entry, int32_t RecordNo, int32_t WordId, int32_t Count, int64_t Mask) const;
  void ApplyChange(int32_t RecordNo, int32_t WordId, int32_t FrequencyChange, int64_t Changed, int64_t Present);
  // The entry (RecordNo, WordId) read, removed and written back changed.
  void ReplaceEntry(int32_t RecordNo, int32_t WordId, int32_t FrequencyChange, int64_t Changed, int64_t Present);
  // The sorted changes of a merge applied to the tree.
  void ApplyChanges();

  String FName;
  int16_t FTableLevel;
  String FFileName;
  std::unique_ptr<TQvlClientStorage> FStorage;
  // The definition as WriteDefinition lays it out, and as page 0 holds it
  // (kept for their room).
  std::vector<uint8_t> FDefinitionBytes;
  std::vector<uint8_t> FStoredDefinitionBytes;
  std::unique_ptr<TQvlStoragePageSite> FPageSite;
  bool FReadOnly = false;
  bool FExclusive = false;
  int32_t FPageSize = kQvlFulltextPageSize;
  String FFieldNames;
  String FDictionaryName;
  bool FWideDictionary = false;
  bool FIsOpen = false;
  std::unique_ptr<TQvlFulltextDictionary> FDictionary;
  std::unique_ptr<TQvlBTree> FTree;
  TKeywordBuffer FKeywordBuffer;
  AnsiString FSeparatorsA;
  String FSeparatorsW;
  std::bitset<65536> FSeparatorBits;
  // The same for the ASCII characters, one byte each.
  std::array<bool, 128> FAsciiSeparators{};
  // The word being widened by RecordAscii.
  String FWordScratch;
  bool FAutoInsert = true;
  std::vector<int64_t> FColumnMap;
  std::vector<int16_t> FColumns;
  // Entry layout: count bytes and mask bytes behind record number and id.
  int32_t FCountSize = 2;
  int32_t FMaskSize = 0;
  int32_t FEntrySize = 10;
  std::vector<uint8_t> FProbe;
  std::vector<uint8_t> FFound;
  // The text of the value being split, kept for its capacity.
  String FTextScratch;
  // Work list of a merge, kept for its capacity.
  struct TChange {
    uint64_t Key;  // tree order: word id, then record number, both signed
    int64_t Changed;
    int64_t Present;
    int32_t Frequency;
    int32_t WordId() const { return static_cast<int32_t>(static_cast<uint32_t>(Key >> 32) ^ 0x80000000u); }
    int32_t RecordNo() const { return static_cast<int32_t>(static_cast<uint32_t>(Key) ^ 0x80000000u); }
  };
  std::vector<TChange> FChanges;
  // The word being looked up in the dictionary, kept for its capacity.
  String FLookupWord;
  // Buffered words the dictionary lacked, during a merge.
  std::vector<int32_t> FMissingWords;
  // Per buffered word during a merge: its id (0 none) and whether any of
  // its references changes anything.
  std::vector<int32_t> FWordIds;
  std::vector<uint8_t> FWordChanged;
  // Sorting room of a merge.
  std::vector<TChange> FSortedChanges;
  std::vector<int32_t> FIdCounts;
  // Entries of a run of added entries, handed to the tree together.
  std::vector<uint8_t> FRunEntries;
  void SortChanges();
};

// 8-bit text of the system code page to UTF-16 and back; ASCII text, the
// common case of words, skips the code-page converter.
String FulltextAnsiToString(std::string_view Text);
// The same into Out, whose buffer is reused.
void FulltextAnsiToString(std::string_view Text, String& Out);
AnsiString FulltextStringToAnsi(platform::rtl::StringView Text);

// The separator sets: fixed below level 6; the default from level 6 is the
// control set (U+0001..U+001F, U+00A0) followed by the printable separators.
inline constexpr char16_t kQvlFulltextSeparatorsV5[] =
    u" \t\n\r\u00B0^!\"\u00A7$%&/\\()[]{}=\u00B4`+-~'#,.;:@|";
inline constexpr char16_t kQvlFulltextControlSeparators[] =
    u"\u0001\u0002\u0003\u0004\u0005\u0006\u0007\u0008\u0009\u000A\u000B\u000C\u000D\u000E\u000F"
    u"\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001A\u001B\u001C\u001D\u001E\u001F"
    u"\u00A0";
inline constexpr char16_t kQvlFulltextSeparatorsV6Printable[] =
    u" \u00B0^!?'\"\u00AB\u00BB\u201E\u201C\u201A\u2018\u00A7$%&/\\()[]{}<>=\u00B4`+-*~#,.;:@|";

}  // namespace engine
