// The result set relation: rows of record numbers filled from an execution
// plan, values composed on reading, live writes through the base table.
#include "engine/sql/plan/QvlResultSet.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <numeric>

#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QvlContextCalculation.h"
#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/sql/plan/QvlJoinPass.h"
#include "engine/sql/plan/QvlPlanPass.h"
#include "engine/sql/plan/QvlQueryExecPlan.h"
#include "engine/storage/base/QvlSorter.h"
#include "engine/storage/session/QvlServices.h"
#include "engine/storage/base/mkMemory.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/types/QvlRecordFields.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "platform/rtl/ScopeExit.h"

namespace engine {

namespace {

constexpr int16_t kNoRecord = -19;
constexpr int16_t kUnknownColumn = -10;
constexpr uint16_t kRightsWriting = 0x0007;  // read, write, delete
constexpr uint16_t kRightIndex = 0x0008;
constexpr uint16_t kRightExclusive = 0x0100;
constexpr int32_t kWorkInfoCount = 5;

bool IsTextType(int16_t ColumnType) { return ColumnType == kQvlTypeString || ColumnType == kQvlTypeWideString; }

bool IsLongType(int16_t ColumnType) {
  return ColumnType == kQvlTypeMemo || ColumnType == kQvlTypeBlob || ColumnType == kQvlTypeWideMemo;
}

// The text of an item of a sort order without its blanks.
String Trimmed(const String& Text) {
  const size_t first = Text.find_first_not_of(u' ');
  if (first == String::npos) return String();
  return Text.substr(first, Text.find_last_not_of(u' ') - first + 1);
}

bool ParseColumnNumber(const String& Text, int32_t Count, int16_t& ColumnNo) {
  int64_t number = 0;
  if (!platform::rtl::TryStrToInt64(Text, number)) return false;
  ColumnNo = number >= 1 && number <= Count ? static_cast<int16_t>(number) : kUnknownColumn;
  return true;
}


// Whether the base field of a result column can be written straight into
// the result record, as composing it through a value would: a text of its
// base column's very type, or an integer of its base column's code and
// width that may only add NULL to the base's values.
bool PlainFieldCopyable(int16_t Level, const TQvlColumnDef& Def, const TQvlColumnDef& Base) {
  const TQvlDataType* type = Def.DataType;
  const TQvlDataType* baseType = Base.DataType;
  if (type == nullptr || baseType == nullptr || type->Level() != Level || baseType->Level() != Level ||
      Def.HasNullByte() != type->HasNullByte() || Base.HasNullByte() != baseType->HasNullByte() ||
      type->Nullable() != type->HasNullByte() || baseType->Nullable() != baseType->HasNullByte() ||
      (baseType->Nullable() && !type->Nullable()))
    return false;
  const int16_t code = Def.ColumnType();
  if (code != Base.ColumnType() || (code != kQvlTypeString && code != kQvlTypeLongInt && code != kQvlTypeInt64))
    return false;
  const bool sameType = type == baseType && Def.Size == Base.Size;
  return code == kQvlTypeString ? sameType : Def.Size - Def.HasNullByte() == Base.Size - Base.HasNullByte();
}

// Writes a column PlainFieldCopyable allows from its base field's bytes
// Field (in a base record, or the same image in an index key); answers how
// many of the field's bytes may be non-zero after (the rest of the field is
// zero when it was zero before, or when Clear is set). A null clears the
// field when Clear is set; a value writes the whole field when it fills it
// (see PlainFieldFilled).
int32_t WritePlainField(uint8_t* RecBuffer, int16_t Level, const TQvlColumnDef& Def, const TQvlColumnDef& Base,
                        const uint8_t* Field, bool Clear = false) {
  const int16_t code = Def.ColumnType();
  const bool nullByte = Def.HasNullByte();
  const bool baseNullByte = Base.HasNullByte();
  bool assigned = false;
  int32_t extent = Def.Size;
  if (code == kQvlTypeString) {
    int32_t length = 0;
    const char* chars = nullptr;
    assigned = GetRecordAnsiStringPtr(Field, 0, Base.Size, nullByte, Level, length, chars);
    if (assigned) {
      WriteRecordAnsiString(RecBuffer, Def.Position, Def.Size, nullByte, Level,
                            std::string_view(chars, static_cast<size_t>(length)), false);
      // Null byte and length prefix (at most two bytes) before the
      // characters; a null byte after them ends the field.
      if (!nullByte || Level >= kQvlNullByteFirstLevel) extent = std::min<int32_t>(Def.Size, (nullByte ? 3 : 2) + length);
    }
  } else if (code == kQvlTypeLongInt) {
    int32_t value = 0;
    assigned = ReadRecordInt32(Field, 0, Base.Size, baseNullByte, Level, value);
    if (assigned) WriteRecordInt32(RecBuffer, Def.Position, Def.Size, nullByte, Level, value, false);
  } else {
    int64_t value = 0;
    assigned = ReadRecordInt64(Field, 0, Base.Size, baseNullByte, Level, value);
    if (assigned) WriteRecordInt64(RecBuffer, Def.Position, Def.Size, nullByte, Level, value, false);
  }
  if (!assigned) {
    if (Clear) std::memset(RecBuffer + Def.Position, 0, static_cast<size_t>(Def.Size));
    SetRecordFieldNull(RecBuffer, Def.Position, Def.Size, code, nullByte, Level);
    return 0;
  }
  return extent;
}

// Whether WritePlainField writes every byte of the field for a value: a
// text writes its characters and clears the rest of its room; an integer
// fills the field when it holds just the value and its null byte.
bool PlainFieldFilled(const TQvlColumnDef& Def) {
  const int32_t value = Def.Size - (Def.HasNullByte() ? 1 : 0);
  switch (Def.ColumnType()) {
    case kQvlTypeString: return value <= 0xFFFF + 2;
    case kQvlTypeLongInt: return value == 4;
    case kQvlTypeInt64: return value == 8;
    default: return false;
  }
}

}  // namespace

TQvlResultSet::TQvlResultSet(TQvlCatalog& Catalog, const String& Name)
    : TQvlRelation(Catalog.Services()),
      FCatalog(Catalog),
      FName(Name),
      FContext(std::make_unique<TQplContext>(nullptr, nullptr)),
      FIndexDef(&NoOrder()) {
  SetStdName(CalcStdTableName(Name));
}

void TQvlResultSet::SetName(const String& Name) {
  FName = Name;
  SetStdName(CalcStdTableName(Name));
}

const TQvlSortDef& TQvlResultSet::NoOrder() {
  static const TQvlSortDef none(u"");
  return none;
}

TQvlSortDef& TQvlResultSet::OwnOrder() {
  if (!FOwnIndexDef) FOwnIndexDef = std::make_unique<TQvlSortDef>(u"");
  FIndexDef = FOwnIndexDef.get();
  return *FOwnIndexDef;
}

TQvlResultSet::~TQvlResultSet() {
  if (FUsingRowList) Close();
  AttachDeletionHandler(false);
  // The calculations read through the context, accessors and variables.
  FColumnOrigins.clear();
}

// ---------------------------------------------------------------- schema and set-up

void TQvlResultSet::SetSchema(std::unique_ptr<TQvlColumnDefs> ColumnDefs, TQvlColumnOrigins ColumnOrigins) {
  for (int32_t i = 0; i < ColumnDefs->Count(); ++i) {
    const bool calculated = static_cast<size_t>(i) < ColumnOrigins.size() &&
                            ColumnOrigins[static_cast<size_t>(i)].Kind == TCursorColumnKind::qckCalculated;
    if (calculated && IsLongType(ColumnDefs->GetColumnDef(i)->ColumnType())) {
      throw EQvlEngine(kMsgNotAtTableLevel, platform::rtl::FormatArgs{FName, String(u"Calculated long column")});
    }
  }
  ColumnOrigins.resize(static_cast<size_t>(ColumnDefs->Count()));
  FTableLevel = ColumnDefs->Count() > 0 ? ColumnDefs->GetColumnDef(0)->DataType->Level() : int16_t{6};
  FColumnDefs = std::move(ColumnDefs);
  FColumnOrigins = std::move(ColumnOrigins);
  ColumnDefsChanged();
}

void TQvlResultSet::ColumnDefsChanged() {
  FComposeColumns.clear();
  TQvlRelation::ColumnDefsChanged();
  FColumnDefs->ColumnDefChanged();
}

void TQvlResultSet::ClearSchema() {
  FComposeColumns.clear();
  TQvlRelation::ClearSchema();
  FColumnOrigins.clear();
}

void TQvlResultSet::SetAccessors(std::shared_ptr<TQvlAccessorSet> Accessors) {
  AttachDeletionHandler(false);
  FComposeColumns.clear();
  FAccessors = std::move(Accessors);
  FContext->SetAccessors(FAccessors.get());
}

// Finds the rows a detached result held before its fill began, in their
// order, standing its accessors on each row's records in turn.
class TQvlResultSet::TKeptRowsPlan final : public IQvlQueryExecutionPlan {
 public:
  explicit TKeptRowsPlan(TQvlResultSet& Result) : R(Result) {}
  // The rows as they stand (a fill forgets them before it asks the plan).
  void Keep(const TQvlResultRows& Rows) {
    FWidth = Rows.Width();
    FNumbers.clear();
    FNumbers.reserve(static_cast<size_t>(Rows.Count()) * static_cast<size_t>(FWidth));
    for (int32_t r = 0; r < Rows.Count(); ++r) FNumbers.insert(FNumbers.end(), Rows.Row(r), Rows.Row(r) + FWidth);
  }
  void InitFromAdlModel(TQvlAdlModel&, TQvlAccessorSet*, const TQvlRltnIdxSet&) override {}
  TQvlAccessor* GetAccessor(TQvlRltnIdx RltnIdx) override {
    return R.FAccessors ? R.FAccessors->GetAccessor(RltnIdx) : nullptr;
  }
  void SetFixedRecord(TQvlRltnIdx, int32_t) override {}
  void Reset() override {
    FNext = 0;
    if (!R.FAccessors) return;
    for (int32_t i = 0; i < R.FAccessors->AccessorCount(); ++i)
      if (TQvlAccessor* accessor = R.FAccessors->GetAccessorAt(i)) R.RestoreAccessPath(*accessor);
  }
  bool FindNext() override {
    if (!R.FAccessors || FNext >= FNumbers.size()) return false;
    R.StandOnRow(&FNumbers[FNext], FWidth);
    FNext += static_cast<size_t>(FWidth);
    return true;
  }

