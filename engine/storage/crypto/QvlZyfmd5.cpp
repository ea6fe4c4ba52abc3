// MD5 in the hash framework: state handling, burning and the self test.

#include "engine/storage/crypto/QvlZyfmd5.h"

#include <cstring>

namespace engine {

// Wipes the chaining state and buffered input of a digest that was started but never finished.
TZyf_md5::~TZyf_md5() { Burn(); }

// Works on a local object, so a digest running in this one is untouched. Reusing it for both
// vectors also checks that Init starts cleanly after Final.
bool TZyf_md5::SelfTest() const {
  struct Vector {
    const char* text;
    uint8_t digest[16];
  };
  static const Vector kVectors[] = {
      {"abc",
       {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0, 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f,
        0x72}},
      {"abcdefghijklmnopqrstuvwxyz",
       {0xc3, 0xfc, 0xd3, 0xd7, 0x61, 0x92, 0xe4, 0x00, 0x7d, 0xfb, 0x49, 0x6c, 0xca, 0x67, 0xe1,
        0x3b}},
  };
  TZyf_md5 hash;
  for (const Vector& v : kVectors) {
    uint8_t digest[16];
    hash.Init();
    hash.UpdateStr(AnsiString(v.text));
    hash.Final(digest);
    if (std::memcmp(digest, v.digest, sizeof digest) != 0) return false;
  }
  return true;
}

void TZyf_md5::Init() {
  // Drops any unfinished digest. It must come before the flag is set, because Burn clears
  // fInitialized.
  Burn();
  md5_init(&FState);
  fInitialized = true;
}

void TZyf_md5::Final(void* digest) {
  if (!fInitialized) throw EZyf_hash(u"Hash not initialized");
  md5_digest(&FState, MD5_DIGEST_SIZE, static_cast<uint8_t*>(digest));
  // Ends the digest, so another Update or Final throws until Init is called again.
  Burn();
}

void TZyf_md5::Burn() noexcept {
  ZyfBurnBytes(&FState, sizeof FState);
  fInitialized = false;
}

void TZyf_md5::Update(const void* buffer, uint32_t size) {
  if (!fInitialized) throw EZyf_hash(u"Hash not initialized");
  // An empty update leaves the digest as it is and never looks at buffer, but still needs Init
  // first.
  if (size > 0) md5_update(&FState, size, static_cast<const uint8_t*>(buffer));
}

}  // namespace engine
