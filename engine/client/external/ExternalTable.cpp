// Column bookkeeping of the file formats and the exceptions of external tables.
#include "engine/client/external/ExternalTable.h"

#include "engine/storage/base/mkUtils.h"
#include "platform/os/Path.h"
#include "platform/rtl/Format.h"

namespace engine {

namespace {

// Keeps the columns and the current row for file-based tables, and builds the exceptions of
// external tables. Names, types and widths sit in parallel vectors that AddColumn extends
// together, so one index fits all three; the row's texts are a separate vector that can be shorter
// or longer. The getters pass their index through this check, which raises a list index error
// outside the vector: with 3 columns, 0 to 2 pass.
size_t CheckedIndex(int32_t Index, size_t Count) {
  if (Index < 0 || static_cast<size_t>(Index) >= Count) RaiseListIndexError(Index);
  return static_cast<size_t>(Index);
}

}  // namespace

ETable ETable::CreateFmt(StringView Msg, std::initializer_list<platform::rtl::FormatArg> Args,
                         int16_t ErrorCode) {
  // A message that cannot be formatted must not hide the failure being reported, so the caller
  // still gets an ETable with its code.
  try {
    return ETable(platform::rtl::Format(Msg, Args), ErrorCode);
  } catch (const platform::rtl::EConvertError&) {
    return ETable(String(Msg), ErrorCode);
  }
}

String TFileTable::GetColumnName(int32_t Index) {
  return FColumnNames[CheckedIndex(Index, FColumnNames.size())];
}

int16_t TFileTable::GetColumnType(int32_t Index) {
  return FColumnTypes[CheckedIndex(Index, FColumnTypes.size())];
}

int32_t TFileTable::GetColumnWidth(int32_t Index) {
  return FColumnWidths[CheckedIndex(Index, FColumnWidths.size())];
}

String TFileTable::GetFieldString(int32_t Index) {
  return FFieldStrings[CheckedIndex(Index, FFieldStrings.size())];
}

void TFileTable::SetFieldString(int32_t Index, const String& Text) {
  // A negative index must be stopped before the cast below, which would make it a huge size.
  if (Index < 0) RaiseListIndexError(Index);
  if (static_cast<size_t>(Index) >= FFieldStrings.size())
    FFieldStrings.resize(static_cast<size_t>(Index) + 1);
  FFieldStrings[static_cast<size_t>(Index)] = Text;
}

void TFileTable::Append() {
  if (!FWriting) throw ETable(u"Must be in writing mode to append", 0);
  // Emptying the texts keeps a column that is not set in this row from repeating the previous
  // row's value.
  FFieldStrings.assign(FColumnNames.size(), String());
}

void TFileTable::AddColumn(const String& Name, int16_t DataType, int32_t Width) {
  FColumnNames.push_back(Name);
  FColumnTypes.push_back(DataType);
  FColumnWidths.push_back(Width);
}

void TFileTable::PadFieldStrings() {
  if (FFieldStrings.size() < FColumnNames.size()) FFieldStrings.resize(FColumnNames.size());
}

String AddDefaultExtension(const String& FileName, StringView DefaultExt) {
  // With ".txt" as default, "data" becomes "data.txt" and "data.csv" stays as it is.
  if (!platform::os::ExtractFileExt(FileName).empty()) return FileName;
  return FileName + String(DefaultExt);
}

}  // namespace engine