 private:
  TQvlResultSet& R;
  int32_t FWidth = 1;
  std::vector<int32_t> FNumbers;
  size_t FNext = 0;
};

void TQvlResultSet::Detach() {
  FRowsInSortOrder = false;
  SettleAccessors();
  FPlan = std::make_unique<TKeptRowsPlan>(*this);
}

void TQvlResultSet::PrepareCalculations() {
  for (TQvlColumnOrigin& origin : FColumnOrigins) {
    auto* calculation = dynamic_cast<TQvlContextCalculation*>(origin.Calculation.get());
    if (calculation != nullptr)
      calculation->Prepare(TQvlPrepareOptions{TQvlPrepareOption::tpoCaseInsensitive}, FVariables.get());
  }
}

void TQvlResultSet::SetVariables(std::unique_ptr<TQvlSqlVariableList> Variables) { FVariables = std::move(Variables); }

void TQvlResultSet::SetQueryExecutionPlan(std::unique_ptr<IQvlQueryExecutionPlan> Plan) {
  FPlan = std::move(Plan);
  AttachDeletionHandler(true);
  FBaseRelations = FAccessors ? FAccessors->RltnIdxSet() : TQvlRltnIdxSet();
  FReadLockRelations = FBaseRelations;
}

void TQvlResultSet::UpdateVariableValues(const TQvlSqlVariableList& Variables) {
  if (!FVariables) return;
  for (int32_t i = 0; i < Variables.Count(); ++i) {
    const TQvlSqlVariable* source = Variables.GetVariable(i);
    if (TQvlSqlVariable* own = FVariables->FindVariable(source->Name())) own->SetValue(source->Value(), source->DataType());
  }
}

void TQvlResultSet::SetFullTextResult(TQvlRltnIdx RltnIdx, std::unique_ptr<TQvlFulltextResult> FullTextResult) {
  if (TQvlAccessor* accessor = FAccessors ? FAccessors->GetAccessor(RltnIdx) : nullptr) {
    accessor->AddFullTextResult(std::move(FullTextResult));
  }
}

bool TQvlResultSet::IsLive() { return !GetReadOnly() && FAccessors && FAccessors->AccessorCount() == 1; }

TQvlRelation* TQvlResultSet::GetPrimaryBaseRelation() const {
  TQvlAccessor* accessor = FAccessors ? FAccessors->PrimaryAccessor() : nullptr;
  return accessor != nullptr ? accessor->Relation() : nullptr;
}

// Its callers read the relation, or put the accessor on a record first.
TQvlAccessor& TQvlResultSet::PrimaryAccessor() const {
  RestoreAccessPaths();
  TQvlAccessor* accessor = FAccessors ? FAccessors->PrimaryAccessor() : nullptr;
  if (accessor == nullptr) throw CreateEngineError(kMsgNotSupported, {FName});
  return *accessor;
}

TQvlRelation& TQvlResultSet::Primary() const { return *PrimaryAccessor().Relation(); }

TQvlAccessor* TQvlResultSet::BaseAccessor(int32_t ColumnNo) const {
  if (ColumnNo < 1 || ColumnNo > GetColumnCount() || !FAccessors) return nullptr;
  if (FColumnOrigins[static_cast<size_t>(ColumnNo - 1)].Kind != TCursorColumnKind::qckData) return nullptr;
  return FAccessors->GetAccessor(GetColumnDef(ColumnNo).BaseRltnIdx);
}

TQvlRelation* TQvlResultSet::BaseRelationOf(int32_t ColumnNo) const {
  TQvlAccessor* accessor = BaseAccessor(ColumnNo);
  return accessor != nullptr ? accessor->Relation() : nullptr;
}

// ---------------------------------------------------------------- as a sub-query's result

const TQvlDataType* TQvlResultSet::SubResultColumnType(int16_t FieldNo) {
  return FieldNo >= 1 && FieldNo <= GetColumnCount() ? GetColumnDef(FieldNo).DataType : nullptr;
}

// A comparison probes the same rows many times (a binary search per outer
// row): each row is composed once and its record kept until the rows change.
void TQvlResultSet::ReadSubResultValue(int32_t RowNo, int16_t FieldNo, TQvlDataValue& Value) {
  const TQvlDataType* type = SubResultColumnType(FieldNo);
  if (type == nullptr) throw CreateEngineError(kMsgUnknownIdentifier, {platform::rtl::IntToStr(FieldNo)});
  const size_t size = static_cast<size_t>(std::max(GetRecordSize(), 1));
  if (RowNo < 1 || RowNo > RowCount()) {
    std::vector<uint8_t> record(size);
    ReadRecord(RowNo, record.data());
    GetValue(record.data(), FieldNo, Value, *type);
    return;
  }
  const auto row = static_cast<size_t>(RowNo - 1);
  if (FSubRecordsFilled.size() != static_cast<size_t>(RowCount())) {
    FSubRecordsFilled.assign(static_cast<size_t>(RowCount()), 0);
    FSubRecords.assign(static_cast<size_t>(RowCount()) * size, 0);
  }
  uint8_t* record = &FSubRecords[row * size];
  if (FSubRecordsFilled[row] == 0) {
    // A row whose composition failed is composed again on every read.
    if (ReadRecord(RowNo, record) >= 0) FSubRecordsFilled[row] = 1;
  }
  GetValue(record, FieldNo, Value, *type);
}

void TQvlResultSet::ForgetSubResultRecords() {
  FUnpositionedRow = 0;
  ++FSubResultVersion;
  FSubRecords.clear();
  FSubRecordsFilled.clear();
  ForgetRowImages();
  ForgetJoinImages();
}

// ---------------------------------------------------------------- row images

void TQvlResultSet::ForgetRowImages() {
  FRowImages.clear();
  FRowImageAt.clear();
  FRowImageStamps.clear();
}

std::vector<uint64_t> TQvlResultSet::DataChangeCounts() const {
  std::vector<uint64_t> counts;
  for (int32_t i = 0; FAccessors && i < FAccessors->AccessorCount(); ++i)
    counts.push_back(FAccessors->GetAccessorAt(i)->Relation()->DataChangeCount());
  return counts;
}

// Only rows whose columns are all data columns of the relations: their
// records depend on nothing but the base records.
bool TQvlResultSet::CanKeepRowImages() {
  FImageSegments.clear();
  FImageRecordSize = GetRecordSize();
  if (!FKeepRowImages || !FAccessors || FAccessors->AccessorCount() < 1 || GetColumnCount() == 0 ||
      FImageRecordSize <= 0)
    return false;
  for (int32_t i = 0; i < FAccessors->AccessorCount(); ++i) {
    const TQvlAccessor* accessor = FAccessors->GetAccessorAt(i);
    if (accessor == nullptr || accessor->Relation() == nullptr || accessor->Relation()->DataChangeCount() == 0)
      return false;
  }
  for (int32_t column = 1; column <= GetColumnCount(); ++column) {
    if (FColumnOrigins[static_cast<size_t>(column - 1)].Kind != TCursorColumnKind::qckData) return false;
    if (BaseAccessor(column) == nullptr) return false;
    const int32_t position = GetColumnDef(column).Position;
    if (position > 0 && position < FImageRecordSize) FImageSegments.push_back(position);
  }
  FImageSegments.push_back(0);
  std::sort(FImageSegments.begin(), FImageSegments.end());
  FImageSegments.erase(std::unique(FImageSegments.begin(), FImageSegments.end()), FImageSegments.end());
  FImageSegments.push_back(FImageRecordSize);
  for (size_t i = 0; i + 1 < FImageSegments.size(); ++i) {
    if (FImageSegments[i + 1] - FImageSegments[i] > 0xFFFF) return false;
  }
  return true;
}

namespace {
// A row image is a list of segments, each its length in two bytes (low
// first) and that many bytes; the bytes past it in its place of the record
// are zero.
uint8_t* PutImageSegment(uint8_t* Out, const uint8_t* Bytes, size_t Length) {
  Out[0] = static_cast<uint8_t>(Length & 0xFF);
  Out[1] = static_cast<uint8_t>(Length >> 8);
  if (Length > 0) std::memcpy(Out + 2, Bytes, Length);
  return Out + 2 + Length;
}
const uint8_t* TakeImageSegment(const uint8_t* Image, uint8_t* Dest) {
  const size_t length = size_t{Image[0]} | (size_t{Image[1]} << 8);
  if (length > 0) std::memcpy(Dest, Image + 2, length);
  return Image + 2 + length;
}
// The same, and zeros in the rest of the segment's Room (which holds its
// length, see PackRowImage and WritePlainRow).
const uint8_t* TakeImageSegment(const uint8_t* Image, uint8_t* Dest, size_t Room) {
  const size_t length = size_t{Image[0]} | (size_t{Image[1]} << 8);
  if (length < Room) std::memset(Dest + length, 0, Room - length);
  return TakeImageSegment(Image, Dest);
}
}  // namespace

void TQvlResultSet::PackRowImage(const uint8_t* Record, std::vector<uint8_t>& Images) const {
  // Room for the whole record first (reserved room: no move), cut to what
  // was written after.
  const size_t start = Images.size();
  Images.resize(start + FImageSegments.size() * 2 + static_cast<size_t>(FImageRecordSize));
  uint8_t* out = Images.data() + start;
  for (size_t i = 0; i + 1 < FImageSegments.size(); ++i) {
    const uint8_t* begin = Record + FImageSegments[i];
    const uint8_t* end = Record + FImageSegments[i + 1];
    while (end > begin && end[-1] == 0) --end;
    out = PutImageSegment(out, begin, static_cast<size_t>(end - begin));
  }
  Images.resize(static_cast<size_t>(out - Images.data()));
}

bool TQvlResultSet::PlainImageColumns(std::vector<TPlainImageColumn>& Columns) {
  Columns.clear();
  if (FImageSegments.size() < 2) return false;
  TQvlAccessor& accessor = PrimaryAccessor();
  TQvlRelation& base = *accessor.Relation();
  const int16_t level = Level();
  Columns.resize(FImageSegments.size() - 1);
  for (size_t i = 0; i + 1 < FImageSegments.size(); ++i) Columns[i].Room = FImageSegments[i + 1] - FImageSegments[i];
  for (int32_t column = 1; column <= GetColumnCount(); ++column) {
    const TQvlColumnDef& def = GetColumnDef(column);
    if (BaseAccessor(column) != &accessor || def.BaseFieldNo < 1 || def.BaseFieldNo > base.GetColumnCount()) return false;
    const TQvlColumnDef& baseDef = base.GetColumnDef(def.BaseFieldNo);
    if (!PlainFieldCopyable(level, def, baseDef)) return false;
    const auto at = std::find(FImageSegments.begin(), FImageSegments.end(), def.Position);
    if (at == FImageSegments.end() || at + 1 == FImageSegments.end()) return false;
    TPlainImageColumn& slot = Columns[static_cast<size_t>(at - FImageSegments.begin())];
    // Two columns at one place, or a field running into the next segment.
    if (slot.Def != nullptr || def.Size <= 0 || def.Size > slot.Room) return false;
    slot.Def = &def;
    slot.Base = &baseDef;
    slot.Filled = PlainFieldFilled(def);
  }
  return true;
}

void TQvlResultSet::WritePlainRow(const std::vector<TPlainImageColumn>& Columns, const uint8_t* BaseRecord,
                                  uint8_t* Record, std::vector<uint8_t>& Images) const {
  constexpr size_t kMaxSegments = 64;
  std::array<int32_t, kMaxSegments> extents;
  std::vector<int32_t> moreExtents;
  int32_t* extent = extents.data();
  if (Columns.size() > kMaxSegments) {
    moreExtents.resize(Columns.size());
    extent = moreExtents.data();
  }
  const int16_t level = FTableLevel;
  size_t total = 0;
  for (size_t i = 0; i < Columns.size(); ++i) {
    const TPlainImageColumn& column = Columns[i];
    int32_t written = 0;
    if (column.Def != nullptr) {
      // Bytes a value or a null does not write are cleared, as composing
      // the row clears the record.
      if (!column.Filled) std::memset(Record + column.Def->Position, 0, static_cast<size_t>(column.Def->Size));
      written = WritePlainField(Record, level, *column.Def, *column.Base, BaseRecord + column.Base->Position, true);
    }
    extent[i] = std::clamp(written, 0, column.Room);
    total += 2 + static_cast<size_t>(extent[i]);
  }
  const size_t start = Images.size();
  Images.resize(start + total);
  uint8_t* out = Images.data() + start;
  for (size_t i = 0; i < Columns.size(); ++i)
    out = PutImageSegment(out, Record + FImageSegments[i], static_cast<size_t>(extent[i]));
}

namespace {
// How many rows ahead a row read asks for the image it will need.
constexpr size_t kImagePrefetchDistance = 8;

// The read lock notices another process's changes, as reading the base
// record would; they move the count. While the table keeps the lock it
// took, a begin and end would only count (and might give the lock back and
// take it again for every row). A failed lock counts as a change: the row
// is then read from its base records.
bool UnchangedSince(TQvlRelation& Base, uint64_t Stamp) {
  if (Base.ReadLockKept()) return Base.DataChangeCount() == Stamp;
  if (Base.BeginRead(true) < 0) return false;
  const bool unchanged = Base.DataChangeCount() == Stamp;
  Base.EndRead();
  return unchanged;
}
}  // namespace

bool TQvlResultSet::ReadRowImage(int32_t RecNo, uint8_t* RecBuffer) {
  if (FRowImageAt.empty() || RecBuffer == nullptr || RecNo < 1 || RecNo > static_cast<int32_t>(FRowImageAt.size()))
    return false;
  bool unchanged = FRowImageStamps.size() == static_cast<size_t>(FAccessors->AccessorCount());
  for (size_t i = 0; i < FRowImageStamps.size() && unchanged; ++i)
    unchanged = UnchangedSince(*FAccessors->GetAccessorAt(static_cast<int32_t>(i))->Relation(), FRowImageStamps[i]);
  if (!unchanged) {
    ForgetRowImages();
    return false;
  }
  // The images lie in the order the rows were found, not in row order: a
  // reader going through the rows would wait for memory on every image, so
  // the image a few rows ahead is asked for now.
  const auto ahead = static_cast<size_t>(RecNo - 1) + kImagePrefetchDistance;
  if (ahead < FRowImageAt.size()) __builtin_prefetch(FRowImages.data() + FRowImageAt[ahead]);
  // The segments cover the record from 0 to its size: each is written
  // whole, with no clearing of the record before.
  const uint8_t* image = FRowImages.data() + FRowImageAt[static_cast<size_t>(RecNo - 1)];
  for (size_t i = 0; i + 1 < FImageSegments.size(); ++i)
    image = TakeImageSegment(image, RecBuffer + FImageSegments[i],
                             static_cast<size_t>(FImageSegments[i + 1] - FImageSegments[i]));
  return true;
}

// ---------------------------------------------------------------- join row images

void TQvlResultSet::ForgetJoinImages() {
  FJoinImages.Clear();
  FJoinImageAt.clear();
}

// Rows of two or more relations whose columns are all data columns that
// composing writes straight from their base fields: their records depend on
// nothing but the base records.
bool TQvlResultSet::CanKeepJoinImages() {
  FJoinImageColumns.clear();
  FJoinImageRoom = 0;
  const int32_t size = GetRecordSize();
  const int32_t sides = FAccessors ? FAccessors->AccessorCount() : 0;
  if (!FKeepRowImages || sides < 2 || FRows.Width() != sides || GetColumnCount() == 0 || size <= 0) return false;
  FJoinImageStamps.assign(static_cast<size_t>(sides), 0);
  for (size_t side = 0; side < FJoinImageStamps.size(); ++side) {
    TQvlAccessor* accessor = FAccessors->GetAccessorAt(static_cast<int32_t>(side));
    if (accessor == nullptr || accessor->Relation() == nullptr) return false;
    FJoinImageStamps[side] = accessor->Relation()->DataChangeCount();
    if (FJoinImageStamps[side] == 0) return false;
  }
  for (int32_t column = 1; column <= GetColumnCount(); ++column) {
    TQvlAccessor* accessor = BaseAccessor(column);
    if (accessor == nullptr) return false;
    size_t side = 0;
    while (side < FJoinImageStamps.size() && accessor != FAccessors->GetAccessorAt(static_cast<int32_t>(side))) ++side;
    if (side == FJoinImageStamps.size()) return false;
    const TQvlColumnDef& def = GetColumnDef(column);
    TQvlRelation& base = *accessor->Relation();
    if (def.BaseFieldNo < 1 || def.BaseFieldNo > base.GetColumnCount() || def.Size <= 0 ||
        def.Position < 0 || def.Position + def.Size > size)
      return false;
    const TQvlColumnDef& baseDef = base.GetColumnDef(def.BaseFieldNo);
    if (!PlainFieldCopyable(FTableLevel, def, baseDef)) return false;
    FJoinImageColumns.push_back(TJoinImageColumn{&def, &baseDef, side, PlainFieldFilled(def)});
    FJoinImageRoom += 2 + static_cast<size_t>(def.Size);
  }
  // The composed record, then room for one row's segments.
  FJoinImageRecordSize = static_cast<size_t>(size);
  FJoinImageRecord.assign(FJoinImageRecordSize + FJoinImageRoom, 0);
  FJoinImages.Start(FJoinImageRoom);
  return true;
}

bool TQvlResultSet::AppendJoinImage(std::span<const uint8_t* const> Records, std::span<const int32_t> Froms) {
  uint8_t* record = FJoinImageRecord.data();
  // The segments are put together apart and appended as written: room for
  // every whole field in the images themselves would be cleared for each
  // row only to be cut again.
  uint8_t* const begin = FJoinImageRecord.data() + FJoinImageRecordSize;
  uint8_t* out = begin;
  for (const TJoinImageColumn& column : FJoinImageColumns) {
    const TQvlColumnDef& def = *column.Def;
    uint8_t* field = record + def.Position;
    int32_t length = 0;
    // A side without a row leaves its fields zero, as composing does.
    if (const uint8_t* base = Records[column.Side]) {
      if (!column.Filled) std::memset(field, 0, static_cast<size_t>(def.Size));
      const int32_t at = column.Base->Position - (Froms.empty() ? 0 : Froms[column.Side]);
      length = WritePlainField(record, FTableLevel, def, *column.Base, base + at, true);
      length = length > 0 ? std::min<int32_t>(length, def.Size) : def.Size;
      while (length > 0 && field[length - 1] == 0) --length;
    }
    out = PutImageSegment(out, field, static_cast<size_t>(length));
  }
  // Images stop where the rows' memory ends: past it they would hold
  // what the rows' file spares.
  const auto bytes = static_cast<size_t>(out - begin);
  const size_t held = (FJoinImageAt.empty() ? 0 : FJoinImageAt.back()) + bytes + FJoinImageAt.size() * sizeof(uint32_t);
  if (FRows.Spilled() || held > FServices->Sorter().ResultRowBytes) return false;
  uint32_t place = 0;
  if (!FJoinImages.Append(begin, bytes, place)) return false;
  FJoinImageAt.push_back(place);
  return true;
}

bool TQvlResultSet::ReadJoinImage(int32_t RecNo, uint8_t* RecBuffer) {
  if (FJoinImageAt.empty() || RecBuffer == nullptr || RecNo < 1 || RecNo > static_cast<int32_t>(FJoinImageAt.size()) ||
      FJoinImageAt.size() != static_cast<size_t>(FRows.Count()))
    return false;
  bool unchanged = FJoinImageStamps.size() == static_cast<size_t>(FAccessors->AccessorCount());
  for (size_t side = 0; side < FJoinImageStamps.size() && unchanged; ++side)
    unchanged = UnchangedSince(*FAccessors->GetAccessorAt(static_cast<int32_t>(side))->Relation(),
                               FJoinImageStamps[side]);
  if (!unchanged) {
    ForgetJoinImages();
    return false;
  }
  std::memset(RecBuffer, 0, static_cast<size_t>(GetRecordSize()));
  const uint8_t* image = FJoinImages.At(FJoinImageAt[static_cast<size_t>(RecNo - 1)]);
  for (const TJoinImageColumn& column : FJoinImageColumns)
    image = TakeImageSegment(image, RecBuffer + column.Def->Position);
  return true;
}

void TQvlResultSet::KeepJoinImagesIf(bool Images) {
  for (size_t side = 0; side < FJoinImageStamps.size() && Images; ++side)
    Images = FAccessors->GetAccessorAt(static_cast<int32_t>(side))->Relation()->DataChangeCount() == FJoinImageStamps[side];
  if (!Images || FJoinImageAt.size() != static_cast<size_t>(FRows.Count())) ForgetJoinImages();
}

// The row list: every row of the pass as it comes. A join's rows keep
// their images, composed from the bytes of the relations' records the pass
// hands on: reading the result then goes to no base record again.
class TQvlResultSet::TRowList final : public TQvlRowSink {
 public:
  explicit TRowList(TQvlResultSet& Result) : R(Result) {}

