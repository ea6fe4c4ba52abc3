// The row transfers behind the handle interface's export and import
// functions, for callers that bring their own external table: the rows of a
// cursor into an external table, or an external table's rows into the
// cursor's relation.
#pragma once

#include <cstdint>

#include "engine/client/external/ExternalTable.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/tables/access/QvlCursor.h"

namespace engine {

// Writes the cursor's rows (those Condition holds for) into Table, which it
// opens for writing and closes: the rows exported, or -204 with the reason
// as the session's last error. A progress answer of 1 stops after the
// current step with last error 114.
int32_t ExportRows(TQvlCursor& Cursor, TExternalTable& Table, TColumnList TargetColumns, TQvlEngProgressFunc ProgFun,
                   const String& Condition);
// Writes Table's rows into the cursor's relation by Mode under its write
// lock: the rows moved, -30 (last error 34) when the cursor may not modify
// records, or -205 with the reason as the session's last error.
int32_t ImportRows(TQvlCursor& Cursor, TExternalTable& Table, TQvlBatchMode Mode, int32_t* ProblemCount,
                   TQvlEngProgressFunc ProgFun, bool KeepIds, const String& Condition, TColumnList ColumnMap);

}  // namespace engine
