// A small table for the undo-log tests: records of 16 bytes (id, the block
// indexes of a memo and a wide-memo column, a value) over a chain store, with
// the record operations of a heap table (a delete moves the last record into
// the hole). Its own edits write the undo log as the base table does; during
// a rollback it serves as the table the log is undone on, counting and
// journalling each operation, and it can be saved to a file between them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/base/mkMemory.h"
#include "engine/storage/files/QvlRedoLog.h"

namespace engine::redotest {

inline constexpr int32_t kRecordSize = 16;
inline constexpr int32_t kMemoColumn = 2;  // type 7, block index at 4
inline constexpr int32_t kWideColumn = 3;  // type 19, block index at 8
inline constexpr size_t kMemoIndexAt = 4;
inline constexpr size_t kWideIndexAt = 8;
inline constexpr size_t kValueAt = 12;
inline constexpr int16_t kRecordNotFound = -19;

using Bytes = std::vector<uint8_t>;

// What a record holds, chains resolved: the view the tests compare.
struct TRow {
  int32_t Id = 0;
  int32_t Value = 0;
  std::string Memo;
  std::u16string Wide;
  bool operator==(const TRow&) const = default;
};

class TFakeTable : public IQvlRollbackTable {
 public:
  // ---- The table's own edits, logged to Log when it is set.

  int32_t Insert(int32_t id, int32_t value, const std::string& memo, const std::u16string& wide) {
    Bytes rec(kRecordSize, 0);
    TmkMemory::WriteInt32(rec.data(), 0, id);
    TmkMemory::WriteInt32(rec.data(), kValueAt, value);
    WriteChain(rec, kMemoIndexAt, Ansi(memo));
    WriteChain(rec, kWideIndexAt, Wide(wide));
    Records.push_back(rec);
    const auto recNo = static_cast<int32_t>(Records.size());
    if (Log) Check(Log->LogInsert(recNo));
    return recNo;
  }

  // Changes the value and, when given, the memo or wide text; the log gets
  // the before image and the old content of the changed long columns.
  void Update(int32_t recNo, int32_t value, const std::string* memo, const std::u16string* wide) {
    Bytes& rec = Records.at(static_cast<size_t>(recNo - 1));
    const Bytes orig = rec;
    TQvlBlobDataList old(3);
    if (memo) {
      old[kMemoColumn - 1].FieldNo = kMemoColumn;
      old[kMemoColumn - 1].AnsiData = ChainText(orig, kMemoIndexAt);
      WriteChain(rec, kMemoIndexAt, Ansi(*memo));
    }
    if (wide) {
      old[kWideColumn - 1].FieldNo = kWideColumn;
      old[kWideColumn - 1].WideData = ChainWide(orig, kWideIndexAt);
      WriteChain(rec, kWideIndexAt, Wide(*wide));
    }
    TmkMemory::WriteInt32(rec.data(), kValueAt, value);
    if (Log) Check(Log->LogUpdate(recNo, orig.data(), old));
  }

  void Delete(int32_t recNo) {
    const Bytes image = Records.at(static_cast<size_t>(recNo - 1));
    TQvlBlobDataList old(3);
    old[kMemoColumn - 1].FieldNo = kMemoColumn;
    old[kMemoColumn - 1].AnsiData = ChainText(image, kMemoIndexAt);
    old[kWideColumn - 1].FieldNo = kWideColumn;
    old[kWideColumn - 1].WideData = ChainWide(image, kWideIndexAt);
    RemoveRecord(recNo);
    if (Log) Check(Log->LogDelete(recNo, image.data(), old));
  }

  std::vector<TRow> Rows() const {
    std::vector<TRow> rows;
    for (const Bytes& rec : Records)
      rows.push_back({TmkMemory::ReadInt32(rec.data(), 0), TmkMemory::ReadInt32(rec.data(), kValueAt),
                      ChainText(rec, kMemoIndexAt), ChainWide(rec, kWideIndexAt)});
    return rows;
  }

