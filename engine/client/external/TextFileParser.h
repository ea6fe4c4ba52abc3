// Reader and writer of delimited text lines: fields separated by one byte,
// optionally quoted (a doubled quote inside stands for one), lines ended by
// CR LF. Reading scans a 64 KB buffer; writing collects 64 KB before it
// writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/client/external/CharSetCodec.h"
#include "engine/client/external/ExternalTable.h"
#include "engine/storage/base/mkClasses.h"

namespace engine {

class TTextFileParser {
 public:
  static constexpr int32_t kBufferSize = 64 * 1024;
  // Results of ReadOneLine.
  static constexpr int kLineRead = 0;
  static constexpr int kEndOfFile = 1;
  static constexpr int kLineFailed = 255;

  // Mode 0 reads, fmCreate (65280) creates and writes.
  explicit TTextFileParser(uint16_t Mode);
  TTextFileParser(const TTextFileParser&) = delete;
  TTextFileParser& operator=(const TTextFileParser&) = delete;
  // Writes what is still buffered; failures are lost here, Close reports them.
  ~TTextFileParser();

  // Opens (reading: and rewinds) or creates the file; the stream's
  // EFOpenError / EFCreateError pass.
  void Open();
  // Writes the rest of the buffer and closes the file.
  void Close();
  // The fields of the next line into List: 0, 1 at the end of the file, 255
  // when the line could not be read.
  int ReadOneLine(std::vector<String>& List);
  // One line; without a quote character a field holding the separator, CR
  // or LF raises ETable and nothing of the line is written.
  void WriteOneLine(const std::vector<String>& List);
  // Back to the first byte (past a UTF-8 byte-order mark).
  void Rewind();

  int GetError() const { return FError; }
  // Bytes consumed (reading) or written (writing).
  int64_t GetFilePos() const;
  int64_t GetFileSize() const;

  const String& FileName() const { return FFileName; }
  void SetFileName(const String& Value) { FFileName = Value; }
  char Quote() const { return FQuote; }
  void SetQuote(char Value) { FQuote = Value; }
  char Separator() const { return FSeparator; }
  // Raises ETextFileParser for 0.
  void SetSeparator(char Value);
  TQvlCharSet CharSet() const { return FCharSet; }
  void SetCharSet(TQvlCharSet Value);

 private:
  // Loads the next buffer; False at the end of the file.
  bool Fill();
  // The current byte, -1 at the end of the file.
  int Peek();
  void ReadField(std::string& Bytes);
  void ReadQuotedRest(std::string& Bytes);
  void SkipToFieldEnd();
  void AppendField(StringView Text, std::string& Line) const;
  void FlushOutput();

  String FFileName;
  std::unique_ptr<TmkBufferedFileStream> FFile;
  char FSeparator = ';';
  char FQuote = '"';
  TQvlCharSet FCharSet = tcsAnsi;
  TCharSetCodec FCodec{tcsAnsi};
  int FError = 0;
  uint16_t FMode;
  int64_t FFileSize = 0;

  std::vector<char> FBuffer;
  int32_t FPos = 0;
  int32_t FEnd = 0;
  int64_t FBufferStart = 0;  // file offset of FBuffer[0]
  std::string FField;        // bytes of the field being read
  std::string FOut;          // written lines not yet in the file
  int64_t FWritten = 0;      // bytes handed to the file
};

}  // namespace engine
