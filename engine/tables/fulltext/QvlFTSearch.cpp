// Full-text search conditions: the tokenizer and parser of search texts, the
// walk over dictionary words matching a pattern, and the evaluation of a
// condition into a bit per record or record by record into a ranked list.
#include <algorithm>

#include "engine/storage/base/QvlBookmarkList.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/tables/fulltext/QvlFTIndex.h"
#include "engine/tables/relation/QvlFulltextResult.h"

namespace engine {

namespace {

// FindWord hands both wildcards to MatchLikeW, and IsWildcard keeps them inside tokens even when
// the separator set contains them, as the default set from level 6 does with "*".
constexpr char16_t kAnyString = u'*';
constexpr char16_t kAnyChar = u'?';
constexpr int8_t kHitRelevance = 100;

bool IsWildcard(char16_t C) { return C == kAnyString || C == kAnyChar; }
bool IsOperator(char16_t C) { return C == u',' || C == u'+' || C == u'/' || C == u'-'; }

// The record number lies at byte 0 and the word id at byte 4, although the tree sorts by word id
// first. The entries of one word are therefore neighbours in the tree, in record order.
int32_t EntryRecordNo(const uint8_t* Entry) { return TmkMemory::ReadInt32(Entry, 0); }
int32_t EntryWordId(const uint8_t* Entry) { return TmkMemory::ReadInt32(Entry, 4); }

// The dictionary's read lock over a search.
class TSearchLock {
 public:
  // A failed BeginSearch throws out of the constructor, so the destructor does not run and
  // EndSearch is not called for a lock that was never taken. Without a dictionary there is nothing
  // to lock, and the search then finds no words.
  explicit TSearchLock(TQvlFulltextDictionary* Dictionary) : FDictionary(Dictionary) {
    if (FDictionary && FDictionary->BeginSearch() < 0)
      throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  }
  ~TSearchLock() {
    if (FDictionary) FDictionary->EndSearch();
  }
  // A copy would call EndSearch a second time for one BeginSearch.
  TSearchLock(const TSearchLock&) = delete;
  TSearchLock& operator=(const TSearchLock&) = delete;

