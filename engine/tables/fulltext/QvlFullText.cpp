// The keyword-table full-text scheme: scanning the columns of a data table
// into a word tree, writing the dictionary D and the relation table R, and
// evaluating search expressions against them into a bit set.
#include "engine/tables/fulltext/QvlFullText.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>

#include "engine/storage/base/mkMemory.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/index/QvlBTree.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/storage/types/QvlData.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/relation/QvlRelation.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/relation/QvlSession.h"

namespace engine {

namespace {

// CheckRelFiles demands this data type for the second level of a relation table's index 1, because
// MarkWord reads that part of the key as a 4-byte data record number.
constexpr int16_t kTypeRecordNoRef = 25;
constexpr int32_t kMaxInt = 2147483647;
constexpr char16_t kKeySeparator = u'\x01';

// Upper-case ASCII of C, for entity names.
char16_t AsciiUpper(char16_t C) { return C >= u'a' && C <= u'z' ? static_cast<char16_t>(C - 32) : C; }

bool SameText(StringView A, StringView B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    if (AsciiUpper(A[i]) != AsciiUpper(B[i])) return false;
  }
  return true;
}

// "?" + Suffix: any first character, then Suffix without case.
bool MatchesEntity(StringView Name, StringView Suffix) {
  // The size test comes first, so substr(1) is reached only for a name with at least one
  // character. "Uuml" has 4 = 3 + 1 characters and its tail is compared with "uml".
  return Name.size() == Suffix.size() + 1 && SameText(Name.substr(1), Suffix);
}

// The accented letter of First in a table of (letter, result) pairs; else
// First itself.
char32_t Accented(char16_t First, std::initializer_list<std::pair<char16_t, char16_t>> Table) {
  // The letter is compared with its case, so 'A' and 'a' can have different results. A letter
  // outside the table comes back unaccented: "yuml" gives plain 'y' and does not end the word.
  for (const auto& [letter, result] : Table) {
    if (letter == First) return result;
  }
  return First;
}

// Gives back the locks a build or search took, in every case.
class TLockSet {
 public:
  TLockSet() = default;
  TLockSet(const TLockSet&) = delete;
  TLockSet& operator=(const TLockSet&) = delete;
  // Locks are given back in the reverse order of taking. This runs on early returns and also when
  // RaiseTableError throws in the middle of a build.
  ~TLockSet() {
    for (auto it = FHeld.rbegin(); it != FHeld.rend(); ++it) {
      if (it->second)
        it->first->EndWrite();
      else
        it->first->EndRead();
    }
  }
  bool Take(TQvlRelation* Relation, bool Write) {
    // A missing relation fails like a refused lock. Build relies on this: once its three Take
    // calls have succeeded, it dereferences the tables without testing them again.
    if (Relation == nullptr) return false;
    if ((Write ? Relation->WaitWrite() : Relation->WaitRead()) < 0) return false;
    FHeld.emplace_back(Relation, Write);
    return true;
  }

 private:
  std::vector<std::pair<TQvlRelation*, bool>> FHeld;
};

// Turns a negative result into the positive error number of the exception, so -13 is raised as 13.
// A result that is not negative has no number of its own and becomes 9999.
[[noreturn]] void RaiseTableError(TQvlRelation& Relation, int32_t Result) {
  throw EQvlEngine(static_cast<int16_t>(Result < 0 ? -Result : 9999), {Relation.StdName()});
}

}  // namespace

// ---------------------------------------------------------------- words

bool TWordLess::operator()(const String& A, const String& B) const { return CompareTextBuiltIn(A, B) < 0; }

// Every code above 255 counts as a letter; below that only the listed ones do. Digits are not
// among them, so "abc123" yields the word "abc" unless the caller passes digits as extended
// characters.
bool IsKeywordLetter(char16_t C) {
  if (C > 255) return true;
  return (C >= 65 && C <= 90) || (C >= 97 && C <= 122) || C == 138 || C == 140 || C == 154 || C == 156 ||
         C == 159 || C == 181 || (C >= 192 && C <= 214) || (C >= 216 && C <= 246) || C >= 248;
}

// The result has three meanings for ScanLine: 0 ends the word, kFtNoCharacter drops the entity and
// lets the word go on, and any other value is added to the word if IsKeywordLetter accepts it, or
// else ends the word too.
char32_t FoldEntity(const String& Name) {
  if (Name.empty()) return 0;
  const char16_t first = Name[0];
  if (MatchesEntity(Name, u"uml")) {
    return Accented(first, {{u'A', 196}, {u'O', 214}, {u'U', 220}, {u'a', 228}, {u'o', 246}, {u'u', 252}});
  }
  if (MatchesEntity(Name, u"ring")) return Accented(first, {{u'A', 197}, {u'a', 229}});
  if (MatchesEntity(Name, u"slash")) return Accented(first, {{u'O', 216}, {u'c', 162}, {u'o', 248}});
  if (MatchesEntity(Name, u"tilde")) return Accented(first, {{u'N', 209}, {u'n', 241}});
  // The two letters before "lig" are compared with their case, only "lig" itself without. "AElig"
  // gives 198, but "Aelig" misses the three exact pairs and falls through to kFtNoCharacter;
  // "oelig" ends at the last return with plain 'o'.
  if (Name.size() == 5 && SameText(StringView(Name).substr(2), u"lig")) {
    const StringView two = StringView(Name).substr(0, 2);
    if (two == u"AE") return 198;
    if (two == u"ae") return 230;
    if (two == u"sz") return 223;
    if ((first == u'A' || first == u'a' || first == u's') && IsKeywordLetter(Name[1])) return kFtNoCharacter;
    return first;
  }
  if (MatchesEntity(Name, u"acute")) {
    return Accented(first, {{u'A', 193}, {u'E', 201}, {u'I', 205}, {u'O', 211}, {u'U', 218},
                            {u'a', 225}, {u'e', 233}, {u'i', 237}, {u'o', 243}, {u'u', 250}});
  }
  if (MatchesEntity(Name, u"grave")) {
    return Accented(first, {{u'A', 192}, {u'E', 200}, {u'I', 204}, {u'O', 210}, {u'U', 217},
                            {u'a', 224}, {u'e', 232}, {u'i', 236}, {u'o', 242}, {u'u', 249}});
  }
  if (MatchesEntity(Name, u"circ")) {
    return Accented(first, {{u'A', 194}, {u'E', 202}, {u'I', 206}, {u'O', 212}, {u'U', 219},
                            {u'a', 226}, {u'e', 234}, {u'i', 238}, {u'o', 244}, {u'u', 251}});
  }
  // 8482 lies above 255, so it passes as a letter and becomes part of the word in front of it.
  if (SameText(Name, u"trade")) return 8482;
  // copy, amp, quot, lt, gt, reg, nbsp and every unknown name end the word.
  return 0;
}

