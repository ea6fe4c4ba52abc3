// The stream a data set hands out for a blob, memo or wide-memo field: it
// reads and writes the field's bytes in the blob cache of one record buffer,
// and for blob fields keeps the two-byte header word in front of the content.
#pragma once

#include <cstdint>

#include "platform/data/DataSet.h"
#include "platform/rtl/Stream.h"

namespace engine::components {

class TQvlDataSet;

enum class TQvlBlobFormat : uint8_t { tbfUnknown, tbfBMP, tbfPCX, tbfWAV, tbfWMF, tbfGIF, tbfJPG, tbfPNG };

// The header word of a blob: Format * 2 - 1, plus 1 when embedded.
uint16_t BlobHeaderWord(TQvlBlobFormat Format, bool Embedded);
void DecodeBlobHeaderWord(uint16_t Header, TQvlBlobFormat& Format, bool& Embedded);

class TQvlBlobStream : public platform::rtl::TStream {
 public:
  TQvlBlobStream(platform::data::TField& Field, platform::data::TBlobStreamMode Mode);
  // A modified stream marks the field modified and sends the field-change
  // notice; a failure there goes to the application's handler.
  ~TQvlBlobStream() override;

  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  // The position relative to the start of the content.
  int64_t Seek(int64_t Offset, platform::rtl::TSeekOrigin Origin) override;
  int32_t Seek(int32_t Offset, platform::rtl::TSeekOrigin Origin);
  // The length of the cached data, header included.
  int64_t GetSize() override;
  void SetSize(int64_t) override {}
  // Buffer gets the first Count bytes of the data as UTF-16 (an odd byte is
  // padded with zero); returns the number of characters.
  int32_t ReadWideString(platform::rtl::String& Buffer, int32_t Count);

  TQvlBlobFormat Format = TQvlBlobFormat::tbfUnknown;
  bool Embedded = true;

 private:
  TQvlDataSet* FDataSet = nullptr;
  platform::data::TField& FField;
  platform::data::TRecordBuffer FBuffer = nullptr;
  bool FReadOnly = true;
  bool FOpened = false;
  bool FModified = false;
  int64_t FStart = 0;
  int64_t FPosition = 0;
};

}  // namespace engine::components
