// The data set base of the engine's components: open, close, buffers,
// navigation, bookmarks, field values, editing, caches and filters.
#include "engine/client/components/QvlDataSet.h"

namespace engine::components {

using namespace platform::data;

int16_t QvlTypeToEngineType(TQvlDataType) { return -1; }
TQvlDataType EngineTypeToQvlType(int16_t) { return TQvlDataType::dtDate; }

TQvlDataSet::TQvlDataSet()
    : FFieldDefsQvl(std::make_unique<TQvlFieldDefs>(this, FieldDefs())),
      FForeignKeyDefs(std::make_unique<TQvlForeignKeyDefs>(this)) {}
TQvlDataSet::~TQvlDataSet() { CloseOnDestroy(); }
void TQvlDataSet::Assign(const TDataSet&) {}
void TQvlDataSet::SetDatabaseName(StringView Value) { FDatabaseName = String(Value); }
TQvlDatabase& TQvlDataSet::Database() { return ResolveDatabase(); }
void TQvlDataSet::SetRecordNo(int32_t) {}
void TQvlDataSet::SetRecNo(int32_t) {}
int16_t TQvlDataSet::SessionHandle() const { return FDatabase ? FDatabase->Handle() : 0; }
String TQvlDataSet::Directory() const { return FDatabaseName; }
String TQvlDataSet::GetVersion() const { return {}; }
void TQvlDataSet::SetFiltered(bool Value) { TDataSet::SetFiltered(Value); }
void TQvlDataSet::SetFilterText(StringView Value) { TDataSet::SetFilterText(Value); }
void TQvlDataSet::SetFilterOptions(TFilterOptions Value) { TDataSet::SetFilterOptions(Value); }
void TQvlDataSet::SetOnFilterRecord(TFilterRecordEvent Value) { TDataSet::SetOnFilterRecord(std::move(Value)); }
void TQvlDataSet::SetFilterW(StringView Value) { FFilterW = String(Value); }
void TQvlDataSet::SetWordFilter(StringView Value) { FWordFilter = String(Value); }
bool TQvlDataSet::BookmarkValid(const void*) { return false; }
int32_t TQvlDataSet::CompareBookmarks(const void*, const void*) { return 0; }
bool TQvlDataSet::GetCurrentRecord(TRecordBuffer) { return false; }
bool TQvlDataSet::GetFieldData(TField& Field, void* Buffer) { return TDataSet::GetFieldData(Field, Buffer); }
bool TQvlDataSet::GetFieldData(TField& Field, void* Buffer, bool NativeFormat) {
  return TDataSet::GetFieldData(Field, Buffer, NativeFormat);
}
void TQvlDataSet::SetFieldData(TField& Field, const void* Buffer) { TDataSet::SetFieldData(Field, Buffer); }
void TQvlDataSet::SetFieldData(TField& Field, const void* Buffer, bool NativeFormat) {
  TDataSet::SetFieldData(Field, Buffer, NativeFormat);
}
std::unique_ptr<platform::rtl::TStream> TQvlDataSet::CreateBlobStream(TField& Field, TBlobStreamMode Mode) {
  return std::make_unique<TQvlBlobStream>(Field, Mode);
}
void TQvlDataSet::Post() { TDataSet::Post(); }
void TQvlDataSet::Cancel() { TDataSet::Cancel(); }
void TQvlDataSet::AppendCopy() {}
void TQvlDataSet::WriteRecord() {}
void TQvlDataSet::BeginStoredProcedure() {}
int32_t TQvlDataSet::GetLinkData(TField&) { return 0; }
void TQvlDataSet::SetLinkData(TField&, int32_t) {}
void TQvlDataSet::LinkBlob(TField&, StringView) {}
String TQvlDataSet::GetLinkedBlobFileName(TField&) { return {}; }
int32_t TQvlDataSet::GetEnumValue(int16_t, StringView) { return 0; }
void TQvlDataSet::PSReset() {}
void TQvlDataSet::ResyncAfterRefresh() {}
void TQvlDataSet::RecordMoved(int32_t, int32_t) {}
TQvlBlobItem& TQvlDataSet::CachedBlob(TRecordBuffer Buffer, TField& Field) { return BlobItem(Buffer, Field); }
TQvlBlobItem& TQvlDataSet::BlobItem(TRecordBuffer, TField&) {
  static TQvlBlobItem item;
  return item;
}
void TQvlDataSet::StoreBlob(TRecordBuffer, TField&, int64_t, const void*, int64_t) {}
TQvlDataType TQvlDataSet::FieldQvlType(const TField&) const { return TQvlDataType::dtUnknown; }
void TQvlDataSet::NotifyFieldChange(TField&) {}
void TQvlDataSet::ApplyFilter(StringView, StringView, TFilterOptions) {}
void TQvlDataSet::ApplyStaleFilter() {}
uint16_t TQvlDataSet::FilterMode(TFilterOptions) const { return 0; }
TRecBufPtr TQvlDataSet::AllocRecBuf() { return TRecBufPtr(new uint8_t[FRecBufSize + 1]()); }
void TQvlDataSet::FreeRecBuf(TRecBufPtr& Buffer) { Buffer.reset(); }
TGetResult TQvlDataSet::GetRecord(TRecordBuffer, TGetMode, bool) { return TGetResult::grEOF; }
void TQvlDataSet::InternalInitRecord(TRecordBuffer) {}
void TQvlDataSet::ClearCalcFields(TRecordBuffer) {}
void TQvlDataSet::GetBookmarkData(TRecordBuffer, void*) {}
void TQvlDataSet::SetBookmarkData(TRecordBuffer, const void*) {}
TBookmarkFlag TQvlDataSet::GetBookmarkFlag(TRecordBuffer) { return TBookmarkFlag::bfCurrent; }
void TQvlDataSet::SetBookmarkFlag(TRecordBuffer, TBookmarkFlag) {}
void TQvlDataSet::InternalFirst() {}
void TQvlDataSet::InternalLast() {}
void TQvlDataSet::InternalGotoBookmark(const void*) {}
void TQvlDataSet::InternalSetToRecord(TRecordBuffer) {}
void TQvlDataSet::OpenCursor(bool InfoQuery) { TDataSet::OpenCursor(InfoQuery); }
void TQvlDataSet::InternalOpen() { OpenTableHandle(); }
void TQvlDataSet::InternalClose() {}
void TQvlDataSet::InternalInitFieldDefs() {}
void TQvlDataSet::InternalRefresh() {}
void TQvlDataSet::InternalInsert() {}
void TQvlDataSet::InternalAddRecord(TRecordBuffer, bool) {}
void TQvlDataSet::InternalEdit() {}
void TQvlDataSet::InternalPost() {}
void TQvlDataSet::InternalCancel() {}
void TQvlDataSet::InternalDelete() {}
int32_t TQvlDataSet::GetRecNo() { return -1; }
int32_t TQvlDataSet::GetRecordNo() { return -1; }
int32_t TQvlDataSet::GetRecordCount() { return 0; }
bool TQvlDataSet::IsSequenced() { return false; }
TFieldClass TQvlDataSet::GetFieldClass(TFieldType FieldType) { return TDataSet::GetFieldClass(FieldType); }
TRecordBuffer TQvlDataSet::GetStateBuffer() { return TDataSet::GetStateBuffer(); }
TQvlRecInfo TQvlDataSet::RecInfo(TRecordBuffer) const { return {}; }
void TQvlDataSet::SetRecInfo(TRecordBuffer, const TQvlRecInfo&) const {}
int32_t TQvlDataSet::BufferRecordNo(TRecordBuffer) const { return 0; }
void TQvlDataSet::ReadRecord(TRecordBuffer) {}
void TQvlDataSet::Check(int32_t Result, StringView Context, platform::rtl::FormatArgs Args) const {
  QvlCheckResult(Result, SessionHandle(), Context, Args);
}
TQvlDatabase& TQvlDataSet::ResolveDatabase() { return *FDatabase; }
void TQvlDataSet::ReleaseCaches(TRecordBuffer) {}
TRelations& TQvlDataSet::CachedRelations(TRecordBuffer, TField&) {
  static TRelations relations;
  return relations;
}
TQvlFieldDef* TQvlDataSet::FieldDefOf(const TField&) const { return nullptr; }

}  // namespace engine::components
