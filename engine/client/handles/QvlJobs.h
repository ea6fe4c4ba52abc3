// The jobs unit of the handle interface: the print adapter, twelve callbacks
// through which print jobs of the procedural language reach an application's
// printer. One adapter exists from start-up to shut-down; the engine installs
// no callbacks in it.
#pragma once

#include "engine/client/handles/QvlTypes.h"

namespace engine {

class TPrintAdapter {
 public:
  void SetPrintCtlProcs(TIntFunc BeginPrinting, TIntFunc BeginPage, TIntFuncInt EndPage, TProc EndPrinting);
  void SetPrintProcs(TProcVarIntVarInt GetResolution, TProcVarIntVarInt GetPageSize, TProcIntIntStr PrintXY,
                     TProcVarIntVarInt GetCharSize, TProcStrIntVarIntVarInt GetTextSize, TIntFuncIntInt MoveTo,
                     TIntFuncIntInt LineTo, TIntFuncPtrLngBlbFmt4Int DrawPicture);

  TIntFunc FBeginPrintingProc = nullptr;
  TIntFunc FBeginPageProc = nullptr;
  TIntFuncInt FEndPageProc = nullptr;
  TProc FEndPrintingProc = nullptr;
  TProcVarIntVarInt FGetResolutionProc = nullptr;
  TProcVarIntVarInt FGetPageSizeProc = nullptr;
  TProcIntIntStr FPrintXYProc = nullptr;
  TProcVarIntVarInt FGetCharSizeProc = nullptr;
  TProcStrIntVarIntVarInt FGetTextSizeProc = nullptr;
  TIntFuncIntInt FMoveToProc = nullptr;
  TIntFuncIntInt FLineToProc = nullptr;
  TIntFuncPtrLngBlbFmt4Int FDrawPictureProc = nullptr;
};

// The library's print adapter; throws the engine's 9999 before start-up and
// after shut-down.
TPrintAdapter& GlobalPrintAdapter();
// Start-up and shut-down of the jobs unit (the print adapter).
void QvlJobsStartup();
void QvlJobsShutdown();

}  // namespace engine
