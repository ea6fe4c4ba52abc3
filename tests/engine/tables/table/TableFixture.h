// Helpers for base-table tests: sessions over one temporary folder (each
// with its own file systems and station number), file systems that count
// calls or fail writes on demand, a recording listener and table makers.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/storage/base/mkMemory.h"
#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/storage/fs/mkFileSystem.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/storage/types/QvlRecordFields.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/TempDir.h"
#include "platform/os/Thread.h"
#include "platform/rtl/Random.h"

namespace engine::table_test {

using platform::rtl::StringToUtf8;

// The OS file system with counters of the calls that reach a file, a
// switch that makes writes fail, and a write count after which the process
// kills itself (for kill-point tests in a child).
class TProbeFileSystem : public TmkOSFileSystem {
 public:
  int32_t FileRead(int32_t handle, int64_t pos, void* data, int32_t count) override {
    ++Calls;
    if (FailReads) return -1;
    return TmkOSFileSystem::FileRead(handle, pos, data, count);
  }
  // Gathered writes go through FileWrite one buffer at a time, so every
  // page write is seen here.
  bool FileWriteGathered(int32_t handle, int64_t pos, std::span<const TmkWriteBuffer> buffers) override {
    return TmkFileSystem::FileWriteGathered(handle, pos, buffers);
  }
  // Scattered reads likewise go through FileRead one buffer at a time.
  int32_t FileReadScattered(int32_t handle, int64_t pos, std::span<const TmkReadBuffer> buffers) override {
    return TmkFileSystem::FileReadScattered(handle, pos, buffers);
  }
  int32_t FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) override {
    ++Calls;
    ++Writes;
    if (KillAtWrite > 0 && Writes >= KillAtWrite) ::raise(SIGKILL);
    if (FailWrites) return -1;
    return TmkOSFileSystem::FileWrite(handle, pos, data, count);
  }
  int32_t LockFile(int32_t handle, int64_t startPos, int64_t endPos, bool writeLock) override {
    ++Calls;
    if (std::exchange(ThrowNextLock, false))
      throw EmkCompoundFileError(u"Fatal compound file error: injected lock failure.");
    return TmkOSFileSystem::LockFile(handle, startPos, endPos, writeLock);
  }
  void UnlockFile(int32_t handle, int64_t startPos, int64_t endPos, bool writeLock) override {
    ++Calls;
    TmkOSFileSystem::UnlockFile(handle, startPos, endPos, writeLock);
  }
  int64_t GetFileSize(int32_t handle) override {
    ++Calls;
    return TmkOSFileSystem::GetFileSize(handle);
  }

  int64_t Calls = 0;
  bool FailWrites = false;
  // The next lock raises a container error, as a single-file database's may.
  bool ThrowNextLock = false;
  bool FailReads = false;
  int32_t KillAtWrite = 0;
  int32_t Writes = 0;
};

// Records every notification.
class TRecordingListener : public IRelationListener {
 public:
  void GetListenerTag(String& Tag) override { Tag = u"Recorder"; }
  void ListenerRecordDeleted(int32_t Deleted, int32_t Moved) override { Deletes.push_back({Deleted, Moved}); }
  void ListenerRecordChanged(int32_t) override {}
  void ListenerRelationChanged() override { ++Changed; }
  void ListenerRelationEmptied() override { ++Emptied; }
  void ListenerCanRemoveIndex(TQvlIndexNo, bool&) override {}
  void ListenerIndexRemoved(TQvlIndexNo) override {}
  bool ListenerIsEditingRecord(int32_t RecordNo) override { return RecordNo == Editing; }

  std::vector<std::pair<int32_t, int32_t>> Deletes;
  int Changed = 0;
  int Emptied = 0;
  int32_t Editing = 0;
};

// One session of the database in Dir: its services with a data and a lock
// file system over the folder, registered with the page manager.
class TSession {
 public:
  TSession(const String& Dir, int16_t SessionHdl, int32_t StationId) : Services(SessionHdl), FHdl(SessionHdl) {
    auto data = std::make_unique<TProbeFileSystem>();
    data->SetBaseDirectory(Dir);
    Data = data.get();
    Services.SetDataFileSystem(std::move(data));
    auto locks = std::make_unique<TProbeFileSystem>();
    locks->SetBaseDirectory(Dir);
    Locks = locks.get();
    Services.SetLockFileSystem(std::move(locks));
    Services.SetStationId(StationId);
    GetPageManager().RegisterClient(SessionHdl, 2048);
  }
  ~TSession() { GetPageManager().UnregisterClient(FHdl, 2048); }

