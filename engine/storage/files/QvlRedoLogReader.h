// What the undo log's units share: the entry kinds as bytes, the check of
// a sealed entry, and a reader of the log forwards in windows, for the
// scans of a torn tail.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/storage/files/QvlRedoLog.h"
#include "engine/storage/fs/QvlStream.h"

namespace engine {

inline constexpr uint8_t kKindInsert = static_cast<uint8_t>(TQvlTableActionKind::takInsert);
inline constexpr uint8_t kKindUpdate = static_cast<uint8_t>(TQvlTableActionKind::takUpdate);
inline constexpr uint8_t kKindDelete = static_cast<uint8_t>(TQvlTableActionKind::takDelete);
inline constexpr uint8_t kKindBlob = static_cast<uint8_t>(TQvlTableActionKind::takBlob);
inline constexpr uint8_t kKindWideMemo = static_cast<uint8_t>(TQvlTableActionKind::takWideMemo);
inline constexpr uint8_t kKindJournal = static_cast<uint8_t>(TQvlTableActionKind::takJournal);
inline constexpr uint8_t kKindFileSize = static_cast<uint8_t>(TQvlTableActionKind::takFileSize);
inline constexpr uint8_t kKindPage = static_cast<uint8_t>(TQvlTableActionKind::takPage);
inline constexpr uint8_t kKindRun = static_cast<uint8_t>(TQvlTableActionKind::takRun);
inline constexpr uint8_t kKindTable = static_cast<uint8_t>(TQvlTableActionKind::takTable);
// One page entry covers at most this many bytes.
inline constexpr int64_t kImageRunBytes = int64_t{256} * 1024;
// A sealed file entry names an index, a table entry its table, in at most
// this many UTF-16 units; a file entry of version 1 gives a path of at most
// this many.
inline constexpr int32_t kLogNameUnits = 255;
inline constexpr int32_t kLogPathUnits = 4096;
// A sealed log's header and journal entry: the whole start of version 2;
// the table entry follows in version 3.
inline constexpr int64_t kSealedStartSize = kQvlRedoLogHeaderSize + kQvlRedoLogJournalEntrySize;

// The check of a sealed entry: the CRC-32 of the log's salt, the entry's
// position in the file and its kind, number and payload.
class TQvlEntryCheck {
 public:
  TQvlEntryCheck(uint32_t Salt, int64_t Pos) {
    uint8_t seed[12];
    for (int i = 0; i < 4; ++i) seed[i] = static_cast<uint8_t>(Salt >> (8 * i));
    for (int i = 0; i < 8; ++i) seed[4 + i] = static_cast<uint8_t>(static_cast<uint64_t>(Pos) >> (8 * i));
    FCrc = crc32(0, seed, sizeof(seed));
  }
  void Add(const uint8_t* Data, size_t Size) {
    while (Size > 0) {
      const auto part = static_cast<uInt>(std::min<size_t>(Size, UINT_MAX));
      FCrc = crc32(FCrc, Data, part);
      Data += part;
      Size -= part;
    }
  }
  uint32_t Value() const { return static_cast<uint32_t>(FCrc); }

 private:
  uLong FCrc;
};

inline uint32_t EntryCheck(uint32_t Salt, int64_t Pos, const uint8_t* Data, size_t Size) {
  TQvlEntryCheck check(Salt, Pos);
  check.Add(Data, Size);
  return check.Value();
}

inline bool IsBlobKind(uint8_t kind) { return kind == kKindBlob || kind == kKindWideMemo; }
inline bool IsImageKind(uint8_t kind) { return kind == kKindUpdate || kind == kKindDelete; }
// The entries of a log that keeps page images that no action reads back.
inline bool IsJournalKind(uint8_t kind) {
  return kind == kKindJournal || kind == kKindFileSize || kind == kKindPage || kind == kKindRun || kind == kKindTable;
}

class TQvlLogForwardReader {
 public:
  TQvlLogForwardReader(TQvlStream& stream, int64_t size) : FStream(stream), FSize(size) {}
  // The bytes at pos; False past the end or on a read error.
  bool Get(int64_t pos, void* data, int32_t count) {
    if (pos < 0 || count < 0 || pos + count > FSize) return false;
    if (pos < FStart || pos + count > FStart + static_cast<int64_t>(FWindow.size())) {
      const int64_t length = std::min<int64_t>(kWindow, FSize - pos);
      if (length < count) return false;
      FWindow.resize(static_cast<size_t>(length));
      if (FStream.ReadNBytes(static_cast<int32_t>(length), FWindow.data(), false, pos) < 0) {
        FWindow.clear();
        return false;
      }
      FStart = pos;
    }
    std::memcpy(data, FWindow.data() + (pos - FStart), static_cast<size_t>(count));
    return true;
  }

 private:
  static constexpr int64_t kWindow = 65536;
  TQvlStream& FStream;
  int64_t FSize;
  int64_t FStart = 0;
  std::vector<uint8_t> FWindow;
};


}  // namespace engine
