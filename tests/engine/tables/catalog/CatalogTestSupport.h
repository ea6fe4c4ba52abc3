// Helpers for catalog and local-session tests: a started engine, a
// temporary folder, local sessions registered in the session list, column
// definitions and file reads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/storage/types/QvlData.h"
#include "engine/storage/types/QvlStringType.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlEngineUnits.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "engine/tables/relation/QvlSession.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace engine::catalog_test {

using platform::rtl::StringToUtf8;

// A temporary folder (with a trailing "/"), removed afterwards.
class TFolder {
 public:
  TFolder() : Dir(platform::os::CreateUniqueTempDir(u"catalog")) {
    if (Dir.empty() || Dir.back() != u'/') Dir += u'/';
  }
  ~TFolder() { platform::os::DeleteTree(Dir); }
  std::filesystem::path Path(const String& Name) const { return StringToUtf8(Dir + Name); }
  bool Exists(const String& Name) const { return std::filesystem::exists(Path(Name)); }
  std::string Read(const String& Name) const {
    std::ifstream in(Path(Name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Write(const String& Name, const std::string& Text) const {
    std::ofstream out(Path(Name), std::ios::binary);
    out << Text;
  }

  String Dir;
};

// A local session in the process-wide session list, initialized; deleted
// (and so closed) at the end.
class TLocal {
 public:
  TLocal() {
    auto session = std::make_unique<TQvlLocalSession>();
    Session = session.get();
    Hdl = GlobalSessionList().AddSession(std::move(session));
    Session->Initialize(Hdl);
  }
  ~TLocal() { GlobalSessionList().DeleteSession(Hdl); }
  TLocal(const TLocal&) = delete;
  TLocal& operator=(const TLocal&) = delete;

  TQvlCatalog& Catalog() const { return *Session->Catalog(); }
  TQvlServices& Services() const { return *Session->Services(); }
  int16_t Open(const String& Location, bool Exclusive = false) {
    Catalog().SetLocation(Location);
    Catalog().SetExclusive(Exclusive);
    return Session->OpenDb();
  }
  std::string LastError() const { return StringToUtf8(Services().LastErrorMsg()); }

  TQvlLocalSession* Session = nullptr;
  int16_t Hdl = 0;
};

// Column definitions of level 6 tables.
inline void AddWide(TQvlColumnDefs& Defs, const String& Name, int32_t Length) {
  Defs.Add(TQvlColumnDef::CreateColumnDef(
      Name, TQvlDataType::GetStringType(kQvlTypeWideString, false, Length, String(), 6), 0));
}
inline void AddLongInt(TQvlColumnDefs& Defs, const String& Name) {
  Defs.Add(TQvlColumnDef::CreateColumnDef(Name, TQvlDataType::GetDataType(kQvlTypeLongInt, false, 6), 0));
}
inline void AddRecordId(TQvlColumnDefs& Defs, const String& Name) {
  auto column = TQvlColumnDef::CreateColumnDef(Name, TQvlDataType::GetDataType(kQvlTypeRecordId, false, 6), 0);
  if (auto* id = dynamic_cast<TQvlRecordIdColumnDef*>(column.get())) id->StartValue = 1;
  Defs.Add(std::move(column));
}
inline void AddRelation(TQvlColumnDefs& Defs, const String& Name, const String& Linked) {
  Defs.Add(std::make_unique<TQvlAdlColumnDef>(Name, TQvlDataType::GetDataType(kQvlTypeRelation, false, 6), 0,
                                                Linked));
}

// The columns of a table check's report.
inline void CheckReportColumns(TQvlColumnDefs& Columns) {
  AddWide(Columns, u"TableName", 40);
  Columns.Add(TQvlColumnDef::CreateColumnDef(u"ObjectType", TQvlDataType::GetDataType(kQvlTypeByte, false, 6), 0));
  AddWide(Columns, u"ObjectName", 40);
  Columns.Add(TQvlColumnDef::CreateColumnDef(u"Severity", TQvlDataType::GetDataType(kQvlTypeByte, false, 6), 0));
  AddWide(Columns, u"Description", 200);
}

// The table Name with a WideString(20) "Name" and a LongInt "Menge".
inline int16_t CreateOrders(TQvlCatalog& Catalog, const String& Name, int16_t Level = 6,
                            TQvlEncryptionMethod Method = TQvlEncryptionMethod::temNone,
                            const String& Key = String()) {
  TQvlColumnDefs columns;
  AddWide(columns, u"Name", 20);
  AddLongInt(columns, u"Menge");
  return Catalog.CreateTable(Name, String(), Method, Key, Level, 100, columns, nullptr, nullptr, nullptr, nullptr,
                             TRelFieldsMode::rfmAll, nullptr);
}

// Opens the database at Db and its table Table as relation 1; 0 or a
// positive exit code (for child processes). An open waits for the lock of
// a process that was just killed: it is tried again.
inline int OpenDbAndTable(TLocal& S, const String& Db, const String& Table) {
  if (S.Open(Db) != 0) return 10;
  for (int attempt = 0; S.Catalog().TryOpenTable(Table, String(), kQvlRightsAccess, true, false) != 1; ++attempt) {
    if (attempt == 5) return 11;
  }
  return 0;
}

// Creates an empty database at Db (one file or a folder; with Managed, with
// its catalog tables) and opens it; 0 or the failing step's code.
inline int16_t CreateAndOpenDatabase(TLocal& S, const String& Db, bool SingleFile, bool Managed = false) {
  const TQvlDatabaseType kind = SingleFile ? TQvlDatabaseType::dbtSingleFile : TQvlDatabaseType::dbtDbDirectory;
  const TQvlManagementLevel level = Managed ? TQvlManagementLevel::tmlManaged : TQvlManagementLevel::tmlUnmanaged;
  if (const int16_t rc = S.Session->CreateDatabase(kind, Db, level, TQvlEncryptionMethod::temNone, String()); rc != 0)
    return rc;
  return S.Open(Db);
}

// Creates the database at Db (one file or a folder) with the table Orders
// of Count records, record n named "r<n>" with Menge 0, and leaves Orders
// open as relation 1; 0 or the failing step's code.
inline int16_t CreateOrdersDatabase(TLocal& S, const String& Db, bool SingleFile, int32_t Count) {
  if (const int16_t rc = CreateAndOpenDatabase(S, Db, SingleFile); rc != 0) return rc;
  if (const int16_t rc = CreateOrders(S.Catalog(), u"Orders"); rc != 0) return rc;
  if (const int16_t idx = S.Catalog().TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false); idx != 1)
    return idx < 0 ? idx : int16_t{-1};
  TQvlAccessor& acc = *S.Catalog().GetAccessor(1);
  for (int32_t n = 1; n <= Count; ++n) {
    if (const int16_t rc = acc.Append(); rc != 0) return rc;
    acc.SetAsStringW(1, u"r" + platform::rtl::IntToStr(n), false);
    acc.WriteInt32(2, 0, false);
    if (const int16_t rc = acc.Post(); rc != 0) return rc;
  }
  return 0;
}

// A started engine for each test.
class CatalogTest : public ::testing::Test {
 protected:
  TQvlEngineScope Engine;
  TFolder Folder;
};

// The engine's text of message Code with its arguments, for exact checks.
inline std::string Message(int16_t Code, platform::rtl::FormatArgs Args) {
  return platform::rtl::StringToUtf8(FormatEngineMessage(Code, Args));
}

}  // namespace engine::catalog_test