  // A table object for FileName with Rights (closed).
  std::unique_ptr<TQvlBaseTable> Table(const String& FileName, uint16_t Rights = kQvlRightsAccess) {
    auto table = std::make_unique<TQvlBaseTable>(Services);
    table->SetFileName(FileName);
    table->SetRights(Rights);
    return table;
  }
  // The table opened and set up; null (with a test failure) when it fails.
  std::unique_ptr<TQvlBaseTable> Open(const String& FileName, uint16_t Rights = kQvlRightsAccess) {
    auto table = Table(FileName, Rights);
    const int16_t opened = table->Open(false);
    EXPECT_EQ(opened, 0) << StringToUtf8(Services.LastErrorMsg());
    if (opened < 0) return nullptr;
    EXPECT_EQ(table->Setup(false), 0) << StringToUtf8(Services.LastErrorMsg());
    return table;
  }

  TQvlServices Services;
  TProbeFileSystem* Data = nullptr;
  TProbeFileSystem* Locks = nullptr;

 private:
  int16_t FHdl;
};

// A temporary folder, removed afterwards.
class TTableFolder {
 public:
  TTableFolder() : Dir(platform::os::CreateUniqueTempDir(u"basetable")) {}
  ~TTableFolder() { platform::os::DeleteTree(Dir); }
  bool Exists(const String& Name) const { return std::filesystem::exists(StringToUtf8(Dir + Name)); }

  String Dir;
};

// A table whose first column is the catalog's record-id column "_XXX" (no
// identifier a user may give), which keys its records by id.
class TKeyedTable : public TQvlBaseTable {
 public:
  using TQvlBaseTable::TQvlBaseTable;
  void AddIdColumn() {
    FColumnDefs->Add(std::make_unique<TQvlRecordIdColumnDef>(
        u"_XXX", TQvlDataType::GetDataType(kQvlTypeRecordId, false, int16_t{6}), 0, String()));
    ColumnDefsChanged();
  }
};

// Adds a column and expects success.
inline void AddColumnOk(TQvlBaseTable& Table, const String& Name, int16_t Type, int32_t Size = 0,
                        uint32_t Options = 0, const String& Spec = String()) {
  ASSERT_EQ(Table.AddColumn(Name, Type, Size, Options, Spec, String()), 0)
      << StringToUtf8(Table.Services().LastErrorMsg());
}

// Creates the table FileName (level 6 unless given) with a String(20)
// "Name", a LongInt "Menge" and, when asked, a memo "Notiz"; closed again.
inline void CreateOrders(TSession& Session, const String& FileName, bool WithMemo = false, int16_t Level = 6,
                         TQvlEncryptionMethod Method = TQvlEncryptionMethod::temNone, const String& Key = String()) {
  auto table = Session.Table(FileName);
  table->SetLevel(Level);
  table->SetCapacity(1000);
  if (Method != TQvlEncryptionMethod::temNone) {
    table->SetEncryptionMethod(Method);
    table->SetKey(Key);
  }
  AddColumnOk(*table, u"Name", kQvlTypeString, 20);
  AddColumnOk(*table, u"Menge", kQvlTypeLongInt);
  if (WithMemo) AddColumnOk(*table, u"Notiz", kQvlTypeMemo);
  ASSERT_EQ(table->NewFile(Session.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0)
      << StringToUtf8(Session.Services.LastErrorMsg());
  ASSERT_EQ(table->Close(), 0);
}

// Creates the table FileName for the rows of a table check (table, object
// type and name, severity, description); closed again.
inline void CreateCheckReport(TQvlServices& Services, const String& FileName) {
  auto report = std::make_unique<TQvlBaseTable>(Services);
  report->SetFileName(FileName);
  report->SetLevel(6);
  report->SetCapacity(100);
  AddColumnOk(*report, u"TableName", kQvlTypeString, 40);
  AddColumnOk(*report, u"ObjectType", kQvlTypeByte);
  AddColumnOk(*report, u"ObjectName", kQvlTypeString, 40);
  AddColumnOk(*report, u"Severity", kQvlTypeByte);
  AddColumnOk(*report, u"Description", kQvlTypeString, 255);
  ASSERT_EQ(report->NewFile(Services.DataFileSystem(), nullptr, nullptr, nullptr), 0)
      << StringToUtf8(Services.LastErrorMsg());
  ASSERT_EQ(report->Close(), 0);
}
inline void CreateCheckReport(TSession& Session, const String& FileName) {
  CreateCheckReport(Session.Services, FileName);
}

// Appends a record with Name and Menge straight to the data file (under the
// table's write lock) and flushes it.
inline void AppendOrder(TQvlBaseTable& Table, const String& Name, int32_t Menge) {
  ASSERT_EQ(Table.BeginWrite(true), 0) << StringToUtf8(Table.Services().LastErrorMsg());
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  Table.SetAnsiString(record.data(), 1, platform::rtl::StringToAnsi(Name), false);
  Table.SetInt32(record.data(), 2, Menge, false);
  EXPECT_GT(Table.DataFile()->InsertRecord(record.data()), 0);
  Table.EndWrite();
  EXPECT_EQ(Table.Flush(false), 0);
}

// Lets the unlock thread's check give back an idle lock-file lock at once.
inline void ReleaseIdle(TQvlBaseTable& Table) { Table.CheckUnlock(platform::os::GetTickCount() + 1000); }

}  // namespace engine::table_test
