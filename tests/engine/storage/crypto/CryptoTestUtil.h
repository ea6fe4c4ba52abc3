// Small helpers shared by the crypto tests: hex conversion and fixture files.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

// Takes two digits per byte in either letter case. An unpaired last digit is dropped, so "abc"
// gives the single byte ab.
inline Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Writes lower-case digits, so expected strings compared with the result must be lower case too.
inline std::string ToHex(const uint8_t* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 15]);
  }
  return s;
}

inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// A file that can't be opened gives an empty vector, not an error, so callers should check the
// size.
inline Bytes ReadFixture(const std::string& name) {
  std::ifstream in(std::string(QVL_FIXTURES_DIR) + "/crypto/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes 0..n-1 of an irregular sequence.
inline Bytes Sample(size_t n, uint32_t seed = 1) {
  Bytes out(n);
  for (auto& b : out) {
    // The multiplication wraps modulo 2^32. The top byte is used because the low bits of such a
    // generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return out;
}

}  // namespace crypto_test
