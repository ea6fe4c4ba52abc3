// Shared pieces of the cursor's filter, mark, link and bulk units: making a
// cursor condition through the session's language layer.
#pragma once

#include <memory>

#include "engine/tables/access/QvlCursor.h"

namespace engine {

// A condition in Syntax on Text that reads Accessor's current record
// (borrowed: it must outlive the condition); not prepared yet. Raises
// EQvlEngine 52 when no language layer makes such conditions.
std::unique_ptr<TQvlCursorCondition> MakeCursorCondition(TQvlLocalSession& Session, TQvlAccessor& Accessor,
                                                         TQvlExpressionSyntax Syntax, const String& Text);
// The condition evaluates on Accessor's current record.
bool CursorConditionReads(const TQvlCursorCondition& Condition, const TQvlAccessor& Accessor);
// A filter for an accessor that forwards to Condition without owning it:
// the accessor frees the stand-in, the cursor the condition, stand-in first.
std::unique_ptr<TQvlCondition> MakeFilterStandIn(TQvlCondition& Condition);

}  // namespace engine
