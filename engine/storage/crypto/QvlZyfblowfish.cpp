// Blowfish: key schedule, bulk ECB and CBC over nettle, wiping and self test.

#include "engine/storage/crypto/QvlZyfblowfish.h"

#include <nettle/cbc.h>

#include <cstring>

namespace engine {

namespace {

// Adapter for nettle's CBC functions, which call the cipher through a const void context, whereas
// blowfish_encrypt takes a blowfish_ctx. As in nettle, dst comes before src.
void BlowfishEncryptFunc(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  blowfish_encrypt(static_cast<const blowfish_ctx*>(ctx), length, dst, src);
}

void BlowfishDecryptFunc(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  blowfish_decrypt(static_cast<const blowfish_ctx*>(ctx), length, dst, src);
}

}  // namespace

// Inside a destructor this call resolves to the Burn of this class, so the key schedule is wiped
// before the base destructor clears IV and CV.
TZyf_blowfish::~TZyf_blowfish() { Burn(); }

void TZyf_blowfish::InitKey(const void* key, uint32_t size) {
  // Rounds down to whole bytes. A size of 4 bits passes the base check but gives length 0 and
  // throws here; 12 bits use one key byte.
  const size_t length = size / 8;
  if (length == 0) throw EZyf_cipher(u"Invalid key size");
  // nettle reports keys whose S-boxes repeat an entry ("weak" keys); they
  // are still valid Blowfish keys and the schedule is complete, so the
  // report is ignored.
  static_cast<void>(blowfish_set_key(&FContext, length, static_cast<const uint8_t*>(key)));
}

void TZyf_blowfish::Burn() noexcept {
  ZyfBurnBytes(&FContext, sizeof FContext);
  TZyf_blockcipher64::Burn();
}

void TZyf_blowfish::EncryptBlocks(const uint8_t* in, uint8_t* out, size_t count) {
  // nettle takes a length in bytes that is a multiple of the 8-byte block, and the target before
  // the source.
  blowfish_encrypt(&FContext, count * 8, out, in);
}

void TZyf_blowfish::DecryptBlocks(const uint8_t* in, uint8_t* out, size_t count) {
  blowfish_decrypt(&FContext, count * 8, out, in);
}

void TZyf_blowfish::EncryptCBCBlocks(const uint8_t* in, uint8_t* out, size_t count) {
  // nettle updates the vector it is given in place. CV thus ends as the last cipher block, which
  // the tail and the next call rely on.
  if (count > 0) cbc_encrypt(&FContext, BlowfishEncryptFunc, 8, CV.data(), count * 8, out, in);
}

void TZyf_blowfish::DecryptCBCBlocks(const uint8_t* in, uint8_t* out, size_t count) {
  if (count > 0) cbc_decrypt(&FContext, BlowfishDecryptFunc, 8, CV.data(), count * 8, out, in);
}

bool TZyf_blowfish::SelfTest() const {
  struct Vector {
    uint8_t key[8];
    uint8_t plain[8];
    uint8_t cipher[8];
  };
  // Published Blowfish test vectors (64-bit keys).
  static const Vector kVectors[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0},
       {0x4E, 0xF9, 0x97, 0x45, 0x61, 0x98, 0xDD, 0x78}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {0x51, 0x86, 0x6F, 0xD5, 0xB8, 0x5E, 0xCB, 0x8A}},
      {{0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       {0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
       {0x7D, 0x85, 0x6F, 0x9A, 0x61, 0x30, 0x63, 0xF2}},
      {{0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10},
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
       {0x0A, 0xCE, 0xAB, 0x0F, 0xC6, 0xA0, 0xA2, 0x8D}},
  };
  TZyf_blowfish cipher;
  for (const Vector& v : kVectors) {
    uint8_t block[8];
    // Each Init burns the key of the previous round. The vector derived for nullptr has no effect
    // on the ECB calls below.
    cipher.Init(v.key, 64, nullptr);
    cipher.EncryptECB(v.plain, block);
    if (std::memcmp(block, v.cipher, 8) != 0) return false;
    // Decrypts in place, so the shared-buffer case is exercised as well.
    cipher.DecryptECB(block, block);
    if (std::memcmp(block, v.plain, 8) != 0) return false;
  }
  return true;
}

}  // namespace engine
