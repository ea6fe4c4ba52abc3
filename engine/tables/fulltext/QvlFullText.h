// The keyword-table full-text scheme: a dictionary table D holds every word
// once (its record id is the word id) and a relation table R pairs the data
// records of a table T with the ids of their words. The scanner builds D and
// R from chosen columns of T and evaluates search expressions against them
// into a bit set of record numbers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "engine/storage/base/QvlBitArray.h"
#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/index/QvlIndexFile.h"
#include "engine/storage/session/QvlServices.h"
#include "platform/rtl/String.h"

namespace engine {

class TQvlRelation;

// Relation handles of the relation tables a search reads; 0 = unused.
inline constexpr int32_t kQvlMaxRelFiles = 10;
using TRelFiles = std::array<int16_t, kQvlMaxRelFiles>;

// A column to scan: the relation and its 1-based column number.
struct TQvlFieldRef {
  TQvlRltnIdx RltnIdx = 0;
  int16_t ColumnNo = 0;
};
using TQvlFieldArray = std::vector<TQvlFieldRef>;

// Mode bits of a build.
inline constexpr uint16_t kFtModeExtend = 1;          // keep the words already in D
inline constexpr uint16_t kFtModeKnownWordsOnly = 2;  // index only words already in D
inline constexpr uint16_t kFtModeIndexOnly = 4;       // R only as its index; D's records only when needed
inline constexpr uint16_t kFtModeHtml = 8;            // skip tags, fold character entities
inline constexpr uint16_t kFtModeDictionaryOnly = 16;  // do not scan T, only rewrite D

// Results of the scheme.
inline constexpr int16_t kFtLocked = -104;
inline constexpr int16_t kFtNoAutoIncrement = -201;
inline constexpr int16_t kFtMissingParenthesis = -203;
inline constexpr int16_t kFtTextLeft = -204;
// Occurrence memory limit when the caller gives none (bytes).
inline constexpr int32_t kFtDefaultMemoryLimit = 1000000;
// Estimated bytes of one collected occurrence.
inline constexpr int32_t kFtOccurrenceBytes = 16;

// One occurrence of a word: the data record's number, id and mask.
struct KeyEntry {
  int32_t RecNo = 0;
  int32_t AutoNo = 0;
  uint16_t Mask = 0;
};

// A word of the tree: its id (A02), the records it occurs in (Anzahl) and
// the occurrences not yet written, newest last.
struct TWordEntry {
  String Word;
  int32_t A02 = 0;
  int32_t Anzahl = 0;
  std::vector<KeyEntry> Keys;
};

// Orders words by the built-in collation without case and accents, so that
// words differing only in case or accents are one word.
struct TWordLess {
  bool operator()(const String& A, const String& B) const;
};
// The words met so far in collation order; the first spelling met is kept.
using TWordTree = std::map<String, TWordEntry, TWordLess>;

// Whether C counts as a letter in words (above 255, or a Latin-1 letter).
bool IsKeywordLetter(char16_t C);
// The character a named entity ("Auml", "eacute", ...) stands for; a
// non-letter (0 or a symbol) ends the word, kFtNoCharacter adds nothing.
inline constexpr char32_t kFtNoCharacter = 0xFFFFFFFF;
char32_t FoldEntity(const String& Name);

// What a build needs of R beyond the relation interface: rebuilding its
// link index IndexNo as a fast relation index (with a mask level when
// MaskNr). 0 or a negative result.
using TKeywordFastRelIndexFunc = std::function<int16_t(TQvlRelation& RelTable, TQvlIndexNo IndexNo, bool MaskNr)>;

class TFullTextScanner {
 public:
  enum TScanState : uint8_t { s_read, s_skip, s_html, s_getss };
  enum class TMode : uint8_t { FromDat, FromIndex };
  enum class TIndexState : uint8_t { Schreiben, Speichern };

  // Binds T, R and D (relation indexes of the services' session; 0 = none)
  // and allocates one record buffer for T and one for D.
  TFullTextScanner(TQvlServices& Services, TQvlRltnIdx TblRltnIdx, TQvlRltnIdx RelRltnIdx, TQvlRltnIdx IdxRltnIdx);
  TFullTextScanner(const TFullTextScanner&) = delete;
  TFullTextScanner& operator=(const TFullTextScanner&) = delete;
  virtual ~TFullTextScanner();

  // Builds D and R from the Fields of T: R's entry count, or -104 when a
  // table cannot be locked or nothing new was found for D (the locks are
  // given back in every case). Errors of the tables raise EQvlEngine.
  static int32_t Build(TQvlServices& Services, TQvlRltnIdx T, const TQvlFieldArray& Fields,
                       const TQvlProgressFunc& ProgFun, int32_t MemoryLimit, uint16_t Mode, int32_t Cut,
                       int16_t MaskFieldNo, const String& ExtendedChars, TQvlRltnIdx D, TQvlRltnIdx R,
                       const TKeywordFastRelIndexFunc& CreateFastRelIndex,
                       const std::vector<String>& ContraIndex = {});
  // Evaluates Expression against D and the relation tables of RelFiles into
  // Marks (bit i = record i + 1 of T): the number of records marked, or
  // -201, -190 (recorded), -203, -204. Operators of three characters replace
  // the AND, OR and NOT operators.
  static int32_t Search(TQvlServices& Services, TQvlRltnIdx T, TQvlRltnIdx D, const String& Expression,
                        TQvlBitArray& Marks, uint16_t Mask, const TRelFiles& RelFiles, const String& Operators,
                        const String& ExtendedChars);

