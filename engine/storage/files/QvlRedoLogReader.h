// What the undo log's units share: the entry kinds as bytes, and a reader
// of the log forwards in windows, for the scans of a torn tail.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/storage/files/QvlLocks.h"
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
// The size of a run entry.
inline constexpr size_t kRunEntrySize = kQvlRedoLogEntryHead + 4 + kQvlRedoLogBackLength;

inline bool IsBlobKind(uint8_t kind) { return kind == kKindBlob || kind == kKindWideMemo; }
inline bool IsImageKind(uint8_t kind) { return kind == kKindUpdate || kind == kKindDelete; }
// The entries of a log that keeps page images that no action reads back.
inline bool IsJournalKind(uint8_t kind) {
  return kind == kKindJournal || kind == kKindFileSize || kind == kKindPage || kind == kKindRun;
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
