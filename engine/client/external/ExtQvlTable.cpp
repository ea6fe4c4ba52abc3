// An engine table as external table: creation from column definitions,
// rows through the catalog's accessor, every field as text.
#include "engine/client/external/ExtQvlTable.h"

#include "engine/storage/types/QvlData.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/relation/QvlRelation.h"

namespace engine {

namespace {

// Presents a table of the engine's catalog through the external-table row interface. Open comes
// first: when writing it creates the table from the collected column definitions, then it opens
// the table and borrows the catalog's accessor, through which the row and field methods work. A
// writer then calls Append, SetFieldString and Post for each row, a reader First and then Next
// until Eof. Close gives the relation back and forgets the accessor, after which those methods
// raise ETable.
constexpr char16_t kCannotCreateTable[] = u"Could not create Quorvel table \"%s\".";
constexpr char16_t kCannotOpenTable[] = u"Could not open Quorvel table \"%s\".";
constexpr char16_t kCannotAppendTable[] = u"Could not append to table \"%s\".";
constexpr char16_t kCannotPost[] = u"Could not post to table \"%s\".";
constexpr int32_t kCreateCapacity = 10'000'000;
constexpr uint16_t kAllRights = 15;

int16_t FieldNoOf(int32_t Index) { return static_cast<int16_t>(Index + 1); }

}  // namespace

TExtQvlTable::~TExtQvlTable() = default;

void TExtQvlTable::AddColumnDef(std::unique_ptr<TQvlColumnDef> ColumnDef) { FColumnDefs.Add(std::move(ColumnDef)); }

void TExtQvlTable::AddColumn(const String& /*Name*/, int16_t /*DataType*/, int32_t /*Width*/) {}

TQvlRelation& TExtQvlTable::Relation() const { return *Accessor().Relation(); }

TQvlAccessor& TExtQvlTable::Accessor() const {
  // Before Open and after Close the pointer is null; the check turns a call made then into ETable
  // with code 0 instead of a null dereference.
  if (FAccessor == nullptr) throw ETable::CreateFmt(kCannotOpenTable, {FTableName}, 0);
  return *FAccessor;
}

int32_t TExtQvlTable::GetColumnCount() { return Relation().GetColumnCount(); }

String TExtQvlTable::GetColumnName(int32_t Index) { return Relation().GetFieldName(Index + 1); }

int16_t TExtQvlTable::GetColumnType(int32_t Index) { return Relation().GetColumnDef(Index + 1).ColumnType(); }

int32_t TExtQvlTable::GetColumnWidth(int32_t Index) { return Relation().GetFieldSize(Index + 1); }

String TExtQvlTable::GetFieldString(int32_t Index) {
  String text;
  Accessor().GetAsString(FieldNoOf(Index), text);
  return text;
}

void TExtQvlTable::SetFieldString(int32_t Index, const String& Text) {
  // A text offered for such a column is dropped without an error, so a caller may pass a complete
  // row.
  if (GetColumnType(Index) == kQvlTypeRecordId) return;
  // A text the column cannot hold is refused rather than stored as empty.
  const int16_t result = Accessor().SetAsStringW(FieldNoOf(Index), Text, false);
  if (result < 0) throw ETable(FCatalog.Services().LastErrorMsg(), result);
}

void TExtQvlTable::Open() {
  if (FWriting) {
    const int16_t created =
        FCatalog.CreateTable(FTableName, String(), TQvlEncryptionMethod::temNone, String(), FTableLevel,
                             kCreateCapacity, FColumnDefs, nullptr, nullptr, nullptr, nullptr,
                             TRelFieldsMode::rfmAll, nullptr);
    // Only a negative result is a failure here, while OpenTable below returns the relation's
    // index, for which 0 is a failure too.
    if (created < 0) throw ETable::CreateFmt(kCannotCreateTable, {FTableName}, created);
  }
  const int16_t opened = FCatalog.OpenTable(FTableName, FKey, kAllRights, false, false, false);
  if (opened <= 0) throw ETable::CreateFmt(kCannotOpenTable, {FTableName}, opened);
  FRltnIdx = static_cast<TQvlRltnIdx>(opened);
  FAccessor = FCatalog.GetAccessor(FRltnIdx);
  // FRltnIdx is already set, so a Close after this throw still closes the relation.
  if (FAccessor == nullptr) throw ETable::CreateFmt(kCannotOpenTable, {FTableName}, 0);
}

void TExtQvlTable::Close() {
  // The flush needs the relation and so must come before it is closed.
  if (FAccessor != nullptr && FWriting) FAccessor->Relation()->Flush(true);
  // Index 0 means nothing was opened; the lookup keeps a relation the catalog no longer holds from
  // being closed again.
  if (FRltnIdx > 0 && FCatalog.GetRelation(FRltnIdx) != nullptr) FCatalog.TryCloseRelation(FRltnIdx, false, true);
  FRltnIdx = 0;
  FAccessor = nullptr;
  // The definitions go too, so a writer must add its columns again before the next Open.
  FColumnDefs.Clear();
}

void TExtQvlTable::First() { Accessor().First(); }

void TExtQvlTable::Next() {
  // A negative result ends the pass: the accessor goes back before the first record, and Eof
  // recognises that by a record number below 1.
  if (Accessor().Next() < 0) FAccessor->ToBoT();
}

void TExtQvlTable::Append() {
  const int16_t result = Accessor().Append();
  if (result < 0) throw ETable::CreateFmt(kCannotAppendTable, {FTableName}, result);
}

void TExtQvlTable::Post() {
  const int16_t result = Accessor().Post();
  if (result < 0) throw ETable::CreateFmt(kCannotPost, {FTableName}, result);
}

void TExtQvlTable::Flush() { Relation().Flush(false); }

bool TExtQvlTable::Eof() { return Accessor().RecordNo() < 1; }

int64_t TExtQvlTable::GetSize() { return Accessor().RecordCount(); }

int64_t TExtQvlTable::GetPosition() { return Accessor().RecordNo() - 1; }

}  // namespace engine