// ---------------------------------------------------------------- the scanner

TFullTextScanner::TFullTextScanner(TQvlServices& Services, TQvlRltnIdx TblRltnIdx, TQvlRltnIdx RelRltnIdx,
                                   TQvlRltnIdx IdxRltnIdx)
    : FServices(&Services), gDatFile(TblRltnIdx), gIndexFile(IdxRltnIdx) {
  FMainTable = Relation(TblRltnIdx);
  FRelTable = Relation(RelRltnIdx);
  FIndexTable = Relation(IdxRltnIdx);
  // The record buffers are sized once from the tables and reused for every record read or written.
  // They stay unsized when a table is missing, so a method that uses one needs its table to be
  // there.
  if (FMainTable != nullptr) FTableRecBuf.assign(static_cast<size_t>(FMainTable->GetRecordSize()), 0);
  if (FIndexTable != nullptr) FIndexRecBuf.assign(static_cast<size_t>(FIndexTable->GetRecordSize()), 0);
}

TFullTextScanner::~TFullTextScanner() = default;

TQvlRelation* TFullTextScanner::Relation(TQvlRltnIdx RltnIdx) const {
  // Search passes 0 for the relation table because it gets its relation tables as handles instead;
  // FRelTable is then null.
  if (RltnIdx <= 0) return nullptr;
  return GlobalRelationList().GetSessionRelation(FServices->SessionHdl(), RltnIdx);
}

bool TFullTextScanner::IsWordChar(char16_t C) const {
  return IsKeywordLetter(C) || FExtendedChars.find(C) != String::npos;
}

// D's record-id index is keyed by the word with its full size, then the
// record id: D can then be read from that index alone.
bool TFullTextScanner::IsFastDictionary() const {
  // A negative index number means that D has no record-id index at all.
  if (FIndexTable == nullptr || FIndexTable->IdIndexNo() < 0) return false;
  const TQvlIndexNo idIndex = FIndexTable->IdIndexNo();
  if (!FIndexTable->CheckIndexOpen(idIndex, false)) return false;
  const TQvlSortDef* def = FIndexTable->GetIndexFile(idIndex)->IndexDef();
  if (def == nullptr || def->IsCalculated || def->LevelCount < 2 || FIndexTable->ColumnCount() < 1) return false;
  const TQvlSortDefItem& word = def->Items[0];
  const TQvlSortDefItem& id = def->Items[1];
  // The word level must have the full field size, since a shortened key could not give the whole
  // word back. The second level must be a record id, because that is the number R's entries refer
  // to.
  return word.FieldNo == 1 && word.Size == FIndexTable->GetFieldSize(1) && id.FieldNo >= 1 &&
         id.FieldNo <= FIndexTable->ColumnCount() && FIndexTable->GetDataType(id.FieldNo) == kQvlTypeRecordId;
}

// With this layout RewriteDictionary stores each word's count in column 2. The stored count can
// change even when no new word turns up, which is why AddOccurrence then marks D as modified.
bool TFullTextScanner::IsCountingDictionary() const {
  return FIndexTable != nullptr && FIndexTable->ColumnCount() > 2 && FIndexTable->GetDataType(2) == kQvlTypeInt16;
}

// ---------------------------------------------------------------- scanning

void TFullTextScanner::FinishWord(int32_t Id, int32_t RecNo) {
  // An empty word is passed over, so callers may finish a word without testing whether one is
  // open.
  if (!ScanWord.empty()) InsertWord(ScanWord, Id, RecNo);
  ScanWord.clear();
}

// A state machine over single characters whose state and open word live in members, so they
// outlast the call. In HTML mode "M&uuml;ller" reads 'M', collects "uuml" in s_getss while
// ScanWord keeps "M", adds character 252 at the semicolon and goes on in s_read, which gives one
// word of six letters.
void TFullTextScanner::ScanLine(StringView Line, int32_t Id, int32_t RecNo, bool LastLine) {
  const bool html = (GlobalModus & kFtModeHtml) != 0;
  for (const char16_t c : Line) {
    switch (ScanState) {
      case s_read:
        if (IsWordChar(c)) {
          ScanWord += c;
        } else if (html && c == u'&') {
          // The open word is kept, not finished: only the name up to the semicolon decides whether
          // the word goes on.
          FEntityName.clear();
          ScanState = s_getss;
        } else {
          FinishWord(Id, RecNo);
          ScanState = html && c == u'<' ? s_html : s_skip;
        }
        break;
      case s_skip:
        if (html && c == u'<') {
          ScanState = s_html;
        } else if (IsWordChar(c)) {
          // assign replaces whatever the buffer held, so a new word starts with exactly this
          // character.
          ScanWord.assign(1, c);
          ScanState = s_read;
        } else if (html && c == u'&') {
          FEntityName.clear();
          ScanState = s_getss;
        }
        break;
      case s_html:
        if (c == u'>') ScanState = s_skip;
        break;
      case s_getss:
        if (IsKeywordLetter(c)) {
          FEntityName += c;
        } else if (c == u';') {
          const char32_t folded = FoldEntity(FEntityName);
          if (folded == kFtNoCharacter) {
            // The dropped entity adds nothing. Reading resumes inside the word if it already has
            // letters; otherwise the scanner goes on looking for a word to start.
            ScanState = ScanWord.empty() ? s_skip : s_read;
          } else if (IsKeywordLetter(static_cast<char16_t>(folded))) {
            ScanWord += static_cast<char16_t>(folded);
            ScanState = s_read;
          } else {
            // An unknown or empty name folds to 0, which is not a letter, so "black&nbsp;white"
            // becomes two words.
            FinishWord(Id, RecNo);
            ScanState = s_skip;
          }
        }
        break;
    }
  }
  // Without LastLine the state and the open word are left alone, so that the next call can
  // continue them.
  if (!LastLine) return;
  // A word still open at the end of the field (also one interrupted by an
  // unfinished entity) is added; an HTML tag may go on in the next field.
  if (ScanState == s_read || ScanState == s_getss) FinishWord(Id, RecNo);
  if (ScanState != s_html) ScanState = s_skip;
}

