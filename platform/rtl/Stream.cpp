// The helpers of the abstract stream: size through Seek, transfers that must
// be complete, and copying between streams in blocks.
#include "platform/rtl/Stream.h"

#include <algorithm>
#include <vector>

#include "platform/rtl/Exception.h"

namespace platform::rtl {

namespace {
constexpr int32_t kCopyBlockSize = 64 * 1024;
}

int64_t TStream::GetSize() {
  const int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  const int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

// Streams that can change their size override this; the base has none to change.
void TStream::SetSize(int64_t) {}

void TStream::ReadBuffer(void* buffer, int32_t count) {
  if (count < 0 || (count > 0 && Read(buffer, count) != count)) throw EReadError(u"Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
  if (count < 0 || (count > 0 && Write(buffer, count) != count)) throw EWriteError(u"Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count <= 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  const int64_t total = count;
  std::vector<char> block(static_cast<size_t>(std::min<int64_t>(count, kCopyBlockSize)));
  while (count > 0) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(count, kCopyBlockSize));
    source.ReadBuffer(block.data(), n);
    WriteBuffer(block.data(), n);
    count -= n;
  }
  return total;
}

}  // namespace platform::rtl
