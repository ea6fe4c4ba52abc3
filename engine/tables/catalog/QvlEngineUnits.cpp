// The one owner of the engine's process-wide state and its start-up order.
#include "engine/tables/catalog/QvlEngineUnits.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/relation/QvlSession.h"

namespace engine {

namespace {

class TQvlEngineUnits {
 public:
  void Startup() {
    std::lock_guard guard(FLock);
    if (FStarts++ > 0) return;
    InitializeDataTypes();
    InitializeCompoundFiles();
    GetPageManager();
    // The relation list, then the session list.
    StartRelationUnits();
  }

  void Shutdown() {
    std::lock_guard guard(FLock);
    if (FStarts == 0 || --FStarts > 0) return;
    // Every remaining session is closed (its tables, its file systems at the
    // page manager) while the page manager and the containers still exist.
    StopRelationUnits();
    FinalizePageManager();
    FinalizeCompoundFiles();
    FinalizeDataTypes();
    FLanguage.store(nullptr);
  }

  bool Started() {
    std::lock_guard guard(FLock);
    return FStarts > 0;
  }

  std::atomic<IQvlLanguageServices*> FLanguage{nullptr};

 private:
  std::mutex FLock;
  int32_t FStarts = 0;
};

constinit TQvlEngineUnits gEngineUnits;

}  // namespace

void EngineStartup() { gEngineUnits.Startup(); }
void EngineShutdown() { gEngineUnits.Shutdown(); }
bool EngineStarted() { return gEngineUnits.Started(); }
void SetLanguageServices(IQvlLanguageServices* Services) { gEngineUnits.FLanguage.store(Services); }
IQvlLanguageServices* LanguageServices() { return gEngineUnits.FLanguage.load(); }

}  // namespace engine