 private:
  TQvlFulltextDictionary* FDictionary;
};

// Calls Visit(entry) for every tree entry of every dictionary word matching
// Pattern.
template <class F>
void ForEachEntry(TQvlFulltextIndex& Index, const String& Pattern, F&& Visit) {
  // These three variables carry the position of the walk: FindWord resumes after (word, recNo) and
  // overwrites them. A record holding several matching words is visited once per word, so Visit
  // must tolerate repeated record numbers.
  String word;
  int32_t recNo = 0;
  int32_t wordId = 0;
  while (Index.FindWord(Pattern, word, recNo, wordId) != 0) {
    Index.ScanWord(wordId, [&](const uint8_t* Entry) {
      Visit(Entry);
      return true;
    });
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Parser

TQvlFullTextSearchConditionParser::TQvlFullTextSearchConditionParser(int16_t Version, const String& Separators)
    : FVersion(Version), FSeparators(Separators) {}

bool TQvlFullTextSearchConditionParser::IsSeparator(char16_t C) const {
  return FSeparators.find(C) != String::npos;
}

void TQvlFullTextSearchConditionParser::SetSearchConditionText(const String& Text) {
  FSearchConditionText = Text;
  FPosition = 1;
  ReadToken();
}

// Leaves the next token in FLastTokenString, and an empty token means the end of the text.
// Operators and wildcards survive the skipping of separators even when they belong to the
// separator set. With the default set, "a-b" gives "a", "-", "b".
void TQvlFullTextSearchConditionParser::ReadToken() {
  FLastTokenString.clear();
  const auto n = static_cast<int32_t>(FSearchConditionText.size());
  // FPosition counts from 1 while the string counts from 0.
  const auto at = [&](int32_t Pos) { return FSearchConditionText[static_cast<size_t>(Pos - 1)]; };
  while (FPosition <= n && IsSeparator(at(FPosition)) && !IsOperator(at(FPosition)) && !IsWildcard(at(FPosition)))
    ++FPosition;
  if (FPosition > n) return;
  const char16_t c = at(FPosition);
  if (IsOperator(c)) {
    // "/" and "+" both mean "or" and are folded into one token, so ParseTerm tests for "+" alone.
    FLastTokenString = (c == u'+' || c == u'/') ? u"+" : String(1, c);
    ++FPosition;
    return;
  }
  // The character here is a wildcard or no separator, so the loop takes at least one character and
  // a word token is never empty. An operator character ends the word only if it is also in the
  // separator set; with a set lacking "-", "a-b" stays one word.
  const int32_t start = FPosition;
  while (FPosition <= n && (!IsSeparator(at(FPosition)) || IsWildcard(at(FPosition)))) ++FPosition;
  FLastTokenString = FSearchConditionText.substr(static_cast<size_t>(start - 1), static_cast<size_t>(FPosition - start));
}

std::unique_ptr<TQvlFullTextSearchCondition> TQvlFullTextSearchConditionParser::ParseSearchCondition() {
  auto condition = std::make_unique<TQvlFullTextSearchCondition>();
  // The body runs at least once, so an empty text still yields one term, whose empty word matches
  // nothing. ParseTerm reads at least one token per call, which makes the loop end. A comma merely
  // separates terms: "a,b" and "a b" both require the two words.
  do {
    condition->AddTerm(ParseTerm());
    if (FLastTokenString == u",") ReadToken();
  } while (!FLastTokenString.empty());
  return condition;
}

// Expects the term's first token to be read already and leaves the token after the term in
// FLastTokenString. "red+blue -green" becomes an OR list of red and blue, then an excluded atom
// for green, and the condition requires both terms to hold.
std::unique_ptr<TQvlFullTextTerm> TQvlFullTextSearchConditionParser::ParseTerm() {
  if (FLastTokenString == u"-") {
    ReadToken();
    auto atom = std::make_unique<TQvlFullTextAtom>(FVersion, true, FLastTokenString);
    ReadToken();
    return atom;
  }
  auto list = std::make_unique<TQvlFullTextOrList>();
  // A plus sign before the first word has nothing to join and is skipped. From here on, "+" links
  // the next word to the same list, and any other token ends the term.
  if (FLastTokenString == u"+") ReadToken();
  for (;;) {
    list->AddWord(FVersion, FLastTokenString);
    ReadToken();
    if (FLastTokenString != u"+") break;
    ReadToken();
  }
  return list;
}

// ---------------------------------------------------------------------------
// Atoms

TQvlFullTextAtom::TQvlFullTextAtom(int16_t Version, bool Excluded, const String& Word)
    : FVersion(Version), FExcluded(Excluded), FWord(Word) {}

// Makes TestRecord and Evaluate usable at once, but not the walk: FWordsDone stays true, so
// FindNext answers false until Reset has looked up the first word. Discarding the record set keeps
// hits of an earlier preparation from being reused.
void TQvlFullTextAtom::Prepare(TQvlFulltextIndex* FulltextIndex) {
  FFulltextIndex = FulltextIndex;
  FIndexInfo.assign(static_cast<size_t>(FulltextIndex ? FulltextIndex->EntrySize() : 0), 0);
  FRecordSetBuilt = false;
  FRecordSet.clear();
  FHaveEntry = false;
  FWordsDone = true;
}

void TQvlFullTextAtom::Unprepare() {
  FFulltextIndex = nullptr;
  FRecordSetBuilt = false;
  FRecordSet.clear();
}

// Gives 0 before the first FindNext, between words and after the last one; FindNext must have
// answered true for the number to mean a hit.
int32_t TQvlFullTextAtom::GetRecordNo() { return FHaveEntry && !FWordsDone ? EntryRecordNo(FIndexInfo.data()) : 0; }

bool TQvlFullTextAtom::NextWord() {
  if (!FFulltextIndex || FFulltextIndex->FindWord(FWord, FCurrentWord, FCurrentRecNo, FWordId) == 0) return false;
  SeekWord();
  return true;
}

// Despite its name this does not touch the tree. Clearing FHaveEntry tells FindNext to seek the
// first entry of the new word instead of stepping on from the old one.
void TQvlFullTextAtom::SeekWord() {
  std::fill(FIndexInfo.begin(), FIndexInfo.end(), uint8_t{0});
  TmkMemory::WriteInt32(FIndexInfo.data(), 4, FWordId);
  FHaveEntry = false;
}

void TQvlFullTextAtom::Reset() {
  std::fill(FIndexInfo.begin(), FIndexInfo.end(), uint8_t{0});
  FCurrentWord.clear();
  FCurrentRecNo = 0;
  FWordId = 0;
  FHaveEntry = false;
  FWordsDone = !NextWord();
}

// Walks the entries of one matching word after another. Entries of different words adjoin in the
// tree, so the end of a word shows as a changed word id or as the end of the tree. A record
// holding both "apple" and "apply" is reported twice for "app*".
bool TQvlFullTextAtom::FindNext() {
  while (!FWordsDone) {
    const bool ok = FHaveEntry ? FFulltextIndex->NextEntry(FIndexInfo.data())
                               : FFulltextIndex->SeekEntry(FWordId, 0, FIndexInfo.data());
    FHaveEntry = true;
    if (ok && EntryWordId(FIndexInfo.data()) == FWordId) return true;
    if (!NextWord()) FWordsDone = true;
  }
  return false;
}

void TQvlFullTextAtom::BuildRecordSet() {
  // Set before the index is tested, so an atom without an index settles on an empty set instead of
  // trying again for each record.
  FRecordSetBuilt = true;
  FRecordSet.clear();
  if (!FFulltextIndex) return;
  ForEachEntry(*FFulltextIndex, FWord, [&](const uint8_t* Entry) {
    const int32_t rec = EntryRecordNo(Entry);
    if (rec < 1) return;
    // Grows to at least rec + 1 bits and otherwise doubles, so rising record numbers do not resize
    // each time. From empty, record 5 gives 6 bits, and record 6 then gives max(7, 12) = 12.
    if (static_cast<size_t>(rec) >= FRecordSet.size())
      FRecordSet.resize(std::max<size_t>(static_cast<size_t>(rec) + 1, FRecordSet.size() * 2));
    FRecordSet[static_cast<size_t>(rec)] = true;
  });
}

bool TQvlFullTextAtom::TestRecord(int32_t RecordNo) {
  if (!FRecordSetBuilt) BuildRecordSet();
  const bool found = RecordNo >= 1 && static_cast<size_t>(RecordNo) < FRecordSet.size() &&
                     FRecordSet[static_cast<size_t>(RecordNo)];
  // The comparison inverts the answer for an exclusion: it accepts a record exactly when none of
  // the matching words occurs there. Records past the end of the set count as not found.
  return found != FExcluded;
}

// An exclusion starts from the full result and takes its hits out, while other atoms start from an
// empty one and add theirs. Whatever the result held before is lost, so callers combining several
// terms need a separate result for each.
void TQvlFullTextAtom::Evaluate(int64_t ColumnMask, TQvlFulltextResult& FullTextResult) {
  if (FExcluded)
    FullTextResult.Fill();
  else
    FullTextResult.Clear();
  if (!FFulltextIndex) return;
  ForEachEntry(*FFulltextIndex, FWord, [&](const uint8_t* Entry) {
    const int32_t rec = EntryRecordNo(Entry);
    // An entry counts only if its word occurs in a requested column. With ColumnMask 3 and an
    // entry mask of 4 the AND is 0, so the entry is passed over, and an exclusion leaves that
    // record in the result.
    if (rec < 1 || (FFulltextIndex->EntryMask(Entry) & ColumnMask) == 0) return;
    if (FExcluded)
      FullTextResult.RemoveReference(rec);
    else
      FullTextResult.AppendReference(rec, kHitRelevance);
  });
}

// ---------------------------------------------------------------------------
// OR lists

void TQvlFullTextOrList::AddWord(int16_t Version, const String& Word) {
  // Words in a list are never exclusions, so TestRecord of an atom here simply means that the word
  // occurs.
  FWords.push_back(std::make_unique<TQvlFullTextAtom>(Version, false, Word));
}

int32_t TQvlFullTextOrList::GetRecordNo() {
  return FCurrentWordIdx < WordCount() ? FWords[static_cast<size_t>(FCurrentWordIdx)]->GetRecordNo() : 0;
}

int16_t TQvlFullTextOrList::GetRank() {
  return FCurrentWordIdx < WordCount() ? FWords[static_cast<size_t>(FCurrentWordIdx)]->GetRank() : 0;
}

void TQvlFullTextOrList::Prepare(TQvlFulltextIndex* FulltextIndex) {
  for (auto& w : FWords) w->Prepare(FulltextIndex);
}

void TQvlFullTextOrList::Unprepare() {
  for (auto& w : FWords) w->Unprepare();
}

// Stops at the first word found in the record, so the record sets of later words are not built
// until a record needs them.
bool TQvlFullTextOrList::TestRecord(int32_t RecordNo) {
  return std::any_of(FWords.begin(), FWords.end(), [&](auto& w) { return w->TestRecord(RecordNo); });
}

// Rewinds all words up front, because FindNext moves on to the next word without resetting it.
void TQvlFullTextOrList::Reset() {
  for (auto& w : FWords) w->Reset();
  FCurrentWordIdx = 0;
}

// Delivers the hits of the first word, then those of the second and so on. The records are
// therefore not in ascending order overall, and one holding two of the words comes up twice.
bool TQvlFullTextOrList::FindNext() {
  while (FCurrentWordIdx < WordCount()) {
    if (FWords[static_cast<size_t>(FCurrentWordIdx)]->FindNext()) return true;
    ++FCurrentWordIdx;
  }
  return false;
}

void TQvlFullTextOrList::Evaluate(int64_t ColumnMask, TQvlFulltextResult& FullTextResult) {
  if (FWords.empty()) {
    FullTextResult.Clear();
    return;
  }
  // The first word writes straight into the caller's result, which saves one temporary. Each
  // further word needs its own, of the same record capacity, because Evaluate overwrites its
  // target before the OR is taken.
  FWords.front()->Evaluate(ColumnMask, FullTextResult);
  for (size_t i = 1; i < FWords.size(); ++i) {
    TQvlFulltextResult part(FullTextResult.MaxRecordCount());
    FWords[i]->Evaluate(ColumnMask, part);
    FullTextResult.OrFTResult(part);
  }
}

// ---------------------------------------------------------------------------
// Conditions

void TQvlFullTextSearchCondition::AddTerm(std::unique_ptr<TQvlFullTextTerm> Term) {
  FTerms.push_back(std::move(Term));
}

void TQvlFullTextSearchCondition::Prepare(TQvlFulltextIndex* FulltextIndex) {
  for (auto& t : FTerms) t->Prepare(FulltextIndex);
}

void TQvlFullTextSearchCondition::Unprepare() {
  for (auto& t : FTerms) t->Unprepare();
}

// An exclusion cannot drive the walk: its own hits are exactly the records
// it refuses. The first other term drives; with exclusions only, every
// record up to RecordCount is tested.
void TQvlFullTextSearchCondition::Reset(int32_t RecordCount) {
  FRecordCount = RecordCount;
  FCountedRecNo = 0;
  FDriver = -1;
  for (int32_t i = 0; i < TermCount(); ++i) {
    if (!FTerms[static_cast<size_t>(i)]->IsExclusion()) {
      FDriver = i;
      break;
    }
  }
  // Only the driver is rewound; the other terms are asked through TestRecord, which does not
  // depend on a walk position.
  if (FDriver >= 0) FTerms[static_cast<size_t>(FDriver)]->Reset();
}

bool TQvlFullTextSearchCondition::FindNext() {
  // Without this test an empty condition would accept each counted record, since TestRecord over
  // no terms is true.
  if (FTerms.empty()) return false;
  if (FDriver < 0) {
    // With exclusions only, records are counted upwards. If RecordCount is 3 and record 2 holds an
    // excluded word, the walk gives 1, then 3, then ends. The default RecordCount of 0 gives no
    // hits.
    while (FCountedRecNo < FRecordCount) {
      ++FCountedRecNo;
      if (TestRecord(FCountedRecNo)) return true;
    }
    return false;
  }
  TQvlFullTextTerm& driver = *FTerms[static_cast<size_t>(FDriver)];
  while (driver.FindNext()) {
    const int32_t rec = driver.RecordNo();
    bool all = true;
    // The driver is left out because its own hit already satisfies it. Testing it would also build
    // its record set for nothing.
    for (int32_t i = 0; i < TermCount() && all; ++i)
      if (i != FDriver) all = FTerms[static_cast<size_t>(i)]->TestRecord(rec);
    if (all) return true;
  }
  return false;
}

bool TQvlFullTextSearchCondition::TestRecord(int32_t RecordNo) {
  return std::all_of(FTerms.begin(), FTerms.end(), [&](auto& t) { return t->TestRecord(RecordNo); });
}

void TQvlFullTextSearchCondition::Evaluate(int64_t ColumnMask, TQvlFulltextResult& FullTextResult) {
  if (FTerms.empty()) {
    FullTextResult.Clear();
    return;
  }
  FTerms.front()->Evaluate(ColumnMask, FullTextResult);
  // Terms are intersected, so their order does not affect which records remain. Exclusions need no
  // special case here, since an excluded atom already evaluates to the records it accepts.
  for (size_t i = 1; i < FTerms.size(); ++i) {
    TQvlFulltextResult part(FullTextResult.MaxRecordCount());
    FTerms[i]->Evaluate(ColumnMask, part);
    FullTextResult.AndFTResult(part);
  }
}

int32_t TQvlFullTextSearchCondition::RecordNo() {
  if (FDriver < 0) return FCountedRecNo;
  return FTerms[static_cast<size_t>(FDriver)]->RecordNo();
}

// The average over the terms, summed in 32 bits before narrowing. Atoms always rank 1, so three
// terms on a hit give (1 + 1 + 1) / 3 = 1. The empty test guards the division.
int16_t TQvlFullTextSearchCondition::Rank() {
  if (FTerms.empty()) return 0;
  int32_t sum = 0;
  for (auto& t : FTerms) sum += t->Rank();
  return static_cast<int16_t>(sum / TermCount());
}

// ---------------------------------------------------------------------------
// Searching the index

int32_t TQvlFulltextIndex::FindWord(const String& Pattern, String& Word, int32_t& RecNo) {
  int32_t wordId = 0;
  return FindWord(Pattern, Word, RecNo, wordId);
}

// Word and RecNo are both input and output: start with an empty Word and RecNo 0, then pass them
// back unchanged to continue. The result is the record number of the dictionary record, while
// entries are looked up by WordId.
int32_t TQvlFulltextIndex::FindWord(const String& Pattern, String& Word, int32_t& RecNo, int32_t& WordId) {
  // Words are never empty: an empty pattern matches none.
  if (!FDictionary || Pattern.empty()) return 0;
  const size_t wild = Pattern.find_first_of(u"*?");
  // The text before the first wildcard bounds the index walk: "app*e" visits only words beginning
  // with "app", while "*ing" has an empty prefix and walks the whole dictionary.
  const String prefix = wild == String::npos ? Pattern : Pattern.substr(0, wild);
  if (Word.empty()) Word = prefix;
  const int32_t locale = FDictionary->LocaleId();
  const TStrCmpOptions options = FDictionary->CompareOptions();
  // No dictionary word is longer than the column allows, so the pattern is compared up to that
  // length, and at least one character of it is used.
  const int patternLen = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(Pattern.size()),
                                                            std::max(FDictionary->MaxWordLength(), 1)));
  String found;
  int32_t foundRecNo = 0;
  int32_t foundId = 0;
  while (FDictionary->NextWord(Word, RecNo, prefix, found, foundRecNo, foundId)) {
    // The position advances past words that fail the match too; otherwise NextWord would return
    // the same word again.
    Word = found;
    RecNo = foundRecNo;
    if (MatchLikeW(found.data(), Pattern.data(), static_cast<int>(found.size()), 0, kAnyString, kAnyChar, options,
                   locale, patternLen)) {
      WordId = foundId;
      return foundRecNo;
    }
  }
  return 0;
}

std::unique_ptr<TQvlFullTextSearchCondition> TQvlFulltextIndex::ParseCondition(const String& SearchExpression) const {
  // The keyword buffer carries the locale of the dictionary's word column. Under any other than
  // the built-in one, ligatures are expanded before tokenizing, so the atoms hold expanded words.
  const int32_t locale = FKeywordBuffer.FLocaleId;
  const String text = locale == kBuiltInLocale
                          ? SearchExpression
                          : ExpandLigaturesW(SearchExpression.data(), static_cast<int>(SearchExpression.size()), locale);
  TQvlFullTextSearchConditionParser parser(FTableLevel, FSeparatorsW);
  parser.SetSearchConditionText(text);
  return parser.ParseSearchCondition();
}

void TQvlFulltextIndex::Search(const String& SearchExpression, int64_t ColumnMask,
                               TQvlFulltextResult& FulltextResult) {
  CheckOpen();
  // Parsing needs no dictionary access and is done before the read lock is taken. The lock object
  // releases the dictionary when a later step throws, too.
  auto condition = ParseCondition(SearchExpression);
  const TSearchLock lock(FDictionary.get());
  condition->Prepare(this);
  condition->Evaluate(ColumnMask, FulltextResult);
  condition->Unprepare();
}

void TQvlFulltextIndex::Search(const String& SearchExpression, int64_t /*ColumnMask*/, TQvlBookmarkList& Bookmarks,
                               std::vector<int16_t>* RelevanceList, int32_t RecordCount) {
  CheckOpen();
  auto condition = ParseCondition(SearchExpression);
  const TSearchLock lock(FDictionary.get());
  condition->Prepare(this);
  // Must follow Prepare, which gives the atoms their index and leaves their walk switched off.
  condition->Reset(RecordCount);
  // One bit per record already delivered. The walk may meet a record once per matching word, and
  // the bit keeps the first meeting only, so bookmarks stand in the order found rather than by
  // record number.
  std::vector<bool> delivered;
  while (condition->FindNext()) {
    const int32_t rec = condition->RecordNo();
    if (rec < 1) continue;
    if (static_cast<size_t>(rec) >= delivered.size())
      delivered.resize(std::max<size_t>(static_cast<size_t>(rec) + 1, delivered.size() * 2));
    if (delivered[static_cast<size_t>(rec)]) continue;
    delivered[static_cast<size_t>(rec)] = true;
    // The rank is appended together with its bookmark, so entries added by this search correspond
    // one to one in both lists.
    Bookmarks.Append(rec);
    if (RelevanceList) RelevanceList->push_back(condition->Rank());
  }
  condition->Unprepare();
}

}  // namespace engine
