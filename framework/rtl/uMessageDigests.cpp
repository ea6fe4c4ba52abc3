// Block-wise message digests; SHA-1 compresses with nettle, the padding and
// the length field are ours (a 64-bit bit count, right beyond 256 MiB).
#include "framework/rtl/uMessageDigests.h"

#include <nettle/sha1.h>

#include <algorithm>
#include <cstring>

namespace framework {

using platform::rtl::Exception;

TMessageDigest::TMessageDigest(int32_t BlockSize, int32_t DigestSize)
    : FBlockSize(BlockSize), FDigestSize(DigestSize) {
  if (BlockSize <= 0) throw EAssertionFailed(u"TMessageDigest.CreateInternal: BlockSize <= 0.");
  if (DigestSize <= 0) throw EAssertionFailed(u"TMessageDigest.CreateInternal: DigestSize <= 0.");
  // The derived parts do not exist yet, so a virtual Clear could not reach them from here;
  // TMD4Family sets its chaining words in its own constructor.
  ClearBase();
}

void TMessageDigest::ClearBase() {
  PDigest.assign(static_cast<size_t>(FDigestSize), 0);
  PLastBlock.assign(static_cast<size_t>(FBlockSize), 0);
  FNumLastBlockBytes = 0;
  FBlocksDigested = 0;
  FCompleted = false;
}

void TMessageDigest::Clear() { ClearBase(); }

// An override has to call this as well, because MessageLength, and with it the padding, is
// computed from the count.
void TMessageDigest::TransformBlocks(const uint8_t*, int64_t Count) { FBlocksDigested += Count; }

uint64_t TMessageDigest::MessageLength() const {
  return static_cast<uint64_t>(FBlocksDigested) * static_cast<uint64_t>(FBlockSize) +
         static_cast<uint64_t>(FNumLastBlockBytes);
}

void TMessageDigest::Transform(const void* M, int64_t NumBytes) {
  if (FCompleted) throw Exception(u"Message digest already complete.");
  // Checked after the completed state, so even an empty call raises once the digest is complete.
  if (NumBytes <= 0) return;
  const auto* data = static_cast<const uint8_t*>(M);
  const int64_t blockSize = FBlockSize;
  // Fills up the pending block first. With blocks of 64, 10 bytes pending and 100 new ones, 54
  // complete the block, which is digested, and the other 46 become the new pending bytes.
  if (FNumLastBlockBytes > 0) {
    const int64_t take = std::min<int64_t>(NumBytes, blockSize - FNumLastBlockBytes);
    std::memcpy(PLastBlock.data() + FNumLastBlockBytes, data, static_cast<size_t>(take));
    FNumLastBlockBytes += static_cast<int32_t>(take);
    data += take;
    NumBytes -= take;
    // The block is still not full; going on would overwrite the pending bytes from the start of
    // PLastBlock.
    if (FNumLastBlockBytes < blockSize) return;
    TransformBlocks(PLastBlock.data(), 1);
    FNumLastBlockBytes = 0;
  }
  const int64_t blocks = NumBytes / blockSize;
  if (blocks > 0) TransformBlocks(data, blocks);
  const int64_t rest = NumBytes - blocks * blockSize;
  // Only the first FNumLastBlockBytes bytes of PLastBlock count; what lies behind them is left
  // from earlier data.
  std::memcpy(PLastBlock.data(), data + blocks * blockSize, static_cast<size_t>(rest));
  FNumLastBlockBytes = static_cast<int32_t>(rest);
}

void TMessageDigest::TransformStream(platform::rtl::TStream& Stream) {
  uint8_t piece[1024];
  for (;;) {
    const int32_t got = Stream.Read(piece, sizeof piece);
    if (got > 0) Transform(piece, got);
    // A read shorter than the buffer ends the loop: 2500 bytes arrive as 1024, 1024 and 452. A
    // length divisible by 1024 takes one more read that returns nothing.
    if (got < static_cast<int32_t>(sizeof piece)) break;
  }
}

void TMessageDigest::TransformString(StringView S) {
  if (S.empty()) return;
  const platform::rtl::AnsiString bytes = platform::rtl::StringToAnsi(S, platform::rtl::kCodePage1252);
  Transform(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// Only sets the flag; TMD4Family fills PDigest itself and then calls MarkComplete.
void TMessageDigest::Complete() { FCompleted = true; }

String TMessageDigest::HashValue() const {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  const std::vector<uint8_t> bytes = HashValueBytes();
  String text;
  text.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    // High half first: 0xA9 becomes "a9".
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::vector<uint8_t> TMessageDigest::HashValueBytes() const {
  if (!FCompleted) throw Exception(u"Message digest not complete.");
  return PDigest;
}

TMD4Family::TMD4Family(int32_t BlockSize, int32_t DigestSize,
                       std::vector<uint32_t> InitialChainingValues, bool IsBigEndian)
    : TMessageDigest(BlockSize, DigestSize),
      PInitialChainingValues(std::move(InitialChainingValues)),
      FIsBigEndian(IsBigEndian) {
  // Complete writes four bytes of PDigest per chaining word, so this check keeps those writes
  // inside the digest. SHA-1 has 5 words for 20 bytes.
  if (PInitialChainingValues.size() * 4 != static_cast<size_t>(DigestSize))
    throw EAssertionFailed(u"TMD4Family: chaining values do not fill the digest.");
  PChainingVars = PInitialChainingValues;
}

void TMD4Family::Clear() {
  TMessageDigest::Clear();
  // Without this the next message would continue from the previous one's state.
  PChainingVars = PInitialChainingValues;
}

void TMD4Family::Complete() {
  if (Completed()) throw Exception(u"Message digest already complete.");
  // Must be taken before the padding goes through TransformBlocks, which raises the block count. A
  // message of 3 bytes gives 24.
  const uint64_t bits = MessageLength() * 8;  // modulo 2^64, as the padding defines
  const size_t blockSize = static_cast<size_t>(BlockSize());
  std::vector<uint8_t> tail(PLastBlock.begin(), PLastBlock.begin() + NumLastBlockBytes());
  tail.push_back(0x80);
  // Rounds up to whole blocks with room for the 8 length bytes. With blocks of 64, 55 pending
  // bytes need 55 + 1 + 8 = 64, one block; 56 need 65 and so take two.
  const size_t total = (tail.size() + 8 + blockSize - 1) / blockSize * blockSize;
  tail.resize(total - 8, 0);
  for (int i = 0; i < 8; ++i) {
    // Big-endian writes the top byte first (shift 56 for i = 0), little-endian the lowest.
    const int shift = FIsBigEndian ? (7 - i) * 8 : i * 8;
    tail.push_back(static_cast<uint8_t>(bits >> shift));
  }
  TransformBlocks(tail.data(), static_cast<int64_t>(tail.size() / blockSize));
  for (size_t w = 0; w < PChainingVars.size(); ++w)
    for (int i = 0; i < 4; ++i) {
      const int shift = FIsBigEndian ? (3 - i) * 8 : i * 8;
      PDigest[w * 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(PChainingVars[w] >> shift);
    }
  MarkComplete();
}

TSHA1::TSHA1()
    : TMD4Family(64, 20, {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u}, true) {}

void TSHA1::TransformBlocks(const uint8_t* Data, int64_t Count) {
  // Updates the five chaining words in place, one 64-byte block at a time, so the blocks must come
  // in message order.
  for (int64_t i = 0; i < Count; ++i) nettle_sha1_compress(PChainingVars.data(), Data + i * 64);
  TMessageDigest::TransformBlocks(Data, Count);
}

}  // namespace framework
