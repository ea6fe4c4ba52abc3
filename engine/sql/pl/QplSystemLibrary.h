// The language's system library: the built-in classes with their procedures
// (English and German names), the file-type and file-access enumerations,
// the dot procedures of report text and the array classes, registered into
// the library at language start-up, and what each procedure does when the
// interpreter calls it.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/sql/pl/QplClass.h"
#include "engine/sql/pl/QplLibrary.h"
#include "engine/storage/base/QvlDateTime.h"

namespace engine {

class TQplInterpreter;
class TQplValueStack;

// Class ids in registration order.
inline constexpr uint16_t kQplObjectClassId = 1;
inline constexpr uint16_t kQplCursorClassId = 2;
inline constexpr uint16_t kQplDatabaseClassId = 3;
inline constexpr uint16_t kQplFileClassId = 4;
inline constexpr uint16_t kQplSystemClassId = 5;
inline constexpr uint16_t kQplStringClassId = 6;
inline constexpr uint16_t kQplIOClassId = 7;
inline constexpr uint16_t kQplStringArrayClassId = 9;

// The longest text "FillStr" builds.
inline constexpr int64_t kQplMaxFillLength = 16382;

// A procedure the library implements itself. The interpreter calls
// ExecuteStatic for static members and dot procedures (Class none) and
// ExecuteNonStatic for members of an object.
//
// Value stack: a static call finds an empty result slot below its arguments
// (the first argument lowest), removes the arguments and leaves its result,
// in its declared type, in the slot. A non-static call finds its object
// below its arguments and leaves exactly one value (its result, or the
// empty value) in the object's place. A dot procedure removes its argument
// and leaves nothing.
class TQplBuiltInProcedure : public TQplProcedure {
 public:
  using TQplProcedure::TQplProcedure;

  // Default: the class's ExecuteProcedure.
  virtual void ExecuteStatic(TQplInterpreter& Interpreter, TQplClass* QplClass,
                             TQplValueStack& Arguments);
  // Default: the object's ExecuteProcedure, then one value is removed.
  virtual void ExecuteNonStatic(TQplInterpreter& Interpreter, TQplValueStack& Arguments);
  // Default: SetObjectProperty of the object at -2, then the value goes.
  virtual void ExecuteSetProperty(TQplInterpreter& Interpreter, TQplValueStack& Arguments);
};

// Static procedures of "System", "String" and "IO", by id.
class TQplSystemProcedure final : public TQplBuiltInProcedure {
 public:
  using TQplBuiltInProcedure::TQplBuiltInProcedure;
  void ExecuteStatic(TQplInterpreter& Interpreter, TQplClass* QplClass,
                     TQplValueStack& Arguments) override;
};

// The margins of the print-out that is printing (1 left, 2 top, 3 right,
// 4 bottom); without one the argument is only taken.
class TQplDotProcedure final : public TQplBuiltInProcedure {
 public:
  using TQplBuiltInProcedure::TQplBuiltInProcedure;
  void ExecuteStatic(TQplInterpreter& Interpreter, TQplClass* QplClass,
                     TQplValueStack& Arguments) override;
};

// Members of file objects, by id.
class TQplFileProcedure final : public TQplBuiltInProcedure {
 public:
  using TQplBuiltInProcedure::TQplBuiltInProcedure;
  void ExecuteNonStatic(TQplInterpreter& Interpreter, TQplValueStack& Arguments) override;
};

// The date and time of day that "Heute", "Jetzt", "Now" and "Today" read.
struct TQplClockReading {
  TQvlPackedDate Date = 0;
  int64_t Ticks = 0;  // time of day
};
using TQplClock = std::function<TQplClockReading()>;
// The local date and time of the system.
TQplClockReading SystemClockReading();

// "System": its clock may be replaced (tests).
class TQplSystemClass final : public TQplClass {
 public:
  TQplSystemClass();
  void SetClock(TQplClock Clock);
  TQplClockReading ReadClock() const;

 private:
  TQplClock FClock;
};

class TQplFileClass;

// "IO": its file procedures make objects of the file class.
class TQplIOClass final : public TQplClass {
 public:
  explicit TQplIOClass(const TQplFileClass* FileClass);
  const TQplFileClass* FileClass() const { return FFileClass; }

 private:
  const TQplFileClass* FFileClass;
};

// Cursor and database classes. No cursor or database object is made: a
// member called on their null references fails with "Invalid object
// reference", and "DB" answers the null reference.
class TQplCursorClass final : public TQplClass {
 public:
  TQplCursorClass();
};

class TQplDatabaseClass final : public TQplClass {
 public:
  TQplDatabaseClass();
};

// Fills an empty library: classes 1 to 13, the two enumerations in both
// languages and the five dot procedures.
void RegisterSystemLibrary(TQplLibrary& Library);

}  // namespace engine