void TFullTextScanner::InsertWord(const String& Word, int32_t Id, int32_t RecNo) {
  if (_DCI.contains(Word)) return;
  auto found = FWords.find(Word);
  if (found == FWords.end()) {
    // In this mode a word missing from the tree is ignored before an id is used up, so the set of
    // words stays as ReadDictionary loaded it.
    if ((GlobalModus & kFtModeKnownWordsOnly) != 0) return;
    TWordEntry entry;
    entry.Word = Word;
    // Ids are handed out in the order in which words first appear in T, not in alphabetical order.
    // They must stay unchanged from here on, because R's entries may be written long before D is.
    entry.A02 = gIndexAutoNum++;
    found = FWords.emplace(Word, std::move(entry)).first;
    IndexFileModified = true;
  }
  AddOccurrence(found->second, Id, RecNo);
}

void TFullTextScanner::AddOccurrence(TWordEntry& Entry, int32_t Id, int32_t RecNo) {
  // Frequent words stop collecting here. With a GlobalCut of 3 the count still climbs to 4, and
  // the next call frees the list. The writers leave out words from a count of 3 on, so the keys
  // dropped here would not have been written anyway.
  if (Entry.Anzahl > GlobalCut) {
    Entry.Keys.clear();
    Entry.Keys.shrink_to_fit();
    return;
  }
  if (gDoCount) IndexFileModified = true;
  // One occurrence per record.
  if (!Entry.Keys.empty() && Entry.Keys.back().RecNo == RecNo) return;
  Entry.Keys.push_back({RecNo, Id, static_cast<uint16_t>(gMaskField & 0xFFFF)});
  ++Entry.Anzahl;
  // A running estimate that Build compares with its memory limit after each record and sets back
  // to 0 when the lists have been written.
  gMem += kFtOccurrenceBytes;
}

void TFullTextScanner::ScanFields(const TQvlFieldArray& Fields, int32_t RecNo) {
  TQvlRelation& table = *FMainTable;
  uint8_t* record = FTableRecBuf.data();
  int32_t id = 0;
  // A table without record ids, or a record whose id cannot be read, is scanned with id 0.
  if (table.HasRecordId() && table.GetRecordId(record, id) < 0) id = 0;
  for (const TQvlFieldRef& field : Fields) {
    const int16_t column = field.ColumnNo;
    // Column numbers outside the table are skipped without an error.
    if (column < 1 || column > table.ColumnCount()) continue;
    const int16_t type = table.GetDataType(column);
    String text;
    if (type == kQvlTypeMemo) {
      AnsiString memo;
      if (const int16_t rc = table.ReadMemoString(record, column, memo, -1, false); rc < 0) RaiseTableError(table, rc);
      // Memo text is stored as bytes and is decoded with code page 1252 before scanning, so that
      // the letter tests see UTF-16 characters.
      text = platform::rtl::AnsiToString(memo, 1252);
    } else if (type == kQvlTypeWideMemo) {
      if (const int16_t rc = table.ReadBlobDataWide(record, column, text); rc < 0) RaiseTableError(table, rc);
    } else {
      table.GetAsStringW(record, column, text);
    }
    if (type != kQvlTypeMemo && type != kQvlTypeWideMemo) ClearWord();
    // Each field is passed as a last line, so a word cannot run from one field into the next.
    ScanLine(text, id, RecNo, true);
  }
}

// ---------------------------------------------------------------- dictionary

// Mode 1: the words of D enter the tree with their ids and no occurrences.
// Counts start at 0: R is rebuilt from T in the same build, so stored counts
// would be counted twice.
void TFullTextScanner::ReadDictionary() {
  TQvlRelation& dict = *FIndexTable;
  uint8_t* record = FIndexRecBuf.data();
  const bool wide = dict.GetDataType(1) == kQvlTypeWideString;
  const auto enter = [&]() {
    String word;
    if (wide) {
      dict.GetWideString(record, 1, word);
    } else {
      dict.GetAsStringW(record, 1, word);
    }
    int32_t id = 0;
    // Records without a word or without a positive id cannot be referred to from R, so they do not
    // enter the tree.
    if (word.empty() || dict.GetRecordId(record, id) < 0 || id < 1) return;
    // If D holds the same word twice, the first record read keeps its id in the tree.
    if (FWords.contains(word)) return;
    TWordEntry entry;
    entry.Word = word;
    entry.A02 = id;
    FWords.emplace(word, std::move(entry));
  };
  if (IsFastDictionary()) {
    TQvlIndexFile& file = *dict.GetIndexFile(dict.IdIndexNo());
    std::vector<uint8_t> entry(static_cast<size_t>(file.IndSize()), 0);
    for (int16_t rc = file.Erster_Index(entry.data()); rc == 0; rc = file.Naechster_Index(entry.data())) {
      // The index entry fills only the fields it covers. Clearing the buffer first keeps anything
      // of the previous word out of this record.
      std::fill(FIndexRecBuf.begin(), FIndexRecBuf.end(), uint8_t{0});
      dict.WriteIndexInfo(dict.IdIndexNo(), entry.data(), record);
      enter();
    }
  } else {
    const int32_t count = dict.GetRecordCount();
    for (int32_t r = 1; r <= count; ++r) {
      if (const int16_t rc = dict.ReadRecord(r, record); rc < 0) RaiseTableError(dict, rc);
      enter();
    }
  }
  gIndexAutoNum = std::max(1, dict.ReadNextRecordId());
  // The counter is raised above every id loaded, whatever D reports as its next one. If D reports
  // 5 but a word has id 9, the next new word gets 10.
  for (const auto& [word, entry] : FWords) gIndexAutoNum = std::max(gIndexAutoNum, entry.A02 + 1);
}