  void Needs(TQvlPassNeeds& Needs) override {
    R.ForgetJoinImages();
    FImages = R.CanKeepJoinImages();
    for (size_t i = 0; i < R.FJoinImageColumns.size() && FImages; ++i) {
      const TJoinImageColumn& column = R.FJoinImageColumns[i];
      Needs.Add(static_cast<int32_t>(column.Side), column.Def->BaseFieldNo);
    }
    FRecords.assign(FImages ? R.FJoinImageStamps.size() : 0, nullptr);
    FFroms.assign(FRecords.size(), 0);
    FRead.assign(FRecords.size(), false);
    for (size_t i = 0; i < R.FJoinImageColumns.size() && FImages; ++i) FRead[R.FJoinImageColumns[i].Side] = true;
  }

  bool Take(const TQvlRowBatch& Batch) override {
    for (size_t side = 0; side < FFroms.size(); ++side) {
      const TQvlSlotFormat& format = Batch.Format(static_cast<int32_t>(side));
      // Images are composed from whole fields of the records.
      if (format.Bytes == TQvlSlotBytes::Entry) FImages = false;
      FFroms[side] = format.From;
    }
    for (int32_t i = 0; i < Batch.Count(); ++i) {
      const int32_t* row = Batch.Row(i);
      R.FRows.Append(row);
      for (size_t side = 0; side < FRecords.size() && FImages; ++side) {
        // A side without a row (of an outer join) leaves its fields zero.
        const bool read = FRead[side] && row[side] > 0;
        FRecords[side] = read ? Batch.Bytes(i, static_cast<int32_t>(side)) : nullptr;
        FImages = !read || FRecords[side] != nullptr;
      }
      if (FImages) FImages = R.AppendJoinImage(FRecords, FFroms);
      if (R.FTopCount > 0 && R.FRows.Count() >= R.FTopCount) return false;
    }
    return true;
  }

  void Finish() { R.KeepJoinImagesIf(FImages); }

