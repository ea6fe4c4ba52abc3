// The executors of INSERT, UPDATE and DELETE. They write one row at a time
// through a record accessor of the target table, so that every write passes
// the table's keys, checks, foreign keys and calculated columns; sub-queries
// run first as query sub-commands.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/exec/QvlStatement.h"

namespace engine {

class TQvlSqlDeleteCommand;
class TQvlSqlInsertCommand;
class TQvlSqlUpdateCommand;

// The tag of the target's accessor in a write executor's context.
inline constexpr char16_t kQvlWriteCommandBaseTag[] = u"WriteCommand_Base";

// INSERT ... VALUES appends one row (result 1); INSERT ... SELECT runs its
// source as a key-set sub-command and copies the rows over (their number).
class TQvlInsertCommand : public TQvlWriteCommand {
 public:
  TQvlInsertCommand(TQvlCatalog* Catalog, std::unique_ptr<TQvlSqlCommand> SqlCommand);

  // The source query becomes sub-command 0; the statement reads it as
  // TABLE "SplitQuery" until the first run, which gives the source's result
  // to the catalog and binds its name.
  int16_t SplitCommands() override;
  void ReplaceAliases() override;
  // The target, then the column list: -64 (message 57) when it does not fit
  // the values; without one, the target's first columns (at most as many as
  // it has).
  int16_t OpenTables() override;
  int32_t Execute() override;
  void GetTouchedRelations(TQvlTouchedRelations& Relations) override;

 private:
  TQvlSqlInsertCommand& Insert() const;
  int32_t InsertValues(TQvlAccessor& Target);
  int32_t InsertFromSource();
  // Turns key reads off for the source's accessors over the target.
  void CheckOwnEntries();
  // Appends a row to Target for every row of Source, target column k
  // taking source column SourceColumns[k - 1] (0: none), under the write
  // lock of the target and the read lock of the source: the number of rows
  // written, or the first failure (rows written before it stay).
  int32_t CopyRows(TQvlAccessor& Source, TQvlAccessor& Target, const std::vector<int16_t>& SourceColumns);
};

// UPDATE fixes the rows to change (their bookmarks) before the first change
// and then changes each once, recalculating correlated SET sub-queries for
// every row. The result is the number of rows changed.
class TQvlUpdateCommand : public TQvlWriteCommand {
 public:
  using TQvlWriteCommand::TQvlWriteCommand;

  // The WHERE sub-queries, then each SET sub-query, become sub-commands.
  int16_t SplitCommands() override;
  void ReplaceAliases() override;
  // The target, then one accessor per sub-command over its result.
  int16_t OpenTables() override;
  int32_t Execute() override;
  void GetTouchedRelations(TQvlTouchedRelations& Relations) override;

 private:
  TQvlSqlUpdateCommand& Update() const;
  // Collects the bookmarks of the rows the WHERE condition selects and
  // puts the accessor on them: 0 or a negative result.
  int16_t SelectRows(TQvlAccessor& Target);
  // Recalculates the sub-commands whose outer values changed.
  void RecalcSubQueries();

  // The first sub-command that stands for a SET sub-query.
  int32_t FFirstSetSubCommand = 0;
};

// DELETE with WHERE deletes the target's rows its condition selects, fixed
// before the first change; a condition with sub-queries runs as a live
// sub-query over the target, whose base rows are deleted. Without WHERE it
// empties the table.
class TQvlDeleteCommand : public TQvlWriteCommand {
 public:
  using TQvlWriteCommand::TQvlWriteCommand;

  int16_t SplitCommands() override;
  // The target becomes the live result of sub-command 0.
  void ReplaceAliases() override;
  int16_t OpenTables() override;
  // -60 when a row could not be deleted (the first failure is the recorded
  // error); else the number of rows deleted.
  int32_t Execute() override;
  void GetTouchedRelations(TQvlTouchedRelations& Relations) override;

 private:
  TQvlSqlDeleteCommand& Delete() const;
  // Deletes the records through the accessor, highest first, so that the
  // foreign keys of referring tables run; -60 with the first failure
  // recorded when a row stays, else the number deleted.
  int32_t DeleteRows(TQvlAccessor& Target, std::vector<int32_t> Records);
  // The table the rows belong to (the base table behind a live result).
  String FBaseTableName;
};

}  // namespace engine
