// Byte layout of the compound container: header, allocation table entries and
// directory entries, read and written field by field in little-endian order.
#include "engine/storage/fs/mkCompoundFileFormat.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace engine {

// Converts the container's header and directory entries between structs and raw bytes. The
// encoders and decoders send multi-byte fields through the scalar helpers, so the stored order
// does not depend on the host's byte order or alignment. No buffer length or field value is
// checked: the caller supplies 28 bytes for a header or 109 for an entry, and judges a decoded
// header itself. A new container is built by running the same encoders on default structs, which
// makes the struct defaults part of the format.
int32_t GetLE32(const uint8_t* buf, int32_t offset) {
  const uint8_t* p = buf + offset;
  const uint32_t v = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                     (uint32_t{p[3]} << 24);
  return static_cast<int32_t>(v);
}

void PutLE32(uint8_t* buf, int32_t offset, int32_t value) {
  // Goes through unsigned so that the bit pattern is split as it is: kmkFreeListEnd is stored as
  // 00 00 00 80.
  const auto v = static_cast<uint32_t>(value);
  uint8_t* p = buf + offset;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int64_t GetLE64(const uint8_t* buf, int32_t offset) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | buf[offset + i];
  return static_cast<int64_t>(v);
}

void PutLE64(uint8_t* buf, int32_t offset, int64_t value) {
  const auto v = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) buf[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

double GetLEDouble(const uint8_t* buf, int32_t offset) {
  return std::bit_cast<double>(static_cast<uint64_t>(GetLE64(buf, offset)));
}

void PutLEDouble(uint8_t* buf, int32_t offset, double value) {
  PutLE64(buf, offset, static_cast<int64_t>(std::bit_cast<uint64_t>(value)));
}

void EncodeHeader(const TmkCompoundHeader& header, uint8_t* buf) {
  PutLE32(buf, kmkOfsMagic, header.Magic);
  PutLE32(buf, kmkOfsVersion, header.Version);
  PutLE32(buf, kmkOfsTileSize, header.TileSize);
  PutLE32(buf, kmkOfsTileCount, header.TileCount);
  PutLE32(buf, kmkOfsRootDirSize, header.RootDirSize);
  PutLE32(buf, kmkOfsFreeListHead, header.FreeListHead);
  PutLE32(buf, kmkOfsChangeCounter, header.ChangeCounter);
}

TmkCompoundHeader DecodeHeader(const uint8_t* buf) {
  TmkCompoundHeader h;
  h.Magic = GetLE32(buf, kmkOfsMagic);
  h.Version = GetLE32(buf, kmkOfsVersion);
  h.TileSize = GetLE32(buf, kmkOfsTileSize);
  h.TileCount = GetLE32(buf, kmkOfsTileCount);
  h.RootDirSize = GetLE32(buf, kmkOfsRootDirSize);
  h.FreeListHead = GetLE32(buf, kmkOfsFreeListHead);
  h.ChangeCounter = GetLE32(buf, kmkOfsChangeCounter);
  return h;
}

TmkDirEntry ClearedDirEntry() {
  TmkDirEntry e;
  // The one difference from a default entry, whose FirstTile is kmkChainEnd (-1).
  e.FirstTile = kmkFreeListEnd;
  return e;
}

void EncodeDirEntry(const TmkDirEntry& entry, uint8_t* buf) {
  // At most 79 of these 80 bytes are filled again below, so a stored name is followed by at least
  // one zero.
  std::memset(buf, 0, kmkEntryNameBytes);
  const size_t n = std::min<size_t>(entry.Name.size(), kmkMaxEntryName);
  std::memcpy(buf, entry.Name.data(), n);
  buf[kmkOfsEntryFlags] = entry.Flags;
  PutLE64(buf, kmkOfsEntrySize, entry.Size);
  PutLEDouble(buf, kmkOfsEntryCreated, entry.Created);
  PutLEDouble(buf, kmkOfsEntryModified, entry.Modified);
  PutLE32(buf, kmkOfsEntryFirstTile, entry.FirstTile);
}

TmkDirEntry DecodeDirEntry(const uint8_t* buf) {
  TmkDirEntry e;
  // The search covers 79 bytes; a null result means the name fills them all, and it is then taken
  // at full length.
  const auto* end = static_cast<const uint8_t*>(std::memchr(buf, 0, kmkMaxEntryName));
  const size_t n = end ? static_cast<size_t>(end - buf) : kmkMaxEntryName;
  e.Name.assign(reinterpret_cast<const char*>(buf), n);
  e.Flags = buf[kmkOfsEntryFlags];
  e.Size = GetLE64(buf, kmkOfsEntrySize);
  e.Created = GetLEDouble(buf, kmkOfsEntryCreated);
  e.Modified = GetLEDouble(buf, kmkOfsEntryModified);
  e.FirstTile = GetLE32(buf, kmkOfsEntryFirstTile);
  return e;
}

std::vector<uint8_t> NewContainerImage() {
  // Zero-filled, so the areas not written below, the write mark among them, read as 0.
  std::vector<uint8_t> image(kmkNewContainerSize, 0);
  EncodeHeader(TmkCompoundHeader{}, image.data());
  // Tiles 0 and 1 are each a chain of one tile, marked at bytes 1024 and 1028.
  PutLE32(image.data(), static_cast<int32_t>(AllocEntryOffset(0)), kmkChainEnd);
  PutLE32(image.data(), static_cast<int32_t>(AllocEntryOffset(kmkRootDirTile)), kmkChainEnd);
  // The one root entry is free (no name) and names no tile.
  EncodeDirEntry(TmkDirEntry{}, image.data() + kmkTileSize);
  return image;
}

namespace {
// Independent of the locale: bytes outside a..z come back unchanged, so accented letters in names
// must match exactly.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

bool SameEntryName(const AnsiString& a, const AnsiString& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return AsciiUpper(x) == AsciiUpper(y); });
}

bool EntryMatchesPattern(const AnsiString& name, const AnsiString& pattern) {
  // Comes before the pattern tests so that a free entry matches nothing, not even "*".
  if (name.empty()) return false;
  // Only the first character counts: "*.txt" matches "a.dat" too.
  if (!pattern.empty() && pattern[0] == '*') return true;
  return SameEntryName(name, pattern);
}

}  // namespace engine
