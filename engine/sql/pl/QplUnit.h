// Compiled units of the procedural language: modules with global variables
// and procedures, and report jobs with their bands.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/pl/QplProcedure.h"

namespace engine {

enum TQplBandKind : uint8_t {
  takPrologue,
  takPageHeader,
  takGroupHeader,
  takData,
  takGroupFooter,
  takPageFooter,
  takEpilogue,
};

class TQplUnit {
 public:
  TQplUnit(String Name, String FilePath);
  virtual ~TQplUnit();
  TQplUnit(const TQplUnit&) = delete;
  TQplUnit& operator=(const TQplUnit&) = delete;

  const String& Name() const { return FName; }
  const String& FilePath() const { return FFilePath; }

 private:
  String FName;
  String FFilePath;
};

class TQplModule : public TQplUnit {
 public:
  TQplModule(String Name, String FilePath);
  ~TQplModule() override;

  void AddGlobalVariable(std::unique_ptr<TQplVariable> Variable);
  void AddProcedure(std::unique_ptr<TQplProcedure> Procedure);
  // 0-based, -1 when none (case- and accent-insensitive names).
  int32_t FindGlobalVariable(StringView Name) const;
  int32_t FindProcedure(StringView Name) const;
  // None outside the list.
  TQplVariable* GetVariable(int32_t Index) const;
  TQplProcedure* GetProcedure(int32_t Index) const;
  int32_t ProcedureCount() const { return static_cast<int32_t>(FProcedures.size()); }
  int32_t GlobalVariableCount() const { return static_cast<int32_t>(FGlobalVariables.size()); }

 private:
  std::vector<std::unique_ptr<TQplVariable>> FGlobalVariables;
  std::vector<std::unique_ptr<TQplProcedure>> FProcedures;
};

class TQplBand {
 public:
  explicit TQplBand(TQplBandKind Kind) : FAreaKind(Kind) {}

  TQplBandKind AreaKind() const { return FAreaKind; }
  // Code address of the band's code.
  int32_t Address() const { return FAddress; }
  void SetAddress(int32_t Address) { FAddress = Address; }

 private:
  TQplBandKind FAreaKind;
  int32_t FAddress = 0;
};

class TQplJob : public TQplUnit {
 public:
  TQplJob(String Name, String FilePath);
  ~TQplJob() override;

  // Code address of the job's text before its first band.
  int32_t Address() const { return FAddress; }
  void SetAddress(int32_t Address) { FAddress = Address; }
  void AddBand(std::unique_ptr<TQplBand> Band);
  // The first band of that kind in list order; none when there is none.
  TQplBand* GetFirstBand(TQplBandKind Kind) const;
  int32_t BandCount() const { return static_cast<int32_t>(FBands.size()); }
  // None outside the list.
  TQplBand* GetBand(int32_t Index) const;

 private:
  int32_t FAddress = 0;
  std::vector<std::unique_ptr<TQplBand>> FBands;
};

}  // namespace engine
