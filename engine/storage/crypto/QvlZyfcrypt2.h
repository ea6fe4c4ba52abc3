// Base classes of the cipher and hash framework: the abstract hash and cipher,
// their exceptions, the Base64 string forms and a wipe helper for key material.
// The concrete algorithms (MD5, Blowfish, Rijndael) live in their own units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Stream.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;
using platform::rtl::String;

class EZyf_hash : public platform::rtl::Exception {
 public:
  using Exception::Exception;
};

class EZyf_cipher : public platform::rtl::Exception {
 public:
  using Exception::Exception;
};

// Overwrites n bytes with value in a way the compiler may not drop (used for
// keys, key schedules, digests and chaining values before memory is given up).
void ZyfBurnBytes(void* data, size_t n, uint8_t value = 0) noexcept;

// Chunk size of the stream operations of hashes and ciphers.
inline constexpr uint32_t kZyfStreamChunk = 8192;

// Abstract message digest. Init, then Update any number of times, then Final
// (which burns the state; a new Init is needed for the next digest).
class TZyf_hash {
 public:
  TZyf_hash() = default;
  TZyf_hash(const TZyf_hash&) = delete;
  TZyf_hash& operator=(const TZyf_hash&) = delete;
  virtual ~TZyf_hash() = default;

  virtual int32_t GetId() const = 0;
  virtual String GetAlgorithm() const = 0;
  // Digest size in bits.
  virtual int32_t GetHashSize() const = 0;
  // Checks the published digests of the algorithm on a fresh object.
  virtual bool SelfTest() const = 0;
  virtual void Init() = 0;
  // Writes GetHashSize() / 8 bytes to digest and burns the state.
  // Raises EZyf_hash "Hash not initialized" when not initialised.
  virtual void Final(void* digest) = 0;
  // Wipes the state; the hash is no longer initialised.
  virtual void Burn() noexcept = 0;
  // Raises EZyf_hash "Hash not initialized" when not initialised.
  virtual void Update(const void* buffer, uint32_t size) = 0;

  // Adds up to size bytes read from stream in chunks of 8192 bytes (stops
  // early when the stream ends).
  void UpdateStream(platform::rtl::TStream& stream, uint32_t size);
  // Adds the bytes of an 8-bit string.
  void UpdateStr(const AnsiString& str);
  // Adds the UTF-16 code units of str, 2 bytes each, low byte first.
  void UpdateStr(const String& str);

  bool Initialized() const noexcept { return fInitialized; }

 protected:
  bool fInitialized = false;
};

// Makes a new hash object; stands for a reference to a hash class.
using TZyf_hashclass = std::unique_ptr<TZyf_hash> (*)();

template <class THash>
std::unique_ptr<TZyf_hash> ZyfHashClass() {
  return std::make_unique<THash>();
}

// Abstract cipher: Init with a key (and optional initial vector), then
// Encrypt / Decrypt. Keys are wiped by Burn and on destruction.
class TZyf_cipher {
 public:
  TZyf_cipher() = default;
  TZyf_cipher(const TZyf_cipher&) = delete;
  TZyf_cipher& operator=(const TZyf_cipher&) = delete;
  virtual ~TZyf_cipher() = default;

  virtual int32_t GetId() const = 0;
  virtual String GetAlgorithm() const = 0;
  // Largest key size in bits.
  virtual int32_t GetMaxKeySize() const = 0;
  // Runs known-answer tests on a fresh object; this object is not touched.
  virtual bool SelfTest() const = 0;
  // Burns an initialised cipher, then checks the key size in bits (above 0,
  // a multiple of 4, at most GetMaxKeySize), else EZyf_cipher "Invalid key
  // size". initVector may be nullptr.
  virtual void Init(const void* key, uint32_t size, const void* initVector);
  virtual void Burn() noexcept;
  virtual void Reset() = 0;
  // in and out may be the same buffer.
  virtual void Encrypt(const void* indata, void* outdata, uint32_t size) = 0;
  virtual void Decrypt(const void* indata, void* outdata, uint32_t size) = 0;
  // Encrypted bytes carried as Base64 text; the UTF-16 forms encrypt the
  // code units (2 bytes each, low byte first).
  virtual AnsiString EncryptString(const AnsiString& str);
  virtual AnsiString DecryptString(const AnsiString& str);
  virtual String EncryptString(const String& str);
  virtual String DecryptString(const String& str);

  // Hashes the key text with a new object of hashType and initialises with
  // the digest (hash size, or the maximum key size when smaller) and no
  // initial vector. Any failure raises EZyf_cipher "Unable to allocate
  // sufficient memory for hash digest".
  void InitStr(const AnsiString& key, TZyf_hashclass hashType);
  void InitStr(const String& key, TZyf_hashclass hashType);

  // Reads up to size bytes in chunks of 8192, transforms each chunk and
  // writes it; returns the number of bytes read.
  uint32_t EncryptStream(platform::rtl::TStream& inStream, platform::rtl::TStream& outStream,
                         uint32_t size);
  uint32_t DecryptStream(platform::rtl::TStream& inStream, platform::rtl::TStream& outStream,
                         uint32_t size);

  bool Initialized() const noexcept { return fInitialized; }

 protected:
  // The byte transforms behind the string forms (Encrypt / Decrypt here).
  virtual void StringEncrypt(const void* indata, void* outdata, uint32_t size);
  virtual void StringDecrypt(const void* indata, void* outdata, uint32_t size);

  bool fInitialized = false;

 private:
  void InitWithHashedKey(const void* key, size_t length, TZyf_hashclass hashType);
  uint32_t TransformStream(platform::rtl::TStream& inStream, platform::rtl::TStream& outStream,
                           uint32_t size, bool encrypt);
};

}  // namespace engine