// Empties D and writes the whole tree back, leaving out words whose count has reached the cut.
// Each word keeps the id in A02, so entries already written to R still point to the right word.
// Depending on WriteIndexFile, D gets full data records or just the keys of its record-id index.
void TFullTextScanner::RewriteDictionary() {
  TQvlRelation& dict = *FIndexTable;
  if (const int32_t rc = dict.ClearDat(); rc < 0) RaiseTableError(dict, rc);
  uint8_t* record = FIndexRecBuf.data();
  const bool wide = dict.GetDataType(1) == kQvlTypeWideString;
  int32_t maxLength = kMaxInt;
  // When column 1 is not a string type with a known maximum, kMaxInt remains and the words are not
  // shortened.
  if (const auto* type = dynamic_cast<const TQvlStringType*>(dict.GetColumnDef(1).DataType))
    maxLength = type->MaxLength();
  const TQvlIndexNo idIndex = dict.IdIndexNo();
  const bool loadIdIndex = !WriteIndexFile && idIndex >= 0 && dict.CheckIndexOpen(idIndex, false);
  if (loadIdIndex) {
    InitIndex(*dict.GetIndexFile(idIndex));
  }
  FIndexRecordCount = 0;
  for (const auto& [key, entry] : FWords) {
    if (entry.Anzahl >= GlobalCut) continue;
    if (const int16_t rc = dict.InitRecord(record, false); rc < 0) RaiseTableError(dict, rc);
    const String word = entry.Word.substr(0, static_cast<size_t>(std::max(0, maxLength)));
    if (wide) {
      dict.SetWideString(record, 1, word, false);
    } else {
      dict.SetAsStringW(record, 1, word, false);
    }
    // The column has 16 bits, so larger counts are stored as 32767 and cannot wrap to a negative
    // number.
    if (gDoCount) dict.SetInt16(record, 2, static_cast<int16_t>(std::min(entry.Anzahl, 32767)), false);
    dict.SetRecordId(record, entry.A02);
    ++FIndexRecordCount;
    if (WriteIndexFile) {
      // The table keeps its own indexes current.
      if (const int32_t rc = dict.AppendRecord(record, TQvlBlobDataList()); rc < 0) RaiseTableError(dict, rc);
    } else if (loadIdIndex) {
      // InitIndex has set gIndSize from the file being loaded. The entry is cleared each time so
      // that no bytes of the previous key remain. FIndexRecordCount stands in for the record
      // number, since no data record is appended on this path.
      FIndexInfo.assign(static_cast<size_t>(gIndSize), 0);
      if (dict.CalcIndexInfo(record, *dict.GetIndexFile(idIndex)->IndexDef(), FIndexRecordCount,
                             FIndexInfo.data()) < 0) {
        RaiseTableError(dict, -9999);
      }
      AddIndexKey(FIndexInfo.data());
    }
  }
  // Keys may still be held back at this point; ExitIndex hands them to the index.
  if (loadIdIndex) ExitIndex();
  // The next word id continues after every id handed out, also those of
  // words dropped by the cut.
  if (dict.HasRecordId() && gIndexAutoNum > 1) {
    if (dict.InitRecord(record, false) >= 0) {
      // gIndexAutoNum is the next free id. If it is 12, the last id handed out is 11, and that is
      // the one passed to AdjustRecordId.
      dict.SetRecordId(record, gIndexAutoNum - 1);
      dict.AdjustRecordId(record);
    }
  }
}

// ---------------------------------------------------------------- occurrences

void TFullTextScanner::WordIdPart(TQvlRelation& RelTable, int16_t ColumnNo, int32_t WordId, uint8_t* Dest,
                                  int32_t Size) {
  // Lets the relation table store the link in a scratch record and copies the field's bytes from
  // there. Build and MarkWord both get their key bytes this way, so they match however the table
  // lays out a link.
  std::vector<uint8_t> record(static_cast<size_t>(RelTable.GetRecordSize()), 0);
  RelTable.SetLink(record.data(), ColumnNo, WordId, false);
  const int32_t pos = RelTable.GetFieldPos(ColumnNo);
  // The copy stops at the end of the record; if Size asks for more, the remaining bytes of Dest
  // stay zero.
  const int32_t room = std::max(0, std::min(Size, static_cast<int32_t>(record.size()) - pos));
  std::memset(Dest, 0, static_cast<size_t>(Size));
  std::memcpy(Dest, record.data() + pos, static_cast<size_t>(room));
}

// Build calls this whenever the memory limit is passed and once more at the end, so it can run
// several times. The counters go on across calls.
void TFullTextScanner::WriteOccurrences() {
  if ((GlobalModus & kFtModeIndexOnly) != 0)
    WriteRelationKeys();
  else
    WriteRelationRecords();
  // Only the lists are emptied. Anzahl stays, so the cut and the counts stored in D refer to the
  // whole table and not to the part scanned since the last write.
  for (auto& [key, entry] : FWords) {
    entry.Keys.clear();
    entry.Keys.shrink_to_fit();
  }
}

void TFullTextScanner::WriteRelationRecords() {
  TQvlRelation& rel = *FRelTable;
  std::vector<uint8_t> record(static_cast<size_t>(rel.GetRecordSize()), 0);
  for (const auto& [key, entry] : FWords) {
    if (entry.Anzahl >= GlobalCut) continue;
    for (auto it = entry.Keys.rbegin(); it != entry.Keys.rend(); ++it) {
      if (const int16_t rc = rel.InitRecord(record.data(), false); rc < 0) RaiseTableError(rel, rc);
      // The row links to T by record id, while WriteRelationKeys puts the record number into its
      // keys.
      rel.SetLink(record.data(), FRelRecordColumn, it->AutoNo, false);
      rel.SetLink(record.data(), FRelWordColumn, entry.A02, false);
      if (const int32_t rc = rel.AppendRecord(record.data(), TQvlBlobDataList()); rc < 0) RaiseTableError(rel, rc);
      ++FRelRecordCount;
    }
  }
}

