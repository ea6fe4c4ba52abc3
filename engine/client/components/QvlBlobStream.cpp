// The blob stream of the engine's data sets: reads and writes one field's
// bytes in the blob cache of the record buffer it was made for.
#include "engine/client/components/QvlBlobStream.h"

#include <algorithm>
#include <cstring>

#include "engine/client/components/QvlDataSet.h"
#include "platform/data/ApplicationHook.h"
#include "platform/data/DbErrors.h"

namespace engine::components {

using namespace platform::data;
using platform::rtl::TSeekOrigin;

// With Unknown as 0, a linked blob gives -1, which the cast stores as 0xFFFF, while an embedded
// one gives 0. JPG is 6, so it yields 11 linked and 12 embedded.
uint16_t BlobHeaderWord(TQvlBlobFormat Format, bool Embedded) {
  return static_cast<uint16_t>(static_cast<int>(Format) * 2 - 1 + (Embedded ? 1 : 0));
}

void DecodeBlobHeaderWord(uint16_t Header, TQvlBlobFormat& Format, bool& Embedded) {
  // The sum needs 32 bits: 0xFFFF + 1 must become 65536, which decodes to Unknown and not
  // embedded, rather than wrap to 0. Header 12 gives 13, so embedded, format 6.
  const uint32_t h = Header;
  Embedded = (h + 1) % 2 != 0;
  Format = static_cast<TQvlBlobFormat>(((h + 1) / 2) & 0xFF);
}

TQvlBlobStream::TQvlBlobStream(TField& Field, TBlobStreamMode Mode) : FField(Field) {
  FDataSet = dynamic_cast<TQvlDataSet*>(Field.DataSet());
  // An early return leaves FOpened false, so reads and writes return 0 and the destructor sends no
  // notice.
  if (FDataSet == nullptr) return;
  FBuffer = FDataSet->StateBuffer();
  if (FBuffer == nullptr) return;
  const TQvlDataType type = FDataSet->FieldQvlType(Field);
  if (Mode != TBlobStreamMode::bmRead) {
    Embedded = true;
    Format = TQvlBlobFormat::tbfUnknown;
    if (Field.ReadOnly()) DatabaseErrorFmt(SFieldReadOnly, {Field.DisplayName()}, FDataSet);
    const TDataSetState state = FDataSet->State();
    if (state != TDataSetState::dsEdit && state != TDataSetState::dsInsert) DatabaseError(SNotEditing, FDataSet);
    TQvlBlobItem& item = FDataSet->BlobItem(FBuffer, Field);
    // Opening for writing empties the field at once. FModified is set here too, so closing without
    // a single Write still reports the field as changed.
    item.Data.clear();
    item.Loaded = true;
    FReadOnly = false;
    FModified = true;
  } else {
    const std::vector<uint8_t>& data = FDataSet->CachedBlob(FBuffer, Field).Data;
    if (type == TQvlDataType::dtBlob && !data.empty()) {
      const uint16_t header = data.size() >= 2 ? static_cast<uint16_t>(data[0] | (data[1] << 8)) : data[0];
      DecodeBlobHeaderWord(header, Format, Embedded);
      if (Embedded) {
        FStart = 2;
      } else {
        // A name length past the data leaves no content.
        const int64_t length = data.size() >= 4 ? (data[2] | (data[3] << 8)) : 0;
        // A linked blob holds the header word, a two-byte name length and the name before its
        // content; a length of 10 puts the content at 14.
        FStart = std::min<int64_t>(4 + length, static_cast<int64_t>(data.size()));
      }
      // A one-byte blob would otherwise start at 2, past its own end.
      FStart = std::min<int64_t>(FStart, static_cast<int64_t>(data.size()));
    }
    FReadOnly = true;
  }
  FPosition = FStart;
  FOpened = true;
}

TQvlBlobStream::~TQvlBlobStream() {
  if (!FOpened || !FModified || FDataSet == nullptr) return;
  // An exception leaving a destructor would end the program, so failures stop here.
  try {
    if (auto* blob = dynamic_cast<TBlobField*>(&FField)) blob->SetModified(true);
    FDataSet->BlobItem(FBuffer, FField).Modified = true;
    FDataSet->NotifyFieldChange(FField);
  } catch (...) {
    ApplicationHandleException();
  }
}

int32_t TQvlBlobStream::Read(void* Buffer, int32_t Count) {
  if (!FOpened || Count <= 0) return 0;
  const std::vector<uint8_t>& data = FDataSet->BlobItem(FBuffer, FField).Data;
  const auto size = static_cast<int64_t>(data.size());
  if (FPosition >= size || FPosition < 0) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(Count, size - FPosition));
  std::memcpy(Buffer, data.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int32_t TQvlBlobStream::Write(const void* Buffer, int32_t Count) {
  if (!FOpened || FReadOnly || Count < 0) return 0;
  // The first write of a blob field puts the header in front, so Format and Embedded must be set
  // before it. Seeking back to 0 makes the next write store the header again.
  if (FPosition == 0 && FDataSet->FieldQvlType(FField) == TQvlDataType::dtBlob) {
    const uint16_t header = BlobHeaderWord(Format, Embedded);
    FDataSet->StoreBlob(FBuffer, FField, 0, &header, 2);
    FPosition = 2;
  }
  FDataSet->StoreBlob(FBuffer, FField, FPosition, Buffer, Count);
  FPosition += Count;
  FModified = true;
  if (auto* blob = dynamic_cast<TBlobField*>(&FField)) blob->SetModified(true);
  FDataSet->BlobItem(FBuffer, FField).Modified = true;
  return Count;
}

int32_t TQvlBlobStream::Seek(int32_t Offset, TSeekOrigin Origin) {
  return static_cast<int32_t>(Seek(static_cast<int64_t>(Offset), Origin));
}

int64_t TQvlBlobStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  switch (Origin) {
    case TSeekOrigin::soBeginning: FPosition = FStart + Offset; break;
    case TSeekOrigin::soCurrent: FPosition += Offset; break;
    // GetSize counts the header, and so does FPosition, so no FStart is added. With 102 bytes and
    // FStart 2, seeking to the end sets 102 and returns 100.
    case TSeekOrigin::soEnd: FPosition = GetSize() + Offset; break;
  }
  // A position before the start clamps to it.
  FPosition = std::max(FPosition, FStart);
  return FPosition - FStart;
}

int64_t TQvlBlobStream::GetSize() {
  if (!FOpened) return 0;
  return static_cast<int64_t>(FDataSet->BlobItem(FBuffer, FField).Data.size());
}

int32_t TQvlBlobStream::ReadWideString(platform::rtl::String& Buffer, int32_t Count) {
  Buffer.clear();
  if (!FOpened || Count <= 0) return 0;
  const std::vector<uint8_t>& data = FDataSet->BlobItem(FBuffer, FField).Data;
  // Count is in bytes and reading begins at byte 0, whatever FPosition is. Five bytes give three
  // characters.
  const auto n = static_cast<size_t>(std::min<int64_t>(Count, static_cast<int64_t>(data.size())));
  Buffer.assign((n + 1) / 2, u'\0');
  // An odd last byte is padded with a zero.
  std::memcpy(Buffer.data(), data.data(), n);
  return static_cast<int32_t>(Buffer.size());
}

}  // namespace engine::components