  // ---- The line scanner (also used directly by tests) ----
  void SetModus(uint16_t Value) { GlobalModus = Value; }
  void SetExtendedChars(const String& Value) { FExtendedChars = Value; }
  void SetCut(int32_t Value) { GlobalCut = Value > 0 ? Value : 2147483647; }
  bool IsWordChar(char16_t C) const;
  // Scans one line of a field of record RecNo (record id Id); LastLine ends
  // the field.
  void ScanLine(StringView Line, int32_t Id, int32_t RecNo, bool LastLine);
  // Adds an occurrence of Word for the record (the word insertion rules).
  void InsertWord(const String& Word, int32_t Id, int32_t RecNo);
  // Starts a new column: the word being read is dropped.
  void ClearWord() { ScanWord.clear(); }
  const TWordTree& Words() const { return FWords; }
  int32_t CollectedBytes() const { return gMem; }
  bool DictionaryModified() const { return IndexFileModified; }

 private:
  TQvlRelation* Relation(TQvlRltnIdx RltnIdx) const;
  bool IsFastDictionary() const;
  bool IsCountingDictionary() const;
  void ReadDictionary();
  void ScanFields(const TQvlFieldArray& Fields, int32_t RecNo);
  void AddOccurrence(TWordEntry& Entry, int32_t Id, int32_t RecNo);
  void FinishWord(int32_t Id, int32_t RecNo);
  void WriteOccurrences();
  void WriteRelationKeys();
  void WriteRelationRecords();
  void RewriteDictionary();
  // Fast relation index of R: the link level's bytes for a word id.
  void WordIdPart(TQvlRelation& RelTable, int16_t ColumnNo, int32_t WordId, uint8_t* Dest, int32_t Size);

  // Bulk index loading in ascending key order.
  void InitIndex(TQvlIndexFile& File);
  void AddIndexKey(const uint8_t* Key);
  void PufferLeeren();
  void ExitIndex();

  // ---- Search ----
  int16_t CheckRelFiles(const TRelFiles& RelFiles);
  std::unique_ptr<TQvlBitArray> Expression(const String& Text, size_t& Pos);
  std::unique_ptr<TQvlBitArray> Term(const String& Text, size_t& Pos);
  std::unique_ptr<TQvlBitArray> Factor(const String& Text, size_t& Pos);
  void MarkPattern(const String& Prefix, const String& Pattern, bool HasRemainder, TQvlBitArray& Set);
  void MarkWord(int32_t WordId, TQvlBitArray& Set);
  std::unique_ptr<TQvlBitArray> EmptySet() const;

  TQvlServices* FServices;
  TQvlRelation* FMainTable = nullptr;
  TQvlRelation* FIndexTable = nullptr;
  int32_t GlobalCut = 2147483647;
  uint16_t GlobalModus = 0;
  std::vector<String> ContraIndex;
  bool IndexFileModified = false;
  bool WriteIndexFile = true;
  String FExtendedChars;
  int32_t gIndexAutoNum = 1;
  int32_t gMaskField = 0;
  uint16_t gMaskNr = 0;
  int32_t gMem = 0;
  bool gDoCount = false;
  // Words of the current record to skip.
  TWordTree _DCI;
  TScanState ScanState = s_skip;
  String ScanWord;
  String FEntityName;
  TRelFiles gRelFiles{};
  TQvlRltnIdx gDatFile = 0;
  TQvlRltnIdx gIndexFile = 0;
  TMode gMode = TMode::FromDat;
  int16_t gFC = 0;
  int32_t gFileSize = 0;
  char16_t AndOp = u',';
  char16_t OrOp = u'+';
  char16_t NotOp = u'-';
  TQvlRelation* FRelTable = nullptr;
  std::vector<uint8_t> FIndexInfo;
  std::vector<uint8_t> FTableRecBuf;
  std::vector<uint8_t> FIndexRecBuf;
  int32_t FRelRecordCount = 0;
  int32_t FIndexRecordCount = 0;
  // Bulk loading: the order of the index's tree, the keys written directly
  // in the current run, the keys kept back (the last kept is added first).
  int32_t gLast = 0;
  int32_t gOrdnung = 0;
  int32_t gJ = 0;
  int32_t gIndSize = 0;
  TIndexState gIndexState = TIndexState::Schreiben;
  TQvlIndexFile* FLoadFile = nullptr;
  std::vector<std::vector<uint8_t>> FKeptKeys;

  TWordTree FWords;
  // R's fast relation index and its column linking to D.
  TQvlIndexNo FRelIndexNo = -1;
  int16_t FRelWordColumn = 2;
  int16_t FRelRecordColumn = 1;
  // Search: the set of relations of RelFiles and their fast index numbers.
  std::vector<TQvlRelation*> FSearchRelations;
};

}  // namespace engine
