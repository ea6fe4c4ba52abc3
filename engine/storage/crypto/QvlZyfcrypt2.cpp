// Base classes of the cipher and hash framework: key-size rule, hashed-key
// initialisation, stream and Base64 string forms shared by every cipher.

#include "engine/storage/crypto/QvlZyfcrypt2.h"

#include <string.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/storage/base/mkMemory.h"

namespace engine {

namespace {

using platform::rtl::TStream;

// Encrypted bytes as Base64 text (8-bit or UTF-16 characters).
AnsiString ToBase64Ansi(const uint8_t* bytes, size_t count) {
  // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8, and
  // no bytes give an empty string. The encoder's return value then sets the final length.
  AnsiString out((count + 2) / 3 * 4, '\0');
  out.resize(Base64EncodeBuf(bytes, out.data(), count));
  return out;
}

String ToBase64Wide(const uint8_t* bytes, size_t count) {
  const AnsiString ansi = ToBase64Ansi(bytes, count);
  return String(ansi.begin(), ansi.end());
}

std::vector<uint8_t> FromBase64(std::string_view text) {
  // Four characters carry at most three bytes, so 8 characters reserve 6 bytes. The count returned
  // by the decoder cuts this to the real length.
  std::vector<uint8_t> out(text.size() / 4 * 3);
  out.resize(Base64DecodeBuf(text.data(), out.data(), text.size()));
  return out;
}

// Characters beyond ASCII are outside the alphabet; they decode as 0 like any
// other character that is not Base64.
std::vector<uint8_t> FromBase64(const String& text) {
  AnsiString ansi(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    // A plain cast would keep only the low byte and could turn a foreign character into a valid
    // one: U+0141 would become 41, the letter A.
    ansi[i] = text[i] < 0x80 ? static_cast<char>(text[i]) : '\0';
  }
  return FromBase64(std::string_view(ansi));
}

// A byte buffer that is wiped when it goes away (plain text, digests).
class TBurnedBytes {
 public:
  explicit TBurnedBytes(size_t n) : FBytes(n) {}
  // Copying is disabled so that the contents stay in the one buffer that the destructor wipes.
  TBurnedBytes(const TBurnedBytes&) = delete;
  TBurnedBytes& operator=(const TBurnedBytes&) = delete;
  ~TBurnedBytes() { ZyfBurnBytes(FBytes.data(), FBytes.size()); }
  uint8_t* data() { return FBytes.data(); }
  size_t size() const { return FBytes.size(); }