// The keys of R's fast relation index, sorted in its order (word id, data
// record number, mask, entry number) and loaded in bulk.
void TFullTextScanner::WriteRelationKeys() {
  TQvlRelation& rel = *FRelTable;
  if (!rel.CheckIndexOpen(FRelIndexNo, false)) RaiseTableError(rel, -9999);
  TQvlIndexFile& file = *rel.GetIndexFile(FRelIndexNo);
  const TQvlSortDef& def = *file.IndexDef();
  using TKey = std::tuple<int32_t, int32_t, int16_t, int32_t>;
  std::vector<TKey> keys;
  for (const auto& [word, entry] : FWords) {
    if (entry.Anzahl >= GlobalCut) continue;
    for (auto it = entry.Keys.rbegin(); it != entry.Keys.rend(); ++it) {
      // No data row is written in this mode. The running count serves as the entry number, and
      // because it continues over several calls, no two keys of one build share it.
      keys.emplace_back(entry.A02, it->RecNo, static_cast<int16_t>(it->Mask), ++FRelRecordCount);
    }
  }
  // The sort provides the ascending order that AddIndexKey expects, and it puts all keys of one
  // word next to each other.
  std::sort(keys.begin(), keys.end());
  InitIndex(file);
  const int32_t wordSize = def.Items[0].Size;
  int32_t lastWordId = 0;
  std::vector<uint8_t> wordPart(static_cast<size_t>(std::max(wordSize, 1)), 0);
  bool haveWordPart = false;
  for (const auto& [wordId, recNo, mask, entryNo] : keys) {
    // Since equal word ids are adjacent, the key bytes are worked out once per word and reused for
    // its other records.
    if (!haveWordPart || wordId != lastWordId) {
      WordIdPart(rel, FRelWordColumn, wordId, wordPart.data(), wordSize);
      lastWordId = wordId;
      haveWordPart = true;
    }
    FIndexInfo.assign(static_cast<size_t>(gIndSize), 0);
    // An entry starts with the entry number, followed by the key: word part, 4-byte record number,
    // then a 2-byte mask if the index has a third level. With a word part of 4 bytes the record
    // number is at key offset 4 and the mask at 8. MarkWord reads the same offsets, so both must
    // change together.
    uint8_t* key = FIndexInfo.data() + kQvlIndexEntryRefSize;
    TmkMemory::WriteInt32(FIndexInfo.data(), 0, entryNo);
    std::memcpy(key, wordPart.data(), static_cast<size_t>(wordSize));
    TmkMemory::WriteInt32(key, static_cast<size_t>(wordSize), recNo);
    if (def.LevelCount > 2) TmkMemory::WriteInt16(key, static_cast<size_t>(wordSize) + 4, mask);
    AddIndexKey(FIndexInfo.data());
  }
  // This must come before the flush, because keys still held back would otherwise be missing from
  // the index.
  ExitIndex();
  if (const int16_t rc = file.Flush(); rc < 0) RaiseTableError(rel, rc);
}

// ---------------------------------------------------------------- bulk loading
//
// Keys arrive in ascending order. The index takes gOrdnung keys directly,
// keeps the next gOrdnung back, takes gOrdnung + 1 directly and then the
// kept ones, last first, and so on: the tree's pages fill evenly instead of
// every insert splitting the rightmost page.

void TFullTextScanner::InitIndex(TQvlIndexFile& File) {
  FLoadFile = &File;
  const auto* tree = dynamic_cast<const TQvlBTree*>(File.Tree());
  // A tree of another kind has no order to ask for; 1 then keeps the alternation of AddIndexKey
  // working.
  gOrdnung = tree != nullptr ? std::max<int32_t>(1, tree->Order()) : 1;
  gLast = gOrdnung;
  gJ = 0;
  gIndexState = TIndexState::Schreiben;
  gIndSize = File.IndSize();
  FKeptKeys.clear();
}

// With gOrdnung 2, keys 1 and 2 go in directly, 3 and 4 are held back, 5, 6 and 7 go in directly,
// then 4 and 3 follow, and 8 and 9 are held back next. gLast is gOrdnung for the first direct run
// only and gOrdnung + 1 for the later ones.
void TFullTextScanner::AddIndexKey(const uint8_t* Key) {
  if (gIndexState == TIndexState::Schreiben) {
    ++gJ;
    if (FLoadFile->Add_Index(Key, gIndSize) < 0) RaiseTableError(*FRelTable, -90);
    if (gJ == gLast) {
      PufferLeeren();
      gJ = 0;
      gIndexState = TIndexState::Speichern;
    }
  } else {
    ++gJ;
    // The bytes are copied because the callers build every key in the same buffer and overwrite it
    // for the next one.
    FKeptKeys.emplace_back(Key, Key + gIndSize);
    if (gJ == gOrdnung) {
      gJ = 0;
      gLast = gOrdnung + 1;
      gIndexState = TIndexState::Schreiben;
    }
  }
}

void TFullTextScanner::PufferLeeren() {
  while (!FKeptKeys.empty()) {
    if (FLoadFile->Add_Index(FKeptKeys.back().data(), gIndSize) < 0) RaiseTableError(*FRelTable, -90);
    FKeptKeys.pop_back();
  }
}

void TFullTextScanner::ExitIndex() {
  // The keys seldom end exactly at the end of a run, so up to gOrdnung of them may still be
  // waiting here. Clearing the pointer afterwards makes a second call do nothing.
  if (FLoadFile != nullptr) PufferLeeren();
  FLoadFile = nullptr;
}

// ---------------------------------------------------------------- build

