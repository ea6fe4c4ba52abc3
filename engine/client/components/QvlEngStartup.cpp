// The engine library's start-up table and its one owner: every unit's step
// in order, shut-down in reverse, counted so that nested scopes share one
// start.
#include "engine/client/components/QvlEngStartup.h"

#include <array>
#include <mutex>

#include "engine/client/components/QvlDatabase.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/handles/QvlJobs.h"
#include "engine/sql/exec/QvlSqlLanguageServices.h"
#include "engine/sql/pl/QvlDataFunc.h"
#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/relation/QvlSession.h"

namespace engine {

namespace {

void Nothing() {}

// Cursors first: closing one uses its session. The sessions still
// registered go next, before the language units, data functions and
// memory file systems that their compilers, programs and calculated
// columns use are freed; the empty list itself goes with step 13.
void StopCursorsAndSessions() {
  CursorUnitShutdown();
  TSessionList& sessions = GlobalSessionList();
  for (int32_t hdl = sessions.Count(); hdl >= 1; --hdl) {
    try {
      sessions.DeleteSession(static_cast<int16_t>(hdl));
    } catch (const std::exception&) {
      // A session that fails to close is freed all the same; shut-down goes on.
    }
  }
}

// Units whose state is constant tables here (number format, message texts,
// relation-index set, date settings, bit table, lock timing, parser words)
// or per-session objects (memory file systems) only count themselves.
constexpr std::array<TQvlStartupStep, 25> kSteps = {{
    {1, u"mkStrUtils", Nothing, Nothing, false},
    {2, u"mkUtils", Nothing, Nothing, false},
    {3, u"mkCrypt", Nothing, Nothing, false},
    {4, u"QvlMessages", Nothing, Nothing, false},
    {5, u"QvlCommon", Nothing, Nothing, false},
    {6, u"mkClasses", Nothing, Nothing, false},
    {7, u"mkCompoundFile", InitializeCompoundFiles, FinalizeCompoundFiles, false},
    {8, u"QvlStack", Nothing, Nothing, false},
    {9, u"QvlData", InitializeDataTypes, FinalizeDataTypes, false},
    {10, u"QvlBitArray", Nothing, Nothing, false},
    // Made by the first database opening.
    {11, u"QvlPageMan", Nothing, FinalizePageManager, false},
    // The relation list is made and freed with the session list (step 13).
    {12, u"QvlRelationList", Nothing, Nothing, false},
    {13, u"QvlSession", StartRelationUnits, StopRelationUnits, false},
    {14, u"QvlLocks", Nothing, Nothing, false},
    {15, u"mkMemoryFileSystem", Nothing, Nothing, false},
    {16, u"QvlDataFunc", RegisterDataFuncs, UnregisterDataFuncs, false},
    // The language library with the SQL layer's factories in front of it.
    {17, u"QplLanguageServices", QvlSqlStartup, QvlSqlShutdown, false},
    {18, u"QvlCursor", CursorUnitStartup, StopCursorsAndSessions, false},
    {19, u"QplDatabase", Nothing, Nothing, false},
    {20, u"SqlParser", Nothing, Nothing, false},
    {21, u"QvlEng", QvlEngUnitStartup, QvlEngUnitShutdown, false},
    // The memory files ("RamText") and the system library's procedures are
    // made and freed with the language library (step 17).
    {22, u"QplFiles", Nothing, Nothing, false},
    {23, u"QplSysLib", Nothing, Nothing, false},
    {24, u"QvlJobs", QvlJobsStartup, QvlJobsShutdown, false},
    // The list of all database components.
    {25, u"QvlDataSet", components::StartDataSetComponents, components::StopDataSetComponents, false},
}};

class TQvlEngineLibrary {
 public:
  void Startup() {
    std::lock_guard guard(FLock);
    if (FStarts++ > 0) return;
    try {
      for (const TQvlStartupStep& step : kSteps) {
        step.Startup();
        ++FStarted;
      }
    } catch (...) {
      StopStarted();
      FStarts = 0;
      throw;
    }
  }

  void Shutdown() {
    std::lock_guard guard(FLock);
    if (FStarts == 0 || --FStarts > 0) return;
    StopStarted();
  }

  int32_t Started() {
    std::lock_guard guard(FLock);
    return FStarted;
  }

 private:
  // Shuts the started steps down, last first. A failing step does not stop
  // the ones below it.
  void StopStarted() {
    while (FStarted > 0) {
      const TQvlStartupStep& step = kSteps[static_cast<size_t>(--FStarted)];
      try {
        step.Shutdown();
      } catch (const std::exception&) {
        // Nothing above is left to report to; the remaining units still go.
      }
    }
  }

  std::mutex FLock;
  int32_t FStarts = 0;
  int32_t FStarted = 0;
};

constinit TQvlEngineLibrary gLibrary;

}  // namespace

std::span<const TQvlStartupStep> QvlStartupSteps() { return kSteps; }
void QvlEngineStartup() { gLibrary.Startup(); }
void QvlEngineShutdown() { gLibrary.Shutdown(); }
int32_t QvlStartedSteps() { return gLibrary.Started(); }

}  // namespace engine