  // ---- The rollback's view.

  int32_t GetRecordCount() override { return static_cast<int32_t>(Records.size()); }

  int16_t ReadRecord(int32_t RecNo, uint8_t* RecBuffer) override {
    if (RecNo < 1 || RecNo > GetRecordCount()) return kRecordNotFound;
    std::copy(Records[static_cast<size_t>(RecNo - 1)].begin(), Records[static_cast<size_t>(RecNo - 1)].end(),
              RecBuffer);
    return 0;
  }

  int32_t AppendRecord(const uint8_t* RecBuffer, const TQvlBlobDataList& Blobs) override {
    return Operation("append " + std::to_string(TmkMemory::ReadInt32(RecBuffer, 0)), [&]() -> int32_t {
      Bytes rec(RecBuffer, RecBuffer + kRecordSize);
      WriteBlobs(rec, Blobs);
      Records.push_back(rec);
      return GetRecordCount();
    });
  }

  int16_t ReplaceRecord(const uint8_t* RecBuffer, const uint8_t*, const TQvlBlobDataList& Blobs,
                        int32_t RecNo) override {
    return static_cast<int16_t>(Operation("replace " + std::to_string(RecNo), [&]() -> int32_t {
      if (RecNo < 1 || RecNo > GetRecordCount()) return kRecordNotFound;
      Bytes rec(RecBuffer, RecBuffer + kRecordSize);
      WriteBlobs(rec, Blobs);
      Records[static_cast<size_t>(RecNo - 1)] = rec;
      return 0;
    }));
  }

  int16_t DeleteRecord(const uint8_t*, int32_t RecNo) override {
    return static_cast<int16_t>(Operation("delete " + std::to_string(RecNo), [&]() -> int32_t {
      if (RecNo < 1 || RecNo > GetRecordCount()) return kRecordNotFound;
      RemoveRecord(RecNo);
      return 0;
    }));
  }

  void CopyBlobBlockIndexes(const uint8_t* Source, uint8_t* Dest) override {
    TmkMemory::WriteInt32(Dest, kMemoIndexAt, TmkMemory::ReadInt32(Source, kMemoIndexAt));
    TmkMemory::WriteInt32(Dest, kWideIndexAt, TmkMemory::ReadInt32(Source, kWideIndexAt));
  }

  void ClearBlobBlockIndexes(uint8_t* RecBuffer) override {
    TmkMemory::WriteInt32(RecBuffer, kMemoIndexAt, 0);
    TmkMemory::WriteInt32(RecBuffer, kWideIndexAt, 0);
  }

  // ---- Saving between operations (for rollbacks in a child process).

  void Save(const std::string& path) const {
    Bytes out;
    const auto put = [&](int64_t v) {
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    };
    const auto putBytes = [&](const Bytes& b) {
      put(static_cast<int64_t>(b.size()));
      out.insert(out.end(), b.begin(), b.end());
    };
    put(NextChain);
    put(static_cast<int64_t>(Records.size()));
    for (const Bytes& rec : Records) putBytes(rec);
    put(static_cast<int64_t>(Chains.size()));
    for (const auto& [chain, content] : Chains) {
      put(chain);
      putBytes(content);
    }
    put(static_cast<int64_t>(Journal.size()));
    for (const std::string& line : Journal) putBytes(Bytes(line.begin(), line.end()));
    const std::string tmp = path + ".tmp";
    {
      std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    }
    std::rename(tmp.c_str(), path.c_str());
  }

