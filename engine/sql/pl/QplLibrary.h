// The registry of the language's built-in classes, enumerations and dot
// procedures. Ids are 1-based positions that never move: removing an entry
// other than the last leaves an empty slot.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/pl/QplClass.h"
#include "engine/sql/pl/QplProcedure.h"
#include "engine/storage/types/QvlEnumType.h"

namespace engine {

class TQplLibrary {
 public:
  TQplLibrary();
  ~TQplLibrary();
  TQplLibrary(const TQplLibrary&) = delete;
  TQplLibrary& operator=(const TQplLibrary&) = delete;

  // Appends the class, sets its id to its 1-based position and returns it.
  uint16_t AddClass(std::unique_ptr<TQplClass> Class);
  void AddEnumeration(std::unique_ptr<TQvlEnumType> Enumeration);
  void AddDotProcedure(std::unique_ptr<TQplProcedure> Procedure);

  // Id of the first class whose English (tlnEnglish in Languages) or German
  // (tlnGerman) name matches; 0 when none.
  uint16_t FindClass(StringView Name, TQplLanguages Languages) const;
  // Id of the first enumeration of that name; 0 when none.
  int32_t FindEnumeration(StringView Name) const;
  // 1-based number of the first dot procedure of that name; 0 when none.
  // The languages are not consulted.
  int32_t FindDotProcedure(StringView Name, TQplLanguages Languages) const;
  // The last default class (in id order) with a member of that name; the
  // member's static attribute is not checked here.
  bool FindStaticDefaultProcedure(StringView Name, uint16_t& ClassId, TQplLanguages Languages,
                                  int32_t& ProcedureIdx) const;
  // The first array class whose element type is that very type object.
  const TQplArrayClass* GetArrayClass(const TQvlDataType* DataType) const;

  // By 1-based number; none outside the list or for a removed entry.
  TQplClass* GetClass(int32_t ClassId) const;
  const TQvlEnumType* GetEnumeration(int32_t Id) const;
  TQplProcedure* GetDotProcedure(int32_t Number) const;
  TQplProcedure* GetStaticProcedure(int32_t ClassId, int32_t ProcedureIdx) const;
  int32_t MaxClassId() const { return static_cast<int32_t>(FClasses.size()); }
  int32_t EnumerationCount() const { return static_cast<int32_t>(FEnumerations.size()); }
  int32_t DotProcedureCount() const { return static_cast<int32_t>(FDotProcedures.size()); }

  // Frees the entry of that name: one that is not the last becomes empty so
  // later ids stay; the last is deleted. An unknown name changes nothing.
  void RemoveClass(StringView EnglishName);
  void RemoveEnumeration(StringView Name);
  // Frees every dot procedure and class; the enumerations stay.
  void Clear();

  // The print-out of the job that is printing (the dot procedures, "Seite"
  // and "Zeile" reach it here); none otherwise. Job printing sets and clears
  // it through TQplCurrentPrintoutGuard.
  class TQplPrintout* CurrentPrintout() const { return FCurrentPrintout; }
  void SetCurrentPrintout(class TQplPrintout* Printout) { FCurrentPrintout = Printout; }

 private:
  std::vector<std::unique_ptr<TQplClass>> FClasses;
  std::vector<std::unique_ptr<TQvlEnumType>> FEnumerations;
  std::vector<std::unique_ptr<TQplProcedure>> FDotProcedures;
  class TQplPrintout* FCurrentPrintout = nullptr;
};

}  // namespace engine
