// The dictionary table of a full-text index: look-ups, appends and the walk
// over words in the order of the word index, through the relation's index
// file and record operations under the caller's locks.
#include "engine/tables/fulltext/QvlFTDictionary.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/files/QvlDataFile.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/storage/types/QvlData.h"
#include "engine/storage/types/QvlStringType.h"
#include "platform/rtl/Exception.h"

namespace engine {

namespace {

// Words the look-up cache holds at most; it starts again when full.
constexpr size_t kMaxCachedWords = size_t{1} << 20;

}  // namespace

// Column 1 must be a string column with an index on it; otherwise construction raises. The
// column's locale, comparison options and length are kept because every later word comparison has
// to follow the same rules as the column.
TQvlRelationDictionary::TQvlRelationDictionary(TQvlRelation& Relation)
    : FRelation(&Relation) {
  const bool hasWordColumn =
      Relation.ColumnCount() >= 1 && (Relation.GetDataType(1) == kQvlTypeString ||
                                      Relation.GetDataType(1) == kQvlTypeWideString);
  if (hasWordColumn) {
    TQvlIndexFindOptions options;
    options.Include(TQvlIndexFindOption::tifoNoReverse);
    FWordIndexNo = static_cast<TQvlIndexNo>(Relation.FindIndex(Relation.GetFieldName(1), options));
  }
  if (!hasWordColumn || FWordIndexNo < 0)
    throw platform::rtl::Exception(u"Full-text index needs index on keyword column in dictionary table");
  const TQvlColumnDef& column = Relation.GetColumnDef(1);
  FWide = Relation.GetDataType(1) == kQvlTypeWideString;
  FLocaleId = static_cast<int32_t>(column.LocaleId());
  FOptions = column.StrCmpOptions();
  const auto* type = dynamic_cast<const TQvlStringType*>(column.DataType);
  FMaxLength = type ? std::max(type->MaxLength(), 1) : 1;
  // One record buffer serves MakeKey, ReadWord, CachedLookup and Append, so each of these calls
  // overwrites what the one before left there.
  FRecord.assign(static_cast<size_t>(std::max(Relation.RecordSize(), 1)), 0);
}

// Raises when the word index cannot be opened. The probe buffers are sized to one index entry
// here, so call this before using FProbe or FFound.
TQvlIndexFile& TQvlRelationDictionary::WordIndex() {
  if (!FRelation->CheckIndexOpen(FWordIndexNo, false)) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  TQvlIndexFile& file = *FRelation->GetIndexFile(FWordIndexNo);
  const auto size = static_cast<size_t>(file.IndSize());
  if (FProbe.size() != size) {
    FProbe.assign(size, 0);
    FFound.assign(size, 0);
  }
  return file;
}

// On failure the write lock has already been given back, so EndMerge belongs only to a call that
// returned 0. BeginSearch pairs with EndSearch in the same way under the read lock.
int16_t TQvlRelationDictionary::BeginMerge() {
  const int16_t result = FRelation->WaitWrite();
  if (result < 0) return result;
  if (!FRelation->CheckIndexOpen(FWordIndexNo, false)) {
    FRelation->EndWrite();
    return -kInternalEngineError;
  }
  return 0;
}

void TQvlRelationDictionary::EndMerge() { FRelation->EndWrite(); }

int16_t TQvlRelationDictionary::BeginSearch() {
  const int16_t result = FRelation->WaitRead();
  if (result < 0) return result;
  if (!FRelation->CheckIndexOpen(FWordIndexNo, false)) {
    FRelation->EndRead();
    return -kInternalEngineError;
  }
  return 0;
}

void TQvlRelationDictionary::EndSearch() { FRelation->EndRead(); }

// Builds the index entry by filling a blank record with the word and letting the relation
// calculate the entry from it, so the probe has the same form as entries of stored records.
// RecordNo decides where among equal keys a search starts.
void TQvlRelationDictionary::MakeKey(const String& Word, int32_t RecordNo, uint8_t* Entry) {
  TQvlIndexFile& file = WordIndex();
  uint8_t* record = FRecord.data();
  FRelation->InitRecord(record, false);
  if (FWide)
    FRelation->SetWideString(record, 1, Word, false);
  else
    FRelation->SetAnsiString(record, 1, FulltextStringToAnsi(Word), false);
  if (FRelation->CalcIndexInfo(record, *file.IndexDef(), RecordNo, Entry) < 0)
    throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
}

void TQvlRelationDictionary::ReadWord(int32_t RecNo, String& Word, int32_t& Id) {
  uint8_t* record = FRecord.data();
  if (FRelation->ReadRecord(RecNo, record) < 0) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  Word.clear();
  if (FWide) {
    FRelation->GetWideString(record, 1, Word);
  } else {
    AnsiString text;
    FRelation->GetAnsiString(record, 1, text);
    Word = FulltextAnsiToString(text);
  }
  // The record number stands in as the id when the table has no record id or the stored one is not
  // positive.
  Id = RecNo;
  if (FRelation->HasRecordId()) {
    int32_t id = 0;
    if (FRelation->GetRecordId(record, id) >= 0 && id > 0) Id = id;
  }
}

// Compares only the first FMaxLength units, since the column holds no more: with a length of 10,
// two 12-unit words that differ only in the last two count as the same.
bool TQvlRelationDictionary::SameWord(const String& A, const String& B) const {
  const int a = static_cast<int>(std::min<size_t>(A.size(), static_cast<size_t>(FMaxLength)));
  const int b = static_cast<int>(std::min<size_t>(B.size(), static_cast<size_t>(FMaxLength)));
  return LocaleCompareBufW(A.data(), B.data(), a, FOptions, FLocaleId, b) == 0;
}

// Linear probing from the hash's low bits: with 4096 slots, hash 5000 starts at 904 and moves on
// to 905 if another hash sits there. The mask needs a power-of-two size, and the loop ends only
// because Remember keeps at least half the slots empty.
size_t TQvlRelationDictionary::CacheSlot(uint64_t Hash) const {
  const size_t mask = FCache.size() - 1;
  size_t slot = static_cast<size_t>(Hash) & mask;
  while (FCache[slot].RecNo != 0 && FCache[slot].Hash != Hash) slot = (slot + 1) & mask;
  return slot;
}

void TQvlRelationDictionary::DropCache() {
  std::fill(FCache.begin(), FCache.end(), TCachedWord{});
  FCacheCount = 0;
}

// A changed count raises the epoch, which makes all older entries subject to a check without
// touching them. A count of 0 is never trusted, so every hit is then checked against its record.
bool TQvlRelationDictionary::CacheTrusted() {
  const uint64_t count = FRelation->DataChangeCount();
  if (count != FTrustedCount) {
    // Entries stamped with an epoch that comes round again would be trusted
    // unchecked: the cache starts again instead.
    if (++FEpoch == 0 && FCacheCount != 0) DropCache();
    FTrustedCount = count;
  }
  return count != 0;
}

int32_t TQvlRelationDictionary::CachedLookup(const String& Word, uint64_t Hash) {
  // Runs even for an empty cache, so that a word remembered after this miss is stamped with the
  // epoch of the current count.
  const bool trusted = CacheTrusted();
  if (FCacheCount == 0) return 0;
  TCachedWord& cached = FCache[CacheSlot(Hash)];
  if (cached.RecNo == 0) return 0;
  if (trusted && cached.Epoch == FEpoch) return cached.Id;
  const int32_t recNo = cached.RecNo;
  const int32_t cachedId = cached.Id;
  // Trusted again only once checked.
  cached.Id = 0;
  if (recNo < 1 || recNo > FRelation->RecordCount()) return 0;
  uint8_t* record = FRecord.data();
  if (FRelation->ReadRecord(recNo, record) < 0) return 0;
  int32_t id = recNo;
  if (FRelation->HasRecordId() && (FRelation->GetRecordId(record, id) < 0 || id < 1)) id = recNo;
  // After a failed check the entry's Id stays 0, which no record's id equals, so it keeps missing
  // until Remember overwrites it.
  if (id != cachedId || id == 0) return 0;
  bool same = false;
  if (FWide) {
    FCachedText.clear();
    FRelation->GetWideString(record, 1, FCachedText);
    same = FCachedText == Word || SameWord(FCachedText, Word);
  } else {
    FCachedAnsi.clear();
    FRelation->GetAnsiString(record, 1, FCachedAnsi);
    // The same code units are the same word; anything else is compared as
    // the dictionary compares.
    same = FCachedAnsi.size() == Word.size() &&
           std::equal(Word.begin(), Word.end(), FCachedAnsi.begin(),
                      [](char16_t W, char A) { return W < 0x80 && W == static_cast<unsigned char>(A); });
    if (!same) {
      FulltextAnsiToString(FCachedAnsi, FCachedText);
      same = SameWord(FCachedText, Word);
    }
  }
  if (!same) return 0;
  cached.Id = cachedId;
  if (trusted) cached.Epoch = FEpoch;
  return cachedId;
}

void TQvlRelationDictionary::Remember(const String& Word, int32_t RecNo, int32_t Id) {
  if (FCache.empty()) FCache.resize(4096);
  const uint64_t hash = HashFulltextWord(Word);
  size_t slot = CacheSlot(hash);
  if (FCache[slot].RecNo == 0) {
    // Grows at half full: with 4096 slots, the 2049th word gives 4098 > 4096 and doubles the table
    // to 8192.
    if ((FCacheCount + 1) * 2 > FCache.size()) {
      if (FCache.size() >= kMaxCachedWords * 2) {
        // Full: start again.
        std::fill(FCache.begin(), FCache.end(), TCachedWord{});
        FCacheCount = 0;
      } else {
        std::vector<TCachedWord> old(FCache.size() * 2);
        old.swap(FCache);
        // Each entry is placed anew because the larger mask changes its slot; the slot for the new
        // word is worked out again below for the same reason.
        for (const TCachedWord& c : old)
          if (c.RecNo != 0) FCache[CacheSlot(c.Hash)] = c;
      }
      slot = CacheSlot(hash);
    }
    ++FCacheCount;
  }
  FCache[slot] = TCachedWord{hash, RecNo, Id, FEpoch};
}

// Loads only the slot where probing starts. It is a hint and changes no result.
void TQvlRelationDictionary::PrefetchWord(uint64_t Hash) {
  if (!FCache.empty()) __builtin_prefetch(&FCache[static_cast<size_t>(Hash) & (FCache.size() - 1)]);
}

int32_t TQvlRelationDictionary::Lookup(const String& Word) { return LookupHashed(Word, HashFulltextWord(Word)); }

int32_t TQvlRelationDictionary::LookupHashed(const String& Word, uint64_t Hash) {
  // A wrong hash only misses the cache: the search below finds the word.
  if (const int32_t cached = CachedLookup(Word, Hash); cached > 0) return cached;
  TQvlIndexFile& file = WordIndex();
  ++FSearchCount;
  // Record number 0 lies below that of any record, so the search begins at the first entry with
  // this key.
  MakeKey(Word, 0, FProbe.data());
  // The search overwrites FFound with the entry it reached; FProbe keeps the key to compare
  // against.
  std::memcpy(FFound.data(), FProbe.data(), FFound.size());
  int16_t found = file.Suche_Index(FFound.data());
  String text;
  int32_t id = 0;
  while (found == 0 && FRelation->IsSameIndexKey(FProbe.data(), FFound.data(), *file.IndexDef())) {
    const int32_t recNo = TmkMemory::ReadInt32(FFound.data(), 0);
    if (recNo < 1 || recNo > FRelation->RecordCount())
      throw EQvlEngine(kMsgIndexCorrupt, {file.Name()});
    ReadWord(recNo, text, id);
    // An equal index key does not settle the match, so the stored word is compared too and the
    // walk goes on through the entries sharing the key.
    if (SameWord(text, Word)) {
      Remember(Word, recNo, id);
      return id;
    }
    found = file.Naechster_Index(FFound.data());
  }
  // -1 merely means that no further entry exists and yields 0; anything lower is an error.
  if (found < -1) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  return 0;
}

int32_t TQvlRelationDictionary::Append(const String& Word) {
  // The cache still holds after the append when it held before: the write
  // lock keeps other sessions' changes out from the check to the re-read.
  if (FRelation->WaitWrite() < 0) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  // Gives the write lock back on every way out, including the exceptions below.
  struct TEndWrite {
    TQvlRelation* Relation;
    ~TEndWrite() { Relation->EndWrite(); }
  } const endWrite{FRelation};
  const bool trusted = CacheTrusted();
  uint8_t* record = FRecord.data();
  FRelation->InitRecord(record, true);
  if (FWide)
    FRelation->SetWideString(record, 1, Word, false);
  else
    FRelation->SetAnsiString(record, 1, FulltextStringToAnsi(Word), false);
  const int32_t recNo = FRelation->AppendRecord(record, TQvlBlobDataList{});
  if (recNo < 1) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  String stored;
  int32_t id = 0;
  // Reads the new record back so that the id follows the same rule as in a lookup.
  ReadWord(recNo, stored, id);
  // The append's own change must not age the cache: if it moves the count from 7 to 8, 8 becomes
  // the trusted count and the epoch stays.
  if (trusted) FTrustedCount = FRelation->DataChangeCount();
  Remember(Word, recNo, id);
  return id;
}

bool TQvlRelationDictionary::NextWord(const String& Word, int32_t RecNo, const String& Prefix, String& FoundWord,
                                      int32_t& FoundRecNo, int32_t& FoundId) {
  TQvlIndexFile& file = WordIndex();
  // The search starts just past the entry last returned: after record 12 it looks for the same
  // word with record 13, or whatever follows. With RecNo 0 it starts at record 1, so Word itself
  // can be found.
  MakeKey(Word, RecNo <= 0 ? 1 : RecNo + 1, FFound.data());
  const int16_t found = file.Suche_Index(FFound.data());
  if (found < -1) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  if (found != 0) return false;
  const int32_t recNo = TmkMemory::ReadInt32(FFound.data(), 0);
  if (recNo < 1 || recNo > FRelation->RecordCount()) throw EQvlEngine(kMsgIndexCorrupt, {file.Name()});
  ReadWord(recNo, FoundWord, FoundId);
  // A word outside the prefix ends the walk with false, but FoundWord and FoundId have been
  // overwritten by then; only FoundRecNo is still the caller's.
  if (!Prefix.empty()) {
    int consumed = 0;
    if (LocalePrefixCompareW(FoundWord.data(), Prefix.data(), static_cast<int>(FoundWord.size()), consumed, FOptions,
                             FLocaleId, static_cast<int>(Prefix.size())) != 0)
      return false;
  }
  FoundRecNo = recNo;
  return true;
}

// The cache is emptied first, so no entry outlives the records even if clearing the table fails. A
// positive result is returned as 0.
int16_t TQvlRelationDictionary::Clear() {
  FCache.clear();
  FCacheCount = 0;
  FTrustedCount = 0;
  const int32_t result = FRelation->ClearDat();
  return static_cast<int16_t>(std::min(result, 0));
}

}  // namespace engine