 private:
  TQvlResultSet& R;
  bool FImages = false;
  std::vector<const uint8_t*> FRecords;
  std::vector<int32_t> FFroms;
  // Per relation, whether a column reads its record.
  std::vector<bool> FRead;
};

// ---------------------------------------------------------------- own data

int32_t TQvlResultSet::GetRecordSize() {
  const int32_t count = GetColumnCount();
  if (count == 0) return 0;
  const TQvlColumnDef& last = GetColumnDef(count);
  return last.Position + last.Size;
}

bool TQvlResultSet::GetExclusive() { return (FRights & kRightExclusive) != 0; }

bool TQvlResultSet::GetReadOnly() { return (FRights & kRightsWriting) == 0; }

int16_t TQvlResultSet::DoOpen(bool /*Force*/) {
  AllocRecBuffer(std::max(GetRecordSize(), 1));
  FUsingRowList = true;
  return 0;
}

int16_t TQvlResultSet::DoClose() {
  RestoreAccessPaths();
  if (FUsingRowList) DeleteObsoleteIndexes();
  FRows.Clear();
  FSnapshot = TSnapshot{};
  ForgetSubResultRecords();
  FUsingRowList = false;
  return TQvlRelation::DoClose();
}

// ---------------------------------------------------------------- rows

int32_t TQvlResultSet::GetFirstRecordNo() { return RowCount() > 0 ? 1 : kNoRecord; }

int32_t TQvlResultSet::GetLastRecordNo() { return RowCount() > 0 ? RowCount() : kNoRecord; }

int32_t TQvlResultSet::GetNextRecordNo(int32_t RecNo) {
  return RecNo < RowCount() ? std::max(RecNo + 1, 1) : kNoRecord;
}

int32_t TQvlResultSet::GetPrevRecordNo(int32_t RecNo) {
  return RecNo >= 2 && RowCount() > 0 ? std::min(RecNo - 1, RowCount()) : kNoRecord;
}

const int32_t* TQvlResultSet::RowNumbers(int32_t RecNo) const {
  if (!FSnapshot.Kept) return FRows.Row(RecNo - 1);
  return &FSnapshot.Numbers[static_cast<size_t>(RecNo - 1) * static_cast<size_t>(FRows.Width())];
}

int16_t TQvlResultSet::PositionAccessors(int32_t RecNo) const {
  if (RecNo < 1 || RecNo > RowCount() || !FAccessors) return kNoRecord;
  RestoreAccessPaths();
  FUnpositionedRow = 0;
  const int16_t rc = StandOnRow(RowNumbers(RecNo), FRows.Width());
  // A row names a record its relation does not hold (an index entry's,
  // kept unread by a pass under key reads): reading it is an error, never
  // the values of another record.
  if (rc == kQvlNoRecord) return FServices->SetLastError(kMsgRecordNotFound, {});
  return rc;
}

int16_t TQvlResultSet::StandOnRow(const int32_t* Numbers, int32_t Width) const {
  const int32_t width = std::min(Width, FAccessors->AccessorCount());
  int16_t result = 0;
  for (int32_t i = 0; i < width; ++i) {
    TQvlAccessor* accessor = FAccessors->GetAccessorAt(i);
    if (accessor == nullptr) continue;
    if (Numbers[i] > 0) {
      if (const int16_t rc = accessor->GotoRecord(Numbers[i]); rc < 0 && result == 0) result = rc;
    } else {
      accessor->ToBoT();
    }
  }
  return result;
}

bool TQvlResultSet::PositionOnRow(int32_t RecNo) {
  for (const TQvlColumnOrigin& origin : FColumnOrigins) {
    if (origin.Kind == TCursorColumnKind::qckCalculated) return false;
  }
  return PositionAccessors(RecNo) >= 0;
}

// A row with an image (only data columns, no grouping reading the base
// records through the accessors) is read without going to its base records.
int16_t TQvlResultSet::ReadRecord(int32_t RecNo, uint8_t* RecBuffer) {
  if (RecNo < 1 || RecNo > RowCount() || !FAccessors) return kNoRecord;
  if (FSnapshot.Kept) {
    if (RecBuffer != nullptr)
      std::memcpy(RecBuffer, &FSnapshot.Records[static_cast<size_t>(RecNo - 1) * FSnapshot.RecordSize],
                  FSnapshot.RecordSize);
    FUnpositionedRow = RecNo;
    return 0;
  }
  if (ReadRowImage(RecNo, RecBuffer) || ReadJoinImage(RecNo, RecBuffer)) {
    FUnpositionedRow = RecNo;
    return 0;
  }
  const int16_t positioned = PositionAccessors(RecNo);
  if (positioned < 0) return positioned;
  return ComposeRow(RecBuffer);
}

void TQvlResultSet::SettleAccessors() const {
  RestoreAccessPaths();
  if (FUnpositionedRow > 0) PositionAccessors(FUnpositionedRow);
}

int16_t TQvlResultSet::InitRecord(uint8_t* RecBuffer, bool Preset) {
  SettleAccessors();
  if (FAccessors) {
    for (int32_t i = 0; i < FAccessors->AccessorCount(); ++i) {
      if (TQvlAccessor* accessor = FAccessors->GetAccessorAt(i)) accessor->InitRecord(Preset);
    }
  }
  return ComposeRow(RecBuffer);
}

int16_t TQvlResultSet::ComposeRow(uint8_t* RecBuffer) {
  // A result without columns (all aggregated) has no record bytes.
  if (RecBuffer != nullptr) std::memset(RecBuffer, 0, static_cast<size_t>(GetRecordSize()));
  int16_t result = 0;
  for (int32_t column = 1; column <= GetColumnCount(); ++column) {
    int16_t step = 0;
    switch (FColumnOrigins[static_cast<size_t>(column - 1)].Kind) {
      case TCursorColumnKind::qckData: step = ComposeData(RecBuffer, column); break;
      case TCursorColumnKind::qckCalculated: step = ComposeCalculated(RecBuffer, column); break;
      case TCursorColumnKind::qckAggregate: break;
    }
    if (step < 0 && result >= 0) result = step;
  }
  return result;
}

void TQvlResultSet::ComposeColumns(uint8_t* RecBuffer, const std::vector<int32_t>& Columns) {
  std::memset(RecBuffer, 0, static_cast<size_t>(GetRecordSize()));
  for (const int32_t column : Columns) {
    switch (FColumnOrigins[static_cast<size_t>(column - 1)].Kind) {
      case TCursorColumnKind::qckData: ComposeData(RecBuffer, column); break;
      case TCursorColumnKind::qckCalculated: ComposeCalculated(RecBuffer, column); break;
      case TCursorColumnKind::qckAggregate: break;
    }
  }
}

const TQvlResultSet::TComposeColumn& TQvlResultSet::ComposeColumn(int32_t ColumnNo) {
  if (FComposeColumns.size() != static_cast<size_t>(GetColumnCount())) {
    FComposeColumns.assign(static_cast<size_t>(GetColumnCount()), TComposeColumn{});
    for (int32_t column = 1; column <= GetColumnCount(); ++column) {
      TComposeColumn& way = FComposeColumns[static_cast<size_t>(column - 1)];
      way.Accessor = BaseAccessor(column);
      if (way.Accessor == nullptr) continue;
      way.Def = &GetColumnDef(column);
      way.Base = &way.Accessor->Relation()->GetColumnDef(way.Def->BaseFieldNo);
      const int16_t baseType = way.Base->ColumnType();
      if (IsLongType(baseType) || (baseType == kQvlTypeRecordId && way.Def->ColumnType() == kQvlTypeLongInt)) {
        way.Way = TComposeWay::Raw;
      } else {
        way.Way = PlainFieldCopyable(Level(), *way.Def, *way.Base) ? TComposeWay::Plain : TComposeWay::Value;
      }
    }
  }
  return FComposeColumns[static_cast<size_t>(ColumnNo - 1)];
}

int16_t TQvlResultSet::ComposeData(uint8_t* RecBuffer, int32_t ColumnNo) {
  if (ColumnNo < 1 || ColumnNo > GetColumnCount()) return 0;
  const TComposeColumn& column = ComposeColumn(ColumnNo);
  TQvlAccessor* accessor = column.Accessor;
  if (accessor == nullptr || accessor->RecordNo() <= 0) return 0;
  const TQvlColumnDef& def = *column.Def;
  const TQvlColumnDef& base = *column.Base;
  if (column.Way == TComposeWay::Raw) {
    // The stored reference or number itself.
    const uint8_t* record = accessor->RecordPtr();
    std::memcpy(RecBuffer + def.Position, record + base.Position, static_cast<size_t>(std::min(def.Size, base.Size)));
    return 0;
  }
  // A column an index path holds as a whole field image is read from the
  // key; one whose bytes cannot be had takes the general way.
  if (column.Way == TComposeWay::Plain) {
    if (const uint8_t* field = accessor->CurrentFieldBytesAt(def.BaseFieldNo, base.Position)) {
      WritePlainField(RecBuffer, FTableLevel, def, base, field);
      return 0;
    }
  }
  TQvlOwnedValue value(*def.DataType);
  accessor->GetValue(def.BaseFieldNo, value.Value(), *def.DataType);
  return SetValue(RecBuffer, static_cast<int16_t>(ColumnNo), value.Value(), *def.DataType);
}

int16_t TQvlResultSet::ComposeCalculated(uint8_t* RecBuffer, int32_t ColumnNo) {
  TQvlCalculation* calc = FColumnOrigins[static_cast<size_t>(ColumnNo - 1)].Calculation.get();
  if (calc == nullptr || calc->ResultType() == nullptr) return 0;
  const TQvlDataType& type = *calc->ResultType();
  TQvlOwnedValue value(type);
  // Any failure leaves the field null and becomes the row's error, so that
  // no reader of the result is ended by it; or it is raised to the reader.
  try {
    calc->Calculate(value.Value());
    CheckTextFits(GetColumnDef(ColumnNo).DataType, value.Value(), &type);
  } catch (const EQvlEngine& e) {
    if (FRaiseCalculationErrors) throw;
    return FServices->SetLastError(e);
  } catch (const platform::rtl::Exception& e) {
    if (FRaiseCalculationErrors) throw EQvlEngine(kMsgUnknownError, {e.Message()});
    return FServices->SetLastError(kMsgUnknownError, {e.Message()});
  } catch (const std::exception& e) {
    if (FRaiseCalculationErrors) throw EQvlEngine(kMsgUnknownError, {platform::rtl::Utf8ToString(e.what())});
    return FServices->SetLastError(kMsgUnknownError, {platform::rtl::Utf8ToString(e.what())});
  }
  return SetValue(RecBuffer, static_cast<int16_t>(ColumnNo), value.Value(), type);
}

void TQvlResultSet::AppendCurrentRow(std::vector<int32_t>& Numbers) const {
  for (int32_t i = 0; i < FRows.Width(); ++i) {
    TQvlAccessor* accessor = FAccessors ? FAccessors->GetAccessorAt(i) : nullptr;
    Numbers.push_back(accessor != nullptr ? accessor->RecordNo() : 0);
  }
}

// ---------------------------------------------------------------- filling

void TQvlResultSet::ForgetRows() {
  FSnapshot = TSnapshot{};
  FFilledCounts.clear();
  FRows.SetMemoryBound(FServices->Sorter().ResultRowBytes);
  FRows.Reset(FAccessors ? FAccessors->AccessorCount() : 1);
  FRowGroups.clear();
  ForgetSubResultRecords();
  FComposeColumns.clear();
}

// ---------------------------------------------------------------- snapshot

void TQvlResultSet::KeepSnapshotIfShared() {
  FSnapshot = TSnapshot{};
  if (!FUsingRowList || !FAccessors || GetRecordSize() <= 0) return;
  bool shared = false;
  for (int32_t i = 0; i < FAccessors->AccessorCount(); ++i) {
    TQvlAccessor* accessor = FAccessors->GetAccessorAt(i);
    if (accessor == nullptr || accessor->Relation() == nullptr) continue;
    TQvlRelation& base = *accessor->Relation();
    // Under this session's write lock nobody else changes the relation
    // before the statement that uses the rows ends.
    if (base.CountWriteLocks() > 0) return;
    shared = base.SharedWithOthers() || shared;
  }
  if (!shared) return;
  const int32_t rows = FRows.Count();
  const size_t size = static_cast<size_t>(GetRecordSize());
  const size_t width = static_cast<size_t>(FRows.Width());
  const size_t bound = FServices->Sorter().ResultRowBytes;
  if (static_cast<size_t>(rows) * (size + width * sizeof(int32_t)) > bound) return;
  // The fill gave its locks back: another session may have changed the
  // relations since. Under the locks again, rows found on a state that is
  // gone are not kept as that state.
  if (FFilledCounts.empty() || WaitRead() < 0) return;
  const platform::rtl::TScopeExit unlock([this] { EndRead(); });
  if (DataChangeCounts() != FFilledCounts) return;
  TSnapshot snapshot;
  snapshot.RecordSize = size;
  snapshot.Records.assign(static_cast<size_t>(rows) * size, 0);
  snapshot.Numbers.reserve(static_cast<size_t>(rows) * width);
  for (int32_t r = 1; r <= rows; ++r) {
    const int32_t* numbers = FRows.Row(r - 1);
    snapshot.Numbers.insert(snapshot.Numbers.end(), numbers, numbers + width);
  }
  std::swap(FSnapshot, snapshot);
  // Composed as a read composes them, long values included, while the
  // locks keep every other session out.
  for (int32_t r = 1; r <= rows; ++r) {
    uint8_t* record = &FSnapshot.Records[static_cast<size_t>(r - 1) * size];
    if (ReadRecord(r, record) < 0) {
      FSnapshot = TSnapshot{};
      return;
    }
    KeepLongValues(record);
    if (FSnapshot.LongBytes + static_cast<size_t>(rows) * size > bound) {
      FSnapshot = TSnapshot{};
      return;
    }
  }
  FSnapshot.Rows = rows;
  FSnapshot.Kept = true;
}

void TQvlResultSet::KeepLongValues(const uint8_t* Record) {
  for (int32_t column = 1; column <= GetColumnCount(); ++column) {
    if (FColumnOrigins[static_cast<size_t>(column - 1)].Kind != TCursorColumnKind::qckData) continue;
    const int16_t type = GetColumnDef(column).ColumnType();
    if (!IsLongType(type)) continue;
    TQvlRelation* base = BaseRelationOf(column);
    if (base == nullptr) continue;
    const auto fieldNo = static_cast<int16_t>(column);
    int32_t block = 0;
    GetBlockIdx(Record, fieldNo, block);
    if (block <= 0) continue;
    const uint64_t key = LongValueKey(fieldNo, block);
    const int16_t baseField = GetColumnDef(column).BaseFieldNo;
    if (type == kQvlTypeWideMemo) {
      if (FSnapshot.Texts.count(key) != 0) continue;
      String text;
      if (base->ReadBlobDataWide(baseField, block, text) < 0) continue;
      FSnapshot.LongBytes += text.size() * 2;
      FSnapshot.Texts.emplace(key, std::move(text));
    } else {
      if (FSnapshot.Bytes.count(key) != 0) continue;
      AnsiString bytes;
      const int16_t rc = type == kQvlTypeMemo ? base->ReadMemoString(baseField, block, -1, false, bytes)
                                              : base->ReadBlobData(baseField, block, bytes);
      if (rc < 0) continue;
      FSnapshot.LongBytes += bytes.size();
      FSnapshot.Bytes.emplace(key, std::move(bytes));
    }
  }
}

const AnsiString* TQvlResultSet::KeptBytes(int16_t FieldNo, int32_t BlockIdx) const {
  if (!FSnapshot.Kept) return nullptr;
  const auto it = FSnapshot.Bytes.find(LongValueKey(FieldNo, BlockIdx));
  return it != FSnapshot.Bytes.end() ? &it->second : nullptr;
}

const String* TQvlResultSet::KeptText(int16_t FieldNo, int32_t BlockIdx) const {
  if (!FSnapshot.Kept) return nullptr;
  const auto it = FSnapshot.Texts.find(LongValueKey(FieldNo, BlockIdx));
  return it != FSnapshot.Texts.end() ? &it->second : nullptr;
}

void TQvlResultSet::RecomposeSnapshotRow(int32_t RecNo) {
  if (!FSnapshot.Kept || RecNo < 1 || RecNo > FSnapshot.Rows) return;
  uint8_t* record = &FSnapshot.Records[static_cast<size_t>(RecNo - 1) * FSnapshot.RecordSize];
  if (PositionAccessors(RecNo) >= 0 && ComposeRow(record) >= 0) KeepLongValues(record);
}

void TQvlResultSet::RowsFilled() {
  const bool single = FAccessors && FAccessors->AccessorCount() == 1;
  FRights = static_cast<uint16_t>((single ? Primary().Rights() : 0) | kRightIndex);
  FUsingRowList = true;
}

int16_t TQvlResultSet::Recalc(TQvlRowGrouping* Grouping) {
  if (auto* kept = dynamic_cast<TKeptRowsPlan*>(FPlan.get())) kept->Keep(FRows);
  ForgetRows();
  FKeepRowImages = Grouping == nullptr;
  int16_t result = 0;
  const int16_t locked = WaitRead();
  if (locked < 0) return locked;
  // Whatever a fill raises (a sub-query's failure among it), the locks go.
  const platform::rtl::TScopeExit finish([this] { FinishRecalc(); });
  TakeOverAccessPaths();
  try {
    const bool sorted = FIndexDef->LevelCount > 0 && !FRowsInSortOrder;
    if (GroupingTook(Grouping, sorted)) {
      // The grouping kept its rows.
    } else if (!sorted) {
      result = FillRows();
    } else if (!FillGroupRows(Grouping)) {
      result = FillSortedRows();
    }
    if (result >= 0) RowsFilled();
  } catch (const EQvlEngine& e) {
    FServices->SetLastError(e);
    result = static_cast<int16_t>(-e.Code());
  }
  return result;
}

int16_t TQvlResultSet::RecalcFirstRow() {
  ForgetRows();
  int16_t result = 0;
  TakeOverAccessPaths();
  try {
    if (FPlan) {
      FPlan->Reset();
      if (FPlan->FindNext()) {
        std::vector<int32_t>& numbers = FFirstRowNumbers;
        numbers.clear();
        AppendCurrentRow(numbers);
        FRows.Append(numbers.data());
      }
    }
    RowsFilled();
  } catch (const EQvlEngine& e) {
    FServices->SetLastError(e);
    result = static_cast<int16_t>(-e.Code());
  }
  FAccessPathsKept = FAccessors != nullptr;
  return result;
}

TQvlIndexNo TQvlResultSet::IndexInSortOrder() {
  const TQvlSortDef& order = *FIndexDef;
  if (!FAccessors || FAccessors->AccessorCount() != 1 || FAccessors->GetAccessorAt(0) == nullptr ||
      order.LevelCount < 1 || order.IsCalculated || order.Calculation() != nullptr)
    return -1;
  TQvlAccessor& accessor = PrimaryAccessor();
  TQvlRelation& base = *accessor.Relation();
  // The same levels over the base relation's columns.
  TQvlSortDef wanted(String(u"order"));
  wanted.LevelCount = order.LevelCount;
  for (size_t level = 0; level < static_cast<size_t>(order.LevelCount); ++level) {
    const TQvlSortDefItem& item = order.Items[level];
    if (item.FieldNo < 1 || item.FieldNo > GetColumnCount() ||
        FColumnOrigins[static_cast<size_t>(item.FieldNo - 1)].Kind != TCursorColumnKind::qckData ||
        BaseAccessor(item.FieldNo) != &accessor)
      return -1;
    const TQvlColumnDef& def = GetColumnDef(item.FieldNo);
    if (def.BaseFieldNo < 1 || def.BaseFieldNo > base.GetColumnCount()) return -1;
    wanted.Items[level] = item;
    wanted.Items[level].FieldNo = def.BaseFieldNo;
  }
  // Only an index of exactly these levels gives equal keys in record
  // order, as the sort does: further levels, or walking an index of the
  // opposite directions backwards, would order them otherwise. A level of
  // another type, or holding only a text's beginning, orders otherwise too.
  const auto same = [&wanted](const TQvlSortDef& Held) {
    if (Held.IsCalculated || Held.Calculation() != nullptr || Held.LevelCount != wanted.LevelCount) return false;
    for (size_t level = 0; level < static_cast<size_t>(wanted.LevelCount); ++level) {
      const TQvlSortDefItem& held = Held.Items[level];
      const TQvlSortDefItem& asked = wanted.Items[level];
      if (held.FieldNo != asked.FieldNo || held.Descending != asked.Descending || held.DataType != asked.DataType ||
          held.Size != asked.Size)
        return false;
    }
    return true;
  };
  for (int16_t n = base.FirstIndexNo(); n >= 0 && n <= base.LastIndexNo(); ++n) {
    const auto indexNo = static_cast<TQvlIndexNo>(n);
    if (base.GetIndexFile(indexNo) == nullptr || !base.CheckIndexOpen(indexNo, false)) continue;
    const TQvlIndexFile* file = base.GetIndexFile(indexNo);
    if (file != nullptr && file->IndexDef() != nullptr && same(*file->IndexDef())) return indexNo;
  }
  return -1;
}

TQvlPlanPass TQvlResultSet::PlanPass() { return TQvlPlanPass(*FPlan, FAccessors.get(), FPassRoom); }

bool TQvlResultSet::GroupingTook(TQvlRowGrouping* Grouping, bool Sorted) {
  if (Grouping == nullptr || !FPlan || FTopCount > 0) return false;
  if (!Grouping->TakePass(PlanPass(), FRows, Sorted)) {
    FRows.Reset(FRows.Width());
    return false;
  }
  FRowGroups.resize(static_cast<size_t>(FRows.Count()));
  std::iota(FRowGroups.begin(), FRowGroups.end(), 0);
  return true;
}

int16_t TQvlResultSet::FillRows() {
  if (!FPlan) return 0;
  TRowList list(*this);
  PlanPass().Drain(list, FTopCount);
  list.Finish();
  return 0;
}

// ---------------------------------------------------------------- the sorted fill

// The rows the plan finds are kept by place: their record numbers and,
// where they keep images, their images. Their keys are kept only for a run
// of rows at a time: each run is sorted while its keys are at hand and its
// rows are put in that order; the sorted runs are then merged, each run's
// head key made again from its row's image, so that the keys of all rows
// are never kept at once; the last run's keys are still at hand and serve
// as they are. Rows without images (joins, calculated columns) could only
// make their keys again by reading their base records once more, at
// random: they keep their keys and sort in one run, and so do the rows
// after images had to be given up. Keys are byte strings (memcmp order)
// where the sort levels allow it and the rows keep images, index entries
// otherwise; both orders are the sort order, and both end in the row's
// place, so that equal keys keep the order the plan found the rows in.
class TQvlResultSet::TSortedFill final : public TQvlRowSink {
 public:
  explicit TSortedFill(TQvlResultSet& Result);
  TSortedFill(const TSortedFill&) = delete;
  TSortedFill& operator=(const TSortedFill&) = delete;
  void Fill();