int32_t TFullTextScanner::Build(TQvlServices& Services, TQvlRltnIdx T, const TQvlFieldArray& Fields,
                                const TQvlProgressFunc& ProgFun, int32_t MemoryLimit, uint16_t Mode, int32_t Cut,
                                int16_t MaskFieldNo, const String& ExtendedChars, TQvlRltnIdx D, TQvlRltnIdx R,
                                const TKeywordFastRelIndexFunc& CreateFastRelIndex,
                                const std::vector<String>& ContraIndex) {
  TFullTextScanner scanner(Services, T, R, D);
  TLockSet locks;
  // D and R are locked for writing, T only for reading. If one lock is refused, those already
  // taken are given back on return.
  if (!locks.Take(scanner.FIndexTable, true) || !locks.Take(scanner.FRelTable, true) ||
      !locks.Take(scanner.FMainTable, false)) {
    return kFtLocked;
  }
  TQvlRelation& table = *scanner.FMainTable;
  TQvlRelation& rel = *scanner.FRelTable;
  TQvlRelation& dict = *scanner.FIndexTable;
  const bool dictionaryOnly = (Mode & kFtModeDictionaryOnly) != 0;
  const auto progress = [&](int32_t Done, int32_t Total) {
    if (ProgFun) ProgFun(Done, Total);
  };
  scanner.ContraIndex = ContraIndex;
  // D can do without data records only if its index alone gives back word and id. In that case
  // RewriteDictionary loads just the index, and Search later picks TMode::FromIndex for such a
  // dictionary.
  scanner.WriteIndexFile = !((Mode & kFtModeIndexOnly) != 0 && scanner.IsFastDictionary() && !dictionaryOnly);
  scanner.SetCut(Cut);
  scanner.GlobalModus = Mode;
  scanner.FExtendedChars = ExtendedChars;
  scanner.gDoCount = scanner.IsCountingDictionary();
  if ((Mode & kFtModeExtend) != 0)
    scanner.ReadDictionary();
  else
    scanner.gIndexAutoNum = 1;

  // R's link column to D carries the fast relation index: system index 2,
  // or 1 when column 1 is the one that links to D.
  const auto* first = rel.ColumnCount() >= 1 ? dynamic_cast<const TQvlAdlColumnDef*>(&rel.GetColumnDef(1)) : nullptr;
  // When D and T are the same table, the link target cannot tell the two columns apart. Column 1
  // is then taken as the link to the data record and column 2 as the link to the word.
  const bool firstLinksD = first != nullptr && first->LinkedRltnIdx == D && D != T;
  scanner.FRelWordColumn = firstLinksD ? 1 : 2;
  scanner.FRelRecordColumn = firstLinksD ? 2 : 1;
  scanner.FRelIndexNo = rel.GetSysIndexNo(firstLinksD ? 1 : 2);

  int32_t total = 0;
  int32_t step = 1;
  if (!dictionaryOnly) {
    // A mask column that is out of range or not a 16-bit integer is ignored rather than reported.
    if (MaskFieldNo >= 1 && MaskFieldNo <= table.ColumnCount() && table.GetDataType(MaskFieldNo) == kQvlTypeInt16)
      scanner.gMaskNr = static_cast<uint16_t>(MaskFieldNo);
    // R is emptied before its index is created and before the first keys are written, so nothing
    // from an earlier build mixes with the new entries.
    if (const int32_t rc = rel.ClearDat(); rc < 0) RaiseTableError(rel, rc);
    if (!CreateFastRelIndex) RaiseTableError(rel, -13);
    if (const int16_t rc = CreateFastRelIndex(rel, scanner.FRelIndexNo, scanner.gMaskNr != 0); rc < 0)
      RaiseTableError(rel, rc);
    const int32_t count = table.GetRecordCount();
    // Progress is reported about a hundred times, with two extra steps for the writing. With 250
    // records step is 2 and total 254: the scan ends at 250, writing R at 252 and writing D at
    // 254. The lower bound of 1 prevents a modulo by zero below 100 records.
    step = std::max(1, count / 100);
    total = count + 2 * step;
    progress(0, total);
    const int32_t limit = MemoryLimit > 0 ? MemoryLimit : kFtDefaultMemoryLimit;
    for (int32_t r = 1; r <= count; ++r) {
      if (r % step == 0) progress(r, total);
      if (const int16_t rc = table.ReadRecord(r, scanner.FTableRecBuf.data()); rc < 0) RaiseTableError(table, rc);
      // Reset for each record, so a record whose mask cannot be read gets 0 and not the mask of
      // the record before it.
      scanner.gMaskField = 0;
      if (scanner.gMaskNr != 0) {
        int16_t mask = 0;
        if (table.GetInt16(scanner.FTableRecBuf.data(), static_cast<int16_t>(scanner.gMaskNr), mask))
          scanner.gMaskField = static_cast<uint16_t>(mask);
      }
      scanner.ScanFields(Fields, r);
      scanner._DCI.clear();
      // Tested only after a whole record, because AddOccurrence recognises a repeated word by the
      // last key in its list.
      if (scanner.gMem > limit) {
        scanner.WriteOccurrences();
        scanner.gMem = 0;
      }
    }
    progress(count, total);
    scanner.WriteOccurrences();
    progress(total - step, total);
  }
  const int32_t relCount = dictionaryOnly ? 0 : scanner.FRelRecordCount;

  if (!scanner.IndexFileModified && !dictionaryOnly) {
    // D keeps its words; R was written whole and is made durable before
    // the build reports that D had nothing to take.
    if (const int16_t rc = rel.Flush(true); rc < 0) RaiseTableError(rel, rc);
    return kFtLocked;
  }
  scanner.RewriteDictionary();
  // Without a scan total is still 0; 1 makes the closing report read 1 of 1.
  if (total == 0) total = 1;
  progress(total, total);
  if (const int16_t rc = dict.Flush(true); rc < 0) RaiseTableError(dict, rc);
  if (!dictionaryOnly) {
    if (const int16_t rc = rel.Flush(true); rc < 0) RaiseTableError(rel, rc);
  }
  return relCount;
}

// ---------------------------------------------------------------- search

std::unique_ptr<TQvlBitArray> TFullTextScanner::EmptySet() const {
  // Every set of a search has gFileSize bits, the length of Marks, so they can be combined bit by
  // bit. Search must therefore set gFileSize before it evaluates the expression.
  return std::make_unique<TQvlBitArray>(gFileSize, false);
}

int16_t TFullTextScanner::CheckRelFiles(const TRelFiles& RelFiles) {
  FSearchRelations.clear();
  for (const int16_t handle : RelFiles) {
    // A handle of 0 is an empty slot and is skipped; any other handle must name a usable relation
    // table, or the whole search ends with an error.
    if (handle == 0) continue;
    TQvlRelation* rel = GlobalRelationList().IsValidRltnHdl(handle) ? GlobalRelationList().GetRelation(handle)
                                                                     : nullptr;
    bool valid = rel != nullptr && rel->ColumnCount() >= 2 && rel->GetDataType(1) == kQvlTypeLink &&
                 rel->GetDataType(2) == kQvlTypeLink && rel->CheckIndexOpen(1, false);
    if (valid) {
      const TQvlSortDef* def = rel->GetIndexFile(1)->IndexDef();
      // The index must hold plain column values with the record number in second place, since
      // MarkWord takes the number straight from the key.
      valid = def != nullptr && !def->IsCalculated && def->LevelCount >= 2 &&
              def->Items[1].DataType == kTypeRecordNoRef;
    }
    if (!valid) return FServices->SetLastError(kMsgInvalidRelationTable, platform::rtl::FormatArgs{});
    FSearchRelations.push_back(rel);
  }
  return 0;
}

