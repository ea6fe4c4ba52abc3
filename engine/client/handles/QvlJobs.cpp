// The jobs unit: the library's print adapter between start-up and shut-down,
// and the jobs functions that callers still reach but that have nothing to
// do here.
#include "engine/client/handles/QvlJobs.h"

#include <atomic>
#include <memory>

#include "engine/client/handles/QvlEng.h"
#include "engine/storage/base/QvlMessages.h"

namespace engine {

namespace {

// The one print adapter of the library.
class TQvlJobsUnit {
 public:
  void Startup() {
    if (FAdapter) return;
    FAdapter = std::make_unique<TPrintAdapter>();
    FAdapterPtr.store(FAdapter.get(), std::memory_order_release);
  }

  void Shutdown() {
    FAdapterPtr.store(nullptr, std::memory_order_release);
    FAdapter.reset();
  }

  TPrintAdapter* Adapter() const { return FAdapterPtr.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<TPrintAdapter> FAdapter;
  std::atomic<TPrintAdapter*> FAdapterPtr{nullptr};
};

constinit TQvlJobsUnit gJobsUnit;

}  // namespace

void TPrintAdapter::SetPrintCtlProcs(TIntFunc BeginPrinting, TIntFunc BeginPage, TIntFuncInt EndPage,
                                     TProc EndPrinting) {
  FBeginPrintingProc = BeginPrinting;
  FBeginPageProc = BeginPage;
  FEndPageProc = EndPage;
  FEndPrintingProc = EndPrinting;
}

void TPrintAdapter::SetPrintProcs(TProcVarIntVarInt GetResolution, TProcVarIntVarInt GetPageSize,
                                  TProcIntIntStr PrintXY, TProcVarIntVarInt GetCharSize,
                                  TProcStrIntVarIntVarInt GetTextSize, TIntFuncIntInt MoveTo, TIntFuncIntInt LineTo,
                                  TIntFuncPtrLngBlbFmt4Int DrawPicture) {
  FGetResolutionProc = GetResolution;
  FGetPageSizeProc = GetPageSize;
  FPrintXYProc = PrintXY;
  FGetCharSizeProc = GetCharSize;
  FGetTextSizeProc = GetTextSize;
  FMoveToProc = MoveTo;
  FLineToProc = LineTo;
  FDrawPictureProc = DrawPicture;
}

TPrintAdapter& GlobalPrintAdapter() {
  TPrintAdapter* adapter = gJobsUnit.Adapter();
  if (adapter == nullptr) throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{});
  return *adapter;
}

void QvlJobsStartup() { gJobsUnit.Startup(); }
void QvlJobsShutdown() { gJobsUnit.Shutdown(); }

int16_t QvlJobLoadProgram(int16_t /*SessHdl*/, const char16_t* /*ProgramName*/) { return 0; }
int16_t QvlJobUseUnit(int16_t /*SessHdl*/, const char16_t* /*UnitName*/) { return 0; }
int16_t QvlJobSelectContext(int16_t /*SessHdl*/, uint16_t /*ContextClassId*/) { return 0; }
// Callers only test the answer for a negative value.
int16_t QvlJobEvaluateSelection(int16_t /*SessHdl*/, int32_t /*Value*/, TQvlTableHdlList /*TableHdls*/,
                                void* /*Buffer*/) {
  return 0;
}

}  // namespace engine