  // Rows handed on with the bytes of their records make their images from
  // them: one relation's plain columns, or a join's columns that are all
  // plain base fields; other rows are placed and composed.
  void Needs(TQvlPassNeeds& Needs) override;
  bool Take(const TQvlRowBatch& Batch) override;

 private:
  static constexpr size_t kMaxImageBytes = std::numeric_limits<int32_t>::max();

  void Reserve(int32_t Guess);
  // The current row's record, as far as its key needs it, and its image.
  void TakeRow();
  // No more images: the current run's keys become entries (while its
  // images are at hand) and it becomes the last run; the images of the
  // runs before stay for their keys.
  void DropImages();
  void AddKey(size_t Place);
  // Keys the row just kept and sorts the run once it is full.
  void AddRow();
  // Row I of Batch from the bytes of its records; false when they cannot
  // make its image (the pass is taken again, its rows placed).
  bool TakeBytes(const TQvlRowBatch& Batch, int32_t I);
  // Forgets the rows kept and resets the plan, for its own pass.
  void Restart();
  void AddEntry(size_t Place, const uint8_t* Record);
  // Byte keys stop at a text that has none (a character weighing nothing):
  // the keys of the current run's rows before End become entries, and so
  // do all later ones.
  void SwitchToEntries(size_t End);
  // Row Place's record, as far as its key needs it, from its image.
  const uint8_t* RecordOf(size_t Place);
  // Sorts the current run and puts its rows (numbers and image places) in
  // that order; Last keeps its sorted keys for the merge.
  void SortRun(bool Last);
  // The first Rows rows of the sorted runs into the result, in key order.
  void Merge(int32_t Rows);
  void Append(size_t Place);

  TQvlResultSet& R;
  const TQvlSortDef& FDef;
  TQvlSorter& FSorter;
  const int32_t FWidth;
  // The key reads only its levels' columns: the others are not composed.
  std::vector<int32_t> FKeyColumns;
  // The image segments a key reads (all where a level starts none).
  std::vector<size_t> FKeySegments;
  bool FImages = false;
  std::vector<uint64_t> FStamps;
  bool FPlain = false;
  std::vector<TPlainImageColumn> FPlainColumns;
  TQvlAccessor* FPrimary = nullptr;
  bool FByteKeys = false;
  TByteKeyLayout FLayout;
  size_t FEntrySize = 0;
  size_t FRunRows = std::numeric_limits<size_t>::max();
  std::vector<uint8_t> FRecord;
  std::vector<uint8_t> FKeyRecord;
  std::vector<uint8_t> FKey;
  // Per place: the row's record numbers and its image's start.
  TQvlBorrowedBuffer<int32_t> FPending;
  TQvlBorrowedBuffer<int32_t> FImageAt;
  // The current run's keys: byte keys as items, entries by offset.
  TQvlBorrowedBuffer<uint8_t> FKeys;
  TQvlBorrowedBuffer<TQvlImageItem> FItems;
  TQvlBorrowedBuffer<size_t> FOffsets;
  // Rows kept by place; the current run starts at FRunStart, the sorted
  // runs before it at FRuns.
  size_t FCount = 0;
  size_t FRunStart = 0;
  std::vector<size_t> FRuns;
  std::vector<int32_t> FScratch;
  // The last run's sorted keys (offset in FKeys, length compared) when it
  // was kept for the merge.
  std::vector<std::pair<size_t, size_t>> FLastKeys;
  bool FLastKept = false;
  bool FKeepImages = false;
  // A join's columns, composed from the bytes handed on (empty: none are).
  std::vector<TJoinImageColumn> FJoinColumns;
  // The pass is taken again with its rows placed (see TakeBytes).
  bool FRetake = false;
  bool FPlaced = false;
  // The rows come placed or are placed here (no bytes asked for).
  bool FAskedPlaced = true;
};

TQvlResultSet::TSortedFill::TSortedFill(TQvlResultSet& Result)
    : R(Result),
      FDef(*Result.FIndexDef),
      FSorter(Result.FServices->Sorter()),
      FWidth(Result.FRows.Width()),
      FPending(FSorter.RowNumbers),
      FImageAt(FSorter.RowNumbers),
      FKeys(FSorter.EntryBytes),
      FItems(FSorter.ImageItems),
      FOffsets(FSorter.EntryOffsets) {
  const bool calculated = FDef.IsCalculated || FDef.Calculation() != nullptr;
  if (!calculated) {
    for (int32_t level = 0; level < FDef.LevelCount; ++level) {
      const int32_t column = FDef.Items[static_cast<size_t>(level)].FieldNo;
      if (column >= 1 && column <= R.GetColumnCount() &&
          std::find(FKeyColumns.begin(), FKeyColumns.end(), column) == FKeyColumns.end())
        FKeyColumns.push_back(column);
    }
  }
  // Each row's whole record is composed while its base records are at hand
  // and kept as an image, by place.
  R.ForgetRowImages();
  FImages = R.CanKeepRowImages();
  FPrimary = FImages ? R.FAccessors->PrimaryAccessor() : nullptr;
  if (FWidth == 1 && FPrimary == nullptr) FImages = false;
  if (FImages) FStamps = R.DataChangeCounts();
  // Rows of plain columns of the primary relation are written straight
  // from its base fields.
  FPlain = FPrimary != nullptr && R.PlainImageColumns(FPlainColumns);
  FByteKeys = FImages && R.ByteKeyLayout(FDef, FLayout);
  FEntrySize = static_cast<size_t>(std::max(FDef.Size(), kQvlIndexEntryRefSize));
  if (FImages && !calculated) {
    FRunRows = std::max<size_t>(FSorter.KeyRunRows, 1);
    for (const int32_t column : FKeyColumns) {
      const auto at = std::find(R.FImageSegments.begin(), R.FImageSegments.end() - 1, R.GetColumnDef(column).Position);
      if (at == R.FImageSegments.end() - 1) {
        FKeySegments.clear();
        break;
      }
      FKeySegments.push_back(static_cast<size_t>(at - R.FImageSegments.begin()));
    }
    if (FKeyColumns.empty() || FKeySegments.size() != FKeyColumns.size()) {
      FKeySegments.resize(R.FImageSegments.size() - 1);
      std::iota(FKeySegments.begin(), FKeySegments.end(), size_t{0});
    }
    std::sort(FKeySegments.begin(), FKeySegments.end());
    FKeySegments.erase(std::unique(FKeySegments.begin(), FKeySegments.end()), FKeySegments.end());
  }
  FRecord.resize(static_cast<size_t>(std::max(R.GetRecordSize(), 1)));
  FKeyRecord.resize(FRecord.size());
  FKey.resize(std::max(FEntrySize, static_cast<size_t>(FLayout.MaxSize) + 4));
}

void TQvlResultSet::TSortedFill::Reserve(int32_t Guess) {
  // Room for as many rows as the first relation has (a guess: a filter
  // gives fewer, a join may give more), capped so that a selective query on
  // a large table does not ask for memory it will never use. Reserved room
  // is only touched as it fills.
  if (Guess <= 0) return;
  constexpr size_t kMaxReservedRows = size_t{1} << 20;
  const size_t rows = std::min(static_cast<size_t>(Guess), kMaxReservedRows);
  const size_t runRows = std::min(rows, FRunRows);
  FPending->reserve(rows * static_cast<size_t>(std::max(FWidth, 1)));
  const size_t keyRoom = FByteKeys ? static_cast<size_t>(std::min(FLayout.MaxSize + 4, 64)) : FEntrySize;
  FKeys->reserve(runRows * keyRoom + FEntrySize);
  if (FByteKeys) {
    FItems->reserve(runRows);
  } else {
    FOffsets->reserve(runRows);
  }
  if (FImages) {
    FImageAt->reserve(rows);
    const size_t most = R.FImageSegments.size() * 2 + static_cast<size_t>(R.FImageRecordSize);
    R.FRowImages.reserve(rows * std::min<size_t>(most, 256));
  }
}

void TQvlResultSet::TSortedFill::DropImages() {
  if (FByteKeys) SwitchToEntries(FCount);
  FImages = false;
  FRunRows = std::numeric_limits<size_t>::max();
}

void TQvlResultSet::TSortedFill::TakeRow() {
  std::vector<uint8_t>& images = R.FRowImages;
  if (FImages && images.size() > kMaxImageBytes) DropImages();
  if (FImages && FPlain && !FPrimary->KeyReads() && FPrimary->RecordNo() > 0) {
    FImageAt->push_back(static_cast<int32_t>(images.size()));
    R.WritePlainRow(FPlainColumns, FPrimary->RecordPtr(), FRecord.data(), images);
  } else if (FImages) {
    // (Over one relation a pass on an index path with key reads keeps none;
    // rows of several relations read whole field images from the keys.)
    if (R.ComposeRow(FRecord.data()) < 0 || (FWidth == 1 && FPrimary->KeyReads())) {
      DropImages();
    } else {
      FImageAt->push_back(static_cast<int32_t>(images.size()));
      R.PackRowImage(FRecord.data(), images);
    }
  } else if (FKeyColumns.empty()) {
    R.ComposeRow(FRecord.data());
  } else {
    R.ComposeColumns(FRecord.data(), FKeyColumns);
  }
}

const uint8_t* TQvlResultSet::TSortedFill::RecordOf(size_t Place) {
  // The key's segments into the record (the other fields are not read).
  const uint8_t* image = R.FRowImages.data() + (*FImageAt)[Place];
  const std::vector<int32_t>& segments = R.FImageSegments;
  size_t segment = 0;
  for (const size_t wanted : FKeySegments) {
    for (; segment < wanted; ++segment) image += 2 + (size_t{image[0]} | (size_t{image[1]} << 8));
    image = TakeImageSegment(image, FKeyRecord.data() + segments[wanted],
                             static_cast<size_t>(segments[wanted + 1] - segments[wanted]));
    ++segment;
  }
  return FKeyRecord.data();
}

void TQvlResultSet::TSortedFill::AddEntry(size_t Place, const uint8_t* Record) {
  const int16_t length = R.CalcIndexInfo(Record, FDef, static_cast<int32_t>(Place + 1), FKey.data());
  if (length < 0) return;
  const size_t used = std::min(FEntrySize, static_cast<size_t>(length) + kQvlIndexEntryRefSize);
  FOffsets->push_back(FKeys->size());
  FKeys->insert(FKeys->end(), FKey.begin(), FKey.begin() + static_cast<std::ptrdiff_t>(used));
}

void TQvlResultSet::TSortedFill::AddKey(size_t Place) {
  if (!FByteKeys) {
    AddEntry(Place, FRecord.data());
    return;
  }
  const int32_t length = WriteByteKey(FLayout, FRecord.data(), FKey.data());
  if (length < 0) {
    SwitchToEntries(Place + 1);
    return;
  }
  TmkMemory::WriteUInt32BE(FKey.data(), static_cast<size_t>(length), static_cast<uint32_t>(Place));
  FItems->push_back(TQvlImageItem{0, static_cast<uint32_t>(FKeys->size()), length + 4});
  FKeys->insert(FKeys->end(), FKey.data(), FKey.data() + length + 4);
}

void TQvlResultSet::TSortedFill::SwitchToEntries(size_t End) {
  FByteKeys = false;
  FItems->clear();
  FKeys->clear();
  for (size_t place = FRunStart; place < End; ++place) AddEntry(place, RecordOf(place));
}

void TQvlResultSet::TSortedFill::SortRun(bool Last) {
  const size_t start = FRunStart;
  if (FCount == start) return;
  std::vector<uint8_t>& keys = *FKeys;
  std::vector<size_t> places;
  if (FByteKeys) {
    SortByteKeys(keys.data(), FItems->data(), FItems->size());
    places.reserve(FItems->size());
    for (const TQvlImageItem& item : *FItems) {
      // A key ends in its row's place, which a merge does not compare.
      const auto length = static_cast<size_t>(item.Length) - 4;
      places.push_back(TmkMemory::ReadUInt32BE(keys.data(), size_t{item.Offset} + length));
      if (Last) FLastKeys.emplace_back(item.Offset, length);
    }
  } else {
    // The last key keeps a whole entry's room behind it, as a key buffer
    // has. No two keys are equal (each ends in its row's place).
    keys.resize(keys.size() + FEntrySize, 0);
    R.SortEntries(keys.data(), *FOffsets, FDef);
    places.reserve(FOffsets->size());
    for (const size_t offset : *FOffsets) {
      places.push_back(static_cast<size_t>(TmkMemory::ReadInt32(keys.data() + offset, 0) - 1));
      if (Last) FLastKeys.emplace_back(offset, 0);
    }
  }
  // The run's rows in key order; a row without a key is left out.
  const auto width = static_cast<size_t>(FWidth);
  const auto reorder = [&places](std::vector<int32_t>& Values, size_t From, size_t Width,
                                 std::vector<int32_t>& Scratch) {
    Scratch.resize(places.size() * Width);
    int32_t* out = Scratch.data();
    for (const size_t place : places) out = std::copy_n(Values.data() + place * Width, Width, out);
    Values.resize(From * Width);
    Values.insert(Values.end(), Scratch.begin(), Scratch.end());
  };
  reorder(*FPending, start, width, FScratch);
  if (FImages) reorder(*FImageAt, start, 1, FScratch);
  FCount = start + places.size();
  if (FCount > start) FRuns.push_back(start);
  FRunStart = FCount;
  FLastKept = Last && FCount > start;
  FItems->clear();
  FOffsets->clear();
  if (!Last) keys.clear();
}

void TQvlResultSet::TSortedFill::AddRow() {
  AddKey(FCount++);
  if (FCount - FRunStart >= FRunRows) SortRun(false);
}

void TQvlResultSet::TSortedFill::Restart() {
  FPending->clear();
  FImageAt->clear();
  FKeys->clear();
  FItems->clear();
  FOffsets->clear();
  FCount = 0;
  FRunStart = 0;
  FRuns.clear();
  FLastKeys.clear();
  R.FRowImages.clear();
  R.FPlan->Reset();
}

void TQvlResultSet::TSortedFill::Needs(TQvlPassNeeds& Needs) {
  FJoinColumns.clear();
  FAskedPlaced = true;
  if (FPlaced || !FImages) {
    Needs.Placed = true;
    return;
  }
  if (FPlain && FWidth == 1) {
    for (const TPlainImageColumn& column : FPlainColumns)
      if (column.Def != nullptr) Needs.Add(0, column.Def->BaseFieldNo);
    Needs.Records = true;
    Needs.Scan = true;
    FAskedPlaced = false;
    return;
  }
  // The columns' base fields, as the row list's join images take them.
  if (FWidth >= 2 && R.CanKeepJoinImages()) {
    FJoinColumns = R.FJoinImageColumns;
    for (const TJoinImageColumn& column : FJoinColumns)
      Needs.Add(static_cast<int32_t>(column.Side), column.Def->BaseFieldNo);
    Needs.Records = true;
  }
  R.ForgetJoinImages();
  FAskedPlaced = FJoinColumns.empty();
  Needs.Placed = FAskedPlaced;
}

bool TQvlResultSet::TSortedFill::Take(const TQvlRowBatch& Batch) {
  for (int32_t i = 0; i < Batch.Count(); ++i) {
    const int32_t* numbers = Batch.Row(i);
    if (Batch.Positioned() || FAskedPlaced) {
      Batch.Place(i);
      FPending->insert(FPending->end(), numbers, numbers + FWidth);
      TakeRow();
    } else if (!TakeBytes(Batch, i)) {
      FRetake = true;
      return false;
    }
    AddRow();
  }
  return true;
}

bool TQvlResultSet::TSortedFill::TakeBytes(const TQvlRowBatch& Batch, int32_t I) {
  std::vector<uint8_t>& images = R.FRowImages;
  // Too large for images: the rows so far are forgotten and the pass takes
  // them all again.
  if (!FImages || images.size() > kMaxImageBytes) return false;
  const int32_t* numbers = Batch.Row(I);
  if (FJoinColumns.empty()) {
    const uint8_t* record = Batch.Bytes(I, 0);
    if (record == nullptr || Batch.Format(0).Bytes != TQvlSlotBytes::Record || Batch.Format(0).From != 0) return false;
    FPending->push_back(numbers[0]);
    FImageAt->push_back(static_cast<int32_t>(images.size()));
    R.WritePlainRow(FPlainColumns, record, FRecord.data(), images);
    return true;
  }
  // A side without a row leaves its fields zero, as composing does; a
  // record that could not be read takes the pass again.
  std::memset(FRecord.data(), 0, FRecord.size());
  for (const TJoinImageColumn& column : FJoinColumns) {
    const auto side = static_cast<int32_t>(column.Side);
    if (numbers[side] <= 0) continue;
    const uint8_t* bytes = Batch.Bytes(I, side);
    if (bytes == nullptr || Batch.Format(side).Bytes != TQvlSlotBytes::Record) return false;
    WritePlainField(FRecord.data(), R.FTableLevel, *column.Def, *column.Base,
                    bytes + column.Base->Position - Batch.Format(side).From, true);
  }
  FPending->insert(FPending->end(), numbers, numbers + FWidth);
  FImageAt->push_back(static_cast<int32_t>(images.size()));
  R.PackRowImage(FRecord.data(), images);
  return true;
}

void TQvlResultSet::TSortedFill::Append(size_t Place) {
  R.FRows.Append(FPending->data() + Place * static_cast<size_t>(FWidth));
  if (FKeepImages) R.FRowImageAt.push_back(static_cast<uint32_t>((*FImageAt)[Place]));
}

void TQvlResultSet::TSortedFill::Merge(int32_t Rows) {
  const size_t runCount = FRuns.size();
  const size_t keySize = FByteKeys ? static_cast<size_t>(FLayout.MaxSize) : FEntrySize;
  // Each run's next row and that row's key: made again from the row's
  // image, or the last run's own.
  const size_t kept = FLastKept ? runCount - 1 : runCount;
  std::vector<size_t> next(FRuns);
  std::vector<size_t> ends(FRuns.begin() + 1, FRuns.end());
  ends.push_back(FCount);
  std::vector<uint8_t> made(runCount * keySize + FEntrySize);
  std::vector<const uint8_t*> heads(runCount, nullptr);
  std::vector<size_t> lengths(runCount, 0);
  const auto makeKey = [&](size_t Run) {
    const size_t at = next[Run];
    if (Run == kept) {
      const auto& [offset, length] = FLastKeys[at - FRuns[Run]];
      heads[Run] = FKeys->data() + offset;
      lengths[Run] = length;
      return;
    }
    if (at + 1 < ends[Run]) __builtin_prefetch(R.FRowImages.data() + (*FImageAt)[at + 1]);
    uint8_t* key = made.data() + Run * keySize;
    const uint8_t* record = RecordOf(at);
    // The key was made from the same bytes before: it is made again.
    const int32_t length = FByteKeys ? WriteByteKey(FLayout, record, key)
                                     : R.CalcIndexInfo(record, FDef, static_cast<int32_t>(at + 1), key);
    heads[Run] = key;
    lengths[Run] = static_cast<size_t>(std::max(length, 0));
  };
  // Equal byte keys: the earlier run's row came first. Entries end in the
  // row's place, which grows from run to run.
  const auto later = [&](size_t X, size_t Y) {
    if (!FByteKeys) {
      bool unique = true;
      return R.IndexLess(heads[Y], heads[X], 0, unique, FDef);
    }
    const int c = std::memcmp(heads[X], heads[Y], std::min(lengths[X], lengths[Y]));
    if (c != 0) return c > 0;
    if (lengths[X] != lengths[Y]) return lengths[X] > lengths[Y];
    return X > Y;
  };
  std::vector<size_t> heap;
  heap.reserve(runCount);
  for (size_t r = 0; r < runCount; ++r) {
    makeKey(r);
    heap.push_back(r);
  }
  std::make_heap(heap.begin(), heap.end(), later);
  for (int32_t written = 0; written < Rows && !heap.empty(); ++written) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const size_t r = heap.back();
    Append(next[r]);
    if (++next[r] < ends[r]) {
      makeKey(r);
      std::push_heap(heap.begin(), heap.end(), later);
    } else {
      heap.pop_back();
    }
  }
}

