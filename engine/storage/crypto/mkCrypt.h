// Table encryption: the encryption objects that the page manager runs over
// every tile of an encrypted storage, the cryptor that makes them from a
// method number and a key text, the engine's fast byte scrambler with its key
// hash, and the scrambling of stored table passwords. The unit keeps no
// global state (the cipher tables are constants), so it needs no start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/storage/crypto/QvlZyfblockciphers.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;
using platform::rtl::String;

// Method number kept by a cryptor and in table headers.
enum class TmkEncryptionMethod : uint8_t {
  emNone = 0,
  emProtection = 1,
  emClassic1 = 2,
  emClassic5 = 3,
  emFast = 4,
  emBlowfish = 5,
  emRijndael = 6,
};

// Transforms blocks of a storage in place; Size is the block length in bytes
// (the page manager passes tiles of 8192 bytes). Objects keep per-object
// state and are used by one thread at a time.
class TQvlEncryption {
 public:
  TQvlEncryption() = default;
  TQvlEncryption(const TQvlEncryption&) = delete;
  TQvlEncryption& operator=(const TQvlEncryption&) = delete;
  virtual ~TQvlEncryption() = default;

  virtual void EncryptBlock(void* data, int32_t size) = 0;
  virtual void DecryptBlock(void* data, int32_t size) = 0;
  // False when the blocks stay as they are: readers and writers then skip it.
  virtual bool ChangesData() const { return true; }
};

// Leaves data unchanged (no encryption, or protection by password only).
class TQvlNoEncryption : public TQvlEncryption {
 public:
  void EncryptBlock(void* data, int32_t size) override;
  void DecryptBlock(void* data, int32_t size) override;
  bool ChangesData() const override { return false; }
};

// The fast scrambler under a 32-bit key.
class TQvlFastEncryption : public TQvlEncryption {
 public:
  explicit TQvlFastEncryption(int32_t key) : FKey(static_cast<uint32_t>(key)) {}
  ~TQvlFastEncryption() override;

  void EncryptBlock(void* data, int32_t size) override;
  void DecryptBlock(void* data, int32_t size) override;

 private:
  uint32_t FKey;
};

// A block cipher in CBC mode, reset before every block so that each block
// is encrypted on its own from the same initial vector.
class TQvlZyfEncryption : public TQvlEncryption {
 public:
  void EncryptBlock(void* data, int32_t size) override;
  void DecryptBlock(void* data, int32_t size) override;

 protected:
  // The cipher is keyed with the MD5 digest of the pass phrase's UTF-16 code
  // units (low byte first), without an initial vector, mode CBC.
  TQvlZyfEncryption(std::unique_ptr<TZyf_blockcipher> cipher, const String& passPhrase);

 private:
  std::unique_ptr<TZyf_blockcipher> FCipher;
};

class TQvlBlowfishEncryption : public TQvlZyfEncryption {
 public:
  explicit TQvlBlowfishEncryption(const String& passPhrase);
};

class TQvlRijndaelEncryption : public TQvlZyfEncryption {
 public:
  explicit TQvlRijndaelEncryption(const String& passPhrase);
};

// A table's encryption settings: method and key text, and the encryption
// object made from them. The key is wiped when replaced or freed.
class TmkCryptor {
 public:
  TmkCryptor() = default;
  TmkCryptor(const TmkCryptor&) = delete;
  TmkCryptor& operator=(const TmkCryptor&) = delete;
  ~TmkCryptor();

  TmkEncryptionMethod EncryptionMethod() const noexcept { return FEncryptionMethod; }
  void SetEncryptionMethod(TmkEncryptionMethod value) noexcept;
  const String& Key() const noexcept { return FKey; }
  void SetKey(const String& value);

  // A new encryption object for the method and key, owned by the caller;
  // nullptr when the method needs a key and it is empty, or when a classic
  // key number is not an integer.
  std::unique_ptr<TQvlEncryption> CreateEncryption() const;
  // Makes the cryptor's own encryption object; False when none was made.
  bool Initialize();
  // Frees the cryptor's own encryption object.
  void Reset();
  // The cryptor's own encryption object (nullptr before Initialize).
  TQvlEncryption* Encryption() const noexcept { return FEncryption.get(); }
  // The key contains ";".
  bool CanBeClassic() const;
  // The table password of the older methods (see the method table); raises
  // Exception "Invalid Key" for a classic key without ";".
  String GetPassword() const;
  // True when encryption (of an open storage) works with the same method and
  // key as the cryptor's own object: a test pattern encrypted with the own
  // object comes back unchanged through encryption. False when either object
  // is missing (Initialize was not called or failed).
  bool IsCorrectEncryption(TQvlEncryption* encryption) const;

 private:
  TmkEncryptionMethod FEncryptionMethod = TmkEncryptionMethod::emNone;
  String FKey;
  std::unique_ptr<TQvlEncryption> FEncryption;
};

// The fast scrambler: three keyed passes over the buffer (forward, backward,
// forward); FastUnscramble with the same key is its inverse.
void FastScramble(void* buffer, size_t count, uint32_t key);
void FastUnscramble(void* buffer, size_t count, uint32_t key);

// The 32-bit scrambler key for a key text.
uint32_t HashKeyText(const String& text);

// Stored form of a table password: the characters in reverse order, each with
// all bits inverted. Its own inverse. This is an obfuscation, not encryption.
AnsiString ScrambleStoredPassword(const AnsiString& password);
String ScrambleStoredPassword(const String& password);

}  // namespace engine
