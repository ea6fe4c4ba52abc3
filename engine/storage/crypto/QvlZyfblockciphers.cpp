// Modes of operation of the block ciphers over the chaining value CV.
// Every mode accepts any length and the same buffer for input and output;
// a final partial block of r bytes is XORed with the first r bytes of the
// next key-stream block, so no padding is ever added.

#include "engine/storage/crypto/QvlZyfblockciphers.h"

#include <cstring>

namespace engine {

namespace {

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }
uint8_t* Bytes(void* p) { return static_cast<uint8_t*>(p); }

// The bytes are handled one at a time and independently, so out may be the same memory as a or b.
// Tails pass n below N, and then the bytes of out from n on stay untouched.
template <size_t N>
void XorBlock(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n = N) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

}  // namespace

// --------------------------------------------------------- TZyf_blockcipher

void TZyf_blockcipher::CheckInitialized() const {
  if (!fInitialized) throw EZyf_blockcipher(u"Cipher not initialized");
}

// Three steps that depend on each other: the base Init drops an earlier key, checks the size and
// sets fInitialized; InitKey builds the schedule; SetIV, which throws unless fInitialized is set,
// stores the vector and starts the chain.
void TZyf_blockcipher::Init(const void* key, uint32_t size, const void* initVector) {
  // Stays outside the try block: if the size is refused, fInitialized is already false and no new
  // key has been loaded, so there is nothing to undo.
  TZyf_cipher::Init(key, size, initVector);
  try {
    InitKey(key, size);
    if (initVector != nullptr) {
      SetIV(initVector);
    } else {
      // 16 bytes cover both block sizes. With 8-byte blocks only the first 8 bytes are encrypted
      // and then copied by SetIV. The schedule must be ready by now, as the vector depends on the
      // key.
      uint8_t block[16] = {};
      EncryptBlocks(block, block, 1);
      SetIV(block);
      ZyfBurnBytes(block, sizeof block);
    }
  } catch (...) {
    // Burn is virtual, so it also reaches the algorithm's own wipe. It clears fInitialized, which
    // keeps a cipher with an unfinished schedule from being used.
    Burn();
    throw;
  }
}

// CV carries over from one call to the next. In the CBC, full-block CFB, OFB and CTR modes a
// message may therefore be split over several calls only at multiples of the block size; 8-bit CFB
// can be split at any byte.
void TZyf_blockcipher::Encrypt(const void* indata, void* outdata, uint32_t size) {
  switch (fCipherMode) {
    case TZyf_ciphermode::cmCBC: EncryptCBC(indata, outdata, size); break;
    case TZyf_ciphermode::cmCFB8bit: EncryptCFB8bit(indata, outdata, size); break;
    case TZyf_ciphermode::cmCFBblock: EncryptCFBblock(indata, outdata, size); break;
    case TZyf_ciphermode::cmOFB: EncryptOFB(indata, outdata, size); break;
    case TZyf_ciphermode::cmCTR: EncryptCTR(indata, outdata, size); break;
  }
}

void TZyf_blockcipher::Decrypt(const void* indata, void* outdata, uint32_t size) {
  switch (fCipherMode) {
    case TZyf_ciphermode::cmCBC: DecryptCBC(indata, outdata, size); break;
    case TZyf_ciphermode::cmCFB8bit: DecryptCFB8bit(indata, outdata, size); break;
    case TZyf_ciphermode::cmCFBblock: DecryptCFBblock(indata, outdata, size); break;
    case TZyf_ciphermode::cmOFB: DecryptOFB(indata, outdata, size); break;
    case TZyf_ciphermode::cmCTR: DecryptCTR(indata, outdata, size); break;
  }
}

void TZyf_blockcipher::StringEncrypt(const void* indata, void* outdata, uint32_t size) {
  // Starts from the CV that the previous operation left, so the decrypting side has to be at the
  // same CV, for instance after a Reset with the same vector.
  EncryptCFB8bit(indata, outdata, size);
}

void TZyf_blockcipher::StringDecrypt(const void* indata, void* outdata, uint32_t size) {
  DecryptCFB8bit(indata, outdata, size);
}

// -------------------------------------------------------- TZyf_blockcipherN

template <size_t N>
TZyf_blockcipherN<N>::~TZyf_blockcipherN() {
  ZyfBurnBytes(IV.data(), N);
  ZyfBurnBytes(CV.data(), N);
}

template <size_t N>
void TZyf_blockcipherN<N>::Burn() noexcept {
  // Filled with one bits here, while the destructor leaves zeros. The base call then clears
  // fInitialized, so the modes throw until the next Init.
  ZyfBurnBytes(IV.data(), N, 0xFF);
  ZyfBurnBytes(CV.data(), N, 0xFF);
  TZyf_blockcipher::Burn();
}

