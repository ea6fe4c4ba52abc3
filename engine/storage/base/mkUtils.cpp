// General utilities: list errors, the memory stream, path and directory
// routines, file-handle helpers, UTF-16 stream helpers, GUIDs and the small
// checks and waits.
#include "engine/storage/base/mkUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/os/Path.h"
#include "platform/os/Thread.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/FormatSettings.h"

namespace engine {

using platform::rtl::EListError;
using platform::rtl::EReadError;
using platform::rtl::EStreamError;
using platform::rtl::EWriteError;
using platform::rtl::Format;
using platform::rtl::TSeekOrigin;
using platform::rtl::TStream;

namespace {
constexpr char16_t kDelim = u'/';
}  // namespace

void RaiseListIndexError(int64_t index) {
  throw EListError(Format(u"List index out of bounds (%d)", {static_cast<long long>(index)}));
}

void RaiseListCapacityError(int64_t capacity) {
  throw EListError(Format(u"List capacity out of bounds (%d)", {static_cast<long long>(capacity)}));
}

void RaiseListCountError(int64_t count) {
  throw EListError(Format(u"List count out of bounds (%d)", {static_cast<long long>(count)}));
}

// ---------------------------------------------------------------------------
// TmkMemoryStream

TmkMemoryStream::TmkMemoryStream(std::unique_ptr<uint8_t[]> Memory, int32_t Size) {
  // The check runs before any member is set. If it fails, the Memory parameter still owns the
  // block and frees it as the exception leaves.
  CheckPrecondition(Size >= 0 && (Size == 0 || Memory != nullptr),
                    u"TmkMemoryStream needs a block of the given size.");
  FMemory = std::move(Memory);
  FSize = Size;
  // Taken as it is, not rounded: a wrapped block of 100 bytes reports capacity 100, and the first
  // growth moves it to a multiple of 4096.
  FCapacity = Size;
  FAllocated = static_cast<size_t>(Size);
}

void TmkMemoryStream::SetCapacity(int32_t Value) {
  // Smaller, equal and negative values are ignored, so SetSize can call this without first
  // checking whether the stream grows.
  if (Value <= FCapacity) return;
  if (Value > kMaxCapacity) throw EStreamError(u"Out of memory while expanding memory stream");
  // Rounds up in 64 bits so that the sum cannot overflow: 5000 gives 9095 / 4096 = 2, hence 8192.
  // The result fits int32_t because kMaxCapacity is itself a multiple of 4096.
  const int64_t rounded = (int64_t{Value} + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
  const auto newCapacity = static_cast<int32_t>(rounded);
  // The block may already be larger than the capacity reported, and then only FCapacity moves.
  // With 8192 bytes allocated, a request for 8193 reports 12288 but allocates 16384, so a later
  // request for 12289 needs no new block.
  if (static_cast<size_t>(newCapacity) > FAllocated) {
    // Grow the block at least geometrically; the reported capacity stays in
    // 4096-byte steps.
    const size_t doubled = std::min<size_t>(FAllocated * 2, kMaxCapacity);
    // The larger of the two wins: from an empty stream doubling gives 0, and one big request can
    // exceed twice the old block.
    const size_t target = std::max<size_t>(static_cast<size_t>(newCapacity), doubled);
    // The new block is not zeroed, so Write and SetSize must clear any gap they expose. It is
    // allocated before the old one is dropped, so a failed allocation leaves the stream as it was.
    auto block = std::make_unique_for_overwrite<uint8_t[]>(target);
    // Only the first FSize bytes survive; anything a caller put between size and capacity through
    // Memory() is lost here. Pointers obtained from Memory() earlier are invalid after the move
    // below.
    if (FSize > 0) std::memcpy(block.get(), FMemory.get(), static_cast<size_t>(FSize));
    FMemory = std::move(block);
    FAllocated = target;
  }
  FCapacity = newCapacity;
}

int32_t TmkMemoryStream::Read(void* buffer, int32_t count) {
  // Seek accepts any position, so negative ones and ones past the end have to be caught here
  // before they are used as an offset.
  if (count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, FSize - FPosition));
  std::memcpy(buffer, FMemory.get() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int32_t TmkMemoryStream::Write(const void* buffer, int32_t count) {
  if (count <= 0 || FPosition < 0) return 0;
  const int64_t end = FPosition + count;
  if (end > kMaxCapacity) throw EStreamError(u"Out of memory while expanding memory stream");
  if (end > FCapacity) SetCapacity(static_cast<int32_t>(end));
  // Clears the gap left by a seek past the end: with size 10 and position 20, bytes 10 to 19
  // become zero. This must follow SetCapacity, which makes room for them. The seek alone never
  // grows the stream.
  if (FPosition > FSize)
    std::memset(FMemory.get() + FSize, 0, static_cast<size_t>(FPosition - FSize));
  std::memcpy(FMemory.get() + FPosition, buffer, static_cast<size_t>(count));
  FPosition = end;
  // Overwriting bytes inside the stream leaves the size alone; only a write that ends past the old
  // end moves it.
  if (end > FSize) FSize = static_cast<int32_t>(end);
  return count;
}

int64_t TmkMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = FPosition;
  if (origin == TSeekOrigin::soEnd) base = FSize;
  // The sum is checked before FPosition is touched, so a failed seek keeps the old position. A
  // negative result is stored like any other; Read and Write then return 0.
  int64_t position = 0;
  if (__builtin_add_overflow(base, offset, &position))
    throw EStreamError(u"Invalid stream position");
  FPosition = position;
  return FPosition;
}

void TmkMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0 || newSize > kMaxCapacity)
    throw EStreamError(u"Out of memory while expanding memory stream");
  const auto size = static_cast<int32_t>(newSize);
  SetCapacity(size);
  // The new bytes may hold uninitialised memory or old data: after shrinking from 100 to 40 and
  // growing back to 100, bytes 40 to 99 would otherwise show their former content.
  if (size > FSize) std::memset(FMemory.get() + FSize, 0, static_cast<size_t>(size - FSize));
  FSize = size;
  // Shrinking pulls the position back to the new end, so the next write appends there instead of
  // leaving a gap.
  if (FPosition > FSize) FPosition = FSize;
}

