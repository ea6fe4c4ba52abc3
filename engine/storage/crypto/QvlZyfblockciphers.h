// Block ciphers of the framework: the mode of operation (CBC with its tail
// rule, 8-bit and full-block CFB, OFB, CTR), the initial vector and the
// chaining value, for 64- and 128-bit blocks. Algorithms supply the key
// schedule and the raw block transforms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/storage/crypto/QvlZyfcrypt2.h"

namespace engine {

class EZyf_blockcipher : public EZyf_cipher {
 public:
  using EZyf_cipher::EZyf_cipher;
};

enum class TZyf_ciphermode : uint8_t { cmCBC, cmCFB8bit, cmCFBblock, cmOFB, cmCTR };

class TZyf_blockcipher : public TZyf_cipher {
 public:
  TZyf_ciphermode CipherMode() const noexcept { return fCipherMode; }
  void SetCipherMode(TZyf_ciphermode mode) noexcept { fCipherMode = mode; }

  // Key check, key schedule with size div 8 bytes, then the initial vector:
  // a copy of initVector, or the ECB encryption of a zero block when it is
  // nullptr; then Reset.
  void Init(const void* key, uint32_t size, const void* initVector) override;
  // Encrypt / Decrypt in the mode of CipherMode().
  void Encrypt(const void* indata, void* outdata, uint32_t size) override;
  void Decrypt(const void* indata, void* outdata, uint32_t size) override;

  // The key schedule from size div 8 key bytes.
  virtual void InitKey(const void* key, uint32_t size) = 0;
  // Block size in bits.
  virtual int32_t GetBlockSize() const = 0;
  // Copies a new initial vector (one block) and resets.
  virtual void SetIV(const void* value) = 0;
  // Copies out the current chaining value (one block).
  virtual void GetIV(void* value) = 0;
  // One block; in and out may be the same.
  virtual void EncryptECB(const void* indata, void* outdata) = 0;
  virtual void DecryptECB(const void* indata, void* outdata) = 0;
  // The modes work on any size; a final partial block of r bytes is the input
  // XOR the first r bytes of E(CV) (CV becomes E(CV) for CBC, CFB and OFB).
  // in and out may be the same buffer.
  virtual void EncryptCBC(const void* indata, void* outdata, uint32_t size) = 0;
  virtual void DecryptCBC(const void* indata, void* outdata, uint32_t size) = 0;
  virtual void EncryptCFB8bit(const void* indata, void* outdata, uint32_t size) = 0;
  virtual void DecryptCFB8bit(const void* indata, void* outdata, uint32_t size) = 0;
  virtual void EncryptCFBblock(const void* indata, void* outdata, uint32_t size) = 0;
  virtual void DecryptCFBblock(const void* indata, void* outdata, uint32_t size) = 0;
  virtual void EncryptOFB(const void* indata, void* outdata, uint32_t size) = 0;
  virtual void DecryptOFB(const void* indata, void* outdata, uint32_t size) = 0;
  virtual void EncryptCTR(const void* indata, void* outdata, uint32_t size) = 0;
  virtual void DecryptCTR(const void* indata, void* outdata, uint32_t size) = 0;

 protected:
  // Raises EZyf_blockcipher "Cipher not initialized".
  void CheckInitialized() const;
  // The string forms always use 8-bit cipher feedback.
  void StringEncrypt(const void* indata, void* outdata, uint32_t size) override;
  void StringDecrypt(const void* indata, void* outdata, uint32_t size) override;
  // Raw ECB over count whole blocks, without the initialised check; in and
  // out may be the same.
  virtual void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t count) = 0;
  virtual void DecryptBlocks(const uint8_t* in, uint8_t* out, size_t count) = 0;

  TZyf_ciphermode fCipherMode = TZyf_ciphermode::cmCBC;
};

// Initial vector, chaining value and the modes for a block of N bytes.
template <size_t N>
class TZyf_blockcipherN : public TZyf_blockcipher {
 public:
  static constexpr size_t kBlockBytes = N;

  ~TZyf_blockcipherN() override;

  int32_t GetBlockSize() const override { return static_cast<int32_t>(N * 8); }
  void Burn() noexcept override;
  void Reset() override;
  void SetIV(const void* value) override;
  void GetIV(void* value) override;
  void EncryptECB(const void* indata, void* outdata) override;
  void DecryptECB(const void* indata, void* outdata) override;
  void EncryptCBC(const void* indata, void* outdata, uint32_t size) override;
  void DecryptCBC(const void* indata, void* outdata, uint32_t size) override;
  void EncryptCFB8bit(const void* indata, void* outdata, uint32_t size) override;
  void DecryptCFB8bit(const void* indata, void* outdata, uint32_t size) override;
  void EncryptCFBblock(const void* indata, void* outdata, uint32_t size) override;
  void DecryptCFBblock(const void* indata, void* outdata, uint32_t size) override;
  void EncryptOFB(const void* indata, void* outdata, uint32_t size) override;
  void DecryptOFB(const void* indata, void* outdata, uint32_t size) override;
  void EncryptCTR(const void* indata, void* outdata, uint32_t size) override;
  void DecryptCTR(const void* indata, void* outdata, uint32_t size) override;

 protected:
  // CBC over count whole blocks, CV updated; algorithms may replace these
  // with faster bulk versions.
  virtual void EncryptCBCBlocks(const uint8_t* in, uint8_t* out, size_t count);
  virtual void DecryptCBCBlocks(const uint8_t* in, uint8_t* out, size_t count);

  std::array<uint8_t, N> IV{};
  std::array<uint8_t, N> CV{};

 private:
  void PartialBlock(const uint8_t* in, uint8_t* out, size_t r);
  void CFB8(const uint8_t* in, uint8_t* out, uint32_t size, bool encrypt);
  void CFBblock(const uint8_t* in, uint8_t* out, uint32_t size, bool encrypt);
  void OFB(const uint8_t* in, uint8_t* out, uint32_t size);
  void CTR(const uint8_t* in, uint8_t* out, uint32_t size);
  void IncrementCounter() noexcept;
};

extern template class TZyf_blockcipherN<8>;
extern template class TZyf_blockcipherN<16>;

// Block ciphers with 64-bit blocks.
class TZyf_blockcipher64 : public TZyf_blockcipherN<8> {};

// Block ciphers with 128-bit blocks.
class TZyf_blockcipher128 : public TZyf_blockcipherN<16> {};

}  // namespace engine
