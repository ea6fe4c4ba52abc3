// The compile-time environment of the procedural language: the library, the
// catalog whose relations and columns names may denote, the relations that
// are visible and the languages in which names may be written.
#pragma once

#include <cstdint>

#include "engine/sql/pl/QplProcedure.h"
#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/schema/QvlLanguageServices.h"

namespace engine {

class TQplLibrary;
class TQvlDataType;

class TQplDbEnvironment : public IQplDbEnvironment {
 public:
  // Neither the library nor the catalog is owned; both may be none (an
  // environment without catalog knows no tables).
  TQplDbEnvironment(TQplLibrary* QplLibrary, TQvlCatalog* Catalog);
  ~TQplDbEnvironment() override;
  TQplDbEnvironment(const TQplDbEnvironment&) = delete;
  TQplDbEnvironment& operator=(const TQplDbEnvironment&) = delete;

  // Init has no effect; Done resets the primary relation to 0 and empties
  // the available relations.
  void Init() {}
  void Done();

  TQplLibrary* Library() const noexcept { return FLibrary; }
  TQvlCatalog* Catalog() const noexcept { return FCatalog; }
  TQvlRltnIdx PrimaryRltnIdx() const noexcept { return FPrimaryRltnIdx; }
  void SetPrimaryRltnIdx(TQvlRltnIdx RltnIdx) noexcept { FPrimaryRltnIdx = RltnIdx; }
  const TQvlRltnIdxSet& AvailableRltnIdxs() const override { return FAvailableRltnIdxs; }
  void SetAvailableRltnIdxs(const TQvlRltnIdxSet& RltnIdxs) override {
    FAvailableRltnIdxs = RltnIdxs;
  }
  bool CaseSensitive() const noexcept { return FCaseSensitive; }
  void SetCaseSensitive(bool CaseSensitive) noexcept { FCaseSensitive = CaseSensitive; }
  TQplLanguages Languages() const noexcept { return FLanguages; }
  void SetLanguages(TQplLanguages Languages) noexcept { FLanguages = Languages; }

  // Library look-ups in the environment's languages; 0 when none.
  uint16_t FindClass(StringView Name) const;
  int32_t FindDotProcedure(StringView Name) const;
  int32_t FindEnumeration(StringView Name) const;
  // The catalog's relation index of the table Name; true when it is 1 or more.
  virtual bool FindCursor(StringView Name, TQvlRltnIdx& RltnIdx) const;
  // The member position when the member exists and is static, else -1.
  int32_t FindStaticProcedure(uint16_t ClassId, StringView Name) const;

  // A default class's member of that name (English names only); the last
  // default class that has one wins.
  virtual bool FindStaticDefaultProcedure(StringView Name, uint16_t& ClassId,
                                          int32_t& ProcedureIdx) const;
  // True when the class has a non-static member of that name.
  virtual bool FindMember(uint16_t ClassId, StringView Name, int32_t& ProcedureIdx) const;
  // A column of relation RltnIdx: its number (1-based) and type.
  virtual bool FindTableColumn(TQvlRltnIdx RltnIdx, StringView Name,
                               const TQvlDataType*& ResultType, int32_t& ColumnNo) const;
  // A column among the available relations ("table.column" or a plain name).
  virtual bool FindTableColumn(StringView Name, TQvlRltnIdx& RltnIdx,
                               const TQvlDataType*& ResultType, int32_t& ColumnNo) const;
  // A value of a database enumeration; true when it is above 0.
  virtual bool FindDbEnumValue(StringView Name, int32_t& EnumValue) const;
  // None for class 1 and for class ids 2001 to 9999; else the library's.
  virtual TQplProcedure* GetStaticProcedure(int32_t ClassId, int32_t ProcedureId) const;

 private:
  TQplLibrary* FLibrary;
  TQvlCatalog* FCatalog;
  TQvlRltnIdx FPrimaryRltnIdx = 0;
  TQvlRltnIdxSet FAvailableRltnIdxs;
  bool FCaseSensitive = false;
  TQplLanguages FLanguages{tlnEnglish};
};

}  // namespace engine