int32_t TFullTextScanner::Search(TQvlServices& Services, TQvlRltnIdx T, TQvlRltnIdx D, const String& Expression,
                                 TQvlBitArray& Marks, uint16_t Mask, const TRelFiles& RelFiles,
                                 const String& Operators, const String& ExtendedChars) {
  TFullTextScanner scanner(Services, T, 0, D);
  scanner.FExtendedChars = ExtendedChars;
  scanner.gMaskField = Mask;
  // The characters stand for and, or and not, in this order. A string of any other length leaves
  // the operators as they are.
  if (Operators.size() == 3) {
    scanner.AndOp = Operators[0];
    scanner.OrOp = Operators[1];
    scanner.NotOp = Operators[2];
  }
  if (scanner.FIndexTable == nullptr || !scanner.FIndexTable->HasAuto()) return kFtNoAutoIncrement;
  scanner.gMode = scanner.IsFastDictionary() ? TMode::FromIndex : TMode::FromDat;
  scanner.gRelFiles = RelFiles;
  if (const int16_t rc = scanner.CheckRelFiles(RelFiles); rc < 0) return rc;
  TLockSet locks;
  if (!locks.Take(scanner.FIndexTable, false)) return kFtLocked;
  for (TQvlRelation* rel : scanner.FSearchRelations) {
    if (!locks.Take(rel, false)) return kFtLocked;
  }
  scanner.gFileSize = Marks.Length();
  size_t pos = 0;
  const std::unique_ptr<TQvlBitArray> result = scanner.Expression(Expression, pos);
  // Blanks may follow the expression, and one operator as the very last
  // character; any other text left over is an error.
  while (pos < Expression.size() && (Expression[pos] == u' ' || Expression[pos] == u'\t')) ++pos;
  if (scanner.gFC == 0 && pos + 1 < Expression.size()) scanner.gFC = kFtTextLeft;
  if (scanner.gFC == 0 && pos + 1 == Expression.size()) {
    const char16_t last = Expression[pos];
    if (last != scanner.AndOp && last != scanner.OrOp && last != scanner.NotOp) scanner.gFC = kFtTextLeft;
  }
  if (scanner.gFC != 0) return scanner.gFC;
  // Marks is touched only after the expression has been evaluated without an error, so a failed
  // search leaves the caller's bits as they were.
  Marks.Clear();
  TQvlBitArray::OrBitArray(Marks, *result);
  return Marks.nBits();
}

namespace {

void SkipBlanks(const String& Text, size_t& Pos) {
  while (Pos < Text.size() && (Text[Pos] == u' ' || Text[Pos] == u'\t')) ++Pos;
}

// An operator that is the last character of the text is not read.
bool IsOperatorAt(const String& Text, size_t Pos, char16_t Op) { return Pos + 1 < Text.size() && Text[Pos] == Op; }

}  // namespace

// The outermost level of a recursive descent: Expression joins terms with OR, Term joins factors
// with AND and NOT, and Factor reads a word or a parenthesis. AND therefore binds tighter, and a
// OR b AND c is read as a OR (b AND c). An error in gFC stops the loops at every level.
std::unique_ptr<TQvlBitArray> TFullTextScanner::Expression(const String& Text, size_t& Pos) {
  std::unique_ptr<TQvlBitArray> result = Term(Text, Pos);
  while (gFC == 0) {
    SkipBlanks(Text, Pos);
    if (!IsOperatorAt(Text, Pos, OrOp)) break;
    ++Pos;
    const std::unique_ptr<TQvlBitArray> right = Term(Text, Pos);
    TQvlBitArray::OrBitArray(*result, *right);
  }
  return result;
}

std::unique_ptr<TQvlBitArray> TFullTextScanner::Term(const String& Text, size_t& Pos) {
  std::unique_ptr<TQvlBitArray> result = Factor(Text, Pos);
  while (gFC == 0) {
    SkipBlanks(Text, Pos);
    bool exclude = false;
    if (IsOperatorAt(Text, Pos, AndOp)) {
      ++Pos;
      SkipBlanks(Text, Pos);
      if (IsOperatorAt(Text, Pos, NotOp)) {
        ++Pos;
        exclude = true;
      }
    } else if (IsOperatorAt(Text, Pos, NotOp)) {
      ++Pos;
      exclude = true;
    } else {
      break;
    }
    const std::unique_ptr<TQvlBitArray> right = Factor(Text, Pos);
    if (exclude)
      TQvlBitArray::AndNotBitArray(*result, *right);
    else
      TQvlBitArray::AndBitArray(*result, *right);
  }
  return result;
}

std::unique_ptr<TQvlBitArray> TFullTextScanner::Factor(const String& Text, size_t& Pos) {
  SkipBlanks(Text, Pos);
  if (Pos < Text.size() && Text[Pos] == u'(') {
    ++Pos;
    std::unique_ptr<TQvlBitArray> inner = Expression(Text, Pos);
    SkipBlanks(Text, Pos);
    if (Pos < Text.size() && Text[Pos] == u')') {
      ++Pos;
    } else if (gFC == 0) {
      gFC = kFtMissingParenthesis;
    }
    return inner;
  }
  std::unique_ptr<TQvlBitArray> set = EmptySet();
  // The text is split at the first wildcard. For "ab*c?" the prefix "ab" picks the place in the
  // index where the walk starts, and the whole "ab*c?" is then matched against each word.
  const size_t start = Pos;
  while (Pos < Text.size() && IsWordChar(Text[Pos])) ++Pos;
  const size_t prefixEnd = Pos;
  while (Pos < Text.size() && (IsWordChar(Text[Pos]) || Text[Pos] == u'*' || Text[Pos] == u'?')) ++Pos;
  // Nothing readable here gives an empty set and leaves Pos where it was. Search reports the
  // character later if it remains unread.
  if (Pos == start) return set;
  MarkPattern(Text.substr(start, prefixEnd - start), Text.substr(start, Pos - start), Pos > prefixEnd, *set);
  return set;
}

