// What the kill tests of the base table share: a session of a directory or
// a single-file database whose data file system kills the process at a
// chosen write, and an image of a table (records with their memo texts,
// every index's order) to compare before and after.
#pragma once

#include <csignal>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/storage/fs/mkCompoundFile.h"
#include "tests/engine/tables/table/TableFixture.h"

namespace engine::table_test {

using platform::rtl::StringToAnsi;

// The container of a single-file database with a write count after which
// the process kills itself.
class TKillCompound : public TmkCompoundFileIntf {
 public:
  int32_t FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) override {
    ++Writes;
    if (KillAtWrite > 0 && Writes >= KillAtWrite) ::raise(SIGKILL);
    return TmkCompoundFileIntf::FileWrite(handle, pos, data, count);
  }
  int32_t KillAtWrite = 0;
  int32_t Writes = 0;
};

// A session of a directory or a single-file database in Dir whose data
// file system counts its writes.
class TKillSession {
 public:
  TKillSession(const String& Dir, bool SingleFile, int16_t Hdl, int32_t Station) : Services(Hdl), FHdl(Hdl) {
    auto locks = std::make_unique<TProbeFileSystem>();
    locks->SetBaseDirectory(Dir);
    Services.SetLockFileSystem(std::move(locks));
    if (SingleFile) {
      auto data = std::make_unique<TKillCompound>();
      data->SetFileName(Dir + u"Shop.qvldb");
      data->SetSharedAccess(true);
      if (!std::filesystem::exists(StringToUtf8(Dir + u"Shop.qvldb"))) data->NewFile();
      data->Open();
      Compound = data.get();
      Services.SetDataFileSystem(std::move(data));
      Services.SetDatabaseType(TQvlDatabaseType::dbtSingleFile);
    } else {
      auto data = std::make_unique<TProbeFileSystem>();
      data->SetBaseDirectory(Dir);
      Plain = data.get();
      Services.SetDataFileSystem(std::move(data));
    }
    Services.SetStationId(Station);
    GetPageManager().RegisterClient(Hdl, 2048);
  }
  ~TKillSession() { GetPageManager().UnregisterClient(FHdl, 2048); }
  TKillSession(const TKillSession&) = delete;
  TKillSession& operator=(const TKillSession&) = delete;

  // Kills the process at its Write-th write since the session began.
  void KillAtWrite(int32_t Write) {
    if (Plain) Plain->KillAtWrite = Write;
    if (Compound) Compound->KillAtWrite = Write;
  }
  // Kills the process at the Count-th write from now on.
  void KillAfter(int32_t Count) {
    if (Plain) Plain->KillAtWrite = Plain->Writes + Count;
    if (Compound) Compound->KillAtWrite = Compound->Writes + Count;
  }
  int32_t Writes() const { return Plain ? Plain->Writes : Compound->Writes; }
  std::unique_ptr<TQvlBaseTable> Open() {
    auto table = std::make_unique<TQvlBaseTable>(Services);
    table->SetFileName(u"Orders.qvlt");
    table->SetRights(kQvlRightsAccess);
    if (table->Open(false) != 0 || table->Setup(false) != 0) return nullptr;
    return table;
  }
  bool LogExists() {
    return Services.DataFileSystem()->FileExists(Plain ? String(u"Orders.qvlr") : String(u"Shop!Orders.qvlr"));
  }

  TQvlServices Services;
  TProbeFileSystem* Plain = nullptr;
  TKillCompound* Compound = nullptr;

 private:
  int16_t FHdl;
};

// Every record's bytes with its memo text, and every index's record order.
struct TTableImage {
  std::vector<std::vector<uint8_t>> Records;
  std::vector<std::vector<int32_t>> Indexes;
  bool operator==(const TTableImage&) const = default;
};

inline TTableImage ImageOf(TQvlBaseTable& Table) {
  TTableImage image;
  for (int32_t r = 1; r <= Table.RecordCount(); ++r) {
    std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
    Table.ReadRecord(r, record.data());
    AnsiString memo;
    Table.TQvlRelation::ReadMemoString(record.data(), 3, memo, -1, false);
    // The memo's chain may move: its text counts, not its block.
    Table.SetBlockIdx(record.data(), 3, 0);
    record.insert(record.end(), memo.begin(), memo.end());
    image.Records.push_back(record);
  }
  for (int32_t n = Table.FirstIndexNo(); n <= Table.LastIndexNo(); ++n) {
    const auto indexNo = static_cast<TQvlIndexNo>(n);
    if (Table.GetIndexFile(indexNo) == nullptr) continue;
    std::vector<int32_t> order;
    auto entry = std::make_unique<TQvlLongIndexInfo>();
    for (int16_t rc = Table.FindFirstIndexInfo(indexNo, entry->Item.data()); rc == 0;
         rc = Table.FindNextIndexInfo(indexNo, entry->Item.data())) {
      order.push_back(entry->DateiVerweis());
    }
    image.Indexes.push_back(order);
  }
  return image;
}

inline std::vector<uint8_t> OrderRecord(TQvlBaseTable& Table, const String& Name, int32_t Menge) {
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  Table.InitRecord(record.data(), false);
  Table.SetAnsiString(record.data(), 1, StringToAnsi(Name), false);
  Table.SetInt32(record.data(), 2, Menge, false);
  return record;
}

// Creates the kill tests' table "Orders.qvlt" (Name, Menge, a memo Notiz;
// indexes ByName, unique, and ByMenge) in the directory or single-file
// database Dir with Records records, each with the memo "first <n>" unless
// MemoLessEvery divides its number, and returns its image.
inline TTableImage CreateOrders(const String& Dir, int32_t Records, int32_t MemoLessEvery = 0,
                                bool SingleFile = false) {
  TKillSession session(Dir, SingleFile, 1, 101);
  auto table = std::make_unique<TQvlBaseTable>(session.Services);
  table->SetFileName(u"Orders.qvlt");
  table->SetLevel(6);
  table->SetCapacity(1000);
  AddColumnOk(*table, u"Name", kQvlTypeString, 20);
  AddColumnOk(*table, u"Menge", kQvlTypeLongInt);
  AddColumnOk(*table, u"Notiz", kQvlTypeMemo);
  EXPECT_EQ(table->NewFile(session.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0)
      << platform::rtl::StringToUtf8(session.Services.LastErrorMsg());
  EXPECT_GE(table->CreateUserIndex(u"ByName", u"Name", true, 0, TQvlProgressFunc()), 0);
  EXPECT_GE(table->CreateUserIndex(u"ByMenge", u"Menge", false, 0, TQvlProgressFunc()), 0);
  for (int32_t r = 1; r <= Records; ++r) {
    TQvlBlobDataList blobs;
    if (MemoLessEvery == 0 || r % MemoLessEvery != 0)
      blobs.push_back({3, StringToAnsi(u"first " + platform::rtl::IntToStr(r)), String()});
    EXPECT_EQ(table->AppendRecord(OrderRecord(*table, u"R" + platform::rtl::IntToStr(r), r).data(), blobs), r);
  }
  TTableImage image = ImageOf(*table);
  EXPECT_EQ(table->Close(), 0);
  return image;
}

}  // namespace engine::table_test
