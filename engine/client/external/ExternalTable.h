// The row interface through which imports and exports see a file of another
// format (or, later, an engine table): rows of field texts with column names,
// types and widths; and the column bookkeeping shared by the file formats.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;
using platform::rtl::StringView;

// Encoding of a text or dBase file. OEM is code page 850, reached through the
// engine's 850/1252 tables.
enum TQvlCharSet : uint8_t { tcsAnsi = 0, tcsOem = 1, tcsUtf8 = 2 };

// A failure of an external table, with a 16-bit code for the caller.
class ETable : public platform::rtl::Exception {
 public:
  ETable(String Msg, int16_t ErrorCode) : Exception(std::move(Msg)), FErrorCode(ErrorCode) {}
  // Msg formatted with Args (the raw text when they do not fit).
  static ETable CreateFmt(StringView Msg, std::initializer_list<platform::rtl::FormatArg> Args,
                          int16_t ErrorCode);
  int16_t ErrorCode() const { return FErrorCode; }

 private:
  int16_t FErrorCode;
};

QVL_DECLARE_EXCEPTION(ETextFileParser, platform::rtl::Exception);

// One external table. A writer sets Writing, adds columns, opens, then per
// row Append, SetFieldString per column and Post, and finally Close; a reader
// opens, calls First, reads fields until Eof calling Next, and closes.
class TExternalTable {
 public:
  TExternalTable() = default;
  TExternalTable(const TExternalTable&) = delete;
  TExternalTable& operator=(const TExternalTable&) = delete;
  virtual ~TExternalTable() = default;

  virtual void SetTableName(const String& Value) { FTableName = Value; }
  virtual int32_t GetColumnCount() = 0;
  // Index from 0.
  virtual String GetColumnName(int32_t Index) = 0;
  // The engine's column type code.
  virtual int16_t GetColumnType(int32_t Index) = 0;
  virtual int32_t GetColumnWidth(int32_t Index) = 0;
  // Progress: bytes of a file, records of an engine table.
  virtual int64_t GetSize() = 0;
  virtual int64_t GetPosition() = 0;
  virtual String GetFieldString(int32_t ColumnIdx) = 0;
  // The field's text into Into, whose storage a reader may reuse from row to
  // row (an import reads every row so). Base: GetFieldString.
  virtual void ReadFieldString(int32_t ColumnIdx, String& Into) { Into = GetFieldString(ColumnIdx); }
  virtual void SetFieldString(int32_t ColumnIdx, const String& Str) = 0;
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual void First() = 0;
  virtual void Next() = 0;
  virtual void Append() = 0;
  virtual void Post() = 0;
  virtual void Flush() = 0;
  virtual bool Eof() = 0;
  virtual void AddColumn(const String& Name, int16_t DataType, int32_t Width) = 0;

  const String& TableName() const { return FTableName; }
  bool Writing() const { return FWriting; }
  void SetWriting(bool Value) { FWriting = Value; }

 protected:
  String FTableName;
  bool FWriting = false;
};

// Column lists and the current row's field texts, kept in memory.
class TFileTable : public TExternalTable {
 public:
  int32_t GetColumnCount() override { return static_cast<int32_t>(FColumnNames.size()); }
  String GetColumnName(int32_t Index) override;
  int16_t GetColumnType(int32_t Index) override;
  int32_t GetColumnWidth(int32_t Index) override;
  String GetFieldString(int32_t Index) override;
  // Grows the row with empty texts up to Index.
  void SetFieldString(int32_t Index, const String& Text) override;
  // Raises ETable "Must be in writing mode to append" when not writing;
  // otherwise one empty text per column.
  void Append() override;
  void AddColumn(const String& Name, int16_t DataType, int32_t Width) override;

 protected:
  // Pads the row with empty texts up to the column count.
  void PadFieldStrings();

  std::vector<String> FColumnNames;
  std::vector<int16_t> FColumnTypes;
  std::vector<int32_t> FColumnWidths;
  std::vector<String> FFieldStrings;
};

// A file name without extension with DefaultExt (".txt") appended.
String AddDefaultExtension(const String& FileName, StringView DefaultExt);

}  // namespace engine
