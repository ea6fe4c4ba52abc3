// Block-wise message digests: an abstract base with pending-block handling,
// the length padding of the MD4 family, and SHA-1 on nettle's compression.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Stream.h"
#include "platform/rtl/String.h"

namespace framework {

using platform::rtl::String;
using platform::rtl::StringView;

QVL_DECLARE_EXCEPTION(EAssertionFailed, platform::rtl::Exception);

class TMessageDigest {
 public:
  TMessageDigest(const TMessageDigest&) = delete;
  TMessageDigest& operator=(const TMessageDigest&) = delete;
  virtual ~TMessageDigest() = default;

  int32_t BlockSize() const { return FBlockSize; }
  int32_t DigestSize() const { return FDigestSize; }
  // 64-bit, so that inputs of any practical size pad with the right length.
  int64_t BlocksDigested() const { return FBlocksDigested; }
  bool Completed() const { return FCompleted; }
  int64_t NumBytesDigested() const { return FBlocksDigested * FBlockSize; }

  // Raises "Message digest already complete." after Complete.
  void Transform(const void* M, int64_t NumBytes);
  void TransformStream(platform::rtl::TStream& Stream);
  // Hashes the text's Windows-1252 bytes, the form stored passwords use.
  void TransformString(StringView S);

  virtual void Complete();
  virtual void Clear();
  virtual String AsString() const = 0;

  // Lower-case hex / raw bytes; raise "Message digest not complete." before Complete.
  String HashValue() const;
  std::vector<uint8_t> HashValueBytes() const;

 protected:
  // Raises EAssertionFailed for sizes below 1.
  TMessageDigest(int32_t BlockSize, int32_t DigestSize);

  // Digests Count full blocks; the base only counts them.
  virtual void TransformBlocks(const uint8_t* Data, int64_t Count);

  // Bytes of the incomplete block and the total message length in bytes.
  int32_t NumLastBlockBytes() const { return FNumLastBlockBytes; }
  uint64_t MessageLength() const;
  void MarkComplete() { FCompleted = true; }

  std::vector<uint8_t> PDigest;
  std::vector<uint8_t> PLastBlock;

 private:
  void ClearBase();

  int32_t FNumLastBlockBytes = 0;
  int32_t FBlockSize;
  int32_t FDigestSize;
  int64_t FBlocksDigested = 0;
  bool FCompleted = false;
};

// The MD4 family: 32-bit chaining words, padding 0x80, zeros, bit length.
class TMD4Family : public TMessageDigest {
 public:
  void Complete() override;
  void Clear() override;

 protected:
  TMD4Family(int32_t BlockSize, int32_t DigestSize, std::vector<uint32_t> InitialChainingValues,
             bool IsBigEndian);

  std::vector<uint32_t> PInitialChainingValues;
  std::vector<uint32_t> PChainingVars;
  bool FIsBigEndian;
};

class TSHA1 final : public TMD4Family {
 public:
  TSHA1();
  String AsString() const override { return u"SHA-1"; }

 protected:
  void TransformBlocks(const uint8_t* Data, int64_t Count) override;
};

}  // namespace framework
