// Index definitions (index text, coverage, the 50-byte vector form),
// check and candidate-key definitions, and the routines on index entries.
#include "engine/storage/schema/QvlDefinitions.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/base/mkStrUtils.h"
#include "platform/rtl/String.h"

namespace engine {

namespace rtl = platform::rtl;

namespace {

// Vector form: a first word of -1 marks a calculated index; its text is a
// short string (length byte, then at most 44 characters) at offset 5.
constexpr int16_t kCalculatedMark = -1;
constexpr size_t kVectorTextOffset = 5;
// Together with the five leading bytes and the length byte this fills the form exactly: 5 + 1 + 44
// = 50.
constexpr size_t kVectorTextChars = 44;
constexpr size_t kShortStringMax = 255;
constexpr size_t kVectorEntrySize = 5;
constexpr uint16_t kDescendingBit = 0x8000;
constexpr uint16_t kFieldNoMask = 0x7FFF;
// Written where a level would hold its type code, in the entry that ends the level list, so a
// definition with all ten levels has no room for it.
constexpr uint8_t kUniqueMark = 0xFF;
// Keys of calculated indexes below table level 6 always take this many bytes.
constexpr int32_t kOldCalculatedKeySize = 256;
constexpr int16_t kCodeString = 1;
constexpr int16_t kCodeWideString = 18;
// ANSI key levels of fields from this size on carry a two-byte length.
constexpr int32_t kTwoByteLengthFieldSize = 257;

// The length a level's index text shows: characters for text levels.
int32_t LevelLength(const TQvlSortDefItem& item) {
  // The byte taken off is not part of the text length: a String level of 21 bytes shows 20, and a
  // WideString level of 42 bytes shows 42 / 2 - 1 = 20.
  if (item.DataType == kCodeString) return item.Size - 1;
  if (item.DataType == kCodeWideString) return item.Size / 2 - 1;
  return item.Size;
}

// Loops over Items take their bound from here, so a negative or oversized LevelCount cannot lead
// them outside the array.
int32_t LevelCountOf(const TQvlSortDef& def) {
  return std::clamp<int32_t>(def.LevelCount, 0, kQvlMaxSortLevels);
}

}  // namespace

// ---------------------------------------------------------------------------
// TQvlSortDef

TQvlSortDef::TQvlSortDef(String Name) : TQvlNamedDef(std::move(Name)) {}

// The calculation is owned, so a copy needs its own clone. It is cloned only while IsCalculated is
// set; otherwise the copy gets none, though it still receives the FSource text.
TQvlSortDef::TQvlSortDef(const TQvlSortDef& Source)
    : TQvlNamedDef(Source.Name()),
      IsUnique(Source.IsUnique),
      IsVarSize(Source.IsVarSize),
      IsCalculated(Source.IsCalculated),
      LevelCount(Source.LevelCount),
      Items(Source.Items),
      FSource(Source.FSource),
      FCalculation(Source.IsCalculated && Source.FCalculation ? Source.FCalculation->Clone()
                                                              : nullptr),
      FSize(Source.FSize) {}

// FSource is left unset because Source() takes the text from the calculation object whenever there
// is one.
TQvlSortDef::TQvlSortDef(String Name, std::unique_ptr<TQvlCalculation> ACalculation, bool Unique)
    : TQvlNamedDef(std::move(Name)),
      IsUnique(Unique),
      IsCalculated(true),
      FCalculation(std::move(ACalculation)) {}

// Keeps the text alone and creates no expression object. Even with Calculated set, such a
// definition never covers another calculated one, since Covers needs both objects.
TQvlSortDef::TQvlSortDef(String Name, String ASource, bool Unique, bool Calculated)
    : TQvlNamedDef(std::move(Name)),
      IsUnique(Unique),
      IsCalculated(Calculated),
      FSource(std::move(ASource)) {}

std::unique_ptr<TQvlNamedDef> TQvlSortDef::Clone() const {
  return std::make_unique<TQvlSortDef>(*this);
}

// Leaves IsUnique, IsVarSize, FSource and the name as they were; SetVectorData therefore empties
// FSource itself.
void TQvlSortDef::Clear() {
  IsCalculated = false;
  LevelCount = 0;
  Items.fill(TQvlSortDefItem{});
  FCalculation.reset();
}

String TQvlSortDef::Source() const { return FCalculation ? FCalculation->Source() : FSource; }

// Builds the index text, one item per level. For a descending String level of 21 bytes on column
// Name, with WithSize 2 and the other switches off, the result is "-${Name}:20". WithSize 1 shows
// the length only where the level's size differs from the column's, 2 shows it at each level, and
// other values leave it out.
String TQvlSortDef::CalcSpecification(const TQvlColumnDefs& ColumnDefs, bool Readable,
                                      bool FieldNumbers, int16_t WithSize, bool Reverse) const {
  // A calculated index ignores the switches for names, sizes and direction: its text is the
  // expression in parentheses. The table level for the "@" mark is read from the first column's
  // type, so without columns no mark is added.
  if (IsCalculated) {
    String text = Source();
    // From level 5 on a stored procedural-language expression is marked "@".
    if (FCalculation && FCalculation->GetKind() == TQvlExpressionSyntax::tesQuorvelPL &&
        ColumnDefs.Count() > 0 && ColumnDefs.GetColumnDef(0)->DataType->Level() > 4)
      text = u"@" + text;
    return u"(" + text + u")";
  }
  String text;
  for (int32_t i = 0; i < LevelCountOf(*this); ++i) {
    const TQvlSortDefItem& item = Items[static_cast<size_t>(i)];
    if (i > 0) text += u", ";
    // Reverse flips each level's direction, so "A, -B" comes out as "-A, B".
    if (item.Descending != Reverse) text += u'-';
    const TQvlColumnDef* column = item.FieldNo >= 1 && item.FieldNo <= ColumnDefs.Count()
                                      ? ColumnDefs.GetColumnDef(item.FieldNo - 1)
                                      : nullptr;
    // Tested before the missing-column case, so a field number outside the column list is still
    // printed as a number instead of "?".
    if (FieldNumbers) {
      if (!Readable) text += u'$';
      text += rtl::IntToStr(item.FieldNo);
    } else if (!column) {
      text += u'?';
    } else if (Readable) {
      text += column->Name;
    } else {
      text += u"${" + column->Name + u"}";
    }
    // Without a column the level's length is all there is to show.
    if (WithSize == 2 || (WithSize == 1 && (!column || item.Size != column->Size)))
      text += u":" + rtl::IntToStr(LevelLength(item));
  }
  return text;
}

// A plain index covers an order when the leading levels name the same
// columns with the same directions, or all of them reversed (AllowReverse);
// the order may have fewer levels than the index, never more.
bool TQvlSortDef::Covers(const TQvlSortDef& IndexDef, bool AllowReverse, bool& Reverse) const {
  Reverse = false;
  if (IsCalculated) {
    // Without both expression objects nothing tells two texts' languages apart.
    return IndexDef.IsCalculated && FCalculation && IndexDef.FCalculation &&
           FCalculation->IsSame(*IndexDef.FCalculation);
  }
  // Sizes, data types and uniqueness play no part in coverage; only field numbers, directions and
  // the level count decide.
  const int32_t asked = LevelCountOf(IndexDef);
  const int32_t held = LevelCountOf(*this);
  if (IndexDef.IsCalculated || asked == 0 || held == 0) return false;
  if (Items[0].FieldNo != IndexDef.Items[0].FieldNo) return false;
  // The first level settles the direction for the whole comparison. Reverse is set before the
  // remaining checks, so it may be true although the result is false; its value counts only when
  // the result is true.
  if (Items[0].Descending != IndexDef.Items[0].Descending) {
    if (!AllowReverse) return false;
    Reverse = true;
  }
  if (asked > held) return false;
  for (size_t i = 1; i < static_cast<size_t>(asked); ++i) {
    if (IndexDef.Items[i].FieldNo != Items[i].FieldNo) return false;
    // Each further level must be flipped exactly when the first one was. With the index "A, -B",
    // the order "-A, B" sets Reverse and matches at level two, while "-A, -B" fails there.
    if (IndexDef.Items[i].Descending != (Items[i].Descending != Reverse)) return false;
  }
  return true;
}

bool TQvlSortDef::Equals(const TQvlSortDef& IndexDef, bool /*AllowReverse*/,
                         bool& Reverse) const {
  // No reversed match is tried here: Reverse is false on return whatever the caller allows, and
  // the layouts must agree level by level.
  Reverse = false;
  return SameSortDefLayout(*this, IndexDef);
}

// Vector form, 50 bytes. Plain: per level i (at most 10) at 5i the column
// number with bit 15 for descending, at 5i+2 the key bytes, at 5i+4 the type
// code; after fewer than 10 levels a terminator (0, 0, 0xFF when unique).
// Calculated: -1, key bytes, type code, then the text as a short string
// whose first 44 characters fit.
void TQvlSortDef::GetVectorData(uint8_t* VectorData) const {
  // Zeroing all 50 bytes first also supplies the terminator's field number and size, so after the
  // loop only its last byte has to be written. The caller's buffer must hold the full form.
  std::fill_n(VectorData, kQvlSortDefVectorSize, uint8_t{0});
  if (IsCalculated) {
    TmkMemory::WriteInt16(VectorData, 0, kCalculatedMark);
    TmkMemory::WriteInt16(VectorData, 2, Items[0].Size);
    VectorData[4] = Items[0].DataType;
    AnsiString text = rtl::StringToAnsi(Source());
    if (text.size() > kShortStringMax) text.resize(kShortStringMax);
    // Records the length before the cut to 44, up to 255. A 60-byte text stores 60 here but only
    // its first 44 bytes after it, which is why SetVectorData limits the length again.
    VectorData[kVectorTextOffset] = static_cast<uint8_t>(text.size());
    std::memcpy(VectorData + kVectorTextOffset + 1, text.data(),
                std::min(text.size(), kVectorTextChars));
    return;
  }
  const int32_t levels = LevelCountOf(*this);
  // A definition may hold more levels than the form can carry; it is refused instead of being
  // stored with its last levels missing.
  if (levels > kQvlSortDefVectorLevels) throw EQvlEngine(kMsgTooManyIndexLevels, rtl::FormatArgs{});
  for (int32_t i = 0; i < levels; ++i) {
    const TQvlSortDefItem& item = Items[static_cast<size_t>(i)];
    const size_t at = kVectorEntrySize * static_cast<size_t>(i);
    // Field 3 gives 0x0003 ascending and 0x8003 descending. SetVectorData splits the word with the
    // same two masks, so both sides must change together.
    const uint16_t field = static_cast<uint16_t>(
        (item.FieldNo & kFieldNoMask) | (item.Descending ? kDescendingBit : 0));
    TmkMemory::WriteInt16(VectorData, at, static_cast<int16_t>(field));
    TmkMemory::WriteInt16(VectorData, at + 2, item.Size);
    VectorData[at + 4] = item.DataType;
  }
  if (levels < kQvlSortDefVectorLevels)
    VectorData[kVectorEntrySize * static_cast<size_t>(levels) + 4] = IsUnique ? kUniqueMark : 0;
}

void TQvlSortDef::SetVectorData(const uint8_t* VectorData,
                                const TQvlCreateIndexCalculationProc& CreateIndexCalculation,
                                int16_t Level) {
  // Leftovers of an earlier definition must go first, because the loop below fills only the levels
  // it finds. IsUnique is not reset: it keeps its value for a calculated index and for a plain one
  // with all ten levels, as neither form stores it.
  Clear();
  FSource.clear();
  if (TmkMemory::ReadInt16(VectorData, 0) == kCalculatedMark) {
    IsCalculated = true;
    LevelCount = 1;
    Items[0].Size = TmkMemory::ReadInt16(VectorData, 2);
    Items[0].DataType = VectorData[4];
    if (Items[0].Size < 0) throw EQvlEngine(kMsgInconsistentIndexDefinition, StringView(Name()));
    // Only 44 characters are stored whatever the length byte claims.
    const size_t length = std::min<size_t>(VectorData[kVectorTextOffset], kVectorTextChars);
    FSource = rtl::AnsiToString(std::string_view(
        reinterpret_cast<const char*>(VectorData + kVectorTextOffset + 1), length));
    // Without a callback the definition keeps the text alone, and Source() falls back to it.
    if (CreateIndexCalculation) FCalculation = CreateIndexCalculation(FSource, Level);
    return;
  }
  int32_t levels = 0;
  for (; levels < kQvlSortDefVectorLevels; ++levels) {
    const size_t at = kVectorEntrySize * static_cast<size_t>(levels);
    const uint16_t field = static_cast<uint16_t>(TmkMemory::ReadInt16(VectorData, at));
    // Field numbers start at 1, so 0 marks the end of the list; the direction bit is masked out
    // before the test.
    if ((field & kFieldNoMask) == 0) break;
    TQvlSortDefItem& item = Items[static_cast<size_t>(levels)];
    item.FieldNo = static_cast<int16_t>(field & kFieldNoMask);
    item.Descending = (field & kDescendingBit) != 0;
    item.Size = TmkMemory::ReadInt16(VectorData, at + 2);
    item.DataType = VectorData[at + 4];
    if (item.Size < 0) throw EQvlEngine(kMsgInconsistentIndexDefinition, StringView(Name()));
  }
  // Set only after the loop, so an exception for a negative size leaves the count at the 0 that
  // Clear gave it.
  LevelCount = static_cast<int16_t>(levels);
  if (levels < kQvlSortDefVectorLevels)
    IsUnique = VectorData[kVectorEntrySize * static_cast<size_t>(levels) + 4] == kUniqueMark;
}

// ---------------------------------------------------------------------------
// TQvlCheckDef

std::unique_ptr<TQvlNamedDef> TQvlCheckDef::Clone() const {
  // The condition is cloned because each definition owns its own; a missing condition stays
  // missing in the copy.
  return std::make_unique<TQvlCheckDef>(FName, FCondition ? FCondition->Clone() : nullptr);
}

// ---------------------------------------------------------------------------
// TQvlCandidateKeyDef

TQvlCandidateKeyDef::TQvlCandidateKeyDef(String Name, StringView Columns, bool IsPrimary)
    : TQvlNamedDef(std::move(Name)), FIsPrimary(IsPrimary) {
  // ExtractNextItem moves pos forward from call to call, starting at 1.
  int pos = 1;
  String item;
  while (ExtractNextItem(Columns, u',', 0, item, pos)) {
    // The "$" has to go before the brace test: "${Id}" becomes "{Id}" and then "Id", while "$Id"
    // is finished after this step. The last character of a braced item is dropped without a look
    // at what it is, and a lone "{" gives an empty name.
    if (!item.empty() && item.front() == u'$') item.erase(0, 1);
    if (!item.empty() && item.front() == u'{')
      item = item.size() >= 2 ? item.substr(1, item.size() - 2) : String();
    FColumnNames.push_back(item);
  }
}

std::unique_ptr<TQvlNamedDef> TQvlCandidateKeyDef::Clone() const {
  // The names are copied as a list, not passed through the constructor as text, since parsing
  // would strip a leading "$" or brace again and split a name that contains a comma.
  auto copy = std::make_unique<TQvlCandidateKeyDef>(FName, StringView(), FIsPrimary);
  copy->FColumnNames = FColumnNames;
  return copy;
}

const String& TQvlCandidateKeyDef::GetColumnName(int32_t Index) const {
  if (Index < 0 || Index >= ColumnCount()) RaiseListIndexError(Index);
  return FColumnNames[static_cast<size_t>(Index)];
}

// Gives the form the constructor unwraps: the names A and B become "${A},${B}". Without columns
// the text is empty.
String TQvlCandidateKeyDef::ColumnNamesQvl() const {
  String text;
  for (size_t i = 0; i < FColumnNames.size(); ++i) {
    if (i > 0) text += u',';
    text += u"${" + FColumnNames[i] + u"}";
  }
  return text;
}

String TQvlCandidateKeyDef::ColumnNamesStr() const {
  String text;
  for (size_t i = 0; i < FColumnNames.size(); ++i) {
    if (i > 0) text += u',';
    const String& name = FColumnNames[i];
    text += !name.empty() && name.front() == u'$' ? name.substr(1) : name;
  }
  return text;
}

void TQvlCandidateKeyDef::GetKeySpec(TQvlKeySpec& KeySpec) const {
  // The reset comes before the copies, and each copy stops one character short of its array, so
  // the last element keeps its reset value as the end of the text. Longer names or field lists are
  // cut without an error.
  KeySpec = TQvlKeySpec{};
  KeySpec.IsPrimaryKey = FIsPrimary;
  const size_t nameChars = std::min(FName.size(), TQvlKeySpec::kNameChars - 1);
  std::copy_n(FName.begin(), nameChars, KeySpec.Name);
  const String fields = ListToCommaText(FColumnNames);
  const size_t fieldChars = std::min(fields.size(), TQvlKeySpec::kFieldsChars - 1);
  std::copy_n(fields.begin(), fieldChars, KeySpec.Fields);
}

// ---------------------------------------------------------------------------
// Routines

bool SortDefHasField(const TQvlSortDef& SortDef, int32_t FieldNo) {
  // The key of a calculated index comes from an expression, so its levels say nothing about
  // fields, even if the expression uses the asked one.
  if (SortDef.IsCalculated) return false;
  for (int32_t i = 0; i < LevelCountOf(SortDef); ++i)
    if (SortDef.Items[static_cast<size_t>(i)].FieldNo == FieldNo) return true;
  return false;
}

// Names are not compared, so two differently named indexes can have the same layout. Uniqueness
// does count, unlike in Covers.
bool SameSortDefLayout(const TQvlSortDef& SortDef1, const TQvlSortDef& SortDef2) {
  if (SortDef1.IsVarSize != SortDef2.IsVarSize || SortDef1.IsCalculated != SortDef2.IsCalculated ||
      SortDef1.IsUnique != SortDef2.IsUnique || SortDef1.LevelCount != SortDef2.LevelCount)
    return false;
  // For calculated indexes the exact source text decides; key size, type code and the expression's
  // language are not looked at.
  if (SortDef1.IsCalculated) return SortDef1.Source() == SortDef2.Source();
  for (int32_t i = 0; i < LevelCountOf(SortDef1); ++i) {
    const TQvlSortDefItem& a = SortDef1.Items[static_cast<size_t>(i)];
    const TQvlSortDefItem& b = SortDef2.Items[static_cast<size_t>(i)];
    if (a.DataType != b.DataType || a.FieldNo != b.FieldNo || a.Size != b.Size ||
        a.Descending != b.Descending)
      return false;
  }
  return true;
}

// Full key length with each level at its maximum size: levels of 4 and 21 bytes give 25. The
// shorter parts of variable-size keys are measured by GetIndexFieldDataSize.
int32_t GetIndexKeySize(const TQvlSortDef& SortDef, int16_t TableLevel) {
  if (SortDef.IsCalculated) return TableLevel >= 6 ? SortDef.Items[0].Size : kOldCalculatedKeySize;
  int32_t size = 0;
  for (int32_t i = 0; i < LevelCountOf(SortDef); ++i)
    size += SortDef.Items[static_cast<size_t>(i)].Size;
  return size;
}

int32_t GetIndexInfoSize(const TQvlSortDef& SortDef, int16_t TableLevel) {
  return GetIndexKeySize(SortDef, TableLevel) + kQvlIndexEntryRefSize;
}

// Measures the key part that starts at P; LevelNo counts from 1. FieldSize is the column's size,
// not the level's, and decides how wide the length prefix of an ANSI string is. At level 6, a
// nullable 20-character String holding "Hello" takes 1 null byte + 1 length byte + 5 = 7 bytes.
int32_t GetIndexFieldDataSize(const uint8_t* P, const TQvlSortDef& SortDef, int32_t LevelNo,
                              bool HasNullByte, int16_t TableLevel, int32_t FieldSize) {
  if (LevelNo < 1 || LevelNo > kQvlMaxSortLevels) RaiseListIndexError(LevelNo);
  const TQvlSortDefItem& item = SortDef.Items[static_cast<size_t>(LevelNo - 1)];
  const bool wide = item.DataType == kCodeWideString;
  if (!SortDef.IsVarSize || (item.DataType != kCodeString && !wide)) return item.Size;
  const int32_t nullByte = HasNullByte ? 1 : 0;
  // From level 6 the null byte leads and a NULL key part is that byte alone.
  const uint8_t* value = P;
  // Below level 6 the length is read at P itself, yet the null byte is still added to the total at
  // the end.
  if (TableLevel >= 6 && HasNullByte) {
    if (P[0] == 0) return std::min<int32_t>(1, item.Size);
    ++value;
  }
  int32_t length = 0;
  if (wide) {
    // The prefix counts characters, not bytes: three characters take 2 + 2 * 3 = 8 bytes. The
    // unsigned cast keeps counts above 32767 from turning negative.
    length = 2 + 2 * int32_t{static_cast<uint16_t>(TmkMemory::ReadInt16(value, 0))};
  } else if (FieldSize < kTwoByteLengthFieldSize ||
             (FieldSize == kTwoByteLengthFieldSize && HasNullByte)) {
    // A nullable field of 257 bytes still belongs here: 255 characters, one length byte and one
    // null byte. Without a null byte the same size means 256 characters, which one length byte
    // cannot express.
    length = 1 + int32_t{value[0]};
  } else {
    length = 2 + int32_t{static_cast<uint16_t>(TmkMemory::ReadInt16(value, 0))};
  }
  // A level may be shorter than its column, so the result is capped at the bytes the level owns.
  return std::min<int32_t>(length + nullByte, item.Size);
}

void ClearIndexInfo(uint8_t* Entry, int32_t Size) {
  // The reference part at the start of the entry is kept and only the key after it is zeroed. The
  // test also prevents a negative difference from becoming a huge unsigned length.
  if (Size > kQvlIndexEntryRefSize)
    std::memset(Entry + kQvlIndexEntryRefSize, 0, static_cast<size_t>(Size - kQvlIndexEntryRefSize));
}

void CopyIndexInfo(uint8_t* Dest, const uint8_t* Source, int32_t Size) {
  // memmove allows source and destination to overlap, as when entries are shifted within one
  // buffer; a size of zero or less copies nothing.
  if (Size > 0) std::memmove(Dest, Source, static_cast<size_t>(Size));
}

}  // namespace engine
