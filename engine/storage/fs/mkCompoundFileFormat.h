// Byte layout of the compound container: the header at the start of tile 0,
// the allocation table of the master file and the 109-byte directory entries.
// Pure codecs over byte buffers; the container operations live in mkCompoundFile.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;

inline constexpr int32_t kmkCompoundMagic = 0x39E47581;
inline constexpr int32_t kmkCompoundVersion = 1;  // readers accept this or lower
inline constexpr int32_t kmkTileSize = 8192;
inline constexpr int32_t kmkHeaderSize = 28;
// The allocation table starts here in the master file; the header area before
// it holds the header, zeros and the lock bytes.
inline constexpr int32_t kmkHeaderAreaSize = 1024;
inline constexpr int32_t kmkLockBytesStart = 768;
inline constexpr int32_t kmkLockBytesCount = 10;
inline constexpr int32_t kmkLockBytesEnd = kmkLockBytesStart + kmkLockBytesCount;  // exclusive
// Bytes 768..1023 of tile 0 are never read (other processes lock 768..777).
inline constexpr int32_t kmkUnreadAreaEnd = 1024;
// Waiting marks, in the same unread bytes: a process waiting for the lock
// bytes holds one byte of its kind's range for the time of its wait, so that
// the holders see it and let it have its turn. Readers 778..841, writers
// 842..905.
inline constexpr int32_t kmkWaiterBytes = 64;
inline constexpr int32_t kmkReadWaitersStart = kmkLockBytesEnd;
inline constexpr int32_t kmkWriteWaitersStart = kmkReadWaitersStart + kmkWaiterBytes;
static_assert(kmkWriteWaitersStart + kmkWaiterBytes <= kmkUnreadAreaEnd);
// Allocation-table markers: end of a file's chain, end of the free list.
inline constexpr int32_t kmkChainEnd = -1;
inline constexpr int32_t kmkFreeListEnd = INT32_MIN;  // 0x80000000
inline constexpr int32_t kmkRootDirTile = 1;

// Header field offsets.
inline constexpr int32_t kmkOfsMagic = 0;
inline constexpr int32_t kmkOfsVersion = 4;
inline constexpr int32_t kmkOfsTileSize = 8;
inline constexpr int32_t kmkOfsTileCount = 12;
inline constexpr int32_t kmkOfsRootDirSize = 16;
inline constexpr int32_t kmkOfsFreeListHead = 20;
inline constexpr int32_t kmkOfsChangeCounter = 24;

// Write mark (Int32 in the header's otherwise unused bytes 28..767): set on
// disk before the first tile of a write session is written and cleared once
// the session's last tile is, so a writer that died in between is seen by
// the next one. Containers that never had it read 0 there.
inline constexpr int32_t kmkOfsWriteMark = 28;
inline constexpr int32_t kmkWriteMarkSet = 1;

// Directory entry layout.
inline constexpr int32_t kmkDirEntrySize = 109;
inline constexpr int32_t kmkEntryNameBytes = 80;
inline constexpr int32_t kmkMaxEntryName = 79;
inline constexpr int32_t kmkOfsEntryFlags = 80;
inline constexpr int32_t kmkOfsEntrySize = 81;
inline constexpr int32_t kmkOfsEntryCreated = 89;
inline constexpr int32_t kmkOfsEntryModified = 97;
inline constexpr int32_t kmkOfsEntryFirstTile = 105;
inline constexpr uint8_t kmkEntryFlagDirectory = 0x01;

// Size of a new container file: tile 0 and one root entry in tile 1.
inline constexpr int64_t kmkNewContainerSize = kmkTileSize + kmkDirEntrySize;  // 8301

// Little-endian scalars at a byte offset (unaligned).
int32_t GetLE32(const uint8_t* buf, int32_t offset);
void PutLE32(uint8_t* buf, int32_t offset, int32_t value);
int64_t GetLE64(const uint8_t* buf, int32_t offset);
void PutLE64(uint8_t* buf, int32_t offset, int64_t value);
double GetLEDouble(const uint8_t* buf, int32_t offset);
void PutLEDouble(uint8_t* buf, int32_t offset, double value);

// The 28-byte header.
struct TmkCompoundHeader {
  int32_t Magic = kmkCompoundMagic;
  int32_t Version = kmkCompoundVersion;
  int32_t TileSize = kmkTileSize;
  int32_t TileCount = 2;
  int32_t RootDirSize = kmkDirEntrySize;
  int32_t FreeListHead = kmkFreeListEnd;
  int32_t ChangeCounter = 0;

  bool operator==(const TmkCompoundHeader&) const = default;
};
void EncodeHeader(const TmkCompoundHeader& header, uint8_t* buf);  // 28 bytes
TmkCompoundHeader DecodeHeader(const uint8_t* buf);

// One directory entry. Name holds the stored bytes in the ANSI code page.
struct TmkDirEntry {
  AnsiString Name;
  uint8_t Flags = 0;
  int64_t Size = 0;
  double Created = 0;
  double Modified = 0;
  int32_t FirstTile = kmkChainEnd;

  bool IsFree() const { return Name.empty(); }
  bool IsDirectory() const { return (Flags & kmkEntryFlagDirectory) != 0; }
  bool operator==(const TmkDirEntry&) const = default;
};
// A cleared entry: empty name, flags 0, size 0, first tile 0x80000000.
TmkDirEntry ClearedDirEntry();
// Writes 109 bytes; a name longer than 79 bytes is cut, the rest of the name
// field is zero-filled.
void EncodeDirEntry(const TmkDirEntry& entry, uint8_t* buf);
// Reads 109 bytes; the name ends at the first zero byte (at most 79 bytes).
TmkDirEntry DecodeDirEntry(const uint8_t* buf);

// Master file: byte offset of tile n's allocation-table entry, the master
// size for a tile count, and the master tiles that such a size needs.
inline int64_t AllocEntryOffset(int32_t tileNo) { return kmkHeaderAreaSize + 4 * int64_t{tileNo}; }
inline int64_t MasterFileSize(int32_t tileCount) { return kmkHeaderAreaSize + 4 * int64_t{tileCount}; }
// Exact for every non-negative size, up to INT64_MAX (a damaged entry's size).
inline int64_t TilesForSize(int64_t size) { return size / kmkTileSize + (size % kmkTileSize > 0 ? 1 : 0); }

// The bytes of a newly created container (kmkNewContainerSize long).
std::vector<uint8_t> NewContainerImage();

// Entry-name rules: ASCII letters compare without case; a pattern starting
// with "*" matches every used entry, any other pattern only that name.
bool SameEntryName(const AnsiString& a, const AnsiString& b);
bool EntryMatchesPattern(const AnsiString& name, const AnsiString& pattern);

}  // namespace engine
