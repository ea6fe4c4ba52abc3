// Rijndael (AES): key schedule by key length, bulk ECB and CBC over nettle,
// wiping and self test.

#include "engine/storage/crypto/QvlZyfrijndael.h"

#include <nettle/cbc.h>

#include <cstring>

namespace engine {

namespace {

// cbc_decrypt calls its block cipher through a function taking an untyped context. These adapters
// restore the context type, which avoids calling a nettle function through a pointer of a
// different type.
void Aes128DecryptFunc(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  aes128_decrypt(static_cast<const aes128_ctx*>(ctx), length, dst, src);
}
void Aes192DecryptFunc(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  aes192_decrypt(static_cast<const aes192_ctx*>(ctx), length, dst, src);
}
void Aes256DecryptFunc(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  aes256_decrypt(static_cast<const aes256_ctx*>(ctx), length, dst, src);
}

}  // namespace

TZyf_rijndael::~TZyf_rijndael() { Burn(); }

// size counts bits and must not exceed 256, as padded holds 32 bytes. The key length picks the
// schedule: 136 bits give 17 bytes, too many for AES-128, so they become a 24-byte AES-192 key
// ending in seven zeros.
void TZyf_rijndael::InitKey(const void* key, uint32_t size) {
  const size_t length = size / 8;
  uint8_t padded[32] = {};
  // With no key bytes the copy is skipped, so key may then be null and the cipher runs under an
  // all-zero 128-bit key.
  if (length > 0) std::memcpy(padded, key, length);
  if (length <= 16) {
    aes128_set_encrypt_key(&FKeys.enc128, padded);
    // The decryption schedule is derived from the encryption one, which therefore has to be set
    // first.
    aes128_invert_key(&FKeys.dec128, &FKeys.enc128);
    FRounds = 10;
  } else if (length <= 24) {
    aes192_set_encrypt_key(&FKeys.enc192, padded);
    aes192_invert_key(&FKeys.dec192, &FKeys.enc192);
    FRounds = 12;
  } else {
    aes256_set_encrypt_key(&FKeys.enc256, padded);
    aes256_invert_key(&FKeys.dec256, &FKeys.enc256);
    FRounds = 14;
  }
  // The padded copy is key material too and would otherwise stay on the stack.
  ZyfBurnBytes(padded, sizeof padded);
}

void TZyf_rijndael::Burn() noexcept {
  ZyfBurnBytes(&FKeys, sizeof FKeys);
  FRounds = 0;
  // The qualified call runs the base class's own wiping; an unqualified one would recurse into
  // this method.
  TZyf_blockcipher128::Burn();
}

void TZyf_rijndael::EncryptBlocks(const uint8_t* in, uint8_t* out, size_t count) {
  // nettle takes the length in bytes and the destination before the source, the reverse of this
  // method's parameters.
  const size_t length = count * 16;
  switch (FRounds) {
    case 10: aes128_encrypt(&FKeys.enc128, length, out, in); break;
    case 12: aes192_encrypt(&FKeys.enc192, length, out, in); break;
    default: aes256_encrypt(&FKeys.enc256, length, out, in); break;
  }
}

void TZyf_rijndael::DecryptBlocks(const uint8_t* in, uint8_t* out, size_t count) {
  const size_t length = count * 16;
  switch (FRounds) {
    case 10: aes128_decrypt(&FKeys.dec128, length, out, in); break;
    case 12: aes192_decrypt(&FKeys.dec192, length, out, in); break;
    default: aes256_decrypt(&FKeys.dec256, length, out, in); break;
  }
}

void TZyf_rijndael::EncryptCBCBlocks(const uint8_t* in, uint8_t* out, size_t count) {
  if (count == 0) return;
  const size_t length = count * 16;
  switch (FRounds) {
    // nettle leaves the last cipher block in the vector it is given, so a following call continues
    // the same chain.
    case 10: cbc_aes128_encrypt(&FKeys.enc128, CV.data(), length, out, in); break;
    case 12: cbc_aes192_encrypt(&FKeys.enc192, CV.data(), length, out, in); break;
    default: cbc_aes256_encrypt(&FKeys.enc256, CV.data(), length, out, in); break;
  }
}

void TZyf_rijndael::DecryptCBCBlocks(const uint8_t* in, uint8_t* out, size_t count) {
  if (count == 0) return;
  const size_t length = count * 16;
  switch (FRounds) {
    // Decryption needs the inverted schedule, unlike encryption. nettle also carries the vector
    // forward here, and it accepts the same buffer as source and destination.
    case 10: cbc_decrypt(&FKeys.dec128, Aes128DecryptFunc, 16, CV.data(), length, out, in); break;
    case 12: cbc_decrypt(&FKeys.dec192, Aes192DecryptFunc, 16, CV.data(), length, out, in); break;
    default: cbc_decrypt(&FKeys.dec256, Aes256DecryptFunc, 16, CV.data(), length, out, in); break;
  }
}

// One local cipher is keyed three times, so switching between key lengths is tested as well and
// this object's key stays in place.
bool TZyf_rijndael::SelfTest() const {
  struct Vector {
    uint32_t keyBits;
    uint8_t cipher[16];
  };
  // The AES examples: key 00 01 02 ..., plain text 00 11 22 ... FF.
  static const Vector kVectors[] = {
      {128, {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4,
             0xc5, 0x5a}},
      {192, {0xdd, 0xa9, 0x7c, 0xa4, 0x86, 0x4c, 0xdf, 0xe0, 0x6e, 0xaf, 0x70, 0xa0, 0xec, 0x0d,
             0x71, 0x91}},
      {256, {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf, 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49,
             0x60, 0x89}},
  };
  uint8_t key[32];
  uint8_t plain[16];
  // The shorter keys are prefixes of this one: 128 bits use the first 16 bytes, 192 bits the first
  // 24.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16; ++i) plain[i] = static_cast<uint8_t>(i * 0x11);
  TZyf_rijndael cipher;
  for (const Vector& v : kVectors) {
    uint8_t block[16];
    cipher.Init(key, v.keyBits, nullptr);
    cipher.EncryptECB(plain, block);
    if (std::memcmp(block, v.cipher, 16) != 0) return false;
    // Decrypting in place also checks that input and output may be the same block.
    cipher.DecryptECB(block, block);
    if (std::memcmp(block, plain, 16) != 0) return false;
  }
  return true;
}

}  // namespace engine