std::unique_ptr<uint8_t[]> TmkMemoryStream::DetachMemory() {
  // The stream must not keep a capacity for a block it no longer has: a
  // later write would land in no memory at all.
  FSize = 0;
  FPosition = 0;
  FCapacity = 0;
  FAllocated = 0;
  // FMemory is a member, so it needs an explicit move; this also leaves it null, in step with the
  // zeroed sizes.
  return std::move(FMemory);
}

// ---------------------------------------------------------------------------
// Paths and directories

namespace {

// Accepts both separators, because IsAbsolutePath and HasRootOrDrive can be given paths that have
// not been normalized.
bool StartsAtRoot(StringView path) {
  return !path.empty() && (path[0] == u'/' || path[0] == u'\\');
}

// Lexically folds "." and ".." and repeated "/" of an absolute path
// ("/a/./b/../c/" -> "/a/c"); ".." above the root stays at the root.
String FoldAbsolutePath(const String& path) {
  std::vector<String> parts;
  size_t start = 0;
  // When no delimiter is left, end is the path's size and start becomes one more than that, which
  // ends the loop. Empty parts from doubled or trailing delimiters are dropped below.
  while (start <= path.size()) {
    size_t end = path.find(kDelim, start);
    if (end == String::npos) end = path.size();
    const String part = path.substr(start, end - start);
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  String result;
  for (const String& part : parts) result += kDelim + part;
  // With no parts left, as for "/a/..", the result is "/" and not an empty string;
  // DeleteDirectoryContents compares against exactly that.
  return result.empty() ? String(1, kDelim) : result;
}

[[noreturn]] void RaiseDeleteError(const platform::os::TDeleteFailure& failure) {
  const char16_t* text =
      failure.IsDirectory ? u"Cannot remove directory \"%s\"." : u"Cannot delete file \"%s\".";
  throw platform::rtl::EInOutError(Format(text, {failure.Path}), static_cast<int>(failure.Error));
}

}  // namespace

bool IsAbsolutePath(StringView path) { return StartsAtRoot(path); }

bool HasRootOrDrive(StringView path) { return !path.empty() && StartsAtRoot(path); }

String ExpandRelativeFileName(StringView BaseDir, StringView FileName) {
  // Both arguments are normalized before any test, since the prefix loop below recognises only "/"
  // as separator.
  String base = platform::os::NormalizePath(BaseDir);
  if (FileName.empty()) return platform::os::IncludeTrailingPathDelimiter(base);
  String rest = platform::os::NormalizePath(FileName);
  if (IsAbsolutePath(rest)) return rest;
  // A trailing "/" on the base would otherwise cost one "../".
  if (base.size() > 1 && base.back() == kDelim)
    base = platform::os::ExcludeTrailingPathDelimiter(base);
  // Consumes leading prefixes only: base "/a/b" with "./../c" drops "./", then "../" shortens the
  // base to "/a", giving "/a/c". A ".." further inside the name stays in the result.
  for (;;) {
    if (rest.starts_with(u"./")) {
      rest.erase(0, 2);
    } else if (rest.starts_with(u"../")) {
      rest.erase(0, 3);
      base = ExtractFileDirCompat(base);
    } else {
      break;
    }
  }
  // The base may have been empty from the start or used up by "../" steps; the rest is then
  // returned without a delimiter in front.
  if (base.empty()) return rest;
  return platform::os::IncludeTrailingPathDelimiter(base) + rest;
}

bool IsDirectory(StringView path) { return !path.empty() && platform::os::DirectoryExists(path); }

// Works from the deepest folder upwards until it meets one that exists, then creates on the way
// back. With only "/a" present, "/a/b/c" recurses once to create "/a/b" and then creates "/a/b/c".
bool ForceDirectoryTree(StringView path) {
  String dir = platform::os::NormalizePath(path);
  while (dir.size() > 1 && dir.back() == kDelim) dir.pop_back();
  if (dir.empty() || dir == u"/") return true;
  if (IsDirectory(dir)) return true;
  const String parent = ExtractFileDirCompat(dir);
  // A path that is its own parent would recurse without end.
  if (parent == dir) return true;
  // An empty parent means a single relative name, which has no folder above it to create first.
  if (!parent.empty() && !ForceDirectoryTree(parent)) return false;
  // Another process may have created it meanwhile: what counts is that it exists.
  return platform::os::CreateDir(dir) || IsDirectory(dir);
}

bool DeleteDirectoryContents(StringView Dir, bool Recursive) {
  const String normal = platform::os::NormalizePath(Dir);
  if (!IsAbsolutePath(normal)) return false;
  // Folding has to come before the root test: "/a/b/../.." does not look like "/" but folds to it,
  // and would otherwise pass the next line.
  const String dir = FoldAbsolutePath(normal);
  if (dir == u"/") return false;
  if (!platform::os::DirectoryExists(dir)) return false;
  // Stops at the first entry that cannot go, so that the exception names it.
  const platform::os::TDeleteContentsOptions options{
      .Recursive = Recursive, .SkipDotFolders = true, .StopAtFirstFailure = true};
  platform::os::TDeleteFailure failure;
  if (platform::os::DeleteFolderContents(dir, options, failure)) return true;
  // An empty path means no particular entry failed, so there is nothing to name in an exception
  // and the result is a plain False.
  if (failure.Path.empty()) return false;  // the folder itself cannot be read
  RaiseDeleteError(failure);
}

// ---------------------------------------------------------------------------
// File handles

int64_t GetFileSize64(platform::os::TFileHandle& handle) {
  const int64_t size = handle.Size();
  if (size < 0) {
    // Fetched at once, before another system call can replace the error code.
    const uint32_t error = GetLastOSError();
    throw platform::rtl::EOSError(Format(u"Windows cannot determine file size (%d).", {error}),
                                  error);
  }
  return size;
}

bool SetFileSizeByHandle(platform::os::TFileHandle& handle, int64_t Size) {
  if (Size < 0) {
    SetLastOSError(platform::os::kErrorInvalidParameter);
    return false;
  }
  // The size is changed only if the seek landed exactly on Size; a failed seek leaves the file's
  // length alone.
  return handle.Seek(Size, 0) == Size && handle.SetSize(Size);
}

namespace {
bool CheckRange(int64_t StartOffset, int64_t EndOffset) {
  // Equal offsets pass and give a length of 0. Once this holds, both the start and the difference
  // are non-negative, so the callers' casts to uint64_t keep their values.
  if (StartOffset < 0 || EndOffset < StartOffset) {
    SetLastOSError(platform::os::kErrorInvalidParameter);
    return false;
  }
  return true;
}
}  // namespace

bool LockFileRange(platform::os::TFileHandle& handle, int64_t StartOffset, int64_t EndOffset) {
  // EndOffset is exclusive: 100 and 150 lock 50 bytes, 100 to 149.
  return CheckRange(StartOffset, EndOffset) &&
         handle.LockRange(static_cast<uint64_t>(StartOffset),
                          static_cast<uint64_t>(EndOffset - StartOffset));
}

bool UnlockFileRange(platform::os::TFileHandle& handle, int64_t StartOffset, int64_t EndOffset) {
  return CheckRange(StartOffset, EndOffset) &&
         handle.UnlockRange(static_cast<uint64_t>(StartOffset),
                            static_cast<uint64_t>(EndOffset - StartOffset));
}

// ---------------------------------------------------------------------------
// Stream helpers

namespace {

constexpr size_t kReadChunkChars = 32768;

// Splits each character by hand, low byte first, so the stream's content does not depend on the
// machine's byte order: 0x20AC is written as AC 20. No length is written; that is up to the
// caller.
void WriteChars(TStream& stream, StringView S) {
  std::vector<uint8_t> bytes(S.size() * 2);
  for (size_t i = 0; i < S.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(S[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(S[i] >> 8);
  }
  // Large strings go in pieces that fit the stream's 32-bit counts.
  constexpr size_t kPiece = 0x40000000;
  // A piece is 2^30 bytes, which fits int32_t and is even, so no character is split. An empty
  // string writes nothing.
  for (size_t done = 0; done < bytes.size(); done += kPiece) {
    const size_t n = std::min(kPiece, bytes.size() - done);
    stream.WriteBuffer(bytes.data() + done, static_cast<int32_t>(n));
  }
}

// Reads count characters in bounded pieces, so that a damaged count fails
// at the end of the stream instead of allocating its claim up front.
String ReadChars(TStream& stream, uint32_t count) {
  String result;
  std::vector<uint8_t> bytes;
  uint32_t left = count;
  while (left > 0) {
    // A count of 70000 is read as 32768, 32768 and 4464 characters, so the byte buffer stays at
    // 65536 bytes at most.
    const size_t n = std::min<size_t>(left, kReadChunkChars);
    bytes.resize(n * 2);
    stream.ReadBuffer(bytes.data(), static_cast<int32_t>(n * 2));
    for (size_t i = 0; i < n; ++i)
      result.push_back(static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    left -= static_cast<uint32_t>(n);
  }
  return result;
}

uint32_t ReadUInt32(TStream& stream) {
  uint8_t b[4];
  stream.ReadBuffer(b, 4);
  // Each byte is widened before its shift; as a plain int, a high byte of 0x80 or more shifted by
  // 24 would run into the sign bit.
  return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

}  // namespace

void WriteWordWideString(TStream& stream, StringView S) {
  // Checked before anything is written, so a string that is too long leaves the stream unchanged.
  if (S.size() > 0xFFFF)
    throw EWriteError(Format(u"String too long for a 16-bit length (%d characters)",
                             {static_cast<long long>(S.size())}));
  WriteStreamWord(stream, static_cast<uint16_t>(S.size()));
  WriteChars(stream, S);
}

String ReadWordWideString(TStream& stream) { return ReadChars(stream, ReadStreamWord(stream)); }

void WriteLongWideString(TStream& stream, StringView S) {
  // The limit is that of a signed count, although the field has 32 bits, because
  // ReadLongWideString rejects anything above it.
  if (S.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw EWriteError(Format(u"String too long for a 32-bit length (%d characters)",
                             {static_cast<long long>(S.size())}));
  WriteStreamInt32(stream, static_cast<int32_t>(S.size()));
  WriteChars(stream, S);
}

String ReadLongWideString(TStream& stream) {
  const uint32_t count = ReadUInt32(stream);
  // Catches counts with the top bit set, such as FF FF FF FF, before any character is read.
  if (count > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
    throw EReadError(u"Stream read error");
  return ReadChars(stream, count);
}

void WriteFixedWideString(TStream& stream, StringView S, int32_t MaxLen) {
  // MaxLen never truncates. "abc" with MaxLen 10 takes 2 + 6 bytes plus 7 zero characters, 22 in
  // all, while 12 characters with MaxLen 10 take 26 bytes and get no padding.
  WriteWordWideString(stream, S);
  if (MaxLen >= 0 && static_cast<size_t>(MaxLen) >= S.size() + 1)
    WriteChars(stream, String(static_cast<size_t>(MaxLen) - S.size(), u'\0'));
}

// MaxLen must be the value used for writing, since the stream does not record it. For "abc" and
// 10, the seek skips 2 * (10 - 3) = 14 bytes, which leaves the position at the next value; the
// padding itself is not read.
String ReadFixedWideString(TStream& stream, int32_t MaxLen) {
  String s = ReadWordWideString(stream);
  // A string as long as MaxLen (or longer) carries no padding.
  if (MaxLen > 0 && static_cast<size_t>(MaxLen) > s.size())
    stream.Seek(2 * (int64_t{MaxLen} - static_cast<int64_t>(s.size())), TSeekOrigin::soCurrent);
  return s;
}

void WriteStreamByte(TStream& stream, uint8_t Value) { stream.WriteBuffer(&Value, 1); }

void WriteStreamWord(TStream& stream, uint16_t Value) {
  const uint8_t b[2] = {static_cast<uint8_t>(Value & 0xFF), static_cast<uint8_t>(Value >> 8)};
  stream.WriteBuffer(b, 2);
}

void WriteStreamInt32(TStream& stream, int32_t Value) {
  // Shifting the unsigned copy gives the two's complement bytes for negative values: -2 is written
  // as FE FF FF FF.
  const auto v = static_cast<uint32_t>(Value);
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  stream.WriteBuffer(b, 4);
}

uint16_t ReadStreamWord(TStream& stream) {
  uint8_t b[2];
  stream.ReadBuffer(b, 2);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

// ---------------------------------------------------------------------------
// GUIDs

TGUID GetNullGuid() { return TGUID{}; }

TGUID GetMaxGuid() {
  TGUID g;
  g.D1 = 0xFFFFFFFFu;
  g.D2 = 0xFFFF;
  g.D3 = 0xFFFF;
  g.D4.fill(0xFF);
  return g;
}

namespace {
template <class N>
int32_t ThreeWay(N a, N b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}
}  // namespace

// The first differing field decides. The order differs from a byte-by-byte comparison of memory:
// D1 0x100 is greater than D1 2 here, though its first byte in memory is 0 against 2. Data sorted
// with this function must be searched with it too.
int32_t CompareGuid(const TGUID& A, const TGUID& B) {
  if (const int32_t c = ThreeWay(A.D1, B.D1)) return c;
  if (const int32_t c = ThreeWay(A.D2, B.D2)) return c;
  if (const int32_t c = ThreeWay(A.D3, B.D3)) return c;
  // Bytes 8 and 9 as one little-endian word.
  const auto wordA = static_cast<uint16_t>(A.D4[0] | (A.D4[1] << 8));
  const auto wordB = static_cast<uint16_t>(B.D4[0] | (B.D4[1] << 8));
  // Byte 9 outweighs byte 8: the pair 01 00 is the word 0x0001 and sorts before 00 01, which is
  // 0x0100.
  if (const int32_t c = ThreeWay(wordA, wordB)) return c;
  // Bytes 15 down to 10.
  for (int i = 7; i >= 2; --i)
    if (const int32_t c = ThreeWay(A.D4[i], B.D4[i])) return c;
  return 0;
}

// ---------------------------------------------------------------------------
// Others

char16_t GetDecimalSeparator() { return platform::rtl::FormatSettings().DecimalSeparator; }
// Like its neighbours, asks for the settings on every call and caches nothing here.
String GetShortDateFormat() { return platform::rtl::FormatSettings().ShortDateFormat; }
String GetShortTimeFormat() { return platform::rtl::FormatSettings().ShortTimeFormat; }
String GetLongTimeFormat() { return platform::rtl::FormatSettings().LongTimeFormat; }

String GetLongDayName(int32_t Index) {
  if (Index < 1 || Index > 7) return String();
  // Shifts the 1-based day to the 0-based array, so 7 reads element 6; the test above keeps the
  // subtraction from leaving the array.
  return platform::rtl::FormatSettings().LongDayNames[static_cast<size_t>(Index - 1)];
}

bool SameValueDigits(int32_t Digits, double A, double B) {
  const double epsilon = std::pow(10.0, -static_cast<double>(Digits));
  const double magnitude = std::fabs(A) + std::fabs(B);
  // With 3 digits epsilon is 0.001: 100 and 100.1 differ by 0.1 / 200.1, about 0.0005, and count
  // as equal, while 100 and 101 give about 0.005 and do not. If the two magnitudes together do not
  // exceed epsilon, the values count as equal at once, which also avoids dividing by zero when
  // both are 0.
  return !(epsilon < magnitude && epsilon < std::fabs(A - B) / magnitude);
}

int32_t KeepNegativeResult(int32_t Result) { return Result < 0 ? Result : 0; }

uint32_t GetTickCountMs() { return platform::os::GetTickCount(); }
void SleepMilliseconds(uint32_t N) { platform::os::Sleep(N); }
void PauseMilliseconds(uint32_t N) { platform::os::Sleep(N); }

// Unlike DebugCheck this does test its condition, so callers such as the TmkMemoryStream
// constructor can rely on it to stop them.
void CheckPrecondition(bool Condition, StringView Msg) {
  if (!Condition) throw EmkPreconditionFailed(String(Msg));
}

}  // namespace engine