  void Load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const Bytes in{std::istreambuf_iterator<char>(file), {}};
    size_t at = 0;
    const auto get = [&]() {
      uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v |= uint64_t{in.at(at++)} << (8 * i);
      return static_cast<int64_t>(v);
    };
    const auto getBytes = [&]() {
      const auto n = static_cast<size_t>(get());
      Bytes b(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
      return b;
    };
    NextChain = static_cast<int32_t>(get());
    Records.assign(static_cast<size_t>(get()), {});
    for (Bytes& rec : Records) rec = getBytes();
    Chains.clear();
    for (int64_t n = get(); n > 0; --n) {
      const auto chain = static_cast<int32_t>(get());
      Chains[chain] = getBytes();
    }
    Journal.clear();
    for (int64_t n = get(); n > 0; --n) {
      const Bytes b = getBytes();
      Journal.emplace_back(b.begin(), b.end());
    }
  }

  TQvlRedoLog* Log = nullptr;
  std::vector<Bytes> Records;
  std::map<int32_t, Bytes> Chains;
  int32_t NextChain = 1;
  // The rollback's operations in the order they ran.
  std::vector<std::string> Journal;
  // Called with the operation's number (from 1) before and after it runs.
  std::function<void(int)> BeforeOp, AfterOp;
  // An operation that fails with this result instead of running (0: none).
  int FailAt = 0;
  int16_t FailWith = -3;

 private:
  static void Check(int16_t result) {
    if (result < 0) throw std::runtime_error("undo log write failed: " + std::to_string(result));
  }
  static Bytes Ansi(const std::string& text) { return Bytes(text.begin(), text.end()); }
  static Bytes Wide(const std::u16string& text) {
    Bytes b(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
      b[2 * i] = static_cast<uint8_t>(text[i]);
      b[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return b;
  }

  int32_t Operation(const std::string& name, const std::function<int32_t()>& body) {
    const int number = static_cast<int>(Journal.size()) + 1;
    if (BeforeOp) BeforeOp(number);
    if (number == FailAt) return FailWith;
    const int32_t result = body();
    if (result >= 0) Journal.push_back(name);
    if (AfterOp) AfterOp(number);
    return result;
  }

  // Writes content into the chain at offset of rec: an empty content frees
  // the chain, a new one gets a chain.
  void WriteChain(Bytes& rec, size_t offset, const Bytes& content) {
    int32_t chain = TmkMemory::ReadInt32(rec.data(), offset);
    if (content.empty()) {
      if (chain != 0) Chains.erase(chain);
      chain = 0;
    } else {
      if (chain == 0) chain = NextChain++;
      Chains[chain] = content;
    }
    TmkMemory::WriteInt32(rec.data(), offset, chain);
  }

  void WriteBlobs(Bytes& rec, const TQvlBlobDataList& blobs) {
    for (const TQvlBlobData& blob : blobs) {
      if (blob.FieldNo == kMemoColumn) WriteChain(rec, kMemoIndexAt, Ansi(blob.AnsiData));
      if (blob.FieldNo == kWideColumn) WriteChain(rec, kWideIndexAt, Wide(blob.WideData));
    }
  }

  void RemoveRecord(int32_t recNo) {
    Bytes& rec = Records[static_cast<size_t>(recNo - 1)];
    WriteChain(rec, kMemoIndexAt, {});
    WriteChain(rec, kWideIndexAt, {});
    if (recNo < GetRecordCount()) rec = Records.back();
    Records.pop_back();
  }

  std::string ChainText(const Bytes& rec, size_t offset) const {
    const auto it = Chains.find(TmkMemory::ReadInt32(rec.data(), offset));
    return it == Chains.end() ? std::string() : std::string(it->second.begin(), it->second.end());
  }
  std::u16string ChainWide(const Bytes& rec, size_t offset) const {
    const auto it = Chains.find(TmkMemory::ReadInt32(rec.data(), offset));
    std::u16string text;
    if (it == Chains.end()) return text;
    for (size_t i = 0; i + 1 < it->second.size(); i += 2)
      text.push_back(static_cast<char16_t>(it->second[i] | (it->second[i + 1] << 8)));
    return text;
  }
};

}  // namespace engine::redotest
