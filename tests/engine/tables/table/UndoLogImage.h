// An undo log as its bytes lay it out, for tests that damage one field at a
// time or turn a log into the form earlier versions wrote: the entries
// walked back by their back-lengths (from the end a sealed log records),
// each with its place and the places of its fields, and the same log
// written as version 1 (no checks, no end, no table entry, files named by
// path), or as version 2 (no table entry).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/storage/base/mkMemory.h"

namespace engine::table_test {

struct TLogEntry {
  int64_t Start = 0;  // kind byte
  int64_t End = 0;    // past the back-length
  uint8_t Kind = 0;
  int32_t Number = 0;
  std::vector<uint8_t> Payload;
  int64_t PayloadPos() const { return Start + 5; }
};

class TUndoLogImage {
 public:
  static constexpr uint8_t kJournal = 5, kFile = 6, kPage = 7, kRun = 8, kTable = 9;

  explicit TUndoLogImage(const std::vector<uint8_t>& Log) : FLog(Log) {
    if (Log.size() < 13 || Log[8] != kJournal) return;
    Version = TmkMemory::ReadInt32(Log.data(), 9);
    Check = Version >= 2 ? 4 : 0;
    int64_t end = static_cast<int64_t>(Log.size());
    if (Version >= 2 && Log.size() >= 25) end = TmkMemory::ReadInt64(Log.data(), 17);
    End = end;
    while (end > 8 && end <= static_cast<int64_t>(Log.size())) {
      const int32_t length = TmkMemory::ReadInt32(Log.data(), static_cast<size_t>(end - 4));
      const int64_t start = end - 4 - length;
      if (length < 5 + Check || start < 8) break;
      TLogEntry entry;
      entry.Start = start;
      entry.End = end;
      entry.Kind = Log[static_cast<size_t>(start)];
      entry.Number = TmkMemory::ReadInt32(Log.data(), static_cast<size_t>(start + 1));
      entry.Payload.assign(Log.begin() + start + 5, Log.begin() + start + length - Check);
      Entries.insert(Entries.begin(), entry);
      end = start;
    }
  }

  // The entries after the journal entry and the table entry.
  std::vector<TLogEntry> Body() const {
    std::vector<TLogEntry> body;
    for (const TLogEntry& entry : Entries)
      if (entry.Kind != kJournal && entry.Kind != kTable) body.push_back(entry);
    return body;
  }

  // The log as version 1 wrote it: a file entry of version 2 (size, n,
  // kind, index name) gets the path PathOf gives (kind, index name), runs
  // their lengths without the checks. PathOf may name any file.
  std::vector<uint8_t> Former(const std::function<std::u16string(uint8_t, const std::u16string&)>& PathOf,
                              const std::function<void(TLogEntry&)>& Change = nullptr) const {
    std::vector<uint8_t> out(FLog.begin(), FLog.begin() + 8);
    Put(out, Entry(kJournal, 1, {}));
    std::vector<TLogEntry> body = Body();
    for (TLogEntry& entry : body) {
      if (entry.Kind == kFile && Version >= 2) {
        const auto units = static_cast<size_t>(TmkMemory::ReadInt32(entry.Payload.data(), 8));
        std::u16string index(units, u'\0');
        for (size_t i = 0; i < units; ++i)
          index[i] = static_cast<char16_t>(TmkMemory::ReadInt16(entry.Payload.data(), 13 + 2 * i));
        const std::u16string path = PathOf(entry.Payload[12], index);
        std::vector<uint8_t> payload(entry.Payload.begin(), entry.Payload.begin() + 8);
        PutLE(payload, static_cast<int64_t>(path.size()), 4);
        for (const char16_t c : path) PutLE(payload, c, 2);
        entry.Payload = payload;
      }
      if (Change) Change(entry);
    }
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i].Kind == kRun) {
        // The actions that follow it, as version 1 lays them out.
        int64_t run = 0;
        for (size_t j = i + 1; j < body.size() && body[j].Kind < kJournal; ++j)
          run += static_cast<int64_t>(9 + body[j].Payload.size());
        body[i].Payload.clear();
        PutLE(body[i].Payload, run, 4);
      }
      Put(out, Entry(body[i].Kind, body[i].Number, body[i].Payload));
    }
    return out;
  }

  // The log as version 2 wrote it: the same salt and entries without the
  // table entry, each sealed again at its place (the check: CRC-32 of the
  // salt, the position, kind, number and payload), the end recorded anew.
  std::vector<uint8_t> Sealed2() const {
    const std::vector<uint8_t> salt(FLog.begin() + 13, FLog.begin() + 17);
    std::vector<uint8_t> entries;
    const auto seal = [&](std::vector<uint8_t>& Out, int64_t Pos, uint8_t Kind, int32_t Number,
                          const std::vector<uint8_t>& Payload) {
      std::vector<uint8_t> body{Kind};
      PutLE(body, Number, 4);
      Put(body, Payload);
      std::vector<uint8_t> seed = salt;
      PutLE(seed, Pos, 8);
      Put(seed, body);
      Put(Out, body);
      PutLE(Out, static_cast<int64_t>(crc32(0, seed.data(), static_cast<uInt>(seed.size()))), 4);
      PutLE(Out, static_cast<int64_t>(body.size() + 4), 4);
    };
    constexpr int64_t kStart = 33;
    for (const TLogEntry& entry : Body())
      seal(entries, kStart + static_cast<int64_t>(entries.size()), entry.Kind, entry.Number, entry.Payload);
    std::vector<uint8_t> out(FLog.begin(), FLog.begin() + 8);
    std::vector<uint8_t> journal = salt;
    PutLE(journal, kStart + static_cast<int64_t>(entries.size()), 8);
    seal(out, 8, kJournal, 2, journal);
    Put(out, entries);
    return out;
  }

  int32_t Version = 0;
  int32_t Check = 0;
  int64_t End = 0;
  std::vector<TLogEntry> Entries;

 private:
  static void PutLE(std::vector<uint8_t>& Out, int64_t Value, int Width) {
    for (int i = 0; i < Width; ++i) Out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(Value) >> (8 * i)));
  }
  static void Put(std::vector<uint8_t>& Out, const std::vector<uint8_t>& Part) {
    Out.insert(Out.end(), Part.begin(), Part.end());
  }
  static std::vector<uint8_t> Entry(uint8_t Kind, int32_t Number, const std::vector<uint8_t>& Payload) {
    std::vector<uint8_t> out{Kind};
    PutLE(out, Number, 4);
    Put(out, Payload);
    PutLE(out, static_cast<int64_t>(5 + Payload.size()), 4);
    return out;
  }

  std::vector<uint8_t> FLog;
};

}  // namespace engine::table_test