// Walks D's word index from the prefix on and marks the records of every
// word that matches the pattern.
void TFullTextScanner::MarkPattern(const String& Prefix, const String& Pattern, bool HasRemainder,
                                   TQvlBitArray& Set) {
  TQvlRelation& dict = *FIndexTable;
  const TQvlIndexNo index = dict.IdIndexNo();
  if (index < 0 || !dict.CheckIndexOpen(index, false)) return;
  TQvlIndexFile& file = *dict.GetIndexFile(index);
  std::vector<uint8_t> entry(static_cast<size_t>(file.IndSize()), 0);
  int16_t rc = 0;
  if (Prefix.empty()) {
    // A pattern that starts with a wildcard has no prefix to look up, so the walk covers the whole
    // index.
    rc = file.Erster_Index(entry.data());
  } else {
    if (dict.StringToIndex(index, Prefix, 0, kKeySeparator, entry.data()) < 0) return;
    rc = file.Suche_Index(entry.data());
  }
  const bool wide = dict.GetDataType(1) == kQvlTypeWideString;
  uint8_t* record = FIndexRecBuf.data();
  const TStrCmpOptions noCase{};
  for (; rc == 0; rc = file.Naechster_Index(entry.data())) {
    if (gMode == TMode::FromIndex) {
      std::fill(FIndexRecBuf.begin(), FIndexRecBuf.end(), uint8_t{0});
      dict.WriteIndexInfo(index, entry.data(), record);
    } else if (dict.ReadRecord(TmkMemory::ReadInt32(entry.data(), 0), record) < 0) {
      continue;
    }
    String word;
    if (wide)
      dict.GetWideString(record, 1, word);
    else
      dict.GetAsStringW(record, 1, word);
    if (!Prefix.empty()) {
      if (!HasRemainder) {
        // Without wildcards only words equal to the prefix can match, so the first word that sorts
        // after it ends the walk.
        if (CompareTextBuiltIn(word, Prefix) > 0) break;
      } else {
        int consumed = 0;
        // The prefix test has to come before the comparison: for "ab*" the word "abc" sorts after
        // "ab" but must not end the walk, whereas "ac" does not begin with "ab", sorts after it
        // and ends the walk.
        if (word.size() < Prefix.size() ||
            LocalePrefixCompareW(word.data(), Prefix.data(), static_cast<int>(word.size()), consumed, noCase,
                                 kBuiltInLocale, static_cast<int>(Prefix.size())) != 0) {
          if (CompareTextBuiltIn(word, Prefix) > 0) break;
          continue;
        }
      }
    }
    if (!MatchLikeW(word.data(), Pattern.data(), static_cast<int>(word.size()), 0, u'*', u'?', noCase,
                    kBuiltInLocale, static_cast<int>(Pattern.size()))) {
      continue;
    }
    int32_t id = 0;
    if (dict.GetRecordId(record, id) < 0 || id < 1) continue;
    MarkWord(id, Set);
  }
}

// Sets the bits of the data records R's fast relation index pairs with the
// word id (and whose mask shares a bit with the searched one).
void TFullTextScanner::MarkWord(int32_t WordId, TQvlBitArray& Set) {
  for (TQvlRelation* rel : FSearchRelations) {
    if (!rel->CheckIndexOpen(1, false)) continue;
    TQvlIndexFile& file = *rel->GetIndexFile(1);
    const TQvlSortDef& def = *file.IndexDef();
    const int16_t wordColumn = def.Items[0].FieldNo;
    const int32_t wordSize = def.Items[0].Size;
    // The entry must have room for the reference, the word part and a 4-byte record number;
    // otherwise the reads below would go past the buffer.
    if (wordColumn < 1 || wordColumn > rel->ColumnCount() || file.IndSize() < kQvlIndexEntryRefSize + wordSize + 4)
      continue;
    std::vector<uint8_t> wordPart(static_cast<size_t>(std::max(wordSize, 1)), 0);
    WordIdPart(*rel, wordColumn, WordId, wordPart.data(), wordSize);
    std::vector<uint8_t> entry(static_cast<size_t>(file.IndSize()), 0);
    uint8_t* key = entry.data() + kQvlIndexEntryRefSize;
    std::memcpy(key, wordPart.data(), static_cast<size_t>(wordSize));
    // The smallest possible record number and mask make this the lowest key of the word, so the
    // search starts in front of all its entries.
    TmkMemory::WriteInt32(key, static_cast<size_t>(wordSize), std::numeric_limits<int32_t>::min());
    const bool hasMask = def.LevelCount > 2 && file.IndSize() >= kQvlIndexEntryRefSize + wordSize + 6;
    if (hasMask) TmkMemory::WriteInt16(key, static_cast<size_t>(wordSize) + 4, std::numeric_limits<int16_t>::min());
    for (int16_t rc = file.Suche_Index(entry.data()); rc == 0; rc = file.Naechster_Index(entry.data())) {
      // key points into entry, which each index call fills again. The first entry with other word
      // bytes means that all entries of this word have been seen.
      if (std::memcmp(key, wordPart.data(), static_cast<size_t>(wordSize)) != 0) break;
      // A searched mask of 0 switches the filter off. Otherwise one common bit is enough: a stored
      // mask of 6 passes for a searched 4, but not for 1.
      if (hasMask && gMaskField != 0) {
        const auto mask = static_cast<uint16_t>(TmkMemory::ReadInt16(key, static_cast<size_t>(wordSize) + 4));
        if ((mask & static_cast<uint16_t>(gMaskField)) == 0) continue;
      }
      const int32_t recNo = TmkMemory::ReadInt32(key, static_cast<size_t>(wordSize));
      // Record numbers start at 1 and bits at 0, so record 1 sets bit 0. Numbers outside the set
      // are ignored, for example those beyond the length of the caller's Marks.
      if (recNo >= 1 && recNo - 1 < Set.Length()) Set.SetBit(recNo - 1);
    }
  }
}

}  // namespace engine
