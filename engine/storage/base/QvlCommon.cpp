// Shared definitions: named definition lists, foreign keys with their two
// text forms, relation index sets and vectors, encryption numbering and
// database locations.

#include "engine/storage/base/QvlCommon.h"

#include "engine/storage/base/mkStrUtils.h"

namespace engine {

namespace {

// Converts and combines small values shared by the storage layer: relation index sets, comma text
// lists, foreign key columns, encryption numbers and location strings. Functions taking a single
// index check it with InSetRange, so an index outside 0..255 is ignored or reported absent instead
// of raising. Foreign keys keep column names as lists and exchange them as text through
// ListToCommaText and CommaTextToList, whose quoting rules must stay matched for Clone to work.
// The full index set is the only state kept, built once on first use.
TQvlRltnIdxSet MakeAllRltnIdxs() {
  TQvlRltnIdxSet set;
  for (size_t i = 1; i <= kMaxRltnIdx; ++i) set.set(i);
  return set;
}

// Index 0 passes this test although AllRltnIdxs leaves it out, so it can be added to a set
// explicitly.
bool InSetRange(int32_t RltnIdx) { return RltnIdx >= 0 && RltnIdx <= 255; }

String WithDollar(StringView Name) { return u"$" + String(Name); }

std::vector<String> PrefixAll(std::vector<String> List) {
  for (String& s : List) s = WithDollar(s);
  return List;
}

// Removes at most one leading dollar sign per name, undoing PrefixAll: $Id and $Name give Id,Name.
String JoinWithoutDollar(const std::vector<String>& List) {
  String out;
  for (size_t i = 0; i < List.size(); ++i) {
    if (i > 0) out += u',';
    StringView name = List[i];
    if (!name.empty() && name.front() == u'$') name.remove_prefix(1);
    out += name;
  }
  return out;
}

const String& ListItem(const std::vector<String>& List, int32_t Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= List.size()) RaiseListIndexError(Index);
  return List[static_cast<size_t>(Index)];
}

// Quotes are needed for the characters that would end an unquoted item in CommaTextToList, control
// characters and NUL included, and for the quote itself.
bool NeedsQuotes(StringView Item) {
  for (const char16_t c : Item)
    if (c <= u' ' || c == u'"' || c == u',') return true;
  return false;
}

// NUL is not a blank because CommaTextToList takes it as the end of the text.
bool IsCommaTextBlank(char16_t c) { return c >= 1 && c <= u' '; }

}  // namespace

// ---------------------------------------------------------------------------
// Relation indexes

const TQvlRltnIdxSet& InitAllRltnIdxs() { return AllRltnIdxs(); }

const TQvlRltnIdxSet& AllRltnIdxs() {
  static const TQvlRltnIdxSet all = MakeAllRltnIdxs();
  return all;
}

// Index i goes to byte i div 8, bit i mod 8, least significant first: index 10 alone gives byte 1
// the value 4. RltnIdxSetFromBytes reads the same layout, so the two must change together.
void RltnIdxSetToBytes(const TQvlRltnIdxSet& Set, uint8_t* Dest) {
  for (size_t byte = 0; byte < kRltnIdxSetBytes; ++byte) {
    uint8_t v = 0;
    for (size_t bit = 0; bit < 8; ++bit)
      if (Set.test(byte * 8 + bit)) v = static_cast<uint8_t>(v | (1u << bit));
    Dest[byte] = v;
  }
}

TQvlRltnIdxSet RltnIdxSetFromBytes(const uint8_t* Source) {
  TQvlRltnIdxSet set;
  for (size_t byte = 0; byte < kRltnIdxSetBytes; ++byte)
    for (size_t bit = 0; bit < 8; ++bit)
      if ((Source[byte] >> bit) & 1u) set.set(byte * 8 + bit);
  return set;
}

void FillRltnIdxSet(TQvlRltnIdxSet& Set) { Set = AllRltnIdxs(); }

void ClearRltnIdxSet(TQvlRltnIdxSet& Set) { Set.reset(); }

TQvlRltnIdxSet RltnIdxSetOf(int32_t RltnIdx) {
  TQvlRltnIdxSet set;
  IncludeRltnIdx(set, RltnIdx);
  return set;
}

void IncludeRltnIdx(TQvlRltnIdxSet& Set, int32_t RltnIdx) {
  if (InSetRange(RltnIdx)) Set.set(static_cast<size_t>(RltnIdx));
}

void ExcludeRltnIdx(TQvlRltnIdxSet& Set, int32_t RltnIdx) {
  if (InSetRange(RltnIdx)) Set.reset(static_cast<size_t>(RltnIdx));
}

bool RltnIdxInSet(const TQvlRltnIdxSet& Set, int32_t RltnIdx) {
  return InSetRange(RltnIdx) && Set.test(static_cast<size_t>(RltnIdx));
}

void UniteRltnIdxSet(TQvlRltnIdxSet& Set, const TQvlRltnIdxSet& Other) { Set |= Other; }

// The mask keeps index 0 out of the result, so inverting twice gives back the set without index 0.
TQvlRltnIdxSet InvertRltnIdxSet(const TQvlRltnIdxSet& Set) { return AllRltnIdxs() & ~Set; }

