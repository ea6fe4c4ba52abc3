// The pass over a plan that a result's consumers take their rows from: the
// plan's root hands them in batches of its own where it can for the
// consumer's needs (an index join in batches, a walk of one relation's
// path in runs), else the plan's steps make them, so that no consumer
// asks which.
#pragma once

#include <cstdint>

#include "engine/sql/plan/QvlRowBatch.h"

namespace engine {

class IQvlQueryExecutionPlan;
class TQvlAccessorSet;

class TQvlPlanPass {
 public:
  // Plan and Accessors (its context: the slots in their order; null: one
  // slot of no relation) must outlive the pass; Room holds the rows the
  // plan's steps hand on, kept from pass to pass.
  TQvlPlanPass(IQvlQueryExecutionPlan& Plan, const TQvlAccessorSet* Accessors, TQvlRowBatch& Room)
      : FPlan(Plan), FAccessors(Accessors), FRoom(Room) {}

  // Resets the plan and hands the rows of its pass, in its order unless the
  // batches say otherwise, to Sink until it stops them; at most MaxRows
  // rows (0: all).
  void Drain(TQvlRowSink& Sink, int32_t MaxRows = 0) const;

 private:
  // The plan's steps, one row at a time with the accessors on it.
  void StepRows(const TQvlPassNeeds& Needs, TQvlRowSink& Sink, int32_t MaxRows) const;

  IQvlQueryExecutionPlan& FPlan;
  const TQvlAccessorSet* FAccessors;
  TQvlRowBatch& FRoom;
};

}  // namespace engine