void TQvlResultSet::TSortedFill::Fill() {
  TQvlAccessorSet* accessors = R.FAccessors.get();
  Reserve(accessors != nullptr && accessors->AccessorCount() > 0 && accessors->GetAccessorAt(0) != nullptr
              ? accessors->GetAccessorAt(0)->Relation()->GetRecordCount()
              : 0);
  const TQvlPlanPass pass = R.PlanPass();
  pass.Drain(*this);
  if (FRetake) {
    Restart();
    FPlaced = true;
    pass.Drain(*this);
  }
  // The last run keeps its keys where there are runs to merge it with.
  SortRun(!FRuns.empty());
  const auto count = static_cast<int32_t>(std::min<size_t>(FCount, std::numeric_limits<int32_t>::max()));
  const int32_t rows = R.FTopCount > 0 ? std::min(R.FTopCount, count) : count;
  R.FRows.Reserve(rows);
  FKeepImages = FImages && !FStamps.empty() && FStamps == R.DataChangeCounts();
  if (FKeepImages) {
    R.FRowImageStamps = FStamps;
    R.FRowImageAt.reserve(static_cast<size_t>(rows));
  }
  if (FRuns.size() <= 1) {
    for (int32_t i = 0; i < rows; ++i) Append(static_cast<size_t>(i));
  } else {
    Merge(rows);
  }
  if (!FKeepImages) R.ForgetRowImages();
}

int16_t TQvlResultSet::FillSortedRows() {
  if (!FPlan) return 0;
  TSortedFill fill(*this);
  fill.Fill();
  return 0;
}

void TQvlResultSet::FinishRecalc() {
  FFilledCounts = DataChangeCounts();
  EndRead();
  FAccessPathsKept = FAccessors != nullptr;
}

void TQvlResultSet::RestoreAccessPath(TQvlAccessor& Accessor) const {
  Accessor.SetAccess(kNativeSortNo, false);
  Accessor.Bookmarks().Clear();
}

void TQvlResultSet::RestoreAccessPaths() const {
  if (!FAccessPathsKept) return;
  FAccessPathsKept = false;
  for (int32_t i = 0; i < FAccessors->AccessorCount(); ++i) {
    if (TQvlAccessor* accessor = FAccessors->GetAccessorAt(i)) RestoreAccessPath(*accessor);
  }
}

// Only an accessor on an index path with key reads is left as it is: only a
// plan leaf puts it so, and its Reset either steps on along that path or
// puts it back itself.
void TQvlResultSet::TakeOverAccessPaths() {
  if (!FAccessPathsKept) return;
  FAccessPathsKept = false;
  for (int32_t i = 0; i < FAccessors->AccessorCount(); ++i) {
    TQvlAccessor* accessor = FAccessors->GetAccessorAt(i);
    if (accessor == nullptr) continue;
    if (!accessor->KeyReads() || accessor->AccessType() != TQvlAccessType::tatIndex ||
        accessor->Bookmarks().Count() > 0)
      RestoreAccessPath(*accessor);
  }
}

// ---------------------------------------------------------------- sort order and columns

int16_t TQvlResultSet::SetSortOrder(const String& SortOrder) {
  // An order made now is clear already.
  const bool made = FOwnIndexDef == nullptr;
  TQvlSortDef& order = OwnOrder();
  if (!made) order.Clear();
  order.IsVarSize = false;
  FIndexWorkInfos.clear();
  try {
    size_t start = 0;
    while (!SortOrder.empty() && start <= SortOrder.size()) {
      const size_t comma = std::min(SortOrder.find(u',', start), SortOrder.size());
      String item = Trimmed(SortOrder.substr(start, comma - start));
      start = comma + 1;
      bool descending = false;
      if (!item.empty() && item[0] == u'-') {
        descending = true;
        item.erase(0, 1);
      }
      if (!item.empty() && item[0] == u'$') item.erase(0, 1);
      if (item.size() >= 2 && item.front() == u'{' && item.back() == u'}') item = item.substr(1, item.size() - 2);
      const int16_t column = FindSortColumn(item);
      if (column <= 0) throw EQvlEngine(kMsgUnknownIdentifier, StringView(item));
      if (order.LevelCount >= kQvlMaxSortLevels) throw EQvlEngine(kMsgUnknownIdentifier, StringView(item));
      const TQvlColumnDef& def = GetColumnDef(column);
      // No level orders a memo, binary or relation value: refused, by the
      // column's name, rather than rows left in stored order.
      if (!TQvlRelation::CanIndexColumnType(def.ColumnType())) throw EQvlEngine(kMsgWrongFieldType, {def.Name});
      order.Items[static_cast<size_t>(order.LevelCount++)] =
          TQvlSortDefItem{static_cast<uint8_t>(def.ColumnType()), column, def.Size, descending};
      if (FTableLevel >= 6 && IsTextType(def.ColumnType())) order.IsVarSize = true;
    }
  } catch (const EQvlEngine& e) {
    order.Clear();
    return FServices->SetLastError(e);
  }
  order.SetSize(GetIndexInfoSize(order, FTableLevel));
  return 0;
}

