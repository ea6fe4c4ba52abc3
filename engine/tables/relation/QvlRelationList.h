// Relation handles and the process-wide relation table: a handle encodes the
// session (handle div 256 + 1) and the relation's number in that session's
// catalog (handle mod 256), so a handle alone finds the relation.
#pragma once

#include <array>
#include <cstdint>

#include "engine/storage/base/QvlCommon.h"

namespace engine {

class TQvlRelation;

class TRelationList {
 public:
  static constexpr int16_t kMaxSessions = 100;
  // Relation numbers per session in the handle arithmetic (256, not 255).
  static constexpr int16_t kRelationsPerSession = 256;
  static constexpr TQvlRltnIdx kTemporaryRltnIdx = 254;
  // Room for every handle 1..25,602.
  static constexpr int32_t kMaxHandle = 25602;

  TRelationList() = default;
  TRelationList(const TRelationList&) = delete;
  TRelationList& operator=(const TRelationList&) = delete;

  // (SessHdl - 1) * 256 + RltnIdx in 16-bit arithmetic; RltnIdx 0 and below
  // pass through unchanged.
  static int16_t CalcRltnHdl(int16_t SessHdl, TQvlRltnIdx RltnIdx);
  static TQvlRltnIdx GetRltnIdx(int16_t RltnHdl);
  static int16_t GetSessionHandle(int16_t RltnHdl);
  static int16_t GetTemporaryHandle(int16_t SessHdl);

  // The relation is not owned. Handles outside 1..kMaxHandle are ignored.
  void SetRelation(int16_t RltnHdl, TQvlRelation* Relation);
  void RemoveRelation(int16_t RltnHdl);
  // nullptr for an empty entry or a handle outside the table.
  TQvlRelation* GetRelation(int16_t RltnHdl) const;
  TQvlRelation* GetSessionRelation(int16_t SessHdl, TQvlRltnIdx RltnIdx) const;

  // A stored, active relation of a session 1..100, relation number 1..254.
  bool IsValidRltnHdl(int16_t RltnHdl) const;
  bool IsValidRelation(int16_t SessHdl, TQvlRltnIdx RltnIdx) const;

 private:
  // Entry i holds handle i; entry 0 stays empty.
  std::array<TQvlRelation*, kMaxHandle + 1> FRelations{};
};

}  // namespace engine
