// Table encryption: encryption objects, the cryptor, the fast scrambler and
// its key hash, stored-password scrambling.

#include "engine/storage/crypto/mkCrypt.h"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "engine/storage/crypto/QvlZyfblowfish.h"
#include "engine/storage/crypto/QvlZyfmd5.h"
#include "engine/storage/crypto/QvlZyfrijndael.h"
#include "platform/rtl/Exception.h"

namespace engine {

namespace {

// ------------------------------------------------------------ fast scrambler
//
// Two 16-bit registers P (from the low half of the key) and Q (from the high
// half) evolve once per byte; each pass starts again from the key and has
// its own addends A, B and masks M1, M2. The data byte is added to the high
// byte of Q and fed back into P and Q, so every byte depends on all bytes
// before it in the pass; the backward pass makes it depend on the bytes after
// it too. These twelve constants are part of the file format of tables
// encrypted with the fast methods and must never change.
struct TScramblePass {
  uint16_t A;
  uint16_t B;
  uint16_t M1;
  uint16_t M2;
};

constexpr std::array<TScramblePass, 3> kScramblePasses = {{
    {0x3C6D, 0x9E37, 0x5A2D, 0xB4C3},  // pass 1, first byte to last
    {0x7F4B, 0x1D29, 0xC6A5, 0x2E97},  // pass 2, last byte to first
    {0xD3B1, 0x6B8F, 0x8E71, 0x4D1B},  // pass 3, first byte to last
}};

struct TScrambleState {
  uint16_t P;
  uint16_t Q;
};

// Steps (a) to (c): add with carry, 32-bit shift through both registers,
// and on even parity of P's low byte the masks, the byte swap and the rotate.
// Step (c) is computed both ways and selected without a branch: the parity
// is data-dependent and would be mispredicted half of the time.
inline void AdvanceState(TScrambleState& s, const TScramblePass c) {
  const uint32_t q = uint32_t{s.Q} + c.A;
  uint32_t Q = q & 0xFFFF;
  uint32_t P = (s.P + c.B + (q >> 16)) & 0xFFFF;

  const uint32_t bitOutOfP = P >> 15;
  const uint32_t bitOutOfQ = Q & 1;
  P = ((P << 1) & 0xFFFF) | bitOutOfQ;  // bit 0 is free after the shift
  Q = (Q >> 1) | (bitOutOfP << 15);

  const uint32_t xP = P ^ c.M1;
  const uint32_t xQ = Q ^ c.M2;
  const uint32_t swappedP = (xP & 0x00FF) | ((xQ & 0x00FF) << 8);
  const uint32_t swappedQ = (xQ & 0xFF00) | (xP >> 8);
  const uint32_t rotatedQ = ((swappedQ >> 1) | (swappedQ << 15)) & 0xFFFF;
  const uint32_t even = static_cast<uint32_t>(std::popcount(P & 0xFF) & 1) ^ 1;
  const uint32_t mask = 0u - even;  // all ones when the parity is even
  s.P = static_cast<uint16_t>((swappedP & mask) | (P & ~mask));
  s.Q = static_cast<uint16_t>((rotatedQ & mask) | (Q & ~mask));
}

inline uint8_t ScrambleByte(TScrambleState& s, uint8_t data) {
  const auto out = static_cast<uint8_t>(data + (s.Q >> 8));
  const auto lowP = static_cast<uint8_t>((s.P ^ out) & 0xFF);
  s.P = static_cast<uint16_t>((s.P & 0xFF00) | lowP);
  s.Q = static_cast<uint16_t>(s.Q ^ (uint16_t{lowP} << 8));
  return out;
}

inline uint8_t UnscrambleByte(TScrambleState& s, uint8_t data) {
  const auto lowP = static_cast<uint8_t>((s.P ^ data) & 0xFF);
  s.P = static_cast<uint16_t>((s.P & 0xFF00) | lowP);
  const auto out = static_cast<uint8_t>(data - (s.Q >> 8));
  s.Q = static_cast<uint16_t>(s.Q ^ (uint16_t{lowP} << 8));
  return out;
}

template <bool kScramble>
void RunPass(uint8_t* data, size_t count, uint32_t key, const TScramblePass c, bool backward) {
  TScrambleState s{static_cast<uint16_t>(key & 0xFFFF), static_cast<uint16_t>(key >> 16)};
  for (size_t k = 0; k < count; ++k) {
    const size_t i = backward ? count - 1 - k : k;
    AdvanceState(s, c);
    data[i] = kScramble ? ScrambleByte(s, data[i]) : UnscrambleByte(s, data[i]);
  }
  ZyfBurnBytes(&s, sizeof s);
}

// --------------------------------------------------------------- key hash
//
// Start value and rotation of the key hash; part of the format of tables
// encrypted with the fast methods, never to change.
constexpr uint32_t kKeyHashStart = 0x2F6B1D93;
constexpr int kKeyHashRotation = 7;

// ------------------------------------------------------- correctness check
constexpr size_t kTestPatternSize = 4000;

// A fixed, irregular pattern (a linear congruential sequence) so that no
// transform leaves it unchanged by accident.
std::vector<uint8_t> TestPattern() {
  std::vector<uint8_t> pattern(kTestPatternSize);
  uint32_t x = 0x00C0FFEE;
  for (uint8_t& b : pattern) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return pattern;
}

void BurnString(String& s) noexcept { ZyfBurnBytes(s.data(), s.size() * sizeof(char16_t)); }

String TextAfterSemicolon(const String& key) {
  const size_t p = key.find(u';');
  return p == String::npos ? key : key.substr(p + 1);
}

}  // namespace

// ------------------------------------------------------- encryption objects

void TQvlNoEncryption::EncryptBlock(void* /*data*/, int32_t /*size*/) {}
void TQvlNoEncryption::DecryptBlock(void* /*data*/, int32_t /*size*/) {}

TQvlFastEncryption::~TQvlFastEncryption() { ZyfBurnBytes(&FKey, sizeof FKey); }

void TQvlFastEncryption::EncryptBlock(void* data, int32_t size) {
  if (size > 0) FastScramble(data, static_cast<size_t>(size), FKey);
}

void TQvlFastEncryption::DecryptBlock(void* data, int32_t size) {
  if (size > 0) FastUnscramble(data, static_cast<size_t>(size), FKey);
}

TQvlZyfEncryption::TQvlZyfEncryption(std::unique_ptr<TZyf_blockcipher> cipher,
                                     const String& passPhrase)
    : FCipher(std::move(cipher)) {
  FCipher->InitStr(passPhrase, &ZyfHashClass<TZyf_md5>);
  FCipher->SetCipherMode(TZyf_ciphermode::cmCBC);
}

void TQvlZyfEncryption::EncryptBlock(void* data, int32_t size) {
  if (size <= 0) return;
  FCipher->Reset();
  FCipher->EncryptCBC(data, data, static_cast<uint32_t>(size));
}

void TQvlZyfEncryption::DecryptBlock(void* data, int32_t size) {
  if (size <= 0) return;
  FCipher->Reset();
  FCipher->DecryptCBC(data, data, static_cast<uint32_t>(size));
}

TQvlBlowfishEncryption::TQvlBlowfishEncryption(const String& passPhrase)
    : TQvlZyfEncryption(std::make_unique<TZyf_blowfish>(), passPhrase) {}

TQvlRijndaelEncryption::TQvlRijndaelEncryption(const String& passPhrase)
    : TQvlZyfEncryption(std::make_unique<TZyf_rijndael>(), passPhrase) {}

// ------------------------------------------------------------------ cryptor

TmkCryptor::~TmkCryptor() { BurnString(FKey); }

void TmkCryptor::SetEncryptionMethod(TmkEncryptionMethod value) noexcept {
  if (value != FEncryptionMethod) FEncryptionMethod = value;
}

void TmkCryptor::SetKey(const String& value) {
  if (value == FKey) return;
  BurnString(FKey);
  FKey = value;
}

std::unique_ptr<TQvlEncryption> TmkCryptor::CreateEncryption() const {
  using M = TmkEncryptionMethod;
  if (FEncryptionMethod == M::emNone) return std::make_unique<TQvlNoEncryption>();
  if (FKey.empty()) return nullptr;
  switch (FEncryptionMethod) {
    case M::emNone:
    case M::emProtection:
      return std::make_unique<TQvlNoEncryption>();
    case M::emClassic1: {
      String number = TextAfterSemicolon(FKey);
      int64_t value = 0;
      const bool ok = platform::rtl::TryStrToInt64(number, value) && value >= INT32_MIN &&
                      value <= INT32_MAX;
      BurnString(number);
      if (!ok) return nullptr;
      return std::make_unique<TQvlFastEncryption>(static_cast<int32_t>(value));
    }
    case M::emClassic5: {
      String text = TextAfterSemicolon(FKey);
      const uint32_t hash = HashKeyText(text);
      BurnString(text);
      return std::make_unique<TQvlFastEncryption>(static_cast<int32_t>(hash));
    }
    case M::emFast:
      return std::make_unique<TQvlFastEncryption>(static_cast<int32_t>(HashKeyText(FKey)));
    case M::emBlowfish:
      return std::make_unique<TQvlBlowfishEncryption>(FKey);
    case M::emRijndael:
      return std::make_unique<TQvlRijndaelEncryption>(FKey);
  }
  return nullptr;
}

bool TmkCryptor::Initialize() {
  FEncryption.reset();
  if (FEncryptionMethod != TmkEncryptionMethod::emNone && FKey.empty()) return false;
  FEncryption = CreateEncryption();
  return FEncryption != nullptr;
}

void TmkCryptor::Reset() { FEncryption.reset(); }

bool TmkCryptor::CanBeClassic() const { return FKey.find(u';') != String::npos; }

String TmkCryptor::GetPassword() const {
  constexpr size_t kMaxPassword = 10;
  switch (FEncryptionMethod) {
    case TmkEncryptionMethod::emClassic1: {
      const size_t p = FKey.find(u';');
      if (p == String::npos) throw platform::rtl::Exception(u"Invalid Key");
      return platform::rtl::UpperCase(FKey.substr(0, p)).substr(0, kMaxPassword);
    }
    case TmkEncryptionMethod::emProtection:
      return FKey.substr(0, kMaxPassword);
    default:
      return String();
  }
}

bool TmkCryptor::IsCorrectEncryption(TQvlEncryption* encryption) const {
  if (FEncryption == nullptr || encryption == nullptr) return false;
  const std::vector<uint8_t> pattern = TestPattern();
  std::vector<uint8_t> buffer = pattern;
  FEncryption->EncryptBlock(buffer.data(), static_cast<int32_t>(buffer.size()));
  encryption->DecryptBlock(buffer.data(), static_cast<int32_t>(buffer.size()));
  return buffer == pattern;
}

// --------------------------------------------------- scrambler and key hash

void FastScramble(void* buffer, size_t count, uint32_t key) {
  auto* data = static_cast<uint8_t*>(buffer);
  RunPass<true>(data, count, key, kScramblePasses[0], false);
  RunPass<true>(data, count, key, kScramblePasses[1], true);
  RunPass<true>(data, count, key, kScramblePasses[2], false);
}

void FastUnscramble(void* buffer, size_t count, uint32_t key) {
  auto* data = static_cast<uint8_t*>(buffer);
  RunPass<false>(data, count, key, kScramblePasses[2], false);
  RunPass<false>(data, count, key, kScramblePasses[1], true);
  RunPass<false>(data, count, key, kScramblePasses[0], false);
}

// Characters at odd positions (first, third, ...) are added to the upper
// half, the others to the lower half; the sum is rotated after each one.
uint32_t HashKeyText(const String& text) {
  uint32_t hash = kKeyHashStart;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t code = text[i];
    hash += (i % 2 == 0) ? code << 16 : code;
    hash = std::rotr(hash, kKeyHashRotation);
  }
  return hash;
}

// ------------------------------------------------------- stored passwords
//
// The stored form only hides the password from a casual look at the file; it
// is not encryption. Its format is fixed by the table headers that keep it.

AnsiString ScrambleStoredPassword(const AnsiString& password) {
  AnsiString out(password.rbegin(), password.rend());
  for (char& c : out) c = static_cast<char>(~static_cast<uint8_t>(c));
  return out;
}

String ScrambleStoredPassword(const String& password) {
  String out(password.rbegin(), password.rend());
  for (char16_t& c : out) c = static_cast<char16_t>(~c & 0xFFFF);
  return out;
}

}  // namespace engine