int16_t TQvlResultSet::FindSortColumn(const String& Item) {
  const int32_t count = GetColumnCount();
  for (int32_t column = 1; column <= count; ++column) {
    const TQvlColumnDef& def = GetColumnDef(column);
    if (CompareTextBuiltIn(def.Name, Item) == 0) return static_cast<int16_t>(column);
    TQvlRelation* base = BaseRelationOf(column);
    if (base != nullptr && CompareTextBuiltIn(base->GetFieldName(def.BaseFieldNo), Item) == 0) {
      return static_cast<int16_t>(column);
    }
  }
  const size_t dot = Item.find(u'.');
  if (dot != String::npos && CompareTextBuiltIn(Item.substr(0, dot), FName) == 0) {
    const int16_t column = FindColumn(Item.substr(dot + 1), false);
    if (column > 0) return column;
  }
  // A base field found by a name of digits alone is one whose name the
  // first loop compared already: such an item is a position.
  const bool digits = !Item.empty() && std::all_of(Item.begin(), Item.end(), [](char16_t C) {
    return C >= u'0' && C <= u'9';
  });
  TQvlRltnIdx rltnIdx = 0;
  int16_t fieldNo = 0;
  if (!digits && FCatalog.FindField(Item, FBaseRelations, false, rltnIdx, fieldNo)) {
    for (int32_t column = 1; column <= count; ++column) {
      const TQvlColumnDef& def = GetColumnDef(column);
      if (BaseAccessor(column) != nullptr && def.BaseRltnIdx == rltnIdx && def.BaseFieldNo == fieldNo) {
        return static_cast<int16_t>(column);
      }
    }
  }
  int16_t number = 0;
  if (ParseColumnNumber(Item, count, number) && number > 0) return number;
  return 0;
}

int16_t TQvlResultSet::FindColumn(StringView S, bool /*CaseSensitive*/) {
  String name(S);
  if (!name.empty() && name[0] == u'$') name.erase(0, 1);
  if (name.empty()) return kUnknownColumn;
  int16_t number = 0;
  if (ParseColumnNumber(name, GetColumnCount(), number)) return number;
  String table;
  if (const size_t dot = name.find(u'.'); dot != String::npos) {
    table = name.substr(0, dot);
    name = name.substr(dot + 1);
  }
  for (int32_t column = 1; column <= GetColumnCount(); ++column) {
    const TQvlColumnDef& def = GetColumnDef(column);
    if (!table.empty() && FColumnOrigins[static_cast<size_t>(column - 1)].Kind == TCursorColumnKind::qckData) {
      TQvlRelation* base = BaseRelationOf(column);
      if (base == nullptr || !platform::rtl::SameText(base->GetFullName(), table + u".dat")) continue;
    }
    if (platform::rtl::SameText(def.Name, name)) return static_cast<int16_t>(column);
  }
  return kUnknownColumn;
}

TQvlSortNo TQvlResultSet::FindIndex(const TQvlSortDef& IndexDef, TQvlIndexFindOptions Options, bool& Reverse) {
  Reverse = false;
  if (FIndexDef->LevelCount == 0) {
    FOwnIndexDef = std::make_unique<TQvlSortDef>(IndexDef);
    FIndexDef = FOwnIndexDef.get();
    FIndexWorkInfos.clear();
    Recalc();
    return kRowOrder;
  }
  return FIndexDef->Covers(IndexDef, !Options.Contains(TQvlIndexFindOption::tifoNoReverse), Reverse) ? kRowOrder
                                                                                                    : TQvlSortNo{-1};
}

int16_t TQvlResultSet::FindSortInfo(TQvlSortNo /*AccessId*/, const uint8_t* SearchInfo, uint8_t* FoundInfo) {
  const int32_t count = RowCount();
  if (count == 0) return 0;
  const TQvlSortDef& def = *FIndexDef;
  std::vector<uint8_t> record(static_cast<size_t>(std::max(GetRecordSize(), 1)));
  std::vector<uint8_t> key(static_cast<size_t>(std::max(def.Size(), kQvlIndexEntryRefSize)));
  bool unique = true;
  int32_t lo = 0;
  int32_t hi = count;
  while (lo + 1 < hi) {
    const int32_t mid = (lo + hi) / 2;
    ReadRecord(mid + 1, record.data());
    CalcIndexInfo(record.data(), def, 0, key.data());
    if (IndexLess(SearchInfo, key.data(), 0, unique, def)) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  ReadRecord(lo + 1, record.data());
  CalcIndexInfo(record.data(), def, lo + 1, FoundInfo);
  return IsSameIndexKey(FoundInfo, SearchInfo, def) ? 2 : 1;
}

uint8_t* TQvlResultSet::GetIndexWorkInfo(TQvlSortNo /*AccessId*/, int32_t WorkInfoIndex) {
  if (WorkInfoIndex < 0 || WorkInfoIndex >= kWorkInfoCount) return nullptr;
  if (FIndexWorkInfos.empty()) {
    FIndexWorkInfos.assign(kWorkInfoCount,
                           std::vector<uint8_t>(static_cast<size_t>(std::max(FIndexDef->Size(), kQvlIndexEntryRefSize))));
  }
  return FIndexWorkInfos[static_cast<size_t>(WorkInfoIndex)].data();
}

// ---------------------------------------------------------------- the primary base relation

int16_t TQvlResultSet::BeginUpgrade(bool Wait) { return Primary().BeginUpgrade(Wait); }
int16_t TQvlResultSet::BeginWrite(bool Wait) { return Primary().BeginWrite(Wait); }
int16_t TQvlResultSet::BeginExclusive() { return Primary().BeginExclusive(); }
int16_t TQvlResultSet::EndUpgrade() { return Primary().EndUpgrade(); }
int16_t TQvlResultSet::EndWrite() { return Primary().EndWrite(); }
int16_t TQvlResultSet::EndExclusive() { return Primary().EndExclusive(); }
int16_t TQvlResultSet::BerechneFormeln(uint8_t* ARecordPtr, const TQvlCalculationPurposes& Purposes) {
  return Primary().BerechneFormeln(ARecordPtr, Purposes);
}
void TQvlResultSet::CancelAutoNum(int32_t RecordId) { Primary().CancelAutoNum(RecordId); }
int16_t TQvlResultSet::Flush(bool NewFileSize) { return Primary().Flush(NewFileSize); }
int32_t TQvlResultSet::GetConstraintCount() { return Primary().GetConstraintCount(); }
TQvlCheckDef* TQvlResultSet::GetConstraint(int32_t Index) { return Primary().GetConstraint(Index); }

int16_t TQvlResultSet::CountReadLocks() {
  return FAccessors && FAccessors->AccessorCount() == 1 ? Primary().CountReadLocks() : int16_t{0};
}

int16_t TQvlResultSet::CountWriteLocks() {
  return FAccessors && FAccessors->AccessorCount() == 1 ? Primary().CountWriteLocks() : int16_t{0};
}

int32_t TQvlResultSet::BaseRecordOf(int32_t RecNo) const {
  return RecNo >= 1 && RecNo <= RowCount() ? RowNumbers(RecNo)[0] : RecNo;
}

int16_t TQvlResultSet::CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) {
  return Primary().CheckEdit(BaseRecordOf(RecordNo), ExcludedAccessor);
}

int16_t TQvlResultSet::EndEdit(int32_t RecordNo) { return Primary().EndEdit(BaseRecordOf(RecordNo)); }

int16_t TQvlResultSet::SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) {
  return Primary().SwitchEdit(BaseRecordOf(RecNoFrom), BaseRecordOf(RecNoTo));
}

// ---------------------------------------------------------------- every base relation

int16_t TQvlResultSet::BeginRead(bool /*Wait*/) { return FCatalog.WaitReadFiles(FReadLockRelations); }

int16_t TQvlResultSet::EndRead() { return FCatalog.EndReadFiles(FReadLockRelations); }

int16_t TQvlResultSet::CheckUpdate() {
  if (!FAccessors) return 0;
  int16_t changed = 0;
  for (int32_t i = 0; i < FAccessors->AccessorCount(); ++i) {
    TQvlAccessor* accessor = FAccessors->GetAccessorAt(i);
    if (accessor == nullptr) continue;
    const int16_t result = accessor->Relation()->CheckUpdate();
    if (result < 0) return result;
    if (result > 0) changed = 1;
  }
  return changed;
}

// ---------------------------------------------------------------- the base relation of a column

int32_t TQvlResultSet::GetBlobLength(int16_t FieldNo, int32_t BlockIdx) {
  if (const AnsiString* kept = KeptBytes(FieldNo, BlockIdx)) return static_cast<int32_t>(kept->size());
  if (const String* kept = KeptText(FieldNo, BlockIdx)) return static_cast<int32_t>(kept->size() * 2);
  TQvlRelation* base = BaseRelationOf(FieldNo);
  return base != nullptr ? base->GetBlobLength(GetColumnDef(FieldNo).BaseFieldNo, BlockIdx) : kUnknownColumn;
}

int16_t TQvlResultSet::GetBlobType(int16_t FieldNo, int32_t BlockIdx) {
  if (const AnsiString* kept = KeptBytes(FieldNo, BlockIdx))
    return kept->size() < 2 ? int16_t{0} : TmkMemory::ReadInt16(kept->data(), 0);
  TQvlRelation* base = BaseRelationOf(FieldNo);
  return base != nullptr ? base->GetBlobType(GetColumnDef(FieldNo).BaseFieldNo, BlockIdx) : kUnknownColumn;
}

int32_t TQvlResultSet::GetMemoLength(int16_t FieldNo, int32_t BlockIdx) {
  if (const AnsiString* kept = KeptBytes(FieldNo, BlockIdx)) return static_cast<int32_t>(kept->size());
  TQvlRelation* base = BaseRelationOf(FieldNo);
  return base != nullptr ? base->GetMemoLength(GetColumnDef(FieldNo).BaseFieldNo, BlockIdx) : kUnknownColumn;
}

int16_t TQvlResultSet::ReadBlobData(int16_t FieldNo, int32_t BlockIdx, AnsiString& BlobData) {
  if (const AnsiString* kept = KeptBytes(FieldNo, BlockIdx)) {
    BlobData = *kept;
    return 0;
  }
  TQvlRelation* base = BaseRelationOf(FieldNo);
  return base != nullptr ? base->ReadBlobData(GetColumnDef(FieldNo).BaseFieldNo, BlockIdx, BlobData) : kUnknownColumn;
}

int16_t TQvlResultSet::ReadBlobDataWide(int16_t FieldNo, int32_t BlockIdx, String& BlobData) {
  if (const String* kept = KeptText(FieldNo, BlockIdx)) {
    BlobData = *kept;
    return 0;
  }
  TQvlRelation* base = BaseRelationOf(FieldNo);
  return base != nullptr ? base->ReadBlobDataWide(GetColumnDef(FieldNo).BaseFieldNo, BlockIdx, BlobData)
                         : kUnknownColumn;
}

int16_t TQvlResultSet::ReadMemoString(int16_t FieldNo, int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf,
                                      AnsiString& MemoStr) {
  if (const AnsiString* kept = KeptBytes(FieldNo, BlockIdx)) {
    // Kept as read whole: each line break a CR LF pair, which a cut never
    // splits and the suppression turns into one blank.
    const auto limit = MaxLen < 0 ? SIZE_MAX : static_cast<size_t>(MaxLen);
    MemoStr.clear();
    for (size_t i = 0; i < kept->size() && MemoStr.size() < limit; ++i) {
      const bool lineBreak = (*kept)[i] == '\r' && i + 1 < kept->size() && (*kept)[i + 1] == '\n';
      if (!lineBreak) {
        MemoStr += (*kept)[i];
      } else if (SupressCrLf) {
        MemoStr += ' ';
        ++i;
      } else if (limit - MemoStr.size() >= 2) {
        MemoStr += "\r\n";
        ++i;
      } else {
        break;
      }
    }
    return 0;
  }
  TQvlRelation* base = BaseRelationOf(FieldNo);
  return base != nullptr
             ? base->ReadMemoString(GetColumnDef(FieldNo).BaseFieldNo, BlockIdx, MaxLen, SupressCrLf, MemoStr)
             : kUnknownColumn;
}

String TQvlResultSet::GetBlobBaseDir(int16_t FieldNo) {
  TQvlRelation* base = BaseRelationOf(FieldNo);
  return base != nullptr ? base->GetBlobBaseDir(GetColumnDef(FieldNo).BaseFieldNo) : String();
}

int16_t TQvlResultSet::GetBaseField(int16_t AFieldNo, String& TableName, String& ColumnName) {
  TableName.clear();
  ColumnName.clear();
  if (AFieldNo < 1 || AFieldNo > GetColumnCount()) return kUnknownColumn;
  TQvlRelation* base = BaseRelationOf(AFieldNo);
  if (base == nullptr) return 0;
  return base->GetBaseField(GetColumnDef(AFieldNo).BaseFieldNo, TableName, ColumnName);
}

