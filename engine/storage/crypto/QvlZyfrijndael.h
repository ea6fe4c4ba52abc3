// Rijndael with a 128-bit block (AES) in the block-cipher framework; keys up
// to 256 bits are zero-padded to 128, 192 or 256 bits. Rounds and block
// transforms are nettle's (AES-NI where the processor has it).
#pragma once

#include <nettle/aes.h>

#include "engine/storage/crypto/QvlZyfblockciphers.h"

namespace engine {

class TZyf_rijndael : public TZyf_blockcipher128 {
 public:
  static constexpr int32_t kId = 9;
  static constexpr int32_t kMaxKeySize = 256;

  TZyf_rijndael() = default;
  ~TZyf_rijndael() override;

  int32_t GetId() const override { return kId; }
  String GetAlgorithm() const override { return u"Rijndael"; }
  int32_t GetMaxKeySize() const override { return kMaxKeySize; }
  // Known-answer tests with the published AES examples, both directions.
  bool SelfTest() const override;
  // size div 8 key bytes: up to 16 bytes 10 rounds, up to 24 bytes 12
  // rounds, else 14; missing key bytes are zero.
  void InitKey(const void* key, uint32_t size) override;
  void Burn() noexcept override;
  // Rounds of the current key (0 when none).
  int32_t Rounds() const noexcept { return FRounds; }

 protected:
  void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t count) override;
  void DecryptBlocks(const uint8_t* in, uint8_t* out, size_t count) override;
  void EncryptCBCBlocks(const uint8_t* in, uint8_t* out, size_t count) override;
  void DecryptCBCBlocks(const uint8_t* in, uint8_t* out, size_t count) override;

 private:
  // One key schedule pair per key length; only the one for FRounds is set.
  struct TSchedules {
    aes128_ctx enc128, dec128;
    aes192_ctx enc192, dec192;
    aes256_ctx enc256, dec256;
  };
  TSchedules FKeys{};
  int32_t FRounds = 0;
};

}  // namespace engine
