// The executors of the data-definition statements: CREATE TABLE, CREATE
// INDEX, CREATE FULLTEXTINDEX, ALTER TABLE, UPDATE INDEX and DROP. Each
// turns its parsed statement into one call of the catalog or of the base
// table; the catalog's own operations lock what they change.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/sql/exec/QvlStatement.h"

namespace engine {

class TQvlBaseTable;
struct TQvlTransferVector;

// CREATE TABLE, CREATE INDEX and CREATE FULLTEXTINDEX; any other statement
// gives -52.
class TQvlCreateCommand : public TQvlDdlCommand {
 public:
  using TQvlDdlCommand::TQvlDdlCommand;

  // Opens the table of a CREATE INDEX.
  int16_t OpenTables() override;
  int32_t Execute() override;
  void GetTouchedRelations(TQvlTouchedRelations& Relations) override;

 private:
  int32_t CreateTable();
  int32_t CreateIndex();
  int32_t CreateFulltextIndex();
};

// ALTER TABLE: the table is rebuilt from its own definitions changed by the
// statement's clauses; the data follow through the column map (old column
// number to new one). Level, capacity, collation, encryption method and key
// stay the table's unless the statement gives them.
class TQvlAlterTableCommand : public TQvlDdlCommand {
 public:
  using TQvlDdlCommand::TQvlDdlCommand;

  int16_t OpenTables() override;
  int32_t Execute() override;
  void GetTouchedRelations(TQvlTouchedRelations& Relations) override;

  // Column map entries (at most 1,000): old number -> new number.
  static void InitColumnMap(TQvlTransferVector& Map, int32_t ColumnCount);
  // Removes the entry of new column NewNo; later new numbers move down.
  static void DropFromColumnMap(TQvlTransferVector& Map, int32_t NewNo);
};

// UPDATE INDEX name | * [FULLTEXT]: rebuilds an index or refreshes a
// full-text index.
class TQvlUpdateIndexCommand : public TQvlDdlCommand {
 public:
  using TQvlDdlCommand::TQvlDdlCommand;

  int16_t OpenTables() override;
  int32_t Execute() override;
  void GetTouchedRelations(TQvlTouchedRelations& Relations) override;
};

// DROP TABLE and DROP INDEX.
class TQvlDropCommand : public TQvlDdlCommand {
 public:
  using TQvlDdlCommand::TQvlDdlCommand;

  int16_t OpenTables() override;
  int32_t Execute() override;
  void GetTouchedRelations(TQvlTouchedRelations& Relations) override;
};

}  // namespace engine