String TQvlResultSet::GetPhysicalColumnName(int16_t AFieldNo) {
  if (AFieldNo < 1 || AFieldNo > GetColumnCount()) return String();
  if (FColumnOrigins[static_cast<size_t>(AFieldNo - 1)].Kind != TCursorColumnKind::qckData) return String();
  const TQvlColumnDef& def = GetColumnDef(AFieldNo);
  TQvlRelation* base = BaseRelationOf(AFieldNo);
  if (base == nullptr) return def.Name;
  return base->GetName() + u"." + base->GetFieldName(def.BaseFieldNo);
}

// A long value goes to the primary table's file through a scratch record;
// the reference it gets there is what the result record keeps.
namespace {
template <typename TWrite>
int16_t WriteLongValue(TQvlResultSet& Result, TQvlRelation& Primary, uint8_t* ARecordPtr, int32_t FieldNo,
                       TWrite&& Write) {
  const TQvlColumnDef& def = Result.GetColumnDef(FieldNo);
  const TQvlColumnDef& base = Primary.GetColumnDef(def.BaseFieldNo);
  std::vector<uint8_t> scratch(static_cast<size_t>(std::max(Primary.GetRecordSize(), 1)));
  std::memcpy(scratch.data() + base.Position, ARecordPtr + def.Position, static_cast<size_t>(std::min(def.Size, base.Size)));
  const int16_t result = Write(scratch.data(), def.BaseFieldNo);
  if (result >= 0) {
    std::memcpy(ARecordPtr + def.Position, scratch.data() + base.Position, static_cast<size_t>(std::min(def.Size, base.Size)));
  }
  return result;
}
}  // namespace

int16_t TQvlResultSet::WriteBlobData(uint8_t* ARecordPtr, int32_t FieldNo, const AnsiString& BlobData) {
  TQvlRelation& primary = Primary();
  return WriteLongValue(*this, primary, ARecordPtr, FieldNo,
                        [&](uint8_t* Record, int16_t BaseNo) { return primary.WriteBlobData(Record, BaseNo, BlobData); });
}

int16_t TQvlResultSet::WriteBlobDataWide(uint8_t* ARecordPtr, int32_t FieldNo, const String& BlobData) {
  TQvlRelation& primary = Primary();
  return WriteLongValue(*this, primary, ARecordPtr, FieldNo, [&](uint8_t* Record, int16_t BaseNo) {
    return primary.WriteBlobDataWide(Record, BaseNo, BlobData);
  });
}

int16_t TQvlResultSet::WriteMemoString(uint8_t* ARecordPtr, int32_t FieldNo, const AnsiString& MemoStr) {
  TQvlRelation& primary = Primary();
  return WriteLongValue(*this, primary, ARecordPtr, FieldNo,
                        [&](uint8_t* Record, int16_t BaseNo) { return primary.WriteMemoString(Record, BaseNo, MemoStr); });
}

// ---------------------------------------------------------------- live writes

int16_t TQvlResultSet::CopyToPrimary(const uint8_t* RecBuffer, const TQvlBlobDataList& Blobs) {
  TQvlAccessor& accessor = PrimaryAccessor();
  TQvlRelation& primary = *accessor.Relation();
  const TQvlRltnIdx primaryIdx = accessor.RltnIdx();
  for (int32_t column = 1; column <= GetColumnCount(); ++column) {
    const TQvlColumnDef& def = GetColumnDef(column);
    if (FColumnOrigins[static_cast<size_t>(column - 1)].Kind != TCursorColumnKind::qckData) continue;
    if (def.BaseRltnIdx != primaryIdx || def.Size <= 0) continue;
    const TQvlColumnDef& base = primary.GetColumnDef(def.BaseFieldNo);
    if (IsLongType(def.ColumnType())) {
      std::memcpy(accessor.RecordPtr() + base.Position, RecBuffer + def.Position,
                  static_cast<size_t>(std::min(def.Size, base.Size)));
      continue;
    }
    TQvlOwnedValue value(*def.DataType);
    GetValue(RecBuffer, static_cast<int16_t>(column), value.Value(), *def.DataType);
    const int16_t result = accessor.SetValue(def.BaseFieldNo, value.Value(), *def.DataType);
    if (result < 0) return result;
  }
  for (const TQvlBlobData& blob : Blobs) {
    if (blob.FieldNo <= 0 || blob.FieldNo > GetColumnCount()) continue;
    const TQvlColumnDef& def = GetColumnDef(blob.FieldNo);
    int16_t result = 0;
    switch (def.ColumnType()) {
      case kQvlTypeMemo: result = accessor.SetMemo(def.BaseFieldNo, blob.AnsiData); break;
      case kQvlTypeBlob: result = accessor.SetBlob(def.BaseFieldNo, blob.AnsiData); break;
      case kQvlTypeWideMemo: result = accessor.SetWideMemo(def.BaseFieldNo, blob.WideData); break;
      default: break;
    }
    if (result < 0) return result;
  }
  return 0;
}

int32_t TQvlResultSet::AppendRecord(const uint8_t* RecBuffer, const TQvlBlobDataList& Blobs) {
  if (!IsLive()) return FServices->SetLastError(kMsgNotSupported, {StdName()});
  TQvlAccessor& accessor = PrimaryAccessor();
  accessor.InitRecord(true);
  int32_t result = CopyToPrimary(RecBuffer, Blobs);
  if (result >= 0) result = accessor.AppendRecord();
  if (result < 0) return result;
  if (FUsingRowList) {
    std::vector<int32_t> numbers(static_cast<size_t>(FRows.Width()), 0);
    numbers[0] = accessor.RecordNo();
    FRows.Append(numbers.data());
    ForgetSubResultRecords();
    if (FSnapshot.Kept) {
      // The snapshot shows this session's own writes through it.
      FSnapshot.Numbers.insert(FSnapshot.Numbers.end(), numbers.begin(), numbers.end());
      FSnapshot.Records.resize(FSnapshot.Records.size() + FSnapshot.RecordSize, 0);
      ++FSnapshot.Rows;
      RecomposeSnapshotRow(FSnapshot.Rows);
    }
  }
  return RowCount();
}

int16_t TQvlResultSet::ReplaceRecord(const uint8_t* RecBuffer, const uint8_t* /*OrigRecBuffer*/,
                                     const TQvlBlobDataList& Blobs, int32_t RecNo) {
  if (!IsLive()) return FServices->SetLastError(kMsgNotSupported, {StdName()});
  if (RecNo < 1 || RecNo > RowCount()) return kNoRecord;
  ForgetSubResultRecords();
  const int32_t baseRecord = RowNumbers(RecNo)[0];
  // A row whose record another session deleted is gone.
  if (baseRecord <= 0) return FServices->SetLastError(kMsgRecordNotFound, {});
  TQvlAccessor& accessor = PrimaryAccessor();
  int16_t result = accessor.GotoRecord(baseRecord);
  if (result >= 0) result = CopyToPrimary(RecBuffer, Blobs);
  if (result >= 0) result = accessor.WriteTo(baseRecord);
  if (result >= 0) RecomposeSnapshotRow(RecNo);
  return result;
}

int16_t TQvlResultSet::DeleteRecord(const uint8_t* /*RecBuffer*/, int32_t RecNo) {
  if (!IsLive()) return FServices->SetLastError(kMsgNotSupported, {StdName()});
  if (RecNo < 1 || RecNo > RowCount()) return kNoRecord;
  const int32_t baseRecord = RowNumbers(RecNo)[0];
  if (baseRecord <= 0) return FServices->SetLastError(kMsgRecordNotFound, {});
  TQvlAccessor& accessor = PrimaryAccessor();
  int16_t result = accessor.GotoRecord(baseRecord);
  if (result >= 0) result = accessor.DeleteRecord();
  if (result < 0) return result;
  if (FSnapshot.Kept) {
    const auto width = static_cast<ptrdiff_t>(FRows.Width());
    const auto size = static_cast<ptrdiff_t>(FSnapshot.RecordSize);
    FSnapshot.Numbers.erase(FSnapshot.Numbers.begin() + (RecNo - 1) * width,
                            FSnapshot.Numbers.begin() + RecNo * width);
    FSnapshot.Records.erase(FSnapshot.Records.begin() + (RecNo - 1) * size, FSnapshot.Records.begin() + RecNo * size);
    --FSnapshot.Rows;
  }
  NotifyClients(RecNo, 0);
  return result;
}

// The highest base records go first, so that a hole the base table fills
// with its last record never moves a record still to be deleted.
int32_t TQvlResultSet::ClearDat() {
  if (!IsLive()) return FServices->SetLastError(kMsgNotSupported, {StdName()});
  // The rows deleted are the base records' as they are now.
  FSnapshot = TSnapshot{};
  AttachDeletionHandler(false);
  const int32_t width = FRows.Width();
  std::vector<int32_t> numbers = FRows.Snapshot();
  const int32_t count = FRows.Count();
  std::vector<int32_t> order(static_cast<size_t>(count));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t A, int32_t B) { return numbers[static_cast<size_t>(A) * width] < numbers[static_cast<size_t>(B) * width]; });
  FRows.Clear();
  ForgetSubResultRecords();
  for (const int32_t row : order) FRows.Append(&numbers[static_cast<size_t>(row) * width]);
  std::vector<uint8_t> record(static_cast<size_t>(std::max(GetRecordSize(), 1)));
  int32_t deleted = 0;
  int32_t firstError = 0;
  // Every failing row records its error; the first one is the one reported.
  std::unique_ptr<EQvlEngine> firstErrorRecord;
  for (int32_t recNo = count; recNo >= 1; --recNo) {
    int32_t result = ReadRecord(recNo, record.data());
    if (result >= 0) result = DeleteRecord(record.data(), recNo);
    if (result >= 0) {
      ++deleted;
    } else if (firstError == 0) {
      firstError = result;
      firstErrorRecord = FServices->CreateLastErrorExc();
    }
  }
  FRows.Clear();
  AttachDeletionHandler(true);
  if (firstErrorRecord) FServices->SetLastError(*firstErrorRecord);
  return firstError < 0 ? firstError : deleted;
}

void TQvlResultSet::AttachDeletionHandler(bool Attach) {
  if (!FAccessors) return;
  for (int32_t i = 0; i < FAccessors->AccessorCount(); ++i) {
    TQvlAccessor* accessor = FAccessors->GetAccessorAt(i);
    if (accessor == nullptr) continue;
    if (Attach) {
      accessor->SetOnRecordDeleted([this](TQvlAccessor& Sender, int32_t Deleted, int32_t Moved) {
        OnBaseRecordDeleted(Sender, Deleted, Moved);
      });
    } else {
      accessor->SetOnRecordDeleted(nullptr);
    }
  }
}

void TQvlResultSet::OnBaseRecordDeleted(TQvlAccessor& Sender, int32_t DeletedRecordNo, int32_t MovedRecordNo) {
  if (!FAccessors || FAccessors->GetAccessorAt(0) != &Sender) return;
  FRows.BaseRecordDeleted(DeletedRecordNo, MovedRecordNo);
  ForgetSubResultRecords();
  if (!FSnapshot.Kept) return;
  // The snapshot's rows stay as they were read; their record numbers follow
  // the base records, for writes through the result.
  const size_t width = static_cast<size_t>(FRows.Width());
  for (size_t at = 0; at < FSnapshot.Numbers.size(); at += width) {
    int32_t& first = FSnapshot.Numbers[at];
    if (first == DeletedRecordNo) {
      first = 0;
    } else if (MovedRecordNo != 0 && MovedRecordNo != DeletedRecordNo && first == MovedRecordNo) {
      first = DeletedRecordNo;
    }
  }
}

// ---------------------------------------------------------------- not supported

void TQvlResultSet::NotSupported() const { throw CreateEngineError(kMsgNotSupported, {StdName()}); }

int16_t TQvlResultSet::AdjustRecordId(const uint8_t*) { NotSupported(); }
int16_t TQvlResultSet::DoGetLinkString(int32_t, String& Str) {
  Str.clear();
  NotSupported();
}
void TQvlResultSet::MoveIndex(TQvlIndexNo, TQvlIndexNo) { NotSupported(); }
int16_t TQvlResultSet::NetUsers() { NotSupported(); }
void TQvlResultSet::RemoveInd(TQvlIndexNo) { NotSupported(); }
int16_t TQvlResultSet::SearchFullText(const TQvlColumnNoList&, const String&, TQvlFulltextResult&, int16_t,
                                      const TQvlProgressFunc&) {
  NotSupported();
}
int16_t TQvlResultSet::SetAutoNum(const uint8_t*) { NotSupported(); }
void TQvlResultSet::Undo() { NotSupported(); }
void TQvlResultSet::UpdateTable(int64_t, int32_t, int16_t) { NotSupported(); }

int16_t TQvlResultSet::NewIndex(const String&, const TQvlSortDef&, int32_t, const TQvlProgressFunc&) {
  FServices->SetLastError(kMsgNotSupported, {StdName() + u" Index"});
  return -kMsgNotSupported;
}

int16_t TQvlResultSet::InitIndex(const String&, const TQvlSortDef&) {
  FServices->SetLastError(kMsgNotSupported, {StdName() + u" Index"});
  return -kMsgNotSupported;
}

TQvlIndexFile* TQvlResultSet::GetIndexFile(TQvlIndexNo) { throw platform::rtl::EListError(u"Index number out of range"); }

}  // namespace engine