template <size_t N>
void TZyf_blockcipherN<N>::Reset() {
  CheckInitialized();
  // The modes change CV and leave IV alone, which is what makes it possible to return to the start
  // of the chain, for example to decrypt what was just encrypted.
  CV = IV;
}

template <size_t N>
void TZyf_blockcipherN<N>::SetIV(const void* value) {
  CheckInitialized();
  // IV has to be stored first, because Reset copies it into CV.
  std::memcpy(IV.data(), value, N);
  Reset();
}

template <size_t N>
void TZyf_blockcipherN<N>::GetIV(void* value) {
  CheckInitialized();
  // This is CV and not IV: after whole CBC blocks it is the last cipher block. Handing it to SetIV
  // continues the chain, but also makes it the value that Reset returns to.
  std::memcpy(value, CV.data(), N);
}

template <size_t N>
void TZyf_blockcipherN<N>::EncryptECB(const void* indata, void* outdata) {
  // The check is needed here because EncryptBlocks works without one. ECB neither reads nor
  // changes CV.
  CheckInitialized();
  EncryptBlocks(Bytes(indata), Bytes(outdata), 1);
}

template <size_t N>
void TZyf_blockcipherN<N>::DecryptECB(const void* indata, void* outdata) {
  CheckInitialized();
  DecryptBlocks(Bytes(indata), Bytes(outdata), 1);
}

template <size_t N>
void TZyf_blockcipherN<N>::EncryptCBCBlocks(const uint8_t* in, uint8_t* out, size_t count) {
  for (size_t b = 0; b < count; ++b, in += N, out += N) {
    uint8_t tmp[N];
    XorBlock<N>(tmp, in, CV.data());
    EncryptBlocks(tmp, out, 1);
    // out already holds the cipher block, which is the chaining value for the next round.
    std::memcpy(CV.data(), out, N);
  }
}

template <size_t N>
void TZyf_blockcipherN<N>::DecryptCBCBlocks(const uint8_t* in, uint8_t* out, size_t count) {
  for (size_t b = 0; b < count; ++b, in += N, out += N) {
    uint8_t cipher[N];
    uint8_t plain[N];
    // The cipher block is saved before out is written: with a shared buffer the XOR below would
    // overwrite it, and it is still needed as the next CV.
    std::memcpy(cipher, in, N);
    DecryptBlocks(cipher, plain, 1);
    XorBlock<N>(out, plain, CV.data());
    std::memcpy(CV.data(), cipher, N);
  }
}

// CV := E(CV); out := in XOR the first r bytes of CV.
template <size_t N>
void TZyf_blockcipherN<N>::PartialBlock(const uint8_t* in, uint8_t* out, size_t r) {
  // Without this return a message of whole blocks would move CV on once more, and the next call
  // would no longer chain to its last cipher block.
  if (r == 0) return;
  EncryptBlocks(CV.data(), CV.data(), 1);
  XorBlock<N>(out, in, CV.data(), r);
}

template <size_t N>
void TZyf_blockcipherN<N>::EncryptCBC(const void* indata, void* outdata, uint32_t size) {
  CheckInitialized();
  // With N = 8 and size 21, full is 2: 16 bytes go through CBC and the 5 bytes from offset 16 go
  // to PartialBlock. An input shorter than a block is handled by PartialBlock alone.
  const size_t full = size / N;
  EncryptCBCBlocks(Bytes(indata), Bytes(outdata), full);
  PartialBlock(Bytes(indata) + full * N, Bytes(outdata) + full * N, size % N);
}

template <size_t N>
void TZyf_blockcipherN<N>::DecryptCBC(const void* indata, void* outdata, uint32_t size) {
  CheckInitialized();
  const size_t full = size / N;
  DecryptCBCBlocks(Bytes(indata), Bytes(outdata), full);
  // DecryptCBCBlocks leaves the last cipher block in CV, just as encryption does, so the tail gets
  // the same key stream. That is why the tail is encrypted, not decrypted, in both directions.
  PartialBlock(Bytes(indata) + full * N, Bytes(outdata) + full * N, size % N);
}

// 8-bit CFB: each byte is XORed with the first byte of E(CV); CV then shifts
// left by one byte and takes the cipher byte at its end.
template <size_t N>
void TZyf_blockcipherN<N>::CFB8(const uint8_t* in, uint8_t* out, uint32_t size, bool encrypt) {
  CheckInitialized();
  uint8_t stream[N];
  for (uint32_t i = 0; i < size; ++i) {
    // A whole block is encrypted for each byte of data, and only stream[0] is used.
    EncryptBlocks(CV.data(), stream, 1);
    // Read before out[i] is written, since both may be the same byte and decryption needs the
    // cipher byte below.
    const uint8_t inByte = in[i];
    const auto outByte = static_cast<uint8_t>(inByte ^ stream[0]);
    out[i] = outByte;
    // Source and target overlap, hence memmove. With N = 8, bytes 1 to 7 move to 0 to 6 and byte 7
    // becomes free for the cipher byte.
    std::memmove(CV.data(), CV.data() + 1, N - 1);
    CV[N - 1] = encrypt ? outByte : inByte;
  }
}

