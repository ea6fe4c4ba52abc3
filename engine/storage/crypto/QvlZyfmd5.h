// MD5 message digest (RFC 1321) in the hash framework; the engine turns pass
// phrases into 128-bit cipher keys with it. The compression function is nettle's.
#pragma once

#include <nettle/md5.h>

#include "engine/storage/crypto/QvlZyfcrypt2.h"

namespace engine {

class TZyf_md5 : public TZyf_hash {
 public:
  static constexpr int32_t kId = 16;
  static constexpr int32_t kHashSize = 128;

  TZyf_md5() = default;
  ~TZyf_md5() override;

  int32_t GetId() const override { return kId; }
  String GetAlgorithm() const override { return u"MD5"; }
  int32_t GetHashSize() const override { return kHashSize; }
  // Checks the digests of "abc" and "abcdefghijklmnopqrstuvwxyz".
  bool SelfTest() const override;
  void Init() override;
  // Writes 16 bytes.
  void Final(void* digest) override;
  void Burn() noexcept override;
  void Update(const void* buffer, uint32_t size) override;

 private:
  md5_ctx FState{};
};

}  // namespace engine
