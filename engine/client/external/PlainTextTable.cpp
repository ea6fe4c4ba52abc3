// Delimited text table over the line parser.
#include "engine/client/external/PlainTextTable.h"

#include "platform/os/FileStream.h"
#include "platform/rtl/Format.h"

namespace engine {

// Maps table rows to the lines of a text file parser. Open creates the parser and, when reading,
// settles the columns from the first line; First and Next then load one line each into the row,
// and the result of that read tells Eof when to stop. When writing, Post sends the row's texts as
// one line. Without a parser, First and Next do nothing and Eof is true.
void TPlainTextTable::Open() {
  Close();
  auto parser = std::make_unique<TTextFileParser>(FWriting ? platform::os::fmCreate : 0);
  parser->SetFileName(AddDefaultExtension(FTableName, u".txt"));
  parser->SetQuote(FQuote);
  parser->SetSeparator(FSeparator);
  parser->SetCharSet(FCharSet);
  parser->Open();
  // The member is set only after the parser has opened, so a throw above leaves the table closed.
  FParser = std::move(parser);
  if (FWriting) {
    if (FColumnRow) {
      FFieldStrings = FColumnNames;
      Post();
    }
    return;
  }
  std::vector<String> names;
  // Without a name row this line is data and serves only to count the columns; First rewinds and
  // reads it again as a row.
  FLastResult = FParser->ReadOneLine(names);
  if (!FColumnRow)
    for (size_t i = 0; i < names.size(); ++i)
      names[i] = platform::rtl::Format(u"Column%d", {static_cast<int>(i + 1)});
  FColumnNames = std::move(names);
  FColumnTypes.assign(FColumnNames.size(), 0);
  FColumnWidths.assign(FColumnNames.size(), 0);
}

void TPlainTextTable::Close() {
  if (!FParser) return;
  // Moving the parser out first leaves the table closed even when the parser's Close throws.
  std::unique_ptr<TTextFileParser> parser = std::move(FParser);
  parser->Close();
}

void TPlainTextTable::ReadRow() {
  FLastResult = FParser->ReadOneLine(FFieldStrings);
  // A line of 2 fields under 5 columns gets three empty texts.
  PadFieldStrings();
}

void TPlainTextTable::First() {
  if (!FParser) return;
  FParser->Rewind();
  if (FColumnRow) {
    std::vector<String> header;
    FParser->ReadOneLine(header);
  }
  ReadRow();
}

void TPlainTextTable::Next() {
  if (FParser) ReadRow();
}

bool TPlainTextTable::Eof() { return !FParser || FLastResult == TTextFileParser::kEndOfFile; }

void TPlainTextTable::Post() {
  if (!FParser || !FWriting) throw ETable(u"Cannot post in non-writing mode", 0);
  FParser->WriteOneLine(FFieldStrings);
}

int64_t TPlainTextTable::GetSize() { return FParser ? FParser->GetFileSize() : 0; }

int64_t TPlainTextTable::GetPosition() { return FParser ? FParser->GetFilePos() : 0; }

}  // namespace engine