// Full-block CFB: C = P XOR E(CV), CV = C.
template <size_t N>
void TZyf_blockcipherN<N>::CFBblock(const uint8_t* in, uint8_t* out, uint32_t size,
                                    bool encrypt) {
  CheckInitialized();
  const size_t full = size / N;
  uint8_t stream[N];
  uint8_t cipher[N];
  for (size_t b = 0; b < full; ++b, in += N, out += N) {
    EncryptBlocks(CV.data(), stream, 1);
    // When decrypting, the cipher block is the input and must be copied before out can overwrite
    // it; when encrypting, it exists only after the XOR.
    if (!encrypt) std::memcpy(cipher, in, N);
    XorBlock<N>(out, in, stream);
    if (encrypt) std::memcpy(cipher, out, N);
    std::memcpy(CV.data(), cipher, N);
  }
  // The loop has moved in and out past the whole blocks, so they already point at the tail.
  PartialBlock(in, out, size % N);
}

// OFB: CV = E(CV), out = in XOR CV.
template <size_t N>
void TZyf_blockcipherN<N>::OFB(const uint8_t* in, uint8_t* out, uint32_t size) {
  CheckInitialized();
  const size_t full = size / N;
  for (size_t b = 0; b < full; ++b, in += N, out += N) {
    // The key stream depends on the key and the starting CV only, never on the data, so the same
    // routine encrypts and decrypts.
    EncryptBlocks(CV.data(), CV.data(), 1);
    XorBlock<N>(out, in, CV.data());
  }
  PartialBlock(in, out, size % N);
}

// The counter block is a big-endian integer: the last byte counts first.
template <size_t N>
void TZyf_blockcipherN<N>::IncrementCounter() noexcept {
  // The test comes before the decrement, so the unsigned index stops after 0. A last byte of FF
  // becomes 00 and carries into the byte before it; a block of all FF wraps to all zeros.
  for (size_t i = N; i-- > 0;) {
    if (++CV[i] != 0) break;
  }
}

// CTR: out = in XOR E(CV), then CV + 1; a partial block also uses up a counter.
template <size_t N>
void TZyf_blockcipherN<N>::CTR(const uint8_t* in, uint8_t* out, uint32_t size) {
  CheckInitialized();
  uint8_t stream[N];
  for (uint32_t done = 0; done < size;) {
    // With N = 16 and size 40 the rounds take 16, 16 and 8 bytes. The unused 8 key-stream bytes of
    // the last round are dropped, and the next call starts with a new counter block.
    const size_t n = size - done < N ? size - done : N;
    EncryptBlocks(CV.data(), stream, 1);
    XorBlock<N>(out + done, in + done, stream, n);
    IncrementCounter();
    done += static_cast<uint32_t>(n);
  }
}

template <size_t N>
void TZyf_blockcipherN<N>::EncryptCFB8bit(const void* indata, void* outdata, uint32_t size) {
  CFB8(Bytes(indata), Bytes(outdata), size, true);
}

template <size_t N>
void TZyf_blockcipherN<N>::DecryptCFB8bit(const void* indata, void* outdata, uint32_t size) {
  CFB8(Bytes(indata), Bytes(outdata), size, false);
}

template <size_t N>
void TZyf_blockcipherN<N>::EncryptCFBblock(const void* indata, void* outdata, uint32_t size) {
  CFBblock(Bytes(indata), Bytes(outdata), size, true);
}

template <size_t N>
void TZyf_blockcipherN<N>::DecryptCFBblock(const void* indata, void* outdata, uint32_t size) {
  CFBblock(Bytes(indata), Bytes(outdata), size, false);
}

template <size_t N>
void TZyf_blockcipherN<N>::EncryptOFB(const void* indata, void* outdata, uint32_t size) {
  OFB(Bytes(indata), Bytes(outdata), size);
}

template <size_t N>
void TZyf_blockcipherN<N>::DecryptOFB(const void* indata, void* outdata, uint32_t size) {
  OFB(Bytes(indata), Bytes(outdata), size);
}

template <size_t N>
void TZyf_blockcipherN<N>::EncryptCTR(const void* indata, void* outdata, uint32_t size) {
  CTR(Bytes(indata), Bytes(outdata), size);
}

template <size_t N>
void TZyf_blockcipherN<N>::DecryptCTR(const void* indata, void* outdata, uint32_t size) {
  CTR(Bytes(indata), Bytes(outdata), size);
}

// The header declares these two instantiations extern and the member bodies exist only here, so
// another block size needs a line in both places.
template class TZyf_blockcipherN<8>;
template class TZyf_blockcipherN<16>;

}  // namespace engine
