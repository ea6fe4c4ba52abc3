// The links of one relation field of one record: each link has the record
// id stored in the relation table, the id it should have and the text shown
// for it. The data set loads them on first use and writes the changes with
// the record.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/rtl/String.h"

namespace engine::components {

using platform::rtl::String;
using platform::rtl::StringView;

class TRelation {
 public:
  // The id in the relation table; -1 for a link not stored yet.
  int32_t OldRecordId = -1;
  // The id the link should have; 0 removes it.
  int32_t NewRecordId = 0;
  String Indication;
};

class TRelations {
 public:
  TRelations() = default;
  ~TRelations() { Clear(); }
  TRelations(const TRelations&) = delete;
  TRelations& operator=(const TRelations&) = delete;

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // nullptr for an empty slot or an index outside the list.
  TRelation* Items(int32_t AIndex) const;
  // Frees every item; the slots stay (empty).
  void Clear();
  // Every link's new id becomes 0.
  void RemoveAllLinks();
  // Fills the list with empty slots up to AIndex and sets the link there
  // (a new one starts with old id -1).
  void SetLink(int32_t AIndex, int32_t ARecordId, StringView AIndication);
  // The indications of the links that stay (new id > 0, indication not
  // empty), joined by "/".
  String Text() const;

 private:
  std::vector<std::unique_ptr<TRelation>> FItems;
};

}  // namespace engine::components
