// The delimited text file as an external table: one line per row, an
// optional first line of column names, in ANSI, OEM or UTF-8.
#pragma once

#include <memory>

#include "engine/client/external/ExternalTable.h"
#include "engine/client/external/TextFileParser.h"

namespace engine {

class TPlainTextTable : public TFileTable {
 public:
  TPlainTextTable() = default;

  int64_t GetSize() override;
  int64_t GetPosition() override;
  // A name without extension gets ".txt". Reading takes the column names
  // from the first line (or names them Column1, Column2, ...); writing with
  // ColumnRow writes the names as the first line.
  void Open() override;
  void Close() override;
  void First() override;
  void Next() override;
  void Post() override;
  void Flush() override {}
  bool Eof() override;

  bool ColumnRow() const { return FColumnRow; }
  void SetColumnRow(bool Value) { FColumnRow = Value; }
  char Quote() const { return FQuote; }
  void SetQuote(char Value) { FQuote = Value; }
  char Separator() const { return FSeparator; }
  void SetSeparator(char Value) { FSeparator = Value; }
  TQvlCharSet CharSet() const { return FCharSet; }
  void SetCharSet(TQvlCharSet Value) { FCharSet = Value; }

 private:
  void ReadRow();

  std::unique_ptr<TTextFileParser> FParser;
  TQvlCharSet FCharSet = tcsAnsi;
  bool FColumnRow = false;
  char FQuote = 0;
  char FSeparator = 0;
  int FLastResult = TTextFileParser::kEndOfFile;
};

}  // namespace engine