 private:
  // Sized once in the constructor and never grown, so no reallocation leaves an unwiped copy
  // behind.
  std::vector<uint8_t> FBytes;
};

// out must have room for 2 * str.size() bytes. U+20AC is stored as AC 20 on every machine.
void Utf16ToBytes(const String& str, uint8_t* out) {
  for (size_t i = 0; i < str.size(); ++i) {
    out[2 * i] = static_cast<uint8_t>(str[i] & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(str[i] >> 8);
  }
}

uint32_t CheckedSize(size_t n) {
  // The cipher and hash calls take 32-bit sizes; without this check a larger length would be
  // silently cut by the cast.
  if (n > UINT32_MAX) throw EZyf_cipher(u"Buffer too large");
  return static_cast<uint32_t>(n);
}

}  // namespace

void ZyfBurnBytes(void* data, size_t n, uint8_t value) noexcept {
  // Empty vectors may return a null data pointer, so this case has to pass quietly.
  if (data == nullptr || n == 0) return;
  if (value == 0) {
    // explicit_bzero is not optimised away but can only write zeros; other values take the memset
    // below.
    explicit_bzero(data, n);
    return;
  }
  std::memset(data, value, n);
  // Keeps the stores: the compiler must assume the memory is read here.
  asm volatile("" : : "r"(data) : "memory");
}

// ---------------------------------------------------------------- TZyf_hash

void TZyf_hash::UpdateStream(TStream& stream, uint32_t size) {
  std::array<uint8_t, kZyfStreamChunk> buffer;
  while (size > 0) {
    const uint32_t want = size < kZyfStreamChunk ? size : kZyfStreamChunk;
    const int32_t got = stream.Read(buffer.data(), static_cast<int32_t>(want));
    // End of stream and a read error both end the loop without an exception, and the caller is not
    // told how many bytes were hashed.
    if (got <= 0) break;
    Update(buffer.data(), static_cast<uint32_t>(got));
    // Counts what was really read, so a short read is followed by another one for the rest.
    size -= static_cast<uint32_t>(got);
  }
  ZyfBurnBytes(buffer.data(), buffer.size());
}

void TZyf_hash::UpdateStr(const AnsiString& str) {
  // Checked here because an empty string never reaches Update, whose own check would then be
  // skipped.
  if (!fInitialized) throw EZyf_hash(u"Hash not initialized");
  if (!str.empty()) Update(str.data(), static_cast<uint32_t>(str.size()));
}

void TZyf_hash::UpdateStr(const String& str) {
  if (!fInitialized) throw EZyf_hash(u"Hash not initialized");
  // Serialised in small chunks so that the byte order does not depend on the
  // machine and no large copy of the text is made.
  constexpr size_t kChars = 128;
  std::array<uint8_t, kChars * 2> chunk;
  // 300 characters are hashed as 128, 128 and 44, that is 256, 256 and 88 bytes; substr shortens
  // the last part. The digest does not depend on where the text is cut.
  for (size_t pos = 0; pos < str.size(); pos += kChars) {
    const String part = str.substr(pos, kChars);
    Utf16ToBytes(part, chunk.data());
    Update(chunk.data(), static_cast<uint32_t>(part.size() * 2));
  }
  ZyfBurnBytes(chunk.data(), chunk.size());
}

// -------------------------------------------------------------- TZyf_cipher

void TZyf_cipher::Init(const void* /*key*/, uint32_t size, const void* /*initVector*/) {
  // Runs before the size check, so a refused size still discards the previous key.
  if (fInitialized) Burn();
  // The lowest two bits must be zero: 64 passes, while 66 leaves 2 and is refused.
  if (size == 0 || (size & 3) != 0 || size > static_cast<uint32_t>(GetMaxKeySize())) {
    throw EZyf_cipher(u"Invalid key size");
  }
  // Set before a derived class has built its key schedule. The derived Init must call Burn if that
  // step fails, as TZyf_blockcipher::Init does.
  fInitialized = true;
}

// Only clears the flag. Derived classes wipe their own key data and then call this one.
void TZyf_cipher::Burn() noexcept { fInitialized = false; }

void TZyf_cipher::StringEncrypt(const void* indata, void* outdata, uint32_t size) {
  Encrypt(indata, outdata, size);
}

void TZyf_cipher::StringDecrypt(const void* indata, void* outdata, uint32_t size) {
  Decrypt(indata, outdata, size);
}

AnsiString TZyf_cipher::EncryptString(const AnsiString& str) {
  std::vector<uint8_t> bytes(str.size());
  // The transform keeps the length, so the output buffer is as large as the text and only the
  // Base64 step makes it longer.
  StringEncrypt(str.data(), bytes.data(), CheckedSize(bytes.size()));
  return ToBase64Ansi(bytes.data(), bytes.size());
}

AnsiString TZyf_cipher::DecryptString(const AnsiString& str) {
  std::vector<uint8_t> bytes = FromBase64(str);
  AnsiString out(bytes.size(), '\0');
  StringDecrypt(bytes.data(), out.data(), CheckedSize(bytes.size()));
  return out;
}

String TZyf_cipher::EncryptString(const String& str) {
  // The serialised text is plain text and goes into a buffer that wipes itself; the vector below
  // receives cipher text only.
  TBurnedBytes plain(str.size() * 2);
  Utf16ToBytes(str, plain.data());
  std::vector<uint8_t> bytes(plain.size());
  StringEncrypt(plain.data(), bytes.data(), CheckedSize(bytes.size()));
  return ToBase64Wide(bytes.data(), bytes.size());
}

String TZyf_cipher::DecryptString(const String& str) {
  std::vector<uint8_t> bytes = FromBase64(str);
  TBurnedBytes plain(bytes.size());
  StringDecrypt(bytes.data(), plain.data(), CheckedSize(bytes.size()));
  // Two bytes make one character. An odd last byte is dropped: 5 decoded bytes give 2 characters.
  String out(plain.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i) {
    // Reverses Utf16ToBytes: AC 20 becomes 20AC again.
    out[i] = static_cast<char16_t>(plain.data()[2 * i] | (plain.data()[2 * i + 1] << 8));
  }
  return out;
}

void TZyf_cipher::InitWithHashedKey(const void* key, size_t length, TZyf_hashclass hashType) {
  try {
    if (hashType == nullptr) throw EZyf_hash(u"No hash class");
    const std::unique_ptr<TZyf_hash> hash = hashType();
    const int32_t hashSize = hash->GetHashSize();
    if (hashSize <= 0) throw EZyf_hash(u"Invalid hash size");
    TBurnedBytes digest(static_cast<size_t>(hashSize) / 8);
    hash->Init();
    // An empty key text is accepted: Update is skipped and the digest of empty input becomes the
    // key.
    if (length > 0) hash->Update(key, CheckedSize(length));
    hash->Final(digest.data());
    // Both sizes are in bits. With a maximum of 448, a 128-bit digest is used whole, while of a
    // 512-bit digest only the first 56 bytes count.
    const int32_t keySize = GetMaxKeySize() < hashSize ? GetMaxKeySize() : hashSize;
    // The call is virtual and runs the full key setup of the algorithm. Given nullptr, a block
    // cipher derives its initial vector from the new key.
    Init(digest.data(), static_cast<uint32_t>(keySize), nullptr);
    // The digest is overwritten with all one bits before it is freed.
    ZyfBurnBytes(digest.data(), digest.size(), 0xFF);
  } catch (...) {
    throw EZyf_cipher(u"Unable to allocate sufficient memory for hash digest");
  }
}

void TZyf_cipher::InitStr(const AnsiString& key, TZyf_hashclass hashType) {
  InitWithHashedKey(key.data(), key.size(), hashType);
}

void TZyf_cipher::InitStr(const String& key, TZyf_hashclass hashType) {
  // The text is hashed as two bytes per character, so the same key text gives another key than in
  // the 8-bit overload: "ab" is 61 00 62 00 here and 61 62 there.
  TBurnedBytes bytes(key.size() * 2);
  Utf16ToBytes(key, bytes.data());
  InitWithHashedKey(bytes.data(), bytes.size(), hashType);
}

uint32_t TZyf_cipher::TransformStream(TStream& inStream, TStream& outStream, uint32_t size,
                                      bool encrypt) {
  // Never larger than the request: a size of 100 allocates 100 bytes, and 0 gives an empty buffer
  // and skips the loop.
  std::vector<uint8_t> buffer(size < kZyfStreamChunk ? size : kZyfStreamChunk);
  uint32_t total = 0;
  while (size > 0) {
    const uint32_t want = size < kZyfStreamChunk ? size : kZyfStreamChunk;
    // 8192 is a multiple of 8 and 16, so full chunks chain like one long call. A read that ends
    // inside a block is treated as a final partial block in the modes that work on whole blocks.
    const int32_t got = inStream.Read(buffer.data(), static_cast<int32_t>(want));
    if (got <= 0) break;
    const auto n = static_cast<uint32_t>(got);
    if (encrypt) {
      Encrypt(buffer.data(), buffer.data(), n);
    } else {
      Decrypt(buffer.data(), buffer.data(), n);
    }
    // Anything short of a complete write raises an exception. Chunks written before it stay in
    // outStream, and the cipher's chaining value has already moved on.
    if (outStream.Write(buffer.data(), got) != got) {
      throw platform::rtl::EWriteError(u"Stream write error");
    }
    total += n;
    size -= n;
  }
  ZyfBurnBytes(buffer.data(), buffer.size());
  // A result below the requested size means that the input ended early, which is not reported as
  // an error.
  return total;
}

uint32_t TZyf_cipher::EncryptStream(TStream& inStream, TStream& outStream, uint32_t size) {
  return TransformStream(inStream, outStream, size, true);
}

uint32_t TZyf_cipher::DecryptStream(TStream& inStream, TStream& outStream, uint32_t size) {
  return TransformStream(inStream, outStream, size, false);
}

}  // namespace engine
