// Tile encryption throughput: 64 MB in 8 KB tiles encrypted and decrypted in
// place with the engine's Rijndael table encryption, against OpenSSL's EVP
// AES-128-CBC on the same data with the same key and initial vector (key
// schedule made once, initial vector set again per tile). Prints both
// throughputs and their ratio (goal: ours at least 0.8 of OpenSSL's).
// Blowfish and the fast scrambler are measured for information.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/crypto/QvlZyfmd5.h"
#include "engine/storage/crypto/mkCrypt.h"

namespace {

constexpr size_t kTotalBytes = 64u * 1024 * 1024;
constexpr int kTile = 8192;
const platform::rtl::String kPassPhrase = u"benchmark pass phrase";

std::vector<uint8_t>& Data() {
  static std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kTotalBytes);
    uint32_t x = 12345;
    for (auto& b : d) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(x >> 24);
    }
    return d;
  }();
  return data;
}

// The table key: MD5 of the pass phrase's UTF-16 code units.
std::vector<uint8_t> TableKey() {
  engine::TZyf_md5 md5;
  std::vector<uint8_t> key(16);
  md5.Init();
  md5.UpdateStr(kPassPhrase);
  md5.Final(key.data());
  return key;
}

void RunTiles(benchmark::State& state, engine::TQvlEncryption& enc) {
  std::vector<uint8_t>& data = Data();
  for (auto _ : state) {
    for (size_t pos = 0; pos < kTotalBytes; pos += kTile) {
      enc.EncryptBlock(data.data() + pos, kTile);
      enc.DecryptBlock(data.data() + pos, kTile);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t{kTotalBytes});
}

void BM_OursAes128Tiles(benchmark::State& state) {
  engine::TQvlRijndaelEncryption enc(kPassPhrase);
  RunTiles(state, enc);
}
BENCHMARK(BM_OursAes128Tiles)->Unit(benchmark::kMillisecond)->Iterations(5);

struct TEvpFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using TEvpCtx = std::unique_ptr<EVP_CIPHER_CTX, TEvpFree>;

// The same CBC tiles through OpenSSL: the initial vector is the key's
// encryption of a zero block, as in the engine.
void BM_OpenSslAes128CbcTiles(benchmark::State& state) {
  const std::vector<uint8_t> key = TableKey();
  uint8_t iv[16] = {};
  {
    TEvpCtx ecb(EVP_CIPHER_CTX_new());
    int n = 0;
    EVP_EncryptInit_ex(ecb.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ecb.get(), 0);
    EVP_EncryptUpdate(ecb.get(), iv, &n, iv, 16);
  }
  TEvpCtx enc(EVP_CIPHER_CTX_new());
  TEvpCtx dec(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(enc.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv);
  EVP_DecryptInit_ex(dec.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv);
  EVP_CIPHER_CTX_set_padding(enc.get(), 0);
  EVP_CIPHER_CTX_set_padding(dec.get(), 0);
  std::vector<uint8_t>& data = Data();
  for (auto _ : state) {
    for (size_t pos = 0; pos < kTotalBytes; pos += kTile) {
      uint8_t* tile = data.data() + pos;
      int n = 0;
      EVP_EncryptInit_ex(enc.get(), nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(enc.get(), tile, &n, tile, kTile);
      EVP_DecryptInit_ex(dec.get(), nullptr, nullptr, nullptr, iv);
      EVP_DecryptUpdate(dec.get(), tile, &n, tile, kTile);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t{kTotalBytes});
}
BENCHMARK(BM_OpenSslAes128CbcTiles)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OursBlowfishTiles(benchmark::State& state) {
  engine::TQvlBlowfishEncryption enc(kPassPhrase);
  RunTiles(state, enc);
}
BENCHMARK(BM_OursBlowfishTiles)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_OursFastTiles(benchmark::State& state) {
  engine::TQvlFastEncryption enc(static_cast<int32_t>(engine::HashKeyText(kPassPhrase)));
  RunTiles(state, enc);
}
BENCHMARK(BM_OursFastTiles)->Unit(benchmark::kMillisecond)->Iterations(2);

// Checks once that both sides compute the same cipher text for a tile.
bool SameCipherText() {
  const std::vector<uint8_t> key = TableKey();
  std::vector<uint8_t> ours(Data().begin(), Data().begin() + kTile);
  std::vector<uint8_t> theirs = ours;
  engine::TQvlRijndaelEncryption enc(kPassPhrase);
  enc.EncryptBlock(ours.data(), kTile);
  uint8_t iv[16] = {};
  int n = 0;
  TEvpCtx ecb(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(ecb.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ecb.get(), 0);
  EVP_EncryptUpdate(ecb.get(), iv, &n, iv, 16);
  TEvpCtx cbc(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(cbc.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv);
  EVP_CIPHER_CTX_set_padding(cbc.get(), 0);
  EVP_EncryptUpdate(cbc.get(), theirs.data(), &n, theirs.data(), kTile);
  return ours == theirs;
}

// Console output as usual, and the bytes per second of each run kept by name.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (run.iterations > 0 && it != run.counters.end()) {
        Rates[run.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> Rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("same cipher text as OpenSSL AES-128-CBC: %s\n", SameCipherText() ? "yes" : "NO");
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto ours = reporter.Rates.find("BM_OursAes128Tiles");
  const auto openssl = reporter.Rates.find("BM_OpenSslAes128CbcTiles");
  if (ours != reporter.Rates.end() && openssl != reporter.Rates.end() && openssl->second > 0) {
    std::printf(
        "AES-128 tiles (encrypt + decrypt, 64 MB in 8 KB tiles): ours %.0f MB/s, OpenSSL %.0f "
        "MB/s, ratio %.2f (goal >= 0.8)\n",
        ours->second / 1e6, openssl->second / 1e6, ours->second / openssl->second);
  }
  return 0;
}
