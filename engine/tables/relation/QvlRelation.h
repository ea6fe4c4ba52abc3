// The relation: the abstract table-like object that cursors, accessors, the
// catalog and the SQL layer read and write through a relation number.
#pragma once

namespace engine {

class TQvlRelation {
 public:
  TQvlRelation() = default;
  TQvlRelation(const TQvlRelation&) = delete;
  TQvlRelation& operator=(const TQvlRelation&) = delete;
  virtual ~TQvlRelation() = default;

  virtual bool GetActive() const = 0;
  bool Active() const { return GetActive(); }
};

}  // namespace engine
