// The benchmarks' own local session: registered in the session list with a
// new directory database "ours" in a folder opened; removed again with the
// object, also when a benchmark gives up early. Tables made through it get
// an accessor in its accessor set.
#pragma once

#include <memory>

#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlSession.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/rtl/String.h"

namespace bench {

class TBenchDatabase {
 public:
  // Dir ends with "/"; the engine must be started. CacheSizeKB: the page
  // cache the database registers (the engine's default unless given).
  explicit TBenchDatabase(const engine::String& Dir, int32_t CacheSizeKB = engine::kQvlDefaultCacheSize) {
    using namespace engine;
    auto owned = std::make_unique<TQvlLocalSession>();
    FSession = owned.get();
    FHdl = GlobalSessionList().AddSession(std::move(owned));
    FSession->Initialize(FHdl);
    const String db = Dir + u"ours";
    FOk = FSession->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db, TQvlManagementLevel::tmlUnmanaged,
                                   TQvlEncryptionMethod::temNone, String()) == 0;
    Catalog().SetLocation(db);
    Catalog().SetCacheSize(CacheSizeKB);
    FOk = FOk && FSession->OpenDb() == 0;
  }
  ~TBenchDatabase() {
    FAccessors.reset();
    engine::GlobalSessionList().DeleteSession(FHdl);
  }
  TBenchDatabase(const TBenchDatabase&) = delete;
  TBenchDatabase& operator=(const TBenchDatabase&) = delete;

  bool Ok() const { return FOk; }
  // Closes the database and opens it again: nothing built or cached for
  // one workload stays for the next. The accessors go with it.
  bool Reopen() {
    FAccessors.reset();
    FOk = FOk && FSession->CloseDb() == 0 && FSession->OpenDb() == 0;
    return FOk;
  }
  engine::TQvlLocalSession& Session() const { return *FSession; }
  engine::TQvlCatalog& Catalog() const { return *FSession->Catalog(); }

  // Creates the unencrypted table Name of Columns with room for Rows, opens
  // it and gives it an accessor; null when a step fails.
  engine::TQvlAccessor* CreateTable(const engine::String& Name, const engine::TQvlColumnDefs& Columns,
                                    int32_t Rows) {
    using namespace engine;
    TQvlCatalog& catalog = Catalog();
    if (!FOk ||
        catalog.CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), 6, Rows, Columns,
                            nullptr, nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr) != 0)
      return nullptr;
    const TQvlRltnIdx rltnIdx = catalog.TryOpenTable(Name, String(), kQvlRightsAccess, true, false);
    if (rltnIdx <= 0) return nullptr;
    if (!FAccessors) FAccessors = std::make_unique<TQvlAccessorSet>(&catalog, false);
    FAccessors->AddAccessor(std::make_unique<TQvlAccessor>(catalog.GetRelation(rltnIdx), u"Bench"));
    return FAccessors->GetAccessor(rltnIdx);
  }
  // The accessors of the tables made by CreateTable (null before the first).
  engine::TQvlAccessorSet* Accessors() const { return FAccessors.get(); }

 private:
  engine::TQvlLocalSession* FSession = nullptr;
  int16_t FHdl = 0;
  bool FOk = false;
  std::unique_ptr<engine::TQvlAccessorSet> FAccessors;
};

}  // namespace bench
