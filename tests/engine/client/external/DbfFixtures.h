// Hand-built dBase files for the tests: a table file and its memo file in
// the three memo layouts (dBase III, dBase IV with block headers, FoxPro
// with a big-endian header), assembled byte by byte from the format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvl_test {

struct TDbfField {
  std::string Name;
  char Typ;
  uint8_t Len;
  uint8_t Dec;
};

inline void PutLE(std::string& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

inline void PutBE(std::string& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i)
    b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * (width - 1 - i)));
}

// Records hold each field's text, padded with blanks on the right (the
// caller aligns numbers itself).
inline std::string BuildDbf(uint8_t version, const std::vector<TDbfField>& fields,
                            const std::vector<std::vector<std::string>>& records) {
  size_t recSize = 1;
  for (const TDbfField& f : fields) recSize += f.Len;
  const size_t offset = 32 * (fields.size() + 1) + 1;
  std::string b(offset, '\0');
  b[0] = static_cast<char>(version);
  b[1] = 124;
  b[2] = 1;
  b[3] = 15;
  PutLE(b, 4, records.size(), 4);
  PutLE(b, 8, offset, 2);
  PutLE(b, 10, recSize, 2);
  size_t recOfs = 1;
  for (size_t i = 0; i < fields.size(); ++i) {
    const size_t d = 32 * (i + 1);
    b.replace(d, fields[i].Name.size(), fields[i].Name);
    b[d + 11] = fields[i].Typ;
    PutLE(b, d + 12, recOfs, 4);
    b[d + 16] = static_cast<char>(fields[i].Len);
    b[d + 17] = static_cast<char>(fields[i].Dec);
    recOfs += fields[i].Len;
  }
  b[offset - 1] = 0x0D;
  for (const auto& record : records) {
    b += ' ';
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string v = record[i];
      v.resize(fields[i].Len, ' ');
      b += v;
    }
  }
  b += '\x1A';
  return b;
}

// A memo file of 512-byte blocks; texts from block 1 on, each in as many
// blocks as it needs. kind: 3 dBase III (text ended by 1A 1A), 4 dBase IV
// (FF FF 08 00 and the little-endian text length first), 'F' FoxPro
// (big-endian type 1 and length first; header block size big-endian at 6).
// Starts receives each text's first block.
inline std::string BuildMemo(int kind, const std::vector<std::string>& texts,
                             std::vector<int>& starts, char padding = '\x1A') {
  constexpr size_t kBlock = 512;
  std::string b(kBlock, '\0');
  starts.clear();
  for (const std::string& text : texts) {
    starts.push_back(static_cast<int>(b.size() / kBlock));
    std::string memo;
    if (kind == 3) {
      memo = text + "\x1A\x1A";
    } else {
      memo.assign(8, '\0');
      if (kind == 4) {
        memo[0] = '\xFF';
        memo[1] = '\xFF';
        memo[2] = 8;
        PutLE(memo, 4, text.size(), 4);
      } else {
        PutBE(memo, 0, 1, 4);
        PutBE(memo, 4, text.size(), 4);
      }
      memo += text;
    }
    memo.resize((memo.size() + kBlock - 1) / kBlock * kBlock, padding);
    b += memo;
  }
  const size_t nextFree = b.size() / kBlock;
  if (kind == 'F') {
    PutBE(b, 0, nextFree, 4);
    PutBE(b, 6, kBlock, 2);
  } else {
    PutLE(b, 0, nextFree, 4);
    if (kind == 4) PutLE(b, 20, kBlock, 2);
  }
  return b;
}

// A block number as a memo field holds it.
inline std::string MemoRef(int block) {
  std::string s = std::to_string(block);
  return std::string(10 - s.size(), ' ') + s;
}

}  // namespace qvl_test
