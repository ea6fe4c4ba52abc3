// The dictionary of a full-text index kept in a table of the catalog: its
// first column holds the word, an index on that column orders the words, and
// the record id (the record number when the table has no record-id column)
// is the word's identity.
#pragma once

#include <vector>

#include "engine/tables/fulltext/QvlFTIndex.h"
#include "engine/tables/relation/QvlRelation.h"

namespace engine {

class TQvlRelationDictionary : public TQvlFulltextDictionary {
 public:
  // Relation is not owned and must be open. Without an index on its first
  // column raises "Full-text index needs index on keyword column in
  // dictionary table".
  explicit TQvlRelationDictionary(TQvlRelation& Relation);

  bool IsWide() const override { return FWide; }
  int32_t LocaleId() const override { return FLocaleId; }
  TStrCmpOptions CompareOptions() const override { return FOptions; }
  int32_t MaxWordLength() const override { return FMaxLength; }
  int16_t BeginMerge() override;
  void EndMerge() override;
  int16_t BeginSearch() override;
  void EndSearch() override;
  int32_t Lookup(const String& Word) override;
  int32_t LookupHashed(const String& Word, uint64_t Hash) override;
  void PrefetchWord(uint64_t Hash) override;
  int32_t Append(const String& Word) override;
  bool NextWord(const String& Word, int32_t RecNo, const String& Prefix, String& FoundWord, int32_t& FoundRecNo,
                int32_t& FoundId) override;
  int16_t Clear() override;

  TQvlIndexNo WordIndexNo() const { return FWordIndexNo; }
  // Look-ups that searched the word index.
  int64_t SearchCount() const { return FSearchCount; }

 private:
  TQvlIndexFile& WordIndex();
  // The word-index entry of Word with RecordNo into Entry.
  void MakeKey(const String& Word, int32_t RecordNo, uint8_t* Entry);
  // Reads record RecNo: its word and id.
  void ReadWord(int32_t RecNo, String& Word, int32_t& Id);
  bool SameWord(const String& A, const String& B) const;
  // The id of the cached record of Word when that record still holds the
  // word with that id; 0 otherwise (the entry is then dropped).
  int32_t CachedLookup(const String& Word, uint64_t Hash);
  // Starts a new epoch when the data file changed since the cache's entries
  // were last known to hold; true when the file has a change count, so that
  // entries of the current epoch may be trusted without reading their
  // records.
  bool CacheTrusted();
  void DropCache();
  void Remember(const String& Word, int32_t RecNo, int32_t Id);

  TQvlRelation* FRelation;
  TQvlIndexNo FWordIndexNo = -1;
  bool FWide = false;
  int32_t FLocaleId = kBuiltInLocale;
  TStrCmpOptions FOptions;
  int32_t FMaxLength = 1;
  std::vector<uint8_t> FRecord;
  std::vector<uint8_t> FProbe;
  std::vector<uint8_t> FFound;
  // Words met before with the record that held them, by the hash of the
  // word. While the data file's change count stays at FTrustedCount (only
  // this object's appends move it on) a hit of the current epoch is taken as
  // it is. Any other change of the count starts a new epoch: a hit of an
  // earlier one, or any hit without a change count, is checked against its
  // record (its word must be the one sought) and then belongs to the current
  // epoch. So a changed or moved record, or two words of one hash, only cost
  // the search they would have cost anyway, and a change that leaves the
  // records as they were (a flush rewriting the header) costs a record read
  // per word instead of a search. Open addressing, at most half full.
  struct TCachedWord {
    uint64_t Hash = 0;
    int32_t RecNo = 0;  // 0: empty slot
    int32_t Id = 0;
    uint32_t Epoch = 0;
  };
  size_t CacheSlot(uint64_t Hash) const;
  std::vector<TCachedWord> FCache;
  size_t FCacheCount = 0;
  uint64_t FTrustedCount = 0;
  uint32_t FEpoch = 0;
  // Searches of the word index (look-ups the cache did not answer).
  int64_t FSearchCount = 0;
  String FCachedText;
  AnsiString FCachedAnsi;
};

}  // namespace engine
