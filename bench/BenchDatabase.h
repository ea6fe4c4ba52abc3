// The benchmarks' own local session: registered in the session list with a
// new directory database "ours" in a folder opened; removed again with the
// object, also when a benchmark gives up early.
#pragma once

#include <memory>

#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlSession.h"
#include "platform/rtl/String.h"

namespace bench {

class TBenchDatabase {
 public:
  // Dir ends with "/"; the engine must be started.
  explicit TBenchDatabase(const engine::String& Dir) {
    using namespace engine;
    auto owned = std::make_unique<TQvlLocalSession>();
    FSession = owned.get();
    FHdl = GlobalSessionList().AddSession(std::move(owned));
    FSession->Initialize(FHdl);
    const String db = Dir + u"ours";
    FOk = FSession->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db, TQvlManagementLevel::tmlUnmanaged,
                                   TQvlEncryptionMethod::temNone, String()) == 0;
    Catalog().SetLocation(db);
    FOk = FOk && FSession->OpenDb() == 0;
  }
  ~TBenchDatabase() { engine::GlobalSessionList().DeleteSession(FHdl); }
  TBenchDatabase(const TBenchDatabase&) = delete;
  TBenchDatabase& operator=(const TBenchDatabase&) = delete;

  bool Ok() const { return FOk; }
  engine::TQvlLocalSession& Session() const { return *FSession; }
  engine::TQvlCatalog& Catalog() const { return *FSession->Catalog(); }

 private:
  engine::TQvlLocalSession* FSession = nullptr;
  int16_t FHdl = 0;
  bool FOk = false;
};

}  // namespace bench
