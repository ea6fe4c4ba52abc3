// The XML data packet (version 2.0) as a write-only external table: a
// metadata section declaring the columns and one ROW element per row whose
// attributes hold the field values.
#pragma once

#include <memory>
#include <string>

#include "engine/client/external/ExternalTable.h"
#include "platform/os/FileStream.h"

namespace engine {

class TXmlTable : public TFileTable {
 public:
  // Engine column type of GUID columns, which the packet leaves out.
  static constexpr int16_t kGuidColumnType = 21;

  TXmlTable() = default;
  ~TXmlTable() override;

  int64_t GetSize() override;
  int64_t GetPosition() override;
  // A name without extension gets ".xml". Writing creates the file and
  // writes everything up to the row data; a column name that cannot be an
  // attribute name (or repeats one) raises ETable before the file is made.
  void Open() override;
  // Writing: closes the row data and the packet.
  void Close() override;
  void First() override {}
  void Next() override {}
  // Writes the current row; ETable "Cannot post in non-writing mode" when
  // reading.
  void Post() override;
  void Flush() override {}
  bool Eof() override;

  const String& Comment() const { return FComment; }
  void SetComment(const String& Value) { FComment = Value; }

 private:
  void CheckColumnNames() const;
  void WriteHeader();
  void WriteText(StringView Text);
  void WriteAscii(std::string_view Text);
  void FlushOutput();

  std::unique_ptr<platform::os::TFileStream> FFile;
  String FComment;
  std::string FOut;  // UTF-8 not yet in the file
};

}  // namespace engine