// True when no member of Set lies outside Of; an empty Set is therefore a subset of any other.
bool IsRltnIdxSubset(const TQvlRltnIdxSet& Set, const TQvlRltnIdxSet& Of) {
  return (Set & ~Of).none();
}

bool IsEmptyRltnIdxSet(const TQvlRltnIdxSet& Set) { return Set.none(); }

void AddToRltnIdxVector(TQvlRltnIdxVector& Vector, int32_t& Count, TQvlRltnIdx RltnIdx) {
  // An index already present is not added again, and Count stays as it was.
  if (FindInRltnIdxVector(Vector, RltnIdx) >= 0) return;
  // A full vector drops the new index silently, so callers see it only in the unchanged Count.
  if (Count < 0 || Count >= TQvlRltnIdxVector::kSize) return;
  Vector[static_cast<size_t>(Count)] = RltnIdx;
  ++Count;
}

int32_t FindInRltnIdxVector(const TQvlRltnIdxVector& Vector, TQvlRltnIdx RltnIdx) {
  for (int32_t i = 0; i < TQvlRltnIdxVector::kSize; ++i) {
    const TQvlRltnIdx entry = Vector[static_cast<size_t>(i)];
    // The first negative entry ends the used part, so entries behind it are not found.
    if (entry < 0) break;
    if (entry == RltnIdx) return i;
  }
  return -1;
}

// Searches from the end: for entries 3, 7, 5 and a set of 3 and 7 the result is position 1.
// Negative entries never match. Position 0 is also returned when nothing matches, so it does not
// prove a hit.
int32_t LastRltnIdxInSet(const TQvlRltnIdxVector& Vector, const TQvlRltnIdxSet& Set) {
  for (int32_t i = TQvlRltnIdxVector::kSize - 1; i >= 0; --i)
    if (RltnIdxInSet(Set, Vector[static_cast<size_t>(i)])) return i;
  return 0;
}

// ---------------------------------------------------------------------------
// Small records

void ClearBlobDataList(TQvlBlobDataList& List) {
  // Entries are emptied in place; the list keeps its number of entries.
  for (TQvlBlobData& item : List) {
    item.FieldNo = 0;
    item.AnsiData.clear();
    item.WideData.clear();
  }
}

// ---------------------------------------------------------------------------
// Named definitions

int32_t TQvlNamedDefs::FindByName(StringView Name) const {
  // The lowest matching position wins, and null items are passed over.
  for (int32_t i = 0; i < Count(); ++i) {
    const TQvlNamedDef* def = GetItem(i);
    if (def != nullptr && CompareNamesBuiltIn(def->Name(), Name) == 0) return i;
  }
  return -1;
}

void TQvlNamedDefs::DeleteByName(StringView Name) {
  const int32_t index = FindByName(Name);
  if (index >= 0) Delete(index);
}

// ---------------------------------------------------------------------------
// Foreign keys

TQvlForeignKeyDef::TQvlForeignKeyDef(String Name, StringView ColumnNames, String ParentTableName,
                                     StringView ParentColumnNames,
                                     TQvlReferentialAction UpdateAction,
                                     TQvlReferentialAction DeleteAction)
    : TQvlNamedDef(std::move(Name)),
      FColumnNames(CommaTextToList(ColumnNames)),
      FParentTableName(std::move(ParentTableName)),
      FParentColumnNames(CommaTextToList(ParentColumnNames)),
      FUpdateAction(UpdateAction),
      FDeleteAction(DeleteAction) {}

std::unique_ptr<TQvlForeignKeyDef> TQvlForeignKeyDef::CreateStr(
    String Name, StringView ColumnNames, String ParentTableName, StringView ParentColumnNames,
    TQvlReferentialAction UpdateAction, TQvlReferentialAction DeleteAction) {
  // The lists start empty because the constructor would store the names without their dollar sign.
  auto def = std::make_unique<TQvlForeignKeyDef>(std::move(Name), u"", std::move(ParentTableName),
                                                 u"", UpdateAction, DeleteAction);
  // Parsing comes before prefixing, so quotes are already gone: "Order Date" in quotes becomes
  // $Order Date.
  def->FColumnNames = PrefixAll(CommaTextToList(ColumnNames));
  def->FParentColumnNames = PrefixAll(CommaTextToList(ParentColumnNames));
  return def;
}

// Copies the lists by way of their comma text. It uses the constructor and not CreateStr, which
// would put a second dollar sign before each name.
std::unique_ptr<TQvlNamedDef> TQvlForeignKeyDef::Clone() const {
  return std::make_unique<TQvlForeignKeyDef>(FName, ColumnNamesQvl(), FParentTableName,
                                             ParentColumnNamesQvl(), FUpdateAction,
                                             FDeleteAction);
}

const String& TQvlForeignKeyDef::GetColumnName(int32_t Index) const {
  return ListItem(FColumnNames, Index);
}

const String& TQvlForeignKeyDef::GetParentColumnName(int32_t Index) const {
  return ListItem(FParentColumnNames, Index);
}

