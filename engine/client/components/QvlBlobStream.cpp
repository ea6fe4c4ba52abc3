// The blob stream of the engine's data sets.
#include "engine/client/components/QvlBlobStream.h"

#include "engine/client/components/QvlDataSet.h"

namespace engine::components {

uint16_t BlobHeaderWord(TQvlBlobFormat Format, bool Embedded) {
  return static_cast<uint16_t>(static_cast<int>(Format) * 2 - 1 + (Embedded ? 1 : 0));
}

void DecodeBlobHeaderWord(uint16_t Header, TQvlBlobFormat& Format, bool& Embedded) {
  const uint32_t h = Header;
  Embedded = (h + 1) % 2 != 0;
  Format = static_cast<TQvlBlobFormat>((h + 1) / 2);
}

TQvlBlobStream::TQvlBlobStream(platform::data::TField& Field, platform::data::TBlobStreamMode Mode)
    : FField(Field) {
  (void)Mode;
}
TQvlBlobStream::~TQvlBlobStream() = default;
int32_t TQvlBlobStream::Read(void*, int32_t) { return 0; }
int32_t TQvlBlobStream::Write(const void*, int32_t Count) { return Count; }
int64_t TQvlBlobStream::Seek(int64_t, platform::rtl::TSeekOrigin) { return 0; }
int32_t TQvlBlobStream::Seek(int32_t, platform::rtl::TSeekOrigin) { return 0; }
int64_t TQvlBlobStream::GetSize() { return 0; }
int32_t TQvlBlobStream::ReadWideString(platform::rtl::String& Buffer, int32_t) { Buffer.clear(); return 0; }

}  // namespace engine::components
