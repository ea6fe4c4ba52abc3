// TQvlTable: the active index, index maintenance, key searches, ranges, the
// master-detail link and the full-text indexes with their word filter.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "engine/client/components/QvlDataSetSearch.h"
#include "engine/client/components/QvlDataSetTable.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "platform/data/DbErrors.h"
#include "platform/os/Path.h"
#include "platform/rtl/Format.h"

namespace engine::components {

using platform::data::DatabaseError;
using platform::data::DatabaseErrorFmt;
using platform::data::TDataEvent;
using platform::data::TDataSet;
using platform::data::TIndexDef;
using platform::rtl::Format;
using platform::rtl::SameText;
using platform::rtl::Trim;
using platform::rtl::Variant;
using namespace table_text;

namespace {

// ApplyIndexName reports this result of QvlTableSetIndex as a missing index by itself; other
// negative results go to QvlResultErrorFmt together with their code.
constexpr int16_t kIndexMissing = -16;
// Field count handed to the engine when the caller names none: GotoKey and NearestByKey use it,
// while FindKey passes the number of its values.
constexpr int16_t kAllIndexFields = 256;
constexpr int16_t kConditionSet = 1;
// ApplyFilter picks this mode when the words stand alone, and kWordFilterAnd when a condition text
// goes with them.
constexpr int16_t kWordFilterSet = 1;
constexpr int16_t kWordFilterAnd = 6;
// Limit told to the engine for index descriptions. The buffers hold one character more and start
// zeroed, so the text stays terminated for BufferText.
constexpr size_t kMaxDescChars = 1023;

// The name the session knows a table file by: no folder, no extension.
String RelationName(StringView FileName) {
  String name = platform::os::ExtractFileName(platform::os::NormalizePath(FileName));
  const String ext = platform::os::ExtractFileExt(name);
  // Just these two extensions are cut, so "data/Orders.dat" gives "Orders" while "Orders.old"
  // keeps its ending.
  if (SameText(ext, u".dat") || SameText(ext, u".qvlt")) name.resize(name.size() - ext.size());
  return name;
}

// True when Specification (a table name or file name) names the table file
// FileName.
bool NamesTable(StringView Specification, StringView FileName) {
  auto bare = [](StringView Name) {
    String name = platform::os::ExtractFileName(platform::os::NormalizePath(Name));
    const String ext = platform::os::ExtractFileExt(name);
    if (SameText(ext, u".dat") || SameText(ext, u".qvlt")) name.resize(name.size() - ext.size());
    return name;
  };
  // Both sides are reduced to the bare name first, so "Customers.dat" matches a path ending in
  // "Customers". An empty specification matches nothing.
  return !Specification.empty() && SameText(bare(Specification), bare(FileName));
}

// Builds a text from a fixed array handed to the engine.
String BufferText(const std::vector<char16_t>& Buffer) { return String(Buffer.data()); }

}  // namespace

// ---------------------------------------------------------------------------
// Active index

void TQvlTable::SetIndexName(StringView Value) {
  // Index name and index field names exclude each other: setting one clears the other. On a closed
  // table the value is just stored; on an open one pending edits are settled first, then the order
  // is switched and the buffers reread.
  if (Active()) CheckBrowseMode();
  FIndexName = String(Value);
  FIndexFieldNames.clear();
  if (Active()) {
    ApplyIndexName();
    ResyncToActive();
  }
}

void TQvlTable::SetIndexFieldNames(StringView Value) {
  if (Active()) CheckBrowseMode();
  FIndexFieldNames = String(Value);
  FIndexName.clear();
  if (Active()) {
    // An empty list goes back to the order by name; FIndexName was cleared above, so the engine is
    // given an empty index name.
    if (FIndexFieldNames.empty()) {
      ApplyIndexName();
    } else {
      ApplyIndexFieldNames();
    }
    ResyncToActive();
  }
}

void TQvlTable::ApplyIndexName() {
  // The stripped name is written back, so later readers of FIndexName see it without the
  // extension.
  FIndexName = IndexNameWithoutExt(FIndexName);
  const int16_t result = QvlTableSetIndex(FHandle, FIndexName.c_str(), false);
  // Has to be tested before the general check below, which would catch this negative code as well.
  if (result == kIndexMissing) DatabaseErrorFmt(u"The index %s does not exist", {FIndexName});
  if (result < 0) QvlResultErrorFmt(SessionHandle(), u"The index %s does not exist", {FIndexName}, result);
}

void TQvlTable::ApplyIndexFieldNames() {
  // The property separates names with semicolons, the engine's sort order with commas: "Name;City"
  // becomes "Name,City".
  const String order = Replaced(FIndexFieldNames, u';', u',');
  Check(QvlTableSetSortOrder(FHandle, order.c_str()), u"Setting index field names");
}

void TQvlTable::ResyncToActive() {
  // The cached cursor position belongs to the old order and is dropped first. UpdateCursorPos then
  // puts the engine cursor on the active record, and Resync rebuilds the buffers around it.
  CursorPosChanged();
  UpdateCursorPos();
  Resync(0);
}

void TQvlTable::GetIndexNames(platform::rtl::TStringList& List) {
  // Marks the definitions stale so that Update reads them again instead of keeping the cached
  // list.
  FIndexDefs->SetUpdated(false);
  FIndexDefs->Update();
  List.Clear();
  for (int32_t i = 0; i < FIndexDefs->Count(); ++i) List.Add(FIndexDefs->Items(i).Name());
}

String TQvlTable::ActiveIndexDescription() {
  // An empty result means "no description": it comes back when the order was set by field names,
  // since FIndexName is empty then, and also when the engine call fails. The callers that link to
  // a master take it as no sort order.
  if (FIndexName.empty()) return {};
  std::vector<char16_t> desc(kMaxDescChars + 1, u'\0');
  const String name = IndexNameWithoutExt(FIndexName);
  if (QvlRltnGetIndexDesc(FRelation, name.c_str(), desc.data(), kMaxDescChars, false, false) < 0) return {};
  return BufferText(desc);
}

// ---------------------------------------------------------------------------
// Index maintenance

void TQvlTable::CreateIndexFrom(StringView Name, StringView Desc, bool Unique) {
  // The engine gets the name without extension, the error message the name as the caller wrote it.
  // FRelation is used as it stands, so the caller has to see to an open relation.
  const String name = IndexNameWithoutExt(Name);
  const String desc(Desc);
  const int16_t result = QvlRltnCreateIndex(FRelation, name.c_str(), desc.c_str(), Unique, FCapacity, QvlProgressRelay);
  if (result < 0) QvlResultErrorFmt(SessionHandle(), u"Creating index \"%s\"", {String(Name)}, result);
}

void TQvlTable::AddIndex(StringView Name, StringView Fields, platform::data::TIndexOptions Options,
                         StringView DescFields) {
  FieldDefs().Update();
  WhileOpen([&] {
    // The guard lives through the whole engine call, because QvlProgressRelay is handed over
    // without an object of its own.
    TQvlProgressOwnerGuard owner(this);
    CreateIndexFrom(Name, IndexDescription(Fields, DescFields, Options, Fields),
                    (Options & platform::data::ixUnique) != 0);
  });
  // Reached after a successful creation; the next Update of the definitions then picks up the new
  // index.
  FIndexDefs->SetUpdated(false);
}

void TQvlTable::DeleteIndex(StringView Name) {
  // Deleting works on the relation alone, so the data set need not be active.
  OpenRelation();
  const String name = IndexNameWithoutExt(Name);
  const int16_t result = QvlRltnDeleteIndex(FRelation, name.c_str());
  if (result < 0) QvlResultErrorFmt(SessionHandle(), u"Deleting index \"%s\"", {String(Name)}, result);
  FIndexDefs->SetUpdated(false);
}

void TQvlTable::UpdateIndex(StringView Name) {
  // Unlike DeleteIndex this demands an open data set and does not open the relation itself.
  CheckActive();
  TQvlProgressOwnerGuard owner(this);
  const String name(Name);
  Check(QvlRltnRefreshIndex(FRelation, name.c_str(), QvlProgressRelay), u"Updating index %s", {name});
}

// ---------------------------------------------------------------------------
// Keys

std::vector<String> TQvlTable::IndexFieldNameList() {
  // Key and range values are matched to fields by position in this list. With an index name the
  // fields come from the index definitions; with field names they are read back from the engine's
  // description of the order in force.
  if (FIndexName.empty() && FIndexFieldNames.empty()) DatabaseError(u"This operation requires an active index.");
  if (!FIndexName.empty()) {
    FIndexDefs->Update();
    const String name = IndexNameWithoutExt(FIndexName);
    TIndexDef* def = FIndexDefs->Find(name);
    // The name may be known to the engine in another form than in the definitions, so the engine
    // is asked for the real name and the search is repeated. The buffer holds 44 characters and
    // the closing zero.
    if (def == nullptr) {
      std::vector<char16_t> real(45, u'\0');
      if (QvlRltnGetRealIndexName(FRelation, name.c_str(), real.data(), 44) >= 0) def = FIndexDefs->Find(BufferText(real));
    }
    if (def == nullptr) DatabaseErrorFmt(u"The index %s does not exist", {FIndexName});
    return SplitGrouped(def->Fields(), u';', u'"', u'"');
  }
  std::vector<char16_t> access(256, u'\0');
  Check(QvlTableGetAccess(FHandle, access.data(), 255), u"Retrieven active index name");
  std::vector<char16_t> desc(kMaxDescChars + 1, u'\0');
  const String accessName = BufferText(access);
  QvlRltnGetIndexDesc(FRelation, accessName.c_str(), desc.data(), kMaxDescChars, false, false);
  std::vector<String> names;
  // Commas inside braces do not split an item, so a braced part stays with its field.
  for (String item : SplitGrouped(BufferText(desc), u',', u'{', u'}')) {
    // A leading minus belongs to the description, not to the field name: "-Name,City" yields Name
    // and City, provided no further markers are present.
    if (!item.empty() && item.front() == u'-') item.erase(0, 1);
    names.push_back(StripFieldMarkers(item));
  }
  return names;
}

platform::data::TField& TQvlTable::IndexField(const std::vector<String>& Names, size_t Index) {
  // Index counts from zero. With two index fields, a third key value arrives as Index 2 and raises
  // the error naming 2 fields.
  if (Index >= Names.size()) {
    DatabaseErrorFmt(u"Active index has only %d fields", {static_cast<int32_t>(Names.size())}, this);
  }
  return FieldByName(Names[Index]);
}

void TQvlTable::EnterKeyEditing(int32_t KeyIndex, bool Clear) {
  // Three key buffers exist side by side: 0 for the search key, 1 for the range start, 2 for the
  // range end. Clear decides whether the user starts with an empty record or goes on with the
  // values entered before.
  CheckBrowseMode();
  TRecordBuffer buffer = FKeyBuffers[static_cast<size_t>(KeyIndex)].get();
  if (Clear && buffer != nullptr) {
    std::memset(buffer, 0, FRecordSize);
    InternalInitRecord(buffer);
  }
  // Set before the state changes, so that whoever reads a field in dsSetKey already finds the
  // chosen buffer.
  FKeyIndex = KeyIndex;
  SetState(TDataSetState::dsSetKey);
  // Tells attached controls to show the key buffer in place of the current record.
  DataEvent(TDataEvent::deDataSetChange, 0);
}

// The Set methods empty their buffer, the Edit methods keep it, so EditKey can change one field of
// the last key. Nothing is searched or restricted until GotoKey, GotoNearest or ApplyRange runs.
void TQvlTable::SetKey() { EnterKeyEditing(0, true); }
void TQvlTable::EditKey() { EnterKeyEditing(0, false); }
void TQvlTable::SetRangeStart() { EnterKeyEditing(1, true); }
void TQvlTable::SetRangeEnd() { EnterKeyEditing(2, true); }
void TQvlTable::EditRangeStart() { EnterKeyEditing(1, false); }
void TQvlTable::EditRangeEnd() { EnterKeyEditing(2, false); }

void TQvlTable::SetKeyValues(int32_t KeyIndex, const std::vector<Variant>& Values) {
  // Fetched before the buffer is touched: without an active index this raises and the old key
  // values survive.
  const std::vector<String> names = IndexFieldNameList();
  TRecordBuffer buffer = FKeyBuffers[static_cast<size_t>(KeyIndex)].get();
  if (buffer == nullptr) CheckActive();
  std::memset(buffer, 0, FRecordSize);
  InternalInitRecord(buffer);
  // The buffer choice is switched for the assignments below and put back on success and on
  // failure, so a key editing under way keeps its own buffer.
  const int32_t saved = FKeyIndex;
  FKeyIndex = KeyIndex;
  try {
    // Field assignments go to the key buffer while the state is dsSetKey. The temporary state ends
    // with this block, also when SetValue raises, and no change event is sent here.
    platform::data::TTempState state(*this, TDataSetState::dsSetKey);
    // Value i goes to index field i. Fewer values than fields are fine, more raise in IndexField.
    for (size_t i = 0; i < Values.size(); ++i) IndexField(names, i).SetValue(Values[i]);
  } catch (...) {
    FKeyIndex = saved;
    throw;
  }
  FKeyIndex = saved;
}

bool TQvlTable::LocateByKey(int16_t FieldCount, bool RequireIndex) {
  CheckBrowseMode();
  DoBeforeScroll();
  CursorPosChanged();
  // An order set through field names does not count here, as it leaves FIndexName empty.
  if (RequireIndex && FIndexName.empty()) DatabaseError(u"GotoKey needs an active index", this);
  // Asks for an exact hit; NearestByKey passes false in the same place. The engine takes the
  // address and may write to it, but the outcome is read from the result.
  bool exact = true;
  const int32_t result = QvlTableLocateRec2(FHandle, FIndexName.c_str(), FKeyBuffers[0].get(), FieldCount, &exact);
  Check(result, u"Searching record by key");
  // Zero gets past Check and means no such key: the buffers are not resynchronised and
  // DoAfterScroll is not called.
  if (result == 0) return false;
  FOutOfTable = TQvlOutOfTable::ootNone;
  // With rmExact a record that has vanished since the search raises an error instead of showing a
  // neighbour; rmCenter puts the hit in the middle of the visible rows.
  Resync(platform::data::rmExact | platform::data::rmCenter);
  DoAfterScroll();
  return true;
}

bool TQvlTable::GotoKey() { return LocateByKey(kAllIndexFields, true); }

bool TQvlTable::FindKey(const std::vector<Variant>& KeyValues) {
  CheckBrowseMode();
  SetKeyValues(0, KeyValues);
  // The count limits the comparison to the fields given: one value on an index of two fields
  // searches by the first field alone.
  return LocateByKey(static_cast<int16_t>(KeyValues.size()), true);
}

void TQvlTable::NearestByKey() {
  CheckBrowseMode();
  DoBeforeScroll();
  CursorPosChanged();
  bool exact = false;
  const int32_t result =
      QvlTableLocateRec2(FHandle, FIndexName.c_str(), FKeyBuffers[0].get(), kAllIndexFields, &exact);
  Check(result, u"Searching nearest record");
  // Errors have been raised by Check, so this is the case without a nearest record, and the table
  // goes to its last one. Last does its own positioning, hence the early return.
  if (result < 1) {
    Last();
    return;
  }
  FOutOfTable = TQvlOutOfTable::ootNone;
  // No rmExact here, since a neighbouring record is an acceptable answer.
  Resync(platform::data::rmCenter);
  DoAfterScroll();
}

void TQvlTable::GotoNearest() { NearestByKey(); }

void TQvlTable::FindNearest(const std::vector<Variant>& KeyValues) {
  CheckBrowseMode();
  SetKeyValues(0, KeyValues);
  // The search runs over all index fields, whatever the number of values given; the fields left
  // out keep the initial state SetKeyValues gave them.
  NearestByKey();
}

// ---------------------------------------------------------------------------
// Ranges

void TQvlTable::ApplyRangeWith(int16_t StartCount, int16_t EndCount) {
  // Buffers 1 and 2 must be filled before this call. The counts tell how many leading index fields
  // were given for each end; ApplyRange passes 0 for both because the user filled the buffers
  // field by field.
  const int16_t result =
      QvlTableSetRange(FHandle, FKeyBuffers[1].get(), FKeyBuffers[2].get(), FRecordSize, StartCount, EndCount);
  Check(result, u"Setting range");
  // The old record may lie outside the new range, so the table starts again at the first one.
  if (result == 0) First();
}

void TQvlTable::ApplyRange() {
  CheckBrowseMode();
  ApplyRangeWith(0, 0);
}

void TQvlTable::SetRange(const std::vector<Variant>& StartValues, const std::vector<Variant>& EndValues) {
  CheckBrowseMode();
  SetKeyValues(1, StartValues);
  SetKeyValues(2, EndValues);
  // The two ends may differ in length: start values {5, "A"} and end values {5} pass the counts 2
  // and 1.
  ApplyRangeWith(static_cast<int16_t>(StartValues.size()), static_cast<int16_t>(EndValues.size()));
}

void TQvlTable::CancelRange() {
  CheckBrowseMode();
  // The engine cursor is put on the active record while the range still holds, so that Resync can
  // rebuild the buffers around the same record afterwards.
  UpdateCursorPos();
  Check(QvlTableClearRange(FHandle), u"Setting range");
  Resync(0);
}

// ---------------------------------------------------------------------------
// Master-detail link

platform::data::TDataSource* TQvlTable::MasterSource() const { return FMasterLink->DataSource(); }

void TQvlTable::SetMasterSource(platform::data::TDataSource* Value) {
  if (Value == MasterSource()) return;
  // Checked both ways before anything is changed, so a refused source leaves the old link intact.
  if (Value != nullptr && (IsLinkedTo(Value) || Value->IsLinkedTo(this))) {
    DatabaseError(u"Zirkuläre Datenverbindungen sind nicht erlaubt", this);
  }
  FMasterLink->SetDataSource(Value);
  // Asks to be told when the source is destroyed, so that no dangling pointer stays in the link.
  if (Value != nullptr) Value->FreeNotification(this);
  // Removing the source clears the link at once, even on a closed table; a new source on a closed
  // table is only stored in the link.
  if (Value == nullptr || IsCursorOpen()) SetupMasterLink();
}

String TQvlTable::MasterFields() const {
  // In link model the link holds a generated list of master fields, not something the user
  // entered, so an empty text is returned instead.
  if (Active()) return FMasterLink->LinkModel() ? String() : FMasterLink->FieldNames();
  return FMasterFields;
}

void TQvlTable::SetMasterFields(StringView Value) {
  FMasterFields = String(Value);
  if (IsCursorOpen()) {
    SetupMasterLink();
  } else {
    // Closed tables keep the plain names; which kind of link applies is not decided before
    // SetupMasterLink runs.
    FMasterLink->SetLinkModel(false);
    FMasterLink->SetFieldNames(FMasterFields);
  }
}

void TQvlTable::SetDetailFields(StringView Value) {
  if (Value == FDetailFields) return;
  FDetailFields = String(Value);
  if (IsCursorOpen()) SetupMasterLink();
}

void TQvlTable::SetupMasterLink() {
  // Picks one of two kinds of link. A TQvlTable as master without MasterFields uses the relation
  // between the tables; with MasterFields, or with another kind of data set, the named fields
  // drive the link.
  TDataSet* master = MasterSource() != nullptr ? MasterSource()->DataSet() : nullptr;
  auto* table = dynamic_cast<TQvlTable*>(master);
  if (table != nullptr && FMasterFields.empty()) {
    // The engine's own link between the two relations: the detail follows
    // every change of the master record.
    FMasterLink->SetLinkModel(true);
    bool linked = !FDetailFields.empty();
    // Without DetailFields the engine is asked whether it knows a link between the two tables.
    // Both relations must be open for that, even when the data sets are not.
    if (!linked && table->FTableName.size() > 0 && !FTableName.empty()) {
      const int16_t masterRelation = table->OpenRelation();
      if (FRelation <= 0) OpenRelation();
      std::vector<char16_t> parent(512, u'\0');
      std::vector<char16_t> child(512, u'\0');
      linked = QvlRltnGetMasterLink(FRelation, masterRelation, parent.data(), child.data(), 511, 511) > 0;
    }
    String names;
    // Naming all master fields makes a change in whichever field reach the detail: a master with
    // Id and Name gives "Id;Name". Without a link, or with a closed master, the list stays empty.
    if (linked && table->Active()) {
      for (int32_t i = 0; i < table->FieldCount(); ++i) {
        if (!names.empty()) names += u';';
        names += table->Fields()[i].FieldName();
      }
    }
    FMasterLink->SetFieldNames(names);
    return;
  }
  FMasterLink->SetLinkModel(false);
  FMasterLink->SetFieldNames(FMasterFields);
}

std::vector<std::pair<String, String>> TQvlTable::LinkFieldPairs() const {
  // Without DetailFields the detail fields are taken to have the same names as the master fields.
  const String& detail = FDetailFields.empty() ? FMasterFields : FDetailFields;
  const std::vector<String> masters = SplitGrouped(FMasterFields, u';', u'"', u'"');
  const std::vector<String> details = SplitGrouped(detail, u';', u'"', u'"');
  std::vector<std::pair<String, String>> pairs;
  // Pairs are formed by position and end with the shorter list: masters "Id;Year" with detail
  // "CustId" give the single pair Id and CustId.
  for (size_t i = 0; i < masters.size() && i < details.size(); ++i) pairs.emplace_back(masters[i], details[i]);
  return pairs;
}

void TQvlTable::LinkToMaster() {
  TDataSet* master = MasterSource() != nullptr ? MasterSource()->DataSet() : nullptr;
  // Without an open master the table is left as it is and shows its records unlinked.
  if (master == nullptr || !master->Active()) return;
  if (auto* table = dynamic_cast<TQvlTable*>(master)) {
    LinkToQvlMaster(*table);
  } else {
    LinkToOtherMaster(*master);
  }
  if (FHandle < 1) QvlResultErrorFmt(SessionHandle(), u"Opening Quorvel detail table %s", {FTableName}, FHandle);
}

void TQvlTable::LinkToQvlMaster(TQvlTable& Master) {
  // Brings the master's engine cursor to its active record; otherwise the record number read below
  // could belong to another row.
  Master.UpdateCursorPos();
  const String link = StaticLinkText(Master);
  Master.BeginStoredProcedure();
  const String sort = ActiveIndexDescription();
  const int32_t recNo = QvlTableGetRecNo(Master.FHandle);
  // The link text and the sort order may both be empty and are passed on as such. The link is tied
  // to the master's record number, so it has to be made again when the master moves, as
  // MasterChanged does.
  const int16_t result = QvlTableLink(FHandle, Master.FHandle, recNo, link.c_str(), sort.c_str());
  if (result < 0) QvlResultError(SessionHandle(), u"Linking to master table " + link, result);
}

void TQvlTable::LinkToOtherMaster(TDataSet& Master) {
  // A foreign data set has no relation the engine could follow, so the link is rebuilt as a filter
  // condition from the current master values. With Id 7 and a null Year it reads like "CustId = 7
  // and Year IS NULL".
  if (FMasterFields.empty()) DatabaseError(u"You need to define a value for MasterFields", this);
  String condition;
  for (const auto& [masterName, detailName] : LinkFieldPairs()) {
    const platform::data::TField& masterField = Master.FieldByName(masterName);
    String piece;
    // In SQL a comparison with null is never true, so a null master value needs its own form.
    if (masterField.IsNull()) {
      piece = Format(u"%s IS NULL", {detailName});
    } else {
      // The value is written as a literal of the detail field's type, so a
      // master value can never become part of the condition's syntax.
      const TField& detailField = FieldByName(detailName);
      const TQvlFieldDef* def = FieldDefOf(detailField);
      String literal;
      try {
        literal = QvlFieldLiteral(FieldQvlType(detailField), def != nullptr ? def->Precision() : 0, masterField.Value());
      } catch (const platform::rtl::EConvertError&) {
        DatabaseError(u"Cannot use this field type for master-detail relationship");
      }
      piece = Format(u"%s = %s", {detailName, literal});
    }
    if (!condition.empty()) condition += u" and ";
    condition += piece;
  }
  int16_t result = QvlTableSetSQLFilter(FHandle, condition.c_str(), kConditionSet, true);
  // Activation is tried once the condition has been accepted, and the Check below reports
  // whichever of the two calls failed.
  if (result >= 0) result = QvlTableActivateFilter(FHandle, true);
  Check(result, u"Opening Quorvel detail table %s", {FTableName});
  const String sort = ActiveIndexDescription();
  // An empty description would wipe the order in force, so the sort order is set for a named index
  // alone.
  if (!sort.empty()) QvlTableSetSortOrder(FHandle, sort.c_str());
}

String TQvlTable::AutoIncFieldName(StringView TableFile) {
  TQvlDatabase& db = ResolveDatabase();
  const int16_t relation = db.OpenTableHandle(TableFile, u"", false, db.TableRights(false, 0, FFlushMode));
  if (relation < 1) return {};
  // A temporary handle of its own is used for looking at the fields, so no data set's cursor is
  // disturbed. Failures give an empty name rather than an error.
  const int32_t handle = QvlTableCreate(relation, u"FindAutoInc_Temp");
  if (handle < 1) return {};
  String name;
  const int16_t count = QvlTableGetNumFields(handle);
  // Engine field numbers start at 1. The loop ends with the first record-id field whose name could
  // be read.
  for (int16_t i = 1; i <= count && name.empty(); ++i) {
    if (QvlTableGetDataType(handle, i) != kQvlTypeRecordId) continue;
    auto spec = std::make_unique<TQvlFieldSpec>();
    if (QvlTableGetFieldSpec(handle, i, spec.get()) >= 0) name = FieldSpecText(*spec, offsetof(TQvlFieldSpec, Name), 41);
  }
  QvlTableDelete(handle);
  return name;
}

String TQvlTable::StaticLinkText(TQvlTable& Master) {
  // Builds the link condition from whichever of the two field properties is set. An empty result
  // means that neither is set, or that the lone detail field does not refer to the master table.
  const String masterFile = RelationName(Master.TableFileName());
  const String detailFile = RelationName(TableFileName());
  String detailNames;
  String masterNames;
  if (FMasterFields.empty()) {
    if (FDetailFields.empty()) return {};
    // The property text is looked up as one field name, so this branch serves a single link field.
    TQvlFieldDef* def = FieldDefsQvl().Find(FDetailFields);
    if (def == nullptr) return {};
    const TQvlDataType type = def->DataTypeQvl();
    if ((type != TQvlDataType::dtLink && type != TQvlDataType::dtRelation) ||
        !NamesTable(def->Specification(), masterFile)) {
      return {};
    }
    detailNames = FDetailFields;
    // A dtLink field is paired with the master's record-id field: CustId in Orders pointing to
    // Customers is matched with, say, Id. For dtRelation the master side stays empty.
    if (type == TQvlDataType::dtLink) masterNames = AutoIncFieldName(masterFile);
  } else if (FDetailFields.empty()) {
    masterNames = FMasterFields;
    TQvlFieldDef* def = Master.FieldDefsQvl().Find(FMasterFields);
    // With an unknown field the type becomes dtUnknown, the type test below fails, and def is not
    // dereferenced.
    const TQvlDataType type = def != nullptr ? def->DataTypeQvl() : TQvlDataType::dtUnknown;
    if ((type == TQvlDataType::dtLink || type == TQvlDataType::dtRelation) &&
        NamesTable(def->Specification(), detailFile)) {
      // The mirror case: here the master's field points to the detail table, so the record-id
      // field is looked for on the detail side.
      if (type == TQvlDataType::dtLink) detailNames = AutoIncFieldName(detailFile);
    } else {
      // An ordinary field is linked to the field of the same name in the detail table.
      detailNames = FMasterFields;
    }
  } else {
    detailNames = FDetailFields;
    masterNames = FMasterFields;
  }
  return Format(u"$%s[%s]=$%s[%s]", {detailFile, LinkFieldList(detailNames), masterFile, LinkFieldList(masterNames)});
}

void TQvlTable::MasterChanged() {
  if (!Active()) return;
  CheckBrowseMode();
  // Read before linking, because the link changes which records the handle can reach.
  const int32_t recNo = QvlTableGetRecNo(FHandle);
  LinkToMaster();
  // The detail stays on its record if the new master still includes it; SetRecNo must answer with
  // the very number asked for. Otherwise the table goes to the first record.
  if (recNo > 0 && QvlTableSetRecNo(FHandle, recNo) == recNo) {
    FOutOfTable = TQvlOutOfTable::ootNone;
    Resync(0);
  } else {
    First();
  }
}

void TQvlTable::MasterDisabled() {
  if (!Active()) return;
  // The link sits in the engine handle, so it is dropped by replacing the handle. What the old
  // handle carried goes with it, which is why filter and index are applied again before First.
  QvlTableDelete(FHandle);
  FHandle = 0;
  ObtainHandle();
  // The new handle has no filter yet; without this the flag would still vouch for the old one and
  // ApplyStaleFilter could skip the work.
  FFilterUpToDate = false;
  ApplyStaleFilter();
  if (!FIndexFieldNames.empty()) {
    ApplyIndexFieldNames();
  } else {
    ApplyIndexName();
  }
  First();
}

void TQvlTable::InternalInsert() {
  TDataSet* master = MasterSource() != nullptr ? MasterSource()->DataSet() : nullptr;
  // The engine fills the link fields from the master's current record.
  if (auto* engineMaster = dynamic_cast<TQvlDataSet*>(master); engineMaster != nullptr && engineMaster->Active()) {
    // Has to come before the base class creates the record, since that is when the link fields are
    // filled.
    engineMaster->BeginStoredProcedure();
  }
  TQvlDataSet::InternalInsert();
}

void TQvlTable::DoOnNewRecord() {
  TDataSet* master = MasterSource() != nullptr ? MasterSource()->DataSet() : nullptr;
  // Masters of the engine are served by InternalInsert; for other data sets the link values are
  // copied here by hand.
  if (master != nullptr && master->Active() && dynamic_cast<TQvlDataSet*>(master) == nullptr) {
    for (const auto& [masterName, detailName] : LinkFieldPairs()) {
      // The try stands inside the loop, so one refused value does not keep the remaining pairs
      // from being copied.
      try {
        FieldByName(detailName).SetValue(master->FieldByName(masterName).Value());
      } catch (const platform::rtl::Exception&) {
        // A value the detail field does not take is left to the user.
      }
    }
  }
  // Called last, so that the base class's handling starts with the link fields filled and may
  // still overrule them.
  TQvlDataSet::DoOnNewRecord();
}

// ---------------------------------------------------------------------------
// Full-text indexes

void TQvlTable::CreateNamedFulltextIndex(StringView Name, StringView Fields, StringView Dictionary,
                                         StringView Separators) {
  TQvlProgressOwnerGuard owner(this);
  const String name(Name);
  const String fields = Replaced(Fields, u';', u',');
  const String dictionary(Dictionary);
  const String separators(Separators);
  // The owner is passed as TQvlProgressOwner, not as plain this: a base class can lie at another
  // address within the object, and the callback has nothing but this pointer to go by.
  const int16_t result =
      QvlRltnCreateFullTextIndex2(FRelation, name.c_str(), fields.c_str(), dictionary.c_str(), separators.c_str(),
                                  QvlProgressRelay2, static_cast<TQvlProgressOwner*>(this));
  if (result < 0) QvlResultErrorFmt(SessionHandle(), u"Creating full-text index %s", {name}, result);
}

void TQvlTable::AddFulltextIndex2(StringView Name, StringView Fields, StringView Dictionary,
                                  StringView AdditionalSeparators) {
  WhileOpen([&] { CreateNamedFulltextIndex(Name, Fields, Dictionary, AdditionalSeparators); });
  // Makes the next Update read the definitions again, so that the new index is found.
  FFulltextIndexDefs->SetUpdated(false);
}

void TQvlTable::UpdateFulltextIndex(StringView Name) {
  const String name(Name);
  {
    // The inner block ends the progress ownership before Refresh runs. A closed table is served as
    // well: its relation is opened here and the refresh is left out.
    TQvlProgressOwnerGuard owner(this);
    if (FRelation <= 0) OpenRelation();
    const int16_t result = QvlRltnRefreshFullTextIndex(FRelation, name.c_str(), QvlProgressRelay2,
                                                       static_cast<TQvlProgressOwner*>(this));
    if (result < 0) QvlResultErrorFmt(SessionHandle(), u"Updating full text index %s", {name}, result);
  }
  if (Active()) Refresh();
}

void TQvlTable::DeleteFulltextIndex(StringView FulltextIndexName) {
  CheckActive();
  const String name(FulltextIndexName);
  // From table level 4 on the argument names an index. Below that it names the relation field that
  // leads to the keyword table, and both field and table have to go.
  if (FTableLevel >= 4) {
    // An unknown name is no failure.
    QvlRltnDeleteFulltextIndex(FRelation, name.c_str());
    FFulltextIndexDefs->SetUpdated(false);
    return;
  }
  TQvlFieldDef* def = FieldDefsQvl().Find(name);
  if (def == nullptr) DatabaseErrorFmt(u"Field %s not found", {name});
  if (def->DataTypeQvl() != TQvlDataType::dtRelation) DatabaseErrorFmt(u"Field %s is not a relation field", {name});
  {
    TQvlTable keywords;
    keywords.SetDatabaseName(DatabaseName());
    // The keyword table is found through the field's specification, so it must be deleted while
    // the field definition still exists.
    keywords.SetTableName(def->Specification());
    keywords.DeleteTable();
  }
  FieldDefs().Delete(FieldDefs().IndexOf(name));
  // Carries the removal from the definitions over to the table itself.
  AlterTable();
}

void TQvlTable::AddFulltextIndex(StringView Fields, StringView RelationField, StringView CounterIndexFileName,
                                 int32_t Limit) {
  WhileOpen([&] {
    const String relationField(RelationField);
    const int16_t fieldNo = QvlTableGetFieldNo(FHandle, relationField.c_str());
    Check(fieldNo, u"Adding full-text index");
    // Zero means the relation field does not exist yet, so the keyword table and the field are
    // created first. With an existing field the index is merely built again.
    if (fieldNo == 0) {
      TQvlTable keywords;
      keywords.SetDatabaseName(DatabaseName());
      // A table Articles gets the keyword table Articles_Keywords, in the same database and with
      // the same table level.
      keywords.SetTableName(FTableName + u"_Keywords");
      keywords.SetTableLevel(FTableLevel);
      // Keyword has to stay the first column: ApplyKeywordFilter depends on an alphanumeric first
      // column in this table.
      keywords.FieldDefsQvl().Add(u"Keyword", TQvlDataType::dtString, 40, true);
      keywords.FieldDefsQvl().Add(u"Frequency", TQvlDataType::dtSmallInt, 0, false);
      keywords.FieldDefsQvl().Add(u"RecordId", TQvlDataType::dtAutoInc, 0, true);
      keywords.CreateTable();
      TQvlFieldDef& def = FieldDefsQvl().Add(relationField, TQvlDataType::dtRelation, 0, false);
      // The new field must point to the keyword table before AlterTable writes the definition.
      def.SetSpecification(keywords.TableName());
      AlterTable();
    }
    UpdateFulltextIndex(Fields, RelationField, CounterIndexFileName, Limit);
  });
}

void TQvlTable::UpdateFulltextIndex(StringView Fields, StringView RelationField, StringView CounterIndexFileName,
                                    int32_t Limit) {
  CheckActive();
  if (FFullTextTable == nullptr || !FFullTextTable->Active()) {
    DatabaseError(u"FullTextTable must be assigned and open to create full-text index");
  }
  auto definition = std::make_unique<TQvlFullTextDefinition>();
  PutText(definition->IndexTable, FFullTextTable->ShortName(), 44);
  PutText(definition->Relation, RelationField, 40);
  // Each name with its "$", ended by a zero; one more zero ends the list.
  String list;
  // Commas and semicolons both separate names, and a "$" already present is kept: "Title,$Body"
  // becomes "$Title", zero, "$Body", zero, and the final zero.
  for (const String& item : SplitGrouped(Replaced(Fields, u',', u';'), u';', u'"', u'"')) {
    if (item.empty()) continue;
    list += item.front() == u'$' ? item : u"$" + item;
    list += u'\0';
  }
  list += u'\0';
  // A cut list would index other fields than those named.
  if (list.size() > std::size(definition->FieldList))
    DatabaseErrorFmt(u"The field list of the full-text index does not fit in %d characters",
                     {static_cast<int32_t>(std::size(definition->FieldList))}, this);
  // Copied by length and not as a terminated text, which would end at the zero after the first
  // name.
  std::copy_n(list.data(), list.size(), definition->FieldList);
  PutText(definition->ExtendedCharSet, u"_0123456789");
  PutText(definition->ContraIndex, CounterIndexFileName, 255);
  definition->ContraIndexIsAnsi = true;
  definition->MaxReference = Limit;
  definition->WorkStep = 1000;
  definition->UseExistingIndexTable = false;
  definition->IncludeNewWords = true;
  {
    TQvlProgressOwnerGuard owner(this);
    const int16_t result = QvlRltnCreateFullTextIndex(FRelation, definition.get(), QvlProgressRelay);
    if (result < 0) {
      QvlResultErrorFmt(SessionHandle(), u"Creating full text index %s", {FFullTextTable->TableName()}, result);
    }
  }
  // Indexing changes records in both tables, so both reread their buffers once the progress guard
  // is gone.
  Refresh();
  FFullTextTable->Refresh();
}

void TQvlTable::ApplyKeywordFilter(StringView Filter, StringView WordFilter) {
  if (FFullTextTable != nullptr && !FFullTextTable->Active()) {
    DatabaseError(u"Keyword table must be defined and active for keyword filtering");
  }
  String keywordTable;
  int16_t keywordRelation = 0;
  // An assigned FullTextTable takes precedence. Without one, the first full-text index definition
  // supplies the name, and the session looks up the relation handle for it.
  if (FFullTextTable != nullptr) {
    keywordTable = FFullTextTable->TableName();
    keywordRelation = FFullTextTable->RelationHandle();
  } else {
    FFulltextIndexDefs->Update();
    if (FFulltextIndexDefs->Count() == 0) DatabaseError(u"Keyword table must be defined and active for keyword filtering");
    keywordTable = FFulltextIndexDefs->Items(0).Name();
    keywordRelation = QvlSessFindRltnHdl(SessionHandle(), keywordTable.c_str());
  }
  std::vector<char16_t> names(1024, u'\0');
  // Both a failed call and an empty name mean that no relation field leads from this table to the
  // keyword table.
  if (QvlRltnFullTextIndexGetRelationNames(FRelation, keywordRelation, names.data(), 1023) < 0 || names[0] == 0) {
    DatabaseError(u"The full text table is not linked via a relation field or its first column is not alphanumeric");
  }
  const String relationField = BufferText(names);
  std::vector<char16_t> relationTable(45, u'\0');
  QvlRltnGetRelationTableName(FRelation, relationField.c_str(), relationTable.data(), 44);
  auto search = std::make_unique<TQvlFullTextSearch>();
  PutText(search->IndexTable, keywordTable, 44);
  PutText(search->RelationList, BufferText(relationTable), 255);
  PutText(search->Expression, WordFilter, 255);
  PutText(search->ExtendedCharSet, u"_0123456789");
  search->Mask = 0;
  TQvlProgressOwnerGuard owner(this);
  // The flag tells the engine whether a condition accompanies the words; ApplyFilter has handed
  // that condition to the base class just before.
  const int32_t result = QvlTableMarkFullText(FHandle, search.get(), !Filter.empty(), QvlProgressRelay);
  Check(result, u"Setting filter");
}

void TQvlTable::ApplyFilter(StringView Filter, StringView WordFilter, TFilterOptions Options) {
  // Without words, or while the data set is not filtered, the base class does the whole job.
  if (WordFilter.empty() || !Filtered()) {
    TQvlDataSet::ApplyFilter(Filter, WordFilter, Options);
    // Words reach the handle once the data set is filtered.
    if (!WordFilter.empty()) FFilterUpToDate = false;
    return;
  }
  // Below table level 4 there is no word filter on the handle: the condition is set first, then
  // the keyword search marks the matching records.
  if (FTableLevel < 4) {
    TQvlDataSet::ApplyFilter(Filter, WordFilter, Options);
    ApplyKeywordFilter(Filter, WordFilter);
    FFilterUpToDate = true;
    return;
  }
  // The handle takes words in force while no filter is, and pending (with
  // a pending condition) while one is: so the words go in force first, then
  // the condition and the words again pending, and both are switched on.
  const String text(Filter);
  const String words(WordFilter);
  TQvlProgressOwnerGuard owner(this);
  // Called twice below. The mode depends on whether a condition text exists: alone the words are
  // simply set, otherwise they are joined with the condition.
  auto setWords = [&] {
    Check(QvlTableSetWordFilter(FHandle, FFulltextIndexName.c_str(), words.c_str(),
                                text.empty() ? kWordFilterSet : kWordFilterAnd),
          u"Setting word filter");
  };
  // Switches an earlier filter off, since the words would otherwise be merely pending.
  QvlTableActivateFilter(FHandle, false);
  setWords();
  if (!text.empty()) {
    Check(QvlTableSetSQLFilter(FHandle, text.c_str(), static_cast<int16_t>(FilterMode(Options)), true),
          u"Setting filter");
    // Setting the condition has made it pending, so the words must be given again to be pending
    // beside it when the filter is switched on. Without a condition the first call is enough.
    setWords();
    QvlTableActivateFilter(FHandle, true);
  }
  // Not reached when a Check raises, so a failed filter is not marked as applied.
  FFilterUpToDate = true;
}

void TQvlTable::SetFiltered(bool Value) {
  // Worked out before the base call, which changes what Filtered returns. It is true just for
  // switching from unfiltered to filtered on an open table with words.
  const bool words = Value && Active() && !Filtered() && !WordFilter().empty();
  TQvlDataSet::SetFiltered(Value);
  if (!words) return;
  // While unfiltered, ApplyFilter kept the words off the handle; marking the filter stale makes
  // ApplyStaleFilter bring them in now. First follows because the current record may no longer
  // match.
  FFilterUpToDate = false;
  ApplyStaleFilter();
  First();
}

}  // namespace engine::components
