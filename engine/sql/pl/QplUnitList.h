// The list of source units a program is compiled from: each names its file,
// may carry its text, and is marked as a report job by the compiler.
#pragma once

#include <vector>

#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;

struct TQplUnitRecord {
  // Up to 256 characters; "\" separates folders like "/".
  String FilePath;
  // Carried for the caller; the compiler does not read it.
  String PrimaryTable;
  // Class whose members a module's code may use without an object.
  String ActiveClassName;
  // The unit's text; when empty the file FilePath is read (Windows-1252).
  String Source;
  // Set by the compiler: the file extension is ".job".
  mutable bool IsJob = false;
};

class TQplUnitList {
 public:
  void Add(TQplUnitRecord Unit) { FUnits.push_back(std::move(Unit)); }
  int32_t Count() const { return static_cast<int32_t>(FUnits.size()); }
  const TQplUnitRecord& operator[](int32_t Index) const {
    return FUnits[static_cast<size_t>(Index)];
  }
  auto begin() const { return FUnits.begin(); }
  auto end() const { return FUnits.end(); }

 private:
  std::vector<TQplUnitRecord> FUnits;
};

}  // namespace engine
