// The stream helpers over a small in-memory stream: complete transfers or
// the stream errors, size through Seek, copying between streams.
#include "platform/rtl/Stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/rtl/Exception.h"

namespace platform::rtl {
namespace {

// Bytes in a string; writes beyond Limit are cut short.
class TStringStream : public TStream {
 public:
  // The default limit is large enough that writes in these tests are not cut short.
  explicit TStringStream(std::string data = {}, size_t limit = INT32_MAX)
      : Data(std::move(data)), Limit(limit) {}
  int32_t Read(void* buffer, int32_t count) override {
    // Worked out in 64 bits before narrowing. With "abc" at position 1, a request for 3 bytes
    // gives min(3, 2) = 2; at or past the end the result is 0 or less and nothing is read.
    const auto n = static_cast<int32_t>(std::min<int64_t>(count, static_cast<int64_t>(Data.size()) - Pos));
    if (n <= 0) return 0;
    std::memcpy(buffer, Data.data() + Pos, static_cast<size_t>(n));
    Pos += n;
    return n;
  }
  int32_t Write(const void* buffer, int32_t count) override {
    // Limit caps the total size, not a single call: with Limit 4 and position 2, a write of 3
    // bytes stores 2.
    const auto n = static_cast<int32_t>(std::min<int64_t>(count, static_cast<int64_t>(Limit) - Pos));
    if (n <= 0) return 0;
    // Grows only when the write runs past the end, so overwriting in the middle keeps the length.
    if (Data.size() < static_cast<size_t>(Pos + n)) Data.resize(static_cast<size_t>(Pos + n));
    std::memcpy(Data.data() + Pos, buffer, static_cast<size_t>(n));
    Pos += n;
    return n;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == TSeekOrigin::soBeginning ? 0
                         : origin == TSeekOrigin::soCurrent ? Pos
                                                            : static_cast<int64_t>(Data.size());
    Pos = base + offset;
    return Pos;
  }
  std::string Data;
  size_t Limit;
  int64_t Pos = 0;
};

TEST(Stream, SizeKeepsThePosition) {
  TStringStream s("abcdef");
  // A position in the middle shows whether GetSize, which has to seek to the end, comes back
  // afterwards.
  s.SetPosition(2);
  EXPECT_EQ(s.GetSize(), 6);
  EXPECT_EQ(s.GetPosition(), 2);
}

TEST(Stream, ShortTransfersRaise) {
  TStringStream s("abc", 4);
  char buf[8];
  s.ReadBuffer(buf, 3);
  s.SetPosition(1);
  try {
    // Only 2 bytes remain after position 1, so the third is missing.
    s.ReadBuffer(buf, 3);
    ADD_FAILURE();
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), u"Stream read error");
  }
  s.SetPosition(2);
  try {
    s.WriteBuffer("xyz", 3);
    ADD_FAILURE();
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.Message(), u"Stream write error");
  }
  s.ReadBuffer(buf, 0);  // nothing asked, nothing missing
}

TEST(Stream, CopyFrom) {
  const std::string big(200000, 'q');
  struct Case {
    std::string Source;
    int64_t StartAt;
    int64_t Count;
    std::string Expected;
  };
  const Case cases[] = {
      {"hello world", 6, 5, "world"},
      {"hello world", 6, 0, "hello world"},  // 0: the whole source from its start
      {big, 0, 0, big},                      // more than one block
  };
  for (const Case& c : cases) {
    TStringStream src(c.Source);
    // In the second case the source starts at 6, yet a count of 0 must still copy from its
    // beginning.
    src.SetPosition(c.StartAt);
    TStringStream dst;
    EXPECT_EQ(dst.CopyFrom(src, c.Count), static_cast<int64_t>(c.Expected.size()));
    EXPECT_EQ(dst.Data, c.Expected);
  }
  TStringStream src("abc");
  TStringStream dst;
  // A source of 3 bytes cannot supply 5, and that raises instead of returning a smaller count.
  EXPECT_THROW(dst.CopyFrom(src, 5), EReadError);
}

}  // namespace
}  // namespace platform::rtl
