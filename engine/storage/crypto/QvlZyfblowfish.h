// Blowfish (64-bit block, keys of 8 to 448 bits) in the block-cipher
// framework; the key schedule and block transform are nettle's.
#pragma once

#include <nettle/blowfish.h>

#include "engine/storage/crypto/QvlZyfblockciphers.h"

namespace engine {

class TZyf_blowfish : public TZyf_blockcipher64 {
 public:
  static constexpr int32_t kId = 5;
  static constexpr int32_t kMaxKeySize = 448;

  TZyf_blowfish() = default;
  ~TZyf_blowfish() override;

  int32_t GetId() const override { return kId; }
  String GetAlgorithm() const override { return u"Blowfish"; }
  int32_t GetMaxKeySize() const override { return kMaxKeySize; }
  // Known-answer tests with published vectors, both directions.
  bool SelfTest() const override;
  // Uses size div 8 bytes; a key shorter than one byte raises EZyf_cipher
  // "Invalid key size" (the schedule cycles over the key bytes).
  void InitKey(const void* key, uint32_t size) override;
  void Burn() noexcept override;

 protected:
  void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t count) override;
  void DecryptBlocks(const uint8_t* in, uint8_t* out, size_t count) override;
  void EncryptCBCBlocks(const uint8_t* in, uint8_t* out, size_t count) override;
  void DecryptCBCBlocks(const uint8_t* in, uint8_t* out, size_t count) override;

 private:
  blowfish_ctx FContext{};
};

}  // namespace engine