String TQvlForeignKeyDef::ColumnNamesQvl() const { return ListToCommaText(FColumnNames); }

String TQvlForeignKeyDef::ParentColumnNamesQvl() const {
  return ListToCommaText(FParentColumnNames);
}

void TQvlForeignKeyDef::SetColumnNamesQvl(StringView CommaText) {
  FColumnNames = CommaTextToList(CommaText);
}

void TQvlForeignKeyDef::SetParentColumnNamesQvl(StringView CommaText) {
  FParentColumnNames = CommaTextToList(CommaText);
}

String TQvlForeignKeyDef::ColumnNamesStr() const { return JoinWithoutDollar(FColumnNames); }

String TQvlForeignKeyDef::ParentColumnNamesStr() const {
  return JoinWithoutDollar(FParentColumnNames);
}

String ListToCommaText(const std::vector<String>& List) {
  // A single empty item is written as a pair of quotes, since empty text would be read back as a
  // list with no items.
  if (List.size() == 1 && List[0].empty()) return u"\"\"";
  String out;
  for (size_t i = 0; i < List.size(); ++i) {
    if (i > 0) out += u',';
    const String& item = List[i];
    if (!NeedsQuotes(item)) {
      out += item;
      continue;
    }
    out += u'"';
    for (const char16_t c : item) {
      // A quote inside an item is doubled: x"y is written as "x""y".
      if (c == u'"') out += u'"';
      out += c;
    }
    out += u'"';
  }
  return out;
}

std::vector<String> CommaTextToList(StringView Text) {
  std::vector<String> list;
  size_t p = 0;
  const size_t n = Text.size();
  while (p < n && IsCommaTextBlank(Text[p])) ++p;
  // Each pass starts on a character that is neither blank nor NUL and consumes an item, a comma or
  // both, so the loop ends. Blanks separate items as commas do: a b,c gives three items.
  while (p < n && Text[p] != 0) {
    String item;
    if (Text[p] == u'"') {
      ++p;
      // Inside quotes blanks, commas and NUL are ordinary text. A missing closing quote lets the
      // item run to the end of the text.
      while (p < n) {
        if (Text[p] == u'"') {
          // Two quotes in a row stand for one and do not close the item.
          if (p + 1 < n && Text[p + 1] == u'"') {
            item += u'"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += Text[p++];
      }
    } else {
      while (p < n && Text[p] > u' ' && Text[p] != u',') item += Text[p++];
    }
    list.push_back(std::move(item));
    while (p < n && IsCommaTextBlank(Text[p])) ++p;
    if (p < n && Text[p] == u',') {
      // A comma as the very last character means one more, empty item: a, gives a and an empty
      // string. The outer loop would end without adding it.
      if (p + 1 == n) list.emplace_back();
      do {
        ++p;
      } while (p < n && IsCommaTextBlank(Text[p]));
    }
  }
  return list;
}

// ---------------------------------------------------------------------------
// Encryption numbering (cryptor values: emNone 0, emProtection 1,
// emClassic1 2, emClassic5 3, emFast 4, emBlowfish 5, emRijndael 6)

TQvlEncryptionMethod ToQvlEncryptionMethod(TmkEncryptionMethod Method) {
  // Values 2 and 3 both become temClassic, so the difference is lost; a number outside 1..6
  // becomes temNone.
  switch (static_cast<uint8_t>(Method)) {
    case 1: return TQvlEncryptionMethod::temProtection;
    case 2:
    case 3: return TQvlEncryptionMethod::temClassic;
    case 4: return TQvlEncryptionMethod::temFastEncrypt;
    case 5: return TQvlEncryptionMethod::temBlowfish;
    case 6: return TQvlEncryptionMethod::temRijndael;
    default: return TQvlEncryptionMethod::temNone;
  }
}

TmkEncryptionMethod ToMkEncryptionMethod(TQvlEncryptionMethod Method) {
  uint8_t mk = 0;
  switch (Method) {
    case TQvlEncryptionMethod::temProtection: mk = 1; break;
    // temClassic always goes back as 3, so a method that came in as 2 does not survive a round
    // trip.
    case TQvlEncryptionMethod::temClassic: mk = 3; break;
    case TQvlEncryptionMethod::temFastEncrypt: mk = 4; break;
    case TQvlEncryptionMethod::temBlowfish: mk = 5; break;
    case TQvlEncryptionMethod::temRijndael: mk = 6; break;
    default: mk = 0; break;
  }
  return static_cast<TmkEncryptionMethod>(mk);
}

// ---------------------------------------------------------------------------
// Database locations

bool IsRemoteLocation(StringView Location) { return Location.find(u'@') != StringView::npos; }

// Splits at the first @, so shop@host gives host and any later @ stays in the server name. Without
// an @ the result is empty.
String ExtractServerName(StringView Location) {
  const size_t at = Location.find(u'@');
  return at == StringView::npos ? String() : String(Location.substr(at + 1));
}

String ExtractDatabasePath(StringView Location) {
  // Without an @, find returns npos and substr takes the whole location as the path.
  return String(Location.substr(0, Location.find(u'@')));
}

}  // namespace engine
